// The final clipper stage's spectral limit block: processed blocks held under
// a reference, bin by bin in short frames and over the whole block.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_limit_block_test {

namespace {

constexpr int32_t kStride = kBlockChannelStride;
constexpr float kPi = 3.14159265358979f;

// Magnitude of the DFT of x (n samples, Hann-windowed in double) at bin k,
// relative to the amplitude of a sine at that bin.
double tone_level(const std::vector<float>& x, int32_t n, double freq_bins) {
    std::vector<float> in(n);
    for (int32_t i = 0; i < n; i++) in[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    // A Hann-windowed sine of amplitude a at an integer bin: |X| = a n / 4.
    const int32_t k = static_cast<int32_t>(std::lround(freq_bins));
    double best = 0.0;
    for (int32_t j = k - 1; j <= k + 1; j++) {
        if (j < 0 || j > n / 2) continue;
        best = std::max(best, std::hypot(out[j][0], out[j][1]) * 4.0 / n);
    }
    return best;
}

class SpectralLimitBlock : public ::testing::Test {
protected:
    void SetUp() override {
        fft_setups_acquire();
        settings.SetDefaults();
        stage.reset(Clip2ChStage::Create(&settings, -1, false, true, nullptr, -1));
        ASSERT_NE(stage, nullptr);
        memory = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        fft_work = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        pair = {memory, fft_work};
        processed.assign(2 * kStride, 0.0f);
        reference.assign(2 * kStride, 0.0f);
        work.assign(4200, 0.0f);
    }
    void TearDown() override {
        set_optimised_path(true);
        stage.reset();
        aligned_free(memory);
        aligned_free(fft_work);
        fft_setups_release();
    }
    void Run(int32_t order, bool same_bin, float c, float d, float e, bool floor, int32_t channels,
             bool low_order) {
        stage->ProcessSpectralBlock(&pair, nullptr, order, work.data(), processed.data(), reference.data(),
                                    same_bin, c, d, e, floor, channels, low_order);
    }
    std::vector<float> Channel(const std::vector<float>& b, int32_t c, int32_t n) const {
        return std::vector<float>(b.begin() + c * kStride, b.begin() + c * kStride + n);
    }

    ClipperSettings settings;
    std::unique_ptr<Clip2ChStage> stage;
    float* memory = nullptr;
    float* fft_work = nullptr;
    FftBufferPair pair{};
    std::vector<float> processed, reference, work;
};

void fill_noise(float* x, int32_t n, uint32_t seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    for (int32_t i = 0; i < n; i++) x[i] = u(rng);
}

// A block equal to its reference passes (up to rounding) through every
// route: same-bin and neighbour limits, with and without the harmonic floor,
// both kernel forms, orders 10 to 12, one and two channels.
TEST_F(SpectralLimitBlock, EqualToReferencePassesUnchanged) {
    struct Case {
        int32_t order;
        bool same_bin, floor, fast;
        int32_t channels;
    };
    const Case cases[] = {{10, true, false, true, 1},  {12, true, false, false, 2}, {11, false, false, true, 2},
                          {12, false, true, true, 2}, {12, false, false, false, 1}, {10, false, true, false, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "order " << k.order << " same " << k.same_bin << " floor " << k.floor
                                        << " fast " << k.fast);
        set_optimised_path(k.fast);
        const int32_t n = 1 << k.order;
        for (int32_t c = 0; c < k.channels; c++) fill_noise(processed.data() + c * kStride, n, 7 + c, 0.5f);
        for (int32_t i = 0; i < n; i++) processed[i] += 0.05f;  // some DC
        std::vector<float> input = processed;
        reference = processed;
        Run(k.order, k.same_bin, 1.0f, 1.0f, 1.0f, k.floor, k.channels, false);
        for (int32_t c = 0; c < k.channels; c++)
            for (int32_t i = 0; i < n; i++) ASSERT_NEAR(processed[c * kStride + i], input[c * kStride + i], 2e-4f) << i;
    }
}

// With a channel thread, channel 1 runs there in the second work object
// while channel 0 runs on the caller: every route gives the bits of the
// one-thread form, block after block (the work objects keep nothing between
// the channels or the blocks that the result depends on).
TEST_F(SpectralLimitBlock, ChannelThreadGivesTheOneThreadBits) {
    struct Case {
        int32_t order;
        bool same_bin, floor, fast;
    };
    const Case cases[] = {{12, false, true, true}, {12, false, false, true}, {11, true, false, true},
                          {10, false, true, false}, {12, false, false, false}};
    std::unique_ptr<Clip2ChStage> threaded(Clip2ChStage::Create(&settings, -1, false, true, nullptr, -1));
    ASSERT_NE(threaded, nullptr);
    {
        kvtest::ThreadJobs jobs;
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "order " << k.order << " same " << k.same_bin << " floor " << k.floor
                                            << " fast " << k.fast);
            set_optimised_path(k.fast);
            const int32_t n = 1 << k.order;
            for (int32_t block = 0; block < 3; block++) {
                std::vector<float> x(2 * kStride, 0.0f), r(2 * kStride, 0.0f);
                for (int32_t c = 0; c < 2; c++) {
                    fill_noise(x.data() + c * kStride, n, 11 + 2 * c + 5 * block, 0.9f);
                    fill_noise(r.data() + c * kStride, n, 12 + 2 * c + 5 * block, 0.3f);
                }
                processed = x;
                reference = r;
                Run(k.order, k.same_bin, 1.0f, 1.125f, 1.25f, k.floor, 2, false);
                std::vector<float> x2 = x, r2 = r, work2(4200, 0.0f);
                threaded->ProcessSpectralBlock(&pair, nullptr, k.order, work2.data(), x2.data(), r2.data(),
                                               k.same_bin, 1.0f, 1.125f, 1.25f, k.floor, 2, false, &jobs);
                for (int32_t c = 0; c < 2; c++) {
                    ASSERT_EQ(std::memcmp(x2.data() + c * kStride, processed.data() + c * kStride, sizeof(float) * n), 0)
                        << "block " << block << " channel " << c;
                    ASSERT_EQ(std::memcmp(r2.data() + c * kStride, reference.data() + c * kStride, sizeof(float) * n), 0)
                        << "reference, block " << block << " channel " << c;
                }
                // The block was changed, so the comparison shows work done.
                ASSERT_NE(std::memcmp(x2.data() + kStride, x.data() + kStride, sizeof(float) * n), 0);
            }
        }
        EXPECT_EQ(jobs.posts, 3 * static_cast<int32_t>(std::size(cases)));
        EXPECT_EQ(jobs.runs, jobs.posts);
    }
}

