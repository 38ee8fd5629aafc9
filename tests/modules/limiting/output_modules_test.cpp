// The Simple Clipper, the DC remover and the streaming de-emphasis on their
// own: the ceiling follows the block's input window (so the overlap-added
// output stays inside full scale), the pre-limiter meets every peak without a
// step in its gain, the offset comes off as the window's share of a constant,
// the de-emphasis steps design the first-order law, and a block allocates
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "modules/limiting/dc_remover.h"
#include "modules/limiting/simple_clipper.h"
#include "modules/limiting/stream_deemphasis.h"
#include "support/allocation_counter.h"

namespace {

constexpr int32_t kStride = SimpleClipper::kChannelStride;
constexpr float kFull = SimpleClipper::kFullScale;
constexpr double kPi = 3.14159265358979323846;

// A block's input window: flat in the middle, raised-cosine ends of a quarter
// each, as the block body's basic shape with half overlap.
std::vector<float> window(int32_t n) {
    std::vector<float> w(n, 1.0f);
    const int32_t edge = n / 4;
    for (int32_t i = 0; i < edge; i++) {
        const float v = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (i + 0.5) / edge));
        w[i] = v;
        w[n - 1 - i] = v;
    }
    return w;
}

// Two channels of a tone of `amplitude` (sample units) times the window.
std::vector<float> tone_block(int32_t n, double hz, double amplitude, const std::vector<float>& w) {
    std::vector<float> x(2 * kStride, 0.0f);
    for (int32_t i = 0; i < n; i++) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * i / 48000.0)) * w[i];
        x[i] = v;
        x[kStride + i] = 0.5f * v;
    }
    return x;
}

TEST(SimpleClipperModule, CeilingFollowsTheInputWindow) {
    const int32_t n = 2048;
    const std::vector<float> w = window(n);
    struct Case {
        const char* name;
        uint8_t pre_limit, low_cpu;
    } cases[] = {{"clip", 0, 1}, {"clip between samples", 0, 0}, {"pre-limiter", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimpleClipperSettings s;
        s.enabled = 1;
        s.pre_amp = 1.5f;
        s.pre_limit = c.pre_limit;
        s.low_cpu = c.low_cpu;
        auto clipper = std::make_unique<SimpleClipper>(&s);
        std::vector<float> x = tone_block(n, 997.0, 1.2 * kFull, w);
        clipper->Process(x.data(), 2, n, 48000.0f, w.data());
        for (int32_t i = 0; i < n; i++) ASSERT_LE(std::fabs(x[i]), kFull * w[i] * 1.0001f) << i;
        // The quieter channel of the pair never passes its ceiling either.
        for (int32_t i = 0; i < n; i++) ASSERT_LE(std::fabs(x[kStride + i]), kFull * w[i] * 1.0001f) << i;
    }
}

TEST(SimpleClipperModule, PreLimiterGainHasNoSteps) {
    // One loud burst in a quiet tone: the pre-limiter's gain falls over about
    // 1 ms before the burst and never changes by more than a few percent from
    // one sample to the next, where the clipper alone flattens the burst.
    const int32_t n = 2048;
    SimpleClipperSettings s;
    s.enabled = 1;
    s.pre_limit = 1;
    auto clipper = std::make_unique<SimpleClipper>(&s);
    std::vector<float> x(2 * kStride, 0.0f), in(n);
    for (int32_t i = 0; i < n; i++) {
        const double env = (i >= 1000 && i < 1100) ? 3.0 : 0.3;
        in[i] = static_cast<float>(env * kFull * std::sin(2.0 * kPi * 500.0 * i / 48000.0));
        x[i] = in[i];
        x[kStride + i] = in[i];
    }
    clipper->Process(x.data(), 2, n, 48000.0f, nullptr);
    // The gain is read where the tone is not near a zero crossing; across such
    // a gap the change is taken per sample.
    double largest_step = 0.0;
    float previous = 1.0f;
    int32_t previous_at = 0;
    for (int32_t i = 0; i < n; i++) {
        if (std::fabs(in[i]) < 0.05f * kFull) continue;
        const float g = x[i] / in[i];
        EXPECT_LE(std::fabs(x[i]), kFull * 1.0001f);
        const double step = std::fabs(g - previous) / std::max(1, i - previous_at);
        largest_step = std::max(largest_step, step);
        previous = g;
        previous_at = i;
    }
    EXPECT_LT(largest_step, 0.03);
    // Well before the burst (more than the ramp) the tone passes unchanged.
    EXPECT_FLOAT_EQ(x[500], in[500]);
}

// The pre-limiter's window minimum and mean in their fast forms give the bits
// of the direct forms: gain curves as the pre-limiter makes them, with runs at
// unity, zeros of both signs, values that are not numbers, tiny and negative
// values (the mean then falls back), every ramp from one sample to the block.
TEST(SimpleClipperModule, FastWindowMinimumAndMeanMatchTheDirectFormsBitForBit) {
    std::mt19937 rng(48);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> in(SimpleClipper::kMaxLength), fast(in.size()), direct(in.size());
    auto same = [](const std::vector<float>& a, const std::vector<float>& b, int32_t n) {
        return std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<size_t>(n)) == 0;
    };
    for (int32_t n : {1, 2, 5, 97, 1024, 4096}) {
        for (int32_t kind = 0; kind < 4; kind++) {
            for (int32_t i = 0; i < n; i++) {
                const float u = unit(rng);
                float g = u < 0.6f ? 1.0f : 0.2f + 0.8f * unit(rng);  // unity with dips, as peaks make them
                if (kind == 1 && u > 0.97f) g = (u > 0.985f) ? 0.0f : -0.0f;
                if (kind == 2 && u > 0.98f) g = (u > 0.99f) ? kNaN : 1e-30f;
                if (kind == 3 && u > 0.98f) g = (u > 0.99f) ? -0.25f : 2.0f;
                in[i] = g;
            }
            for (int32_t r : {1, 2, 3, 24, 47, 48, 96, 192, 383, 2100, 4096}) {
                SimpleClipper::WindowMinimum(in.data(), fast.data(), n, r, false);
                SimpleClipper::WindowMinimum(in.data(), direct.data(), n, r, true);
                ASSERT_TRUE(same(fast, direct, n)) << "minimum: n " << n << " kind " << kind << " r " << r;
                SimpleClipper::WindowMean(in.data(), fast.data(), n, r / 2, false);
                SimpleClipper::WindowMean(in.data(), direct.data(), n, r / 2, true);
                ASSERT_TRUE(same(fast, direct, n)) << "mean: n " << n << " kind " << kind << " r " << r;
            }
        }
    }
}

