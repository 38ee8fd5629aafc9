// The per-thread processing chain and its channel threads.
#include "chain/processing_chain.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

#include "dsp/analysis/signal_snapshot.h"
#include "dsp/analysis/block_analyzer.h"
#include "chain/teardown.h"
#include "runtime/aligned_alloc.h"
#include "runtime/spin_wait.h"
#include "runtime/thread_tuning.h"
#include "runtime/timed_locks.h"

namespace {

const char kExitingText[] = "ProcessingChain Exiting";
const char kWaitText[] = "ProcessingChain WAIT";
const char kWaitedText[] = "ProcessingChain WAITED";
const char kPassedText[] = "ProcessingChain P";

struct JobText {
    int32_t code;
    const char* text;
};

// The channel-thread jobs. A compressor's codes are its job base plus 1 (the
// B-type job), 2 (C-type) and 3 (BB-type).
constexpr JobText kJobTexts[] = {
    {10, "ProcessingChain A"},        {21, "ProcessingChain B"},       {22, "ProcessingChain C"},
    {23, "ProcessingChain BB"},       {31, "ProcessingChain D"},       {32, "ProcessingChain E"},
    {33, "ProcessingChain DE"},       {40, "ProcessingChain F"},       {41, "ProcessingChain F1"},
    {42, "ProcessingChain F2"},       {45, "ProcessingChain F5"},      {50, "ProcessingChain A1"},
    {61, "ProcessingChain I"},        {62, "ProcessingChain J"},       {63, "ProcessingChain IJ"},
    {70, "ProcessingChain H"},        {71, "ProcessingChain H1"},      {72, "ProcessingChain H2"},
    {75, "ProcessingChain O"},        {81, "ProcessingChain K"},       {82, "ProcessingChain L"},
    {83, "ProcessingChain KL"},       {91, "ProcessingChain M"},       {92, "ProcessingChain N"},
    {93, "ProcessingChain NM"},       {111, "ProcessingChain A2MBM"},  {112, "ProcessingChain A2MBN"},
    {113, "ProcessingChain A2MB1MN"}, {120, "ProcessingChain K"},   {130, "ProcessingChain MB2"},
};

void wait_retrying(sem_t* sem) {
    while (sem_wait(sem) == -1) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
}

bool thread_exists(const KV_Thread* thread) {
    return !pthread_equal(thread->handle.load(std::memory_order_acquire), pthread_t{});
}

}  // namespace

namespace {

// The job's row in the job table (-1 for a code outside it). The codes of
// one module sit side by side there, so rows taken in turn spread its jobs
// over the channel threads.
int32_t job_row(int32_t code) {
    constexpr int32_t kRows = static_cast<int32_t>(sizeof kJobTexts / sizeof kJobTexts[0]);
    for (int32_t row = 0; row < kRows; row++) {
        if (kJobTexts[row].code == code) return row;
    }
    return -1;
}

}  // namespace

const char* channel_job_text(int32_t code) {
    const int32_t row = job_row(code);
    return row >= 0 ? kJobTexts[row].text : nullptr;
}

// ---- Channel ----

ProcessingChain::Channel::Channel(ProcessingChain* owner, int32_t channel_number)
    : KV_Thread(0, "ProcessingChain", Body{}, /*restart_on_exception=*/false, /*allow_nice=*/false,
                /*normal_stack=*/true),
      chain(owner),
      channel(channel_number) {
    body = [this] { ProcessingChain::ChannelThread(this); };
    // A channel thread that ends by an exception says so like one that stops,
    // so that neither a stage waiting for its job nor the shut-down waits for
    // it; the next two-channel block starts it again. The poster of the share
    // it died in learns that the share is over, and the others look again.
    exception_handler = [this] {
        ChannelJob& own = chain->jobs[channel];
        own.stopped.store(1, std::memory_order_release);
        ProcessingChain* poster = own.running_for.exchange(nullptr, std::memory_order_acq_rel);
        if (poster) poster->jobs[1].finished.store(1, std::memory_order_release);
        sem_post(&own.done);
        chain->WakeOtherPosters();
        return false;
    };
    std::snprintf(name, sizeof name, "ProcessingChain<%s>[%d]::Channel[%d]", "Normal", owner->index,
                  channel_number);
    const clock_t now = clock();
    for (clock_t& stamp : stamps) stamp = now;
}

ProcessingChain::Channel::~Channel() {
    KV_Thread::Stop();
    sem_destroy(&chain->jobs[channel].posted);
    sem_destroy(&chain->jobs[channel].done);
}

// ---- ProcessingChain ----

void* ProcessingChain::operator new(size_t bytes) noexcept {
    return aligned_malloc(static_cast<int32_t>(bytes), 64, "CLASS");
}

