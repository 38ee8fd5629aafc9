// The encoder thread of the codec (see encoder_thread.h).
#include "codec/encoder_thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "codec/packet_encoder.h"
#include "runtime/thread_tuning.h"

namespace nimbrel {

EncoderThread::EncoderThread(AudioSource* source, uint32_t samples_per_packet, uint32_t stream_rate,
                             uint32_t input_rate, int32_t priority)
    : source_(source), samples_per_packet_(samples_per_packet), stream_rate_(stream_rate), input_rate_(input_rate) {
    thread_ = std::thread([this] { Run(); });
    if (priority != 0) LinuxThreadSetPriority(thread_.native_handle(), priority);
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

void EncoderThread::Drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const uint32_t rate = input_rate_.load(std::memory_order_acquire);
        const uint64_t needed = stream_rate_ ? uint64_t(samples_per_packet_) * rate / stream_rate_ : 0;
        if (needed == 0 || source_->input().available() < needed || std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EncoderThread::SetInputRate(uint32_t rate) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        input_rate_.store(rate, std::memory_order_release);
    }
    cv_.notify_one();
}

void EncoderThread::ResetInput(bool fresh_start) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reset_requested_ = true;
        fresh_start_requested_ = fresh_start_requested_ || fresh_start;
        // The caller is the ring's writer: what it wrote up to now goes.
        reset_upto_ = source_->input().write_count();
    }
    cv_.notify_one();
}

bool EncoderThread::StartSettled(std::unique_lock<std::mutex>& hold, uint32_t rate) {
    // A stream that starts afresh (the program's start, the stream switched
    // on) finds the processing catching up with what its input held while it
    // started: on a busy machine seconds of programme, handed over far
    // faster than their pace. Coded as they come, they would overflow the
    // input ring (a reset of the stream in its first second) or leave in a
    // burst the rate limiter thins out. So the first packet waits until the
    // input comes at its own pace (no more than twice the pace over a tenth
    // of a second), and what comes beyond the lead meanwhile goes: the stream
    // starts from the newest programme, its lead as the steady state keeps.
    constexpr auto kLook = std::chrono::milliseconds(100);
    constexpr auto kLongest = std::chrono::seconds(3);
    auto& ring = source_->input();
    const uint64_t lead = uint64_t(rate) * 13 / 20;
    const auto now = std::chrono::steady_clock::now();
    if (start_mark_ == std::chrono::steady_clock::time_point{}) {
        start_mark_ = now;
        start_limit_ = now + kLongest;
        start_written_ = ring.write_count();
    }
    if (ring.available() > lead) ring.Consume(ring.available() - lead);
    if (now >= start_limit_) return true;
    if (now < start_mark_ + kLook) {
        // Woken by every chunk the feed writes: the lead is kept on each.
        cv_.wait_until(hold, start_mark_ + kLook, [&] {
            return stop_ || reset_requested_ || ring.available() > lead;
        });
        return false;
    }
    const uint64_t written = ring.write_count() - start_written_;
    const double seconds = std::chrono::duration<double>(now - start_mark_).count();
    if (double(written) <= 2.0 * seconds * double(rate)) return true;
    start_mark_ = now;
    start_written_ = ring.write_count();
    return false;
}

void EncoderThread::NotWritten(uint64_t count) {
    std::lock_guard<std::mutex> hold(mutex_);
    not_written_ += count;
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
                uint64_t drop = reset_upto_ > read ? reset_upto_ - read : 0;
                if (fresh_start_requested_) {
                    source_->fresh_start_request = 1;
                    starting_ = true;
                    start_mark_ = {};
                    drop_fraction_ = 0.0;
                } else if (rate > 0) {
                    // A full ring dropped under a stream that runs on: a
                    // whole number of RDS groups goes (104 bits, 1,664
                    // pilot cycles), so that the RDS bits and the pilot
                    // run on in step across the drop (a receiver keeps its
                    // block sync) and the stream's clock with them.
                    // What the feed could not write is gone already.
                    const double group = double(rate) * 104.0 / 1187.5;
                    const double lost = double(drop + not_written_);
                    const double whole = std::floor(lost / group) * group + drop_fraction_ - double(not_written_);
                    const uint64_t n = std::min<uint64_t>(uint64_t(std::max(std::floor(whole), 0.0)), drop);
                    drop_fraction_ = whole - double(n);
                    drop = n;
                }
                not_written_ = 0;
                fresh_start_requested_ = false;
                ring.Consume(drop);
                source_->reset_request = 1;
                resets_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (!usable || input_rate_.load(std::memory_order_acquire) != rate) continue;
            if (starting_ && pace_bursts.load(std::memory_order_relaxed) && !StartSettled(hold, rate)) continue;
            starting_ = false;
            available_ -= std::min(available_, needed);
            // Blocks arrive a block at a time, many packets' worth at once,
            // and not evenly: the packets are built at their own duration
            // apart, so that they leave at the stream's pace. What the ring
            // holds beyond the packet being built (the start-up of the
            // processing hands over half a second at once) stays there as
            // the lead that bridges the uneven arrival of later blocks, so
            // that no gap opens in the stream; sent at once, a burst would
            // also look to the rate limiter like a link that cannot keep up.
            // A lead above 0.65 s (more than the start-up leaves; the end of
            // a file run hands over the chain's delay at once) goes out at a
            // tenth faster than the stream's pace until it is back at 0.65 s;
            // input close to filling the ring (0.85 s waiting) is not held
            // back at all: the encoder catches up at full speed rather than
            // let the ring overflow.
            const auto start = std::chrono::steady_clock::now();
            const uint64_t waiting = ring.available();
            const bool burst = pace_bursts.load(std::memory_order_relaxed) && waiting < needed + rate / 20 * 17;
            if (burst && start < due_) cv_.wait_until(hold, due_, [&] { return stop_; });
            if (stop_) return;
            // The schedule holds across a late wake-up or a short wait for
            // input (the next packets then follow sooner, and the stream
            // keeps its lag); after a long wait, or a catch-up at full
            // speed, it starts again from now.
            const int64_t pace = waiting > needed + rate / 20 * 13 ? 900000000 : 1000000000;
            const auto packet = std::chrono::nanoseconds(int64_t(needed) * pace / int64_t(rate));
            due_ = (!burst || start - due_ > std::chrono::milliseconds(100) ? start : due_) + packet;
        }
        source_->EncodePacket(uint32_t(needed), rate);
        packets_.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace nimbrel
