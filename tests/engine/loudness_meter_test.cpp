// The engine's BS.1770 meter and the 48 kHz converter, checked against sox
// test tones and libebur128 on the same buffers.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_context.h"
#include "dsp/loudness/itu1770_meter.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "support/loudness_test_signals.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace loudness_meter_test {

namespace {

using kvtest::all_meter_cases;
using kvtest::MeterCase;
using kvtest::reference_loudness;
using kvtest::Segment;
using kvtest::signal_cases;
using kvtest::SignalCase;
using kvtest::sox_tones;

constexpr double kPi = 3.14159265358979323846;
const float kSilenceLevel = static_cast<float>(20.0 * std::log10(1e-6) - 87.99614715576172);

// Feeds an interleaved buffer (full scale 1.0) to the meter in collect-sized
// spans on the engine scale, as the collect routine does.
void feed(Itu1770Meter* m, const std::vector<float>& interleaved, int channels, float rate, int span = 8192) {
    const size_t frames = interleaved.size() / channels;
    std::vector<float> left(span), right(span);
    for (size_t f0 = 0; f0 < frames; f0 += span) {
        const int n = static_cast<int>(std::min<size_t>(span, frames - f0));
        for (int i = 0; i < n; ++i) {
            left[i] = interleaved[(f0 + i) * channels] * 32768.0f;
            right[i] = interleaved[(f0 + i) * channels + channels - 1] * 32768.0f;
        }
        m->Feed(left.data(), right.data(), n, channels, rate);
    }
}

// A whole scan at once.
float gated_level(Itu1770Meter* m) {
    m->UpdateGating(kItu1770HistogramBins);
    return m->UpdateGating(kItu1770HistogramBins);
}

int64_t histogram_total(const Itu1770Meter& m) {
    int64_t n = 0;
    for (int32_t b = 0; b < kItu1770HistogramBins; ++b) n += m.BinCount(b);
    return n;
}

struct MeterDeleter {
    void operator()(Itu1770Meter* m) const { delete m; }
};
using MeterPtr = std::unique_ptr<Itu1770Meter, MeterDeleter>;
MeterPtr make_meter() { return MeterPtr(Itu1770Meter::Create()); }

class Itu1770Signals : public ::testing::TestWithParam<MeterCase> {};

TEST_P(Itu1770Signals, GatedLevelMatchesExpectedAndLibebur128) {
    const SignalCase& c = signal_cases()[GetParam().signal];
    const int rate = GetParam().rate;
    const std::vector<float> x = sox_tones(c.segments, rate);
    ASSERT_FALSE(x.empty()) << "sox failed";

    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    feed(m.get(), x, 2, static_cast<float>(rate));
    EXPECT_EQ(m->rate(), static_cast<float>(rate));
    const double ours = gated_level(m.get());
    const double reference = reference_loudness(x, rate, 2);
    EXPECT_NEAR(ours, c.expected, 0.1) << "libebur128: " << reference;
    EXPECT_NEAR(ours, reference, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Tech3341, Itu1770Signals, ::testing::ValuesIn(all_meter_cases()),
                         [](const auto& info) { return kvtest::meter_case_name(info.param); });

// ---- the meter's own behaviour ----

TEST(Itu1770Meter, KWeightingIsTheBs1770FilterPairAt48kHz) {
    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    // An impulse and a step on channel 0 of a one-channel meter; the block ring
    // then holds the filter's output sample by sample.
    constexpr int n = 2000;
    std::vector<double> x(n, 0.0);
    x[0] = 1000.0;
    for (int i = 700; i < n; ++i) x[i] = -250.0;
    for (int i = 0; i < n; ++i) m->ProcessSample(static_cast<float>(x[i]), 0, 1);

    // Direct form with the published 48 kHz coefficients.
    const double b[3] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    const double a[3] = {1.0, -1.69065929318241, 0.73248077421585};
    const double b2[3] = {1.0, -2.0, 1.0};
    const double a2[3] = {1.0, -1.99004745483398, 0.99007225036621};
    std::vector<double> y1(n, 0.0), y(n, 0.0);
    auto at = [](const std::vector<double>& v, int i) { return i >= 0 ? v[i] : 0.0; };
    for (int i = 0; i < n; ++i) {
        y1[i] = b[0] * x[i] + b[1] * at(x, i - 1) + b[2] * at(x, i - 2) - a[1] * at(y1, i - 1) - a[2] * at(y1, i - 2);
        y[i] = b2[0] * y1[i] + b2[1] * at(y1, i - 1) + b2[2] * at(y1, i - 2) - a2[1] * at(y, i - 1) -
               a2[2] * at(y, i - 2);
    }
    for (int i = 0; i < n; ++i) ASSERT_NEAR(m->BlockBuffer(0)[i], y[i], 1e-6 * (1.0 + std::abs(y[i]))) << i;
    EXPECT_EQ(m->BlockPosition(0), n);

    // The pair has its +4 dB shelf high up and blocks DC.
    auto gain_db = [&](double f) {
        const std::complex<double> z = std::polar(1.0, -2 * kPi * f / 48000.0);
        auto h = [&](const double* bb, const double* aa) {
            return (bb[0] + bb[1] * z + bb[2] * z * z) / (aa[0] + aa[1] * z + aa[2] * z * z);
        };
        return 20 * std::log10(std::abs(h(b, a) * h(b2, a2)));
    };
    EXPECT_NEAR(gain_db(10000.0), 4.0, 0.1);
    EXPECT_LT(gain_db(5.0), -30.0);
}

TEST(Itu1770Meter, NoBlockDuringTheFirst400Milliseconds) {
    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    const std::vector<float> x = sox_tones({{-23, 0.5}}, 48000);
    ASSERT_EQ(x.size(), 48000u);
    std::vector<float> first(x.begin(), x.begin() + 2 * (kItu1770BlockFrames - 1));
    feed(m.get(), first, 2, 48000.0f);
    EXPECT_EQ(histogram_total(*m), 0);
    EXPECT_EQ(m->Value(0), 0.0f);
    // The frame that completes 400 ms gives the first block; then one per 100 ms.
    feed(m.get(), std::vector<float>(x.begin() + first.size(), x.begin() + first.size() + 2), 2, 48000.0f);
    EXPECT_EQ(histogram_total(*m), 1);
    EXPECT_TRUE(m->value_new());
    EXPECT_NEAR(20 * std::log10(m->Value(0)), -23.0, 0.1);
    feed(m.get(), std::vector<float>(x.begin() + 2 * kItu1770BlockFrames, x.end()), 2, 48000.0f);
    EXPECT_EQ(histogram_total(*m), 2);  // 500 ms
}

TEST(Itu1770Meter, SilenceReadsTheFloorAndIsCountedButNotGated) {
    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    // Before anything was fed the first scan already gives the floor.
    EXPECT_FLOAT_EQ(gated_level(m.get()), kSilenceLevel);

    feed(m.get(), std::vector<float>(2 * 48000 * 2, 0.0f), 2, 48000.0f);
    EXPECT_EQ(histogram_total(*m), 17);  // blocks at 0.4, 0.5, ... 2.0 s
    EXPECT_EQ(m->BinCount(0), 17);
    EXPECT_EQ(m->GatedCount(), 0);
    EXPECT_FLOAT_EQ(gated_level(m.get()), kSilenceLevel);
    EXPECT_EQ(m->Value(0), 0.0f);
}

TEST(Itu1770Meter, ScanIsSpreadOverCallsAndRunningValuesFollowTheBlocks) {
    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    const std::vector<float> x = sox_tones({{-20, 2}}, 48000);
    feed(m.get(), x, 2, 48000.0f);

    // 1,000 bins per call: every call before the last returns the previous level.
    int calls = 0;
    float v = 0.0f;
    for (; calls < 20; ++calls) {
        v = m->UpdateGating(1000);
        if (v != 0.0f) break;
    }
    EXPECT_NEAR(v, -20.0, 0.1);
    // The scan starts at the relative gate (about -30 LUFS, bin 70) and ends at 8,192.
    EXPECT_EQ(calls + 1, 9);
    // No new block: no new scan, the value stays.
    EXPECT_EQ(m->UpdateGating(1), v);

    // Last block and 1.5 s average against libebur128's momentary loudness.
    ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_M);
    ebur128_add_frames_float(st, x.data(), x.size() / 2);
    double momentary = 0.0;
    ebur128_loudness_momentary(st, &momentary);
    ebur128_destroy(&st);
    EXPECT_NEAR(20 * std::log10(m->Value(0)), momentary, 0.05);
    EXPECT_NEAR(20 * std::log10(m->Value(1)), -20.0, 0.05);  // 17 blocks in, 15 averaged
    // The longer averages still hold zeros: 17 of 50 and 17 of 150 blocks.
    EXPECT_NEAR(20 * std::log10(m->Value(2)), -20.0 + 10 * std::log10(17.0 / 50.0), 0.05);
    EXPECT_NEAR(20 * std::log10(m->Value(3)), -20.0 + 10 * std::log10(17.0 / 150.0), 0.05);
}

TEST(Itu1770Meter, GatingStepsTakeAboutOneSecondPerScan) {
    EXPECT_EQ(Itu1770Meter::GatingSteps(44100.0f, 44100), 8192);
    EXPECT_EQ(Itu1770Meter::GatingSteps(48000.0f, 2048), 350);   // 349.53 + 0.5
    EXPECT_EQ(Itu1770Meter::GatingSteps(176400.0f, 8192), 380);  // 380.43 + 0.5
    EXPECT_EQ(Itu1770Meter::GatingSteps(0.0f, 8192), 0);
}

// A mono meter sums one channel's ring but still divides by 38,400: a mono
// signal reads as that signal on one loudspeaker (libebur128's single channel),
// 3 dB below the same signal taken as dual mono.
TEST(Itu1770Meter, MonoReadsAsOneLoudspeaker) {
    const std::vector<float> x = sox_tones({{-23, 3}}, 48000, 1);
    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    feed(m.get(), x, 1, 48000.0f);
    const double ours = gated_level(m.get());
    EXPECT_NEAR(ours, reference_loudness(x, 48000, 1), 0.1);
    EXPECT_NEAR(ours, -26.01, 0.1);
    EXPECT_NEAR(ours, reference_loudness(x, 48000, 1, true) - 3.01, 0.1);
}

// ---- feeding rates ----

TEST(Itu1770Meter, HighRatesAreHalvedBeforeTheConverter) {
    // 96 kHz: every second frame, straight in at 48 kHz; the same as a 48 kHz
    // feed of those frames.
    const std::vector<float> x96 = sox_tones({{-23, 1}}, 96000);
    std::vector<float> x48;
    for (size_t f = 0; f < x96.size() / 2; f += 2) {
        x48.push_back(x96[2 * f]);
        x48.push_back(x96[2 * f + 1]);
    }
    MeterPtr a = make_meter(), b = make_meter();
    ASSERT_TRUE(a && b);
    feed(a.get(), x96, 2, 96000.0f);
    feed(b.get(), x48, 2, 48000.0f);
    EXPECT_EQ(a->rate(), 48000.0f);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(a->BlockPosition(ch), b->BlockPosition(ch));
        for (int i = 0; i < kItu1770BlockFrames; ++i) ASSERT_EQ(a->BlockBuffer(ch)[i], b->BlockBuffer(ch)[i]);
    }

