// JSON members, JSON escaping, update words and command readers.
#include "model/web_forms.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/model_test_support.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "support/test_support.h"

namespace {

using kvtest::jq;
using kvtest::words_of;

// ---------------------------------------------------------------------------
// bounded_append

TEST(BoundedAppend, NeverRunsPastTheBuffer) {
    // The 16 bytes past the stated size belong to the vector, so a write that goes one too far
    // lands on a '#' and is seen, instead of damaging other memory.
    std::vector<char> reply(kJsonReplySize + 16, '#');  // '#' marks bytes behind the buffer
    char* r = reply.data();

    // A destination of 24,575 characters takes nothing more.
    std::memset(r, 'a', kJsonReplySize - 1);
    r[kJsonReplySize - 1] = '\0';
    // The size counts the terminator: 24,576 - 1 - 24,575 leaves room for 0 characters, so even
    // the 'x' is dropped and the zero keeps its place.
    bounded_append(r, "xyz", kJsonReplySize);
    EXPECT_EQ(strnlen(r, kJsonReplySize), size_t(kJsonReplySize - 1));
    EXPECT_EQ(r[kJsonReplySize - 1], '\0');
    EXPECT_EQ(r[kJsonReplySize], '#');

    // An empty destination takes at most 24,575 bytes.
    r[0] = '\0';
    const std::string big(30000, 'b');
    bounded_append(r, big.c_str(), kJsonReplySize);
    EXPECT_EQ(strnlen(r, kJsonReplySize), size_t(kJsonReplySize - 1));
    EXPECT_EQ(r[kJsonReplySize - 1], '\0');
    EXPECT_EQ(r[kJsonReplySize], '#');

    // A destination without a zero inside the size is left alone.
    char full[4] = {'a', 'b', 'c', 'd'};
    // Without a zero there is no known end to append at. The comparison uses a fixed length of 4
    // because a C string check would read past the array.
    bounded_append(full, "x", 4);
    EXPECT_EQ(std::string(full, 4), "abcd");

    char small[8] = "abc";
    // The size argument rules, not the array's 8 bytes: 6 - 1 - 3 leaves room for 2 characters, so
    // only "de" is taken from "defghij".
    bounded_append(small, "defghij", 6);
    EXPECT_STREQ(small, "abcde");
    bounded_append(small, "", 8);
    EXPECT_STREQ(small, "abcde");
}

// ---------------------------------------------------------------------------
// JSON escaping

TEST(JsonEscape, EveryControlCharacterIsEscaped) {
    // Indexed by byte value. Bytes 8, 9, 10, 12 and 13 have a two-character form; the others take
    // six characters with lowercase hex digits.
    const char* expected[32] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005",
                                "\\u0006", "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b",
                                "\\f",     "\\r",     "\\u000e", "\\u000f", "\\u0010", "\\u0011",
                                "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
                                "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d",
                                "\\u001e", "\\u001f"};
    for (int c = 0; c < 32; ++c) {
        std::string out;
        // The one-byte string carries its length, which lets byte 0 reach the function. As a C
        // string it would arrive as an empty text.
        append_json_escaped(out, std::string(1, static_cast<char>(c)));
        EXPECT_EQ(out, expected[c]) << "byte " << c;
    }
    std::string out;
    append_json_escaped(out, "a\"b\\c/\x7f\xC3\xA4");
    EXPECT_EQ(out, "a\\\"b\\\\c/\x7f\xC3\xA4");
}

TEST(JsonEscape, BoundedFormLeavesOutAnEscapeThatDoesNotFit) {
    char buf[8] = "ab";
    bounded_append_json_escaped(buf, "c\x01", 8);  // "\u0001" needs 6 bytes, 4 are left
    EXPECT_STREQ(buf, "abc");
    // An escape that was left out does not close the buffer: "abc" leaves 7 - 3 = 4 bytes, so a
    // two-byte escape still goes in.
    bounded_append_json_escaped(buf, "\"", 8);
    EXPECT_STREQ(buf, "abc\\\"");
    bounded_append_json_escaped(buf, "\"", 8);  // 2 bytes needed, 2 left: fits exactly
    EXPECT_STREQ(buf, "abc\\\"\\\"");
    bounded_append_json_escaped(buf, "z", 8);
    EXPECT_STREQ(buf, "abc\\\"\\\"");
}

