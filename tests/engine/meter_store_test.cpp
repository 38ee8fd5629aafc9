// Level meter store: measurement cadence, level records, decaying output holds
// and the console peaks, alone and fed by the audio entry of a running engine.
#include "engine/meter_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/old_samples_bank.h"
#include "dsp/analysis/rms_meter.h"
#include "dsp/fft/fft_setups.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/restoration/noise_gate.h"
#include "modules/stereo/reverb_protection.h"
#include "support/band_gain_engine_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace meter_store_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

LevelMeterRequest request(int32_t frames, int32_t decimation = 1, int32_t channels = 2, float rate = 48000.0f) {
    LevelMeterRequest r;
    r.frames = frames;
    r.decimation = decimation;
    r.channels = channels;
    r.base_rate = rate;
    return r;
}

// Raw samples (+-32,768 scale) noted by the audio entry, one frame at a time.
void note_frames(LevelMeters& m, int32_t frames, float in_left, float in_right, float out_left, float out_right) {
    for (int32_t i = 0; i < frames; ++i) {
        m.NoteInput(0, in_left, in_left);
        m.NoteInput(1, in_right, in_right);
        m.NoteOutput(0, out_left);
        m.NoteOutput(1, out_right);
    }
}

const LevelHistory& record(const LevelMeters& m, int32_t k) { return m.bank.histories[k]; }

// Newest value of `trace` of record k.
float newest(const LevelMeters& m, int32_t k, int32_t trace) { return record(m, k).Newest(trace, 0); }

}  // namespace

// A pass runs once 512 base-rate samples have gone by, over all of them.
// A new store's records are empty records (LevelHistory::Init) without the
// constructor writing them: every byte zero, the marks -1.
TEST(LevelMeters, NewRecordsAreEmptyRecords) {
    auto m = std::make_unique<LevelMeters>();
    LevelHistory empty;
    std::memset(static_cast<void*>(&empty), 0x5A, sizeof empty);
    LevelHistory::Init(&empty);
    EXPECT_EQ(empty.mark, -1.0f);
    for (int32_t k = 0; k < LevelHistoryBank::kHistories; ++k) {
        ASSERT_EQ(std::memcmp(&record(*m, k), &empty, sizeof empty), 0) << k;
        ASSERT_EQ(record(*m, k).mark, -1.0f) << k;
    }
}

TEST(LevelMeters, PassCadence) {
    const struct {
        int32_t decimation;
        std::vector<int32_t> calls;
        int64_t passes;
        int32_t last_n;  // base-rate samples of the last pass
        int32_t left;    // counter after the calls
    } cases[] = {
        {1, {511}, 0, 0, 511},
        {1, {511, 1}, 1, 512, 0},
        {1, {500, 800}, 1, 1300, 0},
        {2, {1024}, 1, 512, 0},
        {2, {1022}, 0, 0, 511},
        {4, {4096, 100}, 1, 1024, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "decimation " << c.decimation << " calls " << c.calls.size());
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        for (int32_t f : c.calls) m->Update(request(f, c.decimation));
        EXPECT_EQ(m->passes.load(), c.passes);
        EXPECT_EQ(m->sample_counter, c.left);
        if (c.passes > 0) {
            EXPECT_FLOAT_EQ(record(*m, LevelMeters::kRecordInputLeft).entry_seconds, c.last_n / 48000.0f);
        }
    }
}

// Input and output levels as fractions of full scale, against the peaks noted.
TEST(LevelMeters, LevelRecordsOfOnePass) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    note_frames(*m, 600, 16384.0f, -8192.0f, 24576.0f, -32768.0f);
    m->NoteInput(0, 100.0f, 20000.0f);  // prepared input above the raw input
    ASSERT_TRUE(m->Update(request(601)));
    EXPECT_FLOAT_EQ(newest(*m, 92, 0), 0.5f);
    EXPECT_FLOAT_EQ(newest(*m, 92, 1), 20000.0f / 32768.0f);
    EXPECT_EQ(newest(*m, 92, 2), -1.0f);
    EXPECT_FLOAT_EQ(newest(*m, 93, 0), 0.25f);
    EXPECT_FLOAT_EQ(newest(*m, 94, 0), 0.75f);
    EXPECT_FLOAT_EQ(newest(*m, 94, 1), 0.75f);
    EXPECT_FLOAT_EQ(newest(*m, 95, 0), 1.0f);
    for (int32_t k : {96, 98}) EXPECT_FLOAT_EQ(newest(*m, k, 0), 0.75f);
    for (int32_t k : {97, 99}) EXPECT_FLOAT_EQ(newest(*m, k, 0), 1.0f);
    EXPECT_FLOAT_EQ(newest(*m, 334, 0), 24576.0f * 1.953125e-05f);
    EXPECT_FLOAT_EQ(newest(*m, 334, 0) * 32768.0f / 24576.0f, 0.64f);
    // Records the pass does not feed stay empty.
    EXPECT_EQ(record(*m, 100).history_pos, 0);
    EXPECT_EQ(record(*m, 91).history_pos, 0);
}

// A held output peak of 1.0 falls to 0.5 (-6 dB) 0.2 s after the signal stops;
// a louder peak replaces the hold at once.
TEST(LevelMeters, OutputHoldsDecayThirtyDecibelsPerSecond) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    note_frames(*m, 512, 0.0f, 0.0f, 32768.0f, 32768.0f);
    m->Update(request(512));
    EXPECT_FLOAT_EQ(newest(*m, 94, 0), 1.0f);
    m->Update(request(9600));  // 0.2 s of silence
    EXPECT_NEAR(newest(*m, 94, 0), 0.5f, 1e-5f);
    EXPECT_NEAR(newest(*m, 95, 1), 0.5f, 1e-5f);
    EXPECT_EQ(newest(*m, 96, 0), 0.0f);  // the peak itself, without hold
    note_frames(*m, 512, 0.0f, 0.0f, 29491.2f, 0.0f);
    m->Update(request(512));
    EXPECT_NEAR(newest(*m, 94, 0), 0.9f, 1e-6f);
}

// With one channel the right values are 0: record 99 shows 0 and record 95's
// hold decays.
TEST(LevelMeters, OneChannelLeavesTheRightSideSilent) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    note_frames(*m, 512, 16384.0f, 16384.0f, 16384.0f, 16384.0f);
    m->Update(request(512, 1, 2));
    note_frames(*m, 4800, 16384.0f, 16384.0f, 16384.0f, 16384.0f);
    m->Update(request(4800, 1, 1));
    EXPECT_EQ(newest(*m, 99, 0), 0.0f);
    EXPECT_EQ(newest(*m, 93, 0), 0.0f);
    EXPECT_FLOAT_EQ(newest(*m, 98, 0), 0.5f);
    EXPECT_NEAR(newest(*m, 95, 0), 0.5f * std::pow(0.03125f, 0.1f), 1e-6f);
}

// The console peaks: 0 before any pass, the largest raw peaks since the last
// reset afterwards, -1 after a reset until the next pass.
TEST(LevelMeters, ConsolePeaksHoldTheLargestSinceTheReset) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    float p[4];
    m->ConsolePeaks(p);
    for (float v : p) EXPECT_EQ(v, 0.0f);
    note_frames(*m, 512, 1000.0f, -2000.0f, 3000.0f, -4000.0f);
    m->Update(request(512));
    note_frames(*m, 512, 500.0f, 500.0f, 500.0f, 500.0f);
    m->Update(request(512));
    m->ConsolePeaks(p);
    EXPECT_EQ(p[0], 1000.0f);
    EXPECT_EQ(p[1], 2000.0f);
    EXPECT_EQ(p[2], 3000.0f);
    EXPECT_EQ(p[3], 4000.0f);
    m->ResetConsolePeaks();
    m->ConsolePeaks(p);
    for (float v : p) EXPECT_EQ(v, -1.0f);
    note_frames(*m, 300, 700.0f, 700.0f, 700.0f, 700.0f);
    m->Update(request(300));  // no pass yet: still -1
    m->ConsolePeaks(p);
    EXPECT_EQ(p[0], -1.0f);
    m->Update(request(300));
    m->ConsolePeaks(p);
    for (float v : p) EXPECT_EQ(v, 700.0f);
    // A NaN output does not poison the peaks.
    m->NoteOutput(0, std::nanf(""));
    m->Update(request(512));
    m->ConsolePeaks(p);
    EXPECT_EQ(p[2], 700.0f);
}

// A -6 dBFS sine on both channels through the engine: while it runs the store
// publishes peaks again after every reset, and they read -6 dBFS on the input
// and, once the processing delay has passed, on the output.
TEST(LevelMeters, EngineRunPublishesMinusSixDecibelPeaks) {
    for (int32_t rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();
        ps->framework = new FrameWork(nullptr);
        ps->chain_context = new ChainContext();
        ps->framework->chain_context.store(ps->chain_context);
        ps->level_meters = new LevelMeters();
        ASSERT_NE(ps->level_meters, nullptr);
        const float frate = static_cast<float>(rate);
        ps->ConfigureRates(frate);

        const double amplitude = 32768.0 * std::pow(10.0, -6.0 / 20.0);
        const int64_t frames = 3 * static_cast<int64_t>(rate);
        int32_t published = 0;
        for (int64_t k = 0; k < frames; ++k) {
            const double v = amplitude * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(k) / rate);
            for (uint32_t c = 0; c < 2; ++c) {
                float s = static_cast<float>(v);
                if (k == 0) {
                    ps->ProcessFrameEx(s, true, c, frate);
                } else {
                    ps->ProcessFrame(s, c, frate);
                }
            }
            // The progress line's view, twice a second after the first second.
            if (k > rate && k % (rate / 2) == 0) {
                float p[4];
                ps->level_meters->ConsolePeaks(p);
                for (int32_t i = 0; i < 4; ++i) {
                    ASSERT_GE(p[i], 0.0f) << "peak " << i << " not published by frame " << k;
                    EXPECT_NEAR(20.0 * std::log10(p[i] / 32768.0), -6.0, 0.05) << "peak " << i;
                }
                ps->level_meters->ResetConsolePeaks();
                ++published;
            }
        }
        EXPECT_GE(published, 3);
        EXPECT_GT(ps->level_meters->passes.load(), 30);  // one pass per processed block here
        EXPECT_NEAR(20.0 * std::log10(newest(*ps->level_meters, 92, 0)), -6.0, 0.05);
        EXPECT_NEAR(20.0 * std::log10(newest(*ps->level_meters, 95, 1)), -6.0, 0.05);
    }
}

