// Tests of the per-sample laws of adaptive_laws.h: the fast gain, the peak
// limit, the move to target, the route A1 and route A0,B1,Peak0 fall and rise
// forms, and the gain-attack factor and pressure release of the shared
// intellilimit-peak builds. Figures are the worked samples of the design,
// evaluated in single precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "modules/dynamics/kernels/adaptive_laws.h"
#include "modules/dynamics/kernels/adaptive_setup.h"

namespace {

constexpr float kOff = 1.024e9f;  // intellilimit threshold while off
constexpr auto kSq = AdaptiveFallLaw::Squared;
constexpr auto kLin = AdaptiveFallLaw::Linear;

// ---------------------------------------------------------------------------
// Fast gain.

TEST(AdaptiveLaws, FastTargetIsCappedAtSixteen) {
    EXPECT_EQ(AdaptiveFastTarget(1000.0f, 2000.0f), 0.5f);
    EXPECT_EQ(AdaptiveFastTarget(1000.0f, 500.0f), 2.0f);
    EXPECT_EQ(AdaptiveFastTarget(1000.0f, 62.5f), 16.0f);
    EXPECT_EQ(AdaptiveFastTarget(1000.0f, 10.0f), 16.0f);
    EXPECT_EQ(AdaptiveFastTarget(1000.0f, 0.0f), 16.0f);
    EXPECT_EQ(AdaptiveFastTarget(1000.0f, std::numeric_limits<float>::quiet_NaN()), 16.0f);
}

TEST(AdaptiveLaws, FastFallAtMostHalvesTheGain) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> ratio(1.0001f, 1e6f), attack(0.0f, 0.999f);
    for (int i = 0; i < 2000; i++) {
        const float g = 1.0f, t = g / ratio(rng), a = attack(rng);
        for (float sq : {AdaptiveFastFall<kSq>(g, t, a * 0.25f, kOff, 1.0f), AdaptiveFastFall<kLin>(g, t, a * 0.5f, kOff, 1.0f),
                         AdaptiveFastFall<kSq>(g, t, a * 0.25f, 1.0f, std::numeric_limits<float>::infinity())}) {
            EXPECT_GE(sq, 0.5f * g);
            EXPECT_LE(sq, g);
        }
    }
    // A far target: exactly half.
    EXPECT_EQ(AdaptiveFastFall<kSq>(1.0f, 0.001f, 0.25f, kOff, 1.0f), 0.5f);
    // Speed 0 of the intellilimit: an infinite factor, the deepest step (also for k = 0).
    EXPECT_EQ(AdaptiveFastFall<kSq>(1.0f, 0.5f, 0.0f, 1.0f, std::numeric_limits<float>::infinity()), 0.5f);
}

// Route comparison at attack 0.01: the fall factor k = new / old - 1 of the
// fast gain on both routes.
TEST(AdaptiveLaws, RouteFallFactorsCompared) {
    const float a = 0.01f;
    auto k_of = [](float before, float after) { return before / after - 1.0f; };
    struct Case {
        float r, k_lin, k_sq;
    };
    for (const Case& c : {Case{4.0f, 0.02f, 0.04f}, Case{2.0f, 0.01f, 0.01f}, Case{1.5f, 0.0075f, 0.005625f}}) {
        EXPECT_NEAR(k_of(1.0f, AdaptiveFastFall<kLin>(1.0f, 1.0f / c.r, a * 0.5f, kOff, 1.0f)), c.k_lin, 1e-6f) << c.r;
        EXPECT_NEAR(k_of(1.0f, AdaptiveFastFall<kSq>(1.0f, 1.0f / c.r, a * 0.25f, kOff, 1.0f)), c.k_sq, 1e-6f) << c.r;
        // The main gain's factor follows the same laws (no boost).
        EXPECT_NEAR((AdaptiveMainFallFactor<kLin, false>(c.r, 0.0f, 0.0f, a * 0.5f, kOff, 1.0f).gain), c.k_lin, 1e-8f);
        EXPECT_NEAR((AdaptiveMainFallFactor<kSq, false>(c.r, 0.0f, 0.0f, a * 0.25f, kOff, 1.0f).gain), c.k_sq, 1e-8f);
    }
    // Ratio 40 against a threshold of 32 with speed-up 3: A1 divides by 1.6
    // (1.2 without intellilimit), A0,B1,Peak0 halves. Exactly 32: not sped up.
    EXPECT_FLOAT_EQ(AdaptiveFastFall<kLin>(1.6f, 0.04f, a * 0.5f, 32.0f, 3.0f), 1.0f);
    EXPECT_FLOAT_EQ(AdaptiveFastFall<kLin>(1.2f, 0.03f, a * 0.5f, kOff, 1.0f), 1.0f);
    EXPECT_EQ(AdaptiveFastFall<kSq>(1.0f, 0.025f, a * 0.25f, 32.0f, 3.0f), 0.5f);
    EXPECT_FLOAT_EQ(AdaptiveFastFall<kLin>(1.0f, 1.0f / 32.0f, a * 0.5f, 32.0f, 3.0f), 1.0f / 1.16f);
}

