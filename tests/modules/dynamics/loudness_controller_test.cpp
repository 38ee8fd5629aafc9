// The live loudness controller on programme streamed through it as the chain
// streams it (overlapping blocks of the programme times the block analysis's
// input window, overlap-added back), its output judged by libebur128.
#include <gtest/gtest.h>
#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/dynamics/loudness_controller.h"
#include "support/module_rig.h"

namespace loudness_controller_test {

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kLength = 2048;
constexpr int32_t kOverlap = 1024;
constexpr int32_t kHop = kLength - kOverlap;
constexpr float kScale = 32768.0f;  // the chain's full scale

// A stereo programme (two planes, full scale 1.0) of parts of white noise,
// each at its loudness (LUFS; below -200: silence) for its seconds.
struct Part {
    double lufs;
    double seconds;
};

double ebur128_of(const std::vector<float>& left, const std::vector<float>& right, size_t from, size_t to,
                  bool short_term_at_end = false) {
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_I | EBUR128_MODE_S);
    std::vector<float> pairs(2 * (to - from));
    for (size_t i = from; i < to; i++) {
        pairs[2 * (i - from)] = left[i];
        pairs[2 * (i - from) + 1] = right[i];
    }
    ebur128_add_frames_float(st, pairs.data(), to - from);
    double value = 0.0;
    if (short_term_at_end) {
        ebur128_loudness_shortterm(st, &value);
    } else {
        ebur128_loudness_global(st, &value);
    }
    ebur128_destroy(&st);
    return value;
}

struct Programme {
    std::vector<float> left, right;
    std::vector<size_t> starts;  // each part's first sample
};

Programme programme(const std::vector<Part>& parts, uint32_t seed = 7) {
    Programme p;
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (const Part& part : parts) {
        const size_t n = static_cast<size_t>(part.seconds * kRate);
        std::vector<float> l(n), r(n);
        for (size_t i = 0; i < n; i++) {
            l[i] = noise(rng);
            r[i] = noise(rng);
        }
        float gain = 0.0f;
        if (part.lufs > -200.0) {
            const double level = ebur128_of(l, r, 0, n);
            gain = static_cast<float>(std::pow(10.0, (part.lufs - level) / 20.0));
        }
        p.starts.push_back(p.left.size());
        for (size_t i = 0; i < n; i++) {
            p.left.push_back(l[i] * gain);
            p.right.push_back(r[i] * gain);
        }
    }
    p.starts.push_back(p.left.size());
    return p;
}

LoudnessControllerParams params(float target = -23.0f) {
    LoudnessControllerParams p;
    p.settings.enabled = 1;
    p.settings.target = target;
    p.settings.gate = -10.0f;
    p.settings.short_term_target = target + 3.0f;
    p.settings.short_term_window = 3.0f;
    p.settings.slow_speed = 0.5f;
    p.settings.fast_speed = 10.0f;
    p.settings.max_boost = 20.0f;
    p.settings.max_cut = 20.0f;
    return p;
}

// The programme through the controller block by block, as the chain runs it.
class Stream {
public:
    Stream() {
        rig_.AnalyseFraming(kLength, kOverlap);
        const ModuleServices services = rig_.services();
        window_ = services.analysis ? services.analysis->Window(4) : nullptr;
    }
    bool Ready() const { return window_ != nullptr; }

    Programme Run(const Programme& in, const LoudnessControllerParams& p) {
        LoudnessController c;
        const ModuleServices services = rig_.services();
        BlockSpec spec = kvtest::block_spec(kRate, kLength, 2, nullptr, kOverlap);
        EXPECT_TRUE(c.PrepareFor(spec, services));
        c.SetParams(p);
        const size_t n = in.left.size();
        Programme out{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), in.starts};
        std::vector<double> weight(n, 0.0);
        std::vector<float> x(2 * kBlockChannelStride, 0.0f);
        for (size_t start = 0; start + kLength <= n; start += kHop) {
            for (int32_t i = 0; i < kLength; i++) {
                x[i] = in.left[start + i] * kScale * window_[i];
                x[kBlockChannelStride + i] = in.right[start + i] * kScale * window_[i];
            }
            StereoBlock block(x.data(), 2, kLength, 0, &services);
            c.Process(block);
            for (int32_t i = 0; i < kLength; i++) {
                out.left[start + i] += x[i] * window_[i] / kScale;
                out.right[start + i] += x[kBlockChannelStride + i] * window_[i] / kScale;
                weight[start + i] += double(window_[i]) * window_[i];
            }
        }
        for (size_t i = 0; i < n; i++) {
            if (weight[i] > 1e-6) {
                out.left[i] = static_cast<float>(out.left[i] / weight[i]);
                out.right[i] = static_cast<float>(out.right[i] / weight[i]);
            }
        }
        gain_db_ = c.GainDb();
        return out;
    }
    double gain_db_ = 0.0;

private:
    kvtest::ModuleServicesRig rig_;
    const float* window_ = nullptr;
};

size_t at(double seconds) { return static_cast<size_t>(seconds * kRate); }

}  // namespace

