// The packet writer's side data from the codec's services: the GPS stamp of
// each packet from the NMEA time reader and the stamper. RDS bytes are not
// extracted here yet (the default gives none).
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/gps_stamper.h"
#include "codec/gps_time_reader.h"
#include "codec/packet_encoder.h"

namespace nimbrel {

class CodecSideData : public PacketSideData {
public:
    explicit CodecSideData(NimbrelContext* context);
    ~CodecSideData() override;

    // Starts and stops the GPS reader thread. Not on the encoder thread:
    // starting waits for the new thread. Starting resets the stamper.
    void StartGps();
    void StopGps();

    // On the encoder thread, once per packet; never waits for the reader.
    // measured_rate is the encoder's estimate of input samples per second.
    bool ComputeGpsStamp(uint32_t samples, float* position, uint32_t* stamp, double measured_rate) override;

    const GpsStampStatus& stamp_status() const { return stamper_.status(); }
    uint32_t latest_received() const { return latest_received_.load(std::memory_order_acquire); }

private:
    NimbrelContext* context_;
    std::atomic<uint32_t> latest_received_{0};
    GpsNmeaTimeReader reader_;
    NmeaTimeSource source_;
    GpsStamper stamper_;
    std::atomic<bool> stamper_reset_{false};
};

}  // namespace nimbrel
