// Parameter record of a band-gain engine.
#pragma once

#include <cstdint>

#include "modules/dynamics/level_control_settings.h"

// Points to its level-control record. The rule flags are set by the owner
// before SetDefaults runs; SetDefaults reads bit 0 of each, and the band-gain
// engine reads them every full set-up. Byte fields are flags read at bit 0.
//
// The engine compares and copies the whole record up to `level` to find out
// whether its coefficients need a rebuild, so every setting sits before it.
// Settings below 49 dB/s of the two speed thresholds switch the caps on; 49 and
// above mean off. The in-class values are neutral ones (caps off, unity
// factors) for records that no instance set-up has filled.
struct BandGainSettings {
    // The alternative gate, level, start-level and look-ahead rules of the
    // engine. Its defaults take precedence over the other flags' defaults.
    uint8_t alternative_rules = 0;
    // Defaults only: also writes the gate pair of the level record (not with
    // `alternative_rules`).
    uint8_t gated_variant = 0;
    // With `alternative_rules`: gate and level relative to the level-control
    // amplification. No default depends on it.
    uint8_t amplification_relative = 0;
    // Selects a further weighting response type; halves the third parameter's
    // default.
    uint8_t extra_weighting = 0;

    uint8_t attackResistance_AutoFix = 0;    // correct each computer's attack speed by its shape
    uint8_t releaseResistance_AutoFix = 0;   // release counterpart (energy detection)
    uint8_t attack_carry_on = 0;             // the attack step carries momentum
    uint8_t feedback_pow2 = 0;               // squared feedback law
    uint8_t ratio_progressive = 0;           // the ratio grows with the gain reduction
    uint8_t ratio_progressive_UPDATED = 0;   // progressive ratio from `ratio` up to `ratio_max`
    uint8_t second_group = 0;                // second group of two computers plus the extra band
    uint8_t no_symmetry = 0;                 // with alternative rules or skip_post_limit: types 8-10 lose symmetry
    uint8_t aligned_output = 0;              // also produce a look-ahead aligned envelope
    uint8_t skip_post_limit = 0;             // no gain post-processing in the block process
    uint8_t allow_SPEEDUP = 0;               // permit the reduced control rate
    uint8_t symmetric_release_threshold_autopow2 = 0;
    uint8_t max_gate_speed = 0;              // with an RMS window: no gate smoothing
    uint8_t unity_ceiling = 0;               // the kernels' output ceiling is 1.0
    uint8_t three_quarter_shapes = 0;        // shape factors x 0.75; while clear, alternative rules turn the release brake off
    uint8_t own_adaptive_gate_speed = 0;     // adaptive gate speed from `adaptive_gate_speed`
    uint8_t force_adaptive = 0;              // adaptive mode whatever the level record's type
    uint8_t ADAPTIVE_intellilimit_peak = 0;
    uint8_t ADAPTIVE_progressiveRelease = 0;
    uint8_t third_group_unscaled = 0;        // third-group merge levels not scaled by band 0's maximum gain
    uint8_t dynamicattackrelease_immediate_attack = 0;  // combined group: raise a band's level to the one below
    // Adaptive route flag B (bit 0; consulted while route A is clear): set,
    // the routes with the fast gain (B1); clear, the routes without it (B0).
    // The record defaults set it; the multiband owner may rewrite it.
    uint8_t adaptive_b = 1;
    uint8_t mid_side = 0;                    // process mid and side instead of left and right
    uint8_t mid_side_pair = 0;               // the output linking's mid/side pair rule
    // Adaptive route flag A (bit 0): the route-A1 laws and the second input
    // gate pair (gate_threshold_alt, level gate_aux). Fixed per record by the
    // instance; no page control sets it.
    uint8_t adaptive_route_a = 0;
    // Own adaptive input gate (bit 0): the adaptive set-up takes its input gate
    // from the second pair (gate_threshold_alt, level gate_aux) on every route.
    // The AGC bands set it: their adaptive rows hold each band's input gate
    // there, while the first pair stays the AGC 2 engine's release gate.
    uint8_t own_input_gate = 0;
    // Release hold switch: on route A1 the release hold (`release_brake`)
    // slows the adaptive release ramp only while this is set.
    uint8_t release_hold_on = 0;

