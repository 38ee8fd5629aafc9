#include "dsp/filters/sample_block_fft.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/filters/bs412_analysis_filter.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/simd4.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace sample_block_fft_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Holds the shared FFT set-up table for the lifetime of a test.
class SampleBlockFftTest : public ::testing::Test {
protected:
    void SetUp() override { fft_setups_acquire(); }
    void TearDown() override {
        set_optimised_path(true);
        fft_setups_release();
    }

    static std::unique_ptr<SampleBlockFft> Make(int32_t log2n, float low, float high, float rate) {
        std::unique_ptr<SampleBlockFft> f(new SampleBlockFft());
        f->SetFrameSize(log2n);
        f->FillSineWindow();
        f->low_edge = low;
        f->high_edge = high;
        f->edge_rate = rate;
        return f;
    }

    static std::vector<float> Run(SampleBlockFft& f, const std::vector<float>& in) {
        std::vector<float> out(in.size());
        for (size_t i = 0; i < in.size(); i++) out[i] = f.PushSample(in[i]);
        return out;
    }

    static std::vector<float> Noise(size_t n, uint32_t seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) x = dist(gen);
        return v;
    }
};

// With a power-complementary window and no bin cleared, every sample comes out
// unchanged exactly 2M calls later; the first 2M outputs are the cleared
// output buffer. Both loop forms give the same samples.
TEST_F(SampleBlockFftTest, OpenBandDelaysByTwoHopsForEveryBlockExponent) {
    struct Case {
        int32_t log2n;
        float high;  // at or above the Nyquist frequency of 48 kHz
    };
    for (const Case c : {Case{7, 24000.0f}, Case{8, 30000.0f}, Case{9, 24000.0f}, Case{10, 1e9f},
                         Case{11, 24000.0f}, Case{12, 24000.0f}}) {
        SCOPED_TRACE(c.log2n);
        const int32_t m = int32_t{1} << (c.log2n - 1);
        const std::vector<float> in = Noise(static_cast<size_t>(7 * m + 13), 11u + c.log2n);

        set_optimised_path(true);
        auto vec = Make(c.log2n, 0.0f, c.high, 48000.0f);
        const std::vector<float> out_vec = Run(*vec, in);
        set_optimised_path(false);
        auto plain = Make(c.log2n, 0.0f, c.high, 48000.0f);
        const std::vector<float> out_plain = Run(*plain, in);

        double worst = 0.0;
        for (size_t i = 0; i < in.size(); i++) {
            const double expected = i < static_cast<size_t>(2 * m) ? 0.0 : in[i - 2 * m];
            worst = std::max(worst, std::fabs(out_vec[i] - expected));
        }
        EXPECT_LE(worst, 1e-5);
        EXPECT_EQ(0, std::memcmp(out_vec.data(), out_plain.data(), sizeof(float) * in.size()));
    }
}

