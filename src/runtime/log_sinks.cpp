#include "runtime/log_sinks.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace NimbrelLogger {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t floor_seconds(int64_t ns) {
    int64_t s = ns / kNsPerSecond;
    if (ns % kNsPerSecond < 0) --s;
    return s;
}

// 03:00:00 local time of the day of now when that still lies ahead, else the
// same time 24 hours later.
int64_t next_three_oclock(int64_t now_ns) {
    time_t t = static_cast<time_t>(floor_seconds(now_ns));
    tm local;
    if (!localtime_r(&t, &local)) return now_ns + 24 * 3600 * kNsPerSecond;
    local.tm_hour = 3;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    int64_t at = static_cast<int64_t>(mktime(&local)) * kNsPerSecond;
    if (at <= now_ns) at += 24 * 3600 * kNsPerSecond;
    return at;
}

// Matches the fixed part of a log file name after "<stem>_":
// "dddd-dd-dd_dd-dd-dd.log".
bool matches_stamp(const char* s) {
    static const char kPattern[] = "dddd-dd-dd_dd-dd-dd.log";
    for (size_t i = 0; i < sizeof kPattern - 1; ++i) {
        char p = kPattern[i];
        char c = s[i];
        if (p == 'd') {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        } else if (c != p) {
            return false;
        }
    }
    return s[sizeof kPattern - 1] == '\0';
}

}  // namespace

// ---------------------------------------------------------------------------

FileLogSink::FileLogSink(int32_t min_level, const LogFileSettings* settings,
                         const std::string& folder, const std::string& stem, Clock clock)
    : LogSink(min_level),
      settings_(settings),
      folder_(folder),
      stem_(stem),
      path_stem_(folder + "/" + stem),
      clock_(clock ? std::move(clock) : Clock(wall_clock_ns)) {
    file_name_[0] = '\0';
}

FileLogSink::~FileLogSink() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

bool FileLogSink::IsOwnLogFileName(const std::string& stem, const char* name) {
    size_t n = stem.size();
    if (std::strncmp(name, stem.c_str(), n) != 0 || name[n] != '_') return false;
    return matches_stamp(name + n + 1);
}

std::string FileLogSink::current_file_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ ? std::string(file_name_) : std::string();
}

void FileLogSink::Write(int32_t level, const char* line, size_t length) {
    int64_t now = clock_();
    if (now > next_rotation_ns_) {
        Rotate();
        next_rotation_ns_ = next_three_oclock(now);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fwrite(line, 1, length, file_);
}

void FileLogSink::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fflush(file_);
}

void FileLogSink::ReportInFile(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    std::fputs(text, file_);
    std::fflush(file_);
}

void FileLogSink::CleanUp() {
    const int64_t limit = static_cast<int64_t>(settings_->size_limit_mib.load()) * 1048576;
    for (int pass = 0; pass < 100; ++pass) {
        const int64_t pass_start = floor_seconds(clock_());
        DIR* dir = opendir(folder_.c_str());
        if (!dir) {
            ReportInFile("ERROR: Failed to remove old log files");
            return;
        }
        // Only the sink's own log files count and may be deleted: the folder
        // may be shared with files of others.
        int64_t total = 0;
        bool found = false;
        std::string oldest;
        timespec oldest_time{};
        int64_t oldest_size = 0;
        while (dirent* entry = readdir(dir)) {
            if (!IsOwnLogFileName(stem_, entry->d_name)) continue;
            std::string path = folder_ + "/" + entry->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            total += st.st_size;
            if (st.st_mtim.tv_sec >= pass_start) continue;
            bool older = !found || st.st_mtim.tv_sec < oldest_time.tv_sec ||
                         (st.st_mtim.tv_sec == oldest_time.tv_sec &&
                          st.st_mtim.tv_nsec < oldest_time.tv_nsec);
            if (older) {
                found = true;
                oldest = entry->d_name;
                oldest_time = st.st_mtim;
                oldest_size = st.st_size;
            }
        }
        closedir(dir);
        if (total <= limit || !found) return;

        std::fprintf(stderr, "Deleting old log file %s\n", oldest.c_str());
        std::string path = folder_ + "/" + oldest;
        if (unlink(path.c_str()) != 0) {
            const char* reason = std::strerror(errno);
            std::string text = std::string("ERROR: Failed to remove old log file: ") + reason;
            ReportInFile(text.c_str());
            std::fprintf(stderr, "Failed to delete file %s %s", oldest.c_str(), reason);
            return;
        }
        if (total - oldest_size < limit) return;
    }
}

void FileLogSink::Rotate() {
    if (mkdir(folder_.c_str(), 0775) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "Failed to create folder for log files: %s\n", folder_.c_str());
    }
    CleanUp();

    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        std::fputs("Rotating log...\n", file_);
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
    time_t t = static_cast<time_t>(floor_seconds(clock_()));
    tm local;
    int n = -1;
    int err = EINVAL;
    if (localtime_r(&t, &local)) {
        n = std::snprintf(file_name_, sizeof file_name_, "%s_%d-%02d-%02d_%02d-%02d-%02d.log",
                          path_stem_.c_str(), local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        if (n >= static_cast<int>(sizeof file_name_)) err = ENAMETOOLONG;
    }
    if (n >= 0 && n < static_cast<int>(sizeof file_name_)) {
        file_ = std::fopen(file_name_, "ab");
        if (file_) return;
        err = errno;
    }
    std::fprintf(stderr, "Failed to open file %s: %d / %s\n", file_name_, err, std::strerror(err));
}

// ---------------------------------------------------------------------------

int syslog_priority(int32_t level) {
    switch (level) {
        case kLevelInfo: return LOG_INFO;
        case kLevelWarning: return LOG_WARNING;
        case kLevelError: return LOG_ERR;
        case kLevelCritical: return LOG_CRIT;
        default: return LOG_DEBUG;
    }
}

SysLogSink::SysLogSink(int32_t min_level, const SysLogFunctions* functions)
    : LogSink(min_level),
      functions_(functions ? *functions : SysLogFunctions{::openlog, ::syslog, ::closelog}) {
    functions_.open(nullptr, LOG_PID, LOG_USER);
}

SysLogSink::~SysLogSink() { functions_.close(); }

void SysLogSink::Write(int32_t level, const char* line, size_t length) {
    functions_.write(syslog_priority(level), "%s", line);
}

// ---------------------------------------------------------------------------

void StdoutLogSink::Write(int32_t level, const char* line, size_t length) {
    std::fwrite(line, 1, length, stdout);
}

void ZorvikCallbackLogSink::Log(const LogRecord& record) {
    if (callback_) callback_(record.level, record.text);
}

// ---------------------------------------------------------------------------

void LogTracer::Log(const LogRecord& record) {
    if (record.level == kLevelTrace) {
        ring_[write_pos_] = record;
        write_pos_ = (write_pos_ + 1) % kRingSize;
        if (count_ < kRingSize) ++count_;
        return;
    }
    Dispatch(record, line_buffer_);
    if (record.level > kLevelInfo && count_ != 0) {
        Dispatch(LogRecord(kLevelTraceStart, "", wall_clock_ns()), line_buffer_);
        int32_t first = (write_pos_ - count_ + kRingSize) % kRingSize;
        for (int32_t i = 0; i < count_; ++i) Dispatch(ring_[(first + i) % kRingSize], line_buffer_);
        count_ = 0;
        Dispatch(LogRecord(kLevelTraceEnd, "", wall_clock_ns()), line_buffer_);
    }
}

}  // namespace NimbrelLogger
