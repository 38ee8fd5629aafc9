// Arithmetic primitives whose exact results are part of the output of the
// dynamics kernels and the fast DSP paths:
//  - the 8-bit reciprocal and reciprocal-square-root estimates of the 64-bit
//    Arm instruction set (round to nearest, no flush-to-zero), emulated bit for
//    bit; x86 rcpps/rsqrtps give different bits and must not stand in for them;
//  - the fused refinement steps that usually follow them;
//  - IEEE minNum / maxNum (a NaN operand yields the other operand);
//  - saturating float-to-unsigned truncation (NaN and negatives give 0).
// Everything is inline and allocation-free; the estimate cores are tables
// built at compile time. The functions at global scope leave inlining to the
// compiler. numeric_inline holds the same functions forced inline, for the
// sample loops where g++ would otherwise call them out of line, per sample
// (the band-gain loops); forced in every caller they cost the adaptive member
// units much compile time and made them no faster.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace numeric_detail {

// Integer core of the reciprocal estimate: s in [256, 511] -> r in [256, 511].
constexpr uint32_t recip_estimate_core(uint32_t s) {
    const uint32_t a = 2 * s + 1;
    const uint32_t b = (1u << 19) / a;
    return (b + 1) / 2;
}

// Integer core of the reciprocal square-root estimate: s in [128, 511].
constexpr uint32_t rsqrt_estimate_core(uint32_t s) {
    const uint64_t a = s < 256 ? 2 * s + 1 : 2 * (s | 1);
    uint64_t b = 512;
    while (a * (b + 1) * (b + 1) < (uint64_t{1} << 28)) b++;
    return static_cast<uint32_t>((b + 1) / 2);
}

constexpr std::array<uint16_t, 256> make_recip_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t s = 256; s < 512; s++) t[s - 256] = static_cast<uint16_t>(recip_estimate_core(s));
    return t;
}

constexpr std::array<uint16_t, 384> make_rsqrt_table() {
    std::array<uint16_t, 384> t{};
    for (uint32_t s = 128; s < 512; s++) t[s - 128] = static_cast<uint16_t>(rsqrt_estimate_core(s));
    return t;
}

inline constexpr std::array<uint16_t, 256> kRecipTable = make_recip_table();
inline constexpr std::array<uint16_t, 384> kRsqrtTable = make_rsqrt_table();

[[gnu::always_inline]] inline uint32_t float_bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

[[gnu::always_inline]] inline float bits_float(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Splits a finite non-zero |x| into its unbiased exponent e and the 23-bit
// fraction of the normalised mantissa (denormals are normalised).
[[gnu::always_inline]] inline void split_normalised(uint32_t bits, int32_t& e, uint32_t& frac) {
    const uint32_t exp_field = (bits >> 23) & 0xFFu;
    frac = bits & 0x7FFFFFu;
    if (exp_field != 0) {
        e = static_cast<int32_t>(exp_field) - 127;
        return;
    }
    e = -126;
    while ((frac & 0x800000u) == 0) {
        frac <<= 1;
        e--;
    }
    frac &= 0x7FFFFFu;
}

// (r / 256) x 2^exp2 with the sign bit `sign`, for an estimate r in
// [256, 511]: built from its bits when the result is a normal float (the
// usual case, no library call), else through double, which also gives the
// denormal, zero and infinite results exactly.
[[gnu::always_inline]] inline float scaled_estimate(uint32_t sign, uint32_t r, int32_t exp2) {
    const int32_t biased = exp2 + 127;
    if (biased >= 1 && biased <= 254)
        return bits_float(sign | (static_cast<uint32_t>(biased) << 23) | ((r - 256u) << 15));
    const float out = static_cast<float>(std::ldexp(static_cast<double>(r), exp2 - 8));
    return sign ? -out : out;
}

}  // namespace numeric_detail

namespace numeric_inline {

// Reciprocal estimate (about 8 significant bits, relative error below 2^-8).
[[gnu::always_inline]] inline float reciprocal_estimate(float x) {
    using namespace numeric_detail;
    const uint32_t bits = float_bits(x);
    const uint32_t sign = bits & 0x80000000u;
    const uint32_t mag = bits & 0x7FFFFFFFu;
    if (mag > 0x7F800000u) return std::numeric_limits<float>::quiet_NaN();
    if (mag == 0x7F800000u) return bits_float(sign);                 // +-inf -> +-0
    if (mag == 0) return bits_float(sign | 0x7F800000u);             // +-0 -> +-inf
    int32_t e;
    uint32_t frac;
    split_normalised(mag, e, frac);
    if (e < -128) return bits_float(sign | 0x7F800000u);             // overflows
    const uint32_t s = 256 + (frac >> 15);
    const uint32_t r = kRecipTable[s - 256];
    // r / 256 * 2^-(e + 1): exact in float (denormal results keep all nine bits).
    return scaled_estimate(sign, r, -(e + 1));
}

// Reciprocal square-root estimate (about 8 significant bits).
[[gnu::always_inline]] inline float reciprocal_sqrt_estimate(float x) {
    using namespace numeric_detail;
    const uint32_t bits = float_bits(x);
    const uint32_t sign = bits & 0x80000000u;
    const uint32_t mag = bits & 0x7FFFFFFFu;
    if (mag > 0x7F800000u) return std::numeric_limits<float>::quiet_NaN();
    if (mag == 0) return bits_float(sign | 0x7F800000u);             // +-0 -> +-inf
    if (sign) return std::numeric_limits<float>::quiet_NaN();        // negative -> default NaN
    if (mag == 0x7F800000u) return 0.0f;                            // +inf -> +0
    int32_t e;
    uint32_t frac;
    split_normalised(mag, e, frac);
    const uint32_t s = (e & 1) ? 256 + (frac >> 15) : 128 + (frac >> 16);
    const uint32_t r = kRsqrtTable[s - 128];
    const int32_t scale = (-(e + 1)) >> 1;  // floor(-(e + 1) / 2), arithmetic shift
    return scaled_estimate(0u, r, scale);
}

}  // namespace numeric_inline