// ---- records that need only the request and the RMS reading ----

// Processor loads go to records 318 (largest) and 319 .. 325 (threads 0 .. 6),
// the host loads to 327 .. 330; the loudness in dB becomes linear in 360, the
// running values go to 361 .. 364 and 365 pairs 3 s with 400 ms; the
// multiplex power shows the RMS level and a mark from the fill.
TEST(LevelMeters, LoadLoudnessAndMultiplexRecordsOfOnePass) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    LevelMeterRequest r = request(512);
    for (int32_t k = 0; k < 8; ++k) {
        r.steady[k] = 0.05f * static_cast<float>(k + 1);
        r.long_span[k] = 0.01f * static_cast<float>(k + 1);
    }
    r.steady_max = 0.4f;
    r.long_span_max = 0.08f;
    r.loudness = -23.0f;
    const float values[4] = {0.11f, 0.12f, 0.13f, 0.14f};
    std::copy(values, values + 4, r.loudness_values);
    m->rms_level = 2.0f;
    m->rms_fill = 0.25f;
    ASSERT_TRUE(m->Update(r));

    EXPECT_FLOAT_EQ(newest(*m, 318, 0), 0.4f);
    EXPECT_FLOAT_EQ(newest(*m, 318, 1), 0.08f);
    for (int32_t k = 0; k < 7; ++k) {
        EXPECT_FLOAT_EQ(newest(*m, 319 + k, 0), r.steady[k]) << k;
        EXPECT_FLOAT_EQ(newest(*m, 319 + k, 1), r.long_span[k]) << k;
        EXPECT_EQ(newest(*m, 319 + k, 2), -1.0f);
    }
    EXPECT_EQ(record(*m, 326).history_pos, 0);  // not a load record
    for (int32_t k = 327; k <= 330; ++k) EXPECT_EQ(record(*m, k).history_pos, 1) << k;

    EXPECT_NEAR(newest(*m, 360, 0), std::pow(10.0, -23.0 / 20.0), 1e-6);
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(newest(*m, 361 + k, 0), values[k]);
    EXPECT_EQ(newest(*m, 365, 0), values[1]);
    EXPECT_EQ(newest(*m, 365, 1), values[0]);

    EXPECT_FLOAT_EQ(newest(*m, 307, 0), 0.5f);
    EXPECT_NEAR(newest(*m, 307, 2), std::pow(10.0, 0.75 * 0.9 - 1.0) * 1.2589254, 1e-5);
    EXPECT_EQ(newest(*m, 307, 1), -1.0f);
    EXPECT_FLOAT_EQ(record(*m, 360).entry_seconds, 512.0f / 48000.0f);

    // Without an RMS reading (fill below 0) the multiplex record keeps its points.
    std::unique_ptr<LevelMeters> fresh(new LevelMeters());
    ASSERT_TRUE(fresh->Update(request(512)));
    EXPECT_EQ(record(*fresh, 307).history_pos, 0);
    EXPECT_EQ(record(*fresh, 318).history_pos, 1);
}

// The load warning: 0.85 alone does not raise the load-now flag but holds it
// once a load above 0.9 has raised it; five seconds of it raise the high-load
// flag, which clears only when the seconds have fallen back to 0 (1.25 s of
// passes without the flag).
TEST(LevelMeters, LoadWarningHysteresis) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    auto pass = [&](float load, int32_t frames = 4800) {  // 0.1 s at 48 kHz
        LevelMeterRequest r = request(frames);
        r.steady[3] = load;
        r.long_span[0] = 0.99f;  // the long span plays no part
        ASSERT_TRUE(m->Update(r));
    };
    pass(0.85f);
    EXPECT_EQ(m->load_now_flag.load(), 0);
    pass(0.95f);
    EXPECT_EQ(m->load_now_flag.load(), 1);
    for (int32_t i = 0; i < 48; ++i) pass(0.85f);  // 4.9 s in all
    EXPECT_EQ(m->load_now_flag.load(), 1);
    EXPECT_EQ(m->high_load_flag.load(), 0);
    EXPECT_NEAR(m->load_seconds, 4.9f, 1e-4f);
    pass(0.85f);
    pass(0.85f);
    EXPECT_EQ(m->high_load_flag.load(), 1);
    EXPECT_EQ(m->load_seconds, 5.0f);  // held at 5
    pass(0.5f);
    EXPECT_EQ(m->load_now_flag.load(), 0);
    for (int32_t i = 0; i < 11; ++i) pass(0.5f);  // 1.2 s without the flag
    EXPECT_EQ(m->high_load_flag.load(), 1);
    pass(0.5f);                                   // 1.3 s: the seconds reach 0
    EXPECT_EQ(m->high_load_flag.load(), 0);
    EXPECT_EQ(m->load_seconds, 0.0f);
}

// The module warnings: each average against its two thresholds. With t = 0
// the averages stand still, so a preset average is judged as it is.
TEST(LevelMeters, ModuleWarningsFollowTheirAveragesWithHysteresis) {
    struct Case {
        const char* what;
        float LevelMeters::*average;
        std::atomic<uint8_t> LevelMeters::*flag;
        std::vector<std::pair<float, int>> steps;  // average -> expected flag
    } cases[] = {
        {"AGC", &LevelMeters::agc_average, &LevelMeters::agc_flag, {{0.71f, 1}, {0.66f, 1}, {0.64f, 0}, {0.69f, 0}}},
        {"BS.412", &LevelMeters::bs412_average, &LevelMeters::bs412_flag,
         {{0.84f, 1}, {0.88f, 1}, {0.91f, 0}, {0.86f, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        LevelMeterRequest::WarningInputs in;
        in.agc_active = in.bs412_active = 1;
        m->bs412_was_active = 1;
        for (const auto& [average, expected] : c.steps) {
            (*m).*(c.average) = average;
            in.agc_level = in.bs412_control = average;
            m->UpdateModuleWarnings(in, 0.0f);
            EXPECT_EQ(((*m).*(c.flag)).load(), expected) << average;
        }
    }
}

// The averages move with the slow gain 1 - 0.9995^t; a stage that stops
// restarts the AGC and gate averages at 0, leaves the BS.412 one, which
// starts again from 1; a NaN value moves nothing.
TEST(LevelMeters, ModuleWarningAveragesAndRestarts) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    LevelMeterRequest::WarningInputs in;
    in.agc_active = 1;
    in.agc_level = 1.0f;
    in.noise_gate_active = 1;
    in.noise_gate_sums[6] = 2.0f;
    in.bs412_active = 1;
    in.bs412_control = 0.5f;
    m->UpdateModuleWarnings(in, 1000.0f);
    const float s = 1.0f - std::pow(0.9995f, 1000.0f);
    EXPECT_NEAR(m->agc_average, s, 1e-5f);
    EXPECT_NEAR(m->gate_averages[6], 2.0f * s, 1e-5f);
    EXPECT_NEAR(m->bs412_average, 1.0f - 0.5f * s, 1e-5f);
    EXPECT_EQ(m->agc_flag.load(), 0);  // 0.39: below 0.7
    EXPECT_EQ(m->noise_gate_flag.load(), 1);  // band 7 above 0.5
    EXPECT_EQ(m->bs412_flag.load(), 1);  // 0.80: below 0.85

    const float bs412_before = m->bs412_average;
    in.agc_level = in.bs412_control = std::nanf("");
    m->UpdateModuleWarnings(in, 1000.0f);
    EXPECT_NEAR(m->agc_average, s, 1e-5f);
    EXPECT_EQ(m->bs412_average, bs412_before);

    in.agc_active = in.noise_gate_active = in.bs412_active = 0;
    m->UpdateModuleWarnings(in, 1.0f);
    EXPECT_EQ(m->agc_average, 0.0f);
    EXPECT_EQ(m->gate_averages[6], 0.0f);
    EXPECT_EQ(m->noise_gate_flag.load(), 0);
    EXPECT_EQ(m->bs412_average, bs412_before);
    EXPECT_EQ(m->bs412_flag.load(), 1);

    in.bs412_active = 1;
    in.bs412_control = 1.0f;
    m->UpdateModuleWarnings(in, 1.0f);
    EXPECT_FLOAT_EQ(m->bs412_average, 1.0f);
    EXPECT_EQ(m->bs412_flag.load(), 0);
}

// The measurement pass carries the BS.412 control value into its warning:
// 40 passes of 100 s at half power raise the flag.
TEST(LevelMeters, PassesRaiseTheBs412WarningFromTheControlValue) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    LevelMeterRequest r = request(4800000);
    r.warnings.bs412_active = 1;
    r.warnings.bs412_control = 0.5f;
    for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(m->Update(r));
    EXPECT_EQ(m->bs412_flag.load(), 0);
    for (int32_t i = 0; i < 37; ++i) ASSERT_TRUE(m->Update(r));
    EXPECT_EQ(m->bs412_flag.load(), 1);
}

// ---- the engine feeds the RMS meter and the display histories ----

namespace {

// A parameter set with the engine, the meters and the history bank, run
// inline (thread count 0), so that the test may touch the meters between
// frames.
struct MeteredEngine {
    std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();
    float rate;
    int64_t frame = 0;

    explicit MeteredEngine(float r) : rate(r) {
        ps->framework = new FrameWork(nullptr);
        ps->chain_context = new ChainContext();
        ps->framework->chain_context.store(ps->chain_context);
        ps->level_meters = new LevelMeters();
        ps->collect_rms = new RmsMeter();
        ps->collect_rms->Reset();
        ps->old_samples_bank = new OldSamplesBank(nullptr, nullptr);
        ps->history_taps = &ps->old_samples_bank->taps;
    }
    // `frames` frames of a sine of `amplitude` (raw scale) at `hz` on both channels.
    void Run(int64_t frames, double amplitude, double hz) {
        for (int64_t n = 0; n < frames; ++n, ++frame) {
            const double v = amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(frame) / rate);
            for (uint32_t c = 0; c < 2; ++c) {
                float s = static_cast<float>(v);
                if (frame == 0) {
                    ps->ProcessFrameEx(s, true, c, rate);
                } else {
                    ps->ProcessFrame(s, c, rate);
                }
            }
        }
    }
    // The newest `count` samples of history member `n`, read as a display does.
    std::vector<float> ReadMember(int32_t n, int32_t count, int32_t entry = 2) {
        OldSamples* h = ps->old_samples_bank->Member(n);
        std::vector<float> out(count);
        SampleHolder* ring = h->HoldRing(entry);
        const int32_t got = h->ReadRing(ring, h->write_pos, count, out.data());
        h->ReleaseRing(entry, ring);
        out.resize(got);
        return out;
    }
};

double rms_of(const std::vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s / static_cast<double>(std::max<size_t>(v.size(), 1)));
}

}  // namespace

