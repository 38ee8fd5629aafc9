// KV_Thread: the thread base class of the engine, the RDS encoder, the
// settings model and the web server.
//
// A thread has a name, a body, an optional exception handler, and a stop that
// asks politely (stop flag), wakes the body (Wake) and joins it. Owners use it
// in this order: construct; Start; WaitStartupAndSetPriority with the thread's
// priority code; ApplyAffinity where the thread has an affinity setting; at the
// end Stop and destroy. Stop must not be called from the thread itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "runtime/thread_tuning.h"

// While silent, a thread that has to wait for its creator to store its handle
// does not print the note that it waits: for a run asked to print nothing
// (the wait itself is no error).
void silence_thread_start_notes(bool silent);

class KV_Thread {
public:
    static constexpr int kNameSize = 64;  // at most 63 characters and a zero

    using Body = std::function<void()>;
    using ExceptionHandler = std::function<bool()>;

    // The default exception handler: the exception counts as handled.
    static bool DefaultExceptionHandler() { return true; }

    KV_Thread(int32_t join_mode, const char* name, Body body, bool restart_on_exception, bool allow_nice,
              bool normal_stack);

    // Nice levels are always allowed in this form.
    template <typename Handler>
        requires std::is_invocable_r_v<bool, Handler&>
    KV_Thread(int32_t join_mode, const char* name, Body body, bool restart_on_exception, bool normal_stack,
              Handler&& exception_handler)
        : KV_Thread(join_mode, name, std::move(body), restart_on_exception, true, normal_stack) {
        this->exception_handler = ExceptionHandler(std::forward<Handler>(exception_handler));
    }

    virtual ~KV_Thread();

    KV_Thread(const KV_Thread&) = delete;
    KV_Thread& operator=(const KV_Thread&) = delete;

    // Unblocks a body that waits; the default does nothing.
    virtual void Wake();
    // Called by Stop after the thread was joined or cancelled; clears the handle
    // and the started flag.
    virtual void OnStopped();

    // Creates the system thread; returns 0 or the system's error code (the
    // object then stays without a handle).
    int Start();
    // Entry of every thread; the argument is the KV_Thread.
    static void* StartRoutine(void* thread);
    // Waits for the thread's registration when nice levels are allowed, then
    // applies the packed priority code and sets the started flag.
    void WaitStartupAndSetPriority(int32_t priority_code);
    // Applies the attached CPU-affinity setting (the label names the caller in
    // diagnostics and is not used otherwise).
    void ApplyAffinity(const char* label = nullptr);
    // Sets the stop flag, wakes the body, joins the thread by the join mode and
    // calls OnStopped.
    void Stop();

    bool StopRequested() const { return stop.load(std::memory_order_acquire); }
    void SetActivity(const char* text) { activity.store(text, std::memory_order_release); }
    const char* Activity() const { return activity.load(std::memory_order_acquire); }

    Body body;
    ExceptionHandler exception_handler;
    int32_t join_mode;          // 1: poll, then cancel; other: blocking join
    bool restart_on_exception;  // run the body again after a handled exception
    bool allow_nice;            // register in the thread registry at start
    bool normal_stack;          // true: system default stack; false: small stack
    std::atomic<const char*> activity;  // what the thread does now; never freed
    std::atomic<pthread_t> handle{pthread_t{}};  // zero while no thread exists
    char name[kNameSize];
    const CpuAffinitySetting* affinity_setting = nullptr;
    bool affinity_state = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> body_finished{true};
    std::atomic<bool> started{false};
    std::atomic<int32_t> restarts{0};

private:
    void Join();
    void RunBody();

    // Set by the start routine as it ends (also when it is cancelled).
    std::atomic<bool> routine_ended_{false};
};

// The stack a thread started with the normal stack asks for (the system's
// default attributes), in bytes; 0 when the system does not say.
size_t default_thread_stack_bytes();

