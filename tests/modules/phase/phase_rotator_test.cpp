// Phase rotator: the per-bin design, its cache, and the block rotation judged by
// FFTW (all-pass magnitude, designed phase) and by a sox-made sawtooth whose
// peak-to-RMS ratio the rotation must lower.
#include "modules/phase/phase_rotator.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "runtime/simd4.h"
#include "support/test_support.h"
#include "support/phase_rotator_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace phase_rotator_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The rotation of each bin in half-turns, computed in double from the
// definition: smoothed frequency r, 2h x / (x + d) with x = r - e, and the
// wobble for N >= 2,048.
std::vector<double> reference_rotation(double rate, int n, double start_frequency, double start_speed,
                                       double smoothness, double rotations) {
    const double fs = rate == 0.0 ? 44100.0 : rate;
    const double e = std::max(start_frequency, 1.0);
    const double d = std::max(start_speed, 1.0);
    std::vector<double> v(n / 2);
    double r = e;
    double s = 0.0;
    for (int i = 0; i < n / 2; i++) {
        const double f = i * fs / n;
        r = smoothness * r + (1.0 - smoothness) * std::max(e, f);
        const double x = r - e;
        double value = 2.0 * rotations * x / (x + d);
        if (n >= 2048) {
            const double w = f >= 200.0 ? f - 200.0 : 0.0;
            const double ramp = f < 200.0 ? 0.0 : std::min((f - 200.0) / (1.0 / 0.0000875), 1.0);
            s += 40.96 / (n * (0.2 + 0.0005 * w));
            value += ramp * std::sin(2.0 * kPi * s);
        }
        v[i] = value;
    }
    return v;
}

struct Rotator {
    PhaseRotatorSettings settings;
    std::unique_ptr<PhaseRotator> rotator;
    Rotator(float start_frequency, float start_speed, float smoothness, float rotations) {
        settings.enabled = 1;
        settings.startFrequency = start_frequency;
        settings.startSpeed = start_speed;
        settings.smoothness = smoothness;
        settings.rotations = rotations;
        rotator.reset(new PhaseRotator(settings));
    }
    PhaseRotator* operator->() { return rotator.get(); }
    void Design(float rate, int log2n) { rotator->Design(rate, log2n); }
    // The record as it stands now, handed over as at a block edge.
    void Hand() { rotator->SetParams(settings); }
};

// Phase difference folded into (-pi, pi].
double wrap(double a) {
    a = std::fmod(a, 2.0 * kPi);
    if (a > kPi) a -= 2.0 * kPi;
    if (a <= -kPi) a += 2.0 * kPi;
    return a;
}

class PhaseRotatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }
};

struct DesignCase {
    float rate;
    int log2n;
    float start_frequency, start_speed, smoothness, rotations;
};

