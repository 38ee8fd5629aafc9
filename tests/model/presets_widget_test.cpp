// The preset browser: commands with their status flags, update words, JSON
// answers and the names of new preset files.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_model_host.h"
#include "model/user_rights.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/preset_widget.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

// std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whereas mktime
// would make the expected file names depend on the time zone of the test machine.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(timegm(&t));
}

// The fixed clock of the store, seen in the expected names as 2024-03-05_14-07-09.
const int64_t kMarch5 = utc(2024, 3, 5, 14, 7, 9);

// A store in memory; records what the browser asked of it.
class FakeBrowserHost : public PresetBrowserHost {
public:
    // The contents are kept beside the listing; GetEntry links the two only in the copy it hands
    // out.
    struct Entry {
        PresetListing listing;
        PresetContents contents;
    };
    std::vector<Entry> entries;
    // A log of requests as text, in call order, so tests can check both the arguments and the
    // sequence.
    std::vector<std::string> calls;
    std::set<std::string> files;
    UserRights* rights = nullptr;
    int64_t now = kMarch5;
    // Lock depth: it must be 1 while entries are read and 0 while a preset is loaded, saved or
    // reset.
    int locks = 0;
    bool lock_fails = false;
    bool load_result = true;
    bool save_result = true;
    int32_t recent_counter = 0;

    bool LockStore() override {
        if (lock_fails) return false;
        ++locks;
        return true;
    }
    void UnlockStore() override { --locks; }
    int32_t EntryCount() const override {
        EXPECT_EQ(locks, 1);
        return static_cast<int32_t>(entries.size());
    }
    // The copy's contents pointer leads into the entries vector, so it holds only until that
    // vector changes; SavePreset inserts at the front and moves the entries.
    bool GetEntry(int32_t index, PresetListing& out) const override {
        EXPECT_EQ(locks, 1) << "entries read without the store's lock";
        if (index < 0 || index >= static_cast<int32_t>(entries.size())) return false;
        out = entries[index].listing;
        out.contents = &entries[index].contents;
        return true;
    }
    // Returns the first match, or -1 when no entry has the path.
    int32_t FindByPath(const std::string& path) const override {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].listing.path == path) return static_cast<int32_t>(i);
        return -1;
    }
    // Numbers only grow, so the entry used last has the highest one. The index must be valid, as
    // it is not checked here.
    void MarkRecent(int32_t index) override { entries[index].listing.recent = ++recent_counter; }
    bool UpdateFileInfo(int32_t index, const std::string& name, const std::string& author,
                        const std::string& description) override {
        calls.push_back("info " + std::to_string(index) + " " + name + "/" + author + "/" + description);
        return true;
    }
    std::string Folder() const override { return "/presets/"; }
    void ShowActive(int32_t index, int32_t category) override {
        calls.push_back("active " + std::to_string(index) + " " + std::to_string(category));
    }
    void ResetSelected(int32_t view) override {
        EXPECT_EQ(locks, 0);
        calls.push_back("reset " + std::to_string(view));
    }
    bool LoadSelected(uint8_t factory, const std::string& path, int32_t view) override {
        EXPECT_EQ(locks, 0) << "the Model's load runs with the store unlocked";
        calls.push_back("load " + std::to_string(factory) + " " + path + " " + std::to_string(view));
        return load_result;
    }
    void ResetMultibandCompressors() override { calls.push_back("mb reset"); }
    // The call is logged before the outcome is known, so a failed save still shows in calls. A
    // successful one goes in at index 0, which shifts the older entries up by one, and its path
    // joins files, so the next save within the same second finds the name taken.
    bool SavePreset(const PresetListing& info, const std::string& path, int32_t view) override {
        EXPECT_EQ(locks, 0);
        calls.push_back("save " + path + " " + info.name + "/" + info.author + " " + std::to_string(view));
        if (save_result) {
            Entry e;
            e.listing = info;
            e.listing.path = path;
            entries.insert(entries.begin(), e);
            files.insert(path);
        }
        return save_result;
    }
    // Only logs the request; the entry stays in the list.
    bool DeletePresetFile(int32_t index, const std::string& path) override {
        calls.push_back("delete " + std::to_string(index) + " " + path);
        return true;
    }
    UserRights* Rights() override { return rights; }
    int64_t Now() override { return now; }
    bool FileExists(const std::string& path) override { return files.count(path) != 0; }
};

