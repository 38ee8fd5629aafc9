// Option lists (fixed lists, run-time lists, fixed-size lists) and the help texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/fake_model_host.h"
#include "model/help_texts.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/option_lists.h"
#include "model/translation.h"
#include "model/widgets/enum_widget.h"
#include "support/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// The fixed lists as a whole

StaticOptionList* find_list(const std::string& name) {
    // Walks the public table itself instead of calling find_fixed_option_list, so the data file
    // test below doesn't depend on the lookup that the first test checks. The comparison is by
    // content because name is a std::string. Returns null when no name matches.
    for (const NamedOptionList& l : fixed_option_lists())
        if (name == l.name) return l.list;
    return nullptr;
}

// Each name is also tried with one letter added and one letter removed. A lookup that compares
// only a prefix would pass with the exact name but fail here. This also means no list may be named
// like another one plus "x" or minus its last letter.
TEST(OptionListsFixed, EveryListIsFoundByItsNameAndNoOtherName) {
    for (const NamedOptionList& l : fixed_option_lists()) {
        EXPECT_EQ(find_fixed_option_list(l.name), l.list) << l.name;
        const std::string name = l.name;
        EXPECT_EQ(find_fixed_option_list((name + "x").c_str()), nullptr) << name;
        EXPECT_EQ(find_fixed_option_list(name.substr(0, name.size() - 1).c_str()), nullptr) << name;
    }
    for (const char* other : {"", "none", "~", "opt_no_such_list"}) EXPECT_EQ(find_fixed_option_list(other), nullptr) << other;
}

TEST(OptionListsFixed, TotalsOrderAndDistinctRows) {
    const auto lists = fixed_option_lists();
    // The counts 105 and 1768 appear again at the end of the data file test. Adding a list or a
    // row means changing them in both places.
    ASSERT_EQ(lists.size(), 105u);
    int64_t items = 0;
    std::set<std::string> names;
    for (const NamedOptionList& l : lists) {
        SCOPED_TRACE(l.name);
        EXPECT_TRUE(names.insert(l.name).second);
        // An empty list ends the test at once. Other code here relies on a first row, such as the
        // widget test that starts from At(0).
        ASSERT_GT(l.list->Count(), 0);
        items += l.list->Count();
        std::set<int32_t> values;
        std::set<std::string> shorts;
        for (int32_t i = 0; i < l.list->Count(); ++i) {
            const OptionEntry& e = l.list->At(i);
            // insert().second is false when the element was already present, so a repeated value
            // or short text is reported at the second row that carries it. Both must be unique
            // within a list, since a row is found by value when writing and by short text when
            // reading.
            EXPECT_TRUE(values.insert(e.value).second) << "value " << e.value;
            EXPECT_TRUE(shorts.insert(e.ShortText()).second) << "short " << e.ShortText();
            EXPECT_EQ(e.level, 0);
            EXPECT_TRUE(e.shown);
            // Before any translation the display text is the long text (within capacity).
            OptionItem& item = l.list->Item(i);
            // The cut matters only for long texts above the capacity limit. A shorter text is
            // compared whole, because substr stops at the end of the string.
            EXPECT_EQ(std::string(item.DisplayText()),
                      item.long_text.substr(0, item.display_capacity));
        }
    }
    EXPECT_EQ(items, 1768);
    // Build order: the codec bit rates first, the reset actions last.
    EXPECT_STREQ(lists.front().name, "opt_nbrx_bitrate_v0");
    EXPECT_STREQ(lists.back().name, "opt_reset_actions");
    EXPECT_EQ(&opt_reset_actions, lists.back().list);

    // Built once: a second start-up call leaves the items (and their buffers) alone.
    const char* buffer = opt_cpu_limit.At(0).DisplayText();
    init_option_lists();
    EXPECT_EQ(opt_cpu_limit.At(0).DisplayText(), buffer);
    EXPECT_EQ(opt_cpu_limit.Count(), 6);
}