// A -6 dBFS sine through the engine: once the processing delay has passed the
// collect side's RMS meter reads the sine's RMS (A / sqrt 2 on the meter's
// scale), the fill grows with the window, and the meter step hands both to the
// level meters.
TEST(LevelMetersEngine, RmsMeterReadsTheLevelOfASine) {
    for (float rate : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(rate);
        MeteredEngine e(rate);
        const double amplitude = 32768.0 * std::pow(10.0, -6.0 / 20.0);
        e.Run(static_cast<int64_t>(rate), amplitude, 997.0);
        // Inline, the collect routine runs on this thread: restart the window
        // now that the delay's silence has gone through.
        EXPECT_GT(e.ps->collect_rms->Read(nullptr), 0.0f);
        e.ps->collect_rms->Reset();
        e.Run(static_cast<int64_t>(2 * rate), amplitude, 997.0);

        float fill = -1.0f;
        const double level = e.ps->collect_rms->Read(&fill);
        const int32_t window = RmsMeter::BlocksFor(rate);
        // The window's first block enters as 0.
        const double blocks = static_cast<double>(e.ps->collect_rms->fill.load());
        const double expected = amplitude / std::sqrt(2.0) * 1.70362e-4 * std::sqrt((blocks - 1.0) / blocks);
        EXPECT_NEAR(level / expected, 1.0, 2e-3);
        EXPECT_EQ(e.ps->collect_rms->capacity.load(), window);
        EXPECT_NEAR(fill, 2.0 * rate / 1024.0 / window, 3.0 / window);
        // The meter step passes the reading on.
        EXPECT_NEAR(e.ps->level_meters->rms_level / expected, 1.0, 3e-3);
        EXPECT_GT(e.ps->level_meters->rms_fill, 0.0f);
        EXPECT_NEAR(newest(*e.ps->level_meters, 307, 0), 0.25 * e.ps->level_meters->rms_level, 1e-6);
    }
}

// The same run fills the display histories: the input histories hold exactly
// the samples that entered, the output histories the processed sine, each at
// the rate the rate set-up gave it; after every collected block the bank
// advances (its backlog grows by the audio time) and places the display
// positions behind the block marks.
TEST(LevelMetersEngine, DisplayHistoriesReceiveTheRun) {
    const float rate = 48000.0f;
    MeteredEngine e(rate);
    OldSamplesBank& bank = *e.ps->old_samples_bank;
    ASSERT_TRUE(bank.complete);
    const double amplitude = 12000.0;
    const double hz = 1000.0;
    const int64_t frames = 2 * static_cast<int64_t>(rate);
    e.Run(frames, amplitude, hz);

    // Rates from the rate set-up.
    for (int32_t n : {1, 2, 3, 14, 16, 21}) EXPECT_EQ(bank.Member(n)->rate, rate) << n;
    EXPECT_EQ(bank.Member(11)->rate, e.ps->internal_rate);
    EXPECT_EQ(bank.Member(18)->scaled_rate, 4.0f * e.ps->processing_rate);

    // Input as received (members 1, 2) and prepared (3 .. 6): the last 4,096
    // input samples, exactly.
    constexpr int32_t kCount = 4096;
    std::vector<float> expected(kCount);
    for (int32_t i = 0; i < kCount; ++i) {
        const int64_t k = frames - kCount + i;
        expected[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(k) / rate));
    }
    for (int32_t n = 1; n <= 6; ++n) {
        const std::vector<float> got = e.ReadMember(n, kCount);
        ASSERT_EQ(got.size(), static_cast<size_t>(kCount)) << n;
        for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], expected[i]) << "member " << n << " sample " << i;
    }
    // The output side holds the processed sine, over whole periods: output
    // left and right (14, 15), ring 3 (16, 17) and, without a composite
    // output, the ring-1 histories (11, 13), which then take the output span.
    for (int32_t n : {14, 15, 16, 17, 11, 13}) {
        const std::vector<float> got = e.ReadMember(n, 4800);
        ASSERT_EQ(got.size(), 4800u);
        EXPECT_NEAR(rms_of(got), amplitude / std::sqrt(2.0), amplitude * 1e-3) << n;
    }
    // Histories nobody writes here stay silent; so does the output mono
    // history, which only a block with a composite output writes.
    EXPECT_EQ(rms_of(e.ReadMember(22, 4800)), 0.0);
    EXPECT_EQ(rms_of(e.ReadMember(21, 4800)), 0.0);

    // Every block advanced the bank: the backlog of a slot that never polls
    // holds the audio time of the collected blocks.
    const double collected = static_cast<double>(bank.backlog[0]);
    EXPECT_GT(collected, 2.0 - e.ps->latency_total / 2.0 / rate - 0.3);
    EXPECT_LE(collected, 2.0 + 1e-3);
    for (int32_t slot = 1; slot < kDisplayReaderSlots; ++slot) EXPECT_EQ(bank.backlog[slot], bank.backlog[0]);

    // The input histories trail their block mark by the processing delay.
    OldSamples* in = bank.Member(1);
    const float delay = std::atomic_ref<float>(in->delay).load();
    EXPECT_GT(delay, 0.0f);
    EXPECT_NEAR(static_cast<double>(bank.Member(21)->delay), delay / 2.0, 1.0 / rate);
    bool some_position = false;
    for (int32_t b = 0; b < kBlockSequenceCount; ++b) some_position = some_position || in->block_write_pos[b] != 0;
    EXPECT_TRUE(some_position);
    int64_t expected_display = 0;
    {
        // The last collected block's number is the one before the next hand-out's.
        const int32_t last = (e.ps->framework->block_sequence + kBlockSequenceCount - 1) % kBlockSequenceCount;
        expected_display = in->block_write_pos[last] - static_cast<int64_t>(std::fmaf(in->scaled_rate, delay, 0.5f));
        expected_display %= in->history_length;
        if (expected_display < 0) expected_display += in->history_length;
    }
    EXPECT_EQ(in->display_pos, expected_display);
}

// ---- the oversampled display histories ----

namespace {

// Stands in for the multiplex encoder: every block's composite output is its
// input under the output window, so that ring 1 overlap-adds back to the
// input stream (delayed by the framing).
void composite_from_input(void* user, int32_t thread_index, const char* /*text*/) {
    FrameWork* fw = static_cast<FrameWork*>(user);
    ProcessingThread* t = fw->threads[thread_index];
    const BlockFormat& ring1 = *t->formats[kDecimatedOverFormat];
    const BlockFormat& input = *t->formats[kInputFormat];
    if (ring1.length != input.length || ring1.overlap != input.overlap || ring1.rate != input.rate) return;
    const float* window = block_output_window(input);
    for (int32_t ch = 0; ch < 2; ++ch) {
        float* out = t->output_wide[kWideComposite] + ch * kWideChannelStride;
        const float* in = t->input_buffer + ch * kWideChannelStride;
        for (int32_t i = 0; i < ring1.length; ++i) out[i] = in[i] * window[i];
    }
}

}  // namespace

