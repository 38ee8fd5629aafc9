// The four passes over the front processing pages (phase effects, bandpass,
// equalizer, Auto EQ, Natural Dynamics, Low Level Boost), run over the real
// Model with every processing page: the Hear gates and the block size rule,
// the high-pass linearity table, the transmitter override of the low-pass,
// the parametric equalizer sections and their curve refresh, band counts,
// labels, display factors, crossover ordering, punch and detection rules,
// the gate rules of the Low Level Boost, and a round trip of every bound
// setting of these pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "model/identifiers.h"
#include "modules/dynamics/multiband_compressor.h"
#include "model/option_lists.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/text_widget.h"
#include "pages/pass_api.h"
#include "pages/pages_rig.h"

namespace {


// Widgets of other page groups that the front pages read (transmitters, voice
// detection), built after the processing pages in a group no pass walks.
const PageGroup kOtherPages{"front test: other pages", {nullptr, nullptr, nullptr, nullptr}};

// Rig shared by the tests below: the pages come from the base, and this layer adds the pass
// sources, a host whose block size a test can choose, and short accessors by identifier. The tests
// build a new one for each case, or for each case and pass where a pass must be judged alone, so
// flags and enabled states left by one run do not reach the next case.
struct Front : kvtest::BuiltPages {
    explicit Front(bool show_deprecated = false) : kvtest::BuiltPages(nullptr, show_deprecated) {
        // Sources already present are kept. Otherwise the passes get pointers to this rig's own
        // settings record and fields, so a test can write b.settings or b.fields directly and the
        // next run works on those values.
        if (!passes->sources.settings) passes->sources = PassSources{settings, &fields, config.get(), show_deprecated};
        // The passes hold a pointer into this object, so the rig has to stay at its address while
        // they are in use.
        passes->host = &host_;
    }
    // Stands in for the plug-in host; a test calls Select on it before a run to choose the block
    // size the passes see.
    kvtest::BlockSizeHost host_;

    // Sets a widget as a user would (its changed flags are raised).
    void Set(int32_t id, double v) { pass_fields::load_number(Need(id), v); }
    // Reads the value as a double whatever the widget's class, so switches, lists and sliders can
    // be compared in the same way.
    double V(int32_t id) const { return pass_fields::widget_number(Need(id)); }
    // A null widget counts as disabled.
    bool Enabled(int32_t id) const {
        Widget* w = Need(id);
        return w && w->enabled;
    }
    // An identifier that is no float slider fails the test here and yields 0, which differs from
    // the factors the tables expect, so the caller's comparison fails as well.
    float Factor(int32_t id) const {
        FloatWidget* f = F(id);
        EXPECT_NE(f, nullptr) << identifier_name(id);
        return f ? f->extra_factor : 0.0f;
    }
    // A widget of another class and a text that is still null both read as "", so the result can
    // go straight into EXPECT_STREQ. An expected "" therefore means that no text is shown, whether
    // it was cleared or not yet written.
    const char* Text(int32_t id) const {
        auto* t = dynamic_cast<DisplayTextWidget*>(Need(id));
        return t && t->value ? t->value : "";
    }
    // Builds switches and sliders of other pages.
    // Where the Model already has the widget (its page group is built), that
    // widget takes the value instead, as a user would set it.
    void AddOther(std::initializer_list<std::pair<int32_t, bool>> switches,
                  std::initializer_list<std::pair<int32_t, float>> sliders) {
        // Stays open until the function returns, so the widgets added by both loops belong to the
        // kOtherPages group.
        GroupCreation group(*passes, kOtherPages);
        // The else belongs to the inner if. A new widget goes in at index widgets.size(), that is
        // at the end, so the positions of the processing widgets do not move; the round trip test
        // relies on such positions.
        for (const auto& [id, on] : switches)
            if (model->GetWidget(id)) Set(id, on ? 1.0 : 0.0);
            else model->AddWidget(new BoolWidget(model.get(), BoolWidget::Desc{.views = kProcessingViews, .id = id, .value = on}),
                             static_cast<int32_t>(model->widgets.size()));
        // The wide range from 0 to 100000 lets a test pass a plain frequency such as 15000.
        for (const auto& [id, v] : sliders)
            if (model->GetWidget(id)) Set(id, v);
            else model->AddWidget(new FloatWidget(model.get(), FloatWidget::Desc{.views = kProcessingViews,
                                                                            .id = id,
                                                                            .minimum = 0.0f,
                                                                            .maximum = 100000.0f,
                                                                            .value = v,
                                                                            .format = "%.0f"}),
                             static_cast<int32_t>(model->widgets.size()));
    }
    // Clears the widget's changed-by-a-user and value-changed flags.
    void Quiet(int32_t id) {
        (void)Need(id)->TakeChanged(kPassView);
        (void)Need(id)->TakeValueChanged(kPassView);
    }
};

// The identifier of a name (families written out band by band do not have
// consecutive identifiers).
int32_t id_of(const std::string& name) {
    // Built on the first call and kept for the rest of the run. Identifiers without a name are
    // left out, and emplace keeps the lowest identifier should two share a name.
    static const std::map<std::string, int32_t> ids = [] {
        std::map<std::string, int32_t> m;
        for (int32_t id = 0; id < ID_IDCOUNT; ++id)
            if (const char* n = identifier_name(id)) m.emplace(n, id);
        return m;
    }();
    // An unknown name is reported as a failure together with the name, and -1 is returned so the
    // end iterator is not dereferenced.
    const auto it = ids.find(name);
    EXPECT_NE(it, ids.end()) << name;
    return it == ids.end() ? -1 : it->second;
}

// One widget value to set before a run; a double holds switches, list choices and slider values
// alike.
struct Setting {
    int32_t id;
    double value;
};
// One expected visibility. The rig has a method of the same name, which is reached through the
// object as b.Shown(id).
struct Shown {
    int32_t id;
    bool visible;
};

// Sets the widgets and lets the fields follow; then for every pass the
// expected widgets start with the opposite visibility and must end with the
// expected one after that pass alone (pass A loads what the store wrote).
void expect_visible_in_every_pass(const std::vector<Setting>& setup, const std::vector<Shown>& expected,
                                  const std::string& what) {
    // A new rig for each pass, so a row that one pass sets correctly cannot hide another pass that
    // leaves it alone.
    for (PassKind k : kAllPasses) {
        Front b;
        for (const Setting& s : setup) b.Set(s.id, s.value);
        // Needed for the load pass: it refills the widgets from the record, so without this step
        // it would bring back the start values and the expectations would be checked against the
        // wrong setup.
        b.Sync();
        // Starting from the opposite means that a pass which does not touch the visibility fails,
        // even where the expected value equals the start value.
        for (const Shown& e : expected) b.Need(e.id)->SetVisible(!e.visible);
        b.Run(k);
        for (const Shown& e : expected)
            EXPECT_EQ(b.Shown(e.id), e.visible) << what << ": " << identifier_name(e.id) << " after pass " << pass_letter(k);
    }
}

// ---------------------------------------------------------------------------
// Phase effects

TEST(FrontPassesPhase, HearGatesDisableTheSwitchesBehindThem) {
    // The first two members are the Hear state written into the fields; the others are the
    // expected enabled states of the main switch, of the two stage switches and of the rows below
    // each of them.
    struct Case {
        uint8_t active;
        int32_t stage;
        bool all, rotator, rotator_rows, delay, delay_rows;
    };
    // Read the first three rows as a scale: at stage 17 both switches are gated, at 18 the rotator
    // is free and the delay still gated, at 19 both are free. The fourth row repeats stage 17 with
    // Hear off, so the stage number alone must not gate anything.
    const Case cases[] = {
        {1, 17, false, false, false, false, false},  // before both stages: everything behind P is off
        {1, 18, true, true, true, false, false},     // phase rotation stays, phase delay switch off
        {1, 19, true, true, true, true, true},
        {0, 17, true, true, true, true, true},       // Hear off: no gate
        {1, 99, true, true, true, true, true},       // no Hear stage chosen
    };
    for (const Case& c : cases) {
        Front b;
        // Both switches are ticked first, so a disabled row below them can only come from the gate
        // and not from an unticked switch.
        b.Set(PARAM_PhaseRotator_Enabled, 1);
        b.Set(PARAM_phaseequalizer_on, 1);
        // The Hear state is put into the fields directly, after the widgets are set and before the
        // state pass that turns it into enabled flags.
        b.fields.hear_active = c.active;
        b.fields.hear_stage = c.stage;
        b.Run(PassKind::State);
        const std::string what = "hear " + std::to_string(c.active) + " stage " + std::to_string(c.stage);
        EXPECT_EQ(b.Enabled(PARAM_AllPhase_Enabled), c.all) << what;
        EXPECT_EQ(b.Enabled(PARAM_PhaseRotator_Enabled), c.rotator) << what;
        EXPECT_EQ(b.Enabled(PARAM_PhaseRotator_StartFreq), c.rotator_rows) << what;
        EXPECT_EQ(b.Enabled(PARAM_PhaseRotator_Smoothness), c.rotator_rows) << what;
        EXPECT_EQ(b.Enabled(PARAM_phaseequalizer_on), c.delay) << what;
        EXPECT_EQ(b.Enabled(PARAM_PhaseEqualizer_lookahead_quality), c.delay_rows) << what;
        EXPECT_EQ(b.Enabled(PARAM_phaseequalizer_peq), c.delay_rows) << what;
        // The Hear checkboxes follow the Hear buttons preference, the heading is always enabled.
        EXPECT_TRUE(b.Enabled(PARAM_phaseRotator_hear)) << what;
        EXPECT_TRUE(b.Enabled(PARAM_phaseEqualizer_hear)) << what;
        EXPECT_TRUE(b.Enabled(ID_OPEN_PHASE_ALL)) << what;
    }
}

// The values 10 and 11 stand on either side of the change: up to 10 the low latency rows are
// enabled, from 11 on the early start switch is, and in no case both.
TEST(FrontPassesPhase, BlockSizeChoosesLowLatencyRowsOrEarlyStart) {
    struct Case {
        int32_t block;
        bool low_latency, early;
    };
    for (const Case& c : {Case{7, true, false}, Case{10, true, false}, Case{11, false, true}, Case{12, false, true}}) {
        Front b;
        // The block size must be chosen before the run, because the pass decides between the two
        // groups while it walks the rows.
        b.host_.Select(*b.model, c.block);
        b.Set(PARAM_PhaseRotator_Enabled, 1);
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(ID_OPEN_PR_LL), c.low_latency) << c.block;
        EXPECT_EQ(b.Enabled(PARAM_PhaseRotation_Impulse_History_LookBack), c.low_latency) << c.block;
        EXPECT_EQ(b.Enabled(PARAM_PhaseRotation_Impulse_History_LookAhead), c.low_latency) << c.block;
        EXPECT_EQ(b.Enabled(PARAM_PhaseRotator_EARLY), c.early) << c.block;
    }
}

