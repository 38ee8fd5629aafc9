#include "settings/preset_recent.h"

#include <memory>

#include "settings/preset_store.h"

bool clear_recent_presets(PresetStore& store) {
    if (!store.Lock()) return false;
    // Every entry the store owns, listed or not, so no old number survives.
    for (const std::unique_ptr<PresetEntry>& entry : store.allEntries)
        if (entry) entry->SetActivated(-1);
    for (PresetEntry* entry : store.sortedList)
        if (entry) entry->SetActivated(-1);
    store.activationCounter = -1;
    store.Unlock();
    return true;
}
