// The message list (adding, repeats, overflow, dismissing, words and JSON) and
// the model's warnings with the autostart entry.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/message_list.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

// A clock that stands still at 1700000000 seconds, given in nanoseconds as the list expects, so
// that the time text of an entry can be foretold.
int64_t fixed_ns() { return 1700000000LL * 1000000000LL; }

// Each test starts with a model that holds one empty message list. The list must be in the model
// under its own identifier, because AddMessage looks it up there.
struct MessageFixture : ::testing::Test {
    FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    ZorvikKoekErrorWidget* list = nullptr;
    void SetUp() override {
        list = new ZorvikKoekErrorWidget(model.get(), {.views = kAllViews, .id = ID_ZORVIK_KOEK_ERRORS});
        list->clock = fixed_ns;
        model->AddWidget(list, 0);
    }
};

// A file that cannot be opened gives an empty string and no error. The autostart test relies on
// this to see that its file has been deleted.
std::string file_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// An entry can be found by its text or by its code. The first entry keeps code 5 although its text
// also came with 6: had it taken over 6, the message "other" would have replaced it and its count
// could not reach 3. A message with code 5 then finds it by code, puts in the new text and starts
// counting at 1 again.
TEST_F(MessageFixture, CodesAndTextsDecideTheEntry) {
    model->AddMessage("", 5);
    EXPECT_EQ(list->entries[0].count, 0);
    model->AddMessage("hello", 5);
    model->AddMessage("hello", 6);  // same text, new code: the entry with the text counts up
    EXPECT_EQ(list->entries[0].count, 2);
    EXPECT_EQ(list->entries[1].count, 0);
    model->AddMessage("other", 6);
    model->AddMessage("hello", 7);
    EXPECT_EQ(list->entries[0].count, 3);
    model->AddMessage("again", 5);  // same code: count back to 1, new text
    EXPECT_EQ(list->entries[0].count, 1);
    EXPECT_EQ(list->entries[0].text, "again");
    char expect[kTimeTextSize];
    // The expected text comes from the list's own formatter, so this checks which time the entry
    // took and not how a time is written.
    format_message_time(1700000000, expect);
    EXPECT_STREQ(list->entries[0].time_text, expect);
}

TEST_F(MessageFixture, OverflowAndDismissal) {
    // Texts and codes all differ, because a repeat of either would reuse an entry. After 63 of
    // them every ordinary entry is taken, and the overflow entry is still unused.
    for (int i = 0; i < 63; ++i) model->AddMessage(("m" + std::to_string(i)).c_str(), 100 + i);
    EXPECT_EQ(list->entries[kOverflowEntry].count, 0);
    // Nothing of this message is kept. The overflow entry gets a fixed text and the code -1
    // instead, so the user learns that messages are missing but not which ones.
    model->AddMessage("one too many", 999);
    EXPECT_EQ(list->entries[kOverflowEntry].code, -1);
    EXPECT_EQ(list->entries[kOverflowEntry].text, "Cannot display any more errors");
    EXPECT_EQ(list->entries[kOverflowEntry].count, 1);

    clear_flags(*list);
    WebRequest r;
    const int32_t msg[] = {ID_ZORVIK_KOEK_ERRORS, 70, -7, 5};  // out-of-range numbers are ignored
    // The count of 3 leaves out the identifier at the front, so 70, -7 and 5 are all read. The two
    // bad numbers do not stop the loop before it gets to the 5.
    list->ApplyUpdate(r, msg, 3);
    EXPECT_EQ(list->entries[5].count, 0);
    EXPECT_EQ(list->entries[kOverflowEntry].count, 0) << "dismissing any entry dismisses the overflow";
    EXPECT_EQ(raised(list->changed), kViews0To10);

    // The freed entry (count 0, text kept) is taken by the next new text.
    model->AddMessage("new", 1);
    EXPECT_EQ(list->entries[5].text, "new");

    // The number -1 stands for all entries. Dismissing sets the counts to 0, so an entry with a
    // count of 0 is one that is not shown.
    list->SetFromJson(r, "-1");
    for (const auto& e : list->entries) EXPECT_EQ(e.count, 0);
    // Lowered once more, because the dismissal just above had entries to remove and so raised the
    // flags itself.
    clear_flags(*list);
    list->SetFromJson(r, "-1");
    list->SetFromJson(r, "3x");
    EXPECT_EQ(raised(list->changed), Flags{}) << "nothing shown: nothing marked";
}