// Multi-tone input through a 1 kHz .. 8 kHz brick band. The output spectrum,
// measured with FFTW over a whole number of frames in the steady state, keeps
// the pass-band tones at their input amplitude and removes the others; sample
// by sample the output is the pass-band tones delayed by 2M (computed in double).
TEST_F(SampleBlockFftTest, BrickBandKeepsOnlyThePassBandTonesMeasuredWithFftw) {
    const double rate = 48000.0;
    // Bins of a 4,096-point frame (even, so also bin-centred at 2,048 points).
    const int32_t tone_bins[] = {20, 150, 400, 600, 900, 1500};
    const double amplitude = 0.15;
    for (int32_t log2n : {11, 12, 13}) {
        SCOPED_TRACE(log2n);
        const int32_t n = int32_t{1} << log2n;
        const int32_t m = n / 2;
        auto f = Make(log2n, 1000.0f, 8000.0f, static_cast<float>(rate));
        const int32_t kl = f->LowEdgeBin();
        const int32_t kh = f->HighEdgeBin();
        ASSERT_EQ(kl, static_cast<int32_t>(n * 1000.0 / rate + 0.5));
        ASSERT_EQ(kh, static_cast<int32_t>(n * 8000.0 / rate + 0.5));

        const int32_t measure = 4 * n;
        const int32_t start = 4 * n;  // well past the start-up
        const int32_t total = start + measure;
        std::vector<double> freq;
        for (int32_t b : tone_bins) freq.push_back(b * rate / 4096.0);
        auto tones = [&](int64_t i, bool pass_only) {
            double s = 0.0;
            for (double fr : freq) {
                const bool pass = fr >= 1000.0 && fr <= 8000.0;
                if (pass_only && !pass) continue;
                s += amplitude * std::sin(2.0 * kPi * fr * static_cast<double>(i) / rate + 0.3 * fr / 1000.0);
            }
            return s;
        };
        std::vector<float> in(static_cast<size_t>(total));
        for (int32_t i = 0; i < total; i++) in[i] = static_cast<float>(tones(i, false));
        const std::vector<float> out = Run(*f, in);

        double worst = 0.0;
        for (int32_t i = start; i < total; i++) {
            worst = std::max(worst, std::fabs(out[i] - tones(i - 2 * m, true)));
        }
        EXPECT_LT(worst, 2e-4);

        // Spectrum of the measured stretch.
        float* buf = fftwf_alloc_real(static_cast<size_t>(measure));
        fftwf_complex* bins = fftwf_alloc_complex(static_cast<size_t>(measure / 2 + 1));
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(measure, buf, bins, FFTW_ESTIMATE);
        std::memcpy(buf, out.data() + start, sizeof(float) * measure);
        fftwf_execute(plan);
        auto magnitude = [&](double fr) {
            const int32_t k = static_cast<int32_t>(std::lround(fr * measure / rate));
            return std::hypot(bins[k][0], bins[k][1]) * 2.0 / measure;
        };
        for (double fr : freq) {
            SCOPED_TRACE(fr);
            const double level = magnitude(fr);
            if (fr >= 1000.0 && fr <= 8000.0) {
                EXPECT_NEAR(20.0 * std::log10(level / amplitude), 0.0, 0.001);
            } else {
                EXPECT_LT(20.0 * std::log10(level / amplitude + 1e-30), -100.0);
            }
        }
        // Nothing else outside the band either.
        double outside = 0.0;
        for (int32_t k = 0; k <= measure / 2; k++) {
            const double fr = k * rate / measure;
            if (fr > 500.0 && fr < 8500.0) continue;
            outside += bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
        }
        EXPECT_LT(std::sqrt(outside) * 2.0 / measure, amplitude * 1e-5);
        fftwf_destroy_plan(plan);
        fftwf_free(bins);
        fftwf_free(buf);
    }
}

// The same short-time filter built from FFTW: frames of the last two hops
// windowed, bins outside kl .. kh zeroed, inverse, windowed again and
// overlap-added. Noise through it equals the object's output sample for sample.
TEST_F(SampleBlockFftTest, MatchesAnFftwShortTimeFilterOnNoise) {
    for (int32_t log2n = 7; log2n <= 12; log2n++) {
        SCOPED_TRACE(log2n);
        const int32_t n = int32_t{1} << log2n;
        const int32_t m = n / 2;
        const float rate = 44100.0f;
        auto f = Make(log2n, 3000.0f, 9000.0f, rate);
        const int32_t kl = static_cast<int32_t>(n * 3000.0 / rate + 0.5);
        const int32_t kh = static_cast<int32_t>(n * 9000.0 / rate + 0.5);
        const int32_t hops = 8;
        const std::vector<float> in = Noise(static_cast<size_t>(hops * m), 3u + log2n);
        const std::vector<float> out = Run(*f, in);

        std::vector<double> w(n);
        for (int32_t k = 0; k < n; k++) w[k] = std::sin(kPi * (k + 0.5) / n);
        float* buf = fftwf_alloc_real(static_cast<size_t>(n));
        fftwf_complex* bins = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
        fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, buf, bins, FFTW_ESTIMATE);
        fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, bins, buf, FFTW_ESTIMATE);
        std::vector<double> previous(n, 0.0);
        std::vector<double> expected(in.size() + m, 0.0);
        for (int32_t h = 0; h < hops; h++) {
            // Frame h: input samples (h - 1) M .. (h + 1) M - 1, zeros before the start.
            for (int32_t k = 0; k < n; k++) {
                const int32_t i = (h - 1) * m + k;
                buf[k] = static_cast<float>((i >= 0 ? in[i] : 0.0) * w[k]);
            }
            fftwf_execute(fwd);
            for (int32_t k = 0; k <= n / 2; k++) {
                if (k < kl || k > kh) bins[k][0] = bins[k][1] = 0.0f;
            }
            fftwf_execute(inv);
            std::vector<double> frame(n);
            for (int32_t k = 0; k < n; k++) frame[k] = buf[k] / static_cast<double>(n);
            for (int32_t k = 0; k < m; k++) {
                expected[(h + 1) * m + k] = frame[k] * w[k] + previous[m + k] * w[m + k];
            }
            previous = frame;
        }
        double worst = 0.0;
        for (size_t i = 0; i < in.size(); i++) worst = std::max(worst, std::fabs(out[i] - expected[i]));
        EXPECT_LT(worst, 2e-6);
        fftwf_destroy_plan(inv);
        fftwf_destroy_plan(fwd);
        fftwf_free(bins);
        fftwf_free(buf);
    }
}

