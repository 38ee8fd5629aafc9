/*
 * Resets a stereo matrix record to common defaults, then overlays the five values that depend on
 * its mode from a small table. The mode is read and left as the owner set it.
 */
#include "modules/stereo/stereo_matrix_settings.h"

void StereoMatrixSettings::UpdateMatrix() {
    azimuth_on = 0;
    enabled = 0;
    boost_on = 0;
    limit_phase_on = 0;
    difference = 0;
    phase_shift = 0.0f;
    max_angle_to_centre = -1.0f;
    level_mode = 0.0f;
    centre_bass_align = 0;
    centre_bass_mono = 0;
    centre_bass_frequency = 70.0f;
    azimuth_limit = 60.0f;
    azimuth_change_speed = 0.2f;
    channel_max = 0;
    phase_fix_on = 0;
    phase_fix_good_width = 0.4f;
    phase_fix_bad_threshold = 155.0f;
    phase_fix_good_hold = 1.0f;
    phase_fix_bad_hold = 5.0f;
    phase_fix_step = 0.05f;
    lr_effects_on = 0;
    lr_second_flag = 0;
    lr_phase = 0.25f;
    lr_boost = 1.2589254f;

    struct ByMode {
        float phase, separation, angle, ramp_start, ramp_end;
    };
    static constexpr ByMode kModes[4] = {
        {1.0f, 1.0f, 1.0f, 0.0f, 0.0f},          // stereo
        {0.0f, 0.0f, 1.0f, 0.0f, 0.0f},          // mono
        {1.0f, 1.0f, 0.5f, 0.0f, 0.0f},          // multipath
        {0.5f, 0.5f, 0.8888889f, 1000.0f, 1400.0f},  // streaming
    };
    // Guards the table index. With a mode such as 4 the common defaults are already written, but
    // both multipliers, max_angle and the ramp keep what they held before the call, which is 0 in
    // a fresh record.
    if (mode < 0 || mode > 3) return;
    const ByMode& m = kModes[mode];
    phase_multiplier = m.phase;
    separation_multiplier = m.separation;
    max_angle = m.angle;
    ramp_start = m.ramp_start;
    ramp_end = m.ramp_end;
}
