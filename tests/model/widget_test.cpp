// Widget base: per-view flags, the shown rule and the setters that drive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_test_support.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/fake_model_host.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace widget_test {

namespace {

using FakeHost = kvtest::FakeModelHost;

// A widget whose "at default" answer the test controls.
class ProbeWidget : public Widget {
public:
    using Widget::Widget;
    // A plain field, so a test can move the widget away from its default without any setter
    // running and raising flags.
    bool at_default = true;
    bool IsAtDefault() const override { return at_default; }
};

using kvtest::Flags;
using kvtest::kAll;
using kvtest::kViews0To10;
using kvtest::raised;

class WidgetTest : public ::testing::Test {
protected:
    // Declared before the Model, which keeps a pointer to it: members are destroyed in reverse
    // order, so the host outlives the Model.
    FakeHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);

    // A fresh widget with no flags raised.
    std::unique_ptr<ProbeWidget> Make(uint64_t mask = ~0ull) {
        // The widget is not added to the Model's own list; the caller owns it, and it goes away at
        // the end of the test body, before the fixture's Model does.
        auto w = std::make_unique<ProbeWidget>(
            model.get(), Widget::Desc{.views = mask, .id = 100, .type = TYPE_FLOAT, .label = "Gain"});
        return w;
    }
    // Clears the four "something moved" arrays over all views but leaves shown alone, because that
    // is the widget's state and not a pending report.
    static void ClearFlags(Widget& w) {
        for (int v = 0; v < kViewCount; ++v) {
            w.changed[v] = w.redraw[v] = w.state_changed[v] = w.label_changed[v] = false;
        }
    }
};

TEST_F(WidgetTest, ConstructorSetsFieldsAndCutsLabelTo191) {
    std::string long_label(300, 'x');
    ProbeWidget w(model.get(), {.views = 0x0000000500000003ull,
                                .id = 42,
                                .type = TYPE_BOOL,
                                .label = long_label.c_str()});
    EXPECT_EQ(w.model, model.get());
    EXPECT_EQ(w.instance, &host);
    EXPECT_EQ(w.id, 42);
    EXPECT_EQ(w.type, TYPE_BOOL);
    EXPECT_EQ(w.view_mask, 0x0000000500000003ull);
    EXPECT_EQ(std::strlen(w.label), 191u);
    EXPECT_EQ(std::strlen(w.english_label), 191u);
    EXPECT_EQ(w.GetLabelLength(), 191);
    // Construction switches every entry on whatever the mask says. The mask takes effect only when
    // UpdateViewFlags runs.
    EXPECT_EQ(raised(w.shown), kAll);
    EXPECT_TRUE(raised(w.changed).empty());
    EXPECT_TRUE(raised(w.redraw).empty());
    EXPECT_TRUE(w.enabled && w.visible && w.show_allowed && w.change_allowed && w.translate);
    EXPECT_EQ(w.value_source, 0);
    EXPECT_EQ(w.view_mode, 0);

    ProbeWidget null_label(model.get(), {.views = 1, .id = 1, .type = TYPE_HR, .label = nullptr});
    EXPECT_STREQ(null_label.GetLabel(), "");
}

TEST_F(WidgetTest, EnglishLabelsAreSharedAndReplacedWhole) {
    // The label given as a temporary: both widgets keep one stored copy.
    std::string text = "Attack";
    ProbeWidget a(model.get(), {.views = 1, .id = 1, .type = TYPE_FLOAT, .label = text.c_str()});
    ProbeWidget b(model.get(), {.views = 1, .id = 2, .type = TYPE_FLOAT, .label = "Attack"});
    // Overwrites the caller's string after construction; a widget that had kept the pointer would
    // now be at risk of showing "Changed".
    text = "Changed";
    EXPECT_STREQ(a.english_label, "Attack");
    // Compares addresses, not characters. Since both widgets point at the same text, a new label
    // has to replace the pointer; writing into the shared text would change the other widget too.
    EXPECT_EQ(a.english_label, b.english_label);

    ProbeWidget none(model.get(), {.views = 1, .id = 3, .type = TYPE_HR, .label = nullptr});
    EXPECT_STREQ(none.english_label, "");

    // A replacement is cut like a label given at construction, and the shown
    // label stays until the widget is translated again.
    a.SetEnglishLabel(std::string(300, 'y').c_str());
    EXPECT_EQ(std::string(a.english_label), std::string(191, 'y'));
    EXPECT_STREQ(a.label, "Attack");
    EXPECT_STREQ(b.english_label, "Attack");
    // No translation is stored for the new text, so Translate copies the English label into the
    // shown one.
    a.Translate();
    EXPECT_EQ(std::string(a.label), std::string(191, 'y'));

    // Without a Model the widget still keeps its own copy.
    std::string loose = "Loose";
    ProbeWidget c(nullptr, {.views = 1, .id = 4, .type = TYPE_FLOAT, .label = loose.c_str()});
    loose = "Other";
    EXPECT_STREQ(c.english_label, "Loose");
}

