// Enum widget: option matching, the unknown state, settings-file texts, web forms
// and the reset menus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/model_test_support.h"
#include "model/option_lists.h"
#include "model/widget_types.h"
#include "model/widgets/enum_widget.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kId = 3000;  // PARAM_ identifier without a special role

using kvtest::clear_flags;
using kvtest::Flags;
using kvtest::jq;
using kvtest::json_reply;
using kvtest::kAll;
using kvtest::raised;
using kvtest::record;
using kvtest::words_of;
using kvtest::kViews0To10;

// The text words of the update channel for a text.
std::vector<uint16_t> text_words(const std::string& t) {
    std::vector<uint16_t> w{static_cast<uint16_t>(t.size())};
    for (size_t i = 0; i < t.size(); i += 2) {
        const unsigned hi = static_cast<unsigned char>(t[i]);
        const unsigned lo = i + 1 < t.size() ? static_cast<unsigned char>(t[i + 1]) : 0u;
        w.push_back(static_cast<uint16_t>(hi << 8 | lo));
    }
    return w;
}

void append(std::vector<uint16_t>& a, const std::vector<uint16_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

std::string index_message(int32_t id, int32_t index, int32_t count) {
    char text[256];
    std::snprintf(text, sizeof text, "Enum %s index is %d/%d while unknown is not active\n",
                  identifier_name(id), index, count);
    return text;
}

class EnumTest : public ::testing::Test {
protected:
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    OptionVector colours;  // 1 red, 2 green, 3 blue
    const TextRecord section = record("Section");
    const TextRecord long_name = record("Long name");

    void SetUp() override {
        colours.Append(1, "red", "Red");
        colours.Append(2, "green", "Green");
        colours.Append(3, "blue", "Blue");
    }

    std::unique_ptr<EnumWidget> Make(OptionList* list, int32_t initial, bool keep_unknown = false,
                                     int32_t scale = 1, int32_t id = kId) {
        return std::make_unique<EnumWidget>(
            model.get(), EnumWidget::Desc{.views = ~0ull,
                                          .id = id,
                                          .label = "Colour",
                                          .key = "EnumKey1",
                                          .section = &section,
                                          .name = &long_name,
                                          .options = list,
                                          .value = initial,
                                          .keep_unknown = keep_unknown,
                                          .position_scale = scale});
    }
};

// ---------------------------------------------------------------------------
// Construction and option matching

TEST_F(EnumTest, ConstructionSetsTextsWithoutAPassChange) {
    auto w = Make(&colours, 2);
    EXPECT_EQ(w->type, TYPE_ENUM);
    EXPECT_TRUE(w->IsOwnType());
    EXPECT_EQ(w->value, 2);
    EXPECT_EQ(w->base_default, 2);
    EXPECT_EQ(w->stored_value, 2);
    EXPECT_EQ(w->runtime_default, 2);
    EXPECT_STREQ(w->short_text, "green");
    EXPECT_STREQ(w->long_text, "Green");
    EXPECT_EQ(raised(w->layout_changed), kAll);
    EXPECT_FALSE(w->changed[kPassView]);
    EXPECT_FALSE(w->unknown_active);

    // A keep-unknown chooser built with a value the list lacks starts unknown.
    auto k = Make(&colours, 7, true);
    EXPECT_TRUE(k->unknown_active);
    EXPECT_EQ(k->value, 7);
    EXPECT_FALSE(k->changed[kPassView]);
    EXPECT_TRUE(k->changed[0]);
}

TEST_F(EnumTest, DuplicateValuesShowTheLaterAndWriteTheEarlier) {
    OptionVector list;
    list.Append(1, "a", "Alpha");
    list.Append(2, "b", "Beta");
    list.Append(1, "c", "Gamma");
    auto w = Make(&list, 2);
    EXPECT_TRUE(w->SetValue(1));
    EXPECT_STREQ(w->long_text, "Gamma");  // SetValue: last match
    EXPECT_STREQ(w->short_text, "c");
    EXPECT_STREQ(w->FormatValue(0, 1), "Alpha");  // lookups: first match
    EXPECT_STREQ(w->GetValueText(3, 5), "Alpha");
    EXPECT_STREQ(w->GetShortValueText(), "Alpha");
    EXPECT_STREQ(w->GetEntryValueText(0), "a");
    EXPECT_EQ(w->ParseValue("c"), 1);
}

TEST_F(EnumTest, SetValueMarksOnlyRealChanges) {
    auto w = Make(&colours, 1);
    clear_flags(*w, w->layout_changed);
    EXPECT_FALSE(w->SetValue(1));
    EXPECT_TRUE(raised(w->changed).empty());
    EXPECT_TRUE(w->SetValue(3));
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);
    EXPECT_TRUE(raised(w->layout_changed).empty());
    EXPECT_STREQ(w->GetValueText(0, 5), "Blue");
    EXPECT_STREQ(w->GetValueText(0, kValueBase), "Red");

    // Blocked by the interface override file.
    w->SetGuiOverride(true, false);
    EXPECT_FALSE(w->SetValue(2));
    EXPECT_EQ(w->value, 3);
}

