// The command line of the file processor: every option, message and exit
// status as the real program shows them, the preset matching rules on a small
// preset store, and the program-wide objects made before main.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_services.h"
#include "cli/cli_test_support.h"
#include "cli/command_line.h"
#include "cli/static_init.h"
#include "engine/parset.h"
#include "model/identifiers.h"
#include "model/user_rights.h"
#include "runtime/kv_thread.h"
#include "settings/preset_store.h"
#include "support/test_support.h"

using clitest::run_kelvora;

namespace {

// The text has 30 characters: 30 backspaces return to its start, 31 spaces blank it out and 31
// more backspaces bring the cursor back. There is no newline in it, so the banner follows on the
// same line, and the first newline in the captured output is the one that ends the banner. Several
// tests below cut the output at that newline.
const std::string kStartup = "Creating processing objects..." + std::string(30, '\b') + std::string(31, ' ') +
                             std::string(31, '\b');
const std::string kBanner = "ZORVIK KELVORA 10.75 CONSOLE APPLICATION";
// Compared character by character in the option error tests, so a change of the program's short
// usage text has to be made here too.
const std::string kShortUsage =
    "Usage:\n"
    "  kelvora [-h|--help] [-q|--quiet] [-v|--verbose] [-V|--VERBOSE]\n"
    "      <infile> <outfile> [-s|--kvs <kvsfile>]\n"
    "  - infile must be a 16 bit uncompressed stereo .WAV or PCM file\n"
    "    (24 or 32 bit are supported via -b/--bitspersample)\n"
    "  - outfile will get the same format as infile\n"
    "Use kelvora -h or kelvora --help for detailed information.\n";

using clitest::contains;

// ---------------------------------------------------------------------------
// Help

TEST(CommandLineHelp, HelpGoesToStandardErrorAndExitsZero) {
    // The option stands between two valid file names, so the test also shows that help wins over a
    // command line that could otherwise be processed.
    for (const char* option : {"-h", "--help"}) {
        const auto r = run_kelvora({"in.wav", option, "out.wav"});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_TRUE(r.out.empty()) << option;
        // Start-up text, banner line, an empty line, then the long help.
        ASSERT_EQ(r.err.rfind(kStartup + kBanner, 0), 0u) << r.err;
        // The two leading newlines are part of the search, so the position found is the end of the
        // banner. The check that the first newline has this same position then proves that nothing
        // else was printed between the banner and the empty line.
        const size_t usage = r.err.find("\n\nUsage:\n  kelvora [-h|--help]");
        ASSERT_NE(usage, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), usage) << "the banner is one line";
        EXPECT_TRUE(contains(r.err, "      [-x|--export <kvsfile>] [-X|--EXPORT <kvsfile>]\n\n  -h or --help:"));
        EXPECT_TRUE(contains(r.err, "    If a preset name is ambiguous, use the full name.\n"
                                    "  -l or --lowlatency <samples>:"));
        EXPECT_TRUE(contains(r.err, "  -w or --web \"<port>\": Enables web interface on port port.\n\n"
                                    "Options can be used in random order.\n\nExamples:\n"));
        EXPECT_TRUE(contains(r.err, "    lame --silent --decode in.mp3 - | kelvora --quiet - - | aplay --quiet\n\n"));
    }
}

// ---------------------------------------------------------------------------
// Option errors: banner, empty line, message, short usage, status 1.

struct OptionErrorCase {
    // Arguments without the program name, as run_kelvora takes them.
    std::vector<std::string> args;
    // Only the part between the banner's empty line and the short usage. It includes its own
    // closing empty line, because the test appends kShortUsage directly.
    std::string message;
};

// One test body serves two tables: values that are present but refused, and values that are
// missing. A new option error needs only a new row.
class OptionErrors : public ::testing::TestWithParam<OptionErrorCase> {};

