// Processing threads.
//
// A ProcessingThread owns everything one block needs while it is processed:
// the block parameters and the new input frames that the FrameWork copies in,
// the five block formats with their analysis objects, the block buffer and the
// two alternative outputs of the chain, the four wide outputs that the collect
// routine overlap-adds into the output rings, the five block resamplers, the
// scratch pool and the load history. Everything is allocated at construction;
// a block allocates nothing.
//
// Threaded, a ProcessingThread is a KV_Thread ("ProcessingThread<Normal>[k]",
// priority code 7) whose run loop (FrameWork::ProcessBlock) waits for a block
// and runs the block body (block_body.h) on it until the FrameWork stops. Its
// five semaphores order it against the pusher and the collect thread (see
// framework.h). A block body that throws ends the system thread through the
// FrameWork's failure handler, which leaves the slot consistent for the blocks
// after it; the pusher starts the thread again before its next block.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <limits>
#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/load_history.h"
#include "runtime/kv_thread.h"
#include "runtime/scratch_pool.h"

class BlockResampler;

constexpr int32_t kResamplerCount = 5;
constexpr int32_t kFailureTimes = 10;

// Positions of the wide outputs that the collect routine reads.
constexpr int32_t kWideComposite = 0;     // ring 1: processed block at the decimated-over framing
constexpr int32_t kWideAnalysis = 1;      // ring 2: its analysis version
constexpr int32_t kWideFirstStream = 2;   // ring 4: the audio output
constexpr int32_t kWideSecondStream = 3;  // ring 3

// A timed take of a semaphore that gives back only what it took: when the wait
// runs out (or fails) the semaphore is not posted afterwards. A guard that gave
// back a semaphore it never took would raise its count for good and let two
// holders in from then on.
class TimedSemaphoreGuard {
public:
    // A null semaphore is not waited for and counts as not taken.
    TimedSemaphoreGuard(sem_t* sem, int32_t timeout_ms);
    ~TimedSemaphoreGuard();
    TimedSemaphoreGuard(const TimedSemaphoreGuard&) = delete;
    TimedSemaphoreGuard& operator=(const TimedSemaphoreGuard&) = delete;

    bool taken() const { return taken_; }

private:
    sem_t* sem_;
    bool taken_;
};

class ProcessingThread : public KV_Thread {
public:
    static constexpr int32_t kBlockBufferFloats = 2 * kBlockChannelStride;  // 8,448
    static constexpr int32_t kWideBufferFloats = 2 * kWideChannelStride;    // 50,176
    static constexpr int32_t kWideOutputs = 4;

    // Builds the thread record for slot `index` of `frame_work`: semaphores at
    // their initial values, all buffers, the scratch pool, the five formats, the
    // FFT buffer pair and the five resamplers. The system thread is not started
    // here (start_requested is set; the FrameWork starts it). Check ok(): false
    // when an allocation failed (already reported).
    ProcessingThread(FrameWork* frame_work, int32_t index);
    ~ProcessingThread() override;

    bool ok() const { return ok_; }

    // Posts collected, input_free, go, output_released and analysis_lock, in
    // this order, so that a thread blocked in any of them sees the stop request.
    void Wake() override;

    FrameWork* frame_work;
    int32_t index;
    timespec time_begin{};
    timespec time_end{};
    float idle_seconds = 0.0f;
    LoadHistory load_history;

    sem_t input_free;       // initial 1
    sem_t go;               // initial 0
    sem_t output_released;  // initial 1
    sem_t collected;        // initial 1 for index > 0, 0 for index 0
    sem_t analysis_lock;    // initial 1

    std::atomic<uint8_t> block_busy{0};
    std::atomic<uint8_t> chain_busy{0};
    // From the hand-out of a block until the thread has left its block body
    // (or the failure handler has ended the block): Stop waits for it.
    std::atomic<uint8_t> in_block{0};
    int32_t output_read_pos[kOutputRingCount] = {};
    // Frames of each ring the collected block made final (its hop): beyond
    // them the ring still waits for the next block's overlap-add.
    int32_t output_final_frames[kOutputRingCount] = {};

    BlockResampler* resamplers[kResamplerCount] = {};
    float* block_buffer = nullptr;   // 2 channels x 4,224
    float* out_buffer_a = nullptr;
    float* out_buffer_b = nullptr;
    float* spare_buffer = nullptr;   // not used by the block body
    float* input_buffer = nullptr;   // 2 planes x 25,088
    float* output_wide[kWideOutputs] = {};

