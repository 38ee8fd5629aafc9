/*
 * Turns user-level settings into the constants that the band-gain kernels read for each control
 * step. ComputeAdaptiveParams is the entry point: it derives the control rate and the knee factor
 * first, because several helpers and scaled levels depend on them, then fills the parameter record
 * group by group. The helpers work on their arguments alone and share no state, so they can be
 * checked on scalars. Times and speeds are converted to steps at the control rate, so the record
 * has to be computed again when the sample rate or decimation changes. Features that are off
 * mostly get neutral values, such as a factor of 1 or a very distant threshold.
 */
#include "modules/dynamics/kernels/adaptive_setup.h"

#include <algorithm>
#include <cmath>

#include "dsp/core/numeric_estimates.h"

namespace {

// Single-precision power (the float overload: powf).
inline float powf_(float b, float e) { return std::pow(b, e); }

// Used twice: as the ceiling of the ratio factor near ratio 1, and as the milliseconds-to-seconds
// scale of the release ramp.
constexpr float kOffSpeedDivisor = 999.99994f;  // float nearest 1 / 0.001

}  // namespace

AdaptiveSquareWindow AdaptiveSquareWindowFlags(int32_t v) {
    AdaptiveSquareWindow w;
    if (v == 1) {
        w.mode = 1;
    } else if (static_cast<uint32_t>(v) - 2u < 2u) {
        w.mode = -1;
    } else {
        w.mode = 0;
    }
    // Parity is taken from the raw setting, independently of the mode: 3 gives mode -1 with odd 1,
    // and 5 gives mode 0 with odd 1.
    w.odd = static_cast<uint8_t>(static_cast<uint32_t>(v) & 1u);
    return w;
}

AdaptiveWindowCentre AdaptiveWindowCentreValues(float centre_speed) {
    AdaptiveWindowCentre c;
    c.weight = min_num(centre_speed, 0.5f);
    const float d = 0.5f - c.weight;
    // The weight is capped at 0.5, so the root never sees a negative number. The cut runs from
    // about 0.6 at speed 0 down to 0 at speed 0.5 and above.
    c.fall_cut = static_cast<float>(std::sqrt(static_cast<double>(d)) * 0.8485281856632771);
    return c;
}

float AdaptiveWindowRatio(float window_db) {
    // The exponent is half the usual dB / 20, so 40 dB gives 10, not 100. Results below 1.001,
    // including negative windows, become exactly 1.
    const float r = powf_(10.0f, 0.025f * window_db);
    return r < 1.001f ? 1.0f : r;
}

// Decibels to amplitude, capped at 4, which is reached near 12 dB; 6 dB gives about 1.995.
float AdaptiveKneeFactor(float knee_db) { return std::min(powf_(10.0f, 0.05f * knee_db), 4.0f); }

int32_t AdaptiveControlShift(int32_t peak_mode, uint8_t intellilimit_peak, int32_t request) {
    // With neither peak feature in use the request is ignored. Otherwise it is rounded onto 0 to
    // 4, with 3 and 4 both giving 3 and 5 or more giving 4.
    if (peak_mode == 0 && !(intellilimit_peak & 1)) return 4;
    if (request <= 0) return 0;
    if (request <= 2) return request;
    if (request <= 4) return 3;
    return 4;
}

// Computes r / (r - 1) for a ratio held at 1 or more: 2 gives 2, 4 gives about 1.333. While the
// progressive flag is set without the updated flag, ratio_max does not take part.
float AdaptiveRatioFactor(float ratio, float ratio_max, uint8_t ratio_progressive, uint8_t ratio_progressive_updated) {
    const float r = ((ratio_progressive & 1) && !(ratio_progressive_updated & 1))
                        ? max_num(ratio, 1.0f)
                        : max_num(max_num(ratio_max, ratio), 1.0f);
    const float v = 1.0f / r;
    // At r = 1 the denominator would be 0, so ratios this close to 1 take the fixed ceiling.
    return v <= 0.999f ? 1.0f / (1.0f - v) : kOffSpeedDivisor;
}

AdaptiveMoveToTarget AdaptiveMoveToTargetValues(float control_rate, float ratio_factor, float max_speed_db,
                                                float dynamic_speed, float hold_seconds, float target_level,
                                                float knee_factor) {
    AdaptiveMoveToTarget m;
    const float period = 1.0f / control_rate;
    // The dB-per-second limit becomes a relative gain change per control step. At 20 dB/s and a
    // control rate of 1000 this is 10^0.001 - 1, about 0.0023, before the ratio factor.
    m.max_step = (powf_(10.0f, (max_speed_db * 0.05f) * period) - 1.0f) * ratio_factor;
    m.speed = (period * dynamic_speed) * ratio_factor;
    // A hold of 0.5 s at a control rate of 1000 gives 0.002, so a fully closed gate fills the ramp
    // in 500 steps. The 1 ms floor keeps the divisor above zero.
    m.ramp_step = 1.0f / (max_num(hold_seconds, 0.001f) * control_rate);
    m.level = target_level * (1.0f / knee_factor);
    // A target of 0 (or below) would divide the move by zero: the move is off.
    m.on = (m.max_step > 0.0f && m.speed > 0.0f && m.level > 0.0f) ? 1 : 0;
    return m;
}

