// Kernels of the real FFT, written once over a four-lane ops type (simd4.h)
// and built for both the vector and the lane-by-lane form.
//
// A transform of N real samples runs four real transforms of length n = N / 4
// side by side: lane j of vector v is sample x[4v + j]. The radix passes are
// the classic mixed-radix real-FFT butterflies (radix 2, 3, 4 and 5) applied
// to whole vectors; afterwards lane j holds the half-complex spectrum Y_j of
// x[4v + j] (vector 0: Y_j[0]; vectors 2q - 1 and 2q: real and imaginary
// parts of Y_j[q]; vector n - 1: Y_j[n/2]). One combination step then forms
// X[k] = sum_j e^(-2 pi i j k / N) Y_j[k mod n] four sub-bins at a time and
// writes them straight into the packed layout (DC, Nyquist, pairs of bins
// 1 .. N/2 - 1). The inverse runs the mirror steps in the opposite order.
//
// The vector form works on eight floats at a time (simd4.h's eight-lane form)
// where the layout allows:
// two four-lane rows whose halves do exactly what the two four-lane steps
// would do (rows i and i + 2 of the radix-2 passes, neighbouring groups of the
// radix-4 passes with ido 1 and 4; a leftover row goes alone), or the real and
// imaginary rows of one complex row side by side (the other radix-4 rows, the
// combination and split steps), with each lane's products and sums unchanged.
// The lane-by-lane form keeps one row at a time and serves as the reference
// the tests compare against.
//
// Only this header's users see these templates; everything else goes through
// RealFftSetup.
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

#ifdef KV_FFT_ROWS8
// The first two forward passes when both are radix 4 (ido 1, then ido 4) for
// the groups k and k + 1 of the second pass at once (lanes 0-3 and 4-7),
// without the trip through memory in between: `in` holds n vectors, `out`
// receives the second pass's result, `w` its three twiddles (w[0], w[1],
// w[ido], w[ido + 1], ...). Each value is formed as in radix4_forward_first,
// radix4_forward_rows and radix4_forward_last. `l1` is the second pass's
// group count, even; `out` must not be `in`. With kRotated `out` receives
// the result laid out as the kRotated form of fft_rpass4_forward reads it
// (vector v at v + 1, the last at 0).
template <bool kRotated = false>
inline void radix4_forward_head(int l1, const float* in, float* out, const float* wa1, const float* wa2,
                                const float* wa3) {
    using R = RowPairs;
    using V = R::V;
    auto ld = [](const float* p) { return S8::load(p); };
    const Twiddles3<V> w = load_twiddles3<ForwardGroupPairs4>(wa1, wa2, wa3);
    const V mhsqt2 = R::splat(kMinusHalfSqrt2);
    const int la = 4 * l1;  // group count of the first pass
    for (int k = 0; k < l1; k += 2) {
        // m[j].v[i]: output row i of the first pass's group k + l1 j.
        Four<V> m[4];
        for (int j = 0; j < 4; ++j) {
            const float* x = in + 4 * (k + l1 * j);
            m[j] = radix4_forward_first_math(ld(x), ld(x + 4 * la), ld(x + 8 * la), ld(x + 12 * la));
        }
        // Output vector 16 k + 4 j + i, the group k + 1's 16 vectors later:
        // the rows i and i + 1 (i even) of both groups as two 32-byte stores.
        float* y = out + 64 * k;
        auto put2 = [y](int j, int i, V a, V b) {
            S8::store(y + 16 * j + 4 * i, S8::low_halves(a, b));
            S8::store(y + 64 + 16 * j + 4 * i, S8::high_halves(a, b));
        };
        const auto f = radix4_forward_first_math(m[0].v[0], m[1].v[0], m[2].v[0], m[3].v[0]);
        const auto r = radix4_forward_rows_math(m[0].v[1], m[0].v[2], m[1].v[1], m[1].v[2], m[2].v[1], m[2].v[2],
                                                m[3].v[1], m[3].v[2], w);
        const auto e = radix4_forward_last_math(m[1].v[3], m[3].v[3], m[2].v[3], m[0].v[3], mhsqt2);
        if constexpr (!kRotated) {
            put2(0, 0, f.v[0], r.v[0]);
            put2(0, 2, r.v[1], e.v[0]);
            put2(1, 0, e.v[2], r.v[6]);
            put2(1, 2, r.v[7], f.v[1]);
            put2(2, 0, f.v[2], r.v[4]);
            put2(2, 2, r.v[5], e.v[1]);
            put2(3, 0, e.v[3], r.v[2]);
            put2(3, 2, r.v[3], f.v[3]);
        } else {
            // Vector m of a group at m + 1: the vectors 1 and 2, 3 and 4, ..
            // 13 and 14 as 32-byte stores, 0 and 15 on their own (15 of the
            // last group at vector 0).
            auto put2r = [y](int m, V a, V b) {
                S8::store(y + 4 * (m + 1), S8::low_halves(a, b));
                S8::store(y + 64 + 4 * (m + 1), S8::high_halves(a, b));
            };
            S8::store_halves(y + 4, y + 68, f.v[0]);
            put2r(1, r.v[0], r.v[1]);
            put2r(3, e.v[0], e.v[2]);
            put2r(5, r.v[6], r.v[7]);
            put2r(7, f.v[1], f.v[2]);
            put2r(9, r.v[4], r.v[5]);
            put2r(11, e.v[1], e.v[3]);
            put2r(13, r.v[2], r.v[3]);
            S8::store_halves(y + 64, k + 2 < l1 ? y + 128 : out, f.v[3]);
        }
    }
}
#endif

