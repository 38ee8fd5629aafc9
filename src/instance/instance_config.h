// The configuration side of an instance that the pages' passes and buttons
// hand over: the active presets between the preset store and the page fields,
// and the "Reset medians" button.
#pragma once

#include <cstdint>

struct PresetStore;
struct SystemOverviewFields;
class ChainContext;

// Before every pass: the overview's active-preset names and hashes take what
// the store keeps (a pass A then shows them). Nothing changes when the
// store's lock cannot be had.
void active_presets_to_fields(PresetStore& store, SystemOverviewFields& fields);
// After pass B: the store keeps the names and hashes the pass stored.
void active_presets_from_fields(PresetStore& store, const SystemOverviewFields& fields);
// PassHost::MarkActivePreset: the store marks the entry named by the
// category's name widget (PresetStore::MarkActivePreset); the category's
// fields then follow the store, so the rest of the running pass stores the
// marked name and hash and not the ones it read before.
void mark_active_preset(PresetStore& store, SystemOverviewFields& fields, int32_t category);

// "Reset medians": MultibandCompressor::ResetAll on the multiband compressors
// of the chain context's shared modules that exist (Multiband Compressor 1,
// Multiband Compressor 2, Natural Dynamics, Auto EQ, Bass EQ, in this order); each
// takes the request at the start of its next block, so a press never clears
// a module while a processing thread runs it. Returns the number asked.
int32_t reset_medians(ChainContext* context);
