// The settings gate's writer priority: while a write holds the audio side
// still, its thread runs at the audio entry's priority and gets its own back
// at the end; a write from the audio thread's own frame call changes nothing.
#include "engine/settings_gate.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/thread_tuning.h"

namespace {

// Swaps the scheduling calls for a recording fake, then runs gate writes against it and checks
// which priority changes they ask for. The fixture empties the fake and installs its table before
// a test, and takes it out afterwards. Tests look at two things: the log of set calls, drained by
// take_calls, and the last setting of a thread, read by now_of. Both live in g_sched under one
// mutex, because a writer may run on a second thread.
struct SchedCall {
    pthread_t thread;
    int policy;
    int priority;
};

// A scheduler of its own: every thread starts ordinary and keeps what was set.
struct FakeScheduler {
    std::mutex mutex;
    std::vector<SchedCall> calls;
    // One entry per thread, its latest setting; draining the log leaves it alone.
    std::vector<SchedCall> state;
} g_sched;

int fake_set(pthread_t thread, int policy, const sched_param* param) {
    std::lock_guard<std::mutex> lock(g_sched.mutex);
    g_sched.calls.push_back({thread, policy, param->sched_priority});
    for (SchedCall& s : g_sched.state)
        if (pthread_equal(s.thread, thread)) {
            s.policy = policy;
            s.priority = param->sched_priority;
            return 0;
        }
    g_sched.state.push_back({thread, policy, param->sched_priority});
    return 0;
}

int fake_get(pthread_t thread, int* policy, sched_param* param) {
    std::lock_guard<std::mutex> lock(g_sched.mutex);
    *policy = SCHED_OTHER;
    // A thread nobody has set reads as SCHED_OTHER at priority 0, which is what the first test
    // expects back after the write.
    param->sched_priority = 0;
    for (const SchedCall& s : g_sched.state)
        if (pthread_equal(s.thread, thread)) {
            *policy = s.policy;
            param->sched_priority = s.priority;
        }
    return 0;
}

const SchedulingOps kFakeOps = {fake_set, fake_get, nullptr, nullptr, nullptr, nullptr};

std::vector<SchedCall> take_calls() {
    std::lock_guard<std::mutex> lock(g_sched.mutex);
    std::vector<SchedCall> out;
    // Swapping under the lock empties the log, so the next call returns only what was set since
    // this one.
    out.swap(g_sched.calls);
    return out;
}

SchedCall now_of(pthread_t thread) {
    int policy = 0;
    sched_param param{};
    // fake_get takes the mutex itself, so a caller must not already hold it: std::mutex is not
    // recursive.
    fake_get(thread, &policy, &param);
    return {thread, policy, param.sched_priority};
}

class SettingsGatePriority : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_sched.mutex);
            g_sched.calls.clear();
            g_sched.state.clear();
        }
        set_scheduling_ops(&kFakeOps);
    }
    void TearDown() override { set_scheduling_ops(nullptr); }
};

}  // namespace

TEST_F(SettingsGatePriority, AWriterRunsAtTheAudioEntrysPriorityWhileItHoldsTheGate) {
    SettingsGate gate;
    SchedCall during{}, nested{}, after{};
    std::vector<SchedCall> calls_during, calls_after;
    pthread_t writer_handle{};
    std::thread writer([&] {
        writer_handle = pthread_self();
        gate.BeginWrite();
        during = now_of(pthread_self());
        {
            // The store pass's follow-ups write again on the same thread.
            SettingsWrite again(&gate);
            nested = now_of(pthread_self());
        }
        // Drained before EndWrite to split the log: one call for the raise, with none added by the
        // nested write, and one for the return.
        calls_during = take_calls();
        gate.EndWrite();
        after = now_of(pthread_self());
        calls_after = take_calls();
    });
    // The captured results are plain variables; the join orders the writer's stores before the
    // reads below.
    writer.join();
    EXPECT_EQ(during.policy, SCHED_FIFO);
    EXPECT_EQ(during.priority, kPrioAudioThread);
    EXPECT_EQ(nested.policy, SCHED_FIFO) << "the nested write's end must not lower the outer write";
    ASSERT_EQ(calls_during.size(), 1u);
    EXPECT_TRUE(pthread_equal(calls_during[0].thread, writer_handle));
    EXPECT_EQ(after.policy, SCHED_OTHER);
    EXPECT_EQ(after.priority, 0);
    EXPECT_EQ(calls_after.size(), 1u);
}

TEST_F(SettingsGatePriority, AWriteFromTheAudioThreadsFrameCallLeavesItsPriorityAlone) {
    SettingsGate gate;
    gate.EnterAudio();
    {
        SettingsWrite write(&gate);
        EXPECT_EQ(now_of(pthread_self()).policy, SCHED_OTHER);
    }
    gate.LeaveAudio();
    // An empty log is stricter than an unchanged priority: a raise followed by a restore would
    // show here.
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(SettingsGatePriority, AWriterAlreadyAtARealtimePriorityKeepsIt) {
    SettingsGate gate;
    sched_param high{};
    high.sched_priority = 20;
    fake_set(pthread_self(), SCHED_FIFO, &high);
    // Throws away the entry that the setup's own fake_set logged, so the final check sees only the
    // gate's calls.
    take_calls();
    {
        SettingsWrite write(&gate);
        EXPECT_EQ(now_of(pthread_self()).priority, 20);
    }
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(now_of(pthread_self()).priority, 20);
}
