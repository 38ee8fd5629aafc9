// FrameWork: construction, the per-frame push with its block hand-out, Stop.
#include "engine/framework.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include "dsp/fft_setups.h"
#include "engine/block_body.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr int32_t kRingBytes = kRingFrames * 2 * static_cast<int32_t>(sizeof(float));
constexpr int32_t kCollectBufferBytes = 2 * kWideChannelStride * static_cast<int32_t>(sizeof(float));

// Copies `count` frames starting at ring frame `start` (wrapping) into two
// channel planes; with one channel only the left column.
void copy_block_from_ring(const float* ring, int32_t start, int32_t count, int32_t channels, float* plane0,
                          float* plane1) {
    int32_t pos = start;
    int32_t done = 0;
    while (done < count) {
        const int32_t run = std::min(count - done, kRingFrames - pos);
        const float* src = ring + 2 * pos;
        if (channels == 1) {
            for (int32_t i = 0; i < run; ++i) plane0[done + i] = src[2 * i];
        } else {
            for (int32_t i = 0; i < run; ++i) {
                plane0[done + i] = src[2 * i];
                plane1[done + i] = src[2 * i + 1];
            }
        }
        done += run;
        pos = 0;
    }
}

}  // namespace

void sem_wait_retrying(sem_t* sem) {
    while (sem_wait(sem) == -1) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
}

FrameWork::FrameWork(const CpuAffinitySetting* affinity_setting_)
    : affinity_setting(affinity_setting_),
      collect_thread(0, "CollectThread<Normal>", [this] { FrameWork::CollectThread(this, true); },
                     /*restart_on_exception=*/false, /*allow_nice=*/true, /*normal_stack=*/false) {
    // The resamplers of the processing threads use the shared FFT set-ups;
    // holding a reference keeps them for the FrameWork's lifetime.
    fft_setups_acquire();

    bool good = true;
    input_ring_a = static_cast<float*>(aligned_calloc(kRingBytes, "FrameWork::input_ring_a"));
    input_ring_b = static_cast<float*>(aligned_calloc(kRingBytes, "FrameWork::input_ring_b"));
    good = good && input_ring_a && input_ring_b;
    for (float*& ring : output_rings) {
        ring = static_cast<float*>(aligned_calloc(kRingBytes, "FrameWork::output_rings"));
        good = good && ring;
    }
    collect_buffer = static_cast<float*>(aligned_calloc(kCollectBufferBytes, "FrameWork::collect_buffer"));
    good = good && collect_buffer;

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&collect_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    sem_init(&collect_wake, 0, 0);
    sem_init(&release_event, 0, 0);
    for (sem_t& sem : slot_done) sem_init(&sem, 0, 0);

    collect_affinity_setting = affinity_setting;
    pending = Framing{};
    active = pending;
    output_source.store(kOutputSourceProcessed, std::memory_order_relaxed);
    second_gain = 1.0f;
    last_chain_slot.store(0, std::memory_order_relaxed);

    good = good && EnsureThread(0) != nullptr;
    // The collect thread is started together with the processing threads by
    // the threaded form; inline, the block body runs the collect pass itself.
    output_ratio.store(1.0f, std::memory_order_relaxed);
    ok_ = good;
}

FrameWork::~FrameWork() {
    Stop();
    for (ProcessingThread*& t : threads) {
        delete t;
        t = nullptr;
    }
    for (sem_t& sem : slot_done) sem_destroy(&sem);
    sem_destroy(&collect_wake);
    sem_destroy(&release_event);
    pthread_mutex_destroy(&collect_mutex);
    aligned_free(input_ring_a);
    aligned_free(input_ring_b);
    for (float* ring : output_rings) aligned_free(ring);
    aligned_free(collect_buffer);
    fft_setups_release();
}

ProcessingThread* FrameWork::EnsureThread(int32_t slot) {
    if (slot < 0 || slot >= kMaxProcessingThreads) return nullptr;
    if (threads[slot]) return threads[slot];
    ProcessingThread* t = new (std::nothrow) ProcessingThread(this, slot);
    if (!t) {
        std::fprintf(stderr, "Memory allocation of size %d failed.\n", static_cast<int>(sizeof(ProcessingThread)));
        return nullptr;
    }
    if (!t->ok()) {
        // A thread without its buffers cannot take blocks; the slot stays empty
        // and is skipped.
        delete t;
        return nullptr;
    }
    threads[slot] = t;
    return t;
}

void FrameWork::CommitPendingFramingIfIdle() {
    if (frames_pending == 0) active = pending;
}

