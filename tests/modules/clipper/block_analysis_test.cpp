// Block analysis of the final clipper: geometry outputs, cached windows and
// curves, spectra (checked against FFTW), limit envelopes and the airy-highs
// smoothing.
#include "modules/clipper/block_analysis.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "support/allocation_counter.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/limit_envelopes.h"
#include "runtime/simd4.h"

using namespace clip_analysis;

namespace {

constexpr float kFs = 48000.0f;

// FFTW reference spectrum of n real samples (bins 0 .. n/2).
std::vector<std::complex<double>> reference_spectrum(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<std::complex<double>> r(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) r[k] = {out[k][0], out[k][1]};
    return r;
}

std::vector<float> noise_block(int32_t n, float amp, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

struct ClipperDeleter {
    void operator()(ChannelClipper* c) const { delete c; }
};

// A channel clipper set to a neutral analysis: flat allowance curves, no
// controlled distortion, no smoothing, no bass shape, no highs weighting.
class BlockAnalysis : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        c.reset(ChannelClipper::Create(nullptr, nullptr));
        ASSERT_NE(c, nullptr);
        bass_buf.assign(16384, 0.0f);
        c->bassshape_buf = bass_buf.data();
        Configure(12);
        spectrum.assign(kClipBlockFloats, 0.0f);
    }

    void Configure(int32_t order) {
        c->SetSizeFields(order);
        c->rate = kFs;
        c->clip_quality = 3;
        c->small_overlap_lq = false;
        c->reps_shift = 8;
        c->reps_mask = 256;
        c->prelimiter_bands = 8;
        c->dirty_bass_protection = c->allow_more_distortion = c->allow_more_distortion_highs = 0.0f;
        c->sparkling_highs_on = false;
        c->big_filter_highs_distortion = 0.0f;
        c->tone_purity_vs_punch = 0.0f;
        c->smallfilter = true;
        c->controlled_distortion = false;
        c->controlled_distortion_curve = nullptr;
        c->disable_distortion_on_tones = false;
        c->disable_distortion_on_little_highs = false;
        c->density_off = false;
        c->legacy_mode = 0;
        c->sparkling_highs_multiplier = 1.0f;
        c->small_filter_minimum_spread = 1.0f;
        for (float& v : c->time_spread_and_airy) v = 0.0f;
        c->airy_highs_tone_sensitivity = 1.0f;
        c->airy_highs_safety_limiter = 1.0f;
        c->bassshape_strength = 0.0f;
        c->even_harmonics_on = false;
        c->top_cut_on = false;
        c->top_cut_hz = 0;
        c->direct_short = false;
        c->sand_filter_width = 1000.0f;
        c->sand_filter_threshold = 0.5f;
        c->sloppy_followup = 1.0f;
    }

    void Analyse(const std::vector<float>& block) { Analyse(block, block); }
    void Analyse(const std::vector<float>& block, const std::vector<float>& level) {
        c->AnalyseBlock(spectrum.data(), block.data(), level.data(), &mid_overlap, &short_overlap, &pass_count,
                        &pass_level, &energy);
    }

    std::unique_ptr<ChannelClipper, ClipperDeleter> c;
    std::vector<float> bass_buf;
    std::vector<float> spectrum;
    int32_t mid_overlap = -1, short_overlap = -1, pass_count = -1, pass_level = -1;
    float energy = -1.0f;
};

TEST_F(BlockAnalysis, PassGeometryFollowsClipQuality) {
    struct Case {
        int32_t quality, count, level;
        bool deep;
    };
    const Case cases[] = {{-4, 2, 1, false}, {0, 2, 1, false}, {1, 3, 2, false}, {2, 4, 3, false},
                          {3, 5, 3, false},  {4, 6, 4, false}, {5, 7, 4, false}, {6, 8, 0, true},
                          {10, 12, 0, true}};
    const std::vector<float> block(4096, 0.0f);
    for (const Case& k : cases) {
        c->clip_quality = k.quality;
        Analyse(block);
        EXPECT_EQ(pass_count, k.count) << k.quality;
        EXPECT_EQ(pass_level, k.level) << k.quality;
        EXPECT_EQ(c->deep_passes, k.deep) << k.quality;
        EXPECT_EQ(mid_overlap, 512);
        // The closing record mirrors the outputs.
        EXPECT_EQ(c->last_pass_count, k.count);
        EXPECT_EQ(c->last_pass_level, static_cast<float>(k.level));
        EXPECT_EQ(c->last_mid_overlap, 512);
        EXPECT_EQ(c->last_short_overlap, short_overlap);
        EXPECT_EQ(c->last_energy, energy);
    }
}

TEST_F(BlockAnalysis, ShortOverlapBySettingsAndOrder) {
    struct Case {
        bool lq;
        int32_t order, overlap;
    };
    const Case cases[] = {{true, 10, 64}, {true, 11, 32}, {true, 12, 64}, {true, 9, 128},
                          {false, 11, 128}, {false, 12, 128}};
    for (const Case& k : cases) {
        Configure(k.order);
        c->small_overlap_lq = k.lq;
        Analyse(std::vector<float>(1 << k.order, 0.0f));
        EXPECT_EQ(short_overlap, k.overlap) << k.order << " " << k.lq;
    }
}

