// Processing parameters of the Auto EQ, Natural Dynamics and Low Level Boost
// pages that the processing settings record does not hold yet: the three
// modules' switches, per-band values and side-chain equalizer. The defaults
// are the processing defaults the pages start from; each lies inside the
// range of its slider.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

constexpr int32_t kDynamicsPageBands = 9;

// Auto EQ (saved under "Spectrum Correction"). Its settings live in the Auto
// EQ's multiband set (DspSettings::auto_eq, chain/auto_eq_set.h), which the
// auto equaliser reads; its switch is DynamicsStageSettings::auto_eq_on.
struct AutoEqPageFields {
    uint8_t hear = 0;
    // Not settings: the factor each band's band-mix value is shown with,
    // kept up to date by the processing.
    float output_display_factor[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// Natural Dynamics (saved under "Natural Dynamics 2").
struct NaturalDynamicsPageFields {
    uint8_t on = 0;
    uint8_t diff = 0;
    uint8_t hear = 0;
    float multiplier_total = 1.0f;
    int32_t bands = 5;  // 1 .. 9
    float voice_effect_allbands = 0.0f;
    float band_coupling = 0.0f;  // 0: off
    float loosen_lowest = 0.0f;
    float loosen_highest = 0.0f;
    uint8_t wavessquared = 0;
    float flat_frequency_response = 0.0f;
    uint8_t protect_weird_shapes = 0;
    uint8_t compensate_for_band_distance = 1;
    uint8_t monitor[kDynamicsPageBands] = {};
    float multiplier[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float dynamics_detection[kDynamicsPageBands] = {};
    float follow_speed[kDynamicsPageBands] = {1e-5f, 1e-5f, 1e-5f, 1e-5f, 1e-5f, 1e-5f, 1e-5f, 1e-5f, 1e-5f};
    float new_mul[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float new_sub[kDynamicsPageBands] = {};
    float new_max[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t punch_on[kDynamicsPageBands] = {};
    float punch_multiply[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float punch_subtract[kDynamicsPageBands] = {};
    float punch_rise_time[kDynamicsPageBands] = {0.005f, 0.005f, 0.005f, 0.005f, 0.005f,
                                                 0.005f, 0.005f, 0.005f, 0.005f};  // s
    float punch_spread_time[kDynamicsPageBands] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
    float big_spike_removal[kDynamicsPageBands] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
    float smooth_left[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};  // dB/ms
    float smooth_right[kDynamicsPageBands] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    float freq[kDynamicsPageBands] = {100, 250, 600, 1500, 4000, 6000, 9000, 12000, 16000};  // Hz
    float steepness_left[kDynamicsPageBands] = {12, 12, 12, 12, 12, 12, 12, 12, 12};
    float steepness_right[kDynamicsPageBands] = {12, 12, 12, 12, 12, 12, 12, 12, 12};
    float wavessquaredvalue[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float channel_separation[kDynamicsPageBands] = {};
    int32_t detection_type[kDynamicsPageBands] = {};  // 0 peak
    float lookahead[kDynamicsPageBands] = {};        // ms
    float rms_block_size[kDynamicsPageBands] = {10, 10, 10, 10, 10, 10, 10, 10, 10};  // ms
    float peak_base_value[kDynamicsPageBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};         // ms
    float peak_bass_sensitivity[kDynamicsPageBands] = {100, 100, 100, 100, 100, 100, 100, 100, 100};  // Hz
    int32_t peak_bass_pow[kDynamicsPageBands] = {};
};

// The parametric section of the Low Level Boost side-chain equalizer.
struct LlbParametricFields {
    int32_t on = 0;  // 0 draw by hand, 1 use the parametric values
    uint8_t legacy = 1;
    float gain[6] = {};
    float frequency[6] = {60.0f, 150.0f, 400.0f, 1000.0f, 3000.0f, 8000.0f};
    float q[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float gain_lf = 0.0f, frequency_lf = 100.0f, q_lf = 0.7f;
    float gain_hf = 0.0f, frequency_hf = 8000.0f, q_hf = 0.7f;
};

// Low Level Boost.
struct LowLevelBoostPageFields {
    uint8_t on = 0;
    uint8_t diff = 0;
    uint8_t hear = 0;
    float threshold_stop = 4096.0f;          // linear, 32768 = 0 dB (-18 dB)
    float threshold_max_boost = 4.0f;        // linear (+12 dB)
    float jump_protection_threshold = 2.0f;  // linear (+6 dB)
    uint8_t no_symmetry = 1;
    uint8_t symmetric_release_threshold_autopow2 = 0;
    float downspeed = 100.0f;                // attack, ms
    float attack_speed_threshold = 50.0f;    // dB/s; 49 and above: unlimited
    float upspeed = 1000.0f;                 // release, ms
    float release_speed_threshold = 50.0f;   // dB/s; 49 and above: unlimited
    float nonlinear_release = 0.0f;
    uint8_t max_gate_speed = 0;
    float gate_threshold_hard = 0.0f;        // linear; at or below 0.3: off
    float gate = 0.0f;
    float gate_speed = 1.0f;
    uint8_t itu1770_bass = 0;
    uint8_t itu1770_head = 0;
    float lookahead = 0.0f;                  // ms
    int32_t rms_size = 0;                    // ms
    float max_release_speedup = 0.0f;
    float ratio = 2.0f;
    float covfefe = 0.0f;
    float rms_allow_fast_s_db = 0.0f;        // dB
    float window = 0.0f;                     // dB; 0: off
    float channel_linking = 32.0f;           // dB; 32: none
    float lowpass_filter_start = 24000.0f;   // Hz
    uint8_t peq_on = 0;                      // configurable side chain
    PeqState sidechain_peq{};
    LlbParametricFields parametric;
};

struct DynamicsPageFields {
    AutoEqPageFields aeq;
    NaturalDynamicsPageFields nd;
    LowLevelBoostPageFields llb;
};
