// Hand-off between the codec's threads: every Notify lets exactly one Wait
// return with a count taken; once stopped, every Wait returns at once without
// taking one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nimbrel {

class CountedCondition {
public:
    CountedCondition() = default;
    CountedCondition(const CountedCondition&) = delete;
    CountedCondition& operator=(const CountedCondition&) = delete;

    // Adds one to the count and wakes the waiter.
    void Notify();
    // Blocks until the count is positive (then takes one) or the condition is
    // stopped (then the count is left alone).
    void Wait();
    // Sets the stop flag, wakes every waiter and clears the count.
    void Stop();

    int32_t count();
    bool stopped();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int32_t count_ = 0;
    bool waiting_ = false;
    bool stop_ = false;
};

}  // namespace nimbrel
