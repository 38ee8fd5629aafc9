// Chain context, per-thread chains, channel threads and the shut-down.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_context.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "chain/shared_emphasis.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/module_resets.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/emphasis_settings.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/spin_wait.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A limit so long that a shut-down that waits for it cannot go unnoticed.
constexpr int32_t kNeverMs = 60000;

std::unique_ptr<ChainContext> built_context(uint8_t reduced = 0) {
    std::unique_ptr<ChainContext> context(new ChainContext());
    context->BuildNormal(nullptr, reduced, 0, nullptr, nullptr);
    return context;
}

// Polls until the predicate holds or about two seconds passed.
template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 2000; i++) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

bool sem_taken_within(sem_t* sem, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (sem_trywait(sem) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Polls on for the scope of a test (the program sets them from its thread
// count; tests start with them off).
struct PollsOn {
    PollsOn() { set_spin_waits(true); }
    ~PollsOn() { set_spin_waits(false); }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

BlockFormat test_format(int32_t length = 2048, int32_t overlap = 512) {
    BlockFormat format;
    format.length = length;
    format.overlap = overlap;
    format.overlap2 = overlap;
    format.log2_size = 11;
    format.rate = 48000.0f;
    format.hop = length - overlap;
    return format;
}

}  // namespace

TEST(ChainContextBuild, FirstChainOnlyAndRecordDefaults) {
    auto context = built_context();
    ProcessingChain* first = context->ChainForThread(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->context, context.get());
    for (int32_t index = 1; index < kChainSlotCount; index++) EXPECT_EQ(context->ChainForThread(index), nullptr);
    EXPECT_EQ(context->ChainForThread(-1), nullptr);
    EXPECT_EQ(context->ChainForThread(kChainSlotCount), nullptr);

    // The switch record starts cleared except the hear-difference flag.
    const BlockSwitches record = context->switch_record.Load();
    EXPECT_EQ(record.hear_difference, 1);
    EXPECT_EQ(record.bypass, 0);
    EXPECT_EQ(record.output_mode, 0);
    EXPECT_EQ(record.pass_mode, 0);

    // Shared buffers and histories.
    ASSERT_NE(context->delossifier_history, nullptr);
    for (SpectrumHistory* history : context->histories) {
        ASSERT_NE(history, nullptr);
        EXPECT_EQ(history->power15, 1);
    }
    for (float* buffer : context->clip_buffers) {
        ASSERT_NE(buffer, nullptr);
        for (int32_t i = 0; i < kClipBufferBytes / 4; i += 997) ASSERT_EQ(buffer[i], 0.0f);
    }
    for (float* feed : context->feed_arrays) {
        ASSERT_NE(feed, nullptr);
        EXPECT_EQ(feed[0], 0.0f);
        EXPECT_EQ(feed[kFeedArrayZeroFloats - 1], 0.0f);
    }
    // Modules of the stage subsystems are absent.
    EXPECT_EQ(context->declipper, nullptr);
    EXPECT_EQ(context->wide_emphasis[0], nullptr);
    // Chain 0's members copied for the stages (absent in this edition).
    EXPECT_EQ(context->chain0_clip_stage, first->block_clip_stage);
    EXPECT_EQ(context->chain0_hole, first->delossifier_hole);
}

TEST(ChainContextBuild, ReducedChainLeavesTheDelossifierHistoryOut) {
    auto context = built_context(1);
    EXPECT_EQ(context->delossifier_history, nullptr);
    ASSERT_NE(context->ChainForThread(0), nullptr);
    for (SpectrumHistory* history : context->histories) EXPECT_NE(history, nullptr);
}

// The names the "Hear" warning gives the stages; a level past the table or a
// hole in it is "(unknown)".
TEST(ChainContextBuild, HearStageNames) {
    EXPECT_STREQ(hear_stage_name(27), "Equalizer");
    EXPECT_STREQ(hear_stage_name(66), "Advanced Clipper");
    EXPECT_STREQ(hear_stage_name(67), "(unknown)");
    EXPECT_STREQ(hear_stage_name(14), "(unknown)");
    EXPECT_STREQ(hear_stage_name(-1), "(unknown)");
}

TEST(ProcessingChainBuild, MembersThreadsAndNames) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(chain->ok());

    // common_comp: zeros and 9029.0 last.
    ASSERT_NE(chain->common_comp, nullptr);
    for (int32_t i = 0; i < kCommonCompFloats - 1; i++) ASSERT_EQ(chain->common_comp[i], 0.0f) << i;
    EXPECT_EQ(chain->common_comp[kCommonCompFloats - 1], 9029.0f);
    ASSERT_NE(chain->staticBuffer, nullptr);
    ASSERT_NE(chain->am[0].block_of_memory, nullptr);
    ASSERT_NE(chain->snapshot, nullptr);
    EXPECT_EQ(chain->snapshot->kept_set, nullptr);
    EXPECT_EQ(chain->snapshot->enabled, 1);
    ASSERT_NE(chain->filter_b, nullptr);
    EXPECT_NE(chain->filter_b->params, nullptr);

    // Channel thread 1 runs and waits for jobs; channel thread 0 never starts.
    ASSERT_NE(chain->channels[0], nullptr);
    ASSERT_NE(chain->channels[1], nullptr);
    EXPECT_STREQ(chain->channels[0]->name, "ProcessingChain<Normal>[0]::Channel[0]");
    EXPECT_STREQ(chain->channels[1]->name, "ProcessingChain<Normal>[0]::Channel[1]");
    EXPECT_EQ(chain->jobs[0].stopped.load(), 1);
    EXPECT_EQ(chain->jobs[1].stopped.load(), 0);
    EXPECT_FALSE(chain->RestartRequested(1));
    EXPECT_TRUE(eventually([&] { return std::strcmp(chain->channels[1]->Activity(), "ProcessingChain WAIT") == 0; }));

    ProcessingChain* later = context->EnsureChain(5);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(context->EnsureChain(5), later);
    EXPECT_EQ(context->ChainForThread(5), later);
    EXPECT_STREQ(later->channels[1]->name, "ProcessingChain<Normal>[5]::Channel[1]");
    EXPECT_EQ(context->EnsureChain(7), nullptr);
}

TEST(ChannelJobs, JobTextTable) {
    struct Case {
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {10, "ProcessingChain A"},  {21, "ProcessingChain B"},       {23, "ProcessingChain BB"},
        {33, "ProcessingChain DE"}, {41, "ProcessingChain F1"},      {42, "ProcessingChain F2"},
        {45, "ProcessingChain F5"}, {50, "ProcessingChain A1"},      {63, "ProcessingChain IJ"},
        {72, "ProcessingChain H2"}, {75, "ProcessingChain O"},       {81, "ProcessingChain K"},
        {83, "ProcessingChain KL"}, {93, "ProcessingChain NM"},      {113, "ProcessingChain A2MB1MN"},
        {120, "ProcessingChain K"}, {130, "ProcessingChain MB2"},    {0, nullptr},  {20, nullptr},
        {44, nullptr},              {110, nullptr},                  {999, nullptr},
    };
    for (const Case& c : cases) {
        const char* text = channel_job_text(c.code);
        if (c.text) {
            ASSERT_NE(text, nullptr) << c.code;
            EXPECT_STREQ(text, c.text) << c.code;
        } else {
            EXPECT_EQ(text, nullptr) << c.code;
        }
    }
}

TEST(ChannelJobs, PostedJobsAreDoneKnownOrNot) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    for (int32_t code : {10, 120, 999, -1}) {
        chain->PostJob(code);
        ASSERT_TRUE(sem_taken_within(&chain->jobs[1].done, 5000)) << code;
    }
    // One done per job, nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(sem_trywait(&chain->jobs[1].done), 0);
}

TEST(ChannelJobs, PostedWorkRunsChannelOnesShareOnTheChannelThread) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    // What a module sees: the interface only.
    ChannelJobs& jobs = *chain;
    struct Share {
        std::atomic<int32_t> calls{0};
        int32_t channel = -1;
        std::thread::id thread;
        std::string activity;
        ProcessingChain* chain = nullptr;
    } share;
    share.chain = chain;
    auto work = [](void* user, int32_t channel) {
        auto* s = static_cast<Share*>(user);
        s->channel = channel;
        s->thread = std::this_thread::get_id();
        s->activity = s->chain->channels[1]->Activity();
        s->calls++;
    };
    for (int round = 0; round < 3; round++) {
        jobs.PostJob(41, work, &share);
        jobs.WaitJob();
        // Written on the channel thread before `done`; read here after it.
        EXPECT_EQ(share.calls.load(), round + 1);
        EXPECT_EQ(share.channel, 1);
        EXPECT_NE(share.thread, std::this_thread::get_id());
        EXPECT_EQ(share.activity, "ProcessingChain F1");
    }
    // A later job without work does not run the earlier work again.
    chain->PostJob(41);
    chain->WaitJob();
    EXPECT_EQ(share.calls.load(), 3);
}