#ifdef KV_FFT_ROWS8
// The last forward pass (one group, l1 = 1) when it is radix 4, in place on
// `c`: the mirror of radix4_backward_first_pass_in_place. The butterfly of
// row i reads rows i of all four blocks and writes rows i of blocks 0 and 2
// and rows ido - i of blocks 1 and 3, so the butterflies of the rows i and
// ido - i (rows 0 and ido - 1 for the first and last butterflies) together
// read and write the same eight rows and run as one, loads before stores.
// Each value as in fft_rpass4_forward's vector form (radix4_forward_first,
// radix4_forward_complex_row, radix4_forward_last).
inline void radix4_forward_last_pass_in_place(int ido, float* c, const float* wa1, const float* wa2,
                                              const float* wa3) {
    using O = Simd4Native;
    const int xj = 4 * ido;  // floats between blocks, inputs and outputs alike
    float* last = c + 4 * (ido - 1);
    {
        const auto f = radix4_forward_first_math(O::load(c), O::load(c + xj), O::load(c + 2 * xj), O::load(c + 3 * xj));
        const auto e = radix4_forward_last_math(O::load(last + xj), O::load(last + 3 * xj), O::load(last + 2 * xj),
                                                O::load(last), O::set1(kMinusHalfSqrt2));
        O::store(c, f.v[0]);
        O::store(last + 3 * xj, f.v[3]);
        O::store(last + xj, f.v[1]);
        O::store(c + 2 * xj, f.v[2]);
        O::store(last, e.v[0]);
        O::store(last + 2 * xj, e.v[1]);
        O::store(c + xj, e.v[2]);
        O::store(c + 3 * xj, e.v[3]);
    }
    int i = 2;
    for (; i < ido - i; i += 2) {
        // Row i writes blocks 1 and 3 at row ic, which row ic still reads:
        // its results wait in `held` (blocks 0 and 2 at 0 and 16, blocks 1
        // and 3 at 32 and 48) until row ic has read its inputs and written
        // its own results (into rows ic of blocks 0 and 2 and rows i of
        // blocks 1 and 3, whose inputs row i has read).
        const int ic = ido - i;
        float* lo = c + 4 * (i - 1);
        float* hi = c + 4 * (ic - 1);
        alignas(32) float held[56];
        radix4_forward_complex_row(lo, xj, held, held + 24, 8, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
        radix4_forward_complex_row(hi, xj, hi, lo, xj, wa1 + ic - 2, wa2 + ic - 2, wa3 + ic - 2);
        std::memcpy(lo, held, 8 * sizeof(float));
        std::memcpy(lo + 2 * xj, held + 16, 8 * sizeof(float));
        std::memcpy(hi + xj, held + 32, 8 * sizeof(float));
        std::memcpy(hi + 3 * xj, held + 48, 8 * sizeof(float));
    }
    if (i == ido - i) {
        float* mid = c + 4 * (i - 1);
        radix4_forward_complex_row(mid, xj, mid, mid, xj, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
    }
}
#endif

// True when the vector form can run the two passes of the last two factors
// as one: both radix 4, at least `min_factors` factors and an even group
// count. The forward transform starts with these passes
// (radix4_forward_head, two factors suffice), the inverse ends with them
// (radix4_backward_tail, which needs a pass before it).
template <class O>
constexpr bool last_factor_pair_fusable(const RealFftSetup* s, int32_t min_factors) {
#ifdef KV_FFT_ROWS8
    if constexpr (kPairedRows<O>) {
        const int32_t nf = s->factors[1];
        return nf >= min_factors && s->factors[nf + 1] == 4 && s->factors[nf] == 4 && s->factors[0] % 32 == 0;
    }
#endif
    return false;
}

template <class O>
constexpr bool forward_head_fusable(const RealFftSetup* s) {
    return last_factor_pair_fusable<O>(s, 2);
}

// True when the vector form with the fused head runs the last forward pass
// in place (radix4_forward_last_pass_in_place): radix 4, after the two fused
// passes, and a transform of at most 1,024 points. There the copy it saves
// weighs most (about a twentieth of a 256-point transform); at 4,096 points
// the in-place pass's two row streams per block cost as much as the
// streaming pass and the copy together.
template <class O>
constexpr bool forward_tail_in_place(const RealFftSetup* s) {
    return forward_head_fusable<O>(s) && s->factors[1] >= 3 && s->factors[2] == 4 && s->length <= 1024;
}

// True when the vector form runs the forward passes on buffers laid out
// with every vector one place on (vector v at v + 1, the last at 0; see
// fft_rpass4_forward), so that the complex rows' eight-float loads and
// stores start on 32-byte boundaries in buffers that do (as the program's
// do; see on_32_byte_boundaries): every factor radix 4 with the fused head,
// and more than 1,024 points, where the last pass never runs in place.
template <class O>
constexpr bool forward_rotated(const RealFftSetup* s) {
    const int32_t nf = s->factors[1];
    if (!forward_head_fusable<O>(s) || nf < 3 || s->length <= 1024) return false;
    for (int32_t k = 0; k < nf; ++k)
        if (s->factors[k + 2] != 4) return false;
    return true;
}

// True when both buffers the passes run on start on a 32-byte boundary, the
// case the layout one vector on is for: in buffers that start 16 bytes past
// one the complex rows already fall on the boundaries as they are.
inline bool on_32_byte_boundaries(const float* a, const float* b) {
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 31u) == 0;
}

// Forward radix passes over n vectors, factors from the last to the first.
// Pass 1 writes `first`, pass 2 `second`, and so on; returns the buffer that
// holds the result. With `fused_head` the first two passes run as one (see
// forward_head_fusable) and write `first`. With `in_place_tail` the last
// pass runs in place on the buffer the pass before it wrote (see
// forward_tail_in_place). With kRotated (see forward_rotated) the passes
// write and read their buffers in that layout, and so is the result.
template <class O, bool kRotated>
const float* fft_real_forward_driver(const RealFftSetup* s, const float* in, float* first, float* second,
                                     bool fused_head, bool in_place_tail) {
    const int32_t n = s->factors[0];
    const int32_t nf = s->factors[1];
    const float* t = s->pass_twiddles;
    const float* src = in;
    float* dst = first;
    float* other = second;
    int32_t l2 = n;
    int32_t iw = n - 1;
    int32_t k1 = 1;
#ifdef KV_FFT_ROWS8
    if (fused_head) {
        iw -= 3 + 12;
        radix4_forward_head<kRotated>(n / 16, in, first, t + iw, t + iw + 4, t + iw + 8);
        l2 = n / 16;
        k1 = 3;
        src = first;
        dst = second;
        other = first;
    }
#endif
    for (; k1 <= nf; ++k1) {
        const int32_t p = s->factors[nf - k1 + 2];
        const int32_t l1 = l2 / p;
        const int32_t ido = n / l2;
        iw -= (p - 1) * ido;
#ifdef KV_FFT_ROWS8
        if (in_place_tail && k1 == nf) {
            radix4_forward_last_pass_in_place(ido, const_cast<float*>(src), t + iw, t + iw + ido, t + iw + 2 * ido);
            return src;
        }
#endif
        switch (p) {
            case 4:
                fft_rpass4_forward<O, kRotated>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido);
                break;
            case 2:
                fft_rpass2_forward<O>(ido, l1, src, dst, t + iw);
                break;
            case 3:
                fft_rpass3_forward<O>(ido, l1, src, dst, t + iw, t + iw + ido);
                break;
            default:
                fft_rpass5_forward<O>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido, t + iw + 3 * ido);
                break;
        }
        l2 = l1;
        src = dst;
        float* next = other;
        other = dst;
        dst = next;
    }
    return src;
}

