// The two-channel road of the final clipper: the pass tables and schedules,
// the upper-band shape ramps, and the whole road through Clip2ChStage::Process
// on stereo material (sample peak, 4x true peak and FM composite peak checked
// with FFTW), threaded and inline, without allocation.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/stereo_pass_steps.h"
#include "modules/clipper/stereo_passes.h"
#include "modules/mpx/nimbrel_feed.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "support/clip2ch_stage_view.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;

// ---------------------------------------------------------------------------
// Tables and schedules

TEST(TwoChannelTables, PassBoostsAndPlainPassLimit) {
    float t[22];
    clip_stereo::PassBoostTable(6, t);
    const float six[6] = {1, 1, 1.75f, 2.5f, 4, 6};
    for (int32_t j = 0; j < 6; j++) EXPECT_EQ(t[j], six[j]) << j;
    for (int32_t j = 6; j < 22; j++) EXPECT_EQ(t[j], 1.0f);
    EXPECT_EQ(clip_stereo::PlainPassLimit(6, 0), 3);

    clip_stereo::PassBoostTable(12, t);
    const float twelve[8] = {1.25f, 1.5f, 1.75f, 2, 2.25f, 3.25f, 3.75f, 4};
    for (int32_t j = 0; j < 4; j++) EXPECT_EQ(t[j], 1.0f);
    for (int32_t j = 4; j < 12; j++) EXPECT_EQ(t[j], twelve[j - 4]) << j;
    EXPECT_EQ(clip_stereo::PlainPassLimit(12, 0), 4);
    EXPECT_EQ(clip_stereo::PlainPassLimit(12, 4), 11);

    // 23 passes and more: the table stays neutral and passes past 22 get 1.0.
    for (int32_t P : {2, 23, 40}) {
        clip_stereo::PassBoostTable(P, t);
        for (int32_t j = 0; j < 22; j++) EXPECT_EQ(t[j], 1.0f) << P;
        EXPECT_EQ(clip_stereo::PassBoostAt(t, 30), 1.0f);
    }
}

TEST(TwoChannelTables, PairCountsAndWeights) {
    struct Case {
        int32_t mode;
        bool full;
        std::vector<int32_t> counts;
    };
    const Case cases[] = {{0, false, {}},       {-1, true, {}},          {1, false, {3}},
                          {2, false, {3, 3}},   {2, true, {3, 3, 1}},    {5, false, {3, 3, 1, 3, 3}}};
    for (const Case& c : cases) {
        int32_t got[8] = {};
        const int32_t P = clip_stereo::PairSchedule(c.mode, c.full, got, 8);
        ASSERT_EQ(P, static_cast<int32_t>(c.counts.size())) << c.mode;
        for (int32_t i = 0; i < P; i++) EXPECT_EQ(got[i], c.counts[i]) << c.mode << " " << i;
    }
    EXPECT_EQ(clip_stereo::PairWeight(0.9f), 0.0f);
    EXPECT_EQ(clip_stereo::PairWeight(0.99f), 1.0f);
    EXPECT_EQ(clip_stereo::PairWeight(1.3f), 1.0f);
    EXPECT_EQ(clip_stereo::PairWeight(std::nanf("")), 0.0f);
    // Linear between: at g = 0.95, 1 - (15 x 0.05 - 0.25) = 0.5.
    EXPECT_NEAR(clip_stereo::PairWeight(0.95f), 0.5f, 1e-5f);
}

// ---------------------------------------------------------------------------
// Upper-band clamp of the shape ramps

TEST(TwoChannelBandShape, EverySampleIsClampedAndTheFormsAgree) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> big(-5e4f, 5e4f), fac(0.2f, 1.0f), env(0.5f, 1.5f);
    for (int32_t n : {4096, 1024, 64}) {
        SCOPED_TRACE(n);
        std::vector<float> u(n), e(n), g(n / 25 + 2);
        for (auto& x : u) x = big(rng);
        for (auto& x : e) x = env(rng) * 8000.0f;
        for (auto& x : g) x = fac(rng);
        std::vector<float> a = u, b = u;
        clip_stereo::ClampUpperBand(a.data(), e.data(), g.data(), n);
        clip_stereo::ClampUpperBandScalar(b.data(), e.data(), g.data(), n);
        float gmax = 0.0f;
        for (float x : g) gmax = std::max(gmax, x);
        for (int32_t i = 0; i < n; i++) {
            ASSERT_NEAR(a[i], b[i], 1e-3f) << i;
            // Every sample, also 12 .. 36 and the tail, is inside its limit.
            ASSERT_LE(std::fabs(a[i]), e[i] * gmax * 1.0001f) << i;
        }
        // Samples 0 .. 11 use the first factor exactly.
        for (int32_t i = 0; i < 12; i++) EXPECT_LE(std::fabs(a[i]), e[i] * g[0] * 1.0001f);
        // Inside the limit nothing moves.
        std::vector<float> small(n);
        for (int32_t i = 0; i < n; i++) small[i] = 0.1f * e[i] * ((i & 1) ? 1.0f : -1.0f);
        std::vector<float> c = small;
        clip_stereo::ClampUpperBand(c.data(), e.data(), g.data(), n);
        EXPECT_EQ(c, small);
    }
    // A zero factor removes the band at the first sample of its group and the
    // removal fades out towards the next group's factor.
    const int32_t n = 4096;
    std::vector<float> u(n, 1e6f), e(n, 1.0f), g(n / 25 + 2, 1.0f);
    g[5] = 0.0f;
    clip_stereo::ClampUpperBand(u.data(), e.data(), g.data(), n);
    EXPECT_EQ(u[25 * 5 + 12], 0.0f);
    EXPECT_NEAR(u[25 * 5 + 13], 0.04f, 1e-6f);
    EXPECT_NEAR(u[25 * 5 + 36], 0.96f, 1e-6f);
}

// ---------------------------------------------------------------------------
// The whole road through the stage

struct Rig {
    ClipperSettings settings;
    ClipStageParams params;  // the record of each block; its settings and curve are `settings`
    kvtest::PoolHolder pool;
    ClipBufferRecord buffers;
    ClipBlock block;
    std::vector<float> env, weights, input, level, output, spectrum;
    std::vector<float> work0 = std::vector<float>(131072), work1 = std::vector<float>(131072);
    FftBufferPair pairs[2] = {{nullptr, work0.data()}, {nullptr, work1.data()}};
    struct SetupHold {
        SetupHold() { fft_setups_acquire(); }
        ~SetupHold() { fft_setups_release(); }
    } setups;
    struct StageDeleter {
        void operator()(Clip2ChStage* s) const { delete s; }
    };
    std::unique_ptr<Clip2ChStage, StageDeleter> stage;
    std::unique_ptr<NimbrelFeedModule> feed;
    ClipCall call;

