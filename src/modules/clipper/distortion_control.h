// Settings record of the final clipper's controlled distortion.
#pragma once

#include "dsp/filters/peq_state.h"

// The controlled-distortion record of the final clipper: a curve state whose
// linked value holds the distortion lower limit and whose version is the
// change counter that the clipper compares.
struct DistortionControl : PeqState {
    // False (and nothing changes) when `value` equals the stored lower limit;
    // otherwise stores it, counts one change and returns true.
    bool SetLowerLimit(float value);
};
