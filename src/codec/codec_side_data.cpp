/*
 * Supplies packets with GPS stamps and RDS bytes, and lets other threads read the GPS state.
 * UpdateGps starts or stops the time reader; while it runs, ComputeGpsStamp puts one clock reading
 * through the stamper and copies the resulting status into atomics, from which pulse() builds its
 * snapshot without touching the stamper. ExtractRds works apart from this, with one extractor per
 * stream so that their states do not mix.
 */
#include "codec/codec_side_data.h"

#include <atomic>
#include <chrono>

#include "codec/nimbrel_context.h"

namespace nimbrel {

// ExtractRds passes on a pointer to the first float of the first record, so padding or an added
// field would shift every later record.
static_assert(sizeof(InputRecord) == kRdsRecordFloats * sizeof(float), "records are read as rows of floats");

// Each service takes the address of a member declared before it, so the declaration order in the
// class matters.
CodecSideData::CodecSideData(NimbrelContext* context)
    : context_(context), reader_(context, &latest_received_), source_(&reader_), stamper_(context, &source_) {
    for (RdsExtractor& e : rds_) e.Init(context);
}

CodecSideData::~CodecSideData() { reader_.Stop(); }

void CodecSideData::UpdateGps(bool stamping_on) {
    if (stamping_on && !reader_.running()) {
        // Reset before the start, so that a new run does not continue from the stamper state of
        // the last one.
        stamper_.FullReset();
        reader_.Start();
    } else if (!stamping_on && reader_.running()) {
        reader_.Stop();
        PublishPulse(GpsStampStatus{}, false);
    }
}

bool CodecSideData::ComputeGpsStamp(uint32_t samples, float* position, uint32_t* stamp, double measured_rate) {
    if (context_ == nullptr || !reader_.running()) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The settings side stores the reception delay as it changes.
    const float delay = std::atomic_ref<float>(context_->gps_stamping_delay).load(std::memory_order_relaxed);
    const bool sent = stamper_.Compute(samples, position, stamp, measured_rate, now, delay);
    // The source was refreshed by the computation: its latest second is fresh.
    const int64_t latest = source_.LatestStampTime();
    // Times are in nanoseconds and 0 means no second yet: a second received 1.5 s ago counts as
    // fresh, one exactly 2 s old does not.
    PublishPulse(stamper_.status(), latest != 0 && now - latest < 2000000000);
    return sent;
}

// The state is stored last with release and pulse() loads it first with acquire, so a reader that
// sees a state also sees fields at least as new as it.
void CodecSideData::PublishPulse(const GpsStampStatus& status, bool has_time_stamps) {
    pulse_synchronised_.store(status.synchronised, std::memory_order_relaxed);
    pulse_has_stamps_.store(has_time_stamps ? 1 : 0, std::memory_order_relaxed);
    pulse_second_.store(status.last_sent, std::memory_order_relaxed);
    pulse_mean_offset_.store(status.mean_offset, std::memory_order_relaxed);
    pulse_sample_rate_.store(status.sample_rate, std::memory_order_relaxed);
    pulse_state_.store(status.state, std::memory_order_release);
}

GpsPulseSnapshot CodecSideData::pulse() const {
    GpsPulseSnapshot p;
    p.state = pulse_state_.load(std::memory_order_acquire);
    p.synchronised = pulse_synchronised_.load(std::memory_order_relaxed);
    p.has_time_stamps = pulse_has_stamps_.load(std::memory_order_relaxed);
    p.pulse_second = pulse_second_.load(std::memory_order_relaxed);
    p.stamp_second = latest_received();
    p.mean_offset = pulse_mean_offset_.load(std::memory_order_relaxed);
    p.sample_rate = pulse_sample_rate_.load(std::memory_order_relaxed);
    return p;
}

int32_t CodecSideData::ExtractRds(int stream, const InputRecord* records, uint32_t samples, uint32_t input_rate,
                                  uint8_t* out, size_t capacity, uint8_t* carried, float* power, bool extended) {
    *carried = 0;
    *power = 0.0f;
    if (stream < 0 || stream > 3 || input_rate == 0) return 0;
    RdsExtractor& e = rds_[stream];
    // The step is RDS bits per sample: at 192,000 Hz it is about 0.00618, or some 161.7 samples
    // per bit. Setting it on each call lets a changed input rate take effect at once.
    e.SetStep(1187.5f / float(input_rate));
    const size_t bytes = e.Process(&records[0].value[0], samples, stream, out, capacity, carried, extended);
    *power = e.power();
    return int32_t(bytes);
}

}  // namespace nimbrel
