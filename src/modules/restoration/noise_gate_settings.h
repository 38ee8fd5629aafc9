// Settings record of the noise gates (the pre-cleanup gate and the gate of the
// highs stages) and the gate-level rule the settings side writes them with,
// apart from the module class (noise_gate.h).
#pragma once

#include <cstdint>

#include "dsp/filters/band_engine_state.h"

constexpr int32_t kNoiseGateSlots = 8;  // slot 0 unused, bands 1 .. 7

// Settings of a noise gate: the band-engine record with eight slots.
struct NoiseGateSettings : BandLimiterRecord<kNoiseGateSlots> {
    // Gate levels 40.96 (total removal 1.0 and every relative level 1.0);
    // upspeeds 0.0000125, 0.000075, then 0.00015; downspeeds 0.025, 0.1, then
    // 0.2; clip positions 20, then 1.5; equaliser off with positions 1.0;
    // limiter share 1.0; clipping on, post filter off, flat response on; band
    // labels 175 .. 11,000 Hz in octaves.
    void SetDefaults();

    // Gate levels of bands 1 .. 7 from a level and the seven band factors
    // (index 0 = band 1): noise_gate_level(level x factor_k, scale, floor_below).
    void SetGateLevels(float level, const float factors[7], float scale, float floor_below);
};

constexpr int32_t kNoiseGateBands = 7;

// Gate level of one band from its level product p: p x scale, or 0.1 when p
// is below `floor_below` (or not a number). The pre-cleanup gate multiplies
// "Total noise removal" by the relative band level; the highs gate its level
// by the band's factor.
constexpr float kPreCleanupGateScale = 40.96f;
constexpr float kPreCleanupGateFloor = 0.00244140625f;  // 5 / 2048
constexpr float kHighsGateScale = 409.6f;
constexpr float kHighsGateFloor = 0.000244140625f;      // 1 / 4096
float noise_gate_level(float product, float scale, float floor_below);
