// Settings record of the single-band final AGC ("RMS style"), apart from its
// module class (final_agc.h).
#pragma once

#include <cstdint>

// The stage's settings: four floats in this order.
// The defaults are the page's: target 87100 (its 0 dB), peaks allowed to 150 %
// of the target.
struct SinglebandFinalAgcSettings {
    float upSpeed = 0.0001f;       // "RMS style upspeed"
    float downSpeed = 0.001f;      // "RMS style downspeed"
    float targetLevel = 87100.0f;  // "RMS style target level", sample units
    float peakLimit = 1.5f;        // "RMS style remove remaining peaks above", a factor of the target
};
