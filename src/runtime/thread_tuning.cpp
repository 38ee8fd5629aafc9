/*
 * Applies scheduling policy, nice level, processor affinity and stack size to POSIX threads, and
 * reports failures on stderr once per kind. Scheduling, nice and affinity requests pass through
 * the call_ helpers, which use a function from the installed SchedulingOps table or, where there
 * is none, the system's own. A nice level is set by kernel thread ID, so a thread registers itself
 * through LinuxThreadAllowNice before another thread can change its level. The switches, warning
 * flags and registry are shared by the whole process: the first two are atomics, the registry sits
 * behind a mutex.
 */
#include "runtime/thread_tuning.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <type_traits>

#include "runtime/kv_thread.h"

namespace {

// ---------------------------------------------------------------------------
// System operations

std::atomic<bool> g_realtime_allowed{true};
std::atomic<int64_t> g_realtime_skipped{0};
// Null selects the system functions. Only the pointer is kept, so an installed table must stay
// alive for as long as any thread may make a request.
std::atomic<const SchedulingOps*> g_ops{nullptr};

bool is_realtime_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Only the real-time policies are held back, so a thread can still be returned to an ordinary
// policy while real time is disallowed. The check sits here and not in call_set_sched: a set_sched
// installed through the table sees every request, and nothing is counted as skipped.
int system_set_sched(pthread_t thread, int policy, const sched_param* param) {
    if (is_realtime_policy(policy) && !g_realtime_allowed.load(std::memory_order_relaxed)) {
        // Asked for, but not applied: the request counts as granted.
        g_realtime_skipped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return pthread_setschedparam(thread, policy, param);
}

int system_get_sched(pthread_t thread, int* policy, sched_param* param) {
    return pthread_getschedparam(thread, policy, param);
}

// On Linux PRIO_PROCESS with a kernel thread ID changes that one thread, which is why callers need
// the tid and not the pthread_t.
int system_set_nice(int tid, int nice) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice); }

int system_get_nice(int tid, int* nice) {
    // -1 is a legal nice value as well as getpriority's error return. Only errno tells them apart,
    // and the call does not clear it on success.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (value == -1 && errno != 0) return -1;
    *nice = value;
    return 0;
}

// The processors of the process as it started, read before any thread is
// pinned (static initialisation runs before main).
struct StartAffinity {
    cpu_set_t set;
    int rc;
    StartAffinity() {
        CPU_ZERO(&set);
        // Keeps the error code rather than a flag, so that system_get_allowed_cpus can hand it on
        // at each later call.
        rc = sched_getaffinity(0, sizeof set, &set) == 0 ? 0 : errno;
    }
};
const StartAffinity g_start_affinity;

int system_get_allowed_cpus(cpu_set_t* set) {
    *set = g_start_affinity.set;
    return g_start_affinity.rc;
}

int system_set_affinity(pthread_t thread, size_t size, const cpu_set_t* set) {
    return pthread_setaffinity_np(thread, size, set);
}

int call_set_sched(pthread_t thread, int policy, const sched_param* param) {
    // The acquire load pairs with the release store in set_scheduling_ops, so a table filled in
    // before it was installed is seen complete. A null member falls back to the system for that
    // operation alone; the other call_ helpers follow the same pattern.
    const SchedulingOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops && ops->set_sched) return ops->set_sched(thread, policy, param);
    return system_set_sched(thread, policy, param);
}

int call_get_sched(pthread_t thread, int* policy, sched_param* param) {
    const SchedulingOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops && ops->get_sched) return ops->get_sched(thread, policy, param);
    return system_get_sched(thread, policy, param);
}

int call_set_nice(int tid, int nice) {
    const SchedulingOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops && ops->set_nice) return ops->set_nice(tid, nice);
    return system_set_nice(tid, nice);
}

int call_get_nice(int tid, int* nice) {
    const SchedulingOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops && ops->get_nice) return ops->get_nice(tid, nice);
    return system_get_nice(tid, nice);
}

int call_get_allowed_cpus(cpu_set_t* set) {
    const SchedulingOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops && ops->get_allowed_cpus) return ops->get_allowed_cpus(set);
    return system_get_allowed_cpus(set);
}

int call_set_affinity(pthread_t thread, size_t size, const cpu_set_t* set) {
    const SchedulingOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops && ops->set_affinity) return ops->set_affinity(thread, size, set);
    return system_set_affinity(thread, size, set);
}

