// Equalizer: the per-bin gains of its real block path measured with FFTW
// against the designed curve and against the analytic peaking and shelving
// responses, the redesign cache (slots, force flag, size changes, peak gain),
// the channel order toggle, the Nyquist and DC bins, and bounded inputs.
#include "dsp/filters/equalizer.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/peq_state.h"
#include "runtime/simd4.h"

namespace {

constexpr int kStride = kBlockChannelStride;
constexpr double kPiD = 3.14159265358979323846;

class EqualizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        curve.Init();
        work.assign(4096, 0.0f);
        pair = FftBufferPair{nullptr, work.data()};
    }
    void TearDown() override { set_optimised_path(true); }

    std::unique_ptr<Equalizer> make(int32_t instance = 0, bool low_latency = false) {
        return std::unique_ptr<Equalizer>(new Equalizer(&curve, low_latency, instance));
    }

    // Runs one block of `channels` buffers (spaced kStride floats) through eq.
    void run(Equalizer* eq, std::vector<float>& buffers, int log2, float rate, int channels,
             uint8_t* toggle = nullptr) {
        BlockFormat block;
        block.log2_size = log2;
        block.rate = rate;
        uint8_t own = 0;
        eq->Process(&pair, &block, buffers.data(), channels, toggle ? toggle : &own);
    }

    // One band of the curve, filter-like mode.
    void set_band(int band, float gain_db, float freq, float width) {
        curve.own_params.enabled = 1;
        curve.own_params.gain[band] = gain_db;
        curve.own_params.freq[band] = freq;
        curve.own_params.width[band] = width;
    }

    PeqState curve;
    std::vector<float> work;
    FftBufferPair pair{};
};

// FFTW spectrum of n real samples.
std::vector<std::complex<double>> fftw_spectrum(const float* x, int n) {
    std::vector<float> in(x, x + n);
    std::vector<std::complex<float>> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftwf_complex*>(out.data()),
                                            FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return std::vector<std::complex<double>>(out.begin(), out.end());
}

double db(double linear) { return 20.0 * std::log10(linear); }

// Analytic peaking equaliser (second-order, bandwidth defined so that the band
// edges f / K and f K lie at half the gain in dB), magnitude in dB at f.
double peaking_db(double f, double f0, double gain_db, double q) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const std::complex<double> s(0.0, f / f0);
    const std::complex<double> h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
    return db(std::abs(h));
}

// Analytic second-order low shelf (corner f0, gain at DC gain_db), magnitude in dB.
double low_shelf_db(double f, double f0, double gain_db) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const std::complex<double> s(0.0, f / f0);
    const double r = std::sqrt(a) / 0.70710678;  // Q = 1/sqrt(2)
    const std::complex<double> h =
        a * (s * s + r * s + a) / (a * s * s + r * s + 1.0);
    return db(std::abs(h));
}

// Measured gain (dB) of a bin-centred cosine of bin k through the equaliser.
double sine_gain_db(EqualizerTest* t, Equalizer* eq, int log2, float rate, int k) {
    const int n = 1 << log2;
    std::vector<float> buf(2 * kStride, 0.0f);
    for (int i = 0; i < n; i++) buf[i] = 0.5f * static_cast<float>(std::cos(2.0 * kPiD * k * i / n + 0.3));
    const std::vector<float> in(buf.begin(), buf.begin() + n);
    (void)t;
    BlockFormat block;
    block.log2_size = log2;
    block.rate = rate;
    uint8_t toggle = 0;
    std::vector<float> work(4096);
    FftBufferPair pair{nullptr, work.data()};
    eq->Process(&pair, &block, buf.data(), 1, &toggle);
    const auto x = fftw_spectrum(in.data(), n);
    const auto y = fftw_spectrum(buf.data(), n);
    return db(std::abs(y[k]) / std::abs(x[k]));
}

struct CurveCase {
    const char* name;
    int band;
    float gain_db;
    float freq;
    float width;
    int log2;
    float rate;
};

