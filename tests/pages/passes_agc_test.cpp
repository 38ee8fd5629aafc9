// The four passes over the AGC pages (main page, band behaviour and bands
// pages, legacy and pre-AGC pages, links, side chain and bass pages), run over
// the real Model with every processing page built: visibility by AGC type and
// band counts in every pass, the band count the processing reads, the floors
// and orderings of the threshold pairs, the gate-speed and dynamic-speed rules,
// the relative speeds marked after a speed change, the speed display factors,
// the crossover clamp, the legacy band labels, the hide overrides, the side
// chain's curve refresh, the settings never written, the stored pre-AGC run by
// the AGC preparation, and a round trip of every bound setting of the four
// groups.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/settings_record.h"
#include "chain/stages_dynamics.h"
#include "engine/parset.h"
#include "model/identifiers.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_compressor.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"

namespace {

constexpr PassKind kPasses[] = {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status};

struct AgcRig : kvtest::BuiltPages {
    // The AGC pages as the tests expect them to start: the AGC on with two
    // legacy bands (the AGC's level and module records default to off and one).
    explicit AgcRig(bool show_deprecated = false)
        : BuiltPages(
              [](DspSettings& s, ProcessingFields&) {
                  s.dynamics.agc_level.on = 1;
                  s.dynamics.agc.bands = 2;
              },
              show_deprecated) {}

    ProcessingFields& Fields() { return *passes->sources.fields; }
    void Run(PassKind k) { passes->RunWalk(k); }
    // One update of the parameter set from the Model, in its real order.
    void Update() {
        Run(PassKind::Status);
        Run(PassKind::Store);
        Run(PassKind::State);
    }
    void Set(int32_t id, double v) { pass_fields::load_number(Need(id), v); }
    double V(int32_t id) { return pass_fields::widget_number(Need(id)); }
    bool Enabled(int32_t id) { return Need(id)->enabled; }
    // The AGC type and both band counts in the widgets and in their fields, so
    // every pass starts from the same values.
    void Setup(int32_t type, int32_t du, int32_t bc) {
        Fields().agc_type12 = type;
        settings->dynamics.agc.bands = du;
        Fields().agc.agc2_bands = bc;
        Set(PARAM_Agc_Type12, type);
        Set(PARAM_Dualband_UseTwoBands, du);
        Set(PARAM_AGC2_UseTwoBands, bc);
    }
    // Runs pass k after turning every listed widget to the opposite of its
    // expected visibility, so a widget the pass leaves alone fails.
    void RunFlipped(PassKind k, const std::vector<std::pair<int32_t, bool>>& expected) {
        for (const auto& [id, shown] : expected) Need(id)->SetVisible(!shown);
        Run(k);
    }
    void ExpectVisible(const std::vector<std::pair<int32_t, bool>>& expected, const std::string& what) {
        for (const auto& [id, shown] : expected)
            EXPECT_EQ(Need(id)->visible, shown) << what << ": " << identifier_name(id);
    }
};

std::string pass_name(PassKind k) { return std::string("pass ") + pass_letter(k); }

// ---------------------------------------------------------------- main page

TEST(AgcPasses, MainPageFollowsTypeAndBandCountsInEveryPass) {
    struct Case {
        int32_t type, du, bc;
        uint8_t wideband, pre;
        bool dynamics, adaptive, du_choice, bc_choice, current_only, newer, legacy, levels;
        bool meter[6];  // pre, 1 to 4, wideband (and its label)
    };
    const Case cases[] = {
        // Legacy AGC, two bands: bars pre and 1; the wideband bar hides whatever its flag.
        {1, 2, 4, 1, 0, true, false, true, false, false, false, true, false, {true, true, false, false, false, false}},
        // Legacy, three bands: bar 2 shows, the wideband bar follows the flag; bars 3 and 4 never show.
        {1, 3, 4, 1, 0, true, false, true, false, false, false, true, false, {true, true, true, false, false, true}},
        {1, 3, 1, 0, 0, true, false, true, false, false, false, true, false, {true, true, true, false, false, false}},
        // Current AGC, three bands: bars 1 to 3, bar pre follows the pre-AGC switch.
        {2, 3, 3, 0, 1, true, false, false, true, true, true, false, true, {true, true, true, true, false, false}},
        {2, 1, 1, 1, 0, true, false, false, true, true, true, false, false, {false, false, true, false, false, true}},
        // Adaptive AGC: the dynamic headings hide, the adaptive heading shows,
        // the current-AGC-only rows hide.
        {3, 1, 4, 0, 0, false, true, false, true, false, true, false, true, {false, true, true, true, true, false}},
    };
    const int32_t meters[] = {ID_Agc_OutBarX_Pre, ID_Agc_OutBarX_1, ID_Agc_OutBarX_2, ID_Agc_OutBarX_3,
                              ID_Agc_OutBarX_4,   ID_Agc_OutBar_S};
    AgcRig b;
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            b.Setup(c.type, c.du, c.bc);
            b.Fields().agc.agc2_wideband_state = c.wideband;
            b.settings->dynamics.pre_agc_on = c.pre;
            b.Set(PARAM_DualbandEnabled_PRE, c.pre);
            std::vector<std::pair<int32_t, bool>> expected = {
                {ID_OPEN_AGC2_DYNAMICS, c.dynamics},
                {ID_OPEN_AGC2_DYNAMIC_FASTER, c.dynamics},
                {ID_OPEN_AGC_MORE_ADAPTIVE_DYNAMIC_CONTROL, c.adaptive},
                {PARAM_Dualband_UseTwoBands, c.du_choice},
                {PARAM_AGC2_UseTwoBands, c.bc_choice},
                {PARAM_AGC2_StartupLevel, c.current_only},
                {PARAM_AGC2_sudden_jump_protection_on, c.current_only},
                {PARAM_AGC2_no_symmetry, c.current_only},
                {PARAM_Agc2_matrix, c.newer},
                {PARAM_AGC2_gate, c.newer},
                {PARAM_AGC2_rms_size, c.newer},
                {PARAM_multibandAgc_matrix, c.legacy},
                {PARAM_Dualband_RatioType, c.legacy},
                {ID_OPEN_AGC2_LEVELS3, c.levels},
                {PARAM_AGC_Wideband_Display_Label, c.meter[5]},
            };
            for (int m = 0; m < 6; ++m) expected.push_back({meters[m], c.meter[m]});
            b.RunFlipped(k, expected);
            b.ExpectVisible(expected, pass_name(k) + " type " + std::to_string(c.type) + " DU " +
                                          std::to_string(c.du) + " BC " + std::to_string(c.bc));
        }
    }
}

