// Timed locks and waits.
//
// Each operation has its own fixed limit and its own result convention, and
// callers depend on each exactly as written here:
//  - mutex_lock_ms, mutex_try_lock, mutex_lock_1s: true when the mutex is held;
//  - mutex_lock_10s: the timed lock's error code, 0 when the mutex is held;
//  - the semaphore waits: the timed wait's result (0 taken, -1 not taken) and a
//    separate timed-out flag, set exactly when the result is -1.
// Deadlines are absolute times on the wall clock (CLOCK_REALTIME), taken on entry.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <condition_variable>

// now + ms with nanoseconds above 999,999,999 carried into the seconds.
timespec deadline_after_ms(const timespec& now, int64_t ms);

// The wall clock the deadlines are taken from. Tests may install their own
// source (for example one that runs ahead) to exercise long limits quickly;
// null restores clock_gettime(CLOCK_REALTIME). Returns 0 on success.
using WallClockSource = int (*)(timespec* now);
void set_wall_clock_source(WallClockSource source);

bool mutex_lock_ms(pthread_mutex_t* mutex, int64_t timeout_ms);
bool mutex_try_lock(pthread_mutex_t* mutex);
bool mutex_lock_1s(pthread_mutex_t* mutex);
int mutex_lock_10s(pthread_mutex_t* mutex);

int sem_wait_ms(sem_t* sem, int32_t timeout_ms, bool* timed_out);
int sem_wait_150ms(sem_t* sem, bool* timed_out);
int sem_wait_1002ms(sem_t* sem, bool* timed_out);
int sem_wait_1007ms(sem_t* sem, bool* timed_out);
int sem_wait_60s(sem_t* sem, bool* timed_out);
// Takes every post the semaphore holds, without waiting.
void sem_drain(sem_t* sem);

// Joins the thread if it ends within 20 ms (at once when it has ended); false
// after the 20 ms.
bool thread_try_join(pthread_t thread, bool* joined);

// A mutex, a counter and a condition variable that count and signal events.
struct CountedCondition {
    std::mutex mutex;
    int32_t counter = 0;
    std::condition_variable cv;
    void Notify();
};