// With a composite output the collect routine writes the ring-1 span into the
// oversampled histories (members 12 and 18) through their four-times writer.
// The span is the input sine, delayed: a least-squares fit of that sine (known
// frequency, computed here in double) to the plain ring-1 history (member 11)
// gives its phase, and the oversampled rings then hold the same sine at four
// values per input sample, trailing member 11 by the writer's `fill`.
TEST(LevelMetersEngine, OversampledHistoriesHoldTheRunAtFourTimesTheRate) {
    const float rate = 48000.0f;
    MeteredEngine e(rate);
    OldSamplesBank& bank = *e.ps->old_samples_bank;
    ASSERT_TRUE(bank.complete);
    e.ps->chain_context->checkpoint_observer = composite_from_input;
    e.ps->chain_context->checkpoint_user = e.ps->framework;
    BlockSwitches s;
    s.mpx_output = 1;  // ring 1 is collected
    e.ps->chain_context->switch_record.Store(s);
    const double amplitude = 12000.0;
    const double hz = 1000.0;
    e.Run(2 * static_cast<int64_t>(rate), amplitude, hz);
    e.ps->chain_context->checkpoint_observer = nullptr;

    OldSamples* plain = bank.Member(11);
    ASSERT_EQ(plain->factor, 1);
    const double w = 2.0 * kPi * hz / static_cast<double>(plain->rate);
    ASSERT_GT(plain->rate, 0.0f);

    // Fit a sin + b cos to the newest 4,800 samples of member 11.
    constexpr int32_t kCount = 4800;
    const std::vector<float> base = e.ReadMember(11, kCount);
    ASSERT_EQ(base.size(), static_cast<size_t>(kCount));
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (int32_t i = 0; i < kCount; ++i) {
        const double si = std::sin(w * i), ci = std::cos(w * i);
        ss += si * si, sc += si * ci, cc += ci * ci, xs += base[i] * si, xc += base[i] * ci;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    EXPECT_NEAR(std::hypot(a, b), amplitude, amplitude * 1e-4);  // the run's sine
    auto sine = [&](double t) { return a * std::sin(w * t) + b * std::cos(w * t); };
    for (int32_t i = 0; i < kCount; ++i) ASSERT_NEAR(base[i], sine(i), amplitude * 1e-4) << i;

    for (int32_t n : {12, 18}) {
        SCOPED_TRACE(n);
        OldSamples* h = bank.Member(n);
        ASSERT_EQ(h->factor, 4);
        EXPECT_EQ(h->scaled_rate, 4.0f * h->rate);
        EXPECT_GE(h->fill, OldSamples::kOvOverlap);
        EXPECT_LT(h->fill, OldSamples::kOvBlock);
        constexpr int32_t kRing = 4 * 4000;
        const std::vector<float> got = e.ReadMember(n, kRing);
        ASSERT_EQ(got.size(), static_cast<size_t>(kRing));
        // Ring sample k ends (kRing - k) / 4 input samples before the last
        // sample that the writer has let out of its unfinished block.
        const double end = static_cast<double>(kCount - h->fill);
        double worst = 0.0;
        for (int32_t k = 0; k < kRing; ++k)
            worst = std::max(worst, std::abs(got[k] - sine(end - static_cast<double>(kRing - k) / 4.0)));
        EXPECT_LT(worst, amplitude * 1e-3);
        // A reader taking every fourth value sees the samples of member 11.
        for (int32_t k = 0; k < kRing; k += 4) {
            const int32_t i = kCount - h->fill - (kRing - k) / 4;
            ASSERT_NEAR(got[k], base[i], amplitude * 1e-3) << k;
        }
    }
    // The block marks of the oversampled histories are their write positions
    // after the block, from which the bank places their display positions.
    OldSamples* h12 = bank.Member(12);
    const int32_t last = (e.ps->framework->block_sequence + kBlockSequenceCount - 1) % kBlockSequenceCount;
    EXPECT_EQ(h12->block_write_pos[last], h12->write_pos);
}

// ---------------------------------------------------------------------------
// Module records: fake meter blocks and module values through one pass.

namespace {

// One pass of 512 samples at 48 kHz with the given sources.
bool pass_with(LevelMeters& m, const LevelMeterSources& sources) {
    LevelMeterRequest r = request(512);
    r.sources = sources;
    return m.Update(r);
}

}  // namespace

// The forms of the module records, and the taken bytes set after each read so
// that the module starts a new hold.
TEST(LevelMetersModules, BlocksReachTheirRecordsAndAreTaken) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    MeterBlock agc[3], gate[7], bands[10], section[9];
    static BandHistogram histograms[9][2];
    agc[0].Note(0, 0.5f, 0.25f, 0.75f);
    agc[0].Note(0, 0.7f, 0.2f, 0.9f);  // the lower values are held
    agc[0].Note(1, 2.0f, -0.5f, 1.0f); // bars are limited to 0 .. 1
    agc[1].Note(0, 0.125f, 0.125f, 1.0f);
    agc[1].Note(1, 0.125f, 0.125f, 1.0f);
    for (int32_t j = 0; j < 7; ++j) {
        gate[j].Note(0, 0.1f * static_cast<float>(j), 0.0f, 1.0f);
        gate[j].Note(1, 1.5f, 0.0f, 1.0f);
    }
    for (int32_t j = 0; j < 10; ++j) {
        bands[j].Note(0, 0.05f * static_cast<float>(j + 1), 0.9f, 1.0f);
        bands[j].Note(1, 0.5f, 0.8f, 1.0f);
    }
    for (int32_t i = 0; i < 9; ++i) {
        section[i].Note(0, 0.3f, 0.4f, 0.75f);
        section[i].Note(1, 0.6f, 0.7f, 1.0f);
    }
    LevelMeterSources s;
    s.agc_stages[0] = &agc[0];
    s.agc_stages[1] = &agc[1];  // stage 3 not running: records 38, 39 untouched
    s.noise_gate = gate;
    s.multiband = bands;
    s.sections[0] = {section, histograms, 4, 0};
    ASSERT_TRUE(pass_with(*m, s));

    const struct {
        int32_t record;
        float traces[4];
    } expect[] = {
        {34, {0.5f, 0.2f, -1.0f, 0.25f}},   // band 1 left: lowest of each, 1 - gate
        {35, {1.0f, 0.0f, -1.0f, 0.0f}},    // band 1 right: limited
        {36, {0.125f, 0.125f, -1.0f, 0.0f}},
        {38, {0.0f, 0.0f, 0.0f, 0.0f}},     // stage not given: the record's initial point
        {20, {1.0f, -1.0f, -1.0f, -1.0f}},  // gate band 1 left: gate 0 -> 1
        {21, {0.0f, -1.0f, -1.0f, -1.0f}},  // gate value above 1 -> 0
        {30, {0.5f, -1.0f, -1.0f, -1.0f}},  // band 6 left: 1 - 0.5
        {0, {0.05f, 0.9f, -1.0f, -1.0f}},   // multiband band 1 left
        {19, {0.5f, 0.8f, -1.0f, -1.0f}},   // band 10 right
        {18, {0.5f, 0.9f, -1.0f, -1.0f}},   // band 10 left
        {109, {0.3f, 0.4f, -1.0f, 0.25f}},  // section 1, band 1 left
        {118, {0.6f, 0.7f, -1.0f, 0.0f}},   // its right channel
        {112, {0.3f, 0.4f, -1.0f, 0.25f}},  // band 4
        {113, {0.0f, 0.0f, 0.0f, 0.0f}},    // band 5: beyond the band count
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(e.record);
        for (int32_t t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(newest(*m, e.record, t), e.traces[t]) << t;
    }
    EXPECT_EQ(record(*m, 34).written, 1);
    EXPECT_EQ(record(*m, 38).written, 0);
    EXPECT_EQ(record(*m, 109).written, 1);
    for (MeterBlock* b : {&agc[0], &agc[1], &gate[3], &bands[9], &section[3]})
        EXPECT_TRUE(b->taken[0].load() && b->taken[1].load());
    EXPECT_FALSE(section[5].taken[0].load());  // not read

    // The noise gate's warning sums are its two gate values: band 7 (0.6 + 1.5).
    EXPECT_GT(m->gate_averages[6], 0.0f);
    // The AGC warning follows the sum of band 1's two mapped bars.
    const float s_gain = static_cast<float>(1.0 - std::pow(static_cast<double>(0.9995f), 512.0 / 48000.0));
    EXPECT_NEAR(m->agc_average, s_gain * 1.5f, 1e-7f);

    // After the take a new hold starts with the next note.
    agc[0].Note(0, 0.9f, 0.9f, 1.0f);
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, 34, 0), 0.9f);
}

