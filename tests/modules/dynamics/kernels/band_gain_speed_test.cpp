// Band-gain kernels with speed limits (release-speed threshold, attack-speed
// threshold, both): member lists and dispatch rows of the three groups, every
// member against the run-time-flag reference build, single-sample laws of the
// caps and oil temperatures in the amplitude and power forms, the bound on
// the release speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/dynamics/kernels/band_gain_select.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_gain_speed_test {

namespace {

using band_gain_table::Tri;

struct SpeedMember {
    const char* name;
    GainClass cls;
    Tri unit, rms, tc, no_peak, gate, lim_first;
};
struct SpeedRow {
    GainClass cls;
    Tri unit, rms, no_peak, gate, lim_first, tc;
    const char* member;
};

namespace speed_rows {
using namespace band_gain_table;
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#define KV_BG_ROW(cls, unit, rms, np, gate, lf, tc, member) {cls, unit, rms, np, gate, lf, tc, member},
const SpeedMember kMembers2[] = {
#undef KV_BG_ROW
#include <kernels/band_gain_group2.def>
};
const SpeedMember kMembers3[] = {
#include <kernels/band_gain_group3.def>
};
const SpeedMember kMembers4[] = {
#include <kernels/band_gain_group4.def>
};
#undef KV_BG_MEMBER
#define KV_BG_ROW(cls, unit, rms, np, gate, lf, tc, member) {cls, unit, rms, np, gate, lf, tc, member},
const SpeedRow kRows2[] = {
#include <kernels/band_gain_group2.def>
};
const SpeedRow kRows3[] = {
#include <kernels/band_gain_group3.def>
};
const SpeedRow kRows4[] = {
#include <kernels/band_gain_group4.def>
};
#undef KV_BG_ROW
}  // namespace speed_rows

struct Group {
    int number;
    bool atk, rel;
    const SpeedMember* members;
    size_t member_count;
    const SpeedRow* rows;
    size_t row_count;
    const BandGainMember* (*table)(size_t&);
};

const Group kGroups[] = {
    {2, false, true, speed_rows::kMembers2, std::size(speed_rows::kMembers2), speed_rows::kRows2,
     std::size(speed_rows::kRows2), &BandGainGroup2Members},
    {3, true, false, speed_rows::kMembers3, std::size(speed_rows::kMembers3), speed_rows::kRows3,
     std::size(speed_rows::kRows3), &BandGainGroup3Members},
    {4, true, true, speed_rows::kMembers4, std::size(speed_rows::kMembers4), speed_rows::kRows4,
     std::size(speed_rows::kRows4), &BandGainGroup4Members},
};

uint32_t Rng(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s;
}
float Uni(uint32_t& s, float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Rng(s) >> 8) / 16777216.0f; }

uint32_t KeyOf(const Group& g, const SpeedMember& m, bool gate, bool lim_first, bool tc) {
    using band_gain_table::R;
    using band_gain_table::Y;
    BandGainFlags f;
    f.cls = m.cls;
    f.atk_thr = g.atk;
    f.rel_thr = g.rel;
    f.unit = m.unit == Y;
    f.rms = m.rms == Y;
    f.no_peak = m.no_peak == Y;
    f.gate = m.gate == R ? gate : m.gate == Y;
    f.lim_first = m.lim_first == R ? lim_first : m.lim_first == Y;
    f.tc = m.tc == R ? tc : m.tc == Y;
    return NormalizeBandGainKey(PackBandGainFlags(f));
}

// Kernel-side storage with plausible coefficients and random signals.
struct KRig {
    BandGainKernelParams prm;
    BandGainKernelState st;
    std::vector<float> curve = std::vector<float>(kCurveEntries);
    std::vector<float> curve_pow = std::vector<float>(kCurveEntries);
    std::vector<float> log_steps = std::vector<float>(kMaxGainBands * kLogStepEntries);
    std::vector<float> weights = std::vector<float>(kBandStride, 1.0f);
    std::vector<float> gains = std::vector<float>(kMaxGainBands * 2 * kBandStride, -1.0f);
    std::vector<float> signal = std::vector<float>(2 * kBandStride);
    std::vector<float> control = std::vector<float>(kBandStride, 1.0f);

