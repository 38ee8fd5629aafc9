#include "dsp/filters/bin_limiter.h"

#include "dsp/core/numeric_estimates.h"
#include "runtime/simd4.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float kMagnitudeBias = 1e-8f;
constexpr float kPowerFloor = 9.99999996e-12f;  // 1e-11 as a float

// min(factor, 1) where a NaN factor gives 1.
inline float cap_at_one(float factor) { return factor < 1.0f ? factor : 1.0f; }

inline float exact_magnitude(float re, float im) { return std::sqrt(std::fma(re, re, im * im)); }

inline float floored_power(float re, float im) {
    float p = re * re + im * im;
    return p > kPowerFloor ? p : kPowerFloor;  // a NaN power stays NaN
}

// The 8-bit reciprocal-square-root estimate refined by its fused step.
// Infinity gives 0.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
float rsqrt_refined_reference(float x) {
    if (x == INFINITY) return 0.0f;
    const float e = reciprocal_sqrt_estimate(x);
    return e * reciprocal_sqrt_step(x * e, e);
}

// The same: the estimate of a positive normal x (every floored power that is
// finite) is built here from the bit fields, with the bits of
// reciprocal_sqrt_estimate; other inputs go to the reference above.
inline float rsqrt_refined(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    if (b - 0x00800000u >= 0x7F800000u - 0x00800000u) return rsqrt_refined_reference(x);
    const int32_t ex = static_cast<int32_t>(b >> 23) - 127;
    const uint32_t frac = b & 0x7FFFFFu;
    const uint32_t r = numeric_detail::kRsqrtTable[(ex & 1) ? 128u + (frac >> 15) : (frac >> 16)];
    const uint32_t out = (static_cast<uint32_t>(127 + ((-(ex + 1)) >> 1)) << 23) | ((r - 256u) << 15);
    float e;
    std::memcpy(&e, &out, sizeof e);
    return e * reciprocal_sqrt_step(x * e, e);
}

// Exact limit-table step for one bin.
inline void limit_bin_exact(float* bin, float limit, float scale) {
    float factor = cap_at_one(scale * limit / (exact_magnitude(bin[0], bin[1]) + kMagnitudeBias));
    bin[0] *= factor;
    bin[1] *= factor;
}

// Fast limit-table step for one bin. The same factor scales both parts, so the
// phase is kept.
inline void limit_bin_fast(float* bin, float limit, float scale) {
    float e = rsqrt_refined(floored_power(bin[0], bin[1]));
    float factor = cap_at_one(scale * limit * e);
    bin[0] *= factor;
    bin[1] *= factor;
}

}  // namespace

float rsqrt_estimate(float x) {
    // The processor's 8-bit estimate refined by its fused step: relative
    // error about 2e-5 for every positive normal x. Infinity gives 0.
    return rsqrt_refined(x);
}

void limit_bin_magnitudes(int32_t count, float* spectrum, const float* limits, float scale) {
    const int32_t bins = count / 2;
    for (int32_t k = 0; k < bins; k++) limit_bin_exact(spectrum + 2 * k, limits[2 * k], scale);
}

void limit_bin_magnitudes_fast(int32_t count, float* spectrum, const float* limits, float scale) {
    // Same coverage as the exact form: every whole bin inside `count`, nothing
    // beyond it.
    const int32_t bins = count / 2;
    int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
    // Four bins at a time with the same operations lane by lane (the powers,
    // the estimate from its bit fields, the fused step per lane, the factor);
    // a group with a power outside the positive normal range (infinite or
    // NaN) goes bin by bin.
    using N = Simd4Native;
    typedef uint32_t U __attribute__((vector_size(16)));
    const N::V floor_v = N::set1(kPowerFloor);
    const N::V one = N::set1(1.0f);
    const N::V sv = N::set1(scale);
    const uint16_t* table = numeric_detail::kRsqrtTable.data();
    for (; k + 4 <= bins; k += 4) {
        float* p = spectrum + 2 * k;
        N::V re, im;
        N::uninterleave(N::load(p), N::load(p + 4), re, im);
        const N::V lim = N::set(limits[2 * k], limits[2 * k + 2], limits[2 * k + 4], limits[2 * k + 6]);
        N::V pw = re * re + im * im;
        pw = pw > floor_v ? pw : floor_v;
        const U b = (U)pw;
        const auto ok = (b - 0x00800000u) < (0x7F800000u - 0x00800000u);
        if (!(ok[0] & ok[1] & ok[2] & ok[3])) {
            for (int32_t j = 0; j < 4; j++) limit_bin_fast(p + 2 * j, limits[2 * (k + j)], scale);
            continue;
        }
        const N::I ex = (N::I)(b >> 23) - 127;
        const U frac = b & 0x7FFFFFu;
        const U idx = (ex & 1) != 0 ? 128u + (frac >> 15) : (frac >> 16);
        const U r = U{table[idx[0]], table[idx[1]], table[idx[2]], table[idx[3]]};
        const N::I sc = (-(ex + 1)) >> 1;
        const N::V e = (N::V)(((U)(sc + 127) << 23) | ((r - 256u) << 15));
        const N::V a = pw * e;
        N::V step;
        for (int j = 0; j < 4; j++) step[j] = reciprocal_sqrt_step(a[j], e[j]);
        const N::V est = e * step;
        N::V factor = (sv * lim) * est;
        factor = factor < one ? factor : one;
        N::V lo, hi;
        N::interleave(re * factor, im * factor, lo, hi);
        N::store(p, lo);
        N::store(p + 4, hi);
    }
#endif
    for (; k < bins; k++) limit_bin_fast(spectrum + 2 * k, limits[2 * k], scale);
}

void limit_bin_magnitudes_ref(int32_t count, float* spectrum, const float* reference, float scale) {
    const int32_t bins = count / 2;
    for (int32_t k = 0; k < bins; k++) {
        float* bin = spectrum + 2 * k;
        const float* ref = reference + 2 * k;
        float allowed = (exact_magnitude(ref[0], ref[1]) + kMagnitudeBias) * scale;
        float factor = cap_at_one(allowed / (exact_magnitude(bin[0], bin[1]) + kMagnitudeBias));
        bin[0] *= factor;
        bin[1] *= factor;
    }
}

void limit_bin_magnitudes_ref_fast(int32_t count, float* spectrum, const float* reference, float scale) {
    // Whole groups of four floats (two bins) only.
    const int32_t bins = (count / 4) * 2;
    for (int32_t k = 0; k < bins; k++) {
        float* bin = spectrum + 2 * k;
        const float* ref = reference + 2 * k;
        float ref_power = floored_power(ref[0], ref[1]);
        float ref_magnitude = ref_power * rsqrt_refined(ref_power);
        float e = rsqrt_refined(floored_power(bin[0], bin[1]));
        float factor = cap_at_one(ref_magnitude * e * scale);
        bin[0] *= factor;
        bin[1] *= factor;
    }
}
