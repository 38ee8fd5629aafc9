// Settings files through the real program: -x of the defaults read back with
// -s and written again gives the same bytes; a file that changes settings of
// several page groups survives the same way; -V lists every setting the
// loader read; the file is private to its owner (judged with stat).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

using clitest::contains;
using clitest::run_kelvora;

namespace {

struct Line {
    std::string section;
    std::string key;
    std::string value;
    size_t value_at;  // where the value starts in the text
};

// The setting lines of a written file with their sections, in file order.
std::vector<Line> setting_lines(const std::string& text) {
    std::vector<Line> lines;
    std::string section;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const size_t start = at;
        const std::string line = text.substr(start, end - start);
        at = end + 1;
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            lines.push_back({section, line.substr(0, eq), line.substr(eq + 1), start + eq + 1});
        }
    }
    return lines;
}

void write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

bool is_meta(const std::string& section) { return section == "Preset info" || section == "Recent presets"; }

TEST(SettingsFiles, DefaultsExportedLoadedAndExportedAgainAreIdentical) {
    kvtest::TempDir dir;
    const std::string a = dir.file("a.kvs");
    const std::string b = dir.file("b.kvs");
    const auto first = run_kelvora({"-x", a});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string text = kvtest::read_file(a);
    // Every processing page group is in the file, not only the preset data.
    std::map<std::string, int> keys;
    size_t settings = 0;
    for (const Line& l : setting_lines(text)) {
        if (!is_meta(l.section)) ++keys[l.section], ++settings;
    }
    EXPECT_GE(keys.size(), 4u);
    EXPECT_GT(settings, 100u);
    EXPECT_TRUE(keys.count("Phase Rotator"));
    EXPECT_TRUE(contains(text, "\n[Preset info]\n"));
    EXPECT_FALSE(contains(text, "\n[]\n"));
    EXPECT_FALSE(contains(text, "\r"));
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto second = run_kelvora({"-s", a, "-x", b});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(contains(second.err, "not loaded")) << second.err;
    EXPECT_EQ(kvtest::read_file(b), text);
    EXPECT_TRUE(clitest::shell("cmp -s " + a + " " + b));
}

TEST(SettingsFiles, ChangedSettingsOfSeveralPageGroupsSurvive) {
    kvtest::TempDir dir;
    const std::string a = dir.file("a.kvs");
    ASSERT_EQ(run_kelvora({"-x", a}).status, 0);
    std::string text = kvtest::read_file(a);
    // In each section (up to eight), switch the first setting that is off
    // on, in place, so the changed file keeps the written order.
    std::map<std::string, std::string> changed;
    for (const Line& l : setting_lines(text)) {
        if (is_meta(l.section) || changed.count(l.section) || changed.size() >= 8) continue;
        if (l.value != "0" || l.key.find("Hear") != std::string::npos) continue;
        // Legacy-compatibility switches are deprecated settings; a file does
        // not bring them back while deprecated settings are not kept.
        if (l.key.find("legacy") != std::string::npos) continue;
        text[l.value_at] = '1';
        changed[l.section] = l.key;
    }
    ASSERT_GE(changed.size(), 4u);
    const std::string in = dir.file("changed.kvs");
    const std::string out = dir.file("out.kvs");
    write_file(in, text);
    const auto r = run_kelvora({"-s", in, "-x", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string written = kvtest::read_file(out);
    for (const auto& [section, key] : changed) {
        SCOPED_TRACE(section + ":" + key);
        bool found = false;
        for (const Line& l : setting_lines(written)) {
            if (l.section == section && l.key == key) {
                EXPECT_EQ(l.value, "1");
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(written, text);
}

TEST(SettingsFiles, FullListNamesEverySettingTheLoaderRead) {
    kvtest::TempDir dir;
    const std::string a = dir.file("a.kvs");
    ASSERT_EQ(run_kelvora({"-x", a}).status, 0);
    const auto r = run_kelvora({"-V", "-s", a, "-x", dir.file("b.kvs")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t start = r.err.find("VERBOSE INFO:\n");
    ASSERT_NE(start, std::string::npos) << r.err;
    const std::string list = r.err.substr(start);
    EXPECT_TRUE(contains(list, "Phase Rotator:Enabled = 0\n")) << list.substr(0, 2000);
    size_t reported = 0;
    for (size_t at = list.find(" = "); at != std::string::npos; at = list.find(" = ", at + 3)) ++reported;
    size_t settings = 0;
    for (const Line& l : setting_lines(kvtest::read_file(a))) settings += is_meta(l.section) ? 0 : 1;
    // One report line per setting (a multi-entry setting reports its entries
    // on one line, so there can be fewer lines than file lines, never none).
    EXPECT_GT(reported, 100u);
    EXPECT_LE(reported, settings);
}

TEST(SettingsFiles, ExportToAPathThatCannotBeWrittenFailsWithTheReason) {
    kvtest::TempDir dir;
    // A folder without write permission; the superuser writes there anyway,
    // so then a name under a regular file, which nobody can create.
    std::string path;
    if (geteuid() != 0) {
        const std::string folder = dir.file("locked");
        ASSERT_EQ(mkdir(folder.c_str(), 0500), 0);
        path = folder + "/x.kvs";
    } else {
        write_file(dir.file("plain"), "x");
        path = dir.file("plain") + "/x.kvs";
    }
    const auto r = run_kelvora({"-x", path});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Error: Settings could not be saved to " + path + "\nReason: ")) << r.err;
}

}  // namespace
