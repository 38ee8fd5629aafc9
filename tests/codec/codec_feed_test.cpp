// The codec feed: which blocks it takes, how the overlapping blocks become one
// continuous record stream (overlap-add, scaling, the RDS signals), the pilot
// phase of every record and the pilot frequency that follows the modulator,
// and what a full input ring does.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec_feed.h"
#include "codec/encoder_thread.h"
#include "codec/nimbrel_output.h"
#include "codec/packet_encoder.h"

using namespace nimbrel;

namespace {

constexpr float kRate = 192000.0f;
constexpr double kStep = 19000.0 / 192000.0;

double wrap4(double p) {
    p = std::fmod(p, 4.0);
    return p < 0 ? p + 4.0 : p;
}

// A running stream without outputs: the feed writes into the source's ring,
// and the encoder thread takes a packet only once 2,040 records are there.
struct FeedRig {
    FeedRig() {
        settings.SetDefaults();
        settings.encoder_enabled = 1;
        settings.enabled[0] = 0;
        output = std::make_unique<NimbrelOutput>(&settings);
        NimbrelCoding coding;
        output->ApplyOutputSettings(coding);
        output->ApplyOutputSettings(coding);
    }
    // A block of `v` samples with `w` of overlap whose left channel is `value`
    // times the window-free ramp i + 1, right the negative, ending at pilot
    // phase `end_phase` (of the sample after the block).
    FeedBlock Block(int32_t v, int32_t w, double end_phase) {
        left.assign(size_t(v), 0.0f);
        right.assign(size_t(v), 0.0f);
        rds.assign(size_t(v), 0.0f);
        for (int32_t i = 0; i < v; ++i) {
            left[size_t(i)] = 16384.0f;
            right[size_t(i)] = -8192.0f;
            rds[size_t(i)] = float(i);
        }
        FeedBlock b;
        b.left = left.data();
        b.right = right.data();
        b.rds[0] = rds.data();
        b.length = v;
        b.overlap = w;
        b.rate = kRate;
        b.pilot_phase_end = end_phase;
        b.pilot_level_percent = 9.0f;
        b.pilot_on = 1;
        return b;
    }
    std::vector<InputRecord> Waiting() {
        AudioSource& source = *output->source();
        std::vector<InputRecord> r(size_t(source.input().available()));
        source.input().Peek(r.data(), r.size());
        return r;
    }
    // The feed's first block asks the encoder thread for a fresh start.
    void Settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (output->encoder_thread()->resets() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    NimbrelStreamSettings settings;
    std::unique_ptr<NimbrelOutput> output;
    std::vector<float> left, right, rds;
};

}  // namespace

TEST(CodecFeed, TakesOnlyTheCodecRatesWhileTheStreamRuns) {
    FeedRig rig;
    CodecFeed& feed = rig.output->feed();
    for (float rate : {38400.0f, 48000.0f, 76800.0f, 96000.0f, 153600.0f, 192000.0f})
        EXPECT_TRUE(feed.Accepts(rate)) << rate;
    for (float rate : {44100.0f, 176400.0f, 0.0f, 192001.0f}) EXPECT_FALSE(feed.Accepts(rate)) << rate;
    // The rate asked for last is the codec's input rate in the settings.
    EXPECT_EQ(rig.settings.codec_sample_rate, 192001);

    rig.settings.encoder_enabled = 0;
    NimbrelCoding coding;
    rig.output->ApplyOutputSettings(coding);
    EXPECT_FALSE(feed.Accepts(192000.0f)) << "the stream is off";

    NimbrelOutput never_ran(&rig.settings);
    EXPECT_FALSE(never_ran.feed().Accepts(192000.0f)) << "no codec yet";
}

// A programme at a rate the codec does not take is reported in the codec's
// message list (and its log) once when it comes, once more when the rate
// changes to another such rate or the stream is switched on again, never per
// block; the text names the rate and the rates the codec takes.
TEST(CodecFeed, ARefusedRateIsReportedOncePerChange) {
    FeedRig rig;
    CodecFeed& feed = rig.output->feed();
    auto reports = [&] {
        std::vector<std::string> texts;
        for (const StatusMessage& m : rig.output->context()->messages)
            if (m.severity.load() != kMessageFree && std::string(m.text).rfind("Stream not sent", 0) == 0)
                texts.emplace_back(m.text);
        return texts;
    };
    for (int k = 0; k < 50; ++k) EXPECT_FALSE(feed.Accepts(176400.0f));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("44100 Hz"), std::string::npos) << reports()[0];
    EXPECT_NE(reports()[0].find("48000 Hz"), std::string::npos) << reports()[0];
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(feed.Accepts(192000.0f));
    EXPECT_EQ(reports().size(), 1u) << "a rate the codec takes says nothing";
    EXPECT_FALSE(feed.Accepts(88200.0f));
    EXPECT_FALSE(feed.Accepts(88200.0f));
    EXPECT_EQ(reports().size(), 2u) << "a change to another refused rate";
    NimbrelCoding coding;
    rig.settings.encoder_enabled = 0;
    rig.output->ApplyOutputSettings(coding);
    EXPECT_FALSE(feed.Accepts(88200.0f));
    EXPECT_EQ(reports().size(), 2u) << "nothing while the stream is off";
    rig.settings.encoder_enabled = 1;
    rig.output->ApplyOutputSettings(coding);
    EXPECT_FALSE(feed.Accepts(88200.0f));
    EXPECT_FALSE(feed.Accepts(88200.0f));
    EXPECT_EQ(reports().size(), 3u) << "switched on again at the refused rate";
}

