// Settings record of the brilliance module (Brilliance and AM Brilliance),
// apart from its module class (brightness.h).
#pragma once

#include <cstdint>

// Settings record of one instance.
struct BrightnessSettings {
    uint8_t on = 0;
    uint8_t difference = 0;
    float highs_start = 1600.0f;       // Hz, no brilliance from below it
    float highs_end = 3600.0f;         // Hz, full effect above it
    float measure_start = 4500.0f;     // Hz, lower end of the level measurement
    float measure_end = 9000.0f;       // Hz
    float tone_filter_level = 2.0f;    // linear factor on the measured level (per-bin ceiling)
    float effect_strength = 1.0f;      // linear gain of the added signal
    float filter_strength = 0.5f;      // 0 .. 1, share of the second spectral pass subtracted
    uint8_t early_am_lowpass = 0;      // read by the chain (AM instance)
    float stop_frequency = 5000.0f;    // Hz, the added signal is low-passed here
    int32_t frame_order = 8;           // log2 of the transposition frame

    // Defaults; `am` selects the AM record (early AM low-pass on).
    void SetDefaults(bool am);
};

// What the brilliance reads, copied at a block edge: its record and the extra
// low-pass that the chain puts on the AM instance.
struct BrightnessParams {
    BrightnessSettings record;
    float extra_lowpass_frequency = -1.0f;  // Hz; <= 0: none
    uint8_t extra_lowpass_effect_only = 1;  // 1: limits the added signal; 0: filters the channel
};
