// Per-band parameters of the Multiband Compressor 2 attack, release, dynamic,
// gate, limit, detection, behaviour and level-drop pages that its settings
// record (MultibandSettings and the band level records) does not hold, plus
// the per-band factors the pages show some values with and the sudden-drop
// factor the level-drops page derives. Defaults are the processing defaults:
// speed limits off (50 dB/s, "unlimited" from 49), neutral shapes and factors.
#pragma once

#include <cstdint>

struct Mb5MorePageFields {
    static constexpr int kBands = 9;
    template <typename T>
    struct PerBand {
        T v[kBands];
        T& operator[](int i) { return v[i]; }
        const T& operator[](int i) const { return v[i]; }
    };
    static constexpr PerBand<float> all(float x) { return {{x, x, x, x, x, x, x, x, x}}; }
    static constexpr PerBand<int32_t> all_int(int32_t x) { return {{x, x, x, x, x, x, x, x, x}}; }
    static constexpr PerBand<uint8_t> all_flag(uint8_t x) { return {{x, x, x, x, x, x, x, x, x}}; }

    // Attack page.
    PerBand<float> attack_speed_threshold = all(50.0f);  // dB/s; 49 and above: unlimited
    PerBand<float> peak_mode_attack_speedup = all(0.0f);
    PerBand<uint8_t> attack_resistance_autofix = all_flag(1);
    PerBand<float> attack_resistance = all(1.0f);
    PerBand<float> attack_speed_let_through = all(0.0f);
    PerBand<float> attack_oil_rise_speed = all(0.0f);
    // Release page.
    PerBand<float> release_speed_threshold = all(50.0f);  // dB/s; 49 and above: unlimited
    PerBand<float> release_hold = all(0.0f);              // ms; 0 = off
    PerBand<int32_t> release_type = all_int(0);           // 0 standard, 3 progressive, 2 / 1 partly
    PerBand<uint8_t> release_resistance_autofix = all_flag(1);
    PerBand<float> release_resistance = all(1.0f);
    PerBand<float> release_speed_let_through = all(0.0f);
    PerBand<float> release_oil_rise_speed = all(0.0f);
    PerBand<float> nonlinear_release = all(0.0f);
    // Shown attack and release shape = value x this factor while the band's
    // auto-fix switch is on.
    PerBand<float> attack_shape_factor = all(1.0f);
    PerBand<float> release_shape_factor = all(1.0f);

    // Dynamic page: the analog compressor's dynamic speeds.
    PerBand<float> dynamic_speed_change = all(1.0f);  // 1 = off
    PerBand<float> dynamic_threshold_fast = all(0.0f);
    PerBand<float> dynamic_threshold_slow = all(0.0f);
    PerBand<float> speed_change_rel_fast = all(0.0f);  // 0 = none
    PerBand<float> speed_change_rel_slow = all(0.0f);  // 0 = none
    PerBand<uint8_t> immediate_attack = all_flag(0);
    // Dynamic page: the adaptive compressor.
    PerBand<int32_t> adaptive_peak = all_int(0);  // 0 RMS, 1 peak
    PerBand<int32_t> adaptive_square_window = all_int(0);
    PerBand<float> window_center_speed = all(0.25f);
    PerBand<float> dynamic_release_speed = all(1.0f);
    PerBand<float> dense_audio_boost = all(1.0f);
    PerBand<float> zizidu_gate = all(0.0f);
    PerBand<float> zizidu_escape_strength = all(0.0f);
    PerBand<float> hard_gate = all(0.0f);  // 0 = off
    PerBand<float> soft_gate = all(0.0f);  // 0 = off
    PerBand<float> gate_hold_time = all(0.0f);
    PerBand<float> gate_release_time = all(1.0f);
    PerBand<float> adaptive_sdp_speedup = all(1.0f);
    PerBand<float> intellilimit_offset = all(1024.0f);  // 1024: intellilimit off
    PerBand<uint8_t> intellilimit_peak = all_flag(0);
    PerBand<float> intellilimit_speed = all(5.0f);
    PerBand<float> limiter_offset = all(8.0f);
    PerBand<float> limiter_attack = all(5.0f);
    PerBand<float> limiter_release = all(100.0f);
    PerBand<float> dynamic_control = all(1.0f);
    PerBand<float> gap_filler_boost = all(0.0f);
    PerBand<float> transition_time = all(3.0f);
    PerBand<float> double_squared_variances = all(0.0f);
    PerBand<uint8_t> progressive_release = all_flag(0);
    PerBand<uint8_t> matrix = all_flag(0);
    PerBand<float> matrix_ratio = all(1.0f);
    PerBand<float> matrix_channel_mix = all(0.125f);  // 0.125 = off
    PerBand<float> matrix_side_boost = all(1.0f);
    PerBand<float> matrix_threshold = all(1.0f);

    // Gate page (linear levels, full scale 32,768; 0.3 and below: off).
    PerBand<float> gate_threshold_hard = all(0.0f);
    PerBand<float> gate_threshold_soft = all(0.0f);
    PerBand<uint8_t> max_gate_speed = all_flag(0);
    PerBand<float> gate_speed = all(1.0f);
    // Levels page.
    PerBand<float> threshold_stop = all(1.25f);  // 1.25 and below: off
    PerBand<float> density_factor = all(1.0f);   // shown density = value x this
    PerBand<float> band_mix_factor = all(1.0f);  // shown band mix = value x this
    // Limit page.
    PerBand<float> limit_speed = all(1.0f);
    PerBand<int32_t> legacy_limiter = all_int(0);

    // Detection page.
    PerBand<uint8_t> feedback_pow2 = all_flag(0);
    PerBand<int32_t> rms_size = all_int(0);
    PerBand<float> peak_mode = all(1.0f);  // 1 = off
    PerBand<float> lookahead = all(0.0f);
    // Behaviour page.
    PerBand<uint8_t> ratio_progressive = all_flag(0);
    PerBand<uint8_t> ratio_progressive_updated = all_flag(1);  // every load switches it on
    PerBand<float> ratio_max = all(1.0f);
    PerBand<float> ratio_max_at = all(10.0f);
    PerBand<float> max_release_speedup = all(1.0f);
    PerBand<float> covfefe = all(0.0f);
    PerBand<float> rms_allow_fast_s_db = all(0.0f);
    PerBand<float> channel_linking = all(32.0f);  // 32 and above: none
    PerBand<float> keep_sum_constant = all(0.0f);
    PerBand<float> lowpass_filter_start = all(24000.0f);

    // Level-drops page.
    PerBand<uint8_t> sudden_drop_protection = all_flag(0);
    PerBand<float> sdp_threshold = all(0.25f);
    PerBand<float> sdp_threshold_end = all(0.0625f);
    PerBand<float> sdp_speedup = all(0.5f);
    // Derived when the level-drops page is built (not a setting):
    // 1 + (dynamic adjustment - 1) x relative slowdown x relative speedup.
    PerBand<float> sudden_drop_factor = all(1.0f);
};
