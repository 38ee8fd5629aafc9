// Body of a highs stage: the stage's highs SpectralHole on the block, then
// optionally a channel swap of the generated highs, a copy of them into a
// second buffer and the highs noise gate on them. The chain hands in the
// modules and the per-block values; the body keeps nothing of its own.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/restoration/spectral_hole_settings.h"

class SpectralHole;
class NoiseGate;

struct HighsStageCall {
    SpectralHole* highs = nullptr;          // the stage's highs module; null: nothing happens
    SpectralHoleSettings record{};          // its settings, as the block found them
    NoiseGate* gate = nullptr;              // the highs noise gate (null: no gate)
    float gate_level = 0.0f;                // L, the highs gate's level setting; above 1.0 runs the gate
    bool highs_on = true;                   // the chain's highs switch for this stage
    uint8_t diff_output = 0;                // the block's difference-output flag
    float cutoff = -1.0f;                   // the chain context's cut-off slot
    // The block's framing for the highs module (the threads share it, so
    // without a thread's window) and the processing thread's services; null:
    // the module does not run on this block.
    const BlockSpec* spec = nullptr;
    const ModuleServices* services = nullptr;
    const FftBufferPair* gate_buffers = nullptr;
    float* gate_scratch = nullptr;          // 2 x 4,096 floats, may be null
    const BlockFormat* block = nullptr;
    float* channels = nullptr;              // channel buffers, 4,224 floats apart
    int32_t channel_count = 2;
    bool copy_flag = false;
    float* copy_target = nullptr;           // receives the generated highs (added), same layout
    uint8_t* order_flag = nullptr;
};

struct HighsStageResult {
    SpectralHole* current = nullptr;  // the chain's current highs module afterwards
    bool highs_ran = false;
    bool copied = false;              // a scratch copy of the input was taken
    bool gate_ran = false;
    uint8_t diff_argument = 0;        // what the highs module got as its difference flag
};

HighsStageResult Chain_HQ_Hiyf(const HighsStageCall& call);
