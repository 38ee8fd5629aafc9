// Settings of a parametric-equaliser curve.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

// A record holding a curve state with its own gain and step.
struct PeqCurveSettings {
    PeqState state;
    uint8_t curve_flags[2] = {};
    float gain = 0.0f;
    float step = 0.0f;

    // PeqState::Init, the curve values cleared, both flags set; gain 1.0 and
    // step 0.0078125.
    void SetDefaults();
};