    explicit Rig(int32_t order = 11, float rate = 48000.0f)
        : env(4096, 1.0f), weights(4096, 1.0f), input(2 * kStride), level(2 * kStride), output(2 * kStride),
          spectrum(2 * kStride) {
        settings.SetDefaults();
        buffers.env_buf = buffers.env_own = env.data();
        buffers.overlap_weight = buffers.chunk_weight = buffers.aux_weight = weights.data();
        buffers.group_out_weight = buffers.level_gain = weights.data();
        block.order = order;
        block.sample_rate = rate;
        block.buffers = &buffers;
        block.pool = pool.pool;
        stage.reset(Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0));
        feed.reset(new NimbrelFeedModule(nullptr));
        feed->SetFftSize(order + 2);
        feed->rate = 4.0f * rate;
        call.fft_buffers = pairs;
        call.block = &block;
        call.spectrum = spectrum.data();
        call.input = input.data();
        call.level_input = level.data();
        call.output = output.data();
        call.channel_count = 2;
        params.two_channel_request = true;
        params.feed = feed.get();
    }
    int32_t n() const { return 1 << block.order; }
    void Run() {
        params.settings = settings;
        if (!params.distortion_curve) params.distortion_curve = &settings.distortion_per;
        stage->SetParams(params);
        stage->ProcessCall(call);
    }
};

// Loud wide stereo with an out-of-phase part: left and right share a bass and
// a mid tone, the highs are in antiphase and each side has its own tone.
void fill_stereo(Rig& r, float gain) {
    const int32_t n = r.n();
    const double fs = r.block.sample_rate;
    for (int32_t i = 0; i < n; i++) {
        const double t = i / fs;
        const double common = 0.5 * std::sin(2 * M_PI * 110 * t) + 0.3 * std::sin(2 * M_PI * 1250 * t);
        const double anti = 0.35 * std::sin(2 * M_PI * 6300 * t);
        const double l = common + anti + 0.3 * std::sin(2 * M_PI * 440 * t);
        const double rr = common - anti + 0.3 * std::sin(2 * M_PI * 3150 * t);
        r.input[i] = r.level[i] = static_cast<float>(gain * 32768.0 * l);
        r.input[kStride + i] = r.level[kStride + i] = static_cast<float>(gain * 32768.0 * rr);
    }
}

// 4x band-limited interpolation with FFTW (zero-padded spectrum).
std::vector<double> upsample4(const float* x, int32_t n) {
    std::vector<float> in(x, x + n), out(4 * n);
    std::vector<fftwf_complex> s(2 * n + 1);
    fftwf_plan f = fftwf_plan_dft_r2c_1d(n, in.data(), s.data(), FFTW_ESTIMATE);
    fftwf_execute(f);
    fftwf_destroy_plan(f);
    for (int32_t k = n / 2 + 1; k <= 2 * n; k++) s[k][0] = s[k][1] = 0.0f;
    s[n / 2][0] *= 0.5f;
    s[n / 2][1] *= 0.5f;
    fftwf_plan b = fftwf_plan_dft_c2r_1d(4 * n, s.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(b);
    fftwf_destroy_plan(b);
    std::vector<double> r(4 * n);
    for (int32_t i = 0; i < 4 * n; i++) r[i] = out[i] / n;
    return r;
}

struct Peaks {
    double sample = 0, true_peak = 0, composite = 0;
};

// Peaks over the middle of the block (the edges belong to the overlap).
Peaks measure(const Rig& r) {
    const int32_t n = r.n();
    const float* l = r.output.data();
    const float* rr = r.output.data() + kStride;
    Peaks p;
    const int32_t a = n / 8, b = n - n / 8;
    for (int32_t i = a; i < b; i++) p.sample = std::max({p.sample, std::fabs(double(l[i])), std::fabs(double(rr[i]))});
    const auto L4 = upsample4(l, n), R4 = upsample4(rr, n);
    const double fs4 = 4.0 * r.block.sample_rate;
    for (int32_t i = 4 * a; i < 4 * b; i++) {
        p.true_peak = std::max({p.true_peak, std::fabs(L4[i]), std::fabs(R4[i])});
        const double s2 = std::sin(2 * M_PI * 38000.0 * i / fs4);
        p.composite = std::max(p.composite, std::fabs((L4[i] + R4[i]) + (L4[i] - R4[i]) * s2) / 2.0);
    }
    return p;
}

TEST(TwoChannelRoad, StereoMaterialStaysNearTheCeiling) {
    Rig r;
    ASSERT_TRUE(r.stage && r.stage->usable());
    fill_stereo(r, 1.6f);
    for (int32_t b = 0; b < 3; b++) r.Run();
    ASSERT_TRUE(r.stage->StereoDone());
    const Peaks p = measure(r);
    std::printf("two-channel road: sample peak %.4f, 4x true peak %.4f, composite peak %.4f (ceiling 1)\n",
                p.sample / 32768.0, p.true_peak / 32768.0, p.composite / 32768.0);
    for (int32_t i = 0; i < 2 * kStride; i++) ASSERT_TRUE(std::isfinite(r.output[i]));
    // The input peaks near 2.6 x full scale; the road must bring it to the ceiling.
    EXPECT_LT(p.sample / 32768.0, 1.10);
    EXPECT_LT(p.true_peak / 32768.0, 1.15);
    EXPECT_LT(p.composite / 32768.0, 1.15);
    EXPECT_GT(p.sample / 32768.0, 0.5);  // not simply muted
    int32_t counts[8];
    const Clip2Ch* c2 = inside(r.stage).clip2ch;
    EXPECT_EQ(c2->pair_count_run, clip_stereo::PairSchedule(c2->gap_protection_mode, c2->gap_full_quality, counts, 8));
}

TEST(TwoChannelRoad, ChannelThreadOnAndOffGiveTheSameOutput) {
    Rig inline_rig, threaded_rig;
    fill_stereo(inline_rig, 1.4f);
    fill_stereo(threaded_rig, 1.4f);
    kvtest::ThreadJobs jobs;
    threaded_rig.call.channel_jobs = &jobs;
    inline_rig.params.threaded = false;
    for (int32_t b = 0; b < 2; b++) {
        inline_rig.Run();
        threaded_rig.Run();
    }
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < inline_rig.n(); i++)
            ASSERT_EQ(inline_rig.output[c * kStride + i], threaded_rig.output[c * kStride + i]) << c << " " << i;
}

TEST(TwoChannelRoad, SilenceSquareAndDcStayFiniteWithoutAllocation) {
    for (int32_t kind = 0; kind < 3; kind++) {
        Rig r(10, kind == 2 ? 32000.0f : 48000.0f);
        for (int32_t i = 0; i < r.n(); i++) {
            const float v = kind == 0 ? 0.0f : kind == 1 ? ((i / 16) & 1 ? 32767.0f : -32767.0f) : 20000.0f;
            r.input[i] = r.level[i] = v;
            r.input[kStride + i] = r.level[kStride + i] = -v;
        }
        r.Run();
        const int64_t before = kvtest::allocation_count();
        r.Run();
        EXPECT_EQ(kvtest::allocation_count(), before) << kind;
        for (int32_t i = 0; i < 2 * kStride; i++) ASSERT_TRUE(std::isfinite(r.output[i])) << kind;
        int32_t in_use = 0;
        for (int32_t i = 0; i < max_ss; i++) in_use += r.pool.pool->ss_inuse[i] ? 1 : 0;
        EXPECT_EQ(in_use, 0) << kind;
    }
}

// ---------------------------------------------------------------------------
// The joint block pass of the bass protection