// Command numbers: the framing word, the code, then the arguments.
struct Message {
    // Starts with the framing word, which Run leaves out of the count. Num and Text return the
    // message itself so that calls can be chained.
    std::vector<int32_t> n = {ID_ENUMACTION_PRESETBREVAN};
    Message& Num(int32_t v) {
        n.push_back(v);
        return *this;
    }
    // A marker no test uses as a length, which leaves other negative values such as -3 free to be
    // sent as false lengths.
    static constexpr int32_t kActualLength = INT32_MIN;
    // Writes a length and then one number per byte. A declared length replaces the true one, while
    // the bytes that follow stay the same.
    Message& Text(const std::string& t, int32_t declared = kActualLength) {
        n.push_back(declared == kActualLength ? static_cast<int32_t>(t.size()) : declared);
        // Unsigned, so bytes above 127 are sent as positive numbers.
        for (unsigned char c : t) n.push_back(c);
        return *this;
    }
};

class PresetsTest : public ::testing::Test {
protected:
    // Puts the page at index 0 and the browser at index 1, then fills the store with a factory
    // preset at index 0 and a user file at index 1. The index and name pairs in the tests depend
    // on this order.
    void SetUp() override {
        model = std::make_unique<Model>(&host);
        int32_t i = 0;
        auto* page = new SubLevelWidget(model.get(), {.views = kAllViews, .id = ID_SUBLEVEL_TOP2, .depth = 0,
                                                      .page_title = "Processing", .label = "Processing"});
        model->AddWidget(page, i++);
        widget = new PresetsWidget(model.get(), {.views = kAllViews, .value = "Factory A", .host = &store});
        model->AddWidget(widget, i++);
        rights = std::make_unique<UserRights>(*model);
        store.rights = rights.get();
        Add(1, "Factory A", "", "", 0);
        Add(0, "/presets/Studio_-_Loud_-_2024-01-01_00-00-00.kvs", "Loud", "Studio", utc(2024, 1, 1, 0, 0, 0));
    }
    // A factory entry takes its path as its name, so the name argument counts only for user files.
    void Add(uint8_t factory, const std::string& path, const std::string& name, const std::string& author,
             int64_t date) {
        FakeBrowserHost::Entry e;
        e.listing.factory = factory;
        e.listing.path = path;
        e.listing.name = factory ? path : name;
        e.listing.author = author;
        e.listing.date = date;
        // Ties the preset to the Processing page, the only page in this tree.
        e.contents = {{ID_SUBLEVEL_TOP2, 1}};
        store.entries.push_back(e);
    }
    // The count passed on excludes the framing word, so an empty Message gives 0.
    int32_t Run(const Message& m, WebRequest& request) {
        return widget->ApplyUpdate(request, m.n.data(), static_cast<int32_t>(m.n.size()) - 1);
    }
    // Gives an empty vector when the widget has nothing to send.
    std::vector<uint16_t> Words(const WebRequest& request) {
        return words_of([&](UpdateWords& o) { widget->WriteUpdateIfChanged(request, o); }, 8192);
    }

    // The host and the store come before the model that uses them, so they are built first and
    // destroyed last.
    FakeModelHost host;
    FakeBrowserHost store;
    std::unique_ptr<Model> model;
    std::unique_ptr<UserRights> rights;
    PresetsWidget* widget = nullptr;
};

TEST(PresetFileNames, TimeStampedNames) {
    std::set<std::string> existing;
    // Captures the set by reference, so names inserted later in the test count as taken.
    auto exists = [&](const std::string& p) { return existing.count(p) != 0; };
    EXPECT_EQ(make_timestamped_name("/p/", "Studio 2", "Morning drive", kMarch5, exists),
              "/p/Studio_2_-_Morning_drive_-_2024-03-05_14-07-09.kvs");
    EXPECT_EQ(make_timestamped_name("/p/", "", "Morning drive", kMarch5, exists),
              "/p/_-_Morning_drive_-_2024-03-05_14-07-09.kvs");
    // The slash and the dot become underscores while @#!() stay. The é is two bytes in UTF-8 and
    // gives two underscores, which together with the separator make "___-_".
    EXPECT_EQ(make_timestamped_name("", "a/b", "x.y@#!()é", kMarch5, exists),
              "a_b_-_x_y@#!()___-_2024-03-05_14-07-09.kvs");
    // With the plain name taken, the first number is tried.
    existing.insert("/p/_-_N_-_2024-03-05_14-07-09.kvs");
    EXPECT_EQ(make_timestamped_name("/p/", "", "N", kMarch5, exists), "/p/_-_N_-_2024-03-05_14-07-09.1.kvs");
    // Every numbered name taken: no name, never an overwrite.
    for (int n = 1; n <= 999; ++n) existing.insert("/p/_-_N_-_2024-03-05_14-07-09." + std::to_string(n) + ".kvs");
    EXPECT_EQ(make_timestamped_name("/p/", "", "N", kMarch5, exists), "");
    // A folder too long for the stored path.
    EXPECT_EQ(make_timestamped_name(std::string(370, 'f'), "", "N", kMarch5, exists), "");
}

