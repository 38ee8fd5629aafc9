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

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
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
