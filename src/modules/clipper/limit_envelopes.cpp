// Limit envelopes of the block analysis: whole block, short sub-blocks and
// 1024-point sub-blocks.
#include "modules/clipper/limit_envelopes.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE__)
#include <immintrin.h>
#endif

#include "dsp/core/dsp_module.h"
#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/estimate_fast.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/clipper/allowance_curve.h"
#include "modules/clipper/clip_objects.h"
#include "runtime/simd4.h"

namespace clip_analysis {

namespace {

constexpr float kTiny = 1e-8f;

// Harmonic spread kernels (3rd, 5th, 7th, 9th harmonic): weights for offsets
// 0, 1, 2, ... (symmetric).
constexpr float kH3[] = {1.0f / 3, 1.0f / 3, 1.0f / 6, 1.0f / 12};
constexpr float kH5[] = {1.0f / 6, 1.0f / 6, 0.15f, 7.0f / 60, 0.05f, 1.0f / 60};
constexpr float kH7[] = {1.0f / 9, 1.0f / 9, 1.0f / 9, 0.1f, 1.0f / 15, 2.0f / 45, 1.0f / 45, 1.0f / 90};
constexpr float kH9[] = {1.0f / 12, 1.0f / 12, 1.0f / 12,   1.0f / 12,  0.075f,
                         0.0625f,   11.0f / 240, 7.0f / 240, 1.0f / 60, 1.0f / 120};

template <int32_t Reach>
inline void spread_one(float* h, int32_t centre, float a, const float (&w)[Reach + 1]) {
    for (int32_t d = -Reach; d <= Reach; d++) {
        float& slot = h[centre + d];
        slot = std::max(slot, a * w[d < 0 ? -d : d]);
    }
}

// Spreads value a of bin k onto its 3rd, 5th, 7th and 9th harmonics in H.
inline void spread_harmonics(float* h, int32_t k, float a) {
    const int32_t m = std::max(k, 1);
    spread_one<3>(h, 3 * m, a, kH3);
    spread_one<5>(h, 5 * m, a, kH5);
    spread_one<7>(h, 7 * m, a, kH7);
    spread_one<9>(h, 9 * m, a, kH9);
}

inline float magnitude(const float* spectrum, int32_t k) {
    const float re = spectrum[2 * k];
    const float im = spectrum[2 * k + 1];
    return std::sqrt(re * re + im * im);
}

inline void set_pair(float* env, int32_t k, float v) {
    env[2 * k] = v;
    env[2 * k + 1] = v;
}

// Forward transform of 2^order points in place, then the working layout.
void forward_working(const ChannelClipper& c, float* spectrum, int32_t order) {
    const int32_t n = 1 << order;
    const RealFftSetup* setup = fft_setups[order];
    if (!setup) {  // shared set-ups not acquired: no spectrum to analyse
        std::fill(spectrum, spectrum + n + 2, 0.0f);
        return;
    }
    RealFftSetup::Forward(setup, spectrum, spectrum, c.fft_work);
    move_nyquist_up(spectrum, n);
}

// Scaled sub-block magnitudes A_j (j = 0 .. n) of a sub-block spectrum into
// mag_scratch: twice the raw magnitude, or the sand filter: bins whose local
// power stands below threshold x the running maximum from above keep gain 1,
// the others take the distortion gain, scaled by the allowance curve.
void scaled_magnitudes(ChannelClipper& c, const float* spectrum, int32_t n, bool direct, const float* gains,
                       const float* curve, float highs) {
    float* a = c.mag_scratch;
    int32_t j0 = 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__SSE__)
    if (use_optimized_kernels()) {
        // Four bins at a time: the same products, sum and correctly rounded
        // square root as magnitude(), then the direct form's 2a + tiny.
        using S = Simd4Native;
        const S::V two = S::set1(2.0f), tiny = S::set1(kTiny);
        for (; j0 + 4 <= n + 1; j0 += 4) {
            S::V re, im;
            S::uninterleave(S::loadu(spectrum + 2 * j0), S::loadu(spectrum + 2 * j0 + 4), re, im);
            const S::V m = S::V(_mm_sqrt_ps(__m128(re * re + im * im)));
            S::storeu(a + j0, direct ? two * m + tiny : m);
        }
    }
#endif
    for (int32_t j = j0; j <= n; j++) a[j] = magnitude(spectrum, j);
    if (direct) {
        for (int32_t j = j0; j <= n; j++) a[j] = 2.0f * a[j] + kTiny;
        return;
    }
    const int32_t bw =
        std::max(static_cast<int32_t>(c.rate / (std::max(c.sand_filter_width, 1.0f) + 0.5f)), 1);
    const int32_t hw = n / bw;
    float* g = c.sand_filter_gain;
    float p = 0.0f;
    for (int32_t i = 0; i <= std::min(hw, n); i++) p += a[i] * a[i];
    for (int32_t j = 0; j <= n; j++) {
        g[j] = clip_estimates::recip(clip_estimates::rsqrt(std::max(p, 0.0f)));
        const int32_t in = j + 1 + hw;
        const int32_t out = j - hw;
        if (in <= n) p += a[in] * a[in];
        if (out >= 0) p -= a[out] * a[out];
    }
    const float threshold = c.sand_filter_threshold;
    float top = 0.0f;
    for (int32_t j = n; j >= 0; j--) {
        top = std::max(top, g[j]);
        g[j] = g[j] <= threshold * top ? 1.0f : gains[j];
    }
    for (int32_t j = 0; j <= n; j++) a[j] = (1.0f + highs * (curve[j] - 1.0f)) * g[j] * a[j] + kTiny;
}

// Upward then downward spread of A (mag_scratch) for a transform of s points
// (n = s/2 bins); the downward spread stops at bin top - 1. The upward spread
// goes into the even slots of env; the downward one reads only A, so it runs
// beside the upward one, one step of each per turn (two independent chains
// instead of one after the other), and goes into the odd slots below top.
// The caller then takes the smaller of the two (settle_pairs), as the
// downward spread took it over the upward one. For a power-of-two transform
// size the position ratios j / s are taken as j times 1 / s: the same bits
// without a division.
template <bool PowerOfTwo>
void spread_envelope_with(const float* a, float* env, int32_t n, int32_t s, float g, int32_t top) {
    const float fs = static_cast<float>(s);
    const float inverse = 1.0f / fs;
    auto ratio = [&](int32_t j) { return PowerOfTwo ? static_cast<float>(j) * inverse : static_cast<float>(j) / fs; };
    float e = std::max(a[0], 0.0f);
    env[0] = e;
    if (top < 1) {
        for (int32_t j = 1; j <= n; j++) {
            e = std::max(a[j], g * ratio(j - 1) * e);
            env[2 * j] = e;
        }
        env[2 * n] = 0.0f;
        return;
    }
    // Downward from top - 1 (top <= n, so its slots lie below 2 n).
    float d = std::max(a[top - 1], g * ratio(n + 1) * a[top]);
    env[2 * (top - 1) + 1] = d;
    int32_t down = top - 2;
    int32_t j = 1;
    for (; j <= n && down >= 0; j++, down--) {
        e = std::max(a[j], g * ratio(j - 1) * e);
        env[2 * j] = e;
        d = std::max(a[down], g * ratio(down + 1) * d);
        env[2 * down + 1] = d;
    }
    for (; j <= n; j++) {
        e = std::max(a[j], g * ratio(j - 1) * e);
        env[2 * j] = e;
    }
    for (; down >= 0; down--) {
        d = std::max(a[down], g * ratio(down + 1) * d);
        env[2 * down + 1] = d;
    }
    env[2 * n] = 0.0f;
}

// Pairs k = from .. to - 1 of env: both slots of a pair take std::min(even,
// odd) (keep_smaller) or the even slot's value; four pairs at a time, the
// same selection lane by lane.
void settle_pairs(float* env, int32_t from, int32_t to, bool keep_smaller) {
    int32_t k = from;
#if defined(__GNUC__) || defined(__clang__)
    using S = Simd4Native;
    for (; k + 4 <= to; k += 4) {
        S::V even, odd, lo, hi;
        S::uninterleave(S::loadu(env + 2 * k), S::loadu(env + 2 * k + 4), even, odd);
        const S::V v = keep_smaller ? (odd < even ? odd : even) : even;
        S::interleave(v, v, lo, hi);
        S::storeu(env + 2 * k, lo);
        S::storeu(env + 2 * k + 4, hi);
    }
#endif
    for (; k < to; k++) env[2 * k] = env[2 * k + 1] = keep_smaller ? std::min(env[2 * k], env[2 * k + 1]) : env[2 * k];
}

}  // namespace

