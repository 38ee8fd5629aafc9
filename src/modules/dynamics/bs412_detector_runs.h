// The detector runs of one limiting pass of the multiplex-power controller
// (bs412_process.cpp) that either the pass or its channel thread may do.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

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

// Waits until `ready()` holds. The other side is at work on the same Limit
// a few microseconds from there, so the wait polls; between polls it yields,
// should that side have lost its processor.
template <class Ready>
inline void bs412_poll_until(Ready&& ready) {
    while (!spin_until(ready, 20'000)) std::this_thread::yield();
}

// The detector runs of one Limit that either thread may do, in the order
// Limit offers them: the LF limiter's detector of the weighted copy, the HF
// stage's plain detector and its emphasis detector's gain pass. Limit posts
// one channel job for all of them, and the thread takes each run as soon as
// Limit has offered it (its inputs made, its engine set); Limit, when it
// needs a run's output, does the run itself unless the thread has claimed
// it. Each run is done exactly once, by one of the two, on the same inputs:
// the output does not depend on who did it. A run offered before the post is
// the poster's. Limit withdraws what it will not offer once it knows, and
// waits for the job at its end (by then the thread is long done, so that wait
// does not sleep).
struct Bs412DetectorRuns {
    static constexpr int32_t kRuns = 3;
    Bs412DetectorRun run[kRuns];
    std::atomic<uint8_t> offered[kRuns] = {};
    std::atomic<uint8_t> taken[kRuns] = {};
    std::atomic<uint8_t> done[kRuns] = {};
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
        if (!offered[k].load(std::memory_order_relaxed)) taken[k].store(1, std::memory_order_release);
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
        offered[k].store(1, std::memory_order_release);
    }
    // Run k's output: done here unless the thread claimed the run.
    void Finish(int32_t k) {
        if (!taken[k].exchange(1, std::memory_order_acq_rel)) {
            run[k]();
            return;
        }
        bs412_poll_until([&] { return done[k].load(std::memory_order_acquire) != 0; });
    }
    // The channel thread's share: every run in turn once offered, unless the
    // poster has it (or withdrew it).
    static void Share(void* user, int32_t) {
        Bs412DetectorRuns& d = *static_cast<Bs412DetectorRuns*>(user);
        for (int32_t k = 0; k < kRuns; k++) {
            bs412_poll_until([&] {
                return d.offered[k].load(std::memory_order_acquire) || d.taken[k].load(std::memory_order_acquire);
            });
            // Claimed here only while not taken, that is, after the offer.
            if (d.taken[k].exchange(1, std::memory_order_acq_rel)) continue;
            d.run[k]();
            d.done[k].store(1, std::memory_order_release);
        }
    }
};
