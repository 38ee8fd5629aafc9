#include "codec/codec_side_data.h"

#include <chrono>

#include "codec/nimbrel_context.h"

namespace nimbrel {

CodecSideData::CodecSideData(NimbrelContext* context)
    : context_(context), reader_(context, &latest_received_), source_(&reader_), stamper_(context, &source_) {}

CodecSideData::~CodecSideData() { StopGps(); }

void CodecSideData::StartGps() {
    reader_.Start();
    // The stamper belongs to the encoder thread: it restarts at its next call.
    stamper_reset_.store(true, std::memory_order_release);
}

void CodecSideData::StopGps() { reader_.Stop(); }

bool CodecSideData::ComputeGpsStamp(uint32_t samples, float* position, uint32_t* stamp, double measured_rate) {
    if (context_ == nullptr || !context_->gps_stamping_on || !reader_.running()) return false;
    if (stamper_reset_.exchange(false, std::memory_order_acq_rel)) stamper_.FullReset();
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return stamper_.Compute(samples, position, stamp, measured_rate, now, context_->gps_stamping_delay);
}

}  // namespace nimbrel
