// FrameWork: construction, the per-frame push with its block hand-out, Stop.
#include "engine/framework.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "chain/chain_context.h"
#include "chain/processing_chain.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/loudness/itu1770_meter.h"
#include "engine/processing_thread.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"
#include "runtime/thread_tuning.h"
#include "runtime/timed_locks.h"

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
            simd4_deinterleave(src, plane0 + done, plane1 + done, run);
        }
        done += run;
        pos = 0;
    }
}

// A mark that changes whenever a processing thread moves on: the counters
// of the stage hand-off, each thread's checkpoint text and its block count.
uint64_t progress_mark(const FrameWork& fw) {
    uint64_t mark = 1469598103934665603ull;
    auto mix = [&mark](uint64_t v) { mark = (mark ^ v) * 1099511628211ull; };
    for (const ProcessingThread* t : fw.threads) {
        if (!t) continue;
        mix(reinterpret_cast<uintptr_t>(t->Activity()));
        mix(static_cast<uint64_t>(t->blocks_processed.load(std::memory_order_relaxed)));
    }
    if (const ChainContext* ctx = fw.chain_context.load(std::memory_order_acquire)) {
        for (int32_t slot = 0; slot < StageHandOff::kSlots; slot++)
            for (int32_t lane = 0; lane < StageHandOff::kLanes; lane++)
                mix(static_cast<uint32_t>(ctx->hand_off.Stage(slot, lane)));
    }
    return mark;
}

// The processor time that the processing threads and the channel threads of
// their chains have used so far. A block whose stage computes for a long
// stretch between two checkpoints leaves progress_mark unchanged, but this
// grows; a stage blocked in a wait uses none.
int64_t chain_cpu_ns(const FrameWork& fw) {
    int64_t total = 0;
    auto add = [&total](const KV_Thread* thread) {
        if (!thread) return;
        const pthread_t h = thread->handle.load(std::memory_order_acquire);
        clockid_t clock{};
        timespec used{};
        if (pthread_equal(h, pthread_t{}) || pthread_getcpuclockid(h, &clock) != 0 || clock_gettime(clock, &used) != 0)
            return;
        total += static_cast<int64_t>(used.tv_sec) * 1000000000LL + used.tv_nsec;
    };
    for (const ProcessingThread* t : fw.threads) add(t);
    if (const ChainContext* ctx = fw.chain_context.load(std::memory_order_acquire)) {
        for (const auto& slot : ctx->chains) {
            if (const ProcessingChain* chain = slot.load(std::memory_order_acquire)) {
                for (const KV_Thread* channel : chain->channels) add(channel);
            }
        }
    }
    return total;
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits, `pause_us` at a time, while `busy()` holds, for as long as some block
// moves on: it gives up once nothing has moved for `limit_ms` (a stage that
// hangs). A block that computes moves on too, so that a stage slower than the
// limit (a loaded machine, a checking build) is not given up while the blocks
// behind it wait for it: giving up releases the stage hand-off, and those
// blocks would then run their ordered stages beside it. Computing with no
// checkpoint reached is waited for up to kStopComputeWaitMs (a stage that loops).
template <class Busy>
void wait_while_busy(const FrameWork& fw, int64_t limit_ms, useconds_t pause_us, Busy busy) {
    uint64_t mark = progress_mark(fw);
    int64_t cpu = chain_cpu_ns(fw);
    int64_t moved_at = monotonic_ms();
    int64_t computed_at = moved_at;
    while (busy()) {
        const uint64_t now_mark = progress_mark(fw);
        const int64_t now_cpu = chain_cpu_ns(fw);
        const int64_t now = monotonic_ms();
        if (now_mark != mark) {
            mark = now_mark;
            moved_at = now;
            computed_at = now;
        } else if (now_cpu != cpu && now - moved_at < FrameWork::kStopComputeWaitMs) {
            computed_at = now;
        } else if (now - computed_at >= limit_ms) {
            return;
        }
        cpu = now_cpu;
        usleep(pause_us);
    }
}

}  // namespace

void sem_wait_retrying(sem_t* sem) {
    while (sem_wait(sem) == -1) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
}

