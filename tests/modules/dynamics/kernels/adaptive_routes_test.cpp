// The route axes of the adaptive kernels: peak mode 1 (target and dense-level
// test from the instantaneous level, trackers from the band level), the gap
// gate of every peak mode other than 0, the law forms of the routes with the
// fast gain (shared intellilimit-peak builds, route A1 and its progressive
// grouping), and the twin relations between members as property tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"
#include "modules/dynamics/kernels/adaptive_kernel_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace adaptive_routes_test {

namespace {

using Fam = AdaptiveFamily;

// Plain records, flat curve (entry j = j / 2048), decimation 1, 3 kHz.
struct Rig : AdaptiveKernelRecords {
    Rig() : AdaptiveKernelRecords(4000) {}
    // A programme with steps, a decay and a silent stretch, the instantaneous
    // row scaled by `inst_scale` (and jittered upward when `jitter`).
    void programme(uint32_t seed, float inst_scale = 1.0f, bool jitter = false, int n = 900) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.5f, 1.5f);
        for (int i = 0; i < n; i++) {
            float base = i < 150 ? 800.0f : (i < 400 ? 6000.0f : (i < 600 ? 2500.0f : (i < 750 ? 30.0f : 1800.0f)));
            const float x = base * u(rng);
            level[i] = x;
            instant[i] = inst_scale * x * (jitter ? 1.0f + 0.6f * (u(rng) - 0.5f) : 1.0f);
        }
    }
    void fill_quiet() {
        for (int i = 0; i < kBandStride; i++) level[i] = instant[i] = 100.0f;
    }
    void run(Fam fam, int start, int end, bool prog = false, bool rate2 = false,
             AdaptiveWindow win = AdaptiveWindow::Win0, bool odd = false) {
        AdaptiveFlags f;
        f.family = fam;
        f.window = win;
        f.odd = odd;
        f.prog = prog;
        f.rate2 = rate2;
        GuardAdaptiveState(*st, 0, start);
        RunAdaptiveMember(f, p, *st, level.data(), 0, weight.data(), start, end);
    }
    AdaptiveGainState& rs() { return st->running[0]; }
    AdaptiveGainState& cs() { return st->committed[0]; }
};

// Options that make every part of the law act.
void Busy(AdaptiveKernelParams& p) {
    p.window_ratio = 1.5f;
    p.curve_scale = 1300.0f;
    p.window_center_speed = 0.1f;
    p.window_center_fall_cut = 0.5366563f;
    p.threshold_max_boost_minus1 = 0.2589f;
    p.threshold_max_boost_sq = 1.2589f * 1.2589f;
    p.dynamic_release_speed = 0.5f;
    p.nonlinear_release = 0.3f;
    p.release_ramp_step = 0.05f;
    p.hold_ramp_step = 0.01f;
    p.hold_ramp_start = -0.5f;
    p.input_gate_freeze = 0.2f;
    p.input_gate_slowdown = 0.8f;
    p.sudden_drop_end = 0.3f;
    p.sudden_drop_start = 0.9f;
    p.sudden_drop_speedup = 3.0f;
    p.gap_protection_booster = 0.5f;
    p.zizidu_escape_strength = 1.0f;
    p.dynamic_control_coef = 0.02f;
}

// Compares two records word by word, skipping the listed words.
void ExpectSameRecord(const AdaptiveGainState& a, const AdaptiveGainState& b, std::initializer_list<int> skip,
                      const char* what) {
    for (int n = 1; n <= kAdaptiveStateFloats; n++) {
        bool skipped = false;
        for (int s : skip) skipped = skipped || s == n;
        if (skipped) continue;
        EXPECT_EQ(std::memcmp(&a.w[n - 1], &b.w[n - 1], 4), 0) << what << " word " << n << ": " << a.w[n - 1]
                                                                 << " vs " << b.w[n - 1];
    }
}

// Whether two families compute with the same arithmetic forms (knee and
// laws): twins in different forms agree only to rounding.
bool SameForms(AdaptiveFamily a, AdaptiveFamily b) {
    const AdaptiveKnee ka = AdaptiveKneeOf(a), kb = AdaptiveKneeOf(b);
    return ka.upper == kb.upper && ka.lower == kb.lower && ka.chained == kb.chained &&
           AdaptivePlainLawsOf(a) == AdaptivePlainLawsOf(b);
}