// Reads data/option_lists.tsv independently of the build step and compares every
// row with the compiled lists: catches a generator that loses blanks, quotes,
// backslashes or non-ASCII bytes.
std::string unescape(const std::string& s) {
    // Turns backslash n into a line feed and backslash t into a tab; a backslash before another
    // character yields that character. The index moves past both characters, so two backslashes
    // followed by n give one backslash and the letter n, not a line feed. A single backslash at
    // the very end is kept.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps empty fields, so "a", tab, tab, "b" gives three fields with an empty one in the middle,
// and a trailing tab adds an empty last field. An empty line gives one empty field, so the result
// is never empty.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

std::string data_file(const char* name) { return std::string(KV_DATA_DIR) + "/" + name; }

TEST(OptionListsFixed, CompiledRowsEqualTheDataFile) {
    // Binary mode keeps the bytes as stored on every platform. A carriage return at a line end
    // would stay in the last field and show up as a difference in the long text.
    std::ifstream in(data_file("option_lists.tsv"), std::ios::binary);
    ASSERT_TRUE(in.good()) << data_file("option_lists.tsv");
    std::string line;
    StaticOptionList* list = nullptr;
    // row is the position within the current list and restarts at each header, rows runs on over
    // the whole file, and lists counts the headers and doubles as the index into the build order.
    int32_t row = 0, lists = 0, rows = 0;
    std::string name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The split comes before unescaping. Done the other way round, an escaped tab inside a
        // text would turn into a real one and be taken for a field separator.
        const auto f = split_tabs(line);
        ASSERT_EQ(f.size(), 3u) << line;
        // Two row kinds share three fields: a header holds "list", the name and the row count, an
        // item holds value, short text and long text. They can't be confused, because the first
        // field of an item must be a number.
        if (f[0] == "list") {
            // A new header closes the previous list, so this is where a list with too few rows in
            // the file is noticed. The first header has nothing to close.
            if (list) {
                EXPECT_EQ(row, list->Count()) << name;
            }
            name = f[1];
            list = find_list(name);
            ASSERT_NE(list, nullptr) << name;
            // lists is raised only after this check, so it is still the zero-based position of the
            // current header. A list that exists but stands in another place fails here.
            ASSERT_STREQ(fixed_option_lists()[lists].name, name.c_str()) << "build order";
            EXPECT_EQ(list->Count(), std::stoi(f[2])) << name;
            ++lists;
            row = 0;
            continue;
        }
        ASSERT_NE(list, nullptr);
        // Must stop the test instead of only reporting, since the next statement fetches the item
        // at this index.
        ASSERT_LT(row, list->Count()) << name;
        const OptionItem& item = list->Item(row);
        EXPECT_EQ(item.value, std::stoi(f[0])) << name << " row " << row;
        EXPECT_EQ(item.short_text, unescape(f[1])) << name << " row " << row;
        EXPECT_EQ(item.long_text, unescape(f[2])) << name << " row " << row;
        ++row;
        ++rows;
    }
    // The last list has no following header to close it, so its row count is checked after the
    // loop.
    if (list) {
        EXPECT_EQ(row, list->Count()) << name;
    }
    EXPECT_EQ(lists, 105);
    EXPECT_EQ(rows, 1768);
}

TEST(OptionListsFixed, TextsKeepTheirExactBytes) {
    // Leading blanks, a trailing blank, inner runs of blanks, quotes and the micro sign.
    EXPECT_EQ(opt_detection_type.Item(3).long_text, "  RMS (deprecated)");
    EXPECT_EQ(opt_detection_type_digital.Item(1).long_text, "RMS         (Symmetrical RMS in Analog mode)");
    EXPECT_EQ(opt_cpu_limit.Item(3).long_text, "Medium ");
    EXPECT_STREQ(opt_cpu_limit.At(3).DisplayText(), "Medium ");
    EXPECT_EQ(opt_bass_clipping_legacy.Item(0).long_text,
              "\"Rules Are Meant To Be Broken\" mode, may change sound of existing presets (louder, "
              "punchier, cleaner)");
    // The micro sign is the two UTF-8 bytes C2 B5. A hex escape takes in as many hex digits as
    // follow it; "s" is not one, so the literal can go on without being split.
    EXPECT_EQ(opt_preemphasis.Item(1).long_text, "75 \xC2\xB5s");
    EXPECT_EQ(opt_preemphasis_or_none.Item(0).value, -1);
}

