// Short polls before a thread goes to sleep on a semaphore.
//
// A processing thread that sleeps until the block before has left a stage, or
// until its channel thread has finished a share, loses the time the wake-up
// takes (tens of microseconds on a virtual machine) on every such wait, and
// with several threads the multiplex-power control's cycle runs through a few
// of them per block. Polling the condition for a little while before the sleep
// takes that time off - but only while every thread that polls has a
// processor of its own; on fewer processors the polls would take time from the
// threads they wait for, and even with processors to spare they burn far more
// processor time than they save in wall time, so they are off unless a
// program switches them on (set_spin_waits). Polls change when a wait
// returns, never what it waits for.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace spin_wait_detail {
inline std::atomic<bool> enabled{false};
}  // namespace spin_wait_detail

// The limits of the polls, in nanoseconds.
constexpr int64_t kHandOffPollNs = 200'000;      // a stage hand-off's wait
constexpr int64_t kJobEndPollNs = 150'000;       // a poster waiting for its channel thread's share
constexpr int64_t kJobAheadPollNs = 300'000;     // a channel thread woken ahead of its job
constexpr int64_t kNextJobPollNs = 50'000;       // a channel thread after a job, before it sleeps

inline void set_spin_waits(bool on) { spin_wait_detail::enabled.store(on, std::memory_order_relaxed); }
inline bool spin_waits() { return spin_wait_detail::enabled.load(std::memory_order_relaxed); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

inline int64_t monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Polls `ready` until it holds or `limit_ns` have passed: true when it held.
template <class Ready>
bool spin_until(Ready&& ready, int64_t limit_ns) {
    if (ready()) return true;
    const int64_t end = monotonic_ns() + limit_ns;
    for (;;) {
        for (int32_t i = 0; i < 32; i++) {
            cpu_relax();
            if (ready()) return true;
        }
        if (monotonic_ns() >= end) return false;
    }
}

// Takes one post of `sem` if one comes within `limit_ns`: true when taken.
inline bool spin_take(sem_t* sem, int64_t limit_ns) {
    return spin_until([sem] { return sem_trywait(sem) == 0; }, limit_ns);
}