// The DC of a frame is cut to twice the reference's DC level of the frame; a
// DC below that passes.
TEST_F(SpectralLimitBlock, DcIsClampedToTwiceTheReference) {
    const int32_t n = 4096;
    auto mean_after = [&](float dc) {
        for (int32_t i = 0; i < n; i++) {
            reference[i] = 0.01f + 0.2f * std::sin(2 * kPi * 40.5f * i / 256);
            processed[i] = reference[i] - 0.01f + dc;
        }
        Run(12, true, 1.0f, 1.0f, 1.0f, false, 1, false);
        double mean = 0.0;
        for (int32_t i = 512; i < n - 512; i++) mean += processed[i];
        return mean / (n - 1024);
    };
    EXPECT_NEAR(mean_after(0.01f), 0.01, 1e-5);
    const double cut = mean_after(0.21f);
    EXPECT_GT(cut, 0.012);  // about twice the reference's 0.01 after the frame windows
    EXPECT_LT(cut, 0.025);
}

// Against a silent reference every bin below the Nyquist ends near 1e-8 (the
// frames' Nyquist bin is not limited; its window spreads over the top of the
// band, which is left out of the check).
TEST_F(SpectralLimitBlock, SilentReferenceLeavesAlmostNothing) {
    const int32_t n = 4096;
    for (bool fast : {true, false}) {
        set_optimised_path(fast);
        for (int32_t i = 0; i < n; i++)
            processed[i] = 0.4f + 0.5f * std::sin(2 * kPi * 37.3f * i / n) + 0.4f * std::sin(2 * kPi * 1501.7f * i / n);
        std::fill(reference.begin(), reference.end(), 0.0f);
        Run(12, true, 1.0f, 1.0f, 1.0f, false, 1, false);
        std::vector<float> in(processed.begin(), processed.begin() + n);
        std::vector<fftwf_complex> out(n / 2 + 1);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        double peak = 0.0;
        for (int32_t k = 0; k < 3 * n / 8; k++) peak = std::max(peak, (double)std::hypot(out[k][0], out[k][1]));
        EXPECT_LT(peak * 2.0 / n, 1e-6) << "fast " << fast;  // as a sine amplitude: over 110 dB down
    }
}

