// Declipper: settings, step count, detection, marking, reconstruction and the
// stage end to end against material clipped by sox (and ffmpeg's declipper for
// comparison).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "dsp/core/numeric_estimates.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/channel_thread.h"
#include "support/lagged_products.h"
#include "support/test_support.h"
#include "support/declipper_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace declipper_test {

namespace {

// Distance in floats between the starts of two channels in a planar buffer: channel c begins at c
// * kStride. A block must therefore fit within one stride, or channel 0 would run into channel 1.
constexpr int32_t kStride = kBlockChannelStride;
constexpr double kPi = 3.14159265358979323846;

// A stage rig: module, window set, pool and FFT buffers, run as the chain runs
// it on blocks overlapping by half with a Hann analysis window (the windowed
// blocks overlap-add to the input again). The settings are handed over before
// every block.
struct Rig {
    DeclipperSettings settings;
    std::unique_ptr<Declipper> dc{new Declipper()};
    std::unique_ptr<DeclipperWindowSet> windows{new DeclipperWindowSet()};
    kvtest::PoolHolder pool;
    // One allocation split into two halves of 8192 floats. The constructor gives the first half to
    // pairs[0] and the second to pairs[1], so the two transform buffers handed to the stage never
    // overlap.
    std::vector<float> fft_work = std::vector<float>(2 * 8192);
    FftBufferPair pairs[2];
    std::vector<float> channels = std::vector<float>(2 * kStride);
    BlockSpec spec;
    // Not owned. Left null, the stage runs on the calling thread alone; a test that wants the
    // channel thread points it at its own jobs object before the first block and keeps that object
    // alive while blocks run.
    ChannelJobs* jobs = nullptr;

    explicit Rig(int32_t log2n, float rate = 44100.0f) {
        pairs[0] = {nullptr, fft_work.data()};
        pairs[1] = {nullptr, fft_work.data() + 8192};
        const int32_t n = 1 << log2n;
        std::vector<float> z(n);
        for (int32_t i = 0; i < n; i++) {
            // sin squared at half-sample offsets. Half a block later the sine becomes a cosine, so
            // z[i] + z[i + n/2] = sin² + cos² = 1. That identity lets Stream add the blocks up
            // without a second window or a gain correction.
            const double s = std::sin(kPi * (i + 0.5) / n);
            z[i] = static_cast<float>(s * s);
        }
        windows->Build(z.data(), n, 0.0f, 0.1f);
        spec = {rate, log2n, n, n / 2, 2, nullptr};
        // An EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow. After a failure here the test goes on with a rig that was
        // not prepared, so look at this message first.
        EXPECT_TRUE(dc->PrepareWithWindows(spec, windows.get()));
    }
    int32_t n() const { return spec.length; }

    // One block: channels already hold the windowed samples.
    void Block(int32_t count) {
        // The parameters are built afresh from the settings member on each call, so a test may
        // change a setting between two blocks and the next block already runs with it.
        DeclipperParams params;
        params.record = settings;
        dc->SetParams(params);
        ModuleServices services;
        services.pool = pool.pool;
        services.jobs = jobs;
        // The caller's transform buffers and those for the channel job must be different pairs:
        // with a jobs object set, two channels can be in work at the same time.
        services.fft = &pairs[0];
        services.channel_fft = &pairs[1];
        StereoBlock block(channels.data(), count, n(), 0, &services);
        dc->Process(block);
    }

    // Streams `count` channels (planar, equal lengths) through the stage.
    std::vector<std::vector<float>> Stream(const std::vector<std::vector<float>>& in) {
        const int32_t n = this->n(), hop = n / 2;
        const int32_t count = static_cast<int32_t>(in.size());
        const int32_t len = static_cast<int32_t>(in[0].size());
        // The last block starts below len and reaches at most len + n - 2, so the extra 2 * n
        // samples keep the overlap-add inside the vector. The tail is cut off again before
        // returning.
        std::vector<std::vector<float>> out(count, std::vector<float>(len + 2 * n, 0.0f));
        // Starting half a block early puts the first samples under two windows like all the
        // others. With n = 2048 the starts are -1024, 0, 1024 and so on; sample 0 is index 1024 of
        // the first block and index 0 of the second. Starting at 0 would leave the first 1024
        // samples faded in by a single window.
        for (int32_t start = -hop; start < len; start += hop) {
            for (int32_t c = 0; c < count; c++)
                for (int32_t i = 0; i < n; i++) {
                    const int32_t j = start + i;
                    channels[c * kStride + i] = (j >= 0 && j < len ? in[c][j] : 0.0f) * windows->w[i];
                }
            Block(count);
            for (int32_t c = 0; c < count; c++)
                for (int32_t i = 0; i < n; i++) {
                    const int32_t j = start + i;
                    // Blocks are summed as they come out. This rebuilds the input only because the
                    // window's halves sum to one and the stage returns its blocks still windowed.
                    // Positions before sample 0 belong to the early first block and are dropped.
                    if (j >= 0) out[c][j] += channels[c * kStride + i];
                }
        }
        for (auto& o : out) o.resize(len);
        return out;
    }
};

class DeclipperTest : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite, so the transform tables are there
    // before a Rig or CoreRig does any work. Tests that run the stage or the reconstruction need
    // this fixture; plain TEST cases here call functions directly without it.
    static void SetUpTestSuite() { fft_setups_acquire(); }
};

std::vector<float> sine(int32_t len, double freq, double amp, double rate = 44100.0) {
    std::vector<float> x(len);
    for (int32_t i = 0; i < len; i++) x[i] = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate));
    return x;
}

// Takes the signal by value, so the caller keeps the clean original as a reference. Clamped
// samples equal the level exactly, which lets a test find them again with a plain >= comparison.
std::vector<float> hard_clip(std::vector<float> x, float level) {
    for (float& v : x) v = std::clamp(v, -level, level);
    return x;
}

// Signal-to-error ratio in dB over the half-open range [from, to), summed in double. An error a
// tenth as large as the reference gives 20 dB. The floor of 1e-30 under the error energy keeps
// identical signals at a large finite number instead of a division by zero.
double ser_db(const std::vector<float>& ref, const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0, e = 0.0;
    for (size_t i = from; i < to; i++) {
        s += static_cast<double>(ref[i]) * ref[i];
        e += (static_cast<double>(x[i]) - ref[i]) * (static_cast<double>(x[i]) - ref[i]);
    }
    return 10.0 * std::log10(s / std::max(e, 1e-30));
}

// ---------------------------------------------------------------------------

TEST(DeclipperSettingsTest, DefaultsAndKeys) {
    const DeclipperSettings s;
    // The values stand in the order of kDeclipperSettingKeys, as does `actual` below: the loop
    // pairs all three by index. A setting inserted in the middle has to go to the same place in
    // both arrays, or the failure message names the wrong key.
    const double expected[] = {0, 0, 4.0, 25.0, 0.87, 0.11, 0.97, 0.8, 0.67, 1020.0, 1, 0.45, 0.27, 1, 0,
                               1.0, 1.0, 0.31, 0.62, 0.0, 0.027777778, 1, -0.25, 0.25, 0, 3, 0.92, 1, 1,
                               1.0, 1.0, 0.44, 1.16, 1.62, 0.9, 1, 0.925, 1};
    const double actual[] = {double(s.declipper_on), double(s.declipper_analog_input),
                             s.declipper_max_restored_peak, s.declipper_quality, s.declipper_stepreduction,
                             s.declipper_maxdistortion, s.declip_margin_definitely, s.declip_margin_likely,
                             s.declip_margin_maybe, s.not_clipped_if_below, double(s.only_declip_if_tilt_found),
                             s.straight_line_margin, s.clipped_if_below_short_term_margin,
                             double(s.clipped_if_below_short_term_margin_on),
                             double(s.declipper_do_not_allow_peaks_to_become_lower),
                             s.declipping_do_not_declip_if_not_needed_strength,
                             s.declipping_do_not_declip_if_not_needed_strength_more,
                             s.percentage_of_samples_in_history_to_remove,
                             s.percentage_of_samples_in_history_to_remove_short, s.default_center_tilt,
                             s.tilt_maximum_motion, double(s.tilt_level_detection), s.tilt_minimum_level,
                             s.tilt_maximum_level, double(s.histogram_clipping_must_be_symmetrical),
                             double(s.declip_if), s.declip_if_long_margin, double(s.dynamically_adjust_likely),
                             double(s.dynamically_adjust_maybe), s.declipper_AllowAddDynamics_static,
                             s.declipper_AllowAddDynamics_dynamic, s.veil_normal_downspeed_dB_ms,
                             s.veil_after_spike_downspeed_dB_ms, s.veil_downspeed_reduction_time_ms,
                             s.veil_margin, double(s.declipper_mp3), s.declipper_mp3_margin,
                             double(s.declipper_mp3_margin_samples)};
    // Neither array states its size, so these two asserts tie them to the setting count. Changing
    // the count without extending this test stops the build instead of leaving a setting
    // unchecked.
    static_assert(sizeof expected / sizeof expected[0] == kDeclipperSettingCount);
    static_assert(sizeof actual / sizeof actual[0] == kDeclipperSettingCount);
    for (int32_t i = 0; i < kDeclipperSettingCount; i++) {
        // The fields are floats and the expected values doubles, so 0.87 and its float form differ
        // slightly; the tolerance absorbs that and nothing larger.
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << kDeclipperSettingKeys[i];
        EXPECT_EQ(std::strlen(kDeclipperSettingKeys[i]) <= 8, true) << kDeclipperSettingKeys[i];
        // Comparing with the earlier keys alone still covers each pair once. Two equal keys would
        // make two settings indistinguishable by key.
        for (int32_t j = 0; j < i; j++) EXPECT_STRNE(kDeclipperSettingKeys[i], kDeclipperSettingKeys[j]);
    }
    // The option constants count from 1 while the text table counts from 0, hence the subtraction.
    EXPECT_STREQ(kDeclipIfOptionTexts[kDeclipIfEither - 1], "Either");
}

