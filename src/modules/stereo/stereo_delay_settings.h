// Settings record of the wideband delayed stereo enhancer, apart from its
// module class (stereo_delay.h).
#pragma once

#include <cstdint>

// The stereo delay's settings record. Speeds are per-sample coefficients at
// the actual rate (not rescaled).
struct StereoDelaySettings {
    uint8_t enabled = 0;                        // read by the chain
    uint8_t difference = 0;                     // read by the chain
    float delay = 10.0f;                        // ms
    float level = 1.0f;                         // strength of the added side copy
    float maximum = 0.33f;                      // width limit
    float maximum_zero = 0.66f;                 // wider than this: effect off
    float minimum_zero = 0.02f;                 // narrower than this: effect off
    float lookahead = 2.0f;                     // ms
    uint8_t flip_phase = 1;                     // R - L instead of L - R (needs delay > 0)
    float switch_off_speed = 1.4e-5f;
    float peak_follow_attack = 0.1f;
    float peak_follow_release = 5e-5f;
    float attenuation_attack = 0.01f;
    float attenuation_release = 0.001f;
    float secondary_speedup = 16.0f;
    float highpass_start = 40.0f;               // Hz
    float highpass_end = 200.0f;                // Hz
    float lowpass_start = 10000.0f;             // Hz
    float lowpass_end = 20000.0f;               // Hz
    float lowpass_end_level = 0.5f;             // gain above lowpass_end
    uint8_t limit_all_stereo = 0;               // limited side replaces the whole side
    float mix_delay_strength = 1.0f;            // not read by the delay
    float peak_detection_drop_speed = 0.001f;
    float peak_detection_attack = 0.02f;
    float peak_detection_release = 0.0008f;
    float relative_volume_release = 0.5f;
    float relative_speedup = 1.0f;
    float volume_effect = 0.75f;
    float contrast_mid = 1.3f;                  // L+R contrast
    float contrast_side = 2.5f;                 // L-R contrast
    float fade_out = 4e-5f;                     // release of the punch detection
};
