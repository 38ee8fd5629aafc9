// Brightness: frame plan, the band the added signal lands in (FFTW), the
// switches and low-pass fields, and robustness over sizes and rates.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/highs/brightness.h"
#include "runtime/aligned_alloc.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace brightness_test {

namespace {

// Drives a Brightness module with synthetic blocks and checks the plan it forms, the spectrum of
// what it adds and the effect of its settings. The fixture keeps the settings, framing, buffers
// and order byte; a test changes them, and Run hands them to the module and processes `block` in
// place. Added builds on Run: it fills channel 0 with seeded noise, runs, and returns output minus
// input, so framing and settings must be set before it. Channels lie kStride floats apart, beyond
// the longest block used here, 4,096 samples.
constexpr int32_t kStride = 4224;

// Power spectrum (|X_k|^2, k = 0 .. n/2) of n samples, rectangular window.
std::vector<double> power(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    // FFTW_ESTIMATE plans without touching the arrays, so the samples may already be in `in`. The
    // copy is needed because the plan takes a non-const pointer.
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    std::vector<double> r(n / 2 + 1);
    // The transform is unnormalised, so these values grow with n; compare only spectra of the same
    // length.
    for (int32_t k = 0; k <= n / 2; k++) r[k] = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
    return r;
}

double band_mean(const std::vector<double>& p, int32_t n, double fs, double f_lo, double f_hi) {
    // Edges truncate to bins and the range is half open: 1,600 .. 5,000 Hz at n = 4,096 and 48 kHz
    // gives 136 .. 426, 290 bins.
    const int32_t lo = int32_t(f_lo * n / fs), hi = int32_t(f_hi * n / fs);
    double s = 0.0;
    for (int32_t k = lo; k < hi && k < int32_t(p.size()); k++) s += p[k];
    // The divisor is the requested width, at least 1: an empty band yields 0, and bins past the
    // end of the spectrum count as zeros.
    return s / std::max(1, hi - lo);
}

// White noise band-limited (brick wall, FFTW) to f_lo .. f_hi.
void band_noise(float* x, int32_t n, double fs, double f_lo, double f_hi, uint32_t seed, float rms) {
    // The generator is seeded on every call, so two calls with the same arguments produce the same
    // noise and their results can be compared sample by sample.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> t(n);
    for (auto& v : t) v = g(rng);
    std::vector<fftwf_complex> s(n / 2 + 1);
    fftwf_plan f = fftwf_plan_dft_r2c_1d(n, t.data(), s.data(), FFTW_ESTIMATE);
    fftwf_execute(f);
    fftwf_destroy_plan(f);
    for (int32_t k = 0; k <= n / 2; k++) {
        const double hz = k * fs / n;
        if (hz < f_lo || hz > f_hi) s[k][0] = s[k][1] = 0.0f;
    }
    // The complex-to-real transform may destroy its input, so `s` is not read after this point.
    fftwf_plan b = fftwf_plan_dft_c2r_1d(n, s.data(), t.data(), FFTW_ESTIMATE);
    fftwf_execute(b);
    fftwf_destroy_plan(b);
    double e = 0.0;
    for (float v : t) e += double(v) * v;
    // The inverse transform is larger by a factor n and the cut removed power, so the gain comes
    // from the measured energy. The band must keep at least one bin, or e is zero here.
    const float scale = rms / float(std::sqrt(e / n));
    for (int32_t i = 0; i < n; i++) x[i] = t[i] * scale;
}

class BrightnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The setups are acquired before the module is built, and TearDown releases them after the
        // module and buffers are gone.
        fft_setups_acquire();
        settings.SetDefaults(false);
        module.reset(new Brightness());
        ASSERT_NE(module, nullptr);
        memory = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        fft_work = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        // `pair` only borrows the two allocations; TearDown frees them through `memory` and
        // `fft_work`.
        pair = {memory, fft_work};
        block.assign(2 * kStride, 0.0f);
        work.assign(4200, 0.0f);
        Frame(12, 48000.0f);
    }
    void TearDown() override {
        // The module goes first, while the buffers and FFT setups it worked with still exist.
        module.reset();
        aligned_free(memory);
        aligned_free(fft_work);
        fft_setups_release();
    }
    void Frame(int32_t order, float fs) {
        format.log2_size = order;
        format.length = 1 << order;
        // Plain framing without overlap, so the hop is the whole block. A test that wants overlap
        // overwrites these fields after calling Frame.
        format.overlap = 0;
        format.hop = format.length;
        format.half_overlapped = 0;
        format.rate = fs;
        format.pool = pool.pool;
        format.analyzer = nullptr;
    }
    // The record and the extra low-pass as they stand, handed over as at a
    // block edge, then one block.
    void Run(int32_t channels = 1) {
        // Settings are handed over before every block, so a changed field takes effect at the next
        // Run and not earlier.
        module->SetParams(BrightnessParams{settings, extra_lowpass, extra_lowpass_effect_only});
        module->ProcessFramed(&pair, work.data(), format, block.data(), channels, &order);
    }
    // Added signal of one run on band noise 3.2 .. 10 kHz.
    std::vector<float> Added(uint32_t seed = 1) {
        const int32_t n = format.length;
        band_noise(block.data(), n, format.rate, 3200.0, 10000.0, seed, 0.1f);
        // ProcessFramed overwrites `block`, so the input has to be saved before Run for the
        // difference below.
        std::vector<float> in(block.begin(), block.begin() + n);
        Run();
        std::vector<float> d(n);
        for (int32_t i = 0; i < n; i++) d[i] = block[i] - in[i];
        return d;
    }

    BrightnessSettings settings;
    float extra_lowpass = -1.0f;
    uint8_t extra_lowpass_effect_only = 1;
    std::unique_ptr<Brightness> module;
    kvtest::PoolHolder pool;
    float* memory = nullptr;
    float* fft_work = nullptr;
    FftBufferPair pair{};
    BlockFormat format;
    std::vector<float> block, work;
    // Passed by address to each run and kept between runs, so one run sees the value the previous
    // one left.
    uint8_t order = 0;
};

