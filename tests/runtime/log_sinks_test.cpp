// Log sinks: file rotation and clean-up, system log, standard output, host
// callback and the trace holder.
#include "runtime/log_sinks.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace log_sinks_test {

using namespace NimbrelLogger;
namespace fs = std::filesystem;

namespace {

// File names and the rotation hour follow local time. tzset makes the C library take up the new
// TZ, so that local time agrees with the values from utc_ns.
void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// Turns a UTC date into nanoseconds since 1970. tm counts years from 1900 and months from 0, so
// March 2024 becomes 124 and 2.
int64_t utc_ns(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t)) * 1000000000;
}

// A set makes the comparison independent of the order in which the folder is read.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The stream is closed in its own block before the time is set, because a later write would renew
// the modification time. Fractions of a second are dropped.
void make_file(const std::string& path, size_t bytes, int64_t mtime_ns) {
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(bytes, 'o');
    }
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Holds its own copy of the text, so it stays valid after the logging call has returned.
struct Seen {
    int32_t level;
    std::string text;
};

// Accepts both ways of delivery: whole records through Log, or finished lines through Write.
// WantsFormattedLine tells which one the sink asks for, and both end up in seen.
class RecordingSink : public LogSink {
public:
    explicit RecordingSink(int32_t min_level, bool lines = false)
        : LogSink(min_level), lines_(lines) {}
    void Log(const LogRecord& record) override { seen.push_back({record.level, record.text}); }
    void Write(int32_t level, const char* line, size_t length) override {
        // Takes exactly length characters and does not rely on a terminating zero.
        seen.push_back({level, std::string(line, length)});
    }
    bool WantsFormattedLine() const override { return lines_; }
    std::vector<Seen> seen;

private:
    bool lines_;
};

// A file sink on a clock that the test sets.
class FileLogSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_utc();
        // Only the name is set. The folder does not exist yet, and the sink has to create it
        // unless a test does so first.
        folder = dir.file("logs");
    }
    // The sink gets a pointer to settings and a clock that reads now, so a test changes the size
    // limit or the time under an existing sink by assigning to these members.
    std::unique_ptr<FileLogSink> make_sink(int32_t min_level = 1) {
        return std::make_unique<FileLogSink>(min_level, &settings, folder, "nimbrel",
                                             [this] { return now; });
    }
    void write(FileLogSink& sink, const std::string& line) { sink.Write(2, line.c_str(), line.size()); }

    kvtest::TempDir dir;
    std::string folder;
    LogFileSettings settings{100};
    int64_t now = 0;
};

}  // namespace

TEST_F(FileLogSinkTest, RotatesAtTheFirstLineAfterThreeOClock) {
    auto sink = make_sink();
    EXPECT_TRUE(sink->WantsFormattedLine());
    EXPECT_EQ(sink->current_file_name(), "");

    // The extra 42 ms do not show in the file name, which has whole seconds.
    now = utc_ns(2024, 3, 2, 14, 5, 9) + 42000000;
    write(*sink, "one\n");  // creates the folder and opens the first file
    const std::string first = folder + "/nimbrel_2024-03-02_14-05-09.log";
    EXPECT_EQ(sink->current_file_name(), first);
    // 14:05 is past that day's three o'clock, so the rotation falls on the next day.
    EXPECT_EQ(sink->next_rotation_time(), utc_ns(2024, 3, 3, 3, 0, 0));

    now = utc_ns(2024, 3, 3, 2, 59, 0);
    write(*sink, "two\n");
    EXPECT_EQ(sink->current_file_name(), first);

    // Rotation happens with a write, not by a timer. The new file is named after the time of that
    // write, 03:00:01, but the next rotation is again at 03:00:00 sharp.
    now = utc_ns(2024, 3, 3, 3, 0, 1);
    write(*sink, "three\n");
    const std::string second = folder + "/nimbrel_2024-03-03_03-00-01.log";
    EXPECT_EQ(sink->current_file_name(), second);
    EXPECT_EQ(sink->next_rotation_time(), utc_ns(2024, 3, 4, 3, 0, 0));
    // The rotation has closed the first file, so it can be read without a flush. Its last line is
    // the rotation notice, and the line that caused the rotation goes to the new file.
    EXPECT_EQ(kvtest::read_file(first), "one\ntwo\nRotating log...\n");
    // The second file is still open and its line may sit in the buffer.
    sink->Flush();
    EXPECT_EQ(kvtest::read_file(second), "three\n");

    now += 1000000000;
    write(*sink, "four\n");
    sink.reset();  // closing writes out what is buffered
    EXPECT_EQ(kvtest::read_file(second), "three\nfour\n");
    EXPECT_EQ(names_in(folder).size(), 2u);
}