// In the frequency lists, row i carries value i - 1. Row 0 is the "no frequency" row with value
// -1, rows 1 to 205 are FM, rows 206 to 220 run from 153 to 279, and rows 221 to 340 are the MF
// range.
TEST(OptionListsFixed, GeneratedRangesOfTheRdsLists) {
    // The counts are asserted first because the loop below indexes the lists with fixed bounds.
    ASSERT_EQ(opt_af_codes_9khz.Count(), 341);
    ASSERT_EQ(opt_af_codes_10khz.Count(), 341);
    ASSERT_EQ(opt_af_codes_fm.Count(), 206);
    for (int32_t i = 0; i < 341; ++i) {
        SCOPED_TRACE(i);
        const OptionItem& a = opt_af_codes_9khz.Item(i);
        const OptionItem& b = opt_af_codes_10khz.Item(i);
        EXPECT_EQ(a.value, i - 1);
        EXPECT_EQ(b.value, a.value);
        EXPECT_EQ(b.short_text, a.short_text);  // a file reads the same in both variants
        // The FM list equals the first 206 rows of the longer lists, in both texts. Value 204 in
        // its last row is therefore the same frequency in each of them.
        if (i < 206) {
            EXPECT_EQ(opt_af_codes_fm.Item(i).short_text, a.short_text);
            EXPECT_EQ(opt_af_codes_fm.Item(i).long_text, a.long_text);
        }
        if (i >= 2 && i <= 205) {  // FM: 87.5 + 0.1 x value, one decimal
            char text[16];
            // Works in tenths with integers, which avoids rounding of binary fractions. Value 105
            // gives 980, printed as "98.0"; value 204 gives 1079, printed as "107.9". Rows 0 and 1
            // stay out of this branch because their display texts differ, as with "87.5
            // (unsupported)".
            std::snprintf(text, sizeof text, "%d.%d", (875 + a.value) / 10, (875 + a.value) % 10);
            EXPECT_EQ(a.short_text, text);
            EXPECT_EQ(a.long_text, text);
        } else if (i >= 221) {  // MF: 9 kHz raster in files, 10 kHz raster shown at 75 us
            // Value 220 gives 531 and value 339 gives 531 + 9 x 119 = 1602. For the same value 339
            // the other list shows 530 + 10 x 119 = 1720, while its short text stays "1602".
            EXPECT_EQ(a.short_text, std::to_string(531 + 9 * (a.value - 220)));
            EXPECT_EQ(b.long_text, std::to_string(530 + 10 * (a.value - 220)));
        }
    }
    // Rows 206 to 220 fall between the two formulas above, so their ends are pinned here.
    EXPECT_EQ(opt_af_codes_9khz.Item(206).short_text, "153");
    EXPECT_EQ(opt_af_codes_9khz.Item(220).short_text, "279");
    EXPECT_EQ(opt_af_codes_10khz.Item(340).long_text, "1720");
    EXPECT_EQ(opt_af_codes_fm.Item(205).value, 204);

    ASSERT_EQ(opt_eon_psn.Count(), 256);
    EXPECT_EQ(opt_eon_psn.Item(255).short_text, "255");
    for (const char* name : {"opt_day_1_31", "opt_hour_0_23", "opt_minute_0_59", "opt_threads_1_7",
                             "opt_bands_1_9"}) {
        StaticOptionList* l = find_list(name);
        ASSERT_NE(l, nullptr);
        // The start is taken from the list itself. The loop proves that the values are consecutive
        // and that both texts are the plain number, but it would not notice a range that starts
        // elsewhere.
        const int32_t first = l->At(0).value;
        for (int32_t i = 0; i < l->Count(); ++i) {
            EXPECT_EQ(l->At(i).value, first + i) << name;
            EXPECT_EQ(l->Item(i).short_text, std::to_string(first + i)) << name;
            EXPECT_EQ(l->Item(i).long_text, std::to_string(first + i)) << name;
        }
    }
    // Here the row index equals the value. The two regional lists must share their short texts,
    // because these are what a settings file holds; only the display may differ between regions.
    for (int32_t v = 0; v < 32; ++v) {
        EXPECT_EQ(opt_pty_rds.At(v).value, v);
        EXPECT_STREQ(opt_pty_rbds.At(v).ShortText(), opt_pty_rds.At(v).ShortText());
    }
}

// ---------------------------------------------------------------------------
// Reading settings texts against the fixed lists (through the enum widget)

class OptionTextsTest : public ::testing::Test {
protected:
    // host has to stay declared before model. Members are built in this order and destroyed in
    // reverse, so the model gets the address of a living host and is gone before the host is. Each
    // test gets a new pair.
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
};

struct TextCase {
    StaticOptionList* list;
    const char* text;
    int32_t value;       // -9999: matches no row
    const char* shown;   // display text after reading; null: not checked
};