    // 192 kHz is halved twice.
    MeterPtr c = make_meter();
    feed(c.get(), sox_tones({{-23, 1}}, 192000), 2, 192000.0f);
    EXPECT_EQ(c->rate(), 48000.0f);
    EXPECT_NEAR(gated_level(c.get()), -23.0, 0.1);

    // The default framing's 176.4 kHz ring: every fourth frame, at 44.1 kHz
    // through the converters.
    MeterPtr d = make_meter();
    const std::vector<float> x176 = sox_tones({{-23, 2}}, 176400);
    feed(d.get(), x176, 2, 176400.0f);
    EXPECT_EQ(d->rate(), 44100.0f);
    EXPECT_NEAR(gated_level(d.get()), -23.0, 0.1);
    EXPECT_EQ(histogram_total(*d), 16);  // 2 s at 48 kHz, less the first 400 ms
}

// ---- the 48 kHz converter ----

struct ConverterCase {
    int parameter;
    float rate;
    double tone;       // Hz
    double max_error;  // of a unit sine, after the start-up
};

class LoudnessConverter : public ::testing::TestWithParam<ConverterCase> {};

TEST_P(LoudnessConverter, GivesThe48kHzSamplesOfAPassbandTone) {
    const ConverterCase& c = GetParam();
    std::vector<float> store(kLoudnessStoreFloats);
    loudness_store_init(store.data());
    EXPECT_EQ(store[kLoudnessWindowFloats], -1.0f);
    EXPECT_EQ(store[kLoudnessStoreFloats - 1], 0.0f);
    LoudnessResampler* conv = LoudnessResampler::Create(store.data());
    ASSERT_NE(conv, nullptr);
    loudness_resampler_configure(conv, c.parameter, true, c.rate);
    const int a = static_cast<int>(c.parameter / std::min(48000.0 / c.rate, 1.0) + 0.5);
    EXPECT_EQ(conv->half_length, std::min(a, kLoudnessMaxHalfLength));
    EXPECT_FLOAT_EQ(store[kLoudnessWindowFloats + kLoudnessSincHalf], 1.0f);
    EXPECT_FLOAT_EQ(store[a], 1.0f);  // window centre

    // Output n is the input signal at time n / 48 kHz.
    std::vector<float> out;
    const int inputs = static_cast<int>(c.rate / 10);  // 100 ms
    for (int i = 0; i < inputs; ++i) {
        conv->Push(static_cast<float>(std::sin(2 * kPi * c.tone * i / c.rate)));
        float y;
        while (conv->Pull(&y)) out.push_back(y);
    }
    EXPECT_NEAR(static_cast<double>(out.size()), 4800.0 - 48000.0 * a / c.rate, 2.0);
    double worst = 0.0;
    for (size_t n = 200; n < out.size(); ++n)
        worst = std::max(worst, std::abs(out[n] - std::sin(2 * kPi * c.tone * n / 48000.0)));
    EXPECT_LT(worst, c.max_error);
    LoudnessResampler::Destroy(conv);
}