TEST_F(BlockAnalysis, SilentLevelBlockEnergyIsExact) {
    Analyse(noise_block(4096, 1000.0f, 3), std::vector<float>(4096, 0.0f));
    EXPECT_EQ(energy, 0.1f);
    const std::vector<float> dc(4096, 2.0f);
    Analyse(dc);
    EXPECT_FLOAT_EQ(energy, 0.1f + 4096.0f * 4.0f);
}

TEST_F(BlockAnalysis, SpectrumMatchesFftw) {
    for (int32_t order : {7, 10, 12}) {
        Configure(order);
        const int32_t n = 1 << order;
        const std::vector<float> x = noise_block(n, 20000.0f, 11 + order);
        Analyse(x);
        const auto ref = reference_spectrum(x.data(), n);
        // Sub-block transforms reuse the start of the spectrum buffer: at order
        // 12 (1024-point sub-blocks) bins from 513 on still hold the long spectrum.
        const int32_t first = order == 12 ? 513 : (order > 9 ? 129 : 0);
        double peak = 0.0;
        for (const auto& z : ref) peak = std::max(peak, std::abs(z));
        for (int32_t k = first; k <= n / 2; k++) {
            ASSERT_NEAR(spectrum[2 * k], ref[k].real(), 1e-5 * peak) << order << " bin " << k;
            ASSERT_NEAR(spectrum[2 * k + 1], ref[k].imag(), 1e-5 * peak) << order << " bin " << k;
        }
        // Flat curves: the whole-block limit is each bin's magnitude + 1e-8.
        for (int32_t k = 0; k <= n / 2; k++) {
            const float want = static_cast<float>(std::abs(ref[k])) + 1e-8f;
            ASSERT_NEAR(c->bin_limit[2 * k], want, 1e-5 * peak) << order << " bin " << k;
            ASSERT_EQ(c->bin_limit[2 * k], c->bin_limit[2 * k + 1]);
        }
    }
}

TEST_F(BlockAnalysis, SilentBlockLimitsAreTheFloor) {
    Analyse(std::vector<float>(4096, 0.0f));
    for (int32_t i = 0; i < 4098; i++) ASSERT_EQ(c->bin_limit[i], 1e-8f) << i;
}

TEST_F(BlockAnalysis, ShortSubBlockEnvelopeMatchesFftw) {
    // direct_short with spread factor 0: the envelope is 2|bin| + 1e-8 of the
    // windowed sub-block, the top bin 0.
    Configure(11);
    c->direct_short = true;
    c->density_off = true;
    c->sparkling_highs_multiplier = 0.0f;
    const int32_t n = 2048, s = 256, q = 128;
    const std::vector<float> x = noise_block(n, 10000.0f, 5);
    Analyse(x);
    ASSERT_EQ(short_overlap, q);
    for (int32_t slot : {0, 3, ShortSlotCount(n, s, q) - 1}) {
        const int32_t p = slot * (s - q);
        std::vector<float> frame(x.begin() + p, x.begin() + p + s);
        for (int32_t i = 0; i < q; i++) {
            if (p >= 1) frame[i] *= c->short_window[i];
            if (p < n - s) frame[s - q + i] *= c->short_window[s - q + i];
        }
        const auto ref = reference_spectrum(frame.data(), s);
        for (int32_t j = 0; j < s / 2; j++) {
            const float want = 2.0f * static_cast<float>(std::abs(ref[j])) + 1e-8f;
            ASSERT_NEAR(c->ShortLimitRow(slot)[2 * j], want, 2e-5f * want + 1e-3f) << slot << " " << j;
        }
        EXPECT_EQ(c->ShortLimitRow(slot)[s], 0.0f);
    }
}

