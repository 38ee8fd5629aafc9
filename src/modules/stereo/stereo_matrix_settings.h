// Stereo matrix record of a stereo-image instance.
#pragma once

#include <cstdint>

// Mode 0 stereo, 1 mono, 2 multipath, 3 streaming; `mode` and `active` are
// set by the owner, UpdateMatrix writes the rest.
struct StereoMatrixSettings {
    uint8_t azimuth_on = 0;
    uint8_t enabled = 0;
    uint8_t boost_on = 0;
    uint8_t limit_phase_on = 0;
    uint8_t difference = 0;
    float phase_multiplier = 0.0f;
    float separation_multiplier = 0.0f;
    float phase_shift = 0.0f;          // units of pi
    float max_angle = 0.0f;            // fraction of pi
    float max_angle_to_centre = 0.0f;  // negative: (max_angle + 1) / 2
    float level_mode = 0.0f;
    uint8_t centre_bass_align = 0;
    uint8_t centre_bass_mono = 0;
    float centre_bass_frequency = 0.0f;  // Hz
    float azimuth_limit = 0.0f;          // micrometres
    float azimuth_change_speed = 0.0f;   // micrometres per second
    float ramp_start = 0.0f;             // Hz
    float ramp_end = 0.0f;               // Hz
    uint8_t channel_max = 0;
    int32_t mode = 0;
    uint8_t active = 0;
    uint8_t phase_fix_on = 0;
    float phase_fix_good_width = 0.0f;
    float phase_fix_bad_threshold = 0.0f;  // degrees
    float phase_fix_good_hold = 0.0f;      // s
    float phase_fix_bad_hold = 0.0f;       // s
    float phase_fix_step = 0.0f;
    uint8_t lr_effects_on = 0;
    uint8_t lr_second_flag = 0;
    float lr_phase = 0.0f;
    float lr_boost = 0.0f;

    // Writes the defaults of every field except `mode` and `active`: the
    // common ones, and the phase and separation multipliers, the angle limits
    // and the ramp by mode (other modes get the common ones only).
    void UpdateMatrix();
};

// How a stereo image holds its result below the input's spectral envelope
// afterwards: always, always with the wider margin of the output paths, or
// only while the record limits the phase (the phase repair's azimuth step,
// which otherwise leaves the corrected block as it is).
enum class StereoImageEnvelope : uint8_t { kAlways, kWide, kWithPhaseLimit };

// The Params record of a stereo image: its stereo matrix record and the
// envelope limit its place in the chain asks for.
struct StereoImageParams {
    StereoMatrixSettings matrix;
    StereoImageEnvelope envelope = StereoImageEnvelope::kAlways;
};