TEST_F(WidgetTest, FlagTable) {
    struct Case {
        const char* name;
        void (*act)(Widget&);
        Flags changed, redraw;
        int value_source;
    };
    // View -1 means all views, but entry 11 joins in only when the second argument is true, even
    // if it is named directly. View 12 is out of range and raises nothing, yet MarkChanged still
    // sets value_source to 5. MarkRedraw leaves value_source alone, and a setter given the value
    // already held raises nothing.
    const Case cases[] = {
        {"SetVisible(same)", [](Widget& w) { w.SetVisible(true); }, {}, {}, 0},
        {"SetVisible(new)", [](Widget& w) { w.SetVisible(false); }, {}, kAll, 0},
        {"MarkChanged(11,false)", [](Widget& w) { w.MarkChanged(11, false); }, {}, {}, 5},
        {"MarkChanged(11,true)", [](Widget& w) { w.MarkChanged(11, true); }, {11}, {}, 5},
        {"MarkChanged(-1,false)", [](Widget& w) { w.MarkChanged(-1, false); }, kViews0To10, {}, 5},
        {"MarkChanged(-1,true)", [](Widget& w) { w.MarkChanged(-1, true); }, kAll, {}, 5},
        {"MarkChanged(3,false)", [](Widget& w) { w.MarkChanged(3, false); }, {3}, {}, 5},
        {"MarkChanged(12,false)", [](Widget& w) { w.MarkChanged(12, false); }, {}, {}, 5},
        {"MarkChangedAll(true)", [](Widget& w) { w.MarkChangedAll(true); }, kAll, {}, 5},
        {"MarkRedraw(-1,false)", [](Widget& w) { w.MarkRedraw(-1, false); }, {}, kViews0To10, 0},
        {"MarkRedraw(-1,true)", [](Widget& w) { w.MarkRedraw(-1, true); }, {}, kAll, 0},
        {"MarkRedraw(4,false)", [](Widget& w) { w.MarkRedraw(4, false); }, {}, {4}, 0},
        {"MarkRedraw(11,false)", [](Widget& w) { w.MarkRedraw(11, false); }, {}, {}, 0},
        {"MarkRedraw(11,true)", [](Widget& w) { w.MarkRedraw(11, true); }, {}, {11}, 0},
        {"SetViewMode(same)", [](Widget& w) { w.SetViewMode(0); }, {}, {}, 0},
        {"SetEnabled(same)", [](Widget& w) { w.SetEnabled(true); }, {}, {}, 0},
        {"SetHideFlags(no effect on shown)", [](Widget& w) { w.SetHideFlags(false, true); }, {}, {}, 0},
        {"SetGuiOverride(same)", [](Widget& w) { w.SetGuiOverride(true, true); }, {}, {}, 0},
        {"SetGuiOverride(hide)", [](Widget& w) { w.SetGuiOverride(false, true); }, {}, kAll, 0},
        {"SetGuiOverride(block)", [](Widget& w) { w.SetGuiOverride(true, false); }, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new widget for each row, since flags stay raised until they are taken or cleared and
        // would carry over into the next case.
        auto w = Make();
        c.act(*w);
        EXPECT_EQ(raised(w->changed), c.changed);
        EXPECT_EQ(raised(w->redraw), c.redraw);
        EXPECT_TRUE(raised(w->state_changed).empty());
        EXPECT_EQ(w->value_source, c.value_source);
    }
}

TEST_F(WidgetTest, RedrawEntry11KeepsItsStateWhenFlagIsFalse) {
    auto w = Make();
    w->redraw[11] = true;
    w->MarkRedraw(-1, false);
    // False means "do not raise entry 11", not "clear it". A report already waiting there must
    // survive a call that concerns the other views.
    EXPECT_TRUE(w->redraw[11]);
    w->changed[11] = true;
    w->MarkChanged(2, false);
    EXPECT_TRUE(w->changed[11]);
}

TEST_F(WidgetTest, TakeFlagsReturnAndClear) {
    auto w = Make();
    w->MarkChanged(-1, true);
    EXPECT_TRUE(w->TakeChanged(11));
    EXPECT_FALSE(w->TakeChanged(11));
    EXPECT_TRUE(w->TakeChanged(0));
    // Read directly, because a Take here would clear the flag. Taking for one view leaves the
    // others waiting, so each view gets its own report.
    EXPECT_TRUE(w->changed[1]);
    EXPECT_FALSE(w->TakeChanged(-1));
    EXPECT_FALSE(w->TakeChanged(12));

    w->state_changed[11] = true;
    // The earlier Take already cleared changed[11], so the true answer comes from state_changed
    // alone: a change of state also counts as news about the value.
    EXPECT_TRUE(w->TakeValueChanged(11));
    EXPECT_FALSE(w->TakeValueChanged(11));
}

TEST_F(WidgetTest, ShownRuleTable) {
    struct Case {
        bool visible, show_allowed, hide_request, hide_override, enabled, at_default, shown;
    };
    // The rows follow one rule: visible and show_allowed must both hold, and a hide request must
    // be absent, overridden, or outweighed by a widget that is enabled and away from its default.
    // The override beats only the hide request; it cannot bring back a widget whose show_allowed
    // is off.
    const Case cases[] = {
        {true, true, false, false, true, true, true},
        {false, true, false, false, true, true, false},
        {true, false, false, false, true, false, false},   // show_allowed cleared: never
        {true, false, true, true, true, false, false},
        {true, true, true, false, true, true, false},      // hidden on request at default
        {true, true, true, false, true, false, true},      // enabled and moved away: shown
        {true, true, true, false, false, false, false},    // disabled: hidden again
        {true, true, true, true, false, true, true},       // override
        {true, true, false, false, false, true, true},     // disabled alone does not hide
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.visible << c.show_allowed << c.hide_request
                                          << c.hide_override << c.enabled << c.at_default);
        auto w = Make();
        // The fields are written directly so that the rule is tested by itself, without the side
        // effects of the setters.
        w->visible = c.visible;
        w->show_allowed = c.show_allowed;
        w->hide_request = c.hide_request;
        w->hide_override = c.hide_override;
        w->enabled = c.enabled;
        w->at_default = c.at_default;
        EXPECT_EQ(w->IsShown(), c.shown);
        EXPECT_EQ(w->IsShownInView(-1), c.shown);
        EXPECT_EQ(w->IsShownInView(3), c.shown);
        // The per-view entry can only take away: view 3 goes dark while view 4 still gives the
        // general answer. View -1 asks for that general answer without looking at an entry.
        w->shown[3] = false;
        EXPECT_FALSE(w->IsShownInView(3));
        EXPECT_EQ(w->IsShownInView(4), c.shown);
    }
}

