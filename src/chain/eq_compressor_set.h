// The settings sets of the two equalising compressors (the Bass EQ's
// `ncme_bass` and the Auto EQ's `ncme`): a multiband set with band-gain
// records whose bands are pulled toward their relative targets band by band
// (no coupling; the compressor's expansion path merges the bands). Both sets
// start from the same record values; they differ in band layout, band speeds
// and level drive, and the Auto EQ sets a few switches of its own.
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_settings.h"

// What differs between the equalising compressors' start values.
struct EqCompressorLayout {
    int32_t bands = 5;                         // band count (the top band counted)
    float frequencies[kMultibandBands] = {};   // band centres, Hz
    // Both band speeds (`downspeed`, `upspeed`). The compressor multiplies them
    // by the adjustment time (ms), so 0.1 lets a band settle in about the
    // adjustment time.
    float band_speed = 0.1f;
    // The band engines' level drive (`BandGainSettings::level_drive`): the
    // bands are measured this much hotter against their relative targets (0 dB
    // = 32,768), so that every band of programme at any usual level lies above
    // its target and its engine follows it; the merge of the bands (relative
    // to each other) turns that into the correction. The drive does not reach
    // the output gain.
    float level_drive = 1.0f;
};

// Allocates an equalising compressor's set: nine band records with band-gain
// records (freed with the set), `bands` in use. Throws std::bad_alloc as
// MultibandSettingsSet::Alloc does (what was made is freed again). The caller
// writes its defaults after.
void eq_compressor_set_alloc(MultibandSettingsSet& set, int32_t bands);

// Writes the start values common to both equalising compressors into an
// allocated set: the set's own defaults (MultibandSettingsSet::SetDefaults),
// then adjustment time 1,000 ms, attack multiplier 1, RMS size 0, no
// coupling, sudden-jump protection off with a 3 dB boost, legacy (per-band)
// detection, no speech reduction, the layout's band count and centres with 12 dB/oct slopes and
// flat tops 1.0, every band's relative target 0 dB (32,768), band mix 1.0
// and no channel linking (32 dB), strength 1.0, Max cut -6 dB, Max boost
// +6 dB, silence detection off (0.015625) with 1 dB/s target and recovery
// speeds, and the layout's band speeds and level drive. Switches off,
// monitors off. Returns false, leaving the set alone, when it has no records.
bool eq_compressor_set_defaults(MultibandSettingsSet& set, const EqCompressorLayout& layout);