#ifdef KV_FFT_ROWS8
// The first inverse pass (one group, l1 = 1) when it is radix 4, in place on
// `c`. Input and output rows then share their places: the butterfly of row i
// reads rows i of blocks 0 and 2 and rows ido - i of blocks 1 and 3 and
// writes rows i of all four blocks, so the butterflies of the rows i and
// ido - i (rows 0 and ido - 1 for the first and last butterflies) together
// read and write the same eight rows and run as one, loads before stores.
// Each value as in fft_rpass4_backward's vector form (radix4_backward_first,
// radix4_backward_complex_row, radix4_backward_last).
// With kRotated `c_base` is laid out as fft_rpass4_backward's kRotated form
// has it, the last vector (row ido - 1 of block 3) at its start.
template <bool kRotated = false>
inline void radix4_backward_first_pass_in_place(int ido, float* c_base, const float* wa1, const float* wa2,
                                                const float* wa3) {
    using O = Simd4Native;
    float* c = kRotated ? c_base + 4 : c_base;
    const int xj = 4 * ido;  // floats between blocks, inputs and outputs alike
    float* last = c + 4 * (ido - 1);
    float* last3 = kRotated ? c_base : last + 3 * xj;  // row ido - 1 of block 3
    {
        const auto f = radix4_backward_first_math(O::load(c), O::load(last3), O::load(last + xj),
                                                  O::load(c + 2 * xj));
        const auto e = radix4_backward_last_math(O::load(c + xj), O::load(c + 3 * xj), O::load(last),
                                                 O::load(last + 2 * xj), O::set1(kMinusSqrt2));
        for (int m = 0; m < 4; ++m) {
            O::store(c + m * xj, f.v[m]);
            O::store(m == 3 ? last3 : last + m * xj, e.v[m]);
        }
    }
    int i = 2;
    for (; i < ido - i; i += 2) {
        // Row i goes to `held` first: row ic still reads its rows of blocks
        // 1 and 3, and row i has read all its inputs before row ic writes.
        const int ic = ido - i;
        float* lo = c + 4 * (i - 1);
        float* hi = c + 4 * (ic - 1);
        alignas(32) float held[32];
        radix4_backward_complex_row(lo, hi, xj, held, 8, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
        radix4_backward_complex_row(hi, lo, xj, hi, xj, wa1 + ic - 2, wa2 + ic - 2, wa3 + ic - 2);
        for (int m = 0; m < 4; ++m) std::memcpy(lo + m * xj, held + 8 * m, 8 * sizeof(float));
    }
    if (i == ido - i) {
        float* mid = c + 4 * (i - 1);
        radix4_backward_complex_row(mid, mid, xj, mid, xj, wa1 + i - 2, wa2 + i - 2, wa3 + i - 2);
    }
}

// The last two inverse passes when both are radix 4 (ido 4, then ido 1), the
// mirror of radix4_forward_head: groups k and k + 1 of the first of them at
// once, the rows between the two kept in registers; each value as in
// radix4_backward_first, radix4_backward_rows and radix4_backward_last. `l1`
// is that pass's group count, even; `out` must not be `in`. With kRotated
// `in` is laid out as fft_rpass4_backward's kRotated form writes it.
template <bool kRotated = false>
inline void radix4_backward_tail(int l1, const float* in, float* out, const float* wa1, const float* wa2,
                                 const float* wa3) {
    using R = RowPairs;
    using V = R::V;
    const V wr1 = R::splat(wa1[0]), wi1 = R::splat(wa1[1]);
    const V wr2 = R::splat(wa2[0]), wi2 = R::splat(wa2[1]);
    const V wr3 = R::splat(wa3[0]), wi3 = R::splat(wa3[1]);
    const V msqrt2 = R::splat(kMinusSqrt2);
    const int la = 4 * l1;  // group count of the last pass
    for (int k = 0; k < l1; k += 2) {
        // Input vector 16 k + 4 j + i, the group k + 1's 16 vectors later.
        const float* x = kRotated ? in + 64 * k + 4 : in + 64 * k;
        auto get = [x](int j, int i) { return R::two(x + 16 * j + 4 * i, x + 64 + 16 * j + 4 * i); };
        // m[j][i]: input row i of the last pass's group k + l1 j.
        V m[4][4];
        {
            // Vector 15 of the group k + 1; the last vector for the last pair.
            const V g33 = kRotated && k + 2 == l1 ? R::two(x + 60, in) : get(3, 3);
            const auto f = radix4_backward_first_math(get(0, 0), g33, get(1, 3), get(2, 0));
            for (int q = 0; q < 4; ++q) m[q][0] = f.v[q];
        }
        // The row i = 2, as radix4_backward_rows_math; written out here since
        // through that function g++ keeps fewer of these values in registers
        // and this loop runs about a tenth slower.
        {
            V ar = get(0, 1);
            V ai = get(0, 2);
            V br = get(1, 1);
            V bi = get(1, 2);
            V cr = get(2, 1);
            V ci = get(2, 2);
            V dr = get(3, 1);
            V di = get(3, 2);
            V ti1 = ai + di;
            V ti2 = ai - di;
            V ti3 = ci - bi;
            V tr4 = ci + bi;
            V tr1 = ar - dr;
            V tr2 = ar + dr;
            V ti4 = cr - br;
            V tr3 = cr + br;
            m[0][1] = tr2 + tr3;
            V cr3 = tr2 - tr3;
            m[0][2] = ti2 + ti3;
            V ci3 = ti2 - ti3;
            V cr2 = tr1 - tr4;
            V cr4 = tr1 + tr4;
            V ci2 = ti1 + ti4;
            V ci4 = ti1 - ti4;
            m[1][1] = wr1 * cr2 - wi1 * ci2;
            m[1][2] = wr1 * ci2 + wi1 * cr2;
            m[2][1] = wr2 * cr3 - wi2 * ci3;
            m[2][2] = wr2 * ci3 + wi2 * cr3;
            m[3][1] = wr3 * cr4 - wi3 * ci4;
            m[3][2] = wr3 * ci4 + wi3 * cr4;
        }
        {
            const auto e = radix4_backward_last_math(get(1, 0), get(3, 0), get(0, 3), get(2, 3), msqrt2);
            for (int q = 0; q < 4; ++q) m[q][3] = e.v[q];
        }
        for (int j = 0; j < 4; ++j) {
            float* y = out + 4 * (k + l1 * j);
            const auto o = radix4_backward_first_math(m[j][0], m[j][3], m[j][1], m[j][2]);
            std::memcpy(y, &o.v[0], sizeof o.v[0]);
            std::memcpy(y + 4 * la, &o.v[1], sizeof o.v[1]);
            std::memcpy(y + 8 * la, &o.v[2], sizeof o.v[2]);
            std::memcpy(y + 12 * la, &o.v[3], sizeof o.v[3]);
        }
    }
}
#endif

template <class O>
constexpr bool inverse_tail_fusable(const RealFftSetup* s) {
    return last_factor_pair_fusable<O>(s, 3);
}

// True when the vector form with the fused tail can run the first inverse
// pass in place (radix4_backward_first_pass_in_place): radix 4, before the
// two fused passes.
template <class O>
constexpr bool inverse_head_in_place(const RealFftSetup* s) {
    return inverse_tail_fusable<O>(s) && s->factors[1] >= 3 && s->factors[2] == 4;
}

// True when the vector form runs the inverse passes on buffers laid out as
// forward_rotated describes, under the same conditions.
template <class O>
constexpr bool inverse_rotated(const RealFftSetup* s) {
    const int32_t nf = s->factors[1];
    if (!inverse_tail_fusable<O>(s) || s->length <= 1024) return false;
    for (int32_t k = 0; k < nf; ++k)
        if (s->factors[k + 2] != 4) return false;
    return true;
}

// Inverse radix passes, factors from the first to the last; buffers as above.
// With `fused_tail` the last two passes run as one (see inverse_tail_fusable).
// With `in_place_head` the first pass runs in place on `in` (see
// inverse_head_in_place), and the next pass writes `first`. With kRotated
// (see inverse_rotated) `in` and the buffers between the passes are laid
// out that way; the result is not.
template <class O, bool kRotated>
const float* fft_real_inverse_driver(const RealFftSetup* s, const float* in, float* first, float* second,
                                     bool fused_tail, bool in_place_head) {
    const int32_t n = s->factors[0];
    const int32_t nf = s->factors[1];
    const float* t = s->pass_twiddles;
    const float* src = in;
    float* dst = first;
    float* other = second;
    int32_t l1 = 1;
    int32_t iw = 0;
    int32_t k1 = 1;
#ifdef KV_FFT_ROWS8
    if (in_place_head) {
        const int32_t ido = n / 4;
        float* c = const_cast<float*>(in);  // the work area the split step wrote
        radix4_backward_first_pass_in_place<kRotated>(ido, c, t, t + ido, t + 2 * ido);
        l1 = 4;
        iw = 3 * ido;
        k1 = 2;
    }
#endif
    for (; k1 <= nf; ++k1) {
        const int32_t p = s->factors[k1 + 1];
        const int32_t l2 = p * l1;
        const int32_t ido = n / l2;
#ifdef KV_FFT_ROWS8
        if (fused_tail && k1 == nf - 1) {
            radix4_backward_tail<kRotated>(l1, src, dst, t + iw, t + iw + 4, t + iw + 8);
            return dst;
        }
#endif
        switch (p) {
            case 4:
                fft_rpass4_backward<O, kRotated>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido);
                break;
            case 2:
                fft_rpass2_backward<O>(ido, l1, src, dst, t + iw);
                break;
            case 3:
                fft_rpass3_backward<O>(ido, l1, src, dst, t + iw, t + iw + ido);
                break;
            default:
                fft_rpass5_backward<O>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido, t + iw + 3 * ido);
                break;
        }
        l1 = l2;
        iw += (p - 1) * ido;
        src = dst;
        float* next = other;
        other = dst;
        dst = next;
    }
    return src;
}

