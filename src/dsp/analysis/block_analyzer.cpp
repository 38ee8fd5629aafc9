#include "dsp/analysis/block_analyzer.h"

#include <cmath>
#include <cstring>

#include "dsp/filters/windows.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"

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
