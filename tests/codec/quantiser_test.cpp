// Level tables of both precisions, bit for bit, and the quantiser's nearest
// level, dequantiser, rate control and reset steps.
#include "codec/quantiser.h"
#include "codec/coder_channel.h"
#include "codec/nimbrel_context.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/aligned_alloc.h"

namespace nimbrel {
namespace {

struct RowCheck {
    int32_t bits, s;
    double q;
    double next;       // level[s + 1], double table
    double top;        // level[N - 1], double table
    uint32_t nextF;    // level[s + 1], float table bits
    uint32_t topF;     // level[N - 1], float table bits
};
constexpr RowCheck kRows[8] = {
    {5, 3, 1.42, 4.26, 55105.49367199248, 0x408851EC, 0x4757417E},
    {6, 6, 1.175, 7.050000000000001, 58926.36438897459, 0x40E1999A, 0x47662E5D},
    {7, 13, 1.0775, 14.007499999999999, 64493.08314547676, 0x41601EB8, 0x477BED15},
    {8, 29, 1.03475, 30.00775, 65344.091522008624, 0x41F00FDF, 0x477F4017},
    {9, 65, 1.0156, 66.01400000000001, 64749.151049808315, 0x4284072B, 0x477CED27},
    {10, 144, 1.00698, 145.00512, 65115.62437075755, 0x43110150, 0x477E5BA0},
    {11, 325, 1.003085, 326.002625, 65383.00659691827, 0x43A30056, 0x477F6702},
    {12, 748, 1.00133725, 749.000263, 65525.114633844176, 0x443B4004, 0x477FF51D},
};

// A quantiser built into a heap block that held `fill` in every byte.
template <typename T>
struct Built {
    using Q = Quantizer<T, true>;
    explicit Built(int fill) {
        block = aligned_malloc(sizeof(Q), 64, "test");
        std::memset(block, fill, sizeof(Q));
        q = new (block) Q(nullptr);
    }
    ~Built() { aligned_free(block); }
    void* block;
    Q* q;
};

// Rows compare by their fields (the padding behind the three counts is not
// part of the table).
template <typename T>
bool same_rows(const LevelRow<T>* a, const LevelRow<T>* b) {
    for (int r = 0; r < 8; ++r) {
        if (std::memcmp(a[r].level, b[r].level, sizeof a[r].level) != 0 || a[r].levelCount != b[r].levelCount ||
            a[r].bits != b[r].bits || a[r].linearCount != b[r].linearCount) {
            return false;
        }
    }
    return true;
}

uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

TEST(QuantiserTables, CheckValuesOfEveryRowBitForBit) {
    Built<double> d(0xA5);
    Built<float> f(0xA5);
    for (int r = 0; r < 8; ++r) {
        SCOPED_TRACE(r);
        const RowCheck& c = kRows[r];
        const auto& rd = d.q->levelRows[r];
        const auto& rf = f.q->levelRows[r];
        const int32_t n = 1 << c.bits;
        for (const auto* counts : {&rd.levelCount, &rf.levelCount}) EXPECT_EQ(*counts, n);
        EXPECT_EQ(rd.bits, c.bits);
        EXPECT_EQ(rf.bits, c.bits);
        EXPECT_EQ(rd.linearCount, c.s);
        EXPECT_EQ(rf.linearCount, c.s);
        EXPECT_EQ(bits_of(rd.level[c.s]), bits_of(static_cast<double>(c.s)));
        EXPECT_EQ(bits_of(rd.level[c.s + 1]), bits_of(c.next));
        EXPECT_EQ(bits_of(rd.level[n - 1]), bits_of(c.top));
        EXPECT_EQ(bits_of(rf.level[c.s]), bits_of(static_cast<float>(c.s)));
        EXPECT_EQ(bits_of(rf.level[c.s + 1]), c.nextF);
        EXPECT_EQ(bits_of(rf.level[n - 1]), c.topF);
    }
    const double row0[7] = {0, 1, 2, 3, 4.26, 6.049199999999999, 8.589863999999999};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bits_of(d.q->levelRows[0].level[i]), bits_of(row0[i])) << i;
    EXPECT_EQ(bits_of(d.q->levelRows[7].level[749]), bits_of(749.000263));
    // Spot values deep in the single-precision rows: {row, slot, bits}.
    const struct { int row, slot; uint32_t bits; } spots[] = {
        {6, 590, 0x4437CA68}, {4, 467, 0x46FFFDD7}, {4, 468, 0x4701FE16}, {5, 969, 0x472EB5F3},
        {6, 2000, 0x475CFAAB}, {7, 2048, 0x4584CFBE}, {7, 3287, 0x46ADE208},
    };
    for (const auto& s : spots) EXPECT_EQ(bits_of(f.q->levelRows[s.row].level[s.slot]), s.bits) << s.row << "/" << s.slot;
    // 3 x 1.42 in single precision is one unit below the table's level[4].
    EXPECT_NE(bits_of(3.0f * 1.42f), bits_of(f.q->levelRows[0].level[4]));
}

TEST(QuantiserTables, InvariantsAndIndependentDerivation) {
    Built<double> d(0);
    Built<float> f(0);
    int geometric = 0;
    int linear = 0;
    for (int r = 0; r < 8; ++r) {
        SCOPED_TRACE(r);
        const auto& rd = d.q->levelRows[r];
        const auto& rf = f.q->levelRows[r];
        const int32_t n = rd.levelCount;
        const int32_t s = rd.linearCount;
        linear += s;
        geometric += n - s;
        for (int32_t i = 0; i <= s; ++i) {
            ASSERT_EQ(rd.level[i], i);
            ASSERT_EQ(rf.level[i], i);
        }
        for (int32_t i = 1; i < n; ++i) {
            ASSERT_GE(rd.level[i] - rd.level[i - 1], 1.0) << i;
            ASSERT_GE(rf.level[i] - rf.level[i - 1], 1.0f) << i;
        }
        EXPECT_LT(rd.level[n - 1], 65536.0);
        for (int32_t i = s; i < n; ++i) {
            // The float table is the double chain rounded, and equally the
            // power evaluated in double and rounded once.
            ASSERT_EQ(bits_of(rf.level[i]), bits_of(static_cast<float>(rd.level[i]))) << i;
            ASSERT_EQ(bits_of(rf.level[i]), bits_of(static_cast<float>(s * std::pow(kRows[r].q, i - s)))) << i;
        }
        for (int32_t i = n; i < 4096; ++i) {
            ASSERT_EQ(rd.level[i], 0.0);
            ASSERT_EQ(rf.level[i], 0.0f);
        }
    }
    EXPECT_EQ(geometric, 6827);
    EXPECT_EQ(linear, 1333);
}

TEST(QuantiserTables, ConstructionDoesNotDependOnTheStorage) {
    Built<double> dirty(0xA5);
    Built<double> clean(0);
    EXPECT_TRUE(same_rows(dirty.q->levelRows, clean.q->levelRows));
    EXPECT_EQ(bits_of(dirty.q->minStepFactor), 0x40F86A0000000000u);
    EXPECT_EQ(bits_of(dirty.q->minStep), 0x3F00000000000000u);
    Built<float> dirtyF(0xA5);
    Built<float> cleanF(0);
    EXPECT_TRUE(same_rows(dirtyF.q->levelRows, cleanF.q->levelRows));
    EXPECT_EQ(bits_of(dirtyF.q->minStepFactor), 0x47C35000u);
    EXPECT_EQ(bits_of(dirtyF.q->minStep), 0x38000000u);

    auto heap = MakeQuantizer<double>(nullptr);
    ASSERT_TRUE(heap);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&heap->levelRows[1]) % 64, 0u);
    EXPECT_TRUE(same_rows(heap->levelRows, clean.q->levelRows));
}