// The sub-block spread (both chains side by side, the ratios of a power-of-two
// size as products) against the upward and then the downward spread written
// out one after the other, bit for bit: power-of-two and other sizes, the top
// cut anywhere from none to past the end, spread factors that carry far or
// hardly at all, and magnitudes with zeros, infinities and NaN.
TEST(SubBlockSpread, GivesTheBitsOfTheTwoSpreadsInTurn) {
    auto reference = [](const std::vector<float>& a, std::vector<float>& env, int32_t n, int32_t s, float g,
                        int32_t top) {
        const float fs = static_cast<float>(s);
        float e = std::max(a[0], 0.0f);
        env[0] = e;
        for (int32_t j = 1; j <= n; j++) {
            e = std::max(a[j], g * (static_cast<float>(j - 1) / fs) * e);
            env[2 * j] = e;
        }
        env[2 * n] = 0.0f;
        if (top < 1) return;
        float d = std::max(a[top - 1], g * (static_cast<float>(n + 1) / fs) * a[top]);
        env[2 * (top - 1)] = std::min(env[2 * (top - 1)], d);
        for (int32_t j = top - 2; j >= 0; j--) {
            d = std::max(a[j], g * (static_cast<float>(j + 1) / fs) * d);
            env[2 * j] = std::min(env[2 * j], d);
        }
    };
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> level(0.0f, 3000.0f);
    std::uniform_int_distribution<int> pick(0, 40);
    int32_t rounds = 0;
    for (int32_t s : {64, 256, 1024, 96, 384}) {
        const int32_t n = s / 2;
        for (int32_t top : {n, n - 1, n / 2, 7, 2, 1, 0, -5}) {
            for (float g : {0.05f, 1.0f, 2.5f, 40.0f}) {
                std::vector<float> a(n + 1);
                for (float& v : a) {
                    const int p = pick(rng);
                    v = p == 0 ? 0.0f : p == 1 ? std::numeric_limits<float>::infinity()
                                         : p == 2 && rounds % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                                     : level(rng);
                }
                std::vector<float> want(2 * (n + 1), -7.0f), got(2 * (n + 1), -7.0f);
                reference(a, want, n, s, g, top);
                SpreadEnvelope(a.data(), got.data(), n, s, g, top);
                for (int32_t k = 0; k <= n; k++) {
                    ASSERT_EQ(std::memcmp(&want[2 * k], &got[2 * k], sizeof(float)), 0)
                        << "s " << s << " top " << top << " g " << g << " bin " << k;
                    if (k < top) {
                        ASSERT_EQ(std::memcmp(&got[2 * k], &got[2 * k + 1], sizeof(float)), 0) << k;
                    }
                }
                rounds++;
            }
        }
    }
}

TEST_F(BlockAnalysis, SlotCountsOfSubBlocks) {
    EXPECT_EQ(ShortSlotCount(4096, 256, 128), 31);
    EXPECT_EQ(ShortSlotCount(8192, 128, 64), 127);
    EXPECT_EQ(MidSlotCount(4096), 7);
    EXPECT_EQ(MidSlotCount(8192), 15);
    // Rows beyond the block's count keep their earlier contents (-1 when built)
    // and are not written (nor paged in) until a framing reaches them.
    Analyse(noise_block(4096, 5000.0f, 9));
    EXPECT_EQ(c->short_rows_ready, 31);
    EXPECT_EQ(c->mid_rows_ready, 7);
    EXPECT_EQ(c->short_limits[31][0], 0.0f);
    for (int32_t r = 0; r < 31; r++) EXPECT_NE(c->ShortLimitRow(r)[0], -1.0f) << r;
    EXPECT_EQ(c->ShortLimitRow(31)[0], -1.0f);
    EXPECT_EQ(c->ShortLimitRow(kClipShortLimitRows - 1)[kClipShortLimitRow - 1], -1.0f);
    for (int32_t r = 0; r < 7; r++) EXPECT_NE(c->MidLimitRow(r)[0], -1.0f) << r;
    EXPECT_EQ(c->MidLimitRow(7)[0], -1.0f);
    // A reset makes every row read -1.0 again, the ones written before too.
    c->ChannelClipperBase::Init();
    c->Init();
    for (int32_t r : {0, 30, 31}) EXPECT_EQ(c->ShortLimitRow(r)[0], -1.0f) << r;
    for (int32_t r : {0, 6}) EXPECT_EQ(c->MidLimitRow(r)[5], -1.0f) << r;
}

TEST_F(BlockAnalysis, TopCutAtZeroClearsAllButDc) {
    c->top_cut_on = true;
    c->top_cut_hz = 0;
    Analyse(noise_block(4096, 5000.0f, 2));
    EXPECT_GT(c->bin_limit[0], 0.0f);
    for (int32_t i = 2; i < 4098; i++) ASSERT_EQ(c->bin_limit[i], 0.0f) << i;
    // A negative cut writes nothing below the envelope's start.
    c->top_cut_hz = -500;
    Analyse(noise_block(4096, 5000.0f, 2));
    EXPECT_GT(c->bin_limit[0], 0.0f);
}

