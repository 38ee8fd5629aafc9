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

// What the stereo boost takes from the multiband limiter: its ten bands
// folded into bands 1 .. 5 (ceilings summed pairwise, speeds averaged; slot 0
// holds no band) and its final stage's values. The defaults are those of the
// boost's own record after a reset.
struct ReverbProtectionBands {
    float ceiling[6] = {0.0f, 8192.0f, 8192.0f, 8192.0f, 8192.0f, 8192.0f};
    float upspeed[6] = {0.0f, 0.00005f, 0.00005f, 0.00005f, 0.00005f, 0.00005f};
    float downspeed[6] = {0.0f, 0.03f, 0.03f, 0.03f, 0.03f, 0.03f};
    float limiter_share = 1.0f;
    float final_clip_value = 2.5f;
    float final_limit_value = 1.0f;
    float final_decay_speed = 0.0f;
    uint8_t clipping_on = 0;
};

// The Params record of the excessive-reverb protection: its own settings and
// the bands the multiband limiter gives it.
struct ExcessiveReverbProtectionParams {
    ExcessiveReverbProtectionSettings protection;
    ReverbProtectionBands bands;
};
