// Emphasis filters: magnitudes measured through the block path with FFTW and
// judged against the analytic first-order curve, a second implementation run
// through ffmpeg, and the bilinear RC network; the design cache, the shaping
// tables, the curve table at large FFT sizes and the peak reduction.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "runtime/simd4.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace emphasis_filter_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

double analytic_boost(double f, double tau_us) {
    const double w = 2.0 * kPi * f * tau_us * 1e-6;
    return std::sqrt(1.0 + w * w);
}

double db(double x) { return 20.0 * std::log10(x); }

// Complex spectrum (bins 0 .. n/2) of n real samples, by FFTW.
std::vector<std::complex<double>> fftw_spectrum(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    std::vector<float> in(x);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<std::complex<double>> result(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) result[k] = {out[k][0], out[k][1]};
    return result;
}

// Response of the filter's block path: a unit impulse through ApplyToChannel,
// then FFTW of what comes out.
std::vector<std::complex<double>> block_response(EmphasisFilterDesign& filter) {
    std::vector<float> x(filter.size, 0.0f);
    x[0] = 1.0f;
    filter.ApplyToChannel(x.data());
    return fftw_spectrum(x);
}

std::vector<double> block_magnitude(EmphasisFilterDesign& filter) {
    std::vector<double> m;
    for (const auto& c : block_response(filter)) m.push_back(std::abs(c));
    return m;
}

class EmphasisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override { settings.SetDefaults(); }

    // A filter of type F on `settings`, sized and designed.
    template <typename F = EmphasisFilter>
    std::unique_ptr<F> make(uint8_t direction, float fs, int32_t log2n) {
        std::unique_ptr<F> f(new F(direction, &settings));
        f->rate = fs;
        f->SetFftSize(log2n);
        EXPECT_EQ(f->Process(nullptr), 1);
        return f;
    }

    EmphasisSettings settings;
};

// ---------------------------------------------------------------------------
// Magnitude against the analytic curve, and the round trip

TEST_F(EmphasisTest, MatchesAnalyticCurveThroughBlockPath) {
    for (float fs : {44100.0f, 48000.0f, 192000.0f}) {
        for (int choice : {0, 1}) {
            const double tau = choice == 0 ? 50.0 : 75.0;
            settings.emphasis = choice;
            for (uint8_t dir : {uint8_t{1}, uint8_t{0}}) {
                auto f = make(dir, fs, 12);
                const auto m = block_magnitude(*f);
                double worst = 0.0;
                for (int32_t k = 0; k <= f->size / 2; ++k) {
                    const double freq = static_cast<double>(k) * fs / f->size;
                    if (freq > 15000.0) break;
                    const double want = (dir ? 1.0 : -1.0) * db(analytic_boost(freq, tau));
                    worst = std::max(worst, std::fabs(db(m[k]) - want));
                }
                EXPECT_LT(worst, 0.1) << "fs " << fs << " tau " << tau << " dir " << int(dir);
            }
        }
    }
}

TEST_F(EmphasisTest, CornerIsMinus3dBAndNamedPointsMatch) {
    // Rates chosen so that the corner lies on a bin centre of N = 4,096.
    struct Case {
        int choice;
        double corner;
    };
    for (const Case c : {Case{0, 3183.0988}, Case{1, 2122.0659}}) {
        settings.emphasis = c.choice;
        const int32_t k = 272;
        const float fs = static_cast<float>(c.corner * 4096.0 / k);
        auto de = make(0, fs, 12);
        const auto m = block_magnitude(*de);
        EXPECT_NEAR(db(m[k]), -3.0103, 0.01) << c.corner;
    }
    // 50 us de-emphasis at 10 and 15 kHz, 75 us at 15 kHz (fs = 40,960: 10 Hz bins).
    settings.emphasis = 0;
    auto de50 = make(0, 40960.0f, 12);
    const auto m50 = block_magnitude(*de50);
    EXPECT_NEAR(db(m50[1000]), -10.36, 0.01);
    EXPECT_NEAR(db(m50[1500]), -13.66, 0.01);
    settings.emphasis = 1;
    auto de75 = make(0, 40960.0f, 12);
    EXPECT_NEAR(db(block_magnitude(*de75)[1500]), -17.07, 0.01);
}