void SpreadEnvelope(const float* a, float* env, int32_t n, int32_t s, float g, int32_t top) {
    if (s > 0 && (s & (s - 1)) == 0) {
        spread_envelope_with<true>(a, env, n, s, g, top);
    } else {
        spread_envelope_with<false>(a, env, n, s, g, top);
    }
    settle_pairs(env, 0, std::max(top, 0), true);
}

namespace {


// Bass-shape model of a sub-block envelope (first slots, n + 1 bins) of an
// s-point transform. `held`: the 1024-point form with the capped hold.
void sub_block_bass_shape(ChannelClipper& c, float* env, int32_t n, int32_t s, float g, bool held, bool one) {
    float* h = c.bassshape_buf;
    const float alpha = c.bassshape_strength;
    const float fmax = c.bassshape_maxharmfreq;
    const float badness = c.bassshape_badness;
    const float rho = static_cast<float>(s) / c.rate;
    const float extra = fmax <= 400.0f ? 40.0f * (1.0f - 0.0025f * fmax) : 0.0f;
    const int32_t base = one ? 1 : 0;
    const int32_t kp = base + static_cast<int32_t>(fmax * rho);
    const int32_t c2 = std::min(base + static_cast<int32_t>(rho * (fmax + std::min(fmax, extra))), n);
    std::fill(h, h + n + 1, 0.0f);
    if (c2 < 0) {
        for (int32_t k = 0; k <= std::min(n, 6); k++) env[2 * k] = std::max(env[2 * k], 0.0f) + kTiny;
        return;
    }
    const float e0 = env[0];
    spread_harmonics(h, 0, e0);
    env[0] = e0 + kTiny;
    float v = std::min(alpha * e0 * (1.0f + badness), std::max(alpha * e0, 0.0f));
    float prev1 = e0;  // E' of bin k - 1
    float prev2 = 0.0f;  // E' of bin k - 2
    const float kpf = static_cast<float>(kp);
    for (int32_t k = 1; k <= c2; k++) {
        const float e = env[2 * k];
        const float kk = static_cast<float>(k) / kpf;
        const float shape = kk < 1.0f ? 1.0f : std::max(2.0f - kk, 0.0f);
        const float delta = std::pow(5e-5f, 0.5f / (4.0f * static_cast<float>(k)));
        spread_harmonics(h, k, e);
        float allowance;
        if (held) {
            allowance = v * delta * shape;
            env[2 * k] = std::max(0.5f * std::min(1.5f * h[k], allowance), e) + kTiny;
            const float p = alpha * (g * prev1 + e);
            v = std::min(p * (1.0f + badness), std::max(p, allowance));
        } else {
            const float p = k >= 2 ? alpha * (g * prev2 + prev1) : alpha * prev1;
            allowance = p * delta * shape;
            env[2 * k] = std::max(0.5f * std::min(allowance, 1.5f * h[k]), e) + kTiny;
        }
        prev2 = prev1;
        prev1 = e;
    }
    float o = g * prev1;
    for (int32_t k = c2 + 1; k <= std::min(n, c2 + 7); k++) {
        o = 0.5f * g * o;
        env[2 * k] = std::max(env[2 * k], o) + kTiny;
    }
}

// Steps shared by both sub-block kinds after the transform.
void finish_sub_block(ChannelClipper& c, float* env, int32_t n, int32_t s, const EnvelopeInputs& in, bool held,
                      bool one) {
    int32_t top = n;
    if (c.top_cut_on)
        top = std::min(n, static_cast<int32_t>(static_cast<float>(s) * static_cast<float>(c.top_cut_hz) / c.rate));
    SpreadEnvelope(c.mag_scratch, env, n, s, in.spread, top);
    // The bass shape reads and writes the even slots only; then each pair's
    // odd slot takes the even one's value (the pairs below top have it).
    if (c.bassshape_strength > 0.0f && c.bassshape_buf) {
        sub_block_bass_shape(c, env, n, s, in.spread, held, one);
        settle_pairs(env, 0, n + 1, false);
    } else {
        settle_pairs(env, std::max(top, 0), n + 1, false);
    }
    if (c.even_harmonics_on && s >= 4) EvenHarmonicsRaise(c, env, n, static_cast<float>(s) / c.rate);
}

}  // namespace

