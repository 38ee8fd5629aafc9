// Meter blocks: what a processing module leaves for the level meters between
// two measurement passes.
//
// Per channel a main value and a second value (gains as fractions of full
// scale: 1 is no change) and a gate value (1: the gate is open), each the
// lowest seen since the meters last took the block. The module notes values
// from its processing thread; the meter pass (on the audio-entry thread)
// takes them and sets the channel's taken byte, after which the module's next
// note starts a new hold. Every field is a relaxed atomic, so the two threads
// never race on a plain float; a reading between a module's notes of two
// channels is only one point of a meter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

struct MeterBlock {
    std::atomic<float> main[2] = {1.0f, 1.0f};
    std::atomic<float> second[2] = {1.0f, 1.0f};
    std::atomic<float> gate[2] = {1.0f, 1.0f};
    std::atomic<uint8_t> taken[2] = {1, 1};
    std::atomic<uint8_t> noted{0};  // set by the first note; the meters skip a block never noted

    // Module side: folds one reading of `channel` (0 or 1) into the hold, or
    // starts the hold with it after a take. A value that is not a number
    // passes through to the meters, whose readout stops it.
    void Note(int32_t channel, float main_value, float second_value, float gate_value) {
        if (channel < 0 || channel > 1) return;
        constexpr auto r = std::memory_order_relaxed;
        if (taken[channel].load(r)) {
            main[channel].store(main_value, r);
            second[channel].store(second_value, r);
            gate[channel].store(gate_value, r);
            taken[channel].store(0, r);
        } else {
            main[channel].store(lower(main[channel].load(r), main_value), r);
            second[channel].store(lower(second[channel].load(r), second_value), r);
            gate[channel].store(lower(gate[channel].load(r), gate_value), r);
        }
        noted.store(1, r);
    }

    // Meter side: the held values of both channels; sets both taken bytes.
    struct Reading {
        float main[2], second[2], gate[2];
    };
    Reading Take() {
        constexpr auto r = std::memory_order_relaxed;
        Reading out{};
        for (int32_t c = 0; c < 2; ++c) {
            out.main[c] = main[c].load(r);
            out.second[c] = second[c].load(r);
            out.gate[c] = gate[c].load(r);
            taken[c].store(1, r);
        }
        return out;
    }
    bool Noted() const { return noted.load(std::memory_order_relaxed) != 0; }

private:
    // The lower of the two; a value that is not a number wins, so the
    // meters see it.
    static float lower(float held, float x) { return (x != x || x < held) ? x : held; }
};

// A level histogram of one band and channel for the band meters' median mark:
// 256 bins over the gain range 0 .. 1 (a gain of 1 or more lands in the last
// bin). Written by the module, read by the meter pass; counts are relaxed
// atomics.
struct BandHistogram {
    static constexpr int32_t kBins = 256;
    std::atomic<uint64_t> bins[kBins] = {};
    std::atomic<uint64_t> total{0};

    void Add(float gain) {
        const float pos = gain * static_cast<float>(kBins);
        constexpr float kLast = static_cast<float>(kBins - 1);
        const int32_t bin = !(pos >= 0.0f) ? 0 : (pos >= kLast ? kBins - 1 : static_cast<int32_t>(pos));
        bins[bin].fetch_add(1, std::memory_order_relaxed);
        total.fetch_add(1, std::memory_order_relaxed);
    }
};

// A peak meter block: like MeterBlock, but per channel a main and a second
// value each the HIGHEST seen since the meters last took the block (levels
// and boosts, where the interesting point of a period is its peak). No gate.
struct PeakMeterBlock {
    std::atomic<float> main[2] = {0.0f, 0.0f};
    std::atomic<float> second[2] = {0.0f, 0.0f};
    std::atomic<uint8_t> taken[2] = {1, 1};
    std::atomic<uint8_t> noted{0};

    void Note(int32_t channel, float main_value, float second_value) {
        if (channel < 0 || channel > 1) return;
        constexpr auto r = std::memory_order_relaxed;
        if (taken[channel].load(r)) {
            main[channel].store(main_value, r);
            second[channel].store(second_value, r);
            taken[channel].store(0, r);
        } else {
            main[channel].store(higher(main[channel].load(r), main_value), r);
            second[channel].store(higher(second[channel].load(r), second_value), r);
        }
        noted.store(1, r);
    }

    struct Reading {
        float main[2], second[2];
    };
    Reading Take() {
        constexpr auto r = std::memory_order_relaxed;
        Reading out{};
        for (int32_t c = 0; c < 2; ++c) {
            out.main[c] = main[c].load(r);
            out.second[c] = second[c].load(r);
            taken[c].store(1, r);
        }
        return out;
    }
    bool Noted() const { return noted.load(std::memory_order_relaxed) != 0; }

private:
    // The higher of the two; a value that is not a number wins.
    static float higher(float held, float x) { return (x != x || x > held) ? x : held; }
};

// What the level meters show of the last block's statistics: the eight
// interval levels, each times its interval multiplier, the largest
// multiplied level, the same after the gain, and the predicted output
// level. Written by the block statistics, read by the meter pass.
struct Bs412MeterValues {
    std::atomic<float> interval[8] = {};
    std::atomic<float> multiplied[8] = {};
    std::atomic<float> total{0.0f};
    std::atomic<float> total_out{0.0f};
    std::atomic<float> predicted{0.0f};
    std::atomic<uint8_t> noted{0};
};

// Level statistics for the display. The processing thread adds one block at a
// time; the display reads the sums and raises the flags to start them again.
struct ReverbProtectionStatistics {
    std::atomic<float> mid_sum{0.0f};
    std::atomic<float> side_in_sum{0.0f};
    std::atomic<float> side_out_sum{0.0f};
    std::atomic<int32_t> count{0};
    std::atomic<uint8_t> first_flag{1};    // restarts mid_sum, side_in_sum and count
    std::atomic<uint8_t> second_flag{1};   // restarts side_out_sum
};

// Readings the meter pass takes from their source when it runs: taking them
// restarts the source's holds, so they are read at the pass and not before.
// `take(source, channel, values)` fills the source's values of one channel.
struct MeterTake {
    void (*take)(void* source, int32_t channel, float* values) = nullptr;
    void* source = nullptr;
};

// The values of a band gain engine's adaptive readings (one channel's take):
// the gate weight, the sudden-drop speed-up and its coupled value, the gate
// value and the intellilimit activity.
enum AdaptiveMeterValue : int32_t {
    kAdaptiveGateWeight,
    kAdaptiveSuddenDrop,
    kAdaptiveSuddenDropCoupled,
    kAdaptiveZizidu,
    kAdaptiveIntellilimit,
    kAdaptiveMeterValues
};
