// GPS stamps in the stream: the packet writer starts the NMEA time reader
// when stamping is switched on and stops it when it is switched off, without
// waiting for the device; in a real-time run a receiver on a pseudo-terminal
// sends a burst of sentences at the start of every second, the feed delivers
// the programme at its real pace, and once the stamper is locked the stamps in
// the packets lie on the samples played when their seconds began.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/channel_encoder_api.h"
#include "codec/codec_side_data.h"
#include "codec/codec_test_support.h"
#include "codec/encoder_thread.h"
#include "codec/gps_time_reader.h"
#include "codec/nimbrel_context.h"
#include "codec/packet_encoder.h"

using namespace nimbrel;
using codec_test::LoggedContext;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRate = 192000;
constexpr uint32_t kPacket = 2040;
constexpr uint32_t kFirstSecondOfTheDay = 43200;

std::string nmea(const std::string& name, const std::string& time) {
    const std::string body = name + "," + time + ",A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
    uint8_t x = 0;
    for (char c : body) x ^= uint8_t(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "$" + body + tail;
}

std::string time_of_day(uint32_t second) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02u%02u.00", second / 3600, second / 60 % 60, second % 60);
    return text;
}

int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Pty {
    Pty() { ok = openpty(&master, &slave, name, nullptr, nullptr) == 0; }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    int master = -1, slave = -1;
    char name[256] = {};
    bool ok = false;
};

// The stamp fields of a version-3 data packet; false without a stamp.
bool stamp_of(const std::vector<uint8_t>& p, uint32_t* second, uint32_t* position) {
    if (p.size() < 8 || p[0] != 3 || !(p[1] & 0x01)) return false;
    uint64_t bits = 0;
    for (int k = 2; k < 7; ++k) bits = (bits << 8) | p[size_t(k)];  // 40 bits from byte 2
    *second = uint32_t(bits >> 23) & 0x1FFFF;
    *position = uint32_t(bits >> 3) & 0xFFFFF;
    return true;
}

}  // namespace

// Switching stamping on starts the reader on the packet path and switching it
// off stops it, each at once, whatever the device does:
// a terminal that sends nothing, or a path that cannot be opened (the reader
// is then retrying).
//
// A start that waited for the terminal would never return (it sends nothing);
// one that waited for the open would sit out a 1 s retry. A stop issued 20 ms
// into the reader's wait that let the wait run out would take the rest of it
// every time: at least 180 ms of the 200 ms device poll, 980 ms of the open
// retry. So the judge is the fastest of several cycles, which a busy machine
// can slow down now and then but not in every cycle.
TEST(GpsStream, StartAndStopNeverWaitForTheDevice) {
    constexpr int kCycles = 8;
    constexpr double kWaitMs = 20.0;
    Pty pty;
    ASSERT_TRUE(pty.ok);
    for (const std::string& device : {std::string(pty.name), std::string("/nonexistent/ttyGPS")}) {
        SCOPED_TRACE(device);
        NimbrelContext context;
        context.gps_device_selection = kGpsCustomDevice;
        context.gps_device_name = device;
        CodecSideData side(&context);
        double fastest_start = 1e9;
        double fastest_stop = 1e9;
        for (int k = 0; k < kCycles; ++k) {
            const auto start = Clock::now();
            side.UpdateGps(true);
            const auto started = Clock::now();
            EXPECT_TRUE(side.gps_running());
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kWaitMs));  // the reader waits
            const auto stop = Clock::now();
            side.UpdateGps(false);
            const auto stopped = Clock::now();
            EXPECT_FALSE(side.gps_running());
            fastest_start = std::min(fastest_start, std::chrono::duration<double, std::milli>(started - start).count());
            fastest_stop = std::min(fastest_stop, std::chrono::duration<double, std::milli>(stopped - stop).count());
        }
        // Below half of the shortest wait a stop would sit out (180 ms).
        EXPECT_LT(fastest_start, 90.0);
        EXPECT_LT(fastest_stop, 90.0);
    }
}

