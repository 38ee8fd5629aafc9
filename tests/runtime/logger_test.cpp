// Logger core: record texts, line format, the lock-free queue and shutdown.
#include "runtime/nimbrel_logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace NimbrelLogger;

namespace {

// The text owns its characters, so an entry stays readable after the record or line it came from
// is gone. In line mode it holds the whole line, stamp and level name included.
struct Seen {
    int32_t level;
    std::string text;
};

// Keeps what reaches it: raw records, or formatted lines when lines is true.
class RecordingSink : public LogSink {
public:
    explicit RecordingSink(int32_t min_level, bool lines = false)
        : LogSink(min_level), lines_(lines) {}
    // Runs on the logger thread while a test may be reading, hence the lock. The three lists grow
    // together here, so the same index means the same record in each.
    void Log(const LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({record.level, record.text});
        valid_.push_back(record.valid);
        times_.push_back(record.time);
    }
    // The text is taken by length, not up to a terminator. A line has no validity mark or time to
    // keep, so in line mode valid() and times() stay empty.
    void Write(int32_t level, const char* line, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({level, std::string(line, length)});
    }
    bool WantsFormattedLine() const override { return lines_; }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Takes no lock itself because seen() does. std::mutex is not recursive, so holding it here as
    // well would deadlock.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Seen& s : seen()) out.push_back(s.text);
        return out;
    }
    std::vector<uint8_t> valid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid_;
    }
    std::vector<int64_t> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    bool lines_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<uint8_t> valid_;
    std::vector<int64_t> times_;
};

// Records like RecordingSink and holds the logger thread inside its first call
// until released.
class BlockingSink : public RecordingSink {
public:
    BlockingSink() : RecordingSink(0) {}
    // The record is stored before the wait, so the held record is already first in the list.
    // wait() gives up the lock while it sleeps, which lets Release() in. entered_ stays true, so
    // later calls pass straight through.
    void Log(const LogRecord& record) override {
        RecordingSink::Log(record);
        std::unique_lock<std::mutex> lock(mutex_);
        if (entered_) return;
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition also covers a logger thread that arrived before this call, when the
        // notification is already past.
        cv_.wait(lock, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // Separate from the base class's private mutex of the same name, so the recorded entries can
    // still be read while the logger thread is held.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

// The expected stamps are written in UTC, so the process zone must match on whatever machine runs
// the test. tzset() makes the C library pick up the new value, which stays set for later tests in
// this process.
void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// tm counts years from 1900 and months from 0, so March 2024 goes in as 124 and 2. timegm() reads
// the fields as UTC whatever TZ says, and extra_ns adds the part below a second.
int64_t utc_ns(int year, int month, int day, int hour, int minute, int second, int64_t extra_ns) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t)) * 1000000000 + extra_ns;
}

std::string line_of(int32_t level, const std::string& text, int64_t time) {
    LogRecord record(level, text.c_str(), time);
    char line[kLogBufferSize];
    int n = format_log_line(record, line);
    // The returned length must leave out the terminator, and the line may hold no earlier zero
    // byte.
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(line));
    return std::string(line, static_cast<size_t>(n));
}

}  // namespace