// Broadband noise through the block path: every bin's measured gain (FFTW of
// input and output) equals the designed curve within 0.2 dB, at several sizes
// and rates, in both the four-lane and the generic form.
TEST_F(EqualizerTest, NoiseThroughBlockPathMeasuresDesignedCurveInEveryBin) {
    const CurveCase cases[] = {
        {"peak +6 dB 1 kHz Q 1", 0, 6.0f, 1000.0f, 1.0f, 12, 48000.0f},
        {"cut -9 dB 3 kHz Q 2", 3, -9.0f, 3000.0f, 2.0f, 12, 44100.0f},
        {"low shelf +6 dB 120 Hz", 10, 6.0f, 120.0f, 0.5f, 11, 32000.0f},
        {"high shelf -6 dB 8 kHz", 11, -6.0f, 8000.0f, 0.5f, 12, 192000.0f},
        {"peak +12 dB 200 Hz Q 4", 5, 12.0f, 200.0f, 4.0f, 10, 48000.0f},
    };
    for (bool vec : {true, false}) {
        set_optimised_path(vec);
        for (const CurveCase& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(vec ? "four-lane" : "generic");
            curve.Init();
            set_band(c.band, c.gain_db, c.freq, c.width);
            auto eq = make();
            const int n = 1 << c.log2;
            std::vector<float> buf(2 * kStride, 0.0f);
            std::mt19937 gen(7);
            std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
            for (int i = 0; i < n; i++) buf[i] = noise(gen);
            const std::vector<float> in(buf.begin(), buf.begin() + n);
            run(eq.get(), buf, c.log2, c.rate, 1);
            ASSERT_EQ(eq->size, n);

            const auto x = fftw_spectrum(in.data(), n);
            const auto y = fftw_spectrum(buf.data(), n);
            int checked = 0;
            double max_linear = 0.0;
            for (int k = 0; k <= n / 2; k++) {
                max_linear = std::max(max_linear, std::pow(10.0, eq->curve_db[k] / 20.0));
                if (std::abs(x[k]) < 1e-3) continue;
                ASSERT_NEAR(db(std::abs(y[k]) / std::abs(x[k])), eq->curve_db[k], 0.2) << "bin " << k;
                checked++;
            }
            EXPECT_GT(checked, n / 2 - 4);
            // The peak gain is the largest linear gain of the table.
            EXPECT_NEAR(eq->peak_gain, max_linear, 1e-4 * max_linear);
            // The curve really does something at the band.
            const int kb = static_cast<int>(std::lround(c.freq * n / c.rate));
            EXPECT_GT(std::fabs(eq->curve_db[kb]), 0.5 * std::fabs(c.gain_db));
        }
    }
}

// Single bin-centred sines against the analytic second-order peaking response:
// +6 dB at 1 kHz, Q 1 gives +6 dB at the centre, +3 dB at the band edges
// f / K and f K (K = (sqrt(5) + 1) / 2), and close to 0 dB two octaves away.
TEST_F(EqualizerTest, PeakingBandFollowsAnalyticResponse) {
    set_band(0, 6.0f, 1000.0f, 1.0f);
    auto eq = make();
    const int log2 = 12;
    const int n = 1 << log2;
    // 48 kHz / 4,096: 1 kHz is not a bin centre, so the rate is chosen to make it one.
    const float rate = 1000.0f * n / 256.0f;  // 16 kHz: bin 256 is 1 kHz
    const double bin_hz = rate / n;
    const double k_edge = (std::sqrt(5.0) + 1.0) / 2.0;
    const double freqs[] = {1000.0, 1000.0 / k_edge, 1000.0 * k_edge, 250.0, 4000.0, 125.0, 7000.0};
    for (double f : freqs) {
        SCOPED_TRACE(f);
        const int k = static_cast<int>(std::lround(f / bin_hz));
        const double measured = sine_gain_db(this, eq.get(), log2, rate, k);
        const double expected = peaking_db(k * bin_hz, 1000.0, 6.0, 1.0);
        EXPECT_NEAR(measured, expected, 0.5);
        EXPECT_NEAR(measured, eq->curve_db[k], 0.2);
    }
    EXPECT_NEAR(sine_gain_db(this, eq.get(), log2, rate, 256), 6.0, 0.2);
    EXPECT_LT(std::fabs(sine_gain_db(this, eq.get(), log2, rate, 64)), 0.6);    // 250 Hz
    EXPECT_LT(std::fabs(sine_gain_db(this, eq.get(), log2, rate, 1024)), 0.6);  // 4 kHz
}

