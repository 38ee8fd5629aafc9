/*
 * Exercises timed locking, semaphore, thread join and condition helpers by making real threads
 * wait and measuring the wait with a steady clock. Long fixed limits are cut short by installing a
 * substitute wall clock that lags, so deadlines computed from it fall due within milliseconds. The
 * offset it reads is shared and keeps its last value from test to test, but matters only while
 * that clock is installed. Time limits in the checks are loose, since the scheduler may delay a
 * thread.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/timed_locks.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A wall clock that runs `g_offset_ms` behind the real one, so a deadline
// "now + 10 s" lies only (10 s - offset) ahead in real time.
std::atomic<int64_t> g_offset_ms{0};
// Does the subtraction on one 64-bit nanosecond count, so the borrow from the seconds needs no
// special case: with an offset of 9900, 1000.2 s becomes 990.3 s. A failed read is passed on as
// -1.
int lagging_clock(timespec* now) {
    if (clock_gettime(CLOCK_REALTIME, now) != 0) return -1;
    int64_t ns = now->tv_sec * 1000000000LL + now->tv_nsec - g_offset_ms.load() * 1000000LL;
    now->tv_sec = ns / 1000000000LL;
    now->tv_nsec = ns % 1000000000LL;
    return 0;
}
int broken_clock(timespec*) { return -1; }

// Puts the default source back when the scope ends, even if an ASSERT leaves the test early. It
// does not touch the offset.
struct ClockGuard {
    explicit ClockGuard(WallClockSource s) { set_wall_clock_source(s); }
    ~ClockGuard() { set_wall_clock_source(nullptr); }
};

// Holds a mutex on another thread until released.
struct Holder {
    pthread_mutex_t* m;
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread t;
    // Returns only once the other thread owns the mutex, so a test can rely on finding it locked.
    // The thread starts in the body, after both flags are initialized.
    explicit Holder(pthread_mutex_t* mutex) : m(mutex) {
        t = std::thread([this] {
            pthread_mutex_lock(m);
            held = true;
            while (!release) usleep(1000);
            pthread_mutex_unlock(m);
        });
        while (!held) usleep(100);
    }
    // The thread that locked the mutex must unlock it, so this only sets the flag and waits. The
    // mutex has to outlive the holder, hence tests declare it first.
    ~Holder() {
        release = true;
        t.join();
    }
};

TEST(DeadlineCarry, Table) {
    struct Case { long start_ns; int64_t ms; time_t sec; long ns; };
    // All rows start at second 100. Rows two and three straddle the carry: 499999999 + 500000000
    // stays at 999999999, while one nanosecond more gives a full second and 0 ns.
    const Case cases[] = {
        {0, 1500, 101, 500000000},
        {499999999, 1500, 101, 999999999},
        {500000000, 1500, 102, 0},
        {900000000, 150, 101, 50000000},
        {999999999, 1, 101, 999999},
        {0, 0, 100, 0},
        {123, 60000, 160, 123},
    };
    for (const Case& c : cases) {
        timespec now{100, c.start_ns};
        timespec d = deadline_after_ms(now, c.ms);
        EXPECT_EQ(d.tv_sec, c.sec) << c.start_ns << " + " << c.ms;
        EXPECT_EQ(d.tv_nsec, c.ns) << c.start_ns << " + " << c.ms;
    }
}

TEST(MutexLock, ZeroWaitOnHeldMutexFailsAtOnce) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    Holder h(&m);
    auto t0 = Clock::now();
    EXPECT_FALSE(mutex_lock_ms(&m, 0));
    EXPECT_FALSE(mutex_try_lock(&m));
    // One bound covers both calls, so neither may wait noticeably.
    EXPECT_LT(ms_since(t0), 50.0);
}

TEST(MutexLock, NegativeWaitBlocksUntilFree) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    // On the heap so that the other thread can end the hold by deleting it.
    auto* h = new Holder(&m);
    std::thread releaser([h] {
        usleep(50000);
        delete h;
    });
    auto t0 = Clock::now();
    EXPECT_TRUE(mutex_lock_ms(&m, -1));
    // The 50 ms sleep may begin before t0 is taken, so slightly less is accepted.
    EXPECT_GE(ms_since(t0), 40.0);
    pthread_mutex_unlock(&m);
    // Waits for the delete to finish before the mutex goes out of scope.
    releaser.join();
}

TEST(MutexLock, FreeMutexIsTakenByEveryForm) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    // Each successful lock is undone before the next form is tried, as this thread would otherwise
    // wait on itself.
    EXPECT_TRUE(mutex_lock_ms(&m, 0));
    pthread_mutex_unlock(&m);
    EXPECT_TRUE(mutex_lock_ms(&m, 100));
    pthread_mutex_unlock(&m);
    EXPECT_TRUE(mutex_lock_1s(&m));
    pthread_mutex_unlock(&m);
    EXPECT_EQ(mutex_lock_10s(&m), 0);
    pthread_mutex_unlock(&m);
}

TEST(MutexLock, TimedFormsTimeOutWithTheirOwnConventions) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    Holder h(&m);
    {
        auto t0 = Clock::now();
        EXPECT_FALSE(mutex_lock_ms(&m, 60));
        EXPECT_GE(ms_since(t0), 50.0);
    }
    {
        // The 10 s limit against a clock that lags 9.9 s: about 100 ms of real waiting.
        g_offset_ms = 9900;
        ClockGuard g(&lagging_clock);
        auto t0 = Clock::now();
        EXPECT_EQ(mutex_lock_10s(&m), ETIMEDOUT);  // error code, not 0
        double waited = ms_since(t0);
        EXPECT_GE(waited, 80.0);
        // Far below 10 s, so it also shows that the lagging clock was used.
        EXPECT_LT(waited, 5000.0);
        // Leaves 1000 - 900 = 100 ms of waiting. The clock reads the offset at each call, so the
        // guard stays in place.
        g_offset_ms = 900;
        EXPECT_FALSE(mutex_lock_1s(&m));  // truth value, opposite sense
    }
}

TEST(SemWait, PostedSemaphoreIsTakenAtOnce) {
    sem_t s;
    sem_init(&s, 0, 1);
    // Starts with the opposite of the expected value, so the check proves that the call wrote the
    // flag.
    bool timed_out = true;
    EXPECT_EQ(sem_wait_ms(&s, 1000, &timed_out), 0);
    EXPECT_FALSE(timed_out);
    // The first wait used up the only count.
    sem_post(&s);
    EXPECT_EQ(sem_wait_150ms(&s, &timed_out), 0);
    EXPECT_FALSE(timed_out);
    sem_destroy(&s);
}

TEST(SemWait, TimeOutSetsTheFlag) {
    sem_t s;
    sem_init(&s, 0, 0);
    bool timed_out = false;
    auto t0 = Clock::now();
    EXPECT_EQ(sem_wait_ms(&s, 30, &timed_out), -1);
    EXPECT_TRUE(timed_out);
    EXPECT_GE(ms_since(t0), 25.0);

    // Leaves 60000 - 59950 = 50 ms of the 60 s limit.
    g_offset_ms = 59950;
    {
        ClockGuard g(&lagging_clock);
        timed_out = false;
        EXPECT_EQ(sem_wait_60s(&s, &timed_out), -1);
        EXPECT_TRUE(timed_out);
        // Leaves about 2 ms and 7 ms for the next two calls.
        g_offset_ms = 1000;
        EXPECT_EQ(sem_wait_1002ms(&s, &timed_out), -1);
        EXPECT_TRUE(timed_out);
        EXPECT_EQ(sem_wait_1007ms(&s, &timed_out), -1);
        EXPECT_TRUE(timed_out);
    }
    sem_destroy(&s);
}

TEST(SemWait, UnreadableClockFailsWithFlagClear) {
    sem_t s;
    // The count is 1, so the failure comes from the clock and not from a lack of posts. The clear
    // flag is what tells this error from a timeout.
    sem_init(&s, 0, 1);
    ClockGuard g(&broken_clock);
    bool timed_out = true;
    EXPECT_EQ(sem_wait_ms(&s, 100, &timed_out), -1);
    EXPECT_FALSE(timed_out);
    sem_destroy(&s);
}

TEST(SemWait, PostFromAnotherThreadWakesTheWaiter) {
    sem_t s;
    sem_init(&s, 0, 0);
    std::thread poster([&] {
        usleep(20000);
        sem_post(&s);
    });
    bool timed_out = true;
    EXPECT_EQ(sem_wait_1002ms(&s, &timed_out), 0);
    EXPECT_FALSE(timed_out);
    // The poster uses the semaphore by reference, so it must end before the semaphore is
    // destroyed.
    poster.join();
    sem_destroy(&s);
}

// The sleep time in microseconds travels inside the pointer itself, so there is nothing to
// allocate or free.
void* sleep_then_end(void* arg) {
    usleep(static_cast<useconds_t>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

void* note_tid_then_end(void* arg) {
    // Stores the kernel's thread id, which names the entry under /proc, unlike the pthread_t
    // handle.
    static_cast<std::atomic<pid_t>*>(arg)->store(gettid());
    return nullptr;
}

// The thread has ended (its task is gone from /proc) before the call, so the
// join must succeed however loaded the machine is; waiting a fixed time for it
// to end made this check fail under the sanitizers on a busy machine.
TEST(ThreadTryJoin, EndedThreadIsJoined) {
    std::atomic<pid_t> tid{0};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, note_tid_then_end, &tid), 0);
    while (tid.load() == 0) usleep(100);
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    // Polls up to 20000 times at 100 microseconds, so at least 2 s pass before it gives up.
    for (int i = 0; i < 20000 && access(task.c_str(), F_OK) == 0; ++i) usleep(100);
    ASSERT_NE(access(task.c_str(), F_OK), 0) << "thread did not end";
    bool joined = false;
    EXPECT_TRUE(thread_try_join(t, &joined));
    EXPECT_TRUE(joined);
}

TEST(ThreadTryJoin, StillRunningIsNotJoinedAfterAbout20ms) {
    pthread_t t;
    // Sleeps 300 ms, longer than the 200 ms allowed below, so the thread outlasts the attempt.
    pthread_create(&t, nullptr, sleep_then_end, reinterpret_cast<void*>(intptr_t{300000}));
    bool joined = true;
    auto t0 = Clock::now();
    EXPECT_FALSE(thread_try_join(t, &joined));
    EXPECT_FALSE(joined);
    double waited = ms_since(t0);
    EXPECT_GE(waited, 19.0);
    EXPECT_LT(waited, 200.0);
    // The failed attempt leaves the thread joinable, so it still has to be joined here.
    pthread_join(t, nullptr);
}

TEST(CountedCondition, NotifyCountsAndWakes) {
    CountedCondition cc;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(cc.mutex);
        // The predicate looks at the counter before sleeping, so notifications sent before this
        // thread gets here are not lost.
        cc.cv.wait(lock, [&] { return cc.counter >= 2; });
    });
    cc.Notify();
    cc.Notify();
    waiter.join();
    EXPECT_EQ(cc.counter, 2);
}

}  // namespace
