// The radix passes of the real FFT (radix 2, 3, 4 and 5, forward and
// backward) and the row access they share, written once over a four-lane ops
// type (simd4.h) for the vector and the lane-by-lane form. The transform they
// build, and the layout of its lanes, is described in real_fft_kernels.h,
// which is the header to include.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/fft/real_fft.h"
#include "runtime/simd4.h"

namespace real_fft_kernels {

// Radix constants.
constexpr float kTaur = -0.5f;
constexpr float kTaui = 0.8660254f;
constexpr float kTaui2 = 1.7320508f;
constexpr float kTr11 = 0.309017f;
constexpr float kTi11 = 0.95105654f;
constexpr float kTr12 = -0.809017f;
constexpr float kTi12 = 0.58778524f;
constexpr float kMinusHalfSqrt2 = -0.70710677f;
constexpr float kHalfSqrt2 = 0.70710677f;
constexpr float kSqrt2 = 1.4142135f;
constexpr float kMinusSqrt2 = -1.4142135f;

// Row access of the radix-4 butterflies. `Rows4` reads and writes one row of
// four lanes and spreads a twiddle over the lanes. `Rows8` (vector form only)
// handles two rows together in one vector of eight floats: the partner row
// lies kIn floats from each row read with up() (kInDown with down()) and kOut
// (kOutDown) floats from each row written. For the rows i and i + 2 of a pass
// the partners are two rows on, upwards for the rows indexed with i and
// downwards for those indexed with ic = ido - i, and the twiddles are the four
// floats from wa[i - 2]; for the rows of two neighbouring groups k and k + 1
// the twiddle is shared. Each lane sees the same operations in the same order
// either way, so the results are identical.
template <class O>
struct Rows4 {
    using V = typename O::V;
    static inline V up(const float* p) { return O::load(p); }
    static inline V down(const float* p) { return O::load(p); }
    static inline void store_up(float* p, V v) { O::store(p, v); }
    static inline void store_down(float* p, V v) { O::store(p, v); }
    static inline V tw_re(const float* w) { return O::set1(w[0]); }
    static inline V tw_im(const float* w) { return O::set1(w[1]); }
    static inline V splat(float x) { return O::set1(x); }
};

// Access of the combination and split steps, one group of four sub-bins (the
// vector form has its own group step, ComplexGroups below, for all groups but
// the first).
template <class O>
struct Groups4 {
    using V = typename O::V;
    static inline V ld(const float* p, int) { return O::load(p); }
    static inline void st(float* p, int, V v) { O::store(p, v); }
    static inline V ld_lo2(const float* p) { return O::load_lo2(p); }
    static inline void st_lo2(float* p, V v) { O::store_lo2(p, v); }
    static inline void transpose(V& a, V& b, V& c, V& d) { O::transpose(a, b, c, d); }
    static inline void interleave(V a, V b, V& lo, V& hi) { O::interleave(a, b, lo, hi); }
    static inline void uninterleave(V lo, V hi, V& a, V& b) { O::uninterleave(lo, hi, a, b); }
    static inline V reverse(V a) { return O::reverse(a); }
};

#if defined(KV_SIMD8_LANES)
#define KV_FFT_ROWS8 1
using S8 = Simd8Native;
template <int kIn, int kInDown, int kOut, int kOutDown, bool kSharedTwiddle>
struct Rows8 {
    using V = S8::V;
    static inline V two(const float* a, const float* b) { return S8::load_halves(a, b); }
    static inline void put(float* a, float* b, V v) { S8::store_halves(a, b, v); }
    static inline V up(const float* p) { return two(p, p + kIn); }
    static inline V down(const float* p) { return two(p, p + kInDown); }
    static inline void store_up(float* p, V v) { put(p, p + kOut, v); }
    static inline void store_down(float* p, V v) { put(p, p + kOutDown, v); }
    static inline V tw_re(const float* w) { return kSharedTwiddle ? S8::set1(w[0]) : S8::spread<0, 2>(w); }
    static inline V tw_im(const float* w) { return kSharedTwiddle ? S8::set1(w[1]) : S8::spread<1, 3>(w); }
    static inline V splat(float x) { return S8::set1(x); }
};
// Rows i and i + 2 of a pass.
using RowPairs = Rows8<8, -8, 8, -8, false>;
// Groups k and k + 1 of a radix-4 pass with `kIdo` rows, forward and inverse.
template <int kIdo>
using ForwardGroupPairs = Rows8<4 * kIdo, 4 * kIdo, 16 * kIdo, 16 * kIdo, true>;
template <int kIdo>
using InverseGroupPairs = Rows8<16 * kIdo, 16 * kIdo, 4 * kIdo, 4 * kIdo, true>;
using ForwardGroupPairs4 = ForwardGroupPairs<4>;
using InverseGroupPairs4 = InverseGroupPairs<4>;

// One complex butterfly row of the radix-4 passes (vector form only) with the
// real and imaginary rows, which lie next to each other, in one vector of
// eight floats: (re, im). A twiddle product then reads the row once and its
// halves swapped; (c2 - c4) and (c4 - c2) are both formed where the two halves
// want opposite signs, since a - b and -(b - a) differ in the sign of a zero.
// Products and sums are the same as those of the row functions above, with
// the operands of a sum or product at most swapped and a - b written as
// a + (-b), both exact, so the results are identical.
struct ComplexRows {
    using V = S8::V;
    static inline V ld(const float* p) { return S8::load(p); }
    static inline void st(float* p, V v) { S8::store(p, v); }
    static inline V swap(V a) { return S8::swap_halves(a); }
    // Low half of a, high half of b.
    static inline V lo_hi(V a, V b) { return S8::blend_halves(a, b); }
    // Forward: (wr xr + wi xi, wr xi - wi xr).
    static inline V twiddle_forward(V x, const float* w) {
        return x * S8::set1(w[0]) + swap(x) * S8::negate_hi(S8::set1(w[1]));
    }
    // Inverse: (wr xr - wi xi, wr xi + wi xr).
    static inline V twiddle_inverse(V x, const float* w) {
        return x * S8::set1(w[0]) + swap(x) * S8::negate_lo(S8::set1(w[1]));
    }
};

// radix4_forward_rows for one complex row, arguments as there.
__attribute__((always_inline)) inline void radix4_forward_complex_row(const float* x, int xj, float* up, float* down,
                                                                      int yj, const float* w1, const float* w2,
                                                                      const float* w3) {
    using C = ComplexRows;
    using V = C::V;
    const V c2 = C::twiddle_forward(C::ld(x + xj), w1);   // (cr2, ci2)
    const V c3 = C::twiddle_forward(C::ld(x + 2 * xj), w2);
    const V c4 = C::twiddle_forward(C::ld(x + 3 * xj), w3);
    const V a = C::ld(x);
    const V t1 = c2 + c4;                         // (tr1, ti1)
    const V t4 = C::lo_hi(c4 - c2, c2 - c4);      // (tr4, ti4)
    const V t2 = a + c3;                          // (tr2, ti2)
    const V t3 = a - c3;                          // (tr3, ti3)
    C::st(up, t1 + t2);
    C::st(down + 3 * yj, C::lo_hi(t2 - t1, t1 - t2));
    const V s4 = C::swap(t4);                     // (ti4, tr4)
    C::st(up + 2 * yj, t3 + s4);
    C::st(down + yj, C::lo_hi(t3 - s4, s4 - t3));
}

// radix4_backward_rows for one complex row, arguments as there.
__attribute__((always_inline)) inline void radix4_backward_complex_row(const float* up, const float* down, int xj,
                                                                       float* y, int yj, const float* w1,
                                                                       const float* w2, const float* w3) {
    using C = ComplexRows;
    using V = C::V;
    const V a = C::ld(up);
    const V b = C::ld(down + xj);
    const V c = C::ld(up + 2 * xj);
    const V d = C::ld(down + 3 * xj);
    const V ad_sum = a + d;                      // (tr2, ti1)
    const V ad_diff = a - d;                     // (tr1, ti2)
    const V cb_sum = c + b;                      // (tr3, tr4)
    const V cb_diff = c - b;                     // (ti4, ti3)
    const V p = C::lo_hi(ad_sum, ad_diff);       // (tr2, ti2)
    const V q = C::lo_hi(cb_sum, cb_diff);       // (tr3, ti3)
    const V r = C::lo_hi(ad_diff, ad_sum);       // (tr1, ti1)
    const V s = C::swap(C::lo_hi(cb_diff, cb_sum));  // (tr4, ti4)
    C::st(y, p + q);
    const V r_minus_s = r - s;                   // (cr2, ci4)
    const V r_plus_s = r + s;                    // (cr4, ci2)
    C::st(y + yj, C::twiddle_inverse(C::lo_hi(r_minus_s, r_plus_s), w1));
    C::st(y + 2 * yj, C::twiddle_inverse(p - q, w2));
    C::st(y + 3 * yj, C::twiddle_inverse(C::lo_hi(r_plus_s, r_minus_s), w3));
}

// Group g >= 1 of the combination step (vector form only) with each sub-bin's
// real and imaginary vectors, which lie next to each other, in one vector of
// eight floats; the two 4 x 4 transpositions are then one in each half, and
// the outputs of a bin range are eight contiguous floats. Same products and
// sums as finalize_group, each lane for lane (operands at most swapped, a - b
// at most written a + (-b)).
struct ComplexGroups {
    using C = ComplexRows;
    using V = C::V;
    static inline void transpose(V& a, V& b, V& c, V& d) { S8::transpose_halves(a, b, c, d); }
    // (re, im) of four bins -> re0 im0 re1 im1 ..; and the four bins reversed.
    static inline V interleave(V a) { return S8::zip_halves(a); }
    static inline V interleave_reversed(V a) { return S8::zip_halves_reversed(a); }
    static inline V uninterleave(V a) { return S8::unzip(a); }
    static inline V uninterleave_reversed(V a) { return S8::unzip_reversed(a); }
    // Combination: (r c - i s, r s + i c); split: (r c + i s, i c - r s).
    // `w` holds the four cosines, then the four sines.
    template <bool kSplit>
    static inline V twiddle(V x, const float* w) {
        const V c = S8::broadcast4(w);
        const V sn = S8::broadcast4(w + 4);
        const V signed_sn = kSplit ? S8::negate_hi(sn) : S8::negate_lo(sn);
        return x * c + C::swap(x) * signed_sn;
    }
};

__attribute__((always_inline)) inline void finalize_complex_group(const float* e, const float* in, float* out,
                                                                  int32_t N, int32_t g) {
    using G = ComplexGroups;
    using C = ComplexRows;
    using V = C::V;
    const float* v = in + 32 * g;
    V a = C::ld(v - 4);  // (r0, i0)
    V b = C::ld(v + 4);
    V c = C::ld(v + 12);
    V d = C::ld(v + 20);
    G::transpose(a, b, c, d);
    const float* w = e + 24 * g;
    b = G::twiddle<false>(b, w);
    c = G::twiddle<false>(c, w + 8);
    d = G::twiddle<false>(d, w + 16);
    const V s0 = a + c;                                // (sr0, si0)
    const V d0 = a - c;                                // (dr0, di0)
    const V s1 = b + d;                                // (sr1, si1)
    const V d1 = C::swap(d - b);                       // (di1, dr1)
    const V bc_sum = d0 + d1;                          // (br, ci)
    C::st(out + 8 * g, G::interleave(s0 + s1));
    C::st(out + N / 2 - 8 * g - 6, G::interleave_reversed(C::lo_hi(bc_sum, d1 - d0)));
    C::st(out + N / 2 + 8 * g, G::interleave(C::lo_hi(d0 - d1, bc_sum)));
    C::st(out + N - 8 * g - 6, G::interleave_reversed(C::lo_hi(s0 - s1, s1 - s0)));
}

__attribute__((always_inline)) inline void preprocess_complex_group(const float* e, const float* in, float* out,
                                                                    int32_t N, int32_t g) {
    using G = ComplexGroups;
    using C = ComplexRows;
    using V = C::V;
    const V a = G::uninterleave(C::ld(in + 8 * g));                        // (ar, ai)
    const V b = G::uninterleave_reversed(C::ld(in + N / 2 - 8 * g - 6));   // (br, bi)
    const V c = G::uninterleave(C::ld(in + N / 2 + 8 * g));                // (cr, ci)
    const V d = G::uninterleave_reversed(C::ld(in + N - 8 * g - 6));       // (dr, di)
    const V ad_sum = a + d;                                                // (sr0, si1)
    const V ad_diff = a - d;                                               // (sr1, si0)
    const V bc_sum = b + c;                                                // (dr0, dr1)
    const V bc_diff = b - c;                                               // (di1, .)
    const V s0 = C::lo_hi(ad_sum, ad_diff);                                // (sr0, si0)
    const V s1 = C::lo_hi(ad_diff, ad_sum);                                // (sr1, si1)
    const V d0 = C::lo_hi(bc_sum, c - b);                                  // (dr0, di0)
    const V d1 = C::swap(C::lo_hi(bc_diff, bc_sum));                       // (dr1, di1)
    V r0 = s0 + d0;
    V r2 = s0 - d0;
    V r1 = s1 - d1;
    V r3 = s1 + d1;
    const float* w = e + 24 * g;
    r1 = G::twiddle<true>(r1, w);
    r2 = G::twiddle<true>(r2, w + 8);
    r3 = G::twiddle<true>(r3, w + 16);
    G::transpose(r0, r1, r2, r3);
    float* v = out + 32 * g;
    C::st(v - 4, r0);
    C::st(v + 4, r1);
    C::st(v + 12, r2);
    C::st(v + 20, r3);
}
#endif

// True when the rows of a pass may go two at a time (vector form only).
template <class O>
constexpr bool kPairedRows =
#ifdef KV_FFT_ROWS8
    std::is_same_v<O, Simd4Native>;
#else
    false;
#endif

// Forward passes read cc(i, k, j) = cc[i + ido (k + l1 j)] and write
// ch(i, j, k) = ch[i + ido (j + p k)]; inverse passes the other way round.
// Indices count vectors of four floats.

// Radix-2 rows, addressed like the radix-4 rows below.
template <class R>
__attribute__((always_inline)) inline void radix2_forward_rows(const float* x, int xj, float* up, float* down, int yj,
                                                               const float* w) {
    using V = typename R::V;
    const V wr = R::tw_re(w);
    const V wi = R::tw_im(w);
    V xr = R::up(x + xj);
    V xi = R::up(x + xj + 4);
    V tr2 = wr * xr + wi * xi;
    V ti2 = wr * xi - wi * xr;
    V ar = R::up(x);
    V ai = R::up(x + 4);
    R::store_up(up + 4, ai + ti2);
    R::store_down(down + yj + 4, ti2 - ai);
    R::store_up(up, ar + tr2);
    R::store_down(down + yj, ar - tr2);
}

template <class R>
__attribute__((always_inline)) inline void radix2_backward_rows(const float* up, const float* down, int xj, float* y,
                                                                int yj, const float* w) {
    using V = typename R::V;
    const V wr = R::tw_re(w);
    const V wi = R::tw_im(w);
    V ar = R::up(up);
    V ai = R::up(up + 4);
    V br = R::down(down + xj);
    V bi = R::down(down + xj + 4);
    R::store_up(y, ar + br);
    V tr2 = ar - br;
    R::store_up(y + 4, ai - bi);
    V ti2 = ai + bi;
    R::store_up(y + yj, wr * tr2 - wi * ti2);
    R::store_up(y + yj + 4, wr * ti2 + wi * tr2);
}

template <class O>
void fft_rpass2_forward(int ido, int l1, const float* cc, float* ch, const float* wa1) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 2 * k)); };
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(0, k, 0));
        V b = O::load(CC(0, k, 1));
        O::store(CH(0, 0, k), a + b);
        O::store(CH(ido - 1, 1, k), a - b);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            // Rows i - 1 (input and output) and ic - 1 (output) for i = 2.
            const int xj = 4 * ido * l1, yj = 4 * ido;
            const float* x = CC(1, k, 0);
            float* up = CH(1, 0, k);
            float* down = CH(ido - 3, 0, k);
            int i = 2;
            if constexpr (kPairedRows<O>) {
                for (; i + 2 < ido; i += 4, x += 16, up += 16, down -= 16)
                    radix2_forward_rows<RowPairs>(x, xj, up, down, yj, wa1 + i - 2);
            }
            for (; i < ido; i += 2, x += 8, up += 8, down -= 8)
                radix2_forward_rows<Rows4<O>>(x, xj, up, down, yj, wa1 + i - 2);
        }
        if (ido % 2 == 1) return;
    }
    for (int k = 0; k < l1; ++k) {
        O::store(CH(0, 1, k), -O::load(CC(ido - 1, k, 1)));
        O::store(CH(ido - 1, 0, k), O::load(CC(ido - 1, k, 0)));
    }
}