// Two blocks of 1,024 samples with 256 of overlap: the first 768 samples of
// each are complete and fed, the overlap carrying the previous block's tail;
// left and right come at full scale 32,768, the RDS signal unchanged, the
// peak element at 1.0, and the pilot phase runs on at 19 kHz across blocks.
TEST(CodecFeed, OverlappingBlocksBecomeOneRecordStream) {
    FeedRig rig;
    CodecFeed& feed = rig.output->feed();
    constexpr int32_t v = 1024, w = 256, n = v - w;
    double end = 1.25;
    ASSERT_TRUE(feed.Accepts(kRate));
    feed.Feed(rig.Block(v, w, end));
    rig.Settle();
    end = wrap4(end + n * kStep);  // the next block starts one hop later
    ASSERT_TRUE(feed.Accepts(kRate));
    feed.Feed(rig.Block(v, w, end));
    const std::vector<InputRecord> r = rig.Waiting();
    ASSERT_EQ(r.size(), size_t(2 * n)) << "the first block after the fresh start and the second";
    EXPECT_EQ(feed.records_fed(), uint64_t(2 * n));
    for (int32_t i = 0; i < 2 * n; ++i) {
        SCOPED_TRACE(i);
        const InputRecord& x = r[size_t(i)];
        // The first block's overlap has no tail before it; in the second the
        // previous block's samples n .. v - 1 are added.
        const float expected_left = (i >= n && i < n + w) ? 1.0f : 0.5f;
        ASSERT_FLOAT_EQ(x.value[0], expected_left);
        ASSERT_FLOAT_EQ(x.value[1], -expected_left / 2);
        ASSERT_FLOAT_EQ(x.value[2], 0.0f);
        ASSERT_FLOAT_EQ(x.value[4], 1.0f);
        ASSERT_FLOAT_EQ(x.value[5], float(i % n));
        // Sample i of the stream: the first block's last sample sits at
        // phase end - step.
        const double phase = wrap4(1.25 - kStep * double(v - i));
        ASSERT_NEAR(x.value[3], phase, 1e-4);
    }
    EXPECT_NEAR(feed.last_pilot_hz(), 19000.0, 1e-6);
    EXPECT_EQ(rig.output->source()->pilot_present, 1);
    EXPECT_NEAR(rig.output->source()->pilot_level, 0.09f * 5.5555553f, 1e-6);
}

// Without overlap every sample of a block is fed as it is and nothing is
// carried on.
TEST(CodecFeed, WithoutOverlapEveryBlockSampleIsFed) {
    FeedRig rig;
    CodecFeed& feed = rig.output->feed();
    ASSERT_TRUE(feed.Accepts(kRate));
    feed.Feed(rig.Block(512, 0, 0.0));
    rig.Settle();
    ASSERT_TRUE(feed.Accepts(kRate));
    feed.Feed(rig.Block(512, 0, wrap4(512 * kStep)));
    const std::vector<InputRecord> r = rig.Waiting();
    ASSERT_EQ(r.size(), 1024u);
    for (const InputRecord& x : r) ASSERT_FLOAT_EQ(x.value[0], 0.5f);
}