// The display depends on two things at once, the tick and the enabled state of the switch. The
// test walks through ticked and free, ticked and gated, free again, and finally unticked, all on
// one rig because the enabled state has to carry over from run to run.
TEST(FrontPassesPhase, RotatorDisplayFollowsTheEffectiveSwitch) {
    Front b;
    b.Set(PARAM_PhaseRotator_Enabled, 1);
    b.Run(PassKind::Store);
    // Ticked but disabled by the Hear gate: hidden in the state pass and in
    // every later pass while the gate holds.
    b.fields.hear_active = 1;
    // Stage 10 lies before the rotator, so the gate disables its switch while the tick remains.
    b.fields.hear_stage = 10;
    b.Run(PassKind::State);
    EXPECT_FALSE(b.Enabled(PARAM_PhaseRotator_Enabled));
    EXPECT_FALSE(b.Shown(OUTPUT_PHASEROTATOR));
    for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::Status}) {
        // Shown again before each pass, so each of the three has to hide the display itself
        // instead of inheriting the hidden state from the run before.
        b.Need(OUTPUT_PHASEROTATOR)->SetVisible(true);
        b.Run(k);
        EXPECT_FALSE(b.Shown(OUTPUT_PHASEROTATOR)) << pass_letter(k);
    }
    b.fields.hear_active = 0;
    // A state run is needed after the gate is lifted, since the enabled state of the switch is
    // settled there; only then can the display come back.
    b.Run(PassKind::State);
    EXPECT_TRUE(b.Shown(OUTPUT_PHASEROTATOR));
    b.Set(PARAM_PhaseRotator_Enabled, 0);
    // Unticking takes effect in a status run alone, with no state run in between.
    b.Run(PassKind::Status);
    EXPECT_FALSE(b.Shown(OUTPUT_PHASEROTATOR));
}

// ---------------------------------------------------------------------------
// Bandpass

TEST(FrontPassesBandpass, LinearityCaseTable) {
    // The inputs are the bandpass switch, the high-pass frequency, the phase linear mode and the
    // automatic linearity flag; the last three members describe the order row and the legacy
    // filter switch.
    struct Case {
        int bandpass;
        float highpass;  // 0: at its "off" end, not in use
        int mode;
        int automatic;
        bool order_enabled, order_visible, legacy_enabled;
    };
    // With the filter in use, the order row is enabled in mode 2, or in mode 0 when the automatic
    // flag is 1, and the legacy switch is enabled exactly when the order row is not. Visibility of
    // the order row depends on the mode alone: it is hidden in mode 1. Example: mode 0 with flag 0
    // gives a visible but disabled order row and an enabled legacy switch; flag 1 swaps the two
    // enabled states.
    const Case cases[] = {
        {1, 80, 0, 0, false, true, true},   {1, 80, 0, 1, true, true, false},
        {1, 80, 1, 0, false, false, true},  {1, 80, 1, 1, false, false, true},
        {1, 80, 2, 0, true, true, false},   {1, 80, 2, 1, true, true, false},
        {0, 80, 1, 0, false, false, false}, {0, 80, 0, 1, false, true, false},
        {0, 80, 2, 0, false, true, false},  {1, 0, 1, 1, false, false, false},
        {1, 0, 0, 0, false, true, false},   {1, 0, 2, 1, false, true, false},
    };
    for (const Case& c : cases) {
        Front b;
        b.Set(PARAM_LowpassFilterEnabled, c.bandpass);
        b.Set(PARAM_HighpassFilterFrequency, c.highpass);
        b.Set(PARAM_HighpassFilterPhaseLinearMode, c.mode);
        // This flag is set in the fields rather than through a widget, so it has to be there
        // before the state run reads it.
        b.fields.highpass_auto_linear = static_cast<uint8_t>(c.automatic);
        b.Run(PassKind::State);
        const std::string what = "B " + std::to_string(c.bandpass) + " hp " + std::to_string(c.highpass) + " mode " +
                                 std::to_string(c.mode) + " A " + std::to_string(c.automatic);
        // The filter counts as in use only with the bandpass switch on and the frequency above 0.
        // With either missing, the mode choice and the post filter switch are disabled in the
        // table's last six rows.
        const bool in_use = c.bandpass && c.highpass > 0;
        EXPECT_EQ(b.Enabled(PARAM_HighpassFilter_non_phase_linear_order), c.order_enabled) << what;
        EXPECT_EQ(b.Shown(PARAM_HighpassFilter_non_phase_linear_order), c.order_visible) << what;
        EXPECT_EQ(b.Enabled(PARAM_highpass_precise_filter_2019), c.legacy_enabled) << what;
        EXPECT_EQ(b.Enabled(PARAM_HighpassFilterPhaseLinearMode), in_use) << what;
        EXPECT_EQ(b.Enabled(PARAM_highpass_force_post_filter), in_use) << what;
    }
}

// Two separate rules meet here. The side chain switch is visible in modes 0 and 1, and its offsets
// need the switch to be on as well. The artifact row follows the forced post filter switch alone,
// so in mode 2 with both switches on it is the one row still visible.
TEST(FrontPassesBandpass, SideChainRowsFollowModeAndSwitch) {
    struct Case {
        int mode, side, post;
        bool side_visible, offsets_visible, avoid_visible;
    };
    const Case cases[] = {
        {0, 1, 0, true, true, false}, {1, 1, 1, true, true, true},  {1, 0, 0, true, false, false},
        {2, 1, 1, false, false, true}, {2, 0, 0, false, false, false},
    };
    for (const Case& c : cases)
        expect_visible_in_every_pass(
            {{PARAM_HighpassFilterFrequency, 80},
             {PARAM_HighpassFilterPhaseLinearMode, double(c.mode)},
             {PARAM_highpass_in_side_chains, double(c.side)},
             {PARAM_highpass_force_post_filter, double(c.post)}},
            {{PARAM_highpass_in_side_chains, c.side_visible},
             {PARAM_highpass_sidechain_offset, c.offsets_visible},
             {PARAM_highpass_sidechain_offset_bigstep, c.offsets_visible},
             {PARAM_highpass_force_post_filter_avoid_artifacts, c.avoid_visible}},
            "mode " + std::to_string(c.mode) + " side " + std::to_string(c.side));
}

