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
// RealFftSetup. The radix passes and their row access are in real_fft_passes.h;
// this header holds the fused first and last radix-4 passes, the combination
// and split steps and the whole forward and inverse transforms.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/fft/real_fft.h"
#include "dsp/fft/real_fft_passes.h"
#include "runtime/simd4.h"

namespace real_fft_kernels {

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