TEST(BrightnessPlan, CombConstants) {
    struct Case { int32_t n, m, c; };
    // n is the block length and m the log2 of the frame size: {4096, 8} gives the 144 that the
    // plan of a 4,096-sample block shows at 48 kHz.
    const Case cases[] = {{4096, 7, 64}, {4096, 8, 144}, {4096, 9, 336}, {4096, 10, 1024}, {4096, 6, 0},
                          {2048, 6, 32}, {2048, 8, 168}, {2048, 9, 512}, {1024, 7, 80}, {512, 6, 40},
                          {512, 7, 128}, {256, 6, 64}, {128, 6, 64}, {8192, 8, 0}, {8192, 9, 0}};
    for (const Case& c : cases) EXPECT_EQ(brightness_comb_constant(c.n, c.m), c.c) << c.n << " " << c.m;
}

TEST_F(BrightnessTest, FramePlanAndOverlapFactors) {
    // Called for its run alone; last_plan() describes the latest processed block, so one must be
    // processed before it is read.
    Added();
    EXPECT_EQ(module->last_plan().frame_size, 256);
    EXPECT_EQ(module->last_plan().frame_hop, 137);
    // 29 frames of 256 at hop 137 reach 28 x 137 + 256 = 4,092 samples; a thirtieth would pass the
    // end of the 4,096-sample block.
    EXPECT_EQ(module->last_plan().frame_count, 29);
    EXPECT_EQ(module->last_plan().comb, 144);
    // No overlap-add flag: the final factor is 1 + (1 - w5 w4).
    EXPECT_EQ(module->last_plan().edge_weight, 1.0f);
    EXPECT_EQ(module->last_plan().envelope_gain, 1.0f);
    // Overlap above half: r = 2,048 / 1,536.
    format.half_overlapped = 1;
    format.overlap = 2560;
    format.hop = 1536;
    Added();
    const float r = 2048.0f / 1536.0f;
    // With r = 1.3333 the edge weight is 0.6667 and the envelope gain 1 + 0.3333 x 0.125 = 1.0417.
    EXPECT_NEAR(module->last_plan().edge_weight, 2.0f - r, 1e-6f);
    EXPECT_NEAR(module->last_plan().envelope_gain, 1.0f + (r - 1.0f) * 0.125f, 1e-6f);
}

