// Processing threads: the thread record and its run loop (see processing_thread.h).
#include "engine/processing_thread.h"

#include <cstdio>

#include "engine/block_body.h"
#include "engine/block_resampler.h"
#include "runtime/aligned_alloc.h"
#include "runtime/timed_locks.h"

namespace {

// Builds and tears down the record that one slot's blocks run in, and drives blocks through it.
// Construction sets up semaphores, buffers, scratch pool, formats and resamplers, carries on past
// a failed allocation and reports the result once through ok_. The run loop then sleeps on go,
// hands the record to RunBlockBody and repeats until a stop is requested or the body returns
// false. Stopping needs stop_requested set first and Wake called after it, because a thread
// released from go tells a stop from a block by that flag alone.
constexpr int32_t kBlockBufferBytes = ProcessingThread::kBlockBufferFloats * static_cast<int32_t>(sizeof(float));
constexpr int32_t kWideBufferBytes = ProcessingThread::kWideBufferFloats * static_cast<int32_t>(sizeof(float));

// Clears *good on failure and never sets it, so one flag can collect the outcome of a whole run of
// allocations.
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
                /*restart_on_exception=*/false, /*normal_stack=*/true,
                [this] { return FrameWork::HandleThreadFailure(this); }),
      frame_work(frame_work_),
      index(index_) {
    std::snprintf(name, sizeof name, "ProcessingThread<%s>[%d]", "Normal", index);

    // One reading fills the whole ring, so the first ten failures are all measured from
    // construction.
    const int64_t now = FailureClockNs();
    for (int64_t& stamp : failure_times) stamp = now;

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
    for (float*& wide : output_wide) wide = alloc_floats(kWideBufferBytes, "ProcessingThread::output_wide", &good);

    pool = create_scratch_pool();
    good = good && pool;
    // The call stands left of && so that it runs even when an earlier step has failed.
    good = create_block_formats(formats, pool) && good;

    fft_buffers.block_of_memory =
        static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "ProcessingThread::block_of_memory"));
    fft_buffers.fft_work = static_cast<float*>(fft_work_alloc());
    good = good && fft_buffers.block_of_memory && fft_buffers.fft_work;

    // Every resampler gets the same fft_buffers pair, which is why its memory is allocated first.
    for (BlockResampler*& r : resamplers) {
        r = new BlockResampler(&fft_buffers);
        good = good && r && r->Ready();
    }

    time_end = LoadClockNow();
    ok_ = good;
}

ProcessingThread::~ProcessingThread() {
    // The owner has stopped the thread (a thread that never ran has nothing to
    // stop); the KV_Thread part joins a running one before the record goes.
    KV_Thread::Stop();
    // Destroying a semaphore that a thread still waits on is undefined, so this must follow the
    // Stop above.
    sem_destroy(&input_free);
    sem_destroy(&go);
    sem_destroy(&output_released);
    sem_destroy(&collected);
    sem_destroy(&analysis_lock);
    // Resamplers were given a pointer to fft_buffers, so they go before that memory is freed;
    // likewise the formats go before the pool they were created with.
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

bool ProcessingThread::RecordFailure(int64_t now_ns) {
    // The slot about to be overwritten holds the oldest stamp, so it is read first. The tenth
    // failure replaces a construction stamp: 300 s after construction it returns true, at 700 s
    // false. An eleventh at 750 s is compared with the first failure; if that came at 200 s, the
    // span of 550 s is inside the window of just under 600 s.
    const int64_t replaced = failure_times[failure_index];
    failure_times[failure_index] = now_ns;
    failure_index = (failure_index + 1) % kFailureTimes;
    failure_count += 1;
    return failure_count >= kFailureTimes && now_ns - replaced <= kFailureWindowNs;
}

int64_t ProcessingThread::FailureClockNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

timespec ProcessingThread::LoadClockNow() {
    timespec t{};
    // The raw clock is not subject to NTP rate adjustment, so its readings must not be mixed with
    // FailureClockNs stamps.
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return t;
}

// ---- the run loop ----

void FrameWork::ProcessBlock(ProcessingThread* t, bool threaded) {
    FrameWork* fw = t->frame_work;
    for (;;) {
        // Wait for a block (threaded).
        if (fw->stop_requested.load(std::memory_order_acquire)) return;
        if (threaded) sem_wait_retrying(&t->go);
        // Tested again because the stop may have come during the wait. A block already handed out
        // is then abandoned, and both flags are cleared so that nobody waits for it to finish.
        if (fw->stop_requested.load(std::memory_order_acquire)) {
            t->block_busy.store(0, std::memory_order_release);
            t->in_block.store(0, std::memory_order_release);
            return;
        }
        if (!RunBlockBody(t, threaded)) return;
        // An unthreaded call processes exactly one block and returns to its caller.
        if (!threaded || fw->stop_requested.load(std::memory_order_acquire)) return;
    }
}
