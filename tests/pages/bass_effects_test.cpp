// The bass effects pages (Bass effects with the Bass EQ main page, the Bass EQ
// band pages, Immersive Bass, True Bass with its Sub Bass Boost tab) over the
// real Model with every processing page: the walks' end position, a round trip of every bound setting, and the rule tables of
// each page in the four passes.
//
// The rules read widgets that other page groups make (the Hear and Difference
// buttons preference, voice detection, the True Bass quick-adjust slider, the
// Bass Boost switch): the rig makes the ones no group made as plain widgets in
// a group of its own after every page group.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/settings_record.h"
#include "chain/stages_dynamics.h"
#include "chain/stages_eq_effects.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_compressor.h"
#include "pages/bass_fx_pass_support.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"
#include "support/tone_bands.h"
#include "support/multiband_compressor_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace bass_effects_test {

namespace {


struct GroupRange {
    const char* name;
    int32_t first_id;
};
// In creation order (the widget counts are the ones the page data states).
constexpr GroupRange kGroups[] = {
    {"bass_effects", ID_SUBLEVEL_BASSEFFECTS}, {"bass_eq_bands", ID_SUBLEVEL_NCME_BASS_LEVELS},
    {"immersive_bass", ID_SUBLEVEL_BASSBRASKO}, {"true_bass", ID_SUBLEVEL_BIYF},
    {"sub_bass_boost", ID_SUBLEVEL_BIYF_EQ},
};

bool is_ours(const char* group) {
    for (const GroupRange& g : kGroups)
        if (std::strcmp(g.name, group) == 0) return true;
    return false;
}

// Widgets of other groups the rules read; made by the rig when no group made them.
constexpr int32_t kStubSwitches[] = {PARAM_GUI_enable_hear_and_difference, PARAM_VoiceDetection_On,
                                     PARAM_BassBoost_Enabled};

// A marker right after the last of these pages: records where each walk stands.
uint32_t g_after_index[kPassKindCount];
void after_marker_walk(PassWalk& walk) {
    g_after_index[static_cast<int>(walk.kind)] = walk.index;
    walk.Skip(ID_BEGIN_PROCESSING_END);
}
const PageGroup kAfterMarker{"after the bass pages", {after_marker_walk, after_marker_walk, after_marker_walk,
                                                       after_marker_walk}};

std::vector<int32_t> g_stubs;  // the stub widgets of the current rig, in creation order
void stub_walk(PassWalk& walk) {
    for (int32_t id : g_stubs) walk.Skip(id);
}
const PageGroup kStubGroup{"other groups", {stub_walk, stub_walk, stub_walk, stub_walk}};

struct Rig : kvtest::PageRig {
    kvtest::BlockSizeHost block;
    uint32_t after_index = 0;  // creation index of the marker after these pages

    explicit Rig(const std::function<void(DspSettings&)>& adjust = nullptr, bool show_deprecated = false) {
        if (adjust) adjust(*settings);
        section.Init("FAKE DUMMY", nullptr);
        const PageSources sources{settings, &P, &C, show_deprecated};
        PageContext ctx(*model, *passes, sources, index, section);
        passes->sources = sources;
        passes->host = &block;
        const GeneratedGroup* groups = generated_groups();
        for (int32_t g = 0; g < generated_group_count(); ++g) {
            {
                GroupCreation range(*passes, *groups[g].passes);
                groups[g].create(ctx);
            }
            if (std::strcmp(groups[g].name, "sub_bass_boost") == 0) {
                GroupCreation marker(*passes, kAfterMarker);
                after_index = index;
                Add(new Widget(model.get(), {.views = kProcessingViews, .id = ID_BEGIN_PROCESSING_END, .type = 0,
                                             .label = "marker"}));
            }
        }
        g_stubs.clear();
        GroupCreation stubs(*passes, kStubGroup);
        for (int32_t id : kStubSwitches)
            if (!model->GetWidget(id)) {
                g_stubs.push_back(id);
                Add(new BoolWidget(model.get(), {.views = kProcessingViews, .id = id, .label = identifier_name(id)}));
            }
        if (!model->GetWidget(PARAM_QUICK_BIYF)) {
            g_stubs.push_back(PARAM_QUICK_BIYF);
            Add(new FloatWidget(model.get(), {.views = kProcessingViews, .id = PARAM_QUICK_BIYF, .minimum = 0.5f,
                                              .maximum = 2.0f, .value = 1.0f, .format = "%.2f"}));
        }
        Set(PARAM_GUI_enable_hear_and_difference, 1);
    }

    // The Hear state of the processing.
    void Hear(bool active, int32_t stage) {
        P.hear_active = active;
        P.hear_stage = stage;
    }
    // Every master switch of these pages on.
    void AllOn() {
        for (int32_t id : {PARAM_AllBassHighs_Enabled, PARAM_NCME_BASS_on, PARAM_BassBrasko_Enabled, PARAM_biyf_on,
                           PARAM_biyf1_on, PARAM_biyf2_on, PARAM_biyf_equalizer_on})
            Set(id, 1);
    }
    std::string Text(int32_t id) const {
        const auto* f = dynamic_cast<const FloatWidget*>(W(id));
        if (f) return f->FormatValue(0, f->value);
        const auto* t = dynamic_cast<const DisplayTextWidget*>(W(id));
        return t ? t->GetPlainText(0) : "";
    }
};

using kvtest::apply_settings;
using kvtest::Expect;
using kvtest::expect_enabled;
using kvtest::expect_visible_after;
using kvtest::Setting;

// After the setup each listed widget starts with the opposite visibility and
// must end with the expected one after that pass alone.
void expect_visible_in_every_pass(const std::vector<Setting>& setup, const std::vector<Expect>& expected,
                                  const std::string& what) {
    for (PassKind k : kAllPasses) {
        Rig r;
        r.AllOn();
        apply_settings(r, setup);
        expect_visible_after(r, k, expected, what);
    }
}

std::vector<int32_t> range_ids(const Rig& r, int32_t first, int32_t last) {
    std::vector<int32_t> ids;
    for (int32_t k = r.model->index_by_id[first]; k <= r.model->index_by_id[last]; ++k)
        ids.push_back(r.model->widgets[k]->id);
    return ids;
}

// ---------------------------------------------------------------------------
// Frame

TEST(BassPagesFrame, GroupsFollowEachOtherAndEveryWalkEndsRightAfterThem) {
    int32_t at = -1, ours = 0;
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        const GeneratedGroup& group = generated_groups()[g];
        if (!is_ours(group.name)) continue;
        if (at >= 0) {
            EXPECT_EQ(g, at + 1) << group.name << " is not right after the previous bass page";
        }
        at = g;
        ours += group.stated_count;
    }
    for (const GroupRange& g : kGroups) EXPECT_GE(kvtest::stated_count(g.name), 0) << g.name;
    // Loops make widgets the pages do not show (bands above the count, the
    // parametric rows): the walks consume them all, whatever the switches say.
    for (int on : {0, 1}) {
        Rig r;
        EXPECT_EQ(r.model->index_by_id[ID_SUBLEVEL_BASSEFFECTS] + ours, static_cast<int32_t>(r.after_index));
        if (on) r.AllOn();
        r.Set(PARAM_NCME_BASS_Bands, on ? 2 : 9);
        r.Set(PARAM_BIYF_EQ_PEQ_on, on);
        r.Set(PARAM_NCME_BASS_wavessquared, on);
        for (PassKind k : kAllPasses) {
            g_after_index[static_cast<int>(k)] = 0;
            ASSERT_NO_THROW(r.Run(k)) << pass_letter(k);
            EXPECT_EQ(g_after_index[static_cast<int>(k)], r.after_index) << pass_letter(k);
        }
    }
}

