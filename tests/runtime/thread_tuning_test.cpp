// Thread registry, packed priority codes, nice levels, affinity and small stacks.
#include "runtime/thread_tuning.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/kv_thread.h"
#include "support/test_support.h"

namespace {

// Asks the kernel for the calling thread's id. Nice levels are set by this number; a pthread_t
// handle is a different value and cannot take its place.
int own_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Lists the members in ascending order, so results compare with == against a written list. Only
// processors 0 to 63 are looked at; a member from 64 up would not appear.
std::vector<int> cpus_of(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// Both ends are included: cpu_range(0, 31) has 32 entries. A last below first gives an empty list.
std::vector<int> cpu_range(int first, int last) {
    std::vector<int> cpus;
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    return cpus;
}

// ---------------------------------------------------------------------------
// Recording scheduling operations: every call is kept, nothing reaches the system.

struct Call {
    // The kind says which other fields count: kSched fills thread, policy and priority, kNice
    // fills tid and nice, kAffinity fills thread and cpus. The rest keep their defaults.
    enum Kind { kSched, kNice, kAffinity } kind = kSched;
    pthread_t thread{};
    int policy = 0;
    int priority = 0;
    int tid = 0;
    int nice = 0;
    std::vector<int> cpus;
};

// Shared state between a test and the rec_ functions below. The test sets the answers, the code
// under test calls the functions, and the test then reads `calls` through take(). Two error styles
// are kept apart: the _rc fields are returned directly, as pthread calls do, while the _errno
// fields make the function return -1 and set errno, as setpriority does. The mutex is needed
// because some calls come from a thread other than the test's.
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    int sched_rc = 0;
    int nice_errno = 0;
    int affinity_rc = 0;
    int get_rc = 0;
    // The answer of rec_get_sched for each thread except `other` while other_set is true.
    int get_policy = SCHED_OTHER;
    int get_priority = 0;
    // The nice level the threads run at: by default the highest, so that
    // every nice code is a change and reaches the recorder.
    int current_nice = -20;
    // When not 0, reading the current level fails, so the caller cannot compare it with the level
    // it asks for.
    int get_nice_errno = 0;
    // When set, an accepted scheduling change is what the next read returns.
    bool sched_sticks = false;
    // A second thread with a policy of its own (when `other_set`).
    bool other_set = false;
    // Looked at only while other_set is true, so a handle left from an earlier case does no harm.
    pthread_t other{};
    int other_policy = SCHED_OTHER;
    int other_priority = 0;
    // The processors the program was started on (0 to 63 by default).
    std::vector<int> allowed_cpus;
    // Returned by rec_get_allowed_cpus, which fills the set whatever this is. When it is not 0 the
    // caller has to ignore the set.
    int allowed_rc = 0;

    // Has to run before a test case sets its own answers, since it overwrites them. It also drops
    // calls left from before and fills allowed_cpus, which is empty until the first reset.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        sched_rc = nice_errno = affinity_rc = get_rc = get_nice_errno = 0;
        get_policy = SCHED_OTHER;
        get_priority = 0;
        current_nice = -20;
        sched_sticks = false;
        other_set = false;
        allowed_cpus = cpu_range(0, 63);
        allowed_rc = 0;
    }
    // Empties the record as it hands it over, so each take() returns just the calls made since the
    // last one. Tests use this to tell the calls of one step from those of the next.
    std::vector<Call> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        out.swap(calls);
        return out;
    }
};

// A global, because SchedulingOps holds plain function pointers, which cannot carry an object with
// them.
Recorder g_rec;

// Records the request before deciding the result, so a refused change is counted as an attempt
// too.
int rec_set_sched(pthread_t thread, int policy, const sched_param* param) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    Call c;
    c.kind = Call::kSched;
    c.thread = thread;
    c.policy = policy;
    c.priority = param->sched_priority;
    g_rec.calls.push_back(c);
    // A refused change leaves the readable policy as it was. The thread is not looked at: an
    // accepted change on any thread becomes the common answer.
    if (g_rec.sched_rc == 0 && g_rec.sched_sticks) {
        g_rec.get_policy = policy;
        g_rec.get_priority = param->sched_priority;
    }
    return g_rec.sched_rc;
}

int rec_get_sched(pthread_t thread, int* policy, sched_param* param) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    // Comes before the get_rc check, so the second thread stays readable even when reads of the
    // others are set to fail.
    if (g_rec.other_set && pthread_equal(thread, g_rec.other)) {
        *policy = g_rec.other_policy;
        param->sched_priority = g_rec.other_priority;
        return 0;
    }
    if (g_rec.get_rc != 0) return g_rec.get_rc;
    *policy = g_rec.get_policy;
    param->sched_priority = g_rec.get_priority;
    return 0;
}

// Keeps the call even when it is about to fail; tests count attempts, not successes.
int rec_set_nice(int tid, int nice) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    Call c;
    c.kind = Call::kNice;
    c.tid = tid;
    c.nice = nice;
    g_rec.calls.push_back(c);
    if (g_rec.nice_errno != 0) {
        // Set while the function is on its way out, so that the caller finds this value in errno
        // next to the -1.
        errno = g_rec.nice_errno;
        return -1;
    }
    return 0;
}

// The level goes out through the pointer because -1 is itself a valid nice level; the return value
// only tells success from failure. The thread id is ignored, so one level answers for all threads.
int rec_get_nice(int, int* nice) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    if (g_rec.get_nice_errno != 0) {
        errno = g_rec.get_nice_errno;
        return -1;
    }
    *nice = g_rec.current_nice;
    return 0;
}