TEST(TwoChannelBlockSteps, AdaptiveMidAndEnergyRules) {
    // rR = 1 exactly (sum_r = sum_m): no adaptation, no division by 1 - rR.
    clip_stereo::AdaptiveMid a = clip_stereo::AdaptiveMidStep(100.0, 90.0, 100.0, 0.0, 0.0, true, 3.0f);
    EXPECT_FALSE(a.adapted);
    EXPECT_EQ(a.value, 3.0f);
    EXPECT_EQ(a.dS, 1.0f);
    EXPECT_EQ(a.dR, 1.0f);
    // rR one step below 1: q is huge but finite; the value falls to 1 and the
    // scales to their floor 0.5, all finite.
    a = clip_stereo::AdaptiveMidStep(1e6, 0.0, 1e6 - 0.5, 0.0, 1e6, true, 3.0f);
    EXPECT_TRUE(a.adapted);
    EXPECT_EQ(a.value, 1.0f);
    EXPECT_EQ(a.dS, 0.5f);
    EXPECT_EQ(a.dR, 0.5f);
    // Worked case in double: sum_m 99, sum_r 49 (rR = 0.5), sum_c 19 (rC = 0.2),
    // excesses 0 and 2: q = 3 x 0.8 / 0.5 = 4.8, d = -1.32 -> value 1,
    // t = -0.92 -> dS = max(0.08, 0.5) = 0.5, w = 0.2 -> dR = 1.
    a = clip_stereo::AdaptiveMidStep(99.0, 19.0, 49.0, 0.0, 2.0, true, 2.0f);
    EXPECT_TRUE(a.adapted);
    EXPECT_FLOAT_EQ(a.value, 1.0f);
    EXPECT_FLOAT_EQ(a.dS, 0.5f);
    EXPECT_FLOAT_EQ(a.dR, 1.0f);
    // q = 2 (d = -0.2): value moves 80 % of the way: 1 + 0.8 x 1 = 1.8; t = 0.2 > 0.
    a = clip_stereo::AdaptiveMidStep(99.0, 49.0, 49.0, 0.0, 1.0, true, 2.0f);
    EXPECT_NEAR(a.value, 1.8f, 1e-5f);
    EXPECT_EQ(a.dS, 1.0f);
    // Empty bin range and NaN sums: unchanged.
    EXPECT_FALSE(clip_stereo::AdaptiveMidStep(99.0, 19.0, 49.0, 0.0, 2.0, false, 2.0f).adapted);
    EXPECT_FALSE(clip_stereo::AdaptiveMidStep(std::nan(""), 1.0, 1.0, 0.0, 0.0, true, 2.0f).adapted);

    // Clamp level: a silent envelope (sum 0) is no level at all, not inf/NaN.
    clip_stereo::MidClampLevel m = clip_stereo::MidClampLevelFor(500.0f, 100.0f, 16384.0f, 0.0f);
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(std::isfinite(m.level));
    EXPECT_EQ(m.floor, 0.5f);
    m = clip_stereo::MidClampLevelFor(0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(m.valid);
    m = clip_stereo::MidClampLevelFor(8192.0f, 100.0f, 0.0f, 4.0f);
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.level, 32768.0f - 2048.0f);
    EXPECT_EQ(clip_stereo::MidClampLevelFor(1e9f, 0.0f, 0.0f, 1.0f).level, 0.0f);

    // High-band energy: ratio <= 0.1 -> 1, >= 0.35 -> unchanged, linear between.
    EXPECT_EQ(clip_stereo::HighEnergyStep(1e-5f, 1.0f, 4.0f), 1.0f);
    EXPECT_EQ(clip_stereo::HighEnergyStep(1e-5f, 1e-5f, 4.0f), 4.0f);  // all silent: unchanged
    EXPECT_EQ(clip_stereo::HighEnergyStep(0.5f, 1.0f, 4.0f), 4.0f);
    EXPECT_NEAR(clip_stereo::HighEnergyStep(0.2f, 1.0f, 4.0f), 1.0f + 0.4f * 3.0f, 1e-5f);
}

// A rig whose road ran once (rows bound, parameters set), for direct calls of
// the joint block pass on chosen content.
struct BlockRig : Rig {
    Clip2Ch* c2 = nullptr;
    BlockRig() : Rig(11) {
        fill_stereo(*this, 0.5f);
        Run();
        c2 = inside(stage).clip2ch;
    }
    void tone(double hz, double amp) {
        const int32_t N = n();
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < N; i++)
                c2->channel_rows[0][c][i] =
                    static_cast<float>(amp * 32768.0 * std::sin(2 * M_PI * hz * i / block.sample_rate + c));
    }
    bool finite() const {
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n(); i++)
                if (!std::isfinite(c2->channel_rows[0][c][i])) return false;
        return true;
    }
};

TEST(TwoChannelBlockPass, HighEnergyValueFollowsTheHighBand) {
    BlockRig r;
    ASSERT_TRUE(r.c2 && r.c2->stereo_call);
    // A bass-only block: the high band is empty, the value goes to 1 in one block.
    r.tone(100.0, 0.5);
    r.c2->channel_clipper[0]->high_energy_value = 3.0f;
    r.c2->ProcessBlockTwoChannel(r.c2->channel_rows[0], 0);
    EXPECT_EQ(r.c2->channel_clipper[0]->high_energy_value, 1.0f);
    EXPECT_EQ(r.c2->channel_clipper[1]->high_energy_value, 1.0f);
    EXPECT_TRUE(r.finite());
    // A silent block: both sums rest on 1e-5, the value stays.
    r.tone(100.0, 0.0);
    r.c2->channel_clipper[0]->high_energy_value = 3.0f;
    r.c2->ProcessBlockTwoChannel(r.c2->channel_rows[0], 0);
    EXPECT_EQ(r.c2->channel_clipper[0]->high_energy_value, 3.0f);
    EXPECT_EQ(r.c2->channel_clipper[1]->high_energy_value, 3.0f);
    EXPECT_TRUE(r.finite());
    // A block dominated by its highs (9 kHz): the value stays unchanged.
    r.tone(9000.0, 0.5);
    r.c2->channel_clipper[0]->high_energy_value = 3.0f;
    r.c2->ProcessBlockTwoChannel(r.c2->channel_rows[0], 0);
    EXPECT_EQ(r.c2->channel_clipper[0]->high_energy_value, 3.0f);
}

TEST(TwoChannelBlockPass, MidLimitPassCountsAndSilentEnvelope) {
    BlockRig r;
    ASSERT_TRUE(r.c2);
    const struct {
        int32_t reps;
        int32_t passes;
    } cases[] = {{0, 0}, {1, 2}, {3, 4}};
    for (const auto& c : cases) {
        r.tone(1500.0, 0.8);
        r.c2->mids_strict_reps = c.reps;
        r.c2->ProcessBlockTwoChannel(r.c2->channel_rows[0], 0);
        EXPECT_EQ(r.c2->block_mid_limit_passes, c.passes) << c.reps;
        EXPECT_TRUE(r.finite());
    }
    // The adaptive mid step on a silent envelope: no division by its zero
    // sum, the adaptive values stay equal and finite.
    std::vector<float> zero(4096, 0.0f);
    float* env = r.c2->stereo_env;
    r.c2->stereo_env = zero.data();
    r.c2->adaptive_mid = true;
    r.c2->channel_clipper[0]->adaptive_value = 2.0f;
    r.tone(80.0, 1.5);
    r.c2->ProcessBlockTwoChannel(r.c2->channel_rows[0], 1);
    r.c2->stereo_env = env;
    EXPECT_EQ(r.c2->channel_clipper[0]->adaptive_value, 2.0f);
    EXPECT_EQ(r.c2->channel_clipper[1]->adaptive_value, 2.0f);
    EXPECT_EQ(r.c2->prev_adaptive_scale, 1.0f);
    EXPECT_TRUE(r.finite());
    // With the envelope back the adaptive step runs and stays finite.
    r.tone(80.0, 1.5);
    r.c2->ProcessBlockTwoChannel(r.c2->channel_rows[0], 0);
    EXPECT_TRUE(std::isfinite(r.c2->channel_clipper[0]->adaptive_value));
    EXPECT_EQ(r.c2->channel_clipper[0]->adaptive_value, r.c2->channel_clipper[1]->adaptive_value);
    EXPECT_TRUE(r.finite());
}