// Every bound setting: the widget's value reaches its own field in the store
// pass and comes back in the load pass; a second store and a load-then-store
// change nothing.
TEST(BassPagesFrame, LoadStoreLoadRoundTripOverEveryBoundSetting) {
    Rig r;
    std::vector<FieldManifestEntry> entries;
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (is_ours(generated_groups()[g].name)) generated_groups()[g].manifest(*r.settings, r.P, r.C, entries);
    kvtest::expect_manifest_has_every_bound_row(entries, is_ours);
    kvtest::expect_bound_round_trip(r, entries);
}

// ---------------------------------------------------------------------------
// Bass effects page

// The master switch of all bass and highs effects is blocked while the Hear
// point lies before every bass and highs effect.
TEST(BassEffectsPage, MasterSwitchFollowsTheHearPointAndTheEffectLocations) {
    struct Case {
        bool hear;
        int32_t stage, immersive, true_bass, bass_boost;
        bool enabled;
    };
    const Case cases[] = {
        {true, 20, 1, 0, 0, false},   // before Immersive Bass (21), True Bass (32), Bass Boost (49)
        {true, 34, 5, 2, 2, false},   // 53, 54, 57 and at most 34
        {true, 35, 5, 2, 2, true},    // beyond 34
        {true, 21, 1, 0, 0, true},    // at the Immersive Bass
        {true, 49, 5, 2, 0, true},    // Bass Boost at its default place (49) reached
        {true, 30, 5, 3, 0, false},   // True Bass elsewhere: at most 30
        {true, 31, 5, 3, 0, true},
        {true, 16, 9, 0, 0, true},    // unknown Immersive Bass place: 16
        {false, 0, 0, 0, 0, true},    // Hear off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stage " << c.stage << " places " << c.immersive << "/" << c.true_bass
                                          << "/" << c.bass_boost);
        EXPECT_EQ(!bass_fx::all_bass_highs_blocked(c.hear, c.stage, c.immersive, c.true_bass, c.bass_boost),
                  c.enabled);
        Rig r([&c](DspSettings& s) {
            s.highs_effects.bassbrasko.place = c.immersive;
            s.true_bass.before_mb = c.true_bass;
            s.highs_effects.bass_boost_before_mb = c.bass_boost;
        });
        r.Hear(c.hear, c.stage);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_AllBassHighs_Enabled), c.enabled);
    }
}

TEST(BassEffectsPage, MasterSwitchIsKeptOutOfFilesAndDefaultsToOn) {
    Rig r([](DspSettings& s) { s.highs_effects.all_bass_highs = 0; });
    auto* b = dynamic_cast<BoolWidget*>(r.W(PARAM_AllBassHighs_Enabled));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value, 0);
    EXPECT_NE(b->runtime_default, 0);
    EXPECT_FALSE(b->IsSaved());
}

// The meters of the bass page follow the switches of the effects they show.
TEST(BassEffectsPage, MetersFollowTheirEffects) {
    Rig r;
    apply_settings(r, {{PARAM_AllBassHighs_Enabled, 1}, {PARAM_biyf_on, 1}, {PARAM_biyf1_on, 1}, {PARAM_BassBrasko_Enabled, 1}});
    expect_enabled(r,
                   {{OUTPUT_BASSBRASKO, true},
                    {ID_OPEN_TB_AMP_0, true},
                    {OUTPUT_WB1, true},
                    {OUTPUT_WB1_AA, true},
                    {OUTPUT_WB2, false},
                    {OUTPUT_WB2_AA, false},
                    {OUTPUT_BASSCLIPPER, false}},
                   "True Bass band 1 and Immersive Bass on");
    EXPECT_TRUE(r.W(OUTPUT_WB2)->hide_when_disabled);
    EXPECT_FALSE(r.W(OUTPUT_WB2_AA)->hide_when_disabled);
}

// ---------------------------------------------------------------------------
// Bass EQ main page

TEST(BassEqPage, SwitchFollowsTheHearPointByLocation) {
    struct Case {
        int32_t location, stage;
        bool enabled;
    };
    for (const Case& c : {Case{0, 30, true}, Case{1, 30, false}, Case{1, 44, true}, Case{2, 28, true},
                          Case{2, 27, false}, Case{0, 28, false}}) {
        Rig r([&c](DspSettings& s) { s.bass_compressor_place.after_mb1 = c.location; });
        r.Hear(true, c.stage);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_NCME_BASS_on), c.enabled) << "location " << c.location << " stage " << c.stage;
    }
}

// I is the switch as the state pass found it: rows before and after the
// switch use that state, so a switch that just got disabled greys its page
// one state pass later; the "Main" heading copies the switch's own flag from
// the pass before.
TEST(BassEqPage, PageFollowsTheSwitchAsTheStatePassFoundIt) {
    Rig r;
    apply_settings(r, {{PARAM_NCME_BASS_on, 1}});
    expect_enabled(r, {{PARAM_NCME_BASS_after_mb1, true}, {PARAM_NCME_BASS_AttackMultiplier, true}}, "on");
    r.Hear(true, 10);  // before the Bass EQ at any location
    r.Run(PassKind::State);
    expect_enabled(r,
                   {{PARAM_NCME_BASS_on, false},
                    {ID_NCME_BASS_MAIN, true},
                    {PARAM_NCME_BASS_after_mb1, true},
                    {PARAM_NCME_BASS_AttackMultiplier, true},
                    {ID_NCME_BASS_OutBar_band0, true},
                    {PARAM_NCME_BASS_threshold_band0, true}},
                   "first state pass after the switch got blocked");
    r.Run(PassKind::State);
    expect_enabled(r,
                   {{ID_NCME_BASS_MAIN, false},
                    {PARAM_NCME_BASS_after_mb1, false},
                    {PARAM_NCME_BASS_AttackMultiplier, false},
                    {ID_NCME_BASS_OutBar_band0, false},
                    {PARAM_NCME_BASS_threshold_band0, false}},
                   "second state pass");
    EXPECT_TRUE(r.W(PARAM_NCME_BASS_after_mb1)->hide_when_disabled);
}

TEST(BassEqPage, OverviewShowsTheBassBandsBelowTheTopBand) {
    for (int32_t n : {2, 5, 9}) {
        std::vector<Expect> shown;
        for (int32_t i = 0; i < 9; ++i) {
            shown.push_back({ID_NCME_BASS_OutBar_band0 + i, i < n - 1});
            shown.push_back({PARAM_NCME_BASS_monitor_band0 + i, i < n - 1});
        }
        expect_visible_in_every_pass({{PARAM_NCME_BASS_Bands, double(n)}}, shown, "bands " + std::to_string(n));
        // A monitor is enabled up to the top band (i < N) even where hidden,
        // and only with the Hear buttons offered.
        Rig r;
        apply_settings(r, {{PARAM_NCME_BASS_on, 1}, {PARAM_NCME_BASS_Bands, double(n)}});
        for (int32_t i = 0; i < 9; ++i) {
            EXPECT_EQ(r.Enabled(PARAM_NCME_BASS_monitor_band0 + i), i < n) << n << " bands, monitor " << i;
            EXPECT_EQ(r.Enabled(ID_NCME_BASS_OutBar_band0 + i), i < n - 1) << n << " bands, meter " << i;
        }
        apply_settings(r, {{PARAM_GUI_enable_hear_and_difference, 0}});
        EXPECT_FALSE(r.Enabled(PARAM_NCME_BASS_monitor_band0));
        EXPECT_FALSE(r.Enabled(PARAM_NCME_BASS_Hear));
    }
}

TEST(BassEqPage, FlatBandTopsHideTheFlatResponseAndOfferProtection) {
    for (int on : {0, 1}) {
        expect_visible_in_every_pass({{PARAM_NCME_BASS_wavessquared, double(on)}},
                                     {{PARAM_NCME_BASS_flat_frequency_response_new, on == 0}},
                                     on ? "flat tops on" : "flat tops off");
        Rig r;
        apply_settings(r, {{PARAM_NCME_BASS_on, 1}, {PARAM_NCME_BASS_wavessquared, double(on)}});
        expect_enabled(r,
                       {{PARAM_NCME_BASS_flat_frequency_response_new, on == 0},
                        {PARAM_NCME_BASS_protect_weird_shapes, on == 1}},
                       on ? "flat tops on" : "flat tops off");
    }
}

