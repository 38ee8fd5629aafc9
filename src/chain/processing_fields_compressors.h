// Parameters of the post-AGC compressor and of the first multiband compressor's
// main page that the processing settings record does not hold yet. The values
// are the processing defaults; the pages start from them.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

// The post-AGC compressor's values that have no field in its records yet:
// the digital set's switch, difference, level and envelope values are bound to
// DspSettings::envelope_1_level and DspSettings::envelope_1 (the records the
// AG-C stage reads); what stays here is the analog set (its band-gain record
// is not bound yet), the type choice, the relative threshold and the
// side-chain curve.
struct PostAgcCompressorFields {
    uint8_t hear = 0;
    int32_t type = 1;  // 1 "Old" (Digital), 2 "New" (Analog)
    float threshold = 1.0f;
    float threshold_stop = 1.25f;  // "off"
    float attack_speed_threshold = 49.0f;  // "unlimited"
    uint8_t attack_shape_autofix = 1;
    float attack_shape = 1.0f;
    float attack_shape_factor = 1.0f;  // compensation shown while the auto fix is on
    float attack_let_through = 0.0f;
    float attack_rise_speed = 0.0f;
    float peak_mode_attack_speedup = 0.0f;
    float limit_speed = 1.0f;
    uint8_t limit_before_compress = 0;
    int32_t legacy_limiter = 2;
    float release_speed_threshold = 49.0f;  // "unlimited"
    uint8_t release_shape_autofix = 1;
    float release_shape = 1.0f;
    float release_shape_factor = 1.0f;
    float release_let_through = 0.0f;
    float release_rise_speed = 0.0f;
    float nonlinear_release = 0.0f;
    uint8_t max_gate_speed = 0;
    float gate_speed = 1.0f;
    float gate_threshold_hard = 0.3f;  // "off"
    float dynamic_speed_change = 1.0f;  // "off"
    float dynamic_threshold_fast = 0.0f;
    float dynamic_threshold_slow = 0.0f;
    float dynamic_rel_fast = 1.0f;
    float dynamic_rel_slow = 1.0f;
    int32_t detection_type = 0;
    float peak_mode = 1.0f;  // "off"
    // Digital-set values whose envelope-record fields have no default in the
    // pages' ranges yet (zero until a store): kept here.
    float limiter_attack_distortion = 0.02f;
    float fast_attack_ratio = 2.0f;
    float fast_minimum_drop = 2.0f;
    float rms_block_size = 1.0f;
    float peak_base_value = 1.0f;
    float peak_bass_sensitivity = 100.0f;
    uint8_t feedback_pow2 = 0;
    float lowpass_filter_start = 24000.0f;
    float lookahead_a = 0.0f;
    int32_t rms_size = 10;
    float ratio_max = 1000.0f;
    float ratio_max_at = 12.0f;
    float max_release_speedup = 1.0f;
    float release_compensation = 0.0f;
    float attack_slowdown_above = 0.0f;
    float window = 0.0f;
    float channel_linking = 32.0f;  // "none"
    PeqState peq{};
};