    explicit KRig(uint32_t seed) {
        st.Reset();
        for (int k = 0; k < kCurveEntries; k++) {
            curve[k] = 1.0f / (1.0f + k / 300.0f);
            curve_pow[k] = std::pow(curve[k], 1.3f);
        }
        for (int b = 0; b < kMaxGainBands; b++) {
            prm.band_level_scale[b] = 4.0f;
            prm.band_level_scale_sq[b] = 16.0f;
            prm.band_curve_scale[b] = 300000.0f;
            prm.window_high[b] = 1.2f;
            prm.window_low[b] = 1.0f / 1.2f;
            prm.attack_coef[b] = Uni(seed, 0.001f, 0.02f);
            prm.attack_coef_scale[b] = 1.0f;
            prm.release_coef[b] = Uni(seed, 0.0001f, 0.002f);
            prm.release_coef_scale[b] = Uni(seed, 0.5f, 1.0f);
            prm.attack_carry[b] = Uni(seed, 0.0f, 0.5f);
            prm.release_carry[b] = Uni(seed, 0.0f, 0.8f);
            prm.band_peak_gate[b] = Uni(seed, 0.5f, 0.95f);
            prm.gate_smoothing[b] = 0.99f;
            prm.rate2_target[b] = 2000.0f;
            prm.attack_coef_scale_inv[b] = 1.0f;
            prm.band_scale[b] = 1.0f;
            prm.band_peak_gate_aux[b] = 0.01f;
            prm.error_smoothing[b] = 0.01f;
            prm.step_floor[b] = -0.05f;
            prm.unit_step_floor[b] = prm.step_floor[b] / (prm.release_coef[b] * prm.release_coef_scale[b]);
            float* row = log_steps.data() + b * kLogStepEntries;
            for (int k = 0; k < kLogStepEntries; k++) {
                float yk = std::ldexp(1.0f + (k % 64) / 64.0f, k / 64);
                float lam = k == 0 ? -7.9748063f : k < 448 ? 0.5002267f * std::log(yk - 1.0f) : 2.4231918f;
                row[k] = std::max(lam, 0.0f) / (1.0f - prm.attack_carry[b]) +
                         std::min(lam, 0.0f) / (1.0f - prm.release_carry[b]);
            }
        }
        prm.new_samples = 1800;
        prm.feedback = 0.3f;
        prm.peak_attack_speedup = 0.2f;
        prm.peak_slope = 0.1f;
        prm.peak_complement = 0.2f;
        prm.peak_factor = 2.0f;
        prm.clip_level = 9000.0f;
        prm.gate_hard_level = 50.0f;
        prm.gate_slope = 0.01f;
        prm.rate2_limit = 0.001f;
        prm.rate2_speed = 0.01f;
        prm.rate2_ramp = 0.01f;
        prm.attack_speed_limit = Uni(seed, 0.001f, 0.05f);
        prm.attack_let_through = 0.5f;
        prm.attack_rise = 0.1f;
        prm.release_speed_limit = Uni(seed, 0.001f, 0.05f);
        prm.release_let_through = 0.5f;
        prm.release_rise = 0.1f;
        prm.rise_per_sample = 1.001f;
        prm.fall_per_sample = 0.99f;
        prm.max_release_speedup = 0.2f;
        prm.attack_slowdown_level = 1.5f;
        prm.release_acceleration = 1.0f;
        for (int i = 0; i < 2 * kBandStride; i++) {
            signal[i] = std::fabs(Uni(seed, -1.0f, 1.0f)) * (i % 700 < 350 ? 20000.0f : 300.0f);
        }
        for (int i = 0; i < kBandStride; i++) control[i] = Uni(seed, 0.5f, 1.0f);
        Wire();
    }
    KRig(const KRig& o) : prm(o.prm), st(o.st), curve(o.curve), curve_pow(o.curve_pow), log_steps(o.log_steps),
                          weights(o.weights), gains(o.gains), signal(o.signal), control(o.control) {
        Wire();
    }
    void Wire() {
        for (int b = 0; b < kMaxGainBands; b++) prm.band_gain_buffers[b] = gains.data() + b * 2 * kBandStride;
        prm.log_step_table = log_steps.data();
        prm.curve_gain = curve.data();
        prm.curve_gain_pow = curve_pow.data();
        prm.rate_weights = weights.data();
    }
    float* Gains(int b, int c) { return prm.band_gain_buffers[b] + c * kBandStride; }
};

