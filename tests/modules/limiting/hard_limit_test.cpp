// Output hard limiter: the ceilings hold for hard signals at every block size and
// rate, signals inside the ceilings pass bit for bit, the gain ramp has the
// shape the rate asks for, the module's fields after construction and reset,
// the failure paths (no scratch set, no composite feed, extreme input) and the
// composite mode with a stand-in feed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/composite_feed.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "modules/limiting/hard_limit.h"
#include "modules/limiting/hard_limit_settings.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace hard_limit_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kFull = 32768.0f;
constexpr int32_t kStride = kBlockChannelStride;

// Everything a call needs: FFT set-ups and buffers, a scratch pool, the
// resampling module and the limiter.
class Rig {
public:
    Rig() {
        fft_setups_acquire();
        pool_ = create_scratch_pool();
        memory_ = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work_ = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        buffers_ = FftBufferPair{memory_, work_};
        resampler_ = new BandFilter(-14, 0, 1);  // one work buffer for 2^14 points
        limiter_ = new HardLimit();
        channels_ = static_cast<float*>(aligned_malloc(2 * kStride * 4, 64, "test"));
    }
    ~Rig() {
        aligned_free(channels_);
        delete limiter_;
        delete resampler_;
        aligned_free(work_);
        aligned_free(memory_);
        destroy_scratch_pool(pool_);
        fft_setups_release();
    }

    HardLimit& limiter() { return *limiter_; }
    BandFilter& resampler() { return *resampler_; }
    ScratchPool* pool() { return pool_; }
    float* channel(int c) { return channels_ + kStride * c; }

    BlockFormat Format(int32_t length, int32_t log2n, float rate) const {
        BlockFormat f;
        f.length = length;
        f.overlap = 0;
        f.overlap2 = 0;
        f.log2_size = log2n;
        f.rate = rate;
        f.pool = pool_;
        f.hop = length;
        return f;
    }

    // One block as the chain runs it: prepared for the framing of `f`, the
    // block's services (its pool, the analysis of `f`, the resampler and the
    // feed), the record `params` with the composite request, and the channel
    // order from `toggle` (0 without one), handed back after the block.
    void Call(const BlockFormat& f, int32_t count, uint8_t composite = 0,
              CompositeFeed* feed = nullptr, uint8_t* toggle = nullptr) {
        const auto* analysis = static_cast<const BlockAnalyzer*>(f.analyzer);
        BlockSpec spec;
        spec.rate = f.rate;
        spec.log2_size = f.log2_size;
        spec.length = f.length;
        spec.overlap = f.overlap;
        spec.channels = count;
        spec.window = analysis ? analysis->Window(4) : nullptr;
        ModuleServices services;
        services.pool = f.pool;
        services.fft = &buffers_;
        services.analysis = analysis;
        services.windows = analysis ? analysis->Windows() : nullptr;
        services.resampler = resampler_;
        services.composite = feed;
        ASSERT_TRUE(limiter_->PrepareFor(spec, services));
        HardLimitParams record = params;
        record.composite = composite;
        limiter_->SetParams(record);
        StereoBlock block(channels_, count, f.length, toggle ? *toggle : 0, &services);
        limiter_->Process(block);
        if (toggle) *toggle = block.order();
    }

    // Streams `in` (one vector per channel) block by block; returns the output.
    std::vector<std::vector<float>> Stream(const std::vector<std::vector<float>>& in,
                                           int32_t length, int32_t log2n, float rate) {
        const int32_t count = static_cast<int32_t>(in.size());
        std::vector<std::vector<float>> out(in.size(), std::vector<float>(in[0].size()));
        const BlockFormat f = Format(length, log2n, rate);
        for (size_t start = 0; start + length <= in[0].size(); start += length) {
            std::fill(channels_, channels_ + 2 * kStride, 0.0f);
            for (int c = 0; c < count; c++)
                std::copy(in[c].begin() + start, in[c].begin() + start + length, channel(c));
            Call(f, count);
            for (int c = 0; c < count; c++)
                std::copy(channel(c), channel(c) + length, out[c].begin() + start);
        }
        return out;
    }