// With min_phase the block path is the first-order network itself, phase
// included: 1 + j w tau boosting, its inverse cutting (compared per bin with
// the analytic complex value), less the network's group delay at 2.5 kHz,
// tau / (1 + (2 pi 2500 tau)^2), as a plain (fractional) shift. The de-emphasis then undoes an
// analogue-style pre-emphasis up to that shift, and the pair round-trips.
TEST_F(EmphasisTest, MinimumPhaseFollowsTheFirstOrderNetwork) {
    for (float fs : {32000.0f, 44100.0f, 192000.0f}) {
        for (int choice : {0, 1}) {
            const double tau = (choice == 0 ? 50.0 : 75.0) * 1e-6;
            settings.emphasis = choice;
            for (uint8_t dir : {uint8_t{1}, uint8_t{0}}) {
                std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(dir, &settings));
                f->rate = fs;
                f->SetFftSize(12);
                f->min_phase = 1;
                ASSERT_EQ(f->Process(nullptr), 1);
                const auto h = block_response(*f);
                double worst = 0.0;
                for (int32_t k = 1; k < f->size / 2; ++k) {
                    const double w = 2.0 * kPi * k * fs / f->size * tau;
                    const std::complex<double> network(1.0, w);
                    const double wt = 2.0 * kPi * 2500.0 * tau;
                    const double shift = tau / (1.0 + wt * wt) * fs;  // samples
                    const std::complex<double> delay = std::polar(1.0, -2.0 * kPi * k * shift / f->size);
                    const std::complex<double> want = dir ? network * delay : 1.0 / network / delay;
                    worst = std::max(worst, std::abs(h[k] - want) / std::abs(want));
                }
                EXPECT_LT(worst, 1e-3) << fs << " " << choice << " " << int(dir);
                // Switching back to zero phase redesigns: the response is real again.
                f->min_phase = 0;
                EXPECT_EQ(f->Process(nullptr), 1);
                const auto z = block_response(*f);
                EXPECT_LT(std::fabs(z[300].imag()), 1e-4 * std::abs(z[300]));
            }
        }
    }
    // The pair round-trips, and the thread-safe overload (caller's buffers)
    // gives the same samples as the filter's own buffers.
    settings.emphasis = 0;
    std::unique_ptr<EmphasisFilter> pre(new EmphasisFilter(1, &settings)), de(new EmphasisFilter(0, &settings));
    for (auto* f : {pre.get(), de.get()}) {
        f->rate = 48000.0f;
        f->SetFftSize(12);
        f->min_phase = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
    }
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> x(4096);
    for (float& v : x) v = noise(rng);
    std::vector<float> y(x), own(x), spectrum(4096 + 2), work(4096);
    pre->ApplyToChannel(y.data(), spectrum.data(), work.data());
    pre->ApplyToChannel(own.data());
    EXPECT_EQ(y, own);
    de->ApplyToChannel(y.data(), spectrum.data(), work.data());
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        err += (y[i] - x[i]) * double(y[i] - x[i]);
        ref += x[i] * double(x[i]);
    }
    EXPECT_LT(10.0 * std::log10(err / ref), -80.0);
}

// The block path's four-lane bin and scaling passes give the bits of the
// lane-by-lane ones, for the plain, the minimum-phase and the RC designs (the
// two with a complex response) at a small and a large size.
TEST_F(EmphasisTest, BlockPathFourLaneFormMatchesGenericBitForBit) {
    struct Design {
        const char* name;
        uint8_t min_phase, rc_mode;
    } designs[] = {{"plain", 0, 0}, {"minimum phase", 1, 0}, {"rc", 0, 1}};
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    for (const Design& d : designs) {
        for (int32_t log2n : {5, 12}) {
            for (uint8_t dir : {uint8_t{1}, uint8_t{0}}) {
                SCOPED_TRACE(testing::Message() << d.name << " 2^" << log2n << " dir " << int(dir));
                std::unique_ptr<EmphasisFilterWide> f(new EmphasisFilterWide(dir, &settings));
                f->rate = 48000.0f;
                f->SetFftSize(log2n);
                f->min_phase = d.min_phase;
                f->rc_mode = d.rc_mode;
                ASSERT_EQ(f->Process(nullptr), 1);
                std::vector<float> x(f->size);
                for (float& v : x) v = noise(rng);
                std::vector<float> vec(x), generic(x);
                f->ApplyToChannel(vec.data());
                set_optimised_path(false);
                f->ApplyToChannel(generic.data());
                set_optimised_path(true);
                ASSERT_EQ(std::memcmp(vec.data(), generic.data(), x.size() * sizeof(float)), 0);
                EXPECT_NE(vec, x);
            }
        }
    }
}