// "Flat frequency response" and "Show median display" hold values only while
// the program runs: every load resets them and no store writes them.
TEST(BassEqPage, RuntimeOnlyWidgetsResetOnLoadAndStayOutOfFiles) {
    Rig r;
    for (int32_t id : {PARAM_NCME_BASS_flat_frequency_response, PARAM_NCME_BASS_HIDEMEDIAN,
                       PARAM_NCME_BASS_protect_weird_shapes})
        EXPECT_FALSE(r.W(id)->IsSaved()) << identifier_name(id);
    std::vector<FieldManifestEntry> entries;
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (std::strcmp(generated_groups()[g].name, "bass_effects") == 0)
            generated_groups()[g].manifest(*r.settings, r.P, r.C, entries);
    for (const FieldManifestEntry& e : entries)
        EXPECT_TRUE(e.id != PARAM_NCME_BASS_flat_frequency_response && e.id != PARAM_NCME_BASS_HIDEMEDIAN)
            << identifier_name(e.id) << " is bound to a field";
    r.Set(PARAM_NCME_BASS_HIDEMEDIAN, 1);
    r.Set(PARAM_NCME_BASS_flat_frequency_response, 0.5);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.V(PARAM_NCME_BASS_HIDEMEDIAN), 1.0) << "the store pass changed the widget";
    for (PassKind k : {PassKind::State, PassKind::Status}) {
        r.Run(k);
        EXPECT_EQ(r.V(PARAM_NCME_BASS_HIDEMEDIAN), 1.0) << pass_letter(k);
    }
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_NCME_BASS_HIDEMEDIAN), 0.0);
    EXPECT_EQ(r.V(PARAM_NCME_BASS_flat_frequency_response), 0.0);
}

TEST(BassEqPage, AdjustmentTimeIsHeldInMillisecondsAndShownInSeconds) {
    Rig r;
    r.settings->bass_eq.compressor.ReleaseMultiplier = 1500.0f;
    r.Run(PassKind::Load);
    EXPECT_EQ(r.F(PARAM_NCME_BASS_ReleaseMultiplier)->value, 1500.0f);
    EXPECT_EQ(r.Text(PARAM_NCME_BASS_ReleaseMultiplier), "1.5 sec");
}

// The band count carries its warning in every pass; the legacy attack is a
// deprecated setting (hide request in every pass, default false).
TEST(BassEqPage, BandCountWarningAndDeprecatedLegacyAttackInEveryPass) {
    Rig r([](DspSettings& s) { s.bass_eq.compressor.immediate_attack = 1; });
    auto* legacy = dynamic_cast<BoolWidget*>(r.W(PARAM_BASSEQ_immediate_attack));
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->runtime_default, 0);
    auto* bands = dynamic_cast<EnumWidget*>(r.W(PARAM_NCME_BASS_Bands));
    for (PassKind k : kAllPasses) {
        bands->linked_warning = 0;
        legacy->SetHideFlags(false, false);
        r.Run(k);
        EXPECT_EQ(bands->linked_warning, PARAM_WARNING_NCMEBASSBANDS) << pass_letter(k);
        EXPECT_TRUE(legacy->hide_request) << pass_letter(k);
    }
    Rig shown(nullptr, true);
    shown.Run(PassKind::State);
    EXPECT_FALSE(shown.W(PARAM_BASSEQ_immediate_attack)->hide_request);
}

// ---------------------------------------------------------------------------
// Bass EQ band pages

// Per band: which widgets show for a band count N (top band counted) and the
// mode ("relative to top band" shows the top band's target and side chain).
TEST(BassEqBandPages, BandWidgetsFollowTheBandCountTheModeAndFlatTops) {
    struct Case {
        int32_t n, mode, flat;
    };
    for (const Case& c : {Case{5, 0, 0}, Case{5, 1, 1}, Case{9, 1, 0}, Case{9, 0, 1}, Case{2, 0, 1}}) {
        std::vector<Expect> shown;
        for (int32_t j = 0; j < 9; ++j) {
            const bool p = j < c.n, q = j < c.n - 1, rr = c.mode ? p : q, t = p && c.flat;
            for (int32_t id : {PARAM_NCME_BASS_threshold_band0, PARAM_NCME_BASS_itu1770_bass_band0,
                               PARAM_NCME_BASS_Label_band0})
                shown.push_back({id + j, rr});
            for (int32_t id : {PARAM_NCME_BASS_effect_strength_band0, PARAM_NCME_BASS_minimum_level_band0,
                               PARAM_NCME_BASS_maximum_level_band0, PARAM_NCME_BASS_amplification_out_band0,
                               PARAM_NCME_BASS_channel_linking_band0})
                shown.push_back({id + j, q});
            for (int32_t id : {PARAM_NCME_BASS_gate_threshold_hard_band0,
                               PARAM_NCME_BASS_gate_target_max_speed_db_per_second_band0,
                               PARAM_NCME_BASS_gate_recovery_max_speed_db_per_second_band0,
                               PARAM_NCME_BASS_Freq_band0})
                shown.push_back({id + j, p});
            if (j >= 1) shown.push_back({PARAM_NCME_BASS_steepness_left_band1 + j - 1, p});
            if (j <= 7) shown.push_back({PARAM_NCME_BASS_steepness_right_band0 + j, q});
            shown.push_back({PARAM_NCME_BASS_wavessquaredvalue_band0 + j, t});
        }
        shown.push_back({ID_NCME_BASS_GRAPH, true});
        expect_visible_in_every_pass({{PARAM_NCME_BASS_Bands, double(c.n)},
                                      {PARAM_ncme_bass_mode_sivo, double(c.mode)},
                                      {PARAM_NCME_BASS_wavessquared, double(c.flat)}},
                                     shown,
                                     "N " + std::to_string(c.n) + " mode " + std::to_string(c.mode) + " flat " +
                                         std::to_string(c.flat));
    }
    // Band 9 has no right slope and band 1 no left one.
    Rig r;
    EXPECT_EQ(r.model->GetWidget(PARAM_NCME_BASS_steepness_right_band0 + 8), nullptr);
    EXPECT_STREQ(r.W(PARAM_NCME_BASS_steepness_left_band1)->GetLabel(), "Slope from 1");
    EXPECT_STREQ(r.W(PARAM_NCME_BASS_steepness_left_band1)->GetKey(), "NCBStL02");
    EXPECT_STREQ(r.W(PARAM_NCME_BASS_steepness_right_band0)->GetLabel(), "Slope to 2");
    EXPECT_STREQ(r.W(PARAM_NCME_BASS_steepness_right_band0)->GetKey(), "NCBStR01");
}

TEST(BassEqBandPages, EnabledStatesFollowTheSwitchBandsAndFlatTops) {
    Rig r;
    apply_settings(r, {{PARAM_NCME_BASS_on, 1}, {PARAM_NCME_BASS_Bands, 5}, {PARAM_NCME_BASS_wavessquared, 1}});
    expect_enabled(r,
                   {{PARAM_NCME_BASS_threshold_band0 + 4, false},  // R(4) with mode 0
                    {PARAM_NCME_BASS_threshold_band0 + 3, true},
                    {PARAM_NCME_BASS_Freq_band0 + 4, true},
                    {PARAM_NCME_BASS_Label_band0 + 4, true},
                    {PARAM_NCME_BASS_steepness_right_band0 + 4, false},
                    {PARAM_NCME_BASS_wavessquaredvalue_band0 + 4, true},
                    {PARAM_NCME_BASS_wavessquaredvalue_band0 + 5, false},
                    {ID_NCME_BASS_GRAPH, true}},
                   "Bass EQ on, 5 bands, flat tops on");
    apply_settings(r, {{PARAM_NCME_BASS_wavessquared, 0}});
    EXPECT_FALSE(r.Enabled(PARAM_NCME_BASS_wavessquaredvalue_band0));
    apply_settings(r, {{PARAM_NCME_BASS_on, 0}});
    for (int32_t id : range_ids(r, ID_NCME_BASS_LEVELS, ID_NCME_BASS_GRAPH)) {
        const Widget* w = r.W(id);
        if (dynamic_cast<const SubLevelWidget*>(w)) continue;
        EXPECT_FALSE(w->enabled) << identifier_name(id) << " with the Bass EQ off";
    }
}

