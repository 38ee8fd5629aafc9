#include "dsp/filters/bin_limiter.h"

#include "dsp/core/numeric_estimates.h"
#include "runtime/simd4.h"

#include <array>
#include <cmath>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

constexpr float kMagnitudeBias = 1e-8f;
constexpr float kPowerFloor = 9.99999996e-12f;  // 1e-11 as a float
// A power p with limit^2 > p * kClearlyBelow has limit * rsqrt_refined(p) > 1:
// the refined estimate's relative error stays below 3e-5 (checked over every
// mantissa by the tests), far inside the 5e-4 this margin leaves.
constexpr float kClearlyBelow = 1.001f;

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

#if defined(__GNUC__) || defined(__clang__)
typedef uint32_t U4 __attribute__((vector_size(16)));

// True in every lane when all four powers are positive normal numbers (the
// range the bit-field estimate covers).
inline bool all_normal(Simd4Native::V pw) {
    const U4 b = (U4)pw;
    const auto ok = (b - 0x00800000u) < (0x7F800000u - 0x00800000u);
    return ok[0] & ok[1] & ok[2] & ok[3];
}

// rsqrt_refined of four positive normal powers, lane by lane the same
// operations as the scalar form.
inline Simd4Native::V rsqrt_refined4(Simd4Native::V pw) {
    using N = Simd4Native;
    const uint16_t* table = numeric_detail::kRsqrtTable.data();
    const U4 b = (U4)pw;
    const N::I ex = (N::I)(b >> 23) - 127;
    const U4 frac = b & 0x7FFFFFu;
    const U4 idx = (ex & 1) != 0 ? 128u + (frac >> 15) : (frac >> 16);
    const U4 r = U4{table[idx[0]], table[idx[1]], table[idx[2]], table[idx[3]]};
    const N::I sc = (-(ex + 1)) >> 1;
    const N::V e = (N::V)(((U4)(sc + 127) << 23) | ((r - 256u) << 15));
    const N::V a = pw * e;
    N::V step;
    for (int j = 0; j < 4; j++) step[j] = reciprocal_sqrt_step(a[j], e[j]);
    return e * step;
}
#endif

#if defined(KV_SIMD8) && defined(__AVX2__) && defined(__FMA__)
// The estimate table widened to 32-bit entries for the eight-lane gather.
constexpr std::array<uint32_t, 384> kRsqrtTable32 = [] {
    std::array<uint32_t, 384> t{};
    for (size_t i = 0; i < t.size(); i++) t[i] = numeric_detail::kRsqrtTable[i];
    return t;
}();

inline bool all_normal8(Simd8Native::V pw) {
    using E = Simd8Native;
    const E::U b = (E::U)pw;
    const E::I ok = (E::I)((b - 0x00800000u) < (0x7F800000u - 0x00800000u));
    return _mm256_movemask_ps((__m256)ok) == 0xFF;
}

// rsqrt_refined of eight positive normal powers: the estimate from the bit
// fields as in rsqrt_refined4, the step as one fused operation per lane (the
// same single rounding as std::fma).
inline Simd8Native::V rsqrt_refined8(Simd8Native::V pw) {
    using E = Simd8Native;
    const E::U b = (E::U)pw;
    const E::I ex = (E::I)(b >> 23) - 127;
    const E::U frac = b & 0x7FFFFFu;
    const E::U idx = (ex & 1) != 0 ? 128u + (frac >> 15) : (frac >> 16);
    const E::U r = (E::U)_mm256_i32gather_epi32(reinterpret_cast<const int*>(kRsqrtTable32.data()), (__m256i)idx, 4);
    const E::I sc = (-(ex + 1)) >> 1;
    const E::V e = (E::V)(((E::U)(sc + 127) << 23) | ((r - 256u) << 15));
    const E::V a = pw * e;
    const E::V step = (E::V)_mm256_fnmadd_ps((__m256)a, (__m256)e, (__m256)E::set1(3.0f)) * E::set1(0.5f);
    return e * step;
}
#endif

#if defined(__GNUC__) || defined(__clang__)
// The lane forms of limit_bin_magnitudes_fast: W bins at a time with the
// scalar form's operations lane by lane; a group with a power outside the
// positive normal range (infinite or NaN) goes bin by bin.
struct FourBins {
    using O = Simd4Native;
    static constexpr int32_t W = 4;
    static O::V limits_of(const float* l) { return O::set(l[0], l[2], l[4], l[6]); }
    static bool normal(O::V pw) { return all_normal(pw); }
    static O::V rsqrt(O::V pw) { return rsqrt_refined4(pw); }
    static bool all(O::V a, O::V b) {
        const auto m = a > b;
        return m[0] & m[1] & m[2] & m[3];
    }
};