// The low-pass slider is enabled when the bandpass is on and the transmitter's low-pass is off.
// The note is enabled when both are on, but its text depends on the transmitter alone.
TEST(FrontPassesBandpass, TransmitterLowpassOverridesTheBandpassLowpass) {
    struct Case {
        bool other_pages;  // the transmitter pages are built
        bool fm_lowpass, bandpass;
        bool lowpass_enabled, note_enabled;
        const char* note;
    };
    // The third row shows the difference between text and enabled state: with the bandpass off the
    // note still carries the 15000 Hz text, yet it is disabled. In the last row fm_lowpass is true
    // but has no effect, because the transmitter widgets are not created.
    const Case cases[] = {
        {true, true, true, false, true, "FM transmitter is removing audio above 15000 Hz"},
        {true, false, true, true, false, ""},
        {true, true, false, false, false, "FM transmitter is removing audio above 15000 Hz"},
        {false, false, true, true, false, ""},  // no transmitter page: no override
    };
    for (const Case& c : cases) {
        Front b;
        // The transmitter widgets have to exist before the runs below, since the passes look them
        // up in the Model.
        if (c.other_pages)
            b.AddOther({{PARAM_FM_Enabled, true}, {PARAM_FM_LowpassFilterFrequency_Enabled, c.fm_lowpass}},
                       {{PARAM_FM_LowpassFilterFrequency, 15000.0f}});
        b.Set(PARAM_LowpassFilterEnabled, c.bandpass);
        // Settles the enabled states checked next; the texts are then checked after a load and
        // after a store run on their own.
        b.Sync();
        const std::string what = std::string("fm ") + (c.fm_lowpass ? "on" : "off") + " bandpass " +
                                 (c.bandpass ? "on" : "off") + (c.other_pages ? "" : " no transmitter page");
        EXPECT_EQ(b.Enabled(PARAM_LowpassFilterFrequency), c.lowpass_enabled) << what;
        EXPECT_EQ(b.Enabled(ID_Lowpass_Overridden_By_FM), c.note_enabled) << what;
        for (PassKind k : {PassKind::Load, PassKind::Store}) {
            b.Run(k);
            EXPECT_STREQ(b.Text(ID_Lowpass_Overridden_By_FM), c.note) << what << " pass " << pass_letter(k);
        }
        // The small curve display keeps its own copies of what it draws: whether the transmitter
        // filter applies, and the high-pass frequency cut to a whole number. Both must agree with
        // the fields after the runs.
        auto* mini = dynamic_cast<BandpassMiniWidget*>(b.Need(ID_BANDPASSMINI_HPF));
        ASSERT_NE(mini, nullptr);
        EXPECT_EQ(mini->transmitter_filter != 0, c.other_pages && c.fm_lowpass) << what;
        EXPECT_EQ(mini->highpass, static_cast<int32_t>(b.fields.highpass_frequency)) << what;
    }
}

// A listening switch must not be stored with the settings, or it would still be on when they are
// loaded again.
TEST(FrontPassesBandpass, ListeningSwitchesStayUnsavedInEveryPass) {
    Front b;
    for (PassKind k : kAllPasses)
        for (int32_t id : {PARAM_bandpass_hear, PARAM_equalizer_hear}) {
            // The flag is raised before each run, so each pass has to clear it again and cannot
            // rely on the pass before.
            b.Need(id)->SetSaved(true);
            b.Run(k);
            EXPECT_FALSE(b.Need(id)->IsSaved()) << identifier_name(id) << " pass " << pass_letter(k);
        }
}

// ---------------------------------------------------------------------------
// Equalizer and the Low Level Boost side chain: the parametric sections

struct Section {
    // Describes one parametric section by its identifiers, so the same tables run over the
    // equalizer and the Low Level Boost side chain. The initialisers below are positional: a new
    // member has to be added at the same place in both.
    const char* name;
    int32_t main_switch, side_switch;  // side_switch: -1 none
    // The members ending in 0 are the first of a run of bands, so the other bands are reached by
    // adding the band number. The two ending in hf are the high shelf, which has its own gain and
    // Q.
    int32_t choice, heading, curve, legacy, gain0, frequency0, q0, gain_hf, q_hf;
};
// The equalizer has no second switch, which is why -1 stands there and the tests skip that step.
const Section kEqualizer{"equalizer",        PARAM_equalizer_on,     -1,
                         PARAM_EQ_PEQ_on,    ID_EQ_PEQ,              PARAM_equalizer_peq,
                         PARAM_EQ_PEQ_legacy, PARAM_EQ_PEQ_Gain_0,   PARAM_EQ_PEQ_Frequency_0,
                         PARAM_EQ_PEQ_Q_0,   PARAM_EQ_PEQ_Gain_HF,   PARAM_EQ_PEQ_Q_HF};
// The side chain depends on two switches, the one of the Low Level Boost and its own.
const Section kSideChain{"side chain",        PARAM_Llb_on,         PARAM_Llb_peq_on,
                         PARAM_Llb_PEQ_on,    ID_Llb_PEQ,           PARAM_Llb_peq,
                         PARAM_Llb_PEQ_legacy, PARAM_Llb_PEQ_Gain_0, PARAM_Llb_PEQ_Frequency_0,
                         PARAM_Llb_PEQ_Q_0,   PARAM_Llb_PEQ_Gain_HF, PARAM_Llb_PEQ_Q_HF};

// The rows of a section follow a chain: the switches enable the choice, the choice in parametric
// mode enables the gains, and a gain that is large enough enables the frequency and Q of its band.
// The curve goes the other way and can be edited by hand only while the parametric mode is not in
// effect.
TEST(FrontPassesParametric, ModeDrivesCurveHeadingAndSliders) {
    struct Case {
        int on, side, mode;
        double gain;
        bool editable, heading, gain_enabled, band_enabled;
    };
    // The threshold applies to the absolute gain and is exclusive: 0.01 leaves the band disabled,
    // while -0.02 has a magnitude of 0.02 and enables it. In the last row the switch is off, so
    // the curve is editable again although mode 1 is still chosen, and the heading stays visible
    // but disabled.
    const Case cases[] = {
        {1, 1, 0, 3.0, true, false, false, false},   // drawn by hand
        {1, 1, 1, 3.0, false, true, true, true},     // parametric
        {1, 1, 1, 0.01, false, true, true, false},   // |gain| must exceed 0.01
        {1, 1, 1, -0.02, false, true, true, true},
        {0, 1, 1, 3.0, true, true, false, false},    // module off: choice disabled, heading by value
    };
    for (const Section* s : {&kEqualizer, &kSideChain})
        for (const Case& c : cases) {
            Front b;
            b.Set(s->main_switch, c.on);
            // Sections without a second switch skip this; a call with -1 would ask for a widget
            // that does not exist.
            if (s->side_switch >= 0) b.Set(s->side_switch, c.side);
            b.Set(s->choice, c.mode);
            b.Set(s->gain0, c.gain);
            b.Run(PassKind::State);
            const std::string what = std::string(s->name) + " on " + std::to_string(c.on) + " mode " +
                                     std::to_string(c.mode) + " gain " + std::to_string(c.gain);
            EXPECT_EQ(b.Need(s->curve)->IsEditable(0), c.editable) << what;
            EXPECT_EQ(b.Shown(s->heading), c.heading) << what;
            // The heading shares its enabled state with the gains, but its visibility follows the
            // chosen mode, hence the two separate expectations.
            EXPECT_EQ(b.Enabled(s->heading), c.gain_enabled) << what;
            EXPECT_EQ(b.Enabled(s->gain0), c.gain_enabled) << what;
            EXPECT_EQ(b.Enabled(s->frequency0), c.band_enabled) << what;
            EXPECT_EQ(b.Enabled(s->q0), c.band_enabled) << what;
            EXPECT_EQ(b.Enabled(s->gain_hf), c.gain_enabled) << what;
            EXPECT_FALSE(b.Enabled(s->q_hf)) << what << " (high shelf gain 0)";
        }
}

// Turning off the side chain switch goes further than turning off the module: the heading
// disappears too, although the parametric mode is still chosen, and the curve itself is disabled.
TEST(FrontPassesParametric, SideChainSwitchGatesTheWholeSection) {
    Front b;
    b.Set(PARAM_Llb_on, 1);
    b.Set(PARAM_Llb_peq_on, 0);
    b.Set(PARAM_Llb_PEQ_on, 1);
    b.Set(PARAM_Llb_PEQ_Gain_0, 3);
    b.Run(PassKind::State);
    EXPECT_FALSE(b.Enabled(PARAM_Llb_PEQ_on));
    EXPECT_FALSE(b.Shown(ID_Llb_PEQ));
    // Editable and enabled are two different states. The curve goes back to the hand drawn kind
    // here while the widget as a whole is disabled two lines further down.
    EXPECT_TRUE(b.Need(PARAM_Llb_peq)->IsEditable(0));
    EXPECT_FALSE(b.Enabled(PARAM_Llb_PEQ_Gain_0));
    EXPECT_FALSE(b.Enabled(PARAM_Llb_peq));
    b.Set(PARAM_Llb_peq_on, 1);
    b.Run(PassKind::State);
    EXPECT_TRUE(b.Enabled(PARAM_Llb_peq));
    EXPECT_TRUE(b.Enabled(PARAM_Llb_PEQ_Gain_0));
    // The curve stands before the side-chain switch: it follows the switch's
    // enabled state one run late.
    b.Set(PARAM_Llb_on, 0);
    // In this run the curve is handled first and still sees the switch as enabled; the switch is
    // disabled after that. The second run below is what brings the curve into line, so a caller
    // that needs a settled page has to run the pass twice.
    b.Run(PassKind::State);
    EXPECT_FALSE(b.Enabled(PARAM_Llb_peq_on));
    EXPECT_TRUE(b.Enabled(PARAM_Llb_peq));
    b.Run(PassKind::State);
    EXPECT_FALSE(b.Enabled(PARAM_Llb_peq));
}

