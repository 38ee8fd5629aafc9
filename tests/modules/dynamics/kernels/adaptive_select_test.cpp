// Dispatch of the adaptive band-gain kernels: the selector against the
// committed member list, odd field values, completeness of the compiled
// members, and every compiled member against the run-time-flag build on a
// fixture where every flag changes the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"
#include "modules/dynamics/kernels/adaptive_setup.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace adaptive_select_test {

namespace {

std::vector<AdaptiveMemberRow> Rows() {
    size_t n = 0;
    const AdaptiveMemberRow* r = AdaptiveMemberRows(n);
    return std::vector<AdaptiveMemberRow>(r, r + n);
}

AdaptiveFlags RowFlags(const AdaptiveMemberRow& r) {
    AdaptiveFlags f;
    f.family = r.family;
    f.window = r.window;
    f.odd = r.odd;
    f.prog = r.prog;
    f.rate2 = r.rate2;
    return f;
}

void ApplyRow(const AdaptiveMemberRow& r, AdaptiveKernelParams& p) {
    p.adaptive_route_a = r.route_a;
    p.adaptive_route_b = r.route_b;
    p.adaptive_peak = r.adaptive_peak;
    p.intellilimit_on = r.intellilimit_on;
    p.intellilimit_peak = r.intellilimit_peak;
    p.square_window_mode = r.square_window_mode;
    p.square_window_odd = r.odd;
    p.progressive_release = r.prog;
    p.rate2_on = r.rate2;
}

// ---- Discriminating fixture ------------------------------------------------
// About 300 control samples (decimation 1): quiet, a x20 step, a decay and a
// passage with the weight input at 0; a separate instantaneous level; and
// settings under which every option acts.
struct Fixture {
    static constexpr int kN = 320;
    std::vector<float> level, instant, weight, curve, attack_weight, out;
    AdaptiveKernelParams p;

    Fixture() : level(2 * kBandStride, 0.0f), instant(2 * kBandStride, 0.0f), weight(kBandStride, 1.0f),
                curve(2050), attack_weight(kBandStride, 1.0f), out(2 * kBandStride, -1.0f) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.7f, 1.3f);
        for (int i = 0; i < kN; i++) {
            float base = i < 60 ? 300.0f : (i < 140 ? 6000.0f : 6000.0f * std::exp(-(i - 140) / 25.0f) + 200.0f);
            if (i >= 240) base = 50.0f;
            for (int c = 0; c < 2; c++) {
                level[c * kBandStride + i] = base * u(rng);
                instant[c * kBandStride + i] = base * u(rng) * (i % 3 == 0 ? 2.5f : 0.8f);
            }
            if (i >= 200 && i < 240) weight[i] = 0.0f;
        }
        for (int j = 0; j < 2050; j++) curve[j] = 0.2f + 0.8f * std::min(j / 1200.0f, 1.0f) + 0.0001f * (j % 7);
        p.sample_rate = 3000.0f;
        p.decimation = 1;
        p.decimation_log2 = 0;
        p.decimation_step = 1.5625e-6f;
        p.commit_point = 200;
        p.level_threshold = 2000.0f;
        p.window_ratio = 1.4f;
        p.curve_scale = 700.0f;
        p.gain_curve = curve.data();
        p.attack_weight = attack_weight.data();
        p.attack_coef = 0.05f;
        p.release_coef = 0.02f;
        p.release_ramp_step = 0.05f;
        p.hold_ramp_step = 0.02f;
        p.hold_ramp_start = -0.5f;
        p.input_gate_freeze = 0.05f;
        p.input_gate_slowdown = 0.3f;
        p.green_line_hard_gate = 0.02f;
        p.green_line_soft_gate = 0.2f;
        p.sudden_drop_end = 0.1f;
        p.sudden_drop_start = 0.5f;
        p.sudden_drop_speedup = 3.0f;
        p.green_line_gate = 0.8f;
        p.gap_protection_booster = 0.5f;
        p.zizidu_escape_strength = 0.5f;
        p.dynamic_release_speed = 2.0f;
        p.threshold_max_boost_minus1 = 0.2589f;
        p.threshold_max_boost_sq = 1.2589f * 1.2589f;
        p.nonlinear_release = 0.3f;
        p.double_squared_variances = 0.5f;
        p.dynamic_control_coef = 0.05f;
        for (int j = 0; j < 4; j++) p.variance_coef[j] = 0.08f / float(1 << j);
        p.window_center_speed = 0.25f;
        p.window_center_fall_cut = 0.4242641f;
        p.intellilimit_offset = 1.3f;
        p.intellilimit_offset_sq = 1.69f;
        p.intellilimit_attack_factor = 1.5f;
        p.gate_target_max_step = 0.01f;
        p.gate_target_dynamic_step = 0.05f;
        p.gate_target_weight_step = 0.05f;
        p.gate_target_gain = 0.5f;
        p.gain_out = out.data();
        p.peak_level = instant.data();
    }

    // Runs one tuple over the fixture in three calls (the middle one holds the
    // commit point); returns the gains and the final records.
    struct Result {
        std::vector<float> gains;
        AdaptiveGainState committed, running;
        float meters[6];
    };
    Result Run(const AdaptiveFlags& f, bool reference) {
        auto st = std::make_unique<AdaptiveKernelState>();
        std::fill(out.begin(), out.end(), -1.0f);
        const int cuts[4] = {0, 150, 260, kN};
        for (int k = 0; k < 3; k++) {
            if (reference) {
                AdaptiveBandGainReferenceKernel(f, p, *st, level.data(), 1, weight.data(), cuts[k], cuts[k + 1]);
            } else {
                RunAdaptiveMember(f, p, *st, level.data(), 1, weight.data(), cuts[k], cuts[k + 1]);
            }
        }
        Result r;
        r.gains.assign(out.begin() + kBandStride, out.begin() + kBandStride + kN);
        r.committed = st->committed[1];
        r.running = st->running[1];
        const AdaptiveMeterReading m = ReadAdaptiveMeters(*st, 1);
        const float mv[6] = {m.gate_weight, m.sudden_drop, m.sudden_drop_coupled, m.target_gain, m.zizidu,
                             m.intellilimit};
        std::memcpy(r.meters, mv, sizeof mv);
        return r;
    }
};

