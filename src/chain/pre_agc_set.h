// The pre-AGC's multiband set: the records the pre-AGC compressor (`agc2`,
// run by the AGC preparation after PE) reads every block, and the records the
// pre-AGC page binds to.
//
// Nine band records, each with its band-gain record (the compressor runs
// band-gain engines); no band-envelope records. Two bands are in use, the
// bass band and the main band, laid out as the AGC 2 bands start (centres
// 100 and 1,000 Hz, 12 dB/oct slopes, flat tops 1.0). Each band rides the
// level of its part of the programme towards a ceiling (ratio 1,000) at its
// level record's threshold (-12 dB of full scale).
//
// The pre-AGC page's attack and release speedups are the first band's
// `attack_divider` and `release_divider`; pre_agc_share_speedups hands them
// to the other bands (the page's store pass, right after it stored them).
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_settings.h"

// The pre-AGC's band count when the set is made (the AGC 2 band count the
// pages start from).
constexpr int32_t kPreAgcDefaultBands = 2;

// Allocates the set (nine bands, band-gain records, band count 2) and writes
// the pre-AGC's defaults. Throws std::bad_alloc as MultibandSettingsSet::Alloc
// does (what was made is freed again).
void pre_agc_set_alloc(MultibandSettingsSet& set);

// Writes the pre-AGC's defaults into an allocated set: the set's own defaults
// (MultibandSettingsSet::SetDefaults) and then gain bands (type 2), two bands
// at 100 and 1,000 Hz (the rest at 4,000, 10,000 Hz and the record's upper
// defaults) with 12 dB/oct slopes and flat tops 1.0; every band's level
// record at its own defaults (threshold 8,192, ratio 1,000, attack 30,
// release 75, no limit); every band-gain record: speedups 1
// (the page's start values), speed caps off (49 dB/s, "unlimited"), no
// channel linking (32 dB), the adaptive and sudden drop values at the AGC 2
// band pages' start values. Monitors off. A set without its records is left
// alone.
void pre_agc_set_defaults(MultibandSettingsSet& set);

// Copies the first band's attack and release speedups into the other bands'
// band-gain records (the page sets them on the first band only), each by a
// relaxed atomic store made only on a change. The pre-AGC page's store pass
// calls it after it stored either speedup, never the block path nor the
// control side.
void pre_agc_share_speedups(MultibandSettings& compressor);
