// Settings sets of the multiband dynamics.
//
// A set holds the parameter records of one multiband section: nine band
// records and, by the set's flags, nine band-envelope and nine band-gain
// records that point to the band records' level-control records. The per-band
// records are allocated separately and owned by the set.
#pragma once

#include <cstdint>

#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"

constexpr int32_t kMultibandBands = 9;

// One band of a multiband set: its level-control record (with the band's
// curve state) and the band's constants.
struct MultibandBandRecord {
    LevelControlSettings level;
    float curve_scale[2][2] = {};
};

struct MultibandSettingsSet;

// The four-band layout of a multiband set.
struct FourBandLayout {
    float frequencies[4] = {};  // Hz
    float limits[4] = {};       // Hz
    int32_t count = 0;
    float level = 0.0f;
    float band_levels[4] = {};

    // On `set`: frequencies 355, 1,160, 8,800 and 15,000 Hz; limits 16,000,
    // 17,000, 18,000 and 19,000 Hz; count 4; level 52.0; 12.0 for each band;
    // the clip of band records 0..3 35,000, 46,000, 46,000 and 48,000; band
    // record 4's detection type 9 and ratio 1,000.0. Missing band records are
    // skipped.
    static void SetDefaults(MultibandSettingsSet& set);
};

struct MultibandSettingsSet {
    // Bit 0: the set has band-envelope records. Bit 1: band-gain records are
    // freed with the set (and only then made).
    int32_t flags = 0;
    int32_t bands = 0;          // bands in use
    int32_t bands_pending = 0;
    int32_t count = 0;
    // Selectors, stored by Alloc.
    bool high_envelope_threshold = false;  // band envelopes in mode -1 (threshold 16,384), else mode 2 (8,192)
    bool band_gains_blocked = false;       // no band-gain records, even when requested
    bool owner_option = false;             // kept for the multiband that owns the set; no default depends on it
    uint8_t zero = 0;
    bool band_gains_requested = false;     // band-gain records are made (with flags bit 1, unless blocked)
    bool last = false;
    MultibandBandRecord* band[kMultibandBands] = {};
    BandEnvelopeSettings* envelope[kMultibandBands] = {};
    BandGainSettings* gain[kMultibandBands] = {};
    FourBandLayout layout;
    bool ready = false;

    // Stores the selectors, allocates the band records (64-byte aligned) with
    // their level-control defaults (band count of the curve 12, curve scales
    // 1.0), the band-envelope records when flags bit 0 is set (mode -1 and
    // threshold 16,384 with `high_envelope_threshold`, else mode 2 and
    // threshold 8,192), the band-gain records when flags bit 1 is set,
    // `band_gains_requested` set and `band_gains_blocked` clear, then
    // SetDefaults. A failed allocation is reported by the allocator; the set
    // frees what it had made and std::bad_alloc is thrown.
    void Alloc(bool high_envelope_threshold, int32_t band_count, int32_t flags, int32_t count,
               bool band_gains_blocked, bool owner_option, bool band_gains_requested, bool last);

    // Frees, per band, the band-envelope record (flags bit 0), the band-gain
    // record (flags bit 1) and the band record, clearing each pointer.
    void Free();

    // Writes the defaults of every band's records again: level control, band
    // envelope, band gain (those present).
    void SetDefaults();
};