bool SameBits(const Fixture::Result& a, const Fixture::Result& b) {
    return std::memcmp(a.gains.data(), b.gains.data(), a.gains.size() * sizeof(float)) == 0 &&
           std::memcmp(&a.committed, &b.committed, sizeof a.committed) == 0 &&
           std::memcmp(&a.running, &b.running, sizeof a.running) == 0 &&
           std::memcmp(a.meters, b.meters, sizeof a.meters) == 0;
}

}  // namespace

// (a) Every row of the member list: the engine values it names select
// exactly its flags and the entry runs that tuple: its compiled member when
// the row is reachable, the run-time-flag build (counted) when it is not.
TEST(AdaptiveSelect, EveryRowOfTheMemberListSelectsItsOwnFlags) {
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 336u);
    Fixture fx;
    auto st = std::make_unique<AdaptiveKernelState>();
    uint32_t unreachable = 0;
    for (const AdaptiveMemberRow& r : rows) {
        AdaptiveKernelParams p = fx.p;
        ApplyRow(r, p);
        const int want = PackAdaptiveFlags(RowFlags(r));
        EXPECT_EQ(PackAdaptiveFlags(SelectAdaptiveFlags(p)), want) << r.name;
        const uint32_t before = st->reference_fallbacks[0];
        AdaptiveBandGainDispatch(p, *st, fx.level.data(), 0, fx.weight.data(), 0, 16);
        EXPECT_EQ(LastAdaptiveKey(*st, 0), want) << r.name;
        EXPECT_EQ(st->reference_fallbacks[0] - before, r.reachable ? 0u : 1u) << r.name;
        unreachable += r.reachable ? 0 : 1;
    }
    EXPECT_EQ(unreachable, 96u);
}

