// Settings of a gain stage: a record that holds its own band-gain record and
// that record's level control.
#pragma once

#include <cstdint>

#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"

struct GainStageSettings {
    float gain_factor = 0.0f;   // linear; unity by default
    int32_t option = 0;         // integer setting of the stage; 1 by default
    float boost_factor = 0.0f;  // linear, above unity (+1 dB by default)
    float cut_factor = 0.0f;    // linear, below unity (-0.5 dB by default)
    float fraction = 0.0f;      // a factor between 0 and 1; 0.5 by default
    BandGainSettings gain;        // gain.level points to `level` (set by the owner)
    LevelControlSettings level;

    // Factors 1.0, 1, 1.122, 0.944, 0.5; BandGainSettings::SetDefaults on
    // `gain`; then the overrides: gain parameters 5.0, 25, 2; level
    // amplification 1.0, amplification_out 1.1885, threshold 7,770.5, knee
    // 2.4, ratio 1.122, clip 13,045.2.
    void SetDefaults();
};
