// KV_Thread: start race, restarts after exceptions, stop, join and cancel.
#include "runtime/kv_thread.h"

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
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/assert_handler.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The text that Stop leaves as the last error when it had to cancel a thread in join mode 1.
const char kNotClosedText[] =
    "Thread didn't close in the normal way - could be caused because it's called from a DLL unload routine";

// Captures what the process writes to standard output (fd 1) while it lives.
class CaptureStdout {
public:
    // Pending output is flushed first so that it still reaches the old target and not the capture.
    // saved_ keeps that target open for take(). The file's own descriptor can be closed because
    // descriptor 1 now refers to the same open file.
    CaptureStdout() {
        char tmpl[] = "/tmp/kvstdout_XXXXXX";
        const int fd = mkstemp(tmpl);
        // mkstemp writes the final name into tmpl, so the path is copied only after the call.
        path_ = tmpl;
        fflush(stdout);
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~CaptureStdout() { take(); }
    // Ends the capture on the first call and returns the text. Later calls, the destructor's
    // included, find saved_ at -1 and return the stored text again. The flush must come before
    // dup2, or buffered output would go to the restored target.
    std::string take() {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            text_ = kvtest::read_file(path_);
            unlink(path_.c_str());
        }
        return text_;
    }

private:
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// Polls about once a millisecond. The condition is tested before the clock, so it is tried at
// least once, and running out of time gives false instead of a test failure.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records the calls of the two virtual operations and unblocks its body in Wake.
class WakeableThread : public KV_Thread {
public:
    explicit WakeableThread(int32_t join_mode)
        : KV_Thread(join_mode, "Wakeable", {}, false, true, true) {
        // The body is assigned here because it uses mutex_ and cv_, which do not exist yet while
        // the base is constructed. The predicate keeps a Wake that arrives before the wait from
        // being lost.
        body = [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return woken_; });
        };
    }
    // Stop has to run in this destructor. In the base destructor the Wake override would no longer
    // be reached, and the mutex and condition variable would be gone while the body might still
    // wait on them.
    ~WakeableThread() override { Stop(); }
    void Wake() override {
        wake_calls.fetch_add(1);
        {
            // Setting the flag under the lock keeps it from changing between the body's test of
            // the flag and its going to sleep, where the notification would be missed.
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }
    void OnStopped() override {
        stopped_calls.fetch_add(1);
        KV_Thread::OnStopped();
    }
    std::atomic<int> wake_calls{0};
    std::atomic<int> stopped_calls{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

TEST(KvThread, ConstructionKeepsAtMost63CharactersOfTheName) {
    const std::string long_name(100, 'n');
    KV_Thread t(0, long_name.c_str(), [] {}, false, false, true);
    EXPECT_EQ(std::string(t.name), long_name.substr(0, 63));
    EXPECT_EQ(t.Activity(), t.name);
    // A new object counts as finished although nothing ran: the flag is false only from a start
    // until a body returns normally.
    EXPECT_TRUE(t.body_finished.load());
    EXPECT_FALSE(t.started.load());
    EXPECT_FALSE(t.stop.load());
    EXPECT_EQ(t.restarts.load(), 0);

    // The type of the last argument picks the constructor: a bool sets allow_nice, a callable
    // becomes the exception handler.
    KV_Thread short_name(1, "Model AutoSave", [] {}, true, false, [] { return false; });
    EXPECT_STREQ(short_name.name, "Model AutoSave");
    EXPECT_TRUE(short_name.allow_nice) << "the form with a handler always allows nice levels";
    EXPECT_TRUE(short_name.restart_on_exception);
    EXPECT_FALSE(short_name.normal_stack);
    EXPECT_EQ(short_name.join_mode, 1);
    EXPECT_FALSE(short_name.exception_handler());
}

TEST(KvThread, StartRunsTheBodyAndCanStartAgainAfterStop) {
    std::atomic<int> runs{0};
    for (bool normal_stack : {true, false}) {
        SCOPED_TRACE(normal_stack);
        WakeableThread t(0);
        t.normal_stack = normal_stack;
        // The body is copied first because the new one replaces it in t.body and still has to call
        // it.
        auto inner = t.body;
        t.body = [&, inner] {
            runs.fetch_add(1);
            inner();
        };
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(t.Start(), 0);
            EXPECT_NE(t.handle.load(), pthread_t{});
            EXPECT_FALSE(t.body_finished.load());
            // Stop returns with the handle cleared and started reset, which is what lets the
            // second round start the same object again. Two stack kinds with two rounds each make
            // the 4 runs checked at the end.
            t.Stop();
            EXPECT_TRUE(t.body_finished.load());
            EXPECT_EQ(t.handle.load(), pthread_t{});
            EXPECT_FALSE(t.started.load());
        }
        EXPECT_EQ(t.wake_calls.load(), 2);
        EXPECT_EQ(t.stopped_calls.load(), 2);
    }
    EXPECT_EQ(runs.load(), 4);
}

// With no thread to join, Stop still sets the flag and calls Wake and OnStopped once each, and it
// records no error.
TEST(KvThread, StopOnANeverStartedObjectCallsOnStopped) {
    WakeableThread t(1);
    const int32_t errors = error_counter();
    t.Stop();
    EXPECT_EQ(t.stopped_calls.load(), 1);
    EXPECT_EQ(t.wake_calls.load(), 1);
    EXPECT_TRUE(t.stop.load());
    EXPECT_EQ(error_counter(), errors);
}

TEST(KvThread, StopRequestedBeforeTheHandleIsStoredStillRunsTheBody) {
    std::atomic<int> runs{0};
    std::atomic<bool> saw_stop{false};
    KV_Thread t(0, "Early stop", {}, false, false, false);
    t.body = [&] {
        runs.fetch_add(1);
        saw_stop = t.StopRequested();
    };
    // Start is bypassed, so the test prepares the flags by hand. body_finished begins as false so
    // that true at the end proves the thread set it.
    t.stop = true;
    t.body_finished = false;
    pthread_t raw{};
    CaptureStdout out;
    ASSERT_EQ(create_small_stack_thread(&raw, &t), 0);  // the handle is never stored in the object
    // The object never learns of this thread, so the test joins it through its own handle. A
    // requested stop ends the wait for the handle without a message, yet the body still runs and
    // can see the request.
    ASSERT_EQ(pthread_join(raw, nullptr), 0);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(saw_stop.load());
    EXPECT_TRUE(t.body_finished.load());
    EXPECT_EQ(t.handle.load(), pthread_t{});
}

TEST(KvThread, ThreadWaitsForItsHandleAndSaysSoOnce) {
    std::atomic<bool> handle_seen{false};
    KV_Thread t(0, "Slow creator", {}, false, false, true);
    t.body = [&] { handle_seen = t.handle.load() != pthread_t{}; };
    t.body_finished = false;
    CaptureStdout out;
    kvtest::CaptureStderr err;
    pthread_t raw{};
    // Calling the start routine directly leaves the handle empty, as if the creator were slow to
    // store it.
    ASSERT_EQ(pthread_create(&raw, nullptr, &KV_Thread::StartRoutine, &t), 0);
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(t.body_finished.load());
    // Storing the handle releases the waiting thread. The body then sees it, and Stop has
    // something to join.
    t.handle = raw;
    t.Stop();
    // Never on standard output, which may carry the audio of a pipe.
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(err.take(), "Waiting for thread Slow creator to be created\n");
    EXPECT_TRUE(handle_seen.load());
    EXPECT_TRUE(t.body_finished.load());
}

TEST(KvThread, BodyThatThrowsOnceIsRestarted) {
    std::atomic<int> runs{0};
    KV_Thread t(0, "Restarting", {}, true, false, true);
    // The body refers to t, so it is assigned once t exists. fetch_add returns the old value, so
    // only the first run finds 0 and throws.
    t.body = [&] {
        if (runs.fetch_add(1) == 0) {
            t.SetActivity("Restarting STEP A");
            throw std::runtime_error("first run fails");
        }
        t.SetActivity("Restarting STEP B");
    };
    const int32_t errors = error_counter();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(wait_for([&] { return t.body_finished.load(); }));
    t.Stop();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(t.restarts.load(), 1);
    const LastError e = last_error();
    // The error text is the activity at the moment of the throw. The second run moves on to STEP B
    // but ends normally and so leaves the text as it was.
    EXPECT_EQ(e.text, "Restarting STEP A");
    EXPECT_EQ(e.count, errors) << "the default handler counts nothing";
}

TEST(KvThread, ExceptionHandlerDecidesWhetherTheErrorCounts) {
    struct Case {
        bool restart;
        bool handled;
        bool stop_first;  // the body throws only after a stop was requested
        int runs;
    };
    // In the third case the first run throws, the handler declines, the error counts once, and a
    // restart gives a second run that finishes: 2 runs, 1 restart. In the second case the handler
    // accepts, so the text is recorded but the counter stays.
    const Case cases[] = {
        {false, false, false, 1},
        {false, true, false, 1},
        {true, false, false, 2},
        {true, false, true, 1},  // no restart once a stop was requested
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.restart << c.handled << c.stop_first);
        std::atomic<int> runs{0};
        std::atomic<int> handler_calls{0};
        KV_Thread t(0, "Handled", {}, c.restart, false, [&] {
            handler_calls.fetch_add(1);
            return c.handled;
        });
        t.body = [&] {
            // Holding the throw back until a stop is requested makes the order certain, so the
            // missing restart is due to the stop and not to timing.
            if (c.stop_first) wait_for([&] { return t.StopRequested(); });
            if (runs.fetch_add(1) == 0) throw std::logic_error("fails");
        };
        const int32_t errors = error_counter();
        set_last_error_text("");
        ASSERT_EQ(t.Start(), 0);
        if (!c.stop_first) {
            // Stop must not come before the restart, or the case that expects 2 runs could end
            // with 1.
            ASSERT_TRUE(wait_for([&] { return runs.load() == c.runs; }));
        }
        t.Stop();
        EXPECT_EQ(runs.load(), c.runs);
        EXPECT_EQ(handler_calls.load(), 1);
        EXPECT_EQ(t.restarts.load(), c.runs - 1);
        // Only a run that returns normally sets the flag, which here happens just in the case with
        // a second run.
        EXPECT_EQ(t.body_finished.load(), c.runs == 2);
        const LastError e = last_error();
        // The body names no activity of its own, so the thread's name is recorded.
        EXPECT_EQ(e.text, "Handled");
        EXPECT_EQ(e.count, errors + (c.handled ? 0 : 1));
    }
}