// The rows marked unreachable are the flag tuples no setting gives: the
// square-window mapping gives window 1 only with the odd parity (setting 1),
// and the peak-mode option lists offer 0 and 1 only, so route B1 never sees
// peak mode 2 from a setting (a settings file's text outside the list is
// refused).
TEST(AdaptiveSelect, UnreachableRowsAreExactlyWin1EvenAndPeakMode2) {
    for (const AdaptiveMemberRow& r : Rows()) {
        const bool win1_even = r.window == AdaptiveWindow::Win1 && r.odd == 0;
        const bool peak2 = r.family == AdaptiveFamily::B1Peak2NoIl || r.family == AdaptiveFamily::B1Peak2IlX;
        EXPECT_EQ(r.reachable, (win1_even || peak2) ? 0 : 1) << r.name;
    }
    const int32_t settings[] = {INT32_MIN, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 255, 256, 257, INT32_MAX};
    for (int32_t v : settings) {
        const AdaptiveSquareWindow w = AdaptiveSquareWindowFlags(v);
        if (w.mode == 1) {
            EXPECT_EQ(w.odd, 1) << v;
        }
    }
}

// A call that selects an uncompiled tuple anyway (engine values set directly,
// not from a setting) runs the run-time-flag build: the same gains, records
// and meters as that build, bit for bit, and the fallback is counted.
TEST(AdaptiveSelect, UnreachableTuplesRunTheReferenceBuild) {
    Fixture fx;
    const AdaptiveKernelParams base = fx.p;
    int checked = 0;
    for (const AdaptiveMemberRow& r : Rows()) {
        if (r.reachable) continue;
        const AdaptiveFlags f = RowFlags(r);
        ASSERT_EQ(FindAdaptiveMember(PackAdaptiveFlags(f)), nullptr) << r.name;
        fx.p = base;
        ApplyRow(r, fx.p);
        const AdaptiveKernelParams p = fx.p;
        const Fixture::Result want = fx.Run(f, true);
        auto st = std::make_unique<AdaptiveKernelState>();
        std::fill(fx.out.begin(), fx.out.end(), -1.0f);
        const int cuts[4] = {0, 150, 260, Fixture::kN};
        for (int k = 0; k < 3; k++) {
            AdaptiveBandGainDispatch(p, *st, fx.level.data(), 1, fx.weight.data(), cuts[k], cuts[k + 1]);
        }
        EXPECT_EQ(st->reference_fallbacks[1], 3u) << r.name;
        EXPECT_EQ(std::memcmp(want.gains.data(), fx.out.data() + kBandStride, want.gains.size() * sizeof(float)), 0)
            << r.name;
        EXPECT_EQ(std::memcmp(&want.committed, &st->committed[1], sizeof want.committed), 0) << r.name;
        EXPECT_EQ(std::memcmp(&want.running, &st->running[1], sizeof want.running), 0) << r.name;
        checked++;
    }
    EXPECT_EQ(checked, 96);
}

// The square-window option of each reachable row gives the row's window
// flags through the engine's mapping (1 -> mode 1; 2, 3 -> -1; else 0;
// parity bit 0).
TEST(AdaptiveSelect, SquareWindowOptionsGiveTheRowsWindowFlags) {
    for (const AdaptiveMemberRow& r : Rows()) {
        if (std::string(r.square_window_setting) == "-") {
            EXPECT_EQ(r.window, AdaptiveWindow::Win1) << r.name;
            EXPECT_EQ(r.odd, 0) << r.name;
            EXPECT_EQ(r.reachable, 0) << r.name;
            continue;
        }
        const int v = std::stoi(r.square_window_setting);
        const int mode = v == 1 ? 1 : ((v == 2 || v == 3) ? -1 : 0);
        EXPECT_EQ(mode, r.square_window_mode) << r.name;
        EXPECT_EQ(v & 1, r.odd) << r.name;
    }
}

