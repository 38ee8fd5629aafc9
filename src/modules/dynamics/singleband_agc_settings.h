// Settings record of the single-band AGC's inline gain computer (the "Old
// wideband compressor"), apart from its module class (singleband_agc.h).
#pragma once

#include <cstdint>

// The inline gain computer, in record order.
struct SinglebandAgcSettings {
    float min_gain = 0.0f;             // gmin: the attack never pulls the gain below it
    float max_volume = 1.5f;           // the gain that the release moves toward
    int32_t ceiling = 32767;           // Lmax, sample units
    float release_speed = 0.004095f;   // u
    float attack_speed = 0.0005396f;   // a
    float detector_offset = 0.0f;      // k
};

// What the module takes at a block edge: the gain computer with the page's
// maximum volume, speeds and detector offset filled in, and how the channels
// share the gain.
struct SinglebandAgcParams {
    SinglebandAgcSettings gain;
    int32_t ring_length = 2;   // 1: both channels share one gain; 2: one gain per channel
    uint8_t difference = 0;    // the stage's "Difference" listen
};