// Gap protection modes 1 and 2 through the whole road: pass pairs as the
// schedule says, output finite and held at the ceiling (4x true peak by FFTW),
// threaded output equal to the inline one.
TEST(TwoChannelRoad, GapProtectionModesRunTheirPassPairs) {
    struct Case {
        bool always, always_hq, full;
        int32_t mode;
        std::vector<int32_t> passes;
    };
    const Case cases[] = {{true, false, false, 1, {3}}, {true, true, false, 2, {3, 3}}, {true, true, true, 2, {3, 3, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passes.size());
        Rig inline_rig, threaded_rig;
        kvtest::ThreadJobs jobs;
        threaded_rig.call.channel_jobs = &jobs;
        inline_rig.params.threaded = false;
        for (Rig* r : {&inline_rig, &threaded_rig}) {
            r->settings.clipper_new_highs_gap_protection = 0;
            r->settings.clipper_highs_gap_protection_always = c.always;
            r->settings.clipper_highs_gap_protection_always_hq = c.always_hq;
            r->params.gap_full_quality = c.full;
            fill_stereo(*r, 1.6f);
            for (int32_t b = 0; b < 2; b++) r->Run();
        }
        const Clip2Ch* c2 = inside(threaded_rig.stage).clip2ch;
        ASSERT_EQ(c2->gap_protection_mode, c.mode);
        ASSERT_EQ(c2->pair_count_run, static_cast<int32_t>(c.passes.size()));
        for (size_t t = 0; t < c.passes.size(); t++) EXPECT_EQ(c2->pair_passes_run[t], c.passes[t]) << t;
        for (int32_t i = 0; i < 2 * kStride; i++) ASSERT_TRUE(std::isfinite(threaded_rig.output[i]));
        const Peaks p = measure(threaded_rig);
        EXPECT_LT(p.sample / 32768.0, 1.10);
        EXPECT_LT(p.true_peak / 32768.0, 1.15);
        EXPECT_GT(p.sample / 32768.0, 0.5);
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < inline_rig.n(); i++)
                ASSERT_EQ(inline_rig.output[ch * kStride + i], threaded_rig.output[ch * kStride + i]) << ch << " " << i;
    }
}

// The RF-mask clip pass with its second half on the channel thread gives the
// samples of the pass run wholly here.
TEST(TwoChannelRoad, MaskPassSplitMatchesInline) {
    Rig r;
    kvtest::ThreadJobs jobs;
    r.call.channel_jobs = &jobs;
    fill_stereo(r, 1.5f);
    r.Run();
    Clip2Ch* c2 = inside(r.stage).clip2ch;
    ASSERT_TRUE(c2->vardek && c2->feed_module && c2->channel_thread);
    const int32_t n = r.n();
    std::vector<float> block(kStride + n);
    for (int32_t i = 0; i < n; i++) {
        block[i] = static_cast<float>(50000.0 * std::sin(2 * M_PI * 997.0 * i / 48000.0));
        block[kStride + i] = static_cast<float>(40000.0 * std::sin(2 * M_PI * 3001.0 * i / 48000.0));
    }
    std::vector<float> env(4096, 1.0f);
    std::vector<float> a = block, b = block;
    float* pa[2] = {a.data(), a.data() + kStride};
    float* pb[2] = {b.data(), b.data() + kStride};
    const size_t posted = jobs.codes.size();
    c2->channel_thread_on = true;
    c2->RunVardekClipPass(pa, env.data(), 1, 3, 6, 0, 0, 8192.0f, 0.1f, 1.0f, 0);
    ASSERT_GT(jobs.codes.size(), posted);
    EXPECT_EQ(c2->helper_job, clip_jobs::kVardekClipHalf);  // posted as the mask half job
    c2->channel_thread_on = false;
    c2->RunVardekClipPass(pb, env.data(), 1, 3, 6, 0, 0, 8192.0f, 0.1f, 1.0f, 0);
    double change = 0.0;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            ASSERT_EQ(a[c * kStride + i], b[c * kStride + i]) << c << " " << i;
            ASSERT_TRUE(std::isfinite(a[c * kStride + i]));
            change = std::max(change, std::fabs(double(a[c * kStride + i]) - block[c * kStride + i]));
        }
    EXPECT_GT(change, 1.0);
}

// ---------------------------------------------------------------------------
// Steps around the joint passes: control curve, use-area weight, warm-up,
// three-band correction, low-band pre-clamp and the soft passes of pass B.

TEST(TwoChannelStepLaws, ControlCurveUseAreaAndWarmUpCounts) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> val(0.2f, 3.0f);
    for (int32_t n : {1, 2, 11, 37}) {
        std::vector<float> c(n), out(16 * n + 4, -7.0f);
        for (auto& x : c) x = val(rng);
        clip_stereo::ControlCurveX16(c.data(), n, out.data());
        for (int32_t i = 0; i < 16 * n; i++) {
            const double t = std::min(std::max((i - 8) / 16.0, 0.0), double(n - 1));
            const int32_t m = static_cast<int32_t>(std::floor(t));
            const double f = t - m;
            const double want = m + 1 < n ? c[m] + f * (double(c[m + 1]) - c[m]) : c[m];
            ASSERT_NEAR(out[i], want, 1e-5 * std::fabs(want)) << n << " " << i;
        }
        for (int32_t k = 0; k < n; k++) EXPECT_EQ(out[16 * k + 8], c[k]);
        EXPECT_EQ(out[16 * n], -7.0f);  // nothing past 16n entries
    }
    // use-area weight: 1 + (min(ceiling, setting) - 1) x min(hop / (N/2), 1).
    const struct {
        int32_t mode;
        float use_area;
        int32_t hop, n;
    } cases[] = {{0, 0.9f, 1024, 2048}, {2, 0.9f, 512, 2048}, {3, 0.95f, 1024, 2048}, {4, 0.9f, 2048, 2048},
                 {5, 0.9f, 256, 2048},  {7, 0.6f, 1024, 2048}, {0, 0.5f, 0, 2048},     {0, 0.5f, -4, 2048},
                 {0, 0.5f, 100, 1}};
    for (const auto& c : cases) {
        const double ceiling = c.mode >= 5 ? 0.55 : c.mode == 4 ? 0.75 : c.mode == 3 ? 0.875 : 1.0;
        const double share = c.n < 2 ? 0.0 : std::min(std::max(c.hop, 0) / (c.n / 2.0), 1.0);
        const double want = 1.0 + (std::min(ceiling, double(c.use_area)) - 1.0) * share;
        EXPECT_NEAR(clip_stereo::UseAreaWeight(c.mode, c.use_area, c.hop, c.n), want, 1e-6)
            << c.mode << " " << c.use_area << " " << c.hop;
    }
    // Warm-up passes: the setting, capped at 3 from quality 2 on when 4 or more.
    const int32_t warm[][3] = {{3, 0, 3}, {6, 0, 6}, {6, 1, 6}, {6, 2, 3}, {4, 3, 3}, {3, 3, 3}, {-2, 0, 0}};
    for (const auto& w : warm) EXPECT_EQ(clip_stereo::WarmUpSteps(w[0], w[1]), w[2]) << w[0] << " " << w[1];
}

