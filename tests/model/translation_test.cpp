// Translation keys, the translation table and the translators' export lines.
#include "model/translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/builtin_languages.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "support/test_support.h"

namespace {

struct KeyCase {
    const char* text;
    int kind;
    const char* key;
    std::vector<std::string> pieces;
};

class TranslationKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TranslationKey, BuildsKeyAndPieces) {
    const KeyCase& c = GetParam();
    std::vector<std::string> pieces;
    EXPECT_EQ(translation_key(c.text, c.kind, &pieces), c.key) << "text: " << c.text;
    EXPECT_EQ(pieces, c.pieces) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranslationKey,
    ::testing::Values(
        // Numbers.
        KeyCase{"Lock bass to band 2 strength", kKeyNumbers, "Lock bass to band {0} strength", {"2"}},
        KeyCase{"No digits here", kKeyNumbers, "No digits here", {}},
        KeyCase{"12345", kKeyNumbers, "{0}", {"12345"}},
        KeyCase{"-54 dB (9 bits)", kKeyNumbers, "-{0} dB ({1} bits)", {"54", "9"}},
        KeyCase{"44.1 kHz", kKeyNumbers, "{0}.{1} kHz", {"44", "1"}},
        KeyCase{"BS1770", kKeyNumbers, "BS{0}", {"1770"}},
        KeyCase{"Gain = 3", kKeyNumbers, "Gain \\= {0}", {"3"}},
        KeyCase{"a\\b\nc", kKeyNumbers, "a\\\\b\\nc", {}},
        KeyCase{"%+.1f dB", kKeyNumbers, "%+.{0}f dB", {"1"}},
        // Printf fields.
        KeyCase{"%+.1f dB", kKeyFormat, "{0} dB", {"%+.1f"}},
        KeyCase{"drop 86%% in ms", kKeyFormat, "drop 86{0} in ms", {"%%"}},
        KeyCase{"%lld of %5.2Lf", kKeyFormat, "{0} of {1}", {"%lld", "%5.2Lf"}},
        KeyCase{"%hhd", kKeyFormat, "%hhd", {}},
        KeyCase{"100%", kKeyFormat, "100%", {}},
        KeyCase{"%1$s", kKeyFormat, "%1$s", {}},  // positional forms are not fields
        KeyCase{"%.1f$ : 1", kKeyFormat, "{0} : 1", {"%.1f$"}},
        KeyCase{"50% off", kKeyFormat, "50{0}ff", {"% o"}},
        KeyCase{"a=b %d\n", kKeyFormat, "a\\=b {0}\\n", {"%d"}},
        // Trailing white space is not part of a key (a language line drops it).
        KeyCase{"IN ", kKeyNumbers, "IN", {}},
        KeyCase{"Allow traffic for site \t\r", kKeyNumbers, "Allow traffic for site", {}},
        KeyCase{"Band 2 ", kKeyNumbers, "Band {0}", {"2"}},
        KeyCase{"  Lead ", kKeyNumbers, "  Lead", {}},
        KeyCase{"%d ms ", kKeyFormat, "{0} ms", {"%d"}},
        KeyCase{"Lines\n", kKeyNumbers, "Lines\\n", {}},
        KeyCase{"   ", kKeyNumbers, "", {}},
        // Other kinds have no key.
        KeyCase{"Band 1", 2, "", {}},
        KeyCase{"", kKeyNumbers, "", {}}));

TEST(TranslationKey, NumberKeyStopsAtZeroByte) {
    const std::string text("Band 1\0 2", 9);
    std::vector<std::string> pieces;
    EXPECT_EQ(translation_key(text, kKeyNumbers, &pieces), "Band {0}");
    EXPECT_EQ(pieces, std::vector<std::string>{"1"});
}

TEST(FillPlaceholders, FirstOccurrenceOfEachIndex) {
    const std::vector<std::string> p{"3", "5"};
    EXPECT_EQ(fill_placeholders("AGC {0}-{1} banden", p), "AGC 3-5 banden");
    EXPECT_EQ(fill_placeholders("{1} vor {0}", p), "5 vor 3");
    EXPECT_EQ(fill_placeholders("nur {0}", p), "nur 3");             // second piece dropped
    EXPECT_EQ(fill_placeholders("{0} und {0}", p), "3 und {0}");     // only the first is filled
    EXPECT_EQ(fill_placeholders("{0} {1} {2}", p), "3 5 {2}");       // no piece for {2}
    EXPECT_EQ(fill_placeholders("{1}", {}), "{1}");
}

