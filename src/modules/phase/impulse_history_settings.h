// Settings record of the impulse history (the low-latency phase rotation),
// apart from its module class (impulse_history.h).
#pragma once

#include <cstdint>

#include "modules/phase/phase_rotator_settings.h"

// Settings of the low-latency rotation ("Low processing latency"); read, never
// written, by the module.
struct ImpulseHistorySettings {
    int32_t lookAhead = 20;   // "Low latency look ahead samples" (key "MbIAhead")
    int32_t lookBack = 112;   // "Low latency look back samples" (key "MbIBack")
};

// What the low-latency rotation works with, copied at a block edge: its
// lengths and the record of the rotation it follows.
struct ImpulseHistoryParams {
    ImpulseHistorySettings lengths;
    PhaseRotatorSettings rotation;
};
