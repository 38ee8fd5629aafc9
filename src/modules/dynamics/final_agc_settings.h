// Settings record of the single-band final AGC ("RMS style"), apart from its
// module class (final_agc.h).
#pragma once

#include <cstdint>

// The stage's settings: four floats in this order.
struct SinglebandFinalAgcSettings {
    float upSpeed = 0.00015f;    // "RMS style upspeed"
    float downSpeed = 0.015f;    // "RMS style downspeed"
    float targetLevel = 32767.0f;  // "RMS style target level", sample units
    float peakLimit = 100.0f;    // "RMS style remove remaining peaks above", percent (1 .. 100)
};
