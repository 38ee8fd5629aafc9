#include "dsp/filters/band_filter.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"

namespace {

using cfloat = std::complex<double>;

TEST(BandFilterSetBlockSize, FramingWithoutOverlapShiftOrTrim) {
    BandFilter filter;
    filter.overlap_shift = 0;
    filter.block_count = 9;
    filter.ring_write = 17;
    filter.ring_aux[0] = 3;
    filter.ring_aux[1] = 4;
    filter.ring_fill = 5;
    filter.SetBlockSize(12, 0, 8);
    EXPECT_EQ(filter.log2_size, 12);
    EXPECT_EQ(filter.size, 4096);
    EXPECT_EQ(filter.half, 2048);
    EXPECT_EQ(filter.half_mask, 2047);
    EXPECT_EQ(filter.mask, 4095);
    EXPECT_EQ(filter.step_divisor, 0);
    EXPECT_EQ(filter.step_margin, 8);
    EXPECT_EQ(filter.overlap, 2048);
    EXPECT_EQ(filter.push_floats, 4096);
    EXPECT_EQ(filter.inner_floats, 0);
    EXPECT_EQ(filter.ring_length, 4098);
    EXPECT_EQ(filter.ring_mark, 4097);
    EXPECT_EQ(filter.block_floats, 8192);
    EXPECT_EQ(filter.block_count, 0);
    EXPECT_EQ(filter.ring_write, 0);
    EXPECT_EQ(filter.ring_aux[0], 0);
    EXPECT_EQ(filter.ring_aux[1], 0);
    EXPECT_EQ(filter.ring_fill, 0);
}

TEST(BandFilterSetBlockSize, TrimmedFramingWithOverlapShift) {
    BandFilter filter;
    filter.trim_block = 1;
    filter.overlap_shift = 2;
    filter.SetBlockSize(13, 0, 8);
    EXPECT_EQ(filter.overlap, 1024);
    EXPECT_EQ(filter.block_floats, 2 * 8192 - 64);
    EXPECT_EQ(filter.push_floats, 14336);
    EXPECT_EQ(filter.inner_floats, 12288);
    EXPECT_EQ(filter.ring_length, 14336);
    EXPECT_EQ(filter.ring_mark, 0);
}

TEST(BandFilterSetBlockSize, ConstructorFramesForLog2ElevenAndNoWindowWithoutOwnBuffers) {
    BandFilter filter;
    EXPECT_EQ(filter.size, 2048);
    EXPECT_EQ(filter.overlap, 1024);
    EXPECT_EQ(filter.block_floats, 4096);
    EXPECT_EQ(filter.step_margin, 8);
    EXPECT_EQ(filter.window, nullptr);  // not touched without overlap_tail
}

TEST(BandFilterSetBlockSize, RebuildsTheEdgeWindowWhenTheFilterHasItsOwnBuffers) {
    BandFilter filter;
    float tail[4] = {};
    std::vector<float> window(2048, -1.0f);
    filter.overlap_tail = tail;
    filter.window = window.data();
    filter.overlap_shift = 1;
    filter.SetBlockSize(10, 0, 8);  // overlap 256
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_EQ(window[255], 1.0f);
    EXPECT_EQ(window[256], -1.0f);
    filter.overlap_tail = nullptr;  // the buffers are the test's
    filter.window = nullptr;
}

TEST(BandFilterTeardown, FreesEveryHeldBufferAndAnOwnedRecord) {
    BandFilter* filter = new BandFilter();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(filter) % 64, 0u);
    auto buffer = [] { return static_cast<float*>(aligned_calloc(256, "test")); };
    filter->spectrum_buffer = buffer();
    filter->band_count = 2;
    filter->band_buffers[0] = buffer();
    filter->band_buffers[1] = buffer();
    filter->extra_band_buffer = buffer();
    filter->overlap_head = buffer();
    filter->overlap_tail = buffer();
    filter->input = buffer();
    filter->ring = buffer();
    filter->window = buffer();
    for (float*& w : filter->work_buffers) w = buffer();
    filter->scratch_block = aligned_malloc(BandFilter::kScratchBlockBytes, 64, "test");
    filter->params = new BandFilterParams();
    filter->owns_params = 1;