template <class O>
void fft_rpass2_backward(int ido, int l1, const float* cc, float* ch, const float* wa1) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 2 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(0, 0, k));
        V b = O::load(CC(ido - 1, 1, k));
        O::store(CH(0, k, 0), a + b);
        O::store(CH(0, k, 1), a - b);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            // Input rows i - 1 and ic - 1, output row i - 1, for i = 2.
            const int xj = 4 * ido, yj = 4 * ido * l1;
            const float* up = CC(1, 0, k);
            const float* down = CC(ido - 3, 0, k);
            float* y = CH(1, k, 0);
            int i = 2;
            if constexpr (kPairedRows<O>) {
                for (; i + 2 < ido; i += 4, up += 16, down -= 16, y += 16)
                    radix2_backward_rows<RowPairs>(up, down, xj, y, yj, wa1 + i - 2);
            }
            for (; i < ido; i += 2, up += 8, down -= 8, y += 8)
                radix2_backward_rows<Rows4<O>>(up, down, xj, y, yj, wa1 + i - 2);
        }
        if (ido % 2 == 1) return;
    }
    const V minus_two = O::set1(-2.0f);
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(ido - 1, 0, k));
        O::store(CH(ido - 1, k, 0), a + a);
        O::store(CH(ido - 1, k, 1), minus_two * O::load(CC(0, 1, k)));
    }
}

