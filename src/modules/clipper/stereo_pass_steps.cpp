// Steps around the joint passes: control curve, use-area weight, warm-up,
// three-band correction and low-band pre-clamp. See stereo_pass_steps.h.
#include "modules/clipper/stereo_pass_steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/simd4.h"

namespace clip_stereo {

// The half-step offset p = (i + 8)/16 puts point m at entry 16m + 8. For i = 12, p = 1.25 and m =
// 1, so the entry is 0.25 c[1] + 0.75 c[0].
void ControlCurveX16(const float* c, int32_t n, float* out) {
    if (n < 1) return;
    for (int32_t i = 0; i < 16 * n; i++) {
        const float p = static_cast<float>(i + 8) * 0.0625f;
        const int32_t m = (i + 8) / 16;  // trunc(p)
        // At the ends both indices clamp to the same point: m = 0 reads c[0] twice and m = n reads
        // c[n - 1] twice. This gives the flat first and last 8 entries without reading outside the
        // curve.
        const float hi = c[std::min(m, n - 1)];
        const float lo = c[std::max(m - 1, 0)];
        const float f = p - static_cast<float>(m);
        out[i] = f * hi + (1.0f - f) * lo;
    }
}

float UseAreaCeiling(int32_t stereo_mode) {
    if (stereo_mode >= 5) return 0.55f;
    if (stereo_mode == 4) return 0.75f;
    if (stereo_mode == 3) return 0.875f;
    return 1.0f;
}

// Mode 3 with use_area 0.9 and 256 new samples of a 1,024-sample block: share 0.5, c = min(0.875,
// 0.9), weight 1 - 0.125 x 0.5 = 0.9375. The ceiling never exceeds 1, so neither does the weight.
float UseAreaWeight(int32_t stereo_mode, float use_area, int32_t new_samples, int32_t n) {
    const int32_t h = n / 2;
    if (h < 1) return 1.0f;
    const float share = std::min(static_cast<float>(std::max(new_samples, 0)) / static_cast<float>(h), 1.0f);
    const float c = std::min(UseAreaCeiling(stereo_mode), use_area);
    return 1.0f + (c - 1.0f) * share;
}

int32_t WarmUpSteps(int32_t steps, int32_t stereo_mode) {
    int32_t K = std::max(steps, 0);
    if (K >= 4 && stereo_mode >= 2) K = 3;
    return K;
}

namespace {

// The lower bound is applied last, so a negative t would return -t for every v. The lane forms
// keep this order and must change together with it.
inline float clampf(float v, float t) { return std::max(std::min(v, t), -t); }

// With u = -10 and v = 4, s = 0.5 gives max(-5, -4) = -4, where the size of v is the limit; s =
// 0.3 gives -3. Equal signs give 0, as does a NaN in either input, because both tests then fail.
inline float oppose(float u, float v, float s) {
    if (u < 0.0f && v >= 0.0f) return std::max(u * s, -v);
    if (v <= 0.0f && u >= 0.0f) return std::min(u * s, -v);
    return 0.0f;
}

// Lane operations beyond simd4.h: minimum, maximum and a select by mask.
template <class Ops>
struct StepLanes;

template <>
struct StepLanes<Simd4Generic> : Simd4Generic {
    static inline V vmin(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = std::min(a.f[j], b.f[j]);
        return r;
    }
    static inline V vmax(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = std::max(a.f[j], b.f[j]);
        return r;
    }
    static inline V oppose4(V u, V v, V s) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = oppose(u.f[j], v.f[j], s.f[j]);
        return r;
    }
};

#if defined(__GNUC__) || defined(__clang__)
// Comparisons on these vectors give a mask per lane, and the ternary selects lane by lane. The
// operand order copies std::min and std::max so that ties and NaN choose the same operand as in
// the scalar twin.
template <>
struct StepLanes<Simd4Native> : Simd4Native {
    // std::min(a, b) = (b < a) ? b : a; std::max(a, b) = (a < b) ? b : a.
    static inline V vmin(V a, V b) { return (b < a) ? b : a; }
    static inline V vmax(V a, V b) { return (a < b) ? b : a; }
    static inline V oppose4(V u, V v, V s) {
        const V zero = V{0.0f, 0.0f, 0.0f, 0.0f};
        const V us = u * s;
        const V nv = -v;
        const V r1 = vmax(us, nv);
        const V r2 = vmin(us, nv);
        const I c1 = (u < zero) & (v >= zero);
        const I c2 = (v <= zero) & (u >= zero) & ~c1;
        // The masks are all ones or all zeros per lane, so the bitwise combination picks r1 or r2
        // unchanged. A lane in neither mask ends up as zero bits, which is the 0.0f of the scalar
        // law.
        return (V)((c1 & (I)r1) | (c2 & (I)r2));
    }
};
#endif

// With env 0.5 the limit is 16384: low 10000, mid 4000 and high 5000 give 16384 - 14000 = 2384. If
// low + mid is already above the limit and the highs push further the same way, both clamps return
// the limit and the result is 0.
template <class Ops>
void highs_overflow(float* low, const float* mid, const float* high, const float* env, int32_t n) {
    using L = StepLanes<Ops>;
    const typename L::V full = L::set1(32768.0f);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const typename L::V t = L::load(env + i) * full;
        const typename L::V nt = -t;
        const typename L::V a = L::load(low + i) + L::load(mid + i);
        const typename L::V b = a + L::load(high + i);
        const typename L::V cb = L::vmax(L::vmin(b, t), nt);
        const typename L::V ca = L::vmax(L::vmin(a, t), nt);
        L::store(low + i, cb - ca);
    }
    // The last n % 4 samples go through the same arithmetic one at a time, so n needs no padding.
    for (; i < n; i++) {
        const float t = env[i] * 32768.0f;
        const float a = low[i] + mid[i];
        low[i] = clampf(a + high[i], t) - clampf(a, t);
    }
}