TEST_F(BlockAnalysis, HostileBlocksGiveFiniteTables) {
    const int32_t n = 4096;
    std::vector<std::vector<float>> blocks;
    blocks.emplace_back(n, 0.0f);
    blocks.emplace_back(n, 32768.0f);
    std::vector<float> square(n);
    for (int32_t i = 0; i < n; i++) square[i] = (i / 16) % 2 ? 32768.0f : -32768.0f;
    blocks.push_back(square);
    std::vector<float> bad = noise_block(n, 30000.0f, 4);
    bad[17] = std::numeric_limits<float>::quiet_NaN();
    bad[900] = std::numeric_limits<float>::infinity();
    blocks.push_back(bad);
    // Every feature on, so every step sees the block.
    std::vector<float> curve(n / 2 + 1, 0.5f);
    c->controlled_distortion = true;
    c->controlled_distortion_curve = curve.data();
    c->controlled_distortion_sensitivity = 1.0f;
    c->controlled_distortion_threshold = 0.8f;
    c->bassshape_strength = 1.0f;
    c->even_harmonics_on = true;
    c->even_upto_start = 1000.0f;
    c->even_upto_end = 3000.0f;
    c->even_multiply = 0.5f;
    c->even_limit = 2.0f;
    c->time_spread_and_airy[2] = c->time_spread_and_airy[3] = 1.0f;
    c->disable_distortion_on_tones = c->disable_distortion_on_little_highs = true;
    c->sparkling_highs_on = true;
    for (int32_t fs : {32000, 48000, 192000}) {
        c->rate = static_cast<float>(fs);
        for (const auto& b : blocks) {
            Analyse(b);
            ASSERT_TRUE(std::isfinite(energy));
            for (int32_t i = 0; i < n + 2; i++) ASSERT_TRUE(std::isfinite(c->bin_limit[i])) << fs << " " << i;
            for (int32_t r = 0; r < 31; r++)
                for (int32_t i = 0; i < 258; i++) ASSERT_TRUE(std::isfinite(c->ShortLimitRow(r)[i])) << r << " " << i;
            for (int32_t r = 0; r < 7; r++)
                for (int32_t i = 0; i < 1026; i++) ASSERT_TRUE(std::isfinite(c->MidLimitRow(r)[i])) << r << " " << i;
            for (int32_t k = 0; k <= n / 2; k++) ASSERT_TRUE(std::isfinite(c->distortion_gain[k]));
        }
    }
}

TEST(FiniteOrZero, CopiesFiniteBitsAndZeroesTheRestOnBothPaths) {
    // 21 values: eight-lane runs and a tail; -0, a denormal and the largest
    // float are copied bit for bit, infinities and NaNs become +0.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float in[21] = {1.5f, -0.0f, inf, 1e-42f, -inf, nan, std::numeric_limits<float>::max(), -3.0f,
                          0.0f, nan, 7.0f, -inf, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, inf, -1e-42f, nan, 9.0f};
    float want[21];
    for (int32_t i = 0; i < 21; i++) want[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
    const bool saved = optimised_path();
    for (bool fast : {false, true}) {
        set_optimised_path(fast);
        float out[21];
        std::fill(out, out + 21, -1.0f);
        simd4_finite_or_zero(out, in, 21);
        EXPECT_EQ(std::memcmp(out, want, sizeof out), 0) << (fast ? "optimised" : "plain");
    }
    set_optimised_path(saved);
}