// With the jobs shared out among the chains' channel threads, a job code
// goes to the same thread whichever chain posts it. A share that waits there
// for another chain's share queued behind it on the same thread (as a stage
// hand-off can make it) does not hold that chain up: finding the thread busy,
// the other chain runs its share itself.
TEST(ChannelJobs, SharedThreadsTakeEachJobCodeFromEveryChain) {
    auto context = built_context();
    ProcessingChain* first = context->ChainForThread(0);
    ProcessingChain* second = context->EnsureChain(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->worker_count = 2;
    second->worker_count = 2;
    struct Share {
        std::atomic<pthread_t> ran{};
        std::atomic<int32_t> calls{0};
    };
    auto work = [](void* user, int32_t) {
        auto* s = static_cast<Share*>(user);
        s->ran.store(pthread_self());
        s->calls++;
    };
    // Jobs 10 and 22 are rows 0 and 2 of the job table, 21 row 1.
    struct Case {
        ProcessingChain* poster;
        int32_t code;
        ProcessingChain* worker;
    };
    for (const Case& c : {Case{first, 10, first}, Case{second, 10, first}, Case{first, 21, second},
                          Case{second, 21, second}, Case{second, 22, first}}) {
        SCOPED_TRACE(c.code);
        Share share;
        c.poster->PostJob(c.code, work, &share);
        c.poster->WaitJob();
        EXPECT_EQ(share.calls.load(), 1);
        EXPECT_TRUE(pthread_equal(share.ran.load(), c.worker->channels[1]->handle.load()));
    }

    struct Hold {
        std::atomic<int32_t> started{0};
        std::atomic<int32_t> released{0};
        std::atomic<pthread_t> released_on{};
    } hold;
    auto held = [](void* user, int32_t) {
        auto* h = static_cast<Hold*>(user);
        h->started.store(1);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!h->released.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto release = [](void* user, int32_t) {
        auto* h = static_cast<Hold*>(user);
        h->released_on.store(pthread_self());
        h->released.store(1);
    };
    const auto start = Clock::now();
    std::thread later([&] {
        second->PostJob(10, held, &hold);
        second->WaitJob();
    });
    ASSERT_TRUE(eventually([&] { return hold.started.load() == 1; }));
    first->PostJob(22, release, &hold);
    first->WaitJob();
    later.join();
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(hold.released.load(), 1);
    EXPECT_TRUE(pthread_equal(hold.released_on.load(), pthread_self()));
    context->ShutdownNormal(kNeverMs);
}

TEST(ChannelJobs, StopWhileWaitingPostsDoneOnceAndExits) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    ASSERT_TRUE(eventually([&] { return std::strcmp(chain->channels[1]->Activity(), "ProcessingChain WAIT") == 0; }));

    context->stop.store(1);
    sem_post(&chain->jobs[1].posted);
    ASSERT_TRUE(sem_taken_within(&chain->jobs[1].done, 5000));
    EXPECT_TRUE(eventually([&] { return chain->channels[1]->body_finished.load(); }));
    EXPECT_STREQ(chain->channels[1]->Activity(), "ProcessingChain Exiting");
    EXPECT_NE(sem_trywait(&chain->jobs[1].done), 0);

    // The thread ended and its one `done` was taken above: the shut-down waits
    // for it only within its limit and says so.
    kvtest::CaptureStderr err;
    const auto start = Clock::now();
    context->ShutdownNormal(50);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_NE(err.take().find("ProcessingChain<Normal>[0]::Channel[1] did not stop within 50 ms"), std::string::npos);
    EXPECT_EQ(context->ChainForThread(0), nullptr);
}

TEST(ChannelJobs, StartThreadDiscardsLeftoverPosts) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    chain->StopChannel(1);
    EXPECT_TRUE(chain->RestartRequested(1));
    for (int i = 0; i < 3; i++) sem_post(&chain->jobs[1].posted);
    for (int i = 0; i < 2; i++) sem_post(&chain->jobs[1].done);

    chain->StartThread(1);
    EXPECT_EQ(chain->jobs[1].stopped.load(), 0);
    chain->PostJob(999);
    chain->WaitJob();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stale posts would have run as jobs (or been taken as done).
    EXPECT_NE(sem_trywait(&chain->jobs[1].done), 0);
    EXPECT_TRUE(eventually([&] { return std::strcmp(chain->channels[1]->Activity(), "ProcessingChain WAIT") == 0; }));
}

