// The processing parameters of the processing pages that the module records
// of DspSettings do not hold: the parameter-set switches, the hear switches and
// the bandpass and parametric-equalizer values, and the page values of the
// compressors. DspSettings holds one as `page_fields`, so the chain and the
// engine read what the store pass of the pages writes (relaxed atomic
// stores, one whole bool, int32 or float per field); the defaults are the
// processing defaults.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"
#include "chain/processing_fields_compressors.h"
#include "chain/processing_fields_mb5.h"
#include "chain/processing_fields_wideband.h"
#include "chain/processing_fields_agc.h"
#include "chain/processing_fields_dynamics.h"
#include "chain/processing_fields_mb1.h"
#include "chain/processing_fields_mb1b.h"
#include "chain/processing_fields_mb5b.h"
#include "chain/processing_fields_stereo.h"
#include "chain/processing_fields_bhl.h"
#include "chain/processing_fields_bass_highs.h"
#include "chain/processing_fields_bass.h"
#include "chain/processing_fields_repair.h"
#include "chain/processing_fields_broadcast.h"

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
    // The Hear mode of the processing: on, and the chain stage it listens at
    // (99: none chosen). The state pass gates switches with them.
    uint8_t hear_active = 0;
    int32_t hear_stage = 99;
    // The global processing bypass of the configuration page.
    uint8_t bypass = 0;
    uint8_t all_phase_enabled = 1;
    uint8_t phase_rotator_hear = 0;
    int32_t phase_rotator_early = 0;
    uint8_t phase_equalizer_hear = 0;
    PeqState phase_equalizer_peq{};
    uint8_t bandpass_enabled = 1;
    uint8_t bandpass_hear = 0;
    float highpass_frequency = 0.0f;
    int32_t highpass_phase_linear_mode = 0;
    // Not a setting: the high-pass filter's automatic-linearity flag the chain
    // reports (true behaves like "Never phase linear"); read by the page passes.
    uint8_t highpass_auto_linear = 0;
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
    LimitingPageFields bhl;
    BassHighsPageFields bass_highs;
    BassEffectsPageFields bass;
    RepairPageFields repair;
    BroadcastPageFields bcast;
};
