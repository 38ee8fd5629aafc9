// The repair pages (Dehummer, Declipper, Dequantizer, Delossifier, noise
// gate, FM hiss, phase issues), the Processing top page and the speech
// detection page over the real Model with every page: creation (counts,
// order, markers, creation-time rules), the four passes' rule
// tables, a round trip of every bound setting and the walks' end position.
//
// Rules read widgets that the configuration pages make (block size choice,
// CPU limit, "Enable Hear and Difference/Monitor buttons", "Show GUI elements
// that are CPU heavy"); where the Model lacks them, the rig adds plain
// stand-ins in a group of their own after every other page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/option_lists.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"
#include "pages/repair_pass_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace repair_pages_test {

namespace {


// Both ids are part of the range, so a group's size is last minus first plus one. The name is the
// key that ties a row to the generated group table and to the stated counts; it is compared by its
// characters, so a renamed group has to be renamed here too.
struct GroupRange {
    const char* name;
    int32_t first_id;
    int32_t last_id;
};
// The groups of these pages in creation order and their first and last
// widget (the widget counts are the ones the page data states).
constexpr GroupRange kGroups[] = {
    {"repair_top", ID_OPEN_KVX_HOME_NAME, OUTPUT_MP3HOLE_2},
    {"repair_dehummer", ID_SUBLEVEL_PNR, INPUT_DEHUMMER_OUTPUT},
    {"repair_declipper", ID_SUBLEVEL_DECLIPPER, PARAM_DCWAVE_OUT_R},
    {"repair_lossy", ID_SUBLEVEL_DEQUANTIZER, OUTPUT_MP3HOLE},
    {"repair_noise_fm", ID_SUBLEVEL_NOISE, PARAM_FmHiss_fm_delay_median},
    {"repair_phase", ID_SUBLEVEL_STEREO_PHASEERRORS, PARAM_StereoAzimuth_hear},
    {"processing_top", ID_SUBLEVEL_TOP2, ID_r128_normal_level_DBS},
    {"speech_detection", ID_SUBLEVEL_VOICEDETECTION, ID_VOICEDETECTION_BE},
};

// Stand-ins for widgets of other page groups the rules read.
struct Stub {
    int32_t id;
    bool number;  // an integer choice instead of a switch
};
// A widget joins this table when a rule of the tested pages reads it although another page makes
// it. The two switches become BoolWidgets and the two numbers IntWidgets, because the rules and
// tests treat them as such.
constexpr Stub kStubs[] = {{PARAM_GUI_enable_hear_and_difference, false},
                           {OUTPUT_FM_RF_On, false},
                           {PARAM_block_heavy_processing, true},
                           {PARAM_QualityLatency_BlockSize, true}};
void stub_walk(PassWalk& walk) {
    while (!walk.AtEnd()) walk.Skip(walk.Peek()->id);
}
const PageGroup kStubGroup{"stand-ins", {stub_walk, stub_walk, stub_walk, stub_walk}};

struct Rig : kvtest::PageRig {
    // The host starts at choice 12, which is 4096 samples, the same value the constructor selects
    // at its end.
    kvtest::BlockSizeHost block{12};

    // The callback sees the settings and the processing fields before a single widget exists. That
    // is how tests reach creation-time rules: a value set after construction would only be seen by
    // the passes.
    explicit Rig(const std::function<void(DspSettings&, ProcessingFields&)>& adjust = nullptr) {
        if (adjust) adjust(S, P);
        section.Init("FAKE DUMMY", nullptr);
        made = create_processing_pages(*model, *passes, PageSources{settings, &P, &C, false}, index, section);
        passes->host = &block;
        GroupCreation stubs(*passes, kStubGroup);
        for (const Stub& s : kStubs) {
            // A second widget with the same id would compete with the page's own one in lookups by
            // id, so an existing widget is kept.
            if (model->GetWidget(s.id)) continue;
            // The cast gives both branches of the conditional one type; a pointer to IntWidget and
            // a pointer to BoolWidget have no common type on their own. The range 0 to 20 holds
            // the block size choices up to 12 and the CPU limits 3 and 4 used below.
            Widget* w = s.number ? static_cast<Widget*>(new IntWidget(
                                       model.get(), {.views = kProcessingViews, .id = s.id, .minimum = 0,
                                                     .maximum = 20, .value = 0, .format = "%d"}))
                                 : new BoolWidget(model.get(), {.views = kProcessingViews, .id = s.id});
            w->Finish();
            model->AddWidget(w, static_cast<int32_t>(index++));
        }
        // Hear and Difference buttons offered, as a new instance has them;
        // the block size from the host.
        Set(PARAM_GUI_enable_hear_and_difference, 1);
        // With 4096 samples the block size rule turns off neither Delossifier filter; tests that
        // want a smaller block choose it themselves.
        SetBlock(12);
    }

    // The block size choice (7: 128 samples .. 12: 4096 samples).
    void SetBlock(int32_t choice) { block.Select(*model, choice); }