TEST(DeclipperStepsTest, StepCountTable) {
    // A row can be checked by hand. Quality 25 and distortion 0.11 give 26 steps at reduction
    // 0.825, so the base is 26. At 0.87 the divisor is ln(0.87) * -5.198 = 0.724, and 26 / 0.724 =
    // 35.9 rounds to 36. At reduction 0 the logarithm is minus infinity, the quotient becomes 0,
    // and the minimum of 8 steps applies.
    struct Case {
        float quality, reduction, distortion;
        int32_t level, steps;
    };
    // A reduction of 0.825 makes the divisor 1, so the step count shows the base.
    const Case cases[] = {
        {25, 0.87f, 0.11f, 0, 36},  {25, 0.87f, 0.11f, 5, 12},  {25, 0.0f, 0.11f, 0, 8},
        {25, 0.825f, 0.1f, 0, 24},  {25, 0.825f, 0.11f, 0, 26}, {25, 0.825f, 0.25f, 0, 30},
        {25, 0.825f, 0.01f, 0, 12}, {1, 0.87f, 0.11f, 0, 8},    {40, 0.98f, 0.25f, 0, 897},
        {40, 0.98f, 0.11f, 1, 50},
    };
    for (const Case& c : cases) {
        DeclipperSettings s;
        s.declipper_quality = c.quality;
        s.declipper_stepreduction = c.reduction;
        s.declipper_maxdistortion = c.distortion;
        // The limit level caps both the base and the reduction before the rule is applied. This is
        // why the same settings that give 36 steps at level 0 give 12 at level 5.
        const int32_t base_cap = declipper_caps(c.level).step_base;
        const float r = std::min(declipper_caps(c.level).step_reduction, c.reduction);
        int32_t want = c.steps;
        if (c.quality == 40 && r > 0.9f) {
            // Computed in double from the same rule, so the table stays honest.
            int32_t base = std::min(40, base_cap) + (c.distortion > 0.2f ? 6 : 2);
            want = std::max<int32_t>(8, static_cast<int32_t>(std::lround(base / (std::log(double(r)) * -5.198264602161067))));
        }
        EXPECT_EQ(Declipper::StepCount(s, c.level), want)
            << "q " << c.quality << " r " << c.reduction << " d " << c.distortion << " level " << c.level;
    }
}

