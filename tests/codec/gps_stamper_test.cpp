// GPS stamps of packets with a fake time source and clock: a receiver whose
// seconds begin on whole seconds of the clock and arrive 0.1 s later.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

namespace {

// "$", the body, "*", its checksum (flipped with `bad_sum`) and the line end.
std::string with_checksum(const std::string& body, bool bad_sum = false) {
    uint8_t x = 0;
    for (char c : body) x ^= uint8_t(c);
    if (bad_sum) x ^= 0x5a;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "$" + body + tail;
}
// A sentence of a receiver: the name, the time of day of `second` (or the
// text `time` given) and the rest of an RMC body.
std::string nmea(const char* name, uint32_t second, const char* time = nullptr, bool bad_sum = false) {
    char t[16];
    std::snprintf(t, sizeof t, "%02u%02u%02u.00", second / 3600 % 24, second / 60 % 60, second % 60);
    return with_checksum(std::string(name) + "," + (time ? time : t) +
                             ",A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
                         bad_sum);
}
std::string gsa() { return with_checksum("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"); }

// What a receiver writes in one second: (nanoseconds after the second's
// start, bytes), in order.
using Writes = std::vector<std::pair<int64_t, std::string>>;
using Receiver = Writes (*)(uint32_t second, int64_t k);

constexpr int64_t kMs = 1000000;

Writes rmc_alone(uint32_t s, int64_t) { return {{2 * kMs, nmea("GPRMC", s)}}; }
Writes rmc_gga_together(uint32_t s, int64_t) { return {{2 * kMs, nmea("GPRMC", s) + nmea("GPGGA", s)}}; }
Writes rmc_then_gga(uint32_t s, int64_t) { return {{2 * kMs, nmea("GPRMC", s)}, {82 * kMs, nmea("GPGGA", s)}}; }
Writes rmc_gga_gsa(uint32_t s, int64_t) { return {{2 * kMs, nmea("GPRMC", s) + nmea("GPGGA", s) + gsa()}}; }
// A cold receiver's garbage from its 4th to its 45th second, while the
// stamper is still locking: every other second a sentence an hour off with
// a wrong checksum before the right one, in the others 40 random bytes, a
// 120-digit time, a garbled time, a sentence cut short and then the right one.
Writes garbage_while_locking(uint32_t s, int64_t k, bool with_gga) {
    std::string right = nmea("GPRMC", s) + (with_gga ? nmea("GPGGA", s) : std::string());
    if (k < 4 || k > 45) return {{2 * kMs, right}};
    if (k % 2 == 0) return {{2 * kMs, nmea("GPRMC", s + 3600, nullptr, true) + right}};
    std::string junk;
    uint32_t x = 12345u * uint32_t(k);
    for (int i = 0; i < 40; ++i) {
        x = x * 1103515245u + 12345u;
        const char c = char(0x20 + (x >> 16) % 0x5f);
        junk += c == '$' ? '#' : c;
    }
    return {{2 * kMs, junk + nmea("GPRMC", s, std::string(120, '7').c_str()) + nmea("GPRMC", s, "ab12cd.00") + "$GPR" + right}};
}
Writes rmc_garbage(uint32_t s, int64_t k) { return garbage_while_locking(s, k, false); }
Writes rmc_gga_garbage(uint32_t s, int64_t k) { return garbage_while_locking(s, k, true); }

}  // namespace

// The stamps through the real NMEA reader, for the sentence mixes receivers
// send at 1 Hz: whatever follows the first sentence of a second (nothing, a
// GGA in the same write or 80 ms later, a GGA and a GSA) and whatever garbage
// comes while the stamper is still locking, it locks and stamps second S on
// the sample at which S began (each second starts on a whole second of the
// clock).
TEST(GpsStamps, EverySentenceMixStampsTheSameSample) {
    struct Mix {
        const char* what;
        Receiver receiver;
    };
    const Mix mixes[] = {
        {"RMC alone", rmc_alone},
        {"RMC and GGA in one write", rmc_gga_together},
        {"RMC, then GGA 80 ms later", rmc_then_gga},
        {"RMC, GGA and GSA in one write", rmc_gga_gsa},
        {"RMC alone, garbage while locking", rmc_garbage},
        {"RMC and GGA, garbage while locking", rmc_gga_garbage},
    };
    const double R = 48000.0;
    const uint32_t n = 48;
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.what);
        LoggedContext logged;
        GpsNmeaTimeReader reader(&logged.context, nullptr);
        NmeaTimeSource source(&reader);
        GpsStamper stamper(&logged.context, &source);
        // The receiver's writes, time-ordered over 70 s.
        Writes writes;
        for (int64_t k = 1; k <= 70; ++k)
            for (auto& [at, text] : mix.receiver(uint32_t(kFirstSecond + k), k)) writes.push_back({k * kSecond + at, text});
        size_t next = 0;
        std::vector<Sent> sent;
        const int64_t packets = int64_t(70 * R / n);
        for (int64_t p = 0; p < packets; ++p) {
            const int64_t first = p * n;
            const int64_t now = int64_t(double(first + n) / R * 1e9);
            for (; next < writes.size() && writes[next].first <= now; ++next)
                reader.FeedBytes(reinterpret_cast<const uint8_t*>(writes[next].second.data()),
                                 writes[next].second.size(), writes[next].first);
            float position = -1.0f;
            uint32_t stamp = 0;
            const bool locked = stamper.Compute(n, &position, &stamp, R, now, 0.0f);
            if (position >= 0.0f) sent.push_back({first + int64_t(position), stamp, locked});
        }
        size_t first_locked = sent.size();
        for (size_t i = 0; i < sent.size() && first_locked == sent.size(); ++i)
            if (sent[i].locked) first_locked = i;
        ASSERT_LT(first_locked, sent.size()) << "never locked";
        EXPECT_LE(sent[first_locked].sample / int64_t(R), 50) << "locked after " << sent[first_locked].sample / R << " s";
        for (size_t i = first_locked; i < sent.size(); ++i) {
            EXPECT_TRUE(sent[i].locked) << i;
            EXPECT_NEAR(double(sent[i].sample) / R, double(sent[i].stamp - kFirstSecond), 0.005)
                << "stamp " << sent[i].stamp;
        }
        EXPECT_EQ(stamper.status().state, 1);
        EXPECT_EQ(count_lines(logged, "GPS pulses out of sync"), 0);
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
