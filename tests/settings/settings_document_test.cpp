// The .kvs document: reading, writing, escaping, the section records, the
// atomic writer, and reading malformed input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "settings/safe_save.h"
#include "settings/settings_document.h"
#include "settings/settings_sections.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace settings_document_test {

namespace {

SettingsDoc parse(const std::string& text, SettingsReadStats* stats = nullptr) {
    SettingsDoc doc;
    read_settings_text(text.data(), text.size(), doc, false, stats);
    return doc;
}

std::string text_of(const SettingsDoc& doc) {
    std::string out;
    doc.ToText(out);
    return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The mode bits of a file as the system's own tool prints them.
std::string stat_mode(const std::string& path) {
    const std::string cmd = "stat -c %a '" + path + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[32] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

int files_in(const std::string& folder) {
    const std::string cmd = "ls -A '" + folder + "' | wc -l";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    int n = -1;
    if (p) {
        if (std::fscanf(p, "%d", &n) != 1) n = -1;
        ::pclose(p);
    }
    return n;
}

TEST(SettingsDocRead, GrammarTable) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;  // the document written back
    };
    const std::vector<Case> cases = {
        {"text after the header bracket", "[Common]x=1\nk=v\n", "[Common]\nk=v\n"},
        {"spaces kept, split at the first =", "[S]\n a = b=c \n", "[S]\n a = b=c \n"},
        {"empty key and empty value", "[S]\n=v\nk=\n", "[S]\n=v\nk=\n"},
        {"later value wins, repeated section joins", "[A]\nk=1\n[B]\nx=2\n[A]\nk=3\nm=4\n", "[A]\nk=3\nm=4\n[B]\nx=2\n"},
        {"broken header hides settings", "[A]\na=1\n[broken\nb=2\n[C]\nc=3\n", "[A]\na=1\n[C]\nc=3\n"},
        {"empty-named section takes nothing but is kept", "[A]\n[]\nz=1\n", "[]\n[A]\n"},
        {"lines before the first header", "x=1\n[A]\ny=2", "[A]\ny=2\n"},
        {"CR and CRLF read like LF", "[A]\r\na=1\r\n\r\nb=2\rc=3", "[A]\na=1\nb=2\nc=3\n"},
        {"byte-order mark is skipped", "\xEF\xBB\xBF[A]\na=1\n[B]\nb=2\n", "[A]\na=1\n[B]\nb=2\n"},
        {"byte-order mark only at the start", "[A]\n\xEF\xBB\xBF[B]\nb=2\n", "[A]\nb=2\n"},
        {"lines without = and comments", "[A]\n;c=1\nnoequals\n", "[A]\n;c=1\n"},
        {"byte order of sections and keys", "[b]\nz=1\nZ=2\n[A]\nq=3\n", "[A]\nq=3\n[b]\nZ=2\nz=1\n"},
        {"empty document", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(parse(c.text)), c.expected);
    }
    // A key present with an empty value is not the default.
    const SettingsDoc doc = parse("[S]\nk=\n");
    EXPECT_EQ(doc.GetValue("S", "k", "dflt"), "");
    EXPECT_EQ(doc.GetValue("S", "missing", "dflt"), "dflt");
    EXPECT_EQ(doc.GetValue("T", "k", "dflt"), "dflt");
}

TEST(SettingsDocRead, OverlongLineIsSplitAtTheLimit) {
    std::string line = "k=" + std::string(40000 - 2, 'x');
    SettingsReadStats stats;
    const SettingsDoc doc = parse("[S]\n" + line + "\n", &stats);
    const SettingsSection* s = doc.FindSection("S");
    ASSERT_NE(s, nullptr);
    // The first 32,767 bytes are one setting line; the 7,233-byte rest has no
    // "=" and is skipped.
    ASSERT_EQ(s->entries.size(), 1u);
    EXPECT_EQ(s->entries.at("k").size(), kSettingsLineLimit - 2);
    EXPECT_EQ(stats.split_lines, 1);
    EXPECT_EQ(stats.skipped, 1);
}

// A read of some sections gives each of them what the read of the whole
// text gives it (a section split in two, a later duplicate key, CR LF, an
// over-long line, an unnamed and an unclosed header between them) and no
// other section.
TEST(SettingsDocRead, ReadOfSomeSectionsEqualsTheWholeReadOfThem) {
    const std::string text = "\xEF\xBB\xBF[A]\r\na=1\r\nb=2\n[B]\nx=3\n[]\nlost=1\n[C\nc=4\n[A]\na=5\n" +
                             std::string("long=") + std::string(kSettingsLineLimit, 'v') + "k2=w\n[B]\ny=6\n[D]\nd=7\n";
    const SettingsDoc whole = parse(text);
    for (const std::set<std::string>& only : std::vector<std::set<std::string>>{{"A"}, {"B", "D"}, {"A", "Z"}, {}}) {
        SettingsDoc part;
        read_settings_text_of(text.data(), text.size(), part, only);
        SettingsDoc expected;
        for (const auto& [name, section] : whole.sections)
            if (only.count(name)) expected.sections[name] = section;
        EXPECT_EQ(text_of(part), text_of(expected));
        EXPECT_EQ(part.SectionCount(), expected.SectionCount());
    }
}

TEST(SettingsDocSetValue, NeverCreatesSections) {
    SettingsDoc doc = parse("[S]\na=1\n");
    doc.SetValue("S", "a", "2", false);
    doc.SetValue("S", "b", "3", false);
    doc.SetValue("S", "c", "4", true);
    doc.SetValue("T", "a", "5", true);
    EXPECT_EQ(text_of(doc), "[S]\na=2\nc=4\n");
}

TEST(SettingsEscape, RoundTripAndNoLineEndsLeft) {
    struct Case {
        std::string raw, escaped;
    };
    const Case cases[] = {
        {"\\\n\\", "\\\\\\n\\\\"},
        {"a\\xb", "a\\\\xb"},
        {"x\r[Injected]\ry=1", "x\\r[Injected]\\ry=1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.raw;
        escape_setting_text(s);
        EXPECT_EQ(s, c.escaped);
        EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos);
        unescape_setting_text(s);
        EXPECT_EQ(s, c.raw);
    }
    std::string s = "a\\xb\\";  // a backslash before another letter, and last
    unescape_setting_text(s);
    EXPECT_EQ(s, "a\\xb\\");
}

TEST(SettingsEscape, CarriageReturnCannotInjectSections) {
    // A value with CR written through the document comes back as one value.
    std::string value = "ok\r[Common]\rEnabled=1";
    escape_setting_text(value);
    SettingsDoc doc;
    doc.GetSection("S").GetEntry("Text") = value;
    SettingsDoc back = parse(text_of(doc));
    EXPECT_EQ(back.sections.size(), 1u);
    std::string read = back.GetValue("S", "Text", "");
    unescape_setting_text(read);
    EXPECT_EQ(read, "ok\r[Common]\rEnabled=1");
}

TEST(SettingsSections, FileNamesOfTheRecords) {
    const TextRecord* records = section_records();
    int with_file_name = 0;
    for (int32_t i = 0; i < kSectionRecordCount; ++i) with_file_name += records[i].count == 2;
    EXPECT_EQ(with_file_name, 17);
    EXPECT_STREQ(find_section_record("BS412", 1)->SettingsFileName(), "Singleband Compressor");
    EXPECT_STREQ(find_section_record("BS412", 0)->SettingsFileName(), "BS412");
    EXPECT_STREQ(find_section_record("Global processing settings")->SettingsFileName(), "Common");
    EXPECT_STREQ(find_section_record("Clipper", 0)->SettingsFileName(), "Common");
    const TextRecord* agc = find_section_record("AGC");
    EXPECT_STREQ(agc->text, "AGC");
    EXPECT_STREQ(agc->SettingsFileName(), "Pre Compressor");
    EXPECT_EQ(find_section_record("FM Transmitter", 3), nullptr);
    EXPECT_STREQ(records[kSectionRecordCount - 1].text, "Recent presets");
}

TEST(SettingsFileRead, MissingFileWarnsAndBackupIsRead) {
    kvtest::TempDir dir;
    SettingsDoc doc;
    kvtest::CaptureStderr err;
    EXPECT_FALSE(load_settings_file(dir.file("none.kvs").c_str(), doc));
    EXPECT_EQ(err.take(), "Warning: Could not open KVS file '" + dir.file("none.kvs") + "'\n\n");
    write_bytes(dir.file("a.kvs.bak"), "[A]\nk=old\n");
    EXPECT_TRUE(load_settings_file(dir.file("a.kvs").c_str(), doc));
    EXPECT_EQ(doc.GetValue("A", "k", ""), "old");
    EXPECT_FALSE(load_settings_file("", doc));
}

TEST(SettingsFileRead, MalformedInputLoadsWhatIsValid) {
    kvtest::TempDir dir;
    std::mt19937 rng(12345);
    // Binary bytes with NULs around valid lines; a 100 kB line; a CR inside
    // what was meant as one value.
    std::string binary;
    for (int i = 0; i < 20000; ++i) binary += static_cast<char>(rng() & 0xFF);
    std::string text = binary + "\n[Good]\nk=v\n" + std::string(100000, '=') + "\nm=a\rb\n" + binary;
    text.push_back('\0');
    text += "\n[Good]\nlast=1";
    write_bytes(dir.file("bad.kvs"), text);
    SettingsDoc doc;
    SettingsReadStats stats;
    ASSERT_TRUE(load_settings_file(dir.file("bad.kvs").c_str(), doc, &stats));
    EXPECT_EQ(doc.GetValue("Good", "k", ""), "v");
    EXPECT_EQ(doc.GetValue("Good", "m", ""), "a");  // the CR ends the line
    EXPECT_EQ(doc.GetValue("Good", "last", ""), "1");
    EXPECT_GE(stats.split_lines, 3);
}

// Random bytes up to the size bound (31 x 512 kB, just under 16 MiB) are
// read; one block more is refused whole, with nothing of it in the document.
TEST(SettingsFileRead, RandomBytesUpToTheSizeBound) {
    kvtest::TempDir dir;
    const std::string path = dir.file("random.kvs");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 16);
    auto add_block = [&] {
        for (uint64_t& w : block) w = rng();
        std::fwrite(block.data(), sizeof(uint64_t), block.size(), f);
    };
    for (int b = 0; b < 31; ++b) add_block();
    std::fclose(f);
    SettingsDoc doc;
    SettingsReadStats stats;
    ASSERT_TRUE(load_settings_file(path.c_str(), doc, &stats));
    EXPECT_GT(stats.lines, 30000);
    // Everything read writes back as lines the reader takes whole.
    std::string out;
    doc.ToText(out);
    SettingsDoc again = parse(out);
    EXPECT_EQ(again.sections.size(), doc.sections.size());