// The whole of standard error is pinned: a prefix check covers everything up to the banner, and an
// equality check covers the rest, so extra text after the short usage fails as well.
TEST_P(OptionErrors, PrintMessageAndShortUsageAndExitOne) {
    const OptionErrorCase& c = GetParam();
    const auto r = run_kelvora(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    const size_t banner_end = r.err.find('\n');
    // A -q anywhere on the line keeps the start-up text back.
    const bool quiet = std::find(c.args.begin(), c.args.end(), "-q") != c.args.end();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. For the row -s -q the program refuses -q as the file name, yet it still keeps the
    // start-up text back, and the output begins with the banner itself.
    ASSERT_EQ(r.err.rfind((quiet ? "" : kStartup) + kBanner, 0), 0u) << r.err;
    // An equality check on everything from the first newline on. With -l 31 this is the empty
    // line, the latency message with its range and the short usage, and nothing more.
    EXPECT_EQ(r.err.substr(banner_end), "\n\n" + c.message + kShortUsage);
}

// The numeric limits are tried one step outside: 31 and 32769 for the latency, 199 for the sample
// rate. The echoed value is the converted one for most options, so x32 shows as 0 and an R128
// target of 0.5 shows negated as -0.500000. The web port is echoed as typed, which is why 80x
// appears whole. The -Q row shows that option letters are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Values, OptionErrors,
    ::testing::Values(
        OptionErrorCase{{"a", "b", "-b", "20"},
                        "Error: -b: Invalid bits per sample value (20).\n"
                        "       Supported values are 16, 24, 32i, 32f.\n\n"},
        OptionErrorCase{{"a", "b", "--bitspersample", "x32"},
                        "Error: --bitspersample: Invalid bits per sample value (0).\n"
                        "       Supported values are 16, 24, 32i, 32f.\n\n"},
        OptionErrorCase{{"a", "b", "-l", "31"},
                        "Error: -l: Invalid latency value (31).\n       Supported values are 32-32768.\n\n"},
        OptionErrorCase{{"a", "b", "--lowlatency", "32769"},
                        "Error: --lowlatency: Invalid latency value (32769).\n       Supported values are 32-32768.\n\n"},
        OptionErrorCase{{"a", "b", "-r", "199"},
                        "Error: -r: Invalid sample rate value (199.000000).\n"
                        "       Try values like 44100, 48000, 192000, ...\n\n"},
        OptionErrorCase{{"a", "b", "--r128-target", "0.5"},
                        "Error: --r128-target: Invalid R128 target value (-0.500000).\n"
                        "       Try values like 23 (leave out the -!)\n\n"},
        OptionErrorCase{{"a", "b", "--foo"}, "Error: Unknown option --foo specified\n\n"},
        OptionErrorCase{{"-Q", "a", "b"}, "Error: Unknown option -Q specified\n\n"},
        // Web port: a whole number from 1 to 65535.
        OptionErrorCase{{"a", "b", "-w", "70000"},
                        "Error: -w: Invalid web interface port number (70000).\n"
                        "       Supported values are 1-65535.\n\n"},
        OptionErrorCase{{"a", "b", "--web", "0"},
                        "Error: --web: Invalid web interface port number (0).\n"
                        "       Supported values are 1-65535.\n\n"},
        OptionErrorCase{{"a", "b", "-w", "80x"},
                        "Error: -w: Invalid web interface port number (80x).\n"
                        "       Supported values are 1-65535.\n\n"}));

// A value that is absent or begins with "-" is missing; "-" itself is never a value.
INSTANTIATE_TEST_SUITE_P(
    MissingValues, OptionErrors,
    ::testing::Values(
        OptionErrorCase{{"a", "b", "-s", "-q"}, "Error: -s: Missing KVS file name\n\n"},
        OptionErrorCase{{"a", "b", "--kvs", "-"}, "Error: --kvs: Missing KVS file name\n\n"},
        OptionErrorCase{{"a", "b", "-x"}, "Error: -x: Missing KVS output file name\n\n"},
        OptionErrorCase{{"a", "b", "--EXPORT"}, "Error: --EXPORT: Missing KVS output file name\n\n"},
        OptionErrorCase{{"a", "b", "-b"}, "Error: -b: Missing bits per sample value\n\n"},
        OptionErrorCase{{"a", "b", "-r", "-1"}, "Error: -r: Missing sample rate value\n\n"},
        OptionErrorCase{{"a", "b", "-l"}, "Error: -l: Missing low latency value\n\n"},
        OptionErrorCase{{"a", "b", "--r128-target", "-23"},
                        "Error: --r128-target: Missing R128 target level (did you put a '-' before it? Remove "
                        "it!)\n\n"},
        OptionErrorCase{{"a", "b", "--r128-true-peak", "-1"},
                        "Error: --r128-true-peak: Missing R128 True Peak level (did you put a '-' before it? "
                        "Remove it!)\n\n"},
        OptionErrorCase{{"a", "b", "--r128-precision"}, "Error: --r128-precision: Missing R128 precision level\n\n"},
        OptionErrorCase{{"a", "b", "-w"}, "Error: -w: Missing web interface port number\n\n"},
        OptionErrorCase{{"a", "b", "-W"}, "Error: -W: Missing web interface whitelist\n\n"}));

// ---------------------------------------------------------------------------
// File names

