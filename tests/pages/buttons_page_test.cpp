// The BUTTONS page (preset and reset menus, the main display, the boxes and
// questions) over the real Model with every page group: its place after the
// last settings, the widgets of the primary and of a secondary instance, the
// boxes' linked settings and answers, the answer and button callbacks, the
// four passes (walk ends, preset text and update notice in both directions,
// enable and display rules, placement copy).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/option_lists.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/preset_widget.h"
#include "model/widgets/waveform_widget.h"
#include "pages/buttons_page.h"
#include "pages/multiband_copy.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"

namespace {


// An instance as the page sees it: every value the page reads or writes
// outside its widgets, and a log of what the callbacks asked for.
struct TestHost : kvtest::FakeModelHost, ButtonsPageHost, ActionLockHost {
    // These values stand in for the instance. Tests change them either through the Rig's adjust
    // callback, which runs before the pages exist, or directly on the host between passes.
    bool update_notice = true;
    std::string selected = "Factory: Rock";
    bool fm_output = false;
    bool mode2 = false;
    bool no_overlap = false;
    bool wideband_agc = false;
    // When false, ClearRecentPresets refuses and counts nothing, which plays the part of a store
    // whose lock could not be taken.
    bool store_lock_ok = true;
    int clear_calls = 0;
    bool has_host_object = true;
    int close_requests = 0;
    int copies = 0;
    // One entry per band answer in the order of the presses, as section kind and yes or no, so a
    // test can compare a whole series of presses at once.
    std::vector<std::pair<int32_t, bool>> band_answers;
    int parset_updates = 0;
    // Neither pointer is owned. The Rig sets config before it calls adjust and model only after
    // the Model has been constructed, so an adjust callback still finds model null.
    Model* model = nullptr;
    ConfigFields* config = nullptr;

    bool UpdateNotice() const override { return update_notice; }
    void SetUpdateNotice(bool on) override { update_notice = on; }
    std::string SelectedPresetText() const override { return selected; }
    void SetSelectedPresetText(const std::string& text) override { selected = text; }
    bool FmOutput() const override { return fm_output; }
    bool MainOutputMode2() const override { return mode2; }
    bool NoOverlap() const override { return no_overlap; }
    bool WidebandAgcRunning() const override { return wideband_agc; }
    Model* PageModel() override { return model; }
    ConfigFields* ConfigValues() override { return config; }
    bool ClearRecentPresets() override {
        if (!store_lock_ok) return false;
        ++clear_calls;
        return true;
    }
    bool RequestClose() override {
        if (!has_host_object) return false;
        ++close_requests;
        return true;
    }
    void AnswerBandQuestion(int32_t kind, bool yes) override { band_answers.emplace_back(kind, yes); }
    void CopyMultibandSettings() override { ++copies; }