template <class Ops>
void oppose_low_band(float* low, const float* lp, float strength, int32_t n) {
    using L = StepLanes<Ops>;
    const typename L::V s = L::set1(strength);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) L::store(low + i, L::oppose4(L::load(low + i), L::load(lp + i), s));
    for (; i < n; i++) low[i] = oppose(low[i], lp[i], strength);
}

// 11 becomes 16, while 16 and 0 stay as they are.
inline int32_t round8(int32_t v) { return (v + 7) & ~7; }

// trunc(N / rate x f) for a finite, non-negative product (bins beyond any
// block are capped, so the cast stays defined).
inline int32_t bin_of(int32_t n, float rate, float f) {
    const float b = static_cast<float>(n) / rate * f;
    // Written as a negated comparison so that NaN also takes this exit; a plain b < 0 would let
    // NaN through to the integer cast.
    if (!(b >= 0.0f)) return -1;
    return static_cast<int32_t>(std::min(b, 1.0e6f));
}

}  // namespace

void HighsOverflow(float* low, const float* mid, const float* high, const float* env, int32_t n) {
    highs_overflow<Simd4Native>(low, mid, high, env, n);
}
void HighsOverflowScalar(float* low, const float* mid, const float* high, const float* env, int32_t n) {
    highs_overflow<Simd4Generic>(low, mid, high, env, n);
}
void OpposeLowBand(float* low, const float* lowpassed, float strength, int32_t n) {
    oppose_low_band<Simd4Native>(low, lowpassed, strength, n);
}
void OpposeLowBandScalar(float* low, const float* lowpassed, float strength, int32_t n) {
    oppose_low_band<Simd4Generic>(low, lowpassed, strength, n);
}

// For n = 4096 at 48,000 Hz, 500 Hz falls on bin 42, so the width is 48. An edge of 3,000 Hz gives
// edge 256 and start 160, which runs; 1,000 Hz gives edge 88 and start -8, which does not. The
// early returns leave run false.
LowClampBins LowClampBinsFor(int32_t n, float rate, float f) {
    LowClampBins b;
    if (!(rate > 0.0f) || n < 2) return b;
    b.width = std::max(round8(std::max(bin_of(n, rate, 500.0f), 0)), 8);
    const int32_t e = bin_of(n, rate, f);
    if (e < 0) return b;  // negative or non-finite edge: no clamp
    b.edge = round8(e);
    b.start = b.edge - 2 * b.width;
    b.run = b.start > 0 && b.edge < n / 2;
    return b;
}

// ---------------------------------------------------------------------------
void SetClipMode(Clip2Ch& s, bool on) {
    s.clip_mode = on;
    if (s.vardek) s.vardek->pass_level_flag = on ? 1 : 0;
}

