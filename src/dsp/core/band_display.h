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

// The band coupling matrix of a multiband compressor as its band pages show
// it: the weights of the rows the module computes (before their
// normalisation), or the identity once the matrix went off. The module's
// stage publishes it from a processing thread after the block that rebuilt
// the matrix; the pages take it on a server thread. A sequence counter that
// is odd while a publication writes lets a take see one publication whole,
// and neither side takes a lock; the processing side never waits.
struct CouplingMatrixDisplay {
    // Processing side (one block at a time): the first columns[r] weights of
    // each row r of `matrix` (a row with 0 keeps what it had), then the
    // announcement.
    void Publish(const float (*matrix)[kMbDisplayBands], const uint8_t* columns) {
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int32_t r = 0; r < kMbDisplayBands; ++r) {
            const uint8_t n = columns[r] < kMbDisplayBands ? columns[r] : kMbDisplayBands;
            for (int32_t c = 0; c < n; ++c) weight[r][c].store(matrix[r][c], std::memory_order_relaxed);
            uint8_t had = given[r].load(std::memory_order_relaxed);
            while (n > had && !given[r].compare_exchange_weak(had, n, std::memory_order_relaxed)) {
            }
        }
        sequence.store(s + 2, std::memory_order_release);
        announced.store(1, std::memory_order_release);
    }
    // Pages side: false when nothing was announced since the last take.
    // Otherwise the matrix as the last publication left it, and per row how
    // many of its first weights the publications since the last take gave;
    // the announcement is taken.
    bool Take(float (*matrix)[kMbDisplayBands], uint8_t* columns) {
        if (announced.exchange(0, std::memory_order_acq_rel) == 0) return false;
        for (;;) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            if ((before & 1u) == 0) {
                for (int32_t r = 0; r < kMbDisplayBands; ++r) {
                    columns[r] = given[r].load(std::memory_order_relaxed);
                    for (int32_t c = 0; c < kMbDisplayBands; ++c)
                        matrix[r][c] = weight[r][c].load(std::memory_order_relaxed);
                }
                std::atomic_thread_fence(std::memory_order_acquire);
                if (sequence.load(std::memory_order_relaxed) == before) break;
            }
        }
        // A publication since the read raised its rows and announced itself
        // again: its counts stay for the next take.
        for (int32_t r = 0; r < kMbDisplayBands; ++r) {
            uint8_t read = columns[r];
            given[r].compare_exchange_strong(read, 0, std::memory_order_relaxed);
        }
        return true;
    }
    // Pages side: forgets an announcement not taken yet.
    void Forget() {
        announced.store(0, std::memory_order_relaxed);
        for (auto& g : given) g.store(0, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> sequence{0};
    std::atomic<uint8_t> announced{0};
    std::atomic<float> weight[kMbDisplayBands][kMbDisplayBands] = {};
    std::atomic<uint8_t> given[kMbDisplayBands] = {};
};
