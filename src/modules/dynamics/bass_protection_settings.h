// Settings record of the bass protection (ILDP), apart from its module class
// (bass_protection.h).
#pragma once

#include <cstdint>

struct BassProtectionSettings {
    uint8_t enabled = 0;            // read by the chain
    uint8_t two_steps = 0;          // fundamental 87.5 Hz and a second clipping pass
    float clip_level = 100.0f;      // %, 0 .. 1000
    float deep_bass_boost = 0.0f;   // %, 0 .. 1000
};

// What the module works from: the record and the drive level that the
// Advanced Clipper's page sets (0 with that clipper off), by which the clip
// level is divided.
struct BassProtectionParams {
    BassProtectionSettings record;
    float level_divisor = 0.0f;
};
