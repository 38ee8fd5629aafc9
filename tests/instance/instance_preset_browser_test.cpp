// The preset list of the pages on a built instance: a factory preset loaded
// from the list (by the remote-control text and by the page's command) sets
// what it holds and changes what comes out; the current settings saved as a
// new preset, its information rewritten and the file deleted (kept as
// ".bak") all show in the store's list and on disk.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/parset.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/user_rights.h"
#include "model/web_forms.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/preset_widget.h"
#include "settings/preset_store.h"

namespace instance_preset_browser_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kView = 1;
// A factory preset is listed by its name.
const char kFactory[] = "FM pop and contemporary (Europe)";

// Command numbers of the browser: the framing word, the code, the arguments.
struct Command {
    std::vector<int32_t> n = {ID_ENUMACTION_PRESETBREVAN};
    Command& Num(int32_t v) {
        n.push_back(v);
        return *this;
    }
    Command& Text(const std::string& t) {
        n.push_back(static_cast<int32_t>(t.size()));
        for (unsigned char c : t) n.push_back(c);
        return *this;
    }
    // Every sub-level the view may choose: one bit per node of the tree.
    Command& AllSelected(const UserRights& rights) {
        int32_t nodes = 0;
        const auto count = [&](const auto& self, const SubLevelNode* node) -> void {
            ++nodes;
            for (const SubLevelNode* child : node->children) self(self, child);
        };
        for (const SubLevelNode* root : rights.roots) count(count, root);
        for (int32_t i = 0; i < (nodes + 31) / 32; ++i) n.push_back(-1);
        return *this;
    }
};

class InstancePresetBrowser : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }

    static PresetsWidget* Browser() { return dynamic_cast<PresetsWidget*>(W(ID_ENUMACTION_PRESETBREVAN)); }
    static PresetStore& Store() { return *instance_->preset_store; }

    // Runs one command as the update channel does; the request's flags.
    static WebRequest Send(const Command& c) {
        WebRequest request;
        request.view = kView;
        Browser()->ApplyUpdate(request, c.n.data(), static_cast<int32_t>(c.n.size()) - 1);
        return request;
    }
    static int32_t IndexOf(const std::string& path) {
        PresetBrowserHost* host = instance_->PresetBrowser();
        if (!host->LockStore()) return -1;
        const int32_t i = host->FindByPath(path);
        host->UnlockStore();
        return i;
    }
    // The store index of the entry listed under `name`.
    static int32_t IndexListed(const std::string& name) {
        PresetBrowserHost* host = instance_->PresetBrowser();
        if (!host->LockStore()) return -1;
        int32_t found = -1;
        PresetListing e;
        for (int32_t i = 0; i < host->EntryCount() && found < 0; ++i)
            if (host->GetEntry(i, e) && listed_file_name(e) == name) found = i;
        host->UnlockStore();
        return found;
    }
    // The value of "[Pre Compressor] Drive" in a settings text.
    static std::string DriveIn(const std::string& text) {
        const size_t section = text.find("[Pre Compressor]\n");
        const size_t key = section == std::string::npos ? section : text.find("\nDrive=", section);
        if (key == std::string::npos) return "";
        const size_t start = key + 7;
        return text.substr(start, text.find('\n', start) - start);
    }
    static std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // RMS in dB of the last second of two seconds of a -30 dBFS 1 kHz tone.
    static double OutputDb() {
        ParSet* ps = instance_->par_set;
        constexpr int32_t kRun = 1024;
        std::vector<float> run(2 * kRun);
        double sum = 0.0;
        int64_t counted = 0;
        for (int64_t f0 = 0; f0 < 2 * kRate; f0 += kRun) {
            for (int32_t i = 0; i < kRun; ++i) {
                const float v = static_cast<float>(1036.0 * std::sin(2.0 * M_PI * 1000.0 * double(f0 + i) / kRate));
                run[2 * i] = run[2 * i + 1] = v;
            }
            ps->ProcessFrames(run.data(), kRun, 2, f0 == 0, static_cast<float>(kRate));
            if (f0 < kRate) continue;
            for (int32_t i = 0; i < 2 * kRun; ++i) sum += double(run[i]) * run[i];
            counted += 2 * kRun;
        }
        return 10.0 * std::log10(std::max(sum / double(counted), 1e-12) / (32768.0 * 32768.0));
    }
};

// The remote-control text and the page's command both load the factory
// preset: the AGC drive it sets is in force and the output is louder; a name
// the list does not hold is reported and changes nothing.
TEST_F(InstancePresetBrowser, LoadingAFactoryPresetSetsItsValuesAndChangesTheOutput) {
    Widget* drive = W(PARAM_DualbandDrive);
    ASSERT_NE(drive, nullptr);
    const float drive_before = widget_plain_value(drive);
    const double before = OutputDb();

    WebRequest request;
    request.view = kView;
    Browser()->SetFromJson(request, "no such preset.kvs");
    char reply[kJsonReplySize] = "{";
    Browser()->AppendJson(request, reply);
    EXPECT_NE(std::strstr(reply, "Could not find requested preset"), nullptr) << reply;
    EXPECT_EQ(widget_plain_value(drive), drive_before);

    Browser()->SetFromJson(request, kFactory);
    reply[1] = '\0';
    Browser()->AppendJson(request, reply);
    EXPECT_EQ(std::strstr(reply, "PRESET_ERROR"), nullptr) << reply;
    EXPECT_STREQ(drive->GetEntryValueText(0), "32");
    EXPECT_NE(widget_plain_value(drive), drive_before);
    // It is the active processing preset now, and recently used.
    reply[1] = '\0';
    Browser()->AppendJson(request, reply);
    EXPECT_NE(std::strstr(reply, "\"value\": \"FM pop and contemporary (Europe)\""), nullptr) << reply;
    const double after = OutputDb();
    EXPECT_GT(after, before + 3.0) << "output " << before << " dB before, " << after << " dB after";

    // The page's command, with a file name that matches the entry and one
    // that does not (a list the client saw before it changed).
    const int32_t index = IndexListed(kFactory);
    ASSERT_GE(index, 0);
    drive->SetValueFromFloat(0.04f);
    instance_->UpdateParSetFromModel();
    WebRequest stale = Send(Command().Num(PRESET_CMD_LOAD).Num(index).AllSelected(*instance_->user_rights).Text("other.kvs"));
    EXPECT_TRUE(stale.load_failed);
    EXPECT_STREQ(drive->GetEntryValueText(0), "4");
    WebRequest loaded = Send(Command().Num(PRESET_CMD_LOAD).Num(index).AllSelected(*instance_->user_rights).Text(kFactory));
    EXPECT_TRUE(loaded.load_ok);
    EXPECT_STREQ(drive->GetEntryValueText(0), "32");
}

