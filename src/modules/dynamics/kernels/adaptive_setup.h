// Set-up values of the adaptive band-gain kernels: the per-block derivations
// that turn the settings of an adaptive engine into the fields of
// `AdaptiveKernelParams`.
//
// Each derivation is a small function on plain values, so the engine's set-up
// (BandGainEngine::BuildAdaptiveFields) and the tests use the same code. Single
// precision throughout, with the single-precision power function where a
// derivation takes a power (several figures depend on it: a double-precision
// power gives other values), except the window cut, whose root and product are
// taken in double precision.
//
// Control rate: fs_ctrl = sample_rate / decimation (the rate of the kernels'
// samples); decimation D is 1, 2, 4, 8 or 16.
#pragma once

#include <cstdint>

#include "modules/dynamics/kernels/adaptive_band_gain_args.h"

// Square-window setting -> attack window shape (1: Win1; -1: Win23 for 2 and
// 3; 0: Win0 for every other value) and the release parity (bit 0).
struct AdaptiveSquareWindow {
    int32_t mode;
    uint8_t odd;
};
AdaptiveSquareWindow AdaptiveSquareWindowFlags(int32_t setting);

// Window centre weight min(speed, 0.5) (NaN gives 0.5) and the attack window's
// fall cut sqrt(0.5 - weight) x 0.8485281856632771 (difference in single
// precision, root and product in double, stored as float).
struct AdaptiveWindowCentre {
    float weight;
    float fall_cut;
};
AdaptiveWindowCentre AdaptiveWindowCentreValues(float centre_speed);

// Window ratio 10^(0.025 x window dB), exactly 1.0 when below 1.001.
float AdaptiveWindowRatio(float window_db);

// Knee factor min(10^(0.05 x knee dB), 4).
float AdaptiveKneeFactor(float knee_db);

// Control shift of the adaptive mode: 4 (decimation 16) when the peak mode is
// 0 and the intellilimit peak mode is off; otherwise the owner's request
// mapped <= 0 -> 0, 1 -> 1, 2 -> 2, 3 and 4 -> 3, >= 5 -> 4.
int32_t AdaptiveControlShift(int32_t peak_mode, uint8_t intellilimit_peak, int32_t request);

// Ratio factor of the move to target: R = max(ratio, 1) when the progressive
// ratio is on and its updated variant off, else max(ratio_max, ratio, 1);
// v = 1 / R; 1 / (1 - v) when v <= 0.999, else (also NaN) 999.99994.
float AdaptiveRatioFactor(float ratio, float ratio_max, uint8_t ratio_progressive, uint8_t ratio_progressive_updated);

// Move to target on silence (Rate2).
struct AdaptiveMoveToTarget {
    float max_step;   // (10^((max_speed x 0.05) x (1 / fs)) - 1) x M, single-precision power
    float speed;      // ((1 / fs) x dynamic_speed) x M
    float ramp_step;  // 1 / (max(hold, 0.001) x fs)
    float level;      // target_level x (1 / knee_factor)
    uint8_t on;       // max_step > 0, speed > 0 and level > 0 (NaN: off)
};
AdaptiveMoveToTarget AdaptiveMoveToTargetValues(float control_rate, float ratio_factor, float max_speed_db,
                                                float dynamic_speed, float hold_seconds, float target_level,
                                                float knee_factor);

// Intellilimit: on when the offset is below 1024; off values 1.024e9 and
// 1.048576e18. attack_base = downspeed x downspeed_scale x 0.25 / max(divider, 1);
// speedup = maxNum(attack_base / (offset^2 x speed), 1) (0/0 gives 1, a speed
// of 0 with a positive base gives +infinity).
struct AdaptiveIntellilimit {
    uint8_t on;
    float offset;
    float offset_sq;
    float attack_base;
    float speedup;
};
AdaptiveIntellilimit AdaptiveIntellilimitValues(float offset_setting, float speed, float downspeed,
                                                float downspeed_scale, float attack_divider);

// Hold ramp of the green-line gate from the hold time H and release time R (s):
// R' = max(0.1 H, R); step = 1 / (R' x fs) when H < 10, else 0;
// start = -H / max(0.001 H, R'). With H = R = 0 the gate opens at once
// (start 1, step 1) instead of a NaN start and an infinite step.
struct AdaptiveHold {
    float step;
    float start;
};
AdaptiveHold AdaptiveHoldValues(float hold_seconds, float release_seconds, float control_rate);