TEST(AdaptiveLaws, FastRiseMixesAdditiveAndProportionalSteps) {
    // Capped at min(target, 16).
    EXPECT_EQ(AdaptiveFastRise(1.0f, 1.001f, 0.5f, 0.0f, 1.0f), 1.001f);
    EXPECT_EQ(AdaptiveFastRise(15.9f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f, 1.0f), 16.0f);
    // Mix 0: proportional; mix 1: additive.
    EXPECT_EQ(AdaptiveFastRise(0.5f, 4.0f, 0.1f, 0.0f, 1.0f), 0.55f);
    EXPECT_EQ(AdaptiveFastRise(0.5f, 4.0f, 0.1f, 1.0f, 0.0f), 0.6f);
    // Progressive release: no rise from a main gain of 1, a negative step
    // (a fall) once the move has lifted the main gain above 1.
    const float rate = AdaptiveFastRiseRate(1.0f, 1.0f, 0.25f, 0.001f);
    EXPECT_NEAR(rate, 0.0125f, 1e-9f);
    EXPECT_EQ(AdaptiveFastRise(0.5f, 2.0f, AdaptiveProgressiveFactor(1.0f) * rate, 0.5f, 0.5f), 0.5f);
    EXPECT_LT(AdaptiveFastRise(0.5f, 2.0f, AdaptiveProgressiveFactor(1.1f) * rate, 0.5f, 0.5f), 0.5f);
    // A closed gate (weight 0) gives no rise.
    EXPECT_EQ(AdaptiveFastRiseRate(0.0f, 1.0f, 0.25f, 0.001f), 0.0f);
}

// ---------------------------------------------------------------------------
// Route A1: the worked falling and rising samples.

TEST(AdaptiveLaws, RouteA1WorkedSamples) {
    const float attack = 0.01f, release = 0.001f, mix = 0.5f, drs = 1.0f, shape2 = 0.25f;
    const float threshold = 1000.0f, ramp_step = 0.1f;
    // Falling sample: x = 2000, target gain 0.5, slow gain 0.6, boost 0.
    const float fast_target = AdaptiveFastTarget(threshold, 2000.0f);
    EXPECT_EQ(fast_target, 0.5f);
    EXPECT_NEAR(AdaptiveFastFall<kLin>(1.0f, fast_target, 0.5f * attack, kOff, 1.0f), 0.990099f, 1e-6f);
    const float slow = 0.6f, target = 0.5f;
    const float excess = std::min(1.0f - target * (1.0f / slow), 1.0f);
    EXPECT_NEAR(excess, 0.166667f, 1e-6f);
    const AdaptiveFall f = AdaptiveMainFallFactor<kLin, false>(slow / target, 0.0f, excess, 0.5f * attack, kOff, 1.0f);
    EXPECT_NEAR(f.gain, 0.006f, 1e-8f);
    EXPECT_EQ(f.count, 0.0f);
    EXPECT_NEAR(slow / fused_multiply_add(std::min(f.gain, 1.0f), 1.0f, 1.0f), 0.596421f, 1e-6f);

    // Rising sample: x = 500, target gain 1, ramp 0.5.
    const float release_scale = release * fused_multiply_add(0.0f, 1.0f, 1.0f);
    EXPECT_EQ(AdaptiveFastTarget(threshold, 500.0f), 2.0f);
    const float fast_step = AdaptiveFastRiseRate(1.0f, drs, shape2, release_scale);
    EXPECT_NEAR(fast_step, 0.0125f, 1e-9f);
    EXPECT_NEAR(AdaptiveFastRise(1.0f, 2.0f, fast_step, mix, 1.0f - mix), 1.0125f, 1e-6f);
    const float ramp = AdaptiveRiseRamp<kLin>(0.5f, ramp_step, 123.0f);  // the weight is not read on A1
    EXPECT_NEAR(ramp, 0.6f, 1e-7f);
    const float p = AdaptiveRisePressure(drs, shape2, 1.0f, 1.0f, ramp);
    const float step = AdaptiveRiseStep<kLin>(p, 1.0f, release_scale, 123.0f);
    EXPECT_NEAR(step, 0.00075f, 1e-9f);
    const float cap = std::min(1.1f, 1.0f);
    const float fused = AdaptiveMixedRise(slow, step, mix, 1.0f - mix, cap);
    // Seven digits: 0.6006001 fused; separate products and sums give
    // 0.6006000, so the fused forms are part of the law.
    EXPECT_NEAR(fused, 0.6006001, 5e-8);
    const float unfused = std::min(cap, slow * (1.0f + (1.0f - mix) * step) + mix * step);
    EXPECT_NEAR(unfused, 0.6006000, 5e-8);
    EXPECT_NE(fused, unfused);
}

