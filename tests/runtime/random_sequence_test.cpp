#include "runtime/random_sequence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

// Outputs written before the program had its own sequence were dithered with
// the C library's rand(); with glibc, the same seed must give the same
// values, or every 16- and 24-bit output would change.
#ifdef __GLIBC__
TEST(RandomSequence, EqualsTheCLibrarySequenceForEverySeedKind) {
    for (const unsigned seed : {0u, 1u, 2u, 12345u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        std::srand(seed);
        RandomSequence sequence(seed);
        int32_t first_difference = -1;
        for (int32_t i = 0; i < 200000 && first_difference < 0; ++i)
            if (sequence.Next() != std::rand()) first_difference = i;
        EXPECT_EQ(first_difference, -1) << "seed " << seed;
    }
}
#endif

TEST(RandomSequence, EachThreadHasItsOwnStateStartingAsSeedOne) {
    random_seed(0);
    const int32_t here_first = random_next();
    std::vector<int32_t> there;
    std::thread other([&] {
        RandomSequence one(1);
        for (int32_t i = 0; i < 4; ++i) there.push_back(random_next() - one.Next());
        random_seed(7);  // must not move this thread's sequence
    });
    other.join();
    EXPECT_EQ(there, std::vector<int32_t>(4, 0));
    RandomSequence zero(0);
    EXPECT_EQ(here_first, zero.Next());
    EXPECT_EQ(random_next(), zero.Next());
}

// Fill gives what as many calls of Next() give, for runs that start at every
// place of the ring, end short of a wrap, on it or beyond several wraps.
TEST(RandomSequence, FillEqualsCallsOfNext) {
    RandomSequence one(12345), many(12345);
    std::vector<int32_t> got(200);
    for (int32_t round = 0; round < 300; ++round) {
        const int32_t n = (round * 7) % 97;
        many.Fill(got.data(), n);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(got[size_t(i)], one.Next()) << "round " << round << " at " << i;
    }
    EXPECT_EQ(many.Next(), one.Next());
    // Runs of several hundred values, filled in more than one piece.
    std::vector<int32_t> longer(700);
    for (int32_t n : {97, 191, 192, 193, 500, 700}) {
        many.Fill(longer.data(), n);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(longer[size_t(i)], one.Next()) << "run of " << n << " at " << i;
    }
}