bool EnsureControlCurve(Clip2Ch& s) {
    if (!s.vardek || !s.aux_weight || !s.block_desc) return false;
    const int32_t order = s.block_desc->order;
    if (order < 0 || order > kClipMaxOrder) return false;
    const int32_t n = int32_t{1} << order;
    // This one point serves as the cache key for the whole curve; curves with fewer than 11 points
    // use their last one.
    const float key = s.aux_weight[std::min(10, n - 1)];
    // Exact comparison: any change of the point rebuilds (a NaN point
    // rebuilds on every call, which costs time but no memory).
    if (s.control_curve_valid && key == s.control_curve_key) return false;
    s.control_curve_key = key;
    s.control_curve_valid = true;
    // Writes 16 x n floats, so vardek_mask must have room for 16 entries per point at the highest
    // order. The order check above is what bounds this write.
    ControlCurveX16(s.aux_weight, n, s.vardek->vardek_mask);
    s.control_curve_builds++;
    return true;
}

void UpdateUseAreaWeight(Clip2Ch& s) {
    if (!s.vardek) return;
    const float use_area = s.settings ? s.settings->vardek_use_area : 0.9f;
    // Without a block descriptor the new samples count as 0, which makes the weight 1 whatever the
    // mode and setting are.
    const int32_t hop = s.block_desc ? s.block_desc->hop : 0;
    s.vardek->mask_strength = UseAreaWeight(s.stereo_mode, use_area, hop, s.size);
    s.vardek->pass_quality = s.stereo_mode;
}

void WarmUpPasses(Clip2Ch& s, float* const* pair, float* const* save, int32_t K) {
    const int32_t n = s.size;
    if (K <= 0 || !s.stereo_env) return;
    // Saved once, before the first pass. Each pass then starts from the same samples, and only the
    // step number, progress and boost differ between passes. The save rows must not overlap the
    // pair.
    for (int32_t c = 0; c < 2; c++) std::memcpy(save[c], pair[c], sizeof(float) * static_cast<size_t>(n));
    // Taking at least 2 avoids a division by zero for K = 1. For K = 3 progress runs 0, 0.5, 1 and
    // boost runs 1, 1.67, 2.33.
    const float denom = static_cast<float>(std::max(K, 2) - 1);
    for (int32_t k = 0; k < K; k++) {
        SetClipMode(s, true);
        const float progress = static_cast<float>(k) / denom;
        const float boost = 1.0f + 2.0f * static_cast<float>(k) / static_cast<float>(K);
        s.RunUpsampledClipPass(pair, s.stereo_env, k + 1, 1, 1, 16384.0f, progress, boost);
        for (int32_t c = 0; c < 2; c++) std::memcpy(pair[c], save[c], sizeof(float) * static_cast<size_t>(n));
    }
}

void ThreeBandCorrection(Clip2Ch& s, float* const* pair, float* power) {
    using clip_spectral::BandLimit;
    using clip_spectral::HighPassSpectrum;
    const int32_t n = s.size;
    if (!s.stereo_env || !power) return;
    const bool fast = use_optimized_kernels();
    clip_spectral::SpectralView v[2];
    float* L[2];
    float* M[2];
    float* H[2];
    for (int32_t c = 0; c < 2; c++) {
        ChannelClipper* ch = s.channel_clipper[c];
        v[c] = clip_spectral::MakeSpectralView(*ch);
        L[c] = ch->low_block;
        M[c] = ch->presence_block;
        H[c] = ch->high_block;
        // The split works on copies because pair is needed again unchanged, first as the source of
        // the bass reference and then as the target of the final addition.
        std::memcpy(L[c], pair[c], sizeof(float) * static_cast<size_t>(n));
        std::memset(M[c], 0, sizeof(float) * static_cast<size_t>(n));
        std::memset(H[c], 0, sizeof(float) * static_cast<size_t>(n));
    }
    // Lc: the band below 150 .. 300 Hz, Mc: up to 2,000 .. 2,500 Hz, Hc: the rest.
    for (int32_t c = 0; c < 2; c++) HighPassSpectrum(v[c], L[c], M[c], 150.0f, 300.0f);
    for (int32_t c = 0; c < 2; c++) HighPassSpectrum(v[c], M[c], H[c], 2000.0f, 2500.0f);
    for (int32_t c = 0; c < 2; c++) {
        if (fast)
            HighsOverflow(L[c], M[c], H[c], s.stereo_env, n);
        else
            HighsOverflowScalar(L[c], M[c], H[c], s.stereo_env, n);
    }
    // The difference of two clamps is not confined to the bass, so it is band-limited before its
    // sign is compared with the block's bass.
    for (int32_t c = 0; c < 2; c++) BandLimit(v[c], L[c], L[c], 0.0f, 0.0f, 150.0f, 300.0f);
    // M is reused here for the bass of the untouched block. This must come after the overflow law,
    // which still needs the middle band in M.
    for (int32_t c = 0; c < 2; c++) BandLimit(v[c], pair[c], M[c], 0.0f, 0.0f, 150.0f, 300.0f);
    for (int32_t c = 0; c < 2; c++) {
        if (fast)
            OpposeLowBand(L[c], M[c], s.prefilter_strength, n);
        else
            OpposeLowBandScalar(L[c], M[c], s.prefilter_strength, n);
    }
    // Both channels use the same power scratch, one after the other. The second band limit follows
    // the sign law because that law is nonlinear and spreads energy outside the bass again.
    for (int32_t c = 0; c < 2; c++) {
        clip_spectral::PeakRelativeSubtract(v[c], power, L[c], s.bass_killer_subtract[1]);
        BandLimit(v[c], L[c], L[c], 0.0f, 0.0f, 80.0f, 220.0f);
    }
    for (int32_t c = 0; c < 2; c++) {
        // The only write to pair in this step. The correction has the opposite sign to the block's
        // bass, so adding it reduces that bass.
        float* x = pair[c];
        const float* l = L[c];
        for (int32_t i = 0; i < n; i++) x[i] += l[i];
    }
}