// The legacy mode wins over the gain: with legacy 1 a gain of 3 leaves all three rows disabled.
// Without it the gain slider is enabled even at 0, since it is the way to switch the band on, and
// frequency and Q wait until the gain is set.
TEST(FrontPassesParametric, LegacyModeDisablesTheLowSlopeBand) {
    struct Case {
        int legacy;
        double slope_gain;
        bool gain_enabled, band_enabled;
    };
    for (const Case& c : {Case{1, 3.0, false, false}, Case{0, 0.0, true, false}, Case{0, 3.0, true, true}}) {
        Front b;
        b.Set(PARAM_equalizer_on, 1);
        b.Set(PARAM_EQ_PEQ_on, 1);
        b.Set(PARAM_EQ_PEQ_legacy, c.legacy);
        b.Set(PARAM_EQ_PEQ_Gain_LF_ZEDIZ, c.slope_gain);
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(PARAM_EQ_PEQ_Gain_LF_ZEDIZ), c.gain_enabled) << c.legacy << " " << c.slope_gain;
        EXPECT_EQ(b.Enabled(PARAM_EQ_PEQ_Frequency_LF_ZEDIZ), c.band_enabled) << c.legacy << " " << c.slope_gain;
        EXPECT_EQ(b.Enabled(PARAM_EQ_PEQ_Q_LF_ZEDIZ), c.band_enabled) << c.legacy << " " << c.slope_gain;
    }
}

// A user change of one parametric setting makes the next run of any pass
// refresh the curve with the pending flag and clears the setting's flag; the
// run after it, with no change, passes no pending flag.
TEST(FrontPassesParametric, UserChangeRefreshesTheCurveOnce) {
    // One changed setting and the section whose curve has to react to it.
    struct Changed {
        const Section* section;
        int32_t id;
        double value;
    };
    // The entries cover an inner band, the low slope band, the mode choice and the high shelf,
    // over both sections. An offset such as + 3 works because the band identifiers are
    // consecutive.
    const Changed changes[] = {{&kEqualizer, PARAM_EQ_PEQ_Q_0 + 3, 2.0},
                               {&kEqualizer, PARAM_EQ_PEQ_Q_LF_ZEDIZ, 12.0},
                               {&kEqualizer, PARAM_EQ_PEQ_on, 1.0},
                               {&kSideChain, PARAM_Llb_PEQ_Gain_0 + 2, 4.0},
                               {&kSideChain, PARAM_Llb_PEQ_Q_HF, 2.0}};
    for (const Changed& c : changes)
        for (PassKind k : kAllPasses) {
            Front b;
            // Settles the page and takes the flags raised while it was built, so the later change
            // is the one cause left for a refresh.
            b.Sync();
            b.Run(PassKind::Status);
            auto* curve = dynamic_cast<PeqWidget*>(b.Need(c.section->curve));
            ASSERT_NE(curve, nullptr);
            const std::string what = std::string(identifier_name(c.id)) + " pass " + pass_letter(k);
            // Nothing else makes the curve refresh: no pending refresh, no
            // change of its own (a refresh marks the curve as changed).
            const auto quiet_curve = [curve] {
                curve->pending = false;
                (void)curve->TakeChanged(0);
                (void)curve->TakeChanged(kPassView);
            };
            // Called before the change and again between the two runs. Without the second call the
            // flag raised by the first refresh could still be there and be read as another one.
            quiet_curve();
            b.Set(c.id, c.value);
            b.Run(k);
            // Taking a flag returns and clears it. View 0 and the passes' own view keep separate
            // flags, and the refresh is recognised by the one of view 0.
            EXPECT_TRUE(curve->TakeChanged(0)) << what << ": refreshed with the pending flag";
            EXPECT_FALSE(b.Need(c.id)->TakeChanged(kPassView)) << what << ": the setting's flag was taken";
            quiet_curve();
            // The setting's flag was taken in the first run, so this run has no reason to refresh
            // the curve.
            b.Run(k);
            EXPECT_FALSE(curve->TakeChanged(0)) << what << ": nothing pending on the next run";
        }
}

// ---------------------------------------------------------------------------
// Deprecated settings

TEST(FrontPassesDeprecated, HideRequestsFollowTheShowPreferenceInEveryPass) {
    // One list over all the pages of this file, so the rule is checked in each place where a
    // deprecated row is handled.
    const int32_t ids[] = {PARAM_PhaseRotator_EARLY,   PARAM_highpass_precise_filter_2019,
                           PARAM_EQ_PEQ_legacy,        PARAM_NCME_no_symmetry,
                           PARAM_AUTOEQ_immediate_attack, PARAM_NATURALDYNAMICS_compensate_for_band_distance,
                           PARAM_LLB_no_symmetry,      PARAM_LLB_symmetric_release_threshold_autopow2,
                           PARAM_Llb_PEQ_legacy};
    for (bool show : {false, true}) {
        // The preference goes in through the constructor because it is part of the sources the
        // passes are given.
        Front b(show);
        for (PassKind k : kAllPasses) {
            // The first flag starts as the opposite of the expected hide request, so each pass has
            // to write it.
            for (int32_t id : ids) b.Need(id)->SetHideFlags(show, false);
            b.Run(k);
            for (int32_t id : ids)
                EXPECT_EQ(b.Need(id)->hide_request, !show)
                    << identifier_name(id) << " show " << show << " pass " << pass_letter(k);
        }
    }
}

// ---------------------------------------------------------------------------
// Auto EQ and Natural Dynamics: bands

struct BandPages {
    // Describes the band pages of one module, so the band tests can run over Auto EQ and Natural
    // Dynamics with the same code.
    const char* name;
    const char* prefix;  // of the bands page rows
    int32_t main_switch, count, graph;
    // Here the identifier of band k is the first one plus k. Families without consecutive
    // identifiers go through Band instead.
    std::vector<int32_t> families;  // band 0 of per-band families made by loops (consecutive)
    int32_t frequency0;
    // Puts the identifier name together and looks it up. With the prefix PARAM_NCME_, "Label" and
    // 3, it searches for PARAM_NCME_Label_band3; a misspelled part is reported by id_of.
    int32_t Band(const char* what, int k) const { return id_of(std::string(prefix) + what + "_band" + std::to_string(k)); }
    int32_t Label(int k) const { return Band("Label", k); }
    // Belongs to the crossover between band k and band k + 1, so it exists for bands 0 to 7 only.
    int32_t RightSteepness(int k) const { return Band("steepness_right", k); }
    int32_t Tops(int k) const { return Band("wavessquaredvalue", k); }
};
const BandPages kAutoEq{"Auto EQ",
                        "PARAM_NCME_",
                        PARAM_NCME_on,
                        PARAM_NCME_Bands,
                        ID_NCME_GRAPH,
                        {ID_NCME_OutBar_band0, PARAM_NCME_monitor_band0, PARAM_NCME_threshold_band0,
                         PARAM_NCME_amplification_out_band0, PARAM_NCME_itu1770_bass_band0,
                         PARAM_NCME_gate_recovery_max_speed_db_per_second_band0, PARAM_NCME_Freq_band0},
                        PARAM_NCME_Freq_band0};
// Several families of this module carry the prefix PARAM_Expander_, so they cannot be built from
// the prefix member and are listed by their first identifier.
const BandPages kNaturalDynamics{
    "Natural Dynamics",
    "PARAM_NATURALDYNAMICS_",
    PARAM_NATURALDYNAMICS_On,
    PARAM_NATURALDYNAMICS_Bands,
    ID_NATURALDYNAMICS_GRAPH,
    {ID_NATURALDYNAMICS_OutBar_band0, PARAM_NATURALDYNAMICS_monitor_band0, PARAM_Expander_DynamicsDetection_band0,
     PARAM_Expander_NewMax_band0, PARAM_Expander_PunchRiseTime_band0, PARAM_Expander_SmoothRight_band0,
     PARAM_NATURALDYNAMICS_lookahead_band0, PARAM_NATURALDYNAMICS_PEAK_bass_pow_band0, PARAM_NATURALDYNAMICS_Freq_band0},
    PARAM_NATURALDYNAMICS_Freq_band0};

// With a count of 3, the rows of bands 0 to 2 are visible, but the right steepness only for bands
// 0 and 1, since three bands have two crossovers. With a count of 1 there is no crossover at all,
// so the graph is hidden too.
TEST(FrontPassesBands, BandCountShowsItsBandsInEveryPass) {
    for (const BandPages* p : {&kAutoEq, &kNaturalDynamics})
        for (int count : {1, 3, 9}) {
            std::vector<Shown> expected{{p->graph, count > 1}};
            for (int k = 0; k < 9; ++k) {
                for (int32_t first : p->families) expected.push_back({first + k, k < count});
                expected.push_back({p->Label(k), k < count});
                // Nine bands have eight crossovers, so band 8 is skipped; its name would not be
                // found.
                if (k < 8) expected.push_back({p->RightSteepness(k), k < count - 1});
            }
            expect_visible_in_every_pass({{p->count, double(count)}}, expected,
                                         std::string(p->name) + " bands " + std::to_string(count));
        }
}

