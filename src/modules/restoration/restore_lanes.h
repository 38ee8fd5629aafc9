// Four-lane kernels of the restoration stages (declipper, dequantizer and the
// restore-block limiter), written once over an ops type of runtime/simd4.h and
// built with Simd4Native for the optimised path and with Simd4Generic as the
// lane-by-lane scalar twin. Both builds perform the same IEEE operations in
// the same order, so they give bit-identical results; tests compare them.
//
// Besides the operations of runtime/simd4.h the kernels need lane-wise
// minimum / maximum (with std::min / std::max and with minNum / maxNum
// semantics) and the 8-bit reciprocal and reciprocal-square-root estimates of
// dsp/core/numeric_estimates.h. The estimates here compute the same bits as
// reciprocal_estimate / reciprocal_sqrt_estimate, directly from the exponent
// and mantissa fields for normal inputs with normal results; any other lane
// (zero, denormal, infinite, NaN, negative, huge) goes through the scalar
// functions.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "runtime/simd4.h"

#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace restore_lanes {

// The estimate tables widened to 32 bits for four-lane look-ups.
template <size_t N>
constexpr std::array<int32_t, N> widen(const std::array<uint16_t, N>& t) {
    std::array<int32_t, N> w{};
    for (size_t i = 0; i < N; i++) w[i] = t[i];
    return w;
}
inline constexpr std::array<int32_t, 256> kRecipTable32 = widen(numeric_detail::kRecipTable);
inline constexpr std::array<int32_t, 384> kRsqrtTable32 = widen(numeric_detail::kRsqrtTable);

// Chained tables over the reciprocal-square-root index: the reciprocal
// estimate of a reciprocal-square-root estimate reads its mantissa index
// straight from the first table entry (r - 256), so
//   kRecipOfRsqrt[i]      = recip[rsqrt[i] - 256]          (|x|~ = (1/(1/sqrt x)~)~)
//   kRecipRecipOfRsqrt[i] = recip[kRecipOfRsqrt[i] - 256]  (its reciprocal estimate)
// and the exponents follow from the input's exponent alone (below).
constexpr std::array<int32_t, 384> chain_recip(const std::array<int32_t, 384>& t) {
    std::array<int32_t, 384> c{};
    for (size_t i = 0; i < 384; i++) c[i] = numeric_detail::kRecipTable[static_cast<size_t>(t[i] - 256)];
    return c;
}
inline constexpr std::array<int32_t, 384> kRecipOfRsqrt = chain_recip(kRsqrtTable32);
inline constexpr std::array<int32_t, 384> kRecipRecipOfRsqrt = chain_recip(kRecipOfRsqrt);

// ---------------------------------------------------------------- estimates

// Reciprocal estimate from the bit fields; the same bits as reciprocal_estimate.
inline float recip_estimate_fast(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    const uint32_t mag = b & 0x7FFFFFFFu;
    if (mag <= 0x007FFFFFu || mag >= (253u << 23)) return reciprocal_estimate(x);
    const uint32_t e_field = mag >> 23;
    const uint32_t r = numeric_detail::kRecipTable[(mag & 0x7FFFFFu) >> 15];
    const uint32_t out = (b & 0x80000000u) | ((253u - e_field) << 23) | ((r - 256u) << 15);
    float y;
    std::memcpy(&y, &out, sizeof y);
    return y;
}

// Reciprocal square-root estimate from the bit fields; the same bits as
// reciprocal_sqrt_estimate.
inline float rsqrt_estimate_fast(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    if (b <= 0x007FFFFFu || b >= 0x7F800000u) return reciprocal_sqrt_estimate(x);  // also negatives
    const int32_t e = static_cast<int32_t>(b >> 23) - 127;
    const uint32_t frac = b & 0x7FFFFFu;
    const uint32_t index = (e & 1) ? 128u + (frac >> 15) : (frac >> 16);
    const uint32_t r = numeric_detail::kRsqrtTable[index];
    const int32_t scale = (-(e + 1)) >> 1;
    const uint32_t out = (static_cast<uint32_t>(127 + scale) << 23) | ((r - 256u) << 15);
    float y;
    std::memcpy(&y, &out, sizeof y);
    return y;
}

