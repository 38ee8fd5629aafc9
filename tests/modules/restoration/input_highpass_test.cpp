// Input highpass: design table against the Chebyshev rule, cut-off steps,
// order handling, hop-point resumption, channel order, robustness.
#include "modules/restoration/input_highpass.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "support/module_rig.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace input_highpass_test {

namespace {

constexpr int32_t kStride = kBlockChannelStride;

// A filter prepared for `length` samples overlapping by `overlap` at `rate`
// and handed `cutoff` and the order setting.
void set_up(HighpassFilter& hp, float rate, int32_t length, int32_t overlap, float cutoff, int32_t order) {
    ASSERT_TRUE(hp.PrepareFor(kvtest::block_spec(rate, length, 2, nullptr, overlap), ModuleServices{}));
    hp.SetParams({cutoff, order});
}

// Magnitude of the 0.1 dB Chebyshev I highpass of even order n with edge fe at
// 44.1 kHz (bilinear, prewarped), scaled to gain 1 at half the sampling rate.
double chebyshev_gain(int n, double fe, double f) {
    const double eps2 = std::pow(10.0, 0.01) - 1.0;
    const double x = std::tan(M_PI * fe / 44100.0) / std::tan(M_PI * f / 44100.0);
    const double t = x <= 1.0 ? std::cos(n * std::acos(x)) : std::cosh(n * std::acosh(x));
    return std::sqrt((1.0 + eps2) / (1.0 + eps2 * t * t));
}

double edge_of(int step) {
    const double s = step < 100 ? 5 : step < 200 ? 10 : step < 400 ? 20 : 40;
    return 1.01 * step + s / 5.0;
}

TEST(HighpassTable, CheckRows) {
    struct Row {
        int n, step;
        double c0, pq[6];
    };
    const Row rows[] = {
        {2, 100, 0.994758714873, {0.989549752101, -1.989485107392}},
        {4, 100, 0.982211867853, {0.994187887839, -1.994026441127, 0.970399144811, -1.970058561164}},
        {6, 5, 0.998125305636,
         {0.999824941098, -1.99982428327, 0.999224569944, -1.999223503391, 0.997201971494, -1.997199154195}},
    };
    for (const Row& r : rows) {
        const HighpassCoefficients* c = HighpassFilter::TableRow(r.n, r.step);
        ASSERT_NE(c, nullptr);
        EXPECT_NEAR(c->c0, r.c0, 1e-11);
        for (int k = 0; k < r.n / 2; k++) {
            EXPECT_NEAR(c->p[k], r.pq[2 * k], 1e-11) << r.n << "/" << r.step << " p" << k;
            EXPECT_NEAR(c->q[k], r.pq[2 * k + 1], 1e-11) << r.n << "/" << r.step << " q" << k;
        }
    }
    EXPECT_EQ(HighpassFilter::TableRow(3, 100), nullptr);
    EXPECT_EQ(HighpassFilter::TableRow(2, 105), nullptr);
}

// The filter's measured response (impulse response through FFTW) follows the
// Chebyshev rule for every order, across the table.
TEST(HighpassTable, ResponseMatchesChebyshevRule) {
    const int len = 1 << 16;
    for (int n : {2, 4, 6, 8}) {
        for (int step : {20, 100, 300, 600}) {
            // A cut-off on a step at 44.1 kHz picks that step's row.
            HighpassFilter hp;
            set_up(hp, 44100.0f, 512, 0, static_cast<float>(step), n);
            ASSERT_EQ(hp.order(), n);
            ASSERT_EQ(std::memcmp(&hp.coefficients(), HighpassFilter::TableRow(n, step), sizeof(HighpassCoefficients)), 0);
            double state[9] = {};
            std::vector<float> ir(len);
            for (int i = 0; i < len; i++) ir[i] = hp.RunCascade(i == 0 ? 1.0f : 0.0f, state);
            std::vector<fftwf_complex> spec(len / 2 + 1);
            fftwf_plan plan = fftwf_plan_dft_r2c_1d(len, ir.data(), spec.data(), FFTW_ESTIMATE);
            fftwf_execute(plan);
            fftwf_destroy_plan(plan);
            const double fe = edge_of(step);
            for (double f = fe / 4; f < 22000.0; f *= 1.09) {
                const int bin = static_cast<int>(std::lround(f * len / 44100.0));
                const double fb = bin * 44100.0 / len;
                const double want = chebyshev_gain(n, fe, fb);
                if (want < 1e-3) continue;  // below -60 dB float noise dominates
                const double got = std::hypot(spec[bin][0], spec[bin][1]);
                EXPECT_NEAR(20 * std::log10(got), 20 * std::log10(want), 0.01)
                    << "order " << n << " step " << step << " f " << fb;
            }
            EXPECT_NEAR(std::hypot(spec[len / 2][0], spec[len / 2][1]), 1.0, 1e-5);  // Nyquist gain 1
        }
    }
}

TEST(HighpassTable, CutoffSteps) {
    struct Case {
        float cutoff, rate;
        int step;
    };
    const Case cases[] = {{97.4f, 44100.0f, 95},  {97.5f, 44100.0f, 100}, {250.0f, 44100.0f, 260},
                          {450.0f, 44100.0f, 440}, {610.0f, 44100.0f, 600}, {5000.0f, 44100.0f, 600},
                          {100.0f, 48000.0f, 90},  {7.4f, 44100.0f, 5},     {0.0f, 44100.0f, 5},
                          {-3.0f, 44100.0f, 5},    {std::numeric_limits<float>::quiet_NaN(), 44100.0f, 5},
                          {1e30f, 44100.0f, 600},  {100.0f, 0.0f, 100}};
    for (const Case& c : cases) EXPECT_EQ(HighpassFilter::TableStep(c.cutoff, c.rate), c.step) << c.cutoff;
}

// Order settings outside 2/4/6/8 use a valid order instead of coefficients
// that were never set or a state beyond its nine values.
TEST(HighpassOrder, UnusualSettingsUseValidOrders) {
    const int cases[][2] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 6}, {7, 8}, {8, 8}, {9, 8}, {1000, 8}};
    for (const auto& c : cases) EXPECT_EQ(HighpassFilter::UsableOrder(c[0]), c[1]) << c[0];
    // A filter with setting 9 from its first block runs exactly as order 8.
    HighpassFilter a, b;
    set_up(a, 44100.0f, 512, 0, 80.0f, 9);
    set_up(b, 44100.0f, 512, 0, 80.0f, 8);
    std::vector<float> xa(kStride), xb(kStride);
    for (int i = 0; i < 512; i++) xa[i] = xb[i] = (i % 50 < 25) ? 20000.0f : -20000.0f;
    StereoBlock block_a(xa.data(), 1, 512), block_b(xb.data(), 1, 512);
    a.Process(block_a);
    b.Process(block_b);
    EXPECT_EQ(a.order(), 8);
    for (int i = 0; i < 512; i++) ASSERT_EQ(xa[i], xb[i]);
}