TEST_F(PresetsTest, SavingMakesANewPresetActiveInTheCategoriesSelected) {
    WebRequest request;
    Message m;
    // The arguments are name, author, description and a selection with one bit per page; bit 0 is
    // the Processing page.
    m.Num(PRESET_CMD_SAVE).Text("Morning drive").Text("Studio 2").Text("desc").Num(0b1);
    EXPECT_EQ(Run(m, request), 1);
    EXPECT_TRUE(request.save_ok);
    EXPECT_FALSE(request.save_failed);
    const std::string path = "/presets/Studio_2_-_Morning_drive_-_2024-03-05_14-07-09.kvs";
    ASSERT_FALSE(store.calls.empty());
    EXPECT_EQ(store.calls[0], "save " + path + " Morning drive/Studio 2 0");
    // The saved preset sits at index 0 and was marked as recent exactly once.
    EXPECT_EQ(store.entries[0].listing.recent, 1);
    EXPECT_EQ(raised(widget->changed), kViews0To10);
    // Processing is selected; the categories without a page in the tree are not blocked.
    for (int c = 0; c < kPresetCategoryCount; ++c)
        EXPECT_NE(std::find(store.calls.begin(), store.calls.end(), "active 0 " + std::to_string(c)),
                  store.calls.end());

    // The same second again: the numbered name.
    store.calls.clear();
    // The clock has not moved and the store now knows the first path, so the name gets ".1".
    Run(m, request);
    EXPECT_EQ(store.calls[0], "save /presets/Studio_2_-_Morning_drive_-_2024-03-05_14-07-09.1.kvs Morning drive/Studio 2 0");

    // With the Processing page left out of the selection it does not become active there.
    store.calls.clear();
    Message none;
    // No bit is set, so the Processing page is not selected. The check below looks for its
    // category, 3.
    none.Num(PRESET_CMD_SAVE).Text("Other").Text("").Text("").Num(0);
    Run(none, request);
    EXPECT_EQ(std::find(store.calls.begin(), store.calls.end(), "active 0 3"), store.calls.end());
}

TEST_F(PresetsTest, StaleIndexesChangeNothingAndReportFailure) {
    struct Case {
        const char* what;
        Message m;
        // A pointer to member, so one loop can check a different failure flag for each command.
        bool WebRequest::*failed;
    };
    std::vector<Case> cases;
    // Index 1 exists, but "Factory A" is the name of index 0. A client with an outdated list sends
    // such a pair, and loading by index alone would pick the wrong preset.
    cases.push_back({"load", Message().Num(PRESET_CMD_LOAD).Num(1).Num(0).Text("Factory A"), &WebRequest::load_failed});
    // Here the index is valid and the name unknown; the delete below has an index past the two
    // entries.
    cases.push_back({"edit", Message().Num(PRESET_CMD_EDIT_INFO).Num(0).Text("other.kvs").Text("n").Text("a").Text("d"),
                     &WebRequest::save_failed});
    cases.push_back({"delete", Message().Num(PRESET_CMD_DELETE).Num(5).Text("Factory A"), &WebRequest::delete_failed});
    for (const Case& c : cases) {
        store.calls.clear();
        // A new request for each case, so a flag set by one command cannot make the next one pass.
        WebRequest request;
        EXPECT_EQ(Run(c.m, request), 0) << c.what;
        EXPECT_TRUE(request.*c.failed) << c.what;
        EXPECT_TRUE(store.calls.empty()) << c.what;
    }
    // The matching load runs reset, load and the compressor reset, in that order.
    store.calls.clear();
    WebRequest request;
    // The client sends the file name without its folder, while the store receives the full path.
    // ~0 sets all selection bits.
    EXPECT_EQ(Run(Message().Num(PRESET_CMD_LOAD).Num(1).Num(~0).Text("Studio_-_Loud_-_2024-01-01_00-00-00.kvs"),
                  request),
              1);
    EXPECT_TRUE(request.load_ok);
    EXPECT_EQ(store.calls, (std::vector<std::string>{
                               "reset 0", "load 0 /presets/Studio_-_Loud_-_2024-01-01_00-00-00.kvs 0", "mb reset"}));
}