TEST(LogLineFormat, LevelsStampsAndCuts) {
    use_utc();
    // 14:05:09 and 42.999999 ms: the milliseconds are cut, not rounded.
    const int64_t t = utc_ns(2024, 3, 2, 14, 5, 9, 42999999);
    struct Case {
        int32_t level;
        std::string text;
        std::string expected;
    };
    // The stamp is 24 characters with its closing space. Level names up to "critical" are
    // right-aligned to 8 characters, so their texts start in the same column.
    const std::string stamp = "2024-03-02 14:05:09.042 ";
    const Case cases[] = {
        {3, "text\n", stamp + " warning: text\n"},
        {0, "d\n", stamp + "   debug: d\n"},
        {1, "t\n", stamp + "   trace: t\n"},
        {2, "i\n", stamp + "    info: i\n"},
        {4, "e\n", stamp + "   error: e\n"},
        {5, "c\n", stamp + "critical: c\n"},
        {6, "", stamp + "--------Shutdown: \n"},
        {7, "", stamp + "--------Trace: \n"},
        {8, "", stamp + "--------End trace: \n"},
        {2, "no newline", stamp + "    info: no newline\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_of(c.level, c.text, t), c.expected) << c.level;

    // A long text: the whole line is cut to 509 characters and closed with a newline.
    std::string long_line = line_of(2, std::string(505, 'x') + "\n", t);
    // Uncut, the line would be 24 stamp + 8 level + 2 for ": " + 506 text = 540 characters. 509
    // are kept and the newline makes 510, so index 508 is the last x.
    ASSERT_EQ(long_line.size(), 510u);
    EXPECT_EQ(long_line.substr(0, stamp.size()), stamp);
    EXPECT_EQ(long_line.back(), '\n');
    EXPECT_EQ(long_line[508], 'x');
}

TEST(Logger, QueuedTextsAreCutAndClosedWithOneNewline) {
    auto sink = std::make_shared<RecordingSink>(0);
    const int64_t before = wall_clock_ns();
    {
        Logger logger;
        logger.AddSink(sink);
        // The flag does not gate Log(): other tests here never set it and their records still
        // arrive.
        EXPECT_FALSE(logger.enabled());
        logger.SetEnabled(true);
        EXPECT_TRUE(logger.enabled());
        logger.Log(2, std::string(600, 'a').c_str());
        logger.Log(3, "ends in newline\n");
        logger.Log(2, "plain");
        // 509 characters and a newline are the longest text that passes whole. The 600 characters
        // above come out at this same length.
        logger.Log(2, (std::string(509, 'b') + "\n").c_str());
        logger.Log(2, "");
        // Records queued ahead of the shutdown are delivered before it returns, so the exact count
        // below does not depend on timing.
        logger.Shutdown();
    }
    const std::vector<Seen> seen = sink->seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].text, std::string(509, 'a') + "\n");
    EXPECT_EQ(seen[0].level, 2);
    EXPECT_EQ(seen[1].text, "ends in newline\n");
    EXPECT_EQ(seen[1].level, 3);
    EXPECT_EQ(seen[2].text, "plain\n");
    EXPECT_EQ(seen[3].text, std::string(509, 'b') + "\n");
    // An empty text is the exception: no newline is added.
    EXPECT_EQ(seen[4].text, "");
    for (uint8_t v : sink->valid()) EXPECT_EQ(v, 1);
    for (int64_t t : sink->times()) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, wall_clock_ns());
    }
}

TEST(Logger, FormattedVariants) {
    auto sink = std::make_shared<RecordingSink>(0);
    kvtest::CaptureStderr err;
    {
        Logger logger;
        logger.AddSink(sink);
        logger.LogF(kLevelError, "Buffer too full: cannot write %u samples @ %s (writing %u)", 5u,
                    "feed", 7u);
        logger.LogF("Measured rate %.1f", 48000.5);  // the double variant logs a warning
        logger.LogF(kLevelCritical, "Incorrect quality scale factors: %f %f, setting to %f", 0.5f,
                    2.0f, 1.0f);
        logger.LogF(kLevelInfo, "%s", std::string(700, 'z').c_str());
        logger.LogF(kLevelInfo, "%u %u %u %u\n", 1u, 2u, 3u, 4u);
        // A wide character that the "C" locale cannot encode makes the formatter fail.
        logger.LogF(kLevelInfo, "%lc", static_cast<wint_t>(0x20AC));
        logger.Shutdown();
    }
    // An exact match, so the five calls that format properly must write nothing to stderr.
    EXPECT_EQ(err.take(), "Logging error");
    const std::vector<Seen> seen = sink->seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].level, kLevelError);
    EXPECT_EQ(seen[0].text, "Buffer too full: cannot write 5 samples @ feed (writing 7)\n");
    EXPECT_EQ(seen[1].level, kLevelWarning);
    EXPECT_EQ(seen[1].text, "Measured rate 48000.5\n");
    EXPECT_EQ(seen[2].level, kLevelCritical);
    EXPECT_EQ(seen[2].text, "Incorrect quality scale factors: 0.500000 2.000000, setting to 1.000000\n");
    EXPECT_EQ(seen[3].text, std::string(509, 'z') + "\n");
    EXPECT_EQ(seen[4].text, "1 2 3 4\n");
    EXPECT_EQ(seen[5].text, "");  // failed formatting still queues an empty record
}

TEST(Logger, FullQueueDropsThe257thAndKeepsOrder) {
    auto sink = std::make_shared<BlockingSink>();
    Logger logger;
    logger.AddSink(sink);
    logger.Log(2, "blocker");
    sink->WaitEntered();  // the logger thread now holds "blocker"; 256 nodes are free
    for (int i = 0; i < 256; ++i) logger.Log(2, ("r" + std::to_string(i)).c_str());
    logger.Log(2, "dropped");
    EXPECT_FALSE(logger.PushMessage(LogRecord(2, "also dropped", wall_clock_ns())));
    // Must come before Shutdown(), which needs a free node. With the queue full and the logger
    // thread held, it would wait forever.
    sink->Release();
    logger.Shutdown();

    const std::vector<std::string> texts = sink->texts();
    ASSERT_EQ(texts.size(), 257u);
    EXPECT_EQ(texts[0], "blocker\n");
    for (int i = 0; i < 256; ++i) EXPECT_EQ(texts[i + 1], "r" + std::to_string(i) + "\n");
}

