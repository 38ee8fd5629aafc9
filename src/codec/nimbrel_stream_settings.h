// Settings of the codec stream: the coding parameters and 100 output slots.
#pragma once

#include <cstdint>
#include <memory>

namespace NimbrelLogger {
class LogSink;
}

constexpr int32_t kStreamOutputs = 100;
constexpr int32_t kStreamTextBytes = 65;     // 64 characters and the terminator
constexpr int32_t kStreamUrlBytes = 129;     // 128 characters and the terminator
constexpr int32_t kStreamDefaultPort = 8854;
constexpr int32_t kStreamDefaultTtl = 1;
constexpr int32_t kStreamDefaultRistMode = 21;
extern const char kStreamDefaultRistUrl[];   // "rist://127.0.0.1:8854"

// The output slots are held as parallel arrays indexed by slot number.
struct NimbrelStreamSettings {
    uint8_t encoder_enabled = 0;
    int32_t version = 0;
    uint8_t enabled[kStreamOutputs] = {};
    char ip[kStreamOutputs][kStreamTextBytes] = {};
    int32_t interface_index[kStreamOutputs] = {};
    char name[kStreamOutputs][kStreamTextBytes] = {};
    int32_t port[kStreamOutputs] = {};
    int32_t multicast_ttl[kStreamOutputs] = {};
    uint8_t rist[kStreamOutputs] = {};
    char rist_url[kStreamOutputs][kStreamUrlBytes] = {};
    int32_t rist_mode[kStreamOutputs] = {};
    int32_t codec_sample_rate = 0;
    int32_t gps_baud_rate = 0;
    float gps_stamping_delay = 0.0f;  // s
    // The host's log sink, appended by the codec logger as its last sink.
    std::shared_ptr<NimbrelLogger::LogSink> host_log_sink;

    // Every slot: disabled (slot 0 enabled), no address or name, interface 0,
    // port 8854, TTL 1, no RIST, RIST mode 21, URL "rist://127.0.0.1:8854";
    // version 3; codec sample rate 192,000; 9,600 baud; stamping delay 0.05.
    void SetDefaults();
};
