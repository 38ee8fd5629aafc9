// A module with attached FFT buffers and an 8,192-point half-sine table.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

constexpr int32_t kHalfSineLength = 8192;

class CosineTableModule : public DspModule {
public:
    // Attaches the FFT buffers of `record` and points `half_sine` at the table.
    explicit CosineTableModule(const FftBufferPair* record);
    ~CosineTableModule() override;

    float work_area[12288];    // zeroed
    int32_t block_size;        // 4,096
    int32_t fft_log2;          // 13
    int32_t fft_size;          // 8,192
    float area_a[8192];        // zeroed
    float area_b[8192];        // zeroed
    int64_t words[2];          // cleared
    float level_marker;        // -1.0
    // sqrt((1 - cos((k + 0.5) pi / 4096)) / 2): rises from near 0 to 1 at
    // k = 4,095.5 and falls back symmetrically. The table does not depend on
    // anything: one read-only copy per process serves every module.
    const float* half_sine = nullptr;  // kHalfSineLength values
};
