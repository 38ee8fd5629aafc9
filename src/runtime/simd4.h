// Four- and eight-lane single-precision vectors and the program-wide
// optimised-path flag.
//
// Bulk operations are written once as templates over an "ops" type and built
// twice: with Simd4Native (hardware vectors through the compiler's vector
// extension: SSE/AVX on x86-64, NEON on aarch64) and with Simd4Generic (a
// plain struct of four floats, every operation done lane by lane). Both types
// hold the same four floats in the same memory order and perform only
// lane-wise IEEE additions, subtractions, multiplications and negations plus
// exact data movement, so the two builds of one template give bit-identical
// results. The build never contracts a*b+c (-ffp-contract=off), which keeps
// that true for the vector code too. Simd8Native and Simd8Generic are the
// same pair with eight lanes, for the runs that have eight independent ones;
// each lane sees the operations it would see in the four-lane form.
//
// optimised_path() selects which build runs; it is on by default.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace simd4_detail {
inline std::atomic<bool> optimised_path_flag{true};
}  // namespace simd4_detail

// Selects the four-lane vector forms (true) or the generic lane-by-lane forms
// (false) of every bulk operation. Meant to be set at start-up or in tests.
inline void set_optimised_path(bool on) {
    simd4_detail::optimised_path_flag.store(on, std::memory_order_relaxed);
}
inline bool optimised_path() {
    return simd4_detail::optimised_path_flag.load(std::memory_order_relaxed);
}

// Lane-by-lane form. Loads and stores accept any float alignment.
struct Simd4Generic {
    struct V {
        float f[4];
    };

    static inline V set1(float x) { return V{{x, x, x, x}}; }
    static inline V set(float a, float b, float c, float d) { return V{{a, b, c, d}}; }
    static inline V load(const float* p) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = p[j];
        return r;
    }
    static inline void store(float* p, V a) {
        for (int j = 0; j < 4; ++j) p[j] = a.f[j];
    }
    static inline V loadu(const float* p) { return load(p); }
    static inline void storeu(float* p, V a) { store(p, a); }
    // Lanes 0 and 1 from p; lanes 2 and 3 are zero.
    static inline V load_lo2(const float* p) { return V{{p[0], p[1], 0.0f, 0.0f}}; }
    // Stores lanes 0 and 1 only.
    static inline void store_lo2(float* p, V a) {
        p[0] = a.f[0];
        p[1] = a.f[1];
    }
    static inline float lane(V a, int j) { return a.f[j]; }

    // (a0 b0 a1 b1), (a2 b2 a3 b3)
    static inline void interleave(V a, V b, V& lo, V& hi) {
        V l{{a.f[0], b.f[0], a.f[1], b.f[1]}};
        V h{{a.f[2], b.f[2], a.f[3], b.f[3]}};
        lo = l;
        hi = h;
    }
    // Inverse of interleave: a = (lo0 lo2 hi0 hi2), b = (lo1 lo3 hi1 hi3).
    static inline void uninterleave(V lo, V hi, V& a, V& b) {
        V x{{lo.f[0], lo.f[2], hi.f[0], hi.f[2]}};
        V y{{lo.f[1], lo.f[3], hi.f[1], hi.f[3]}};
        a = x;
        b = y;
    }
    static inline V reverse(V a) { return V{{a.f[3], a.f[2], a.f[1], a.f[0]}}; }
    // 4 x 4 transposition: lane j of row r becomes lane r of row j.
    static inline void transpose(V& a, V& b, V& c, V& d) {
        V r0{{a.f[0], b.f[0], c.f[0], d.f[0]}};
        V r1{{a.f[1], b.f[1], c.f[1], d.f[1]}};
        V r2{{a.f[2], b.f[2], c.f[2], d.f[2]}};
        V r3{{a.f[3], b.f[3], c.f[3], d.f[3]}};
        a = r0;
        b = r1;
        c = r2;
        d = r3;
    }
};

inline Simd4Generic::V operator+(Simd4Generic::V a, Simd4Generic::V b) {
    Simd4Generic::V r;
    for (int j = 0; j < 4; ++j) r.f[j] = a.f[j] + b.f[j];
    return r;
}
inline Simd4Generic::V operator-(Simd4Generic::V a, Simd4Generic::V b) {
    Simd4Generic::V r;
    for (int j = 0; j < 4; ++j) r.f[j] = a.f[j] - b.f[j];
    return r;
}
inline Simd4Generic::V operator*(Simd4Generic::V a, Simd4Generic::V b) {
    Simd4Generic::V r;
    for (int j = 0; j < 4; ++j) r.f[j] = a.f[j] * b.f[j];
    return r;
}
inline Simd4Generic::V operator-(Simd4Generic::V a) {
    Simd4Generic::V r;
    for (int j = 0; j < 4; ++j) r.f[j] = -a.f[j];
    return r;
}

// Lane-by-lane twin of the eight-lane form Simd8Native below: the same
// operations, each lane on its own, in the same memory order.
struct Simd8Generic {
    struct V {
        float f[8];
    };

