#include "engine/load_history.h"

LoadHistory::LoadHistory() : step(kNanosecondsPerSecond), index(0) {
    for (int32_t k = 0; k < kEntries; ++k) {
        busy[k].store(0.0f, std::memory_order_relaxed);
        idle[k].store(0.0f, std::memory_order_relaxed);
    }
}

void LoadHistory::Record(double busy_seconds, double idle_seconds) {
    if (!(busy_seconds >= 0.0) || !(idle_seconds >= 0.0)) return;
    // The only writer: its own index needs no ordering.
    const uint8_t i = index.load(std::memory_order_relaxed);
    busy[i].store(static_cast<float>(busy_seconds * 1.0e9), std::memory_order_relaxed);
    idle[i].store(static_cast<float>(idle_seconds * 1.0e9), std::memory_order_relaxed);
    index.store(static_cast<uint8_t>(i + 1), std::memory_order_release);  // wraps at 256
}

void LoadHistory::Read(float* steady, float* long_span) const {
    // One nanosecond each keeps the ratio defined for an empty history. The sums
    // run in double precision so that step boundaries are met exactly.
    double busy_sum = 1.0;
    double idle_sum = 1.0;
    float points[5];
    int32_t count = 0;

    // The slot at the published index is the one the writer fills next, so at
    // most kEntries - 1 entries are read. If the writer published further
    // entries meanwhile, the oldest entries read may be half-written (a busy
    // time without its idle time): the read is repeated, a few times at most;
    // a reader never waits for the writer.
    for (int32_t attempt = 0; attempt < kReadAttempts; ++attempt) {
        busy_sum = 1.0;
        idle_sum = 1.0;
        double threshold = step;
        count = 0;
        const uint8_t start = index.load(std::memory_order_acquire);
        uint8_t pos = start;
        int32_t visited = 0;
        for (; visited < kEntries - 1 && count < 5; ++visited) {
            pos = static_cast<uint8_t>(pos - 1);
            const double b = busy[pos].load(std::memory_order_relaxed);
            const double i = idle[pos].load(std::memory_order_relaxed);
            if (!(b > 0.0) && !(i > 0.0)) continue;
            busy_sum += b;
            idle_sum += i;
            // A long entry may cross more than one step; it closes one point.
            if (busy_sum + idle_sum > threshold) {
                points[count++] = static_cast<float>(busy_sum / (busy_sum + idle_sum));
                threshold += step;
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        const int32_t advanced = static_cast<uint8_t>(index.load(std::memory_order_relaxed) - start);
        // The writer touched the slots start .. start + advanced, which are the
        // oldest kEntries - advanced .. kEntries entries back from start.
        if (visited + advanced < kEntries) break;
    }

    const float overall = static_cast<float>(busy_sum / (busy_sum + idle_sum));
    const float span = count == 5 ? points[4] : overall;
    *long_span = span;
    if (count == 0) {
        *steady = span;
        return;
    }
    const float reference = span;
    bool even = true;
    for (int32_t j = count - 1; j >= 0; --j) {
        const float low = (0.85f + 0.02f * static_cast<float>(j)) * reference;
        const float high = (1.15f - 0.02f * static_cast<float>(j)) * reference;
        if (!(points[j] >= low && points[j] <= high)) {
            even = false;
            break;
        }
    }
    *steady = even ? reference : points[0];
}
