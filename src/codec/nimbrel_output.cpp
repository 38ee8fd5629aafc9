// The codec stream output holder (see nimbrel_output.h).
#include "codec/nimbrel_output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "codec/channel_encoder_api.h"
#include "codec/codec_side_data.h"
#include "codec/codec_feed.h"
#include "codec/encoder_thread.h"
#include "codec/packet_encoder.h"
#include "codec/redundancy_encoder.h"
#include "runtime/log_sinks.h"
#include "runtime/nimbrel_logger.h"
#include "runtime/thread_tuning.h"

using namespace nimbrel;

namespace {

bool supported_rate(int32_t rate) {
    switch (rate) {
        case 38400: case 48000: case 76800: case 96000: case 153600: case 192000: return true;
        default: return false;
    }
}

void reset_statistics(StreamSender* sender) {
    if (sender) sender->ResetStatistics();
}

// The codec's own lines go to standard error (standard output may carry the
// processed audio), warnings and worse only, at most ten a second: a file
// processed far faster than the stream's pace would otherwise fill the
// console with the same few lines. Runs on the logger's thread only.
class StderrLogSink : public NimbrelLogger::LogSink {
public:
    StderrLogSink() : LogSink(NimbrelLogger::kLevelWarning) {}
    bool WantsFormattedLine() const override { return true; }
    void Write(int32_t, const char* line, size_t length) override {
        const int64_t second = NimbrelLogger::wall_clock_ns() / 1000000000;
        if (second != second_) {
            if (held_ > 0) std::fprintf(stderr, "(%d more codec lines in that second not shown)\n", held_);
            second_ = second;
            shown_ = 0;
            held_ = 0;
        }
        if (shown_ >= kLinesPerSecond) {
            ++held_;
            return;
        }
        ++shown_;
        std::fwrite(line, 1, length, stderr);
        if (length == 0 || line[length - 1] != '\n') std::fputc('\n', stderr);
    }

private:
    static constexpr int kLinesPerSecond = 10;
    int64_t second_ = -1;
    int shown_ = 0;
    int held_ = 0;
};

}  // namespace

NimbrelOutput::NimbrelOutput(void* stream_settings_) : stream_settings(stream_settings_) {
    feed_ = std::make_unique<CodecFeed>(this);
    for (int32_t& id : destination_ids_) id = -1;
}

NimbrelOutput::~NimbrelOutput() {
    // What the stream still holds (the encoder keeps the stream's pace, and
    // with it a lead in its input ring) goes out first, within a second.
    if (running_.load(std::memory_order_acquire) && encoder_thread_ && sender_) {
        encoder_thread_->Drain(std::chrono::milliseconds(900));
        sender_->Drain(std::chrono::milliseconds(300));
    }
    // The encoder thread stops before the source it drives, the source before
    // the sender it sends through; the logger goes last.
    running_.store(false, std::memory_order_release);
    encoder_thread_.reset();
    source_.reset();
    side_data_.reset();
    redundancy_.reset();
    sender_.reset();
    if (logger_) logger_->Shutdown();
    context_.reset();
    logger_.reset();
}

bool NimbrelOutput::MakeCodec() {
    if (context_) return source_ != nullptr;
    const auto* s = static_cast<const NimbrelStreamSettings*>(stream_settings);
    context_ = std::make_unique<NimbrelContext>();
    logger_ = std::make_unique<NimbrelLogger::Logger>();
    logger_->AddSink(std::make_shared<StderrLogSink>());
    if (s && s->host_log_sink) logger_->AddSink(s->host_log_sink);
    logger_->SetEnabled(true);
    context_->logger = logger_.get();
    context_->channel_rate = 38400;
    context_->stream_rate = 192000;
    // The codec's threads (the coders' workers, the encoder thread that
    // paces the packets, the sender's rate limiter) keep the stream's pace
    // at the lowest real-time priority: below the processing, above the
    // ordinary threads of a busy machine.
    context_->thread_priority = kPrioAudioThread;
    handle = context_.get();
    sender_ = std::make_unique<StreamSender>(context_.get());
    auto send = [sender = sender_.get()](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
        sender->Send(p, n, stamp, priority);
    };
    redundancy_ = std::make_unique<RedundancyEncoder>(context_.get(), send);
    if (!redundancy_->ready()) redundancy_.reset();
    side_data_ = std::make_unique<CodecSideData>(context_.get());
    source_ = AudioSource::Create(context_.get(), make_channel_encoder, send, redundancy_.get(), side_data_.get());
    if (!source_) {
        context_->PostMessage(3, "Not enough memory for the codec's audio source");
        return false;
    }
    // A receiver tells one run of the stream from the next by its clock: it
    // starts at a random value, seeded anew in every process.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    DrawRandomValue();
    // The feed sets the rate it feeds at with its first block.
    const int32_t asked = s ? std::atomic_ref<int32_t>(const_cast<int32_t&>(s->codec_sample_rate)).load(std::memory_order_relaxed) : 0;
    const int32_t input_rate = supported_rate(asked) ? asked : 192000;
    applied_sample_rate_ = input_rate;
    encoder_thread_ = std::make_unique<EncoderThread>(source_.get(), kSamplesPerPacket,
                                                      uint32_t(context_->stream_rate), uint32_t(input_rate),
                                                      context_->thread_priority);
    sender_->samples_per_packet = int32_t(kSamplesPerPacket);
    sender_->sample_rate = context_->stream_rate;
    return true;
}

