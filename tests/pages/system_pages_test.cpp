// The Model's page list (groups, section markers, the total settings range,
// language reloads), the reset menu's list, and the overview group.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "model/translation.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/text_widget.h"
#include "model/widgets/waveform_widget.h"
#include "pages/pages_rig.h"

namespace {

using kvtest::BuiltPages;

// One expected marker. The rows of kMarkers are also an ordering claim, because the first test
// requires each row's index to be higher than that of the row before it.
struct MarkerCase {
    int32_t id;
    const char* text;
    bool end;  // pass C enables it
};
// Listed in creation order; a marker inserted into the page list needs its row at the matching
// place here. The repair end marker has end = false although its name says END, so the flag can't
// be derived from the name.
constexpr MarkerCase kMarkers[] = {
    {ID_BEGIN_ALLSETTINGS_START, "---ALLSETTINGS START---", false},
    {ID_BEGIN_AUDIOFM_START, "---AUDIO/FM START---", false},
    {ID_BEGIN_AUDIO_START, "---AUDIO START---", false},
    {ID_BEGIN_REPAIR_START, "---REPAIR START---", false},
    {ID_BEGIN_REPAIR_END, "---REPAIR END---", false},
    {ID_BEGIN_PROCESSING_START, "---PROCESSING START---", false},
    {ID_BEGIN_PROCESSING_END, "---PROCESSING END---", true},
    {ID_BEGIN_AUDIO_END, "---AUDIO END---", true},
    {ID_BEGIN_AUDIOFM_END, "---AUDIO/FM END---", true},
    {ID_BEGIN_ALLSETTINGS_END, "---ALLSETTINGS END---", true},
};

// The pass steps the overview's rules call on the host.
struct CountingHost : PassHost {
    // Indexed directly by category with no range check, so the rules may only pass 0 to 4. A new
    // category needs a larger array.
    int32_t marks[5] = {};
    void MarkActivePreset(int32_t category) override { ++marks[category]; }
};

// The page list built with a chosen primary-instance flag, the host above,
// and (optionally) a stand-in for the BS.412 switch of the broadcasting
// pages made before the list, as a group of its own.
struct SystemPages {
    // Both hosts are declared before the model and the driver because those are built with their
    // addresses. Members are destroyed in reverse order, so the hosts outlive their users.
    kvtest::FakeModelHost model_host;
    CountingHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPassDriver> passes;
    // An owned raw pointer, released in the destructor. P is a reference into this record, so
    // settings must stay declared before P, just as config must stay declared before C: members
    // are initialised in declaration order, whatever the constructor does.
    DspSettings* settings = record_parts::create();
    ProcessingFields& P = record_parts::page_fields(*settings);
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    ConfigFields& C = *config;
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;
    // Stays null unless the fixture was built with with_bs412_switch, so only tests that ask for
    // the switch may dereference it.
    BoolWidget* bs412_on = nullptr;
    uint32_t first = 0;  // creation index of the page list's first widget