// Steady programme at any level lands on the target after its start, and
// stays there.
TEST(LoudnessController, SteadyProgrammeLandsOnTheTargetFromEveryLevel) {
    Stream s;
    ASSERT_TRUE(s.Ready());
    for (double lufs : {-40.0, -30.0, -23.0, -12.0}) {
        SCOPED_TRACE(lufs);
        const Programme out = s.Run(programme({{lufs, 15.0}}), params());
        const size_t end = out.left.size() - kLength;
        EXPECT_NEAR(ebur128_of(out.left, out.right, at(3.0), end), -23.0, 0.5);
        EXPECT_NEAR(ebur128_of(out.left, out.right, at(11.0), end, true), -23.0, 0.5);
    }
}

// The gain stops at the most boost and the most cut it may take.
TEST(LoudnessController, TheGainStaysWithinItsBounds) {
    Stream s;
    ASSERT_TRUE(s.Ready());
    struct Case {
        double lufs, boost, cut, want;
    };
    for (const Case& c : {Case{-50.0, 12.0, 20.0, -38.0}, Case{-5.0, 20.0, 6.0, -11.0}, Case{-23.0, 0.0, 0.0, -23.0}}) {
        SCOPED_TRACE(c.lufs);
        LoudnessControllerParams p = params();
        p.settings.max_boost = static_cast<float>(c.boost);
        p.settings.max_cut = static_cast<float>(c.cut);
        // The short-term target out of the way of the cut.
        p.settings.short_term_target = 0.0f;
        const Programme out = s.Run(programme({{c.lufs, 10.0}}), p);
        EXPECT_NEAR(ebur128_of(out.left, out.right, at(4.0), out.left.size() - kLength), c.want, 0.3);
    }
}

// A passage 20 dB down lies under the gate: the gain holds, so the passage
// stays 20 dB down; silence stays silent and leaves the gain alone, and the
// programme that follows comes back on the target.
TEST(LoudnessController, QuietPassagesAndSilenceKeepTheGain) {
    Stream s;
    ASSERT_TRUE(s.Ready());
    const Programme in = programme({{-30.0, 10.0}, {-50.0, 10.0}, {-300.0, 5.0}, {-30.0, 6.0}});
    const Programme out = s.Run(in, params());
    const auto& b = in.starts;
    const double loud = ebur128_of(out.left, out.right, b[0] + at(5.0), b[1]);
    const double quiet = ebur128_of(out.left, out.right, b[1] + at(1.0), b[2]);
    EXPECT_NEAR(loud, -23.0, 0.5);
    EXPECT_NEAR(quiet, loud - 20.0, 0.7);
    for (size_t i = b[2] + kLength; i < b[3] - kLength; i++) ASSERT_EQ(out.left[i], 0.0f) << i;
    EXPECT_NEAR(ebur128_of(out.left, out.right, b[3] + at(1.0), b[4] - kLength), -23.0, 0.5);
}

// Programme that jumps 10 dB up, over the short-term target, comes down at
// the fast speed; a drop of 2 dB, inside the band, is corrected at the slow
// speed only.
TEST(LoudnessController, FastAndSlowCorrections) {
    Stream s;
    ASSERT_TRUE(s.Ready());
    {
        const Programme in = programme({{-30.0, 12.0}, {-20.0, 8.0}});
        const Programme out = s.Run(in, params());
        // Before the step: on the target; 10 dB up with the gain of +7 dB
        // would be -13 LUFS: within 2.5 s the short-term loudness is at the
        // short-term target (-20) or under it.
        EXPECT_NEAR(ebur128_of(out.left, out.right, in.starts[0] + at(6.0), in.starts[1]), -23.0, 0.5);
        EXPECT_LE(ebur128_of(out.left, out.right, in.starts[1], in.starts[1] + at(5.5), true), -19.5);
    }
    {
        const Programme in = programme({{-30.0, 12.0}, {-32.0, 24.0}});
        const Programme out = s.Run(in, params());
        // The second after the drop is still about 2 dB down; 18 s later the
        // slow correction has brought it back.
        const size_t b = in.starts[1];
        EXPECT_NEAR(ebur128_of(out.left, out.right, b + at(0.2), b + at(1.2)), -25.0, 0.6);
        EXPECT_NEAR(ebur128_of(out.left, out.right, b + at(18.0), in.starts[2] - kLength), -23.0, 0.5);
    }
}

// While the gain moves, every sample gets one gain whichever block holds it:
// the ratio of output to input glides from sample to sample instead of
// stepping at the block edges (a step at the block rate would be heard as a
// buzz on held notes).
TEST(LoudnessController, TheGainGlidesAcrossBlocks) {
    Stream s;
    ASSERT_TRUE(s.Ready());
    const size_t n = at(3.0);
    Programme in{std::vector<float>(n), std::vector<float>(n), {0, n}};
    for (size_t i = 0; i < n; i++) in.left[i] = in.right[i] = 0.01f * std::sin(2.0f * float(M_PI) * 997.0f * i / kRate);
    const Programme out = s.Run(in, params());
    EXPECT_GT(s.gain_db_, 3.0);  // the gain was moving up all along
    double worst = 0.0, prev = 0.0;
    bool have = false;
    for (size_t i = kLength; i < n - kLength; i++) {
        if (std::fabs(in.left[i]) < 0.005f) {
            have = false;
            continue;
        }
        const double r = out.left[i] / in.left[i];
        if (have) worst = std::max(worst, std::fabs(r - prev) / r);
        prev = r;
        have = true;
    }
    // One block's move (10 dB/s over 21 ms, about 2.5 %) spread over its hop.
    EXPECT_LT(worst, 2e-4);
}

}  // namespace loudness_controller_test
