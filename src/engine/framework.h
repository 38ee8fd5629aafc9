// FrameWork: input rings, block hand-out, output rings and collection.
//
// The audio entry pushes one frame at a time. The FrameWork stores every frame
// in two input rings of 175,616 frames (the main input and a second input that
// the audio entry fills with silence), and every hop (input block length minus
// input overlap) it cuts the last input-block-length frames of both rings into
// a block for the processing thread of the current slot. The finished block's
// four outputs are overlap-added, in block order, into four output rings by the
// collect routine; the fourth ring is the audio output, from which every push
// returns one frame.
//
// In this edition no processing thread and no collect thread is started: every
// block is processed on the pushing thread right after its hand-out and the
// collect routine runs inline after it (ProcessBlock and CollectThread with
// threaded = false). The records, semaphores and thread objects of the threaded
// form already exist so that it can be switched on without a redesign;
// kRunningThreadLimit is the only switch.
//
// Timing with one block in flight (inline): block k is cut when frame
// (k + 1) x hop - 1 has been pushed and covers input frames
// [(k + 1) x hop - L, (k + 1) x hop) (L = input block length; positions never
// written read as zeros). Its output lands in ring 4 at k x hop and is read from
// there on, so a frame comes out of PushFrame L - 1 frames after it went in, and
// the audio entry, which hands back the previous frame's output, adds one more:
// the processing delay is L frames, i.e. 2 L samples of the interleaved stereo
// stream, which is what ParSet::ComputeLatency reports (it counts the samples of
// both channels).
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "runtime/kv_thread.h"
#include "runtime/thread_tuning.h"

class ParSet;
class TiltFilter;
class OldSamples;
class ProcessingThread;
class ChainContext;
struct BlockFormat;

constexpr int32_t kRingFrames = 175616;            // frames per input and output ring
constexpr int32_t kMaxProcessingThreads = 7;       // processing-thread slots
constexpr int32_t kBlockSequenceCount = 8;         // block numbers run 0 .. 7
constexpr int32_t kOutputRingCount = 4;            // ring 4 (index 3) is the audio output
constexpr int32_t kWideChannelStride = 25088;      // floats per channel plane of the wide buffers
constexpr int32_t kBlockChannelStride = 4224;      // floats per channel of the block buffers
constexpr int32_t kFrameExchangeFloats = 80;

// Processing threads are not started in this edition: the hand-out treats every
// configured thread count as 0 and processes each block inline. Raising this
// limit to kMaxProcessingThreads is what the threaded form switches on.
constexpr int32_t kRunningThreadLimit = 0;

// Output sources of FrameWork::output_source.
constexpr int32_t kOutputSourceInput = 0;     // the pushed (processed input) frame goes out
constexpr int32_t kOutputSourceSilence = 1;
constexpr int32_t kOutputSourceProcessed = 2; // ring 4, the processed output

// One framing of the block stream. The pending framing, written by the audio
// entry at a reconfiguration, begins with the thread count; the active framing
// and the processing thread's copy (its block parameters) ignore it.
struct Framing {
    int32_t thread_count = 1;        // 0 .. 7 (pending framing only)
    int32_t block_exponent = 12;
    int32_t input_length = 16384;    // frames at the input rate
    int32_t input_overlap = 8192;
    int32_t length = 4096;           // at the decimated rate
    int32_t overlap = 2048;
    int32_t base_length = 4096;      // at the base rate
    int32_t base_overlap = 2048;
    float input_rate = 176400.0f;
    float processing_rate = 176400.0f;
    float decimated_rate = 44100.0f;
    float base_rate = 44100.0f;
    int32_t decimation = 4;
    int32_t oversampling = 4;        // over the decimated rate
    int32_t channel_count = 2;

    int32_t input_hop() const { return input_length - input_overlap; }
};

// Sample histories that the display side reads. The audio entry writes the
// first eight, the collect routine the rest. Each entry is null until the
// instance's history bank attaches its OldSamples; a null history is skipped.
enum HistoryId : int32_t {
    kHistInputLeft = 0,
    kHistInputRight,
    kHistProcessedALeft,
    kHistProcessedARight,
    kHistProcessedBLeft,
    kHistProcessedBRight,
    kHistTiltInput,         // channel 0 around the input tilt filter
    kHistTiltOutput,
    kHistRing1Left,
    kHistRing1Right,
    kHistRing1Mono,
    kHistOutputLeft,
    kHistOutputRight,
    kHistOutputMono,
    kHistRing3Left,
    kHistRing3Right,
    kHistCollectTiltInput,
    kHistCollectTiltOutput,
    kHistoryCount
};
constexpr int32_t kEntryHistoryCount = 8;  // ids 0 .. 7, written per sample by the audio entry

struct HistoryTaps {
    OldSamples* history[kHistoryCount] = {};
    // Write position of each history when block number k (of 8) passed.
    int32_t block_marks[kHistoryCount][kBlockSequenceCount] = {};
};

