// What the modules around the block dynamics engine (FftDynamics) share under
// the module contract: the engine's state as a freshly built engine has it.
#pragma once

#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"
#include "modules/dynamics/fft_dynamics.h"

// The engine's own Reset keeps the readings and level histories that its
// callers read between blocks (peak targets, level ring and history, applied
// gain and ratio, held gain): they are set back here as the constructor sets
// them, so that a module's Reset gives a fresh module's output.
inline void restart_engine(FftDynamics& engine) {
    engine.Reset();
    std::memset(engine.peakInverseTarget, 0, sizeof(engine.peakInverseTarget));
    std::memset(engine.levelRing, 0, sizeof(engine.levelRing));
    engine.levelRingIndex = 0;
    std::memset(engine.levelHistory, 0, sizeof(engine.levelHistory));
    std::memset(engine.transientCounter, 0, sizeof(engine.transientCounter));
    std::memset(engine.maxAppliedGain, 0, sizeof(engine.maxAppliedGain));
    engine.appliedRatio[0] = engine.appliedRatio[1] = 1.0f;
    engine.heldGain[0] = engine.heldGain[1] = 1.0f;
}
