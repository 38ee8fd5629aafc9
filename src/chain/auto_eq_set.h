// The Auto EQ's multiband set: the records the auto equaliser (`ncme`, run at
// PE) reads every block, and the records the Auto EQ pages bind to.
//
// Nine band records, each with its band-gain record (the auto equaliser runs
// band-gain engines); no band-envelope records. The set's compressor record
// carries the page's set-wide values (adjustment time, kick time, RMS size,
// abrupt-change protection, band count, flatness options, compatibility
// switches, monitors) and the band layout (centre frequencies, slopes, flat
// tops); each band's level-control record its relative target, band mix and
// loudness weighting; each band-gain record its channel linking. The
// compressor record's expansion arrays hold the per-band strength
// (`expansionMix`), Max cut (`expansionFloor`, dB), Max boost
// (`expansionLimit`, dB), speech reduction (`expansionVoice`, fraction) and
// the silence values (`expansionThreshold`, relative, 0.016 and below off;
// `expansionSpeed` and `expansionRelease`, dB/s).
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_settings.h"

// The Auto EQ's band count when the set is made (the page's default).
constexpr int32_t kAutoEqDefaultBands = 5;

// Both band speeds, times the adjustment time: at the page's 1,000 ms a band
// settles in about a second.
constexpr float kAutoEqBandSpeed = 0.1f;

// The band engines' level drive: the bands are measured this much hotter
// than they are (128: 42 dB) against their relative targets.
constexpr float kAutoEqLevelDrive = 128.0f;

// Allocates the set (nine bands, band-gain records, band count 5) and writes
// the Auto EQ's defaults. Throws std::bad_alloc as MultibandSettingsSet::Alloc
// does (what was made is freed again).
void auto_eq_set_alloc(MultibandSettingsSet& set);

// Writes the Auto EQ's defaults into an allocated set: the set's own defaults
// (MultibandSettingsSet::SetDefaults) and then the page defaults: adjustment
// time 1,000 ms, kick time 1, RMS size 0, abrupt-change protection off with a
// 3 dB boost, five bands at 100, 250, 600, 1,500, 4,000, 6,000, 9,000, 12,000
// and 16,000 Hz with 12 dB/oct slopes and flat tops 1.0, legacy detection on,
// low-CPU speed-up on, every band's relative target 0 dB (32,768), band mix
// 1.0 and no channel linking (32 dB), strength 1.0, Max cut -6 dB, Max boost
// +6 dB, no speech reduction, silence detection off (0.015625) with 1 dB/s
// target and recovery speeds; band speeds kAutoEqBandSpeed and the level
// drive kAutoEqLevelDrive. Switches off, monitors off. A set
// without its records is left alone.
void auto_eq_set_defaults(MultibandSettingsSet& set);