// Group g of the combination step.
// `r0` and `i0` point at the group's sub-bin-0 vectors (their own slots for
// g = 0); kFirst marks group 0, whose last store stops at bin N/2 - 1.
template <class R, bool kFirst>
__attribute__((always_inline)) inline void finalize_group(const float* e, const float* in, float* out, int32_t N,
                                                          int32_t g, const float* r0p, const float* i0p) {
    using V = typename R::V;
    const float* v = in + 32 * g;  // vector 8g
    V r0 = R::ld(r0p, 32);
    V i0 = R::ld(i0p, 32);
    V r1 = R::ld(v + 4, 32);
    V i1 = R::ld(v + 8, 32);
    V r2 = R::ld(v + 12, 32);
    V i2 = R::ld(v + 16, 32);
    V r3 = R::ld(v + 20, 32);
    V i3 = R::ld(v + 24, 32);
    R::transpose(r0, r1, r2, r3);
    R::transpose(i0, i1, i2, i3);
    const float* w = e + 24 * g;
    {
        V c = R::ld(w, 24), sn = R::ld(w + 4, 24);
        V zr = r1 * c - i1 * sn;
        V zi = r1 * sn + i1 * c;
        r1 = zr;
        i1 = zi;
    }
    {
        V c = R::ld(w + 8, 24), sn = R::ld(w + 12, 24);
        V zr = r2 * c - i2 * sn;
        V zi = r2 * sn + i2 * c;
        r2 = zr;
        i2 = zi;
    }
    {
        V c = R::ld(w + 16, 24), sn = R::ld(w + 20, 24);
        V zr = r3 * c - i3 * sn;
        V zi = r3 * sn + i3 * c;
        r3 = zr;
        i3 = zi;
    }
    V sr0 = r0 + r2, dr0 = r0 - r2;
    V sr1 = r1 + r3, dr1 = r3 - r1;
    V si0 = i0 + i2, di0 = i0 - i2;
    V si1 = i1 + i3, di1 = i3 - i1;
    V ar = sr0 + sr1, ai = si0 + si1;  // bin q
    V br = dr0 + di1, bi = dr1 - di0;  // bin N/4 - q
    V cr = dr0 - di1, ci = dr1 + di0;  // bin N/4 + q
    V dr = sr0 - sr1, di = si1 - si0;  // bin N/2 - q
    V lo, hi;
    R::interleave(ar, ai, lo, hi);
    R::st(out + 8 * g, 8, lo);
    R::st(out + 8 * g + 4, 8, hi);
    R::interleave(R::reverse(br), R::reverse(bi), lo, hi);
    R::st(out + N / 2 - 8 * g - 6, -8, lo);
    R::st(out + N / 2 - 8 * g - 2, -8, hi);
    R::interleave(cr, ci, lo, hi);
    R::st(out + N / 2 + 8 * g, 8, lo);
    R::st(out + N / 2 + 8 * g + 4, 8, hi);
    R::interleave(R::reverse(dr), R::reverse(di), lo, hi);
    R::st(out + N - 8 * g - 6, -8, lo);
    if constexpr (!kFirst) {
        R::st(out + N - 8 * g - 2, -8, hi);
    } else {
        R::st_lo2(out + N - 2, hi);  // bin N/2 - 1; bin N/2 is the Nyquist slot
    }
}