double oppose_ref(double u, double v, double s) {
    if (u < 0 && v >= 0) return std::max(u * s, -v);
    if (v <= 0 && u >= 0) return std::min(u * s, -v);
    return 0.0;
}

TEST(TwoChannelStepLaws, ThreeBandLawsAgainstTheFormulaAndBetweenForms) {
    // Opposing correction: sign cases (u correction, v low-passed block sample).
    const struct {
        float u, v, s, want;
    } signs[] = {{-100, 50, 2, -50},  {-10, 50, 2, -20}, {100, -50, 2, 50}, {10, -50, 2, 20},
                 {-100, -50, 2, 0},   {100, 50, 2, 0},   {0, 50, 2, 0},     {0, -50, 2, 0},
                 {-100, 0, 2, 0},     {100, 0, 2, 0},    {-10, 50, 0, 0}};
    for (const auto& c : signs) {
        float a[1] = {c.u}, b[1] = {c.u};
        const float v[1] = {c.v};
        clip_stereo::OpposeLowBand(a, v, c.s, 1);
        clip_stereo::OpposeLowBandScalar(b, v, c.s, 1);
        EXPECT_EQ(a[0], c.want) << c.u << " " << c.v;
        EXPECT_EQ(b[0], c.want) << c.u << " " << c.v;
        EXPECT_EQ(float(oppose_ref(c.u, c.v, c.s)), c.want);
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> big(-60000.0f, 60000.0f), env(0.3f, 1.2f);
    for (int32_t n : {4096, 37}) {
        std::vector<float> low(n), mid(n), high(n), e(n), lp(n);
        for (int32_t i = 0; i < n; i++) {
            low[i] = big(rng);
            mid[i] = big(rng);
            high[i] = big(rng);
            e[i] = env(rng);
            lp[i] = big(rng);
        }
        std::vector<float> a = low, b = low;
        clip_stereo::HighsOverflow(a.data(), mid.data(), high.data(), e.data(), n);
        clip_stereo::HighsOverflowScalar(b.data(), mid.data(), high.data(), e.data(), n);
        ASSERT_EQ(a, b);
        for (int32_t i = 0; i < n; i++) {
            const double T = double(e[i]) * 32768.0;
            auto clip = [T](double x) { return std::max(std::min(x, T), -T); };
            const double lm = double(low[i]) + mid[i];
            ASSERT_NEAR(a[i], clip(lm + high[i]) - clip(lm), 0.02) << i;
        }
        std::vector<float> c = low, d = low;
        clip_stereo::OpposeLowBand(c.data(), lp.data(), 2.5f, n);
        clip_stereo::OpposeLowBandScalar(d.data(), lp.data(), 2.5f, n);
        ASSERT_EQ(c, d);
        for (int32_t i = 0; i < n; i++) {
            ASSERT_NEAR(c[i], oppose_ref(low[i], lp[i], 2.5), 0.01) << i;
            ASSERT_LE(std::fabs(c[i]), std::fabs(lp[i]));
        }
    }
}

TEST(TwoChannelStepLaws, LowClampBins) {
    // Width w = max(r8(trunc(N/fs x 500)), 8), edge e = r8(trunc(N/fs x f)),
    // start e - 2w; runs only for start > 0 and e < N/2.
    const struct {
        int32_t n;
        float rate, f;
    } cases[] = {{2048, 48000, 1500}, {2048, 48000, 5430}, {4096, 44100, 3000}, {1024, 32000, 2500},
                 {2048, 48000, 900},  {2048, 48000, 23000}, {4096, 192000, 9000}, {256, 48000, 4000},
                 {2048, 48000, -50},  {2048, 48000, std::nanf("")}};
    auto r8 = [](int64_t v) { return (v + 7) & ~int64_t{7}; };
    for (const auto& c : cases) {
        const clip_stereo::LowClampBins b = clip_stereo::LowClampBinsFor(c.n, c.rate, c.f);
        const int64_t w = std::max<int64_t>(r8(static_cast<int64_t>(std::trunc(double(c.n) / c.rate * 500.0))), 8);
        EXPECT_EQ(b.width, w) << c.n << " " << c.f;
        if (!(c.f >= 0)) {
            EXPECT_FALSE(b.run) << c.f;
            continue;
        }
        const int64_t e = r8(static_cast<int64_t>(std::trunc(double(c.n) / c.rate * c.f)));
        EXPECT_EQ(b.edge, e) << c.n << " " << c.f;
        EXPECT_EQ(b.start, e - 2 * w);
        EXPECT_EQ(b.run, e - 2 * w > 0 && e < c.n / 2) << c.n << " " << c.f;
    }
}

// Plain DFT helpers in double for the pre-clamp reference.
struct Cplx {
    double re = 0, im = 0;
};
std::vector<Cplx> dft_bins(const std::vector<double>& x, int32_t bins) {
    const int32_t n = static_cast<int32_t>(x.size());
    std::vector<Cplx> s(bins);
    for (int32_t k = 0; k < bins; k++)
        for (int32_t i = 0; i < n; i++) {
            const double a = -2 * M_PI * double(k) * i / n;
            s[k].re += x[i] * std::cos(a);
            s[k].im += x[i] * std::sin(a);
        }
    return s;
}
// Real signal of n samples from its bins 0 .. bins - 1 (all below n/2).
std::vector<double> idft_bins(const std::vector<Cplx>& s, int32_t n) {
    std::vector<double> x(n, 0.0);
    for (int32_t k = 0; k < static_cast<int32_t>(s.size()); k++) {
        const double w = (k == 0 ? 1.0 : 2.0) / n;
        for (int32_t i = 0; i < n; i++) {
            const double a = 2 * M_PI * double(k) * i / n;
            x[i] += w * (s[k].re * std::cos(a) - s[k].im * std::sin(a));
        }
    }
    return x;
}

// A road that ran once (rows, parameters and the clipper's rate set), for
// direct calls of the steps.
struct StepRig : Rig {
    Clip2Ch* c2 = nullptr;
    explicit StepRig(bool two_pass_quadrature = false) : Rig(11) {
        if (two_pass_quadrature) settings.composite_add_quadrature = 1;
        fill_stereo(*this, 0.8f);
        Run();
        c2 = inside(stage).clip2ch;
    }
    void load(double bass_amp, double high_amp) {
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n(); i++) {
                const double t = i / double(block.sample_rate);
                c2->channel_rows[0][c][i] = static_cast<float>(
                    32768.0 * (bass_amp * std::sin(2 * M_PI * 187.5 * t + c) + high_amp * std::sin(2 * M_PI * 5156.25 * t)));
            }
    }
    std::vector<float> row(int32_t c) const {
        return std::vector<float>(c2->channel_rows[0][c], c2->channel_rows[0][c] + n());
    }
};