FrameWork::FrameWork(const CpuAffinitySetting* affinity_setting_)
    : affinity_setting(affinity_setting_),
      // The collect thread runs light blocks (the light road): the stack of
      // a processing thread.
      collect_thread(0, "CollectThread<Normal>", [this] { FrameWork::CollectThread(this, true); },
                     /*restart_on_exception=*/false, /*allow_nice=*/true, /*normal_stack=*/true) {
    // The resamplers of the processing threads use the shared FFT set-ups;
    // holding a reference keeps them for the FrameWork's lifetime.
    fft_setups_acquire();

    bool good = true;
    input_ring_a = static_cast<float*>(aligned_calloc(kRingBytes, "FrameWork::input_ring_a"));
    good = good && input_ring_a;
    for (float*& ring : output_rings) {
        ring = static_cast<float*>(aligned_calloc(kRingBytes, "FrameWork::output_rings"));
        good = good && ring;
    }
    collect_buffer = static_cast<float*>(aligned_calloc(kCollectBufferBytes, "FrameWork::collect_buffer"));
    good = good && collect_buffer;
    // Made before the collect thread starts, which reads it from then on.
    loudness_meter = Itu1770Meter::Create();
    good = good && loudness_meter;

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
    ok_ = good;

    // The collect thread waits for the first slot_done; without rings it has
    // nothing to serve and is not started.
    if (ok_) {
        if (collect_thread.Start() == 0) {
            collect_thread.WaitStartupAndSetPriority(kPrioCollectThread);
        } else {
            std::fprintf(stderr, "Error: %s could not be started\n", collect_thread.name);
            ok_ = false;
        }
    }
    output_ratio.store(1.0f, std::memory_order_relaxed);
}

FrameWork::~FrameWork() {
    Stop();
    for (ProcessingThread*& t : threads) {
        delete t;
        t = nullptr;
    }
    // Every thread that fed or read the meter has been joined.
    delete loudness_meter;
    loudness_meter = nullptr;
    for (sem_t& sem : slot_done) sem_destroy(&sem);
    sem_destroy(&collect_wake);
    sem_destroy(&release_event);
    pthread_mutex_destroy(&collect_mutex);
    aligned_free(input_ring_a);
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
        // A thread without its buffers cannot take blocks; the slot stays empty.
        delete t;
        return nullptr;
    }
    threads[slot] = t;
    return t;
}

void FrameWork::CommitPendingFramingIfIdle() {
    if (frames_pending == 0) active = pending;
}

bool FrameWork::StartIfRequested(ProcessingThread* t) {
    if (!t->start_requested.load(std::memory_order_acquire)) return true;
    // A thread that failed has left its body (the failure handler ran last);
    // its system thread is joined before the slot gets a new one.
    const pthread_t old = t->handle.load(std::memory_order_acquire);
    if (!pthread_equal(old, pthread_t{})) {
        pthread_join(old, nullptr);
        t->OnStopped();
    }
    t->failed.store(0, std::memory_order_relaxed);
    if (const int rc = t->Start(); rc != 0) {
        // Said once: the start is asked again at the slot's next block, and
        // on a machine out of memory that is every block. A stack the system
        // could not give counts with the processing's failed allocations
        // (the run then ends with the one out-of-memory report).
        if (!t->start_failure_said) {
            if (rc == EAGAIN) {
                note_allocation_failure(static_cast<int32_t>(default_thread_stack_bytes()));
            } else {
                std::fprintf(stderr, "Error: %s could not be started\n", t->name);
            }
        }
        t->start_failure_said = 1;
        return false;
    }
    t->start_failure_said = 0;
    t->start_requested.store(0, std::memory_order_release);
    t->WaitStartupAndSetPriority(kPrioProcessingThread);
    return true;
}

void FrameWork::DrainThreadedBlocks() {
    // Slot 0's previous block was collected before this hand-out; the blocks
    // of the further slots of the last cycle follow it. Each slot's `collected`
    // is given back after the wait: it stands for "the slot's last block is in
    // the rings" until the slot's next hand-out takes it.
    for (int32_t k = 1; k < latched_thread_count; ++k) {
        ProcessingThread* t = threads[k];
        if (!t) continue;
        sem_wait_retrying(&t->collected);
        sem_post(&t->collected);
    }
    // The collect thread holds its mutex until it has left the pass over the
    // last of them.
    pthread_mutex_lock(&collect_mutex);
    pthread_mutex_unlock(&collect_mutex);
    latched_thread_count = 0;
}