TEST_F(WidgetTest, HideRequestFollowsEnabledAndDefault) {
    auto w = Make();
    w->at_default = true;
    w->SetHideFlags(true, false);
    EXPECT_FALSE(w->IsShown());
    // The redraw comes from the shown answer flipping, not from the request being stored.
    // FlagTable has the opposite case, where setting only the override changes nothing visible and
    // raises nothing.
    EXPECT_EQ(raised(w->redraw), kAll);
    ClearFlags(*w);

    // A value other than the default shows it (the value widgets redraw on that
    // change themselves); disabling hides it again and redraws.
    w->at_default = false;
    EXPECT_TRUE(w->IsShown());
    // Disabling moves two things at once: the widget vanishes, which raises redraw, and it can no
    // longer be operated, which raises state_changed.
    w->SetEnabled(false);
    EXPECT_FALSE(w->IsShown());
    EXPECT_EQ(raised(w->redraw), kAll);
    EXPECT_EQ(raised(w->state_changed), kAll);
    ClearFlags(*w);

    w->SetEnabled(true);
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(raised(w->redraw), kAll);

    // The override shows it whatever the value.
    ClearFlags(*w);
    w->at_default = true;
    w->SetHideFlags(true, true);
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(raised(w->redraw), kAll);
}

TEST_F(WidgetTest, SetHideFlagsOnInvisibleWidgetOnlyStores) {
    auto w = Make();
    w->SetVisible(false);
    ClearFlags(*w);
    // With visible off the widget is hidden before and after, so there is nothing to redraw. The
    // flags are still kept and count once it becomes visible again.
    w->SetHideFlags(true, true);
    EXPECT_TRUE(w->hide_request);
    EXPECT_TRUE(w->hide_override);
    EXPECT_TRUE(raised(w->redraw).empty());
}