// Bin by bin: a tone the reference lacks goes, the one it has stays (FFTW).
TEST_F(SpectralLimitBlock, RemovesOnlyWhatTheReferenceLacks) {
    const int32_t n = 4096;
    for (bool same_bin : {true, false}) {
        SCOPED_TRACE(same_bin);
        for (int32_t i = 0; i < n; i++) {
            reference[i] = 0.3f * std::sin(2 * kPi * 100.0f * i / n);
            reference[kStride + i] = reference[i];
            processed[i] = reference[i] + 0.3f * std::sin(2 * kPi * 900.0f * i / n);
            processed[kStride + i] = processed[i];
        }
        Run(12, same_bin, 1.0f, 1.0f, 1.0f, false, 2, false);
        for (int32_t c = 0; c < 2; c++) {
            std::vector<float> out = Channel(processed, c, n);
            EXPECT_NEAR(20 * std::log10(tone_level(out, n, 100) / 0.3), 0.0, 0.5);
            EXPECT_LT(20 * std::log10(tone_level(out, n, 900) / 0.3), -60.0);
        }
    }
}

TEST_F(SpectralLimitBlock, GuardZeroesHugeAndNanSamples) {
    const int32_t n = 1024;
    fill_noise(processed.data(), n, 5, 1.0f);
    processed[100] = 4.5e8f;
    processed[400] = -5e8f;
    processed[700] = 3e8f;
    reference = processed;
    Run(10, true, 1.0f, 1.0f, 1.0f, false, 1, false);
    EXPECT_EQ(processed[100], 0.0f);
    EXPECT_EQ(processed[400], 0.0f);
    EXPECT_NEAR(processed[700], 3e8f, 3e4f);

    // A NaN poisons its frames; the guard leaves zeros, never NaN.
    fill_noise(processed.data(), n, 6, 1.0f);
    processed[500] = std::numeric_limits<float>::quiet_NaN();
    reference = processed;
    Run(10, false, 1.0f, 1.125f, 1.25f, true, 1, false);
    for (int32_t i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(processed[i])) << i;
    EXPECT_EQ(processed[500], 0.0f);
}

// Orders up to 9: nothing at all without the low-order switch; with it a
// guarded round trip.
TEST_F(SpectralLimitBlock, LowOrders) {
    for (int32_t order : {5, 8, 9}) {
        const int32_t n = 1 << order;
        fill_noise(processed.data(), 2 * kStride, 11, 1.0f);
        processed[3] = std::numeric_limits<float>::quiet_NaN();
        std::fill(reference.begin(), reference.end(), 0.0f);
        std::vector<float> input = processed;
        Run(order, false, 1.5f, 1.0f, 2.0f, false, 2, false);
        EXPECT_EQ(0, std::memcmp(processed.data(), input.data(), sizeof(float) * processed.size())) << order;

        processed[3] = 0.25f;
        input = processed;
        Run(order, false, 1.5f, 1.0f, 2.0f, false, 2, true);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++) ASSERT_NEAR(processed[c * kStride + i], input[c * kStride + i], 1e-5f);
    }
    // B variant: below order 10 it returns at once.
    fill_noise(processed.data(), 512, 12, 1.0f);
    std::vector<float> input = processed;
    stage->ProcessSpectralBlockB(&pair, 9, work.data(), processed.data(), reference.data(), true);
    EXPECT_EQ(0, std::memcmp(processed.data(), input.data(), sizeof(float) * 512));
}

