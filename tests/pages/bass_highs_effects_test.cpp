// The Basstardizer, Bass Exciter and highs effects pages and the Advanced
// Clipper's bass IMD protection, sound and Vardekmask tabs over the real Model
// with every page: the rule tables of each page in the four passes, the
// values the passes derive (stored locations, gate levels, the distortion
// curve's lower limit, the legacy clipper question), the walks' layout, a
// round trip of every bound setting.
//
// The rules read switches of pages other groups make (the bass effects
// master switch, the delossifier's hole filler, the transmitters, the
// composite clipper, the quick-adjust slider, the question of the buttons
// page ...). Where the Model lacks one, the rig makes it as a plain widget in
// a group of its own after the last page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "modules/restoration/noise_gate.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"

namespace {


struct OurGroup {
    const char* name;
    int32_t first_id;
};
constexpr OurGroup kGroups[] = {
    {"basstardizer", ID_SUBLEVEL_BASSBOOST},
    {"bass_exciter", ID_SUBLEVEL_BE},
    {"highs_effects", ID_SUBLEVEL_HIGHSEFFECTS},
    {"bass_imd_protection", ID_SUBLEVEL_LOUDNESS_DISTORTION},
    {"advanced_clipper_sound", ID_SUBLEVEL_LOUDNESS_OPEN},
    {"vardekmask_fm", ID_SUBLEVEL_LOUDNESS_VARDEK},
};
bool is_ours(const char* group) {
    for (const OurGroup& g : kGroups)
        if (std::strcmp(g.name, group) == 0) return true;
    return false;
}

// Widgets of other groups that the rules read; made by the rig when missing.
constexpr int32_t kStubSwitches[] = {PARAM_AllBassHighs_Enabled,
                                     PARAM_GUI_enable_hear_and_difference,
                                     PARAM_VoiceDetection_On,
                                     PARAM_BassBrasko_Enabled,
                                     PARAM_Delossifier_SpectralHole_On,
                                     PARAM_FM_Enabled,
                                     PARAM_AM_Enabled,
                                     PARAM_override_optimize_for_lossy_codec,
                                     PARAM_clipper_vardekmask,
                                     PARAM_composite_clipper_on};
constexpr int32_t kStubPlain[] = {ID_SUBLEVEL_BASSBRASKO, PARAM_WARNING_LEGACYCLIPPER};

std::vector<int32_t> g_stubbed;  // what the rig made, in creation order
void stub_walk(PassWalk& walk) {
    for (int32_t id : g_stubbed) walk.Skip(id);
}
const PageGroup kStubGroup{"stubs of other groups", {stub_walk, stub_walk, stub_walk, stub_walk}};

struct Rig {
    using Adjust = kvtest::BuiltPages::StartAdjust;
    kvtest::BlockSizeHost host;
    kvtest::BuiltPages b;
    DspSettings& S;
    ProcessingFields& P;
    ConfigFields& C;

    explicit Rig(const Adjust& adjust = nullptr, bool show_deprecated = false)
        : b(adjust, show_deprecated), S(*b.settings), P(b.fields), C(*b.config) {
        b.passes->host = &host;
        g_stubbed.clear();
        GroupCreation stubs(*b.passes, kStubGroup);
        for (int32_t id : kStubSwitches)
            if (!b.W(id)) Add(new BoolWidget(b.model.get(), {.views = kProcessingViews, .id = id, .label = identifier_name(id)}));
        if (!b.W(PARAM_QUICK_BB))
            Add(new FloatWidget(b.model.get(), {.views = kProcessingViews, .id = PARAM_QUICK_BB, .minimum = 0.5f,
                                                .maximum = 2.0f, .value = 1.0f, .format = "%.2f"}));
        for (int32_t id : kStubPlain)
            if (!b.W(id))
                Add(new Widget(b.model.get(), {.views = kProcessingViews, .id = id, .type = 0, .label = identifier_name(id)}));
        Set(PARAM_GUI_enable_hear_and_difference, 1);
        Set(PARAM_AllBassHighs_Enabled, 1);
    }
    void Add(Widget* w) {
        w->Finish();
        b.model->AddWidget(w, static_cast<int32_t>(b.index++));
        g_stubbed.push_back(w->id);
    }