// ---------------------------------------------------------------- lane ops

// The repair stages' lane operations beyond runtime/simd4.h's Simd4Lanes
// (whose std::min / std::max they share): IEEE maxNum / minNum, the
// estimates, compare-and-select of other operands, fused multiply-add.
template <class Ops>
struct Lanes;

template <>
struct Lanes<Simd4Generic> : Simd4Lanes<Simd4Generic> {
    static inline V max_num4(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = max_num(a.f[j], b.f[j]);
        return r;
    }
    static inline V min_num4(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = min_num(a.f[j], b.f[j]);
        return r;
    }
    static inline V recip_est(V a) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = recip_estimate_fast(a.f[j]);
        return r;
    }
    // (a < b) ? c : d and (a > b) ? c : d per lane.
    static inline V lt_select(V a, V b, V c, V d) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = (a.f[j] < b.f[j]) ? c.f[j] : d.f[j];
        return r;
    }
    static inline V gt_select(V a, V b, V c, V d) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = (a.f[j] > b.f[j]) ? c.f[j] : d.f[j];
        return r;
    }
    // a * b + c with one rounding per lane.
    static inline V fma4(V a, V b, V c) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = std::fma(a.f[j], b.f[j], c.f[j]);
        return r;
    }
    static inline V rsqrt_est(V a) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = rsqrt_estimate_fast(a.f[j]);
        return r;
    }
    // m = (1/(1/sqrt x)~)~ and i = (1/m)~.
    static inline V magnitude_est(V x) { return recip_est(rsqrt_est(x)); }
    static inline void magnitude_and_inverse_est(V x, V& m, V& i) {
        m = magnitude_est(x);
        i = recip_est(m);
    }
};

#if defined(__GNUC__) || defined(__clang__)
template <>
struct Lanes<Simd4Native> : Simd4Lanes<Simd4Native> {
    typedef unsigned int U __attribute__((vector_size(16)));

    // Four table entries at the lanes' indices (one gather where the
    // processor has it).
    static inline I gather(const int32_t* t, I idx) {
#if defined(__AVX2__)
        return (I)_mm_i32gather_epi32(t, (__m128i)idx, 4);
#else
        return I{t[idx[0]], t[idx[1]], t[idx[2]], t[idx[3]]};
#endif
    }
    static inline bool all_lanes(I mask) {
#if defined(__SSE__)
        return _mm_movemask_ps((__m128)mask) == 0xF;
#else
        return (mask[0] & mask[1] & mask[2] & mask[3]) != 0;
#endif
    }

    // m = (1/(1/sqrt x)~)~ and i = (1/m)~ from the chained tables. For a
    // positive normal finite x with biased exponent E, (1/sqrt x)~ has the
    // biased exponent E1 = 127 + floor(-(E - 126) / 2) (between 63 and 190),
    // m has 253 - E1 and i has E1 again; all three are normal. Other lanes go
    // through the plain estimates.
    static inline I rsqrt_index(I b, I& e1) {
        const I e = (b >> 23) - 127;
        const I frac = b & 0x7FFFFF;
        e1 = 127 + ((-(e + 1)) >> 1);
        return ((e & 1) != 0) ? 128 + (frac >> 15) : (frac >> 16);
    }
    static inline bool chain_ok(I b) { return all_lanes((b > 0x007FFFFF) & (b < 0x7F800000)); }
    static inline V magnitude_est(V x) {
        const I b = (I)x;
        if (!chain_ok(b)) return recip_est(rsqrt_est(x));
        I e1;
        const I idx = rsqrt_index(b, e1);
        const I r = gather(kRecipOfRsqrt.data(), idx);
        return (V)(((253 - e1) << 23) | ((r - 256) << 15));
    }
    static inline void magnitude_and_inverse_est(V x, V& m, V& i) {
        const I b = (I)x;
        if (!chain_ok(b)) {
            m = recip_est(rsqrt_est(x));
            i = recip_est(m);
            return;
        }
        I e1;
        const I idx = rsqrt_index(b, e1);
        const I r = gather(kRecipOfRsqrt.data(), idx);
        const I r2 = gather(kRecipRecipOfRsqrt.data(), idx);
        m = (V)(((253 - e1) << 23) | ((r - 256) << 15));
        i = (V)((e1 << 23) | ((r2 - 256) << 15));
    }