// The added signal lies inside 1.6 .. 5 kHz, at least 20 dB down outside.
TEST_F(BrightnessTest, AddedSignalStaysInItsBand) {
    for (float fs : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(fs);
        Frame(12, fs);
        const int32_t n = 4096;
        std::vector<float> d = Added(3);
        std::vector<double> p = power(d.data(), n);
        const double inside = band_mean(p, n, fs, 1600.0, 5000.0);
        EXPECT_GT(inside, 0.0);
        // These are powers, so a factor of 0.01 is 20 dB. The gaps 1.3 .. 1.6 and 5 .. 6 kHz are
        // left unjudged, which gives the band's slopes room.
        EXPECT_LT(band_mean(p, n, fs, 20.0, 1300.0), inside * 0.01);
        EXPECT_LT(band_mean(p, n, fs, 6000.0, 20000.0), inside * 0.01);
    }
}

// A lone treble tone has nothing around the frequencies an octave below it,
// so the brilliance adds nothing there: an 8 kHz tone at -20 dBFS keeps its
// THD+N (the rest after fitting the tone) below -60 dB at both rates.
TEST_F(BrightnessTest, LoneTrebleToneStaysClean) {
    for (float fs : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(fs);
        Frame(12, fs);
        const int32_t n = 4096;
        const double w = 2 * M_PI * 8000.0 / fs;
        for (int32_t i = 0; i < n; i++) block[i] = static_cast<float>(3276.8 * std::sin(w * i + 0.3));
        Run();
        // Least-squares fit of the 8 kHz tone over the block's middle.
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        // 512 samples at each end stay out of the fit, so block edges do not count as distortion.
        for (int32_t i = 512; i < n - 512; i++) {
            const double s = std::sin(w * i), c = std::cos(w * i), y = block[i];
            ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
        }
        // Solves the 2 x 2 normal equations for a sine and b cosine. The cross term sc must stay:
        // the 3,072 samples hold 512 whole periods at 48 kHz but about 557.3 at 44.1 kHz, where
        // sine and cosine are not orthogonal.
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        double rest = 0, tone = 0;
        for (int32_t i = 512; i < n - 512; i++) {
            const double fit = a * std::sin(w * i) + b * std::cos(w * i);
            rest += (block[i] - fit) * (block[i] - fit);
            tone += fit * fit;
        }
        EXPECT_LT(10.0 * std::log10(rest / tone), -60.0);
    }
}

TEST_F(BrightnessTest, EmptyMeasureRangeAddsPracticallyNothing) {
    std::vector<float> normal = Added(5);
    // Equal limits leave nothing to measure. The seed is the same as before, so only this setting
    // separates the two results.
    settings.measure_start = 9000.0f;
    settings.measure_end = 9000.0f;
    std::vector<float> empty = Added(5);
    double en = 0.0, ee = 0.0;
    for (int32_t i = 0; i < 4096; i++) {
        en += double(normal[i]) * normal[i];
        ee += double(empty[i]) * empty[i];
    }
    EXPECT_GT(en, 0.0);
    EXPECT_LT(ee, en * 1e-4);  // over 40 dB below the normal addition
}

TEST_F(BrightnessTest, FilterStrength) {
    settings.filter_strength = 0.0f;
    std::vector<float> none = Added(7);
    // Read before the next Added call, which replaces the plan.
    EXPECT_FALSE(module->last_plan().second_pass);
    settings.filter_strength = 1.0f;
    std::vector<float> full = Added(7);
    EXPECT_TRUE(module->last_plan().second_pass);
    double e0 = 0.0, e1 = 0.0;
    for (int32_t i = 0; i < 4096; i++) {
        e0 += double(none[i]) * none[i];
        e1 += double(full[i]) * full[i];
    }
    EXPECT_LT(e1, e0);  // the part the input already has is taken off
}

