// Settings record of the bass pre-compressor, apart from its module class
// (precomp_bass.h).
#pragma once

#include <cstdint>

struct PreCompBassSettings {
    uint8_t on = 0;             // PARAM_PreCompBass_on ("Bass AGC (Deprecated)")
    float maxRelVolume = 1.0f;  // PARAM_PreCompBass_MaxRelVolume
    float upSpeed = 0.0f;       // PARAM_PreCompBass_UpSpeed
    float downSpeed = 0.0f;     // PARAM_PreCompBass_DownSpeed
    float peakLimit = 100.0f;   // PARAM_PreCompBass_RemoveRemainingPeaksAbove (1 .. 100 %)
};
