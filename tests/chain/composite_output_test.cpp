// The output side of a block: the response filter and the analysis plane.
#include "chain/composite_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace composite_output_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

float max_abs(const float* x, int32_t n) {
    float m = 0.0f;
    for (int32_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

// Holds the shared FFT set-ups for one test.
struct FftSetupsHeld {
    FftSetupsHeld() { fft_setups_acquire(); }
    ~FftSetupsHeld() { fft_setups_release(); }
};

constexpr int32_t kLog2 = 13;
constexpr int32_t kN = 1 << kLog2;
constexpr float kRate = 192000.0f;   // bins of 23.4375 Hz
// Floats between the two channel planes of the test's planes.
constexpr int32_t kPlaneStride = WideBlock::kStride;

// cos(2 pi k i / N + phase): a whole number of periods, so that the
// circular filter leaves every bin exact.
std::vector<float> bin_cosine(int32_t k, double phase = 0.0) {
    std::vector<float> x(kPlaneStride, 0.0f);
    for (int32_t i = 0; i < kN; ++i) x[i] = static_cast<float>(std::cos(2.0 * kPi * k * i / kN + phase));
    return x;
}

// Gain and phase (radians) of bin k of x against a cosine of amplitude 1.
void bin_gain_phase(const float* x, int32_t k, double* gain, double* phase) {
    double re = 0.0, im = 0.0;
    for (int32_t i = 0; i < kN; ++i) {
        const double w = 2.0 * kPi * k * i / kN;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    *gain = 2.0 * std::hypot(re, im) / kN;
    *phase = std::atan2(-im, re);
}

}  // namespace

// The response filter: unit gains and zero phases leave the block as it is
// in time (the conjugating form would turn an impulse at 37 into one at
// N - 37); gains and phases act at the frequencies their points stand for
// (entry j at table frequency j + 1), and a positive phase advances the
// sine; the tone modes change the sidebands and the pilot's phase.
TEST(ResponseFilter, ShapesWithoutReversingTime) {
    FftSetupsHeld held;
    std::vector<float> spectrum(kN + 2), work(kN);
    {
        ResponseTestSettings flat;
        EXPECT_FALSE(response_filter_shapes(flat));
        std::vector<float> x(kN, 0.0f), y(kN, 0.0f);
        x[37] = 1.0f;
        apply_response_filter(flat, x.data(), y.data(), kLog2, kRate, spectrum.data(), work.data());
        // The cleared Nyquist bin leaves 1 / N alternating over the block.
        EXPECT_NEAR(y[37], 1.0f, 2.0f / kN);
        EXPECT_NEAR(y[kN - 37], 0.0f, 2.0f / kN);
        EXPECT_LT(max_abs(y.data() + 38, kN - 38), 2.0f / kN);
    }
    struct Case {
        const char* name;
        int32_t tone_mode;
        int32_t tone_index;
        int32_t point;        // response point changed (-1: none)
        float gain;
        float phase;          // units of pi
        int32_t bin;          // the cosine's bin
        double expect_gain;
        double expect_phase;  // units of pi
    };
    const Case cases[] = {
        // 1,007.8 Hz lies between 640 and 1,280 Hz: points 5 and 6.
        {"gain at 1 kHz", 0, 0, 5, 0.5f, 0.0f, 43, 0.5, 0.0},
        {"phase at 1 kHz advances", 0, 0, 5, 1.0f, 0.5f, 43, 1.0, 0.5},
        {"10 kHz untouched by the 1 kHz points", 0, 0, 5, 0.5f, 0.5f, 426, 1.0, 0.0},
        {"above 57 kHz point 18 holds", 0, 0, 18, 0.25f, 0.0f, 3000, 0.25, 0.0},
        {"mode 3 turns the pilot a quarter", 3, 0, -1, 1.0f, 0.0f, 810, 1.0, 0.25},
        {"mode 4 doubles the lower sideband", 4, 0, -1, 1.0f, 0.0f, 1067, 2.0, 0.0},
        {"mode 4 clears the upper sideband", 4, 0, -1, 1.0f, 0.0f, 1920, 0.0, 0.0},
        {"mode 5 clears the lower sideband", 5, 0, -1, 1.0f, 0.0f, 1067, 0.0, 0.0},
        {"mode -1 with index -3 acts as mode 5", -1, -3, -1, 1.0f, 0.0f, 1920, 2.0, 0.0},
        {"mode -1 with another index changes nothing", -1, 4, -1, 1.0f, 0.0f, 1920, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseTestSettings rt;
        rt.tone_mode = c.tone_mode;
        rt.tone_index = c.tone_index;
        if (c.point >= 0) {
            for (int32_t p : {c.point, c.point + 1}) {
                rt.response_gains[p] = c.gain;
                rt.response_phases[p] = c.phase;
            }
        }
        std::vector<float> x = bin_cosine(c.bin);
        apply_response_filter(rt, x.data(), x.data(), kLog2, kRate, spectrum.data(), work.data());
        double g = 0.0, ph = 0.0;
        bin_gain_phase(x.data(), c.bin, &g, &ph);
        EXPECT_NEAR(g, c.expect_gain, 1e-4);
        if (c.expect_gain > 0.0) {
            EXPECT_NEAR(ph / kPi, c.expect_phase, 1e-4);
        }
    }
}

// Plane 2: the response filter wins over the emphasis analysis; the
// emphasis analysis boosts the highs as a 50 us pre-emphasis does, the
// second module on the first one's result; with neither, silence and no
// block flag.
TEST(OutputSide, AnalysisPlaneFromResponseOrEmphasis) {
    FftSetupsHeld held;
    auto state = std::make_unique<OutputSideState>();
    std::vector<float> spectrum(kN + 2), work(kN);
    EmphasisSettings emphasis_a, emphasis_b;
    emphasis_a.SetDefaults();
    emphasis_b.SetDefaults();
    EmphasisFilterAnalysis module_a(1, &emphasis_a), module_b(1, &emphasis_b);
    // Two channels: a low and a high bin on the left, the high bin inverted
    // on the right.
    const int32_t low = 4, high = 427;  // 93.75 Hz and 10,008 Hz
    std::vector<float> plane1(2 * kPlaneStride, 0.0f), plane2(2 * kPlaneStride, 5.0f);
    for (int32_t i = 0; i < kN; ++i) {
        const double a = 2.0 * kPi * i / kN;
        plane1[i] = static_cast<float>(std::cos(low * a) + std::cos(high * a));
        plane1[kPlaneStride + i] = static_cast<float>(-std::cos(high * a));
    }
    const double f = high * kRate / kN;
    const double w = 2.0 * kPi * f * 50e-6;
    const double boost = std::sqrt(1.0 + w * w);
    struct Case {
        const char* name;
        bool response;
        float levels[2];
        bool emphasis;
        uint8_t flag;
        double high_gain;   // left and right
        double low_gain;
    };
    const Case cases[] = {
        {"nothing on", false, {1.0f, 0.0f}, false, 0, 0.0, 0.0},
        {"emphasis, module A", false, {1.0f, 0.0f}, true, 1, boost, 1.0},
        {"emphasis, both modules", false, {1.0f, 1.0f}, true, 1, boost * boost, 1.0},
        {"emphasis with no level", false, {0.0f, 0.0f}, true, 0, 0.0, 0.0},
        {"response filter wins", true, {1.0f, 0.0f}, true, 1, 0.5, 1.0},
    };
    ResponseTestSettings rt;
    rt.response_gains[8] = rt.response_gains[9] = 0.5f;  // 5,120 .. 10,240 Hz
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisPlaneRequest request;
        request.response = &rt;
        request.response_on = c.response;
        request.emphasis_on = c.emphasis;
        request.emphasis[0] = &module_a;
        request.emphasis[1] = &module_b;
        request.emphasis_levels[0] = c.levels[0];
        request.emphasis_levels[1] = c.levels[1];
        std::fill(plane2.begin(), plane2.end(), 5.0f);
        const std::vector<float> before = plane1;
        const uint8_t flag = write_analysis_plane(*state, request, WideBlock(plane1.data(), 2, kN),
                                                  WideBlock(plane2.data(), 2, kN), kLog2, kRate, spectrum.data(),
                                                  work.data());
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(plane1, before);
        double g = 0.0, ph = 0.0;
        bin_gain_phase(plane2.data(), high, &g, &ph);
        EXPECT_NEAR(g, c.high_gain, 0.02 * c.high_gain + 1e-4);
        bin_gain_phase(plane2.data(), low, &g, &ph);
        EXPECT_NEAR(g, c.low_gain, 0.01);
        bin_gain_phase(plane2.data() + kPlaneStride, high, &g, &ph);
        EXPECT_NEAR(g, c.high_gain, 0.02 * c.high_gain + 1e-4);
        if (c.high_gain > 0.0) {
            EXPECT_NEAR(std::fabs(ph), kPi, 1e-3);  // the right channel stays inverted
        }
    }
}

}  // namespace composite_output_test