    // Gives null when the id belongs to another kind of widget, so the caller has to pass the id
    // of a switch.
    BoolWidget* B(int32_t id) const { return dynamic_cast<BoolWidget*>(W(id)); }
    // An id that is not a text widget and a text that is null both come back as an empty string. A
    // comparison with the expected wording then fails in the report instead of crashing the test.
    std::string Text(int32_t id) const {
        auto* t = dynamic_cast<StringWidget*>(W(id));
        return t && t->value ? t->value : "";
    }
    // The fields follow the widgets and the enabled states settle (headings
    // that copy a switch's enabled flag lag one state pass behind).
    void Apply(std::initializer_list<std::pair<int32_t, double>> values) {
        // All values are in place before the one Sync, so the rules judge the final combination.
        // Syncing after each value could let a rule react to a state the test never meant, such as
        // a limit that is switched off half way through.
        for (const auto& [id, v] : values) Set(id, v);
        Sync();
    }
};

// One row of an expectation list: a widget id and the enabled state it should have. The rows are
// checked independently of each other.
struct Expect {
    int32_t id;
    bool value;
};
// Uses EXPECT and not ASSERT, so one wrong widget does not hide the others of the same case. The
// text in "what" names the table row, which a failure inside a loop would otherwise not show.
void expect_enabled(const Rig& r, const std::vector<Expect>& expected, const std::string& what) {
    for (const Expect& e : expected) EXPECT_EQ(r.Enabled(e.id), e.value) << what << ": " << identifier_name(e.id);
}

// ---------------------------------------------------------------------------
// Frame

TEST(RepairPagesFrame, TheCreatorMakesTheStatedWidgetsWithTheMarkersInPlace) {
    Rig r;
    int32_t total = 0;
    for (const GroupRange& g : kGroups) {
        // The stated size comes from the page data and the measured one from the positions in the
        // Model. A widget added to the creator but not to the page data, or the other way round,
        // makes the two differ for that group.
        const int32_t stated = kvtest::stated_count(g.name);
        EXPECT_GE(stated, 0) << g.name;
        EXPECT_EQ(r.At(g.last_id) - r.At(g.first_id) + 1, stated) << g.name;
        total += stated;
    }
    // Widget 1 to the last, with the section markers the page list puts
    // between these groups.
    int32_t markers = 0;
    // Markers count only between the first and the last of the groups above. The flag rises at the
    // first group's step and the loop ends at the last group's step, so a marker before or after
    // that stretch cannot spoil the sum.
    bool inside = false;
    for (int32_t k = 0; k < generated_page_list_count(); ++k) {
        const PageListStep& step = generated_page_list()[k];
        if (step.kind == PageListStep::Group) {
            const char* name = generated_groups()[step.group].name;
            if (std::strcmp(name, kGroups[0].name) == 0) inside = true;
            if (std::strcmp(name, kGroups[std::size(kGroups) - 1].name) == 0) break;
        } else if (step.kind == PageListStep::Marker && inside) {
            markers++;
        }
    }
    // The span runs from the first widget of the first group to the last widget of the last group.
    // It equals the group sizes plus the markers only if nothing else was created in between.
    EXPECT_EQ(r.At(ID_VOICEDETECTION_BE) - r.At(ID_OPEN_KVX_HOME_NAME) + 1, total + markers);
    const int32_t first = r.At(ID_OPEN_KVX_HOME_NAME);
    // Fixed places catch two errors that cancel out in the sum, such as one group a widget too
    // long and the next one too short. The distance between two entries is the number of widgets
    // from one to the other: 54 - 17 = 37 from the Dehummer heading up to the Declipper heading.
    const struct {
        int32_t id;
        int32_t number;  // 1-based place in the repair creator's order
    } places[] = {{ID_BEGIN_AUDIOFM_START, 14},    {ID_BEGIN_AUDIO_START, 15},       {ID_BEGIN_REPAIR_START, 16},
                  {ID_SUBLEVEL_PNR, 17},           {ID_SUBLEVEL_DECLIPPER, 54},      {ID_SUBLEVEL_DEQUANTIZER, 126},
                  {ID_SUBLEVEL_NOISE, 177},        {ID_OPEN_FMNOISE, 208},           {ID_SUBLEVEL_STEREO_PHASEERRORS, 220},
                  {ID_BEGIN_REPAIR_END, 241},      {ID_BEGIN_PROCESSING_START, 242}, {ID_SUBLEVEL_TOP2, 243},
                  {ID_SUBLEVEL_VOICEDETECTION, 279}};
    for (const auto& p : places) EXPECT_EQ(r.At(p.id) - first + 1, p.number) << identifier_name(p.id);
    // The noise gate band rows: level, label, meter per band, bands 1..7.
    for (int32_t n = 1; n <= 7; ++n) {
        // Band 1 starts 10 widgets after the noise heading and each band takes three. For band 7
        // this gives 10 + 18 = 28, so its meter lies 30 after the heading: place 177 + 30 = 207,
        // right before ID_OPEN_FMNOISE at 208.
        const int32_t at = r.At(ID_SUBLEVEL_NOISE) + 10 + 3 * (n - 1);
        EXPECT_EQ(r.model->widgets[at]->id, PARAM_NoiseGate_Band1 + n - 1);
        EXPECT_EQ(r.model->widgets[at + 1]->id, PARAM_NoiseGate_Label_Band1 + n - 1);
        EXPECT_EQ(r.model->widgets[at + 2]->id, PARAM_NoiseGate_OutBar_Band1 + n - 1);
    }
    // Pins the last id of each of the three series. Code that reaches a band by adding its number
    // to the first id, as these tests do, relies on seven consecutive ids: with band 7 at 224,
    // band 1 has to be 218.
    EXPECT_EQ(PARAM_NoiseGate_Band1 + 6, 224);
    EXPECT_EQ(PARAM_NoiseGate_Label_Band1 + 6, 13546);
    EXPECT_EQ(PARAM_NoiseGate_OutBar_Band1 + 6, 10339);
}

// Every walk crosses these groups without a drift, whatever the switches
// say, and the processing pages follow the last of them directly.
TEST(RepairPagesFrame, EveryWalkEndsOnTheFirstWidgetOfTheProcessingPages) {
    Rig probe;
    const auto& groups = probe.passes->Groups();
    // Starting at the size of the list stands for "not found". The ASSERT below then stops the
    // test both when the group does not exist and when nothing follows it, before either index is
    // used.
    size_t last = groups.size();
    for (size_t k = 0; k < groups.size(); ++k)
        if (std::strcmp(groups[k].group->name, "speech_detection") == 0) last = k;
    ASSERT_LT(last + 1, groups.size());
    // The end of a group is the position after its last widget, hence the + 1. The next group's
    // first position must be the same number, which leaves no room for a stray widget between
    // them.
    EXPECT_EQ(groups[last].end, static_cast<uint32_t>(probe.At(ID_VOICEDETECTION_BE) + 1));
    EXPECT_EQ(groups[last + 1].first, groups[last].end);
    EXPECT_STREQ(groups[last + 1].group->name, "phase_effects");
    // Runs once with the main switches off and once with them on, each time on a new rig. A rule
    // that skips widgets when its module is off must still move the walk past them, and style 1
    // brings in the three extra top switches.
    for (int on = 0; on <= 1; ++on) {
        Rig r;
        r.Apply({{PARAM_pnr_on, double(on)},
                 {PARAM_declipper_on, double(on)},
                 {PARAM_Delossifier_SpectralHole_reconstruct_top_type, on ? 1.0 : 0.0},
                 {PARAM_NoiseEnabled, double(on)},
                 {PARAM_VoiceDetection_On, double(on)}});
        for (PassKind k : kAllPasses) EXPECT_NO_THROW(r.Run(k)) << pass_letter(k);
    }
}

// Compares characters, not pointers: the name in the generated table and the one in the table
// above are separate strings. Passed on as a filter, so the round trip leaves the groups of other
// pages out.
bool is_ours(const char* group) {
    for (const GroupRange& g : kGroups)
        if (std::strcmp(g.name, group) == 0) return true;
    return false;
}

// Every bound setting: the widget's value reaches its field in the store pass
// and comes back in the load pass; a second store changes nothing.
TEST(RepairPagesFrame, LoadStoreLoadRoundTripOverEveryBoundSetting) {
    // The manifests are filled from this rig's own settings, fields and configuration, the same
    // records the passes below read and write. Entries taken from another rig would describe
    // fields these widgets are not bound to.
    Rig r;
    std::vector<FieldManifestEntry> entries;
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (is_ours(generated_groups()[g].name)) generated_groups()[g].manifest(*r.settings, r.P, r.C, entries);
    // Guards the round trip itself: a bound setting that is absent from the manifest would simply
    // not be tried, and the test would pass without covering it.
    kvtest::expect_manifest_has_every_bound_row(entries, is_ours);
    // Two settings are tied to others by rules and would not return the value they were given. The
    // amplifier is put at 0.8, under the 1.0 that means 0 dB, so its limit may stay on.
    kvtest::expect_bound_round_trip(r, entries, [&]() {
        // The post-amplifier rule would switch the limit off above 0 dB; the
        // ITU.1770 field follows the CPU-heavy switch, not its checkbox.
        r.Set(PARAM_PostAmp, 0.8);
        // Copies the checkbox's value into the switch that the field really follows. Both then
        // agree, and the checkbox gets back what it held.
        r.Set(OUTPUT_FM_RF_On, r.V(PARAM_itu1770_Display));
    });
}

// Sections and settings names as the settings files read them, including
// the long name spelled "Differenec".
TEST(RepairPagesFrame, SettingsNamesAndSections) {
    kvtest::BuiltPages b;
    // The expected strings are written out in full because they are what saved settings are
    // matched by. Changing a section, name or key in the pages means that settings saved under the
    // earlier spelling no longer find their widget. Band rows count from zero, so Band1 + 2 is
    // band 3.
    const struct {
        int32_t id;
        const char* section;
        const char* name;
        const char* key;
    } cases[] = {
        {PARAM_pnr_diff, "PNR", "Differenec", "PnDiff"},
        {PARAM_declip_if, "Declipper", "Declip if (type)", "DcIfType"},
        {PARAM_dequanter_sizes, "Dequantizer", "Block sizes", "DqSizes"},
        {PARAM_Delossifier_SpectralHole_Diff, "Delossifier", "Difference", ""},
        {PARAM_NoiseGate_Band1 + 2, "Noise Gate", "Relative noise gate level - Band 3", "NoisLvl3"},
        {PARAM_FmHiss_fm_delay, "FM Hiss", "FM delay", "FmHiHist"},
        {PARAM_StereoAzimuth_hear, "Stereo", "Hear", "StAzHear"},
        {PARAM_PreAmp, "Common", "Pre amplifier", "MainPreA"},
        {PARAM_QUICK_Density, "Quick adjust", "Density", "QDensity"},
        {PARAM_itu1770_Display, "Common", "Measure ITU.1770", "ITU177On"},
        {PARAM_VoiceDetection_On, "Speech Detection", "Enabled", "VDEnab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b.Section(c.id), c.section) << identifier_name(c.id);
        EXPECT_EQ(b.Name(c.id), c.name) << identifier_name(c.id);
        EXPECT_EQ(b.Key(c.id), c.key) << identifier_name(c.id);
    }
}

// Test settings and switches that settings documents never set.
TEST(RepairPagesFrame, DocumentsLeaveTheTestAndTransientSwitchesAlone) {
    Rig r;
    // Both values of the argument are tried, since a switch that is refused in one mode only would
    // still be changed by the other kind of document.
    for (int32_t id : {PARAM_Delossifier_PreringingKiller_Diff, PARAM_Delossifier_PreringingKiller_Hear,
                       PARAM_DelossifierTestLeftOnly, PARAM_Delossifier_SpectralHole_Diff,
                       PARAM_Delossifier_SpectralHole_reconstruct_top_nearby,
                       PARAM_Delossifier_SpectralHole_reconstruct_top_part, PARAM_itu1770_Display,
                       PARAM_analysis_collect_data, PARAM_analysis_collect_data_add, PARAM_StereoAzimuth_hear}) {
        EXPECT_FALSE(r.W(id)->IsLoadable(true)) << identifier_name(id);
        EXPECT_FALSE(r.W(id)->IsLoadable(false)) << identifier_name(id);
    }
    // The counter-check: an ordinary setting of the same page can be loaded, so the refusals above
    // come from the switches themselves and not from IsLoadable turning down everything.
    EXPECT_TRUE(r.W(PARAM_Delossifier_volume_effect_strength)->IsLoadable(false));
    // The three test switches are kept hidden.
    for (int32_t id : {PARAM_Delossifier_PreringingKiller_Diff, PARAM_Delossifier_PreringingKiller_Hear,
                       PARAM_DelossifierTestLeftOnly})
        EXPECT_FALSE(r.W(id)->visible) << identifier_name(id);
    // The status lines are read-only.
    EXPECT_FALSE(r.W(NOSAVEPARAM_dehummer_status)->IsEditable(0));
    EXPECT_FALSE(r.W(NOSAVEPARAM_stereo_phase_inversion)->IsEditable(0));
}

// ---------------------------------------------------------------------------
// Dehummer

struct DehummerState {
    // The fields go into the settings through set_dehummer: "present" becomes the valid mark of
    // the profile and "matches" the compatible mark of profile 0. Data counts as usable only when
    // both hold and no training is running.
    bool on, collecting, present, matches, continuous;
    const char* text;
};
// The rows fix the order of precedence. Off wins over everything, even over a running training.
// Then comes training, then data that is absent or does not fit, and only with usable data does it
// matter whether learning is continuous.
constexpr DehummerState kDehummerTexts[] = {
    {false, true, true, true, false, "Off."},
    {false, false, true, true, true, "Off."},
    {true, true, true, true, false, "Training..."},
    {true, false, true, false, false,
     "No filter data, please train based on silence with ONLY the disturbing tones present."},
    {true, false, false, true, false,
     "No filter data, please train based on silence with ONLY the disturbing tones present."},
    {true, false, true, true, true, "Filtering based on continuous learning."},
    {true, false, true, true, false, "Filtering based on previous training."},
};

// Writes settings only, so it has an effect at creation when run from the rig's callback. The
// expected text is not part of the settings and stays with the table.
void set_dehummer(DspSettings& S, const DehummerState& c) {
    S.dehummer.on = c.on;
    S.dehummer.collect_data = c.collecting;
    S.dehummer.profile_valid = c.present;
    S.dehummer.profiles[0].compatible = c.matches;
    S.dehummer.continuous = c.continuous;
}

TEST(DehummerPage, StatusTextInEveryPass) {
    for (const DehummerState& c : kDehummerTexts) {
        for (PassKind k : kAllPasses) {
            // A new rig for each state and pass keeps a text written by one pass from being
            // credited to the next.
            Rig r([&](DspSettings& S, ProcessingFields&) { set_dehummer(S, c); });
            // The load brings the switches in line with the fields first. Then the text is
            // spoiled, so the expected wording can only come from the pass under test.
            r.Run(PassKind::Load);
            dynamic_cast<StringWidget*>(r.W(NOSAVEPARAM_dehummer_status))->SetValue("stale");
            r.Run(k);
            EXPECT_EQ(r.Text(NOSAVEPARAM_dehummer_status), c.text) << pass_letter(k) << " " << c.text;
        }
    }
}

// At creation continuous learning is not made yet when the status is written.
TEST(DehummerPage, StatusTextAtCreation) {
    for (const DehummerState& c : kDehummerTexts) {
        Rig r([&](DspSettings& S, ProcessingFields&) { set_dehummer(S, c); });
        // Only the continuous row differs from the table: with usable data and the Dehummer on,
        // the status is written before the continuous switch exists and so names previous
        // training. The other rows never get as far as that question.
        const std::string expected = c.on && !c.collecting && c.present && c.matches
                                         ? "Filtering based on previous training."
                                         : c.text;
        EXPECT_EQ(r.Text(NOSAVEPARAM_dehummer_status), expected) << c.text;
    }
}

// Exactly one training switch shows, both show the collect flag: the plain
// one while no usable data exists, the "add" one once it does.
TEST(DehummerPage, OneTrainingSwitchShowsAndBothShowTheCollectFlag) {
    for (const DehummerState& c : kDehummerTexts) {
        Rig r([&](DspSettings& S, ProcessingFields&) { set_dehummer(S, c); });
        // Running training counts as not usable even if valid data exists. In the third row of the
        // table the plain switch therefore stays visible, and the user can end the training with
        // the same switch that started it.
        const bool usable = c.present && c.matches && !c.collecting;
        auto check = [&](const char* when) {
            EXPECT_EQ(r.Visible(PARAM_analysis_collect_data), !usable) << when << " " << c.text;
            EXPECT_EQ(r.Visible(PARAM_analysis_collect_data_add), usable) << when << " " << c.text;
            EXPECT_EQ(r.V(PARAM_analysis_collect_data), c.collecting ? 1.0 : 0.0) << when;
            EXPECT_EQ(r.V(PARAM_analysis_collect_data_add), c.collecting ? 1.0 : 0.0) << when;
            EXPECT_FALSE(r.W(PARAM_analysis_collect_data)->IsSaved()) << when;
            EXPECT_FALSE(r.W(PARAM_analysis_collect_data_add)->IsSaved()) << when;
        };
        check("created");
        for (PassKind k : kAllPasses) {
            // Puts both switches into the wrong state before each pass. A pass that leaves
            // visibility alone would otherwise succeed on what the pass before it had set.
            r.W(PARAM_analysis_collect_data)->SetVisible(usable);
            r.W(PARAM_analysis_collect_data_add)->SetVisible(!usable);
            r.Run(k);
            check(pass_letter(k));
        }
    }
}

TEST(DehummerPage, TrainingSwitchChangesReachTheCollectFlagAndTheSecondWins) {
    Rig r;
    // Settles the pages first, so no change left over from creation mixes with the ones made
    // below.
    r.Sync();
    r.Set(PARAM_analysis_collect_data, 1);
    // Both switches mirror one flag, so a value alone does not tell which of them was moved. The
    // test therefore sets the change mark together with the value.
    r.W(PARAM_analysis_collect_data)->MarkChanged(kPassView, true);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.S.dehummer.collect_data, 1);
    EXPECT_EQ(r.V(PARAM_analysis_collect_data_add), 1.0) << "both switches show the flag";
    // Both changed between two walks: the second one ends in the flag.
    r.Set(PARAM_analysis_collect_data, 1);
    // The two switches now disagree: plain says 1, "add" says 0. The flag was 1 from the step
    // before, so the 0 found after the store can only come from the second switch, and both must
    // then show it.
    r.Set(PARAM_analysis_collect_data_add, 0);
    r.W(PARAM_analysis_collect_data)->MarkChanged(kPassView, true);
    r.W(PARAM_analysis_collect_data_add)->MarkChanged(kPassView, true);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.S.dehummer.collect_data, 0);
    EXPECT_EQ(r.V(PARAM_analysis_collect_data), 0.0);
    EXPECT_EQ(r.V(PARAM_analysis_collect_data_add), 0.0);
}

