// Steps of the joint passes (Clip2Ch::ProcessStereoA / ProcessStereoB) that
// sit around their pass machinery:
//  - the control curve of the RF-mask pass at 16 entries per curve point
//    (the mask gains, VardekState::vardek_mask) and the use-area weight
//    (VardekState::mask_strength) that the mask pass reads;
//  - the warm-up of the quadrature clip (pass A): upsampled quadrature-only
//    clip passes whose blocks are put back afterwards, so that only the state
//    of the clip passes and of the feed moves on;
//  - the three-band bass correction of the gap-protection / soft passes: the
//    part of the highs that a full-band clamp cuts off, turned into a bass
//    correction that opposes the block's own bass;
//  - the low-band pre-clamp of those passes: the band below a moving edge is
//    clamped to the envelope on its own and put back below the edge with a
//    linear crossfade of w bins.
//
// The sample laws exist as a four-lane form (runtime/simd4.h) and a scalar
// twin that the tests compare; the object steps pick the form with
// use_optimized_kernels(). Nothing here allocates: every buffer is one of the
// clipper's rows.
#pragma once

#include <cstdint>

class Clip2Ch;

namespace clip_stereo {

// Control curve c of n points (n >= 1) at 16 entries per point: entry i is c
// at t = (i - 8)/16 clamped to [0, n - 1], linear between the points (entry
// 16m + 8 is c[m]; entries 0 .. 8 are c[0], entries 16n - 8 .. 16n - 1 are
// c[n - 1]). Writes 16n entries.
void ControlCurveX16(const float* c, int32_t n, float* out);

// Ceiling of the use-area weight by pass quality (stereo_mode): 1.0 up to 2,
// 0.875 for 3, 0.75 for 4, 0.55 from 5 on.
float UseAreaCeiling(int32_t stereo_mode);
// 1 + (min(ceiling, use_area) - 1) x min(new_samples / (n/2), 1); new_samples
// below 0 count as 0, n below 2 gives 1.
float UseAreaWeight(int32_t stereo_mode, float use_area, int32_t new_samples, int32_t n);

// Warm-up passes of pass A for the quadrature step setting: the setting
// (at least 0), capped at 3 from pass quality 2 on when it is 4 or more.
int32_t WarmUpSteps(int32_t steps, int32_t stereo_mode);

// Three-band correction, first law: with T = env[i] x 32768 and
// clip(v) = max(min(v, T), -T): low[i] = clip(low + mid + high) - clip(low + mid).
void HighsOverflow(float* low, const float* mid, const float* high, const float* env, int32_t n);
void HighsOverflowScalar(float* low, const float* mid, const float* high, const float* env, int32_t n);
// Second law, u = low[i], v = lowpassed[i], s = strength:
// max(u s, -v) when u < 0 <= v; min(u s, -v) when v <= 0 <= u; else 0.
// A correction of the block's own sign is dropped, one of opposite sign never
// exceeds the block sample in size.
void OpposeLowBand(float* low, const float* lowpassed, float strength, int32_t n);
void OpposeLowBandScalar(float* low, const float* lowpassed, float strength, int32_t n);

// Bins of the low-band pre-clamp for an N-point block at `rate` and edge f Hz:
// width w = max(r8(trunc(N/rate x 500)), 8), edge e = r8(trunc(N/rate x f)),
// start s = e - 2w (r8: up to the next multiple of 8). The clamp runs only
// when s > 0 and e < N/2 (a negative or non-finite f never runs).
struct LowClampBins {
    int32_t width = 8;
    int32_t edge = 0;
    int32_t start = 0;
    bool run = false;
};
LowClampBins LowClampBinsFor(int32_t n, float rate, float f);

// ---- Steps on the two-channel clipper ----

// Writes the clip mode of the clip kernels and the pass-level flag of the
// RF-mask pass together (the two names of one switch).
void SetClipMode(Clip2Ch& s, bool on);

// Rebuilds the mask gains from the block's control curve (aux_weight,
// 2^order points of the block descriptor, at most 4,096) when none were built
// yet or curve point 10 differs from the key. True when rebuilt. No curve, no
// descriptor or no mask state: nothing happens.
bool EnsureControlCurve(Clip2Ch& s);
// use-area weight of the mask pass from stereo_mode, the setting
// vardek_use_area and the block descriptor's new samples; also the pass
// quality the mask analysis reads.
void UpdateUseAreaWeight(Clip2Ch& s);

// K warm-up passes on `pair` (blocks kept in `save`, N floats each, and put
// back after every pass).
void WarmUpPasses(Clip2Ch& s, float* const* pair, float* const* save, int32_t K);

// The three-band correction of both blocks of `pair` (time domain, in place);
// `power` holds N/2 + 2 floats (the peak-relative subtraction's scratch).
void ThreeBandCorrection(Clip2Ch& s, float* const* pair, float* power);

// The low-band pre-clamp of both blocks of `pair` at edge f Hz (time domain,
// in place). fade_top: the clamped copy keeps the w bins below the edge with
// a falling ramp (pass B); otherwise they are left out (pass A). Returns
// whether it ran.
bool LowBandPreClamp(Clip2Ch& s, float* const* pair, float f, bool fade_top);

}  // namespace clip_stereo