int32_t ShortSlotCount(int32_t n, int32_t s, int32_t q) {
    const int32_t hop = s - q;
    if (s <= 0 || hop <= 0 || n < s) return 0;
    return (n - s) / hop + 1;
}

int32_t MidSlotCount(int32_t n) { return n < 1024 ? 0 : (n - 1024) / 512 + 1; }

namespace {

// Lane helpers of the raise that simd4.h leaves to its users: division and
// the comparisons behind std::min / std::max and the ramp's tests, each
// the scalar operation lane by lane.
template <class Ops>
struct RaiseLanes;

template <>
struct RaiseLanes<Simd4Generic> {
    using V = Simd4Generic::V;
    static V div(V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = a.f[j] / b.f[j];
        return r;
    }
    // std::min(a, b) and std::max(a, b).
    static V min_std(V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = b.f[j] < a.f[j] ? b.f[j] : a.f[j];
        return r;
    }
    static V max_std(V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = a.f[j] < b.f[j] ? b.f[j] : a.f[j];
        return r;
    }
    // p <= q ? a : b.
    static V select_le(V p, V q, V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = p.f[j] <= q.f[j] ? a.f[j] : b.f[j];
        return r;
    }
    // k0, k0 + 1, ... as floats.
    static V positions(int32_t k0) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = static_cast<float>(k0 + j);
        return r;
    }
};