// CPU_ZERO has to come first, as the caller's set may hold anything. CPU_SET then adds the listed
// processors one by one.
int rec_get_allowed_cpus(cpu_set_t* set) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    CPU_ZERO(set);
    for (int cpu : g_rec.allowed_cpus) CPU_SET(cpu, set);
    return g_rec.allowed_rc;
}

// Stores the set as a list, since the pointer may not outlive the call. The size argument is not
// checked.
int rec_set_affinity(pthread_t thread, size_t, const cpu_set_t* set) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    Call c;
    c.kind = Call::kAffinity;
    c.thread = thread;
    c.cpus = cpus_of(*set);
    g_rec.calls.push_back(c);
    return g_rec.affinity_rc;
}

// Filled by position, so the order must be that of the members of SchedulingOps; the reader of the
// nice level comes after the affinity setter, not beside the nice setter.
const SchedulingOps kRecordingOps{&rec_set_sched, &rec_get_sched, &rec_set_nice, &rec_set_affinity, &rec_get_nice,
                                  &rec_get_allowed_cpus};

// For tests that must not touch the system: each one starts with an empty record, default answers,
// no warning marked as printed, and the recording operations in place.
class TuningTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The answers and the warning flags are made ready before the recording operations are
        // installed, so nothing can reach a recorder with old settings.
        g_rec.reset();
        reset_thread_tuning_warnings_for_tests();
        set_scheduling_ops(&kRecordingOps);
    }
    void TearDown() override {
        // A null table brings back the system's own calls; leaving the recorder in place would
        // turn later tests against the system into recordings.
        set_scheduling_ops(nullptr);
        set_minimum_stack_size_for_tests(0);
        reset_thread_tuning_warnings_for_tests();
    }
};

// A thread that waits until it is released; optionally registered.
class ParkedThread {
public:
    // Returns only when the new thread is running, has stored its kernel id and, if asked, is
    // registered. Tests can therefore use handle(), tid() and the registry at once, without
    // waiting or retrying.
    explicit ParkedThread(bool registered) {
        thread_ = std::thread([this, registered] {
            // Registers the calling thread, so it has to run here and not in the constructor's
            // thread. It comes before ready_, otherwise the constructor could return with the
            // registry entry still missing.
            if (registered) LinuxThreadAllowNice();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                tid_ = own_tid();
                ready_ = true;
            }
            cv_.notify_all();
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers two cases: a wake-up without a release, and a release that was
            // given before this wait began.
            cv_.wait(lock, [this] { return released_; });
            // Takes the entry out while the thread still lives. The destructor's join waits for
            // this, so no entry is left for a handle that a later thread may get again.
            if (registered) LinuxThreadForget();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return ready_; });
    }
    // The flag is set under the lock, then the thread is woken, then joined. Without the release
    // the join would never return.
    ~ParkedThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Valid until the destructor joins the thread, so the object has to outlive each use of the
    // handle.
    pthread_t handle() { return thread_.native_handle(); }
    int tid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tid_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool released_ = false;
    int tid_ = 0;
    std::thread thread_;
};

// ---------------------------------------------------------------------------

TEST(PriorityCode, DecodesPackedCodes) {
    // The expected fields after `change` count only when change is true, and nice only when
    // set_nice is true.
    struct Case {
        uint32_t code;
        bool change, realtime;
        int policy, priority;
        bool set_nice;
        int nice;
    };
    // The top bit marks a packed code: bits 8 and up hold the policy and the low byte the value.
    // For an ordinary policy the value is the nice level plus 20: 0x8000001E has the low byte 30,
    // so nice 10; 0x80000027 has 39, so nice 19. For FIFO (1) and round-robin (2) it is the
    // real-time priority as it stands. Without the top bit a code such as 9 means FIFO priority 9,
    // and 0 asks for no change.
    const Case cases[] = {
        {0, false, false, 0, 0, false, 0},
        {9, true, true, SCHED_FIFO, 9, false, 0},
        {7, true, true, SCHED_FIFO, 7, false, 0},
        {0x8000001Eu, true, false, SCHED_OTHER, 0, true, 10},
        {0x80000014u, true, false, SCHED_OTHER, 0, true, 0},
        {0x80000000u, true, false, SCHED_OTHER, 0, true, -20},
        {0x80000027u, true, false, SCHED_OTHER, 0, true, 19},
        {0x80000000u | (1u << 8) | 20u, true, true, SCHED_FIFO, 20, false, 0},
        {0x80000000u | (2u << 8) | 5u, true, true, SCHED_RR, 5, false, 0},
        {0x80000000u | (3u << 8) | 25u, true, false, 3, 0, true, 5},  // SCHED_BATCH with a nice level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const PriorityRequest r = decode_priority_code(static_cast<int32_t>(c.code));
        EXPECT_EQ(r.change, c.change);
        if (!c.change) continue;
        EXPECT_EQ(r.realtime, c.realtime);
        EXPECT_EQ(r.policy, c.policy);
        EXPECT_EQ(r.priority, c.priority);
        EXPECT_EQ(r.set_nice, c.set_nice);
        if (c.set_nice) {
            EXPECT_EQ(r.nice, c.nice);
        }
    }
    // Ties the named constants to the same decoding, so a constant that no longer packs its level
    // shows up here.
    EXPECT_EQ(decode_priority_code(kPrioNice10).nice, 10);
    EXPECT_EQ(decode_priority_code(kPrioNice0).nice, 0);
}

