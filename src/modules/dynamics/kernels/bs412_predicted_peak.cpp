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
    uint64_t over = 0;
    // Four running maxima, each over every fourth sum, keep the comparisons
    // off the chain of additions; the largest of them is the peak.
    int64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
    const uint64_t lim = static_cast<uint64_t>(limit);
    for (int32_t part = 0; part < 2; part++) {
        const int32_t from = part == 0 ? pos : 0;
        const int32_t to = part == 0 ? n : std::min(pos, n);
        int32_t i = from;
        for (; i + 4 <= to; i += 4) {
            const uint64_t e0 = static_cast<uint64_t>(load_entry(ring[i]));
            const uint64_t e1 = static_cast<uint64_t>(load_entry(ring[i + 1]));
            const uint64_t e2 = static_cast<uint64_t>(load_entry(ring[i + 2]));
            const uint64_t e3 = static_cast<uint64_t>(load_entry(ring[i + 3]));
            over |= static_cast<uint64_t>(e0 > lim) | static_cast<uint64_t>(e1 > lim) |
                    static_cast<uint64_t>(e2 > lim) | static_cast<uint64_t>(e3 > lim);
            a += p - e0;
            const int64_t s0 = static_cast<int64_t>(a);
            a += p - e1;
            const int64_t s1 = static_cast<int64_t>(a);
            a += p - e2;
            const int64_t s2 = static_cast<int64_t>(a);
            a += p - e3;
            const int64_t s3 = static_cast<int64_t>(a);
            h0 = s0 > h0 ? s0 : h0;
            h1 = s1 > h1 ? s1 : h1;
            h2 = s2 > h2 ? s2 : h2;
            h3 = s3 > h3 ? s3 : h3;
        }
        for (; i < to; i++) {
            const uint64_t e = static_cast<uint64_t>(load_entry(ring[i]));
            over |= static_cast<uint64_t>(e > lim);
            a += p - e;
            const int64_t s0 = static_cast<int64_t>(a);
            h0 = s0 > h0 ? s0 : h0;
        }
    }
    const int64_t h = std::max(std::max(h0, h1), std::max(h2, h3));
    if (over) return bs412_predicted_peak_plain(ring, n, pos, start, add);
    return static_cast<double>(h);
}