    explicit SystemPages(bool primary = true, bool with_bs412_switch = false, uint8_t editions = 0) {
        model = std::make_unique<Model>(&model_host);
        passes = std::make_unique<ModelPassDriver>(*model, &host);
        if (with_bs412_switch) {
            // Static, so the group description outlives the driver it is registered with and stays
            // at one address for every fixture.
            static const PageGroup kStandIn{"stand-in", {nullptr, nullptr, nullptr, nullptr}};
            // Open only for this block: the group's range ends when it goes out of scope, before
            // the page list starts creating groups of its own.
            GroupCreation range(*passes, kStandIn);
            TextRecord name{};
            name.Init("BS412 on", nullptr);
            bs412_on = new BoolWidget(model.get(), {.views = kProcessingViews, .id = PARAM_bs412_on, .label = "On",
                                                    .key = "BS412On", .section = &section, .name = &name,
                                                    .value = true});
            model->AddWidget(bs412_on, 0);
            // The switch took index 0, so the list has to begin at 1. Without this the first page
            // widget would claim a place already in use.
            index = first = 1;
        }
        section.Init("FAKE DUMMY", nullptr);
        PageSources sources{settings, &P, &C, false};
        // Both flags must be set before create_processing_pages runs, because the list decides
        // from them which widgets to make.
        sources.primary_instance = primary;
        sources.editions = editions;
        made = create_processing_pages(*model, *passes, sources, index, section);
    }
    // The model goes first because its widgets are bound to fields inside the settings record.
    // Destroying the record earlier would leave them bound to freed memory. The configuration
    // fields are a member and so live until after this body.
    ~SystemPages() {
        model.reset();
        record_parts::destroy(settings);
    }
    // Gives null for an identifier without a widget. Tests use that to check that a widget was
    // left out, so a test that dereferences the result relies on the widget existing for its
    // chosen flags.
    Widget* W(int32_t id) const { return model->GetWidget(id); }
    int32_t At(int32_t id) const { return model->index_by_id[id]; }
};

// ---------------------------------------------------------------------------
// The page list

TEST(PageList, MarkersAndTheTotalSettingsRangeSitWhereTheListPutsThem) {
    // Ties three counts together: the running index, the number of creation records and the number
    // of widgets. A step that forgets to advance the index or to record a widget breaks one of the
    // equalities.
    BuiltPages b;
    const Model& m = *b.model;
    EXPECT_EQ(b.index, m.widgets.size()) << "the last step leaves the running index at the end";
    EXPECT_EQ(b.made.size(), m.widgets.size());

    // Starts below every valid index, so that the first marker passes the comparison wherever it
    // sits.
    int32_t previous = -1;
    for (const MarkerCase& c : kMarkers) {
        SCOPED_TRACE(c.text);
        const int32_t at = b.At(c.id);
        // An assertion that stops the test, not an expectation, because the value is converted to
        // size_t for the subscript below and a negative one would become a huge index.
        ASSERT_GE(at, 0);
        EXPECT_GT(at, previous) << "markers keep their order";
        previous = at;
        auto* marker = dynamic_cast<BeginWidget*>(m.widgets[static_cast<size_t>(at)]);
        ASSERT_NE(marker, nullptr);
        EXPECT_STREQ(marker->english_label, c.text);
        EXPECT_FALSE(marker->translate);
        EXPECT_EQ(marker->view_mask, kMarkerViews);
    }
    // The end markers come in adjacent pairs, with nothing between processing end and audio end,
    // nor between the FM end and the end of all settings.
    EXPECT_EQ(b.At(ID_BEGIN_AUDIO_END), b.At(ID_BEGIN_PROCESSING_END) + 1);
    EXPECT_EQ(b.At(ID_BEGIN_ALLSETTINGS_END), b.At(ID_BEGIN_AUDIOFM_END) + 1);
    // The count equals the index of the FM end marker, so it covers the widgets from 0 up to the
    // one before that marker. The marker itself is not counted.
    EXPECT_EQ(m.settings_widget_count, static_cast<uint32_t>(b.At(ID_BEGIN_AUDIOFM_END)));
    // The overview comes first, before the configuration's opening marker.
    EXPECT_EQ(b.At(ID_SUBLEVEL_BONUS_PREFIX), 0);
    // With the primary flag the overview group fills indexes 0 to 61. Adding or removing an
    // overview widget moves this number, and the one in the primary instance test with it.
    EXPECT_EQ(b.At(ID_BEGIN_ALLSETTINGS_START), 62);
    EXPECT_NO_THROW(b.passes->CheckLayout());
}

TEST(PageList, EveryPassWalksToTheEndAndOnlyTheStatePassEnablesTheEndMarkers) {
    BuiltPages b;
    // Run before every walk under test, so that a marker found enabled afterwards was enabled by
    // that walk and not left over from creation or an earlier pass.
    const auto disable_markers = [&] {
        for (const MarkerCase& c : kMarkers) b.W(c.id)->SetEnabled(false);
    };
    // The three passes that must leave the markers' enabled flag alone. The state pass is checked
    // separately below because it is expected to change it.
    for (PassKind kind : {PassKind::Load, PassKind::Store, PassKind::Status}) {
        SCOPED_TRACE(pass_letter(kind));
        disable_markers();
        ASSERT_NO_THROW(b.passes->RunWalk(kind));
        for (const MarkerCase& c : kMarkers) EXPECT_FALSE(b.W(c.id)->enabled) << c.text;
    }
    disable_markers();
    ASSERT_NO_THROW(b.passes->RunWalk(PassKind::State));
    // Checks both directions at once: markers with end = true must have been switched on, and the
    // others must still be off.
    for (const MarkerCase& c : kMarkers) EXPECT_EQ(b.W(c.id)->enabled, c.end) << c.text;
}

TEST(PageList, AWalkThatMiscountsIsCaughtAtItsMarker) {
    // A marker's walk steps over exactly one widget: a marker group that holds
    // two is reported by name.
    const PageListStep* list = generated_page_list();
    // Borrows the real walk of the audio end marker from the generated list, so the test exercises
    // the shipped step and not a copy. It stays null if the list has no such marker, which the
    // assertion below catches.
    const PageGroup* walks = nullptr;
    for (int32_t k = 0; k < generated_page_list_count(); ++k)
        if (list[k].kind == PageListStep::Marker && list[k].marker->id == ID_BEGIN_AUDIO_END) walks = list[k].walks;
    ASSERT_NE(walks, nullptr);
    kvtest::FakeModelHost host;
    Model model(&host);
    ModelPassDriver passes(model);
    {
        // Two widgets are registered under a group whose walk advances by one. After the walk one
        // widget of the range is left over, and that is the "too few" looked for below.
        GroupCreation range(passes, *walks);
        model.AddWidget(new BeginWidget(&model, {.views = kMarkerViews, .id = ID_BEGIN_AUDIO_END}), 0);
        model.AddWidget(new BeginWidget(&model, {.views = kMarkerViews, .id = ID_BEGIN_ALLSETTINGS_END}), 1);
    }
    // RunWalk has to throw, so reaching FAIL means the miscount went unnoticed. Only PassWalkError
    // is caught; another exception type fails the test by escaping it.
    try {
        passes.RunWalk(PassKind::State);
        FAIL() << "no drift reported";
    } catch (const PassWalkError& e) {
        EXPECT_NE(std::string(e.what()).find("ID_BEGIN_AUDIO_END"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("too few"), std::string::npos) << e.what();
    }
}

// Adding a second widget under a used identifier does not replace the first. Lookup by identifier
// keeps giving the widget at index 0, while the second still takes index 1, so the positions that
// the passes count on do not shift.
TEST(PageList, ARepeatedIdentifierKeepsItsPlaceButNotTheName) {
    kvtest::FakeModelHost host;
    Model model(&host);
    auto* first = new HrWidget(&model, {.views = kMarkerViews, .id = ID_GLOBAL_OVERVIEW, .label = "first"});
    auto* second = new HrWidget(&model, {.views = kMarkerViews, .id = ID_GLOBAL_OVERVIEW, .label = "second"});
    model.AddWidget(first, 0);
    model.AddWidget(second, 1);
    EXPECT_EQ(model.GetWidget(ID_GLOBAL_OVERVIEW), first);
    EXPECT_EQ(model.index_by_id[ID_GLOBAL_OVERVIEW], 0);
    ASSERT_EQ(model.widgets.size(), 2u);
    EXPECT_EQ(model.widgets[1], second);
}

TEST(PageList, TheLanguageReloadBringsBackTheUntranslatedLabels) {
    BuiltPages b;
    Widget* heading = b.W(ID_GLOBAL_OVERVIEW);
    // Puts a translation directly into the table under the key of the English label, so the test
    // needs no language file.
    b.model->Translations().Store(translation_key("Overview", kKeyNumbers), "Vue d'ensemble");
    heading->Translate();
    // Proves that the translation really took effect. Without this check the test would also pass
    // if the label had never changed from English.
    ASSERT_STREQ(heading->label, "Vue d'ensemble");
    reload_untranslated_labels(*b.model);
    EXPECT_STREQ(heading->label, "Overview");
    // The reload also empties the table, so a later Translate call finds no leftover entry from
    // the previous language.
    EXPECT_EQ(b.model->Translations().Size(), 0u);
}

// ---------------------------------------------------------------------------
// Menu list

TEST(MenuListInsert, PositionsOutsideTheListAndAFullListChangeNothing) {
    MenuList menu;
    // Inserting at Count() appends, so the end position itself is valid. Only positions beyond it
    // are refused.
    for (int32_t v : {1, 2, 3}) menu.Insert(menu.Count(), v, "s", "t", 0, true);
    // An insertion at the front moves the existing entries up by one: 1, 2, 3 becomes 9, 1, 2, 3.
    menu.Insert(0, 9, "new", "new", 0, true);
    ASSERT_EQ(menu.Count(), 4);
    const int32_t order[] = {9, 1, 2, 3};
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(menu.At(i).value, order[i]);
    EXPECT_STREQ(menu.At(1).DisplayText(), "t");

    MenuList three;
    for (int32_t v : {1, 2, 3}) three.Insert(three.Count(), v, "s", "t", 0, true);
    // With three entries the valid positions are 0 to 3. 5 lies past the end and -1 before the
    // start, and both must be ignored without being clamped to the nearest valid place.
    for (int32_t position : {5, -1}) {
        three.Insert(position, 7, "x", "x", 0, true);
        EXPECT_EQ(three.Count(), 3) << position;
    }
    while (three.Count() < MenuList::kCapacity) three.Insert(three.Count(), 0, "f", "f", 0, true);
    // Position 0 is valid, so only the full list can refuse this entry. The first value must still
    // be 1; reading 48 there would mean the entries had been shifted and the last one pushed out.
    three.Insert(0, 48, "x", "x", 0, true);
    EXPECT_EQ(three.Count(), MenuList::kCapacity);
    EXPECT_EQ(three.At(0).value, 1);
}

// ---------------------------------------------------------------------------
// Overview and global settings

TEST(Overview, ThePrimaryInstanceAloneHasTheClosingPreferences) {
    for (bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary" : "other instance");
        SystemPages s(primary);
        // The two closing preferences are the whole difference: 62 widgets precede the marker with
        // them and 60 without.
        EXPECT_EQ(s.At(ID_BEGIN_ALLSETTINGS_START), primary ? 62 : 60);
        EXPECT_EQ(s.W(PARAM_close_dontshow) != nullptr, primary);
        EXPECT_EQ(s.W(PARAM_close_or_tray) != nullptr, primary);
        // Every pass steps over the same widgets the creator made.
        EXPECT_NO_THROW(s.passes->LoadFromParSet());
        EXPECT_NO_THROW(s.passes->StoreToParSet());
        EXPECT_NO_THROW(s.passes->UpdateStatus(true));
        if (primary) {
            // Only checked for the primary instance, because the widget used as the reference
            // point does not exist in the other one.
            EXPECT_EQ(s.At(PARAM_warning_extreme_dontshow), s.At(PARAM_close_or_tray) + 1);
        }
    }
}

// Sends values from the record to the widgets, clears the record, and stores them back from the
// widgets. Whatever returns must have passed through a widget, so a field without a binding, or
// with a wrong one, shows up as a difference.
TEST(Overview, LoadStoreLoadKeepsEveryBoundValue) {
    SystemPages s;
    auto& o = s.C.sys_overview;
    auto& g = s.C.sys_global;
    o.last_visited_page = 1234;
    std::snprintf(o.active_preset[kActivePresetProcessing], sizeof o.active_preset[0], "%s", "FM/Loud.kvp");
    std::snprintf(o.active_preset[kActivePresetBimp], sizeof o.active_preset[0], "%s", "bimp");
    // Gives each slot its own hash, 0x100 for slot 0 up to 0x400 for slot 3, so a hash bound to a
    // neighbour's slot is noticed. The transmitter hash checked below is the one from slot 3.
    for (int32_t k = 0; k < kActivePresetCount; ++k) o.active_hash[k] = 0x100 * (k + 1);
    // Every preference answers "don't show again" (4); the dialogs that give
    // them their choices are stood in for by one list.
    ChoiceList answers;
    answers.Insert(0, 0, "0", "Warn me");
    answers.Insert(1, 4, "1", "Don't warn me again");
    int32_t prefs = 0;
    // Walks every widget between the questions heading and the opening marker of all settings. The
    // cast result is used unchecked, so this stretch of the list may hold enum widgets only.
    for (uint32_t i = static_cast<uint32_t>(s.At(ID_Hide_Questions_LOADPRESET)) + 1;
         i < static_cast<uint32_t>(s.At(ID_BEGIN_ALLSETTINGS_START)); ++i, ++prefs)
        dynamic_cast<EnumWidget*>(s.model->widgets[i])->SetOptionList(&answers);
    // With the marker at index 62, 29 preferences fill indexes 33 to 61 and the heading sits at
    // 32. A new preference raises this count and the marker's index together.
    EXPECT_EQ(prefs, 29);
    static_assert(sizeof g % sizeof(int32_t) == 0);
    // Fills the record as if it were an array of int32_t, so that new preferences are covered
    // without being named here. The size check above only shows that it divides into whole words;
    // the loop also relies on every field being an int32_t.
    for (size_t k = 0; k < sizeof g / sizeof(int32_t); ++k) reinterpret_cast<int32_t*>(&g)[k] = 4;
    s.passes->LoadFromParSet();
    EXPECT_EQ(dynamic_cast<IntWidget*>(s.W(PARAM_DISPLAY_DI_0))->value, 1234);
    EXPECT_EQ(dynamic_cast<IntWidget*>(s.W(ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H))->value, 0x400);
    EXPECT_EQ(dynamic_cast<EnumWidget*>(s.W(PARAM_close_or_tray))->value, 4);
    EXPECT_STREQ(dynamic_cast<StringWidget*>(s.W(ID_PRESETBREVAN_ACTIVE_PROCESSING))->GetPlainText(-1),
                 "FM/Loud.kvp");

    // Clear the record, store the widgets back, load again.
    const SystemOverviewFields before_overview = o;
    const SystemGlobalFields before_global = g;
    // Assigns through the reference, so the fields the widgets are bound to are cleared in place.
    o = SystemOverviewFields{};
    g = SystemGlobalFields{};
    // Only changed texts are copied back: mark them by a user change.
    for (int32_t id : {ID_PRESETBREVAN_ACTIVE_PROCESSING, ID_PRESETBREVAN_ACTIVE_BIMP}) {
        auto* text = dynamic_cast<StringWidget*>(s.W(id));
        const std::string kept = text->GetPlainText(-1);
        // Emptying the text first makes the second call a real change. Only the processing and
        // BIMP slots were filled above, so the other slots compare equal as empty texts without
        // this step.
        text->SetFromText(0, "", true);
        text->SetFromText(0, kept.c_str(), true);
    }
    s.passes->StoreToParSet();
    EXPECT_EQ(o.last_visited_page, before_overview.last_visited_page);
    for (int32_t k = 0; k < kActivePresetCount; ++k) {
        EXPECT_STREQ(o.active_preset[k], before_overview.active_preset[k]) << k;
        EXPECT_EQ(o.active_hash[k], before_overview.active_hash[k]) << k;
    }
    // Byte comparison works here because the record was filled word by word and has no unwritten
    // padding. The named field below confirms that the value compared was really 4.
    EXPECT_EQ(std::memcmp(&g, &before_global, sizeof g), 0);
    EXPECT_EQ(g.preset_not_loaded_dontshow, 4);
    // The widgets were given the address of answers, which is declared after the fixture and
    // therefore destroyed before it. Taking the list away here keeps them from holding a dead
    // pointer while the fixture is torn down.
    for (uint32_t i = static_cast<uint32_t>(s.At(ID_Hide_Questions_LOADPRESET)) + 1;
         i < static_cast<uint32_t>(s.At(ID_BEGIN_ALLSETTINGS_START)); ++i)
        dynamic_cast<EnumWidget*>(s.model->widgets[i])->SetOptionList(nullptr);
}

// The mark depends on a pending user change that the status pass takes. One change therefore gives
// one call, and a second pass without a new change gives none.
TEST(Overview, AChangedProcessingPresetNameOrHashMarksThePresetOnce) {
    SystemPages s;
    s.passes->LoadFromParSet();
    s.passes->UpdateStatus(true);
    // The first load and status pass may already have marked the preset, so the expected count is
    // measured from here and not from zero.
    const int32_t settled = s.host.marks[3];
    struct Case {
        const char* what;
        int32_t id;
        int32_t marks;  // calls of MarkActivePreset(3) after the change
    };
    const Case cases[] = {
        {"processing name", ID_PRESETBREVAN_ACTIVE_PROCESSING, 1},
        {"processing hash", ID_PRESETBREVAN_ACTIVE_PROCESSING_H, 1},
        {"repair name", ID_PRESETBREVAN_ACTIVE_REPAIR, 0},
        {"transmitter hash", ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H, 0},
    };
    // Runs on through all the cases, which share one fixture: settled + 1 after the name, settled
    // + 2 after the hash, and unchanged for the repair and transmitter rows.
    int32_t expected = settled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Widget* w = s.W(c.id);
        // Names are text widgets and hashes are integer widgets, so the type picks the setter.
        // Both calls go through the user path, which leaves the change mark that the rule looks
        // for.
        if (auto* text = dynamic_cast<StringWidget*>(w))
            text->SetFromText(0, "Other preset", true);
        else
            dynamic_cast<IntWidget*>(w)->SetValueByUser(0, 0xabc);
        s.passes->UpdateStatus(true);
        expected += c.marks;
        EXPECT_EQ(s.host.marks[3], expected);
        s.passes->UpdateStatus(true);  // taken: no second call
        EXPECT_EQ(s.host.marks[3], expected);
    }
    // Changing the repair name and the transmitter hash must not mark their own categories either,
    // so the other four counters stay at zero throughout.
    for (int32_t k : {0, 1, 2, 4}) EXPECT_EQ(s.host.marks[k], 0);
}

TEST(Overview, StateRulesOfTheBs412DisplaysTheWaveformAndTheBimpPreset) {
    // The displays need the switch to be both on and enabled. The third row tells the two
    // conditions apart: a switch that is on but disabled counts as off.
    struct Case {
        const char* what;
        bool switch_enabled, switch_on;
        bool displays;  // rows 7, 9, 10, 11
    };
    const Case cases[] = {
        {"on", true, true, true},
        {"off", true, false, false},
        {"on but disabled", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemPages s(true, true);
        s.bs412_on->SetValue(c.switch_on);
        s.bs412_on->SetEnabled(c.switch_enabled);
        s.passes->UpdateEnableStates();
        for (int32_t id : {OUTPUT_BS412_1, OUTPUT_BS412_2, ID_OPEN_412_OUTPUT2A, OUTPUT_BS412_2B})
            EXPECT_EQ(s.W(id)->enabled, c.displays) << identifier_name(id);
        // One row fewer than in the enabled check above: the 2A heading is tested for its enabled
        // flag only.
        for (int32_t id : {OUTPUT_BS412_1, OUTPUT_BS412_2, OUTPUT_BS412_2B})
            EXPECT_EQ(s.W(id)->visible, c.displays) << "hidden while disabled: " << identifier_name(id);
        // These two headings do not depend on the switch and must stay enabled in all three cases.
        for (int32_t id : {ID_OPEN_412_OUTPUT1, ID_OPEN_412_OUTPUT2}) EXPECT_TRUE(s.W(id)->enabled);
        EXPECT_FALSE(s.W(ID_PRESETBREVAN_ACTIVE_BIMP)->enabled);
        EXPECT_FALSE(s.W(ID_PRESETBREVAN_ACTIVE_BIMP_H)->enabled);
        EXPECT_TRUE(s.W(ID_PRESETBREVAN_ACTIVE_PROCESSING)->enabled);
    }
    SystemPages s;
    auto* wave = dynamic_cast<WaveWidget*>(s.W(PARAM_INPUT_WAVE));
    ASSERT_NE(wave, nullptr);
    struct Interval {
        float seconds;
        bool enabled;
    };
    // Places the limit between 0.0025025 s, still disabled, and 0.0026 s, enabled. Going down and
    // up again on the same widget also shows that the rule switches it back on.
    for (const Interval& i : {Interval{0.0125f, true}, Interval{0.0025025f, false}, Interval{0.0026f, true}}) {
        wave->SetValue(i.seconds);
        s.passes->UpdateEnableStates();
        EXPECT_EQ(wave->enabled, i.enabled) << i.seconds;
    }
}

// The section record decides which named part of a settings file a widget belongs to. Preferences
// go to the configuration section and preset names to the preset information, so moving a widget
// between groups can change where its value is found.
TEST(Overview, SectionsAndDocumentFlags) {
    SystemPages s;
    auto* pref = dynamic_cast<EnumWidget*>(s.W(PARAM_scheduler_dontshow));
    ASSERT_NE(pref, nullptr);
    EXPECT_STREQ(pref->GetSectionRecord(0)->SettingsFileName(), "Kelvora Configuration");
    EXPECT_STREQ(s.W(ID_PRESETBREVAN_ACTIVE_BIMP)->GetSectionRecord(0)->SettingsFileName(), "Preset info");
    // The transmitter and BIMP names come from complete settings files only.
    for (int32_t id : {ID_PRESETBREVAN_ACTIVE_TRANSMITTER, ID_PRESETBREVAN_ACTIVE_BIMP}) {
        EXPECT_FALSE(s.W(id)->IsLoadable(false)) << identifier_name(id);
        EXPECT_TRUE(s.W(id)->IsLoadable(true)) << identifier_name(id);
    }
    EXPECT_TRUE(s.W(ID_PRESETBREVAN_ACTIVE_REPAIR)->IsLoadable(false));
    // The page memory is left alone by category resets and keeps its label.
    EXPECT_FALSE(s.W(PARAM_DISPLAY_DI_0)->IsResetByCategory());
    EXPECT_FALSE(s.W(PARAM_DISPLAY_DI_0)->translate);
}

// ---------------------------------------------------------------------------
// Configuration page

TEST(Configuration, OpensRightAfterTheAllSettingsMarker) {
    BuiltPages b;
    // The configuration page opens right after the all-settings marker.
    EXPECT_EQ(b.At(PARAM_HACK_LowLatencyDualProcessingHack), b.At(ID_BEGIN_ALLSETTINGS_START) + 1);
}

// Two separate guards are checked: the widget's own flags keep it out of files, and a load ends
// with false whatever the widget held before.
TEST(Configuration, TheDebugSwitchIsFalseAfterEveryLoadAndNeverStored) {
    SystemPages s;
    auto* hack = dynamic_cast<BoolWidget*>(s.W(PARAM_HACK_LowLatencyDualProcessingHack));
    ASSERT_NE(hack, nullptr);
    EXPECT_FALSE(hack->IsLoadable(true)) << "settings files never set it";
    EXPECT_FALSE(hack->IsSaved());
    hack->SetValue(true);  // as if a file had set it anyway
    // Stored before loading on purpose. If the store pass wrote the switch to the record, the load
    // after it would bring true back and the last check would fail.
    s.passes->StoreToParSet();
    s.passes->LoadFromParSet();
    EXPECT_FALSE(hack->value);
}

// Covers two records at once: the bypass sits in the page fields and the rest in the configuration
// fields, so both have to be cleared before the store pass for the round trip to prove anything.
TEST(Configuration, BoundSwitchesRoundTripAndFixedTextsComeBack) {
    SystemPages s;
    auto& c = s.C.sys_config;
    // The bypass is read by the processing: it stays with the page fields.
    s.P.bypass = 1;
    c.hide_median = 1;
    c.keep_deprecated = 1;
    std::snprintf(c.title_extra_info, sizeof c.title_extra_info, "%s", "Studio A");
    s.passes->LoadFromParSet();
    EXPECT_TRUE(dynamic_cast<BoolWidget*>(s.W(PARAM_Bypass))->value);
    EXPECT_STREQ(dynamic_cast<StringWidget*>(s.W(PARAM_NOVST_TITLE_EXTRA_INFO))->GetPlainText(-1), "Studio A");
    // These two texts have no value set by the test; the load pass supplies them itself. A change
    // to the program's name or version has to be repeated here.
    EXPECT_STREQ(dynamic_cast<DisplayTextWidget*>(s.W(NOSAVEPARAM_SWNAME))->GetPlainText(-1), "Zorvik Kelvora");
    EXPECT_STREQ(dynamic_cast<DisplayTextWidget*>(s.W(NOSAVEPARAM_SWVERSION))->GetPlainText(-1), "10.75");
    const SystemConfigFields before = c;
    c = SystemConfigFields{};
    s.P.bypass = 0;
    auto* title = dynamic_cast<StringWidget*>(s.W(PARAM_NOVST_TITLE_EXTRA_INFO));
    // Set to empty and back so that the text counts as changed by the user; an unchanged text
    // would not be copied to the cleared record.
    title->SetFromText(0, "", true);
    title->SetFromText(0, "Studio A", true);
    s.passes->StoreToParSet();
    EXPECT_EQ(s.P.bypass, 1);
    EXPECT_EQ(c.hide_median, before.hide_median);
    EXPECT_EQ(c.keep_deprecated, before.keep_deprecated);
    EXPECT_EQ(c.show_tooltips, before.show_tooltips);
    EXPECT_STREQ(c.title_extra_info, "Studio A");
}

TEST(Configuration, StateRules) {
    struct Case {
        const char* what;
        int32_t language;
        bool hide_median, show_deprecated;
        bool tooltips, reset_medians, old_mouse_hidden;
    };
    // Each row after the first changes one input and flips one output, so a failing row points
    // straight at its rule. Tooltips need language 0, the median reset needs medians shown, and
    // the old mouse setting appears only with deprecated settings.
    const Case cases[] = {
        {"defaults", 0, false, false, true, true, true},
        {"another language", 2, false, false, false, true, true},
        {"medians hidden", 0, true, false, true, false, true},
        {"deprecated shown", 0, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemPages s;
        dynamic_cast<EnumWidget*>(s.W(PARAM_Language))->SetValue(c.language);
        dynamic_cast<BoolWidget*>(s.W(PARAM_ALL_HIDEMEDIAN))->SetValue(c.hide_median);
        dynamic_cast<BoolWidget*>(s.W(PARAM_Force_show_deprecated_settings))->SetValue(c.show_deprecated);
        s.passes->UpdateEnableStates();
        EXPECT_EQ(s.W(PARAM_GUI_show_tooltips)->enabled, c.tooltips);
        EXPECT_EQ(s.W(PARAM_ALL_RESETMEDIAN)->enabled, c.reset_medians);
        // Reads the hide request and not the enabled flag, because this rule hides the setting
        // instead of greying it out.
        EXPECT_EQ(s.W(PARAM_GUI_oldmouse)->hide_request, c.old_mouse_hidden);
    }
}

TEST(Configuration, AnotherLanguageShowsTheTranslationWarningAndTheFirstKeepsIt) {
    SystemPages s;
    Widget* warning = s.W(PARAM_WARNING_TRANSLA);
    // Skipping is deliberate: the widget may be absent from a build, and the rest of the test
    // dereferences it.
    if (!warning) GTEST_SKIP() << "no translation warning in this build";
    auto* language = dynamic_cast<EnumWidget*>(s.W(PARAM_Language));
    s.passes->LoadFromParSet();
    // Hides the warning first, so that finding it shown afterwards proves that the status pass did
    // it.
    warning->SetShownInViews(-1, false);
    language->SetValue(3);
    s.passes->UpdateStatus(true);
    for (int32_t view = 0; view < kViewCount; ++view) EXPECT_TRUE(warning->IsShownInView(view)) << view;
    // The rule works in one direction only. Returning to language 0 leaves the warning shown, so
    // code that needs it gone has to hide it explicitly.
    language->SetValue(0);
    s.passes->UpdateStatus(true);
    EXPECT_TRUE(warning->IsShownInView(-1)) << "choosing the first language does not hide it";
}

// The wording follows fm_output in the configuration: true gives "FM / HD", false gives "Audio".
// Each round builds its pages afresh, with the flag set through the callback.
TEST(Configuration, AnInstanceWithoutTransmitterNamesItsOutputHeadingAudio) {
    for (bool fm : {true, false}) {
        BuiltPages b(nullptr, false, [fm](ConfigFields& C) { C.sys_config.fm_output = fm; });
        EXPECT_STREQ(b.W(ID_OPEN_KVX_IO_LATENCY_FMNORMAL)->english_label, fm ? "FM / HD" : "Audio");
    }
}

// ---------------------------------------------------------------------------
// Scheduler page

TEST(Scheduler, AnyEditionMarkerFileRemovesThePageAndEveryPassAgrees) {
    for (uint8_t editions : {uint8_t{0}, uint8_t{kEditionVek}, uint8_t{kEditionDulm2}, uint8_t{kEditionDulm4}}) {
        SCOPED_TRACE(static_cast<int>(editions));
        SystemPages s(true, false, editions);
        // Any edition bit removes the page, so the test is for zero and not for one particular
        // edition.
        const bool made = editions == 0;
        EXPECT_EQ(s.W(ID_SUBLEVEL_GLOBAL_SCHEDULER) != nullptr, made);
        // Row identifiers are consecutive, so adding 11 reaches the twelfth row. Checking the
        // heading and the last row shows that the page is there, or gone, as a whole.
        EXPECT_EQ(s.W(NOSAVEPARAM_PollStsTimeSchedule_Active_0 + 11) != nullptr, made);
        if (made) {
            EXPECT_EQ(s.At(NOSAVEPARAM_PollStsTimeSchedule_Active_0 + 11) - s.At(ID_SUBLEVEL_GLOBAL_SCHEDULER), 58);
        }
        // The passes count widgets, so each must skip the page under the same condition as its
        // creation. A pass that still walked it would run out of step and throw.
        EXPECT_NO_THROW(s.passes->LoadFromParSet());
        EXPECT_NO_THROW(s.passes->StoreToParSet());
        EXPECT_NO_THROW(s.passes->UpdateStatus(true));
    }
}

// The list's delete button: the rows after the deleted one move up, the
// last listed row is emptied and hidden.
TEST(Scheduler, DeletingARowMovesTheLaterRowsUp) {
    SystemPages s;
    auto* list = dynamic_cast<ListManagerWidget*>(s.W(PARAM_LISTMANAGER_TIMESCHEDULE));
    ASSERT_NE(list, nullptr);
    // Row widgets are found by adding the row number to the first row's identifier, which depends
    // on those identifiers staying consecutive.
    const auto time = [&](int32_t i) { return dynamic_cast<StringWidget*>(s.W(NOSAVEPARAM_PollStsTimeScheduleTime_0 + i)); };
    // The row count has to be raised before the texts are filled in, because the delete command
    // works on the listed rows.
    ASSERT_TRUE(list->SetRowCount(3));
    const char* texts[] = {"mon 10:30", "22:45", "sat sun 12:00"};
    for (int32_t i = 0; i < 3; ++i) time(i)->SetEntryFromText(0, texts[i]);
    WebRequest request;
    // Names the list, the delete command and row 0. With three rows, "22:45" moves to row 0, "sat
    // sun 12:00" moves to row 1, and row 2 is left empty and hidden.
    const int32_t command[] = {PARAM_LISTMANAGER_TIMESCHEDULE, kListCmdDelete, 0, 0};
    list->ApplyUpdate(request, command, 3);
    EXPECT_EQ(list->RowCount(), 2);
    EXPECT_STREQ(time(0)->GetPlainText(-1), "22:45");
    EXPECT_STREQ(time(1)->GetPlainText(-1), "sat sun 12:00");
    EXPECT_STREQ(time(2)->GetPlainText(-1), "");
    EXPECT_FALSE(time(2)->visible);
    EXPECT_TRUE(time(1)->visible);
}

TEST(Scheduler, TurningOnOneTestSwitchTurnsOffTheOthers) {
    SystemPages s;
    auto& f = s.C.sys_sched;
    f.test[5] = 1;
    f.active_item = 7;
    // Out of range on purpose: the load pass must limit 40 to the 12 rows that the list has, as
    // the row count below confirms.
    f.items_shown = 40;  // more than the list holds
    std::snprintf(f.time[2], sizeof f.time[2], "%s", "mon 10:30");
    s.passes->LoadFromParSet();
    const auto test = [&](int32_t i) {
        return dynamic_cast<BoolWidget*>(s.W(NOSAVEPARAM_PollStsTimeSchedule_Test_0 + i));
    };
    ASSERT_TRUE(test(5)->value);
    EXPECT_EQ(dynamic_cast<ListManagerWidget*>(s.W(PARAM_LISTMANAGER_TIMESCHEDULE))->RowCount(), 12);
    EXPECT_STREQ(dynamic_cast<StringWidget*>(s.W(NOSAVEPARAM_PollStsTimeScheduleTime_0 + 2))->GetPlainText(-1),
                 "mon 10:30");
    // The record keeps the active row as one number, 7, which the load pass spreads over the rows'
    // switches so that exactly one of them is on.
    for (int32_t i = 0; i < kScheduleItems; ++i)
        EXPECT_EQ(dynamic_cast<BoolWidget*>(s.W(NOSAVEPARAM_PollStsTimeSchedule_Active_0 + i))->value, i == 7) << i;

    // Has to be a user change. The rule uses the change mark to tell the newly chosen switch 3
    // from switch 5, which is still on at this point; by value alone both would look the same.
    ASSERT_TRUE(test(3)->SetValueByUser(0, true));
    // The store pass applies the rule and writes the result at once, so both widgets and record
    // have only row 3 on afterwards.
    s.passes->StoreToParSet();
    for (int32_t i = 0; i < kScheduleItems; ++i) {
        EXPECT_EQ(test(i)->value, i == 3) << i;
        EXPECT_EQ(f.test[i], i == 3 ? 1 : 0) << i;
    }
    // A later pass that sees no user change leaves the choice alone.
    s.passes->LoadFromParSet();
    s.passes->StoreToParSet();
    for (int32_t i = 0; i < kScheduleItems; ++i) EXPECT_EQ(test(i)->value, i == 3) << i;
}

// ===========================================================================
// Skin page, CPU and latency page, plug-in page
// ===========================================================================

template <class T>
T* As(const SystemPages& s, int32_t id) {
    return dynamic_cast<T*>(s.W(id));
}

// Takes every pending change mark, so that the next pass acts on the changes
// a test makes after this point only.
void Settle(const SystemPages& s) {
    for (Widget* w : s.model->widgets)
        if (w) w->TakeChanged(kPassView);
}

TEST(SkinSizes, SitsBetweenConfigurationAndAnchors) {
    BuiltPages b;
    EXPECT_EQ(b.At(ID_SUBLEVEL_SKINNING), b.At(PARAM_CPUFEATURES_TARGET_SSE2) + 1);
    // With the primary flag the page takes 18 places, its heading included. A widget added to it
    // moves every later page.
    EXPECT_EQ(b.At(ID_SUBLEVEL_SYSTEM_INSTANCE), b.At(ID_SUBLEVEL_SKINNING) + 18);
}

TEST(SkinSizes, WithoutThePrimaryFlagThePageEndsAtDimensionsAndLeavesTheWebSizesAlone) {
    SystemPages s(false);
    EXPECT_EQ(s.At(ID_SUBLEVEL_SYSTEM_INSTANCE), s.At(ID_OPEN_CUSTOMIZATION_SIZES) + 1);
    // Relies on the web size identifiers forming one unbroken range, from the smallest font to the
    // blocks per line.
    for (int32_t id = PARAM_FONT_PT_TINY_WEB; id <= PARAM_BlocksPerLine_WEB; ++id) EXPECT_EQ(s.W(id), nullptr) << id;
    auto& f = s.C.sys_skin;
    // Values that no widget is bound to in this instance. They have to survive the load and store
    // untouched, while the accent colour, cleared in between, must come back from its widget.
    f.font_tiny_web = 21.0f;
    f.blocks_per_line_web = 3;
    f.main_accent = 0x123456;
    s.passes->LoadFromParSet();
    f.main_accent = 0;
    s.passes->StoreToParSet();
    EXPECT_EQ(f.font_tiny_web, 21.0f);
    EXPECT_EQ(f.blocks_per_line_web, 3);
    EXPECT_EQ(f.main_accent, 0x123456u) << "the colours are still stored";
}

TEST(SkinSizes, ShownTextsLimitsAndColourPlaces) {
    SystemPages s;
    auto* weight = As<FloatWidget>(s, PARAM_SKIN_BLOCKFADE);
    auto* per_line = As<IntWidget>(s, PARAM_BlocksPerLine_WEB);
    auto* accent = As<HexWidget>(s, PARAM_SKIN_MAIN_ACCENT);
    ASSERT_TRUE(weight && per_line && accent);
    weight->SetValue(0.5f);
    // The weight is kept as a fraction and shown as a percentage: 0.5 becomes "50 %".
    EXPECT_STREQ(weight->FormatValue(0, weight->value), "50 %");
    // 6 is the value shown as "Unlimited" instead of a number. At the other end, the typed 0 below
    // is raised to at least 1.
    per_line->SetValue(int64_t{6});
    EXPECT_STREQ(per_line->FormatValue(0, per_line->value), "Unlimited");
    per_line->SetFromText(0, "0", true);
    EXPECT_GE(per_line->value, 1) << "no fewer than one block per line";
    accent->SetValue(int64_t{0x00ABCD});
    // Colours are written with six digits, so the leading zeros of 0x00ABCD must be kept.
    EXPECT_STREQ(accent->GetPlainText(0), "00ABCD");
    for (int32_t id = PARAM_SKIN_MAIN_DARK; id <= PARAM_SKIN_BLOCK; ++id)
        EXPECT_EQ(As<HexWidget>(s, id)->colour_index, id - PARAM_SKIN_MAIN_DARK) << id;
    EXPECT_EQ(As<FloatWidget>(s, PARAM_FONT_PT_NORMAL_WEB)->view_mode, 2);
    s.passes->UpdateEnableStates();
    // The range has gaps, so identifiers without a widget are passed over.
    for (int32_t id = ID_SUBLEVEL_SKINNING; id <= ID_OPEN_CUSTOMIZATION_SIZES; ++id)
        if (s.W(id)) {
            EXPECT_TRUE(s.W(id)->enabled) << id;
        }
}

TEST(SkinSizes, LoadStoreLoadKeepsEveryValue) {
    SystemPages s;
    auto& f = s.C.sys_skin;
    // Filled by position: five colours, the fade, six sizes and the blocks per line. All the
    // values differ, so two swapped bindings cannot cancel out. Reordering the struct's fields
    // would change what this line means.
    f = SystemSkinFields{0x010203, 0x0A0B0C, 0xFFFFFF, 0x000000, 0x808080, 0.25f, 7.5f, 9.0f, 13.5f, 20.0f, 16.0f, 2.5f, 4};
    const SystemSkinFields want = f;
    s.passes->LoadFromParSet();
    f = SystemSkinFields{};
    s.passes->StoreToParSet();
    // Compares the whole record exactly, floats included. The single fields after it repeat part
    // of this only to give a readable message on failure.
    EXPECT_EQ(std::memcmp(&f, &want, sizeof f), 0);
    EXPECT_EQ(f.main_dark, want.main_dark);
    EXPECT_EQ(f.block_fade, want.block_fade);
    EXPECT_EQ(f.font_header_web, want.font_header_web);
    EXPECT_EQ(f.blocks_per_line_web, want.blocks_per_line_web);
}

TEST(CpuLatency, SitsAfterTheAnchors) {
    BuiltPages b;
    EXPECT_EQ(b.At(ID_SUBLEVEL_GLOBAL_CPU), b.At(ID_OPEN_SAMPLERATE) + 1);
    // The distances count each page's heading: 82 places for the CPU page and 10 for the plug-in
    // page. They hold for a primary instance without edition bits; the next test covers the
    // others.
    EXPECT_EQ(b.At(ID_SUBLEVEL_GLOBAL_PLUGIN), b.At(ID_SUBLEVEL_GLOBAL_CPU) + 82);
    EXPECT_EQ(b.At(ID_SUBLEVEL_GLOBAL_SCHEDULER), b.At(ID_SUBLEVEL_GLOBAL_PLUGIN) + 10);
}

TEST(CpuLatency, PrimaryFlagAndEditionFilesDecideWhichSwitchesExist) {
    struct Case {
        bool primary;
        uint8_t editions;
    };
    const Case cases[] = {{true, 0},
                          {false, 0},
                          {true, kEditionVek},
                          {false, kEditionVek},
                          {true, kEditionDulm2},
                          {false, kEditionDulm4 | kEditionVek}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "primary " << c.primary << " editions " << int(c.editions));
        SystemPages s(c.primary, false, c.editions);
        const bool vek = (c.editions & kEditionVek) != 0;
        EXPECT_EQ(s.W(PARAM_CPU_MULTIPLE) != nullptr, c.primary);
        EXPECT_EQ(s.W(OUTPUT_FM_RF_On) != nullptr, !vek);
        // The two booleans count as 0 or 1, and each absent switch shortens the page by one: 82 in
        // full, 81 without the primary flag or with the edition bit, 80 with both.
        EXPECT_EQ(s.At(ID_SUBLEVEL_GLOBAL_PLUGIN) - s.At(ID_SUBLEVEL_GLOBAL_CPU), 82 - !c.primary - vek);
        EXPECT_NO_THROW(s.passes->LoadFromParSet());
        EXPECT_NO_THROW(s.passes->StoreToParSet());
        EXPECT_NO_THROW(s.passes->UpdateEnableStates());
        EXPECT_NO_THROW(s.passes->UpdateStatus(true));
    }
}

// The core-count rule: a preference whose core count is a single core falls
// back to one thread; a changed core count unpins the threads.
TEST(CpuLatency, CoreCountRule) {
    // The preference and both core counts are set before the change; user_id and user_value then
    // describe the single user action whose effect is checked.
    struct Case {
        const char* what;
        int32_t preference, throughput, latency;  // before
        int32_t user_id, user_value;              // the user's change
        int32_t want_preference;
        bool want_assign;
    };
    // In the third row the throughput count goes from 9 to 1 under preference 1, so both rules
    // fire: the preference drops to 0 and the threads are unpinned. In the fourth, 3 becomes 4
    // cores, so preference 2 stays and only the unpinning happens.
    const Case cases[] = {
        {"latency with one core", 0, 9, 1, PARAM_CPU_PREFERENCES, 2, 0, true},
        {"throughput with one core", 0, 1, 3, PARAM_CPU_PREFERENCES, 1, 0, true},
        {"throughput count becomes one", 1, 9, 3, PARAM_CPU_OPT_THRGHPT, 1, 0, false},
        {"latency count changed", 2, 9, 3, PARAM_CPU_OPT_LATENCY, 4, 2, false},
        {"preference only", 0, 9, 3, PARAM_CPU_PREFERENCES, 2, 2, true},
    };
    // The rule must work in whichever of these passes comes first after the change, so each pass
    // gets a fresh fixture and has to apply it alone.
    for (PassKind pass : {PassKind::Store, PassKind::State, PassKind::Status}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " pass " << int(pass));
            SystemPages s;
            auto& f = s.C.sys_cpu;
            s.passes->LoadFromParSet();
            As<EnumWidget>(s, PARAM_CPU_PREFERENCES)->SetValue(c.preference);
            As<EnumWidget>(s, PARAM_CPU_OPT_THRGHPT)->SetValue(c.throughput);
            As<EnumWidget>(s, PARAM_CPU_OPT_LATENCY)->SetValue(c.latency);
            auto* assign = As<BoolWidget>(s, PARAM_CPU_MULTIPLE);
            assign->SetValue(true);
            // Without this, the SetValue calls above could count as changed core counts and unpin
            // the threads in rows that expect them to stay assigned.
            Settle(s);
            ASSERT_TRUE(As<EnumWidget>(s, c.user_id)->SetValueByUser(0, c.user_value));
            if (pass == PassKind::Store) s.passes->StoreToParSet();
            if (pass == PassKind::State) s.passes->UpdateEnableStates();
            if (pass == PassKind::Status) s.passes->UpdateStatus(true);
            EXPECT_EQ(As<EnumWidget>(s, PARAM_CPU_PREFERENCES)->value, c.want_preference);
            EXPECT_EQ(assign->value, c.want_assign);
            // Only the store pass writes the record. The rule has to run before the fields are
            // copied, or the record would keep the value from before the correction.
            if (pass == PassKind::Store) {
                EXPECT_EQ(f.preference, c.want_preference) << "the field follows the rule in the same pass";
                EXPECT_EQ(f.assign_threads, c.want_assign ? 1 : 0);
            }
        }
    }
}

