// The encoder thread of the codec (see encoder_thread.h).
#include "codec/encoder_thread.h"

#include <algorithm>
#include <chrono>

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

void EncoderThread::SetInputRate(uint32_t rate) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        input_rate_.store(rate, std::memory_order_release);
    }
    cv_.notify_one();
}

void EncoderThread::ResetInput() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reset_requested_ = true;
        // The caller is the ring's writer: what it wrote up to now goes.
        reset_upto_ = source_->input().write_count();
    }
    cv_.notify_one();
}

void EncoderThread::Run() {
    auto& ring = source_->input();
    for (;;) {
        // The packet size follows the input rate (read again per packet).
        const uint32_t rate = input_rate_.load(std::memory_order_acquire);
        const uint64_t needed = stream_rate_ ? uint64_t(samples_per_packet_) * rate / stream_rate_ : 0;
        const bool usable = needed > 0 && needed <= kMaxPacketRecords;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            // What is waiting is read from the ring itself, so that a reset
            // (which only this thread carries out, as the ring's reader) can
            // never leave a count behind that the ring does not hold.
            cv_.wait(hold, [&] {
                return stop_ || reset_requested_ || input_rate_.load(std::memory_order_acquire) != rate ||
                       (usable && ring.available() >= needed);
            });
            if (stop_) return;
            if (reset_requested_) {
                reset_requested_ = false;
                available_ = 0;
                const uint64_t read = ring.read_count();
                if (reset_upto_ > read) ring.Consume(reset_upto_ - read);
                source_->reset_request = 1;
                resets_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (!usable || input_rate_.load(std::memory_order_acquire) != rate) continue;
            available_ -= std::min(available_, needed);
            // Blocks arrive a block at a time, many packets' worth at once:
            // the packets of such a burst are built at nine tenths of their
            // own duration apart, so that the sender gets them at about the
            // stream's pace instead of all at once (its rate limiter would
            // take a burst for a link that cannot keep up and drop the
            // redundancy packets). A steady input never waits.
            // Input close to filling the ring (three quarters of a second
            // waiting) is not held back: the encoder catches up at full
            // speed rather than let the ring overflow. A start-up of the
            // processing may hand over half a second at once.
            const auto start = std::chrono::steady_clock::now();
            const bool burst = pace_bursts.load(std::memory_order_relaxed) && ring.available() < needed + rate / 4 * 3;
            if (burst && start < due_) cv_.wait_until(hold, due_, [&] { return stop_; });
            if (stop_) return;
            const auto packet = std::chrono::nanoseconds(int64_t(needed) * 900000000 / int64_t(rate));
            due_ = std::max(due_, start) + packet;
        }
        source_->EncodePacket(uint32_t(needed), rate);
        packets_.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace nimbrel
