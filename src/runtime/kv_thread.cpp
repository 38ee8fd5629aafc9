#include "runtime/kv_thread.h"

#include <cxxabi.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "runtime/assert_handler.h"
#include "runtime/timed_locks.h"

namespace {

const char kNotClosedText[] =
    "Thread didn't close in the normal way - could be caused because it's called from a DLL unload routine";

// How long Join waits for a cancelled thread to finish unwinding before it lets
// the thread go (detached) so that its resources are not kept forever.
constexpr int64_t kCancelWaitMs = 1000;

bool is_set(pthread_t h) { return !pthread_equal(h, pthread_t{}); }

void disable_cancel() {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
}

void enable_cancel() {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
}

std::atomic<bool> g_start_notes_silent{false};

}  // namespace

void silence_thread_start_notes(bool silent) { g_start_notes_silent.store(silent, std::memory_order_relaxed); }

KV_Thread::KV_Thread(int32_t join_mode_, const char* name_, Body body_, bool restart_on_exception_, bool allow_nice_,
                     bool normal_stack_)
    : body(std::move(body_)),
      exception_handler(&KV_Thread::DefaultExceptionHandler),
      join_mode(join_mode_),
      restart_on_exception(restart_on_exception_),
      allow_nice(allow_nice_),
      normal_stack(normal_stack_) {
    std::memset(name, 0, sizeof name);
    if (name_) std::strncpy(name, name_, kNameSize - 1);
    activity.store(name, std::memory_order_relaxed);
}

KV_Thread::~KV_Thread() {
    if (is_set(handle.load(std::memory_order_acquire))) {
        stop.store(true, std::memory_order_release);
        Join();
    }
    handle.store(pthread_t{}, std::memory_order_release);
    started.store(false, std::memory_order_release);
}

void KV_Thread::Wake() {}

void KV_Thread::OnStopped() {
    handle.store(pthread_t{}, std::memory_order_release);
    started.store(false, std::memory_order_release);
}

int KV_Thread::Start() {
    stop.store(false, std::memory_order_release);
    body_finished.store(false, std::memory_order_release);
    routine_ended_.store(false, std::memory_order_release);
    pthread_t created{};
    const int rc = normal_stack ? pthread_create(&created, nullptr, &KV_Thread::StartRoutine, this)
                                : create_small_stack_thread(&created, this);
    if (rc == 0) handle.store(created, std::memory_order_release);
    return rc;
}

void* KV_Thread::StartRoutine(void* arg) {
    KV_Thread* t = static_cast<KV_Thread*>(arg);

    // Cancellation (the last resort of Join) may only hit the body, never the
    // bookkeeping around it, which takes the registry and last-error locks.
    disable_cancel();

    // Runs as the routine ends, also while a cancellation unwinds it.
    struct EndMark {
        KV_Thread* t;
        ~EndMark() {
            if (t->allow_nice) LinuxThreadForget();
            t->routine_ended_.store(true, std::memory_order_release);
        }
    } end_mark{t};

    // The creator stores the handle after the thread may already run (as a
    // rule within microseconds); after 10 ms of waiting the wait is noted.
    const auto handle_there = [t] {
        return is_set(t->handle.load(std::memory_order_acquire)) || t->stop.load(std::memory_order_acquire);
    };
    if (!wait_for_thread_start(handle_there, 10000)) {
        if (!g_start_notes_silent.load(std::memory_order_relaxed)) {
            // Standard error: standard output may be the audio stream of a pipe.
            std::fprintf(stderr, "Waiting for thread %s to be created\n", t->name);
        }
        while (!handle_there()) usleep(1000);
    }

    if (t->allow_nice) LinuxThreadAllowNice();
    t->RunBody();
    return nullptr;
}

// Catching the forced unwind of a cancellation binds a reference to an
// exception object that does not exist; the undefined-behaviour sanitizer
// reports that binding although nothing reads through it.
__attribute__((no_sanitize("undefined"))) void KV_Thread::RunBody() {
    for (;;) {
        try {
            enable_cancel();
            body();  // an empty body throws std::bad_function_call
            disable_cancel();
            body_finished.store(true, std::memory_order_release);
            return;
        } catch (const std::exception&) {
            disable_cancel();
            set_last_error_text(Activity());
            const bool handled = exception_handler ? exception_handler() : DefaultExceptionHandler();
            if (!handled) {
                // Count the error, keeping whatever text the handler left.
                count_error();
            }
            if (!restart_on_exception || stop.load(std::memory_order_acquire)) return;
            restarts.fetch_add(1, std::memory_order_relaxed);
        } catch (abi::__forced_unwind&) {
            throw;  // cancellation must unwind the whole thread
        } catch (...) {
            disable_cancel();
            std::fprintf(stderr, "Warning: Unhandleable exception encountered.\n");
            return;  // the body is not run again
        }
    }
}

void KV_Thread::WaitStartupAndSetPriority(int32_t priority_code) {
    const pthread_t h = handle.load(std::memory_order_acquire);
    if (!is_set(h)) return;
    if (allow_nice) {
        bool found = false;
        wait_for_thread_start(
            [&] {
                found = LinuxThreadIsRegistered(h);
                return found || routine_ended_.load(std::memory_order_acquire);
            },
            1000000);
        if (!found && !routine_ended_.load(std::memory_order_acquire))
            std::fprintf(stderr,
                         "Error: Wait for thread startup timed out (after 1 second), setting nice levels might "
                         "fail.\n");
    }
    // A thread that already ended has nothing left to tune.
    if (!routine_ended_.load(std::memory_order_acquire)) LinuxThreadSetPriority(h, priority_code);
    started.store(true, std::memory_order_release);
}

void KV_Thread::ApplyAffinity(const char* /*label*/) {
    const pthread_t h = handle.load(std::memory_order_acquire);
    if (!is_set(h) || !affinity_setting) return;
    apply_cpu_affinity_setting(h, affinity_setting, &affinity_state);
}

void KV_Thread::Stop() {
    stop.store(true, std::memory_order_release);
    Wake();
    if (is_set(handle.load(std::memory_order_acquire))) Join();
    OnStopped();
}

void KV_Thread::Join() {
    const pthread_t h = handle.load(std::memory_order_acquire);
    if (join_mode != 1) {
        pthread_join(h, nullptr);
        return;
    }

    bool joined = false;
    thread_try_join(h, &joined);
    if (joined) return;

    // A body that still runs gets 27 attempts (about 0.5 s); a thread whose body
    // returned gets up to 201 (about 4 s).
    int counter = 0;
    do {
        counter += 10;
        if (!body_finished.load(std::memory_order_acquire) && counter < 1750) counter = 1750;
        thread_try_join(h, &joined);
    } while (!joined && counter <= 1999);

    if (counter <= 1999) return;
    record_error(kNotClosedText);
    if (joined) return;

    pthread_cancel(h);
    // Wait, within a limit, for the cancelled body to unwind, so that the thread
    // no longer uses this object when it is restarted or destroyed; a thread
    // that does not reach a cancellation point in time is let go.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec deadline = deadline_after_ms(now, kCancelWaitMs);
    if (pthread_timedjoin_np(h, nullptr, &deadline) != 0) pthread_detach(h);
}

size_t default_thread_stack_bytes() {
    size_t bytes = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
    }
    return bytes;
}
