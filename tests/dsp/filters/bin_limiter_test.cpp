#include "dsp/filters/bin_limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using LimitFn = void (*)(int32_t, float*, const float*, float);

struct Form {
    const char* name;
    LimitFn fn;
    double tolerance;  // relative
};

const Form kTableForms[] = {{"exact", limit_bin_magnitudes, 1e-6}, {"fast", limit_bin_magnitudes_fast, 5e-3}};
const Form kRefForms[] = {{"exact", limit_bin_magnitudes_ref, 1e-6}, {"fast", limit_bin_magnitudes_ref_fast, 5e-3}};

TEST(BinLimiter, BinBelowItsLimitIsUntouchedAndALouderOneIsScaledToIt) {
    for (const Form& form : kTableForms) {
        float spec[4] = {3.0f, 4.0f, 0.0f, 0.0f};
        float limits[4] = {10.0f, 10.0f, 10.0f, 10.0f};
        form.fn(4, spec, limits, 1.0f);
        EXPECT_EQ(spec[0], 3.0f) << form.name;
        EXPECT_EQ(spec[1], 4.0f) << form.name;

        float loud[4] = {3.0f, 4.0f, 0.0f, 0.0f};
        float low[4] = {2.5f, 2.5f, 2.5f, 2.5f};
        form.fn(4, loud, low, 1.0f);
        EXPECT_NEAR(loud[0], 1.5f, 1.5 * form.tolerance) << form.name;
        EXPECT_NEAR(loud[1], 2.0f, 2.0 * form.tolerance) << form.name;

        float scaled[4] = {3.0f, 4.0f, 0.0f, 0.0f};
        form.fn(4, scaled, limits, 0.25f);  // limit 10 * 0.25 = 2.5
        EXPECT_NEAR(scaled[0], 1.5f, 1.5 * form.tolerance) << form.name;
        EXPECT_NEAR(scaled[1], 2.0f, 2.0 * form.tolerance) << form.name;
    }
}

TEST(BinLimiter, ZeroBinsStayZeroInEveryForm) {
    for (const Form& form : kTableForms) {
        float spec[8] = {};
        float limits[8] = {};
        form.fn(8, spec, limits, 1.0f);
        for (float v : spec) EXPECT_EQ(v, 0.0f) << form.name;
    }
    for (const Form& form : kRefForms) {
        float spec[8] = {};
        float ref[8] = {};
        form.fn(8, spec, ref, 1.0f);
        for (float v : spec) EXPECT_EQ(v, 0.0f) << form.name;
    }
}

TEST(BinLimiter, NanLimitLeavesTheBinAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Form& form : kTableForms) {
        float spec[4] = {3.0f, 4.0f, -1.0f, 2.0f};
        float limits[4] = {nan, nan, nan, nan};
        form.fn(4, spec, limits, 1.0f);
        EXPECT_EQ(spec[0], 3.0f) << form.name;
        EXPECT_EQ(spec[1], 4.0f) << form.name;
        EXPECT_EQ(spec[3], 2.0f) << form.name;
    }
}

// The table holds the limit of bin k at position 2k only; whatever stands at
// 2k + 1 must not change the result, so the phase of a limited bin is kept.
TEST(BinLimiter, FastFormKeepsThePhaseWhateverTheOddTableEntries) {
    float spec[4] = {3.0f, 4.0f, -6.0f, 8.0f};
    float limits[4] = {2.5f, 1000.0f, 5.0f, 0.001f};
    limit_bin_magnitudes_fast(4, spec, limits, 1.0f);
    EXPECT_NEAR(spec[0] / spec[1], 0.75f, 1e-6f);
    EXPECT_NEAR(spec[2] / spec[3], -0.75f, 1e-6f);
    EXPECT_NEAR(std::hypot(spec[0], spec[1]), 2.5f, 2.5f * 5e-3f);
    EXPECT_NEAR(std::hypot(spec[2], spec[3]), 5.0f, 5.0f * 5e-3f);
}

// Every form writes only inside `count`: the floats after it, and in the
// reference fast form the count % 4 floats after the last whole group, keep
// their values.
TEST(BinLimiter, NothingBeyondTheCoveredFloatsChanges) {
    struct Case {
        int count;
        int exact_end;  // floats limited by the exact forms and the table fast form
        int ref_fast_end;
    };
    for (Case c : {Case{10, 10, 8}, Case{7, 6, 4}, Case{8, 8, 8}, Case{3, 2, 0}, Case{1, 0, 0}, Case{0, 0, 0}}) {
        const int total = 24;
        for (int f = 0; f < 2; f++) {
            const Form& form = kTableForms[f];
            std::vector<float> spec(total, 100.0f), limits(total, 1.0f);
            form.fn(c.count, spec.data(), limits.data(), 1.0f);
            for (int i = 0; i < total; i++) {
                if (i < c.exact_end) {
                    EXPECT_NEAR(spec[i], 100.0f / std::sqrt(20000.0f), 0.5f) << form.name << " count " << c.count << " i " << i;
                } else {
                    EXPECT_EQ(spec[i], 100.0f) << form.name << " count " << c.count << " i " << i;
                }
            }
        }
        for (int f = 0; f < 2; f++) {
            const Form& form = kRefForms[f];
            const int end = f == 0 ? c.exact_end : c.ref_fast_end;
            std::vector<float> spec(total, 100.0f), ref(total, 1.0f);
            form.fn(c.count, spec.data(), ref.data(), 1.0f);
            for (int i = 0; i < total; i++) {
                if (i < end) {
                    EXPECT_NEAR(spec[i], 1.0f, 0.01f) << "ref " << form.name << " count " << c.count << " i " << i;
                } else {
                    EXPECT_EQ(spec[i], 100.0f) << "ref " << form.name << " count " << c.count << " i " << i;
                }
            }
        }
    }
}