    static inline V lt_select(V a, V b, V c, V d) { return (a < b) ? c : d; }
    static inline V gt_select(V a, V b, V c, V d) { return (a > b) ? c : d; }
    static inline V fma4(V a, V b, V c) {
        return V{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]), std::fma(a[2], b[2], c[2]),
                 std::fma(a[3], b[3], c[3])};
    }
    static inline V max_num4(V a, V b) {
        V r = (a > b) ? a : b;
        r = (a == b) ? (V)((I)a & (I)b) : r;  // max(-0, +0) = +0
        r = (b != b) ? a : r;
        r = (a != a) ? b : r;
        return r;
    }
    static inline V min_num4(V a, V b) {
        V r = (a < b) ? a : b;
        r = (a == b) ? (V)((I)a | (I)b) : r;  // min(-0, +0) = -0
        r = (b != b) ? a : r;
        r = (a != a) ? b : r;
        return r;
    }
    static inline V recip_est(V a) {
        const U b = (U)a;
        const U mag = b & 0x7FFFFFFFu;
        const I ok = (mag > 0x007FFFFFu) & (mag < (253u << 23));
        if (!all_lanes(ok)) {
            return V{reciprocal_estimate(a[0]), reciprocal_estimate(a[1]), reciprocal_estimate(a[2]),
                     reciprocal_estimate(a[3])};
        }
        const U idx = (mag & 0x7FFFFFu) >> 15;
        const U r = (U)gather(kRecipTable32.data(), (I)idx);
        const U out = (b & 0x80000000u) | ((253u - (mag >> 23)) << 23) | ((r - 256u) << 15);
        return (V)out;
    }
    static inline V rsqrt_est(V a) {
        const I b = (I)a;
        const I ok = (b > 0x007FFFFF) & (b < 0x7F800000);
        if (!all_lanes(ok)) {
            return V{reciprocal_sqrt_estimate(a[0]), reciprocal_sqrt_estimate(a[1]),
                     reciprocal_sqrt_estimate(a[2]), reciprocal_sqrt_estimate(a[3])};
        }
        const I e = (b >> 23) - 127;
        const I frac = b & 0x7FFFFF;
        const I r = gather(kRsqrtTable32.data(), ((e & 1) != 0) ? 128 + (frac >> 15) : (frac >> 16));
        const I scale = (-(e + 1)) >> 1;
        const I out = ((127 + scale) << 23) | ((r - 256) << 15);
        return (V)out;
    }
};
#endif

// ---------------------------------------------------------------- kernels

// Largest and smallest value of x[from .. to-1] with std::max / std::min,
// starting from 0. (to - from) must be a multiple of 4.
template <class Ops>
inline void range4(const float* x, int32_t from, int32_t to, float& top, float& bottom) {
    using L = Lanes<Ops>;
    typename L::V hi = L::set1(0.0f), lo = L::set1(0.0f);
    for (int32_t i = from; i < to; i += 4) {
        const typename L::V v = L::load(x + i);
        hi = L::max_std(hi, v);
        lo = L::min_std(lo, v);
    }
    float t = 0.0f, b = 0.0f;
    for (int j = 0; j < 4; ++j) {
        const float h = L::lane(hi, j), l = L::lane(lo, j);
        t = (t < h) ? h : t;
        b = (l < b) ? l : b;
    }
    top = t;
    bottom = b;
}

// x[i] *= scale for n values (n a multiple of 4).
template <class Ops>
inline void scale4(float* x, int32_t n, float scale) {
    const typename Ops::V s = Ops::set1(scale);
    for (int32_t i = 0; i < n; i += 4) Ops::store(x + i, Ops::load(x + i) * s);
}