// A band frequency a user moves stays between its neighbours.
TEST(BassEqBandPages, StatusPassKeepsTheBandFrequenciesInOrder) {
    struct Case {
        const char* what;
        int32_t n;
        float set;
        float expected;
    };
    // Bands 0 .. 8 at 50, 80, 120, 200, 300 ... Hz; band 2 is moved.
    const Case cases[] = {
        {"below band 1", 9, 60.0f, 80.0f},
        {"equal to band 1", 9, 80.0f, 80.0f},
        {"between", 9, 100.0f, 100.0f},
        {"above band 3", 9, 250.0f, 200.0f},
        {"equal to band 3", 9, 200.0f, 200.0f},
        {"above band 3 but band 2 is the last band", 3, 250.0f, 250.0f},
    };
    for (const Case& c : cases) {
        Rig r;
        const float f[9] = {50, 80, 120, 200, 300, 400, 500, 600, 700};
        for (int32_t k = 0; k < 9; ++k) r.Set(PARAM_NCME_BASS_Freq_band0 + k, f[k]);
        r.Set(PARAM_NCME_BASS_Bands, c.n);
        r.Run(PassKind::Status);  // takes the changes of the set-up
        FloatWidget* band2 = r.F(PARAM_NCME_BASS_Freq_band0 + 2);
        ASSERT_TRUE(band2->SetFromText(0, std::to_string(c.set).c_str(), true)) << c.what;
        r.Run(PassKind::Status);
        EXPECT_EQ(band2->value, c.expected) << c.what;
        EXPECT_FALSE(band2->TakeChanged(kPassView)) << c.what << ": the correction counts as a user change";
        // Only band 2 moved.
        EXPECT_EQ(r.F(PARAM_NCME_BASS_Freq_band0 + 1)->value, 80.0f) << c.what;
        EXPECT_EQ(r.F(PARAM_NCME_BASS_Freq_band0 + 3)->value, 200.0f) << c.what;
    }
    // Without a change the status pass leaves an out-of-order band alone.
    Rig r;
    r.Set(PARAM_NCME_BASS_Freq_band0 + 1, 300);
    r.Set(PARAM_NCME_BASS_Freq_band0 + 2, 100);
    for (int32_t k : {1, 2}) {
        (void)r.W(PARAM_NCME_BASS_Freq_band0 + k)->TakeChanged(kPassView);
        (void)r.W(PARAM_NCME_BASS_Freq_band0 + k)->TakeValueChanged(kPassView);
    }
    r.Run(PassKind::Status);
    EXPECT_EQ(r.F(PARAM_NCME_BASS_Freq_band0 + 1)->value, 300.0f);
    EXPECT_EQ(r.F(PARAM_NCME_BASS_Freq_band0 + 2)->value, 100.0f);
}

// The frequency text follows the frequency in the load and store passes, not
// in the status pass.
TEST(BassEqBandPages, FrequencyTextFollowsLoadAndStore) {
    Rig r;
    r.settings->bass_eq.compressor.Freq_band[3] = 110.4f;  // between its neighbours (80, 120)
    r.Run(PassKind::Load);
    EXPECT_EQ(r.Text(PARAM_NCME_BASS_Label_band0 + 3), "110 Hz");
    r.Set(PARAM_NCME_BASS_Freq_band0 + 3, 115);
    r.Run(PassKind::Status);
    EXPECT_EQ(r.Text(PARAM_NCME_BASS_Label_band0 + 3), "110 Hz");
    r.Run(PassKind::Store);
    EXPECT_EQ(r.Text(PARAM_NCME_BASS_Label_band0 + 3), "115 Hz");
}

// The store pass writes the Bass EQ rows into the bass compressor's own
// records: the set's compressor record, each band's level-control record and
// its band-gain record (the ones the compressor reads every block).
TEST(BassEqBandPages, StorePassWritesTheBassCompressorRecords) {
    Rig r;
    MultibandSettingsSet& set = r.settings->bass_eq;
    ASSERT_TRUE(set.ready);
    for (int32_t k = 0; k < 9; k++) {
        ASSERT_NE(set.gain[k], nullptr) << k;
        EXPECT_EQ(set.compressor.bandGainSettings[k], set.gain[k]) << k;
        EXPECT_EQ(set.gain[k]->level, &set.band[k]->level) << k;
    }
    struct Case {
        int32_t id;
        double value;
        std::function<double(const MultibandSettingsSet&)> field;
    };
    const Case cases[] = {
        {PARAM_NCME_BASS_ReleaseMultiplier, 2000.0, [](auto& t) { return t.compressor.ReleaseMultiplier; }},
        {PARAM_NCME_BASS_AttackMultiplier, 0.5, [](auto& t) { return t.compressor.AttackMultiplier; }},
        {PARAM_NCME_BASS_rms_size, 20.0, [](auto& t) { return t.compressor.rms_size; }},
        {PARAM_NCME_BASS_Bands, 7.0, [](auto& t) { return t.compressor.Bands; }},
        {PARAM_NCME_BASS_voice_effect_allbands, 0.25, [](auto& t) { return t.compressor.voice_effect_allbands; }},
        {PARAM_NCME_BASS_sudden_jump_protection_on, 1.0,
         [](auto& t) { return t.compressor.sudden_jump_protection_on; }},
        {PARAM_NCME_BASS_monitor_band0 + 3, 1.0, [](auto& t) { return t.compressor.monitor_band[3]; }},
        {PARAM_NCME_BASS_Freq_band0 + 4, 130.0, [](auto& t) { return t.compressor.Freq_band[4]; }},
        {PARAM_NCME_BASS_steepness_left_band1 + 1, 24.0, [](auto& t) { return t.compressor.steepness_left[2]; }},
        {PARAM_NCME_BASS_steepness_right_band0 + 2, 36.0, [](auto& t) { return t.compressor.steepness_right[2]; }},
        {PARAM_NCME_BASS_threshold_band0 + 2, 16384.0, [](auto& t) { return t.band[2]->level.threshold; }},
        {PARAM_NCME_BASS_amplification_out_band0 + 1, 1.5,
         [](auto& t) { return t.band[1]->level.amplification_out; }},
        {PARAM_NCME_BASS_itu1770_bass_band0 + 1, 1.0, [](auto& t) { return t.band[1]->level.itu1770_bass; }},
        {PARAM_NCME_BASS_channel_linking_band0 + 3, 6.0, [](auto& t) { return t.gain[3]->channel_linking; }},
        // Strength, cut and boost limits and silence values: the compressor
        // record's per-band expansion values.
        {PARAM_NCME_BASS_effect_strength_band0 + 2, 0.5, [](auto& t) { return t.compressor.expansionMix[2]; }},
        {PARAM_NCME_BASS_minimum_level_band0 + 1, -9.0, [](auto& t) { return t.compressor.expansionFloor[1]; }},
        {PARAM_NCME_BASS_maximum_level_band0 + 1, 12.0, [](auto& t) { return t.compressor.expansionLimit[1]; }},
        {PARAM_NCME_BASS_gate_threshold_hard_band0 + 3, 0.25,
         [](auto& t) { return t.compressor.expansionThreshold[3]; }},
        {PARAM_NCME_BASS_gate_target_max_speed_db_per_second_band0 + 2, 4.0,
         [](auto& t) { return t.compressor.expansionSpeed[2]; }},
        {PARAM_NCME_BASS_gate_recovery_max_speed_db_per_second_band0 + 4, 3.0,
         [](auto& t) { return t.compressor.expansionRelease[4]; }},
    };
    for (const Case& c : cases) {
        const double before = c.field(set);
        ASSERT_NE(before, c.value) << c.id << ": the default must differ for the case to show anything";
        r.Set(c.id, c.value);
        r.Run(PassKind::Store);
        EXPECT_FLOAT_EQ(c.field(set), c.value) << c.id;
        // And back: the load pass shows the record's value.
        r.Set(c.id, before);
        r.Run(PassKind::Load);
        EXPECT_FLOAT_EQ(r.V(c.id), c.value) << c.id;
    }
}