TEST_F(EmphasisTest, PreThenDeReturnsTheInput) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (float fs : {32000.0f, 44100.0f, 48000.0f, 192000.0f}) {
        for (int choice : {0, 1}) {
            settings.emphasis = choice;
            auto pre = make(1, fs, 12);
            auto de = make(0, fs, 12);
            std::vector<float> x(4096);
            for (float& v : x) v = noise(rng);
            std::vector<float> y(x);
            pre->ApplyToChannel(y.data());
            de->ApplyToChannel(y.data());
            double err = 0.0, ref = 0.0;
            for (size_t i = 0; i < x.size(); ++i) {
                err += (y[i] - x[i]) * double(y[i] - x[i]);
                ref += x[i] * double(x[i]);
            }
            EXPECT_LT(10.0 * std::log10(err / ref), -80.0) << fs << " " << choice;
        }
    }
}

// ---------------------------------------------------------------------------
// ffmpeg's FM emphasis as a second reference

void write_float_wav(const std::string& path, const std::vector<float>& x, int rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(x.size() * 4);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(x.data()), bytes);
}

TEST_F(EmphasisTest, AgreesWithFfmpegFmEmphasis) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
    kvtest::TempDir dir;
    // ffmpeg realises the FM curves as a second-order high shelf fitted to the
    // first-order curve. Measured against the analytic curve, its output
    // carries a fixed level offset (-0.41 dB for 50 us, -0.87 dB for 75 us when
    // boosting, the opposite when cutting), so both magnitudes are compared
    // relative to their value at 100 Hz. The shelf levels off towards fs/2, so
    // its shape follows the first-order curve only well below Nyquist: after
    // the level alignment its own error is at most 0.27 dB up to 5 kHz at 44.1
    // and 48 kHz and 0.2 dB up to 8 kHz at 192 kHz. A tolerance of 0.35 dB over
    // those ranges still catches a wrong time constant (50 vs 75 us differ by
    // 2.7 dB at 5 kHz) or a wrong direction.
    struct Case {
        int rate;
        double f_max;
    };
    constexpr double kToleranceDb = 0.35;
    const int32_t n = 4096;
    const int32_t long_n = 65536;  // ffmpeg's impulse response, 16 of our bins per bin
    for (const Case c : {Case{44100, 5000.0}, Case{48000, 5000.0}, Case{192000, 8000.0}}) {
        std::vector<float> impulse(long_n, 0.0f);
        impulse[0] = 0.25f;
        const std::string in = dir.file("in.wav");
        write_float_wav(in, impulse, c.rate);
        for (int choice : {0, 1}) {
            settings.emphasis = choice;
            for (uint8_t dirn : {uint8_t{1}, uint8_t{0}}) {
                const std::string out = dir.file("out.raw");
                const std::string cmd = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -i ") + in +
                                        " -af aemphasis=type=" + (choice == 0 ? "50fm" : "75fm") +
                                        ":mode=" + (dirn ? "production" : "reproduction") +
                                        " -f f32le -acodec pcm_f32le " + out;
                ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
                const std::string raw = kvtest::read_file(out);
                ASSERT_GE(raw.size(), size_t(long_n) * 4);
                std::vector<float> h(long_n);
                std::memcpy(h.data(), raw.data(), size_t(long_n) * 4);
                for (float& v : h) v *= 4.0f;
                const auto ref = fftw_spectrum(h);

                auto f = make(dirn, float(c.rate), 12);
                const auto m = block_magnitude(*f);
                const int32_t k100 = static_cast<int32_t>(std::lround(100.0 * n / c.rate));
                const double offset = db(m[k100]) - db(std::abs(ref[16 * k100]));
                double worst = 0.0;
                for (int32_t k = 1; k < n / 2; ++k) {
                    if (double(k) * c.rate / n > c.f_max) break;
                    worst = std::max(worst, std::fabs(db(m[k]) - db(std::abs(ref[16 * k])) - offset));
                }
                EXPECT_LT(std::fabs(offset), 1.0);  // only the known level offset
                EXPECT_LT(worst, kToleranceDb) << c.rate << " choice " << choice << " dir " << int(dirn);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Curve choices, shaping tables, limit and hold

TEST_F(EmphasisTest, CurveChoicesAndTables) {
    const float fs = 61440.0f;  // 15 Hz bins at N = 4,096
    auto gains = [&](EmphasisFilter& f) { return block_magnitude(f); };

    settings.emphasis = 1;
    {
        std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(1, &settings));
        f->rate = fs;
        f->SetFftSize(12);
        f->limit_unity = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
        for (double g : gains(*f)) ASSERT_NEAR(g, 1.0, 1e-5);
    }
    {
        settings.emphasis = 2;
        auto f = make(1, fs, 12);
        for (double g : gains(*f)) ASSERT_NEAR(g, 1.0, 1e-5);
    }
    {
        // Fixed shelf: 75 us boost that levels off at sqrt(g1/g2) = 4.10.
        std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(1, &settings));
        f->rate = 384000.0f;
        f->SetFftSize(12);
        f->fixed_shelf = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
        const auto m = gains(*f);
        EXPECT_NEAR(m[1900], std::sqrt(2.2206612e-7 / 1.3210965e-8), 0.03);  // 178 kHz
        EXPECT_NEAR(m[1900] / m[1500], 1.0, 0.01);
    }
    {
        // Low table with the limit: 0 at DC, 2 a^2 - 1 at 60 Hz.
        settings.emphasis = 0;
        std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(1, &settings));
        f->rate = fs;
        f->SetFftSize(12);
        f->table_mode = f->low_table = f->limit_unity = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
        EXPECT_EQ(f->gain[0], 0.0f);
        EXPECT_NEAR(f->gain[4], 2.0 * 0.724 * 0.724 - 1.0, 1e-4);
        const auto m = gains(*f);
        EXPECT_NEAR(m[4], 0.048, 0.001);
        // Above 300 Hz the low table alone leaves unity.
        EXPECT_NEAR(m[40], 1.0, 1e-5);
    }
    {
        // Presence table, and the de-emphasis taken onto it.
        std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(1, &settings));
        f->rate = fs;
        f->SetFftSize(12);
        f->table_mode = f->presence_table = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
        auto m = gains(*f);
        EXPECT_NEAR(m[20], 1.0, 1e-5);                     // 300 Hz
        EXPECT_NEAR(m[1000 / 15 + 1], 1.23 + 0.00024 * 5, 1e-4);  // 1,005 Hz
        EXPECT_NEAR(m[600], 1.57, 1e-4);                    // 9 kHz
        f->deemphasis_on_table = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
        m = gains(*f);
        EXPECT_NEAR(m[600], 1.57 / analytic_boost(9000.0, 50.0), 1e-4);
    }
}