TEST(TwoChannelSteps, LowBandPreClampMatchesTheDoubleReference) {
    StepRig r;
    Clip2Ch* c2 = r.c2;
    ASSERT_TRUE(c2 && c2->rate == 48000.0f);
    const int32_t n = r.n();
    c2->preclip_level = 0.5f;
    for (ChannelClipper* ch : c2->channel_clipper) ch->soft_clip_enable = false;
    const float f = 1500.0f;
    const clip_stereo::LowClampBins b = clip_stereo::LowClampBinsFor(n, 48000.0f, f);
    ASSERT_TRUE(b.run);
    for (bool fade_top : {false, true}) {
        SCOPED_TRACE(fade_top);
        r.load(0.9, 0.3);
        const std::vector<float> in[2] = {r.row(0), r.row(1)};
        ASSERT_TRUE(clip_stereo::LowBandPreClamp(*c2, c2->channel_rows[0], f, fade_top));
        const ChannelClipper* c0 = c2->channel_clipper[0];
        const double T = 0.5 * 32768.0;
        for (int32_t c = 0; c < 2; c++) {
            std::vector<double> x(in[c].begin(), in[c].end());
            const std::vector<Cplx> X = dft_bins(x, b.edge);
            std::vector<Cplx> Y(X.begin(), X.begin() + (fade_top ? b.edge : b.edge - b.width));
            if (fade_top)
                for (int32_t j = 0; j < b.width; j++) {
                    const double g = 1.0 - double(j + 1) / (b.width + 1);
                    Y[b.edge - b.width + j].re *= g;
                    Y[b.edge - b.width + j].im *= g;
                }
            std::vector<double> y = idft_bins(Y, n);
            for (int32_t i = 0; i < n; i++)
                y[i] = std::max(std::min(y[i], T * c0->clamp_upper * r.env[i]), -T * c0->clamp_lower * r.env[i]);
            const std::vector<Cplx> Yc = dft_bins(y, b.start + b.width);
            // Change of the block: bins below start take the clamped copy,
            // the next w bins blend towards it, nothing above moves.
            std::vector<Cplx> d(b.start + b.width);
            for (int32_t k = 0; k < b.start + b.width; k++) {
                const double q = k < b.start ? 1.0 : 1.0 - double(k - b.start + 1) / (b.width + 1);
                d[k].re = q * (Yc[k].re - X[k].re);
                d[k].im = q * (Yc[k].im - X[k].im);
            }
            const std::vector<double> delta = idft_bins(d, n);
            double err = 0.0, moved = 0.0;
            for (int32_t i = 0; i < n; i++) {
                err = std::max(err, std::fabs(double(c2->channel_rows[0][c][i]) - (x[i] + delta[i])));
                moved = std::max(moved, std::fabs(delta[i]));
            }
            EXPECT_GT(moved, 1000.0) << c;  // the low band was really clamped
            EXPECT_LT(err, 0.5) << c;       // float transforms against double
        }
    }
    // Edges that leave no room (start <= 0) or reach N/2: nothing changes.
    for (float edge : {900.0f, 23900.0f, -1.0f}) {
        r.load(0.9, 0.3);
        const std::vector<float> before = r.row(0);
        EXPECT_FALSE(clip_stereo::LowBandPreClamp(*c2, c2->channel_rows[0], edge, false)) << edge;
        EXPECT_EQ(r.row(0), before) << edge;
    }
}

TEST(TwoChannelSteps, ThreeBandCorrectionOpposesTheBassBelow220Hz) {
    StepRig r;
    Clip2Ch* c2 = r.c2;
    const int32_t n = r.n();
    c2->bass_killer_subtract[1] = 0.0f;
    // Strength 0: every correction sample is 0 and the blocks stay bit for bit.
    c2->prefilter_strength = 0.0f;
    r.load(0.7, 0.6);
    std::vector<float> before[2] = {r.row(0), r.row(1)};
    clip_stereo::ThreeBandCorrection(*c2, c2->channel_rows[0], r.spectrum.data());
    EXPECT_EQ(r.row(0), before[0]);
    EXPECT_EQ(r.row(1), before[1]);
    // Bass and highs that together overrun the ceiling: the correction sits
    // below 220 Hz and works against the bass; both forms agree.
    c2->prefilter_strength = 2.5f;
    std::vector<float> result[2];
    for (bool fast : {true, false}) {
        set_optimised_path(fast);
        r.load(0.7, 0.6);
        clip_stereo::ThreeBandCorrection(*c2, c2->channel_rows[0], r.spectrum.data());
        result[fast ? 0 : 1] = r.row(0);
    }
    set_optimised_path(true);
    ASSERT_EQ(result[0], result[1]);
    std::vector<double> change(n);
    double dot = 0.0, norm2 = 0.0;
    for (int32_t i = 0; i < n; i++) {
        change[i] = double(result[0][i]) - before[0][i];
        const double bass = std::sin(2 * M_PI * 187.5 * i / 48000.0);
        dot += change[i] * bass;
        norm2 += change[i] * change[i];
    }
    ASSERT_GT(norm2, 1.0);
    EXPECT_LT(dot, 0.0);
    const std::vector<Cplx> spec = dft_bins(change, n / 2);
    double low = 0.0, above = 0.0;
    const int32_t k300 = static_cast<int32_t>(300.0 * n / 48000.0);
    for (int32_t k = 0; k < n / 2; k++) (k < k300 ? low : above) += spec[k].re * spec[k].re + spec[k].im * spec[k].im;
    EXPECT_LT(above, 1e-6 * low);
}

TEST(TwoChannelSteps, WarmUpLeavesTheBlocksAndAllocatesNothing) {
    StepRig r(true);
    Clip2Ch* c2 = r.c2;
    ASSERT_TRUE(c2->quadrature_on);
    r.load(0.9, 0.5);
    const std::vector<float> before[2] = {r.row(0), r.row(1)};
    clip_stereo::WarmUpPasses(*c2, c2->channel_rows[0], c2->channel_rows[1], 3);
    const int64_t allocs = kvtest::allocation_count();
    clip_stereo::WarmUpPasses(*c2, c2->channel_rows[0], c2->channel_rows[1], 3);
    EXPECT_EQ(kvtest::allocation_count(), allocs);
    EXPECT_EQ(r.row(0), before[0]);
    EXPECT_EQ(r.row(1), before[1]);
    EXPECT_TRUE(c2->clip_mode);
    EXPECT_EQ(c2->vardek->pass_level_flag, 1);
}