void ProcessingChain::operator delete(void* block) noexcept { aligned_free(block); }

ProcessingChain::ProcessingChain(ChainContext* owner, int32_t thread_index) : context(owner), index(thread_index) {
    bool good = true;
    work_a.fft_work = static_cast<float*>(fft_work_alloc());
    work_b.fft_work = static_cast<float*>(fft_work_alloc());
    am[0].fft_work = static_cast<float*>(fft_work_alloc());
    work_d.fft_work = static_cast<float*>(fft_work_alloc());
    am[0].block_of_memory =
        static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "ProcessingChain<false>::am[0].block_of_memory"));
    good = good && am[0].block_of_memory;

    for (int32_t channel = 0; channel < 2; channel++) {
        ChannelJob& job = jobs[channel];
        sem_init(&job.posted, 0, 0);
        sem_init(&job.done, 0, 0);
        job.stopped.store(1, std::memory_order_relaxed);  // not running until started
        Channel* thread = new (std::nothrow) Channel(this, channel);
        channels[channel] = thread;
        job.thread = thread;
        if (thread && context && context->affinity_table)
            thread->affinity_setting = &context->affinity_table[2 * index + channel];
        if (!thread) {
            // The job record stays usable (its semaphores are destroyed with the chain).
            good = false;
        }
    }

    common_comp = static_cast<float*>(
        aligned_calloc(kCommonCompFloats * static_cast<int32_t>(sizeof(float)), "ProcessingChain::common_comp"));
    if (common_comp) common_comp[kCommonCompFloats - 1] = kCommonCompMark;
    staticBuffer = aligned_calloc(kStaticBufferBytes, "ProcessingChain::staticBuffer");
    good = good && common_comp && staticBuffer;

    // The hear tap, then the modules of the module list.
    snapshot = new SignalSnapshot();
    good = good && snapshot;
    good = BuildModules() && good;

    ok_ = good;
    StartThread(1);
}

ProcessingChain::~ProcessingChain() {
    for (int32_t channel = 0; channel < 2; channel++) {
        StopChannel(channel);
        jobs[channel].thread = nullptr;
        Channel* thread = channels[channel];
        channels[channel] = nullptr;
        if (thread) {
            delete thread;  // destroys the job's semaphores
        } else {
            sem_destroy(&jobs[channel].posted);
            sem_destroy(&jobs[channel].done);
        }
    }
    aligned_free_and_clear(common_comp);
    aligned_free_and_clear(staticBuffer);

    if (snapshot) {
        // The pool is reset wholesale by every block and may already be gone
        // with its processing thread: nothing is given back to it.
        snapshot->pool = nullptr;
        snapshot->kept_set = nullptr;
        snapshot->spare_set = nullptr;
        delete_and_clear(snapshot);
    }
    ReleaseModules();

    aligned_free_and_clear(am[0].block_of_memory);
    for (FftBufferPair* pair : {&work_a, &work_b, &am[0], &work_d}) aligned_free_and_clear(pair->fft_work);
}

void ProcessingChain::StopChannel(int32_t channel) {
    Channel* thread = channels[channel];
    if (!thread || !thread_exists(thread)) return;
    thread->stop.store(true, std::memory_order_release);
    sem_post(&jobs[channel].posted);
    thread->Stop();
    jobs[channel].stopped.store(1, std::memory_order_release);
}

void ProcessingChain::StartThread(int32_t channel) {
    Channel* thread = channels[channel];
    if (!thread) return;
    ChannelJob& job = jobs[channel];
    // A thread that ended (or died) still has its handle: join it first.
    StopChannel(channel);
    job.stopped.store(0, std::memory_order_release);
    job.ahead.store(0, std::memory_order_relaxed);
    sem_drain(&job.posted);
    sem_drain(&job.done);
    if (thread->Start() != 0) {
        job.stopped.store(1, std::memory_order_release);
        return;
    }
    thread->ApplyAffinity("ProcessingChain<Normal> StartThread");
}

bool ProcessingChain::RestartRequested(int32_t channel) const {
    if (!channels[channel]) return false;
    if (context && context->stop.load(std::memory_order_acquire)) return false;
    return jobs[channel].stopped.load(std::memory_order_acquire) != 0;
}

// The channel thread does the processing thread's work at the processing
// thread's priority. A thread starts at the priority of the thread that made
// it, and the chain of thread 0 is made by the instance build, which runs at
// ordinary priority: the processing thread's priority goes to the channel
// thread whenever the two differ.
void ProcessingChain::CopyPriorityToChannel() {
    Channel* thread = channels[1];
    // A thread that ended is restarted by the caller (and then starts at its
    // priority).
    if (!thread || !thread_exists(thread) || jobs[1].stopped.load(std::memory_order_acquire)) return;
    LinuxThreadFollowPriority(pthread_self(), thread->handle.load(std::memory_order_acquire));
}