TEST(SimpleClipperModule, ValuesOutsideTheirRanges) {
    EXPECT_FLOAT_EQ(SimpleClipper::Drive(NAN), 0.1f);
    EXPECT_FLOAT_EQ(SimpleClipper::Drive(7.0f), 1.5f);
    EXPECT_FLOAT_EQ(SimpleClipper::Drive(0.0f), 0.1f);
    EXPECT_FLOAT_EQ(SimpleClipper::PreLimitVolume(NAN), 1.0f);
    EXPECT_FLOAT_EQ(SimpleClipper::PreLimitVolume(9.0f), 3.0f);
    // A sample that is not a number comes out as 0; a block too long is left alone.
    SimpleClipperSettings s;
    auto clipper = std::make_unique<SimpleClipper>(&s);
    std::vector<float> x(2 * kStride, 100.0f);
    x[3] = NAN;
    clipper->Process(x.data(), 1, 16, 48000.0f, nullptr);
    EXPECT_EQ(x[3], 0.0f);
    clipper->Process(x.data(), 1, SimpleClipper::kMaxLength + 1, 48000.0f, nullptr);
    EXPECT_EQ(x[20], 100.0f);
}

TEST(DcRemoverModule, TakesTheWindowsShareOfTheOffset) {
    const int32_t n = 1024;
    const std::vector<float> w = window(n);
    // A windowed constant goes entirely; a windowed tone of whole periods on
    // top keeps its shape (the tone's own windowed sum is small).
    std::vector<float> x(2 * kStride, 0.0f);
    for (int32_t i = 0; i < n; i++) {
        x[i] = 1000.0f * w[i];
        x[kStride + i] = (1000.0f + 500.0f * static_cast<float>(std::sin(2.0 * kPi * 16.0 * i / n))) * w[i];
    }
    DcRemover::Process(x.data(), 2, n, w.data());
    for (int32_t i = 0; i < n; i++) {
        ASSERT_NEAR(x[i], 0.0f, 0.01f) << i;
        ASSERT_NEAR(x[kStride + i], 500.0f * std::sin(2.0 * kPi * 16.0 * i / n) * w[i], 1.0f) << i;
    }
    // Without a window the plain mean comes off.
    std::vector<float> y(kStride, 3.0f);
    y[0] = 7.0f;
    DcRemover::Process(y.data(), 1, 4, nullptr);
    EXPECT_FLOAT_EQ(y[0], 3.0f);
    EXPECT_FLOAT_EQ(y[1], -1.0f);
}

TEST(StreamDeemphasisModule, StepsFollowTheFirstOrderLaw) {
    auto module = std::make_unique<StreamDeemphasis>();
    ASSERT_TRUE(module->ok());
    EXPECT_EQ(module->Step(0), nullptr);  // off
    module->settings.on[1] = 1;
    EXPECT_EQ(module->Step(1), nullptr);  // on with 0 us
    module->settings.time_us[1] = 25.0f;
    EmphasisFilter* f = module->Step(1);
    ASSERT_NE(f, nullptr);
    f->rate = 48000.0f;
    f->SetFftSize(11);
    ASSERT_GE(f->Process(nullptr), 0);
    const int32_t size = 2048;
    for (int32_t k : {0, 43, 272, 427, 800}) {
        const double hz = 48000.0 * k / size;
        const double wt = 2.0 * kPi * hz * 25e-6;
        EXPECT_NEAR(f->gain[k], 1.0 / std::sqrt(1.0 + wt * wt), 1e-4) << hz;
    }
    // A time above the slider's end is held at 25 us.
    module->settings.time_us[1] = 80.0f;
    EXPECT_FLOAT_EQ(module->Step(1)->custom_tau_us, 25.0f);
}

TEST(OutputModules, ABlockAllocatesNothing) {
    const int32_t n = 4096;
    const std::vector<float> w = window(n);
    SimpleClipperSettings s;
    s.pre_limit = 1;
    auto clipper = std::make_unique<SimpleClipper>(&s);
    std::vector<float> x = tone_block(n, 440.0, 2.0 * kFull, w);
    const int64_t before = kvtest::allocation_count();
    clipper->Process(x.data(), 2, n, 48000.0f, w.data());
    DcRemover::Process(x.data(), 2, n, w.data());
    EXPECT_EQ(kvtest::allocation_count(), before);
}

}  // namespace
