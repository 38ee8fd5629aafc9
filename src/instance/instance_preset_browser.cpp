// The preset list of the pages (PresetBrowserHost) over the instance's preset
// store: the pages list the store's entries, mark one as used and find one by
// its path. Loading, saving, deleting and editing presets from the list are not
// offered by this host: those operations report failure and change nothing.
#include <ctime>
#include <string>

#include "instance/instance.h"
#include "settings/preset_store.h"

namespace {

class StorePresetBrowser : public PresetBrowserHost {
public:
    explicit StorePresetBrowser(Instance* instance) : instance_(instance) {}

    bool LockStore() override {
        PresetStore* s = Store();
        return s && s->Lock();
    }
    void UnlockStore() override {
        if (PresetStore* s = Store()) s->Unlock();
    }
    int32_t EntryCount() const override {
        const PresetStore* s = Store();
        return s ? static_cast<int32_t>(s->sortedList.size()) : 0;
    }
    bool GetEntry(int32_t index, PresetListing& out) const override {
        const PresetStore* s = Store();
        if (!s || index < 0 || index >= static_cast<int32_t>(s->sortedList.size())) return false;
        const PresetEntry& e = *s->sortedList[static_cast<size_t>(index)];
        out.factory = e.builtIn ? 1 : 0;
        out.path = e.path;
        out.name = e.name;
        out.author = e.author;
        out.description = e.description;
        out.date = e.builtIn ? 0 : e.date;
        out.recent = e.activated;
        out.contents = &e.contents;
        return true;
    }
    int32_t FindByPath(const std::string& path) const override {
        const PresetStore* s = Store();
        if (!s) return -1;
        for (size_t i = 0; i < s->sortedList.size(); ++i) {
            if (path == s->sortedList[i]->path) return static_cast<int32_t>(i);
        }
        return -1;
    }
    void MarkRecent(int32_t index) override {
        PresetStore* s = Store();
        if (s && index >= 0 && index < static_cast<int32_t>(s->sortedList.size()))
            s->Activate(s->sortedList[static_cast<size_t>(index)]);
    }
    bool UpdateFileInfo(int32_t, const std::string&, const std::string&, const std::string&) override { return false; }
    std::string Folder() const override {
        const PresetStore* s = Store();
        return s ? std::string(s->folder) : std::string();
    }
    void ShowActive(int32_t, int32_t) override {}
    void ResetSelected(int32_t) override {}
    bool LoadSelected(uint8_t, const std::string&, int32_t) override { return false; }
    bool SavePreset(const PresetListing&, const std::string&, int32_t) override { return false; }
    bool DeletePresetFile(int32_t, const std::string&) override { return false; }
    UserRights* Rights() override { return instance_->user_rights; }

private:
    PresetStore* Store() const { return instance_->preset_store; }
    Instance* instance_;
};

}  // namespace

PresetBrowserHost* Instance::PresetBrowser() {
    if (!preset_browser) preset_browser = std::make_unique<StorePresetBrowser>(this);
    return preset_browser.get();
}