TEST_F(MessageFixture, UpdateWordsAndJson) {
    clear_flags(*list);
    WebRequest r;
    r.view = 2;
    EXPECT_TRUE(words_of([&](UpdateWords& o) { list->WriteUpdateIfChanged(r, o); }).empty());
    // Raises the flag without adding a message. The reply is then the single word 64, while a
    // reply with a message in it starts with the number of its entry, 0 below.
    list->MarkChanged(-1, false);
    EXPECT_EQ(words_of([&](UpdateWords& o) { list->WriteUpdateIfChanged(r, o); }), (std::vector<uint16_t>{64}));

    model->AddMessage("A\"b\r\tc", 3);
    // The text has 6 characters. The words are entry 0, count 1, length 6, then three words with
    // two characters each, the first in the high byte. That puts the length of the time text at
    // index 6.
    auto words = words_of([&](UpdateWords& o) { list->WriteUpdateIfChanged(r, o); });
    ASSERT_GE(words.size(), 6u);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(words[2], 6);
    EXPECT_EQ(words[3], ('A' << 8) | '"');
    EXPECT_EQ(words[6], 19) << "time text length";

    // The checks on the words have already run at this point, so a machine without jq loses only
    // the JSON part.
    if (run("command -v jq") == "<failed>") GTEST_SKIP() << "jq missing";
    const std::string json = json_reply(*list, nullptr);
    EXPECT_EQ(jq(json, ".[\"" + std::to_string(ID_ZORVIK_KOEK_ERRORS) + "\"][\"0\"].count"), "1");
    // The carriage return of the message comes out of the JSON as a line feed, while the quote and
    // the tab arrive unchanged.
    EXPECT_EQ(jq(json, ".[\"" + std::to_string(ID_ZORVIK_KOEK_ERRORS) + "\"][\"0\"].text"), "A\"b\n\tc");
    EXPECT_EQ(jq(json, ".[\"" + std::to_string(ID_ZORVIK_KOEK_ERRORS) + "\"][\"0\"].timestamp | length"), "19");
}

TEST(MessageTime, FieldsAreLimited) {
    char text[kTimeTextSize];
    // 253402300800 is the first second of the year 10000 in UTC. Another 400 days put the time
    // past 9999 in any time zone. The year is held at 9999, since a fifth digit would push the
    // text beyond its 19 characters.
    format_message_time(253402300800LL + 86400LL * 400, text);  // a year above 9999
    EXPECT_EQ(std::string(text).substr(0, 5), "9999/");
    EXPECT_EQ(std::strlen(text), 19u);
}

// Without a list in the model, AddMessage drops the message and prints one line to standard
// output; it does not fail.
TEST(MessageList, MissingListIsReported) {
    FakeModelHost host;
    auto model = std::make_unique<Model>(&host);
    testing::internal::CaptureStdout();
    model->AddMessage("x", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not find PZorvikKoekError parameter\n");
}

TEST_F(MessageFixture, WarningsFollowTheirConditions) {
    OptionVector opts;
    // The option list is empty, so both 0 and the 4 set later are unknown values, which
    // keep_unknown allows the widget to hold.
    auto* dontshow = new EnumWidget(model.get(), {.views = kAllViews, .id = PARAM_noisegate_warning_dontshow,
                                                  .options = &opts, .value = 0, .keep_unknown = true});
    model->AddWidget(dontshow, 1);
    auto* gate = new WarningWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_NOISEGA, .title = "T",
                                                 .message = "M"});
    model->AddWidget(gate, 2);
    auto* latency = new WarningWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_LATENCY, .title = "T",
                                                    .message = "M"});
    model->AddWidget(latency, 3);
    WarningWidget* hear = WarningWidget::InitMini(model.get(), kAllViews, ID_WARNMINI__HEAR);
    model->AddWidget(hear, 4);
    // Hides all three warnings in all views first, so that a warning found open later was opened
    // by Update. The casts give the list one common pointer type, which the loop needs.
    for (Widget* w : {static_cast<Widget*>(gate), static_cast<Widget*>(latency), static_cast<Widget*>(hear)})
        w->SetShownInViews(-1, false);

    // The same object serves all the calls below, since it reacts to how the conditions differ
    // from those of the call before.
    ModelWarnings warnings(*model);
    WarningConditions c;
    c.noise_gate = true;
    c.latency_low = true;
    c.hear_stage = 27;
    warnings.Update(1, c);
    // The conditions are the instance's: a warning opens in every view, so a
    // second browser sees it too.
    EXPECT_TRUE(gate->shown[1]);
    EXPECT_TRUE(gate->shown[2]);
    EXPECT_TRUE(latency->shown[1]);
    EXPECT_TRUE(hear->shown[1]);
    EXPECT_EQ(hear->message, "\"Hear\" mode is enabled in stage 27");
    EXPECT_EQ(list->entries[0].code, -4);
    EXPECT_EQ(list->entries[0].text,
              "The noise gate is removing unusually much, which may result in strange or dull output.");

    // The three warnings end differently. The noise gate closes with its condition, and "Hear"
    // closes when the stage is 99. The latency warning stays open, as its condition only opens it
    // and the user has to close it.
    c.noise_gate = false;
    c.latency_low = false;
    c.hear_stage = 99;
    warnings.Update(1, c);
    EXPECT_FALSE(gate->shown[1]);
    EXPECT_TRUE(latency->shown[1]) << "open only";
    EXPECT_FALSE(hear->shown[1]);

    // Turning on again with "Don't warn me again" (4) opens the warning but adds no message.
    list->Dismiss(-1);
    dontshow->SetValue(4);
    c.noise_gate = true;
    c.low_input = true;
    c.dehummer_in_use = true;
    c.dehummer_continuous = true;
    warnings.Update(1, c);
    EXPECT_TRUE(gate->shown[1]);
    bool gate_message = false, low = false, dehum = false;
    for (const auto& e : list->entries) {
        if (!e.count) continue;
        gate_message |= e.code == -4;
        low |= e.code == -5 && e.text.rfind("A low input level may result", 0) == 0;
        dehum |= e.code == -3 && e.text.find("'Continuous Learning'") != std::string::npos;
    }
    EXPECT_FALSE(gate_message);
    EXPECT_TRUE(low);
    EXPECT_TRUE(dehum);
}