bool FrameWork::HandOutBlock(int32_t thread_count) {
    // The block: the last input-block-length frames.
    block_start = write_pos - active.input_length;
    while (block_start < 0) block_start += kRingFrames;

    ProcessingThread* t = threads[current_slot];
    if (!t) {
        // Cannot happen while cycles are latched with existing threads only;
        // slot 0 always exists.
        current_slot = 0;
        t = threads[0];
    }

    // Inline (slot 0 with no threads) or to the slot's thread.
    const bool to_thread = current_slot > 0 || thread_count > 0;
    bool runnable = true;
    if (!stop_requested.load(std::memory_order_acquire)) {
        if (!to_thread && latched_thread_count > 0) DrainThreadedBlocks();
        if (to_thread) runnable = StartIfRequested(t);
        // The thread must have taken its previous input before it gets more.
        if (to_thread && runnable) sem_wait_retrying(&t->input_free);
    }

    if (!stop_requested.load(std::memory_order_acquire)) {
        // Slot 0 opens a cycle: latch the thread count, with every slot of the
        // cycle holding a thread (a slot whose thread cannot be made ends the
        // cycle early).
        if (current_slot == 0) {
            int32_t n = thread_count;
            for (int32_t k = 1; k < n; ++k) {
                if (!EnsureThread(k)) {
                    n = k;
                    break;
                }
            }
            latched_thread_count = n;
            // The waits between the threads sleep at once: the engine leaves
            // the polls of runtime/spin_wait.h off. Polling before the sleep
            // saved a wake-up per wait with the multiplex-power control on
            // many processors, but measured in pairs it burnt a quarter of
            // the run's processor time for no gain in wall time (less than
            // none on a machine that other programs share).
            for (int32_t k = std::max(n, 1); k < kMaxProcessingThreads; ++k) slot_has_output_[k] = false;
        }

        // The block's chain context. Block numbers start at 0 with the first
        // block that has one, whose predecessor slot the stage hand-off presets
        // as finished.
        ChainContext* ctx = chain_context.load(std::memory_order_acquire);
        if (ctx && !context_started_) {
            context_started_ = true;
            block_sequence = 0;
        }
        // A block whose thread could not be started is dropped; it takes no
        // block number, so the hand-off sees no gap.
        ChainContext* block_ctx = runnable ? ctx : nullptr;

        // Hand the block over: framing, input frames, block number.
        const int32_t c = pending.channel_count;
        t->params = active;
        copy_block_from_ring(input_ring_a, block_start, active.input_length, c, t->input_buffer,
                             t->input_buffer + kWideChannelStride);
        t->block_start = block_start;
        t->block_sequence = block_sequence;
        t->block_context = block_ctx;
        t->chain_bypassed = 0;
        t->first_block = block_ctx && block_ctx != first_block_context_ ? 1 : 0;
        if (t->first_block) first_block_context_ = block_ctx;
        t->cycle_slots = latched_thread_count;
        HistoryTaps* taps = histories.load(std::memory_order_relaxed);
        if (taps) {
            for (int32_t id = 0; id < kEntryHistoryCount; ++id) {
                const OldSamples* h = taps->history[id];
                if (h) taps->block_marks[id][block_sequence] = history_position(h);
            }
        }
        if (block_ctx || !ctx) block_sequence = (block_sequence + 1) % kBlockSequenceCount;

        // Stop waits for the blocks in processing and then releases the stage
        // hand-off, so no block may start behind its back: the thread is marked
        // first and the stop read after it, while Stop raises `stopping` before
        // it reads the marks. Either Stop sees this block or this sees the stop.
        t->in_block.store(1, std::memory_order_seq_cst);
        if (stopping.load(std::memory_order_seq_cst)) {
            t->in_block.store(0, std::memory_order_release);
            return false;
        }

        // Process it here (inline, or a light block in the slot's record) or
        // wake the thread.
        slot_has_output_[current_slot] = block_ctx != nullptr;
        t->block_busy.store(1, std::memory_order_release);
        if (!to_thread) {
            ProcessBlock(t, false);
        } else if (runnable && block_ctx &&
                   t->last_busy_ns.load(std::memory_order_relaxed) < light_block_ns) {
            // The light road: the collect thread runs the block in its turn.
            t->on_collector = 1;
            if (current_slot == 0) collect_thread_count.store(latched_thread_count, std::memory_order_release);
            sem_post(&slot_done[current_slot]);
        } else if (runnable) {
            sem_post(&t->go);
        } else {
            // Nobody processes it: the collect thread passes the slot on (for
            // slot 0 this side tells it how many slots the cycle has).
            t->block_busy.store(0, std::memory_order_release);
            t->in_block.store(0, std::memory_order_release);
            if (current_slot == 0) collect_thread_count.store(latched_thread_count, std::memory_order_release);
            sem_post(&slot_done[current_slot]);
        }

        frames_pending = 0;
        current_slot += 1;
        if (current_slot >= latched_thread_count) current_slot = 0;
    }

    // From the 101st hand-out on the audio thread takes its CPU affinity.
    handouts += 1;
    if (handouts > 100 && affinity_setting)
        apply_cpu_affinity_setting(pthread_self(), affinity_setting, &affinity_applied);

    // The next slot's previous block must have been collected before its read
    // positions are taken. Inline cycles collect before they get here.
    ProcessingThread* n = threads[current_slot];
    if (n && latched_thread_count > 0 && !stop_requested.load(std::memory_order_acquire)) {
        sem_wait_retrying(&n->collected);
    }

    if (stop_requested.load(std::memory_order_acquire)) return false;

    // Read on from where that block's output begins; a slot that has none
    // (yet) gives silence until the next hand-out.
    active = pending;
    silent_frames_ = 0;
    if (n && slot_has_output_[current_slot]) {
        for (int32_t r = 0; r < kOutputRingCount; ++r) ring_read_pos[r] = n->output_read_pos[r];
        final_frames_left_ = n->output_final_frames[3];
        // The unprocessed frames that the block's output stands for, and
        // whether the chain bypassed it.
        dry_read_pos_ = n->collect_block_start;
        // The ring holds the bypassed programme alone once the blocks whose
        // tails reach into this one were bypassed too; until then it still
        // holds some of the processed one, and the fade goes on.
        const int32_t hop = std::max(active.input_hop(), 1);
        const int32_t reach = (active.input_overlap + hop - 1) / hop;
        bypassed_run_ = (n->chain_bypassed & 1) ? std::min(bypassed_run_ + 1, reach + 1) : 0;
        output_bypassed_ = bypassed_run_ > reach ? 1 : 0;
        if (output_bypassed_) bypass_mix_ = 1.0f;
        bypass_mix_step_ = 1.0f / std::max(kBypassFadeSeconds * active.input_rate, 1.0f);
        gain_glide_frames_ = std::max(static_cast<int32_t>(std::lround(kGainGlideSeconds * active.input_rate)), 1);
    } else {
        silent_frames_ = active.input_length - active.input_overlap;
    }
    return true;
}