// ---------------------------------------------------------------- selection

// Every listed member is compiled under its group's flags, and each group
// table holds nothing that its list does not name.
TEST(BandGainSpeedSelection, EveryListedMemberIsInstantiatedAndNothingElse) {
    for (const Group& g : kGroups) {
        std::vector<bool> listed(kBandGainKeyCount, false);
        for (size_t i = 0; i < g.member_count; i++) {
            for (int combo = 0; combo < 8; combo++) {
                const uint32_t key = KeyOf(g, g.members[i], combo & 1, combo & 2, combo & 4);
                listed[key] = true;
                EXPECT_NE(FindBandGainMember(key), nullptr) << g.members[i].name;
            }
        }
        size_t n = 0;
        const BandGainMember* t = g.table(n);
        for (size_t i = 0; i < n; i++) EXPECT_TRUE(listed[t[i].key]) << "group " << g.number << " key " << t[i].key;
    }
}

// Each dispatch row, with every untested condition taken both ways and the
// thresholds just inside their limits, selects its member's flag word.
TEST(BandGainSpeedSelection, EveryDispatchRowSelectsItsMember) {
    using band_gain_table::X;
    using band_gain_table::Y;
    KRig rig(7);
    for (const Group& g : kGroups) {
        for (size_t r = 0; r < g.row_count; r++) {
            const SpeedRow& row = g.rows[r];
            const SpeedMember* m = nullptr;
            for (size_t i = 0; i < g.member_count; i++) {
                if (std::strcmp(g.members[i].name, row.member) == 0) m = &g.members[i];
            }
            ASSERT_NE(m, nullptr) << row.member;
            for (int combo = 0; combo < 64; combo++) {
                auto val = [&](Tri t, int bit) { return t == X ? ((combo >> bit) & 1) != 0 : t == Y; };
                const bool unit = val(row.unit, 0), rms = val(row.rms, 1), np = val(row.no_peak, 2),
                           gate = val(row.gate, 3), lf = val(row.lim_first, 4), tc = val(row.tc, 5);
                BandGainKernelParams p = rig.prm;
                p.attack_speed_threshold = g.atk ? 48.999f : 49.0f;
                p.release_speed_threshold = g.rel ? 48.999f : 49.0f;
                switch (row.cls) {
                    case GainClass::M07: p.detection_type = (combo & 1) ? 7 : 0; break;
                    case GainClass::MX: p.detection_type = (combo & 1) ? -1 : 8; break;
                    case GainClass::M10: p.detection_type = 10; p.symmetry = combo & 1; break;
                    case GainClass::M569: p.detection_type = (combo & 1) ? 9 : 5; break;
                    case GainClass::M9x: p.detection_type = 9; p.symmetry = 1; break;
                }
                const float coupling = unit ? 1.0f : 0.99999994f;
                p.rms_length = rms ? 1 : 0;
                p.peak_factor = np ? 1.01f : 1.0100001f;
                p.peak_attack_speedup = np ? 0.01f : 0.0f;
                p.band_peak_gate[2] = np ? 1.0f : 0.5f;
                p.gate_active = gate;
                p.limit_before_compress = 1;
                p.limit_active = lf;
                p.extra_tc_coef = tc ? 0.01f : 0.0f;
                const BandGainFlags f = SelectBandGainFlags(p, 2, 2, coupling);
                EXPECT_EQ(PackBandGainFlags(f), KeyOf(g, *m, gate, lf, tc)) << row.member << " combo " << combo;
            }
        }
    }
}

