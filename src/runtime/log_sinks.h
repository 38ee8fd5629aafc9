// Sinks of the codec-side logger: a rotating log file in a folder with a size
// cap, the system log, standard output, a host callback, and a tracer that holds
// trace records back and releases them as context for a later warning or error.
// All sinks are called on the logger thread, one record at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/nimbrel_logger.h"

namespace NimbrelLogger {

// Settings of the owner that the file sink reads at every rotation.
struct LogFileSettings {
    explicit LogFileSettings(int32_t limit_mib) : size_limit_mib(limit_mib) {}
    // Size cap of the sink's log files in the folder, in MiB.
    std::atomic<int32_t> size_limit_mib;
};

// Appends formatted lines to "<folder>/<stem>_YYYY-MM-DD_hh-mm-ss.log". The
// first line opens the first file; the first line after 03:00 local time each
// day starts a new one. Before a new file is opened, the oldest of the sink's
// own log files in the folder are deleted while they exceed the size cap.
class FileLogSink : public LogSink {
public:
    // Source of the current time in ns since the epoch (the wall clock unless
    // another is given).
    using Clock = std::function<int64_t()>;

    // settings must outlive the sink.
    FileLogSink(int32_t min_level, const LogFileSettings* settings, const std::string& folder,
                const std::string& stem, Clock clock = nullptr);
    ~FileLogSink() override;

    void Write(int32_t level, const char* line, size_t length) override;
    bool WantsFormattedLine() const override { return true; }
    void Flush() override;

    // Creates the folder, cleans up old files, closes the open file with
    // "Rotating log...\n" and opens a new one named from the current time.
    void Rotate();

    // Full name of the open file ("" before the first rotation).
    std::string current_file_name() const;
    int64_t next_rotation_time() const { return next_rotation_ns_; }

    // True for "<stem>_YYYY-MM-DD_hh-mm-ss.log", the names this sink makes.
    static bool IsOwnLogFileName(const std::string& stem, const char* name);

private:
    void CleanUp();
    // Writes a text into the open file (when there is one) and flushes it.
    void ReportInFile(const char* text);

    const LogFileSettings* settings_;
    int64_t next_rotation_ns_ = 0;
    std::string folder_;
    std::string stem_;       // the file name stem alone
    std::string path_stem_;  // folder + "/" + stem
    char file_name_[256];
    mutable std::mutex mutex_;  // guards the open file
    FILE* file_ = nullptr;
    Clock clock_;
};

// The system-log calls the sink goes through; null members are not allowed.
struct SysLogFunctions {
    void (*open)(const char* ident, int option, int facility);
    void (*write)(int priority, const char* format, ...);
    void (*close)();
};

// System-log priority of a level: 2 info, 3 warning, 4 error, 5 critical,
// anything else debug.
int syslog_priority(int32_t level);

// Writes each line as one system-log message. The constructor opens the system
// log (no identity of its own, with the process id, user facility) and the
// destructor closes it.
class SysLogSink : public LogSink {
public:
    // functions: the calls to use; null for the system's own.
    explicit SysLogSink(int32_t min_level, const SysLogFunctions* functions = nullptr);
    ~SysLogSink() override;

    void Write(int32_t level, const char* line, size_t length) override;
    bool WantsFormattedLine() const override { return true; }

private:
    SysLogFunctions functions_;
};

// Writes each line to standard output (buffered, not flushed).
class StdoutLogSink : public LogSink {
public:
    explicit StdoutLogSink(int32_t min_level) : LogSink(min_level) {}
    void Write(int32_t level, const char* line, size_t length) override;
    bool WantsFormattedLine() const override { return true; }
};

// Hands each raw record's level and text to the host program's callback.
class ZorvikCallbackLogSink : public LogSink {
public:
    using Callback = std::function<void(int32_t level, const char* text)>;
    ZorvikCallbackLogSink(int32_t min_level, Callback callback)
        : LogSink(min_level), callback_(std::move(callback)) {}
    void Log(const LogRecord& record) override;

private:
    Callback callback_;
};

// Holds the last 128 trace records and passes every other record on to its own
// sinks. A warning, error or critical record is followed by the held records,
// oldest first, between a start marker (level 7) and an end marker (level 8).
class LogTracer : public LogSink, public LogSinker {
public:
    static constexpr int32_t kRingSize = 128;

    explicit LogTracer(int32_t min_level) : LogSink(min_level) { line_buffer_[0] = '\0'; }
    void Log(const LogRecord& record) override;

    int32_t held_count() const { return count_; }

private:
    LogRecord ring_[kRingSize];
    int32_t write_pos_ = 0;
    int32_t count_ = 0;
    char line_buffer_[kLogBufferSize];
};

}  // namespace NimbrelLogger