// ---------------------------------------------------------------------------
// Once-per-process warnings. The exchange makes the first caller the only one
// that prints.

std::atomic<bool> g_warned_realtime{false};
std::atomic<bool> g_warned_no_thread{false};
std::atomic<bool> g_warned_policy{false};
std::atomic<bool> g_warned_policy_priority{false};
std::atomic<bool> g_warned_sched_other{false};
std::atomic<bool> g_warned_nice_esrch{false};
std::atomic<bool> g_warned_nice_eacces{false};
std::atomic<bool> g_warned_nice_eperm{false};
std::atomic<bool> g_warned_copy{false};
std::atomic<bool> g_warned_affinity{false};

bool first_time(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

// Set by a program run that was asked to be quiet: the warning's turn still
// comes once, but nothing is printed.
std::atomic<bool> g_realtime_warning_silent{false};

// Prints the real-time warning unless it was printed before; true when this call printed it.
bool warn_realtime_once() {
    if (!first_time(g_warned_realtime)) return false;
    if (!g_realtime_warning_silent.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "\nWarning: Cannot set realtime priority, run with sudo for realtime control.\n");
    }
    // Also true when the text was silenced: the return value tells that this call used up the
    // warning's one turn.
    return true;
}

unsigned long handle_number(pthread_t handle) {
    if constexpr (std::is_pointer_v<pthread_t>) {
        return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
    } else {
        return static_cast<unsigned long>(handle);
    }
}

// ---------------------------------------------------------------------------
// Thread registry

struct ThreadRegistry {
    std::mutex mutex;
    // Maps a thread's handle to its kernel thread ID. The system may reuse a handle after its
    // thread has ended, so an entry can be older than the thread that now has the handle.
    std::map<pthread_t, int32_t> ids;
};

ThreadRegistry& registry() {
    // Built on first use, so a thread started during static initialisation already finds a working
    // registry.
    static ThreadRegistry r;
    return r;
}

// The system call answers for the calling thread only, so each thread has to enter its own ID.
int32_t own_kernel_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// Small stacks

constexpr size_t kSmallStackSize = 65536;
constexpr size_t kSmallStackStep = 4096;
constexpr size_t kSmallStackLimit = 524288;
constexpr size_t kSmallStackSizeAlt = 131072;  // the minimum on 64 KiB-page systems

// set_stack_size refuses smaller sizes with EINVAL, just as a system with a larger minimum would,
// which drives the growth loop in create_small_stack_thread. 0 refuses nothing.
std::atomic<size_t> g_min_stack_for_tests{0};

int set_stack_size(pthread_attr_t* attr, size_t size) {
    if (size < g_min_stack_for_tests.load(std::memory_order_relaxed)) return EINVAL;
    return pthread_attr_setstacksize(attr, size);
}

}  // namespace

// ---------------------------------------------------------------------------

void set_scheduling_ops(const SchedulingOps* ops) { g_ops.store(ops, std::memory_order_release); }

