// The preset list of the pages (PresetBrowserHost) over the instance's preset
// store: the pages list the store's entries, mark one as used and find one by
// its path, and load the selected parts of a preset, save the selected parts as
// a new preset, rewrite a preset's information and delete a preset file (kept
// under its name with ".bak" appended).
//
// Every load, reset and save takes the Model's mutex inside the settings code;
// the store's lock is taken around entry look-ups only, so the two are never
// held in the wrong order here.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "chain/chain_context.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_on_air.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "model/identifiers.h"
#include "model/user_rights.h"
#include "modules/dynamics/multiband_compressor.h"
#include "settings/preset_store.h"
#include "settings/reset_menu.h"
#include "settings/settings_apply.h"
#include "settings/settings_text.h"

namespace {

void copy_text(char* out, size_t size, const std::string& text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, size - n);
}

constexpr int32_t Selected() { return kSaveSelectedSubLevels; }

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
        const PresetEntry* e = EntryAt(index);
        if (!e) return false;
        out.factory = e->builtIn ? 1 : 0;
        out.path = e->path;
        out.name = e->name;
        out.author = e->author;
        out.description = e->description;
        out.date = e->builtIn ? 0 : e->date;
        out.recent = e->activated;
        out.contents = &e->contents;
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
        if (PresetEntry* e = EntryAt(index)) Store()->Activate(e);
    }
    // Called with the store's lock held. The entry takes the new texts only
    // when its file could be rewritten: a failed write leaves both as they were.
    bool UpdateFileInfo(int32_t index, const std::string& name, const std::string& author,
                        const std::string& description) override {
        PresetEntry* e = EntryAt(index);
        if (!e || e->builtIn) return false;
        const std::string old_name = e->name, old_author = e->author, old_description = e->description;
        e->SetName(name.c_str());
        e->SetAuthor(author.c_str());
        e->SetDescription(description.c_str());
        if (e->UpdateFileInfo(Store())) return true;
        e->SetName(old_name.c_str());
        e->SetAuthor(old_author.c_str());
        e->SetDescription(old_description.c_str());
        return false;
    }
    std::string Folder() const override {
        const PresetStore* s = Store();
        return s ? std::string(s->folder) : std::string();
    }
    void ShowActive(int32_t index, int32_t category) override {
        PresetStore* s = Store();
        if (!s) return;
        // Entries are never freed, so the pointer stays good once the lock is
        // released; the store updates widgets only without its lock.
        const PresetEntry* entry = nullptr;
        if (index >= 0 && s->Lock()) {
            entry = EntryAt(index);
            s->Unlock();
        }
        s->ShowActive(entry, category);
    }
    void ResetSelected(int32_t view) override {
        Model* model = instance_->model;
        if (!model) return;
        ResetTarget target;
        target.model = model;
        target.store = Store();
        target.rights = instance_->user_rights;
        target.keep_station = true;
        target.set_level_coupling = [model] { model->lqll_levels_pending = 1; };
        target.load_from_parset = [model] { instance_pages_load_from_parset(*model); };
        reset_category(target, Selected(), 3, true, false, view);
    }
    bool LoadSelected(uint8_t factory, const std::string& path, int32_t view) override {
        if (!instance_->model || path.empty()) return false;
        SettingsTarget target = Target();
        target.keep_station = true;
        return load_settings(target, factory != 0, path.c_str(), Selected(), false, view);
    }
    void ResetMultibandCompressors() override {
        ChainContext* context = instance_->par_set ? instance_->par_set->chain_context : nullptr;
        if (!context) return;
        if (context->multiband3) context->multiband3->ResetAll();
        if (context->multiband5) context->multiband5->ResetAll();
    }
    bool SavePreset(const PresetListing& info, const std::string& path, int32_t view) override {
        PresetStore* s = Store();
        if (!s || !instance_->model || path.empty()) return false;
        // The new preset's information, which the text's "[Preset info]" takes.
        if (!s->Lock()) return false;
        s->current.SetName(info.name.c_str());
        s->current.SetAuthor(info.author.c_str());
        s->current.SetDescription(info.description.c_str());
        s->current.SetDate(info.date);
        copy_text(s->current.path, sizeof s->current.path, path);
        s->Unlock();
        // A save of this state is in hand: the AutoSave starts its quiet time anew.
        instance_->PostRequest(instance_->settings_dirty.load());
        SettingsTarget target = Target();
        std::string reason;
        if (!save_settings(target, path.c_str(), Selected(), view, &reason)) return false;
        // The settings on air are kept now, as the new preset.
        on_air_kept(*instance_, info.name);
        bool scanned = false;
        s->Rescan(nullptr, &scanned);
        return true;
    }
    bool DeletePresetFile(int32_t index, const std::string& path) override {
        PresetStore* s = Store();
        Model* model = instance_->model;
        if (!s || !model) return false;
        PresetEntry* entry = nullptr;
        if (s->Lock()) {
            entry = EntryAt(index);
            s->Unlock();
        }
        if (!entry || path != entry->path) return false;
        return delete_preset_file(*model, *s, entry);
    }
    UserRights* Rights() override { return instance_->user_rights; }

private:
    PresetStore* Store() const { return instance_->preset_store; }
    PresetEntry* EntryAt(int32_t index) const {
        PresetStore* s = Store();
        if (!s || index < 0 || index >= static_cast<int32_t>(s->sortedList.size())) return nullptr;
        return s->sortedList[static_cast<size_t>(index)];
    }
    // Loads and saves of selected parts: the view's grants in the rights tree,
    // and after a load the store pass that brings the processing up to date.
    SettingsTarget Target() const { return instance_settings_target(*instance_, true); }
    Instance* instance_;
};

}  // namespace

PresetBrowserHost* Instance::PresetBrowser() {
    if (!preset_browser) preset_browser = std::make_unique<StorePresetBrowser>(this);
    return preset_browser.get();
}