template <class O>
void fft_rpass3_forward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 3 * k)); };
    const V taur = O::set1(kTaur);
    const V taui = O::set1(kTaui);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, k, 0));
        V a1 = O::load(CC(0, k, 1));
        V a2 = O::load(CC(0, k, 2));
        V cr2 = a1 + a2;
        O::store(CH(0, 0, k), a0 + cr2);
        O::store(CH(0, 2, k), taui * (a2 - a1));
        O::store(CH(ido - 1, 1, k), a0 + taur * cr2);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            V x1r = O::load(CC(i - 1, k, 1));
            V x1i = O::load(CC(i, k, 1));
            V x2r = O::load(CC(i - 1, k, 2));
            V x2i = O::load(CC(i, k, 2));
            V dr2 = wr1 * x1r + wi1 * x1i;
            V di2 = wr1 * x1i - wi1 * x1r;
            V dr3 = wr2 * x2r + wi2 * x2i;
            V di3 = wr2 * x2i - wi2 * x2r;
            V cr2 = dr2 + dr3;
            V ci2 = di2 + di3;
            V ar = O::load(CC(i - 1, k, 0));
            V ai = O::load(CC(i, k, 0));
            O::store(CH(i - 1, 0, k), ar + cr2);
            O::store(CH(i, 0, k), ai + ci2);
            V tr2 = ar + taur * cr2;
            V ti2 = ai + taur * ci2;
            V tr3 = taui * (di2 - di3);
            V ti3 = taui * (dr3 - dr2);
            O::store(CH(i - 1, 2, k), tr2 + tr3);
            O::store(CH(ic - 1, 1, k), tr2 - tr3);
            O::store(CH(i, 2, k), ti2 + ti3);
            O::store(CH(ic, 1, k), ti3 - ti2);
        }
    }
}

