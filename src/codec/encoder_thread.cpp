// The encoder thread of the codec (see encoder_thread.h).
#include "codec/encoder_thread.h"

#include "codec/packet_encoder.h"

namespace nimbrel {

EncoderThread::EncoderThread(AudioSource* source, uint32_t samples_per_packet, uint32_t stream_rate,
                             uint32_t input_rate)
    : source_(source), samples_per_packet_(samples_per_packet), stream_rate_(stream_rate), input_rate_(input_rate) {
    thread_ = std::thread([this] { Run(); });
}

EncoderThread::~EncoderThread() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
        available_ = 0;
    }
    cv_.notify_all();
    thread_.join();
}

void EncoderThread::AddSamples(uint32_t count) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        available_ += count;
    }
    cv_.notify_one();
}

void EncoderThread::Run() {
    const uint64_t needed = uint64_t(samples_per_packet_) * input_rate_ / stream_rate_;
    if (needed == 0 || needed > kMaxPacketRecords) return;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            cv_.wait(hold, [&] { return stop_ || available_ >= needed; });
            if (stop_) return;
            available_ -= needed;
        }
        source_->EncodePacket(uint32_t(needed), input_rate_);
        packets_.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace nimbrel