TEST(DeclipperMarkTest, FillAcrossMaybeOnly) {
    // clip 10000, maybe 6000.
    struct Case {
        // Samples at or beyond the clip level get mark 1 when positive and 2 when negative.
        // Between two marks of the same sign the gap is filled only if all its samples stay beyond
        // the maybe level with that sign: 7000, 8000 between two 10000s is filled, but a 5000 or a
        // -7000 in the gap leaves the whole gap unmarked. A lone 9999 marks nothing.
        std::vector<float> t;
        std::vector<int32_t> marks;
    };
    const Case cases[] = {
        {{0, 10000, 7000, 8000, 10000, 0}, {0, 1, 1, 1, 1, 0}},
        {{0, 10000, 7000, 5000, 7000, 10000, 0}, {0, 1, 0, 0, 0, 1, 0}},
        {{0, -10000, -7000, -10000, 0}, {0, 2, 2, 2, 0}},
        {{0, 10000, 7000, -7000, 10000}, {0, 1, 0, 0, 1}},
        {{0, 10000, -7000, -10000, 0}, {0, 1, 0, 2, 0}},
        {{0, 3000, 9999, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The marks start at zero here, so the comparison also shows which samples the function
        // leaves unmarked.
        std::vector<int32_t> marks(c.t.size(), 0);
        declip_mark_levels(c.t.data(), static_cast<int32_t>(c.t.size()), 10000, 10000, 6000, 6000,
                           marks.data());
        EXPECT_EQ(marks, c.marks);
    }
}

TEST(DeclipperMarkTest, HistogramSpikeLevel) {
    int32_t h[640] = {};
    int32_t level = 0, refined = 0;
    histogram_spike_level(h, 16, level, refined);
    EXPECT_EQ(level, 16 * 639);  // no spike: the top of the range
    // A slope falling by one per bin, from 1000 down to 701 in bin 299, stands for ordinary
    // material. The 5000 in bin 300 is about seven times its neighbour, and the level reported is
    // that bin times the bin width: 32 * 300 = 9600.
    for (int32_t i = 0; i < 300; i++) h[i] = 1000 - i;
    h[300] = 5000;
    histogram_spike_level(h, 32, level, refined);
    EXPECT_EQ(level, 32 * 300);
    EXPECT_EQ(refined, level);
    // A spike whose mass sits at its upper end is not symmetrical about its
    // median: the refined level moves up toward that mass.
    for (int32_t i = 300; i <= 340; i++) h[i] = 1500;
    // The plateau of 1500 still begins at bin 300, so the level stays at 9600, while ten bins of
    // 50000 at its upper end hold nearly all the mass. Only the refined level may react to that.
    for (int32_t i = 341; i <= 350; i++) h[i] = 50000;
    histogram_spike_level(h, 32, level, refined);
    EXPECT_EQ(level, 32 * 300);
    EXPECT_GT(refined, level);
}

TEST_F(DeclipperTest, MarkClippedSamplesFollowsMarksWithoutLossySwitch) {
    std::unique_ptr<DeclipperCore> core(new DeclipperCore());
    core->SetSizeFields(9);
    const int32_t n = 512;
    std::vector<float> u(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
    for (auto& v : u) v = dist(rng);
    // Runs of seven marked samples followed by fourteen unmarked ones, with the mark taken from
    // the sample's sign. Sample 0 falls into the first marked run, which matters for the edge
    // check below.
    for (int32_t i = 0; i < n; i++) core->clip[i] = ((i / 7) % 3 == 0) ? (u[i] > 0 ? 1 : 2) : 0;
    core->cfg.s.declipper_mp3 = 0;
    core->cfg.lossy_margin = 0.5f;
    core->cfg.lossy_samples = 10;  // ignored with the switch off
    Declipper::MarkClippedSamples(core.get(), u.data());
    for (int32_t i = 1; i < n - 1; i++) EXPECT_EQ(core->usable[i], core->clip[i] == 0 ? 1 : 0) << i;
    // The block's edges are exempt from the rule checked above: sample 0 carries a mark and must
    // still come out usable. The loop leaves out both ends for this reason.
    EXPECT_EQ(core->usable[0], 1);
    EXPECT_EQ(core->usable[n - 1], 1);

    // Lossy: same-sign neighbours above the margin's share are flagged too.
    std::fill(core->clip, core->clip + n, 0);
    std::fill(u.begin(), u.end(), 100.0f);
    for (int32_t i = 100; i < 104; i++) {
        core->clip[i] = 1;
        u[i] = 20000.0f;
    }
    // The margin is 0.925 * 20000 = 18500, so all four samples at 19000 exceed it and only their
    // distance from the marked run decides. With a reach of one sample, 99 and 104 are flagged
    // while 98 and 105, two samples away, stay usable.
    u[98] = 19000.0f;
    u[99] = 19000.0f;
    u[104] = 19000.0f;
    u[105] = 19000.0f;
    core->cfg.s.declipper_mp3 = 1;
    core->cfg.lossy_margin = 0.925f;
    core->cfg.lossy_samples = 1;
    Declipper::MarkClippedSamples(core.get(), u.data());
    EXPECT_EQ(core->usable[98], 1);
    EXPECT_EQ(core->usable[99], 0);
    EXPECT_EQ(core->usable[104], 0);
    EXPECT_EQ(core->usable[105], 1);
}

// Blocks of a clipped sine through the stage; returns the rig for inspection.
void run_clipped_sine(Rig& rig, int32_t blocks, float amp, float clip_level) {
    const int32_t n = rig.n();
    auto x = hard_clip(sine(n * blocks, 441.0, amp), clip_level);
    for (int32_t b = 0; b < blocks; b++) {
        for (int32_t i = 0; i < n; i++) rig.channels[i] = x[b * n + i] * rig.windows->w[i];
        rig.Block(1);
    }
}

TEST_F(DeclipperTest, TiltDetectionOffTakesDefaultTilt) {
    Rig rig(11);
    rig.settings.tilt_level_detection = 0;
    rig.settings.default_center_tilt = 0.03f;
    run_clipped_sine(rig, 2, 20000.0f, 12000.0f);
    EXPECT_FLOAT_EQ(inside(rig.dc).cores[0]->tilt_state, 0.03f);
    EXPECT_TRUE(inside(rig.dc).cores[0]->declip_allowed);
    // Zero records shows that the search for a tilt was skipped altogether, not that it ran and
    // happened to end at the default.
    EXPECT_EQ(inside(rig.dc).cores[0]->tilt_record_count, 0);
}

TEST_F(DeclipperTest, EqualTiltLimitsNeverAcceptAndRelaxToDefault) {
    struct Case {
        int32_t log2n;
    };
    for (int32_t log2n : {11, 9}) {
        Rig rig(log2n);
        // Equal limits leave no range between them, so no tilt candidate can be accepted and the
        // state can only relax toward the default. The test follows that relaxation block by
        // block.
        rig.settings.tilt_minimum_level = 0.1f;
        rig.settings.tilt_maximum_level = 0.1f;
        rig.settings.default_center_tilt = 0.05f;
        rig.settings.tilt_maximum_motion = 0.5f;
        const int32_t n = 1 << log2n;
        // The share by which the state moves toward the default per block. For n = 2048 it is 0.5
        // * 1024 / 409600 = 0.00125; for n = 512 the difference is negative and the share is held
        // at 0. From a state of 0 the long block reaches about 0.05 * (1 - 0.99875^20) = 0.0012
        // after 20 blocks, the short one stays at 0.
        const float r = std::max(0.5f * (n - 1024) / 409600.0f, 0.0f);
        float expected = 0.0f;
        for (int32_t b = 0; b < 20; b++) {
            run_clipped_sine(rig, 1, 20000.0f, 12000.0f);
            expected = r * 0.05f + (1.0f - r) * expected;
            EXPECT_FALSE(inside(rig.dc).cores[0]->tilt_accepted);
            EXPECT_EQ(inside(rig.dc).cores[0]->tilt_record_count, 3);  // c and c +- 0.25
        }
        // Short blocks hold the state: it never moves away from the default.
        EXPECT_NEAR(inside(rig.dc).cores[0]->tilt_state, expected, 1e-6) << n;
        EXPECT_GE(inside(rig.dc).cores[0]->tilt_state, 0.0f);
        EXPECT_LE(inside(rig.dc).cores[0]->tilt_state, 0.05f);
    }
}

TEST_F(DeclipperTest, TinyBlocksFallBackToNotClippedLevel) {
    // Blocks of 64 samples. Both peak tops stay at zero for them, so no level can be derived from
    // the signal and all six thresholds must take the fallback.
    Rig rig(6);
    rig.settings.dynamically_adjust_likely = 0;  // would raise "likely" to the empty histograms' level
    run_clipped_sine(rig, 3, 20000.0f, 12000.0f);
    const DeclipperCore* core = inside(rig.dc).cores[0];
    EXPECT_EQ(core->long_peak_top, 0.0f);
    EXPECT_EQ(core->short_peak_top, 0.0f);
    for (float level : {core->maybe_pos, core->maybe_neg, core->likely_pos, core->likely_neg,
                        core->definite_pos, core->definite_neg})
        EXPECT_EQ(level, 1019.0f);
}

TEST_F(DeclipperTest, FirstBlockLongTermPeakIsNotUnderestimated) {
    // One block into an empty ring: the long-term peak must be the signal's,
    // not the level that a full ring's budget of ignored samples would give.
    Rig rig(11);
    // The clip level lies above the amplitude, so the sine arrives undamaged and its true peak is
    // known to be 20000. The check below allows an estimate up to 5 percent low but none above the
    // true peak.
    run_clipped_sine(rig, 1, 20000.0f, 30000.0f);
    EXPECT_GE(inside(rig.dc).cores[0]->long_peak_top, 19000.0f);
    EXPECT_LE(inside(rig.dc).cores[0]->long_peak_top, 20000.0f);
}

TEST_F(DeclipperTest, SineClippedBySoxIsMarkedOnItsFlatTops) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox missing";
    kvtest::TempDir dir;
    const std::string f = dir.file("clip.raw");
    // The two volume steps multiply to 1.2 times full scale, so the tops are cut where the sine
    // exceeds 1 / 1.2 = 0.83. At 441 Hz and 44100 Hz a cycle has 100 samples, which leaves flat
    // tops of about 18 samples per half-wave.
    const std::string cmd = "sox -R -n -r 44100 -c 1 -b 16 -e signed -t raw " + f +
                            " synth 0.5 sine 441 vol 0.6 vol 2 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(f, std::ios::binary);
    // The iterators deliver single bytes, so this vector has one element per byte of the file and
    // serves only for its size. Half that size is the number of 16-bit samples, which the second
    // read then loads as whole words. The inner parentheses keep the line from being parsed as a
    // function declaration.
    std::vector<int16_t> pcm((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> s16(pcm.size() / 2);
    in.close();
    {
        std::ifstream again(f, std::ios::binary);
        again.read(reinterpret_cast<char*>(s16.data()), static_cast<std::streamsize>(s16.size() * 2));
    }
    Rig rig(11);
    rig.settings.tilt_level_detection = 0;
    const int32_t n = rig.n();
    int32_t checked = 0;
    // Whole blocks only: half a second is 22050 samples, which makes ten blocks of 2048.
    for (int32_t b = 0; (b + 1) * n <= static_cast<int32_t>(s16.size()); b++) {
        for (int32_t i = 0; i < n; i++) rig.channels[i] = static_cast<float>(s16[b * n + i]);
        // Rectangular blocks here: the window of the rig is not applied.
        std::fill(rig.windows->w, rig.windows->w + n, 1.0f);
        // The window and its inverse must be replaced together. If only one were set to ones, the
        // detector would undo a window that was never applied and see tops that are no longer
        // flat.
        std::fill(rig.windows->w_unwindow, rig.windows->w_unwindow + n, 1.0f);
        rig.Block(1);
        // The first four blocks only fill the detector's history; the thresholds are judged from
        // the fifth block on.
        if (b < 4) continue;
        const DeclipperCore* core = inside(rig.dc).cores[0];
        for (int32_t i = 40; i < n - 40; i++) {
            const int32_t v = s16[b * n + i];
            const bool flat = v >= 32767 || v <= -32768;
            // Every flat sample is marked; beyond them only samples above the
            // "definitely clipped" share of the peak may be.
            if (flat) {
                EXPECT_NE(core->clip[i], 0) << "block " << b << " sample " << i;
            }
            if (core->clip[i] != 0) {
                // 0.97 is the default share for "definitely clipped", so marks are accepted down
                // to 0.97 * 32767 - 64, about 31720. The 64 units are slack for the peak estimate.
                EXPECT_GE(std::abs(v), 0.97 * 32767 - 64) << "block " << b << " sample " << i;
            }
            checked++;
        }
    }
    // Without this count a file too short for five blocks would pass with nothing compared.
    EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------
// Reconstruction on a bare channel block.

struct CoreRig {
    std::unique_ptr<DeclipperCore> core{new DeclipperCore()};
    std::unique_ptr<DeclipperWindowSet> windows{new DeclipperWindowSet()};
    std::vector<float> work = std::vector<float>(8192);
    std::vector<float> s2 = std::vector<float>(kStride), s3 = std::vector<float>(kStride);
    std::vector<float> out = std::vector<float>(kStride);
    float cap = 0.0f;
    explicit CoreRig(int32_t log2n) {
        const int32_t n = 1 << log2n;
        std::vector<float> z(n, 1.0f);
        windows->Build(z.data(), n, 0.0f, 0.1f);
        core->SetSizeFields(log2n);
        FftBufferPair pair{nullptr, work.data()};
        core->AttachFftBuffers(&pair);
        core->cfg.sample_rate = 44100.0f;
        core->cfg.distortion = 0.11f;
        core->cfg.step_reduction = 0.87f;
        core->cfg.window = windows->w;
        core->cfg.companion = windows->w_companion;
        core->cfg.unwindow = windows->w_unwindow;
        core->cfg.weight = windows->weight;
        // Keep the unlimited projection in scratch 2 (the dynamics step is skipped).
        core->cfg.cpu_limit_level = 5;
    }
    // x serves as all the input signals at once and must hold a full block. The 36 steps are what
    // the default settings give at limit level 0. The result of the projection before the
    // frequency limits ends up in s2, and the return value says whether the block was
    // reconstructed.
    bool Run(const std::vector<float>& x) {
        const int32_t n = core->size;
        return core->ReconstructBlock(x.data(), x.data(), out.data(), 36, &cap, x.data(), s2.data(), s3.data(),
                                      n / 2, n / 2);
    }
};

TEST_F(DeclipperTest, ReconstructionWithoutUnusableSamplesNeedsZeroStrength) {
    for (float strength : {1.0f, 0.0f}) {
        CoreRig r(10);
        r.core->cfg.s.declipping_do_not_declip_if_not_needed_strength = strength;
        // No sample needs repair here. At full strength the reconstruction must decline such a
        // block and return false; at strength 0 it must run all the same.
        std::fill(r.core->usable, r.core->usable + 1024, 1);
        EXPECT_EQ(r.Run(sine(1024, 700.0, 9000.0)), strength <= 0.0f);
    }
}

TEST_F(DeclipperTest, ReconstructionBoundsAndDoNotAllowLower) {
    const int32_t n = 2048;
    const auto clean = sine(n, 441.0, 20000.0);
    const auto clipped = hard_clip(clean, 9000.0f);
    for (uint8_t not_lower : {uint8_t{0}, uint8_t{1}}) {
        // A cap of 4 allows 36000, well above the clean peak of 20000, so it should not hold the
        // repair back. A cap of 1.2 allows 10800, far below that peak, so here the bound really
        // has to act.
        for (float max_peak : {4.0f, 1.2f}) {
            CoreRig r(11);
            r.core->cfg.s.declipper_do_not_allow_peaks_to_become_lower = not_lower;
            r.core->cfg.s.declipper_max_restored_peak = max_peak;
            for (int32_t i = 0; i < n; i++) r.core->usable[i] = std::fabs(clipped[i]) >= 9000.0f ? 0 : 1;
            r.Run(clipped);
            // The factor 1.0001 covers float rounding in the limit itself.
            const float bound = 9000.0f * max_peak * 1.0001f;
            int32_t restored = 0;
            for (int32_t i = 16; i < n - 16; i++) {
                const float v = r.s2[i];  // the projection before the frequency limits
                ASSERT_TRUE(std::isfinite(v));
                EXPECT_LE(std::fabs(v), bound) << i;
                if (r.core->usable[i]) {
                    // Exact equality is intended: usable samples are constraints that the
                    // projection puts back as they were, not values it approximates.
                    EXPECT_EQ(v, clipped[i]);
                    continue;
                }
                restored++;
                if (not_lower) {
                    // Multiplying by the sign of the clipped sample folds both polarities into one
                    // test. For a bottom clipped at -9000 a restored -9500 becomes 9500 and
                    // passes, while -8500 or any positive value fails.
                    EXPECT_GE(v * (clipped[i] > 0 ? 1.0f : -1.0f), std::fabs(clipped[i])) << i;
                }
            }
            // About 70 percent of this sine lies beyond 9000, so far more than 100 samples must
            // have gone through the checks above. The count guards against a loop that only met
            // usable samples.
            EXPECT_GT(restored, 100);
        }
    }
}

TEST_F(DeclipperTest, MostlyClippedWindowSkipsFinalLimiter) {
    struct Case {
        int32_t unusable;
        bool limiter;
    };
    // The unusable samples form one run of fewer than 256, so a single window can hold them all
    // and the reported maximum equals the run length. The pair 214 and 213 pins the limit at which
    // the final limiter is dropped to a single sample.
    for (const Case c : {Case{220, false}, Case{214, false}, Case{213, true}, Case{100, true}}) {
        CoreRig r(11);
        const auto x = sine(2048, 300.0, 15000.0);
        std::fill(r.core->usable, r.core->usable + 2048, 1);
        for (int32_t i = 600; i < 600 + c.unusable; i++) r.core->usable[i] = 0;
        r.Run(x);
        EXPECT_EQ(r.core->max_unusable_256, c.unusable);
        EXPECT_EQ(r.core->final_limiter_ran, c.limiter) << c.unusable;
    }
}

TEST(DeclipperAcceptanceTest, ZeroInputSampleInRunStaysFinite) {
    // Samples 2 to 4 are the run under repair, and two of them are zero at the input, where a
    // relative change would divide by zero. They count with their plain output size instead: 50
    // and 30, plus |400 - 200| / 200 = 1 for the third, which makes a mean of 81 / 3 = 27.
    const float raw[8] = {0, 100, 0.0f, 0.0f, 200, 100, 0, 0};
    const float out[8] = {0, 100, 50.0f, -30.0f, 400, 100, 0, 0};
    const uint8_t ok[8] = {1, 1, 0, 0, 0, 1, 1, 1};
    const DeclipAcceptance a = declip_acceptance_measures(raw, out, ok, 8);
    EXPECT_EQ(a.changed, 3);
    EXPECT_TRUE(std::isfinite(a.mean_change));
    EXPECT_NEAR(a.mean_change, (50.0 + 30.0 + 1.0) / 3.0, 1e-4);
    // Texture compares the steps between neighbours inside the run, output over input: |50 + 30| =
    // 80 and |-30 - 400| = 430 against 0 and 200, about 2.55. The steps into and out of the run
    // are left out, and the small constant keeps a run that is flat at the input from dividing by
    // zero.
    EXPECT_NEAR(a.texture, (80.0 + 430.0 + 1e-4) / (0.0 + 200.0 + 1e-4), 1e-3);
}

TEST(DeclipperEdgeFloorTest, UsesMagnitudeOfPeak) {
    std::vector<float> ch(2 * kStride, 0.0f);
    const int32_t n = 256;
    // A negative half-wave resting on -1000, so the block ends at magnitude 1000 and peaks close
    // to 21000. Using the signed maximum would take -1000 for the peak; the mirrored block after
    // it must give the same floor.
    for (int32_t i = 0; i < n; i++) ch[i] = -static_cast<float>(20000.0 * std::sin(kPi * i / (n - 1))) - 1000.0f;
    const float neg = Declipper::EdgeFloor(ch.data(), 1, n);
    for (int32_t i = 0; i < n; i++) ch[i] = -ch[i];
    const float pos = Declipper::EdgeFloor(ch.data(), 1, n);
    EXPECT_FLOAT_EQ(neg, pos);
    EXPECT_NEAR(pos, 4.0f * 1000.0f / 21000.0f, 1e-3f);
}

// ---------------------------------------------------------------------------
// Stage

std::vector<std::vector<float>> programme(int32_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> x(2, std::vector<float>(len));
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < len; i++) {
            const double t = i / 44100.0;
            const double env = 0.55 + 0.45 * std::sin(2 * kPi * 3.0 * t + c);
            x[c][i] = static_cast<float>(env * (9000 * std::sin(2 * kPi * 220 * t) + 6000 * std::sin(2 * kPi * 661 * t + c)) +
                                         800 * noise(rng));
        }
    return x;
}

TEST_F(DeclipperTest, ChannelThreadRunEqualsSingleThreadRun) {
    const auto clean = programme(44100 / 2, 5);
    std::vector<std::vector<float>> in = {hard_clip(clean[0], 9000.0f), hard_clip(clean[1], 8000.0f)};
    Rig single(11);
    const auto a = single.Stream(in);
    Rig threaded(11);
    kvtest::ThreadJobs jobs;
    // Set before streaming, because the rig passes the pointer on with every block. The first rig
    // keeps its null pointer and so gives the single-thread reference.
    threaded.jobs = &jobs;
    const auto b = threaded.Stream(in);
    // Compared as bytes and not within a tolerance: the channels must not influence each other, so
    // the thread a channel runs on may not change a single bit.
    for (int32_t c = 0; c < 2; c++)
        ASSERT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)), 0) << c;
    ASSERT_FALSE(jobs.codes.empty());
    for (int32_t code : jobs.codes) EXPECT_EQ(code, kDeclipperJobCode);
    // Something was repaired, so the comparison covers the reconstruction.
    EXPECT_NE(std::memcmp(a[0].data(), in[0].data(), a[0].size() * sizeof(float)), 0);
}

// The constructor clears the cores' histories and the channel buffers without
// touching their pages (clear_untouched) where Reset clears them with memset:
// built on memory full of old bytes they still read zero, and a new declipper
// repairs exactly as one reset after its construction.
TEST_F(DeclipperTest, NewDeclipperIsClearAsAfterReset) {
    // aligned_alloc expects a size that is a multiple of the alignment, so the object's size is
    // rounded up to the next 64: 130 bytes would become 192.
    void* memory = std::aligned_alloc(64, (sizeof(Declipper) + 63) / 64 * 64);
    ASSERT_NE(memory, nullptr);
    // A non-zero pattern under the object makes any array the constructor fails to clear visible.
    // Fresh memory from the system is often zero already and would hide it.
    std::memset(memory, 0x5A, sizeof(Declipper));
    Declipper* dc = new (memory) Declipper();
    const auto all_zero = [](const void* p, size_t bytes) {
        const auto* b = static_cast<const unsigned char*>(p);
        return std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; });
    };
    for (const DeclipperCore* core : inside(dc).cores) {
        EXPECT_TRUE(all_zero(core->history, sizeof core->history));
        EXPECT_TRUE(all_zero(core->history_sum, sizeof core->history_sum));
        EXPECT_EQ(core->ring_index, 0);
    }
    EXPECT_TRUE(all_zero(inside(dc).detect, sizeof inside(dc).detect));
    EXPECT_TRUE(all_zero(inside(dc).reconstructed, sizeof inside(dc).reconstructed));
    EXPECT_TRUE(all_zero(inside(dc).raw, sizeof inside(dc).raw));
    // The object was built by placement new in memory from aligned_alloc, so it is destroyed by
    // hand and the memory freed separately; delete would not match that allocation.
    dc->~Declipper();
    std::free(memory);

    const auto clean = programme(44100 / 4, 3);
    const std::vector<std::vector<float>> in = {hard_clip(clean[0], 9000.0f), hard_clip(clean[1], 8000.0f)};
    Rig fresh(11);
    Rig reset(11);
    reset.dc->Reset();
    const auto a = fresh.Stream(in);
    const auto b = reset.Stream(in);
    for (int32_t c = 0; c < 2; c++)
        ASSERT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)), 0) << c;
    EXPECT_NE(std::memcmp(a[0].data(), in[0].data(), a[0].size() * sizeof(float)), 0);
}

