// Long-term RMS level of a sample stream: the RMS over the last 60 seconds,
// kept as a ring of per-block energies (blocks of 1,024 samples) so that the
// average slides block by block without drift.
//
// One thread feeds samples (AddSample); another may read the level at any time
// (Read). The reader sees `total`, `fill` and `capacity` through relaxed atomic
// loads, each read once, so it may combine values of consecutive blocks; no
// lock is taken on either side. Samples are on the engine's scale, full scale
// +-32,768.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/dsp_module.h"

class RmsMeter : public DspModule {
public:
    static constexpr int32_t kBlockSamples = 1024;
    static constexpr int32_t kMaxBlocks = 11250;  // 60 s at 192 kHz
    // The level that Read returns is sqrt(mean square) x this factor.
    static constexpr float kReadScale = 1.70362e-4f;

    // `rate` starts at -1.0 (no rate yet); the ring starts zeroed.
    RmsMeter();

    // Base reset, then Clear.
    void Reset() override;
    // Zeroes the sum, the fill, the write index, the capacity and the current
    // block; the ring entries are left as they are.
    void Clear();
    // One sample: clamped to -32,768 .. 32,767 (NaN counts as -32,768).
    void AddSample(float x);
    // `count` samples in order: the same sums and blocks as one AddSample call
    // per sample.
    void AddSamples(const float* x, int32_t count);
    // Stores fill / max(capacity, 1) through `fill_ratio` (may be null) and
    // returns sqrt(total / (max(fill, 1) x 1,024)) x kReadScale.
    float Read(float* fill_ratio) const;

    // Number of 1,024-sample blocks in 60 s at `sample_rate`, to the nearest
    // whole block, 0 .. kMaxBlocks (0 for no rate, a negative or NaN rate).
    static int32_t BlocksFor(float sample_rate);

    // The sample rate is DspModule::rate, written by the rate set-up; a new
    // value takes effect at the next block boundary.
    std::atomic<int64_t> total{0};          // sum of the ring entries in use
    int64_t block_energies[kMaxBlocks] = {};
    std::atomic<int32_t> capacity{0};       // ring entries in use (blocks in 60 s)
    int32_t write_index = 0;                // entry the next block replaces
    int32_t sample_count = 0;               // samples of the current block, 0 .. 1,023
    float block_sum = 0.0f;                 // sum of squares of the current block
    std::atomic<int32_t> fill{0};           // blocks entered since the window started

private:
    // Enters the block just completed (block_sum) into the ring.
    void CompleteBlock();
};