TEST(TwoChannelSteps, ControlCurveIsCachedOnPointTenAndUseAreaFollowsTheHop) {
    Rig r;
    fill_stereo(r, 1.2f);
    const int32_t n = r.n();
    for (int32_t i = 0; i < n; i++) r.weights[i] = 1.0f + 0.25f * std::sin(i * 0.01f);
    r.block.hop = n / 4;
    r.settings.vardek_use_area = 0.7f;
    r.Run();
    Clip2Ch* c2 = inside(r.stage).clip2ch;
    ASSERT_TRUE(c2 && c2->vardek);
    const int32_t builds = c2->control_curve_builds;
    EXPECT_GE(builds, 1);
    std::vector<float> want(16 * n);
    clip_stereo::ControlCurveX16(r.weights.data(), n, want.data());
    for (int32_t i = 0; i < 16 * n; i++) ASSERT_EQ(c2->vardek->vardek_mask[i], want[i]) << i;
    EXPECT_NEAR(c2->vardek->mask_strength, 1.0 + (0.7 - 1.0) * 0.5, 1e-6);
    // Another point changes: the gains are kept (keyed on point 10).
    r.weights[3] = 9.0f;
    r.Run();
    EXPECT_EQ(c2->control_curve_builds, builds);
    EXPECT_EQ(c2->vardek->vardek_mask[3 * 16 + 8], want[3 * 16 + 8]);
    // Point 10 changes: rebuilt once, with the new points.
    r.weights[10] = 2.0f;
    r.Run();
    EXPECT_EQ(c2->control_curve_builds, builds + 1);
    EXPECT_EQ(c2->vardek->vardek_mask[3 * 16 + 8], 9.0f);
    EXPECT_EQ(c2->vardek->vardek_mask[10 * 16 + 8], 2.0f);
}

// Gap-protection / soft passes whose crossfade reference would come from the
// scratch spectra: they are made afresh whenever such a pass runs, so old
// scratch content never reaches the result (here with separate stages only).
TEST(TwoChannelSteps, SoftPassesNeverReadStaleEntrySpectra) {
    for (int32_t variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant);
        StepRig a, b;
        for (StepRig* r : {&a, &b}) {
            r->c2->highs_gap_stages = 0;
            r->c2->bass_gap_separate_stages = 2;
            r->c2->bass_gap_total_stages = 2;
            r->load(1.3, 0.6);
        }
        std::fill(b.c2->scratch_aux, b.c2->scratch_aux + 2 * kStride, 3.0e4f);
        int32_t sa, sb;
        if (variant == 0) {
            sa = a.c2->ProcessStereoB(a.spectrum.data(), false, 128, 512, 3, 0);
            sb = b.c2->ProcessStereoB(b.spectrum.data(), false, 128, 512, 3, 0);
        } else {
            sa = a.c2->ProcessStereoA(a.spectrum.data(), false, 128, 512, 4, 0, 4, 0.0f, 0.0f, false, false, false, false);
            sb = b.c2->ProcessStereoA(b.spectrum.data(), false, 128, 512, 4, 0, 4, 0.0f, 0.0f, false, false, false, false);
        }
        ASSERT_EQ(sa, sb);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < a.n(); i++) {
                ASSERT_EQ(a.c2->channel_rows[sa][c][i], b.c2->channel_rows[sb][c][i]) << c << " " << i;
                ASSERT_TRUE(std::isfinite(a.c2->channel_rows[sa][c][i]));
            }
    }
}

// Pass B with soft passes: they change the result, it stays finite and near
// the ceiling; a pass count at or below the first soft pass returns slot 0.
TEST(TwoChannelSteps, PassBSoftPassesRun) {
    StepRig with, without;
    for (StepRig* r : {&with, &without}) {
        r->c2->highs_gap_stages = r == &with ? 3 : 0;
        r->c2->bass_gap_separate_stages = 0;
        r->c2->bass_gap_total_stages = 1;
        r->c2->highs_gap_method = 2;
        r->c2->prefilter_mode = 1;
        r->c2->prefilter_strength = 2.5f;
        r->c2->preclip_on = true;
        r->load(1.3, 0.6);
    }
    const int32_t sw = with.c2->ProcessStereoB(with.spectrum.data(), false, 128, 512, 3, 0);
    const int32_t so = without.c2->ProcessStereoB(without.spectrum.data(), false, 128, 512, 3, 0);
    double diff = 0.0, peak = 0.0;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < with.n(); i++) {
            const float v = with.c2->channel_rows[sw][c][i];
            ASSERT_TRUE(std::isfinite(v));
            diff = std::max(diff, std::fabs(double(v) - without.c2->channel_rows[so][c][i]));
            if (i >= with.n() / 8 && i < with.n() - with.n() / 8) peak = std::max(peak, std::fabs(double(v)));
        }
    EXPECT_GT(diff, 1.0);
    EXPECT_LT(peak / 32768.0, 1.2);
    with.load(1.3, 0.6);
    const std::vector<float> before = with.row(0);
    EXPECT_EQ(with.c2->ProcessStereoB(with.spectrum.data(), false, 128, 512, -3, 0), 0);
    EXPECT_EQ(with.row(0), before);
}

// Bins 0 .. n/2 of a real block in double (tables of cos/sin by index).
struct DftTables {
    std::vector<double> c, s;
    explicit DftTables(int32_t n) : c(n), s(n) {
        for (int32_t i = 0; i < n; i++) {
            c[i] = std::cos(2 * M_PI * i / n);
            s[i] = std::sin(2 * M_PI * i / n);
        }
    }
    std::vector<Cplx> forward(const float* x, int32_t n) const {
        std::vector<Cplx> X(n / 2 + 1);
        for (int32_t k = 0; k <= n / 2; k++)
            for (int32_t i = 0; i < n; i++) {
                const int32_t m = static_cast<int32_t>((int64_t(k) * i) % n);
                X[k].re += x[i] * c[m];
                X[k].im -= x[i] * s[m];
            }
        return X;
    }
    std::vector<double> inverse(const std::vector<Cplx>& X, int32_t n) const {
        std::vector<double> x(n, 0.0);
        for (int32_t k = 0; k <= n / 2; k++) {
            const double w = (k == 0 || k == n / 2 ? 1.0 : 2.0) / n;
            for (int32_t i = 0; i < n; i++) {
                const int32_t m = static_cast<int32_t>((int64_t(k) * i) % n);
                x[i] += w * (X[k].re * c[m] - (k == n / 2 ? 0.0 : X[k].im * s[m]));
            }
        }
        return x;
    }
};