TEST_F(EmphasisTest, HoldFrequency) {
    settings.emphasis = 0;
    const float fs = 48000.0f;
    auto plain = make(1, fs, 11);
    std::vector<float> base(plain->gain, plain->gain + 1025);

    auto f = make(1, fs, 11);
    f->hold_freq = 30000.0f;  // beyond fs/2
    EXPECT_EQ(f->Process(nullptr), 1);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), f->gain));

    f->hold_freq = 0.0f;
    EXPECT_EQ(f->Process(nullptr), 1);
    for (int32_t k = 0; k <= 1024; ++k) ASSERT_EQ(f->gain[k], base[0]);

    // 5,010 Hz = bin 213.76: everything above bin 213 held at the value between.
    f->hold_freq = 5010.0f;
    EXPECT_EQ(f->Process(nullptr), 1);
    const double p = 5010.0 * 2048 / fs;
    const double frac = p - 213;
    const float held = float(base[213] * (1.0 - frac) + base[214] * frac);
    EXPECT_EQ(f->gain[213], base[213]);
    for (int32_t k = 214; k <= 1024; ++k) ASSERT_NEAR(f->gain[k], held, 1e-6) << k;
}

// ---------------------------------------------------------------------------
// Design cache

TEST_F(EmphasisTest, UnchangedInputsLeaveTablesUntouched) {
    settings.curve_on = 1;
    settings.curve.params->enabled = 1;
    settings.curve.params->gain[0] = 6.0f;
    settings.curve.params->freq[0] = 1000.0f;
    auto f = make(1, 48000.0f, 12);
    f->rc_mode = 1;
    ASSERT_EQ(f->Process(nullptr), 1);
    const uint32_t designs = f->design_count;

    // Markers in every table: a design would overwrite them.
    f->gain[100] = -7.0f;
    f->db_table[100] = -7.0f;
    f->rc_response[10] = -7.0f;
    EXPECT_EQ(f->Process(nullptr), 0);
    EXPECT_EQ(f->Process(&settings.curve), 0);
    EXPECT_EQ(f->design_count, designs);
    EXPECT_EQ(f->gain[100], -7.0f);
    EXPECT_EQ(f->db_table[100], -7.0f);
    EXPECT_EQ(f->rc_response[10], -7.0f);

    // Each input on its own triggers a design.
    struct Change {
        const char* name;
        void (*apply)(EmphasisFilter&, EmphasisSettings&);
    };
    const Change changes[] = {
        {"emphasis", [](EmphasisFilter&, EmphasisSettings& s) { s.emphasis = 1; }},
        {"rate", [](EmphasisFilter& f, EmphasisSettings&) { f.rate = 44100.0f; }},
        {"size", [](EmphasisFilter& f, EmphasisSettings&) { f.SetFftSize(11); }},
        {"presence", [](EmphasisFilter& f, EmphasisSettings&) { f.presence_table = 1; }},
        {"low", [](EmphasisFilter& f, EmphasisSettings&) { f.low_table = 1; }},
        {"limit", [](EmphasisFilter& f, EmphasisSettings&) { f.limit_unity = 1; }},
        {"de-emphasis on table", [](EmphasisFilter& f, EmphasisSettings&) { f.deemphasis_on_table = 1; }},
        {"table mode", [](EmphasisFilter& f, EmphasisSettings&) { f.table_mode = 1; }},
        {"hold", [](EmphasisFilter& f, EmphasisSettings&) { f.hold_freq = 9000.0f; }},
        {"rc", [](EmphasisFilter& f, EmphasisSettings&) { f.rc_mode = 0; }},
        {"fixed shelf", [](EmphasisFilter& f, EmphasisSettings&) { f.fixed_shelf = 1; }},
        {"custom tau", [](EmphasisFilter& f, EmphasisSettings&) { f.custom_tau = 1; }},
        {"curve off", [](EmphasisFilter&, EmphasisSettings& s) { s.curve_on = 0; }},
        {"curve band", [](EmphasisFilter&, EmphasisSettings& s) { s.curve.params->gain[0] = -3.0f; }},
    };
    for (const Change& c : changes) {
        auto g = make(1, 48000.0f, 12);
        g->rc_mode = 1;
        ASSERT_EQ(g->Process(nullptr), 1);
        ASSERT_EQ(g->Process(nullptr), 0);
        c.apply(*g, settings);
        EXPECT_EQ(g->Process(nullptr), 1) << c.name;
        EXPECT_EQ(g->Process(nullptr), 0) << c.name;
        settings.SetDefaults();
        settings.curve_on = 1;
        settings.curve.params->enabled = 1;
        settings.curve.params->gain[0] = 6.0f;
        settings.curve.params->freq[0] = 1000.0f;
    }
}