// The switch exchanges two things: on shows the tops of the bands in use, off shows the flat
// response row. A count of 3 makes band 2 the last one in use, and band 3 has to stay hidden for
// both positions of the switch.
TEST(FrontPassesBands, BandTopsAndFlatResponseFollowTheFlatTopsSwitch) {
    struct Pair {
        const BandPages* pages;
        int32_t tops, flat;
    };
    for (const Pair& p : {Pair{&kAutoEq, PARAM_NCME_wavessquared, PARAM_NCME_flat_frequency_response_new},
                          Pair{&kNaturalDynamics, PARAM_NATURALDYNAMICS_wavessquared,
                               PARAM_NATURALDYNAMICS_flat_frequency_response}})
        for (int on : {0, 1})
            expect_visible_in_every_pass({{p.tops, double(on)}, {p.pages->count, 3}},
                                         {{p.flat, on == 0},
                                          {p.pages->Tops(0), on == 1},
                                          {p.pages->Tops(2), on == 1},
                                          {p.pages->Tops(3), false}},
                                         std::string(identifier_name(p.tops)) + " " + std::to_string(on));
}

// The label is written text, not a live view of the slider: load and store write it, rounded to
// whole hertz, so 1234.4 gives 1234 and 2000.6 gives 2001.
TEST(FrontPassesBands, LabelsShowTheFrequencyAsLoadedOrWritten) {
    for (const BandPages* p : {&kAutoEq, &kNaturalDynamics}) {
        Front b;
        // A reference into the record itself, so the assignment below changes what the load pass
        // reads. Setting the widget instead would be lost, because the load overwrites it.
        MultibandSettings& c = p == &kAutoEq ? b.settings->auto_eq.compressor : b.settings->natural_dynamics.compressor;
        c.Freq_band[3] = 1234.4f;
        b.Run(PassKind::Load);
        EXPECT_STREQ(b.Text(p->Label(3)), "1234 Hz") << p->name;
        b.Set(p->frequency0 + 3, 2000.6);
        b.Run(PassKind::Store);
        EXPECT_STREQ(b.Text(p->Label(3)), "2001 Hz") << p->name;
        // The state and status passes leave the label alone.
        b.Set(p->frequency0 + 3, 3000.0);
        // The slider stands at 3000 during these two runs, so a pass that wrote the label would be
        // caught by the text changing from 2001.
        b.Run(PassKind::State);
        b.Run(PassKind::Status);
        EXPECT_STREQ(b.Text(p->Label(3)), "2001 Hz") << p->name;
    }
}

// The warning is linked to the list by the passes, not once when the page is built, so it is
// checked after each pass alone.
TEST(FrontPassesBands, BandCountChoicesRaiseTheirWarningInEveryPass) {
    for (PassKind k : kAllPasses) {
        Front b;
        // The value -1 removes the link first; a pass that does not set it leaves -1 behind and
        // fails.
        for (int32_t id : {PARAM_NCME_Bands, PARAM_NATURALDYNAMICS_Bands})
            static_cast<EnumWidget*>(b.Need(id))->linked_warning = -1;
        b.Run(k);
        EXPECT_EQ(static_cast<EnumWidget*>(b.Need(PARAM_NCME_Bands))->linked_warning, PARAM_WARNING_NCMEBANDS)
            << pass_letter(k);
        EXPECT_EQ(static_cast<EnumWidget*>(b.Need(PARAM_NATURALDYNAMICS_Bands))->linked_warning, PARAM_WARNING_NDBANDS)
            << pass_letter(k);
    }
}

// Pass D keeps the crossover frequencies in order after a change of one band.
TEST(FrontPassesBands, CrossoverOrderingTable) {
    // The inputs are the band count, the band to change, its new value and whether its change
    // flags stay raised; expect is the frequency after the status pass.
    struct Case {
        int count, band;
        double value;
        bool flagged;
        double expect;
    };
    // Start frequencies 100, 250, 600, 1500, 4000, 6000, 9000, 12000, 16000.
    const Case cases[] = {
        {9, 3, 500, true, 600},      // below band 2: raised to it
        {9, 3, 5000, true, 4000},    // above band 4: lowered to it
        {9, 3, 600, true, 600},      // equal to band 2: stays there
        {9, 3, 500, false, 500},     // flags clear: not compared
        {4, 3, 5000, true, 5000},    // highest band in use: only the band below counts
        {4, 5, 3000, true, 4000},    // above the count: still kept above the band below
        {9, 0, 300, true, 250},      // lowest band: only the band above counts
        {9, 8, 11000, true, 12000},  // highest band: only the band below counts
    };
    for (const BandPages* p : {&kAutoEq, &kNaturalDynamics})
        for (const Case& c : cases) {
            Front b;
            b.Set(p->count, c.count);
            // Brings widgets and record to the same values, which the comparison of the untouched
            // bands below needs.
            b.Sync();
            b.Run(PassKind::Status);  // takes the flags of the settling runs
            const int32_t id = p->frequency0 + c.band;
            b.Set(id, c.value);
            // Clears the flags that Set has raised, so the value looks settled. The 500 of that
            // row then stays although it lies below the 600 of band 2, which shows that the
            // ordering reacts to changes only.
            if (!c.flagged) b.Quiet(id);
            b.Run(PassKind::Status);
            const std::string what = std::string(p->name) + " bands " + std::to_string(c.count) + " band " +
                                     std::to_string(c.band) + " value " + std::to_string(c.value);
            EXPECT_FLOAT_EQ(static_cast<float>(b.V(id)), static_cast<float>(c.expect)) << what;
            // The corrected value is loaded without raising the flag. If it were raised, the next
            // run would take the correction for another change by the user.
            EXPECT_FALSE(b.Need(id)->TakeChanged(kPassView)) << what << ": the load is no user change";
            // The record still holds the frequencies from before the change for the other bands,
            // so it serves as the reference for what must not have moved.
            const float* stored = p == &kAutoEq ? b.settings->auto_eq.compressor.Freq_band
                                                : b.settings->natural_dynamics.compressor.Freq_band;
            // A correction moves the changed band to its neighbour and not the neighbour out of
            // the way, so the other eight have to match exactly as stored.
            for (int k = 0; k < 9; ++k) {
                if (k == c.band) continue;
                EXPECT_FLOAT_EQ(static_cast<float>(b.V(p->frequency0 + k)), stored[k])
                    << what << ": band " << k << " untouched";
            }
        }
}

// These two rows are not connected to a setting: the store takes their changed flags without
// keeping the value, and the load sets them to 0 whatever the user has entered.
TEST(FrontPassesAutoEq, ConstantRowsLoadZeroAndStoreNothing) {
    Front b;
    b.Set(PARAM_NCME_flat_frequency_response, 0.5);
    b.Set(PARAM_NCME_HIDEMEDIAN, 1);
    // The store goes first: it has to take the flags raised by the two calls above, which the load
    // could otherwise hide.
    b.Run(PassKind::Store);
    EXPECT_FALSE(b.Need(PARAM_NCME_flat_frequency_response)->TakeChanged(kPassView)) << "read and dropped";
    EXPECT_FALSE(b.Need(PARAM_NCME_HIDEMEDIAN)->TakeChanged(kPassView)) << "read and dropped";
    b.Run(PassKind::Load);
    EXPECT_EQ(b.V(PARAM_NCME_flat_frequency_response), 0.0);
    EXPECT_EQ(b.V(PARAM_NCME_HIDEMEDIAN), 0.0);
}

