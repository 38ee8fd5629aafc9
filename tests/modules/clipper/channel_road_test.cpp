// Per-channel road of the final clipper: pass schedule of the limit pass and
// its pre-passes, the peak limit pass and ramp correction, the gap iterations,
// the sub-block pre-limiter, the stereo difference limiter, and the stage end
// to end on sox-made signals measured with FFTW (sample and 4x true peak,
// distortion products against a plain hard clip).
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/windows.h"
#include "modules/clipper/channel_limit_pass.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/difference_limiter.h"
#include "modules/clipper/peak_limit_pass.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "support/clip2ch_stage_view.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace channel_road_test {

namespace {

using namespace clip_road;
// Planar layout: channel c of a buffer starts at c * kStride, so the buffers below hold 2 *
// kStride floats whatever the block order.
constexpr int32_t kStride = kBlockChannelStride;

// Lets a unique_ptr own the raw pointer that Create returns; both rigs use it.
struct StageDeleter {
    void operator()(Clip2ChStage* s) const { delete s; }
};

// A stage with everything a Process call needs, FFT work areas included.
struct Rig {
    // The run settings of the rig. Tests may change them between blocks, because Run copies them
    // into params anew each time.
    ClipperSettings settings;
    ClipStageParams params;  // the record of each block; its settings and curve are `settings`
    kvtest::PoolHolder pool;
    ClipBufferRecord buffers;
    ClipBlock block;
    std::vector<float> env, weights, gain;
    std::vector<float> input, level, output, spectrum;
    std::vector<float> work0, work1;
    FftBufferPair pairs[2];
    std::unique_ptr<Clip2ChStage, StageDeleter> stage;
    ClipCall call;

    // Wires the block, buffer and call records to this object's own members, so a Rig must stay
    // where it was built: a moved one would still point into the old object. The stage is declared
    // after the pool, buffers and block and is therefore destroyed before them. The default order
    // 12 means blocks of 4,096 samples.
    explicit Rig(int32_t order = 12, float rate = 48000.0f)
        : env(4096, 1.0f), weights(4096, 1.0f), gain(4096, 8192.0f), input(2 * kStride), level(2 * kStride),
          output(2 * kStride), spectrum(2 * kStride), work0(131072), work1(131072) {
        // Defaults are set before Create further down, which is given these settings.
        settings.SetDefaults();
        buffers.env_buf = buffers.env_own = env.data();
        // One table of ones serves as every weight, so the weighting is neutral and the sharing
        // does no harm as long as nothing writes through these pointers.
        buffers.overlap_weight = buffers.chunk_weight = buffers.aux_weight = weights.data();
        buffers.group_out_weight = weights.data();
        buffers.level_gain = gain.data();
        block.order = order;
        block.sample_rate = rate;
        block.buffers = &buffers;
        block.pool = pool.pool;
        // Half a block: 2,048 samples at order 12, 1,024 at order 11.
        block.hop = (1 << order) / 2;
        pairs[0] = {nullptr, work0.data()};
        pairs[1] = {nullptr, work1.data()};
        stage.reset(Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0));
        params.threaded = false;
        call.fft_buffers = pairs;
        call.block = &block;
        call.spectrum = spectrum.data();
        call.input = input.data();
        call.level_input = level.data();
        call.output = output.data();
        call.channel_count = 2;
    }
    int32_t n() const { return 1 << block.order; }
    // Processes one block from input and level into output. The settings are copied first, so a
    // change made in a test takes effect on the next call. The distortion curve is filled in just
    // when it is null, which leaves a curve set by a test in place; the default points at the
    // rig's settings, not at the copy in params. SetParams has to come before ProcessCall.
    void Run() {
        params.settings = settings;
        if (!params.distortion_curve) params.distortion_curve = &settings.distortion_per;
        stage->SetParams(params);
        stage->ProcessCall(call);
    }
    // Reaches through the test view into the stage, so that tests can set channel fields and call
    // single passes directly. The reference is valid while the stage lives.
    ChannelClipper& ch(int32_t c) { return *inside(stage).channel_clipper[c]; }
};

// Counts the scratch sets still marked as taken. The tests expect 0 after a call, which shows that
// each set borrowed during the block was given back.
int32_t sets_in_use(const ScratchPool* pool) {
    int32_t k = 0;
    for (int32_t i = 0; i < max_ss; i++) k += pool->ss_inuse[i] ? 1 : 0;
    return k;
}

// Takes the FFT setups once before the first test and gives them back after the last, so the tests
// share them and none has to acquire its own.
class ClipRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }
};

// ---------------------------------------------------------------------------
// Clamp schedule of the limit pass

struct ScheduleCase {
    // One row of the schedule table. rates and kinds are indexed by pass without a bounds check,
    // so both need `passes` entries. k2 becomes twice_rate_passes and cu becomes clamp_upper.
    const char* name;
    int32_t passes;
    bool oversample;
    int32_t k2;
    bool soft, deep;
    float cu;
    std::vector<int32_t> rates;
    std::vector<ClampKind> kinds;
};

