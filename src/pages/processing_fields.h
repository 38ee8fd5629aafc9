// The processing parameters the pages start from that the processing settings
// record (DspSettings) does not hold: the parameter-set switches, the hear
// switches and the bandpass and parametric-equalizer values. The instance
// keeps one of these next to its settings record; the defaults are the
// processing defaults.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"
#include "pages/processing_fields_compressors.h"
#include "pages/processing_fields_mb5.h"
#include "pages/processing_fields_wideband.h"
#include "pages/processing_fields_agc.h"
#include "pages/processing_fields_dynamics.h"
#include "pages/processing_fields_mb1.h"
#include "pages/processing_fields_mb1b.h"
#include "pages/processing_fields_mb5b.h"
#include "pages/processing_fields_stereo.h"

struct ParametricEqFields {
    int32_t on = 0;  // 0 draw by hand, 1 use the parametric values
    uint8_t legacy = 1;
    float gain[6] = {};
    float frequency[6] = {60.0f, 150.0f, 400.0f, 1000.0f, 3000.0f, 8000.0f};
    float q[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float gain_lf = 0.0f, frequency_lf = 100.0f, q_lf = 0.7f;
    float gain_hf = 0.0f, frequency_hf = 8000.0f, q_hf = 0.7f;
    float gain_lf_slope = 0.0f, frequency_lf_slope = 100.0f, slope_lf = 6.0f;
};

struct ProcessingFields {
    uint8_t all_phase_enabled = 1;
    uint8_t phase_rotator_hear = 0;
    int32_t phase_rotator_early = 0;
    uint8_t phase_equalizer_hear = 0;
    PeqState phase_equalizer_peq{};
    uint8_t bandpass_enabled = 1;
    uint8_t bandpass_hear = 0;
    float highpass_frequency = 0.0f;
    int32_t highpass_phase_linear_mode = 0;
    int32_t highpass_order = 4;
    uint8_t highpass_precise_2019 = 0;
    uint8_t highpass_in_side_chains = 1;
    float highpass_sidechain_offset = 0.0f;
    float highpass_sidechain_offset_bigstep = 0.0f;
    uint8_t highpass_post_filter = 0;
    uint8_t highpass_post_filter_avoid_artifacts = 0;
    uint8_t highpass_diff = 0;
    float lowpass_frequency = 23999.99f;
    uint8_t lowpass_before_processing = 0;
    uint8_t lowpass_diff = 0;
    int32_t equalizer_location = 2;
    uint8_t equalizer_on = 0;
    uint8_t equalizer_diff = 0;
    uint8_t equalizer_hear = 0;
    ParametricEqFields parametric;
    // AGC type (1 legacy, 2 current, 3 adaptive). The post-AGC compressor page
    // exists for the legacy AGC only and reads it from here.
    int32_t agc_type12 = 1;
    PostAgcCompressorFields post_agc;
    Mb5Fields mb5;
    WidebandFields wideband;
    DynamicsPageFields dyn;
    AgcFields agc;
    Mb1PageFields mb1;
    Mb1MorePageFields mb1b;
    Mb5MorePageFields mb5b;
    WidebandStereoPageFields wbst;
};