    HardLimitParams params;

private:
    ScratchPool* pool_ = nullptr;
    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair buffers_{};
    BandFilter* resampler_ = nullptr;
    HardLimit* limiter_ = nullptr;
    float* channels_ = nullptr;
};

// ---------------------------------------------------------------------------
// Signals, in sample units (full scale 32,768)

enum class Signal { Square, ClippedSine, Impulses, NyquistSquare, FullScaleDc };

const char* signal_name(Signal s) {
    switch (s) {
        case Signal::Square: return "square";
        case Signal::ClippedSine: return "clipped sine";
        case Signal::Impulses: return "impulses";
        case Signal::NyquistSquare: return "nyquist square";
        case Signal::FullScaleDc: return "full-scale dc";
    }
    return "?";
}

std::vector<float> make_signal(Signal s, size_t n, double rate, int channel) {
    std::vector<float> x(n, 0.0f);
    const double f = channel == 0 ? 997.0 : 3001.0;
    for (size_t i = 0; i < n; i++) {
        const double t = static_cast<double>(i) / rate;
        switch (s) {
            case Signal::Square: x[i] = std::sin(2 * kPi * f * t) >= 0 ? kFull : -kFull; break;
            case Signal::ClippedSine:
                x[i] = static_cast<float>(std::clamp(1.6 * kFull * std::sin(2 * kPi * f * t), -32768.0, 32768.0));
                break;
            case Signal::Impulses:
                x[i] = (i % 337 == 5) ? kFull : (i % 337 == 170 ? -kFull : 0.0f);
                break;
            case Signal::NyquistSquare: x[i] = (i & 1) ? -kFull : kFull; break;
            case Signal::FullScaleDc: x[i] = channel == 0 ? kFull : -kFull; break;
        }
    }
    return x;
}

// ---------------------------------------------------------------------------
// Ceilings

struct CeilingCase {
    float pos, neg;
    uint8_t oversampled;
};