void FrameWork::PushFrame(float* frame) {
    const int32_t c = pending.channel_count;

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

    // Store the frame.
    {
        float* a = input_ring_a + 2 * write_pos;
        if (c > 0) a[0] = frame[0];
        if (c != 1) a[1] = frame[1];
    }
    write_pos = (write_pos + 1) % kRingFrames;
    frames_pending += 1;

    // A block is complete every hop. Once a hand-out has met the stop, no
    // push reads the rings again: the read positions would run on into
    // blocks that were never collected.
    if (output_halted_) return;
    if (frames_pending >= active.input_length - active.input_overlap) {
        if (!HandOutBlock(std::clamp(pending.thread_count, 0, kMaxProcessingThreads))) {
            output_halted_ = true;
            return;
        }
    }

    // The output frame.
    switch (output_source.load(std::memory_order_relaxed)) {
        case kOutputSourceSilence:
            if (c > 0) frame[0] = 0.0f;
            if (c == 2) frame[1] = 0.0f;
            break;
        case kOutputSourceProcessed: {
            if (silent_frames_ > 0 || final_frames_left_ <= 0) {
                if (silent_frames_ > 0) --silent_frames_;
                if (c > 0) frame[0] = 0.0f;
                if (c != 1) frame[1] = 0.0f;
                break;
            }
            const int32_t r = ring_read_pos[3];
            const float* ring = output_rings[3];
            const float gain = NextOutputGain();
            float left = ring[2 * r];
            float right = ring[2 * r + 1];
            float lower;
            float upper;
            if (OutputCeilings(lower, upper)) {
                left = std::clamp(left, lower, upper);
                right = std::clamp(right, lower, upper);
            }
            const int32_t d = dry_read_pos_;
            if (BypassFading()) {
                const float g = NextBypassMix();
                left += g * (input_ring_a[2 * d] - left);
                right += g * (input_ring_a[2 * d + 1] - right);
            }
            if (c > 0) frame[0] = gain * left;
            if (c != 1) frame[1] = right * gain;
            ring_read_pos[3] = (r + 1) % kRingFrames;
            dry_read_pos_ = (d + 1) % kRingFrames;
            --final_frames_left_;
            break;
        }
        default:  // the pushed frame goes out as it is
            break;
    }
}