// A stored "Max boost" reaches the record the bass compressor reads: the
// clean-up's reference gain (ICN1, the Bass EQ placed between the multibands,
// so it counts into the gain after the True Bass slot) follows the largest
// boost of the bands the compressor works on. Band 2's value is stored; its
// neighbours keep the page's +6 dB and count only while worked on.
TEST(BassEqBandPages, StoredMaxBoostReachesTheBassCompressorsReferenceGain) {
    Rig r;
    chain_rig::ChainRig chain;
    // The chain on the pages' settings record, as the instance runs it.
    chain.context.reset(new ChainContext());
    chain.context->BuildNormal(nullptr, 0, 0, r.settings, nullptr);
    chain.Edit([](BlockSwitches& w) {
        w.pass_mode = 3;
        w.biyf_location = 0;
    });
    MultibandCompressor* bass = chain.context->ncme_bass;
    ASSERT_NE(bass, nullptr);
    ASSERT_EQ(bass->JobBase(), 90);  // the Bass EQ
    chain.Sw().bass_eq = 1;
    r.Set(PARAM_NCME_BASS_after_mb1, 1);  // "Between Multibands"
    r.Run(PassKind::Store);
    ASSERT_EQ(r.settings->bass_compressor_place.after_mb1, 1);
    for (int32_t b = 0; b < 3; b++) ASSERT_EQ(r.settings->bass_eq.band[b]->level.amplification_out_extra, 1.0f);

    struct Case {
        double stored;  // band 2's "Max boost" in dB; NaN: the page's start value
        std::vector<int32_t> worked_on;
        double boost_db;  // the largest boost that counts
    };
    const Case cases[] = {
        {std::nan(""), {1}, 6.0},
        {12.0, {1}, 12.0},
        {3.0, {1}, 3.0},
        {3.0, {0, 1}, 6.0},   // the neighbour's own +6 dB is larger
        {12.0, {0, 2}, 6.0},  // band 2 not worked on: its boost does not count
        {0.0, {1}, 0.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << k.stored << ", bands worked on " << k.worked_on.size());
        if (!std::isnan(k.stored)) {
            r.Set(PARAM_NCME_BASS_maximum_level_band0 + 1, k.stored);
            r.Run(PassKind::Store);
        }
        const float* limit = r.settings->bass_eq.compressor.expansionLimit;
        EXPECT_FLOAT_EQ(limit[1], std::isnan(k.stored) ? 6.0f : static_cast<float>(k.stored));
        EXPECT_FLOAT_EQ(limit[0], 6.0f);
        EXPECT_FLOAT_EQ(limit[2], 6.0f);
        // The record as the stage hands it over at the block edge.
        bass->SetParams(MultibandCompressorParams::Of(r.settings->bass_eq.compressor));
        for (int32_t b = 0; b < 9; b++) inside(bass).bandActive[b] = 0;
        for (int32_t b : k.worked_on) inside(bass).bandActive[b] = 1;
        // The Bass EQ stage hands its band values to ICN1 through the block
        // hand-over; publish what it would for this block in every slot.
        for (int32_t slot = 0; slot < StageHandOff::kSlots; slot++)
            chain.context->later_gains.bass_compressor.Publish(slot, bass_eq_gain(*bass));

        chain.BeginBlock(2);
        {
            ChainCall call(chain.context.get(), 0, chain.Chain(), chain.block.data(), &chain.activity);
            call.tail_work = 1;
            call.chain_set = claim_ss(chain.pool, "chain");
            ASSERT_NE(call.chain_set, nullptr);
            for (int32_t i = 0; i < chain.format.length; i++) call.chain_set[i] = 0.25f;
            icn1_stage(call);
            ASSERT_NE(call.reference_set, nullptr);
            const double g = std::pow(10.0, k.boost_db / 20.0);
            EXPECT_NEAR(call.reference_gain, g, 1e-5 * g);
            release_ss(chain.pool, call.reference_set);
            release_ss(chain.pool, call.chain_set);
        }
        chain.EndBlock();
    }
}

// The Bass EQ pulls a hot bass band toward the others. The page switches it
// on at EQ through the store pass; a chain on the pages' record runs the EQ
// stage block by block for four seconds at 32 kHz with 4,096 points, framed
// as the instance frames the bass: blocks half a block apart, each weighted
// by the framing's block window (the band split filters the stream these
// blocks carry). One tone sits in each bass
// band: 39, 62.5, 78 and 102 Hz in the bands at 40, 60, 80 and 100 Hz, and
// 250 Hz in the top band. FFTW measures each tone's gain from input to output
// in the last block.
using BassToneGains = kvtest::ToneBandGains;

// Tones of `level` each, the 78 Hz tone `hot_db` louder.
BassToneGains run_bass_eq(double level, double hot_db) {
    Rig r;
    r.Set(PARAM_NCME_BASS_on, 1);
    r.Set(PARAM_NCME_BASS_after_mb1, 0);  // "Before Multibands": at EQ
    r.Run(PassKind::Store);
    EXPECT_EQ(r.settings->bass_compressor_place.on & 1, 1);
    EXPECT_EQ(r.settings->bass_compressor_place.after_mb1, 0);
    chain_rig::ChainRig chain(chain_rig::RigFormat{12, 2048, 32000.0f, true});
    chain.context.reset(new ChainContext());
    chain.context->BuildNormal(nullptr, 0, 0, r.settings, nullptr);
    chain.Edit([](BlockSwitches& w) { w.pass_mode = 3; });
    // The stage switch as the control side derives it from the record.
    chain.Sw().bass_eq = r.settings->bass_compressor_place.on & 1;
    ChainContext* c = chain.context.get();
    EXPECT_EQ(c->ncme_bass->JobBase(), 90);  // the Bass EQ
    const int32_t n = chain.format.length, hop = chain.format.hop;
    const int32_t bins[5] = {5, 8, 10, 13, 32};
    double amp[5] = {level, level, level, level, level};
    amp[2] *= std::pow(10.0, hot_db / 20.0);
    const int32_t blocks = static_cast<int32_t>(4.0 * 32000.0 / hop);
    const BassToneGains g =
        kvtest::tone_band_gains(n, hop, blocks, bins, amp, chain.block.data(), chain_rig::kStride, [&] {
            chain.BeginBlock(2);
            {
                ChainCall call(c, 0, chain.Chain(), chain.block.data(), &chain.activity);
                eq_stage(call);
            }
            chain.EndBlock();
        },
        chain.analyzer.Window(4));
    EXPECT_GT(c->ncme_bass->SplitPublications(), 0u) << "the compressor must have run";
    return g;
}