// No output sample leaves the ceilings (a float rounding of the ceiling at most)
// for hard signals, at every block size and rate, with and without the 4x
// detection; the output is finite.
TEST(HardLimitCeilings, HoldForHardSignalsAtEveryBlockSizeAndRate) {
    Rig rig;
    const float rates[] = {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    struct Framing { int32_t length, log2n; };
    const Framing framings[] = {{32, 5}, {256, 8}, {1000, 10}, {1024, 10}, {4096, 12}};
    const Signal signals[] = {Signal::Square, Signal::ClippedSine, Signal::Impulses,
                              Signal::NyquistSquare, Signal::FullScaleDc};
    const CeilingCase ceilings[] = {{1.0f, 1.0f, 0}, {1.0f, 1.0f, 1}, {0.8f, 0.6f, 0},
                                    {0.8f, 0.6f, 1}, {0.3f, 0.9f, 1}};
    for (const float rate : rates) {
        for (const Framing fr : framings) {
            for (const Signal s : signals) {
                const size_t n = static_cast<size_t>(fr.length) * 3;
                const std::vector<std::vector<float>> in = {make_signal(s, n, rate, 0),
                                                            make_signal(s, n, rate, 1)};
                for (const CeilingCase& cc : ceilings) {
                    rig.params.positive_ceiling = cc.pos;
                    rig.params.negative_ceiling = cc.neg;
                    rig.params.oversampled_detection = cc.oversampled;
                    const auto out = rig.Stream(in, fr.length, fr.log2n, rate);
                    const double top = std::max(cc.pos, 0.5f) * kFull * (1.0 + 1e-6);
                    const double bottom = -std::max(cc.neg, 0.5f) * kFull * (1.0 + 1e-6);
                    for (int c = 0; c < 2; c++) {
                        const auto [lo, hi] = std::minmax_element(out[c].begin(), out[c].end());
                        SCOPED_TRACE(std::string(signal_name(s)) + " rate " + std::to_string(rate) +
                                     " L " + std::to_string(fr.length) + " ceilings " +
                                     std::to_string(cc.pos) + "/" + std::to_string(cc.neg) +
                                     " 4x " + std::to_string(cc.oversampled));
                        ASSERT_LE(*hi, top);
                        ASSERT_GE(*lo, bottom);
                        for (float v : out[c]) ASSERT_TRUE(std::isfinite(v));
                    }
                }
            }
        }
    }
}

// With block windows from the analysis, the ceiling holds for the weighted
// samples W12 x, which is what the block adds to the output.
TEST(HardLimitCeilings, HoldForWindowWeightedSamples) {
    Rig rig;
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    BlockFormat f = rig.Format(1024, 10, 48000.0f);
    f.overlap = 256;
    f.overlap2 = 128;
    f.hop = 768;
    analyzer.Process(f, 0);
    f.analyzer = &analyzer;
    const float* w12 = analyzer.Window(12);
    ASSERT_NE(w12, nullptr);
    bool weighted = false;
    for (int j = 0; j < 1024; j++) weighted |= w12[j] > 1.01f;
    ASSERT_TRUE(weighted) << "the framing should give window 12 values above 1";

    rig.params.positive_ceiling = 0.7f;
    rig.params.negative_ceiling = 0.7f;
    const auto sq = make_signal(Signal::ClippedSine, 1024, 48000.0, 0);
    std::copy(sq.begin(), sq.end(), rig.channel(0));
    rig.Call(f, 1);
    for (int j = 0; j < 1024; j++)
        ASSERT_LE(std::fabs(w12[j] * rig.channel(0)[j]), 0.7f * kFull * (1.0f + 1e-6f)) << j;
}

// Blocks inside both ceilings come out bit for bit; ceilings below 0.5 act as
// 0.5; the channel order does not change the result and the two passes of the
// normal mode leave the order byte as it was.
TEST(HardLimitPassThrough, InsideCeilingsIsBitExactAndCeilingFloorAndOrder) {
    Rig rig;
    struct Case { float pos, neg; uint8_t oversampled; double amplitude, freq; };
    // With 4x detection a slow sine keeps its peaks between samples inside too.
    // Whole cycles per block, since the 4x measure treats the block as periodic.
    const Case cases[] = {{1.0f, 1.0f, 0, 0.999, 5000.0}, {0.6f, 0.6f, 0, 0.59, 19000.0},
                          {1.0f, 1.0f, 1, 0.95, 37 * 48000.0 / 4096}, {0.3f, 0.3f, 1, 0.45, 85 * 48000.0 / 4096}};
    for (const Case& cs : cases) {
        std::vector<float> x(4096);
        for (int i = 0; i < 4096; i++)
            x[i] = static_cast<float>(cs.amplitude * kFull * std::sin(2 * kPi * cs.freq * i / 48000.0));
        rig.params.positive_ceiling = cs.pos;
        rig.params.negative_ceiling = cs.neg;
        rig.params.oversampled_detection = cs.oversampled;
        const auto out = rig.Stream({x, x}, 4096, 12, 48000.0f);
        EXPECT_EQ(0, std::memcmp(out[0].data(), x.data(), x.size() * sizeof(float)))
            << "ceiling " << cs.pos << " 4x " << int(cs.oversampled);
        EXPECT_EQ(0, std::memcmp(out[1].data(), x.data(), x.size() * sizeof(float)));
    }

    // 0.3 and 0.5 give the same bits on a signal that needs limiting; so do
    // both channel orders.
    const auto hard = make_signal(Signal::ClippedSine, 2048, 44100.0, 0);
    std::vector<std::vector<float>> results;
    for (float ceiling : {0.3f, 0.5f}) {
        for (uint8_t toggle : {uint8_t{0}, uint8_t{1}}) {
            rig.params.positive_ceiling = ceiling;
            rig.params.negative_ceiling = ceiling;
            rig.params.oversampled_detection = 1;
            std::fill(rig.channel(0), rig.channel(0) + 2 * kStride, 0.0f);
            std::copy(hard.begin(), hard.end(), rig.channel(0));
            std::copy(hard.rbegin(), hard.rend(), rig.channel(1));
            uint8_t t = toggle;
            rig.Call(rig.Format(2048, 11, 44100.0f), 2, 0, nullptr, &t);
            EXPECT_EQ(t & 1, toggle) << "two passes flip the order byte twice";
            results.emplace_back(rig.channel(0), rig.channel(0) + 2 * kStride);
        }
    }
    for (size_t i = 1; i < results.size(); i++)
        EXPECT_EQ(0, std::memcmp(results[0].data(), results[i].data(), results[0].size() * sizeof(float)))
            << "variant " << i;
}

// ---------------------------------------------------------------------------
// Gain curve

// A lone sample at twice the positive ceiling on a quiet level: gain 0.5 on it
// and its two neighbours, 0.5 + (k - 1) R at distance k >= 2 on each side, up to 1.
TEST(HardLimitGainCurve, LoneSampleGivesTheRampOfTheRate) {
    Rig rig;
    for (const float rate : {32000.0f, 44100.0f, 192000.0f}) {
        rig.params.positive_ceiling = 0.5f;
        rig.params.negative_ceiling = 0.5f;
        const int32_t n = 4096, spike = 2000;
        float* x = rig.channel(0);
        std::fill(x, x + n, 100.0f);
        x[spike] = kFull;  // twice the ceiling of 16,384
        rig.Call(rig.Format(n, 12, rate), 1);
        const double r = 17.64 / rate;
        for (int j = 0; j < n; j++) {
            const int k = std::abs(j - spike);
            const double expected = k <= 1 ? 0.5 : std::min(1.0, 0.5 + (k - 1) * r);
            const double got = (j == spike ? x[j] / kFull : x[j] / 100.0);
            ASSERT_NEAR(got, expected, 1e-4) << "rate " << rate << " j " << j;
        }
    }
}

// The smoothing pass on hand-made rows: a dip spreads by the ramp in both
// directions, never raises a gain, and an infinite or NaN ramp value puts no
// limit on the rise at that sample.
TEST(HardLimitGainCurve, SmoothingSpreadsDipsAndIgnoresUnboundedRamp) {
    struct Case { std::vector<float> g, ramp, expected; };
    const float inf = INFINITY, nan = NAN;
    const Case cases[] = {
        {{1, 1, 1, 0.2f, 1, 1, 1}, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f},
         {0.7f, 0.45f, 0.2f, 0.2f, 0.2f, 0.45f, 0.7f}},
        // the ramp at samples 4 and 5 is unbounded: the gain jumps back there
        {{1, 1, 1, 0.2f, 1, 1, 1}, {0.25f, 0.25f, 0.25f, 0.25f, inf, nan, 0.25f},
         {0.7f, 0.45f, 0.2f, 0.2f, 0.2f, 1, 1}},
        // two dips: the deeper one's ramp covers the shallow one
        {{1, 0.5f, 1, 1, 0.1f, 1}, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f},
         {0.5f, 0.5f, 0.3f, 0.1f, 0.1f, 0.1f}},
    };
    for (const Case& cs : cases) {
        std::vector<float> g = cs.g;
        hard_limit_smooth(g.data(), cs.ramp.data(), static_cast<int32_t>(g.size()));
        for (size_t j = 0; j < g.size(); j++) {
            EXPECT_NEAR(g[j], cs.expected[j], 1e-6) << j;
            EXPECT_LE(g[j], cs.g[j]);
        }
    }
}

