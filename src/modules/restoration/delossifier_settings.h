// Settings record of the delossifier, apart from its module class
// (delossifier.h).
#pragma once

#include <cstdint>

// The delossifier section of the settings record.
struct DelossifierSettings {
    uint8_t enabled = 0;                    // "Delossifier"
    uint8_t preringing_killer_enabled = 1;  // "Kill pre-ringing (adds latency)": the spectral pass
    uint8_t preringing_killer_diff = 0;     // the pass outputs what it removed (with hear-difference)
    uint8_t preringing_killer_left_only = 0;  // "Left channel only (testing)": channel 1 passes unprocessed (delayed)
    float strength = 1.5f;                  // floor divisor of the pre-echo attenuation (at least 1)
};

// What the module takes at a block edge: its record, and whether the block is
// heard as a difference (the pass then gives what it removed).
struct DelossifierParams {
    DelossifierSettings record;
    uint8_t difference = 0;
};