#if defined(__GNUC__) || defined(__clang__)
// The hardware forms (four lanes, and eight where the build has them).
template <class Ops>
struct NativeRaiseLanes {
    using V = typename Ops::V;
    static constexpr int32_t kWidth = static_cast<int32_t>(sizeof(V) / sizeof(float));
    static V div(V a, V b) { return a / b; }
    static V min_std(V a, V b) { return b < a ? b : a; }
    static V max_std(V a, V b) { return a < b ? b : a; }
    static V select_le(V p, V q, V a, V b) { return p <= q ? a : b; }
    static V positions(int32_t k0) {
        V r;
        for (int32_t j = 0; j < kWidth; j++) r[j] = static_cast<float>(k0 + j);
        return r;
    }
};
template <>
struct RaiseLanes<Simd4Native> : NativeRaiseLanes<Simd4Native> {};
#if defined(KV_SIMD8)
template <>
struct RaiseLanes<Simd8Native> : NativeRaiseLanes<Simd8Native> {};
#endif
#endif

// Bins hi, hi - 1, ... in groups of W (lanes k - W + 1 .. k, groups in
// falling k as the scalar loop runs). A group reads the flat values
// k - W - 1 .. k + 2 and the pair values 2 (k - W + 1) .. 2 k and writes the
// pairs 2 (k - W + 1) .. 2 k + 1: from k - W + 1 = W + 2 on no flat read of
// the group or of a later one lies in what the group or an earlier one
// wrote, so every lane sees the values the scalar loop sees. Returns the
// next bin to do.
template <class Ops, int32_t W>
int32_t even_raise_lanes(float* env, int32_t hi, float t, float b, float amount, float limit) {
    using L = RaiseLanes<Ops>;
    using V = typename Ops::V;
    static_assert(sizeof(V) == W * sizeof(float), "one lane per bin");
    const V tv = Ops::set1(t), bv = Ops::set1(b), one = Ops::set1(1.0f), zero = Ops::set1(0.0f);
    const V half = Ops::set1(0.5f), quarter = Ops::set1(0.25f), amount_v = Ops::set1(amount);
    const V limit_v = Ops::set1(limit);
    const bool ramp = t != b;
    int32_t k = hi;
    for (; k - (W - 1) >= W + 2; k -= W) {
        const int32_t k0 = k - (W - 1);
        const V kf = L::positions(k0);
        V y;
        if (ramp) {
            const V u = L::div(kf - tv, tv - bv);
            y = L::select_le(u, zero, L::max_std(one + u, zero), one);
        } else {
            y = L::select_le(kf, tv, one, zero);
        }
        const V src = half * Ops::loadu(env + k0) + quarter * (Ops::loadu(env + k0 - 2) + Ops::loadu(env + k0 + 2));
        V value, odd;
        Ops::uninterleave(Ops::loadu(env + 2 * k0), Ops::loadu(env + 2 * k0 + W), value, odd);
        const V v = L::min_std(limit_v * value, value + y * amount_v * src);
        V lo, hi2;
        Ops::interleave(v, v, lo, hi2);
        Ops::storeu(env + 2 * k0, lo);
        Ops::storeu(env + 2 * k0 + W, hi2);
    }
    return k;
}


}  // namespace