// The cross product of the selector's inputs inside groups 2-4 never reaches
// a flag word without a compiled member.
TEST(BandGainSpeedSelection, NoReachableTupleFallsBack) {
    KRig rig(3);
    const int types[] = {0, 7, 10, 5, 6, 9, 1, 4, 8, -1};
    int checked = 0;
    for (int grp = 0; grp < 3; grp++) {
        for (int t : types) {
            for (int combo = 0; combo < 256; combo++) {
                BandGainKernelParams p = rig.prm;
                p.attack_speed_threshold = grp != 0 ? 20.0f : 60.0f;
                p.release_speed_threshold = grp != 1 ? 20.0f : 49.0f;
                p.detection_type = t;
                p.symmetry = combo & 1;
                p.rms_length = (combo >> 1) & 1;
                p.peak_factor = (combo >> 2) & 1 ? 2.0f : 1.0f;
                p.band_peak_gate[0] = 1.0f;
                p.gate_active = (combo >> 3) & 1;
                p.limit_active = (combo >> 4) & 1;
                p.limit_before_compress = 1;
                p.extra_tc_coef = (combo >> 5) & 1 ? 0.01f : 0.0f;
                const float coupling = (combo >> 6) & 1 ? 1.0f : 0.5f;
                p.gate_flag_b = (combo >> 7) & 1;
                const BandGainFlags f = SelectBandGainFlags(p, 0, 0, coupling);
                ASSERT_TRUE(f.atk_thr || f.rel_thr);
                EXPECT_NE(FindBandGainMember(PackBandGainFlags(f)), nullptr) << t << " " << combo;
                checked++;
            }
        }
    }
    EXPECT_EQ(checked, 3 * 10 * 256);
}

// ------------------------------------------------------------- differential

void RunBlock(BandGainKernelFn fn, const BandGainFlags& f, KRig& rig, int c, int b, float k, int n) {
    const int cuts[] = {0, 64, 700, 1800, 1801, n, n};
    for (int j = 0; j + 1 < 7; j++) {
        fn(f, rig.prm, rig.st, rig.signal.data(), c, rig.control.data(), cuts[j], cuts[j + 1], b, b, k);
    }
}

// Every member of groups 2-4 equals the reference build bit for bit, for both
// release-shape bits, both drift forms, random control inputs and signals
// from silence to full scale.
TEST(BandGainSpeedDifferential, EveryMemberMatchesTheReferenceBuild) {
    for (const Group& g : kGroups) {
        size_t n = 0;
        const BandGainMember* table = g.table(n);
        ASSERT_GE(n, 80u);
        for (size_t m = 0; m < n; m++) {
            const BandGainFlags f = UnpackBandGainFlags(table[m].key);
            for (int variant = 0; variant < 4; variant++) {
                KRig a(1000 + g.number * 4096 + static_cast<uint32_t>(m) * 4 + variant);
                a.prm.release_variant = variant & 3;
                a.prm.rate2_active = (variant >> 1) & 1;
                a.prm.extra_tc_coef = f.tc ? 0.3f : 0.0f;
                if (variant == 2) std::fill(a.signal.begin(), a.signal.end(), 0.0f);
                if (variant == 3) {
                    for (int i = 0; i < 2 * kBandStride; i++) a.signal[i] = (i / 50) % 2 ? 32767.0f : -32768.0f;
                }
                auto b = std::make_unique<KRig>(a);
                const float k = f.unit ? 1.0f : 0.7f;
                for (int block = 0; block < 2; block++) {
                    RunBlock(table[m].fn, f, a, 1, 3, k, 2048);
                    RunBlock(&BandGainReferenceKernel, f, *b, 1, 3, k, 2048);
                }
                ASSERT_EQ(std::memcmp(a.Gains(3, 1), b->Gains(3, 1), 2048 * sizeof(float)), 0)
                    << "group " << g.number << " key " << table[m].key << " variant " << variant;
                ASSERT_EQ(std::memcmp(&a.st, &b->st, sizeof a.st), 0) << "key " << table[m].key;
                for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(a.Gains(3, 1)[i])) << table[m].key;
            }
        }
    }
}

// ------------------------------------------------------- single-sample laws