TEST(DehummerPage, EnabledStatesFollowTheSwitchDataAndHearButtons) {
    // The text of the state is not looked at here; the rows are about enabled states only.
    struct Case {
        const char* what;
        DehummerState state;
        bool buttons;
    };
    const Case cases[] = {
        {"usable data", {true, false, true, true, false, ""}, true},
        {"data of other settings", {true, false, true, false, false, ""}, true},
        {"no hear buttons", {true, false, true, true, false, ""}, false},
        {"dehummer off", {false, false, true, true, false, ""}, true},
        {"training, continuous", {true, true, true, true, true, ""}, true},
    };
    for (const Case& c : cases) {
        Rig r([&](DspSettings& S, ProcessingFields&) { set_dehummer(S, c.state); });
        // The button switch belongs to another page, so it is set through its widget after
        // creation, while the Dehummer state was already in the settings when the pages were made.
        r.Apply({{PARAM_GUI_enable_hear_and_difference, double(c.buttons)}});
        const DehummerState& s = c.state;
        const bool usable = s.present && s.matches && !s.collecting;
        // Three conditions are kept apart. Hear follows only the button switch, even with the
        // Dehummer off. Clearing depends on data being present, so data of other settings can
        // still be cleared although it cannot be used. Under continuous learning the training
        // switch gives way to the learning time.
        expect_enabled(r,
                       {{PARAM_pnr_diff, s.on && usable && c.buttons},
                        {PARAM_pnr_hear, c.buttons},
                        {PARAM_pnr_min_multiplier, s.on && usable},
                        {PARAM_pnr_sigma_steepness, s.on && usable},
                        {INPUT_DEHUMMER_INPUT, s.on && usable},
                        {INPUT_DEHUMMER_OUTPUT, s.on && usable},
                        {PARAM_PNR_RESET, s.present},
                        {PARAM_analysis_collect_data, s.on && !s.continuous},
                        {PARAM_pnr_continuous_learning_time, s.on && s.continuous},
                        {PARAM_pnr_analysis_ignore_lowest_values, s.on},
                        {ID_OPEN_PNR, true}},
                       c.what);
    }
}

