// GPS NMEA time reader: the sentence framer fed with bursts at chosen times
// (first sentence of a burst, day change, empty time field, checksums, a lost
// second), and the reader thread on a pseudo-terminal and on files that are
// not serial lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "codec/codec_test_support.h"
#include "codec/gps_time_reader.h"
#include "codec/nimbrel_context.h"

using namespace nimbrel;
using codec_test::LoggedContext;

namespace {

constexpr int64_t kSecond = 1000000000;

enum class Sum { good, bad, none };

std::string sentence(const std::string& name, const std::string& time, Sum sum = Sum::good) {
    const std::string body = name.substr(1) + "," + time + ",A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
    uint8_t x = 0;
    for (char c : body) x ^= uint8_t(c);
    if (sum == Sum::bad) x ^= 0x5a;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "$" + body + (sum == Sum::none ? std::string("\r\n") : std::string(tail));
}

void feed(GpsNmeaTimeReader& reader, const std::string& text, int64_t now) {
    reader.FeedBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), now);
}

int count_lines(const std::vector<codec_test::LoggedLine>& lines, const std::string& text) {
    int n = 0;
    for (const auto& line : lines) n += line.text.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(GpsFramer, OneStampPerBurstFromItsFirstSentence) {
    LoggedContext logged;
    GpsNmeaTimeReader reader(&logged.context, nullptr);
    for (int k = 0; k < 4; ++k) {
        const std::string t = "1200" + std::to_string(10 + k) + ".00";
        // One read per burst: three sentences, only the first one counts.
        feed(reader, sentence("$GNRMC", t) + sentence("$GNGGA", "000000.00") + sentence("$GNZDA", "000001.00"),
             k * kSecond);
        // Evaluated at the next "$" (the burst's second sentence), and the
        // sentences after it do not replace it.
        EXPECT_EQ(reader.latest_stamp(), 43210u + k) << k;
        EXPECT_EQ(reader.latest_stamp_time(), k * kSecond) << k;
    }
    EXPECT_FALSE(reader.sequence_error());
    EXPECT_EQ(count_lines(logged.lines(), "Unexpected GPS timestamp"), 0);
}

TEST(GpsFramer, SequenceAcrossMidnightEmptyTimeAndChecksums) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Sum>> times;  // one sentence per burst
        std::vector<uint32_t> stored;                    // the stamps stored, in order
        int sequence_warnings;
    };
    const Case cases[] = {
        {"day change", {{"235958.00", Sum::good}, {"235959.00", Sum::good}, {"000000.00", Sum::good},
                        {"000001.00", Sum::good}, {"000002.00", Sum::good}},
         {86398, 86399, 0, 1, 2}, 0},
        // A sentence without a time gives no stamp: the next second is out
        // of sequence.
        {"empty time field", {{"000140.00", Sum::good}, {"", Sum::good}, {"000142.00", Sum::good}},
         {100, 102}, 1},
        {"bad checksum ignored", {{"000140.00", Sum::good}, {"000141.00", Sum::bad}, {"000142.00", Sum::good},
                                  {"000143.00", Sum::good}},
         {100, 102, 103}, 1},
        {"no checksum taken", {{"000140.00", Sum::none}, {"000141.00", Sum::none}, {"000142.00", Sum::none}},
         {100, 101, 102}, 0},
        // Second 0 is a stamp like any other: a lost second after midnight is seen.
        {"lost second after midnight", {{"235959.00", Sum::good}, {"000000.00", Sum::good}, {"000002.00", Sum::good},
                                        {"000003.00", Sum::good}},
         {86399, 0, 2, 3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoggedContext logged;
        GpsNmeaTimeReader reader(&logged.context, nullptr);
        std::vector<uint32_t> stored;
        int64_t seen_time = -1;  // each burst's stamp is stored at its line end
        for (size_t k = 0; k < c.times.size(); ++k) {
            feed(reader, sentence("$GPRMC", c.times[k].first, c.times[k].second), int64_t(k) * kSecond);
            if (reader.latest_stamp_time() != seen_time) {
                seen_time = reader.latest_stamp_time();
                stored.push_back(reader.latest_stamp());
            }
        }
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(count_lines(logged.lines(), "Unexpected GPS timestamp received"), c.sequence_warnings);
    }
}

TEST(GpsFramer, ALostSecondIsLoggedAndLeavesTheFilters) {
    LoggedContext logged;
    GpsNmeaTimeReader reader(&logged.context, nullptr);
    int64_t t = 0;
    for (int k = 0; k < 12; ++k, t += kSecond) feed(reader, sentence("$GPRMC", "0001" + std::to_string(10 + k) + ".00"), t);
    ASSERT_TRUE(reader.rate_filter().has_estimate());
    const double a = reader.rate_filter().a, b = reader.rate_filter().b;
    feed(reader, sentence("$GPRMC", "000123.00"), t + kSecond);  // two seconds after the last burst
    EXPECT_EQ(reader.rate_filter().a, a);
    EXPECT_EQ(reader.rate_filter().b, b);
    EXPECT_NEAR(reader.rate_filter().estimate(), 1.0, 1e-9);
    EXPECT_EQ(count_lines(logged.lines(), "System time offset detected, time difference is 2.000000 in NMEA time reader"),
              1);
}

TEST(GpsDevice, PathsAndBaudRates) {
    EXPECT_EQ(gps_device_path(104, "x"), "/dev/ttyACM4");
    EXPECT_EQ(gps_device_path(7, "x"), "/dev/ttyUSB7");
    EXPECT_EQ(gps_device_path(kGpsCustomDevice, "/dev/ttyS3"), "/dev/ttyS3");
    EXPECT_EQ(gps_device_path(kGpsSystemClock, "x"), "");
    uint32_t speed = 0;
    for (int32_t rate : {2400, 4800, 9600, 19200, 38400, 57600, 115200}) EXPECT_TRUE(gps_baud_speed(rate, &speed)) << rate;
    for (int32_t rate : {14400, 56000, 128000, 256000}) EXPECT_FALSE(gps_baud_speed(rate, &speed)) << rate;
}

// The reader thread on a pseudo-terminal: stamps arrive; a rate without a
// terminal speed is reported once; a regular file is refused once.
TEST(GpsDevice, ReaderOnAPseudoTerminalAndRefusedFiles) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    LoggedContext logged;
    NimbrelContext& context = logged.context;
    context.gps_device_selection = kGpsCustomDevice;
    context.gps_baud_rate = 14400;
    context.gps_device_name = name;
    std::atomic<uint32_t> status_latest{0};
    {
        GpsNmeaTimeReader reader(&context, &status_latest);
        reader.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char* t : {"120000.00", "120001.00", "120002.00"}) {
            const std::string s = sentence("$GPRMC", t);
            ASSERT_EQ(write(master, s.data(), s.size()), ssize_t(s.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
        }
        for (int i = 0; i < 40 && reader.latest_stamp() != 43202u; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(reader.latest_stamp(), 43202u);
        EXPECT_EQ(status_latest.load(), 43202u);

        // A regular file is no serial line.
        char path[] = "/tmp/kv_gps_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const std::string s = sentence("$GPRMC", "130000.00");
        ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
        close(fd);
        {
            std::lock_guard<std::mutex> lock(context.gps_lock);
            context.gps_device_name = path;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        reader.Stop();
        EXPECT_FALSE(reader.running());
        EXPECT_EQ(reader.mode(), 1);
        EXPECT_EQ(reader.latest_stamp(), 43202u);
        std::remove(path);
    }
    close(master);
    close(slave);
    const auto lines = logged.lines();
    EXPECT_EQ(count_lines(lines, "NMEA baud rate 14400 is not supported"), 1);
    EXPECT_EQ(count_lines(lines, "(not a character device)"), 1);
    for (const StatusMessage& m : context.messages) {
        if (m.severity.load() == kMessageFree) continue;
        EXPECT_EQ(std::string(m.text).find("Unexpected EOF"), std::string::npos);
    }
}

// The framing through the reader thread on a pseudo-terminal, with real
// burst timing: a day change, a sentence without checksum (taken), one with a
// wrong checksum (ignored, so the next second is out of sequence), an empty
// time field (passed over: no stamp), and, once the burst interval is
// known, a lost second (2 s between bursts) that is logged once.
TEST(GpsDevice, FramingOnAPseudoTerminal) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    LoggedContext logged;
    NimbrelContext& context = logged.context;
    context.gps_device_selection = kGpsCustomDevice;
    context.gps_baud_rate = 9600;
    context.gps_device_name = name;
    std::atomic<uint32_t> status_latest{0};
    std::vector<uint32_t> seen;  // the latest stamp after each burst
    {
        GpsNmeaTimeReader reader(&context, &status_latest);
        reader.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto burst = [&](const std::string& time, Sum sum, int pause_ms) {
            // One burst of three sentences: only the first one counts.
            const std::string s = sentence("$GPRMC", time, sum) + sentence("$GPGGA", "000000.00") +
                                  sentence("$GPZDA", "000000.00");
            EXPECT_EQ(write(master, s.data(), s.size()), ssize_t(s.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            seen.push_back(reader.latest_stamp());
        };
        burst("235958.00", Sum::good, 250);
        burst("235959.00", Sum::none, 250);
        burst("000000.00", Sum::good, 250);
        burst("000001.00", Sum::bad, 250);
        burst("000002.00", Sum::good, 250);
        burst("", Sum::good, 250);
        // In sequence at 0.55 s: the interval filters settle.
        for (int k = 1; k <= 9; ++k) burst("0000" + std::to_string(10 + k) + ".00", Sum::good, k == 9 ? 2000 : 550);
        burst("000021.00", Sum::good, 300);
        reader.Stop();
        EXPECT_TRUE(reader.rate_filter().has_estimate());
    }
    close(master);
    close(slave);
    const std::vector<uint32_t> expected = {86398, 86399, 0, 0, 2, 2, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21};
    EXPECT_EQ(seen, expected);
    const auto lines = logged.lines();
    EXPECT_EQ(count_lines(lines, "Unexpected GPS timestamp received, previous 0, new 2"), 1) << "after the bad checksum";
    EXPECT_EQ(count_lines(lines, "Unexpected GPS timestamp received, previous 2, new 11"), 1);
    EXPECT_EQ(count_lines(lines, "Unexpected GPS timestamp received, previous 19, new 21"), 1);
    EXPECT_EQ(count_lines(lines, "Unexpected GPS timestamp received"), 3);
    // The lost second: about 2 s between the bursts as the reader read them.
    EXPECT_EQ(count_lines(lines, "System time offset detected"), 1);
    for (const auto& line : lines) {
        double d = 0.0;
        if (std::sscanf(line.text.c_str(), "System time offset detected, time difference is %lf in NMEA", &d) == 1) {
            EXPECT_NEAR(d, 2.0, 0.1) << line.text;
        }
    }
    EXPECT_EQ(count_lines(lines, "Successfully opened NMEA device"), 1);
}

// Without a receiver the reader counts whole UTC seconds of the system clock
// (less the offset setting) in sequence.
TEST(GpsDevice, SystemClockModeCountsUtcSeconds) {
    LoggedContext logged;
    NimbrelContext& context = logged.context;
    context.gps_device_selection = kGpsSystemClock;
    context.gps_clock_offset = 2.0f;
    {
        GpsNmeaTimeReader reader(&context, nullptr);
        reader.Start();
        for (int i = 0; i < 40 && reader.latest_stamp() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint32_t first = reader.latest_stamp();
        const uint32_t utc = uint32_t(std::time(nullptr) % 86400);
        EXPECT_LE((utc + 86400 - first) % 86400, 3u) << first << " " << utc;
        EXPECT_GE((utc + 86400 - first) % 86400, 1u) << first << " " << utc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_NE(reader.latest_stamp(), first);
        reader.Stop();
        EXPECT_EQ(reader.mode(), 2);
    }
    EXPECT_EQ(count_lines(logged.lines(), "Unexpected system lock timestamp"), 0);
}
