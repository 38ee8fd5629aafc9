// Parameter record of a band-gain engine.
#pragma once

#include <cstdint>

#include "modules/dynamics/level_control_settings.h"

// Points to its level-control record. The rule flags are set by the owner
// before SetDefaults runs; SetDefaults reads bit 0 of each, and the band-gain
// engine reads them every full set-up.
struct BandGainSettings {
    // The alternative gate, level, start-level and look-ahead rules of the
    // engine. Its defaults take precedence over the other flags' defaults.
    uint8_t alternative_rules = 0;
    // Defaults only: also writes the gate pair of the level record (not with
    // `alternative_rules`).
    uint8_t gated_variant = 0;
    // With `alternative_rules`: gate and level relative to the level-control
    // amplification. No default depends on it.
    uint8_t amplification_relative = 0;
    // Selects a further weighting response type; halves the third parameter's
    // default.
    uint8_t extra_weighting = 0;
    // The engine's parameters; their defaults follow the rule flags.
    float parameters[3] = {};
    LevelControlSettings* level = nullptr;  // not owned

    // Parameters: 45.0 with alternative_rules, otherwise 50.0; then 1.25; then
    // 12.0 (6.0 with extra_weighting). The gated variant writes gate 512.0 and
    // gate_aux 2,625.0 into the level record. Every variant sets the level
    // record's clip to kClipOff. A null level record is skipped.
    void SetDefaults();
};