// Running without a body takes the exception path: the handler is asked once, the name becomes the
// error text and body_finished stays false.
TEST(KvThread, EmptyBodyCountsAsAThrowingBody) {
    std::atomic<int> handler_calls{0};
    KV_Thread t(0, "No body", {}, false, false, [&] {
        handler_calls.fetch_add(1);
        return true;
    });
    set_last_error_text("");
    ASSERT_EQ(t.Start(), 0);
    t.Stop();
    EXPECT_EQ(handler_calls.load(), 1);
    EXPECT_FALSE(t.body_finished.load());
    EXPECT_EQ(last_error().text, "No body");
}

TEST(KvThread, NonStandardExceptionEndsTheThread) {
    std::atomic<int> runs{0};
    std::atomic<int> handler_calls{0};
    KV_Thread t(0, "Odd throw", {}, true, true, [&] {
        handler_calls.fetch_add(1);
        return true;
    });
    t.body = [&] {
        runs.fetch_add(1);
        // An int is not a std::exception. It gets a warning only: the handler is not asked and
        // there is no restart, although this thread was built with restarts on.
        throw 42;
    };
    kvtest::CaptureStderr err;
    ASSERT_EQ(t.Start(), 0);
    t.Stop();
    // A creator slowed down by the machine's load adds its "Waiting for thread"
    // line first; the warning is what this case is about.
    std::string text = err.take();
    const std::string waiting = "Waiting for thread Odd throw to be created\n";
    // rfind with position 0 matches only at the very start, so the line is removed only where it
    // leads the text.
    if (text.rfind(waiting, 0) == 0) text.erase(0, waiting.size());
    EXPECT_EQ(text, "Warning: Unhandleable exception encountered.\n");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(handler_calls.load(), 0);
    EXPECT_FALSE(t.body_finished.load());
}