// A hand-picked core, mask, thread count or channel split makes the
// preference manual, which swaps the two per-thread headings.
TEST(CpuLatency, HandPickedThreadSettingsMakeThePreferenceManual) {
    struct Case {
        // 64 bits wide because some rows hold masks. The value is narrowed for enum widgets and
        // reduced to zero or non-zero for switches.
        int32_t id;
        int64_t value;
    };
    const Case cases[] = {{PARAM_CPU_AFFINITY_INPUT_E, 2},         {PARAM_CPU_AFFINITY_COLLECT, 0x6},
                          {PARAM_CPU_AFFINITY_SERVER, 0x8},        {PARAM_cpu_nof_threads, 3},
                          {PARAM_ALLOW_MULTICORE_new, 1},          {PARAM_CPU_AFFINITY_NORM_1_E_0 + 3, 4},
                          {PARAM_CPU_AFFINITY_NORM_2_NEW_0 + 6, 0x30}, {PARAM_CPU_AFFINITY_GUI_E, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SystemPages s;
        s.C.sys_cpu.preference = 1;
        // Nine cores keep the single-core rule out of the way; with a count of one it could turn
        // preference 1 into 0.
        s.C.sys_cpu.cores_throughput = 9;
        s.passes->LoadFromParSet();
        s.passes->UpdateEnableStates();
        Settle(s);
        // A second state pass after the marks are taken shows that preference 1 is stable, so the
        // 3 seen later can only come from the user's change.
        s.passes->UpdateEnableStates();
        ASSERT_EQ(As<EnumWidget>(s, PARAM_CPU_PREFERENCES)->value, 1);
        EXPECT_FALSE(s.W(ID_OPEN_PER_THREAD_SETTINGS_ALWAYS)->visible);
        EXPECT_TRUE(s.W(ID_OPEN_PER_THREAD_SETTINGS)->visible);
        Widget* w = s.W(c.id);
        ASSERT_NE(w, nullptr);
        // The rows mix widget types, so the type found decides which user setter is called. The
        // last branch dereferences its cast unchecked and therefore needs a switch.
        if (auto* e = dynamic_cast<EnumWidget*>(w)) {
            ASSERT_TRUE(e->SetValueByUser(0, static_cast<int32_t>(c.value)));
        } else if (auto* i = dynamic_cast<IntWidget*>(w)) {
            ASSERT_TRUE(i->SetValueByUser(0, c.value));
        } else {
            ASSERT_TRUE(dynamic_cast<BoolWidget*>(w)->SetValueByUser(0, c.value != 0));
        }
        s.passes->UpdateEnableStates();
        EXPECT_EQ(As<EnumWidget>(s, PARAM_CPU_PREFERENCES)->value, 3);
        EXPECT_TRUE(s.W(ID_OPEN_PER_THREAD_SETTINGS_ALWAYS)->visible);
        EXPECT_FALSE(s.W(ID_OPEN_PER_THREAD_SETTINGS)->visible);
    }
    // Values loaded from the parameter set are not hand-picked.
    SystemPages s;
    s.C.sys_cpu.preference = 1;
    s.C.sys_cpu.cores_throughput = 9;
    s.passes->UpdateEnableStates();
    Settle(s);
    // The same kind of settings as in the table, but written to the record and brought in by a
    // load. Loading must not count as a user's choice, or every stored setup would turn manual.
    s.C.sys_cpu.core_gui = 4;
    s.C.sys_cpu.mask_main[2] = 0xF0;
    s.passes->LoadFromParSet();
    s.passes->UpdateEnableStates();
    EXPECT_NE(As<EnumWidget>(s, PARAM_CPU_PREFERENCES)->value, 3);
}

TEST(CpuLatency, EnableAndVisibilityRules) {
    struct Case {
        const char* what;
        uint8_t editions;
        int32_t preference, threads;
        bool multicore;
    };
    const Case cases[] = {
        {"throughput, 2 threads", 0, 1, 2, false},
        {"latency, 2 threads split per channel", 0, 2, 2, true},
        {"manual, 7 threads split", 0, 3, 7, true},
        {"restricted edition", kEditionDulm2, 1, 2, true},
        {"manual, one thread", 0, 3, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemPages s(true, false, c.editions);
        // Enough for this table, where the only non-zero edition is the restricted one.
        const bool dulm = c.editions != 0;
        s.passes->LoadFromParSet();
        As<EnumWidget>(s, PARAM_CPU_PREFERENCES)->SetValue(c.preference);
        As<EnumWidget>(s, PARAM_cpu_nof_threads)->SetValue(c.threads);
        As<BoolWidget>(s, PARAM_ALLOW_MULTICORE_new)->SetValue(c.multicore);
        // Clears the marks left by setting the thread count and the split, so that the manual rule
        // does not replace the preference chosen for the row.
        Settle(s);
        s.passes->UpdateEnableStates();
        EXPECT_EQ(s.W(PARAM_CPU_OPT_THRGHPT)->enabled, !dulm && c.preference == 1);
        EXPECT_EQ(s.W(PARAM_CPU_OPT_LATENCY)->enabled, !dulm && c.preference == 2);
        EXPECT_EQ(s.W(PARAM_CPU_MULTIPLE)->enabled, !dulm && c.preference != 3);
        EXPECT_EQ(s.W(PARAM_CPU_AFFINITY_1)->enabled, c.threads >= 1 && !dulm);
        // The second channel's setting needs the split as well as a thread, whereas the first one
        // above does without the split.
        EXPECT_EQ(s.W(PARAM_CPU_AFFINITY_2)->enabled, c.threads >= 1 && !dulm && c.multicore);
        for (int32_t t = 0; t < kCpuThreadRows; ++t) {
            SCOPED_TRACE(t);
            // Rows are live from 0 up to the thread count: with 2 threads rows 0 and 1 are, and
            // row 2 is not.
            const bool live = t < c.threads;
            EXPECT_EQ(s.W(PARAM_CPU_AFFINITY_NORM_1_E_0 + t)->enabled, live && !dulm);
            EXPECT_EQ(s.W(PARAM_CPU_AFFINITY_NORM_1_NEW_0 + t)->enabled, live);
            // Enabled and visible differ here. In the restricted edition a live row's mask stays
            // enabled but is hidden, so neither flag can be derived from the other.
            EXPECT_EQ(s.W(PARAM_CPU_AFFINITY_NORM_1_NEW_0 + t)->visible, live && !dulm);
            for (int32_t id : {PARAM_CPU_AFFINITY_NORM_2_E_0 + t, PARAM_CPU_AFFINITY_NORM_2_NEW_0 + t}) {
                EXPECT_EQ(s.W(id)->enabled, live && c.multicore);
                EXPECT_EQ(s.W(id)->visible, live && !dulm && c.multicore);
            }
            EXPECT_EQ(s.W(ID_CPU_THREAD_LOAD_0 + t)->enabled, live);
        }
        EXPECT_TRUE(s.W(ID_CPU_ACTUAL)->enabled);
        EXPECT_TRUE(s.W(ID_CPU_GUI)->enabled);
    }
}

TEST(CpuLatency, CpuSaverSwitchesFollowTheirMasters) {
    struct Case {
        int32_t heavy;
        bool ignore_high, automatic;
        bool want_heavy_switches, want_automatic, want_frequency;
    };
    // The heavy switches open between levels 3 and 4. The automatic choice needs only ignore_high,
    // while the fixed frequency also needs the automatic choice to be off, as the last two rows
    // show.
    const Case cases[] = {
        {3, false, false, false, false, false},
        {4, true, false, true, true, true},
        {5, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heavy);
        SystemPages s;
        auto& f = s.C.sys_cpu;
        f.block_heavy = c.heavy;
        f.ignore_high = c.ignore_high;
        f.ignore_high_auto = c.automatic;
        s.passes->LoadFromParSet();
        s.passes->UpdateEnableStates();
        EXPECT_EQ(s.W(PARAM_block_heavy_processing_2048)->enabled, c.want_heavy_switches);
        EXPECT_EQ(s.W(PARAM_block_heavy_processing_vardekmask)->enabled, c.want_heavy_switches);
        EXPECT_EQ(s.W(PARAM_process_at_38K_auto_target)->enabled, c.want_automatic);
        EXPECT_EQ(s.W(PARAM_process_at_38K_target)->enabled, c.want_frequency);
    }
}

TEST(CpuLatency, LoadStoreLoadKeepsEveryValueIncludingFullMasks) {
    SystemPages s;
    auto& f = s.C.sys_cpu;
    f.preference = 3;
    f.latency_block_size = 8;
    f.quality = 0.75f;
    f.block_heavy = 4;
    f.block_heavy_2048 = 1;
    f.ignore_high = 1;
    f.ignore_high_auto = 0;
    f.ignore_high_above = 18000;
    f.show_cpu_heavy = 0;
    f.core_input = 3;
    // Sets bits at both ends of the 64-bit mask, so a path that narrows it to 32 bits, or goes
    // through a floating-point number, would lose one.
    f.mask_input = 0xF000000000000001ull;
    f.mask_server = 0x00FF00FF00FF00FFull;
    f.threads = 4;
    f.multicore = 1;
    // Only single rows are filled, each in a different place. The loop at the end compares all
    // rows, so a value that lands one row off fails twice: where it is missing and where it turned
    // up.
    f.core_main[2] = 5;
    f.mask_main[6] = 0x8000000000000000ull;
    f.core_second[1] = 1023;
    f.mask_second[3] = 0xFFFFFFFFFFFFFFFFull;
    auto& p = s.C.sys_plugin;
    p.display_sync_time = 0.5f;
    p.input_gain = 2.0f;
    p.input_balance = 1.25f;
    p.output_level = 0.5f;
    const SystemCpuFields want = f;
    const SystemPluginFields want_plugin = p;
    s.passes->LoadFromParSet();
    // All sixteen digits must appear, which shows that the widget holds the full mask before it is
    // stored back.
    EXPECT_STREQ(As<HexWidget>(s, PARAM_CPU_AFFINITY_INPUT)->GetPlainText(0), "F000000000000001");
    f = SystemCpuFields{};
    p = SystemPluginFields{};
    s.passes->StoreToParSet();
    EXPECT_EQ(f.preference, want.preference);
    EXPECT_EQ(f.latency_block_size, want.latency_block_size);
    EXPECT_EQ(f.quality, want.quality);
    EXPECT_EQ(f.block_heavy, want.block_heavy);
    EXPECT_EQ(f.block_heavy_2048, want.block_heavy_2048);
    EXPECT_EQ(f.ignore_high_auto, want.ignore_high_auto);
    EXPECT_EQ(f.ignore_high_above, want.ignore_high_above);
    EXPECT_EQ(f.show_cpu_heavy, want.show_cpu_heavy);
    EXPECT_EQ(f.core_input, want.core_input);
    EXPECT_EQ(f.mask_input, want.mask_input);
    EXPECT_EQ(f.mask_server, want.mask_server);
    EXPECT_EQ(f.threads, want.threads);
    EXPECT_EQ(f.multicore, want.multicore);
    for (int32_t t = 0; t < kCpuThreadRows; ++t) {
        EXPECT_EQ(f.core_main[t], want.core_main[t]) << t;
        EXPECT_EQ(f.mask_main[t], want.mask_main[t]) << t;
        EXPECT_EQ(f.core_second[t], want.core_second[t]) << t;
        EXPECT_EQ(f.mask_second[t], want.mask_second[t]) << t;
    }
    EXPECT_EQ(p.display_sync_time, want_plugin.display_sync_time);
    // The gain, balance and level may differ by a few units in the last place after the round
    // trip, while the sync time above has to match exactly.
    EXPECT_FLOAT_EQ(p.input_gain, want_plugin.input_gain);
    EXPECT_FLOAT_EQ(p.input_balance, want_plugin.input_balance);
    EXPECT_FLOAT_EQ(p.output_level, want_plugin.output_level);
}

}  // namespace
