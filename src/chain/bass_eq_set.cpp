#include "chain/bass_eq_set.h"

#include <algorithm>
#include <iterator>

void bass_eq_set_alloc(MultibandSettingsSet& set) {
    // Band-gain records requested and not blocked (flags bit 1 frees them).
    set.Alloc(/*high_envelope_threshold=*/false, kBassEqDefaultBands, /*flags=*/2, /*count=*/0,
              /*band_gains_blocked=*/false, /*owner_option=*/false, /*band_gains_requested=*/true, /*last=*/false);
    bass_eq_set_defaults(set);
}

void bass_eq_set_defaults(MultibandSettingsSet& set) {
    if (!set.ready) return;
    set.SetDefaults();
    static constexpr float kFrequencies[kMultibandBands] = {40, 60, 80, 100, 120, 160, 200, 250, 300};
    MultibandSettings& c = set.compressor;
    c.ReleaseMultiplier = 1000.0f;  // ms: the adjustment time
    c.AttackMultiplier = 1.0f;
    c.rms_size = 0;
    // The Bass EQ works band by band without coupling: its expansion path
    // applies the pages' strength, Max cut, Max boost, silence and speed
    // values to each band.
    c.couplingOff = 1;
    c.sudden_jump_protection_on = 0;
    c.sudden_jump_level_boost = 3.0f;  // dB
    c.voice_effect_allbands = 0.0f;
    c.Bands = kBassEqDefaultBands;
    c.wavessquared = 0;
    c.flat_frequency_response = 0.0f;
    c.protect_weird_shapes = 0;
    c.immediate_attack = 0;
    std::fill(std::begin(c.monitor_band), std::end(c.monitor_band), uint8_t{0});
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), c.Freq_band);
    std::fill(std::begin(c.steepness_left), std::end(c.steepness_left), 12.0f);
    std::fill(std::begin(c.steepness_right), std::end(c.steepness_right), 12.0f);
    std::fill(std::begin(c.wavessquaredvalue), std::end(c.wavessquaredvalue), 1.0f);
    // The per-band limits and silence behaviour of the expansion path, where
    // the Levels and Silence pages start: full strength, cut at most 6 dB,
    // boost at most 6 dB, silence detection off (0.015625), target and
    // recovery speeds 1 dB/s.
    std::fill(std::begin(c.expansionMix), std::end(c.expansionMix), 1.0f);
    std::fill(std::begin(c.expansionFloor), std::end(c.expansionFloor), -6.0f);
    std::fill(std::begin(c.expansionLimit), std::end(c.expansionLimit), 6.0f);
    std::fill(std::begin(c.expansionThreshold), std::end(c.expansionThreshold), 0.015625f);
    std::fill(std::begin(c.expansionSpeed), std::end(c.expansionSpeed), 1.0f);
    std::fill(std::begin(c.expansionRelease), std::end(c.expansionRelease), 1.0f);
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (MultibandBandRecord* band = set.band[k]) {
            band->level.threshold = 32768.0f;  // 0 dB relative target
            band->level.amplification_out = 1.0f;
            band->level.itu1770_bass = 0;
        }
        if (BandGainSettings* gain = set.gain[k]) gain->channel_linking = 32.0f;  // no link
    }
}