// Spectrum rotation of pairs k = first .. first + 4 groups - 1 (groups of four
// pairs): out_k = (c re + s im, c im - s re).
template <class Ops>
inline void rotate4(const float* x, float* out, int32_t first_pair, int32_t groups, float c, float s) {
    const typename Ops::V vc = Ops::set1(c), vs = Ops::set1(s);
    const float* p = x + 2 * first_pair;
    float* o = out + 2 * first_pair;
    for (int32_t g = 0; g < groups; g++, p += 8, o += 8) {
        typename Ops::V re, im, lo, hi;
        Ops::uninterleave(Ops::load(p), Ops::load(p + 4), re, im);
        const typename Ops::V nre = vc * re + vs * im;
        const typename Ops::V nim = vc * im - vs * re;
        Ops::interleave(nre, nim, lo, hi);
        Ops::store(o, lo);
        Ops::store(o + 4, hi);
    }
}

// Estimate soft threshold of groups of four pairs: each pair times
// min(max(|X| - t, 1e-10) * (1/|X|)~ * g, cap) with |X| = max(P (1/sqrt P)~, 1e-10),
// P = max(re^2 + im^2, 1e-20), std::min / std::max semantics.
template <class Ops>
inline void soft_threshold4(float* x, int32_t groups, float t, float g, float cap) {
    using L = Lanes<Ops>;
    using V = typename L::V;
    const V vt = L::set1(t), vg = L::set1(g), vcap = L::set1(cap);
    const V power_floor = L::set1(1e-20f), mag_floor = L::set1(1e-10f);
    for (int32_t k = 0; k < groups; k++, x += 8) {
        V re, im, lo, hi;
        L::uninterleave(L::load(x), L::load(x + 4), re, im);
        const V power = L::max_std(re * re + im * im, power_floor);
        const V inv = L::rsqrt_est(power);
        const V mag = L::max_std(power * inv, mag_floor);
        const V shrunk = L::max_std(mag - vt, mag_floor);
        const V gain = L::min_std(shrunk * L::recip_est(mag) * vg, vcap);
        L::interleave(re * gain, im * gain, lo, hi);
        L::store(x, lo);
        L::store(x + 4, hi);
    }
}

// Estimate bin limiter of groups of four pairs of p against q: pair k times
// min_num(ratio |q_k|~ (1/|p_k|)~, 1) with the squared magnitudes floored at
// 1e-11 (max_num) and |q|~ = (1/(1/sqrt Q)~)~.
template <class Ops>
inline void limit_bins4(float* p, const float* q, int32_t groups, float ratio) {
    using L = Lanes<Ops>;
    using V = typename L::V;
    const V vr = L::set1(ratio), one = L::set1(1.0f), floor = L::set1(1e-11f);
    for (int32_t k = 0; k < groups; k++, p += 8, q += 8) {
        V pre, pim, qre, qim, lo, hi;
        L::uninterleave(L::load(p), L::load(p + 4), pre, pim);
        L::uninterleave(L::load(q), L::load(q + 4), qre, qim);
        const V pp = L::max_num4(pre * pre + pim * pim, floor);
        const V qq = L::max_num4(qre * qre + qim * qim, floor);
        const V q_mag = L::magnitude_est(qq);
        const V p_inv = L::rsqrt_est(pp);
        const V g = L::min_num4(vr * q_mag * p_inv, one);
        L::interleave(pre * g, pim * g, lo, hi);
        L::store(p, lo);
        L::store(p + 4, hi);
    }
}

