#include "dsp/filters/bin_limiter.h"

#include "dsp/core/numeric_estimates.h"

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

// Exact limit-table step for one bin.
inline void limit_bin_exact(float* bin, float limit, float scale) {
    float factor = cap_at_one(scale * limit / (exact_magnitude(bin[0], bin[1]) + kMagnitudeBias));
    bin[0] *= factor;
    bin[1] *= factor;
}

// Fast limit-table step for one bin. The same factor scales both parts, so the
// phase is kept.
inline void limit_bin_fast(float* bin, float limit, float scale) {
    float e = rsqrt_estimate(floored_power(bin[0], bin[1]));
    float factor = cap_at_one(scale * limit * e);
    bin[0] *= factor;
    bin[1] *= factor;
}

}  // namespace

float rsqrt_estimate(float x) {
    // The processor's 8-bit estimate refined by its fused step: relative
    // error about 2e-5 for every positive normal x. Infinity gives 0.
    if (x == INFINITY) return 0.0f;
    const float e = reciprocal_sqrt_estimate(x);
    return e * reciprocal_sqrt_step(x * e, e);
}

void limit_bin_magnitudes(int32_t count, float* spectrum, const float* limits, float scale) {
    const int32_t bins = count / 2;
    for (int32_t k = 0; k < bins; k++) limit_bin_exact(spectrum + 2 * k, limits[2 * k], scale);
}

void limit_bin_magnitudes_fast(int32_t count, float* spectrum, const float* limits, float scale) {
    // Same coverage as the exact form: every whole bin inside `count`, nothing
    // beyond it.
    const int32_t bins = count / 2;
    for (int32_t k = 0; k < bins; k++) limit_bin_fast(spectrum + 2 * k, limits[2 * k], scale);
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
        float ref_magnitude = ref_power * rsqrt_estimate(ref_power);
        float e = rsqrt_estimate(floored_power(bin[0], bin[1]));
        float factor = cap_at_one(ref_magnitude * e * scale);
        bin[0] *= factor;
        bin[1] *= factor;
    }
}