TEST_F(BrightnessTest, ExtraLowpass) {
    std::vector<float> plain = Added(9);
    extra_lowpass = -1.0f;
    extra_lowpass_effect_only = 1;
    std::vector<float> same = Added(9);
    // Exact equality is intended: the same noise and the same fields must give the same bits, so
    // nothing kept from one run may alter the next.
    for (int32_t i = 0; i < 4096; i++) ASSERT_EQ(plain[i], same[i]) << i;

    // 4,500 Hz on the whole channel: nothing above the taper (4.5 .. 6.75 kHz) is left.
    extra_lowpass = 4500.0f;
    // With the effect-only flag clear the filter also acts on the input, so the test compares
    // spectra of the whole channel and not of the added signal.
    extra_lowpass_effect_only = 0;
    band_noise(block.data(), 4096, 48000.0, 3200.0, 10000.0, 9, 0.1f);
    std::vector<double> before = power(block.data(), 4096);
    Run();
    std::vector<double> after = power(block.data(), 4096);
    // 1e-8 in power is 80 dB, measured from 7 kHz, just above the taper's end. The next check lets
    // the passband lose at most half its power.
    EXPECT_LT(band_mean(after, 4096, 48000.0, 7000.0, 10000.0), band_mean(before, 4096, 48000.0, 7000.0, 10000.0) * 1e-8);
    EXPECT_GT(band_mean(after, 4096, 48000.0, 3300.0, 4400.0), band_mean(before, 4096, 48000.0, 3300.0, 4400.0) * 0.5);

}

TEST_F(BrightnessTest, OrderByteInvertedPerRun) {
    order = 0;
    band_noise(block.data(), 4096, 48000.0, 3200.0, 10000.0, 11, 0.1f);
    band_noise(block.data() + kStride, 4096, 48000.0, 3200.0, 10000.0, 12, 0.1f);
    Run(2);
    // The first run starts with channel 0 and leaves 1 in the byte; the second starts with channel
    // 1 and puts 0 back.
    EXPECT_EQ(order, 1);
    EXPECT_EQ(module->last_plan().first_channel, 0);
    Run(2);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(module->last_plan().first_channel, 1);
}

TEST_F(BrightnessTest, LowpassBelowOneBinKeepsOnlyDc) {
    Frame(12, 48000.0f);
    Added();
    // The sine makes exactly 100 cycles in the block, so its mean is zero and the DC bin holds
    // only the 0.25.
    for (int32_t i = 0; i < 4096; i++) block[i] = 0.25f + 0.5f * float(std::sin(2.0 * M_PI * 100 * i / 4096));
    // A bin is 48,000 / 4,096 = 11.7 Hz wide, so a 1 Hz cutoff lies below bin 1 and only the
    // constant survives.
    module->LowpassFft(block.data(), 1.0f);  // nc = 0
    for (int32_t i = 0; i < 4096; i++) ASSERT_NEAR(block[i], 0.25f, 1e-4f) << i;
}

TEST_F(BrightnessTest, FiniteOverSizesRatesAndSignalsWithoutAllocation) {
    settings.effect_strength = 2.0f;
    settings.tone_filter_level = 20.0f;
    // The trailing underscore keeps the loop variable from hiding the fixture's `order` byte,
    // which Run passes to the module.
    for (int32_t order_ : {7, 8, 10, 12})
        for (float fs : {32000.0f, 44100.0f, 96000.0f, 192000.0f})
            for (int32_t kind = 0; kind < 3; kind++) {
                Frame(order_, fs);
                const int32_t n = 1 << order_;
                // Kind 0 is silence, kind 1 a full-amplitude square that flips every 7 samples,
                // kind 2 a constant 1.
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < n; i++)
                        block[c * kStride + i] = kind == 0 ? 0.0f : kind == 1 ? ((i / 7) % 2 ? 1.0f : -1.0f) : 1.0f;
                // This run takes up the new framing; allocations are counted only over the second
                // one, which also gets the first one's output as its input.
                Run(2);
                const int64_t before = kvtest::allocation_count();
                Run(2);
                EXPECT_EQ(kvtest::allocation_count(), before);
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < n; i++)
                        ASSERT_TRUE(std::isfinite(block[c * kStride + i])) << order_ << " " << fs << " " << kind;
            }
}

}  // namespace

}  // namespace brightness_test