// Outputs of twins: bit-equal in the same forms, else to a relative 1e-5.
void ExpectTwinOutputs(const std::vector<float>& a, const std::vector<float>& b, int n, bool same, int what) {
    if (same) {
        EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(float)), 0) << what;
        return;
    }
    for (int i = 0; i < n; i++) ASSERT_NEAR(a[i], b[i], 1e-5f * std::fabs(b[i])) << what << " " << i;
}

}  // namespace

// ---- Peak modes ----------------------------------------------------------------

// Peak mode 1: the trackers of the limit follow the threshold ratio of the
// band level. A band level 20 x T with a quiet instantaneous row drops the
// fast tracker to 0.05 at once; the instantaneous row does not drive it.
TEST(AdaptivePeakModes, Peak1TrackersFollowTheBandLevel) {
    Rig r;
    r.p.release_coef = 0.0f;
    r.level[0] = 20000.0f;  // T = 1000
    r.instant[0] = 500.0f;
    r.run(Fam::B1Peak1NoIl, 0, 1);
    EXPECT_FLOAT_EQ(r.rs().peak_fast(), 0.05f);
    EXPECT_FLOAT_EQ(r.rs().peak_slow(), 0.6f);  // 12 x 0.05
    // The reverse: band level below T, instantaneous level far above it.
    Rig q;
    q.p.release_coef = 0.0f;
    q.level[0] = 500.0f;
    q.instant[0] = 20000.0f;
    q.run(Fam::B1Peak1NoIl, 0, 1);
    EXPECT_EQ(q.rs().peak_fast(), 1.0f);
    EXPECT_EQ(q.rs().peak_slow(), 1.0f);
}

// Peak mode 1 takes its target from the instantaneous level: a loud
// instantaneous row over a quiet band level pulls the gain down, as Peak2
// does, while the RMS member (Peak0) stays at unity.
TEST(AdaptivePeakModes, Peak1TargetComesFromTheInstantaneousLevel) {
    float g[3];
    const Fam fams[3] = {Fam::B1Peak0NoIl, Fam::B1Peak1NoIl, Fam::B1Peak2NoIl};
    for (int m = 0; m < 3; m++) {
        Rig r;
        r.p.attack_coef = 0.5f;
        for (int i = 0; i < 50; i++) {
            r.level[i] = 800.0f;
            r.instant[i] = 4000.0f;
        }
        r.run(fams[m], 0, 50);
        g[m] = r.rs().gain_env();
    }
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_LT(g[1], 0.5f);
    EXPECT_LT(g[2], 0.5f);
}

// The attack gap gate (dense-level test) of every peak mode other than 0
// reads the instantaneous level. One attack sample from G = H = 0.5 with
// window ratio 2 (T = 500), dense boost 1.2589, centre speed 0.25, cut
// 0.4242641: the instantaneous level 1100 gives 500 / 1100 x 1.2589 = 0.572 >
// H, so the gate holds and the centre keeps 0.5; the band level 2000 gives
// 0.315 < H, so the RMS member lets the centre fall.
TEST(AdaptivePeakModes, GapGateReadsTheInstantaneousLevel) {
    struct Case {
        Fam fam;
        bool held;
    };
    const Case cases[] = {{Fam::B1Peak2NoIl, true},  {Fam::B1Peak2IlX, true},  {Fam::B1Peak1NoIl, true},
                          {Fam::B1Peak1IlX, true},   {Fam::B0PeakNzNoIl, true}, {Fam::B0PeakNzIlX, true},
                          {Fam::B1Peak0NoIl, false}, {Fam::B0Peak0NoIl, false}};
    for (const Case& c : cases) {
        Rig r;
        r.p.window_ratio = 2.0f;
        r.p.curve_scale = 1024.0f;
        r.p.threshold_max_boost_minus1 = 0.2589f;
        r.p.threshold_max_boost_sq = 1.2589f * 1.2589f;
        r.p.window_center_speed = 0.25f;
        r.p.window_center_fall_cut = 0.4242641f;
        r.p.attack_coef = 0.2f;
        r.cs().gain_env() = 0.5f;
        r.cs().window_center() = 0.5f;
        r.level[0] = 2000.0f;
        r.instant[0] = 1100.0f;
        // The RMS members need the same attack: their target reads the band
        // level, which is louder, so they fall too.
        r.run(c.fam, 0, 1);
        const float G = r.rs().gain_env();
        const float H = r.rs().window_center();
        EXPECT_LT(G, 0.5f) << static_cast<int>(c.fam);
        if (c.held) {
            EXPECT_EQ(H, 0.5f) << static_cast<int>(c.fam);
        } else {
            EXPECT_LT(H, 0.5f) << static_cast<int>(c.fam);
        }
    }
}