TEST_F(TuningTest, AppliesPriorityCodesThroughTheSchedulingCalls) {
    struct Case {
        uint32_t code;
        int calls;  // 0: nothing, 1: scheduling only, 2: scheduling then nice
        int policy, priority, nice;
    };
    // A real-time code ends with the scheduling call. A nice code first sets the policy to
    // SCHED_OTHER with priority 0 and then sets the level, which makes two calls, even for nice 0.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0x8000001Eu, 2, SCHED_OTHER, 0, 10},
        {9, 1, SCHED_FIFO, 9, 0},
        {0x80000000u | (1u << 8) | 20u, 1, SCHED_FIFO, 20, 0},
        {0x80000000u | (2u << 8) | 3u, 1, SCHED_RR, 3, 0},
        {0x80000014u, 2, SCHED_OTHER, 0, 0},
    };
    const pthread_t self = pthread_self();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        kvtest::CaptureStderr err;
        LinuxThreadSetPriority(self, static_cast<int32_t>(c.code));
        const std::vector<Call> calls = g_rec.take();
        EXPECT_EQ(err.take(), "");
        // An ASSERT, because the lines below index into the list.
        ASSERT_EQ(static_cast<int>(calls.size()), c.calls);
        if (c.calls == 0) continue;
        EXPECT_EQ(calls[0].kind, Call::kSched);
        EXPECT_TRUE(pthread_equal(calls[0].thread, self));
        EXPECT_EQ(calls[0].policy, c.policy);
        EXPECT_EQ(calls[0].priority, c.priority);
        if (c.calls == 2) {
            EXPECT_EQ(calls[1].kind, Call::kNice);
            // The nice call needs the kernel id, not the handle. The test thread is not registered
            // here, yet its own id is found because it sets its own priority.
            EXPECT_EQ(calls[1].tid, own_tid());
            EXPECT_EQ(calls[1].nice, c.nice);
        }
    }
}

// Compared as a whole, the leading newline included, so a second copy or any other output fails
// the comparison.
const char kRealtimeWarning[] = "\nWarning: Cannot set realtime priority, run with sudo for realtime control.\n";

// Three triggers, two from refused priority changes and one direct call, must give one copy of the
// text. After the flag is reset, the same holds with the direct call first.
TEST_F(TuningTest, RealtimeWarningIsPrintedOncePerProcess) {
    g_rec.sched_rc = EPERM;
    kvtest::CaptureStderr err;
    LinuxThreadSetPriority(pthread_self(), kPrioCollectThread);
    LinuxThreadSetPriority(pthread_self(), kPrioProcessingThread);
    warn_no_realtime_priority();
    EXPECT_EQ(err.take(), kRealtimeWarning);

    // The codec's own warning shares the flag in the other direction too.
    reset_thread_tuning_warnings_for_tests();
    kvtest::CaptureStderr err2;
    warn_no_realtime_priority();
    LinuxThreadSetPriority(pthread_self(), kPrioCollectThread);
    warn_no_realtime_priority();
    EXPECT_EQ(err2.take(), kRealtimeWarning);
}

// With EPERM, the first call prints the warning and stops after the scheduling attempt, so one
// call is recorded. The second is refused in the same way, but the warning is already out, so it
// goes on to the nice level and two calls are recorded.
TEST_F(TuningTest, NiceLevelIsSkippedOnlyByTheCallThatPrintedTheRealtimeWarning) {
    g_rec.sched_rc = EPERM;
    {
        kvtest::CaptureStderr err;
        LinuxThreadSetPriority(pthread_self(), kPrioNice10);
        EXPECT_EQ(err.take(), kRealtimeWarning);
    }
    std::vector<Call> calls = g_rec.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Call::kSched);

    kvtest::CaptureStderr err;
    LinuxThreadSetPriority(pthread_self(), kPrioNice10);
    EXPECT_EQ(err.take(), "");
    calls = g_rec.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, Call::kNice);
    EXPECT_EQ(calls[1].nice, 10);
}

