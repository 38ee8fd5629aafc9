// Processing threads and the block body.
#include "engine/block_body.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/block_resampler.h"
#include "engine/chain_stub.h"
#include "runtime/aligned_alloc.h"
#include "runtime/timed_locks.h"

namespace {

constexpr int32_t kBlockBufferBytes = ProcessingThread::kBlockBufferFloats * static_cast<int32_t>(sizeof(float));
constexpr int32_t kWideBufferBytes = ProcessingThread::kWideBufferFloats * static_cast<int32_t>(sizeof(float));

const char kFrameworkText[] = "Framework";

double seconds_between(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

timespec now_raw() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return t;
}

float* alloc_floats(int32_t bytes, const char* label, bool* good) {
    float* p = static_cast<float*>(aligned_calloc(bytes, label));
    if (!p) *good = false;
    return p;
}

}  // namespace

// ---- TimedSemaphoreGuard ----

TimedSemaphoreGuard::TimedSemaphoreGuard(sem_t* sem, int32_t timeout_ms) : sem_(sem), taken_(false) {
    if (!sem_) return;
    bool timed_out = false;
    taken_ = sem_wait_ms(sem_, timeout_ms, &timed_out) == 0;
}

TimedSemaphoreGuard::~TimedSemaphoreGuard() {
    if (taken_) sem_post(sem_);
}

// ---- ProcessingThread ----

ProcessingThread::ProcessingThread(FrameWork* frame_work_, int32_t index_)
    : KV_Thread(0, "ProcessingThread", [this] { FrameWork::ProcessBlock(this, true); },
                /*restart_on_exception=*/false, /*allow_nice=*/true, /*normal_stack=*/true),
      frame_work(frame_work_),
      index(index_) {
    std::snprintf(name, sizeof name, "ProcessingThread<%s>[%d]", "Normal", index);

    const clock_t now = clock();
    for (clock_t& stamp : failure_times) stamp = now;

    sem_init(&input_free, 0, 1);
    sem_init(&go, 0, 0);
    sem_init(&output_released, 0, 1);
    sem_init(&collected, 0, index > 0 ? 1 : 0);
    sem_init(&analysis_lock, 0, 1);

    bool good = true;
    block_buffer = alloc_floats(kBlockBufferBytes, "ProcessingThread::block_buffer", &good);
    out_buffer_a = alloc_floats(kBlockBufferBytes, "ProcessingThread::out_buffer_a", &good);
    out_buffer_b = alloc_floats(kBlockBufferBytes, "ProcessingThread::out_buffer_b", &good);
    spare_buffer = alloc_floats(kBlockBufferBytes, "ProcessingThread::spare_buffer", &good);
    input_buffer = alloc_floats(kWideBufferBytes, "ProcessingThread::input_buffer", &good);
    input_buffer_b = alloc_floats(kWideBufferBytes, "ProcessingThread::input_buffer_b", &good);
    for (float*& wide : output_wide) wide = alloc_floats(kWideBufferBytes, "ProcessingThread::output_wide", &good);

    pool = create_scratch_pool();
    good = good && pool;
    good = create_block_formats(formats, pool) && good;

    fft_buffers.block_of_memory =
        static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "ProcessingThread::block_of_memory"));
    fft_buffers.fft_work = static_cast<float*>(fft_work_alloc());
    good = good && fft_buffers.block_of_memory && fft_buffers.fft_work;

    for (BlockResampler*& r : resamplers) {
        r = new BlockResampler(&fft_buffers);
        good = good && r && r->Ready();
    }

    time_end = now_raw();
    ok_ = good;
}

ProcessingThread::~ProcessingThread() {
    // The owner has stopped the thread (a thread that never ran has nothing to
    // stop); the KV_Thread part joins a running one before the record goes.
    KV_Thread::Stop();
    sem_destroy(&input_free);
    sem_destroy(&go);
    sem_destroy(&output_released);
    sem_destroy(&collected);
    sem_destroy(&analysis_lock);
    for (BlockResampler*& r : resamplers) {
        delete r;
        r = nullptr;
    }
    destroy_block_formats(formats);
    destroy_scratch_pool(pool);
    aligned_free(block_buffer);
    aligned_free(out_buffer_a);
    aligned_free(out_buffer_b);
    aligned_free(spare_buffer);
    aligned_free(input_buffer);
    aligned_free(input_buffer_b);
    for (float* wide : output_wide) aligned_free(wide);
    aligned_free(fft_buffers.block_of_memory);
    aligned_free(fft_buffers.fft_work);
}

void ProcessingThread::Wake() {
    sem_post(&collected);
    sem_post(&input_free);
    sem_post(&go);
    sem_post(&output_released);
    sem_post(&analysis_lock);
}

// ---- the block body ----

