// Settings record of the output hard limiter, apart from its module class
// (hard_limit.h).
#pragma once

#include <cstdint>

// The hard-limit settings record. The chain evaluates it and writes the
// module's ceilings and flags; the process itself reads no setting.
struct HardLimitSettings {
    static constexpr float kLimitTimeMin = 2.0f;     // ms/dB
    static constexpr float kLimitTimeMax = 230.0f;

    uint8_t enabled = 0;        // "Hard limit output"
    uint8_t difference = 0;     // "Hard limit - difference"
    float limit_time = 50.0f;   // "Hard limit - faster", ms/dB, 2 .. 230
};
