// The thread that drives an AudioSource: the feed writes records into the
// source's input ring and counts them in with AddSamples; the thread waits
// until one packet's worth is there and builds and sends that packet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nimbrel {

class AudioSource;

class EncoderThread {
public:
    // samples_per_packet is in stream-rate samples; the thread takes
    // samples_per_packet * input_rate / stream_rate records per packet.
    // `priority`: a packed priority code for the thread (0 leaves it as made).
    EncoderThread(AudioSource* source, uint32_t samples_per_packet, uint32_t stream_rate, uint32_t input_rate,
                  int32_t priority = 0);
    ~EncoderThread();
    EncoderThread(const EncoderThread&) = delete;
    EncoderThread& operator=(const EncoderThread&) = delete;

    // Feed side: `count` more records are in the ring (written before the
    // call). Holds the lock only to wake the thread, never while a packet is
    // built.
    void AddSamples(uint32_t count);

    uint64_t packets() const { return packets_.load(std::memory_order_acquire); }
    // Waits (at most `limit`) until the ring holds less than a packet: the
    // lead the stream's pace keeps in it goes out before the codec stops.
    void Drain(std::chrono::milliseconds limit);

    // Feed side: the records now come at `rate`; the thread takes the new
    // packet size from its next packet on.
    void SetInputRate(uint32_t rate);
    uint32_t input_rate() const { return input_rate_.load(std::memory_order_acquire); }
    // Feed side (the ring's writer): asks the thread to drop what was
    // written into the ring up to now; the next packet is a reset packet.
    // `fresh_start`: the stream starts afresh (its feed was broken), so a new
    // start of the clock drawn meanwhile takes effect there; without it (a
    // full ring dropped under a feed that runs on) the clock runs on.
    void ResetInput(bool fresh_start);
    // Feed side: `count` records of a feed that runs on were never written
    // (the ring was full); the next reset counts them with what it drops.
    void NotWritten(uint64_t count);
    uint64_t resets() const { return resets_.load(std::memory_order_relaxed); }

    // A burst of packets' worth (a block's) is built at the packets' own
    // duration apart, not at once (on in service; tests that feed far
    // faster than real time switch it off).
    std::atomic<bool> pace_bursts{true};

private:
    void Run();
    // While a fresh start settles: what came beyond the lead goes; true once
    // the input arrives at its own pace (or after the longest wait).
    bool StartSettled(std::unique_lock<std::mutex>& hold, uint32_t rate);

    AudioSource* source_;
    const uint32_t samples_per_packet_;
    const uint32_t stream_rate_;
    std::atomic<uint32_t> input_rate_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t available_ = 0;
    bool stop_ = false;
    bool reset_requested_ = false;
    bool fresh_start_requested_ = false;
    // A fresh start waits for its input to settle (see Run); `start_mark_`
    // and `start_written_` are the time and the ring's write count the
    // current look at the input's pace began at (none yet: the epoch).
    bool starting_ = true;
    std::chrono::steady_clock::time_point start_mark_{};
    uint64_t start_written_ = 0;
    std::chrono::steady_clock::time_point start_limit_{};
    double drop_fraction_ = 0.0;  // what the whole-group drops left over, records
    uint64_t not_written_ = 0;    // records the feed could not write since the last reset
    uint64_t reset_upto_ = 0;  // write count of the ring at the reset request
    std::chrono::steady_clock::time_point due_{};  // earliest start of the next packet
    std::atomic<uint64_t> resets_{0};
    std::atomic<uint64_t> packets_{0};
    std::thread thread_;
};

}  // namespace nimbrel