TEST(KvThread, JoinModeOneCancelsABodyThatIgnoresStop) {
    std::atomic<bool> cooperate{false};
    std::atomic<int> runs{0};
    std::atomic<int> unwound{0};
    // Its destructor runs when the body's stack is unwound, which shows that cancelling the thread
    // also destroys the body's locals.
    struct Unwound {
        std::atomic<int>* count;
        ~Unwound() { count->fetch_add(1); }
    };
    WakeableThread t(1);
    t.body = [&] {
        runs.fetch_add(1);
        Unwound mark{&unwound};
        while (!cooperate.load()) usleep(1000);  // never looks at the stop flag
    };
    ASSERT_EQ(t.Start(), 0);
    // The body must be running before Stop is called. It then sits in usleep, a cancellation
    // point, so the cancel request can take effect.
    ASSERT_TRUE(wait_for([&] { return runs.load() == 1; }));

    const int32_t errors = error_counter();
    const auto t0 = std::chrono::steady_clock::now();
    t.Stop();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Stop gives the body at least half a second to end by itself before cancelling it.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 3000ms) << "a running body is not given the long wait";
    const LastError e = last_error();
    EXPECT_EQ(e.count, errors + 1);
    EXPECT_EQ(e.text, kNotClosedText);
    EXPECT_EQ(unwound.load(), 1) << "the cancelled body has unwound before Stop returns";
    EXPECT_EQ(t.handle.load(), pthread_t{});
    EXPECT_FALSE(t.started.load());
    EXPECT_EQ(t.stopped_calls.load(), 1);

    // The object stays usable: a cooperating body joins normally.
    cooperate = true;
    // With cooperate set the body leaves its loop at once, so this Stop joins and the error count
    // stays at the one from the cancelled run.
    ASSERT_EQ(t.Start(), 0);
    t.Stop();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(error_counter(), errors + 1);
}

