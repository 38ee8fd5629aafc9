// Envelope limiter of the FFT-domain stereo modules.
//
// A block-wide spectral change (stereo widening, reverb protection) can make
// parts of the spectrum louder than the input had them. The core re-analyses
// the processed ("wet") block and the unprocessed ("dry") copy in 256-sample
// frames with a hop of 128, holds every wet bin below an envelope of the dry
// spectrum spread over neighbouring bins, overlap-adds the limited frames and
// cross-fades the block's first and last samples back to the wet block so that
// consecutive blocks join without a step.
//
// Channel buffers and spectra hold two channels kBlockChannelStride floats
// apart. Frame, spectrum and accumulator memory comes from the caller's
// scratch pool; nothing is allocated per call.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"

struct ScratchPool;

class StereoImageCore : public DspModule {
public:
    static constexpr int32_t kLog2Size = 8;           // frame order of every owner
    static constexpr int32_t kWindowSlots = 12;       // slot m holds the window of 2^m (m = 1 .. 11)
    static constexpr int32_t kWindowFloats = 2048;
    static constexpr int32_t kMaxBins = 2048;

    // Base set up with overlap shift 0, frame order 8, Reset, window tables
    // cleared and pending, envelope limiting on.
    StereoImageCore();
    ~StereoImageCore() override;

    // Base reset; envelope limiting off and the wide envelope cleared.
    void Reset() override;

    // Frame size fields for 2^order points; hop = half >> overlap shift.
    void SetFftSize(int32_t order);

    // Limits bins 0 .. half - 1 of both channels of the processed spectrum
    // `wet` to the envelope of the unprocessed spectrum `dry` (bin k at 2k,
    // 2k + 1; channels kBlockChannelStride apart). An odd channel mode
    // measures a bin by its louder channel, an even one by the power sum.
    void MeasureEnvelope(const float* dry, float* wet, int32_t channel_mode);

    // Replaces the 2^block_order samples of both wet channels by the limited
    // re-synthesis; reads `dry` only. A block shorter than one frame is left
    // as it is, and so is the whole block when the pool has no set to spare.
    // `buffers` may be null (the transforms then use their own work area).
    void Process(const FftBufferPair* buffers, ScratchPool* pool, float* wet, const float* dry,
                 int32_t block_order, int32_t leading_overlap, int32_t trailing_overlap,
                 uint8_t channel_max);

    // Fills window slots 1 .. 11 (sine windows, w[k] = sin(pi k / 2^m)).
    void BuildWindows();

    // Cross-fade length for an overlap of t samples: min(max(t / 10, 1), 128).
    static int32_t FadeLength(int32_t overlap);

    float sample_rate = 0.0f;
    uint8_t envelope_limit_on = 0;
    uint8_t wide_envelope = 0;      // wider margin and neighbour lift for one owner call
    uint8_t windows_pending = 1;
    alignas(64) float window_table[kWindowSlots][kWindowFloats];
    alignas(64) float envelope[kMaxBins];

private:
    // One frame of the block (`wet` and `dry` from its first sample): both
    // channels windowed (the block's first frame keeps its rising half, the
    // last its falling half) and transformed, the Nyquist bin dropped.
    void AnalyseFrame(const float* wet, const float* dry, float* wet_frame, float* dry_frame, bool first, bool last,
                      float* work) const;
    // The limited wet frame back to samples, overlap-added into the
    // accumulator at the frame's place.
    void SynthesiseFrame(float* wet_frame, float* accumulator, bool first, bool last, float* work) const;
    // The first and last FadeLength samples faded back to the wet block.
    static void CrossFadeEnds(float* accumulator, const float* wet, int32_t block, int32_t leading_overlap,
                              int32_t trailing_overlap);
};
