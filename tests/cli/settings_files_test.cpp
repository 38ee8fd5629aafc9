// Settings files through the real program: -x of the defaults read back with
// -s and written again gives the same bytes; a file that changes settings of
// several page groups survives the same way; -V lists every setting the
// loader read; the file is private to its owner (judged with stat).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace settings_files_test {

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
    // The program's own file reads back without a word about it.
    EXPECT_FALSE(contains(second.err, "Warning")) << second.err;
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

// The value of `key` in `section` of a written settings text ("" when missing).
std::string value_of(const std::string& text, const std::string& section, const std::string& key) {
    for (const Line& l : setting_lines(text)) {
        if (l.section == section && l.key == key) return l.value;
    }
    return "";
}

std::string stereo_wav(const kvtest::TempDir& dir) {
    const std::string in = dir.file("in.wav");
    EXPECT_TRUE(clitest::shell("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 0.2 sine 440 vol 0.3"));
    return in;
}

// A run that only exports is built without the processing chain; what it
// writes is what a run that converts audio (or prints the summary, which
// reads the chain) writes with the same settings.
TEST(SettingsFiles, ExportAloneEqualsTheExportOfARunWithTheChain) {
    kvtest::TempDir dir;
    const std::string in = stereo_wav(dir);
    const std::string out = dir.file("out.wav");
    for (const std::string& settings : {std::string(), std::string(EXAMPLE_SETTINGS)}) {
        for (const std::string option : {"-x", "-X"}) {
            std::vector<std::string> base = {"-q", option, dir.file("alone.kvs")};
            if (!settings.empty()) base.insert(base.end(), {"-s", settings});
            const auto alone = run_kelvora(base);
            ASSERT_EQ(alone.status, 0) << alone.err;
            const std::string expected = kvtest::read_file(dir.file("alone.kvs"));
            ASSERT_FALSE(expected.empty());
            for (const std::vector<std::string>& more : {std::vector<std::string>{in, out}, {"-v"}}) {
                std::vector<std::string> args = base;
                args[2] = dir.file("with_chain.kvs");
                args.insert(args.end(), more.begin(), more.end());
                const auto with_chain = run_kelvora(args);
                ASSERT_EQ(with_chain.status, 0) << with_chain.err;
                EXPECT_EQ(kvtest::read_file(dir.file("with_chain.kvs")), expected)
                    << option << " " << settings << " " << more[0];
            }
        }
    }
}

TEST(SettingsFiles, AFileThatCannotBeUsedEndsTheRunAndKeepsTheOldOutput) {
    kvtest::TempDir dir;
    const std::string in = stereo_wav(dir);
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(mkdir(dir.file("folder.kvs").c_str(), 0755), 0);
    ASSERT_EQ(symlink("loop_b.kvs", dir.file("loop_a.kvs").c_str()), 0);
    ASSERT_EQ(symlink("loop_a.kvs", dir.file("loop_b.kvs").c_str()), 0);
    write_file(dir.file("random.kvs"), std::string("[Pre Compressor]\nEnabled=1\n\x7f\x00\x13garbage", 35));
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir.file("missing.kvs"), "No such file or directory"},
        {"", "no file name was given"},
        {dir.file("folder.kvs"), "Is a directory"},
        {dir.file("loop_a.kvs"), "Too many levels of symbolic links"},
        {KELVORA_PROGRAM_FILE, "it holds binary data (a NUL byte at byte "},
        {dir.file("random.kvs"), "it holds binary data (a NUL byte at byte 28)"},
        {"/dev/zero", "it holds binary data (a NUL byte at byte 0)"},
    };
    for (const Case& c : cases) {
        write_file(out, "older result");
        const auto r = run_kelvora({"-q", in, out, "-s", c.path});
        EXPECT_EQ(r.status, 1) << c.path << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "Error: Settings file " + c.path + " cannot be used: " + c.reason)) << r.err;
        EXPECT_EQ(kvtest::read_file(out), "older result") << c.path;
    }
    // A file its user may not read (the superuser reads anything, so it runs
    // as another user for this).
    const std::string locked = dir.file("locked.kvs");
    write_file(locked, "[Pre Compressor]\nEnabled=1\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    write_file(out, "older result");
    std::string prefix;
    if (geteuid() == 0) {
        if (!clitest::shell("command -v setpriv")) return;
        ASSERT_TRUE(clitest::shell("mkdir " + dir.file("home") + " && chown -R 65534:65534 " + dir.path() +
                                   " && chmod 755 " + dir.path()));
        prefix = "HOME=" + dir.file("home") + " setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const std::string err = clitest::shell_output("cd / && " + prefix + "'" + KELVORA_BINARY + "' -q '" + in + "' '" +
                                                  out + "' -s '" + locked + "' 2>&1; echo \"status $?\"");
    EXPECT_TRUE(contains(err, "Error: Settings file " + locked + " cannot be used: Permission denied.\nstatus 1"))
        << err;
    EXPECT_EQ(kvtest::read_file(out), "older result");
}

