// A channel thread for the benchmarks: sleeps on a condition variable between
// jobs and runs each posted job's share for channel 1 (bench/ may not include
// the tests' support folder, which has the same helper).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dsp/core/channel_jobs.h"

class BenchThreadJobs final : public ChannelJobs {
public:
    BenchThreadJobs() : thread_([this] { Run(); }) {}
    ~BenchThreadJobs() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void PostJob(int32_t, ChannelWork work, void* user) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            work_ = work;
            user_ = user;
            posted_ = true;
            done_ = false;
        }
        cv_.notify_all();
    }
    void WaitJob() override {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return done_; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return posted_ || stop_; });
            if (stop_) return;
            posted_ = false;
            ChannelWork w = work_;
            void* u = user_;
            lock.unlock();
            w(u, 1);
            lock.lock();
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    ChannelWork work_ = nullptr;
    void* user_ = nullptr;
    bool posted_ = false, done_ = false, stop_ = false;
    std::thread thread_;
};
