// Stage hand-off: block order of stateful stages across processing threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dsp/core/stage_handoff.h"
#include "runtime/spin_wait.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

int sem_value(StageHandOff& h, int32_t slot, int32_t lane) {
    int value = -1;
    sem_getvalue(&h.slot_sem[slot][lane], &value);
    return value;
}

// Runs `fn` on its own thread and tells whether it came back within two
// seconds (it normally takes microseconds). When it hangs, the hand-off is
// released so that the thread can end and the test fails instead of hanging.
bool returns_without_blocking(StageHandOff& h, const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done.store(true);
    });
    for (int i = 0; i < 2000 && !done.load(); i++) std::this_thread::sleep_for(1ms);
    const bool ok = done.load();
    if (!ok) h.ReleaseAll();
    t.join();
    return ok;
}

// A waiter on its own thread: runs WaitAndPass and raises `returned` after it.
class Waiter {
public:
    Waiter(StageHandOff& h, int32_t thread_index, int32_t wait_stage, int32_t next_stage,
           int32_t lane)
        : handoff_(h) {
        thread_ = std::thread([this, thread_index, wait_stage, next_stage, lane] {
            native_.store(pthread_self());
            started_.store(true);
            handoff_.WaitAndPass(thread_index, wait_stage, next_stage, lane);
            returned_.store(true);
        });
        while (!started_.load()) std::this_thread::yield();
    }
    ~Waiter() {
        if (thread_.joinable()) {
            handoff_.ReleaseAll();
            thread_.join();
        }
    }
    // Gives a wrongly released waiter time to come back.
    bool StillWaitingAfterAWhile() {
        std::this_thread::sleep_for(20ms);
        return !returned_.load();
    }
    bool Joins() {
        const bool ok = returns_without_blocking(handoff_, [this] { thread_.join(); });
        return ok && returned_.load();
    }
    pthread_t native() const { return native_.load(); }

private:
    StageHandOff& handoff_;
    std::thread thread_;
    std::atomic<pthread_t> native_{};
    std::atomic<bool> started_{false};
    std::atomic<bool> returned_{false};
};

TEST(StageHandOff, InitialStateLetsTheFirstBlockGoWithoutWaiting) {
    StageHandOff h;
    for (int32_t slot = 0; slot < StageHandOff::kSlots; slot++) {
        for (int32_t lane = 0; lane < StageHandOff::kLanes; lane++) {
            EXPECT_EQ(h.Stage(slot, lane), slot == 7 ? 99 : -1) << slot << "/" << lane;
            EXPECT_EQ(sem_value(h, slot, lane), slot == 7 ? 1 : 0) << slot << "/" << lane;
        }
    }
    for (int32_t t = 0; t < StageHandOff::kThreads; t++) EXPECT_EQ(h.ThreadSlot(t), 0);

    // Block 0 passes any stage on both lanes: its predecessor (slot 7) is
    // finished, so it does not wait; the waits take the posts left on slot 7,
    // which nobody needs any more.
    ASSERT_TRUE(returns_without_blocking(h, [&] {
        h.Pass(0, StageHandOff::kStageStarted, 0);
        h.WaitAndPass(0, 50, 50, 0);
        h.WaitAndPass(0, 98, 98, 1);
    }));
    EXPECT_EQ(h.Stage(0, 0), 50);
    EXPECT_EQ(h.Stage(0, 1), 98);
    EXPECT_EQ(sem_value(h, 7, 0), 0);
    EXPECT_EQ(sem_value(h, 7, 1), 0);
    EXPECT_EQ(sem_value(h, 0, 0), 0);  // nobody sleeps on slot 0: no post
    EXPECT_EQ(sem_value(h, 0, 1), 0);
}

