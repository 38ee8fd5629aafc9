// Test helpers for modules that split their work between the processing
// thread and a channel thread: a real channel thread behind the ChannelJobs
// interface, and a scratch pool that frees itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/core/channel_jobs.h"
#include "runtime/scratch_pool.h"

namespace kvtest {

// A channel thread: runs each posted job's share for channel 1 on its own
// std::thread, as the chain's channel thread does. `refuse` plays a channel
// thread that was stopped: a posted job is recorded but never run, and
// WaitJob returns at once. `on_poster` plays a chain that keeps channel 1's
// shares on the poster: SharesOnPoster() says so, and WaitJob runs the
// posted share on the caller.
class ThreadJobs final : public ChannelJobs {
public:
    // Room for the codes of many blocks, so that posting allocates nothing.
    explicit ThreadJobs(bool refuse_jobs = false) : refuse(refuse_jobs), thread_([this] { Run(); }) {
        codes.reserve(8192);
    }
    ~ThreadJobs() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void PostJob(int32_t code, ChannelWork work, void* user) override {
        if (before_post) before_post(code);
        {
            std::lock_guard<std::mutex> lock(m_);
            // Codes are kept while the reserved room lasts, so a long run never
            // allocates in PostJob.
            if (codes.size() < codes.capacity()) codes.push_back(code);
            posts++;
            if (refuse) return;
            if (on_poster) {
                held_work_ = work;
                held_user_ = user;
                return;
            }
            work_ = work;
            user_ = user;
            posted_ = true;
            done_ = false;
        }
        cv_.notify_all();
    }
    void WaitJob() override {
        if (on_poster && held_work_) {
            const ChannelWork w = held_work_;
            held_work_ = nullptr;
            w(held_user_, 1);
            runs++;
            return;
        }
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return done_ || refuse; });
    }
    bool SharesOnPoster() const override { return on_poster; }
    const bool refuse;
    bool on_poster = false;  // set before the first PostJob
    std::vector<int32_t> codes;  // read only after WaitJob
    int32_t posts = 0, runs = 0;  // read only after WaitJob
    std::function<void(int32_t)> before_post;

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
            runs++;
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    ChannelWork work_ = nullptr;
    void* user_ = nullptr;
    ChannelWork held_work_ = nullptr;  // the share WaitJob runs on the poster
    void* held_user_ = nullptr;
    bool posted_ = false, done_ = false, stop_ = false;
    std::thread thread_;
};

struct PoolHolder {
    ScratchPool* pool = create_scratch_pool();
    ~PoolHolder() { destroy_scratch_pool(pool); }
};

}  // namespace kvtest