// With the page's start values, programme whose 78 Hz band is 8 dB hot comes
// out with that tone lower against the outer bands (39 Hz and the top band)
// than the same programme played flat, wherever the band engines act. A band
// reads a held tone through the block windows about 16 dB under the tone's
// level (-38.3 dB for the hot tone at -22.3 dBFS), and its engine leaves the
// band alone until that reading passes about -32 dB (gain -0.3 dB at a reading
// of -32.2 dB, -2.0 dB at -30.3 dB). So the hot tone must be above about
// -16 dBFS, the programme above about -24 dBFS: at -30 dBFS the hot tone reads
// 6 dB under the onset and no band moves. From -16 dBFS on, where every band
// is above it, the hot band is pulled 2.0 dB. The bass bands lie 20 Hz apart
// with 12 dB/oct slopes, so the hot tone also reaches its two neighbour bands:
// their tones follow it part of the way, less than the hot tone itself; the
// outer bands move together. Every band stays within Max cut / Max boost
// (-6 / +6 dB).
TEST(BassEqBandPages, PullsAHotBassBandTowardTheOthers) {
    for (double level : {5000.0, 8000.0}) {  // each tone at -16 and -12 dBFS
        SCOPED_TRACE(testing::Message() << "tone level " << level);
        const BassToneGains flat = run_bass_eq(level, 0.0);
        const BassToneGains hot = run_bass_eq(level, 8.0);
        ASSERT_TRUE(flat.finite && hot.finite);
        double d[5];
        for (int32_t b = 0; b < 5; b++) d[b] = hot.db[b] - flat.db[b];
        const double outer = (d[0] + d[4]) / 2.0;
        EXPECT_LT(d[2] - outer, -0.8) << "the hot band is not pulled down";
        EXPECT_GT(d[2] - outer, -8.0) << "pulled past the others";
        EXPECT_NEAR(d[0], d[4], 1.0) << "the outer bands move apart";
        for (int32_t b : {1, 3}) {
            EXPECT_LT(d[2], d[b] - 0.2) << "neighbour band " << b << " pulled as far as the hot band";
            EXPECT_LT(d[b], outer) << "neighbour band " << b;
        }
        for (const BassToneGains* g : {&flat, &hot})
            for (double x : g->db) {
                EXPECT_LE(x, 6.0 + 0.3);
                EXPECT_GE(x, -6.0 - 0.3);
            }
    }
}

TEST(BassEqBandPages, EndTextsSpeedSlidersAndBandMixFactor) {
    Rig r;
    apply_settings(r, {{PARAM_NCME_BASS_on, 1}, {PARAM_NCME_BASS_Bands, 9}});
    FloatWidget* threshold = r.F(PARAM_NCME_BASS_gate_threshold_hard_band0 + 2);
    threshold->SetValue(threshold->minimum);
    EXPECT_EQ(r.Text(PARAM_NCME_BASS_gate_threshold_hard_band0 + 2), "off");
    r.Set(PARAM_NCME_BASS_channel_linking_band0 + 1, 32);
    EXPECT_EQ(r.Text(PARAM_NCME_BASS_channel_linking_band0 + 1), "none");
    r.Run(PassKind::State);
    expect_enabled(r,
                   {{PARAM_NCME_BASS_gate_target_max_speed_db_per_second_band0 + 2, false},
                    {PARAM_NCME_BASS_gate_recovery_max_speed_db_per_second_band0 + 2, false},
                    {PARAM_NCME_BASS_gate_target_max_speed_db_per_second_band0 + 3, false}},
                   "silence off");
    r.Set(PARAM_NCME_BASS_gate_threshold_hard_band0 + 2, 0.25);
    r.Run(PassKind::State);
    expect_enabled(r,
                   {{PARAM_NCME_BASS_gate_target_max_speed_db_per_second_band0 + 2, true},
                    {PARAM_NCME_BASS_gate_recovery_max_speed_db_per_second_band0 + 2, true}},
                   "silence threshold set");
    // The band mix shows with the factor the processing publishes; a broken
    // factor shows the plain value.
    for (PassKind k : kAllPasses) {
        r.P.bass.eq.band_mix_factor[4] = 2.0f;
        r.P.bass.eq.band_mix_factor[5] = std::nanf("");
        r.Run(k);
        EXPECT_EQ(r.F(PARAM_NCME_BASS_amplification_out_band0 + 4)->extra_factor, 2.0f) << pass_letter(k);
        EXPECT_EQ(r.F(PARAM_NCME_BASS_amplification_out_band0 + 5)->extra_factor, 1.0f) << pass_letter(k);
        r.F(PARAM_NCME_BASS_amplification_out_band0 + 4)->SetDisplayFactor(7.0f);
    }
}

// ---------------------------------------------------------------------------
// Immersive Bass

TEST(ImmersiveBassPage, SwitchFollowsTheMasterAndTheHearPoint) {
    struct Case {
        bool master, hear;
        int32_t stage, place;
        bool enabled;
    };
    for (const Case& c : {Case{true, true, 39, 3, false}, Case{true, true, 40, 3, true}, Case{true, false, 0, 3, true},
                          Case{false, false, 0, 3, false}, Case{true, true, 16, 0, false},
                          Case{true, true, 52, 5, false}, Case{true, true, 53, 5, true}}) {
        Rig r([&c](DspSettings& s) { s.highs_effects.bassbrasko.place = c.place; });
        apply_settings(r, {{PARAM_AllBassHighs_Enabled, double(c.master)}, {PARAM_BassBrasko_Enabled, 1}});
        r.Hear(c.hear, c.stage);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_BassBrasko_Enabled), c.enabled)
            << "master " << c.master << " stage " << c.stage << " place " << c.place;
        // The "General" heading copies the switch's flag one state pass later.
        EXPECT_EQ(r.Enabled(ID_OPEN_BASSBRASKO_GEN), c.master) << "the heading followed in the same pass";
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(ID_OPEN_BASSBRASKO_GEN), c.enabled);
    }
    // Places outside the list: the earliest threshold.
    EXPECT_EQ(bass_fx::immersive_bass_hear_threshold(7), 16);
    EXPECT_EQ(bass_fx::immersive_bass_hear_threshold(-1), 16);
}

TEST(ImmersiveBassPage, CleanupGatesTheHarmonicLevels) {
    std::vector<int32_t> gated = {PARAM_BASSBRASKO_remove_all_harmonics_offset,
                                  PARAM_BASSBRASKO_bypass_artifact_cleanup_filter, ID_BASSBRASKO_CLEANUP_MAXLEVELS};
    for (int32_t k = 0; k < 9; ++k) gated.push_back(PARAM_IMMERSIVEBASS_remove_specific_harmonic_x2 + k);
    struct Case {
        int on;
        double cleanup;
        bool gated_enabled;
    };
    for (const Case& c : {Case{1, 0.0, false}, Case{1, 0.5, true}, Case{0, 0.5, false}}) {
        Rig r;
        apply_settings(r, {{PARAM_AllBassHighs_Enabled, 1}, {PARAM_BassBrasko_Enabled, double(c.on)},
                  {PARAM_BASSBRASKO_remove_harmonics, c.cleanup}});
        if (c.cleanup == 0.0) {
            EXPECT_EQ(r.Text(PARAM_BASSBRASKO_remove_harmonics), "no");
        }
        EXPECT_EQ(r.Enabled(PARAM_BASSBRASKO_remove_harmonics), c.on == 1);
        for (int32_t id : gated)
            EXPECT_EQ(r.Enabled(id), c.gated_enabled) << identifier_name(id) << " on " << c.on << " cleanup "
                                                       << c.cleanup;
    }
}

TEST(ImmersiveBassPage, DifferenceAndPlaceDisappearWhileOff) {
    Rig r;
    apply_settings(r, {{PARAM_AllBassHighs_Enabled, 1}, {PARAM_BassBrasko_Enabled, 1}});
    expect_enabled(r, {{PARAM_BassBrasko_Difference, true}, {PARAM_BassBrasko_place, true}}, "on");
    apply_settings(r, {{PARAM_GUI_enable_hear_and_difference, 0}});
    expect_enabled(r, {{PARAM_BassBrasko_Difference, false}, {PARAM_BassBrasko_Hear, false},
                       {PARAM_BassBrasko_place, true}},
                   "Hear buttons not offered");
    apply_settings(r, {{PARAM_GUI_enable_hear_and_difference, 1}, {PARAM_BassBrasko_Enabled, 0}});
    expect_enabled(r, {{PARAM_BassBrasko_Difference, false}, {PARAM_BassBrasko_place, false},
                       {PARAM_BassBrasko_Hear, true}},
                   "off");
    EXPECT_TRUE(r.W(PARAM_BassBrasko_Difference)->hide_when_disabled);
    EXPECT_TRUE(r.W(PARAM_BassBrasko_place)->hide_when_disabled);
}