    // Taking the action lock succeeds on every call, so a button callback that depends on it is
    // not held back in these tests.
    bool LockAction() override { return true; }
    void UnlockAction() override {}
    void UpdateParSetFromModel() override { ++parset_updates; }
};

// The Model with every page group, made for a primary or a secondary instance.
struct Rig {
    // Declared first and therefore destroyed last: the Model keeps working with this host, so the
    // host has to outlive it.
    TestHost host;
    // Owned through a raw pointer and given back with record_parts::destroy in the destructor,
    // because the record comes from its own create function.
    DspSettings* settings = record_parts::create();
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPassDriver> passes;
    // Passed to the page creation, which advances it. Afterwards it equals the number of widgets
    // in the Model.
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    // The adjust callback changes the host before the Model and its widgets are made. That lets a
    // test check what a widget takes over at creation, such as the preset browser's text, without
    // running a pass.
    explicit Rig(bool primary = true, const std::function<void(TestHost&)>& adjust = nullptr) {
        host.config = config.get();
        if (adjust) adjust(host);
        model = std::make_unique<Model>(&host);
        host.model = model.get();
        passes = std::make_unique<ModelPassDriver>(*model);
        section.Init("Previous", nullptr);
        PageSources sources{settings, &record_parts::page_fields(*settings), config.get(), false};
        // Has to be set before the pages are created, since it decides whether the close question
        // becomes part of the page.
        sources.primary_instance = primary;
        made = create_processing_pages(*model, *passes, sources, index, section);
    }
    ~Rig() {
        // The Model goes first, because its pages were created over the settings record that the
        // next line destroys.
        model.reset();
        record_parts::destroy(settings);
    }
    // A copy would destroy the same settings record a second time, and its host would still point
    // to the Model and the fields of the first Rig.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Widget* W(int32_t id) const { return model->GetWidget(id); }
    template <class T>
    T* As(int32_t id) const {
        // A missing widget or a wrong type is recorded as a failure but does not stop the test.
        // The caller gets null and needs its own ASSERT before using the pointer.
        T* w = dynamic_cast<T*>(W(id));
        EXPECT_NE(w, nullptr) << identifier_name(id);
        return w;
    }
    int32_t At(int32_t id) const { return model->index_by_id[id]; }
    // Position of the page heading in the Model. Page takes everything from this position to the
    // end, which works only because this page comes last.
    uint32_t PageFirst() const { return static_cast<uint32_t>(At(ID_SUBLEVEL_BUTTONS)); }
    // Returns the page's widgets in Model order, so entry k is the widget at position PageFirst()
    // + k. Tests that name fixed positions rely on this.
    std::vector<Widget*> Page() const {
        return std::vector<Widget*>(model->widgets.begin() + PageFirst(), model->widgets.end());
    }
    void Run(PassKind k) { passes->RunWalk(k); }
    // Sets a setting of another page and makes it count as enabled.
    void Set(int32_t id, double v) {
        Widget* w = W(id);
        // A failed ASSERT leaves only this method and the calling test goes on. Tests that depend
        // on the value therefore read it back afterwards.
        ASSERT_NE(w, nullptr) << identifier_name(id);
        // The widget's type picks the conversion. Anything but zero switches a bool on, while enum
        // and integer settings drop the fraction of the double.
        if (auto* b = dynamic_cast<BoolWidget*>(w)) b->SetValue(v != 0.0);
        else if (auto* e = dynamic_cast<EnumWidget*>(w)) e->SetValue(static_cast<int32_t>(v));
        else if (auto* f = dynamic_cast<FloatWidget*>(w)) f->SetValue(static_cast<float>(v));
        else if (auto* n = dynamic_cast<IntWidget*>(w)) n->SetValue(static_cast<int64_t>(v));
        else FAIL() << identifier_name(id) << " is not a setting";
        w->SetEnabled(true);
        w->SetVisible(true);
    }
    // A widget that does not exist counts as not visible, so a true result also proves that it
    // exists while a false one does not. Enabled works the same way.
    bool Visible(int32_t id) const { return W(id) && W(id)->visible; }
    bool Enabled(int32_t id) const { return W(id) && W(id)->enabled; }
};

// ---------------------------------------------------------------------------
// Place in the Model and creation

TEST(ButtonsPage, ComesLastAfterEverySettingAndFindsEachWidgetAtItsPosition) {
    for (bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary instance" : "secondary instance");
        Rig r(primary);
        ASSERT_GE(r.At(ID_BEGIN_ALLSETTINGS_END), 0);
        // The page heading has to follow the end marker of the settings directly, with no widget
        // in between.
        EXPECT_EQ(r.PageFirst(), static_cast<uint32_t>(r.At(ID_BEGIN_ALLSETTINGS_END)) + 1);
        EXPECT_EQ(r.index, r.model->widgets.size());
        // The widgets counted as settings must end before the page starts, so nothing on this page
        // falls into that count.
        EXPECT_LE(r.model->settings_widget_count, r.PageFirst());
        const std::vector<Widget*> page = r.Page();
        EXPECT_EQ(page.size(), primary ? 133u : 132u);
        for (size_t k = 0; k < page.size(); ++k) {
            // Looks each widget up by its own id. If two widgets of the page shared an id, the
            // lookup could return only one of them and the check would fail for the other.
            EXPECT_EQ(r.W(page[k]->id), page[k]) << identifier_name(page[k]->id);
            EXPECT_EQ(r.At(page[k]->id), static_cast<int32_t>(r.PageFirst() + k)) << identifier_name(page[k]->id);
        }
        EXPECT_EQ(r.W(PARAM_WARNING_CLOSE) != nullptr, primary);
        // The first run and the rest carry their own view masks.
        EXPECT_EQ(page.front()->view_mask, 0x4000000040ull);
        // Positions 0 to 15 form the first run and this button is its last member. Checking both
        // 15 and 16 pins the border between the runs, so an inserted or dropped widget shows up.
        EXPECT_EQ(page[15]->id, ID_PRESETBREVAN_CLEAR_RECENT);
        EXPECT_EQ(page[15]->view_mask, 0x4000000040ull);
        EXPECT_EQ(page[16]->id, OUTPUT_LEVEL_INPUT2);
        EXPECT_EQ(page.back()->view_mask, 0x200000002ull);
    }
}

TEST(ButtonsPage, CloseQuestionOnlyOnThePrimaryInstanceAndItsSettingFollows) {
    Rig primary(true), secondary(false);
    ASSERT_NE(primary.W(PARAM_close_dontshow), nullptr);
    EXPECT_TRUE(primary.Visible(PARAM_close_dontshow));
    // Without the question nothing touches the setting: it keeps what its own page made.
    EXPECT_EQ(secondary.W(PARAM_WARNING_CLOSE), nullptr);
    // Pins a dialog's position on the page that lacks the close question, so a shift among the
    // dialogs is noticed on the secondary instance too.
    EXPECT_EQ(secondary.W(PARAM_WARNING_DECLIPGUISRATE), secondary.Page()[124]);
}

TEST(ButtonsPage, TitleStaysUntranslatedAndResetMenusSplitTheViews) {
    Rig r;
    Widget* page = r.W(ID_SUBLEVEL_BUTTONS);
    ASSERT_NE(page, nullptr);
    // A translation for exactly this caption has to be present. Without it the label would stay
    // the same in any case and the check below would prove nothing.
    r.model->Translations().Store("BUTTONS", "KNOPPEN");
    page->Translate();
    EXPECT_STREQ(page->GetLabel(), "BUTTONS");

    // Minus one sets every bit, so no view hides anything through its show mask and the difference
    // between the two menus comes from the widgets themselves.
    for (int32_t& m : r.model->view_show_mask) m = -1;
    // The flags read by IsShownInView are worked out from the masks, so they have to be refreshed
    // after the masks change.
    r.model->UpdateAllViewFlags();
    Widget* per_page = r.W(ID_ENUMACTION_RESET);
    Widget* web = r.W(ID_ENUMACTION_RESET_WEB);
    ASSERT_TRUE(per_page && web);
    EXPECT_TRUE(per_page->IsShownInView(0));
    EXPECT_FALSE(web->IsShownInView(0));
    for (int32_t v = 1; v < 11; ++v) {
        EXPECT_FALSE(per_page->IsShownInView(v)) << v;
        EXPECT_TRUE(web->IsShownInView(v)) << v;
    }
}

TEST(ButtonsPage, ResetMenusUseTheModelMenuAndTheThreeGlobalResets) {
    Rig r;
    auto* per_page = r.As<EnumWidget>(ID_ENUMACTION_RESET);
    auto* web = r.As<EnumWidget>(ID_ENUMACTION_RESET_WEB);
    ASSERT_TRUE(per_page && web);
    // Compares addresses, not contents: the menu must use the Model's own list, so that entries
    // changed there appear in this widget without copying.
    EXPECT_EQ(per_page->GetOptionList(), &r.model->reset_menu);
    EXPECT_EQ(per_page->value, kNoOptionValue);
    EXPECT_STREQ(per_page->GetKey(), "");
    OptionList* list = web->GetOptionList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 3);
    const int32_t values[] = {10384, 10385, 10386};
    const char* texts[] = {"Reset all audio settings", "Reset all audio and FM settings",
                           "Reset all settings (factory reset)"};
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(list->At(k).value, values[k]);
        EXPECT_STREQ(list->At(k).ShortText(), texts[k]);
    }
}

