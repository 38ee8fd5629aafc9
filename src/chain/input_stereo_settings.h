// Settings records of the input and stereo stages that no module folder owns.
#pragma once

#include <cstdint>

// The fake stereo of DL: one channel delayed against the other.
struct FakeStereoSettings {
    uint8_t on = 0;        // "Fake Stereo Enabled"
    float delay = 0.0f;    // s (-0.01 .. 0.01); above 0 delays channel 1, else channel 0
};

// The order of the IIR highpasses (the input highpass of II and those of the
// True Bass slots): 2, 4, 6 or 8.
struct HighpassOrderSettings {
    int32_t order = 2;     // "Non-phase-linear highpass filter order"
};