// Steps ChooseClamp through the main passes of each row and compares rate, kernel and level with
// the table.
TEST_F(ClipRoad, ClampScheduleFollowsTheTable) {
    using K = ClampKind;
    // Worked numbers for the ten-pass row: s is 0.1 / 1.5^7 = 0.0059 at pass 3, still plain, and
    // 0.1 / 1.5^6 = 0.0088 at pass 4, where the kernel changes. In the first row s already starts
    // at 0.1 / 1.5^3 = 0.030. There k2 = 1 gives pass 0 the 2x rate and leaves passes 1 and 2 at
    // 4x.
    const std::vector<ScheduleCase> cases = {
        // P = 3: s = 0.1 / 1.5^(3 - p) is never small, so no pass is plain.
        {"2x then 4x", 3, true, 1, false, false, 1.0f, {2, 4, 4}, {K::kReflect, K::kResidual4x, K::kResidual4x}},
        // s = 0.1 / 1.5^(10 - p): plain while p <= 3 (R > 6); reflecting from pass 4 on.
        {"ten passes",
         10,
         false,
         0,
         false,
         false,
         1.0f,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {K::kPlain, K::kPlain, K::kPlain, K::kPlain, K::kReflect, K::kReflect, K::kReflect, K::kReflect,
          K::kReflect, K::kReflect}},
        // Unequal clamp factors: residual kernels; first F/J (pass 4 is the first residual step), then E/I.
        {"residual",
         10,
         false,
         0,
         false,
         false,
         0.98f,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {K::kPlain, K::kPlain, K::kPlain, K::kPlain, K::kResidualFirst, K::kResidualPush, K::kResidualPush,
          K::kResidualPush, K::kResidualPush, K::kResidualPush}},
        {"deep", 4, false, 0, false, true, 1.0f, {1, 1, 1, 1},
         {K::kResidualFirst, K::kResidualPush, K::kResidualPush, K::kResidualPush}},
        {"soft", 3, false, 0, true, true, 1.0f, {1, 1, 1}, {K::kSoftClip, K::kSoftClip, K::kSoftClip}},
        {"soft 2x / 4x", 3, true, 1, true, false, 1.0f, {2, 4, 4}, {K::kSoftClip, K::kResidual4x, K::kResidual4x}},
        {"deep 4x", 3, true, 0, false, true, 1.0f, {4, 4, 4}, {K::kResidual4x, K::kResidual4x, K::kResidual4x}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The counters carry state from pass to pass, such as whether a residual step has run yet,
        // so each row starts with new ones and the passes must be asked for in order.
        ResidualCounters counters;
        ClampInputs in;
        in.passes = tc.passes;
        in.oversample = tc.oversample;
        in.twice_rate_passes = tc.k2;
        in.soft_clip = tc.soft;
        in.deep_passes = tc.deep;
        in.clamp_upper = tc.cu;
        for (int32_t p = 0; p < tc.passes; p++) {
            in.pass = p;
            const PassClamp k = ChooseClamp(in, counters);
            EXPECT_EQ(k.rate, tc.rates[p]) << "pass " << p;
            EXPECT_EQ(k.kind, tc.kinds[p]) << "pass " << p;
            // The clamp level shrinks with the rate: 32768 at block rate, 16384 at 2x and 8192 at
            // 4x.
            EXPECT_FLOAT_EQ(k.level, 32768.0f / static_cast<float>(k.rate));
            if (k.kind == K::kResidualPush) {
                // The strength rises with the position of the pass and then holds. The two parts
                // meet without a jump, since 0.375 + 0.5 = 0.875.
                const float t = PassPosition(p, tc.passes);
                EXPECT_FLOAT_EQ(k.strength, t <= 0.375f ? t + 0.5f : 0.875f);
            }
            if (k.kind == K::kResidual4x) {
                // The counter is read after the call, so the mode has to match its updated value.
                EXPECT_EQ(k.mode, counters.c4);
            }
        }
    }
}

// Negative pass numbers are pre-passes. They follow their own rules for rate, level and strength.
TEST_F(ClipRoad, PrePassesClampHarderAtFourTimesTheRate) {
    ResidualCounters counters;
    ClampInputs in;
    in.passes = 8;
    in.oversample = true;
    // All eight main passes are assigned the 2x rate here, yet the pre-passes are still expected
    // at 4x.
    in.twice_rate_passes = 8;
    in.clamp_upper = 0.98f;
    in.drive = 1.5f;
    for (int32_t p = -3; p < 0; p++) {
        in.pass = p;
        const PassClamp k = ChooseClamp(in, counters);
        EXPECT_EQ(k.rate, 4);
        // The drive scales the level: 32768 * 1.5 / 4 = 12288, against 8192 for a main pass at the
        // same rate.
        EXPECT_FLOAT_EQ(k.level, 32768.0f * 1.5f / 4.0f);
    }
    // Block rate: the first residual step is F/J, later ones E/I with factor 0.5.
    ResidualCounters c2;
    in.oversample = false;
    in.deep_passes = true;
    in.pass = -2;
    EXPECT_EQ(ChooseClamp(in, c2).kind, ClampKind::kResidualFirst);
    in.pass = -1;
    const PassClamp k = ChooseClamp(in, c2);
    EXPECT_EQ(k.kind, ClampKind::kResidualPush);
    EXPECT_FLOAT_EQ(k.strength, 0.5f);
    // Pass 0 restarts the counter: F/J again.
    in.pass = 0;
    in.drive = 1.0f;
    EXPECT_EQ(ChooseClamp(in, c2).kind, ClampKind::kResidualFirst);
}

// Checks the plan of the pre-passes from channel fields alone; no block is processed, so the
// fields are written by hand.
TEST_F(ClipRoad, PrePassRampsAndCrossfadeEdges) {
    Rig rig;
    ChannelClipper& c = rig.ch(0);
    c.highs_gap_method = 2;
    c.highs_frequency_priority = 0.5f;
    c.bass_gap_total_stages = 2;
    c.bass_gap_freq = 80.0f;
    // The edges come in pairs of base and slope, as base + slope * g. With g = 1 the first two
    // pairs give 2600 + 7400 = 10000 Hz and 3900 + 11100 = 15000 Hz; with g = 0 they fall to 2600
    // and 3900 Hz. The third pair replaces the second in the last regular pre-pass.
    const float e[8] = {2600, 7400, 3900, 11100, 5200, 9800, 0, 2600};
    std::memcpy(c.band_limits_hz, e, sizeof e);
    struct Case {
        // g lists the expected ramp value of each pre-pass, and its length is also the expected
        // number of pre-passes.
        int32_t stages, separate;
        bool mids;
        std::vector<float> g;
    };
    // The step of g is 1 / (stages - 1), 0.5 for three stages. Two separate passes put 2.0 and 1.5
    // in front of the usual 1.0, 0.5, 0.0. With mids prioritised one more pass is added at the
    // end, marked by -1, so the ramp starts at 1.5 and stops at 0.5. A single stage has g = 0.
    const std::vector<Case> cases = {
        {3, 0, false, {1.0f, 0.5f, 0.0f}},
        {3, 0, true, {1.5f, 1.0f, 0.5f, -1.0f}},
        {1, 0, false, {0.0f}},
        {3, 2, false, {2.0f, 1.5f, 1.0f, 0.5f, 0.0f}},
    };
    for (const auto& tc : cases) {
        c.highs_gap_stages = tc.stages;
        c.bass_gap_separate_stages = tc.separate;
        c.prioritize_mids = tc.mids;
        const int32_t p0 = FirstPass(c);
        // This has to stop the test on a mismatch, because the loop below indexes g by the pass
        // count.
        ASSERT_EQ(p0, -static_cast<int32_t>(tc.g.size()));
        for (int32_t q = 0; q < -p0; q++) {
            // q counts the pre-passes from 0, while p0 + q is the pass number that ends at -1.
            // With three pre-passes, q = 0 is pass -3.
            const PrePass pp = PlanPrePass(c, p0 + q, q, 2.0f);
            EXPECT_FLOAT_EQ(pp.g, tc.g[q]) << tc.stages << "/" << tc.separate << " pass " << p0 + q;
            EXPECT_EQ(pp.blend, tc.mids && p0 + q == -1);
            // The blend pass has no ramp, so its drive, edges and bass gap are not compared.
            if (pp.blend) continue;
            // The small margin keeps a g that is 1 up to rounding in the other branch, where the
            // edges follow the ramp. Above 1 they are fixed, with the lower one at half of the
            // rig's 48 kHz sample rate.
            if (pp.g > 1.00001f) {
                EXPECT_FLOAT_EQ(pp.drive, 2.0f);
                EXPECT_FLOAT_EQ(pp.lo, 24000.0f);
                EXPECT_FLOAT_EQ(pp.hi, 48000.0f);
                EXPECT_FALSE(pp.band_steps);
            } else {
                // The 0.5 is highs_frequency_priority: a base drive of 2 becomes 3 at g = 1, 2.5
                // at g = 0.5 and stays 2 at g = 0.
                EXPECT_FLOAT_EQ(pp.drive, 2.0f * (1.0f + 0.5f * pp.g));
                // The band steps start once the two bass gap passes are over.
                EXPECT_EQ(pp.band_steps, q >= 2);
                // With mids prioritised pass -1 is the blend, so the last regular pass is -2. In
                // the second row that is g = 0.5, and its upper edge is 5200 + 9800 * 0.5 = 10100
                // Hz instead of 9450 Hz.
                const bool last_regular = p0 + q == -1 - (tc.mids ? 1 : 0);
                EXPECT_FLOAT_EQ(pp.lo, e[0] + e[1] * pp.g);
                EXPECT_FLOAT_EQ(pp.hi, last_regular ? e[4] + e[5] * pp.g : e[2] + e[3] * pp.g);
            }
            // Bass gap: ramp from 30 Hz up to 80 Hz over the first two pre-passes.
            if (q < 2) {
                // The upper end of the bass ramp is 1.5 times the lower: 30 to 45 Hz in the first
                // pass, 80 to 120 Hz in the second.
                EXPECT_FLOAT_EQ(pp.ramp_lo, q == 0 ? 30.0f : 80.0f);
                EXPECT_FLOAT_EQ(pp.ramp_hi, 1.5f * pp.ramp_lo);
                EXPECT_EQ(pp.keep, q == 1);
            } else {
                EXPECT_EQ(pp.ramp_lo, 0.0f);
                EXPECT_FALSE(pp.keep);
            }
        }
    }
    // Method 0: fixed edges, g = 0, drive D.
    c.highs_gap_method = 0;
    c.prioritize_mids = false;
    const PrePass pp = PlanPrePass(c, -1, 0, 1.7f);
    EXPECT_EQ(pp.lo, 2400.0f);
    EXPECT_EQ(pp.hi, 4800.0f);
    EXPECT_EQ(pp.drive, 1.7f);
    EXPECT_EQ(pp.ramp_lo, 80.0f);
}

// ---------------------------------------------------------------------------
// The limit pass on a real channel object

// Runs one block through the stage so that every per-block field and table is in place.
void prime(Rig& rig, float amp) {
    // Two tones with a combined peak of at most 1.3 * amp, so amp = 50000 can reach about 65000,
    // twice the 32768 ceiling. The phase offset of the lower tone makes the channels differ. Input
    // and level input are the same signal.
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < rig.n(); i++)
            rig.input[c * kStride + i] = rig.level[c * kStride + i] =
                amp * std::sin(0.0731f * static_cast<float>(i) + 0.3f * c) +
                0.3f * amp * std::sin(0.61f * static_cast<float>(i));
    rig.Run();
}