TEST(StageHandOff, BlockEndResetsThePredecessorOnItsLaneOnly) {
    struct Case {
        int32_t slot;
        int32_t lane;
    };
    for (const Case c : {Case{0, 0}, Case{0, 1}, Case{3, 0}, Case{5, 1}}) {
        StageHandOff h;
        const int32_t prev = StageHandOff::Previous(c.slot);
        const int32_t other = 1 - c.lane;
        h.SetThreadSlot(2, prev);
        h.Pass(2, 99, c.lane);
        h.Pass(2, 99, other);
        h.SetThreadSlot(4, c.slot);

        h.Pass(4, 30, c.lane);  // an ordinary stage leaves the predecessor alone
        EXPECT_EQ(h.Stage(prev, c.lane), 99);
        const int posts = sem_value(h, c.slot, c.lane);

        h.Pass(4, 99, c.lane);
        EXPECT_EQ(h.Stage(prev, c.lane), 0) << "slot " << c.slot;
        EXPECT_EQ(h.Stage(prev, other), 99) << "slot " << c.slot;
        EXPECT_EQ(h.Stage(c.slot, c.lane), 99);
        EXPECT_EQ(sem_value(h, c.slot, c.lane), posts);  // nobody sleeps on it
    }
}

TEST(StageHandOff, WaitBelowThePredecessorsStageReturnsAtOnce) {
    StageHandOff h;
    h.SetThreadSlot(1, 2);
    h.Pass(1, 20, 0);
    ASSERT_EQ(sem_value(h, 2, 0), 0);  // nobody slept, nothing posted: a wait would hang
    h.SetThreadSlot(0, 3);
    ASSERT_TRUE(returns_without_blocking(h, [&] { h.WaitAndPass(0, 10, 11, 0); }));
    EXPECT_EQ(h.Stage(3, 0), 11);
    EXPECT_EQ(sem_value(h, 3, 0), 0);
    EXPECT_EQ(sem_value(h, 2, 0), 0);
    ASSERT_TRUE(returns_without_blocking(h, [&] { h.WaitAndPass(0, 19, 19, 0); }));
    EXPECT_EQ(h.Stage(3, 0), 19);
}

TEST(StageHandOff, WaitHoldsUntilThePredecessorHasLeftTheStageOnThatLane) {
    StageHandOff h;
    h.SetThreadSlot(0, 0);
    h.SetThreadSlot(1, 1);
    h.Pass(0, 5, 0);  // the predecessor is in stage 5
    Waiter waiter(h, 1, 5, 5, 0);
    EXPECT_TRUE(waiter.StillWaitingAfterAWhile());
    h.Pass(0, 5, 0);  // a post without progress
    EXPECT_TRUE(waiter.StillWaitingAfterAWhile());
    h.Pass(0, 40, 1);  // progress on the other lane
    EXPECT_TRUE(waiter.StillWaitingAfterAWhile());
    EXPECT_EQ(h.Stage(1, 0), -1);
    h.Pass(0, 6, 0);
    ASSERT_TRUE(waiter.Joins());
    EXPECT_EQ(h.Stage(1, 0), 5);
}