void ProcessingChain::UpdateChannels() {
    CopyPriorityToChannel();
    if (!context || !context->affinity_table) return;
    if (channels[0])
        apply_cpu_affinity_setting(pthread_self(), &context->affinity_table[2 * index],
                                   &channels[0]->affinity_state);
    if (channels[1]) channels[1]->ApplyAffinity("ProcessingChain<Normal> update chx");
}

void ProcessingChain::PrepareBlock(const BlockFormat* format, ScratchPool* thread_pool, int32_t channel_count_,
                                   bool own_thread) {
    switches = context->switch_record.Load();
    log2_size = format->log2_size;
    hop = format->length - format->overlap;
    length = format->length;
    overlap = format->overlap;
    overlap2 = format->overlap2;
    if (own_thread) UpdateChannels();
    if (own_thread && channel_count_ >= 2 && RestartRequested(1)) StartThread(1);

    descriptor = format;
    pool = thread_pool;
    channel_count = channel_count_;
    if (snapshot) {
        // The pool is reset before the chain runs: a set that the tap still
        // held from an earlier block is free again and must not be used.
        snapshot->kept_set = nullptr;
        snapshot->spare_set = nullptr;
        snapshot->pool = thread_pool;
        snapshot->samples = format->length;
        snapshot->channels = channel_count_;
        snapshot->enabled = switches.hear_difference;
    }
}

ProcessingChain* ProcessingChain::WorkerFor(int32_t code) const {
    auto runs = [](const ProcessingChain* c) { return !c->jobs[1].stopped.load(std::memory_order_acquire); };
    // Another chain's thread finds this chain's job through the context's
    // chain table only.
    if (context && worker_count > 1 && index >= 0 && index < kChainSlotCount &&
        context->chains[index].load(std::memory_order_acquire) == this) {
        const int32_t slot = std::max(job_row(code), 0) % std::min(worker_count, kChainSlotCount);
        ProcessingChain* worker = context->chains[slot].load(std::memory_order_acquire);
        if (worker && runs(worker)) return worker;
    }
    return runs(this) ? const_cast<ProcessingChain*>(this) : nullptr;
}

void ProcessingChain::PostJob(int32_t code, ChannelWork work, void* user) {
    static_assert(kChainSlotCount <= 32, "one bit of `queued` per thread index");
    ChannelJob& job = jobs[1];
    job.code = code;
    job.work = work;
    job.work_user = user;
    job.finished.store(0, std::memory_order_relaxed);
    job.pending.store(1, std::memory_order_seq_cst);
    // No channel thread (it failed to start or died: `stopped`; or it leaves
    // at the context's stop), or shares kept on the poster: the share runs on
    // the poster in WaitJob, and nothing waits for `done`.
    job.target = nullptr;
    if (shares_on_poster || (context && context->stop.load(std::memory_order_acquire))) return;
    ProcessingChain* worker = WorkerFor(code);
    if (!worker) return;
    job.target = worker;
    worker->jobs[1].queued.fetch_or(1u << (index & 31), std::memory_order_seq_cst);
    sem_post(&worker->jobs[1].posted);
}

void ProcessingChain::WakeOtherPosters() const {
    if (!context) return;
    for (const auto& slot : context->chains) {
        ProcessingChain* other = slot.load(std::memory_order_acquire);
        if (other && other != this) sem_post(&other->jobs[1].done);
    }
}

void ProcessingChain::WakeAhead() {
    ChannelJob& job = jobs[1];
    // Shares kept on the poster never reach the thread: nothing to wake. Nor
    // where the jobs are shared out among the chains' threads: which one
    // takes the next job is not known here.
    if (shares_on_poster || worker_count > 1 || !spin_waits() || job.stopped.load(std::memory_order_acquire) ||
        (context && context->stop.load(std::memory_order_acquire)))
        return;
    // One post per wake-ahead that the thread has not taken yet.
    if (job.ahead.exchange(1, std::memory_order_acq_rel) == 0) sem_post(&job.posted);
}

