// The meter store of a parameter set: the level-meter state that the audio
// entry's meter step updates, and the output RMS meter of the collect side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dsp/core/dsp_module.h"

// ---------------------------------------------------------------------------
// Level meters

struct LevelHistory {
    float level = -1.0f;  // -1.0: no value yet
    float peak = -1.0f;
    int32_t position = 0;
};

struct LevelHistoryBank {
    static constexpr int32_t kHistories = 378;
    LevelHistory histories[kHistories];
    // Fills every history with the -1.0 markers.
    void Init();
};

// The level-meter state of a parameter set (the audio entry's meter step).
struct LevelMeters {
    LevelMeters();
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    std::atomic<int64_t> frames{0};
    std::atomic<int32_t> ring_position{0};
    std::atomic<int32_t> step_count{0};
    LevelHistoryBank bank;
};

// ---------------------------------------------------------------------------
// Output RMS meter

class RmsMeter : public DspModule {
public:
    static constexpr int32_t kChunk = 1024;   // samples per ring entry
    static constexpr int32_t kRingLength = 64;

    RmsMeter();
    // Base reset, then Clear.
    void Reset() override;
    // Clears the running sum, the chunk count and the ring.
    void Clear();
    // One sample, clamped to -32,768 .. 32,767.
    void AddSample(float sample);
    // sqrt(mean square over the filled ring entries) x 1.70362e-4 (0 when
    // empty); `fill_ratio` (may be null) receives filled entries / ring length.
    float Read(float* fill_ratio) const;

    double sum = 0.0;
    int32_t count = 0;
    double ring[kRingLength] = {};
    int32_t ring_pos = 0;
    int32_t ring_filled = 0;
};