TEST(ChannelJobs, ThreadThatDiesIsRestartedByTheNextStereoBlock) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    ProcessingChain::Channel* thread = chain->channels[1];
    chain->StopChannel(1);
    const KV_Thread::Body normal_body = thread->body;
    thread->body = [] { throw std::runtime_error("job failed"); };
    chain->StartThread(1);
    // The failure handler says that the thread stopped.
    ASSERT_TRUE(sem_taken_within(&chain->jobs[1].done, 5000));
    EXPECT_TRUE(eventually([&] { return chain->RestartRequested(1); }));

    thread->body = normal_body;
    ScratchPool* pool = create_scratch_pool();
    ASSERT_NE(pool, nullptr);
    BlockFormat format = test_format();
    chain->PrepareBlock(&format, pool, 1);  // one channel: no restart
    EXPECT_TRUE(chain->RestartRequested(1));
    chain->PrepareBlock(&format, pool, 2);
    EXPECT_FALSE(chain->RestartRequested(1));
    chain->PostJob(10);
    ASSERT_TRUE(sem_taken_within(&chain->jobs[1].done, 5000));

    context->ShutdownNormal(kNeverMs);
    destroy_scratch_pool(pool);
}

TEST(ChannelJobs, DeadThreadDoesNotHoldTheShutdown) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    ProcessingChain::Channel* thread = chain->channels[1];
    chain->StopChannel(1);
    thread->body = [] { throw std::runtime_error("job failed"); };
    chain->StartThread(1);
    ASSERT_TRUE(eventually([&] { return chain->jobs[1].stopped.load() == 1; }));

    const auto start = Clock::now();
    context->ShutdownNormal(kNeverMs);
    EXPECT_LT(seconds_since(start), 30.0);
}

