// Dequantizer: iteration plan, cell constraint, spectral floor, channel
// threading, weight cache, robustness, and an end-to-end restoration of
// sox-requantised audio against the undamaged original.
#include "modules/restoration/dequantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/channel_thread.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/simd4.h"
#include "support/test_support.h"
#include "support/dequantizer_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace dequantizer_test {

namespace {

constexpr int32_t kStride = kBlockChannelStride;

class DequantizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    kvtest::PoolHolder pool;
    std::vector<float> scratch = std::vector<float>(2 * kStride);
    std::vector<float> memory[2] = {std::vector<float>(1 << 13), std::vector<float>(1 << 13)};
    FftBufferPair pairs[2] = {{nullptr, memory[0].data()}, {nullptr, memory[1].data()}};

    BlockFormat Format(int log2n) {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = f.overlap2 = 0;
        f.log2_size = log2n;
        f.rate = 48000.0f;
        f.half_overlapped = 0;
        f.hop = f.length;
        f.pool = pool.pool;
        return f;
    }
};

std::vector<float> noise(int n, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(DequantizerPlan, IterationCounts) {
    struct Case {
        float q, v, s;
        int k;
        float sigma;
    };
    const Case cases[] = {
        {0.8f, 0.71f, 1.0f, 4, 1 + 0.71f + 0.5041f + 0.357911f + 0.254117f + 0.180423f},
        {0.0f, 0.71f, 1.0f, 0, 1.71f},
        {0.0f, 1.0f, 1.0f, 0, 2.0f},
        {0.5f, 0.0f, 2.0f, 0, 1.0f},
        {1.0f, 0.71f, 1.0f, 40, -1.0f},
        {0.8f, 1.0f, 1.0f, 40, 42.0f},
        {0.8f, 1.5f, 1.0f, 40, -1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.71f, 1.0f, 40, -1.0f},
    };
    for (const Case& c : cases) {
        const DequantizerPlan p = dequantizer_plan(c.q, c.v, c.s);
        EXPECT_EQ(p.k, c.k) << "q " << c.q << " v " << c.v;
        if (c.sigma > 0) {
            EXPECT_NEAR(p.threshold_scale, c.s / c.sigma, 1e-5f) << "q " << c.q << " v " << c.v;
        }
        EXPECT_TRUE(std::isfinite(p.threshold_scale));
    }
}

// The spectral step never shrinks a bin below its input magnitude minus the
// largest reduction; with reduction 0 no bin falls below its input.
TEST(DequantizerSpectralStep, ZeroReductionKeepsInputMagnitudes) {
    const int n = 512;
    std::vector<float> X(n + 2), Y(n + 2);
    const auto a = noise(n + 2, 1, 3000.0f), b = noise(n + 2, 2, 3000.0f);
    for (int i = 0; i < n + 2; i++) X[i] = a[i], Y[i] = b[i];
    X[1] = X[n + 1] = Y[1] = Y[n + 1] = 0.0f;
    for (bool fast : {false, true}) {
        std::vector<float> x = X, y = Y;
        if (fast) {
            DequantizerCore::WeightBins(n, y.data(), x.data(), 1e9f, 0.0f, true);
        } else {
            DequantizerCore::SpectralFloor(n, y.data(), x.data(), 1e9f, 0.0f);
        }
        for (int m = fast ? 0 : 1; m <= n / 2; m++) {
            const float xm = std::hypot(X[2 * m], X[2 * m + 1]);
            const float ym = std::hypot(y[2 * m], y[2 * m + 1]);
            EXPECT_GE(ym, xm * (fast ? 0.985f : 0.99999f)) << "bin " << m << (fast ? " fast" : " exact");
        }
        if (!fast) {
            EXPECT_EQ(y[0], Y[0]);  // DC passes the exact step unchanged
        }
    }
}

// The estimate spectral step: its four-lane build equals the lane-by-lane twin
// and the per-bin estimate formula bit for bit (on the first iteration, which
// stores the estimated |X| over X, and on a later one), Nyquist bin included.
TEST(DequantizerSpectralStep, WeightBinsTwinsAgreeBitForBit) {
    const int n = 256;
    const auto a = noise(n + 2, 3, 3000.0f), b = noise(n + 2, 4, 3000.0f);
    std::vector<float> X(a), Y(b);
    X[1] = X[n + 1] = Y[1] = Y[n + 1] = 0.0f;
    Y[4] = Y[5] = 0.0f;  // a silent bin
    const float t = 900.0f, red = 1500.0f;
    std::vector<float> xv = X, yv = Y, xg = X, yg = Y;
    for (int iter = 0; iter < 2; iter++) {
        const bool first = iter == 0;
        std::vector<float> xr = xv, yr = yv;
        DequantizerCore::WeightBins(n, yv.data(), xv.data(), t, red, first);
        restore_lanes::weight_bins4<Simd4Generic>(yg.data(), xg.data(), n / 8, t, red, first);
        for (int m = 0; m <= n / 2; m++) {
            float* x = xr.data() + 2 * m;
            float* y = yr.data() + 2 * m;
            if (first) {
                const float xm = reciprocal_estimate(
                    reciprocal_sqrt_estimate(max_num(x[0] * x[0] + x[1] * x[1], 1e-10f)));
                x[0] = x[1] = xm;
            }
            const float ym =
                reciprocal_estimate(reciprocal_sqrt_estimate(max_num(y[0] * y[0] + y[1] * y[1], 1e-10f)));
            const float r0 = reciprocal_estimate(ym);
            const float g = max_num(max_num(0.0f, x[0] - red), ym - t) * (r0 * reciprocal_step(ym, r0));
            ASSERT_EQ(yv[2 * m], y[0] * g) << m;
            ASSERT_EQ(yv[2 * m + 1], y[1] * g) << m;
            ASSERT_EQ(xv[2 * m], x[0]) << m;
            if (m < n / 2) {
                ASSERT_EQ(yg[2 * m], yv[2 * m]) << m;
                ASSERT_EQ(yg[2 * m + 1], yv[2 * m + 1]) << m;
                ASSERT_EQ(xg[2 * m + 1], xv[2 * m + 1]) << m;
            }
        }
        yg[n] = yv[n];  // the lane twin covers bins 0 .. n/2 - 1
        yg[n + 1] = yv[n + 1];
    }
}

// The four-lane projection (with the 1/n scaling folded in) equals scaling
// then the scalar clamp, NaN samples included (they end at the cell's top).
TEST(DequantizerProjection, FourLaneTwinsAgree) {
    const int n = 64;
    const auto p = noise(n, 5, 100.0f), y = noise(n, 6, 6400.0f);
    std::vector<float> r(n), yy(y);
    for (int j = 0; j < n; j++) r[j] = 0.25f + 0.01f * j;
    yy[3] = std::numeric_limits<float>::quiet_NaN();
    const float G = 8.0f, scale = 1.0f / 64.0f;
    std::vector<float> qv(n), qg(n);
    restore_lanes::project4<Simd4Native>(n, p.data(), r.data(), yy.data(), qv.data(), G, scale);
    restore_lanes::project4<Simd4Generic>(n, p.data(), r.data(), yy.data(), qg.data(), G, scale);
    for (int j = 0; j < n; j++) {
        const float span = G * r[j];
        const float lo = p[j] - span, hi = p[j] + span;
        const float v0 = yy[j] * scale;
        float v = v0 < hi ? v0 : hi;
        v = v > lo ? v : lo;
        ASSERT_EQ(qv[j], v) << j;
        ASSERT_EQ(qg[j], v) << j;
        EXPECT_LE(qv[j], hi);
        EXPECT_GE(qv[j], lo);
    }
    EXPECT_EQ(qv[3], p[3] + G * r[3]);
}

// Every sample of the whole-block pass stays within G x W[j] of its input.
TEST_F(DequantizerTest, WholeBlockStaysInWeightedCell) {
    auto dq = std::make_unique<Dequantizer>(nullptr, Dequantizer::kJobCode);
    DequantizerCore& core = inside(dq).cores[0];
    core.SetSizeFields(11);
    core.AttachFftBuffers(&pairs[0]);
    const int n = 2048;
    auto w = noise(n, 5, 1.0f);
    for (float& v : w) v = std::fabs(v) > 1.0f ? 1.0f : std::fabs(v);
    const auto in = noise(n, 6, 8000.0f);
    std::vector<float> out(n), acc(kStride);
    core.weights = w.data();
    core.weight_sum = 1000.0f;
    core.word_length = 8.0f;
    core.sizes = 0;
    core.threshold_scale = 0.3f;
    for (int k : {0, 4}) {
        core.Process(scratch.data(), in.data(), out.data(), k, acc.data());
        double moved = 0;
        for (int j = 0; j < n; j++) {
            ASSERT_LE(std::fabs(out[j] - in[j]), 128.0f * w[j] * 1.0001f + 1e-3f) << j;
            moved += std::fabs(out[j] - in[j]);
        }
        EXPECT_GT(moved, 0.0);
    }
}

// Channel thread or not, one or two channels: the same result; one channel
// posts no job and leaves channel 1's buffer alone.
TEST_F(DequantizerTest, ChannelThreadRunEqualsSingleThreadRun) {
    DequantizerSettings s;
    s.bits = 10.0f;
    auto a = std::make_unique<Dequantizer>(&s, Dequantizer::kJobCode);
    auto b = std::make_unique<Dequantizer>(&s, Dequantizer::kJobCode);
    DequantizerWork wa, wb;
    kvtest::ThreadJobs jobs;
    const BlockFormat f = Format(11);
    std::vector<float> xa(2 * kStride), xb;
    const auto l = noise(2048, 7, 6000.0f), r = noise(2048, 8, 6000.0f);
    for (int i = 0; i < 2048; i++) xa[i] = std::round(l[i] / 64) * 64, xa[kStride + i] = std::round(r[i] / 64) * 64;
    xb = xa;
    a->ProcessFramed(&wa, pairs, &jobs, f, scratch.data(), xa.data(), 2);
    ASSERT_EQ(jobs.codes.size(), 1u);
    EXPECT_EQ(jobs.codes[0], 50);
    wb.use_channel_thread = false;
    b->ProcessFramed(&wb, pairs, &jobs, f, scratch.data(), xb.data(), 2);
    EXPECT_EQ(jobs.codes.size(), 1u);
    EXPECT_EQ(xa, xb);

    std::vector<float> xc(2 * kStride, 777.0f);
    for (int i = 0; i < 2048; i++) xc[i] = xb[i];
    std::copy(xa.begin(), xa.begin() + 2048, xc.begin());
    std::vector<float> one(2 * kStride, 777.0f);
    for (int i = 0; i < 2048; i++) one[i] = std::round(l[i] / 64) * 64;
    a->ProcessFramed(&wa, pairs, &jobs, f, scratch.data(), one.data(), 1);
    EXPECT_EQ(jobs.codes.size(), 1u);
    for (int i = 0; i < 2048; i++) ASSERT_EQ(one[i], xa[i]);
    for (int i = kStride; i < 2 * kStride; i++) ASSERT_EQ(one[i], 777.0f);
}

// The window-weight cache follows every weight, not just the first one: a
// core that saw other weights (same size, same first weight) gives the same
// result as a fresh core.
TEST_F(DequantizerTest, WeightCacheFollowsAllWeights) {
    auto used = std::make_unique<Dequantizer>(nullptr, Dequantizer::kJobCode);
    auto fresh = std::make_unique<Dequantizer>(nullptr, Dequantizer::kJobCode);
    const int n = 2048;
    std::vector<float> w1(n, 1.0f), w2(n, 1.0f);
    for (int i = 1; i < n; i++) w2[i] = 0.2f + 0.8f * std::fabs(std::sin(i * 0.003f));
    const auto in = noise(n, 9, 5000.0f);
    std::vector<float> o1(n), o2(n), acc(kStride);
    for (Dequantizer* d : {used.get(), fresh.get()}) {
        inside(d).cores[0].SetSizeFields(11);
        inside(d).cores[0].word_length = 8.0f;
        inside(d).cores[0].threshold_scale = 0.3f;
        inside(d).cores[0].weight_sum = 1500.0f;
    }
    inside(used).cores[0].weights = w1.data();
    inside(used).cores[0].Process(scratch.data(), in.data(), o1.data(), 2, acc.data());
    inside(used).cores[0].weights = w2.data();
    inside(used).cores[0].Process(scratch.data(), in.data(), o1.data(), 2, acc.data());
    inside(fresh).cores[0].weights = w2.data();
    inside(fresh).cores[0].Process(scratch.data(), in.data(), o2.data(), 2, acc.data());
    EXPECT_EQ(o1, o2);
}

// Edge blend: a block that starts and ends at 0 keeps its weights; a block
// with negative peaks is judged by magnitude.
TEST_F(DequantizerTest, EdgeBlendWithSilentEdgesChangesNothing) {
    auto a = std::make_unique<Dequantizer>(nullptr, Dequantizer::kJobCode);
    auto b = std::make_unique<Dequantizer>(nullptr, Dequantizer::kJobCode);
    DequantizerWork wa, wb;
    wb.edge_blend = true;
    const BlockFormat f = Format(10);
    std::vector<float> x(kStride);
    const auto v = noise(1024, 10, 5000.0f);
    for (int i = 1; i < 1023; i++) x[i] = std::round(v[i] / 256) * 256;
    std::vector<float> y = x;
    a->ProcessFramed(&wa, pairs, nullptr, f, scratch.data(), x.data(), 1);
    b->ProcessFramed(&wb, pairs, nullptr, f, scratch.data(), y.data(), 1);
    EXPECT_EQ(x, y);
}

// Silence, DC, full-scale square and denormals give finite output for every
// block size 2^7 .. 2^12 with the block's window record, with and without the
// windowed-block and edge-blend flags, in both spectral-step forms.
TEST_F(DequantizerTest, FiniteForHardInputs) {
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    auto dq = std::make_unique<Dequantizer>(nullptr, Dequantizer::kJobCode);
    DequantizerWork work;
    for (bool fast : {true, false}) {
        set_optimised_path(fast);
        for (int log2n = 7; log2n <= 12; log2n++) {
            BlockFormat f = Format(log2n);
            f.overlap = f.overlap2 = f.length / 4;
            f.hop = f.length - f.overlap;
            analyzer.Process(f, 0);
            f.analyzer = &analyzer;
            for (int flags = 0; flags < 4; flags++) {
                work.windowed_block = flags & 1;
                work.edge_blend = flags & 2;
                for (int kind = 0; kind < 4; kind++) {
                    std::vector<float> x(2 * kStride);
                    for (int i = 0; i < f.length; i++) {
                        float v = 0.0f;
                        if (kind == 1) v = 32767.0f;
                        if (kind == 2) v = (i / 29) % 2 ? 32767.0f : -32768.0f;
                        if (kind == 3) v = (i % 2 ? 1e-41f : -1e-42f);
                        x[i] = v;
                        x[kStride + i] = -v;
                    }
                    dq->ProcessFramed(&work, pairs, nullptr, f, scratch.data(), x.data(), 2);
                    for (int i = 0; i < f.length; i++) {
                        ASSERT_TRUE(std::isfinite(x[i]) && std::isfinite(x[kStride + i]))
                            << "log2 " << log2n << " flags " << flags << " kind " << kind;
                    }
                }
            }
        }
    }
    set_optimised_path(true);
    // All scratch sets were given back.
    for (int i = 0; i < max_ss; i++) ASSERT_EQ(pool.pool->ss_inuse[i], 0);
}

// ---------------------------------------------------------------------------
// End to end against the undamaged original.

std::vector<float> sox_samples(const std::string& command) {
    std::vector<float> out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    int16_t buf[4096];
    size_t got;
    while ((got = fread(buf, sizeof(int16_t), 4096, p)) > 0) {
        for (size_t i = 0; i < got; i++) out.push_back(buf[i]);
    }
    pclose(p);
    return out;
}

// Restores a whole signal block by block (non-overlapping blocks of 4,096,
// unit weights).
std::vector<float> restore_signal(const std::vector<float>& in, float bits, ScratchPool* pool, FftBufferPair* pairs,
                                  float* scratch) {
    DequantizerSettings s;
    s.bits = bits;
    auto dq = std::make_unique<Dequantizer>(&s, Dequantizer::kJobCode);
    DequantizerWork work;
    BlockFormat f;
    f.length = 4096;
    f.overlap = f.overlap2 = 0;
    f.log2_size = 12;
    f.rate = 48000.0f;
    f.hop = 4096;
    f.pool = pool;
    std::vector<float> out(in.size());
    std::vector<float> x(2 * kStride);
    for (size_t b = 0; b + 4096 <= in.size(); b += 4096) {
        std::copy(in.begin() + b, in.begin() + b + 4096, x.begin());
        dq->ProcessFramed(&work, pairs, nullptr, f, scratch, x.data(), 1);
        std::copy(x.begin(), x.begin() + 4096, out.begin() + b);
    }
    return out;
}

double error_db(const std::vector<float>& a, const std::vector<float>& ref, const std::vector<float>& signal,
                size_t n) {
    double e = 0, s = 0;
    for (size_t i = 0; i < n; i++) {
        e += (double(a[i]) - ref[i]) * (double(a[i]) - ref[i]);
        s += double(signal[i]) * signal[i];
    }
    return 10 * std::log10(e / s);
}

TEST_F(DequantizerTest, RestoresRequantisedProgramme) {
    if (std::system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
    kvtest::TempDir dir;
    const std::string t4 = dir.file("t4.wav"), orig = dir.file("orig.wav"), q8 = dir.file("q8.wav");
    const std::string raw = " -t raw -e signed -b 16 -";
    ASSERT_EQ(std::system(("sox -R -n -r 48000 -b 16 -c 4 " + t4 +
                           " synth 1.4 sine 220 sine 1250 sine 3300 pinknoise 2>/dev/null && sox " + t4 + " -c 1 " +
                           orig + " remix 1v0.3,2v0.2,3v0.1,4v0.001 && sox -D " + orig + " -b 8 " + q8)
                              .c_str()),
              0);
    const auto original = sox_samples("sox " + orig + raw);
    const auto in8 = sox_samples("sox " + q8 + raw);
    const auto in12 = sox_samples("sox -D " + orig + raw + " vol 0.0625 | sox -D -t raw -r 48000 -e signed -b 16 -c 1 -" +
                                  raw + " vol 16");
    ASSERT_GE(original.size(), 16 * 4096u);
    ASSERT_EQ(in8.size(), original.size());
    ASSERT_EQ(in12.size(), original.size());
    const size_t n = 16 * 4096;

    struct Case {
        const std::vector<float>* in;
        float bits, half_step;
    };
    // Exact spectral step first, then the estimate form. 8 bits must gain at
    // least 2 dB in both; 12 bits must not lose in the exact form (the
    // programme's noise floor lies close to the 12-bit noise, so there is
    // little to win) and may lose at most 2 dB with the estimates.
    for (bool fast : {false, true}) {
        set_optimised_path(fast);
        for (const Case& c : {Case{&in8, 8.0f, 128.0f}, Case{&in12, 12.0f, 8.0f}}) {
            const auto out = restore_signal(*c.in, c.bits, pool.pool, pairs, scratch.data());
            const double before = error_db(*c.in, original, original, n);
            const double after = error_db(out, original, original, n);
            std::printf("[ dequant ] %s %2.0f bits: error %.2f dB -> %.2f dB\n", fast ? "estimate" : "exact",
                        c.bits, before, after);
            if (c.bits == 8.0f) {
                EXPECT_LT(after, before - 2.0);
            }
            if (c.bits == 12.0f) {
                EXPECT_LT(after, before + (fast ? 2.0 : 0.0));
            }
            for (size_t i = 0; i < n; i++) ASSERT_LE(std::fabs(out[i] - (*c.in)[i]), c.half_step * 1.0001f) << i;
        }
        // Undamaged 16-bit input with bits 16 is left nearly alone.
        const auto out16 = restore_signal(original, 16.0f, pool.pool, pairs, scratch.data());
        const double change = error_db(out16, original, original, n);
        std::printf("[ dequant ] %s 16 bits: change %.2f dB\n", fast ? "estimate" : "exact", change);
        EXPECT_LT(change, fast ? -85.0 : -90.0);
    }
    set_optimised_path(true);
}

}  // namespace

}  // namespace dequantizer_test