// Odd field values and the flags that must be ignored.
TEST(AdaptiveSelect, OddValuesMapToDefinedMembers) {
    using F = AdaptiveFamily;
    struct Case {
        const char* what;
        uint8_t ra, rb;
        int32_t peak;
        uint8_t il, ilp;
        int32_t mode;
        uint8_t odd, prog, rate2;
        F family;
        AdaptiveWindow win;
        bool want_odd, want_prog, want_rate2;
    };
    const Case cases[] = {
        {"window mode 2 -> Win23", 0, 0, 0, 0, 0, 2, 0, 0, 0, F::B0Peak0NoIl, AdaptiveWindow::Win23, false, false, false},
        {"window mode -5 -> Win23", 0, 0, 0, 0, 0, -5, 0, 0, 0, F::B0Peak0NoIl, AdaptiveWindow::Win23, false, false, false},
        {"bytes 2 are clear", 0, 0, 0, 2, 2, 0, 2, 2, 2, F::B0Peak0NoIl, AdaptiveWindow::Win0, false, false, false},
        {"bytes 3 are set", 0, 0, 0, 3, 3, 0, 3, 3, 3, F::B0Peak0IlPeak, AdaptiveWindow::Win0, true, true, true},
        {"B0 peak -1 -> PeakNz", 0, 0, -1, 0, 0, 0, 0, 0, 0, F::B0PeakNzNoIl, AdaptiveWindow::Win0, false, false, false},
        {"B0 peak 7 -> PeakNz", 0, 0, 7, 1, 0, 0, 0, 0, 0, F::B0PeakNzIlX, AdaptiveWindow::Win0, false, false, false},
        {"il peak without il", 0, 0, 0, 0, 1, 0, 0, 0, 0, F::B0Peak0NoIl, AdaptiveWindow::Win0, false, false, false},
        {"A1 il peak without il", 1, 1, 2, 0, 1, 0, 0, 0, 0, F::A1NoIl, AdaptiveWindow::Win0, false, false, false},
        {"A1 both il bytes", 1, 0, 1, 1, 1, 0, 0, 0, 0, F::SharedIlPeak, AdaptiveWindow::Win0, false, false, false},
        {"il peak ignored on Peak1", 0, 1, 1, 1, 1, 0, 0, 0, 0, F::B1Peak1IlX, AdaptiveWindow::Win0, false, false, false},
        {"il peak ignored on Peak2", 0, 1, 2, 1, 1, 0, 0, 0, 0, F::B1Peak2IlX, AdaptiveWindow::Win0, false, false, false},
        {"il peak ignored on PeakNz", 0, 0, 1, 1, 1, 0, 0, 0, 0, F::B0PeakNzIlX, AdaptiveWindow::Win0, false, false, false},
        {"B1 il peak -> shared", 0, 1, 0, 1, 1, 0, 0, 0, 0, F::SharedIlPeak, AdaptiveWindow::Win0, false, false, false},
        // Route B1 with a peak mode no list offers: the RMS members, never
        // "no member" (which would leave the gain row stale).
        {"B1 peak 3 -> Peak0", 0, 1, 3, 0, 0, 0, 0, 0, 0, F::B1Peak0NoIl, AdaptiveWindow::Win0, false, false, false},
        {"B1 peak -1 -> Peak0 Il", 0, 1, -1, 1, 0, 1, 1, 0, 0, F::B1Peak0Il, AdaptiveWindow::Win1, true, false, false},
    };
    for (const Case& c : cases) {
        AdaptiveKernelParams p;
        p.adaptive_route_a = c.ra;
        p.adaptive_route_b = c.rb;
        p.adaptive_peak = c.peak;
        p.intellilimit_on = c.il;
        p.intellilimit_peak = c.ilp;
        p.square_window_mode = c.mode;
        p.square_window_odd = c.odd;
        p.progressive_release = c.prog;
        p.rate2_on = c.rate2;
        const AdaptiveFlags f = SelectAdaptiveFlags(p);
        EXPECT_EQ(f.family, c.family) << c.what;
        EXPECT_EQ(f.window, c.win) << c.what;
        EXPECT_EQ(f.odd, c.want_odd) << c.what;
        EXPECT_EQ(f.prog, c.want_prog) << c.what;
        EXPECT_EQ(f.rate2, c.want_rate2) << c.what;
    }
}

// (c) The compiled tables hold every reachable tuple of the list exactly
// once and nothing else.
TEST(AdaptiveSelect, CompiledMembersCoverTheListExactlyOnce) {
    std::map<int, int> seen;
    for (auto group : {&AdaptiveGroup0Members, &AdaptiveGroup1Members, &AdaptiveGroup2Members,
                       &AdaptiveGroup3Members, &AdaptiveGroup4Members, &AdaptiveGroup5Members,
                       &AdaptiveGroup6Members}) {
        size_t n = 0;
        const AdaptiveMember* m = group(n);
        for (size_t i = 0; i < n; i++) {
            seen[m[i].key]++;
            EXPECT_NE(m[i].fn, nullptr);
        }
    }
    std::set<int> listed;
    for (const AdaptiveMemberRow& r : Rows()) {
        if (r.reachable) listed.insert(PackAdaptiveFlags(RowFlags(r)));
    }
    EXPECT_EQ(listed.size(), 240u);
    EXPECT_EQ(seen.size(), listed.size());
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 1) << key;
        EXPECT_TRUE(listed.count(key)) << key;
    }
}

