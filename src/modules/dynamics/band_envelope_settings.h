// Parameter record of a band-envelope engine.
#pragma once

#include <cstdint>

#include "modules/dynamics/level_control_settings.h"

// Points to its level-control record. `mode` is set by the owner before
// SetDefaults runs.
struct BandEnvelopeSettings {
    LevelControlSettings* level = nullptr;  // not owned
    int32_t mode = 0;          // selector: 1, 2, 3 or other
    uint8_t variant_flag = 0;  // selector kept with the mode (no default depends on it)
    float first_constant = 0.0f;
    float second_constant = 0.0f;

    // The record's constants 25.0 and 70.0; in the level record (skipped when
    // null): amplification 1.0; threshold 8,192 (mode 2), 1.5 (mode 1) or
    // 16,384 (modes 0, 3 and other); clip 24,525 (mode 3) or kClipOff; gate 50
    // (mode 1) or 250 (modes 0, 2 and other; mode 3 leaves it); window 6.0
    // (mode 0), 1.0 (mode 3) or 3.0 (other modes).
    void SetDefaults();
};