TEST(BinLimiter, ReferenceEqualToTheSpectrum) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    std::vector<float> original(64);
    for (float& v : original) v = dist(rng);
    for (const Form& form : kRefForms) {
        std::vector<float> spec = original;
        form.fn(64, spec.data(), original.data(), 1.0f);
        for (int i = 0; i < 64; i++) EXPECT_NEAR(spec[i], original[i], std::fabs(original[i]) * form.tolerance) << form.name;

        spec = original;
        form.fn(64, spec.data(), original.data(), 0.5f);
        for (int i = 0; i < 64; i++) {
            EXPECT_NEAR(spec[i], 0.5f * original[i], std::fabs(original[i]) * form.tolerance) << form.name << " i " << i;
        }
    }
}

// Exact and fast forms over bins from far below to far above their limits
// (magnitudes well above the floors, where the two forms differ by design).
TEST(BinLimiter, FastAndExactFormsAgreeWithinTheEstimatePrecision) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> exponent(-2.0f, 9.0f);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    const int count = 2 * 4097;  // N + 2 for N = 8,192
    std::vector<float> spec(count), limits(count), ref(count);
    for (int k = 0; k < count / 2; k++) {
        float mag = std::pow(10.0f, exponent(rng));
        float phi = angle(rng);
        spec[2 * k] = mag * std::cos(phi);
        spec[2 * k + 1] = mag * std::sin(phi);
        limits[2 * k] = limits[2 * k + 1] = std::pow(10.0f, exponent(rng));
        float ref_mag = std::pow(10.0f, exponent(rng));
        ref[2 * k] = ref_mag * std::cos(phi + 1.0f);
        ref[2 * k + 1] = ref_mag * std::sin(phi + 1.0f);
    }
    for (float scale : {1.0f, 0.7f}) {
        std::vector<float> exact = spec, fast = spec;
        limit_bin_magnitudes(count, exact.data(), limits.data(), scale);
        limit_bin_magnitudes_fast(count, fast.data(), limits.data(), scale);
        for (int i = 0; i < count; i++) {
            ASSERT_NEAR(fast[i], exact[i], 5e-3 * std::fabs(spec[i])) << "scale " << scale << " i " << i;
        }

        exact = spec;
        fast = spec;
        limit_bin_magnitudes_ref(count, exact.data(), ref.data(), scale);
        limit_bin_magnitudes_ref_fast(count, fast.data(), ref.data(), scale);
        for (int i = 0; i < count - 2; i++) {
            ASSERT_NEAR(fast[i], exact[i], 5e-3 * std::fabs(spec[i])) << "ref, scale " << scale << " i " << i;
        }
    }
}

TEST(BinLimiter, ReciprocalSquareRootEstimateStaysWithinItsStatedError) {
    double worst = 0.0;
    for (double x = 1e-11; x < 1e30; x *= 1.0137) {
        float xf = static_cast<float>(x);
        double exact = 1.0 / std::sqrt(static_cast<double>(xf));
        worst = std::max(worst, std::fabs(rsqrt_estimate(xf) * 1.0 - exact) / exact);
    }
    EXPECT_LT(worst, 2e-3);
}

// Values of every kind for the bit-for-bit cases: zeros, a power below the
// floor, a subnormal part, infinities, a NaN and a near-overflow.
const float kSpecials[] = {0.0f, -0.0f, 1e-7f, 1e-41f, INFINITY, -INFINITY, NAN, 3e38f};

// A linear congruential step of `seed`, as a float in [0, 1).
float NextUniform(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
}

// The two rows hold the same bits, float by float.
void ExpectSameBits(const std::vector<float>& lanes, const std::vector<float>& one_by_one) {
    ASSERT_EQ(lanes.size(), one_by_one.size());
    for (size_t i = 0; i < lanes.size(); i++) {
        uint32_t a, b;
        std::memcpy(&a, &lanes[i], 4);
        std::memcpy(&b, &one_by_one[i], 4);
        ASSERT_EQ(a, b) << "float " << i << ": " << lanes[i] << " vs " << one_by_one[i];
    }
}

}  // namespace