// Without a running channel thread (never started or failed: `stopped`; or
// the context stopping, before or after the thread left), or with the shares
// kept on the poster while the thread runs, a job's share runs on the poster,
// job after job, and WaitJob returns.
TEST(ChannelJobs, WithoutAThreadTheShareRunsOnThePoster) {
    enum class Gone { kStoppedChannel, kContextStop, kThreadLeftAtStop, kSharesOnPoster };
    for (Gone gone : {Gone::kStoppedChannel, Gone::kContextStop, Gone::kThreadLeftAtStop, Gone::kSharesOnPoster}) {
        SCOPED_TRACE(static_cast<int>(gone));
        auto context = built_context();
        ProcessingChain* chain = context->ChainForThread(0);
        ASSERT_NE(chain, nullptr);
        if (gone == Gone::kSharesOnPoster) chain->shares_on_poster = true;
        if (gone == Gone::kStoppedChannel) chain->StopChannel(1);
        if (gone == Gone::kContextStop || gone == Gone::kThreadLeftAtStop) context->stop.store(1);
        if (gone == Gone::kThreadLeftAtStop) {
            sem_post(&chain->jobs[1].posted);
            ASSERT_TRUE(eventually([&] { return chain->channels[1]->body_finished.load(); }));
        }
        struct Share {
            int32_t calls = 0;
            int32_t channel = -1;
            std::thread::id thread;
        } share;
        auto work = [](void* user, int32_t channel) {
            auto* s = static_cast<Share*>(user);
            s->calls++;
            s->channel = channel;
            s->thread = std::this_thread::get_id();
        };
        std::promise<void> finished;
        std::thread poster([&] {
            ChannelJobs& jobs = *chain;
            for (int job = 0; job < 3; job++) {
                jobs.PostJob(41, work, &share);
                jobs.WaitJob();
            }
            finished.set_value();
        });
        const std::thread::id poster_id = poster.get_id();
        const bool returned = finished.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!returned)
            for (int i = 0; i < 3; i++) sem_post(&chain->jobs[1].done);  // let the poster go before failing
        poster.join();
        ASSERT_TRUE(returned);
        EXPECT_EQ(share.calls, 3);
        EXPECT_EQ(share.channel, 1);
        EXPECT_EQ(share.thread, poster_id);
        if (gone == Gone::kSharesOnPoster) {
            // The thread was never woken and still takes the next handed job.
            chain->shares_on_poster = false;
            chain->PostJob(41, work, &share);
            chain->WaitJob();
            EXPECT_EQ(share.calls, 4);
            EXPECT_NE(share.thread, std::this_thread::get_id());
            EXPECT_NE(share.thread, poster_id);
        }
        context->ShutdownNormal(50);
    }
}

// With polls on, a poster may wake the channel thread ahead of its job, the
// thread polls for the next job after each one, and WaitJob polls for the
// end: every job still runs exactly once on the channel thread, a wake-ahead
// that no job follows leaves the thread waiting as before, and a stop during
// any poll ends the thread.
TEST(ChannelJobs, PollsAndWakeAheadsKeepOneRunPerJob) {
    PollsOn polls;
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    struct Share {
        std::atomic<int32_t> calls{0};
        std::atomic<int32_t> elsewhere{0};  // runs not on the channel thread
        std::thread::id poster;
    } share;
    share.poster = std::this_thread::get_id();
    auto work = [](void* user, int32_t channel) {
        auto* s = static_cast<Share*>(user);
        if (channel != 1 || std::this_thread::get_id() == s->poster) s->elsewhere++;
        s->calls++;
    };
    // Jobs back to back, with and without a wake-ahead, some after a pause
    // longer than the thread's polls.
    int32_t posted = 0;
    for (int round = 0; round < 40; round++) {
        if (round % 2) chain->WakeAhead();
        if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        chain->PostJob(41, work, &share);
        chain->WaitJob();
        posted++;
        EXPECT_EQ(share.calls.load(), posted);
    }
    EXPECT_EQ(share.elsewhere.load(), 0);
    // Two wake-aheads in a row make one post; none is followed by a job.
    chain->WakeAhead();
    chain->WakeAhead();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read the semaphores without taking from them: a signal the test took
    // would leave the thread or the next wait one short and hang the case.
    auto count = [](sem_t* s) {
        int v = -1;
        sem_getvalue(s, &v);
        return v;
    };
    EXPECT_TRUE(eventually([&] {
        return std::strcmp(chain->channels[1]->Activity(), "ProcessingChain WAIT") == 0 &&
               count(&chain->jobs[1].posted) == 0;
    }));
    EXPECT_EQ(count(&chain->jobs[1].done), 0);
    EXPECT_EQ(count(&chain->jobs[1].posted), 0);
    chain->PostJob(41, work, &share);
    chain->WaitJob();
    EXPECT_EQ(share.calls.load(), posted + 1);
    EXPECT_EQ(share.elsewhere.load(), 0);
    // Shares kept on the poster: the job runs on the poster, even with polls
    // on, and WaitJob returns without waiting for the thread.
    chain->shares_on_poster = true;
    chain->PostJob(41, work, &share);
    chain->WaitJob();
    EXPECT_EQ(share.calls.load(), posted + 2);
    EXPECT_EQ(share.elsewhere.load(), 1);
    chain->shares_on_poster = false;
    // A stop while the thread polls after a wake-ahead.
    chain->WakeAhead();
    const auto start = Clock::now();
    context->ShutdownNormal(kNeverMs);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(context->ChainForThread(0), nullptr);
}

