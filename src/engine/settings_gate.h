// The road of a settings change into the running audio side.
//
// The store pass of the pages writes the processing settings record, the
// parameter set's thread and framing choices and its output gain. The audio
// entry and the blocks in processing read all of these without a lock, so a
// store that comes from another thread (the web server, a preset load) must
// not run beside them. The gate gives the store a point where the audio side
// stands still:
//   - the audio entry brackets each of its frame calls with EnterAudio and
//     LeaveAudio (an atomic store and load each way while no write waits);
//   - BeginWrite raises the write flag, waits until the audio entry has left
//     its frame call and then until every block handed out has left its block
//     body (the drain given by the frame work), and holds the next frame call
//     at its EnterAudio until EndWrite.
// What the store wrote is then seen by the next frame call and by every block
// handed out after it (the write flag's release and acquire), and what the
// blocks read before is done before the store writes (their block-end flags'
// release, read with acquire by the drain). A browser change thus reaches the
// audio at the next frame call: the derivation of the block switches sees the
// moved store sequence there and the next block takes the new values.
//
// Writers are taken one at a time and the gate is re-entrant on the writing
// thread (the store pass's follow-ups store again). A write from inside a
// frame call (the audio thread itself) does not wait for the audio side.
//
// While it holds the gate, the writer runs at the audio entry's priority (the
// lowest real-time one, where the system allows it) and gets its own back at
// EndWrite: the audio side stands still for as long as the write runs, and a
// writer from the web server (nice 10) that lost its processor to ordinary
// work beside the program held every real-time output with it - on a busy
// machine a preset load stopped the audio for seconds, filled the input
// buffer and put the stream and RDS out of step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/thread_tuning.h"

class SettingsGate {
public:
    // Waits until every block handed out has left its block body (or the
    // frame work gave up on one that no longer moves).
    using DrainBlocks = void (*)(void* user);

    SettingsGate() = default;
    SettingsGate(const SettingsGate&) = delete;
    SettingsGate& operator=(const SettingsGate&) = delete;

    // The frame work whose blocks a write waits for (null: none; set while no
    // frame call and no write runs).
    void SetDrain(DrainBlocks drain, void* user) {
        drain_ = drain;
        drain_user_ = user;
    }

    // The audio entry's frame call: waits while a write is running.
    void EnterAudio();
    void LeaveAudio();

    // The writer side.
    void BeginWrite();
    void EndWrite();

    // Writes that had to wait for the audio side (diagnostics and tests).
    uint64_t waited_writes() const { return waited_writes_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::recursive_mutex writers_;                // one writer at a time
    int32_t write_depth_ = 0;                     // under writers_
    std::atomic<uint8_t> writing_{0};             // a write waits or runs
    std::atomic<uint8_t> audio_inside_{0};        // a frame call runs
    std::atomic<std::thread::id> audio_thread_{};  // the thread of the running frame call
    std::atomic<uint64_t> waited_writes_{0};
    std::optional<AudioThreadPriority> writer_priority_;  // under writers_, outermost write only
    DrainBlocks drain_ = nullptr;
    void* drain_user_ = nullptr;
};

// Holds the audio side for one write (null gate: nothing).
class SettingsWrite {
public:
    explicit SettingsWrite(SettingsGate* gate) : gate_(gate) {
        if (gate_) gate_->BeginWrite();
    }
    ~SettingsWrite() {
        if (gate_) gate_->EndWrite();
    }
    SettingsWrite(const SettingsWrite&) = delete;
    SettingsWrite& operator=(const SettingsWrite&) = delete;

private:
    SettingsGate* gate_;
};