TEST_F(BlockAnalysis, NoAllocationPerBlock) {
    const std::vector<float> x = noise_block(4096, 10000.0f, 8);
    c->bassshape_strength = 1.0f;
    c->time_spread_and_airy[2] = c->time_spread_and_airy[3] = 1.0f;
    Analyse(x);
    const int64_t before = kvtest::allocation_count();
    for (int i = 0; i < 3; i++) Analyse(x);
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// Sentinels in the cached tables show which were rebuilt by a call.
TEST_F(BlockAnalysis, CachesRebuildOnlyWhenKeysChange) {
    const std::vector<float> x = noise_block(4096, 1000.0f, 1);
    Analyse(x);
    auto poison = [&] {
        c->short_window[0] = c->long_window[0] = c->mid_window[0] = -7.0f;
        c->allowance_curve[0] = c->allowance_curve_short[0] = c->allowance_curve_1024[0] = -7.0f;
    };
    poison();
    Analyse(x);  // same keys: nothing rebuilt
    EXPECT_EQ(c->short_window[0], -7.0f);
    EXPECT_EQ(c->long_window[0], -7.0f);
    EXPECT_EQ(c->mid_window[0], -7.0f);
    EXPECT_EQ(c->allowance_curve[0], -7.0f);

    c->allow_more_distortion_highs = 0.25f;  // curves only
    Analyse(x);
    EXPECT_EQ(c->short_window[0], -7.0f);
    EXPECT_EQ(c->long_window[0], -7.0f);
    EXPECT_EQ(c->mid_window[0], -7.0f);
    EXPECT_EQ(c->allowance_curve[0], 1.0f);
    EXPECT_EQ(c->allowance_curve_short[0], 1.0f);
    EXPECT_EQ(c->allowance_curve_1024[0], 1.0f);

    poison();
    c->prelimiter_bands = 10;  // short and long windows and all curves, not mid_window
    Analyse(x);
    EXPECT_NE(c->short_window[0], -7.0f);
    EXPECT_NE(c->long_window[0], -7.0f);
    EXPECT_EQ(c->mid_window[0], -7.0f);
    EXPECT_EQ(c->allowance_curve[0], 1.0f);
    EXPECT_EQ(c->allowance_curve_short[0], 1.0f);
    EXPECT_EQ(c->allowance_curve_1024[0], 1.0f);
    // long_window: square root of a 1,024-point window, zero beyond.
    EXPECT_GT(c->long_window[512], 0.99f);
    EXPECT_EQ(c->long_window[1024], 0.0f);
    EXPECT_EQ(c->long_window[4095], 0.0f);
    // Windows are square roots of complementary windows: w^2 rising + falling = 1.
    for (int32_t i = 0; i < 128; i++)
        EXPECT_NEAR(c->short_window[i] * c->short_window[i] + c->short_window[128 + i] * c->short_window[128 + i],
                    1.0f, 1e-5f);
}

TEST_F(BlockAnalysis, DistortionGainTablesFollowCurveAndFlags) {
    std::vector<float> curve(2049);
    for (int32_t k = 0; k <= 2048; k++) curve[k] = 0.001f * static_cast<float>(k % 97);
    c->controlled_distortion = true;
    c->controlled_distortion_curve = curve.data();
    c->controlled_distortion_sensitivity = 0.0f;
    const std::vector<float> x = noise_block(4096, 1000.0f, 6);
    Analyse(x);
    for (int32_t k = 0; k <= 2048; k++) ASSERT_EQ(c->distortion_gain[k], 1.0f + curve[k]) << k;
    for (int32_t k = 0; k <= 128; k++) ASSERT_EQ(c->distortion_gain_short[k], 1.0f + curve[16 * k]) << k;
    for (int32_t k = 0; k <= 512; k++) ASSERT_EQ(c->distortion_gain_1024[k], 1.0f + curve[4 * k]) << k;
    EXPECT_FALSE(c->curve_changed);
    c->distortion_gain[5] = -3.0f;  // untouched while nothing changes
    Analyse(x);
    EXPECT_EQ(c->distortion_gain[5], -3.0f);
    c->curve_changed = true;  // the owner forces a rebuild
    Analyse(x);
    EXPECT_EQ(c->distortion_gain[5], 1.0f + curve[5]);
    EXPECT_FALSE(c->curve_changed);
    c->controlled_distortion = false;  // all three tables to 1.0, once
    Analyse(x);
    EXPECT_EQ(c->distortion_gain[5], 1.0f);
    EXPECT_EQ(c->distortion_gain_short[100], 1.0f);
    EXPECT_EQ(c->distortion_gain_1024[500], 1.0f);
    c->distortion_gain[5] = -3.0f;
    Analyse(x);
    EXPECT_EQ(c->distortion_gain[5], -3.0f);
}

TEST_F(BlockAnalysis, TonalPeakLowersItsDistortionGain) {
    const int32_t n = 4096;
    std::vector<float> curve(n / 2 + 1, 1.0f);
    c->controlled_distortion = true;
    c->controlled_distortion_curve = curve.data();
    c->controlled_distortion_sensitivity = 1.0f;
    c->controlled_distortion_threshold = 1.0f;
    std::vector<float> x = noise_block(n, 100.0f, 12);
    const int32_t k0 = 200;  // about 2.3 kHz, on a bin
    for (int32_t i = 0; i < n; i++) x[i] += 20000.0f * std::sin(2.0 * M_PI * k0 * i / n);
    Analyse(x);
    EXPECT_GT(c->tonality[k0], 10.0f);
    EXPECT_LT(c->distortion_gain[k0], 1.1f);
    // Noise-like bins keep most of the curve (weight 1 - tonality, about 0.85).
    for (int32_t k : {600, 1000, 1500}) EXPECT_GT(c->distortion_gain[k], 1.7f) << k;
    // The tone's own bin and its inner neighbours stay close to gain 1.
    for (int32_t k = k0 - 2; k <= k0 + 2; k++) EXPECT_LT(c->distortion_gain[k], 1.2f) << k;
}

TEST_F(BlockAnalysis, EvenHarmonicsNeutralSettingsChangeNothing) {
    const std::vector<float> x = noise_block(4096, 8000.0f, 13);
    Analyse(x);
    const std::vector<float> plain(c->bin_limit, c->bin_limit + 4098);
    c->even_harmonics_on = true;
    c->even_upto_start = 2000.0f;
    c->even_upto_end = 6000.0f;
    c->even_multiply = 0.0f;
    c->even_limit = 3.0f;
    Analyse(x);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), c->bin_limit));
    c->even_multiply = 2.0f;
    c->even_limit = 1.0f;
    Analyse(x);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), c->bin_limit));
    c->even_limit = 1.5f;  // now it raises, within the limit
    Analyse(x);
    bool raised = false;
    for (int32_t i = 0; i < 4098; i++) {
        ASSERT_GE(c->bin_limit[i], plain[i]);
        ASSERT_LE(c->bin_limit[i], 1.5f * plain[i] * (1 + 1e-6f));
        raised |= c->bin_limit[i] > plain[i];
    }
    EXPECT_TRUE(raised);
}