TEST_F(FileLogSinkTest, NextRotationIsTheComingThreeOClock) {
    struct Case {
        int64_t first_line;
        int64_t next;
    };
    // A first line at exactly 03:00:00 already belongs to the new day, so its rotation is a day
    // later. The last case carries the date over the end of the year.
    const Case cases[] = {
        {utc_ns(2024, 3, 2, 1, 0, 0), utc_ns(2024, 3, 2, 3, 0, 0)},
        {utc_ns(2024, 3, 2, 2, 59, 59), utc_ns(2024, 3, 2, 3, 0, 0)},
        {utc_ns(2024, 3, 2, 3, 0, 0), utc_ns(2024, 3, 3, 3, 0, 0)},
        {utc_ns(2024, 12, 31, 23, 0, 0), utc_ns(2025, 1, 1, 3, 0, 0)},
    };
    for (const Case& c : cases) {
        // The rotation time is set when a file is opened, so every case needs a fresh sink.
        auto sink = make_sink();
        now = c.first_line;
        write(*sink, "x\n");
        EXPECT_EQ(sink->next_rotation_time(), c.next);
    }
}

TEST_F(FileLogSinkTest, CleanUpDeletesOnlyItsOwnOldestFiles) {
    ASSERT_EQ(mkdir(folder.c_str(), 0775), 0);
    // Three such files make 1800 KiB against a limit of 1024. Deleting the oldest leaves 1200,
    // still too much, and deleting the next leaves 600, so the third file stays.
    const size_t kib600 = 600 * 1024;
    make_file(folder + "/nimbrel_2024-03-01_10-00-00.log", kib600, utc_ns(2024, 3, 1, 10, 0, 0));
    make_file(folder + "/nimbrel_2024-03-01_11-00-00.log", kib600, utc_ns(2024, 3, 1, 11, 0, 0));
    make_file(folder + "/nimbrel_2024-03-01_12-00-00.log", kib600, utc_ns(2024, 3, 1, 12, 0, 0));
    // Older files of others in the same folder.
    make_file(folder + "/notes.txt", 700 * 1024, utc_ns(2024, 2, 1, 0, 0, 0));
    // These files are older than the sink's own ones and must neither be deleted nor counted. If
    // their 2100 KiB counted, the third own file would have to go as well.
    make_file(folder + "/other_2024-02-01_00-00-00.log", 700 * 1024, utc_ns(2024, 2, 1, 0, 0, 0));
    make_file(folder + "/nimbrel_2024-02-01_00-00-00.log.bak", 700 * 1024, utc_ns(2024, 2, 1, 0, 0, 0));

    auto sink = make_sink();
    settings.size_limit_mib = 1;  // read at the rotation, not at construction
    now = utc_ns(2024, 3, 2, 14, 5, 9);
    kvtest::CaptureStderr err;
    // The clean-up runs as part of this write, when the sink opens its first file.
    write(*sink, "line\n");
    EXPECT_EQ(err.take(),
              "Deleting old log file nimbrel_2024-03-01_10-00-00.log\n"
              "Deleting old log file nimbrel_2024-03-01_11-00-00.log\n");
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"nimbrel_2024-03-01_12-00-00.log", "notes.txt",
                                     "other_2024-02-01_00-00-00.log",
                                     "nimbrel_2024-02-01_00-00-00.log.bak",
                                     "nimbrel_2024-03-02_14-05-09.log"}));
}

TEST_F(FileLogSinkTest, FilesUnderTheLimitAndNewerFilesStay) {
    ASSERT_EQ(mkdir(folder.c_str(), 0775), 0);
    settings.size_limit_mib = 1;
    make_file(folder + "/nimbrel_2024-03-01_10-00-00.log", 500 * 1024, utc_ns(2024, 3, 1, 10, 0, 0));
    // Modified in the very second of the rotation: never a candidate.
    make_file(folder + "/nimbrel_2024-03-02_14-05-09.log", 600 * 1024, utc_ns(2024, 3, 2, 14, 5, 9));
    auto sink = make_sink();
    // The clock stands at the very second in the second file's name, so the sink arrives at that
    // name itself and continues the existing file.
    now = utc_ns(2024, 3, 2, 14, 5, 9);
    kvtest::CaptureStderr err;
    write(*sink, "line\n");
    // 1,100 KiB > 1 MiB: the older file goes, the one of this second stays.
    EXPECT_EQ(err.take(), "Deleting old log file nimbrel_2024-03-01_10-00-00.log\n");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"nimbrel_2024-03-02_14-05-09.log"}));
    sink.reset();
    EXPECT_EQ(kvtest::read_file(folder + "/nimbrel_2024-03-02_14-05-09.log"),
              std::string(600 * 1024, 'o') + "line\n");  // opened for appending
}

