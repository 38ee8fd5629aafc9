// The presets of an instance: one entry per preset, the store that lists them
// in store order under its lock, the built-in presets, and the preset
// categories of the command line.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/user_rights.h"  // PresetContents
#include "model/widgets/page_widget.h"  // preset categories

class Instance;

struct PresetEntry {
    uint8_t factory = 0;      // set for a built-in factory preset
    std::string path;         // file path, or the name of a factory preset
    std::string name;         // the preset's name
    PresetContents contents;  // (node identifier, flag) pairs
    int32_t index = -1;
    int32_t kind = 0;
    bool valid = false;
    uint32_t hash = 0;        // 24 bits, over the part after the last "/" or "\"
    std::string description;
    std::string date;

    // Empty paths and texts; valid = index is not -1.
    void Init(int32_t index, int32_t kind);
};

// h = c + 37 h over the (signed) characters after the last "/" or "\" of
// `path`, kept to 24 bits.
uint32_t preset_name_hash(const char* path);

// The instance's list of presets in store order, and its lock (taken with
// mutex_lock_10s while the list is walked).
struct PresetStore {
    PresetStore();
    // Takes the mutex (10 s), frees the entries and the built-in names, then
    // destroys the mutex.
    ~PresetStore();
    PresetStore(const PresetStore&) = delete;
    PresetStore& operator=(const PresetStore&) = delete;

    // Rescans the preset folder (no preset files are read yet).
    void Rescan(const char* path);

    Instance* owner = nullptr;  // not owned
    char folder[256] = {};
    PresetEntry current;
    std::vector<PresetEntry> entries;
    std::vector<std::string> builtin_names;
    pthread_mutex_t mutex;
};

// The built-in presets (none are embedded yet).
extern const char* const* builtin_preset_names;
extern int32_t builtin_preset_count;

// ---------------------------------------------------------------------------
// Preset categories

// kPresetCategoryCount, preset_category_name and preset_category_page come from
// model/widgets/page_widget.h.
