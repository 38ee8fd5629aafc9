// Settings-file entries of the program (see settings_file.h).
#include "settings/settings_file.h"

#include <cstdio>
#include <string>

#include "model/identifiers.h"
#include "model/model.h"
#include "runtime/aligned_alloc.h"
#include "settings/preset_store.h"
#include "settings/reset_menu.h"
#include "settings/safe_save.h"
#include "settings/settings_apply.h"
#include "settings/settings_text.h"

// Nonzero load_first or sync_after counts as true, whatever the number.
void model_reset_category(Model* model, int32_t category, int32_t kind, int32_t load_first, int32_t sync_after,
                          int32_t user, bool keep_station) {
    ResetTarget target;
    target.model = model;
    target.keep_station = keep_station;
    // The next store pass re-applies the AGC's start gain.
    target.set_level_coupling = [model] { model->lqll_levels_pending = 1; };
    reset_category(target, category, kind, load_first != 0, sync_after != 0, user);
}

int32_t model_load_preset(Model* model, bool builtin, const char* file, int32_t category, bool verbose,
                          int32_t user, bool keep_station) {
    // A null model and a null or empty file name give 0, the same result as a load that fails.
    if (!model || !file || !*file) return 0;
    SettingsTarget target;
    target.model = model;
    target.keep_station = keep_station;
    return load_settings(target, builtin, file, category, verbose, user) ? 1 : 0;
}

bool model_read_preset_entry(Model* model, bool builtin, PresetEntry& entry, PresetStore* store) {
    return model != nullptr && read_preset_entry(store ? store->rights : nullptr, builtin, entry, store);
}

bool preset_readable(const PresetStore* store, uint8_t factory, const char* path) {
    if (!path || !*path) return false;
    // A factory preset is matched by exact, case-sensitive name against the store's list, and no
    // file is opened. Without a store there is no list, so the answer is false.
    if (factory) {
        if (!store) return false;
        for (const std::string& name : store->builtInNames) {
            if (name == path) return true;
        }
        return false;
    }
    std::FILE* f = open_file(path, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool settings_file_readable(const char* path) {
    if (!path || !*path) return false;
    // Opening is the whole test: the content is not read, so an empty file also counts as
    // readable.
    std::FILE* f = open_file(path, "r");
    if (!f) {
        const std::string backup = std::string(path) + ".bak";
        f = open_file(backup.c_str(), "r");
    }
    if (!f) {
        // The warning names the main path even though the backup was tried as well, and it is
        // printed only while unopened_settings_warnings() is on.
        if (unopened_settings_warnings()) std::fprintf(stderr, "Warning: Could not open KVS file '%s'\n\n", path);
        return false;
    }
    std::fclose(f);
    return true;
}

bool save_settings_file(Model* model, PresetStore* store, const char* path, std::string* reason) {
    if (!path) return false;
    SettingsTarget target;
    target.model = model;
    target.store = store;
    // ID_SAVE_TOTALINI selects the whole settings file, the one category for which the text lists
    // the recent presets. User -1 means no user's rights narrow the choice.
    if (model) return save_settings(target, path, ID_SAVE_TOTALINI, -1, reason);
    if (reason) *reason = "no settings model";
    return false;
}
