// The noise gate module object: the seven-band gate of the pre-cleanup chain
// and the gate of the highs stages. It keeps the band engine's state between
// blocks; the block process works on it.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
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
};

class NoiseGate : public DspModule {
public:
    // Framing for 2,048-point frames (log2 11, half 1,024, frame and ring
    // length 2,048), rate 0; the state at its construction values; then Reset.
    explicit NoiseGate(const NoiseGateSettings* settings);
    ~NoiseGate() override;

    // Base reset, then the band state's reset (level values capped at 1.0).
    void Reset() override;

    const NoiseGateSettings* settings;  // not owned
    BandEngineState<kNoiseGateSlots> state;
};