// (b) Every compiled member equals the run-time-flag build bit for bit
// (gains, both records, meters), on both lane paths; and the fixture tells
// apart every pair of tuples that differ in one flag, so a wrongly chosen
// member could not pass.
TEST(AdaptiveSelect, CompiledMembersEqualTheReferenceAndEveryFlagActs) {
    Fixture fx;
    std::map<int, Fixture::Result> results;
    for (bool lanes : {true, false}) {
        set_optimised_path(lanes);
        for (int key = 0; key < kAdaptiveKeyCount; key++) {
            const AdaptiveFlags f = UnpackAdaptiveFlags(key);
            const Fixture::Result a = fx.Run(f, false);
            const Fixture::Result b = fx.Run(f, true);
            EXPECT_TRUE(SameBits(a, b)) << "key " << key << " lanes " << lanes;
            for (float g : a.gains) ASSERT_TRUE(std::isfinite(g)) << key;
            if (lanes) {
                results.emplace(key, a);
            } else {
                EXPECT_TRUE(SameBits(a, results.at(key))) << "lane paths differ, key " << key;
            }
        }
    }
    set_optimised_path(true);
    int pairs = 0;
    for (int key = 0; key < kAdaptiveKeyCount; key++) {
        const AdaptiveFlags f = UnpackAdaptiveFlags(key);
        for (int bit : {1, 2, 4}) {  // rate2, prog, parity
            if (key & bit) continue;
            pairs++;
            EXPECT_FALSE(SameBits(results.at(key), results.at(key | bit))) << "key " << key << " flag " << bit;
        }
        if (f.window == AdaptiveWindow::Win0) {
            for (int w : {1, 2}) {
                pairs++;
                EXPECT_FALSE(SameBits(results.at(key), results.at(key + 8 * w))) << "key " << key << " window " << w;
            }
        }
    }
    // Families that differ in one token.
    const std::pair<AdaptiveFamily, AdaptiveFamily> twins[] = {
        {AdaptiveFamily::B0Peak0NoIl, AdaptiveFamily::B0Peak0Il},
        {AdaptiveFamily::B0Peak0Il, AdaptiveFamily::B0Peak0IlPeak},
        {AdaptiveFamily::B0Peak0NoIl, AdaptiveFamily::B0PeakNzNoIl},
        {AdaptiveFamily::B0PeakNzNoIl, AdaptiveFamily::B0PeakNzIlX},
        {AdaptiveFamily::B0Peak0NoIl, AdaptiveFamily::B1Peak0NoIl},
        {AdaptiveFamily::B1Peak0NoIl, AdaptiveFamily::B1Peak0Il},
        {AdaptiveFamily::B1Peak0NoIl, AdaptiveFamily::B1Peak1NoIl},
        {AdaptiveFamily::B1Peak0NoIl, AdaptiveFamily::B1Peak2NoIl},
        {AdaptiveFamily::B1Peak1NoIl, AdaptiveFamily::B1Peak1IlX},
        {AdaptiveFamily::B1Peak2NoIl, AdaptiveFamily::B1Peak2IlX},
        {AdaptiveFamily::B1Peak0NoIl, AdaptiveFamily::A1NoIl},
        {AdaptiveFamily::A1NoIl, AdaptiveFamily::A1Il},
        {AdaptiveFamily::B1Peak0Il, AdaptiveFamily::SharedIlPeak},
    };
    for (const auto& [a, b] : twins) {
        for (int rest = 0; rest < 24; rest++) {
            pairs++;
            EXPECT_FALSE(SameBits(results.at(static_cast<int>(a) * 24 + rest), results.at(static_cast<int>(b) * 24 + rest)))
                << static_cast<int>(a) << " vs " << static_cast<int>(b) << " rest " << rest;
        }
    }
    EXPECT_GT(pairs, 800);
}

}  // namespace adaptive_select_test
