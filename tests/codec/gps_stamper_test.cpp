// GPS stamps of packets with a fake time source and clock: a receiver whose
// seconds begin on whole seconds of the clock and arrive 0.1 s later.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/gps_stamper.h"
#include "codec/nimbrel_context.h"
#include "codec/sample_rate_meter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace gps_stamper_test {

using namespace nimbrel;
using codec_test::LoggedContext;

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr uint32_t kFirstSecond = 36000;

class FakeSource : public GpsTimeSource {
public:
    // Second k of the clock is received at k + latency; `jump` is added to
    // every second received from jump_from on.
    void Advance(int64_t now_ns) {
        while ((next_ + 1) * kSecond + latency_ns <= now_ns) {
            ++next_;
            const uint32_t second = uint32_t(kFirstSecond + next_ + (next_ >= jump_from ? jump : 0)) % 86400;
            history_[write_] = GpsStampRecord{1, second, double(next_)};
            write_ = (write_ + 1) & 3;
            latest_ = second;
            latest_time_ = next_ * kSecond + latency_ns;
        }
    }
    uint32_t LatestStamp() const override { return latest_; }
    int64_t LatestStampTime() const override { return latest_time_; }
    GpsStampRecord History(int i) const override { return history_[i & 3]; }
    bool SequenceError() const override { return false; }
    bool RateEstimate(double* r) const override {
        *r = 1.0;
        return latest_time_ != 0;
    }
    void RequestReset() override { ++resets; }

    int64_t latency_ns = 100000000;
    int64_t jump_from = 1 << 30;
    int32_t jump = 0;
    int resets = 0;

private:
    int64_t next_ = 0;
    uint32_t latest_ = 0;
    int64_t latest_time_ = 0;
    GpsStampRecord history_[4];
    int write_ = 0;
};

struct Sent {
    int64_t sample;  // absolute sample index where the stamped second begins
    uint32_t stamp;
    bool locked;
};

// Runs `seconds` of input at R samples per second in packets of n samples;
// the clock reads the time of the packet's last sample.
std::vector<Sent> run(GpsStamper& stamper, FakeSource& source, double R, uint32_t n, int seconds) {
    std::vector<Sent> sent;
    const int64_t packets = int64_t(seconds * R / n);
    for (int64_t p = 0; p < packets; ++p) {
        const int64_t first = p * n;
        const int64_t now = int64_t(double(first + n) / R * 1e9);
        source.Advance(now);
        float position = -1.0f;
        uint32_t stamp = 0;
        const bool locked = stamper.Compute(n, &position, &stamp, R, now, 0.0f);
        if (position >= 0.0f) {
            EXPECT_LT(position, float(n));
            sent.push_back({first + int64_t(position), stamp, locked});
        }
    }
    return sent;
}

int count_lines(LoggedContext& logged, const std::string& text) {
    int count = 0;
    for (const auto& line : logged.lines()) count += line.text.find(text) != std::string::npos;
    return count;
}

}  // namespace

TEST(GpsStamps, LockAfterTheMatchesThenOneStampPerSecondOnTheSecond) {
    NimbrelContext context;
    FakeSource source;
    GpsStamper stamper(&context, &source);
    const double R = 48000.0;
    const std::vector<Sent> sent = run(stamper, source, R, 48, 60);
    ASSERT_GT(sent.size(), 50u);
    size_t first_locked = sent.size();
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].locked && first_locked == sent.size()) first_locked = i;
        if (i > 0) {
            EXPECT_EQ(sent[i].stamp, (sent[i - 1].stamp + 1) % 86400) << i;
        }
        if (i > first_locked) {
            EXPECT_TRUE(sent[i].locked) << i;
        }
    }
    // Every stamp is matched one second later at the latest: the 33rd match
    // comes with the 34th stamp or so, never earlier.
    ASSERT_LT(first_locked, sent.size());
    EXPECT_GE(first_locked, 32u);
    EXPECT_LE(first_locked, 36u);
    for (size_t i = first_locked; i < sent.size(); ++i) {
        // The stamped sample lies where its second began on the clock.
        const double second_start = double(sent[i].stamp - kFirstSecond);
        EXPECT_NEAR(double(sent[i].sample) / R, second_start, 0.005) << i;
        if (i > first_locked) {
            EXPECT_NEAR(double(sent[i].sample - sent[i - 1].sample), R, 3.0) << i;
        }
    }
    EXPECT_EQ(stamper.status().synchronised, 1);
    EXPECT_EQ(stamper.status().state, 1);
}