// The three quantisers of a coder (two on their own heap blocks, one a member
// of the coder) hold the same rows and sit on 64-byte boundaries.
template <typename T, int Variant>
void expect_alike_quantisers(const Encoder<T, Variant>& coder, const LevelRow<T>* reference) {
    for (int ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(ch);
        const auto& q = coder.quantizer(ch);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&q) % 64, 0u);
        EXPECT_TRUE(same_rows(q.levelRows, reference));
    }
    EXPECT_NE(&coder.quantizer(0), &coder.quantizer(1));
}

TEST(QuantiserTables, TheThreeQuantisersOfACoderAreAlike) {
    NimbrelContext context;
    Built<double> d(0);
    Built<float> f(0);
    auto dbl = DoubleEncoder::Create(&context);
    auto flt = FloatEncoder::Create(&context);
    ASSERT_TRUE(dbl && flt);
    expect_alike_quantisers(*dbl, d.q->levelRows);
    expect_alike_quantisers(*flt, f.q->levelRows);
}

// Nearest level on row 0 (s = 3, 4.26, 6.0492, 8.59, ...), quantised at step 1.
TEST(QuantiserNearestLevel, Row0Magnitudes) {
    Built<double> d(0);
    Built<float> f(0);
    const struct { double residual; int32_t symbol; } cases[] = {
        {0, 0}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {7, 5}, {8, 6}, {10, 6}, {-5, -4},
        {-4.6, -4},              // rounds to -5 steps first
        {0.5, 1}, {-0.5, -1},    // halves round away from zero
        {55105.49367199248, 31}, {60000, 31}, {1e12, 31}, {-1e300, -31},
    };
    for (const auto& c : cases) {
        QuantizerState<double> sd;
        QuantizerState<float> sf;
        double ed = c.residual;
        double stepd = 1.0;
        EXPECT_EQ(d.q->QuantizeWithStep(ed, stepd, sd), c.symbol) << c.residual;
        float ef = static_cast<float>(c.residual);
        float stepf = 1.0f;
        EXPECT_EQ(f.q->QuantizeWithStep(ef, stepf, sf), c.symbol) << c.residual;
    }
    // Half-way between two companded levels the upper one wins.
    auto row = std::make_unique<LevelRow<double>>();
    row->levelCount = 8;
    row->bits = 3;
    row->linearCount = 3;
    const double levels[8] = {0, 1, 2, 3, 5, 7, 10, 14};
    std::memcpy(row->level, levels, sizeof levels);
    const struct { int32_t m, index; } ties[] = {{4, 4}, {6, 5}, {8, 5}, {9, 6}, {12, 7}, {13, 7}, {99, 7}};
    for (const auto& t : ties) EXPECT_EQ(QuantizerD::NearestIndex(*row, t.m), t.index) << t.m;
    // Not a number quantises to 0 instead of an undefined conversion.
    QuantizerState<double> s;
    double e = std::nan("");
    double step = 1;
    EXPECT_EQ(d.q->QuantizeWithStep(e, step, s), 0);
}