    filter->ReleaseBuffers();
    EXPECT_EQ(filter->spectrum_buffer, nullptr);
    EXPECT_EQ(filter->band_buffers[0], nullptr);
    EXPECT_EQ(filter->band_buffers[1], nullptr);
    EXPECT_EQ(filter->extra_band_buffer, nullptr);
    EXPECT_EQ(filter->overlap_head, nullptr);
    EXPECT_EQ(filter->overlap_tail, nullptr);
    EXPECT_EQ(filter->input, nullptr);
    EXPECT_EQ(filter->ring, nullptr);
    EXPECT_EQ(filter->window, nullptr);
    for (float* w : filter->work_buffers) EXPECT_EQ(w, nullptr);
    EXPECT_EQ(filter->scratch_block, nullptr);
    EXPECT_EQ(filter->params, nullptr);

    // A second teardown (the destructor) finds nothing left to free.
    delete filter;
}

TEST(BandFilterTeardown, LeavesBorrowedBuffersAndACallersRecordAlone) {
    float borrowed_input[8] = {};
    float borrowed_ring[8] = {};
    float band[8] = {};
    BandFilterParams params;
    params.high_freq = 123.0f;
    {
        BandFilter* filter = new BandFilter();
        filter->input = borrowed_input;  // no overlap_tail: base buffers are not the filter's
        filter->ring = borrowed_ring;
        filter->band_count = 0;
        filter->band_buffers[0] = band;  // beyond band_count
        filter->params = &params;
        filter->owns_params = 0;
        delete filter;
    }
    EXPECT_EQ(params.high_freq, 123.0f);
}

TEST(BandFilterParams, DefaultsOfAFilterOwnRecord) {
    BandFilterParams p;
    EXPECT_EQ(p.high_freq, 20000.0f);
    EXPECT_EQ(p.taper_start, -1.0f);
    EXPECT_EQ(p.hard_edge, 0);
    EXPECT_EQ(p.low_freq, 30.0f);
    EXPECT_EQ(p.low_enable, 0);
    EXPECT_EQ(p.low_mode, 0);
    EXPECT_EQ(p.low_offset, 1);
}

// Spectral steps on a stereo block of N frames, judged through FFTW's transform
// of the same 2N samples.
class SpectralGainStepTest : public ::testing::Test {
protected:
    static constexpr int kLog2 = 10;
    static constexpr int kN = 1 << kLog2;

    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        work_ = static_cast<float*>(fft_work_alloc());
        filter_.fft_work = work_;
        filter_.params = &params_;
        filter_.rate = 44100.0f;
        filter_.SetBlockSize(kLog2, 0, 8);  // overlap 512
        filter_.dc[0] = 10.0f;
        filter_.dc[1] = -20.0f;

        std::mt19937 rng(21);
        std::uniform_real_distribution<float> dist(-10000.0f, 10000.0f);
        block_.assign(2 * kN + 2, 0.0f);
        for (int i = 0; i < 2 * kN; i++) block_[i] = dist(rng);
    }
    void TearDown() override {
        filter_.fft_work = nullptr;
        filter_.params = nullptr;
        aligned_free(work_);
    }

    // Bins 0 .. N of the 2N samples.
    static std::vector<cfloat> Spectrum(const std::vector<float>& x) {
        std::vector<float> in(x.begin(), x.begin() + 2 * kN);
        std::vector<fftwf_complex> out(kN + 1);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(2 * kN, in.data(), out.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        std::vector<cfloat> bins(kN + 1);
        for (int k = 0; k <= kN; k++) bins[k] = cfloat(out[k][0], out[k][1]);
        return bins;
    }

    // Gain of every bin (output over input), checked to be real.
    std::vector<double> Gains(const std::vector<float>& output) {
        std::vector<cfloat> in = Spectrum(block_), out = Spectrum(output);
        std::vector<double> gains(kN + 1);
        for (int k = 0; k <= kN; k++) {
            cfloat g = out[k] / in[k];
            EXPECT_NEAR(g.imag(), 0.0, 1e-3) << "bin " << k;
            gains[k] = g.real();
        }
        return gains;
    }

    std::vector<float> Apply() {
        std::vector<float> copy = block_;
        SpectralGainStep::Apply(&filter_, copy.data());
        return copy;
    }
    std::vector<float> Smoothed() {
        std::vector<float> copy = block_;
        SpectralGainStep::ApplySmoothed(&filter_, copy.data());
        return copy;
    }

    float* work_ = nullptr;
    BandFilterParams params_;
    BandFilter filter_;
    std::vector<float> block_;
};

