// The configuration side of an instance (see instance_config.h).
#include "instance/instance_config.h"

#include <cstring>

#include "chain/chain_context.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "modules/dynamics/multiband_compressor.h"
#include "pages/system_page_fields.h"
#include "settings/preset_store.h"

// Moves active-preset names and hashes slot by slot between the preset store and the overview
// fields, and passes median resets on to the chain's compressors. Both copies use the same slot
// numbers, so an entry returns to the slot it came from. A mark made between them refreshes one
// slot in the fields, otherwise the copy back would overwrite it with the older entry.
void active_presets_to_fields(PresetStore& store, SystemOverviewFields& fields) {
    for (int32_t slot = 0; slot < kActivePresetCount; ++slot) {
        char name[kPresetPathMax + 1];
        int32_t hash = 0;
        // Slots copied before a failed read keep their new values; this one and the later ones
        // stay untouched.
        if (!store.GetActiveSlot(slot, name, hash)) return;
        static_assert(sizeof name == sizeof fields.active_preset[0]);
        std::memcpy(fields.active_preset[slot], name, sizeof name);
        fields.active_hash[slot] = hash;
    }
}

void active_presets_from_fields(PresetStore& store, const SystemOverviewFields& fields) {
    for (int32_t slot = 0; slot < kActivePresetCount; ++slot) {
        char name[kPresetPathMax + 1];
        std::memcpy(name, fields.active_preset[slot], sizeof name);
        // The field bytes may fill the whole buffer, so the last one is forced to zero to end the
        // name.
        name[kPresetPathMax] = '\0';
        store.SetActiveSlot(slot, name, fields.active_hash[slot]);
    }
}

void mark_active_preset(PresetStore& store, SystemOverviewFields& fields, int32_t category) {
    if (!store.MarkActivePreset(category)) return;
    const int32_t slot = active_preset_slot(category);
    char name[kPresetPathMax + 1];
    int32_t hash = 0;
    // The slot is tested first, so a negative one never indexes the arrays.
    if (slot < 0 || !store.GetActiveSlot(slot, name, hash)) return;
    std::memcpy(fields.active_preset[slot], name, sizeof name);
    fields.active_hash[slot] = hash;
}

int32_t reset_medians(ChainContext* context) {
    if (!context) return 0;
    MultibandCompressor* const compressors[] = {context->multiband3, context->multiband5, context->natural_dynamics,
                                                context->ncme, context->ncme_bass};
    int32_t asked = 0;
    for (MultibandCompressor* c : compressors) {
        // A null module is skipped and not counted: with two of the five present, the result is 2.
        if (!c) continue;
        c->ResetAll();
        ++asked;
    }
    return asked;
}

bool Instance::ResetMedians() { return par_set && reset_medians(par_set->chain_context) > 0; }
