// Text widgets: display texts (label, format and hint modes) and strings
// (UTF-8 cut, typed text, hand-over of changed texts).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/fake_model_host.h"
#include "model/model.h"
#include "model/model_test_support.h"
#include "model/widget_types.h"
#include "model/widgets/text_widget.h"
#include "support/test_support.h"

namespace {

using kvtest::clear_flags;
using kvtest::Flags;
using kvtest::jq;
using kvtest::kAll;
using kvtest::raised;
using kvtest::record;
using kvtest::run;
using kvtest::typed_message;
using kvtest::words_of;
using kvtest::write_temp;

// Whether iconv accepts the bytes as UTF-8.
bool valid_utf8(const std::string& bytes) {
    kvtest::TempDir dir;
    const std::string path = write_temp(dir, "text.txt", bytes);
    // Converting UTF-8 to UTF-8 gives valid input back unchanged, so the output equals the input
    // when iconv found nothing to reject. Its error text is discarded because the comparison alone
    // gives the answer.
    return run("/usr/bin/iconv -f UTF-8 -t UTF-8 " + path + " 2>/dev/null") == bytes;
}

// The widget's own JSON members inside an object.
std::string json_members(Widget& w, int32_t view) {
    // The zero-filled buffer starts as an empty text for bounded_append to extend. The object is
    // opened with an "id" member first because the widget's members are appended as a continuation
    // of an object that already has one; jq parses the result only if the separators fit.
    std::vector<char> reply(kJsonReplySize, '\0');
    bounded_append(reply.data(), "{ \"id\": \"x\"", kJsonReplySize);
    WebRequest request;
    request.view = view;
    w.AppendJson(request, reply.data());
    bounded_append(reply.data(), "}", kJsonReplySize);
    return reply.data();
}

// Declaration order matters here: the model holds a pointer to host, so host is built before it
// and destroyed after it. The section and name records are handed to widgets by address, and the
// widgets are locals of each test, so they are gone before the fixture's members are.
class TextTest : public ::testing::Test {
protected:
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    const TextRecord section = record("Files");
    const TextRecord name = record("Logo file");