TEST(CommandLineFileNames, ThirdFileNameIsRefused) {
    // The -q between the names must not be counted as a file name: two.wav is still the second
    // name and three.wav the third. It does not silence the error or the banner either.
    const auto r = run_kelvora({"one.wav", "-q", "two.wav", "three.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(contains(r.err, kBanner));
    EXPECT_TRUE(contains(r.err, "\n\nError: Zorvik Kelvora takes only 2 file names as arguments.\n"
                                "Input file name:  one.wav\n"
                                "Output file name: two.wav\n"
                                "Don't know what to do with 3rd file name: three.wav\n"
                                "\n" +
                                    kShortUsage));
}

// Having no file name at all is accepted only together with an export, as the export tests show.
// One single name is refused even then.
TEST(CommandLineFileNames, MissingFileNamesAreRefused) {
    const std::string message =
        "\n\nError: Missing file name(s)\n"
        "Zorvik Kelvora needs an input and an output file name. Use - for stdin or stdout.\n"
        "\n" +
        kShortUsage;
    // The last row gives - as the input name and also asks for an export. The export does not make
    // up for the absent output name, so the message is the same as for an empty command line.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"in.wav"}, {"-q"}, {"-", "-x", "s.kvs"}}) {
        const auto r = run_kelvora(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(contains(r.err, message)) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Accepted boundary values, checked on the export-only path (no audio).

TEST(CommandLineValues, BoundaryValuesAreAccepted) {
    kvtest::TempDir dir;
    // The limits themselves, matching the refused neighbours above: 32 and 32768 for the latency,
    // 200 for the sample rate, 1 and 65535 for the port. Some rows also combine options or repeat
    // one, which must not be an error.
    const std::vector<std::vector<std::string>> accepted = {
        {"-l", "32", "-r", "200"},        {"--lowlatency", "32768"},      {"--r128-target", "23"},
        {"-b", "32f", "-b", "32i"},       {"-w", "1"},                    {"--web", "65535", "-W", "10.0.0.1"},
        {"-1", "--r128-true-peak", "2", "--r128-precision", "0.5"},      {"--preset-do-not-disable-clocktime"},
        {"-v", "--silent", "-V"},
    };
    for (const auto& options : accepted) {
        std::vector<std::string> args = options;
        // With an export and no file names the program saves its settings and ends with status 0,
        // so each row runs to the end without needing audio input.
        args.push_back("-x");
        args.push_back(dir.file("s.kvs"));
        const auto r = run_kelvora(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(options) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// ---------------------------------------------------------------------------
// Export

TEST(CommandLineExport, ExportOnlyWritesSettingsAndExitsZero) {
    kvtest::TempDir dir;
    // The folder is new for this test, so the checks for leftover files further down cannot be
    // upset by an earlier run.
    const std::string path = dir.file("out.kvs");
    const auto r = run_kelvora({"-x", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(contains(r.err, "Skipping processing;\n"));
    EXPECT_TRUE(contains(r.err, "\nno preset or KVS file specified, using default settings\n\n"));
    EXPECT_TRUE(contains(r.err, "Saving current settings to " + path + "\n"));
    // Read only after the program has ended, when the export has to be complete on disk.
    const std::string text = kvtest::read_file(path);
    // Sections in byte order: the processing sections come first.
    EXPECT_TRUE(text.rfind("[Preset info]\n", 0) == 0 || contains(text, "\n[Preset info]\n")) << text;
    EXPECT_TRUE(contains(text, "Software name=Zorvik Kelvora\n"));
    EXPECT_TRUE(contains(text, "Contains Configuration=1\n"));
    // No side file with either suffix may stay behind next to the saved settings after a
    // successful export.
    EXPECT_FALSE(std::ifstream(path + ".NEW").good());
    EXPECT_FALSE(std::ifstream(path + ".bak").good());
}

TEST(CommandLineExport, UpperCaseFormNamesConfigurationAndReplacesOldFile) {
    kvtest::TempDir dir;
    const std::string path = dir.file("out.kvs");
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the program starts. The export therefore meets an existing file at its target
    // path.
    std::ofstream(path) << "old";
    const auto r = run_kelvora({"--EXPORT", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Saving current settings+configuration to " + path + "\n"));
    EXPECT_TRUE(contains(kvtest::read_file(path), "[Preset info]\n"));
    // Even though an old file was replaced here, no backup copy of it may remain.
    EXPECT_FALSE(std::ifstream(path + ".bak").good());
}

TEST(CommandLineExport, QuietExportPrintsNothing) {
    kvtest::TempDir dir;
    const auto r = run_kelvora({"-x", dir.file("q.kvs"), "-q"});
    EXPECT_EQ(r.status, 0);
    // Compared with the empty string, so the start-up text, the banner and the progress lines all
    // have to be absent. An option error with -q, in contrast, still prints the banner.
    EXPECT_EQ(r.err, "");
}

TEST(CommandLineExport, FailedExportExitsNonZero) {
    kvtest::TempDir dir;
    for (const char* option : {"-x", "-X"}) {
        // The parent folders are never created, so the target file cannot be opened for writing.
        const std::string path = dir.file("no/such/folder/out.kvs");
        const auto r = run_kelvora({option, path});
        // Any status other than 0 counts as a failure here; the exact number is deliberately left
        // open.
        EXPECT_NE(r.status, 0) << option;
        EXPECT_TRUE(contains(r.err, "Error: Settings could not be saved to " + path + "\n")) << r.err;
        // Even with -q the failure is reported.
        const auto q = run_kelvora({option, path, "-q"});
        EXPECT_NE(q.status, 0);
        EXPECT_TRUE(contains(q.err, "Error: Settings could not be saved"));
    }
}

// ---------------------------------------------------------------------------
// Presets as the program lists them (its factory preset table is still empty).

TEST(CommandLinePresets, ListingsAndUnknownNames) {
    // Each expected string is a part that has to appear somewhere in the output, not the whole
    // text.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    // A bare -p lists the categories with an explanation, while a value with an empty category
    // part, such as / or /dense, lists them in the form used for typing. A category without a
    // slash lists its presets. An unknown category is not reported as such: nocategory/dense gives
    // the same message as a name that is not found.
    const std::vector<Case> cases = {
        {{"a", "b", "-p"},
         {"\n\n-p: No preset name specified, listing all preset categories.\n\n"
          "Category: All\nCategory: BIMP\nCategory: Repair\nCategory: Processing\nCategory: Broadcasting\n\n"
          "To select a preset, specify the category name and the preset name, separated\n"
          "by a / . Preset names may be abbreviated, but must be unambiguous.\n"
          "For example: -p process shows all processing presets.\n"
          "             -p process/dense resolves to\n"}},
        {{"a", "b", "--preset", "/"},
         {"\n\n--preset: No preset name specified, listing all preset categories.\n\n"
          "  All/\n  BIMP/\n  Repair/\n  Processing/\n  Broadcasting/\n"}},
        {{"a", "b", "-p", "/dense"}, {"listing all preset categories.\n\n  All/\n"}},
        {{"a", "b", "-p", "process"}, {"\n\nPreset name not specified; listing all presets in category.\n"}},
        {{"a", "b", "-p", "process/dense"}, {"No preset found matching dense. Aborting.\n"}},
        {{"a", "b", "-p", "nocategory/dense"}, {"No preset found matching dense. Aborting.\n"}},
    };
    for (const Case& c : cases) {
        const auto r = run_kelvora(c.args);
        // Listings count as a refusal too: the run ends with status 1 without touching the two
        // files named.
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_TRUE(r.out.empty());
        for (const std::string& e : c.expected) EXPECT_TRUE(contains(r.err, e)) << r.err;
    }
}

// Help and option errors are answered before the presets are read; the order
// on the line still decides which one answers, and the console text is the
// same whichever comes first.
TEST(CommandLinePresets, FirstOfPresetsHelpAndErrorsAnswers) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string answer;   // follows the start-up text and the banner
        std::string absent;   // from an option further on
    };
    const std::string unknown = "\n\nError: Unknown option --foo specified\n\n" + kShortUsage;
    const std::string listing = "\n\nPreset name not specified; listing all presets in category.\n";
    // The rows come in pairs with the options swapped: --foo before -p gives the option error,
    // --foo after it gives the listing. In the last row the preset name is expected to match, so
    // -p does not end the run and the unknown option behind it answers.
    const std::vector<Case> cases = {
        {{"a", "b", "--foo", "-p", "process"}, 1, unknown, "listing"},
        {{"a", "b", "-h", "-p", "process"}, 0, "\n\nUsage:\n", "listing"},
        {{"a", "b", "-p", "process", "--foo"}, 1, listing, "Unknown option"},
        {{"a", "b", "-p", "process", "-h"}, 1, listing, "Usage:"},
        {{"a", "b", "-p", "Processing/Kelvora defaults", "--foo"}, 1, unknown, "Aborting"},
    };
    for (const Case& c : cases) {
        const auto r = run_kelvora(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_TRUE(r.out.empty());
        ASSERT_EQ(r.err.rfind(kStartup + kBanner, 0), 0u) << r.err;
        const size_t banner_end = r.err.find('\n');
        // Compares only as many characters as the answer has, starting right behind the banner.
        // The answer must therefore come first, while more text may follow it, as the rest of the
        // help does.
        EXPECT_EQ(r.err.compare(banner_end, c.answer.size(), c.answer), 0) << r.err;
        // Proves that the later option was not answered as well.
        EXPECT_FALSE(contains(r.err, c.absent)) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Parsing in the program's own process: what the values become.

std::string read_back(std::FILE* f) {
    // A C stream that was written to must be flushed or repositioned before it is read. The rewind
    // then starts at the first byte, since the position is at the end after writing.
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // The stream stays open; closing it is left to the caller.
    return text;
}

// The result of one direct call of the parser. A status of -1 means the line was accepted and the
// program would go on; other values are exit statuses. The line is worth checking only when it was
// accepted, apart from tests that expect it to hold no presets.
struct Parsed {
    int status;
    CommandLine line;
    std::string console;
};

// Calls the parser without starting a process, so the tests can look at the values themselves.
// Without a store the line is parsed against an empty one that lives only for this call.
Parsed parse(std::vector<std::string> args, PresetStore* store = nullptr) {
    PresetStore empty_store;
    UserRights rights;
    std::vector<const char*> argv = {"kelvora"};
    // The pointers refer to the strings in args, which is a copy owned by this function and is not
    // changed any more, so they stay valid during the call. No null pointer closes the array; the
    // count alone marks its end.
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed p;
    std::FILE* console = std::tmpfile();
    p.status = parse_command_line(static_cast<int>(argv.size()), argv.data(), store ? *store : empty_store, rights,
                                  p.line, console);
    p.console = read_back(console);
    std::fclose(console);
    return p;
}

TEST(CommandLineParse, ValuesAndOrder) {
    // File names are scattered between the options to show that only their order among themselves
    // matters. The - in the middle is the second one and becomes the output path.
    const Parsed p = parse({"-r", "48000", "in.wav", "-b", "24", "-l", "32768", "-", "--r128-target", "23",
                            "--r128-true-peak", "2", "--r128-precision", "0.25", "-w", "8080", "-W", "10.1.1.1",
                            "-s", "a.kvs", "--kvs", "b.kvs", "-X", "x.kvs", "-x", "y.kvs", "-1"});
    ASSERT_EQ(p.status, -1) << p.console;
    EXPECT_TRUE(p.console.empty());
    const RunOptions& o = p.line.options;
    EXPECT_EQ(o.input_path, "in.wav");
    EXPECT_EQ(o.output_path, "-");
    // Exact comparison works because 48000, 23, 2 and 0.25 can all be held in a float without
    // rounding.
    EXPECT_EQ(o.sample_rate, 48000.0f);
    EXPECT_EQ(o.bits_per_sample, 24);
    EXPECT_FALSE(o.float_samples);
    EXPECT_TRUE(o.sample_format_given);
    EXPECT_EQ(o.io_block_size, 32768);
    // 32768 is also the default block size, so this flag is what shows that -l was seen: it is
    // false when the option is not given.
    EXPECT_TRUE(o.flush_after_write);
    // Levels are typed without their minus sign and stored negated: 23 becomes -23 and 2 becomes
    // -2. The target equals its default, whereas the true peak differs from the default of -1.
    EXPECT_EQ(o.r128_target, -23.0f);
    EXPECT_EQ(o.r128_true_peak, -2.0f);
    EXPECT_EQ(o.r128_precision, 0.25f);
    EXPECT_TRUE(o.r128);
    EXPECT_EQ(o.web_port, 8080);
    EXPECT_EQ(o.whitelist, "10.1.1.1");
    EXPECT_EQ(o.settings_path, "b.kvs");  // the later one wins
    EXPECT_EQ(o.export_path, "y.kvs");
    // -X came first and -x second. The later option replaces the flag together with the path, so
    // the earlier request for the configuration does not stick.
    EXPECT_FALSE(o.export_with_configuration);
}

TEST(CommandLineParse, DefaultsAndSampleFormats) {
    const Parsed d = parse({"a", "b"});
    ASSERT_EQ(d.status, -1);
    EXPECT_EQ(d.line.options.sample_rate, 44100.0f);
    EXPECT_EQ(d.line.options.bits_per_sample, 16);
    // Tells a default of 16 bits apart from an explicit -b, which the number alone could not do.
    EXPECT_FALSE(d.line.options.sample_format_given);
    EXPECT_EQ(d.line.options.io_block_size, 32768);
    EXPECT_FALSE(d.line.options.flush_after_write);
    EXPECT_EQ(d.line.options.r128_target, -23.0f);
    EXPECT_EQ(d.line.options.r128_true_peak, -1.0f);
    // -1 stands for no web port given; it cannot clash with a real one because accepted ports
    // start at 1.
    EXPECT_EQ(d.line.options.web_port, -1);

    const Parsed f = parse({"a", "b", "-b", "32f"});
    EXPECT_EQ(f.line.options.bits_per_sample, 32);
    EXPECT_TRUE(f.line.options.float_samples);
    // The second format has to clear the float flag set by the first. Both have 32 bits, so only
    // the flag reveals a leftover.
    const Parsed i = parse({"a", "b", "-b", "32f", "--bitspersample", "32i"});
    EXPECT_EQ(i.line.options.bits_per_sample, 32);
    EXPECT_FALSE(i.line.options.float_samples);
    const Parsed x = parse({"-X", "x.kvs"});
    EXPECT_EQ(x.status, -1);
    EXPECT_TRUE(x.line.options.export_with_configuration);
    // An export line without file names is accepted, and this count of 0 is how it differs from a
    // line with files to process.
    EXPECT_EQ(x.line.options.file_names, 0);
}

TEST(CommandLineParse, ContainsNocase) {
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    };
    // An empty pattern matches any text, even an empty one, and a pattern longer than the text
    // never matches. The last row differs in one byte outside ASCII and must not match: such bytes
    // are compared as they are, without case folding.
    const Case cases[] = {
        {"Processing", "process", true}, {"Processing", "SING", true}, {"Repair", "a", true},
        {"BIMP", "bimp", true},          {"All", "", true},            {"", "", true},
        {"Repair", "x", false},          {"All", "Alll", false},       {"\xc3\xa4", "\xc3\x84", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains_nocase(c.text, c.pattern), c.expected) << c.text << "/" << c.pattern;
}

// ---------------------------------------------------------------------------
// Preset matching on a store with a few factory presets.

// A factory preset that holds settings of the given category pages.
std::unique_ptr<PresetEntry> factory_preset(const std::string& name, std::vector<int32_t> pages, uint8_t factory = 1) {
    auto e = std::make_unique<PresetEntry>();
    // Init gets 0 for a factory preset and -1 for one from a user's folder.
    e->Init(factory ? 0 : -1);
    // A factory preset has its plain name as path, which is why the tests expect paths like Dense.
    // A user preset gets a file path instead.
    e->SetPath(factory ? name.c_str() : ("/presets/" + name + ".kvs").c_str());
    e->SetName(name.c_str());
    // The held pages go in first, with the value 1. A held page that is also a category page then
    // appears a second time with 0 from the loop below, and the matching tests expect it to count
    // as held all the same.
    for (int32_t page : pages) e->contents.emplace_back(page, 1);
    // A preset read from its file states every category page; the pages it
    // does not hold are stated as not contained.
    for (int32_t c = 0; c < kPresetCategoryCount; ++c) e->contents.emplace_back(preset_category_page(c), 0);
    return e;
}

void add_preset(PresetStore& store, std::unique_ptr<PresetEntry> e) {
    // The raw pointer must be taken before the next line, because moving from e leaves it null.
    // The entry itself stays at its address on the heap, so the pointer remains usable after the
    // ownership has moved.
    store.sortedList.push_back(e.get());
    store.allEntries.push_back(std::move(e));
}

// GoogleTest makes a new fixture object for each test, so a test may remove entries from the store
// without affecting the others.
class PresetMatching : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of these calls is the order in the listings and fixes the positions used for
        // erasing later: Dense is 0, Dense Loud 1, User Dense 6 and Hidden 7.
        add_preset(store, factory_preset("Dense", {ID_SUBLEVEL_TOP2}));
        add_preset(store, factory_preset("Dense Loud", {ID_SUBLEVEL_TOP2}));
        // Holds pages of two categories, so it is found under both Processing and Broadcasting.
        add_preset(store, factory_preset("Soft", {ID_SUBLEVEL_TOP2, ID_SUBLEVEL_SIGNAL}));
        add_preset(store, factory_preset("x", {ID_SUBLEVEL_TOP1}));
        add_preset(store, factory_preset("Declip", {ID_SUBLEVEL_TOP1}));
        add_preset(store, factory_preset("Bimp One", {ID_SUBLEVEL_BIMP}));
        // A preset file of the user's preset folder takes part too.
        add_preset(store, factory_preset("User Dense", {ID_SUBLEVEL_TOP2}, 0));
        // A page stated as not contained does not count.
        auto stated = factory_preset("Hidden", {});
        // Leaves the preset with no held page at all. It shows up under All but must not appear
        // under Processing.
        stated->contents.emplace_back(ID_SUBLEVEL_TOP2, 0);
        add_preset(store, std::move(stated));
    }

    Parsed run(std::vector<std::string> args) { return parse(std::move(args), &store); }

    PresetStore store;
};

TEST_F(PresetMatching, ExactNameWinsOverSubstring) {
    // proc occurs in one category name only. Dense is part of three preset names there, but the
    // exact name settles it, so this is not ambiguous.
    const Parsed p = run({"a", "b", "-p", "proc/Dense"});
    ASSERT_EQ(p.status, -1) << p.console;
    ASSERT_EQ(p.line.presets.size(), 1u);
    // Categories are numbered in listing order from 0: All, BIMP, Repair, Processing,
    // Broadcasting.
    EXPECT_EQ(p.line.presets[0].category, 3);
    EXPECT_EQ(p.line.presets[0].factory, 1);
    EXPECT_STREQ(p.line.presets[0].path, "Dense");
}

TEST_F(PresetMatching, SubstringMatchIgnoresCase) {
    // Two preset options on one line add up, in the order given. LOUD is found only in Dense Loud,
    // and clip only in Declip.
    const Parsed p = run({"a", "b", "-p", "Processing/LOUD", "--preset", "repair/clip"});
    ASSERT_EQ(p.status, -1) << p.console;
    ASSERT_EQ(p.line.presets.size(), 2u);
    EXPECT_STREQ(p.line.presets[0].path, "Dense Loud");
    EXPECT_EQ(p.line.presets[1].category, 2);
    EXPECT_STREQ(p.line.presets[1].path, "Declip");
}

TEST_F(PresetMatching, AmbiguousMatches) {
    struct Case {
        const char* value;
        const char* match1;
        const char* match2;
    };
    // "a" is in All, Repair and Broadcasting: x is found in All and again in Repair.
    const Case cases[] = {
        {"a/x", "All/x", "Repair/x"},
        {"process/dens", "Processing/Dense", "Processing/Dense Loud"},
        {"/Soft", nullptr, nullptr},  // an empty category part lists the categories instead
        {"ing/Soft", "Processing/Soft", "Broadcasting/Soft"},
    };
    for (const Case& c : cases) {
        const Parsed p = run({"a", "b", "-p", c.value});
        EXPECT_EQ(p.status, 1) << c.value;
        // The row with an empty category part has no match texts, so only its status is checked.
        // Going on would build a string from a null pointer.
        if (!c.match1) continue;
        EXPECT_TRUE(contains(p.console, "\n\nPreset name is ambiguous. Use -p without arguments to get a list of "
                                        "allowed presets. Aborting.\nMatch 1: " +
                                            std::string(c.match1) + "\nMatch 2: " + c.match2 + "\n"))
            << c.value << "\n"
            << p.console;
    }
}

TEST_F(PresetMatching, ListingShowsThePresetsOfEachMatchingCategory) {
    const Parsed p = run({"a", "b", "-p", "process"});
    EXPECT_EQ(p.status, 1);
    // The four lines are searched as one piece, which fixes their order and leaves no room for
    // another preset between them.
    EXPECT_TRUE(contains(p.console, "Preset name not specified; listing all presets in category.\n"
                                    "  Processing/Dense\n  Processing/Dense Loud\n  Processing/Soft\n"
                                    "  Processing/User Dense\n"))
        << p.console;
    EXPECT_FALSE(contains(p.console, "Hidden"));

    // "r" is in Repair, Processing and Broadcasting; All lists every factory preset.
    const Parsed all = run({"a", "b", "-p", "all"});
    // All takes every entry of the store, including the user preset and Hidden, which holds no
    // page of its own.
    EXPECT_TRUE(contains(all.console, "  All/Dense\n  All/Dense Loud\n  All/Soft\n  All/x\n  All/Declip\n"
                                      "  All/Bimp One\n  All/User Dense\n  All/Hidden\n"))
        << all.console;
}

// After both removals Processing contains Dense and Soft, so dense from the example text can only
// mean Dense and the resolved name is printed.
TEST_F(PresetMatching, CategoryListingShowsTheExample) {
    // With "Dense Loud" or "User Dense" in the list the example's substring
    // match is ambiguous.
    store.sortedList.erase(store.sortedList.begin() + 6);
    // The higher position has to go first. If position 1 were removed before, User Dense would
    // move down to 5 and erasing position 6 would take out Hidden instead. The entries stay owned
    // by allEntries; only the sorted list becomes shorter.
    store.sortedList.erase(store.sortedList.begin() + 1);
    const Parsed p = run({"a", "b", "-p"});
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(contains(p.console, "             -p process/dense resolves to\n               Processing/Dense\n"))
        << p.console;
}

// A real preset folder: a user preset by its name or file name, a built-in
// one by its exact name, unknown names and paths refused.
TEST(PresetSelection, UserAndBuiltInPresetsFromTheStore) {
    kvtest::TempDir dir;
    {
        // The inner block closes the file, so its contents are on disk before the store is used.
        std::ofstream f(dir.file("Morning.kvs"));
        // The name inside the file differs from the file name on purpose, so the cases can tell a
        // match by one from a match by the other.
        f << "[Preset info]\nName=Morning show\nContains Processing=1\nDate=100\n";
    }
    PresetStore store;
    // The folder is stored with a closing slash. snprintf limits the write to the size of the
    // array.
    std::snprintf(store.folder, sizeof store.folder, "%s/", dir.path().c_str());
    store.RegisterBuiltIns();
    struct Case {
        const char* value;
        int status;
        uint8_t factory;
        std::string path;
        const char* message;
    };
    // The first slash separates the category from the preset name, so in all/sub/Morning.kvs the
    // name is sub/Morning.kvs. A slash or backslash left in the name is refused with its own
    // message, even where the path would stay inside the folder. Both the display name and the
    // file name lead to the same path.
    const Case cases[] = {
        {"all/Morning show", -1, 0, dir.file("Morning.kvs"), ""},
        {"all/Morning.kvs", -1, 0, dir.file("Morning.kvs"), ""},
        {"all/00002_Kelvora_Processing_Defaults.kvs", -1, 1, "00002_Kelvora_Processing_Defaults.kvs", ""},
        {"all/No such preset", 1, 0, "", "No preset found matching No such preset. Aborting.\n"},
        {"all/../Morning.kvs", 1, 0, "", "is not allowed"},
        {"all/x\\Morning.kvs", 1, 0, "", "is not allowed"},
        {"all/sub/Morning.kvs", 1, 0, "", "is not allowed"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse({"a", "b", "-p", c.value}, &store);
        EXPECT_EQ(p.status, c.status) << c.value << "\n" << p.console;
        if (c.status == -1) {
            ASSERT_EQ(p.line.presets.size(), 1u) << c.value;
            EXPECT_EQ(p.line.presets[0].factory, c.factory) << c.value;
            EXPECT_EQ(std::string(p.line.presets[0].path), c.path) << c.value;
        } else {
            // A refused value must leave nothing behind in the list of chosen presets.
            EXPECT_TRUE(p.line.presets.empty()) << c.value;
            EXPECT_TRUE(contains(p.console, c.message)) << c.value << "\n" << p.console;
        }
    }
}

TEST_F(PresetMatching, NoMatchAndTooManyPresets) {
    // Three presets of the store contain dense, but none of them holds the BIMP page, so the
    // category filter leaves no candidate.
    const Parsed none = run({"a", "b", "-p", "bimp/dense"});
    EXPECT_EQ(none.status, 1);
    // The whole console text is compared: when the parser is called directly, neither the start-up
    // text nor the banner comes before the message.
    EXPECT_EQ(none.console, "No preset found matching dense. Aborting.\n");

    std::vector<std::string> args = {"a", "b"};
    // The same preset is repeated on purpose. Duplicates are kept, so 32 options give 32 entries
    // and exactly fill the limit.
    for (int i = 0; i < 32; ++i) {
        args.push_back("-p");
        args.push_back("processing/Dense");
    }
    const Parsed full = run(args);
    EXPECT_EQ(full.status, -1);
    EXPECT_EQ(full.line.presets.size(), 32u);

    args.push_back("-p");
    // The extra preset is a valid one with a single match, so the refusal can only come from the
    // count of 33.
    args.push_back("repair/x");
    const Parsed over = run(args);
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.console, "Too many presets given, maximum is 32. Aborting.\n");
}

// ---------------------------------------------------------------------------
// The program-wide objects made before main.

TEST(StaticStartup, EditionFlagsFromMarkerFiles) {
    struct Case {
        std::vector<std::string> markers;
        bool vek, dulm, dulm2, dulm4, plain;
        float default_rate;
    };
    // Either numbered marker also switches on the general dulm flag, and with it the default rate
    // rises to 48000. The vek marker alone leaves the rate at 44100. The plain flag is true only
    // when none of the others is.
    const Case cases[] = {
        {{}, false, false, false, false, true, 44100.0f},
        {{".kv.dulm4"}, false, true, false, true, false, 48000.0f},
        {{".kv.dulm2", ".kv.vek"}, true, true, true, false, false, 48000.0f},
        {{".kv.vek"}, true, false, false, false, false, 44100.0f},
    };
    for (const Case& c : cases) {
        {
            // The markers are looked for in the working directory, so each case gets its own and
            // cannot see those of another.
            kvtest::ScopedWorkDir dir;
            for (const std::string& m : c.markers) std::ofstream(m) << "";
            // The flags are program-wide and are set by this call. It has to come after the marker
            // files exist and before the instance is built, because the default rate depends on
            // it.
            read_edition_flags();
            EXPECT_EQ(edition_vek, c.vek);
            EXPECT_EQ(edition_dulm, c.dulm);
            EXPECT_EQ(edition_dulm2, c.dulm2);
            EXPECT_EQ(edition_dulm4, c.dulm4);
            EXPECT_EQ(edition_plain, c.plain);
            engine_globals_acquire();
            {
                // The inner block destroys the instance before the engine globals are released, so
                // they are held for its whole life.
                Instance instance;
                ASSERT_TRUE(instance.Build(InstanceBuildOptions()));
                EXPECT_EQ(instance.par_set->input_rate, c.default_rate) << testing::PrintToString(c.markers);
            }
            engine_globals_release();
        }
        kvtest::ScopedWorkDir clean;
        // Reads the flags again in a folder without markers, which returns them to the plain
        // edition. Otherwise the last case would leak into the tests that follow.
        read_edition_flags();
    }
}

TEST(StaticStartup, TablesAndApplicationObject) {
    // Row 0 holds the formulas at h = 0.
    const float t1_row0[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    const float t5_row0[8] = {0, 0, 1, 1, 1, 1, 1, 0};
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(osc_table_t1[0][j], t1_row0[j], 1e-7) << j;
        EXPECT_NEAR(osc_table_t5[0][j], t5_row0[j], 1e-7) << j;
    }
    // Row 512 is an eighth of the fundamental's period: sin(pi/4), sin(pi/2), ...
    const double h = 512.0 / 4096.0;
    // h is 0.125 here, so the first value is sin(pi/4), about 0.7071, and the cosine of the third
    // harmonic is cos(3 pi/4), about -0.7071.
    EXPECT_NEAR(osc_table_t2[512][0], std::sin(2 * M_PI * h), 1e-7);
    EXPECT_NEAR(osc_table_t3[512][2], std::cos(6 * M_PI * h), 1e-7);
    EXPECT_NEAR(osc_table_t1c[512], std::cos(6 * M_PI * h), 1e-7);
    // Row 16385 lies one step past four full periods of the fundamental. The fourth harmonic has
    // then made 16 whole turns, and what remains is sin(8 pi/4096), about 0.00614. The tolerance
    // is wider because the angle is much larger.
    EXPECT_NEAR(osc_table_t4[16385][6], std::sin(8 * M_PI * 16385.0 / 4096.0), 1e-6);
    // Wrapped in a string so that the characters are compared and not the addresses.
    EXPECT_EQ(std::string(web_structure_file), "SA.json");
    EXPECT_EQ(web_overview_file, nullptr);
    EXPECT_GT(interpolator_norm_a, 0.0f);
    EXPECT_EQ(interpolator_norm_a, interpolator_norm_b);

    // The random table: the generator's sequence after srand(0), in [-0.45, 0.45).
    ASSERT_NE(application, nullptr);
    // These are hard assertions because the lines below go through the pointers.
    ASSERT_NE(application->default_instance, nullptr);
    ASSERT_NE(application->scheduler_thread, nullptr);
    // The thread object exists from start-up, but it must not be running yet.
    EXPECT_FALSE(application->scheduler_thread->started.load());
    // Restarts the generator so that the loop draws the same numbers again. Nothing else may call
    // rand between here and the end of the loop, or every later entry would be compared with the
    // wrong number.
    std::srand(0);
    for (int i = 0; i < kRandomTableSize; ++i) {
        const float expected = random_table_value(std::rand());
        // Exact equality is right here, because the expected value goes through the same
        // conversion. A hard assertion stops at the first difference and does not report the rest
        // of the table.
        ASSERT_EQ(application->random_table[i], expected) << i;
        ASSERT_GE(application->random_table[i], -0.45f);
        ASSERT_LT(application->random_table[i], 0.45f);
    }
    // This is the float closest to -0.45, so an input of 0 gives the lower limit itself, which is
    // why the range check above includes it.
    EXPECT_EQ(random_table_value(0), -0.449999988f);
    EXPECT_NEAR(random_table_value(32767), 0.45f, 1e-4);
}

}  // namespace