TEST(FormatConversions, AcceptsOnlyTheEnglishConversions) {
    EXPECT_TRUE(format_conversions_match("%.1f dB", "%.1f dB"));
    EXPECT_TRUE(format_conversions_match("%.0f%%", "%% %.0f"));          // "%%" consumes nothing
    EXPECT_TRUE(format_conversions_match("%d of %s", "%d von %s"));
    EXPECT_FALSE(format_conversions_match("%d of %s", "%s von %d"));      // order matters
    EXPECT_FALSE(format_conversions_match("%.1f dB", "dB"));              // one missing
    EXPECT_FALSE(format_conversions_match("%.1f dB", "%.1f %s"));         // one added
    EXPECT_FALSE(format_conversions_match("%.1f dB", "%.1f dB%n"));
    EXPECT_FALSE(format_conversions_match("%.1f dB", "%.2f dB"));         // not byte-identical
    EXPECT_FALSE(format_conversions_match("%d", "%d %hhn"));              // "%" that starts no field
    EXPECT_FALSE(format_conversions_match("%d", "%*d"));
    EXPECT_FALSE(format_conversions_match("%d", "%d %"));
}

// A buffer filled with a marker byte, so that zero padding is visible.
template <size_t N>
struct Buffer {
    char data[N];
    Buffer() { std::memset(data, 'X', N); }
    std::string str() const { return std::string(data, strnlen(data, N)); }
};

TEST(TranslationTable, TranslatesWithNumbersPutBack) {
    TranslationTable table;
    table.Store("AGC {0}-{1} bands", "AGC {0}-{1} banden");
    Buffer<64> buf;
    EXPECT_EQ(table.Translate(buf.data, 64, "AGC 3-5 bands", kKeyNumbers, 1), 1);
    EXPECT_EQ(buf.str(), "AGC 3-5 banden");
    for (size_t i = buf.str().size(); i < 64; ++i) ASSERT_EQ(buf.data[i], '\0') << i;
    // A found translation reports a change on every call.
    EXPECT_EQ(table.Translate(buf.data, 64, "AGC 3-5 bands", kKeyNumbers, 1), 1);
    // One entry serves every number.
    EXPECT_EQ(table.Translate(buf.data, 64, "AGC 2-6 bands", kKeyNumbers, 1), 1);
    EXPECT_EQ(buf.str(), "AGC 2-6 banden");
}

TEST(TranslationTable, EnglishWhenNotTranslated) {
    TranslationTable table;
    table.Store("Band {0}", "Bande {0}");
    table.Store("Empty", "");
    struct Case {
        const char* text;
        int kind;
        uint8_t enabled;
    } cases[] = {
        {"Band 1", kKeyNumbers, 0},  // translate flag clear
        {"Band 1", kKeyNumbers, 2},  // only bit 0 counts
        {"Band 1", 5, 1},            // kind without keys
        {"Empty", kKeyNumbers, 1},   // empty translation counts as absent
        {"Other", kKeyNumbers, 1},   // not in the table
        {"", kKeyNumbers, 1},        // empty key
    };
    for (const Case& c : cases) {
        Buffer<32> buf;
        EXPECT_EQ(table.Translate(buf.data, 32, c.text, c.kind, c.enabled), 1) << c.text;
        EXPECT_EQ(buf.str(), c.text);
        // The buffer already holds the English text: nothing to redraw.
        EXPECT_EQ(table.Translate(buf.data, 32, c.text, c.kind, c.enabled), 0) << c.text;
    }
    // Storing a key again replaces its translation.
    table.Store("Band {0}", "Bandje {0}");
    Buffer<32> buf;
    table.Translate(buf.data, 32, "Band 4", kKeyNumbers, 1);
    EXPECT_EQ(buf.str(), "Bandje 4");
    ASSERT_NE(table.Find("Empty"), nullptr);
    EXPECT_EQ(table.Find("Band 4"), nullptr);
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
}