    // The limit max_len counts bytes without the terminator. The bits of views are all set, so a
    // test may use whichever view number it likes.
    std::unique_ptr<StringWidget> MakeString(int32_t max_len, const char* initial = "",
                                             const char* format = "%s") {
        return std::make_unique<StringWidget>(
            model.get(), StringWidget::Desc{.views = ~0ull,
                                            .id = 500,
                                            .label = "Logo file",
                                            .key = "StrKey01",
                                            .section = &section,
                                            .name = &name,
                                            .max_len = max_len,
                                            .value = initial,
                                            .format = format});
    }
    // The arguments select the widget's mode. An empty format with a positive max_len makes the
    // label itself the format for the text, a non-empty format shows the text beside a fixed
    // label, and max_len 0 leaves a bare label that holds no text.
    std::unique_ptr<DisplayTextWidget> MakeDisplay(int32_t max_len, const char* initial,
                                                   const char* label, const char* format,
                                                   int32_t type = TYPE_DISPLAYTEXT) {
        return std::make_unique<DisplayTextWidget>(
            model.get(), DisplayTextWidget::Desc{.views = ~0ull,
                                                 .id = 501,
                                                 .type = type,
                                                 .label = label,
                                                 .max_len = max_len,
                                                 .value = initial,
                                                 .format = format});
    }
};

// ---------------------------------------------------------------------------
// UTF-8 cut

TEST_F(TextTest, Utf8CutNeverSplitsACharacter) {
    // The limit is in bytes, and kept is the longest run of whole characters within it. With limit
    // 8, six letters and a 3-byte character need 9 bytes, so the whole character goes and 6 bytes
    // stay rather than 8.
    struct Case {
        int32_t max_len;
        std::string text;
        std::string kept;
    };
    const std::string forty(40, 'a');
    const Case cases[] = {
        {8, "abcdefg\xC3\xA9", "abcdefg"},                 // 2-byte character at byte 8
        {8, "abcdef\xC3\xA9xyz", "abcdef\xC3\xA9"},         // ends exactly at the limit
        {8, "abcdef\xE2\x82\xAC", "abcdef"},                // 3-byte character over the limit
        {8, "abcde\xE2\x82\xAC", "abcde\xE2\x82\xAC"},      // 3-byte character fits
        {8, "abcde\xF0\x9F\x8E\xB5", "abcde"},              // 4-byte character over the limit
        {8, "abcd\xF0\x9F\x8E\xB5xyz", "abcd\xF0\x9F\x8E\xB5"},
        {33, forty, std::string(33, 'a')},
        {33, "short", "short"},
        {1, "\xC3\xA9", ""},
        {0, "abc", ""},
    };
    for (const Case& c : cases) {
        auto w = MakeString(c.max_len);
        w->SetValue(c.text.c_str());
        const std::string got(w->value);
        EXPECT_EQ(got, c.kept) << "max " << c.max_len << " text " << c.text;
        EXPECT_TRUE(valid_utf8(got)) << c.text;
        // The loop runs up to and including index max_len, so the buffer has max_len + 1 bytes and
        // everything after the text is zero. For "abcdefg" with limit 8, bytes 7 and 8 are
        // checked.
        for (int32_t i = static_cast<int32_t>(got.size()); i <= c.max_len; ++i)
            EXPECT_EQ(w->value[i], '\0') << "byte " << i;
        // The constructor cuts the same way.
        auto built = MakeString(c.max_len, c.text.c_str());
        EXPECT_EQ(std::string(built->value), c.kept);
        // Right after construction the live text and the texts behind the other indices come from
        // the same initial value, so each must carry the same cut.
        EXPECT_EQ(std::string(built->GetValue(0)), c.kept);
        EXPECT_EQ(std::string(built->GetValue(2)), c.kept);
        EXPECT_EQ(std::string(built->GetValue(3)), c.kept);
    }
}

TEST_F(TextTest, DisplayTextsAreCutAtCharacterBoundariesToo) {
    auto d = MakeDisplay(8, "abcdefg\xC3\xA9", "Status", "%s");
    EXPECT_STREQ(d->value, "abcdefg");
    // Five 2-byte characters make 10 bytes; four of them fill the limit of 8 exactly, so nothing
    // is left half cut.
    d->SetValue("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_STREQ(d->value, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_TRUE(valid_utf8(d->value));
}

TEST_F(TextTest, TextTakenFromItsOwnBuffer) {
    auto w = MakeString(16, "abcdefgh");
    // The source lies two bytes into the destination, so the setter has to cope with overlap and
    // must not clear the buffer before reading from it.
    EXPECT_TRUE(w->SetValue(w->value + 2));  // overlapping source
    EXPECT_STREQ(w->value, "cdefgh");
    // Here source and destination are the same text, which counts as no change.
    EXPECT_FALSE(w->SetValue(w->value));
}

// ---------------------------------------------------------------------------
// String widget

TEST_F(TextTest, SetValueMarksChangesAndCopyHandsTheTextOnOnce) {
    auto w = MakeString(31, "old");
    EXPECT_EQ(w->type, TYPE_STRING);
    EXPECT_TRUE(w->IsOwnType());
    EXPECT_EQ(w->GetWebType(), WEBTYPE_STRING);
    EXPECT_FALSE(w->IsPresetSetting());
    EXPECT_FALSE(w->text_changed);

    // Flags left over from construction are cleared, so those seen below were raised by SetValue.
    // The source is set to kSourceStored for the same reason: an unchanged text must leave it
    // alone, while a changed one turns it into kSourceDirect.
    clear_flags(*w, w->label_changed);
    w->value_source = kSourceStored;
    EXPECT_FALSE(w->SetValue("old"));
    EXPECT_FALSE(w->text_changed);
    EXPECT_EQ(raised(w->changed), Flags{});
    EXPECT_EQ(w->value_source, kSourceStored);

    EXPECT_TRUE(w->SetValue("new"));
    EXPECT_TRUE(w->text_changed);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);

    char dest[32];
    // The filler has no zero byte, so the comparison after the copy also shows that the terminator
    // was written. The 32 bytes are max_len 31 plus that terminator.
    std::memset(dest, 'x', sizeof dest);
    w->CopyTextTo(dest);
    EXPECT_STREQ(dest, "new");
    EXPECT_FALSE(w->text_changed);
    // The first copy cleared text_changed, so a second call must leave the destination as it is. A
    // consumer can therefore call CopyTextTo repeatedly and gets the text once per change.
    std::strcpy(dest, "untouched");
    w->CopyTextTo(dest);
    EXPECT_STREQ(dest, "untouched");

    // The same text again leaves the flag alone.
    EXPECT_FALSE(w->SetValue("new"));
    EXPECT_FALSE(w->text_changed);
    // Only the first max_len bytes count in the comparison.
    auto s = MakeString(4, "abcd");
    EXPECT_FALSE(s->SetValue("abcdXYZ"));
}

TEST_F(TextTest, DirectSetterAndInterfaceOverride) {
    auto w = MakeString(31, "key");
    EXPECT_TRUE(w->SetTextResetChildren("0123abcd"));
    EXPECT_STREQ(w->value, "0123abcd");
    EXPECT_FALSE(w->SetTextResetChildren("0123abcd"));
    // With this override on, both setters refuse a new text and report no change, so the last
    // accepted text stays.
    w->SetGuiOverride(true, false);
    EXPECT_FALSE(w->SetTextResetChildren("other"));
    EXPECT_FALSE(w->SetValue("other"));
    EXPECT_STREQ(w->value, "0123abcd");
}

TEST_F(TextTest, SettingsEntryAndNumberForms) {
    auto w = MakeString(31, "default");
    EXPECT_STREQ(w->GetEntryValueText(0), "default");
    EXPECT_STREQ(w->GetShortValueText(), "default");
    EXPECT_TRUE(w->IsAtDefault());
    // Loading entry 0 writes the live text and the stored text together and marks the source as
    // stored. The base default remains "default", which is why IsAtDefault turns false.
    EXPECT_TRUE(w->SetEntryFromText(0, "from file"));
    EXPECT_STREQ(w->value, "from file");
    EXPECT_STREQ(w->stored_value, "from file");
    EXPECT_EQ(w->value_source, kSourceStored);
    EXPECT_FALSE(w->IsAtDefault());
    EXPECT_TRUE(w->text_changed);

    // A text has no numeric form: reading gives -1, and setting from a number is refused without
    // touching the text.
    EXPECT_EQ(w->GetValueAsFloat(), -1.0f);
    EXPECT_FALSE(w->SetValueFromFloat(0.5f));
    EXPECT_STREQ(w->value, "from file");

    // Reverting to the base default copies the texts between the buffers.
    EXPECT_TRUE(w->SelectValue(-1, kSourceBaseReplacingStored, false));
    // This source replaces the stored text as well as the live one, so "from file" is gone from
    // both buffers.
    EXPECT_STREQ(w->value, "default");
    EXPECT_STREQ(w->stored_value, "default");
}

TEST_F(TextTest, StringStaticAndValueWords) {
    auto w = MakeString(64, "");
    w->supports_newline = true;
    // The first word is max_len, and the fifth follows the reset flags, as the check with
    // SetResetFlags(0) shows.
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); }),
              (std::vector<uint16_t>{64, 0, 1, 1, 1, 0xFFFF, 0xFFFF}));
    // The widget is also reachable as a ValueText, and a call through that base must produce the
    // same words as one through the widget.
    ValueText& text_side = *w;
    EXPECT_EQ(words_of([&](UpdateWords& o) { text_side.WriteUpdate(o); }),
              (std::vector<uint16_t>{64, 0, 1, 1, 1, 0xFFFF, 0xFFFF}));
    w->SetResetFlags(0);
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); })[4], 0);
    // The flags are put back so that the resettable bit appears in the flags word of the next
    // check.
    w->SetResetFlags(3);

    WebRequest request;
    request.view = 2;
    // Each text is written as its byte count followed by its bytes, two to a word with the first
    // in the high half. "abc" becomes 3, 0x6162, 0x6300, the odd last byte being padded with zero.
    // The empty stored text is just its count 0, which makes 3 + 3 + 1 + 1 = 8 words.
    w->SetValue("abc");
    // value text, plain text, flags (resettable, differs from the stored ""), stored text
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }),
              (std::vector<uint16_t>{3, 0x6162, 0x6300, 3, 0x6162, 0x6300, 3, 0}));
    // The first call used up the change mark for view 2, so the second writes nothing. A full
    // reply ignores the mark and sends all 8 words again.
    EXPECT_TRUE(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }).empty());
    request.full_reply = true;
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }).size(), 8u);
}