    static inline V set1(float x) { return V{{x, x, x, x, x, x, x, x}}; }
    static inline V set_halves(float a, float b) { return V{{a, a, a, a, b, b, b, b}}; }
    static inline V load(const float* p) {
        V r;
        for (int j = 0; j < 8; ++j) r.f[j] = p[j];
        return r;
    }
    static inline void store(float* p, V a) {
        for (int j = 0; j < 8; ++j) p[j] = a.f[j];
    }
    static inline V loadu(const float* p) { return load(p); }
    static inline void storeu(float* p, V a) { store(p, a); }
    static inline float lane(V a, int j) { return a.f[j]; }
    static inline V load_halves(const float* lo, const float* hi) {
        V r;
        for (int j = 0; j < 4; ++j) {
            r.f[j] = lo[j];
            r.f[4 + j] = hi[j];
        }
        return r;
    }
    static inline void store_halves(float* lo, float* hi, V a) {
        for (int j = 0; j < 4; ++j) {
            lo[j] = a.f[j];
            hi[j] = a.f[4 + j];
        }
    }
    static inline V broadcast4(const float* p) { return load_halves(p, p); }
    template <int i, int j>
    static inline V spread(const float* p) {
        return set_halves(p[i], p[j]);
    }
    // Lane j of the result is lane idx[j] of the eight lanes of a then the
    // eight of b.
    static inline V pick(V a, V b, const int (&idx)[8]) {
        V r;
        for (int j = 0; j < 8; ++j) r.f[j] = idx[j] < 8 ? a.f[idx[j]] : b.f[idx[j] - 8];
        return r;
    }
    static inline V swap_halves(V a) { return pick(a, a, {4, 5, 6, 7, 0, 1, 2, 3}); }
    static inline V blend_halves(V a, V b) { return pick(a, b, {0, 1, 2, 3, 12, 13, 14, 15}); }
    static inline V low_halves(V a, V b) { return pick(a, b, {0, 1, 2, 3, 8, 9, 10, 11}); }
    static inline V high_halves(V a, V b) { return pick(a, b, {4, 5, 6, 7, 12, 13, 14, 15}); }
    static inline V negate_lo(V a) {
        for (int j = 0; j < 4; ++j) a.f[j] = -a.f[j];
        return a;
    }
    static inline V negate_hi(V a) {
        for (int j = 4; j < 8; ++j) a.f[j] = -a.f[j];
        return a;
    }
    static inline void uninterleave(V lo, V hi, V& a, V& b) {
        V x = pick(lo, hi, {0, 2, 4, 6, 8, 10, 12, 14});
        V y = pick(lo, hi, {1, 3, 5, 7, 9, 11, 13, 15});
        a = x;
        b = y;
    }
    static inline void interleave(V a, V b, V& lo, V& hi) {
        V l = pick(a, b, {0, 8, 1, 9, 2, 10, 3, 11});
        V h = pick(a, b, {4, 12, 5, 13, 6, 14, 7, 15});
        lo = l;
        hi = h;
    }
    static inline V evens_odds(V a, V b) { return pick(a, b, {0, 2, 4, 6, 9, 11, 13, 15}); }
    static inline V zip_halves(V a) { return pick(a, a, {0, 4, 1, 5, 2, 6, 3, 7}); }
    static inline V zip_halves_reversed(V a) { return pick(a, a, {3, 7, 2, 6, 1, 5, 0, 4}); }
    static inline V unzip(V a) { return pick(a, a, {0, 2, 4, 6, 1, 3, 5, 7}); }
    static inline V unzip_reversed(V a) { return pick(a, a, {6, 4, 2, 0, 7, 5, 3, 1}); }
    static inline void transpose_halves(V& a, V& b, V& c, V& d) {
        const V in[4] = {a, b, c, d};
        V out[4];
        for (int r = 0; r < 4; ++r)
            for (int j = 0; j < 4; ++j) {
                out[r].f[j] = in[j].f[r];
                out[r].f[4 + j] = in[j].f[4 + r];
            }
        a = out[0];
        b = out[1];
        c = out[2];
        d = out[3];
    }
};

inline Simd8Generic::V operator+(Simd8Generic::V a, Simd8Generic::V b) {
    for (int j = 0; j < 8; ++j) a.f[j] = a.f[j] + b.f[j];
    return a;
}
inline Simd8Generic::V operator-(Simd8Generic::V a, Simd8Generic::V b) {
    for (int j = 0; j < 8; ++j) a.f[j] = a.f[j] - b.f[j];
    return a;
}
inline Simd8Generic::V operator*(Simd8Generic::V a, Simd8Generic::V b) {
    for (int j = 0; j < 8; ++j) a.f[j] = a.f[j] * b.f[j];
    return a;
}
inline Simd8Generic::V operator-(Simd8Generic::V a) {
    for (int j = 0; j < 8; ++j) a.f[j] = -a.f[j];
    return a;
}

#if defined(__GNUC__) || defined(__clang__)

#if defined(__clang__)
#define KV_SIMD4_SHUFFLE(a, b, i0, i1, i2, i3) __builtin_shufflevector((a), (b), i0, i1, i2, i3)
#else
#define KV_SIMD4_SHUFFLE(a, b, i0, i1, i2, i3) \
    __builtin_shuffle((a), (b), Simd4Native::I{i0, i1, i2, i3})
#endif

// Hardware form: a 16-byte vector of the compiler's vector extension, which
// maps to SSE/AVX registers on x86-64 and NEON registers on aarch64.
struct Simd4Native {
    typedef float V __attribute__((vector_size(16)));
    typedef int I __attribute__((vector_size(16)));

