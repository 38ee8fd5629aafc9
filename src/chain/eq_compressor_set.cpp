#include "chain/eq_compressor_set.h"

#include <algorithm>
#include <iterator>

#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"

void eq_compressor_set_alloc(MultibandSettingsSet& set, int32_t bands) {
    // Band-gain records requested and not blocked (flags bit 1 frees them).
    set.Alloc(/*high_envelope_threshold=*/false, bands, /*flags=*/2, /*count=*/0,
              /*band_gains_blocked=*/false, /*owner_option=*/false, /*band_gains_requested=*/true, /*last=*/false);
}

bool eq_compressor_set_defaults(MultibandSettingsSet& set, const EqCompressorLayout& layout) {
    if (!set.ready) return false;
    set.SetDefaults();
    MultibandSettings& c = set.compressor;
    c.ReleaseMultiplier = 1000.0f;  // ms: the adjustment time
    c.AttackMultiplier = 1.0f;
    c.rms_size = 0;
    // The bands work without coupling: the expansion path pulls each band
    // toward its target within the pages' strength, Max cut, Max boost,
    // speech and silence values.
    c.couplingOff = 1;
    c.sudden_jump_protection_on = 0;
    c.sudden_jump_level_boost = 3.0f;  // dB
    c.voice_effect_allbands = 0.0f;
    c.Bands = layout.bands;
    c.wavessquared = 0;
    c.flat_frequency_response = 0.0f;
    c.protect_weird_shapes = 0;
    c.immediate_attack = 0;
    // Each band's engine detects its own band ("legacy detection"): with the
    // symmetric detection every engine under the level drive sits at the same
    // gain, and the merge of equal gains corrects nothing.
    c.no_symmetry = 1;
    std::fill(std::begin(c.monitor_band), std::end(c.monitor_band), uint8_t{0});
    std::copy(std::begin(layout.frequencies), std::end(layout.frequencies), c.Freq_band);
    std::fill(std::begin(c.steepness_left), std::end(c.steepness_left), 12.0f);
    std::fill(std::begin(c.steepness_right), std::end(c.steepness_right), 12.0f);
    std::fill(std::begin(c.wavessquaredvalue), std::end(c.wavessquaredvalue), 1.0f);
    std::fill(std::begin(c.expansionMix), std::end(c.expansionMix), 1.0f);
    std::fill(std::begin(c.expansionFloor), std::end(c.expansionFloor), -6.0f);
    std::fill(std::begin(c.expansionLimit), std::end(c.expansionLimit), 6.0f);
    std::fill(std::begin(c.expansionVoice), std::end(c.expansionVoice), 0.0f);
    std::fill(std::begin(c.expansionThreshold), std::end(c.expansionThreshold), 0.015625f);
    std::fill(std::begin(c.expansionSpeed), std::end(c.expansionSpeed), 1.0f);
    std::fill(std::begin(c.expansionRelease), std::end(c.expansionRelease), 1.0f);
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (MultibandBandRecord* band = set.band[k]) {
            band->level.threshold = 32768.0f;  // 0 dB relative target
            band->level.amplification_out = 1.0f;
            band->level.itu1770_bass = 0;
            band->level.downspeed = layout.band_speed;
            band->level.upspeed = layout.band_speed;
        }
        if (BandGainSettings* gain = set.gain[k]) {
            gain->channel_linking = 32.0f;  // no link
            gain->level_drive = layout.level_drive;
        }
    }
    return true;
}