TEST_F(TextTest, StringJsonParsesWithJq) {
    auto w = MakeString(64, "");
    // The text mixes what JSON must escape (backslash, quotes, tab, line feed) with a 2-byte
    // character that has to pass through intact. Comparing after jq has decoded it checks the
    // escaping in both directions.
    const std::string nasty = "C:\\logo \"new\"\tline\nend \xC3\xA9";
    w->SetValue(nasty.c_str());
    WebRequest request;
    request.view = 0;
    std::vector<char> reply(kJsonReplySize, '\0');
    bounded_append(reply.data(), "{", kJsonReplySize);
    // A null new value means read only: the widget is reported and stays as it was.
    append_json_for_identifier(reply.data(), request, w->id, w.get(), nullptr);
    bounded_append(reply.data(), "}", kJsonReplySize);
    const std::string json = reply.data();
    EXPECT_EQ(jq(json, ".[\"500\"].value_text"), nasty);
    EXPECT_EQ(jq(json, ".[\"500\"].value"), nasty);
    EXPECT_EQ(jq(json, ".[\"500\"] | [.type, .text] | join(\",\")"), "string,Logo file");

    // A new value through the JSON channel.
    reply.assign(kJsonReplySize, '\0');
    bounded_append(reply.data(), "{", kJsonReplySize);
    // The new text is applied before the members are written, so the same reply already shows it.
    append_json_for_identifier(reply.data(), request, w->id, w.get(), "/srv/logo.png");
    bounded_append(reply.data(), "}", kJsonReplySize);
    EXPECT_EQ(jq(reply.data(), ".[\"500\"].value"), "/srv/logo.png");
    // The count is 1 because neither the direct SetValue nor the read-only request marked the host
    // dirty; the change through this channel did.
    EXPECT_EQ(host.dirty, 1);
}