// The modulator's phase against the phase the last block left: a mismatch of
// 0.3 cycles is taken out over one block, one of 0.45 (a jump) is ignored.
TEST(CodecFeed, PilotFrequencyFollowsTheModulator) {
    struct Case {
        double mismatch, hz;
    };
    constexpr int32_t v = 1024, w = 256, n = v - w;
    for (const Case& c : {Case{0.3, 19000.0 + 0.3 * 192000.0 / v}, Case{-0.3, 19000.0 - 0.3 * 192000.0 / v},
                          Case{0.45, 19000.0}}) {
        SCOPED_TRACE(c.mismatch);
        FeedRig rig;
        CodecFeed& feed = rig.output->feed();
        ASSERT_TRUE(feed.Accepts(kRate));
        feed.Feed(rig.Block(v, w, 2.0));
        ASSERT_TRUE(feed.Accepts(kRate));
        feed.Feed(rig.Block(v, w, wrap4(2.0 + n * kStep + c.mismatch)));
        EXPECT_NEAR(feed.last_pilot_hz(), c.hz, 1e-3);
    }
}

// A ring the encoder cannot empty: the feed writes what fits, says so once
// and asks for a fresh start, which drops everything written up to then;
// chunks that do not fit while that is pending are dropped without another
// line.
TEST(CodecFeed, AFullRingStartsTheStreamAfresh) {
    FeedRig rig;
    CodecFeed& feed = rig.output->feed();
    AudioSource& source = *rig.output->source();
    // Hold the encoder thread off the ring: a rate it cannot code.
    rig.output->encoder_thread()->SetInputRate(0);
    ASSERT_TRUE(feed.Accepts(kRate));
    feed.Feed(rig.Block(1024, 0, 0.0));
    rig.Settle();
    rig.output->encoder_thread()->SetInputRate(0);  // the feed set its own rate again
    std::vector<InputRecord> fill(size_t(kInputRingSize - source.input().available() - 100));
    ASSERT_EQ(source.input().Write(fill.data(), fill.size()), fill.size());
    const uint64_t resets = rig.output->encoder_thread()->resets();
    ASSERT_TRUE(feed.Accepts(kRate));
    feed.Feed(rig.Block(1024, 0, wrap4(1024 * kStep)));
    EXPECT_EQ(feed.overflows(), 1u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (rig.output->encoder_thread()->resets() == resets && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(rig.output->encoder_thread()->resets(), resets) << "the encoder thread dropped what was waiting";
    // At most the block's chunks after the overflow are left.
    EXPECT_LE(source.input().available(), 1024u - 100u);
}

// A fresh start handed far more than the ring holds at once (the processing
// catching up with what its input held while the program started on a busy
// machine): no packet goes out while the burst lasts (a ring that overflowed
// meanwhile is no reset packet in the stream's first second, and nothing of
// the burst's start reaches a receiver), and the stream starts from the
// newest programme with its lead.
TEST(CodecFeed, AStartUpBurstBeyondTheRingStartsTheStreamWithItsLead) {
    FeedRig rig;
    CodecFeed& feed = rig.output->feed();
    AudioSource& source = *rig.output->source();
    EncoderThread& thread = *rig.output->encoder_thread();
    constexpr int32_t kBlock = 16384;
    double phase = 0.0;
    // Three seconds of input in a small part of that.
    for (int k = 0; k < 36; ++k) {
        phase = wrap4(phase + kBlock * kStep);
        ASSERT_TRUE(feed.Accepts(kRate));
        feed.Feed(rig.Block(kBlock, 0, phase));
    }
    EXPECT_EQ(thread.packets(), 0u) << "nothing sent while the burst lasts";
    // Then the programme comes at its own pace, as the processing hands it
    // over once it has caught up (a busy machine may have made the burst
    // overflow the ring meanwhile: the paced input fills it again).
    constexpr int32_t kPaced = 4096;
    const auto pace = std::chrono::microseconds(int64_t(1e6 * kPaced / kRate));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto next = std::chrono::steady_clock::now();
    while (thread.packets() == 0 && std::chrono::steady_clock::now() < end) {
        phase = wrap4(phase + kPaced * kStep);
        ASSERT_TRUE(feed.Accepts(kRate));
        feed.Feed(rig.Block(kPaced, 0, phase));
        next += pace;
        std::this_thread::sleep_until(next);
    }
    ASSERT_GT(thread.packets(), 0u) << "the stream starts once the input settles";
    EXPECT_LE(source.input().available(), size_t(kRate * 0.65f) + 2 * kPaced)
        << "it starts with its lead, not the burst";
}
