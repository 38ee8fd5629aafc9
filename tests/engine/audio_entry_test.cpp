// The audio entry: guard, input stage, exchange buffer, reconfiguration and the
// channel-index check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/analysis/old_samples.h"
#include "dsp/filters/tilt_filter.h"
#include "chain/chain_context.h"
#include "engine/framework.h"
#include "engine/parset.h"

namespace {

constexpr float kRate = 44100.0f;

// A parameter set with its FrameWork and a chain context, as the instance
// build leaves them. Members are destroyed in reverse order: the parameter set
// (which stops and deletes the FrameWork) before what it points to.
struct Engine {
    HistoryTaps taps;
    std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();

    Engine() {
        ps->framework = new FrameWork(nullptr);
        // The parameter set owns both and shuts them down in its destructor.
        ps->chain_context = new ChainContext();
        ps->framework->chain_context.store(ps->chain_context);
    }

    // One stereo frame in; the previous frame's output back in the same variables.
    void Frame(float& left, float& right) {
        ps->ProcessFrame(left, 0, kRate);
        ps->ProcessFrame(right, 1, kRate);
    }

    // A non-trivial input tilt filter (tilt section at 1 ms / 2 ms).
    void EnableTilt() {
        TiltFilter* tilt = new TiltFilter();  // owned by the parameter set
        ConfigureTilt(tilt);
        ps->input_tilt = tilt;
        ps->input_tilt_enabled = 1;
    }

    static void ConfigureTilt(TiltFilter* t) {
        t->use_a = 0;
        t->time_a = 0.001f;
        t->time_b = 0.002f;
        t->rate = kRate;
        t->UpdateCoefficients();
    }

    void SetOverride(int32_t value) {
        ps->output_source_override_active = 1;
        ps->output_source_override = value;
    }
};

// A small history ring (length 1 + 28,672).
std::unique_ptr<OldSamples> make_history() { return std::unique_ptr<OldSamples>(new OldSamples(nullptr, 8, 1, 0)); }

TEST(AudioEntry, FirstFrameReturnsZeroOnEveryChannel) {
    Engine e;
    float left = 1234.0f;
    float right = -5678.0f;
    e.Frame(left, right);
    EXPECT_EQ(left, 0.0f);
    EXPECT_EQ(right, 0.0f);
}

// Invalid samples (NaN, infinities, beyond +-4e19) become the frame's dither
// value; a large valid sample gets the dither added.
TEST(AudioEntry, InvalidSamplesEnterAsTheDitherValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        bool valid;
    } cases[] = {{nan, false}, {inf, false}, {-inf, false}, {5e19f, false}, {-5e19f, false},
                 {4.1e19f, false}, {3e19f, true}, {-1.5f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Engine e;
        for (int32_t k = 0; k < 4096; ++k) e.ps->dither_table[k] = 1e-10f * static_cast<float>(k % 9 + 1);
        auto input_left = make_history();
        e.taps.history[kHistInputLeft] = input_left.get();
        e.ps->history_taps = &e.taps;
        e.SetOverride(2);  // the processed input goes out

        float left = c.in;
        float right = c.in;
        e.Frame(left, right);
        left = right = 0.0f;
        e.Frame(left, right);  // hands back the first frame

        const float dither = e.ps->dither_table[0];
        const float expected = c.valid ? c.in + dither : dither;
        EXPECT_EQ(left, expected);
        EXPECT_EQ(right, expected);  // the dither of channel 0 serves the whole frame
        if (!c.valid) {
            EXPECT_LT(left, 1e-9f);
        }
        EXPECT_EQ(input_left->current_samples->data[0], expected);
    }
}

// Override 2: the previous frame's processed input (after the tilt filter);
// 1 and 7: silence; 3 and no override: the processed output.
TEST(AudioEntry, OutputOverrideSelectsWhatGoesOut) {
    struct Case {
        int32_t override_value;  // -1: no override
        enum { kProcessedInput, kSilence, kProcessedOutput } expect;
    } cases[] = {{2, Case::kProcessedInput}, {7, Case::kSilence},          {1, Case::kSilence},
                 {3, Case::kProcessedOutput}, {-1, Case::kProcessedOutput}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.override_value);
        Engine e;
        e.EnableTilt();
        TiltFilter reference;
        Engine::ConfigureTilt(&reference);
        if (c.override_value >= 0) e.SetOverride(c.override_value);

        const int32_t frames = 3 * 4096;
        std::vector<float> in(2 * frames), out(2 * frames), tilted(2 * frames);
        for (int32_t n = 0; n < frames; ++n) {
            // Faded in over 1,024 frames: the output band filter's taper at half
            // the rate would ring ahead of an abrupt start.
            const float fade = n < 1024 ? 0.5f - 0.5f * std::cos(3.14159265f * static_cast<float>(n) / 1024.0f) : 1.0f;
            in[2 * n] = fade * 1000.0f * std::sin(0.05f * static_cast<float>(n));
            in[2 * n + 1] = fade * 700.0f * std::cos(0.031f * static_cast<float>(n));
            tilted[2 * n] = reference.ProcessSample(0, in[2 * n]);
            tilted[2 * n + 1] = reference.ProcessSample(1, in[2 * n + 1]);
            out[2 * n] = in[2 * n];
            out[2 * n + 1] = in[2 * n + 1];
            e.Frame(out[2 * n], out[2 * n + 1]);
        }
        const int32_t delay = e.ps->latency_total / 2;  // frames
        ASSERT_EQ(delay, 4096);
        for (int32_t n = 1; n < frames; ++n) {
            for (int32_t ch = 0; ch < 2; ++ch) {
                const float got = out[2 * n + ch];
                switch (c.expect) {
                    case Case::kProcessedInput:
                        ASSERT_EQ(got, tilted[2 * (n - 1) + ch]) << n;
                        break;
                    case Case::kSilence:
                        ASSERT_EQ(got, 0.0f) << n;
                        break;
                    case Case::kProcessedOutput: {
                        const float want = n >= delay ? tilted[2 * (n - delay) + ch] : 0.0f;
                        ASSERT_NEAR(got, want, 1e-3f) << n;
                        break;
                    }
                }
            }
        }
    }
}

