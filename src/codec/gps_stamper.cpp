/*
 * Counts the encoder's samples against a predicted second length and picks out the packet in which
 * the count runs past that period. Compute refreshes the time source, compares its latest stamp
 * with the expected second, matches stamps sent earlier with history entries that have arrived
 * since, and then handles the second that begins now. The matches feed eight offset filters and
 * correct the period, first by single offsets while locking, then by the filters' mean. FullReset
 * drops this state and has the source start over as well.
 */
#include "codec/gps_stamper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"

namespace nimbrel {

namespace {
constexpr uint32_t kSecondsPerDay = 86400;
constexpr double kMaximumCorrection = 1.0 / 19000.0;  // seconds per second
}  // namespace

GpsStamper::GpsStamper(NimbrelContext* context, GpsTimeSource* source) : context_(context), source_(source) {
    for (int k = 0; k < 8; ++k) {
        // The weight of a new offset doubles from filter to filter, from 0.001 to 0.128, with
        // alpha the remainder to 1.
        offsets_[k].beta = 0.001 * double(1 << k);
        offsets_[k].alpha = 1.0 - offsets_[k].beta;
    }
    FullReset();
}

// An expected_ of 0 afterwards stands for "no second expected", by which Compute tells a fresh
// start from a lost lock. status_ and history_read_ keep their values.
void GpsStamper::FullReset(int32_t last_far_stamp) {
    restart_ = true;
    expected_ = last_seen_ = 0;
    count_ = period_ = 0.0;
    matched_ = 0;
    gain_ = 1.0;
    for (PendingStamp& p : pending_) p.valid = false;
    pending_write_ = 0;
    for (SmoothingFilter& f : offsets_) f.Reset(0.0, 0.0, 6);
    last_far_stamp_ = last_far_stamp;
    for (GpsStampRecord& u : used_) u.valid = 0;
    if (source_ != nullptr) source_->RequestReset();
}

// The offset is in seconds (a second start less the send time), as the mean
// offset that steers the period is; beyond 10 s it is no pulse of this second.
void GpsStamper::TrackPulseOffset(double offset) {
    // The negated comparison also refuses NaN, which is then logged as 4000000000.
    if (!(std::fabs(offset) <= 10.0)) {
        const double magnitude = std::fabs(offset);
        codec_logf(context_, NimbrelLogger::kLevelWarning, "Large pulse offset: %u, ignoring pulse",
                   magnitude < 4e9 ? unsigned(magnitude) : 4000000000u);
        return;
    }
    for (SmoothingFilter& f : offsets_) f.Update(offset);
}

double GpsStamper::MeanOffset() const {
    double sum = 0.0;
    // Filters without an estimate add nothing but still count in the divisor: four filters at
    // 0.010 s and four empty ones give 0.005 s.
    for (const SmoothingFilter& f : offsets_)
        if (f.has_estimate()) sum += f.estimate();
    return sum / 8.0;
}

// Looks for the second at the read position, the next two and the previous
// one; a match moves the read position there and is marked used.
bool GpsStamper::FindInHistory(uint32_t second, GpsStampRecord* found) {
    for (int step = 0; step < 4; ++step) {  // 3 is the previous entry
        const int i = (history_read_ + step) & 3;
        const GpsStampRecord entry = source_->History(i);
        if (!entry.valid || entry.second != second) continue;
        const GpsStampRecord& used = used_[i];
        // The slot index alone does not identify an entry because the source reuses its slots.
        if (used.valid && used.second == entry.second && used.second_start == entry.second_start) continue;
        used_[i] = entry;
        history_read_ = i;
        *found = entry;
        return true;
    }
    return false;
}

void GpsStamper::CountMatch(double offset, double R, double r) {
    TrackPulseOffset(offset);
    // Tested before the increment, so matches 8 to 31 pull the period directly, with a weight
    // falling by a tenth each time. At 48000 samples per second, r = 1, offset 0 and gain 1, a
    // period of 48010 becomes (48010 + 48000) / 2 = 48005. A positive offset, a second later than
    // its stamp, lengthens the period.
    if (matched_ >= 7 && matched_ <= 30) {
        period_ = (period_ + gain_ * R * (offset + r)) / (1.0 + gain_);
        gain_ *= 0.9;
    }
    ++matched_;
}

bool GpsStamper::Compute(uint32_t n, float* position, uint32_t* stamp, double R, int64_t now_ns, float delay_s) {
    double r = 0.0;
    source_->Refresh();
    const int64_t latest_time = source_->LatestStampTime();
    // The negated comparisons refuse NaN too; without a usable rate or a first stamp there is
    // nothing to count towards.
    if (!(R > 0.0) || !source_->RateEstimate(&r) || !(r > 0.0) || latest_time == 0) {
        status_.synchronised = 0;
        status_.state = 0;
        Publish();
        return false;
    }
    const int64_t delay_ms = int64_t(delay_s * 1000.0f);
    const double before = count_;
    count_ += n;
    if (restart_) {
        restart_ = false;
        const int64_t mean_second_ms = int64_t(r * 1000.0);
        // The first period runs from this packet's first sample to one mean second after the
        // latest burst: a burst 0.3 s old, no delay and 48000 samples per second give 0.7 s, or
        // 33600 samples.
        period_ = before + R * double(latest_time - delay_ms * 1000000 + mean_second_ms * 1000000 - now_ns) * 1e-9;
    }
    // At count == period the second begins with the next packet's first sample.
    if (count_ <= period_) return false;
    if (source_->SequenceError()) {
        FullReset();
        status_ = GpsStampStatus{0, 0, 0, 0.0f, 0.0f, status_.publications};
        return false;
    }

    const uint32_t L = source_->LatestStamp();
    // Taken in 64 bits, as the unsigned stamps would wrap when the latest is the smaller one.
    const uint32_t d = uint32_t(std::llabs(int64_t(L) - int64_t(expected_)));
    bool resync = false;
    if (d == kSecondsPerDay - 1) {
        // midnight: in step
    } else if (d <= 60) {
        // An unchanged latest stamp is tolerated up to 60 seconds behind, so a few missing
        // sentences do not end the lock.
        if (!(d < 2 || L == last_seen_)) {
            if (expected_ != 0) {
                codec_logf(context_, NimbrelLogger::kLevelError, "GPS pulses out of sync, expected %u, received %u",
                           expected_, L);
                FullReset();
                return false;
            }
            resync = true;
        }
    } else if (expected_ != 0) {
        // A source still showing the stamp that caused the last far reset is ignored without
        // another message or reset.
        if (int64_t(L) == last_far_stamp_) return false;
        codec_logf(context_, NimbrelLogger::kLevelError,
                   "GPS pulse: expected %u, received %u, offset more than 60 seconds - switching off until good "
                   "pulses arrive again",
                   expected_, L);
        FullReset(int32_t(L));
        return false;
    } else if (L != last_seen_) {
        resync = true;
    }
    status_.synchronised = 1;
    if (resync) {
        status_.state = 0;
        // The second starting now is the latest stamp's own if that burst is at most half a second
        // old, else the next: 86399 received 0.9 s ago gives 0.
        expected_ = (now_ns - latest_time > 500000000) ? (L + 1) % kSecondsPerDay : L;
        for (PendingStamp& p : pending_) p.valid = false;
        for (SmoothingFilter& f : offsets_) f.Reset(0.0, 0.0, 5);
    } else {
        status_.state = matched_ < 20 ? 2 : (matched_ < 32 ? 4 : 1);
    }
    last_seen_ = L;

    const double delay = double(delay_ms) / 1000.0;
    // Starts at the slot after the last one written, so the oldest pending stamp is matched first.
    for (uint32_t k = 1; k <= 4; ++k) {
        PendingStamp& p = pending_[(pending_write_ + k) & 3];
        GpsStampRecord entry;
        if (!p.valid || !FindInHistory(p.stamp, &entry)) continue;
        const double offset = entry.second_start - delay - p.send_time;
        CountMatch(offset, R, r);
        codec_logf(context_, NimbrelLogger::kLevelDebug, "Already sent but seen now %f %u", offset, p.stamp);
        p.valid = false;
    }

    // A match above may have moved the period: the second then begins in a
    // later packet (nothing is stamped now), or began in an earlier one (it
    // is stamped at this packet's first sample), so the position stays
    // inside the packet.
    if (count_ <= period_) return false;
    *position = std::min(float(std::max(0.0, double(n) + period_ - count_)), std::nextafter(float(n), 0.0f));
    // Carries the samples past the second's start into the next period: with n = 1024, count 48100
    // and period 48000 the position is 924 and 100 samples remain.
    count_ -= period_;
    const double m = MeanOffset();
    status_.mean_offset = float(m);
    status_.sample_rate = float(R);
    // Covers the match counts at which CountMatch leaves the period alone. A mean offset of 10 ms
    // at 48000 samples per second adds 1.2 samples; from about 21 ms on the limit of some 2.5
    // samples holds.
    if (matched_ < 8 || matched_ > 31) {
        const double limit = R * kMaximumCorrection;
        period_ = R * r + std::clamp(0.0025 * R * m, -limit, limit);
    }

    GpsStampRecord entry;
    if (FindInHistory(expected_, &entry)) {
        CountMatch(entry.second_start - delay - double(now_ns) * 1e-9, R, r);
        codec_logf(context_, NimbrelLogger::kLevelDebug, "Sending out stamp that's already received through NMEA %u %u",
                   expected_, L);
    } else {
        // Overwrites the oldest of four slots, so a stamp still unmatched by then is given up.
        pending_write_ = (pending_write_ + 1) & 3;
        pending_[pending_write_] = PendingStamp{expected_, double(now_ns) * 1e-9, true};
        codec_logf(context_, NimbrelLogger::kLevelDebug, "Sending out stamp that's not yet arrived %u, next expected %u",
                   expected_, (expected_ + 1) % kSecondsPerDay);
    }
    *stamp = expected_;
    expected_ = (expected_ + 1) % kSecondsPerDay;
    status_.last_sent = *stamp;
    codec_logf(context_, NimbrelLogger::kLevelDebug, "Stamped code %u, latest received %u", *stamp, L);
    Publish();
    // The position and stamp are filled in before lock too; the result alone says whether they may
    // be sent.
    return matched_ > 32;
}

}  // namespace nimbrel
