// Single-band final AGC ("RMS style"): the module that owns the block
// dynamics engine of the main chain's single-band stage.
//
// The stage has no block process of its own. Per block the chain (in mono)
// duplicates the samples into pairs, calls ConfigureEngine, runs
// engine->Process in place on the pair buffer with inverse ratio 0 (the direct
// gain computer) and averages the pairs back. Reset fixes the engine's modes:
// no gate, channels measured separately, no soft knee, and gains held in
// hundredths so that the peak limit is read in percent.
#pragma once

#include "dsp/core/dsp_module.h"
#include "modules/dynamics/fft_dynamics.h"
#include "modules/dynamics/final_agc_settings.h"

class FftDynamicsStage : public DspModule {
public:
    explicit FftDynamicsStage(const SinglebandFinalAgcSettings* settings);
    ~FftDynamicsStage() override;

    // Base reset, the engine's own reset, then the stage's engine modes.
    void Reset() override;

    // Writes the settings record into the engine's setting fields (both
    // channels take the same target and peak limit).
    void ConfigureEngine();

    // One mono block in place: duplicate into `pairs` (2 x count floats of
    // caller memory), configure, run the engine directly, average back.
    void ProcessMono(const BlockFormat& info, float* samples, float* pairs, int32_t count);

    FftDynamics* engine = nullptr;
    const SinglebandFinalAgcSettings* settings = nullptr;
};