TEST_F(TuningTest, SchedulingRefusalsPrintTheirMessageOnce) {
    char name[33] = {};
    // The name is part of the expected EAGAIN text, so it is read from the thread instead of being
    // assumed.
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    const std::string handle_text = std::to_string(static_cast<unsigned long>(pthread_self()));
    struct Case {
        int rc;
        int32_t code;
        std::string text;
        bool nice_follows;
    };
    // The numbers in the texts are the policy and priority asked for: kPrioCollectThread asks for
    // policy 1 (FIFO) at priority 9, kPrioNice10 for policy 0 (SCHED_OTHER) at priority 0. After a
    // refused real-time code no nice call follows; after a refused nice code one does.
    const Case cases[] = {
        {ESRCH, kPrioCollectThread, "Thread ID " + handle_text + " cannot be found\n", false},
        {EINVAL, kPrioCollectThread, "Policy 1 unknown\n", false},
        {ENOTSUP, kPrioCollectThread, "Policy 1 or priority 9 unknown\n", false},
        {EAGAIN, kPrioCollectThread,
         std::string("Error setting ") + name + " policy/priority to 1/9 - return code " + std::to_string(EAGAIN) +
             " (might need sudo rights)\n",
         false},
        // A nice code goes on to the nice level after any refusal but the first lack of privilege.
        {EINVAL, kPrioNice10, "Policy 0 unknown\n", true},
        {EAGAIN, kPrioNice10,
         std::string("Error setting ") + name + " policy/priority to 0/0 - return code " + std::to_string(EAGAIN) +
             " (might need sudo rights)\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each message is held back once printed, so without this reset a later case with the same
        // kind of error would see no text.
        reset_thread_tuning_warnings_for_tests();
        g_rec.sched_rc = c.rc;
        kvtest::CaptureStderr err;
        // Called twice on purpose: the message may appear once, but the work is tried again each
        // time, hence two nice calls where the table says they follow.
        LinuxThreadSetPriority(pthread_self(), c.code);
        LinuxThreadSetPriority(pthread_self(), c.code);
        EXPECT_EQ(err.take(), c.text);
        int nice_calls = 0;
        for (const Call& call : g_rec.take()) nice_calls += call.kind == Call::kNice;
        EXPECT_EQ(nice_calls, c.nice_follows ? 2 : 0);
    }
}

TEST_F(TuningTest, NiceRefusalsPrintTheirMessageOnce) {
    const std::string tid = std::to_string(own_tid());
    struct Case {
        int err;
        std::string text;
    };
    // EINVAL stands for an error without a message of its own: the refusal passes silently.
    const Case cases[] = {
        {ESRCH, "Error setting nice to 10: No PRIO_PROCESS with pid " + tid + " was located\n"},
        {EACCES, "Error setting nice to 10: missing privileges to set a lower process priority\n"},
        {EPERM, "Error setting nice to 10: user ID does not match our user ID (might be missing privileges)\n"},
        {EINVAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        reset_thread_tuning_warnings_for_tests();
        g_rec.nice_errno = c.err;
        kvtest::CaptureStderr err;
        // The recorder reports a current level of -20, so 10 is a change in both calls and neither
        // is skipped; the single message comes from the print-once rule alone.
        LinuxThreadSetPriority(pthread_self(), kPrioNice10);
        LinuxThreadSetPriority(pthread_self(), kPrioNice10);
        EXPECT_EQ(err.take(), c.text);
    }
}

// A thread that already runs at the asked level or lower (a program started
// under `nice`) keeps its level: only a level above its own is set, and a
// level below 0 (more than normal priority) is always tried and its refusal
// reported.
TEST_F(TuningTest, NiceLevelNeverUndoesALowerPriorityTheThreadAlreadyHas) {
    // The low byte 15 less 20 gives nice -5.
    const int32_t nice_minus5 = static_cast<int32_t>(0x80000000u | 15u);
    struct Case {
        int current;
        int32_t code;
        int get_errno;
        bool set;
        int refusal;  // errno of the set call
        std::string text;
    };
    // Traced: at 5, asking for 0 would raise the thread's priority, so no call is made, and the
    // EACCES prepared for it never shows as text. At -3, asking for 0 is a step to a higher level
    // and is set. Equal levels, 0 to 0 or 10 to 10, are skipped. When the current level cannot be
    // read (ESRCH), the level is set anyway. A negative level is tried from 5 and from -10 alike.
    const Case cases[] = {
        {5, kPrioNice0, 0, false, EACCES, ""},
        {0, kPrioNice0, 0, false, 0, ""},
        {-3, kPrioNice0, 0, true, 0, ""},
        {5, kPrioNice10, 0, true, 0, ""},
        {10, kPrioNice10, 0, false, 0, ""},
        {15, kPrioNice10, 0, false, EACCES, ""},
        {5, kPrioNice0, ESRCH, true, 0, ""},
        {5, nice_minus5, 0, true, EACCES,
         "Error setting nice to -5: missing privileges to set a lower process priority\n"},
        {-10, nice_minus5, 0, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " -> " + std::to_string(decode_priority_code(c.code).nice));
        // The reset comes before the case's own answers, which it would otherwise wipe out.
        g_rec.reset();
        reset_thread_tuning_warnings_for_tests();
        g_rec.current_nice = c.current;
        g_rec.get_nice_errno = c.get_errno;
        g_rec.nice_errno = c.refusal;
        kvtest::CaptureStderr err;
        LinuxThreadSetPriority(pthread_self(), c.code);
        std::vector<Call> nice_calls;
        for (const Call& call : g_rec.take())
            if (call.kind == Call::kNice) nice_calls.push_back(call);
        ASSERT_EQ(nice_calls.size(), c.set ? 1u : 0u);
        if (c.set) {
            // Decoding the same code gives the expected level, so the table need not repeat it.
            EXPECT_EQ(nice_calls[0].nice, decode_priority_code(c.code).nice);
        }
        EXPECT_EQ(err.take(), c.text);
    }
}

// Two parked threads that differ only in registration. The scheduling change goes by handle, but
// the nice level needs a kernel id, which for another thread comes from the registry.
TEST_F(TuningTest, NiceLevelGoesToTheKernelIdOfTheRegisteredThread) {
    ParkedThread unregistered(false);
    ParkedThread registered(true);

    {
        kvtest::CaptureStderr err;
        LinuxThreadSetPriority(unregistered.handle(), kPrioNice10);
        EXPECT_EQ(err.take(),
                  "Programming error: Thread not found in list of threads, LinuxThreadAllowNice call missing?\n");
        // Only nice calls are ruled out; the scheduling call may well have been made.
        for (const Call& call : g_rec.take()) EXPECT_NE(call.kind, Call::kNice);
        // 0 is the answer for a thread that is not in the registry.
        EXPECT_EQ(LinuxThreadGetTid(unregistered.handle()), 0);
    }

    EXPECT_TRUE(LinuxThreadIsRegistered(registered.handle()));
    EXPECT_FALSE(LinuxThreadIsRegistered(unregistered.handle()));
    EXPECT_EQ(LinuxThreadGetTid(registered.handle()), registered.tid());
    LinuxThreadSetPriority(registered.handle(), kPrioNice10);
    std::vector<Call> calls = g_rec.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(pthread_equal(calls[0].thread, registered.handle()));
    EXPECT_EQ(calls[1].kind, Call::kNice);
    EXPECT_EQ(calls[1].tid, registered.tid());
    // Rules out that the level landed on the caller instead of on the thread named by the handle.
    EXPECT_NE(calls[1].tid, own_tid());

    // Set from the thread itself, an unregistered thread uses its own kernel id.
    int seen_tid = 0;
    std::string text;
    // The capture has to sit inside the thread, around the call that could print.
    std::thread self_setter([&] {
        kvtest::CaptureStderr err;
        seen_tid = own_tid();
        LinuxThreadSetPriority(pthread_self(), kPrioNice10);
        text = err.take();
    });
    // After the join, seen_tid and text can be read without a lock, because the thread that wrote
    // them has ended.
    self_setter.join();
    EXPECT_EQ(text, "");
    calls = g_rec.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].tid, seen_tid);
}