bool FrameWork::OutputCeilings(float& lower, float& upper) const {
    // With the output hard limiter on, nothing leaves above its ceilings: the
    // overlap-add of two limited blocks can carry a peak at the ceiling a
    // rounding step past it, which integer output saturates and float output
    // would keep. The ceilings are full scale times the clamp factors of
    // positive and negative peaks, so that the bigger peaks a transmitter's
    // asymmetry allows on one side pass as the limiter let them through.
    const ChainContext* context = chain_context.load(std::memory_order_relaxed);
    if (!context || !(context->stage_switches.hard_limiter.load(std::memory_order_relaxed) & 1)) return false;
    const StageSwitches& sw = context->stage_switches;
    float up = sw.clip_drive[0].load(std::memory_order_relaxed);
    float down = sw.clip_drive[1].load(std::memory_order_relaxed);
    if (!(up >= 1.0f && up <= 2.0f)) up = 1.0f;
    if (!(down >= 1.0f && down <= 2.0f)) down = 1.0f;
    upper = kOutputFullScale * up;
    lower = -kOutputFullScale * down;
    return true;
}

int32_t FrameWork::SpanRoom() const {
    if (!ok_ || restart_requested || output_halted_ || pending.channel_count != 2) return 0;
    return std::max(active.input_length - active.input_overlap - 1 - frames_pending, 0);
}

namespace {
// Frames of a run of FrameWork::PushSpan between two looks at the meters.
constexpr int32_t kSpanRun = 64;
}  // namespace

int32_t FrameWork::PushSpan(const float* in, float* out, int32_t n) {
    const int32_t source = output_source.load(std::memory_order_relaxed);
    float lower = 0.0f;
    float upper = 0.0f;
    const bool limit = source == kOutputSourceProcessed && OutputCeilings(lower, upper);
    const float* ring = output_rings[3];
    float* const ring_a = input_ring_a;
    int32_t w = write_pos;
    int32_t r = ring_read_pos[3];
    int32_t d = dry_read_pos_;
    // Within a span no block is handed out: whether the Bypass cross-fade
    // runs stays as it is.
    const bool fading = source == kOutputSourceProcessed && BypassFading();
    int32_t silent = silent_frames_;
    int32_t final_left = final_frames_left_;
    int32_t m = 0;
    while (m < n) {
        // The usual frames, the processed output with nothing fading and the
        // meters not yet waiting, go in runs that wrap no ring; the meters are
        // asked once a run. A block's meters that became ready before the
        // span are still met after its first frame, as below.
        float gain = 1.0f;
        if (source == kOutputSourceProcessed && !fading && silent <= 0 && final_left > 0 &&
            OutputGainSteady(&gain) && (m > 0 || !meters_ready_thread(*this))) {
            const int32_t run = std::min({n - m, kRingFrames - w, kRingFrames - r, final_left, kSpanRun});
            const float* src = in + 2 * m;
            float* a = ring_a + 2 * w;
            const float* from = ring + 2 * r;
            float* o = out + 2 * m;
            std::memcpy(a, src, sizeof(float) * 2 * static_cast<size_t>(run));
            if (limit) {
                for (int32_t i = 0; i < run; ++i) {
                    o[2 * i] = gain * std::clamp(from[2 * i], lower, upper);
                    o[2 * i + 1] = std::clamp(from[2 * i + 1], lower, upper) * gain;
                }
            } else {
                for (int32_t i = 0; i < run; ++i) {
                    o[2 * i] = gain * from[2 * i];
                    o[2 * i + 1] = from[2 * i + 1] * gain;
                }
            }
            m += run;
            w = w + run == kRingFrames ? 0 : w + run;
            r = r + run == kRingFrames ? 0 : r + run;
            d = (d + run) % kRingFrames;
            final_left -= run;
            if (meters_ready_thread(*this)) break;
            continue;
        }
        const float in_left = in[2 * m];
        const float in_right = in[2 * m + 1];
        ring_a[2 * w] = in_left;
        ring_a[2 * w + 1] = in_right;
        w = w + 1 == kRingFrames ? 0 : w + 1;
        float* o = out + 2 * m;
        if (source == kOutputSourceProcessed) {
            if (silent > 0 || final_left <= 0) {
                if (silent > 0) --silent;
                o[0] = 0.0f;
                o[1] = 0.0f;
            } else {
                float left = ring[2 * r];
                float right = ring[2 * r + 1];
                if (limit) {
                    left = std::clamp(left, lower, upper);
                    right = std::clamp(right, lower, upper);
                }
                if (fading) {
                    const float g = NextBypassMix();
                    left += g * (ring_a[2 * d] - left);
                    right += g * (ring_a[2 * d + 1] - right);
                }
                const float gain = NextOutputGain();
                o[0] = gain * left;
                o[1] = right * gain;
                r = r + 1 == kRingFrames ? 0 : r + 1;
                d = d + 1 == kRingFrames ? 0 : d + 1;
                --final_left;
            }
        } else if (source == kOutputSourceSilence) {
            o[0] = 0.0f;
            o[1] = 0.0f;
        } else {
            o[0] = in_left;
            o[1] = in_right;
        }
        ++m;
        if (meters_ready_thread(*this)) break;
    }
    write_pos = w;
    frames_pending += m;
    ring_read_pos[3] = r;
    dry_read_pos_ = d;
    silent_frames_ = silent;
    final_frames_left_ = final_left;
    return m;
}