TEST(ButtonsPage, PresetBrowserShowsTheSelectedPresetCutTo64Characters) {
    struct Case {
        std::string selected;
        std::string shown;
    };
    // Longer than the limit of 64. The cut applies to the name alone and not to the prefix of 8
    // characters, so 72 characters are shown in total.
    const std::string long_name(80, 'x');
    const Case cases[] = {{"Factory: Rock", "Preset: Factory: Rock"},
                          {"", "Preset: "},
                          {long_name, "Preset: " + long_name.substr(0, 64)}};
    for (const Case& c : cases) {
        // The text is set before the widgets are made and no pass runs, so the browser must have
        // read the host's selected preset during its creation.
        Rig r(true, [&](TestHost& h) { h.selected = c.selected; });
        auto* browser = r.As<PresetsWidget>(ID_ENUMACTION_PRESETBREVAN);
        ASSERT_NE(browser, nullptr);
        EXPECT_EQ(std::string(browser->FormatValue(0, browser->value)), c.shown);
        // Settings documents never set it.
        EXPECT_FALSE(browser->loaded_from_settings);
    }
}

// ---------------------------------------------------------------------------
// Boxes and questions

TEST(ButtonsPage, WarningsWithoutLinkedSettingOnlyClose) {
    Rig r;
    for (int32_t id : {ID_KvHelpBox, ID_KvMessageBox, PARAM_WARNING_EXCEPTION, PARAM_WARNING_WEBINTE}) {
        auto* box = r.As<WarningWidget>(id);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->linked, nullptr) << identifier_name(id);
        EXPECT_TRUE(box->buttons.empty());
        EXPECT_EQ(box->options.Count(), 0);
        EXPECT_EQ(box->default_answer, 4);
        EXPECT_STREQ(box->close_button.caption, "Close");
    }
    EXPECT_EQ(r.As<WarningWidget>(ID_KvMessageBox)->message, "There's a message for you");
    // Calling rfind with position 0 can match only at the very start, so a result of 0 means the
    // message begins with this sentence. The text after it is left open.
    EXPECT_EQ(r.As<WarningWidget>(PARAM_WARNING_FMCALIB)->message.rfind(
                  "FM Calibration has been superseded by FM Tilt calibration in the main FM sound card section.", 0),
              0u);
}

TEST(ButtonsPage, LinkedSettingsOfferExactlyTheirOptions) {
    Rig r;
    struct Case {
        int32_t setting;
        std::vector<std::pair<int32_t, std::string>> options;
    };
    // The option values are the remembered answers. Code 0 remembers nothing and keeps asking, 7
    // stands for yes and 1 for no in the reset and clipper questions, and 4 silences a plain
    // warning.
    const Case cases[] = {
        {PARAM_multiband_reset_dontshow, {{0, "Always ask"}, {7, "Always set to default"}, {1, "Always keep settings"}}},
        {PARAM_naturaldynamics_reset_dontshow,
         {{0, "Always ask"}, {7, "Always set to default"}, {1, "Always keep settings"}}},
        {PARAM_warning_legacyclipper_dontshow, {{0, "Always ask"}, {7, "Always update"}, {1, "Never update"}}},
        {PARAM_close_dontshow, {{0, "Always ask"}, {1, "Always close"}}},
        {PARAM_low_latency_quality_warning_dontshow, {{0, "Warn me"}, {4, "Don't warn me again"}}},
        {PARAM_preset_not_loaded_dontshow, {{0, "Warn me"}, {4, "Don't warn me again"}}},
    };
    for (const Case& c : cases) {
        auto* setting = r.As<EnumWidget>(c.setting);
        ASSERT_NE(setting, nullptr);
        OptionList* list = setting->GetOptionList();
        ASSERT_NE(list, nullptr) << identifier_name(c.setting);
        // The counts must match before the loop starts, since the loop reads the list by the
        // positions of the expected options.
        ASSERT_EQ(list->Count(), static_cast<int32_t>(c.options.size())) << identifier_name(c.setting);
        for (size_t k = 0; k < c.options.size(); ++k) {
            EXPECT_EQ(list->At(static_cast<int32_t>(k)).value, c.options[k].first) << identifier_name(c.setting);
            EXPECT_STREQ(list->At(static_cast<int32_t>(k)).DisplayText(), c.options[k].second.c_str());
        }
        EXPECT_TRUE(setting->visible) << identifier_name(c.setting);
    }
    // The close question's remembered "yes" is code 1, not 7; "No" is the default.
    auto* close = r.As<QuestionWidget>(PARAM_WARNING_CLOSE);
    ASSERT_EQ(close->buttons.size(), 3u);
    EXPECT_STREQ(close->buttons[2]->caption, "Yes, and don't ask again");
    EXPECT_EQ(close->buttons[2]->value, 1);
    // Code 2 is the plain "No", the same button that the close test presses to show that nothing
    // is requested.
    EXPECT_EQ(close->default_answer, 2);
}