// ---------------------------------------------------------------------------
// The JSON object of one identifier, judged by jq

class JsonWidget : public Widget {
public:
    JsonWidget(int32_t id, int32_t type, const char* label)
        : Widget(nullptr, {.views = ~0ull, .id = id, .type = type, .label = label}) {}

    // Index 2 gives the stored text that write_value_words sends for a reset; other indexes give
    // the current value. The pointer leads into a member string and holds only until that string
    // changes.
    const char* GetValueText(int32_t, int32_t index) const override {
        return index == 2 ? stored.c_str() : value.c_str();
    }
    void AppendJson(const WebRequest& request, char* reply) override {
        append_value_text_member(*this, request, reply);
        append_json_member(reply, "type", "test");
    }
    // A null text is counted but leaves the value alone. A real one replaces it at once, so JSON
    // written afterwards shows the new text.
    bool SetFromJson(const WebRequest& request, const char* text) override {
        ++set_calls;
        if (text) value = text;
        return true;
    }
    void RefreshDisplay(int32_t) override { ++refreshes; }
    bool IsAtDefault() const override { return at_default; }
    bool IsEditable(int32_t) const override { return editable; }
    bool IsResetAllowed() const override { return reset_allowed; }
    bool MatchesSource(int32_t) const override { return matches; }

    std::string value = "1.0 dB";
    std::string stored = "0.0 dB";
    bool at_default = true;
    bool editable = true;
    bool reset_allowed = true;
    bool matches = true;
    int set_calls = 0;
    int refreshes = 0;
};

// A reply as the web server builds it: one object with a member per identifier.
struct Reply {
    // Zero-filled because bounded_append searches for the end of the present text and leaves a
    // buffer without a zero untouched.
    std::vector<char> text = std::vector<char>(kJsonReplySize, '\0');
    bool first = true;
    void Add(const WebRequest& request, int32_t id, Widget* w, const char* new_value) {
        bounded_append(text.data(), first ? "{" : ", ", kJsonReplySize);
        first = false;
        append_json_for_identifier(text.data(), request, id, w, new_value);
    }
    // Needs at least one Add before it, since the opening brace is written there, and is called
    // once: a second call would append another brace.
    std::string Close() {
        bounded_append(text.data(), "}", kJsonReplySize);
        return text.data();
    }
};

TEST(JsonObject, ValuesWithQuotesBackslashesAndControlsStayValidJson) {
    std::string nasty = "say \"hi\" C:\\path\\ line\nnext\rcr\ttab";
    // Starts at 1 because the value is handed over as a C string, which a zero byte would end.
    for (int c = 1; c < 32; ++c) nasty += static_cast<char>(c);
    nasty += "\xC3\xA4 end";
    const std::string label = "Label \"q\" \\ \x01\r\n";

    JsonWidget w(17, TYPE_FLOAT, label.c_str());
    WebRequest request;
    request.view = 3;
    Reply reply;
    reply.Add(request, 17, &w, nasty.c_str());
    const std::string json = reply.Close();

    EXPECT_EQ(json.find('\r'), std::string::npos);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_NE(json.find("\\r"), std::string::npos);
    EXPECT_EQ(w.set_calls, 1);
    EXPECT_EQ(w.refreshes, 1);
    // jq undoes the escapes, so equality shows that no byte was lost or escaped twice on the way
    // through SetFromJson, the stored value and the reply.
    EXPECT_EQ(jq(json, ".[\"17\"].value_text"), nasty);
    EXPECT_EQ(jq(json, ".[\"17\"].text"), label);
    EXPECT_EQ(jq(json, ".[\"17\"] | [.enabled, .active, .type] | join(\",\")"), "1,1,test");
}