// The stand-alone compressors, the other AGC types, the AGC's boosts and the
// Natural Dynamics bands: each block's form, the active bytes, the AGC
// warning from the other types, and a block never noted leaves its records.
TEST(LevelMetersModules, StandAloneBlocksReachTheirRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    MeterBlock agc[6], boost[2], post, post_2, wide_env, wide_gain, llb, hot, nd[9], old_wide, old_bass, bass_clip;
    const auto note = [](MeterBlock& b, float main, float second, float gate) {
        b.Note(0, main, second, gate);
        b.Note(1, main * 0.5f, second * 0.5f, 1.0f);
    };
    for (int32_t k = 0; k < 6; ++k)
        if (k != 3) note(agc[k], 0.1f * static_cast<float>(k + 1), 0.05f, 0.75f);  // band 3 does not run
    note(boost[0], 1.25f, 1.25f, 1.0f);
    note(boost[1], 1.5f, 1.5f, 1.0f);
    note(post, 0.5f, 0.25f, 0.75f);
    note(post_2, 0.5f, 0.25f, 0.75f);
    note(wide_env, 0.4f, 0.3f, 0.5f);
    note(wide_gain, 0.4f, 0.3f, 0.5f);
    note(llb, 2.0f, 1.5f, 1.0f);  // a boost is shown as it is
    for (int32_t i = 0; i < 9; ++i) note(nd[i], 1.0f + 0.1f * static_cast<float>(i), 1.0f, 0.5f);
    old_wide.Note(0, 0.5f, -1.0f, 0.75f);
    old_wide.Note(1, 0.25f, -1.0f, 1.5f);  // a gate value above 1 shows 0
    old_bass.Note(0, 0.5f, -1.0f, 0.75f);
    old_bass.Note(1, 0.25f, -1.0f, 1.5f);
    note(bass_clip, 0.8f, 0.8f, 1.0f);
    LevelMeterSources s;
    for (int32_t k = 0; k < 6; ++k) s.agc_blocks[k] = k == 3 ? nullptr : &agc[k];
    s.agc_bass = &boost[0];
    s.agc_highs = &boost[1];
    s.post_agc = &post;
    s.post_agc_2 = &post_2;
    s.wideband_envelope = &wide_env;
    s.wideband_gain = &wide_gain;
    s.low_level_boost = &llb;
    s.hot_sound = &hot;  // runs, never noted
    s.natural_dynamics = nd;
    s.natural_dynamics_bands = 2;
    s.old_wideband = &old_wide;
    s.old_wideband_gate_form = 1;
    s.agc_old_bass = &old_bass;
    LevelMeterSink(s).Holds("bass_clipper", 0, &bass_clip);  // as the bass clipper reports it
    ASSERT_TRUE(pass_with(*m, s));

    const struct {
        int32_t record;
        float traces[4];
        uint8_t active;
    } expect[] = {
        {34, {0.1f, 0.05f, -1.0f, 0.25f}, 1},      // pre-AGC left
        {35, {0.05f, 0.025f, -1.0f, 0.0f}, 1},     // its right channel
        {38, {0.3f, 0.05f, -1.0f, 0.25f}, 1},      // band 2
        {40, {0.0f, 0.0f, 0.0f, 0.0f}, 1},         // band 3 not running: no point, still active
        {44, {0.6f, 0.05f, -1.0f, 0.25f}, 1},      // the wideband band
        {308, {0.25f, -1.0f, -1.0f, -1.0f}, 0},    // bass boost 1.25 shows 0.25
        {311, {-0.25f, -1.0f, -1.0f, -1.0f}, 0},   // highs right: 0.75 - 1
        {48, {0.5f, 0.25f, 0.25f, -1.0f}, 0},      // digital post-AGC: 1 - gate in trace 2
        {50, {0.5f, 0.25f, -1.0f, 0.25f}, 1},      // analog post-AGC: in trace 3, active
        {51, {0.25f, 0.125f, -1.0f, 0.0f}, 1},
        {101, {0.4f, 0.3f, 0.5f, -1.0f}, 0},       // wideband, envelope form
        {103, {0.4f, 0.3f, -1.0f, 0.5f}, 1},       // wideband, band-gain form
        {105, {2.0f, 1.5f, -1.0f, 0.0f}, 1},       // Low Level Boost
        {107, {0.0f, 0.0f, 0.0f, 0.0f}, 0},        // never noted: untouched
        {289, {1.0f, 1.0f, 0.5f, -1.0f}, 0},       // Natural Dynamics band 1 left
        {299, {0.55f, 0.5f, 0.0f, -1.0f}, 0},      // band 2 right
        {291, {0.0f, 0.0f, 0.0f, 0.0f}, 0},        // band 3: beyond the band count
        {76, {0.5f, -1.0f, 0.25f, -1.0f}, 0},      // old wideband, block-FFT form: 1 - gate in trace 2
        {77, {0.25f, -1.0f, 0.0f, -1.0f}, 0},
        {46, {0.5f, -1.0f, 0.25f, -1.0f}, 0},      // the old bass AGC: the same form
        {47, {0.25f, -1.0f, 0.0f, -1.0f}, 0},
        {64, {0.8f, -1.0f, -1.0f, -1.0f}, 0},      // the bass clipper's main value alone
        {65, {0.4f, -1.0f, -1.0f, -1.0f}, 0},
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(e.record);
        for (int32_t t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(newest(*m, e.record, t), e.traces[t]) << t;
        EXPECT_EQ(record(*m, e.record).written, e.active);
    }
    EXPECT_TRUE(post.taken[0].load() && nd[1].taken[1].load() && agc[5].taken[0].load());
    EXPECT_FALSE(nd[2].taken[0].load());
    // The AGC warning takes band 2's two bars (0.3 + 0.15).
    const float s_gain = static_cast<float>(1.0 - std::pow(static_cast<double>(0.9995f), 512.0 / 48000.0));
    EXPECT_NEAR(m->agc_average, s_gain * 0.45f, 1e-7f);
}

// The bass effects: their peak blocks keep the highest level of a period
// (a value that is not a number wins) and start a new hold after the read;
// the True Bass bands show the level x 4, its compressor's boost ratio
// 1 - 1 / ratio, whose hold the read restarts.
TEST(LevelMetersModules, BassEffectRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    PeakMeterBlock immersive, boost, band1, band2;
    for (float v : {0.25f, 0.5f, 0.125f}) immersive.Note(0, v, v * 0.5f);
    immersive.Note(1, 0.1f, -1.0f);  // the Bassbraskizer form: no second level
    boost.Note(0, 0.3f, 0.6f);
    boost.Note(1, 0.2f, 0.4f);
    band1.Note(0, 0.05f, -1.0f);
    band1.Note(0, 0.1f, -1.0f);
    band1.Note(1, 0.02f, -1.0f);
    // band 2 runs but never noted: its records stay as they are
    MeterBlock compressor;
    compressor.Note(0, 0.5f, 0.25f, 0.75f);
    compressor.Note(1, 0.8f, 0.4f, 1.0f);
    std::atomic<float> ratio[2] = {2.0f, 1.0f};
    std::atomic<uint8_t> reset[2] = {0, 0};
    LevelMeterSources s;
    // The bass effects' blocks as the modules report them; an index or a
    // meter the sources do not have changes nothing.
    LevelMeterSink sink(s);
    sink.PeakHolds("immersive_bass", 0, &immersive);
    sink.PeakHolds("bass_boost", 0, &boost);
    sink.PeakHolds("true_bass", 0, &band1);
    sink.PeakHolds("true_bass", 1, &band2);
    sink.PeakHolds("true_bass", 2, &immersive);
    sink.PeakHolds("bass_clipper", 0, &immersive);
    s.true_bass_compressor = &compressor;
    s.true_bass_effect = ratio;
    s.true_bass_effect_reset = reset;
    ASSERT_TRUE(pass_with(*m, s));
    const struct {
        int32_t record;
        float traces[4];
    } expect[] = {
        {60, {0.5f, 0.25f, -1.0f, -1.0f}},     // Immersive Bass left: the highest of three
        {61, {0.1f, -1.0f, -1.0f, -1.0f}},
        {62, {0.3f, 0.6f, -1.0f, -1.0f}},      // Bass Boost: input and output level
        {63, {0.2f, 0.4f, -1.0f, -1.0f}},
        {66, {0.4f, -1.0f, -1.0f, -1.0f}},     // True Bass band 1: 0.1 x 4
        {67, {0.08f, -1.0f, -1.0f, -1.0f}},
        {68, {0.0f, 0.0f, 0.0f, 0.0f}},        // band 2 never noted: untouched
        {70, {0.5f, 0.25f, -1.0f, 0.25f}},     // the compressor's gain block
        {71, {0.8f, 0.4f, -1.0f, 0.0f}},
        {72, {0.5f, -1.0f, -1.0f, -1.0f}},     // boost 2: 1 - 1 / 2
        {73, {0.0f, -1.0f, -1.0f, -1.0f}},     // no boost
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(e.record);
        for (int32_t t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(newest(*m, e.record, t), e.traces[t]) << t;
        EXPECT_EQ(record(*m, e.record).written, 0);
    }
    EXPECT_TRUE(immersive.taken[0].load() && immersive.taken[1].load() && band1.taken[1].load());
    EXPECT_EQ(reset[0].load(), 1);
    EXPECT_EQ(reset[1].load(), 1);
    // After the read a lower level starts the new hold; a NaN wins over a
    // held level, and the record keeps it as 0.
    immersive.Note(0, 0.01f, 0.0f);
    immersive.Note(0, 0.02f, std::nanf(""));
    immersive.Note(0, 0.015f, 0.5f);
    immersive.Note(1, 0.03f, 0.0f);
    EXPECT_TRUE(std::isnan(immersive.second[0].load()));
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, 60, 0), 0.02f);
    EXPECT_EQ(newest(*m, 60, 1), 0.0f);
    EXPECT_FLOAT_EQ(newest(*m, 61, 0), 0.03f);
    for (int32_t k : {60, 61, 62, 63, 66, 67, 68, 69, 70, 71, 72, 73}) EXPECT_TRUE(LevelMeters::WritesRecord(k)) << k;
}

// The de-esser bar: the larger of the two channels' held gains and 1 - the
// smaller gate value; the slope form's gains are percent.
TEST(LevelMetersModules, DeesserRecord) {
    const struct {
        float gains[2], gates[2];
        uint8_t percent;
        float traces[4];
    } cases[] = {
        {{0.5f, 0.75f}, {1.0f, 1.0f}, 0, {0.75f, -1.0f, 0.0f, -1.0f}},     // split-band form
        {{50.0f, 25.0f}, {0.75f, 0.5f}, 1, {0.5f, -1.0f, 0.5f, -1.0f}},    // slope form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        MeterBlock b;
        for (int32_t ch = 0; ch < 2; ++ch) {
            b.Note(ch, c.gains[ch] * 2.0f, -1.0f, 1.0f);  // the lowest of the period counts
            b.Note(ch, c.gains[ch], -1.0f, c.gates[ch]);
        }
        LevelMeterSources s;
        s.deesser = &b;
        s.deesser_percent = c.percent;
        ASSERT_TRUE(pass_with(*m, s));
        for (int32_t t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordDeesser, t), c.traces[t]) << t;
        EXPECT_TRUE(b.taken[0].load() && b.taken[1].load());
    }
}

// The clipper's bars: its lowest clip level per channel since the last read,
// shown only when the clipper noted a level since then (a clipper that stopped
// leaves the bars as they are).
TEST(LevelMetersModules, ClipperRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    MeterBlock clip;
    clip.Note(0, 0.9f, 0.1f, 1.0f);
    clip.Note(0, 0.7f, 0.2f, 1.0f);
    clip.Note(1, 0.8f, 0.0f, 1.0f);
    LevelMeterSources s;
    s.clipper = &clip;
    ASSERT_TRUE(pass_with(*m, s));
    const float left[4] = {0.7f, -1.0f, -1.0f, -1.0f};
    const float right[4] = {0.8f, -1.0f, -1.0f, -1.0f};
    for (int32_t t = 0; t < 4; ++t) {
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordClipper, t), left[t]) << t;
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordClipper + 1, t), right[t]) << t;
    }
    // No level since the read: no new point.
    const int32_t at = record(*m, LevelMeters::kRecordClipper).history_pos;
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_EQ(record(*m, LevelMeters::kRecordClipper).history_pos, at);
    clip.Note(1, 0.95f, 0.0f, 1.0f);
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordClipper + 1, 0), 0.95f);
    EXPECT_TRUE(LevelMeters::WritesRecord(52) && LevelMeters::WritesRecord(53));
}

// The bass-clip bars: per channel the clipper's lowest clip level and its
// highest raised level since the last read (the clip level block alone holds
// only the lowest raised level), with the clip level's showing rule.
TEST(LevelMetersModules, BassClipRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    MeterBlock clip;
    PeakMeterBlock raised;
    const float levels[3][3] = {{0, 0.9f, 1.1f}, {0, 0.7f, 1.4f}, {1, 0.8f, 0.8f}};  // channel, level, raised
    for (const auto& l : levels) {
        const int32_t c = static_cast<int32_t>(l[0]);
        clip.Note(c, l[1], l[2], 1.0f);
        raised.Note(c, l[2], l[2]);
    }
    LevelMeterSources s;
    s.clipper = &clip;
    s.clipper_raised = &raised;
    ASSERT_TRUE(pass_with(*m, s));
    const float left[4] = {0.7f, 1.4f, -1.0f, -1.0f};
    const float right[4] = {0.8f, 0.8f, -1.0f, -1.0f};
    for (int32_t t = 0; t < 4; ++t) {
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordBassClip, t), left[t]) << t;
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordBassClip + 1, t), right[t]) << t;
    }
    // The read started new holds: a later, lower raised level shows.
    clip.Note(0, 0.95f, 1.05f, 1.0f);
    raised.Note(0, 1.05f, 1.05f);
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordBassClip, 1), 1.05f);
    EXPECT_TRUE(LevelMeters::WritesRecord(57) && LevelMeters::WritesRecord(58));
}