// A single forget after two registrations must leave nothing behind; a second entry for the same
// thread would still be found.
TEST_F(TuningTest, RegistrationIsReplacedAndForgotten) {
    LinuxThreadAllowNice();
    LinuxThreadAllowNice();  // registering again replaces the entry
    EXPECT_EQ(LinuxThreadGetTid(pthread_self()), own_tid());
    LinuxThreadForget();
    EXPECT_FALSE(LinuxThreadIsRegistered(pthread_self()));
}

// The registered thread was entered before the ParkedThread constructor returned, so the wait has
// nothing to wait for. For the other thread the full second has to pass, which makes this test
// take at least that long.
TEST_F(TuningTest, WaitForStartupReturnsForARegisteredThreadAndTimesOutOtherwise) {
    ParkedThread registered(true);
    ParkedThread unregistered(false);
    {
        kvtest::CaptureStderr err;
        const auto t0 = std::chrono::steady_clock::now();
        LinuxThreadWaitForStartup(registered.handle());
        // Half a second leaves room for a slow machine and is still well short of the one-second
        // timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(err.take(), "");
    }
    kvtest::CaptureStderr err;
    const auto t0 = std::chrono::steady_clock::now();
    LinuxThreadWaitForStartup(unregistered.handle());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(err.take(),
              "Error: Wait for thread startup timed out (after 1 second), setting nice levels might fail.\n");
}

TEST_F(TuningTest, CopyPriorityAppliesTheSourcePriorityAsFifo) {
    struct Case {
        int rc, policy, priority;
        bool copied;
    };
    // Round-robin priority 5 arrives at the target as FIFO priority 5. An ordinary source has no
    // real-time priority to copy, so the function returns false and changes nothing.
    const Case cases[] = {
        {0, SCHED_FIFO, 7, true},
        {0, SCHED_RR, 5, true},  // the copy is always FIFO
        {0, SCHED_OTHER, 0, false},
    };
    // Left unregistered, because the copy works by handle and needs no kernel id.
    ParkedThread target(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        g_rec.get_rc = c.rc;
        g_rec.get_policy = c.policy;
        g_rec.get_priority = c.priority;
        EXPECT_EQ(LinuxThreadCopyPriority(pthread_self(), target.handle()), c.copied);
        const std::vector<Call> calls = g_rec.take();
        if (!c.copied) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(pthread_equal(calls[0].thread, target.handle()));
        EXPECT_EQ(calls[0].policy, SCHED_FIFO);
        EXPECT_EQ(calls[0].priority, c.priority);
    }

    // When the source cannot be read, no change is attempted on the target. Both calls return
    // false, but the message is printed once.
    g_rec.get_rc = ESRCH;
    kvtest::CaptureStderr err;
    EXPECT_FALSE(LinuxThreadCopyPriority(pthread_self(), target.handle()));
    EXPECT_FALSE(LinuxThreadCopyPriority(pthread_self(), target.handle()));
    EXPECT_EQ(err.take(), "Prio copy from thread " + std::to_string(static_cast<unsigned long>(pthread_self())) +
                              " to " + std::to_string(static_cast<unsigned long>(target.handle())) +
                              " failed with code " + std::to_string(ESRCH) + "\n");
    EXPECT_TRUE(g_rec.take().empty());
}