TEST(JsonObject, ErrorRepliesAndHiddenWidgets) {
    WebRequest request;
    request.view = 2;
    JsonWidget heading(19, TYPE_HR, "Heading");
    JsonWidget other_view(20, TYPE_BOOL, "Elsewhere");
    other_view.shown[2] = false;
    JsonWidget inactive(21, TYPE_INT, "");  // hidden on request while at its default
    inactive.hide_request = true;
    inactive.enabled = false;

    Reply reply;
    reply.Add(request, 18, nullptr, "1");
    reply.Add(request, 19, &heading, nullptr);
    reply.Add(request, 20, &other_view, "5");
    reply.Add(request, 21, &inactive, nullptr);
    const std::string json = reply.Close();

    EXPECT_NE(json.find("\"18\": \"ERROR_UNKNOWN_ID\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"19\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE: TYPE_HR\""), std::string::npos);
    EXPECT_NE(json.find("\"20\": \"parameter not visible\""), std::string::npos);
    // A widget hidden on request still gets an object with its value text, while the one switched
    // off for view 2 gets a plain string in place of an object.
    EXPECT_NE(json.find("\"21\": { \"enabled\": \"0\", \"active\": \"0\", \"value_text\": \"1.0 dB\""),
              std::string::npos);
    EXPECT_EQ(jq(json, "keys | join(\",\")"), "18,19,20,21");
    EXPECT_EQ(jq(json, ".[\"21\"] | has(\"text\")"), "false");

    // Unsupported types are not touched; a widget outside the view still takes
    // the new value but is not refreshed.
    EXPECT_EQ(heading.set_calls, 0);
    EXPECT_EQ(other_view.set_calls, 1);
    EXPECT_EQ(other_view.value, "5");
    EXPECT_EQ(other_view.refreshes, 0);
    EXPECT_EQ(inactive.refreshes, 0);
}

TEST(JsonObject, FullReplyIsCutNotOverrun) {
    JsonWidget w(5, TYPE_STRING, "Text");
    w.value = std::string(8000, '\x01');  // 48,000 bytes once escaped
    WebRequest request;
    std::vector<char> reply(kJsonReplySize + 8, '#');
    reply[0] = '\0';
    append_json_for_identifier(reply.data(), request, 5, &w, nullptr);
    // An escape that does not fit can leave up to 5 bytes free. The full length expected here
    // means that text following the value has used up any such rest.
    EXPECT_EQ(strnlen(reply.data(), kJsonReplySize), size_t(kJsonReplySize - 1));
    EXPECT_EQ(reply[kJsonReplySize], '#');
    // The cut falls between escapes, never inside one: every backslash starts
    // a whole "\u0001".
    const std::string text(reply.data());
    size_t backslashes = 0, escapes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        ++backslashes;
        if (text.compare(i, 6, "\\u0001") == 0) ++escapes;
    }
    // At 6 bytes each, at most 4,095 escapes fit into 24,575 bytes. The floor of 4,000 takes
    // 24,000 of them and leaves 575 for the object's other text.
    EXPECT_GT(escapes, 4000u);
    EXPECT_EQ(backslashes, escapes);
}

// ---------------------------------------------------------------------------
// Update words

// How the browser reads a text out of reply words.
std::string decode_text_words(const std::vector<uint16_t>& w, size_t& pos) {
    // The count is in bytes, not words. A reply that is too short makes at() throw, and pos ends
    // on the word behind the text, ready for the next item.
    const size_t n = w.at(pos++);
    std::string s;
    for (size_t i = 0; i < n; i += 2) {
        const uint16_t word = w.at(pos++);
        s += static_cast<char>(word >> 8);
        // With an odd count the last low byte is filler: {3, 0x6162, 0x6300} gives 'a', 'b', 'c'
        // and drops the 0x00.
        if (i + 1 < n) s += static_cast<char>(word & 0xFF);
    }
    return s;
}