TEST_F(SpectralGainStepTest, AutomaticTaperFallsLinearlyToTheEdge) {
    params_.high_freq = 10000.0f;  // M = 232.2, taper of 5 bins from 227
    std::vector<double> g = Gains(Apply());
    const double s = 1.0 / (5 + 0.00001);
    for (int k = 0; k <= kN; k++) {
        const int b = std::min(k, kN - k);  // the pair (k, N - k) shares one gain
        double want = b < 227 ? 1.0 : b < 232 ? 1.0 - (b - 227) * s : 0.0;
        ASSERT_NEAR(g[k], want, 2e-4) << "bin " << k;
    }
    EXPECT_EQ(filter_.dc[0], 10.0f);
    EXPECT_EQ(filter_.dc[1], -20.0f);
}

TEST_F(SpectralGainStepTest, EdgeAboveNyquistOnlyTapersFromTheAutomaticStartAndDropsNyquist) {
    params_.high_freq = 30000.0f;  // M = 696.6; taper from trunc(696.6 - 5) = 691, beyond N/2
    std::vector<double> g = Gains(Apply());
    for (int k = 0; k <= kN; k++) {
        if (k == kN / 2) {
            EXPECT_NEAR(g[k], 0.0, 1e-6);
        } else {
            ASSERT_NEAR(g[k], 1.0, 2e-4) << "bin " << k;
        }
    }
    params_.high_freq = 22040.0f;  // M = 511.7: taper from 506 reaches into the band
    g = Gains(Apply());
    const double s = 1.0 / (511 - 506 + 0.00001);
    for (int k = 500; k < 512; k++) EXPECT_NEAR(g[k], k < 506 ? 1.0 : 1.0 - (k - 506) * s, 2e-4) << "bin " << k;
    EXPECT_NEAR(g[kN / 2], 0.0, 1e-6);
}

TEST_F(SpectralGainStepTest, HardEdgeZeroesFromTheEdgeBinUp) {
    params_.high_freq = 3000.0f;  // M = 69.66
    params_.hard_edge = 1;
    std::vector<double> g = Gains(Apply());
    for (int k = 0; k <= kN; k++) {
        const int b = std::min(k, kN - k);
        ASSERT_NEAR(g[k], b < 69 ? 1.0 : 0.0, 2e-4) << "bin " << k;
    }
}

TEST_F(SpectralGainStepTest, ApplyBandsLeavesItsInputAndMatchesApply) {
    params_.high_freq = 8000.0f;
    params_.low_enable = 1;
    params_.low_freq = 500.0f;
    const std::vector<float> input = block_;
    std::vector<float> output(2 * kN + 2, 0.0f);
    SpectralGainStep::ApplyBands(&filter_, input.data(), output.data());
    EXPECT_EQ(input, block_);
    std::vector<float> in_place = Apply();
    for (int i = 0; i < 2 * kN; i++) ASSERT_EQ(output[i], in_place[i]) << "i " << i;
}

// Lower edges at rate 32,768 and N = 1,024: one bin per 32 Hz, so the edge bin
// and its fraction are exact. The taper ratio is min(102.4 / 512, 0.5) = 0.2.
TEST_F(SpectralGainStepTest, LowerEdgeCases) {
    struct Case {
        const char* name;
        float low_freq;
        uint8_t mode;
        uint8_t offset;
        int edge_bin;
        double edge_gain;
    };
    const Case cases[] = {
        {"on a bin: t capped at 0.7", 320.0f, 0, 1, 10, 0.7},
        {"fraction 0.8 moves one bin up", 345.6f, 0, 1, 11, 0.8},
        {"fraction 0.85 moves up with 0.75", 347.2f, 0, 1, 11, 0.75},
        {"fraction 0.4 keeps its bin", 332.8f, 0, 1, 10, 0.6},
        {"offset mode lowers the bin", 336.0f, 1, 2, 8, 0.5},
    };
    filter_.rate = 32768.0f;
    params_.high_freq = 16000.0f;
    params_.hard_edge = 1;
    params_.low_enable = 1;
    for (const Case& c : cases) {
        params_.low_freq = c.low_freq;
        params_.low_mode = c.mode;
        params_.low_offset = c.offset;
        std::vector<double> g = Gains(Apply());
        double want = c.edge_gain;
        for (int k = c.edge_bin; k >= 0; k--) {
            EXPECT_NEAR(g[k], want, 2e-4 + 1e-3 * want) << c.name << ", bin " << k;
            EXPECT_NEAR(g[kN - k], want, 2e-4 + 1e-3 * want) << c.name << ", mirror of bin " << k;
            want *= 0.2;
        }
        for (int k = c.edge_bin + 1; k < 100; k++) EXPECT_NEAR(g[k], 1.0, 2e-4) << c.name << ", bin " << k;
    }
}

