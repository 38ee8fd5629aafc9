// Settings and services one codec instance shares between its parts: the
// channel encoders, the packet writer and the redundancy encoder read their
// settings here, and everything logs through the logger held here.
//
// The settings side writes the plain fields at any time without a lock; the
// encoder thread reads each once per use, so a change takes effect at the next
// packet (or the next reset packet for the fields read there).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace NimbrelLogger {
class Logger;
}

namespace nimbrel {

// Status messages for the status page: severity 0 information, 1 warning,
// 2 error, 3 critical; kMessageFree marks a free slot.
constexpr int32_t kMessageInfo = 0;
constexpr int32_t kMessageFree = 4;
constexpr int kMessageSlots = 16;
constexpr int kMessageTextBytes = 256;

struct StatusMessage {
    std::atomic<int32_t> severity{kMessageFree};
    int64_t time_ns = 0;  // wall clock
    char text[kMessageTextBytes] = {};
};

struct NimbrelContext {
    // Logger of the codec side (not owned; none means no logging).
    NimbrelLogger::Logger* logger = nullptr;

    // Stream format: 0 legacy coder, 1 and 2 the double coder, 3 the float coder.
    int32_t stream_version = 3;
    int32_t bit_rate = 320;          // kbit/s
    uint8_t mono_on = 0;
    uint8_t averaging_on = 0;        // channels 0 and 1 coded as their mean
    uint8_t plus_on = 0;             // plus mode (float coder only)
    uint8_t vbr_on = 0;              // variable bit rate (plus mode only)
    int32_t vbr_max_bit_rate = 0;    // kbit/s; 0 means the bit rate
    int32_t vbr_noise_threshold = 0;
    uint8_t float_option_on = 0;     // the float coder's option flag
    int32_t float_step_setting = 1;  // the float coder's step setting

    // Packets: a reset packet at least every reset_interval seconds of input.
    float reset_interval = 1.0f;
    int32_t stream_rate = 192000;    // stream-rate samples per second
    int32_t channel_rate = 38400;    // coder-channel samples per second
    uint32_t sample_clock_modulus = 0;  // 0 means 2^32
    uint8_t rds_on = 0;
    uint8_t gps_stamping_on = 0;

    // Redundancy: one group of redundancy_count packets after every
    // redundancy_interval data packets; both 0 means none.
    int32_t redundancy_interval = 0;
    int32_t redundancy_count = 0;

    // Stream protection. The settings side stores a new key text (32 hex
    // digits) as the pending text under stream_key_lock; the sending thread
    // takes it over as the active text at its next protected packet. Bit 0 of
    // protection_on switches protection on; the settings side writes it while
    // the sending thread reads it, so it is atomic.
    std::atomic<uint8_t> protection_on{0};
    std::mutex stream_key_lock;
    std::string active_stream_key;
    std::string pending_stream_key;

    // GPS time source: device selection (-2 system clock, -1 the device
    // name, 0..99 /dev/ttyUSBn, 100 and up /dev/ttyACM(n-100)), baud rate
    // and the system clock offset in seconds. The name is written and read
    // under gps_lock.
    int32_t gps_device_selection = 0;
    int32_t gps_baud_rate = 9600;
    float gps_clock_offset = 0.0f;
    float gps_stamping_delay = 0.0f;  // reception delay of the receiver, seconds
    std::mutex gps_lock;
    std::string gps_device_name;

    // Peak of the sent packets since the status side last took it.
    float peak_hold = 0.0f;

    // Threads of the codec: CPU mask (bits 0 to 31; 0 leaves the affinity
    // alone) and the priority setting.
    uint64_t cpu_mask = 0;
    int32_t thread_priority = 0;

    StatusMessage messages[kMessageSlots];

    // True when a log call would reach the logger.
    bool logging() const;
    // Puts a message (cut to 255 characters) into the first free slot, in
    // slot order; drops it when no slot is free. Never blocks.
    void PostMessage(int32_t severity, const char* text);
};

}  // namespace nimbrel
