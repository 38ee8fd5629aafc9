// The multiplex-power controller's allowed-gain search: the form that walks
// the block ring once for all trials gives the same bits as the direct form
// that walks it once a trial, over rings of every length the controller uses,
// energies that rise, fall, burst or hold values that are not numbers, and
// references for which only the direct form applies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "modules/dynamics/kernels/bs412_allowed_gain.h"

namespace {

// Comparing bit patterns is stricter than comparing values: 0.0 and -0.0 differ, while a NaN
// equals a NaN with the same payload, so results that are not numbers can still be checked with
// ASSERT_EQ.
uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// A linear congruential generator whose product wraps modulo 2^64. The upper 53 bits divided by
// 2^53 give an exact double from 0 up to, but not reaching, 1. The fixed seed in the test makes
// every run repeat the same rings.
struct Rng {
    uint64_t s;
    double next() {  // 0 .. 1
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

enum class Shape { Random, Rising, Falling, Bursts, Silent, WithNaN, WithInfinity, Negative };

// A failed ASSERT leaves only this helper, so the caller carries on with its next comparison. The
// trace scopes name the case and round that failed.
void expect_same(const Bs412AllowedGainResult& a, const Bs412AllowedGainResult& b) {
    for (int32_t i = 0; i < 10; i++) {
        ASSERT_EQ(bits(a.gain[i]), bits(b.gain[i])) << "pass " << i << ": " << a.gain[i] << " vs " << b.gain[i];
        ASSERT_EQ(bits(a.twin[i]), bits(b.twin[i])) << "pass " << i << ": " << a.twin[i] << " vs " << b.twin[i];
    }
}

TEST(Bs412AllowedGain, SharedWalkMatchesTheDirectFormBitForBit) {
    struct Case {
        const char* name;
        int32_t length, collected, shift;
        Shape shape;
        double load;  // block energy against the minute's allowance
    } cases[] = {
        {"48 kHz blocks of 2048, 192 kHz collected", 1406, 8192, 9, Shape::Random, 1.0},
        {"short hops, long ring", 5625, 2048, 6, Shape::Random, 0.9},
        {"rising energy", 2812, 4096, 8, Shape::Rising, 1.1},
        {"falling energy", 2812, 4096, 8, Shape::Falling, 1.1},
        {"bursts over a quiet minute", 2812, 4096, 8, Shape::Bursts, 1.5},
        {"silence", 700, 16384, 10, Shape::Silent, 0.0},
        {"one block in the ring", 1, 96000, 5, Shape::Random, 1.0},
        {"a few blocks", 7, 4096, 5, Shape::Random, 3.0},
        {"an energy that is not a number", 1406, 8192, 9, Shape::WithNaN, 1.0},
        {"an infinite energy", 1406, 8192, 9, Shape::WithInfinity, 1.0},
        {"negative energies from rounding", 1406, 8192, 9, Shape::Negative, 0.2},
        {"over the allowance", 2812, 4096, 8, Shape::Random, 4.0},
    };
    // One generator serves all cases in turn, so adding, removing or reordering a case, or
    // changing how many values a shape draws, changes the data of everything after it.
    Rng rng{7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t round = 0; round < 6; round++) {
            SCOPED_TRACE(round);
            const double ref = 5000.0 + 30000.0 * rng.next();
            const double level = 0.5 + 0.5 * rng.next();
            std::vector<float> ring(c.length);
            // Scales the shapes so that e = 1 means load times ref squared for each collected
            // sample. Random draws average 1, so a load of 4.0 puts the mean block at about four
            // times that allowance.
            const double unit = ref * ref * c.collected * c.load;
            for (int32_t j = 0; j < c.length; j++) {
                const double at = static_cast<double>(j) / c.length;
                double e = 0.0;
                switch (c.shape) {
                    case Shape::Random: e = 2.0 * rng.next(); break;
                    case Shape::Rising: e = 2.0 * at; break;
                    case Shape::Falling: e = 2.0 * (1.0 - at); break;
                    // Five blocks in every 97 average 10 and the rest 0.025, about 0.54 overall;
                    // with the load of 1.5 the ring's mean stays near 0.8 of the allowance
                    // although single blocks far exceed it.
                    case Shape::Bursts: e = (j % 97 < 5) ? 20.0 * rng.next() : 0.05 * rng.next(); break;
                    case Shape::Silent: e = 0.0; break;
                    // Exactly one entry is bad, at index 468 of 1406, so the walk meets ordinary
                    // energies both before and after it.
                    case Shape::WithNaN: e = (j == c.length / 3) ? NAN : 2.0 * rng.next(); break;
                    case Shape::WithInfinity: e = (j == c.length / 2) ? INFINITY : 2.0 * rng.next(); break;
                    // Runs from -0.1 to 0.9, so about one block in ten is negative.
                    case Shape::Negative: e = rng.next() - 0.1; break;
                }
                ring[j] = static_cast<float>(e * unit);
            }
            Bs412AllowedGainInput in;
            in.blockEnergy = ring.data();
            in.length = c.length;
            // A random start makes the walk wrap at a different place each round; the remainder
            // keeps the index inside the ring.
            in.start = static_cast<int32_t>(rng.next() * c.length) % c.length;
            in.shift = c.shift;
            in.collectedPerBlock = c.collected;
            in.reference = ref;
            // Rounds 0 and 3 have no headroom, 1 and 4 a random one below 0.5, and 2 and 5 a large
            // 9.0.
            in.headroom = round % 3 == 0 ? 0.0f : static_cast<float>(round % 3 == 1 ? 0.5 * rng.next() : 9.0);
            in.blockPower = static_cast<float>(ref * ref * c.load * 2.0 * rng.next());
            // With level between 0.5 and 1, this lies between a quarter and the whole of length
            // times ref squared.
            in.unitEnergy = static_cast<double>(c.length) * (level * ref) * (level * ref);
            Bs412AllowedGainResult direct, shared, chosen;
            bs412_allowed_gain_direct(in, direct);
            bs412_allowed_gain_shared(in, shared);
            bs412_allowed_gain(in, chosen);
            expect_same(direct, shared);
            expect_same(direct, chosen);
        }
    }
}

TEST(Bs412AllowedGain, ReferencesWithoutARisingGainTakeTheDirectForm) {
    // A reference that is zero, negative, infinite or not a number: the gain
    // no longer rises with the ratio, and the search gives the direct form's
    // values.
    std::vector<float> ring(300);
    for (int32_t j = 0; j < 300; j++) ring[j] = 1e9f * static_cast<float>(j % 7);
    // The square of -20000 equals that of 20000, so a check on the squared reference alone would
    // miss this case.
    for (double ref : {0.0, -20000.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(ref);
        Bs412AllowedGainInput in;
        in.blockEnergy = ring.data();
        in.length = 300;
        in.start = 17;
        in.shift = 6;
        in.collectedPerBlock = 4096;
        in.reference = ref;
        in.blockPower = 4e8f;
        in.unitEnergy = 300.0 * 4e8;
        Bs412AllowedGainResult direct, chosen;
        bs412_allowed_gain_direct(in, direct);
        bs412_allowed_gain(in, chosen);
        expect_same(direct, chosen);
    }
}

}  // namespace
