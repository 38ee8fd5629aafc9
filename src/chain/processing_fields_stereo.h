// Processing parameters of the Wideband Compressor and stereo pages that the processing settings record
// does not hold (yet).
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

// The reverb equalizer's parametric record: mode, six bands, shelves and low slope.
struct ReverbParametricFields {
    int32_t on = 0;  // 0 draw by hand, 1 use the parametric values
    float gain[6] = {};
    float frequency[6] = {60.0f, 150.0f, 400.0f, 1000.0f, 3000.0f, 8000.0f};
    float q[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float gain_lf = 0.0f, frequency_lf = 100.0f, q_lf = 0.7f;
    float gain_hf = 0.0f, frequency_hf = 8000.0f, q_hf = 0.7f;
    float gain_lf_slope = 0.0f, frequency_lf_slope = 100.0f, slope_lf = 6.0f;
};

struct WidebandStereoPageFields {
    // ---- Wideband compressor ----
    // Its settings are bound to its records (DspSettings::envelope_2_level,
    // envelope_2 and gain_4); what stays here is the hear switch, the digital
    // type's attack compatibility switch (shown, never stored) and the shape
    // compensation factors the pages show while auto fix is on.
    uint8_t hear = 0;
    uint8_t attack_compatibility_mode = 0;
    float attack_shape_factor = 1.0f;
    float release_shape_factor = 1.0f;

    // ---- Stereo ----
    uint8_t all_stereo_enabled = 1;
    uint8_t boost_on = 0;
    uint8_t image_on = 0;
    uint8_t lr_effects_on = 0;
    uint8_t stereo_delay_hear = 0;
    uint8_t stereo_reverb_hear = 0;
    // Unit factor of the reverb's wall roughness: the roughness slider shows
    // metres x 100 x this factor (millimetres with the processing's 10).
    float reverb_unit_factor = 10.0f;
    PeqState reverb_peq{};
    ReverbParametricFields reverb_parametric;
    uint8_t channel_delay_on = 0;
    float channel_delay_left = 0.0f;  // s
};