INSTANTIATE_TEST_SUITE_P(Rates, LoudnessConverter,
                         ::testing::Values(ConverterCase{64, 44100.0f, 997.0, 2e-3},
                                           ConverterCase{64, 96000.0f, 3001.0, 2e-3},
                                           ConverterCase{64, 32000.0f, 1000.0, 2e-3},
                                           ConverterCase{4, 44100.0f, 997.0, 2e-2}));

TEST(LoudnessConverter, RemovesWhatWouldFoldBelow24kHz) {
    std::vector<float> store(kLoudnessStoreFloats);
    loudness_store_init(store.data());
    LoudnessResampler* conv = LoudnessResampler::Create(store.data());
    ASSERT_NE(conv, nullptr);
    loudness_resampler_configure(conv, 64, true, 96000.0f);
    EXPECT_EQ(conv->half_length, 128);
    double power = 0.0;
    int count = 0;
    for (int i = 0; i < 9600; ++i) {
        conv->Push(static_cast<float>(std::sin(2 * kPi * 30000.0 * i / 96000.0)));
        float y;
        while (conv->Pull(&y))
            if (++count > 300) power += static_cast<double>(y) * y;
    }
    EXPECT_LT(10 * std::log10(power / (count - 300) / 0.5), -30.0);
    LoudnessResampler::Destroy(conv);
}

