// One band of a multiband settings set (modules/dynamics/multiband_settings.h),
// apart from the set so that code holding a set reaches the band's
// level-control record only where it includes this.
#pragma once

#include "modules/dynamics/level_control_settings.h"

// One band of a multiband set: its level-control record (with the band's
// curve state) and the band's constants.
struct MultibandBandRecord {
    LevelControlSettings level;
    float curve_scale[2][2] = {};
};