TEST_F(EnumTest, RefusedValueFallsBackToTheBaseDefault) {
    auto w = Make(&colours, 2);
    w->SetValue(3);
    clear_flags(*w, w->layout_changed);
    EXPECT_TRUE(w->SetValue(9));
    EXPECT_EQ(w->value, 2);
    EXPECT_STREQ(w->short_text, "");
    EXPECT_STREQ(w->long_text, "");
    EXPECT_FALSE(w->unknown_active);
    EXPECT_TRUE(raised(w->layout_changed).empty());
    EXPECT_FALSE(w->SetValue(9));  // already at the base default

    // No list or an empty list: nothing changes without keep_unknown.
    auto none = Make(nullptr, 4);
    EXPECT_FALSE(none->SetValue(5));
    EXPECT_EQ(none->value, 4);
    EXPECT_STREQ(none->GetValueText(0, 5), "ENUM INVALID");
    EXPECT_STREQ(none->GetShortValueText(), "---");
    EXPECT_FALSE(none->IsSavedInView(0));
    OptionVector empty;
    auto kept = Make(&empty, 4, true);
    EXPECT_TRUE(kept->unknown_active);
    EXPECT_TRUE(kept->SetValue(5));
    EXPECT_EQ(kept->value, 5);
    EXPECT_TRUE(kept->IsSavedInView(0));
    EXPECT_TRUE(kept->IsSavedInView(-1));
}

TEST_F(EnumTest, ShownFalseOptionIsEmptyButStillSent) {
    MenuList menu;
    menu.Insert(0, 1, "one", "One", 0, true);
    menu.Insert(1, 2, "two", "Two", 3, false);
    auto w = Make(&menu, 2);
    EXPECT_STREQ(w->GetValueText(0, 5), "");
    EXPECT_STREQ(w->GetShortValueText(), "Two");
    WebRequest request;
    const auto words = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); });
    std::vector<uint16_t> expected = {2, 0, 2, 1, 0, 0, 1};
    append(expected, text_words("One"));
    append(expected, {2, 0, 3, 0});
    append(expected, text_words("Two"));
    EXPECT_EQ(words, expected);
}

// ---------------------------------------------------------------------------
// Settings files and the unknown state