TEST(LoudnessConverter, APairGivesWhatEachConverterGivesAlone) {
    std::vector<float> store(kLoudnessStoreFloats);
    loudness_store_init(store.data());
    LoudnessResampler* c[4];
    for (auto& p : c) {
        p = LoudnessResampler::Create(store.data());
        ASSERT_NE(p, nullptr);
        loudness_resampler_configure(p, 64, p == c[0], 44100.0f);
    }
    std::vector<float> paired, alone;
    for (int i = 0; i < 3000; ++i) {
        const float l = static_cast<float>(std::sin(0.05 * i)) * 1000.0f;
        const float r = static_cast<float>(std::cos(0.31 * i)) * 700.0f;
        c[0]->Push(l);
        c[1]->Push(r);
        c[2]->Push(l);
        c[3]->Push(r);
        float yl, yr;
        while (LoudnessResampler::PullPair(c[0], c[1], &yl, &yr)) {
            paired.push_back(yl);
            paired.push_back(yr);
        }
        while (c[2]->Pull(&yl) && c[3]->Pull(&yr)) {
            alone.push_back(yl);
            alone.push_back(yr);
        }
    }
    EXPECT_GT(paired.size(), 6000u);
    EXPECT_EQ(paired, alone);
    // Out of step: no pair.
    c[0]->Push(1.0f);
    float yl, yr;
    EXPECT_FALSE(LoudnessResampler::PullPair(c[0], c[1], &yl, &yr));
    for (auto* p : c) LoudnessResampler::Destroy(p);
}