// Combines the four sub-spectra (internal order in `in`) into the packed
// spectrum in `out`. Sub-bins q = 4g .. 4g + 3 give bins q and N/4 + q
// (ascending, stored forwards) and N/4 - q and N/2 - q (descending, stored
// with their lanes reversed). Sub-bin 0 and the bins N/8 and 3N/8 come from
// Y_j[0] and Y_j[n/2] and are written after the loop.
// With kRotated (vector form) `spectra` holds vector v at v + 1 and the
// last vector at 0 (see fft_rpass4_forward).
template <class O, bool kRotated = false>
void fft_real_finalize(const RealFftSetup* s, const float* spectra, float* out) {
    const int32_t N = s->length;
    const int32_t n = N / 4;
    const int32_t groups = s->ncvec / 4;
    const float* e = s->finalize_twiddles;
    const float* in = kRotated ? spectra + 4 : spectra;      // vectors 0 .. n - 2
    const float* d = kRotated ? spectra : in + 4 * (n - 1);  // vector n - 1
    finalize_group<Groups4<O>, true>(e, in, out, N, 0, in, d);
    int32_t g = 1;
    if constexpr (kPairedRows<O>) {
        for (; g < groups; ++g) finalize_complex_group(e, in, out, N, g);
    }
    for (; g < groups; ++g) finalize_group<Groups4<O>, false>(e, in, out, N, g, in + 32 * g - 4, in + 32 * g);
    const float* c = in;
    const float s2 = kHalfSqrt2;
    out[0] = (c[0] + c[2]) + (c[1] + c[3]);
    out[1] = (c[0] + c[2]) - (c[1] + c[3]);
    out[N / 2] = c[0] - c[2];
    out[N / 2 + 1] = c[3] - c[1];
    out[N / 4] = d[0] + s2 * (d[1] - d[3]);
    out[N / 4 + 1] = -d[2] - s2 * (d[1] + d[3]);
    out[3 * N / 4] = d[0] - s2 * (d[1] - d[3]);
    out[3 * N / 4 + 1] = d[2] - s2 * (d[1] + d[3]);
}

