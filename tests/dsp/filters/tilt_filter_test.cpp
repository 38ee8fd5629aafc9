// TiltFilter: slopes, the response of its sections against the analytic
// response of the first-order sections (spectrum of the impulse response taken
// with FFTW), the input guard and the state check.
#include "dsp/filters/tilt_filter.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/assert_handler.h"

namespace {

std::unique_ptr<TiltFilter> make_filter(float rate, float time_a, float time_b, uint8_t use_a,
                                        float weight) {
    std::unique_ptr<TiltFilter> f(new TiltFilter());
    f->rate = rate;
    f->time_a = time_a;
    f->time_b = time_b;
    f->use_a = use_a;
    f->section_weight = weight;
    f->UpdateCoefficients();
    return f;
}

// A section y = x + a s, s = a s + g x, i.e. H(z) = (1 - a (1 - g) z^-1) / (1 - a z^-1).
struct Section {
    double a, g;
};

// Expected section made from time value t (seconds, sign inverts the gain term).
Section section_from_time(double t, double rate, double weight) {
    double o = std::fabs(t);
    if (weight > 0.99) o *= 2.0;
    const double s = o / (1.0 / rate + o);
    const double u = 1.0 - s;
    return {1.0 - weight * u, t < 0.0 ? s - 1.0 : u};
}

std::complex<double> response(const std::vector<Section>& sections, double omega) {
    const std::complex<double> zi = std::polar(1.0, -omega);
    std::complex<double> h = 1.0;
    for (const Section& s : sections) h *= (1.0 - s.a * (1.0 - s.g) * zi) / (1.0 - s.a * zi);
    return h;
}

// Impulse response of channel `lane` (the other lane gets noise at the same
// time) and its spectrum.
std::vector<std::complex<float>> measured_spectrum(TiltFilter* f, int lane, int length) {
    std::vector<float> ir(length);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> noise(-1000.0f, 1000.0f);
    for (int i = 0; i < length; i++) {
        ir[i] = f->ProcessSample(lane, i == 0 ? 1.0f : 0.0f);
        f->ProcessSample(1 - lane, noise(gen));
    }
    std::vector<std::complex<float>> spectrum(length / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(length, ir.data(),
                                            reinterpret_cast<fftwf_complex*>(spectrum.data()), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return spectrum;
}

}  // namespace

TEST(TiltFilter, ResetAndUpdateWithTimesOffPassesSamples) {
    std::unique_ptr<TiltFilter> f(new TiltFilter());
    f->rate = 44100.0f;
    f->UpdateCoefficients();
    EXPECT_EQ(f->time_a, 5.0f);
    EXPECT_EQ(f->time_b, 5.0f);
    EXPECT_EQ(f->section_weight, 0.5f);
    EXPECT_EQ(f->fast & 1, 1);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    for (int i = 0; i < 1000; i++) {
        const float x = dist(gen);
        ASSERT_EQ(f->ProcessSample(i & 1, x), x);
    }
    // Reset alone makes the first section a pass-through as well.
    f->time_a = 0.001f;
    f->use_a = 0;
    f->UpdateCoefficients();
    f->Reset();
    EXPECT_EQ(f->section_coef[0], 1.0);
    EXPECT_EQ(f->section_coef[1], 0.0);
}

TEST(TiltFilter, ComputeSlopesTable) {
    struct Case {
        float a, b;
        uint8_t use_a;
        float expected;
    };
    const Case cases[] = {
        {0.001f, 0.002f, 0, 0.002f},     // c = 1,000 > d = 500
        {0.002f, 0.001f, 0, -0.002f},    // c <= d: negative
        {0.001f, 5.0f, 0, 0.001f},       // second time off
        {5.0f, 0.001f, 0, -0.001f},      // first time off
        {5.0f, 4.5f, 0, -100000.0f},     // both off
        {0.01f, 0.002f, 1, -100000.0f},  // time_a on both sides: c = d
        {0.3f, 0.30001f, 0, 5.0f},       // tiny difference: capped at 5
        {-0.5f, 1.0f, 0, -1.0f / 3.0f},  // c = -2, d = 1
    };
    for (const Case& k : cases) {
        std::unique_ptr<TiltFilter> f(new TiltFilter());
        f->time_a = k.a;
        f->time_b = k.b;
        f->use_a = k.use_a;
        f->ComputeSlopes();
        EXPECT_NEAR(f->tilt_time, k.expected, std::fabs(k.expected) * 1e-5f) << k.a << " " << k.b;
    }
}

TEST(TiltFilter, SectionsMatchAnalyticResponse) {
    const double rate = 48000.0;
    struct Case {
        const char* name;
        float a, b;
        uint8_t use_a;
        float weight;
        bool fast;
        std::vector<Section> sections;
    };
    const Case cases[] = {
        {"tilt and second section", 0.001f, 0.002f, 0, 0.5f, false,
         {section_from_time(0.002, rate, 0.5), section_from_time(0.002, rate, 0.5)}},
        {"second section alone, single precision", 0.003f, 5.0f, 1, 0.5f, true,
         {section_from_time(0.003, rate, 0.5)}},
        {"weight 1 runs every section twice", 0.001f, 0.004f, 0, 1.0f, false,
         {section_from_time(1.0 / 750.0, rate, 1.0), section_from_time(1.0 / 750.0, rate, 1.0),
          section_from_time(0.004, rate, 1.0), section_from_time(0.004, rate, 1.0)}},
        {"negative tilt", 0.004f, 0.001f, 0, 0.5f, false,
         {section_from_time(-1.0 / 750.0, rate, 0.5), section_from_time(0.001, rate, 0.5)}},
        {"negative second time", 0.001f, -0.002f, 0, 0.7f, false,
         {section_from_time(1.0 / 1500.0, rate, 0.7), section_from_time(-0.002, rate, 0.7)}},
    };
    const int length = 32768;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = make_filter(static_cast<float>(rate), k.a, k.b, k.use_a, k.weight);
        EXPECT_EQ(f->fast & 1, k.fast ? 1 : 0);
        for (int lane = 0; lane < 2; lane++) {
            f->Reset();
            f->time_a = k.a;
            f->time_b = k.b;
            f->use_a = k.use_a;
            f->section_weight = k.weight;
            f->UpdateCoefficients();
            const auto measured = measured_spectrum(f.get(), lane, length);
            double worst = 0.0;
            for (int bin = 0; bin <= length / 2; bin++) {
                const auto expected = response(k.sections, 2.0 * M_PI * bin / length);
                const std::complex<double> got(measured[bin].real(), measured[bin].imag());
                worst = std::max(worst, std::abs(got - expected) / std::max(1.0, std::abs(expected)));
            }
            EXPECT_LT(worst, 5e-5) << "lane " << lane;
        }
    }
}

TEST(TiltFilter, InvalidInputGivesZeroAndKeepsStates) {
    auto f = make_filter(48000.0f, 0.001f, 0.002f, 0, 0.5f);
    auto twin = make_filter(48000.0f, 0.001f, 0.002f, 0, 0.5f);
    ASSERT_EQ(f->fast & 1, 0);
    clear_last_error_text();

    const float bad[] = {std::nanf(""), 5e9f, -5e9f, INFINITY};
    for (float b : bad) {
        for (int i = 0; i < 50; i++) {
            const float x = 1000.0f * std::sin(0.01f * static_cast<float>(i));
            ASSERT_EQ(f->ProcessSample(0, x), twin->ProcessSample(0, x));
        }
        clear_last_error_text();
        EXPECT_EQ(f->ProcessSample(0, b), 0.0f) << b;
        EXPECT_EQ(last_error().text, "TILT: GOT NAN INPUT.");
    }
    // The next finite samples continue as if the bad ones had not been there.
    for (int i = 0; i < 100; i++) {
        const float y = f->ProcessSample(0, 10.0f);
        ASSERT_TRUE(std::isfinite(y));
        ASSERT_EQ(y, twin->ProcessSample(0, 10.0f));
    }

    // The limits themselves are processed.
    clear_last_error_text();
    EXPECT_NE(f->ProcessSample(1, -4e9f), 0.0f);
    EXPECT_NE(f->ProcessSample(1, 4e9f), 0.0f);
    EXPECT_EQ(last_error().text, "");
}

TEST(TiltFilter, UpdateCoefficientsClearsBrokenStates) {
    // The single-precision path has no input guard: a NaN stays in its state
    // until the next coefficient update clears it.
    auto f = make_filter(44100.0f, 0.003f, 5.0f, 1, 0.5f);
    ASSERT_EQ(f->fast & 1, 1);
    f->ProcessSample(0, 1.0f);
    f->ProcessSample(0, std::nanf(""));
    EXPECT_TRUE(std::isnan(f->ProcessSample(0, 1.0f)));
    f->UpdateCoefficients();
    EXPECT_EQ(f->fast_state[0], 0.0f);
    EXPECT_EQ(f->ProcessSample(0, 1.0f), 1.0f);

    auto g = make_filter(44100.0f, 0.001f, 0.002f, 0, 0.5f);
    g->section_state[0] = INFINITY;
    g->section_state[4] = std::nan("");
    g->section_state[5] = 5e27;
    g->section_state[1] = -3e27;  // within the limits: kept
    g->UpdateCoefficients();
    EXPECT_EQ(g->section_state[0], 0.0);
    EXPECT_EQ(g->section_state[4], 0.0);
    EXPECT_EQ(g->section_state[5], 0.0);
    EXPECT_EQ(g->section_state[1], -3e27);
    EXPECT_TRUE(std::isfinite(g->ProcessSample(0, 1.0f)));
}
