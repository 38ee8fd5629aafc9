// Block analysis: the work objects that the analysis of one block fills.
//
// The base framing carries a BlockAnalyzer state; the other framings carry
// ProcessingThreadBuffers whose planes the analysis fills. The input framing's
// plane 0 is the input window and plane 1 the output window of the block body.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"

// Work object of the four non-base formats: one 64-byte aligned block of four
// planes of capacity + 320 floats.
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
};

// Block analysis. This engine needs of it only the two window planes of the
// input format: ProcessBand fills plane 0 (input window) and plane 1 (output
// window) of a format's buffers for the format's length and hop, such that the
// products input window x output window of blocks laid at that hop add up to 1 at
// every sample (overlap-add reconstructs the signal exactly). The windows are
// rebuilt only when length or overlap changed. Process (base format) keeps the
// analyzer's state for the chain and computes nothing yet.
class BlockAnalyzer {
public:
    static constexpr int32_t kPlanePointers = 26;
    static constexpr int32_t kBlockBytes = 490752;
    static constexpr int32_t kFirstPlaneFloats = 8512;
    static constexpr int32_t kPlaneFloats = 4416;

    BlockAnalyzer() = default;
    ~BlockAnalyzer();
    BlockAnalyzer(const BlockAnalyzer&) = delete;
    BlockAnalyzer& operator=(const BlockAnalyzer&) = delete;

    // Allocates the block; pointers 0 and 1 at its start, pointers 2 .. 25 at the
    // planes of 4,416 floats after the first plane of 8,512. False on failure.
    bool Init();

    void Process(const BlockFormat& format, uint8_t analysis_switch);
    static void ProcessBand(ProcessingThreadBuffers* buffers, const BlockFormat& format,
                            uint8_t analysis_switch);

    float* planes[kPlanePointers] = {};
    void* block = nullptr;
    int32_t size = 4096;
    int32_t marker = -1;
    uint8_t flag = 0;
};
