// Processing parameters of the Multiband Compressor 1 pages that the processing settings record
// does not hold: the hear switch, the pre-emphasis, the adaptive band independence and, per band,
// the band's dynamic record (everything the band pages show beyond the compressor band record of
// the multiband set: S.multiband_3.band[i]->level). Defaults are the processing defaults; values
// at the ends of a range that show an end text ("off", "unlimited", "none") mean that the stage
// is not used.
//
// Besides the parameters, the pages keep here what they derive while they are built: the speed
// display factors of the band pages and the flags that the sub-pages collect for the fix-up step
// after the level-drops page. Those are creation scratch, not settings: they are written while the
// pages are built and read only by later rows of the same build.
#pragma once

#include <cstdint>

// The band's dynamic record of Multiband Compressor 1.
struct Mb1BandFields {
    // Ratio, speeds and levels of the old (envelope) type.
    uint8_t ratio_progressive = 0;
    uint8_t ratio_progressive_updated = 1;  // every load switches it on
    float ratio_max = 1.0f;
    float ratio_max_at = 10.0f;  // dB
    float brake = 0.0f;          // release hold, ms
    float clip_release = 100.0f;  // ms per 10 dB
    float attack_gamma = 1.0f;
    float release_gamma = 1.0f;
    float up_travel_factor = 0.0f;
    float continuous_release = 0.0f;
    uint8_t fast_attack_on = 0;
    float fast_attack_ratio = 2.0f;
    float fast_attack_faster = 0.0f;  // ms
    float fast_release_faster = 1.0f;
    float fast_enable_minimum_drop = 2.0f;
    // Display factor of the band's output level (written outside the pages).
    float output_display_factor = 1.0f;

    // Attack and release of the new types.
    float attack_speed_threshold = 50.0f;  // dB/s; 49 and above: unlimited
    float peak_mode_attack_speedup = 0.0f;
    uint8_t attack_shape_autofix = 1;
    float attack_shape = 1.0f;
    float attack_shape_factor = 1.0f;  // compensation shown while the auto fix is on
    float attack_let_through = 0.0f;
    float attack_rise_speed = 0.0f;
    float release_speed_threshold = 50.0f;  // dB/s; 49 and above: unlimited
    float release_hold = 0.0f;              // ms; 0: off
    int32_t release_type = 0;               // opt_release_type
    uint8_t release_shape_autofix = 1;
    float release_shape = 1.0f;
    float release_shape_factor = 1.0f;
    float release_let_through = 0.0f;
    float release_rise_speed = 0.0f;
    float nonlinear_release = 0.0f;

    // Dynamic attack/release (new type) and the adaptive controls.
    float dynamic_speed_change = 1.0f;  // 1: off
    float dynamic_threshold_fast = 0.0f;
    float dynamic_threshold_slow = 0.0f;
    float dynamic_speed_change_rel_fast = 0.0f;  // 0: none
    float dynamic_speed_change_rel_slow = 0.0f;  // 0: none
    uint8_t dynamic_immediate_attack = 0;
    int32_t adaptive_peak = 0;           // opt_peak_mode
    int32_t adaptive_square_window = 0;  // opt_window_shape
    float adaptive_window_center_speed = 0.0f;
    float adaptive_dynamic_release_speed = 0.0f;
    float adaptive_dynamic_threshold_max_boost = 1.0f;
    float adaptive_green_line_gate = 0.0f;
    float adaptive_zizidu_escape_strength = 0.0f;
    float adaptive_green_line_hard_gate = 0.0f;  // 0: off
    float adaptive_green_line_soft_gate = 0.0f;  // 0: off
    float adaptive_green_line_hold_time = 1.0f;  // s; 10: infinite
    float adaptive_green_line_release_time = 1.0f;  // s
    float adaptive_sdp_speedup = 1.0f;
    float adaptive_intellilimit_offset = 1024.0f;  // 1024: off
    uint8_t adaptive_intellilimit_peak = 0;
    float adaptive_intellilimit_speedup = 1.0f;  // ms
    float adaptive_limiter = 1024.0f;            // 1024: off
    float adaptive_limiter_attack = 1.0f;        // ms
    float adaptive_limiter_release = 100.0f;     // ms
    float adaptive_dynamic_control = 1.0f;
    float adaptive_gap_protection_booster = 0.0f;
    float adaptive_variance_time_sec = 1.5f;
    float adaptive_double_squared_variances = 0.0f;
    uint8_t adaptive_progressive_release = 0;
    uint8_t adaptive_matrix = 0;
    float adaptive_matrix_ratio = 1.0f;
    float adaptive_matrix_channelmix = 0.125f;  // 0.125: off
    float adaptive_matrix_lminr_boost = 1.0f;
    float adaptive_matrix_threshold = 1.0f;

    // Release gate, levels and limit of the new types.
    float gate_threshold_hard = 0.0f;  // 0.3 and below: off
    uint8_t max_gate_speed = 0;
    float gate_speed = 1.0f;
    float gate_target_dynamic_speed = 0.0f;  // 0: off
    float gate_target_max_speed = 0.0f;      // dB/s; 0: off
    float gate_target_level = 0.5f;
    float gate_target_hold = 0.0f;  // s
    float density_drive = 1.0f;
    float density_display_factor = 1.0f;  // written outside the pages
    float threshold_stop = 1.25f;         // 1.25 and below: off
    int32_t legacy_limiter = 2;           // opt_limit_type
    float limit_speed = 1.0f;             // ms
    float clip_instead = 2050000.0f;      // 2,050,000: off
    uint8_t clip_soft = 0;
};

// Flags the band sub-pages collect while they are built, for the fix-up step that sets the
// visibility of their rows once every sub-page exists. Each page clears its own flags first.
struct Mb1FixupFlags {
    bool attack_limited = false;        // a shown band's max attack speed is not "unlimited"
    bool attack_autofix_off = false;    // a shown band's attack shape auto fix is off
    bool release_limited = false;       // a shown band's max release speed is not "unlimited"
    bool release_autofix_off = false;   // a shown band's release shape auto fix is off
    bool dynamic_adjustment_used = false;  // type 2: a shown band's dynamic adjustment is not "off"
    bool limiter_rows_used = false;     // some band is shown with a new type
    bool matrix_mix_used = false;       // a shown band's matrix channel mix is enabled and not at default
    bool gate_used = false;             // a shown band's gate freeze or slowdown is not "off"
    bool limit_used = false;            // a shown band's limiter type is not "Traditional limiter"
};

struct Mb1PageFields {
    uint8_t hear = 0;
    float preemphasis = 0.0f;           // microseconds; 0 = off
    float preemphasis_upto = 24000.0f;  // Hz
    float allow_bands_to_move_independently = 1.0f;
    Mb1BandFields band[9];

    // Derived when the "Speeds" page is built (not settings): display factors of the band
    // attack, release and release hold times (A, R and H).
    float attack_factor = 0.25f;
    float release_factor = 0.4f;
    float hold_factor = 1.0f;
    Mb1FixupFlags fixup;
};