// Group g of the split step; `r0`
// and `i0` are where the group's sub-bin-0 vectors go, kFirst marks group 0,
// whose last load stops at bin N/2 - 1.
template <class R, bool kFirst>
__attribute__((always_inline)) inline void preprocess_group(const float* e, const float* in, float* out, int32_t N,
                                                            int32_t g, float* r0p, float* i0p) {
    using V = typename R::V;
    V ar, ai, br, bi, cr, ci, dr, di;
    R::uninterleave(R::ld(in + 8 * g, 8), R::ld(in + 8 * g + 4, 8), ar, ai);
    R::uninterleave(R::ld(in + N / 2 - 8 * g - 6, -8), R::ld(in + N / 2 - 8 * g - 2, -8), br, bi);
    br = R::reverse(br);
    bi = R::reverse(bi);
    R::uninterleave(R::ld(in + N / 2 + 8 * g, 8), R::ld(in + N / 2 + 8 * g + 4, 8), cr, ci);
    V dhi;
    if constexpr (!kFirst) {
        dhi = R::ld(in + N - 8 * g - 2, -8);
    } else {
        dhi = R::ld_lo2(in + N - 2);
    }
    R::uninterleave(R::ld(in + N - 8 * g - 6, -8), dhi, dr, di);
    dr = R::reverse(dr);
    di = R::reverse(di);

    V sr0 = ar + dr, sr1 = ar - dr;
    V si0 = ai - di, si1 = ai + di;
    V dr0 = br + cr, di1 = br - cr;
    V dr1 = bi + ci, di0 = ci - bi;
    V r0 = sr0 + dr0, r2 = sr0 - dr0;
    V r1 = sr1 - dr1, r3 = sr1 + dr1;
    V i0 = si0 + di0, i2 = si0 - di0;
    V i1 = si1 - di1, i3 = si1 + di1;
    const float* w = e + 24 * g;
    {
        V c = R::ld(w, 24), sn = R::ld(w + 4, 24);
        V yr = r1 * c + i1 * sn;
        V yi = i1 * c - r1 * sn;
        r1 = yr;
        i1 = yi;
    }
    {
        V c = R::ld(w + 8, 24), sn = R::ld(w + 12, 24);
        V yr = r2 * c + i2 * sn;
        V yi = i2 * c - r2 * sn;
        r2 = yr;
        i2 = yi;
    }
    {
        V c = R::ld(w + 16, 24), sn = R::ld(w + 20, 24);
        V yr = r3 * c + i3 * sn;
        V yi = i3 * c - r3 * sn;
        r3 = yr;
        i3 = yi;
    }
    R::transpose(r0, r1, r2, r3);
    R::transpose(i0, i1, i2, i3);
    float* v = out + 32 * g;  // vector 8g
    R::st(r0p, 32, r0);
    R::st(i0p, 32, i0);
    R::st(v + 4, 32, r1);
    R::st(v + 8, 32, i1);
    R::st(v + 12, 32, r2);
    R::st(v + 16, 32, i2);
    R::st(v + 20, 32, r3);
    R::st(v + 24, 32, i3);
}