// Two rows smoothed together give the bits of each smoothed alone: plain
// rows (whole runs of samples and a short last run, gains equal to their
// neighbours' sums, zeros) and rows with unbounded ramp values and NaN gains.
TEST(HardLimitGainCurve, PairSmoothingMatchesSingleRows) {
    for (int32_t n : {1, 2, 7, 16, 17, 33, 1031, 4096}) {
        for (bool plain : {true, false}) {
            std::vector<float> a(n), b(n), ramp(n);
            uint32_t seed = 99 + n;
            auto next = [&] {
                seed = seed * 1664525u + 1013904223u;
                return static_cast<float>(seed >> 8) / 16777216.0f;
            };
            for (int32_t j = 0; j < n; j++) {
                a[j] = next();
                b[j] = !plain && j % 97 == 5 ? NAN : next() * next();
                ramp[j] = !plain && j % 53 == 7 ? INFINITY : 0.01f * next();
                if (plain && j % 61 == 3) b[j] = 0.0f;
                // a gain landing exactly on the ramped previous gain: both
                // candidates of the min are equal
                if (plain && j % 29 == 11 && j > 0) a[j] = a[j - 1] + ramp[j];
            }
            // The pair form both on the optimised path and off it.
            for (bool lanes : {true, false}) {
                set_optimised_path(lanes);
                std::vector<float> a1 = a, b1 = b, a2 = a, b2 = b;
                hard_limit_smooth(a1.data(), ramp.data(), n);
                hard_limit_smooth(b1.data(), ramp.data(), n);
                hard_limit_smooth_pair(a2.data(), b2.data(), ramp.data(), n);
                EXPECT_EQ(std::memcmp(a1.data(), a2.data(), n * sizeof(float)), 0) << n << " lanes " << lanes;
                EXPECT_EQ(std::memcmp(b1.data(), b2.data(), n * sizeof(float)), 0) << n << " lanes " << lanes;
            }
            set_optimised_path(true);
        }
    }
}

