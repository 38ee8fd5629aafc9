// Plain records that the band-gain kernels read and write, and the entry that
// picks and runs the kernel for one band and channel.
//
// The kernels sit below the engine: they never see `BandGainEngine`. The
// engine embeds one `BandGainKernelParams` and one `BandGainKernelState` and
// fills them as listed here; then it calls `BandGainDispatch` once per band,
// channel and range.
//
// WHAT THE ENGINE MUST FILL (per block, before the first dispatch of the block,
// unless marked otherwise; arrays of kMaxGainBands are read at the parameter
// band p):
//  - new_samples: the save point of the block (state after sample
//    new_samples - 1 is what the next, overlapping block resumes from).
//  - Every coefficient field of BandGainKernelParams (feedback ... fall_per_sample),
//    the class fields of the energy classes (max_release_speedup, log_step_table,
//    step_floor, unit_step_floor) and of the power class (attack_slowdown_level,
//    release_acceleration, error_smoothing, band_level_scale_sq).
//  - curve_gain / curve_gain_pow: kCurveEntries (2,050) floats each, never null;
//    curve_gain_bounded true only where every entry of curve_gain is finite and
//    at most 1e30 in magnitude (it may stay false: the kernels then take no
//    short cut that relies on it).
//  - rate_weights: kBandStride floats (all 1.0 after a reset), never null.
//  - log_step_table: kMaxGainBands rows of kLogStepEntries floats (row p at
//    p * kLogStepEntries); may be null only while no band of class M10/M9x runs.
//  - nl_carry_table: kMaxGainBands rows of kNlCarryEntries floats; may be null
//    while nonlinear_release is 0.
//  - band_gain_buffers[b]: 2 * kBandStride floats for every band in use.
//  - The selector fields: release_speed_threshold, attack_speed_threshold,
//    nonlinear_release (the engine's working copy of its settings),
//    detection_type, symmetry, rms_length, combine_bands, group_bands,
//    external_gate_a/b, gate_active, adaptive_mode, limit_active,
//    limit_before_compress (of the level-control record), unity_ceiling,
//    peak_factor, extra_tc_coef.
//  - gate_flag_b: may change between calls within a block (the band loop sets
//    it before each call).
// BandGainKernelState is written only by the kernels after construction; the
// engine's reset calls BandGainKernelState::Reset() (and may write start levels
// into band_level). band_save_control is read back by the engine.
//
// Concurrency: calls for different (band, channel) pairs may run at the same
// time; they write disjoint slots. Calls for one pair come in sample order.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"

constexpr int kBandStride = kBlockChannelStride;  // floats per channel in band signals and gain buffers
constexpr int kMaxGainBands = 9;
constexpr int kGainChannels = 2;
constexpr int kBandGainStateFloats = 53;
constexpr int kBandGainKernelSlots = 12;   // slots the kernels load and store
constexpr int kCurveEntries = 2050;        // entries 0 .. 2,049 of the curve tables are read
constexpr int kLogStepEntries = 2048;
constexpr int kNlCarryEntries = 258;

// Slot numbers of the kernel state record.
enum BandGainSlot : int {
    kSlotCarry = 0,
    kSlotReleaseExcess = 1,
    kSlotReleaseExcessSq = 2,     // power classes with RelThr: squared release oil temperature
    kSlotAttackExcess = 3,
    kSlotAttackExcessSq = 4,      // power classes with AtkThr: squared attack temperature
    kSlotGateLevel = 5,
    kSlotCurveGainPrev = 6,
    kSlotHeldGain = 7,
    kSlotSmoothedError = 8,
    kSlotCurveGainPowPrev = 9,
    kSlotReleaseDepth = 10,
    kSlotRate2Weight = 11,
};

// Running state of one kernel for one band and channel. The kernels use the
// first twelve slots; slots 12 .. 52 belong to other kernel families.
struct BandGainState {
    float slot[kBandGainStateFloats];
};

// Values the first twelve slots take after a reset.
constexpr float kBandGainSlotResetValue[kBandGainKernelSlots] = {
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f};

// Per-band, per-channel state of the kernels (float arrays of 18 are indexed
// channel + 2 * band; records are [band][channel]).
struct BandGainKernelState {
    float band_level[kMaxGainBands * kGainChannels];          // level at the save point
    float band_level_running[kMaxGainBands * kGainChannels];  // level at the end of the last range
    float band_save_control[kMaxGainBands * kGainChannels];   // control (x gate factor) before the save point
    BandGainState band_state_saved[kMaxGainBands][kGainChannels];
    BandGainState band_state_running[kMaxGainBands][kGainChannels];
    // Calls that ran the slow run-time-flag build because no compiled member
    // serves their flag tuple yet; one counter per channel (channels may run
    // concurrently).
    uint64_t reference_fallbacks[kGainChannels];

    // Levels 4096, save controls 1.0, the first twelve slots of every saved
    // and running record to their reset values, the rest of the records 0,
    // counters 0.
    void Reset();
};

// Coefficients and flags the kernels and the selector read. Never written by
// the kernels.
struct BandGainKernelParams {
    // Frame.
    int32_t new_samples = 0;
    float feedback = 0.0f;
    int32_t release_variant = 0;          // bit 0: square-root release form; bit 1: RelThr cap x (1 - P)
    uint8_t unity_ceiling = 0;            // output ceiling 1.0 when set, else window_high[p]

    float band_level_scale[kMaxGainBands] = {};
    float band_curve_scale[kMaxGainBands] = {};
    float window_high[kMaxGainBands] = {};
    float window_low[kMaxGainBands] = {};
    float attack_coef[kMaxGainBands] = {};
    float attack_coef_scale[kMaxGainBands] = {};
    float release_coef[kMaxGainBands] = {};
    float release_coef_scale[kMaxGainBands] = {};
    float attack_carry[kMaxGainBands] = {};
    float release_carry[kMaxGainBands] = {};
    float band_peak_gate[kMaxGainBands] = {};

