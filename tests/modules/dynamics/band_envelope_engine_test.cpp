#include "modules/dynamics/band_envelope_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <memory>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/band_envelope_engine_view.h"

namespace {

constexpr float kFs = 48000.0f;

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};

// One engine on its own settings, with a pool and a two-channel signal.
struct Rig {
    LevelControlSettings level;
    BandEnvelopeSettings settings;
    std::unique_ptr<BandEnvelopeEngine> engine;
    std::unique_ptr<ScratchPool, PoolDeleter> pool{create_scratch_pool()};
    std::vector<float> signal = std::vector<float>(2 * kEnvelopeRow, 0.0f);
    BlockFormat block;
    uint8_t toggle = 0;

    explicit Rig(int32_t log2n = 10, int32_t overlap = 0) {
        level.SetDefaults();
        settings.level = &level;
        settings.mode = 0;
        settings.SetDefaults();
        level.clip = kClipOff;
        engine.reset(new BandEnvelopeEngine(0));
        block.length = 1 << log2n;
        block.log2_size = log2n;
        block.overlap = overlap;
        block.rate = kFs;
        block.pool = pool.get();
    }
    int32_t N() const { return block.length; }
    float* ch(int32_t c) { return signal.data() + c * kEnvelopeRow; }
    // The engine takes a copy of the records as they stand now.
    BandEnvelopeEngine& Synced() {
        engine->SetParams(BandEnvelopeParams::Of(settings));
        return *engine;
    }
    bool Update(const FftBufferPair* buffers, const BlockFormat& format, float* x, int32_t channels) {
        return Synced().UpdateParameters(buffers, format, x, channels);
    }
    // One stand-alone block, prepared for the rig's framing.
    void Process(int32_t channels = 2) {
        BlockSpec spec;
        spec.rate = block.rate;
        spec.log2_size = block.log2_size;
        spec.length = block.length;
        spec.overlap = block.overlap;
        spec.channels = channels;
        ModuleServices services;
        services.pool = pool.get();
        ASSERT_TRUE(engine->PrepareFor(spec, services));
        Synced();
        StereoBlock view(signal.data(), channels, block.length, toggle, &services);
        engine->Process(view);
        toggle = view.order();
    }
};

class FftTables : public ::testing::Environment {
public:
    void SetUp() override { fft_setups_acquire(); }
    void TearDown() override { fft_setups_release(); }
};
const auto* const kFftEnv = ::testing::AddGlobalTestEnvironment(new FftTables);

float rms(const float* x, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; i++) s += double(x[i]) * x[i];
    return float(std::sqrt(s / n));
}

// ---------------------------------------------------------------------------
// Look-ahead alignment and channel linking

TEST(BandEnvelopeAlign, HoldLengthRoundsToEightSamples) {
    struct Case {
        float ms;
        int32_t hold;  // expected H
    };
    // 0.1 ms at 48 kHz: D = 5 -> H = 8; 0.05 ms: D = 2 -> H = 0; 1 ms: D = 48 -> 48.
    for (const Case& k : {Case{0.1f, 8}, Case{0.05f, 0}, Case{1.0f, 48}, Case{0.25f, 16}}) {
        SCOPED_TRACE(k.ms);
        Rig rig;
        rig.settings.lookahead = k.ms;
        rig.level.channel_separation = 1.0f;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 1));
        const int32_t N = rig.N();
        float* v = inside(rig.engine).lookaheadGain[0];
        for (int32_t i = 0; i < N; i++) v[i] = 1.0f;
        v[500] = 2.0f;  // a single raised gain
        rig.engine->AlignLookahead();
        for (int32_t i = 0; i < N; i++) {
            const bool raised = i == 500 || (k.hold >= 8 && i == 500 - k.hold);
            ASSERT_EQ(v[i], raised ? 2.0f : 1.0f) << i;
        }
        rig.engine->ReleaseScratch();
    }
}