TEST(FileLogSinkNames, OwnNamePattern) {
    struct Case {
        const char* name;
        bool own;
    };
    // A match needs the exact prefix, digits of fixed width, the right separators and nothing
    // after .log. The last two names end before the date begins.
    const Case cases[] = {
        {"nimbrel_2024-03-02_14-05-09.log", true},
        {"nimbrel_1999-12-31_23-59-59.log", true},
        {"nimbrel_2024-03-02_14-05-09.log.1", false},
        {"nimbrel_2024-03-02_14-05-9.log", false},
        {"nimbrel_2024-03-02-14-05-09.log", false},
        {"nimbrelx_2024-03-02_14-05-09.log", false},
        {"xnimbrel_2024-03-02_14-05-09.log", false},
        {"other_2024-03-02_14-05-09.log", false},
        {"nimbrel_abcd-03-02_14-05-09.log", false},
        {"nimbrel_", false},
        {"nimbrel", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FileLogSink::IsOwnLogFileName("nimbrel", c.name), c.own) << c.name;
}

TEST_F(FileLogSinkTest, UnusableFolderIsReportedAndLinesAreDropped) {
    make_file(dir.file("plain"), 10, utc_ns(2024, 1, 1, 0, 0, 0));
    // A path below a regular file can be neither created nor opened. Both attempts fail, and on
    // Linux the error is 20, ENOTDIR.
    folder = dir.file("plain") + "/logs";
    auto sink = make_sink();
    now = utc_ns(2024, 3, 2, 14, 5, 9);
    kvtest::CaptureStderr err;
    write(*sink, "lost\n");
    // This second line adds nothing to standard error: the expected text holds each message just
    // once.
    write(*sink, "lost too\n");
    EXPECT_EQ(err.take(),
              "Failed to create folder for log files: " + folder + "\n" +
                  "Failed to open file " + folder + "/nimbrel_2024-03-02_14-05-09.log: 20 / Not a directory\n");
    EXPECT_EQ(sink->current_file_name(), "");
}

TEST_F(FileLogSinkTest, TooLongNameOpensNoFile) {
    // 240 characters fit the usual limit of 255 for one path component, but with the slash and the
    // 31 characters of the file name the path grows beyond 272.
    folder = dir.file(std::string(240, 'f'));
    auto sink = make_sink();
    now = utc_ns(2024, 3, 2, 14, 5, 9);
    kvtest::CaptureStderr err;
    write(*sink, "lost\n");
    EXPECT_NE(err.take().find("Failed to open file "), std::string::npos);
    EXPECT_EQ(sink->current_file_name(), "");
}

// ---------------------------------------------------------------------------

namespace {

// The format is kept apart from the finished text, so a test can tell a line passed as an argument
// from one used as the format.
struct SysLogCall {
    int priority;
    std::string format;
    std::string text;
};
std::vector<SysLogCall> g_syslog_calls;
std::vector<std::string> g_syslog_events;

void fake_openlog(const char* ident, int option, int facility) {
    // A null ident is legal for openlog but cannot be turned into a std::string, so it is recorded
    // as "(none)".
    g_syslog_events.push_back(std::string("open ") + (ident ? ident : "(none)") + " " +
                              std::to_string(option) + " " + std::to_string(facility));
}
void fake_syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_syslog_calls.push_back({priority, format, text});
}
void fake_closelog() { g_syslog_events.push_back("close"); }

const SysLogFunctions kFakeSysLog{fake_openlog, fake_syslog, fake_closelog};

}  // namespace

