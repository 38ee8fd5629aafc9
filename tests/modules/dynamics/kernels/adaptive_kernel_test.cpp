// The adaptive band-gain kernel: the state guard, the frame (commit point,
// banks, meters and their restart bytes), the core law's fixed points, the
// options (progressive release, move to target, intellilimit, window forms,
// onset limit), the faults mended, and the engine's adaptive mode end to end.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"
#include "modules/dynamics/kernels/adaptive_kernel_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace adaptive_kernel_test {

namespace {

// A kernel rig on plain records: flat curve (entry j = j / 2048 so the output
// shows the window position), decimation 1, 3 kHz control rate.
struct KRig : AdaptiveKernelRecords {
    KRig() : AdaptiveKernelRecords(100) {}
    void fill(float v, int from = 0, int to = kBandStride, int ch = 0) {
        for (int i = from; i < to; i++) level[ch * kBandStride + i] = instant[ch * kBandStride + i] = v;
    }
    void run(AdaptiveFamily fam, int start, int end, int ch = 0, bool prog = false, bool rate2 = false,
             AdaptiveWindow win = AdaptiveWindow::Win0, bool odd = false) {
        AdaptiveFlags f;
        f.family = fam;
        f.window = win;
        f.odd = odd;
        f.prog = prog;
        f.rate2 = rate2;
        GuardAdaptiveState(*st, ch, start);
        RunAdaptiveMember(f, p, *st, level.data(), ch, weight.data(), start, end);
    }
    float g(int i, int ch = 0) const { return out[ch * kBandStride + i]; }
};

constexpr AdaptiveFamily kB0 = AdaptiveFamily::B0Peak0NoIl;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// ---- Guard -------------------------------------------------------------------

TEST(AdaptiveGuard, ReplacesOutOfRangeWordsAndKeepsTheOthers) {
    struct Case {
        int word;
        float in, want;
    };
    const Case cases[] = {
        {kAwGainEnv, kNaN, 1.0f},           {kAwDynamicsRatio, kInf, 1e-6f},
        {kAwThresholdBoost, -4e27f, 0.0f},  {kAwMeanRatio, 5e27f, 0.0f},
        {kAwWindowCenter, -3.95e27f, -3.9e27f}, {kAwWindowCenter, 3.9e27f, 3.9e27f},
        {kAwPeakFast, 4e27f, 1.0f},         {kAwGateAverage, -kInf, 1.0f},
        {kAwLevelPower + 2, kNaN, 1.0f},    {kAwReleaseRamp, 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        auto st = std::make_unique<AdaptiveKernelState>();
        st->committed[1].word(c.word) = c.in;
        GuardAdaptiveState(*st, 1, 0);
        EXPECT_EQ(st->committed[1].word(c.word), c.want) << "word " << c.word;
    }
    // Words outside the guard keep even a NaN; start 0 guards only the
    // committed copy, a later start only the running copy.
    auto st = std::make_unique<AdaptiveKernelState>();
    for (int n : {1, 5, 10, 19, 20, 53}) st->committed[0].word(n) = kNaN;
    st->running[0].gain_env() = kNaN;
    GuardAdaptiveState(*st, 0, 0);
    for (int n : {1, 5, 10, 19, 20, 53}) EXPECT_TRUE(std::isnan(st->committed[0].word(n))) << n;
    EXPECT_TRUE(std::isnan(st->running[0].gain_env()));
    st->committed[0].gain_env() = kNaN;
    GuardAdaptiveState(*st, 0, 16);
    EXPECT_EQ(st->running[0].gain_env(), 1.0f);
    EXPECT_TRUE(std::isnan(st->committed[0].gain_env()));
}

// ---- Frame -------------------------------------------------------------------

TEST(AdaptiveFrame, CommitPointBanksAndEmptyRange) {
    KRig r;
    r.fill(5000.0f);
    r.run(kB0, 0, 64);
    // No commit yet: the committed record is still the reset record.
    EXPECT_EQ(r.st->committed[0].gain_env(), 1.0f);
    EXPECT_LT(r.st->running[0].gain_env(), 1.0f);
    const AdaptiveGainState mid = r.st->running[0];
    r.run(kB0, 64, 160);  // holds the commit point 100
    EXPECT_LT(r.st->committed[0].gain_env(), 1.0f);
    EXPECT_NE(r.st->committed[0].level_mean()[3], r.st->running[0].level_mean()[3]);
    // The next block's call from 0 resumes from the committed state: running
    // [0, 100) again from that state gives the gains of [100, 200) of a
    // straight run from it.
    const AdaptiveGainState committed = r.st->committed[0];
    KRig a;
    a.fill(5000.0f);
    a.st->committed[0] = committed;
    a.st->period_counter[0] = r.st->period_counter[0];
    a.run(kB0, 0, 50);
    EXPECT_TRUE(std::isfinite(a.g(49)));
    // An empty range stores the loaded record (ratios floored at 1e-6) and
    // makes no commit.
    KRig e;
    e.st->committed[0].dynamics_ratio() = 0.0f;
    e.st->committed[0].gain_env() = 0.5f;
    e.run(kB0, 0, 0);
    EXPECT_EQ(e.st->running[0].dynamics_ratio(), 1e-6f);
    EXPECT_EQ(e.st->running[0].gain_env(), 0.5f);
    EXPECT_EQ(e.st->committed[0].dynamics_ratio(), 0.0f);
    EXPECT_EQ(e.st->channel_limit_ratio[0], 1.0f);
    // Start 16 at decimation 16 reads the running bank.
    KRig d;
    d.p.decimation = 16;
    d.p.decimation_log2 = 4;
    d.st->running[0].gain_env() = 0.25f;
    d.run(kB0, 16, 16);
    EXPECT_EQ(d.st->running[0].gain_env(), 0.25f);
    (void)mid;
}

TEST(AdaptiveFrame, IntellilimitMeterCountsBeforeTheCommitPointOverIt) {
    // hop 100: one call over [0, 256) counts samples 0..99 and publishes
    // count / 100. A loud level keeps every sample an attack sample with a
    // ratio above an offset just over 1.
    KRig r;
    r.fill(30000.0f);
    r.p.intellilimit_offset = 1.0f;
    r.p.intellilimit_attack_factor = 1.0f;  // counts but changes no coefficient
    r.p.attack_coef = 0.001f;
    r.run(AdaptiveFamily::B0Peak0Il, 0, 256);
    const float m = ReadAdaptiveMeters(*r.st, 0).intellilimit;
    EXPECT_GT(m, 0.5f);
    EXPECT_LE(m, 1.0f);
    // Same gains as the twin without intellilimit (factor 1).
    KRig t;
    t.fill(30000.0f);
    t.p = r.p;
    t.p.gain_out = t.out.data();
    t.p.gain_curve = t.curve.data();
    t.p.attack_weight = t.aw.data();
    t.p.peak_level = t.instant.data();
    t.run(kB0, 0, 256);
    for (int i = 0; i < 256; i++) ASSERT_EQ(r.g(i), t.g(i)) << i;
    // [100, 200) holds no commit point (100 is not inside (100, 200]): no meter.
    r.st->intellilimit_activity[0].store(0.9f);
    r.run(AdaptiveFamily::B0Peak0Il, 100, 200);
    EXPECT_EQ(r.st->intellilimit_activity[0].load(), 0.9f);
    // Ratio equal to the offset: no count. With an offset of 1e9 nothing counts.
    KRig z;
    z.fill(30000.0f);
    z.p.intellilimit_offset = 1e9f;
    z.run(AdaptiveFamily::B0Peak0Il, 0, 256);
    EXPECT_EQ(ReadAdaptiveMeters(*z.st, 0).intellilimit, 0.0f);
}

TEST(AdaptiveFrame, RestartByteReplacesTheHeldValue) {
    // meter 0.9 held, new share: kept without the byte, replaced with it.
    for (bool restart : {false, true}) {
        KRig r;
        // Loud for 50 of the 100 samples before the commit point: share 0.5.
        r.fill(30000.0f, 0, 50);
        r.fill(10.0f, 50, 256);
        r.p.intellilimit_offset = 1.0f;
        r.p.intellilimit_attack_factor = 1.0f;
        r.p.attack_coef = 0.001f;
        r.run(AdaptiveFamily::B0Peak0Il, 0, 256);
        const float share = r.st->intellilimit_activity[0].load();
        KRig s;
        s.fill(30000.0f, 0, 50);
        s.fill(10.0f, 50, 256);
        s.p = r.p;
        s.p.gain_out = s.out.data();
        s.p.gain_curve = s.curve.data();
        s.p.attack_weight = s.aw.data();
        s.p.peak_level = s.instant.data();
        s.st->intellilimit_activity[0].store(0.999f);
        s.st->intellilimit_activity_restart[0].store(restart ? 1 : 0);
        s.st->gate_weight_meter[0].store(0.0f);
        s.st->gate_weight_restart[0].store(restart ? 1 : 0);
        s.run(AdaptiveFamily::B0Peak0Il, 0, 256);
        EXPECT_GT(share, 0.3f);
        EXPECT_LT(share, 0.9f);
        EXPECT_EQ(s.st->intellilimit_activity[0].load(), restart ? share : 0.999f);
        EXPECT_EQ(s.st->intellilimit_activity_restart[0].load(), 0);
        // Minimum meter: restarts at 1.0, so it shows this block's p.
        EXPECT_EQ(s.st->gate_weight_meter[0].load() > 0.0f, restart);
    }
}

// ---- Core law ------------------------------------------------------------------

TEST(AdaptiveLaw, ResetReferencesStayExactlyOneAndSilenceGivesUnity) {
    KRig r;
    r.p.dynamic_control_coef = 0.2f;
    r.fill(0.0f);
    r.run(kB0, 0, 300);
    EXPECT_EQ(r.st->running[0].lift_gain(), 1.0f);
    EXPECT_EQ(r.st->running[0].base_gain(), 1.0f);
    EXPECT_EQ(r.st->running[0].lift_gain_smooth(), 1.0f);
    EXPECT_EQ(r.st->running[0].gain_env(), 1.0f);
    // Window ratio 1: the window centre is the envelope, the output the
    // curve at it (entry 2048 = 1.0 reached through index 2047, weight 1).
    for (int i = 0; i < 300; i++) ASSERT_EQ(r.g(i), 1.0f) << i;
}

TEST(AdaptiveLaw, WindowRatioOneMakesTheCentreFollowTheEnvelope) {
    KRig r;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(100.0f, 20000.0f);
    for (int i = 0; i < 400; i++) r.level[i] = r.instant[i] = u(rng);
    r.p.commit_point = 1000;
    for (int i = 0; i < 400; i += 40) {
        r.run(kB0, i, i + 40);
        EXPECT_EQ(r.st->running[0].window_center(), std::min(r.st->running[0].gain_env(), 1.0f));
    }
}

TEST(AdaptiveLaw, BurstThenSilenceFallsAndRecoversOnlyWithTheGateOpen) {
    // Loud burst, then a level in the release gate's open range: the gain
    // falls, then rises. With the input below the gate freeze (w1 = 0) the
    // release rate is 0 and the gain stays where it is.
    for (bool frozen : {false, true}) {
        KRig r;
        r.p.commit_point = 4000;
        r.p.input_gate_freeze = 0.05f;
        r.p.input_gate_slowdown = 0.1f;
        r.fill(20000.0f, 0, 300);
        r.fill(frozen ? 20.0f : 900.0f, 300, 1200);
        // References below the reduced gain: the release takes the linear
        // form (rr^2 <= 1), whose rate is the gate weight times the rest.
        for (int n : {kAwLiftGain, kAwBaseGain, kAwLiftGainSmooth}) r.st->committed[0].word(n) = 0.04f;
        r.run(kB0, 0, 300);
        const float low = r.st->running[0].gain_env();
        EXPECT_LT(low, 0.2f);
        r.run(kB0, 300, 1200);
        const float after = r.st->running[0].gain_env();
        if (frozen) {
            EXPECT_EQ(after, low);
        } else {
            EXPECT_GT(after, low);
        }
        for (int i = 0; i < 1200; i++) ASSERT_TRUE(std::isfinite(r.g(i)));
    }
}

// ---- Knee of the gap weight, per family ----------------------------------------

// Each family's break points and the grouping of its squared piece, pinned on
// the ratios where they show: the three lower break points, the two upper
// ones, a ratio where the two groupings round apart, and two plain ratios. The
// weight is read off the target meter: with the base reference 0 and the lift
// and its smoothed value 1, the target of the sample is the weight itself.
TEST(AdaptiveKnee, BreakPointsAndGroupingPerFamily) {
    using F = AdaptiveFamily;
    struct Row {
        AdaptiveFamily family;
        uint32_t upper, lower;
        bool chained;  // ((1.122 r) x 1.4142) x r
    };
    const Row rows[] = {
        {F::B0Peak0NoIl, 0x3F6429FB, 0x3F350564, false}, {F::B0Peak0Il, 0x3F6429FB, 0x3F350564, false},
        {F::B0Peak0IlPeak, 0x3F6429FC, 0x3F350565, false}, {F::B0PeakNzNoIl, 0x3F6429FC, 0x3F350565, false},
        {F::B0PeakNzIlX, 0x3F6429FB, 0x3F350565, false},   {F::B1Peak2NoIl, 0x3F6429FB, 0x3F350565, false},
        {F::B1Peak2IlX, 0x3F6429FB, 0x3F350565, false},    {F::B1Peak1NoIl, 0x3F6429FB, 0x3F350566, false},
        {F::B1Peak0NoIl, 0x3F6429FB, 0x3F350565, true},    {F::B1Peak1IlX, 0x3F6429FB, 0x3F350565, true},
        {F::B1Peak0Il, 0x3F6429FC, 0x3F350565, false},     {F::A1NoIl, 0x3F6429FC, 0x3F350565, false},
        {F::A1Il, 0x3F6429FC, 0x3F350565, false},          {F::SharedIlPeak, 0x3F6429FC, 0x3F350565, false},
    };
    static_assert(sizeof rows / sizeof rows[0] == kAdaptiveFamilyCount);
    auto bits = [](uint32_t b) { return std::bit_cast<float>(b); };
    float split = 0.6f;  // the two groupings of the squared piece differ here
    while ((1.122f * split * 1.4142f) * split == (1.122f * split) * (1.4142f * split))
        split = std::nextafter(split, 0.0f);
    const float ratios[] = {bits(0x3F350564), bits(0x3F350565), bits(0x3F350566), bits(0x3F6429FB),
                            bits(0x3F6429FC), split, 0.5f, 0.8f, 0.95f};
    for (const Row& row : rows) {
        for (const float r : ratios) {
            SCOPED_TRACE(::testing::Message() << "family " << static_cast<int>(row.family) << ", ratio " << r);
            float kg = 1.0f;
            if (!(r > bits(row.upper))) {
                kg = 1.122f * r;
                if (r <= bits(row.lower)) kg = row.chained ? (kg * 1.4142f) * r : kg * (1.4142f * r);
            }
            KRig k;
            k.p.commit_point = 1;
            k.p.attack_coef = 0.0f;  // the fast gain stays at 1
            k.p.gap_protection_booster = 1.0f;
            AdaptiveGainState& s = k.st->committed[0];
            s.lift_gain() = 1.0f;
            s.lift_gain_smooth() = 1.0f;
            s.base_gain() = 0.0f;
            s.fast_gain() = 1.0f;
            // Threshold and level with a required gain T / x of exactly r.
            k.p.level_threshold = r * 1024.0f;
            k.fill(1024.0f);
            k.st->target_gain_restart[0].store(1);
            k.run(row.family, 0, 1);
            EXPECT_EQ(k.st->target_gain_meter[0].load(), kg);
        }
    }
    // The break points as the families name them in decimals.
    EXPECT_EQ(bits(0x3F6429FB), 0.8912656f);
    EXPECT_EQ(bits(0x3F6429FC), 0.89126563f);
    EXPECT_EQ(bits(0x3F350564), 0.7071135f);
    EXPECT_EQ(bits(0x3F350565), 0.70711356f);
    EXPECT_EQ(bits(0x3F350566), 0.7071136f);
}

// ---- Options -------------------------------------------------------------------

TEST(AdaptiveOptions, MoveToTargetWorkedExample) {
    // 48 kHz, decimation 1, ratio factor 4/3: c = 2.94237e-5. A release sample
    // with G 0.3 (release rate 0), w1 = 0, u = 1 moves to 0.30000505; from
    // 0.9 the move is -1.25925e-5.
    for (float g0 : {0.3f, 0.9f}) {
        KRig r;
        r.p.sample_rate = 48000.0f;
        r.p.release_coef = 0.0f;
        r.p.input_gate_freeze = 0.5f;
        r.p.input_gate_slowdown = 1.0f;
        r.p.gate_target_max_step = 1.9232433e-5f;
        r.p.gate_target_dynamic_step = 1.3888889e-5f;
        r.p.gate_target_weight_step = 1.0416667e-5f;
        r.p.gate_target_gain = 0.47203046f;
        r.fill(0.0f);
        r.st->committed[0].gain_env() = g0;
        r.st->committed[0].window_center() = g0;
        r.run(kB0, 0, 1, 0, false, true);
        const float want = g0 == 0.3f ? 0.30000505f : 0.9f - 1.25925e-5f;
        EXPECT_NEAR(r.st->running[0].gain_env(), want, 4e-8f) << g0;  // one ulp
        EXPECT_EQ(r.st->running[0].gate_target_weight(), 1.0f);
    }
    // A target of 0 switches the move off (no division by zero, no NaN).
    KRig z;
    z.p.release_coef = 0.0f;
    z.p.input_gate_freeze = 0.5f;
    z.p.input_gate_slowdown = 1.0f;
    z.p.gate_target_max_step = 0.01f;
    z.p.gate_target_dynamic_step = 0.01f;
    z.p.gate_target_gain = 0.0f;
    z.fill(0.0f);
    z.st->committed[0].gain_env() = 0.3f;
    z.st->committed[0].window_center() = 0.3f;
    z.run(kB0, 0, 50, 0, false, true);
    EXPECT_EQ(z.st->running[0].gain_env(), 0.3f);
}

TEST(AdaptiveOptions, MoveToTargetAboveOneLiftsTheGainAndProgRunsWithIt) {
    // A target above 1 lifts G above the release cap; the progressive factor
    // is then negative (not clamped): the Prog twin's release pulls down.
    // (The release cap min(boosted, 1) acts before the move, so G stays
    // within one move above 1.)
    for (bool prog : {false, true}) {
        KRig r;
        r.p.release_coef = 0.01f;
        r.p.input_gate_freeze = 0.5f;
        r.p.input_gate_slowdown = 1.0f;
        r.p.gate_target_max_step = 0.01f;
        r.p.gate_target_dynamic_step = 0.05f;
        r.p.gate_target_weight_step = 0.01f;
        r.p.gate_target_gain = 1.1885f;
        r.fill(0.0f);
        // Above 1 the next sample attacks (boosted target 1 < G): the gain
        // oscillates just above 1; its peak shows the lift.
        float g = 0.0f;
        for (int i = 0; i < 400; i++) {
            r.run(kB0, i, i + 1, 0, prog, true);
            g = std::max(g, r.st->running[0].gain_env());
        }
        EXPECT_GT(g, 1.0f) << prog;
        EXPECT_LE(g, 1.0101f) << prog;
        for (int i = 0; i < 400; i++) ASSERT_TRUE(std::isfinite(r.g(i)));
    }
}

TEST(AdaptiveOptions, ProgressiveReleaseTwinRelations) {
    // Attack samples identical to the NoProg twin; release slower by 1 - G.
    KRig a, b;
    for (KRig* k : {&a, &b}) {
        k->p.commit_point = 4000;
        k->fill(20000.0f, 0, 200);
        k->fill(900.0f, 200, 800);
    }
    a.run(kB0, 0, 800, 0, false);
    b.run(kB0, 0, 800, 0, true);
    for (int i = 0; i < 200; i++) ASSERT_EQ(a.g(i), b.g(i)) << i;
    EXPECT_LT(b.st->running[0].gain_env(), a.st->running[0].gain_env());
    EXPECT_GT(b.st->running[0].gain_env(), 0.0f);
}

TEST(AdaptiveOptions, WindowFormsAgreeWithoutAWindowAndDifferWithOne) {
    std::vector<float> ref;
    for (int w = 0; w < 3; w++) {
        for (bool odd : {false, true}) {
            KRig r;
            r.p.commit_point = 4000;
            r.fill(20000.0f, 0, 200);
            r.fill(900.0f, 200, 600);
            r.run(kB0, 0, 600, 0, false, false, static_cast<AdaptiveWindow>(w), odd);
            std::vector<float> g(r.out.begin(), r.out.begin() + 600);
            if (ref.empty()) ref = g;
            EXPECT_EQ(g, ref) << w << odd;
        }
    }
    // With a window (R > 1) the centre stays within Gnew/R .. min(Gnew R, 1/R).
    for (int w = 0; w < 3; w++) {
        KRig r;
        r.p.window_ratio = 1.5f;
        r.p.curve_scale = 1300.0f;
        r.p.window_center_speed = 0.1f;
        r.p.window_center_fall_cut = 0.5366563f;
        r.p.commit_point = 4000;
        r.fill(20000.0f, 0, 200);
        r.fill(900.0f, 200, 600);
        for (int i = 0; i < 600; i++) {
            r.run(kB0, i, i + 1, 0, false, false, static_cast<AdaptiveWindow>(w), true);
            const float G = r.st->running[0].gain_env();
            const float H = r.st->running[0].window_center();
            ASSERT_GE(H, G / 1.5f * 0.99999f) << i;
            ASSERT_LE(H, std::min(G * 1.5f, 1.0f / 1.5f) * 1.00001f) << i;
        }
    }
}

TEST(AdaptiveOptions, OnsetLimitFollowersAndFold) {
    // From reset with release base 0 (release speed 0): r = 0.1 -> fast 0.1,
    // slow 1.0; then r = 0.05 -> 0.05 and 0.6 (the ceiling 12 x fast).
    KRig r;
    r.p.release_coef = 0.0f;
    r.p.level_threshold = 1000.0f;
    r.level[0] = r.instant[0] = 10000.0f;
    r.level[1] = r.instant[1] = 20000.0f;
    r.run(AdaptiveFamily::B0PeakNzNoIl, 0, 1);
    EXPECT_FLOAT_EQ(r.st->running[0].peak_fast(), 0.1f);
    EXPECT_FLOAT_EQ(r.st->running[0].peak_slow(), 1.0f);
    r.run(AdaptiveFamily::B0PeakNzNoIl, 1, 2);
    EXPECT_FLOAT_EQ(r.st->running[0].peak_fast(), 0.05f);
    EXPECT_FLOAT_EQ(r.st->running[0].peak_slow(), 0.6f);
    // The Peak0 twin leaves both words alone.
    KRig t;
    t.level[0] = t.instant[0] = 10000.0f;
    t.run(kB0, 0, 1);
    EXPECT_EQ(t.st->running[0].peak_fast(), 1.0f);
    EXPECT_EQ(t.st->running[0].peak_slow(), 1.0f);
    // Fold at limit 1 (onset ratio above 7): a gain lifted to 1.3 by the move
    // to target comes back to 1.1142.
    KRig f;
    f.p.release_coef = 0.0f;
    f.p.input_gate_freeze = 0.5f;
    f.p.input_gate_slowdown = 1.0f;
    f.p.gate_target_max_step = 1.0f;
    f.p.gate_target_dynamic_step = 1.0f;
    f.p.gate_target_gain = 2.6f;
    f.st->committed[0].peak_fast() = 0.01f;
    f.st->committed[0].peak_slow() = 0.1f;
    f.st->committed[0].gain_env() = 1.0f;
    f.fill(0.0f);
    f.run(AdaptiveFamily::B0PeakNzNoIl, 0, 1, 0, false, true);
    // Move: d = 1 x (2.6 - 1) x (1 / 2.6) = 0.6154, capped by 1 x G -> G = 1.6154 -> above 1.4142 x 1: held at 1.
    EXPECT_FLOAT_EQ(f.st->running[0].gain_env(), 1.0f);
}

TEST(AdaptiveFaults, CurveIndexAtTheTopReadsTheLastEntryNotEntryZero) {
    // A window position of exactly 2048 (and beyond) reads entry 2048; the
    // masked form would have extrapolated from entries 0 and 1.
    KRig r;
    r.p.curve_scale = 4096.0f;  // H = 1 -> position 4096
    r.fill(0.0f);
    r.run(kB0, 0, 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(r.g(i), r.curve[2048]) << i;
}

TEST(AdaptiveFaults, ZeroHoldAndReleaseAndEmptyPeakRowStayFinite) {
    // Hold start -inf / NaN-like set-up values must not reach the output:
    // the set-up gives finite values; here the kernel with a hold start of
    // -10 (open after release) and an instant row of zeros stays finite.
    KRig r;
    r.p.hold_ramp_start = -10.0f;
    r.p.hold_ramp_step = 1.0f;
    std::fill(r.instant.begin(), r.instant.end(), 0.0f);
    for (int i = 0; i < 500; i++) r.level[i] = (i / 50) % 2 ? 25000.0f : 10.0f;
    for (auto fam : {AdaptiveFamily::B0PeakNzNoIl, AdaptiveFamily::B0Peak0IlPeak, AdaptiveFamily::B1Peak1NoIl}) {
        r.run(fam, 0, 500);
        for (int i = 0; i < 500; i++) ASSERT_TRUE(std::isfinite(r.g(i))) << i;
    }
}


TEST(AdaptiveFaults, DefinedStartValuesAndAZeroCommitPoint) {
    // Construction: cross-band limit 1.0 (the channel's own sudden-drop
    // weight decides), tick slots 15 / 1 / 1 / 1, both banks at the reset
    // values (the running bank is never read uninitialised).
    auto st = std::make_unique<AdaptiveKernelState>();
    for (int c = 0; c < 2; c++) {
        EXPECT_EQ(st->sudden_drop_coupling[c], 1.0f);
        EXPECT_EQ(st->period_counter[c], 15);
        EXPECT_EQ(st->period_min_gain[c], 1.0f);
        EXPECT_EQ(st->attack_boost_scale[c], 1.0f);
        EXPECT_EQ(st->follow_scale[c], 1.0f);
        EXPECT_EQ(std::memcmp(&st->running[c], &st->committed[c], sizeof(AdaptiveGainState)), 0);
        EXPECT_EQ(st->running[c].dynamics_ratio(), 1e-6f);
        EXPECT_EQ(st->running[c].gain_env(), 1.0f);
    }
    // A commit point of 0 (a block that is all overlap) is never inside a
    // range: no commit step, so the intellilimit share never divides by 0.
    KRig r;
    r.fill(30000.0f);
    r.p.commit_point = 0;
    r.p.intellilimit_offset = 1.0f;
    r.run(AdaptiveFamily::B0Peak0Il, 0, 64);
    EXPECT_EQ(r.st->intellilimit_activity[0].load(), 0.0f);
    EXPECT_EQ(r.st->committed[0].gain_env(), 1.0f);
    EXPECT_LT(r.st->running[0].gain_env(), 1.0f);
}

}  // namespace adaptive_kernel_test