TEST_F(BlockAnalysis, BassShapeLendsAllowanceToHarmonics) {
    const int32_t n = 4096;
    std::vector<float> x(n);
    const int32_t k0 = 8;  // ~94 Hz
    for (int32_t i = 0; i < n; i++) x[i] = 20000.0f * std::sin(2.0 * M_PI * k0 * i / n) + (i % 7) * 0.01f;
    Analyse(x);
    const std::vector<float> plain(c->bin_limit, c->bin_limit + n + 2);
    c->bassshape_strength = 1.0f;
    c->bassshape_maxharmfreq = 160.0f;
    Analyse(x);
    for (int32_t i = 0; i < n + 2; i++) ASSERT_GE(c->bin_limit[i], plain[i] * (1 - 1e-6f)) << i;
    // Around the third harmonic the limit stands well above the bin's own
    // magnitude, and no higher than 1.5 x the kernel weight x the peak.
    const float peak = plain[2 * k0];
    EXPECT_GT(c->bin_limit[2 * 3 * k0], 100.0f * plain[2 * 3 * k0]);
    EXPECT_LE(c->bin_limit[2 * 3 * k0], 1.5f * peak / 3.0f * (1 + 1e-5f));
}

// ---- Allowance curve, highs excess, smoothing -------------------------------

TEST_F(BlockAnalysis, AllowanceCurveValues) {
    std::vector<float> t(2049);
    c->rate = 48000.0f;
    c->BuildAllowanceCurve(t.data(), 4096);
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](float v) { return v == 1.0f; }));

    // Points of the curve at a 100 Hz bin step (T = 480), against the formula in double.
    struct Case {
        int32_t legacy;
        float low, mid, high;
        int32_t bin;
        double want;
    };
    const double r05 = std::sqrt(0.5);
    const Case cases[] = {
        {0, 0.0f, 0.0f, 1.0f, 44, 1.0 + (1.0 - r05)},        // 4,400 Hz, square-root blend
        {1, 0.0f, 0.0f, 1.0f, 40, 1.5},                      // 4,000 Hz, linear blend 3-5 kHz
        {0, 0.5f, 0.2f, 0.8f, 1, 1.5},                       // below 150 Hz
        {0, 0.5f, 0.2f, 0.8f, 2, 1.0 + 0.5 * 0.75 + 0.2 * 0.25},  // 200 Hz
        {0, 0.5f, 0.2f, 0.8f, 10, 1.2},                      // 1 kHz
        {0, 0.5f, 0.2f, 0.8f, 70, 1.8},                      // 7 kHz
        {0, 0.5f, 0.9f, 0.3f, 44, 1.0 + 0.9 * 0.5 + 0.3 * 0.5},   // mid > high: linear
        {1, 0.5f, 0.2f, 0.8f, 0, 1.5},
    };
    for (const Case& k : cases) {
        c->legacy_mode = k.legacy;
        c->dirty_bass_protection = k.low;
        c->allow_more_distortion = k.mid;
        c->allow_more_distortion_highs = k.high;
        EXPECT_FLOAT_EQ(c->BuildAllowanceCurve(t.data(), 480), 100.0f);
        EXPECT_NEAR(t[k.bin], k.want, 2e-6) << k.legacy << " bin " << k.bin;
    }
}

TEST(HighBandExcessTest, ZerosAndFullHighs) {
    const int32_t n = 1024;
    std::vector<float> spec(n + 2, 0.0f);
    auto r = HighBandExcessGeneric(spec.data(), n, kFs);
    EXPECT_EQ(r.first, 0.0f);
    EXPECT_EQ(r.second, 0.0f);
    r = HighBandExcessVec(spec.data(), n, kFs);
    EXPECT_EQ(r.first, 0.0f);
    EXPECT_EQ(r.second, 0.0f);
    spec[2 * 300] = 1.0f;  // 14 kHz: upper sum of squares 3
    spec[2 * 301 + 1] = std::sqrt(2.0f);
    EXPECT_EQ(HighBandExcessGeneric(spec.data(), n, kFs).first, 1.0f);
    EXPECT_EQ(HighBandExcessVec(spec.data(), n, kFs).first, 1.0f);
    // Twins agree on arbitrary spectra (same lane order).
    for (uint32_t seed = 0; seed < 5; seed++) {
        const std::vector<float> s = noise_block(n + 2, 100.0f, seed);
        const auto a = HighBandExcessGeneric(s.data(), n, kFs);
        const auto b = HighBandExcessVec(s.data(), n, kFs);
        EXPECT_EQ(a.first, b.first);
        EXPECT_EQ(a.second, b.second);
        // Against a double sum.
        double lo = 1.0, hi = 1.0;
        // Edges at trunc(4,000 and 5,000 x (N/2) / fs): bins 42 and 53.
        for (int32_t k = 0; k < 42; k++) lo += double(s[2 * k]) * s[2 * k] + double(s[2 * k + 1]) * s[2 * k + 1];
        for (int32_t k = 53; k < 512; k++) hi += double(s[2 * k]) * s[2 * k] + double(s[2 * k + 1]) * s[2 * k + 1];
        EXPECT_NEAR(a.second, std::sqrt(hi) - std::sqrt(lo), 1e-3 * std::sqrt(hi));
    }
}

TEST(SmoothBands, CentresForShortTransform) {
    int32_t centres[140];
    const int32_t count = SmoothBandCentres(8, 128, centres, 140);
    const std::vector<int32_t> want = {8, 11, 15, 20, 26, 33, 41, 50, 60, 71, 83, 96, 110, 125};
    EXPECT_EQ(std::vector<int32_t>(centres, centres + count), want);
}