    f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    add_block();
    add_block();
    std::fclose(f);
    SettingsDoc refused;
    kvtest::CaptureStderr err;
    EXPECT_FALSE(load_settings_file(path.c_str(), refused));
    EXPECT_TRUE(refused.sections.empty());
    EXPECT_NE(err.take().find("is larger than 16 MiB; it is not read"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The atomic writer

TEST(SafeWrite, NewAndReplacedFilesAreWholeAndPrivate) {
    kvtest::TempDir dir;
    const std::string path = dir.file("s.kvs");
    ASSERT_TRUE(safe_write_file(path, "[A]\nk=1\n"));
    EXPECT_EQ(kvtest::read_file(path), "[A]\nk=1\n");
    EXPECT_EQ(stat_mode(path), "600");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(safe_write_file(path, "[A]\nk=2\n"));
    EXPECT_EQ(kvtest::read_file(path), "[A]\nk=2\n");
    EXPECT_EQ(stat_mode(path), "600");
    // No temporary file and no backup stay behind.
    EXPECT_EQ(files_in(dir.path()), 1);
}

TEST(SafeWrite, SymlinkIsFollowedAndKept) {
    kvtest::TempDir dir;
    ::mkdir(dir.file("real").c_str(), 0700);
    const std::string target = dir.file("real/target.kvs");
    const std::string link = dir.file("link.kvs");
    ASSERT_TRUE(safe_write_file(target, "old\n"));
    ASSERT_EQ(::symlink("real/target.kvs", link.c_str()), 0);
    ASSERT_TRUE(safe_write_file(link, "new\n"));
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kvtest::read_file(target), "new\n");
    // A dangling link names a new file, which is created where it points.
    ASSERT_EQ(::symlink("real/fresh.kvs", dir.file("dangling.kvs").c_str()), 0);
    ASSERT_TRUE(safe_write_file(dir.file("dangling.kvs"), "fresh\n"));
    EXPECT_EQ(kvtest::read_file(dir.file("real/fresh.kvs")), "fresh\n");
}

TEST(SafeWrite, RefusedTargets) {
    kvtest::TempDir dir;
    ::mkdir(dir.file("folder").c_str(), 0700);
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("folder", dir.file("to_folder").c_str()), 0);
    ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
    const std::string long_path = dir.path() + "/" + std::string(kSafeSaveMaxPath, 'a');
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {dir.file("folder"), "a folder"},
        {dir.file("pipe"), "a named pipe"},
        {dir.file("to_folder"), "a link to a folder"},
        {dir.file("loop"), "a link loop"},
        {dir.file("missing/x.kvs"), "a missing folder"},
        {long_path, "a path over the limit (never cut)"},
        {"", "an empty path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string reason;
        EXPECT_FALSE(safe_write_file(c.path, "x\n", &reason));
        EXPECT_FALSE(reason.empty());
    }
    // Nothing was created: the folder, the pipe and the three links only.
    EXPECT_EQ(files_in(dir.path()), 4);
    EXPECT_EQ(files_in(dir.file("folder")), 0);
}

TEST(SafeWrite, UnwritableFolderLeavesOldContent) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    kvtest::TempDir dir;
    const std::string path = dir.file("s.kvs");
    ASSERT_TRUE(safe_write_file(path, "old\n"));
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(safe_write_file(path, "new\n"));
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(kvtest::read_file(path), "old\n");
}

}  // namespace

}  // namespace settings_document_test
