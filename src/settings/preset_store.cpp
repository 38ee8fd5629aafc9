// Preset entries, the preset store and the preset categories (see preset_store.h).
#include "settings/preset_store.h"

#include <algorithm>

#include "model/identifiers.h"
#include "runtime/timed_locks.h"

const char* const* builtin_preset_names = nullptr;
int32_t builtin_preset_count = 0;

void PresetEntry::Init(int32_t index_, int32_t kind_) {
    factory = 0;
    path.clear();
    name.clear();
    contents.clear();
    description.clear();
    date.clear();
    hash = 0;
    index = index_;
    kind = kind_;
    valid = index_ != -1;
}

uint32_t preset_name_hash(const char* path) {
    if (!path) return 0;
    const char* start = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') start = p + 1;
    }
    uint32_t h = 0;
    for (const char* p = start; *p; ++p) {
        const int32_t c = static_cast<signed char>(*p);
        h = static_cast<uint32_t>(c) + 37u * h;
        h &= 0xFFFFFFu;
    }
    return h;
}

PresetStore::PresetStore() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

PresetStore::~PresetStore() {
    // The entries go under the store's lock; without it (10 s) they go all the
    // same, the store is being destroyed.
    const bool locked = mutex_lock_10s(&mutex) == 0;
    entries.clear();
    builtin_names.clear();
    if (locked) pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

void PresetStore::Rescan(const char* /*path*/) {
    // No preset files are read yet: the list keeps the built-in entries.
    if (mutex_lock_10s(&mutex) != 0) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PresetEntry& a, const PresetEntry& b) { return a.factory > b.factory; });
    pthread_mutex_unlock(&mutex);
}

// The preset categories (preset_category_name, preset_category_page) live with
// the page widgets of the model: model/widgets/page_widget.cpp.