TEST_F(EnumTest, UnknownInterfaceIsKeptShownAndSavedByName) {
    auto interfaces = std::make_unique<ChoiceList>();
    interfaces->Insert(0, 0, "Automatic", "Automatic");
    interfaces->Insert(1, 0x0100000A, "eth0", "eth0 (10.0.0.1)");
    auto w = Make(interfaces.get(), 0, true);
    clear_flags(*w, w->layout_changed);

    EXPECT_TRUE(w->SetEntryFromText(0, "wlan7"));
    EXPECT_EQ(w->value, kNoOptionValue);
    EXPECT_EQ(w->stored_value, kNoOptionValue);
    EXPECT_EQ(w->value_source, kSourceStored);
    EXPECT_TRUE(w->unknown_active);
    EXPECT_STREQ(w->long_text, "wlan7 (not detected)");
    EXPECT_STREQ(w->GetValueText(0, 5), "wlan7 (not detected)");
    EXPECT_STREQ(w->GetShortValueText(), "---");
    EXPECT_STREQ(w->GetEntryValueText(0), "wlan7");  // saving writes the name back
    EXPECT_EQ(raised(w->layout_changed), kAll);

    // The browser gets the extra, last option.
    WebRequest request;
    request.view = 4;
    const auto words = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); });
    std::vector<uint16_t> expected = {0xD8F1, 0xFFFF, 3, 0, 0, 0, 1};
    append(expected, text_words("Automatic"));
    append(expected, {0x000A, 0x0100, 0, 1});
    append(expected, text_words("eth0 (10.0.0.1)"));
    append(expected, {0xD8F1, 0xFFFF, 0xFFFF, 1});
    append(expected, text_words("wlan7 (not detected)"));
    EXPECT_EQ(words, expected);
    EXPECT_FALSE(w->layout_changed[4]);
    EXPECT_FALSE(w->changed[4]);

    // Choosing -9999 again changes nothing, the texts stay.
    EXPECT_FALSE(w->SetValue(kNoOptionValue));
    EXPECT_STREQ(w->short_text, "wlan7");

    // The interface appears: the refilled list matches the remembered name.
    interfaces->Insert(2, 0x0200000A, "wlan7", "wlan7 (10.0.0.2)");
    clear_flags(*w, w->layout_changed);
    w->ReapplyValue();
    EXPECT_FALSE(w->unknown_active);
    EXPECT_EQ(w->value, 0x0200000A);
    EXPECT_STREQ(w->GetValueText(0, 5), "wlan7 (10.0.0.2)");
    EXPECT_STREQ(w->GetEntryValueText(0), "wlan7");
    EXPECT_EQ(raised(w->layout_changed), kAll);
    EXPECT_EQ(raised(w->changed), kAll);
}

TEST_F(EnumTest, UnknownFileValueWithoutKeepUnknownBecomesTheBaseDefault) {
    auto w = Make(&colours, 2);
    w->SetValue(3);
    clear_flags(*w, w->layout_changed);
    EXPECT_TRUE(w->SetEntryFromText(0, "purple"));
    EXPECT_EQ(w->value, 2);
    EXPECT_EQ(w->stored_value, 2);
    EXPECT_STREQ(w->short_text, "");
    EXPECT_STREQ(w->long_text, "");
    EXPECT_FALSE(w->unknown_active);
    EXPECT_TRUE(raised(w->layout_changed).empty());
    WebRequest request;
    request.full_reply = true;
    const auto words = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); });
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words[2], 3);  // no extra option
}

// A keep-unknown chooser that starts at a value its list lacks, with no name
// read for it, saves "": loading that "" keeps the value (a settings file
// round trip must not turn it into -9999). A named unknown or a listed
// choice still becomes the unnamed unknown choice.
TEST_F(EnumTest, EmptyTextOfAnUnnamedUnknownValueKeepsIt) {
    auto w = Make(&colours, 0, true);
    ASSERT_TRUE(w->unknown_active);
    EXPECT_STREQ(w->GetEntryValueText(0), "");
    EXPECT_FALSE(w->SetEntryFromText(0, w->GetEntryValueText(0)));
    EXPECT_EQ(w->value, 0);
    EXPECT_TRUE(w->unknown_active);
    w->ReapplyValue();  // a list swap reads the remembered text again
    EXPECT_EQ(w->value, 0);

    w->SetEntryFromText(0, "wlan7");
    w->SetEntryFromText(0, "");
    EXPECT_EQ(w->value, kNoOptionValue);
    EXPECT_STREQ(w->long_text, "(Last selected value unknown)");
}

