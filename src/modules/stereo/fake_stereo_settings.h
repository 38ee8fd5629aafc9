// Settings record of the fake stereo, apart from its module class
// (fake_stereo.h).
#pragma once

#include <cstdint>

// The fake stereo: one channel delayed against the other.
struct FakeStereoSettings {
    uint8_t on = 0;        // "Fake Stereo Enabled"
    float delay = 0.0f;    // s (-0.01 .. 0.01); above 0 delays channel 1, else channel 0
};