TEST(UpperDensity, EmptyOrSilentUpperBandCountsAsDense) {
    std::vector<float> spec(4098, 0.0f);
    spec[20] = 5.0f;  // low content only
    EXPECT_EQ(UpperBandDensity(spec.data(), 4096, 432), 1.0f);
    EXPECT_EQ(UpperBandDensity(spec.data(), 4096, 2048), 1.0f);
    // One strong tone over silence: sparse -> 0. Noise-like: -> 1.
    spec[2 * 1000] = 1000.0f;
    EXPECT_EQ(UpperBandDensity(spec.data(), 4096, 432), 0.0f);
    const std::vector<float> noise = noise_block(4098, 1.0f, 3);
    EXPECT_EQ(UpperBandDensity(noise.data(), 4096, 432), 1.0f);
}

// The four-lane form against the scalar form bit for bit: noise with tones
// (bins on both sides of the threshold), starts and ends off the lane grid,
// and NaN, infinity and zero bins.
TEST(UpperDensity, LaneFormGivesTheScalarBits) {
    const bool saved = optimised_path();
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> pick(0, 60);
    for (int32_t round = 0; round < 60; round++) {
        const int32_t n = round % 3 == 0 ? 4096 : 1024 + 2 * (round % 7);
        std::vector<float> spec = noise_block(n + 2, 1.0f + static_cast<float>(round), 20 + round);
        for (size_t i = 0; i < spec.size(); i++) {
            const int p = pick(rng);
            if (p == 0) spec[i] = round % 2 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            if (p == 1 && round % 5 == 0) spec[i] = std::numeric_limits<float>::infinity();
            if (p == 2) spec[i] *= 40.0f;
        }
        for (int32_t k5 : {0, 3, 5, 432, n / 2 - 3}) {
            set_optimised_path(false);
            const float scalar = UpperBandDensity(spec.data(), n, k5);
            set_optimised_path(true);
            const float lanes = UpperBandDensity(spec.data(), n, k5);
            ASSERT_EQ(std::memcmp(&scalar, &lanes, sizeof scalar), 0) << "round " << round << " k5 " << k5;
        }
    }
    set_optimised_path(saved);
}

TEST_F(BlockAnalysis, SmoothTableRaisesWithinBounds) {
    // An envelope of 129 bin pairs with a high noise floor and deep notches.
    std::vector<float> env(2 * 129);
    auto fill = [&](float floor_level) {
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> d(0.5f, 1.5f);
        for (int32_t k = 0; k <= 128; k++) {
            const float v = (k % 5 == 0) ? 0.05f * floor_level : floor_level * d(rng);
            env[2 * k] = env[2 * k + 1] = v;
        }
    };
    c->rate = kFs;
    c->legacy_mode = 1;
    c->time_spread_and_airy[2] = 0.0f;  // strength 0: unchanged
    fill(20000.0f);
    std::vector<float> before = env;
    c->SmoothTable(8, 128, 2, env.data(), 0.1f, 1.0f);
    EXPECT_EQ(env, before);

    c->time_spread_and_airy[2] = 1.0f;
    fill(4000.0f);  // upper-band mean below 5,000: gated off
    before = env;
    c->SmoothTable(8, 128, 2, env.data(), 0.1f, 1.0f);
    EXPECT_EQ(env, before);

    fill(20000.0f);
    before = env;
    c->SmoothTable(8, 128, 2, env.data(), 0.1f, 1.0f);
    const float w = 1.0f;  // sqrt(airy_highs_short)
    bool raised = false;
    for (int32_t k = 0; k <= 128; k++) {
        ASSERT_GE(env[2 * k], before[2 * k]) << k;
        ASSERT_LE(env[2 * k], (1.0f + w) * before[2 * k] * (1 + 1e-6f)) << k;
        ASSERT_EQ(env[2 * k], env[2 * k + 1]) << k;
        raised |= env[2 * k] > before[2 * k];
    }
    EXPECT_TRUE(raised);
    // Sizes without a rule are left alone.
    before = env;
    c->SmoothTable(8, 100, 2, env.data(), 0.1f, 1.0f);
    EXPECT_EQ(env, before);
}

TEST_F(BlockAnalysis, OversizedOrderLeavesTablesAlone) {
    // Built at order 13 (8,192) while the buffers hold 4,096: only the geometry is set.
    Configure(13);
    c->bin_limit[0] = -5.0f;
    std::vector<float> big(8192, 1.0f);
    Analyse(big);
    EXPECT_EQ(energy, 0.1f);
    EXPECT_EQ(pass_count, 5);
    EXPECT_EQ(c->bin_limit[0], -5.0f);
}

}  // namespace