    Widget* W(int32_t id) const { return b.Need(id); }
    FloatWidget* F(int32_t id) const { return dynamic_cast<FloatWidget*>(W(id)); }
    void Run(PassKind k) { b.passes->RunWalk(k); }
    // Sets a widget as a user would.
    void Set(int32_t id, double v) { pass_fields::load_number(W(id), v); }
    double V(int32_t id) const { return pass_fields::widget_number(W(id)); }
    bool Enabled(int32_t id) const { return W(id)->enabled; }
    bool Visible(int32_t id) const { return W(id)->visible; }
    // The block size choice the passes read.
    void BlockSize(int32_t choice) { host.Select(*b.model, choice); }
    // A stage of the processing is heard (stage < 0: nothing is heard).
    void Hear(int32_t stage) {
        P.hear_active = stage >= 0 ? 1 : 0;
        P.hear_stage = stage >= 0 ? stage : 99;
    }
    // The fields follow the widgets and the enabled states settle (headings
    // and rules that read an enabled flag lag one state pass behind).
    void Sync() {
        Run(PassKind::Store);
        Run(PassKind::State);
        Run(PassKind::State);
    }
};

using kvtest::apply_settings;
using kvtest::Expect;
using kvtest::expect_enabled;
using kvtest::expect_visible_after;
using kvtest::Setting;

// After the setup, each listed widget starts with the opposite visibility and
// must end with the expected one after each pass alone.
void expect_visible_in_every_pass(Rig& r, const std::vector<Expect>& expected, const std::string& what) {
    for (PassKind k : kAllPasses) {
        expect_visible_after(r, k, expected, what);
    }
}

// The identifiers from `first` to `last` in creation order.
std::vector<int32_t> range_ids(const Rig& r, int32_t first, int32_t last) {
    std::vector<int32_t> ids;
    for (int32_t k = r.b.At(first); k <= r.b.At(last); ++k) ids.push_back(r.b.model->widgets[k]->id);
    return ids;
}

// ---------------------------------------------------------------------------
// Frame

// The groups lie in their places with their stated counts, and every pass
// crosses them without drifting, whatever the switches say; the Vardekmask
// tab is the last group before the processing end marker.
TEST(BassHighsFrame, GroupsLieInPlaceAndEveryPassCrossesThem) {
    Rig r;
    const auto& ranges = r.b.passes->Groups();
    auto range_of = [&](const char* name) -> const GroupRange* {
        for (const GroupRange& g : ranges)
            if (std::strcmp(g.group->name, name) == 0) return &g;
        return nullptr;
    };
    for (const OurGroup& g : kGroups) {
        const GroupRange* range = range_of(g.name);
        ASSERT_NE(range, nullptr) << g.name;
        EXPECT_EQ(range->end - range->first, static_cast<uint32_t>(kvtest::stated_count(g.name))) << g.name;
        EXPECT_EQ(static_cast<uint32_t>(r.b.At(g.first_id)), range->first) << g.name;
    }
    EXPECT_EQ(range_of("basstardizer")->end, range_of("bass_exciter")->first);
    EXPECT_EQ(range_of("bass_exciter")->end, range_of("highs_effects")->first);
    EXPECT_EQ(range_of("highs_effects")->end, range_of("limiting_clipping")->first);
    EXPECT_EQ(range_of("advanced_clipper_cpu")->end, range_of("bass_imd_protection")->first);
    EXPECT_EQ(range_of("bass_imd_protection")->end, range_of("advanced_clipper_sound")->first);
    EXPECT_EQ(range_of("advanced_clipper_sound")->end, range_of("vardekmask_fm")->first);
    if (r.b.W(ID_BEGIN_PROCESSING_END)) {
        EXPECT_EQ(static_cast<uint32_t>(r.b.At(ID_BEGIN_PROCESSING_END)), range_of("vardekmask_fm")->end);
    }

    for (int on : {0, 1}) {
        Rig s(nullptr, on == 1);
        s.Set(PARAM_BassBoost_Enabled, on);
        s.Set(PARAM_BASSTARDIZER_on, on);
        s.Set(PARAM_LoudnessOn, on);
        s.Set(PARAM_bass_clip_enabled, on);
        s.Set(PARAM_ControlledDistortion, on);
        s.Set(PARAM_bass_clipping_delay_legacy_mode, on * 2);
        s.b.model->legacy_clipper_check = 1;
        for (PassKind k : kAllPasses) EXPECT_NO_THROW(s.Run(k)) << pass_letter(k);
    }
}

// Every bound setting of these pages: the widget's value reaches its field in
// the store pass and comes back in the load pass; a second store changes
// nothing; a load right after a store leaves every field as it was.
TEST(BassHighsFrame, LoadStoreLoadRoundTripOverEveryBoundSetting) {
    Rig r;
    std::vector<FieldManifestEntry> entries;
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (is_ours(generated_groups()[g].name)) generated_groups()[g].manifest(r.S, r.P, r.C, entries);
    kvtest::expect_manifest_has_every_bound_row(entries, is_ours);
    kvtest::expect_bound_round_trip(r, entries);
}

// Absolute Highs and the Highs exciter each keep their own Hear byte: ticking
// one of them survives the store and the next load whatever the other says.
TEST(BassHighsFrame, HearSwitchesOfAbsoluteHighsAndHighsExciterAreIndependent) {
    for (int highs : {0, 1}) {
        Rig r;
        r.Set(PARAM_hiyf_hear, highs);
        r.Set(PARAM_HE_hear, 1 - highs);
        r.Run(PassKind::Store);
        EXPECT_EQ(r.P.bass_highs.hiyf_hear, highs);
        EXPECT_EQ(r.P.bass_highs.highs_exciter_hear, 1 - highs);
        r.Run(PassKind::Load);
        EXPECT_EQ(r.V(PARAM_hiyf_hear), highs);
        EXPECT_EQ(r.V(PARAM_HE_hear), 1 - highs);
    }
}

// ---------------------------------------------------------------------------
// Basstardizer

// Hidden with the deprecated settings unless the effect is on; the switch is
// read before the pass reaches it, so a preset that switches the effect on
// shows the page at the walk after its load.
TEST(BasstardizerPage, PageFollowsDeprecatedSettingsAndTheEffectSwitch) {
    {
        Rig r;
        EXPECT_FALSE(r.W(ID_SUBLEVEL_BASSBOOST)->IsShown()) << "created hidden";
        r.S.highs_effects.bass_boost_enabled = 1;
        r.Run(PassKind::Load);
        EXPECT_EQ(r.V(PARAM_BassBoost_Enabled), 1);
        EXPECT_FALSE(r.W(ID_SUBLEVEL_BASSBOOST)->IsShown()) << "the load read the switch before loading it";
        r.Run(PassKind::Status);
        EXPECT_TRUE(r.W(ID_SUBLEVEL_BASSBOOST)->IsShown());
        r.Set(PARAM_BassBoost_Enabled, 0);
        r.Run(PassKind::State);
        EXPECT_FALSE(r.W(ID_SUBLEVEL_BASSBOOST)->IsShown());
    }
    Rig shown(nullptr, true);
    EXPECT_TRUE(shown.W(ID_SUBLEVEL_BASSBOOST)->IsShown());
    shown.Run(PassKind::State);
    EXPECT_TRUE(shown.W(ID_SUBLEVEL_BASSBOOST)->IsShown());
}

// The legacy choice shows one mode's rows and hides the other's (by its
// value, whatever its enabled state); the legacy rows are enabled while the
// effect is on, the current mode's while the choice itself is enabled.
TEST(BasstardizerPage, LegacyChoiceSwapsTheModesRows) {
    const auto current = [](const Rig& r) { return range_ids(r, PARAM_BASSTARDIZER_multiply_effect, PARAM_BASSTARDIZER_output_lowpass_slope); };
    const auto legacy = [](const Rig& r) { return range_ids(r, ID_OPEN_BB_STRENGTH, PARAM_BassBoost_PreserveLouderPeaks); };
    for (int mode : {0, 1}) {
        for (int effect : {0, 1}) {
            Rig r;
            apply_settings(r, {{PARAM_BassBoost_Enabled, double(effect)}, {PARAM_BASSTARDIZER_on, double(mode)}});
            const std::string what = std::string(mode ? "legacy" : "current") + (effect ? ", effect on" : ", effect off");
            std::vector<Expect> shown, enabled;
            for (int32_t id : current(r)) {
                shown.push_back({id, mode == 0});
                enabled.push_back({id, mode == 0 && effect == 1});
            }
            for (int32_t id : legacy(r)) {
                shown.push_back({id, mode == 1});
                enabled.push_back({id, mode == 1 && effect == 1});
            }
            ASSERT_EQ(shown.size(), 7u + 12u);
            expect_enabled(r, enabled, what);
            expect_visible_in_every_pass(r, shown, what);
        }
    }
    // New instances start in the legacy mode.
    Rig r;
    EXPECT_TRUE(dynamic_cast<BoolWidget*>(r.W(PARAM_BASSTARDIZER_on))->GetValue(kValueRuntime));
}

// The place headings: only the one of the chosen location, and only while
// the effect is on.
TEST(BasstardizerPage, PlaceHeadingsFollowTheLocation) {
    struct Case {
        int effect, location;
        bool between, after;
    };
    for (const Case& c : {Case{1, 1, true, false}, Case{1, 2, false, true}, Case{0, 2, false, false}}) {
        Rig r;
        apply_settings(r, {{PARAM_BassBoost_Enabled, double(c.effect)}, {PARAM_bassboost_before_mb, double(c.location)}});
        expect_visible_in_every_pass(
            r, {{ID_OPEN_BASSTARDIZER_BETWEEN_MBS, c.between}, {ID_OPEN_BASSTARDIZER_AFTER_MBS, c.after}},
            "location " + std::to_string(c.location));
    }
}

// The switch needs "All bass/highs effects" and is blocked while a stage
// before its place is monitored; the place comes from the stored location.
TEST(BasstardizerPage, SwitchThresholdFollowsTheStoredLocation) {
    struct Case {
        int32_t location;  // stored copy
        int32_t stage;
        bool enabled;
    };
    for (const Case& c : {Case{2, 56, false}, Case{2, 57, true}, Case{1, 49, false}, Case{1, 50, true},
                          Case{0, 48, false}, Case{0, 49, true}, Case{7, 48, false}}) {
        Rig r;
        r.P.bass_highs.bass_boost_location_copy = c.location;
        r.Hear(c.stage);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_BassBoost_Enabled), c.enabled) << c.location << " " << c.stage;
    }
    Rig r;
    r.Set(PARAM_AllBassHighs_Enabled, 0);
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_BassBoost_Enabled)) << "all bass/highs effects off";
    // The store pass keeps the location as the stored copy.
    r.Set(PARAM_bassboost_before_mb, 2);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bass_highs.bass_boost_location_copy, 2);
    EXPECT_EQ(r.S.highs_effects.bass_boost_before_mb, 2);
}

