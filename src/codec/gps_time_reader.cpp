/*
 * Turns the sentences of a serial NMEA receiver, or the system clock, into stamps of the second of
 * the day with an estimated start on the monotonic clock. A thread of its own opens the source and
 * loops over it: FeedBytes cuts the bytes into sentences, FinishSentence takes one per burst,
 * CheckSystemTimeOffset estimates when the second began and StoreStamp files the result in a ring
 * of four. Publish then copies the state under a lock for Snapshot, which does not wait. The
 * filters and parser state have no lock, so other threads ask for a reset through an atomic flag
 * that the reading side picks up.
 */
#include "codec/gps_time_reader.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"
#include "runtime/thread_tuning.h"

namespace nimbrel {

namespace {

constexpr int32_t kSeverityError = 2;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr int kPollMs = 200;              // longest wait of one poll of the device
constexpr int64_t kSilenceNs = 2000000000; // no byte for this long counts as end of data

// Each name has exactly six characters, the length at which FeedBytes compares; the index is what
// last_accepted_ remembers.
const char* const kSentenceNames[12] = {"$GNGGA", "$GNRMC", "$GNZDA", "$GPGGA", "$GPRMC", "$GPZDA",
                                        "$GLGGA", "$GLRMC", "$GLZDA", "$GAGGA", "$GARMC", "$GAZDA"};

// Uses the steady clock, so setting the system time does not disturb the differences between
// bursts.
int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns -1 for anything but a hex digit, which FinishSentence treats as a failed checksum.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// The two special selections are tested before the number ranges and so win over them. Otherwise 3
// gives /dev/ttyUSB3 and 102 gives /dev/ttyACM2; other negative values give an empty path.
std::string gps_device_path(int32_t selection, const std::string& name) {
    if (selection == kGpsSystemClock) return "";
    if (selection == kGpsCustomDevice) return name;
    if (selection >= 100) return "/dev/ttyACM" + std::to_string(selection - 100);
    if (selection >= 0) return "/dev/ttyUSB" + std::to_string(selection);
    return "";
}

// The termios constants are codes that need not equal the rate, hence the table. An unknown rate
// leaves *speed untouched.
bool gps_baud_speed(int32_t baud, uint32_t* speed) {
    static const struct {
        int32_t baud;
        speed_t speed;
    } kSpeeds[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
                   {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (const auto& s : kSpeeds)
        if (s.baud == baud) {
            *speed = uint32_t(s.speed);
            return true;
        }
    return false;
}

GpsNmeaTimeReader::GpsNmeaTimeReader(NimbrelContext* context, std::atomic<uint32_t>* status_latest)
    : context_(context), status_latest_(status_latest) {
    interval_.alpha = 0.999;
    interval_.beta = 0.001;
    rate_.alpha = 0.9999;
    rate_.beta = 0.0001;
    error_.alpha = 0.999;
    error_.beta = 0.001;
    // Non-blocking so that Start can drain it until empty. If it cannot be created the reader
    // still works, but notices a stop only when a sleep or poll runs out.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ResetTracking();
}

// The thread polls wake_fd_, so it has to be joined before the descriptor is closed.
GpsNmeaTimeReader::~GpsNmeaTimeReader() {
    Stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Sleeps up to ms but ends early on Stop, whose write leaves wake_fd_ readable. The result tells
// whether to carry on.
bool GpsNmeaTimeReader::WaitUnlessStopped(int ms) {
    if (!running()) return false;
    if (wake_fd_ < 0) {
        ::usleep(useconds_t(ms) * 1000);
        return running();
    }
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
    return running();
}

// Forgets the last stamp, so the next one is accepted without a sequence check, and has the
// prediction start from a new base. The history and latest stamp stay. Publishing at once lets the
// stamper see the cleared sequence error before another sentence arrives.
void GpsNmeaTimeReader::ResetTracking() {
    interval_.Reset(1.0, 1.0, 5);
    rate_.Reset(0.0, 0.0, 5);
    error_.Reset(1.0, 0.0, 10);
    rebase_ = true;
    last_stamp_ = 0;
    have_last_stamp_ = false;
    sequence_error_ = false;
    Publish();
}

// Everything is copied under one lock so that a snapshot cannot pair the latest stamp of one
// second with the history of another.
void GpsNmeaTimeReader::Publish() {
    std::lock_guard<std::mutex> lock(published_lock_);
    published_.latest_stamp = latest_stamp_.load(std::memory_order_relaxed);
    published_.latest_stamp_time = latest_stamp_time_;
    for (int i = 0; i < 4; ++i) published_.history[i] = history_[i];
    published_.rate = rate_;
    published_.sequence_error = sequence_error_;
}

// Gives up at once if a publication is under way, so the encoder thread is not held up. *out is
// then unchanged, and NmeaTimeSource goes on with its previous copy.
bool GpsNmeaTimeReader::Snapshot(GpsPublished* out) const {
    std::unique_lock<std::mutex> lock(published_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    *out = published_;
    return true;
}

void GpsNmeaTimeReader::Start() {
    if (running_.load()) return;
    if (thread_.joinable()) thread_.join();  // a thread that ended on its own
    // Takes out the wake-up left by an earlier Stop; otherwise each poll on the descriptor would
    // return immediately and the one-second retry would spin.
    if (wake_fd_ >= 0) {
        uint64_t drained = 0;
        while (::read(wake_fd_, &drained, sizeof drained) > 0) {
        }
    }
    // Has to come before the thread exists, as the tracking state has no lock. running_ is
    // likewise set first, or the new thread could find it false and leave.
    ResetTracking();
    running_.store(true, std::memory_order_release);
    thread_ = std::thread(&GpsNmeaTimeReader::ThreadFunction, this);
    const pthread_t handle = thread_.native_handle();
    LinuxThreadWaitForStartup(handle);
    if (context_ != nullptr) {
        // Only the low 32 processors of the mask are used; a mask of 0 leaves the affinity as it
        // is.
        const uint64_t mask = context_->cpu_mask & 0xFFFFFFFFull;
        if (mask != 0) {
            bool state = false;
            set_thread_affinity_mask(handle, mask, &state);
        }
        LinuxThreadSetPriority(handle, context_->thread_priority);
    }
}

// The flag is cleared before the wake-up is written, so the woken thread sees it. The device is
// closed after the join because the thread reads fd_ until then. Must be called from another
// thread, since a thread cannot join itself.
void GpsNmeaTimeReader::Stop() {
    running_.store(false, std::memory_order_release);
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    CloseDevice();
}

void GpsNmeaTimeReader::Report(const char* text) {
    if (context_ != nullptr) context_->PostMessage(kSeverityError, text);
    codec_log(context_, NimbrelLogger::kLevelError, text);
}

// Setting fd_ to -1 makes a second call do nothing, which Stop and the reopening paths rely on.
void GpsNmeaTimeReader::CloseDevice() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Compares with the values OpenDevice last took over. The name counts for a custom device alone,
// as the other paths do not depend on it.
bool GpsNmeaTimeReader::SettingsChanged() const {
    if (context_ == nullptr) return false;
    // The settings side writes these under the lock.
    std::lock_guard<std::mutex> lock(context_->gps_lock);
    if (context_->gps_device_selection != used_selection_ || context_->gps_baud_rate != used_baud_ ||
        context_->gps_clock_offset != used_offset_)
        return true;
    if (used_selection_ != kGpsCustomDevice) return false;
    return context_->gps_device_name != used_name_;
}

// Opens the time source named by the context's settings; retries every second
// while running. False when the reader was stopped before a source was open.
bool GpsNmeaTimeReader::OpenDevice() {
    CloseDevice();
    ResetTracking();
    bool failure_reported = false;
    char text[kMessageTextBytes];
    for (;;) {
        {
            // Read again on every attempt, so a corrected device or a switch to the system clock
            // takes effect during the retries. The lock is released before the open and the wait.
            std::lock_guard<std::mutex> lock(context_->gps_lock);
            used_selection_ = context_->gps_device_selection;
            used_baud_ = context_->gps_baud_rate;
            used_offset_ = clock_offset_ = context_->gps_clock_offset;
            used_name_ = context_->gps_device_name;
        }
        if (used_selection_ == kGpsSystemClock) {
            mode_ = 2;
            return true;
        }
        mode_ = 1;
        path_ = gps_device_path(used_selection_, used_name_);
        int error = 0;
        const char* reason = nullptr;
        // O_NONBLOCK keeps the open from waiting for a carrier and a read from stalling the loop;
        // O_NOCTTY keeps the line from becoming the controlling terminal.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = errno;
            reason = std::strerror(error);
        } else {
            // Only serial lines: a regular file or a FIFO would feed stale or
            // made-up time.
            struct stat info;
            if (::fstat(fd_, &info) != 0 || !S_ISCHR(info.st_mode)) {
                CloseDevice();
                error = ENODEV;
                reason = "not a character device";
            }
        }
        if (fd_ >= 0) break;
        if (!running()) return false;
        // One message per call, however many attempts follow.
        if (!failure_reported) {
            std::snprintf(text, sizeof text, "Failed to open NMEA device %s: error #%d (%s)", path_.c_str(), error,
                          reason);
            Report(text);
            failure_reported = true;
        }
        if (!WaitUnlessStopped(1000)) return false;
    }

    // Failing to read or set the line settings is logged but not fatal: the device is then read
    // with whatever settings it has.
    termios tty;
    if (::tcgetattr(fd_, &tty) != 0) {
        codec_logf(context_, NimbrelLogger::kLevelError, "Failed to get terminal settings: %d / %s", errno,
                   std::strerror(errno));
    } else {
        // Raw input: without line buffering the bytes arrive as they are received, which the burst
        // timing depends on, and CR and LF reach the parser untranslated. The line runs with 8
        // data bits, no parity, one stop bit and no flow control.
        tty.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
        tty.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CRTSCTS | CSIZE);
        tty.c_cflag |= CS8 | CREAD | CLOCAL;
        tty.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHONL);
        tty.c_cc[VTIME] = 20;
        tty.c_cc[VMIN] = 0;
        uint32_t speed = B9600;
        if (!gps_baud_speed(used_baud_, &speed)) {
            // Reported once for each refused rate, not at every reopen.
            if (refused_baud_ != used_baud_) {
                std::snprintf(text, sizeof text, "NMEA baud rate %d is not supported, the line runs at 9600 baud",
                              used_baud_);
                Report(text);
                refused_baud_ = used_baud_;
            }
            speed = B9600;
        }
        cfsetispeed(&tty, speed_t(speed));
        cfsetospeed(&tty, speed_t(speed));
        if (::tcsetattr(fd_, TCSANOW, &tty) != 0)
            codec_logf(context_, NimbrelLogger::kLevelError, "Failed to set terminal settings: %d / %s", errno,
                       std::strerror(errno));
    }
    codec_logf(context_, NimbrelLogger::kLevelInfo, "Successfully opened NMEA device %s", path_.c_str());
    return true;
}

void GpsNmeaTimeReader::ThreadFunction() {
    LinuxThreadAllowNice();  // registers the thread so its priority can be set
    Loop();
    LinuxThreadForget();
}

void GpsNmeaTimeReader::Loop() {
    if (context_ == nullptr || !OpenDevice()) return;
    uint8_t buffer[64];
    char text[kMessageTextBytes];
    int64_t last_data = monotonic_ns();
    while (running()) {
        if (mode_ == 1) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int polled = ::poll(p, wake_fd_ >= 0 ? 2 : 1, kPollMs);
            // Saved at once, because the calls that follow may change errno.
            const int poll_error = errno;
            if (!running()) break;
            const int64_t now = monotonic_ns();
            // Below, a positive got is a byte count, 0 the end of data, -1 an error and -2 nothing
            // to read for now.
            ssize_t got = -1;
            int error = 0;
            // Tests for any event, not just input, so that a hang-up or device error shows up
            // through the read.
            if (polled > 0 && p[0].revents != 0) {
                got = ::read(fd_, buffer, sizeof buffer);
                error = errno;
                if (got < 0 && (error == EAGAIN || error == EINTR)) got = -2;
                // A hang-up with nothing left to read ends the data.
                if (got < 0 && error == EIO) got = 0;
            } else {
                // A timeout or an interrupted poll is no error; it leads to a reopen only through
                // the silence limit.
                got = (polled < 0 && poll_error != EINTR) ? -1 : -2;
                error = poll_error;
            }
            if (got > 0) {
                last_data = now;
                silence_reported_ = false;
                // All bytes of one read share the same arrival time.
                FeedBytes(buffer, size_t(got), now);
            } else if (got == 0 || (got == -2 && now - last_data > kSilenceNs)) {
                // A receiver that stays silent is reopened every 2 s but
                // reported once, until it sends again.
                if (!silence_reported_) {
                    std::snprintf(text, sizeof text, "Unexpected EOF for NMEA device %s", path_.c_str());
                    Report(text);
                    silence_reported_ = true;
                }
                if (!OpenDevice()) return;
                // Restarted after the reopen, as OpenDevice may have retried for long and that
                // time would otherwise count as silence.
                last_data = monotonic_ns();
            } else if (got == -1) {
                std::snprintf(text, sizeof text, "Error reading NMEA device %s: #%d (%s)", path_.c_str(), error,
                              std::strerror(error));
                Report(text);
                if (!OpenDevice()) return;
                last_data = monotonic_ns();
            }
        } else {
            const int64_t now = monotonic_ns();
            // FeedBytes does this for a serial device; with the system clock no bytes arrive, so
            // the request is picked up here.
            if (reset_requested_.exchange(false, std::memory_order_acq_rel)) ResetTracking();
            // Asked about every millisecond, but true just once per second, when the value differs
            // from the one held in current_.
            if (CheckTimestamp(-1, &current_, now)) {
                burst_start_ = now;
                CheckSystemTimeOffset(now);
                StoreStamp(current_);
                Publish();
            }
            ::usleep(1000);
        }
        if (!running()) break;
        // Checked after each pass, so a changed setting is noticed at the latest after one poll
        // timeout.
        if (SettingsChanged()) {
            if (!OpenDevice()) return;
            last_data = monotonic_ns();
        }
    }
}

// Keeps its state between calls, so a sentence may be split over several reads at any byte.
void GpsNmeaTimeReader::FeedBytes(const uint8_t* bytes, size_t count, int64_t now_ns) {
    if (mode_ == 0) mode_ = 1;
    if (reset_requested_.exchange(false, std::memory_order_acq_rel)) ResetTracking();
    for (size_t i = 0; i < count; ++i) {
        const char c = char(bytes[i]);
        // Every "$" begins a sentence, also one that cuts a name short.
        if (c == '$') {
            // A sentence that ended without a line end belongs to its own
            // burst: it is evaluated before the next burst begins.
            if (body_length_ > 0) FinishSentence(now_ns);
            const int64_t gap = now_ns - last_sentence_start_;
            // A pause separates the bursts of two seconds: sentences 50 ms apart share a burst,
            // one that follows after 800 ms opens the next. The new burst may lock to any known
            // sentence type, and its first "$" sets the time taken as the burst's start.
            if (gap > (i == 0 ? 150000000 : 300000000)) {
                locked_ = false;
                burst_taken_ = false;
                burst_start_ = now_ns;
            }
            name_[0] = '$';
            name_length_ = 1;
            sentence_ = -1;
            body_length_ = 0;
            last_sentence_start_ = now_ns;
            in_name_ = true;
            continue;
        }
        if (in_name_) {
            if (name_length_ < 63) name_[name_length_++] = c;
        } else if (sentence_ >= 0 && (c == '\r' || c == '\n')) {
            // The line end: the sentence is evaluated at once, so its stamp
            // does not wait for the next sentence (with one sentence a
            // second, the next second's).
            if (body_length_ > 0) FinishSentence(now_ns);
            sentence_ = -1;
            body_length_ = 0;
        } else if (sentence_ >= 0) {
            // Keeps at most 63 characters, leaving index 63 for the terminating zero. The time
            // stands at the front of the body, so a long sentence loses nothing that is evaluated.
            if (body_length_ < 63)
                body_[body_length_++] = c;
            else
                body_[62] = c;
            // The checksum covers the whole body up to "*", however long.
            if (!star_seen_) {
                if (c == '*')
                    star_seen_ = true;
                else
                    checksum_ ^= uint8_t(c);
            } else if (checksum_digits_ < 2) {
                checksum_text_[checksum_digits_++] = c;
            }
        }
        // Runs in the same pass that stored the sixth character, so the next one already belongs
        // to the body.
        if (in_name_ && name_length_ == 6) {
            for (int s = 0; s < 12; ++s) {
                if (std::memcmp(name_, kSentenceNames[s], 6) != 0) continue;
                // The first known name of a burst fixes the type; other types are skipped until a
                // pause clears locked_.
                if (!locked_ || s == last_accepted_) {
                    sentence_ = s;
                    last_accepted_ = s;
                    locked_ = true;
                    checksum_ = 0;
                    // The checksum also covers the name without its "$", which was consumed before
                    // the sentence was recognised.
                    for (int k = 1; k < 6; ++k) checksum_ ^= uint8_t(kSentenceNames[s][k]);
                    star_seen_ = false;
                    checksum_digits_ = 0;
                }
                break;
            }
            in_name_ = false;
            name_length_ = 0;
        }
    }
}

// Whether a sentence body holds a time of day: ",hhmmss" with hours, minutes
// and seconds in range, followed by the fraction, the next field or the end.
bool GpsNmeaTimeReader::BodyHoldsTime() const {
    // A body that is too short fails at its terminating zero, which is no digit, before anything
    // behind it is read. For ",123519.00" the values are 12, 35 and 19. A leap second written as
    // 60 is refused.
    if (body_[0] != ',') return false;
    int v[3] = {};
    for (int k = 0; k < 6; ++k) {
        const char c = body_[1 + k];
        if (c < '0' || c > '9') return false;
        v[k / 2] = v[k / 2] * 10 + (c - '0');
    }
    const char after = body_[7];
    if (after != '.' && after != ',' && after != '*' && after != '\0') return false;
    return v[0] < 24 && v[1] < 60 && v[2] < 60;
}

void GpsNmeaTimeReader::FinishSentence(int64_t now_ns) {
    body_[body_length_ < 63 ? body_length_ : 63] = '\0';
    // Cleared at once so that a following line end or "$" does not evaluate the sentence again;
    // the text itself stays for BodyHoldsTime and CheckTimestamp.
    body_length_ = 0;
    // A checksum that is there must match; a sentence without one is taken.
    bool taken = true;
    if (star_seen_ && checksum_digits_ == 2) {
        // The digits "4" and "7" give 4 * 16 + 7 = 71, or 0x47; a character that is no hex digit
        // rejects the sentence.
        const int high = hex_value(checksum_text_[0]), low = hex_value(checksum_text_[1]);
        taken = high >= 0 && low >= 0 && uint8_t(high * 16 + low) == checksum_;
    }
    // One stamp per burst, from a sentence that holds a time: a broken or
    // garbled sentence is passed over as if it had not come, before lock as
    // after it, and does not count as the burst's sentence.
    if (!taken || burst_taken_ || !BodyHoldsTime()) return;
    burst_taken_ = true;
    // Comes before StoreStamp because it works out the second_start_ that is stored with the
    // stamp.
    CheckSystemTimeOffset(now_ns);
    if (CheckTimestamp(sentence_, &current_, now_ns)) StoreStamp(current_);
    Publish();
}

// Sets the record's second but not its start, which StoreStamp adds. False means there is no new
// stamp; a stamp out of sequence still returns true and is stored.
bool GpsNmeaTimeReader::CheckTimestamp(int index, GpsStampRecord* record, int64_t now_ns) {
    uint32_t value = 0;
    if (mode_ == 2) {
        const std::time_t t = std::time(nullptr);
        const int32_t s = int32_t(uint64_t(t) % kSecondsPerDay);
        // A clock that reads the same second or one second less is ignored, so a small step back
        // does not restart the second.
        if (s != system_second_ && (s + 1) % int32_t(kSecondsPerDay) != system_second_) {
            system_second_ = s;
            system_second_time_ = now_ns;
        }
        // The added day keeps the sum positive when the offset exceeds the time of day: second 10
        // with an offset of 18 gives 86392.
        const float v = float(system_second_) + float(kSecondsPerDay) - clock_offset_ +
                        float(double(now_ns - system_second_time_) * 1e-9);
        value = uint32_t(v) % kSecondsPerDay;
        if (record->valid && value == record->second) return false;
    } else {
        if (index < 0) return false;
        uint32_t digits = 0;
        // Starts behind the comma and stops at the fraction. 123519 becomes 19 + 60 * 35 + 3600 *
        // 12 = 45319.
        for (int i = 1; i < 63 && body_[i] >= '0' && body_[i] <= '9'; ++i) digits = digits * 10 + uint32_t(body_[i] - '0');
        value = (digits % 100 + 60 * (digits / 100 % 100) + 3600 * (digits / 10000)) % kSecondsPerDay;
    }
    record->valid = 1;
    record->second = value;
    // Midnight (second 0) is a stamp like any other: 0 -> 1 is checked too.
    if (have_last_stamp_ && value != (last_stamp_ + 1) % kSecondsPerDay) {
        codec_logf(context_, NimbrelLogger::kLevelWarning,
                   mode_ == 2 ? "Unexpected system lock timestamp received, previous %u, new %u"
                              : "Unexpected GPS timestamp received, previous %u, new %u",
                   last_stamp_, value);
        // The flag stays set until ResetTracking, so the stamper finds it in a later snapshot and
        // answers with a reset request. The prediction starts from a new base, as the old one no
        // longer fits the stamps.
        rebase_ = true;
        sequence_error_ = true;
    }
    last_stamp_ = value;
    have_last_stamp_ = true;
    return true;
}

// Estimates the start of the current second from the smoothed burst interval, since single bursts
// arrive with jitter. Relies on burst_start_ being set for this second and leaves second_start_
// unchanged while there is no rate estimate.
void GpsNmeaTimeReader::CheckSystemTimeOffset(int64_t now_ns) {
    const int64_t d = burst_start_ - previous_burst_start_;
    // A gap outside 0.5 to 1.5 s is no single second and would spoil the filters. No warning is
    // due while a new base is pending, as the previous burst may then be long past.
    if (d > 500000000 && d < 1500000000) {
        interval_.Update(double(d) * 1e-9);
        if (interval_.has_estimate()) rate_.Update(interval_.estimate());
    } else if (!rebase_) {
        codec_logf(context_, NimbrelLogger::kLevelWarning,
                   "System time offset detected, time difference is %f in NMEA time reader", double(d) * 1e-9);
    }
    previous_burst_start_ = burst_start_;
    if (!rate_.has_estimate()) return;
    const double r = rate_.estimate();
    if (!(r > 0.0)) return;
    double base = predicted_start_;
    if (rebase_) {
        rebase_ = false;
        // One second before now, so that the prediction below lands on now.
        base = double(now_ns) * 1e-9 - r;
    }
    const double predicted = base + r;
    const double error = double(burst_start_) * 1e-9 - predicted;
    // Uses the mean error from before this burst, so its own jitter does not enter: with a
    // prediction of 101.00, a mean error of 0.02 and a burst at 101.03 the second starts at
    // 101.02, and 0.03 goes to the filter.
    second_start_ = predicted + (error_.has_estimate() ? error_.estimate() : 0.0);
    error_.Update(error);
    predicted_start_ = predicted;
}

// Overwrites the oldest of four entries. Snapshots show the stamp after the next Publish, while
// the two atomics carry it at once.
void GpsNmeaTimeReader::StoreStamp(const GpsStampRecord& record) {
    GpsStampRecord stored = record;
    stored.second_start = second_start_;
    history_[history_write_] = stored;
    history_write_ = (history_write_ + 1) & 3;
    latest_stamp_.store(stored.second, std::memory_order_release);
    if (status_latest_ != nullptr) status_latest_->store(stored.second, std::memory_order_release);
    // The time of the burst's start, not of the sentence's end, so the length of the sentence does
    // not delay the stamper's first period.
    latest_stamp_time_ = burst_start_;
}

}  // namespace nimbrel
