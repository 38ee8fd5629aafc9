// The audio entry: guard, input stage, exchange buffer, reconfiguration and the
// channel-index check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/analysis/old_samples.h"
#include "dsp/filters/tilt_filter.h"
#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "engine/framework.h"
#include "engine/meter_store.h"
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

// The level meters' values that the frames decide: the peaks noted since the
// last pass, the console holds, the passes and the level records of the input
// and the output (the load records follow the clock and are left out).
void expect_same_meters(const LevelMeters& a, const LevelMeters& b) {
    EXPECT_EQ(std::memcmp(a.input_peak, b.input_peak, sizeof a.input_peak), 0);
    EXPECT_EQ(std::memcmp(a.prepared_peak, b.prepared_peak, sizeof a.prepared_peak), 0);
    EXPECT_EQ(std::memcmp(a.output_peak, b.output_peak, sizeof a.output_peak), 0);
    EXPECT_EQ(std::memcmp(a.output_peak_holds, b.output_peak_holds, sizeof a.output_peak_holds), 0);
    float ha[4], hb[4];
    a.ConsolePeaks(ha);
    b.ConsolePeaks(hb);
    EXPECT_EQ(std::memcmp(ha, hb, sizeof ha), 0);
    EXPECT_EQ(a.passes.load(), b.passes.load());
    EXPECT_EQ(a.sample_counter, b.sample_counter);
    for (const int32_t k : {LevelMeters::kRecordInputLeft, LevelMeters::kRecordInputRight,
                            LevelMeters::kRecordOutputHoldLeft, LevelMeters::kRecordOutputHoldRight,
                            LevelMeters::kRecordOutputPeakLeft, LevelMeters::kRecordOutputPeakLeft + 1,
                            LevelMeters::kRecordOutputRateLeft, LevelMeters::kRecordOutputRateLeft + 1,
                            LevelMeters::kRecordOutputLevel}) {
        SCOPED_TRACE(k);
        const LevelHistory& ra = a.bank.histories[k];
        const LevelHistory& rb = b.bank.histories[k];
        EXPECT_EQ(ra.history_pos, rb.history_pos);
        EXPECT_EQ(std::memcmp(ra.traces, rb.traces, sizeof ra.traces), 0);
    }
}

// The largest input and output peak of the whole run, wherever the passes
// fell: with processing threads a block's meters are ready at no fixed frame,
// so only these stay independent of the timing.
void largest_peaks(const LevelMeters& m, float peaks[4]) {
    m.ConsolePeaks(peaks);
    for (int32_t c = 0; c < 2; ++c) {
        peaks[c] = std::max(peaks[c], m.input_peak[c]);
        peaks[2 + c] = std::max(peaks[2 + c], m.output_peak[c]);
    }
}

// What the frames leave in the audio entry and its frame work: the dither
// step, the start-up count, the ring positions and the block hand-outs; the
// meter count too where no thread decides when the meter steps run.
void expect_same_entry_state(const ParSet& a, const ParSet& b, bool meter_count) {
    EXPECT_EQ(a.dither_index, b.dither_index);
    EXPECT_EQ(std::memcmp(&a.dither_value, &b.dither_value, sizeof(float)), 0);
    EXPECT_EQ(a.frames_since_start, b.frames_since_start);
    EXPECT_EQ(a.derived_sequence, b.derived_sequence);
    EXPECT_EQ(a.input_rate, b.input_rate);
    if (meter_count) {
        EXPECT_EQ(a.meter_frame_count, b.meter_frame_count);
    }
    const FrameWork& fa = *a.framework;
    const FrameWork& fb = *b.framework;
    EXPECT_EQ(fa.write_pos, fb.write_pos);
    EXPECT_EQ(fa.frames_pending, fb.frames_pending);
    EXPECT_EQ(fa.handouts, fb.handouts);
    EXPECT_EQ(fa.ring_read_pos[3], fb.ring_read_pos[3]);
}

