#include "codec/codec_side_data.h"

#include <atomic>
#include <chrono>

#include "codec/nimbrel_context.h"

namespace nimbrel {

static_assert(sizeof(InputRecord) == kRdsRecordFloats * sizeof(float), "records are read as rows of floats");

CodecSideData::CodecSideData(NimbrelContext* context)
    : context_(context), reader_(context, &latest_received_), source_(&reader_), stamper_(context, &source_) {
    for (RdsExtractor& e : rds_) e.Init(context);
}

CodecSideData::~CodecSideData() { reader_.Stop(); }

void CodecSideData::UpdateGps(bool stamping_on) {
    if (stamping_on && !reader_.running()) {
        stamper_.FullReset();
        reader_.Start();
    } else if (!stamping_on && reader_.running()) {
        reader_.Stop();
    }
}

bool CodecSideData::ComputeGpsStamp(uint32_t samples, float* position, uint32_t* stamp, double measured_rate) {
    if (context_ == nullptr || !reader_.running()) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The settings side stores the reception delay as it changes.
    const float delay = std::atomic_ref<float>(context_->gps_stamping_delay).load(std::memory_order_relaxed);
    return stamper_.Compute(samples, position, stamp, measured_rate, now, delay);
}

int32_t CodecSideData::ExtractRds(int stream, const InputRecord* records, uint32_t samples, uint32_t input_rate,
                                  uint8_t* out, size_t capacity, uint8_t* carried, float* power, bool extended) {
    *carried = 0;
    *power = 0.0f;
    if (stream < 0 || stream > 3 || input_rate == 0) return 0;
    RdsExtractor& e = rds_[stream];
    e.SetStep(1187.5f / float(input_rate));
    const size_t bytes = e.Process(&records[0].value[0], samples, stream, out, capacity, carried, extended);
    *power = e.power();
    return int32_t(bytes);
}

}  // namespace nimbrel