TEST_F(EmphasisTest, ResetRestoresControlsButKeepsTableModeAndCache) {
    auto f = make(1, 48000.0f, 12);
    f->table_mode = 1;
    f->hold_freq = 1000.0f;
    f->custom_tau = 1;
    f->custom_tau_us = 10.0f;
    f->peak_reduction = 0.5f;
    f->rc_mode = 1;
    f->Reset();
    EXPECT_EQ(f->table_mode, 1);
    EXPECT_EQ(f->hold_freq, -1.0f);
    EXPECT_EQ(f->custom_tau, 0);
    EXPECT_EQ(f->custom_tau_us, 25.0f);
    EXPECT_EQ(f->peak_reduction, 0.0f);
    EXPECT_EQ(f->rc_mode, 0);
    EXPECT_EQ(f->cached_size, 4096);
}

TEST_F(EmphasisTest, RefusesSizesBeyondItsTables) {
    auto f = make(1, 48000.0f, 12);
    const uint32_t designs = f->design_count;
    f->gain[0] = -7.0f;
    for (int32_t log2n : {15, 16, 0}) {
        f->SetFftSize(log2n);
        EXPECT_EQ(f->Process(nullptr), -1) << log2n;
    }
    f->SetFftSize(12);
    f->rate = 0.0f;
    EXPECT_EQ(f->Process(nullptr), -1);
    EXPECT_EQ(f->gain[0], -7.0f);
    EXPECT_EQ(f->design_count, designs);
}