TEST_F(TuningTest, AudioThreadRunsAtTheLowestRealtimePriorityAndGetsItsPolicyBack) {
    struct Case {
        const char* name;
        int get_rc, policy, priority, set_rc;
        bool raised;
        const char* err;
    };
    // A thread that already has a real-time policy is left alone, so one at FIFO 50 is not pulled
    // down to the audio priority. If the policy cannot be read there would be nothing to restore,
    // and no change is tried.
    const Case cases[] = {
        {"ordinary thread", 0, SCHED_OTHER, 0, 0, true, ""},
        {"batch thread", 0, SCHED_BATCH, 0, 0, true, ""},
        {"already FIFO", 0, SCHED_FIFO, 50, 0, false, ""},
        {"already round-robin", 0, SCHED_RR, 3, 0, false, ""},
        {"no right to real-time", 0, SCHED_OTHER, 0, EPERM, false, kRealtimeWarning},
        {"policy unreadable", ESRCH, SCHED_OTHER, 0, 0, false, ""},
    };
    const pthread_t self = pthread_self();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rec.reset();
        reset_thread_tuning_warnings_for_tests();
        // With this set, a read after the raise sees FIFO, as it would on the system. The
        // destructor therefore cannot learn the old policy from a fresh read.
        g_rec.sched_sticks = true;
        g_rec.get_rc = c.get_rc;
        g_rec.get_policy = c.policy;
        g_rec.get_priority = c.priority;
        g_rec.sched_rc = c.set_rc;
        kvtest::CaptureStderr err;
        std::vector<Call> during;
        {
            // The constructor raises the priority and the destructor puts the old policy back, so
            // the block's end is part of the test: `during` holds the calls of the constructor and
            // `after` those of the destructor.
            const AudioThreadPriority priority;
            EXPECT_EQ(priority.raised(), c.raised);
            during = g_rec.take();
        }
        const std::vector<Call> after = g_rec.take();
        EXPECT_EQ(err.take(), c.err);
        // True where an attempt is expected, whether or not it succeeds. With EPERM one call is
        // made but raised() stays false, so nothing is restored afterwards.
        const bool asked = c.get_rc == 0 && (c.policy == SCHED_OTHER || c.policy == SCHED_BATCH);
        ASSERT_EQ(during.size(), asked ? 1u : 0u);
        if (asked) {
            EXPECT_TRUE(pthread_equal(during[0].thread, self));
            EXPECT_EQ(during[0].policy, SCHED_FIFO);
            EXPECT_EQ(during[0].priority, kPrioAudioThread);
        }
        ASSERT_EQ(after.size(), c.raised ? 1u : 0u);
        if (c.raised) {
            EXPECT_TRUE(pthread_equal(after[0].thread, self));
            // The restored policy is the one found at the start: a batch thread returns to
            // SCHED_BATCH, not to SCHED_OTHER.
            EXPECT_EQ(after[0].policy, c.policy);
            EXPECT_EQ(after[0].priority, c.priority);
        }
    }
    // Below every thread of the engine.
    EXPECT_LT(kPrioAudioThread, kPrioProcessingThread);
    EXPECT_LT(kPrioAudioThread, kPrioCollectThread);
}

TEST_F(TuningTest, FollowPriorityCopiesOnlyWhereTheTwoThreadsDiffer) {
    struct Case {
        const char* name;
        int from_policy, from_priority, to_policy, to_priority;
        bool copied;
    };
    // The comparison is with what a copy would produce, which is FIFO at the source's priority.
    // Two round-robin threads at 7 therefore still need a copy, while a FIFO worker at 5 under a
    // round-robin source at 5 does not. An ordinary source leaves even a FIFO worker as it is.
    const Case cases[] = {
        {"ordinary worker of a FIFO thread", SCHED_FIFO, 7, SCHED_OTHER, 0, true},
        {"worker at another FIFO priority", SCHED_FIFO, 7, SCHED_FIFO, 1, true},
        {"worker at the same priority, round-robin", SCHED_RR, 7, SCHED_RR, 7, true},
        {"worker already alike", SCHED_FIFO, 7, SCHED_FIFO, 7, false},
        {"round-robin source, FIFO worker alike", SCHED_RR, 5, SCHED_FIFO, 5, false},
        {"ordinary source", SCHED_OTHER, 0, SCHED_FIFO, 7, false},
    };
    ParkedThread worker(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rec.reset();
        g_rec.get_policy = c.from_policy;
        g_rec.get_priority = c.from_priority;
        // Gives the worker its own answer. Without it both handles would read the same policy and
        // no case could show a difference.
        g_rec.other_set = true;
        g_rec.other = worker.handle();
        g_rec.other_policy = c.to_policy;
        g_rec.other_priority = c.to_priority;
        EXPECT_EQ(LinuxThreadFollowPriority(pthread_self(), worker.handle()), c.copied);
        const std::vector<Call> calls = g_rec.take();
        ASSERT_EQ(calls.size(), c.copied ? 1u : 0u);
        if (c.copied) {
            EXPECT_TRUE(pthread_equal(calls[0].thread, worker.handle()));
            EXPECT_EQ(calls[0].policy, SCHED_FIFO);
            EXPECT_EQ(calls[0].priority, c.from_priority);
        }
    }
}

