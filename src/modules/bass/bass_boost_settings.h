// Settings record of the legacy bass boost ("Phat Bass"), apart from its
// module class (bass_boost.h).
#pragma once

#include <cstdint>

struct BassBoostSettings {
    uint8_t enabled = 0;                  // PARAM_BassBoost_Enabled ("Phat Bass"), read by the chain
    float strength = 1.0f;                // PARAM_BassBoost_Strength2, 0 .. 3
    float drive = 0.5f;                   // PARAM_BassBoost_Drive, factor 0 .. 16
    float freq1 = 0.0f;                   // PARAM_BassBoost_Freq1: maximum boost from 0 up to (Hz)
    float freq2 = 120.0f;                 // PARAM_BassBoost_Freq2: no boost from here on (Hz)
    float harmonics_freq1 = 120.0f;       // PARAM_BassBoost_HarmonicsFreq1 (Hz)
    float harmonics_freq2 = 250.0f;       // PARAM_BassBoost_HarmonicsFreq2 (Hz)
    float clip_level = 1.5f;              // PARAM_BassBoost_ClipLevel, 0 .. 2.5, read by the chain
    uint8_t clip_level_is_relative = 1;   // PARAM_BassBoost_ClipLevelIsRelative, read by the chain
    uint8_t preserve_louder_peaks = 1;    // PARAM_BassBoost_PreserveLouderPeaks
    uint8_t difference = 0;               // PARAM_BassBoost_Difference
    float quick = 1.0f;                   // copy of PARAM_QUICK_BB, written by the settings side
    int32_t before_mb = 1;                // PARAM_bassboost_before_mb: 1 between, 2 after the multibands
};

// What the legacy Bass Boost works with: its record, and what the stage works
// out for the block: the peak level L (bass_boost_peak_level) and the request
// flag that lets the difference setting give only what the module adds.
struct BassBoostParams {
    BassBoostSettings record;
    float peak_level = 32768.0f;
    uint8_t request = 0;
};