// A filter whose very first design is refused still offers unity gains (an
// owner that ignores the result multiplies by them), and a later design at
// the largest size fills every table without touching its neighbours.
TEST_F(EmphasisTest, FirstRefusedDesignLeavesUnityGainsAndTablesStayApart) {
    for (bool wide : {false, true}) {
        std::unique_ptr<EmphasisFilterDesign> f;
        if (wide) f = std::make_unique<EmphasisFilterWide>(1, &settings);
        else f = std::make_unique<EmphasisFilter>(1, &settings);
        f->SetFftSize(12);
        f->rate = 0.0f;
        ASSERT_EQ(f->Process(nullptr), -1) << wide;
        for (int32_t k = 0; k < EmphasisFilterDesign::kGainCapacity; ++k) ASSERT_EQ(f->gain[k], 1.0f) << k;
        for (int32_t k = 0; k <= 2048; ++k) ASSERT_EQ(f->db_table[k], 0.0f) << k;

        // Largest size, curve and RC response on: the gain table past N/2
        // keeps its unity fill and the curve table past N/2 stays clear.
        settings.curve_on = 1;
        settings.curve.params->enabled = 1;
        settings.curve.params->gain[0] = 6.0f;
        settings.curve.params->freq[0] = 1000.0f;
        f->rc_mode = 1;
        f->rate = 48000.0f;
        f->SetFftSize(EmphasisFilterDesign::kMaxLog2Size);
        ASSERT_EQ(f->Process(nullptr), 1) << wide;
        const int32_t nh = EmphasisFilterDesign::kMaxSize / 2;
        EXPECT_GT(f->db_table[nh / 24], 1.0f) << wide;  // ~1 kHz: the curve's boost
        for (int32_t k = nh + 1; k < EmphasisFilterDesign::kGainCapacity; ++k) {
            ASSERT_EQ(f->gain[k], 1.0f) << k;
            ASSERT_EQ(f->db_table[k], 0.0f) << k;
        }
        std::vector<float> block(EmphasisFilterDesign::kMaxSize, 0.0f);
        block[100] = 1.0f;
        f->ApplyToChannel(block.data());
        for (int32_t k = nh + 1; k < EmphasisFilterDesign::kGainCapacity; ++k) ASSERT_EQ(f->gain[k], 1.0f) << k;
        settings.SetDefaults();
    }
}

// ---------------------------------------------------------------------------
// Equalizer curve at every size the gain table allows

TEST_F(EmphasisTest, CurveIsAppliedUpToTheLargestSize) {
    settings.emphasis = 0;
    settings.curve_on = 1;
    CurveParams& p = *settings.curve.params;
    p.enabled = 1;
    p.gain[0] = 6.0f;
    p.freq[0] = 12000.0f;  // a band high up: its bins lie far into the table at 2^13
    p.gain[11] = -4.0f;    // high shelf at 16 kHz
    for (int32_t log2n : {12, 13, 14}) {
        // The reference table comes from a separate copy of the curve.
        ResponseCurve reference = settings.curve;
        const int32_t n = 1 << log2n;
        std::vector<float> ref_db(n / 2 + 1, 0.0f);
        reference.Update(n, ref_db.data(), 0, 1, 48000.0f);

        auto f = make<EmphasisFilterAnalysis>(1, 48000.0f, log2n);
        settings.curve_on = 0;
        auto bare = make<EmphasisFilterAnalysis>(1, 48000.0f, log2n);
        settings.curve_on = 1;
        double worst = 0.0;
        for (int32_t k = 0; k <= n / 2; ++k) {
            const double want = bare->gain[k] * std::pow(10.0, ref_db[k] / 20.0);
            worst = std::max(worst, std::fabs(f->gain[k] / want - 1.0));
        }
        EXPECT_LT(worst, 1e-5) << "N = " << n;
        // And the curve is really there near 12 kHz.
        const int32_t k12 = static_cast<int32_t>(12000.0 * n / 48000.0);
        EXPECT_GT(f->gain[k12] / bare->gain[k12], 1.25) << n;
    }
}

TEST_F(EmphasisTest, TwoFiltersOnOneRecordBothGetTheCurve) {
    settings.curve_on = 1;
    settings.curve.params->enabled = 1;
    settings.curve.params->gain[0] = 6.0f;
    settings.curve.params->freq[0] = 1000.0f;
    auto a = make(1, 48000.0f, 12);
    auto b = make(0, 48000.0f, 12);
    const int32_t k1k = static_cast<int32_t>(1000.0 * 4096 / 48000.0);
    EXPECT_NEAR(a->db_table[k1k], b->db_table[k1k], 1e-6);
    EXPECT_GT(b->db_table[k1k], 5.0f);
}

// ---------------------------------------------------------------------------
// RC model