TEST_F(PhaseRotatorTest, DesignTablesFollowTheRotationLaw) {
    const DesignCase cases[] = {
        {44100.0f, 12, 200.0f, 500.0f, 0.95f, 2.0f},   // with wobble
        {48000.0f, 11, 120.0f, 300.0f, 0.98f, 4.0f},   // wobble from 2,048 points on
        {48000.0f, 10, 150.0f, 250.0f, 0.9f, 1.5f},    // no wobble
        {32000.0f, 8, 0.0f, 0.0f, 0.97f, 8.0f},        // 0 Hz start and speed act as 1 Hz
        {192000.0f, 12, 5000.0f, 5000.0f, 1.0f, 3.0f}, // smoothness 1: only the wobble
        {44100.0f, 9, 300.0f, 100.0f, 1.0f, 2.0f},     // smoothness 1, no wobble: no rotation
        {96000.0f, 10, 200.0f, 400.0f, 0.93f, 0.0f},   // no rotations: transparent
    };
    for (const DesignCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " log2 " << c.log2n << " smooth "
                                        << c.smoothness << " rot " << c.rotations);
        Rotator rot(c.start_frequency, c.start_speed, c.smoothness, c.rotations);
        rot.Design(c.rate, c.log2n);
        const int n = 1 << c.log2n;
        const auto v = reference_rotation(c.rate, n, c.start_frequency, c.start_speed, c.smoothness,
                                          c.rotations);
        double worst = 0.0;
        for (int i = 0; i < n / 2; i++) {
            worst = std::max(worst, std::abs(inside(rot).rotationCos[i] - std::cos(kPi * v[i])));
            worst = std::max(worst, std::abs(inside(rot).rotationSin[i] - std::sin(kPi * v[i])));
            ASSERT_GE(inside(rot).displayPhase[i], -1.0f);
            ASSERT_LE(inside(rot).displayPhase[i], 1.0f);
            // Display phase: the same angle scaled by N/4,096 in half-turns.
            const double shown = v[i] * n / 4096.0;
            ASSERT_NEAR(wrap(kPi * (inside(rot).displayPhase[i] - shown)), 0.0, 2e-3) << "bin " << i;
        }
        EXPECT_LT(worst, 2e-4);
        if ((c.rotations == 0.0f || c.smoothness == 1.0f) && c.log2n < 11) {
            // No rotation at all: the block passes unchanged.
            for (int i = 0; i < n / 2; i++) {
                ASSERT_EQ(inside(rot).rotationCos[i], 1.0f);
                ASSERT_EQ(inside(rot).rotationSin[i], 0.0f);
            }
        }
    }
}

TEST_F(PhaseRotatorTest, StartFrequencyZeroDesignsAsOneHertz) {
    Rotator zero(0.0f, 200.0f, 0.95f, 2.0f);
    Rotator one(1.0f, 200.0f, 0.95f, 2.0f);
    zero.Design(48000.0f, 12);
    one.Design(48000.0f, 12);
    for (int i = 0; i < 2048; i++) {
        ASSERT_EQ(inside(zero).rotationCos[i], inside(one).rotationCos[i]);
        ASSERT_EQ(inside(zero).rotationSin[i], inside(one).rotationSin[i]);
    }
}

TEST_F(PhaseRotatorTest, DesignIsCachedAndRedoneOnlyWhenAnInputChanges) {
    Rotator rot(200.0f, 500.0f, 0.95f, 2.0f);
    // The constructor designs at 4,096 points for the 44.1 kHz default.
    EXPECT_EQ(inside(rot).coefficientsChanged, 1);
    EXPECT_EQ(inside(rot).binsBelow10k, 928);
    EXPECT_EQ(inside(rot).designRate, 0.0f);

    inside(rot).coefficientsChanged = 0;
    rot.Hand();
    EXPECT_EQ(inside(rot).coefficientsChanged, 0) << "unchanged inputs must not design";

    // Rate 0 designs for 44.1 kHz, but 44,100 is a different cached rate.
    std::vector<float> cos0(inside(rot).rotationCos, inside(rot).rotationCos + 2048);
    rot.Design(44100.0f, 12);
    EXPECT_EQ(inside(rot).coefficientsChanged, 1);
    EXPECT_EQ(std::vector<float>(inside(rot).rotationCos, inside(rot).rotationCos + 2048), cos0);

    // Each input alone triggers a design.
    auto changed = [&](auto&& change) {
        inside(rot).coefficientsChanged = 0;
        change();
        rot.Hand();
        return inside(rot).coefficientsChanged == 1;
    };
    EXPECT_TRUE(changed([&] { rot.settings.smoothness = 0.96f; }));
    EXPECT_TRUE(changed([&] { rot.settings.rotations = 3.0f; }));
    EXPECT_TRUE(changed([&] { rot.settings.startSpeed = 400.0f; }));
    EXPECT_TRUE(changed([&] { rot.settings.startFrequency = 250.0f; }));
    EXPECT_TRUE(changed([&] { rot->Design(48000.0f, 12); }));
    EXPECT_TRUE(changed([&] { rot->Design(48000.0f, 10); }));
    EXPECT_FALSE(changed([&] { rot.settings.enabled = 0; }));
    // A start frequency below 1 Hz is the same design as 1 Hz.
    rot.settings.startFrequency = 1.0f;
    rot.Hand();
    EXPECT_FALSE(changed([&] { rot.settings.startFrequency = 0.5f; }));
    EXPECT_EQ(inside(rot).binsBelow10k, static_cast<int>(10000.0f / 48000.0f * 1024.0f));

    // Sizes beyond the tables are held at 4,096 points.
    rot->Design(48000.0f, 14);
    EXPECT_EQ(rot->framing().size, 4096);
    EXPECT_EQ(rot->framing().half, 2048);
}