// Mirror of fft_real_finalize: splits the packed spectrum `in` into the four
// sub-spectra, each four times its value, in the internal order in `out`.
// With kRotated (vector form) `sub_spectra` receives vector v at v + 1 and
// the last vector at 0 (see inverse_rotated).
template <class O, bool kRotated = false>
void fft_real_preprocess(const RealFftSetup* s, const float* in, float* sub_spectra) {
    const int32_t N = s->length;
    const int32_t n = N / 4;
    const int32_t groups = s->ncvec / 4;
    const float* e = s->finalize_twiddles;
    float* out = kRotated ? sub_spectra + 4 : sub_spectra;  // vectors 0 .. n - 2
    float* d = kRotated ? sub_spectra : out + 4 * (n - 1);  // vector n - 1
    // Sub-bin 0 of the first group is rewritten below.
    preprocess_group<Groups4<O>, true>(e, in, out, N, 0, out, d);
    int32_t g = 1;
    if constexpr (kPairedRows<O>) {
        for (; g < groups; ++g) preprocess_complex_group(e, in, out, N, g);
    }
    for (; g < groups; ++g) preprocess_group<Groups4<O>, false>(e, in, out, N, g, out + 32 * g - 4, out + 32 * g);
    const float dc = in[0];
    const float ny = in[1];
    const float a1 = in[N / 4], b1 = in[N / 4 + 1];
    const float a2 = in[N / 2], b2 = in[N / 2 + 1];
    const float a3 = in[3 * N / 4], b3 = in[3 * N / 4 + 1];
    const float t = kSqrt2;
    float* c = out;
    c[0] = (dc + ny) + 2.0f * a2;
    c[1] = (dc - ny) - 2.0f * b2;
    c[2] = (dc + ny) - 2.0f * a2;
    c[3] = (dc - ny) + 2.0f * b2;
    d[0] = 2.0f * (a1 + a3);
    d[1] = t * (a1 - a3) - t * (b1 + b3);
    d[2] = 2.0f * (b3 - b1);
    d[3] = -t * (a1 - a3) - t * (b1 + b3);
}