uint32_t NimbrelOutput::DrawRandomValue() {
    if (!source_) return 0;
    constexpr double kRange = 4294967296.0;  // the clock's modulus, 2^32
    random_value_ = static_cast<uint32_t>(static_cast<uint64_t>(kRange * std::rand() / 2147483648.0));
    source_->RestartClock(random_value_);
    return random_value_;
}

void NimbrelOutput::RemoveDestination(int32_t n) {
    if (destination_ids_[n] >= 0 && sender_) {
        sender_->QueueRemoveDestination(destination_ids_[n]);
        ++requests_queued_;
        destination_ids_[n] = -2;
    }
}

void NimbrelOutput::CreateDestination(int32_t n, const NimbrelStreamSettings& s) {
    std::memcpy(applied_host_[n], s.ip[n], kStreamTextBytes);
    applied_host_[n][kStreamTextBytes - 1] = '\0';
    std::memcpy(applied_interface_[n], s.name[n], kStreamTextBytes);
    applied_interface_[n][kStreamTextBytes - 1] = '\0';
    applied_port_[n] = s.port[n];
    applied_ttl_[n] = s.multicast_ttl[n];
    applied_rist_[n] = s.rist[n] ? 1 : 0;
    applied_rist_mode_[n] = s.rist[n] ? s.rist_mode[n] : 0;
    std::memcpy(applied_rist_url_[n], s.rist_url[n], kStreamUrlBytes);
    applied_rist_url_[n][kStreamUrlBytes - 1] = '\0';
    // A port or TTL the network cannot carry gets no destination; the
    // stream pages report it.
    if (s.port[n] < 0 || s.port[n] > 65535 || s.multicast_ttl[n] < 0 || s.multicast_ttl[n] > 255) {
        destination_ids_[n] = kRefused;
        return;
    }
    // The request ring holds 64: the rest wait for the destination thread to
    // take requests off it (asked again at a later apply).
    if (requests_queued_ - sender_->requests_done() >= uint64_t(kRequestSlots - 1)) {
        destination_ids_[n] = -1;
        return;
    }
    DestinationRequest r;
    r.host = applied_host_[n];
    r.port = std::to_string(s.port[n]);
    r.ttl = s.multicast_ttl[n];
    r.interface_name = applied_interface_[n];
    r.qos = 1;
    r.rist_mode = applied_rist_mode_[n];
    r.rist_url = applied_rist_url_[n];
    destination_ids_[n] = sender_->QueueAddDestination(r);
    if (destination_ids_[n] >= 0) ++requests_queued_;
}

