// Value widget base: the four value copies, value sources, the settings-file entry
// and the editable state.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_test_support.h"
#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/fake_model_host.h"

namespace {

using FakeHost = kvtest::FakeModelHost;

using kvtest::clear_flags;
using kvtest::Flags;
using kvtest::kAll;
using kvtest::raised;
using kvtest::record;

// A minimal value kind: a 32-bit integer with a lower validity limit.
class TestIntWidget : public ValueWidget<int32_t> {
public:
    TestIntWidget(Model* model, int32_t id, int32_t initial, const char* key = "TestKey1",
                  uint64_t mask = ~0ull, const TextRecord& section = record("Section"),
                  const TextRecord& name = record("Name"))
        : ValueWidget<int32_t>(model, {.views = mask,
                                       .id = id,
                                       .type = TYPE_INT,
                                       .label = "Test",
                                       .key = key,
                                       .section = &section,
                                       .name = &name}) {
        InitValue(initial);
    }

    int32_t min_valid = INT_MIN;

    const char* FormatValue(int32_t view, const int32_t& v) const override {
        std::snprintf(model->view_text[view], kModelTextMax + 1, "%d", v);
        return model->view_text[view];
    }
    bool IsOwnType() const override { return type == TYPE_INT; }
    bool ValuesEqual(const int32_t& a, const int32_t& b) const override { return a == b; }
    void StoreValue(int32_t* destination, const int32_t& v) override { *destination = v; }
    int32_t ParseValue(const char* text) const override {
        return static_cast<int32_t>(std::strtol(text, nullptr, 10));
    }
    int32_t ValueFromFloat(float x) const override { return static_cast<int32_t>(std::lrintf(x)); }
    bool IsValidValue(const int32_t& v) const override { return v >= min_valid; }
    const char* GetEntryValueText(int32_t) const override {
        std::snprintf(text_buffer, 12, "%d", value);
        return text_buffer;
    }
    const char* GetShortValueText() const override { return GetEntryValueText(0); }
    float GetValueAsFloat() const override { return static_cast<float>(value); }
};

class ValueWidgetTest : public ::testing::Test {
protected:
    FakeHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);

    // A widget whose four copies differ: base 10, stored 30, run-time 20, value 40.
    std::unique_ptr<TestIntWidget> Spread(int32_t runtime = 20) {
        auto w = std::make_unique<TestIntWidget>(model.get(), 200, 10);
        w->runtime_default = runtime;
        w->stored_value = 30;
        w->value = 40;
        w->value_source = 5;
        return w;
    }
};

TEST_F(ValueWidgetTest, InitialisationCopiesKeyRecordsAndNames) {
    TestIntWidget w(model.get(), 7, 3, "ABCDEFGHIJK", ~0ull,
                    record("Limiter", "Final limiter"),
                    record("Drive"));
    EXPECT_EQ(w.value, 3);
    EXPECT_EQ(w.base_default, 3);
    EXPECT_EQ(w.stored_value, 3);
    EXPECT_EQ(w.runtime_default, 3);
    EXPECT_EQ(w.text_buffer, model->view_text[0] + 8193);
    EXPECT_STREQ(w.GetKey(), "ABCDEFGH");
    EXPECT_STREQ(w.GetSectionName(0), "Final limiter");
    EXPECT_STREQ(w.GetSettingName(0), "Drive");
    EXPECT_STREQ(w.GetSectionRecord(0)->text, "Limiter");
    EXPECT_EQ(w.GetSectionRecord(0)->count, 2);
    EXPECT_STREQ(w.GetNameRecord(0)->text, "Drive");
    EXPECT_EQ(w.GetEntryCount(), 1);
    EXPECT_EQ(w.GetValueCount(), 1);
    EXPECT_EQ(w.reset_flags, 3);
    EXPECT_TRUE(w.saved && w.loaded_from_presets && !w.loaded_from_settings);
    EXPECT_TRUE(w.preset_setting && !w.default_changed);
    EXPECT_EQ(w.linked_warning, -1);
    EXPECT_EQ(raised(w.editable), kAll);
    EXPECT_TRUE(w.IsOwnType());
}