TEST(ChainShutdown, NoChainsMeansNoWait) {
    std::unique_ptr<ChainContext> context(new ChainContext());
    const auto start = Clock::now();
    context->ShutdownNormal(kNeverMs);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(context->stop.load(), 1);
    context->ShutdownNormal(kNeverMs);  // a second call does nothing
}

TEST(ChainShutdown, RunningChannelThreadsSayTheyStopped) {
    auto context = built_context();
    for (int32_t index = 1; index < kChainSlotCount; index++) ASSERT_NE(context->EnsureChain(index), nullptr);
    // One thread just finished a job, the others wait for one.
    context->ChainForThread(3)->PostJob(50);
    context->ChainForThread(3)->WaitJob();
    std::vector<ProcessingChain::Channel*> threads;
    for (int32_t index = 0; index < kChainSlotCount; index++) threads.push_back(context->ChainForThread(index)->channels[1]);

    kvtest::CaptureStderr err;
    const auto start = Clock::now();
    context->ShutdownNormal(kNeverMs);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(err.take(), "");
    for (int32_t index = 0; index < kChainSlotCount; index++) EXPECT_EQ(context->ChainForThread(index), nullptr);
    EXPECT_EQ(context->delossifier_history, nullptr);
    EXPECT_EQ(context->clip_buffers[0], nullptr);
}

TEST(ChainShutdown, ChannelThreadThatNeverStartedIsNotWaitedFor) {
    // Channel thread 0 never starts. Even with its stopped byte clear (as if it
    // had been started), the shut-down ends after its limit.
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->jobs[0].stopped.load(), 1);
    chain->jobs[0].stopped.store(0);
    kvtest::CaptureStderr err;
    const auto start = Clock::now();
    context->ShutdownNormal(50);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_NE(err.take().find("Channel[0] did not stop within 50 ms"), std::string::npos);
}

TEST(ChainShutdown, ReleasesAThreadBlockedInTheHandOff) {
    auto context = built_context();
    StageHandOff& hand_off = context->hand_off;
    // Thread index 2 holds block slot 6 and waits for the block of slot 5 on
    // lane 0; thread index 3 holds slot 2 and waits on lane 1.
    std::atomic<int32_t> seen_lane0{-2};
    std::atomic<int32_t> seen_lane1{-2};
    std::atomic<int> returned{0};
    hand_off.SetThreadSlot(2, 6);
    hand_off.SetThreadSlot(3, 2);
    std::thread waiter0([&] {
        hand_off.WaitAndPass(2, 20, 21, 0);
        seen_lane0 = hand_off.Stage(5, 0);
        returned++;
    });
    std::thread waiter1([&] {
        hand_off.WaitAndPass(3, 42, 43, 1);
        seen_lane1 = hand_off.Stage(1, 1);
        returned++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(returned.load(), 0);

    context->ShutdownNormal(kNeverMs);
    waiter0.join();
    waiter1.join();
    EXPECT_EQ(seen_lane0.load(), StageHandOff::kStageFinished);
    EXPECT_EQ(seen_lane1.load(), StageHandOff::kStageFinished);
}

TEST(ProcessingChainBlock, PrepareBlockTakesOneCopyOfEverything) {
    auto context = built_context();
    ProcessingChain* chain = context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    ScratchPool* pool = create_scratch_pool();
    ASSERT_NE(pool, nullptr);

    BlockSwitches record;
    record.output_mode = 5;
    record.second_output = 1;
    record.pass_mode = 3;
    record.hear_difference = 0;
    context->switch_record.Store(record);
    BlockFormat format = test_format(4096, 1024);
    format.overlap2 = 1000;
    chain->PrepareBlock(&format, pool, 1);

    EXPECT_EQ(chain->switches.output_mode, 5);
    EXPECT_EQ(chain->switches.second_output, 1);
    EXPECT_EQ(chain->switches.pass_mode, 3);
    EXPECT_EQ(chain->log2_size, 11);
    EXPECT_EQ(chain->hop, 3072);
    EXPECT_EQ(chain->length, 4096);
    EXPECT_EQ(chain->overlap, 1024);
    EXPECT_EQ(chain->overlap2, 1000);
    EXPECT_EQ(chain->descriptor, &format);
    EXPECT_EQ(chain->pool, pool);
    EXPECT_EQ(chain->channel_count, 1);
    EXPECT_EQ(chain->snapshot->pool, pool);
    EXPECT_EQ(chain->snapshot->samples, 4096);
    EXPECT_EQ(chain->snapshot->channels, 1);
    EXPECT_EQ(chain->snapshot->enabled, 0);

    // A later change of the record reaches the next block only.
    record.output_mode = 2;
    context->switch_record.Store(record);
    EXPECT_EQ(chain->switches.output_mode, 5);

    // A set captured and never mixed in is dropped before the pool is reset
    // for the next block, so two users never share it.
    record.hear_difference = 1;
    context->switch_record.Store(record);
    chain->PrepareBlock(&format, pool, 2);
    std::vector<float> block(2 * 4224, 1.0f);
    SignalSnapshot::Capture(chain->snapshot, block.data(), 1);
    ASSERT_NE(chain->snapshot->kept_set, nullptr);
    chain->PrepareBlock(&format, pool, 2);
    EXPECT_EQ(chain->snapshot->kept_set, nullptr);

    context->ShutdownNormal(kNeverMs);
    destroy_scratch_pool(pool);
}

TEST(SharedSwitchesTest, ReadersNeverSeeAMixedRecord) {
    SharedSwitches shared;
    auto pattern = [](uint8_t v) {
        BlockSwitches s;
        s.first_block = s.bypass = s.hear_difference = v;
        s.output_mode = static_cast<int32_t>(v) * 0x010101;
        s.late_phase_rotation = s.end_source = s.alt_edge[0] = s.alt_edge[1] = v;
        s.dehummer_position = s.declip_option = s.mpx_output = s.second_output = v;
        s.copy_inhibit = s.second_copy = s.emphasis_output[0] = s.emphasis_output[1] = v;
        s.pass_mode = static_cast<int32_t>(v) * 0x010101;
        return s;
    };
    const BlockSwitches a = pattern(0x11);
    const BlockSwitches b = pattern(0xEE);
    shared.Store(a);
    std::atomic<bool> done{false};
    std::atomic<int64_t> mixed{0};
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const BlockSwitches s = shared.Load();
                const bool is_a = s.first_block == a.first_block && s.pass_mode == a.pass_mode &&
                                  s.output_mode == a.output_mode && s.emphasis_output[1] == a.emphasis_output[1];
                const bool is_b = s.first_block == b.first_block && s.pass_mode == b.pass_mode &&
                                  s.output_mode == b.output_mode && s.emphasis_output[1] == b.emphasis_output[1];
                if (!is_a && !is_b) mixed++;
                reads++;
            }
        });
    }
    // Keep writing until the readers have overlapped many writes.
    for (int64_t i = 0; (i < 20000 || reads.load() < 20000) && i < 100000000; i++) shared.Store((i & 1) ? a : b);
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GE(reads.load(), 20000);
}

