/*
 * Puts the stream settings back to their starting values, slot by slot and then for the whole
 * stream, copying strings into the fixed arrays in place.
 */
#include "codec/nimbrel_stream_settings.h"

#include <cstring>

const char kStreamDefaultRistUrl[] = "rist://127.0.0.1:8854";

// encoder_enabled and host_log_sink are not touched and keep their values.
void NimbrelStreamSettings::SetDefaults() {
    for (int32_t n = 0; n < kStreamOutputs; n++) {
        enabled[n] = (n == 0) ? 1 : 0;
        ip[n][0] = '\0';
        interface_index[n] = 0;
        name[n][0] = '\0';
        port[n] = kStreamDefaultPort;
        multicast_ttl[n] = kStreamDefaultTtl;
        rist[n] = 0;
        std::memset(rist_url[n], 0, kStreamUrlBytes);
        std::memcpy(rist_url[n], kStreamDefaultRistUrl, sizeof(kStreamDefaultRistUrl));
        rist_mode[n] = kStreamDefaultRistMode;
    }
    version = 3;
    codec_sample_rate = 192000;
    gps_baud_rate = 9600;
    gps_stamping_delay = 0.05f;
}