TEST_F(EmphasisTest, RcDeemphasisIsTheBilinearLowPass) {
    // 48 kHz, 50 us, wide variant: design rate 384 kHz.
    const double r = 384000.0;
    const double t = std::tan(kPi * 3183.0986 / r);
    const double b = t / (1.0 + t);
    const double a = (t - 1.0) / (t + 1.0);
    EXPECT_NEAR(b, 0.0253863, 1e-7);
    EXPECT_NEAR(a, -0.9492274, 1e-7);

    for (int32_t log2n : {12, 13}) {
        std::unique_ptr<EmphasisFilterWide> f(new EmphasisFilterWide(0, &settings));
        f->rate = 48000.0f;
        f->SetFftSize(log2n);
        f->rc_mode = 1;
        ASSERT_EQ(f->Process(nullptr), 1);
        ASSERT_EQ(f->rc_mode_designed, 1);
        const int32_t n = f->size;
        const auto h = block_response(*f);
        double worst = 0.0;
        for (int32_t k = 0; k < 1024; ++k) {  // below a quarter of the design length
            const double w = 2.0 * kPi * (k * 48000.0 / n) / r;
            const std::complex<double> z1 = std::polar(1.0, -w);
            const std::complex<double> want = b * (1.0 + z1) / (1.0 + a * z1);
            worst = std::max(worst, std::abs(h[k] - want));
        }
        EXPECT_LT(worst, 1e-4) << n;
        // From a quarter of the design length up the response is cut.
        for (int32_t k = 1024; k <= n / 2; ++k) ASSERT_LT(std::abs(h[k]), 1e-6) << k;
    }
}

TEST_F(EmphasisTest, RcPreemphasisUndoesTheDeemphasis) {
    for (float fs : {32000.0f, 48000.0f, 192000.0f}) {
        std::unique_ptr<EmphasisFilterWide> pre(new EmphasisFilterWide(1, &settings));
        std::unique_ptr<EmphasisFilterWide> de(new EmphasisFilterWide(0, &settings));
        for (EmphasisFilterWide* f : {pre.get(), de.get()}) {
            f->rate = fs;
            f->SetFftSize(12);
            f->rc_mode = 1;
            ASSERT_EQ(f->Process(nullptr), 1);
        }
        const auto hp = block_response(*pre);
        const auto hd = block_response(*de);
        // The boost has the inverse shape of the cut: their product is flat
        // over the kept band. Its level is set by the designed DC sum and sits
        // up to half a dB off unity at the highest design rates.
        const double level = db(std::abs(hp[100] * hd[100]));
        EXPECT_LT(std::fabs(level), 0.6) << fs;
        double worst = 0.0;
        for (int32_t k = 10; k < 1024; ++k) worst = std::max(worst, std::fabs(db(std::abs(hp[k] * hd[k])) - level));
        EXPECT_LT(worst, 0.1) << fs;  // a wrong network is off by decibels
        // The boost is a real one: more than +8 dB at fs/4 for 50 us.
        EXPECT_GT(db(std::abs(hp[1023])), 8.0) << fs;
    }
}

TEST_F(EmphasisTest, RcCornerAtHalfTheRateWarnsAndStaysFlat) {
    const float fs = 48000.0f;
    for (uint8_t dir : {uint8_t{0}, uint8_t{1}}) {
        std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(dir, &settings));
        f->rate = fs;
        f->SetFftSize(12);
        f->rc_mode = 1;
        f->custom_tau = 1;
        f->custom_tau_us = static_cast<float>(159154.94 / (0.5 * fs));
        kvtest::CaptureStderr capture;
        ASSERT_EQ(f->Process(nullptr), 1);
        const std::string text = capture.take();
        EXPECT_NE(text.find("Highs RC filter does nothing - too low Highs RC value, getting too close to "
                            "Nyquist (cutoff frequency 24000, sample rate 48000)."),
                  std::string::npos)
            << text;
        ASSERT_EQ(f->rc_mode_designed, 1);
        const auto h = block_response(*f);
        for (int32_t k = 0; k < 1024; ++k) {
            ASSERT_NEAR(h[k].real(), 1.0, 1e-5) << k;
            ASSERT_NEAR(h[k].imag(), 0.0, 1e-5) << k;
        }
    }
}

// ---------------------------------------------------------------------------
// ProcessInto and the peak reduction

// Stereo spectrum (entries of four floats) of two channel signals.
std::vector<float> stereo_spectrum(const std::vector<float>& l, const std::vector<float>& r) {
    const auto a = fftw_spectrum(l);
    const auto b = fftw_spectrum(r);
    std::vector<float> s(4 * (l.size() / 2 + 2), 0.0f);
    for (size_t k = 0; k < a.size(); ++k) {
        s[4 * k] = float(a[k].real());
        s[4 * k + 1] = float(a[k].imag());
        s[4 * k + 2] = float(b[k].real());
        s[4 * k + 3] = float(b[k].imag());
    }
    return s;
}