TEST(ButtonsPage, BandQuestionsAnswerTheirOwnSection) {
    Rig r;
    struct Case {
        int32_t question;
        int32_t kind;
    };
    // The kind is the number handed to AnswerBandQuestion. The values are not consecutive, as 1
    // does not occur among these questions, so they cannot be derived from the order of the rows.
    const Case cases[] = {{PARAM_WARNING_MBBANDS, 0}, {PARAM_WARNING_MB5BANDS, 2}, {PARAM_WARNING_NDBANDS, 3},
                          {PARAM_WARNING_NCMEBANDS, 4}, {PARAM_WARNING_NCMEBASSBANDS, 5}};
    for (const Case& c : cases) {
        auto* q = r.As<QuestionWidget>(c.question);
        ASSERT_NE(q, nullptr);
        // All questions share one Rig, so the log must be emptied or the answers of the previous
        // question would be counted again.
        r.host.band_answers.clear();
        // Codes 3 and 7 both mean yes and codes 2 and 1 both mean no. The remembering variants 7
        // and 1 must reach the host just like the plain ones, which gives yes, yes, no, no.
        for (int32_t code : {3, 7, 2, 1}) ASSERT_TRUE(q->FindButton(code)->Press(1));
        const std::vector<std::pair<int32_t, bool>> expected = {
            {c.kind, true}, {c.kind, true}, {c.kind, false}, {c.kind, false}};
        EXPECT_EQ(r.host.band_answers, expected) << identifier_name(c.question);
    }
}

TEST(ButtonsPage, LegacyClipperYesTurnsBothLegacyBehavioursOffOnlyWhenOn) {
    Rig r;
    auto* highs = r.As<BoolWidget>(PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on);
    auto* imd = r.As<BoolWidget>(PARAM_clipper_bass_high_imd_reduction_legacy);
    auto* q = r.As<QuestionWidget>(PARAM_WARNING_LEGACYCLIPPER);
    ASSERT_TRUE(highs && imd && q);
    ButtonsPageFields& f = r.config->sys_buttons;

    // Both already off: nothing changes and the instance is not marked dirty.
    highs->SetValue(false);
    imd->SetValue(false);
    // Creating the pages or setting values may already have marked the instance dirty. Starting
    // from zero ties the next check to the button press alone.
    r.host.dirty = 0;
    ASSERT_TRUE(q->FindButton(3)->Press(2));
    EXPECT_EQ(r.host.dirty, 0);

    // Both on: both off as a user change, the legacy bytes cleared.
    highs->SetValue(true);
    imd->SetValue(true);
    highs->SetEnabled(true);
    imd->SetEnabled(true);
    // The bytes are set to 1 by hand so that the zeros expected after the press can only come from
    // the callback.
    f.legacy_clipper_highs = f.legacy_clipper_imd = 1;
    // Code 7 is the yes that is also remembered. It must do the same work as code 3, which was
    // pressed above while both switches were off.
    ASSERT_TRUE(q->FindButton(7)->Press(2));
    EXPECT_FALSE(highs->value);
    EXPECT_FALSE(imd->value);
    EXPECT_GT(r.host.dirty, 0);
    EXPECT_EQ(f.legacy_clipper_highs, 0);
    EXPECT_EQ(f.legacy_clipper_imd, 0);

    // "No, and don't ask again" changes nothing.
    highs->SetValue(true);
    ASSERT_TRUE(q->FindButton(1)->Press(2));
    EXPECT_TRUE(highs->value);
}

TEST(ButtonsPage, LegacyAgcBassYesClearsTheFilter) {
    Rig r;
    auto* filter = r.As<BoolWidget>(PARAM_PreCompBass_on);
    ASSERT_NE(filter, nullptr);
    filter->SetValue(true);
    r.config->sys_buttons.legacy_agc_bass = 1;
    auto* q = r.As<QuestionWidget>(PARAM_WARNING_AGCBASS);
    // The press for "No" comes first, while the filter and its legacy byte are still set. The same
    // state then serves to show what "Yes" changes.
    ASSERT_TRUE(q->FindButton(2)->Press(1));  // "No": nothing
    EXPECT_TRUE(filter->value);
    EXPECT_EQ(r.config->sys_buttons.legacy_agc_bass, 1);
    ASSERT_TRUE(q->FindButton(3)->Press(1));
    EXPECT_FALSE(filter->value);
    EXPECT_EQ(r.config->sys_buttons.legacy_agc_bass, 0);
}

TEST(ButtonsPage, CloseYesRequestsCloseOnlyWithAHostObject) {
    for (bool has_host : {true, false}) {
        Rig r(true, [&](TestHost& h) { h.has_host_object = has_host; });
        auto* q = r.As<QuestionWidget>(PARAM_WARNING_CLOSE);
        ASSERT_NE(q, nullptr);
        r.host.dirty = 0;
        ASSERT_TRUE(q->FindButton(2)->Press(1));  // "No"
        EXPECT_EQ(r.host.close_requests, 0);
        ASSERT_TRUE(q->FindButton(3)->Press(1));
        // In this question code 1 is a yes that is remembered, unlike in the band questions, where
        // 1 means no. Together with the plain yes of code 3 it makes two requests.
        ASSERT_TRUE(q->FindButton(1)->Press(1));
        // Without a host object RequestClose returns false and counts nothing, yet the press
        // itself still reports success.
        EXPECT_EQ(r.host.close_requests, has_host ? 2 : 0);
        // Asking to close is not a change of settings, so neither answer may mark the instance
        // dirty.
        EXPECT_EQ(r.host.dirty, 0);
    }
}