TEST_F(OptionTextsTest, SettingsTextsSelectRowsByExactShortText) {
    // The short text is a key and not the value: in the CPU list "0" selects value 1 and "1"
    // selects value 5. The display is a third, separate thing: "531" selects 220 in both AF lists
    // but is shown as "531" in one and "530" in the other. Spelling belongs to the key too, so
    // "Limit below thesholds" selects a row and "Limit below thresholds" does not. Changing a
    // short text would make existing settings unreadable.
    const TextCase cases[] = {
        {&opt_cpu_limit, "0", 1, "Sane maximum"},
        {&opt_cpu_limit, "1", 5, "Very low (Pi 3)"},
        {&opt_cpu_limit, "Pi", kNoOptionValue, nullptr},
        {&opt_cpu_limit, "Pi 4  ", 4, "Low (Pi 4)"},
        {&opt_cpu_limit, " Pi 4", kNoOptionValue, nullptr},  // leading blanks count
        {&opt_cpu_limit, "Medium", 2, "Medium "},
        {&opt_compressor_type_2, "digital", kNoOptionValue, nullptr},
        {&opt_compressor_type_2, "Old", 1, "Digital"},
        {&opt_compressor_type_3, "Old", 1, "Digital"},
        {&opt_compressor_type_mb5, "Old", kNoOptionValue, nullptr},
        {&opt_eon_psn, "OFF", -1, "-"},
        {&opt_eon_psn, "0", kNoOptionValue, nullptr},
        {&opt_gps_nmea_device, "System clock", -2, "Use system clock (enable NTP)"},
        {&opt_gps_nmea_device, "Other input", -1, "Custom device name"},
        {&opt_gps_nmea_device, "/dev/ttyUSB5", kNoOptionValue, nullptr},
        {&opt_af_codes_9khz, "98.0", 105, "98.0"},
        {&opt_af_codes_9khz, "98", kNoOptionValue, nullptr},
        {&opt_af_codes_9khz, "0", -1, "--.-"},
        {&opt_af_codes_9khz, "87.5", 0, "87.5 (unsupported)"},
        {&opt_af_codes_9khz, "100.0", 125, "100.0"},
        {&opt_af_codes_9khz, "531", 220, "531"},
        {&opt_af_codes_10khz, "531", 220, "530"},
        {&opt_af_codes_10khz, "1602", 339, "1720"},
        {&opt_af_codes_9khz, "530", kNoOptionValue, nullptr},
        {&opt_af_codes_10khz, "530", kNoOptionValue, nullptr},
        {&opt_af_codes_fm, "153", kNoOptionValue, nullptr},
        {&opt_af_method, "B multiple", 2, "B"},
        {&opt_af_method, "B", kNoOptionValue, nullptr},
        {&opt_latency_block_size, "1024", 10, "1024 samples"},
        {&opt_latency_block_size, "10", kNoOptionValue, nullptr},
        {&opt_reset_actions, "Reset all settings (factory reset)", 10386, nullptr},
        {&opt_nbrx_vbr_noise_threshold, "-48 dB", 256, nullptr},
        {&opt_nbrx_vbr_noise_threshold, "-48", kNoOptionValue, nullptr},
        {&opt_nbrx_version, "4", 3, "4"},
        {&opt_nbrx_version, "0", kNoOptionValue, nullptr},
        {&opt_nbrx_bitrate_v4plus, "320", 320, nullptr},
        {&opt_nbrx_bitrate_v4plus, "340", kNoOptionValue, nullptr},
        {&opt_prelimiter_bands, "8", 4, "8 bands"},
        {&opt_prelimiter_bands, "4", kNoOptionValue, nullptr},
        {&opt_bass_bands, "2", 2, "1"},
        {&opt_bass_bands, "1", kNoOptionValue, nullptr},
        {&opt_agc_block_size, "Follow latency", 16384, nullptr},
        {&opt_agc_block_size, "16384", kNoOptionValue, nullptr},
        {&opt_bass_location, "After AGC", 2, "Before Multibands"},
        {&opt_bass_location, "Before Multibands", 3, nullptr},
        {&opt_eq_location, "Between Multibands", 1, "Before Multibands"},
        {&opt_eq_location, "Between Multibands new", 2, "Between Multibands"},
        {&opt_harmonics_limiting, "Limit below thesholds", 1, nullptr},
        {&opt_harmonics_limiting, "Limit below thresholds", kNoOptionValue, nullptr},
        {&opt_he_oversampling, "2", 1, "2x oversampled"},
        {&opt_he_oversampling, "No", 0, nullptr},
        {&opt_cpu_preference, "None", 0, "Only use one thread"},
        {&opt_preemphasis, "75", 1, "75 \xC2\xB5s"},
        {&opt_preemphasis, "50", 0, nullptr},
        {&opt_detection_type, "Symmetrical RMS", 9, "Symmetric RMS"},
        {&opt_detection_type_digital, "Symmetrical RMS", 9, "RMS         (Symmetrical RMS in Analog mode)"},
        {&opt_pty_rds, "2", 2, "Current Affairs (Affairs)"},
        {&opt_pty_rbds, "2", 2, "Information"},
    };
    for (const TextCase& c : cases) {
        // The trace names the text and the list's row count, since the case holds only a pointer
        // to its list and no name.
        SCOPED_TRACE(std::string(c.text) + " in list of " + std::to_string(c.list->Count()));
        // keep_unknown, so a text that matches nothing stays visible as the unknown state.
        EnumWidget w(model.get(), {.views = ~0ull,
                                   .id = 3000,
                                   .label = "Test",
                                   .key = "Key",
                                   .options = c.list,
                                   .value = c.list->At(0).value,
                                   .keep_unknown = true});
        // The widget starts on the value of row 0, so a case that expects just that value would
        // pass the check after SetEntryFromText even if nothing had been read. "0" in the AF list,
        // which expects -1, is such a case. Checking the result of ParseValue first closes that
        // gap.
        EXPECT_EQ(w.ParseValue(c.text), c.value);
        w.SetEntryFromText(0, c.text);
        EXPECT_EQ(w.value, c.value);
        // For a text without a matching row, the widget holds kNoOptionValue and raises the flag.
        // A text that matches must leave the flag down.
        EXPECT_EQ(w.unknown_active, c.value == kNoOptionValue);
        if (c.shown) {
            EXPECT_STREQ(w.GetValueText(0, 5), c.shown);
        }
    }
}

