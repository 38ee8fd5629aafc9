// Plain records of the adaptive band-gain kernels and the entry that picks and
// runs one of them for a channel and a range.
//
// The adaptive kernels sit below the engine like the other kernel families:
// they never see `BandGainEngine`. The engine embeds one
// `AdaptiveKernelParams` and one `AdaptiveKernelState`, fills the parameters
// once per block (SetupParameters) and, in adaptive mode, hands each
// ProcessBands call to `AdaptiveBandGainDispatch`.
// In the engine: `BandGainEngine::adaptive_params` (filled by
// SetupParameters, band_gain_setup.cpp) and `BandGainEngine::adaptive_state`
// (constructed/reset by the engine; the band loop calls the entry).
//
// One state record, one vocabulary. The record has 53 words numbered from 1;
// the accessors below carry the names used throughout the adaptive code
// (docs/kernel_glossary.md, "Adaptive kernels", maps the other names in use).
//
// WHAT THE ENGINE MUST FILL (per block, before the first call of the block):
//  - every field of AdaptiveKernelParams except the selector bytes
//    adaptive_route_a/b, which may change between calls (read at every call);
//  - gain_curve: at least 2,050 floats; attack_weight: one weight per control
//    sample of the block; gain_out: 2 x kBandStride floats (band 0's row);
//  - peak_level: the instantaneous (peak) level rows, 2 x kBandStride floats.
//    When the detector window is off the engine copies the band level there
//    (the peak members would otherwise read a stale row); null means "same as
//    the level rows".
// AdaptiveKernelState is written only by the kernels after construction,
// except the engine's Reset (AdaptiveKernelState::Reset) and the owner's
// sudden_drop_coupling; meters are read by the meter side through atomics.
//
// Concurrency: the two channels of a block may run at the same time; a call
// writes only its own channel's slots. Calls of one channel come in order.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/dynamics/kernels/band_gain_kernel_args.h"  // kBandStride, kGainChannels

constexpr int kAdaptiveStateFloats = 53;

// Word numbers (1-based) of the adaptive state record.
enum AdaptiveWord : int {
    kAwReleaseRamp = 11,        // release multiplier ramp (0 after an attack)
    kAwGateTargetWeight = 12,   // move-to-target weight u
    kAwFastGain = 13,           // fast ("detector") gain; routes without one store 1.0 (processed mark)
    kAwGainEnv = 14,            // gain envelope G
    kAwWindowCenter = 15,       // window centre H
    kAwLiftGain = 16,           // upper reference A
    kAwBaseGain = 17,           // base reference B
    kAwLiftGainSmooth = 18,     // smoothed upper reference W
    kAwLevelMean = 21,          // 4 lanes: M1
    kAwLevelPower = 25,         // 4 lanes: M2
    kAwLevelPowerSmooth = 29,   // 4 lanes: M3
    kAwLevelPowerSq = 33,       // 4 lanes: M4
    kAwDeviationPower = 37,     // 4 lanes: M5
    kAwMeanRatio = 41,          // steadiness Q
    kAwCarried42 = 42,          // carried unchanged
    kAwHoldRamp = 43,           // gate hold ramp V1
    kAwGainPeakHold = 44,       // U1
    kAwGainDipFollower = 45,    // U2
    kAwGainDipSmooth = 46,      // U3
    kAwDynamicsRatio = 47,      // Z (floored at 1e-6 when loaded)
    kAwDynamicsRatioSlow = 48,  // Zs (floored at 1e-6 when loaded)
    kAwThresholdBoost = 49,     // P
    kAwPeakFast = 50,           // peak routes: fast onset / peak follower
    kAwPeakSlow = 51,           // peak routes: slow onset / peak follower mean
    kAwGateAverage = 52,        // Gav
};

// One channel's adaptive state. w[n - 1] is word n.
struct AdaptiveGainState {
    float w[kAdaptiveStateFloats];