template <class O>
void fft_rpass3_backward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 3 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    const V taur = O::set1(kTaur);
    const V taui = O::set1(kTaui);
    const V taui2 = O::set1(kTaui2);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, 0, k));
        V b = O::load(CC(ido - 1, 1, k));
        V tr2 = b + b;
        V cr2 = a0 + taur * tr2;
        O::store(CH(0, k, 0), a0 + tr2);
        V ci3 = taui2 * O::load(CC(0, 2, k));
        O::store(CH(0, k, 1), cr2 - ci3);
        O::store(CH(0, k, 2), cr2 + ci3);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            V ar = O::load(CC(i - 1, 0, k));
            V ai = O::load(CC(i, 0, k));
            V cr = O::load(CC(i - 1, 2, k));
            V ci = O::load(CC(i, 2, k));
            V br = O::load(CC(ic - 1, 1, k));
            V bi = O::load(CC(ic, 1, k));
            V tr2 = cr + br;
            V cr2 = ar + taur * tr2;
            O::store(CH(i - 1, k, 0), ar + tr2);
            V ti2 = ci - bi;
            V ci2 = ai + taur * ti2;
            O::store(CH(i, k, 0), ai + ti2);
            V cr3 = taui * (cr - br);
            V ci3 = taui * (ci + bi);
            V dr2 = cr2 - ci3;
            V dr3 = cr2 + ci3;
            V di2 = ci2 + cr3;
            V di3 = ci2 - cr3;
            O::store(CH(i - 1, k, 1), wr1 * dr2 - wi1 * di2);
            O::store(CH(i, k, 1), wr1 * di2 + wi1 * dr2);
            O::store(CH(i - 1, k, 2), wr2 * dr3 - wi2 * di3);
            O::store(CH(i, k, 2), wr2 * di3 + wi2 * dr3);
        }
    }
}

// The butterflies of the radix-4 passes on values, apart from their loads
// and stores, so that the row functions below and the fused passes further
// down (radix4_forward_head, radix4_backward_tail) form every value alike.
template <class V>
struct Four {
    V v[4];
};
template <class V>
struct Eight {
    V v[8];
};
template <class V>
struct Twiddles3 {
    V wr1, wi1, wr2, wi2, wr3, wi3;
};

// Row 0 of the four inputs -> outputs 0 .. 3 (rows 0, ido - 1, 0, ido - 1).
template <class V>
__attribute__((always_inline)) inline Four<V> radix4_forward_first_math(V a0, V a1, V a2, V a3) {
    V tr1 = a1 + a3;
    V tr2 = a0 + a2;
    return {{tr1 + tr2, a0 - a2, a3 - a1, tr2 - tr1}};
}

// Rows i - 1 and i of the four inputs -> the rows i - 1 and i of outputs 0
// and 2 and the rows ic - 1 and ic of outputs 3 and 1, in the order
// (0, i - 1), (0, i), (3, ic - 1), (3, ic), (2, i - 1), (2, i), (1, ic - 1),
// (1, ic).
template <class V>
__attribute__((always_inline)) inline Eight<V> radix4_forward_rows_math(V ar, V ai, V x1r, V x1i, V x2r, V x2i, V x3r,
                                                                        V x3i, const Twiddles3<V>& w) {
    V cr2 = w.wr1 * x1r + w.wi1 * x1i;
    V ci2 = w.wr1 * x1i - w.wi1 * x1r;
    V cr3 = w.wr2 * x2r + w.wi2 * x2i;
    V ci3 = w.wr2 * x2i - w.wi2 * x2r;
    V cr4 = w.wr3 * x3r + w.wi3 * x3i;
    V ci4 = w.wr3 * x3i - w.wi3 * x3r;
    V tr1 = cr2 + cr4;
    V tr4 = cr4 - cr2;
    V ti1 = ci2 + ci4;
    V ti4 = ci2 - ci4;
    V ti2 = ai + ci3;
    V ti3 = ai - ci3;
    V tr2 = ar + cr3;
    V tr3 = ar - cr3;
    return {{tr1 + tr2, ti1 + ti2, tr2 - tr1, ti1 - ti2, ti4 + tr3, tr4 + ti3, tr3 - ti4, tr4 - ti3}};
}

// Row ido - 1 of inputs 1, 3, 2, 0 -> row ido - 1 of outputs 0 and 2, row 0
// of outputs 1 and 3; `mhsqt2` is -sqrt(2)/2 in every lane.
template <class V>
__attribute__((always_inline)) inline Four<V> radix4_forward_last_math(V a, V b, V c, V d, V mhsqt2) {
    V ti1 = mhsqt2 * (a + b);
    V tr1 = mhsqt2 * (b - a);
    return {{tr1 + d, d - tr1, ti1 - c, ti1 + c}};
}

// Row 0 of input 0, row ido - 1 of inputs 3 and 1, row 0 of input 2 -> row 0
// of outputs 0 .. 3.
template <class V>
__attribute__((always_inline)) inline Four<V> radix4_backward_first_math(V a, V b, V c, V d) {
    V tr1 = a - b;
    V tr2 = a + b;
    V tr3 = c + c;
    V tr4 = d + d;
    return {{tr2 + tr3, tr1 - tr4, tr2 - tr3, tr1 + tr4}};
}

// Rows i - 1 and i of inputs 0 and 2 (a, c) and rows ic - 1 and ic of inputs
// 1 and 3 (b, d) -> rows i - 1 and i of outputs 0 .. 3 in this order.
template <class V>
__attribute__((always_inline)) inline Eight<V> radix4_backward_rows_math(V ar, V ai, V br, V bi, V cr, V ci, V dr, V di,
                                                                         const Twiddles3<V>& w) {
    V ti1 = ai + di;
    V ti2 = ai - di;
    V ti3 = ci - bi;
    V tr4 = ci + bi;
    V tr1 = ar - dr;
    V tr2 = ar + dr;
    V ti4 = cr - br;
    V tr3 = cr + br;
    V cr3 = tr2 - tr3;
    V ci3 = ti2 - ti3;
    V cr2 = tr1 - tr4;
    V cr4 = tr1 + tr4;
    V ci2 = ti1 + ti4;
    V ci4 = ti1 - ti4;
    return {{tr2 + tr3, ti2 + ti3, w.wr1 * cr2 - w.wi1 * ci2, w.wr1 * ci2 + w.wi1 * cr2, w.wr2 * cr3 - w.wi2 * ci3,
             w.wr2 * ci3 + w.wi2 * cr3, w.wr3 * cr4 - w.wi3 * ci4, w.wr3 * ci4 + w.wi3 * cr4}};
}