TEST(ScopeRingFeed, CrossfadeCopyAndTailAhead) {
    std::vector<float> data(16, 10.0f);
    ScopeRing ring;
    ring.samples = data.data();
    ring.length = 16;
    ring.write_pos = 14;
    // N = 8, overlap 2: h = 2 crossfaded, samples 2..5 copied, 6..7 ahead.
    const float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float window[8] = {0.5f, 0.5f, 1, 1, 1, 1, 0.25f, 0.25f};
    scope_ring_feed(&ring, x, window, 8, 2, 3);
    EXPECT_FLOAT_EQ(data[14], 0.75f * 10.0f + 0.25f * 0.5f * 1.0f);
    EXPECT_FLOAT_EQ(data[15], 0.25f * 10.0f + 0.75f * 0.5f * 2.0f);
    EXPECT_EQ(ring.wraps, 1);
    for (int i = 0; i < 4; i++) EXPECT_EQ(data[i], x[2 + i]);
    EXPECT_FLOAT_EQ(data[4], 0.25f * 7.0f);
    EXPECT_FLOAT_EQ(data[5], 0.25f * 8.0f);
    EXPECT_EQ(ring.write_pos, 4);
    EXPECT_EQ(ring.slot_pos[3], 4);
    EXPECT_EQ(ring.slot_pos[2], 0);
    EXPECT_EQ(ring.busy.load(), 0);

    // Held ring: nothing written, the position still goes into the table, for
    // every slot when the thread has none.
    ring.hold = 1;
    scope_ring_feed(&ring, x, nullptr, 8, 2, -1);
    EXPECT_EQ(data[6], 10.0f);
    EXPECT_EQ(ring.write_pos, 4);
    for (int32_t entry : ring.slot_pos) EXPECT_EQ(entry, 4);

    scope_ring_feed(nullptr, x, nullptr, 8, 2, 0);  // an absent ring is skipped
}

TEST(ScopeRingFeed, ClipMarkers) {
    std::vector<float> data(6, -1.0f);
    ScopeRing ring;
    ring.samples = data.data();
    ring.length = 6;
    ring.write_pos = 4;
    const uint8_t marks[4] = {0, 1, 1, 0};
    marker_ring_feed(&ring, marks, 4, 1);
    EXPECT_EQ(data[4], 4.0f);
    EXPECT_EQ(data[5], 0.0f);
    EXPECT_EQ(data[0], 0.0f);
    EXPECT_EQ(data[1], 4.0f);
    EXPECT_EQ(ring.write_pos, 2);
    EXPECT_EQ(ring.wraps, 1);
    EXPECT_EQ(ring.slot_pos[1], 2);
    // Without marks (declipper not run): zeros, same advance.
    marker_ring_feed(&ring, nullptr, 3, 1);
    EXPECT_EQ(data[2], 0.0f);
    EXPECT_EQ(data[3], 0.0f);
    EXPECT_EQ(data[4], 0.0f);
    EXPECT_EQ(ring.write_pos, 5);
}