int32_t allowed_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed read counts as one processor, and so does an empty set, so callers can divide by
    // the result.
    if (call_get_allowed_cpus(&set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

void set_realtime_scheduling_allowed(bool allowed) { g_realtime_allowed.store(allowed); }
bool realtime_scheduling_allowed() { return g_realtime_allowed.load(); }
int64_t realtime_requests_skipped() { return g_realtime_skipped.load(); }

// A positive code is a SCHED_FIFO priority. A negative code carries the policy in bits 8 to 15 and
// a level in bits 0 to 7; the bits above only make it negative. For example -65014 is 0xFFFF020A:
// policy 2 (SCHED_RR), priority 10. And -65516 is 0xFFFF0014: policy 0 (SCHED_OTHER), low byte 20,
// nice 0.
PriorityRequest decode_priority_code(int32_t code) {
    PriorityRequest r;
    if (code == 0) return r;
    r.change = true;
    if (code > 0) {
        r.realtime = true;
        r.policy = SCHED_FIFO;
        r.priority = code;
        return r;
    }
    const uint32_t bits = static_cast<uint32_t>(code);
    r.policy = static_cast<int>((bits >> 8) & 0xFFu);
    const int low = static_cast<int>(bits & 0xFFu);
    if (r.policy == SCHED_FIFO || r.policy == SCHED_RR) {
        r.realtime = true;
        r.priority = low;
    } else {
        // Linux accepts only priority 0 for the ordinary policies; the level goes into the nice
        // value instead.
        r.priority = 0;
        r.set_nice = true;
        // The offset of 20 lets the nice range -20 to 19 travel as 0 to 39 in an unsigned byte.
        r.nice = low - 20;
    }
    return r;
}

void LinuxThreadAllowNice() {
    const pthread_t self = pthread_self();
    const int32_t tid = own_kernel_tid();
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Assignment and not insert: a leftover entry under a reused handle must be replaced, or nice
    // requests would go to the old thread's ID.
    r.ids[self] = tid;
}

void LinuxThreadForget() {
    const pthread_t self = pthread_self();
    const int32_t tid = own_kernel_tid();
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ids.find(self);
    // Removes the entry only if it holds this thread's own ID; one left under the same handle by
    // another thread stays.
    if (it != r.ids.end() && it->second == tid) r.ids.erase(it);
}

bool LinuxThreadIsRegistered(pthread_t handle) {
    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.ids.find(handle) != r.ids.end();
}

bool wait_for_thread_start(const std::function<bool()>& done, int64_t limit_us) {
    constexpr useconds_t kPollMicros = 20;
    const auto now_us = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    const int64_t start = now_us();
    for (;;) {
        if (done()) return true;
        // Asks once more at the deadline, because the condition may have come true while this
        // thread was off the processor. With a limit of 0 the condition is therefore still tested.
        if (now_us() - start >= limit_us) return done();
        usleep(kPollMicros);
    }
}

void LinuxThreadWaitForStartup(pthread_t handle) {
    // The registry's mutex is taken and released within each poll, so the starting thread can get
    // in to register. A caller must not hold that mutex. After a timeout the function just
    // returns, and the caller is not told.
    if (wait_for_thread_start([handle] { return LinuxThreadIsRegistered(handle); }, 1000000)) return;
    std::fprintf(stderr,
                 "Error: Wait for thread startup timed out (after 1 second), setting nice levels might fail.\n");
}

int LinuxThreadGetTid(pthread_t handle) {
    {
        ThreadRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.ids.find(handle);
        if (it != r.ids.end()) return it->second;
    }
    // A thread that never registered can still find its own ID, but not that of another thread.
    if (pthread_equal(handle, pthread_self())) return own_kernel_tid();
    std::fprintf(stderr,
                 "Programming error: Thread not found in list of threads, LinuxThreadAllowNice call missing?\n");
    // 0 stands for "not found"; no thread has it as its ID, and LinuxThreadSetPriority gives up on
    // it.
    return 0;
}

void LinuxThreadSetPriority(pthread_t handle, int32_t code) {
    const PriorityRequest req = decode_priority_code(code);
    if (!req.change) return;

    bool printed_realtime_warning = false;
    sched_param param{};
    param.sched_priority = req.priority;
    // The policy is set first, the nice level after it. The pthread calls return their error code
    // directly and do not report through errno.
    const int rc = call_set_sched(handle, req.policy, &param);
    if (rc != 0) {
        if (rc == EPERM) {
            printed_realtime_warning = warn_realtime_once();
        } else if (rc == ESRCH) {
            if (first_time(g_warned_no_thread))
                std::fprintf(stderr, "Thread ID %lu cannot be found\n", handle_number(handle));
        } else if (rc == EINVAL) {
            if (first_time(g_warned_policy)) std::fprintf(stderr, "Policy %i unknown\n", req.policy);
        } else if (rc == ENOTSUP) {
            if (first_time(g_warned_policy_priority))
                std::fprintf(stderr, "Policy %i or priority %i unknown\n", req.policy, req.priority);
        } else {
            if (first_time(g_warned_sched_other)) {
                char name[33] = {};
                if (pthread_getname_np(handle, name, sizeof name) != 0) name[0] = '\0';
                std::fprintf(stderr,
                             "Error setting %s policy/priority to %d/%d - return code %d (might need sudo rights)\n",
                             name, req.policy, req.priority, rc);
            }
        }
    }
    // The nice level has no effect under SCHED_FIFO and SCHED_RR, so a real-time request ends here
    // whether or not it was granted.
    if (req.realtime) return;
    if (printed_realtime_warning) return;

    const int tid = LinuxThreadGetTid(handle);
    if (tid == 0) return;

    // A level of 0 or more asks for normal or lower priority. A thread that
    // already runs at that level or lower (the program was started under
    // `nice`) keeps its own: lowering its nice value would undo what the user
    // asked for and, without privileges, only fail. A level below 0 is a
    // request for more than normal priority and is always tried.
    int current = 0;
    // Asked for 0, a thread at 5 is left alone, while one at -5 is moved to 0. If the current
    // level cannot be read, the request is tried anyway.
    if (req.nice >= 0 && call_get_nice(tid, &current) == 0 && current >= req.nice) return;

    errno = 0;
    if (call_set_nice(tid, req.nice) != 0) {
        // Saved at once, since the printing below may change errno.
        const int err = errno;
        if (err == ESRCH) {
            if (first_time(g_warned_nice_esrch))
                std::fprintf(stderr, "Error setting nice to %d: No PRIO_PROCESS with pid %i was located\n", req.nice,
                             tid);
        } else if (err == EACCES) {
            if (first_time(g_warned_nice_eacces))
                std::fprintf(stderr, "Error setting nice to %d: missing privileges to set a lower process priority\n",
                             req.nice);
        } else if (err == EPERM) {
            if (first_time(g_warned_nice_eperm))
                std::fprintf(stderr,
                             "Error setting nice to %d: user ID does not match our user ID (might be missing "
                             "privileges)\n",
                             req.nice);
        }
    }
}

AudioThreadPriority::AudioThreadPriority() : thread_(pthread_self()) {
    // The policy and parameters read here are what the destructor puts back. A thread that is
    // already real-time is left as it is.
    if (call_get_sched(thread_, &policy_, &param_) != 0 || is_realtime_policy(policy_)) return;
    LinuxThreadSetPriority(thread_, kPrioAudioThread);
    int now = SCHED_OTHER;
    sched_param param{};
    // Reads the policy back, because LinuxThreadSetPriority returns nothing and a skipped
    // real-time request counts as granted. Only a thread that really became real-time is restored
    // later.
    raised_ = call_get_sched(thread_, &now, &param) == 0 && is_realtime_policy(now);
}

AudioThreadPriority::~AudioThreadPriority() {
    // Acts on the thread that ran the constructor, whichever thread destroys the object, so that
    // thread must still exist.
    if (raised_) call_set_sched(thread_, policy_, &param_);
}

namespace {

// The scheduling parameters of `from` for a copy to `to`; a failed read is
// reported once.
bool read_copy_source(pthread_t from, pthread_t to, sched_param* param) {
    int policy = 0;
    const int rc = call_get_sched(from, &policy, param);
    if (rc == 0) return true;
    if (first_time(g_warned_copy))
        std::fprintf(stderr, "Prio copy from thread %lu to %lu failed with code %d\n", handle_number(from),
                     handle_number(to), rc);
    return false;
}

}  // namespace

// Copies the priority number, not the policy: a positive number decodes to SCHED_FIFO, so a source
// at SCHED_RR 10 gives a target at SCHED_FIFO 10. A source at priority 0 is not real-time and
// nothing is copied. True means that the request was made, not that it was granted.
bool LinuxThreadCopyPriority(pthread_t from, pthread_t to) {
    sched_param param{};
    if (!read_copy_source(from, to, &param) || param.sched_priority == 0) return false;
    LinuxThreadSetPriority(to, param.sched_priority);
    return true;
}

bool LinuxThreadFollowPriority(pthread_t from, pthread_t to) {
    sched_param source{};
    if (!read_copy_source(from, to, &source) || source.sched_priority == 0) return false;
    int policy = 0;
    sched_param target{};
    // A target already at the wanted priority is left untouched, so this can be called repeatedly
    // without a new request each time. If the target cannot be read, the request is made.
    if (call_get_sched(to, &policy, &target) == 0 && policy == SCHED_FIFO &&
        target.sched_priority == source.sched_priority)
        return false;
    LinuxThreadSetPriority(to, source.sched_priority);
    return true;
}

void warn_no_realtime_priority() { warn_realtime_once(); }

void silence_realtime_warning(bool silent) { g_realtime_warning_silent.store(silent, std::memory_order_relaxed); }

int set_thread_affinity_mask(pthread_t handle, uint64_t mask, bool* state) {
    // Both the 32-bit and the 64-bit all-ones mask mean "no restriction".
    const bool all = mask == 0xFFFFFFFFull || mask == ~0ull;
    bool dummy = false;
    if (!state) state = &dummy;
    // As long as no other mask has been asked for through this state, a full mask changes nothing
    // and the thread keeps the affinity it inherited. Once the state is true it stays so, and a
    // full mask then has to undo the earlier one. Without a state the full mask is always a no-op.
    if (all && !*state) return 0;
    *state = true;

    cpu_set_t set;
    CPU_ZERO(&set);
    if (all) {
        cpu_set_t allowed;
        if (call_get_allowed_cpus(&allowed) != 0) {
            // Unknown: the processors 0 to 31, as the mask says.
            CPU_ZERO(&allowed);
            for (int cpu = 0; cpu < 32; ++cpu) CPU_SET(cpu, &allowed);
        }
        for (int cpu = 0; cpu < 32; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &set);
        }
        // A process confined to processors 40 to 47, say, has none among 0 to 31; its whole
        // starting set is used then, as the system would refuse an empty one.
        if (CPU_COUNT(&set) == 0) set = allowed;
    } else {
        for (int cpu = 0; cpu < 32; ++cpu) {
            if ((mask >> cpu) & 1u) CPU_SET(cpu, &set);
        }
    }
    const int rc = call_set_affinity(handle, sizeof set, &set);
    if (rc != 0 && first_time(g_warned_affinity)) {
        std::fprintf(stderr, "Setting CPU affinity failed, mask 0x%x, error 0x%x.\n", static_cast<unsigned>(mask),
                     static_cast<unsigned>(rc));
    }
    return rc;
}

int apply_cpu_affinity_setting(pthread_t handle, const CpuAffinitySetting* setting, bool* state) {
    if (!setting) return 0;
    // Works on one copy, so the choice and the mask used below come from the same read.
    const CpuAffinitySetting now = setting->Get();
    uint64_t mask;
    if (now.choice == kAffinityAllCores) {
        mask = ~0ull;
    } else if (now.choice == kAffinityCustomMask) {
        mask = now.custom_mask;
    } else if (now.choice >= 0 && now.choice < 64) {
        // Choice 3 gives mask 8, processor 3 alone.
        mask = 1ull << now.choice;
    } else {
        mask = 0;  // no such core: an empty set, which the system refuses
    }
    return set_thread_affinity_mask(handle, mask, state);
}

int create_small_stack_thread(pthread_t* handle, KV_Thread* thread) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        size_t size = kSmallStackSize;
        rc = set_stack_size(&attr, size);
        // EINVAL means the size is below the minimum, so it grows a step at a time. With a minimum
        // of 70000, 65536 and 69632 are refused and 73728 is taken. Any other error ends the
        // search.
        while (rc == EINVAL && size < kSmallStackLimit) {
            size += kSmallStackStep;
            rc = set_stack_size(&attr, size);
        }
        if (rc == 0) {
            if (size != kSmallStackSize && size != kSmallStackSizeAlt)
                std::fprintf(stderr, "Warning: using stack size %d instead of %d\n", static_cast<int>(size),
                             static_cast<int>(kSmallStackSize));
            rc = pthread_create(handle, &attr, &KV_Thread::StartRoutine, thread);
        }
        pthread_attr_destroy(&attr);
        if (rc == 0) return 0;
    }
    std::fprintf(stderr, "Warning: Failed to create small stack thread.\n");
    // Reached when the attributes, the size or the creation itself failed. The thread then gets
    // the default stack, and the caller receives the result of this second attempt.
    return pthread_create(handle, nullptr, &KV_Thread::StartRoutine, thread);
}

void set_minimum_stack_size_for_tests(size_t bytes) { g_min_stack_for_tests.store(bytes); }

void reset_thread_tuning_warnings_for_tests() {
    // A new once-only flag has to be added to this list, or its warning stays used up from one
    // test to the next. The silent switch and the count of skipped requests are not reset here.
    for (std::atomic<bool>* flag :
         {&g_warned_realtime, &g_warned_no_thread, &g_warned_policy, &g_warned_policy_priority, &g_warned_sched_other,
          &g_warned_nice_esrch, &g_warned_nice_eacces, &g_warned_nice_eperm, &g_warned_copy, &g_warned_affinity}) {
        flag->store(false);
    }
}
