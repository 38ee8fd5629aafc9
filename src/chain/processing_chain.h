// The per-thread processing chain and its channel threads.
//
// Most modules live in the ChainContext and are shared by all processing
// threads. A ProcessingChain holds what must exist once per processing-thread
// index because two blocks use it at the same time: the block-sized work
// memory of the stages, the hear tap, a few modules, and the block's own copy
// of the switch record. The block body prepares it before every block
// (PrepareBlock) and the chain stages read it.
//
// The modules it owns are the per-thread rows of the module list
// (chain/module_list.def).
//
// It also owns two channel threads and offers them to the modules as
// ChannelJobs (dsp/core/channel_jobs.h): a module that splits its per-channel
// work posts channel 1's share, does channel 0's share itself and waits until
// the job is done. Channel thread 0 exists but is never started: channel 0's
// share always runs on the processing thread. The channel threads 1 of the
// cycle's chains take the jobs of all its chains, each job code going to the
// same thread every block (PostJob).
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "chain/chain_context.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/dsp_module.h"
#include "runtime/kv_thread.h"

class SignalSnapshot;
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

// One channel thread's job record. Its poster's half (the job) and its
// thread's half (`posted`, `queued`, `running_for`) belong to the same chain
// index, but a job may go to another chain's thread: see PostJob.
struct ChannelJob {
    KV_Thread* thread = nullptr;
    sem_t posted;          // posted by the stage that hands a job over
    sem_t done;            // posted when the job is finished (and once more when the thread exits)
    // The job: written before `posted`, read after it.
    int32_t code = 0;
    ChannelWork work = nullptr;
    void* work_user = nullptr;
    // Set while the thread is not running (never started, or ended); the
    // shut-down does not wait for `done` of such a thread.
    std::atomic<uint8_t> stopped{1};
    // Set by PostJob, taken (exchanged to 0) by whoever runs the share: the
    // channel thread, or the poster in WaitJob when the thread never took it.
    std::atomic<uint8_t> pending{0};
    // Set by the worker that ran the poster's share (or died in it), before
    // it posts `done`; cleared by PostJob.
    std::atomic<uint8_t> finished{0};
    // The poster's own note: the chain whose channel thread the last job was
    // handed to (WaitJob then waits for `done` unless the share can still run
    // on the poster), or null when it was kept for WaitJob to run.
    ProcessingChain* target = nullptr;
    // This thread's side: one bit per thread index whose chain handed it a
    // job since the thread last looked, and the chain whose share it runs now.
    std::atomic<uint32_t> queued{0};
    std::atomic<ProcessingChain*> running_for{nullptr};
    // Set by WakeAhead (with one post of `posted` while it was clear) and
    // taken by the thread when it wakes: that post was the wake-ahead, not a
    // job.
    std::atomic<uint8_t> ahead{0};
};

class ProcessingChain final : public ChannelJobs {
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
    // 9029.0), staticBuffer, the hear tap and the per-thread modules; then
    // starts channel thread 1. Failed allocations are reported and leave their
    // member null.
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
    // afterwards, so the tap drops any set it still held. A block that runs
    // on another thread than the index's own (own_thread false: the pushing
    // thread, which keeps channel 1's shares) leaves the affinities and
    // priorities alone.
    void PrepareBlock(const BlockFormat* format, ScratchPool* thread_pool, int32_t channel_count_,
                      bool own_thread = true);

    // Gives channel thread 1 the calling thread's real-time priority where
    // it runs at another, then applies the affinity records of this index:
    // record 2 x index to the calling thread (which does channel 0's work),
    // then channel thread 1's.
    void UpdateChannels();

    // Starts a channel thread: clears its `stopped` byte, drops posts left from
    // before (of `posted` and of `done`), starts it and applies its affinity.
    // A thread that ended is joined first.
    void StartThread(int32_t channel);

    // Whether channel thread `channel` is not running and should be started.
    bool RestartRequested(int32_t channel) const;