TEST(DehummerPage, LocationHeadingFollowsThePlaceInEveryPass) {
    // The two headings exclude each other: place 0 shows the first and place 1 the second. Each
    // pass starts from the swapped visibility and has to put it right by itself.
    for (int32_t place : {0, 1}) {
        Rig r([&](DspSettings&, ProcessingFields& P) { P.repair.pnr_after_declipper = place; });
        EXPECT_EQ(r.Visible(ID_OPEN_DEHUMMER_SPECTRA_0), place == 0) << "created";
        EXPECT_EQ(r.Visible(ID_OPEN_DEHUMMER_SPECTRA_1), place == 1) << "created";
        for (PassKind k : kAllPasses) {
            r.W(ID_OPEN_DEHUMMER_SPECTRA_0)->SetVisible(place != 0);
            r.W(ID_OPEN_DEHUMMER_SPECTRA_1)->SetVisible(place != 1);
            r.Run(k);
            EXPECT_EQ(r.Visible(ID_OPEN_DEHUMMER_SPECTRA_0), place == 0) << pass_letter(k);
            EXPECT_EQ(r.Visible(ID_OPEN_DEHUMMER_SPECTRA_1), place == 1) << pass_letter(k);
        }
    }
}

TEST(DehummerPage, ClearTrainingDataDropsTheDataUntilTheDehummerTrainsAgain) {
    Rig r([](DspSettings& S, ProcessingFields&) { set_dehummer(S, {true, false, true, true, false, ""}); });
    // Makes sure there is something to clear; without usable data the later checks would hold even
    // if the button did nothing.
    EXPECT_TRUE(dehummer_data_usable(r.S));
    if (auto* button = dynamic_cast<ButtonWidget*>(r.W(PARAM_PNR_RESET))) {
        // The callback gets the Dehummer settings as its context. This is checked before the call,
        // because the function works on whatever pointer the button holds.
        EXPECT_EQ(button->callback.context, &r.S.dehummer);
        button->callback.function(button->callback.context, 0);
    } else {
        on_clear_training_data(&r.S.dehummer);
    }
    // Both request entries must be raised. The data also has to count as unusable at once, before
    // a pass has run; the Sync after that brings the status text, the button and the training
    // switch in line.
    EXPECT_EQ(r.S.dehummer.reset_request[0], 1);
    EXPECT_EQ(r.S.dehummer.reset_request[1], 1);
    EXPECT_FALSE(dehummer_data_usable(r.S));
    r.Sync();
    EXPECT_EQ(r.Text(NOSAVEPARAM_dehummer_status),
              "No filter data, please train based on silence with ONLY the disturbing tones present.");
    EXPECT_FALSE(r.Enabled(PARAM_PNR_RESET));
    EXPECT_TRUE(r.Visible(PARAM_analysis_collect_data));
}

TEST(DehummerPage, ExternalDataFlagIsClearedByEveryLoadAndNeverStored) {
    Rig r;
    // The switch is set to 1, stored and loaded again. Had the store written it anywhere, the load
    // would bring the 1 back; a 0 shows that it was neither kept in a field nor left standing in
    // the widget.
    r.Set(PARAM_pnr_new_valid_data_available, 1);
    r.Run(PassKind::Store);
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_pnr_new_valid_data_available), 0.0);
}