// The declipper's whole-block bin limiter (refined estimate form) on groups of
// four pairs of p against reference q: with F(x) = x > 1e-11 ? x : 1e-11 of
// the squared magnitudes and rs(x) = e * ((3 - (x e) e) / 2) (one fused
// refinement step on e = (1/sqrt x)~), pair k of p times
// min(F(Q) rs(F(Q)) * rs(F(P)) * scale, 1) (a NaN product gives 1). The same
// values as limit_bin_magnitudes_ref_fast of dsp/filters.
template <class Ops>
inline void limit_ref4(float* p, const float* q, int32_t groups, float scale) {
    using L = Lanes<Ops>;
    using V = typename L::V;
    const V floor = L::set1(9.99999996e-12f), one = L::set1(1.0f), three = L::set1(3.0f);
    const V half = L::set1(0.5f), vs = L::set1(scale), inf = L::set1(INFINITY), zero = L::set1(0.0f);
    auto rs = [&](V x) {
        const V e = L::rsqrt_est(x);
        const V r = e * (L::fma4(-(x * e), e, three) * half);
        return L::lt_select(x, inf, r, zero);  // x is floored, never NaN
    };
    for (int32_t k = 0; k < groups; k++, p += 8, q += 8) {
        V pre, pim, qre, qim, lo, hi;
        L::uninterleave(L::load(p), L::load(p + 4), pre, pim);
        L::uninterleave(L::load(q), L::load(q + 4), qre, qim);
        const V qp0 = qre * qre + qim * qim;
        const V pp0 = pre * pre + pim * pim;
        const V qp = L::gt_select(qp0, floor, qp0, floor);
        const V pp = L::gt_select(pp0, floor, pp0, floor);
        const V f = qp * rs(qp) * rs(pp) * vs;
        const V g = L::lt_select(f, one, f, one);
        L::interleave(pre * g, pim * g, lo, hi);
        L::store(p, lo);
        L::store(p + 4, hi);
    }
}

// Dequantizer spectral step (estimate form) on groups of four pairs of Y
// against X: |Y|~ = (1/(1/sqrt max_num(P, 1e-10))~)~, its reciprocal refined by
// one fused step, target = max_num(max_num(0, |X|~ - reduction), |Y|~ - t), Y
// times target / |Y|. With `first` |X|~ is computed the same way and stored
// over X (both halves of each pair); otherwise X already holds it.
template <class Ops>
inline void weight_bins4(float* Y, float* X, int32_t groups, float t, float reduction, bool first) {
    using L = Lanes<Ops>;
    using V = typename L::V;
    const V floor = L::set1(1e-10f), zero = L::set1(0.0f), two = L::set1(2.0f);
    const V vt = L::set1(t), vred = L::set1(reduction);
    for (int32_t k = 0; k < groups; k++, Y += 8, X += 8) {
        V xm, dummy, yre, yim, lo, hi;
        if (first) {
            V xre, xim;
            L::uninterleave(L::load(X), L::load(X + 4), xre, xim);
            xm = L::magnitude_est(L::max_num4(xre * xre + xim * xim, floor));
            L::interleave(xm, xm, lo, hi);
            L::store(X, lo);
            L::store(X + 4, hi);
        } else {
            L::uninterleave(L::load(X), L::load(X + 4), xm, dummy);
        }
        L::uninterleave(L::load(Y), L::load(Y + 4), yre, yim);
        V ym, r0;
        L::magnitude_and_inverse_est(L::max_num4(yre * yre + yim * yim, floor), ym, r0);
        const V inv = r0 * L::fma4(-ym, r0, two);
        const V target = L::max_num4(L::max_num4(zero, xm - vred), ym - vt);
        const V g = target * inv;
        L::interleave(yre * g, yim * g, lo, hi);
        L::store(Y, lo);
        L::store(Y + 4, hi);
    }
}

// Dequantizer projection of n samples (a multiple of 4): y scaled by `scale`,
// then q = (v > p - G r) ? v : p - G r with v = (y < p + G r) ? y : p + G r.
template <class Ops>
inline void project4(int32_t n, const float* p, const float* r, const float* y, float* q, float G,
                     float scale) {
    using L = Lanes<Ops>;
    using V = typename L::V;
    const V vg = L::set1(G), vs = L::set1(scale);
    for (int32_t j = 0; j < n; j += 4) {
        const V pv = L::load(p + j);
        const V span = vg * L::load(r + j);
        const V lo = pv - span;
        const V hi = pv + span;
        const V yv = L::load(y + j) * vs;
        V v = L::lt_select(yv, hi, yv, hi);
        v = L::gt_select(v, lo, v, lo);
        L::store(q + j, v);
    }
}

}  // namespace restore_lanes
