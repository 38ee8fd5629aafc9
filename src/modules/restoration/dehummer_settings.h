// Settings of the hum-removal stage, with its learned noise profiles.
#pragma once

#include <cstdint>

constexpr int32_t kNoiseProfileBins = 4224;

// A learned noise profile of one processing variant.
struct NoiseProfile {
    int32_t block_size = 0;
    int32_t overlap = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;       // whole hertz, nearest; 0: any rate
    uint8_t compatible = 0;        // the profile fits the blocks processed last
    float minimum[2][kNoiseProfileBins] = {};  // learned minimum m_k
    float average[2][kNoiseProfileBins] = {};  // learned (trimmed) average a_k
    float spread[2][kNoiseProfileBins] = {};   // learned spread sigma_k
};

// What the Dehummer learns and attenuates with, copied from its settings at
// a block edge.
struct DehummerParams {
    float min_median_position = 0.1f;  // rank of the learned minimum, 0 .. 1
    float ignore_lowest = 0.1f;        // lower trim of average and spread, 0 .. 0.5
    float ignore_highest = 0.3f;       // upper trim of average and spread, 0 .. 0.5
    float min_multiplier = 1.0f;       // mn
    float avg_multiplier = 1.0f;       // av
    float sigma_multiplier = 3.0f;     // sm
    float sigma_steepness = 0.5f;      // w
    uint8_t continuous = 0;            // learn continuously
    float continuous_time = 0.5f;      // seconds of the learning window
};

struct DehummerSettings {
    uint8_t on = 0;
    uint8_t difference = 0;
    uint8_t profile_valid = 0;
    float constants[4] = {};
    NoiseProfile profiles[2];  // Normal, Low Latency Monitoring

    // The page's requests, which the Dehummer reads and clears at its block,
    // and the learning and attenuation settings (its record, Tuning).
    uint8_t collect_data = 0;            // training run in progress; the Dehummer clears it
    uint8_t reset_request[2] = {};       // per variant: "Clear training data"
    uint8_t new_profile[2] = {};         // per variant: a profile was supplied from outside
    float min_median_position = 0.1f;    // rank of the learned minimum, 0 .. 1
    float ignore_lowest = 0.1f;          // lower trim of average and spread, 0 .. 0.5
    float ignore_highest = 0.3f;         // upper trim of average and spread, 0 .. 0.5
    float min_multiplier = 1.0f;         // mn
    float avg_multiplier = 1.0f;         // av
    float sigma_multiplier = 3.0f;       // sm
    float sigma_steepness = 0.5f;        // w
    uint8_t continuous = 0;              // learn continuously
    float continuous_time = 0.5f;        // seconds of the learning window

    // The learning and attenuation settings as the Dehummer's record.
    DehummerParams Tuning() const;

    // Constants 0.1, 0.3, 3.0, 0.5; the learning settings above at their
    // defaults; both profiles cleared (and no longer valid).
    void SetDefaults();

    // "Clear training data": a reset request for both variants; the profile
    // is no longer valid.
    void ClearTrainingData();
};