void FrameWork::PushFrame(float* frame, const float* second_frame) {
    const int32_t c = pending.channel_count;
    // Processing threads that cannot run count as none (see kRunningThreadLimit).
    const int32_t thread_count = std::clamp(pending.thread_count, 0, kRunningThreadLimit);

    // A FrameWork without its rings or first thread (allocation failed at
    // construction) takes nothing and gives silence.
    if (!ok_) {
        if (c > 0) frame[0] = 0.0f;
        if (c != 1) frame[1] = 0.0f;
        return;
    }

    // A restart begins the input rings again at position 0.
    if (restart_requested) {
        restart_requested = 0;
        write_pos = 0;
        frames_pending = 0;
    }

    // Store the frame of each input.
    {
        float* a = input_ring_a + 2 * write_pos;
        float* b = input_ring_b + 2 * write_pos;
        if (c > 0) {
            a[0] = frame[0];
            b[0] = second_frame[0];
        }
        if (c != 1) {
            a[1] = frame[1];
            b[1] = second_frame[1];
        }
    }
    write_pos = (write_pos + 1) % kRingFrames;
    frames_pending += 1;

    // A block is complete every hop.
    if (frames_pending >= active.input_length - active.input_overlap) {
        // The block: the last input-block-length frames.
        block_start = write_pos - active.input_length;
        while (block_start < 0) block_start += kRingFrames;

        // A slot whose thread could not be made is skipped: its block is
        //    dropped and the output continues from the rings as they are.
        ProcessingThread* t = EnsureThread(current_slot);
        if (!t) {
            frames_pending = 0;
        } else {
            // Restarting a failed thread belongs to the threaded form; a
            //    thread that never ran has nothing to restart.
            const bool inline_slot = current_slot == 0 && thread_count == 0;

            // A thread must have taken its previous input before it gets more.
            if (!inline_slot) sem_wait_retrying(&t->input_free);

            // Hand the block over: framing, input frames, block number; process
            // it here (inline) or wake the thread; then the next slot.
            if (!stop_requested.load(std::memory_order_acquire)) {
                t->params = active;
                if (current_slot == 0) latched_thread_count = thread_count;
                copy_block_from_ring(input_ring_a, block_start, active.input_length, c, t->input_buffer,
                                     t->input_buffer + kWideChannelStride);
                copy_block_from_ring(input_ring_b, block_start, active.input_length, c, t->input_buffer_b,
                                     t->input_buffer_b + kWideChannelStride);

                t->block_start = block_start;
                t->block_sequence = block_sequence;
                if (histories) {
                    for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
                        const OldSamples* h = histories->history[id];
                        if (h) histories->block_marks[id][block_sequence] = history_position(h);
                    }
                }
                block_sequence = (block_sequence + 1) % kBlockSequenceCount;

                t->block_busy.store(1, std::memory_order_release);
                if (inline_slot) {
                    ProcessBlock(t, false);
                } else {
                    sem_post(&t->go);
                }

                frames_pending = 0;
                current_slot += 1;
                if (current_slot >= latched_thread_count) current_slot = 0;
                EnsureThread(current_slot);
            }

            // From the 101st hand-out on the audio thread takes its CPU affinity.
            handouts += 1;
            if (handouts > 100 && affinity_setting)
                apply_cpu_affinity_setting(pthread_self(), affinity_setting, &affinity_applied);

            // The next slot's previous block must have been collected.
            ProcessingThread* n = threads[current_slot];
            if (n && (thread_count > 0 || current_slot != 0)) sem_wait_retrying(&n->collected);

            if (stop_requested.load(std::memory_order_acquire)) return;

            // Read on from where that block's output begins.
            if (n) {
                for (int32_t r = 0; r < kOutputRingCount; ++r) ring_read_pos[r] = n->output_read_pos[r];
            }
            active = pending;
        }
    }

    // The output frame.
    switch (output_source.load(std::memory_order_relaxed)) {
        case kOutputSourceSilence:
            if (c > 0) frame[0] = 0.0f;
            if (c == 2) frame[1] = 0.0f;
            break;
        case kOutputSourceProcessed: {
            const int32_t r = ring_read_pos[3];
            const float* ring = output_rings[3];
            if (c > 0) frame[0] = output_gain * ring[2 * r];
            if (c != 1) frame[1] = ring[2 * r + 1] * output_gain;
            ring_read_pos[3] = (r + 1) % kRingFrames;
            break;
        }
        default:  // the pushed frame goes out as it is
            break;
    }
}

void FrameWork::Stop() {
    stopping.store(1, std::memory_order_release);
    for (ProcessingThread* t : threads) {
        if (!t) continue;
        while (t->block_busy.load(std::memory_order_acquire) || t->chain_busy.load(std::memory_order_acquire))
            usleep(10000);
    }
    for (ProcessingThread* t : threads)
        if (t) t->stop.store(true, std::memory_order_release);
    collect_thread.stop.store(true, std::memory_order_release);
    stop_requested.store(1, std::memory_order_release);
    for (sem_t& sem : slot_done) sem_post(&sem);
    for (ProcessingThread* t : threads)
        if (t) t->Stop();
    collect_thread.Stop();
}