AdaptiveIntellilimit AdaptiveIntellilimitValues(float offset_setting, float speed, float downspeed,
                                                float downspeed_scale, float attack_divider) {
    AdaptiveIntellilimit il;
    il.on = offset_setting < 1024.0f ? 1 : 0;
    il.offset = il.on ? offset_setting : 1.024e9f;
    // Both off values agree, since 1.024e9 squared is 1.048576e18.
    il.offset_sq = il.on ? offset_setting * offset_setting : 1.048576e18f;
    il.attack_base = downspeed * downspeed_scale * 0.25f / std::max(attack_divider, 1.0f);
    // Never below 1, so it cannot slow the attack. With offset 2, speed 0.5 and an attack base of
    // 8, the result is 8 / (4 x 0.5) = 4.
    il.speedup = max_num(il.attack_base / (il.offset_sq * speed), 1.0f);
    return il;
}

AdaptiveHold AdaptiveHoldValues(float hold_seconds, float release_seconds, float control_rate) {
    AdaptiveHold h;
    const float release = max_num(0.1f * hold_seconds, release_seconds);
    const float denominator = max_num(0.001f * hold_seconds, release);
    if (!(denominator > 0.0f)) {
        // No hold and no release time: the gate floor is open at once.
        h.step = 1.0f;
        h.start = 1.0f;
        return h;
    }
    // With hold 1 s, release 0.5 s and a control rate of 1000, the step is 0.002 and the start is
    // -2: 1000 steps reach 0 and 500 more reach 1. A hold of 10 s or more gives step 0, so the
    // ramp does not advance.
    h.step = hold_seconds < 10.0f ? 1.0f / (release * control_rate) : 0.0f;
    h.start = -hold_seconds / denominator;
    return h;
}

AdaptiveGatePair AdaptiveInputGate(float hard, float soft, float knee_factor) {
    AdaptiveGatePair g;
    const float scale = knee_factor / 32768.0f;
    const float s = soft * scale;
    // The switch tests the unscaled soft setting; the stored limits are scaled.
    g.on = soft > 0.3f ? 1 : 0;
    if (g.on) {
        g.low = hard * scale;
        // Keeps the upper limit above the lower one even when soft is set at or below hard.
        g.high = max_num(s, g.low + 1e-5f);
    } else {
        // With the lower limit this far down, a non-negative level lies practically at or above
        // the top of the span.
        g.low = -10000.0f;
        g.high = max_num(s, -10000.0f);
    }
    return g;
}

// Same scheme as AdaptiveInputGate, but the limits are stored unscaled and any positive soft value
// turns the gate on.
AdaptiveGatePair AdaptiveGreenLineGate(float hard, float soft) {
    AdaptiveGatePair g;
    g.on = soft > 0.0f ? 1 : 0;
    if (g.on) {
        g.low = hard;
        g.high = max_num(soft, hard + 1e-5f);
    } else {
        g.low = -10000.0f;
        g.high = max_num(soft, -10000.0f);
    }
    return g;
}

void AdaptiveLaneCoefficients(float sample_rate, int32_t decimation, float variance_time, float out[4]) {
    const float t = variance_time < 0.05f ? 0.1f : 2.0f * variance_time;
    const float n = 256000.0f / (sample_rate * t);
    const float k = static_cast<float>(decimation) / 16.0f;
    const float rates[4] = {0.0008f, 0.0004f, 0.0002f, 0.0001f};
    // The rates are per 16 samples, and the power restates them for the actual decimation. At
    // 48000 Hz with t = 0.1, lane 0 gives 0.0427 for decimation 16 and 0.0835 for 32. The floor at
    // 0 avoids a fractional power of a negative number; the coefficient is then 1.
    for (int j = 0; j < 4; j++) out[j] = 1.0f - powf_(std::max(1.0f - rates[j] * n, 0.0f), k);
}

float AdaptiveDetectionRate(int32_t decimation, float dynamic_control) {
    const float k = static_cast<float>(decimation) / 16.0f;
    return 1.0f - powf_(std::max(1.0f - 0.0001f * dynamic_control, 0.0f), k);
}

float AdaptiveReleaseRampStep(uint8_t route_a, uint8_t release_hold_on, float release_hold_ms, float control_rate) {
    // A step of 1 fills the linear rise ramp at once, which means no release hold. Route A also
    // needs its own hold switch.
    if (!(release_hold_ms > 0.0f) || ((route_a & 1) && !(release_hold_on & 1))) return 1.0f;
    // The ramp lasts three times the setting: 10 ms at a control rate of 1000 gives 0.0333, or 30
    // steps.
    return kOffSpeedDivisor / (release_hold_ms * control_rate) * 0.33333334f;
}