// Calls the limit pass directly on a primed channel and reads the passes it ran from the trace.
// The three runs share the channel, so fields and block data are set again between them.
TEST_F(ClipRoad, LimitPassRunsTheScheduleItReports) {
    Rig rig;
    prime(rig, 50000.0f);
    ChannelClipper& c = rig.ch(0);
    float* spectrum = rig.spectrum.data();
    // Keeps the primed block, first to prove that an empty schedule leaves it alone and later to
    // give the third run the same start.
    std::vector<float> block(c.block_copy, c.block_copy + rig.n());

    // p0 >= P: nothing runs, block_copy untouched.
    c.highs_gap_stages = c.bass_gap_separate_stages = 0;
    c.prioritize_mids = false;
    c.soft_clip_mode = false;
    PassTrace trace;
    // The limit pass reports through this global pointer while it is set.
    pass_trace = &trace;
    EXPECT_EQ(c.LimitPassSpectrum(spectrum, false, 64, 512, 0, 0, 0, 0.0f, true), 0);
    EXPECT_EQ(trace.count, 0);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), c.block_copy));

    // Soft-clip mode: three main passes whatever P says.
    c.soft_clip_mode = true;
    c.soft_clip_enable = true;
    // Restarts the count so that it covers the next run alone.
    trace.count = 0;
    // Nine main passes are asked for, but the soft-clip mode must run three.
    c.LimitPassSpectrum(spectrum, false, 64, 512, 9, 0, 9, 0.0f, true);
    ASSERT_EQ(trace.count, 3);
    for (int32_t i = 0; i < 3; i++) EXPECT_EQ(trace.clamp[i].kind, ClampKind::kSoftClip);

    // Pre-passes, then main passes with 2x / 4x clamping.
    c.soft_clip_mode = false;
    c.highs_gap_stages = 2;
    c.bass_gap_separate_stages = 1;
    // The soft-clip run worked on block_copy, so the saved block is put back before the next run.
    std::memcpy(c.block_copy, block.data(), sizeof(float) * rig.n());
    trace.count = 0;
    const int32_t r = c.LimitPassSpectrum(spectrum, true, 64, 512, 3, 1, 3, 0.0f, true);
    // The trace is a local variable, so the global pointer is cleared once the last traced run is
    // done.
    pass_trace = nullptr;
    // Two highs stages and one separate bass stage give three pre-passes; three main passes
    // follow, six in all.
    ASSERT_EQ(trace.count, 6);
    const int32_t want_pass[6] = {-3, -2, -1, 0, 1, 2};
    const int32_t want_rate[6] = {4, 4, 4, 2, 4, 4};
    for (int32_t i = 0; i < 6; i++) {
        EXPECT_EQ(trace.pass[i], want_pass[i]);
        EXPECT_EQ(trace.clamp[i].rate, want_rate[i]);
    }
    // The return value tells where the result lies: nonzero means alt_block, 0 means block_copy.
    // It must agree with what the last pass reported, or the caller would read the wrong block.
    EXPECT_EQ(r, trace.result[5]);
    const float* out = r ? c.alt_block : c.block_copy;
    for (int32_t i = 0; i < rig.n(); i++) ASSERT_TRUE(std::isfinite(out[i])) << i;
    EXPECT_EQ(sets_in_use(rig.pool.pool), 0);
}