TEST(AgcPasses, EveryPassWritesTheBandCountTheProcessingReads) {
    AgcRig b;
    for (int32_t type : {1, 2}) {
        for (PassKind k : kPasses) {
            b.Setup(type, 2, 3);
            b.Fields().agc.agc2_active_band_count = 0;
            b.settings->pre_agc.compressor.Bands = 1;
            b.Run(k);
            EXPECT_EQ(b.Fields().agc.agc2_active_band_count, 3) << pass_name(k) << " type " << type;
            EXPECT_EQ(b.Fields().agc.agc2_bands, 3) << pass_name(k);
            // The AGC 2 compressor takes that count in the store pass only.
            EXPECT_EQ(b.settings->pre_agc.compressor.Bands, k == PassKind::Store ? 3 : 1) << pass_name(k);
        }
    }
}

// A field of the page fields, by reference.
using FieldRef = std::function<float&(AgcRig&)>;

TEST(AgcPasses, ThresholdPairsAreKeptInOrder) {
    struct Case {
        const char* what;
        int32_t bound_id, id;
        FieldRef bound_field, field;
        float bound, own, expected;
        bool status_only;  // the sudden-drop pair is ordered by pass D alone
    };
    const Case cases[] = {
        {"full detection below minimum", PARAM_AGC2_sudden_jump_minimum_detection_threshold,
         PARAM_AGC2_sudden_jump_full_detection_threshold, [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->second_group_low_db; },
         [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->second_group_high_db; }, 10.0f, 5.0f, 10.0f, false},
        {"full detection above minimum", PARAM_AGC2_sudden_jump_minimum_detection_threshold,
         PARAM_AGC2_sudden_jump_full_detection_threshold, [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->second_group_low_db; },
         [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->second_group_high_db; }, 10.0f, 12.0f, 12.0f, false},
        {"gate below the hard gate", PARAM_AGC2_gate_threshold_hard, PARAM_AGC2_gate,
         [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->gate_threshold_hard; },
         [](AgcRig& r) -> float& { return r.settings->pre_agc.band[1]->level.gate; }, 1000.0f, 500.0f, 1000.0f, false},
        {"adaptive input gate of band 2", PARAM_AGC2A_ADAPTIVE_gate_threshold_hard_band2,
         PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band2, [](AgcRig& r) -> float& { return r.Fields().agc.input_gate_freeze[2]; },
         [](AgcRig& r) -> float& { return r.Fields().agc.input_gate_slowdown[2]; }, 2000.0f, 100.0f, 2000.0f, false},
        {"adaptive dynamic gate of band 0", PARAM_AGC2A_ADAPTIVE_green_line_hard_gate_band0,
         PARAM_AGC2A_ADAPTIVE_green_line_soft_gate_band0, [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[0]->ADAPTIVE_green_line_hard_gate; },
         [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[0]->ADAPTIVE_green_line_soft_gate; }, 0.5f, 0.2f, 0.5f, false},
        {"sudden-drop end above start", PARAM_AGC2_sdp_threshold_band1, PARAM_AGC2_sdp_threshold_end_band1,
         [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->adaptive_threshold_high; },
         [](AgcRig& r) -> float& { return r.settings->pre_agc.gain[1]->adaptive_threshold_low; }, 0.25f, 0.5f, 0.25f, true},
    };
    AgcRig b;
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            b.Setup(3, 1, 4);
            c.bound_field(b) = c.bound;
            c.field(b) = c.own;
            b.Set(c.bound_id, c.bound);
            b.Set(c.id, c.own);
            b.Run(k);
            const bool ordered = !c.status_only || k == PassKind::Status;
            EXPECT_FLOAT_EQ(static_cast<float>(b.V(c.id)), ordered ? c.expected : c.own) << c.what << ", " << pass_name(k);
            if (k == PassKind::Store) {
                // The field keeps what was written before the raise; the next store takes the raised value.
                EXPECT_FLOAT_EQ(c.field(b), c.own) << c.what;
                b.Run(PassKind::Store);
                EXPECT_FLOAT_EQ(c.field(b), ordered ? c.expected : c.own) << c.what;
            }
        }
    }
}

TEST(AgcPasses, GateSpeedWidgetsFollowGateUseRmsSizeAndTheirSwitch) {
    struct Case {
        int32_t type;
        float hard, gate;
        int32_t rms;
        bool max_on;
        bool max_shown, max_enabled, speed_shown, speed_enabled;
    };
    const Case cases[] = {
        {2, 1000, 2000, 0, false, false, false, true, true},  // gate used, no RMS: only the speed
        {2, 1000, 2000, 1, true, true, true, false, false},   // RMS and auto speed: the switch only
        {2, 1000, 2000, 1, false, true, true, true, true},
        {2, 0, 0, 1, false, false, false, false, false},      // both gates off: neither
        // The hard gate off but the gate in use counts as used; the switch is
        // disabled without RMS, so its tick does not take the speed away.
        {2, 0, 1000, 0, true, false, false, true, true},
        {1, 1000, 2000, 1, false, false, true, false, true},  // legacy AGC: hidden, enabled by the gate rule
    };
    AgcRig b;
    for (const Case& c : cases) {
        b.Setup(c.type, 1, 2);
        b.Set(PARAM_AGC2_gate_threshold_hard, c.hard);
        b.Set(PARAM_AGC2_gate, c.gate);
        b.Set(PARAM_AGC2_rms_size, c.rms);
        b.Set(PARAM_AGC2_max_gate_speed, c.max_on);
        // Twice: the switch reads the RMS size placed after it.
        b.Run(PassKind::State);
        b.Run(PassKind::State);
        const std::string what = "type " + std::to_string(c.type) + " hard " + std::to_string(c.hard) + " gate " +
                                 std::to_string(c.gate) + " rms " + std::to_string(c.rms) + " max " +
                                 std::to_string(c.max_on);
        EXPECT_EQ(b.Shown(PARAM_AGC2_max_gate_speed), c.max_shown) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_max_gate_speed), c.max_enabled) << what;
        EXPECT_EQ(b.Shown(PARAM_AGC2_gate_speed), c.speed_shown) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_gate_speed), c.speed_enabled) << what;
        const std::vector<std::pair<int32_t, bool>> shown = {{PARAM_AGC2_max_gate_speed, c.max_shown},
                                                             {PARAM_AGC2_gate_speed, c.speed_shown}};
        b.RunFlipped(PassKind::Status, shown);
        b.ExpectVisible(shown, "pass D, " + what);
    }
}

