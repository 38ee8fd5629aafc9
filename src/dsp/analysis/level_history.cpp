// Level histories (see level_history.h).
#include "dsp/analysis/level_history.h"

#include <cmath>
#include <cstring>

void LevelHistory::Init(LevelHistory* record) {
    if (record == nullptr) return;
    std::memset(static_cast<void*>(record), 0, sizeof(LevelHistory));
}

void LevelHistoryBank::Init(LevelHistory* first) {
    if (first == nullptr) return;
    // One block clear for the whole bank (the marks read -1.0 from it).
    std::memset(static_cast<void*>(first), 0, sizeof(LevelHistory) * kHistories);
}

void LevelHistory::Append(const float values[kTraces], float seconds) {
    int32_t pos = history_pos;
    // A position outside 0 .. 1,499 restarts at entry 0, so the stores below stay inside each
    // trace.
    if (pos < 0 || pos >= kEntries) pos = 0;
    for (int32_t t = 0; t < kTraces; ++t) traces[t][pos] = std::isfinite(values[t]) ? values[t] : 0.0f;
    history_pos = pos + 1 >= kEntries ? 0 : pos + 1;
    entry_seconds = seconds;
}

// An out-of-range trace or age reads 0, just like an entry not yet written since Init.
float LevelHistory::Newest(int32_t trace, int32_t age) const {
    if (trace < 0 || trace >= kTraces || age < 0 || age >= kEntries) return 0.0f;
    // With history_pos 0 and age 0 the index is -1, which wraps to 1,499, the entry Append filled
    // last.
    int32_t i = history_pos - 1 - age;
    while (i < 0) i += kEntries;
    return traces[trace][i];
}