void EvenHarmonicsRaise(const ChannelClipper& c, float* env, int32_t n, float r) {
    if (n < 2) return;
    const float b = c.even_upto_end * r;
    const float t = c.even_upto_start * r;
    const float amount = c.even_multiply;
    const float limit = c.even_limit;
    int32_t first = n;
    if (optimised_path()) {
#if defined(KV_SIMD8) && (defined(__GNUC__) || defined(__clang__))
        first = even_raise_lanes<Simd8Native, 8>(env, first, t, b, amount, limit);
#endif
        first = even_raise_lanes<Simd4Native, 4>(env, first, t, b, amount, limit);
    }
    for (int32_t k = first; k >= 2; k--) {
        const float kf = static_cast<float>(k);
        float y;
        if (t != b) {
            const float u = (kf - t) / (t - b);
            y = u <= 0.0f ? std::max(1.0f + u, 0.0f) : 1.0f;
        } else {
            y = kf <= t ? 1.0f : 0.0f;
        }
        // Flat indices k - 2, k, k + 2: the smoothed value an octave below.
        const float src = 0.5f * env[k] + 0.25f * (env[k - 2] + env[k + 2]);
        const float value = env[2 * k];
        set_pair(env, k, std::min(limit * value, value + y * amount * src));
    }
}

void BuildBlockEnvelope(ChannelClipper& c, const float* spectrum, const EnvelopeInputs& in, bool smooth) {
    const int32_t n = c.size;
    const int32_t half = n / 2;
    const float fs = c.rate;
    float* env = c.bin_limit;
    const float* curve = c.allowance_curve;
    const float* gain = c.distortion_gain;
    const float gp = in.sparkle;
    const float gq = in.highs;
    float run = 2.0f;  // 2 - (k + 1) * gt, formed as a running value
    auto factor = [&](int32_t k) {
        run -= in.bin_khz;
        const float ck = std::min(std::max(run, 0.0f), 1.0f);
        const float wk = ck + gp * (1.0f - ck);
        return 1.0f + (curve[k] - 1.0f) * gq * wk;
    };

    float* h = c.bassshape_buf;
    if (c.bassshape_strength <= 0.0f || !h) {
        int32_t k = 0;
#if defined(KV_SIMD8) && defined(__FMA__)
        if (optimised_path()) {
            // Eight bins at a time: the running value one bin after the
            // other as in factor(), the rest lane by lane with the same
            // operations (the bins' slots are read before they are written).
            using S8 = Simd8Native;
            using V = S8::V;
            const V zero = S8::set1(0.0f), one = S8::set1(1.0f), gp_v = S8::set1(gp), gq_v = S8::set1(gq);
            const V tiny = S8::set1(kTiny);
            // The running value only falls (by a non-negative step): once it
            // is below 0, every later one is too and clamps to 0, so it
            // stays where it is (below 0) and the groups take it as it is.
            const bool falls = in.bin_khz >= 0.0f;
            for (; k + 8 <= half + 1; k += 8) {
                V rv;
                if (falls && run < 0.0f) {
                    rv = S8::set1(run);
                } else {
                    for (int32_t j = 0; j < 8; j++) {
                        run -= in.bin_khz;
                        rv[j] = run;
                    }
                }
                V ck = rv < zero ? zero : rv;
                ck = one < ck ? one : ck;
                const V wk = ck + gp_v * (one - ck);
                const V f = one + (S8::loadu(curve + k) - one) * gq_v * wk;
                V re, im;
                S8::uninterleave(S8::loadu(spectrum + 2 * k), S8::loadu(spectrum + 2 * k + 8), re, im);
                const V m = (V)_mm256_sqrt_ps((__m256)(re * re + im * im));
                const V v = S8::loadu(gain + k) * m * f + tiny;
                V lo, hi;
                S8::interleave(v, v, lo, hi);
                S8::storeu(env + 2 * k, lo);
                S8::storeu(env + 2 * k + 8, hi);
            }
        }
#endif
        for (; k <= half; k++) set_pair(env, k, gain[k] * magnitude(spectrum, k) * factor(k) + kTiny);
    } else {
        const float r = static_cast<float>(n) / fs;
        const float kd = r * c.bassshape_maxharmfreq;
        const int32_t ns = std::min({static_cast<int32_t>(std::min(600.0f * r, 2.0f * kd)), n / 4 - 10, half + 1});
        const float gn = c.bassshape_strength * static_cast<float>(n) / 8192.0f;
        const float base = n <= 2048 ? 1e-4f : 0.005f;
        std::fill(h, h + half + 1, 0.0f);
        float hold = 0.0f;
        float prev = 0.0f;
        for (int32_t k = 0; k <= half; k++) {
            const float a = magnitude(spectrum, k);
            if (k < ns) spread_harmonics(h, k, a);
            const float kk = static_cast<float>(k) / kd;
            const float s = kk < 1.0f ? 1.0f : std::sqrt(std::max(2.0f - kk, 0.0f));
            // The decay matters only where the shape is open (below twice the knee).
            const float d =
                s > 0.0f ? s * std::max(std::pow(base, 0.5f / static_cast<float>(std::max(k, 1))), 0.70710677f) : 0.0f;
            const float mo = hold * d;
            const float v = std::max(std::min(1.5f * h[k], mo), a);
            set_pair(env, k, v * gain[k] * factor(k) + kTiny);
            hold = std::max(gn * (prev + a), mo);
            prev = a;
        }
    }

    if (c.even_harmonics_on && half >= 2) EvenHarmonicsRaise(c, env, half, static_cast<float>(n) / fs);

    if (c.top_cut_on) {
        const int32_t cut = static_cast<int32_t>(static_cast<float>(n) * static_cast<float>(c.top_cut_hz) / fs);
        const int32_t v = std::max(2 * cut + 2, 2);  // a negative cut keeps bin 0 only
        if (v <= n + 1) std::fill(env + v, env + n + 2, 0.0f);
    }

    if (smooth) SmoothTableLong(c, n / 32, half, env, in.smooth);
}

