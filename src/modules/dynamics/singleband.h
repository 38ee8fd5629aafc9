// The single-band ("Old wideband compressor") module object. The chain works
// the stage inline; the object keeps its factors, a state flag and a table.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

// Settings of the single-band compressor, in record order.
struct SinglebandSettings {
    uint8_t on = 0;           // "Enabled"
    uint8_t difference = 0;   // "Difference"
    float maxVolume = 0.0f;   // "Maximum volume", 0 .. 10
    float upSpeed = 0.0f;     // "Attack speed", 0 .. 1 (dB/sec/6 dB)
    float downSpeed = 0.0f;   // "Decay speed", 0 .. 1 (dB/sec/6 dB)
    float limiter = 0.0f;     // "Above Top Limiter", 0 .. 1
};

constexpr int32_t kSinglebandTableFloats = 8192;

class Singleband : public DspModule {
public:
    // Both factors 1.0, the table zeroed, then Reset.
    explicit Singleband(const SinglebandSettings* settings);
    ~Singleband() override;

    // Base reset; the state flag cleared. Factors and table stay.
    void Reset() override;

    const SinglebandSettings* settings;  // not owned
    float factors[2];
    uint8_t state_flag;
    float table[kSinglebandTableFloats];
};