// Peak mode 1's folded limit holds the gain at or below 4.3314 x the fast
// gain on every sample of a programme with jumps, and at or below 1.2071 x
// the fast gain right after a jump of more than 7 x.
TEST(AdaptivePeakModes, Peak1LimitBoundsTheGainByTheFastGain) {
    Rig r;
    Busy(r.p);
    r.p.window_ratio = 1.0f;
    r.p.curve_scale = 2048.0f;
    r.programme(5, 1.0f, true);
    // A move to target above 1 keeps lifting the gain so that the limit acts.
    r.p.gate_target_gain = 3.0f;
    r.p.gate_target_dynamic_step = 0.05f;
    r.p.gate_target_max_step = 0.05f;
    r.p.gate_target_weight_step = 0.05f;
    int acted = 0;
    for (int i = 0; i < 900; i++) {
        r.run(Fam::B1Peak1NoIl, i, i + 1, false, true);
        const float G = r.rs().gain_env(), D = r.rs().fast_gain();
        ASSERT_LE(G, 4.3314f * D * 1.00001f) << i;
        const float rho = r.rs().peak_slow() / r.rs().peak_fast();
        if (rho > 7.0f) {
            ASSERT_LE(G, 1.2071f * D * 1.00001f) << i;
            acted++;
        }
    }
    EXPECT_GT(acted, 0);
}

// ---- Law forms of the routes with the fast gain ---------------------------------

namespace {
// One attack sample of `fam` from gain G (centre G, fast gain 1, window
// ratio 1), level x and instantaneous level xp; returns the stored gain.
float OneAttack(Fam fam, float G, float x, float xp, float offset, float speedup) {
    Rig r;
    r.p.attack_coef = 0.3f;
    r.p.intellilimit_offset = offset;
    r.p.intellilimit_attack_factor = speedup;
    r.cs().gain_env() = G;
    r.cs().window_center() = G;
    r.level[0] = x;
    r.instant[0] = xp;
    r.run(fam, 0, 1);
    return r.rs().gain_env();
}
}  // namespace

// The gain attack of the shared intellilimit-peak builds is the law's
// (drop x weight + 1) x (attack x ((qg x qg) x 0.25)) with the peak weight;
// route A1's is the linear main fall (1 + boost x excess) x (q x attack / 2).
// The first sample ticks from neutral values, so the boost weight F is 0
// (the factor's scalings by 0.25 and 0.5 are exact, so only the peak weight
// and the fused lift can change the bits; the lift is 1 here).
TEST(AdaptiveRouteLaws, GainAttackFollowsTheLaws) {
    const float T = 1000.0f;
    for (int n = 0; n < 40; n++) {
        const float G = 0.61f + 0.0071f * static_cast<float>(n);
        const float x = 3137.0f + 17.0f * static_cast<float>(n), xp = 1.7f * x;
        const float invG = 1.0f / G;
        const float gInst = T / std::max(x * invG * G, T);
        const float qg = G / gInst;
        const float gi = gInst * invG;
        const float fall = gi <= 1.0f ? std::min(1.0f - gi, 1.0f) : 0.0f;
        // Shared builds: peak-weighted factor.
        const float qp = AdaptivePeakExcess(G, invG, xp, T, G, 1.0f / T);
        const AdaptiveFall fs = AdaptiveIlPeakAttackFactor(qg, qp, fall, 0.0f, 0.3f, 2.5f, 1.5f);
        const float want_s = G / (std::min(fs.gain, 1.0f) * 1.0f + 1.0f);
        EXPECT_EQ(OneAttack(Fam::SharedIlPeak, G, x, xp, 2.5f, 1.5f), want_s) << n;
        EXPECT_GT(fs.count, 0.0f) << n;  // sped up by the peak weight
        // Route A1 with intellilimit: linear factor, speed-up unless offset >= q.
        const AdaptiveFall fa =
            AdaptiveMainFallFactor<AdaptiveFallLaw::Linear, true>(qg, 0.0f, fall, 0.5f * 0.3f, 2.0f, 1.5f);
        EXPECT_EQ(OneAttack(Fam::A1Il, G, x, xp, 2.0f, 1.5f), G / (std::min(fa.gain, 1.0f) * 1.0f + 1.0f)) << n;
    }
}

