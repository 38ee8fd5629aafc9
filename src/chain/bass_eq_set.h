// The Bass EQ's multiband set: the records the bass compressor (`ncme_bass`)
// reads every block, and the records the Bass EQ pages bind to.
//
// Nine band records, each with its band-gain record (the bass compressor runs
// band-gain engines); no band-envelope records. The set's compressor record
// carries the page's set-wide values (response times, sudden-jump
// protection, speech reduction, band count, flatness options, monitors) and
// the band layout (centre frequencies, slopes, flat tops); each band's
// level-control record its relative target, band mix and loudness weighting;
// each band-gain record its channel linking. The compressor record's
// expansion arrays hold the per-band strength (`expansionMix`), Max cut
// (`expansionFloor`, dB), Max boost (`expansionLimit`, dB) and the silence
// values (`expansionThreshold`, relative, 0.016 and below off;
// `expansionSpeed` and `expansionRelease`, dB/s).
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_settings.h"

// The Bass EQ's band count when the set is made (the page's default, the top
// band counted).
constexpr int32_t kBassEqDefaultBands = 5;

// Both band speeds, times the adjustment time: at the page's 1,000 ms a bass
// band settles in about a second, the time the page shows.
constexpr float kBassEqBandSpeed = 0.1f;

// The band engines' level drive: the bands are measured this much hotter
// than they are (512: 54 dB) against their relative targets. The narrow bass
// bands need 12 dB more than the Auto EQ's: with 42 dB, bass bands of
// programme at -40 dBFS stay below their targets and are not corrected, and
// at -30 dBFS only partly; from 54 dB on the correction of programme's bass
// is the same from -40 dBFS to full scale. A single held tone reads about
// 16 dB under its own level in its band, so the engines begin to cut it only
// once it lies above about -16 dBFS.
constexpr float kBassEqLevelDrive = 512.0f;

// Allocates the set (nine bands, band-gain records, band count 5) and writes
// the Bass EQ's defaults. Throws std::bad_alloc as MultibandSettingsSet::Alloc
// does (what was made is freed again).
void bass_eq_set_alloc(MultibandSettingsSet& set);

// Writes the Bass EQ's defaults into an allocated set: the set's own defaults
// (MultibandSettingsSet::SetDefaults) and then the page defaults: adjustment
// time 1,000 ms, attack multiplier 1, sudden-jump boost 3 dB, five bands at
// 40, 60, 80, 100, 120, 160, 200, 250 and 300 Hz with 12 dB/oct slopes and flat
// tops 1.0, every band's relative target 0 dB (32,768), band mix 1.0 and no
// channel linking (32 dB), strength 1.0, Max cut -6 dB, Max boost +6 dB,
// silence detection off (0.015625) with 1 dB/s target and recovery speeds;
// per-band detection, band speeds kBassEqBandSpeed and the level drive
// kBassEqLevelDrive.
// Switches off, monitors off. A set without its records is left alone.
void bass_eq_set_defaults(MultibandSettingsSet& set);
