// The Simple Clipper, the DC remover and the streaming de-emphasis on their
// own: the ceiling follows the block's input window (so the overlap-added
// output stays inside full scale), the pre-limiter meets every peak without a
// step in its gain, the offset comes off as the window's share of a constant,
// the de-emphasis steps design the first-order law, and a block allocates
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/limiting/dc_remover.h"
#include "modules/limiting/simple_clipper.h"
#include "modules/limiting/stream_deemphasis.h"
#include "support/module_rig.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace output_modules_test {

namespace {

using kvtest::run_block;

constexpr int32_t kStride = kBlockChannelStride;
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
        auto clipper = std::make_unique<SimpleClipper>();
        std::vector<float> x = tone_block(n, 997.0, 1.2 * kFull, w);
        run_block(*clipper, s, x.data(), 2, n, 48000.0f, w.data());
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
    auto clipper = std::make_unique<SimpleClipper>();
    std::vector<float> x(2 * kStride, 0.0f), in(n);
    for (int32_t i = 0; i < n; i++) {
        const double env = (i >= 1000 && i < 1100) ? 3.0 : 0.3;
        in[i] = static_cast<float>(env * kFull * std::sin(2.0 * kPi * 500.0 * i / 48000.0));
        x[i] = in[i];
        x[kStride + i] = in[i];
    }
    run_block(*clipper, s, x.data(), 2, n, 48000.0f, nullptr);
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

// The pre-limiter's curve as the direct form takes it: for every sample the
// minimum over the ramp on either side, then the average over half of it, each
// summed afresh; the block then clipped to full scale as Process does
// (samples only).
void reference_pre_limited(std::vector<float>& x, int32_t channels, int32_t n, float rate, float ceiling,
                           const float* w) {
    std::vector<float> work(n), gain(n);
    for (int32_t i = 0; i < n; i++) {
        float peak = 0.0f;
        for (int32_t c = 0; c < channels; c++) peak = std::max(peak, std::fabs(x[c * kStride + i]));
        const float limit = ceiling * (w ? w[i] : 1.0f);
        work[i] = peak > limit ? limit / peak : 1.0f;
    }
    const int32_t r = std::clamp(static_cast<int32_t>(std::lround(0.001f * rate)), 1, n);
    for (int32_t i = 0; i < n; i++) {
        float g = 1.0f;
        for (int32_t j = std::max(0, i - r); j <= std::min(n - 1, i + r); j++) g = std::min(g, work[j]);
        gain[i] = g;
    }
    const int32_t half = r / 2;
    for (int32_t i = 0; i < n; i++) {
        const int32_t lo = std::max(0, i - half), hi = std::min(n - 1, i + half);
        double sum = 0.0;
        for (int32_t j = lo; j <= hi; j++) sum += gain[j];
        work[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
    }
    for (int32_t c = 0; c < channels; c++)
        for (int32_t i = 0; i < n; i++) {
            float& v = x[c * kStride + i];
            v *= work[i];
            const float limit = kFull * (w ? w[i] : 1.0f);
            v = v > limit ? limit : (v < -limit ? -limit : (v == v ? v : 0.0f));
        }
}

TEST(SimpleClipperModule, PreLimiterCurveMatchesTheDirectFormBitForBit) {
    // Blocks that take the linear-time curve (reductions between 2^-16 and 1)
    // and blocks that fall back to the direct form (a reduction below 2^-16, a
    // sample that is not a number, a zero window); lengths that end inside a
    // ramp span, rates with short and long ramps, one and two channels.
    struct Case {
        const char* name;
        int32_t n, channels;
        float rate;
        double loud;  // peak level over full scale
        bool windowed, nan_sample, zero_window;
    } cases[] = {
        {"bursts, 48 kHz", 2048, 2, 48000.0f, 4.0, false, false, false},
        {"bursts under a window", 2048, 2, 48000.0f, 4.0, true, false, false},
        {"odd length, 44.1 kHz, mono", 1001, 1, 44100.0f, 2.5, false, false, false},
        {"long ramp, 192 kHz", 4096, 2, 192000.0f, 8.0, true, false, false},
        {"short block, 8 kHz", 37, 2, 8000.0f, 3.0, false, false, false},
        {"block shorter than the ramp", 60, 2, 96000.0f, 3.0, false, false, false},
        {"reductions below 2^-16", 2048, 2, 48000.0f, 2e5, false, false, false},
        {"a sample that is not a number", 2048, 2, 48000.0f, 4.0, false, true, false},
        {"window zero at the ends", 2048, 2, 48000.0f, 4.0, true, false, true},
        {"nothing over the limit", 2048, 2, 48000.0f, 0.5, false, false, false},
    };
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> w = window(c.n);
        if (c.zero_window) w[0] = w[c.n - 1] = 0.0f;
        const float* wp = c.windowed ? w.data() : nullptr;
        for (float volume : {1.0f, 1.7f})
        for (bool vector_path : {true, false}) {
            SCOPED_TRACE(vector_path ? "four-lane form" : "lane-by-lane form");
            set_optimised_path(vector_path);
            SimpleClipperSettings s;
            s.enabled = 1;
            s.pre_limit = 1;
            s.low_cpu = 1;
            s.pre_limit_volume = volume;
            auto clipper = std::make_unique<SimpleClipper>();
            std::vector<float> x(2 * kStride, 0.0f);
            for (int32_t i = 0; i < c.n; i++) {
                // Noise at a third of full scale with bursts of `loud`.
                const double level = ((i / 23) % 3 == 1) ? c.loud : 0.3;
                for (int32_t ch = 0; ch < c.channels; ch++)
                    x[ch * kStride + i] = static_cast<float>(level * kFull * next());
            }
            if (c.nan_sample) x[c.n / 2] = NAN;
            std::vector<float> want = x;
            reference_pre_limited(want, c.channels, c.n, c.rate, kFull * volume, wp);
            run_block(*clipper, s, x.data(), c.channels, c.n, c.rate, wp);
            for (int32_t ch = 0; ch < c.channels; ch++)
                for (int32_t i = 0; i < c.n; i++) {
                    float a = x[ch * kStride + i], b = want[ch * kStride + i];
                    uint32_t ua, ub;
                    std::memcpy(&ua, &a, 4);
                    std::memcpy(&ub, &b, 4);
                    ASSERT_EQ(ua, ub) << "channel " << ch << " sample " << i << ": " << a << " vs " << b;
                }
        }
    }
    set_optimised_path(true);
}

TEST(SimpleClipperModule, ClipBetweenSamplesFourAtATimeMatchesStepByStep) {
    // A tone near a quarter of the rate peaks between its samples; at these
    // levels many points pass the ceiling, some in neighbouring groups of
    // four, and a step that lowers two samples changes the next point. The
    // four-lane form must give the step-by-step bits, for block lengths that
    // leave a partial group and for blocks shorter than one group.
    struct Case {
        const char* name;
        int32_t n;
        double hz, level;
        bool windowed, lowers;  // lowers: the pass changes samples the plain clip leaves
    } cases[] = {
        {"loud, windowed", 2048, 11003.0, 1.3, true, true},
        {"loud, odd length", 1001, 11990.0, 1.6, false, true},
        {"just over the ceiling", 2048, 9001.0, 1.02, false, false},
        {"nothing over the ceiling", 2048, 300.0, 0.5, false, false},
        {"six samples", 6, 12000.0, 1.5, false, true},
        {"seven samples", 7, 12000.0, 1.5, false, true},
        {"three samples", 3, 12000.0, 1.5, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> w = window(c.n);
        const float* wp = c.windowed ? w.data() : nullptr;
        std::vector<float> in(2 * kStride, 0.0f);
        for (int32_t i = 0; i < c.n; i++) {
            in[i] = static_cast<float>(c.level * kFull * std::sin(2.0 * kPi * c.hz * i / 48000.0 + 0.25 * kPi));
            in[kStride + i] = -0.8f * in[i];
        }
        std::vector<float> out[2];
        for (bool vector_path : {true, false}) {
            set_optimised_path(vector_path);
            SimpleClipperSettings s;
            s.enabled = 1;
            s.low_cpu = 0;
            auto clipper = std::make_unique<SimpleClipper>();
            out[vector_path] = in;
            run_block(*clipper, s, out[vector_path].data(), 2, c.n, 48000.0f, wp);
        }
        set_optimised_path(true);
        ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), sizeof(float) * out[0].size()), 0);
        if (c.lowers) {
            // The pass did lower samples the plain clip left alone.
            SimpleClipperSettings s;
            s.enabled = 1;
            s.low_cpu = 1;
            auto plain = std::make_unique<SimpleClipper>();
            std::vector<float> clipped = in;
            run_block(*plain, s, clipped.data(), 2, c.n, 48000.0f, wp);
            EXPECT_NE(std::memcmp(clipped.data(), out[1].data(), sizeof(float) * clipped.size()), 0);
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
    auto clipper = std::make_unique<SimpleClipper>();
    std::vector<float> x(2 * kStride, 100.0f);
    x[3] = NAN;
    run_block(*clipper, s, x.data(), 1, 16, 48000.0f, nullptr);
    EXPECT_EQ(x[3], 0.0f);
    EXPECT_FALSE(run_block(*clipper, s, x.data(), 1, SimpleClipper::kMaxLength + 1, 48000.0f, nullptr));
    // Refused, the module leaves a block alone even when asked to process it.
    StereoBlock refused(x.data(), 1, SimpleClipper::kMaxLength + 1);
    clipper->Process(refused);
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
    DcRemover remover;
    DcRemoverSettings on;
    on.on = 1;
    ASSERT_TRUE(run_block(remover, on, x.data(), 2, n, 48000.0f, w.data()));
    for (int32_t i = 0; i < n; i++) {
        ASSERT_NEAR(x[i], 0.0f, 0.01f) << i;
        ASSERT_NEAR(x[kStride + i], 500.0f * std::sin(2.0 * kPi * 16.0 * i / n) * w[i], 1.0f) << i;
    }
    // Without a window the plain mean comes off.
    std::vector<float> y(kStride, 3.0f);
    y[0] = 7.0f;
    ASSERT_TRUE(run_block(remover, on, y.data(), 1, 4, 48000.0f, nullptr));
    EXPECT_FLOAT_EQ(y[0], 3.0f);
    EXPECT_FLOAT_EQ(y[1], -1.0f);
}

TEST(StreamDeemphasisModule, StepsFollowTheFirstOrderLaw) {
    kvtest::ModuleServicesRig rig;
    auto module = std::make_unique<StreamDeemphasis>();
    ASSERT_TRUE(module->ok());
    const int32_t size = 2048;
    ASSERT_TRUE(module->PrepareFor(kvtest::block_spec(48000.0f, size, 2, nullptr), rig.services()));
    EXPECT_EQ(module->Step(0), nullptr);  // off
    StreamDeemphasisSettings s;
    s.on[1] = 1;
    module->SetParams(s);
    EXPECT_EQ(module->Step(1), nullptr);  // on with 0 us
    s.time_us[1] = 25.0f;
    module->SetParams(s);
    const EmphasisFilter* f = module->Step(1);
    ASSERT_NE(f, nullptr);
    for (int32_t k : {0, 43, 272, 427, 800}) {
        const double hz = 48000.0 * k / size;
        const double wt = 2.0 * kPi * hz * 25e-6;
        EXPECT_NEAR(f->gain[k], 1.0 / std::sqrt(1.0 + wt * wt), 1e-4) << hz;
    }
    // A time above the slider's end is held at 25 us.
    s.time_us[1] = 80.0f;
    module->SetParams(s);
    EXPECT_FLOAT_EQ(module->Step(1)->custom_tau_us, 25.0f);
    // Without FFT buffers it cannot run.
    StreamDeemphasis bare;
    EXPECT_FALSE(bare.PrepareFor(kvtest::block_spec(48000.0f, size, 2, nullptr), {}));
}

TEST(OutputModules, ABlockAllocatesNothing) {
    const int32_t n = 4096;
    const std::vector<float> w = window(n);
    SimpleClipperSettings s;
    s.pre_limit = 1;
    auto clipper = std::make_unique<SimpleClipper>();
    DcRemover remover;
    std::vector<float> x = tone_block(n, 440.0, 2.0 * kFull, w);
    // Prepared for the framing first: the block itself then allocates nothing.
    run_block(*clipper, s, x.data(), 2, n, 48000.0f, w.data());
    run_block(remover, DcRemoverSettings{1}, x.data(), 2, n, 48000.0f, w.data());
    const int64_t before = kvtest::allocation_count();
    run_block(*clipper, s, x.data(), 2, n, 48000.0f, w.data());
    run_block(remover, DcRemoverSettings{1}, x.data(), 2, n, 48000.0f, w.data());
    EXPECT_EQ(kvtest::allocation_count(), before);
}

}  // namespace

}  // namespace output_modules_test