TEST_F(TextTest, TypedTextAndRevertFromTheUpdateChannel) {
    auto w = MakeString(8, "stored");
    WebRequest request;
    request.view = 1;

    // Unmeasured width: the typed text is empty.
    auto numbers = typed_message(500, "hello");
    // The count passed leaves out the id at index 0, hence size() - 1. The message still counts as
    // applied although the text ends up empty, because text_width is -1 until Finish has run.
    EXPECT_EQ(w->ApplyUpdate(request, numbers.data(), static_cast<int32_t>(numbers.size()) - 1), 1);
    EXPECT_STREQ(w->value, "");

    w->Finish();
    EXPECT_EQ(w->text_width, 8);  // "%s": 2 + 8 - 2
    numbers = typed_message(500, "0123456789");
    EXPECT_EQ(w->ApplyUpdate(request, numbers.data(), static_cast<int32_t>(numbers.size()) - 1), 1);
    // Ten typed characters are cut to the measured width of 8.
    EXPECT_STREQ(w->value, "01234567");
    // Both typed messages marked the host dirty, including the one that emptied the text.
    EXPECT_EQ(host.dirty, 2);

    // Revert to the settings-file value.
    const int32_t revert[] = {500, 99};
    // Typed texts change the live value and leave the stored one alone, so the initial "stored" is
    // still there to return to.
    EXPECT_EQ(w->ApplyUpdate(request, revert, 1), 1);
    EXPECT_STREQ(w->value, "stored");

    // Not editable in the view: nothing.
    w->editable[1] = false;
    numbers = typed_message(500, "x");
    EXPECT_EQ(w->ApplyUpdate(request, numbers.data(), static_cast<int32_t>(numbers.size()) - 1), 0);
    EXPECT_STREQ(w->value, "stored");
    // A count of 0 means that nothing follows the id, so there is nothing to apply.
    EXPECT_EQ(w->ApplyUpdate(request, numbers.data(), 0), 0);
}