TEST(UpdateWords, TextPacking) {
    using W = std::vector<uint16_t>;
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText("abc", 8192); }), (W{3, 0x6162, 0x6300}));
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText("abcd", 8192); }), (W{4, 0x6162, 0x6364}));
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText("", 8192); }), (W{0}));
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText(static_cast<const char*>(nullptr), 8192); }), (W{0}));
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText("\xC3\xA4", 8192); }), (W{2, 0xC3A4}));
    // A 13-character stored text goes as its first 12 bytes.
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText("ABCDEFGHIJKLM", kStoredTextWordsLimit); }),
              (W{12, 0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C}));
    // A bound that cuts an odd length still ends in a zero byte.
    EXPECT_EQ(words_of([](UpdateWords& o) { o.PutText(std::string_view("abcd"), 3); }),
              (W{3, 0x6162, 0x6300}));
    // The low half goes first, the reverse of the byte order inside text words. Reading the halves
    // the other way round would give 0x56781234.
    EXPECT_EQ(words_of([](UpdateWords& o) { o.Put32(0x12345678u); }), (W{0x5678, 0x1234}));
}

TEST(UpdateWords, WritersStopAtCapacity) {
    bool overflow = false;
    // "abcde" needs 1 + 3 = 4 words. With room for 3 the count still says 5 although the 'e' is
    // missing, so such words are usable only after a look at the overflow flag.
    const auto w = words_of([](UpdateWords& o) { o.PutText("abcde", 8192); }, 3, &overflow);
    EXPECT_EQ(w, (std::vector<uint16_t>{5, 0x6162, 0x6364}));
    EXPECT_TRUE(overflow);
    // Four letters need exactly 3 words. The flag is still true from the run above, so this also
    // shows that each run sets it anew.
    words_of([](UpdateWords& o) { o.PutText("abcd", 8192); }, 3, &overflow);
    EXPECT_FALSE(overflow);
}

