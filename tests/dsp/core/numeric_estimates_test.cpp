// Estimates against the published integer algorithm, restated here from its
// description in terms of frexp (independent of the bit handling of the
// header), plus the IEEE min/max and conversion rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/core/numeric_estimates.h"

namespace {

uint32_t Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

float FromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

// |x| = m * 2^e with m in [1, 2), for a finite non-zero float (exact in double).
void Split(float x, double& m, int& e) {
    m = std::frexp(std::fabs(static_cast<double>(x)), &e);  // [0.5, 1)
    m *= 2.0;
    e -= 1;
}

double RecipReference(float x) {
    double m;
    int e;
    Split(x, m, e);
    if (e < -128) return std::copysign(INFINITY, x);
    const int s = static_cast<int>(std::floor(m * 256.0));
    const int a = 2 * s + 1;
    const int b = (1 << 19) / a;
    const int r = (b + 1) / 2;
    return std::copysign(std::ldexp(r / 256.0, -(e + 1)), x);
}

double RsqrtReference(float x) {
    double m;
    int e;
    Split(x, m, e);
    const bool even = (e % 2) == 0;
    const int s = static_cast<int>(std::floor(m * (even ? 128.0 : 256.0)));
    const long long a = s < 256 ? 2 * s + 1 : 2 * (s | 1);
    // b: the least integer from 512 on with a * (b + 1)^2 >= 2^28. The square
    // root puts it within a step or two; the exact integer comparisons settle it.
    long long b = std::max(512LL, static_cast<long long>(std::sqrt(static_cast<double>(1LL << 28) / a)) - 2);
    while (b > 512 && a * b * b >= (1LL << 28)) b--;
    while (a * (b + 1) * (b + 1) < (1LL << 28)) b++;
    const long long r = (b + 1) / 2;
    return std::ldexp(r / 256.0, static_cast<int>(std::floor(-(e + 1) / 2.0)));
}

TEST(NumericEstimates, WorkedValuesAreBitExact) {
    struct Case {
        float x, recip, rsqrt;
    };
    const Case cases[] = {{1.0f, 0.998046875f, 0.998046875f},
                          {2.0f, 0.4990234375f, 0.705078125f},
                          {4.0f, 0.24951171875f, 0.4990234375f}};
    for (const Case& c : cases) {
        EXPECT_EQ(Bits(reciprocal_estimate(c.x)), Bits(c.recip)) << c.x;
        EXPECT_EQ(Bits(reciprocal_sqrt_estimate(c.x)), Bits(c.rsqrt)) << c.x;
    }
    EXPECT_EQ(Bits(reciprocal_estimate(0.0f)), Bits(INFINITY));
    EXPECT_EQ(Bits(reciprocal_estimate(-0.0f)), Bits(-INFINITY));
    EXPECT_EQ(Bits(reciprocal_sqrt_estimate(0.0f)), Bits(INFINITY));
    EXPECT_EQ(Bits(reciprocal_sqrt_estimate(-0.0f)), Bits(-INFINITY));
}

TEST(NumericEstimates, SpecialOperands) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(reciprocal_estimate(nan)));
    EXPECT_TRUE(std::isnan(reciprocal_sqrt_estimate(nan)));
    EXPECT_EQ(Bits(reciprocal_estimate(INFINITY)), Bits(0.0f));
    EXPECT_EQ(Bits(reciprocal_estimate(-INFINITY)), Bits(-0.0f));
    EXPECT_EQ(Bits(reciprocal_sqrt_estimate(INFINITY)), Bits(0.0f));
    EXPECT_TRUE(std::isnan(reciprocal_sqrt_estimate(-1.0f)));
    EXPECT_TRUE(std::isnan(reciprocal_sqrt_estimate(-INFINITY)));
    // Below 2^-128 the reciprocal overflows.
    EXPECT_EQ(reciprocal_estimate(FromBits(0x00100000u)), INFINITY);   // 2^-129
    EXPECT_EQ(reciprocal_estimate(-FromBits(0x00000001u)), -INFINITY); // smallest denormal
    // 2^-128 itself is still finite; the largest floats give denormal results.
    EXPECT_TRUE(std::isfinite(reciprocal_estimate(FromBits(0x00200000u))));
    const float big = FromBits(0x7F7FFFFFu);
    EXPECT_EQ(static_cast<double>(reciprocal_estimate(big)), RecipReference(big));
    EXPECT_GT(reciprocal_estimate(big), 0.0f);
}