void ComputeAdaptiveParams(const AdaptiveSetupInputs& in, AdaptiveKernelParams& p) {
    const float fs_ctrl = std::max(in.sample_rate / static_cast<float>(in.decimation), 1.0f);
    const float knee = AdaptiveKneeFactor(in.knee_db);

    // Block.
    p.sample_rate = in.sample_rate;
    p.decimation = in.decimation;
    p.decimation_log2 = in.decimation_log2;
    p.decimation_step = static_cast<float>(in.decimation) * 1.5625e-6f;
    p.commit_point = in.commit_point;

    // Selector.
    p.adaptive_route_a = in.route_a;
    p.adaptive_route_b = in.route_b;
    p.adaptive_peak = in.peak;
    const AdaptiveIntellilimit il = AdaptiveIntellilimitValues(in.intellilimit_offset, in.intellilimit_speed,
                                                               in.downspeed, in.downspeed_scale, in.attack_divider);
    p.intellilimit_on = il.on;
    p.intellilimit_peak = in.intellilimit_peak;
    const AdaptiveSquareWindow sw = AdaptiveSquareWindowFlags(in.square_window);
    p.square_window_mode = sw.mode;
    p.square_window_odd = sw.odd;
    p.progressive_release = in.progressive_release & 1;

    // Level, window and curve.
    p.level_threshold = in.level_threshold * (1.0f / knee);
    p.window_ratio = AdaptiveWindowRatio(in.window_db);
    p.curve_scale = knee * 512.0f;

    // Speeds.
    p.attack_coef = in.attack_coef;
    p.release_coef = in.release_coef;
    p.release_ramp_step = AdaptiveReleaseRampStep(in.route_a, in.release_hold_on, in.release_hold_ms, fs_ctrl);
    const AdaptiveHold hold = AdaptiveHoldValues(in.hold_time, in.release_time, fs_ctrl);
    p.hold_ramp_step = hold.step;
    p.hold_ramp_start = hold.start;

    // Gates.
    const AdaptiveGatePair input = AdaptiveInputGate(in.input_gate_hard, in.input_gate_soft, knee);
    p.input_gate_freeze = input.low;
    p.input_gate_slowdown = input.high;
    const AdaptiveGatePair green = AdaptiveGreenLineGate(in.green_line_hard_gate, in.green_line_soft_gate);
    p.green_line_hard_gate = green.low;
    p.green_line_soft_gate = green.high;
    p.sudden_drop_end = in.sudden_drop_threshold_end;
    // Start is kept above end, so the range between them does not collapse when the settings are
    // equal or reversed.
    p.sudden_drop_start = max_num(in.sudden_drop_threshold, in.sudden_drop_threshold_end + 1e-5f);
    p.sudden_drop_speedup = (in.sudden_drop_on & 1) ? in.sudden_drop_speedup : 1.0f;
    p.green_line_gate = in.green_line_gate;
    p.gap_protection_booster = in.green_line_s_gap_protection_booster;
    p.zizidu_escape_strength = in.zizidu_escape_strength;

    // Law.
    p.gain_env_floor = in.gain_floor;
    p.dynamic_release_speed = in.dynamic_release_speed;
    p.threshold_max_boost_minus1 = in.max_boost - 1.0f;
    p.threshold_max_boost_sq = in.max_boost * in.max_boost;
    p.nonlinear_release = in.nonlinear_release;
    p.double_squared_variances = in.double_squared_variances;
    p.dynamic_control_coef = AdaptiveDetectionRate(in.decimation, in.dynamic_control);
    AdaptiveLaneCoefficients(in.sample_rate, in.decimation, in.variance_time, p.variance_coef);
    p.peak_hold_decay = 0.98411965f;
    p.dip_rise = 1.001f;
    p.dip_smooth_coef = 0.01f;
    p.dynamics_decay = 0.9999f;
    p.dynamics_slow_coef = 3e-5f;
    const AdaptiveWindowCentre wc = AdaptiveWindowCentreValues(in.window_center_speed);
    p.window_center_speed = wc.weight;
    p.window_center_fall_cut = wc.fall_cut;

    // Intellilimit.
    p.intellilimit_offset = il.offset;
    p.intellilimit_offset_sq = il.offset_sq;
    p.intellilimit_attack_factor = il.speedup;

    // Move to target.
    const float m = AdaptiveRatioFactor(in.ratio, in.ratio_max, in.ratio_progressive, in.ratio_progressive_updated);
    const AdaptiveMoveToTarget mv =
        AdaptiveMoveToTargetValues(fs_ctrl, m, in.gate_target_max_speed_db, in.gate_target_dynamic_speed,
                                   in.gate_target_hold, in.gate_target_level, knee);
    p.gate_target_max_step = mv.max_step;
    p.gate_target_dynamic_step = mv.speed;
    p.gate_target_weight_step = mv.ramp_step;
    // The level and rate2_on come from the same decision, so a move that is off stores a level of
    // 0.
    p.gate_target_gain = mv.on ? mv.level : 0.0f;
    p.rate2_on = mv.on;
}