// Converters on the process-wide sinc table, with a store that holds the
// window alone, give what converters on a store of their own give, to the
// bit, and the second of a pair (configured without the
// build flag) reads the same table.
TEST(LoudnessConverter, TheSharedSincTableGivesWhatAStoreOfItsOwnGives) {
    for (float rate : {44100.0f, 96000.0f}) {
        std::vector<float> store(kLoudnessStoreFloats);
        loudness_store_init(store.data());
        std::vector<float> window(kLoudnessWindowFloats, 0.0f);
        LoudnessResampler* own[2];
        LoudnessResampler* shared[2];
        for (int k = 0; k < 2; ++k) {
            own[k] = LoudnessResampler::Create(store.data());
            shared[k] = LoudnessResampler::Create(window.data(), true);
            ASSERT_NE(own[k], nullptr);
            ASSERT_NE(shared[k], nullptr);
            EXPECT_EQ(shared[k]->sinc, nullptr);
        }
        for (int k = 0; k < 2; ++k) {
            loudness_resampler_configure(own[k], 64, k == 0, rate);
            loudness_resampler_configure(shared[k], 64, k == 0, rate);
        }
        EXPECT_EQ(shared[0]->sinc, loudness_shared_sinc());
        EXPECT_EQ(shared[1]->sinc, loudness_shared_sinc());
        EXPECT_EQ(std::memcmp(window.data(), store.data(), sizeof(float) * kLoudnessWindowFloats), 0);
        int outputs = 0;
        for (int i = 0; i < 4000; ++i) {
            const float l = static_cast<float>(std::sin(0.05 * i)) * 1000.0f;
            const float r = static_cast<float>(std::cos(0.31 * i)) * 700.0f;
            for (LoudnessResampler* const* set : {own, shared}) {
                set[0]->Push(l);
                set[1]->Push(r);
            }
            float a[2], b[2];
            for (;;) {
                const bool got_own = LoudnessResampler::PullPair(own[0], own[1], &a[0], &a[1]);
                const bool got_shared = LoudnessResampler::PullPair(shared[0], shared[1], &b[0], &b[1]);
                ASSERT_EQ(got_own, got_shared) << rate << " " << i;
                if (!got_own) break;
                ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << rate << " " << i;
                ++outputs;
            }
        }
        EXPECT_GT(outputs, 1000) << rate;
        for (int k = 0; k < 2; ++k) {
            LoudnessResampler::Destroy(own[k]);
            LoudnessResampler::Destroy(shared[k]);
        }
    }
}

// ---- threads ----

// The collect thread feeds while the audio thread scans and reads the running
// values; the shared counters are atomics, so the reader sees whole values.
TEST(Itu1770Meter, FeedAndGatingOnTwoThreads) {
    MeterPtr m = make_meter();
    ASSERT_TRUE(m);
    const std::vector<float> x = sox_tones({{-23, 4}}, 44100);
    std::atomic<bool> done{false};
    float last = 0.0f;
    std::thread reader([&] {
        while (!done.load()) {
            last = m->UpdateGating(Itu1770Meter::GatingSteps(44100.0f, 2048));
            for (int k = 0; k < kItu1770Averages; ++k) EXPECT_GE(m->Value(k), 0.0f);
        }
    });
    feed(m.get(), x, 2, 44100.0f, 2048);
    done = true;
    reader.join();
    EXPECT_TRUE(last == 0.0f || std::isfinite(last));
    EXPECT_NEAR(gated_level(m.get()), -23.0, 0.1);
}

// ---- in the engine: audio entry -> blocks -> collect -> meter step ----

// The block body does not write its composite output (ring 1) in this edition,
// so ring 1 would carry silence. This stand-in fills it from the chain's
// checkpoint observer with the block's own input: at 48 kHz without
// decimation or oversampling the ring-1 framing is the input framing, and the
// windowed blocks overlap-add back into the input, delayed by the overlap.
struct CompositeStandIn {
    FrameWork* fw = nullptr;
    // Per processing thread (each entry written by its thread only): the
    // blocks_processed of the last block filled.
    int64_t filled[kMaxProcessingThreads] = {-1, -1, -1, -1, -1, -1, -1};
    std::atomic<bool> framing_matches{true};
};

void fill_composite(void* user, int32_t thread_index, const char* /*text*/) {
    CompositeStandIn* c = static_cast<CompositeStandIn*>(user);
    ProcessingThread* t = c->fw->threads[thread_index];
    const int64_t block = t->blocks_processed.load();
    if (block == c->filled[thread_index]) return;
    c->filled[thread_index] = block;
    const BlockFormat& ring1 = *t->formats[kDecimatedOverFormat];
    const BlockFormat& input = *t->formats[kInputFormat];
    if (ring1.length != input.length || ring1.overlap != input.overlap || ring1.rate != input.rate) {
        c->framing_matches.store(false);
        return;
    }
    // The input in the block is already under the input window; the output
    // window completes the pair that overlap-adds to one.
    const float* window = block_output_window(input);
    for (int32_t ch = 0; ch < 2; ++ch) {
        float* out = t->output_wide[kWideComposite] + ch * kWideChannelStride;
        const float* in = t->input_buffer + ch * kWideChannelStride;
        for (int32_t i = 0; i < ring1.length; ++i) out[i] = in[i] * window[i];
    }
}