TEST(AudioEntry, ForcedReconfigurationOnlyOnChannelZero) {
    Engine e;
    float l = 0.0f, r = 0.0f;
    e.Frame(l, r);
    ASSERT_EQ(e.ps->input_rate, kRate);

    float s = 0.0f;
    e.ps->ProcessFrameEx(s, true, 1, 48000.0f);
    EXPECT_EQ(e.ps->input_rate, kRate);
    EXPECT_EQ(e.ps->framework->pending.input_rate, kRate);

    e.ps->ProcessFrameEx(s, true, 0, 48000.0f);
    EXPECT_EQ(e.ps->input_rate, 48000.0f);
    EXPECT_EQ(e.ps->framework->pending.input_rate, 48000.0f);

    // Without the flag and without a request the rate argument is not used.
    e.ps->ProcessFrameEx(s, false, 1, 48000.0f);
    e.ps->ProcessFrame(s, 0, 96000.0f);
    EXPECT_EQ(e.ps->input_rate, 48000.0f);
}

TEST(AudioEntry, OneChannelPushesEveryCall) {
    Engine e;
    e.ps->channel_count = 1;
    for (int32_t n = 0; n < 10; ++n) {
        float s = 1.0f;
        e.ps->ProcessFrame(s, 0, kRate);
        EXPECT_EQ(e.ps->framework->write_pos, n + 1);
    }
    EXPECT_EQ(e.ps->framework->pending.channel_count, 1);
}

