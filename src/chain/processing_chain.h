// The per-thread processing chain and its channel threads.
//
// Most modules live in the ChainContext and are shared by all processing
// threads. A ProcessingChain holds what must exist once per processing-thread
// index because two blocks use it at the same time: the block-sized work
// memory of the stages, the hear tap, a few modules, and the block's own copy
// of the switch record. The block body prepares it before every block
// (PrepareBlock) and the chain stages read it.
//
// It also owns two channel threads. A stage that splits its per-channel work
// writes a job code for channel 1, posts it, does channel 0's share itself and
// waits until the job is done. Channel thread 0 exists but is never started:
// channel 0's share always runs on the processing thread.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "chain/chain_context.h"
#include "runtime/kv_thread.h"

class SignalSnapshot;
class NimbrelFeedModule;
struct BlockFormat;
struct ScratchPool;

constexpr int32_t kCommonCompFloats = 8448;
constexpr float kCommonCompMark = 9029.0f;   // the last float of common_comp
constexpr int32_t kStaticBufferBytes = 262144;
constexpr int32_t kChannelStampCount = 10;

// The activity text of a channel-thread job ("ProcessingChain A" for 10, ...);
// null for a code outside the job table.
const char* channel_job_text(int32_t code);

class ProcessingChain;

// One channel thread's job record.
struct ChannelJob {
    KV_Thread* thread = nullptr;
    sem_t posted;          // posted by the stage that hands a job over
    sem_t done;            // posted when the job is finished (and once more when the thread exits)
    int32_t code = 0;      // written before `posted`, read after it
    // Set while the thread is not running (never started, or ended); the
    // shut-down does not wait for `done` of such a thread.
    std::atomic<uint8_t> stopped{1};
};

class ProcessingChain {
public:
    // A channel thread: a KV_Thread that runs ChannelThread for one channel.
    class Channel : public KV_Thread {
    public:
        Channel(ProcessingChain* owner, int32_t channel_number);
        // Stops the thread and destroys the semaphores of its job record.
        ~Channel() override;

        ProcessingChain* chain;
        int32_t channel;
        clock_t stamps[kChannelStampCount];
    };

    // Builds the chain of thread index `index`: work buffers, the two channel
    // threads with their job records, common_comp (all 0 but its last float,
    // 9029.0), staticBuffer and the member modules; then starts channel thread
    // 1. Failed allocations are reported and leave their member null.
    ProcessingChain(ChainContext* owner, int32_t thread_index);
    // Stops the channel threads (when still running) and frees everything.
    ~ProcessingChain();
    ProcessingChain(const ProcessingChain&) = delete;
    ProcessingChain& operator=(const ProcessingChain&) = delete;

    // Chains live in 64-byte aligned memory ("CLASS"); null when that
    // allocation fails (reported by the allocator).
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // Every member that the chain allocates itself exists.
    bool ok() const { return ok_; }

    // The block body's set-up of one block: the block's copy of the switch
    // record, the geometry and descriptor of `format` (the processing format),
    // the thread's pool and the channel count; affinities; a restart of channel
    // thread 1 when the block has two channels and the thread is not running;
    // the hear tap pointed at the pool. The block body resets the pool
    // afterwards, so the tap drops any set it still held.
    void PrepareBlock(const BlockFormat* format, ScratchPool* thread_pool, int32_t channel_count_);

    // Applies the affinity records of this index: record 2 x index to the
    // calling thread (which does channel 0's work), then channel thread 1's.
    void UpdateChannels();

    // Starts a channel thread: clears its `stopped` byte, drops posts left from
    // before (of `posted` and of `done`), starts it and applies its affinity.
    // A thread that ended is joined first.
    void StartThread(int32_t channel);

    // Whether channel thread `channel` is not running and should be started.
    bool RestartRequested(int32_t channel) const;

    // Hands job `code` to channel thread 1; WaitJob waits until it is done.
    void PostJob(int32_t code);
    void WaitJob();

    // The body of both channel threads.
    static void ChannelThread(Channel* thread);

    // Stops channel thread `channel` (stop flag, a wake-up post, join).
    void StopChannel(int32_t channel);

    // ---- record ----
    ChainContext* context;
    int32_t index;
    Channel* channels[2] = {nullptr, nullptr};
    FftBufferPair work_a{nullptr, nullptr};
    FftBufferPair work_b{nullptr, nullptr};
    ChannelJob jobs[2];
    // Geometry of the block: log2 size, hop, length, overlap, second overlap.
    int32_t log2_size = 0;
    int32_t hop = 0;
    int32_t length = 0;
    int32_t overlap = 0;
    int32_t overlap2 = 0;
    FftBufferPair am[1] = {{nullptr, nullptr}};
    FftBufferPair work_d{nullptr, nullptr};
    SignalSnapshot* snapshot = nullptr;   // the hear tap
    BlockSwitches switches;               // the block's copy of the switch record
    float voice_value = 0.0f;
    SpectralHole* delossifier_hole = nullptr;
    BandFilter* filter_a = nullptr;
    BandFilter* filter_b = nullptr;       // its upper edge follows the chain's bandpass edge
    StereoImage* stereo_multipath = nullptr;
    StereoImage* stereo_streaming = nullptr;
    EmphasisFilter* pre_emphasis = nullptr;
    EmphasisFilter* de_emphasis = nullptr;
    StereoImage* stereo_matrix = nullptr;
    Clip2ChStage* clip_stage_40 = nullptr;
    Clip2ChStage* clip_stage_45 = nullptr;
    SpectralHole* bass_exciter_hole = nullptr;
    HardLimit* hard_limit[3] = {};
    BandFilter* filter_c = nullptr;
    EmphasisFilter* emphasis_e = nullptr;
    EmphasisFilter* emphasis_f = nullptr;
    float* common_comp = nullptr;         // kCommonCompFloats
    void* staticBuffer = nullptr;         // kStaticBufferBytes, zeroed
    NimbrelFeedModule* nimbrel_feed = nullptr;
    ScratchPool* pool = nullptr;          // the processing thread's pool, set every block
    const BlockFormat* descriptor = nullptr;  // the processing format, set every block
    // The block's channel count (1 or 2), set every block; the chain reads this
    // rather than the context's copy, which the next block may already change.
    int32_t channel_count = 2;

private:
    bool ok_ = false;
};