TEST(AgcPasses, DynamicSpeedGroupFollowsItsAdjustment) {
    struct Case {
        int32_t type;
        float adjust;  // 1 = "off"
        bool main_on;
        bool shown, relative_enabled;
    };
    const Case cases[] = {
        {2, 1.0f, true, false, false},
        {2, 2.0f, true, true, true},
        {2, 2.0f, false, true, false},  // main switch off: shown but not in use
        {3, 2.0f, true, true, true},    // adaptive: the adjustment hides, the group follows it
        {1, 2.0f, true, false, true},
    };
    const int32_t group[] = {PARAM_AGC2_dynamicattackrelease_dynamic_threshold_fast,
                             PARAM_AGC2_dynamicattackrelease_dynamic_threshold_slow,
                             PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast,
                             PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow,
                             PARAM_AGC2_dynamicattackrelease_immediate_attack};
    AgcRig b;
    for (const Case& c : cases) {
        b.Setup(c.type, 1, 2);
        b.Set(PARAM_DualbandEnabled, c.main_on);
        b.Set(PARAM_AGC2_dynamicattackrelease_dynamic_speed_change, c.adjust);
        std::vector<std::pair<int32_t, bool>> expected;
        for (int32_t id : group) expected.push_back({id, c.shown});
        const std::string what = "type " + std::to_string(c.type) + " adjust " + std::to_string(c.adjust);
        for (PassKind k : {PassKind::State, PassKind::Status}) {
            b.RunFlipped(k, expected);
            b.ExpectVisible(expected, pass_name(k) + " " + what);
        }
        EXPECT_EQ(b.Enabled(PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast), c.relative_enabled) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_dynamicattackrelease_immediate_attack), c.relative_enabled) << what;
    }
}

TEST(AgcPasses, SymmetrySettingsFollowTheLegacyMode) {
    struct Case {
        int32_t type;
        bool no_symmetry;
        bool distance_shown, compensation_shown;
    };
    const Case cases[] = {{2, false, true, false}, {2, true, false, true}, {3, true, false, false}, {1, false, false, false}};
    AgcRig b;
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            b.Setup(c.type, 1, 2);
            b.Fields().agc.legacy_no_symmetry = c.no_symmetry;
            b.Set(PARAM_AGC2_no_symmetry, c.no_symmetry);
            const std::vector<std::pair<int32_t, bool>> expected = {
                {PARAM_AGC2_max_release_speedup, c.distance_shown},
                {PARAM_AGC2_covfefe, c.compensation_shown},
                {PARAM_AGC2_rms_allow_fast_s_db, c.compensation_shown}};
            b.RunFlipped(k, expected);
            b.ExpectVisible(expected, pass_name(k) + " type " + std::to_string(c.type));
        }
    }
}

// A user change of a speed the relative speeds depend on marks both relative
// sliders changed once, in the real update order (status first) and in a load.
TEST(AgcPasses, RelativeSpeedsAreMarkedOnceAfterASpeedChange) {
    const int32_t rel[] = {PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast,
                           PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow};
    struct Case {
        int32_t changed_id;  // 0: no change
        float value;
        bool load;  // a load instead of an update follows the change
    };
    const Case cases[] = {
        {PARAM_AGC2_downspeed, 2000.0f, false},
        {PARAM_AGC2_upspeed, 5000.0f, false},
        {PARAM_AGC2_dynamicattackrelease_dynamic_speed_change, 3.0f, false},
        {PARAM_AGC2_downspeed, 1500.0f, true},
        {0, 0.0f, false},
    };
    AgcRig b;
    b.Setup(2, 1, 2);
    for (const Case& c : cases) {
        b.Update();
        for (int32_t id : rel) (void)b.Need(id)->TakeChanged(kPassView);
        if (c.changed_id) {
            auto* f = b.F(c.changed_id);
            ASSERT_TRUE(f->SetValueByUser(0, c.value)) << identifier_name(c.changed_id);
        }
        if (c.load) {
            b.Run(PassKind::Load);
            b.Run(PassKind::State);
        } else {
            b.Update();
        }
        const std::string what = c.changed_id ? identifier_name(c.changed_id) : std::string("no change");
        for (int32_t id : rel) EXPECT_EQ(b.Need(id)->TakeChanged(kPassView), c.changed_id != 0) << what;
        if (c.changed_id) {
            EXPECT_FALSE(b.Need(c.changed_id)->TakeChanged(kPassView)) << what << ": flag consumed";
        }
        b.Update();
        for (int32_t id : rel) EXPECT_FALSE(b.Need(id)->TakeChanged(kPassView)) << what << ": second update";
    }
}

TEST(AgcPasses, HearGateDisablesTheAgcAndThePreAgc) {
    struct Case {
        uint8_t active;
        int32_t stage;
        bool agc, pre;
    };
    const Case cases[] = {{0, 5, true, true}, {1, 99, true, true}, {1, 25, true, true},
                          {1, 24, false, true}, {1, 22, false, false}};
    for (const Case& c : cases) {
        AgcRig b;
        b.Setup(2, 1, 2);
        b.Set(PARAM_DualbandEnabled_PRE, 1);
        b.Fields().hear_active = c.active;
        b.Fields().hear_stage = c.stage;
        b.Run(PassKind::State);
        const std::string what = "stage " + std::to_string(c.stage);
        EXPECT_EQ(b.Enabled(PARAM_DualbandEnabled), c.agc) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_UseTwoBands), c.agc) << what << ": rows of the main switch at once";
        EXPECT_EQ(b.Enabled(PARAM_AGC2_downspeed), c.agc) << what;
        EXPECT_TRUE(b.Enabled(PARAM_Agc_Type12)) << what << ": the type follows one run later";
        EXPECT_EQ(b.Enabled(PARAM_DualbandEnabled_PRE), c.agc && c.pre) << what;
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(PARAM_Agc_Type12), c.agc) << what;
    }
}