// A Hear output taken at an early stage greys out the switches behind it.
TEST(RepairPages, ModuleSwitchesFollowTheMonitoredStage) {
    struct Case {
        bool hear;
        int32_t stage;
        bool dehummer, declipper, dequantizer, delossifier, hole, azimuth, noise;
    };
    // The stage counts only while Hear is active, so the first row keeps everything on with stage
    // 0. With Hear on, each later stage frees more switches: the Declipper from the row for stage
    // 1, Dequantizer and Delossifier by stage 3, the phase fixes by stage 6 and the noise gate at
    // stage 7.
    const Case cases[] = {
        {false, 0, true, true, true, true, true, true, true},
        {true, 0, true, false, false, false, false, false, false},
        {true, 1, true, true, false, false, false, false, false},
        {true, 3, true, true, true, true, false, false, false},
        {true, 6, true, true, true, true, true, true, false},
        {true, 7, true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        Rig r;
        // The two fields are written after creation and only the state pass runs, so the result
        // shows that this pass alone is enough to react to a change of the monitored stage.
        r.P.hear_active = c.hear;
        r.P.hear_stage = c.stage;
        r.Run(PassKind::State);
        const std::string what = "hear " + std::to_string(c.hear) + " stage " + std::to_string(c.stage);
        expect_enabled(r,
                       {{PARAM_pnr_on, c.dehummer},
                        {PARAM_declipper_on, c.declipper},
                        {PARAM_dequantizer_on, c.dequantizer},
                        {PARAM_DelossifierEnabled, c.delossifier},
                        {PARAM_StereoAzimuth_Enabled, c.azimuth},
                        {PARAM_StereoFixPhase_on, c.azimuth},
                        {PARAM_StereoImage_PhaseFix_Enabled, c.azimuth},
                        {PARAM_NoiseEnabled, c.noise},
                        {PARAM_FmHiss_on, true}},
                       what);
        // The spectral hole switch also needs its parent module on, so the Delossifier is switched
        // on first. At stage 3 the Delossifier is available but the hole filter is not, which is
        // why the two columns are combined.
        r.Apply({{PARAM_DelossifierEnabled, 1}});
        expect_enabled(r, {{PARAM_Delossifier_SpectralHole_On, c.delossifier && c.hole}}, what);
    }
}

// ---------------------------------------------------------------------------
// Declipper

TEST(DeclipperPage, ChoicesOfDeclipIf) {
    Rig r;
    auto* e = dynamic_cast<EnumWidget*>(r.W(PARAM_declip_if));
    ASSERT_NE(e, nullptr);
    OptionList* list = e->GetOptionList();
    // ASSERT keeps the loop below from reading past the end of a shorter list.
    ASSERT_EQ(list->Count(), 4);
    const char* shown[] = {"Short term", "Long term", "Either", "Both"};
    const char* saved[] = {"1", "2", "3", "4"};
    for (int32_t k = 0; k < 4; ++k) {
        // Values start at 1, not at 0, and the saved text is the digit while the user sees the
        // words. "Either" is thus 3 and "Both" is 4, the numbers the gating test below uses.
        EXPECT_EQ(list->At(k).value, k + 1);
        EXPECT_STREQ(list->At(k).DisplayText(), shown[k]);
        EXPECT_STREQ(list->At(k).ShortText(), saved[k]);
    }
}

TEST(DeclipperPage, NotClippedLevelIsShownAgainstFullScale) {
    Rig r;
    FloatWidget* f = r.F(PARAM_not_clipped_if_below);
    // The value is a sample amplitude with 32768 as full scale, shown as 20 times the base-10
    // logarithm of the ratio: 3276.8 / 32768 = 0.1, which gives -20.0 dB.
    EXPECT_STREQ(f->FormatValue(0, 32768.0f), "0.0 dB");
    EXPECT_STREQ(f->FormatValue(0, 3276.8f), "-20.0 dB");
}

TEST(DeclipperPage, SwitchesGateTheirSettings) {
    struct Case {
        const char* what;
        double on, mp3, samples, tilt, declip_if;
        bool margin, long_margin, tilt_settings, restoration;
    };
    // Each row changes what one rule depends on. The lossy margin needs its switch and a sample
    // count above zero, the long margin needs choice 4, and the tilt settings need tilt detection.
    // In the last row the sub-switches stay on, and still the Declipper's own switch disables
    // everything.
    const Case cases[] = {
        {"all on", 1, 1, 2, 1, 4, true, true, true, true},
        {"no lossy margin without samples", 1, 1, 0, 1, 4, false, true, true, true},
        {"long margin only for Both", 1, 1, 2, 1, 3, true, false, true, true},
        {"no tilt", 1, 0, 2, 0, 4, false, true, false, true},
        {"declipper off", 0, 1, 2, 1, 4, false, false, false, false},
    };
    for (const Case& c : cases) {
        Rig r;
        r.Apply({{PARAM_declipper_on, c.on},
                 {PARAM_declipper_mp3, c.mp3},
                 {PARAM_declipper_mp3_margin_samples, c.samples},
                 {PARAM_tilt_level_detection, c.tilt},
                 {PARAM_declip_if, c.declip_if}});
        expect_enabled(r,
                       {{PARAM_declipper_mp3_margin, c.margin},
                        {PARAM_declip_if_long_margin, c.long_margin},
                        {PARAM_default_center_tilt, c.tilt_settings},
                        {ID_OPEN_DECLIPTILT_EXTRA, c.tilt_settings},
                        {PARAM_declipper_quality, c.restoration},
                        {PARAM_veil_margin, c.restoration},
                        {PARAM_DCWAVE_IN, c.on != 0},
                        {PARAM_DCWAVE_OUT_R, c.on != 0}},
                       c.what);
    }
}

// Scopes and meters that hide while disabled, and the right-channel scopes
// that stay.
TEST(DeclipperPage, HiddenWhileDisabledOrNot) {
    Rig r;
    r.Apply({{PARAM_declipper_on, 0}, {PARAM_declipper_mp3, 0}, {PARAM_tilt_level_detection, 0}});
    // Enabled and visible are separate properties. These widgets lose both when their module is
    // off, while the right-channel scopes in the next loop are disabled and keep their place on
    // the page.
    for (int32_t id : {OUTPUT_DECLIPPER, ID_OPEN_DECLIPANALOG_MORE, ID_OPEN_DECLIPDETECT_SCOPES,
                       ID_OPEN_DECLIPTILT_EXTRA, PARAM_DCWAVE_IN}) {
        EXPECT_FALSE(r.Enabled(id)) << identifier_name(id);
        EXPECT_FALSE(r.Visible(id)) << identifier_name(id);
    }
    for (int32_t id : {PARAM_DCWAVE_IN_R, PARAM_DCWAVE_VEIL_R, PARAM_DCWAVE_OUT_R}) {
        EXPECT_FALSE(r.Enabled(id)) << identifier_name(id);
        EXPECT_TRUE(r.Visible(id)) << identifier_name(id);
        EXPECT_TRUE(r.W(id)->bypass_dependent) << identifier_name(id);
    }
}

// ---------------------------------------------------------------------------
// Dequantizer and Delossifier

TEST(DelossifierPage, BlockSizeHearStageAndCpuLimitGateTheTwoFilters) {
    struct Case {
        const char* what;
        int32_t block;
        int32_t cpu_limit;
        bool cpu_limit_enabled;
        int32_t hear_stage;  // -1: no Hear output
        bool prk, hole;
    };
    // The two filters have different limits. The first needs the full 4096 samples, the second
    // works from 2048. A CPU limit of 4 stops only the second, and only if the limit choice is
    // itself enabled. Hear at stage 3 comes too early for the second filter, at stage 2 for both.
    const Case cases[] = {
        {"4096 samples", 12, 0, true, -1, true, true},
        {"2048 samples", 11, 0, true, -1, false, true},
        {"1024 samples", 10, 0, true, -1, false, false},
        {"CPU limit 4", 12, 4, true, -1, true, false},
        {"CPU limit 3", 12, 3, true, -1, true, true},
        {"CPU limit 4 greyed", 12, 4, false, -1, true, true},
        {"Hear at stage 3", 12, 0, true, 3, true, false},
        {"Hear at stage 2", 12, 0, true, 2, false, false},
    };
    for (const Case& c : cases) {
        Rig r;
        // The CPU page, when the Model has it, enables its limit choice in every
        // state pass before these pages read it: a greyed limit cannot arise.
        if (!c.cpu_limit_enabled && r.model->GetWidget(PARAM_QualityLatency_BlockSize)) continue;
        // With the module itself on, an expected "disabled" below can only come from the block
        // size, the CPU limit or the Hear stage.
        r.Set(PARAM_DelossifierEnabled, 1);
        r.Set(PARAM_block_heavy_processing, c.cpu_limit);
        r.SetBlock(c.block);
        r.P.hear_active = c.hear_stage >= 0;
        r.P.hear_stage = c.hear_stage;
        // The store carries the chosen values into the fields and the first state pass settles the
        // pages. The limit's enabled flag is set only then, because the rule reads that flag from
        // the widget; the second state pass gives the result that is checked.
        r.Run(PassKind::Store);
        r.Run(PassKind::State);
        r.W(PARAM_block_heavy_processing)->SetEnabled(c.cpu_limit_enabled);
        r.Run(PassKind::State);
        expect_enabled(r,
                       {{PARAM_Delossifier_PreringingKiller_Enabled, c.prk},
                        {PARAM_Delossifier_SpectralHole_On, c.hole}},
                       c.what);
    }
}

TEST(DelossifierPage, TopStyleShowsTheThreeTopSwitchesInEveryPass) {
    const int32_t top[] = {PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up,
                           PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter,
                           PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter_stronger};
    // Only style 1 shows the three switches; 0 and 2 both hide them, so a rule that merely tests
    // for "not zero" would fail on style 2. Before each pass the visibility is set to the opposite
    // of what is expected.
    for (int32_t style : {0, 1, 2}) {
        Rig r([&](DspSettings& S, ProcessingFields&) { S.delossifier_hole.reconstruct_top_type = style; });
        for (int32_t id : top) EXPECT_EQ(r.Visible(id), style == 1) << "created, style " << style;
        for (PassKind k : kAllPasses) {
            for (int32_t id : top) r.W(id)->SetVisible(style != 1);
            r.Run(k);
            for (int32_t id : top) EXPECT_EQ(r.Visible(id), style == 1) << pass_letter(k) << " style " << style;
        }
    }
}

TEST(DelossifierPage, TopStyleChoicesKeepTheirOrder) {
    Rig r;
    OptionList* list = dynamic_cast<EnumWidget*>(r.W(PARAM_Delossifier_SpectralHole_reconstruct_top_type))->GetOptionList();
    ASSERT_EQ(list->Count(), 3);
    EXPECT_STREQ(list->At(0).DisplayText(), "Smart, based on audio");
    // Position and value differ: the list runs 1, 0, 2. Code that takes the position in the list
    // for the style would swap the first two choices, and the three top switches would appear for
    // the wrong one.
    EXPECT_EQ(list->At(0).value, 1);
    EXPECT_EQ(list->At(1).value, 0);
    EXPECT_EQ(list->At(2).value, 2);
}

// "Stronger flutter protection" greys out the plain flutter switch from the
// next state pass on (the rule reads it before it is updated).
TEST(DelossifierPage, StrongerFlutterDisablesThePlainOneAPassLater) {
    Rig r;
    r.Apply({{PARAM_DelossifierEnabled, 1},
             {PARAM_Delossifier_SpectralHole_On, 1},
             {PARAM_Delossifier_SpectralHole_reconstruct_top_type, 1},
             {PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up, 1}});
    EXPECT_TRUE(r.Enabled(PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter));
    r.Set(PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter_stronger, 1);
    // Sets up the stale state on purpose: the stronger switch is on but still marked disabled. The
    // first pass reads that mark, leaves the plain switch enabled and then updates the stronger
    // one. The second pass finds it enabled and on, and greys the plain switch out.
    r.W(PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter_stronger)->SetEnabled(false);
    r.Run(PassKind::State);
    EXPECT_TRUE(r.Enabled(PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter)) << "first pass";
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_Delossifier_SpectralHole_reconstruct_top_nearby_slow_up_flutter)) << "next pass";
}