struct EngineReading {
    float rate = 0.0f;          // the meter's rate after the run
    int64_t gated_blocks = 0;
    float loudness = 0.0f;      // the gated level of the last scan the meter steps finished
    int32_t leading_silence = 0;  // frames of silence before the input on ring 1
    bool framing_matches = false;
};

// Pushes interleaved stereo (full scale 1.0) through ParSet::ProcessFrame at
// 48 kHz on the engine scale, with the composite output on, the BS.1770 switch
// as given and `threads` processing threads (0: blocks inline).
EngineReading run_engine(const std::vector<float>& interleaved, bool switch_on, int32_t threads) {
    constexpr float kRate = 48000.0f;
    auto ps = std::make_unique<ParSet>();
    ps->framework = new FrameWork(nullptr);  // owned by the parameter set from here on
    ps->chain_context = new ChainContext();
    ps->framework->chain_context.store(ps->chain_context);
    CompositeStandIn standin;
    standin.fw = ps->framework;
    ps->chain_context->checkpoint_observer = fill_composite;
    ps->chain_context->checkpoint_user = &standin;
    BlockSwitches s;
    s.mpx_output = 1;  // ring 1 is collected
    ps->chain_context->switch_record.Store(s);
    ps->itu1770_on = switch_on ? 1 : 0;
    ps->thread_count_setting = threads;

    EngineReading r;
    if (!ps->framework->ok()) return r;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        float left = interleaved[i] * 32768.0f;
        float right = interleaved[i + 1] * 32768.0f;
        ps->ProcessFrame(left, 0, kRate);
        ps->ProcessFrame(right, 1, kRate);
    }
    ps->framework->Stop();  // the collect thread has left the meter
    ps->chain_context->checkpoint_observer = nullptr;
    Itu1770Meter* m = ps->framework->loudness_meter;
    r.rate = m->rate();
    r.gated_blocks = m->GatedCount();
    r.loudness = m->UpdateGating(0);  // no bin scanned: what the meter steps left
    r.leading_silence = ps->overlap * ps->decimation;
    r.framing_matches = standin.framing_matches.load();
    return r;
}

// A -23 dBFS stereo tone through the whole engine: the collect routine (inline,
// or on its own thread) feeds the meter from ring 1, the audio entry's meter
// steps run its gated-level scans. The meter sees the tone behind the ring's
// leading silence, so libebur128 measures the same stream.
class Itu1770InTheEngine : public ::testing::TestWithParam<int32_t> {};

TEST_P(Itu1770InTheEngine, ToneThroughTheAudioEntryReadsAsLibebur128) {
    const int32_t threads = GetParam();
    const std::vector<float> tone = sox_tones({{-23, 5}}, 48000);
    ASSERT_FALSE(tone.empty()) << "sox failed";
    // 2.5 s of silence behind the tone bring its last blocks through the
    // delay and give the meter steps time for two whole scans.
    std::vector<float> input = tone;
    input.resize(tone.size() + 2 * 120000, 0.0f);

    const EngineReading on = run_engine(input, true, threads);
    ASSERT_TRUE(on.framing_matches);
    EXPECT_EQ(on.rate, 48000.0f);
    EXPECT_GT(on.gated_blocks, 40);

    std::vector<float> seen(2 * static_cast<size_t>(on.leading_silence), 0.0f);
    seen.insert(seen.end(), input.begin(), input.end());
    const double reference = reference_loudness(seen, 48000, 2);
    EXPECT_NEAR(on.loudness, reference, 0.1);
    EXPECT_NEAR(on.loudness, -23.0, 0.3);

    // Switched off, the meter is neither fed nor scanned.
    const EngineReading off =
        run_engine(std::vector<float>(tone.begin(), tone.begin() + 2 * 96000), false, threads);
    EXPECT_EQ(off.rate, -1.0f);
    EXPECT_EQ(off.gated_blocks, 0);
    EXPECT_EQ(off.loudness, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Threads, Itu1770InTheEngine, ::testing::Values(0, 2),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

}  // namespace

}  // namespace loudness_meter_test
