// The block window analyzer: constants by block size, the window formulas and
// their relations, the overlap-add normalisation (checked by laying the windows
// at the hop and summing in double), the cache and the degenerate geometries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace block_analyzer_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

BlockFormat make_format(int32_t log2_size, int32_t length, int32_t overlap, int32_t tail) {
    BlockFormat f;
    f.length = length;
    f.overlap = overlap;
    f.overlap2 = tail;
    f.log2_size = log2_size;
    f.half_overlapped = (2 * overlap > length) ? 1 : 0;
    f.hop = length - overlap;
    f.rate = 44100.0f;
    return f;
}

BlockFormat block_of(int32_t n, int32_t overlap) { return make_format(n, 1 << n, overlap, overlap); }

// The overlaps the engine sets for a block of 2^n samples: 16 trunc(trunc(N/32) q)
// for the overlap factors q from 0.2 to 1.5, plus overlaps that the alignment to
// reduced-rate block lengths raises past three quarters.
std::vector<int32_t> engine_overlaps(int32_t n) {
    const int32_t length = 1 << n;
    std::set<int32_t> out;
    for (int32_t i = 20; i <= 150; i++) {
        const float q = static_cast<float>(i) / 100.0f;
        out.insert(16 * static_cast<int32_t>(static_cast<float>(length / 32) * q));
    }
    const int32_t three_quarters = 3 * length / 4;
    for (int32_t step = 1; step <= 3 && three_quarters + 16 * step < length; step++) {
        out.insert(three_quarters + 16 * step);
    }
    return {out.begin(), out.end()};
}

// Expected constants, as literals.
struct ConstantRow {
    int32_t n;
    double Z, R, V, S, w, U, v;
};
const ConstantRow kConstantTable[] = {
    {5, 12, 0.3, 0.5, 0.0003, 0.08660254, 0.2598076, 0.045},
    {6, 12, 0.3, 0.5, 0.0003, 0.08660254, 0.2598076, 0.045},
    {7, 10, 0.25, 0.5, 0.00025, 0.0790569, 0.2371708, 0.03125},
    {8, 8, 0.2, 0.5, 0.0002, 0.0707107, 0.2121320, 0.02},
    {9, 4, 0.1, 0.35, 0.0001, 0.05, 0.15, 0.005},
    {10, 2, 0.05, 0.15, 0.00005, 0.03535534, 0.10606602, 0.00125},
    {11, 1.5, 0.0375, 0.05, 0.0000375, 0.030618623, 0.0918558654, 0.000703125},
    {12, 1, 0.025, 0.033, 0.000025, 0.025, 0.075, 0.0003125},
    {13, 1, 0.025, 0.033, 0.000025, 0.025, 0.075, 0.0003125},
};
const ConstantRow& row_for(int32_t n) {
    for (const ConstantRow& r : kConstantTable)
        if (r.n == n) return r;
    return kConstantTable[0];
}

void expect_near_rel(double actual, double expected, double rel, const std::string& what) {
    EXPECT_NEAR(actual, expected, rel * std::max(1.0, std::fabs(expected))) << what;
}

class BlockAnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(a_.Init()); }
    const float* W(int32_t number) const { return a_.Window(number); }
    BlockAnalyzer a_;
};

// ---------------------------------------------------------------------------
// Constants

TEST(BlockConstantsTest, TableByLog2Size) {
    for (const ConstantRow& row : kConstantTable) {
        SCOPED_TRACE("n = " + std::to_string(row.n));
        const BlockConstants c = block_constants(row.n);
        expect_near_rel(c.Z, row.Z, 1e-6, "Z");
        expect_near_rel(c.R, row.R, 1e-6, "R");
        expect_near_rel(c.V, row.V, 1e-6, "V");
        expect_near_rel(c.S, row.S, 1e-6, "S");
        expect_near_rel(c.w, row.w, 1e-6, "w");
        expect_near_rel(c.U, row.U, 1e-6, "U");
        expect_near_rel(c.v, row.v, 1e-6, "v");
        const BlockConstants band = block_band_constants(row.n);
        const double band_r = row.n <= 8 ? 0.2 : row.R;
        expect_near_rel(band.R, band_r, 1e-6, "band R");
        expect_near_rel(band.v, band_r * band_r / 2.0, 1e-6, "band v");
    }
}

