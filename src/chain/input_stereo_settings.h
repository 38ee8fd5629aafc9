// Settings records of the input and stereo stages that no module folder owns.
#pragma once

#include <cstdint>

#include "modules/stereo/fake_stereo_settings.h"  // DL


// The order of the IIR highpasses (the input highpass of II and those of the
// True Bass slots): 2, 4, 6 or 8.
struct HighpassOrderSettings {
    int32_t order = 2;     // "Non-phase-linear highpass filter order"
};
