// The factory presets built into the program: each text is exactly what the
// settings writer makes of it (with CR LF line ends), the names, dates and
// formats keep their fixed forms, lookup is by exact name, and a preset holds
// processing only - nothing of a station or an installation.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "settings/builtin_presets.h"
#include "settings/settings_document.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace factory_presets_test {

namespace {

// Builds the string from the byte count and not up to the first NUL, so a stray NUL stays in for
// the check that looks for one.
std::string text_of(int32_t i) {
    const char* data = nullptr;
    size_t size = 0;
    EXPECT_TRUE(builtin_preset_text_of(i, &data, &size));
    return std::string(data, size);
}

// Each call fills a new document, so no entry carries over from the preset before.
SettingsDoc parse(const std::string& text) {
    SettingsDoc doc;
    read_settings_text(text.data(), text.size(), doc, false);
    return doc;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Parses each preset, writes it out again and compares byte for byte, so a change in order,
// spacing or number form shows up as well as a lost entry.
TEST(FactoryPresets, EachTextIsTheWritersTextOfItselfWithCrLf) {
    // Keeps the loop from passing without having checked anything if the table were empty.
    ASSERT_GT(builtin_preset_count, 20);
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        const std::string text = text_of(i);
        SCOPED_TRACE(builtin_preset_names[i]);
        std::string written;
        parse(text).ToText(written);
        std::string crlf;
        // Puts a CR before each LF, turning "a\nb\n" into "a\r\nb\r\n". The writer must give bare
        // LF, or the CR would be doubled and the comparison fail.
        for (char c : written) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        EXPECT_EQ(text, crlf);
        // Every line ends in CR LF, none is empty, there is no NUL and no BOM.
        EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_NE(text.rfind("\xef\xbb\xbf", 0), 0u);
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
            ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare LF at byte " << at;
        // The loop above looks only at line ends that exist, so a last line without one is caught
        // here.
        EXPECT_EQ(text.compare(text.size() - 2, 2, "\r\n"), 0);
    }
}

TEST(FactoryPresets, NamesDatesFormatsAndDescriptionsKeepTheirForms) {
    // Both sets live across the whole loop, so a repeat is found between any two presets.
    std::set<std::string> names, titles;
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        const std::string name = builtin_preset_names[i];
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.insert(name).second) << "name used twice";
        // The length counts the four characters of the extension.
        EXPECT_GE(name.size(), 25u);
        EXPECT_LE(name.size(), 90u);
        EXPECT_EQ(name.find_first_of(" /\\"), std::string::npos);
        // Guards the subtraction in the next line, which would wrap round for a shorter name.
        ASSERT_GT(name.size(), 4u);
        EXPECT_EQ(name.substr(name.size() - 4), ".kvs");
        size_t digits = 0;
        while (std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
        // The count stops at the first character that is no digit, so a sixth digit fails too.
        EXPECT_EQ(digits, 5u);
        EXPECT_EQ(name[5], '_');
        if (i > 0) {
            // Comparing as text gives number order because the digit count is fixed: "00009_"
            // sorts before "00010_". Strictly less also rules out equal neighbours.
            EXPECT_LT(std::string(builtin_preset_names[i - 1]), name) << "not in number order";
        }

        const SettingsDoc doc = parse(text_of(i));
        // The odd default tells a missing key from one that is present but empty; only the missing
        // one fails.
        for (const char* key : {"Name", "Author", "Description", "Date", "Format", "Software version",
                                "Software name", "Software class", "Contains Configuration", "Contains Cleanup",
                                "Contains Processing", "Contains FM"})
            EXPECT_NE(doc.GetValue("Preset info", key, "\x01"), "\x01") << key;
        const std::string date = doc.GetValue("Preset info", "Date", "");
        // Either a single zero or exactly ten decimal digits, with no sign or separator.
        EXPECT_TRUE(date == "0" || (date.size() == 10 && date.find_first_not_of("0123456789") == std::string::npos))
            << date;
        // An empty format is allowed, so the default must be something else for a missing key to
        // fail.
        const std::string format = doc.GetValue("Preset info", "Format", "x");
        EXPECT_TRUE(format.empty() || format == "Speech") << format;
        EXPECT_TRUE(titles.insert(doc.GetValue("Preset info", "Name", "")).second) << "title used twice";
        // One sentence: ends in a full stop and holds no other sentence end.
        const std::string description = doc.GetValue("Preset info", "Description", "");
        // Stops here on a short text, so back() is never called on an empty string.
        ASSERT_GT(description.size(), 10u);
        EXPECT_EQ(description.back(), '.');
        // Looks for a full stop followed by a space, so a number such as 1.5 inside the sentence
        // passes.
        EXPECT_EQ(description.find(". "), std::string::npos) << description;
        EXPECT_EQ(doc.GetValue("Preset info", "Contains Configuration", ""), "0");
    }
}

