// The codec feed: turns the processed blocks of the multiplex path (left and
// right at four times the block rate, the quadrature component and the four
// RDS signals) into one continuous stream of input records with a pilot phase
// for every sample, and writes them into the input ring of the codec's audio
// source, where the encoder thread takes one packet's worth at a time.
//
// The blocks overlap: each carries its synthesis window already, so a block's
// first `overlap` samples are added to the tail the previous block left, and
// only the samples before the overlap of the next block are complete and fed.
//
// Threads: Accepts may run on any processing thread; Feed runs for one block
// at a time and in block order (the caller orders the processing threads with
// the stage hand-off), since the tails and the pilot phase carry from block to
// block. Each Feed takes the carried state over from the one before through
// the count of blocks fed (acquired at its start, released at its end), so
// the hand-over is ordered also when the thread that fed the previous block
// has ended since (a processing thread restarted after a failure). The
// stream output holder applies the settings on its own thread and publishes
// the running state that Accepts reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/packet_encoder.h"

class NimbrelOutput;

namespace nimbrel {

// One processed block as the feed takes it; all arrays hold `length` samples
// at `rate` (four times the block rate).
struct FeedBlock {
    const float* left = nullptr;        // full scale 32,767
    const float* right = nullptr;       // full scale 32,767 (left again in mono)
    const float* quadrature = nullptr;  // the composite coder's quadrature component; null: none
    const float* rds[4] = {};           // the four RDS signals; null: none
    int32_t length = 0;
    int32_t overlap = 0;
    float rate = 0.0f;                  // Hz
    double pilot_phase_end = 0.0;       // pilot phase after the block's last sample, cycles 0 .. 4
    float pilot_level_percent = 0.0f;   // pilot injection (0 in mono)
    uint8_t pilot_on = 0;
    uint8_t rds_on = 0;
};

class CodecFeed {
public:
    static constexpr int32_t kMaxLength = 16416;  // longest 4x block
    static constexpr int32_t kChunk = 256;        // records staged at a time
    static constexpr double kPilotHz = 19000.0;

    explicit CodecFeed(NimbrelOutput* output);
    CodecFeed(const CodecFeed&) = delete;
    CodecFeed& operator=(const CodecFeed&) = delete;

    // The rates the codec takes its input at: 38.4, 48, 76.8, 96, 153.6 and
    // 192 kHz.
    static bool SupportedRate(int32_t rate);

    // Whether a block at `rate` is fed: the rate is written into the stream
    // settings as the codec's input rate, and the block is fed when the rate
    // is supported and the stream runs. A block that is not fed breaks the
    // stream: the next block fed starts afresh.
    bool Accepts(float rate);

    // Feeds one block (after Accepts said yes).
    void Feed(const FeedBlock& block);
    // A block was left out (any thread): the next block fed starts afresh.
    void Break() { broken_.store(true, std::memory_order_relaxed); }

    // Counters for the status and the tests.
    uint64_t records_fed() const { return records_fed_.load(std::memory_order_relaxed); }
    uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
    // The pilot frequency of the last block fed, Hz.
    double last_pilot_hz() const { return last_pilot_hz_; }

private:
    static constexpr int32_t kRefusedRateSeverity = 2;  // an error in the codec's message list
    void WriteChunk(AudioSource& source, uint32_t count);
    void ReportRefusedRate(int32_t rate);

    NimbrelOutput* output_;
    std::atomic<bool> broken_{true};   // no block fed yet, or one was left out
    std::atomic<int32_t> refused_rate_{0};  // the unsupported rate reported last; 0 none
    alignas(64) float tails_[3][kMaxLength] = {};
    double phase_memory_ = 0.0;        // pilot phase at the next block's first sample
    uint32_t input_rate_memo_ = 0;
    bool reset_waiting_ = false;       // a reset was asked for and is not done yet
    uint64_t resets_seen_ = 0;         // the encoder thread's reset count when it was asked for
    double last_pilot_hz_ = kPilotHz;
    InputRecord chunk_[kChunk];
    std::atomic<uint64_t> records_fed_{0};
    std::atomic<uint64_t> overflows_{0};
    // Blocks fed so far: the hand-over of the tails from one Feed to the next.
    std::atomic<uint64_t> blocks_fed_{0};
};

}  // namespace nimbrel