TEST(QuantiserSteps, DequantiseStepAndPower) {
    Built<double> d(0);
    QuantizerState<double> s;
    s.power = 1.0;
    double step = 0.5;
    // Linear symbols keep the step, companded ones widen it to their interval.
    EXPECT_EQ(d.q->Dequantize(3, step, s), 1.5);
    EXPECT_EQ(step, 0.5);
    EXPECT_EQ(s.power, 1.5 * 0.1 * 1.5 + 0.9);
    step = 0.5;
    EXPECT_EQ(d.q->Dequantize(-5, step, s), -6.049199999999999 * 0.5);
    EXPECT_EQ(step, (6.049199999999999 - static_cast<double>(static_cast<float>(4.26))) * 0.5);
    // A residual of 0 leaves power x 0.9 (x 0.97 in float).
    Built<float> f(0);
    QuantizerState<float> sf{1.0f, 0.0f, 0};
    float ef = 0.0f;
    float stepf = 1.0f;
    EXPECT_EQ(f.q->QuantizeAdaptive(ef, stepf, sf), 0);
    EXPECT_EQ(stepf, 0x1p-15f);  // factor 0: the minimum step
    EXPECT_EQ(sf.power, 0.97f);

    EXPECT_EQ(ThirdChannelStep(1.0, 2.0), 2.0 / 1.414199948310852);
    EXPECT_EQ(ThirdChannelStep(0.001, 0.002), 0.02);
    EXPECT_EQ(ThirdChannelStep(2.0f, 1.0f), 2.0f / 1.4142f);
}

TEST(QuantiserRate, FastExp2) {
    EXPECT_EQ(fast_exp2(0.0), 1.0);
    EXPECT_EQ(fast_exp2(-0.5), std::sqrt(0.5));
    EXPECT_EQ(fast_exp2(1.5), 2 * std::sqrt(2.0));
    EXPECT_EQ(fast_exp2(0.0f), 1.0f);
    EXPECT_EQ(fast_exp2(1.5f), 2.0f * static_cast<float>(std::sqrt(2.0)));
    EXPECT_EQ(fast_exp2(-3.0), 0.125);
    for (double x = -20; x < 20; x += 0.37) EXPECT_NEAR(fast_exp2(x) / std::exp2(x), 1.0, 3e-5) << x;
    // Arguments beyond the table's range are held, never undefined shifts.
    EXPECT_NEAR(fast_exp2(1000.0) / std::exp2(30.99), 1.0, 3e-5);
    EXPECT_GT(fast_exp2(-1000.0f), 0.0f);
}