// The packet path reads what the reader thread publishes while the reader
// writes it: a receiver sending a burst every 0.51 s, and a stamp computed
// for every packet's worth of time. The stamper gets the reader's interval
// estimate and seconds, and synchronises to them.
TEST(GpsStream, StamperReadsTheReaderWhileItRuns) {
    Pty pty;
    ASSERT_TRUE(pty.ok);
    NimbrelContext context;
    context.gps_stamping_on = 1;
    context.gps_device_selection = kGpsCustomDevice;
    context.gps_device_name = pty.name;
    CodecSideData side(&context);
    side.UpdateGps(true);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        const auto t0 = Clock::now();
        for (uint32_t k = 0; !done; ++k) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(510 * k));
            const std::string t = time_of_day(kFirstSecondOfTheDay + k);
            const std::string burst = nmea("GPRMC", t) + nmea("GPGGA", t);
            if (write(pty.master, burst.data(), burst.size()) != ssize_t(burst.size())) break;
        }
    });
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::milliseconds(5600);
    int computed = 0;
    while (Clock::now() < end) {
        float position = 0.0f;
        uint32_t stamp = 0;
        side.ComputeGpsStamp(kPacket, &position, &stamp, double(kRate));
        ++computed;
        // One packet's time after the previous one was due, so that a late
        // wake-up on a loaded machine does not push every later packet back.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(10625) * computed);
    }
    done = true;
    receiver.join();
    // The status page's record: seconds arrive, the stamper is not locked yet.
    const GpsPulseSnapshot running = side.pulse();
    EXPECT_EQ(running.has_time_stamps, 1);
    EXPECT_EQ(running.synchronised, 1);
    EXPECT_NE(running.state, 1);
    EXPECT_GE(running.stamp_second, kFirstSecondOfTheDay + 6);
    side.UpdateGps(false);
    EXPECT_GT(computed, 350);
    EXPECT_EQ(side.stamp_status().synchronised, 1) << "the stamper had the reader's rate and seconds";
    EXPECT_GE(side.latest_received(), kFirstSecondOfTheDay + 6);
    EXPECT_EQ(side.pulse().state, 0) << "stamping off";
    EXPECT_EQ(side.pulse().has_time_stamps, 0);
}

