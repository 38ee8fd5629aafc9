/*
 * Builds the settings set in layers: allocation, the set's own defaults, then the values here
 * written over them, first in the compressor record and then in each band's envelope and level
 * records. The second function can also run alone on an allocated set to put these values back.
 */
#include "chain/natural_dynamics_set.h"

#include <algorithm>
#include <iterator>

#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/level_control_settings.h"

namespace {

constexpr float kBandCentres[kMultibandBands] = {100, 250, 600, 1500, 4000, 6000, 9000, 12000, 16000};

}  // namespace

void natural_dynamics_set_alloc(MultibandSettingsSet& set) {
    // Band-envelope records only (flags bit 0): the compressor runs type 1.
    set.Alloc(/*high_envelope_threshold=*/false, kNaturalDynamicsDefaultBands, /*flags=*/1, /*count=*/0,
              /*band_gains_blocked=*/true, /*owner_option=*/false, /*band_gains_requested=*/false, /*last=*/false);
    natural_dynamics_set_defaults(set);
}

void natural_dynamics_set_defaults(MultibandSettingsSet& set) {
    if (!set.ready) return;
    // Has to come first: run later, it would overwrite the values below. Fields not named here
    // keep what it wrote.
    set.SetDefaults();
    MultibandSettings& c = set.compressor;
    c.Type12 = 1;
    c.Bands = kNaturalDynamicsDefaultBands;
    c.Expander_Multiplier_total = 1.0f;
    c.voice_effect_allbands = 0.0f;
    c.band_coupling = 0.0f;
    c.loosen_lowest = 0.0f;
    c.loosen_highest = 0.0f;
    c.wavessquared = 0;
    c.flat_frequency_response = 0.0f;
    c.protect_weird_shapes = 0;
    c.compensate_band_distance = 1;
    std::fill(std::begin(c.monitor_band), std::end(c.monitor_band), uint8_t{0});
    // All nine centres are written although `Bands` is 5, so the entries from 6,000 Hz up are
    // already filled when the count is raised.
    std::copy(std::begin(kBandCentres), std::end(kBandCentres), c.Freq_band);
    std::fill(std::begin(c.steepness_left), std::end(c.steepness_left), 12.0f);
    std::fill(std::begin(c.steepness_right), std::end(c.steepness_right), 12.0f);
    std::fill(std::begin(c.wavessquaredvalue), std::end(c.wavessquaredvalue), 1.0f);
    for (int32_t k = 0; k < kMultibandBands; k++) {
        BandEnvelopeSettings* e = set.envelope[k];
        // Skips the band's level record too, since that is reached only through the envelope
        // record.
        if (!e) continue;
        e->lookaheadMode = 1;
        e->boostDepth = 1.0f;
        e->dynamicsBias = 0.0f;
        e->meanSpeed = 1e-5f;
        e->levelBoostSlope = 1.0f;
        e->levelBoostOffset = 0.0f;
        e->maxBoost = 1.0f;
        e->transientGate = 0;
        e->transientScale = 1.0f;
        e->transientOffset = 0.0f;
        // In seconds (5 ms), unlike `lookahead` and `RMS_block_size` below, which are in
        // milliseconds.
        e->lookaheadTime = 0.005f;
        e->holdFactor = 2.0f;
        e->transientLimit = 2.0f;
        e->preRampRate = 1.0f;
        // A tenth of the rise speed: 6 dB takes 60 ms here, against 6 ms at 1 dB/ms.
        e->releaseRampRate = 0.1f;
        e->lookahead = 0.0f;
        e->RMS_block_size = 10.0f;
        e->PEAK_base_value = 1.0f;
        e->PEAK_bass_sensitivity = 100.0f;
        e->PEAK_bass_pow = 0;
        if (LevelControlSettings* l = e->level) {
            l->channel_separation = 0.0f;
            l->DetectionType = 0;
        }
    }
}