void ProcessingChain::WaitJob() {
    ChannelJob& job = jobs[1];
    ProcessingChain* worker = job.target;
    job.target = nullptr;
    // A handed job waits for `done`, which the worker posts after the share
    // (or when it died in it, with `finished` set as well). A share that the
    // worker has not taken yet runs here when the worker is busy with another
    // chain's share, died or stops; a worker that starts another share, leaves
    // or dies posts `done` to wake a poster that waits meanwhile. While polls
    // pay, the end is polled for a while before the first sleep.
    bool poll = spin_waits();
    while (worker) {
        const ChannelJob& thread = worker->jobs[1];
        const ProcessingChain* busy_for = thread.running_for.load(std::memory_order_seq_cst);
        const Channel* channel = worker->channels[1];
        const bool elsewhere = thread.stopped.load(std::memory_order_acquire) ||
                               (channel && channel->stop.load(std::memory_order_acquire)) ||
                               (context && context->stop.load(std::memory_order_acquire)) ||
                               (busy_for && busy_for != this);
        if (elsewhere && job.pending.load(std::memory_order_acquire)) break;
        if (!(poll && spin_take(&job.done, kJobEndPollNs))) wait_retrying(&job.done);
        poll = false;
        if (job.finished.load(std::memory_order_acquire)) return;
    }
    // The share that no thread took runs here, so that it is never lost.
    if (job.pending.exchange(0, std::memory_order_seq_cst) && job.work) {
        job.work(job.work_user, 1);
        return;
    }
    // The worker took it after all: its end follows.
    while (worker && !job.finished.load(std::memory_order_acquire)) wait_retrying(&job.done);
}

void ProcessingChain::ChannelThread(Channel* thread) {
    ProcessingChain* chain = thread->chain;
    ChannelJob& job = chain->jobs[thread->channel];
    ChainContext* context = chain->context;
    auto stop_seen = [&] {
        return (context && context->stop.load(std::memory_order_acquire)) || thread->StopRequested();
    };
    bool taken = false;  // a post that a poll has already taken
    for (;;) {
        if (stop_seen()) {
            thread->SetActivity(kExitingText);
            sem_post(&job.done);
            chain->WakeOtherPosters();
            return;
        }
        thread->SetActivity(kWaitText);
        if (!taken) wait_retrying(&job.posted);
        taken = false;
        thread->SetActivity(kWaitedText);
        if (stop_seen()) continue;
        // A wake-ahead's post: the job follows shortly, so the thread polls
        // for its post on the running core before it sleeps again. (A
        // poster's wake-ahead and its job come in that order, and the posts
        // are alike, so the first one taken counts as the wake-ahead.)
        if (job.ahead.exchange(0, std::memory_order_acq_rel)) {
            taken = spin_take(&job.posted, kJobAheadPollNs);
            continue;
        }

        // The shares handed to this thread, poster by poster.
        uint32_t queued = job.queued.exchange(0, std::memory_order_seq_cst);
        while (queued) {
            const int32_t poster = std::countr_zero(queued);
            queued &= queued - 1;
            if (ProcessingChain* from = chain->PosterAt(poster)) RunHandedShare(thread, from, queued);
        }
        // The jobs of one block often follow each other closely.
        if (spin_waits()) taken = spin_take(&job.posted, kNextJobPollNs);
    }
}

ProcessingChain* ProcessingChain::PosterAt(int32_t poster_index) const {
    if (poster_index == (index & 31)) return const_cast<ProcessingChain*>(this);
    if (!context || poster_index >= kChainSlotCount) return nullptr;
    return context->chains[poster_index].load(std::memory_order_acquire);
}

void ProcessingChain::RunHandedShare(Channel* thread, ProcessingChain* poster, uint32_t queued_after) {
    ProcessingChain* chain = thread->chain;
    ChannelJob& own = chain->jobs[thread->channel];
    ChannelJob& job = poster->jobs[1];
    // A share its poster already ran (or one from an earlier wake-up) is
    // left alone; the job record is read only after the share was taken.
    if (!job.pending.exchange(0, std::memory_order_seq_cst)) return;
    own.running_for.store(poster, std::memory_order_seq_cst);
    // A share may wait in the stage hand-off for an earlier block whose own
    // share waits here behind it: every other poster with a job for this
    // thread wakes and, finding the thread busy, runs its share itself. (A
    // poster marks its job before it looks whether the thread is busy, and
    // the thread says it is busy before it looks for marked jobs: one of the
    // two sees the other.)
    uint32_t waiting = (queued_after | own.queued.load(std::memory_order_seq_cst)) & ~(1u << (poster->index & 31));
    while (waiting) {
        const int32_t other = std::countr_zero(waiting);
        waiting &= waiting - 1;
        if (ProcessingChain* from = chain->PosterAt(other)) sem_post(&from->jobs[1].done);
    }
    // A job without work (or with a code outside the table) is done all the
    // same, so that a poster never waits forever.
    const char* text = channel_job_text(job.code);
    if (text) thread->SetActivity(text);
    if (job.work) job.work(job.work_user, thread->channel);
    thread->SetActivity(kPassedText);
    own.running_for.store(nullptr, std::memory_order_release);
    job.finished.store(1, std::memory_order_release);
    sem_post(&job.done);
}