// Pass B's dry blend (prioritize_mids): after main pass 0 every bin becomes
// (1 - w) S + w D, S the pass result and D the copy taken at the start of the
// pass, w the emphasis weights. Checked in double against a run without the
// blend (S) and the block before the pass (D), one fresh rig per case.
TEST(TwoChannelSteps, PassBDryBlendFollowsTheWeightedFormula) {
    auto prepare = [](StepRig& r) {
        r.c2->highs_gap_stages = 0;
        r.c2->bass_gap_separate_stages = 0;
        r.c2->channel_clipper[0]->asymptotic_clip_level = 0.0f;
        r.load(1.3, 0.6);
    };
    StepRig base;
    prepare(base);
    const int32_t n = base.n(), h = n / 2;
    const std::vector<float> dry[2] = {base.row(0), base.row(1)};
    base.c2->prioritize_mids = false;
    const int32_t sb = base.c2->ProcessStereoB(base.spectrum.data(), false, 128, 512, 1, 0);
    const DftTables dft(n);
    std::vector<Cplx> S[2], D[2];
    for (int32_t c = 0; c < 2; c++) {
        S[c] = dft.forward(base.c2->channel_rows[sb][c], n);
        D[c] = dft.forward(dry[c].data(), n);
    }
    const int32_t k1k = static_cast<int32_t>(1000.0 * n / 48000.0);
    const struct {
        const char* name;
        bool curve;
        std::function<double(int32_t)> w;
    } cases[] = {
        {"no curve: pass result kept", false, [](int32_t) { return 0.0; }},
        {"all zero", true, [](int32_t) { return 0.0; }},
        {"all one: the dry block back", true, [](int32_t) { return 1.0; }},
        {"rising ramp", true, [h](int32_t k) { return double(k) / h; }},
        {"mids kept below 1 kHz", true, [k1k](int32_t k) { return k < k1k ? 0.85 : 0.1; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        StepRig r;
        prepare(r);
        std::vector<float> weights(h + 1);
        for (int32_t k = 0; k <= h; k++) weights[k] = static_cast<float>(tc.w(k));
        r.c2->prioritize_mids = true;
        r.c2->emphasis_curve = tc.curve ? weights.data() : nullptr;
        const int32_t s = r.c2->ProcessStereoB(r.spectrum.data(), false, 128, 512, 1, 0);
        ASSERT_EQ(s, sb);
        for (int32_t c = 0; c < 2; c++) {
            std::vector<Cplx> Y(h + 1);
            for (int32_t k = 0; k <= h; k++) {
                const double w = weights[k];
                Y[k].re = (1.0 - w) * S[c][k].re + w * D[c][k].re;
                Y[k].im = (1.0 - w) * S[c][k].im + w * D[c][k].im;
            }
            const std::vector<double> want = dft.inverse(Y, n);
            double err = 0.0, moved = 0.0;
            for (int32_t i = 0; i < n; i++) {
                const double got = r.c2->channel_rows[s][c][i];
                ASSERT_TRUE(std::isfinite(got));
                err = std::max(err, std::fabs(got - want[i]));
                moved = std::max(moved, std::fabs(want[i] - base.c2->channel_rows[sb][c][i]));
            }
            EXPECT_LT(err, 0.5) << c;  // float transforms against double
            if (tc.curve && *std::max_element(weights.begin(), weights.end()) > 0.0f) {
                EXPECT_GT(moved, 100.0) << c;  // the blend did something
            }
        }
    }
}

// The mask pass measures on schedule form A when the pass-level table switch
// (mirror_trick) is set and on form B when it is clear: the switch reaches the
// mask pass from the stage's set-up and from every joint pass.
TEST(TwoChannelSteps, MaskScheduleFormFollowsThePassLevelTableSwitch) {
    const struct {
        int32_t legacy_mode;
        int32_t mirror_setting;
        bool want;
    } stage_cases[] = {{0, 0, true}, {1, 0, false}, {1, 1, true}};
    for (const auto& tc : stage_cases) {
        Rig r;
        r.settings.bass_clipping_delay_legacy_mode = tc.legacy_mode;
        r.settings.new_clip_method_mirror_drel = tc.mirror_setting;
        fill_stereo(r, 0.8f);
        r.Run();
        const Clip2Ch* c2 = inside(r.stage).clip2ch;
        ASSERT_TRUE(c2 && c2->vardek);
        EXPECT_EQ(c2->mirror_trick, tc.want) << tc.legacy_mode << " " << tc.mirror_setting;
        EXPECT_EQ(c2->vardek->use_pass_level_table, tc.want ? 1 : 0) << tc.legacy_mode << " " << tc.mirror_setting;
    }

    // With the compact analysis only the scheduled passes measure: a pass that
    // form A schedules and form B does not writes the mask levels only under
    // form A.
    const int32_t K = 8;
    for (bool form_a : {true, false}) {
        SCOPED_TRACE(form_a);
        StepRig r;
        Clip2Ch* c2 = r.c2;
        c2->mirror_trick = form_a;
        c2->highs_gap_stages = 0;
        c2->bass_gap_separate_stages = 0;
        r.load(1.3, 0.6);
        c2->ProcessStereoB(r.spectrum.data(), false, 128, 512, K, 0);
        VardekState& v = *c2->vardek;
        EXPECT_EQ(v.use_pass_level_table, form_a ? 1 : 0);
        const int32_t L = v.plain_pass_limit;
        const int32_t S = r.settings.vardek_audioquality;
        int32_t pass = -1;
        for (int32_t p = L; p < K && pass < 0; p++)
            if (vardek::Schedule(true, S, p, K, L, true).measure && !vardek::Schedule(false, S, p, K, L, true).measure)
                pass = p;
        ASSERT_GE(pass, 0) << "no pass tells the forms apart (L " << L << ")";
        v.vardek_compact_mode = 1;
        std::fill(v.mask_levels, v.mask_levels + 2 * kVardekLevelStride, -7.0f);
        r.load(1.3, 0.6);
        c2->RunVardekClipPass(c2->channel_rows[0], c2->stereo_env, 2, pass, K, 1, 0, 8192.0f, 0.5f, 1.0f, 0);
        int32_t written = 0;
        for (int32_t i = 0; i < 2 * kVardekLevelStride; i++) written += v.mask_levels[i] != -7.0f;
        if (form_a) {
            EXPECT_GT(written, 0);
        } else {
            EXPECT_EQ(written, 0);
        }
    }
}

// The whole road with every new step in use (reduced ceiling: mask passes
// reading the control-curve gains, use-area weight below 1, quadrature
// warm-up, three-band correction and pre-clamp in the gap-protection passes):
// held at the ceiling, threaded equal to inline, no allocation per block.
TEST(TwoChannelRoad, AllJointStepsOnStayNearTheCeiling) {
    Rig inline_rig, threaded_rig;
    kvtest::ThreadJobs jobs;
    threaded_rig.call.channel_jobs = &jobs;
    inline_rig.params.threaded = false;
    for (Rig* r : {&inline_rig, &threaded_rig}) {
        r->settings.clipper_new_highs_gap_protection_prefilter_on = 1;
        r->settings.clipper_new_highs_gap_protection_prefilter_strength = 2.5f;
        r->settings.composite_add_quadrature = 1;
        r->block.hop = r->n() / 2;
        r->params.reduced_ceiling = true;
        for (int32_t i = 0; i < r->n(); i++) r->weights[i] = 1.0f + 0.1f * std::cos(i * 0.003f);
        fill_stereo(*r, 1.6f);
        for (int32_t b = 0; b < 2; b++) r->Run();
    }
    const int64_t before = kvtest::allocation_count();
    inline_rig.Run();
    EXPECT_EQ(kvtest::allocation_count(), before);
    threaded_rig.Run();
    const Clip2Ch* c2 = inside(inline_rig.stage).clip2ch;
    EXPECT_TRUE(c2->quadrature_on);
    EXPECT_LT(c2->vardek->mask_strength, 1.0f);
    EXPECT_GT(c2->highs_gap_stages, 0);
    const Peaks p = measure(inline_rig);
    std::printf("all joint steps: sample peak %.4f, 4x true peak %.4f, composite peak %.4f (ceiling 1)\n",
                p.sample / 32768.0, p.true_peak / 32768.0, p.composite / 32768.0);
    EXPECT_LT(p.sample / 32768.0, 1.10);
    EXPECT_LT(p.true_peak / 32768.0, 1.15);
    EXPECT_LT(p.composite / 32768.0, 1.15);
    EXPECT_GT(p.sample / 32768.0, 0.5);
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < inline_rig.n(); i++) {
            ASSERT_TRUE(std::isfinite(inline_rig.output[ch * kStride + i]));
            ASSERT_EQ(inline_rig.output[ch * kStride + i], threaded_rig.output[ch * kStride + i]) << ch << " " << i;
        }
}

}  // namespace