TEST(SysLogSink, PriorityByLevel) {
    // Only levels 2 to 5 have a priority of their own. Anything outside that range falls back to
    // LOG_DEBUG, including negative levels and the 7 and 8 that frame released traces.
    const std::pair<int32_t, int> cases[] = {
        {-1, LOG_DEBUG}, {0, LOG_DEBUG}, {1, LOG_DEBUG}, {2, LOG_INFO},  {3, LOG_WARNING},
        {4, LOG_ERR},    {5, LOG_CRIT},  {6, LOG_DEBUG}, {7, LOG_DEBUG}, {8, LOG_DEBUG},
    };
    for (const auto& [level, priority] : cases) EXPECT_EQ(syslog_priority(level), priority) << level;
}

TEST(SysLogSink, OpensWritesEachLineAndCloses) {
    g_syslog_calls.clear();
    g_syslog_events.clear();
    {
        // The log is opened by the constructor and closed by the destructor, so the enclosing
        // block fixes when "close" is recorded.
        SysLogSink sink(0, &kFakeSysLog);
        EXPECT_TRUE(sink.WantsFormattedLine());
        ASSERT_EQ(g_syslog_events,
                  (std::vector<std::string>{"open (none) " + std::to_string(LOG_PID) + " " +
                                            std::to_string(LOG_USER)}));
        const char* lines[] = {"debug %s line\n", "trace line\n", "error line\n"};
        const int32_t levels[] = {0, 1, 4};
        for (int i = 0; i < 3; ++i) sink.Write(levels[i], lines[i], std::strlen(lines[i]));
    }
    ASSERT_EQ(g_syslog_calls.size(), 3u);
    EXPECT_EQ(g_syslog_calls[0].priority, LOG_DEBUG);
    EXPECT_EQ(g_syslog_calls[1].priority, LOG_DEBUG);
    EXPECT_EQ(g_syslog_calls[2].priority, LOG_ERR);
    for (const SysLogCall& call : g_syslog_calls) EXPECT_EQ(call.format, "%s");
    EXPECT_EQ(g_syslog_calls[0].text, "debug %s line\n");  // a line is never used as a format
    EXPECT_EQ(g_syslog_events.back(), "close");
}

TEST(StdoutLogSink, WritesTheLineToStandardOutput) {
    kvtest::TempDir dir;
    const std::string path = dir.file("out.txt");
    // Output already buffered must leave before descriptor 1 is redirected, or it would land in
    // the test's file.
    fflush(stdout);
    int saved = dup(1);
    FILE* target = fopen(path.c_str(), "w");
    ASSERT_NE(target, nullptr);
    dup2(fileno(target), 1);
    {
        StdoutLogSink sink(2);
        EXPECT_TRUE(sink.WantsFormattedLine());
        EXPECT_EQ(sink.min_level(), 2);
        // The length of 7 covers "a line" and its newline. The rest of the string must not appear.
        sink.Write(2, "a line\nNOT THIS", 7);
    }
    // The sink's output may still be in the buffer, so it is flushed while descriptor 1 points at
    // the file. After the restore it would go to the real standard output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(target);
    EXPECT_EQ(kvtest::read_file(path), "a line\n");
}

TEST(ZorvikCallbackLogSink, HandsLevelAndTextToTheHost) {
    std::vector<Seen> got;
    ZorvikCallbackLogSink sink(0, [&got](int32_t level, const char* text) { got.push_back({level, text}); });
    // This sink asks for records, so the host receives the bare text without time stamp or level
    // name.
    EXPECT_FALSE(sink.WantsFormattedLine());
    sink.Log(LogRecord(4, "broken\n", 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, 4);
    EXPECT_EQ(got[0].text, "broken\n");

    ZorvikCallbackLogSink without(0, nullptr);
    without.Log(LogRecord(4, "nobody listens\n", 0));  // no callback: nothing happens
}

// ---------------------------------------------------------------------------

namespace {

class LogTracerTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_utc();
        // Both sinks hang on the same tracer, one taking records and the other finished lines, so
        // a single log call shows both forms.
        tracer.AddSink(raw);
        tracer.AddSink(lines);
    }
    // The time of 0 gives each line the fixed stamp 1970-01-01 00:00:00.000, so whole lines can be
    // compared.
    void log(int32_t level, const std::string& text) { tracer.Log(LogRecord(level, text.c_str(), 0)); }
    // Joins level and text, as in "2:i", so that one comparison covers order, level and content.
    std::vector<std::string> raw_texts() const {
        std::vector<std::string> out;
        for (const Seen& s : raw->seen) out.push_back(std::to_string(s.level) + ":" + s.text);
        return out;
    }

    LogTracer tracer{0};
    std::shared_ptr<RecordingSink> raw = std::make_shared<RecordingSink>(1);
    std::shared_ptr<RecordingSink> lines = std::make_shared<RecordingSink>(1, true);
};

}  // namespace