// Enabled states that follow a page's own switches and sliders (pass C, run
// twice for the rules that read widgets placed after them).
TEST(AgcPasses, EnabledStatesFollowTheirSwitches) {
    struct Case {
        const char* what;
        int32_t type, du, bc;
        std::vector<std::pair<int32_t, double>> set;
        std::vector<std::pair<int32_t, bool>> enabled;
    };
    const Case cases[] = {
        {"newer matrix off", 2, 1, 2, {{PARAM_Agc2_matrix, 0}, {PARAM_Agc2_matrix_never_reduce, 1}},
         {{PARAM_Agc2_matrix_threshold, false}, {PARAM_Agc2_matrix_ratio, false}}},
        {"newer matrix on", 2, 1, 2, {{PARAM_Agc2_matrix, 1}, {PARAM_Agc2_matrix_never_reduce, 1}},
         {{PARAM_Agc2_matrix_threshold, true}, {PARAM_Agc2_matrix_ratio, true}}},
        {"release hold", 2, 1, 2, {{PARAM_AGC2_releaseHold_On, 0}}, {{PARAM_AGC2_release_hold, false}}},
        {"sudden jump protection", 2, 1, 2, {{PARAM_AGC2_sudden_jump_protection_on, 1}},
         {{PARAM_AGC2_sudden_jump_minimum_detection_threshold, true},
          {PARAM_AGC2_sudden_jump_full_detection_threshold, true}}},
        {"legacy symmetry", 2, 1, 2, {{PARAM_AGC2_no_symmetry, 1}, {PARAM_AGC2_rms_size, 0}},
         {{PARAM_AGC2_max_release_speedup, false}, {PARAM_AGC2_covfefe, true}, {PARAM_AGC2_allow_SPEEDUP, false},
          {PARAM_AGC2_symmetric_release_threshold_autopow2, false}}},
        {"symmetry", 2, 1, 2, {{PARAM_AGC2_no_symmetry, 0}, {PARAM_AGC2_rms_size, 0}},
         {{PARAM_AGC2_max_release_speedup, true}, {PARAM_AGC2_covfefe, false}, {PARAM_AGC2_allow_SPEEDUP, true},
          {PARAM_AGC2_symmetric_release_threshold_autopow2, true}}},
        {"symmetry with RMS", 2, 1, 2, {{PARAM_AGC2_no_symmetry, 0}, {PARAM_AGC2_rms_size, 5}},
         {{PARAM_AGC2_allow_SPEEDUP, false}}},
        {"ratio at 1", 2, 1, 2, {{PARAM_Dualband_Ratio, 1}}, {{PARAM_AGC2_ratio_progressive, false}}},
        {"infinite ratio", 1, 1, 2, {{PARAM_Dualband_Ratio, 1000}},
         {{PARAM_AGC2_ratio_progressive, true}, {PARAM_Dualband_RatioType, false}}},
        {"adaptive gate target in use", 3, 1, 4,
         {{PARAM_AGC2A_ADAPTIVE_gate_target_dynamic_speed_part_per_second_band1, 0.5},
          {PARAM_AGC2A_ADAPTIVE_gate_target_max_speed_db_per_second_band1, 6}},
         {{PARAM_AGC2A_ADAPTIVE_gate_target_level_band1, true}}},
        {"adaptive gate target off", 3, 1, 4,
         {{PARAM_AGC2A_ADAPTIVE_gate_target_dynamic_speed_part_per_second_band1, 0},
          {PARAM_AGC2A_ADAPTIVE_gate_target_max_speed_db_per_second_band1, 6}},
         {{PARAM_AGC2A_ADAPTIVE_gate_target_level_band1, false}}},
        {"intellilimit off", 3, 1, 4, {{PARAM_AGC2A_ADAPTIVE_iltellilimit_offset_band2, 1024}},
         {{PARAM_AGC2A_ADAPTIVE_iltellilimit_speedup_band2, false}}},
        {"intellilimit on", 3, 1, 4, {{PARAM_AGC2A_ADAPTIVE_iltellilimit_offset_band2, 10}},
         {{PARAM_AGC2A_ADAPTIVE_iltellilimit_speedup_band2, true}}},
        {"band 3 not in use", 3, 1, 3, {}, {{PARAM_AGC2A_ADAPTIVE_window_center_speed_band3, false},
                                             {PARAM_AGC2_Freq_band3, false}, {PARAM_AGC2_Freq_band2, true}}},
        {"Power Bass on", 1, 3, 2, {{PARAM_Dualband_SeparateBass, 1}},
         {{PARAM_Dualband_SeparateBass_freq, true}, {PARAM_Dualband_VeryHighsMaxRelativeVolume, true}}},
        {"Power Bass off, two bands", 1, 2, 2, {{PARAM_Dualband_SeparateBass, 0}},
         {{PARAM_Dualband_SeparateBass_freq, false}, {PARAM_Dualband_VeryHighsMaxRelativeVolume, false},
          {PARAM_Dualband_HighsRelativeVolume, true}}},
        {"Power Bass with the current AGC", 2, 2, 2, {{PARAM_Dualband_SeparateBass, 1}},
         {{PARAM_Dualband_SeparateBass, false}, {PARAM_Dualband_SeparateBass_freq, false}}},
        {"deprecated bass AGC", 1, 2, 2, {{PARAM_PreCompBass_on, 1}}, {{PARAM_PreCompBass_UpSpeed, true}}},
    };
    for (const Case& c : cases) {
        AgcRig b;
        b.Setup(c.type, c.du, c.bc);
        for (const auto& [id, v] : c.set) b.Set(id, v);
        b.Run(PassKind::State);
        b.Run(PassKind::State);
        for (const auto& [id, on] : c.enabled) EXPECT_EQ(b.Enabled(id), on) << c.what << ": " << identifier_name(id);
    }
}

// ---------------------------------------------------------------- band pages

TEST(AgcPasses, BandRowsFollowTypeAndBandCountInEveryPass) {
    const int32_t downspeed[] = {PARAM_AGC2BASS_downspeed, PARAM_AGC2_downspeed, PARAM_AGC2_downspeed2,
                                 PARAM_AGC2_downspeed3};
    const int32_t frequency[] = {PARAM_AGC2_Freq_band0, PARAM_AGC2_Freq_band1, PARAM_AGC2_Freq_band2,
                                 PARAM_AGC2_Freq_band3};
    const int32_t window_shape[] = {PARAM_AGC2A_ADAPTIVE_square_window_band0, PARAM_AGC2A_ADAPTIVE_square_window_band1,
                                    PARAM_AGC2A_ADAPTIVE_square_window_band2, PARAM_AGC2A_ADAPTIVE_square_window_band3};
    const int32_t right_slope[] = {PARAM_AGC2_steepness_right_band0, PARAM_AGC2_steepness_right_band1,
                                   PARAM_AGC2_steepness_right_band2};
    struct Case {
        int32_t type, bc;
        bool band[4], frequency[4], right[3], adaptive[4];
        bool main_level, speed_limit, graph;
    };
    const Case cases[] = {
        // Legacy AGC: both pages hide (the band graph follows the band count
        // alone; its page is hidden).
        {1, 4, {}, {}, {}, {}, false, false, true},
        // One band: only band 1, and none of the crossover rows; band 1's
        // level hides in every pass (it needs two bands).
        {2, 1, {false, true, false, false}, {}, {}, {}, false, true, false},
        {2, 2, {true, true, false, false}, {true, true, false, false}, {true, false, false}, {}, true, true, true},
        {2, 3, {true, true, true, false}, {true, true, true, false}, {true, true, false}, {}, true, true, true},
        {3, 4, {true, true, true, true}, {true, true, true, true}, {true, true, true}, {true, true, true, true}, true,
         false, true},
    };
    AgcRig b;
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            b.Setup(c.type, 1, c.bc);
            std::vector<std::pair<int32_t, bool>> expected = {
                {ID_SUBLEVEL_AGC2_BANDS_BEHAVIOR, c.type != 1},
                {ID_SUBLEVEL_AGC2_BANDS, c.type != 1},
                {PARAM_AGC2BASS_DualbandVol1, c.main_level},
                {PARAM_AGC2_attackSpeedThreshold, c.speed_limit},
                {PARAM_AGC2_window_inside_halflife, c.speed_limit},
                {PARAM_AGC2_sdp_speedup_band1, c.speed_limit},
                {ID_AGC2_GRAPH, c.graph},
                {PARAM_AGC2_Label_band1, c.frequency[1]},
            };
            for (int i = 0; i < 4; ++i) {
                expected.push_back({downspeed[i], c.band[i]});
                expected.push_back({frequency[i], c.frequency[i]});
                expected.push_back({window_shape[i], c.adaptive[i]});
            }
            for (int i = 0; i < 3; ++i) expected.push_back({right_slope[i], c.right[i]});
            b.RunFlipped(k, expected);
            b.ExpectVisible(expected, pass_name(k) + " type " + std::to_string(c.type) + " BC " + std::to_string(c.bc));
        }
    }
}