TEST(ButtonsPage, ClearRecentPresetsRefreshesTheBrowserOnlyWhenTheStoreWasCleared) {
    for (bool lock_ok : {true, false}) {
        Rig r(true, [&](TestHost& h) { h.store_lock_ok = lock_ok; });
        auto* button = r.As<ButtonWidget>(ID_PRESETBREVAN_CLEAR_RECENT);
        auto* browser = r.W(ID_ENUMACTION_PRESETBREVAN);
        ASSERT_TRUE(button && browser);
        // Takes the change marks left over from creation out of all 11 views. Otherwise view 3
        // could report an old change below and hide a missing refresh.
        for (int32_t v = 0; v < 11; ++v) browser->TakeChanged(v);
        ASSERT_TRUE(button->Press(1));
        EXPECT_EQ(r.host.clear_calls, lock_ok ? 1 : 0);
        EXPECT_EQ(browser->TakeChanged(3), lock_ok);
    }
}

TEST(ButtonsPage, CopyButtonCopiesMultibandOneOntoTwoAndPicksTheType) {
    Rig r;
    auto* button = r.As<ButtonWidget>(ID_MULTIBAND5_COPY_FROM);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->Press(1));
    // The host only counts the request, so this part proves that the button asks for one copy and
    // one parameter update. The copying itself is tested by calling copy_multiband_settings below.
    EXPECT_EQ(r.host.copies, 1);
    EXPECT_EQ(r.host.parset_updates, 1);

    auto* type1 = r.As<EnumWidget>(PARAM_Multiband34_Type12);
    auto* type2 = r.As<EnumWidget>(PARAM_Multiband55_Type12);
    auto* bands1 = r.As<EnumWidget>(PARAM_Multiband3_Bands);
    auto* bands2 = r.As<EnumWidget>(PARAM_Multiband5_Bands);
    ASSERT_TRUE(type1 && type2 && bands1 && bands2);
    const OptionList* types = type1->GetOptionList();
    ASSERT_NE(types, nullptr);
    for (int32_t k = 0; k < types->Count(); ++k) {
        // The list's At method is called on a non-const list, hence the cast. The list is only
        // read.
        const int32_t t = const_cast<OptionList*>(types)->At(k).value;
        type1->SetValue(t);
        // The target starts on the value that is not expected, so a copy that leaves it alone
        // fails. Type 3 starts at 2 and must become 7, while another type such as 1 starts at 7
        // and must become 2.
        type2->SetValue(t == 3 ? 2 : 7);
        EXPECT_GT(copy_multiband_settings(*r.model), 0);
        EXPECT_EQ(type2->value, t == 3 ? 7 : 2) << "type " << t;
        EXPECT_EQ(type1->value, t);
    }
    // A setting of the first compressor reaches its counterpart.
    const int32_t other = bands1->value == bands2->value ? (bands1->value == 5 ? 4 : 5) : bands1->value;
    // The chosen value differs from the second compressor's in each case. If both are at 5 it is
    // 4, if both are at another value it is 5, and if they already differ the first keeps its own.
    // Only a real copy can make them equal.
    bands1->SetValue(other);
    ASSERT_EQ(bands1->value, other);
    copy_multiband_settings(*r.model);
    EXPECT_EQ(bands2->value, other);
}

// ---------------------------------------------------------------------------
// Passes

TEST(ButtonsPagePasses, EveryPassWalksThePageToTheEndOnBothInstances) {
    for (bool primary : {true, false}) {
        Rig r(primary);
        // The check rests on the walk throwing when it goes wrong. Both instances are needed
        // because their pages differ by one widget, and each pass has to allow for that.
        for (PassKind k : kAllPasses) EXPECT_NO_THROW(r.Run(k)) << pass_letter(k) << (primary ? " primary" : "");
        EXPECT_NO_THROW(r.passes->LoadFromParSet());
        EXPECT_NO_THROW(r.passes->StoreToParSet());
    }
}

TEST(ButtonsPagePasses, PresetTextGoesBackOnceAfterAChange) {
    Rig r;
    auto* browser = r.As<PresetsWidget>(ID_ENUMACTION_PRESETBREVAN);
    ASSERT_NE(browser, nullptr);
    // A change in the browser reaches the store at the next store pass, once.
    browser->SetValue("My own");
    ASSERT_TRUE(browser->text_changed);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.host.selected, "My own");
    EXPECT_FALSE(browser->text_changed);
    // The first store pass has lowered the flag, so a text changed on the host's side must now
    // survive. Writing the browser's text again would overwrite it with "My own".
    r.host.selected = "Changed elsewhere";
    r.Run(PassKind::Store);
    EXPECT_EQ(r.host.selected, "Changed elsewhere");
    // Load takes the store's text and raises the flag, so the store writes the same text back.
    r.Run(PassKind::Load);
    EXPECT_STREQ(browser->value, "Changed elsewhere");
    EXPECT_TRUE(browser->text_changed);
    // A third text tells the outcomes apart: "other" would remain if the load had not raised the
    // flag, while the loaded text returns because it had.
    r.host.selected = "other";
    r.Run(PassKind::Store);
    EXPECT_EQ(r.host.selected, "Changed elsewhere");
}