    float& word(int n) { return w[n - 1]; }
    float word(int n) const { return w[n - 1]; }
    float& release_ramp() { return w[kAwReleaseRamp - 1]; }
    float& gate_target_weight() { return w[kAwGateTargetWeight - 1]; }
    float& fast_gain() { return w[kAwFastGain - 1]; }
    float& gain_env() { return w[kAwGainEnv - 1]; }
    float& window_center() { return w[kAwWindowCenter - 1]; }
    float& lift_gain() { return w[kAwLiftGain - 1]; }
    float& base_gain() { return w[kAwBaseGain - 1]; }
    float& lift_gain_smooth() { return w[kAwLiftGainSmooth - 1]; }
    float* level_mean() { return &w[kAwLevelMean - 1]; }
    float* level_power() { return &w[kAwLevelPower - 1]; }
    float* level_power_smooth() { return &w[kAwLevelPowerSmooth - 1]; }
    float* level_power_sq() { return &w[kAwLevelPowerSq - 1]; }
    float* deviation_power() { return &w[kAwDeviationPower - 1]; }
    float& mean_ratio() { return w[kAwMeanRatio - 1]; }
    float& hold_ramp() { return w[kAwHoldRamp - 1]; }
    float& gain_peak_hold() { return w[kAwGainPeakHold - 1]; }
    float& gain_dip_follower() { return w[kAwGainDipFollower - 1]; }
    float& gain_dip_smooth() { return w[kAwGainDipSmooth - 1]; }
    float& dynamics_ratio() { return w[kAwDynamicsRatio - 1]; }
    float& dynamics_ratio_slow() { return w[kAwDynamicsRatioSlow - 1]; }
    float& threshold_boost() { return w[kAwThresholdBoost - 1]; }
    float& peak_fast() { return w[kAwPeakFast - 1]; }
    float& peak_slow() { return w[kAwPeakSlow - 1]; }
    float& gate_average() { return w[kAwGateAverage - 1]; }
};

// Value a guarded word takes when it is out of range (also its Reset value).
// Words the guard does not touch (1-10, 19, 20, 53) have no entry here.
constexpr float AdaptiveWordResetValue(int n) {
    if (n == kAwMeanRatio || n == kAwThresholdBoost) return 0.0f;
    if (n == kAwDynamicsRatio || n == kAwDynamicsRatioSlow) return 1e-6f;
    return 1.0f;
}
// True for the 40 words the entry's guard covers.
constexpr bool AdaptiveWordGuarded(int n) { return (n >= 11 && n <= 18) || (n >= 21 && n <= 52); }

// ---- Flags of a member ---------------------------------------------------
// The 14 member families: the route tokens and the intellilimit class.
enum class AdaptiveFamily : uint8_t {
    B0Peak0NoIl = 0,
    B0Peak0Il,
    B0Peak0IlPeak,
    B0PeakNzNoIl,
    B0PeakNzIlX,
    B1Peak0NoIl,
    B1Peak0Il,
    B1Peak1NoIl,
    B1Peak1IlX,
    B1Peak2NoIl,
    B1Peak2IlX,
    A1NoIl,
    A1Il,
    SharedIlPeak,  // route A1 or route A0,B1,Peak0 with intellilimit peak mode
};
constexpr int kAdaptiveFamilyCount = 14;

enum class AdaptiveWindow : uint8_t { Win0 = 0, Win1 = 1, Win23 = 2 };

// The flag tuple of one call, computed once by the selector.
struct AdaptiveFlags {
    AdaptiveFamily family = AdaptiveFamily::B0Peak0NoIl;
    AdaptiveWindow window = AdaptiveWindow::Win0;
    bool odd = false;    // U shape on the rising side
    bool prog = false;   // progressive release
    bool rate2 = false;  // move to target
    bool valid = true;   // false: no member (route B1 with a peak mode outside 0..2 maps to Peak0; never false today)
};