// Save, edit and delete from the page's commands, each seen in the list and
// on disk: the new file holds the current drive, its information is rewritten
// in place, and the deleted preset survives as "<name>.bak", unlisted.
TEST_F(InstancePresetBrowser, SaveEditAndDeleteRoundTrip) {
    const std::string folder = Store().folder;
    Widget* drive = W(PARAM_DualbandDrive);
    drive->SetValueFromFloat(0.12f);
    instance_->UpdateParSetFromModel();

    WebRequest saved =
        Send(Command().Num(PRESET_CMD_SAVE).Text("Morning drive").Text("Studio 2").Text("For the breakfast show")
                 .AllSelected(*instance_->user_rights));
    ASSERT_TRUE(saved.save_ok);
    std::string path;
    for (const std::string& name : FilesIn(folder))
        if (name.rfind("Studio_2_-_Morning_drive_-_", 0) == 0) path = folder + name;
    ASSERT_FALSE(path.empty());
    const std::string text = kvtest::read_file(path);
    EXPECT_NE(text.find("Name=Morning drive"), std::string::npos);
    EXPECT_EQ(DriveIn(text), "12");
    int32_t index = IndexOf(path);
    ASSERT_GE(index, 0);

    const std::string file_name = path.substr(folder.size());
    WebRequest edited = Send(Command().Num(PRESET_CMD_EDIT_INFO).Num(index).Text(file_name).Text("Late drive")
                                 .Text("Studio 3").Text("Evenings"));
    EXPECT_TRUE(edited.save_ok);
    const std::string rewritten = kvtest::read_file(path);
    EXPECT_NE(rewritten.find("Name=Late drive"), std::string::npos);
    EXPECT_NE(rewritten.find("Author=Studio 3"), std::string::npos);
    EXPECT_EQ(DriveIn(rewritten), "12");
    EXPECT_STREQ(Store().sortedList[static_cast<size_t>(index)]->name, "Late drive");

    // A factory preset has no file to rewrite or delete.
    const int32_t factory = IndexListed(kFactory);
    EXPECT_TRUE(Send(Command().Num(PRESET_CMD_EDIT_INFO).Num(factory).Text(kFactory).Text("x").Text("y").Text("z"))
                    .save_failed);
    EXPECT_TRUE(Send(Command().Num(PRESET_CMD_DELETE).Num(factory).Text(kFactory)).delete_failed);

    index = IndexOf(path);
    WebRequest deleted = Send(Command().Num(PRESET_CMD_DELETE).Num(index).Text(file_name));
    EXPECT_TRUE(deleted.delete_ok);
    EXPECT_EQ(IndexOf(path), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(kvtest::read_file(path + ".bak"), rewritten);
}

}  // namespace

}  // namespace instance_preset_browser_test

namespace instance_preset_browser_test {
namespace {

// The BUTTONS page's buttons pressed over the update channel, each with its
// effect: "Reset all audio settings" of the reset menu puts a changed setting
// back at its default; "Clear recent presets" forgets every recent number.
TEST_F(InstancePresetBrowser, ButtonsPageButtonsOverTheUpdateChannel) {
    WebRequest request;
    request.view = kView;

    Widget* drive = W(PARAM_DualbandDrive);
    const std::string initial = "1";  // the page's default, 0 dB
    drive->SetValueFromFloat(0.2f);
    instance_->UpdateParSetFromModel();
    ASSERT_NE(drive->GetEntryValueText(0), initial);
    auto* menu = dynamic_cast<EnumWidget*>(W(ID_ENUMACTION_RESET_WEB));
    ASSERT_NE(menu, nullptr);
    const int32_t reset[] = {ID_ENUMACTION_RESET_WEB, ID_SAVE_AUDIO, 0};
    menu->ApplyUpdate(request, reset, 2);
    EXPECT_EQ(menu->value, ID_SAVE_AUDIO);
    EXPECT_EQ(drive->GetEntryValueText(0), initial);

    // A loaded preset has a recent number until the list is cleared.
    Browser()->SetFromJson(request, kFactory);
    const int32_t index = IndexListed(kFactory);
    ASSERT_GE(index, 0);
    ASSERT_GE(Store().sortedList[static_cast<size_t>(index)]->activated, 0);
    const int32_t clear[] = {ID_PRESETBREVAN_CLEAR_RECENT, 1};
    ASSERT_EQ(W(ID_PRESETBREVAN_CLEAR_RECENT)->ApplyUpdate(request, clear, 1), 1);
    for (const PresetEntry* e : Store().sortedList) EXPECT_EQ(e->activated, -1) << e->path;
}

}  // namespace
}  // namespace instance_preset_browser_test
