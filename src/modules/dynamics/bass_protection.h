// Bass protection stage: limits the band around the bass fundamental.
//
// The stage splits off the band up to the fundamental F (175 Hz, 87.5 Hz in two
// step mode), clips it sample by sample to a level that follows the block's
// window 3, band-limits the clipped band to 2F, adds the rest of the signal
// back and lets a Loudness2 limiter keep the result's spectrum, bin by bin,
// within an allowance of the unclipped spectrum. A deep-bass boost drives the
// band below 125 Hz through a sine shaper; two-step mode runs a second clipping
// pass on the result.
//
// The work runs on interleaved stereo pairs: Process takes the block's first
// 2^log2_size frames into pairs and back. Work memory comes from the block's
// scratch pool; nothing is allocated per block. When a scratch set cannot be
// had, or the block size has no FFT support here (2^5 .. 2^12 pairs), the block
// is left as it was. No state between blocks.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/dynamics/bass_protection_settings.h"

class BandFilter;
class Loudness2;
struct BlockFormat;
struct FftBufferPair;

class BassProtection final : public Module<BassProtectionParams> {
public:
    static constexpr int32_t kFilterCount = 9;
    // Filter roles.
    static constexpr int32_t kSplit = 0;
    static constexpr int32_t kBandLimit = 1;
    static constexpr int32_t kSecondSplit = 2;
    static constexpr int32_t kSecondBandLimit = 3;
    static constexpr int32_t kThird = 4;
    static constexpr int32_t kFourth = 5;
    static constexpr int32_t kFifth = 6;
    static constexpr int32_t kDeepSplit = 7;
    static constexpr int32_t kDeepLimit = 8;

    BassProtection();
    ~BassProtection() override;
    BassProtection(const BassProtection&) = delete;
    BassProtection& operator=(const BassProtection&) = delete;

    // Frames the filters and limiters for 2^log2_size pairs at the rate; false
    // for a size without FFT support here or filters that could not be made.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // Takes the record and sets the band edges of the fundamental it picks.
    void SetParams(const Params& params) override;
    // The block's first 2^log2_size frames, through the pairs and back. The
    // block's services bring the FFT buffers and the scratch pool; the
    // framing's analysis brings windows 1 to 3.
    void Process(StereoBlock& block) override;
    void Reset() override {}

    // The work on one block of 2^info.log2_size interleaved pairs, from
    // `input` into `output` (they may be the same buffer), for a module
    // prepared for that size. `work` holds at least 2^log2_size + 8 floats (a
    // stereo spectrum). info supplies the analysis windows 1 to 3 (a null
    // analyzer, or one built for a shorter block, counts as windows of 1.0)
    // and the scratch pool.
    void ProcessPairs(const FftBufferPair* fft, const BlockFormat& info, float* work, const float* input,
                      float* output);

    // The clip level in sample units: clip_level x 327.68 / (level_divisor + 1).
    float Level() const;

private:
    BandFilter* filters[kFilterCount] = {};
    Loudness2* limiters[2] = {};

    bool FiltersReady() const;

    Params params_;
    BlockSpec spec_;
    int32_t framed_log2_ = -1;  // framing of the filters and limiters (-1: none)
};

// Clips the 2 x pairs floats of `band` to lim_j = (w3_j (1 - h) + h) L. With
// edge correction h = min(max(|a_0| - w3_0 L, 0, |a_last| - w3_last L) / max(L, 1), 1)
// (how far the block's first and last samples exceed their limits), else h = 0.
// A null w3 counts as 1.0 everywhere. Blocks of one pair are left unchanged.
void bassprot_clip_band(float* band, const float* w3, int32_t pairs, float level, bool edge_correction);

// Sine shaper of the deep-bass boost D (%): s = sqrt(0.01 D),
// d = sin(clamp(d w1 (pi/2) s / L, -pi/2, pi/2)) A w2 with A = L / sin(min(s, 1) pi/2),
// so the shaped band never leaves +-L w2. Null windows count as 1.0.
void bassprot_shape_deep_bass(float* d, const float* w1, const float* w2, int32_t pairs, float level,
                              float boost_percent);
