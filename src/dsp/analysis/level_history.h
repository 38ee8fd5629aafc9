// Level histories: the recent trace of each level meter of an instance, which
// the meter and graph displays draw (the last 1,500 entries of four traces).
#pragma once

#include <cstdint>

struct LevelHistory {
    static constexpr int32_t kTraces = 4;
    static constexpr int32_t kEntries = 1500;
    static constexpr int32_t kReaders = 12;

    float traces[kTraces][kEntries];
    int32_t history_pos;        // entry written next, 0 .. 1,499
    int32_t reader_pos[kReaders];
    float entry_seconds;        // seconds per entry; -1 while the writer has no rate
    float mark;                 // -1.0 after Init
    uint8_t written;            // 1 while the meter's source is active

    // Empty record: everything zero, mark -1.0.
    static void Init(LevelHistory* record);
    // Writer: one value into each trace at history_pos, then the next entry
    // (wrapping after 1,499). `seconds` per entry is stored as entry_seconds.
    // Non-finite values are stored as 0 so that the displays never draw NaN.
    void Append(const float values[kTraces], float seconds);
    // Reader: the value of `trace` that lies `age` entries (0 = newest) back
    // from history_pos.
    float Newest(int32_t trace, int32_t age) const;
};

struct LevelHistoryBank {
    static constexpr int32_t kHistories = 378;
    LevelHistory histories[kHistories];

    // Brings all 378 records into the state of LevelHistory::Init.
    void Init() { Init(histories); }
    static void Init(LevelHistory* first);
};
