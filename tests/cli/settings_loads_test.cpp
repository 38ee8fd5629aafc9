// Loads through the real program: a document changes only what it names (and
// the listed repairs of tests/cli/data/partial_load_changes.tsv), and a file
// that names nothing leaves the processing output bit for bit as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace settings_loads_test {

using clitest::run_kelvora;
using clitest::shell;

namespace {

using Settings = std::map<std::pair<std::string, std::string>, std::string>;

// The settings of a written file by (section, key).
Settings read_settings(const std::string& text) {
    Settings out;
    std::istringstream in(text);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            out[{section, line.substr(0, eq)}] = line.substr(eq + 1);
        }
    }
    return out;
}

struct ExpectedChange {
    std::string after;
    std::string why;
};

// The committed list of settings a load changes on purpose.
std::map<std::pair<std::string, std::string>, ExpectedChange> expected_changes() {
    std::map<std::pair<std::string, std::string>, ExpectedChange> out;
    std::ifstream in(PARTIAL_LOAD_CHANGES);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
        if (cells.size() != 4 || cells[3].empty()) {
            ADD_FAILURE() << "a line of the list needs section, key, value and a reason: " << line;
            continue;
        }
        out[{cells[0], cells[1]}] = {cells[2], cells[3]};
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// -x after a load of a document that names nothing of what is compared: the
// same export as without the load, apart from the listed repairs. Each listed
// setting must change to its listed value, so the list cannot go stale. The
// factory preset "Processing defaults" is a complete text of the defaults: it
// names every setting, so loading it repairs nothing and the export is the
// plain one exactly.
TEST(SettingsLoads, ADocumentChangesOnlyTheListedSettingsItDoesNotName) {
    const auto expected = expected_changes();
    ASSERT_FALSE(expected.empty()) << PARTIAL_LOAD_CHANGES;
    kvtest::TempDir dir;
    const std::string plain_path = dir.file("plain.kvs");
    const auto plain_run = run_kelvora({"-q", "-x", plain_path});
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    const Settings plain = read_settings(kvtest::read_file(plain_path));
    ASSERT_GT(plain.size(), 1000u);

    const std::string common = dir.file("common.kvs");
    write_file(common, "[Common]\n");
    const struct {
        const char* name;
        std::vector<std::string> load;
        bool complete;
    } kCases[] = {
        {"-s of a file holding only [Common]", {"-s", common}, false},
        {"-p Processing/Processing defaults", {"-p", "Processing/Processing defaults"}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string out_path = dir.file("loaded.kvs");
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.load.begin(), c.load.end());
        args.insert(args.end(), {"-x", out_path});
        const auto run = run_kelvora(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Settings loaded = read_settings(kvtest::read_file(out_path));
        for (const auto& [where, value] : plain) {
            const auto it = loaded.find(where);
            const std::string now = it == loaded.end() ? "(missing)" : it->second;
            const auto listed = expected.find(where);
            // A loaded preset becomes the active processing preset: its name,
            // description and recent number say so in the export.
            const bool bookkeeping = where.first == "Recent presets" ||
                                     (where.first == "Preset info" &&
                                      (where.second == "Name" || where.second == "Description" ||
                                       where.second.rfind("Processing source", 0) == 0));
            if (c.complete && bookkeeping) continue;
            if (c.complete || listed == expected.end()) {
                EXPECT_EQ(now, value) << "[" << where.first << "] " << where.second;
            } else {
                EXPECT_EQ(now, listed->second.after) << "[" << where.first << "] " << where.second << ": "
                                                     << listed->second.why;
            }
        }
        for (const auto& [where, value] : loaded) {
            EXPECT_TRUE(plain.count(where)) << "only after the load: [" << where.first << "] " << where.second;
        }
        for (const auto& [where, change] : expected) {
            EXPECT_TRUE(plain.count(where)) << "listed but not written: [" << where.first << "] " << where.second;
        }
    }
}

// Processing output with -s of an empty file equals the output without -s.
// 32-bit float in and out, so the dither of 16-bit output cannot hide a
// difference. The programme (sox's repeatable pink noise, 16-bit, then as
// float) is one on which a load that fell back to one processing thread
// changed about 3,200 samples by up to 1.5e-7.
TEST(SettingsLoads, AnEmptySettingsFileLeavesTheOutputBitIdentical) {
    if (!shell("command -v sox")) GTEST_SKIP() << "sox is needed for the programme";
    kvtest::TempDir dir;
    const std::string noise = dir.file("noise.wav");
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -b 16 -c 2 " + noise + " synth 3 pinknoise vol 0.6"));
    ASSERT_TRUE(shell("sox -R " + noise + " -e floating-point -b 32 " + in));
    const std::string empty = dir.file("empty.kvs");
    write_file(empty, "");
    const std::string plain_out = dir.file("plain.wav");
    const std::string loaded_out = dir.file("loaded.wav");
    const auto plain = run_kelvora({"-q", in, plain_out});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto loaded = run_kelvora({"-q", in, loaded_out, "-s", empty});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const std::string a = kvtest::read_file(plain_out);
    const std::string b = kvtest::read_file(loaded_out);
    ASSERT_GT(a.size(), 44100u * 8u * 3u);
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0;
    for (size_t k = 0; k < a.size(); ++k) differing += a[k] != b[k];
    EXPECT_EQ(differing, 0u) << "bytes differ between the output without -s and with -s of an empty file";
}

// A settings file's numbers beyond their settings' ranges are held at the
// ranges' nearest ends, and -x writes the value held; a choice that names
// none of its options falls back to the setting's default, and one whose
// list knows no such number leaves the default too. Frequencies out of
// order with their neighbours are kept: only a user's change is put back
// into order.
TEST(SettingsLoads, OutOfRangeNumbersAreHeldChoicesOutsideTheirListFallBack) {
    kvtest::TempDir dir;
    struct Case {
        const char* section;
        const char* key;
        const char* written;
        const char* exported;  // null: as written
    };
    const Case cases[] = {
        // Decimal numbers: the top, beyond the top, below the bottom, on the
        // wrong side of zero.
        {"Pre Compressor", "Drive", "32", nullptr},
        {"Pre Compressor", "Drive", "3.4e38", "64"},
        {"Multiband Compressor 3", "Output level", "1e+30", "1"},
        {"Bass Boost", "Drive", "-3", "0"},
        {"Bassbraskizer", "Input lowpass frequency", "5000", "200"},
        // Whole numbers: beyond the top, below the bottom, a band number, a huge count.
        {"Common", "Extra loudness - Clipping strictness", "99", "20"},
        {"Common", "Extra loudness - New Bass Protection - Post-900 steps", "-5", "1"},
        {"Multiband Compressor", "Voice protection first band", "99", "10"},
        {"Multiband Compressor 3", "RMS size (ms) band 1", "9000000000000000000", "40"},
        // Choices: a name or number outside the list gives the default.
        {"Pre Compressor", "AGC Type", "Nonsense", "AGC 1"},
        {"Pre Compressor", "AGC Type", "99", "AGC 1"},
        {"Kelvora Configuration", "CPU threads", "64", "4"},
        // Out of order: past the input filter's end (120 Hz), above the band above.
        {"Bass Boost", "Start lowpass frequency of input filter", "250", nullptr},
        {"Spectrum Bass Correction", "Center frequency band 2", "10125", nullptr},
        {"Multiband Compressor 3", "Center frequency band 2", "9000", nullptr},
        {"Multiband Compressor 5", "Center frequency band 2", "9000", nullptr},
        {"Natural Dynamics 2", "Center frequency band 2", "9000", nullptr},
        {"Multiband Compressor", "Center frequency - Band 2", "18000", nullptr},
    };
    for (const Case& c : cases) {
        const std::string what = std::string("[") + c.section + "] " + c.key + "=" + c.written;
        SCOPED_TRACE(what);
        const std::string in = dir.file("in.kvs");
        const std::string out = dir.file("out.kvs");
        write_file(in, std::string("[") + c.section + "]\n" + c.key + "=" + c.written + "\n");
        const auto r = run_kelvora({"-q", "-s", in, "-x", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const Settings got = read_settings(kvtest::read_file(out));
        const auto it = got.find({c.section, c.key});
        ASSERT_NE(it, got.end());
        const std::string want = c.exported ? c.exported : c.written;
        EXPECT_EQ(it->second, want);
    }
    // A band frequency written out of order leaves the other frequencies of
    // its page where they were: the load moves none of them to restore the
    // order.
    const std::string defaults_out = dir.file("defaults.kvs");
    ASSERT_EQ(run_kelvora({"-q", "-x", defaults_out}).status, 0);
    const Settings defaults = read_settings(kvtest::read_file(defaults_out));
    const Case out_of_order[] = {
        {"Multiband Compressor 3", "Center frequency band 2", "9000", nullptr},
        {"Multiband Compressor 5", "Center frequency band 2", "9000", nullptr},
        {"Natural Dynamics 2", "Center frequency band 2", "9000", nullptr},
        {"Multiband Compressor", "Center frequency - Band 2", "18000", nullptr},
    };
    for (const Case& c : out_of_order) {
        SCOPED_TRACE(std::string("[") + c.section + "] " + c.key + "=" + c.written);
        const std::string in = dir.file("in.kvs");
        const std::string out = dir.file("out.kvs");
        write_file(in, std::string("[") + c.section + "]\n" + c.key + "=" + c.written + "\n");
        ASSERT_EQ(run_kelvora({"-q", "-s", in, "-x", out}).status, 0);
        const Settings got = read_settings(kvtest::read_file(out));
        for (const auto& [where, value] : defaults) {
            const bool band_frequency = where.second.find("frequency") != std::string::npos;
            if (where.first != c.section || where.second == c.key || !band_frequency) continue;
            const auto it = got.find(where);
            ASSERT_NE(it, got.end()) << where.second;
            EXPECT_EQ(it->second, value) << "[" << where.first << "] " << where.second;
        }
    }
}

// The samples of a 32-bit float WAV file (empty when it is not one).
std::vector<float> float_samples(const std::string& bytes) {
    std::vector<float> out;
    const size_t at = bytes.find("data");
    if (at == std::string::npos || at + 8 > bytes.size()) return out;
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 4;
    out.resize(n);
    std::memcpy(out.data(), bytes.data() + at + 8, n * 4);
    return out;
}

// Every number of a full export set to one extreme value at once (the same
// text also turns every switch on), every "Enabled" switch on: the program
// runs to the end and its output is finite. The load holds each number at
// its range's nearest end.
TEST(SettingsLoads, ExtremeValuesOfEveryNumberGiveFiniteOutput) {
    if (!shell("command -v sox")) GTEST_SKIP() << "sox is needed for the programme";
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -e floating-point -b 32 -c 2 " + in + " synth 2 pinknoise vol 0.5"));
    const std::string defaults = dir.file("defaults.kvs");
    ASSERT_EQ(run_kelvora({"-q", "-x", defaults}).status, 0);
    const std::string text = kvtest::read_file(defaults);
    for (const char* extreme : {"1e30", "-1e30", "0", "9000000000000000000", "-9000000000000000000"}) {
        SCOPED_TRACE(extreme);
        std::istringstream lines(text);
        std::string settings;
        std::string section;
        size_t changed = 0;
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (!line.empty() && line[0] == '[') section = line;
            if (line.empty() || line[0] == '[' || eq == std::string::npos) {
                settings += line + "\n";
                continue;
            }
            const std::string key = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            char* end = nullptr;
            std::strtod(value.c_str(), &end);
            const bool number = !value.empty() && end && *end == '\0';
            if (key.size() >= 7 && key.compare(key.size() - 7, 7, "Enabled") == 0) {
                settings += key + "=1\n";
            } else if (number) {
                settings += key + "=" + extreme + "\n";
                ++changed;
            } else {
                settings += line + "\n";
            }
        }
        ASSERT_GT(changed, 2000u);
        const std::string file = dir.file("extreme.kvs");
        write_file(file, settings);
        const std::string out = dir.file("out.wav");
        const auto r = run_kelvora({"-q", in, out, "-s", file});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<float> y = float_samples(kvtest::read_file(out));
        ASSERT_EQ(y.size(), 2u * 2u * 48000u);
        size_t bad = 0;
        for (float v : y) bad += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(bad, 0u) << "samples that are not finite";
    }
}

// A gain of the example file beyond its range (Drive, 0 to +30 dB, held in
// 0 to +36 dB) is held at the range's end with a warning on standard error:
// the output is that of the end itself, sample for sample, never silence or
// the square wave the far values gave before they were held.
TEST(SettingsLoads, AGainBeyondItsRangeIsHeldAtTheEndWithAWarning) {
    if (!shell("command -v sox")) GTEST_SKIP() << "sox is needed for the programme";
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -e floating-point -b 32 -c 2 " + in + " synth 2 pinknoise vol 0.3"));
    const std::string example = kvtest::read_file(EXAMPLE_SETTINGS);
    const size_t at = example.find("\nDrive=32\n");
    ASSERT_NE(at, std::string::npos) << "the example's AGC drive";
    auto run = [&](const std::string& drive, std::string* err) {
        std::string text = example;
        text.replace(at, 10, "\nDrive=" + drive + "\n");
        const std::string file = dir.file("drive.kvs");
        write_file(file, text);
        const std::string out = dir.file("out.wav");
        const auto r = run_kelvora({in, out, "-s", file});
        EXPECT_EQ(r.status, 0) << r.err;
        if (err) *err = r.err;
        return float_samples(kvtest::read_file(out));
    };
    const std::vector<float> bottom = run("1", nullptr);
    const std::vector<float> top = run("64", nullptr);
    ASSERT_EQ(bottom.size(), 2u * 2u * 48000u);
    ASSERT_NE(bottom, top);
    struct Case {
        const char* written;
        const std::vector<float>* as;
        const char* held;
    };
    const Case cases[] = {{"0", &bottom, "1"},       {"1e-9", &bottom, "1"},   {"-3.4e38", &bottom, "1"},
                          {"1e15", &top, "64"},      {"1e20", &top, "64"},     {"1e30", &top, "64"},
                          {"3.4e38", &top, "64"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string err;
        const std::vector<float> y = run(c.written, &err);
        EXPECT_TRUE(clitest::contains(err, std::string("[Pre Compressor] Drive=") + c.written +
                                      " was not taken as written; the setting is " + c.held))
            << err;
        EXPECT_TRUE(y == *c.as) << "the output of the range's end";
    }
}

}  // namespace

}  // namespace settings_loads_test