TEST_F(ValueWidgetTest, WidgetsShareTheModelsRecords) {
    // Records given as temporaries: the widgets keep the Model's copies, one per
    // distinct record.
    const size_t before = model->text_records.Count();
    TestIntWidget a(model.get(), 7, 0, "KeyA", ~0ull, record("Limiter", "Final limiter"), record("Drive"));
    TestIntWidget b(model.get(), 8, 0, "KeyB", ~0ull, record("Limiter", "Final limiter"), record("Drive"));
    TestIntWidget c(model.get(), 9, 0, "KeyC", ~0ull, record("Limiter"), record("Drive", "Drive 2"));
    EXPECT_EQ(a.GetSectionRecord(0), b.GetSectionRecord(0));
    EXPECT_EQ(a.GetNameRecord(0), b.GetNameRecord(0));
    EXPECT_NE(a.GetSectionRecord(0), c.GetSectionRecord(0));
    EXPECT_NE(a.GetNameRecord(0), c.GetNameRecord(0));
    EXPECT_EQ(model->text_records.Count(), before + 4);
    EXPECT_STREQ(c.GetSectionName(0), "Limiter");
    EXPECT_STREQ(c.GetSettingName(0), "Drive 2");
    EXPECT_STREQ(c.GetNameRecord(0)->text, "Drive");
    EXPECT_EQ(c.GetNameRecord(0)->count, 2);
}

TEST_F(ValueWidgetTest, GetValueByIndex) {
    auto w = Spread();
    const int32_t expected[] = {10, 10, 30, 20, 20, 40, 40, 40};
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(w->GetValue(i), expected[i]) << "index " << i;
    EXPECT_STREQ(w->GetValueText(2, 2), "30");
    EXPECT_STREQ(w->GetValueText(3, 5), "40");
    EXPECT_STREQ(model->view_text[2], "30");  // each view formats into its own buffer
}

TEST_F(ValueWidgetTest, SetValueRaisesAllChangedOnlyOnChange) {
    TestIntWidget w(model.get(), 1, 5);
    EXPECT_FALSE(w.SetValue(5));
    EXPECT_TRUE(raised(w.changed).empty());
    EXPECT_EQ(w.value_source, 0);

    EXPECT_TRUE(w.SetValue(6));
    EXPECT_EQ(w.value, 6);
    EXPECT_EQ(raised(w.changed), kAll);
    EXPECT_EQ(w.value_source, 5);
    EXPECT_TRUE(raised(w.redraw).empty());  // shown result did not move
}

TEST_F(ValueWidgetTest, SetValueRedrawsWhenHiddenSettingLeavesItsDefault) {
    TestIntWidget w(model.get(), 1, 5);
    w.SetHideFlags(true, false);
    EXPECT_FALSE(w.IsShown());
    clear_flags(w);
    EXPECT_TRUE(w.SetValue(6));
    EXPECT_TRUE(w.IsShown());
    EXPECT_EQ(raised(w.redraw), kAll);
    clear_flags(w);
    EXPECT_TRUE(w.SetValue(5));
    EXPECT_FALSE(w.IsShown());
    EXPECT_EQ(raised(w.redraw), kAll);
}

TEST_F(ValueWidgetTest, BlockedWidgetRefusesEveryChange) {
    auto w = Spread();
    w->SetGuiOverride(true, false);
    EXPECT_EQ(raised(w->editable_changed), kAll);
    EXPECT_FALSE(w->SetValue(1));
    EXPECT_FALSE(w->SetValueByUser(0, 1));
    for (int32_t source = 0; source <= 5; ++source) EXPECT_FALSE(w->SelectValue(-1, source, true));
    EXPECT_EQ(w->value, 40);
    EXPECT_EQ(w->stored_value, 30);
    EXPECT_EQ(w->value_source, 5);
    EXPECT_EQ(host.dirty, 0);
}

TEST_F(ValueWidgetTest, SetValueByUserOpensLinkedWarningInItsViewOnlyOnChange) {
    Widget* warning =
        new Widget(model.get(), {.views = ~0ull, .id = 300, .type = TYPE_WARNING, .label = "Careful"});
    model->AddWidget(warning, 0);
    warning->SetShownInViews(-1, false);
    TestIntWidget w(model.get(), 1, 5);
    w.linked_warning = 300;

    EXPECT_FALSE(w.SetValueByUser(3, 5));  // no change
    EXPECT_TRUE(raised(warning->shown).empty());
    EXPECT_EQ(host.dirty, 0);

    EXPECT_TRUE(w.SetValueByUser(3, 9));
    EXPECT_EQ(raised(warning->shown), Flags{3});
    EXPECT_EQ(host.dirty, 1);

    w.min_valid = 0;
    EXPECT_FALSE(w.SetValueByUser(4, -1));  // rejected by the kind
    EXPECT_EQ(w.value, 9);
    EXPECT_EQ(raised(warning->shown), Flags{3});
    EXPECT_EQ(host.dirty, 1);

    // A linked identifier without a widget is ignored.
    w.linked_warning = 301;
    EXPECT_TRUE(w.SetValueByUser(4, 1));
    EXPECT_EQ(host.dirty, 2);
}

