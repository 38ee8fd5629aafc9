// Tests of the adaptive set-up values: the derivations of adaptive_setup.h on
// their own (case tables with the figures the single-precision arithmetic
// gives; where a power is involved, the double-precision value is shown to be
// a different figure). adaptive_setup_engine_test.cpp checks their use by
// BandGainEngine::SetupParameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "modules/dynamics/kernels/adaptive_setup.h"

namespace {

uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// ---------------------------------------------------------------------------
// Move to target (Rate2) and its ratio factor.

TEST(AdaptiveSetup, MoveToTargetFiguresUseTheSinglePrecisionPower) {
    struct Case {
        float control_rate, ratio, max_speed, dyn_speed, hold, level, knee_db;
        float max_step, speed, ramp_step, target;  // expected (NaN: not checked)
        float rel;                                 // relative tolerance (0: exact)
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        // 48 kHz at decimation 1, ratio 4 (M = 1.3333334).
        {48000.0f, 4.0f, 6.0f, 0.5f, 2.0f, 0.5f, 0.0f, 1.9232433e-5f, 1.3888889e-5f, 1.0416667e-5f, 0.5f, 0.0f},
        // No compression: M = 999.99994.
        {48000.0f, 1.0f, 6.0f, 0.5f, 2.0f, 0.5f, 0.0f, 0.014424323f, 0.010416666f, nan, nan, 0.0f},
        // 44.1 kHz at decimation 16, ratio 4, knee 3 dB (figures to five digits).
        {44100.0f / 16.0f, 4.0f, 6.0f, 0.5f, 2.0f, 0.5f, 3.0f, 0.00033426f, 0.00024187f, 0.00018141f, 0.35397f, 2e-5f},
    };
    for (const Case& c : cases) {
        const float m = AdaptiveRatioFactor(c.ratio, 1.0f, 0, 0);
        const AdaptiveMoveToTarget mv = AdaptiveMoveToTargetValues(c.control_rate, m, c.max_speed, c.dyn_speed, c.hold,
                                                                   c.level, AdaptiveKneeFactor(c.knee_db));
        auto check = [&](float got, float want, const char* what) {
            if (std::isnan(want)) return;
            if (c.rel == 0.0f) {
                EXPECT_EQ(got, want) << what << " at ratio " << c.ratio;
            } else {
                EXPECT_NEAR(got, want, c.rel * want + 1e-9f) << what << " at ratio " << c.ratio;
            }
        };
        check(mv.max_step, c.max_step, "max step");
        check(mv.speed, c.speed, "speed");
        check(mv.ramp_step, c.ramp_step, "ramp step");
        check(mv.level, c.target, "level");
        EXPECT_EQ(mv.on, 1);
    }
    // The first figure is the single-precision power's: computed in double the
    // same formula gives 1.9188e-5, which the kernels must not see.
    const double exact = (std::pow(10.0, 6.0 * 0.05 / 48000.0) - 1.0) * (4.0 / 3.0);
    EXPECT_NEAR(exact, 1.9188e-5, 1e-8);
    const AdaptiveMoveToTarget mv = AdaptiveMoveToTargetValues(48000.0f, AdaptiveRatioFactor(4.0f, 1.0f, 0, 0), 6.0f,
                                                               0.5f, 2.0f, 0.5f, 1.0f);
    EXPECT_GT(std::fabs(mv.max_step - exact), 4e-8);
}

TEST(AdaptiveSetup, RatioFactorAndTheSwitchOfTheMove) {
    EXPECT_EQ(AdaptiveRatioFactor(1000.0f, 1.0f, 0, 0), 1.0f / (1.0f - 1.0f / 1000.0f));
    EXPECT_NEAR(AdaptiveRatioFactor(1000.0f, 1.0f, 0, 0), 1.001001f, 1e-6f);
    EXPECT_EQ(AdaptiveRatioFactor(2.0f, 1.0f, 0, 0), 2.0f);
    // At or below 1.001 (also below 1 and NaN): the largest float below 1000.
    for (float r : {1.001f, 1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(bits_of(AdaptiveRatioFactor(r, 1.0f, 0, 0)), 0x4479FFFFu) << r;
    }
    // The maximum ratio counts unless the progressive ratio is on without its
    // updated variant.
    EXPECT_EQ(AdaptiveRatioFactor(1.0f, 2.0f, 0, 0), 2.0f);
    EXPECT_EQ(AdaptiveRatioFactor(1.0f, 2.0f, 1, 1), 2.0f);
    EXPECT_EQ(bits_of(AdaptiveRatioFactor(1.0f, 2.0f, 1, 0)), 0x4479FFFFu);
    EXPECT_EQ(AdaptiveRatioFactor(2.0f, 1.5f, 3, 2), 2.0f);  // bit 0 only

    // Off: either speed 0, a maximum speed whose power rounds to 1, or a
    // target of 0 (the move would divide by it).
    struct Off {
        float max_speed, dyn_speed, level;
    };
    for (const Off& o : {Off{0.0f, 0.5f, 0.5f}, Off{6.0f, 0.0f, 0.5f}, Off{-1.0f, 0.5f, 0.5f}, Off{0.02f, 0.5f, 0.5f},
                         Off{6.0f, 0.5f, 0.0f}, Off{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f}}) {
        const AdaptiveMoveToTarget mv = AdaptiveMoveToTargetValues(48000.0f, 2.0f, o.max_speed, o.dyn_speed, 1.0f,
                                                                   o.level, 1.0f);
        EXPECT_EQ(mv.on, 0) << o.max_speed << " " << o.dyn_speed << " " << o.level;
    }
    // 0.02 dB/s: the power is exactly 1 in single precision.
    EXPECT_EQ(AdaptiveMoveToTargetValues(48000.0f, 2.0f, 0.02f, 0.5f, 1.0f, 0.5f, 1.0f).max_step, 0.0f);
    // The hold time is floored at 1 ms.
    EXPECT_EQ(AdaptiveMoveToTargetValues(48000.0f, 2.0f, 6.0f, 0.5f, 0.0f, 0.5f, 1.0f).ramp_step,
              1.0f / (0.001f * 48000.0f));
    // At 3000 control samples per second a hold of 0 ramps in three samples.
    EXPECT_EQ(AdaptiveMoveToTargetValues(3000.0f, 2.0f, 6.0f, 0.5f, 0.0f, 0.5f, 1.0f).ramp_step, 0.33333331f);
}

// ---------------------------------------------------------------------------
// Window.

TEST(AdaptiveSetup, SquareWindowSettingGivesShapeAndParity) {
    struct Case {
        int32_t v, mode;
        uint8_t odd;
    };
    const Case cases[] = {{0, 0, 0},  {1, 1, 1},  {2, -1, 0}, {3, -1, 1}, {5, 0, 1},
                          {4, 0, 0},  {6, 0, 0},  {7, 0, 1},  {-1, 0, 1}, {INT32_MIN, 0, 0}};
    for (const Case& c : cases) {
        const AdaptiveSquareWindow w = AdaptiveSquareWindowFlags(c.v);
        EXPECT_EQ(w.mode, c.mode) << c.v;
        EXPECT_EQ(w.odd, c.odd) << c.v;
    }
}

TEST(AdaptiveSetup, WindowCentreWeightAndFallCut) {
    struct Case {
        float speed, weight, cut;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{0.0f, 0.0f, 0.6000000238f},  {0.1f, 0.1f, 0.5366563201f}, {0.25f, 0.25f, 0.4242641032f},
                          {0.4f, 0.4f, 0.2683281600f}, {0.5f, 0.5f, 0.0f},          {nan, 0.5f, 0.0f},
                          {0.7f, 0.5f, 0.0f}};
    for (const Case& c : cases) {
        const AdaptiveWindowCentre w = AdaptiveWindowCentreValues(c.speed);
        EXPECT_EQ(w.weight, c.weight) << c.speed;
        EXPECT_EQ(w.fall_cut, c.cut) << c.speed;
        // The cut is the double-precision root of the single-precision difference.
        const double want = std::sqrt(static_cast<double>(0.5f - w.weight)) * 0.8485281856632771;
        EXPECT_EQ(w.fall_cut, static_cast<float>(want)) << c.speed;
    }
    // Window ratio: exactly 1 below 1.001.
    EXPECT_EQ(AdaptiveWindowRatio(0.0f), 1.0f);
    EXPECT_EQ(AdaptiveWindowRatio(0.017f), 1.0f);
    EXPECT_NEAR(AdaptiveWindowRatio(12.0f), std::pow(10.0, 0.3), 1e-6);
    EXPECT_EQ(AdaptiveKneeFactor(20.0f), 4.0f);
}

// ---------------------------------------------------------------------------
// Intellilimit.

TEST(AdaptiveSetup, IntellilimitSwitchOffsetAndSpeedup) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float offset, speed, downspeed, scale, divider;
        uint8_t on;
        float stored, stored_sq, base, speedup;
    };
    const Case cases[] = {
        {1024.0f, 5.0f, 30.0f, 1.0f, 1.0f, 0, 1.024e9f, 1.048576e18f, 7.5f, 1.0f},
        {5000.0f, 5.0f, 30.0f, 1.0f, 1.0f, 0, 1.024e9f, 1.048576e18f, 7.5f, 1.0f},
        {1023.9f, 5.0f, 30.0f, 1.0f, 1.0f, 1, 1023.9f, 1023.9f * 1023.9f, 7.5f, 1.0f},
        {2.0f, 1.0f, 30.0f, 1.0f, 1.0f, 1, 2.0f, 4.0f, 7.5f, 1.875f},
        {2.0f, 5.0f, 30.0f, 1.0f, 1.0f, 1, 2.0f, 4.0f, 7.5f, 1.0f},    // 0.375: the factor stays 1
        {2.0f, 0.0f, 30.0f, 1.0f, 1.0f, 1, 2.0f, 4.0f, 7.5f, inf},     // speed 0: +infinity
        {2.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1, 2.0f, 4.0f, 0.0f, 1.0f},     // 0 / 0: maxNum gives 1
        {2.0f, 1.0f, 30.0f, 1.0f, 20.0f, 1, 2.0f, 4.0f, 0.375f, 1.0f},  // the alternative divider
        {2.0f, 1.0f, 30.0f, 1.0f, 0.5f, 1, 2.0f, 4.0f, 7.5f, 1.875f},  // divider floored at 1
    };
    for (const Case& c : cases) {
        const AdaptiveIntellilimit il = AdaptiveIntellilimitValues(c.offset, c.speed, c.downspeed, c.scale, c.divider);
        EXPECT_EQ(il.on, c.on) << c.offset;
        EXPECT_EQ(il.offset, c.stored) << c.offset;
        EXPECT_EQ(il.offset_sq, c.stored_sq) << c.offset;
        EXPECT_EQ(il.attack_base, c.base) << c.offset;
        EXPECT_EQ(il.speedup, c.speedup) << c.offset << " speed " << c.speed;
    }
}