TEST_F(OptionTextsTest, ValuesAreWrittenAsTheirShortTexts) {
    EnumWidget cpu(model.get(), {.views = ~0ull,
                                 .id = 3000,
                                 .label = "CPU",
                                 .key = "Key",
                                 .options = &opt_cpu_limit,
                                 .value = 5});
    // The reverse of reading: value 5 is written as "1" and value 1 as "0", so a written text
    // selects the same row when it is read back.
    EXPECT_STREQ(cpu.GetEntryValueText(0), "1");
    cpu.SetValue(1);
    EXPECT_STREQ(cpu.GetEntryValueText(0), "0");
    EnumWidget pre(model.get(), {.views = ~0ull,
                                 .id = 3001,
                                 .label = "Pre-emphasis time",
                                 .key = "Key",
                                 .options = &opt_preemphasis,
                                 .value = 1});
    EXPECT_STREQ(pre.GetEntryValueText(0), "75");
    // Swapping to the other regional list keeps value and file text, changes the display.
    EnumWidget pty(model.get(), {.views = ~0ull,
                                 .id = 3002,
                                 .label = "RDS PTY",
                                 .key = "Key",
                                 .options = &opt_pty_rds,
                                 .value = 10});
    EXPECT_STREQ(pty.GetValueText(0, 5), "Pop Music (Pop M)");
    // This works because value 10 exists in both lists with the same short text "10". Settings
    // saved under one region can thus be read under the other.
    pty.SetOptionList(&opt_pty_rbds);
    EXPECT_EQ(pty.value, 10);
    EXPECT_STREQ(pty.GetEntryValueText(0), "10");
    EXPECT_STREQ(pty.GetValueText(0, 5), "Country");
}

// ---------------------------------------------------------------------------
// Items

TEST(OptionItemTest, DisplayCapacityFollowsTheLongText) {
    // The capacity is three times the length of the long text, held between 128 and 256. 42 bytes
    // give 126, raised to 128; 43 give 129; 85 give 255; 86 give 258, lowered to 256. The cases
    // stand on both sides of each limit.
    const struct {
        size_t long_bytes;
        size_t capacity;
    } cases[] = {{0, 128}, {30, 128}, {42, 128}, {43, 129}, {60, 180}, {85, 255}, {86, 256}, {300, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.long_bytes);
        const std::string text(c.long_bytes, 'x');
        OptionItem item(7, "7", text);
        EXPECT_EQ(item.display_capacity, c.capacity);
        EXPECT_EQ(item.DisplayCapacity(), static_cast<int32_t>(c.capacity));
        // Of these cases only the 300-byte text is longer than its capacity, so it alone is cut,
        // to 256.
        EXPECT_EQ(static_cast<size_t>(item.DisplayTextLength()), std::min(c.long_bytes, c.capacity));
        EXPECT_EQ(item.long_text, text);  // the key keeps the whole text
        // Index capacity is the place after the last usable character, so the buffer must be at
        // least capacity + 1 bytes long, with a zero there even when the text is much shorter.
        EXPECT_EQ(item.display_text[c.capacity], '\0');
    }
    // Plain tripling holds only for long texts of 43 to 85 bytes. A new text outside that range in
    // this row would reach one of the limits and fail the check.
    EXPECT_EQ(opt_nbrx_bitrate_v4plus.Item(0).display_capacity, 3 * std::strlen(opt_nbrx_bitrate_v4plus.Item(0).long_text.c_str()));
}

TEST(OptionItemTest, CopiesAndMovesKeepTheirOwnBuffers) {
    OptionItem a(1, "a", "Alpha");
    OptionItem b(a);
    // Writes straight into the buffer of the copy. If the copy shared its buffer with a, the next
    // check would find "Other" in a as well.
    std::strcpy(b.display_text, "Other");
    EXPECT_STREQ(a.DisplayText(), "Alpha");
    OptionItem c(std::move(b));
    EXPECT_STREQ(c.DisplayText(), "Other");
    EXPECT_EQ(b.display_text, nullptr);  // moved from: nothing left to free
    a = c;
    EXPECT_STREQ(a.DisplayText(), "Other");
    // Compares addresses. After a copy assignment the texts are equal, but the two items must own
    // different buffers, or both would release the same one when they are destroyed.
    EXPECT_NE(a.display_text, c.display_text);
}