TEST_F(ValueWidgetTest, SelectValueSourceTable) {
    struct Case {
        const char* name;
        int32_t source;
        int32_t runtime;
        int32_t reset_flags;
        bool result;
        int32_t value, stored, value_source;
    };
    // Start: base 10, stored 30, value 40 (set by the user), source 5.
    const Case cases[] = {
        {"0 base replacing stored", 0, 20, 3, true, 10, 10, 0},
        {"1 base", 1, 20, 3, true, 10, 30, 1},
        {"2 stored", 2, 20, 3, true, 30, 30, 2},
        {"3 run-time replacing stored", 3, 20, 3, true, 20, 20, 3},
        {"4 run-time differs", 4, 20, 3, true, 20, 20, 4},
        {"4 run-time equals base", 4, 10, 3, false, 40, 30, 4},
        {"5 stored", 5, 20, 3, true, 30, 30, 5},
        {"9 stored", 9, 20, 3, true, 30, 30, 9},
        {"reset flags 0 freeze", 0, 20, 0, false, 40, 30, 5},
        {"reset flags 1 still selects", 0, 20, 1, true, 10, 10, 0},
        {"reset flags 2 selects", 1, 20, 2, true, 10, 30, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = Spread(c.runtime);
        w->reset_flags = c.reset_flags;
        EXPECT_EQ(w->SelectValue(-1, c.source, false), c.result);
        EXPECT_EQ(w->value, c.value);
        EXPECT_EQ(w->stored_value, c.stored);
        EXPECT_EQ(w->value_source, c.value_source);
        EXPECT_EQ(w->base_default, 10);
        EXPECT_EQ(host.dirty, 0);
        if (c.result) {
            EXPECT_EQ(raised(w->changed), kAll);
        }
    }
}

TEST_F(ValueWidgetTest, SelectValueWithoutValueChangeStillSetsSource) {
    TestIntWidget w(model.get(), 1, 10);
    EXPECT_FALSE(w.SelectValue(-1, 1, true));
    EXPECT_EQ(w.value_source, 1);
    EXPECT_TRUE(raised(w.changed).empty());
    EXPECT_EQ(host.dirty, 0);
}

TEST_F(ValueWidgetTest, SelectValueReplacingStoredMarksEvenWhenValueStays) {
    // Value already at the base default, but the settings file stored another value.
    auto w = Spread();
    w->value = 10;
    EXPECT_FALSE(w->SelectValue(-1, 0, false));
    EXPECT_EQ(w->stored_value, 10);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, 0);
    EXPECT_TRUE(w->IsAtDefault());
}

TEST_F(ValueWidgetTest, SelectValueByUserMarksInstanceDirty) {
    Widget* warning =
        new Widget(model.get(), {.views = ~0ull, .id = 300, .type = TYPE_WARNING, .label = "Careful"});
    model->AddWidget(warning, 0);
    warning->SetShownInViews(-1, false);
    auto w = Spread();
    w->linked_warning = 300;
    EXPECT_TRUE(w->SelectValue(6, 1, true));
    EXPECT_EQ(host.dirty, 1);
    EXPECT_EQ(raised(warning->shown), Flags{6});
    EXPECT_FALSE(w->SelectValue(6, 1, true));  // no change: nothing more
    EXPECT_EQ(host.dirty, 1);
}