// The store pass writes the Auto EQ's settings into the records its
// compressor reads: each row into its own field (a swapped or shared binding
// shows), and the chain's auto equaliser runs on that record.
TEST(FrontPassesAutoEq, StorePassWritesTheAutoEqRecords) {
    Front b;
    DspSettings& S = *b.settings;
    MultibandSettings& m = S.auto_eq.compressor;
    // Pairs a widget with the place in the record where its value must arrive.
    struct Case {
        int32_t id;
        double value;
        // A plain function pointer is enough because the lambdas capture nothing. Each converts
        // its field to double, so flags, counts and floats share one comparison.
        double (*field)(DspSettings&);
    };
    const Case cases[] = {
        {PARAM_NCME_on, 1, [](DspSettings& s) { return double(s.dynamics.auto_eq_on); }},
        {PARAM_NCME_Bands, 7, [](DspSettings& s) { return double(s.auto_eq.compressor.Bands); }},
        {PARAM_NCME_ReleaseMultiplier, 1500,
         [](DspSettings& s) { return double(s.auto_eq.compressor.ReleaseMultiplier); }},
        {PARAM_NCME_effect_strength_band0 + 1, 0.5,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionMix[1]); }},
        {PARAM_NCME_minimum_level_band0 + 1, -9,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionFloor[1]); }},
        {PARAM_NCME_maximum_level_band0 + 2, 3,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionLimit[2]); }},
        {PARAM_NCME_voice_effect_band0 + 4, 0.5,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionVoice[4]); }},
        {PARAM_NCME_threshold_band0 + 3, 65536,
         [](DspSettings& s) { return double(s.auto_eq.gain[3]->level->threshold); }},
        {PARAM_NCME_channel_linking_band0 + 3, 6,
         [](DspSettings& s) { return double(s.auto_eq.gain[3]->channel_linking); }},
        {PARAM_NCME_gate_threshold_hard_band0, 0.25,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionThreshold[0]); }},
        {PARAM_NCME_gate_target_max_speed_db_per_second_band0, 4,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionSpeed[0]); }},
        {PARAM_NCME_gate_recovery_max_speed_db_per_second_band0, 2,
         [](DspSettings& s) { return double(s.auto_eq.compressor.expansionRelease[0]); }},
        {PARAM_NCME_Freq_band4, 3000, [](DspSettings& s) { return double(s.auto_eq.compressor.Freq_band[4]); }},
    };
    // All the values are set before a single store. If two rows wrote to the same field, the later
    // one would overwrite the earlier and one of the comparisons would fail. The fractions used,
    // such as 0.5 and 0.25, are exact in a float, so nothing is lost on the way through the
    // record.
    for (const Case& c : cases) b.Set(c.id, c.value);
    b.Run(PassKind::Store);
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.field(S), c.value) << identifier_name(c.id);
    // The neighbours of the written bands keep their start values.
    EXPECT_EQ(m.expansionLimit[1], 6.0f);
    // Band 1 of the same family was written with -9, so a store that was off by one band would
    // show here.
    EXPECT_EQ(m.expansionFloor[2], -6.0f);
    EXPECT_EQ(m.expansionVoice[3], 0.0f);

    std::unique_ptr<ChainContext> context(new ChainContext());
    // The chain is built from the same record the store has just written, which links the page to
    // the processing.
    context->BuildNormal(nullptr, 0, 0, b.settings, nullptr);
    ASSERT_NE(context->ncme, nullptr);
    // Both pointers must name the same object, so the chain has one auto equaliser reached under
    // two names.
    EXPECT_EQ(context->auto_eq, context->ncme);
    EXPECT_EQ(context->ncme->JobBase(), 80);
}

TEST(FrontPassesAutoEq, OutputDisplayFactorsFollowTheProcessing) {
    struct Case {
        float factor, shown;
    };
    // A quiet NaN stands for a factor that was not computed properly; comparisons with it are
    // false, so a check that only asks for values at or below 0 would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A factor is used if it is finite and above 0, for example 2.5 or 0.25. NaN, 0, -3 and
    // infinity are replaced by 1, which leaves the shown number unscaled.
    for (const Case& c : {Case{2.5f, 2.5f}, Case{0.25f, 0.25f}, Case{nan, 1.0f}, Case{0.0f, 1.0f}, Case{-3.0f, 1.0f},
                          Case{std::numeric_limits<float>::infinity(), 1.0f}})
        for (PassKind k : kAllPasses) {
            Front b;
            // Only band 2 is changed. Band 3 is checked along with it, so a factor applied to the
            // wrong band or to the whole row of bands is noticed.
            b.fields.dyn.aeq.output_display_factor[2] = c.factor;
            b.Run(k);
            EXPECT_FLOAT_EQ(b.Factor(PARAM_NCME_amplification_out_band0 + 2), c.shown) << c.factor << " " << pass_letter(k);
            EXPECT_FLOAT_EQ(b.Factor(PARAM_NCME_amplification_out_band0 + 3), 1.0f) << pass_letter(k);
        }
}

// The main switch, after the Hear gate, enables the band rows. The speech row also needs voice
// detection to be on, and the two gate speeds need a silence threshold above its "off" end.
TEST(FrontPassesAutoEq, EnabledStatesFollowSwitchVoiceAndGate) {
    struct Case {
        int on;
        int32_t hear_stage;  // 99: Hear off
        bool voice_page, voice;
        float gate;  // silence threshold of band 0; 0.015625: "off"
        bool band, monitor, speech, gate_speeds;
    };
    // Rows two and three differ in the voice switch alone, and so does the expected speech row. In
    // the last row the switch is ticked, but stage 19 gates it, and the result is the same as with
    // the switch off.
    const Case cases[] = {
        {1, 99, false, false, 0.015625f, true, true, false, false},
        {1, 99, true, true, 0.1f, true, true, true, true},
        {1, 99, true, false, 0.1f, true, true, false, true},
        {0, 99, true, true, 0.1f, false, false, false, false},
        {1, 19, true, true, 0.1f, false, false, false, false},  // switch disabled by the Hear gate
    };
    for (const Case& c : cases) {
        Front b;
        // Without this page there is no voice widget at all, and the speech row has to be disabled
        // just as with the switch off.
        if (c.voice_page) b.AddOther({{PARAM_VoiceDetection_On, c.voice}}, {});
        b.Set(PARAM_NCME_on, c.on);
        b.Set(PARAM_NCME_gate_threshold_hard_band0, c.gate);
        // Stage 99 stands for Hear off in this table, so one column sets both fields.
        b.fields.hear_active = c.hear_stage != 99;
        b.fields.hear_stage = c.hear_stage;
        b.Run(PassKind::State);
        const std::string what = "on " + std::to_string(c.on) + " stage " + std::to_string(c.hear_stage) +
                                 " voice " + std::to_string(c.voice) + " gate " + std::to_string(c.gate);
        EXPECT_EQ(b.Enabled(PARAM_NCME_threshold_band0), c.band) << what;
        EXPECT_EQ(b.Enabled(PARAM_NCME_Freq_band0), c.band) << what;
        EXPECT_EQ(b.Enabled(PARAM_NCME_gate_threshold_hard_band0), c.band) << what;
        EXPECT_EQ(b.Enabled(PARAM_NCME_monitor_band0), c.monitor) << what;
        EXPECT_EQ(b.Enabled(PARAM_NCME_voice_effect_band0), c.speech) << what;
        EXPECT_EQ(b.Enabled(PARAM_NCME_gate_target_max_speed_db_per_second_band0), c.gate_speeds) << what;
        EXPECT_EQ(b.Enabled(PARAM_NCME_gate_recovery_max_speed_db_per_second_band0), c.gate_speeds) << what;
        EXPECT_FALSE(b.Enabled(PARAM_NCME_threshold_band0 + 8)) << what << ": band 8 is absent";
        // Holds in the rows with the module off as well: a disabled band stays on the page, and
        // only the band count removes it.
        EXPECT_TRUE(b.Shown(PARAM_NCME_threshold_band0)) << what << ": visibility follows the count only";
    }
}

// Coupling decides whether the two sliders are visible, and the main switch then decides whether
// they are enabled. With coupling 0.5 and the module off they are visible but disabled.
TEST(FrontPassesNaturalDynamics, LoosenSlidersFollowBandCoupling) {
    struct Case {
        int on;
        double coupling;
        bool visible, enabled;
    };
    for (const Case& c : {Case{1, 0.0, false, false}, Case{1, 0.5, true, true}, Case{0, 0.5, true, false}}) {
        expect_visible_in_every_pass({{PARAM_NATURALDYNAMICS_On, double(c.on)},
                                      {PARAM_NATURALDYNAMICS_band_coupling, c.coupling}},
                                     {{PARAM_NATURALDYNAMICS_loosen_lowest, c.visible},
                                      {PARAM_NATURALDYNAMICS_loosen_highest, c.visible}},
                                     "coupling " + std::to_string(c.coupling));
        // The helper above works on rigs of its own, so the enabled states need another one with
        // the same setup.
        Front b;
        b.Set(PARAM_NATURALDYNAMICS_On, c.on);
        b.Set(PARAM_NATURALDYNAMICS_band_coupling, c.coupling);
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(PARAM_NATURALDYNAMICS_loosen_lowest), c.enabled) << c.on << " " << c.coupling;
        EXPECT_EQ(b.Enabled(PARAM_NATURALDYNAMICS_loosen_highest), c.enabled) << c.on << " " << c.coupling;
    }
}