// One sample of a member on band 0, channel 0, from a given level and state.
struct OneSample {
    KRig rig{11};
    BandGainFlags f;
    float coupling = 0.5f;
    OneSample(GainClass cls, bool atk, bool rel) {
        f.cls = cls;
        f.atk_thr = atk;
        f.rel_thr = rel;
        f.no_peak = true;
        BandGainKernelParams& p = rig.prm;
        p.feedback = 0.0f;
        p.new_samples = 100;
        p.attack_coef[0] = 0.01f;
        p.release_coef[0] = 0.001f;
        p.release_coef_scale[0] = 1.0f;
        p.attack_carry[0] = 0.0f;
        p.release_carry[0] = 0.0f;
        p.band_level_scale[0] = 1.0f;
        p.band_level_scale_sq[0] = 1.0f;
        p.max_release_speedup = 0.0f;
        p.release_let_through = 0.0f;
        p.attack_let_through = 0.0f;
        for (int j = 0; j < kBandGainKernelSlots; j++) rig.st.band_state_running[0][0].slot[j] = kBandGainSlotResetValue[j];
    }
    float* slot() { return rig.st.band_state_running[0][0].slot; }
    void Run(float level, float x) {
        rig.st.band_level_running[0] = level;
        rig.signal[1] = x;
        FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(f)))(
            f, rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), 1, 2, 0, 0, coupling);
    }
    float level() const { return rig.st.band_level_running[0]; }
};

TEST(BandGainSpeedLaws, ReleaseSpeedFactor) {
    // An input above the level sets the factor to exactly the recovery; one
    // 2 % or more below climbs by the recovery per sample up to 1.
    OneSample s(GainClass::M07, false, true);
    s.rig.control[1] = 1.0f;
    s.rig.prm.band_peak_gate_aux[0] = 0.01f;
    s.slot()[kSlotReleaseDepth] = 0.5f;
    s.Run(1000.0f, 1200.0f);
    EXPECT_EQ(s.slot()[kSlotReleaseDepth], 0.01f);
    for (int i = 0; i < 120; i++) {
        const float before = s.slot()[kSlotReleaseDepth];
        s.Run(1000.0f, 900.0f);
        EXPECT_FLOAT_EQ(s.slot()[kSlotReleaseDepth], std::min(before + 0.01f, 1.0f));
    }
    EXPECT_EQ(s.slot()[kSlotReleaseDepth], 1.0f);
}

TEST(BandGainSpeedLaws, CurveScaledLimitAtUnityCurveGainHoldsTheLevel) {
    for (GainClass cls : {GainClass::M07, GainClass::MX, GainClass::M10, GainClass::M569}) {
        OneSample s(cls, false, true);
        s.rig.prm.release_variant = 2;
        s.slot()[kSlotCurveGainPowPrev] = 1.0f;
        s.slot()[kSlotReleaseDepth] = 1.0f;
        s.Run(1000.0f, 0.0f);
        EXPECT_GE(s.level(), 1000.0f * (1.0f - 1e-6f)) << static_cast<int>(cls);
    }
}

TEST(BandGainSpeedLaws, AttackCapAndTemperatureAmplitudeForm) {
    // Level 1000, cap factor 0.001 (T = 1), wanted step 5: step 1, carried 1,
    // excess 4, temperature 0.1 * 4 / 1000; a negative wanted step resets it.
    OneSample s(GainClass::M07, true, false);
    s.rig.prm.attack_speed_limit = 0.001f;
    s.rig.prm.attack_coef_scale_inv[0] = 1.0f;
    s.rig.prm.attack_rise = 0.1f;
    s.rig.prm.attack_coef[0] = 1.0f;
    s.Run(1000.0f, 1005.0f);
    EXPECT_FLOAT_EQ(s.slot()[kSlotCarry], 1.0f);
    EXPECT_FLOAT_EQ(s.level(), 1001.0f);
    EXPECT_FLOAT_EQ(s.slot()[kSlotAttackExcess], 0.0004f);
    s.slot()[kSlotCarry] = 0.0f;
    s.Run(1000.0f, 990.0f);
    EXPECT_EQ(s.slot()[kSlotAttackExcess], 0.0f);
    // Three times the cap: step T, excess 2T.
    OneSample t(GainClass::MX, true, false);
    t.rig.prm.attack_speed_limit = 0.002f;
    t.rig.prm.attack_rise = 1.0f;
    t.Run(500.0f, 503.0f);
    EXPECT_FLOAT_EQ(t.slot()[kSlotCarry], 1.0f);
    EXPECT_FLOAT_EQ(t.slot()[kSlotAttackExcess], std::min(0.03f, 2.0f / 500.0f));
}

