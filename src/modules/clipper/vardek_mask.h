// RF-mask ("Vardek") analysis of the final clipper.
//
// MaskSpectrum measures how far the RF spectrum of the FM signal that a
// stretch of the composite would produce lies above the RF bandwidth mask:
// the composite (16x the block rate, multiplied by the mask gains) frequency-
// modulates a carrier at r = 4 x the block rate, synthesised at 4r with an
// integer phase into a 4,096-entry sine table; 256-sample frames under a
// Gaussian window are transformed and compared bin by bin with the mask. Each
// block-rate level entry gets the largest (weighted) amplitude ratio by which a
// frame covering it exceeds the mask, 0.04 where none does.
// MaskSpectrumCompact does the same with 128-point frames.
//
// Mask (dB below the unmodulated carrier, by carrier offset f): none up to
// 107.5 kHz, 15 dB rising to 30 dB at 124 kHz, 40.45 dB at 152.5 kHz, then
// outer_level + 0.45 dB up to 170 kHz (none when that is below 15 dB), none
// beyond; mask_offset (dB) moves every limit up.
//
// Parts: 1 = first half block, 2 = second half, 3 = whole block (not for the
// compact form). Parts 1 and 2 may run at the same time on two threads: each
// has its own FM array, frame, power spectrum and FFT work area, and the
// caller gives each its own level array. The shared tables (window, limits,
// active ranges) are built by PrepareTables; the threaded caller brings them up
// to date before it starts the halves, so that the halves only read them.
#pragma once

#include <cstdint>

class VardekMaskAnalyser {
public:
    static constexpr int32_t kMaxBlock = 4096;
    static constexpr int32_t kFmFloats = 16 * kMaxBlock + 256;
    static constexpr int32_t kLevelEntries = 4096 + 32;  // entries a call may touch (+ spare)
    static constexpr float kQuietLevel = 0.04f;

    VardekMaskAnalyser();
    // For an analyser built in zero-filled storage: its work buffers are not
    // cleared again (their pages stay untouched until used).
    enum ZeroedStorage { kZeroedStorage };
    explicit VardekMaskAnalyser(ZeroedStorage);

    // ---- Inputs, set by the caller before a call (and before the halves start).
    float sample_rate = 192000.0f;  // r = 4 x the block rate
    int32_t fft_size = 4096;        // N, the block length at the block rate (<= 4,096)
    float outer_level = 40.0f;      // dB, mask from 152.5 to 170 kHz offset
    float mask_offset = 0.0f;       // dB added to every allowed level
    uint8_t smoothing = 0;          // bit 0: smoothed detection, wider window

    // Builds the tables of the full (kind 256) or compact (kind 128) form when
    // they were built for other inputs or the other form. True when rebuilt.
    bool PrepareTables(int32_t kind);
    // True when the tables of `kind` match the current inputs.
    bool TablesCurrent(int32_t kind) const;

    void MaskSpectrum(int32_t part, const float* composite, const float* gains, float* levels,
                      int32_t offset_index, int32_t fine_pass, int32_t mode, float coverage, float spread_width);
    void MaskSpectrumCompact(int32_t part, const float* composite, const float* gains, float* levels,
                             int32_t offset_index, int32_t fine_pass, int32_t mode, float coverage);

    // Phase increment (table steps, 0 .. 4,095) of one FM sample for composite
    // x and gain g at r = rate: trunc(1024 - (18,750 / r) x g) mod 4,096.
    static int32_t PhaseIncrement(float rate, float x, float g);

    // Mask level in dB below the carrier at carrier offset f (Hz); -100 = none.
    static float MaskLevelDb(float f, float outer_level);
    // The 16 spread weights of a frame for a spread width.
    static void SpreadWeights(float spread_width, float weights[16]);

    // ---- Tables (read-only for callers).
    int32_t table_kind = -1;  // 256, 128, or -1 before the first build
    struct Key {
        float rate = -1.0f;
        float width = -1.0f;
        int32_t size = -1;
        float outer = -1.0f;
        float offset = -1.0f;
    } key;
    float window[256] = {};
    float window_sum = 0.0f;
    float limits[128] = {};       // per bin: inverse of the allowed power
    int32_t ranges[4] = {};       // lower start, end; upper start, end (multiples of 8)
    int32_t spectrum_bin_index[255] = {};     // RF display: bin positions
    float spectrum_bin_fraction[255] = {};
    float fm_rate = 0.0f;                     // 4r, written on every call
    float sine_table[4096] = {};

private:
    struct PartBuffers {
        alignas(64) float fm[kFmFloats];
        alignas(64) float frame[258];
        alignas(64) float work[256];
        float power[130];  // bin k at power[k + 1]; guards at both ends
    };
    // Index 0: parts 1 and 3; index 1: part 2.
    PartBuffers buffers_[2];

    float WidthValue(int32_t kind) const;
    void BuildTables(int32_t kind);
    // Synthesises the FM samples [first, last) of a part; context samples come
    // from `composite` at index i + composite_shift in [ctx_first, ctx_last).
    void Synthesise(PartBuffers& b, const float* composite, const float* gains, int32_t first, int32_t last,
                    int32_t ctx_first, int32_t ctx_last, int32_t ctx_shift) const;
    // Detection value R of the frame in b.frame (transformed, bins packed).
    float Detect(PartBuffers& b, int32_t bins) const;
};
