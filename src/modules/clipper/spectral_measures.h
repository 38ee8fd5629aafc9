// Spectral measures, smoothing and gain-curve routines of the final clipper.
//
//  - magnitude sums over bin ranges (SpectrumBandSums, ExcessMagnitudeSums and
//    their four-lane twins, whose magnitudes are 8-bit estimates);
//  - the clip-level curve of a block: SpectralSmoothStep measures a reference
//    and a clipped block in groups of 25 samples and derives one clip level per
//    group; ClampToGainCurve clamps a block to the envelope times that curve;
//  - SmoothTableB, a percentile-driven floor update of a per-bin table;
//  - LimitMagnitudesFft, ClampResidualSpectrum, WindowedCopy and
//    SpectralFadeWindowed.
//
// The per-channel state these routines keep (group arrays, histograms, the fade
// window) lives in a SmoothCurveState owned next to the clipper; nothing here
// allocates. Spectra are in the working layout of spectral_toolkit.h.
#pragma once

#include <cstdint>

#include "modules/clipper/spectral_toolkit.h"

class ChannelClipper;

namespace clip_spectral {

constexpr int32_t kSmoothGroups = 200;      // groups of 25 samples (N <= 4,096 gives 163)
constexpr int32_t kSmoothBands = 256;       // band levels of SmoothTableB
constexpr int32_t kMagnitudeScratch = 2176; // N/2 + 1 and the reach of the fade window

struct SmoothCurveState {
    // ---- Settings and inputs (written by the owner before the calls).
    const float* smooth_envelope = nullptr;          // N floats: per-sample envelope
    const float* smooth_envelope_inverse = nullptr;  // N floats: factor on the clipped block
    float low_peak_reference = 0.0f;  // 0 = the low-band peak measure is off
    float shape_boost_base = 0.0f;
    bool keep_dip_shape = false;
    float smooth_strength_short = 1.0f;
    float smooth_strength_long = 1.0f;
    float smooth_spread_weight = 1.0f;
    float smooth_rise_limit = 1.0f;
    int32_t ramp_correction_on = 0;
    float fade_window_half_width_max = 64.0f;
    const uint8_t* peak_bin_flags = nullptr;  // one byte per bin, bit 0 = peak
    bool soft_clip_on = false;                // soft clipping chosen: no peak spreading

    // ---- Results and scratch.
    float group_level_ref[kSmoothGroups];
    float group_level[kSmoothGroups];
    float group_ratio[kSmoothGroups];
    float group_shape[kSmoothGroups];
    float group_clip_level[kSmoothGroups];
    int32_t level_histogram[1025];  // zero between calls (cleared while read)
    float smooth_band_levels[kSmoothBands];
    float band_histogram[33];
    float fade_window[129];
    int32_t fade_window_half_width = -1;  // half width fade_window was built for
    float magnitude_scratch[kMagnitudeScratch];

    SmoothCurveState();
};

// lowSum = 1 + sum |S(k)| over [0, a); highSum += sum |S(k)| over [b, c).
void SpectrumBandSums(int32_t a, int32_t b, int32_t c, const float* spectrum, float* low_sum, float* high_sum);
// Four-lane twin over bin pairs: low range [0, 2 ceil(a/2)), high range
// [2 (b/2), 2 (c/2)), magnitudes from estimates (about 8 bits).
void SpectrumBandSumsVec(int32_t a, int32_t b, int32_t c, const float* spectrum, float* low_sum, float* high_sum);

// Over bins [a, b): refSum = 1 + sum |P|; sumQ += sum |Q|; sumR += sum |R|;
// excessQ += sum max(|Q| - |P|, 0); excessR likewise. An empty range changes
// nothing (the four-lane twin then stores refSum = 1).
void ExcessMagnitudeSums(int32_t a, int32_t b, const float* P, const float* Q, const float* R, float* ref_sum,
                         float* sum_q, float* sum_r, float* excess_q, float* excess_r);
void ExcessMagnitudeSumsVec(int32_t a, int32_t b, const float* P, const float* Q, const float* R, float* ref_sum,
                            float* sum_q, float* sum_r, float* excess_q, float* excess_r);

// Soft saturation of every sample against t = 2 * level * env[i] * (lower or
// upper clamp factor), x -> x t / (t + |x|) (0 where t + |x| is 0), then the
// per-bin limit to the clipper's bin_limit (DC restored unless limit_dc).
// buffer holds N + 2 floats.
void LimitMagnitudesFft(ChannelClipper& clipper, float* buffer, const float* envelope, float level);

// One channel's clamp of a whole block: soft clipping when in force; the
// whole-block rule with bit 0 of spectrum_flag; else the clamp with residual
// (plain on pass 1, with push-back factor from `ramp` on later passes).
void ClampResidualSpectrum(ChannelClipper& clipper, float* buffer, const float* envelope, int32_t pass_number,
                           uint32_t spectrum_flag, float level, float ramp);

// Copies a 1,024-sample frame; with fade_in the first fade_length samples and
// with fade_out the last fade_length samples are multiplied by window[i]
// (the end is written last). fade_length <= 0 copies plainly.
void WindowedCopy(float* destination, const float* source, int32_t fade_length, bool fade_in, bool fade_out,
                  const float* window);

// Limits bins below count/2 to scale * limits (DC kept with keep_dc); then,
// with a reference and no soft clipping, pulls bins whose limited-to-reference
// ratio stands more than 1 % above that of the strongest nearby peak towards it,
// between 150 Hz and top_hz. reference is one magnitude per bin.
void SpectralFadeWindowed(const SpectralView& v, SmoothCurveState& s, float* spectrum, const float* limits,
                          const float* reference, int32_t count, bool keep_dc, float scale, float top_hz);

// Percentile-driven floor update of `table` (e + 1 pairs (V, P) interleaved:
// current value, value of the previous call), first band d, table length e
// (128, 512 or >= 1,024), strength scale x. V never falls.
void SmoothTableB(const SpectralView& v, SmoothCurveState& s, int32_t d, int32_t e, float* table, float x);

// Clip levels per group of 25 samples into s.group_clip_level, then
// ClampToGainCurve(clamp_block). spectrum receives the transform of
// transform_block (N + 2 floats). Needs 64 <= N <= 4,096.
void SpectralSmoothStep(const SpectralView& v, SmoothCurveState& s, float* spectrum, const float* reference_block,
                        const float* clipped_block, float* clamp_block, const float* transform_block);

// Clamps block (N samples) to +-smooth_envelope[i] x the group clip level
// interpolated between gain points at samples 12 + 25j; samples 0 .. 11 use the
// first level; nothing past sample 11 for N < 100. A NaN sample becomes a bound.
void ClampToGainCurve(const SpectralView& v, const SmoothCurveState& s, float* block);

}  // namespace clip_spectral