TEST(FactoryPresets, LookupIsByTheExactWholeName) {
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        const std::string name = builtin_preset_names[i];
        EXPECT_EQ(builtin_preset_number(name.c_str()), i);
        std::string upper = name;
        // The cast matters where char is signed: toupper is undefined for negative values other
        // than EOF.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Tries changed case, a missing extension, a doubled extension and a leading space. A
        // variant that equals the name itself, such as the lower form of a name already in lower
        // case, is skipped, since it must be found.
        for (const std::string& other : {upper, lower, name.substr(0, name.size() - 4), name + ".kvs", " " + name})
            if (other != name) {
                EXPECT_EQ(builtin_preset_number(other.c_str()), -1) << other;
            }
    }
    EXPECT_EQ(builtin_preset_number(""), -1);
    EXPECT_EQ(builtin_preset_number(nullptr), -1);
    const char* data = nullptr;
    size_t size = 0;
    EXPECT_FALSE(builtin_preset_text_of(-1, &data, &size));
    // The count is the first index past the end, so this and -1 test both edges of the range.
    EXPECT_FALSE(builtin_preset_text_of(builtin_preset_count, &data, &size));
}

// Station and installation values that a factory preset must never carry:
// loading it would overwrite what the user set up for their station.
bool station_value(const std::string& section, const std::string& key) {
    static const std::set<std::string> sections = {"Kelvora Configuration", "Zorvik Nimbrel", "Kelvora Dynamic Settings",
                                                   "Skin and sizes", "Recent presets"};
    if (sections.count(section)) return true;
    for (const char* prefix : {"RDS", "AF ", "EON", "PSN", "PIN", "UECP", "Enable UECP", "Language", "Transmit ",
                               "ECC", "EWS", "Group sequence", "Extended group sequence", "Mode", "TCP/UDP",
                               "UCP/UDP", "Protect UECP", "Filter EON", "Number of active EON", "Enable EON",
                               "Enable Group Sequence", "Stereo encoder", "Pilot signal", "Polar stereo"}) {
        if (section == "FM Transmitter" && starts_with(key, prefix)) return true;
    }
    for (const char* word : {"CPU threads", "Enable web interface", "Whitelist", "Web port", "Stream key",
                             "Password protect stream", "Language"}) {
        if (key == word) return true;
    }
    return false;
}

TEST(FactoryPresets, CarryProcessingOnly) {
    // Checks the rule itself first, with a prefix hit, a section hit and a miss; a rule that never
    // matched would let the loop below pass for any preset.
    EXPECT_TRUE(station_value("FM Transmitter", "RDS PI"));
    EXPECT_TRUE(station_value("Zorvik Nimbrel", "Zorvik Nimbrel IP 0"));
    EXPECT_FALSE(station_value("FM Transmitter", "Pre-emphasis time"));
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        SCOPED_TRACE(builtin_preset_names[i]);
        const SettingsDoc doc = parse(text_of(i));
        for (const auto& [section, entries] : doc.sections) {
            // An empty key starts with none of the prefixes and equals none of the words, so only
            // the section list can match. This also catches a barred section that has no entries.
            EXPECT_FALSE(station_value(section, "")) << "[" << section << "]";
            for (const auto& [key, value] : entries.entries)
                EXPECT_FALSE(station_value(section, key)) << "[" << section << "] " << key;
        }
    }
}

}  // namespace

}  // namespace factory_presets_test