// ---------------------------------------------------------------------------
// Peak limit pass and ramp correction

TEST_F(ClipRoad, PeakLimitBoostsAndFrameStages) {
    EXPECT_EQ(PassBoost(true, 3, 5), 1.05f);
    EXPECT_EQ(PassBoost(true, 4, 5), 1.2f);
    EXPECT_EQ(PassBoost(true, 2, 5), 1.0f);
    EXPECT_EQ(PassBoost(false, 4, 5), 1.0f);
    // With one main pass, -1 equals the pass count minus 2, the place that otherwise earns 1.05.
    // The sign of the pass therefore has to be tested as well.
    EXPECT_EQ(PassBoost(true, -1, 1), 1.0f);  // pre-passes never get the boost

    // Order 11: short frames only, result in the other block; order 12 with
    // the 1,024-point frames: back in the same block; a >= d: no frame stage.
    for (const int32_t order : {11, 12}) {
        Rig rig(order);
        prime(rig, 40000.0f);
        ChannelClipper& c = rig.ch(0);
        // These switches are set after priming, so that the block run cannot replace them before
        // the direct calls.
        c.direct_short = false;
        c.smallfilter = true;
        c.filter_reps = 20;
        // Each frame stage moves the data to the other block. One stage turns source 0 into result
        // 1, and two stages bring it back to 0.
        EXPECT_EQ(c.PeakLimitPass(rig.spectrum.data(), 2, 0, 8, 512, 64, 8, 0.0f, false, true),
                  order == 11 ? 1 : 0)
            << order;
        // Without a frame stage the result stays in the block it came from, here block 1.
        EXPECT_EQ(c.PeakLimitPass(rig.spectrum.data(), 2, 1, 8, 512, 64, 2, 0.0f, false, true), 1) << order;
    }
}

// Measures the effect of the bin limits with an independent FFTW transform rather than with the
// clipper's own.
TEST_F(ClipRoad, PeakLimitPassHoldsTheBinsToTheirLimits) {
    Rig rig(12);
    prime(rig, 40000.0f);
    ChannelClipper& c = rig.ch(0);
    const int32_t n = rig.n();
    // Each bin has its limit stored twice in neighbouring slots, and both copies must be set. The
    // table covers n / 2 + 1 bins, Nyquist included.
    for (int32_t k = 0; k <= n / 2; k++) c.bin_limit[2 * k] = c.bin_limit[2 * k + 1] = 1000.0f;
    // The tone lies near bin 32.6 and would reach tens of millions in an unscaled 4,096-point
    // transform, far above the limit of 1000.
    for (int32_t i = 0; i < n; i++) c.block_copy[i] = 20000.0f * std::sin(0.05f * static_cast<float>(i));
    // a < c, a >= d: only the whole-block limit.
    c.last_pass_boost = false;
    ASSERT_EQ(c.PeakLimitPass(rig.spectrum.data(), 0, 0, 5, 512, 64, 0, 0.0f, false, true), 0);
    std::vector<float> in(n);
    std::copy(c.block_copy, c.block_copy + n, in.begin());
    std::vector<fftwf_complex> out(n / 2 + 1);
    // FFTW_ESTIMATE plans without touching the arrays, so the input may be filled beforehand.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    float worst = 0.0f;
    // The magnitudes are compared unscaled, so the limits count in units of the unnormalised
    // transform. The DC and Nyquist bins are left out.
    for (int32_t k = 1; k < n / 2; k++) worst = std::max(worst, std::hypot(out[k][0], out[k][1]));
    EXPECT_LE(worst, 1000.0f * 1.001f);
    // The lower bound shows that the limit was really reached; a block set to silence would pass
    // the upper bound alone.
    EXPECT_GT(worst, 900.0f);
}

// First the rule that belongs to a pass, then its effect on a limit table with one spike, then the
// upper-band rule.
TEST_F(ClipRoad, RampCorrection) {
    const RampRule r = RampRuleFor(11, 12, 4096, false);
    EXPECT_FLOAT_EQ(r.w, 0.16f);
    EXPECT_FLOAT_EQ(r.y, 0.32f / 2048.0f);
    // A negative w means no correction for this pass. RampCorrection(5) below accordingly leaves
    // the table as it was.
    EXPECT_LT(RampRuleFor(5, 12, 4096, false).w, 0.0f);
    // A bin at order 11 is as wide as two at order 12, and the weight is squared to match: 0.16 *
    // 0.16 = 0.0256.
    EXPECT_FLOAT_EQ(RampRuleFor(11, 11, 2048, false).w, 0.16f * 0.16f);
    EXPECT_FLOAT_EQ(RampRuleFor(4, 12, 4096, true).w, 0.5f);
    EXPECT_TRUE(RampRuleFor(4, 12, 4096, true).upper_band);

    Rig rig(12);
    ChannelClipper& c = rig.ch(0);
    // No block has run on this rig, so the size and the sample rate are set by hand.
    ASSERT_TRUE(rig.stage->SetFftSize(12));
    c.rate = 48000.0f;
    c.smoothe_highs_early = false;
    std::vector<float> before(c.bin_limit, c.bin_limit + 4098);
    for (int32_t k = 0; k <= 2048; k++) c.bin_limit[2 * k] = c.bin_limit[2 * k + 1] = 0.0f;
    // A single spike among zero limits: the correction has to raise its neighbours, to at least 16
    // at bin 1500, and leave the spike at 100.
    c.bin_limit[2 * 1501] = c.bin_limit[2 * 1501 + 1] = 100.0f;
    std::vector<float> copy(c.bin_limit, c.bin_limit + 4098);
    c.RampCorrection(5);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), c.bin_limit));
    c.RampCorrection(11);
    EXPECT_GE(c.bin_limit[2 * 1500], 0.16f * 100.0f);
    EXPECT_EQ(c.bin_limit[2 * 1500], c.bin_limit[2 * 1500 + 1]);
    EXPECT_GT(c.bin_limit[2 * 1502], 0.0f);
    EXPECT_EQ(c.bin_limit[2 * 1501], 100.0f);
    // Upper-band rule: a limit below -1 at bin k0 is raised to -1.
    c.smoothe_highs_early = true;
    // 3000 / 48000 * 4096 = 256; adding 4 and clearing the low three bits rounds to the nearest
    // multiple of 8, which is again 256.
    const int32_t k0 = (static_cast<int32_t>(3000.0f / 48000.0f * 4096.0f) + 4) & ~7;
    for (int32_t k = 0; k <= 2048; k++) c.bin_limit[2 * k] = c.bin_limit[2 * k + 1] = -5.0f;
    // Pass 2 is corrected here because the early smoothing is on; with it off, even pass 5 changed
    // nothing.
    c.RampCorrection(2);
    EXPECT_EQ(c.bin_limit[2 * (k0 - 1)], -5.0f);  // below 3 kHz nothing changes
    // Raised to -1 on the way up; the way down may raise it a little further.
    EXPECT_GE(c.bin_limit[2 * k0], -1.0f);
    EXPECT_LE(c.bin_limit[2 * k0], 0.0f);
}