// Shelves: full gain well inside the shelf (this design already reaches it at
// the set frequency) and 0 dB five octaves outside it, as the analytic
// second-order shelf gives.
TEST_F(EqualizerTest, ShelvesFollowAnalyticResponseAwayFromCorner) {
    const int log2 = 12;
    const float rate = 48000.0f;
    const double bin_hz = rate / 4096.0;
    struct Case {
        int band;
        float gain_db;
        float corner;
        double inside, outside;
    } cases[] = {
        {10, 6.0f, 200.0f, 40.0, 6400.0},
        {10, -8.0f, 300.0f, 60.0, 9600.0},
        {11, 6.0f, 4000.0f, 16000.0, 125.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corner);
        curve.Init();
        set_band(c.band, c.gain_db, c.corner, 1.0f);
        auto eq = make();
        const int ki = static_cast<int>(std::lround(c.inside / bin_hz));
        const int ko = static_cast<int>(std::lround(c.outside / bin_hz));
        // A high shelf at f0 is a low shelf of the mirrored axis: f0 / f.
        auto analytic = [&](double f) {
            return c.band == 10 ? low_shelf_db(f, c.corner, c.gain_db)
                                : low_shelf_db(c.corner * c.corner / f, c.corner, c.gain_db);
        };
        EXPECT_NEAR(sine_gain_db(this, eq.get(), log2, rate, ki), analytic(ki * bin_hz), 0.3);
        EXPECT_NEAR(sine_gain_db(this, eq.get(), log2, rate, ko), analytic(ko * bin_hz), 0.3);
        EXPECT_NEAR(analytic(ki * bin_hz), c.gain_db, 0.3);
        EXPECT_NEAR(analytic(ko * bin_hz), 0.0, 0.3);
    }
}

// A curve of 0 dB everywhere returns the block unchanged, at every rate and
// size; silence, a full-scale square and full-scale DC stay finite through a
// strong curve.
TEST_F(EqualizerTest, FlatCurveIsIdentityAndExtremeInputsStayFinite) {
    const float rates[] = {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    for (float rate : rates) {
        for (int log2 : {5, 8, 12}) {
            curve.Init();
            auto eq = make();
            const int n = 1 << log2;
            std::vector<float> buf(2 * kStride, 0.0f);
            std::mt19937 gen(3);
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < n; i++) buf[c * kStride + i] = noise(gen);
            const std::vector<float> in = buf;
            run(eq.get(), buf, log2, rate, 2);
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < n; i++)
                    ASSERT_NEAR(buf[c * kStride + i], in[c * kStride + i], 2e-6f) << rate << " " << log2;
            EXPECT_EQ(eq->peak_gain, 1.0f);
        }
    }

    curve.Init();
    set_band(0, 18.0f, 60.0f, 0.3f);
    set_band(11, 15.0f, 10000.0f, 0.5f);
    for (float rate : rates) {
        auto eq = make();
        const int n = 4096;
        enum { kSilence, kSquare, kDc };
        for (int signal : {kSilence, kSquare, kDc}) {
            std::vector<float> buf(2 * kStride, 0.0f);
            for (int i = 0; i < n; i++) {
                buf[i] = signal == kSilence ? 0.0f : signal == kDc ? 32767.0f : ((i / 37) % 2 ? 32767.0f : -32768.0f);
                buf[kStride + i] = buf[i];
            }
            run(eq.get(), buf, 12, rate, 2);
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(buf[c * kStride + i]));
            if (signal == kSilence) {
                for (int i = 0; i < n; i++) ASSERT_EQ(buf[i], 0.0f);
            }
        }
    }
}