// The raise of the even harmonics in four lanes gives the bits of the scalar
// loop, and both follow the law bin by bin (falling bins, the value an octave
// below smoothed over its neighbours, at most `limit` times the bin): ramps
// rising, falling and flat (start equal to end), envelope rows of several
// lengths so that groups of four end at every offset.
// The plain whole-block envelope (no bass shape) on both paths and by its
// definition: gain x magnitude x highs factor + 1e-8 in both slots of every
// bin, the highs factor's ramp running down from 2 by the bin spacing so
// that it crosses 1 and 0 inside the block; a zero bin, a NaN bin and the
// odd bin past the last group of eight among them.
TEST_F(BlockAnalysis, PlainBlockEnvelopeIsTheSameOnBothPathsAndByItsDefinition) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-3000.0f, 3000.0f), curve(0.5f, 2.0f);
    for (int32_t order : {10, 12}) {
        SCOPED_TRACE(order);
        Configure(order);
        const int32_t n = 1 << order, half = n / 2;
        std::vector<float> x(n + 2);
        for (float& v : x) v = d(rng);
        x[2 * 7] = x[2 * 7 + 1] = 0.0f;
        x[2 * 19] = std::numeric_limits<float>::quiet_NaN();
        for (int32_t k = 0; k <= half; k++) {
            c->allowance_curve[k] = curve(rng);
            c->distortion_gain[k] = curve(rng);
        }
        // Bin spacings whose running value falls below 0 two thirds of the
        // way up, lands on 0 exactly at bin 7 and then falls below it, or
        // never falls.
        for (float bin_khz : {3.0f / static_cast<float>(half), 0.25f, 0.0f}) {
            SCOPED_TRACE(bin_khz);
            EnvelopeInputs in;
            in.sparkle = 0.3f;
            in.highs = 1.7f;
            in.bin_khz = bin_khz;
            std::vector<float> got[2];
            for (int32_t path = 0; path < 2; path++) {
                set_optimised_path(path == 0);
                BuildBlockEnvelope(*c, x.data(), in, false);
                got[path].assign(c->bin_limit, c->bin_limit + 2 * (half + 1));
            }
            set_optimised_path(true);
            std::vector<float> want(2 * (half + 1));
            float run = 2.0f;
            for (int32_t k = 0; k <= half; k++) {
                run -= in.bin_khz;
                const float ck = std::min(std::max(run, 0.0f), 1.0f);
                const float f = 1.0f + (c->allowance_curve[k] - 1.0f) * in.highs * (ck + in.sparkle * (1.0f - ck));
                const float m = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
                want[2 * k] = want[2 * k + 1] = c->distortion_gain[k] * m * f + 1e-8f;
            }
            EXPECT_TRUE(std::isnan(got[0][2 * 19]));
            EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(got[0].data(), want.data(), want.size() * sizeof(float)), 0);
        }
    }
}

TEST_F(BlockAnalysis, EvenHarmonicsRaiseLanesMatchScalarAndLaw) {
    struct Case {
        float start_hz, end_hz, multiply, limit;
    };
    const Case cases[] = {{1000.0f, 3000.0f, 0.5f, 2.0f},
                          {5000.0f, 1500.0f, 1.7f, 1.4f},
                          {2500.0f, 2500.0f, 0.8f, 3.0f},
                          {0.0f, 20000.0f, 2.0f, 1.2f}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> level(0.0f, 2000.0f);
    for (const Case& k : cases) {
        for (int32_t n : {2, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 64, 1023, 2048}) {
            SCOPED_TRACE(testing::Message() << "start " << k.start_hz << " end " << k.end_hz << " n " << n);
            c->even_upto_start = k.start_hz;
            c->even_upto_end = k.end_hz;
            c->even_multiply = k.multiply;
            c->even_limit = k.limit;
            const float r = 4096.0f / kFs;
            std::vector<float> env(2 * n + 8);
            for (float& v : env) v = level(rng);
            std::vector<float> lanes = env, scalar = env;
            set_optimised_path(true);
            EvenHarmonicsRaise(*c, lanes.data(), n, r);
            set_optimised_path(false);
            EvenHarmonicsRaise(*c, scalar.data(), n, r);
            set_optimised_path(true);
            ASSERT_EQ(std::memcmp(lanes.data(), scalar.data(), lanes.size() * sizeof(float)), 0);

            // The law in double over the original envelope, falling bins.
            std::vector<double> e(env.begin(), env.end());
            const double t = double(k.start_hz * r), b = double(k.end_hz * r);
            for (int32_t bin = n; bin >= 2; bin--) {
                double y;
                if (t != b) {
                    const double u = (bin - t) / (t - b);
                    y = u <= 0.0 ? std::max(1.0 + u, 0.0) : 1.0;
                } else {
                    y = bin <= t ? 1.0 : 0.0;
                }
                const double src = 0.5 * e[bin] + 0.25 * (e[bin - 2] + e[bin + 2]);
                const double v = std::min(k.limit * e[2 * bin], e[2 * bin] + y * k.multiply * src);
                e[2 * bin] = e[2 * bin + 1] = v;
            }
            for (size_t i = 0; i < env.size(); i++)
                ASSERT_NEAR(lanes[i], e[i], 1e-4 * std::max(1.0, std::fabs(e[i]))) << "float " << i;
        }
    }
}