// Route B1's plain forms (peak mode 0 without intellilimit, peak mode 1 with
// it): the rising sample of the worked example in single operations, and
// inputs where the plain and the fused forms round apart.
TEST(AdaptiveLaws, PlainFormsOfRouteB1) {
    // Fast rise rate 1 x (1 + 1 x 0.25) x 0.001 x 10 and the main rise of the
    // worked sample: 0.6006000 plain, 0.6006001 fused.
    EXPECT_NEAR(AdaptivePlainFastRiseRate(1.0f, 1.0f, 0.25f, 0.001f), 0.0125f, 1e-9f);
    const float plain = AdaptivePlainMixedRise(0.6f, 0.00075f, 0.5f, 1.0f);
    EXPECT_NEAR(plain, 0.6006000, 5e-8);
    EXPECT_NE(plain, AdaptiveMixedRise(0.6f, 0.00075f, 0.5f, 0.5f, 1.0f));
    EXPECT_EQ(AdaptivePlainMixedRise(0.99f, 0.5f, 0.5f, 1.0f), 1.0f);  // capped
    // Release step: gate 0.8, (1 + 0.5 x 0.25) / (1 / 0.8)^2 < 1 so m = 1,
    // ramp 0.5, S 0.002: e2 0.25 gives 0.8 x 0.5 x 0.002 x 0.25; e2 4 gives
    // (3 + 0.8) x 0.002 x 0.5; the two branches meet at e2 = 1.
    EXPECT_NEAR(AdaptivePlainRiseStep(0.8f, 0.5f, 0.25f, 1.0f, 0.8f, 0.5f, 0.002f, 0.25f), 0.0002f, 1e-10f);
    EXPECT_NEAR(AdaptivePlainRiseStep(0.8f, 0.5f, 0.25f, 1.0f, 0.8f, 0.5f, 0.002f, 4.0f), 0.0038f, 1e-9f);
    const float at1 = AdaptivePlainRiseStep(0.8f, 0.5f, 0.25f, 1.0f, 0.8f, 0.5f, 0.002f, 1.0f);
    EXPECT_NEAR(AdaptivePlainRiseStep(0.8f, 0.5f, 0.25f, 1.0f, 0.8f, 0.5f, 0.002f, std::nextafter(1.0f, 2.0f)), at1,
                1e-6f * at1);
    // Fall factor: ((1 + 2 x 0.25) x 0.0025) x 3^2.
    EXPECT_NEAR(AdaptivePlainFallFactor(3.0f, 2.0f, 0.25f, 0.0025f), 0.03375f, 1e-8f);
    // Over random inputs the plain and fused forms agree to rounding and
    // differ in the last place somewhere.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    int apart = 0;
    for (int i = 0; i < 2000; i++) {
        const float g = u(rng), drs = 6.0f * u(rng), sh = u(rng), rs = 0.01f * u(rng);
        const float a = AdaptivePlainFastRiseRate(g, drs, sh, rs), b = AdaptiveFastRiseRate(g, drs, sh, rs);
        EXPECT_NEAR(a, b, 1e-6f * b);
        const float q = 1.0f + 10.0f * u(rng), boost = u(rng), ex = u(rng), aq = 0.01f * u(rng);
        const float fa = AdaptivePlainFallFactor(q, boost, ex, aq);
        const float fb = AdaptiveMainFallFactor<kSq, false>(q, boost, ex, aq, kOff, 1.0f).gain;
        EXPECT_NEAR(fa, fb, 1e-6f * fb);
        apart += (a != b) + (fa != fb);
    }
    EXPECT_GT(apart, 0);
}