// ---------------------------------------------------------------------------
// Green-line hold.

TEST(AdaptiveSetup, HoldRampStepAndStart) {
    // Defaults 10 s / 2 s: no rise, start -5.
    AdaptiveHold h = AdaptiveHoldValues(10.0f, 2.0f, 3000.0f);
    EXPECT_EQ(h.step, 0.0f);
    EXPECT_EQ(h.start, -5.0f);
    // 0.1 H beats R: H = 5, R = 0.2 -> R' = 0.5.
    h = AdaptiveHoldValues(5.0f, 0.2f, 3000.0f);
    EXPECT_EQ(h.step, 1.0f / (0.5f * 3000.0f));
    EXPECT_EQ(h.start, -10.0f);
    // H = 1, R = 0: start -10 and fully open after 1.1 s of release samples.
    h = AdaptiveHoldValues(1.0f, 0.0f, 3000.0f);
    EXPECT_EQ(h.start, -10.0f);
    float v = h.start;
    int n = 0;
    while (v < 1.0f && n < 100000) {
        v = std::min(v + h.step, 1.0f);
        n++;
    }
    EXPECT_NEAR(n, 3300, 1);
    // H = R = 0: the plain formula gives a NaN start and an infinite step;
    // here the gate is open at once.
    h = AdaptiveHoldValues(0.0f, 0.0f, 3000.0f);
    EXPECT_TRUE(std::isfinite(h.step));
    EXPECT_EQ(h.start, 1.0f);
    EXPECT_GE(std::min(h.start + h.step, 1.0f), 1.0f);
    // H = 0 with a release time: starts at 0 and opens over R.
    h = AdaptiveHoldValues(0.0f, 2.0f, 3000.0f);
    EXPECT_EQ(h.start, 0.0f);
    EXPECT_EQ(h.step, 1.0f / 6000.0f);
}

