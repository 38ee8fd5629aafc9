// GPS time stamps of packets: decides, packet by packet, whether the next
// whole GPS second begins within the packet's samples, at which sample, which
// second of the day it is, and whether the stamper is locked well enough for
// the stamp to be sent. Runs on the encoder thread once per packet.
//
// The stamper places the first stamp one mean second after the burst of the
// latest NMEA stamp, then counts samples; every sent stamp is matched with
// the NMEA second when it arrives, and the measured offsets steer the stamp
// period. Stamps go out once more than 32 were matched since the last restart.
#pragma once

#include <cstdint>

#include "codec/gps_time_reader.h"

namespace nimbrel {

struct NimbrelContext;

// What the stamper reads from the time source; the NMEA reader provides it,
// tests provide a fake.
class GpsTimeSource {
public:
    virtual ~GpsTimeSource() = default;
    // Takes what the source published since the last call (once per packet,
    // before the reads below); never waits.
    virtual void Refresh() {}
    virtual uint32_t LatestStamp() const = 0;
    virtual int64_t LatestStampTime() const = 0;  // monotonic ns, 0 before the first stamp
    virtual GpsStampRecord History(int index) const = 0;
    virtual bool SequenceError() const = 0;
    virtual bool RateEstimate(double* seconds_per_second) const = 0;
    // Restarts the source's filters, prediction and sequence check.
    virtual void RequestReset() = 0;
};

// The NMEA reader as the stamper's time source: the reads come from the
// reader's last publication, taken once per packet.
class NmeaTimeSource : public GpsTimeSource {
public:
    explicit NmeaTimeSource(GpsNmeaTimeReader* reader) : reader_(reader) {}
    void Refresh() override { reader_->Snapshot(&seen_); }
    uint32_t LatestStamp() const override { return seen_.latest_stamp; }
    int64_t LatestStampTime() const override { return seen_.latest_stamp_time; }
    GpsStampRecord History(int index) const override { return seen_.history[index & 3]; }
    bool SequenceError() const override { return seen_.sequence_error; }
    bool RateEstimate(double* r) const override {
        if (!seen_.rate.has_estimate()) return false;
        *r = seen_.rate.estimate();
        return true;
    }
    void RequestReset() override { reader_->RequestReset(); }

private:
    GpsNmeaTimeReader* reader_;
    GpsPublished seen_;
};

struct GpsStampStatus {
    uint8_t synchronised = 0;
    int32_t state = 0;  // 0 resynchronising, 2 fewer than 20 matches, 4 20 to 31, 1 locked
    uint32_t last_sent = 0;
    float mean_offset = 0.0f;  // seconds
    float sample_rate = 0.0f;
    uint32_t publications = 0;  // raised with every publication
};

struct PendingStamp {
    uint32_t stamp = 0;
    double send_time = 0.0;  // monotonic seconds
    bool valid = false;
};

class GpsStamper {
public:
    GpsStamper(NimbrelContext* context, GpsTimeSource* source);

    // n samples in this packet, R the input samples per second, now_ns the
    // monotonic time; delay_s the reception delay of the receiver. True when
    // the packet carries a stamp that may be sent: *position (0 <= position
    // < n) is where the stamped second begins, *stamp the second of the day.
    bool Compute(uint32_t n, float* position, uint32_t* stamp, double R, int64_t now_ns, float delay_s);

    // Starts afresh (stamping switched on or reset); also resets the source.
    void FullReset(int32_t last_far_stamp = -1);

    // One measured offset (seconds) into the offset filters; beyond 10 s dropped.
    void TrackPulseOffset(double offset);
    double MeanOffset() const;

    const GpsStampStatus& status() const { return status_; }
    int32_t matched() const { return matched_; }

private:
    bool FindInHistory(uint32_t second, GpsStampRecord* found);
    void CountMatch(double offset, double R, double r);
    void Publish() { ++status_.publications; }

    NimbrelContext* context_;
    GpsTimeSource* source_;
    bool restart_ = true;
    double period_ = 0.0;
    double count_ = 0.0;
    uint32_t expected_ = 0;
    uint32_t last_seen_ = 0;
    SmoothingFilter offsets_[8];
    PendingStamp pending_[4];
    uint32_t pending_write_ = 0;
    int32_t matched_ = 0;
    double gain_ = 1.0;
    int32_t last_far_stamp_ = -1;
    GpsStampStatus status_;
    int history_read_ = 0;
    // History entries already matched (second and second start identify one).
    GpsStampRecord used_[4];
};

}  // namespace nimbrel
