// Spectrum history: the magnitude rows of the last 512 blocks in a ring, two
// lanes (channels) and two areas (input and output), with each row's peak.
//
// Writers: SpectrumHistory::AddBlock (the chain's spectrum displays; input
// area, lane 0), the Dehummer (both areas, both lanes) and the SpectralHole
// analysis. Readers (displays, analyses) read without a lock; a writer advances
// the ring index before it writes the row, so the row at `ring_index` may be
// the one being written - a reader that needs a settled row takes
// `previous_index`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "modules/restoration/sorted_level_stats.h"

struct BlockFormat;

class SpectrumHistory : public DspModule {
public:
    static constexpr int32_t kEntries = 512;
    static constexpr int32_t kLanes = 2;
    static constexpr int32_t kRowFloats = kLevelRowFloats;  // 528

    // A history is always built on the heap through this operator new, which
    // hands out zeroed memory (calloc: pages fresh from the system are not
    // touched until used). The constructor therefore sets the small fields
    // only and leaves the 4 MB of rows and peaks as they came, zero; Reset
    // clears everything.
    static void* operator new(std::size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    SpectrumHistory() { ResetFields(); }
    ~SpectrumHistory() override = default;

    // Base reset; zeroes rows, peaks, both indices, the per-channel analysis
    // values and power15.
    void Reset() override;

    // Adds one block of one channel (lane 0, input area) and returns the new
    // row's peak.
    //   format:   the block's descriptor; N = 2^format->log2_size (32 .. 65,536).
    //   spectrum: N + 2 floats, receives the block's spectrum (Nyquist moved up).
    //   fft_work: N floats for the transform (may be null, see RealFftSetup).
    //   samples:  N samples of the channel.
    //   count:    last bin to record (at most 512, or N/2).
    // When the overlap is at most half the length and the format carries a
    // BlockAnalyzer, the samples are weighted by its window 5 before the
    // transform; otherwise they are transformed as they are. Then
    // previous_index = ring_index, ring_index advances by one (mod 512), the row
    // of lane 0 at the new index is filled unsorted with scale 1 and its peak
    // stored in peaks[0][ring_index].
    float AddBlock(const BlockFormat* format, float* spectrum, float* fft_work,
                   const float* samples, int32_t count);

    // Advances the ring (previous_index = ring_index, ring_index + 1 mod 512)
    // and returns the new index; for writers that fill rows themselves.
    int32_t Advance();

    // Row of an area (0 input, 1 output), lane and entry.
    float* Row(int32_t area, int32_t lane, int32_t entry) {
        return area == 0 ? input_rows[lane][entry] : output_rows[lane][entry];
    }
    const float* Row(int32_t area, int32_t lane, int32_t entry) const {
        return area == 0 ? input_rows[lane][entry] : output_rows[lane][entry];
    }

    float input_rows[kLanes][kEntries][kRowFloats];   // first area: input rows
    float output_rows[kLanes][kEntries][kRowFloats];  // second area: output rows
    float peaks[kLanes][kEntries];                    // peak of the entry's input row
    int32_t ring_index;                               // entry written last, 0 .. 511
    int32_t previous_index;                           // ring index before the last advance
    float top_bin[kLanes];                            // SpectralHole analysis, per channel
    float knee_sharpness[kLanes];                     // SpectralHole analysis, per channel
    float below_knee_quiet[kLanes];                   // SpectralHole analysis, per channel
    float knee_jitter[kLanes];                        // SpectralHole cut detection, per channel
    float knee_position[kLanes];                      // SpectralHole cut detection, per channel
    int32_t previous_knee[kLanes];                    // SpectralHole cut detection, per channel
    int32_t last_knee[kLanes];                        // SpectralHole cut detection, per channel
    float analysis_gain[kLanes];                      // SpectralHole analysis, per channel
    // Calibration progress of the SpectralHole instances that share this
    // history from several processing threads: channel steps taken in block
    // order since the band layout `calibration_key` was last set up.
    int32_t calibration_steps;
    int32_t calibration_key[6];
    uint8_t power15;  // bit 0: unreduced magnitudes raised to the power 1.5

private:
    // Everything Reset clears except the rows and the peaks.
    void ResetFields();
};