// ---------------------------------------------------------------------------
// Gap iterations and the sub-block pre-limiter

TEST_F(ClipRoad, GapIterationsAndBlend) {
    // The second argument adds to the count when the first is not zero: (2, 1) gives 3, but (0, 1)
    // stays 0.
    EXPECT_EQ(GapIterations(2, 0), 2);
    EXPECT_EQ(GapIterations(2, 1), 3);
    EXPECT_EQ(GapIterations(1, 0), 1);
    EXPECT_EQ(GapIterations(0, 1), 0);
    EXPECT_EQ(GapBlend(0.99f), 1.0f);
    // The blend is full down to g = 1 - 0.25 / 15, about 0.9833. The added 1e-6 keeps the argument
    // on the inner side of that corner despite float rounding.
    EXPECT_EQ(GapBlend(1.0f - 0.25f / 15.0f + 1e-6f), 1.0f);
    EXPECT_EQ(GapBlend(0.9f), 0.0f);
    // 15 * 0.05 - 0.25 = 0.5, so the blend is halfway. At g = 0.9 the same formula would give
    // -0.25, which is held at 0.
    EXPECT_NEAR(GapBlend(0.95f), 1.0f - (15.0f * 0.05f - 0.25f), 1e-5f);
    // Falls as g falls, between the two ends.
    EXPECT_GT(GapBlend(0.97f), GapBlend(0.93f));
    // Whole frames that fit: (4096 - 1024) / 512 + 1 = 7. A block shorter than one frame has none.
    EXPECT_EQ(LookaheadSegments(4096, 1024, 512), 7);
    EXPECT_EQ(LookaheadSegments(512, 1024, 512), 0);
}

TEST_F(ClipRoad, SubBlockPreLimiterCoversTheBlock) {
    Rig rig(12);
    prime(rig, 30000.0f);
    ChannelClipper& c = rig.ch(0);
    const int32_t n = rig.n();
    // A block far below its ceiling: the peak pass leaves the spectrum, the
    // windowed overlap-add rebuilds the block.
    std::vector<float> src(n), dst(n, 12345.0f);
    for (int32_t i = 0; i < n; i++) src[i] = 500.0f * std::sin(0.01f * static_cast<float>(i));
    // Analysis and synthesis both apply the window: its square root.
    make_overlap_window(c.long_window, 1024, 512);
    // The window is applied twice, so its square has to add up to one at a hop of 512; the root
    // restores the overlap window's sum.
    for (int32_t i = 0; i < 1024; i++) c.long_window[i] = std::sqrt(c.long_window[i]);
    // Frames of 1,024 (order 10) start at 0, 512, up to 3,072. The same source serves as every
    // input block and dst alone receives the result.
    c.ProcessLookahead(rig.spectrum.data(), 10, 1024, n, 512, src.data(), src.data(), 1.0f, src.data(), src.data(),
                       dst.data(), c.long_window, c.fft_work);
    double err = 0.0;
    // The first and last 512 samples lie in one frame instead of two, and the bound is checked on
    // them too.
    for (int32_t i = 0; i < n; i++) err = std::max(err, static_cast<double>(std::fabs(dst[i] - src[i])));
    EXPECT_LT(err, 5.0);
}

// ---------------------------------------------------------------------------
// Stereo difference limiter

TEST_F(ClipRoad, DifferenceLimiterFormulas) {
    // The cap: |l + r| g >= 2 with s = 1.
    EXPECT_NEAR(clip_difference::DifferenceCeiling(5.0f, 1.0f), 0.85f * (2.0f - 1.277f * std::sqrt(2.0f * 0.990099f)),
                1e-6f);
    // The same value as a number: sqrt(1.980198) = 1.4072, times 1.277 is 1.7970, which leaves
    // 0.2030, and 0.85 of that is 0.1726.
    EXPECT_NEAR(clip_difference::DifferenceCeiling(5.0f, 1.0f), 0.1726f, 5e-4f);
    // Both branches meet at 0.3535.
    EXPECT_NEAR(clip_difference::DifferenceCeiling(0.35349f, 1.0f), clip_difference::DifferenceCeiling(0.35351f, 1.0f),
                1e-4f);
    // Equal channels: only the clamp to +-c(k).
    std::vector<float> l(64), r(64), g(16, 8192.0f), env(16, 1.0f);
    // The extra 9000 lifts sample 5 to about 11990, above the 8192 ceiling, while the others stay
    // below 3000 and must come through unchanged. The gain entries are equal, so it does not
    // matter which one serves a sample.
    for (int32_t i = 0; i < 64; i++) l[i] = r[i] = 3000.0f * std::sin(0.3f * i) + (i == 5 ? 9000.0f : 0.0f);
    std::vector<float> l0 = l;
    for (int32_t p = 0; p < 6; p++) clip_difference::LimitDifference(l.data(), r.data(), 64, g.data(), env.data(), 1.0f, p);
    for (int32_t i = 0; i < 64; i++) {
        EXPECT_EQ(l[i], std::max(std::min(l0[i], 8192.0f), -8192.0f));
        EXPECT_EQ(l[i], r[i]);
    }
    // Equal channels have no difference, so the measured excess is exactly 0.
    EXPECT_EQ(clip_difference::MeasureExcess(l.data(), r.data(), 64, g.data(), 1.0f), 0.0f);
    // Opposite channels: the difference is brought to the ceiling (t / d).
    std::vector<float> a(4, 4000.0f), b(4, -4000.0f);
    // The channels cancel in the sum, so the ceiling that applies is the one for a sum of 0.
    clip_difference::LimitDifference(a.data(), b.data(), 4, g.data(), env.data(), 1.0f, 0);
    const float t = clip_difference::DifferenceCeiling(0.0f, 1.0f);
    EXPECT_NEAR(std::fabs(a[0] - b[0]) * 0.98039216f, t, 1e-5f);
}