TEST_F(EnumTest, EmptyLongAndBlankTrailedNames) {
    auto w = Make(&colours, 1, true);
    w->SetEntryFromText(0, "");
    EXPECT_TRUE(w->unknown_active);
    EXPECT_STREQ(w->long_text, "(Last selected value unknown)");

    // The name is cut to 240 bytes in the display text and 256 in the file text.
    const std::string name(300, 'z');
    w->SetEntryFromText(0, name.c_str());
    char expected[300];
    std::snprintf(expected, sizeof expected, "%.240s (not detected)", name.c_str());
    EXPECT_STREQ(w->long_text, expected);
    EXPECT_EQ(std::string(w->short_text), name.substr(0, 256));
    EXPECT_EQ(std::string(w->GetEntryValueText(0)), name.substr(0, 255));

    // Trailing blanks: a listed name matches without them; an unknown one keeps them.
    EXPECT_EQ(w->ParseValue("blue   "), 3);
    w->SetEntryFromText(0, "blue   ");
    EXPECT_EQ(w->value, 3);
    EXPECT_FALSE(w->unknown_active);
    w->SetEntryFromText(0, "wlan7  ");
    EXPECT_STREQ(w->GetEntryValueText(0), "wlan7  ");
    EXPECT_STREQ(w->long_text, "wlan7   (not detected)");
    EXPECT_EQ(w->ParseValue("  blue"), kNoOptionValue);
}

TEST_F(EnumTest, SetEntryFromTextKeepsStoredValueAndSources) {
    auto w = Make(&colours, 1);
    clear_flags(*w, w->layout_changed);
    // Same value as the current one but another stored value: views 0..10 marked.
    w->stored_value = 2;
    EXPECT_FALSE(w->SetEntryFromText(0, "red"));
    EXPECT_EQ(w->stored_value, 1);
    EXPECT_EQ(raised(w->changed), kViews0To10);
    EXPECT_EQ(w->value_source, kSourceStored);
    clear_flags(*w, w->layout_changed);
    EXPECT_FALSE(w->SetEntryFromText(0, "red"));
    EXPECT_TRUE(raised(w->changed).empty());
    EXPECT_EQ(w->value_source, kSourceStored);
    EXPECT_TRUE(w->SetEntryFromText(0, "green"));
    EXPECT_EQ(w->value, 2);
    EXPECT_EQ(w->stored_value, 2);
    EXPECT_FALSE(w->IsAtDefault());
    EXPECT_FALSE(w->SetEntryFromText(0, nullptr));
}

TEST_F(EnumTest, SetOptionListMatchesByShortTextAndMarksEverything) {
    OptionVector renumbered;
    renumbered.Append(20, "green", "Grün");
    renumbered.Append(30, "blue", "Blau");
    auto w = Make(&colours, 1);
    w->SetValue(2);
    clear_flags(*w, w->layout_changed);
    w->SetOptionList(&colours);  // same list: nothing
    EXPECT_TRUE(raised(w->changed).empty());
    w->SetOptionList(&renumbered);
    EXPECT_EQ(w->value, 20);
    EXPECT_STREQ(w->GetValueText(0, 5), "Grün");
    EXPECT_EQ(raised(w->layout_changed), kAll);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);

    // Scale 0: the value is not applied to the new list again.
    auto fixed = Make(&colours, 3, false, 0);
    fixed->SetOptionList(&renumbered);
    EXPECT_EQ(fixed->value, 3);
    EXPECT_STREQ(fixed->short_text, "blue");

    // Without a remembered text the value is applied by number.
    auto by_value = Make(&colours, 9);  // refused at construction: empty texts
    ASSERT_STREQ(by_value->short_text, "");
    OptionVector with_nine;
    with_nine.Append(9, "nine", "Nine");
    by_value->SetOptionList(&with_nine);
    EXPECT_STREQ(by_value->GetValueText(0, 5), "Nine");
}

TEST_F(EnumTest, MissingListedValueIsReported) {
    OptionVector other;
    other.Append(7, "seven", "Seven");
    auto w = Make(&colours, 3, false, 0);  // scale 0: keeps 3 when the list changes
    w->SetOptionList(&other);
    kvtest::CaptureStderr err;
    EXPECT_STREQ(w->GetEntryValueText(0), "blue");  // the remembered text
    EXPECT_STREQ(w->GetShortValueText(), "---");
    EXPECT_EQ(w->ListedValue(&other), kNoOptionValue);
    EXPECT_STREQ(w->GetValueText(0, 5), "Blue");  // long_text
    EXPECT_EQ(err.take(), index_message(kId, 1, 1) + index_message(kId, 1, 1) + index_message(kId, 1, 1));

    auto listed = Make(&colours, 2);
    kvtest::CaptureStderr quiet;
    EXPECT_EQ(listed->ListedValue(&colours), 2);
    EXPECT_EQ(listed->ListedValue(nullptr), kNoOptionValue);
    EXPECT_STREQ(listed->OptionText(&colours, 2), "Blue");
    EXPECT_STREQ(listed->OptionText(&colours, -1), "Green");
    EXPECT_EQ(quiet.take(), "");
    kvtest::CaptureStderr beyond;
    EXPECT_STREQ(listed->OptionText(&colours, 5), "Green");
    EXPECT_EQ(beyond.take(), index_message(kId, 5, 3));
}