TEST(DelossifierPage, UnboundSwitchesAreClearedByLoadAndNeverStored) {
    Rig r;
    for (int32_t id : {PARAM_Delossifier_SpectralHole_Diff, PARAM_Delossifier_SpectralHole_reconstruct_top_nearby,
                       PARAM_Delossifier_SpectralHole_reconstruct_top_part}) {
        // Checked before the value is changed, so the switches are known to start at 0 and the 0
        // after the load is a real reset from 1.
        EXPECT_EQ(r.V(id), 0.0) << identifier_name(id);
        r.Set(id, 1);
    }
    r.Run(PassKind::Load);
    for (int32_t id : {PARAM_Delossifier_SpectralHole_Diff, PARAM_Delossifier_SpectralHole_reconstruct_top_nearby,
                       PARAM_Delossifier_SpectralHole_reconstruct_top_part})
        EXPECT_EQ(r.V(id), 0.0) << identifier_name(id);
    EXPECT_FALSE(r.W(PARAM_Delossifier_SpectralHole_Diff)->IsSaved());
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_Delossifier_SpectralHole_Diff));
}

// ---------------------------------------------------------------------------
// Noise gate

TEST(NoiseGatePage, BandThresholds) {
    // The threshold is 40.96 times total times band, but not below 0.1. For 0.05 and 0.05 this is
    // 40.96 x 0.0025 = 0.1024, just above the floor; for 0.05 and 0.04 it would be 0.0819, so 0.1
    // is used.
    const struct {
        float total, band, threshold;
    } cases[] = {{1.0f, 1.0f, 40.96f}, {0.01f, 0.1f, 0.1f}, {0.05f, 0.04f, 0.1f}, {0.05f, 0.05f, 0.1024f}};
    for (const auto& c : cases) {
        EXPECT_NEAR(noise_band_threshold(c.total, c.band), c.threshold, 1e-5f) << c.total << " x " << c.band;
        // At creation and in every pass, from the fields.
        Rig r([&](DspSettings&, ProcessingFields& P) {
            P.repair.noise_level = c.total;
            P.repair.noise_band_level[4] = c.band;
        });
        EXPECT_NEAR(r.S.noise_gate.ceiling[4], c.threshold, 1e-5f) << "created";
        for (PassKind k : kAllPasses) {
            // No threshold can be negative, given the floor of 0.1, so a -1 that is still there
            // after the pass means that the pass did not compute the band.
            r.S.noise_gate.ceiling[4] = -1.0f;
            r.Run(k);
            EXPECT_NEAR(r.S.noise_gate.ceiling[4], c.threshold, 1e-5f) << pass_letter(k);
        }
    }
}

TEST(NoiseGatePage, BandSlidersShowTheShareOfTheTotalAndLabelsTheFrequency) {
    Rig r([](DspSettings& S, ProcessingFields& P) {
        P.repair.noise_level = 0.5f;
        S.noise_gate.frequency[1] = 149.6f;
        S.noise_gate.frequency[2] = 149.4f;
    });
    // The label of band 1 takes frequency entry 1 and band 2 takes entry 2, so these entries do
    // not count from zero as the band levels do. The number is rounded and not cut off: 149.6
    // gives 150 and 149.4 gives 149.
    EXPECT_STREQ(r.W(PARAM_NoiseGate_Label_Band1)->english_label, "150 Hz");
    EXPECT_STREQ(r.W(PARAM_NoiseGate_Label_Band1 + 1)->english_label, "149 Hz");
    EXPECT_FLOAT_EQ(r.F(PARAM_NoiseGate_Band1 + 3)->extra_factor, 0.5f);
    // The total level scales what the band sliders show. A new total has to reach all seven
    // sliders in the same store pass, or some bands would be displayed against the old level.
    r.Set(PARAM_NoiseLevel, 2.0);
    r.Run(PassKind::Store);
    for (int32_t n = 0; n < 7; ++n) EXPECT_FLOAT_EQ(r.F(PARAM_NoiseGate_Band1 + n)->extra_factor, 2.0f) << n;
    r.Apply({{PARAM_NoiseEnabled, 0}});
    for (int32_t id : {PARAM_NoiseGate_Band1 + 6, PARAM_NoiseGate_Label_Band1 + 6, PARAM_NoiseGate_OutBar_Band1 + 6})
        EXPECT_FALSE(r.Enabled(id)) << identifier_name(id);
}