// Row 0 of inputs 1 and 3 (b, d), row ido - 1 of inputs 0 and 2 (a, c) ->
// row ido - 1 of outputs 0 .. 3; `msqrt2` is -sqrt(2) in every lane.
template <class V>
__attribute__((always_inline)) inline Four<V> radix4_backward_last_math(V b, V d, V a, V c, V msqrt2) {
    V ti1 = b + d;
    V ti2 = d - b;
    V tr1 = a - c;
    V tr2 = a + c;
    return {{tr2 + tr2, msqrt2 * (ti1 - tr1), ti2 + ti2, msqrt2 * (ti1 + tr1)}};
}

template <class R>
__attribute__((always_inline)) inline Twiddles3<typename R::V> load_twiddles3(const float* w1, const float* w2,
                                                                              const float* w3) {
    return {R::tw_re(w1), R::tw_im(w1), R::tw_re(w2), R::tw_im(w2), R::tw_re(w3), R::tw_im(w3)};
}

// One butterfly row (or, with Rows8, the rows i and i + 2) of the radix-4
// passes' inner loop. `x` is the row i - 1 of the first input group and `xj`
// the distance between groups; `up` is the row i - 1 and `down` the row
// ic - 1 = ido - i - 1 of the first output group, `yj` the distance between
// output groups; `w1` .. `w3` point at the twiddles of row i.
template <class R>
__attribute__((always_inline)) inline void radix4_forward_rows(const float* x, int xj, float* up, float* down, int yj,
                                                               const float* w1, const float* w2, const float* w3) {
    const auto o = radix4_forward_rows_math(R::up(x), R::up(x + 4), R::up(x + xj), R::up(x + xj + 4),
                                            R::up(x + 2 * xj), R::up(x + 2 * xj + 4), R::up(x + 3 * xj),
                                            R::up(x + 3 * xj + 4), load_twiddles3<R>(w1, w2, w3));
    R::store_up(up, o.v[0]);
    R::store_down(down + 3 * yj, o.v[2]);
    R::store_up(up + 4, o.v[1]);
    R::store_down(down + 3 * yj + 4, o.v[3]);
    R::store_up(up + 2 * yj, o.v[4]);
    R::store_down(down + yj, o.v[6]);
    R::store_up(up + 2 * yj + 4, o.v[5]);
    R::store_down(down + yj + 4, o.v[7]);
}

// The inverse row: `up` is the input row i - 1 and `down` the input row
// ic - 1 of the first group (`xj` apart), `y` the output row i - 1 (`yj`).
template <class R>
__attribute__((always_inline)) inline void radix4_backward_rows(const float* up, const float* down, int xj, float* y,
                                                                int yj, const float* w1, const float* w2,
                                                                const float* w3) {
    const auto o = radix4_backward_rows_math(R::up(up), R::up(up + 4), R::down(down + xj), R::down(down + xj + 4),
                                             R::up(up + 2 * xj), R::up(up + 2 * xj + 4), R::down(down + 3 * xj),
                                             R::down(down + 3 * xj + 4), load_twiddles3<R>(w1, w2, w3));
    for (int m = 0; m < 4; ++m) {
        R::store_up(y + m * yj, o.v[2 * m]);
        R::store_up(y + m * yj + 4, o.v[2 * m + 1]);
    }
}

// The i = 0 row of a radix-4 pass: `x` is the first input group's row 0 and
// `xj` the distance between groups; `y` and `ylast` are the rows 0 and
// ido - 1 of the first output group, `yj` apart.
template <class R>
__attribute__((always_inline)) inline void radix4_forward_first(const float* x, int xj, float* y, float* ylast,
                                                                int yj) {
    const auto o = radix4_forward_first_math(R::up(x), R::up(x + xj), R::up(x + 2 * xj), R::up(x + 3 * xj));
    R::store_up(y, o.v[0]);
    R::store_up(ylast + 3 * yj, o.v[3]);
    R::store_up(ylast + yj, o.v[1]);
    R::store_up(y + 2 * yj, o.v[2]);
}

// Inverse of the above: `x` and `xlast` the input rows 0 and ido - 1 (`xj`
// between groups), `y` the output row 0 (`yj`).
template <class R>
__attribute__((always_inline)) inline void radix4_backward_first(const float* x, const float* xlast, int xj, float* y,
                                                                 int yj) {
    const auto o = radix4_backward_first_math(R::up(x), R::up(xlast + 3 * xj), R::up(xlast + xj), R::up(x + 2 * xj));
    for (int m = 0; m < 4; ++m) R::store_up(y + m * yj, o.v[m]);
}

// The i = ido - 1 row of a radix-4 pass with an even ido: `x` is the first
// input group's row ido - 1 (groups `xj` apart), `ylast` and `y` the rows
// ido - 1 and 0 of the first output group (`yj` between groups).
template <class R>
__attribute__((always_inline)) inline void radix4_forward_last(const float* x, int xj, float* ylast, float* y, int yj) {
    const auto o = radix4_forward_last_math(R::up(x + xj), R::up(x + 3 * xj), R::up(x + 2 * xj), R::up(x),
                                            R::splat(kMinusHalfSqrt2));
    R::store_up(ylast, o.v[0]);
    R::store_up(ylast + 2 * yj, o.v[1]);
    R::store_up(y + yj, o.v[2]);
    R::store_up(y + 3 * yj, o.v[3]);
}

// Inverse of the above: `x` and `xlast` the input rows 0 and ido - 1 (`xj`
// between groups), `ylast` the output row ido - 1 (`yj`).
template <class R>
__attribute__((always_inline)) inline void radix4_backward_last(const float* x, const float* xlast, int xj, float* ylast,
                                                                int yj) {
    const auto o = radix4_backward_last_math(R::up(x + xj), R::up(x + 3 * xj), R::up(xlast), R::up(xlast + 2 * xj),
                                             R::splat(kMinusSqrt2));
    for (int m = 0; m < 4; ++m) R::store_up(ylast + m * yj, o.v[m]);
}

