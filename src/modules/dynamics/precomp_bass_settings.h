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