// A user's change of one legacy frequency limit moves it into order with a
// gap of 50 Hz (status pass); loaded values are left alone.
TEST(BasstardizerPage, LegacyFrequencyLimitsKeepTheirOrder) {
    struct Case {
        float f1, f2, h1, h2;
        int32_t changed;
        float set, result;
    };
    const Case cases[] = {
        {100, 300, 400, 600, PARAM_BassBoost_Freq1, 280, 250},   {0, 40, 400, 600, PARAM_BassBoost_Freq1, 10, 0},
        {200, 300, 400, 600, PARAM_BassBoost_Freq2, 220, 250},   {200, 300, 400, 600, PARAM_BassBoost_Freq2, 500, 400},
        {100, 300, 400, 600, PARAM_BassBoost_HarmonicsFreq1, 250, 300},
        {100, 300, 400, 600, PARAM_BassBoost_HarmonicsFreq1, 580, 550},
        {100, 300, 400, 600, PARAM_BassBoost_HarmonicsFreq2, 420, 450},
        {100, 300, 400, 600, PARAM_BassBoost_HarmonicsFreq2, 450.5f, 450.5f},
    };
    for (const Case& c : cases) {
        Rig r;
        auto& bb = r.S.highs_effects.bass_boost;
        bb.freq1 = c.f1;
        bb.freq2 = c.f2;
        bb.harmonics_freq1 = c.h1;
        bb.harmonics_freq2 = c.h2;
        r.Run(PassKind::Load);
        r.Run(PassKind::Status);
        EXPECT_EQ(r.V(PARAM_BassBoost_Freq1), c.f1) << "a loaded value is not reordered";
        r.Set(c.changed, c.set);
        r.Run(PassKind::Status);
        EXPECT_FLOAT_EQ(static_cast<float>(r.V(c.changed)), c.result) << identifier_name(c.changed) << " set to " << c.set;
        EXPECT_FALSE(r.W(c.changed)->TakeChanged(kPassView)) << "the rule takes the change it makes";
    }
    // Loaded limits out of order stay out of order.
    Rig r;
    r.S.highs_effects.bass_boost.freq1 = 500;
    r.S.highs_effects.bass_boost.freq2 = 100;
    r.Run(PassKind::Load);
    r.Run(PassKind::Status);
    EXPECT_EQ(r.V(PARAM_BassBoost_Freq1), 500);
    EXPECT_EQ(r.V(PARAM_BassBoost_Freq2), 100);
}

TEST(BasstardizerPage, StrengthIsShownTimesTheQuickAdjustSlider) {
    Rig r;
    r.Set(PARAM_QUICK_BB, 1.5);
    r.Run(PassKind::Store);  // the slider's own page keeps it in its field
    for (PassKind k : kAllPasses) {
        r.F(PARAM_BassBoost_Strength2)->SetDisplayFactor(1.0f);
        r.Run(k);
        EXPECT_FLOAT_EQ(r.F(PARAM_BassBoost_Strength2)->extra_factor, 1.5f) << pass_letter(k);
    }
}

// ---------------------------------------------------------------------------
// Bass Exciter

TEST(BassExciterPage, SwitchNeedsBlockSizeAndAnUnmonitoredEarlierStage) {
    struct Case {
        int32_t block, stage;
        bool enabled;
    };
    for (const Case& c : {Case{9, -1, false}, Case{10, -1, true}, Case{10, 57, false}, Case{10, 58, true},
                          Case{12, 30, false}}) {
        Rig r;
        r.Set(PARAM_AllBassHighs_Enabled, 0);  // the Bass Exciter does not depend on it
        r.BlockSize(c.block);
        r.Hear(c.stage);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_BE_on), c.enabled) << "block " << c.block << " stage " << c.stage;
    }
}

// The rows follow the switch; "Reduce on speech" also needs speech detection.
TEST(BassExciterPage, RowsFollowTheSwitchAndSpeechDetection) {
    for (int on : {0, 1}) {
        Rig r;
        r.BlockSize(10);
        apply_settings(r, {{PARAM_BE_on, double(on)}, {PARAM_VoiceDetection_On, 1}});
        expect_enabled(r,
                       {{ID_BE_MAIN, on == 1},
                        {PARAM_BE_diff, on == 1},
                        {PARAM_BE_hear, true},
                        {PARAM_BE_volume, on == 1},
                        {PARAM_exciter_extreme_quality, on == 1},
                        {PARAM_BE_voice_effect, on == 1},
                        {ID_BE_MAIN_EXCITER_3, on == 1},
                        {PARAM_exciter_invert_phase_3, on == 1},
                        {OUTPUT_BE, on == 1}},
                       on ? "on" : "off");
        r.Set(PARAM_VoiceDetection_On, 0);
        r.Sync();
        EXPECT_FALSE(r.Enabled(PARAM_BE_voice_effect));
    }
}

// The harmonic volume is shown relative to the effect strength, its strengths
// relative to both; the stored values do not change.
TEST(BassExciterPage, HarmonicDisplayFactorsChainTheStrengths) {
    Rig r([](DspSettings& s, ProcessingFields&) {
        s.highs_effects.bass_exciter.volume = 0.5f;
        s.highs_effects.bass_exciter.bass_weight_a = 0.5f;
        s.highs_effects.bass_exciter.bass_weight_b = 0.25f;
    });
    auto check = [&r](const std::string& when) {
        EXPECT_FLOAT_EQ(r.F(PARAM_exciter_volume_2)->extra_factor, 0.5f) << when;
        for (int32_t id : {PARAM_exciter_original_mul_start_2, PARAM_exciter_original_mul_mid1_2,
                           PARAM_exciter_original_mul_mid2_2})
            EXPECT_FLOAT_EQ(r.F(id)->extra_factor, 0.25f) << when << " " << identifier_name(id);
        for (int32_t id : {PARAM_exciter_original_mul_start_3, PARAM_exciter_original_mul_mid1_3,
                           PARAM_exciter_original_mul_mid2_3})
            EXPECT_FLOAT_EQ(r.F(id)->extra_factor, 0.125f) << when << " " << identifier_name(id);
        const std::string text = r.F(PARAM_exciter_volume_2)->FormatValue(0, 0.5f);
        EXPECT_NE(text.find("(25%)"), std::string::npos) << when << ": " << text;
    };
    check("created");
    for (PassKind k : kAllPasses) {
        for (int32_t id : {PARAM_exciter_volume_2, PARAM_exciter_original_mul_start_2, PARAM_exciter_original_mul_mid2_3})
            r.F(id)->SetDisplayFactor(1.0f);
        r.Run(k);
        check(std::string("after pass ") + pass_letter(k));
    }
    EXPECT_FLOAT_EQ(r.S.highs_effects.bass_exciter.bass_weight_a, 0.5f);
}

