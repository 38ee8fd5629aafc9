/*
 * Fills a multiband set from one constant layout through the shared equaliser code; allocation
 * comes first, and the defaults can be written again later on their own.
 */
#include "chain/bass_eq_set.h"

#include "chain/eq_compressor_set.h"

namespace {

constexpr EqCompressorLayout kBassEqLayout{
    .bands = kBassEqDefaultBands,
    .frequencies = {40, 60, 80, 100, 120, 160, 200, 250, 300},
    .band_speed = kBassEqBandSpeed,
    .level_drive = kBassEqLevelDrive,
};

}  // namespace

void bass_eq_set_alloc(MultibandSettingsSet& set) {
    eq_compressor_set_alloc(set, kBassEqDefaultBands);
    bass_eq_set_defaults(set);
}

void bass_eq_set_defaults(MultibandSettingsSet& set) { eq_compressor_set_defaults(set, kBassEqLayout); }