// Route A1 with progressive release: the factor P = 1 - g0 sits inside the
// products, ((P x 10) x (1 + drs s^2)) x (gate x S) for the fast gain and
// (max(...) x gate) x (P x S) x ramp for the main gain, and the main gain
// rises by the fused mixed rise. One release sample from a prepared state
// (gate 1, knee gain 1, drs 0).
TEST(AdaptiveRouteLaws, RouteA1ProgressiveGrouping) {
    int differs = 0;
    for (int n = 0; n < 30; n++) {
        const float G = 0.3f + 0.0213f * static_cast<float>(n);
        const float D0 = 0.5f + 0.0117f * static_cast<float>(n);
        Rig r;
        r.p.release_coef = 0.0137f;
        r.p.release_ramp_step = 0.1f;
        r.p.nonlinear_release = 0.5f;
        r.cs().gain_env() = G;
        r.cs().window_center() = G;
        r.cs().fast_gain() = D0;
        r.cs().release_ramp() = 0.5f;
        r.level[0] = r.instant[0] = 0.0f;
        r.run(Fam::A1NoIl, 0, 1, true);
        const float S = 0.0137f;
        const float ramp = AdaptiveRiseRamp<AdaptiveFallLaw::Linear>(0.5f, 0.1f, 1.0f);
        const float step = AdaptiveProgRiseStepA1(0.0f, 0.0f, 1.0f, 1.0f, 1.0f, G, S, ramp);
        EXPECT_EQ(step, ((1.0f * 1.0f) * ((1.0f - G) * S)) * ramp);
        EXPECT_EQ(r.rs().gain_env(), AdaptiveMixedRise(G, step, 0.5f, 0.5f, 1.0f)) << n;
        const float fr = AdaptiveProgFastRiseRate(AdaptiveProgGrouping::RouteA1, G, 1.0f, 0.0f, 0.0f, S);
        EXPECT_EQ(fr, (((1.0f - G) * 10.0f) * 1.0f) * (1.0f * S));
        EXPECT_EQ(r.rs().fast_gain(), AdaptiveFastRise(D0, 16.0f, fr, 0.5f, 0.5f)) << n;
        // The factor-last grouping of the other routes gives other bits here.
        const float other = (1.0f - G) * AdaptiveRiseStep<AdaptiveFallLaw::Linear>(
                                              AdaptiveRisePressure(0.0f, 0.0f, 1.0f, 1.0f, ramp), 1.0f, S, 1.0f);
        if (other != step) differs++;
    }
    EXPECT_GT(differs, 0);
}

// Progressive factor values of the rise steps: at g0 = 0.5 half the plain
// step, at 1.2 -0.2 x the plain step (a gain lifted above 1), at 1 none; in
// every grouping (to rounding).
TEST(AdaptiveRouteLaws, ProgressiveFactorOfTheFastRise) {
    const float plain = AdaptiveFastRiseRate(0.8f, 0.5f, 0.25f, 0.003f);
    for (auto gr : {AdaptiveProgGrouping::RouteA1, AdaptiveProgGrouping::FactorFirst,
                    AdaptiveProgGrouping::FactorLast}) {
        // 1 - 1.2f is -0.20000005: a relative tolerance of 1e-6.
        EXPECT_NEAR(AdaptiveProgFastRiseRate(gr, 0.5f, 0.8f, 0.5f, 0.25f, 0.003f), 0.5f * plain, 1e-6f * plain);
        EXPECT_NEAR(AdaptiveProgFastRiseRate(gr, 1.2f, 0.8f, 0.5f, 0.25f, 0.003f), -0.2f * plain, 1e-6f * plain);
        EXPECT_EQ(AdaptiveProgFastRiseRate(gr, 1.0f, 0.8f, 0.5f, 0.25f, 0.003f), 0.0f);
    }
}

// ---- Twin relations ----------------------------------------------------------------