TEST(BandEnvelopeAlign, TailHoldsAgainstLastValueAndChannelsLink) {
    struct Case {
        float separation;
        float left, right;  // expected results for gains 1.0 / 0.5
    };
    for (const Case& k : {Case{1.0f, 1.0f, 0.5f}, Case{0.0f, 0.5f, 0.5f}, Case{0.5f, 0.75f, 0.5f}}) {
        SCOPED_TRACE(k.separation);
        Rig rig;
        rig.settings.lookahead = 0.0f;
        rig.level.channel_separation = k.separation;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        for (int32_t i = 0; i < rig.N(); i++) {
            inside(rig.engine).lookaheadGain[0][i] = 1.0f;
            inside(rig.engine).lookaheadGain[1][i] = 0.5f;
        }
        rig.engine->AlignLookahead();
        EXPECT_FLOAT_EQ(inside(rig.engine).lookaheadGain[0][17], k.left);
        EXPECT_FLOAT_EQ(inside(rig.engine).lookaheadGain[1][17], k.right);
        rig.engine->ReleaseScratch();
    }
    // Tail: the last H samples hold against v[N - 1].
    Rig rig;
    rig.settings.lookahead = 1.0f;  // H = 48
    rig.level.channel_separation = 1.0f;
    ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 1));
    const int32_t N = rig.N();
    float* v = inside(rig.engine).lookaheadGain[0];
    for (int32_t i = 0; i < N; i++) v[i] = 1.0f;
    v[N - 1] = 3.0f;
    rig.engine->AlignLookahead();
    // Sample N - 49 reads v[N - 1] one look-ahead later; the last 48 hold against it.
    for (int32_t i = 0; i < N - 49; i++) ASSERT_EQ(v[i], 1.0f) << i;
    for (int32_t i = N - 49; i < N; i++) ASSERT_EQ(v[i], 3.0f) << i;
    rig.engine->ReleaseScratch();
}

TEST(BandEnvelopeLink, RmsOrMaximumBySeparation) {
    struct Case {
        float separation;
        uint8_t byMax;
        float x0, x1, e0, e1;
    };
    const float r = std::sqrt((9.0f + 16.0f) * 0.5f);
    const Case cases[] = {
        {1.0f, 0, 3.0f, 4.0f, 3.0f, 4.0f},                         // apart
        {0.0f, 0, 3.0f, 4.0f, r, r},                               // RMS
        {0.0f, 1, 3.0f, 4.0f, 4.0f, 4.0f},                         // maximum
        {0.0f, 1, -3.0f, -4.0f, 0.0f, 0.0f},                       // maximum of values taken as >= 0
        {0.5f, 0, 3.0f, 4.0f, 0.5f * r + 1.5f, 0.5f * r + 2.0f},   // halfway
        {0.0f, 0, 5.0f, 5.0f, 5.0f, 5.0f},                         // equal channels unchanged
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.separation << " " << int(k.byMax) << " " << k.x0);
        Rig rig;
        rig.level.channel_separation = k.separation;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        inside(rig.engine).linkByMaximum = k.byMax;
        for (float* b : {inside(rig.engine).gainWork, inside(rig.engine).envLevel}) {
            for (int32_t i = 0; i < rig.N(); i++) {
                b[i] = k.x0;
                b[kEnvelopeRow + i] = k.x1;
            }
        }
        rig.engine->LinkChannels();
        for (float* b : {inside(rig.engine).gainWork, inside(rig.engine).envLevel}) {
            EXPECT_FLOAT_EQ(b[100], k.e0);
            EXPECT_FLOAT_EQ(b[kEnvelopeRow + 100], k.e1);
        }
        rig.engine->ReleaseScratch();
    }
}

// A burst in the left channel only: with the channels linked the right channel
// is reduced too; with the channels apart it passes untouched.
TEST(BandEnvelopeLink, LeftBurstReducesRightOnlyWhenLinked) {
    for (float separation : {0.0f, 1.0f}) {
        SCOPED_TRACE(separation);
        Rig rig(10, 0);
        rig.level.channel_separation = separation;
        rig.level.threshold = 1000.0f;
        rig.level.ratio = 10.0f;
        rig.level.knee = 0.0f;
        rig.level.downspeed = 1.0f;
        std::mt19937 gen(3);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        float inRight = 0, outRight = 0;
        for (int32_t b = 0; b < 30; b++) {
            for (int32_t i = 0; i < rig.N(); i++) {
                rig.ch(0)[i] = 10000.0f * noise(gen);
                rig.ch(1)[i] = 300.0f * noise(gen);
            }
            const float before = rms(rig.ch(1), rig.N());
            rig.Process();
            if (b >= 20) {
                inRight += before;
                outRight += rms(rig.ch(1), rig.N());
            }
            for (int32_t i = 0; i < rig.N(); i++) ASSERT_TRUE(std::isfinite(rig.ch(0)[i]));
        }
        const float dB = 20.0f * std::log10(outRight / inRight);
        if (separation == 1.0f) {
            EXPECT_NEAR(dB, 0.0f, 0.5f);
        } else {
            EXPECT_LT(dB, -6.0f);
        }
    }
}

