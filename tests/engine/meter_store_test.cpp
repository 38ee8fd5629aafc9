// Level meter store: measurement cadence, level records, decaying output holds
// and the console peaks, alone and fed by the audio entry of a running engine.
#include "engine/meter_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "engine/framework.h"
#include "engine/parset.h"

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