TEST_F(ClipRoad, DifferenceLimiterInTheStage) {
    // Two stages on the same blocks, the limiter on in one of them.
    Rig on(11), off(11);
    on.params.difference_limit_on = true;
    // Sign +1 makes the channels equal and -1 makes them opposite, which leaves no common part.
    auto feed = [](Rig& rig, float sign) {
        for (int32_t i = 0; i < rig.n(); i++) {
            rig.input[i] = rig.level[i] = 20000.0f * std::sin(0.05f * i);
            rig.input[kStride + i] = rig.level[kStride + i] = sign * rig.input[i];
        }
    };
    // Equal channels: the final measure is 0, the output is the per-channel result.
    feed(on, 1.0f);
    feed(off, 1.0f);
    on.Run();
    off.Run();
    for (int32_t i = 0; i < on.n(); i++) {
        // Exact equality is meant: with equal channels, turning the limiter on must not change a
        // single bit of value.
        ASSERT_EQ(on.output[i], off.output[i]) << i;
        ASSERT_EQ(on.output[kStride + i], off.output[kStride + i]) << i;
    }
    EXPECT_EQ(inside(on.stage).window_cache_length, 256);
    EXPECT_EQ(inside(on.stage).window_cache_hop, 128);
    EXPECT_EQ(sets_in_use(on.pool.pool), 0);
    // The short window setting rebuilds the windows once.
    on.settings.clipper_filter_n7_reps20 = 1;
    on.Run();
    EXPECT_EQ(inside(on.stage).window_cache_length, 128);
    EXPECT_EQ(inside(on.stage).window_cache_hop, 64);
    // One window value is spoiled to detect a rebuild: if it survives a block with unchanged
    // settings, the cached windows were reused. The true value is put back afterwards.
    const float w5 = on.ch(0).window_table[5];
    on.ch(0).window_table[5] = -1.0f;  // a rebuild would overwrite it
    on.Run();
    EXPECT_EQ(on.ch(0).window_table[5], -1.0f);
    on.ch(0).window_table[5] = w5;
    on.settings.clipper_filter_n7_reps20 = 0;
    // Opposite channels (a pure difference): the six passes bring the final
    // measure down to about 1.0017, at or below 1/0.985, so the per-channel
    // result stands.
    Rig on2(11), off2(11);
    // A new pair of stages is used, so no history of the earlier blocks enters the comparison.
    on2.params.difference_limit_on = true;
    feed(on2, -1.0f);
    feed(off2, -1.0f);
    on2.Run();
    off2.Run();
    // 1 / 0.985 is about 1.0152, and the measure of 1.0017 lies below it, so the limited and
    // unlimited stages must agree exactly.
    for (int32_t i = 0; i < on2.n(); i++) ASSERT_EQ(on2.output[kStride + i], off2.output[kStride + i]) << i;
    EXPECT_EQ(sets_in_use(on2.pool.pool), 0);
}

// ---------------------------------------------------------------------------
// End to end through the stage

// Raw float samples from sox, or empty when sox is not there.
std::vector<float> sox_signal(const kvtest::TempDir& dir, int32_t rate, const std::string& synth) {
    const std::string file = dir.file("sig.f32");
    // The output is headerless 32-bit float, so the file bytes are the samples. The -R switch
    // makes sox's random numbers repeatable, so the noise is the same in each run.
    const std::string cmd = "sox -R -n -r " + std::to_string(rate) + " -e floating-point -b 32 -c 1 -t raw " + file +
                            " " + synth + " 2>/dev/null";
    // A failed command gives an empty vector, which the callers turn into a skipped test.
    if (std::system(cmd.c_str()) != 0) return {};
    const std::string bytes = kvtest::read_file(file);
    // The division drops an incomplete sample at the end of the file.
    std::vector<float> x(bytes.size() / sizeof(float));
    std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
    return x;
}