// ---------------------------------------------------------------------------
// Per-band dynamics

// Band-limited noise (500 Hz .. 2 kHz, a sum of random-phase sines) 10 dB
// above the threshold settles to the static curve: the expected reduction is
// computed in double from the hard-knee law.
TEST(BandEnvelopeDynamics, NoiseOverThresholdFollowsStaticCurve) {
    struct Case {
        float ratio;
    };
    for (const Case& k : {Case{2.0f}, Case{4.0f}}) {
        SCOPED_TRACE(k.ratio);
        Rig rig(10, 0);
        rig.level.threshold = 2000.0f;
        rig.level.ratio = k.ratio;
        rig.level.knee = 0.0f;
        rig.level.channel_separation = 1.0f;
        // Band-limited noise: random-phase sines, unit mean power per sine.
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
        std::vector<double> freqs, phases;
        for (double f = 500.0; f <= 2000.0; f += 37.0) {
            freqs.push_back(f);
            phases.push_back(phase(gen));
        }
        // Detector level of a sine equals its amplitude, so noise with RMS
        // R reads as R x sqrt(2); aim that at threshold x 10^(10/20).
        const double target = 2000.0 * std::pow(10.0, 0.5) / std::sqrt(2.0);
        const double amp = target * std::sqrt(2.0 / freqs.size());
        int64_t t = 0;
        double in2 = 0, out2 = 0;
        for (int32_t b = 0; b < 80; b++) {
            for (int32_t i = 0; i < rig.N(); i++, t++) {
                double s = 0;
                for (size_t j = 0; j < freqs.size(); j++) s += std::sin(2 * M_PI * freqs[j] * t / kFs + phases[j]);
                rig.ch(0)[i] = float(amp * s);
                rig.ch(1)[i] = rig.ch(0)[i];
            }
            const float before = rms(rig.ch(0), rig.N());
            rig.Process();
            if (b >= 40) {
                in2 += before * before;
                out2 += double(rms(rig.ch(0), rig.N())) * rms(rig.ch(0), rig.N());
            }
        }
        const double got = 10.0 * std::log10(out2 / in2);
        const double expected = -10.0 * (1.0 - 1.0 / k.ratio);  // 10 dB over, hard knee
        EXPECT_NEAR(got, expected, 0.5);
    }
}

