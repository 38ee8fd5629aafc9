// The packet writer's side data from the codec's services: the GPS stamp of
// each packet from the NMEA time reader and the stamper, and the RDS sections
// of the four RDS streams from their extractors. Everything here runs on the
// encoder thread except the reader's own thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/gps_stamper.h"
#include "codec/gps_time_reader.h"
#include "codec/packet_encoder.h"
#include "codec/rds_extractor.h"

namespace nimbrel {

// The stamper's state as the status page shows it, published for any thread.
struct GpsPulseSnapshot {
    int32_t state = 0;              // the stamper's state: 1 locked (its stamps are sent)
    uint8_t synchronised = 0;
    uint8_t has_time_stamps = 0;    // the time source gave a second within the last 2 s
    uint32_t pulse_second = 0;      // the second of the day stamped last
    uint32_t stamp_second = 0;      // the second the time source gave last
    float mean_offset = 0.0f;       // seconds
    float sample_rate = 0.0f;
};

class CodecSideData : public PacketSideData {
public:
    explicit CodecSideData(NimbrelContext* context);
    ~CodecSideData() override;

    // Starts the reader (and restarts the stamper) when stamping is switched
    // on, stops it when it is switched off. Neither waits for the device:
    // the reader opens and reads it on its own thread, and stopping wakes it
    // at once.
    void UpdateGps(bool stamping_on) override;

    // Once per packet; never waits for the reader.
    bool ComputeGpsStamp(uint32_t samples, float* position, uint32_t* stamp, double measured_rate) override;

    int32_t ExtractRds(int stream, const InputRecord* records, uint32_t samples, uint32_t input_rate, uint8_t* out,
                       size_t capacity, uint8_t* carried, float* power, bool extended) override;

    const GpsStampStatus& stamp_status() const { return stamper_.status(); }
    // The last publication of the stamper's state (any thread).
    GpsPulseSnapshot pulse() const;
    // Publishes a state: the encoder thread after each stamp computation,
    // and a stop of stamping (state 0).
    void PublishPulse(const GpsStampStatus& status, bool has_time_stamps);
    uint32_t latest_received() const { return latest_received_.load(std::memory_order_acquire); }
    bool gps_running() const { return reader_.running(); }
    const RdsExtractor& rds_extractor(int stream) const { return rds_[stream & 3]; }

private:
    NimbrelContext* context_;
    std::atomic<uint32_t> latest_received_{0};
    GpsNmeaTimeReader reader_;
    NmeaTimeSource source_;
    GpsStamper stamper_;
    RdsExtractor rds_[4];
    std::atomic<int32_t> pulse_state_{0};
    std::atomic<uint8_t> pulse_synchronised_{0};
    std::atomic<uint8_t> pulse_has_stamps_{0};
    std::atomic<uint32_t> pulse_second_{0};
    std::atomic<float> pulse_mean_offset_{0.0f};
    std::atomic<float> pulse_sample_rate_{0.0f};
};

}  // namespace nimbrel