// ---------------------------------------------------------------------------
// Web forms

TEST_F(EnumTest, UpdateWordsValueFormAndLayoutFlag) {
    OptionVector list;
    list.Append(-2, "m2", "Minus two");
    list.Append(70000, "big", "Big");
    auto w = Make(&list, -2);
    WebRequest request;
    request.view = 2;
    auto full = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); });
    ASSERT_GE(full.size(), 3u);
    EXPECT_EQ(full[0], 0xFFFE);
    EXPECT_EQ(full[1], 0xFFFF);
    EXPECT_EQ(full[2], 2);
    EXPECT_TRUE(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); }).empty());
    w->SetValue(70000);
    EXPECT_EQ(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); }),
              (std::vector<uint16_t>{0x1170, 0x0001}));
    EXPECT_TRUE(w->layout_changed[3]);
    EXPECT_TRUE(w->TakeLayoutChanged(3));
    EXPECT_FALSE(w->IsLayoutChanged(3));
    EXPECT_FALSE(w->TakeLayoutChanged(12));
    EXPECT_EQ(words_of([&](UpdateWords& out) { w->WriteUpdate(out); }), (std::vector<uint16_t>{0}));
}

TEST_F(EnumTest, ApplyUpdateReadsOnlyTheNumbersSent) {
    OptionVector list;
    list.Append(3, "3", "Three");
    list.Append(0x70003, "x", "High");
    auto w = Make(&list, 3);
    WebRequest request;
    request.view = 1;
    // One number sent: the number after it is not part of the command.
    const int32_t one[] = {kId, 0x0003, 0x0007};
    w->SetValue(0x70003);
    w->ApplyUpdate(request, one, 1);
    EXPECT_EQ(w->value, 3);
    EXPECT_EQ(host.dirty, 1);
    const int32_t two[] = {kId, 0x0003, 0x0007};
    w->ApplyUpdate(request, two, 2);
    EXPECT_EQ(w->value, 0x70003);
    w->ApplyUpdate(request, two, 0);  // nothing sent
    w->ApplyUpdate(request, nullptr, 3);
    EXPECT_EQ(w->value, 0x70003);
    const int32_t negative[] = {kId, 0xFFFE, 0xFFFF};
    w->ApplyUpdate(request, negative, 2);  // -2 is no option: back to the base default
    EXPECT_EQ(w->value, 3);
    // A view that may not edit the setting changes nothing.
    w->view_mask = 0xFFFFFFFFull;  // no edit categories
    w->UpdateViewFlags();
    w->ApplyUpdate(request, two, 2);
    EXPECT_EQ(w->value, 3);
}

TEST_F(EnumTest, JsonMembersParseWithJq) {
    const TextRecord legacy_name = record("Legacy mode");
    auto w = std::make_unique<EnumWidget>(
        model.get(), EnumWidget::Desc{.views = ~0ull,
                                      .id = kId,
                                      .label = "Legacy \"mode\"",
                                      .key = "BassLeg",
                                      .section = &section,
                                      .name = &legacy_name,
                                      .options = &opt_bass_clipping_legacy,
                                      .value = 0});
    WebRequest request;
    request.view = 1;
    std::string json = json_reply(request, *w);
    EXPECT_EQ(jq(json, ".[\"3000\"] | [.value, .type, .text] | join(\",\")"), "0,enum,Legacy \"mode\"");
    EXPECT_EQ(jq(json, ".[\"3000\"].value_text"), opt_bass_clipping_legacy.Item(0).long_text);
    // A value text sent with the request is the choice's short text.
    json = json_reply(request, *w, "Safe");
    EXPECT_EQ(w->value, 2);
    EXPECT_EQ(jq(json, ".[\"3000\"] | [.value_text, .value] | join(\",\")"),
              "Improved legacy mode, changes that don't fundamentally change the sound of presets,Safe");
    // A keep-unknown chooser shows the unknown name.
    auto k = Make(&colours, 1, true);
    json = json_reply(request, *k, "eth\"9");
    EXPECT_TRUE(k->unknown_active);
    EXPECT_EQ(jq(json, ".[\"3000\"] | [.value_text, .value] | join(\",\")"),
              "eth\"9 (not detected),eth\"9");
}