// ---------------------------------------------------------------------------
// Control rate and the lane coefficients.

TEST(AdaptiveSetup, DecimationChoice) {
    // Peak mode 0 with the intellilimit peak mode off: always 16.
    for (int32_t request : {-3, 0, 1, 2, 3, 4, 5, 9}) {
        EXPECT_EQ(AdaptiveControlShift(0, 0, request), 4) << request;
        EXPECT_EQ(AdaptiveControlShift(0, 2, request), 4) << request;  // bit 0 only
    }
    struct Case {
        int32_t request, shift;
    };
    for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 3}, Case{5, 4},
                          Case{100, 4}}) {
        EXPECT_EQ(AdaptiveControlShift(1, 0, c.request), c.shift) << c.request;
        EXPECT_EQ(AdaptiveControlShift(0, 1, c.request), c.shift) << c.request;
        EXPECT_EQ(AdaptiveControlShift(-7, 0, c.request), c.shift) << c.request;
    }
}

TEST(AdaptiveSetup, LaneCoefficientsKeepTheirTimeConstantsAtEveryRateAndDecimation) {
    const float variance_time = 2.7f;
    const double lane_divisor[4] = {6.4, 3.2, 1.6, 0.8};  // time constant = t / divisor
    for (float fs : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int32_t d : {1, 2, 4, 8, 16}) {
            float c[4];
            AdaptiveLaneCoefficients(fs, d, variance_time, c);
            const float n = 256000.0f / (fs * 2.0f * variance_time);
            const float rates[4] = {0.0008f, 0.0004f, 0.0002f, 0.0001f};
            for (int j = 0; j < 4; j++) {
                // The single-precision power of the formula, bit for bit.
                EXPECT_EQ(c[j], 1.0f - std::pow(1.0f - rates[j] * n, static_cast<float>(d) / 16.0f)) << fs << " " << d;
                // Time constant in seconds: D / (fs * -ln(1 - c)).
                const double tau = d / (fs * -std::log(1.0 - c[j]));
                EXPECT_NEAR(tau, variance_time / lane_divisor[j], 0.01 * variance_time / lane_divisor[j])
                    << fs << " " << d << " lane " << j;
            }
        }
    }
    // Below 0.05 s the time is 0.1 s (t = 0.1, not 2 x 0.04).
    float a[4], b[4];
    AdaptiveLaneCoefficients(48000.0f, 16, 0.04f, a);
    AdaptiveLaneCoefficients(48000.0f, 16, 0.05f, b);
    for (int j = 0; j < 4; j++) EXPECT_EQ(a[j], b[j]);
    EXPECT_EQ(AdaptiveDetectionRate(16, 1.0f), 1.0f - std::pow(1.0f - 0.0001f, 1.0f));
    EXPECT_EQ(AdaptiveDetectionRate(16, 0.0f), 0.0f);
}