    int32_t block_sequence = 0;
    // Set for the first block handed out with its chain context; the block
    // body puts it into the chain's switch copy as the first-block flag.
    uint8_t first_block = 0;
    std::atomic<uint8_t> failed{0};
    // Times of the last ten failures (monotonic wall clock, nanoseconds); the
    // ring starts filled with the construction time.
    int64_t failure_times[kFailureTimes] = {};
    int32_t failure_index = 0;
    int32_t failure_count = 0;
    // Set while the system thread is not running and must be started before the
    // slot's next threaded block: at construction, and by the failure handler.
    std::atomic<uint8_t> start_requested{1};

    // Records a failure at `now_ns` (monotonic nanoseconds) in the failure ring
    // and counts it. True when at least ten failures have been counted and the
    // last ten all came within kFailureWindowNs after the entry they replace
    // in the ring (the failure ten back, or the construction time).
    bool RecordFailure(int64_t now_ns);
    // 599,999,999 ticks of the microsecond processor clock, kept as a span of
    // wall-clock time.
    static constexpr int64_t kFailureWindowNs = 599999999LL * 1000;

    // The clocks of the record: the monotonic wall clock of the failure ring
    // (nanoseconds), and the raw monotonic clock of time_begin and time_end.
    static int64_t FailureClockNs();
    static timespec LoadClockNow();

    ScratchPool* pool = nullptr;
    BlockFormat* formats[kBlockFormatCount] = {};
    FftBufferPair fft_buffers{nullptr, nullptr};
    int32_t block_start = 0;
    int32_t collect_block_start = 0;
    // The chain bypassed the block (its Bypass switch): cleared at the
    // hand-out, set by the block body, read by the pusher once the block is
    // collected (the output's Bypass cross-fade).
    uint8_t chain_bypassed = 0;
    std::atomic<uint8_t> meters_ready{0};
    uint8_t block_flag = 0;
    int32_t flagged_run = 0;

    // The block parameters: the FrameWork's active framing at hand-over.
    Framing params;
    // Hand-over items besides the framing: the chain context the block runs
    // with (null: the block is dropped unprocessed, and the collect thread only
    // passes the slot on) and, for slot 0, the number of slots of the cycle
    // that the block opens.
    ChainContext* block_context = nullptr;
    int32_t cycle_slots = 0;
    // Progress of the block in hand (processing thread only): the previous
    // output has been collected (output_released taken), the block end is
    // passed on lane 0, and this block's output streams are in output_wide.
    uint8_t output_claimed = 0;
    uint8_t end_passed = 0;
    // Block ends the thread had passed on lane 1 when the block began (see
    // pass_block_end).
    uint32_t lane1_ends_at_start = 0;
    uint8_t outputs_written = 0;

    // The block's copy of the chain switches that select the composite
    // outputs (multiplex output and second output); the collect routine reads
    // them to decide whether rings 1 and 2 are collected.
    uint8_t mpx_output_flag = 0;
    uint8_t second_output_flag = 0;

    // Checkpoint of the thread (current-activity text).
    std::atomic<const char*>* stage_slot() { return &activity; }

    // Blocks processed by this thread object (diagnostics and tests).
    std::atomic<int64_t> blocks_processed{0};

    // The chain's time of the slot's last block (nanoseconds), written by
    // whichever thread ran it and read by the pusher at the slot's next
    // hand-out, which hands a light block to the collect thread. Before the
    // first it reads as heavy: a slot's first block runs on its own thread,
    // so that a heavy chain never starts with its blocks one after another
    // on the collect thread.
    std::atomic<int64_t> last_busy_ns{std::numeric_limits<int64_t>::max()};
    // Set by the pusher for a block that the collect thread runs in this
    // slot's record (the light road, see framework.h): the chain keeps
    // channel 1's shares on it and leaves the affinity and priority of the
    // calling thread alone, and the body hands nothing back (the collect
    // thread collects the block next).
    uint8_t on_collector = 0;
    // The failure to start this slot's thread was said (until it starts).
    uint8_t start_failure_said = 0;

private:
    bool ok_ = false;
};

// The processing thread of the block that reached the output last, while that
// block's meters wait for the audio entry's meter step; null otherwise.
inline ProcessingThread* meters_ready_thread(const FrameWork& fw) {
    const int32_t last = fw.last_chain_slot.load(std::memory_order_acquire);
    ProcessingThread* t = (last >= 0 && last < kMaxProcessingThreads) ? fw.threads[last] : nullptr;
    return t && t->meters_ready.load(std::memory_order_acquire) ? t : nullptr;
}