TEST_F(DeclipperTest, HostileInputsStayFiniteAtEveryBlockSize) {
    for (int32_t log2n = 7; log2n <= 12; log2n++) {
        // Six block lengths, so the stage runs with a history and not only on its first block.
        const int32_t len = 6 * (1 << log2n);
        std::vector<std::vector<std::vector<float>>> inputs;
        inputs.push_back({std::vector<float>(len, 0.0f), std::vector<float>(len, 0.0f)});
        // Constant signals: one sits at a moderate level, the other at negative full scale, so all
        // samples of a block have the same value and the spectrum is almost only DC.
        inputs.push_back({std::vector<float>(len, 12000.0f), std::vector<float>(len, -32768.0f)});
        std::vector<float> sq(len), den(len);
        for (int32_t i = 0; i < len; i++) {
            // The first channel is a full-scale square wave with a period of 100 samples, flat
            // everywhere. The second alternates between tiny denormal values, whose squares
            // underflow to zero, so divisions by power or peak get no help from the signal.
            sq[i] = (i / 50) % 2 ? 32767.0f : -32768.0f;
            den[i] = (i % 2 ? 1.0f : -1.0f) * 1e-41f;
        }
        inputs.push_back({sq, den});
        for (const auto& in : inputs) {
            Rig rig(log2n, log2n == 7 ? 32000.0f : 192000.0f);
            kvtest::ThreadJobs jobs;
            rig.jobs = &jobs;
            const auto out = rig.Stream(in);
            for (const auto& ch : out)
                for (float v : ch) ASSERT_TRUE(std::isfinite(v)) << log2n;
            // The pool's four in-use counters must be back at zero after the stream: scratch
            // memory taken during a block has to be returned by the end of it, also when the
            // channel job runs.
            EXPECT_EQ(rig.pool.pool->ss_inuse[0] + rig.pool.pool->ss_inuse[1] + rig.pool.pool->ss_inuse[2] +
                          rig.pool.pool->ss_inuse[3],
                      0);
        }
    }
}