TEST_F(EnumTest, JsonFromAViewThatMayNotEditLeavesEverything) {
    auto w = Make(&colours, 1, true);
    w->SetEntryFromText(0, "wlan7");
    w->SetEditable(false);
    WebRequest request;
    w->SetFromJson(request, "green");
    w->SetFromJson(request, "other");
    EXPECT_EQ(w->value, kNoOptionValue);
    EXPECT_STREQ(w->GetEntryValueText(0), "wlan7");
    EXPECT_EQ(host.dirty, 0);
}

// ---------------------------------------------------------------------------
// Floats, defaults, translation

TEST_F(EnumTest, FloatFormOfTheValue) {
    const struct {
        int32_t scale;
        float x;
        int32_t value;
    } cases[] = {{10, 0.5f, 5},   {10, 0.46f, 4},   {10, -0.5f, -5}, {10, -0.46f, -4},
                 {4, 0.8f, 3},    {4, 0.85f, 3},    {1, 2.9f, 3},    {1, -2.9f, -3},
                 {65536, 1.0f, 65536}, {1, 1e20f, INT32_MAX}, {1, -1e20f, INT32_MIN}};
    OptionVector empty;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        auto w = Make(&empty, 0, true, c.scale);
        EXPECT_EQ(w->ValueFromFloat(c.x), c.value);
    }
    OptionVector list;
    list.Append(5, "5", "Five");
    list.Append(6, "6", "Six");
    auto w = Make(&list, 5, false, 10);
    EXPECT_FLOAT_EQ(w->GetValueAsFloat(), 0.5f);
    w->value_source = kSourceStored;
    EXPECT_FALSE(w->SetValueFromFloat(0.5f));
    EXPECT_EQ(w->value_source, kSourceStored);  // same float form: source kept
    EXPECT_TRUE(w->SetValueFromFloat(0.6f));
    EXPECT_EQ(w->value, 6);
    EXPECT_EQ(w->value_source, kSourceDirect);
}

TEST_F(EnumTest, SetDefaultMovesTheRuntimeDefault) {
    auto w = Make(&colours, 1);
    clear_flags(*w, w->layout_changed);
    w->SetDefault(1);
    EXPECT_FALSE(w->default_changed);
    EXPECT_TRUE(raised(w->changed).empty());
    w->SetDefault(3);
    EXPECT_TRUE(w->default_changed);
    EXPECT_EQ(w->GetValue(kValueRuntime), 3);
    EXPECT_EQ(w->GetValue(4), 3);
    EXPECT_EQ(w->value, 1);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);
}