// The block entry against one call per sample: two engines with their level
// meters, the same noise (with a not-a-number and samples beyond the input
// limit among it), in each input stage (the tilt filter, the loudness-pass
// gain, none), with and without every entry history, with the hard limiter,
// an output source override or processing threads. One takes its frames in
// runs of odd and even lengths (single frames, runs across block boundaries,
// a run longer than a block, runs that end one frame before, on and one frame
// after a hand-out), with a forced set-up at some runs' first sample and a
// request for a set-up at another rate between runs, the other per sample
// with the same set-ups at the same samples. Outputs, histories with their write positions and the
// meters must be equal bit for bit.
TEST(AudioEntry, BlockEntryEqualsPerSampleCalls) {
    enum class Stage { kTilt, kPassGain, kNone };
    struct Case {
        const char* name;
        Stage stage;
        bool histories;
        bool limiter = false;
        int32_t override_value = -1;  // -1: none
        int32_t threads = 0;
        float amplitude = 20000.0f;
        // A level that falls with every sample instead of noise: each span's
        // first sample is the largest since the last meter pass.
        bool falling = false;
        // A settings record whose store sequence moves between runs: the
        // switches are derived again at the next 256th dither step.
        bool settings = false;
    } cases[] = {
        {"tilt, histories", Stage::kTilt, true},
        {"pass gain, histories", Stage::kPassGain, true},
        {"plain, histories", Stage::kNone, true},
        {"defaults", Stage::kNone, false},
        {"tilt", Stage::kTilt, false},
        {"pass gain", Stage::kPassGain, false},
        {"hard limiter", Stage::kNone, false, true, -1, 0, 150000.0f},
        {"processed input out", Stage::kNone, false, false, 2},
        {"silence out", Stage::kNone, false, false, 7},
        {"falling level", Stage::kNone, false, false, -1, 0, 20000.0f, true},
        {"settings record", Stage::kNone, false, false, -1, 0, 20000.0f, false, true},
        {"1 thread", Stage::kNone, false, false, -1, 1},
        {"4 threads, hard limiter", Stage::kNone, false, true, -1, 4, 150000.0f},
        {"4 threads, histories", Stage::kNone, true, false, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine per_sample;
        Engine block;
        std::unique_ptr<OldSamples> h[2][kEntryHistoryCount];
        for (int32_t side = 0; side < 2; ++side) {
            Engine& e = side == 0 ? per_sample : block;
            if (c.histories) {
                for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
                    h[side][id] = make_history();
                    e.taps.history[id] = h[side][id].get();
                }
                e.ps->history_taps = &e.taps;
            }
            e.ps->level_meters = new LevelMeters();  // owned by the parameter set
            e.ps->thread_count_setting = c.threads;
            e.ps->startup_frames = 12000;  // reached within the runs
            // Dither that shows in the output, and a dither step that does not
            // meet the hand-outs at the multiples of 256.
            for (int32_t k = 0; k < 4096; ++k) e.ps->dither_table[k] = 0.01f * static_cast<float>((k * 37) % 101) - 0.5f;
            e.ps->dither_index = 77;
            if (c.stage == Stage::kTilt) e.EnableTilt();
            if (c.stage == Stage::kPassGain) {
                e.ps->loudness_pass_mode = 2;
                e.ps->pass_gain = 0.7f;
            }
            if (c.limiter) {
                StageSwitches& sw = e.ps->chain_context->stage_switches;
                sw.hard_limiter.store(1);
                sw.clip_drive[0].store(1.0f);
                sw.clip_drive[1].store(1.5f);
            }
            if (c.override_value >= 0) e.SetOverride(c.override_value);
            if (c.settings) e.ps->settings = record_parts::create();
        }
        // Run lengths; 0 stands for the frames up to one before the next
        // hand-out, -1 up to and with it, -2 one past it.
        const int32_t runs[] = {1, 3, 1, 7, 255, 256, 257, 1023, 4097, 2, 0, 1, 1, -1, 5001, 9, -2,
                                6000, 1, 131, 0, 2, -2, 0, 300, -1, 17};
        uint32_t seed = 12345;
        int64_t frames_done = 0;
        int64_t nonzero = 0;
        int64_t at_ceiling = 0;
        std::vector<float> in;
        std::vector<float> out_a;
        for (size_t r = 0; r < std::size(runs); ++r) {
            int32_t n = runs[r];
            if (n <= 0) {
                const FrameWork& fw = *block.ps->framework;
                const int32_t to_hand_out = fw.active.input_hop() - fw.frames_pending;
                n = std::max(to_hand_out - 1 - n, 1);
            }
            in.resize(2 * static_cast<size_t>(n));
            for (size_t i = 0; i < in.size(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
                const float fall = 1.0f - static_cast<float>(frames_done + static_cast<int64_t>(i / 2)) / 40000.0f;
                in[i] = c.falling ? c.amplitude * fall * (i % 2 ? -1.0f : 1.0f) : noise * c.amplitude;
            }
            if (n > 4) {
                in[3] = std::numeric_limits<float>::quiet_NaN();
                in[4] = 5e19f;
                in[static_cast<size_t>(n)] = -5e19f;
            }
            const bool force = r % 3 == 0;
            // Every fifth run asks for a set-up at the other rate.
            if (r % 5 == 4) per_sample.ps->rate_change_pending = block.ps->rate_change_pending = 1;
            const float rate = ((r + 1) / 5) % 2 ? 48000.0f : kRate;
            if (c.settings && r % 2 == 1) {
                for (Engine* e : {&per_sample, &block}) {
                    e->ps->settings->BeginStore();  // an empty store pass of the pages
                    e->ps->settings->EndStore();
                }
            }
            out_a = in;
            for (int32_t f = 0; f < n; ++f) {
                per_sample.ps->ProcessFrameEx(out_a[2 * f], force && f == 0, 0, rate);
                per_sample.ps->ProcessFrameEx(out_a[2 * f + 1], false, 1, rate);
            }
            block.ps->ProcessFrames(in.data(), n, 2, force, rate);
            expect_same_entry_state(*per_sample.ps, *block.ps, c.threads == 0);
            for (size_t i = 0; i < in.size(); ++i) {
                ASSERT_EQ(std::memcmp(&in[i], &out_a[i], sizeof(float)), 0)
                    << "run " << r << " sample " << i << ": " << in[i] << " vs " << out_a[i];
                nonzero += in[i] != 0.0f;
                at_ceiling += in[i] == 32768.0f || in[i] == -49152.0f;
            }
            frames_done += n;
        }
        if (c.override_value == 7) {
            EXPECT_EQ(nonzero, 0);
        } else {
            EXPECT_GT(nonzero, frames_done) << "the blocks came back through the chain";
        }
        if (c.limiter) {
            EXPECT_GT(at_ceiling, 100) << "the hard limiter's ceilings were met";
        }
        if (c.histories) {
            for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
                SCOPED_TRACE(id);
                ASSERT_EQ(h[0][id]->write_pos, h[1][id]->write_pos);
                ASSERT_EQ(h[0][id]->wrap_count, h[1][id]->wrap_count);
                const int32_t length = h[0][id]->history_length;
                EXPECT_EQ(std::memcmp(h[0][id]->current_samples->data, h[1][id]->current_samples->data,
                                      sizeof(float) * static_cast<size_t>(length)),
                          0);
            }
            if (c.stage == Stage::kTilt) {
                EXPECT_GT(h[0][kHistTiltOutput]->write_pos, 0) << "the tilt histories were written";
            }
            // The blocks handed out marked the same history positions.
            EXPECT_EQ(std::memcmp(per_sample.taps.block_marks, block.taps.block_marks, sizeof block.taps.block_marks),
                      0);
        }
        const LevelMeters& ma = *per_sample.ps->level_meters;
        const LevelMeters& mb = *block.ps->level_meters;
        EXPECT_GT(mb.passes.load(), 2) << "the meter steps ran";
        if (c.threads == 0) {
            expect_same_meters(ma, mb);
        } else {
            float pa[4], pb[4];
            largest_peaks(ma, pa);
            largest_peaks(mb, pb);
            EXPECT_EQ(std::memcmp(pa, pb, sizeof pa), 0);
        }
        // The input went into the ring alike.
        const FrameWork& fa = *per_sample.ps->framework;
        const FrameWork& fb = *block.ps->framework;
        const size_t ring_bytes = sizeof(float) * 2 * kRingFrames;
        EXPECT_EQ(std::memcmp(fa.input_ring_a, fb.input_ring_a, ring_bytes), 0);
        if (c.settings) {
            for (Engine* e : {&per_sample, &block}) {
                record_parts::destroy(e->ps->settings);
                e->ps->settings = nullptr;
            }
        }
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
