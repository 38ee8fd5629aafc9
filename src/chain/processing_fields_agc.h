// Parameters of the AGC pages that the processing settings record does not
// hold yet: the AGC 2 settings and per-band values (index = band, band 0 the
// bass band, band 1 the main band), the pre-AGC values, the legacy block
// size and the side-chain equalizer's parametric values. The AGC
// switch, the legacy AGC (type 1) module values, Power Bass / Power Highs and
// the bass AGC are bound to the AGC's own records in DspSettings::dynamics
// (`agc`, `agc_level`, `precomp_bass`, `pre_agc_on`); the pre-AGC's speedups
// and the AGC 2 band layout, speed caps and channel linking to the pre-AGC
// compressor's set (DspSettings::pre_agc). The values are the
// processing defaults; the pages start from them. The AGC type itself lives in
// ProcessingFields::agc_type12 (the post-AGC compressor page reads it too).
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

constexpr int32_t kAgc2Bands = 4;

// The AGC side chain's equalizer: the parametric values that replace the
// curve drawn by hand (the AGC level record's `peq`, switched by its `peq_on`)
// when `parametric` is 1.
struct AgcSideChainFields {
    int32_t parametric = 0;   // 0 draw by hand, 1 use the parametric values
    uint8_t legacy = 1;
    float gain[6] = {};
    float frequency[6] = {60.0f, 150.0f, 400.0f, 1000.0f, 3000.0f, 8000.0f};
    float q[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float gain_lf = 0.0f, frequency_lf = 100.0f, q_lf = 0.7f;
    float gain_hf = 0.0f, frequency_hf = 8000.0f, q_hf = 0.7f;
    float gain_lf_slope = 0.0f, frequency_lf_slope = 100.0f, slope_lf = 6.0f;
};

struct AgcFields {
    // Main page.
    int32_t agc2_bands = 2;   // AGC 2 bands (1 to 4)
    // The active AGC 2 band count the processing reads: the creator copies the
    // band-count choice into it.
    int32_t agc2_active_band_count = 2;
    // Set by the processing chain at the AGC stage while the AGC 2 multiband
    // compressor runs its wideband path.
    uint8_t agc2_wideband_state = 0;
    uint8_t diff = 0;
    uint8_t hear = 0;
    float startup_level = 1.0f;
    float speech_threshold_reduction = 0.7079f;
    float agc2_matrix_side_boost = 1.0f;
    float agc2_matrix_threshold = 1.0f;
    float peak_mode_attack_speedup = 0.0f;
    uint8_t release_hold_on = 0;
    float release_hold = 0.0f;
    float gate_freeze = 0.0f;    // band 1's level-control record
    float gate_slowdown = 0.0f;  // band 1's level-control record
    uint8_t gate_speed_follows_rms = 0;
    float gate_speed = 1.0f;
    float dynamic_speed_change = 1.0f;  // 1 = "off"
    float dynamic_threshold_fast = 0.0f;
    float dynamic_threshold_slow = 0.0f;
    float dynamic_override_speedup = 0.0f;
    float dynamic_override_slowdown = 0.0f;
    uint8_t dynamic_override_fast_attack = 0;
    int32_t rms_size = 0;
    uint8_t ratio_progressive = 0;
    float max_release_speedup = 0.0f;
    float rms2_release_compensation = 0.0f;
    float rms2_attack_compensation = 0.0f;
    uint8_t legacy_no_symmetry = 1;
    uint8_t allow_speedup = 1;
    uint8_t symmetric_release_autopow2 = 0;
    uint8_t band_link_legacy_mode = 1;
    uint8_t legacy_window_sjp = 1;
    uint8_t legacy_window_level = 1;

    // AGC 2 band behaviour, per band. The attack and release times, the speed
    // caps, the channel linking, the windows (band 1: the AGC module's) and the
    // sudden drop protection's switch and thresholds are the pre-AGC
    // compressor's band records (DspSettings::pre_agc).
    float relative_threshold[kAgc2Bands] = {1.0f, 1.0f, 1.0f, 1.0f};
    uint8_t monitor[kAgc2Bands] = {};
    float window_half_life[kAgc2Bands] = {10.0f, 10.0f, 10.0f, 10.0f};
    float window_rise_speed[kAgc2Bands] = {4.0f, 4.0f, 4.0f, 4.0f};
    float window_fall_speed[kAgc2Bands] = {4.0f, 4.0f, 4.0f, 4.0f};
    float matrix_relative_threshold[kAgc2Bands] = {1.0f, 1.0f, 1.0f, 1.0f};
    float bass_link_to_main = 1.0f;
    float link_above_wideband[kAgc2Bands] = {0.25f, 0.25f, 0.25f, 0.25f};  // "off"
    float link_below_wideband[kAgc2Bands] = {4.0f, 4.0f, 4.0f, 4.0f};      // "off"
    float sdp_speedup[kAgc2Bands] = {2.0f, 2.0f, 2.0f, 2.0f};

    // AGC 2 bands page, per band. The band layout (flat tops, frequencies,
    // slopes), the adaptive values and the move-to-target values are the
    // pre-AGC compressor's records (DspSettings::pre_agc).
    float input_gate_freeze[kAgc2Bands] = {};
    float input_gate_slowdown[kAgc2Bands] = {};  // the band's level-control record
    float target_dynamic_speed[kAgc2Bands] = {};
    float target_max_speed[kAgc2Bands] = {};
    float gate_target_level[kAgc2Bands] = {0.5f, 0.5f, 0.5f, 0.5f};
    float target_hold_time[kAgc2Bands] = {2.0f, 2.0f, 2.0f, 2.0f};

    // Pre-AGC (its switch is DspSettings::dynamics.pre_agc_on; its attack and
    // release speedups are the first band's dividers in DspSettings::pre_agc).
    // The relative threshold has no field in the compressor's records yet.
    uint8_t pre_hear = 0;
    float pre_threshold = 4.0f;

    // Side chain (its on byte is the AGC level record's peq_on).
    AgcSideChainFields sidechain;
    uint8_t power_bass_ignore_side_chain = 0;
};