TEST(AgcPasses, SpeedLimitsShowInUnitsOfTheirBandTimes) {
    struct Case {
        int32_t speed_id, time_id;
        float time;
        double factor;  // expected, computed in double
    };
    const Case cases[] = {
        {PARAM_AGC2_attackSpeedThreshold, PARAM_AGC2_downspeed, 0.001f, 2500000.0},  // below 0.003: the fallback
        {PARAM_AGC2_attackSpeedThreshold, PARAM_AGC2_downspeed, 0.01f, 7500.0 / 0.01f},
        {PARAM_AGC2BASS_attackSpeedThreshold, PARAM_AGC2BASS_downspeed, 0.006f, 7500.0 / 0.006f},
        {PARAM_AGC2_releaseSpeedThreshold, PARAM_AGC2_upspeed, 0.0015f, 700000.0},
        {PARAM_AGC2_releaseSpeedThreshold2, PARAM_AGC2_upspeed2, 12.6f, 1260.0 / 12.6f},
        // Band 3 is not in use with one band; its factor follows all the same.
        {PARAM_AGC2_attackSpeedThreshold3, PARAM_AGC2_downspeed3, 3000.0f, 7500.0 / 3000.0f},
        {PARAM_AGC2_releaseSpeedThreshold3, PARAM_AGC2_upspeed3, 0.001f, 700000.0},
    };
    AgcRig b;
    b.Setup(2, 1, 1);
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            b.F(c.speed_id)->SetDisplayFactor(1.0f);
            b.Set(c.time_id, c.time);
            b.Run(PassKind::Store);  // the load then reads the same time
            b.Run(k);
            EXPECT_NEAR(b.F(c.speed_id)->extra_factor, c.factor, c.factor * 1e-6)
                << identifier_name(c.speed_id) << " at " << c.time << ", " << pass_name(k);
        }
    }
}

TEST(AgcPasses, WindowAndSuddenDropRowsFollowWhatTheyDependOn) {
    struct Case {
        float window, half_life, release_limit;
        bool sdp;
        bool half_life_on, limits_on, sdp_on, sdp_levels_on, speedup_on;
    };
    const Case cases[] = {
        {3, 100, 10, true, true, false, true, true, true},  // half-life at full: no rise and fall limits
        {3, 50, 10, true, true, true, true, true, true},
        {0, 50, 49, true, false, false, false, false, false},  // window off and no release limit
        {0, 50, 10, true, false, false, true, true, true},
        {0, 50, 10, false, false, false, true, false, false},
    };
    AgcRig b;
    b.Setup(2, 1, 2);
    for (const Case& c : cases) {
        b.Set(PARAM_Dualband_Window, c.window);
        b.Set(PARAM_AGC2_window_inside_halflife, c.half_life);
        b.Set(PARAM_AGC2_releaseSpeedThreshold, c.release_limit);
        b.Set(PARAM_AGC2_sudden_drop_protection_band1, c.sdp);
        b.Run(PassKind::State);
        const std::string what = "window " + std::to_string(c.window) + " half-life " + std::to_string(c.half_life) +
                                 " release limit " + std::to_string(c.release_limit) + " sdp " + std::to_string(c.sdp);
        EXPECT_EQ(b.Enabled(PARAM_AGC2_window_inside_halflife), c.half_life_on) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_window_inside_maxup), c.limits_on) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_window_inside_maxdown), c.limits_on) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_sudden_drop_protection_band1), c.sdp_on) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_sdp_threshold_band1), c.sdp_levels_on) << what;
        EXPECT_EQ(b.Enabled(PARAM_AGC2_sdp_speedup_band1), c.speedup_on) << what;
    }
}

TEST(AgcPasses, ChangedCrossoversAreKeptBetweenTheirNeighbours) {
    struct Case {
        int32_t id;
        float value;
        bool user_change;
        float expected;
    };
    // Three bands at 100, 1000, 4000 Hz (band 3 at 10000 is not in use).
    const Case cases[] = {
        {PARAM_AGC2_Freq_band2, 30000.0f, true, 24000.0f},  // highest band in use: the slider's maximum
        {PARAM_AGC2_Freq_band1, 5000.0f, true, 4000.0f},    // above the band above it
        {PARAM_AGC2_Freq_band1, 50.0f, true, 100.0f},       // below the band below it
        {PARAM_AGC2_Freq_band0, 2000.0f, true, 1000.0f},
        {PARAM_AGC2_Freq_band1, 2000.0f, true, 2000.0f},    // between: left alone
        {PARAM_AGC2_Freq_band1, 5000.0f, false, 5000.0f},   // no change flag: not clamped
        {PARAM_AGC2_Freq_band3, 30000.0f, true, 24000.0f},  // above the bands in use: the maximum
    };
    AgcRig b;
    b.Setup(2, 1, 3);
    for (const Case& c : cases) {
        const float start[] = {100.0f, 1000.0f, 4000.0f, 10000.0f};
        const int32_t ids[] = {PARAM_AGC2_Freq_band0, PARAM_AGC2_Freq_band1, PARAM_AGC2_Freq_band2, PARAM_AGC2_Freq_band3};
        for (int i = 0; i < 4; ++i) b.Set(ids[i], start[i]);
        b.Run(PassKind::Status);  // takes the flags of the set-up
        b.Set(c.id, c.value);
        if (!c.user_change) {
            (void)b.Need(c.id)->TakeChanged(kPassView);
            (void)b.Need(c.id)->TakeValueChanged(kPassView);
        }
        b.Run(PassKind::State);  // the state pass leaves the order to the status pass
        EXPECT_FLOAT_EQ(static_cast<float>(b.V(c.id)), c.value) << identifier_name(c.id) << " after pass C";
        b.Run(PassKind::Status);
        EXPECT_FLOAT_EQ(static_cast<float>(b.V(c.id)), c.expected) << identifier_name(c.id) << " to " << c.value;
        EXPECT_FALSE(b.Need(c.id)->TakeChanged(kPassView)) << identifier_name(c.id) << ": flag consumed";
    }
}