// DC and Nyquist are real bins: a constant stays a constant scaled by
// gain[0], an alternating sequence stays alternating scaled by gain[N/2].
TEST_F(EqualizerTest, DcAndNyquistBinsScaleByTheirOwnGainAndStayReal) {
    set_band(10, 6.0f, 100.0f, 0.5f);   // lifts DC
    set_band(11, -5.0f, 6000.0f, 0.5f); // lowers Nyquist
    auto eq = make();
    const int n = 1024;
    std::vector<float> buf(2 * kStride, 0.0f);
    for (int i = 0; i < n; i++) {
        buf[i] = 0.25f;
        buf[kStride + i] = (i & 1) ? -0.25f : 0.25f;
    }
    run(eq.get(), buf, 10, 44100.0f, 2);
    const float g0 = eq->gain[0];
    const float gn = eq->gain[n / 2];
    EXPECT_GT(g0, 1.5f);
    EXPECT_LT(gn, 0.7f);
    for (int i = 0; i < n; i++) {
        ASSERT_NEAR(buf[i], 0.25f * g0, 1e-5f);
        ASSERT_NEAR(buf[kStride + i], ((i & 1) ? -0.25f : 0.25f) * gn, 1e-5f);
    }
}

// The redesign cache: a second call with the same curve, size and rate
// redesigns nothing (the peak gain is not written again); the force flag
// redesigns once and reads false afterwards; a change of size, rate or curve
// redesigns; the gain table follows the new size.
TEST_F(EqualizerTest, RedesignsOnlyWhenSomethingChangedOrForced) {
    set_band(0, 6.0f, 1000.0f, 1.0f);
    auto eq = make(1);
    std::vector<float> buf(2 * kStride, 0.0f);
    run(eq.get(), buf, 12, 48000.0f, 1);
    const float designed_peak = eq->peak_gain;
    EXPECT_NEAR(designed_peak, std::pow(10.0f, 6.0f / 20.0f), 0.05f);

    const float sentinel = -123.0f;
    eq->peak_gain = sentinel;
    run(eq.get(), buf, 12, 48000.0f, 1);
    EXPECT_EQ(eq->peak_gain, sentinel) << "second call redesigned";

    eq->force_redesign = true;
    run(eq.get(), buf, 12, 48000.0f, 1);
    EXPECT_EQ(eq->peak_gain, designed_peak);
    EXPECT_FALSE(eq->force_redesign);

    eq->peak_gain = sentinel;
    run(eq.get(), buf, 12, 44100.0f, 1);
    EXPECT_NE(eq->peak_gain, sentinel) << "rate change";
    EXPECT_EQ(eq->rate, 44100.0f);

    // New size: resized before the curve request, so the table is for N = 1,024.
    eq->peak_gain = sentinel;
    run(eq.get(), buf, 10, 44100.0f, 1);
    EXPECT_NE(eq->peak_gain, sentinel) << "size change";
    EXPECT_EQ(eq->size, 1024);
    EXPECT_EQ(eq->half, 512);
    EXPECT_EQ(eq->mask, 1023);
    EXPECT_EQ(eq->half_mask, 511);
    const int k1k = static_cast<int>(std::lround(1000.0 * 1024 / 44100.0));
    EXPECT_NEAR(eq->curve_db[k1k], 6.0f, 0.5f);

    eq->peak_gain = sentinel;
    curve.own_params.gain[0] = 3.0f;
    run(eq.get(), buf, 10, 44100.0f, 1);
    EXPECT_NEAR(eq->peak_gain, std::pow(10.0f, 3.0f / 20.0f), 0.05f) << "curve change";

    // Reset keeps the table.
    const float g = eq->gain[k1k];
    eq->Reset();
    EXPECT_EQ(eq->gain[k1k], g);
}