bool LowBandPreClamp(Clip2Ch& s, float* const* pair, float f, bool fade_top) {
    const int32_t n = s.size;
    const LowClampBins b = LowClampBinsFor(n, s.rate, f);
    // Leaves before either block is touched, so a false return means pair is unchanged.
    if (!b.run || !s.stereo_env) return false;
    // Channel 0's soft-clip switches and clamp bounds are applied to both channels.
    const ChannelClipper* c0 = s.channel_clipper[0];
    const float level = s.preclip_level * 32768.0f;
    const bool soft = c0->soft_clip_mode && c0->soft_clip_enable;
    const int32_t w = b.width;
    const int32_t keep = b.edge - w;  // bins of the copy taken unchanged
    for (int32_t c = 0; c < 2; c++) {
        ChannelClipper* ch = s.channel_clipper[c];
        const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*ch);
        float* x = pair[c];
        float* y = ch->low_block;
        // From here until the last inverse transform x holds a spectrum, two floats per bin, so
        // bin k sits at 2k and 2k + 1.
        clip_spectral::ForwardWorking(v, x, x);
        std::memcpy(y, x, sizeof(float) * static_cast<size_t>(2 * keep));
        // Clears up to bin n/2 inclusive, so low_block must hold n + 2 floats.
        std::memset(y + 2 * keep, 0, sizeof(float) * static_cast<size_t>(n + 2 - 2 * keep));
        if (fade_top) {
            for (int32_t j = 0; j < w; j++) {
                // For w = 8 the gain falls from 8/9 to 1/9, reaching neither 1 nor 0 inside the
                // ramp. Both floats of a bin get the same gain, which keeps its phase.
                const float g = 1.0f - static_cast<float>(j + 1) / static_cast<float>(w + 1);
                y[2 * (keep + j)] = x[2 * (keep + j)] * g;
                y[2 * (keep + j) + 1] = x[2 * (keep + j) + 1] * g;
            }
        }
        clip_spectral::InverseWorking(v, y);
        if (soft) {
            clip_kernels::SoftClipToEnvelope(*ch, y, s.stereo_env, 1, level);
        } else if (use_optimized_kernels()) {
            clip_kernels::ClampToEnvelopeVec(n, y, s.stereo_env, level, c0->clamp_upper, c0->clamp_lower);
        } else {
            clip_kernels::ClampToEnvelope(n, y, s.stereo_env, level, c0->clamp_upper, c0->clamp_lower);
        }
        // Clamping creates new frequencies above the band, so the copy goes back to a spectrum and
        // only its lower bins are used.
        clip_spectral::ForwardWorking(v, y, y);
        // With width 48 and edge 256, bins 0 to 159 come from the clamped copy, 160 to 207 are
        // blended, and from 208 up the block keeps its own bins. The ramp bins of fade_top lie
        // from 208 to 255, so they influence what the clamp sees but are not copied back
        // themselves.
        std::memcpy(x, y, sizeof(float) * static_cast<size_t>(2 * b.start));
        for (int32_t k = 0; k < w; k++) {
            const float q = 1.0f - static_cast<float>(k + 1) / static_cast<float>(w + 1);
            const int32_t i = 2 * (b.start + k);
            x[i] = q * y[i] + (1.0f - q) * x[i];
            x[i + 1] = q * y[i + 1] + (1.0f - q) * x[i + 1];
        }
        clip_spectral::InverseWorking(v, x);
    }
    return true;
}

}  // namespace clip_stereo