// A gate pair (freeze or hard level, slowdown or soft level).
struct AdaptiveGatePair {
    float low;
    float high;
    uint8_t on;
};
// Input gate from the raw settings (hard level, soft level, sample units): on
// when the raw soft level exceeds 0.3; then hard x K / 32768 and
// max(soft x K / 32768, that + 1e-5); else -10000 and max(soft x K / 32768, -10000).
AdaptiveGatePair AdaptiveInputGate(float hard, float soft, float knee_factor);
// Green-line gate: on when soft > 0; then hard and max(soft, hard + 1e-5);
// else -10000 and max(soft, -10000).
AdaptiveGatePair AdaptiveGreenLineGate(float hard, float soft);

// Lane coefficients 1 - (1 - r_j x n)^(D/16), r = 0.0008, 0.0004, 0.0002,
// 0.0001, n = 256000 / (sample_rate x t), t = 2 x variance_time, or 0.1 below
// 0.05 s (single-precision power; a base below 0 counts as 0).
void AdaptiveLaneCoefficients(float sample_rate, int32_t decimation, float variance_time, float out[4]);
// Detection rate 1 - (1 - 0.0001 x dynamic_control)^(D/16).
float AdaptiveDetectionRate(int32_t decimation, float dynamic_control);

// Release-ramp step: 1.0 when the release hold is 0 or below, or on route A
// with the release-hold switch clear; otherwise
// 999.99994 / (hold_ms x fs_ctrl) x 0.33333334.
float AdaptiveReleaseRampStep(uint8_t route_a, uint8_t release_hold_on, float release_hold_ms, float control_rate);

// Everything the adaptive set-up needs, as plain values.
struct AdaptiveSetupInputs {
    float sample_rate = 48000.0f;
    int32_t decimation = 16;
    int32_t decimation_log2 = 4;
    int32_t commit_point = 0;
    // Level control.
    float knee_db = 0.5f;
    float window_db = 0.0f;
    float ratio = 1000.0f;
    float downspeed = 30.0f;
    float downspeed_scale = 1.0f;
    float input_gate_hard = 0.0f;     // raw level of the route's pair
    float input_gate_soft = 512.0f;
    // Band 0 values of the engine's own set-up.
    float level_threshold = 1.0f;     // band 0's threshold level (before the knee factor)
    float attack_coef = 0.0f;
    float release_coef = 0.0f;
    float gain_floor = 0.0f;
    // Settings.
    uint8_t route_a = 0;
    uint8_t route_b = 1;
    int32_t peak = 0;
    uint8_t intellilimit_peak = 0;
    int32_t square_window = 0;
    float window_center_speed = 0.0f;
    float dynamic_release_speed = 0.0f;
    float max_boost = 1.0f;
    float green_line_gate = 0.0f;
    float green_line_hard_gate = 0.0f;
    float green_line_soft_gate = 0.0f;
    float green_line_s_gap_protection_booster = 0.0f;
    float zizidu_escape_strength = 1.0f;
    float hold_time = 10.0f;
    float release_time = 2.0f;
    float sudden_drop_threshold = 0.0f;
    float sudden_drop_threshold_end = 0.0f;
    uint8_t sudden_drop_on = 0;
    float sudden_drop_speedup = 1.0f;
    float intellilimit_offset = 1024.0f;
    float intellilimit_speed = 5.0f;
    float attack_divider = 1.0f;
    uint8_t progressive_release = 0;
    float ratio_max = 1.0f;
    uint8_t ratio_progressive = 0;
    uint8_t ratio_progressive_updated = 0;
    float gate_target_level = 0.5f;
    float gate_target_dynamic_speed = 0.0f;
    float gate_target_max_speed_db = 0.0f;
    float gate_target_hold = 0.0f;
    float dynamic_control = 1.0f;
    float variance_time = 2.7f;
    float double_squared_variances = 0.0f;
    float nonlinear_release = 0.0f;
    uint8_t release_hold_on = 0;
    float release_hold_ms = 0.0f;
};

// Fills every set-up field of `p` from `in` (the pointers and rows are left as
// they are: the engine points them at its tables and scratch rows).
void ComputeAdaptiveParams(const AdaptiveSetupInputs& in, AdaptiveKernelParams& p);
