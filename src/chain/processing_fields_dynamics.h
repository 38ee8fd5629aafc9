// Processing parameters of the Auto EQ, Natural Dynamics and Low Level Boost
// pages that the processing settings record does not hold: the Hear switches,
// a display factor and the Low Level Boost's parametric side-chain values.
// The defaults are the processing defaults the pages start from; each lies
// inside the range of its slider.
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

// Natural Dynamics (saved under "Natural Dynamics 2"). Its settings live in
// the Natural Dynamics' multiband set (DspSettings::natural_dynamics,
// chain/natural_dynamics_set.h), which the natural-dynamics compressor reads;
// its switches are DynamicsStageSettings::natural_dynamics_on and _diff.
struct NaturalDynamicsPageFields {
    uint8_t hear = 0;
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

// Low Level Boost. Its settings live in the boost's band-gain record and its
// level record (DspSettings::gain_2, gain_2_level; start values in
// chain/low_level_boost_record.h), which both engines of the boost read; its
// switches are DynamicsStageSettings::low_level_boost_on and _diff. The
// parametric section of the side-chain equalizer stays a page value, like
// those of the other equalizer pages.
struct LowLevelBoostPageFields {
    uint8_t hear = 0;
    LlbParametricFields parametric;
};

struct DynamicsPageFields {
    AutoEqPageFields aeq;
    NaturalDynamicsPageFields nd;
    LowLevelBoostPageFields llb;
};
