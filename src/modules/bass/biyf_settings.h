// Settings records of the bass synthesis ("True Bass"), apart from the module
// classes (biyf.h).
#pragma once

#include <cstdint>

struct BiyfBandSettings {
    uint8_t on = 0;                          // PARAM_biyf1_on, read by the chain
    uint8_t diff = 0;                        // PARAM_biyf1_diff, read by the chain
    float volume = 1.0f;                     // PARAM_biyf1_volume: output gain, 0 .. 4
    float drop_steepness = 1.0f;             // PARAM_biyf1_drop_steepness: masking exponent c_d, 0 = off
    float lowpass_freq = 60.0f;              // PARAM_biyf1_lowpass_freq: peak frequency F_p, Hz
    float drop_per_oct = 24.0f;              // PARAM_biyf1_drop_per_oct: upper slope S_u, dB/oct
    float lpf_pre_filter = 2.0f;             // PARAM_biyf1_lpf_pre_filter: f_u, look-up factor on F_p
    float prering_clip_level = 0.5f;         // PARAM_biyf1_prering_clip_level: rho, 0 .. 1
    float voice_start_freq = 150.0f;         // PARAM_biyf1_voice_start_freq: F_v, Hz
    float lows_vs_voice_multiplier = 1.0f;   // PARAM_biyf1_lows_vs_voice_multiplier: lambda, 0 .. 5
    float unused = 0.0f;
    float quick = 1.0f;                      // copy of PARAM_QUICK_BIYF, 0.5 .. 2
};

struct BiyfSettings {
    BiyfBandSettings band1;
    BiyfBandSettings band2;
    float voice_effect = 0.0f;               // PARAM_BIYF_voice_effect, 0 .. 1
};

// What the True Bass module works with: both bands' records (a band's `on`
// says whether it generates) and the block's voice-detection value, which
// the stage hands over with each block.
struct BiyfParams {
    BiyfSettings bands;
    float voice_presence = 0.0f;
};
