#include "chain/auto_eq_set.h"

#include "chain/eq_compressor_set.h"

namespace {

constexpr EqCompressorLayout kAutoEqLayout{
    .bands = kAutoEqDefaultBands,
    .frequencies = {100, 250, 600, 1500, 4000, 6000, 9000, 12000, 16000},
    .band_speed = kAutoEqBandSpeed,
    .level_drive = kAutoEqLevelDrive,
};

}  // namespace

void auto_eq_set_alloc(MultibandSettingsSet& set) {
    eq_compressor_set_alloc(set, kAutoEqDefaultBands);
    auto_eq_set_defaults(set);
}

void auto_eq_set_defaults(MultibandSettingsSet& set) {
    if (!eq_compressor_set_defaults(set, kAutoEqLayout)) return;
    // The Auto EQ's own page values: the low-CPU speed-up on, no symmetric
    // release threshold.
    MultibandSettings& c = set.compressor;
    c.allow_SPEEDUP = 1;
    c.symmetric_release_threshold_autopow2 = 0;
}
