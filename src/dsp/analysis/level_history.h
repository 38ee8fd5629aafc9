// Level histories: the recent trace of each level meter of an instance, which
// the meter and graph displays draw (the last 1,500 entries of four traces).
#pragma once

#include <bit>
#include <cstdint>

// A float kept as its bits XOR the bits of -1.0f, so that zero bytes read
// -1.0f; it reads and is assigned as a float, and every value (NaN payloads,
// -0.0f) comes back bit for bit. The level-history bank's marks use it: the
// bank comes zeroed from the allocator, and one mark per record (378 pages)
// need not be written before anything is measured.
class MinusOneWhenZero {
public:
    operator float() const { return std::bit_cast<float>(bits_ ^ kKey); }
    MinusOneWhenZero& operator=(float value) {
        bits_ = std::bit_cast<uint32_t>(value) ^ kKey;
        return *this;
    }

private:
    static constexpr uint32_t kKey = 0xBF800000u;  // -1.0f
    uint32_t bits_;
};

struct LevelHistory {
    static constexpr int32_t kTraces = 4;
    static constexpr int32_t kEntries = 1500;
    static constexpr int32_t kReaders = 12;

    float traces[kTraces][kEntries];
    int32_t history_pos;        // entry written next, 0 .. 1,499
    int32_t reader_pos[kReaders];
    float entry_seconds;        // seconds per entry; -1 while the writer has no rate
    MinusOneWhenZero mark;      // -1.0 after Init (zero bytes)
    uint8_t written;            // 1 while the meter's source is active

    // Empty record: every byte zero (mark -1.0).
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
