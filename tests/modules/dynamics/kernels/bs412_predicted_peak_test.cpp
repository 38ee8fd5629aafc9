// The multiplex-power controller's predicted minute peak: the integer form
// gives the same bits as the double sums written out, for minutes of every
// size the controller keeps, entries and replacements inside the range where
// the integer sums are exact and beyond it (where it must fall back), and
// every start of the oldest entry.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "modules/dynamics/kernels/bs412_predicted_peak.h"

namespace predicted_peak_test {

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST(Bs412PredictedPeak, IntegerFormMatchesTheDoubleSumsBitForBit) {
    struct Case {
        const char* name;
        int32_t n;
        int64_t largest;  // entries 0 .. largest (0: all zero)
        float add;
        int64_t start;    // -1: the sum of the entries
        int32_t odd_at = -1;      // index of one entry set to odd_value
        int64_t odd_value = 0;
    } cases[] = {
        {"a minute of 48 kHz entries", 11250, 400000000000, 7.5e9f, -1},
        {"quiet programme, loud prediction", 11250, 1000000, 3.0e10f, -1},
        {"loud programme, silent prediction", 11250, 400000000000, 0.0f, -1},
        {"silence", 11250, 0, 0.0f, -1},
        {"one entry", 1, 1000, 12.0f, -1},
        {"a few entries", 7, 1000000000, 123456.0f, -1},
        {"an entry just beyond the exact range", 11250, 400000000000, 1.0f, -1, 9000,
         (int64_t{1} << 51) / 11250 + 1},
        {"huge entries", 100, int64_t{1} << 54, 1.0f, int64_t{1} << 50},
        {"a huge negative entry (the double sums round)", 100, 3, 1.0f, int64_t{1} << 50, 0, -(int64_t{1} << 54)},
        {"replacement beyond the exact range", 11250, 1000, 1.0e12f, -1},
        {"replacement that is not a whole number", 11250, 1000000, 0.5f, -1},
        {"start beyond the exact range", 100, 1000, 1.0f, int64_t{1} << 52},
        {"negative start", 100, 1000, 1.0f, -5000},
        {"a negative entry", 11250, 1000000000, 2.0e9f, -1, 4321, -12345},
    };
    std::mt19937_64 rng{11};
    for (const Case& c : cases) {
        std::vector<int64_t> ring(static_cast<size_t>(c.n));
        int64_t sum = 0;
        for (int64_t& e : ring) {
            e = c.largest > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(c.largest + 1)) : 0;
            sum += e;
        }
        if (c.odd_at >= 0) ring[static_cast<size_t>(c.odd_at)] = c.odd_value;
        const int64_t start = c.start == -1 ? sum : c.start;
        for (int32_t pos : {0, 1, c.n / 3, c.n - 1, c.n}) {
            const double plain = bs412_predicted_peak_plain(ring.data(), c.n, pos, start, c.add);
            const double fast = bs412_predicted_peak(ring.data(), c.n, pos, start, c.add);
            ASSERT_EQ(bits(plain), bits(fast)) << c.name << ", oldest at " << pos << ": " << plain << " vs " << fast;
        }
    }
}

TEST(Bs412PredictedPeak, ReplacementsThatAreNotNumbersFollowTheDoubleSums) {
    std::vector<int64_t> ring(64, 1000);
    for (float add : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN(), -1.0f}) {
        const double plain = bs412_predicted_peak_plain(ring.data(), 64, 10, 64000, add);
        const double fast = bs412_predicted_peak(ring.data(), 64, 10, 64000, add);
        ASSERT_EQ(bits(plain), bits(fast)) << add;
    }
}

TEST(Bs412PredictedPeak, TakesTheHighestRunningSumAndNeverLessThanZero) {
    // Oldest first from entry 2: 5, 1, 4 (then 3, 9 from the start).
    const int64_t ring[] = {3, 9, 5, 1, 4};
    // 22 - 5 + 2 = 19, - 1 + 2 = 20, - 4 + 2 = 18, - 3 + 2 = 17, - 9 + 2 = 10.
    EXPECT_EQ(bs412_predicted_peak(ring, 5, 2, 22, 2.0f), 20.0);
    // Every running sum below zero: the peak stays 0.
    EXPECT_EQ(bs412_predicted_peak(ring, 5, 2, -100, 0.0f), 0.0);
    EXPECT_EQ(bs412_predicted_peak(ring, 0, 0, 22, 2.0f), 0.0);
}

}  // namespace predicted_peak_test