TEST(QuantiserRate, RateControlMovesTheFactor) {
    Built<double> d(0);
    const struct { int64_t used, budget; uint64_t symbols; float rms; double factor, expected; } cases[] = {
        {1000, 1000, 100, 0.1f, 0.5, 0.5},      // on budget: unchanged
        {1100, 1000, 100, 0.1f, 0.5, 1.0},      // 2^1
        {0, 1000, 100, 0.1f, 0.5, 0.375},       // far below: at most 25 % down
        {1300, 1000, 100, 0.1f, 0.5, 5.0},      // d = 8: each unit above 6 counts twice, e = 10
        {1000, 1000, 0, 0.1f, 0.5, 0.5},        // no symbols: no change
        {1000, 1000, 100, 0.1f, 0.0, 0x1p-15},  // rises to the floor
    };
    for (const auto& c : cases) {
        QuantizerState<double> s{0.25, c.factor, 0};
        d.q->RateControl(c.used, c.budget, c.symbols, s, c.rms);
        EXPECT_EQ(s.factor, c.expected) << c.used << " " << c.budget;
    }
    // d = 7 (up to the table's interpolation): each unit above 6 counts
    // twice, e = 8.
    QuantizerState<double> seven{0.25, 0.5, 0};
    d.q->RateControl(1000 + 2807, 1000, 1000, seven, 0.1f);  // 2^2.807 = 6.998
    EXPECT_NEAR(seven.factor, 0.5 * 8, 0.5 * 0.01);
    // Near silence with the step already at its minimum: nothing moves.
    QuantizerState<double> quiet{0.0, 0.5, 0};
    d.q->RateControl(0, 1000, 100, quiet, 0.00001f);
    EXPECT_EQ(quiet.factor, 0.5);
}

TEST(QuantiserReset, SnapshotAndConfigureRate) {
    const struct { double power, factor; uint8_t b0, b1; } cases[] = {
        {1.0, 2.0, 255, 255}, {4.0, 4.0, 255, 255}, {0.0, 0.0, 0, 0}, {-1.0, -1.0, 0, 0}, {0.25, 0.5, 127, 127},
    };
    for (const auto& c : cases) {
        QuantizerState<double> s{c.power, c.factor, 0};
        uint8_t b[2];
        s.Snapshot(b);
        EXPECT_EQ(b[0], c.b0);
        EXPECT_EQ(b[1], c.b1);
        EXPECT_EQ(s.power, (b[0] / 255.0) * (b[0] / 255.0));
        EXPECT_EQ(s.factor, 2 * ((b[1] / 255.0) * (b[1] / 255.0)));
    }
    QuantizerState<float> nan{std::nanf(""), std::nanf(""), 0};
    uint8_t b[2];
    nan.Snapshot(b);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);

    const struct { int32_t rate; uint64_t row; } rows[] = {
        {128, 0}, {199, 0}, {200, 1}, {263, 1}, {264, 2}, {320, 2}, {328, 3}, {423, 3}, {424, 4},
        {528, 5}, {576, 5}, {616, 6}, {712, 7}, {1000, 7},
    };
    Built<double> d(0);
    Built<float> f(0);
    for (const auto& r : rows) {
        QuantizerState<double> s;
        d.q->ConfigureRate(r.rate, s);
        EXPECT_EQ(s.row, r.row) << r.rate;
        EXPECT_EQ(d.q->RowBits(s), static_cast<int32_t>(r.row) + 5);
        QuantizerState<float> sf;
        f.q->ConfigureRate(r.rate, false, 1, sf);
        EXPECT_EQ(sf.row, r.row);
        EXPECT_GT(f.q->minStepFactor, 0.0f);
        EXPECT_EQ(sf.factor, f.q->minStepFactor);
    }
    // The float coder's floor: at 320 kbit/s h = 4 / 2^(320000/38400/2 - 0.35).
    QuantizerState<float> sf;
    f.q->ConfigureRate(320, true, 3, sf);
    EXPECT_NEAR(f.q->minStepFactor, 4.0 / std::exp2(320000.0 / 38400 / 2 - 0.35), 1e-4);
    EXPECT_EQ(f.q->minStep, 3 * 0x1p-15f);
    // Below 320 kbit/s the floor is raised by the rate's cubic correction (and,
    // with the option flag, a little more).
    for (const bool option : {false, true}) {
        QuantizerState<float> low;
        f.q->ConfigureRate(256, option, 1, low);
        const double a = 256;
        double m = 1 + ((-3.25849e-6 * a * a * a + 0.00291719 * a * a - 0.872836 * a + 90.35299682617188) -
                        1.016270637512207) / 100;
        if (option) m += (a - 77) * 0.065 / 211;
        const double h = 4.0 / std::exp2(256000.0 / 38400 / 2 - 0.35) * m;
        EXPECT_NEAR(f.q->minStepFactor / h, 1.0, 1e-4) << option;
        // The float coder's rate control keeps the factor at this floor.
        QuantizerState<float> s{0.01f, f.q->minStepFactor, 1};
        f.q->RateControl(0, 100000, 1000, s, 0.5f);
        EXPECT_EQ(s.factor, f.q->minStepFactor);
    }
    // A factor above the floor is kept.
    QuantizerState<float> high{0.0f, 1.5f, 0};
    f.q->ConfigureRate(320, false, 3, high);
    EXPECT_EQ(high.factor, 1.5f);
    EXPECT_EQ(f.q->minStep, 0x1p-15f);
}

}  // namespace
}  // namespace nimbrel
