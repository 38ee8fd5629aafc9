// Settings record of the excessive-reverb protection, apart from its module
// class (reverb_protection.h).
#pragma once

#include <cstdint>

// Settings record of the module: the protection switch and the stereo boost's
// values, which the stage copies into the boost's parameter record every block.
struct ExcessiveReverbProtectionSettings {
    uint8_t enabled = 0;             // "Protect against excessive reverb"
    uint8_t not_below_original = 1;  // never reduce the side below the incoming side
    float strength = 1.0f;           // below 0.001 counts as 0.001
    float max_increase = 3.0f;       // largest side factor; negative: no cap
    float multiply = 1.0f;           // "Reduce resulting stereo to"
};
