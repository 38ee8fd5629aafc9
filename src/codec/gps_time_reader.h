// GPS time for the codec stream: a thread reads NMEA 0183 sentences from a
// serial GNSS receiver (or whole seconds from the system clock) and publishes
// the UTC second of the day with a smoothed estimate of the monotonic time at
// which that second began.
//
// Framing: sentences arrive in bursts, one burst per second; a burst begins
// with a sentence that follows the one before after more than 150 ms (300 ms
// within one read). The burst's first recognised sentence that holds a time
// gives its stamp, with the start of its own burst; it is evaluated at its
// line end (or, without one, before the next sentence), so the stamp does not
// depend on what the receiver sends after it. A sentence whose "*hh" checksum
// is present and wrong, or whose time field is no time of day, is passed over;
// one without a checksum is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace nimbrel {

struct NimbrelContext;

// Exponentially weighted mean: A = alpha*A + beta, B = alpha*B + beta*x after
// `skip` samples were ignored; the estimate B/A exists while A > 0.
struct SmoothingFilter {
    double alpha = 0.0, beta = 0.0, a = 0.0, b = 0.0;
    int32_t skip = 0;

    void Reset(double a0, double b0, int32_t skip0) {
        a = a0;
        b = b0;
        skip = skip0;
    }
    void Update(double x) {
        if (skip > 0) {
            --skip;
            return;
        }
        a = alpha * a + beta;
        b = alpha * b + beta * x;
    }
    bool has_estimate() const { return a > 0.0; }
    double estimate() const { return b / a; }
};

struct GpsStampRecord {
    uint8_t valid = 0;
    uint32_t second = 0;       // UTC second of the day
    double second_start = 0.0; // monotonic seconds
};

// What the stamp logic reads of the reader, published by the reader thread
// as one whole (so a reader on another thread never sees a half-written
// record).
struct GpsPublished {
    uint32_t latest_stamp = 0;
    int64_t latest_stamp_time = 0;  // monotonic ns, 0 before the first stamp
    GpsStampRecord history[4];
    SmoothingFilter rate;
    bool sequence_error = false;
};

// Device selection values of the GPS device setting.
constexpr int32_t kGpsSystemClock = -2;
constexpr int32_t kGpsCustomDevice = -1;

// The path a device selection opens ("" for the system clock; `name` for -1).
std::string gps_device_path(int32_t selection, const std::string& name);

// True when the baud rate has a terminal speed; *speed receives it.
bool gps_baud_speed(int32_t baud, uint32_t* speed);

class GpsNmeaTimeReader {
public:
    // status_latest (optional) receives every new stamp.
    GpsNmeaTimeReader(NimbrelContext* context, std::atomic<uint32_t>* status_latest);
    virtual ~GpsNmeaTimeReader();
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    // Starts and stops the reader thread. Stop wakes the thread out of any
    // wait (device poll, open retry, clock poll) and returns at once,
    // whatever the device does.
    void Start();
    void Stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // The framer: bytes read from the device at monotonic time now_ns. Used
    // by the thread; open for tests and fuzzing (mode NMEA is assumed).
    void FeedBytes(const uint8_t* bytes, size_t count, int64_t now_ns);
    // Restarts filters, prediction and sequence check as a (re)open does.
    // ResetTracking runs on the reader's own thread (or before Start);
    // another thread asks for it with RequestReset, and the reader thread
    // carries it out before it next touches the filters.
    void ResetTracking();
    void RequestReset() { reset_requested_.store(true, std::memory_order_release); }

    // What the stamp logic reads, from another thread: a copy of the last
    // publication. Never waits: false (out untouched) while the reader
    // thread is publishing.
    bool Snapshot(GpsPublished* out) const;

    // The same fields directly, for the reader's own thread (and tests
    // that feed it, or once it stopped).
    uint32_t latest_stamp() const { return latest_stamp_.load(std::memory_order_acquire); }
    int64_t latest_stamp_time() const { return latest_stamp_time_; }
    const GpsStampRecord& history(int i) const { return history_[i & 3]; }
    bool sequence_error() const { return sequence_error_; }
    const SmoothingFilter& rate_filter() const { return rate_; }
    double second_start() const { return second_start_; }
    int32_t mode() const { return mode_; }

private:
    void ThreadFunction();
    void Loop();
    bool OpenDevice();
    void CloseDevice();
    bool CheckTimestamp(int index, GpsStampRecord* record, int64_t now_ns);
    void CheckSystemTimeOffset(int64_t now_ns);
    void StoreStamp(const GpsStampRecord& record);
    bool SettingsChanged() const;
    void FinishSentence(int64_t now_ns);
    bool BodyHoldsTime() const;
    void Publish();
    void Report(const char* text);
    // Sleeps up to ms milliseconds; false when Stop woke it.
    bool WaitUnlessStopped(int ms);

    NimbrelContext* context_;
    std::atomic<uint32_t>* status_latest_;
    std::atomic<bool> running_{false};
    std::atomic<bool> reset_requested_{false};
    std::thread thread_;
    mutable std::mutex published_lock_;
    GpsPublished published_;
    int wake_fd_ = -1;  // Stop writes it; every wait of the thread polls it
    int32_t refused_baud_ = 0;
    bool silence_reported_ = false;  // "Unexpected EOF" once per silence  // a rate without a terminal speed is reported once

    SmoothingFilter interval_, rate_, error_;
    int fd_ = -1;
    bool rebase_ = true;
    int64_t latest_stamp_time_ = 0;
    std::atomic<uint32_t> latest_stamp_{0};
    int64_t burst_start_ = 0;
    int64_t previous_burst_start_ = 0;
    double second_start_ = 0.0;
    double predicted_start_ = 0.0;
    GpsStampRecord history_[4];
    int history_write_ = 0;
    GpsStampRecord current_;
    uint32_t last_stamp_ = 0;
    bool have_last_stamp_ = false;
    bool sequence_error_ = false;
    int32_t mode_ = 0;
    int32_t system_second_ = -1;
    int64_t system_second_time_ = 0;
    float clock_offset_ = 0.0f;

    // Settings in use since the last open.
    int32_t used_selection_ = 0;
    int32_t used_baud_ = 0;
    float used_offset_ = 0.0f;
    std::string used_name_;
    std::string path_;

    // Framer state.
    bool in_name_ = false;
    char name_[64] = {};
    int name_length_ = 0;
    int sentence_ = -1;
    int last_accepted_ = -1;
    bool locked_ = false;
    bool burst_taken_ = false;  // the burst has given its stamp
    char body_[64] = {};
    int body_length_ = 0;
    int64_t last_sentence_start_ = 0;
    uint8_t checksum_ = 0;  // XOR of the characters between "$" and "*"
    bool star_seen_ = false;
    int checksum_digits_ = 0;
    char checksum_text_[2] = {};
};

}  // namespace nimbrel