TEST(BassExciterPage, PhaseShiftIsShownInDegrees) {
    Rig r;
    EXPECT_STREQ(r.F(PARAM_exciter_invert_phase_2)->FormatValue(0, -1.0f), "-180 deg");
    EXPECT_STREQ(r.F(PARAM_exciter_invert_phase_3)->FormatValue(0, 1.0f), "+180 deg");
}

// The Immersive Bass page (another group's) shows only while its effect is
// on or deprecated settings are shown; this page's switch row decides it in
// every pass.
TEST(BassExciterPage, ImmersiveBassPageFollowsItsSwitchAndDeprecatedSettings) {
    for (int deprecated : {0, 1}) {
        for (int immersive : {0, 1}) {
            Rig r(nullptr, deprecated == 1);
            apply_settings(r, {{PARAM_BassBrasko_Enabled, double(immersive)}});
            ASSERT_EQ(r.b.model->GetWidget(PARAM_BassBrasko_Enabled)->enabled, true);
            const bool expected = immersive == 1 || deprecated == 1;
            for (PassKind k : kAllPasses) {
                r.W(ID_SUBLEVEL_BASSBRASKO)->SetVisible(!expected);
                r.Run(k);
                EXPECT_EQ(r.Visible(ID_SUBLEVEL_BASSBRASKO), expected)
                    << "deprecated " << deprecated << " immersive " << immersive << " pass " << pass_letter(k);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Highs effects

// Rule G: the seven gate levels are threshold x factor x 409.6, or 0.1 below
// 2^-12; continuous at the switch point. Applied at creation and in every pass.
TEST(HighsEffectsPages, GateLevelsFollowTheThresholdInEveryPass) {
    const float floor = 1.0f / 4096.0f;
    Rig r([](DspSettings& s, ProcessingFields& p) {
        s.highs_effects.hiyf_gate_level = 2.0f;
        for (int k = 0; k < 7; ++k) p.bass_highs.hiyf_gate_factors[k] = 0.5f * static_cast<float>(k);
    });
    for (int k = 0; k < 7; ++k)
        EXPECT_FLOAT_EQ(r.S.noise_gate_highs.ceiling[k + 1], k == 0 ? 0.1f : 409.6f * k) << "created, band " << k + 1;
    struct Case {
        float threshold, factor, level;
    };
    for (PassKind pass : kAllPasses) {
        for (const Case& c : {Case{0.0f, 1.0f, 0.1f}, Case{floor, 1.0f, 0.1f}, Case{1.0f, floor, 0.1f},
                              Case{floor * 0.999f, 1.0f, 0.1f}, Case{3.0f, 0.25f, 307.2f}}) {
            for (float& f : r.P.bass_highs.hiyf_gate_factors) f = c.factor;
            if (pass == PassKind::Load) r.S.highs_effects.hiyf_gate_level = c.threshold;
            else r.Set(PARAM_hiyf_NoiseLevel, c.threshold);
            for (float& g : r.S.noise_gate_highs.ceiling) g = -1.0f;
            r.Run(pass);
            for (int k = 1; k <= 7; ++k)
                EXPECT_FLOAT_EQ(r.S.noise_gate_highs.ceiling[k], c.level)
                    << "threshold " << c.threshold << " factor " << c.factor << " pass " << pass_letter(pass);
            EXPECT_EQ(r.S.noise_gate_highs.ceiling[0], -1.0f) << "slot 0 is not a gate band";
        }
    }
}

// "Follow Delossifier" exists only while the delossifier's hole filler is on
// (enabled and ticked), whatever the Absolute Highs switch says.
TEST(HighsEffectsPages, FollowDelossifierNeedsTheHoleFiller) {
    struct Case {
        int filler, filler_enabled, highs;
        bool shown, enabled;
    };
    for (const Case& c : {Case{0, 1, 1, false, false}, Case{1, 0, 1, false, false}, Case{1, 1, 1, true, true},
                          Case{1, 1, 0, true, false}}) {
        Rig r;
        r.BlockSize(11);
        // With the repair pages made, the hole filler is enabled by the delossifier's own switch.
        const bool real = r.b.W(PARAM_DelossifierEnabled) != nullptr;
        std::vector<Setting> setup = {{PARAM_Delossifier_SpectralHole_On, double(c.filler)}, {PARAM_hiyf_on, double(c.highs)}};
        if (real) setup.push_back({PARAM_DelossifierEnabled, double(c.filler_enabled)});
        apply_settings(r, setup);
        if (!real) r.W(PARAM_Delossifier_SpectralHole_On)->SetEnabled(c.filler_enabled == 1);
        ASSERT_EQ(r.Enabled(PARAM_Delossifier_SpectralHole_On), c.filler_enabled == 1);
        const std::string what = "filler " + std::to_string(c.filler) + "/" + std::to_string(c.filler_enabled) +
                                 " highs " + std::to_string(c.highs);
        expect_visible_in_every_pass(r, {{PARAM_hiyf_highpass_detection_delossifier, c.shown}}, what);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_hiyf_highpass_detection_delossifier), c.enabled) << what;
    }
}

// "Wideband" blocks the band shape controls (one state pass later) while the
// other Absolute Highs controls follow the switch.
TEST(HighsEffectsPages, WidebandBlocksTheBandShapeControls) {
    for (int wideband : {0, 1}) {
        Rig r;
        apply_settings(r, {{PARAM_hiyf_on, 1}, {PARAM_hiyf_on_beta008_one_band, double(wideband)}});
        const bool shape = wideband == 0;
        expect_enabled(r,
                       {{PARAM_hiyf_shape_width, shape},
                        {PARAM_hiyf_shape_distance, shape},
                        {PARAM_hiyf_shape_collect_immediately, shape},
                        {PARAM_hiyf_volume, true},
                        {PARAM_hiyf_x4, true},
                        {PARAM_hiyf_NoiseLevel, true}},
                       wideband ? "wideband" : "bands");
    }
}

// Each switch is blocked while a stage before its place is monitored.
TEST(HighsEffectsPages, SwitchesFollowTheMonitoredStage) {
    struct Case {
        int32_t id;
        int32_t place;  // stored Highs exciter place
        int32_t stage;
        bool enabled;
    };
    const Case cases[] = {
        {PARAM_hiyf_on, 0, 34, false},         {PARAM_hiyf_on, 0, 35, true},
        {PARAM_HBRIGHTNESS_on, 0, 38, false},  {PARAM_HBRIGHTNESS_on, 0, 39, true},
        {PARAM_HE_on, 1, 47, false},           {PARAM_HE_on, 1, 48, true},
        {PARAM_HE_on, 0, 36, false},           {PARAM_HE_on, 0, 37, true},
        {PARAM_HE_on, 2, 55, false},           {PARAM_HE_on, 2, 56, true},
        {PARAM_HE_on, 9, 35, false},           {PARAM_HE_on, 9, 36, true},
    };
    for (const Case& c : cases) {
        Rig r;
        r.P.bass_highs.highs_exciter_place_copy = c.place;
        r.Hear(c.stage);
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(c.id), c.enabled) << identifier_name(c.id) << " place " << c.place << " stage " << c.stage;
    }
    Rig r;
    r.Set(PARAM_HE_place, 2);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.P.bass_highs.highs_exciter_place_copy, 2) << "the store pass keeps the place";
}

