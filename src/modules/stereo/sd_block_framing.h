// The framing of one block as the delay and reverb stages of "SD" see it: the
// block geometry of the descriptor and the per-sample weight tables of the
// block's window record that these stages read.
//
// The stages take their framing from a BlockFormat through
// sd_block_framing(); tests and tools can fill one directly with weights of
// their own.
#pragma once

#include <cstdint>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"

struct ScratchPool;

struct SdBlockFraming {
    int32_t count = 0;           // samples in the block (a power of two)
    int32_t overlap = 0;         // leading samples the previous block also held
    int32_t hop = 0;             // count - overlap: the new samples
    int32_t log2_size = 0;       // log2 of count
    float rate = 0.0f;           // Hz
    bool above_half = false;     // overlap greater than count / 2 (overlap-add framing)
    const float* w4 = nullptr;   // output weight
    const float* w5 = nullptr;   // cross-fade weight
    const float* w6 = nullptr;   // detector tail weight
    const float* w12 = nullptr;  // provisional (tail) weight
    const float* w22 = nullptr;  // source weight of the overlap-add framing
    const float* w23 = nullptr;  // detector weight of the overlap-add framing
    ScratchPool* pool = nullptr;
};

// The framing of `block`; false (and the framing left unusable) when the
// descriptor carries no window record or an impossible geometry.
inline bool sd_block_framing(const BlockFormat& block, SdBlockFraming* out) {
    const auto* analyzer = static_cast<const BlockAnalyzer*>(block.analyzer);
    if (analyzer == nullptr || block.pool == nullptr) return false;
    out->count = block.length;
    out->overlap = block.overlap;
    out->hop = block.hop;
    out->log2_size = block.log2_size;
    out->rate = block.rate;
    out->above_half = block.half_overlapped != 0;
    out->w4 = analyzer->Window(4);
    out->w5 = analyzer->Window(5);
    out->w6 = analyzer->Window(6);
    out->w12 = analyzer->Window(12);
    out->w22 = analyzer->Window(22);
    out->w23 = analyzer->Window(23);
    out->pool = block.pool;
    return true;
}

// True when the geometry can be worked on: a power-of-two block of 32 to
// `max_count` samples whose overlap and hop add up to it (tables aside).
inline bool sd_geometry_usable(const SdBlockFraming& f, int32_t max_count) {
    if (f.log2_size < 5 || f.log2_size > 16) return false;
    if (f.count != (1 << f.log2_size) || f.count > max_count) return false;
    if (f.overlap < 0 || f.hop < 0 || f.overlap + f.hop != f.count) return false;
    if (!f.above_half && f.overlap > f.hop) return false;
    if (f.above_half && f.hop > f.overlap) return false;
    return f.rate > 0.0f;
}

// True when the framing can be worked on: a usable geometry and every table
// present.
inline bool sd_framing_usable(const SdBlockFraming& f, int32_t max_count) {
    return sd_geometry_usable(f, max_count) && f.w4 && f.w5 && f.w6 && f.w12 && f.w22 && f.w23 && f.pool;
}

// The geometry of blocks of `spec`, without tables: what a module shared by
// the processing threads keeps from its preparation.
inline SdBlockFraming sd_spec_framing(const BlockSpec& spec) {
    SdBlockFraming f;
    f.count = spec.length;
    f.overlap = spec.overlap;
    f.hop = spec.length - spec.overlap;
    f.log2_size = spec.log2_size;
    f.rate = spec.rate;
    f.above_half = 2 * spec.overlap > spec.length;
    return f;
}

// `prepared` with the weight tables and the scratch pool that a block brings
// in its services; false when it brings none.
inline bool sd_block_tables(const SdBlockFraming& prepared, const ModuleServices& services, SdBlockFraming* out) {
    const float* const* w = services.windows;
    if (!w || !services.pool) return false;
    *out = prepared;
    out->w4 = w[4];
    out->w5 = w[5];
    out->w6 = w[6];
    out->w12 = w[12];
    out->w22 = w[22];
    out->w23 = w[23];
    out->pool = services.pool;
    return true;
}