// Without a translation the buffer is compared with the English text as two
// zero-terminated texts within the capacity, byte by byte, and the text is
// copied only when they differ: the answer and the buffer against that plain
// comparison, for buffers that hold the text, a part of it, more, other bytes,
// or no zero byte, and texts shorter than, as long as and longer than the
// buffer, one with a zero byte inside.
TEST(TranslationTable, EnglishTextIsCopiedOnlyWhenTheBufferDiffers) {
    constexpr int32_t kCap = 8;
    auto plain = [](char* dest, std::string_view text) {
        bool equal = true;
        for (size_t i = 0; i < size_t(kCap); ++i) {
            const char e = i < text.size() ? text[i] : '\0';
            if (dest[i] != e) {
                equal = false;
                break;
            }
            if (e == '\0') break;
        }
        if (equal) return 0;
        copy_cut(dest, kCap, text.substr(0, std::min(text.find('\0'), text.size())));
        return 1;
    };
    const std::string_view texts[] = {"", "A", "Band", "Band 12", "Band 123", "Band 1234", std::string_view("Ba\0nd", 5)};
    const std::string_view buffers[] = {std::string_view("\0\0\0\0\0\0\0\0", 8), std::string_view("Band\0\0\0\0", 8),
                                        std::string_view("Band\0xyz", 8), std::string_view("Band 12\0", 8),
                                        std::string_view("Band 123", 8), std::string_view("Ba\0nd\0\0\0", 8),
                                        std::string_view("Bank\0\0\0\0", 8), std::string_view("A\0BCDEFG", 8)};
    TranslationTable table;
    for (const std::string_view text : texts) {
        for (const std::string_view start : buffers) {
            SCOPED_TRACE(std::string(text) + " / " + std::string(start));
            char want[kCap];
            char got[kCap];
            std::memcpy(want, start.data(), kCap);
            std::memcpy(got, start.data(), kCap);
            const int expected = plain(want, text);
            EXPECT_EQ(table.Translate(got, kCap, text, kKeyNumbers, 1), expected);
            EXPECT_EQ(std::string_view(got, kCap), std::string_view(want, kCap));
        }
    }
}

TEST(TranslationTable, TooLongTranslationIsCut) {
    TranslationTable table;
    table.Store("Short {0}", "ABCDEFGHI {0}");  // 12 bytes with the number filled in
    {
        kvtest::CaptureStderr err;
        Buffer<10> buf;
        EXPECT_TRUE(table.TranslateMessage(buf.data, 10, "Short 12", kKeyNumbers));
        EXPECT_EQ(std::string(buf.data), "ABCDEFGHI");
        EXPECT_EQ(buf.data[9], '\0');
        EXPECT_EQ(err.take(), "Translated text is too long (12 bytes, max 10): ABCDEFGHI 12\n");
    }
    {
        // Exactly capacity - 1 bytes fit without a message.
        kvtest::CaptureStderr err;
        Buffer<13> buf;
        EXPECT_TRUE(table.TranslateMessage(buf.data, 13, "Short 12", kKeyNumbers));
        EXPECT_EQ(buf.str(), "ABCDEFGHI 12");
        EXPECT_EQ(err.take(), "");
    }
    {
        // An English text that does not fit is cut silently and never compares
        // equal with its cut copy.
        kvtest::CaptureStderr err;
        Buffer<8> buf;
        EXPECT_TRUE(table.TranslateMessage(buf.data, 8, "Long English", kKeyNumbers));
        EXPECT_EQ(buf.str(), "Long En");
        EXPECT_TRUE(table.TranslateMessage(buf.data, 8, "Long English", kKeyNumbers));
        EXPECT_EQ(err.take(), "");
    }
}

TEST(TranslationTable, TranslateToString) {
    TranslationTable table;
    table.Store("Warning {0}", "Warnung {0}");
    std::string s;
    EXPECT_TRUE(table.TranslateToString(s, "Warning 7", true));
    EXPECT_EQ(s, "Warnung 7");
    EXPECT_TRUE(table.TranslateToString(s, "Warning 7", true));
    EXPECT_TRUE(table.TranslateToString(s, "Warning 7", false));
    EXPECT_EQ(s, "Warning 7");
    EXPECT_FALSE(table.TranslateToString(s, "Warning 7", false));
    EXPECT_TRUE(table.TranslateToString(s, "Something else", true));
    EXPECT_EQ(s, "Something else");
    EXPECT_FALSE(table.TranslateToString(s, "Something else", true));
}

