// Preset entries, preset contents and the preset store: the name hash, the
// metadata read from "[Preset info]", rewriting a preset's texts, the scan of
// a preset folder, finding, activating, deleting, the active-preset widgets,
// names from outside kept inside the preset folder, and the store's lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/user_rights.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/text_widget.h"
#include "runtime/timed_locks.h"
#include "settings/builtin_presets.h"
#include "settings/preset_contents.h"
#include "settings/preset_recent.h"
#include "settings/preset_store.h"
#include "settings/settings_document.h"
#include "support/test_support.h"

namespace {

// All 64 view bits set, so the widgets built with it belong to every view.
constexpr uint64_t kAll = ~0ull;

// Replaces the content of an existing file and writes the bytes unchanged, including CR and NUL. A
// failed assertion leaves this helper only; the calling test goes on and is marked as failed.
void write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A file that can't be opened gives an empty text, just like an empty file. A test that has to
// tell the two apart asks exists() as well.
std::string read_text(const std::string& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// True for a folder too, since just the success of stat counts.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The extra text follows directly after the Name line. Unless it opens a section of its own, its
// keys land in "[Preset info]".
std::string preset_text(const std::string& name, long long date, const std::string& extra = "") {
    return "[Preset info]\nAuthor=Tester\nDate=" + std::to_string(date) + "\nName=" + name + "\n" + extra;
}

SettingsDoc parse(const std::string& text) {
    SettingsDoc doc;
    read_settings_text(text.data(), text.size(), doc, false);
    return doc;
}

// Sets TZ for one test and restores it.
struct ScopedTz {
    explicit ScopedTz(const char* tz) {
        // The pointer belongs to the environment and may no longer hold after setenv, so the old
        // value is copied before TZ is changed.
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new zone for local time conversions.
        tzset();
    }
    ~ScopedTz() {
        // An unset TZ must be removed again: setting it to an empty text is not the same as having
        // none. That is why the flag is kept beside the saved text.
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string saved;
};

// ---------------------------------------------------------------------------
// The entry record

TEST(PresetEntry, NameHashIsTheStoredFormat) {
    // The hash is h * 37 + byte, starting from 0: 97, then 97 * 37 + 98 = 3687, then 3687 * 37 +
    // 99 = 136518. Hashes are kept in settings, so a changed formula would no longer find the
    // presets stored there.
    EXPECT_EQ(preset_name_hash("abc"), 136518);
    // The extension is part of the hashed name.
    EXPECT_NE(preset_name_hash("a.kvs"), preset_name_hash("a"));
    // An empty name gives 0, the value that FindByHash treats as no preset.
    EXPECT_EQ(preset_name_hash(""), 0);
    // Bytes count as unsigned: a UTF-8 name hashes as h*37+b over 0..255.
    uint64_t h = 0;
    // The two bytes of the accented letter count as 195 and 169. As signed characters they would
    // be -61 and -87 and give another hash.
    for (unsigned char b : std::string("caf\xC3\xA9.kvs")) h = h * 37 + b;
    // The result keeps the low 24 bits. Masking once at the end equals masking at each step,
    // because the dropped high bits never flow back into the low ones.
    EXPECT_EQ(preset_name_hash("caf\xC3\xA9.kvs"), static_cast<int32_t>(h & 0xFFFFFF));
    const std::string long_name(400, 'z');
    // A name long enough to overflow any integer must still end up below 16777216, the limit that
    // the hash widgets of the store tests also use.
    EXPECT_LT(preset_name_hash(long_name.c_str()), 1 << 24);
}

TEST(PresetEntry, DisplayNamesAndCutTexts) {
    PresetEntry e;
    // The argument tells the two kinds of entry apart: -1 makes a file entry, whose internal text
    // is "No", and 0 makes a built-in one with "Yes".
    e.Init(-1);
    e.SetPath("/x/y/");
    // Nothing follows the last separator, so the display name is empty and its hash is 0.
    EXPECT_STREQ(e.DisplayName(), "");
    EXPECT_EQ(e.nameHash, 0);
    e.SetPath("C:\\p\\a.kvs");
    // A backslash separates folders as well as a slash does. The hash covers this last part alone,
    // so moving the folder does not change it.
    EXPECT_STREQ(e.DisplayName(), "a.kvs");
    EXPECT_EQ(e.nameHash, preset_name_hash("a.kvs"));
    EXPECT_STREQ(e.InternalText(), "No");

    PresetEntry b;
    b.Init(0);
    b.SetPath("00999_Example.kvs");
    EXPECT_STREQ(b.DisplayName(), "00999_Example.kvs");
    EXPECT_STREQ(b.InternalText(), "Yes");

    e.SetName(std::string(70, 'n').c_str());
    // Names are cut to 64 characters and paths to 384, without an error in either case.
    EXPECT_EQ(std::string(e.GetName()), std::string(64, 'n'));
    e.SetPath(std::string(500, 'p').c_str());
    EXPECT_EQ(std::string(e.GetPath()).size(), 384u);
    e.SetActivated(17);
    EXPECT_STREQ(e.ActivatedText(), "17");
    char copy[kPresetPathMax + 1];
    // Filling the buffer first shows that the copy writes the last byte itself: with a
    // three-character path, an untouched end would still hold 'x'.
    std::memset(copy, 'x', sizeof copy);
    copy_preset_path(copy, "abc");
    EXPECT_STREQ(copy, "abc");
    EXPECT_EQ(copy[kPresetPathMax], '\0');
}

TEST(PresetEntry, ReadPresetInfo) {
    // The date text depends on the local time zone, so the zone is fixed before any date is
    // formatted.
    ScopedTz utc("UTC");
    struct Case {
        const char* path;
        bool builtin;
        const char* text;
        const char* name;
        const char* author;
        int64_t date;
        const char* date_text;
    };
    // Without a usable Name the file name serves, less its last extension: "Morning.final.kvs"
    // gives "Morning.final", and the dot in the folder "/a.b/" does not count. An empty path gives
    // "New preset". A missing author becomes "Unknown author", while an empty one stays empty. A
    // date that is no number counts as 0 and has no text; a built-in entry keeps its date but
    // shows no text for it.
    const Case cases[] = {
        {"/p/Morning.final.kvs", false, "", "Morning.final", "Unknown author", 0, ""},
        {"/a.b/Morning", false, "", "Morning", "Unknown author", 0, ""},
        {"/p/.kvs", false, "", "", "Unknown author", 0, ""},
        {"00999_Example.kvs", true, "", "00999_Example", "Unknown author", 0, ""},
        {"", false, "", "New preset", "Unknown author", 0, ""},
        {"/p/Imp.kvs", false, "[Preset info]\nName=Imported from Kelvora\nAuthor=\n", "Imp", "", 0, ""},
        {"/p/D.kvs", false, "[Preset info]\nDate=abc\n", "D", "Unknown author", 0, ""},
        {"/p/D.kvs", false, "[Preset info]\nDate=1700000000\n", "D", "Unknown author", 1700000000,
         "2023-11-14 22:13:20"},
        {"B.kvs", true, "[Preset info]\nDate=1700000000\n", "B", "Unknown author", 1700000000, ""},
    };
    for (const Case& c : cases) {
        PresetEntry e;
        e.Init(c.builtin ? 0 : -1);
        // The metadata is read without user rights; what a preset contains is tested separately
        // with the Contents fixture.
        read_preset_info(nullptr, c.path, parse(c.text), e, c.builtin);
        EXPECT_STREQ(e.GetName(), c.name) << c.path;
        EXPECT_STREQ(e.GetAuthor(), c.author) << c.path;
        EXPECT_EQ(e.date, c.date) << c.path;
        EXPECT_STREQ(e.dateTimeText, c.date_text) << c.path;
        EXPECT_STREQ(e.softwareVersion, "0");
        EXPECT_STREQ(e.softwareName, "N/A");
        EXPECT_STREQ(e.softwareClass, "N/A");
    }
    PresetEntry e;
    e.Init(-1);
    // The file holds a backslash and an n, two characters that become one real line break in
    // memory. UpdateFileInfo turns them back.
    read_preset_info(nullptr, "/p/x.kvs", parse("[Preset info]\nDescription=two\\nlines\n"), e, false);
    EXPECT_STREQ(e.GetDescription(), "two\nlines");
}

TEST(PresetEntry, UpdateFileInfoRewritesOnlyWhatChanged) {
    kvtest::TempDir dir;
    const std::string path = dir.file("P.kvs");
    write_text(path, "[Common]\nPre amplifier=3\n[Preset info]\nAuthor=A\nDescription=d\nName=N\n");
    PresetEntry e;
    e.Init(-1);
    e.SetPath(path.c_str());
    // Loads the texts of the file into the entry, so the first update below finds entry and file
    // equal.
    ASSERT_TRUE(read_preset_entry(nullptr, false, e, nullptr));
    // Unchanged texts: true and the file is not written.
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Moving the file time back by 100 seconds makes a rewrite visible even if it happens within
    // the same second as the first write.
    const time_t old = before.st_mtime - 100;
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(e.UpdateFileInfo(nullptr));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, old);
    // A changed description with a line break is written escaped; the other
    // sections stay.
    e.SetDescription("one\ntwo");
    // The name is changed as well, so one update has to carry two changed texts.
    e.SetName("New");
    EXPECT_TRUE(e.UpdateFileInfo(nullptr));
    const std::string text = read_text(path);
    // The break must be escaped, or "two" would start a line of its own and be lost from the
    // description.
    EXPECT_NE(text.find("Description=one\\ntwo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Name=New\n"), std::string::npos);
    EXPECT_NE(text.find("[Common]\nPre amplifier=3\n"), std::string::npos);
    // A built-in entry has no file: nothing is created in the working folder.
    kvtest::ScopedWorkDir work;
    // The path of a built-in entry is a bare name, which would resolve against the working folder.
    // The temporary working folder keeps a wrongly created file out of the real one and lets
    // exists() look for it.
    PresetEntry b;
    b.Init(0);
    b.SetPath("00001_Kelvora_Defaults.kvs");
    EXPECT_FALSE(b.UpdateFileInfo(nullptr));
    EXPECT_FALSE(exists("00001_Kelvora_Defaults.kvs"));
}

// ---------------------------------------------------------------------------
// Contents

// A Model with a titled page tree: Processing (TOP2, titled "Processing")
// with an AGC child and an untitled child holding a titled grandchild;
// Configuration (GLOBAL); FM (ID_SUBLEVEL_FM) with its FM signal child; Repair
// (TOP1). Sections named after the pages.
class Contents : public ::testing::Test {
protected:
    // The order of the calls forms the tree: a page belongs to the nearest earlier page of smaller
    // depth, so AGC with depth 1 falls under Processing. The rights are created last, when all
    // pages are in the model.
    void SetUp() override {
        model = std::make_unique<Model>(&host);
        Page(ID_SUBLEVEL_GLOBAL, 0, "Configuration", "Global");
        Page(ID_SUBLEVEL_TOP1, 0, "Repair", "Repair");
        Page(ID_SUBLEVEL_TOP2, 0, "Processing", "Processing");
        Page(ID_SUBLEVEL_AGC, 1, "AGC", "AGC");
        Page(ID_SUBLEVEL_BASSEFFECTS, 1, nullptr, "Bass");
        Page(ID_SUBLEVEL_BASSBOOST, 2, "Bass boost", "Bass boost");
        Page(ID_SUBLEVEL_FM, 0, "FM transmitter", "FM");
        Page(ID_SUBLEVEL_FM_SIGNAL, 1, "FM signal", "FM signal");
        rights = std::make_unique<UserRights>(*model);
    }
    // The widget gets a plain pointer to its section record, so the fixture keeps the records.
    // They sit behind unique_ptr because a growing vector moves its elements, which would
    // otherwise change their addresses. A null title makes an untitled page that still has a
    // section.
    void Page(int32_t id, int32_t depth, const char* title, const char* section) {
        records.push_back(std::make_unique<TextRecord>());
        records.back()->Init(section, nullptr);
        model->AddWidget(new SubLevelWidget(model.get(), {.views = kAll, .id = id, .depth = depth, .page_title = title,
                                                           .section = records.back().get(), .label = section}),
                         static_cast<int32_t>(model->widgets.size()));
    }
    // Gives the state noted for a page: 1 contained, 0 not contained, -1 unknown. -99 means that
    // the entry has no pair for the page at all, so an expected -1 also proves that the pair is
    // there.
    int32_t State(const PresetEntry& e, int32_t id) {
        for (const auto& [node, state] : e.contents) {
            if (node == id) return state;
        }
        return -99;
    }
    // Starts from a fresh entry each time, so no state is carried from one case to the next. The
    // content comes from the given text; the path just supplies a name.
    PresetEntry Read(const std::string& text) {
        PresetEntry e;
        e.Init(-1);
        read_preset_info(rights.get(), "/p/x.kvs", parse(text), e, false);
        return e;
    }

    // Declared before the model that is given its address, so it is destroyed after it.
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<UserRights> rights;
    std::vector<std::unique_ptr<TextRecord>> records;
};

TEST_F(Contents, ExplicitEntriesCoarseFlagsAndInference) {
    struct Case {
        const char* what;
        std::string text;
        int32_t id;
        int32_t expected;
    };
    // Processing can have a second pair in the contents, listed under its page identifier raised
    // by ID_IDCOUNT to keep it apart from the page's own pair.
    const int32_t processing_extra = ID_SUBLEVEL_TOP2 + ID_IDCOUNT;
    // The node is tested before its extra is read. Without an extra the two checks that depend on
    // it are skipped.
    const bool has_extra = rights->FindNode(ID_SUBLEVEL_TOP2) &&
                           rights->FindNode(ID_SUBLEVEL_TOP2)->extra != nullptr;
    const std::string selected = "[Preset info]\nContains Processing settings=1\nContains Repair settings=0\n";
    // An explicit "Contains ... settings" entry comes first, and a single one switches off all
    // guessing: in the third case "[AGC]" is present, yet AGC stays -1. Values count when they are
    // exactly 1, 0 or Yes. Otherwise a coarse flag without the word "settings" may decide, but the
    // FM signal section outranks "Contains FM=0". Last, a section in the text gives 1, and its
    // absence gives -1 rather than 0, because a missing section does not prove that the page was
    // left out.
    const Case cases[] = {
        {"explicit 1 kept", selected, ID_SUBLEVEL_TOP2, 1},
        {"explicit 0", selected, ID_SUBLEVEL_TOP1, 0},
        {"no guessing once explicit", selected + "[AGC]\nx=1\n", ID_SUBLEVEL_AGC, -1},
        {"Yes counts", "[Preset info]\nContains AGC settings=Yes\n", ID_SUBLEVEL_AGC, 1},
        {"yes is absent", "[Preset info]\nContains AGC settings=yes\n", ID_SUBLEVEL_AGC, -1},
        {"'1 ' is absent", "[Preset info]\nContains AGC settings=1 \n", ID_SUBLEVEL_AGC, -1},
        {"2 is absent", "[Preset info]\nContains AGC settings=2\n", ID_SUBLEVEL_AGC, -1},
        {"FM child decides", "[Preset info]\nContains FM=0\n[FM signal]\nEnabled=1\n", ID_SUBLEVEL_FM, 1},
        {"FM child itself", "[Preset info]\nContains FM=0\n[FM signal]\nEnabled=1\n", ID_SUBLEVEL_FM_SIGNAL, 1},
        {"coarse flag decides", "[Preset info]\nContains Configuration=0\n", ID_SUBLEVEL_GLOBAL, 0},
        {"section present", "[AGC]\nx=1\n", ID_SUBLEVEL_AGC, 1},
        {"section absent is never 0", "[Other]\nx=1\n", ID_SUBLEVEL_AGC, -1},
        {"untitled node", "[Bass boost]\nx=1\n", ID_SUBLEVEL_BASSEFFECTS, -1},
        {"its titled child", "[Bass boost]\nx=1\n", ID_SUBLEVEL_BASSBOOST, 1},
    };
    for (const Case& c : cases) {
        const PresetEntry e = Read(c.text);
        EXPECT_EQ(State(e, c.id), c.expected) << c.what;
    }
    if (has_extra) {
        // The extra follows one key in "[Common]", not the section: another key there leaves it
        // unknown.
        EXPECT_EQ(State(Read("[Common]\nPre amplifier=1\n"), processing_extra), 1);
        EXPECT_EQ(State(Read("[Common]\nOther=1\n"), processing_extra), -1);
    }
    // Reading again updates the pairs in place.
    PresetEntry e = Read("[AGC]\nx=1\n");
    const size_t n = e.contents.size();
    // The second text has no AGC section, so the old 1 must be overwritten with -1. Appending
    // instead would double the pairs, and State would still find the outdated first one.
    read_preset_info(rights.get(), "/p/x.kvs", parse("[Other]\n"), e, false);
    EXPECT_EQ(e.contents.size(), n);
    EXPECT_EQ(State(e, ID_SUBLEVEL_AGC), -1);
}

// ---------------------------------------------------------------------------
// The store

class Store : public ::testing::Test {
protected:
    // Each preset category needs two widgets, one for the hash and one for the name. Their limits
    // match the data: 0xFFFFFF is the largest 24-bit hash, and 384 characters hold a full path as
    // SetPath cuts it.
    void SetUp() override {
        model = std::make_unique<Model>(&host);
        for (int32_t c = 0; c < kPresetCategoryCount; ++c) {
            Add(new IntWidget(model.get(), {.views = kAll, .id = preset_category_hash_id(c), .minimum = 0,
                                            .maximum = 0xFFFFFF, .value = 0, .format = "%x"}));
            Add(new StringWidget(model.get(), {.views = kAll, .id = preset_category_name_id(c), .max_len = 384}));
        }
        store.model = model.get();
        // The slash at the end lets the tests form a path by appending the file name.
        folder = dir.path() + "/";
        std::snprintf(store.folder, sizeof store.folder, "%s", folder.c_str());
    }
    // Appends at the end, so widgets keep the order in which they were added.
    void Add(Widget* w) { model->AddWidget(w, static_cast<int32_t>(model->widgets.size())); }
    // Copies the display names in list order. The copy stays comparable after a later rescan
    // changes the list.
    std::vector<std::string> Listed() {
        std::vector<std::string> out;
        for (const PresetEntry* e : store.sortedList) out.push_back(e->DisplayName());
        return out;
    }
    int64_t Hash(int32_t c) { return IntWidget::GetValue(active_preset_widget(c, *model)); }
    std::string Name(int32_t c) { return model->GetWidget(preset_category_name_id(c))->GetEntryValueText(0); }

    kvtest::TempDir dir;
    std::string folder;
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model;
    // Declared last and so destroyed first, while the model it points to still exists.
    PresetStore store;
};

TEST_F(Store, EmptyFolderListsTheBuiltInPresetsInTableOrder) {
    store.RegisterBuiltIns();
    // Must hold before the loop, which indexes the list up to the size of the built-in table.
    ASSERT_EQ(store.listedCount, builtin_preset_count);
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        const PresetEntry* e = store.sortedList[static_cast<size_t>(i)];
        EXPECT_EQ(e->listPosition, i);
        EXPECT_STREQ(e->InternalText(), "Yes");
        // A built-in preset has its bare table name as path, without the folder of the store.
        EXPECT_STREQ(e->GetPath(), builtin_preset_names[i]);
        EXPECT_EQ(e->nameHash, preset_name_hash(builtin_preset_names[i]));
    }
    // The built-in texts: contiguous, CR LF line ends, no NUL.
    EXPECT_EQ(builtin_preset_offsets[0], 0);
    // Each text starts where the one before it ends. Together with the first offset of 0 and the
    // end check below, this leaves no gap, overlap or unused tail in the block.
    for (int32_t i = 0; i + 1 < builtin_preset_count; ++i)
        EXPECT_EQ(builtin_preset_offsets[i + 1], builtin_preset_offsets[i] + builtin_preset_lengths[i]);
    EXPECT_EQ(static_cast<size_t>(builtin_preset_offsets[builtin_preset_count - 1] +
                                  builtin_preset_lengths[builtin_preset_count - 1]),
              builtin_preset_block_size);
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        // The texts have no terminator between them, so each one must be cut out by offset and
        // length.
        const std::string text(builtin_preset_texts + builtin_preset_offsets[i],
                               static_cast<size_t>(builtin_preset_lengths[i]));
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
    // Exact names only.
    EXPECT_EQ(store.Rescan(builtin_preset_names[1]), store.sortedList[1]);
    SettingsDoc doc;
    // Wrong case fails, and so does a name without its extension.
    EXPECT_FALSE(read_settings(true, "00001_kelvora_defaults.kvs", doc, false, &store));
    EXPECT_FALSE(read_settings(true, "00001_Kelvora_Defaults", doc, false, &store));
    EXPECT_TRUE(read_settings(true, "00001_Kelvora_Defaults.kvs", doc, false, &store));
}

TEST_F(Store, FilesNewestFirstThenBuiltInsWithoutBackupsOrOtherCases) {
    // The dates decide the order, newest first: 2000, 1000, then 0 for the file without a date,
    // then -5. The names are chosen so that alphabetical order would differ.
    write_text(folder + "old.kvs", preset_text("Old", 1000));
    write_text(folder + "new.kvs", preset_text("New", 2000));
    write_text(folder + "undated.kvs", "[Common]\nx=1\n");
    write_text(folder + "negative.kvs", preset_text("Negative", -5));
    // The extension must be ".kvs" in lower case and at the very end, so this file and the backup
    // stay out although their dates are the newest.
    write_text(folder + "A.KVS", preset_text("Upper", 3000));
    write_text(folder + "A.kvs.bak", preset_text("Backup", 3000));
    write_text(folder + "notes.txt", "x");
    // A folder with a fitting name must be skipped too: it can't be read as a preset.
    ASSERT_EQ(mkdir((folder + "folder.kvs").c_str(), 0700), 0);
    store.RegisterBuiltIns();
    std::vector<std::string> expected = {"new.kvs", "old.kvs", "undated.kvs", "negative.kvs"};
    // The built-in presets follow all files in table order, whatever their own dates.
    for (int32_t i = 0; i < builtin_preset_count; ++i) expected.push_back(builtin_preset_names[i]);
    EXPECT_EQ(Listed(), expected);
    for (size_t i = 0; i < store.sortedList.size(); ++i) EXPECT_EQ(store.sortedList[i]->listPosition, static_cast<int32_t>(i));
    const PresetEntry* undated = store.sortedList[2];
    EXPECT_STREQ(undated->GetName(), "undated");
    EXPECT_STREQ(undated->GetAuthor(), "Unknown author");
    // Find by path and by hash.
    EXPECT_EQ(store.FindByPath((folder + "old.kvs").c_str()), store.sortedList[1]);
    EXPECT_EQ(store.FindByHash(preset_name_hash("new.kvs")), store.sortedList[0]);
    // 0 stands for no active preset in the hash widgets and must not match an entry.
    EXPECT_EQ(store.FindByHash(0), nullptr);
    // The search goes through the list and not the disk: this file exists but was not listed.
    EXPECT_EQ(store.FindByPath((folder + "A.KVS").c_str()), nullptr);
}

TEST_F(Store, ActivationOrder) {
    write_text(folder + "a.kvs", preset_text("A", 1));
    write_text(folder + "b.kvs", preset_text("B", 2));
    store.RegisterBuiltIns();
    PresetEntry* a = store.FindByPath((folder + "a.kvs").c_str());
    PresetEntry* b = store.FindByPath((folder + "b.kvs").c_str());
    ASSERT_TRUE(a && b);
    // -1 marks an entry that has not been used yet.
    EXPECT_EQ(a->activated, -1);
    store.Activate(a);
    store.Activate(b);
    EXPECT_EQ(a->activated, 1);
    EXPECT_EQ(b->activated, 2);
    // Noting a number can raise the counter but not lower it: 40 lifts it from 2, 7 is ignored,
    // and the next activation gets 41.
    store.NoteActivation(40);
    store.NoteActivation(7);
    store.Activate(a);
    EXPECT_EQ(a->activated, 41);
    EXPECT_STREQ(a->ActivatedText(), "41");
    // A null entry is accepted and uses up no number.
    store.Activate(nullptr);
    EXPECT_EQ(store.activationCounter, 41);
}

TEST_F(Store, DeleteKeepsABackupAndRestoringListsTheFileAgain) {
    const std::string path = folder + "gone.kvs";
    write_text(path, preset_text("Gone", 500));
    // Deleting renames the preset to this path, so the older backup has to be replaced.
    write_text(path + ".bak", "older backup");
    store.RegisterBuiltIns();
    PresetEntry* e = store.FindByPath(path.c_str());
    ASSERT_NE(e, nullptr);
    store.Activate(e);
    EXPECT_TRUE(delete_preset_file(*model, store, e));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(read_text(path + ".bak"), preset_text("Gone", 500));
    // The entry outlives its file: it leaves the sorted list but stays in memory, so a pointer
    // held elsewhere remains valid.
    EXPECT_TRUE(e->missing);
    EXPECT_EQ(e->listPosition, -1);
    EXPECT_EQ(e->activated, -1);
    EXPECT_EQ(store.listedCount, builtin_preset_count);
    // Restored under the same name: listed again with the metadata it had.
    write_text(path, preset_text("Changed", 900));
    // Rescan finds the old entry by its path and returns the same pointer instead of making a
    // second one.
    EXPECT_EQ(store.Rescan(path.c_str()), e);
    EXPECT_FALSE(e->missing);
    // The new file says "Changed", but the returning entry keeps the texts it had. Its activation
    // number, in contrast, does not come back.
    EXPECT_STREQ(e->GetName(), "Gone");
    EXPECT_EQ(e->activated, -1);
    // Deleting a file that is already gone still rescans.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    testing::internal::CaptureStderr();
    // The goal is reached when the file is already gone, so this counts as success and the list is
    // brought up to date.
    EXPECT_TRUE(delete_preset_file(*model, store, e));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Deleted file already did not exist anymore\n");
    // A built-in entry has no file: refused, nothing renamed.
    EXPECT_FALSE(delete_preset_file(*model, store, store.sortedList[0]));
    EXPECT_EQ(store.listedCount, builtin_preset_count);
}

TEST_F(Store, ActivePresetWidgets) {
    write_text(folder + "p.kvs", preset_text("Proc", 10));
    store.RegisterBuiltIns();
    PresetEntry* p = store.FindByPath((folder + "p.kvs").c_str());
    ASSERT_NE(p, nullptr);
    // Sets the hash and name widgets of the category and the browser text together. The widget
    // shows the file name, while the browser shows the name from the metadata.
    store.ShowActive(p, 3);
    EXPECT_EQ(Hash(3), p->nameHash);
    EXPECT_EQ(Name(3), "p.kvs");
    EXPECT_STREQ(store.browserText, "Proc");
    // Showing a preset sets its widget from within, so the change flag must stay clear; otherwise
    // it would look like an edit.
    EXPECT_FALSE(active_preset_widget(3, *model)->changed[kPassView]);  // not a user change

    // An old settings file stored the full path in the name widget.
    auto* name2 = dynamic_cast<StringWidget*>(model->GetWidget(preset_category_name_id(2)));
    // The name widget alone is filled, with no hash beside it. The path must lead to the entry,
    // after which the name is shortened and the hash added.
    name2->SetValue((folder + "p.kvs").c_str());
    store.ShowActiveFromWidgets(2);
    EXPECT_EQ(Name(2), "p.kvs");
    EXPECT_EQ(Hash(2), p->nameHash);

    // The hash alone finds it too.
    active_preset_widget(4, *model)->SetValue(p->nameHash);
    store.ShowActiveFromWidgets(4);
    EXPECT_EQ(Name(4), "p.kvs");

    // No name and a hash that matches nothing: both cleared, and the browser.
    dynamic_cast<StringWidget*>(model->GetWidget(preset_category_name_id(3)))->SetValue("");
    // Category 3 still shows the preset from the start of this test, so the cleared values below
    // are a real change and not the initial state.
    active_preset_widget(3, *model)->SetValue(12345);
    store.ShowActiveFromWidgets(3);
    EXPECT_EQ(Hash(3), 0);
    EXPECT_EQ(Name(3), "");
    EXPECT_STREQ(store.browserText, "");
}

TEST_F(Store, NamesFromOutsideStayInThePresetFolder) {
    struct Case {
        const char* name;
        bool ok;
    };
    // A good name is a plain file name ending in ".kvs" with something before the extension. Both
    // kinds of slash are refused, and two dots in a row even in the middle of a name, as are
    // control characters such as a line break.
    const Case cases[] = {
        {"Morning.kvs", true},  {"../evil.kvs", false}, {"a/b.kvs", false},  {"a\\b.kvs", false},
        {"..kvs", false},       {"x..y.kvs", false},    {"", false},         {".kvs", false},
        {"Morning", false},     {"line\nbreak.kvs", false},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(store.PathForName(c.name, path), c.ok) << c.name;
        if (c.ok) {
            // An accepted name is joined to the folder unchanged.
            EXPECT_EQ(path, folder + c.name);
        }
    }
    std::string path;
    // A name of 304 characters is refused rather than cut, since a cut name would mean another
    // file.
    EXPECT_FALSE(store.PathForName((std::string(300, 'x') + ".kvs").c_str(), path));
}

TEST_F(Store, NothingRunsWithoutTheLock) {
    write_text(folder + "a.kvs", preset_text("A", 1));
    store.RegisterBuiltIns();
    PresetEntry* a = store.FindByPath((folder + "a.kvs").c_str());
    ASSERT_NE(a, nullptr);
    // Keeps each failing attempt short, as every call below waits this long for the lock before it
    // gives up.
    store.lock_timeout_ms = 20;
    // Written before the blocked rescan, so a scan that ran in spite of the lock would list a
    // second file.
    write_text(folder + "b.kvs", preset_text("B", 2));
    // Another thread holds the store: the rescan, the search and the delete
    // give up; the lists and the file are as they were.
    std::atomic<int> step{0};
    // The step counter passes control between the threads: the holder sets 1 once it has the lock,
    // and the test sets 2 to let it go. Trying before step 1 could find the store still free.
    std::thread holder([&] {
        ASSERT_TRUE(store.Lock());
        step = 1;
        while (step != 2) std::this_thread::yield();
        store.Unlock();
    });
    while (step != 1) std::this_thread::yield();
    // Starts as true, so the false expected below must have been written by Rescan. The null
    // result alone could also mean that the path was not found.
    bool scanned = true;
    EXPECT_EQ(store.Rescan((folder + "b.kvs").c_str(), &scanned), nullptr);
    EXPECT_FALSE(scanned);
    // The entry is listed, so null here means that the lock was not obtained. Callers can't tell
    // this from an unknown path.
    EXPECT_EQ(store.FindByPath((folder + "a.kvs").c_str()), nullptr);
    EXPECT_FALSE(delete_preset_file(*model, store, a));
    EXPECT_TRUE(exists(folder + "a.kvs")) << "deleting must not rename without the store's lock";
    step = 2;
    // After the join no other thread uses the store, so the count can be read directly.
    holder.join();
    // The first file and the built-in presets: the second file was not taken up.
    EXPECT_EQ(store.listedCount, builtin_preset_count + 1);

    // The Model's mutex is taken first: held elsewhere, the delete gives up
    // before it touches the file or the store.
    std::thread model_holder([&] {
        // The same handshake goes on with steps 3 and 4, this time with the store free and the
        // mutex of the Model held.
        ASSERT_TRUE(mutex_lock_ms(&model->model_mutex, 1000));
        step = 3;
        while (step != 4) std::this_thread::yield();
        pthread_mutex_unlock(&model->model_mutex);
    });
    while (step != 3) std::this_thread::yield();
    EXPECT_FALSE(delete_preset_file(*model, store, a));
    EXPECT_TRUE(exists(folder + "a.kvs"));
    step = 4;
    model_holder.join();
    // The same call now succeeds, which shows that the refusals above came from the locks and not
    // from the entry.
    EXPECT_TRUE(delete_preset_file(*model, store, a));
    EXPECT_FALSE(exists(folder + "a.kvs"));
}

// "Clear recent presets": every recent number and its text back to -1 and the
// next preset used is number 0 again; with the store held elsewhere nothing
// is touched.
TEST_F(Store, ClearRecentPresetsStartsTheRecentOrderAgain) {
    write_text(folder + "a.kvs", preset_text("A", 1));
    write_text(folder + "b.kvs", preset_text("B", 2));
    store.RegisterBuiltIns();
    PresetEntry* a = store.FindByPath((folder + "a.kvs").c_str());
    PresetEntry* b = store.FindByPath((folder + "b.kvs").c_str());
    ASSERT_TRUE(a && b);
    store.Activate(a);
    store.Activate(b);
    // The number and its text are stored separately and must agree.
    ASSERT_STREQ(b->ActivatedText(), std::to_string(b->activated).c_str());
    ASSERT_GE(b->activated, 1);

    store.lock_timeout_ms = 20;
    std::atomic<int> step{0};
    std::thread holder([&] {
        ASSERT_TRUE(store.Lock());
        step = 1;
        while (step != 2) std::this_thread::yield();
        store.Unlock();
    });
    while (step != 1) std::this_thread::yield();
    EXPECT_FALSE(clear_recent_presets(store));
    // A refused clearing must leave the numbers whole: without the lock it may not reset even part
    // of them.
    EXPECT_GE(b->activated, 1);
    step = 2;
    holder.join();

    ASSERT_TRUE(clear_recent_presets(store));
    // The list holds the built-in presets too, so this covers entries that were never used.
    for (const PresetEntry* e : store.sortedList) {
        EXPECT_EQ(e->activated, -1) << e->DisplayName();
        EXPECT_STREQ(e->ActivatedText(), "-1");
    }
    // Activate raises the counter before it hands out the number, so -1 makes the next one 0.
    EXPECT_EQ(store.activationCounter, -1);
    store.Activate(a);
    EXPECT_EQ(a->activated, 0);
    EXPECT_STREQ(a->ActivatedText(), "0");

    // An empty list: only the last number goes back.
    PresetStore empty;
    empty.activationCounter = 9;
    ASSERT_TRUE(clear_recent_presets(empty));
    EXPECT_EQ(empty.activationCounter, -1);
}

}  // namespace