// 56 s in real time: the stamper locks after 33 matched seconds; from then on
// every stamped packet carries the next second, one second of samples after
// the last, at the sample played when the receiver's second began.
TEST(SlowGpsStream, StampsInThePacketsMatchThePlayedTimes) {
    Pty pty;
    ASSERT_TRUE(pty.ok);
    LoggedContext logged;
    NimbrelContext& context = logged.context;
    context.stream_version = 3;
    context.bit_rate = 320;
    context.gps_stamping_on = 1;
    context.gps_device_selection = kGpsCustomDevice;
    context.gps_device_name = pty.name;
    context.gps_stamping_delay = 0.0f;

    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    CodecSideData side(&context);
    auto source = AudioSource::Create(
        &context, make_channel_encoder,
        [&](const uint8_t* p, size_t n, int64_t, int32_t) {
            std::lock_guard<std::mutex> hold(mutex);
            packets.emplace_back(p, p + n);
        },
        nullptr, &side);
    ASSERT_TRUE(source);

    // The receiver: a burst at the start of every second of the clock, from
    // once the reader runs.
    constexpr uint32_t kFirstSecond = kFirstSecondOfTheDay;
    std::atomic<bool> done{false};
    std::atomic<int64_t> first_second_ns{0};
    std::thread receiver([&] {
        while (!side.gps_running() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto t0 = Clock::now() + std::chrono::milliseconds(500);
        first_second_ns = ns(t0);
        for (uint32_t k = 0; !done; ++k) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(k));
            if (done) break;
            const std::string t = time_of_day(kFirstSecond + k);
            const std::string burst = nmea("GNRMC", t) + nmea("GNGGA", t) + nmea("GNZDA", t);
            if (write(pty.master, burst.data(), burst.size()) != ssize_t(burst.size())) break;
        }
    });

    // The feed: one packet's worth at a time, when its last sample has been
    // played, with the block's rate measurement.
    constexpr int kSeconds = 56;
    const auto tf0 = Clock::now();
    {
        EncoderThread thread(source.get(), kPacket, kRate, kRate);
        std::vector<InputRecord> block(kPacket);
        const uint64_t blocks = uint64_t(kSeconds) * kRate / kPacket;
        for (uint64_t j = 0; j < blocks; ++j) {
            const auto due = tf0 + std::chrono::nanoseconds(int64_t(double((j + 1) * kPacket) / kRate * 1e9));
            std::this_thread::sleep_until(due);
            for (uint32_t i = 0; i < kPacket; ++i) {
                const double s = double(j * kPacket + i) / kRate;
                block[i] = InputRecord{};
                block[i].value[0] = block[i].value[1] = float(0.2 * std::sin(2 * M_PI * 440.0 * s));
                block[i].value[4] = 1.0f;
            }
            ASSERT_EQ(source->input().Write(block.data(), kPacket), uint64_t(kPacket));
            source->MeasureSampleRate(ns(Clock::now()), double(kPacket), kRate);
            thread.AddSamples(kPacket);
        }
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (thread.packets() < blocks && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(thread.packets(), blocks);
    }
    done = true;
    receiver.join();
    // Locked: the status page's record says so ("GPS lock").
    EXPECT_EQ(side.pulse().state, 1);
    EXPECT_EQ(side.pulse().has_time_stamps, 1);
    context.gps_stamping_on = 0;
    side.UpdateGps(false);

    // Packet j holds samples j * 2040 ..; sample i was played at tf0 + (i + 1) / R.
    std::lock_guard<std::mutex> hold(mutex);
    int stamped = 0;
    double worst_ms = 0.0;
    std::string distances;  // microseconds, played less began
    int64_t previous_sample = -1;
    uint32_t previous_second = 0;
    for (size_t j = 0; j < packets.size(); ++j) {
        uint32_t second = 0, position = 0;
        if (!stamp_of(packets[j], &second, &position)) continue;
        ++stamped;
        const double in_packet = double(position) / 15.999985;
        EXPECT_LT(in_packet, double(kPacket)) << j;
        const int64_t sample = int64_t(j * kPacket) + int64_t(in_packet);
        const double played = double(ns(tf0)) * 1e-9 + double(sample + 1) / kRate;
        const double began = double(first_second_ns.load()) * 1e-9 + double(second - kFirstSecond);
        worst_ms = std::max(worst_ms, std::fabs(played - began) * 1e3);
        distances += " " + std::to_string(int(std::lround((played - began) * 1e6)));
        // Within 8 ms: less than a packet (10.6 ms), so a stamp one packet off fails.
        EXPECT_NEAR(played, began, 0.008) << "packet " << j << " second " << second;
        if (previous_sample >= 0) {
            EXPECT_EQ(second, previous_second + 1) << j;
            EXPECT_NEAR(double(sample - previous_sample), double(kRate), kRate * 0.002) << j;
        }
        previous_sample = sample;
        previous_second = second;
    }
    std::printf("%d stamped packets after lock, largest distance to the second's start %.3f ms (us:%s)\n", stamped,
                worst_ms, distances.c_str());
    RecordProperty("stamped_packets", stamped);
    EXPECT_GE(stamped, 8) << "locked after 33 matches, well before the end";
    EXPECT_EQ(side.stamp_status().state, 1);

    // Nothing went wrong, and no line was repeated.
    for (const StatusMessage& m : context.messages) EXPECT_EQ(m.severity.load(), kMessageFree) << m.text;
    std::map<std::string, int> warnings;
    for (const auto& line : logged.lines())
        if (line.level >= NimbrelLogger::kLevelWarning) ++warnings[line.text];
    for (const auto& [text, count] : warnings) EXPECT_EQ(count, 1) << text;
}