// Dense index of a tuple: family x 24 + window x 8 + odd x 4 + prog x 2 + rate2.
constexpr int kAdaptiveKeyCount = kAdaptiveFamilyCount * 24;
constexpr int PackAdaptiveFlags(const AdaptiveFlags& f) {
    return static_cast<int>(f.family) * 24 + static_cast<int>(f.window) * 8 + (f.odd ? 4 : 0) + (f.prog ? 2 : 0) +
           (f.rate2 ? 1 : 0);
}
constexpr AdaptiveFlags UnpackAdaptiveFlags(int key) {
    AdaptiveFlags f;
    f.family = static_cast<AdaptiveFamily>(key / 24);
    f.window = static_cast<AdaptiveWindow>((key % 24) / 8);
    f.odd = (key & 4) != 0;
    f.prog = (key & 2) != 0;
    f.rate2 = (key & 1) != 0;
    return f;
}

// ---- Engine fields the kernels read ----------------------------------------
struct AdaptiveKernelParams {
    // Block.
    float sample_rate = 48000.0f;
    int32_t decimation = 16;
    int32_t decimation_log2 = 4;
    float decimation_step = 16 * 1.5625e-6f;   // recovery of mean_ratio per control sample
    int32_t commit_point = 0;                  // control-sample index where the next block begins

    // Selector (bit 0 of bytes; adaptive_peak and square_window_mode whole values).
    uint8_t adaptive_route_a = 0;
    uint8_t adaptive_route_b = 0;
    int32_t adaptive_peak = 0;
    uint8_t intellilimit_on = 0;
    uint8_t intellilimit_peak = 0;
    int32_t square_window_mode = 0;
    uint8_t square_window_odd = 0;
    uint8_t progressive_release = 0;
    uint8_t rate2_on = 0;

    // Level, window and curve.
    float level_threshold = 1.0f;   // numerator of T (T = level_threshold / window_ratio)
    float window_ratio = 1.0f;      // R >= 1
    float curve_scale = 512.0f;     // curve positions per unit of window position
    const float* gain_curve = nullptr;      // >= 2,050 entries
    const float* attack_weight = nullptr;   // one per control sample

    // Speeds.
    float attack_coef = 0.0f;
    float release_coef = 0.0f;
    float release_ramp_step = 1.0f;
    float hold_ramp_step = 0.0f;
    float hold_ramp_start = 0.0f;

    // Gates.
    float input_gate_freeze = -10000.0f;
    float input_gate_slowdown = -9999.99999f;
    float green_line_hard_gate = -10000.0f;
    float green_line_soft_gate = -9999.99999f;
    float sudden_drop_end = 0.0f;
    float sudden_drop_start = 1e-5f;
    float sudden_drop_speedup = 1.0f;
    float green_line_gate = 1.0f;
    float gap_protection_booster = 0.0f;    // settings: ADAPTIVE_green_line_s_gap_protection_booster
    float zizidu_escape_strength = 0.0f;    // settings: ADAPTIVE_zizidu_escape_strength

    // Law.
    float gain_env_floor = 0.0f;
    float dynamic_release_speed = 0.0f;
    float threshold_max_boost_minus1 = 0.0f;
    float threshold_max_boost_sq = 1.0f;
    float nonlinear_release = 0.0f;
    float double_squared_variances = 0.0f;
    float dynamic_control_coef = 0.0f;
    float variance_coef[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float peak_hold_decay = 0.98411965f;
    float dip_rise = 1.001f;
    float dip_smooth_coef = 0.01f;
    float dynamics_decay = 0.9999f;
    float dynamics_slow_coef = 3e-5f;
    float window_center_speed = 0.0f;
    float window_center_fall_cut = 0.6f;

    // Intellilimit.
    float intellilimit_offset = 1.024e9f;
    float intellilimit_offset_sq = 1.048576e18f;
    float intellilimit_attack_factor = 1.0f;

    // Move to target.
    float gate_target_max_step = 0.0f;
    float gate_target_dynamic_step = 0.0f;
    float gate_target_weight_step = 0.0f;
    float gate_target_gain = 0.0f;      // <= 0: the move is off (no division by it)

    // Fast gain, peak and route-A1 axes (filled by the set-up; read by the
    // laws of adaptive_laws.h). Fields added for those axes go here.
    float fast_release_scale = 1.0f;    // release multiplier of the fast gain

    // Rows.
    float* gain_out = nullptr;             // band 0's gain rows, channel c at c * kBandStride
    const float* peak_level = nullptr;     // instantaneous level rows (null: the level rows)
};

// ---- Per-channel state of the family -------------------------------------
struct AdaptiveKernelState {
    AdaptiveGainState committed[kGainChannels];   // state at the block's commit point
    AdaptiveGainState running[kGainChannels];     // state at the end of the last call