TEST_F(WidgetTest, HideWhenDisabledMakesVisibleFollowEnabled) {
    auto w = Make();
    w->hide_when_disabled = true;
    // The setter writes visible itself here, so a value given to SetVisible earlier does not
    // survive a change of the enabled state.
    w->SetEnabled(false);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(raised(w->redraw), kAll);
    EXPECT_EQ(raised(w->state_changed), kAll);
    ClearFlags(*w);
    w->SetEnabled(true);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(raised(w->redraw), kAll);
    EXPECT_EQ(raised(w->state_changed), kAll);
}

TEST_F(WidgetTest, SetEnabledOnInvisibleWidgetRaisesStateButNoRedraw) {
    auto w = Make();
    w->SetVisible(false);
    ClearFlags(*w);
    // The two reports are independent: a hidden widget has no picture to renew, but its changed
    // state is still passed on.
    w->SetEnabled(false);
    EXPECT_TRUE(raised(w->redraw).empty());
    EXPECT_EQ(raised(w->state_changed), kAll);
}

TEST_F(WidgetTest, BypassDependentStateChangesOnlyWhenBypassMoved) {
    auto w = Make();
    // Reads the host's bypass at this moment. It is off, so the effective state stays on and
    // nothing is reported.
    w->MarkBypassDependent();
    EXPECT_TRUE(w->bypass_dependent);
    EXPECT_FALSE(w->bypassed);
    EXPECT_TRUE(raised(w->state_changed).empty());

    w->SetEnabled(true);  // bypass unchanged
    EXPECT_TRUE(raised(w->state_changed).empty());

    host.bypass = true;
    // Moving the host's bypass does not reach the widget by itself; SetEnabled reads it again. The
    // call therefore matters even with an unchanged argument, and the report comes from the
    // effective state going from on to off.
    w->SetEnabled(true);
    EXPECT_TRUE(w->bypassed);
    EXPECT_FALSE(w->IsEffectivelyEnabled());
    EXPECT_EQ(raised(w->state_changed), kAll);
    ClearFlags(*w);

    w->SetEnabled(true);  // bypass still on: nothing new
    EXPECT_TRUE(raised(w->state_changed).empty());

    // A widget that does not depend on bypass only records the flag.
    auto plain = Make();
    plain->SetEnabled(true);
    // The flag is recorded without the dependence, but the effective state of this widget ignores
    // it, so there is nothing to report.
    EXPECT_TRUE(plain->bypassed);
    EXPECT_TRUE(raised(plain->state_changed).empty());

    // A disabled bypass-dependent widget reports nothing when bypass moves.
    w->SetEnabled(false);
    EXPECT_TRUE(raised(w->state_changed).empty());  // effective state was already off
    host.bypass = false;
    w->SetEnabled(false);
    // Bypass goes off, but the widget is disabled: the effective state is off before and after,
    // and only a move of that state is reported.
    EXPECT_TRUE(raised(w->state_changed).empty());
}

TEST_F(WidgetTest, DisablingWhileBypassSwitchesOnReportsTheLostState) {
    // The browser last saw the widget operable; bypass and the disable arrive in
    // the same call, so the effective state moved and must be reported.
    auto w = Make();
    w->MarkBypassDependent();
    host.bypass = true;
    // The old effective state must be worked out before either field is overwritten. If the new
    // bypass were stored first, the widget would look off both before and after, and the report
    // would be lost.
    w->SetEnabled(false);
    EXPECT_EQ(raised(w->state_changed), kAll);
}

