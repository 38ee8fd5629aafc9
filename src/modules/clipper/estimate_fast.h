// Fast forms of the emulated 8-bit estimates (dsp/core/numeric_estimates.h)
// for the clipper's inner loops. They return the same bits as
// reciprocal_estimate / reciprocal_sqrt_estimate for every input: the usual
// case (a normal input whose estimate is a normal float) is built straight
// from the bit fields with one range test and no loop; everything else
// (zeros, denormals, infinities, NaN, negatives for the root, results that
// leave the normal range) goes to the reference functions.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "dsp/core/numeric_estimates.h"
#include "runtime/simd4.h"

namespace clip_estimates {

inline uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
inline float float_of(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Reciprocal estimate: fast for |x| in [2^-126, 2^126) (exponent field 1 .. 252).
inline float recip(float x) {
    const uint32_t b = bits_of(x);
    const uint32_t mag = b & 0x7FFFFFFFu;
    if (mag - 0x00800000u < (253u << 23) - 0x00800000u) {
        const uint32_t r = numeric_detail::kRecipTable[(mag & 0x7FFFFFu) >> 15];
        return float_of((b & 0x80000000u) | ((253u - (mag >> 23)) << 23) | ((r - 256u) << 15));
    }
    return reciprocal_estimate(x);
}

// Reciprocal square-root estimate: fast for every positive normal x.
inline float rsqrt(float x) {
    const uint32_t b = bits_of(x);
    if (b - 0x00800000u < 0x7F800000u - 0x00800000u) {
        const int32_t e = static_cast<int32_t>(b >> 23) - 127;
        const uint32_t frac = b & 0x7FFFFFu;
        const uint32_t index = (e & 1) ? 128u + (frac >> 15) : (frac >> 16);
        const uint32_t r = numeric_detail::kRsqrtTable[index];
        const int32_t scale = (-(e + 1)) >> 1;  // floor(-(e + 1) / 2)
        return float_of((static_cast<uint32_t>(127 + scale) << 23) | ((r - 256u) << 15));
    }
    return reciprocal_sqrt_estimate(x);
}

#if defined(__GNUC__) || defined(__clang__)
// Four lanes of recip: the bit work in the vector registers, the table read
// per lane; a group with any lane outside the fast range goes lane by lane.
inline Simd4Native::V recip4(Simd4Native::V a) {
    typedef uint32_t U __attribute__((vector_size(16)));
    const U b = (U)a;
    const U mag = b & 0x7FFFFFFFu;
    const U off = mag - 0x00800000u;
    const auto ok = off < ((253u << 23) - 0x00800000u);
    if (!(ok[0] & ok[1] & ok[2] & ok[3]))
        return Simd4Native::V{recip(a[0]), recip(a[1]), recip(a[2]), recip(a[3])};
    const U idx = (mag & 0x7FFFFFu) >> 15;
    const uint16_t* t = numeric_detail::kRecipTable.data();
    const U r = U{t[idx[0]], t[idx[1]], t[idx[2]], t[idx[3]]};
    const U out = (b & 0x80000000u) | ((253u - (mag >> 23)) << 23) | ((r - 256u) << 15);
    return (Simd4Native::V)out;
}

// Four lanes of rsqrt, in the same way as recip4.
inline Simd4Native::V rsqrt4(Simd4Native::V a) {
    typedef uint32_t U __attribute__((vector_size(16)));
    typedef int32_t I __attribute__((vector_size(16)));
    const U b = (U)a;
    const auto ok = (b - 0x00800000u) < (0x7F800000u - 0x00800000u);
    if (!(ok[0] & ok[1] & ok[2] & ok[3]))
        return Simd4Native::V{rsqrt(a[0]), rsqrt(a[1]), rsqrt(a[2]), rsqrt(a[3])};
    const I e = (I)(b >> 23) - 127;
    const U frac = b & 0x7FFFFFu;
    const U idx = ((e & 1) != 0) ? 128u + (frac >> 15) : (frac >> 16);
    const uint16_t* t = numeric_detail::kRsqrtTable.data();
    const U r = U{t[idx[0]], t[idx[1]], t[idx[2]], t[idx[3]]};
    const I scale = (-(e + 1)) >> 1;  // floor(-(e + 1) / 2)
    const U out = ((U)(127 + scale) << 23) | ((r - 256u) << 15);
    return (Simd4Native::V)out;
}
#endif

// recip(rsqrt(p)), the magnitude estimate of a power p, in one step: for a
// positive normal p the square-root estimate is a normal float whose exponent
// field lies in 63 .. 189 (inside the reciprocal's fast range) and whose
// mantissa is the table entry r - 256, so the reciprocal's table index is
// r - 256 and its exponent field 253 - (127 + scale). One table composed of
// both gives the same bits with one read; other inputs go through the two
// estimates.
inline constexpr std::array<uint32_t, 384> kMagnitudeTable = [] {
    std::array<uint32_t, 384> t{};
    for (size_t i = 0; i < t.size(); i++) t[i] = numeric_detail::kRecipTable[numeric_detail::kRsqrtTable[i] - 256u];
    return t;
}();

inline float magnitude(float p) {
    const uint32_t b = bits_of(p);
    if (b - 0x00800000u < 0x7F800000u - 0x00800000u) {
        const int32_t e = static_cast<int32_t>(b >> 23) - 127;
        const uint32_t frac = b & 0x7FFFFFu;
        const uint32_t index = (e & 1) ? 128u + (frac >> 15) : (frac >> 16);
        const int32_t scale = (-(e + 1)) >> 1;
        return float_of((static_cast<uint32_t>(126 - scale) << 23) | ((kMagnitudeTable[index] - 256u) << 15));
    }
    return recip(rsqrt(p));
}

#if defined(KV_SIMD8) && defined(__AVX2__)
// Eight lanes of magnitude, the table read by one gather; a group with any
// lane outside the positive normal range goes lane by lane.
inline Simd8Native::V magnitude8(Simd8Native::V p) {
    using E = Simd8Native;
    const E::U b = (E::U)p;
    const E::I ok = (E::I)((b - 0x00800000u) < (0x7F800000u - 0x00800000u));
    if (_mm256_movemask_ps((__m256)ok) != 0xFF) {
        E::V r;
        for (int j = 0; j < 8; j++) r[j] = magnitude(p[j]);
        return r;
    }
    const E::I e = (E::I)(b >> 23) - 127;
    const E::U frac = b & 0x7FFFFFu;
    const E::U idx = ((e & 1) != 0) ? 128u + (frac >> 15) : (frac >> 16);
    const E::U t =
        (E::U)_mm256_i32gather_epi32(reinterpret_cast<const int*>(kMagnitudeTable.data()), (__m256i)idx, 4);
    const E::I scale = (-(e + 1)) >> 1;
    return (E::V)(((E::U)(126 - scale) << 23) | ((t - 256u) << 15));
}
#endif

}  // namespace clip_estimates