TEST_F(PresetsTest, AViewThatMayNotEditCannotLoadSaveOrDelete) {
    // The index and name pairs below match real entries, so the editing right of view 4 is what
    // stops the commands.
    widget->editable[4] = false;
    WebRequest request;
    request.view = 4;
    Run(Message().Num(PRESET_CMD_LOAD).Num(0).Num(~0).Text("Factory A"), request);
    Run(Message().Num(PRESET_CMD_SAVE).Text("x").Text("y").Text("z").Num(~0), request);
    Run(Message().Num(PRESET_CMD_DELETE).Num(0).Text("Factory A"), request);
    EXPECT_TRUE(store.calls.empty());
    EXPECT_TRUE(request.load_failed && request.save_failed && request.delete_failed);
}

TEST_F(PresetsTest, MalformedCommandsReadOnlyTheNumbersReceived) {
    // The cases cover missing arguments, lengths beyond the data (500 for 9 characters), a
    // negative length and an unknown code.
    const std::vector<Message> cases = {
        Message(),
        Message().Num(PRESET_CMD_LOAD),
        Message().Num(PRESET_CMD_LOAD).Num(0),
        Message().Num(PRESET_CMD_LOAD).Num(0).Num(~0).Text("Factory A", 500),
        Message().Num(PRESET_CMD_LOAD).Num(0).Num(~0).Text("Factory A", -3),
        Message().Num(PRESET_CMD_SAVE).Text("abc", 1000000),
        Message().Num(PRESET_CMD_EDIT_INFO).Num(0).Text("Factory A").Text("n", 40),
        Message().Num(PRESET_CMD_DELETE).Num(0),
        Message().Num(12345),
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        store.calls.clear();
        // Copy into an exactly sized heap block so that ASan sees any overrun.
        std::unique_ptr<int32_t[]> numbers(new int32_t[cases[i].n.size()]);
        std::copy(cases[i].n.begin(), cases[i].n.end(), numbers.get());
        WebRequest request;
        widget->ApplyUpdate(request, numbers.get(), static_cast<int32_t>(cases[i].n.size()) - 1);
        // rfind with position 0 tests for a prefix: no malformed command may lead to a load or a
        // delete.
        EXPECT_EQ(std::count_if(store.calls.begin(), store.calls.end(),
                                [](const std::string& c) { return c.rfind("load", 0) == 0 || c.rfind("delete", 0) == 0; }),
                  0)
            << i;
    }
}

TEST_F(PresetsTest, SaveFailedSetsOnlyItsFlag) {
    WebRequest request;
    // The command returns 0 yet leaves its mark in the request, which shows up in the flags word
    // of the next reply.
    EXPECT_EQ(Run(Message().Num(PRESET_CMD_SAVE_FAILED), request), 0);
    // Without a changed flag there would be no reply to look at.
    widget->changed[0] = true;
    const std::vector<uint16_t> words = Words(request);
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words[2], 1u << 4);
    EXPECT_TRUE(store.calls.empty());
}