TEST(OptionItemTest, TranslateAndExportUseTheLongTextAsNumberKey) {
    TranslationTable table;
    // With kKeyNumbers the number in the key becomes the placeholder {0}, as the exported line
    // below shows. The translation carries the same placeholder and the item's own number is put
    // back into it, giving "320 kbit/s (Standard)". The capital S is the only visible change.
    table.Store(translation_key("320 kbit/s (standard)", kKeyNumbers), "{0} kbit/s (Standard)");
    OptionItem item(320, "320", "320 kbit/s (standard)");
    // The result tells whether the display text changed, which is why the second switch back to
    // English returns false. The long text stays untouched throughout, so it can serve both as the
    // key and as the English text to return to.
    EXPECT_TRUE(item.Translate(table, true));
    EXPECT_STREQ(item.DisplayText(), "320 kbit/s (Standard)");
    EXPECT_TRUE(item.Translate(table, false));  // back to English
    EXPECT_STREQ(item.DisplayText(), "320 kbit/s (standard)");
    EXPECT_FALSE(item.Translate(table, false));  // nothing to redraw

    kvtest::TempDir dir;
    const std::string path = dir.file("export.kvl");
    FILE* f = std::fopen(path.c_str(), "w");
    // Remembers which keys were already written. Passing the same object to both calls is what
    // suppresses the second line.
    ExportedKeys exported;
    item.ExportText(f, exported, table);
    item.ExportText(f, exported, table);  // each key once
    // Closing flushes the buffered output; reading the file before that could find it empty.
    std::fclose(f);
    const std::string text = kvtest::read_file(path);
    EXPECT_EQ(text.find("{0} kbit/s (standard)"), 0u);
    EXPECT_NE(text.find("= {0} kbit/s (Standard)\n"), std::string::npos);
    // The first line feed is also the last character, so the file holds exactly one line despite
    // the two export calls.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// ---------------------------------------------------------------------------
// Run-time and fixed-size lists

TEST(OptionVectorTest, AppendsAndChecksIndexes) {
    OptionVector v;
    v.Append(3, "three", "Three");
    v.Append(-1, "none", "None");
    ASSERT_EQ(v.Count(), 2);
    EXPECT_EQ(v.At(1).value, -1);
    EXPECT_STREQ(v.At(0).ShortText(), "three");
    // Index 2 equals the count and is the first one out of range. A negative index must throw as
    // well and not turn into a huge unsigned one.
    EXPECT_THROW(v.At(2), std::out_of_range);
    EXPECT_THROW(v.At(-1), std::out_of_range);
    v.Clear();
    EXPECT_EQ(v.Count(), 0);
}

TEST(ChoiceListTest, InsertBoundsAndShifting) {
    auto list = std::make_unique<ChoiceList>();
    // Valid positions run from 0 to the count, so an empty list accepts only 0. Other positions
    // leave the list as it is, without an error.
    list->Insert(1, 5, "x", "x");  // beyond count: ignored
    list->Insert(-1, 5, "x", "x");
    EXPECT_EQ(list->Count(), 0);
    // By value, the list grows from 10 to 10, 30, then 0, 10, 30 after the insert at the front,
    // and 0, 10, 20, 30 after the one at position 2. Entries from the insert position on must move
    // up with their texts, not only with their values.
    list->Insert(0, 10, "eth0", "eth0 (10.0.0.1)");
    list->Insert(1, 30, "wlan0", "wlan0");  // at count: appends
    list->Insert(0, 0, "Automatic", "Automatic");
    list->Insert(2, 20, "eth1", "eth1");
    ASSERT_EQ(list->Count(), 4);
    const int32_t values[] = {0, 10, 20, 30};
    const char* shorts[] = {"Automatic", "eth0", "eth1", "wlan0"};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list->At(i).value, values[i]);
        EXPECT_STREQ(list->At(i).ShortText(), shorts[i]);
        EXPECT_EQ(list->At(i).level, 0);
        EXPECT_TRUE(list->At(i).shown);
    }
    EXPECT_STREQ(list->At(1).DisplayText(), "eth0 (10.0.0.1)");
    list->Insert(5, 99, "late", "late");  // count + 1: ignored
    EXPECT_EQ(list->Count(), 4);

    // Texts are cut at 256 characters.
    const std::string long_name(300, 'n');
    list->Insert(4, 40, long_name.c_str(), long_name.c_str());
    EXPECT_EQ(std::string(list->At(4).ShortText()), long_name.substr(0, 256));
    EXPECT_EQ(list->At(4).DisplayTextLength(), 256);

    // 512 entries at most.
    while (list->Count() < ChoiceList::kCapacity) list->Insert(list->Count(), list->Count(), "n", "n");
    // The position equals the count here and would be accepted in a list with room, so it is the
    // capacity that refuses the entry.
    list->Insert(ChoiceList::kCapacity, 1000, "over", "over");
    // A full list must not make room at the front by pushing out its last entry. The count alone
    // could not show that, so the first value is checked too.
    list->Insert(0, 1000, "over", "over");
    EXPECT_EQ(list->Count(), 512);
    EXPECT_EQ(list->At(0).value, 0);
}

TEST(MenuListTest, KeepsLevelAndShownAndHolds47) {
    MenuList menu;
    menu.Insert(0, 10384, "Reset all audio settings", "Reset all audio settings", 2, false);
    EXPECT_EQ(menu.At(0).level, 2);
    EXPECT_FALSE(menu.At(0).shown);
    const std::string long_text(250, 'r');
    menu.Insert(1, 1, "r", long_text.c_str(), 0, true);
    // Menu entries have a smaller, fixed limit than the choice list: 250 characters are cut to
    // 205.
    EXPECT_EQ(menu.At(1).DisplayTextLength(), 205);
    EXPECT_EQ(menu.At(1).DisplayCapacity(), 205);
    // The bound of 60 only ends the loop if no limit took effect. Normally the break does, when an
    // insert leaves the count unchanged at 47.
    while (menu.Count() < 60) {
        const int32_t before = menu.Count();
        menu.Insert(menu.Count(), before, "m", "m", 0, true);
        if (menu.Count() == before) break;
    }
    EXPECT_EQ(menu.Count(), 47);
    TranslationTable table;
    EXPECT_FALSE(menu.At(0).Translate(table, true));  // fixed entries are not translated
}