    static inline V set1(float x) { return V{x, x, x, x}; }
    static inline V set(float a, float b, float c, float d) { return V{a, b, c, d}; }
    // Loads and stores go through memcpy: one vector move, no alignment demand.
    static inline V load(const float* p) {
        V r;
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    static inline void store(float* p, V a) { std::memcpy(p, &a, sizeof a); }
    static inline V loadu(const float* p) { return load(p); }
    static inline void storeu(float* p, V a) { store(p, a); }
    static inline V load_lo2(const float* p) { return V{p[0], p[1], 0.0f, 0.0f}; }
    static inline void store_lo2(float* p, V a) {
        p[0] = a[0];
        p[1] = a[1];
    }
    static inline float lane(V a, int j) { return a[j]; }

    static inline void interleave(V a, V b, V& lo, V& hi) {
        V l = KV_SIMD4_SHUFFLE(a, b, 0, 4, 1, 5);
        V h = KV_SIMD4_SHUFFLE(a, b, 2, 6, 3, 7);
        lo = l;
        hi = h;
    }
    static inline void uninterleave(V lo, V hi, V& a, V& b) {
        V x = KV_SIMD4_SHUFFLE(lo, hi, 0, 2, 4, 6);
        V y = KV_SIMD4_SHUFFLE(lo, hi, 1, 3, 5, 7);
        a = x;
        b = y;
    }
    static inline V reverse(V a) { return KV_SIMD4_SHUFFLE(a, a, 3, 2, 1, 0); }
    static inline void transpose(V& a, V& b, V& c, V& d) {
        V t0 = KV_SIMD4_SHUFFLE(a, b, 0, 4, 1, 5);  // a0 b0 a1 b1
        V t1 = KV_SIMD4_SHUFFLE(a, b, 2, 6, 3, 7);  // a2 b2 a3 b3
        V t2 = KV_SIMD4_SHUFFLE(c, d, 0, 4, 1, 5);  // c0 d0 c1 d1
        V t3 = KV_SIMD4_SHUFFLE(c, d, 2, 6, 3, 7);  // c2 d2 c3 d3
        a = KV_SIMD4_SHUFFLE(t0, t2, 0, 1, 4, 5);
        b = KV_SIMD4_SHUFFLE(t0, t2, 2, 3, 6, 7);
        c = KV_SIMD4_SHUFFLE(t1, t3, 0, 1, 4, 5);
        d = KV_SIMD4_SHUFFLE(t1, t3, 2, 3, 6, 7);
    }
};

#undef KV_SIMD4_SHUFFLE

// Eight lanes: a 32-byte vector of the compiler's vector extension, one AVX
// register where the build has AVX (as x86-64-v3 does) and two four-lane
// halves elsewhere, with the operations of the four-lane form on each lane
// (lane-wise IEEE additions, subtractions, multiplications and negations,
// exact data movement), for runs whose lanes are independent. Simd8Generic
// below is its lane-by-lane twin. Code using it keeps a four-lane or scalar
// form for the rest of a run. KV_SIMD8 marks builds with 32-byte hardware
// vectors, KV_SIMD8_LANES every build that has the type.
#if defined(__AVX__) || defined(__clang__) || __GNUC__ >= 12
#define KV_SIMD8_LANES 1
#if defined(__AVX__)
#define KV_SIMD8 1
#endif
#if defined(__clang__)
#define KV_SIMD8_SHUFFLE(a, b, ...) __builtin_shufflevector((a), (b), __VA_ARGS__)
#else
#define KV_SIMD8_SHUFFLE(a, b, ...) __builtin_shuffle((a), (b), Simd8Native::I{__VA_ARGS__})
#endif
struct Simd8Native {
    typedef float V __attribute__((vector_size(32)));
    typedef int I __attribute__((vector_size(32)));
    typedef unsigned U __attribute__((vector_size(32)));
    using H = Simd4Native::V;