// Hear buttons: without "Enable Hear and Difference" every Hear and Difference
// switch of the bass and highs pages is disabled; with it each Hear switch is
// enabled even while its effect is off, each Difference only while it is on.
TEST(HighsEffectsPages, HearAndDifferenceNeedTheHearButtons) {
    struct Pair {
        int32_t effect, diff, hear;
    };
    const Pair pairs[] = {{PARAM_hiyf_on, PARAM_hiyf_diff, PARAM_hiyf_hear},
                          {PARAM_HE_on, PARAM_HE_diff, PARAM_HE_hear},
                          {PARAM_HBRIGHTNESS_on, PARAM_HBRIGHTNESS_diff, PARAM_HBRIGHTNESS_hear},
                          {PARAM_BassBoost_Enabled, PARAM_BassBoost_Difference, PARAM_BassBoost_Hear},
                          {PARAM_BE_on, PARAM_BE_diff, PARAM_BE_hear}};
    for (int buttons : {0, 1}) {
        for (int effects : {0, 1}) {
            Rig r;
            r.BlockSize(10);
            r.Set(PARAM_GUI_enable_hear_and_difference, buttons);
            for (const Pair& p : pairs) r.Set(p.effect, effects);
            r.Sync();
            for (const Pair& p : pairs) {
                EXPECT_EQ(r.Enabled(p.hear), buttons == 1) << identifier_name(p.hear);
                EXPECT_EQ(r.Enabled(p.diff), buttons == 1 && effects == 1) << identifier_name(p.diff);
                EXPECT_TRUE(r.W(p.hear)->IsSaved()) << identifier_name(p.hear) << " is a saved setting";
            }
        }
    }
}

// "Use climbing offset" is never shown; it and "Block on startup" take no part
// in settings files or presets.
TEST(HighsEffectsPages, ClimbingOffsetAndBlockOnStartupStayOutOfSettings) {
    Rig r;
    for (PassKind k : kAllPasses) r.Run(k);
    EXPECT_FALSE(r.Visible(PARAM_HE_use_climbing_offset));
    EXPECT_TRUE(r.Visible(PARAM_hiyf_shape_collect_immediately));
    for (int32_t id : {PARAM_HE_use_climbing_offset, PARAM_hiyf_shape_collect_immediately}) {
        EXPECT_FALSE(r.W(id)->IsSaved()) << identifier_name(id);
        EXPECT_FALSE(r.W(id)->IsLoadable(true)) << identifier_name(id);
        EXPECT_FALSE(r.W(id)->IsLoadable(false)) << identifier_name(id);
    }
    EXPECT_TRUE(r.W(PARAM_hiyf_x4)->IsLoadable(true));
}

// ---------------------------------------------------------------------------
// Bass intermodulation distortion protection

// IMD protection off: the settings heading hides and every row after the
// switch is disabled but the highs priority threshold, which follows legacy
// and the highs priority alone; the hidden-while-disabled rows disappear.
TEST(BassImdProtectionPage, SwitchGatesThePage) {
    for (int imd : {0, 1}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1},
                  {PARAM_bass_clip_enabled, double(imd)},
                  {PARAM_bass_clipping_delay_legacy_mode, 0},
                  {PARAM_clipper_highs_priority, 0.5},
                  {PARAM_clipper_bass_high_imd_reduction_strength, 1},
                  {PARAM_clipper_bass_mids_imd_reduction_strength, 1}});
        const std::string what = imd ? "IMD on" : "IMD off";
        expect_visible_in_every_pass(r, {{ID_OPEN_LOUDNESS_DISTORTION_MORE, imd == 1}}, what);
        r.Sync();
        if (imd == 0) {
            for (int32_t id : range_ids(r, ID_OPEN_LOUDNESS_DISTORTION_MORE, PARAM_clipper_bass_mids_imd_reduction_start))
                EXPECT_EQ(r.Enabled(id), id == PARAM_clipper_highs_priority_reduction_threshold)
                    << what << ": " << identifier_name(id);
        } else {
            for (int32_t id : {ID_OPEN_LOUDNESS_DISTORTION_MORE, PARAM_bass_clip_Diff, PARAM_bass_clipping_delay,
                               PARAM_stage1_clipper_lowbass_on, PARAM_clipper_reduce_asymmetric_bass, ID_Loudness_BassClip,
                               PARAM_bass_legacy_855_bass_clipper, PARAM_stage3_clipper_lowbass_on,
                               PARAM_clipper_highs_priority, PARAM_clipper_highs_priority_reduction_threshold,
                               PARAM_clipper_upsampled_highs_clipping, PARAM_clipper_bass_high_imd_reduction_strength,
                               PARAM_clipper_bass_high_imd_reduction_start, PARAM_clipper_bass_mids_imd_reduction_strength,
                               PARAM_clipper_bass_mids_imd_reduction_start})
                EXPECT_TRUE(r.Enabled(id)) << what << ": " << identifier_name(id);
        }
        EXPECT_EQ(r.W(PARAM_bass_clip_Diff)->IsShown(), imd == 1) << what;
        EXPECT_EQ(r.W(ID_Loudness_BassClip)->IsShown(), imd == 1) << what;
    }
    // The Advanced Clipper switched off disables the whole page in the same pass.
    Rig r;
    apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_bass_clip_enabled, 1}});
    r.Set(PARAM_LoudnessOn, 0);
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_bass_clip_enabled));
    EXPECT_FALSE(r.Enabled(PARAM_clipper_reduce_asymmetric_bass));
}

// The pre- and post-bass clippers show their settings only while ticked; the
// clip levels stay visible but disabled.
TEST(BassImdProtectionPage, PreAndPostBassClippersShowTheirSettings) {
    for (int ticked : {0, 1}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1},
                  {PARAM_bass_clip_enabled, 1},
                  {PARAM_stage1_clipper_lowbass_on, double(ticked)},
                  {PARAM_stage3_clipper_lowbass_on, double(ticked)}});
        const bool t = ticked == 1;
        const std::string what = t ? "ticked" : "unticked";
        expect_visible_in_every_pass(r,
                                     {{PARAM_stage1_clipper_lowbass_static_clip_stopfreq_1, t},
                                      {PARAM_stage1_clipper_lowbass_static_clip_stopfreq_2, t},
                                      {PARAM_stage1_clipper_bass_strict_clipping_reps, t},
                                      {PARAM_stage1_bol, t},
                                      {PARAM_stage3_clipper_lowbass_static_clip_stopfreq_1, t},
                                      {PARAM_stage3_clipper_lowbass_static_clip_stopfreq_2, t},
                                      {PARAM_stage3_clipper_bass_strict_clipping_reps, t}},
                                     what);
        r.Run(PassKind::State);
        // The clip levels have no visibility rule: they stay visible.
        EXPECT_TRUE(r.Visible(PARAM_stage1_lowbass_clip_level)) << what;
        EXPECT_TRUE(r.Visible(PARAM_stage3_lowbass_clip_level)) << what;
        expect_enabled(r, {{PARAM_stage1_lowbass_clip_level, t}, {PARAM_stage3_lowbass_clip_level, t}}, what);
    }
}

