#include "modules/restoration/noise_gate.h"

void NoiseGateSettings::SetDefaults() {
    *static_cast<BandLimiterRecord<kNoiseGateSlots>*>(this) = BandLimiterRecord<kNoiseGateSlots>();
    const float frequencies[kNoiseGateSlots] = {0.0f, 175.0f, 350.0f, 700.0f, 1400.0f, 2750.0f, 5500.0f, 11000.0f};
    for (int32_t k = 1; k < kNoiseGateSlots; k++) {
        ceiling[k] = 40.96f;
        upspeed[k] = k == 1 ? 0.0000125f : k == 2 ? 0.000075f : 0.00015f;
        downspeed[k] = k == 1 ? 0.025f : k == 2 ? 0.1f : 0.2f;
        clip[k] = k == 1 ? 20.0f : 1.5f;
        equalize[k] = 1.0f;
        frequency[k] = frequencies[k];
    }
    limiter_share = 1.0f;
    clipping_on = 1;
    post_filter = 0;
    flat_response = 1;
}

NoiseGate::NoiseGate(const NoiseGateSettings* settings_) : settings(settings_) {
    SetSizeFields(11);
    block_floats = 2048;
    ring_length = 2048;
    rate = 0.0f;
    state.Construct();
    NoiseGate::Reset();
}

NoiseGate::~NoiseGate() = default;

void NoiseGate::Reset() {
    DspModule::Reset();
    state.Reset();
}