// ---------------------------------------------------------------------------
// Gates and the release ramp.

TEST(AdaptiveSetup, GatePairs) {
    // The raw soft level decides: the default 512 is on, although the scaled
    // level (about 0.016) is below 0.3.
    const float k = AdaptiveKneeFactor(0.5f);
    AdaptiveGatePair g = AdaptiveInputGate(0.0f, 512.0f, k);
    EXPECT_EQ(g.on, 1);
    EXPECT_LT(512.0f * k / 32768.0f, 0.3f);
    EXPECT_EQ(g.low, 0.0f);
    EXPECT_EQ(g.high, 512.0f * k / 32768.0f);
    // Hard above soft: the slowdown level sits just above the freeze level.
    g = AdaptiveInputGate(1000.0f, 512.0f, 1.0f);
    EXPECT_EQ(g.low, 1000.0f / 32768.0f);
    EXPECT_EQ(g.high, 1000.0f / 32768.0f + 1e-5f);
    g = AdaptiveInputGate(1000.0f, 0.3f, 1.0f);
    EXPECT_EQ(g.on, 0);
    EXPECT_EQ(g.low, -10000.0f);
    EXPECT_EQ(g.high, 0.3f / 32768.0f);

    g = AdaptiveGreenLineGate(0.2f, 0.5f);
    EXPECT_EQ(g.on, 1);
    EXPECT_EQ(g.low, 0.2f);
    EXPECT_EQ(g.high, 0.5f);
    g = AdaptiveGreenLineGate(0.6f, 0.5f);
    EXPECT_EQ(g.high, 0.6f + 1e-5f);
    g = AdaptiveGreenLineGate(0.6f, 0.0f);
    EXPECT_EQ(g.on, 0);
    EXPECT_EQ(g.low, -10000.0f);
    EXPECT_EQ(g.high, 0.0f);

    // Release ramp: 1 without a hold, or on route A with the switch clear.
    EXPECT_EQ(AdaptiveReleaseRampStep(0, 0, 0.0f, 3000.0f), 1.0f);
    EXPECT_EQ(AdaptiveReleaseRampStep(0, 0, -5.0f, 3000.0f), 1.0f);
    EXPECT_EQ(AdaptiveReleaseRampStep(1, 0, 100.0f, 3000.0f), 1.0f);
    EXPECT_EQ(AdaptiveReleaseRampStep(1, 1, 100.0f, 3000.0f), 999.99994f / (100.0f * 3000.0f) * 0.33333334f);
    EXPECT_EQ(AdaptiveReleaseRampStep(0, 0, 100.0f, 3000.0f), 999.99994f / (100.0f * 3000.0f) * 0.33333334f);
}

}  // namespace
