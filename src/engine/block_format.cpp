#include "engine/block_format.h"

#include <cmath>
#include <cstring>
#include <new>

#include "dsp/windows.h"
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
// Analysis work objects

ProcessingThreadBuffers::~ProcessingThreadBuffers() { aligned_free(block); }

bool ProcessingThreadBuffers::Init(int32_t kind, int32_t factor) {
    capacity = (kind == 1) ? factor * 4096 : factor * 6272;
    const int32_t plane_floats = capacity + kPlaneSpare;
    block = static_cast<float*>(
        aligned_malloc(kPlanes * plane_floats * static_cast<int32_t>(sizeof(float)), 64,
                       "ProcessingThreadBuffers"));
    if (block == nullptr) return false;
    for (int32_t k = 0; k < kPlanes; k++) planes[k] = block + k * plane_floats;
    return true;
}

BlockAnalyzer::~BlockAnalyzer() { aligned_free(block); }

bool BlockAnalyzer::Init() {
    block = aligned_malloc(kBlockBytes, 64, "BlockAnalyzer");
    if (block == nullptr) return false;
    float* base = static_cast<float*>(block);
    planes[0] = base;
    planes[1] = base;
    for (int32_t k = 2; k < kPlanePointers; k++) {
        planes[k] = base + kFirstPlaneFloats + (k - 2) * kPlaneFloats;
    }
    return true;
}

void BlockAnalyzer::Process(const BlockFormat& format, uint8_t analysis_switch) {
    // The base framing's analysis serves chain stages that this engine does not
    // run yet; the state is kept so that they find it.
    (void)format;
    (void)analysis_switch;
}

void BlockAnalyzer::ProcessBand(ProcessingThreadBuffers* buffers, const BlockFormat& format,
                                uint8_t analysis_switch) {
    (void)analysis_switch;
    const int32_t length = format.length;
    const int32_t overlap = format.overlap < 0 ? 0 : format.overlap;
    if (length == buffers->window_length && overlap == buffers->window_overlap) return;
    if (length <= 0) return;
    if (length > buffers->capacity) {
        // Reported once per framing; the block body refuses such a framing.
        assert_check(false, "BlockAnalyzer::ProcessBand: length <= capacity");
        buffers->window_length = length;
        buffers->window_overlap = overlap;
        return;
    }
    // A hop that does not advance cannot be laid out; treat the block as unique.
    const int32_t hop = (length - overlap > 0) ? length - overlap : length;

    float* in_window = buffers->planes[0];
    float* out_window = buffers->planes[1];
    float* sums = buffers->planes[2];

    // Cross-fade shape s whose edges are complementary; for an overlap up to half
    // the length, copies of s laid at the hop add up to 1 already. Longer
    // overlaps use the widest edges that fit and rely on the normalisation below.
    const int32_t fade = (overlap < length / 2) ? overlap : length / 2;
    make_overlap_window(out_window, length, fade);

    // d(n) = sum of s over the samples that coincide with n when blocks are laid
    // at the hop; it depends on n mod hop only.
    for (int32_t r = 0; r < hop; r++) {
        double sum = 0.0;
        for (int32_t k = r; k < length; k += hop) sum += out_window[k];
        sums[r] = static_cast<float>(sum);
    }
    // input window sqrt(s), output window sqrt(s) / d: their product s / d adds
    // up to 1 over the overlapping blocks.
    for (int32_t k = 0; k < length; k++) {
        const float root = std::sqrt(out_window[k]);
        in_window[k] = root;
        out_window[k] = root / sums[k % hop];
    }
    buffers->window_length = length;
    buffers->window_overlap = overlap;
    buffers->window_hop = hop;
}

// ---------------------------------------------------------------------------
// The five formats

namespace {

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

bool create_block_formats(BlockFormat* formats[kBlockFormatCount], ScratchPool* pool) {
    bool ok = true;
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        formats[i] = new (std::nothrow) BlockFormat();
        if (formats[i] == nullptr) {
            ok = false;
            continue;
        }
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
        if (i == kBaseFormat) {
            delete static_cast<BlockAnalyzer*>(formats[i]->analyzer);
        } else {
            delete static_cast<ProcessingThreadBuffers*>(formats[i]->analyzer);
        }
        delete formats[i];
        formats[i] = nullptr;
    }
}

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

const float* block_input_window(const BlockFormat& input_format) {
    return static_cast<const ProcessingThreadBuffers*>(input_format.analyzer)->planes[0];
}

const float* block_output_window(const BlockFormat& input_format) {
    return static_cast<const ProcessingThreadBuffers*>(input_format.analyzer)->planes[1];
}