// With kRotated (vector form, ido at least 16, see forward_rotated) both
// buffers hold vector v at vector v + 1 and the last vector at vector 0, so
// that the pairs of rows i - 1 and i (odd and even), which the complex rows
// read and write as eight floats, start on 32-byte boundaries; the one
// vector that wraps round, row ido - 1 of the last group's last block on
// either side, belongs to the last group's first and last rows, which then
// run on their own.
template <class O, bool kRotated = false>
void fft_rpass4_forward(int ido, int l1, const float* cc_base, float* ch_base, const float* wa1, const float* wa2,
                    const float* wa3) {
    const float* cc = kRotated ? cc_base + 4 : cc_base;
    float* ch = kRotated ? ch_base + 4 : ch_base;
    const int lk = kRotated ? l1 - 1 : l1;  // groups whose first and last rows run in the loops
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 4 * k)); };
    {
        int k = 0;
        if constexpr (kPairedRows<O>) {
            // Groups k and k + 1 side by side: inputs 4 floats apart, outputs 16.
            if (ido == 1) {
                for (; k + 1 < lk; k += 2)
                    radix4_forward_first<Rows8<4, 4, 16, 16, true>>(CC(0, k, 0), 4 * l1, CH(0, 0, k), CH(0, 0, k), 4);
            } else if (ido == 4) {
                for (; k + 1 < lk; k += 2)
                    radix4_forward_first<ForwardGroupPairs4>(CC(0, k, 0), 16 * l1, CH(0, 0, k), CH(3, 0, k), 16);
            } else if (ido == 16) {
                for (; k + 1 < lk; k += 2)
                    radix4_forward_first<ForwardGroupPairs<16>>(CC(0, k, 0), 64 * l1, CH(0, 0, k), CH(15, 0, k), 64);
            } else if (ido == 64) {
                for (; k + 1 < lk; k += 2)
                    radix4_forward_first<ForwardGroupPairs<64>>(CC(0, k, 0), 256 * l1, CH(0, 0, k), CH(63, 0, k),
                                                                256);
            }
        }
        for (; k < lk; ++k)
            radix4_forward_first<Rows4<O>>(CC(0, k, 0), 4 * ido * l1, CH(0, 0, k), CH(ido - 1, 0, k), 4 * ido);
    }
    if constexpr (kRotated) {
        // The last group's first row: its output row ido - 1 of block 3 is
        // the last vector.
        const int kl = l1 - 1;
        const int xj = 4 * ido * l1, yj = 4 * ido;
        const float* x = CC(0, kl, 0);
        float* y = CH(0, 0, kl);
        float* ylast = CH(ido - 1, 0, kl);
        const auto o = radix4_forward_first_math(O::load(x), O::load(x + xj), O::load(x + 2 * xj), O::load(x + 3 * xj));
        O::store(y, o.v[0]);
        O::store(ch_base, o.v[3]);
        O::store(ylast + yj, o.v[1]);
        O::store(y + 2 * yj, o.v[2]);
    }
    if (ido < 2) return;
    if (ido > 2) {
        int k0 = 0;
        if constexpr (kPairedRows<O>) {
            // One row per group (i = 2): groups k and k + 1 side by side.
            if (ido == 4) {
                for (; k0 + 1 < l1; k0 += 2)
                    radix4_forward_rows<ForwardGroupPairs4>(CC(1, k0, 0), 16 * l1, CH(1, 0, k0), CH(1, 0, k0),
                                                                    16, wa1, wa2, wa3);
            }
        }
        for (int k = k0; k < l1; ++k) {
            // Rows i - 1 (input and output) and ic - 1 (output) for i = 2.
            const int xj = 4 * ido * l1, yj = 4 * ido;
            const float* x = CC(1, k, 0);
            float* up = CH(1, 0, k);
            float* down = CH(ido - 3, 0, k);
            int i = 2;
            if constexpr (kPairedRows<O>) {
                for (; i < ido; i += 2, x += 8, up += 8, down -= 8)
                    radix4_forward_complex_row(x, xj, up, down, yj, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
            }
            for (; i < ido; i += 2, x += 8, up += 8, down -= 8)
                radix4_forward_rows<Rows4<O>>(x, xj, up, down, yj, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
        }
        if (ido % 2 == 1) return;
    }
    int k = 0;
    if constexpr (kPairedRows<O>) {
        if (ido == 4) {
            for (; k + 1 < lk; k += 2)
                radix4_forward_last<ForwardGroupPairs4>(CC(3, k, 0), 16 * l1, CH(3, 0, k), CH(0, 0, k), 16);
        } else if (ido == 16) {
            for (; k + 1 < lk; k += 2)
                radix4_forward_last<ForwardGroupPairs<16>>(CC(15, k, 0), 64 * l1, CH(15, 0, k), CH(0, 0, k), 64);
        } else if (ido == 64) {
            for (; k + 1 < lk; k += 2)
                radix4_forward_last<ForwardGroupPairs<64>>(CC(63, k, 0), 256 * l1, CH(63, 0, k), CH(0, 0, k), 256);
        }
    }
    for (; k < lk; ++k)
        radix4_forward_last<Rows4<O>>(CC(ido - 1, k, 0), 4 * ido * l1, CH(ido - 1, 0, k), CH(0, 0, k), 4 * ido);
    if constexpr (kRotated) {
        // The last group's last row: its input row ido - 1 of block 3 is the
        // last vector.
        const int kl = l1 - 1;
        const int xj = 4 * ido * l1, yj = 4 * ido;
        const float* x = CC(ido - 1, kl, 0);
        float* ylast = CH(ido - 1, 0, kl);
        float* y = CH(0, 0, kl);
        const auto o = radix4_forward_last_math(O::load(x + xj), O::load(cc_base), O::load(x + 2 * xj), O::load(x),
                                                O::set1(kMinusHalfSqrt2));
        O::store(ylast, o.v[0]);
        O::store(ylast + 2 * yj, o.v[1]);
        O::store(y + yj, o.v[2]);
        O::store(y + 3 * yj, o.v[3]);
    }
}

// kRotated as for fft_rpass4_forward (see inverse_rotated).
template <class O, bool kRotated = false>
void fft_rpass4_backward(int ido, int l1, const float* cc_base, float* ch_base, const float* wa1, const float* wa2,
                     const float* wa3) {
    const float* cc = kRotated ? cc_base + 4 : cc_base;
    float* ch = kRotated ? ch_base + 4 : ch_base;
    const int lk = kRotated ? l1 - 1 : l1;  // groups whose first and last rows run in the loops
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 4 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    {
        int k = 0;
        if constexpr (kPairedRows<O>) {
            // Groups k and k + 1 side by side: inputs 16 floats apart, outputs 4.
            if (ido == 1) {
                for (; k + 1 < lk; k += 2)
                    radix4_backward_first<Rows8<16, 16, 4, 4, true>>(CC(0, 0, k), CC(0, 0, k), 4, CH(0, k, 0), 4 * l1);
            } else if (ido == 4) {
                for (; k + 1 < lk; k += 2)
                    radix4_backward_first<InverseGroupPairs4>(CC(0, 0, k), CC(3, 0, k), 16, CH(0, k, 0), 16 * l1);
            } else if (ido == 16) {
                for (; k + 1 < lk; k += 2)
                    radix4_backward_first<InverseGroupPairs<16>>(CC(0, 0, k), CC(15, 0, k), 64, CH(0, k, 0), 64 * l1);
            } else if (ido == 64) {
                for (; k + 1 < lk; k += 2)
                    radix4_backward_first<InverseGroupPairs<64>>(CC(0, 0, k), CC(63, 0, k), 256, CH(0, k, 0),
                                                                 256 * l1);
            }
        }
        for (; k < lk; ++k)
            radix4_backward_first<Rows4<O>>(CC(0, 0, k), CC(ido - 1, 0, k), 4 * ido, CH(0, k, 0), 4 * ido * l1);
    }
    if constexpr (kRotated) {
        // The last group's first row: its input row ido - 1 of block 3 is
        // the last vector.
        const int kl = l1 - 1;
        const int xj = 4 * ido, yj = 4 * ido * l1;
        const float* x = CC(0, 0, kl);
        const float* xlast = CC(ido - 1, 0, kl);
        float* y = CH(0, kl, 0);
        const auto o = radix4_backward_first_math(O::load(x), O::load(cc_base), O::load(xlast + xj), O::load(x + 2 * xj));
        for (int m = 0; m < 4; ++m) O::store(y + m * yj, o.v[m]);
    }
    if (ido < 2) return;
    if (ido > 2) {
        int k0 = 0;
        if constexpr (kPairedRows<O>) {
            // One row per group (i = 2): groups k and k + 1 side by side.
            if (ido == 4) {
                for (; k0 + 1 < l1; k0 += 2)
                    radix4_backward_rows<InverseGroupPairs4>(CC(1, 0, k0), CC(1, 0, k0), 16, CH(1, k0, 0),
                                                                     16 * l1, wa1, wa2, wa3);
            }
        }
        for (int k = k0; k < l1; ++k) {
            // Input rows i - 1 and ic - 1, output row i - 1, for i = 2.
            const int xj = 4 * ido, yj = 4 * ido * l1;
            const float* up = CC(1, 0, k);
            const float* down = CC(ido - 3, 0, k);
            float* y = CH(1, k, 0);
            int i = 2;
            if constexpr (kPairedRows<O>) {
                for (; i < ido; i += 2, up += 8, down -= 8, y += 8)
                    radix4_backward_complex_row(up, down, xj, y, yj, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
            }
            for (; i < ido; i += 2, up += 8, down -= 8, y += 8)
                radix4_backward_rows<Rows4<O>>(up, down, xj, y, yj, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
        }
        if (ido % 2 == 1) return;
    }
    int k = 0;
    if constexpr (kPairedRows<O>) {
        if (ido == 4) {
            for (; k + 1 < lk; k += 2)
                radix4_backward_last<InverseGroupPairs4>(CC(0, 0, k), CC(3, 0, k), 16, CH(3, k, 0), 16 * l1);
        } else if (ido == 16) {
            for (; k + 1 < lk; k += 2)
                radix4_backward_last<InverseGroupPairs<16>>(CC(0, 0, k), CC(15, 0, k), 64, CH(15, k, 0), 64 * l1);
        } else if (ido == 64) {
            for (; k + 1 < lk; k += 2)
                radix4_backward_last<InverseGroupPairs<64>>(CC(0, 0, k), CC(63, 0, k), 256, CH(63, k, 0), 256 * l1);
        }
    }
    for (; k < lk; ++k)
        radix4_backward_last<Rows4<O>>(CC(0, 0, k), CC(ido - 1, 0, k), 4 * ido, CH(ido - 1, k, 0), 4 * ido * l1);
    if constexpr (kRotated) {
        // The last group's last row: its output row ido - 1 of block 3 is the
        // last vector.
        const int kl = l1 - 1;
        const int xj = 4 * ido, yj = 4 * ido * l1;
        const float* x = CC(0, 0, kl);
        const float* xlast = CC(ido - 1, 0, kl);
        float* ylast = CH(ido - 1, kl, 0);
        const auto o = radix4_backward_last_math(O::load(x + xj), O::load(x + 3 * xj), O::load(xlast),
                                                 O::load(xlast + 2 * xj), O::set1(kMinusSqrt2));
        for (int m = 0; m < 3; ++m) O::store(ylast + m * yj, o.v[m]);
        O::store(ch_base, o.v[3]);
    }
}

template <class O>
void fft_rpass5_forward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 5 * k)); };
    const V tr11 = O::set1(kTr11);
    const V ti11 = O::set1(kTi11);
    const V tr12 = O::set1(kTr12);
    const V ti12 = O::set1(kTi12);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, k, 0));
        V a1 = O::load(CC(0, k, 1));
        V a2 = O::load(CC(0, k, 2));
        V a3 = O::load(CC(0, k, 3));
        V a4 = O::load(CC(0, k, 4));
        V cr2 = a4 + a1;
        V ci5 = a4 - a1;
        V cr3 = a3 + a2;
        V ci4 = a3 - a2;
        O::store(CH(0, 0, k), a0 + cr2 + cr3);
        O::store(CH(ido - 1, 1, k), a0 + tr11 * cr2 + tr12 * cr3);
        O::store(CH(0, 2, k), ti11 * ci5 + ti12 * ci4);
        O::store(CH(ido - 1, 3, k), a0 + tr12 * cr2 + tr11 * cr3);
        O::store(CH(0, 4, k), ti12 * ci5 - ti11 * ci4);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            const V wr3 = O::set1(wa3[i - 2]);
            const V wi3 = O::set1(wa3[i - 1]);
            const V wr4 = O::set1(wa4[i - 2]);
            const V wi4 = O::set1(wa4[i - 1]);
            V x1r = O::load(CC(i - 1, k, 1));
            V x1i = O::load(CC(i, k, 1));
            V x2r = O::load(CC(i - 1, k, 2));
            V x2i = O::load(CC(i, k, 2));
            V x3r = O::load(CC(i - 1, k, 3));
            V x3i = O::load(CC(i, k, 3));
            V x4r = O::load(CC(i - 1, k, 4));
            V x4i = O::load(CC(i, k, 4));
            V dr2 = wr1 * x1r + wi1 * x1i;
            V di2 = wr1 * x1i - wi1 * x1r;
            V dr3 = wr2 * x2r + wi2 * x2i;
            V di3 = wr2 * x2i - wi2 * x2r;
            V dr4 = wr3 * x3r + wi3 * x3i;
            V di4 = wr3 * x3i - wi3 * x3r;
            V dr5 = wr4 * x4r + wi4 * x4i;
            V di5 = wr4 * x4i - wi4 * x4r;
            V cr2 = dr2 + dr5;
            V ci5 = dr5 - dr2;
            V cr5 = di2 - di5;
            V ci2 = di2 + di5;
            V cr3 = dr3 + dr4;
            V ci4 = dr4 - dr3;
            V cr4 = di3 - di4;
            V ci3 = di3 + di4;
            V ar = O::load(CC(i - 1, k, 0));
            V ai = O::load(CC(i, k, 0));
            O::store(CH(i - 1, 0, k), ar + cr2 + cr3);
            O::store(CH(i, 0, k), ai + ci2 + ci3);
            V tr2 = ar + tr11 * cr2 + tr12 * cr3;
            V ti2 = ai + tr11 * ci2 + tr12 * ci3;
            V tr3 = ar + tr12 * cr2 + tr11 * cr3;
            V ti3 = ai + tr12 * ci2 + tr11 * ci3;
            V tr5 = ti11 * cr5 + ti12 * cr4;
            V ti5 = ti11 * ci5 + ti12 * ci4;
            V tr4 = ti12 * cr5 - ti11 * cr4;
            V ti4 = ti12 * ci5 - ti11 * ci4;
            O::store(CH(i - 1, 2, k), tr2 + tr5);
            O::store(CH(ic - 1, 1, k), tr2 - tr5);
            O::store(CH(i, 2, k), ti2 + ti5);
            O::store(CH(ic, 1, k), ti5 - ti2);
            O::store(CH(i - 1, 4, k), tr3 + tr4);
            O::store(CH(ic - 1, 3, k), tr3 - tr4);
            O::store(CH(i, 4, k), ti3 + ti4);
            O::store(CH(ic, 3, k), ti4 - ti3);
        }
    }
}