// The lane forms (eight lanes where the build has them, then four) and the
// lane-by-lane form give the same bits, for the block-rate gains and for
// whole blocks with 4x detection.
TEST(HardLimitGainCurve, FourLaneAndScalarFormsAgree) {
    std::vector<float> x(1031), w(1031), g1(1031), g2(1031);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 4.0f * kFull;
        w[i] = 1.0f + static_cast<float>(i % 7) * 0.1f;
    }
    x[17] = NAN;  // the NaN-ignoring max and min pick the same lane in both forms
    hard_limit_gains(x.data(), w.data(), 1.25f, 1.6f, g1.data(), 1031);
    hard_limit_gains_vec(x.data(), w.data(), 1.25f, 1.6f, g2.data(), 1031);
    EXPECT_EQ(0, std::memcmp(g1.data(), g2.data(), g1.size() * sizeof(float)));

    Rig rig;
    rig.params.positive_ceiling = 0.7f;
    rig.params.negative_ceiling = 0.8f;
    rig.params.oversampled_detection = 1;
    std::vector<float> in(x.begin(), x.begin() + 1024);
    in[17] = 0.0f;
    std::vector<std::vector<float>> out;
    for (bool optimised : {true, false}) {
        set_optimised_path(optimised);
        out.push_back(rig.Stream({in, in}, 1024, 10, 48000.0f)[0]);
    }
    set_optimised_path(true);
    EXPECT_EQ(0, std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)));
}

// ---------------------------------------------------------------------------
// Module object

