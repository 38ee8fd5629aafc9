// The presets of an instance: every built-in preset and every ".kvs" file ever
// seen directly in the instance's preset folder, the sorted display list (files
// newest first, then the built-in presets in table order), the record of the
// preset currently loaded and the counter that orders activations.
//
// Locking: the store's recursive mutex guards both lists and the entries' list
// and activation fields; it is taken with a time limit (10 s), and an operation
// that cannot get it does nothing rather than run unguarded. Where both are
// held, the Model's mutex is taken first and the store's second; the store
// never holds its mutex while it updates widgets.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pages/system_page_fields.h"  // ActivePresetCategory
#include "model/widgets/page_widget.h"  // preset categories
#include "settings/preset_metadata.h"

class Model;
class UserRights;

// Length of a preset name a caller may give for a file in the preset folder.
constexpr int32_t kPresetFileNameMax = 255;

struct PresetStore {
    PresetStore();
    // Takes the mutex (10 s), frees the entries, then destroys the mutex.
    ~PresetStore();
    PresetStore(const PresetStore&) = delete;
    PresetStore& operator=(const PresetStore&) = delete;

    // Registers the built-in presets whose "[Preset info]" can be read (their
    // contents judged over `rights`), then rescans. Call once, after `folder`,
    // `model` and `rights` are set.
    void RegisterBuiltIns();

    // Rescans the folder and rebuilds the sorted list; returns the listed entry
    // whose path equals `path` (null: none asked or none found). Without the
    // lock nothing is scanned, null is returned and `scanned` (when given)
    // is cleared.
    PresetEntry* Rescan(const char* path, bool* scanned = nullptr);
    // Inserts one entry into the sorted list (the mutex held).
    void InsertSorted(PresetEntry* entry);
    // The first listed entry with that hash (0: none, without locking).
    PresetEntry* FindByHash(int32_t hash);
    // The first listed entry whose path equals the text.
    PresetEntry* FindByPath(const char* path);
    // The first listed entry whose display name equals the text.
    PresetEntry* FindByDisplayName(const char* name);
    // Locks the mutex and hands out the sorted list; null when the lock could
    // not be taken (then UnlockList must not be called).
    const std::vector<PresetEntry*>* LockList();
    void UnlockList();
    // Gives the entry the next activation number (under the lock).
    void Activate(PresetEntry* entry);
    // Raises the activation counter to `number` when that is larger.
    void NoteActivation(int32_t number);
    // Shows the entry (or none) as the active preset of category 0..4 and
    // keeps its display name and hash in the category's active slot.
    void ShowActive(const PresetEntry* entry, int32_t category);
    // PresetStore::MarkActivePreset (category 0..4): the listed entry whose
    // name equals the text of the category's active-preset name widget (both
    // compared after their last "/" or "\") becomes the category's active
    // preset as ShowActive shows it (name, hash and, for the processing
    // category, the browser text). True when an entry was found; otherwise
    // nothing changes (also without the lock, a Model or a name).
    bool MarkActivePreset(int32_t category);
    // The active slots (under the lock): a copy of the name and hash of a
    // slot (ActivePresetCategory order), and setting both. Without the lock
    // Get returns false and Set changes nothing.
    bool GetActiveSlot(int32_t slot, char (&name)[kPresetPathMax + 1], int32_t& hash);
    void SetActiveSlot(int32_t slot, const char* name, int32_t hash);
    // Finds a category's active preset again from its two widgets and shows it.
    void ShowActiveFromWidgets(int32_t category);
    void ShowActiveAll();

    // The full path of a preset file named `name` in the preset folder, for
    // names that come from outside (web commands, the command line): false
    // for an empty name, one holding "/", "\", a control byte or "..", a name
    // that does not end in ".kvs" or is longer than kPresetFileNameMax, and a
    // path that would not fit an entry.
    bool PathForName(const char* name, std::string& path) const;

    // The mutex with the store's time limit; true when held.
    bool Lock();
    void Unlock() { pthread_mutex_unlock(&mutex); }

    Model* model = nullptr;          // the instance's Model (widgets); not owned
    const UserRights* rights = nullptr;  // the sub-level tree for contents; not owned
    char folder[256] = {};           // ends in "/"
    int32_t builtInCount = 0;
    std::vector<std::string> builtInNames;
    char browserText[64] = {};
    int32_t listedCount = 0;
    // The active preset of each category as the settings keep it ("Preset
    // info"): name and hash, in the slot order of ActivePresetCategory
    // (configuration, repair, processing, transmitter, BIMP), which is not
    // the order of the preset categories (active_preset_slot maps them).
    char activeNames[kActivePresetCount][kPresetPathMax + 1] = {};
    int32_t activeHashes[kActivePresetCount] = {};
    PresetEntry current;
    std::vector<PresetEntry*> sortedList;
    std::vector<std::unique_ptr<PresetEntry>> allEntries;
    int32_t activationCounter = 0;
    int64_t lock_timeout_ms = 10000;  // tests shorten it
    pthread_mutex_t mutex;
};

// Model::DeletePresetFile: under the Model's mutex, renames the entry's file
// to its name with ".bak" appended (an older backup of that name removed
// first) and rescans. True when the preset is no longer listed. A built-in
// entry, a Model mutex that cannot be taken, or a failed rename: false, and
// no file is touched.
bool delete_preset_file(Model& model, PresetStore& store, PresetEntry* entry);

// The name widget of a preset category (0..4), or -1.
int32_t preset_category_name_id(int32_t category);
// The active slot (ActivePresetCategory) of a preset category (0 all /
// configuration, 1 BIMP, 2 repair, 3 processing, 4 broadcasting /
// transmitter), or -1 outside 0..4.
int32_t active_preset_slot(int32_t category);
