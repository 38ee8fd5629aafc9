// The block body of a processing thread (see block_body.h).
#include "engine/block_body.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/processing_chain.h"
#include "engine/block_resampler.h"
#include "engine/output_side.h"
#include "engine/processing_thread.h"
#include "runtime/simd4.h"
#include "runtime/thread_tuning.h"

namespace {

// Sets every sample of both channels of a block buffer that is not a finite
// number to 0. The test is one pass of compares; only a block that fails it
// is walked again. The first such block of the run is reported on standard
// error.
void mute_nonfinite(FrameWork* fw, float* block, int32_t length) {
    if (!block) return;
    const int32_t n = std::clamp(length, 0, kBlockChannelStride);
    bool bad = false;
    for (int32_t c = 0; c < 2; ++c) bad |= simd4_any_nonfinite(block + c * kBlockChannelStride, n);
    if (!bad) return;
    for (int32_t c = 0; c < 2; ++c) {
        float* p = block + c * kBlockChannelStride;
        for (int32_t i = 0; i < n; ++i)
            if (!std::isfinite(p[i])) p[i] = 0.0f;
    }
    if (fw && fw->nonfinite_blocks.fetch_add(1, std::memory_order_relaxed) == 0)
        std::fputs("Warning: the processing produced samples that are not numbers; they were muted.\n", stderr);
}

}  // namespace

