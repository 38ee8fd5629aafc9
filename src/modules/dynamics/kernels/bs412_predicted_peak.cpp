#include "modules/dynamics/kernels/bs412_predicted_peak.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

inline int64_t load_entry(const int64_t& x) {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(x)).load(std::memory_order_relaxed);
}

// Below this every sum of the integer form stays under 2^53, where doubles
// hold integers exactly: the start, n entries and n replacements are each at
// most 2^51 in size.
constexpr int64_t kExactBound = int64_t{1} << 51;

}  // namespace

double bs412_predicted_peak_plain(const int64_t* ring, int32_t n, int32_t pos, int64_t start, float add) {
    double a = static_cast<double>(start);
    double h = 0.0;
    for (int32_t i = pos; i < n; i++) {
        a = a - static_cast<double>(load_entry(ring[i])) + add;
        h = std::max(h, a);
    }
    for (int32_t i = 0; i < pos && i < n; i++) {
        a = a - static_cast<double>(load_entry(ring[i])) + add;
        h = std::max(h, a);
    }
    return h;
}

double bs412_predicted_peak(const int64_t* ring, int32_t n, int32_t pos, int64_t start, float add) {
    if (n < 1) return 0.0;
    // Whole-number replacement and start within the bound; each entry is
    // checked as it is read.
    const int64_t limit = kExactBound / n;
    if (!(add >= 0.0f && add <= static_cast<float>(limit) && std::trunc(add) == add) || start > kExactBound ||
        start < -kExactBound)
        return bs412_predicted_peak_plain(ring, n, pos, start, add);
    const uint64_t p = static_cast<uint64_t>(add);
    // Unsigned words: an entry beyond the bound may wrap the sum, but then the
    // result is not used.
    uint64_t a = static_cast<uint64_t>(start);
    int64_t h = 0;
    uint64_t over = 0;
    auto step = [&](int32_t i) {
        const uint64_t e = static_cast<uint64_t>(load_entry(ring[i]));
        over |= e > static_cast<uint64_t>(limit) ? 1u : 0u;
        a += p - e;
        h = std::max(h, static_cast<int64_t>(a));
    };
    for (int32_t i = pos; i < n; i++) step(i);
    for (int32_t i = 0; i < pos && i < n; i++) step(i);
    if (over) return bs412_predicted_peak_plain(ring, n, pos, start, add);
    return static_cast<double>(h);
}
