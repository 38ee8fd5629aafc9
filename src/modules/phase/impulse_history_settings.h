// Settings record of the impulse history (the low-latency phase rotation),
// apart from its module class (impulse_history.h).
#pragma once

#include <cstdint>

// Settings of the low-latency rotation ("Low processing latency"); read, never
// written, by the module.
struct ImpulseHistorySettings {
    int32_t lookAhead = 20;   // "Low latency look ahead samples" (key "MbIAhead")
    int32_t lookBack = 112;   // "Low latency look back samples" (key "MbIBack")
};