TEST(GpsStamps, JumpsInTheReceivedSecondsAreReportedOnceAndRestart) {
    struct Case {
        int32_t jump;
        const char* text;
    };
    for (const Case c : {Case{30, "GPS pulses out of sync, expected"},
                         Case{120, "offset more than 60 seconds - switching off until good pulses arrive again"}}) {
        SCOPED_TRACE(c.jump);
        LoggedContext logged;
        FakeSource source;
        source.jump_from = 10;
        source.jump = c.jump;
        GpsStamper stamper(&logged.context, &source);
        const int resets_before = source.resets;
        const std::vector<Sent> sent = run(stamper, source, 48000.0, 480, 20);
        EXPECT_EQ(source.resets, resets_before + 1);
        ASSERT_FALSE(sent.empty());
        // After the restart the stamps follow the new seconds.
        EXPECT_EQ(sent.back().stamp, kFirstSecond + 20 + c.jump);
        EXPECT_FALSE(sent.back().locked);
        EXPECT_EQ(count_lines(logged, c.text), 1);
    }
}

TEST(GpsStamps, NoSourceNoStamp) {
    NimbrelContext context;
    FakeSource source;  // nothing received yet
    GpsStamper stamper(&context, &source);
    float position = -1.0f;
    uint32_t stamp = 0;
    EXPECT_FALSE(stamper.Compute(480, &position, &stamp, 48000.0, kSecond / 2, 0.0f));
    EXPECT_EQ(position, -1.0f);
    EXPECT_EQ(stamper.status().synchronised, 0);
    EXPECT_EQ(stamper.status().state, 0);
    EXPECT_EQ(stamper.status().publications, 1u);
}

// The input rate measurement: one measurement per nominal second of samples,
// over 0.5 s to 1.5 s of the clock (both ends taken; outside it the interval
// is dropped and reported as a clock jump, but not the first after a reset,
// which holds the burst of a stream's start); the first stage holds
// the nominal rate for its first ten measurements, the second stage follows
// the first from the first measurement on.
TEST(SampleRate, MeasurementsAndTheirWindow) {
    struct Case {
        int64_t elapsed_ns;
        bool taken;
    };
    const Case cases[] = {{500000000, true}, {1500000000, true}, {1500000001, false}, {499999999, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed_ns);
        LoggedContext logged;
        SampleRateMeter meter(&logged.context);
        meter.Reset(48000, 0);
        EXPECT_EQ(meter.rate(), 0.0) << "no measurement yet";
        meter.Measure(c.elapsed_ns / 2, 24000.0);  // half a second's samples: no measurement
        EXPECT_EQ(meter.rate(), 0.0);
        meter.Measure(c.elapsed_ns, 24000.0);
        EXPECT_EQ(meter.rate() > 0.0, c.taken);
        EXPECT_EQ(meter.first_stage(), 48000.0);
        // The first interval after a reset is the stream's start: dropped
        // when outside the window, but no clock jump to report. The same
        // interval later is reported as one when dropped.
        meter.Measure(2 * c.elapsed_ns, 48000.0);
        const int warned = count_lines(logged, "System time offset detected, time difference is");
        EXPECT_EQ(warned, c.taken ? 0 : 1);
    }
    // A source running 1 % fast: stage 1 moves only after ten measurements.
    SampleRateMeter meter;
    meter.Reset(48000, 0);
    for (int k = 1; k <= 10; ++k) meter.Measure(int64_t(k) * kSecond, 48480.0);
    EXPECT_EQ(meter.first_stage(), 48000.0);
    EXPECT_NEAR(meter.rate(), 48000.0, 1e-6);
    for (int k = 11; k <= 40; ++k) meter.Measure(int64_t(k) * kSecond, 48480.0);
    EXPECT_GT(meter.first_stage(), 48000.0);
    EXPECT_LT(meter.first_stage(), 48480.0);
    EXPECT_GT(meter.rate(), 48000.0);
}

}  // namespace gps_stamper_test