// The bypass switch is never shown or saved, yet load and store move its value.
TEST(ImmersiveBassPage, HiddenBypassSwitchStillReachesItsField) {
    Rig r;
    Widget* bypass = r.W(PARAM_BASSBRASKO_bypass_artifact_cleanup_filter);
    EXPECT_FALSE(bypass->visible);
    EXPECT_FALSE(bypass->IsSaved());
    r.Set(PARAM_BASSBRASKO_bypass_artifact_cleanup_filter, 1);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.settings->highs_effects.bassbrasko.bypass_artifact_cleanup_filter, 1);
    r.settings->highs_effects.bassbrasko.bypass_artifact_cleanup_filter = 0;
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_BASSBRASKO_bypass_artifact_cleanup_filter), 0.0);
    for (PassKind k : kAllPasses) {
        r.Run(k);
        EXPECT_FALSE(bypass->visible) << pass_letter(k);
    }
}

// The maximum levels exist for the even harmonics 2 to 18: keys, names and
// the element of the harmonic array each one writes.
TEST(ImmersiveBassPage, HarmonicLevelsAreTheEvenHarmonics) {
    Rig r;
    for (int32_t k = 0; k < 9; ++k) {
        const int32_t h = 2 * (k + 1);
        char key[16], name[32];
        std::snprintf(key, sizeof key, "BMCl%02d", h);
        std::snprintf(name, sizeof name, "Maximum harmonic x%d", h);
        Widget* w = r.W(PARAM_IMMERSIVEBASS_remove_specific_harmonic_x2 + k);
        EXPECT_STREQ(w->GetKey(), key);
        EXPECT_STREQ(w->GetNameRecord(0)->SettingsFileName(), name);
        EXPECT_STREQ(w->GetSectionRecord(0)->SettingsFileName(), "Bassbraskizer");
        r.Set(w->id, -10.0 - k);
    }
    r.Run(PassKind::Store);
    for (int32_t h = 0; h < 20; ++h)
        EXPECT_EQ(r.settings->highs_effects.bassbrasko.remove_specific_harmonic[h],
                  h >= 2 && h <= 18 && h % 2 == 0 ? -10.0f - (h / 2 - 1) : 0.0f)
            << "harmonic " << h;
}

// ---------------------------------------------------------------------------
// True Bass

// With the master off or a small block size every row but the headings that
// copy a switch's flag and the Hear checkbox is disabled; those headings
// follow one state pass later.
TEST(TrueBassPage, MasterAndBlockSizeGateThePage) {
    struct Case {
        const char* what;
        int master;
        int32_t block;
    };
    for (const Case& c : {Case{"master off", 0, 9}, Case{"block size 8", 1, 8}}) {
        Rig r;
        r.P.bass.true_bass_stage_value = 1.0f;
        r.AllOn();
        r.Set(PARAM_VoiceDetection_On, 1);
        r.Sync();
        const std::vector<int32_t> all = range_ids(r, ID_BIYF_MAIN, OUTPUT_BIYF2);
        for (int32_t id : all) EXPECT_TRUE(r.Enabled(id)) << c.what << ": before, " << identifier_name(id);
        r.Set(PARAM_AllBassHighs_Enabled, c.master);
        r.block.Select(*r.model, c.block);
        r.Run(PassKind::State);
        for (int32_t id : all) {
            const bool lagging = id == ID_BIYF_MAIN || id == ID_BIYF1_MAIN || id == ID_BIYF2_MAIN;
            EXPECT_EQ(r.Enabled(id), lagging || id == PARAM_biyf_hear) << c.what << ": " << identifier_name(id);
        }
        r.Run(PassKind::State);
        for (int32_t id : {ID_BIYF_MAIN, ID_BIYF1_MAIN, ID_BIYF2_MAIN})
            EXPECT_FALSE(r.Enabled(id)) << c.what << ", second pass: " << identifier_name(id);
    }
}

TEST(TrueBassPage, SwitchFollowsTheHearPointByLocation) {
    for (int32_t location = 0; location <= 2; ++location) {
        Rig r([location](DspSettings& s) { s.true_bass.before_mb = location; });
        apply_settings(r, {{PARAM_AllBassHighs_Enabled, 1}});
        r.Hear(true, 45);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_biyf_on), location == 0) << "location " << location;
    }
    EXPECT_EQ(bass_fx::true_bass_hear_threshold(3), 31);
}

// Band 1 off, band 2 on: band 1's heading for advanced settings follows True
// Bass, band 2's its own band; the spectra stay with either band.
TEST(TrueBassPage, BandsGateTheirOwnSettings) {
    Rig r;
    r.AllOn();
    apply_settings(r, {{PARAM_biyf1_on, 0}, {PARAM_VoiceDetection_On, 0}});
    expect_enabled(r,
                   {{ID_BIYF1_INTERNAL, true},
                    {PARAM_biyf1_volume, false},
                    {PARAM_biyf1_lowpass_freq, false},
                    {PARAM_biyf1_lows_vs_voice_multiplier, false},
                    {PARAM_biyf1_diff, false},
                    {ID_BIYF2_INTERNAL, true},
                    {PARAM_biyf2_drop_per_oct, true},
                    {PARAM_biyf2_diff, true},
                    {INPUT_BIYF, true},
                    {OUTPUT_BIYF2, true},
                    {PARAM_biyf_relative_non_phase_linear_hpf_frequency, false},  // no stage value yet
                    {PARAM_BIYF_voice_effect, false}},                            // voice detection off
                   "band 1 off, band 2 on");
    apply_settings(r, {{PARAM_biyf2_on, 0}});
    expect_enabled(r, {{ID_BIYF2_INTERNAL, false}, {INPUT_BIYF, false}, {OUTPUT_BIYF1, false}}, "both bands off");
    EXPECT_TRUE(r.W(INPUT_BIYF)->hide_when_disabled);
    r.P.bass.true_bass_stage_value = 0.5f;
    r.Run(PassKind::State);
    EXPECT_TRUE(r.Enabled(PARAM_biyf_relative_non_phase_linear_hpf_frequency));
    EXPECT_EQ(r.F(PARAM_biyf1_drop_per_oct)->maximum, 64.0f);
    EXPECT_EQ(r.F(PARAM_biyf2_drop_per_oct)->maximum, 96.0f);
}

// "Look at frequencies up to" holds a multiple of the peak frequency and shows
// it in Hz; the band strengths show the quick-adjust factor.
TEST(TrueBassPage, DisplayFactorsFollowPeakFrequencyAndQuickAdjust) {
    Rig r;
    r.settings->true_bass.bands.band1.lowpass_freq = 80.0f;
    r.settings->true_bass.bands.band1.lpf_pre_filter = 2.5f;
    r.Run(PassKind::Load);
    EXPECT_EQ(r.Text(PARAM_biyf1_lpf_pre_filter), "200.0 Hz");
    for (PassKind k : kAllPasses) {
        r.Set(PARAM_biyf1_lowpass_freq, k == PassKind::Load ? 80 : 100);
        r.Set(PARAM_QUICK_BIYF, 1.5);
        r.Run(k);
        EXPECT_EQ(r.Text(PARAM_biyf1_lpf_pre_filter), k == PassKind::Load ? "200.0 Hz" : "250.0 Hz")
            << pass_letter(k);
        // (a quick-adjust slider of another page may take its own value in the load pass)
        const float quick = r.F(PARAM_QUICK_BIYF)->value;
        if (k != PassKind::Load) {
            EXPECT_EQ(quick, 1.5f);
        }
        EXPECT_EQ(r.F(PARAM_biyf2_volume)->extra_factor, quick) << pass_letter(k);
        EXPECT_EQ(r.F(PARAM_biyf_biyfEqualizer_effectStrength)->extra_factor, quick) << pass_letter(k);
        r.Set(PARAM_QUICK_BIYF, 1);
        r.Run(PassKind::Status);
    }
    r.Run(PassKind::Store);
    EXPECT_EQ(r.settings->true_bass.bands.band1.lpf_pre_filter, 2.5f);
}