TEST(TranslationTable, FormatTranslationUsedOnlyWithTheEnglishConversions) {
    TranslationTable table;
    table.Store("{0} dB", "{0} dB (Pegel)");
    table.Store("{0} ms", "%s {0} ms");       // adds a conversion of its own
    table.Store("{0} s", "Sekunden");         // drops the conversion
    table.Store("{0} of {1}", "{1} von {0}"); // swaps %d and %s
    table.Store("{0} Hz", "{0} Hz %hhn");     // a "%" that starts no known field
    table.Store("{0}{1}", "{1} {0}");         // "%.0f%%": the "%%" may move
    // A zero byte read from a language line: printf stops there, before the field.
    table.Store("{0} kHz", std::string("kHz\0 {0}", 8));
    struct Case {
        const char* english;
        const char* shown;
    } cases[] = {
        {"%.1f dB", "%.1f dB (Pegel)"},
        {"%.1f ms", "%.1f ms"},
        {"%.2f s", "%.2f s"},
        {"%d of %s", "%d of %s"},
        {"%.0f Hz", "%.0f Hz"},
        {"%.0f%%", "%% %.0f"},
        {"%.1f kHz", "%.1f kHz"},
    };
    for (const Case& c : cases) {
        char buf[kFormatCapacity];
        std::memset(buf, 0, sizeof buf);
        table.Translate(buf, kFormatCapacity, c.english, kKeyFormat, 1);
        EXPECT_STREQ(buf, c.shown) << c.english;
    }
}

TEST(TranslationTable, FormatCutThatBreaksAConversionKeepsEnglish) {
    TranslationTable table;
    // 50 bytes: the field stays within the first 47 bytes.
    table.Store("{0} dB", "{0} " + std::string(42, 'a') + " dB");
    // The field would be cut at byte 47.
    table.Store("{0} ms", std::string(45, 'b') + " {0} ms");
    kvtest::CaptureStderr err;
    char buf[kFormatCapacity];
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(table.Translate(buf, kFormatCapacity, "%.1f dB", kKeyFormat, 1), 1);
    EXPECT_EQ(std::string(buf), "%.1f " + std::string(42, 'a'));
    EXPECT_EQ(table.Translate(buf, kFormatCapacity, "%.1f ms", kKeyFormat, 1), 1);
    EXPECT_STREQ(buf, "%.1f ms");
    EXPECT_EQ(err.take(), "Translated text is too long (50 bytes, max 48): %.1f " + std::string(42, 'a') +
                              " dB\n");
}

// A widget that counts its re-measurements.
class FormatWidget : public Widget {
public:
    FormatWidget() : Widget(nullptr, {.views = ~0ull, .id = 100, .type = 15, .label = "Gain"}) {}
    void Finish() override { ++finished; }
    int finished = 0;
    char english[kFormatCapacity] = "%.1f dB";
    char displayed[kFormatCapacity] = "%.1f dB";
};

TEST(TranslateValueFormat, CopiesMarksAndRemeasures) {
    TranslationTable table;
    FormatWidget w;
    // Nothing found and the format already English: nothing happens.
    EXPECT_FALSE(translate_value_format(w, table, w.english, w.displayed));
    EXPECT_EQ(w.finished, 0);
    EXPECT_FALSE(w.changed[0]);

    table.Store("{0} dB", "{0} dB!");
    EXPECT_TRUE(translate_value_format(w, table, w.english, w.displayed));
    EXPECT_STREQ(w.displayed, "%.1f dB!");
    EXPECT_EQ(w.finished, 1);
    for (int v = 0; v < kViewCount; ++v) EXPECT_TRUE(w.changed[v]) << v;
    EXPECT_EQ(w.value_source, 5);

    // With the translate flag clear the English format comes back once.
    w.translate = false;
    EXPECT_TRUE(translate_value_format(w, table, w.english, w.displayed));
    EXPECT_STREQ(w.displayed, "%.1f dB");
    EXPECT_FALSE(translate_value_format(w, table, w.english, w.displayed));
    EXPECT_EQ(w.finished, 2);
}