    // Per-channel values outside the record (not rolled back at the commit point).
    int32_t period_counter[kGainChannels];
    float period_min_gain[kGainChannels];
    float attack_boost_scale[kGainChannels];      // F
    float follow_scale[kGainChannels];            // K
    float sudden_drop_coupling[kGainChannels];    // written by the owner; 1.0 when there is none
    float gate_closedness[kGainChannels];         // 1 - w3 at the commit point
    float channel_limit_ratio[kGainChannels];     // 1.0 after every call

    // Meters (read by the meter side; values relaxed, restart bytes
    // release/acquire: the reader stores the byte after reading the value).
    std::atomic<float> gate_weight_meter[kGainChannels];
    std::atomic<float> sudden_drop_meter[kGainChannels];
    std::atomic<float> sudden_drop_coupled_meter[kGainChannels];
    std::atomic<float> target_gain_meter[kGainChannels];
    std::atomic<float> zizidu_meter[kGainChannels];
    std::atomic<float> intellilimit_activity[kGainChannels];
    std::atomic<uint8_t> gate_weight_restart[kGainChannels];
    std::atomic<uint8_t> sudden_drop_restart[kGainChannels];
    std::atomic<uint8_t> target_gain_restart[kGainChannels];
    std::atomic<uint8_t> intellilimit_activity_restart[kGainChannels];

    // Calls served by the run-time-flag build because no compiled member
    // exists for their tuple (0 in a complete build).
    uint64_t reference_fallbacks[kGainChannels];
    // Packed tuple of the last member the entry ran per channel (-1: none).
    int32_t last_key[kGainChannels];

    AdaptiveKernelState() { Construct(); }
    AdaptiveKernelState(const AdaptiveKernelState&) = delete;
    AdaptiveKernelState& operator=(const AdaptiveKernelState&) = delete;

    // Construction values: both banks at the reset values, tick slots
    // 15 / 1 / 1 / 1, coupling 1.0, meters at their neutral starts.
    void Construct();
    // The engine's Reset: committed records to the reset values, meters to
    // their neutral starts, restart bytes clear, gate_closedness 0. The
    // running bank and the tick slots are kept.
    void Reset();
    // Reset values into one record (words outside the guard set to 0,
    // word 53 to 1).
    static void ResetRecord(AdaptiveGainState& s);
};

// Meter reader: the meter side's read of one channel (values, then restart
// bytes set). Used by the level meters and by tests.
struct AdaptiveMeterReading {
    float gate_weight, sudden_drop, sudden_drop_coupled, target_gain, zizidu, intellilimit;
};
AdaptiveMeterReading ReadAdaptiveMeters(AdaptiveKernelState& state, int channel);

// ---- Entry ---------------------------------------------------------------
// The flag tuple the current fields select (routing rules of the family).
AdaptiveFlags SelectAdaptiveFlags(const AdaptiveKernelParams& params);

// Guards the record the call will read, then runs the selected member over
// [start, end) (full-rate positions) of one channel.
// level_in: level rows (channel c at c * kBandStride, per control sample);
// weight_in: full-rate weights (never null: the engine passes a row of 1.0).
void AdaptiveBandGainDispatch(const AdaptiveKernelParams& params, AdaptiveKernelState& state, const float* level_in,
                              int channel, const float* weight_in, int start, int end);

// The same call through the run-time-flag build of the template (no guard;
// tests compare it with the compiled members).
void AdaptiveBandGainReferenceKernel(const AdaptiveFlags& flags, const AdaptiveKernelParams& params,
                                     AdaptiveKernelState& state, const float* level_in, int channel,
                                     const float* weight_in, int start, int end);

// The state guard of the entry, on its own (start 0: the committed record).
void GuardAdaptiveState(AdaptiveKernelState& state, int channel, int start);