// The neighbour-sum mode limits bins 8 .. 63 of each frame by the reference
// around the same bin, and never touches bins 0 .. 7 or 64 .. 128.
TEST_F(SpectralLimitBlock, NeighbourSumModeScalesOnlyBins8To63) {
    const int32_t n = 4096;
    // Frame bins 4, 30 and 90 (frame of 256: block bin = 16 x frame bin).
    auto tone = [&](float frame_bin, int32_t i) { return std::sin(2 * kPi * frame_bin * 16.0f * i / n); };
    for (int32_t i = 0; i < n; i++)
        processed[i] = 0.3f * tone(4.0f, i) + 0.3f * tone(30.0f, i) + 0.3f * tone(90.0f, i);
    std::fill(reference.begin(), reference.end(), 0.0f);
    std::vector<float> input = Channel(processed, 0, n);
    stage->ProcessSpectralBlockB(&pair, 12, work.data(), processed.data(), reference.data(), true);
    std::vector<float> out = Channel(processed, 0, n);
    EXPECT_NEAR(tone_level(out, n, 64), tone_level(input, n, 64), 1e-4);
    EXPECT_NEAR(tone_level(out, n, 1440), tone_level(input, n, 1440), 1e-4);
    EXPECT_LT(tone_level(out, n, 480), 1e-5);

    // A reference next door (frame bin 31) lets bin 30 through; a reference
    // an octave up (bin 60) lets nothing through.
    for (int32_t i = 0; i < n; i++) {
        reference[i] = 0.5f * tone(31.0f, i);
        processed[i] = 0.3f * tone(30.0f, i);
    }
    stage->ProcessSpectralBlockB(&pair, 12, work.data(), processed.data(), reference.data(), true);
    EXPECT_NEAR(tone_level(Channel(processed, 0, n), n, 480), 0.3, 0.01);
    for (int32_t i = 0; i < n; i++) {
        reference[i] = 0.5f * tone(60.0f, i);
        processed[i] = 0.3f * tone(30.0f, i);
    }
    stage->ProcessSpectralBlockB(&pair, 12, work.data(), processed.data(), reference.data(), true);
    EXPECT_LT(tone_level(Channel(processed, 0, n), n, 480), 1e-3);
}

TEST(SpreadHarmonicFloor, RaisesThirdAndFifthHarmonics) {
    // One strong bin at 10 (level 9); pairs hold each level twice.
    std::vector<float> t(2 * 64, 0.0f);
    t[20] = t[21] = 9.0f;
    spread_harmonic_floor(t.data(), 64);
    auto at = [&](int32_t j) { return t[2 * j]; };
    EXPECT_FLOAT_EQ(at(30), 0.5f);                  // 9 x 1/2 x 1/9
    EXPECT_FLOAT_EQ(at(31), 0.5f);
    EXPECT_FLOAT_EQ(at(29), 0.25f);                 // t3 = 9: neighbour share
    EXPECT_FLOAT_EQ(at(33), 0.25f);                 // t3 = 11
    EXPECT_NEAR(at(50), 0.04f * 4.5f, 1e-7f);       // t5 = 10
    EXPECT_FLOAT_EQ(at(10), 9.0f);
    EXPECT_EQ(at(0), 0.0f);
    for (int32_t j = 0; j < 64; j++) EXPECT_EQ(t[2 * j], t[2 * j + 1]) << j;

    // Near bin 0 the level below bin 0 is bin 1's; nothing outside is read.
    std::vector<float> g(2 * 4 + 4, std::numeric_limits<float>::quiet_NaN());
    float* p = g.data() + 2;
    const float v[4] = {90.0f, 18.0f, 0.0f, 0.0f};
    for (int32_t j = 0; j < 4; j++) p[2 * j] = p[2 * j + 1] = v[j];
    spread_harmonic_floor(p, 4);
    // n = 3: t3 = 1 -> s3 = 9 + 0.25 x (90 + 0) = 31.5; t5 = 0 -> s5 = 45 + 0.25 x 36 = 54.
    EXPECT_FLOAT_EQ(p[6], std::max(0.11111111f * 31.5f, 0.04f * 54.0f));
    // n = 1: t3 = t5 = 0 -> s = 45 + 0.25 x (18 + 18) = 54.
    EXPECT_FLOAT_EQ(p[2], std::max(18.0f, 0.11111111f * 54.0f));
    EXPECT_FLOAT_EQ(p[0], 90.0f);
    EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]) && std::isnan(g[10]) && std::isnan(g[11]));
}