TEST(ButtonsPagePasses, UpdateNoticeLoadsFromAndStoresToTheInstance) {
    // Starts from false, the opposite of the TestHost default, so the option's value at creation
    // must have come from the host.
    Rig r(true, [](TestHost& h) { h.update_notice = false; });
    auto* option = r.As<BoolWidget>(PARAM_SHOW_NEWVERSION);
    ASSERT_NE(option, nullptr);
    EXPECT_FALSE(option->value);
    EXPECT_STREQ(option->GetKey(), "ShowNewV");
    r.host.update_notice = true;
    r.Run(PassKind::Load);
    EXPECT_TRUE(option->value);
    option->SetValue(false);
    r.Run(PassKind::Store);
    EXPECT_FALSE(r.host.update_notice);
    r.Run(PassKind::Status);  // status leaves it alone
    EXPECT_FALSE(option->value);
}

TEST(ButtonsPagePasses, LoadAndStoreTakeTheRememberedAnswersOfTheLinkedSettings) {
    Rig r;
    auto* q = r.As<QuestionWidget>(PARAM_WARNING_MBBANDS);
    auto* setting = r.As<EnumWidget>(PARAM_multiband_reset_dontshow);
    ASSERT_TRUE(q && setting);
    setting->SetValue(7);
    // No answer is waiting in the question, so the store pass works from the setting to the
    // question: the 7 set above becomes its selected option.
    r.Run(PassKind::Store);
    ASSERT_NE(q->selected, nullptr);
    EXPECT_EQ(q->selected->value, 7);
    // An answer given in a view is written to the setting by the store pass.
    q->FindButton(1)->Press(1);
    // A press only marks the answer as waiting. The setting still holds 7 until the store pass
    // writes the 1 into it and lowers the mark, so a waiting answer takes precedence over the
    // setting.
    EXPECT_TRUE(q->pending);
    r.Run(PassKind::Store);
    EXPECT_EQ(setting->value, 1);
    EXPECT_FALSE(q->pending);
}

TEST(ButtonsPagePasses, StateEnablesDialogsAndLeavesThePageHeadingAlone) {
    Rig r;
    const std::vector<Widget*> page = r.Page();
    page[0]->SetEnabled(false);
    // Positions 16 to 93 are left out because the display widgets among them follow enable rules
    // of their own. The first run and everything from position 94 on must be enabled again by the
    // state pass.
    for (size_t k = 1; k < page.size(); ++k)
        if (k < 16 || k >= 94) page[k]->SetEnabled(false);
    r.Run(PassKind::State);
    EXPECT_FALSE(page[0]->enabled);
    for (size_t k = 1; k < page.size(); ++k)
        if (k < 16 || k >= 94) {
            EXPECT_TRUE(page[k]->enabled) << identifier_name(page[k]->id);
        }
}

TEST(ButtonsPagePasses, StatusChangesNoEnabledState) {
    Rig r;
    // Brings the enabled states into line with the current inputs first, so that the comparison
    // starts from the result of a real state pass.
    r.Run(PassKind::State);
    const std::vector<Widget*> page = r.Page();
    std::vector<bool> before;
    for (Widget* w : page) before.push_back(w->enabled);
    // Inputs that the state pass would follow.
    r.Set(PARAM_BassClipper_Enabled, !r.W(PARAM_BassClipper_Enabled)->GetValueAsFloat());
    // With this input flipped, a state pass would change the enabled state of the FM widgets. The
    // status pass may alter what is visible but must leave that state as recorded.
    r.host.fm_output = !r.host.fm_output;
    r.Run(PassKind::Status);
    for (size_t k = 0; k < page.size(); ++k) EXPECT_EQ(page[k]->enabled, before[k]) << identifier_name(page[k]->id);
}