    float attackResistance = 1.0f;
    float releaseResistance = 1.0f;
    float releaseSpeedLetThrough = 0.0f;
    float releaseSpeedThreshold = 50.0f;     // dB/s; 49 and above: off
    int32_t release_variant = 0;             // release path bits for the kernels
    float attackSpeedLetThrough = 0.0f;
    float attackSpeedThreshold = 50.0f;      // dB/s; 49 and above: off
    float nonlinearRelease = 0.0f;           // 0: off
    float peak_mode = 1.0f;                  // peak mode factor, 1 .. 128
    float peak_mode_attack_speedup = 0.0f;
    float lookahead = 0.0f;                  // ms
    float lowpass_filter_start = 0.0f;       // Hz, corner of the gain smoothing; 0 or less: none
    float attack_oil_temperature_rise_speed = 0.0f;
    float release_oil_temperature_rise_speed = 0.0f;
    float limit_speed = 0.0f;                // ms, limiter ramp time
    float limit_speed_right = 1.0f;          // release ramp relative to the attack ramp
    float gate_speed = 1.0f;
    float gate_threshold_hard = 0.0f;
    float gate_threshold_alt = 0.0f;
    float level_drive = 1.0f;                // factor of the level record's DensityDrive
    float aux_level_factor = 1.0f;
    int32_t legacy_limiter = 0;              // 2: clip level relative to the ratio; 3: adaptive limiter decides
    int32_t peak_limiter_mode = 0;           // output limiter: 0 ramp, 1 curve steps, 2 none, 3 adaptive
                                             // (limit type 3 always runs the adaptive one)
    float channel_linking = 32.0f;           // dB; 32 and above: no link
    float keep_sum_of_channels_constant = 0.0f;
    float covfefe = 0.0f;
    float ratio_max = 1.0f;
    float ratio_max_at = 10.0f;              // dB
    float threshold_stop = 1.25f;
    float threshold_max_boost = 1.0f;
    float second_group_attack = 1.0f;
    float second_group_release = 1.0f;
    float second_group_low_db = 0.0f;
    float second_group_high_db = 0.0f;
    float second_group_level_db = 0.0f;
    float second_group_speed = 0.0f;
    float third_group_levels[3] = {};        // dB offsets of the third-group merge
    float rms_allow_fast_s_db_band0 = 0.0f;
    float jump_protection_threshold = 1.0f;
    float attack_divider = 1.0f;
    float release_divider = 1.0f;
    float start_level_boost = 1.0f;
    float level_power = 1.0f;
    float max_release_speedup = 1.0f;
    float side_detector_mix = 0.0f;
    float side_scale_in = 1.0f;
    float side_scale_out_a = 1.0f;
    float side_scale_out_b = 1.0f;
    float mid_side_pair_values[3] = {1.0f, 1.0f, 1000.0f};  // a, b, t of the pair rule
    float dynamicattackrelease_dynamic_speed_change = 1.0f;
    float dynamicattackrelease_dynamic_speed_change_rel_fast = 0.0f;
    float dynamicattackrelease_dynamic_speed_change_rel_slow = 0.0f;
    float dynamicattackrelease_dynamic_threshold_fast = 0.0f;
    float dynamicattackrelease_dynamic_threshold_slow = 0.0f;
    int32_t rms_size = 0;                    // ms
    float extra_time_constant = 100.0f;      // s; above 99.999: off
    float rise_limit = 1000.0f;
    float fall_limit = 1000.0f;
    float release_brake = 0.0f;              // 0 or less: no brake
    float adaptive_threshold_high = 0.0f;
    float adaptive_threshold_low = 0.0f;
    float rate2_target_ratio = 1.0f;
    float rate2_speed_setting = 0.0f;
    float rate2_limit_db = 0.0f;
    float rate2_ramp_time = 1.0f;
    float ADAPTIVE_dynamic_release_speed = 0.0f;
    float ADAPTIVE_dynamic_threshold_max_boost = 1.0f;
    int32_t ADAPTIVE_peak = 0;
    int32_t ADAPTIVE_square_window = 0;
    float ADAPTIVE_green_line_gate = 0.0f;
    float ADAPTIVE_green_line_hard_gate = 0.0f;
    float ADAPTIVE_green_line_soft_gate = 0.0f;
    float adaptive_decay_time = 10.0f;
    float adaptive_decay_min = 0.0f;
    float adaptive_gate_speed = 1.0f;
    float ADAPTIVE_iltellilimit_offset = 1024.0f;  // 1024 and above: off
    float ADAPTIVE_iltellilimit_speedup = 1.0f;
    float ADAPTIVE_limiter = 1024.0f;              // 1024 and above: off
    float ADAPTIVE_limiter_attack = 1.0f;          // ms
    float ADAPTIVE_limiter_release = 100.0f;       // ms
    float ADAPTIVE_dynamic_control = 0.0f;
    float ADAPTIVE_variance_time_sec = 1.0f;
    float ADAPTIVE_double_squared_variances = 0.0f;
    float ADAPTIVE_green_line_s_gap_protection_booster = 0.0f;
    float ADAPTIVE_window_center_speed = 0.0f;
    float ADAPTIVE_zizidu_escape_strength = 1.0f;  // "Zizidu release when stuck", 0 to 1

    // The engine's parameters written by the instance set-up; their defaults
    // follow the rule flags.
    float parameters[3] = {};
    LevelControlSettings* level = nullptr;  // not owned

    // Written by the engine's set-up: computer 0's attack and release shape
    // factors (display values).
    float band0_attack_result = 1.0f;
    float band0_release_result = 1.0f;

    // Parameters: 45.0 with alternative_rules, otherwise 50.0; then 1.25; then
    // 12.0 (6.0 with extra_weighting). The gated variant writes gate 512.0 and
    // gate_aux 2,625.0 into the level record. Every variant sets the level
    // record's clip to kClipOff; adaptive route B is set. A null level record
    // is skipped.
    void SetDefaults();
};

// What a band-gain engine works with: a copy of its record and of the
// level-control record it points to (side-chain curve included), and the
// options of a stage that runs the engine alone.
struct BandGainParams {
    BandGainSettings gain;  // its `level` pointer is not kept
    LevelControlValues level;
    SideChainCurve side_chain;
    bool has_level = false;  // the record had a level-control record
    // Stand-alone blocks only (an owner that drives the engine's steps sets
    // the engine's fields itself): the engine's role flag (the second
    // engine of the low-level boost), whether the detector reads the block
    // through the block's level window (window 6) instead of the windowed
    // block, and a full rebuild of the coefficients at this block.
    uint8_t level_flag = 0;
    uint8_t level_window = 0;
    uint8_t full_setup = 0;

    // A copy of `record` and of its level-control record.
    static BandGainParams Of(const BandGainSettings& record);
};
