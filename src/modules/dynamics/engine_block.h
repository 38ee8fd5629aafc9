// What the modules around the block dynamics engine (FftDynamics) share under
// the module contract: the engine's block framing made from the framing a
// module is prepared for, and the engine's state as a freshly built engine
// has it.
#pragma once

#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"
#include "modules/dynamics/fft_dynamics.h"

// Length, overlap, hop, FFT size, rate and whether the overlap is more than
// half the length, as the engine reads them; the pool and the analysis come
// with each block.
inline BlockFormat engine_block_format(const BlockSpec& spec) {
    BlockFormat f;
    f.length = spec.length;
    f.overlap = f.overlap2 = spec.overlap;
    f.hop = spec.length - spec.overlap;
    f.log2_size = spec.log2_size;
    f.rate = spec.rate;
    f.half_overlapped = 2 * spec.overlap > spec.length ? 1 : 0;
    f.overlap_fraction =
        spec.length > 0 ? 2.0f * static_cast<float>(spec.overlap) / static_cast<float>(spec.length) : 0.0f;
    return f;
}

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
