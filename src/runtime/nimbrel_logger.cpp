#include "runtime/nimbrel_logger.h"

#include <time.h>

#include <chrono>
#include <cstring>

#include "runtime/thread_tuning.h"

namespace NimbrelLogger {

namespace {

// Cuts a formatted text of n characters (n >= 0) in buf (kLogBufferSize bytes)
// to kLogMaxTextLength characters and closes it with a newline unless it
// already ends with one. Returns the new length.
int close_text(char* buf, int n) {
    if (n > kLogMaxTextLength) n = kLogMaxTextLength;
    if (n == 0 || buf[n - 1] != '\n') buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

void report_logging_error() { std::fputs("Logging error", stderr); }

}  // namespace

int64_t wall_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* level_name(int32_t level) {
    static const char* const kNames[] = {"   debug", "   trace", "    info",
                                         " warning", "   error", "critical",
                                         "--------Shutdown", "--------Trace",
                                         "--------End trace"};
    if (level < 0 || level > kLevelTraceEnd) return " unknown";
    return kNames[level];
}

LogRecord::LogRecord() : level(0), valid(1), time(wall_clock_ns()) { text[0] = '\0'; }

LogRecord::LogRecord(int32_t level_, const char* text_, int64_t time_)
    : level(level_), valid(1), time(time_) {
    std::snprintf(text, sizeof text, "%s", text_);
}

int format_log_line(const LogRecord& record, char* out) {
    // Floor division keeps the milliseconds in 0..999 for any time.
    int64_t sec = record.time / 1000000000;
    int64_t ns = record.time % 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        --sec;
    }
    int ms = static_cast<int>(ns / 1000000);
    time_t t = static_cast<time_t>(sec);
    tm local;
    int n = -1;
    if (localtime_r(&t, &local)) {
        n = std::snprintf(out, kLogBufferSize, "%d-%02d-%02d %02d:%02d:%02d.%03d %s: %s",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, ms, level_name(record.level), record.text);
    }
    if (n < 0) {
        report_logging_error();
        out[0] = '\0';
        return 0;
    }
    if (n > kLogBufferSize - 1) n = kLogBufferSize - 1;
    return close_text(out, n);
}

// ---------------------------------------------------------------------------

void LogSinker::AddSink(std::shared_ptr<LogSink> sink) { sinks_.push_back(std::move(sink)); }

void LogSinker::Dispatch(const LogRecord& record, char* line_buffer) {
    bool have_line = false;
    int length = 0;
    for (const std::shared_ptr<LogSink>& entry : sinks_) {
        std::shared_ptr<LogSink> sink = entry;  // held for the duration of the call
        if (!sink || record.level < sink->min_level()) continue;
        if (sink->WantsFormattedLine()) {
            if (!have_line) {
                length = format_log_line(record, line_buffer);
                have_line = true;
            }
            sink->Write(record.level, line_buffer, static_cast<size_t>(length));
        } else {
            sink->Log(record);
        }
    }
}

// ---------------------------------------------------------------------------

Logger::Logger() {
    line_buffer_[0] = '\0';
    // Every node on the free list, in index order.
    for (uint32_t i = 0; i < kNodeCount; ++i) {
        nodes_[i].link.store(make(0, i + 1 < kNodeCount ? i + 1 : kNone), std::memory_order_relaxed);
    }
    free_head_.store(make(0, 0), std::memory_order_relaxed);
    // One node is the placeholder that head and tail start on.
    uint32_t placeholder = kNone;
    PopFree(&placeholder);
    nodes_[placeholder].record = LogRecord();
    uint32_t link = nodes_[placeholder].link.load(std::memory_order_relaxed);
    nodes_[placeholder].link.store(make(tag(link) + 1, kNone), std::memory_order_relaxed);
    head_.store(make(0, placeholder), std::memory_order_relaxed);
    tail_.store(make(0, placeholder), std::memory_order_release);

    thread_ = std::thread(&Logger::ThreadFunction, this);
    LinuxThreadWaitForStartup(thread_.native_handle());
}

Logger::~Logger() {
    Shutdown();
    // Records still in the queue live in the node array and go with it; the
    // sinks are released with the sink list.
}

void Logger::Log(int32_t level, const char* text) {
    char buf[kLogBufferSize];
    int n = std::snprintf(buf, sizeof buf, "%s", text);
    QueueFormatted(level, buf, n);
}

void Logger::QueueFormatted(int32_t level, char* text, int n) {
    if (n < 0) {
        report_logging_error();
        text[0] = '\0';
        n = 0;
    } else {
        if (n > kLogBufferSize - 1) n = kLogBufferSize - 1;
        if (n > 0) n = close_text(text, n);
    }
    int64_t now = wall_clock_ns();

    uint32_t index;
    if (!PopFree(&index)) return;  // 256 records waiting: dropped
    LogRecord& rec = nodes_[index].record;
    rec.level = level;
    rec.valid = 1;
    std::memcpy(rec.text, text, static_cast<size_t>(n) + 1);
    rec.time = now;
    Append(index);
}

bool Logger::PushMessage(const LogRecord& record) {
    uint32_t index;
    if (!PopFree(&index)) return false;
    nodes_[index].record = record;
    Append(index);
    return true;
}

bool Logger::PopFree(uint32_t* index) {
    uint32_t head = free_head_.load(std::memory_order_acquire);
    for (;;) {
        if (idx(head) == kNone) return false;
        uint32_t next = nodes_[idx(head)].link.load(std::memory_order_acquire);
        if (free_head_.compare_exchange_weak(head, make(tag(head) + 1, idx(next)),
                                             std::memory_order_acq_rel, std::memory_order_acquire)) {
            *index = idx(head);
            return true;
        }
    }
}

void Logger::PushFree(uint32_t index) {
    uint32_t head = free_head_.load(std::memory_order_acquire);
    for (;;) {
        uint32_t link = nodes_[index].link.load(std::memory_order_relaxed);
        nodes_[index].link.store(make(tag(link) + 1, idx(head)), std::memory_order_relaxed);
        // The free head keeps its tag when a node is given back.
        if (free_head_.compare_exchange_weak(head, make(tag(head), index),
                                             std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
    }
}

void Logger::Append(uint32_t index) {
    // The node's link is "none" before the node becomes reachable.
    uint32_t own = nodes_[index].link.load(std::memory_order_relaxed);
    nodes_[index].link.store(make(tag(own) + 1, kNone), std::memory_order_relaxed);

    for (;;) {
        uint32_t tail = tail_.load(std::memory_order_acquire);
        uint32_t next = nodes_[idx(tail)].link.load(std::memory_order_acquire);
        if (tail != tail_.load(std::memory_order_acquire)) continue;
        if (idx(next) == kNone) {
            if (nodes_[idx(tail)].link.compare_exchange_weak(next, make(tag(next) + 1, index),
                                                             std::memory_order_acq_rel,
                                                             std::memory_order_acquire)) {
                // May fail when another thread already moved the tail on.
                tail_.compare_exchange_strong(tail, make(tag(tail) + 1, index),
                                              std::memory_order_acq_rel, std::memory_order_relaxed);
                return;
            }
        } else {
            // The tail lags behind: help it on and try again.
            tail_.compare_exchange_strong(tail, make(tag(tail) + 1, idx(next)),
                                          std::memory_order_acq_rel, std::memory_order_relaxed);
        }
    }
}

void Logger::ThreadFunction() {
    LinuxThreadAllowNice();
    for (;;) {
        uint32_t head = head_.load(std::memory_order_acquire);
        uint32_t tail = tail_.load(std::memory_order_acquire);
        uint32_t next = nodes_[idx(head)].link.load(std::memory_order_acquire);
        if (head != head_.load(std::memory_order_acquire)) continue;
        if (idx(head) == idx(tail)) {
            if (idx(next) == kNone) {
                // Empty. sleep_for resumes after an interrupting signal.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            tail_.compare_exchange_strong(tail, make(tag(tail) + 1, idx(next)),
                                          std::memory_order_acq_rel, std::memory_order_relaxed);
            continue;
        }
        // Copy the record out while its node is still the one behind the
        // head; after the exchange the node is the new placeholder.
        LogRecord record = nodes_[idx(next)].record;
        if (!head_.compare_exchange_strong(head, make(tag(head) + 1, idx(next)),
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;
        }
        PushFree(idx(head));

        if (record.level == kLevelShutdown) {
            // Leave the registry: the handle may be reused by a later thread.
            LinuxThreadForget();
            thread_ended_.store(true, std::memory_order_release);
            return;
        }
        Dispatch(record, line_buffer_);
    }
}

void Logger::Shutdown() {
    enabled_.store(false, std::memory_order_release);
    // Once the thread has been joined nobody takes records any more; a second
    // shutdown record would only wait in (or for) the queue.
    if (!thread_.joinable()) return;
    LogRecord record(kLevelShutdown, "", wall_clock_ns());
    while (!PushMessage(record)) {
        if (thread_ended_.load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
}

}  // namespace NimbrelLogger