// Ends the thread slowly after its body has returned.
struct SlowThreadEnd {
    // Stays null in threads that do not ask for a slow end, and the destructor then returns at
    // once.
    std::atomic<int>* ended = nullptr;
    ~SlowThreadEnd() {
        if (!ended) return;
        std::this_thread::sleep_for(1000ms);
        ended->fetch_add(1);
    }
};
// Built in a thread on first use there and destroyed when that thread exits, so the delay falls
// after the body has returned.
thread_local SlowThreadEnd t_slow_end;

TEST(KvThread, JoinModeOneWaitsLongerForAThreadWhoseBodyReturned) {
    std::atomic<int> ended{0};
    KV_Thread t(1, "Slow end", [&] { t_slow_end.ended = &ended; }, false, false, true);
    ASSERT_EQ(t.Start(), 0);
    // Stop chooses its patience by this flag, so the body must have returned first. The thread
    // then needs another 1000 ms to end, longer than the half second after which a running body is
    // cancelled.
    ASSERT_TRUE(wait_for([&] { return t.body_finished.load(); }));
    const int32_t errors = error_counter();
    t.Stop();
    EXPECT_EQ(ended.load(), 1) << "joined, not cancelled";
    EXPECT_EQ(error_counter(), errors);
    EXPECT_EQ(t.handle.load(), pthread_t{});
}