namespace {

constexpr int32_t kWideBufferBytes = ProcessingThread::kWideBufferFloats * static_cast<int32_t>(sizeof(float));

const char kFrameworkText[] = "Framework";

double seconds_between(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

// Composite switches of the block for the output side and the collect thread.
void take_composite_flags(ProcessingThread* t, const ProcessingChain* chain) {
    t->mpx_output_flag = chain ? chain->switches.mpx_output : 0;
    t->second_output_flag = chain ? chain->switches.second_output : 0;
}

// The block's end on lane 0, in block order: the previous block must have
// passed its end first (a later block reaching its end earlier waits), so
// that the reset of the previous slot's counter never overtakes that block.
// Lane 1 learns of the end from the chain's last row; a block that never got
// there (no chain for the thread, or a failure inside the chain) ends lane 1
// here, also in block order, or the next block's waits on lane 1 would find
// a counter that never moves again.
void pass_block_end(ChainContext* ctx, const ProcessingThread* t) {
    constexpr int32_t kEnd = StageHandOff::kStageFinished;
    if (ctx->hand_off.EndsPassed(t->index, 1) == t->lane1_ends_at_start)
        ctx->hand_off.WaitAndPass(t->index, kEnd - 1, kEnd, 1);
    ctx->hand_off.WaitAndPass(t->index, kEnd - 1, kEnd, 0);
}

// The first `length` samples of each channel plane of a wide output into
// another one (stride kWideChannelStride).
void copy_stream(const float* from, float* to, int32_t length, int32_t channels) {
    const size_t n = static_cast<size_t>(std::clamp(length, 0, kWideChannelStride));
    for (int32_t c = 0; c < channels; ++c)
        std::memcpy(to + c * kWideChannelStride, from + c * kWideChannelStride, n * sizeof(float));
}

}  // namespace

// ---- the block body ----

bool RunBlockBody(ProcessingThread* t, bool threaded) {
    FrameWork* fw = t->frame_work;
    t->output_claimed = 0;
    t->end_passed = 0;
    t->outputs_written = 0;
    if (t->block_context) t->lane1_ends_at_start = t->block_context->hand_off.EndsPassed(t->index, 1);
    // Slot 0 opens a cycle: the collect thread serves as many slots.
    if (t->index == 0) fw->collect_thread_count.store(t->cycle_slots, std::memory_order_release);

    // A block handed out before a chain context existed is dropped. Its
    // input is released and, threaded, its slot handed on, so that the
    // pusher, the collect thread and Stop never wait for it.
    ChainContext* ctx = t->block_context;
    if (!ctx) {
        t->block_busy.store(0, std::memory_order_release);
        t->in_block.store(0, std::memory_order_release);
        if (threaded) {
            sem_post(&t->input_free);
            sem_post(&fw->slot_done[t->index]);
        }
        return true;
    }

    t->chain_busy.store(1, std::memory_order_release);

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

    // Input preparation into the block buffer. The block buffers hold
    // two channels; further channels of a frame are not processed.
    const int32_t channels = std::clamp(t->params.channel_count, 1, 2);
    t->resamplers[0]->PrepareInput(t->formats, t->input_buffer, t->block_buffer, channels);

    t->time_begin = ProcessingThread::LoadClockNow();
    t->idle_seconds = static_cast<float>(seconds_between(t->time_end, t->time_begin));
    ctx->rate_changed.store(t->formats[kDecimatedFormat]->overlap2 != t->formats[kBaseFormat]->overlap2 ? 1 : 0,
                            std::memory_order_relaxed);

    // The thread's chain (made on its first block) with the block's
    // switch copy, geometry, pool and channel count; an empty pool.
    ProcessingChain* chain = ctx->EnsureChain(t->index);
    if (chain) {
        chain->PrepareBlock(t->formats[kBaseFormat], t->pool, channels, /*own_thread=*/!t->on_collector);
        // More processing threads in the cycle than processors, or a light
        // block on the collect thread: channel 1's shares stay on this thread.
        chain->shares_on_poster = t->on_collector || t->cycle_slots > allowed_cpu_count();
        // The channel threads of the cycle's chains share its jobs, each job
        // code going to the same one every block.
        chain->worker_count = t->cycle_slots;
        // The stages hand it to their modules' `primed` byte.
        chain->switches.first_block = t->first_block;
    }
    take_composite_flags(t, chain);
    ctx->channel_count.store(channels, std::memory_order_relaxed);
    ScratchPool* pool = t->pool;
    std::memset(pool->ss_inuse, 0, sizeof pool->ss_inuse);
    pool->ss_last_freed_index = -1;

    // The input has been taken.
    t->block_busy.store(0, std::memory_order_release);
    if (threaded) sem_post(&t->input_free);

    // The block down the chain: the front chain, the block's multiplex
    // carriers, the main chain.
    t->activity.store(kFrameworkText, std::memory_order_release);
    uint8_t ready_a = 0;
    uint8_t ready_b = 0;
    RunChain(t, chain, &ready_a, &ready_b);

    // No sample that is not a finite number leaves the chain.
    mute_nonfinite(fw, t->block_buffer, t->formats[kBaseFormat]->length);
    if (ready_a) mute_nonfinite(fw, t->out_buffer_a, t->formats[kBaseFormat]->length);
    if (ready_b) mute_nonfinite(fw, t->out_buffer_b, t->formats[kBaseFormat]->length);

    // Meters, last chain slot and the load history.
    t->meters_ready.store(1, std::memory_order_release);
    fw->last_chain_slot.store(t->index, std::memory_order_release);
    t->time_end = ProcessingThread::LoadClockNow();
    const double busy = seconds_between(t->time_begin, t->time_end);
    t->last_busy_ns.store(busy > 0.0 ? static_cast<int64_t>(busy * 1e9) : 0, std::memory_order_relaxed);
    if (busy >= 0.0 && t->idle_seconds >= 0.0f) t->load_history.Record(busy, t->idle_seconds);
    t->chain_busy.store(0, std::memory_order_release);

    // The collect thread must have taken this thread's previous outputs.
    if (threaded) {
        sem_wait_retrying(&t->output_released);
        t->output_claimed = 1;
        if (fw->stop_requested.load(std::memory_order_acquire)) {
            t->in_block.store(0, std::memory_order_release);
            return false;
        }
    }

    // The composite outputs: planes 1 and 2.
    RunOutputSide(t);

    // Block end on lane 0.
    pass_block_end(ctx, t);
    t->end_passed = 1;

    // The two output streams at the input framing.
    const BlockFormat& base = *t->formats[kBaseFormat];
    const BlockFormat& decimated = *t->formats[kDecimatedFormat];
    const BlockFormat& input = *t->formats[kInputFormat];
    const float* first_source = ready_a ? t->out_buffer_a : t->block_buffer;
    const float* second_source = ready_b ? t->out_buffer_b : t->block_buffer;
    t->resamplers[4]->ResampleOutput(base, decimated, input, first_source, t->output_wide[kWideFirstStream],
                                     channels);
    if (second_source == first_source) {
        // The same block at the same framing: the resampling is a pure function
        // of the two, so the second stream is the first one's copy.
        t->resamplers[3]->ReadyOutputFor(base, decimated, input);
        copy_stream(t->output_wide[kWideFirstStream], t->output_wide[kWideSecondStream], input.length, channels);
    } else {
        t->resamplers[3]->ResampleOutput(base, decimated, input, second_source, t->output_wide[kWideSecondStream],
                                         channels);
    }
    t->outputs_written = 1;

    // Hand the block back: to the collect thread, or collect it here. The
    // block is over for Stop before the hand-back, which lets the pusher give
    // this thread its next block.
    t->collect_block_start = t->block_start;
    t->blocks_processed.fetch_add(1, std::memory_order_relaxed);
    t->in_block.store(0, std::memory_order_release);
    if (t->on_collector) {
        // The collect thread that runs it collects it next.
    } else if (threaded) {
        sem_post(&fw->slot_done[t->index]);
    } else {
        FrameWork::CollectThread(fw, false);
    }
    return true;
}

// ---- failure handler ----

bool FrameWork::HandleThreadFailure(ProcessingThread* t) {
    FrameWork* fw = t->frame_work;
    t->failed.store(1, std::memory_order_relaxed);
    const bool result = t->RecordFailure(ProcessingThread::FailureClockNs());
    // Asked before anything below lets the pusher reach this slot again.
    t->start_requested.store(1, std::memory_order_release);

    // The block's stage hand-off ends as at a block end, so that later blocks
    // do not wait for it: in the block's own slot (the failure may have come
    // before the slot was recorded) and in block order, unless the block had
    // already passed its end.
    ChainContext* ctx = t->block_context;
    if (ctx && !t->end_passed) {
        ctx->hand_off.SetThreadSlot(t->index, t->block_sequence);
        pass_block_end(ctx, t);
        t->end_passed = 1;
    }

    // The input is free (also when the failure came before the block body
    // said so), the chain is idle.
    t->chain_busy.store(0, std::memory_order_release);
    if (t->block_busy.exchange(0, std::memory_order_acq_rel)) sem_post(&t->input_free);

    // The collect thread takes this block's outputs as the thread's next ones:
    // after the previous ones are collected, and silent when the failure came
    // before they were made (rather than the previous block's once more).
    if (!t->output_claimed) {
        sem_wait_retrying(&t->output_released);
        t->output_claimed = 1;
    }
    if (!t->outputs_written) {
        for (float* wide : t->output_wide) std::memset(wide, 0, kWideBufferBytes);
        t->outputs_written = 1;
    }
    t->collect_block_start = t->block_start;

    t->in_block.store(0, std::memory_order_release);
    sem_post(&fw->slot_done[t->index]);
    return result;
}