TEST(AgcPasses, BandLabelsShowTheirFrequencyAfterLoadAndStore) {
    struct Case {
        int32_t frequency_id, label_id;
        float value;
        const char* text;
    };
    const Case cases[] = {{PARAM_AGC2_Freq_band0, PARAM_AGC2_Label_band0, 120.4f, "120 Hz"},
                          {PARAM_AGC2_Freq_band1, PARAM_AGC2_Label_band1, 1234.6f, "1235 Hz"},
                          {PARAM_AGC2_Freq_band3, PARAM_AGC2_Label_band3, 15000.0f, "15000 Hz"}};
    AgcRig b;
    b.Setup(2, 1, 4);
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            auto* label = dynamic_cast<TextValueWidget*>(b.Need(c.label_id));
            ASSERT_NE(label, nullptr);
            label->SetValue("");
            b.Set(c.frequency_id, c.value);
            b.Run(PassKind::Status);  // the crossover order leaves an ordered value alone
            b.Run(PassKind::Store);
            label->SetValue("");
            b.Run(k);
            const bool texts = k == PassKind::Load || k == PassKind::Store;
            EXPECT_EQ(std::string(label->value), texts ? c.text : "") << identifier_name(c.label_id) << ", "
                                                                       << pass_name(k);
        }
    }
}

// ------------------------------------------------- legacy, pre-AGC, links, bass

std::string text_of(Widget* w) {
    auto* t = dynamic_cast<TextValueWidget*>(w);
    return t && t->value ? std::string(t->value) : std::string();
}

TEST(AgcPasses, LegacyBandGroupsAndLabelsFollowTheBandCount) {
    struct Case {
        int32_t du;
        bool first, second;
        const char* first_label;
    };
    const Case cases[] = {{1, true, false, "Band 1"}, {2, true, false, "Band 1 + 2"}, {3, true, true, "Band 1 + 2"}};
    AgcRig b;
    for (const Case& c : cases) {
        for (PassKind k : kPasses) {
            b.Setup(1, c.du, 2);
            dynamic_cast<TextValueWidget*>(b.Need(PARAM_DUALBAND_BANDLABEL12))->SetValue("");
            dynamic_cast<TextValueWidget*>(b.Need(PARAM_DUALBAND_BANDLABEL3))->SetValue("");
            const std::vector<std::pair<int32_t, bool>> expected = {
                {PARAM_DualbandAtt1, c.first},           {PARAM_DUALBAND_BANDLABEL12, c.first},
                {PARAM_Dualband_RemoveRemainingPeaksAbove, c.first},
                {PARAM_DualbandAtt2, c.second},          {PARAM_DUALBAND_BANDLABEL3, c.second},
                {ID_OPEN_AGCMISC, c.du > 1}};
            b.RunFlipped(k, expected);
            const std::string what = pass_name(k) + " DU " + std::to_string(c.du);
            b.ExpectVisible(expected, what);
            // The labels' texts are set by the load and the store.
            const bool texts = k == PassKind::Load || k == PassKind::Store;
            EXPECT_EQ(text_of(b.Need(PARAM_DUALBAND_BANDLABEL12)), texts ? c.first_label : "") << what;
            EXPECT_EQ(text_of(b.Need(PARAM_DUALBAND_BANDLABEL3)), texts ? "Band 3" : "") << what;
        }
    }
}

TEST(AgcPasses, MatrixExcludesStereoLinkRowsOnlyWhileEnabled) {
    struct Case {
        bool matrix;
        int32_t hear_stage;  // below 25 the AGC and with it the matrix switch are disabled
        bool stereo_rows;
    };
    const Case cases[] = {{false, 99, true}, {true, 99, false}, {true, 24, true}};
    for (const Case& c : cases) {
        AgcRig b;
        b.Setup(1, 2, 2);
        b.Set(PARAM_multibandAgc_matrix, c.matrix);
        b.Fields().hear_active = 1;
        b.Fields().hear_stage = c.hear_stage;
        b.Run(PassKind::State);
        const std::vector<std::pair<int32_t, bool>> expected = {
            {PARAM_Dualband_ChannelSeparation, c.stereo_rows},
            {PARAM_Dualband_RemoveRemainingPeaksMono, c.stereo_rows},
            // The BS.412 limiter's switch lies on a page not built here: the
            // preparation stays hidden instead of reading a missing widget.
            {PARAM_agc_bs412_prepare_on, false}};
        const std::string what = "matrix " + std::to_string(c.matrix) + " stage " + std::to_string(c.hear_stage);
        b.ExpectVisible(expected, "pass C " + what);
        EXPECT_EQ(b.Enabled(PARAM_Dualband_ChannelSeparation), c.stereo_rows && c.hear_stage >= 25) << what;
        b.RunFlipped(PassKind::Status, expected);
        b.ExpectVisible(expected, "pass D " + what);
    }
}

TEST(AgcPasses, DeprecatedPagesStayReachableWhileTheirSettingsMatter) {
    struct Case {
        bool show_deprecated, improved_release;
        int32_t block_size;
        bool bass_agc;
        bool heading_hidden, bass_page_hidden;
    };
    const Case cases[] = {
        {false, true, 1024, false, true, true},
        {false, false, 1024, false, false, true},  // improved release off: the heading stays
        {false, true, 16384, true, false, false},  // block size 16384 and the bass AGC on
        {true, true, 1024, false, false, false},
    };
    for (const Case& c : cases) {
        AgcRig b(c.show_deprecated);
        b.Setup(1, 2, 2);
        b.Set(PARAM_AGC_improved_release, c.improved_release);
        b.Set(PARAM_AgcBlockLatencySize, c.block_size);
        b.Set(PARAM_PreCompBass_on, c.bass_agc);
        b.Run(PassKind::State);
        b.Run(PassKind::State);  // the overrides read settings placed after them
        for (PassKind k : kPasses) {
            b.settings->dynamics.agc.improvedRelease = c.improved_release;
            b.settings->dynamics.agc.blockSize = c.block_size;
            b.settings->dynamics.precomp_bass.on = c.bass_agc;
            b.Run(k);
            const std::string what = pass_name(k) + " deprecated shown " + std::to_string(c.show_deprecated) +
                                     " improved " + std::to_string(c.improved_release) + " block " +
                                     std::to_string(c.block_size) + " bass " + std::to_string(c.bass_agc);
            Widget* heading = b.Need(ID_OPEN_AGC_NEWSTYLE);
            EXPECT_EQ(heading->hide_request && !heading->hide_override, c.heading_hidden) << what;
            EXPECT_EQ(b.Need(PARAM_AGC_improved_release)->hide_request, !c.show_deprecated) << what;
            if (k != PassKind::Status) {  // the status pass leaves the bass page's request alone
                Widget* page = b.Need(ID_SUBLEVEL_AGC_BASS);
                EXPECT_EQ(page->hide_request && !page->hide_override, c.bass_page_hidden) << what;
            }
        }
    }
}

