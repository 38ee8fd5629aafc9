// Processing parameters of the Wideband Compressor and stereo pages that the processing settings record
// does not hold (yet). The wideband compressor's values carry the defaults of its level-control,
// band-envelope and band-gain records, except where such a default lies outside the page's slider
// range: then the nearest end of the range, so that a saved file reads back as written. The stereo
// boost and image values carry those of the stereo stage.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

// The reverb equalizer's parametric record: mode, six bands, shelves and low slope.
struct ReverbParametricFields {
    int32_t on = 0;  // 0 draw by hand, 1 use the parametric values
    float gain[6] = {};
    float frequency[6] = {60.0f, 150.0f, 400.0f, 1000.0f, 3000.0f, 8000.0f};
    float q[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float gain_lf = 0.0f, frequency_lf = 100.0f, q_lf = 0.7f;
    float gain_hf = 0.0f, frequency_hf = 8000.0f, q_hf = 0.7f;
    float gain_lf_slope = 0.0f, frequency_lf_slope = 100.0f, slope_lf = 6.0f;
};

struct WidebandStereoPageFields {
    // ---- Wideband compressor: level-control values ----
    uint8_t on = 0;
    uint8_t diff = 0;
    uint8_t hear = 0;
    int32_t type12 = 1;  // 1 digital, 2 analog, 3 adaptive
    float densitydrive = 1.0f;
    float totalmultiplier = 1.0f;
    float amplification = 1.0f;
    float amplification_out = 1.0f;
    float threshold = 8192.0f;
    float knee = 0.5f;
    float clip = 2050000.0f;  // at or above: no limit
    float downspeed = 30.0f;  // attack, ms
    float upspeed = 75.0f;    // release, ms per 10 dB
    int32_t detectiontype = 0;
    uint8_t itu1770_bass = 0;
    uint8_t itu1770_head = 0;
    float feedback = 0.0f;
    float ratio = 1000.0f;
    float channel_separation = 1.0f;
    // The gain stage's own level-control values.
    uint8_t limit_before_compress = 1;
    float gate = 512.0f;
    float window = 0.0f;
    // ---- Band-envelope values ----
    float limiter_attack_distortion = 0.002f;
    float clip_release = 100.0f;
    float attack_gamma = 1.0f;
    uint8_t attack_compatibility_mode = 0;
    float brake = 0.0f;
    float release_gamma = 1.0f;
    float up_travel_factor = 0.0f;
    float continuous_release = 0.0f;
    float lookahead = 0.0f;
    uint8_t fast_attack_on = 0;
    float fast_attack_ratio = 1.25f;
    float fast_enable_minimum_drop = 1.0f;
    float fast_attack_faster = 0.0f;
    float fast_release_faster = 1.0f;
    float dynamic_rise = 1.0f;
    float constant_to_1 = 0.0f;
    float rms_block_size = 0.1f;           // ms
    float peak_base_value = 0.1f;          // ms
    float peak_bass_sensitivity = 40.0f;   // Hz
    int32_t peak_bass_pow = 0;
    // ---- Band-gain values ----
    uint8_t allow_speedup = 0;
    uint8_t symmetric_release_threshold_autopow2 = 0;
    float threshold_stop = 1.25f;
    int32_t legacy_limiter = 0;  // 3: the adaptive limiter decides
    float limit_speed = 0.1f;  // ms
    float limit_speed_right = 1.0f;
    int32_t peak = 0;
    int32_t square_window = 0;
    float window_center_speed = 0.0f;
    float dynamic_release_speed = 0.0f;
    float dynamic_threshold_max_boost = 1.0f;
    float green_line_gate = 0.0f;
    float green_line_hard_gate = 0.0f;
    float green_line_soft_gate = 0.0f;
    float iltellilimit_offset = 1024.0f;  // at or above: off
    uint8_t intellilimit_peak = 0;
    float iltellilimit_speedup = 1.0f;
    float limiter = 1024.0f;  // at or above: off
    float limiter_attack = 1.0f;
    float limiter_release = 100.0f;
    float dynamic_control = 0.25f;
    float green_line_s_gap_protection_booster = 0.0f;
    float variance_time_sec = 1.5f;
    float double_squared_variances = 0.0f;
    uint8_t progressiverelease = 0;
    float attackspeedthreshold = 50.0f;  // dB/s; 49 and above: unlimited
    float peak_mode_attack_speedup = 0.0f;
    uint8_t attackresistance_autofix = 0;
    float attackresistance = 1.0f;
    float attackspeedletthrough = 0.0f;
    float attack_oil_temperature_rise_speed = 0.0f;
    float releasespeedthreshold = 50.0f;
    uint8_t releaseresistance_autofix = 0;
    float releaseresistance = 1.0f;
    float releasespeedletthrough = 0.0f;
    float release_oil_temperature_rise_speed = 0.0f;
    float nonlinearrelease = 0.0f;
    // Compensation factors of the attack and release shapes that the
    // processing derives; shown on the shape sliders while auto fix is on.
    float attack_shape_factor = 1.0f;
    float release_shape_factor = 1.0f;
    uint8_t max_gate_speed = 0;
    float gate_speed = 1.0f;
    float gate_threshold_hard = 0.0f;
    float dynamicattackrelease_dynamic_speed_change = 1.0f;  // 1: off
    float dynamicattackrelease_dynamic_threshold_fast = 0.0f;
    float dynamicattackrelease_dynamic_threshold_slow = 0.0f;
    float dynamicattackrelease_dynamic_speed_change_rel_fast = 0.0f;
    float dynamicattackrelease_dynamic_speed_change_rel_slow = 0.0f;
    uint8_t dynamicattackrelease_immediate_attack = 0;
    float peak_mode = 1.0f;
    uint8_t feedback_pow2 = 0;
    int32_t rms_size = 0;
    uint8_t ratio_progressive = 0;
    uint8_t ratio_progressive_updated = 1;  // every load switches it on
    float ratio_max = 1.0f;
    float ratio_max_at = 10.0f;
    float max_release_speedup = 1.0f;
    float covfefe = 0.0f;
    float rms_allow_fast_s_db_band0 = 0.0f;
    float channel_linking = 32.0f;  // 32: no link
    float keep_sum_of_channels_constant = 0.0f;
    float lowpass_filter_start = 10.0f;  // Hz
    // The gain stage's own look-ahead (the analog and adaptive types; the
    // digital type's is `lookahead` of the band-envelope values).
    float gain_lookahead = 0.0f;  // ms

    // ---- Stereo ----
    uint8_t all_stereo_enabled = 1;
    uint8_t boost_on = 0;
    uint8_t boost_not_below_original = 0;
    float boost_strength = 1.0f;
    float boost_max_increase = 2.0f;
    float boost_multiply = 1.0f;
    uint8_t image_on = 0;
    uint8_t image_diff = 0;
    uint8_t center_bass = 0;
    float phase_shift = 0.0f;      // units of pi
    float phase_amplifier = 1.0f;
    float phase_width = 1.0f;
    float phase_max_angle = 1.0f;  // fraction of pi
    float stereo_only = 0.0f;
    uint8_t lr_effects_on = 0;
    float lr_phase = 0.0f;
    float lr_boost = 1.0f;
    uint8_t stereo_delay_hear = 0;
    uint8_t stereo_reverb_hear = 0;
    // Unit factor of the reverb's wall roughness: the roughness slider shows
    // metres x 100 x this factor (millimetres with the processing's 10).
    float reverb_unit_factor = 10.0f;
    PeqState reverb_peq{};
    ReverbParametricFields reverb_parametric;
    uint8_t channel_delay_on = 0;
    float channel_delay_left = 0.0f;  // s
};
