// Clearing the recently-used order of the presets ("Clear recent presets").
#pragma once

struct PresetStore;

// Under the store's lock (its time limit): every entry's recent-use number
// becomes -1 (text "-1") and the store's last number -1, so the next preset
// marked as used gets number 0 and the "Recently used presets" menu is empty.
// Returns false, touching nothing, when the lock could not be had. Widgets
// are not touched (the store never holds its mutex while widgets change): the
// caller refreshes the preset browser.
bool clear_recent_presets(PresetStore& store);