// Intellilimit with speed factor 1 equals the member without it, except the
// meter; where the two families' knees or law forms differ in their last-place
// constants, groupings or fused sums, to rounding.
TEST(AdaptiveTwins, IntellilimitWithSpeedOneEqualsNoIntellilimit) {
    const std::pair<Fam, Fam> pairs[] = {{Fam::B0Peak0Il, Fam::B0Peak0NoIl},
                                         {Fam::B1Peak0Il, Fam::B1Peak0NoIl},
                                         {Fam::B1Peak1IlX, Fam::B1Peak1NoIl},
                                         {Fam::B1Peak2IlX, Fam::B1Peak2NoIl},
                                         {Fam::B0PeakNzIlX, Fam::B0PeakNzNoIl},
                                         {Fam::A1Il, Fam::A1NoIl}};
    for (const auto& pr : pairs) {
        Rig a, b;
        for (Rig* r : {&a, &b}) {
            Busy(r->p);
            r->p.commit_point = 500;
            r->p.intellilimit_offset = 1.5f;
            r->p.intellilimit_attack_factor = 1.0f;
            r->programme(7, 1.3f, true);
        }
        a.run(pr.first, 0, 900);
        b.run(pr.second, 0, 900);
        const bool same = SameForms(pr.first, pr.second);
        ExpectTwinOutputs(a.out, b.out, 900, same, static_cast<int>(pr.first));
        if (same) {
            ExpectSameRecord(a.rs(), b.rs(), {}, "running");
            ExpectSameRecord(a.cs(), b.cs(), {}, "committed");
        }
        EXPECT_GT(a.st->intellilimit_activity[0].load(), 0.0f);
        EXPECT_EQ(b.st->intellilimit_activity[0].load(), 0.0f);
    }
}

// Intellilimit peak mode with an instantaneous level 2 x the band level
// equals the level mode with offset o / 2 and speed s x 4, with a meter 4 x
// larger (to rounding: the two ratios are formed along different paths).
TEST(AdaptiveTwins, PeakWeightedIntellilimitScalesLikeTheLevelMode) {
    Rig a, b;
    for (Rig* r : {&a, &b}) {
        Busy(r->p);
        r->p.commit_point = 500;
        r->programme(9, 1.0f, false);
        for (int i = 0; i < 900; i++) r->instant[i] = 2.0f * r->level[i];
    }
    a.p.intellilimit_offset = 3.0f;
    a.p.intellilimit_attack_factor = 1.25f;
    b.p.intellilimit_offset = 1.5f;
    b.p.intellilimit_attack_factor = 5.0f;
    a.run(Fam::B0Peak0IlPeak, 0, 900);
    b.run(Fam::B0Peak0Il, 0, 900);
    for (int i = 0; i < 900; i++) ASSERT_NEAR(a.out[i], b.out[i], 2e-4f * b.out[i] + 1e-7f) << i;
    const float ma = a.st->intellilimit_activity[0].load(), mb = b.st->intellilimit_activity[0].load();
    EXPECT_GT(mb, 0.0f);
    EXPECT_NEAR(ma, 4.0f * mb, 1e-3f * ma);
}

// PeakNz with the instantaneous level equal to the band level equals Peak0
// except words 50-51 (gains stay at or below 1, where the onset limit never
// acts).
TEST(AdaptiveTwins, PeakNzWithEqualRowsEqualsPeak0) {
    const std::pair<Fam, Fam> pairs[] = {{Fam::B0PeakNzNoIl, Fam::B0Peak0NoIl}, {Fam::B0PeakNzIlX, Fam::B0Peak0Il}};
    for (const auto& pr : pairs) {
        Rig a, b;
        for (Rig* r : {&a, &b}) {
            Busy(r->p);
            r->p.intellilimit_offset = 1.5f;
            r->p.intellilimit_attack_factor = 2.0f;
            r->p.commit_point = 500;
            r->programme(3);
        }
        a.run(pr.first, 0, 900);
        b.run(pr.second, 0, 900);
        EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), 900 * sizeof(float)), 0);
        ExpectSameRecord(a.rs(), b.rs(), {kAwPeakFast, kAwPeakSlow}, "running");
        EXPECT_NE(a.rs().peak_fast(), 1.0f);
        EXPECT_EQ(b.rs().peak_fast(), 1.0f);
    }
}