TEST_F(EnumTest, TranslateMarksTheListForTheBrowserOnly) {
    OptionVector list;
    list.Append(1, "1", "1 band");
    list.Append(2, "2", "2 bands");
    auto w = Make(&list, 2);
    clear_flags(*w, w->layout_changed);
    w->Translate();  // nothing loaded: nothing to send again
    EXPECT_TRUE(raised(w->layout_changed).empty());
    model->Translations().Store(translation_key("2 bands", kKeyNumbers), "{0} Bänder");
    w->Translate();
    EXPECT_STREQ(w->GetValueText(0, 5), "2 Bänder");
    EXPECT_EQ(raised(w->layout_changed), kAll);
    EXPECT_EQ(raised(w->changed), kViews0To10);  // not a change for the passes
    EXPECT_EQ(w->value_source, kSourceDirect);

    kvtest::TempDir dir;
    const std::string path = dir.file("export.kvl");
    FILE* f = std::fopen(path.c_str(), "w");
    ExportedKeys exported;
    w->ExportTexts(f, exported);
    std::fclose(f);
    EXPECT_EQ(exported, (ExportedKeys{"Colour", "{0} band", "{0} bands"}));
    w->SetTranslatable(false);
    ExportedKeys none;
    w->ExportTexts(nullptr, none);
    EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------
// Reset menus

struct ResetCall {
    Model* model;
    int32_t category;
    int32_t view;
};
std::vector<ResetCall> g_reset_calls;
void record_reset(Model& model, int32_t category, int32_t view) {
    g_reset_calls.push_back({&model, category, view});
}

class ResetMenuTest : public EnumTest {
protected:
    void SetUp() override {
        EnumTest::SetUp();
        g_reset_calls.clear();
        set_enum_reset_action(&record_reset);
    }
    void TearDown() override { set_enum_reset_action(nullptr); }
};

TEST_F(ResetMenuTest, ChoosingAnEntryResetsItsCategoryEveryTime) {
    std::unique_ptr<EnumWidget> w(EnumWidget::InitAction(model.get(), ~0ull, ID_ENUMACTION_RESET_WEB,
                                                         &opt_reset_actions, record("Reset (web)"),
                                                         "Reset settings...", false));
    EXPECT_EQ(w->value, kNoOptionValue);
    EXPECT_EQ(w->position_scale, 0);
    EXPECT_FALSE(w->keep_unknown);
    EXPECT_STREQ(w->GetKey(), "");
    EXPECT_STREQ(w->GetLabel(), "Reset settings...");
    EXPECT_EQ(words_of([&](UpdateWords& out) { w->WriteUpdate(out); }), (std::vector<uint16_t>{1}));

    WebRequest request;
    request.view = 5;
    w->SetFromJson(request, "Reset all audio and FM settings");
    ASSERT_EQ(g_reset_calls.size(), 1u);
    EXPECT_EQ(g_reset_calls[0].category, ID_SAVE_AUDIOFM);
    EXPECT_EQ(g_reset_calls[0].view, 5);
    EXPECT_EQ(g_reset_calls[0].model, model.get());
    // The same entry again resets again.
    const int32_t words[] = {ID_ENUMACTION_RESET_WEB, ID_SAVE_AUDIOFM, 0};
    w->ApplyUpdate(request, words, 2);
    ASSERT_EQ(g_reset_calls.size(), 2u);
    EXPECT_EQ(g_reset_calls[1].category, ID_SAVE_AUDIOFM);
    // A value that is no entry resets nothing and changes nothing.
    kvtest::CaptureStderr err;
    EXPECT_FALSE(w->SetValueByUser(5, 1234));
    EXPECT_EQ(w->value, ID_SAVE_AUDIOFM);
    EXPECT_EQ(g_reset_calls.size(), 2u);
    w->SetValue(kNoOptionValue);
    EXPECT_EQ(err.take(), "");  // reset menus never report indexes
}

TEST_F(ResetMenuTest, ModelMenuFilledAfterConstruction) {
    MenuList menu;
    std::unique_ptr<EnumWidget> w(EnumWidget::InitAction(model.get(), ~0ull, ID_ENUMACTION_RESET, &menu,
                                                         record("Reset"), "Reset settings...", false));
    menu.Insert(0, ID_SAVE_AUDIO, "Reset all audio settings", "Reset all audio settings", 0, true);
    menu.Insert(1, ID_SAVE_ALLSETTINGS, "Reset all settings (factory reset)",
                "Reset all settings (factory reset)", 0, true);
    clear_flags(*w, w->layout_changed);
    kvtest::CaptureStderr err;
    w->ReapplyValue();
    EXPECT_EQ(w->value, kNoOptionValue);
    EXPECT_EQ(raised(w->layout_changed), kAll);
    EXPECT_STREQ(w->GetShortValueText(), "---");
    EXPECT_STREQ(w->GetEntryValueText(0), "");
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(w->SetValueByUser(0, ID_SAVE_ALLSETTINGS));
    ASSERT_EQ(g_reset_calls.size(), 1u);
    EXPECT_EQ(g_reset_calls[0].category, ID_SAVE_ALLSETTINGS);
    EXPECT_EQ(host.dirty, 1);
}

}  // namespace
