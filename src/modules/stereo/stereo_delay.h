// Wideband delayed stereo enhancer.
//
// Adds to the side signal a delayed, band-limited copy of itself and limits
// the result: a per-sample gain keeps the enhanced width below a threshold,
// switches the effect off for programme that is already very wide or nearly
// mono, and lets punchy passages through with less enhancement. Works in
// place on the block's two channel buffers, once per block; the state lives
// across blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/module.h"
#include "modules/stereo/sd_block_framing.h"
#include "modules/stereo/stereo_delay_settings.h"

// Detector state of the stereo delay (reset values in the initialisers).
struct StereoDelayDetector {
    float mid_peak = 1.0f;
    float side_peak = 1.0f;
    float fast_mid_peak = 1.0f;
    float fast_side_peak = 1.0f;
    float attenuation = 1.0f;
    float wide_switch = 1.0f;
    float narrow_ratio = 2.0f;
    float speedup_accumulator = 0.0f;
    float punch_detection = 1.0f;
    float mid_peak_detector = 1.0f;
    float side_volume = 1.0f;
    float mid_volume = 1.0f;
    float previous_mid_volume = 1.0f;
    float previous_side_volume = 1.0f;
    float mid_contrast = 1.0f;
    float side_contrast = 1.0f;
    float punch_factor = 1.0f;
};

class StereoDelay final : public Module<StereoDelaySettings> {
public:
    static constexpr int32_t kRingLength = 16384;
    static constexpr int32_t kMaxDelay = kRingLength - 1;
    static constexpr int32_t kMaxCount = 4096;
    static constexpr int32_t kRateSteps = 201;

    // A fresh module: every buffer and the detector cleared, ring position 0.
    StereoDelay();

    // Takes the block geometry (length, overlap, FFT size, rate); false for a
    // framing the delay cannot work on. The weight tables come with each
    // block (ModuleServices::windows): the processing threads share the
    // module, and each thread's framing has tables of its own.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record; the rate tables follow its speeds.
    void SetParams(const Params& params) override;
    // The block process on the block's two channels; a mono block, a block
    // without weight tables or scratch pool, or one of another framing passes
    // unchanged.
    void Process(StereoBlock& block) override;
    // A fresh module's state: detector, displays, the side tail, the ring,
    // both overlap buffers and the ring position.
    void Reset() override;
    // "stereo_delay": 0 input width, 1 output width, 2 reduction.
    void ReportMeters(MeterSink& sink) const override;

    // Detector state and displays to their starting values; the delayed side
    // signal (ring, tails, overlap buffers, ring position) stays.
    void ClearDetector();

    // The same block process with an explicit framing.
    void ProcessFramed(const SdBlockFraming& framing, float* channels);

    // D in samples for `rate`: |delay| x rate / 1000 truncated, at most 16,383.
    static int32_t DelaySamples(float delay_ms, float rate);
    // Look-ahead in samples: rounded, then up to a multiple of 8.
    static int32_t LookaheadSamples(float lookahead_ms, float rate);

    const Params& params() const { return params_; }

private:
    friend class StereoDelayTestView;  // tests/support/stereo_delay_view.h
    float reduction_display;
    float width_in_display;
    float width_out_display;
    float side_tail[kBlockChannelStride];
    float ring_buffer[kRingLength];
    float mid_overlap[kMaxCount];
    float side_overlap[kMaxCount];
    int32_t ring_position;
    StereoDelayDetector detector;
    float release_table[kRateSteps];
    float attack_table[kRateSteps];
    float switch_table[kRateSteps];
    float table_key[3];

private:
    // The detector's per-sample coefficients, from the record.
    struct DetectorSpeeds {
        float peak_attack, peak_keep;            // the peak followers
        float fast_attack, fast_keep;            // the fast peak followers (secondary speed-up)
        float detection_attack, detection_keep;  // the punch detection's mid peak and contrasts
        float volume_keep;                       // the relative volumes
        float speedup_keep;                      // the speed-up accumulator's fall
        float punch_keep;                        // the punch detection's fade-out
        float mid_offset;                        // added to the mid levels of the width estimates
        float narrow_scale;                      // width to narrow ratio
        float wide_range;                        // width above the limit to wide switch
        float all;                               // 1 with "limit all stereo", else 0
        float half_level;
    };
    static DetectorSpeeds SpeedsOf(const Params& params);

    // Mid and side of the block, band-limited.
    void SplitMidSide(const SdBlockFraming& f, const float* channels, float* mid, float* side) const;
    // The detector over the block: the side's gain per sample into `gain`;
    // returns the state to keep (that at the next block's start).
    StereoDelayDetector Detect(const SdBlockFraming& f, const float* mid, const float* side, float* gain);
    // Smooths the gains, limits the side with them (and their look-ahead)
    // and, with "limit all stereo", puts the limited side in the channels.
    void LimitSide(const SdBlockFraming& f, float* gain, float* side, float* channels) const;
    // The side into the ring, the side of `delay` samples ago onto the channels.
    void AddDelayedSide(const SdBlockFraming& f, const float* side, float* channels);
    // Keeps the detector state and shows it on the displays and meters.
    void Show(const StereoDelayDetector& kept);
    void BandLimit(float* x, int32_t count, int32_t log2, float rate, float* work) const;
    void UpdateRateTables();

    Params params_;
    DetectorSpeeds speeds_;
    SdBlockFraming framing_;  // the prepared geometry, without tables
    // The meters' view of the three display values (input width, output
    // width, reduction), written with them; read by another thread.
    std::atomic<float> meter_values_[3] = {1.0f, 1.0f, 1.0f};
};