// The speed caps' products in their one order, from left to right, on values
// where the grouping of the kernel with both limits (the limit, its scale and
// the release divisor as per-call factors) lands one unit in the last place
// away; in the single-limit groups and in the group with both.
TEST(BandGainSpeedLaws, CapProductsKeepTheirOneOrder) {
    struct Case {
        float excess, limit, scale_inv;
    };
    for (bool rel : {false, true}) {
        for (const Case& c : {Case{0.0004f, 0.001f, 0.7f}, Case{0.0004f, 0.0013f, 0.7f}}) {
            OneSample s(GainClass::MX, true, rel);
            s.rig.prm.attack_speed_limit = c.limit;
            s.rig.prm.attack_coef_scale_inv[0] = c.scale_inv;
            s.rig.prm.attack_let_through = 0.5f;
            s.rig.prm.attack_coef[0] = 1.0f;
            s.slot()[kSlotAttackExcess] = c.excess;
            s.Run(1000.0f, 1100.0f);
            const volatile float lifted = 1.0f + 0.5f * c.excess;
            const volatile float kept = 1000.0f * lifted * c.limit * c.scale_inv;
            const volatile float per_call = c.limit * c.scale_inv;
            const volatile float other = (lifted * 1000.0f) * per_call;
            ASSERT_NE(kept, other) << "the case must tell the two groupings apart";
            EXPECT_EQ(s.slot()[kSlotCarry], kept) << "release limit " << rel << ", limit " << c.limit;
        }
    }
    // The release cap: depth x limit x (1 + let-through x excess) x G /
    // divisor, against ((G x K) x depth) x (1 + ...) with K = limit / divisor
    // formed per call; a fall 10 % below the level, cut by the cap.
    for (bool atk : {false, true}) {
        for (const Case& c : {Case{0.0004f, 1e-8f, 0.7f}, Case{0.0013f, 1e-8f, 0.9f}}) {
            OneSample s(GainClass::MX, atk, true);
            s.rig.control[1] = 1.0f;
            s.rig.prm.band_peak_gate_aux[0] = 0.01f;
            s.rig.prm.release_speed_limit = c.limit;
            s.rig.prm.band_scale[0] = c.scale_inv;
            s.rig.prm.release_let_through = 0.5f;
            s.slot()[kSlotReleaseDepth] = 0.5f;
            s.slot()[kSlotReleaseExcess] = c.excess;
            s.Run(1000.0f, 900.0f);
            const volatile float depth = 0.5f + 0.01f;
            const volatile float limit = c.limit * c.scale_inv;
            const volatile float lifted = 1.0f + 0.5f * c.excess;
            const volatile float divisor = s.coupling * s.rig.prm.release_coef[0];
            const volatile float kept = depth * limit * lifted * 1000.0f / divisor;
            const volatile float per_call = limit / divisor;
            const volatile float other = 1000.0f * per_call * depth * lifted;
            ASSERT_NE(kept, other) << "the case must tell the two groupings apart";
            EXPECT_EQ(s.slot()[kSlotCarry], -kept) << "attack limit " << atk << ", excess " << c.excess;
        }
    }
}

float SqrtEstimate(float x) { return reciprocal_estimate(reciprocal_sqrt_estimate(x)); }

TEST(BandGainSpeedLaws, PowerFormsKeepTemperaturesSquared) {
    // M569: the attack cap is a multiple of level squared; the squared
    // temperature takes (rise^2 * excess) / L^2 and its estimate goes to slot 3.
    OneSample s(GainClass::M569, true, false);
    s.rig.prm.attack_speed_limit = 0.001f;
    s.rig.prm.attack_rise = 0.5f;
    s.rig.prm.attack_coef[0] = 1.0f;
    s.rig.prm.error_smoothing[0] = 0.0f;
    s.Run(100.0f, 200.0f);
    const float cap = 100.0f * 100.0f * 0.001f;
    EXPECT_FLOAT_EQ(s.slot()[kSlotCarry], cap);
    const float sq = s.slot()[kSlotAttackExcessSq];
    EXPECT_GT(sq, 0.0f);
    EXPECT_EQ(s.slot()[kSlotAttackExcess], SqrtEstimate(sq));
    // A zero squared temperature gives an estimate of exactly 0.
    EXPECT_EQ(SqrtEstimate(0.0f), 0.0f);

    // M10 release: the squared oil temperature rises only while the bound
    // cuts, and never above (0.01 e)^2.
    OneSample r(GainClass::M10, false, true);
    r.rig.prm.release_speed_limit = 1e-4f;
    r.rig.prm.release_rise = 0.5f;
    r.slot()[kSlotReleaseDepth] = 1.0f;
    r.rig.prm.band_peak_gate_aux[0] = 1.0f;
    float prev = 0.0f;
    for (int i = 0; i < 20; i++) {
        r.Run(1000.0f, 0.0f);
        const float e = -1000.0f * 1000.0f;  // wanted power step from silence
        const float q = r.slot()[kSlotReleaseExcessSq];
        EXPECT_GE(q, prev);
        EXPECT_LE(q, (0.01f * e) * (0.01f * e));
        EXPECT_EQ(r.slot()[kSlotReleaseExcess], SqrtEstimate(q));
        r.slot()[kSlotCarry] = 0.0f;
        prev = q;
    }
    EXPECT_GT(prev, 0.0f);
    // A rising input resets both words.
    r.Run(1000.0f, 2000.0f);
    EXPECT_EQ(r.slot()[kSlotReleaseExcessSq], 0.0f);
    EXPECT_EQ(r.slot()[kSlotReleaseExcess], 0.0f);
}