// Each (instance, variant) has its own slot: the table of slots, all sixteen
// different; two instances on one curve each get the curve; an instance
// number outside 0 .. 7 never redesigns and passes the block unchanged.
TEST_F(EqualizerTest, CacheSlotsPerInstanceAndVariant) {
    const int expected[8][2] = {{43, 50}, {57, 64}, {99, 106}, {141, 120},
                                {148, 127}, {155, 134}, {71, 78}, {85, 92}};
    std::set<int> seen;
    for (int i = 0; i < 8; i++) {
        for (int v = 0; v < 2; v++) {
            EXPECT_EQ(equalizer_cache_slot(i, v != 0), expected[i][v]) << i << " " << v;
            seen.insert(equalizer_cache_slot(i, v != 0));
        }
    }
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(equalizer_cache_slot(8, false), -1);
    EXPECT_EQ(equalizer_cache_slot(-1, true), -1);

    set_band(0, 6.0f, 1000.0f, 1.0f);
    auto a = make(0, false);
    auto b = make(0, true);
    auto c = make(6, false);
    std::vector<float> buf(2 * kStride, 0.0f);
    for (Equalizer* eq : {a.get(), b.get(), c.get()}) {
        eq->peak_gain = -1.0f;
        run(eq, buf, 12, 48000.0f, 1);
        EXPECT_GT(eq->peak_gain, 1.5f) << "instance " << eq->instance << " low latency " << eq->low_latency;
        EXPECT_EQ(curve.slot_points[equalizer_cache_slot(eq->instance, eq->low_latency)], 4096);
    }

    auto stray = make(9);
    stray->peak_gain = -1.0f;
    std::vector<float> noise_buf(2 * kStride, 0.0f);
    for (int i = 0; i < 4096; i++) noise_buf[i] = static_cast<float>(i % 17) - 8.0f;
    const std::vector<float> in = noise_buf;
    run(stray.get(), noise_buf, 12, 48000.0f, 1);
    EXPECT_EQ(stray->peak_gain, -1.0f);
    for (int i = 0; i < 4096; i++) ASSERT_NEAR(noise_buf[i], in[i], 1e-5f);
}

// The order toggle: flipped by every call, also for zero channels; the order
// never changes the result.
TEST_F(EqualizerTest, OrderToggleFlipsAndDoesNotChangeResult) {
    set_band(2, -6.0f, 2000.0f, 1.5f);
    auto eq = make();
    std::vector<float> empty(2 * kStride, 7.0f);
    uint8_t toggle = 0;
    run(eq.get(), empty, 12, 48000.0f, 0, &toggle);
    EXPECT_EQ(toggle, 1);
    for (float v : empty) ASSERT_EQ(v, 7.0f);
    run(eq.get(), empty, 12, 48000.0f, 0, &toggle);
    EXPECT_EQ(toggle, 0);

    std::vector<float> first(3 * kStride, 0.0f);
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (float& v : first) v = noise(gen);
    std::vector<float> second = first;
    uint8_t t0 = 0, t1 = 0x81;
    run(eq.get(), first, 11, 48000.0f, 3, &t0);
    run(eq.get(), second, 11, 48000.0f, 3, &t1);
    EXPECT_EQ(t0, 1);
    EXPECT_EQ(t1, 0x80);
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 2048; i++) ASSERT_EQ(first[c * kStride + i], second[c * kStride + i]);
}

// A block size beyond what a channel buffer holds (or below the smallest FFT)
// is refused: the channels stay as they are, nothing past them is written.
TEST_F(EqualizerTest, BlockSizeOutsideChannelBufferIsRefused) {
    set_band(0, 6.0f, 1000.0f, 1.0f);
    auto eq = make();
    for (int log2 : {4, 13, 16}) {
        std::vector<float> buf(3 * kStride, 0.5f);
        uint8_t toggle = 0;
        run(eq.get(), buf, log2, 48000.0f, 2, &toggle);
        EXPECT_EQ(toggle, 1);
        for (float v : buf) ASSERT_EQ(v, 0.5f) << log2;
        EXPECT_EQ(eq->size, 4096);
    }
}

// The four-lane and the generic form give bit-identical blocks.
TEST_F(EqualizerTest, FourLaneAndGenericFormsAgree) {
    set_band(0, 4.0f, 700.0f, 0.8f);
    set_band(11, -3.0f, 9000.0f, 0.5f);
    std::vector<float> a(2 * kStride), b;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (float& v : a) v = noise(gen);
    b = a;
    auto eq = make();
    set_optimised_path(true);
    run(eq.get(), a, 12, 48000.0f, 2);
    set_optimised_path(false);
    run(eq.get(), b, 12, 48000.0f, 2);
    for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i], b[i]) << i;
}

}  // namespace