// A sleeping waiter is woken when its stage is passed, not by every stage of
// the block before that comes short of it: the passes below its stage leave it
// asleep (the kernel's count of the thread's voluntary switches stays small),
// and the pass beyond it wakes it.
TEST(StageHandOff, PassesShortOfTheWaitersStageLeaveItAsleep) {
    constexpr int32_t kShortPasses = 30;
    StageHandOff h;
    h.SetThreadSlot(0, 0);
    h.SetThreadSlot(1, 1);
    h.Pass(0, 4, 0);
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    long switches = -1;
    std::thread waiter([&] {
        rusage before {};
        getrusage(RUSAGE_THREAD, &before);
        started.store(true);
        h.WaitAndPass(1, 40, 40, 0);
        rusage after {};
        getrusage(RUSAGE_THREAD, &after);
        switches = after.ru_nvcsw - before.ru_nvcsw;
        returned.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    for (int32_t stage = 5; stage < 5 + kShortPasses; stage++) {
        h.Pass(0, stage, 0);
        std::this_thread::sleep_for(1ms);  // time for a woken waiter to sleep again
    }
    EXPECT_FALSE(returned.load());
    h.Pass(0, 41, 0);
    const bool joined = returns_without_blocking(h, [&] { waiter.join(); });
    ASSERT_TRUE(joined);
    EXPECT_EQ(h.Stage(1, 0), 40);
    EXPECT_LE(switches, 4) << "woken by passes that did not reach its stage";
}

TEST(StageHandOff, CopyLaneChangesOnlyTheCallersCounterAndWakesNobody) {
    StageHandOff h;
    h.SetThreadSlot(0, 4);
    h.SetThreadSlot(1, 5);
    h.Pass(0, 30, 0);
    Waiter waiter(h, 1, 20, 21, 1);  // waits on slot 4, lane 1 (still -1)
    EXPECT_TRUE(waiter.StillWaitingAfterAWhile());

    int before[StageHandOff::kSlots][StageHandOff::kLanes];
    int posts[StageHandOff::kSlots][StageHandOff::kLanes];
    for (int32_t s = 0; s < StageHandOff::kSlots; s++) {
        for (int32_t l = 0; l < StageHandOff::kLanes; l++) {
            before[s][l] = h.Stage(s, l);
            posts[s][l] = sem_value(h, s, l);
        }
    }
    h.CopyLane(0, 0, 1);
    for (int32_t s = 0; s < StageHandOff::kSlots; s++) {
        for (int32_t l = 0; l < StageHandOff::kLanes; l++) {
            const int expected = (s == 4 && l == 1) ? 30 : before[s][l];
            EXPECT_EQ(h.Stage(s, l), expected) << s << "/" << l;
            // The waiter may hold the lane-1 semaphore of slot 4 at zero; nobody posts.
            EXPECT_EQ(sem_value(h, s, l), posts[s][l]) << s << "/" << l;
        }
    }
    // The copied 30 is beyond the waiter's stage, but it only sees it after a post.
    EXPECT_TRUE(waiter.StillWaitingAfterAWhile());
    sem_post(&h.slot_sem[4][1]);
    ASSERT_TRUE(waiter.Joins());
    EXPECT_EQ(h.Stage(5, 1), 21);
}

// One processing thread runs every block, so each block's predecessor has
// always finished: no call may ever have to wait.
TEST(StageHandOff, OneThreadNeverWaits) {
    StageHandOff h;
    int32_t must_wait = 0;
    auto wait_and_pass = [&](int32_t wait, int32_t next, int32_t lane) {
        const int32_t prev = StageHandOff::Previous(h.ThreadSlot(0));
        if (h.Stage(prev, lane) <= wait) must_wait++;
        h.WaitAndPass(0, wait, next, lane);
    };
    ASSERT_TRUE(returns_without_blocking(h, [&] {
        for (int32_t block = 0; block < 800; block++) {
            h.SetThreadSlot(0, block % StageHandOff::kSlots);
            h.Pass(0, StageHandOff::kStageStarted, 0);
            for (int32_t stage = 4; stage <= 12; stage++) wait_and_pass(stage, stage, 0);
            wait_and_pass(13, 14, 0);
            h.CopyLane(0, 0, 1);
            for (int32_t stage = 14; stage <= 43; stage += 3) wait_and_pass(stage, stage, 1);
            wait_and_pass(96, 97, 0);
            wait_and_pass(97, 98, 0);
            h.Pass(0, 99, 1);
            h.Pass(0, 99, 0);
        }
    }));
    EXPECT_EQ(must_wait, 0);
}

std::atomic<int32_t> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Signals delivered to a waiting thread end its semaphore wait early. The wait
// must resume silently and still return only after the predecessor moved on.
TEST(StageHandOff, InterruptedWaitResumesSilently) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no automatic restart: the wait sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::string errors;
    {
        kvtest::CaptureStderr capture;
        StageHandOff h;
        h.SetThreadSlot(0, 0);
        h.SetThreadSlot(1, 1);
        h.Pass(0, 8, 0);
        {
            Waiter waiter(h, 1, 8, 8, 0);
            std::this_thread::sleep_for(5ms);
            for (int i = 0; i < 20; i++) {
                pthread_kill(waiter.native(), SIGUSR1);
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(waiter.StillWaitingAfterAWhile());
            h.Pass(0, 9, 0);
            EXPECT_TRUE(waiter.Joins());
        }
        EXPECT_EQ(h.Stage(1, 0), 8);
        errors = capture.take();
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_EQ(errors.find("sem_wait returned -1"), std::string::npos) << errors;
}

TEST(StageHandOff, ReleaseAllFreesEveryWaiter) {
    StageHandOff h;
    h.SetThreadSlot(0, 2);
    h.SetThreadSlot(1, 6);
    Waiter lane0(h, 0, 50, 51, 0);
    Waiter lane1(h, 1, 20, 21, 1);
    EXPECT_TRUE(lane0.StillWaitingAfterAWhile());
    h.ReleaseAll();
    EXPECT_TRUE(lane0.Joins());
    EXPECT_TRUE(lane1.Joins());
    for (int32_t s = 0; s < StageHandOff::kSlots; s++) {
        if (s == 2 || s == 6) continue;  // the released blocks passed their next stage
        EXPECT_EQ(h.Stage(s, 0), 99);
        EXPECT_EQ(h.Stage(s, 1), 99);
    }
}

// A release that keeps the slot of a block still running frees the other
// waiters, but the block behind the running one waits on until that block
// passes its stage itself.
TEST(StageHandOff, ReleaseAllButKeepsTheRunningBlocksSlot) {
    StageHandOff h;
    h.SetThreadSlot(0, 3);  // the running block
    h.Pass(0, 40, 0);
    h.SetThreadSlot(1, 4);
    h.SetThreadSlot(2, 6);
    Waiter behind_running(h, 1, 50, 50, 0);
    Waiter behind_gone(h, 2, 50, 50, 0);
    h.ReleaseAllBut(1u << 3);
    EXPECT_TRUE(behind_gone.Joins());
    EXPECT_TRUE(behind_running.StillWaitingAfterAWhile());
    EXPECT_EQ(h.Stage(3, 0), 40);
    h.Pass(0, 51, 0);
    EXPECT_TRUE(behind_running.Joins());
    EXPECT_EQ(h.Stage(4, 0), 50);
}

// Several producer threads deal consecutive blocks round robin, as the
// processing threads do, and every block passes the same stateful stand-in
// stages on both lanes. Each stage checks that it sees the blocks strictly one
// after the other. The stage state is a plain variable: only the hand-off
// orders the threads' accesses to it.
// The parameter: the thread count and whether the waits poll before they
// sleep.
class StageOrdering : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {};

struct StandInStage {
    int32_t number;
    int32_t lane;
    int64_t last = -1;
    int64_t faults = 0;
    uint64_t mix = 0;
};

TEST_P(StageOrdering, StatefulStagesSeeBlocksInOrder) {
    const int32_t threads = std::get<0>(GetParam());
    set_spin_waits(std::get<1>(GetParam()));
    constexpr int32_t kBlocks = 3000;
    StageHandOff h;
    std::vector<StandInStage> stages;
    for (int32_t n = 4; n <= 12; n++) stages.push_back({n, 0});
    for (int32_t n = 14; n <= 24; n += 2) stages.push_back({n, 1});

    auto producer = [&](int32_t index) {
        uint32_t noise = 2654435761u * static_cast<uint32_t>(index + 1);
        for (int64_t block = index; block < kBlocks; block += threads) {
            h.SetThreadSlot(index, static_cast<int32_t>(block % StageHandOff::kSlots));
            h.Pass(index, StageHandOff::kStageStarted, 0);
            for (StandInStage& stage : stages) {
                h.WaitAndPass(index, stage.number, stage.number, stage.lane);
                if (stage.last + 1 != block) stage.faults++;
                stage.last = block;
                // Uneven work so that the threads overtake each other elsewhere.
                noise = noise * 1664525u + 1013904223u;
                for (uint32_t i = 0; i < (noise >> 24); i++) stage.mix = stage.mix * 31 + i;
            }
            // Block ends in block order on both lanes (see stage_handoff.h).
            h.WaitAndPass(index, 98, 99, 1);
            h.WaitAndPass(index, 98, 99, 0);
        }
    };
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < threads; t++) pool.emplace_back(producer, t);
    for (std::thread& t : pool) t.join();
    set_spin_waits(false);

    for (const StandInStage& stage : stages) {
        EXPECT_EQ(stage.faults, 0) << "stage " << stage.number;
        EXPECT_EQ(stage.last, kBlocks - 1) << "stage " << stage.number;
    }
    // Every wait takes the posts left on its semaphore: whatever is left at
    // the end is at most the posts of the last blocks, not some of every
    // block's thirty (3000 blocks would leave tens of thousands).
    for (int32_t slot = 0; slot < StageHandOff::kSlots; slot++) {
        for (int32_t lane = 0; lane < StageHandOff::kLanes; lane++)
            EXPECT_LE(sem_value(h, slot, lane), 40) << "slot " << slot << " lane " << lane;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, StageOrdering,
                         ::testing::Combine(::testing::Values(3, 5, 7), ::testing::Bool()));

}  // namespace
