#include "runtime/timed_locks.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

namespace {

int system_wall_clock(timespec* now) { return clock_gettime(CLOCK_REALTIME, now); }

std::atomic<WallClockSource> g_clock{&system_wall_clock};

// Absolute deadline `ms` ahead; false when the wall clock cannot be read.
bool deadline_from_now(int64_t ms, timespec* deadline) {
    timespec now{};
    if (g_clock.load(std::memory_order_acquire)(&now) != 0) return false;
    *deadline = deadline_after_ms(now, ms);
    return true;
}

int timed_lock(pthread_mutex_t* mutex, int64_t ms) {
    timespec deadline{};
    if (!deadline_from_now(ms, &deadline)) return EINVAL;
    return pthread_mutex_timedlock(mutex, &deadline);
}

}  // namespace

timespec deadline_after_ms(const timespec& now, int64_t ms) {
    timespec t = now;
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec > 999999999L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

void set_wall_clock_source(WallClockSource source) {
    g_clock.store(source ? source : &system_wall_clock, std::memory_order_release);
}

bool mutex_lock_ms(pthread_mutex_t* mutex, int64_t timeout_ms) {
    if (timeout_ms < 0) return pthread_mutex_lock(mutex) == 0;
    if (timeout_ms == 0) return pthread_mutex_trylock(mutex) == 0;
    return timed_lock(mutex, timeout_ms) == 0;
}

bool mutex_try_lock(pthread_mutex_t* mutex) { return pthread_mutex_trylock(mutex) == 0; }

bool mutex_lock_1s(pthread_mutex_t* mutex) { return timed_lock(mutex, 1000) == 0; }

int mutex_lock_10s(pthread_mutex_t* mutex) { return timed_lock(mutex, 10000); }

void sem_drain(sem_t* sem) {
    while (sem_trywait(sem) == 0) {
    }
}

int sem_wait_ms(sem_t* sem, int32_t timeout_ms, bool* timed_out) {
    *timed_out = false;
    // The time-out is split into seconds and milliseconds as an unsigned number.
    uint32_t ms = static_cast<uint32_t>(timeout_ms);
    timespec deadline{};
    if (!deadline_from_now(static_cast<int64_t>(ms), &deadline)) return -1;
    int result = sem_timedwait(sem, &deadline);
    if (result == -1) *timed_out = true;
    return result;
}

int sem_wait_150ms(sem_t* sem, bool* timed_out) { return sem_wait_ms(sem, 150, timed_out); }
int sem_wait_1002ms(sem_t* sem, bool* timed_out) { return sem_wait_ms(sem, 1002, timed_out); }
int sem_wait_1007ms(sem_t* sem, bool* timed_out) { return sem_wait_ms(sem, 1007, timed_out); }
int sem_wait_60s(sem_t* sem, bool* timed_out) { return sem_wait_ms(sem, 60000, timed_out); }

bool thread_try_join(pthread_t thread, bool* joined) {
    // A thread that ends within the 20 ms is joined the moment it ends (a
    // stopped thread is mostly gone within microseconds), not at the next of
    // two looks 10 ms apart.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec deadline = deadline_after_ms(now, 20);
    const int result = pthread_timedjoin_np(thread, nullptr, &deadline);
    const bool done = result == 0;
    // A handle that cannot be joined at all is refused at once: the caller's
    // next try still comes 20 ms later.
    if (!done && result != ETIMEDOUT) usleep(20000);
    if (joined) *joined = done;
    return done;
}

void CountedCondition::Notify() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
    }
    cv.notify_all();
}