// The lossy-codec detection: the mean of the hole filler's two channels, on
// every pass while a hole filler is given; without one the record stays.
TEST(LevelMetersModules, LossyDetectionRecord) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    std::atomic<float> detection[2] = {0.2f, 0.6f};
    LevelMeterSources s;
    s.lossy_detection = detection;
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordLossyDetection, 0), 0.4f);
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordLossyDetection, 1), -1.0f);
    const int32_t at = record(*m, LevelMeters::kRecordLossyDetection).history_pos;
    s.lossy_detection = nullptr;
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_EQ(record(*m, LevelMeters::kRecordLossyDetection).history_pos, at);
    EXPECT_TRUE(LevelMeters::WritesRecord(LevelMeters::kRecordLossyDetection));
}

// The declipper's bars: a quarter of the highest input measure per channel
// since the last read; the read starts a new hold.
TEST(LevelMetersModules, DeclipperRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    PeakMeterBlock d;
    d.Note(0, 2.0f, 1.0f);
    d.Note(0, 3.0f, 1.0f);
    d.Note(1, 1.0f, 0.5f);
    LevelMeterSources s;
    s.declipper = &d;
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordDeclipper, 0), 0.75f);
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordDeclipper + 1, 0), 0.25f);
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordDeclipper, 1), -1.0f);
    d.Note(0, 0.4f, 0.0f);
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordDeclipper, 0), 0.1f);
}

// The adaptive bands of both sections: per band and channel the sudden-drop
// speed-up and its coupled value, 1 - the gate value and 1 - the gate weight,
// and the intellilimit activity; the read restarts the engine's holds.
TEST(LevelMetersModules, AdaptiveBandRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    LevelControlSettings level;
    level.peq.Init();
    level.SetDefaults();
    BandGainSettings gain;
    gain.level = &level;
    std::unique_ptr<BandGainEngine> e0(new BandGainEngine(&gain, 0, 64)), e1(new BandGainEngine(&gain, 0, 64));
    BandGainEngine* engines[2][9] = {{e0.get()}, {nullptr, e1.get()}};
    for (BandGainEngine* e : {e0.get(), e1.get()})
        for (int32_t c = 0; c < 2; ++c) {
            AdaptiveKernelState& st = inside(e).adaptive_state;
            const float k = static_cast<float>(c + 1);
            st.sudden_drop_meter[c].store(0.5f * k);
            st.sudden_drop_coupled_meter[c].store(0.25f * k);
            st.zizidu_meter[c].store(0.9f);
            st.gate_weight_meter[c].store(0.6f);
            st.intellilimit_activity[c].store(0.125f * k);
        }
    MeterBlock bands[2][9];
    static BandHistogram histograms[2][9][2];
    LevelMeterSources s;
    for (int32_t k = 0; k < 2; ++k) {
        bands[k][0].Note(0, 1.0f, 1.0f, 1.0f);
        s.sections[k] = {bands[k], histograms[k], 2, 0};
        // The engines' readings as a section reports them.
        MeterTake takes[9];
        for (int32_t i = 0; i < 9; ++i)
            if (engines[k][i]) takes[i] = engines[k][i]->AdaptiveMeters();
        LevelMeterSink(s).Takes("section", k, takes, 9);
    }
    ASSERT_TRUE(pass_with(*m, s));
    const struct {
        int32_t record;
        float traces[2];
    } expect[] = {
        {127, {0.5f, 0.25f}},  {136, {1.0f, 0.5f}},   // section 1 band 1: speed-up left, right
        {145, {0.1f, 0.4f}},   {154, {0.1f, 0.4f}},   // 1 - gate value, 1 - gate weight
        {163, {0.125f, -1.0f}}, {172, {0.25f, -1.0f}}, // intellilimit
        {128, {0.0f, 0.0f}},                          // band 2 has no engine
        {200, {0.5f, 0.25f}},  {209, {1.0f, 0.5f}},   // section 2 band 2
        {218, {0.1f, 0.4f}},   {236, {0.125f, -1.0f}}, {245, {0.25f, -1.0f}},
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(e.record);
        EXPECT_NEAR(newest(*m, e.record, 0), e.traces[0], 1e-6f);
        EXPECT_NEAR(newest(*m, e.record, 1), e.traces[1], 1e-6f);
    }
    EXPECT_EQ(e0->AdaptiveState().sudden_drop_restart[1].load(), 1);
    EXPECT_EQ(e1->AdaptiveState().intellilimit_activity_restart[0].load(), 1);
}

// The stereo records: the stereo boost keeps its ratios until more than
// 10,000 samples are summed and then restarts the sums; phase and width show
// (output, input) not below 0; the delay shows 1 - its reduction.
TEST(LevelMetersModules, StereoRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    ReverbProtectionStatistics boost;
    boost.first_flag.store(0);
    boost.second_flag.store(0);
    std::atomic<float> image[4] = {0.25f, 0.5f, -0.1f, 0.125f};
    LevelMeterSources s;
    s.stereo_boost = &boost;
    // The image's values and the delay's readings as the modules report them;
    // a meter or a reading the sources do not have changes nothing.
    LevelMeterSink sink(s);
    sink.Levels("stereo_phase", image);
    sink.Levels("stereo_width", image + 2);
    sink.Levels("stereo_widths", image);
    const float delay[3] = {0.8f, 0.6f, 0.75f};
    for (int32_t k = 0; k < 3; ++k) sink.Reading("stereo_delay", k, delay[k]);
    sink.Reading("stereo_delay", 3, 9.0f);
    sink.Reading("stereo_delays", 0, 9.0f);
    const struct {
        int32_t count;
        float ratios[2];
        uint8_t restarted;
    } steps[] = {
        {10000, {0.0f, 0.0f}, 0},        // not more than 10,000: the kept ratios (none yet)
        {10001, {0.5f, 0.25f}, 1},       // new ratios, sums restarted
        {9000, {0.5f, 0.25f}, 0},        // kept again
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.count);
        boost.count.store(step.count);
        boost.mid_sum.store(1000.0f);
        boost.side_in_sum.store(500.0f);
        boost.side_out_sum.store(250.0f);
        boost.first_flag.store(0);
        boost.second_flag.store(0);
        ASSERT_TRUE(pass_with(*m, s));
        EXPECT_NEAR(newest(*m, 54, 0), step.ratios[0], 1e-6f);
        EXPECT_NEAR(newest(*m, 54, 1), step.ratios[1], 1e-6f);
        EXPECT_NEAR(newest(*m, 312, 0), step.ratios[0], 1e-6f);
        EXPECT_NEAR(newest(*m, 313, 0), step.ratios[1], 1e-6f);
        EXPECT_EQ(boost.first_flag.load(), step.restarted);
        EXPECT_EQ(boost.second_flag.load(), step.restarted);
    }
    const struct {
        int32_t record;
        float traces[3];
    } expect[] = {
        {55, {0.5f, 0.25f, -1.0f}}, {314, {0.25f, -1.0f, -1.0f}}, {315, {0.5f, -1.0f, -1.0f}},
        {56, {0.125f, 0.0f, -1.0f}}, {316, {0.0f, -1.0f, -1.0f}},  // a negative input reads 0
        {332, {0.8f, -1.0f, -1.0f}}, {333, {0.6f, -1.0f, 0.25f}},
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(e.record);
        for (int32_t t = 0; t < 3; ++t) EXPECT_FLOAT_EQ(newest(*m, e.record, t), e.traces[t]) << t;
    }
}

