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
    double threshold = step;
    float points[5];
    int32_t count = 0;

    uint8_t pos = index.load(std::memory_order_acquire);
    for (int32_t n = 0; n < kEntries && count < 5; ++n) {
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
