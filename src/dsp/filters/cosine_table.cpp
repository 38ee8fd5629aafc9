/*
 * Builds modules with fixed transform sizes that share one half-sine table, filled when the first
 * module is constructed and only read afterwards.
 */
#include "dsp/filters/cosine_table.h"

#include <cmath>

#include "runtime/aligned_alloc.h"

namespace {

struct HalfSineTable {
    float values[kHalfSineLength];
    HalfSineTable() {
        for (int32_t k = 0; k < kHalfSineLength; k++) {
            // By the half-angle identity this is sin(x / 2); the 0.5 offset makes entries k and
            // 8,191 - k mirror each other, up to rounding.
            values[k] = std::sqrt((1.0f - std::cos((static_cast<float>(k) + 0.5f) * 0.0007669904f)) * 0.5f);
        }
    }
};

}  // namespace

CosineTableModule::CosineTableModule(const FftBufferPair* record)
    : DspModule(), block_size(0), fft_log2(0), fft_size(0), words{0, 0}, level_marker(0.0f) {
    rate = 0.0f;
    dc[0] = 0.0f;
    dc[1] = 0.0f;
    fade_flag = 0;
    primed = 0;

    AttachFftBuffers(record);

    block_size = 4096;
    fft_log2 = 13;
    fft_size = 8192;

    // Every module reads the same table, computed once per process.
    static const HalfSineTable table;
    // Points into static storage, so the module must not free it.
    half_sine = table.values;

    clear_untouched_tables(area_a, area_b, work_area);
    words[0] = 0;
    words[1] = 0;
    level_marker = -1.0f;
}

CosineTableModule::~CosineTableModule() = default;
