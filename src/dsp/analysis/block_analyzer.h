// Block analysis: the window tables that the modules use to fade, window,
// overlap-add and normalise the work of one block.
//
// The base framing carries a BlockAnalyzer: 25 numbered per-sample windows and
// four scalars, rebuilt only when the block geometry or the variant changes. The
// other four framings carry ProcessingThreadBuffers whose first three planes hold
// the reduced table (basic shape, fade window, inverse level window); the input
// framing's plane 0 is the input window and plane 1 the output window of the
// block body, and their product, laid at the hop, adds up to 1.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"

// Constants of a block of 2^log2_size samples (main record: every column; band
// records: R and v).
struct BlockConstants {
    float Z, R, V, S, w, U, v;
};
BlockConstants block_constants(int32_t log2_size);
// The band records' form: R = 0.2 for every log2 size up to 8, v = R^2 / 2.
BlockConstants block_band_constants(int32_t log2_size);

// Shaping of the base windows for a block of `length` samples with `overlap`
// samples shared with the previous block: fade factor k, floor u, power p and
// exponent e. Overlap up to half the length: k = 1, u = 0, p = 0, e = 1.
struct BlockShaping {
    float k, u, p, e;
    bool high;       // more than half overlap
    bool powered;    // the power shaping and the sum normalisation apply
};
BlockShaping block_shaping(int32_t length, int32_t overlap);

// Work object of the four non-base formats: one 64-byte aligned block of four
// planes of capacity + 320 floats.
//   plane 0: b, the basic shape (input window of the block body)
//   plane 1: the fade window k x H1 / b (output window of the block body)
//   plane 2: the inverse level window 1 / (b (1 - R) + R)
//   plane 3: work space of the analysis
struct ProcessingThreadBuffers {
    static constexpr int32_t kPlanes = 4;
    static constexpr int32_t kPlaneSpare = 320;

    ProcessingThreadBuffers() = default;
    ~ProcessingThreadBuffers();
    ProcessingThreadBuffers(const ProcessingThreadBuffers&) = delete;
    ProcessingThreadBuffers& operator=(const ProcessingThreadBuffers&) = delete;

    // capacity = factor x 4,096 for kind 1, else factor x 6,272; allocates the
    // block (printing "Memory allocation of size %d failed.\n" on failure) and
    // points plane k at k x (capacity + 320) floats. False when it failed.
    bool Init(int32_t kind, int32_t factor);

    float* block = nullptr;
    float* planes[kPlanes] = {};
    int32_t cleared = 0;
    int32_t capacity = 0;
    int32_t window_length = -1;     // framing the window planes were made for
    int32_t window_overlap = -1;
    int32_t window_hop = -1;
    int32_t unused_word = -1;
    int32_t cleared2 = 0;
    int64_t marker = -1;
    int32_t window_tail = -1;       // rest of the cache key of the last build
    int32_t window_log2 = -1;
    uint8_t window_variant = 0;
    float blockLevel = 0.0f;        // level constant R of the last build
};

// The block analysis record of the base format.
class BlockAnalyzer {
public:
    static constexpr int32_t kWindowCount = 25;
    // Longest block the table holds (2^13).
    static constexpr int32_t kMaxLength = 8192;

    BlockAnalyzer() = default;
    ~BlockAnalyzer();
    BlockAnalyzer(const BlockAnalyzer&) = delete;
    BlockAnalyzer& operator=(const BlockAnalyzer&) = delete;

    // Allocates the window table and the work buffers of the build, once. False
    // on failure.
    bool Init();

    // Rebuilds the table for the format's length, overlap, tail (overlap2), log2
    // size and the variant flag; returns at once when they equal the last build's.
    void Process(const BlockFormat& format, uint8_t variant);

    // The reduced table of a non-base format in planes 0 to 2 of `buffers`; its
    // level constant in buffers->blockLevel. Same caching as Process.
    static void ProcessBand(ProcessingThreadBuffers* buffers, const BlockFormat& format,
                            uint8_t variant);

    // Window 1 .. 25 as numbered; windows 1 to 3 hold pairs (2 x length floats,
    // the same value for both channels of a sample). Null for any other number
    // and before Init.
    const float* Window(int32_t number) const;
    // All of them, indexed by number (entry 0 unused).
    const float* const* Windows() const { return windows_; }

    float windowRms = 0.0f;   // sqrt((N/2 + sum of window 25^2 over the second half) / N)
    float tailRms = 0.0f;     // sqrt(sum of window 25^2 over the second half / (N/2))
    float blockLevel = 0.0f;  // level constant R of the block size
    float windowSum = 0.0f;   // sum of window 4 over the block

    // Cache key of the last build (length starts at an impossible value).
    int32_t cachedLength = -1;
    int32_t cachedOverlap = -1;
    int32_t cachedTail = -1;
    int32_t cachedLog2 = -1;
    uint8_t cachedVariant = 0;

    // Cross-fade ramp of windows 14 and 15.
    int32_t rampLength = -1;  // d
    int32_t rampStart = -1;   // c
    static constexpr int32_t kMaxRamp = 64;

private:
    float* memory_ = nullptr;
    float* windows_[kWindowCount + 1] = {};  // index 0 unused
    float* ramp_ = nullptr;                  // kMaxRamp floats
    float* overlapWindow_ = nullptr;         // kMaxLength floats
    float* work_[3] = {};                    // H1, H2, H3: kMaxLength floats each
};