// 4x-oversampled peak of one block taken as periodic (FFTW, zero padding).
double true_peak(const float* x, int32_t n) {
    // The spectrum of n points is placed in one of 4n points and transformed back, which
    // interpolates three new values between neighbouring samples.
    std::vector<float> in(x, x + n), up(4 * n);
    std::vector<fftwf_complex> spec(2 * n + 1);
    fftwf_plan f = fftwf_plan_dft_r2c_1d(n, in.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(f);
    fftwf_destroy_plan(f);
    // In the short transform bin n / 2 stands alone, but in the long one it has a mirror image.
    // Halving it keeps its energy from being counted twice.
    spec[n / 2][0] *= 0.5f;
    spec[n / 2][1] = 0.0f;
    for (int32_t k = n / 2 + 1; k <= 2 * n; k++) spec[k][0] = spec[k][1] = 0.0f;
    fftwf_plan b = fftwf_plan_dft_c2r_1d(4 * n, spec.data(), up.data(), FFTW_ESTIMATE);
    fftwf_execute(b);
    fftwf_destroy_plan(b);
    double m = 0.0;
    // FFTW does not scale either way, so the values come back multiplied by n. A constant 1 gives
    // bin 0 the value n and hence n at each output point.
    for (float v : up) m = std::max(m, std::fabs(static_cast<double>(v) / n));
    return m;
}

// Drives both channels well over the ceiling at three sample rates and measures sample peak and
// true peak over up to three blocks. The same loop watches for allocations and unreturned scratch
// sets.
TEST_F(ClipRoad, EndToEndPeaksStayAtTheCeiling) {
    kvtest::TempDir dir;
    struct Sig {
        const char* name;
        const char* synth;
    };
    const Sig sigs[] = {{"pink noise", "synth 0.5 pinknoise"},
                        {"sine bursts", "synth 0.02 sine 1500 pad 0 0.02 repeat 12"}};
    for (const int32_t rate : {44100, 48000, 192000}) {
        for (const Sig& sg : sigs) {
            std::vector<float> x = sox_signal(dir, rate, sg.synth);
            if (x.empty()) GTEST_SKIP() << "sox is not available";
            float peak = 0.0f;
            for (float v : x) peak = std::max(peak, std::fabs(v));
            ASSERT_GT(peak, 0.0f);
            // Peaks 8 dB over the ceiling.
            const float scale = 32768.0f * 2.5f / peak;
            // A new rig per signal and rate keeps the history of one case out of the next.
            Rig rig(12, static_cast<float>(rate));
            rig.params.reduced_ceiling = true;  // the passes clamp at 2x / 4x the rate
            const int32_t n = rig.n();
            const int32_t blocks = std::min<int32_t>(3, static_cast<int32_t>(x.size()) / n);
            double worst_sample = 0.0, worst_true = 0.0;
            for (int32_t b = 0; b < blocks; b++) {
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < n; i++)
                        rig.input[c * kStride + i] = rig.level[c * kStride + i] =
                            scale * x[b * n + i] * (c ? 0.9f : 1.0f);
                // The first block may still allocate; later blocks must leave the count unchanged,
                // as far as this build counts allocations.
                const int64_t before = kvtest::allocation_count();
                rig.Run();
                if (b > 0 && KV_COUNT_ALLOCATIONS) {
                    EXPECT_EQ(kvtest::allocation_count(), before);
                }
                ASSERT_EQ(sets_in_use(rig.pool.pool), 0);
                for (int32_t c = 0; c < 2; c++) {
                    const float* o = rig.output.data() + c * kStride;
                    for (int32_t i = 0; i < n; i++) {
                        ASSERT_TRUE(std::isfinite(o[i]));
                        worst_sample = std::max(worst_sample, static_cast<double>(std::fabs(o[i])));
                    }
                    // Each output block is measured on its own as if it repeated, so the jump from
                    // its end to its start is part of the value.
                    worst_true = std::max(worst_true, true_peak(o, n));
                }
            }
            const double over_sample = 20.0 * std::log10(worst_sample / 32768.0);
            const double over_true = 20.0 * std::log10(worst_true / 32768.0);
            std::printf("[ road ] %6d Hz %-11s sample peak %+.3f dB, true peak %+.3f dB re ceiling\n", rate, sg.name,
                        over_sample, over_true);
            // Half a decibel is a factor of 1.059, so samples up to about 34,700 pass against the
            // ceiling of 32,768.
            EXPECT_LT(over_sample, 0.5) << sg.name << " " << rate;
            EXPECT_LT(over_true, 0.5) << sg.name << " " << rate;
        }
    }
}

// Distortion products from 2 kHz up relative to the fundamental, in dB.
double products_db(const float* x, int32_t n, float rate) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> s(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), s.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    double fund = 0.0, rest = 0.0;
    // 2000 * 4096 / 48000 = 170.67 is cut to 170, exactly the second harmonic of bin 85. Rounding
    // up would leave that harmonic out of the sum.
    const int32_t k2 = static_cast<int32_t>(2000.0f * n / rate);
    for (int32_t k = 1; k <= n / 2; k++) {
        const double e = static_cast<double>(s[k][0]) * s[k][0] + static_cast<double>(s[k][1]) * s[k][1];
        // The fundamental is fixed at bin 85, so the caller must pass a block with 85 whole
        // cycles. The ratio below also needs it to be nonzero.
        if (k == 85) fund = e;
        if (k >= k2) rest += e;
    }
    return 10.0 * std::log10(rest / fund);
}

TEST_F(ClipRoad, DistortionBelowAPlainHardClip) {
    kvtest::TempDir dir;
    // 48 kHz, 85 cycles per 4,096-sample block (996.1 Hz), clipped 6 dB.
    const float f = 48000.0f * 85.0f / 4096.0f;
    std::vector<float> x = sox_signal(dir, 48000, "synth 0.3 sine " + std::to_string(f));
    if (x.empty()) GTEST_SKIP() << "sox is not available";
    Rig rig(12, 48000.0f);
    const int32_t n = rig.n();
    // A whole-cycle block from the middle of the tone (periodic in the block).
    std::vector<float> tone(n);
    for (int32_t i = 0; i < n; i++) tone[i] = 2.0f * 32768.0f * x[n + i];
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) rig.input[c * kStride + i] = rig.level[c * kStride + i] = tone[i];
    // The same block runs twice and the second result is measured. By then the stage has seen the
    // preceding block of a steady tone instead of its empty start.
    rig.Run();
    rig.Run();
    const float* o = rig.output.data();
    float peak = 0.0f;
    for (int32_t i = 0; i < n; i++) peak = std::max(peak, std::fabs(o[i]));
    std::vector<float> hard(n);
    // The reference is cut at the clipper's own output peak, so both signals are compared at the
    // same peak level.
    for (int32_t i = 0; i < n; i++) hard[i] = std::max(std::min(tone[i], peak), -peak);
    const double clip_db = products_db(o, n, 48000.0f);
    const double hard_db = products_db(hard.data(), n, 48000.0f);
    std::printf("[ road ] 1 kHz clipped 6 dB: products >= 2 kHz clipper %.1f dB, hard clip %.1f dB "
                "(peak %.1f)\n", clip_db, hard_db, peak);
    EXPECT_LT(clip_db, hard_db);
}

// Consecutive blocks on two processing threads, each with its own stage (and
// its own pool, buffers and FFT work areas) sharing the chain's ring objects,
// ordered by the stage hand-off, give the same output as the same stages run
// one block after the other on one thread.
struct ThreadRig {
    // Wired like Rig, with the ring objects coming from outside so that two stages can share them.
    ClipperSettings settings;
    ClipStageParams params;  // the record of each block; its settings and curve are `settings`
    kvtest::PoolHolder pool;
    ClipBufferRecord buffers;
    ClipBlock block;
    std::vector<float> env, weights, gain, input, level, output, spectrum, work0, work1;
    FftBufferPair pairs[2];
    std::unique_ptr<Clip2ChStage, StageDeleter> stage;
    ClipCall call;

