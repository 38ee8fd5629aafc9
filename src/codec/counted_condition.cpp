/*
 * One mutex guards the count and the stop flag, so a Notify that comes before its Wait stays in
 * the count and is not lost.
 */
#include "codec/counted_condition.h"

namespace nimbrel {

void CountedCondition::Notify() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    cv_.notify_all();
}

void CountedCondition::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (count_ > 0) {
            waiting_ = false;
            if (!stop_) --count_;
            return;
        }
        if (stop_) {
            waiting_ = false;
            return;
        }
        waiting_ = true;
        // Several waiters may wake for one count, and wake-ups can be spurious, so the loop tests
        // the state again.
        cv_.wait(lock);
    }
}

void CountedCondition::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cv_.notify_all();
        count_ = 0;
    }
}

int32_t CountedCondition::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool CountedCondition::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

}  // namespace nimbrel