// ---------------------------------------------------------------------------
// End to end against the undamaged original.

struct Wav {
    int32_t rate = 0, channels = 0;
    std::vector<float> samples;  // interleaved, full scale 32768
};

// Walks the RIFF chunks until the data chunk and accepts 16-bit integer or 32-bit float samples;
// anything else returns false. The fmt chunk has to come first, because without it `bits` is 0 and
// the data branch refuses the file. Samples are appended, so pass a fresh Wav.
bool read_wav(const std::string& path, Wav& w) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0) return false;
    auto u16 = [&](size_t p) { return static_cast<uint32_t>(d[p] | (d[p + 1] << 8)); };
    auto u32 = [&](size_t p) { return u16(p) | (u16(p + 2) << 16); };
    uint32_t format = 0, bits = 0;
    for (size_t p = 12; p + 8 <= d.size();) {
        const uint32_t size = u32(p + 4);
        if (std::memcmp(&d[p], "fmt ", 4) == 0) {
            format = u16(p + 8);
            w.channels = static_cast<int32_t>(u16(p + 10));
            w.rate = static_cast<int32_t>(u32(p + 12));
            bits = u16(p + 22);
            // 0xFFFE is the extensible format: the real code sits in the first two bytes of the
            // sub-format field, 24 bytes into the chunk's data and so 32 from the chunk's start.
            if (format == 0xFFFE) format = u16(p + 32);
        } else if (std::memcmp(&d[p], "data", 4) == 0) {
            // The size in the header is not relied on: a program writing to a stream may leave a
            // size larger than the file, so the end is clamped to the bytes that were read.
            const size_t end = std::min<size_t>(d.size(), p + 8 + size);
            for (size_t q = p + 8; q + bits / 8 <= end; q += bits / 8) {
                if (format == 1 && bits == 16) {
                    w.samples.push_back(static_cast<float>(static_cast<int16_t>(u16(q))));
                } else if (format == 3 && bits == 32) {
                    float v;
                    uint32_t b = u32(q);
                    std::memcpy(&v, &b, 4);
                    // Float files have full scale 1.0; the factor brings them to the same units as
                    // 16-bit samples, so both kinds can be compared directly.
                    w.samples.push_back(v * 32768.0f);
                } else {
                    return false;
                }
            }
            return true;
        }
        // RIFF pads chunks to an even length without counting the pad byte. A chunk of 5 bytes
        // takes 8 + 5 + 1 = 14; without the last term the walk would read the next header one byte
        // off.
        p += 8 + size + (size & 1);
    }
    return false;
}