// The labels head the slider columns, so they are enabled as soon as one band in use has punch on,
// while the sliders follow the switch of their own band.
TEST(FrontPassesNaturalDynamics, PunchSwitchesEnableTheirSlidersAndTheLabels) {
    struct Case {
        int count;
        int punch_band;  // -1: none
        bool band3_sliders, labels;
    };
    // In the third row band 3 has punch on, but a count of 3 covers bands 0 to 2, so the switch
    // has no effect on sliders or labels. In the fourth row band 0 enables the labels while the
    // sliders of band 3 stay disabled.
    for (const Case& c : {Case{9, 3, true, true}, Case{9, -1, false, false}, Case{3, 3, false, false},
                          Case{9, 0, false, true}}) {
        Front b;
        b.Set(PARAM_NATURALDYNAMICS_On, 1);
        b.Set(PARAM_NATURALDYNAMICS_Bands, c.count);
        if (c.punch_band >= 0) b.Set(PARAM_Expander_PunchOn_band0 + c.punch_band, 1);
        b.Run(PassKind::State);
        const std::string what = "bands " + std::to_string(c.count) + " punch " + std::to_string(c.punch_band);
        for (int32_t first : {PARAM_Expander_PunchMultiply_band0, PARAM_Expander_PunchSubtract_band0,
                              PARAM_Expander_PunchRiseTime_band0, PARAM_Expander_PunchSpreadTime_band0,
                              PARAM_Expander_BigSpikeRemoval_band0}) {
            EXPECT_EQ(b.Enabled(first + 3), c.band3_sliders) << what << " " << identifier_name(first + 3);
            // Band 2 has punch off in each of the cases, so its sliders show whether a neighbour's
            // switch leaks into the wrong band.
            EXPECT_FALSE(b.Enabled(first + 2)) << what;
        }
        for (int32_t id : {ID_Expander_PunchMultiply_label, ID_Expander_PunchSubtract_label,
                           ID_Expander_PunchRiseTime_label, ID_Expander_PunchSpreadTime_label,
                           ID_Expander_BigSpikeRemoval_label})
            EXPECT_EQ(b.Enabled(id), c.labels) << what << " " << identifier_name(id);
    }
}

// Of the types tried, only 0 disables the block size, as peak detection has no averaging block.
// The rows with PEAK in their names stay enabled for all four types, so they must not be tied to
// the detection type.
TEST(FrontPassesNaturalDynamics, PeakDetectionDisablesTheRmsBlockSize) {
    struct Case {
        int type;
        bool rms;
    };
    for (const Case& c : {Case{0, false}, Case{9, true}, Case{10, true}, Case{5, true}}) {
        Front b;
        b.Set(PARAM_NATURALDYNAMICS_On, 1);
        // Band 1 is used instead of band 0, so a rule that reads the type of the first band for
        // each of them fails.
        b.Set(PARAM_NATURALDYNAMICS_DetectionType_band0 + 1, c.type);
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(PARAM_NATURALDYNAMICS_RMS_block_size_band0 + 1), c.rms) << c.type;
        EXPECT_TRUE(b.Enabled(PARAM_NATURALDYNAMICS_PEAK_base_value_band0 + 1)) << c.type;
        EXPECT_TRUE(b.Enabled(PARAM_NATURALDYNAMICS_PEAK_bass_pow_band0 + 1)) << c.type;
    }
}

// The state pass walks the rows in page order, so a row placed before the switch sees the enabled
// state from the previous run. Moving a row across the switch therefore changes when it reacts.
TEST(FrontPassesNaturalDynamics, HeadingsBeforeTheSwitchFollowItOneRunLate) {
    Front b;
    b.Set(PARAM_NATURALDYNAMICS_On, 1);
    // Lets the headings catch up with the switch, so the lag seen below comes from the gate alone.
    b.Sync();
    EXPECT_TRUE(b.Enabled(ID_OPEN_NATURALDYNAMICS_Compatibility));
    EXPECT_TRUE(b.Enabled(ID_NATURALDYNAMICS_MAIN));
    // The Hear gate disables the switch: the rows after it at once, the
    // headings before it on the next run.
    b.fields.hear_active = 1;
    b.fields.hear_stage = 14;
    b.Run(PassKind::State);
    EXPECT_FALSE(b.Enabled(PARAM_NATURALDYNAMICS_On));
    EXPECT_FALSE(b.Enabled(ID_NATURALDYNAMICS_MAIN_BANDS_DETAILS2));
    EXPECT_TRUE(b.Enabled(ID_OPEN_NATURALDYNAMICS_Compatibility));
    EXPECT_TRUE(b.Enabled(ID_NATURALDYNAMICS_MAIN));
    b.Run(PassKind::State);
    EXPECT_FALSE(b.Enabled(ID_OPEN_NATURALDYNAMICS_Compatibility));
    EXPECT_FALSE(b.Enabled(ID_NATURALDYNAMICS_MAIN));
    EXPECT_TRUE(b.Enabled(ID_OPEN_NATURALDYNAMICS_OVERVIEW_BANDS)) << "always enabled";
}

// ---------------------------------------------------------------------------
// Low Level Boost

TEST(FrontPassesLowLevelBoost, SpeedThresholdDisplayFactors) {
    // One speed and the display factors expected for the attack and the release threshold.
    struct Case {
        float speed, attack_factor, release_factor;
    };
    // The attack factor is 7500 / speed with the speed held at 0.003 or more, the release factor
    // 1260 / speed with the speed held at 0.0018 or more. Example: 0.5 gives 15000 and 2520. At
    // 0.0018 the attack is already at its limit of 7500 / 0.003 = 2500000, while the release
    // reaches 1260 / 0.0018 = 700000, its own limit, so 0.0015 and 0.001 give the same pair.
    const Case cases[] = {
        {0.001f, 2500000.0f, 700000.0f},  {0.0015f, 2500000.0f, 700000.0f},
        {0.0018f, 2500000.0f, 1260.0f / 0.0018f}, {0.003f, 7500.0f / 0.003f, 420000.0f},
        {0.006f, 1250000.0f, 210000.0f},  {0.5f, 15000.0f, 2520.0f},
        {1.5f, 5000.0f, 840.0f},
    };
    for (const Case& c : cases) {
        Front b;
        // Both speeds get the same value and go into the record, not the sliders, since the first
        // pass loads the sliders from there.
        b.settings->gain_2_level.downspeed = c.speed;
        b.settings->gain_2_level.upspeed = c.speed;
        for (PassKind k : kAllPasses) {
            // Reset to 1 before each run, a factor not found in the table, so each pass has to set
            // both again.
            b.F(PARAM_Llb_attackSpeedThreshold)->SetDisplayFactor(1.0f);
            b.F(PARAM_Llb_releaseSpeedThreshold)->SetDisplayFactor(1.0f);
            b.Run(k);  // pass A first: the speeds come from the fields
            EXPECT_FLOAT_EQ(b.Factor(PARAM_Llb_attackSpeedThreshold), c.attack_factor) << c.speed << " " << pass_letter(k);
            EXPECT_FLOAT_EQ(b.Factor(PARAM_Llb_releaseSpeedThreshold), c.release_factor)
                << c.speed << " " << pass_letter(k);
        }
    }
}

// The gate ends up as the larger of the two thresholds: 500 and 0.5 are raised to 1000, 2000
// stays, and an equal value is left as it is.
TEST(FrontPassesLowLevelBoost, GateNeverStaysBelowTheHardThreshold) {
    struct Case {
        float hard, gate, expect;
    };
    for (const Case& c : {Case{1000, 500, 1000}, Case{1000, 2000, 2000}, Case{1000, 1000, 1000}, Case{1000, 0.5f, 1000}})
        for (PassKind k : kAllPasses) {
            Front b;
            b.Set(PARAM_Llb_gate_threshold_hard, c.hard);
            b.Set(PARAM_Llb_gate, c.gate);
            // The load pass overwrites the sliders from the record, so for this pass the values
            // have to be in the record too, or it would work on the start values.
            if (k == PassKind::Load) {
                b.settings->gain_2.gate_threshold_hard = c.hard;
                b.settings->gain_2_level.gate = c.gate;
            }
            b.Run(k);
            EXPECT_FLOAT_EQ(b.F(PARAM_Llb_gate)->value, c.expect) << c.gate << " " << pass_letter(k);
        }
    // The store writes the gate as it stood; the raised value one run later.
    Front b;
    b.Set(PARAM_Llb_gate_threshold_hard, 1000);
    b.Set(PARAM_Llb_gate, 500);
    // Writing comes before raising within the run, so record and slider differ until the next
    // store.
    b.Run(PassKind::Store);
    EXPECT_EQ(b.settings->gain_2_level.gate, 500.0f);
    EXPECT_EQ(b.F(PARAM_Llb_gate)->value, 1000.0f);
    b.Run(PassKind::Store);
    EXPECT_EQ(b.settings->gain_2_level.gate, 1000.0f);
}