// The voice detection: records 371 and 372 both show the first value, 373 to
// 377 the second to sixth.
TEST(LevelMetersModules, VoiceRecords) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    std::atomic<float> voice[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    LevelMeterSources s;
    s.voice = voice;
    ASSERT_TRUE(pass_with(*m, s));
    const float want[7] = {0.1f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    for (int32_t k = 0; k < 7; ++k) {
        EXPECT_FLOAT_EQ(newest(*m, 371 + k, 0), want[k]) << 371 + k;
        EXPECT_FLOAT_EQ(newest(*m, 371 + k, 1), -1.0f) << 371 + k;
    }
}

// The AGC display setting maps the bars: 0 shows m + (1 - m) v, 1 shows
// 1 / (m + (1 - m) / v), with m = 1 / range; a range under 1 gives m = 1.
TEST(LevelMetersModules, AgcBarMapping) {
    const struct {
        int32_t display;
        float range;
        float v;
        float shown;
    } cases[] = {
        {0, 4.0f, 0.5f, 0.625f}, {1, 4.0f, 0.5f, 1.0f / (0.25f + 0.75f / 0.5f)}, {2, 4.0f, 0.5f, 0.5f},
        {0, 0.5f, 0.5f, 1.0f},   {0, 2000.0f, 0.5f, 0.5f},  // m below 0.0010015023: the value itself
        {1, 4.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.display << " " << c.range << " " << c.v);
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        MeterBlock stage;
        stage.Note(0, c.v, c.v, 1.0f);
        stage.Note(1, c.v, c.v, 1.0f);
        LevelMeterSources s;
        s.agc_stages[0] = &stage;
        s.agc_display = c.display;
        s.agc_range = c.range;
        ASSERT_TRUE(pass_with(*m, s));
        EXPECT_NEAR(newest(*m, 34, 0), c.shown, 1e-6f);
        EXPECT_NEAR(newest(*m, 34, 1), c.shown, 1e-6f);
    }
}

// The median of a band histogram: interpolated in the bin where the count
// reaches half the total; below two counts a fixed mark.
TEST(LevelMetersModules, HistogramMedianTable) {
    const struct {
        const char* what;
        std::vector<std::pair<int32_t, uint64_t>> counts;  // bin index (0 = bin 1), count
        float median;
    } cases[] = {
        {"empty", {}, -0.001953125f},
        {"one count", {{100, 1}}, -0.001953125f},
        {"all in bin 128", {{127, 10}}, (127.5f - 0.5f) / 256.0f},
        {"half in bin 1, half in bin 256", {{0, 5}, {255, 5}}, (0.5f - 0.0f) / 256.0f},
        {"spread", {{10, 2}, {20, 2}, {30, 4}}, (20.5f - 0.0f) / 256.0f},
        {"past half in the bin", {{10, 1}, {20, 9}}, ((20.5f) - (10.0f - 5.0f) / 9.0f) / 256.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t bins[256] = {};
        uint64_t total = 0;
        for (const auto& [bin, count] : c.counts) {
            bins[bin] += count;
            total += count;
        }
        EXPECT_NEAR(LevelMeters::HistogramMedian(bins, 256, total), c.median, 1e-6f);
    }
}

// A section's median mark is recomputed every ninth pass and repeated in
// between; a section that turns the mark off shows -1.
TEST(LevelMetersModules, BandMediansEveryNinthPass) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    MeterBlock bands[9];
    static BandHistogram histograms[9][2];
    for (int32_t k = 0; k < 100; ++k) histograms[0][0].Add(0.5f);  // bin 129
    LevelMeterSources s;
    s.sections[1] = {bands, histograms, 1, 0};
    bands[0].Note(0, 0.5f, 0.5f, 1.0f);
    for (int32_t pass = 1; pass <= 9; ++pass) {
        ASSERT_TRUE(pass_with(*m, s));
        EXPECT_FLOAT_EQ(record(*m, 181).mark, pass < 9 ? -0.001953125f : 128.0f / 256.0f) << pass;
        EXPECT_FLOAT_EQ(record(*m, 190).mark, -0.001953125f) << pass;  // the right channel's empty histogram
    }
    for (int32_t k = 0; k < 1000; ++k) histograms[0][0].Add(0.25f);
    for (int32_t pass = 10; pass <= 17; ++pass) {
        ASSERT_TRUE(pass_with(*m, s));
        EXPECT_FLOAT_EQ(record(*m, 181).mark, 0.5f) << pass;  // repeated until the next ninth pass
    }
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_NEAR(record(*m, 181).mark, (64.5f - 450.0f / 1000.0f) / 256.0f, 1e-6f);
    s.sections[1].median_off = 1;
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(record(*m, 181).mark, -1.0f);
}

// The remaining derived records from module values: BS.412 interval levels,
// the hiss reduction and the Auto EQ bands.
TEST(LevelMetersModules, DerivedRecordsFromModuleValues) {
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    Bs412Controller::MeterValues bs412;
    for (int32_t k = 0; k < 8; ++k) {
        bs412.interval[k] = 0.1f * static_cast<float>(k + 1);
        bs412.multiplied[k] = 0.2f * static_cast<float>(k + 1);
    }
    bs412.total = 1.2f;
    bs412.total_out = 0.8f;
    bs412.predicted = 0.6f;
    bs412.noted = 1;
    LevelMeterSources::AutoEqBand eq[9] = {};
    eq[0] = {{0.2f, 0.3f}, {0.5f, 0.0f}, {0.7f, 0.1f}};
    LevelMeterSources s;
    s.bs412 = &bs412;
    s.hiss = 1;
    s.hiss_reference = 0.0f;  // no reference: shows 1
    s.auto_eq = eq;
    ASSERT_TRUE(pass_with(*m, s));

    EXPECT_FLOAT_EQ(newest(*m, 338, 0), 0.05f);
    EXPECT_FLOAT_EQ(newest(*m, 345, 0), 0.4f);
    EXPECT_FLOAT_EQ(newest(*m, 348, 0), 0.1f);
    EXPECT_FLOAT_EQ(newest(*m, 358, 0), 0.6f);
    EXPECT_FLOAT_EQ(newest(*m, 359, 0), 0.4f);
    EXPECT_FLOAT_EQ(newest(*m, 359, 1), 0.3f);
    EXPECT_FLOAT_EQ(newest(*m, 91, 0), 1.0f);

    // Auto EQ band 1: 0.2 goes to trace 1 and the -12 dB mark to trace 0; 0.3 to trace 0.
    EXPECT_FLOAT_EQ(newest(*m, 253, 0), 0.25118864f);
    EXPECT_FLOAT_EQ(newest(*m, 253, 1), 0.2f * 1.0047545f);
    EXPECT_FLOAT_EQ(newest(*m, 253, 2), 0.75f);
    EXPECT_FLOAT_EQ(newest(*m, 253, 3), 0.7f);
    EXPECT_FLOAT_EQ(newest(*m, 262, 0), 0.3f * 1.0047545f);
    EXPECT_FLOAT_EQ(newest(*m, 262, 1), 0.25118864f);
    EXPECT_FLOAT_EQ(newest(*m, 262, 2), 1.0f);

    // Hiss: the reduced share of the running reference maximum.
    s.hiss_reference = 2.0f;
    s.hiss_reduced = 0.5f;
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, 91, 0), 0.75f);
    s.hiss_reference = 1.0f;  // the maximum falls by 0.95 a pass: 1.9
    ASSERT_TRUE(pass_with(*m, s));
    EXPECT_FLOAT_EQ(newest(*m, 91, 0), 1.0f - 0.5f / 1.9f);
}

// While the composite is examined and below full scale, an output peak of
// 40,000 scales every output value by 32,767 / 40,000, so none shows above
// 1; a composite at full scale leaves the factor 1 and the limit 16.
TEST(LevelMetersModules, CompositeScalesTheOutputLevels) {
    const struct {
        uint8_t examined;
        float composite;
        float shown;
    } cases[] = {
        {1, 30000.0f, 32767.0f / 32768.0f},
        {1, 32768.0f, 40000.0f / 32768.0f},
        {0, 0.0f, 40000.0f / 32768.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.examined) << " " << c.composite);
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        note_frames(*m, 512, 0.0f, 0.0f, 40000.0f, 20000.0f);
        LevelMeterSources s;
        s.composite_examined = c.examined;
        s.composite_peak = c.composite;
        ASSERT_TRUE(pass_with(*m, s));
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordOutputRateLeft, 0), c.shown);
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordOutputPeakLeft, 0), c.shown);
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordOutputHoldLeft, 0), c.shown);
        const float f = c.shown * 32768.0f / 40000.0f;
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordOutputRateLeft + 1, 0), 20000.0f / 32768.0f * f);
    }
}

// The FM output bars: the composite peak of the pass as a fraction of full
// scale, 4 dB down, limited to 1 in trace 0 only; 0 outside FM mode.
TEST(LevelMetersModules, FmOutputBars) {
    constexpr float kDown = 0.63095737f;
    const struct {
        uint8_t fm;
        float composite;
        float traces[2];
    } cases[] = {
        {1, 16384.0f, {0.5f * kDown, 0.5f * kDown}},
        {1, 65536.0f, {kDown, 2.0f * kDown}},  // over full scale: trace 0 stops at the limit
        {1, 0.0f, {0.0f, 0.0f}},
        {0, 16384.0f, {0.0f, 0.0f}},           // not FM: both read 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fm) << " " << c.composite);
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        LevelMeterSources s;
        s.fm_mode = c.fm;
        s.composite_examined = 1;
        s.composite_peak = c.composite;
        ASSERT_TRUE(pass_with(*m, s));
        for (int32_t k : {LevelMeters::kRecordFmOutput, LevelMeters::kRecordFmOutput + 1}) {
            SCOPED_TRACE(k);
            EXPECT_FLOAT_EQ(newest(*m, k, 0), c.traces[0]);
            EXPECT_FLOAT_EQ(newest(*m, k, 1), c.traces[1]);
            EXPECT_FLOAT_EQ(newest(*m, k, 2), -1.0f);
        }
    }
}

// The composite history scanned by the pass: the peak of the span of the pass,
// 256 samples short of the write position, read at every source sample of an
// oversampled history; at or above full scale (after the output scale) the
// output levels keep factor 1 and limit 16, below it the larger output peak
// is scaled to full scale.
TEST(LevelMetersModules, CompositeRingScan) {
    constexpr float kRate = 48000.0f;
    // A burst 300 samples before the write position lies inside the scanned
    // span; one in the last 256 samples does not, nor one older than the span.
    const struct {
        int32_t factor;
        int32_t burst_age;  // history values before the write position
        float burst;
        float peak;
    } scans[] = {
        {1, 300, 20000.0f, 20000.0f},
        {1, 100, 20000.0f, 1000.0f},
        {1, 2000, 20000.0f, 1000.0f},
        {4, 4 * 300, 20000.0f, 20000.0f},   // on a source sample
        {4, 4 * 300 + 1, 20000.0f, 1000.0f},  // between source samples
    };
    for (const auto& c : scans) {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << " age " << c.burst_age);
        std::unique_ptr<OldSamples> h(new OldSamples(nullptr, 48000, 1, 0));
        h->factor = c.factor;
        h->rate = kRate;
        h->scaled_rate = kRate * static_cast<float>(c.factor);
        // 512 base samples of span: 512 x factor values; the ring holds a
        // steady 1,000 and one burst.
        const int32_t total = 8192 * c.factor;
        SampleHolder* ring = h->current_samples;
        for (int32_t i = 0; i < total; ++i) {
            ring->data[i] = i == total - c.burst_age ? c.burst : 1000.0f;
        }
        h->write_pos = total;
        EXPECT_FLOAT_EQ(history_ring_peak(h.get(), 512, kRate, kMeterReaderEntry), c.peak);
        EXPECT_EQ(h->current_samples->holds[kMeterReaderEntry], 0);
    }
    EXPECT_EQ(history_ring_peak(nullptr, 512, kRate, kMeterReaderEntry), 0.0f);
    // A span across the ring's end: the part before the end and the part
    // from index 0 both count.
    for (const int32_t burst_back : {100, 900}) {
        std::unique_ptr<OldSamples> h(new OldSamples(nullptr, 48000, 1, 0));
        h->rate = h->scaled_rate = kRate;
        const int32_t length = h->history_length;
        for (int32_t i = 0; i < length; ++i) h->current_samples->data[i] = 1000.0f;
        h->write_pos = 500;  // the span is [-268, 244): 268 values before the end, 244 from 0
        h->current_samples->data[burst_back == 100 ? length - 100 : 200] = -30000.0f;
        EXPECT_FLOAT_EQ(history_ring_peak(h.get(), 512, kRate, kMeterReaderEntry), 30000.0f) << burst_back;
    }

    // Through the pass: an output peak of 40,000 against composites of
    // 30,000 and 40,000 (output scale 1) and 30,000 at output scale 2.
    const struct {
        float composite;
        float scale;
        float shown;
    } passes[] = {
        {30000.0f, 1.0f, 32767.0f / 32768.0f},
        {40000.0f, 1.0f, 40000.0f / 32768.0f},
        {30000.0f, 2.0f, 40000.0f / 32768.0f},
    };
    for (const auto& c : passes) {
        SCOPED_TRACE(testing::Message() << c.composite << " x " << c.scale);
        std::unique_ptr<OldSamples> h(new OldSamples(nullptr, 48000, 1, 0));
        h->rate = h->scaled_rate = kRate;
        for (int32_t i = 0; i < 4096; ++i) h->current_samples->data[i] = (i % 2 ? -1.0f : 1.0f) * c.composite;
        h->write_pos = 4096;
        std::unique_ptr<LevelMeters> m(new LevelMeters());
        note_frames(*m, 512, 0.0f, 0.0f, 40000.0f, 20000.0f);
        LevelMeterSources s;
        s.composite_examined = 1;
        s.composite_ring = h.get();
        s.composite_scale = c.scale;
        ASSERT_TRUE(pass_with(*m, s));
        EXPECT_FLOAT_EQ(newest(*m, LevelMeters::kRecordOutputPeakLeft, 0), c.shown);
    }
}

