#include "modules/dynamics/level_control_settings.h"

#include <algorithm>

void LevelControlSettings::SetDefaults() {
    on = 0;
    diff = 0;
    limit_before_compress = 1;
    level_flag3 = 0;
    Type12 = type_default;
    aux_mode = 2;
    DensityDrive = 1.0f;
    TotalMultiplier = 1.0f;
    downspeed_scale = 1.0f;
    upspeed_scale = 1.0f;
    amplification = 1.0f;
    amplification_out = 1.0f;
    amplification_out_extra = 1.0f;
    threshold = 8192.0f;
    knee = 0.5f;
    downspeed = 30.0f;
    upspeed = 75.0f;
    DetectionType = 0;
    feedback = 0.0f;
    ratio = 1000.0f;
    channel_separation = 1.0f;
    itu1770 = 0;
    itu1770_head = 0;
    itu1770_bass = 0;
    peq_on = 0;
    clip = kClipOff;
    gate = 512.0f;
    gate_aux = 512.0f;
    window = 0.0f;
    // The count of points in use may have been written by the owner; the
    // curve holds at most kCurvePoints values.
    const int32_t n = std::min(peq.lookup_points, kCurvePoints);
    if (n > 0) std::fill(peq.curve, peq.curve + n, 0.0f);
    peq.version++;  // the curve's users rebuild it
}