TEST_F(PhaseRotatorTest, ImpulseResponseIsAllPassWithTheDesignedPhase) {
    struct Case {
        float rate;
        int log2n;
    } cases[] = {{44100.0f, 12}, {48000.0f, 10}, {32000.0f, 11}, {192000.0f, 12}, {96000.0f, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " log2 " << c.log2n);
        Rotator rot(180.0f, 350.0f, 0.94f, 3.0f);
        rot.Design(c.rate, c.log2n);
        const int n = 1 << c.log2n;
        std::vector<float> block(kBlockChannelStride, 0.0f);
        block[0] = 1.0f;
        uint8_t order = 0;
        rot->ProcessBands(nullptr, block.data(), 1, &order);
        EXPECT_EQ(order, 1);

        std::vector<float> in(block.begin(), block.begin() + n);
        std::vector<fftwf_complex> out(n / 2 + 1);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);

        double worst_db = 0.0;
        double worst_phase = 0.0;
        for (int k = 0; k <= n / 2; k++) {
            const std::complex<double> z(out[k][0], out[k][1]);
            worst_db = std::max(worst_db, std::abs(20.0 * std::log10(std::abs(z))));
            const double expected = k < n / 2 ? -std::atan2(inside(rot).rotationSin[k], inside(rot).rotationCos[k]) : 0.0;
            if (k > 0 && k < n / 2) worst_phase = std::max(worst_phase, std::abs(wrap(std::arg(z) - expected)));
        }
        EXPECT_LT(worst_db, 0.05);
        EXPECT_LT(worst_phase, 1e-3);
        // DC and Nyquist pass as they are (the design never turns bin 0).
        EXPECT_NEAR(out[0][0], 1.0f, 1e-5);
        EXPECT_NEAR(out[n / 2][0], 1.0f, 1e-5);
    }
}

TEST_F(PhaseRotatorTest, ChannelOrderAndVectorFormsDoNotChangeTheResult) {
    Rotator rot(150.0f, 300.0f, 0.95f, 2.5f);
    rot.Design(48000.0f, 11);
    const int n = 2048;
    std::vector<float> source(2 * kBlockChannelStride, 0.0f);
    uint32_t seed = 12345;
    for (int ch = 0; ch < 2; ch++) {
        for (int i = 0; i < n; i++) {
            seed = seed * 1664525u + 1013904223u;
            source[ch * kBlockChannelStride + i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        }
    }
    auto run = [&](uint8_t start_order, bool vector_form) {
        std::vector<float> block = source;
        uint8_t order = start_order;
        set_optimised_path(vector_form);
        rot->ProcessBands(nullptr, block.data(), 2, &order);
        set_optimised_path(true);
        EXPECT_EQ(order, start_order ^ 1);
        return block;
    };
    const auto forward = run(0, true);
    EXPECT_EQ(run(1, true), forward);
    EXPECT_EQ(run(0, false), forward);

    // No channels: the buffers stay, the order byte still flips.
    std::vector<float> untouched = source;
    uint8_t order = 1;
    rot->ProcessBands(nullptr, untouched.data(), 0, &order);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(untouched, source);
}

TEST_F(PhaseRotatorTest, TransparentDesignReturnsTheBlock) {
    Rotator rot(200.0f, 300.0f, 0.95f, 0.0f);
    rot.Design(44100.0f, 10);
    std::vector<float> block(kBlockChannelStride, 0.0f);
    for (int i = 0; i < 1024; i++) block[i] = std::sin(0.05 * i) + 0.3f;
    const std::vector<float> before = block;
    uint8_t order = 0;
    rot->ProcessBands(nullptr, block.data(), 1, &order);
    for (int i = 0; i < 1024; i++) ASSERT_NEAR(block[i], before[i], 1e-5) << i;
}

TEST_F(PhaseRotatorTest, TestSignalsStayFinite) {
    // Silence, a full-scale square wave and DC at each rate.
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        Rotator rot(200.0f, 500.0f, 0.9f, 8.0f);
        rot.Design(rate, 12);
        for (int kind = 0; kind < 3; kind++) {
            std::vector<float> block(2 * kBlockChannelStride, 0.0f);
            for (int ch = 0; ch < 2; ch++) {
                for (int i = 0; i < 4096; i++) {
                    float value = 0.0f;
                    if (kind == 1) value = (i / 64) % 2 ? 1.0f : -1.0f;
                    if (kind == 2) value = 1.0f;
                    block[ch * kBlockChannelStride + i] = value;
                }
            }
            uint8_t order = 0;
            rot->ProcessBands(nullptr, block.data(), 2, &order);
            for (int ch = 0; ch < 2; ch++) {
                for (int i = 0; i < 4096; i++) ASSERT_TRUE(std::isfinite(block[ch * kBlockChannelStride + i]));
            }
            if (kind == 2) {
                EXPECT_NEAR(block[100], 1.0f, 1e-4) << "DC passes unchanged";
            }
        }
    }
}