TEST(AdaptiveLaws, SquaredRoutePressureRise) {
    const float s = 0.002f, ramp_step = 0.01f;
    // riseWeight 4 (slow gain 0.5, knee gain 1) with the gate closed: 3 S p,
    // and the ramp grows by four steps.
    const float w = AdaptiveRiseWeight(1.0f, 1.0f / 0.5f);
    EXPECT_EQ(w, 4.0f);
    EXPECT_EQ(AdaptiveRiseRamp<kSq>(0.2f, ramp_step, w), 0.2f + 4.0f * ramp_step);
    const float p = 0.7f;
    EXPECT_EQ(AdaptiveRiseStep<kSq>(p, 0.0f, s, w), 3.0f * s * p);
    EXPECT_EQ(AdaptiveRiseStep<kLin>(p, 0.0f, s, w), 0.0f);
    // riseWeight 1: both routes agree within float precision.
    EXPECT_NEAR(AdaptiveRiseStep<kSq>(p, 0.8f, s, 1.0f), AdaptiveRiseStep<kLin>(p, 0.8f, s, 1.0f), 1e-9f);
    // riseWeight 0.25 with the ramp at 1: a quarter of route A1's step.
    EXPECT_NEAR(AdaptiveRiseStep<kSq>(p, 0.8f, s, 0.25f), 0.25f * AdaptiveRiseStep<kLin>(p, 0.8f, s, 0.25f), 1e-10f);
    EXPECT_EQ(AdaptiveRiseRamp<kSq>(0.2f, ramp_step, 0.25f), 0.2f + 0.25f * ramp_step);
    // Continuity at Q = 1: the two forms meet.
    const float below = AdaptiveRiseStep<kSq>(p, 0.6f, s, 1.0f);
    const float above = AdaptiveRiseStep<kSq>(p, 0.6f, s, std::nextafter(1.0f, 2.0f));
    EXPECT_NEAR(above, below, 1e-6f * below);
    // Ramps never pass 1.
    EXPECT_EQ(AdaptiveRiseRamp<kSq>(0.9f, 0.5f, 4.0f), 1.0f);
    EXPECT_EQ(AdaptiveRiseRamp<kLin>(0.95f, 0.1f, 0.0f), 1.0f);
}

TEST(AdaptiveLaws, MainFallIntellilimitCountsOnlyAboveTheThreshold) {
    // At the threshold: not sped up, not counted; just above: both.
    const float q = 32.0f;
    AdaptiveFall at = AdaptiveMainFallFactor<kLin, true>(q, 0.0f, 0.0f, 0.005f, 32.0f, 3.0f);
    EXPECT_EQ(at.count, 0.0f);
    EXPECT_EQ(at.gain, q * 0.005f);
    AdaptiveFall above = AdaptiveMainFallFactor<kLin, true>(std::nextafter(q, 64.0f), 0.0f, 0.0f, 0.005f, 32.0f, 3.0f);
    EXPECT_EQ(above.count, 1.0f);
    EXPECT_NEAR(above.gain, 3.0f * q * 0.005f, 1e-5f);
    // Members without intellilimit never speed up or count.
    AdaptiveFall none = AdaptiveMainFallFactor<kLin, false>(100.0f, 0.0f, 0.0f, 0.005f, 32.0f, 3.0f);
    EXPECT_EQ(none.count, 0.0f);
    EXPECT_EQ(none.gain, 100.0f * 0.005f);
    // With a speed-up of 1 an Il factor equals its NoIl twin on random inputs.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 50.0f);
    for (int i = 0; i < 500; i++) {
        const float qq = u(rng), b = u(rng) * 0.01f, e = u(rng) * 0.02f;
        EXPECT_EQ((AdaptiveMainFallFactor<kSq, true>(qq, b, e, 0.0025f, 2.0f, 1.0f).gain),
                  (AdaptiveMainFallFactor<kSq, false>(qq, b, e, 0.0025f, 2.0f, 1.0f).gain));
    }
}