// Leaving the inner scope runs the destructor, which has to request the stop and join. left is
// declared outside because the body writes it during that join.
TEST(KvThread, DestructorStopsARunningThread) {
    std::atomic<bool> left{false};
    {
        KV_Thread t(0, "Polling body", {}, false, false, true);
        t.body = [&] {
            while (!t.StopRequested()) usleep(1000);
            left = true;
        };
        ASSERT_EQ(t.Start(), 0);
    }
    EXPECT_TRUE(left.load());
}

TEST(KvThread, WaitStartupAndSetPriorityAppliesTheCode) {
    set_scheduling_ops(nullptr);
    std::atomic<int> tid{0};
    KV_Thread t(0, "Nice ten", {}, false, true, false);
    t.body = [&] {
        // getpriority needs the kernel's thread id, not the pthread_t, and only the thread itself
        // can ask for it this way.
        tid = static_cast<int>(syscall(SYS_gettid));
        while (!t.StopRequested()) usleep(1000);
    };

    t.WaitStartupAndSetPriority(kPrioNice10);  // no thread yet: nothing happens
    EXPECT_FALSE(t.started.load());

    ASSERT_EQ(t.Start(), 0);
    kvtest::CaptureStderr err;
    t.WaitStartupAndSetPriority(kPrioNice10);
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(t.started.load());
    EXPECT_TRUE(LinuxThreadIsRegistered(t.handle.load()));
    ASSERT_TRUE(wait_for([&] { return tid.load() != 0; }));
    errno = 0;
    // A program started under `nice -n 15` keeps its lower priority.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())), std::max(10, getpriority(PRIO_PROCESS, 0)));

    // Real-time codes are asked for but, in tests, never applied.
    t.WaitStartupAndSetPriority(kPrioCollectThread);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(t.handle.load(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);

    // Copied before Stop clears it, since the registry is asked about this handle afterwards.
    const pthread_t handle = t.handle.load();
    t.Stop();
    EXPECT_FALSE(t.started.load());
    EXPECT_FALSE(LinuxThreadIsRegistered(handle)) << "an ended thread leaves the registry";
}

TEST(KvThread, WaitStartupReturnsAtOnceForAThreadThatAlreadyEnded) {
    KV_Thread t(0, "Short", [] {}, false, true, true);
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(wait_for([&] { return t.body_finished.load(); }));
    // body_finished is set while the thread is still on its way out, so a short pause lets it end.
    // The call below must then notice that nothing is left to wait for.
    std::this_thread::sleep_for(20ms);
    kvtest::CaptureStderr err;
    const auto t0 = std::chrono::steady_clock::now();
    t.WaitStartupAndSetPriority(kPrioNice10);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(t.started.load());
    t.Stop();
}

TEST(KvThread, ApplyAffinityUsesTheAttachedSetting) {
    set_scheduling_ops(nullptr);
    cpu_set_t allowed;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    int first = -1;
    // The process may be barred from CPU 0, for example in a container, so the test pins to the
    // first CPU it is allowed to use.
    for (int cpu = 0; cpu < 32 && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) first = cpu;
    ASSERT_GE(first, 0);

    KV_Thread t(0, "Pinned", {}, false, false, true);
    t.body = [&] {
        while (!t.StopRequested()) usleep(1000);
    };
    CpuAffinitySetting setting{first, 0};
    t.ApplyAffinity();  // no thread, no setting: nothing
    ASSERT_EQ(t.Start(), 0);
    t.ApplyAffinity();  // no setting attached: nothing
    EXPECT_FALSE(t.affinity_state);
    t.affinity_setting = &setting;
    t.ApplyAffinity("test");
    EXPECT_TRUE(t.affinity_state);
    cpu_set_t now;
    ASSERT_EQ(pthread_getaffinity_np(t.handle.load(), sizeof now, &now), 0);
    // One CPU in the mask, and that one being the chosen CPU, together fix the whole mask.
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(first, &now));
    t.Stop();
}

}  // namespace
