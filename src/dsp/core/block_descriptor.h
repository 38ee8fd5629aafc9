// The block descriptor: one framing of a block as the chain and its modules
// see it (length, overlap, FFT size, rate, the analysis work object and the
// processing thread's scratch pool).
//
// A block exists at several rates at once; the engine keeps one descriptor per
// framing and refits them before every block. The base-rate descriptor is the
// one the chain's stages read.
#pragma once

#include <cstdint>

struct ScratchPool;

struct BlockFormat {
    int32_t length = -1;            // samples per block at this rate
    int32_t overlap = -1;           // samples shared with the previous block
    int32_t overlap2 = -1;          // a second copy of the overlap
    float overlap_fraction = -1.0f; // 2 x overlap / length of the base framing, for all five
    int32_t log2_size = -1;         // log2 of the FFT size used at this rate
    float rate = -1.0f;             // Hz
    uint8_t half_overlapped = 0;    // overlap more than half the length
    void* analyzer = nullptr;       // BlockAnalyzer (base) or ProcessingThreadBuffers (others)
    ScratchPool* pool = nullptr;    // the processing thread's scratch pool
    int32_t hop = -1;               // length - overlap
};

struct BlockSpec;

// The descriptor of a framing a module under the contract is prepared for
// (dsp/core/module.h): its length, rate and FFT size, both overlaps the
// framing's overlap; no analysis work object and no pool (a block brings
// them in its services).
BlockFormat block_format_of(const BlockSpec& spec);
// The other way round: the framing of `format` (rate, FFT size, length,
// overlap) for `channels` channels, as a module under the contract is
// prepared for it.
BlockSpec block_spec_of(const BlockFormat& format, int32_t channels = 2);