// ---------------------------------------------------------------------------
// Phase issues

TEST(PhasePages, PhaseInversionStatusText) {
    // Below 0.001 the phase counts as fine and from 0.999 on as inverted, the limit included. In
    // between the text gives the fraction of 180 degrees, rounded: 0.5 is 90. At 0.9989 it is
    // 179.8, shown as 180, yet still reported as a shift and not as an inversion.
    const struct {
        bool on;
        float fraction;
        const char* text;
    } cases[] = {{true, 0.0005f, "Input phase ok."},
                 {true, 0.0009f, "Input phase ok."},
                 {true, 0.5f, "SHIFTING INPUT PHASE BY 90 DEGREES."},
                 {true, 0.9989f, "SHIFTING INPUT PHASE BY 180 DEGREES."},
                 {true, 0.9995f, "INPUT IS IN ANTI-PHASE, INVERTING."},
                 {true, 0.999f, "INPUT IS IN ANTI-PHASE, INVERTING."},
                 {false, 0.5f, "Off."}};
    for (const auto& c : cases) {
        Rig r([&](DspSettings& S, ProcessingFields& P) {
            S.stereo_matrix[0].phase_fix_on = c.on;
            P.repair.phase_shift_fraction = c.fraction;
        });
        EXPECT_EQ(r.Text(NOSAVEPARAM_stereo_phase_inversion), c.text) << "created " << c.fraction;
        for (PassKind k : kAllPasses) {
            dynamic_cast<StringWidget*>(r.W(NOSAVEPARAM_stereo_phase_inversion))->SetValue("stale");
            r.Run(k);
            EXPECT_EQ(r.Text(NOSAVEPARAM_stereo_phase_inversion), c.text) << pass_letter(k) << " " << c.fraction;
        }
    }
}

TEST(PhasePages, CombinedDifferenceNeedsOneOfTheThreeFixes) {
    // The three bits of the mask cover all eight combinations of the switches; mask 5 is azimuth
    // plus the stereo image phase fix. Only mask 0 may leave the shared Difference button
    // disabled.
    for (int mask = 0; mask < 8; ++mask) {
        Rig r;
        r.Apply({{PARAM_StereoAzimuth_Enabled, double(mask & 1)},
                 {PARAM_StereoFixPhase_on, double((mask >> 1) & 1)},
                 {PARAM_StereoImage_PhaseFix_Enabled, double((mask >> 2) & 1)}});
        EXPECT_EQ(r.Enabled(PARAM_StereoPhaseFilters_diff), mask != 0) << mask;
    }
}

TEST(PhasePages, NewAzimuthLimitRedrawsTheDisplayOnce) {
    Rig r;
    r.Sync();
    Widget* display = r.W(OUTPUT_AZIMUTH);
    // Wipes the marks that creation and the Sync left for the views. Without this the first check
    // would see an old redraw request and not one caused by the pass.
    for (bool& c : display->changed) c = false;
    r.Run(PassKind::State);
    EXPECT_FALSE(display->changed[0]) << "no change, no redraw";
    r.W(PARAM_StereoLimitAzimuth)->MarkChanged(kPassView, true);
    r.Run(PassKind::Status);
    EXPECT_TRUE(display->changed[0]);
    for (bool& c : display->changed) c = false;
    // The display's marks were cleared again just before, so this second pass would set one anew
    // if the change mark on the limit were still there.
    r.Run(PassKind::Status);
    EXPECT_FALSE(display->changed[0]) << "the mark was taken";
}

// ---------------------------------------------------------------------------
// Processing top page

TEST(ProcessingTopPage, PostAmplifierAbove0dBSwitchesTheLimitOff) {
    // Amplification is linear, with 1.0 as 0 dB. At 2.0 the limit gives way and the range opens to
    // 10, at exactly 1.0 the limit may stay and caps the slider at 1. At 0.5 the range is 10 only
    // because the limit was off from the start.
    const struct {
        float amp;
        bool limit, limit_after;
        float maximum;
    } cases[] = {{2.0f, true, false, 10.0f}, {1.0f, true, true, 1.0f}, {0.5f, false, false, 10.0f}};
    for (const auto& c : cases) {
        Rig r([&](DspSettings&, ProcessingFields& P) {
            P.repair.post_amp = c.amp;
            P.repair.post_amp_limit = c.limit;
        });
        EXPECT_EQ(r.V(PARAM_PostAmpLimit), c.limit_after ? 1.0 : 0.0) << "created " << c.amp;
        EXPECT_FLOAT_EQ(r.F(PARAM_PostAmp)->maximum, c.maximum) << "created " << c.amp;
        // Tells which of the two conflicting settings wins: the amplifier keeps its value and the
        // limit yields. With the maximum left at 1, a loaded 2.0 would lie outside the slider's
        // range.
        EXPECT_FLOAT_EQ(r.F(PARAM_PostAmp)->value, c.amp) << "the loaded value stays reachable";
        // A file loads the amplifier above 0 dB with the limit on.
        r.P.repair.post_amp_limit = c.limit;
        r.Run(PassKind::Load);
        EXPECT_EQ(r.V(PARAM_PostAmpLimit), c.limit_after ? 1.0 : 0.0) << "load " << c.amp;
        EXPECT_FLOAT_EQ(r.F(PARAM_PostAmp)->maximum, c.maximum) << "load " << c.amp;
        // The switch corrected during the load has to arrive in the field as well, otherwise the
        // next load would bring the conflict back.
        r.Run(PassKind::Store);
        r.Run(PassKind::Store);
        EXPECT_EQ(r.P.repair.post_amp_limit, c.limit_after ? 1 : 0) << "the next store takes the limit";
    }
}