void FrameWork::WaitBlocksOut() const {
    if (threads_ended_.load(std::memory_order_acquire)) return;
    wait_while_busy(*this, kStopBusyWaitMs, 200, [this] {
        for (const ProcessingThread* t : threads)
            if (t && t->in_block.load(std::memory_order_acquire)) return true;
        return false;
    });
}

void FrameWork::Stop() {
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    // No block is handed out from here on (see HandOutBlock).
    stopping.store(1, std::memory_order_seq_cst);

    // Blocks in processing run to the end of their block body. The stage
    // hand-off is released below, and a block still inside its chain would
    // then run its ordered stages beside its neighbours, on the state they
    // share. The blocks queued behind a slow one are waited for as long as any
    // block moves on; only when none has moved for kStopBusyWaitMs (a stage
    // that hangs) does the stop go on without them.
    wait_while_busy(*this, kStopBusyWaitMs, 200, [this] {
        for (const ProcessingThread* t : threads)
            if (t && (t->in_block.load(std::memory_order_seq_cst) || t->block_busy.load(std::memory_order_acquire) ||
                      t->chain_busy.load(std::memory_order_acquire)))
                return true;
        return false;
    });

    for (ProcessingThread* t : threads)
        if (t) t->stop.store(true, std::memory_order_release);
    collect_thread.stop.store(true, std::memory_order_release);
    stop_requested.store(1, std::memory_order_release);

    for (sem_t& sem : slot_done) sem_post(&sem);

    // Every processing thread is woken once (its semaphores). A block
    // abandoned at the stop never passes its block end, so the stage hand-off
    // is released again and again until every thread has left its body. The
    // slot of a block still in its body is left out of each release: that
    // block passes its own stages, and the block behind it must not enter
    // them beside it (the release would carry no ordering from that block).
    // Its slot is released once the thread has left the body, or has ended.
    // A thread that does not leave within the limit (a stage that never
    // returns) is joined without one: its memory must not go while it runs.
    ChainContext* ctx = chain_context.load(std::memory_order_acquire);
    bool running[kMaxProcessingThreads] = {};
    for (int32_t k = 0; k < kMaxProcessingThreads; ++k) {
        ProcessingThread* t = threads[k];
        if (!t) continue;
        t->Wake();
        running[k] = !pthread_equal(t->handle.load(std::memory_order_acquire), pthread_t{});
    }
    const int64_t release_start = monotonic_ms();
    for (;;) {
        if (ctx) {
            uint32_t in_flight = 0;
            for (int32_t k = 0; k < kMaxProcessingThreads; ++k) {
                const ProcessingThread* t = threads[k];
                if (running[k] && t->in_block.load(std::memory_order_seq_cst) && t->block_context == ctx)
                    in_flight |= 1u << t->block_sequence;
            }
            ctx->hand_off.ReleaseAllBut(in_flight);
        }
        bool any = false;
        for (int32_t k = 0; k < kMaxProcessingThreads; ++k) {
            if (!running[k]) continue;
            ProcessingThread* t = threads[k];
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until = deadline_after_ms(until, 2);
            if (pthread_timedjoin_np(t->handle.load(std::memory_order_acquire), nullptr, &until) == 0) {
                t->OnStopped();
                running[k] = false;
            } else {
                any = true;
            }
        }
        if (!any || monotonic_ms() - release_start >= kStopReleaseWaitMs) break;
    }
    for (ProcessingThread* t : threads)
        if (t) t->Stop();  // joins what is still running; the rest only get woken again
    threads_ended_.store(true, std::memory_order_release);
    collect_thread.Stop();
}