    static inline V set1(float x) { return V{x, x, x, x, x, x, x, x}; }
    // a in lanes 0 .. 3, b in lanes 4 .. 7.
    static inline V set_halves(float a, float b) { return V{a, a, a, a, b, b, b, b}; }
    static inline V loadu(const float* p) {
        V r;
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    static inline void storeu(float* p, V a) { std::memcpy(p, &a, sizeof a); }
    static inline V load(const float* p) { return loadu(p); }
    static inline void store(float* p, V a) { storeu(p, a); }
    static inline float lane(V a, int j) { return a[j]; }
    // Lanes 0 .. 3 from lo, lanes 4 .. 7 from hi, and back.
    static inline V load_halves(const float* lo, const float* hi) {
        const H l = Simd4Native::load(lo);
        const H h = Simd4Native::load(hi);
#if defined(__clang__) || __GNUC__ >= 12
        return __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
#else
        return reinterpret_cast<V>(_mm256_insertf128_ps(_mm256_castps128_ps256(reinterpret_cast<__m128>(l)),
                                                        reinterpret_cast<__m128>(h), 1));
#endif
    }
    static inline void store_halves(float* lo, float* hi, V a) {
#if defined(__clang__) || __GNUC__ >= 12
        const H l = __builtin_shufflevector(a, a, 0, 1, 2, 3);
        const H h = __builtin_shufflevector(a, a, 4, 5, 6, 7);
#else
        const H l = reinterpret_cast<H>(_mm256_castps256_ps128(reinterpret_cast<__m256>(a)));
        const H h = reinterpret_cast<H>(_mm256_extractf128_ps(reinterpret_cast<__m256>(a), 1));
#endif
        Simd4Native::store(lo, l);
        Simd4Native::store(hi, h);
    }
    // p[i] in lanes 0 .. 3 and p[j] in lanes 4 .. 7, i and j below 4 (one
    // load of four floats and one permutation).
    template <int i, int j>
    static inline V spread(const float* p) {
        const H h = Simd4Native::load(p);
#if defined(__clang__) || __GNUC__ >= 12
        return __builtin_shufflevector(h, h, i, i, i, i, j, j, j, j);
#else
        return set_halves(h[i], h[j]);
#endif
    }
    // p[0 .. 3] in both halves: one vbroadcastf128 from memory. (Broadcasting
    // from a local copy instead makes the compiler store the four floats to
    // the stack and load them back.)
    static inline V broadcast4(const float* p) {
#if defined(__AVX__)
        const __m128 h = _mm_loadu_ps(p);
        return reinterpret_cast<V>(_mm256_insertf128_ps(_mm256_castps128_ps256(h), h, 1));
#else
        const H h = Simd4Native::load(p);
        return __builtin_shufflevector(h, h, 0, 1, 2, 3, 0, 1, 2, 3);
#endif
    }
    // The halves exchanged.
    static inline V swap_halves(V a) { return KV_SIMD8_SHUFFLE(a, a, 4, 5, 6, 7, 0, 1, 2, 3); }
    // The low halves of a and b, and their high halves: two vectors of pairs
    // of rows regrouped as two pairs of neighbouring rows, one 32-byte store
    // each instead of four 16-byte ones.
    static inline V low_halves(V a, V b) { return KV_SIMD8_SHUFFLE(a, b, 0, 1, 2, 3, 8, 9, 10, 11); }
    static inline V high_halves(V a, V b) { return KV_SIMD8_SHUFFLE(a, b, 4, 5, 6, 7, 12, 13, 14, 15); }
    // Lanes 0 .. 3 of a, lanes 4 .. 7 of b (a blend, which the compiler would
    // otherwise turn into a lane permutation on the busier shuffle port).
    static inline V blend_halves(V a, V b) {
#if defined(__AVX__)
        return reinterpret_cast<V>(_mm256_blend_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), 0xf0));
#else
        return KV_SIMD8_SHUFFLE(a, b, 0, 1, 2, 3, 12, 13, 14, 15);
#endif
    }
    // The sign of lanes 0 .. 3 (negate_lo) or 4 .. 7 (negate_hi) flipped.
    static inline V negate_lo(V a) {
        constexpr unsigned s = 0x80000000u;
        return reinterpret_cast<V>(reinterpret_cast<U>(a) ^ U{s, s, s, s, 0u, 0u, 0u, 0u});
    }
    static inline V negate_hi(V a) {
        constexpr unsigned s = 0x80000000u;
        return reinterpret_cast<V>(reinterpret_cast<U>(a) ^ U{0u, 0u, 0u, 0u, s, s, s, s});
    }
    // The even and the odd lanes of (lo, hi): lo0 lo2 .. lo6 hi0 .. hi6 and
    // lo1 lo3 .. hi7.
    static inline void uninterleave(V lo, V hi, V& a, V& b) {
        a = KV_SIMD8_SHUFFLE(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
        b = KV_SIMD8_SHUFFLE(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15);
    }
    // Inverse of uninterleave: (a0 b0 a1 b1 .. a3 b3), (a4 b4 .. a7 b7).
    static inline void interleave(V a, V b, V& lo, V& hi) {
        lo = KV_SIMD8_SHUFFLE(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        hi = KV_SIMD8_SHUFFLE(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    }
    // Lanes 0, 2, 4, 6 of a, then lanes 1, 3, 5, 7 of b.
    static inline V evens_odds(V a, V b) { return KV_SIMD8_SHUFFLE(a, b, 0, 2, 4, 6, 9, 11, 13, 15); }
    // One vector's halves as the real and imaginary parts of four complex
    // values: zip_halves gives re0 im0 re1 im1 .., zip_halves_reversed the
    // four values in reverse order (re3 im3 .. re0 im0); unzip and
    // unzip_reversed are their inverses.
    static inline V zip_halves(V a) { return KV_SIMD8_SHUFFLE(a, a, 0, 4, 1, 5, 2, 6, 3, 7); }
    static inline V zip_halves_reversed(V a) { return KV_SIMD8_SHUFFLE(a, a, 3, 7, 2, 6, 1, 5, 0, 4); }
    static inline V unzip(V a) { return KV_SIMD8_SHUFFLE(a, a, 0, 2, 4, 6, 1, 3, 5, 7); }
    static inline V unzip_reversed(V a) { return KV_SIMD8_SHUFFLE(a, a, 6, 4, 2, 0, 7, 5, 3, 1); }
    // The four-lane 4 x 4 transposition in each half.
    static inline void transpose_halves(V& a, V& b, V& c, V& d) {
        V t0 = KV_SIMD8_SHUFFLE(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
        V t1 = KV_SIMD8_SHUFFLE(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
        V t2 = KV_SIMD8_SHUFFLE(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
        V t3 = KV_SIMD8_SHUFFLE(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
        a = KV_SIMD8_SHUFFLE(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        b = KV_SIMD8_SHUFFLE(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        c = KV_SIMD8_SHUFFLE(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        d = KV_SIMD8_SHUFFLE(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    }
};
#undef KV_SIMD8_SHUFFLE
#endif

// The widest hardware form of the build: eight lanes where it has 32-byte
// vectors, else four; for element-wise runs whose lanes are independent.
#if defined(KV_SIMD8)
using SimdWideNative = Simd8Native;
#else
using SimdWideNative = Simd4Native;
#endif

#else

// Compilers without a vector extension run the lane-by-lane form in both places.
using Simd4Native = Simd4Generic;

#endif

// Lane operations beyond the arithmetic of the four-lane forms: division,
// absolute value, masks and compare-and-select, std::min / std::max with
// their exact operand order ((b < a) ? b : a and (a < b) ? b : a), and the
// neighbour shifts along a row held in consecutive vectors, so that every
// lane computes what a scalar loop computes for its element, bit for bit.
// Both forms again: Simd4Lanes<Simd4Generic> lane by lane,
// Simd4Lanes<Simd4Native> on the hardware vectors.
template <class Ops>
struct Simd4Lanes;

template <>
struct Simd4Lanes<Simd4Generic> : Simd4Generic {
    static constexpr int32_t kWidth = 4;
    struct M {
        bool b[4];
    };
    // a with lanes 0 and 1 replaced.
    static inline V set_first_two(V a, float l0, float l1) { return set(l0, l1, a.f[2], a.f[3]); }
    static inline V div(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = a.f[j] / b.f[j];
        return r;
    }
    static inline V abs(V a) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = std::fabs(a.f[j]);
        return r;
    }
    static inline M gt(V a, V b) { return M{{a.f[0] > b.f[0], a.f[1] > b.f[1], a.f[2] > b.f[2], a.f[3] > b.f[3]}}; }
    static inline M lanes(const uint8_t* on) { return M{{on[0] != 0, on[1] != 0, on[2] != 0, on[3] != 0}}; }
    static inline M mask(bool a, bool b, bool c, bool d) { return M{{a, b, c, d}}; }
    static inline M both(M a, M b) { return M{{a.b[0] && b.b[0], a.b[1] && b.b[1], a.b[2] && b.b[2], a.b[3] && b.b[3]}}; }
    static inline bool any(M m) { return m.b[0] || m.b[1] || m.b[2] || m.b[3]; }
    // Lane j's flag at bit j.
    static inline uint32_t bits(M m) {
        return uint32_t(m.b[0]) | uint32_t(m.b[1]) << 1 | uint32_t(m.b[2]) << 2 | uint32_t(m.b[3]) << 3;
    }
    static inline bool lane_on(M m, int j) { return m.b[j]; }
    static inline V select(M m, V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = m.b[j] ? a.f[j] : b.f[j];
        return r;
    }
    static inline V min_std(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = (b.f[j] < a.f[j]) ? b.f[j] : a.f[j];
        return r;
    }
    static inline V max_std(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = (a.f[j] < b.f[j]) ? b.f[j] : a.f[j];
        return r;
    }
    // Neighbours along a row held in consecutive vectors a, b, c: element k - 1
    // (prev1), k - 2 (prev2), k + 1 (next1), k + 2 (next2) of b's lanes.
    static inline V swap_pairs(V a) { return V{{a.f[1], a.f[0], a.f[3], a.f[2]}}; }
    static inline V prev1(V a, V b) { return V{{a.f[3], b.f[0], b.f[1], b.f[2]}}; }
    static inline V prev2(V a, V b) { return V{{a.f[2], a.f[3], b.f[0], b.f[1]}}; }
    static inline V next1(V b, V c) { return V{{b.f[1], b.f[2], b.f[3], c.f[0]}}; }
    static inline V next2(V b, V c) { return V{{b.f[2], b.f[3], c.f[0], c.f[1]}}; }
};

// One lane: the lane operations on a plain float and a plain bool, the
// scalar form of a loop written over the lane types (a row of N elements is
// then N one-lane vectors). The same operations in the same operand order as
// the wider forms, so every form of such a loop gives the same bits. A
// neighbour along the row is the previous or the next vector itself, so it
// has no shifts of its own.
struct Simd1Lanes {
    static constexpr int32_t kWidth = 1;
    typedef float V;
    typedef bool M;
    static inline V set1(float x) { return x; }
    static inline V loadu(const float* p) { return *p; }
    static inline void storeu(float* p, V a) { *p = a; }
    static inline float lane(V a, int) { return a; }
    static inline V div(V a, V b) { return a / b; }
    static inline V abs(V a) { return std::fabs(a); }
    static inline M gt(V a, V b) { return a > b; }
    static inline M lanes(const uint8_t* on) { return on[0] != 0; }
    // The mask of lane `base` from on(lane).
    template <class LaneOn>
    static inline M mask_of(LaneOn on, int32_t base) {
        return on(base);
    }
    static inline M both(M a, M b) { return a && b; }
    static inline bool any(M m) { return m; }
    static inline uint32_t bits(M m) { return uint32_t(m); }
    static inline bool lane_on(M m, int) { return m; }
    static inline V select(M m, V a, V b) { return m ? a : b; }
    static inline V min_std(V a, V b) { return (b < a) ? b : a; }
    static inline V max_std(V a, V b) { return (a < b) ? b : a; }
};

#if defined(__GNUC__) || defined(__clang__)
template <>
struct Simd4Lanes<Simd4Native> : Simd4Native {
    static constexpr int32_t kWidth = 4;
    typedef I M;
    static inline V set_first_two(V a, float l0, float l1) { return set(l0, l1, a[2], a[3]); }
    static inline V div(V a, V b) { return a / b; }
    static inline V abs(V a) { return (V)((I)a & 0x7FFFFFFF); }
    static inline M gt(V a, V b) { return a > b; }
    static inline M lanes(const uint8_t* on) { return M{-(on[0] != 0), -(on[1] != 0), -(on[2] != 0), -(on[3] != 0)}; }
    static inline M mask(bool a, bool b, bool c, bool d) { return M{-int(a), -int(b), -int(c), -int(d)}; }
    static inline M both(M a, M b) { return a & b; }
    static inline bool any(M m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
#if defined(__SSE__)
    static inline uint32_t bits(M m) { return uint32_t(__builtin_ia32_movmskps((V)m)); }
#else
    static inline uint32_t bits(M m) {
        return uint32_t(m[0] & 1) | uint32_t(m[1] & 1) << 1 | uint32_t(m[2] & 1) << 2 | uint32_t(m[3] & 1) << 3;
    }
#endif
    static inline bool lane_on(M m, int j) { return m[j] != 0; }
    static inline V select(M m, V a, V b) { return m ? a : b; }
    static inline V min_std(V a, V b) { return (b < a) ? b : a; }
    static inline V max_std(V a, V b) { return (a < b) ? b : a; }
#if defined(__clang__)
    static inline V swap_pairs(V a) { return __builtin_shufflevector(a, a, 1, 0, 3, 2); }
    static inline V prev1(V a, V b) { return __builtin_shufflevector(a, b, 3, 4, 5, 6); }
    static inline V prev2(V a, V b) { return __builtin_shufflevector(a, b, 2, 3, 4, 5); }
    static inline V next1(V b, V c) { return __builtin_shufflevector(b, c, 1, 2, 3, 4); }
    static inline V next2(V b, V c) { return __builtin_shufflevector(b, c, 2, 3, 4, 5); }
#else
    static inline V swap_pairs(V a) { return __builtin_shuffle(a, I{1, 0, 3, 2}); }
    static inline V prev1(V a, V b) { return __builtin_shuffle(a, b, I{3, 4, 5, 6}); }
    static inline V prev2(V a, V b) { return __builtin_shuffle(a, b, I{2, 3, 4, 5}); }
    static inline V next1(V b, V c) { return __builtin_shuffle(b, c, I{1, 2, 3, 4}); }
    static inline V next2(V b, V c) { return __builtin_shuffle(b, c, I{2, 3, 4, 5}); }
#endif
};

#if defined(KV_SIMD8)
// A row of 12 lanes as one vector: lanes 0 .. 7 in an eight-lane vector,
// lanes 8 .. 11 in a four-lane one, with the operations of Simd4Lanes on all
// 12 (the same single operation on every lane, so every lane still computes
// what a scalar loop computes for its element). The neighbour
// shifts read the lanes of the row before (prev) or after (next) for what
// moves in at the row's ends.
struct Simd12Row {
    static constexpr int32_t kWidth = 12;
    using V8 = Simd8Native::V;
    using I8 = Simd8Native::I;
    using V4 = Simd4Native::V;
    using I4 = Simd4Native::I;
    struct V {
        V8 a;  // lanes 0 .. 7
        V4 b;  // lanes 8 .. 11
    };
    struct M {
        I8 a;
        I4 b;
    };
    static inline V set1(float x) { return V{Simd8Native::set1(x), Simd4Native::set1(x)}; }
    static inline V loadu(const float* p) { return V{Simd8Native::loadu(p), Simd4Native::loadu(p + 8)}; }
    static inline void storeu(float* p, V v) {
        Simd8Native::storeu(p, v.a);
        Simd4Native::storeu(p + 8, v.b);
    }
    // lock_pair_lanes on lanes 0 and 1 of g (kg: keep, give, give, keep)
    // without leaving the vectors: the same quotients and reciprocals, taken
    // when both gains are positive (else the two gains themselves), replace
    // lanes 0 and 1 of ln and lo.
    static inline void lock_first_two(V g, V4 kg, V& ln, V& lo) {
        const V4 ab = lo4(g.a);
        const V4 q = kg / shuffle4<0, 1, 0, 1>(ab, ab);
        const V4 r = Simd4Native::set1(1.0f) / (q + shuffle4<1, 0, 3, 2>(q, q));
        const V4 pos = (V4)(ab > Simd4Native::set1(0.0f));
        const I4 both = (I4)pos & (I4)shuffle4<1, 0, 3, 2>(pos, pos);
        const V4 l = both ? shuffle4<0, 2, 0, 2>(r, r) : ab;
        const V8 wide = widen(l, l);
        ln.a = shuffle8<8, 9, 2, 3, 4, 5, 6, 7>(ln.a, wide);
        lo.a = shuffle8<8, 9, 2, 3, 4, 5, 6, 7>(lo.a, wide);
    }
    static inline V div(V x, V y) { return V{x.a / y.a, x.b / y.b}; }
    static inline V abs(V x) { return V{(V8)((I8)x.a & 0x7FFFFFFF), (V4)((I4)x.b & 0x7FFFFFFF)}; }
    static inline M gt(V x, V y) { return M{x.a > y.a, x.b > y.b}; }
    static inline M lanes(const uint8_t* on) {
        M m;
        for (int j = 0; j < 8; j++) m.a[j] = -(on[j] != 0);
        for (int j = 0; j < 4; j++) m.b[j] = -(on[8 + j] != 0);
        return m;
    }
    // The mask of lanes base .. base + 11 from on(lane).
    template <class LaneOn>
    static inline M mask_of(LaneOn on, int32_t base) {
        return M{I8{-int(on(base)), -int(on(base + 1)), -int(on(base + 2)), -int(on(base + 3)), -int(on(base + 4)),
                    -int(on(base + 5)), -int(on(base + 6)), -int(on(base + 7))},
                 I4{-int(on(base + 8)), -int(on(base + 9)), -int(on(base + 10)), -int(on(base + 11))}};
    }
    static inline M both(M x, M y) { return M{x.a & y.a, x.b & y.b}; }
    // Lane j's flag at bit j.
    static inline uint32_t bits(M m) {
        return uint32_t(__builtin_ia32_movmskps256((V8)m.a)) | uint32_t(__builtin_ia32_movmskps((V4)m.b)) << 8;
    }
    static inline V select(M m, V x, V y) { return V{m.a ? x.a : y.a, m.b ? x.b : y.b}; }
    static inline V min_std(V x, V y) { return V{(y.a < x.a) ? y.a : x.a, (y.b < x.b) ? y.b : x.b}; }
    static inline V max_std(V x, V y) { return V{(x.a < y.a) ? y.a : x.a, (x.b < y.b) ? y.b : x.b}; }
    // Element k - 1 (prev1), k - 2 (prev2) of row b's lanes, a the row before;
    // element k + 1 (next1), k + 2 (next2), c the row after.
    static inline V prev1(V a, V b) {
        const V8 wide = widen(b.b, a.b);  // b8 .. b11, a8 .. a11
        return V{shuffle8<15, 0, 1, 2, 3, 4, 5, 6>(b.a, wide), shuffle4<3, 4, 5, 6>(hi4(b.a), b.b)};
    }
    static inline V prev2(V a, V b) {
        const V8 wide = widen(b.b, a.b);
        return V{shuffle8<14, 15, 0, 1, 2, 3, 4, 5>(b.a, wide), shuffle4<2, 3, 4, 5>(hi4(b.a), b.b)};
    }
    static inline V next1(V b, V c) {
        const V8 wide = widen(b.b, c.b);
        return V{shuffle8<1, 2, 3, 4, 5, 6, 7, 8>(b.a, wide), shuffle4<1, 2, 3, 4>(b.b, lo4(c.a))};
    }
    static inline V next2(V b, V c) {
        const V8 wide = widen(b.b, c.b);
        return V{shuffle8<2, 3, 4, 5, 6, 7, 8, 9>(b.a, wide), shuffle4<2, 3, 4, 5>(b.b, lo4(c.a))};
    }

private:
    static inline V8 widen(V4 lo, V4 hi) { return V8{lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]}; }
    static inline V4 hi4(V8 x) { return V4{x[4], x[5], x[6], x[7]}; }
    static inline V4 lo4(V8 x) { return V4{x[0], x[1], x[2], x[3]}; }
#if defined(__clang__)
    template <int... Idx>
    static inline V8 shuffle8(V8 x, V8 y) { return __builtin_shufflevector(x, y, Idx...); }
    template <int... Idx>
    static inline V4 shuffle4(V4 x, V4 y) { return __builtin_shufflevector(x, y, Idx...); }
#else
    template <int... Idx>
    static inline V8 shuffle8(V8 x, V8 y) { return __builtin_shuffle(x, y, I8{Idx...}); }
    template <int... Idx>
    static inline V4 shuffle4(V4 x, V4 y) { return __builtin_shuffle(x, y, I4{Idx...}); }
#endif
};
inline Simd12Row::V operator+(Simd12Row::V x, Simd12Row::V y) { return Simd12Row::V{x.a + y.a, x.b + y.b}; }
inline Simd12Row::V operator-(Simd12Row::V x, Simd12Row::V y) { return Simd12Row::V{x.a - y.a, x.b - y.b}; }
inline Simd12Row::V operator*(Simd12Row::V x, Simd12Row::V y) { return Simd12Row::V{x.a * y.a, x.b * y.b}; }
#endif
#endif

// Element-wise runs four lanes at a time on the optimised path (the plain
// loop otherwise), each lane with the same single operations as the plain
// loop (so both give the same bits). `out` may be the same array as an
// input, never a shifted part of one after it.

// out[i] = a[i] + b[i].
inline void simd4_add(float* out, const float* a, const float* b, int32_t n) {
    using S = Simd4Native;
    int32_t i = 0;
    if (optimised_path())
        for (; i + 4 <= n; i += 4) S::storeu(out + i, S::loadu(a + i) + S::loadu(b + i));
    for (; i < n; ++i) out[i] = a[i] + b[i];
}

// out[i] = a[i] * s (eight lanes at a time where the build has them).
inline void simd4_scale(float* out, const float* a, float s, int32_t n) {
    using S = Simd4Native;
    const S::V sv = S::set1(s);
    int32_t i = 0;
    if (optimised_path()) {
#if defined(KV_SIMD8)
        const Simd8Native::V s8 = Simd8Native::set1(s);
        for (; i + 8 <= n; i += 8) Simd8Native::storeu(out + i, Simd8Native::loadu(a + i) * s8);
#endif
        for (; i + 4 <= n; i += 4) S::storeu(out + i, S::loadu(a + i) * sv);
    }
    for (; i < n; ++i) out[i] = a[i] * s;
}

// out[i] = a[i] + s.
inline void simd4_offset(float* out, const float* a, float s, int32_t n) {
    using S = Simd4Native;
    const S::V sv = S::set1(s);
    int32_t i = 0;
    if (optimised_path())
        for (; i + 4 <= n; i += 4) S::storeu(out + i, S::loadu(a + i) + sv);
    for (; i < n; ++i) out[i] = a[i] + s;
}

// out[i] = (a[i] * b[i]) * s.
inline void simd4_multiply_scale(float* out, const float* a, const float* b, float s, int32_t n) {
    using S = Simd4Native;
    const S::V sv = S::set1(s);
    int32_t i = 0;
    if (optimised_path())
        for (; i + 4 <= n; i += 4) S::storeu(out + i, (S::loadu(a + i) * S::loadu(b + i)) * sv);
    for (; i < n; ++i) out[i] = a[i] * b[i] * s;
}

// out[i] = a[i] * b[i] (eight lanes at a time where the build has them).
inline void simd4_multiply(float* out, const float* a, const float* b, int32_t n) {
    using S = Simd4Native;
    int32_t i = 0;
    if (optimised_path()) {
#if defined(KV_SIMD8)
        for (; i + 8 <= n; i += 8)
            Simd8Native::storeu(out + i, Simd8Native::loadu(a + i) * Simd8Native::loadu(b + i));
#endif
        for (; i + 4 <= n; i += 4) S::storeu(out + i, S::loadu(a + i) * S::loadu(b + i));
    }
    for (; i < n; ++i) out[i] = a[i] * b[i];
}

// out[i] = out[i] + a[i] * b[i], the product rounded before the sum (no
// fused multiply-add).
inline void simd4_add_product(float* out, const float* a, const float* b, int32_t n) {
    using S = Simd4Native;
    int32_t i = 0;
    if (optimised_path())
        for (; i + 4 <= n; i += 4) S::storeu(out + i, S::loadu(out + i) + S::loadu(a + i) * S::loadu(b + i));
    for (; i < n; ++i) out[i] += a[i] * b[i];
}

// out[i] = std::fma(a[i], b[i], c[i]): one rounding per element, eight lanes
// at a time where the build has fused multiply-add instructions.
inline void simd4_fma(float* out, const float* a, const float* b, const float* c, int32_t n) {
    int32_t i = 0;
#if defined(KV_SIMD8) && defined(__FMA__)
    if (optimised_path()) {
        for (; i + 8 <= n; i += 8) {
            _mm256_storeu_ps(out + i,
                             _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), _mm256_loadu_ps(c + i)));
        }
    }
#endif
    for (; i < n; ++i) out[i] = __builtin_fmaf(a[i], b[i], c[i]);
}

// out[i] = a[i] where it is finite, else 0 (+0), eight lanes at a time where
// the build has them: a lane whose exponent bits are all set (an infinity or
// a NaN) becomes zero, every other lane is copied bit for bit.
inline void simd4_finite_or_zero(float* out, const float* a, int32_t n) {
    int32_t i = 0;
#if defined(KV_SIMD8)
    if (optimised_path()) {
        using S8 = Simd8Native;
        const S8::I exponent = (S8::I){} + 0x7F800000;
        for (; i + 8 <= n; i += 8) {
            const S8::V v = S8::loadu(a + i);
            const S8::I keep = ((S8::I)v & exponent) != exponent;
            S8::storeu(out + i, (S8::V)((S8::I)v & keep));
        }
    }
#endif
    for (; i < n; ++i) out[i] = __builtin_isfinite(a[i]) ? a[i] : 0.0f;
}

// Whether any of a[0 .. n - 1] is not a finite number (an infinity or a
// NaN: every exponent bit set), eight lanes at a time where the build has
// them.
inline bool simd4_any_nonfinite(const float* a, int32_t n) {
    int32_t i = 0;
    bool bad = false;
#if defined(KV_SIMD8)
    using S8 = Simd8Native;
    const S8::I exponent = (S8::I){} + 0x7F800000;
    S8::I seen = (S8::I){};
    for (; i + 8 <= n; i += 8) seen |= ((S8::I)S8::loadu(a + i) & exponent) == exponent;
    for (int j = 0; j < 8; ++j) bad |= seen[j] != 0;
#endif
    for (; i < n; ++i) bad |= !__builtin_isfinite(a[i]);
    return bad;
}

// out[k] = sqrt(s[2k] s[2k] + s[2k+1] s[2k+1]) + offset for k < bins: the
// magnitudes of interleaved complex bins, with the same products, sum,
// correctly rounded square root and addition as the plain loop, eight bins at
// a time where the build has eight lanes.
inline void simd4_magnitudes(const float* s, float* out, float offset, int32_t bins) {
    int32_t k = 0;
#if defined(KV_SIMD8) && defined(__FMA__)
    if (optimised_path()) {
        using S8 = Simd8Native;
        const S8::V off = S8::set1(offset);
        for (; k + 8 <= bins; k += 8) {
            S8::V re, im;
            S8::uninterleave(S8::loadu(s + 2 * k), S8::loadu(s + 2 * k + 8), re, im);
            const S8::V m = (S8::V)_mm256_sqrt_ps((__m256)(re * re + im * im));
            S8::storeu(out + k, m + off);
        }
    }
#endif
    for (; k < bins; ++k) out[k] = __builtin_sqrtf(s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]) + offset;
}

// a[i] = src[2 i], b[i] = src[2 i + 1]: the two channels of n interleaved frames.
inline void simd4_deinterleave(const float* src, float* a, float* b, int32_t n) {
    using S = Simd4Native;
    int32_t i = 0;
    if (optimised_path()) {
        for (; i + 4 <= n; i += 4) {
            S::V l, r;
            S::uninterleave(S::loadu(src + 2 * i), S::loadu(src + 2 * i + 4), l, r);
            S::storeu(a + i, l);
            S::storeu(b + i, r);
        }
    }
    for (; i < n; ++i) {
        a[i] = src[2 * i];
        b[i] = src[2 * i + 1];
    }
}

// dst[2 i] = a[i], dst[2 i + 1] = b[i]: two channels into n interleaved frames.
inline void simd4_interleave(const float* a, const float* b, float* dst, int32_t n) {
    using S = Simd4Native;
    int32_t i = 0;
    if (optimised_path()) {
        for (; i + 4 <= n; i += 4) {
            S::V lo, hi;
            S::interleave(S::loadu(a + i), S::loadu(b + i), lo, hi);
            S::storeu(dst + 2 * i, lo);
            S::storeu(dst + 2 * i + 4, hi);
        }
    }
    for (; i < n; ++i) {
        dst[2 * i] = a[i];
        dst[2 * i + 1] = b[i];
    }
}