// The record takes its constants from the log2 size: R directly, V, S, w and U
// through the windows that use them.
TEST_F(BlockAnalyzerTest, WindowsUseTheConstantsOfTheBlockSize) {
    for (const ConstantRow& row : kConstantTable) {
        SCOPED_TRACE("n = " + std::to_string(row.n));
        const int32_t length = 1 << row.n;
        a_.Process(block_of(row.n, length / 2), 0);
        EXPECT_NEAR(a_.blockLevel, row.R, 1e-7);
        for (int32_t j = 0; j < length; j++) {
            const int32_t src = j < length / 2 ? j : length - 1 - j;
            const double b = W(4)[src];
            const double c = W(16)[src];
            ASSERT_NEAR(W(7)[j], 1.0 / (b * (1.0 - row.V) + row.V), 2e-6 * W(7)[j]) << j;
            ASSERT_NEAR(W(19)[j], 1.0 / (c * (1.0 - row.U) + row.U), 2e-6 * W(19)[j]) << j;
            ASSERT_NEAR(W(18)[j], 1.0 / (c * (1.0 - row.R) + row.R), 2e-6 * W(18)[j]) << j;
            if (j < length / 2) {
                ASSERT_NEAR(W(8)[j], 1.0 / (b * (1.0 - row.R) + row.R), 2e-6 * W(8)[j]) << j;
                ASSERT_EQ(W(25)[j], 1.0f) << j;
            } else {
                ASSERT_NEAR(W(8)[j], 1.0 / (b * (1.0 - row.S) + row.S), 2e-6 * W(8)[j]) << j;
                ASSERT_NEAR(W(25)[j], b / (b * (1.0 - row.w) + row.w), 2e-6) << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Shaping

TEST(BlockShapingTest, FactorFloorAndPowerByOverlap) {
    struct Case {
        int32_t length, overlap;
        double k, u, p, e;
        bool powered;
    };
    const double a625 = 0.625;
    const double p625 = (1.0 - std::cos((2.0 * a625 - 1.0) * 8.88568)) / 2.0;
    const Case cases[] = {
        {4096, 0, 1.0, 0.0, 0.0, 1.0, false},
        {4096, 2048, 1.0, 0.0, 0.0, 1.0, false},           // exactly half
        {4096, 3072, 2.0 / 3.0, 0.001, 0.0, 1.0, false},   // N = 4P: floor only
        {1024, 768, 2.0 / 3.0, 0.001, 0.0, 1.0, false},
        {4096, 2560, 2.0 / 3.0, 0.001 * p625, p625, std::pow(2.0 * a625 - 0.5, p625), true},
        {4096, 2816, 2.0 / 3.0, 0.001, 1.0, 2.0 * 0.6875 - 0.5, true},  // a above 0.6767784
        {4096, 3088, 2.0 / 3.0, 0.001, 1.0, 2.0 * 3088.0 / 4096.0 - 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.overlap));
        const BlockShaping s = block_shaping(c.length, c.overlap);
        EXPECT_NEAR(s.k, c.k, 1e-7);
        EXPECT_NEAR(s.u, c.u, 1e-7);
        EXPECT_NEAR(s.p, c.p, 2e-6);
        EXPECT_NEAR(s.e, c.e, 2e-6);
        EXPECT_EQ(s.powered, c.powered);
        EXPECT_EQ(s.high, 2 * c.overlap > c.length);
    }
}

// N = 4P: the fade product is (2/3) x the squared raised cosine, and b is the
// raised cosine lifted to the floor 0.001, both known in closed form.
TEST_F(BlockAnalyzerTest, QuarterHopWindowsInClosedForm) {
    for (int32_t n : {7, 10, 12}) {
        const int32_t length = 1 << n;
        a_.Process(block_of(n, 3 * length / 4), 0);
        double worst_b = 0.0;
        double worst_product = 0.0;
        for (int32_t j = 0; j < length; j++) {
            const int32_t src = j < length / 2 ? j : length - 1 - j;
            const double s = std::sin((2.0 * src + 1.0) * kPi / (2.0 * length));
            const double b = s * s * 0.999 + 0.001;
            worst_b = std::max(worst_b, std::fabs(W(4)[j] - b));
            worst_product = std::max(worst_product, std::fabs(double(W(4)[j]) * W(5)[j] - (2.0 / 3.0) * s * s * s * s));
        }
        EXPECT_LT(worst_b, 1e-6) << n;
        EXPECT_LT(worst_product, 1e-6) << n;
    }
}

// ---------------------------------------------------------------------------
// Normalisation

// Blocks laid at the hop: the fade products window 4 x window 5 add up to 1 at
// every sample that all its blocks cover, and windows 22 to 24 are the stated
// functions of y, the part of that sum that this block and the blocks before
// it lay on the sample (summed here in double from the windows themselves).
TEST_F(BlockAnalyzerTest, OverlapAddAndTailWeightsAtEveryEngineOverlap) {
    for (int32_t n = 7; n <= 12; n++) {
        const int32_t length = 1 << n;
        const ConstantRow& row = row_for(n);
        for (int32_t ov : engine_overlaps(n)) {
            SCOPED_TRACE(std::to_string(length) + "/" + std::to_string(ov));
            a_.Process(block_of(n, ov), 0);
            const int32_t hop = length - ov;
            std::vector<double> product(length);
            for (int32_t j = 0; j < length; j++) product[j] = double(W(4)[j]) * W(5)[j];
            // Stream positions covered by the whole set of blocks that overlap them.
            double worst = 0.0;
            for (int32_t r = 0; r < hop; r++) {
                double sum = 0.0;
                for (int32_t j = r; j < length; j += hop) sum += product[j];
                worst = std::max(worst, std::fabs(sum - 1.0));
            }
            ASSERT_LT(worst, 2e-5);

            const bool high = 2 * ov > length;
            const double u = block_shaping(length, ov).u;
            const double v = high ? row.v / (u + 1.0) : row.v;
            for (int32_t j = 0; j < length - ov; j++) {
                ASSERT_EQ(W(22)[j], 1.0f);
                ASSERT_EQ(W(23)[j], 1.0f);
                ASSERT_EQ(W(24)[j], 1.0f);
            }
            for (int32_t j = length - ov; j < length; j++) {
                double y = 0.0;
                for (int32_t t = j; t < length; t += hop) y += product[t];
                ASSERT_NEAR(W(22)[j], 1.0 / y, 1e-5 / y) << j;
                ASSERT_NEAR(W(23)[j], (v + 1.0) / (y + v), 1e-5 * W(23)[j]) << j;
                ASSERT_NEAR(W(24)[j], (row.R + 1.0) / (y + row.R), 1e-5 * W(24)[j]) << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Window relations

TEST_F(BlockAnalyzerTest, WindowRelationsAndScalars) {
    struct Case {
        int32_t n, overlap;
        uint8_t variant;
    };
    const Case cases[] = {{12, 2048, 0}, {12, 1024, 1}, {11, 1536, 0}, {10, 640, 1}, {9, 320, 0},
                          {8, 192, 1},   {12, 2816, 0}, {7, 48, 0},    {5, 16, 1},   {13, 4096, 0}};
    for (const Case& c : cases) {
        const int32_t length = 1 << c.n;
        SCOPED_TRACE(std::to_string(length) + "/" + std::to_string(c.overlap) + " variant " +
                     std::to_string(c.variant));
        a_.Process(block_of(c.n, c.overlap), c.variant);
        const ConstantRow& row = row_for(c.n);
        const double u = block_shaping(length, c.overlap).u;
        double sum4 = 0.0;
        double tail_sq = 0.0;
        for (int32_t j = 0; j < length; j++) {
            const double b = W(4)[j];
            const double c16 = W(16)[j];
            const double level = b * (1.0 - row.R) + row.R;
            // c follows from b through the edge shape: b = H2 (1 - u) + u.
            ASSERT_NEAR(c16, 0.96 * (b - u) / (1.0 - u) + 0.04, 2e-6) << j;
            for (int32_t ch = 0; ch < 2; ch++) {
                ASSERT_NEAR(W(1)[2 * j + ch], 1.0 / level, 2e-6 / level) << j;
                ASSERT_NEAR(W(2)[2 * j + ch], level, 2e-6) << j;
                ASSERT_EQ(W(3)[2 * j + ch], W(4)[j]) << j;
            }
            ASSERT_EQ(W(6)[j], W(1)[2 * j]) << j;
            ASSERT_EQ(W(11)[j], W(2)[2 * j]) << j;
            ASSERT_NEAR(W(9)[j], b / c16, 2e-6) << j;
            ASSERT_NEAR(W(10)[j], c16 / b, 2e-6 * W(10)[j]) << j;
            ASSERT_NEAR(W(12)[j], 1.0 / b, 2e-6 / b) << j;
            ASSERT_NEAR(W(13)[j], 1.0 / (0.9999 * b + 0.0001), 2e-6 * W(13)[j]) << j;
            ASSERT_EQ(W(17)[j], W(4)[j]) << j;
            ASSERT_NEAR(W(20)[j], 1.0 / c16, 2e-6 / c16) << j;
            sum4 += b;
            if (j >= length / 2) tail_sq += double(W(25)[j]) * W(25)[j];
            // Symmetric windows.
            for (int32_t w : {1, 2, 3}) ASSERT_EQ(W(w)[2 * j], W(w)[2 * (length - 1 - j)]) << w << " at " << j;
            for (int32_t w : {4, 5, 6, 7, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20})
                ASSERT_EQ(W(w)[j], W(w)[length - 1 - j]) << w << " at " << j;
        }
        EXPECT_NEAR(a_.windowSum, sum4, 1e-6 * sum4);
        const double half = length / 2;
        EXPECT_NEAR(a_.windowRms, std::sqrt((half + tail_sq) / length), 1e-6);
        EXPECT_NEAR(a_.tailRms, std::sqrt(tail_sq / half), 1e-6);
        EXPECT_GE(a_.windowRms, std::sqrt(0.5) - 1e-7);
        // Window 21: window 6 with 32 zeros at each end.
        for (int32_t j = 0; j < length; j++) {
            const bool edge = j < 32 || j >= length - 32;
            ASSERT_EQ(W(21)[j], edge ? 0.0f : W(6)[j]) << j;
        }
    }
}

// Windows 14 and 15 are cross-faded over d samples at both ends with their
// values half a block away; the ramp (d, c, step) depends on the size and the
// variant.
TEST_F(BlockAnalyzerTest, RampCrossFadeOfWindows14And15) {
    struct Case {
        int32_t n;
        uint8_t variant;
        int32_t d, c;
        double step;
    };
    const Case cases[] = {{9, 0, 16, 4, 1.0 / 12}, {9, 1, 32, 16, 1.0 / 16}, {10, 0, 24, 6, 1.0 / 18},
                          {10, 1, 48, 24, 1.0 / 24}, {11, 0, 32, 8, 1.0 / 24}, {12, 1, 64, 32, 1.0 / 32},
                          {7, 1, 32, 16, 1.0 / 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + " variant " + std::to_string(c.variant));
        const int32_t length = 1 << c.n;
        const int32_t half = length / 2;
        a_.Process(block_of(c.n, length / 4), c.variant);
        EXPECT_EQ(a_.rampLength, c.d);
        EXPECT_EQ(a_.rampStart, c.c);
        for (int32_t i = 0; i < length; i++) {
            // Unfaded: window 14 = b and window 15 = 1 / b.
            auto b = [&](int32_t j) { return double(W(4)[j]); };
            double w14 = b(i);
            double w15 = 1.0 / b(i);
            const int32_t from_end = length - 1 - i;
            if (i < c.d || from_end < c.d) {
                const int32_t r_index = i < c.d ? i : from_end;
                const int32_t other = i < c.d ? i + half : half - 1 - from_end;
                const double x = std::clamp((r_index - c.c) * c.step, 0.0, 1.0);
                const double r = (std::cos(x * kPi) + 1.0) / 2.0;
                w14 = r * b(other) + (1.0 - r) * b(i);
                w15 = r / b(other) + (1.0 - r) / b(i);
            }
            ASSERT_NEAR(W(14)[i], w14, 2e-6) << i;
            // The ramp is held in float: 1 - r carries its rounding times 1/b.
            ASSERT_NEAR(W(15)[i], w15, 2e-6 * w15 + 1.2e-7 / b(i)) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Cache

TEST_F(BlockAnalyzerTest, SameGeometryReturnsAtOnceLeavingTheRecordUnchanged) {
    auto snapshot = [&](int32_t length) {
        std::vector<float> bytes;
        for (int32_t w = 1; w <= BlockAnalyzer::kWindowCount; w++) {
            const int32_t count = (w <= 3 ? 2 : 1) * length;
            bytes.insert(bytes.end(), W(w), W(w) + count);
        }
        for (float s : {a_.windowRms, a_.tailRms, a_.blockLevel, a_.windowSum}) bytes.push_back(s);
        return bytes;
    };
    const BlockFormat f = block_of(11, 1024);
    a_.Process(f, 1);
    const std::vector<float> first = snapshot(2048);
    a_.Process(f, 1);
    const std::vector<float> second = snapshot(2048);
    ASSERT_EQ(std::memcmp(first.data(), second.data(), sizeof(float) * first.size()), 0);

    // Nothing is recomputed: a mark left in the table survives the second call.
    float* mark = const_cast<float*>(W(9)) + 5;
    *mark = -7.0f;
    a_.Process(f, 1);
    EXPECT_EQ(*mark, -7.0f);

    // Each part of the key rebuilds: variant, tail, overlap, size.
    BlockFormat tail = f;
    tail.overlap2 = 512;
    for (auto change : {std::make_pair(f, uint8_t{0}), std::make_pair(tail, uint8_t{0}),
                        std::make_pair(block_of(11, 512), uint8_t{0}), std::make_pair(block_of(10, 512), uint8_t{0})}) {
        *mark = -7.0f;
        a_.Process(change.first, change.second);
        EXPECT_NE(*mark, -7.0f);
    }
    // Going back to the first key gives the first table again.
    a_.Process(f, 1);
    const std::vector<float> again = snapshot(2048);
    EXPECT_EQ(std::memcmp(first.data(), again.data(), sizeof(float) * first.size()), 0);
}

// ---------------------------------------------------------------------------
// Degenerate geometries and the faults they used to expose

bool all_finite(const BlockAnalyzer& a, int32_t length) {
    for (int32_t w = 1; w <= BlockAnalyzer::kWindowCount; w++) {
        const int32_t count = (w <= 3 ? 2 : 1) * length;
        for (int32_t j = 0; j < count; j++)
            if (!std::isfinite(a.Window(w)[j])) return false;
    }
    return std::isfinite(a.windowRms) && std::isfinite(a.tailRms) && std::isfinite(a.windowSum) &&
           std::isfinite(a.blockLevel);
}

// Every window and scalar stays finite: no overlap, full and more-than-full
// overlap, blocks of one and two samples (a one-sample block used to give a
// NaN tail RMS from 0/0), odd lengths, a tail longer than the block, the
// variant ramp longer than half of a short block.
TEST_F(BlockAnalyzerTest, DegenerateGeometriesStayFinite) {
    struct Case {
        int32_t n, length, overlap, tail;
        uint8_t variant;
    };
    const Case cases[] = {{0, 1, 0, 0, 0},     {1, 2, 1, 1, 0},       {1, 2, 2, 2, 1},  {12, 4096, 0, 0, 0},
                          {12, 4096, 4096, 4096, 1}, {12, 4096, 5000, 9000, 0}, {12, 4096, -5, -5, 0},
                          {5, 32, 16, 16, 1},  {5, 32, 24, 24, 1},    {6, 63, 31, 31, 0}, {12, 4095, 3000, 3000, 1},
                          {13, 8192, 8100, 8100, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.overlap));
        a_.Process(make_format(c.n, c.length, c.overlap, c.tail), c.variant);
        EXPECT_TRUE(all_finite(a_, c.length));
    }
    a_.Process(make_format(0, 1, 0, 0), 0);
    EXPECT_EQ(a_.tailRms, 1.0f);
    EXPECT_EQ(a_.windowRms, 1.0f);
}

// A block too long for the table is reported once and leaves the table alone.
TEST_F(BlockAnalyzerTest, OverlongBlockIsReported) {
    a_.Process(block_of(10, 256), 0);
    const float before = W(4)[100];
    const int32_t errors = last_error().count;
    a_.Process(make_format(14, 16384, 4096, 4096), 0);
    a_.Process(make_format(14, 16384, 4096, 4096), 0);
    EXPECT_EQ(last_error().count, errors + 1);
    EXPECT_EQ(last_error().text, "BlockAnalyzer::Process: length <= kMaxLength");
    EXPECT_EQ(W(4)[100], before);
}

// The analysis keeps its work buffers itself: sets that a stage of the thread
// already holds (among them 0, 6 and 12) are neither reported nor touched.
TEST_F(BlockAnalyzerTest, BuildLeavesTheScratchPoolAlone) {
    ScratchPool* pool = create_scratch_pool();
    ASSERT_NE(pool, nullptr);
    std::vector<float*> held;
    for (int32_t i = 0; i < 13; i++) held.push_back(claim_ss(pool));
    for (float* s : held) s[0] = 42.0f;
    std::vector<uint8_t> flags(pool->ss_inuse, pool->ss_inuse + max_ss);
    const int32_t errors = last_error().count;
    BlockFormat f = block_of(12, 2560);
    f.pool = pool;
    a_.Process(f, 0);
    EXPECT_EQ(last_error().count, errors);
    EXPECT_TRUE(std::equal(flags.begin(), flags.end(), pool->ss_inuse));
    for (float* s : held) EXPECT_EQ(s[0], 42.0f);
    EXPECT_TRUE(all_finite(a_, 4096));
    for (float* s : held) release_ss(pool, s);
    destroy_scratch_pool(pool);
}

// ---------------------------------------------------------------------------
// Band records

// The reduced table: b, the fade window and the inverse level window with the
// band constant R; b x fade window adds up to 1 at the hop, for power-of-two and
// other lengths.
TEST(BlockAnalyzerBandTest, ThreeWindowsOfTheBandRecord) {
    struct Case {
        int32_t n, length, overlap;
        double r;
    };
    const Case cases[] = {{12, 4096, 2048, 0.025}, {8, 256, 192, 0.2},   {7, 128, 64, 0.2},
                          {13, 6144, 3072, 0.025}, {9, 512, 400, 0.1},   {14, 16384, 12288, 0.025},
                          {12, 5120, 2560, 0.025}, {10, 1000, 333, 0.05}, {11, 2048, 1408, 0.0375}};
    ProcessingThreadBuffers buffers;
    ASSERT_TRUE(buffers.Init(0, 4));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.overlap));
        BlockAnalyzer::ProcessBand(&buffers, make_format(c.n, c.length, c.overlap, c.overlap), 0);
        EXPECT_NEAR(buffers.blockLevel, c.r, 1e-7);
        EXPECT_EQ(buffers.window_hop, c.length - c.overlap);
        const float* b = buffers.planes[0];
        const float* fade = buffers.planes[1];
        const float* level = buffers.planes[2];
        for (int32_t j = 0; j < c.length; j++) {
            ASSERT_TRUE(std::isfinite(fade[j])) << j;
            ASSERT_NEAR(level[j], 1.0 / (b[j] * (1.0 - c.r) + c.r), 2e-6 * level[j]) << j;
        }
        const int32_t hop = c.length - c.overlap;
        double worst = 0.0;
        for (int32_t r = 0; r < hop; r++) {
            double sum = 0.0;
            for (int32_t j = r; j < c.length; j += hop) sum += double(b[j]) * fade[j];
            worst = std::max(worst, std::fabs(sum - 1.0));
        }
        EXPECT_LT(worst, 2e-5);
    }
}

// The band record agrees with the main record where their definitions meet:
// same b, same fade window (window 4 and 5) for the same geometry.
TEST(BlockAnalyzerBandTest, AgreesWithTheMainRecord) {
    BlockAnalyzer a;
    ASSERT_TRUE(a.Init());
    ProcessingThreadBuffers buffers;
    ASSERT_TRUE(buffers.Init(0, 1));
    for (int32_t ov : {512, 1024, 1536, 2560, 3072}) {
        const BlockFormat f = block_of(12, ov);
        a.Process(f, 0);
        BlockAnalyzer::ProcessBand(&buffers, f, 0);
        for (int32_t j = 0; j < 4096; j++) {
            ASSERT_NEAR(buffers.planes[0][j], a.Window(4)[j], 1e-6) << ov << " at " << j;
            ASSERT_NEAR(buffers.planes[1][j], a.Window(5)[j], 1e-5 * std::max(1.0f, a.Window(5)[j])) << ov << " at " << j;
        }
    }
}

TEST(BlockAnalyzerBandTest, CacheAndCapacity) {
    ProcessingThreadBuffers buffers;
    ASSERT_TRUE(buffers.Init(0, 1));  // 6,272 samples
    const BlockFormat f = make_format(12, 4096, 1024, 1024);
    BlockAnalyzer::ProcessBand(&buffers, f, 0);
    buffers.planes[1][7] = -3.0f;
    BlockAnalyzer::ProcessBand(&buffers, f, 0);
    EXPECT_EQ(buffers.planes[1][7], -3.0f);
    BlockAnalyzer::ProcessBand(&buffers, f, 1);  // variant is part of the key
    EXPECT_NE(buffers.planes[1][7], -3.0f);

    const int32_t errors = last_error().count;
    const float kept = buffers.planes[0][100];
    BlockAnalyzer::ProcessBand(&buffers, make_format(13, 8192, 1024, 1024), 0);
    BlockAnalyzer::ProcessBand(&buffers, make_format(13, 8192, 1024, 1024), 0);
    EXPECT_EQ(last_error().count, errors + 1);
    EXPECT_EQ(buffers.planes[0][100], kept);
}

}  // namespace

}  // namespace block_analyzer_test