TEST_F(ValueWidgetTest, RestoreIfDefault) {
    struct Case {
        const char* name;
        bool enabled, default_changed;
        int32_t value;
        bool result;
        int32_t value_after;
    };
    const Case cases[] = {
        {"enabled", true, true, 20, false, 20},
        {"disabled, moved default held", false, true, 20, true, 10},
        {"disabled, moved default not held", false, true, 25, false, 25},
        {"disabled, default never moved", false, false, 20, false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = Spread(20);
        w->enabled = c.enabled;
        w->default_changed = c.default_changed;
        w->value = c.value;
        EXPECT_EQ(w->RestoreIfDefault(), c.result);
        EXPECT_EQ(w->value, c.value_after);
        if (c.result) {
            EXPECT_EQ(w->value_source, 1);
        }
    }
}

TEST_F(ValueWidgetTest, IsAtDefaultNeedsStoredValueAtDefaultToo) {
    TestIntWidget w(model.get(), 1, 10);
    EXPECT_TRUE(w.IsAtDefault());
    EXPECT_TRUE(w.SetEntryFromText(0, "7"));  // the settings file stored 7
    EXPECT_EQ(w.value, 7);
    EXPECT_EQ(w.stored_value, 7);
    EXPECT_EQ(w.value_source, 2);
    EXPECT_FALSE(w.IsAtDefault());
    EXPECT_TRUE(w.SetValue(10));  // back at the default value, stored still 7
    EXPECT_FALSE(w.IsAtDefault());

    // A hidden-on-request setting therefore stays shown.
    w.SetHideFlags(true, false);
    EXPECT_TRUE(w.IsShown());
}

TEST_F(ValueWidgetTest, SetEntryFromTextUpdatesStoredValue) {
    TestIntWidget w(model.get(), 1, 10);
    w.value = 7;  // current value already what the file holds, stored not
    EXPECT_FALSE(w.SetEntryFromText(0, "7"));
    EXPECT_EQ(w.stored_value, 7);
    EXPECT_EQ(raised(w.changed), kAll);  // marked although the value stayed
    EXPECT_EQ(w.value_source, 2);
    EXPECT_STREQ(w.GetEntryValueText(0), "7");

    clear_flags(w);
    EXPECT_FALSE(w.SetEntryFromText(0, "7"));  // nothing differs
    EXPECT_TRUE(raised(w.changed).empty());
    EXPECT_EQ(w.value_source, 2);
}

// A settings file's value is taken as written even where the kind's validity
// test (which guards a user's change) refuses it.
TEST_F(ValueWidgetTest, SetEntryFromTextTakesValuesTheUserCheckRefuses) {
    TestIntWidget w(model.get(), 1, 10);
    w.min_valid = 0;
    w.value_source = 5;
    EXPECT_FALSE(w.SetValueByUser(0, -5));
    EXPECT_EQ(w.value, 10);
    EXPECT_TRUE(w.SetEntryFromText(0, "-5"));
    EXPECT_EQ(w.value, -5);
    EXPECT_EQ(w.stored_value, -5);
    EXPECT_EQ(w.value_source, 2);
    EXPECT_FALSE(w.SetEntryFromText(0, nullptr));
}

TEST_F(ValueWidgetTest, MatchesSource) {
    struct Case {
        int32_t value, stored, source_now, asked;
        bool result;
    };
    // base 10, run-time 20.
    const Case cases[] = {
        {40, 30, 2, 2, true},   // same source
        {30, 30, 5, 2, true},   // value equals the stored value
        {40, 30, 5, 2, false},  // differs and set directly
        {40, 20, 3, 2, true},   // value of index 3 equals that of index 2
        {40, 30, 1, 2, false},
        {10, 30, 5, 0, true},
    };
    for (const Case& c : cases) {
        auto w = Spread();
        w->value = c.value;
        w->stored_value = c.stored;
        w->value_source = c.source_now;
        EXPECT_EQ(w->MatchesSource(c.asked), c.result)
            << c.value << " " << c.stored << " " << c.source_now << " " << c.asked;
    }
}

TEST_F(ValueWidgetTest, SetValueFromFloatKeepsSourceWhenValueStays) {
    TestIntWidget w(model.get(), 1, 10);
    w.SetEntryFromText(0, "7");
    EXPECT_FALSE(w.SetValueFromFloat(7.0f));
    EXPECT_EQ(w.value_source, 2);
    EXPECT_TRUE(w.SetValueFromFloat(8.0f));
    EXPECT_EQ(w.value, 8);
    EXPECT_EQ(w.value_source, 5);
}

TEST_F(ValueWidgetTest, EditableStateFollowsViewValueMask) {
    auto w = std::make_unique<TestIntWidget>(model.get(), 1, 0, "k", 0x00000001FFFFFFFFull);
    model->view_value_mask[3] = 0x2;
    w->UpdateViewFlags();
    EXPECT_FALSE(w->editable[3]);
    EXPECT_TRUE(w->editable[4]);
    EXPECT_EQ(raised(w->editable_changed), (Flags{3, 11}));
    EXPECT_FALSE(w->IsEditable(3));
    EXPECT_TRUE(w->IsEditable(4));
    EXPECT_TRUE(w->IsEditable(-1));
    EXPECT_FALSE(w->IsLoadableInView(false, 3));
    EXPECT_TRUE(w->IsLoadableInView(false, -1));

    // With the master switch off the per-view change is recorded silently.
    auto off = std::make_unique<TestIntWidget>(model.get(), 2, 0, "k", 0x00000001FFFFFFFFull);
    off->editable_master = false;
    off->UpdateViewFlags();
    EXPECT_FALSE(off->editable[3]);
    EXPECT_TRUE(raised(off->editable_changed).empty());
    EXPECT_FALSE(off->IsEditable(4));
    EXPECT_FALSE(off->IsEditable(-1));
}

TEST_F(ValueWidgetTest, MarkEditableChangedTable) {
    struct Case {
        int32_t view;
        Flags raised;
    };
    const Case cases[] = {{-1, kAll}, {4, {4, 11}}, {11, {11}}, {0, {0, 11}}};
    for (const Case& c : cases) {
        TestIntWidget w(model.get(), 1, 0);
        w.MarkEditableChanged(c.view);
        EXPECT_EQ(raised(w.editable_changed), c.raised) << "view " << c.view;
    }
    TestIntWidget w(model.get(), 1, 0);
    w.SetEditable(true);  // unchanged
    EXPECT_TRUE(raised(w.editable_changed).empty());
    w.SetEditable(false);
    EXPECT_EQ(raised(w.editable_changed), kAll);
    EXPECT_TRUE(w.TakeEditableChanged(5));
    EXPECT_FALSE(w.TakeEditableChanged(5));
}

TEST_F(ValueWidgetTest, LoadSaveAndPresetFlags) {
    TestIntWidget w(model.get(), 1, 0);
    EXPECT_TRUE(w.IsLoadable(false));
    w.SetLoadedFromPresets(false);
    EXPECT_FALSE(w.IsLoadable(false));
    EXPECT_FALSE(w.IsLoadable(true));
    w.SetLoadedFromSettings(true);
    EXPECT_TRUE(w.IsLoadable(true));
    EXPECT_FALSE(w.IsLoadable(false));

    EXPECT_TRUE(w.IsSavedInView(-1));
    w.shown[2] = false;
    EXPECT_FALSE(w.IsSavedInView(2));
    EXPECT_TRUE(w.IsSavedInView(3));
    EXPECT_TRUE(w.IsPresetSetting());
    w.SetSaved(false);
    EXPECT_FALSE(w.IsSaved());
    EXPECT_FALSE(w.IsSavedInView(-1));
    EXPECT_FALSE(w.IsPresetSetting());
    w.SetSaved(true);
    w.SetPresetSetting(false);
    EXPECT_FALSE(w.IsPresetSetting());

    w.SetResetFlags(1);
    EXPECT_FALSE(w.IsResetByCategory());
    EXPECT_TRUE(w.IsResetAllowed());
    w.SetResetFlags(2);
    EXPECT_TRUE(w.IsResetByCategory());
    EXPECT_FALSE(w.IsResetAllowed());
}

TEST_F(ValueWidgetTest, CategoryResetDecision) {
    struct Case {
        const char* name;
        int32_t reset_flags;
        bool from_presets, from_settings, editable_in_view;
        int32_t source;
        int32_t value;  // afterwards; start: base 10, stored 30, run-time 20, value 40
    };
    const Case cases[] = {
        {"loadable and editable: the source", 3, true, false, true, 3, 20},
        {"loadable, not editable: kept", 3, true, false, false, 3, 40},
        {"not loadable, run-time source: base", 3, false, false, true, 3, 10},
        {"not loadable, source 4: base", 3, false, false, true, 4, 10},
        {"not loadable, source 2: stored", 3, false, false, true, 2, 30},
        {"loaded from full settings only", 3, false, true, true, 3, 20},
        {"not reset by category", 1, true, false, true, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = Spread();
        w->reset_flags = c.reset_flags;
        w->loaded_from_presets = c.from_presets;
        w->loaded_from_settings = c.from_settings;
        w->editable[5] = c.editable_in_view;
        reset_widget_for_category(*w, c.source, 5);
        EXPECT_EQ(w->value, c.value);
    }
}

TEST_F(ValueWidgetTest, JsonValueTextAndSet) {
    TestIntWidget w(model.get(), 1, 40);
    char reply[kJsonReplySize] = "{";
    WebRequest request;
    request.view = 2;
    w.AppendJson(request, reply);
    EXPECT_STREQ(reply, "{, \"value_text\": \"40\"");

    w.SetFromJson(request, nullptr);
    EXPECT_EQ(w.value, 40);
    w.SetFromJson(request, "41");
    EXPECT_EQ(w.value, 41);
    EXPECT_EQ(host.dirty, 1);

    w.editable[2] = false;
    w.SetFromJson(request, "42");
    EXPECT_EQ(w.value, 41);
    EXPECT_EQ(host.dirty, 1);
}

TEST_F(ValueWidgetTest, SetValueAndRemember) {
    TestIntWidget w(model.get(), 1, 0);
    int32_t remembered = -1;
    set_value_and_remember(&w, &remembered, 3);
    EXPECT_EQ(w.value, 3);
    EXPECT_EQ(remembered, 3);
}

}  // namespace