// ---------------------------------------------------------------------------
// Peak limit.

TEST(AdaptiveLaws, PeakFoldAndItsHighestResult) {
    const float g_fast = 0.8f;
    for (float factor : {1.0f, 2.5f, 4.0f}) {
        float best = 0.0f;
        for (int i = 0; i <= 4000; i++) {
            const float wn = factor * g_fast * (0.5f + 1.5f * i / 4000.0f);
            const float out = AdaptivePeakFold(wn, factor, g_fast);
            EXPECT_LE(out, wn);
            best = std::max(best, out);
            if (wn >= 1.4142f * factor * g_fast) {
                EXPECT_FLOAT_EQ(out, factor * g_fast);
            }
            if (wn <= factor * g_fast) {
                EXPECT_EQ(out, wn);
            }
        }
        const float want = factor * (factor + 1.4142f) / (factor + 1.0f) * g_fast;
        EXPECT_NEAR(best, want, 1e-3f * want) << factor;
    }
    EXPECT_NEAR(1.0f * (1.0f + 1.4142f) / 2.0f, 1.2071f, 1e-4f);
    EXPECT_NEAR(4.0f * (4.0f + 1.4142f) / 5.0f, 4.3314f, 1e-4f);
    // Factor 1: 1.3 L gives 1.1142 G; with G = 0.5: 0.65 -> 0.5571, 0.7 -> 0.5071.
    EXPECT_NEAR(AdaptivePeakFold(1.3f, 1.0f, 1.0f), 1.1142f, 1e-6f);
    EXPECT_NEAR(AdaptivePeakFold(0.65f, 1.0f, 0.5f), 0.5571f, 1e-6f);
    EXPECT_NEAR(AdaptivePeakFold(0.7f, 1.0f, 0.5f), 0.5071f, 1e-6f);
    // The plain limit (B0) never changes a gain of 1 or less.
    for (float g : {0.1f, 0.5f, 1.0f}) EXPECT_EQ(AdaptivePeakFold(g, 1.0f, 1.0f), g);
}

TEST(AdaptiveLaws, PeakTrackersFollowALevelStep) {
    // Steady at the threshold: factor 4.
    AdaptivePeakTrack t{1.0f, 1.0f};
    EXPECT_EQ(AdaptivePeakTrackStep(t, 1.0f, 0.5f), 4.0f);
    // A x20 step: the fast tracker holds 0.05 at once, the mean at most 0.6,
    // rho 12 and the limit is the fast gain itself.
    const float factor = AdaptivePeakTrackStep(t, 0.05f, 0.5f);
    EXPECT_EQ(t.fast, 0.05f);
    EXPECT_LE(t.slow, 0.6f);
    EXPECT_EQ(factor, 1.0f);
    const float fast_gain = 0.3f;
    EXPECT_EQ(AdaptivePeakLimitStep<AdaptivePeakLimit::None>(t, 5.0f, 0.05f, 0.5f, fast_gain), 5.0f);
    AdaptivePeakTrack t2 = t;
    EXPECT_FLOAT_EQ(AdaptivePeakLimitStep<AdaptivePeakLimit::Scaled>(t2, 5.0f, 0.05f, 0.5f, fast_gain), fast_gain);
    AdaptivePeakTrack t3 = t;
    EXPECT_FLOAT_EQ(AdaptivePeakLimitStep<AdaptivePeakLimit::Plain>(t3, 5.0f, 0.05f, 0.5f, fast_gain), 1.0f);
    // The level stays at 20x: the fast tracker recovers by 1 + 0.075 S per
    // sample only up to the ratio, so rho falls back and the factor rises to 4.
    for (int i = 0; i < 5000; i++) AdaptivePeakTrackStep(t, 0.05f, 0.5f);
    EXPECT_EQ(t.fast, 0.05f);
    EXPECT_NEAR(t.slow, 0.05f, 1e-6f);
    EXPECT_NEAR(AdaptivePeakTrackStep(t, 0.05f, 0.5f), 4.0f, 1e-4f);
    // A ratio above 1 never lifts the fast tracker past 1; rho exactly 7 gives 1.
    AdaptivePeakTrack t4{1.0f, 1.0f};
    AdaptivePeakTrackStep(t4, 3.0f, 1.0f);
    EXPECT_EQ(t4.fast, 1.0f);
    AdaptivePeakTrack t5{0.1f, 0.7f};
    EXPECT_EQ(AdaptivePeakTrackStep(t5, 0.1f, 0.0f), 1.0f);
}

