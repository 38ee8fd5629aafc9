/*
 * Checks three window builders, an edge window, an overlap window and a power-of-cosine window,
 * against hand-computed values, a double-precision formula and each other. Most tests build a
 * table in one call and then look at its edges, its flat middle and the sums of opposite edges,
 * because overlapped blocks keep their level only if those sums are one.
 */
#include "dsp/filters/windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Cross-fade shape evaluated in double precision as an independent reference.
double overlap_shape_ref(int t, int x) {
    const double pi = 3.14159265358979;
    // With t from 0 to 2x - 1 the shape climbs towards 1, and from 2x to 4x - 1 it falls back as
    // the mirror image, so ref(117, 32) equals ref(10, 32).
    return std::pow((1.0 - std::cos((2.0 * t + 1.0) * pi / (4.0 * x))) * 0.5, 1.71);
}

TEST(WindowHannEdge, EightPointsWithEdgeTwo) {
    float table[8];
    window_hann_edge(table, 8, 2);
    const float expected[8] = {0.14644662f, 0.85355338f, 1, 1, 1, 1, 0.85355338f, 0.14644662f};
    for (int k = 0; k < 8; k++) EXPECT_NEAR(table[k], expected[k], 2e-7) << "k = " << k;
}

TEST(WindowHannEdge, RisingAndMirroredEdgesAddUpToOne) {
    std::vector<float> table(100);
    window_hann_edge(table.data(), 100, 16);
    // Entry 84 + k holds the rising value of 15 - k, whose cosine has the opposite sign, so the
    // halves cancel to one.
    for (int k = 0; k < 16; k++) EXPECT_NEAR(table[k] + table[100 - 16 + k], 1.0f, 1e-6f) << "k = " << k;
    for (int k = 16; k < 84; k++) EXPECT_EQ(table[k], 1.0f);
}

TEST(WindowHannEdge, ShortTableTakesTheMirroredEdgeWhereTheyOverlap) {
    float full[8];
    window_hann_edge(full, 8, 3);  // h0 h1 h2 1 1 h2 h1 h0
    float table[4];
    window_hann_edge(table, 4, 3);
    // Rising edge h0 h1 h2 at 0..2, then the mirrored edge h2 h1 h0 at 1..3.
    EXPECT_EQ(table[0], full[0]);
    // For an edge of 3 the values are about 0.067, 0.5 and 0.933. Index 1 lies in both edges and
    // must hold 0.933 from the mirrored one, not 0.5.
    EXPECT_EQ(table[1], full[2]);
    EXPECT_EQ(table[2], full[1]);
    EXPECT_EQ(table[3], full[0]);
}

TEST(WindowHannEdge, ZeroEdgeIsAllOnes) {
    float table[5] = {0, 0, 0, 0, 0};
    window_hann_edge(table, 5, 0);
    for (float v : table) EXPECT_EQ(v, 1.0f);
}

TEST(MakeOverlapWindow, Length1024Fade64) {
    // The negative fill makes any entry left unwritten fail the checks below.
    std::vector<float> table(1024, -5.0f);
    make_overlap_window(table.data(), 1024, 64);

    // h makes the two middle entries of the fade, 31 and 32, add up to one. It is about 1.64, so
    // scaling the upper half too would overshoot 1; that half has to be the complement of the
    // lower one.
    const double h = 1.0 / (overlap_shape_ref(32, 32) + overlap_shape_ref(31, 32));
    // The first entry is only about 5e-7, so the 2e-6 tolerance used further on would accept a
    // plain zero here.
    EXPECT_NEAR(table[0], h * overlap_shape_ref(0, 32), 1e-6 * h * overlap_shape_ref(0, 32) + 1e-9);
    EXPECT_NEAR(table[10], h * overlap_shape_ref(10, 32), 2e-6);
    EXPECT_NEAR(table[1023 - 10], h * overlap_shape_ref(96 + 21, 32), 2e-6);
    for (int k = 64; k < 960; k++) ASSERT_EQ(table[k], 1.0f) << "k = " << k;
    for (int o = 0; o < 32; o++) {
        EXPECT_NEAR(table[960 + o] + table[o], 1.0f, 1e-6f) << "o = " << o;
        EXPECT_NEAR(table[992 + o] + table[32 + o], 1.0f, 1e-6f) << "o = " << o;
    }
    for (int k = 0; k < 1024; k++) EXPECT_GT(table[k], 0.0f) << "k = " << k;
    for (int k = 1; k < 64; k++) EXPECT_GE(table[k], table[k - 1]) << "rising edge, k = " << k;
    for (int k = 961; k < 1024; k++) EXPECT_LE(table[k], table[k - 1]) << "falling edge, k = " << k;
}