TEST_F(LogTracerTest, HoldsTracesUntilAWarningOrWorse) {
    log(1, "t\n");
    log(2, "i\n");
    EXPECT_EQ(raw_texts(), (std::vector<std::string>{"2:i\n"}));
    EXPECT_EQ(tracer.held_count(), 1);

    log(4, "e\n");
    // The error goes out first and the held traces follow, framed by an empty record of level 7
    // before them and one of level 8 after them.
    EXPECT_EQ(raw_texts(), (std::vector<std::string>{"2:i\n", "4:e\n", "7:", "1:t\n", "8:"}));
    EXPECT_EQ(tracer.held_count(), 0);

    // The line sink sees the same sequence, formatted.
    ASSERT_EQ(lines->seen.size(), 5u);
    EXPECT_EQ(lines->seen[0].text, "1970-01-01 00:00:00.000     info: i\n");
    // The frame lines are searched for their ending only, so their time stamps are not compared.
    EXPECT_NE(lines->seen[2].text.find(" --------Trace: \n"), std::string::npos) << lines->seen[2].text;
    EXPECT_EQ(lines->seen[3].text, "1970-01-01 00:00:00.000    trace: t\n");
    EXPECT_NE(lines->seen[4].text.find(" --------End trace: \n"), std::string::npos);

    // Nothing held: a further error is passed on alone.
    log(4, "again\n");
    // Five records came before, so 6 means that no empty frame was sent along.
    EXPECT_EQ(raw->seen.size(), 6u);
}

TEST_F(LogTracerTest, ReleasesOnlyTheLast128Traces) {
    for (int i = 0; i < 130; ++i) log(1, "t" + std::to_string(i));
    EXPECT_EQ(tracer.held_count(), 128);
    log(3, "w");
    std::vector<std::string> expected{"3:w", "7:"};
    // 130 traces are two more than the tracer holds, so t0 and t1 have been dropped and the
    // release starts at t2.
    for (int i = 2; i < 130; ++i) expected.push_back("1:t" + std::to_string(i));
    expected.push_back("8:");
    EXPECT_EQ(raw_texts(), expected);
}

TEST_F(LogTracerTest, DebugAndInfoReleaseNothing) {
    log(1, "t");
    log(0, "d");  // below the sinks' minimum level
    log(2, "i");
    // The info record passes straight through, overtaking the trace, which stays held.
    EXPECT_EQ(raw_texts(), (std::vector<std::string>{"2:i"}));
    EXPECT_EQ(tracer.held_count(), 1);
}

TEST(LogSinksWithLogger, TracerFeedingAFileHoldsTracesForTheNextError) {
    kvtest::TempDir dir;
    LogFileSettings settings(100);
    const std::string folder = dir.file("logs");
    {
        Logger logger;
        auto tracer = std::make_shared<LogTracer>(0);
        // No clock is passed here, so the file name and time stamps are not known beforehand. The
        // name is therefore checked by pattern and the stamps are cut off.
        tracer->AddSink(std::make_shared<FileLogSink>(1, &settings, folder, "nimbrel"));
        logger.AddSink(tracer);
        logger.SetEnabled(true);
        logger.Log(0, "debug");
        logger.Log(1, "held trace");
        logger.Log(2, "info");
        logger.Log(4, "failure");
        // The logger is shut down and then destroyed with the tracer and sink at the end of this
        // block, so the file is complete before it is read.
        logger.Shutdown();
    }
    const std::set<std::string> names = names_in(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(FileLogSink::IsOwnLogFileName("nimbrel", names.begin()->c_str())) << *names.begin();
    const std::string text = kvtest::read_file(folder + "/" + *names.begin());
    std::vector<std::string> tails;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // Guards the subtraction below: the values are unsigned, so a line shorter than the stamp
        // would give a huge length. A stamp has 23 characters and a space follows, which makes 24.
        ASSERT_GT(end - start, 24u);
        tails.push_back(text.substr(start + 24, end - start - 24));  // after the time stamp
        start = end + 1;
    }
    // The debug line is missing because level 0 lies below the file sink's minimum of 1. The trace
    // comes after the error although it was logged before the info line.
    EXPECT_EQ(tails, (std::vector<std::string>{"    info: info", "   error: failure", "--------Trace: ",
                                               "   trace: held trace", "--------End trace: "}));
}

}  // namespace log_sinks_test
