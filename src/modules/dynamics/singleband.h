// The single-band ("Old wideband compressor") module object. The chain works
// the stage inline; the object keeps its factors, a state flag and a table.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "modules/dynamics/singleband_settings.h"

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