// The exchange buffer holds 16 channel slots; other indices are refused.
TEST(AudioEntry, ChannelIndexOutsideTheSixteenSlotsIsRefused) {
    for (uint32_t channel : {16u, static_cast<uint32_t>(-1), 1000u}) {
        SCOPED_TRACE(channel);
        Engine e;
        float l = 3.0f, r = 4.0f;
        e.Frame(l, r);
        float before[80];
        std::memcpy(before, e.ps->frame_exchange, sizeof before);
        const int32_t dither_index = e.ps->dither_index;
        const int32_t write_pos = e.ps->framework->write_pos;

        float s = 5.0f;
        e.ps->ProcessFrame(s, channel, kRate);
        EXPECT_EQ(s, 0.0f);
        EXPECT_EQ(std::memcmp(before, e.ps->frame_exchange, sizeof before), 0);
        EXPECT_EQ(e.ps->dither_index, dither_index);
        EXPECT_EQ(e.ps->framework->write_pos, write_pos);
    }
    // The last slot is still usable.
    Engine e;
    float s = 5.0f;
    e.ps->ProcessFrame(s, 15, kRate);
    EXPECT_EQ(e.ps->frame_exchange[15], 5.0f);
    EXPECT_EQ(e.ps->frame_exchange[32 + 15], 0.0f);
}

TEST(AudioEntry, LoudnessPassTwoSkipsTheTiltFilter) {
    Engine e;
    e.EnableTilt();
    auto tilt_in = make_history();
    e.taps.history[kHistTiltInput] = tilt_in.get();
    e.ps->history_taps = &e.taps;
    e.ps->loudness_pass_mode = 2;
    e.ps->pass_gain = 0.5f;
    e.SetOverride(2);

    float l = 800.0f, r = -600.0f;
    e.Frame(l, r);
    l = r = 0.0f;
    e.Frame(l, r);
    EXPECT_EQ(l, 400.0f);
    EXPECT_EQ(r, -300.0f);
    EXPECT_EQ(tilt_in->write_pos, 0);

    // Mode 3 with the tilt filter bypassed passes the sample unchanged; with the
    // bypass clear the tilt filter runs and feeds its histories.
    e.ps->loudness_pass_mode = 3;
    e.ps->tilt_bypass = 1;
    l = 800.0f;
    r = -600.0f;
    e.Frame(l, r);
    l = r = 0.0f;
    e.Frame(l, r);
    EXPECT_EQ(l, 800.0f);
    EXPECT_EQ(r, -600.0f);
    e.ps->tilt_bypass = 0;
    e.Frame(l, r);
    EXPECT_EQ(tilt_in->write_pos, 1);
}

// The histories of the entry: input, both processed-input histories, per channel.
TEST(AudioEntry, WritesTheInputHistories) {
    Engine e;
    std::unique_ptr<OldSamples> h[6];
    const int32_t ids[6] = {kHistInputLeft,       kHistInputRight,     kHistProcessedALeft,
                            kHistProcessedARight, kHistProcessedBLeft, kHistProcessedBRight};
    for (int32_t k = 0; k < 6; ++k) {
        h[k] = make_history();
        e.taps.history[ids[k]] = h[k].get();
    }
    e.ps->history_taps = &e.taps;
    e.ps->loudness_pass_mode = 2;
    e.ps->pass_gain = 2.0f;
    for (int32_t n = 0; n < 3; ++n) {
        float l = static_cast<float>(n + 1);
        float r = -static_cast<float>(n + 1);
        e.Frame(l, r);
    }
    for (int32_t k = 0; k < 6; ++k) {
        ASSERT_EQ(h[k]->write_pos, 3);
        const float sign = (k % 2 == 0) ? 1.0f : -1.0f;
        const float scale = k < 2 ? 1.0f : 2.0f;
        for (int32_t n = 0; n < 3; ++n)
            EXPECT_EQ(h[k]->current_samples->data[n], sign * scale * static_cast<float>(n + 1)) << k << " " << n;
    }
}

