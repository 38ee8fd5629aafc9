// Zero-initialised work object for FFT-domain processing at block sizes up to
// 2^14.
//
// It holds per-bin tables, history areas, three large work areas and a
// 4,096-point sine table, and derives two sizes from the FFT size (3N/4 and
// 4N). The owners (the two-channel final clippers and the sample-history bank)
// give the areas their meaning and set the FFT size before each block.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class SpectralWorkspace : public DspModule {
public:
    static constexpr int32_t kBinTableFloats = 256;
    static constexpr int32_t kWorkArea1Floats = 16384;
    static constexpr int32_t kWorkArea2Floats = 65568;
    static constexpr int32_t kShortHistoryFloats = 160;
    static constexpr int32_t kLongHistoryFloats = 288;
    static constexpr int32_t kMidHistoryFloats = 256;
    static constexpr int32_t kGainAreaFloats = 160;
    static constexpr int32_t kGainAreaOnes = 128;
    static constexpr int32_t kWorkArea3Floats = 8192;
    static constexpr int32_t kSineTableFloats = 4096;
    static constexpr int32_t kMaxLog2 = 14;
    static constexpr int32_t kInitialLog2 = 12;

    // Attaches `buffers` (when given), stores `owner_link` (the owner's link
    // value, kept for the owner and not read here), fills every area with its
    // start value, sets the FFT size 2^12 and resets. Allocate it with `new`
    // (about 400 KB).
    explicit SpectralWorkspace(const FftBufferPair* buffers = nullptr, void* owner_link = nullptr);
    ~SpectralWorkspace() override = default;

    // log2, N = 2^n, N - 1, N/2, N/2 - 1, 3N/4 (rounded toward zero) and 4N.
    // Exponents outside 0 .. 14 are ignored (the sizes stay as they were).
    void SetFftSize(int32_t log2n);

    // Base reset, then the mode word 1.
    void Reset() override;

    int32_t mode_word = 1;
    float bin_table_1[kBinTableFloats] = {};
    float bin_table_2[kBinTableFloats] = {};
    float level_value = 40.0f;
    int32_t level_word = 0;
    uint8_t enable_byte = 1;
    // The three work areas (about 350 KB) are cleared by the constructor
    // without touching their pages (clear_untouched): an owner that never
    // writes them costs no page faults for them.
    alignas(64) float work_area_1[kWorkArea1Floats];
    alignas(64) float work_area_2[kWorkArea2Floats];
    int64_t wide_word = 0;
    float history_1[kShortHistoryFloats] = {};
    float history_2[kShortHistoryFloats] = {};
    float history_3[kLongHistoryFloats] = {};
    float history_4[kLongHistoryFloats] = {};
    float history_5[kLongHistoryFloats] = {};
    float gain_area[kGainAreaFloats] = {};  // first 128 entries 1.0
    float history_6[kMidHistoryFloats] = {};
    float history_7[kMidHistoryFloats] = {};
    int32_t index_pair[2] = {0, -1};
    float history_8[kLongHistoryFloats] = {};
    float history_9[kLongHistoryFloats] = {};
    alignas(64) float work_area_3[kWorkArea3Floats];
    int32_t three_quarter_size = 0;  // 3N/4
    int32_t four_times_size = 0;     // 4N
    float cached_a = -1.0f;
    float cached_b = -1.0f;
    float cached_c = -1.0f;
    int32_t cached_d = -1;
    float cached_e = -1.0f;
    int32_t cached_f = 0;
    alignas(64) float sine_table[kSineTableFloats] = {};  // sin(2 pi i / 4,096)
    int64_t capacity_word = 0;
    int64_t spare_word = 0;
    void* owner_link = nullptr;
};