// A high edge below the low edge keeps no bin: after the first M outputs (the
// output buffer as the owner prepared it) everything is exactly zero.
TEST_F(SampleBlockFftTest, HighEdgeBelowLowEdgeGivesZerosAfterThePreparedHop) {
    for (int32_t log2n = 7; log2n <= 12; log2n++) {
        SCOPED_TRACE(log2n);
        const int32_t m = int32_t{1} << (log2n - 1);
        auto f = Make(log2n, 5000.0f, 2000.0f, 48000.0f);
        for (int32_t k = 0; k < m; k++) f->output[k] = 0.25f + static_cast<float>(k);
        const std::vector<float> in = Noise(static_cast<size_t>(6 * m), 99u);
        const std::vector<float> out = Run(*f, in);
        for (int32_t k = 0; k < m; k++) ASSERT_EQ(out[k], 0.25f + static_cast<float>(k));
        for (size_t i = static_cast<size_t>(m); i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << i;
    }
}

// A low edge far above the Nyquist frequency clears all N/2 + 1 bins and not
// one float more: the window behind the last frame stays intact at the largest
// frame, and the output is silent. NaN edges or rates silence the output too.
TEST_F(SampleBlockFftTest, EdgesBeyondTheFrameNeverClearPastIt) {
    auto f = Make(13, 96000.0f, 200000.0f, 48000.0f);
    EXPECT_EQ(f->LowEdgeBin(), 4097);
    std::vector<float> window_before(f->window_table, f->window_table + 8192);
    const float guard = 12345.0f;
    f->frames[0][8192 + 2] = guard;  // past the N + 2 floats of the first frame
    const std::vector<float> out = Run(*f, Noise(4 * 4096, 5u));
    EXPECT_EQ(0, std::memcmp(window_before.data(), f->window_table, sizeof(float) * 8192));
    EXPECT_EQ(f->frames[0][8192 + 2], guard);
    for (float y : out) ASSERT_EQ(y, 0.0f);

    // Bin indices stay within -1 .. N/2 + 1 whatever the edges.
    struct EdgeCase {
        float edge;
        float rate;
        int32_t high_bin;
        int32_t low_bin;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    f->SetFrameSize(12);
    for (const EdgeCase c : {EdgeCase{1000.0f, 48000.0f, 85, 85}, EdgeCase{-5000.0f, 48000.0f, -1, -1},
                             EdgeCase{1e30f, 48000.0f, 2049, 2049}, EdgeCase{1000.0f, 0.0f, 2049, 2049},
                             EdgeCase{nan, 48000.0f, -1, 2049}, EdgeCase{0.0f, 0.0f, -1, 2049}}) {
        SCOPED_TRACE(c.edge);
        f->high_edge = c.edge;
        f->low_edge = c.edge;
        f->edge_rate = c.rate;
        EXPECT_EQ(f->HighEdgeBin(), c.high_bin);
        EXPECT_EQ(f->LowEdgeBin(), c.low_bin);
    }
    f->low_edge = nan;
    f->high_edge = 24000.0f;
    f->edge_rate = 48000.0f;
    for (float y : Run(*f, Noise(3 * 2048, 6u))) ASSERT_EQ(y, 0.0f);
}

// Silence, a full-scale square wave and DC through a band-pass at the rates
// the chain runs: the output stays finite and bounded.
TEST_F(SampleBlockFftTest, StandardSignalsStayFiniteAtEveryRate) {
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int signal = 0; signal < 3; signal++) {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(signal);
            auto f = Make(10, 100.0f, 5000.0f, rate);
            std::vector<float> in(8192);
            for (size_t i = 0; i < in.size(); i++) {
                in[i] = signal == 0 ? 0.0f : signal == 1 ? ((i / 37) % 2 ? 1.0f : -1.0f) : 1.0f;
            }
            for (float y : Run(*f, in)) {
                ASSERT_TRUE(std::isfinite(y));
                ASSERT_LT(std::fabs(y), 4.0f);
            }
        }
    }
}

