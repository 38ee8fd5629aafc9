// Settings record of the bass pre-compressor, apart from its module class
// (precomp_bass.h).
#pragma once

#include <cstdint>

struct PreCompBassSettings {
    uint8_t on = 0;             // PARAM_PreCompBass_on ("Bass AGC (Deprecated)")
    float maxRelVolume = 1.0f;  // PARAM_PreCompBass_MaxRelVolume
    float upSpeed = 0.0f;       // PARAM_PreCompBass_UpSpeed
    float downSpeed = 0.0f;     // PARAM_PreCompBass_DownSpeed
    // Peak limit as a factor of the target, 1 to 5 on the page (100 to 500 %),
    // starting where the page row does: at 100 no peak could ever reach it.
    float peakLimit = 1.5f;     // PARAM_PreCompBass_RemoveRemainingPeaksAbove
};

// What the module works from: its record and what it follows from the AGC's
// settings (the band-1 target as its level reference, the channel separation
// as its coupling, the ratio and the ratio type).
struct PreCompBassParams {
    PreCompBassSettings record;
    float level_reference = 32768.0f;
    float coupling = 1.0f;
    float ratio = 1000.0f;
    uint8_t db_style_ratio = 0;
};
