// The settings gate between a store and the audio side (see settings_gate.h).
#include "engine/settings_gate.h"

void SettingsGate::EnterAudio() {
    for (;;) {
        audio_inside_.store(1, std::memory_order_seq_cst);
        if (!writing_.load(std::memory_order_seq_cst)) break;
        // A write waits or runs: step back out of its way until it ends.
        std::unique_lock<std::mutex> lock(mutex_);
        audio_inside_.store(0, std::memory_order_seq_cst);
        changed_.notify_all();
        changed_.wait(lock, [this] { return writing_.load(std::memory_order_seq_cst) == 0; });
    }
    audio_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void SettingsGate::LeaveAudio() {
    audio_inside_.store(0, std::memory_order_seq_cst);
    // Either the writer sees the frame call gone or this sees the writer.
    if (writing_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

void SettingsGate::BeginWrite() {
    writers_.lock();
    if (write_depth_++ > 0) return;
    // A write from inside a frame call runs on the audio thread itself.
    const bool from_audio = audio_inside_.load(std::memory_order_seq_cst) &&
                            audio_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    if (!from_audio) writer_priority_.emplace();
    writing_.store(1, std::memory_order_seq_cst);
    if (!from_audio) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (audio_inside_.load(std::memory_order_seq_cst)) {
            waited_writes_.fetch_add(1, std::memory_order_relaxed);
            changed_.wait(lock, [this] { return audio_inside_.load(std::memory_order_seq_cst) == 0; });
        }
    }
    if (drain_) drain_(drain_user_);
}

void SettingsGate::EndWrite() {
    if (--write_depth_ == 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writing_.store(0, std::memory_order_seq_cst);
        }
        changed_.notify_all();
        writer_priority_.reset();
    }
    writers_.unlock();
}