void FrameWork::ProcessBlock(ProcessingThread* t, bool threaded) {
    FrameWork* fw = t->frame_work;
    for (;;) {
        // Wait for a block (threaded); without a chain context the block is dropped.
        if (fw->stop_requested.load(std::memory_order_acquire)) return;
        if (threaded) sem_wait_retrying(&t->go);
        ChainContext* ctx = fw->chain_context.load(std::memory_order_acquire);
        if (!ctx || fw->stop_requested.load(std::memory_order_acquire)) {
            // The block is dropped. Its input is released all the same, so that
            // Stop, which waits for block_busy to clear, cannot hang on it.
            t->block_busy.store(0, std::memory_order_release);
            if (!threaded) return;
            continue;
        }

        t->chain_busy.store(1, std::memory_order_release);
        if (t->index == 0)
            fw->collect_thread_count.store(fw->latched_thread_count, std::memory_order_release);

        // Block formats and their analysis; a change of framing keeps the
        // analysis data away from the collect thread meanwhile (threaded).
        {
            const bool resized = block_formats_resized(t->formats, t->params);
            TimedSemaphoreGuard analysis(resized && threaded ? &t->analysis_lock : nullptr, kAnalysisLockWaitMs);
            refit_block_formats(t->formats, t->params);
            analyze_block_formats(t->formats, 0);
        }

        // Block started: stage 1 on lane 0 in the block's slot.
        ctx->hand_off.SetThreadSlot(t->index, t->block_sequence);
        ctx->hand_off.Pass(t->index, StageHandOff::kStageStarted, 0);

        // Input preparation into the block buffer. The block buffers hold two
        // channels; further channels of a frame are not processed.
        const int32_t channels = std::clamp(t->params.channel_count, 1, 2);
        t->resamplers[0]->PrepareInput(t->formats, t->input_buffer, t->block_buffer, channels);

        t->time_begin = now_raw();
        t->idle_seconds = static_cast<float>(seconds_between(t->time_end, t->time_begin));
        ctx->overlap_differs = t->formats[kDecimatedFormat]->overlap2 != t->formats[kBaseFormat]->overlap2;

        // The per-thread chain joins with the chain context; until then the
        // block takes only the composite switches of the context.
        t->mpx_output_flag = ctx->mpx_output;
        t->second_output_flag = ctx->second_output;

        // Channel count and an empty scratch pool for the chain.
        ctx->channel_count = channels;
        ScratchPool* pool = t->pool;
        std::memset(pool->ss_inuse, 0, sizeof pool->ss_inuse);
        pool->ss_last_freed_index = -1;

        // The input has been taken.
        t->block_busy.store(0, std::memory_order_release);
        if (threaded) sem_post(&t->input_free);

        t->activity.store(kFrameworkText, std::memory_order_release);
        Chain_HQ_Front(ctx, t->index, t->block_buffer, t->stage_slot());

        // (Composite preparation joins with the output side.)

        uint8_t ready_a = 0;
        uint8_t ready_b = 0;
        Chain_HQ(ctx, t->index, t->block_buffer, t->out_buffer_a, &ready_a, t->out_buffer_b, &ready_b,
                 t->stage_slot());

        // Meters, last chain slot and the load history.
        t->meters_ready.store(1, std::memory_order_release);
        fw->last_chain_slot.store(t->index, std::memory_order_release);
        t->time_end = now_raw();
        const double busy = seconds_between(t->time_begin, t->time_end);
        if (busy >= 0.0 && t->idle_seconds >= 0.0f) t->load_history.Record(busy, t->idle_seconds);
        t->chain_busy.store(0, std::memory_order_release);

        // The collect thread must have taken this thread's previous outputs.
        if (threaded) {
            sem_wait_retrying(&t->output_released);
            if (fw->stop_requested.load(std::memory_order_acquire)) return;
        }

        // (The composite outputs join with the output side.)

        // Block end on lane 0.
        ctx->hand_off.Pass(t->index, StageHandOff::kStageFinished, 0);

        // The two output streams at the input framing.
        const BlockFormat& base = *t->formats[kBaseFormat];
        const BlockFormat& decimated = *t->formats[kDecimatedFormat];
        const BlockFormat& input = *t->formats[kInputFormat];
        t->resamplers[4]->ResampleOutput(base, decimated, input, ready_a ? t->out_buffer_a : t->block_buffer,
                                         t->output_wide[kWideFirstStream], channels);
        t->resamplers[3]->ResampleOutput(base, decimated, input, ready_b ? t->out_buffer_b : t->block_buffer,
                                         t->output_wide[kWideSecondStream], channels);

        // Hand the block back: to the collect thread, or collect it here.
        t->collect_block_start = t->block_start;
        t->blocks_processed += 1;
        if (threaded) {
            sem_post(&fw->slot_done[t->index]);
        } else {
            CollectThread(fw, false);
        }

        if (!threaded || fw->stop_requested.load(std::memory_order_acquire)) return;
    }
}