// Fused refinement steps that pair with the estimates: 2 - a*b and
// (3 - a*b) / 2, each with one rounding.
inline float reciprocal_step(float a, float b) { return std::fma(-a, b, 2.0f); }
inline float reciprocal_sqrt_step(float a, float b) { return std::fma(-a, b, 3.0f) * 0.5f; }

// Fused multiply-add a*b + c with one rounding; used only where a computation
// must be computed as one fused operation.
inline float fused_multiply_add(float a, float b, float c) { return std::fma(a, b, c); }

namespace numeric_detail {
// The branching forms, the reference of min_num / max_num.
inline float min_num_reference(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    if (a == b) return bits_float(float_bits(a) | float_bits(b));
    return a < b ? a : b;
}
inline float max_num_reference(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    if (a == b) return bits_float(float_bits(a) & float_bits(b));
    return a > b ? a : b;
}

// The common case of a minimum or maximum: two ordered operands that differ
// take one comparison (which also sends equal and unordered pairs to the rare
// path) and a plain select; equal operands (where only the sign of a zero can
// differ) and NaNs go to `rest`, the full rules of the form.
template <class Rest>
inline float min_ordered_or(float a, float b, Rest rest) {
    if (std::islessgreater(a, b)) return b < a ? b : a;
    return rest(a, b);
}

template <class Rest>
inline float max_ordered_or(float a, float b, Rest rest) {
    if (std::islessgreater(a, b)) return b > a ? b : a;
    return rest(a, b);
}

// Equal operands of the same bits (the fmin / fmax answer on every library).
[[gnu::always_inline]] inline bool same_number(float a, float b) {
    return a == b && float_bits(a) == float_bits(b);
}
}  // namespace numeric_detail

namespace numeric_inline {

// IEEE minNum / maxNum: a NaN operand gives the other operand (both NaN: the
// second); -0 is below +0. The kernels call them per sample; the rare pairs
// go through the branching forms in numeric_detail. The results are the same
// bits either way.
[[gnu::always_inline]] inline float min_num(float a, float b) {
    return numeric_detail::min_ordered_or(a, b, [](float x, float y) { return numeric_detail::min_num_reference(x, y); });
}

[[gnu::always_inline]] inline float max_num(float a, float b) {
    return numeric_detail::max_ordered_or(a, b, [](float x, float y) { return numeric_detail::max_num_reference(x, y); });
}

// std::fmin / std::fmax with the usual cases inline (g++ calls the library for
// them, as their NaN rules differ from the min/max instructions): two ordered
// operands that differ, or two equal operands of the same bits, have one
// answer on every library; +0 against -0 (either may come back) and NaNs go
// to the library call, so the result is the library's bits in every case.
[[gnu::always_inline]] inline float fmin_inline(float a, float b) {
    return numeric_detail::min_ordered_or(
        a, b, [](float x, float y) { return numeric_detail::same_number(x, y) ? x : std::fmin(x, y); });
}

[[gnu::always_inline]] inline float fmax_inline(float a, float b) {
    return numeric_detail::max_ordered_or(
        a, b, [](float x, float y) { return numeric_detail::same_number(x, y) ? x : std::fmax(x, y); });
}

// Truncation toward zero to uint32 with saturation: NaN and values below 1
// (including negatives) give their truncation clamped at 0; values at or
// above 2^32 give 0xFFFFFFFF.
[[gnu::always_inline]] inline uint32_t saturating_float_to_unsigned(float x) {
    if (!(x > 0.0f)) return 0;              // NaN, zero, negative
    if (x >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(x);
}

}  // namespace numeric_inline

// The functions above with inlining left to the compiler (the same results).
inline float reciprocal_estimate(float x) { return numeric_inline::reciprocal_estimate(x); }
inline float reciprocal_sqrt_estimate(float x) { return numeric_inline::reciprocal_sqrt_estimate(x); }
inline float min_num(float a, float b) { return numeric_inline::min_num(a, b); }
inline float max_num(float a, float b) { return numeric_inline::max_num(a, b); }
inline float fmin_inline(float a, float b) { return numeric_inline::fmin_inline(a, b); }
inline float fmax_inline(float a, float b) { return numeric_inline::fmax_inline(a, b); }
inline uint32_t saturating_float_to_unsigned(float x) { return numeric_inline::saturating_float_to_unsigned(x); }