TEST_F(MessageFixture, AutostartEntryIsWrittenAndDeleted) {
    TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    const std::string saved = old ? old : "";
    // Points the configuration directory at a temporary one, so that the test does not touch the
    // autostart entries of the user who runs it.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ModelWarnings warnings(*model);
    WarningConditions c;
    c.autostart = true;
    // Ends up in the command line as -DELAY2.5, with the program path in quotes before it.
    c.autostart_delay = 2.5f;
    c.program_path = "/opt/kv/kelvora";
    c.program_name = "kelvora";
    warnings.Update(0, c);
    const std::string path = dir.path() + "/autostart/kelvora.desktop";
    const std::string text = file_text(path);
    EXPECT_EQ(text,
              "[Desktop Entry]\nType=Application\nExec=\"/opt/kv/kelvora\" -DELAY2.5\nHidden=false\n"
              "NoDisplay=false\nX-GNOME-Autostart-enabled=true\nName=Zorvik Kelvora\n"
              "Comment=Start Zorvik Kelvora at login\n");
    if (run("command -v desktop-file-validate") != "<failed>") {
        EXPECT_NE(run("desktop-file-validate " + path + " && echo ok"), "<failed>");
    }

    // The hold flag: a change is only remembered.
    warnings.autostart_hold = true;
    c.autostart = false;
    warnings.Update(0, c);
    EXPECT_FALSE(file_text(path).empty());
    c.autostart = true;
    warnings.Update(0, c);  // same as remembered: nothing
    c.autostart = false;
    warnings.Update(0, c);
    EXPECT_TRUE(file_text(path).empty()) << "switched off: deleted";

    // Without the variable, the function returns false and prints a warning. It is called directly
    // here, which leaves out what ModelWarnings remembers.
    unsetenv("XDG_CONFIG_HOME");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(write_autostart_entry(true, 0.0f, "/x", "kelvora"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Autostart with Linux not set, system does not appear to support XDG.\n");
    // Restores the value for tests that run later in the same process; a variable that was not set
    // before stays unset.
    if (!saved.empty()) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

// Model::UpdateWarnings takes the conditions from its host and follows them.
TEST(ModelUpdateWarnings, FollowsTheHostsConditions) {
    // The model asks its host for the conditions at each UpdateWarnings, so a change to now takes
    // effect with the next call.
    struct Host : FakeModelHost {
        WarningConditions now;
        void WarningState(WarningConditions& out) const override { out = now; }
    } host;
    auto model = std::make_unique<Model>(&host);
    auto* list = new ZorvikKoekErrorWidget(model.get(), {.views = kAllViews, .id = ID_ZORVIK_KOEK_ERRORS});
    list->clock = fixed_ns;
    model->AddWidget(list, 0);
    // The order here gives the indexes used below: 0 for AGC, 1 for BS.412, 2 for high CPU and 3
    // for the noise gate.
    const int32_t ids[] = {PARAM_WARNING_AGC, PARAM_WARNING_BS412AC, PARAM_WARNING_HIGHCPU, PARAM_WARNING_NOISEGA};
    std::vector<WarningWidget*> shown;
    for (int32_t id : ids) {
        auto* w = new WarningWidget(model.get(), {.views = kAllViews, .id = id, .title = "T", .message = "M"});
        model->AddWidget(w, static_cast<int32_t>(shown.size()) + 1);
        w->SetShownInViews(-1, false);
        shown.push_back(w);
    }
    host.now.agc = host.now.high_cpu = host.now.noise_gate = true;
    model->UpdateWarnings(2);
    EXPECT_TRUE(shown[0]->shown[2]);
    EXPECT_FALSE(shown[1]->shown[2]);
    EXPECT_TRUE(shown[2]->shown[2]);
    EXPECT_TRUE(shown[3]->shown[2]);
    // AGC and high CPU are also on, but the first entry carries the noise gate's code, so those
    // two have put no message before it.
    EXPECT_EQ(list->entries[0].code, -4);

    // A default object switches off all conditions at once, so the three open warnings must close
    // in the same call that opens the BS.412 one.
    host.now = WarningConditions();
    host.now.bs412_ac = true;
    model->UpdateWarnings(2);
    EXPECT_FALSE(shown[0]->shown[2]);
    EXPECT_TRUE(shown[1]->shown[2]);
    EXPECT_FALSE(shown[2]->shown[2]);
    EXPECT_FALSE(shown[3]->shown[2]);
}
