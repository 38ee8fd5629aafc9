// The AGC 2 main page's values for every AGC 2 band.
//
// The AGC main page sets the AGC 2 engine's behaviour (start level, peak-mode
// attack, release hold, gate, dynamic speeds, RMS window, ratio and release
// details, sudden jump protection, matrix mode) on the main band's records
// (band 1 of DspSettings::pre_agc); the
// bands the AGC 2 compressor runs with follow the same values, and the AGC type
// chooses between its analog (2) and adaptive (3) engines.
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_settings.h"

// The AGC band that the main page writes.
constexpr int32_t kAgc2MainBand = 1;

// Copies the main band's page values into the other band-gain records of the
// set and its level gate into their level records, and writes the compressor's
// type from the AGC type (3: adaptive, any other: analog). Each
// field by a relaxed atomic store made only on a change (the blocks read these
// records while the store pass runs). A set without its records is left alone.
void agc2_share_main_values(MultibandSettingsSet& set, int32_t agc_type);

// The main band's window: the AGC's level record holds it (its "Window" row);
// the main band's level record of the set follows it.
void agc2_main_band_window(MultibandSettingsSet& set, float window);

// Band k's ceiling (0..3): the level record's threshold is the record's own
// (8,192, -12 dB of full scale) times the band's relative threshold (its "Relative
// threshold - Band" row, -12 to +6 dB), so that a band can be set to ride
// programme below -12 dBFS. A relaxed atomic store made only on a change; a set
// without its records, a band outside 0..3 or a relative threshold that is not a
// positive number leaves the band alone.
void agc2_band_threshold(MultibandSettingsSet& set, int32_t k, float relative);

// The AGC 2 band count (1 to 4) the AGC 2 compressor runs with.
void agc2_set_band_count(MultibandSettingsSet& set, int32_t bands);

// Band k's adaptive input gate (freeze and slowdown levels, sample units): the
// second gate pair of its records, which the adaptive engine of an AGC band
// reads. Relaxed atomic stores made only on a change; a set without its
// records or a band outside 0..3 is left alone.
void agc2_band_input_gate(MultibandSettingsSet& set, int32_t k, float freeze, float slowdown);
