// Processing parameters of the limiting and clipping pages that the module
// records of the settings record do not hold: the streaming outputs'
// de-emphasis, the Advanced Clipper's switch and drives and the bass
// clipper's Hear switch. Values start inside their page
// sliders' ranges (the nearest end where the processing default lies
// outside), so a saved file reads back as written.
#pragma once

#include <cstdint>

struct LimitingPageFields {
    // The streaming outputs' de-emphasis ("Reduce brightness").
    uint8_t streaming_deemphasize_on = 0;
    float streaming_deemphasize_emphasis = 0.0f;  // us, 0 .. 25
    uint8_t bass_clipper_hear = 0;
    // The Advanced Clipper's switch and drives. `loudness` holds the clipper
    // drive minus one (a drive of 1.0, 0 dB, is stored as 0).
    uint8_t advanced_clipper_on = 0;
    float loudness = 0.0f;
    float loudness_normal = 1.0f;  // drive of the outputs other than FM, factor 0.5 .. 2
    uint8_t loudness_remove_dc = 0;  // remove the DC the Advanced Clipper causes
};
