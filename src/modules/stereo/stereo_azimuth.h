// Azimuth correction of a stereo pair: estimates a constant delay between the
// channels (a tilted tape head) from the two channel spectra, follows it with
// a limited speed and cancels it by a linear-phase rotation of the left
// channel. The delay is held as a phase slope in radians per bin.
//
// How StereoImage uses it (one StereoAzimuth member per StereoImage):
//   - StereoImage::Reset calls azimuth.Reset() (histories cleared, step factor
//     3.0, the followed slope kept); the block process sets
//     azimuth.step_factor = 3.0f before every block.
//   - StereoImage::ProcessFft, after its per-bin tables and before the per-bin
//     stereo steps, with both channel spectra in the per-channel layout (bin k
//     at floats 2k, 2k + 1, the Nyquist value moved to float N):
//         bool ran = StereoAzimuth::Enabled(settings) &&
//                    azimuth.Process(settings, left, right, N, sample_rate,
//                                    overlap_shift);
//     and, after the block's four measures, when `ran`:
//         azimuth.PushHistory();
//   - With the azimuth off (or limit <= 0) nothing is called and the state
//     stays as it is. The azimuth display reads the three histories and clears
//     `new_history_entry`.
#pragma once

#include <cstdint>

#include "modules/stereo/stereo_matrix_settings.h"

// One tried slope of the delay search.
struct AzimuthCandidate {
    float cost;
    float ratio;
    float slope;
};

class StereoAzimuth {
public:
    static constexpr int32_t kHistoryLength = 512;
    static constexpr int32_t kMaxCandidates = 501;
    // Bins that take part in the detection (block sizes up to 4,096 use all
    // bins below 16 kHz; larger blocks use the lowest 2,048 bins).
    static constexpr int32_t kDetectionBins = 2048;
    // Marks an applied-history entry that holds no value yet.
    static constexpr float kEmptyHistory = -11000.0f;
    // Micrometres of head tilt to radians per bin at 1 Hz / bin spacing.
    static constexpr float kMicrometreToSlope = 2.1008404e-5f;

    StereoAzimuth();

    // True when the record asks for the correction: azimuth on and limit > 0.
    static bool Enabled(const StereoMatrixSettings& settings);

    // Clears the histories and the new-entry flag and sets the step factor to
    // 3.0; the followed slope and the block size it belongs to are kept.
    void Reset();

    // One block: estimates the delay from `left` and `right` (n / 2 bins plus
    // the Nyquist value at float n), follows it and rotates bins 1 .. n/2 - 1
    // of `left` in place; `right`, bin 0 and the Nyquist value are untouched.
    // `overlap_shift` selects the candidate step (0: 0.0005, 2: 0.001,
    // otherwise 0.00075). Returns false, with nothing changed, when the record
    // does not enable the correction or n / sample_rate cannot be used.
    bool Process(const StereoMatrixSettings& settings, float* left, const float* right, int32_t n,
                 float sample_rate, int32_t overlap_shift = 0);

    // Moves the three histories one place back and puts this block's values
    // at the front (the last valid detection when this block's was invalid);
    // sets `new_history_entry`.
    void PushHistory();

    // Number of candidates the last block searched (at most kMaxCandidates).
    int32_t candidate_count() const { return candidate_count_; }
    // Smallest ratio of the last block's selection (100 when none).
    float smallest_ratio() const { return smallest_ratio_; }

    // Selection and refinement over `count` candidates whose costs and slopes
    // are filled in: writes every candidate's ratio (an inner candidate's cost
    // over the smaller of the summed costs left and right of it, each at least
    // 1e-5; the best is the first smallest ratio; the two end candidates
    // get theirs from the denominator of their inner neighbour), returns the
    // refined slope (0 when neither neighbour of the best is worse) and the
    // smallest inner ratio (100 with fewer than three candidates).
    static float SelectAndRefine(AzimuthCandidate* candidates, int32_t count, float* smallest_ratio);

    // State, in the order the display and the module read it.
    float limit_slope = 0.0f;      // limit of the last block, radians per bin
    float detected_slope = 0.0f;   // last valid detection
    uint8_t detection_valid = 0;   // this block's detection was valid
    float applied_slope = 0.0f;    // slope applied in the last block
    uint8_t ran = 0;               // set by every block that ran
    float step_factor = 3.0f;      // q of the candidate step
    float detected_history[kHistoryLength];  // newest first
    uint8_t valid_history[kHistoryLength];   // newest first
    float applied_history[kHistoryLength];   // newest first, kEmptyHistory when empty
    uint8_t new_history_entry = 0;
    float current_slope = 0.0f;        // followed slope, carried across blocks and resets
    int32_t slope_block_size = 4096;   // block size current_slope belongs to
    AzimuthCandidate candidates[kMaxCandidates];
    float minimum_magnitude[kDetectionBins];
    float phase_difference[kDetectionBins];

private:
    // The steps of a block: the detection bins' minimum magnitudes and phase
    // differences (how many bins take part), the candidate slopes (how
    // many), each candidate's cost, and the left channel's linear-phase
    // rotation by `slope` radians a bin.
    int32_t MeasureBins(const float* left, const float* right, int32_t n, float sample_rate);
    int32_t PlaceCandidates(float limit, float fn, int32_t overlap_shift);
    void CostCandidates(int32_t count, int32_t detection_bins);
    static void RotateLeft(float* left, int32_t bins, float slope);

    int32_t candidate_count_ = 0;
    float smallest_ratio_ = 100.0f;
};
