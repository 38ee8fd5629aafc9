#include "chain/pre_agc_set.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"

void pre_agc_set_alloc(MultibandSettingsSet& set) {
    // Band-gain records requested and not blocked (flags bit 1 frees them).
    set.Alloc(/*high_envelope_threshold=*/false, kPreAgcDefaultBands, /*flags=*/2, /*count=*/0,
              /*band_gains_blocked=*/false, /*owner_option=*/false, /*band_gains_requested=*/true, /*last=*/false);
    pre_agc_set_defaults(set);
}

void pre_agc_set_defaults(MultibandSettingsSet& set) {
    if (!set.ready) return;
    set.SetDefaults();
    MultibandSettings& c = set.compressor;
    c.Type12 = 2;  // gain bands
    c.Bands = kPreAgcDefaultBands;
    c.couplingOff = 0;
    c.wavessquared = 0;
    c.flat_frequency_response = 0.0f;
    // "Bank linking legacy mode" starts on, as its page row: the bands keep
    // the legacy linking (no direct coupling of neighbouring bands).
    c.agc_band_link_legacy_mode = 1;
    std::fill(std::begin(c.monitor_band), std::end(c.monitor_band), uint8_t{0});
    // The AGC 2 band layout: bass band, main band, then two upper bands.
    static constexpr float kFrequencies[4] = {100.0f, 1000.0f, 4000.0f, 10000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), c.Freq_band);
    std::fill(std::begin(c.steepness_left), std::end(c.steepness_left), 12.0f);
    std::fill(std::begin(c.steepness_right), std::end(c.steepness_right), 12.0f);
    std::fill(std::begin(c.wavessquaredvalue), std::end(c.wavessquaredvalue), 1.0f);
    for (int32_t k = 0; k < kMultibandBands; k++) {
        // The band's level record keeps its own defaults: a ceiling at
        // 8,192 (-12 dB of full scale), ratio 1,000, attack 30 and release 75
        // (the AGC 2 band page's attack and release times, which it binds),
        // no limit. The speedups divide both times.
        if (BandGainSettings* gain = set.gain[k]) {
            // The attack step carries its momentum from sample to sample, as
            // in every band-gain record a page binds: without it the level
            // rises at the square of the attack rate, seconds instead of the
            // page's milliseconds, and the band never reaches its ceiling.
            gain->attack_carry_on = 1;
            gain->attack_divider = 1.0f;   // "Attack speedup" x1
            gain->release_divider = 1.0f;  // "Release speedup" x1
            gain->attackSpeedThreshold = 49.0f;   // "unlimited"
            gain->releaseSpeedThreshold = 49.0f;  // "unlimited"
            gain->channel_linking = 32.0f;        // no link
            // Sudden jump protection (the second group of level computers)
            // off, with its detection from 6 dB (minimum) to 12 dB (full)
            // and no level boost; matrix (mid/side) off, mono mixed into the
            // side chain's side at 50 % once it is on, the pair rule off.
            gain->second_group = 0;
            gain->second_group_low_db = 6.0f;
            gain->second_group_high_db = 12.0f;
            gain->second_group_level_db = 0.0f;
            gain->mid_side = 0;
            gain->side_detector_mix = 0.5f;
            gain->mid_side_pair = 0;
            gain->mid_side_pair_values[2] = 1.0f;
            // The matrix side scales at unity (no side boost, the side's
            // threshold at the mid's) and the held-gain window at the band
            // pages' start values: half-life 10 s, rise and fall x4 a second.
            gain->side_scale_in = 1.0f;
            gain->side_scale_out_a = 1.0f;
            gain->side_scale_out_b = 1.0f;
            gain->extra_time_constant = 10.0f;
            gain->rise_limit = 4.0f;
            gain->fall_limit = 4.0f;
            // The AGC 2 bands' adaptive values at the band pages' start
            // values: rectangular window, centre speed 0.1, unit release
            // speed and dense-audio boost, no green-line gates or gap filler,
            // intellilimit off (offset 1024) at speed 10, detection speed 1.
            gain->ADAPTIVE_square_window = 0;
            gain->ADAPTIVE_window_center_speed = 0.1f;
            gain->ADAPTIVE_dynamic_release_speed = 1.0f;
            gain->ADAPTIVE_dynamic_threshold_max_boost = 1.0f;
            gain->ADAPTIVE_green_line_gate = 0.0f;
            gain->ADAPTIVE_green_line_hard_gate = 0.0f;
            gain->ADAPTIVE_green_line_soft_gate = 0.0f;
            gain->ADAPTIVE_green_line_s_gap_protection_booster = 0.0f;
            gain->ADAPTIVE_iltellilimit_offset = 1024.0f;
            gain->ADAPTIVE_iltellilimit_speedup = 10.0f;
            gain->ADAPTIVE_dynamic_control = 1.0f;
            // Sudden drop protection off, from -12 dB down to -24 dB, speedup x2.
            gain->own_adaptive_gate_speed = 0;
            gain->adaptive_threshold_high = 0.25f;
            gain->adaptive_threshold_low = 0.0625f;
            gain->adaptive_gate_speed = 2.0f;
            // The adaptive input gate of the band (its "Adaptive - Input gate
            // freeze/slowdown" rows) in the second gate pair, off; the first
            // pair is the main page's release gate of the AGC 2 engine.
            gain->own_input_gate = 1;
            gain->gate_threshold_alt = 0.3f;
        }
        if (MultibandBandRecord* band = set.band[k]) band->level.gate_aux = 0.3f;
    }
}

namespace {

// Relaxed atomic copy of one speedup, made only on a change: the blocks read
// these records while the store pass runs.
void share(const float& from, float& to) {
    const float v = std::atomic_ref<float>(const_cast<float&>(from)).load(std::memory_order_relaxed);
    std::atomic_ref<float> target(to);
    if (target.load(std::memory_order_relaxed) != v) target.store(v, std::memory_order_relaxed);
}

}  // namespace

void pre_agc_share_speedups(MultibandSettings& compressor) {
    const BandGainSettings* first = compressor.bandGainSettings[0];
    if (!first) return;
    for (int32_t k = 1; k < kMultibandBands; k++) {
        BandGainSettings* g = compressor.bandGainSettings[k];
        if (!g) continue;
        share(first->attack_divider, g->attack_divider);
        share(first->release_divider, g->release_divider);
    }
}