// The best SER of x against ref over the lags 0 .. max_lag of x (x read as
// zero past its end), measured over [4096, size - 8192). The error energy
// sum (x[i + lag] - ref[i])^2 of every lag comes from one FFTW correlation and
// running sums of x^2; the lags whose estimate lies within far more than its
// error of the least are then measured exactly, sample by sample.
double best_ser(const std::vector<float>& ref, const std::vector<float>& x, int32_t max_lag) {
    const size_t from = 4096, to = ref.size() - 8192, lags = static_cast<size_t>(max_lag);
    // Returns x moved forward by `lag` and cut or zero-filled to the length of ref, so it can be
    // indexed with the same i as ref.
    auto shifted = [&](size_t lag) {
        std::vector<float> s(ref.size(), 0.0f);
        for (size_t i = 0; i + lag < x.size() && i < ref.size(); i++) s[i] = x[i + lag];
        return s;
    };
    const std::vector<float> window(ref.begin() + from, ref.begin() + to);
    const std::vector<float> later = shifted(from);
    const std::vector<double> products = kvtest::lagged_products(window, later, lags);
    double reference = 0.0, energy = 0.0;
    for (size_t i = from; i < to; i++) reference += static_cast<double>(ref[i]) * ref[i];
    for (size_t i = from; i < to; i++) energy += static_cast<double>(later[i - from]) * later[i - from];
    std::vector<double> error(lags + 1);
    double least = INFINITY, largest = energy;
    for (size_t lag = 0; lag <= lags; lag++) {
        if (lag > 0) {
            // Moves the energy window on by one sample instead of summing it again. At lag 1,
            // later[0] drops out and later[to - from] comes in; `energy` then covers later[1] up
            // to and including that sample.
            const double out = later[lag - 1], in = later[to - from + lag - 1];
            energy += in * in - out * out;
        }
        largest = std::max(largest, energy);
        // Expands the square: sum (x - r)² = sum x² - 2 sum x r + sum r². Lag zero sits in the
        // middle of the product table, at index `lags`, so lag k is read at lags + k.
        error[lag] = energy - 2.0 * products[lags + lag] + reference;
        least = std::min(least, error[lag]);
    }
    // The three terms nearly cancel at a good match, so the rounding error follows their size and
    // not the small difference. The margin is therefore scaled by the largest energies, and all
    // lags within it go to the exact measurement, which alone decides the result.
    const double margin = 1e-4 * (reference + largest);
    double best = -1e9;
    for (size_t lag = 0; lag <= lags; lag++)
        if (error[lag] <= least + margin) best = std::max(best, ser_db(ref, shifted(lag), 4096, ref.size() - 8192));
    return best;
}

TEST_F(DeclipperTest, EndToEndSoxMaterialImprovesAtEveryDepth) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox missing";
    kvtest::TempDir dir;
    auto run = [](const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); };
    const std::string tones = dir.file("tones.wav"), noise = dir.file("noise.wav"), orig = dir.file("orig.wav");
    ASSERT_EQ(run("sox -R -n -r 44100 -c 1 -b 32 -e floating-point " + tones +
                  " synth 3 sine 220 synth 3 sine mix 660 synth 3 sine mix 1500 tremolo 4 90"),
              0);
    ASSERT_EQ(run("sox -R -n -r 44100 -c 1 -b 32 -e floating-point " + noise +
                  " synth 3 pinknoise tremolo 1.3 100 gain -9"),
              0);
    // The mix is normalised to just below full scale, so raising it by 3, 6 or 10 dB is certain to
    // clip, and the float file keeps the undamaged reference.
    ASSERT_EQ(run("sox -R -m " + tones + " " + noise + " -b 32 -e floating-point " + orig + " norm -0.05"), 0);
    Wav original;
    ASSERT_TRUE(read_wav(orig, original));
    ASSERT_EQ(original.channels, 1);
    const bool have_ffmpeg =
        std::system("ffmpeg -hide_banner -filters 2>/dev/null | grep -q adeclip") == 0;

    std::printf("\n  depth   clipped SER   declipped SER   adeclip SER   (dB vs the original)\n");
    for (int32_t depth : {3, 6, 10}) {
        const std::string clipped = dir.file("clip" + std::to_string(depth) + ".wav");
        // Raise by the depth; the 16-bit output clips at full scale.
        ASSERT_EQ(run("sox -R " + orig + " -b 16 -e signed " + clipped + " gain " + std::to_string(depth)), 0);
        Wav c;
        ASSERT_TRUE(read_wav(clipped, c));
        const double g = std::pow(10.0, depth / 20.0);
        std::vector<float> ref(original.samples.size());
        // The reference is raised by the same gain but kept in float, so it goes beyond full scale
        // where the 16-bit file was cut. At 10 dB the factor is 3.16. The error measured is then
        // exactly what clipping removed, plus the rounding to 16 bits.
        for (size_t i = 0; i < ref.size(); i++) ref[i] = static_cast<float>(original.samples[i] * g);
        // A new rig for each depth, so the peak histories of one depth do not steer the detection
        // in the next.
        Rig rig(11);
        const auto out = rig.Stream({c.samples});
        const double before = ser_db(ref, c.samples, 4096, ref.size() - 8192);
        const double after = ser_db(ref, out[0], 4096, ref.size() - 8192);
        double theirs = NAN;
        if (have_ffmpeg) {
            const std::string fo = dir.file("ff" + std::to_string(depth) + ".wav");
            if (run("ffmpeg -hide_banner -loglevel error -y -i " + clipped + " -af adeclip -c:a pcm_f32le " + fo) == 0) {
                Wav f;
                // The other filter's output may be delayed, so it is judged at its best lag,
                // whereas this stage is compared without a shift. If the command or the read
                // fails, the figure stays NAN and is only printed; no check depends on it.
                if (read_wav(fo, f)) theirs = best_ser(ref, f.samples, 4096);
            }
        }
        std::printf("  %2d dB   %8.2f      %8.2f        %8.2f\n", depth, before, after, theirs);
        EXPECT_GT(after, before + 1.0) << depth;
    }
    // Reached after all checks have run. gtest still reports the test as failed if one of them
    // failed, so the skip only tells that the comparison column is missing.
    if (!have_ffmpeg) GTEST_SKIP() << "ffmpeg lacks adeclip; own results checked above";
}

TEST_F(DeclipperTest, UnclippedInputPassesUnchanged) {
    // Noise under a syllable-rate envelope: nothing flat, no steady tone, peaks
    // below the never-clipped level. (Louder unclipped material has its top
    // samples marked as "definitely clipped" and may be reshaped: see the
    // printed figure.)
    std::mt19937 rng(9);
    // With this deviation a sample would have to exceed 4.6 sigma to reach 1020, the default level
    // below which nothing counts as clipped. Raising the deviation would change what this test
    // shows.
    std::normal_distribution<float> noise(0.0f, 220.0f);
    std::vector<std::vector<float>> in(2, std::vector<float>(44100 / 2));
    for (int32_t c = 0; c < 2; c++)
        for (size_t i = 0; i < in[c].size(); i++) {
            const double env = 0.2 + 0.8 * std::pow(std::sin(kPi * 4.0 * i / 44100.0 + c), 2.0);
            in[c][i] = static_cast<float>(env * noise(rng));
        }
    Rig rig(11);
    const auto out = rig.Stream(in);
    // The stage's latency in this framing is zero: output sample i is input sample i.
    double worst = 0.0;
    for (int32_t c = 0; c < 2; c++)
        for (size_t i = 0; i < in[c].size(); i++) worst = std::max(worst, double(std::fabs(out[c][i] - in[c][i])));
    // The bound is 0.01 and not zero because windowing and overlap-adding in float round, even
    // when the stage leaves the blocks alone.
    EXPECT_LT(worst, 0.01) << "largest deviation in sample units";

}

// Speech-like material at full level that was never clipped: pinkish noise
// under a syllable envelope with pauses, a low and a treble tone, peaking at
// -3 dBFS. Its loudest peaks sit where clipped tops would, so detection marks
// a few of them; the repair may round those off a little but must leave the
// programme as it was.
TEST_F(DeclipperTest, UnclippedSpeechAtFullLevelIsNearlyUnchanged) {
    const int32_t len = 3 * 48000;
    std::mt19937 rng(7);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<std::vector<float>> in(2, std::vector<float>(len));
    kvtest::PinkFilter pink;
    for (int32_t i = 0; i < len; i++) {
        const float w = white(rng);
        const float p = pink(w);
        const double t = i / 48000.0;
        // Syllables for 0.65 s out of each 0.8 s, then a pause at 0.02. The pauses never fall to
        // digital silence, and the squared sine keeps the envelope positive.
        const double env = std::fmod(t, 0.8) < 0.65 ? 0.1 + 1.4 * std::pow(std::sin(kPi * 4.0 * t), 2.0) : 0.02;
        in[0][i] = static_cast<float>(env * 0.25 * p + 0.05 * std::sin(2 * kPi * 80.0 * t) +
                                      0.02 * std::sin(2 * kPi * 6000.0 * t));
    }
    // The second channel is the first one delayed by nine samples, so the channels carry the same
    // programme without being identical.
    for (int32_t i = 0; i < len; i++) in[1][i] = i >= 9 ? in[0][i - 9] : 0.0f;
    float peak = 0.0f;
    for (float v : in[0]) peak = std::max(peak, std::fabs(v));
    // 0.708 is -3 dB. The gain is taken from channel 0, which suffices because channel 1 holds the
    // same samples later.
    const float gain = 0.708f * 32768.0f / peak;
    for (auto& ch : in)
        for (float& v : ch) v *= gain;
    Rig rig(12, 48000.0f);
    const auto out = rig.Stream(in);
    size_t moved = 0, total = 0;
    double worst = 0.0;
    // `total` counts the samples of both channels: 2 * (144000 - 8192) = 271616. At most 270 of
    // them may move by more than 327.68 units for the check at the end to hold.
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 4096; i < len - 4096; i++, total++) {
            const double d = std::fabs(out[c][i] - in[c][i]);
            worst = std::max(worst, d);
            if (d > 0.01 * 32768.0) moved++;
        }
    std::printf("  unclipped speech at -3 dBFS: SER %.1f / %.1f dB, %zu of %zu samples moved by more than 0.01 FS, "
                "largest change %.4f FS\n",
                ser_db(in[0], out[0], 4096, len - 4096), ser_db(in[1], out[1], 4096, len - 4096), moved, total,
                worst / 32768.0);
    for (int32_t c = 0; c < 2; c++) EXPECT_GT(ser_db(in[c], out[c], 4096, len - 4096), 35.0) << c;
    EXPECT_LT(moved, total / 1000) << "samples moved by more than 0.01 FS";
}