// Every mantissa at an even and an odd exponent, in the normal and the
// denormal range, and against the exact functions within 2^-8.
TEST(NumericEstimates, MantissaSweepMatchesPublishedAlgorithm) {
    const uint32_t exponents[] = {127, 128, 1, 2, 200, 253};  // biased
    int mismatches = 0;
    double worst_recip = 0.0, worst_rsqrt = 0.0;
    for (uint32_t be : exponents) {
        for (uint32_t frac = 0; frac < (1u << 23); frac += 3) {
            const float x = FromBits((be << 23) | frac);
            const float r = reciprocal_estimate(x);
            const float q = reciprocal_sqrt_estimate(x);
            if (static_cast<double>(r) != RecipReference(x)) mismatches++;
            if (static_cast<double>(q) != RsqrtReference(x)) mismatches++;
            if (static_cast<double>(-r) != RecipReference(-x)) mismatches++;
            worst_recip = std::max(worst_recip, std::fabs(r * static_cast<double>(x) - 1.0));
            worst_rsqrt = std::max(worst_rsqrt, std::fabs(q * std::sqrt(static_cast<double>(x)) - 1.0));
        }
    }
    // Denormal inputs are normalised first.
    for (uint32_t frac = 1; frac < (1u << 23); frac += 977) {
        const float x = FromBits(frac);
        if (static_cast<double>(reciprocal_estimate(x)) != RecipReference(x)) mismatches++;
        if (static_cast<double>(reciprocal_sqrt_estimate(x)) != RsqrtReference(x)) mismatches++;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_LT(worst_recip, 1.0 / 256.0);
    EXPECT_LT(worst_rsqrt, 1.0 / 256.0);
}

#if defined(__aarch64__)
// On 64-bit Arm the estimates are the processor's own FRECPE and FRSQRTE: the
// emulation must give their bits over the whole float range (every 4,099th
// bit pattern, which meets every exponent, sign and denormal, and the special
// operands). A NaN operand gives a NaN either way (the processor keeps its
// payload, the emulation gives the default NaN).
TEST(NumericEstimates, MatchTheProcessorsEstimateInstructions) {
    int mismatches = 0;
    auto check = [&](uint32_t bits) {
        const float x = FromBits(bits);
        float recip, rsqrt;
        asm("frecpe %s0, %s1" : "=w"(recip) : "w"(x));
        asm("frsqrte %s0, %s1" : "=w"(rsqrt) : "w"(x));
        const float own_recip = reciprocal_estimate(x), own_rsqrt = reciprocal_sqrt_estimate(x);
        const bool same = x != x ? std::isnan(own_recip) && std::isnan(recip) && std::isnan(own_rsqrt) &&
                                       std::isnan(rsqrt)
                                 : Bits(own_recip) == Bits(recip) && Bits(own_rsqrt) == Bits(rsqrt);
        if (!same && ++mismatches <= 5)
            ADD_FAILURE() << std::hex << "operand " << bits << ": reciprocal " << Bits(own_recip) << " against "
                          << Bits(recip) << ", square root " << Bits(own_rsqrt) << " against " << Bits(rsqrt);
    };
    for (uint32_t bits : {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00200000u, 0x001FFFFFu,
                          0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x7FC00000u, 0x7F800001u, 0xBF800000u})
        check(bits);
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) check(static_cast<uint32_t>(bits));
    EXPECT_EQ(mismatches, 0);
}
#endif

TEST(NumericEstimates, StepsAreFused) {
    uint32_t seed = 12345;
    auto rnd = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return 0.5f + static_cast<float>(seed >> 8) / 16777216.0f * 1.5f;
    };
    int unfused_differs = 0;
    for (int i = 0; i < 20000; i++) {
        const float a = rnd(), b = rnd();
        const double p = static_cast<double>(a) * b;  // exact
        EXPECT_EQ(reciprocal_step(a, b), static_cast<float>(2.0 - p));
        EXPECT_EQ(reciprocal_sqrt_step(a, b), static_cast<float>((3.0 - p) * 0.5));
        EXPECT_EQ(fused_multiply_add(a, b, -1.0f), static_cast<float>(p - 1.0));
        volatile float prod = a * b;
        if (2.0f - prod != reciprocal_step(a, b)) unfused_differs++;
    }
    EXPECT_GT(unfused_differs, 0);  // the sweep does reach cases where fusing matters
}