TEST(AgcPasses, SettingsWithoutFieldsNeverReachTheProcessing) {
    struct Case {
        int32_t id;
        std::function<uint8_t&(ProcessingFields&)> field;
    };
    const Case cases[] = {
        {PARAM_DualbandDiff, [](ProcessingFields& p) -> uint8_t& { return p.agc.diff; }},
        {PARAM_Dualband_SeparateBass_aggressive_sc_mode,
         [](ProcessingFields& p) -> uint8_t& { return p.agc.power_bass_ignore_side_chain; }},
    };
    AgcRig b;
    for (const Case& c : cases) {
        c.field(b.Fields()) = 1;
        b.Run(PassKind::Load);
        EXPECT_EQ(b.V(c.id), 0.0) << identifier_name(c.id) << ": always loads off";
        c.field(b.Fields()) = 0;
        b.Set(c.id, 1);
        b.Run(PassKind::Store);
        EXPECT_EQ(c.field(b.Fields()), 0) << identifier_name(c.id) << ": read and dropped";
    }
    // The listening switches are never saved, whichever pass ran last.
    for (PassKind k : kPasses) {
        for (int32_t id : {PARAM_DualbandDiff, PARAM_AGC2_monitor_band0, PARAM_AGC2_monitor_band1}) {
            b.Need(id)->SetSaved(true);
            b.Run(k);
            EXPECT_FALSE(b.Need(id)->IsSaved()) << identifier_name(id) << ", " << pass_name(k);
        }
    }
}

TEST(AgcPasses, SideChainCurveFollowsItsParametricSettings) {
    AgcRig b;
    b.Setup(1, 2, 2);
    b.Set(PARAM_Dualband_peq_on, 1);
    auto* peq = dynamic_cast<PeqWidget*>(b.Need(PARAM_Dualband_peq));
    ASSERT_NE(peq, nullptr);
    struct Case {
        int32_t mode;
        bool editable, heading;
    };
    for (const Case& c : {Case{1, false, true}, Case{0, true, false}}) {
        b.Set(PARAM_AGC2_PEQ_on, c.mode);
        b.Run(PassKind::State);
        b.Run(PassKind::State);
        EXPECT_EQ(peq->IsEditable(0), c.editable) << "mode " << c.mode;
        EXPECT_EQ(b.Shown(ID_AGC2_PEQ), c.heading) << "mode " << c.mode;
    }
    // A change of one parametric value refreshes the curve pending once: the
    // status pass passes it on, the store ends it, a status pass with no
    // change passes nothing.
    b.Set(PARAM_AGC2_PEQ_on, 1);
    b.Run(PassKind::Store);
    b.Run(PassKind::Store);
    EXPECT_FALSE(peq->pending);
    ASSERT_TRUE(b.F(PARAM_AGC2_PEQ_Q_LF_ZEDIZ)->SetValueByUser(0, 12.0f));
    b.Run(PassKind::Status);
    EXPECT_TRUE(peq->pending);
    EXPECT_FALSE(b.Need(PARAM_AGC2_PEQ_Q_LF_ZEDIZ)->TakeChanged(kPassView)) << "flag consumed";
    b.Run(PassKind::Store);
    EXPECT_FALSE(peq->pending);
    b.Run(PassKind::Status);
    EXPECT_FALSE(peq->pending);
}

// ---------------------------------------------------------------- pre-AGC

// The pre-AGC switched on with attack and release sped up x40 / x20, through
// the store pass.
void store_fast_pre_agc(AgcRig& b) {
    b.Setup(2, 1, 2);
    b.Set(PARAM_DualbandEnabled_PRE, 1);
    b.Set(PARAM_AGC2_downspeed_PRE, 40);
    b.Set(PARAM_AGC2_upspeed_PRE, 20);
    b.Run(PassKind::Store);
}

// What the control side runs between blocks after a store.
void run_control_side(DspSettings* settings, ChainContext* context) {
    ParSet p;
    p.settings = settings;
    p.UpdateChainSwitches(context);
    p.settings = nullptr;
}

// The page sets the pre-AGC speedups on the first band; its store pass hands
// them to the other bands. Neither a pre-AGC block nor the control side
// between blocks writes the pre-AGC records (the store pass may write them on
// another thread meanwhile).
TEST(AgcPasses, PreAgcSpeedupsReachEveryBandInTheStorePassOnly) {
    AgcRig b;
    store_fast_pre_agc(b);
    DspSettings& S = *b.settings;
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (!S.pre_agc.gain[k]) continue;
        SCOPED_TRACE(k);
        EXPECT_FLOAT_EQ(S.pre_agc.gain[k]->attack_divider, 40.0f);
        EXPECT_FLOAT_EQ(S.pre_agc.gain[k]->release_divider, 20.0f);
    }
    ASSERT_NE(S.pre_agc.gain[1], nullptr);
    // A band set apart by hand shows who writes: only a store pass brings it back.
    S.pre_agc.gain[1]->attack_divider = 3.0f;
    S.pre_agc.gain[1]->release_divider = 2.0f;

    chain_rig::ChainRig chain;
    chain.context.reset(new ChainContext());
    chain.context->BuildNormal(nullptr, 0, 0, b.settings, nullptr);
    chain.Edit([](BlockSwitches& w) { w.pass_mode = 3; });
    ChainContext* ctx = chain.context.get();
    ASSERT_NE(ctx->agc2, nullptr);
    chain.Sw().pre_agc = 1;
    for (int32_t blk = 0; blk < 2; blk++) {
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < chain.format.length; i++)
                chain.block[ch * chain_rig::kStride + i] = static_cast<float>(16384.0 * std::sin(0.1 * i));
        chain.BeginBlock(2);
        {
            ChainCall call(ctx, 0, chain.Chain(), chain.block.data(), &chain.activity);
            agc_preparation(call);
        }
        chain.EndBlock();
        run_control_side(b.settings, ctx);
    }
    EXPECT_EQ(S.pre_agc.gain[1]->attack_divider, 3.0f);
    EXPECT_EQ(S.pre_agc.gain[1]->release_divider, 2.0f);

    b.Set(PARAM_AGC2_upspeed_PRE, 10);
    b.Run(PassKind::Store);
    EXPECT_FLOAT_EQ(S.pre_agc.gain[1]->attack_divider, 40.0f);
    EXPECT_FLOAT_EQ(S.pre_agc.gain[1]->release_divider, 10.0f);
}