// Route B1: Peak1 equals Peak2 while the gain stays at or below L x D (a
// programme near the threshold), except words 50-51, with an instantaneous
// row that differs from the band level (both read it for the target and the
// gap gate).
TEST(AdaptiveTwins, Peak1EqualsPeak2WhileTheLimitDoesNotAct) {
    for (bool il : {false, true}) {
        Rig a, b;
        for (Rig* r : {&a, &b}) {
            Busy(r->p);
            r->p.commit_point = 300;
            r->p.intellilimit_offset = 1.5f;
            r->p.intellilimit_attack_factor = 2.0f;
            std::mt19937 rng(21);
            std::uniform_real_distribution<float> u(0.8f, 1.6f);
            for (int i = 0; i < 600; i++) {
                r->level[i] = 1000.0f * u(rng);
                r->instant[i] = r->level[i] * (1.0f + 0.5f * (u(rng) - 0.4f));
            }
        }
        const Fam fa = il ? Fam::B1Peak1IlX : Fam::B1Peak1NoIl, fb = il ? Fam::B1Peak2IlX : Fam::B1Peak2NoIl;
        a.run(fa, 0, 600);
        b.run(fb, 0, 600);
        const bool same = SameForms(fa, fb);
        ExpectTwinOutputs(a.out, b.out, 600, same, il);
        if (same) {
            ExpectSameRecord(a.rs(), b.rs(), {kAwPeakFast, kAwPeakSlow}, "running");
            ExpectSameRecord(a.cs(), b.cs(), {kAwPeakFast, kAwPeakSlow}, "committed");
        }
        EXPECT_LT(a.rs().peak_fast(), 1.0f);
        EXPECT_EQ(b.rs().peak_fast(), 1.0f);
    }
}

// Every window form gives the same result when the window weight is 1
// (centre speed 1) and the cut is 0, with a real window (ratio 1.5).
TEST(AdaptiveTwins, WindowFormsAgreeAtWeightOne) {
    for (Fam fam : {Fam::B0Peak0NoIl, Fam::B1Peak0NoIl, Fam::A1NoIl}) {
        std::vector<float> ref;
        for (int w = 0; w < 3; w++) {
            for (bool odd : {false, true}) {
                Rig r;
                Busy(r.p);
                r.p.window_center_speed = 1.0f;
                r.p.window_center_fall_cut = 0.0f;
                r.programme(4);
                r.run(fam, 0, 900, false, false, static_cast<AdaptiveWindow>(w), odd);
                std::vector<float> g(r.out.begin(), r.out.begin() + 900);
                if (ref.empty()) ref = g;
                EXPECT_EQ(std::memcmp(g.data(), ref.data(), 900 * sizeof(float)), 0) << static_cast<int>(fam) << w
                                                                                      << odd;
            }
        }
    }
}

// The move to target with zero speed equals the member without it, except
// the stored ramp (word 12), on every route (with the fast gain, the
// reference pull moves nothing either).
TEST(AdaptiveTwins, MoveToTargetWithZeroSpeedEqualsNoMove) {
    for (Fam fam : {Fam::B0Peak0NoIl, Fam::B1Peak0NoIl, Fam::A1NoIl, Fam::SharedIlPeak, Fam::B1Peak1NoIl}) {
        Rig a, b;
        for (Rig* r : {&a, &b}) {
            Busy(r->p);
            r->p.commit_point = 500;
            r->p.gate_target_gain = 0.5f;
            r->p.gate_target_dynamic_step = 0.0f;
            r->p.gate_target_max_step = 0.01f;
            r->p.gate_target_weight_step = 0.02f;
            r->programme(8, 1.2f, true);
        }
        a.cs().gate_target_weight() = 0.25f;
        b.cs().gate_target_weight() = 0.25f;
        a.run(fam, 0, 900, false, true);
        b.run(fam, 0, 900, false, false);
        EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), 900 * sizeof(float)), 0) << static_cast<int>(fam);
        ExpectSameRecord(a.rs(), b.rs(), {kAwGateTargetWeight}, "running");
        EXPECT_NE(a.rs().gate_target_weight(), 0.25f);
        EXPECT_EQ(b.rs().gate_target_weight(), 0.25f);
    }
}

// Progressive release at a main gain of 1 does not release: neither the main
// gain nor the fast gain rises in release samples (the twin without the
// factor lifts the fast gain).
TEST(AdaptiveTwins, ProgressiveReleaseAtUnityDoesNotRelease) {
    for (Fam fam : {Fam::B1Peak0NoIl, Fam::A1NoIl, Fam::SharedIlPeak, Fam::B1Peak2NoIl}) {
        for (bool prog : {true, false}) {
            Rig r;
            r.p.dynamic_release_speed = 0.5f;
            r.cs().gain_env() = 1.0f;
            r.cs().fast_gain() = 0.5f;
            r.fill_quiet();
            r.run(fam, 0, 50, prog);
            EXPECT_EQ(r.rs().gain_env(), 1.0f) << static_cast<int>(fam);
            if (prog) {
                EXPECT_EQ(r.rs().fast_gain(), 0.5f) << static_cast<int>(fam);
            } else {
                EXPECT_GT(r.rs().fast_gain(), 0.5f) << static_cast<int>(fam);
            }
        }
    }
}

}  // namespace adaptive_routes_test