TEST(Logger, ShutdownWaitsForAFreeNodeWhenTheQueueIsFull) {
    auto sink = std::make_shared<BlockingSink>();
    Logger logger;
    logger.AddSink(sink);
    logger.Log(2, "blocker");
    sink->WaitEntered();
    for (int i = 0; i < 256; ++i) logger.Log(2, "x");
    // Shutdown() blocks here, so it gets its own thread and this one stays free to release the
    // sink.
    std::thread closer([&] { logger.Shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Holds however slowly the closer starts, since the logger thread cannot end while it is
    // inside the sink. The sleep only gives Shutdown() time to reach its wait.
    EXPECT_FALSE(logger.thread_ended());
    sink->Release();
    closer.join();
    EXPECT_TRUE(logger.thread_ended());
    EXPECT_EQ(sink->texts().size(), 257u);  // everything ahead of the shutdown record
}

TEST(Logger, ProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 3000;
    auto sink = std::make_shared<RecordingSink>(0);
    {
        Logger logger;
        logger.AddSink(sink);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&logger, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    // The producer number travels as the level, 0 to 3, which keeps it apart from
                    // the level 5 extras. The push is retried until a node is free, so no count is
                    // lost and each producer queues its numbers in order.
                    LogRecord record(p, std::to_string(i).c_str(), wall_clock_ns());
                    while (!logger.PushMessage(record)) std::this_thread::yield();
                }
            });
        }
        // Plain log calls from this thread at the same time; these may be dropped.
        for (int i = 0; i < 500; ++i) logger.Log(5, "extra");
        // Producers must finish first, because a record pushed after shutdown is accepted but
        // never delivered.
        for (std::thread& t : producers) t.join();
        logger.Shutdown();
    }
    std::vector<int> next(kProducers, 0);
    for (const Seen& s : sink->seen()) {
        if (s.level == 5) continue;
        ASSERT_GE(s.level, 0);
        ASSERT_LT(s.level, kProducers);
        // next holds the number due from each producer, so a lost, repeated or swapped record
        // fails here. PushMessage() adds no newline, unlike Log(), so the bare number is compared.
        ASSERT_EQ(s.text, std::to_string(next[s.level])) << "producer " << s.level;
        ++next[s.level];
    }
    // Catches records missing from the end of a producer's run, which the loop above cannot
    // notice.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

TEST(Logger, SinksGetRecordsFromTheirMinimumLevelUp) {
    use_utc();
    auto min1 = std::make_shared<RecordingSink>(1);
    auto min2 = std::make_shared<RecordingSink>(2);
    auto lines = std::make_shared<RecordingSink>(1, true);
    {
        Logger logger;
        logger.AddSink(min1);
        logger.AddSink(min2);
        logger.AddSink(lines);
        logger.Log(0, "debug");
        logger.Log(1, "trace");
        logger.Log(2, "info");
        logger.Shutdown();
    }
    EXPECT_EQ(min1->texts(), (std::vector<std::string>{"trace\n", "info\n"}));
    EXPECT_EQ(min2->texts(), (std::vector<std::string>{"info\n"}));
    const std::vector<Seen> seen = lines->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, 1);
    // "trace" is padded with three spaces, and the fourth is the one that ends the stamp.
    EXPECT_NE(seen[0].text.find("    trace: trace\n"), std::string::npos) << seen[0].text;
    // Stamp, padded level, ": " and "trace\n" add up to 40 characters. A second newline after the
    // one already in the text would make 41.
    EXPECT_EQ(seen[0].text.size(), 24u + 8u + 2u + 6u);
    EXPECT_NE(seen[1].text.find("     info: info\n"), std::string::npos) << seen[1].text;
}

TEST(Logger, NothingQueuedAfterShutdownReachesASink) {
    auto sink = std::make_shared<RecordingSink>(0);
    {
        Logger logger;
        logger.AddSink(sink);
        // Switched on so that the check after Shutdown() shows the flag being cleared rather than
        // its starting value.
        logger.SetEnabled(true);
        logger.Log(2, "before");
        logger.Shutdown();
        EXPECT_TRUE(logger.thread_ended());
        EXPECT_FALSE(logger.enabled());
        logger.Log(2, "after");
        // True means only that the record found a free node. No thread is left to hand it to a
        // sink.
        EXPECT_TRUE(logger.PushMessage(LogRecord(4, "pushed after", wall_clock_ns())));
        logger.Shutdown();  // a second shutdown returns at once
    }
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"before\n"}));
    // Read after the logger's scope has closed, so the one remaining owner is this test's own
    // pointer.
    EXPECT_EQ(sink.use_count(), 1);  // the logger let go of its sinks
}