// Legacy value 0 shows the newer rows, 1 or 2 the legacy ones.
TEST(BassImdProtectionPage, LegacyModeSwapsTheTwoSets) {
    for (int legacy : {0, 1, 2}) {
        Rig r(nullptr, true);
        apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_bass_clip_enabled, 1}, {PARAM_bass_clipping_delay_legacy_mode, double(legacy)}});
        const bool l = legacy != 0;
        expect_visible_in_every_pass(r,
                                     {{PARAM_bass_clipping_smooth_slope, l},
                                      {PARAM_bass_legacy_855_bass_clipper, l},
                                      {PARAM_bass_new_900_bass_clipper_steps, l},
                                      {PARAM_clipper_smoothe_mids_width, l},
                                      {PARAM_clipper_smoothe_peak_detection_steepness, l},
                                      {PARAM_clipper_bass_high_imd_reduction_legacy, l},
                                      {PARAM_clipper_highs_priority_reduction_threshold, !l},
                                      {PARAM_clipper_bass_mids_imd_reduction_strength, !l},
                                      {PARAM_clipper_bass_mids_imd_reduction_threshold, !l},
                                      {PARAM_clipper_bass_mids_imd_reduction_start, !l}},
                                     "legacy " + std::to_string(legacy));
    }
}

// Row rules that read one setting: the inverted mid-bass box, the highs
// priority, the legacy bass killer and the killers' "off" ends, the lossy
// override without a transmitter.
TEST(BassImdProtectionPage, DependentRowsFollowTheirSettings) {
    struct Case {
        const char* what;
        std::vector<Setting> setup;
        std::vector<Expect> enabled;
    };
    const std::vector<Setting> base = {{PARAM_LoudnessOn, 1}, {PARAM_bass_clip_enabled, 1}};
    const Case cases[] = {
        {"mid-bass box unchecked (field true)", {{PARAM_bass_legacy_855_bass_clipper, 1}}, {{PARAM_bass_new_900_bass_clipper_steps, false}}},
        {"mid-bass box checked (field false)", {{PARAM_bass_legacy_855_bass_clipper, 0}}, {{PARAM_bass_new_900_bass_clipper_steps, true}}},
        {"highs priority 0 dB", {{PARAM_clipper_highs_priority, 0}}, {{PARAM_clipper_highs_priority_reduction_threshold, false}}},
        {"highs priority raised", {{PARAM_clipper_highs_priority, 0.2}}, {{PARAM_clipper_highs_priority_reduction_threshold, true}}},
        {"legacy bass killer on",
         {{PARAM_bass_clipping_delay_legacy_mode, 1}, {PARAM_clipper_bass_high_imd_reduction_legacy, 1},
          {PARAM_clipper_bass_high_imd_reduction_strength, 1}, {PARAM_clipper_bass_mids_imd_reduction_strength, 1}},
         {{PARAM_clipper_bass_high_imd_reduction_legacy, true},
          {PARAM_clipper_bass_high_imd_reduction_strength, false},
          {PARAM_clipper_bass_high_imd_reduction_threshold, false},
          {PARAM_clipper_bass_high_imd_reduction_start, false},
          {PARAM_clipper_bass_mids_imd_reduction_strength, false},
          {PARAM_clipper_bass_mids_imd_reduction_threshold, false},
          {PARAM_clipper_bass_mids_imd_reduction_start, false}}},
        {"legacy bass killer ticked but legacy off: ignored",
         {{PARAM_bass_clipping_delay_legacy_mode, 0}, {PARAM_clipper_bass_high_imd_reduction_legacy, 1},
          {PARAM_clipper_bass_high_imd_reduction_strength, 1}},
         {{PARAM_clipper_bass_high_imd_reduction_legacy, false},
          {PARAM_clipper_bass_high_imd_reduction_strength, true},
          {PARAM_clipper_bass_high_imd_reduction_threshold, true}}},
        {"bass killer strength off",
         {{PARAM_clipper_bass_high_imd_reduction_legacy, 0}, {PARAM_clipper_bass_high_imd_reduction_strength, 0},
          {PARAM_clipper_bass_mids_imd_reduction_strength, 2}},
         {{PARAM_clipper_bass_high_imd_reduction_strength, true},
          {PARAM_clipper_bass_high_imd_reduction_threshold, false},
          {PARAM_clipper_bass_high_imd_reduction_start, false},
          {PARAM_clipper_bass_mids_imd_reduction_threshold, true}}},
        {"lossy override, no transmitter",
         {{PARAM_override_optimize_for_lossy_codec, 1}, {PARAM_FM_Enabled, 0}, {PARAM_AM_Enabled, 0}},
         {{PARAM_Loudness_sloppy_followup_distortion, false}, {PARAM_clipper_protect_voice_vibrations, false},
          {PARAM_bass_clipping_delay, true}}},
        {"lossy override at its start value, no transmitter",
         {{PARAM_FM_Enabled, 0}, {PARAM_AM_Enabled, 0}},
         {{PARAM_Loudness_sloppy_followup_distortion, false}, {PARAM_clipper_protect_voice_vibrations, false}}},
        {"lossy override, FM on",
         {{PARAM_override_optimize_for_lossy_codec, 1}, {PARAM_FM_Enabled, 1}},
         {{PARAM_Loudness_sloppy_followup_distortion, true}, {PARAM_clipper_protect_voice_vibrations, true}}},
    };
    for (const Case& c : cases) {
        Rig r;
        std::vector<Setting> setup = base;
        setup.insert(setup.end(), c.setup.begin(), c.setup.end());
        apply_settings(r, setup);
        expect_enabled(r, c.enabled, c.what);
    }
}

// Deprecated rows carry the hide request unless deprecated settings are
// shown; the killers start from their stated defaults.
TEST(BassImdProtectionPage, DeprecatedRowsAndDefaults) {
    const int32_t deprecated[] = {PARAM_stage1_clipper_lowbass_on, PARAM_bass_clipping_smooth_slope,
                                  PARAM_stage3_clipper_lowbass_on, PARAM_clipper_upsampled_highs_clipping,
                                  PARAM_clipper_bass_high_imd_reduction_legacy};
    for (int shown : {0, 1}) {
        Rig r(nullptr, shown == 1);
        for (PassKind k : kAllPasses) {
            for (int32_t id : deprecated) r.W(id)->SetHideFlags(shown == 1, false);
            r.Run(k);
            for (int32_t id : deprecated)
                EXPECT_EQ(r.W(id)->hide_request, shown == 0) << identifier_name(id) << " pass " << pass_letter(k);
        }
    }
    Rig r;
    EXPECT_TRUE(dynamic_cast<BoolWidget*>(r.W(PARAM_clipper_bass_high_imd_reduction_legacy))->GetValue(kValueRuntime));
    EXPECT_FLOAT_EQ(r.F(PARAM_clipper_bass_high_imd_reduction_strength)->GetValue(kValueRuntime), 1.0f);
    EXPECT_FLOAT_EQ(r.F(PARAM_clipper_bass_high_imd_reduction_threshold)->GetValue(kValueRuntime), 0.0f);
}