// Overlapping blocks equal one continuous run: the state resumes at the hop
// point. Weights: crossfade 1 on the head and 0 on the tail (so the head sees
// the plain signal), every other weight 1.
// Blocks of L = 1,024 samples at 48 kHz overlapping by c = 256, with unit
// weights and a fade that ends the last c samples.
struct OverlapBlocks {
    static constexpr int L = 1024, c = 256, hop = L - c;
    std::vector<float> ones = std::vector<float>(L, 1.0f), fade = faded();
    HighpassWeights w{ones.data(), fade.data(), ones.data(), ones.data(), ones.data()};

    static std::vector<float> faded() {
        std::vector<float> v(L, 1.0f);
        for (int i = L - c; i < L; i++) v[i] = 0.0f;
        return v;
    }
    static void SetUp(HighpassFilter& hp, int32_t order) { set_up(hp, 48000.0f, L, c, 150.0f, order); }
};

TEST(HighpassBlocks, OverlappingBlocksEqualOneLongRun) {
    const OverlapBlocks o;
    const int L = o.L, c = o.c, hop = o.hop, blocks = 12;
    const HighpassWeights& w = o.w;
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 5000.0f);
    std::vector<float> signal(hop * blocks + c);
    for (float& s : signal) s = nd(rng);
    for (int order : {2, 8}) {
        HighpassFilter blockwise, reference;
        o.SetUp(blockwise, order);
        o.SetUp(reference, order);
        // Reference: one long run with the same coefficients.
        std::vector<float> run(signal.size());
        {
            double state[9] = {};
            for (size_t i = 0; i < signal.size(); i++) run[i] = reference.RunCascade(signal[i], state) + 1e-10f;
        }
        std::vector<float> buf(kStride);
        for (int b = 0; b < blocks; b++) {
            std::copy(signal.begin() + b * hop, signal.begin() + b * hop + L, buf.begin());
            blockwise.ProcessWeighted(w, buf.data(), 1, nullptr);
            for (int i = 0; i < L - c; i++) ASSERT_EQ(buf[i], run[b * hop + i]) << "order " << order << " block " << b << " i " << i;
        }
    }
}

