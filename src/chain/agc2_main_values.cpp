/*
 * Carries the AGC page's values into the records of a multiband set while audio blocks may be
 * reading them. Every write goes through one helper that stores a field only when it differs. The
 * functions write separate fields, so they need no fixed order among themselves, but a change on
 * the main band reaches the other bands only at the next agc2_share_main_values call.
 */
#include "chain/agc2_main_values.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"

namespace {

// The AGC 2 bands' ceiling at a relative threshold of 0 dB: the level record's
// own threshold (LevelControlSettings::SetDefaults), -12 dB of full scale.
constexpr float kBandCeiling = 8192.0f;

// The load and the store are two steps, so this suits one writer per field. Relaxed order promises
// nothing between fields: a reader may see one new value beside an old one. A NaN compares unequal
// to itself and is stored each time.
template <class T>
void put(T v, T& to) {
    std::atomic_ref<T> target(to);
    if (target.load(std::memory_order_relaxed) != v) target.store(v, std::memory_order_relaxed);
}

// The const_cast only satisfies atomic_ref, which is used here just to load.
template <class T>
void share(const T& from, T& to) {
    put(std::atomic_ref<T>(const_cast<T&>(from)).load(std::memory_order_relaxed), to);
}

// Fields missing from this list stay each band's own, such as gate_threshold_alt, which
// agc2_band_input_gate sets per band. A new shared field has to be added here by hand.
void share_gain(const BandGainSettings& m, BandGainSettings& g) {
    share(m.start_level_boost, g.start_level_boost);
    share(m.peak_mode_attack_speedup, g.peak_mode_attack_speedup);
    share(m.release_hold_on, g.release_hold_on);
    share(m.release_brake, g.release_brake);
    share(m.gate_threshold_hard, g.gate_threshold_hard);
    share(m.max_gate_speed, g.max_gate_speed);
    share(m.gate_speed, g.gate_speed);
    share(m.dynamicattackrelease_dynamic_speed_change, g.dynamicattackrelease_dynamic_speed_change);
    share(m.dynamicattackrelease_dynamic_threshold_fast, g.dynamicattackrelease_dynamic_threshold_fast);
    share(m.dynamicattackrelease_dynamic_threshold_slow, g.dynamicattackrelease_dynamic_threshold_slow);
    share(m.dynamicattackrelease_dynamic_speed_change_rel_fast, g.dynamicattackrelease_dynamic_speed_change_rel_fast);
    share(m.dynamicattackrelease_dynamic_speed_change_rel_slow, g.dynamicattackrelease_dynamic_speed_change_rel_slow);
    share(m.dynamicattackrelease_immediate_attack, g.dynamicattackrelease_immediate_attack);
    share(m.rms_size, g.rms_size);
    share(m.ratio_progressive, g.ratio_progressive);
    share(m.max_release_speedup, g.max_release_speedup);
    share(m.covfefe, g.covfefe);
    share(m.rms_allow_fast_s_db_band0, g.rms_allow_fast_s_db_band0);
    share(m.no_symmetry, g.no_symmetry);
    share(m.second_group, g.second_group);
    share(m.second_group_low_db, g.second_group_low_db);
    share(m.second_group_high_db, g.second_group_high_db);
    share(m.second_group_level_db, g.second_group_level_db);
    share(m.mid_side, g.mid_side);
    share(m.side_detector_mix, g.side_detector_mix);
    share(m.mid_side_pair, g.mid_side_pair);
    share(m.mid_side_pair_values[2], g.mid_side_pair_values[2]);
    share(m.side_scale_in, g.side_scale_in);
    share(m.side_scale_out_a, g.side_scale_out_a);
}

}  // namespace

void agc2_share_main_values(MultibandSettingsSet& set, int32_t agc_type) {
    if (!set.ready) return;
    const BandGainSettings* main = set.gain[kAgc2MainBand];
    const MultibandBandRecord* main_band = set.band[kAgc2MainBand];
    // The compressor hands its type to every band engine (adaptive with 3).
    put(agc_type == 3 ? int32_t{3} : int32_t{2}, set.compressor.Type12);
    // Covers every record slot and not just the running bands, so a band switched on later already
    // holds the shared values.
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (MultibandBandRecord* b = set.band[k])
            if (main_band && k != kAgc2MainBand) share(main_band->level.gate, b->level.gate);
        if (main && set.gain[k] && k != kAgc2MainBand) share_gain(*main, *set.gain[k]);
    }
}

// Reaches band 1 alone; sharing copies only the gate from the level record, so other bands keep
// their windows.
void agc2_main_band_window(MultibandSettingsSet& set, float window) {
    if (!set.ready) return;
    if (MultibandBandRecord* b = set.band[kAgc2MainBand]) put(window, b->level.window);
}

void agc2_band_threshold(MultibandSettingsSet& set, int32_t k, float relative) {
    // Written as !(relative > 0) so that NaN is refused too. A relative threshold of 0.5 gives
    // 8192 * 0.5 = 4096.
    if (!set.ready || k < 0 || k >= 4 || !(relative > 0.0f) || !std::isfinite(relative)) return;
    if (MultibandBandRecord* b = set.band[k]) put(kBandCeiling * relative, b->level.threshold);
}

void agc2_set_band_count(MultibandSettingsSet& set, int32_t bands) {
    if (!set.ready) return;
    // A count of 0 becomes 1 and 9 becomes 4.
    put(std::clamp(bands, 1, 4), set.compressor.Bands);
}

// The two levels live in different records, so one is still written when the other's record is
// absent.
void agc2_band_input_gate(MultibandSettingsSet& set, int32_t k, float freeze, float slowdown) {
    if (!set.ready || k < 0 || k >= 4) return;
    if (BandGainSettings* g = set.gain[k]) put(freeze, g->gate_threshold_alt);
    if (MultibandBandRecord* b = set.band[k]) put(slowdown, b->level.gate_aux);
}
