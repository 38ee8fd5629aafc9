// Busy/idle history of one processing thread and the load ratios derived from it.
//
// The processing thread records, for every block, how long it was busy and how
// long it waited before the block. The history keeps the last 256 blocks in
// nanoseconds; `step` (one second in nanoseconds) is the span of one evaluation
// step of Read. Writer and reader meet only through Record, so both always use
// the same unit.
//
// Threads: one writer (the processing thread, Record) and readers on other
// threads (the audio entry's meter step, Read). The entries are atomics read
// and written with relaxed order; the writer publishes the index with release
// after the entry, the reader takes it with acquire, so the entries up to the
// newest one it sees are in. The reader leaves out the slot the writer fills
// next and reads again when the writer published entries it may have read
// half-written; after a few such attempts the figures may mix blocks.
#pragma once

#include <atomic>
#include <cstdint>

class LoadHistory {
public:
    static constexpr int32_t kEntries = 256;
    static constexpr float kNanosecondsPerSecond = 1.0e9f;
    static constexpr int32_t kReadAttempts = 4;

    LoadHistory();

    // Stores one block's busy time and the idle time before it (seconds) at
    // `index` and advances it. Negative times are not recorded.
    void Record(double busy_seconds, double idle_seconds);

    // Two busy ratios in 0..1: `long_span` over up to five evaluation steps of
    // history, `steady` equal to it while the recent load is even and the newest
    // step's ratio when it is not. An empty history gives 0.5 for both.
    void Read(float* steady, float* long_span) const;

    float step;                          // evaluation step, nanoseconds (set at construction)
    std::atomic<float> busy[kEntries];   // nanoseconds
    std::atomic<float> idle[kEntries];   // nanoseconds
    std::atomic<uint8_t> index;          // next entry; the one before it is the newest
};