    // Peak stage.
    float peak_attack_speedup = 0.0f;
    float peak_slope = 0.0f;
    float peak_complement = 0.0f;
    float peak_factor = 1.0f;             // selector only

    // LimFirst.
    float clip_level = 0.0f;

    // Gate and rate-2 drift.
    float gate_smoothing[kMaxGainBands] = {};
    float gate_hard_level = 0.0f;
    float gate_slope = 0.0f;
    uint8_t rate2_active = 0;
    float rate2_target[kMaxGainBands] = {};
    float rate2_limit = 0.0f;
    float rate2_speed = 0.0f;
    float rate2_ramp = 0.0f;

    // Attack speed threshold.
    float attack_speed_limit = 0.0f;
    float attack_let_through = 0.0f;
    float attack_rise = 0.0f;
    float attack_coef_scale_inv[kMaxGainBands] = {};

    // Release speed threshold.
    float release_speed_limit = 0.0f;
    float release_let_through = 0.0f;
    float release_rise = 0.0f;
    float band_scale[kMaxGainBands] = {};
    float band_peak_gate_aux[kMaxGainBands] = {};

    // Non-linear release.
    float nonlinear_keep = 1.0f;
    float nonlinear_scaled[kMaxGainBands] = {};
    const float* nl_carry_table = nullptr;   // [kMaxGainBands][kNlCarryEntries]

    // Extra time constant (Tc).
    float extra_tc_coef = 0.0f;
    float rise_per_sample = 0.0f;
    float fall_per_sample = 0.0f;

    // Energy classes (M10, M9x).
    float max_release_speedup = 0.0f;
    const float* log_step_table = nullptr;   // [kMaxGainBands][kLogStepEntries]
    float step_floor[kMaxGainBands] = {};
    float unit_step_floor[kMaxGainBands] = {};

    // Power class (M569).
    float attack_slowdown_level = 0.0f;
    float release_acceleration = 0.0f;
    float error_smoothing[kMaxGainBands] = {};
    float band_level_scale_sq[kMaxGainBands] = {};

    // Tables and buffers.
    const float* curve_gain = nullptr;       // kCurveEntries
    const float* curve_gain_pow = nullptr;   // kCurveEntries
    bool curve_gain_bounded = false;         // every curve_gain entry finite, |g| <= 1e30
    const float* rate_weights = nullptr;     // kBandStride
    float* band_gain_buffers[kMaxGainBands] = {};  // 2 x kBandStride each

    // Selector fields.
    float release_speed_threshold = 100.0f;  // below 49: release speed threshold active
    float attack_speed_threshold = 100.0f;   // below 49: attack speed threshold active
    float nonlinear_release = 0.0f;          // not 0: non-linear release
    int32_t detection_type = 0;
    uint8_t symmetry = 0;
    int32_t rms_length = 0;
    uint8_t combine_bands = 0;
    int32_t group_bands = 0;
    uint8_t external_gate_a = 0;
    uint8_t external_gate_b = 0;
    uint8_t gate_active = 0;
    uint8_t gate_flag_b = 0;
    uint8_t adaptive_mode = 0;
    uint8_t limit_active = 0;
    uint8_t limit_before_compress = 0;
};

// Computes the band's gains over [start, end) for one channel with the kernel
// member that the current fields select, and updates the band's state.
// band_signal: channel c at c * kBandStride; control: one value per sample
// index (pass a buffer of 1.0 when there is none); release_scale: coupling
// factor (exactly 1.0 selects the unit-scale members).
void BandGainDispatch(const BandGainKernelParams& params, BandGainKernelState& state,
                      const float* band_signal, int channel, const float* control,
                      int start, int end, int band, int param_band, float release_scale);

// One band of a BandGainDispatchPair call: the record and state it belongs
// to, its detector signal (channel c at c * kBandStride), its control row,
// the band and its parameter band.
struct BandGainLane {
    const BandGainKernelParams* prm;
    BandGainKernelState* st;
    const float* band_signal;
    const float* control;
    int band;
    int param_band;
};

// The same for two bands of one channel over one range (two gain computers of
// one engine, or of two engines): the results of BandGainDispatch for lane a,
// then for lane b. Bands with the same compiled loop run it side by side,
// which takes less time than one after the other; returns whether they did.
bool BandGainDispatchPair(const BandGainLane& a, const BandGainLane& b, int channel, int start, int end,
                          float release_scale);

// The same for n bands of one channel: up to kMaxSideBySide at a time side
// by side where their loop allows it (four or five only in the lane form of
// the multiband compressors' default words, otherwise two or three), the rest
// one after the other: the results of BandGainDispatch for each lane in turn;
// returns whether every group of two or more ran side by side.
constexpr int kMaxSideBySide = 5;
bool BandGainDispatchGroup(const BandGainLane* lanes, int n, int channel, int start, int end,
                           float release_scale);

// The same n bands for both channels: lanes 0 .. n-1 on channel 0, lanes n ..
// 2n-1 on channel 1 (the same bands, each with its channel's control row).
// Four or five bands a channel in the lane form of the power class go through
// one loop over both channels, which takes less time than the two channels one
// after the other;
// otherwise BandGainDispatchGroup for channel 0, then for channel 1. The
// results are those of the latter either way; returns whether the channels
// ran in one loop.
bool BandGainDispatchChannelPair(const BandGainLane* lanes, int n, int start, int end, float release_scale);
