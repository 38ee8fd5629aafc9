// Fuzz target: bytes from a GNSS receiver through the NMEA sentence framer.
// Byte 0 sets the time step between reads (so bursts begin and end), byte 1
// the read size; the rest is the device output. The stamps the framer stores
// must be seconds of a day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/gps_time_reader.h"
#include "codec/nimbrel_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int64_t step = int64_t(data[0]) * 10000000;  // 0 to 2.55 s
    const size_t read_size = size_t(data[1] % 64) + 1;
    nimbrel::NimbrelContext context;
    nimbrel::GpsNmeaTimeReader reader(&context, nullptr);
    int64_t now = 0;
    for (size_t at = 2; at < size; at += read_size, now += step) {
        const size_t n = (size - at < read_size) ? size - at : read_size;
        reader.FeedBytes(data + at, n, now);
        if (reader.latest_stamp() >= 86400) std::abort();
    }
    for (int i = 0; i < 4; ++i)
        if (reader.history(i).valid && reader.history(i).second >= 86400) std::abort();
    return 0;
}