TEST(BandEnvelopeDynamics, FiniteForSilenceSquareAndDc) {
    for (int32_t kind = 0; kind < 3; kind++) {
        for (uint8_t lookahead : {uint8_t(0), uint8_t(1)}) {
            SCOPED_TRACE(testing::Message() << kind << " " << int(lookahead));
            Rig rig(10, 256);
            rig.settings.lookaheadMode = lookahead;
            rig.settings.levelBoostSlope = 0.5f;
            rig.settings.maxBoost = 1.0f;
            rig.level.clip = 24000.0f;
            for (int32_t b = 0; b < 6; b++) {
                for (int32_t i = 0; i < rig.N(); i++) {
                    float v = 0.0f;
                    if (kind == 1) v = ((i / 40) & 1) ? 32767.0f : -32767.0f;
                    if (kind == 2) v = 32767.0f;
                    rig.ch(0)[i] = rig.ch(1)[i] = v;
                }
                rig.Process();
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < rig.N(); i++) ASSERT_TRUE(std::isfinite(rig.ch(c)[i])) << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Staging pass

TEST(BandEnvelopeStaging, HoldLimiterAndRamps) {
    Rig rig(10, 0);
    auto& e = *rig.engine;
    ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 1));
    const int32_t N = rig.N();
    float* G = inside(e).stagedGain[0];
    float* P = inside(e).peakLevel;
    float* E = inside(e).envLevel;
    auto reset = [&]() {
        for (int32_t i = 0; i < N; i++) {
            G[i] = 1.0f;
            P[i] = E[i] = 100.0f;
            rig.ch(0)[i] = 1.0f;
        }
    };
    // Hold: each gain is the smaller of itself and the gain H samples later,
    // so a notch at 600 shows again H samples early; H = 0 leaves it alone.
    for (int32_t H : {0, 10}) {
        reset();
        G[600] = 0.25f;
        e.LimitBandGain(0, H, 1.0f);
        for (int32_t i = 0; i < N; i++) {
            const bool held = i == 600 || i == 600 - H;
            ASSERT_EQ(rig.ch(0)[i], held ? 0.25f : 1.0f) << "H " << H << " i " << i;
        }
    }
    // H >= N - 1: every sample is held against G[N - 1].
    reset();
    G[N - 1] = 0.5f;
    e.LimitBandGain(0, N + 5, 2.0f);
    for (int32_t i = 0; i < N; i++) ASSERT_EQ(rig.ch(0)[i], 1.0f) << i;  // 2 x 0.5
    // Limiter off (clip 2,050,000): v stays 1.
    EXPECT_EQ(inside(e).kernelState.channel[0].ceiling_gain, 1.0f);
    EXPECT_EQ(inside(e).kernelState.channel[0].ceiling_meter, 1.0f);

    // With forceStaging a single notch becomes ramps of 1.0075 per sample.
    rig.settings.forceStaging = 1;
    rig.Synced();
    reset();
    G[500] = 0.5f;  // recovers within about 93 samples each side
    e.LimitBandGain(0, 0, 1.0f);
    const float* S = rig.ch(0);
    EXPECT_FLOAT_EQ(S[500], 0.5f);
    for (int32_t i = 420; i < 500; i++) EXPECT_FLOAT_EQ(S[i], S[i + 1] * kEnvelopeRampFactor) << i;
    for (int32_t i = 501; i < 580; i++) EXPECT_FLOAT_EQ(S[i], S[i - 1] * kEnvelopeRampFactor) << i;
    EXPECT_EQ(S[0], 1.0f);
    EXPECT_EQ(S[N - 1], 1.0f);
    e.ReleaseScratch();
}

TEST(BandEnvelopeStaging, CeilingLimiterCarriesAtSavePointAndMeterRestarts) {
    Rig rig(10, 1024);  // overlap = N: no new samples
    rig.level.clip = 1000.0f;
    auto& e = *rig.engine;
    ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 1));
    const int32_t N = rig.N();
    for (int32_t i = 0; i < N; i++) {
        inside(e).stagedGain[0][i] = 1.0f;
        inside(e).peakLevel[i] = 4000.0f;
        inside(e).envLevel[i] = 4000.0f;
        rig.ch(0)[i] = 4000.0f;
    }
    inside(e).kernelState.channel[0].ceiling_gain = 0.9f;
    e.LimitBandGain(0, 0, 1.0f);
    EXPECT_EQ(inside(e).kernelState.channel[0].ceiling_gain, 0.9f);  // n = 0 keeps it
    // ceiling 1000 / peak 4000: output peak held at the ceiling.
    EXPECT_FLOAT_EQ(rig.ch(0)[10], 1000.0f);
    EXPECT_FLOAT_EQ(inside(e).kernelState.channel[0].ceiling_meter, 0.25f);
    EXPECT_EQ(inside(e).kernelState.channel[0].ceiling_meter_restart, 0);
    e.ReleaseScratch();
}

// ---------------------------------------------------------------------------
// Look-ahead gain computer

struct LookaheadRig : Rig {
    LookaheadRig(int32_t log2n = 10, int32_t overlap = 0) : Rig(log2n, overlap) {
        settings.lookaheadMode = 1;
        settings.lookaheadTime = 0.001f;  // 48 samples
        settings.holdFactor = 2.0f;
        settings.levelBoostSlope = 0.5f;
        settings.levelBoostOffset = 0.1f;
        settings.maxBoost = 1.0f;
        settings.meanSpeed = 0.01f;
        settings.transientScale = 1.0f;
        settings.transientOffset = 0.05f;
        settings.boostDepth = 1.0f;
        settings.boostDepthB = 1.0f;
        settings.transientLimit = 10.0f;
        level.channel_separation = 1.0f;
    }
    // Runs the kernel for channel 0 on a given level row.
    void RunKernel(float levelValue, float sampleValue) {
        ASSERT_TRUE(Update(nullptr, block, signal.data(), 1));
        for (int32_t i = 0; i < N(); i++) {
            inside(engine).envLevel[i] = levelValue;
            ch(0)[i] = sampleValue;
        }
        engine->LookaheadKernel(0);
        engine->ReleaseScratch();
    }
};

TEST(BandEnvelopeLookahead, SteadyLevelGivesUnitBoost) {
    LookaheadRig rig;
    for (int32_t b = 0; b < 200; b++) rig.RunKernel(5000.0f, 5000.0f);
    EXPECT_FLOAT_EQ(inside(rig.engine).dynamicsMeasure[0], 1.0f);
    for (int32_t i = 0; i < rig.N(); i++) ASSERT_FLOAT_EQ(inside(rig.engine).lookaheadGain[0][i], 1.0f) << i;
}

