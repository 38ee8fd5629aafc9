// Settings of the hum-removal stage, with its learned noise profiles.
#pragma once

#include <cstdint>

constexpr int32_t kNoiseProfileBins = 4224;

// A learned noise profile of one processing variant.
struct NoiseProfile {
    int32_t block_size = 0;
    int32_t overlap = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    float minimum[2][kNoiseProfileBins] = {};
    float average[2][kNoiseProfileBins] = {};
    float signal[2][kNoiseProfileBins] = {};
};

struct DehummerSettings {
    uint8_t on = 0;
    uint8_t difference = 0;
    uint8_t profile_valid = 0;
    float constants[4] = {};
    NoiseProfile profiles[2];  // Normal, Low Latency Monitoring

    // Constants 0.1, 0.3, 3.0, 0.5; both profiles cleared (and no longer valid).
    void SetDefaults();
};
