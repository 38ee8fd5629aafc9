// Settings record of the phase rotator, apart from its module class
// (phase_rotator.h).
#pragma once

#include <cstdint>

// Settings of the phase rotation ("Phase rotation"); read, never written, by
// the module.
struct PhaseRotatorSettings {
    uint8_t enabled = 0;          // "Enabled" (key "PrEnable")
    float startFrequency = 0.0f;  // Hz, 0 .. 5,000 (key "PrFrq")
    float startSpeed = 0.0f;      // Hz, 0 .. 5,000 (key "PrSpd")
    float rotations = 0.0f;       // 0 .. 8 (key "PrRot")
    float smoothness = 1.0f;      // 0.9 .. 1.0 (key "PrSmoot")
};