TEST(HearStages, NameTable) {
    EXPECT_STREQ(hear_stage_name(0), "Dehummer");
    EXPECT_STREQ(hear_stage_name(18), "Phase Rotation");
    EXPECT_STREQ(hear_stage_name(59), "Bandpass filter");
    EXPECT_STREQ(hear_stage_name(64), "cleanup stage");
    EXPECT_STREQ(hear_stage_name(66), "Advanced Clipper");
    EXPECT_STREQ(hear_stage_name(67), "(unknown)");
    EXPECT_STREQ(hear_stage_name(-1), "(unknown)");
}

// A chain context built on fresh settings, for the shared emphasis banks.
struct EmphasisBankRig {
    DspSettings* settings = record_parts::create();
    std::unique_ptr<ChainContext> context;
    EmphasisBankRig() {
        if (!settings) return;
        context.reset(new ChainContext());
        context->BuildNormal(nullptr, 0, 0, settings, nullptr);
    }
    ~EmphasisBankRig() {
        context.reset();
        if (settings) record_parts::destroy(settings);
    }
};

// The shared emphasis banks under a control side that changes the FM time
// constant as fast as it can (50 us, 75 us, none in turn, so that the spare
// bank never already holds the next inputs and is designed every time) while a block side pins, reads and unpins: the
// bank a block holds keeps the record and the designs it was pinned with
// (nothing designs into a pinned bank), and both sides get through. Under the
// thread sanitizer this also shows that no bank is read while a designer
// writes it.
TEST(SharedEmphasisBanks, APinnedBankKeepsItsDesignsWhileTheControlSideChanges) {
    EmphasisBankRig rig;
    ASSERT_NE(rig.settings, nullptr);
    {
        DspSettings* settings = rig.settings;
        std::unique_ptr<ChainContext>& context = rig.context;
        SharedEmphasis* shared = context->shared_emphasis;
        ASSERT_NE(shared, nullptr);
        ASSERT_NE(context->fm_emphasis[0], nullptr);
        ASSERT_NE(context->fm_emphasis_next[0], nullptr);
        constexpr float kRate = 48000.0f;
        constexpr int32_t kLog2 = 9;
        ASSERT_EQ(shared->Update(context.get(), kRate, kLog2), SharedEmphasis::kDesigned);

        std::atomic<bool> done{false};
        std::thread control([&] {
            for (int32_t i = 0; i < 600; i++) {
                std::atomic_ref<int32_t>(record_parts::fm_preemphasis(*settings).emphasis).store(i % 3, std::memory_order_relaxed);
                shared->Update(context.get(), kRate, kLog2);
            }
            done.store(true);
        });
        int32_t pins = 0, wrong = 0;
        int32_t times_seen[3] = {0, 0, 0};
        constexpr int32_t kSlot = 1;
        while (!done.load() || pins == 0) {
            const SharedEmphasis::Bank* bank = shared->Pin(context.get(), kSlot, kRate, kLog2);
            if (bank) {
                pins++;
                const int32_t index = shared->PinnedIndex(kSlot);
                const int32_t time = bank->key.fm_time;
                if (time >= 0 && time < 3) times_seen[time]++;
                const EmphasisFilter* f = SharedEmphasis::FmFilter(context.get(), index, 0);
                for (int32_t k = 0; k < 50; k++) {
                    if (&shared->bank(index) != bank || bank->fm_record->emphasis != time || f->settings != bank->fm_record ||
                        f->cached_size != (1 << kLog2) || f->cached_rate != kRate)
                        wrong++;
                }
            }
            shared->Unpin(kSlot);
        }
        control.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(pins, 0);
        EXPECT_GT(times_seen[0] + times_seen[1] + times_seen[2], 0);
        EXPECT_EQ(shared->PinnedIndex(kSlot), -1);
    }
}

