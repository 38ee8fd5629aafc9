/*
 * Keeps the five framings of a block in step with the current parameters and runs the analysis
 * that belongs to each. One helper derives the target sizes from a Framing, and both the resize
 * check and the refit read them, so the two cannot disagree. The block body asks for the resize
 * check first, then refits, then analyzes; the check has to come first because the refit
 * overwrites the sizes it compares. The array index decides which analysis type a format carries,
 * so creation, analysis and destruction must all branch on it alike.
 */
#include "engine/block_format.h"

#include <cmath>
#include <cstring>
#include <new>

#include "dsp/filters/windows.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"

int32_t block_log2_offset(int32_t code) {
    switch (code) {
        case 1: return 0;
        case 2: return 1;
        case 3: return -1;
        case 4: return 2;
        default: return -1;
    }
}

// ---------------------------------------------------------------------------
// The five formats

namespace {

// Entry 0 of the table only holds the place of the base format, which gets a BlockAnalyzer
// instead, so the table can be indexed by format.
struct BufferKind {
    int32_t kind;
    int32_t factor;
};

// (kind, factor) of the analysis buffers of the formats after the base format.
constexpr BufferKind kBufferKinds[kBlockFormatCount] = {{0, 0}, {0, 1}, {0, 4}, {1, 4}, {0, 4}};

struct FormatTarget {
    int32_t length;
    int32_t overlap;
    int32_t log2_size;
    float rate;
};

// With base length 2048, overlap 512, exponent 11 and oversampling 4, the base-over format becomes
// length 8192, overlap 2048, log2 size 13.
void targets_for(const Framing& f, FormatTarget out[kBlockFormatCount]) {
    const int32_t L = f.block_exponent;
    const int32_t F = f.oversampling;
    const float over = static_cast<float>(F);
    out[kBaseFormat] = {f.base_length, f.base_overlap, L, f.base_rate};
    out[kDecimatedFormat] = {f.length, f.overlap, L, f.decimated_rate};
    out[kInputFormat] = {f.input_length, f.input_overlap, L + block_log2_offset(f.decimation),
                         f.input_rate};
    out[kBaseOverFormat] = {f.base_length * F, f.base_overlap * F, L + block_log2_offset(F),
                            over * f.base_rate};
    out[kDecimatedOverFormat] = {f.length * F, f.overlap * F, L + block_log2_offset(F),
                                 over * f.decimated_rate};
}

}  // namespace

// A failure does not end the loop: every array entry is written, with an object or null, so
// destroy_block_formats can run on a partial result.
bool create_block_formats(BlockFormat* formats[kBlockFormatCount], ScratchPool* pool) {
    bool ok = true;
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        formats[i] = new (std::nothrow) BlockFormat();
        if (formats[i] == nullptr) {
            ok = false;
            continue;
        }
        // The pool is borrowed; destroy_block_formats leaves it alone.
        formats[i]->pool = pool;
        if (i == kBaseFormat) {
            auto* analyzer = new (std::nothrow) BlockAnalyzer();
            if (analyzer == nullptr || !analyzer->Init()) {
                delete analyzer;
                ok = false;
                continue;
            }
            formats[i]->analyzer = analyzer;
        } else {
            auto* buffers = new (std::nothrow) ProcessingThreadBuffers();
            if (buffers == nullptr || !buffers->Init(kBufferKinds[i].kind, kBufferKinds[i].factor)) {
                delete buffers;
                ok = false;
                continue;
            }
            formats[i]->analyzer = buffers;
        }
    }
    return ok;
}

void destroy_block_formats(BlockFormat* formats[kBlockFormatCount]) {
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        if (formats[i] == nullptr) continue;
        // The delete must go through the type that creation chose for this index.
        if (i == kBaseFormat) {
            delete static_cast<BlockAnalyzer*>(formats[i]->analyzer);
        } else {
            delete static_cast<ProcessingThreadBuffers*>(formats[i]->analyzer);
        }
        delete formats[i];
        // Clearing the entry makes a second call harmless.
        formats[i] = nullptr;
    }
}

// A change of length, overlap or rate alone gives false.
bool block_formats_resized(BlockFormat* const formats[kBlockFormatCount], const Framing& framing) {
    FormatTarget targets[kBlockFormatCount];
    targets_for(framing, targets);
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        if (formats[i]->log2_size != targets[i].log2_size) return true;
    }
    return false;
}

void refit_block_formats(BlockFormat* const formats[kBlockFormatCount], const Framing& framing) {
    FormatTarget targets[kBlockFormatCount];
    targets_for(framing, targets);
    // One fraction, taken from the base framing, serves all five formats: overlap 512 of 2048
    // gives 0.5. A zero base length gives 0 instead of a division by zero.
    const float fraction =
        framing.base_length > 0
            ? static_cast<float>(2 * framing.base_overlap) / static_cast<float>(framing.base_length)
            : 0.0f;
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        BlockFormat& f = *formats[i];
        const FormatTarget& t = targets[i];
        f.length = t.length;
        f.overlap = t.overlap;
        f.overlap2 = t.overlap;
        f.log2_size = t.log2_size;
        // The test is strict: at length 2048 an overlap of 1024 gives 0, and 1025 gives 1.
        f.half_overlapped = (2 * t.overlap > t.length) ? 1 : 0;
        f.hop = t.length - t.overlap;
        f.overlap_fraction = fraction;
        f.rate = t.rate;
    }
}

void analyze_block_formats(BlockFormat* const formats[kBlockFormatCount], uint8_t analysis_switch) {
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        BlockFormat& f = *formats[i];
        if (f.analyzer == nullptr) continue;
        if (i == kBaseFormat) {
            static_cast<BlockAnalyzer*>(f.analyzer)->Process(f, analysis_switch);
        } else {
            BlockAnalyzer::ProcessBand(static_cast<ProcessingThreadBuffers*>(f.analyzer), f,
                                       analysis_switch);
        }
    }
}

// Pass a format other than the base one, whose analyzer has another type. The pointer stays owned
// by the format's buffers and ends with them.
const float* block_input_window(const BlockFormat& input_format) {
    return static_cast<const ProcessingThreadBuffers*>(input_format.analyzer)->planes[0];
}

const float* block_output_window(const BlockFormat& input_format) {
    return static_cast<const ProcessingThreadBuffers*>(input_format.analyzer)->planes[1];
}