TEST_F(WidgetTest, MarkBypassDependentRaisesStateWhenFlagDiffers) {
    host.bypass = true;
    auto w = Make();
    w->MarkBypassDependent();
    // The widget was operable until the dependence was set. With bypass already on, that step
    // alone switches it off and has to be reported.
    EXPECT_EQ(raised(w->state_changed), kAll);

    auto disabled = Make();
    disabled->enabled = false;
    disabled->MarkBypassDependent();
    EXPECT_TRUE(disabled->bypassed);
    EXPECT_TRUE(raised(disabled->state_changed).empty());
}

TEST_F(WidgetTest, ViewModesAndMasks) {
    struct Case {
        int32_t mode;
        uint64_t mask;
        Flags shown;
    };
    // Mode 0 allows all views, mode 1 only view 0, and the higher modes tested here all but view
    // 0. Whatever the mode, a mask with its lower 32 bits empty shows nothing.
    const Case cases[] = {
        {0, ~0ull, kAll},
        {1, ~0ull, {0}},
        {2, ~0ull, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {7, ~0ull, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {0, 0xFFFFFFFF00000000ull, {}},  // no show category at all
        {1, 0xFFFFFFFF00000000ull, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " mask " << c.mask);
        auto w = Make(c.mask);
        w->SetViewMode(c.mode);
        // Needed after SetViewMode, because this call works out the shown entries from mode and
        // mask together.
        w->UpdateViewFlags();
        EXPECT_EQ(raised(w->shown), c.shown);
        // Every view whose entry went off was redrawn, without the pass entry.
        for (int v = 0; v < kPassView; ++v) {
            // A fresh widget starts with every entry on, so the views missing from the expected
            // list are exactly those that went off.
            bool on = std::find(c.shown.begin(), c.shown.end(), v) != c.shown.end();
            EXPECT_EQ(w->redraw[v], !on) << "view " << v;
        }
        // Holds even in the rows where the pass entry itself went off, so code that reads it
        // cannot count on a redraw flag from this call.
        EXPECT_FALSE(w->redraw[kPassView]);
    }
}

TEST_F(WidgetTest, ViewShowMaskRestrictsAView) {
    auto w = Make(0x2);
    // View 5 now admits only bit 0x1, and 0x2 & 0x1 is 0, so the widget drops out there. View 4
    // keeps its preset mask and still shows it.
    model->view_show_mask[5] = 0x1;
    w->UpdateViewFlags();
    EXPECT_FALSE(w->shown[5]);
    EXPECT_TRUE(w->shown[4]);
    ClearFlags(*w);
    w->UpdateViewFlags();  // unchanged: nothing raised
    EXPECT_TRUE(raised(w->redraw).empty());
}

TEST_F(WidgetTest, SetShownInViewsConsultsDialogSuppression) {
    auto w = Make();
    w->SetShownInViews(-1, false);
    EXPECT_TRUE(raised(w->shown).empty());
    // All twelve shown entries went off, but only entries 0 to 10 ask for a redraw.
    EXPECT_EQ(raised(w->redraw), kViews0To10);
    EXPECT_FALSE(w->redraw[11]);
    ClearFlags(*w);

    w->SetShownInViews(4, true);
    EXPECT_EQ(raised(w->shown), Flags{4});
    EXPECT_EQ(raised(w->redraw), Flags{4});
    ClearFlags(*w);
    w->SetShownInViews(4, true);  // unchanged
    EXPECT_TRUE(raised(w->redraw).empty());

    // Suppressed in view 2: stays hidden there.
    set_dialog_suppress_query(
        [](Widget*, int32_t view, int32_t, bool on) { return on && view == 2; });
    // The query answers yes only for switching on in view 2, so the one call for all views has to
    // ask for each view separately; a single answer would hide all or none.
    w->SetShownInViews(-1, true);
    // The query is set through a free function and not held by the widget, so it is taken out
    // before the test ends; otherwise it would affect later tests.
    set_dialog_suppress_query(nullptr);
    EXPECT_FALSE(w->shown[2]);
    EXPECT_TRUE(w->shown[3]);
    EXPECT_TRUE(w->shown[11]);
    w->SetShownInViews(12, false);  // not a view: nothing
    EXPECT_TRUE(w->shown[11]);
}

TEST_F(WidgetTest, BaseVirtualDefaults) {
    auto w = Make();
    EXPECT_FALSE(w->RestoreIfDefault());
    EXPECT_STREQ(w->GetValueText(0, 5), "");
    WebRequest request;
    int32_t numbers[2] = {100, 1};
    EXPECT_EQ(w->ApplyUpdate(request, numbers, 1), 0);
    // TYPE_FLOAT is translated to a slider, while 7 passes through unchanged. Type numbers with no
    // web form, here 45 and -1, give WEBTYPE_UNKNOWN.
    EXPECT_EQ(w->GetWebType(), WEBTYPE_SLIDER);
    w->type = 7;
    EXPECT_EQ(w->GetWebType(), 7);
    w->type = 45;
    EXPECT_EQ(w->GetWebType(), WEBTYPE_UNKNOWN);
    w->type = -1;
    EXPECT_EQ(w->GetWebType(), WEBTYPE_UNKNOWN);
    EXPECT_FALSE(w->SelectValue(-1, 0, true));
    EXPECT_TRUE(w->MatchesSource(2));
    EXPECT_FALSE(w->IsLoadable(true));
    EXPECT_FALSE(w->IsEditable(-1));
    EXPECT_EQ(w->GetSectionRecord(0), nullptr);
    EXPECT_EQ(w->GetEntryCount(), 0);
    // An empty text, not null, so callers can compare or print it directly. GetSectionRecord does
    // return null and needs a check.
    EXPECT_STREQ(w->GetKey(), "");
    EXPECT_FALSE(w->SetValueFromFloat(1.0f));
    EXPECT_EQ(w->GetValueAsFloat(), 0.0f);
    EXPECT_FALSE(w->TakeEditableChanged(0));
    EXPECT_FALSE(w->TakeLayoutChanged(0));
    // None of the calls above may leave a trace, including the refused SelectValue and
    // SetValueFromFloat.
    EXPECT_TRUE(raised(w->changed).empty());
}

TEST_F(WidgetTest, TranslateUsesTheModelTableAndRaisesLabelChanged) {
    ProbeWidget w(model.get(),
                  {.views = ~0ull, .id = 5, .type = TYPE_FLOAT, .label = "Lock bass to band 2 strength"});
    // The table key has {0} in place of the number. Translate looks the label up in that form and
    // puts the 2 back into the German text, so one entry serves every band.
    model->Translations().Store("Lock bass to band {0} strength", "Bass an Band {0} binden");
    w.Translate();
    EXPECT_STREQ(w.label, "Bass an Band 2 binden");
    EXPECT_STREQ(w.english_label, "Lock bass to band 2 strength");
    EXPECT_EQ(raised(w.label_changed), kAll);

    // Switching translation off brings the English label back.
    for (bool& f : w.label_changed) f = false;
    // The setter runs the translation itself, so the label is back in English and reported without
    // a separate call to Translate.
    w.SetTranslatable(false);
    EXPECT_STREQ(w.label, "Lock bass to band 2 strength");
    EXPECT_EQ(raised(w.label_changed), kAll);
    for (bool& f : w.label_changed) f = false;
    w.SetTranslatable(false);  // unchanged: no translation run
    EXPECT_TRUE(raised(w.label_changed).empty());
}

TEST_F(WidgetTest, ExportTextsSkipsUntranslatableLabels) {
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates its own buffer; text and size are valid only after a flush or close,
    // and the buffer belongs to the caller.
    FILE* file = open_memstream(&text, &size);
    ASSERT_NE(file, nullptr);
    // One record is passed to both calls, as in an export that runs over many widgets.
    ExportedKeys exported;
    ProbeWidget on(model.get(), {.views = ~0ull, .id = 5, .type = TYPE_FLOAT, .label = "Input gain"});
    ProbeWidget off(model.get(), {.views = ~0ull, .id = 6, .type = TYPE_FLOAT, .label = "Output gain"});
    off.translate = false;
    on.ExportTexts(file, exported);
    off.ExportTexts(file, exported);
    // Must come before text and size are read, since closing is what brings both up to date.
    std::fclose(file);
    std::string out(text, size);
    std::free(text);
    EXPECT_NE(out.find("Input gain"), std::string::npos);
    EXPECT_EQ(out.find("Output gain"), std::string::npos);
}

}  // namespace

}  // namespace widget_test