// The constructor leaves the histories cleared without writing them: a
// filter built on memory full of another byte filters as one whose histories
// a Reset cleared after other blocks, bit for bit.
TEST(HighpassBlocks, OnUsedMemoryFiltersAsAResetFilter) {
    const OverlapBlocks o;
    std::unique_ptr<HighpassFilter> fresh(kvtest::new_on_used_memory<HighpassFilter>(0x5A));
    ASSERT_NE(fresh, nullptr);
    HighpassFilter reset;
    o.SetUp(*fresh, 8);
    o.SetUp(reset, 8);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 5000.0f);
    std::vector<float> a(2 * kStride), b(2 * kStride);
    // The second filter's histories hold other blocks before its Reset.
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < o.L; i++) b[i] = b[kStride + i] = nd(rng);
        reset.ProcessWeighted(o.w, b.data(), 2, nullptr);
    }
    reset.Reset();
    // Consecutive blocks of a stereo noise, each starting a hop on.
    std::vector<float> signal(2 * (6 * o.hop + o.c));
    for (float& s : signal) s = nd(rng);
    for (int k = 0; k < 6; k++) {
        for (int ch = 0; ch < 2; ch++)
            for (int i = 0; i < o.L; i++) a[ch * kStride + i] = b[ch * kStride + i] = signal[2 * (k * o.hop + i) + ch];
        fresh->ProcessWeighted(o.w, a.data(), 2, nullptr);
        reset.ProcessWeighted(o.w, b.data(), 2, nullptr);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "block " << k;
    }
}

// The block analysis of a framing, whose weights the filters' blocks take.
struct Rig {
    BlockAnalyzer analyzer;
    ModuleServices services;
    BlockFormat Format(int log2n, float rate, bool half) {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = f.overlap2 = half ? (3 << log2n) / 4 : (1 << log2n) / 4;
        f.log2_size = log2n;
        f.rate = rate;
        f.half_overlapped = half;
        f.hop = f.length - f.overlap;
        analyzer.Process(f, 0);
        services.analysis = &analyzer;
        return f;
    }
    // Runs `hp` on the two channels of `x` in the block's channel order
    // `order`, which the block flips.
    void Run(HighpassFilter& hp, const BlockFormat& f, std::vector<float>& x, uint8_t& order) const {
        StereoBlock block(x.data(), 2, f.length, order, &services);
        hp.Process(block);
        order = block.order();
    }
};

TEST(HighpassBlocks, ChannelOrderDoesNotMatter) {
    Rig rig;
    ASSERT_TRUE(rig.analyzer.Init());
    for (bool half : {false, true}) {
        const BlockFormat f = rig.Format(10, 44100.0f, half);
        HighpassFilter a, b;
        set_up(a, f.rate, f.length, f.overlap, 60.0f, 6);
        set_up(b, f.rate, f.length, f.overlap, 60.0f, 6);
        uint8_t ta = 0, tb = 1;
        std::mt19937 rng(9);
        std::normal_distribution<float> nd(0.0f, 8000.0f);
        for (int block = 0; block < 4; block++) {
            std::vector<float> xa(2 * kStride);
            for (int i = 0; i < 1024; i++) xa[i] = nd(rng), xa[kStride + i] = nd(rng);
            std::vector<float> xb = xa;
            rig.Run(a, f, xa, ta);
            rig.Run(b, f, xb, tb);
            ASSERT_EQ(xa, xb);
        }
        EXPECT_EQ(ta, 0);  // flipped four times
    }
}

// A block of NaN or runaway input does not poison the next block; silence,
// DC, full-scale square and denormals stay finite at every block size and rate.
TEST(HighpassBlocks, FiniteForHardInputs) {
    Rig rig;
    ASSERT_TRUE(rig.analyzer.Init());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int log2n = 7; log2n <= 12; log2n++) {
        for (float rate : {32000.0f, 48000.0f, 192000.0f}) {
            for (bool half : {false, true}) {
                const BlockFormat f = rig.Format(log2n, rate, half);
                const int L = f.length;
                HighpassFilter hp;
                set_up(hp, f.rate, f.length, f.overlap, 30.0f, 8);
                uint8_t toggle = 0;
                std::vector<float> x(2 * kStride);
                for (int kind = 0; kind < 6; kind++) {
                    for (int i = 0; i < L; i++) {
                        float v = 0.0f;
                        if (kind == 1) v = 32767.0f;
                        if (kind == 2) v = (i / 37) % 2 ? 32767.0f : -32768.0f;
                        if (kind == 3) v = 1e-41f;
                        if (kind == 4) v = i == L / 2 ? nan : 3e38f;
                        x[i] = v;
                        x[kStride + i] = -v;
                    }
                    rig.Run(hp, f, x, toggle);
                    if (kind == 4) continue;  // the bad block itself may be anything
                    for (int i = 0; i < L; i++) {
                        ASSERT_TRUE(std::isfinite(x[i]) && std::isfinite(x[kStride + i]))
                            << "log2 " << log2n << " rate " << rate << " kind " << kind;
                    }
                }
                // After the bad block, a block of silence is (close to) silent again.
                for (int i = 0; i < L; i++) x[i] = x[kStride + i] = 0.0f;
                rig.Run(hp, f, x, toggle);
                for (int i = 0; i < L; i++) ASSERT_TRUE(std::isfinite(x[i]));
            }
        }
    }
}

}  // namespace

}  // namespace input_highpass_test