TEST(HardLimitObject, ConstructionPrepareAndReset) {
    HardLimitSettings settings;
    EXPECT_EQ(settings.enabled, 0);
    EXPECT_EQ(settings.difference, 0);
    EXPECT_EQ(settings.limit_time, 50.0f);

    Rig rig;
    HardLimit& h = rig.limiter();
    EXPECT_EQ(h.params().positive_ceiling, 1.0f);
    EXPECT_EQ(h.params().negative_ceiling, 1.0f);
    EXPECT_EQ(h.params().oversampled_detection, 0);
    EXPECT_TRUE(std::all_of(h.oversampled(), h.oversampled() + HardLimit::kAreaFloats,
                            [](float v) { return v == -1.0f; }));

    // Prepare builds the ramp of the rate (unit weights without an analysis);
    // a block with 4x detection fills the area; Reset keeps the record, the
    // ramp and the area.
    rig.params.oversampled_detection = 1;
    rig.params.positive_ceiling = 0.75f;
    rig.params.negative_ceiling = 0.75f;
    const auto sq = make_signal(Signal::Square, 256, 44100.0, 0);
    std::copy(sq.begin(), sq.end(), rig.channel(0));
    rig.Call(rig.Format(256, 8, 44100.0f), 1);
    for (int j = 0; j < 256; j++) ASSERT_FLOAT_EQ(h.ramp()[j], 17.64f / 44100.0f) << j;
    const float area0 = h.oversampled()[0];
    EXPECT_NE(area0, -1.0f);
    h.Reset();
    EXPECT_EQ(h.params().positive_ceiling, 0.75f);
    EXPECT_FLOAT_EQ(h.ramp()[0], 17.64f / 44100.0f);
    EXPECT_EQ(h.oversampled()[0], area0);
    // Lengths beyond a channel buffer are refused.
    BlockSpec too_long;
    too_long.rate = 44100.0f;
    too_long.log2_size = 13;
    too_long.length = HardLimit::kMaxLength + 1;
    too_long.channels = 1;
    EXPECT_FALSE(h.PrepareFor(too_long, ModuleServices{}));
}

