// Settings record of the single-band ("Old wideband compressor") stage as its
// page writes it; its gain computer takes it as SinglebandAgcParams
// (singleband_agc_settings.h).
#pragma once

#include <cstdint>

// Settings of the single-band compressor, in record order, starting from the
// values its page starts from. The inline gain computer releases toward
// maxVolume at upSpeed and attacks at downSpeed (per sample).
struct SinglebandSettings {
    uint8_t on = 0;              // "Enabled"
    uint8_t difference = 0;      // "Difference"
    float maxVolume = 1.0f;      // "Maximum volume", 0 .. 10
    float upSpeed = 0.0001f;     // "Attack speed" (the gain's rise), 0 .. 1 (dB/sec/6 dB)
    float downSpeed = 0.001f;    // "Decay speed" (the gain's fall), 0 .. 1 (dB/sec/6 dB)
    float limiter = 0.0f;        // "Above Top Limiter", 0 .. 1
};