TEST(ProcessingTopPage, QuickAdjustFactorsReachTheModules) {
    // With one multiband on, the speed is 1 / aggressiveness: 1 / 4 = 0.25. With both on, each
    // takes the square root, 0.5 for speed and 2 for density, so the two together again give 0.25
    // and 4. Aggressiveness 0 behaves like 0.01, which gives 100 for one multiband and 10 for each
    // of two.
    const struct {
        float aggressiveness, density;
        bool mb1, mb2;
        float speed, density_factor;
    } cases[] = {{4.0f, 1.0f, true, false, 0.25f, 1.0f},
                 {4.0f, 4.0f, true, true, 0.5f, 2.0f},
                 {0.0f, 1.0f, false, true, 100.0f, 1.0f},
                 {0.0f, 1.0f, true, true, 10.0f, 1.0f}};
    for (const auto& c : cases) {
        // Only the first two of the ten sliders vary, aggressiveness and density; the others stay
        // at 1, and their factors are not checked here.
        float sliders[10] = {c.aggressiveness, c.density, 1, 1, 1, 1, 1, 1, 1, 1};
        float out[10];
        quick_adjust_factors(sliders, c.mb1 && c.mb2, out);
        EXPECT_FLOAT_EQ(out[0], c.speed);
        EXPECT_FLOAT_EQ(out[1], c.density_factor);
        // Through the pages: the quick fields, the two multiband switches.
        Rig r;
        r.Apply({{PARAM_multiband3_on, double(c.mb1)}, {PARAM_multiband5_on, double(c.mb2)},
                 {PARAM_QUICK_Density, c.density}, {PARAM_QUICK_BIYF, 1.5}, {PARAM_QUICK_BB, 0.75}});
        r.P.repair.quick_aggressiveness = c.aggressiveness;  // a stored value the slider cannot hold
        // Only the store pass writes the copies: the other passes run while
        // the processing reads the records (the web server's status pass).
        for (PassKind k : {PassKind::Load, PassKind::State, PassKind::Status, PassKind::Store}) {
            // The factors are positive, so -1 marks a copy nobody wrote. It is put back before
            // each pass: it must survive load, state and status, and be replaced by the store.
            r.P.repair.quick_adjust_mb1[0] = r.P.repair.quick_adjust_mb2[1] = -1.0f;
            r.S.multiband_3.compressor.speedMultiplier = -1.0f;
            r.Run(k);
            if (k != PassKind::Store) {
                EXPECT_FLOAT_EQ(r.P.repair.quick_adjust_mb1[0], -1.0f) << pass_letter(k);
                EXPECT_FLOAT_EQ(r.S.multiband_3.compressor.speedMultiplier, -1.0f) << pass_letter(k);
                continue;
            }
            EXPECT_FLOAT_EQ(r.P.repair.quick_adjust_mb1[0], c.speed) << pass_letter(k);
            EXPECT_FLOAT_EQ(r.P.repair.quick_adjust_mb2[0], c.speed) << pass_letter(k);
            EXPECT_FLOAT_EQ(r.P.repair.quick_adjust_mb2[1], c.density_factor) << pass_letter(k);
            EXPECT_FLOAT_EQ(r.S.multiband_3.compressor.speedMultiplier, c.speed) << pass_letter(k);
            EXPECT_FLOAT_EQ(r.S.multiband_5.compressor.driveScale, c.density_factor) << pass_letter(k);
        }
        // One slider can feed several modules. The 1.5 has to arrive in both true bass bands and
        // in the sub bass, the 0.75 in the bass boost and in the field of its own.
        EXPECT_FLOAT_EQ(r.S.true_bass.bands.band1.quick, 1.5f);
        EXPECT_FLOAT_EQ(r.S.true_bass.bands.band2.quick, 1.5f);
        EXPECT_FLOAT_EQ(r.S.sub_bass.quick, 1.5f);
        EXPECT_FLOAT_EQ(r.S.highs_effects.bass_boost.quick, 0.75f);
        EXPECT_FLOAT_EQ(r.P.repair.quick_basstardizer, 0.75f);
    }
}

TEST(ProcessingTopPage, CreationRules) {
    Rig r([](DspSettings&, ProcessingFields& P) {
        P.repair.cleanup_allow_harmonics = 0;
        P.repair.quick_aggressiveness = 0.0f;
    });
    auto* cleanup = r.B(PARAM_cleanup_allow_harmonics_TEST);
    // A default of true must not replace a stored 0. The value and the default are kept apart, so
    // a reset can still go to the default while a loaded setting stays as it was.
    EXPECT_EQ(cleanup->value, 0) << "the value stays as read";
    EXPECT_EQ(cleanup->runtime_default, 1) << "while the default is true";
    // The same lower bound as in the factor table above, 1 / 0.01 = 100, already applies when the
    // pages are made and no pass has run.
    EXPECT_FLOAT_EQ(r.P.repair.quick_adjust_mb1[0], 100.0f) << "no division by zero";
    EXPECT_TRUE(r.W(PARAM_QUICK_BB)->hide_request);
    EXPECT_FALSE(r.W(PARAM_QUICK_Density)->hide_request);
    // The two masks have no bit in common, so there is no view that shows both of these widgets.
    EXPECT_EQ(r.W(PARAM_QUICK_Density)->view_mask, 0x400000004ull);
    EXPECT_EQ(r.W(PARAM_PreAmp)->view_mask, 0x800000008ull);
}

// The ITU.1770 field follows "Show GUI elements that are CPU heavy"; the
// checkbox itself is never stored.
TEST(ProcessingTopPage, MeterSwitchFieldFollowsTheCpuHeavySwitch) {
    for (int rf : {0, 1}) {
        Rig r;
        // The checkbox is set to the opposite of the CPU-heavy switch. If the field took the
        // checkbox's value, the check below would find the wrong number in both runs.
        r.Apply({{OUTPUT_FM_RF_On, double(rf)}, {PARAM_itu1770_Display, double(!rf)}});
        EXPECT_EQ(r.P.repair.itu1770_display, rf) << "store";
        r.Run(PassKind::Load);
        EXPECT_EQ(r.V(PARAM_itu1770_Display), double(rf)) << "the next load shows the copy";
        // After the load the two level readings depend on the copied value: they are both disabled
        // and hidden when the CPU-heavy switch is off.
        for (int32_t id : {ID_r128_normal_level, ID_r128_normal_level_DBS}) {
            EXPECT_EQ(r.Enabled(id), rf == 1) << identifier_name(id);
            EXPECT_EQ(r.Visible(id), rf == 1) << identifier_name(id);
        }
    }
}

// ---------------------------------------------------------------------------
// Speech detection

TEST(SpeechDetectionPage, SpeechSwitchGatesTheHeadingAndTheStageHeadings) {
    for (int sd : {0, 1}) {
        // Set in the settings before creation, so the first check covers the creation rule; the
        // checks after Apply cover the passes.
        Rig r([&](DspSettings& S, ProcessingFields&) { S.voice_detection.PARAM_VoiceDetection_On = sd; });
        EXPECT_EQ(r.Visible(ID_OPEN_SPEECHDETECTION_OUT3), sd == 1) << "created";
        // Multiband 5 stays off while the other stages are on. Its heading must be disabled even
        // with speech detection on, which shows that a stage heading needs both its own stage and
        // the speech switch.
        r.Apply({{PARAM_multiband3_on, 1}, {PARAM_multiband5_on, 0}, {PARAM_NCME_on, 1}, {PARAM_DualbandEnabled, 1}});
        // One more state pass, because a stage heading copies the enabled flag its switch had in
        // the pass before.
        r.Run(PassKind::State);
        EXPECT_EQ(r.Visible(ID_OPEN_SPEECHDETECTION_OUT3), sd == 1);
        expect_enabled(r,
                       {{ID_VOICEDETECTION_MULTIBAND3, sd == 1},
                        {ID_VOICEDETECTION_NCME, sd == 1},
                        {ID_VOICEDETECTION_AGC, sd == 1},
                        {ID_VOICEDETECTION_MULTIBAND5, false},
                        {ID_VOICEDETECTION_EFFECTS, sd == 1},
                        {PARAM_VoiceDetection_VoiceMonoOn, sd == 1}},
                       "speech " + std::to_string(sd));
    }
}

TEST(SpeechDetectionPage, StereoLevelsShowWithoutTheMinusSign) {
    Rig r;
    FloatWidget* f = r.F(PARAM_VoiceDetection_stereo_voice_below);
    // The words "below mono" already carry the sign, so -30 is shown as 30; printing the minus as
    // well would state the opposite.
    EXPECT_STREQ(f->FormatValue(0, -30.0f), "30 dB below mono");
}

TEST(SpeechDetectionPage, ReadingsFollowBypassButStayVisibleWhenDisabled) {
    Rig r;
    r.Apply({{PARAM_VoiceDetection_On, 0}});
    // Unlike the Declipper's meters these readings keep their place when the module is off.
    // Disabled and still visible is the intended state, so a general rule that hides disabled
    // widgets must leave them out.
    for (int32_t id : {ID_VoiceDetection_decision_is_voice, ID_VoiceDetection_voice_stereo_is_music,
                       ID_VoiceDetection_voice_sillables_follower, ID_VoiceDetection_moving_level_vocals,
                       ID_VoiceDetection_moving_level_sillables, ID_VoiceDetection_maximum_level}) {
        EXPECT_TRUE(r.W(id)->bypass_dependent) << identifier_name(id);
        EXPECT_FALSE(r.Enabled(id)) << identifier_name(id);
        EXPECT_TRUE(r.Visible(id)) << identifier_name(id);
    }
}

}  // namespace

}  // namespace repair_pages_test