template <class O>
void fft_rpass5_backward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                     const float* wa3, const float* wa4) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 5 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    const V tr11 = O::set1(kTr11);
    const V ti11 = O::set1(kTi11);
    const V tr12 = O::set1(kTr12);
    const V ti12 = O::set1(kTi12);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, 0, k));
        V b = O::load(CC(0, 2, k));
        V c = O::load(CC(0, 4, k));
        V d = O::load(CC(ido - 1, 1, k));
        V e = O::load(CC(ido - 1, 3, k));
        V ti5 = b + b;
        V ti4 = c + c;
        V tr2 = d + d;
        V tr3 = e + e;
        O::store(CH(0, k, 0), a0 + tr2 + tr3);
        V cr2 = a0 + tr11 * tr2 + tr12 * tr3;
        V cr3 = a0 + tr12 * tr2 + tr11 * tr3;
        V ci5 = ti11 * ti5 + ti12 * ti4;
        V ci4 = ti12 * ti5 - ti11 * ti4;
        O::store(CH(0, k, 1), cr2 - ci5);
        O::store(CH(0, k, 2), cr3 - ci4);
        O::store(CH(0, k, 3), cr3 + ci4);
        O::store(CH(0, k, 4), cr2 + ci5);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            const V wr3 = O::set1(wa3[i - 2]);
            const V wi3 = O::set1(wa3[i - 1]);
            const V wr4 = O::set1(wa4[i - 2]);
            const V wi4 = O::set1(wa4[i - 1]);
            V x3r = O::load(CC(i - 1, 2, k));
            V x3i = O::load(CC(i, 2, k));
            V x2r = O::load(CC(ic - 1, 1, k));
            V x2i = O::load(CC(ic, 1, k));
            V x5r = O::load(CC(i - 1, 4, k));
            V x5i = O::load(CC(i, 4, k));
            V x4r = O::load(CC(ic - 1, 3, k));
            V x4i = O::load(CC(ic, 3, k));
            V ti5 = x3i + x2i;
            V ti2 = x3i - x2i;
            V ti4 = x5i + x4i;
            V ti3 = x5i - x4i;
            V tr5 = x3r - x2r;
            V tr2 = x3r + x2r;
            V tr4 = x5r - x4r;
            V tr3 = x5r + x4r;
            V ar = O::load(CC(i - 1, 0, k));
            V ai = O::load(CC(i, 0, k));
            O::store(CH(i - 1, k, 0), ar + tr2 + tr3);
            O::store(CH(i, k, 0), ai + ti2 + ti3);
            V cr2 = ar + tr11 * tr2 + tr12 * tr3;
            V ci2 = ai + tr11 * ti2 + tr12 * ti3;
            V cr3 = ar + tr12 * tr2 + tr11 * tr3;
            V ci3 = ai + tr12 * ti2 + tr11 * ti3;
            V cr5 = ti11 * tr5 + ti12 * tr4;
            V ci5 = ti11 * ti5 + ti12 * ti4;
            V cr4 = ti12 * tr5 - ti11 * tr4;
            V ci4 = ti12 * ti5 - ti11 * ti4;
            V dr3 = cr3 - ci4;
            V dr4 = cr3 + ci4;
            V di3 = ci3 + cr4;
            V di4 = ci3 - cr4;
            V dr5 = cr2 + ci5;
            V dr2 = cr2 - ci5;
            V di5 = ci2 - cr5;
            V di2 = ci2 + cr5;
            O::store(CH(i - 1, k, 1), wr1 * dr2 - wi1 * di2);
            O::store(CH(i, k, 1), wr1 * di2 + wi1 * dr2);
            O::store(CH(i - 1, k, 2), wr2 * dr3 - wi2 * di3);
            O::store(CH(i, k, 2), wr2 * di3 + wi2 * dr3);
            O::store(CH(i - 1, k, 3), wr3 * dr4 - wi3 * di4);
            O::store(CH(i, k, 3), wr3 * di4 + wi3 * dr4);
            O::store(CH(i - 1, k, 4), wr4 * dr5 - wi4 * di5);
            O::store(CH(i, k, 4), wr4 * di5 + wi4 * dr5);
        }
    }
}

}  // namespace real_fft_kernels
