// The display record of a multiband dynamics section: what its band graph
// reads. The module fills it from its processing thread while the graph may
// read it from a server thread, so every field is a relaxed atomic and the
// curves are read and written through band_display_load / _store. The graph
// takes `updated` (read and clear) on each display refresh, and the module
// refills the record only after the graph took the last one, so the
// processing does this work at most once per display refresh. A reading
// during a refill may mix two fills, which a display tolerates.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t kMbDisplayBands = 9;

struct MbBandsDisplay {
    std::atomic<float> rate{0.0f};     // sample rate; 0 or less: the graph sends nothing
    std::atomic<int32_t> points{0};    // P: the curves have P / 2 + 1 points, point l at l x rate / P
    std::atomic<float*> first[kMbDisplayBands] = {};   // first display curve per band (linear)
    std::atomic<float*> second[kMbDisplayBands] = {};  // second display curve per band (linear)
    std::atomic<float> second_in_use{0.0f};  // positive: the second curves are drawn
    std::atomic<uint8_t> updated{0};   // display data updated (set by the module, cleared by the graph)
    std::atomic<int32_t> bands{0};     // B, at most 9
    std::atomic<float> reference{1.0f};  // reference level (linear)
    std::atomic<uint8_t> emphasis[kMbDisplayBands] = {};
};

// One point of a display curve.
inline float band_display_load(const float* curve, int32_t l) {
    return std::atomic_ref<float>(const_cast<float*>(curve)[l]).load(std::memory_order_relaxed);
}
inline void band_display_store(float* curve, int32_t l, float v) {
    std::atomic_ref<float>(curve[l]).store(v, std::memory_order_relaxed);
}
