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
           "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tStereo\tTwin\tOne\t-\t-\t-\t" + hook + "\tP.bandpass_hear\n"
           "1\tID_SAVE_PROCESSING\tBoolWidget\tXgTwo\tStereo\tTwin\tTwo\t-\t-\t-\t-\tP.bandpass_hear\n";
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
        {"wrong column count", "@group extra_group\n@count 0\n0\tID_SAVE_REPAIR\tBoolWidget\n",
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
               ".\tID_SAVE_REPAIR\tBoolWidget\tXg%d%d\tStereo\tCell %d %d\tCell\t-\t-\t-\t-\t-\n"
               "@end\n@end\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    EXPECT_NE(code.find("{r, c, 0}, 0 + 10 * r + 1 * c, {3, 1, 1}"), std::string::npos) << code;
}

// Status lines and displays of the repair pages and the document flags: a
// StringWidget row is accepted without a key (a display) and takes its length
// from cap=; nodoc and readonly are known flags; a misspelt one is refused.
TEST(PagesGen, StringRowsAndDocumentFlags) {
    GenRun run("@group extra_group\n@count 3\n"
               "0\tID_SAVE_REPAIR\tStringWidget\t-\tStereo\t-\tStatus\t-\t-\t%s\tcap=64;nodoc;readonly\t-\n"
               "1\tID_SAVE_PROCESSING\tAzimuthWidget\t-\tStereo\t-\t\"\"\t-\t-\t-\tbypass\t-\n"
               "2\tID_SAVE_AUDIO\tDcWaveWidget\t-\tStereo\t-\t\"\"\t-\t-\t-\thidewhendisabled\t-\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    EXPECT_NE(code.find("PageKind::String"), std::string::npos) << code;
    EXPECT_NE(code.find("walk.Take<StringWidget>"), std::string::npos) << code;
    EXPECT_NE(code.find("PageKind::DcWave"), std::string::npos) << code;
    GenRun bad("@group extra_group\n@count 1\n"
               "0\tID_SAVE_REPAIR\tStringWidget\t-\tStereo\t-\tStatus\t-\t-\t%s\tnodocs\t-\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.messages.find("unknown flag 'nodocs'"), std::string::npos) << bad.messages;
}

// Records that share a text are told apart by "text|settings name": a section
// cell naming the second record gives the rows its settings name and the
// shared text, and the same long name under both is no duplicate.
TEST(PagesGen, SectionRecordsSharingATextAreNamedWithTheirSettingsName) {
    GenRun run("@group extra_group\n@count 2\n"
               "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tClipper\tTwin\tOne\t-\t-\t-\t-\t-\n"
               "1\tID_SAVE_PROCESSING\tBoolWidget\tXgTwo\tClipper|Lossy compression output optimization"
               "\tTwin\tTwo\t-\t-\t-\t-\t-\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    EXPECT_NE(code.find("\"Lossy compression output optimization\""), std::string::npos) << code;
    EXPECT_EQ(code.find("\"Clipper|"), std::string::npos) << code;
    // A text that names no record is still refused.
    GenRun bad("@group extra_group\n@count 1\n"
               "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tClipper|No such record\tTwin\tOne\t-\t-\t-\t-\t-\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.messages.find("is not in data/pages/sections.tsv"), std::string::npos) << bad.messages;
}

}  // namespace

// Digit fields, lists of rows and the program's fixed option lists: a
// HexWidget/DecWidget needs digits=, is a setting with key and long name or a
// display with neither (never one of the two); a status switch without key is
// a display; opts= may name a list of data/option_lists.tsv.
TEST(PagesGen, DigitFieldsListManagersAndFixedOptionLists) {
    GenRun run("@group extra_group\n@count 5\n"
               "0\tID_SAVE_REPAIR\tHexWidget\tXgHex\tStereo\tXg hex code\tCode\t-\t-\t%llX\tdigits=4\t-\n"
               "1\tID_SAVE_PROCESSING\tDecWidget\t-\tStereo\t-\tCount\t-\t-\t%d\tdigits=10;readonly\t-\n"
               "2\tID_SAVE_AUDIO\tBoolWidget\t-\tStereo\t-\tConnected\t-\t-\t-\tstatus\t-\n"
               "3\tID_SAVE_AUDIOFM\tEnumWidget\tXgMode\tStereo\tXg mode\tMode\t-\t-\t-\topts=opt_uecp_mode\t-\n"
               "4\tID_SAVE_ALLSETTINGS\tListManagerWidget\tXgRows\tStereo\tXg rows\tRows\t1..9\t-\t-\tr=127\t-\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    for (const char* text : {"walk.Take<HexWidget>", "walk.Take<DecWidget>", "walk.Take<ListManagerWidget>"})
        EXPECT_NE(code.find(text), std::string::npos) << text;
    struct Case {
        const char* row;
        const char* message;
    };
    const Case bad[] = {
        {"0\tID_SAVE_REPAIR\tHexWidget\tXgHex\tStereo\tXg hex code\tCode\t-\t-\t%llX\t-\t-\n", "need digits=N"},
        {"0\tID_SAVE_REPAIR\tHexWidget\tXgHex\tStereo\t-\tCode\t-\t-\t%llX\tdigits=2\t-\n", "both a key and a long name"},
        {"0\tID_SAVE_REPAIR\tBoolWidget\t-\tStereo\t-\tConnected\t-\t-\t-\t-\t-\n", "needs a key and a long name"},
        {"0\tID_SAVE_REPAIR\tEnumWidget\tXgMode\tStereo\tXg mode\tMode\t-\t-\t-\topts=opt_no_such_list\t-\n",
         "option list opt_no_such_list"},
    };
    for (const Case& c : bad) {
        GenRun refused(std::string("@group extra_group\n@count 1\n") + c.row);
        EXPECT_EQ(refused.exit_code, 1) << c.row;
        EXPECT_NE(refused.messages.find(c.message), std::string::npos) << refused.messages;
    }
}

// A bound field is a field of exactly one of the three records: S (the
// settings record), P (its page fields) or C (the pages' own values); the
// generated steps load and store it as written.
TEST(PagesGen, BoundFieldNamesOneOfTheThreeRecords) {
    const std::string head =
        "@group extra_group\n@count 1\n0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tStereo\tXg one\tOne\t-\t-\t-\t-\t";
    GenRun run(head + "C.rds.pin_on\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    for (const char* text : {"pass_fields::load(w, C.rds.pin_on)", "pass_fields::store(w, C.rds.pin_on)"})
        EXPECT_NE(code.find(text), std::string::npos) << text;
    for (const char* field : {"bandpass_hear", "P.repair.pnr_hear[C.rds.pin_on]"}) {
        GenRun refused(head + field + "\n");
        EXPECT_EQ(refused.exit_code, 1) << field;
        EXPECT_NE(refused.messages.find("must name a field of exactly one of S"), std::string::npos) << refused.messages;
    }
}

// A field of S is reached through the group's field source, the only
// generated source that includes the settings record (so that a module header
// edit rebuilds it and not the walks): the walk, the creator and the manifest
// call the row's access function with the loop indexes. A flag that reads a
// field of S is refused, since the walk cannot see the record's members.
TEST(PagesGen, FieldsOfTheSettingsRecordAreReachedThroughTheFieldSource) {
    GenRun run("@group extra_group\n@count 3\n"
               "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tStereo\tXg one\tOne\t-\t-\t-\t-\tS.declipper.declipper_on\n"
               "@loop i 2\n"
               ".\tID_SAVE_AUDIO,ID_SAVE_AUDIOFM\tIntWidget\tXgBand%d\tStereo\tXg band %d\tBand\t0..9\t-\t-\t-\t"
               "S.auto_eq.compressor.monitor_band[i]\n"
               "@end\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    const std::string fields = read_file(run.dir.file("out/extra_group_fields.cpp"));
    EXPECT_EQ(code.find("settings_record.h"), std::string::npos) << code;
    // The row descriptor keeps the cell's text; no code names the field.
    for (const char* text : {"(w, S.", "static_cast<double>(S.", ", S.auto_eq"})
        EXPECT_EQ(code.find(text), std::string::npos) << text;
    EXPECT_NE(fields.find("#include \"chain/settings_record.h\""), std::string::npos) << fields;
    for (const char* text : {"load_via(page_fields_extra_group::f0, S, w, 0, 0, 0)",
                             "store_via(page_fields_extra_group::f1, S, w, i, 0, 0)",
                             "start_via(page_fields_extra_group::f1, S, i, 0, 0)", "manifest_via(page_fields_extra_group::f0"})
        EXPECT_NE(code.find(text), std::string::npos) << text;
    for (const char* text : {"auto& field = S.declipper.declipper_on;", "const int i = l0;",
                             "auto& field = S.auto_eq.compressor.monitor_band[i];"})
        EXPECT_NE(fields.find(text), std::string::npos) << text;
    GenRun refused("@group extra_group\n@count 1\n"
                   "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tStereo\tXg one\tOne\t-\t-\t-\t"
                   "enabled=pass_fields::read(S.declipper.declipper_on) != 0\tP.bandpass_hear\n");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.messages.find("a flag reads S"), std::string::npos) << refused.messages;
}

// The BUTTONS page's classes: each kind is made by its own class and walked
// as that class (a mini warning is a WarningWidget, an action menu an
// EnumWidget), so a walk that drifts onto another dialog kind stops.
TEST(PagesGen, ButtonsPageKindsWalkAsTheirClasses) {
    GenRun run("@group extra_group\n@count 4\n"
               "0\tID_SAVE_REPAIR\tActionEnumWidget\t-\tStereo\tReset\tReset settings...\t-\t-\t-\tviewmode=1\t-\n"
               "1\tID_SAVE_PROCESSING\tWarningMiniWidget\t-\tStereo\t-\t\"\"\t-\t-\t-\t-\t-\n"
               "2\tID_SAVE_AUDIO\tQuestionWidget\t-\tStereo\t-\tQuestion\t-\t-\t-\t-\t-\n"
               "3\tID_SAVE_AUDIOFM\tWaveWidget\t-\tStereo\t-\t\"\"\t-\t-\t-\tbypass\t-\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    EXPECT_NE(code.find("PageKind::ActionEnum"), std::string::npos) << code;
    EXPECT_NE(code.find("walk.Take<EnumWidget>"), std::string::npos) << code;
    EXPECT_NE(code.find("walk.Take<WarningWidget>"), std::string::npos) << code;
    EXPECT_NE(code.find("walk.Take<QuestionWidget>"), std::string::npos) << code;
    EXPECT_NE(code.find("walk.Take<WaveWidget>"), std::string::npos) << code;
}

// The frame lines of groups.txt: section markers, the end of the total
// settings range and the language reloads.
TEST(PagesGen, PageListFrameLines) {
    struct Case {
        const char* what;
        const char* lines;    // appended to groups.txt
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {"an end marker", "@endmarker ID_SAVE_REPAIR ---X END---\n@settings_end\n@language\n", nullptr},
        {"unknown identifier", "@marker ID_NO_SUCH_MARKER ---X---\n", "is not in data/identifiers.tsv"},
        {"marker without text", "@marker ID_SAVE_REPAIR\n", "the marker needs its text"},
        {"placed twice", "@marker ID_SAVE_REPAIR ---X---\n@marker ID_SAVE_REPAIR ---X---\n", "placed twice"},
        {"created by a group too", "@marker ID_BEGIN_AUDIO_START ---AUDIO START---\n", "created twice"},
        {"unknown frame line", "@pagebreak\n", "a line of groups.txt is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        const std::string data = dir.file("data"), out = dir.file("out");
        fs::copy(KV_PAGES_DATA_DIR, data);
        fs::create_directory(out);
        std::ofstream(data + "/groups.txt", std::ios::app) << c.lines;
        const std::string command = std::string("'") + KV_PAGES_GEN + "' '" + KV_IDENTIFIERS_TSV + "' '" + data +
                                    "' '" + out + "' '" + KV_PAGES_SRC_DIR + "' 2>'" + dir.file("messages") + "'";
        const int status = std::system(command.c_str());
        const std::string messages = read_file(dir.file("messages"));
        if (!c.message) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << messages;
            const std::string index = read_file(out + "/pages_groups.cpp");
            EXPECT_NE(index.find("marker_enable<10708>"), std::string::npos) << "ID_SAVE_REPAIR, enabled by the state pass";
            EXPECT_NE(index.find("PageListStep::SettingsEnd"), std::string::npos);
            EXPECT_NE(index.find("PageListStep::Language"), std::string::npos);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
            EXPECT_NE(messages.find("groups.txt:"), std::string::npos) << messages;
        }
    }
}

// hideoverride= gives the hide request of a row its override in the walks
// (deprecated in every pass, hide= in the state pass); let=NAME=EXPR keeps a
// value of an expression; @uses reads a let= local of an earlier group, which
// that group hands on through the walk's (and the creator's) shared table.
TEST(PagesGen, HideOverrideAndLocalsAcrossGroups) {
    GenRun run("@group extra_group\n@count 2\n@uses effects_on\n"
               "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tStereo\tOne\tOne\t-\t-\t-\t"
               "deprecated;hideoverride=effects_on != 0;let=k=val(ID_SAVE_REPAIR) > 0\tP.bandpass_hear\n"
               "1\tID_SAVE_PROCESSING\tBoolWidget\tXgTwo\tStereo\tTwo\tTwo\t-\t-\t-\t"
               "hide=k == 0;hideoverride=on(ID_SAVE_REPAIR)\tP.equalizer_hear\n");
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string code = read_file(run.dir.file("out/extra_group.cpp"));
    const std::string stereo = read_file(run.dir.file("out/stereo.cpp"));
    // The setting group writes the slot the reading group reads, in the
    // walks and in the creator.
    const auto slot_write = stereo.find("walk.shared_lets[");
    ASSERT_NE(slot_write, std::string::npos);
    const std::string slot = stereo.substr(slot_write + 17, stereo.find(']', slot_write) - slot_write - 17);
    EXPECT_NE(stereo.find("ctx.shared_lets[" + slot + "] = effects_on;"), std::string::npos);
    EXPECT_NE(code.find("int effects_on = walk.shared_lets[" + slot + "];"), std::string::npos) << code;
    EXPECT_NE(code.find("int effects_on = ctx.shared_lets[" + slot + "];"), std::string::npos) << code;
    EXPECT_NE(code.find("w->SetHideFlags(!deprecated_shown(), (effects_on != 0));"), std::string::npos) << code;
    EXPECT_NE(code.find("k = static_cast<int32_t>(val(ID_SAVE_REPAIR) > 0);"), std::string::npos) << code;
    EXPECT_NE(code.find("if constexpr (K == PassKind::State) w->SetHideFlags(k == 0, (on(ID_SAVE_REPAIR)));"),
              std::string::npos)
        << code;

    struct Case {
        const char* what;
        std::string tsv;
        const char* message;
    };
    const std::string row = "0\tID_SAVE_REPAIR\tBoolWidget\tXgOne\tStereo\tOne\tOne\t-\t-\t-\t";
    const Case refused[] = {
        {"override without a request", "@group extra_group\n@count 1\n" + row + "hideoverride=true\t-\n",
         "hideoverride= needs a hide request"},
        {"a local no earlier group sets", "@group extra_group\n@count 1\n@uses no_such_local\n" + row + "-\t-\n",
         "no earlier group sets no_such_local"},
        {"setting a local read from another group",
         "@group extra_group\n@count 1\n@uses effects_on\n" + row + "let=effects_on\t-\n", "reads with @uses"},
        {"a let= name that is no name", "@group extra_group\n@count 1\n" + row + "let=2k=1\t-\n", "is not a name"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        GenRun bad(c.tsv);
        EXPECT_EQ(bad.exit_code, 1);
        EXPECT_NE(bad.messages.find(c.message), std::string::npos) << bad.messages;
    }
}