TEST(BandEnvelopeLookahead, SilenceTransientMeasureAndSkippedEnvelopeStage) {
    LookaheadRig rig;
    rig.settings.transientGate = 1;  // keep the measure (clear: all ones)
    inside(rig.engine).envelopeRow[0][3] = 42.0f;  // transientLimit 10: never touched
    rig.RunKernel(0.0f, 0.0f);
    const int32_t nb = rig.N() / 8;
    // Silence: max(-offset, 0) = 0 before the follower (which keeps 0).
    for (int32_t k = 0; k < nb; k++) ASSERT_EQ(inside(rig.engine).transientRow[0][k], 0.0f) << k;
    EXPECT_EQ(inside(rig.engine).envelopeRow[0][3], 42.0f);
    // A negative offset shows through the follower as a constant.
    rig.settings.transientOffset = -0.25f;
    rig.RunKernel(0.0f, 0.0f);
    EXPECT_FLOAT_EQ(inside(rig.engine).transientRow[0][nb / 2], 0.25f);
}

TEST(BandEnvelopeLookahead, RampsForZeroOverlapAndShortLookahead) {
    LookaheadRig rig(10, 0);
    rig.settings.lookaheadTime = 0.0001f;  // 5 samples -> 8, no hold
    rig.RunKernel(100.0f, 10.0f);
    const int32_t nb = rig.N() / 8;
    EXPECT_EQ(inside(rig.engine).cachedLookahead[1], 8);
    for (int32_t k = 0; k < nb; k++) {
        ASSERT_EQ(inside(rig.engine).rampNew[k], 1.0f) << k;
        ASSERT_EQ(inside(rig.engine).rampDelayed[k], k >= 1 ? 1.0f : 0.0f) << k;
    }
}

TEST(BandEnvelopeLookahead, FewerThanEightNewSamplesKeepCarriedState) {
    LookaheadRig rig(10, 1020);  // 4 new samples
    rig.RunKernel(3000.0f, 1000.0f);
    auto& e = *rig.engine;
    EXPECT_EQ(inside(e).meanLevel[0], 1.0f);
    EXPECT_EQ(inside(e).lookaheadPeak[0], 0.0f);
    EXPECT_EQ(inside(e).gatedBoost[0], 1.0f);
    EXPECT_EQ(inside(e).prevBoost[0], 1.0f);
    EXPECT_EQ(inside(e).floorTracker[0], 1.0f);
    EXPECT_EQ(inside(e).ceilingTracker[0], 1.0f);
    EXPECT_EQ(inside(e).transientHold[0], 0.0f);
    EXPECT_EQ(inside(e).releaseRampHold[0], 0.0f);
}

TEST(BandEnvelopeLookahead, OutputInterpolatesLinearlyOverEightSamples) {
    LookaheadRig rig;
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> lv(100.0f, 20000.0f);
    ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 1));
    for (int32_t i = 0; i < rig.N(); i++) inside(rig.engine).envLevel[i] = (i / 64 % 2) ? lv(gen) : 100.0f;
    rig.engine->LookaheadKernel(0);
    const float* b = inside(rig.engine).boostRow[0];
    const float* g = inside(rig.engine).lookaheadGain[0];
    const int32_t nb = rig.N() / 8;
    for (int32_t k = 0; k + 1 < nb; k++)
        for (int32_t j = 0; j < 8; j++) ASSERT_FLOAT_EQ(g[8 * k + j], b[k] + (b[k + 1] - b[k]) * j / 8.0f);
    for (int32_t i = rig.N() - 8; i < rig.N(); i++) ASSERT_EQ(g[i], b[nb - 1]);
    for (int32_t i = 0; i < rig.N(); i++) ASSERT_GE(g[i], 1.0f);
    rig.engine->ReleaseScratch();
}

// ---------------------------------------------------------------------------
// Object, update and reset

