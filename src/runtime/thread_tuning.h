// Linux thread tuning: the registry of kernel thread ids, packed priority codes,
// nice levels, CPU affinity and small-stack thread creation.
#pragma once

#include <functional>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

class KV_Thread;

// Packed priority codes in use.
constexpr int32_t kPrioCollectThread = 9;
constexpr int32_t kPrioProcessingThread = 7;
constexpr int32_t kPrioAudioThread = 1;  // the thread that feeds the audio entry (AudioThreadPriority)
constexpr int32_t kPrioNice10 = static_cast<int32_t>(0x8000001Eu);  // SCHED_OTHER, nice 10
constexpr int32_t kPrioNice0 = static_cast<int32_t>(0x80000014u);   // SCHED_OTHER, nice 0

// A decoded priority code.
struct PriorityRequest {
    bool change = false;   // false for code 0
    bool realtime = false; // SCHED_FIFO / SCHED_RR
    int policy = 0;
    int priority = 0;      // real-time priority (0 for nice codes)
    bool set_nice = false;
    int nice = 0;
};
PriorityRequest decode_priority_code(int32_t code);

// The system calls that the tuning goes through. Tests install recording
// versions; null restores the system's own, and so does a null member.
struct SchedulingOps {
    int (*set_sched)(pthread_t thread, int policy, const sched_param* param);
    int (*get_sched)(pthread_t thread, int* policy, sched_param* param);
    int (*set_nice)(int tid, int nice);  // returns 0 or -1 with errno
    int (*set_affinity)(pthread_t thread, size_t size, const cpu_set_t* set);
    int (*get_nice)(int tid, int* nice);  // returns 0 or -1 with errno
    // The processors the program may run on, as it was started (taskset,
    // cgroup); returns 0 or an error number.
    int (*get_allowed_cpus)(cpu_set_t* set);
};
void set_scheduling_ops(const SchedulingOps* ops);
// How many processors the program may run on, as it was started (1 when
// that cannot be read).
int32_t allowed_cpu_count();

// When false (test programs), real-time codes are recorded but not applied, so
// no test can run a thread at FIFO priority. The program's default is true.
void set_realtime_scheduling_allowed(bool allowed);
bool realtime_scheduling_allowed();
// How many real-time requests the system operation skipped because real-time
// scheduling was not allowed.
int64_t realtime_requests_skipped();

// Thread registry (handle -> kernel thread id).
void LinuxThreadAllowNice();
// Removes the calling thread's own entry (called when a registered thread
// ends, so that a handle reused by a later thread never maps to a dead id).
void LinuxThreadForget();
void LinuxThreadWaitForStartup(pthread_t handle);
// The waits around a thread's start: `done` is asked every few tens of
// microseconds (a new thread is usually running within that, where a
// millisecond's sleep would hold its creator up for the whole millisecond)
// until it holds or `limit_us` microseconds have passed; true when it held.
bool wait_for_thread_start(const std::function<bool()>& done, int64_t limit_us);
bool LinuxThreadIsRegistered(pthread_t handle);
int LinuxThreadGetTid(pthread_t handle);

void LinuxThreadSetPriority(pthread_t handle, int32_t code);

bool LinuxThreadCopyPriority(pthread_t from, pthread_t to);
// The copy for a thread that works for `from` on every call: made only when
// `from` runs at a real-time priority and `to` not at that one as FIFO, so
// that it costs two reads of the threads' records otherwise. True when it
// copied.
bool LinuxThreadFollowPriority(pthread_t from, pthread_t to);
void warn_no_realtime_priority();
// While silent, the real-time warning is not printed (its once-per-process
// turn passes as if it had been): for a run asked to print nothing.
void silence_realtime_warning(bool silent);

// The thread that feeds the audio entry from a file runs, for the object's
// life, at the lowest real-time priority: below every thread of the engine,
// above the ordinary ones. As an ordinary thread it lost its processor to the
// engine's real-time threads as they woke beside it, at most block hand-outs
// where they outnumber the processors, and every later block waited for the
// hand-out. A thread already at a real-time priority keeps it; the former
// policy comes back at the end. Without the right to real-time scheduling the
// request is refused with the once-per-process warning and nothing changes.
class AudioThreadPriority {
public:
    AudioThreadPriority();
    ~AudioThreadPriority();
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;
    bool raised() const { return raised_; }

private:
    pthread_t thread_;
    bool raised_ = false;
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};

// CPU affinity setting record: choice 1022 = all cores, 1023 = custom mask,
// n = core n alone. The threads that apply a record read it while the
// settings side may commit a new one: both sides go through Set and Get
// (atomic accesses; the mask is written before the choice and read after it).
struct CpuAffinitySetting {
    int32_t choice = 1022;
    uint32_t custom_mask = 0;

    void Set(int32_t new_choice, uint32_t new_mask) {
        std::atomic_ref<uint32_t>(custom_mask).store(new_mask, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(choice).store(new_choice, std::memory_order_release);
    }
    CpuAffinitySetting Get() const {
        CpuAffinitySetting now;
        now.choice = std::atomic_ref<const int32_t>(choice).load(std::memory_order_acquire);
        now.custom_mask = std::atomic_ref<const uint32_t>(custom_mask).load(std::memory_order_relaxed);
        return now;
    }
};
constexpr int32_t kAffinityAllCores = 1022;
constexpr int32_t kAffinityCustomMask = 1023;

// A mask of all ones means all processors: those of 0 to 31 that the program
// was allowed when it started (all it was allowed when none of them is), so
// that "all cores" never widens a thread past a taskset or cgroup.
int set_thread_affinity_mask(pthread_t handle, uint64_t mask, bool* state);
int apply_cpu_affinity_setting(pthread_t handle, const CpuAffinitySetting* setting, bool* state);

// Creates a thread running the KV_Thread start routine on a 64 KiB stack (raised
// in 4 KiB steps up to 512 KiB while the system rejects the size).
int create_small_stack_thread(pthread_t* handle, KV_Thread* thread);

// Test hook: the smallest stack size the attribute set-up accepts (0 = the
// system's own rule). Lets tests exercise the "using stack size" path.
void set_minimum_stack_size_for_tests(size_t bytes);

// Resets every once-per-process warning flag (tests only).
void reset_thread_tuning_warnings_for_tests();