#if defined(KV_SIMD8) && defined(__AVX2__) && defined(__FMA__)
struct EightBins {
    using O = Simd8Native;
    static constexpr int32_t W = 8;
    // The even lanes of floats 0 .. 7 and 7 .. 14: no read past the last
    // bin's limit.
    static O::V limits_of(const float* l) { return O::evens_odds(O::loadu(l), O::loadu(l + 7)); }
    static bool normal(O::V pw) { return all_normal8(pw); }
    static O::V rsqrt(O::V pw) { return rsqrt_refined8(pw); }
    static bool all(O::V a, O::V b) { return _mm256_movemask_ps((__m256)(a > b)) == 0xFF; }
};
#endif

// The real and imaginary parts of the G::W bins at p, and their powers
// floored as floored_power floors them.
template <class G>
inline typename G::O::V group_powers(const float* p, typename G::O::V& re, typename G::O::V& im) {
    using O = typename G::O;
    using V = typename O::V;
    O::uninterleave(O::loadu(p), O::loadu(p + G::W), re, im);
    const V pw = re * re + im * im;
    const V floor_v = O::set1(kPowerFloor);
    return pw > floor_v ? pw : floor_v;
}

// The G::W bins at p scaled by min(factor, 1) (a NaN factor gives 1).
template <class G>
inline void scale_group(float* p, typename G::O::V re, typename G::O::V im, typename G::O::V factor) {
    using O = typename G::O;
    using V = typename O::V;
    const V one = O::set1(1.0f);
    factor = factor < one ? factor : one;
    V lo, hi;
    O::interleave(re * factor, im * factor, lo, hi);
    O::storeu(p, lo);
    O::storeu(p + G::W, hi);
}

// Groups of G::W bins from bin k while whole groups remain; returns the
// first bin not done.
template <class G>
int32_t limit_bin_groups(int32_t k, int32_t bins, float* spectrum, const float* limits, float scale) {
    using O = typename G::O;
    using V = typename O::V;
    const V sv = O::set1(scale);
    const V margin = O::set1(kClearlyBelow);
    for (; k + G::W <= bins; k += G::W) {
        float* p = spectrum + 2 * k;
        V re, im;
        const V pw = group_powers<G>(p, re, im);
        const V lim = G::limits_of(limits + 2 * k);
        if (!G::normal(pw)) {
            for (int32_t j = 0; j < G::W; j++) limit_bin_fast(p + 2 * j, limits[2 * (k + j)], scale);
            continue;
        }
        const V allowed = sv * lim;
        // Bins whose power lies clearly below the square of their limit get
        // a factor above 1 whatever the estimate's error, which caps to 1
        // and leaves them as they are: a group of such bins needs neither
        // the estimate nor the stores.
        if (G::all(allowed, O::set1(0.0f)) && G::all(allowed * allowed, pw * margin)) continue;
        scale_group<G>(p, re, im, allowed * G::rsqrt(pw));
    }
    return k;
}

// The reference form's groups of G::W bins from bin k while whole groups
// remain, each lane the bin-by-bin form's operations; returns the first bin
// not done.
template <class G>
int32_t limit_bin_ref_groups(int32_t k, int32_t bins, float* spectrum, const float* reference, float scale) {
    using V = typename G::O::V;
    const V sv = G::O::set1(scale);
    for (; k + G::W <= bins; k += G::W) {
        float* p = spectrum + 2 * k;
        const float* q = reference + 2 * k;
        V re, im, ref_re, ref_im;
        const V ref_power = group_powers<G>(q, ref_re, ref_im);
        const V power = group_powers<G>(p, re, im);
        if (!G::normal(ref_power) || !G::normal(power)) {
            limit_bin_magnitudes_ref_fast_scalar(2 * G::W, p, q, scale);
            continue;
        }
        const V ref_magnitude = ref_power * G::rsqrt(ref_power);
        scale_group<G>(p, re, im, ref_magnitude * G::rsqrt(power) * sv);
    }
    return k;
}
#endif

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
    // Eight bins at a time where the build has eight lanes, then four, with
    // the same operations lane by lane (the powers, the estimate from its bit
    // fields, the fused step per lane, the factor).
#if defined(KV_SIMD8) && defined(__AVX2__) && defined(__FMA__)
    k = limit_bin_groups<EightBins>(k, bins, spectrum, limits, scale);
#endif
    k = limit_bin_groups<FourBins>(k, bins, spectrum, limits, scale);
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
    int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
    // Eight bins at a time where the build has eight lanes, then four, with
    // the scalar form's operations lane by lane; a group with a power outside
    // the positive normal range goes bin by bin.
    if (optimised_path()) {
#if defined(KV_SIMD8) && defined(__AVX2__) && defined(__FMA__)
        k = limit_bin_ref_groups<EightBins>(k, bins, spectrum, reference, scale);
#endif
        k = limit_bin_ref_groups<FourBins>(k, bins, spectrum, reference, scale);
    }
#endif
    limit_bin_magnitudes_ref_fast_scalar(2 * (bins - k), spectrum + 2 * k, reference + 2 * k, scale);
}

void limit_bin_magnitudes_ref_fast_scalar(int32_t count, float* spectrum, const float* reference, float scale) {
    const int32_t bins = count / 2;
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
