// Logger of the codec and network side.
//
// Threads of the codec side run under real-time constraints, so a log call only
// formats its text into a fixed record and appends it to a bounded lock-free
// queue (many producers, one consumer). The logger's own thread takes the
// records out in order and hands each to the sinks, which write files, the
// system log, standard output or a host callback. A full queue drops the record
// rather than wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace NimbrelLogger {

// Levels. 6 to 8 are internal markers.
constexpr int32_t kLevelDebug = 0;
constexpr int32_t kLevelTrace = 1;
constexpr int32_t kLevelInfo = 2;
constexpr int32_t kLevelWarning = 3;
constexpr int32_t kLevelError = 4;
constexpr int32_t kLevelCritical = 5;
constexpr int32_t kLevelShutdown = 6;    // ends the logger thread
constexpr int32_t kLevelTraceStart = 7;  // start of a trace dump
constexpr int32_t kLevelTraceEnd = 8;    // end of a trace dump

// Size of the text and line buffers, and the longest text kept before the
// closing newline.
constexpr int kLogBufferSize = 512;
constexpr int kLogMaxTextLength = 509;

// Nanoseconds since the epoch on the wall clock.
int64_t wall_clock_ns();

// The name a line shows for a level: right-aligned in eight characters for
// levels 0 to 5, the markers longer.
const char* level_name(int32_t level);

struct LogRecord {
    int32_t level = 0;
    uint8_t valid = 1;   // 1 in every record made by the system
    char text[513];      // zero-terminated, at most 510 characters
    int64_t time = 0;    // wall clock, ns since the epoch

    LogRecord();  // level 0, valid, empty text, the current time
    LogRecord(int32_t level, const char* text, int64_t time);
};

// Writes the line of a record into out (kLogBufferSize bytes):
// "YYYY-MM-DD hh:mm:ss.mmm <level name>: <text>", local time, cut to 509
// characters and ending in a newline. Returns its length in bytes (newline
// included); 0 with an empty line when formatting fails ("Logging error" then
// goes to standard error).
int format_log_line(const LogRecord& record, char* out);

// Base of all sinks. Records below the minimum level are not given to the sink.
class LogSink {
public:
    explicit LogSink(int32_t min_level) : min_level_(min_level) {}
    virtual ~LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Takes a raw record (sinks that do not want formatted lines).
    virtual void Log(const LogRecord& record) {}
    // Takes one formatted line with its level and its length in bytes.
    virtual void Write(int32_t level, const char* line, size_t length) {}
    // True when the sink is to get Write, false when it is to get Log.
    virtual bool WantsFormattedLine() const { return false; }
    virtual void Flush() {}

    int32_t min_level() const { return min_level_; }

protected:
    int32_t min_level_;
};

// An ordered list of sinks.
class LogSinker {
public:
    LogSinker() = default;
    LogSinker(const LogSinker&) = delete;
    LogSinker& operator=(const LogSinker&) = delete;

    void AddSink(std::shared_ptr<LogSink> sink);
    const std::vector<std::shared_ptr<LogSink>>& sinks() const { return sinks_; }

protected:
    // Hands a record to every sink whose minimum level it reaches, in list
    // order: a formatted line (made once, in line_buffer, of kLogBufferSize
    // bytes) to sinks that want lines, the raw record to the others.
    void Dispatch(const LogRecord& record, char* line_buffer);

    std::vector<std::shared_ptr<LogSink>> sinks_;
};

class Logger : public LogSinker {
public:
    // Starts the logger thread and waits until it is registered for nice-level
    // changes. The logger starts disabled.
    Logger();
    // Shuts down, discards what is still queued and releases the sinks.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Queues a text at a level. Never blocks, never allocates; the record is
    // dropped silently when 256 records are already waiting.
    void Log(int32_t level, const char* text);

    // Formats one to four values with a format and queues the result like Log.
    template <typename... Values>
    void LogF(int32_t level, const char* format, Values... values);
    // The double variant without a level logs at warning.
    void LogF(const char* format, double value) { LogF(kLevelWarning, format, value); }

    // Appends a record to the queue; false when no node is free.
    bool PushMessage(const LogRecord& record);

    // Disables the logger, queues the shutdown record (waiting for a free node
    // when the queue is full) and joins the logger thread. Records queued
    // behind the shutdown record never reach a sink.
    void Shutdown();

    // The flag that the codec side tests before its log calls.
    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_release); }
    bool enabled() const { return enabled_.load(std::memory_order_acquire); }
    bool thread_ended() const { return thread_ended_.load(std::memory_order_acquire); }

    // Thread handle of the logger thread (for priority tuning by the owner).
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

    static constexpr uint32_t kNodeCount = 257;
    static constexpr uint32_t kNone = 257;  // node index meaning "no node"

private:
    // Queues a text that was formatted into a buffer of kLogBufferSize bytes;
    // formatted_length is the formatter's result (negative when it failed).
    void QueueFormatted(int32_t level, char* text, int formatted_length);
    void ThreadFunction();
    bool PopFree(uint32_t* index);
    void PushFree(uint32_t index);
    void Append(uint32_t index);

    // A tagged index: node index in the low 16 bits, a change tag in the high
    // 16 bits, so that a node freed and reused between a read and an exchange
    // is never taken for the old one.
    static uint32_t idx(uint32_t tagged) { return tagged & 0xFFFFu; }
    static uint32_t tag(uint32_t tagged) { return tagged >> 16; }
    static uint32_t make(uint32_t tag, uint32_t index) { return (tag << 16) | (index & 0xFFFFu); }

    struct Node {
        std::atomic<uint32_t> link{0};
        LogRecord record;
    };

    char line_buffer_[kLogBufferSize];  // used by the logger thread only
    std::atomic<bool> enabled_{false};

    alignas(64) Node nodes_[kNodeCount];
    alignas(64) std::atomic<uint32_t> free_head_{0};
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};

    alignas(64) std::thread thread_;
    std::atomic<bool> thread_ended_{false};
};

template <typename... Values>
void Logger::LogF(int32_t level, const char* format, Values... values) {
    static_assert(sizeof...(Values) >= 1 && sizeof...(Values) <= 4, "LogF takes one to four values");
    static_assert(((std::is_arithmetic_v<Values> || std::is_pointer_v<Values>) && ...),
                  "LogF takes numbers and C texts only");
    char text[kLogBufferSize];
    int n = std::snprintf(text, sizeof text, format, values...);
    QueueFormatted(level, text, n);
}

}  // namespace NimbrelLogger
