// The fast estimate forms of the clipper's inner loops against the reference
// emulation, bit for bit: every exponent with a spread of mantissas (and the
// edges of each table step), both signs, and the special values; the
// four-lane form (and the eight-lane magnitude estimate) with groups that
// mix fast and slow lanes. The bin limiter's
// groups of four and eight bins against the same bins limited one at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/core/numeric_estimates.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/clipper/estimate_fast.h"

namespace {

using clip_estimates::bits_of;
using clip_estimates::float_of;

// Same bits, or both NaN.
bool same(float a, float b) { return bits_of(a) == bits_of(b) || (a != a && b != b); }

// Inputs: all 512 sign/exponent fields with mantissas on a stride, the first
// and last mantissa of every 2^15 step, and the special values.
std::vector<float> sample_inputs() {
    std::vector<float> v;
    for (uint32_t se = 0; se < 512; se++) {
        for (uint32_t m = 0; m < (1u << 23); m += 4093) v.push_back(float_of((se << 23) | m));
        for (uint32_t step = 0; step < 256; step++) {
            v.push_back(float_of((se << 23) | (step << 15)));
            v.push_back(float_of((se << 23) | (step << 15) | 0x7FFFu));
        }
    }
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(), 1.0f, 0.5f, 2.0f};
    for (float s : specials) v.push_back(s);
    return v;
}

TEST(ClipEstimates, FastFormsGiveTheReferenceBits) {
    const std::vector<float> in = sample_inputs();
    int64_t bad_recip = 0, bad_rsqrt = 0, bad_magnitude = 0;
    for (float x : in) {
        if (!same(clip_estimates::recip(x), reciprocal_estimate(x))) bad_recip++;
        if (!same(clip_estimates::rsqrt(x), reciprocal_sqrt_estimate(x))) bad_rsqrt++;
        if (!same(clip_estimates::magnitude(x), reciprocal_estimate(reciprocal_sqrt_estimate(x)))) bad_magnitude++;
    }
    EXPECT_EQ(bad_recip, 0);
    EXPECT_EQ(bad_rsqrt, 0);
    EXPECT_EQ(bad_magnitude, 0);
#if defined(__GNUC__) || defined(__clang__)
    // Groups of four consecutive inputs: most are all-normal groups, the rest
    // mix in zeros, denormals, huge values, infinities or NaN.
    int64_t bad_lanes = 0;
    for (size_t i = 0; i + 4 <= in.size(); i += 3) {
        const Simd4Native::V x = {in[i], in[i + 1], in[i + 2], in[i + 3]};
        const Simd4Native::V r = clip_estimates::recip4(x);
        const Simd4Native::V q = clip_estimates::rsqrt4(x);
        for (int j = 0; j < 4; j++) {
            bad_lanes += same(r[j], reciprocal_estimate(x[j])) ? 0 : 1;
            bad_lanes += same(q[j], reciprocal_sqrt_estimate(x[j])) ? 0 : 1;
        }
    }
    EXPECT_EQ(bad_lanes, 0);
#endif
#if defined(KV_SIMD8) && defined(__AVX2__)
    // The same for the eight-lane magnitude estimate.
    int64_t bad_lanes8 = 0;
    for (size_t i = 0; i + 8 <= in.size(); i += 5) {
        Simd8Native::V x;
        for (int j = 0; j < 8; j++) x[j] = in[i + j];
        const Simd8Native::V m = clip_estimates::magnitude8(x);
        for (int j = 0; j < 8; j++) bad_lanes8 += same(m[j], reciprocal_estimate(reciprocal_sqrt_estimate(x[j]))) ? 0 : 1;
    }
    EXPECT_EQ(bad_lanes8, 0);
#endif
}

TEST(ClipEstimates, BinLimiterGroupsMatchBinByBin) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 40);
    const float inf = std::numeric_limits<float>::infinity();
    // Rounds with special values (most groups go bin by bin) and rounds of
    // plain values only (whole groups in lanes).
    for (int32_t round = 0; round < 800; round++) {
        const bool specials = round < 400;
        const int32_t count = 1 + round % 67;  // odd counts and partial groups too
        const float mag = std::pow(10.0f, static_cast<float>(round % 50) - 25.0f);
        std::vector<float> s(count + 2), lim(count + 2);
        for (float& x : s) {
            const int p = specials ? pick(rng) : 5;
            x = p == 0 ? std::numeric_limits<float>::quiet_NaN() : p == 1 ? inf : p == 2 ? 1e-42f : p == 3 ? 0.0f
                : p == 4 ? 3e19f : u(rng) * mag;
        }
        for (float& x : lim) x = pick(rng) == 0 ? std::numeric_limits<float>::quiet_NaN() : std::fabs(u(rng)) * mag;
        std::vector<float> whole = s, single = s;
        limit_bin_magnitudes_fast(count, whole.data(), lim.data(), 0.8f);
        for (int32_t k = 0; k < count / 2; k++) limit_bin_magnitudes_fast(2, single.data() + 2 * k, lim.data() + 2 * k, 0.8f);
        for (size_t i = 0; i < s.size(); i++) ASSERT_TRUE(same(whole[i], single[i])) << round << " " << i;
    }
}

}  // namespace