// Real speech that was never clipped (a synthesised voice, peaks at -1.5 and
// -3 dBFS, 16-bit): its loudest syllables must not be taken for clipped tops.
// Nothing may move by more than 2 steps of 16 bits (2 sample units).
TEST_F(DeclipperTest, UnclippedVoicePassesWithinTwoSteps) {
    ASSERT_EQ(std::system("command -v flite >/dev/null 2>&1"), 0)
        << "flite missing: install the Debian package flite (scripts/install-deps)";
    ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "sox missing: install the Debian package sox";
    kvtest::TempDir dir;
    const std::string voice = dir.file("voice.wav");
    ASSERT_EQ(std::system(("flite -voice slt -t \"Broadcast engineers tune the processor from a browser and script it from "
                           "a shell. Speech that was never clipped passes through the repair untouched, "
                           "every syllable of it.\" -o " + voice + " 2>/dev/null").c_str()),
              0);
    for (const char* level : {"-1.5", "-3"}) {
        const std::string file = dir.file(std::string("speech") + level + ".wav");
        ASSERT_EQ(std::system(("sox -R " + voice + " -r 48000 -b 16 -e signed " + file + " norm " + level +
                               " 2>/dev/null").c_str()),
                  0);
        Wav w;
        ASSERT_TRUE(read_wav(file, w));
        std::vector<std::vector<float>> in(2, std::vector<float>(w.samples.size()));
        for (size_t i = 0; i < w.samples.size(); i++) {
            in[0][i] = w.samples[i];
            // The voice is mono, so the second channel is again made by a delay of nine samples.
            in[1][i] = i >= 9 ? in[0][i - 9] : 0.0f;
        }
        Rig rig(12, 48000.0f);
        const auto out = rig.Stream(in);
        size_t moved = 0;
        double worst = 0.0;
        for (int32_t c = 0; c < 2; c++)
            for (size_t i = 0; i < in[c].size(); i++) {
                const double d = std::fabs(out[c][i] - in[c][i]);
                worst = std::max(worst, d);
                if (d > 2.0) moved++;
            }
        EXPECT_EQ(moved, 0u) << "peak " << level << " dBFS: largest change " << worst << " sample units";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Four-lane twins

// The bit-field estimates of the four-lane kernels give the same bits as the
// shared scalar estimates for every kind of input: normal values across the
// whole exponent range (including those whose reciprocal is denormal), zeros,
// denormals, infinities, NaN and negatives.
TEST(DeclipperLanesTest, EstimatesMatchScalarEstimatesBitForBit) {
    auto bits = [](float x) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    std::vector<float> xs;
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; i++) {
        // Random bit patterns instead of random numbers: they spread over all exponents and both
        // signs and also hit NaN and denormals, which a distribution of values would hardly ever
        // produce.
        const uint32_t b = rng();
        float x;
        std::memcpy(&x, &b, sizeof x);
        xs.push_back(x);
    }
    // Sixteen special values after 200000 random ones keep the total a multiple of four. The loop
    // below takes groups of four and would skip a remainder, so keep that when adding values.
    for (float x : {0.0f, -0.0f, 1e-45f, 1e-39f, 1.17549435e-38f, 1.0f, 2.0f, 3.0f, 1e-10f, 1e-20f, 1e38f,
                    3.4e38f, INFINITY, -INFINITY, NAN, -1.0f})
        xs.push_back(x);
    for (size_t i = 0; i + 4 <= xs.size(); i += 4) {
        const float* p = xs.data() + i;
        float rv[4], sv[4], rg[4], sg[4];
        restore_lanes::Lanes<Simd4Native>::store(rv, restore_lanes::Lanes<Simd4Native>::recip_est(Simd4Native::load(p)));
        restore_lanes::Lanes<Simd4Native>::store(sv, restore_lanes::Lanes<Simd4Native>::rsqrt_est(Simd4Native::load(p)));
        restore_lanes::Lanes<Simd4Generic>::store(rg, restore_lanes::Lanes<Simd4Generic>::recip_est(Simd4Generic::load(p)));
        restore_lanes::Lanes<Simd4Generic>::store(sg, restore_lanes::Lanes<Simd4Generic>::rsqrt_est(Simd4Generic::load(p)));
        // The chained magnitude estimates (1/(1/sqrt x)~)~ and its reciprocal.
        using LN = restore_lanes::Lanes<Simd4Native>;
        using LG = restore_lanes::Lanes<Simd4Generic>;
        float mv[4], iv[4], mg[4], ig[4], m1[4];
        LN::V a, b;
        LN::magnitude_and_inverse_est(Simd4Native::load(p), a, b);
        LN::store(mv, a);
        LN::store(iv, b);
        LN::store(m1, LN::magnitude_est(Simd4Native::load(p)));
        LG::V c, e;
        LG::magnitude_and_inverse_est(Simd4Generic::load(p), c, e);
        LG::store(mg, c);
        LG::store(ig, e);
        for (int j = 0; j < 4; j++) {
            // If x is a power, this is its magnitude: the reciprocal of the reciprocal square
            // root. The lanes must chain the two estimates in the same order as the scalar code,
            // as another route to sqrt(x) would give other low bits.
            const float m = reciprocal_estimate(reciprocal_sqrt_estimate(p[j]));
            const float inv = reciprocal_estimate(m);
            // NaN results are checked by kind and not by bits, because NaN has many encodings and
            // the code does not depend on which one comes out.
            if (std::isnan(m)) {
                EXPECT_TRUE(std::isnan(mv[j]) && std::isnan(mg[j]) && std::isnan(m1[j])) << p[j];
                continue;
            }
            ASSERT_EQ(bits(mv[j]), bits(m)) << p[j];
            ASSERT_EQ(bits(m1[j]), bits(m)) << p[j];
            ASSERT_EQ(bits(mg[j]), bits(m)) << p[j];
            if (!std::isnan(inv)) {
                ASSERT_EQ(bits(iv[j]), bits(inv)) << p[j];
                ASSERT_EQ(bits(ig[j]), bits(inv)) << p[j];
            }
        }
        for (int j = 0; j < 4; j++) {
            const float r = reciprocal_estimate(p[j]), s = reciprocal_sqrt_estimate(p[j]);
            if (std::isnan(r)) {
                EXPECT_TRUE(std::isnan(rv[j]) && std::isnan(rg[j])) << p[j];
            } else {
                ASSERT_EQ(bits(rv[j]), bits(r)) << p[j];
                ASSERT_EQ(bits(rg[j]), bits(r)) << p[j];
            }
            if (std::isnan(s)) {
                EXPECT_TRUE(std::isnan(sv[j]) && std::isnan(sg[j])) << p[j];
            } else {
                ASSERT_EQ(bits(sv[j]), bits(s)) << p[j];
                ASSERT_EQ(bits(sg[j]), bits(s)) << p[j];
            }
        }
    }
}

// Peak range and spectrum rotation: the four-lane twins give exactly the
// scalar results at every block size, also for block sizes whose interior is
// not a whole number of vectors.
TEST(DeclipperLanesTest, PeakRangeAndRotationTwinsAgreeExactly) {
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 5000.0f);
    for (int32_t n : {64, 67, 68, 70, 128, 130, 256, 2048, 4096}) {
        // Two more floats than the block length, so the same data can serve as a spectrum of n / 2
        // + 1 complex pairs in the rotation check.
        std::vector<float> x(n + 2);
        for (float& v : x) v = d(rng);
        float t0, b0, t1, b1;
        block_peak_range(n, x.data(), t0, b0);
        block_peak_range_vec(n, x.data(), t1, b1);
        if (n >= 68 || n <= 64) {
            EXPECT_EQ(t0, t1) << n;
            EXPECT_EQ(b0, b1) << n;
        } else {
            EXPECT_EQ(t1, 0.0f) << n;  // the four-lane twin needs 68 samples
            EXPECT_EQ(b1, 0.0f) << n;
        }
        // The range always includes zero: top starts at 0 and only rises, bottom starts at 0 and
        // only falls. The all-positive block below relies on the same rule.
        EXPECT_GE(t0, 0.0f);
        EXPECT_LE(b0, 0.0f);
        // An all-positive block keeps bottom at 0 in both.
        std::vector<float> pos(n, 7.0f);
        block_peak_range_vec(n, pos.data(), t1, b1);
        EXPECT_EQ(b1, 0.0f);
        if (n >= 68) {
            EXPECT_EQ(t1, 7.0f);
        }
        if (n % 2 != 0) continue;
        for (float a : {0.0f, 0.013f, -0.25f, 0.5f}) {
            // The two outputs are prefilled with different values, so a float that both functions
            // left unwritten would show up as a mismatch instead of passing by chance.
            std::vector<float> o0(n + 2, -9.0f), o1(n + 2, 9.0f);
            rotate_spectrum(x.data(), o0.data(), n, a);
            rotate_spectrum_vec(x.data(), o1.data(), n, a);
            ASSERT_EQ(std::memcmp(o0.data(), o1.data(), (n + 2) * sizeof(float)), 0) << n << " " << a;
        }
    }
}