TEST(ButtonsPagePasses, EveryPassCopiesThePlacementsIntoThePageFields) {
    Rig r;
    const int32_t values[6] = {1, 2, 1, 0, 5, 1};
    auto value_of = [&](int i) { return static_cast<int32_t>(widget_plain_value(r.W(bp::kPlacementIds[i]))); };
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(r.W(bp::kPlacementIds[i]), nullptr) << identifier_name(bp::kPlacementIds[i]);
        r.Set(bp::kPlacementIds[i], values[i]);
        // Confirms that the setting accepted the value. If it were refused, the later comparison
        // with the wanted values would fail for a reason unrelated to the passes.
        ASSERT_EQ(value_of(i), values[i]) << identifier_name(bp::kPlacementIds[i]);
    }
    // Store, state and status keep the values the user set; load takes the
    // processing's values first. Each leaves the copies equal to the settings.
    for (PassKind k : {PassKind::Store, PassKind::State, PassKind::Status, PassKind::Load}) {
        // The value -7 is none of the placements used, so a pass that skips the copy leaves it
        // behind and is caught. It is written again before each pass, so an earlier pass cannot
        // help a later one.
        for (int32_t& p : r.config->sys_buttons.placement) p = -7;
        r.Run(k);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(r.config->sys_buttons.placement[i], value_of(i))
                << pass_letter(k) << " " << identifier_name(bp::kPlacementIds[i]);
            // Load runs last because it replaces the values set by the test. Up to then the
            // widgets must still hold them, which shows that the passes copy from the widgets and
            // not into them.
            if (k != PassKind::Load) {
                EXPECT_EQ(value_of(i), values[i]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Display rules

TEST(ButtonsPageDisplay, ImmersiveBassCaptionFollowsItsPlace) {
    Rig r;
    const int32_t captions[6] = {ID_OPEN_BASSBRASKO_OUT3_0, ID_OPEN_BASSBRASKO_OUT3_1, ID_OPEN_BASSBRASKO_OUT3_2,
                                 ID_OPEN_BASSBRASKO_OUT3_3, ID_OPEN_BASSBRASKO_OUT3_4, ID_OPEN_BASSBRASKO_OUT3_5};
    for (bool on : {true, false}) {
        for (int32_t place = 0; place < 6; ++place) {
            r.Set(PARAM_BassBrasko_place, place);
            r.Set(PARAM_BassBrasko_Enabled, on);
            for (PassKind k : {PassKind::Store, PassKind::Status}) {
                r.Run(k);
                // At most one of the six captions may show. With the block on and place 2, only
                // caption 2 is visible; with the block off, none is.
                for (int32_t c = 0; c < 6; ++c)
                    EXPECT_EQ(r.Visible(captions[c]), on && c == place)
                        << pass_letter(k) << " place " << place << " caption " << c << (on ? "" : " (off)");
            }
        }
    }
}

TEST(ButtonsPageDisplay, TrueBassAndSubBassCaptionsFollowTheirPlace) {
    Rig r;
    const int32_t tb[3] = {ID_OPEN_WB_AMP_3, ID_OPEN_WB_AMP_3_1, ID_OPEN_WB_AMP_3_2};
    const int32_t full[3] = {ID_OPEN_WB_AMP_3_FULLNAME, ID_OPEN_WB_AMP_3_1_FULLNAME, ID_OPEN_WB_AMP_3_2_FULLNAME};
    const int32_t sbb[3] = {ID_OPEN_BIYF_SBB_0, ID_OPEN_BIYF_SBB_1, ID_OPEN_BIYF_SBB_2};
    struct Case {
        bool on, eq;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
        // The place stays at 2 in all cases, so the captions with index 0 and 1 must remain hidden
        // and only the two switches vary.
        r.Set(PARAM_biyf_before_mb, 2);
        r.Set(PARAM_biyf_on, c.on);
        r.Set(PARAM_biyf_equalizer_on, c.eq);
        r.Run(PassKind::Store);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(r.Visible(tb[k]), c.on && k == 2) << k;
            EXPECT_EQ(r.Visible(full[k]), c.on && k == 2) << k;
            // These captions need both switches. With only the first one on, the captions above
            // appear but these do not; with only the equalizer on, all three groups stay hidden.
            EXPECT_EQ(r.Visible(sbb[k]), c.on && c.eq && k == 2) << k;
        }
    }
}

TEST(ButtonsPageDisplay, FmOutputSwapsWaveformsAndFmMeters) {
    for (bool fmo : {true, false}) {
        for (bool mode2 : {false, true}) {
            // A fresh Rig for each combination, because the visibility straight after creation is
            // checked as well and depends on the host values at that moment.
            Rig r(true, [&](TestHost& h) {
                h.fm_output = fmo;
                h.mode2 = mode2;
            });
            // Made before any pass: the FM displays start hidden.
            EXPECT_FALSE(r.Visible(OUTPUT_FM_WAVE));
            EXPECT_FALSE(r.Visible(PARAM_FM_Display_DBS));
            EXPECT_EQ(r.Visible(OUTPUT_FM_WAVE_ALWAYS), fmo);
            for (PassKind k : kAllPasses) {
                r.Run(k);
                SCOPED_TRACE(std::string(pass_letter(k)) + (fmo ? " FM output" : " no FM output") +
                             (mode2 ? " mode 2" : ""));
                EXPECT_EQ(r.Visible(OUTPUT_NORMAL_WAVE), !fmo);
                // The one combination that hides this waveform is FM output without mode 2. With
                // FM output and mode 2 together, it and its FM counterpart are both visible.
                EXPECT_EQ(r.Visible(OUTPUT_NORMAL_WAVE_ALWAYS), !fmo || mode2);
                EXPECT_EQ(r.Visible(OUTPUT_FM_WAVE), fmo);
                EXPECT_EQ(r.Visible(OUTPUT_FM_WAVE_ALWAYS), fmo);
                EXPECT_EQ(r.Visible(PARAM_FM_Display_DBS), fmo);
                EXPECT_EQ(r.Visible(ID_FM_LRBar), fmo);
            }
            // Visibility follows in every pass, but the enabled state belongs to the state pass,
            // so that pass runs once more before the checks below.
            r.Run(PassKind::State);
            EXPECT_EQ(r.Enabled(ID_SUBLEVEL_FM2), fmo);
            EXPECT_EQ(r.Enabled(PARAM_FM_Display_DBS), fmo);
        }
    }
}

TEST(ButtonsPageDisplay, NearZeroInputWaveDisablesTheOutputWaveforms) {
    Rig r;
    // The interval is that of the last widget of the input waveform's link chain.
    Widget* last = r.W(PARAM_INPUT_WAVE);
    ASSERT_NE(last, nullptr);
    // Follows the links until a waveform has none or the next widget is not a waveform. In the
    // second case the cast gives null and last already holds the wanted widget.
    while (auto* wave = dynamic_cast<WaveWidget*>(last)) {
        if (!wave->linked) break;
        last = wave->linked;
    }
    auto* interval = dynamic_cast<ValueWidget<float>*>(last);
    ASSERT_NE(interval, nullptr);
    const int32_t waves[4] = {OUTPUT_NORMAL_WAVE, OUTPUT_NORMAL_WAVE_ALWAYS, OUTPUT_FM_WAVE, OUTPUT_FM_WAVE_ALWAYS};
    struct Case {
        float value;
        bool enabled;
    };
    // The first value sits on the limit and still counts as near zero, 0.001 lies below it, and
    // 0.003 is the first case that enables the waveforms.
    for (const Case c : {Case{0.0025025f, false}, Case{0.001f, false}, Case{0.003f, true}}) {
        interval->SetValue(c.value);
        r.Run(PassKind::State);
        // All four waveforms are expected to agree although there is no FM output in this Rig: the
        // interval decides whether they are enabled, the output only whether they are visible.
        for (int32_t id : waves) EXPECT_EQ(r.Enabled(id), c.enabled) << c.value << " " << identifier_name(id);
    }
}

TEST(ButtonsPageDisplay, EnableRulesFollowTheBlocksAndHideWhenDisabled) {
    Rig r;
    struct Case {
        int32_t widget;
        std::function<void(Rig&, bool)> set;  // true: the rule's condition holds
        bool hides;                            // hidden exactly while disabled
    };
    // Builds a setter for a rule that depends on a single switch. The id is captured by value,
    // because the setter is called long after this helper has returned.
    auto sw = [](int32_t id) { return [id](Rig& rig, bool on) { rig.Set(id, on); }; };
    auto place = [](int32_t on_id, int32_t place_id, int32_t place) {
        // The block stays switched on in both cases and only its place changes, so the place alone
        // decides. With place 0, a false condition sets the place to 1, and the other way round.
        return [=](Rig& rig, bool on) {
            rig.Set(on_id, 1);
            rig.Set(place_id, on ? place : 1 - place);
        };
    };
    const Case cases[] = {
        {PARAM_NoiseGate_Display_DBS, sw(PARAM_NoiseEnabled), true},
        {ID_FMHISS_OutBar3, sw(PARAM_FmHiss_on), true},
        {ID_OPEN_NATURALDYNAMICS_OUT3_METERBAR, sw(PARAM_NATURALDYNAMICS_On), true},
        {PARAM_NCME_Display_DBS, sw(PARAM_NCME_on), false},
        {PARAM_MULTIBAND3_Display_DBS, sw(PARAM_multiband3_on), false},
        {PARAM_MULTIBAND5_Display_DBS, sw(PARAM_multiband5_on), false},
        {ID_OPEN_NCME_BASS_OUT3_METERBAR, place(PARAM_NCME_BASS_on, PARAM_NCME_BASS_after_mb1, 0), true},
        {ID_OPEN_NCME_BASS_OUT3_METERBAR_1, place(PARAM_NCME_BASS_on, PARAM_NCME_BASS_after_mb1, 1), true},
        {ID_OPEN_CLIPPER_BC3_1, place(PARAM_BassClipper_Enabled, PARAM_BassClipper_Location, 1), true},
        {ID_OPEN_CLIPPER_BC3, place(PARAM_BassClipper_Enabled, PARAM_BassClipper_Location, 0), true},
        {PARAM_CLIP_Display_DBS, sw(PARAM_LoudnessOn), true},
    };
    for (const Case& c : cases) {
        // Goes from on to off and back again, so a rule that can only disable or only enable its
        // widget fails.
        for (bool on : {true, false, true}) {
            c.set(r, on);
            r.Run(PassKind::State);
            EXPECT_EQ(r.Enabled(c.widget), on) << identifier_name(c.widget);
            // For the remaining rows the visibility is left unchecked, since those widgets may
            // stay visible while disabled.
            if (c.hides) {
                EXPECT_EQ(r.Visible(c.widget), on) << identifier_name(c.widget);
            }
        }
    }
    // The filler meter is disabled after every state pass.
    for (int k = 0; k < 2; ++k) {
        // Enabled by hand before each pass, so the disabled state must come from that pass and not
        // be left over from creation or from the previous round.
        r.W(PARAM_FM_Display_DummyFillerShouldBeRemoved)->SetEnabled(true);
        r.Run(PassKind::State);
        EXPECT_FALSE(r.Enabled(PARAM_FM_Display_DummyFillerShouldBeRemoved));
    }
}

TEST(ButtonsPageDisplay, AgcMetersFollowTheAgcType) {
    Rig r;
    struct Case {
        int32_t type;
        bool pre_agc, wideband_running;
        bool agc_meter_shown, wideband_enabled;
    };
    // Legacy AGC (type 1): no AGC meter; the wideband meter follows the
    // legacy AGC's own wideband bar. Otherwise the AGC meter follows the
    // pre-AGC switch and the wideband meter the running chain.
    const Case cases[] = {{2, true, true, true, true},   {2, true, false, true, false},
                          {3, false, true, false, true}, {1, true, true, false, false}};
    for (const Case& c : cases) {
        r.Set(PARAM_Agc_Type12, c.type);
        r.Set(PARAM_DualbandEnabled_PRE, c.pre_agc);
        // Varied independently of the pre-AGC switch. The cases 2 with true and false, and 3 with
        // false and true, show that neither meter follows the other's condition.
        r.host.wideband_agc = c.wideband_running;
        if (c.type == 1) {
            // The legacy bar hidden: the wideband meter stays off whatever the chain says.
            r.W(ID_Agc_OutBar_S)->SetVisible(false);
            // Asked before any pass runs, because a pass could work out the legacy bar's
            // visibility again and undo the state set by hand.
            EXPECT_FALSE(bp::wideband_agc(*r.model));
            continue;
        }
        r.Run(PassKind::Status);
        EXPECT_EQ(r.Visible(PARAM_AGC_Display_DBS), c.agc_meter_shown) << c.type;
        EXPECT_EQ(bp::wideband_agc(*r.model), c.wideband_enabled) << c.type;
    }
}

}  // namespace