// ---------------------------------------------------------------------------
// The sink: the names the chain's modules report under reach their sources.

// Every single block under its meter name; an unknown name or index leaves
// the sources as they were.
TEST(LevelMeterSinkNames, SingleBlocksReachTheirSources) {
    const struct {
        const char* meter;
        int32_t index;
        MeterBlock* LevelMeterSources::*field;
    } singles[] = {
        {"bass_clipper", 0, &LevelMeterSources::bass_clipper},
        {"agc_old_bass", 0, &LevelMeterSources::agc_old_bass},
        {"true_bass_compressor", 0, &LevelMeterSources::true_bass_compressor},
        {"clipper", 0, &LevelMeterSources::clipper},
        {"post_agc", 0, &LevelMeterSources::post_agc},
        {"post_agc_2", 0, &LevelMeterSources::post_agc_2},
        {"wideband_envelope", 0, &LevelMeterSources::wideband_envelope},
        {"wideband_gain", 0, &LevelMeterSources::wideband_gain},
        {"low_level_boost", 0, &LevelMeterSources::low_level_boost},
        {"hot_sound", 0, &LevelMeterSources::hot_sound},
        {"agc_boost", 0, &LevelMeterSources::agc_bass},
        {"agc_boost", 1, &LevelMeterSources::agc_highs},
        {"deesser", 0, &LevelMeterSources::deesser},
        {"old_wideband", 0, &LevelMeterSources::old_wideband},
    };
    MeterBlock block;
    for (const auto& row : singles) {
        SCOPED_TRACE(row.meter);
        LevelMeterSources s;
        LevelMeterSink sink(s);
        sink.Holds(row.meter, row.index + 5, &block);
        sink.Holds("post_agcs", row.index, &block);
        EXPECT_EQ(s.*row.field, nullptr);
        sink.Holds(row.meter, row.index, &block);
        EXPECT_EQ(s.*row.field, &block);
    }
    // The forms that change how the pass reads the block.
    LevelMeterSources s;
    LevelMeterSink sink(s);
    sink.Holds("deesser_slope", 0, &block);
    EXPECT_EQ(s.deesser, &block);
    EXPECT_EQ(s.deesser_percent, 1);
    sink.Holds("old_wideband_gate", 0, &block);
    EXPECT_EQ(s.old_wideband, &block);
    EXPECT_EQ(s.old_wideband_gate_form, 1);
    sink.Holds("agc_stage", 2, &block);
    sink.Holds("agc_stage", 3, &block);
    EXPECT_EQ(s.agc_stages[2], &block);
    sink.Holds("pre_agc", 0, &block);
    sink.Holds("agc_wideband", 0, &block);
    EXPECT_EQ(s.agc_blocks[0], &block);
    EXPECT_EQ(s.agc_blocks[5], &block);
}

// Rows of bands: the AGC bars of one and of three bands, the sections with
// their band counts limited, and the fixed rows only at their own size.
TEST(LevelMeterSinkNames, BandRowsReachTheirSources) {
    MeterBlock blocks[10];
    static BandHistogram histograms[9][2];
    LevelMeterSources s;
    LevelMeterSink sink(s);
    sink.HoldRow("agc_bands", 0, blocks, 1);
    EXPECT_EQ(s.agc_blocks[1], nullptr);
    EXPECT_EQ(s.agc_blocks[2], &blocks[0]);
    sink.HoldRow("agc_bands", 0, blocks, 3);
    EXPECT_EQ(s.agc_blocks[1], &blocks[0]);
    EXPECT_EQ(s.agc_blocks[3], &blocks[2]);
    EXPECT_EQ(s.agc_blocks[4], nullptr);
    sink.HoldRow("section", 1, blocks, 12);
    sink.Histograms("section", 1, histograms);
    EXPECT_EQ(s.sections[1].bands, blocks);
    EXPECT_EQ(s.sections[1].band_count, LevelMeterSources::kSectionBands);
    EXPECT_EQ(s.sections[1].histograms, histograms);
    EXPECT_EQ(s.sections[0].bands, nullptr);
    sink.HoldRow("natural_dynamics", 0, blocks, 5);
    sink.HoldRow("auto_eq", 0, blocks, 6);
    sink.HoldRow("bass_eq", 0, blocks, 7);
    EXPECT_EQ(s.natural_dynamics_bands, 5);
    EXPECT_EQ(s.auto_eq_bands, 6);
    EXPECT_EQ(s.bass_eq_bands, 7);
    sink.HoldRow("noise_gate", 0, blocks, 6);
    sink.HoldRow("multiband_limiter", 0, blocks, 9);
    EXPECT_EQ(s.noise_gate, nullptr);
    EXPECT_EQ(s.multiband, nullptr);
    sink.HoldRow("noise_gate", 0, blocks, 7);
    sink.HoldRow("multiband_limiter", 0, blocks, 10);
    EXPECT_EQ(s.noise_gate, blocks);
    EXPECT_EQ(s.multiband, blocks);
}

// The readings: the hiss levels, the BS.412 control value into the warning
// inputs (only where the sink has them), the level rows and the records.
TEST(LevelMeterSinkNames, ReadingsAndRecordsReachTheirSources) {
    LevelMeterSources s;
    LevelMeterRequest::WarningInputs warnings;
    LevelMeterSink(s).Reading("bs412_control", 0, 0.5f);
    EXPECT_EQ(warnings.bs412_active, 0);
    LevelMeterSink sink(s, &warnings);
    sink.Reading("hiss", 0, 0.75f);
    sink.Reading("hiss", 1, 0.25f);
    sink.Reading("hiss", 2, 9.0f);
    EXPECT_EQ(s.hiss, 1);
    EXPECT_FLOAT_EQ(s.hiss_reference, 0.75f);
    EXPECT_FLOAT_EQ(s.hiss_reduced, 0.25f);
    sink.Reading("bs412_control", 0, 0.5f);
    EXPECT_EQ(warnings.bs412_active, 1);
    EXPECT_FLOAT_EQ(warnings.bs412_control, 0.5f);
    std::atomic<float> values[6];
    std::atomic<uint8_t> restarts[2];
    Bs412MeterValues bs412;
    ReverbProtectionStatistics sums;
    PeakMeterBlock peak;
    sink.Levels("lossy_detection", values);
    sink.Levels("true_bass_effect", values + 1);
    sink.Levels("voice", values + 2);
    sink.Restarts("true_bass_effect", restarts);
    sink.IntervalLevels("bs412", &bs412);
    sink.StereoSums("stereo_boost", &sums);
    sink.PeakHolds("declipper", 0, &peak);
    sink.PeakHolds("clipper_raised", 0, &peak);
    EXPECT_EQ(s.lossy_detection, values);
    EXPECT_EQ(s.true_bass_effect, values + 1);
    EXPECT_EQ(s.voice, values + 2);
    EXPECT_EQ(s.true_bass_effect_reset, restarts);
    EXPECT_EQ(s.bs412, &bs412);
    EXPECT_EQ(s.stereo_boost, &sums);
    EXPECT_EQ(s.declipper, &peak);
    EXPECT_EQ(s.clipper_raised, &peak);
}

// A known signal through the noise gate, its report and one pass: a steady
// sine thirty times the gate level in band 3 leaves that band's limiter at
// about T / (P + T) (P the sine's sampled peak), shown as 1 - gain; the
// empty bands stay open and show 0; the warning sums are the gains.
TEST(LevelMetersModules, NoiseGateReadingOfAKnownSignal) {
    fft_setups_acquire();
    NoiseGateSettings settings;
    settings.SetDefaults();
    std::unique_ptr<NoiseGate> gate(new NoiseGate(&settings));
    std::vector<float> fft_work(kFftWorkBytes / sizeof(float)), scratch(2 * kNoiseGateScratchHalf);
    const FftBufferPair pair{nullptr, fft_work.data()};
    BlockFormat format;
    format.length = 2048;
    format.log2_size = 11;
    format.rate = 44100.0f;
    format.hop = 2048;
    const int32_t n = format.length;
    const double t = settings.ceiling[3];
    const double a = 30.0 * t;
    std::vector<float> in(2 * kBlockChannelStride, 0.0f), block;
    double peak = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Bin 64 lies inside band 3 at 44.1 kHz and 2,048 points.
        in[i] = in[kBlockChannelStride + i] = static_cast<float>(a * std::sin(2.0 * M_PI * 64 * i / n + 0.4));
        peak = std::max(peak, std::fabs(static_cast<double>(in[i])));
    }
    for (int32_t k = 0; k < 24; ++k) {
        block = in;
        gate->ProcessFramed(&pair, scratch.data(), format, block.data(), 1);
    }
    fft_setups_release();

    LevelMeterSources s;
    LevelMeterSink sink(s);
    gate->ReportMeters(sink);
    std::unique_ptr<LevelMeters> m(new LevelMeters());
    LevelMeterRequest r = request(512);
    r.sources = s;
    ASSERT_TRUE(m->Update(r));
    const float expect = static_cast<float>(1.0 - t / (peak + t));
    for (int32_t band = 0; band < 7; ++band)
        for (int32_t c = 0; c < 2; ++c) {
            SCOPED_TRACE(testing::Message() << "band " << band + 1 << " channel " << c);
            const float shown = newest(*m, LevelMeters::kRecordNoiseGate + 2 * band + c, 0);
            EXPECT_NEAR(shown, band == 2 ? expect : 0.0f, 0.01f);
        }
}

}  // namespace meter_store_test
