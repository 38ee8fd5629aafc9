// Identifier names, widget type codes, web types and text records.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "model/identifiers.h"
#include "model/text_record.h"
#include "model/widget.h"
#include "model/widget_types.h"

namespace {

// ---------------------------------------------------------------------------
// Identifier name table

// The first number inside 0..15065 that has no name.
int32_t first_gap() {
    int32_t expected = 0;
    for (const IdentifierEntry& entry : identifier_entries()) {
        if (entry.id < 0) continue;
        if (entry.id != expected) return expected;
        ++expected;
    }
    return expected;
}

TEST(IdentifierNames, EndsOutOfRangeAndGaps) {
    EXPECT_STREQ(identifier_name(-1), "ID_NONE");
    EXPECT_STREQ(identifier_name(15066), "ID_IDCOUNT");
    EXPECT_STREQ(identifier_name(0), "PARAM_CpuQuality");

    const int32_t gap = first_gap();
    ASSERT_GT(gap, 0);
    ASSERT_LT(gap, ID_IDCOUNT);
    for (int32_t id : {15067, -2, INT_MIN, INT_MAX, INT_MIN + 1, 100000, gap})
        EXPECT_STREQ(identifier_name(id), "Unknown ID") << id;
}

// The generated table itself: every number and every name once, all numbers in
// range, and the lookup agrees with the list it was built from.
TEST(IdentifierNames, GeneratedTableIsConsistent) {
    const auto entries = identifier_entries();
    ASSERT_EQ(static_cast<int32_t>(entries.size()), kIdentifierEntryCount);
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.front().id, ID_NONE);
    EXPECT_EQ(entries.back().id, ID_IDCOUNT);

    std::set<int32_t> numbers;
    std::set<std::string> names;
    for (const IdentifierEntry& entry : entries) {
        EXPECT_GE(entry.id, -1);
        EXPECT_LE(entry.id, 15066);
        EXPECT_TRUE(numbers.insert(entry.id).second) << "number used twice: " << entry.id;
        EXPECT_TRUE(names.insert(entry.name).second) << "name used twice: " << entry.name;
        EXPECT_STREQ(identifier_name(entry.id), entry.name);
    }

    // A full sweep finds exactly the listed names and "Unknown ID" elsewhere.
    size_t named = 0;
    std::set<std::string> swept;
    for (int32_t id = -1; id <= ID_IDCOUNT; ++id) {
        const char* name = identifier_name(id);
        ASSERT_NE(name, nullptr);
        if (std::strcmp(name, "Unknown ID") == 0) {
            EXPECT_EQ(numbers.count(id), 0u) << id;
            continue;
        }
        ++named;
        EXPECT_TRUE(swept.insert(name).second) << "name twice in the table: " << name;
    }
    EXPECT_EQ(named, entries.size());
}

// Every name carries one of the role prefixes, so a typo in the data file shows.
TEST(IdentifierNames, NamesCarryARolePrefix) {
    static const char* const kPrefixes[] = {
        "PARAM_", "ID_",     "NOSAVEPARAM_", "NOSAFEPARAM_", "DISABLED_",   "OUTPUT_", "NOPARAM_",
        "INPUT_", "INPUT2_", "LOCK_",        "REMOVED_",     "DEBUGPARAM_", "DEBUG_",  "DUMMY_",
        "FMOUTPUT_", "OBSOLETE_", "obsolete_", "UNUSED_", "SELF_",
    };
    for (const IdentifierEntry& entry : identifier_entries()) {
        bool prefixed = false;
        for (const char* prefix : kPrefixes)
            if (std::strncmp(entry.name, prefix, std::strlen(prefix)) == 0 && entry.name[std::strlen(prefix)] != '\0')
                prefixed = true;
        EXPECT_TRUE(prefixed) << entry.name;
    }
}