TEST(BandGainSpeedLaws, UnitMemberEqualsGeneralOneAtCouplingOne) {
    for (bool atk : {false, true}) {
        for (GainClass cls : {GainClass::M10, GainClass::M9x}) {
            BandGainFlags u;
            u.cls = cls;
            u.rel_thr = true;
            u.atk_thr = atk;
            u.unit = true;
            BandGainFlags gen = u;
            gen.unit = false;
            KRig a(21), b(21);
            for (KRig* r : {&a, &b}) r->prm.max_release_speedup = 0.2f;
            const BandGainKernelFn fu = FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(u)));
            const BandGainKernelFn fg = FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(gen)));
            ASSERT_TRUE(fu && fg);
            RunBlock(fu, u, a, 0, 1, 1.0f, 2048);
            RunBlock(fg, gen, b, 0, 1, 1.0f, 2048);
            if (cls == GainClass::M10) {
                EXPECT_EQ(std::memcmp(a.Gains(1, 0), b.Gains(1, 0), 2048 * sizeof(float)), 0);
            } else {
                // The general M9x form floors at the table's entry 0, which
                // lies below this band's unit floor: the levels may differ
                // only where that floor acts.
                for (int i = 0; i < 2048; i++) EXPECT_NEAR(a.Gains(1, 0)[i], b.Gains(1, 0)[i], 0.05f);
            }
        }
    }
}

// On a loud-to-silent step the level's relative fall per sample stays within
// the bound set by the release-speed limit, with and without the attack cap;
// the coupling factor cancels. M569 bounds the fall of L^2 itself; the energy
// classes move the level by half the log of the power step, so there the
// level's fall is bounded (L^2 only to first order).
TEST(BandGainSpeedLaws, ReleaseBoundOnLoudToSilentStep) {
    const GainClass classes[] = {GainClass::M07, GainClass::MX, GainClass::M569, GainClass::M10, GainClass::M9x};
    for (GainClass cls : classes) {
        for (float coupling : {0.5f, 1.0f, 2.0f}) {
            for (bool atk : {false, true}) {
                SCOPED_TRACE(testing::Message() << "class " << static_cast<int>(cls) << " coupling " << coupling
                                                << " attack cap " << atk);
                KRig rig(31);
                BandGainKernelParams& p = rig.prm;
                const float ratio = 0.002f, scale = 0.8f;
                for (int b = 0; b < kMaxGainBands; b++) {
                    p.release_coef[b] = 0.05f;
                    p.release_coef_scale[b] = scale;
                    p.step_floor[b] = -0.9f;
                    p.unit_step_floor[b] = p.step_floor[b] / (p.release_coef[b] * scale);
                }
                p.release_speed_limit = ratio;
                p.release_let_through = 0.0f;
                p.peak_attack_speedup = 0.0f;
                p.max_release_speedup = 0.0f;
                BandGainFlags f;
                f.cls = cls;
                f.rel_thr = true;
                f.atk_thr = atk;
                f.no_peak = true;
                f.unit = coupling == 1.0f;
                const BandGainKernelFn fn = FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(f)));
                ASSERT_NE(fn, nullptr);
                for (int i = 0; i < 600; i++) rig.signal[i] = i < 300 ? 30000.0f : 0.0f;
                p.new_samples = 4000;
                float worst = 0.0f, worst_sq = 0.0f;
                for (int i = 0; i < 600; i++) {
                    const float before = rig.st.band_level_running[0];
                    fn(f, p, rig.st, rig.signal.data(), 0, rig.control.data(), i, i + 1, 0, 0, coupling);
                    const float after = rig.st.band_level_running[0];
                    if (i == 0 || after >= before) continue;
                    // Release speed <= 1, no let-through: w * c * scale * ratio.
                    const double bound = static_cast<double>(rig.control[i]) * scale * ratio;
                    const double b = before, a = after;
                    worst = std::max(worst, static_cast<float>((b - a) / b / bound));
                    worst_sq = std::max(worst_sq, static_cast<float>((b * b - a * a) / (b * b) / bound));
                }
                EXPECT_LE(worst, 1.0f + 1e-3f);
                if (cls == GainClass::M569) {
                    EXPECT_LE(worst_sq, 1.0f + 1e-3f);
                }
                // The bound is reached (the power classes move L by about
                // half of their L^2 bound).
                EXPECT_GT(cls == GainClass::M07 || cls == GainClass::MX ? worst : worst_sq, 0.2f);
            }
        }
    }
}