// The lines written to an export, as one text.
std::string export_lines(const TranslationTable& table,
                         const std::vector<std::pair<std::string, int>>& texts) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ExportedKeys exported;
    for (const auto& [text, kind] : texts) table.ExportLine(f, exported, text, kind);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

TEST(ExportLine, OneLinePerKeyWorthTranslating) {
    TranslationTable table;
    const std::string out = export_lines(
        table, {{"Band 1", kKeyNumbers},
                {"Band 2", kKeyNumbers},   // same key
                {"-", kKeyNumbers},        // nothing to translate
                {"5 %", kKeyNumbers},      // "{0} %"
                {"(%d)", kKeyFormat},      // a placeholder in parentheses
                {"", kKeyNumbers},
                {"Gain 3 %d", kKeyNumbers},
                {"Gain 3 %d", kKeyFormat},  // other key: a second line
                {"Band 1", 7}});
    const std::string pad = std::string(194, ' ');
    const std::string expected = "Band {0}" + pad.substr(8) + "= \n" + "Gain {0} %d" + pad.substr(11) +
                                 "= \n" + "Gain 3 {0}" + pad.substr(10) + "= \n";
    EXPECT_EQ(out, expected);
    // Without a language every line has its "=" in column 195.
    EXPECT_EQ(out.find('='), 194u);
}

TEST(ExportLine, WritesTheTranslationAndWidensForNonAscii) {
    TranslationTable table;
    table.Store("Level {0}", "Pegel {0}");
    table.Store("Gain", "Verst\xC3\xA4rkung");  // two bytes >= 0x80
    const std::string out = export_lines(table, {{"Level 4", kKeyNumbers}, {"Gain", kKeyNumbers}});
    EXPECT_EQ(out, "Level {0}" + std::string(194 - 9, ' ') + "= Pegel {0}\n" + "Gain" +
                       std::string(194 - 4 + 2, ' ') + "= Verst\xC3\xA4rkung\n");
    // A null file writes nothing and remembers nothing.
    ExportedKeys exported;
    table.ExportLine(nullptr, exported, "Gain", kKeyNumbers);
    EXPECT_TRUE(exported.empty());
}

// ---------------------------------------------------------------------------
// Widget labels through the model's table

bool all_raised(const bool (&flags)[kViewCount]) {
    for (bool f : flags)
        if (!f) return false;
    return true;
}

TEST(WidgetLabel, TranslatesAfterALanguageLoadAndExports) {
    auto model = std::make_unique<Model>(nullptr);
    Widget plain(model.get(),
                 {.views = ~0ull, .id = 100, .type = TYPE_BOOL, .label = "Lock bass to band 2 strength"});
    Widget kept(model.get(),
                {.views = ~0ull, .id = 101, .type = TYPE_BOOL, .label = "Lock bass to band 3 strength"});
    kept.translate = false;
    model->Translations().Store("Lock bass to band {0} strength", "Bass an Band {0} koppeln");

    plain.Translate();
    kept.Translate();
    EXPECT_STREQ(plain.label, "Bass an Band 2 koppeln");
    EXPECT_TRUE(all_raised(plain.label_changed));
    EXPECT_STREQ(kept.label, "Lock bass to band 3 strength");
    EXPECT_FALSE(kept.label_changed[0]);

    // An unchanged table still reports the translation, so the flags rise again.
    for (bool& f : plain.label_changed) f = false;
    plain.Translate();
    EXPECT_TRUE(all_raised(plain.label_changed));

    // Only translated widgets reach the translators' export.
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ExportedKeys exported;
    kept.ExportTexts(f, exported);
    plain.ExportTexts(f, exported);
    std::fclose(f);
    const std::string out(data, size);
    std::free(data);
    EXPECT_EQ(out, "Lock bass to band {0} strength" + std::string(194 - 30, ' ') +
                       "= Bass an Band {0} koppeln\n");

    // Clearing the flag brings the English label back.
    plain.SetTranslatable(false);
    EXPECT_STREQ(plain.label, "Lock bass to band 2 strength");
}

}  // namespace

// ---- Language texts ------------------------------------------------------------

// One line of a language text and what the table holds afterwards.
struct LanguageLine {
    const char* text;
    const char* key;          // null: nothing is stored
    const char* translation;  // the stored translation
};

class LanguageTextLines : public ::testing::TestWithParam<LanguageLine> {};