// Peak over RMS of x[from .. to).
double crest(const std::vector<float>& x, size_t from, size_t to) {
    double peak = 0.0;
    double energy = 0.0;
    for (size_t i = from; i < to; i++) {
        peak = std::max(peak, std::abs(static_cast<double>(x[i])));
        energy += static_cast<double>(x[i]) * x[i];
    }
    return peak / std::sqrt(energy / static_cast<double>(to - from));
}

TEST_F(PhaseRotatorTest, LowersThePeakToRmsRatioOfAnAsymmetricVoiceLikeSignal) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    kvtest::TempDir dir;
    const std::string raw = dir.file("voice.f32");
    // A low-pitched sawtooth, shaped like a voiced vowel by two resonances.
    const std::string command = "sox -R -n -r 48000 -c 1 -b 32 -e floating-point -t raw '" + raw +
                                "' synth 1 sawtooth 110 gain -8 equalizer 700 2q 6 equalizer 1200 2q 4 "
                                "gain -n -1 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = kvtest::read_file(raw);
    ASSERT_GE(text.size(), 4 * 48000u);
    std::vector<float> signal(text.size() / 4);
    std::memcpy(signal.data(), text.data(), signal.size() * 4);

    // Three rotations starting at 100 Hz spread the harmonics of the pitch.
    Rotator rot(100.0f, 200.0f, 0.9f, 3.0f);
    rot.Design(48000.0f, 12);
    // Rotate consecutive 4,096-sample blocks with half-block overlap and keep the
    // middle half of each, away from the circular edges.
    const int n = 4096;
    std::vector<float> out(signal.size(), 0.0f);
    std::vector<float> block(kBlockChannelStride);
    size_t first = 0, last = 0;
    for (size_t start = 8192; start + n <= signal.size(); start += n / 2) {
        std::fill(block.begin(), block.end(), 0.0f);
        std::copy(signal.begin() + start, signal.begin() + start + n, block.begin());
        uint8_t order = 0;
        rot->ProcessBands(nullptr, block.data(), 1, &order);
        std::copy(block.begin() + n / 4, block.begin() + 3 * n / 4, out.begin() + start + n / 4);
        if (first == 0) first = start + n / 4;
        last = start + 3 * n / 4;
    }
    ASSERT_GT(last, first + 24000);
    const double before = crest(signal, first, last);
    const double after = crest(out, first, last);
    RecordProperty("crest_before", std::to_string(before));
    RecordProperty("crest_after", std::to_string(after));
    EXPECT_LT(after, before * 0.8) << "before " << before << " after " << after;
}

}  // namespace

}  // namespace phase_rotator_test
