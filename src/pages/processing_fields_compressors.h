// Parameters of the post-AGC compressor and of the first multiband compressor's
// main page that the processing settings record does not hold yet. The values
// are the processing defaults; the pages start from them.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

struct PostAgcCompressorFields {
    uint8_t on = 0;
    uint8_t diff = 0;
    uint8_t hear = 0;
    int32_t type = 1;  // 1 "Old" (Digital), 2 "New" (Analog)
    float total_multiplier = 1.0f;
    float threshold = 1.0f;
    float threshold_stop = 1.25f;  // "off"
    float knee = 0.0f;
    float attack_time = 20.0f;
    float attack_speed_threshold = 49.0f;  // "unlimited"
    uint8_t attack_shape_autofix = 1;
    float attack_shape = 1.0f;
    float attack_shape_factor = 1.0f;  // compensation shown while the auto fix is on
    float attack_let_through = 0.0f;
    float attack_rise_speed = 0.0f;
    float attack_gamma = 1.0f;
    float peak_mode_attack_speedup = 0.0f;
    float clip = 2050000.0f;  // "off"
    float limit_speed = 1.0f;
    float limiter_attack_distortion = 0.02f;
    float clip_release = 100.0f;
    uint8_t limit_before_compress = 0;
    int32_t legacy_limiter = 2;
    float release_time = 500.0f;
    float release_speed_threshold = 49.0f;  // "unlimited"
    uint8_t release_shape_autofix = 1;
    float release_shape = 1.0f;
    float release_shape_factor = 1.0f;
    float release_let_through = 0.0f;
    float release_rise_speed = 0.0f;
    float nonlinear_release = 0.0f;
    float brake = 0.0f;
    float release_gamma = 1.0f;
    float up_travel_factor = 0.0f;
    float continuous_release = 0.0f;
    uint8_t max_gate_speed = 0;
    float gate_speed = 1.0f;
    float gate_threshold_hard = 0.3f;  // "off"
    float gate = 0.3f;                 // "off"
    float dynamic_speed_change = 1.0f;  // "off"
    float dynamic_threshold_fast = 0.0f;
    float dynamic_threshold_slow = 0.0f;
    float dynamic_rel_fast = 1.0f;
    float dynamic_rel_slow = 1.0f;
    int32_t detection_type = 0;
    float peak_mode = 1.0f;  // "off"
    uint8_t itu1770_bass = 0;
    uint8_t itu1770_head = 0;
    uint8_t feedback_pow2 = 0;
    float feedback = 0.0f;
    float lowpass_filter_start = 24000.0f;
    float lookahead_a = 0.0f;
    int32_t rms_size = 10;
    float lookahead = 0.0f;
    float ratio = 4.0f;
    float ratio_max = 1000.0f;
    float ratio_max_at = 12.0f;
    float max_release_speedup = 1.0f;
    float release_compensation = 0.0f;
    float attack_slowdown_above = 0.0f;
    float window = 0.0f;
    float channel_separation = 0.0f;
    float channel_linking = 32.0f;  // "none"
    uint8_t fast_attack_on = 0;
    float fast_attack_ratio = 2.0f;
    float fast_minimum_drop = 2.0f;
    float fast_attack_faster = 1.0f;
    float fast_release_faster = 1.0f;
    float dynamic_rise = 0.0f;
    float constant_to_1 = 0.0f;
    float rms_block_size = 1.0f;
    float peak_base_value = 1.0f;
    float peak_bass_sensitivity = 100.0f;
    int32_t peak_bass_pow = 1;
    uint8_t peq_on = 0;
    PeqState peq{};
};