TEST(MakeOverlapWindow, OverlappingEdgesAddUpToOne) {
    struct Case {
        int length, fade;
    };
    for (Case c : {Case{256, 16}, Case{4096, 1024}, Case{128, 64}, Case{8, 4}, Case{100, 2}}) {
        std::vector<float> table(c.length);
        make_overlap_window(table.data(), c.length, c.fade);
        const int x = c.fade / 2;
        for (int j = 0; j < 2 * x; j++) {
            EXPECT_NEAR(table[c.length - 2 * x + j] + table[j], 1.0f, 2e-6f)
                << "length " << c.length << " fade " << c.fade << " j " << j;
        }
        // Where the fade is half the length, as in 8 and 4, the edges meet and this loop has no
        // entries to check.
        for (int k = 2 * x; k < c.length - 2 * x; k++) EXPECT_EQ(table[k], 1.0f);
    }
}

TEST(MakeOverlapWindow, FadeBelowTwoGivesAllOnes) {
    for (int fade : {0, 1}) {
        std::vector<float> table(64, 0.25f);
        make_overlap_window(table.data(), 64, fade);
        for (float v : table) EXPECT_EQ(v, 1.0f) << "fade " << fade;
    }
}

TEST(MakeOverlapWindow, OddFadeEqualsNextLowerEvenFade) {
    std::vector<float> odd(512), even(512);
    make_overlap_window(odd.data(), 512, 65);
    make_overlap_window(even.data(), 512, 64);
    EXPECT_EQ(odd, even);
}

TEST(MakeOverlapWindow, FixedLengthTableMatchesTheGeneralForm) {
    std::vector<float> fixed(1024), general(1024);
    for (int fade : {0, 64, 256, 512}) {
        make_overlap_window_table(fixed.data(), fade);
        make_overlap_window(general.data(), 1024, fade);
        EXPECT_EQ(fixed, general) << "fade " << fade;
    }
}

TEST(WindowPowCos, SquaredRaisedCosineOfFourPoints) {
    float table[4];
    window_pow_cos(table, 4, 0, 1);
    const double pi = 3.14159265358979;
    for (int k = 0; k < 4; k++) {
        // The angle spans a full turn over the table, so this is a whole bell: k = 0 gives w =
        // 0.146 and a squared value of 0.021.
        double w = (1.0 - std::cos((2 * k + 1) * pi / 4)) / 2;
        EXPECT_NEAR(table[k], w * w, 2e-7) << "k = " << k;
    }
}

TEST(WindowPowCos, IsSymmetricWithAFlatPeak) {
    std::vector<float> table(256);
    window_pow_cos(table.data(), 256, 0, 1);
    for (int k = 0; k < 128; k++) EXPECT_NEAR(table[k], table[255 - k], 1e-6f) << "k = " << k;
    // With an even length the peak falls between entries 127 and 128, so neither reaches exactly
    // 1.
    EXPECT_NEAR(table[127], 1.0f, 1e-3f);
    EXPECT_LT(table[0], 1e-4f);
    EXPECT_GT(table[0], 0.0f);
}

TEST(WindowPowCos, WithoutBitZeroItIsTheCrossFadeTable) {
    std::vector<float> a(512), b(512);
    // The flag 2 has bit zero clear, and the third argument then acts as the fade length.
    window_pow_cos(a.data(), 512, 100, 2);
    make_overlap_window(b.data(), 512, 100);
    EXPECT_EQ(a, b);
}

}  // namespace
