// The detector runs of one limiting pass of the multiplex-power controller
// (bs412_process.cpp) that either the pass or its channel thread may do.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/channel_jobs.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/fft_dynamics.h"
#include "runtime/spin_wait.h"

// One detector run: the detection of `detect` (when given; else the engine's
// last Measure holds it) and the gain pass from `in` into `out`. The engine
// keeps no transform in the FFT pair it attaches, so two threads may pass
// the same pair.
struct Bs412DetectorRun {
    FftDynamics* engine = nullptr;
    const FftBufferPair* ctx = nullptr;
    const BlockFormat* info = nullptr;
    const float* detect = nullptr;
    const float* in = nullptr;
    float* out = nullptr;
    int32_t count = 0;
    void operator()() const {
        if (detect)
            engine->Process(ctx, *info, detect, in, out, count, 0.0f, 0);
        else
            engine->ProcessMeasured(ctx, *info, in, out, count, 0.0f, 0);
    }
};

// The detector runs of one Limit that either thread may do, in the order
// Limit offers them: the LF limiter's detector of the weighted copy, the HF
// stage's plain detector and its emphasis detector's gain pass. While waits
// poll, Limit posts one channel job for all of them (else it keeps them all:
// see Limit), and the thread takes each run as soon as
// Limit has offered it (its inputs made, its engine set); Limit, when it
// needs a run's output, does the run itself unless the thread has claimed
// it. Each run is done exactly once, by one of the two, on the same inputs:
// the output does not depend on who did it. A run offered before the post is
// the thread's to take all the same, as long as Limit has not claimed it
// meanwhile. Limit withdraws what it will not offer once it knows, and
// waits for the job at its end (by then the thread is long done, so that wait
// does not sleep).
//
// Each run's state is one word of flags. A side that waits for the other
// (the thread for an offer, Limit for a run the thread claimed) polls it for
// a short while, as the other side is usually at work a few microseconds from
// there, and then sleeps on the word until the other side's change wakes it:
// an offer can be a whole limiter pass away, and a poll that long would keep
// a processor busy for nothing.
struct Bs412DetectorRuns {
    static constexpr int32_t kRuns = 3;
    static constexpr uint32_t kOffered = 1;  // inputs in place
    static constexpr uint32_t kTaken = 2;    // claimed by one side, or withdrawn
    static constexpr uint32_t kDone = 4;     // the thread's run is finished
    static constexpr int64_t kPollNs = 20'000;
    Bs412DetectorRun run[kRuns];
    std::atomic<uint32_t> state[kRuns] = {};
    ChannelJobs* jobs = nullptr;   // set while the job is posted

    Bs412DetectorRuns() = default;
    Bs412DetectorRuns(const Bs412DetectorRuns&) = delete;
    Bs412DetectorRuns& operator=(const Bs412DetectorRuns&) = delete;
    ~Bs412DetectorRuns() { Close(); }

    // Hands the runs not yet taken to the channel thread of `j` (null: all
    // run here); once per Limit.
    void Post(ChannelJobs* j) {
        if (jobs || !j) return;
        jobs = j;
        jobs->PostJob(Bs412Controller::kLimitJobCode, &Bs412DetectorRuns::Share, this);
    }
    // Run k, if not offered yet, will not be.
    void Withdraw(int32_t k) {
        if (state[k].load(std::memory_order_relaxed) & kOffered) return;
        Raise(k, kTaken);
    }
    void WithdrawRest() {
        for (int32_t k = 0; k < kRuns; k++) Withdraw(k);
    }
    // Withdraws the rest and waits until the thread is done.
    void Close() {
        if (!jobs) return;
        WithdrawRest();
        jobs->WaitJob();
        jobs = nullptr;
    }
    // Run k's inputs are in place.
    void Offer(int32_t k, const Bs412DetectorRun& r) {
        run[k] = r;
        Raise(k, kOffered);
    }
    // Run k's output: done here unless the thread claimed the run.
    void Finish(int32_t k) {
        if (!(state[k].fetch_or(kTaken, std::memory_order_acq_rel) & kTaken)) {
            run[k]();
            return;
        }
        WaitFor(k, kDone);
    }
    // The channel thread's share: every run in turn once offered, unless the
    // poster has it (or withdrew it).
    static void Share(void* user, int32_t) {
        Bs412DetectorRuns& d = *static_cast<Bs412DetectorRuns*>(user);
        for (int32_t k = 0; k < kRuns; k++) {
            d.WaitFor(k, kOffered | kTaken);
            // Claimed here only while not taken, that is, after the offer.
            if (d.state[k].fetch_or(kTaken, std::memory_order_acq_rel) & kTaken) continue;
            d.run[k]();
            d.Raise(k, kDone);
        }
    }

private:
    // Sets `flags` in run k's state and wakes the other side should it sleep
    // on it (a change nobody sleeps on costs no system call).
    void Raise(int32_t k, uint32_t flags) {
        state[k].fetch_or(flags, std::memory_order_acq_rel);
        state[k].notify_all();
    }
    // Returns once one of `flags` is set in run k's state.
    void WaitFor(int32_t k, uint32_t flags) {
        std::atomic<uint32_t>& word = state[k];
        if (spin_until([&] { return (word.load(std::memory_order_acquire) & flags) != 0; }, kPollNs)) return;
        for (;;) {
            const uint32_t now = word.load(std::memory_order_acquire);
            if (now & flags) return;
            word.wait(now, std::memory_order_acquire);
        }
    }
};