TEST(BandEnvelopeEngineState, ResetAndClearState) {
    Rig rig;
    auto& e = *rig.engine;
    inside(e).kernelState.channel[1].gain_state = 0.3f;
    inside(e).lookaheadPeak[0] = 5.0f;
    inside(e).detectorHistory[1][7] = 3.0f;
    inside(e).levelWork[0][5] = 2.0f;
    inside(e).kernelState.channel[0].gain_histogram[3] = 9;
    e.ClearState();
    EXPECT_EQ(inside(e).detectorHistory[1][7], 0.0f);
    EXPECT_EQ(inside(e).kernelState.channel[0].gain_histogram[3], 0u);
    EXPECT_EQ(inside(e).kernelState.channel[1].gain_state, 0.3f);  // gains kept
    EXPECT_EQ(inside(e).levelWork[0][5], 2.0f);                    // longer rows kept
    e.Reset();
    EXPECT_EQ(inside(e).kernelState.channel[1].gain_state, 1.0f);
    EXPECT_EQ(inside(e).lookaheadPeak[0], 0.0f);
    EXPECT_EQ(inside(e).levelWork[0][5], 0.0f);
    EXPECT_EQ(inside(e).kernelState.channel[0].ceiling_meter, 1.0f);
    EXPECT_EQ(inside(e).kernelState.channel[0].ceiling_meter_restart, 1);
    EXPECT_EQ(inside(e).lookaheadGain[1][100], 1.0f);
    EXPECT_EQ(inside(e).cachedLookahead[0], -1);
}

TEST(BandEnvelopeEngineUpdate, GainLawWeightingAndCompensation) {
    // ratio 1: all ones; knee 0: hard knee at x = 1.
    {
        Rig rig;
        rig.level.ratio = 1.0f;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        for (int32_t i = 0; i < kEnvelopeGainLaw; i++) {
            ASSERT_EQ(inside(rig.engine).gainLawTable[i], 1.0f);
            ASSERT_EQ(inside(rig.engine).kneeTable[i], 1.0f);
        }
        rig.engine->ReleaseScratch();
    }
    {
        Rig rig;
        rig.level.ratio = 4.0f;
        rig.level.knee = 0.0f;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        for (int32_t i = 1; i < kEnvelopeGainLaw; i++) {
            const double x = i / 128.0;
            ASSERT_NEAR(inside(rig.engine).kneeTable[i], std::pow(std::min(1.0 / x, 1.0), 0.75), 1e-6) << i;
        }
        // No weighting: every weight exactly 1; the bass weighting gives 0.02 at DC.
        EXPECT_EQ(inside(rig.engine).binWeight[0], 1.0f);
        EXPECT_EQ(inside(rig.engine).binWeight[rig.N() / 2], 1.0f);
        rig.engine->ReleaseScratch();
        rig.level.itu1770_bass = 1;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        EXPECT_FLOAT_EQ(inside(rig.engine).binWeight[0], 0.02f);
        rig.engine->ReleaseScratch();
        // A block-length change alone rebuilds the weighting.
        inside(rig.engine).binWeight[0] = 7.0f;
        rig.block.length = 512;
        rig.block.log2_size = 9;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        EXPECT_FLOAT_EQ(inside(rig.engine).binWeight[0], 0.02f);
        rig.engine->ReleaseScratch();
    }
    {
        // Drive below 0.01 counts as 0.01 in the compensation only.
        Rig rig;
        rig.level.DensityDrive = 0.001f;
        rig.level.ratio = 1.0f;
        ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
        EXPECT_FLOAT_EQ(inside(rig.engine).densityComp, 100.0f);  // 0.01^-1
        EXPECT_FLOAT_EQ(rig.engine->OutputGain(), 0.1f);          // 0.001 x 100
        rig.engine->ReleaseScratch();
    }
}