// The pre-AGC switched on and sped up through the store pass, run by the AGC
// preparation on the pages' own settings record: a 1 kHz tone at two levels
// 12 dB apart (one above the band's ceiling, one below it) comes out closer
// together, the quiet one untouched. At hear index 23 the step (level 24) does
// not run, nor with the switch off or without the compressor: the tone passes
// bit for bit.
TEST(AgcPasses, StoredPreAgcRidesTheLevelOfTheProgramme) {
    AgcRig b;
    store_fast_pre_agc(b);
    DspSettings& S = *b.settings;
    auto control_side = [&] {
        ChainContext control;
        run_control_side(b.settings, &control);
    };
    control_side();
    ASSERT_EQ(S.dynamics.pre_agc_on, 1);
    ASSERT_FLOAT_EQ(S.pre_agc.gain[0]->attack_divider, 40.0f);
    ASSERT_FLOAT_EQ(S.pre_agc.gain[0]->release_divider, 20.0f);
    ASSERT_FLOAT_EQ(S.pre_agc.gain[1]->attack_divider, 40.0f);
    ASSERT_FLOAT_EQ(S.pre_agc.gain[1]->release_divider, 20.0f);

    enum class Run { Normal, Hear24, Hear23, SwitchOff, NoCompressor };
    struct Case {
        const char* what;
        Run run;
        bool runs;
    };
    const Case cases[] = {
        {"hear off", Run::Normal, true},
        {"hear 24", Run::Hear24, true},
        {"hear 23", Run::Hear23, false},
        {"switch stored off", Run::SwitchOff, false},
        {"no compressor", Run::NoCompressor, false},
    };
    constexpr double kFreq = 1000.0, kRate = 48000.0;
    constexpr double kLoud = 16384.0, kQuiet = 4096.0;  // -6 and -18 dB of full scale
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b.Set(PARAM_DualbandEnabled_PRE, c.run == Run::SwitchOff ? 0 : 1);
        b.Run(PassKind::Store);
        control_side();
        double out_db[2] = {};
        for (int32_t k = 0; k < 2; k++) {
            const double amp = k == 0 ? kLoud : kQuiet;
            chain_rig::ChainRig chain;
            chain.context.reset(new ChainContext());
            chain.context->BuildNormal(nullptr, 0, 0, b.settings, nullptr);
            chain.Edit([](BlockSwitches& w) { w.pass_mode = 3; });
            ChainContext* ctx = chain.context.get();
            ASSERT_NE(ctx->agc2, nullptr);
            ASSERT_EQ(ctx->agc2->JobBase(), 110);  // the pre-AGC compressor
            // The switch as the control side derives it from the stored record.
            chain.Sw().pre_agc = S.dynamics.pre_agc_on & 1;
            if (c.run == Run::Hear24) chain.Hear(24);
            if (c.run == Run::Hear23) chain.Hear(23);
            MultibandCompressor* saved = ctx->agc2;
            if (c.run == Run::NoCompressor) ctx->agc2 = nullptr;
            const int32_t n = chain.format.length, hop = chain.format.hop;
            double in_sq = 0.0, out_sq = 0.0;
            bool exact = true;
            for (int32_t blk = 0; blk < 64; blk++) {  // about two seconds
                for (int32_t ch = 0; ch < 2; ch++)
                    for (int32_t i = 0; i < n; i++)
                        chain.block[ch * chain_rig::kStride + i] = static_cast<float>(
                            amp * std::sin(2.0 * chain_rig::kPi * kFreq * (blk * hop + i) / kRate));
                const std::vector<float> in = chain.block;
                chain.BeginBlock(2);
                {
                    ChainCall call(ctx, 0, chain.Chain(), chain.block.data(), &chain.activity);
                    agc_preparation(call);
                }
                chain.EndBlock();
                for (int32_t ch = 0; ch < 2; ch++)
                    for (int32_t i = 0; i < n; i++) {
                        const float y = chain.block[ch * chain_rig::kStride + i];
                        ASSERT_TRUE(std::isfinite(y));
                        exact = exact && y == in[ch * chain_rig::kStride + i];
                    }
                if (blk == 63) {
                    for (int32_t i = n / 4; i < 3 * n / 4; i++) {
                        in_sq += double(in[i]) * in[i];
                        out_sq += double(chain.block[i]) * chain.block[i];
                    }
                }
            }
            ctx->agc2 = saved;
            EXPECT_EQ(exact, !c.runs) << (k == 0 ? "loud" : "quiet");
            out_db[k] = 10.0 * std::log10(out_sq / in_sq) + 20.0 * std::log10(amp);
        }
        const double spread = out_db[0] - out_db[1];
        const double spread_in = 20.0 * std::log10(kLoud / kQuiet);
        if (c.runs) {
            EXPECT_LT(spread, spread_in - 3.0);
            EXPECT_GT(spread, 0.0);  // the louder stays the louder
            EXPECT_NEAR(out_db[1], 20.0 * std::log10(kQuiet), 1.0);  // below the ceiling: as it came in
        } else {
            EXPECT_NEAR(spread, spread_in, 1e-6);
        }
    }
}

// ---------------------------------------------------------------- round trip

// Every bound setting of the four AGC groups set to a distinct value, stored,
// overwritten in the widgets and loaded again: each widget holds its value.
TEST(AgcPasses, EveryBoundSettingRoundTrips) {
    AgcRig b;
    b.Run(PassKind::Store);
    const int32_t first = b.At(ID_SUBLEVEL_AGC);
    const int32_t end = b.At(ID_SUBLEVEL_SINGLEBAND1);  // the page after the AGC pages
    ASSERT_GE(first, 0);
    ASSERT_GT(end, first);
    struct Bound {
        Widget* w;
        double value;
        double other;
    };
    std::vector<Bound> bound;
    const int32_t count = end - first;
    for (int32_t i = first; i < end; ++i) {
        const PageRow* row = b.made[static_cast<size_t>(i)].row;
        Widget* w = b.model->widgets[static_cast<size_t>(i)];
        if (!row->field || std::string(row->field) == "-" || row->kind == PageKind::Peq) continue;
        const double frac = 0.2 + 0.6 * (i - first) / count;  // rising along the pages: floors hold
        Bound x{w, 0.0, 0.0};
        if (auto* f = dynamic_cast<FloatWidget*>(w)) {
            x.value = static_cast<float>(f->minimum + (f->maximum - f->minimum) * frac);
            x.other = static_cast<float>(f->minimum + (f->maximum - f->minimum) * 0.1);
        } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
            x.value = static_cast<double>(n->minimum + static_cast<int64_t>((n->maximum - n->minimum) * frac));
            x.other = static_cast<double>(n->minimum);
        } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
            OptionList* list = e->GetOptionList();
            ASSERT_NE(list, nullptr) << identifier_name(w->id);
            const int32_t n_options = list->Count();
            x.value = list->At((i - first) % n_options).value;
            x.other = list->At(((i - first) + 1) % n_options).value;
        } else {
            x.value = (i - first) % 2;
            x.other = 1 - x.value;
        }
        bound.push_back(x);
    }
    ASSERT_GT(bound.size(), 250u);
    for (const Bound& x : bound) pass_fields::load_number(x.w, x.value);
    b.Run(PassKind::Store);
    for (const Bound& x : bound) pass_fields::load_number(x.w, x.other);
    b.Run(PassKind::Load);
    for (const Bound& x : bound) {
        if (dynamic_cast<FloatWidget*>(x.w)) {
            EXPECT_FLOAT_EQ(static_cast<float>(pass_fields::widget_number(x.w)), static_cast<float>(x.value))
                << identifier_name(x.w->id);
        } else {
            EXPECT_EQ(pass_fields::widget_number(x.w), x.value) << identifier_name(x.w->id);
        }
    }
}

}  // namespace
