// The two-channel road of the final clipper: the pass tables and schedules,
// the upper-band shape ramps, and the whole road through Clip2ChStage::Process
// on stereo material (sample peak, 4x true peak and FM composite peak checked
// with FFTW), threaded and inline, without allocation.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/stereo_passes.h"
#include "modules/mpx/nimbrel_feed.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kStride = kClipChannelStride;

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
        call.two_channel_request = true;
        call.feed = feed.get();
    }
    int32_t n() const { return 1 << block.order; }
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
    for (int32_t b = 0; b < 3; b++) r.stage->Process(r.call);
    ASSERT_TRUE(r.stage->stereo_done);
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
    const Clip2Ch* c2 = r.stage->clip2ch;
    EXPECT_EQ(c2->pair_count_run, clip_stereo::PairSchedule(c2->gap_protection_mode, c2->gap_full_quality, counts, 8));
}

TEST(TwoChannelRoad, ChannelThreadOnAndOffGiveTheSameOutput) {
    Rig inline_rig, threaded_rig;
    fill_stereo(inline_rig, 1.4f);
    fill_stereo(threaded_rig, 1.4f);
    kvtest::ThreadJobs jobs;
    threaded_rig.call.channel_jobs = &jobs;
    inline_rig.stage->threaded = false;
    for (int32_t b = 0; b < 2; b++) {
        inline_rig.stage->Process(inline_rig.call);
        threaded_rig.stage->Process(threaded_rig.call);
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
        r.stage->Process(r.call);
        const int64_t before = kvtest::allocation_count();
        r.stage->Process(r.call);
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
        stage->Process(call);
        c2 = stage->clip2ch;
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
        inline_rig.stage->threaded = false;
        for (Rig* r : {&inline_rig, &threaded_rig}) {
            r->settings.clipper_new_highs_gap_protection = 0;
            r->settings.clipper_highs_gap_protection_always = c.always;
            r->settings.clipper_highs_gap_protection_always_hq = c.always_hq;
            r->stage->gap_full_quality = c.full;
            fill_stereo(*r, 1.6f);
            for (int32_t b = 0; b < 2; b++) r->stage->Process(r->call);
        }
        const Clip2Ch* c2 = threaded_rig.stage->clip2ch;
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
    r.stage->Process(r.call);
    Clip2Ch* c2 = r.stage->clip2ch;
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

}  // namespace