bool NimbrelOutput::ApplyOutputSettings(NimbrelCoding& coding) {
    auto* s = static_cast<NimbrelStreamSettings*>(stream_settings);
    if (s == nullptr) return false;
    const bool wanted = s->encoder_enabled != 0;
    if (wanted && !MakeCodec()) {
        running_.store(false, std::memory_order_release);
        return false;
    }
    NimbrelContext* c = context_.get();
    StreamSender* sender = sender_.get();
    if (c == nullptr) {
        applied_running_ = false;
        running_.store(false, std::memory_order_release);
        return false;
    }

    if (s->version != applied_version_) {
        applied_version_ = s->version;
        c->stream_version = s->version;
    }
    const int32_t bit_rate = s->version <= 0                        ? coding.bit_rate_v0
                             : (s->version >= 3 && coding.plus)     ? coding.bit_rate_v4plus
                                                                    : coding.bit_rate_v1;
    if (bit_rate != applied_bit_rate_) {
        applied_bit_rate_ = bit_rate;
        c->bit_rate = bit_rate;
        reset_statistics(sender);
    }
    const int32_t plus = s->version >= 3 ? coding.plus : 0;
    if (plus != applied_plus_) {
        applied_plus_ = plus;
        c->plus_on = uint8_t(plus);
        reset_statistics(sender);
    }
    const int32_t vbr = plus ? coding.vbr : 0;
    if (vbr != applied_vbr_) {
        applied_vbr_ = vbr;
        c->vbr_on = uint8_t(vbr);
        reset_statistics(sender);
    }
    if (coding.vbr_noise_threshold != applied_vbr_threshold_) {
        applied_vbr_threshold_ = coding.vbr_noise_threshold;
        c->vbr_noise_threshold = coding.vbr_noise_threshold;
        reset_statistics(sender);
    }
    if (coding.vbr_max_bit_rate != applied_vbr_max_) {
        applied_vbr_max_ = coding.vbr_max_bit_rate;
        c->vbr_max_bit_rate = coding.vbr_max_bit_rate;
        reset_statistics(sender);
    }
    const bool running = wanted && applied_bit_rate_ > 0;

    for (int32_t n = 0; n < kStreamOutputs; ++n) {
        if (!applied_running_) {
            RemoveDestination(n);
            applied_enabled_[n] = 0;
        } else if (s->enabled[n] != applied_enabled_[n]) {
            RemoveDestination(n);
            applied_enabled_[n] = s->enabled[n];
            if (applied_enabled_[n]) CreateDestination(n, *s);
        } else if (applied_enabled_[n] && destination_ids_[n] == -1) {
            // The request ring was full (more outputs switched on at once
            // than it holds): ask again, with the settings as they are now,
            // once the destination thread has taken requests off the ring.
            CreateDestination(n, *s);
        } else if (applied_enabled_[n]) {
            if (std::strncmp(s->ip[n], applied_host_[n], kStreamTextBytes - 1) != 0 ||
                std::strncmp(s->name[n], applied_interface_[n], kStreamTextBytes - 1) != 0 ||
                s->port[n] != applied_port_[n] || s->multicast_ttl[n] != applied_ttl_[n] ||
                (s->rist[n] ? 1 : 0) != applied_rist_[n] ||
                (s->rist[n] && (s->rist_mode[n] != applied_rist_mode_[n] ||
                                std::strncmp(s->rist_url[n], applied_rist_url_[n], kStreamUrlBytes - 1) != 0))) {
                RemoveDestination(n);
                CreateDestination(n, *s);
            }
        }
    }

    const bool redundancy_on = coding.redundancy_interval != 0 && coding.redundancy_count != 0;
    const int32_t interval = redundancy_on ? coding.redundancy_interval : 0;
    const int32_t count = redundancy_on ? coding.redundancy_count : 0;
    if (interval != applied_interval_) c->redundancy_interval = applied_interval_ = interval;
    if (count != applied_count_) c->redundancy_count = applied_count_ = count;
    int64_t total = int64_t(applied_bit_rate_) * 1000;
    if (count > 0 && interval > 0) total = total * (interval + count) / interval;
    coding.total_kbit = int32_t((total + 999) / 1000);
    const int32_t limit = coding.rate_limit_on ? (coding.total_kbit + coding.rate_limit_allowance) * 1000 : 0;
    if (limit != applied_limit_) {
        applied_limit_ = limit;
        if (sender) sender->rate_limit = (limit + 7) / 8;
    }
    if (coding.reset_interval != applied_reset_interval_) {
        applied_reset_interval_ = coding.reset_interval;
        c->reset_interval = coding.reset_interval;
    }
    applied_running_ = running;
    if (!running) feed_->Break();
    running_.store(running, std::memory_order_release);
    return running;
}

int32_t NimbrelOutput::InterfaceCount() {
    if (interfaces_built_) return int32_t(interfaces_.size());
    std::map<int32_t, NetworkInterface> by_index;
    for (bool ipv6 : {false, true}) {
        for (const NetworkInterface& i : list_network_interfaces(ipv6)) {
            NetworkInterface& out = by_index[i.index];
            out.name = i.name;
            out.index = i.index;
            if (ipv6) out.ipv6 = i.ipv6;
            else out.ipv4 = i.ipv4;
        }
    }
    interfaces_.clear();
    for (auto& [index, record] : by_index) interfaces_.push_back(record);
    interfaces_built_ = true;
    return int32_t(interfaces_.size());
}

NetworkInterface NimbrelOutput::InterfaceAt(int32_t n) {
    if (n >= 0 && n < InterfaceCount()) return interfaces_[size_t(n)];
    NetworkInterface invalid;
    invalid.name = "Invalid index";
    invalid.ipv4 = "0.0.0.0";
    invalid.ipv6 = "::0";
    invalid.index = n;
    return invalid;
}