std::vector<float> tones(int32_t n, float fs, const std::vector<std::pair<double, double>>& list) {
    std::vector<float> x(n, 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (const auto& [freq, amp] : list) v += amp * std::sin(2.0 * kPi * freq * i / fs);
        x[i] = float(v);
    }
    return x;
}

TEST_F(EmphasisTest, ProcessIntoWeightsBothChannelsBelowNyquist) {
    auto f = make(0, 48000.0f, 11);
    std::vector<float> s(4 * 1026, 1.0f);
    ASSERT_EQ(f->ProcessInto(s.data(), nullptr), 0);
    for (int32_t k = 0; k < 1024; ++k)
        for (int j = 0; j < 4; ++j) ASSERT_EQ(s[4 * k + j], f->gain[k]);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(s[4 * 1024 + j], 1.0f);
}

TEST_F(EmphasisTest, PeakReductionPullsDownDominantTonesOnly) {
    settings.emphasis = 2;  // flat, so the factors show the reduction alone
    const float fs = 48000.0f;
    for (int32_t log2n : {12, 13, 14}) {  // beyond 4,096 too: its scratch is its own
        const int32_t n = 1 << log2n;
        auto f = make(1, fs, log2n);
        std::vector<float> gains_before(f->gain, f->gain + n / 2 + 1);
        const float strength = 0.5f;
        f->peak_reduction = strength;

        // Left: one strong tone at 800 Hz over three weak ones; right: broad noise.
        const auto left = tones(n, fs, {{800.0, 1.0}, {450.0, 0.01}, {1200.0, 0.01}, {5000.0, 0.01}});
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        std::vector<float> right(n);
        for (float& v : right) v = noise(rng);
        auto s = stereo_spectrum(left, right);
        const auto before = s;
        ASSERT_EQ(f->ProcessInto(s.data(), nullptr), 0);

        const double gl = s[4 * 10] / before[4 * 10];
        const double gr = s[4 * 10 + 2] / before[4 * 10 + 2];
        EXPECT_GE(gl, 1.0 - strength - 1e-6) << n;
        EXPECT_LT(gl, 0.9) << n;     // the strong tone is pulled down
        EXPECT_LE(gr, 1.0 + 1e-6) << n;
        EXPECT_GT(gr, 0.95) << n;    // no dominant peak: nearly untouched
        // One factor for the whole channel.
        for (int32_t k = 0; k < n / 2; k += 7) {
            if (before[4 * k] != 0.0f) {
                ASSERT_NEAR(s[4 * k] / before[4 * k], gl, 1e-5);
            }
        }
        // The gain table is not the peak search's scratch.
        EXPECT_TRUE(std::equal(gains_before.begin(), gains_before.end(), f->gain)) << n;
    }
}

// ---------------------------------------------------------------------------
// Robustness over rates, variants and test signals

TEST_F(EmphasisTest, FiniteOutputForSilenceSquareAndDc) {
    for (float fs : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (uint8_t dir : {uint8_t{0}, uint8_t{1}}) {
            for (uint8_t rc : {uint8_t{0}, uint8_t{1}}) {
                std::vector<std::unique_ptr<EmphasisFilterDesign>> filters;
                filters.emplace_back(new EmphasisFilter(dir, &settings));
                filters.emplace_back(new EmphasisFilterWide(dir, &settings));
                filters.emplace_back(new EmphasisFilterAnalysis(dir, &settings));
                for (auto& f : filters) {
                    f->rate = fs;
                    f->SetFftSize(12);
                    f->rc_mode = rc;
                    ASSERT_EQ(f->Process(nullptr), 1);
                    for (int signal = 0; signal < 3; ++signal) {
                        std::vector<float> x(4096);
                        for (int32_t i = 0; i < 4096; ++i)
                            x[i] = signal == 0 ? 0.0f : signal == 1 ? ((i / 50) % 2 ? 1.0f : -1.0f) : 1.0f;
                        f->ApplyToChannel(x.data());
                        for (float v : x) ASSERT_TRUE(std::isfinite(v)) << fs << " " << signal;
                        if (signal == 0) {
                            for (float v : x) ASSERT_EQ(v, 0.0f);
                        }
                        if (signal == 2 && !rc) {
                            EXPECT_NEAR(x[100], 1.0f, 1e-4);  // DC passes at unity
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

}  // namespace emphasis_filter_test