TEST_F(TuningTest, AffinityChoices) {
    const pthread_t self = pthread_self();
    // Remembers across calls whether an affinity has ever been set for this thread. While it is
    // false, "all cores" does nothing; once it is true, "all cores" has to undo the earlier choice
    // by a real call.
    bool state = false;

    CpuAffinitySetting all{kAffinityAllCores, 0};
    EXPECT_EQ(apply_cpu_affinity_setting(self, &all, &state), 0);
    EXPECT_FALSE(state);
    EXPECT_TRUE(g_rec.take().empty()) << "an untouched thread keeps the system's affinity";

    CpuAffinitySetting core3{3, 0};
    EXPECT_EQ(apply_cpu_affinity_setting(self, &core3, &state), 0);
    EXPECT_TRUE(state);
    std::vector<Call> calls = g_rec.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cpus, std::vector<int>{3});

    // The same choice that did nothing above now makes a call, because core 3 was set in between.
    // The flag stays true afterwards.
    EXPECT_EQ(apply_cpu_affinity_setting(self, &all, &state), 0);
    EXPECT_TRUE(state);
    calls = g_rec.take();
    ASSERT_EQ(calls.size(), 1u);
    // The recorder allows 0 to 63 here, but the choice covers only the first 32 processors.
    EXPECT_EQ(calls[0].cpus, cpu_range(0, 31));

    // Mask 0x5 has bits 0 and 2 set, which gives processors 0 and 2.
    CpuAffinitySetting custom{kAffinityCustomMask, 0x5};
    apply_cpu_affinity_setting(self, &custom, &state);
    CpuAffinitySetting custom_all{kAffinityCustomMask, 0xFFFFFFFFu};
    apply_cpu_affinity_setting(self, &custom_all, &state);
    // All 64 bits are set, but only the low 32 count, so the result is the same as for the full
    // 32-bit mask.
    set_thread_affinity_mask(self, ~0ull, &state);
    calls = g_rec.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].cpus, (std::vector<int>{0, 2}));
    EXPECT_EQ(calls[1].cpus, cpu_range(0, 31));
    EXPECT_EQ(calls[2].cpus, cpu_range(0, 31));

    // "All" is what the program was started on, of the processors 0 to 31
    // (a taskset is never widened), or all of it when none of those is in
    // it; when the start set is unknown, the processors 0 to 31.
    struct AllCase {
        std::vector<int> allowed;
        int rc;
        std::vector<int> set;
    };
    // Traced: {1, 5, 40} loses 40 and leaves {1, 5}. {40, 41} has nothing below 32 and is kept
    // whole, since cutting it would leave an empty set. With ENOSYS the list {0, 1} is not
    // believed and 0 to 31 is used.
    const AllCase all_cases[] = {
        {{0, 1}, 0, {0, 1}},
        {{1, 5, 40}, 0, {1, 5}},
        {{40, 41}, 0, {40, 41}},
        {{0, 1}, ENOSYS, cpu_range(0, 31)},
    };
    for (const AllCase& c : all_cases) {
        {
            std::lock_guard<std::mutex> lock(g_rec.mutex);
            g_rec.allowed_cpus = c.allowed;
            g_rec.allowed_rc = c.rc;
        }
        apply_cpu_affinity_setting(self, &all, &state);
        // A custom mask with all 32 bits set must end in the same set as the "all cores" choice.
        apply_cpu_affinity_setting(self, &custom_all, &state);
        calls = g_rec.take();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].cpus, c.set);
        EXPECT_EQ(calls[1].cpus, c.set);
    }

    // Choices past the 32 processors give an empty set.
    CpuAffinitySetting core40{40, 0};
    CpuAffinitySetting negative{-1, 0};
    apply_cpu_affinity_setting(self, &core40, &state);
    apply_cpu_affinity_setting(self, &negative, &state);
    // The empty set is still passed on, so the refusal is left to the system call.
    calls = g_rec.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].cpus.empty());
    EXPECT_TRUE(calls[1].cpus.empty());
}

// ---------------------------------------------------------------------------
// Against the system itself (no recording).

class SystemTuningTest : public ::testing::Test {
protected:
    // The null table selects the real calls. The warning flags are cleared so that what an earlier
    // test printed does not silence a message expected here.
    void SetUp() override {
        set_scheduling_ops(nullptr);
        reset_thread_tuning_warnings_for_tests();
    }
    void TearDown() override { reset_thread_tuning_warnings_for_tests(); }
};

