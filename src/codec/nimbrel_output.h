// The codec stream output holder of a parameter set: it compares the stream
// settings with the copies it applied last and pushes every change into the
// codec context and the sender's destinations. The codec itself (context,
// sender, redundancy encoder, audio source and its encoder thread) is made
// the first time the stream runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/nimbrel_context.h"
#include "codec/nimbrel_stream_settings.h"
#include "codec/stream_sender.h"

namespace nimbrel {
class AudioSource;
class CodecSideData;
class CodecFeed;
class EncoderThread;
class RedundancyEncoder;
}  // namespace nimbrel
namespace NimbrelLogger {
class Logger;
}

// The coding values of the stream pages that the output applies beside the
// stream settings record.
struct NimbrelCoding {
    uint8_t plus = 0;
    uint8_t vbr = 0;
    int32_t vbr_noise_threshold = 32;
    int32_t vbr_max_bit_rate = 0;
    int32_t bit_rate_v0 = 320;      // kbit/s
    int32_t bit_rate_v1 = 320;
    int32_t bit_rate_v4plus = 256;
    float reset_interval = 1.0f;    // s
    int32_t redundancy_interval = 64;
    int32_t redundancy_count = 4;
    uint8_t rate_limit_on = 1;
    int32_t rate_limit_allowance = 100;  // kbit/s above the total
    // Written back: the stream's total bit rate in kbit/s.
    int32_t total_kbit = 0;
};

class NimbrelOutput {
public:
    // Records per packet at the stream rate.
    static constexpr uint32_t kSamplesPerPacket = 2040;

    explicit NimbrelOutput(void* stream_settings);
    ~NimbrelOutput();
    NimbrelOutput(const NimbrelOutput&) = delete;
    NimbrelOutput& operator=(const NimbrelOutput&) = delete;

    // Applies what changed; returns the running state (stream on with a
    // positive bit rate). Destinations follow the running state one call
    // late. False also when the codec could not be made.
    bool ApplyOutputSettings(NimbrelCoding& coding);

    // A new random start of the stream's sample clock, uniform in
    // [0, 2^32): the stream's next fresh start (the first packet, or the
    // first after a break of the feed) begins there, with a reset packet. The
    // codec draws one when it is made; before that this does nothing and
    // returns 0.
    uint32_t DrawRandomValue();
    // The start value drawn last.
    uint32_t random_value() const { return random_value_; }

    // Local network interfaces (built once).
    int32_t InterfaceCount();
    nimbrel::NetworkInterface InterfaceAt(int32_t n);
    int32_t RefreshInterfaces() { return InterfaceCount(); }

    // The codec parts, null until the stream first ran.
    nimbrel::NimbrelContext* context() { return context_.get(); }
    nimbrel::StreamSender* sender() { return sender_.get(); }
    nimbrel::AudioSource* source() { return source_.get(); }
    nimbrel::EncoderThread* encoder_thread() { return encoder_thread_.get(); }
    // The feed of the processed blocks into the codec.
    nimbrel::CodecFeed& feed() { return *feed_; }
    // The GPS stamps' side (null before the codec is made).
    nimbrel::CodecSideData* side_data() { return side_data_.get(); }
    // The running state of the last apply (any thread); once true, the codec
    // parts above exist.
    bool running() const { return running_.load(std::memory_order_acquire); }
    int32_t destination_id(int32_t n) const { return destination_ids_[n]; }

    void* stream_settings;    // the codec stream settings of the settings record (not owned)
    void* handle = nullptr;   // the codec context once made

private:
    bool MakeCodec();
    void RemoveDestination(int32_t n);
    void CreateDestination(int32_t n, const NimbrelStreamSettings& s);

    uint32_t random_value_ = 0;
    bool applied_running_ = false;
    int32_t applied_version_ = -1;
    int32_t applied_bit_rate_ = -1;
    int32_t applied_plus_ = -1;
    int32_t applied_vbr_ = -1;
    int32_t applied_vbr_threshold_ = -1;
    int32_t applied_vbr_max_ = -1;
    int32_t applied_interval_ = -1;
    int32_t applied_count_ = -1;
    int32_t applied_limit_ = -1;
    float applied_reset_interval_ = -1.0f;
    int32_t applied_sample_rate_ = -1;
    uint8_t applied_enabled_[kStreamOutputs] = {};
    char applied_host_[kStreamOutputs][kStreamTextBytes] = {};
    char applied_interface_[kStreamOutputs][kStreamTextBytes] = {};
    int32_t applied_port_[kStreamOutputs] = {};
    int32_t applied_ttl_[kStreamOutputs] = {};
    uint8_t applied_rist_[kStreamOutputs] = {};
    int32_t applied_rist_mode_[kStreamOutputs] = {};
    char applied_rist_url_[kStreamOutputs][kStreamUrlBytes] = {};
    // Per output: the sender's destination id; -1 none (also: the request
    // ring was full, asked again at the next apply), -2 removed, kRefused
    // not requested (a port or TTL the network cannot carry).
    static constexpr int32_t kRefused = -3;
    uint64_t requests_queued_ = 0;  // add and remove requests this holder queued
    int32_t destination_ids_[kStreamOutputs];

    std::atomic<bool> running_{false};
    std::unique_ptr<NimbrelLogger::Logger> logger_;
    std::unique_ptr<nimbrel::CodecFeed> feed_;
    std::unique_ptr<nimbrel::NimbrelContext> context_;
    std::unique_ptr<nimbrel::StreamSender> sender_;
    std::unique_ptr<nimbrel::RedundancyEncoder> redundancy_;
    std::unique_ptr<nimbrel::CodecSideData> side_data_;  // GPS stamps and RDS sections of the packets
    std::unique_ptr<nimbrel::AudioSource> source_;
    std::unique_ptr<nimbrel::EncoderThread> encoder_thread_;
    std::vector<nimbrel::NetworkInterface> interfaces_;
    bool interfaces_built_ = false;
};
