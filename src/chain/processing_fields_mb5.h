// Parameters of the Multiband Compressor 2 pages that its settings record
// (MultibandSettings) does not hold: the hear and parallel-mode switches, the
// pre-emphasis, the adaptive band independence, and the speed factors the
// main page derives for the attack and release sub-pages.
#pragma once

#include <cstdint>

struct Mb5Fields {
    uint8_t hear = 0;
    uint8_t combine_with_previous_filter = 0;
    uint8_t parallel_with_mb1 = 0;
    float parallel_mix = 0.5f;
    float preemphasis = 0.0f;          // microseconds; 0 = off
    float preemphasis_upto = 24000.0f;  // Hz
    // Derived when the main page is built (not settings): display factors of
    // the band attack and release times on the sub-pages.
    float attack_factor = 0.25f;
    float release_factor = 0.4f;
};