// Numbers that are fixed across the system (web files, settings, rights tables).
// The constants come from the generated header; the names from the generated table.
TEST(IdentifierNames, FixedNumbersHold) {
    struct Anchor {
        int32_t constant;
        int32_t number;
        const char* name;
    };
    const Anchor anchors[] = {
        {ID_NONE, -1, "ID_NONE"},
        {PARAM_CpuQuality, 0, "PARAM_CpuQuality"},
        {PARAM_ScreenUpdate, 1, "PARAM_ScreenUpdate"},
        {PARAM_Process441, 2, "PARAM_Process441"},
        {PARAM_StartupMode, 3, "PARAM_StartupMode"},
        {PARAM_ProcessMode, 4, "PARAM_ProcessMode"},
        {PARAM_LowLatency, 5, "PARAM_LowLatency"},
        {PARAM_PreAmp, 6, "PARAM_PreAmp"},
        {PARAM_PostAmp, 7, "PARAM_PostAmp"},
        {PARAM_Loudness, 8, "PARAM_Loudness"},
        {ID_SUBLEVEL_TOP1, 10177, "ID_SUBLEVEL_TOP1"},
        {ID_SUBLEVEL_GLOBAL, 10178, "ID_SUBLEVEL_GLOBAL"},
        {ID_SUBLEVEL_BUTTONS, 10361, "ID_SUBLEVEL_BUTTONS"},
        {ID_SUBLEVEL_TOP2, 10707, "ID_SUBLEVEL_TOP2"},
        {ID_SUBLEVEL_IO, 11294, "ID_SUBLEVEL_IO"},
        {ID_SUBLEVEL_BIMP, 11295, "ID_SUBLEVEL_BIMP"},
        {ID_SUBLEVEL_SIGNAL, 14604, "ID_SUBLEVEL_SIGNAL"},
        {ID_ENUMACTION_PRESETBREVAN, 11060, "ID_ENUMACTION_PRESETBREVAN"},
        {ID_ENUMACTION_RESET, 10371, "ID_ENUMACTION_RESET"},
        {ID_ENUMACTION_RESET_WEB, 15002, "ID_ENUMACTION_RESET_WEB"},
        {ID_KvHelpBox, 14461, "ID_KvHelpBox"},
        {ID_SAVE_TOTALINI, 10387, "ID_SAVE_TOTALINI"},
        {ID_BEGIN_AUDIO_START, 10378, "ID_BEGIN_AUDIO_START"},
        {ID_BEGIN_ALLSETTINGS_END, 10383, "ID_BEGIN_ALLSETTINGS_END"},
        {ID_PRESETBREVAN_ACTIVE_CONFIG_H, 9171, "ID_PRESETBREVAN_ACTIVE_CONFIG_H"},
        {ID_PRESETBREVAN_ACTIVE_BIMP_H, 9175, "ID_PRESETBREVAN_ACTIVE_BIMP_H"},
        {PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band0, 9007,
         "PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band0"},
        {PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band9, 9016,
         "PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band9"},
        {PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0, 9434,
         "PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0"},
        {PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band9, 9443,
         "PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band9"},
        {ID_IDCOUNT, 15066, "ID_IDCOUNT"},
    };
    for (const Anchor& anchor : anchors) {
        EXPECT_EQ(anchor.constant, anchor.number) << anchor.name;
        EXPECT_STREQ(identifier_name(anchor.number), anchor.name);
    }
}

// ---------------------------------------------------------------------------
// Widget type codes and web types