// A block allocates nothing, in either mode and on the fallback paths.
TEST(HardLimitObject, NoAllocationPerBlock) {
    Rig rig;
    rig.params.oversampled_detection = 1;
    rig.params.positive_ceiling = 0.6f;
    const auto sq = make_signal(Signal::ClippedSine, 4096, 48000.0, 0);
    std::copy(sq.begin(), sq.end(), rig.channel(0));
    std::copy(sq.begin(), sq.end(), rig.channel(1));
    rig.Call(rig.Format(4096, 12, 48000.0f), 2);  // warm-up: set-ups and ramp table
    const int64_t before = kvtest::allocation_count();
    for (int32_t log2n : {12, 10, 8}) rig.Call(rig.Format(1 << log2n, log2n, 48000.0f), 2);
    rig.Call(rig.Format(512, 9, 48000.0f), 2, 1, nullptr);  // composite asked, no feed
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// ---------------------------------------------------------------------------
// Faults mended and failure paths

// The ramp table follows a change of block size at the same rate: the same
// block gives the same output as in a fresh module.
TEST(HardLimitFaults, RampTableFollowsBlockSizeChange) {
    Rig warm, fresh;
    // Impulses over a quiet tone, so that the gain between the impulses shows.
    auto x = make_signal(Signal::Impulses, 4096, 44100.0, 0);
    for (int i = 0; i < 4096; i++) x[i] += static_cast<float>(1000.0 * std::sin(0.05 * i));
    for (Rig* r : {&warm, &fresh}) {
        r->params.positive_ceiling = 0.5f;
        r->params.negative_ceiling = 0.5f;
    }
    std::copy(x.begin(), x.begin() + 256, warm.channel(0));
    warm.Call(warm.Format(256, 8, 44100.0f), 1);
    const auto a = warm.Stream({x}, 4096, 12, 44100.0f)[0];
    const auto b = fresh.Stream({x}, 4096, 12, 44100.0f)[0];
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

// Huge finite values (what a NaN-cleaned input may still hold), denormals and
// zeros give finite output inside the ceilings, with and without 4x detection.
TEST(HardLimitFaults, ExtremeInputGivesFiniteLimitedOutput) {
    Rig rig;
    const float values[] = {FLT_MAX, -FLT_MAX, 1e30f, -1e30f, 1e-40f, 0.0f, -0.0f, 5e5f};
    for (uint8_t oversampled : {uint8_t{0}, uint8_t{1}}) {
        rig.params.oversampled_detection = oversampled;
        rig.params.positive_ceiling = 0.9f;
        rig.params.negative_ceiling = 0.9f;
        std::vector<float> x(1024);
        for (size_t i = 0; i < x.size(); i++) x[i] = values[(i * 7) % 8];
        const auto out = rig.Stream({x, std::vector<float>(1024, 0.0f)}, 1024, 10, 96000.0f);
        for (int c = 0; c < 2; c++) {
            for (float v : out[c]) {
                ASSERT_TRUE(std::isfinite(v)) << int(oversampled);
                ASSERT_LE(std::fabs(v), 0.9f * kFull * (1.0f + 1e-6f));
            }
        }
        // Silence stays silence.
        EXPECT_TRUE(std::all_of(out[1].begin(), out[1].end(), [](float v) { return v == 0.0f; }));
    }
}

// Without a scratch set the claim failure is reported and the block is clipped
// to the ceilings instead of passing its peaks; without a pool the same.
TEST(HardLimitFaults, NoScratchSetClipsToTheCeilings) {
    kvtest::ScopedWorkDir dir;  // the assertion handler writes its log here
    Rig rig;
    rig.params.positive_ceiling = 0.7f;
    rig.params.negative_ceiling = 0.6f;
    std::vector<float*> held;
    while (float* s = (held.size() < max_ss ? claim_ss(rig.pool()) : nullptr)) held.push_back(s);
    const auto sq = make_signal(Signal::ClippedSine, 1024, 44100.0, 0);
    const int32_t errors = error_counter();
    for (bool with_pool : {true, false}) {
        std::copy(sq.begin(), sq.end(), rig.channel(0));
        BlockFormat f = rig.Format(1024, 10, 44100.0f);
        if (!with_pool) f.pool = nullptr;
        rig.Call(f, 1);
        for (int j = 0; j < 1024; j++) {
            ASSERT_LE(rig.channel(0)[j], 0.7f * kFull * (1.0f + 1e-6f));
            ASSERT_GE(rig.channel(0)[j], -0.6f * kFull * (1.0f + 1e-6f));
        }
    }
    EXPECT_EQ(error_counter(), errors + 1);
    EXPECT_NE(last_error().text.find("claim_ss: result != NULL"), std::string::npos);
    for (float* s : held) release_ss(rig.pool(), s);
}

// ---------------------------------------------------------------------------
// Composite mode

// A stand-in for the codec feed: the composite is the plain sum of the two 4x
// channels; it holds a 4x block buffer and says it is ready.
class SumFeed final : public CompositeFeed {
public:
    explicit SumFeed(int32_t length) : buffer(4 * static_cast<size_t>(length), 1000.0f) {
        block_4x = buffer.data();
    }
    void HalfSpectrumForward(int32_t type, float* first, float* second, int32_t length,
                             uint8_t keep_byte) override {
        calls++;
        last_type = type;
        last_keep = keep_byte;
        for (int32_t i = 0; i < 4 * length; i++) first[i] += second[i];
        composite_ready = 1;
    }
    std::vector<float> buffer;
    int calls = 0;
    int32_t last_type = -1;
    uint8_t last_keep = 0xff;
};

// Without a feed (the codec side does not provide one yet) a composite request
// runs the normal mode: the same output bits, the ceilings hold.
TEST(HardLimitComposite, WithoutFeedRunsTheNormalMode) {
    Rig rig;
    const auto x = make_signal(Signal::ClippedSine, 1024, 48000.0, 0);
    std::vector<std::vector<float>> out;
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        rig.params.oversampled_detection = 1;
        rig.params.positive_ceiling = 0.8f;
        std::copy(x.begin(), x.end(), rig.channel(0));
        rig.Call(rig.Format(1024, 10, 48000.0f), 1, mode, nullptr);
        out.emplace_back(rig.channel(0), rig.channel(0) + 1024);
    }
    EXPECT_EQ(0, std::memcmp(out[0].data(), out[1].data(), 1024 * sizeof(float)));
}

// Normal mode clears a set ready flag and leaves the feed's buffer alone.
TEST(HardLimitComposite, NormalModeClearsTheReadyFlag) {
    Rig rig;
    SumFeed feed(256);
    feed.composite_ready = 1;
    const auto x = make_signal(Signal::Square, 256, 48000.0, 0);
    std::copy(x.begin(), x.end(), rig.channel(0));
    rig.Call(rig.Format(256, 8, 48000.0f), 1, 0, &feed);
    EXPECT_EQ(feed.composite_ready, 0);
    EXPECT_EQ(feed.calls, 0);
    EXPECT_TRUE(std::all_of(feed.buffer.begin(), feed.buffer.end(), [](float v) { return v == 1000.0f; }));
}

// With a feed: a quiet block is scaled by b on both channels and the feed's
// 4x buffer takes the curve once (b, not b^2, for two channels); with
// resampling setting 1 the 4x composite is measured (stale area values do not
// count); a loud block is limited by one common curve.
TEST(HardLimitComposite, CommonCurveAtMostHeadroomAndFeedScaledOnce) {
    struct Case { int32_t log2n; int32_t setting; int32_t channels; };
    const Case cases[] = {{12, 2, 2}, {10, 2, 1}, {8, 1, 2}, {9, 2, 2}};
    for (const Case& cs : cases) {
        Rig rig;
        const int32_t n = 1 << cs.log2n;
        rig.resampler().band_count = cs.setting;
        rig.params.keep_composite = 1;
        SumFeed feed(n);
        feed.keep = 5;
        std::fill(rig.limiter().oversampled(), rig.limiter().oversampled() + HardLimit::kAreaFloats, 1e30f);
        std::vector<float> quiet(n);
        for (int i = 0; i < n; i++) quiet[i] = static_cast<float>(1000.0 * std::sin(2 * kPi * 440.0 * i / 48000.0));
        for (int c = 0; c < cs.channels; c++) std::copy(quiet.begin(), quiet.end(), rig.channel(c));
        uint8_t toggle = 0;
        rig.Call(rig.Format(n, cs.log2n, 48000.0f), cs.channels, 1, &feed, &toggle);
        SCOPED_TRACE("log2n " + std::to_string(cs.log2n) + " setting " + std::to_string(cs.setting));
        EXPECT_EQ(feed.calls, 1);
        EXPECT_EQ(feed.last_type, HardLimit::kCompositeType);
        EXPECT_EQ(feed.last_keep, 5);
        EXPECT_EQ(toggle & 1, 1) << "one pass flips the order once";
        const float b = HardLimit::CompositeHeadroom(cs.log2n);
        for (int c = 0; c < cs.channels; c++)
            for (int i = 0; i < n; i++) ASSERT_FLOAT_EQ(rig.channel(c)[i], quiet[i] * b) << c << " " << i;
        for (float v : feed.buffer) ASSERT_FLOAT_EQ(v, 1000.0f * b);

        // Loud and different channels: one curve for both, composite inside.
        const auto l = make_signal(Signal::ClippedSine, n, 48000.0, 0);
        const auto r = make_signal(Signal::Square, n, 48000.0, 1);
        std::copy(l.begin(), l.end(), rig.channel(0));
        std::copy(r.begin(), r.end(), rig.channel(1));
        rig.Call(rig.Format(n, cs.log2n, 48000.0f), 2, 1, &feed, &toggle);
        for (int i = 0; i < n; i++) {
            const float g0 = rig.channel(0)[i] / l[i], g1 = rig.channel(1)[i] / r[i];
            if (l[i] != 0.0f) {
                ASSERT_LE(g0, b * (1.0f + 1e-6f));
            }
            if (l[i] != 0.0f && r[i] != 0.0f) {
                ASSERT_NEAR(g0, g1, 1e-6f);
            }
            ASSERT_LE(std::fabs(rig.channel(0)[i] + rig.channel(1)[i]), 2.0f * kFull * (1.0f + 1e-5f));
        }
    }
    EXPECT_NEAR(HardLimit::CompositeHeadroom(12), 0.9993f, 1e-7);
    EXPECT_NEAR(HardLimit::CompositeHeadroom(10), 0.998788f, 1e-6);
    EXPECT_NEAR(HardLimit::CompositeHeadroom(8), 0.998435f, 1e-6);
}

}  // namespace

}  // namespace hard_limit_test