int32_t BuildShortEnvelopes(ChannelClipper& c, float* spectrum, int32_t q, const EnvelopeInputs& in) {
    const int32_t n_block = c.size;
    const int32_t order = c.reps_shift;
    if (order < kFftSetupFirstLog2 || order > 8 || c.reps_mask != (1 << order)) return 0;
    if (!(c.log2_size > 10 - (c.smallfilter ? 1 : 0)) || n_block < c.reps_mask) return 0;
    const int32_t s = c.reps_mask;
    const int32_t n = s / 2;
    const int32_t hop = s - q;
    if (hop <= 0 || q < 0) return 0;
    int32_t slot = 0;
    for (int32_t p = 0; p <= n_block - s && slot < kClipShortLimitRows; p += hop, slot++) {
        overlap_copy_fade(spectrum, c.level_copy + p, s, q, p >= 1, p < n_block - s, c.short_window);
        forward_working(c, spectrum, order);
        scaled_magnitudes(c, spectrum, n, c.direct_short, c.distortion_gain_short, c.allowance_curve_short, in.highs);
        float* env = c.ShortLimitRow(slot);
        finish_sub_block(c, env, n, s, in, false, s < n_block);
        if (order == 8) c.SmoothTable(s / 32, n, 2, env, 0.1f, in.smooth);
    }
    return slot;
}

int32_t BuildMidEnvelopes(ChannelClipper& c, float* spectrum, const EnvelopeInputs& in) {
    const int32_t n_block = c.size;
    if (!(c.log2_size > 10 - (c.smallfilter ? 1 : 0)) || c.direct_short || c.log2_size < 12) return 0;
    constexpr int32_t s = 1024;
    constexpr int32_t n = 512;
    int32_t slot = 0;
    for (int32_t p = 0; p <= n_block - s && slot < kClipMidLimitRows; p += 512, slot++) {
        overlap_copy_fade(spectrum, c.level_copy + p, s, 512, p >= 1, p < n_block - s, c.mid_window);
        forward_working(c, spectrum, 10);
        scaled_magnitudes(c, spectrum, n, false, c.distortion_gain_1024, c.allowance_curve_1024, in.highs);
        float* env = c.MidLimitRow(slot);
        finish_sub_block(c, env, n, s, in, true, n_block >= 1025);
        SmoothTableLong(c, 16, n, env, in.smooth);
    }
    return slot;
}

}  // namespace clip_analysis
