// Settings record of the FM hiss reduction, apart from its module class
// (fm_hiss.h).
#pragma once

#include <cstdint>

// Settings of the FM hiss reduction (read only by the module).
struct FmHissSettings {
    uint8_t on = 0;               // enable ("FM Stereo hiss removal")
    uint8_t difference = 0;       // output the removed part ("Difference")
    float medianPos = 50.0f;      // percent 0..100: position in the ordered bin measures (0 = largest)
    float maxMultiplier = 2.0f;   // 0..5: multiplier of that percentile
    float reduce = 100.0f;        // percent 0..300: reduction strength
    float delay = 2.0f;           // seconds 0..10: history length (0 = no history)
    float delayMedian = 50.0f;    // percent 0..100: position in the ordered history
};