TEST_F(PresetsTest, UpdatesAreCompleteAfterAListChangeOrOnRequestElseShort) {
    WebRequest request;
    EXPECT_TRUE(Words(request).empty());  // nothing changed

    // A recent number changed: the short form, two words per entry.
    widget->changed[0] = true;
    // Only the recent number differs, so the reply needs no names or dates.
    store.entries[1].listing.recent = 7;
    std::vector<uint16_t> w = Words(request);
    // count (2), flags, value text "Preset: Factory A" (1 + 9 words), save nibbles (1 word: root)
    ASSERT_EQ(w.size(), 2u + 1u + 10u + 1u + 4u);
    EXPECT_EQ(w[0], 2);
    EXPECT_EQ(w[2], 0);
    // The text's 17 characters are packed two to a word and rounded up, which makes 9 words after
    // the length.
    EXPECT_EQ(w[3], 17);
    // Each recent number takes two words, low word first, so 7 is sent as 7, 0. The first entry
    // was never marked and reads as -1, both words 0xFFFF.
    EXPECT_EQ((std::vector<uint16_t>(w.end() - 4, w.end())), (std::vector<uint16_t>{0xFFFF, 0xFFFF, 7, 0}));

    // After a rescan the view gets everything; a name of 64 characters is a
    // length word of 64 and 32 character words.
    store.entries[1].listing.name = std::string(64, 'n');
    widget->MarkListChanged();
    EXPECT_TRUE(widget->IsLayoutChanged(0));
    w = Words(request);
    // Writing the complete reply clears the mark, so the list is not sent in full again unasked.
    EXPECT_FALSE(widget->IsLayoutChanged(0));
    // Bit 6 tells the client that complete entries follow.
    EXPECT_EQ(w[2], 1u << 6);
    // The words before the entries are the same as in the short form: 2 + 1 + 10 + 1 = 14.
    size_t p = 14;                         // first entry
    EXPECT_EQ(w[p + 2], 1);                // factory
    EXPECT_EQ(w[p + 3] & 0xF, 0x8 | 0x2);  // load selection: checked, selectable, listed
    // The date takes four words, low word first; a factory preset has 0.
    EXPECT_EQ((std::vector<uint16_t>(w.begin() + p + 4, w.begin() + p + 8)), (std::vector<uint16_t>{0, 0, 0, 0}));
    p += 8;
    // An entry's texts follow its eight fixed words in the order path, author, name, description.
    // Nine characters fill five words, and an empty text is just a length of 0.
    EXPECT_EQ(w[p], 9);  // "Factory A"
    p += 1 + 5;
    EXPECT_EQ(w[p], 0);  // author
    EXPECT_EQ(w[p + 1], 9);  // name
    p += 2 + 5;
    EXPECT_EQ(w[p], 0);  // description
    p += 1;
    // Second entry: a preset file.
    EXPECT_EQ(w[p + 2], 0);
    // Taken as unsigned so that the shifts and casts below pick out plain 16-bit pieces.
    const uint64_t date = static_cast<uint64_t>(utc(2024, 1, 1, 0, 0, 0));
    EXPECT_EQ(w[p + 4], static_cast<uint16_t>(date));
    EXPECT_EQ(w[p + 5], static_cast<uint16_t>(date >> 16));
    p += 8;
    // 39 characters take 20 words after the length, hence the step of 1 + 20.
    EXPECT_EQ(w[p], std::string("Studio_-_Loud_-_2024-01-01_00-00-00.kvs").size());
    p += 1 + 20;
    EXPECT_EQ(w[p], 6);  // "Studio"
    p += 1 + 3;
    EXPECT_EQ(w[p], 64);
    EXPECT_EQ(w[p + 1], ('n' << 8) | 'n');
    p += 1 + 32;
    EXPECT_EQ(w[p], 0);
    // Nothing follows the length of the last description.
    EXPECT_EQ(w.size(), p + 1);

    // A client that asks for the full reply gets it too.
    request.full_reply = true;
    EXPECT_EQ(Words(request)[2], 1u << 6);
    // Without the store's lock no entry is touched.
    store.lock_fails = true;
    // The count drops to 0, because GetEntry may only be called with the store locked.
    EXPECT_EQ(Words(request)[0], 0);
}

TEST_F(PresetsTest, JsonEnumerateThenValueAndErrors) {
    if (run("command -v jq") == "<failed>") GTEST_SKIP() << "jq missing";
    // Quotes and a tab must be escaped in the JSON, and the folder is left out of the listed
    // names.
    store.entries[1].listing.path = "/presets/a \"quoted\"\tname.kvs";
    std::string reply = json_reply(*widget, "enumerate");
    EXPECT_EQ(jq(reply, ".[] | .presets | join(\"|\")"), "Factory A|a \"quoted\"\tname.kvs") << reply;
    EXPECT_EQ(jq(reply, ".[] | has(\"value\")"), "false");
    // The enumeration applies to one reply; the next one carries the value again.
    reply = json_reply(*widget, nullptr);
    EXPECT_EQ(jq(reply, ".[] | .value + \"|\" + .type"), "Factory A|active_preset") << reply;

    // A JSON load of an unknown name: reported once.
    reply = json_reply(*widget, "nothing.kvs");
    EXPECT_EQ(jq(reply, ".[] | .PRESET_ERROR"), "Could not find requested preset") << reply;
    // The first reply used up the error, so it must be gone here.
    reply = json_reply(*widget, nullptr);
    EXPECT_EQ(jq(reply, ".[] | has(\"PRESET_ERROR\")"), "false");

    // The name is now found but the store refuses the load, which gives a different error text.
    // The log below proves that the load was tried, with the factory flag 1 and a path without a
    // folder.
    store.load_result = false;
    EXPECT_EQ(jq(json_reply(*widget, "Factory A"), ".[] | .PRESET_ERROR"), "Could not load requested preset");
    EXPECT_NE(std::find(store.calls.begin(), store.calls.end(), "load 1 Factory A 0"), store.calls.end());
}

TEST_F(PresetsTest, TheStaticWordsAreTheTreeShape) {
    // The single page of the tree: a count of 1, the page identifier and two zeros.
    EXPECT_EQ(words_of([&](UpdateWords& o) { widget->WriteUpdate(o); }),
              (std::vector<uint16_t>{1, static_cast<uint16_t>(ID_SUBLEVEL_TOP2), 0, 0}));
    EXPECT_EQ(widget->GetWebType(), 14);
}

}  // namespace