// The gate counts as in use when either threshold is above its off end. The automatic switch is
// then visible if the rms size is above 0, and the speed slider is visible unless that switch is
// both visible and on.
TEST(FrontPassesLowLevelBoost, GateSpeedRowsFollowGateUseAndRmsSize) {
    struct Case {
        float hard, gate;
        int rms, auto_speed;
        bool auto_visible, auto_enabled, speed_visible, speed_enabled;
    };
    // The third row has the switch on but rms size 0: the switch is hidden and must not hide the
    // slider as well, or no speed control would be left. In the fourth row the size is 5, so the
    // same switch takes effect and the slider goes. With the module on, enabled and visible agree
    // in all seven rows.
    const Case cases[] = {
        {0, 0, 5, 1, false, false, false, false},           // no gate in use
        {0, 0, 0, 0, false, false, false, false},
        {1000, 0, 0, 1, false, false, true, true},          // rms 0: the switch does not count
        {1000, 2000, 5, 1, true, true, false, false},       // the switch takes over the speed
        {1000, 2000, 5, 0, true, true, true, true},
        {0.1f, 2000, 1, 0, true, true, true, true},          // gate in use, hard threshold off
        {0.1f, 2000, 1, 1, true, true, false, false},
    };
    for (const Case& c : cases) {
        const std::string what = "hard " + std::to_string(c.hard) + " gate " + std::to_string(c.gate) + " rms " +
                                 std::to_string(c.rms) + " switch " + std::to_string(c.auto_speed);
        expect_visible_in_every_pass({{PARAM_Llb_on, 1},
                                      {PARAM_Llb_gate_threshold_hard, c.hard},
                                      {PARAM_Llb_gate, c.gate},
                                      {PARAM_Llb_rms_size, double(c.rms)},
                                      {PARAM_Llb_max_gate_speed, double(c.auto_speed)}},
                                     {{PARAM_Llb_max_gate_speed, c.auto_visible}, {PARAM_Llb_gate_speed, c.speed_visible}},
                                     what);
        Front b;
        b.Set(PARAM_Llb_on, 1);
        b.Set(PARAM_Llb_gate_threshold_hard, c.hard);
        b.Set(PARAM_Llb_gate, c.gate);
        b.Set(PARAM_Llb_rms_size, c.rms);
        b.Set(PARAM_Llb_max_gate_speed, c.auto_speed);
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(PARAM_Llb_max_gate_speed), c.auto_enabled) << what;
        EXPECT_EQ(b.Enabled(PARAM_Llb_gate_speed), c.speed_enabled) << what;
    }
}

// One switch chooses between two sets of release rows; the set not chosen is hidden and disabled,
// so the page does not offer controls of both at once.
TEST(FrontPassesLowLevelBoost, SymmetrySwitchChoosesTheReleaseGroup) {
    for (int legacy : {0, 1}) {
        expect_visible_in_every_pass({{PARAM_LLB_no_symmetry, double(legacy)}},
                                     {{PARAM_Llb_max_release_speedup, legacy == 0},
                                      {PARAM_Llb_covfefe, legacy == 1},
                                      {PARAM_Llb_rms_allow_fast_s_db_band0, legacy == 1}},
                                     "no symmetry " + std::to_string(legacy));
        Front b;
        b.Set(PARAM_Llb_on, 1);
        b.Set(PARAM_LLB_no_symmetry, legacy);
        b.Run(PassKind::State);
        EXPECT_EQ(b.Enabled(PARAM_Llb_max_release_speedup), legacy == 0);
        EXPECT_EQ(b.Enabled(PARAM_Llb_covfefe), legacy == 1);
        EXPECT_EQ(b.Enabled(PARAM_Llb_rms_allow_fast_s_db_band0), legacy == 1);
    }
}

// ---------------------------------------------------------------------------
// Round trip: every bound setting of these pages set to a distinct value,
// stored, overwritten in the widgets and loaded back.

TEST(FrontPassesRoundTrip, EveryBoundSettingComesBack) {
    Front b;
    // The test walks the widgets by position, from the first phase heading to the end of the last
    // Low Level Boost section.
    const int32_t first = b.At(ID_OPEN_PHASE_EFFECTS);
    const int32_t end = b.At(ID_SUBLEVEL_LLB) + 80;
    ASSERT_GE(first, 0);
    // Guards the fixed length of 80 used above: if rows are added to or removed from that last
    // section, the final widget is another one and the test stops here until the number is
    // adjusted.
    ASSERT_EQ(b.model->widgets[end - 1]->id, PARAM_Llb_PEQ_Q_HF);
    // What a widget must hold after the load: a number for most classes, or a whole curve for the
    // parametric widget.
    struct Bound {
        Widget* w;
        double value;
        PeqState curve;
    };
    std::vector<Bound> bound;
    for (int32_t i = first; i < end; ++i) {
        const PageRow* row = b.made[i].row;
        // Rows without a field, or with "-" in its place, have nothing in the record to come back
        // from.
        if (!row->field || std::strcmp(row->field, "-") == 0) continue;
        Widget* w = b.model->widgets[i];
        // Spreads the values from 0.05 to just under 0.95 of the range, away from both ends. For i
        // = 100 the product is 791900, the remainder 900 and the fraction 0.86. As 7919 shares no
        // factor with 1000, neighbouring rows get different fractions, which exposes two rows
        // bound to the same field.
        const double frac = 0.05 + 0.9 * ((i * 7919) % 1000) / 1000.0;
        Bound x{w, 0.0, {}};
        if (dynamic_cast<FloatWidget*>(w)) {
            // Rounded to float at once, because that is the precision in which the slider and the
            // comparison work.
            x.value = static_cast<float>(row->minimum + frac * (row->maximum - row->minimum));
        } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
            x.value = static_cast<double>(n->minimum + (i % (n->maximum - n->minimum + 1)));
            // A value equal to the present one would prove nothing, so it is replaced by one end
            // of the range: the maximum if the widget stands at its minimum, otherwise the
            // minimum.
            if (x.value == static_cast<double>(n->value)) x.value = static_cast<double>(n->value == n->minimum ? n->maximum : n->minimum);
        } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
            OptionList* list = e->GetOptionList();
            // With fewer than two options no different choice could be made, and an empty list
            // would make the remainder below divide by zero.
            ASSERT_TRUE(list && list->Count() > 1) << row->id_name;
            x.value = list->At(i % list->Count()).value;
            // Falls on the present choice, so the next option is taken; the remainder wraps from
            // the last one to the first.
            if (x.value == e->value) x.value = list->At((i + 1) % list->Count()).value;
        } else if (auto* s = dynamic_cast<BoolWidget*>(w)) {
            x.value = s->value ? 0.0 : 1.0;
        } else if (auto* peq = dynamic_cast<PeqWidget*>(w)) {
            // Moves one point to a value from 3 to 9, so the curve differs from the default one
            // that later overwrites it. The complete state is kept, since comparing a single point
            // would miss changes elsewhere.
            ASSERT_TRUE(peq->SetPointFromFloat(0, 3.0f + static_cast<float>(i % 7))) << row->id_name;
            x.curve = peq->value;
        } else {
            // A bound row of a class not handled here would otherwise go untested without notice.
            ADD_FAILURE() << row->id_name << ": bound widget of an unexpected class";
            continue;
        }
        // Curves were already changed in place above and have no single number to load.
        if (!dynamic_cast<PeqWidget*>(w)) pass_fields::load_number(w, x.value);
        bound.push_back(x);
    }
    // Makes sure the loop has found the settings; with an empty list the comparisons below would
    // pass without checking anything.
    ASSERT_GT(bound.size(), 500u);
    // The gate slowdown never loads below the gate freeze.
    for (Bound& x : bound)
        if (x.w->id == PARAM_Llb_gate) x.value = std::max(x.value, b.V(PARAM_Llb_gate_threshold_hard));
    b.Run(PassKind::Store);
    // Changes each widget away from the stored value, so one that the load does not restore is
    // found with the wrong value.
    for (const Bound& x : bound) {
        if (auto* peq = dynamic_cast<PeqWidget*>(x.w)) {
            peq->SetValue(PeqState{});
        } else if (auto* f = dynamic_cast<FloatWidget*>(x.w)) {
            // Going to one end, or to the other if it already stands there, makes the new value
            // differ from the stored one.
            f->SetValue(f->value == f->minimum ? f->maximum : f->minimum);
        } else if (auto* n = dynamic_cast<IntWidget*>(x.w)) {
            n->SetValue(n->value == n->minimum ? n->maximum : n->minimum);
        } else if (auto* s = dynamic_cast<BoolWidget*>(x.w)) {
            s->SetValue(s->value ? 0 : 1);
        } else if (auto* e = dynamic_cast<EnumWidget*>(x.w)) {
            OptionList* list = e->GetOptionList();
            // Takes the first option that differs from the present one; the check for two or more
            // options above ensures there is one.
            for (int32_t k = 0; k < list->Count(); ++k)
                if (list->At(k).value != e->value) {
                    e->SetValue(list->At(k).value);
                    break;
                }
        }
    }
    // From here on the record is the only source of the expected values, so an error in either
    // direction of the binding shows up.
    b.Run(PassKind::Load);
    for (const Bound& x : bound) {
        if (auto* peq = dynamic_cast<PeqWidget*>(x.w)) {
            EXPECT_TRUE(peq->ValuesEqual(peq->value, x.curve)) << identifier_name(x.w->id);
        } else if (dynamic_cast<FloatWidget*>(x.w)) {
            // Both sides are brought to float, as the widget's number is returned as a double.
            // Whole numbers, choices and switches are compared as doubles below, where they are
            // exact.
            EXPECT_EQ(static_cast<float>(pass_fields::widget_number(x.w)), static_cast<float>(x.value))
                << identifier_name(x.w->id);
        } else {
            EXPECT_EQ(pass_fields::widget_number(x.w), x.value) << identifier_name(x.w->id);
        }
    }
}

}  // namespace
