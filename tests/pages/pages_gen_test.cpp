// The checker of data/pages: a refused data file stops it before anything is
// written (no group source from a half-checked set of files), row names of
// hooks must be registered, and @dup excuses exactly the pair it declares.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A copy of data/pages with one extra group whose file is `tsv`, run through
// pages_gen; returns its exit code and its messages in `messages`.
struct GenRun {
    kvtest::TempDir dir;
    int exit_code = -1;
    std::string messages;

    explicit GenRun(const std::string& tsv) {
        const std::string data = dir.file("data"), out = dir.file("out");
        fs::copy(KV_PAGES_DATA_DIR, data);
        fs::create_directory(out);
        std::ofstream(data + "/groups.txt", std::ios::app) << "extra_group\n";
        std::ofstream(data + "/extra_group.tsv") << tsv;
        const std::string command = std::string("'") + KV_PAGES_GEN + "' '" + KV_IDENTIFIERS_TSV + "' '" + data +
                                    "' '" + out + "' '" + KV_PAGES_SRC_DIR + "' 2>'" + dir.file("messages") + "'";
        const int status = std::system(command.c_str());
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        messages = read_file(dir.file("messages"));
    }
    bool Wrote(const std::string& name) const { return fs::exists(dir.file("out/" + name)); }
};

// Two monitor-style switches that share a (section, long name) pair.
std::string two_switches(const std::string& dup_line, const std::string& hook) {
    return "@group extra_group\n@count 2\n" + dup_line +
           "0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXgOne\tStereo\tTwin\tOne\t-\t-\t-\t" + hook + "\tP.bandpass_hear\n"
           "1\tPARAM_StereoLimitAzimuth\tBoolWidget\tXgTwo\tStereo\tTwin\tTwo\t-\t-\t-\t-\tP.bandpass_hear\n";
}

TEST(PagesGen, RefusedFileWritesNoSourceAtAll) {
    struct Case {
        const char* what;
        std::string tsv;
        const char* message;
    };
    const Case cases[] = {
        {"undeclared duplicate pair", two_switches("", "-"), "is used twice"},
        {"unregistered hook", two_switches("@dup \"Stereo\" \"Twin\"\n", "hook=no_such_hook"),
         "hook no_such_hook is not registered"},
        {"wrong column count", "@group extra_group\n@count 0\n0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\n",
         "12 TAB-separated columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GenRun run(c.tsv);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.messages.find(c.message), std::string::npos) << run.messages;
        EXPECT_NE(run.messages.find("extra_group.tsv:"), std::string::npos) << run.messages;
        // Neither the faulty group nor the groups checked before it.
        for (const char* name : {"extra_group.cpp", "phase_effects.cpp", "pages_groups.cpp", "pages_options.cpp"})
            EXPECT_FALSE(run.Wrote(name)) << name;
    }
}

TEST(PagesGen, DeclaredDuplicateIsAcceptedAndListed) {
    GenRun run(two_switches("@dup \"Stereo\" \"Twin\"\n", "-"));
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_TRUE(run.Wrote("extra_group.cpp"));
    const std::string groups = read_file(run.dir.file("out/pages_groups.cpp"));
    EXPECT_NE(groups.find("\"Stereo|Twin\""), std::string::npos);
    // A declaration for one pair does not excuse another.
    GenRun other(two_switches("@dup \"Stereo\" \"Other\"\n", "-"));
    EXPECT_EQ(other.exit_code, 1);
}

// The creator takes a loop row's identifier and printed band numbers from
// what the generated code passes it: every enclosing loop's stride and first
// printed number must reach it, as the checker counted them.
TEST(PagesGen, NestedLoopsPassStridesAndFirstNumbersToTheCreator) {
    GenRun run("@group extra_group\n@count 4\n@loop r 2 stride=10 num=3\n@loop c 2\n"
               ".\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXg%d%d\tStereo\tCell %d %d\tCell\t-\t-\t-\t-\t-\n"
               "@end\n@end\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    EXPECT_NE(code.find("{r, c, 0}, 0 + 10 * r + 1 * c, {3, 1, 1}"), std::string::npos) << code;
}

// Records that share a text are told apart by "text|settings name": a section
// cell naming the second record gives the rows its settings name and the
// shared text, and the same long name under both is no duplicate.
TEST(PagesGen, SectionRecordsSharingATextAreNamedWithTheirSettingsName) {
    GenRun run("@group extra_group\n@count 2\n"
               "0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXgOne\tClipper\tTwin\tOne\t-\t-\t-\t-\t-\n"
               "1\tPARAM_StereoLimitAzimuth\tBoolWidget\tXgTwo\tClipper|Lossy compression output optimization"
               "\tTwin\tTwo\t-\t-\t-\t-\t-\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    EXPECT_NE(code.find("\"Lossy compression output optimization\""), std::string::npos) << code;
    EXPECT_EQ(code.find("\"Clipper|"), std::string::npos) << code;
    // A text that names no record is still refused.
    GenRun bad("@group extra_group\n@count 1\n"
               "0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXgOne\tClipper|No such record\tTwin\tOne\t-\t-\t-\t-\t-\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.messages.find("is not in data/pages/sections.tsv"), std::string::npos) << bad.messages;
}

}  // namespace