// ---------------------------------------------------------------------------
// Advanced Clipper sound tab

// The lower limit is 20 log10 of the base level's ratio (never below 0 dB);
// it reaches the curve record in every pass and counts a change only when it
// moves.
TEST(AdvancedClipperSoundPage, DistortionLowerLimitFollowsTheBaseLevel) {
    struct Case {
        float base;
        float limit;
    };
    for (PassKind pass : kAllPasses) {
        Rig r;
        for (const Case& c : {Case{0.0f, 0.0f}, Case{1.0f, 6.0206f}, Case{0.5f, 3.5218f}, Case{-0.5f, 0.0f}}) {
            if (pass == PassKind::Load) r.S.clipper.controlled_distortion_lowerlimit = c.base;
            else r.F(PARAM_ControlledDistortion_lowerlimit)->value = c.base;  // below the slider's range too
            r.Run(pass);
            EXPECT_NEAR(r.S.clipper.distortion_per.clamp_floor, c.limit, 1e-3) << "base " << c.base << " pass " << pass_letter(pass);
            const uint32_t version = r.S.clipper.distortion_per.version;
            r.Run(pass);
            EXPECT_EQ(r.S.clipper.distortion_per.version, version) << "the same limit again counts no change";
            EXPECT_NEAR(dynamic_cast<PeqWidget*>(r.W(PARAM_Distortion_per))->value.clamp_floor, c.limit, 1e-3)
                << "the curve widget shows the limit";
        }
    }
}

// Controlled distortion off disables the details and the curve (which then
// disappears); the lossy override without a transmitter hides the details.
TEST(AdvancedClipperSoundPage, ControlledDistortionGatesItsDetails) {
    const int32_t details[] = {ID_OPEN_CLIPDISTORTIONPER_EXTRA,
                               ID_OPEN_CONTROLLEDDISTORTION_IMD,
                               PARAM_ControlledDistortion_lowerlimit,
                               PARAM_ControlledDistortion_sensitivity,
                               ID_OPEN_CONTROLLEDDISTORTION_SAND,
                               PARAM_ControlledDistortion_controlled_distortion_sand_filter_width,
                               PARAM_ControlledDistortion_controlled_distortion_sand_filter_threshold};
    struct Case {
        int controlled, lossy;
        bool shown, enabled;
    };
    // With the override and no transmitter, controlled distortion itself is
    // disabled (artistic effects not allowed), so its ticked box counts as off.
    for (const Case& c : {Case{0, 0, false, false}, Case{1, 0, true, true}, Case{1, 1, false, false}}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1},
                  {PARAM_ControlledDistortion, double(c.controlled)},
                  {PARAM_ControlledDistortion_sensitivity, 5},
                  {PARAM_override_optimize_for_lossy_codec, double(c.lossy)}});
        const std::string what = "controlled " + std::to_string(c.controlled) + " lossy " + std::to_string(c.lossy);
        std::vector<Expect> shown;
        for (int32_t id : details) shown.push_back({id, c.shown});
        shown.push_back({PARAM_ControlledDistortion_threshold, c.shown});
        expect_visible_in_every_pass(r, shown, what);
        r.Run(PassKind::State);
        std::vector<Expect> enabled;
        for (int32_t id : details) enabled.push_back({id, c.enabled});
        enabled.push_back({PARAM_Distortion_per, c.enabled});
        expect_enabled(r, enabled, what);
        EXPECT_EQ(r.W(PARAM_Distortion_per)->IsShown(), c.enabled) << what;
    }
    // IMD sensitivity 0 hides and disables the IMD threshold.
    Rig r;
    apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_ControlledDistortion, 1}, {PARAM_ControlledDistortion_sensitivity, 0}});
    expect_visible_in_every_pass(r, {{PARAM_ControlledDistortion_threshold, false}}, "sensitivity 0");
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_ControlledDistortion_threshold));
}

// Limiting with no transmitter on: the clip-mode rows are disabled; the
// artistic rows stay enabled only while IMD protection is on.
TEST(AdvancedClipperSoundPage, LimitModeWithoutTransmitter) {
    for (int imd : {0, 1}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1},
                  {PARAM_clipper_run_as_limiter, 1},
                  {PARAM_FM_Enabled, 0},
                  {PARAM_AM_Enabled, 0},
                  {PARAM_override_optimize_for_lossy_codec, 0},
                  {PARAM_bass_clip_enabled, double(imd)}});
        const std::string what = imd ? "IMD on" : "IMD off";
        std::vector<Expect> enabled;
        for (int32_t id : range_ids(r, ID_OPEN_CLIPOPEN, PARAM_clipper_prioritize_mids)) enabled.push_back({id, false});
        for (int32_t id : {PARAM_Loudness_allow_more_distortion, PARAM_MAIN_loudness_allow_more_distortion_highs,
                           ID_OPEN_SPARKLINGHIGHS, PARAM_sparkling_highs_on})
            enabled.push_back({id, false});
        for (int32_t id : {ID_OPEN_CLIPARTISTIC, PARAM_Loudness_dirty_bass_protection, PARAM_ControlledDistortion})
            enabled.push_back({id, imd == 1});
        enabled.push_back({ID_OPEN_LOUDNESS_SOUND, true});
        expect_enabled(r, enabled, what);
    }
}

// "Protect tones" and "Only for loud highs" show while a dirty amount is above
// "off" or sparkling highs are ticked; "Punch" needs soft focus below 0.995.
TEST(AdvancedClipperSoundPage, DirtyAmountsSparklingHighsAndSoftFocus) {
    struct Case {
        double dirty_mids, sparkling;
        bool shown;
    };
    for (const Case& c : {Case{0, 0, false}, Case{0.5, 0, true}, Case{0, 1, true}}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_Loudness_allow_more_distortion, c.dirty_mids}, {PARAM_sparkling_highs_on, c.sparkling}});
        expect_visible_in_every_pass(
            r, {{PARAM_disable_distortion_on_tones, c.shown}, {PARAM_disable_distortion_on_little_highs, c.shown},
                {ID_OPEN_SPARKLING_MORE, c.sparkling != 0}},
            "dirty mids " + std::to_string(c.dirty_mids) + " sparkling " + std::to_string(c.sparkling));
    }
    for (double focus : {0.99, 0.995}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1},
                  {PARAM_sparkling_highs_on, 1},
                  {PARAM_disable_distortion_on_tones, 1},
                  {PARAM_override_optimize_for_lossy_codec, 0},
                  {PARAM_small_filter_minimum_spread, focus}});
        EXPECT_EQ(r.Enabled(PARAM_tone_purity_vs_punch), focus < 0.995) << "soft focus " << focus;
    }
}

