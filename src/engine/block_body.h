// Processing threads and the block body.
//
// A ProcessingThread owns everything one block needs while it is processed:
// the block parameters and the new input frames that the FrameWork copies in,
// the five block formats with their analysis objects, the block buffer and the
// two alternative outputs of the chain, the four wide outputs that the collect
// routine overlap-adds into the output rings, the five block resamplers, the
// scratch pool and the load history. Everything is allocated at construction;
// a block allocates nothing.
//
// The block body (FrameWork::ProcessBlock) runs, per block: block formats and
// analysis, stage 1 on lane 0, input preparation, the front chain, the main
// chain, stage 99 on lane 0, the two output streams, and the hand-back
// (inline: one pass of the collect routine).
//
// The five semaphores and their protocol with the FrameWork and the collect
// thread exist for the threaded form; the thread itself is not started in this
// edition (see kRunningThreadLimit in framework.h), so in inline mode no
// semaphore is touched.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "dsp/dsp_module.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/load_history.h"
#include "runtime/kv_thread.h"
#include "runtime/scratch_pool.h"

class BlockResampler;

constexpr int32_t kResamplerCount = 5;
constexpr int32_t kFailureTimes = 10;
constexpr int32_t kAnalysisLockWaitMs = 1001;   // block body's wait on analysis_lock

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
    // here. Check ok(): false when an allocation failed (already reported).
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
    int32_t output_read_pos[kOutputRingCount] = {};

    BlockResampler* resamplers[kResamplerCount] = {};
    float* block_buffer = nullptr;   // 2 channels x 4,224
    float* out_buffer_a = nullptr;
    float* out_buffer_b = nullptr;
    float* spare_buffer = nullptr;   // not used by the block body
    float* input_buffer = nullptr;   // 2 planes x 25,088
    float* input_buffer_b = nullptr;
    float* output_wide[kWideOutputs] = {};

    int32_t block_sequence = 0;
    uint8_t failed = 0;
    clock_t failure_times[kFailureTimes] = {};
    int32_t failure_index = 0;
    int32_t failure_count = 0;
    uint8_t start_requested = 0;

    ScratchPool* pool = nullptr;
    BlockFormat* formats[kBlockFormatCount] = {};
    FftBufferPair fft_buffers{nullptr, nullptr};
    int32_t block_start = 0;
    int32_t collect_block_start = 0;
    std::atomic<uint8_t> meters_ready{0};
    uint8_t block_flag = 0;
    int32_t flagged_run = 0;

    // The block parameters: the FrameWork's active framing at hand-over.
    Framing params;

    // The block's copy of the chain switches that select the composite
    // outputs (multiplex output and second output); the collect routine reads
    // them to decide whether rings 1 and 2 are collected.
    uint8_t mpx_output_flag = 0;
    uint8_t second_output_flag = 0;

    // Checkpoint of the thread (current-activity text).
    std::atomic<const char*>* stage_slot() { return &activity; }

    // Blocks processed by this thread object (diagnostics and tests).
    int64_t blocks_processed = 0;

private:
    bool ok_ = false;
};