TEST(BandEnvelopeEngineUpdate, KernelChoiceAndArguments) {
    Rig rig;
    auto& e = *rig.engine;
    rig.level.feedback = 0.5f;
    EXPECT_EQ(rig.Synced().ChooseKernel(0).detector, EnvelopeKernelChoice::FbMix);
    rig.level.feedback = 1.0f;
    EXPECT_EQ(rig.Synced().ChooseKernel(0).detector, EnvelopeKernelChoice::Fb);
    rig.settings.continuous_release = 1.0f;
    EXPECT_EQ(rig.Synced().ChooseKernel(0).releaseLaw, EnvelopeKernelChoice::FixedRel);
    rig.settings.constant_to_1 = 0.02f;
    rig.settings.dynamic_rise = 0.98f;
    EXPECT_FALSE(rig.Synced().ChooseKernel(0).blendRel);
    rig.settings.constant_to_1 = 0.021f;
    EXPECT_TRUE(rig.Synced().ChooseKernel(0).blendRel);
    EXPECT_FALSE(rig.Synced().ChooseKernel(0).staged);
    EXPECT_TRUE(rig.Synced().ChooseKernel(1).staged);
    rig.settings.lookahead = 0.5f;
    EXPECT_TRUE(rig.Synced().ChooseKernel(0).staged);

    rig.level.gate = 0.0f;
    ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
    EXPECT_EQ(inside(e).args.gateRecip, 1e12f);
    EXPECT_EQ(inside(e).kernelParams.args.gate_scale, 1e12f);
    e.ReleaseScratch();
    // Ratio tables: built on the first block; an attack_gamma change rebuilds both attack tables.
    const float before = inside(e).mainRatio.attack[164];
    const float releaseBefore = inside(e).mainRatio.release[164];
    rig.settings.attack_gamma = 2.0f;
    ASSERT_TRUE(rig.Update(nullptr, rig.block, rig.signal.data(), 2));
    EXPECT_NE(inside(e).mainRatio.attack[164], before);
    EXPECT_EQ(inside(e).mainRatio.release[164], releaseBefore);
    EXPECT_EQ(inside(e).mainRatio.keys[0], 2.0f);
    EXPECT_EQ(inside(e).fastRatio.keys[0], 2.0f);
    EXPECT_EQ(inside(e).mainRatio.attack[63], 1.0f);
    EXPECT_EQ(inside(e).mainRatio.release[63], 0.0f);
    e.ReleaseScratch();
}

// ---------------------------------------------------------------------------
// The engine's tables as the kernels read them: one gain step of the engine
// and its member, against the attack and release laws.

// Ratio 1 makes every target exactly 1; the block of 8 samples has its save
// point after sample 0, so the carried gain is the gain after one step.
struct StepRig : Rig {
    StepRig() : Rig(3, 7) {
        level.ratio = 1.0f;
        level.downspeed = 5.0f;  // attack time, ms
        level.upspeed = 5.0f;    // release time, ms
    }
    // One step from the carried gain g0 (release ramp 1, no accumulated release).
    float Step(float g0) {
        BandEnvelopeEngine& e = *engine;
        EXPECT_TRUE(Update(nullptr, block, signal.data(), 1));
        for (int32_t i = 0; i < N(); i++) {
            inside(e).gainWork[i] = 1000.0f;  // the kernels' detector level row
            inside(e).envLevel[i] = 1000.0f;  // and peak row
            ch(0)[i] = 1.0f;
        }
        BandEnvelopeChannelState& st = inside(e).kernelState.channel[0];
        st.gain_state = g0;
        st.release_ramp = 1.0f;
        st.release_accum = 0.0f;
        e.ProcessBand(0, 0);
        e.ReleaseScratch();
        return st.gain_state;
    }
};

// The ratio-table lookup at ratio q over a table whose entries 0 .. 63 are
// `pad` and entry 64 + l is law(l / 64): index 64 q, interval capped at 638.
template <class Law>
double TableLookup(double q, double pad, Law law) {
    auto entry = [&](int n) { return n < 64 ? pad : law((n - 64) / 64.0); };
    const double u = 64.0 * q;
    const int n = std::min(static_cast<int>(u), 638);
    return entry(n) + (entry(n + 1) - entry(n)) * (u - n);
}

TEST(BandEnvelopeEngineTables, AttackAndReleaseStepsFollowTheLaws) {
    struct Case {
        float gamma;
        double overshoot;  // gain / target - 1 (attack), target / gain - 1 (release)
    };
    for (const Case& k : {Case{1.0f, 0.01}, Case{1.0f, 0.1}, Case{1.0f, 1.0}, Case{2.0f, 0.01}, Case{2.0f, 0.1},
                          Case{2.0f, 1.0}}) {
        SCOPED_TRACE(::testing::Message() << "gamma " << k.gamma << ", overshoot " << k.overshoot);
        StepRig rig;
        rig.settings.attack_gamma = k.gamma;
        rig.settings.release_gamma = k.gamma;
        // Attack from a gain above the target 1: G' = G / (1 + dm x (G - 1)^(1 / gamma)),
        // read with the table's linear interpolation.
        const float ga = static_cast<float>(1.0 + k.overshoot);
        const float attacked = rig.Step(ga);
        const double dm = inside(rig.engine).args.attackCoef;
        EXPECT_NEAR(dm, 1.0 - std::pow(0.17, 1.0 / (5.0 * 48.0)), 1e-8);
        const double factor =
            TableLookup(ga, 1.0, [&](double x) { return 1.0 / (1.0 + dm * std::pow(x, 1.0 / k.gamma)); });
        EXPECT_NEAR(1.0 - attacked / ga, 1.0 - factor, 0.01 * (1.0 - factor));
        // Release from a gain below the target 1: G' = G x (1 + rate x (1 / G - 1)^(1 / gamma)).
        const float gr = static_cast<float>(1.0 / (1.0 + k.overshoot));
        const float released = rig.Step(gr);
        const double rate = inside(rig.engine).args.releaseStep;
        EXPECT_NEAR(rate, std::pow(10.0, 0.5 / 5.0 * 1000.0 / 48000.0) - 1.0, 1e-7);
        const double step = TableLookup(1.0f / gr, 0.0, [&](double x) { return rate * std::pow(x, 1.0 / k.gamma); });
        EXPECT_NEAR(released / gr - 1.0, step, 0.01 * step);
    }
}