TEST(WidgetTypes, NamesOfCodes) {
    EXPECT_STREQ(widget_type_name(TYPE_ASIOBUFFERINFO), "TYPE_ASIOBUFFERINFO");
    EXPECT_STREQ(widget_type_name(TYPE_BUTTON), "TYPE_BUTTON");
    EXPECT_STREQ(widget_type_name(TYPE_DCWAVE), "TYPE_DCWAVE");
    EXPECT_STREQ(widget_type_name(TYPE_HR), "TYPE_HR");
    EXPECT_STREQ(widget_type_name(TYPE_SUBLEVEL), "TYPE_SUBLEVEL");
    EXPECT_STREQ(widget_type_name(TYPE_ZORVIKKOEKERROR), "TYPE_ZORVIKKOEKERROR");
    EXPECT_STREQ(widget_type_name(TYPE_TILT), "TYPE_TILT");
    EXPECT_STREQ(widget_type_name(TYPE_WAVE), "TYPE_WAVE");
    for (int32_t code : {7, 45, -1, INT_MIN, INT_MAX}) EXPECT_STREQ(widget_type_name(code), "UNKNOWN") << code;

    // Every code but 7 has its own TYPE_ name.
    std::set<std::string> names;
    for (int32_t code = 0; code < kWidgetTypeCount; ++code) {
        if (code == 7) continue;
        const std::string name = widget_type_name(code);
        EXPECT_EQ(name.rfind("TYPE_", 0), 0u) << code;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

TEST(WidgetTypes, WebTypeOfCodes) {
    struct Case {
        int32_t code;
        int32_t web_type;
    };
    const Case cases[] = {
        {7, 7},           // "UNKNOWN" code shows as a button
        {TYPE_BUTTON, 7},
        {TYPE_BEGIN, 38},  // section markers are UNKNOWN to the browser
        {TYPE_TILT, 31},
        {TYPE_FLOAT, 31},
        {TYPE_FLOATDB, 31},
        {TYPE_FLOATINVDISP, 31},
        {TYPE_FLOATREV, 31},
        {TYPE_INT, 31},
        {TYPE_BOOL, 3},
        {TYPE_DISPLAYTEXT, 33},
        {TYPE_STRING, 33},
        {TYPE_HR, 17},
        {TYPE_SUBLEVEL, 39},
        {TYPE_PRESETS, 14},
        {TYPE_DISPLAYTWO, 12},
        {TYPE_NBRXRECEIVER, 22},
        {TYPE_WAVE, 37},
        {45, 38},
        {1000, 38},
        {-1, 38},
        {INT_MIN, 38},
    };
    for (const Case& c : cases) EXPECT_EQ(widget_web_type(c.code), c.web_type) << c.code;
    for (int32_t code = 0; code < kWidgetTypeCount; ++code) {
        EXPECT_LT(kWidgetWebTypes[code], kWebTypeCount) << code;
        EXPECT_EQ(widget_web_type(code), kWidgetWebTypes[code]) << code;
    }
}

TEST(WidgetTypes, PublishedWebTypeList) {
    EXPECT_EQ(web_type_declaration(),
              "const WIDGETTYPE = {ASIOBUFFERINFO: 0, AZIMUTH: 1, BANDPASSMINI: 2, BOOL_CHECK: 3, BOOL_STATUS: 4, "
              "BOOL_SWITCH: 5, BS412: 6, BUTTON: 7, DCWAVE: 8, DEC: 9, DISPLAYDBS: 10, DISPLAYONE: 11, DISPLAYTWO: 12, "
              "ENUM: 13, PRESETS: 14, FMHISS: 15, GONIO: 16, HEADER: 17, HEX: 18, LINK: 19, LISTMANAGER: 20, "
              "MBBANDS: 21, NBRXRECEIVER: 22, MPX: 23, PEQ: 24, PHASEROTATOR: 25, PRECLIP: 26, QUESTION: 27, RDS: 28, "
              "RESAMPLE: 29, RF: 30, SLIDER: 31, SPECTRUM: 32, STRING: 33, ZORVIKKOEKERROR: 34, WARNING: 35, "
              "WARNINGMINI: 36, WAVE: 37, UNKNOWN: 38, SUBLEVEL: 39};\n");
    EXPECT_STREQ(web_type_name(WEBTYPE_BOOL_SWITCH), "BOOL_SWITCH");
    EXPECT_EQ(web_type_name(40), nullptr);
    EXPECT_EQ(web_type_name(-1), nullptr);
}

// ---------------------------------------------------------------------------
// TextRecord

TEST(TextRecordTest, LayoutIsCountThenTwoTexts) {
    EXPECT_EQ(offsetof(TextRecord, count), 0u);
    EXPECT_EQ(offsetof(TextRecord, text), 4u);
    EXPECT_EQ(offsetof(TextRecord, settingsName), 4u + 101u);
    EXPECT_EQ(sizeof(TextRecord::text), 101u);
    EXPECT_EQ(sizeof(TextRecord::settingsName), 101u);
}

TEST(TextRecordTest, LongTextIsCutTo100Characters) {
    const std::string long_text(150, 'x');
    TextRecord record;
    record.Init(long_text.c_str(), nullptr);
    EXPECT_EQ(record.count, 1);
    EXPECT_EQ(std::string(record.text), std::string(100, 'x'));
    EXPECT_EQ(record.text[100], '\0');
    EXPECT_EQ(record.settingsName[0], '\0');
    EXPECT_STREQ(record.SettingsFileName(), record.text);

    record.Init("a", std::string(150, 's').c_str());
    EXPECT_EQ(record.count, 2);
    EXPECT_EQ(std::string(record.settingsName), std::string(100, 's'));
}

TEST(TextRecordTest, CountsAndSettingsFileName) {
    struct Case {
        const char* text;
        const char* settings;
        int32_t count;
        const char* file_name;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, ""},
        {"Pre amplifier", nullptr, 1, "Pre amplifier"},
        {nullptr, "Main pre amp", 2, "Main pre amp"},  // only a settings name
        {"Drive", "Clipper drive", 2, "Clipper drive"},
        {"Drive", "", 2, "Drive"},  // an empty settings name falls back to the text
        {"", nullptr, 1, ""},
    };
    for (const Case& c : cases) {
        TextRecord record;
        std::memset(&record, 0x55, sizeof record);  // Init must not depend on earlier contents
        record.Init(c.text, c.settings);
        EXPECT_EQ(record.count, c.count);
        EXPECT_STREQ(record.text, c.text ? c.text : "");
        EXPECT_STREQ(record.settingsName, c.settings ? c.settings : "");
        EXPECT_STREQ(record.SettingsFileName(), c.file_name);
    }
}

TEST(TextRecordTest, InitClearsTheWholeRecord) {
    TextRecord record;
    record.Init(std::string(100, 'a').c_str(), std::string(100, 'b').c_str());
    record.Init("short", nullptr);
    EXPECT_EQ(record.count, 1);
    for (size_t i = 5; i < sizeof record.text; ++i) EXPECT_EQ(record.text[i], '\0') << i;
    for (char c : record.settingsName) EXPECT_EQ(c, '\0');
}

TEST(TextRecordTest, CopyIsIndependentOfTheSource) {
    TextRecord copy;
    {
        TextRecord temporary;
        temporary.Init("Label", "Section");
        copy = temporary;
        temporary.Init("Other", nullptr);
    }
    EXPECT_EQ(copy.count, 2);
    EXPECT_STREQ(copy.text, "Label");
    EXPECT_STREQ(copy.SettingsFileName(), "Section");
}

// ---------------------------------------------------------------------------
// Record store

TEST(TextRecordStoreTest, EqualRecordsShareOneCopyThatReadsLikeTheGivenRecord) {
    TextRecordStore store;
    TextRecord a;
    a.Init("Limiter", "Final limiter");
    const TextRecord* stored = store.Intern(a);
    ASSERT_NE(stored, &a);
    EXPECT_EQ(std::memcmp(stored, &a, sizeof a), 0);
    a.Init("Changed", nullptr);  // the stored copy does not follow its source
    EXPECT_STREQ(stored->text, "Limiter");
    EXPECT_STREQ(stored->SettingsFileName(), "Final limiter");

    TextRecord again;
    again.Init("Limiter", "Final limiter");
    EXPECT_EQ(store.Intern(again), stored);
    EXPECT_EQ(store.Count(), 1u);
}

TEST(TextRecordStoreTest, RecordsThatDifferAnywhereAreKeptApart) {
    // Each differs from the first in one part only: the texts, the count, or a
    // byte after a terminator (which readers of the texts never see, but a
    // copy of the record would carry).
    std::vector<TextRecord> records(6);
    records[0].Init("Drive", "Clipper drive");
    records[1].Init("Drive", "Clipper drivE");
    records[2].Init("Drivf", "Clipper drive");
    records[3].Init("Drive", "Clipper drive");
    records[3].count = 1;
    records[4].Init("Drive", "Clipper drive");
    records[4].text[50] = 'x';
    records[5].Init("Drive", nullptr);
    TextRecordStore store;
    std::vector<const TextRecord*> stored;
    for (const TextRecord& r : records) stored.push_back(store.Intern(r));
    EXPECT_EQ(store.Count(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(std::memcmp(stored[i], &records[i], sizeof(TextRecord)), 0) << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(stored[i], stored[j]) << i << " " << j;
    }
}

TEST(TextRecordStoreTest, StoredRecordsStayInPlaceAsTheStoreGrows) {
    // Several thousand records: the lookup table grows and the records fill
    // many blocks; every record keeps its address and is found again.
    TextRecordStore store;
    std::vector<const TextRecord*> first;
    for (int i = 0; i < 5000; ++i) {
        TextRecord r;
        r.Init(("Band " + std::to_string(i)).c_str(), i % 3 ? nullptr : "Other name");
        first.push_back(store.Intern(r));
    }
    EXPECT_EQ(store.Count(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        TextRecord r;
        r.Init(("Band " + std::to_string(i)).c_str(), i % 3 ? nullptr : "Other name");
        ASSERT_EQ(store.Intern(r), first[static_cast<size_t>(i)]) << i;
        ASSERT_EQ(std::memcmp(first[static_cast<size_t>(i)], &r, sizeof r), 0) << i;
    }
    EXPECT_EQ(store.Count(), 5000u);
}

TEST(TextRecordStoreTest, LookupsAtAFullBlockLeaveStoredRecordsAndTheCountAlone) {
    // One full block of records (the next one would open a new block), then
    // lookups of stored records in an order the recent-records check does not
    // catch, then one new record: every record reads as it was stored.
    constexpr int kBlock = 256;
    auto make = [](int i) {
        TextRecord r;
        r.Init(("Gain " + std::to_string(i)).c_str(), i % 2 ? "Other" : nullptr);
        return r;
    };
    TextRecordStore store;
    std::vector<const TextRecord*> stored;
    for (int i = 0; i < kBlock; ++i) stored.push_back(store.Intern(make(i)));
    for (int i = kBlock - 1; i >= 0; i -= 7) EXPECT_EQ(store.Intern(make(i)), stored[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(store.Count(), static_cast<size_t>(kBlock));
    const TextRecord* added = store.Intern(make(kBlock));
    EXPECT_EQ(store.Count(), static_cast<size_t>(kBlock) + 1);
    for (int i = 0; i <= kBlock; ++i) {
        const TextRecord expected = make(i);
        const TextRecord* r = i < kBlock ? stored[static_cast<size_t>(i)] : added;
        ASSERT_EQ(std::memcmp(r, &expected, sizeof expected), 0) << i;
        for (int j = 0; j < i; ++j) ASSERT_NE(r, stored[static_cast<size_t>(j)]) << i << " " << j;
    }
}

TEST(LabelStoreTest, EqualTextsShareOneCopyCutToTheLabelSizeAndStayInPlace) {
    LabelStore store;
    EXPECT_STREQ(store.Intern(nullptr), "");
    EXPECT_STREQ(store.Intern(""), "");
    std::string drive = "Drive";
    const char* first = store.Intern(drive.c_str());
    ASSERT_NE(first, drive.c_str());
    drive[0] = 'X';  // the stored copy does not follow its source
    EXPECT_STREQ(first, "Drive");
    EXPECT_EQ(store.Intern("Drive"), first);
    EXPECT_NE(store.Intern("Driv"), first);
    EXPECT_NE(store.Intern("Drive "), first);
    // Texts beyond the label size are cut: two that differ only past the cut
    // share the copy.
    const std::string cut(kLabelSize - 1, 'a');
    const char* longer = store.Intern((cut + "b").c_str());
    EXPECT_EQ(std::string(longer), cut);
    EXPECT_EQ(store.Intern((cut + "c").c_str()), longer);
    // Thousands of texts: the table grows and the texts fill many blocks;
    // each keeps its address and is found again.
    std::vector<const char*> stored;
    for (int i = 0; i < 4000; ++i) stored.push_back(store.Intern(("Band " + std::to_string(i) + " gain").c_str()));
    for (int i = 0; i < 4000; ++i) {
        const std::string text = "Band " + std::to_string(i) + " gain";
        ASSERT_EQ(store.Intern(text.c_str()), stored[static_cast<size_t>(i)]) << i;
        ASSERT_STREQ(stored[static_cast<size_t>(i)], text.c_str()) << i;
    }
    EXPECT_EQ(store.Intern("Drive"), first);
}

TEST(TextRecordStoreTest, NullGivesTheEmptyRecordAndNoStoreAWholeRunCopy) {
    TextRecordStore store;
    const TextRecord* empty = stored_text_record(&store, nullptr);
    EXPECT_EQ(empty, TextRecordStore::Empty());
    const TextRecord zero{};
    EXPECT_EQ(empty->count, 0);
    EXPECT_STREQ(empty->text, "");
    EXPECT_STREQ(empty->SettingsFileName(), "");
    EXPECT_EQ(std::memcmp(empty, &zero, offsetof(TextRecord, settingsName) + sizeof zero.settingsName), 0);
    EXPECT_EQ(store.Count(), 0u);

    TextRecord r;
    r.Init("Section", nullptr);
    const TextRecord* kept = stored_text_record(nullptr, &r);
    EXPECT_NE(kept, &r);
    EXPECT_EQ(stored_text_record(nullptr, &r), kept);
    EXPECT_STREQ(kept->text, "Section");
}

}  // namespace