TEST_P(LanguageTextLines, StoreKeyAndTranslation) {
    const LanguageLine& c = GetParam();
    TranslationTable table;
    const int32_t stored = read_language_text(c.text, table);
    if (!c.key) {
        EXPECT_EQ(stored, 0);
        EXPECT_EQ(table.Size(), 0u);
        return;
    }
    EXPECT_EQ(stored, 1);
    const TranslationTable::Entry* e = table.Find(c.key);
    ASSERT_NE(e, nullptr) << "key [" << c.key << "]";
    EXPECT_EQ(e->second, c.translation);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LanguageTextLines,
    ::testing::Values(LanguageLine{"Overview = Overzicht\r\n", "Overview", "Overzicht"},
                      LanguageLine{"  Overview = Overzicht", "  Overview", "Overzicht"},
                      LanguageLine{"Overview\t \t=\t  Overzicht \t\v\f\r", "Overview", "Overzicht"},
                      LanguageLine{"Overview=Overzicht", "Overview", "Overzicht"},
                      LanguageLine{"Overview =", "Overview", ""},
                      LanguageLine{"Text = a\\nb", "Text", "a\nb"},
                      LanguageLine{"Text = a\\\\nb", "Text", "a\\\nb"},
                      LanguageLine{"Text = a\\n", "Text", "a\n"},
                      LanguageLine{"Gain \\= level = Verstaerkung \\= Pegel", "Gain \\= level",
                                   "Verstaerkung \\= Pegel"},
                      LanguageLine{"AGC {0}-{1} bands = AGC {0}-{1} banden", "AGC {0}-{1} bands",
                                   "AGC {0}-{1} banden"},
                      LanguageLine{"a line without the separator", nullptr, nullptr},
                      LanguageLine{"", nullptr, nullptr}));

// An English text that ends in white space: its export line reads back as
// the key, and the translation is shown with the English text's white space.
TEST(LanguageText, TextsEndingInBlanksAreTranslatedByTheLineOfTheirKey) {
    TranslationTable table;
    const std::string exported = export_lines(table, {{"Medium ", kKeyNumbers}, {"Medium", kKeyNumbers},
                                                      {"IN ", kKeyNumbers}, {"Band 3 \t", kKeyNumbers}});
    // One line for "Medium " and "Medium": on the line they look the same.
    EXPECT_EQ(exported, "Medium" + std::string(188, ' ') + "= \n" + "IN" + std::string(192, ' ') + "= \n" +
                            "Band {0}" + std::string(186, ' ') + "= \n");

    // The translators fill in the export (padding kept, as they receive it).
    std::string filled;
    for (const auto& [line, translation] : std::vector<std::pair<size_t, const char*>>{
             {0, "Mittel"}, {1, "EIN"}, {2, "Band {0}"}}) {
        size_t start = 0;
        for (size_t i = 0; i < line; ++i) start = exported.find('\n', start) + 1;
        filled += exported.substr(start, exported.find('\n', start) - start) + translation + "\r\n";
    }
    ASSERT_EQ(read_language_text(filled, table), 3);
    const struct {
        const char* english;
        const char* shown;
    } cases[] = {
        {"Medium ", "Mittel "}, {"Medium", "Mittel"}, {"IN ", "EIN "}, {"IN", "EIN"}, {"Band 3 \t", "Band 3 \t"},
        {"Band 12", "Band 12"},
    };
    for (const auto& c : cases) {
        char buffer[kLabelCapacity] = {};
        EXPECT_EQ(table.Translate(buffer, kLabelCapacity, c.english, kKeyNumbers, 1), 1) << c.english;
        EXPECT_EQ(std::string(buffer), c.shown) << "[" << c.english << "]";
        std::string s;
        EXPECT_TRUE(table.TranslateToString(s, c.english, true));
        EXPECT_EQ(s, c.shown);
    }
    // The export with the language loaded carries the translations and reads
    // back to the same table.
    const std::string again = export_lines(table, {{"Medium ", kKeyNumbers}, {"IN ", kKeyNumbers}});
    EXPECT_EQ(again, "Medium" + std::string(188, ' ') + "= Mittel\n" + "IN" + std::string(192, ' ') + "= EIN\n");
    TranslationTable back;
    ASSERT_EQ(read_language_text(again, back), 2);
    EXPECT_EQ(back.Find("Medium")->second, "Mittel");
    EXPECT_EQ(back.Find("IN")->second, "EIN");
}