// The reference form in lane groups (eight bins where the build has eight
// lanes, then four) gives the bits of the bin-by-bin form.
TEST(BinLimiter, LaneReferenceFormMatchesTheBinByBinFormBitForBit) {
    // Spectra and references of every kind of value: ordinary bins above and
    // below their reference, zeros, powers below the floor, subnormal parts,
    // infinities and NaNs (whose groups go bin by bin), and counts that end
    // inside a group of four bins or inside a bin pair.
    uint32_t seed = 99;
    const auto uniform = [&seed] { return NextUniform(seed); };
    const float* specials = kSpecials;
    for (int32_t count : {4, 8, 16, 18, 30, 1026, 2050}) {
        SCOPED_TRACE(count);
        for (int32_t round = 0; round < 8; round++) {
            std::vector<float> spectrum(count), reference(count);
            for (int32_t i = 0; i < count; i++) {
                spectrum[i] = (uniform() * 2.0f - 1.0f) * 1000.0f;
                reference[i] = (uniform() * 2.0f - 1.0f) * 600.0f;
                if (uniform() < 0.02f) spectrum[i] = specials[seed % 8];
                if (uniform() < 0.02f) reference[i] = specials[(seed >> 3) % 8];
            }
            const float scale = round % 2 ? 0.7f : 1.3f;
            std::vector<float> lanes = spectrum, one_by_one = spectrum;
            limit_bin_magnitudes_ref_fast(count, lanes.data(), reference.data(), scale);
            limit_bin_magnitudes_ref_fast_scalar((count / 4) * 4, one_by_one.data(), reference.data(), scale);
            ExpectSameBits(lanes, one_by_one);
            if (HasFatalFailure()) return;
        }
    }
}

// The lane groups leave a group alone when every bin lies clearly below its
// limit; that relies on the refined estimate's error, here over every
// mantissa of an even and an odd exponent (the estimate depends on nothing
// else for normal inputs).
TEST(BinLimiter, RefinedEstimateErrorOverEveryMantissaIsFarInsideTheSkipMargin) {
    double worst = 0.0;
    for (uint32_t exponent : {127u, 128u}) {
        for (uint32_t m = 0; m < (1u << 23); m++) {
            const uint32_t bits = (exponent << 23) | m;
            float x;
            std::memcpy(&x, &bits, 4);
            const double exact = 1.0 / std::sqrt(static_cast<double>(x));
            worst = std::max(worst, std::fabs(rsqrt_estimate(x) - exact) / exact);
        }
    }
    EXPECT_LT(worst, 3e-5);
}

// The table fast form in lane groups gives the bits of the bin-by-bin form
// (one bin a call), also for bins a hair below, at and above their limits,
// where the groups decide to skip or to compute, and for special values.
TEST(BinLimiter, TableFastFormGroupsMatchTheBinByBinFormBitForBit) {
    uint32_t seed = 7;
    const auto uniform = [&seed] { return NextUniform(seed); };
    const float* specials = kSpecials;
    const float ratios[] = {0.5f, 0.99f, 0.9994f, 0.9995f, 0.9996f, 1.0f, 1.0004f, 1.001f, 1.5f, 40.0f};
    for (int32_t count : {16, 18, 30, 1026, 2050}) {
        SCOPED_TRACE(count);
        for (int32_t round = 0; round < 8; round++) {
            std::vector<float> spectrum(count), limits(count);
            const float scale = round % 2 ? 0.7f : 1.0f;
            for (int32_t k = 0; k + 1 < count; k += 2) {
                spectrum[k] = (uniform() * 2.0f - 1.0f) * 1000.0f;
                spectrum[k + 1] = (uniform() * 2.0f - 1.0f) * 1000.0f;
                const float magnitude = std::sqrt(spectrum[k] * spectrum[k] + spectrum[k + 1] * spectrum[k + 1]);
                // Most groups all below their limits (skipped), some with a
                // bin near or above its limit.
                const float ratio = round < 4 ? (uniform() < 0.9f ? 40.0f : ratios[seed % 10]) : ratios[seed % 10];
                limits[k] = magnitude * ratio / scale;
                limits[k + 1] = -1.0f;  // odd entries are not read
                if (uniform() < 0.02f) spectrum[k] = specials[seed % 8];
                if (uniform() < 0.02f) limits[k] = specials[(seed >> 3) % 8];
            }
            std::vector<float> lanes = spectrum, one_by_one = spectrum;
            limit_bin_magnitudes_fast(count, lanes.data(), limits.data(), scale);
            for (int32_t k = 0; k + 1 < count; k += 2) {
                limit_bin_magnitudes_fast(2, one_by_one.data() + k, limits.data() + k, scale);
            }
            ExpectSameBits(lanes, one_by_one);
            if (HasFatalFailure()) return;
        }
    }
}