TEST_F(SpectralGainStepTest, TaperBelowDcScalesTheDcLevelsByTheGainAtDc) {
    params_.high_freq = 100.0f;  // M = 2.32, automatic start trunc(-2.68) = -2, slope 1/4
    std::vector<double> g = Gains(Apply());
    EXPECT_NEAR(g[0], 0.5, 2e-4);
    EXPECT_NEAR(g[1], 0.25, 2e-4);
    EXPECT_NEAR(g[2], 0.0, 1e-4);
    EXPECT_NEAR(filter_.dc[0], 5.0f, 1e-4f);
    EXPECT_NEAR(filter_.dc[1], -10.0f, 1e-4f);

    filter_.dc[0] = 10.0f;
    filter_.dc[1] = -20.0f;
    g = Gains(Smoothed());
    EXPECT_NEAR(g[0], 0.5, 2e-4);
    EXPECT_NEAR(g[1], 0.75, 2e-4);
    EXPECT_NEAR(g[3], 1.0, 2e-4);
    EXPECT_NEAR(filter_.dc[0], 5.0f, 1e-4f);
}

// The band step and the high step of one parameter set split the block: their
// sum is the block without its channel Nyquist bin.
TEST_F(SpectralGainStepTest, BandAndHighStepsAddUpToTheInput) {
    struct Case {
        const char* name;
        float high_freq;
        float taper_start;
        uint8_t hard;
    };
    const Case cases[] = {
        {"automatic taper", 10000.0f, -1.0f, 0},
        {"explicit taper", 8000.0f, 5000.0f, 0},
        {"hard edge", 3000.0f, -1.0f, 1},
        {"taper below DC", 100.0f, -1.0f, 0},
        {"edge at DC", 0.0f, -1.0f, 0},
        {"edge above Nyquist", 30000.0f, -1.0f, 0},
        {"hard edge above Nyquist", 30000.0f, -1.0f, 1},
        {"taper start beyond the rate", 60000.0f, 50000.0f, 0},
    };
    // Expected: the block without bin N / 2, through FFTW.
    std::vector<float> in(block_.begin(), block_.begin() + 2 * kN);
    std::vector<fftwf_complex> bins(kN + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(2 * kN, in.data(), bins.data(), FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(2 * kN, bins.data(), in.data(), FFTW_ESTIMATE);
    fftwf_execute(forward);
    bins[kN / 2][0] = bins[kN / 2][1] = 0.0f;
    fftwf_execute(inverse);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    for (float& v : in) v /= 2 * kN;

    for (const Case& c : cases) {
        params_.high_freq = c.high_freq;
        params_.taper_start = c.taper_start;
        params_.hard_edge = c.hard;
        std::vector<float> low = Apply(), high = Smoothed();
        double worst = 0.0;
        for (int i = 0; i < 2 * kN; i++) worst = std::max(worst, std::fabs(double(low[i]) + high[i] - in[i]));
        EXPECT_LT(worst, 0.05) << c.name;  // samples up to 10,000
    }
}

TEST_F(SpectralGainStepTest, HighStepKeepsOnlyThePartAboveTheTaper) {
    params_.high_freq = 8000.0f;   // M = 185.8
    params_.taper_start = 6000.0f;  // trunc(139.3) = 139
    std::vector<double> g = Gains(Smoothed());
    const double s = 1.0 / (185 - 139 + 0.00001);
    for (int k = 0; k <= kN; k++) {
        const int b = std::min(k, kN - k);
        double want = b < 139 ? 0.0 : b < 185 ? (b - 139) * s : (k == kN / 2 ? 0.0 : 1.0);
        ASSERT_NEAR(g[k], want, 2e-4) << "bin " << k;
    }
}

}  // namespace