// Forward transform. Every step reads one buffer and writes the other; the
// first pass's target is chosen so that the combination step lands in `out`,
// except when `in` is `out` and the parity would make the first pass
// overwrite its own input: then the result is copied over from `work`.
template <class O>
void forward(const RealFftSetup* s, const float* in, float* out, float* work) {
    const int32_t nf = s->factors[1];
    // The spectra end in `first` after an odd number of passes.
    const bool fused_head = forward_head_fusable<O>(s);
    float* first = ((fused_head ? nf - 1 : nf) % 2 == 1) ? work : out;
    bool in_place_tail = false;
    if (first == in) {
        // The first pass cannot write its own input. With the last pass in
        // place the spectra end in `work` again and the combination step
        // writes `out`; otherwise its result is copied over from `work`.
        first = work;
        in_place_tail = forward_tail_in_place<O>(s);
    }
    float* second = first == work ? out : work;
    const float* spectra;
    float* dst;
    if (forward_rotated<O>(s) && on_32_byte_boundaries(out, work)) {
        spectra = fft_real_forward_driver<O, true>(s, in, first, second, fused_head, in_place_tail);
        dst = spectra == work ? out : work;
        fft_real_finalize<O, true>(s, spectra, dst);
    } else {
        spectra = fft_real_forward_driver<O, false>(s, in, first, second, fused_head, in_place_tail);
        dst = spectra == work ? out : work;
        fft_real_finalize<O>(s, spectra, dst);
    }
    if (dst != out) std::memcpy(out, dst, sizeof(float) * static_cast<size_t>(s->length));
}

// Inverse transform, the mirror of forward.
template <class O>
void inverse(const RealFftSetup* s, const float* in, float* out, float* work) {
    const int32_t nf = s->factors[1];
    // The buffer written last is `first` after an even number of passes.
    const bool fused_tail = inverse_tail_fusable<O>(s);
    float* first = ((fused_tail ? nf - 1 : nf) % 2 == 0) ? out : work;
    bool in_place_head = false;
    if (first == in) {
        // The split step cannot write its own input. With the first pass in
        // place the passes end in `out` again; otherwise the result is copied
        // over from `work`.
        first = work;
        in_place_head = inverse_head_in_place<O>(s);
    }
    float* second = first == work ? out : work;
    const float* result;
    if (inverse_rotated<O>(s) && on_32_byte_boundaries(out, work)) {
        fft_real_preprocess<O, true>(s, in, first);
        result = fft_real_inverse_driver<O, true>(s, first, second, first, fused_tail, in_place_head);
    } else {
        fft_real_preprocess<O>(s, in, first);
        result = fft_real_inverse_driver<O, false>(s, first, second, first, fused_tail, in_place_head);
    }
    if (result != out) std::memcpy(out, result, sizeof(float) * static_cast<size_t>(s->length));
}

}  // namespace real_fft_kernels