TEST(SettingsFiles, BackupIsUsedOnlyWithANotice) {
    kvtest::TempDir dir;
    const std::string gone = dir.file("gone.kvs");
    write_file(gone + ".bak", "[Pre Compressor]\nEnabled=1\nDrive=25\n");
    const auto r = run_kelvora({"-q", "-s", gone, "-x", dir.file("x.kvs")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: Settings file " + gone + " cannot be opened (No such file or directory); using its backup " +
                         gone + ".bak.\n");
    const std::string exported = kvtest::read_file(dir.file("x.kvs"));
    EXPECT_EQ(value_of(exported, "Pre Compressor", "Drive"), "25");
}

TEST(SettingsFiles, WhatIsNotAppliedAsWrittenIsReportedByLine) {
    kvtest::TempDir dir;
    const std::string file = dir.file("mistakes.kvs");
    // A byte-order mark before the first section, CR LF line ends in part.
    write_file(file,
               "\xEF\xBB\xBF[Pre Compressor]\r\n"
               "Enabled=1\r\n"
               "Enabeld=1\n"
               "Drive=25\n"
               "\n"
               "[Pre Compresor]\n"
               "Enabled=1\n"
               "Drive=3\n"
               "[Kelvora Configuration]\n"
               "CPU threads=0\n"
               "[Preset info]\n"
               "Whatever=kept for information\n");
    const std::string shown = file;
    struct Case {
        bool quiet;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false,
         "Warning: " + shown + ", line 3: unknown key \"Enabeld\" in section [Pre Compressor]\n"
         "Warning: " + shown + ", line 6: unknown section [Pre Compresor]; its 2 settings are not used\n"
         "Warning: " + shown + ", line 10: [Kelvora Configuration] CPU threads=0 was not taken as written; "
         "the setting is 4\n"},
        {true, "Warning: " + shown + ": 3 entries were not applied as written (run without -q for the list).\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-s", file, "-x", dir.file("x.kvs")};
        if (c.quiet) args.push_back("-q");
        const auto r = run_kelvora(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t first = r.err.find("Warning: ");
        ASSERT_NE(first, std::string::npos) << r.err;
        const size_t last = r.err.find("\n", r.err.rfind("Warning: "));
        EXPECT_EQ(r.err.substr(first, last + 1 - first), c.expected);
    }
    // The section after the byte-order mark was applied.
    const std::string exported = kvtest::read_file(dir.file("x.kvs"));
    EXPECT_EQ(value_of(exported, "Pre Compressor", "Enabled"), "1");
    EXPECT_EQ(value_of(exported, "Pre Compressor", "Drive"), "25");

    // Past ten, a count of the rest.
    std::string many = "[Pre Compressor]\n";
    for (int i = 0; i < 14; ++i) many += "Unknown " + std::to_string(100 + i) + "=1\n";
    many += "Enabled=1\n";
    write_file(file, many);
    const auto r = run_kelvora({"-s", file, "-x", dir.file("x.kvs")});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t listed = 0;
    for (size_t at = r.err.find(", line "); at != std::string::npos; at = r.err.find(", line ", at + 1)) ++listed;
    EXPECT_EQ(listed, 10u) << r.err;
    EXPECT_TRUE(contains(r.err, ", line 11: unknown key \"Unknown 109\"")) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: " + file + ": 4 more not applied as written.\n")) << r.err;
}

// The language is a configuration setting named "Language": a file selects a
// built-in language (with or without its texts) or a name the program does
// not know (kept as written); -x writes the choice, and the written file
// reads back to the same file.
TEST(SettingsFiles, TheLanguageIsChosenByNameAndWrittenBack) {
    kvtest::TempDir dir;
    const std::string defaults = dir.file("defaults.kvs");
    ASSERT_EQ(run_kelvora({"-x", defaults}).status, 0);
    EXPECT_EQ(value_of(kvtest::read_file(defaults), "Kelvora Configuration", "Language"), "Standard (English)");
    for (const char* name : {"German (Deutsch)", "Thai (\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2)", "Klingon"}) {
        SCOPED_TRACE(name);
        const std::string in = dir.file("in.kvs");
        const std::string out = dir.file("out.kvs");
        const std::string again = dir.file("again.kvs");
        write_file(in, std::string("[Kelvora Configuration]\nLanguage=") + name + "\n");
        const auto r = run_kelvora({"-s", in, "-x", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
        const std::string written = kvtest::read_file(out);
        EXPECT_EQ(value_of(written, "Kelvora Configuration", "Language"), name);
        ASSERT_EQ(run_kelvora({"-s", out, "-x", again}).status, 0);
        EXPECT_EQ(kvtest::read_file(again), written);
    }
    // The page's short key is no name of a settings file: a file holding
    // only that applies nothing and is refused.
    const std::string in = dir.file("short.kvs");
    write_file(in, "[Kelvora Configuration]\nLANGUAGE=German (Deutsch)\n");
    const auto r = run_kelvora({"-s", in, "-x", dir.file("x.kvs")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "unknown key \"LANGUAGE\" in section [Kelvora Configuration]")) << r.err;
    EXPECT_FALSE(std::ifstream(dir.file("x.kvs")).good());
}

// A value the reader took otherwise than it stands in the file is reported:
// a number with other text after it is read up to that text, one with a
// decimal comma is refused (the setting keeps its value), a switch given as
// 0.5 reads as off. A value that reads as
// written (spaces after it, another spelling of the same number) is not.
TEST(SettingsFiles, ValuesReadOtherwiseThanWrittenAreReported) {
    kvtest::TempDir dir;
    const std::string file = dir.file("values.kvs");
    write_file(file,
               "[Pre Compressor]\n"
               "Enabled=0.5\n"
               "Drive=12,5\n"
               "Gating level=871abc\n"
               "Maximum volume - Band 1=16384 \n"
               "Decay speed - Band 1=0.00054\n"
               "[Multiband Compressor]\n"
               "Enabled=1.0\n"
               "Final limiter value=0.90\n");
    const auto r = run_kelvora({"-s", file, "-x", dir.file("x.kvs")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t first = r.err.find("Warning: ");
    ASSERT_NE(first, std::string::npos) << r.err;
    const size_t last = r.err.find("\n", r.err.rfind("Warning: "));
    EXPECT_EQ(r.err.substr(first, last + 1 - first),
              "Warning: " + file + ", line 2: [Pre Compressor] Enabled=0.5 was not taken as written; the setting is 0\n"
              "Warning: " + file + ", line 3: [Pre Compressor] Drive=12,5 was not taken as written; the setting is 1\n"
              "Warning: " + file + ", line 4: [Pre Compressor] Gating level=871abc was not taken as written; "
              "the setting is 871\n");
    const std::string exported = kvtest::read_file(dir.file("x.kvs"));
    // A decimal comma is no number: the setting keeps the value it had.
    EXPECT_EQ(value_of(exported, "Pre Compressor", "Drive"), "1");
    EXPECT_EQ(value_of(exported, "Multiband Compressor", "Enabled"), "1");
}

// Keys whose label holds a percent sign are written with one, and read in
// that form and in the doubled form older files hold.
TEST(SettingsFiles, PercentSignKeysAreWrittenOnceAndReadInBothForms) {
    kvtest::TempDir dir;
    const std::string a = dir.file("a.kvs");
    ASSERT_EQ(run_kelvora({"-x", a}).status, 0);
    const std::string text = kvtest::read_file(a);
    EXPECT_TRUE(contains(text, "\nAttack (time to drop 86% in ms)=")) << "no single percent key";
    EXPECT_FALSE(contains(text, "%%"));
    const std::string hand = dir.file("hand.kvs");
    write_file(hand,
               "[Low Level Boost]\nAttack (time to drop 86% in ms)=7\n"
               "[Pre Compressor]\nAttack (time to drop 86%% in ms)=9\n");
    const auto r = run_kelvora({"-s", hand, "-x", dir.file("b.kvs")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
    const std::string exported = kvtest::read_file(dir.file("b.kvs"));
    EXPECT_EQ(value_of(exported, "Low Level Boost", "Attack (time to drop 86% in ms)"), "7");
    EXPECT_EQ(value_of(exported, "Pre Compressor", "Attack (time to drop 86% in ms)"), "9");
}

// A preset holding settings of three categories: each category applies its
// part, the All category the whole preset.
TEST(SettingsFiles, PresetCategoriesApplyTheirPart) {
    kvtest::TempDir dir;
    const std::string presets = dir.file(".kelvora.presets");
    ASSERT_EQ(mkdir(presets.c_str(), 0755), 0);
    write_file(presets + "/mixed.kvs",
               "[Preset info]\nName=mixed\n[Declipper]\nEnabled=1\n[Pre Compressor]\nEnabled=1\n"
               "[FM Transmitter]\nEnabled=1\n");
    struct Case {
        const char* preset;
        const char* declipper;
        const char* pre_compressor;
        const char* fm;
    };
    for (const Case& c : {Case{"all/mixed", "1", "1", "1"}, Case{"process/mixed", "0", "1", "0"},
                          Case{"repair/mixed", "1", "0", "0"}, Case{"broad/mixed", "0", "0", "1"}}) {
        const std::string x = dir.file("x.kvs");
        std::remove(x.c_str());
        const std::string line = "HOME='" + dir.path() + "' '" + KELVORA_BINARY + "' -q -p " + c.preset + " -x '" + x +
                                 "' 2>/dev/null";
        ASSERT_EQ(std::system(line.c_str()), 0) << c.preset;
        const std::string exported = kvtest::read_file(x);
        EXPECT_EQ(value_of(exported, "Declipper", "Enabled"), c.declipper) << c.preset;
        EXPECT_EQ(value_of(exported, "Pre Compressor", "Enabled"), c.pre_compressor) << c.preset;
        EXPECT_EQ(value_of(exported, "FM Transmitter", "Enabled"), c.fm) << c.preset;
    }
}

}  // namespace

}  // namespace settings_files_test