// ------------------------------------------------------------------- mends

TEST(BandGainSpeedMends, HostileControlValuesStayFinite) {
    // A release scale of 0 (coupling 0), a curve index of +inf (curve scale
    // inf), a Tc coefficient of +inf, a curve value above 1 under the root
    // form and a negative running level: gains stay finite and the level at
    // or above its floor.
    struct Case {
        const char* what;
        GainClass cls;
        bool tc;
    };
    const Case cases[] = {{"coupling 0", GainClass::M569, false},
                          {"curve index inf", GainClass::M07, false},
                          {"tc inf", GainClass::M569, true},
                          {"curve above 1", GainClass::M10, false},
                          {"negative level", GainClass::M9x, false}};
    for (const Case& c : cases) {
        for (bool atk : {false, true}) {
            KRig rig(41);
            BandGainFlags f;
            f.cls = c.cls;
            f.rel_thr = true;
            f.atk_thr = atk;
            f.tc = c.tc;
            float coupling = 0.7f;
            const std::string w = c.what;
            if (w == "coupling 0") coupling = 0.0f;
            if (w == "curve index inf") rig.prm.band_curve_scale[2] = INFINITY;
            if (w == "tc inf") rig.prm.extra_tc_coef = INFINITY;
            if (w == "curve above 1") {
                rig.prm.release_variant = 3;
                for (float& v : rig.curve_pow) v = 1.5f;
            }
            if (w == "negative level") rig.st.band_level_running[4] = -50.0f;
            const BandGainKernelFn fn = FindBandGainMember(NormalizeBandGainKey(PackBandGainFlags(f)));
            ASSERT_NE(fn, nullptr) << c.what;
            if (w == "negative level") {
                fn(f, rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), 5, 6, 2, 2, coupling);
                EXPECT_GE(rig.st.band_level_running[4], rig.prm.band_level_scale[2]);
            }
            RunBlock(fn, f, rig, 0, 2, coupling, 2048);
            for (int i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(rig.Gains(2, 0)[i])) << c.what << " " << i;
            EXPECT_TRUE(std::isfinite(rig.st.band_level_running[4])) << c.what;
        }
    }
}

TEST(BandGainSpeedMends, SavePointZeroReadsNoControlBeforeTheBuffer) {
    KRig rig(51);
    rig.prm.new_samples = 0;
    rig.prm.gate_active = 1;
    rig.prm.release_speed_threshold = 20.0f;
    rig.prm.attack_speed_threshold = 20.0f;
    rig.prm.detection_type = 10;
    BandGainDispatch(rig.prm, rig.st, rig.signal.data(), 0, rig.control.data(), 0, 64, 0, 0, 0.5f);
    EXPECT_EQ(rig.st.band_save_control[0], 1.0f);
    EXPECT_EQ(rig.st.reference_fallbacks[0], 0u);
}

}  // namespace

}  // namespace band_gain_speed_test
