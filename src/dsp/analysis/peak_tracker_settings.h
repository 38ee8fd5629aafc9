// Settings record of the look-ahead peak tracker stage, apart from its class
// (peak_tracker.h).
#pragma once

#include <cstdint>

// The settings record of the stage (read only).
struct PeakTrackerSettings {
    uint8_t force;           // bit 0: limit even when limit_on is clear
    float threshold;         // output peak level
    uint8_t limit_on;        // bit 0: limiting wanted
    uint8_t output_removed;  // bit 0: output the removed part
    float level;             // stage level
    uint8_t mode;            // bit 0: limiter mode
    uint8_t active;          // bit 0: the stage runs
};