// The thread is registered because its level is set from another thread, which needs its kernel
// id.
TEST_F(SystemTuningTest, NiceCodeSetsTheNiceLevelOfTheRegisteredThread) {
    ParkedThread thread(true);
    // Under `nice -n 15` the thread starts below the asked level and keeps it.
    const int started_at = getpriority(PRIO_PROCESS, static_cast<id_t>(thread.tid()));
    kvtest::CaptureStderr err;
    LinuxThreadSetPriority(thread.handle(), kPrioNice10);
    EXPECT_EQ(err.take(), "");
    // getpriority can return -1 as a real level, so only errno tells an error apart, and it has to
    // be cleared first.
    errno = 0;
    // A thread that started at 0 ends at 10; one that started at 15 stays at 15.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(thread.tid())), std::max(10, started_at));
    EXPECT_EQ(errno, 0);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(thread.handle(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST_F(SystemTuningTest, RealtimeCodesAreNotAppliedWhenRealtimeIsNotAllowed) {
    // Everything below depends on this: with real-time scheduling allowed, the requests would be
    // carried out instead of counted.
    ASSERT_FALSE(realtime_scheduling_allowed()) << "the test main switches real-time scheduling off";
    ParkedThread thread(true);
    const int64_t skipped = realtime_requests_skipped();
    LinuxThreadSetPriority(thread.handle(), kPrioCollectThread);
    // The packed form for round-robin at priority 5, so both ways of writing a real-time code are
    // covered.
    LinuxThreadSetPriority(thread.handle(), static_cast<int32_t>(0x80000000u | (2u << 8) | 5u));
    // Compared with the count taken at the start, as other tests in the same process may have
    // added to it.
    EXPECT_EQ(realtime_requests_skipped(), skipped + 2);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(thread.handle(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(param.sched_priority, 0);
}

TEST_F(SystemTuningTest, AudioThreadPriorityIsNotAppliedWhenRealtimeIsNotAllowed) {
    ASSERT_FALSE(realtime_scheduling_allowed()) << "the test main switches real-time scheduling off";
    const int64_t skipped = realtime_requests_skipped();
    {
        const AudioThreadPriority priority;
        EXPECT_FALSE(priority.raised());
    }
    // One more and not two: the raise was skipped, so the destructor has nothing to put back and
    // makes no request.
    EXPECT_EQ(realtime_requests_skipped(), skipped + 1);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    // Rules out the two real-time policies instead of asking for SCHED_OTHER, because the test's
    // own thread may run under another ordinary policy.
    EXPECT_FALSE(policy == SCHED_FIFO || policy == SCHED_RR);
}

TEST_F(SystemTuningTest, AffinityOnTheSystem) {
    cpu_set_t allowed;
    // Starts from what this process may use; in a container or under taskset processor 0 need not
    // be among them.
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    std::vector<int> usable;
    for (int cpu : cpus_of(allowed))
        if (cpu < 32) usable.push_back(cpu);
    ASSERT_FALSE(usable.empty());

    ParkedThread thread(false);
    bool state = false;
    // The first usable processor, because a fixed number could be one the system refuses.
    CpuAffinitySetting one{usable[0], 0};
    ASSERT_EQ(apply_cpu_affinity_setting(thread.handle(), &one, &state), 0);
    cpu_set_t now;
    ASSERT_EQ(pthread_getaffinity_np(thread.handle(), sizeof now, &now), 0);
    EXPECT_EQ(cpus_of(now), std::vector<int>{usable[0]});

    CpuAffinitySetting all{kAffinityAllCores, 0};
    // Takes effect because the call before it set `state`. The thread gets back each usable
    // processor below 32.
    ASSERT_EQ(apply_cpu_affinity_setting(thread.handle(), &all, &state), 0);
    ASSERT_EQ(pthread_getaffinity_np(thread.handle(), sizeof now, &now), 0);
    EXPECT_EQ(cpus_of(now), usable);

    kvtest::CaptureStderr err;
    // Processor 40 is past the 32-bit mask, so the mask comes out as 0 and the system refuses the
    // empty set with EINVAL. Both calls return the error, but the message is printed once.
    CpuAffinitySetting core40{40, 0};
    EXPECT_EQ(apply_cpu_affinity_setting(thread.handle(), &core40, &state), EINVAL);
    EXPECT_EQ(apply_cpu_affinity_setting(thread.handle(), &core40, &state), EINVAL);
    char expected[80];
    std::snprintf(expected, sizeof expected, "Setting CPU affinity failed, mask 0x0, error 0x%x.\n", EINVAL);
    EXPECT_EQ(err.take(), expected);
}

TEST_F(SystemTuningTest, SmallStackThreads) {
    struct Case {
        size_t minimum;
        size_t expected;  // 0: the system's default stack
        std::string text;
    };
    // Where the C library's own least stack is 128 KiB (aarch64, built for
    // 64 KiB pages as well), the search ends there at the latest, and 128 KiB
    // is the size that passes without a warning.
    pthread_attr_t probe;
    pthread_attr_init(&probe);
    // Setting the size fails where it is below the C library's minimum, so this tells whether 64
    // KiB stacks exist here at all.
    const bool small_stacks = pthread_attr_setstacksize(&probe, 65536) == 0;
    pthread_attr_destroy(&probe);
    // A minimum of 80000 ends at 81920, the next size the search tries, not at the minimum itself.
    // 524288 is the largest size that still succeeds; one byte more and the thread runs on the
    // default stack, with a different warning. 131072 passes without a warning.
    const Case cases[] = {
        {0, 65536, ""},
        {81920, 81920, "Warning: using stack size 81920 instead of 65536\n"},
        {80000, 81920, "Warning: using stack size 81920 instead of 65536\n"},
        {131072, 131072, ""},
        {524288, 524288, "Warning: using stack size 524288 instead of 65536\n"},
        {524289, 0, "Warning: Failed to create small stack thread.\n"},
    };
    for (Case c : cases) {
        // Taken by value above so that it can be replaced. Where 64 KiB is refused, each case
        // expected below 128 KiB ends at 128 KiB without text; the larger ones and the
        // default-stack case stay as they are.
        if (!small_stacks && c.expected != 0 && c.expected < 131072) c = {c.minimum, 131072, ""};
        SCOPED_TRACE(c.minimum);
        set_minimum_stack_size_for_tests(c.minimum);
        // Written by the new thread and read by this one.
        std::atomic<size_t> seen{0};
        KV_Thread thread(0, "small stack", [&] {
            pthread_attr_t attr;
            size_t size = 0;
            // Asks the running thread for the stack it really has, not for what was requested. The
            // attributes filled in here have to be destroyed again.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            seen = size;
        }, false, false, false);
        kvtest::CaptureStderr err;
        // Both Start and Stop lie inside the capture, so the text covers the whole life of the
        // thread.
        ASSERT_EQ(thread.Start(), 0);
        thread.Stop();
        // On a busy machine the new thread may report that it waits for its
        // creator; that note is not part of what this case checks.
        std::string text = err.take();
        const std::string waiting = "Waiting for thread small stack to be created\n";
        // Removes each copy of the note, searching from the start again after each removal, until
        // none is left. The remaining text must then match exactly.
        for (size_t at; (at = text.find(waiting)) != std::string::npos;) text.erase(at, waiting.size());
        EXPECT_EQ(text, c.text);
        if (c.expected != 0) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
            // The sanitizers' thread creation raises small stacks to their own minimum.
            EXPECT_GE(seen.load(), c.expected);
#else
            EXPECT_EQ(seen.load(), c.expected);
#endif
        } else {
            // The default stack has no fixed size to compare with, but it has to be larger than
            // the largest small stack.
            EXPECT_GT(seen.load(), 524288u);
        }
    }
    // This fixture's TearDown does not clear the minimum, so it is cleared here; otherwise it
    // would act on threads started by later tests.
    set_minimum_stack_size_for_tests(0);
}

}  // namespace
