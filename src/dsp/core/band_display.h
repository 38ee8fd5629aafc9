// The display record of a multiband dynamics section: what its band graph
// reads. The module fills it from its processing thread without a lock; the
// graph takes `updated` (read and clear) on each display refresh, and the
// module refills the record only after the graph took the last one, so the
// processing does this work at most once per display refresh.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t kMbDisplayBands = 9;

struct MbBandsDisplay {
    float rate = 0.0f;             // sample rate; 0 or less: the graph sends nothing
    int32_t points = 0;            // P: the curves have P / 2 + 1 points, point l at l x rate / P
    const float* first[kMbDisplayBands] = {};   // first display curve per band (linear)
    const float* second[kMbDisplayBands] = {};  // second display curve per band (linear)
    float second_in_use = 0.0f;    // positive: the second curves are drawn
    std::atomic<uint8_t> updated{0};  // display data updated (set by the module, cleared by the graph)
    int32_t bands = 0;             // B, at most 9
    float reference = 1.0f;        // reference level (linear)
    uint8_t emphasis[kMbDisplayBands] = {};
};