TEST(Bs412AnalysisFilter, ConstructionAndResetValues) {
    float work[16] = {};
    const FftBufferPair buffers{nullptr, work};
    const auto* settings = reinterpret_cast<const Bs412Settings*>(&buffers);  // any address: never read
    std::unique_ptr<Bs412AnalysisFilter> f(new Bs412AnalysisFilter(&buffers, settings));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fft_work, work);
    EXPECT_EQ(f->settings, settings);
    EXPECT_EQ(f->overlap_shift, 0);
    EXPECT_EQ(f->log2_size, 13);
    EXPECT_EQ(f->size, 8192);
    EXPECT_EQ(f->mask, 8191);
    EXPECT_EQ(f->half, 4096);
    EXPECT_EQ(f->half_mask, 4095);
    EXPECT_EQ(f->value_a, 0.0f);
    EXPECT_EQ(f->value_b, 1.0f);
    EXPECT_EQ(f->value_c, 1.0f);
    EXPECT_EQ(f->value_d, 1.0f);
    EXPECT_EQ(f->analysis_counter, 0);
    EXPECT_EQ(f->analysis_pointer, nullptr);
    EXPECT_EQ(f->reference_level, 400.0f);
    EXPECT_EQ(f->reference_gain, 1.0f);

    // The frame work's values: reset restores the reference pair and clears the
    // pointer and the counter, A..D stay.
    float data[4] = {};
    f->value_a = 2.0f;
    f->value_b = 3.0f;
    f->value_c = 4.0f;
    f->value_d = 5.0f;
    f->analysis_counter = 17;
    f->analysis_pointer = data;
    f->reference_level = 9.0f;
    f->reference_gain = 0.5f;
    f->run_flag = 1;
    f->run_count = 3;
    f->Reset();
    EXPECT_EQ(f->value_a, 2.0f);
    EXPECT_EQ(f->value_b, 3.0f);
    EXPECT_EQ(f->value_c, 4.0f);
    EXPECT_EQ(f->value_d, 5.0f);
    EXPECT_EQ(f->analysis_counter, 0);
    EXPECT_EQ(f->analysis_pointer, nullptr);
    EXPECT_EQ(f->reference_level, 400.0f);
    EXPECT_EQ(f->reference_gain, 1.0f);
    EXPECT_EQ(f->run_flag, 0);
    EXPECT_EQ(f->run_count, 0);

    f->SetFftSize(10);
    EXPECT_EQ(f->size, 1024);
    EXPECT_EQ(f->mask, 1023);
    EXPECT_EQ(f->half, 512);
    EXPECT_EQ(f->half_mask, 511);
    f->SetFftSize(40);  // no such size: unchanged
    EXPECT_EQ(f->log2_size, 10);
    EXPECT_EQ(f->size, 1024);
}

}  // namespace

}  // namespace sample_block_fft_test