TEST(TrueBassPage, LegacyLevelCalculationIsDeprecatedAndDefaultsToOn) {
    Rig r([](DspSettings& s) { s.true_bass.legacy_incoming_copy = 0; });
    auto* legacy = dynamic_cast<BoolWidget*>(r.W(PARAM_biyf_compatibility_legacy_incoming_copy));
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->value, 0);
    EXPECT_NE(legacy->runtime_default, 0);
    for (PassKind k : kAllPasses) {
        legacy->SetHideFlags(false, false);
        r.Run(k);
        EXPECT_TRUE(legacy->hide_request) << pass_letter(k);
    }
    // Hear and Difference checkboxes stay out of settings files in every pass.
    for (PassKind k : kAllPasses) {
        for (int32_t id : {PARAM_biyf_hear, PARAM_biyf1_diff, PARAM_biyf2_diff, PARAM_biyf_equalizer_hear})
            r.W(id)->SetSaved(true);
        r.Run(k);
        for (int32_t id : {PARAM_biyf_hear, PARAM_biyf1_diff, PARAM_biyf2_diff, PARAM_biyf_equalizer_hear})
            EXPECT_FALSE(r.W(id)->IsSaved()) << identifier_name(id) << " after pass " << pass_letter(k);
    }
    EXPECT_TRUE(r.W(PARAM_biyf_equalizer_diff)->IsSaved());
}

// ---------------------------------------------------------------------------
// Sub Bass Boost

TEST(SubBassBoostPage, ParametricModeTogglesTheCurveAndTheParametricRows) {
    struct Case {
        int sub_bass, mode;
        bool editable, rows_enabled, rows_visible;
    };
    for (const Case& c : {Case{1, 1, false, true, true}, Case{1, 0, true, false, false},
                          Case{0, 1, true, false, true}, Case{0, 0, true, false, false}}) {
        for (PassKind k : kAllPasses) {
            Rig r;
            r.AllOn();
            apply_settings(r, {{PARAM_biyf_equalizer_on, double(c.sub_bass)}, {PARAM_BIYF_EQ_PEQ_on, double(c.mode)}});
            Widget* peq = r.W(PARAM_biyf_equalizer_peq);
            peq->SetEditable(!c.editable);
            for (int32_t id : {ID_BIYF_EQ_PEQ, PARAM_BIYF_EQ_PEQ_Frequency_0, PARAM_BIYF_EQ_PEQ_Q_0})
                r.W(id)->SetVisible(!c.rows_visible);
            r.Run(k);
            const std::string what = "Sub Bass Boost " + std::to_string(c.sub_bass) + " mode " +
                                     std::to_string(c.mode) + " pass " + pass_letter(k);
            EXPECT_EQ(peq->IsEditable(0), c.editable) << what;
            for (int32_t id : {ID_BIYF_EQ_PEQ, PARAM_BIYF_EQ_PEQ_Frequency_0, PARAM_BIYF_EQ_PEQ_Q_0}) {
                EXPECT_EQ(r.Visible(id), c.rows_visible) << what << ": " << identifier_name(id);
                if (k == PassKind::State) {
                    EXPECT_EQ(r.Enabled(id), c.rows_enabled) << what << ": " << identifier_name(id);
                }
            }
        }
    }
}

// With True Bass on and Sub Bass Boost off only the switch and the Hear
// checkbox are enabled on the page.
TEST(SubBassBoostPage, SwitchOffLeavesOnlyTheSwitchAndHear) {
    Rig r;
    r.AllOn();
    apply_settings(r, {{PARAM_biyf_equalizer_on, 0}});
    for (int32_t id : range_ids(r, PARAM_biyf_equalizer_peq, ID_BIYF_Singleband_OutBar_DBS))
        EXPECT_EQ(r.Enabled(id), id == PARAM_biyf_equalizer_on || id == PARAM_biyf_equalizer_hear)
            << identifier_name(id);
    // Its Hear point threshold follows the True Bass location.
    EXPECT_EQ(bass_fx::sub_bass_hear_threshold(5), 33);
    for (int32_t location : {0, 1, 2}) {
        Rig h([location](DspSettings& s) { s.true_bass.before_mb = location; });
        h.AllOn();
        h.Sync();
        const int32_t t = bass_fx::sub_bass_hear_threshold(location);
        EXPECT_EQ(t, location == 0 ? 34 : location == 1 ? 47 : 55);
        for (int32_t stage : {t - 1, t}) {
            h.Hear(true, stage);
            h.Run(PassKind::State);
            EXPECT_EQ(h.Enabled(PARAM_biyf_equalizer_on), stage == t) << "location " << location << " stage " << stage;
        }
        h.Hear(false, 99);
    }
}

TEST(SubBassBoostPage, DisplayedValuesAndEndTexts) {
    Rig r;
    struct Case {
        int32_t id;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {PARAM_biyf_Singleband_downspeed, 100, "25 ms"},
        {PARAM_biyf_Singleband_upspeed, 100, "40 ms"},
        {PARAM_biyf_Singleband_ratio, 1000, "INF"},
        {PARAM_biyf_Singleband_release_hold, 0, "off"},
        {PARAM_biyf_biyfEqualizer_reduction, 0, "off"},
        {PARAM_biyf_biyfEqualizer_reduction, 1, "max"},
    };
    for (const Case& c : cases) {
        r.Set(c.id, c.value);
        EXPECT_EQ(r.Text(c.id), c.text) << identifier_name(c.id);
    }
    // The limiter's "off" lies above the slider's top: the top shows a level.
    r.Set(PARAM_biyf_Singleband_clip, 262144);
    EXPECT_NE(r.Text(PARAM_biyf_Singleband_clip), "off");
    EXPECT_STREQ(r.W(PARAM_biyf_Singleband_downspeed)->GetNameRecord(0)->SettingsFileName(),
                 "Attack (time to drop 86%% in ms)");
}

// The drawn curve: a load in which no point differs leaves the widget
// unchanged; a changed point in the record comes back; the store writes the
// points to the page's record and to the Sub Bass equalizer's curve.
TEST(SubBassBoostPage, CurveTravelsBetweenWidgetAndRecords) {
    Rig r;
    auto* peq = dynamic_cast<PeqWidget*>(r.W(PARAM_biyf_equalizer_peq));
    ASSERT_NE(peq, nullptr);
    r.Run(PassKind::Load);
    r.Run(PassKind::Load);
    (void)peq->TakeChanged(0);
    r.Run(PassKind::Load);
    EXPECT_FALSE(peq->TakeChanged(0)) << "a load without a changed point marked the curve";
    r.P.bass.sub_bass_peq.curve[10] = 3.0f;
    r.Run(PassKind::Load);
    EXPECT_TRUE(peq->TakeChanged(0));
    r.P.bass.sub_bass_peq.curve[10] = 0.0f;
    const uint32_t version = r.settings->sub_bass.curve.version;
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bass.sub_bass_peq.curve[10], 3.0f);
    EXPECT_EQ(r.settings->sub_bass.curve.curve[10], 3.0f);
    EXPECT_NE(r.settings->sub_bass.curve.version, version);
    const uint32_t stored = r.settings->sub_bass.curve.version;
    r.Run(PassKind::Store);
    EXPECT_EQ(r.settings->sub_bass.curve.version, stored) << "an unchanged curve raised the version";
}

}  // namespace

}  // namespace bass_effects_test