// ---------------------------------------------------------------------------
// Help texts

TEST(HelpTexts, OutsideTheTableAndWithoutARowIsTheSharedEmptyText) {
    // An identifier without a help text supplies the reference pointer. Later comparisons with it
    // are by address, so they demand the one shared empty string and not just some empty string.
    const char* empty = get_help_text(PARAM_CpuQuality);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    // Valid identifiers run from 0 to ID_IDCOUNT - 1. The extreme integers catch a range test that
    // overflows or checks only one side.
    for (int32_t id : {-1, ID_IDCOUNT, ID_IDCOUNT + 1, INT_MAX, INT_MIN, -2}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(get_help_text(id), empty);
        EXPECT_FALSE(has_help_text(id));
    }
    EXPECT_FALSE(has_help_text(PARAM_CpuQuality));
    EXPECT_FALSE(has_help_text(ID_KvHelpBox));
    int32_t with_text = 0;
    for (int32_t id = 0; id < ID_IDCOUNT; ++id) {
        const char* t = get_help_text(id);
        ASSERT_NE(t, nullptr) << id;
        if (t[0] == '\0') {
            // A row with an empty text of its own would fail here, so "no text" has a single form
            // that can be recognised by its pointer.
            EXPECT_EQ(t, empty) << id;
            continue;
        }
        ++with_text;
        EXPECT_TRUE(has_help_text(id));
        // English text: printable ASCII and line feeds.
        for (const char* p = t; *p; ++p) {
            // Where char is signed, bytes from 0x80 up would be negative; the cast makes the
            // failure message show them as 128 to 255.
            const unsigned char c = static_cast<unsigned char>(*p);
            ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << identifier_name(id) << " byte " << int(c);
        }
    }
    EXPECT_GT(with_text, 30);
}

TEST(HelpTexts, QuotedTextsStandAsGiven) {
    // The unit is stored as the entity "&mu;" and not as the character, which keeps the text
    // within the ASCII range demanded above.
    EXPECT_STREQ(get_help_text(PARAM_FM_PreemphasisTime),
                 "The pre-emphasis setting for your region. For most parts of the world this must be "
                 "50 &mu;s, but in the US 75 &mu;s is used. This means that the increment of high "
                 "frequencies in the US is higher than in the rest of the world, which also means "
                 "that it is more difficult to broadcast loud highs.");
    EXPECT_STREQ(get_help_text(PARAM_FM_RDS_LAN), "Sets the language code (hex).");
    EXPECT_STREQ(get_help_text(ID_OPEN_BYPASS), "Turn all processing off.");
    // The section carries the first sentence of the setting's full text.
    EXPECT_EQ(std::string(get_help_text(PARAM_Bypass)).rfind("Turn all processing off. ", 0), 0u);
    const std::string whitelist = get_help_text(PARAM_WebServer_Whitelist);
    EXPECT_NE(whitelist.find("examples:\n127.0.0.1 Just 127.0.0.1.\n192.*.*.* Any"), std::string::npos);
    const std::string rate = get_help_text(PARAM_INPUT_SampleRate);
    EXPECT_NE(rate.find("FM output is used.\n\nIf you use samle rates above 48 kHz"), std::string::npos);
    EXPECT_NE(std::string(get_help_text(ID_OPEN_PR_LL)).find("at and below 1024 samples."),
              std::string::npos);
    EXPECT_TRUE(has_help_text(ID_SUBLEVEL_TOP3));
    EXPECT_TRUE(has_help_text(ID_OPEN_412_SLOW));
}