// Even harmonics: the settings show only while ticked and the transmitter is
// relevant; the second heading keeps its visibility.
TEST(AdvancedClipperSoundPage, EvenHarmonicsSettingsAndTheirTexts) {
    for (int lossy : {0, 1}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_Clipper_even_harmonics_on, 1}, {PARAM_override_optimize_for_lossy_codec, double(lossy)}});
        const bool shown = lossy == 0;
        r.W(ID_OPEN_CLIPPER_EVENHARMONICS_MORE2)->SetVisible(true);
        expect_visible_in_every_pass(r,
                                     {{ID_OPEN_CLIPPER_EVENHARMONICS_MORE, shown},
                                      {PARAM_Clipper_even_upto_start, shown},
                                      {PARAM_Clipper_even_upto_end, shown},
                                      {PARAM_Clipper_even_multiply, shown},
                                      {PARAM_Clipper_even_limit, shown}},
                                     lossy ? "not relevant" : "relevant");
        EXPECT_TRUE(r.Visible(ID_OPEN_CLIPPER_EVENHARMONICS_MORE2));
    }
    Rig r;
    EXPECT_STREQ(r.F(PARAM_Clipper_even_limit)->FormatValue(0, 1.0f), "0.0 %");
    EXPECT_STREQ(r.F(PARAM_Clipper_even_limit)->FormatValue(0, 11.0f), "1000.0 %");
    r.Set(PARAM_asymptotic_clipper, 3.91);
    EXPECT_STREQ(r.F(PARAM_asymptotic_clipper)->GetPlainText(0), "off");
    EXPECT_FALSE(r.F(PARAM_asymptotic_clipper)->IsWithinLinkedLimits());
}

// ---------------------------------------------------------------------------
// Vardekmask FM tab and the legacy clipper question

struct QuestionRig : Rig {
    QuestionRig() {
        apply_settings(*this, {{PARAM_LoudnessOn, 1},
                      {PARAM_bass_clip_enabled, 1},
                      {PARAM_bass_clipping_delay_legacy_mode, 1},
                      {PARAM_clipper_new_highs_gap_protection_LoudHighsGapProtectionMethod, 1}});
        Question()->SetShownInViews(-1, false);
        b.model->legacy_clipper_check = 0;
        b.model->legacy_clipper_shown = 0;
    }
    Widget* Question() const { return W(PARAM_WARNING_LEGACYCLIPPER); }
    bool Shown() const {
        for (bool s : Question()->shown)
            if (!s) return false;
        return true;
    }
    bool Hidden() const {
        for (bool s : Question()->shown)
            if (s) return false;
        return true;
    }
    // Both legacy behaviours on (enabled and ticked) or not.
    void Legacy(bool on) {
        Set(PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on, on);
        Set(PARAM_clipper_bass_high_imd_reduction_legacy, on);
        Sync();
        ASSERT_TRUE(Enabled(PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on));
        ASSERT_TRUE(Enabled(PARAM_clipper_bass_high_imd_reduction_legacy));
    }
};

TEST(VardekmaskPage, LegacyClipperQuestionFollowsTheRequestAndBothLegacySettings) {
    for (PassKind k : kAllPasses) {
        const std::string pass = std::string("pass ") + pass_letter(k);
        {
            // Request pending, both on: shown by the next pass; not called again while both stay on.
            QuestionRig r;
            r.Legacy(true);
            r.b.model->legacy_clipper_check = 1;
            r.Run(k);
            EXPECT_TRUE(r.Shown()) << pass;
            EXPECT_EQ(r.b.model->legacy_clipper_check, 0) << pass;
            r.Question()->SetShownInViews(-1, false);
            r.Run(k);
            EXPECT_TRUE(r.Hidden()) << pass << ": the question is not shown again";
            // Either one switched off: hidden by the next pass; on again: stays hidden.
            r.Question()->SetShownInViews(-1, true);
            r.Legacy(false);
            r.Run(k);
            EXPECT_TRUE(r.Hidden()) << pass;
            r.Legacy(true);
            r.Run(k);
            EXPECT_TRUE(r.Hidden()) << pass << ": no request, no question";
        }
        {
            // Both on by hand, no request: stays hidden.
            QuestionRig r;
            r.Legacy(true);
            r.Run(k);
            EXPECT_TRUE(r.Hidden()) << pass;
        }
        {
            // A request while either is off: hidden, and the request is used up.
            QuestionRig r;
            r.Legacy(false);
            r.Question()->SetShownInViews(-1, true);
            r.b.model->legacy_clipper_check = 1;
            r.Run(k);
            EXPECT_TRUE(r.Hidden()) << pass;
            EXPECT_EQ(r.b.model->legacy_clipper_check, 0) << pass;
            r.Legacy(true);
            r.Run(k);
            EXPECT_TRUE(r.Hidden()) << pass;
        }
    }
}

// The output level is never enabled and never saved; the CPU switches are
// bound to nothing, return to off at every load and are never saved.
TEST(VardekmaskPage, CpuSwitchesResetOnLoadAndNothingIsSaved) {
    Rig r;
    apply_settings(r, {{PARAM_LoudnessOn, 1}});
    // The broadcasting pages come after this tab: their switches are read as
    // the previous pass left them, so their states are set here directly.
    for (int composite : {1, 0}) {
        for (int32_t id : {PARAM_clipper_vardekmask, PARAM_composite_clipper_on}) r.W(id)->SetEnabled(true);
        r.Set(PARAM_clipper_vardekmask, 1);
        r.Set(PARAM_composite_clipper_on, composite);
        r.Run(PassKind::State);
        expect_enabled(r,
                       {{ID_OPEN_CLIPVARDEK, true},
                        {PARAM_clipper_vardekmask_amplification, false},
                        {PARAM_vardek_skip_smoothing, composite == 1},
                        {PARAM_vardek_faster_smoothing, composite == 1}},
                       composite ? "vardekmask and composite on" : "composite off");
    }
    r.Set(PARAM_vardek_skip_smoothing, 1);
    r.Set(PARAM_vardek_faster_smoothing, 1);
    r.Set(PARAM_clipper_vardekmask_amplification, 0.4);
    r.Run(PassKind::Store);
    EXPECT_FLOAT_EQ(r.P.bass_highs.clipper_vardekmask_amplification, 0.4f);
    EXPECT_FALSE(r.W(PARAM_vardek_skip_smoothing)->TakeChanged(kPassView)) << "the store takes the change";
    r.P.bass_highs.clipper_vardekmask_amplification = 0.7f;
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_vardek_skip_smoothing), 0);
    EXPECT_EQ(r.V(PARAM_vardek_faster_smoothing), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(r.V(PARAM_clipper_vardekmask_amplification)), 0.7f);
    for (int32_t id : {PARAM_clipper_vardekmask_amplification, PARAM_vardek_skip_smoothing, PARAM_vardek_faster_smoothing})
        EXPECT_FALSE(r.W(id)->IsSaved()) << identifier_name(id);
}

}  // namespace