TEST_F(TextTest, FinishMeasuresTheWidthOnce) {
    auto w = MakeString(32, "", "Name: %s");
    EXPECT_EQ(w->text_width, -1);
    clear_flags(*w, w->label_changed);
    w->Finish();
    // The width is the format's length plus max_len minus the 2 bytes of "%s" that the text
    // replaces: 8 + 32 - 2 = 38.
    EXPECT_EQ(w->text_width, 38);
    EXPECT_EQ(raised(w->changed), Flags{});  // first measurement
    w->Finish();
    EXPECT_EQ(raised(w->changed), Flags{});
    // Changing the format behind the widget's back makes the next Finish measure 2 + 32 - 2 = 32.
    // Because a width of 38 was already known, this difference raises the flags and resets the
    // source, which the first measurement and the unchanged second one did not do.
    std::strcpy(w->format, "%s");
    w->value_source = kSourceStored;
    w->Finish();
    EXPECT_EQ(w->text_width, 32);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);
    EXPECT_EQ(w->GetTextWidthBase(), 32);
}

TEST_F(TextTest, StringFormatTranslation) {
    auto w = MakeString(32, "x", "Name: %s");
    EXPECT_STREQ(w->GetValueText(0, 5), "Name: x");
    // The key of "Name: %s" is "Name: {0}", and the English field is put back where the
    // translation has {0}, giving "Nom : %s" as the format.
    model->Translations().Store(translation_key("Name: %s", kKeyFormat), "Nom : {0}");
    w->Translate();
    EXPECT_STREQ(w->GetValueText(0, 5), "Nom : x");
    // A translation with other conversions is not used as a format.
    model->Translations().Store(translation_key("Name: %s", kKeyFormat), "Nom %d : {0}");
    // Filled in, this would be "Nom %d : %s", which asks for a number that is not passed. The
    // widget returns to the English format rather than keeping the earlier translation.
    w->Translate();
    EXPECT_STREQ(w->GetValueText(0, 5), "Name: x");
}

// ---------------------------------------------------------------------------
// Display text widget

TEST_F(TextTest, LabelModeComposesTheLabel) {
    auto d = MakeDisplay(31, "1", "Band %s", "");
    EXPECT_TRUE(d->IsLabelMode());
    EXPECT_TRUE(d->translate);
    EXPECT_STREQ(d->GetLabel(), "Band 1");
    EXPECT_STREQ(d->GetValueText(0, 5), "");
    // The label's 7 bytes include the "%s" that up to 31 bytes of text replace, so the longest
    // label is 36 bytes.
    EXPECT_EQ(d->GetLabelLength(), 7 + 31 - 2);
    EXPECT_EQ(d->text_width, -1);
    d->Finish();
    EXPECT_EQ(d->text_width, -1);  // nothing to measure without a format

    clear_flags(*d, d->label_changed);
    EXPECT_TRUE(d->SetValue("2"));
    EXPECT_STREQ(d->GetLabel(), "Band 2");
    // In this mode the text is part of the label, so a new text has to raise the label's flags for
    // the views to fetch it again.
    EXPECT_EQ(raised(d->label_changed), kAll);
    EXPECT_TRUE(d->text_changed);

    const std::string json = json_members(*d, 0);
    // The text already shows inside the label, so value_text stays empty and the value member is
    // left out.
    EXPECT_EQ(jq(json, ".value_text"), "");
    EXPECT_EQ(jq(json, "has(\"value\")"), "false");
}

TEST_F(TextTest, LabelModeKeepsTheOldTranslationUntilTheTextChanges) {
    auto d = MakeDisplay(31, "1", "Band %s", "");
    model->Translations().Store(translation_key("Band %s", kKeyNumbers), "Bande %s");
    d->Translate();
    // Translate replaces the label format at once, but the composed label is rebuilt by the next
    // changed text. Until then GetLabel returns the old wording.
    EXPECT_STREQ(d->label, "Bande %s");
    EXPECT_STREQ(d->GetLabel(), "Band 1");
    d->SetValue("3");
    EXPECT_STREQ(d->GetLabel(), "Bande 3");
}