TEST(LanguageText, LaterLinesReplaceEarlierOnesAndTheLastLineNeedsNoLineFeed) {
    TranslationTable table;
    EXPECT_EQ(read_language_text("Band = Eins\r\nno separator\nBand = Zwei\nLimiter = Begrenzer", table), 3);
    ASSERT_NE(table.Find("Band"), nullptr);
    EXPECT_EQ(table.Find("Band")->second, "Zwei");
    ASSERT_NE(table.Find("Limiter"), nullptr);
    EXPECT_EQ(table.Find("Limiter")->second, "Begrenzer");

    // A loaded text translates through the table with its numbers put back.
    char buffer[kLabelCapacity] = {};
    TranslationTable dutch;
    read_language_text("AGC {0}-{1} bands = AGC {0}-{1} banden\r\n", dutch);
    EXPECT_EQ(dutch.Translate(buffer, kLabelCapacity, "AGC 3-5 bands", kKeyNumbers, 1), 1);
    EXPECT_STREQ(buffer, "AGC 3-5 banden");
}

// The check that every built-in line must pass.
TEST(LanguageText, TranslationFitsKeyFindsLostPlaceholdersAndChangedFormats) {
    struct Case {
        const char* key;
        const char* translation;
        int kind;
        bool fits;
    };
    const Case cases[] = {
        {"AGC {0}-{1} bands", "AGC {1}-{0} banden", kKeyNumbers, true},
        {"AGC {0}-{1} bands", "AGC {0} banden", kKeyNumbers, false},
        {"{0}% of maximum", "{0}% des Maximums", kKeyNumbers, true},  // a label, never a format
        {"{0} dB", "{0} dB", kKeyFormat, true},
        {"{0} dB", "{0} dB %d", kKeyFormat, false},
        {"{0} dB", "dB", kKeyFormat, false},
        {"drop {0} in ms", "Abfall {0} in ms", kKeyFormat, true},
        {"{0} % ready", "{0} %s bereit", kKeyFormat, false},
        {"{0} % ready", "{0} bereit", kKeyFormat, false},
        {"Overview", "Overzicht", kKeyFormat, true},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(translation_fits_key(c.key, c.translation, c.kind, &why), c.fits)
            << c.key << " -> " << c.translation;
        EXPECT_EQ(why.empty(), c.fits) << why;
    }
}

// ---- The built-in table ---------------------------------------------------------

TEST(BuiltinLanguages, TwentyThreeNamesInOrderWithTheirTextsInOneBlock) {
    const BuiltinLanguages& b = builtin_languages();
    ASSERT_EQ(b.count, 23);
    EXPECT_STREQ(b.names[0], "Bulgarian (Български).kvl");
    EXPECT_STREQ(b.names[3], "Dutch (Nederlands).kvl");
    EXPECT_STREQ(b.names[14], "Portuguese (Brazil) (Português (Brasil)).kvl");
    EXPECT_STREQ(b.names[22], "Vietnamese (Tiếng Việt).kvl");
    EXPECT_EQ(b.Find("Dutch (Nederlands).kvl"), 3);
    EXPECT_EQ(b.Find("dutch (nederlands).kvl"), -1);
    EXPECT_EQ(b.Find("Standard (English).kvl"), -1);
    EXPECT_TRUE(b.Text(-1).empty());
    EXPECT_TRUE(b.Text(23).empty());
    for (int32_t i = 0; i + 1 < b.count; ++i) EXPECT_EQ(b.offsets[i] + b.lengths[i], b.offsets[i + 1]) << i;
    // Every text is "key = translation" lines ended by carriage return and line feed.
    for (int32_t i = 0; i < b.count; ++i) {
        const std::string_view text = b.Text(i);
        if (text.empty()) continue;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << b.names[i];
        TranslationTable table;
        size_t lines = 0;
        for (size_t at = 0; (at = text.find("\r\n", at)) != std::string_view::npos; at += 2) ++lines;
        EXPECT_EQ(static_cast<size_t>(read_language_text(text, table)), lines) << b.names[i];
        EXPECT_EQ(table.Size(), lines) << b.names[i] << ": a key repeats";
    }
}