// A block at a new rate or FFT size while an earlier block still reads the
// spare bank: its Pin waits until that block unpins, then designs the spare
// for the new framing, so the block keeps its shared emphasis passes.
TEST(SharedEmphasisBanks, ANewFramingWaitsForTheSpareBankAndGetsItsDesign) {
    EmphasisBankRig rig;
    ASSERT_NE(rig.settings, nullptr);
    {
        DspSettings* settings = rig.settings;
        std::unique_ptr<ChainContext>& context = rig.context;
        SharedEmphasis* shared = context->shared_emphasis;
        ASSERT_NE(shared, nullptr);
        constexpr float kRate = 48000.0f, kNewRate = 44100.0f;
        constexpr int32_t kLog2 = 9, kNewLog2 = 10;
        constexpr int32_t kSlow = 2, kNext = 1;
        // The slow block pins the published bank; the control side then
        // publishes the other bank for a new time constant.
        ASSERT_EQ(shared->Update(context.get(), kRate, kLog2), SharedEmphasis::kDesigned);
        ASSERT_NE(shared->Pin(context.get(), kSlow, kRate, kLog2), nullptr);
        const int32_t held = shared->PinnedIndex(kSlow);
        std::atomic_ref<int32_t>(record_parts::fm_preemphasis(*settings).emphasis).store(1, std::memory_order_relaxed);
        ASSERT_EQ(shared->Update(context.get(), kRate, kLog2), SharedEmphasis::kDesigned);
        ASSERT_NE(shared->published(), held);

        for (auto [rate, log2] : {std::pair{kNewRate, kLog2}, std::pair{kRate, kNewLog2}}) {
            SCOPED_TRACE(testing::Message() << rate << " " << log2);
            const uint32_t deferrals = shared->deferrals();
            std::promise<const SharedEmphasis::Bank*> pinned;
            std::future<const SharedEmphasis::Bank*> result = pinned.get_future();
            std::thread next([&, rate = rate, log2 = log2] { pinned.set_value(shared->Pin(context.get(), kNext, rate, log2)); });
            // The next block asked for the held bank and was turned down at
            // least once; it must still be waiting, not skipping.
            ASSERT_TRUE(eventually([&] { return shared->deferrals() > deferrals; }));
            const bool returned_early = result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            shared->Unpin(kSlow);
            next.join();
            EXPECT_FALSE(returned_early);
            const SharedEmphasis::Bank* bank = result.get();
            ASSERT_NE(bank, nullptr);
            EXPECT_EQ(shared->PinnedIndex(kNext), held);
            EXPECT_EQ(bank->key.rate, rate);
            EXPECT_EQ(bank->key.log2_size, log2);
            EXPECT_EQ(bank->key.fm_time, 1);
            const EmphasisFilter* f = SharedEmphasis::FmFilter(context.get(), held, 0);
            EXPECT_EQ(f->cached_size, 1 << log2);
            EXPECT_EQ(f->cached_rate, rate);
            // The next round: the block just pinned is the slow one.
            shared->Unpin(kNext);
            ASSERT_NE(shared->Pin(context.get(), kSlow, rate, log2), nullptr);
            ASSERT_EQ(shared->PinnedIndex(kSlow), held);
            std::atomic_ref<int32_t>(record_parts::fm_preemphasis(*settings).emphasis).store(0, std::memory_order_relaxed);
            ASSERT_EQ(shared->Update(context.get(), rate, log2), SharedEmphasis::kDesigned);
            std::atomic_ref<int32_t>(record_parts::fm_preemphasis(*settings).emphasis).store(1, std::memory_order_relaxed);
        }
        shared->Unpin(kSlow);
    }
}

// A display history fed block by block gets the overlap-added programme: each
// block's hop of new samples plus what the blocks before it left over them.
// The feed (four lanes or lane by lane) writes the bits of a plain
// sample-by-sample overlap-add, over framings whose overlap is below, at and
// above the hop and a block without overlap.
TEST(HistoryFeedTest, WritesTheOverlapAddedBlocksBitForBit) {
    struct Framing {
        int32_t length, overlap;
    };
    const Framing framings[] = {{4096, 2048}, {4096, 1000}, {1000, 700}, {1000, 700}, {333, 0}, {2048, 1024}, {37, 30}};
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    std::vector<std::vector<float>> blocks;
    for (int round = 0; round < 2; round++)
        for (const Framing& f : framings) {
            std::vector<float> b(f.length);
            for (float& v : b) v = noise(rng);
            if (round == 1) b[0] = -0.0f;
            blocks.push_back(b);
        }
    auto framing_of = [&](size_t k) { return framings[k % std::size(framings)]; };

    // The reference: the overlap-add taken sample by sample.
    auto reference = std::make_unique<OldSamples>(nullptr, 48000, 1, 0);
    {
        std::vector<float> tail;
        for (size_t k = 0; k < blocks.size(); k++) {
            const Framing f = framing_of(k);
            const int32_t hop = f.length - f.overlap;
            if (static_cast<int32_t>(tail.size()) != f.overlap) tail.assign(f.overlap, 0.0f);
            std::vector<float> out(hop);
            for (int32_t i = 0; i < hop; i++) out[i] = blocks[k][i] + (i < f.overlap ? tail[i] : 0.0f);
            reference->WriteBlock(out.data(), hop);
            std::vector<float> next(f.overlap);
            for (int32_t i = 0; i < f.overlap; i++) next[i] = (i + hop < f.overlap ? tail[i + hop] : 0.0f) + blocks[k][hop + i];
            tail = next;
        }
    }
    for (bool lanes : {true, false}) {
        SCOPED_TRACE(lanes ? "four lanes" : "lane by lane");
        set_optimised_path(lanes);
        auto history = std::make_unique<OldSamples>(nullptr, 48000, 1, 0);
        HistoryFeed feed;
        feed.Attach(history.get());
        for (size_t k = 0; k < blocks.size(); k++)
            history_feed(feed, blocks[k].data(), framing_of(k).length, framing_of(k).overlap);
        set_optimised_path(true);
        ASSERT_GT(history->write_pos, 0);
        ASSERT_EQ(history->write_pos, reference->write_pos);
        ASSERT_EQ(history->history_length, reference->history_length);
        EXPECT_EQ(std::memcmp(history->current_samples->data, reference->current_samples->data,
                              sizeof(float) * static_cast<size_t>(history->history_length)),
                  0);
    }
}
