// Settings record of the live loudness controller (loudness_controller.h),
// apart from its module class.
#pragma once

#include <cstdint>

// The "Loudness Control" page's fields. Loudness in LUFS, steps in LU or dB,
// speeds in dB per second.
struct LoudnessControllerSettings {
    uint8_t enabled = 0;               // "LcOn"
    float target = -23.0f;             // "LcTarget" integrated loudness target, -40 .. -5 LUFS
    float gate = -10.0f;               // "LcGate" relative gate below the integrated loudness, -30 .. -1 LU
    float short_term_target = -18.0f;  // "LcShort" highest short-term loudness, -40 .. 0 LUFS
    float short_term_window = 3.0f;    // "LcWindow" 0.4 .. 10 s
    float slow_speed = 0.5f;           // "LcSlow" correction towards the integrated target, 0.01 .. 5 dB/s
    float fast_speed = 10.0f;          // "LcFast" correction of short-term excess and at a start, 0.5 .. 40 dB/s
    float max_boost = 12.0f;           // "LcBoost" 0 .. 30 dB
    float max_cut = 12.0f;             // "LcCut" 0 .. 30 dB
};

// What the controller runs with: its settings and the gain that follows the
// chain (the post amplifier), so that the targets hold at the output.
struct LoudnessControllerParams {
    LoudnessControllerSettings settings;
    float after_gain_db = 0.0f;
};