TEST(SpreadHarmonicFloor, SameBitsAsRaisingBinByBinFromTheTop) {
    // The definition taken literally: from the top bin down, each bin raised
    // from the current table (whose sub-harmonic levels are still unraised).
    auto direct = [](std::vector<float>& t, int32_t bins) {
        auto level = [&t](int32_t j) { return t[2 * (j < 0 ? -j : j)]; };
        for (int32_t n = bins - 1; n >= 1; n--) {
            const float s3 = 0.5f * level(n / 3) + 0.25f * (level(n / 3 - 1) + level(n / 3 + 1));
            const float s5 = 0.5f * level(n / 5) + 0.25f * (level(n / 5 - 1) + level(n / 5 + 1));
            const float v = std::max(std::max(t[2 * n], 0.04f * s5), 0.11111111f * s3);
            t[2 * n] = t[2 * n + 1] = v;
        }
    };
    std::mt19937 rng(7);
    std::exponential_distribution<float> d(0.01f);
    for (int32_t bins : {2, 3, 4, 16, 128, 2048, 2100}) {
        std::vector<float> t(2 * bins);
        for (int32_t j = 0; j < bins; j++) t[2 * j] = t[2 * j + 1] = d(rng);
        std::vector<float> want = t;
        direct(want, bins);
        spread_harmonic_floor(t.data(), bins);
        EXPECT_EQ(std::memcmp(t.data(), want.data(), sizeof(float) * t.size()), 0) << bins << " bins";
    }
}

TEST(FrameLimitRows, NeighbourLimitsAndMagnitudesOnBothPaths) {
    // Magnitudes of 129 bins (eight-lane runs and a tail) and the neighbour
    // maxima, with ties, a NaN and a zero among them, from both paths and
    // from the definition taken literally.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float> spectrum(258);
    for (float& v : spectrum) v = d(rng);
    spectrum[40] = spectrum[41] = 0.0f;
    std::vector<float> want_m(129);
    for (int32_t k = 0; k <= 128; k++)
        want_m[k] = std::sqrt(spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1]) + 1e-8f;
    std::vector<float> m = want_m;
    m[17] = m[18];
    m[60] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> want_row(258);
    float u_prev = m[0];
    for (int32_t k = 0; k < 128; k++) {
        const float u_next = m[k] > m[k + 1] ? m[k] : m[k + 1];
        want_row[2 * k] = want_row[2 * k + 1] = u_prev > u_next ? u_prev : u_next;
        u_prev = u_next;
    }
    want_row[256] = want_row[257] = u_prev;
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "optimised path" : "plain path");
        set_optimised_path(fast);
        std::vector<float> got_m(129), row(258, -1.0f);
        simd4_magnitudes(spectrum.data(), got_m.data(), 1e-8f, 129);
        frame_neighbour_limits(m.data(), row.data());
        EXPECT_EQ(std::memcmp(got_m.data(), want_m.data(), sizeof(float) * 129), 0);
        EXPECT_EQ(std::memcmp(row.data(), want_row.data(), sizeof(float) * 258), 0);
    }
    set_optimised_path(true);
}

TEST_F(SpectralLimitBlock, NoAllocationPerBlock) {
    fill_noise(processed.data(), 2 * kStride, 21, 0.5f);
    fill_noise(reference.data(), 2 * kStride, 22, 0.5f);
    Run(12, false, 1.0f, 1.125f, 1.25f, true, 2, false);
    const int64_t before = kvtest::allocation_count();
    for (int32_t i = 0; i < 3; i++) {
        Run(11, false, 1.0f, 1.125f, 1.25f, true, 2, false);
        Run(12, true, 1.0f, 1.0f, 1.0f, false, 2, false);
        stage->ProcessSpectralBlockB(&pair, 12, work.data(), processed.data(), reference.data(), true);
    }
    EXPECT_EQ(kvtest::allocation_count(), before);
}

}  // namespace

}  // namespace spectral_limit_block_test