// Soft threshold: the vector build equals its lane-by-lane twin bit for bit
// and the per-pair estimate formula; against the exact form it agrees within
// the error of two 8-bit estimates (the gain is shrunk by t, so the error
// grows where |X| is close to t).
TEST(DeclipperLanesTest, SoftThresholdTwins) {
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 1000.0f);
    // 1027 is 4 * 256 + 3, so the fast form has to handle three pairs after its last full group.
    // The lane kernel is given 256 groups only, which is why its result is compared for the first
    // 1024 pairs alone.
    const int32_t pairs = 1027;  // not a whole number of four-pair groups
    std::vector<float> x(2 * pairs + 2);
    for (float& v : x) v = d(rng);
    x[0] = x[1] = 0.0f;  // a zero bin
    x[2] = 1e-30f;       // a denormal power
    const float t = 600.0f, g = 1.0f / (1.0f - 0.11f), cap = 3.5f;
    std::vector<float> vec = x, lanes = x, exact = x;
    soft_threshold_bins_fast(pairs, vec.data(), t, g, cap);
    restore_lanes::soft_threshold4<Simd4Generic>(lanes.data(), pairs / 4, t, g, cap);
    soft_threshold_bins(pairs, exact.data(), t, g, cap);
    for (int32_t k = 0; k < pairs; k++) {
        const float re = x[2 * k], im = x[2 * k + 1];
        const float power = std::max(re * re + im * im, 1e-20f);
        const float mag = std::max(power * reciprocal_sqrt_estimate(power), 1e-10f);
        // Worked example: magnitude 1200 with t = 600 and g = 1.1236 gives 600 / 1200 * 1.1236 =
        // 0.56. Below t the difference is held at 1e-10, so the bin shrinks to almost nothing but
        // its gain never turns negative, which would flip the phase.
        const float gain = std::min(std::max(mag - t, 1e-10f) * reciprocal_estimate(mag) * g, cap);
        ASSERT_EQ(vec[2 * k], re * gain) << k;
        ASSERT_EQ(vec[2 * k + 1], im * gain) << k;
        if (k < 4 * (pairs / 4)) {
            ASSERT_EQ(lanes[2 * k], vec[2 * k]) << k;
            ASSERT_EQ(lanes[2 * k + 1], vec[2 * k + 1]) << k;
        }
        const double m = std::hypot(re, im);
        const double fast_m = std::hypot(vec[2 * k], vec[2 * k + 1]);
        const double exact_m = std::hypot(exact[2 * k], exact[2 * k + 1]);
        // 1/|X| and |X| each within 2^-8: the shrunk magnitude moves by up to
        // about m / 128 and the gain by another 1/256.
        EXPECT_NEAR(fast_m, exact_m, (m / 128.0 + exact_m / 256.0) * g + 1e-3) << k;
        EXPECT_LE(fast_m, cap * m * 1.0000001 + 1e-6) << k;
    }
    // The Nyquist pair beyond `pairs` floats is left alone by the estimate form.
    EXPECT_EQ(vec[2 * pairs], x[2 * pairs]);
}

// Whole-block bin limiter: the four-lane kernel and its lane-by-lane twin give
// the values of the shared refined-estimate limiter bit for bit (zero, tiny
// and huge bins included).
TEST(DeclipperLanesTest, BlockLimiterTwinsMatchSharedLimiter) {
    std::mt19937 rng(8);
    std::normal_distribution<float> d(0.0f, 2000.0f);
    const int32_t n = 512;
    std::vector<float> p(n + 2), q(n + 2);
    for (float& v : p) v = d(rng);
    for (float& v : q) v = d(rng);
    p[0] = p[1] = 0.0f;
    q[2] = q[3] = 0.0f;
    p[4] = 1e-25f;
    // The square of 3e19 is 9e38, beyond the float range, so this bin's reference power becomes
    // infinite. The twins must agree on that result as well.
    q[6] = 3e19f;
    for (float k : {0.5f, 1.0f, 4.0f}) {
        std::vector<float> shared = p, vec = p, lanes = p;
        limit_bin_magnitudes_ref_fast(n, shared.data(), q.data(), k);
        // The kernels count groups of four complex bins, eight floats each: 512 / 8 = 64 groups.
        // The pair after them is not part of the job, which the last check of the loop confirms.
        restore_lanes::limit_ref4<Simd4Native>(vec.data(), q.data(), n / 8, k);
        restore_lanes::limit_ref4<Simd4Generic>(lanes.data(), q.data(), n / 8, k);
        ASSERT_EQ(std::memcmp(shared.data(), vec.data(), n * sizeof(float)), 0) << k;
        ASSERT_EQ(std::memcmp(shared.data(), lanes.data(), n * sizeof(float)), 0) << k;
        EXPECT_EQ(vec[n], p[n]);
    }
}

// The optimised path (four-lane twins, estimate forms) and the exact path of
// the whole stage repair a clipped programme alike.
TEST_F(DeclipperTest, OptimisedAndExactPathsAgreeWithinEstimateError) {
    const auto clean = programme(44100 / 4, 9);
    std::vector<std::vector<float>> in = {hard_clip(clean[0], 9000.0f), hard_clip(clean[1], 8000.0f)};
    Rig fast_rig(11);
    const auto a = fast_rig.Stream(in);
    // A process-wide switch, so the order matters: the fast run is finished first, and the exact
    // rig is built after the switch so that its preparation uses the exact path too.
    set_optimised_path(false);
    Rig exact_rig(11);
    const auto b = exact_rig.Stream(in);
    // Put back before the checks, so that later tests in the same process run on the optimised
    // path again.
    set_optimised_path(true);
    for (int32_t c = 0; c < 2; c++) {
        const double fast_ser = ser_db(clean[c], a[c], 4096, clean[c].size() - 4096);
        const double exact_ser = ser_db(clean[c], b[c], 4096, clean[c].size() - 4096);
        const double clipped_ser = ser_db(clean[c], in[c], 4096, clean[c].size() - 4096);
        const double between = ser_db(b[c], a[c], 4096, clean[c].size() - 4096);
        // Three different demands: the repair must gain at least 2 dB over the clipped input, both
        // paths must be equally good within 1 dB, and they must agree with each other to 40 dB, an
        // error of a hundredth of the signal. The first two alone would also pass if the paths
        // repaired differently but equally well.
        EXPECT_GT(fast_ser, clipped_ser + 2.0) << c;
        EXPECT_NEAR(fast_ser, exact_ser, 1.0) << c;
        // The two paths differ only by the estimates' error: far below the
        // repair itself.
        EXPECT_GT(between, 40.0) << c;
    }
}

}  // namespace declipper_test