TEST(BandEnvelopeEngineTables, RatioOneAndAHalfReadsEntry96) {
    // A gain 1.5 times its target reads the attack table at 96 exactly:
    // factor 1 / (1 + dm x 0.5^(1 / gamma)).
    for (float gamma : {1.0f, 0.5f, 3.0f}) {
        SCOPED_TRACE(gamma);
        StepRig rig;
        rig.settings.attack_gamma = gamma;
        const float g = rig.Step(1.5f);
        const BandEnvelopeEngine& e = *rig.engine;
        const float* t = inside(e).kernelParams.attack_ratio_table;
        const double dm = inside(e).args.attackCoef;
        EXPECT_NEAR(t[96], 1.0 / (1.0 + dm * std::pow(0.5, 1.0 / gamma)), 1e-7);
        EXPECT_EQ(g, 1.5f * t[96]);
        // The pads: entries 0 .. 63 of the attack table are 1, of the release table 0.
        EXPECT_EQ(t[0], 1.0f);
        EXPECT_EQ(t[63], 1.0f);
        EXPECT_EQ(t[64], 1.0f);
        EXPECT_EQ(inside(e).kernelParams.release_ratio_table[63], 0.0f);
        EXPECT_EQ(inside(e).kernelParams.release_ratio_table[64], 0.0f);
        EXPECT_EQ(inside(e).kernelParams.fast_attack_ratio_table[0], 1.0f);
        EXPECT_EQ(inside(e).kernelParams.fast_release_ratio_table[0], 0.0f);
    }
}

TEST(BandEnvelopeEngineProcess, ToggleOrderAndNoScratchLeak) {
    for (uint8_t lookahead : {uint8_t(0), uint8_t(1)}) {
        Rig rig;
        rig.settings.lookaheadMode = lookahead;
        const int32_t lastFree = rig.pool->ss_last_freed_index;
        rig.toggle = 0;
        rig.Process();
        EXPECT_EQ(rig.toggle, lookahead ? 1 : 0);
        EXPECT_EQ(inside(rig.engine).gainWork, nullptr);
        for (int32_t i = 0; i < max_ss; i++) ASSERT_EQ(rig.pool->ss_inuse[i], 0) << i;
        (void)lastFree;
    }
}

TEST(BandEnvelopeEngineProcess, BlocksDoNotAllocate) {
    for (uint8_t lookahead : {uint8_t(0), uint8_t(1)}) {
        Rig rig(10, 256);
        rig.settings.lookaheadMode = lookahead;
        rig.level.itu1770_head = 1;  // exercises the weighting transform
        std::mt19937 gen(5);
        std::normal_distribution<float> noise(0.0f, 3000.0f);
        rig.Process();  // first block builds the tables
        const int64_t before = kvtest::allocation_count();
        for (int32_t b = 0; b < 5; b++) {
            for (int32_t i = 0; i < rig.N(); i++) rig.ch(0)[i] = rig.ch(1)[i] = noise(gen);
            rig.Process();
        }
        EXPECT_EQ(kvtest::allocation_count(), before);
    }
}

TEST(BandEnvelopeEngineProcess, ExhaustedPoolLeavesBlockUnchanged) {
    Rig rig;
    std::vector<float*> held;
    while (float* s = claim_ss(rig.pool.get())) held.push_back(s);
    for (int32_t i = 0; i < rig.N(); i++) rig.ch(0)[i] = rig.ch(1)[i] = 20000.0f;
    rig.level.threshold = 100.0f;
    rig.level.ratio = 10.0f;
    rig.Process();
    for (int32_t i = 0; i < rig.N(); i++) ASSERT_EQ(rig.ch(0)[i], 20000.0f);
    for (float* s : held) release_ss(rig.pool.get(), s);
}

}  // namespace