TEST(NumericEstimates, MinMaxNumIgnoreNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(min_num(nan, 2.0f), 2.0f);
    EXPECT_EQ(min_num(2.0f, nan), 2.0f);
    EXPECT_EQ(max_num(nan, -3.0f), -3.0f);
    EXPECT_EQ(max_num(-3.0f, nan), -3.0f);
    EXPECT_TRUE(std::isnan(min_num(nan, nan)));
    EXPECT_EQ(min_num(1.0f, -1.0f), -1.0f);
    EXPECT_EQ(max_num(1.0f, -1.0f), 1.0f);
    EXPECT_EQ(Bits(min_num(0.0f, -0.0f)), Bits(-0.0f));
    EXPECT_EQ(Bits(min_num(-0.0f, 0.0f)), Bits(-0.0f));
    EXPECT_EQ(Bits(max_num(-0.0f, 0.0f)), Bits(0.0f));
    EXPECT_EQ(Bits(max_num(0.0f, -0.0f)), Bits(0.0f));
    EXPECT_EQ(max_num(-INFINITY, 5.0f), 5.0f);
}

// Every pair of a table of edge values (zeros of both signs, infinities, NaNs
// with payloads and signs, denormals, the extreme normals, near-equal
// neighbours) and many random bit patterns, both orders and each with itself.
template <class Check>
void ForEachEdgeAndRandomPair(Check check) {
    const uint32_t edges[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u,
                              0x7FC12345u, 0xFF812345u, 0x7F800001u, 0x00000001u, 0x80000001u, 0x007FFFFFu,
                              0x807FFFFFu, 0x00800000u, 0x80800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800000u,
                              0x3F800001u, 0xBF800000u, 0xBF7FFFFFu, 0x40000000u, 0xC0000000u};
    for (uint32_t a : edges)
        for (uint32_t b : edges) check(a, b);
    uint32_t state = 0x9E3779B9u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int i = 0; i < 2000000; i++) {
        const uint32_t a = next();
        // Every fourth pair shares the exponent and sign, so near-equal and
        // equal operands come up often.
        const uint32_t b = (i & 3) == 0 ? (a & 0xFF800000u) | (next() & 0x0000000Fu) | (a & 0x007FFFF0u) : next();
        check(a, b);
        check(b, a);
        check(a, a);
    }
}

// The branch-free min_num / max_num against the branching reference, bit for
// bit (NaN payloads included).
TEST(NumericEstimates, MinMaxNumMatchReferenceBitForBit) {
    ForEachEdgeAndRandomPair([](uint32_t a, uint32_t b) {
        const float x = FromBits(a), y = FromBits(b);
        ASSERT_EQ(Bits(min_num(x, y)), Bits(numeric_detail::min_num_reference(x, y))) << std::hex << a << " " << b;
        ASSERT_EQ(Bits(max_num(x, y)), Bits(numeric_detail::max_num_reference(x, y))) << std::hex << a << " " << b;
    });
}

// fmin_inline / fmax_inline against the library's std::fmin / std::fmax, bit
// for bit: the library is called through pointers, so that the compiler
// cannot put its own rules in place of the library's.
TEST(NumericEstimates, InlineFminFmaxMatchLibraryBitForBit) {
    float (*volatile library_fmin)(float, float) = [](float x, float y) { return std::fmin(x, y); };
    float (*volatile library_fmax)(float, float) = [](float x, float y) { return std::fmax(x, y); };
    ForEachEdgeAndRandomPair([&](uint32_t a, uint32_t b) {
        const float x = FromBits(a), y = FromBits(b);
        ASSERT_EQ(Bits(fmin_inline(x, y)), Bits(library_fmin(x, y))) << std::hex << a << " " << b;
        ASSERT_EQ(Bits(fmax_inline(x, y)), Bits(library_fmax(x, y))) << std::hex << a << " " << b;
    });
}

TEST(NumericEstimates, SaturatingFloatToUnsigned) {
    struct Case {
        float x;
        uint32_t want;
    };
    const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0u},
                          {-1.0f, 0u},
                          {-0.5f, 0u},
                          {-INFINITY, 0u},
                          {0.0f, 0u},
                          {0.99f, 0u},
                          {2050.3f, 2050u},
                          {4294967040.0f, 4294967040u},
                          {4294967296.0f, 0xFFFFFFFFu},
                          {1e20f, 0xFFFFFFFFu},
                          {INFINITY, 0xFFFFFFFFu}};
    for (const Case& c : cases) EXPECT_EQ(saturating_float_to_unsigned(c.x), c.want) << c.x;
}

}  // namespace