    // Hands job `code` with channel 1's share of `work` to a channel thread;
    // WaitJob waits until it is done. The thread is channel thread 1 of the
    // chain that the job code maps to among the first `worker_count` chains,
    // so that a stage's channel-1 work keeps to one thread (and its module
    // state to one core's cache) whichever thread runs the block; the stage
    // hand-off lets only one block into a stage at a time. Where that chain
    // or its thread is missing, the chain's own thread takes the job. WaitJob
    // runs the share itself when the thread has not taken it yet and is busy
    // with another chain's share, gone, or stopping.
    void PostJob(int32_t code, ChannelWork work, void* user) override;
    void WaitJob() override;
    bool SharesOnPoster() const override { return shares_on_poster; }
    // Wakes the channel thread for a job that follows within a few tens of
    // microseconds: the thread polls for it instead of sleeping, so the
    // wake-up overlaps the poster's work up to the job. Only while polls pay
    // (runtime/spin_wait.h); nothing when the thread does not run.
    void WakeAhead();
    // A job that only shows its activity text.
    void PostJob(int32_t code) { PostJob(code, nullptr, nullptr); }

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
    // The block's framing, copied from the processing format every block.
    int32_t log2_size = 0;
    int32_t hop = 0;
    int32_t length = 0;
    int32_t overlap = 0;
    int32_t overlap2 = 0;
    FftBufferPair am[1] = {{nullptr, nullptr}};
    FftBufferPair work_d{nullptr, nullptr};
    SignalSnapshot* snapshot = nullptr;   // the hear tap
    BlockSwitches switches;               // the block's copy of the switch record
    float voice_value = 0.0f;             // the voice detection's result for the block (ANAL FM DE)
    // DL's hole-filler value for the block (-1.0 when it did not run), read by
    // the highs stages of the same block. It travels with the block: another
    // thread's block may run DL in between.
    float hole_result = -1.0f;

    // The per-thread modules, row by row from the module list.
#define KV_THREAD_MODULE(Type, member, count, build) ChainMember<Type, count> member = {};
#include "chain/module_list.def"

    float* common_comp = nullptr;         // kCommonCompFloats
    void* staticBuffer = nullptr;         // kStaticBufferBytes, zeroed
    ScratchPool* pool = nullptr;          // the processing thread's pool, set every block
    const BlockFormat* descriptor = nullptr;  // the processing format, set every block
    // Set by the block body for each block: channel 1's shares of the block's
    // jobs run on the poster, in WaitJob, instead of on channel thread 1. The
    // engine sets it where the processing threads already outnumber the
    // processors: the blocks of the other threads keep every processor busy,
    // and a hand-over would only add two thread switches per job.
    bool shares_on_poster = false;
    // Set by the block body for each block: how many chains' channel threads
    // share the block's jobs (the cycle's processing threads); 1 keeps every
    // job on the chain's own thread.
    int32_t worker_count = 1;
    // The block's channel count (1 or 2), set every block; the chain reads this
    // rather than the context's copy, which the next block may already change.
    int32_t channel_count = 2;

private:
    // Channel thread 1 at the calling thread's real-time priority (UpdateChannels).
    void CopyPriorityToChannel();
    // The chain whose channel thread 1 takes job `code`; null when no
    // thread runs to take it.
    ProcessingChain* WorkerFor(int32_t code) const;
    // Runs the share that chain `poster` handed to this chain's channel
    // thread, unless its poster took it back (ChannelThread). `queued_after`:
    // the posters whose jobs this thread has taken note of but not run yet.
    static void RunHandedShare(Channel* thread, ProcessingChain* poster, uint32_t queued_after);
    // The chain of thread index `poster_index` that may hand this chain's
    // channel thread a job: this chain for its own index, else the context's.
    ProcessingChain* PosterAt(int32_t poster_index) const;
    // Wakes every other chain's poster that may wait for this chain's
    // channel thread (it left or died): each then looks again at its job.
    void WakeOtherPosters() const;
    // Builds the per-thread rows of the module list in order; false when an
    // allocation failed (module_set.cpp).
    bool BuildModules();
    // Tears them down in list order (module_set.cpp).
    void ReleaseModules();

    bool ok_ = false;
};