TEST_F(TextTest, LabelModeRefusesATranslationWithOtherConversions) {
    // The label serves as a printf format with a single string argument. A further or different
    // conversion would read an argument that was not passed, %n would write through one, and a
    // missing or broken one would lose the text. Each of these falls back to the English format.
    const char* bad[] = {"Bande %s %s", "Bande %d", "Bande %n%s", "Bande", "Bande %s %"};
    for (const char* translation : bad) {
        auto d = MakeDisplay(31, "1", "Band %s", "");
        model->Translations().Store(translation_key("Band %s", kKeyNumbers), translation);
        d->Translate();
        d->SetValue("4");
        EXPECT_STREQ(d->GetLabel(), "Band 4") << translation;
    }
}

// A status the pages compose at run time is looked up with its numbers as
// placeholders, now and whenever the language changes, in room for a
// translated label; the English text comes back when the table is emptied.
TEST_F(TextTest, TranslatedTextModeShowsTheTextInTheLanguageInUse) {
    auto d = MakeDisplay(63, "", "%s", "");
    d->SetTextTranslated(true);
    EXPECT_GE(d->composed_label_size, static_cast<size_t>(kLabelCapacity - 1));
    d->SetValue("Room, 15.0 x 10.0 x 2.5 meters");
    EXPECT_STREQ(d->GetLabel(), "Room, 15.0 x 10.0 x 2.5 meters");
    // Each run of digits is a piece of its own, so "15.0" fills {0} and {1}, and the translation
    // can put a comma between them. With 15.0 x 10.0 x 2.5 the result is 15 + 60 + 18 = 93 bytes.
    const std::string russian = "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xBD\xD0\xB0\xD1\x82\xD0\xB0 " + std::string(60, 'x') +
                                " {0},{1} x {2},{3} x {4},{5}";
    model->Translations().Store(translation_key("Room, 15.0 x 10.0 x 2.5 meters", kKeyNumbers), russian);
    clear_flags(*d, d->label_changed);
    // Unlike plain label mode, this mode rebuilds the shown label during Translate, without
    // waiting for a new text.
    d->Translate();
    const std::string shown = d->GetLabel();
    EXPECT_TRUE(shown.ends_with(" 15,0 x 10,0 x 2,5")) << shown;
    EXPECT_GT(shown.size(), 65u);  // beyond the English text's room
    EXPECT_EQ(raised(d->label_changed), kAll);
    // Other numbers lead to the same key, so the one stored entry serves this text too.
    d->SetValue("Room, 3.0 x 4.0 x 5.0 meters");
    EXPECT_TRUE(std::string(d->GetLabel()).ends_with(" 3,0 x 4,0 x 5,0")) << d->GetLabel();
    EXPECT_STREQ(d->GetPlainText(0), "Room, 3.0 x 4.0 x 5.0 meters");  // the text itself stays English
    model->Translations().Clear();
    d->Translate();
    EXPECT_STREQ(d->GetLabel(), "Room, 3.0 x 4.0 x 5.0 meters");
    // Without the mode the text is shown as it is.
    auto plain = MakeDisplay(63, "", "%s", "");
    // Clear emptied the table, so the entry is stored again; otherwise the English result below
    // would prove nothing about the mode.
    model->Translations().Store(translation_key("Room, 15.0 x 10.0 x 2.5 meters", kKeyNumbers), russian);
    plain->Translate();
    plain->SetValue("Room, 15.0 x 10.0 x 2.5 meters");
    EXPECT_STREQ(plain->GetLabel(), "Room, 15.0 x 10.0 x 2.5 meters");
}