TEST(UpdateWords, ValuesRoundTripThroughReplyAndCommand) {
    for (const int64_t v : {0LL, 1LL, -1LL, 65535LL, 65536LL, -65536LL, 0x12345678LL, (long long)INT32_MIN,
                            (long long)INT32_MAX}) {
        const int32_t value = static_cast<int32_t>(v);
        const auto w = words_of([&](UpdateWords& o) { o.Put32(static_cast<uint32_t>(value)); });
        ASSERT_EQ(w.size(), 2u);
        // The browser sends the two words back as two numbers of a command.
        const int32_t numbers[3] = {1234, w[0], w[1]};
        // The count leaves out numbers[0], which the reader steps over, so the halves come from
        // places 1 and 2.
        CommandReader reader(numbers, 2);
        int32_t back = 0;
        ASSERT_TRUE(reader.TakePair(back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(value_from_word_pair(w[0], w[1]), value);
        EXPECT_FALSE(reader.TakePair(back));
    }
}

TEST(UpdateWords, TextsRoundTripThroughCommandAndReply) {
    for (const std::string& text : {std::string(), std::string("a"), std::string("Hello, world"),
                                   std::string("\xC3\xA4\xE2\x82\xAC"), std::string(301, 'x')}) {
        // A text in a command: a length number and one character per number.
        std::vector<int32_t> numbers{0x10000 | 42, static_cast<int32_t>(text.size())};
        // The cast sends byte 0xC3 as 195; where char is signed, it would otherwise become -61.
        for (const char c : text) numbers.push_back(static_cast<unsigned char>(c));
        // A marker behind the text: if TakeText consumed one number too many or too few, the next
        // Take would not return 77.
        numbers.push_back(77);
        CommandReader reader(numbers.data(), static_cast<int32_t>(numbers.size() - 1));
        std::string got;
        ASSERT_TRUE(reader.TakeText(got, 2048));
        EXPECT_EQ(got, text);
        int32_t next = 0;
        ASSERT_TRUE(reader.Take(next));
        EXPECT_EQ(next, 77);

        const auto w = words_of([&](UpdateWords& o) { o.PutText(got, kValueTextWordsLimit); });
        size_t pos = 0;
        EXPECT_EQ(decode_text_words(w, pos), text);
        EXPECT_EQ(pos, w.size());
    }
}

// ---------------------------------------------------------------------------
// Command readers

TEST(CommandReader, ShortCommandIsRefusedWithoutReadingPastIt) {
    // Numbers behind the received count hold values that must never show up.
    const int32_t numbers[] = {42, 5, 'a', 'b', 'X', 'Y', 'Z', 9};
    CommandReader reader(numbers, 3);  // the length says 5, only 2 characters came
    std::string text = "old";
    EXPECT_FALSE(reader.TakeText(text, 100));
    EXPECT_EQ(text, "");
    // The refusal gives the length number back as well, so the loop below can still take 5, 'a'
    // and 'b' one at a time.
    EXPECT_EQ(reader.Position(), 1);
    int32_t v = 0;
    std::vector<int32_t> taken;
    while (reader.Take(v)) taken.push_back(v);
    EXPECT_EQ(taken, (std::vector<int32_t>{5, 'a', 'b'}));
    // numbers[4] exists and holds 'X', but a count of 3 ends at place 3, so the fallback is
    // returned. Place 0 lies outside the readable numbers too.
    EXPECT_EQ(reader.At(4, -7), -7);
    EXPECT_EQ(reader.At(0, -7), -7);
    EXPECT_EQ(reader.Remaining(), 0);

    const int32_t negative[] = {42, -1, 'a'};
    CommandReader neg(negative, 2);
    EXPECT_FALSE(neg.TakeText(text, 100));

    const int32_t pair[] = {42, 1, 2};
    CommandReader one(pair, 1);
    // A refused pair leaves its single number in place, as the Take that follows shows.
    EXPECT_FALSE(one.TakePair(v));
    EXPECT_TRUE(one.Take(v));

    CommandReader none(nullptr, 5);
    EXPECT_EQ(none.Count(), 0);
    EXPECT_FALSE(none.Take(v));
    CommandReader negative_count(numbers, -3);
    EXPECT_FALSE(negative_count.Take(v));
}

TEST(CommandReader, TextKeepsAtMostTheLimitAndSkipsTheRest) {
    const int32_t numbers[] = {42, 5, 'a', 'b', 'c', 'd', 'e', 7};
    CommandReader reader(numbers, 7);
    std::string text;
    // The length of 5 decides how far the reader moves, the limit of 3 only what is kept. Without
    // the skip the next Take would return 'd' instead of 7.
    ASSERT_TRUE(reader.TakeText(text, 3));
    EXPECT_EQ(text, "abc");
    int32_t next = 0;
    ASSERT_TRUE(reader.Take(next));
    EXPECT_EQ(next, 7);
    // Only the low byte of each number is the character.
    const int32_t wide[] = {42, 2, 0x141, 0x7F42};
    CommandReader w(wide, 3);
    // 0x141 keeps 0x41, which is 'A', and 0x7F42 keeps 0x42, which is 'B'.
    ASSERT_TRUE(w.TakeText(text, 10));
    EXPECT_EQ(text, "AB");
}

// ---------------------------------------------------------------------------
// Value words of the text side

TEST(ValueWords, FlagsAndStoredText) {
    JsonWidget w(30, TYPE_STRING, "Name");
    w.stored = "ABCDEFGHIJKLM";
    using W = std::vector<uint16_t>;
    auto write = [&](std::string_view plain, bool blank) {
        // The words come in a fixed order: value text, plain text, flag word and, when a reset is
        // possible, the stored text. The widget is captured by reference, so field changes between
        // calls take effect.
        return words_of([&](UpdateWords& o) { write_value_words(w, 0, "ab", plain, blank, o); });
    };
    const W stored{12, 0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C};

    w.matches = false;  // differs from the settings file
    // The flag word 3 is 1 for the stored text that follows plus 2 for the difference from the
    // settings file.
    W expected{2, 0x6162, 1, 0x6300, 3};
    expected.insert(expected.end(), stored.begin(), stored.end());
    EXPECT_EQ(write("c", false), expected);

    w.matches = true;
    expected = {2, 0x6162, 1, 0x6300, 1};
    expected.insert(expected.end(), stored.begin(), stored.end());
    EXPECT_EQ(write("c", false), expected);

    w.editable = false;  // no reset in this view: no stored text
    EXPECT_EQ(write("c", false), (W{2, 0x6162, 1, 0x6300, 0}));
    w.editable = true;
    w.reset_allowed = false;
    // With blank set, the plain text goes out as length 0 although "c" was passed. The flag word 0
    // then ends the words, as no stored text follows.
    EXPECT_EQ(write("c", true), (W{2, 0x6162, 0, 0}));
}

}  // namespace