TEST(AdaptiveLaws, LevelSourceOfThePeakModes) {
    EXPECT_EQ(AdaptiveTargetLevel<AdaptiveLevelSource::Band>(3.0f, 7.0f), 3.0f);
    EXPECT_EQ(AdaptiveTargetLevel<AdaptiveLevelSource::Instant>(3.0f, 7.0f), 7.0f);
}

// ---------------------------------------------------------------------------
// Move to target.

TEST(AdaptiveLaws, MoveOfTheMainGainWorkedExample) {
    // 48 kHz, decimation 1, ratio 4, 6 dB/s, 0.5 per second, target 0.5, knee 0.5 dB.
    const float k = AdaptiveKneeFactor(0.5f);
    const AdaptiveMoveToTarget mv =
        AdaptiveMoveToTargetValues(48000.0f, AdaptiveRatioFactor(4.0f, 1.0f, 0, 0), 6.0f, 0.5f, 2.0f, 0.5f, k);
    EXPECT_NEAR(mv.level, 0.47203046f, 1e-7f);
    const float c = mv.speed / mv.level;
    EXPECT_NEAR(c, 2.94237e-5f, 1e-10f);
    const float closure = AdaptiveGateClosure(0.0f);
    // The results to one unit in the last place of the gain: 0.3 moves by
    // 5.0618e-6 (below the limit of about 5.77e-6) to 0.30000505; 0.9 by
    // -1.25925e-5 (limit about 1.73e-5).
    EXPECT_NEAR(AdaptiveMoveMainGain(0.3f, closure, mv.level, c, mv.max_step, 1.0f), 0.30000505, 3e-8);
    EXPECT_NEAR(AdaptiveMoveMainGain(0.9f, closure, mv.level, c, mv.max_step, 1.0f), 0.9 - 1.25925e-5, 6e-8);
    // A move never exceeds max_step x g (plus the rounding of the sum), in
    // either direction.
    for (float g : {0.01f, 0.1f, 2.0f, 40.0f}) {
        const float moved = AdaptiveMoveMainGain(g, 1.0f, mv.level, 1.0f, mv.max_step, 1.0f);
        const float ulp = std::nextafter(g, 1e9f) - g;
        EXPECT_LE(std::fabs(moved - g), mv.max_step * g + ulp) << g;
        EXPECT_GT(std::fabs(moved - g), 0.5f * mv.max_step * g) << g;  // far from the target: the cap acts
    }
    // An open gate (opening 1 or more) gives no move; a ramp of 0 none either.
    EXPECT_EQ(AdaptiveMoveMainGain(0.3f, AdaptiveGateClosure(1.5f), mv.level, c, mv.max_step, 1.0f), 0.3f);
    EXPECT_EQ(AdaptiveMoveMainGain(0.3f, closure, mv.level, c, mv.max_step, 0.0f), 0.3f);
    // A target above 1 lifts the gain above 1; the progressive factor is then negative.
    float g = 0.999f;
    for (int i = 0; i < 20000; i++) g = AdaptiveMoveMainGain(g, 1.0f, 1.2f, 0.01f, 0.01f, 1.0f);
    EXPECT_GT(g, 1.0f);
    EXPECT_LT(AdaptiveProgressiveFactor(g), 0.0f);
}