TEST_F(TextTest, LabelModeCutsALongTranslationAtACharacter) {
    auto d = MakeDisplay(2, "1", "Band %s", "");  // composed label of 9 bytes
    model->Translations().Store(translation_key("Band %s", kKeyNumbers), "B\xC3\xA4nd\xC3\xA9\xC3\xA9 %s");
    d->Translate();
    d->SetValue("7");
    EXPECT_STREQ(d->GetLabel(), "B\xC3\xA4nd\xC3\xA9\xC3\xA9");  // 9 bytes, whole characters
    auto e = MakeDisplay(2, "1", "Band %s", "");
    // One more letter moves the cut: the translation now needs 6 + 2 + 2 = 10 bytes before the
    // number. Byte 9 would be half of the last character, so that character is dropped whole and 8
    // bytes remain.
    model->Translations().Store(translation_key("Band %s", kKeyNumbers), "B\xC3\xA4nde\xC3\xA9\xC3\xA9 %s");
    e->Translate();
    e->SetValue("7");
    EXPECT_STREQ(e->GetLabel(), "B\xC3\xA4nde\xC3\xA9");
    EXPECT_TRUE(valid_utf8(e->GetLabel()));
}

TEST_F(TextTest, FormatAndHintModes) {
    auto d = MakeDisplay(63, "v1.2", "Version", "%s");
    EXPECT_FALSE(d->IsLabelMode());
    EXPECT_FALSE(d->translate);
    EXPECT_STREQ(d->GetLabel(), "Version");
    EXPECT_STREQ(d->GetValueText(3, 5), "v1.2");
    EXPECT_EQ(d->GetLabelLength(), 7);
    model->Translations().Store(translation_key("Version", kKeyNumbers), "Fassung");
    // The table has a translation for this label, but the widget's translate flag is clear in
    // format mode, so the label stays English.
    d->Translate();
    EXPECT_STREQ(d->GetLabel(), "Version");
    const std::string json = json_members(*d, 3);
    EXPECT_EQ(jq(json, ".value_text"), "v1.2");
    d->Finish();
    EXPECT_EQ(d->text_width, 63);

    // With max_len 0 there is no room for a text: the initial value is dropped and SetValue
    // reports no change. The label is shown as it stands and is not used as a format.
    auto hint = MakeDisplay(0, "ignored", "Requires composite clipper", "");
    EXPECT_FALSE(hint->IsLabelMode());
    EXPECT_FALSE(hint->translate);
    EXPECT_STREQ(hint->GetLabel(), "Requires composite clipper");
    EXPECT_STREQ(hint->value, "");
    EXPECT_FALSE(hint->SetValue("x"));
    EXPECT_STREQ(hint->GetValueText(0, 5), "");
}

TEST_F(TextTest, DisplayTextWordsAndChannels) {
    auto d = MakeDisplay(24, "idle", "Status", "%s");
    EXPECT_EQ(d->GetWebType(), WEBTYPE_STRING);
    EXPECT_TRUE(d->IsOwnType());
    EXPECT_TRUE(MakeDisplay(24, "", "Presets", "%s", TYPE_PRESETS)->IsOwnType());
    EXPECT_EQ(words_of([&](UpdateWords& o) { d->WriteUpdate(o); }),
              (std::vector<uint16_t>{24, 0, 0, 0, 1, 0xFFFF, 0xFFFF}));

    WebRequest request;
    request.view = 2;
    const int32_t numbers[] = {501, 3, 1, 'x'};
    // A display text takes no typed text from the update channel, even in a view that may edit it,
    // so the answer is 0 and the text stays.
    EXPECT_EQ(d->ApplyUpdate(request, numbers, 3), 0);
    EXPECT_STREQ(d->value, "idle");

    // Editable by default, so a text from the JSON channel is taken...
    d->SetFromJson(request, "busy");
    EXPECT_STREQ(d->value, "busy");
    EXPECT_EQ(host.dirty, 1);
    // ...unless the view may not edit it.
    d->editable[2] = false;
    // The editable entry is looked up by the request's view, here 2, and a refused text is dropped
    // without replacing the current one.
    d->SetFromJson(request, "other");
    EXPECT_STREQ(d->value, "busy");

    // "busy" has an even length, so its two words need no padding. Unlike a string widget, a
    // display text sends no stored text at the end, which leaves 7 words instead of 8.
    EXPECT_EQ(words_of([&](UpdateWords& o) { d->WriteUpdateIfChanged(request, o); }),
              (std::vector<uint16_t>{4, 0x6275, 0x7379, 4, 0x6275, 0x7379, 0}));
}

}  // namespace