// The data file against the list of identifiers that carry a help text: every row
// names a listed identifier once, reaches the table unchanged when the identifier
// has a number, and says more than the label it explains. Listed identifiers
// still without a text are counted and reported, not failed.
TEST(HelpTexts, RowsCoverTheListedIdentifiers) {
    std::set<std::string> listed;
    {
        std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/help_identifiers.txt");
        ASSERT_TRUE(in.good());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            EXPECT_TRUE(listed.insert(line).second) << line;
        }
    }
    ASSERT_EQ(listed.size(), 1390u);

    std::map<std::string, int32_t> numbers;
    // Maps names to numbers. Later code must only look names up here and not use the index
    // operator, because that would add an entry and make an unnumbered identifier look numbered.
    for (const IdentifierEntry& e : identifier_entries()) numbers[e.name] = e.id;

    // Labels and long names of every page row, by identifier.
    std::map<std::string, std::set<std::string>> labels;
    // Brings a text into a form for comparison by dropping dots, blanks and colons at the end and
    // lowering the case. "Bypass: " and "bypass." both become "bypass", so a help text can't count
    // as new information through punctuation alone. The cast is needed because tolower is
    // undefined for negative values other than EOF.
    auto folded = [](std::string t) {
        while (!t.empty() && (t.back() == '.' || t.back() == ' ' || t.back() == ':')) t.pop_back();
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KV_DATA_DIR) + "/pages")) {
        if (entry.path().extension() != ".tsv") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line[0] == '@') continue;
            const auto f = split_tabs(line);
            // Field 6 is the highest one read below, so shorter rows are passed over.
            if (f.size() < 7) continue;
            // One identifier may stand on several pages. Its labels gather in a set, so the
            // unspecified order in which the directory is read has no influence on the result.
            labels[f[1]].insert(folded(f[5]));
            labels[f[1]].insert(folded(f[6]));
        }
    }

    std::ifstream in(data_file("help_texts.tsv"));
    ASSERT_TRUE(in.good());
    std::set<std::string> rows;
    std::string line;
    int32_t waiting = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = split_tabs(line);
        ASSERT_EQ(f.size(), 2u) << line;
        const std::string& name = f[0];
        const std::string text = unescape(f[1]);
        SCOPED_TRACE(name);
        EXPECT_TRUE(rows.insert(name).second) << "named twice";
        EXPECT_TRUE(listed.count(name)) << "not an identifier that carries a help text";
        EXPECT_FALSE(text.empty());
        // The index operator adds an empty set for an identifier without a page row, so the check
        // passes for it.
        EXPECT_FALSE(labels[name].count(folded(text))) << "the text only repeats the label";
        const auto number = numbers.find(name);
        if (number == numbers.end()) {
            ++waiting;
            continue;
        }
        // One side is a std::string, so this compares characters, unlike the pointer checks in the
        // other help tests.
        EXPECT_EQ(get_help_text(number->second), text);
    }

    // No identifier outside the list has a text (families keep theirs on the first member).
    std::set<std::string> in_table;
    // Goes through the compiled table and not the data file, so it also finds a text that got
    // there without a row.
    for (const IdentifierEntry& e : identifier_entries())
        if (has_help_text(e.id)) in_table.insert(e.name);
    for (const std::string& name : in_table) {
        EXPECT_TRUE(listed.count(name)) << name;
    }

    int32_t unnumbered = 0, missing = 0;
    for (const std::string& name : listed) {
        // Being unnumbered is tested first, because a name without a number can't be in the table
        // and would otherwise count as missing too. Each listed name thus adds to at most one of
        // the two counters.
        if (!numbers.count(name)) ++unnumbered;
        else if (!in_table.count(name)) ++missing;
    }
    std::printf("help texts: %zu of %zu listed identifiers have one; %d still missing; %d listed "
                "identifiers have no number yet (%d of their rows wait for one)\n",
                in_table.size(), listed.size(), missing, unnumbered, waiting);
    // Stores the number in the test report, where it can be read without searching the printed
    // output.
    RecordProperty("help_texts_missing", missing);
    // Every listed identifier has a number and its text, and nothing else has one.
    EXPECT_EQ(unnumbered, 0);
    EXPECT_EQ(missing, 0);
    // Together with the check that each name in the table is listed, equal sizes mean that the two
    // sets are identical.
    EXPECT_EQ(in_table.size(), listed.size());
}

TEST(HelpTexts, SharedTextsAndFirstFamilyMembers) {
    // One text, one pointer.
    const char* release = get_help_text(PARAM_Singleband1_upspeed);
    EXPECT_STREQ(release, "The time it takes for the output level to climb by 10 dB if the input level "
                          "falls silent.");
    EXPECT_EQ(get_help_text(PARAM_Singleband2_upspeed), release);
    EXPECT_EQ(get_help_text(PARAM_Llb_upspeed), release);
    const char* linking = get_help_text(PARAM_Singleband3_channel_linking);
    // Needed because equal pointers alone would also be found if these identifiers had no text and
    // shared the empty one.
    EXPECT_TRUE(has_help_text(PARAM_Singleband3_channel_linking));
    EXPECT_EQ(get_help_text(PARAM_AGC2_channel_linking), linking);
    EXPECT_EQ(get_help_text(PARAM_Llb_channel_linking), linking);
    EXPECT_EQ(get_help_text(PARAM_Multiband3_Bands), get_help_text(PARAM_Multiband5_Bands));
    const char* place = get_help_text(ID_OPEN_BB_PLACE);
    EXPECT_STREQ(place, "Sets the place in the processing chain.");
    EXPECT_EQ(get_help_text(ID_OPEN_BASSCLIPPER_PLACE), place);
    EXPECT_EQ(get_help_text(ID_BM_PLACE), place);
    EXPECT_EQ(get_help_text(ID_BraskoBass_PLACE_0), place);
    // A family carries its text on the first member only.
    EXPECT_TRUE(has_help_text(PARAM_FM_RDS_AltFreq1));
    EXPECT_FALSE(has_help_text(PARAM_FM_RDS_AltFreq2));
}

}  // namespace