// One value into a history ring (wrapping at its length and counting wraps);
// nothing is stored while the ring is being swapped for a grown one, but the
// position advances so that the history keeps its timing.
void history_write(OldSamples* history, float value);
// `count` values into history `id` of `taps` (skipped when absent); afterwards
// the history's position is kept as the mark of block `block_number` (0 .. 7).
void history_write_block(HistoryTaps* taps, int32_t id, const float* samples, int32_t count,
                         int32_t block_number);
// The history's write position.
int32_t history_position(const OldSamples* history);

// Waits until the semaphore is taken; a wait that returns -1 prints
// "sem_wait returned -1, errno = %d\n" and waits again.
void sem_wait_retrying(sem_t* sem);

class FrameWork {
public:
    // Builds the record (rings cleared, default framing pending and active,
    // output source 2) and the processing thread of slot 0. The collect thread
    // is constructed, not started (see kRunningThreadLimit). Check ok() after
    // construction: false when a ring or the first thread could not be
    // allocated (the allocator has printed its message).
    explicit FrameWork(const CpuAffinitySetting* affinity_setting);
    ~FrameWork();

    FrameWork(const FrameWork&) = delete;
    FrameWork& operator=(const FrameWork&) = delete;

    bool ok() const { return ok_; }

    // Stores one frame of each input, hands a block out when one is complete
    // (processing it inline) and replaces `frame` by the output frame.
    void PushFrame(float* frame, const float* second_frame);

    // Stops the processing threads and the collect thread (a no-op for threads
    // that never ran) and makes further pushes return without output once a
    // block is complete.
    void Stop();

    // The block body of one processing thread (block_body.cpp). threaded =
    // false processes exactly the block already handed to `thread` and returns.
    static void ProcessBlock(ProcessingThread* thread, bool threaded);

    // The collect routine (collect.cpp). threaded = false: one pass over slot 0
    // with no semaphore touched.
    static void CollectThread(FrameWork* framework, bool threaded);

    // The processing thread of a slot, made on first use; null when the slot's
    // allocation failed (the slot is then skipped).
    ProcessingThread* EnsureThread(int32_t slot);

    // Pending framing becomes active now when no frames wait for the next block
    // (the audio entry's reconfiguration); otherwise at the next hand-out.
    void CommitPendingFramingIfIdle();

    // ---- record ----
    std::atomic<float> output_ratio{1.0f};
    std::atomic<ChainContext*> chain_context{nullptr};

    // Block switches copied by the audio entry's reconfiguration and read by
    // the block body's output side.
    uint8_t block_switch_cleared = 0;
    uint8_t block_switches[8] = {};
    int32_t latency_mode = 0;
    float output_gain = 1.0f;
    uint8_t level_switches[2] = {};
    float level_value = 0.0f;
    uint8_t analysis_flag = 0;
    float analysis_gains[3] = {1.0f, 1.0f, 1.0f};
    float analysis_share = 0.0f;
    float second_gain = 1.0f;
    ParSet* owner = nullptr;
    const CpuAffinitySetting* affinity_setting = nullptr;

    Framing pending;
    Framing active;
    int32_t latched_thread_count = 0;
    std::atomic<int32_t> collect_thread_count{0};
    int32_t collect_slot_count = 0;
    int32_t current_slot = 0;
    int32_t write_pos = 0;
    int32_t block_start = 0;
    int32_t frames_pending = 0;
    int32_t ring_write_pos[kOutputRingCount] = {};
    int32_t ring_read_pos[kOutputRingCount] = {};

    // Rings of interleaved frames (left, right), kRingFrames frames each.
    float* input_ring_a = nullptr;
    float* input_ring_b = nullptr;
    float* output_rings[kOutputRingCount] = {};
    // Two channel planes of kWideChannelStride floats.
    float* collect_buffer = nullptr;

    sem_t slot_done[kMaxProcessingThreads];
    ProcessingThread* threads[kMaxProcessingThreads] = {};
    KV_Thread collect_thread;
    const CpuAffinitySetting* collect_affinity_setting = nullptr;
    std::atomic<uint8_t> stop_requested{0};
    std::atomic<int32_t> last_chain_slot{0};

    // Collect copies of parameter-set items (set by the audio entry).
    uint8_t collect_tilt_switch = 0;
    TiltFilter* collect_tilt = nullptr;
    HistoryTaps* histories = nullptr;
    void* level_meters = nullptr;

    std::atomic<int32_t> output_source{kOutputSourceProcessed};
    int32_t block_sequence = 0;
    bool affinity_applied = false;
    uint8_t restart_requested = 0;
    std::atomic<uint8_t> stopping{0};
    pthread_mutex_t collect_mutex;
    sem_t collect_wake;
    uint8_t release_event_armed = 0;
    sem_t release_event;
    void* loudness_meter = nullptr;  // the loudness meter joins with its own issue
    int32_t handouts = 0;

    // Last collected block per output ring.
    int32_t ring_new_frames[kOutputRingCount] = {};
    const BlockFormat* ring_framing[kOutputRingCount] = {};

private:
    bool ok_ = false;
};