// The block entry against one call per sample: two engines, the same noise
// (with a not-a-number and samples beyond the input limit among it), every
// entry history on, in each input stage (the tilt filter, the loudness-pass
// gain, none); one takes its frames in runs of odd and even lengths (single
// frames, runs across block boundaries, a run longer than a block), with a
// forced set-up at each run's first sample, the other per sample with the
// force at the same samples. Outputs, histories and their write positions
// must be equal bit for bit.
TEST(AudioEntry, BlockEntryEqualsPerSampleCalls) {
    enum class Stage { kTilt, kPassGain, kNone };
    for (const Stage stage : {Stage::kTilt, Stage::kPassGain, Stage::kNone}) {
        SCOPED_TRACE(static_cast<int>(stage));
        Engine per_sample;
        Engine block;
        std::unique_ptr<OldSamples> h[2][kEntryHistoryCount];
        for (int32_t side = 0; side < 2; ++side) {
            Engine& e = side == 0 ? per_sample : block;
            for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
                h[side][id] = make_history();
                e.taps.history[id] = h[side][id].get();
            }
            e.ps->history_taps = &e.taps;
            if (stage == Stage::kTilt) e.EnableTilt();
            if (stage == Stage::kPassGain) {
                e.ps->loudness_pass_mode = 2;
                e.ps->pass_gain = 0.7f;
            }
        }
        const int32_t runs[] = {1, 3, 1, 7, 255, 256, 257, 1023, 4097, 2, 5001, 9, 6000, 1, 131};
        uint32_t seed = 12345;
        int64_t frames_done = 0;
        int64_t nonzero = 0;
        std::vector<float> in;
        std::vector<float> out_a;
        for (size_t r = 0; r < std::size(runs); ++r) {
            const int32_t n = runs[r];
            in.resize(2 * static_cast<size_t>(n));
            for (float& v : in) {
                seed = seed * 1664525u + 1013904223u;
                v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 20000.0f;
            }
            if (n > 4) {
                in[3] = std::numeric_limits<float>::quiet_NaN();
                in[4] = 5e19f;
                in[static_cast<size_t>(n)] = -5e19f;
            }
            const bool force = r % 3 == 0;
            out_a = in;
            for (int32_t f = 0; f < n; ++f) {
                per_sample.ps->ProcessFrameEx(out_a[2 * f], force && f == 0, 0, kRate);
                per_sample.ps->ProcessFrameEx(out_a[2 * f + 1], false, 1, kRate);
            }
            block.ps->ProcessFrames(in.data(), n, 2, force, kRate);
            for (size_t i = 0; i < in.size(); ++i) {
                ASSERT_EQ(std::memcmp(&in[i], &out_a[i], sizeof(float)), 0)
                    << "run " << r << " sample " << i << ": " << in[i] << " vs " << out_a[i];
                nonzero += in[i] != 0.0f;
            }
            frames_done += n;
        }
        EXPECT_GT(nonzero, frames_done) << "the blocks came back through the chain";
        for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
            SCOPED_TRACE(id);
            ASSERT_EQ(h[0][id]->write_pos, h[1][id]->write_pos);
            ASSERT_EQ(h[0][id]->wrap_count, h[1][id]->wrap_count);
            const int32_t length = h[0][id]->history_length;
            EXPECT_EQ(std::memcmp(h[0][id]->current_samples->data, h[1][id]->current_samples->data,
                                  sizeof(float) * static_cast<size_t>(length)),
                      0);
        }
        if (stage == Stage::kTilt) {
            EXPECT_GT(h[0][kHistTiltOutput]->write_pos, 0) << "the tilt histories were written";
        }
        // The blocks handed out marked the same history positions.
        EXPECT_EQ(std::memcmp(per_sample.taps.block_marks, block.taps.block_marks, sizeof block.taps.block_marks), 0);
    }
}

// A run with no frames, no channels or no buffer does nothing.
TEST(AudioEntry, BlockEntryIgnoresEmptyRuns) {
    Engine e;
    float frame[2] = {1.0f, 2.0f};
    e.ps->ProcessFrames(frame, 0, 2, true, kRate);
    e.ps->ProcessFrames(frame, 1, 0, true, kRate);
    e.ps->ProcessFrames(nullptr, 1, 2, true, kRate);
    EXPECT_EQ(frame[0], 1.0f);
    EXPECT_EQ(frame[1], 2.0f);
    float left = 3.0f;
    float right = 4.0f;
    e.Frame(left, right);
    EXPECT_EQ(left, 0.0f) << "no frame went in before";
}

}  // namespace
