// Processing parameters of the bass effects pages (Bass EQ with its band
// pages, Immersive Bass, True Bass, Sub Bass Boost) that the module records of
// the settings record do not hold: the Bass EQ's band values, the Hear
// switches, the Sub Bass Boost curve and its parametric point, and two values
// the processing publishes for the pages. Values start inside their page
// sliders' ranges, so a saved file reads back as written.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

constexpr int32_t kBassEqBands = 9;

// The Bass EQ (a nine-band bass leveller; saved under "Spectrum Bass
// Correction"). Its switch and location are the bass compressor slot's
// (DspSettings::bass_compressor_place); everything else lives here until a
// multiband record of the bass compressor carries it.
struct BassEqPageFields {
    uint8_t hear = 0;
    int32_t mode_sivo = 0;                  // 0: bands relative to each other, 1: relative to the top band
    float release_multiplier = 1000.0f;     // ms (shown in seconds)
    float attack_multiplier = 1.0f;
    int32_t rms_size = 0;                   // ms
    uint8_t sudden_jump_protection_on = 0;
    float sudden_jump_level_boost = 3.0f;   // dB
    float voice_effect_allbands = 0.0f;     // fraction 0 .. 1
    int32_t bands = 5;                      // 2 .. 9, the top band counted
    uint8_t wavessquared = 0;               // flat band tops
    float flat_frequency_response_new = 0.0f;
    uint8_t protect_weird_shapes = 0;
    uint8_t immediate_attack = 0;
    uint8_t monitor[kBassEqBands] = {};
    // Per band.
    float threshold[kBassEqBands] = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};  // 0 dB
    float effect_strength[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float minimum_level[kBassEqBands] = {-6, -6, -6, -6, -6, -6, -6, -6, -6};  // dB
    float maximum_level[kBassEqBands] = {6, 6, 6, 6, 6, 6, 6, 6, 6};            // dB
    float amplification_out[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Not settings: the factor each band's band-mix value is shown with, kept
    // up to date by the processing.
    float band_mix_factor[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float channel_linking[kBassEqBands] = {32, 32, 32, 32, 32, 32, 32, 32, 32};  // dB; 32: none
    uint8_t itu1770_bass[kBassEqBands] = {};
    float gate_threshold_hard[kBassEqBands] = {0.015625f, 0.015625f, 0.015625f, 0.015625f, 0.015625f,
                                                0.015625f, 0.015625f, 0.015625f, 0.015625f};  // off
    float gate_target_speed[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};    // dB/s
    float gate_recovery_speed[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};  // dB/s
    float freq[kBassEqBands] = {40, 60, 80, 100, 120, 160, 200, 250, 300};  // Hz, ascending
    float steepness_left[kBassEqBands] = {12, 12, 12, 12, 12, 12, 12, 12, 12};   // dB/oct (band 1 unused)
    float steepness_right[kBassEqBands] = {12, 12, 12, 12, 12, 12, 12, 12, 12};  // dB/oct (band 9 unused)
    float wavessquaredvalue[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// The Sub Bass Boost's first parametric point and the choice between the
// drawn curve and the parametric one.
struct SubBassParametricFields {
    int32_t on = 0;            // 0 draw by hand, 1 use the parametric settings
    float frequency = 60.0f;   // Hz, 10 .. 1000
    float q = 1.0f;            // 1 .. 12
};

struct BassEffectsPageFields {
    BassEqPageFields eq;
    uint8_t bassbrasko_hear = 0;     // Immersive Bass
    uint8_t true_bass_hear = 0;
    uint8_t sub_bass_hear = 0;
    // The Sub Bass Boost curve as drawn on its page (the store pass also
    // copies its points into the Sub Bass equalizer's curve record).
    PeqState sub_bass_peq{};
    SubBassParametricFields sub_bass_parametric;
    float sub_bass_release_hold = 0.0f;  // ms; 0: off
    // Not a setting: a value the True Bass stage publishes; 0 until the stage
    // has produced a positive one. Its relative high-pass setting is offered
    // only while it is above 0.
    float true_bass_stage_value = 0.0f;
};
