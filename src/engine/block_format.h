// Block formats: the five framings of one block.
//
// A block exists at several rates at once: the input rate of the audio entry,
// the decimated rate, the base rate at which the chain runs, and the base and
// decimated rates times the oversampling factor (composite and output side).
// Each processing thread keeps one BlockFormat per framing, refits them from the
// block parameters before every block and runs the block analysis on them. The
// base format is also the chain's block descriptor.
//
// The analysis work objects: the base format carries a BlockAnalyzer state; the
// other four carry ProcessingThreadBuffers whose planes the analysis fills. The
// input format's plane 0 is the input window and plane 1 the output window of
// the block body (see block_resampler.h).
#pragma once

#include <cstdint>

#include "engine/framework.h"

struct ScratchPool;

// Positions of the five formats in a processing thread's `formats` array.
enum BlockFormatIndex : int32_t {
    kBaseFormat = 0,
    kDecimatedFormat = 1,
    kInputFormat = 2,
    kBaseOverFormat = 3,
    kDecimatedOverFormat = 4,
    kBlockFormatCount = 5,
};

// log2 offset of a size code or factor: 1 -> 0, 2 -> 1, 3 -> -1, 4 -> 2, any
// other value -> -1.
int32_t block_log2_offset(int32_t code);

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

// The five formats with their analysis work objects: a BlockAnalyzer for the base
// format, ProcessingThreadBuffers (kind, factor) (0, 1) for the decimated, (0, 4)
// for the input, (1, 4) for the base-over and (0, 4) for the decimated-over
// format. False when an allocation failed (what was made stays in `formats`
// and is freed by destroy_block_formats).
bool create_block_formats(BlockFormat* formats[kBlockFormatCount], ScratchPool* pool);
void destroy_block_formats(BlockFormat* formats[kBlockFormatCount]);

// True when any format's log2 size differs from what `framing` gives it (the
// block body then guards the refit with the analysis lock).
bool block_formats_resized(BlockFormat* const formats[kBlockFormatCount],
                           const Framing& framing);

// Sets length, overlap, overlap2, log2 size, half_overlapped, hop,
// overlap_fraction and rate of the five formats from the framing that the
// FrameWork copied into the thread (L = block_exponent, D = decimation, F =
// oversampling over the decimated rate):
//   base            base length, overlap             L          base rate
//   decimated       decimated length, overlap        L          decimated rate
//   input           input length, overlap            L + g(D)   input rate
//   base-over       base length x F, overlap x F     L + g(F)   F x base rate
//   decimated-over  decimated length x F, overlap x F L + g(F)  F x decimated rate
// with g = block_log2_offset.
void refit_block_formats(BlockFormat* const formats[kBlockFormatCount],
                         const Framing& framing);

// Runs the analysis of every format that has an analysis object.
void analyze_block_formats(BlockFormat* const formats[kBlockFormatCount],
                           uint8_t analysis_switch);

// The two windows of the block body (planes 0 and 1 of the input format's
// buffers), `length` samples each.
const float* block_input_window(const BlockFormat& input_format);
const float* block_output_window(const BlockFormat& input_format);