TEST(AdaptiveLaws, MoveRampAndReferencePull) {
    // Hold 0 at 3000 control samples per second: the ramp reaches 1 at the
    // fourth release sample of full silence.
    const float step = AdaptiveMoveToTargetValues(3000.0f, 2.0f, 6.0f, 0.5f, 0.0f, 0.5f, 1.0f).ramp_step;
    EXPECT_EQ(step, 0.33333331f);
    float r = 0.0f;
    const float want[4] = {0.33333331f, 0.6666666f, 0.99999994f, 1.0f};
    for (float w : want) {
        r = AdaptiveMoveRamp(r, 0.0f, step);
        EXPECT_EQ(r, w);
    }
    // Opening 0.99 clears it; 0.9899 raises it by step x 0.0101.
    EXPECT_EQ(AdaptiveMoveRamp(0.5f, 0.99f, step), 0.0f);
    EXPECT_EQ(AdaptiveMoveRamp(0.5f, 0.9899f, 0.1f), 0.5f + 0.1f * (1.0f - 0.9899f));
    EXPECT_EQ(AdaptiveMoveRamp(0.5f, -2.0f, 0.1f), 0.8f);  // no lower clamp of the opening

    // The references move toward the level, bounded by max_step x value, and
    // not at all with the gate open.
    const float level = 0.5f, inv = 1.0f / level, speed = 0.01f;
    const float z = AdaptiveGateClosure(0.0f) * speed;
    const float fill = AdaptivePullReference(0.25f, level, inv, z, 1.0f, 1.0f);
    EXPECT_EQ(fill, 0.25f + (0.25f * inv) * z);
    EXPECT_EQ(AdaptivePullReference(0.8f, level, inv, z, 0.001f, 1.0f), 0.8f - 0.001f * 0.8f);
    EXPECT_EQ(AdaptivePullReference(0.25f, level, inv, AdaptiveGateClosure(1.0f) * speed, 1.0f, 1.0f), 0.25f);
    EXPECT_EQ(AdaptivePullReference(0.25f, level, inv, z, 1.0f, 0.5f), 0.25f + 0.5f * ((0.25f * inv) * z));
}

// ---------------------------------------------------------------------------
// Shared intellilimit-peak builds.

TEST(AdaptiveLaws, IlPeakAttackFactorWeighsByThePeakExcess) {
    const float attack = 0.01f, offset = 2.0f, speedup = 3.0f;
    const float qg = 4.0f;  // level excess
    const float base = (qg * qg * 0.25f) * attack;
    // Peak excess below the offset: plain squared factor, nothing counted.
    AdaptiveFall f = AdaptiveIlPeakAttackFactor(qg, 1.5f, 0.0f, 0.0f, attack, offset, speedup);
    EXPECT_EQ(f.count, 0.0f);
    EXPECT_EQ(f.gain, attack * ((qg * qg) * 0.25f));
    EXPECT_NEAR(f.gain, base, 1e-9f);
    // A peak level below the band level (qp < qg): w < 1, a smaller step than
    // the speed-up alone, and the sum grows by less than 1.
    f = AdaptiveIlPeakAttackFactor(qg, 3.0f, 0.0f, 0.0f, attack, offset, speedup);
    EXPECT_NEAR(f.count, 9.0f / 16.0f, 1e-7f);
    EXPECT_LT(f.count, 1.0f);
    EXPECT_NEAR(f.gain, base * speedup * (9.0f / 16.0f), 1e-7f);
    // A peak above the band level: w > 1, so the meter may pass 1.
    f = AdaptiveIlPeakAttackFactor(qg, 8.0f, 0.0f, 0.0f, attack, offset, speedup);
    EXPECT_EQ(f.count, 4.0f);
    // Exactly at the offset: neither.
    EXPECT_EQ(AdaptiveIlPeakAttackFactor(qg, offset, 0.0f, 0.0f, attack, offset, speedup).count, 0.0f);
    // The drop term lifts the factor: (drop x weight + 1).
    EXPECT_NEAR(AdaptiveIlPeakAttackFactor(qg, 1.0f, 0.5f, 2.0f, attack, offset, speedup).gain, 2.0f * base, 1e-8f);

    // The peak excess: max((centre / gain) p, T) x gain / T.
    const float T = 1000.0f, gain = 0.5f, centre = 0.5f;
    EXPECT_EQ(AdaptivePeakExcess(centre, 1.0f / gain, 4000.0f, T, gain, 1.0f / T), 2.0f);
    // At or below T x gain / centre it is the gain state itself.
    EXPECT_EQ(AdaptivePeakExcess(centre, 1.0f / gain, 500.0f, T, gain, 1.0f / T), gain);
}

}  // namespace