    // The rings are borrowed: the caller allocates them and must keep them alive until both stages
    // are gone.
    ThreadRig(OvershootRings** rings, int32_t order)
        : env(4096, 1.0f), weights(4096, 1.0f), gain(4096, 8192.0f), input(2 * kStride), level(2 * kStride),
          output(2 * kStride), spectrum(2 * kStride), work0(131072), work1(131072) {
        settings.SetDefaults();
        buffers.env_buf = buffers.env_own = env.data();
        buffers.overlap_weight = buffers.chunk_weight = buffers.aux_weight = weights.data();
        buffers.group_out_weight = weights.data();
        buffers.level_gain = gain.data();
        block.order = order;
        block.sample_rate = 48000.0f;
        block.buffers = &buffers;
        block.pool = pool.pool;
        block.hop = (1 << order) / 2;
        pairs[0] = {nullptr, work0.data()};
        pairs[1] = {nullptr, work1.data()};
        stage.reset(Clip2ChStage::Create(&settings, 45, false, false, rings, 1));
        params.threaded = false;
        call.fft_buffers = pairs;
        call.block = &block;
        call.spectrum = spectrum.data();
        call.input = input.data();
        call.level_input = level.data();
        call.output = output.data();
        call.channel_count = 2;
        // Stage numbers used with the hand-off that orders the two threads; the single-thread run
        // sets no hand-off.
        params.wait_stage = 35;
        params.pass_stage = 36;
    }
    void Run() {
        params.settings = settings;
        if (!params.distortion_curve) params.distortion_curve = &settings.distortion_per;
        stage->SetParams(params);
        stage->ProcessCall(call);
    }
};

// Runs the same programme alternately through two stages, first in one thread and then in two, and
// demands identical output. A difference would mean that shared history was read or written out of
// block order.
TEST_F(ClipRoad, TwoProcessingThreadsMatchOneThread) {
    constexpr int32_t kOrder = 11, kN = 1 << kOrder, kBlocks = 12;
    // Programme: noise with a slow level swing, driven up to 8 dB over the ceiling.
    std::vector<float> prog(2 * kN * kBlocks);
    // A fixed seed, and both runs read the same finished programme, so they differ in threading
    // alone.
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    float a = 0.0f;
    for (size_t i = 0; i < prog.size(); i++) {
        a = 0.9f * a + nd(rng);
        // The level swing moves the factor between 0.2 and 2.2, so quiet and overdriven stretches
        // follow each other.
        prog[i] = 9000.0f * a * (1.2f + std::sin(0.0007f * static_cast<float>(i)));
    }
    auto load = [&](ThreadRig& r, int32_t b) {
        // Channel c of block b is segment 2b + c of the programme: block 1, channel 1 is segment
        // 3, samples 6,144 to 8,191.
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++)
                r.input[c * kStride + i] = r.level[c * kStride + i] = prog[(2 * b + c) * kN + i] * (c ? 0.8f : 1.0f);
    };
    auto run = [&](bool threaded) {
        std::vector<OvershootRings*> rings(4);
        // Zeroed rings and new stages for each run, so both start from the same empty history.
        for (auto& r : rings) r = static_cast<OvershootRings*>(aligned_calloc(kOvershootRingsBytes, "test"));
        ThreadRig r0(rings.data(), kOrder), r1(rings.data(), kOrder);
        ThreadRig* rigs[2] = {&r0, &r1};
        std::vector<float> out(static_cast<size_t>(2 * kN * kBlocks));
        // Different blocks write different segments of out, so the two workers need no lock here.
        auto keep = [&](ThreadRig& r, int32_t b) {
            for (int32_t c = 0; c < 2; c++)
                std::memcpy(&out[(2 * b + c) * kN], r.output.data() + c * kStride, sizeof(float) * kN);
        };
        if (!threaded) {
            for (int32_t b = 0; b < kBlocks; b++) {
                // Even blocks go to the first stage and odd ones to the second, the same split as
                // in the threaded run. Each stage thus sees the same blocks both times.
                ThreadRig& r = *rigs[b % 2];
                r.params.handoff = nullptr;
                r.params.slot = -1;
                load(r, b);
                r.Run();
                keep(r, b);
            }
        } else {
            StageHandOff handoff;
            auto worker = [&](int32_t thread) {
                ThreadRig& r = *rigs[thread];
                r.params.handoff = &handoff;
                r.params.slot = thread;
                for (int32_t b = thread; b < kBlocks; b += 2) {
                    // The thread's slot has to name the current block before Run uses the
                    // hand-off.
                    handoff.SetThreadSlot(thread, b % StageHandOff::kSlots);
                    load(r, b);
                    r.Run();
                    keep(r, b);
                    // Both lanes are passed on after the output has been copied, and the next turn
                    // of the loop then sets a new slot.
                    for (int32_t lane = 0; lane < 2; lane++) handoff.WaitAndPass(thread, 98, 99, lane);
                }
            };
            std::thread t0(worker, 0), t1(worker, 1);
            // Both threads must end before the hand-off leaves its scope and before the rigs and
            // out are read.
            t0.join();
            t1.join();
        }
        for (ThreadRig* r : rigs) EXPECT_EQ(sets_in_use(r->pool.pool), 0);
        // The stages were given the ring pointers, so they are destroyed before the rings are
        // freed.
        r0.stage.reset();
        r1.stage.reset();
        for (auto* r : rings) aligned_free(r);
        return out;
    };
    const std::vector<float> single = run(false);
    const std::vector<float> two = run(true);
    float peak = 0.0f;
    for (float v : single) peak = std::max(peak, std::fabs(v));
    // Rules out a match between two silent or nearly silent outputs.
    EXPECT_GT(peak, 10000.0f);
    // Compared without tolerance; i / (2 * kN) names the first block that differs.
    for (size_t i = 0; i < single.size(); i++) ASSERT_EQ(two[i], single[i]) << "block " << i / (2 * kN);
}

// Inputs at the edges of the range: silence, a full-scale square wave and a constant, at a low and
// a high sample rate.
TEST_F(ClipRoad, FiniteForSilenceSquareAndDc) {
    for (const float rate : {32000.0f, 192000.0f}) {
        Rig rig(12, rate);
        const int32_t n = rig.n();
        // The order matters, since one stage takes all three signals: silence comes first, while
        // there is no history whose tail could make its output nonzero.
        for (int32_t kind = 0; kind < 3; kind++) {
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++) {
                    // The square wave changes sign every 32 samples, a period of 64.
                    const float v = kind == 0 ? 0.0f : kind == 1 ? ((i / 32) % 2 ? 32767.0f : -32768.0f) : 30000.0f;
                    rig.input[c * kStride + i] = rig.level[c * kStride + i] = v;
                }
            rig.Run();
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(rig.output[c * kStride + i])) << kind;
            if (kind == 0) {
                for (int32_t i = 0; i < n; i++) ASSERT_EQ(rig.output[i], 0.0f);
            }
            EXPECT_EQ(sets_in_use(rig.pool.pool), 0);
        }
    }
}

}  // namespace

}  // namespace channel_road_test
