#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/load_history.h"

namespace {

struct Ratios {
    float steady;
    float long_span;
};

Ratios read(const LoadHistory& h) {
    Ratios r{-1.0f, -1.0f};
    h.Read(&r.steady, &r.long_span);
    return r;
}

// Records `blocks` blocks of `seconds` each, busy for `load` of the time.
void record_load(LoadHistory& h, int blocks, double seconds, double load) {
    for (int k = 0; k < blocks; ++k) h.Record(seconds * load, seconds * (1.0 - load));
}

TEST(LoadHistory, EmptyHistoryGivesOneHalf) {
    LoadHistory h;
    Ratios r = read(h);
    EXPECT_FLOAT_EQ(r.steady, 0.5f);
    EXPECT_FLOAT_EQ(r.long_span, 0.5f);
}

// The processing thread measures in seconds; the reader's step is one second.
// Both must agree, or every figure collapses to (busy + 1) / (busy + idle + 2).
TEST(LoadHistory, SecondsRecordedGiveTheTrueRatio) {
    LoadHistory h;
    record_load(h, 256, 0.040, 0.25);  // 10.24 s of history
    Ratios r = read(h);
    EXPECT_NEAR(r.long_span, 0.25f, 1e-4);
    EXPECT_NEAR(r.steady, 0.25f, 1e-4);
}

TEST(LoadHistory, EvenLoadSteadyEqualsLongSpan) {
    LoadHistory h;
    record_load(h, 40, 0.25, 0.6);
    Ratios r = read(h);
    EXPECT_NEAR(r.long_span, 0.6f, 1e-4);
    EXPECT_FLOAT_EQ(r.steady, r.long_span);
}

TEST(LoadHistory, StepChangeGivesNewestStepUntilEvenAgain) {
    LoadHistory h;
    record_load(h, 20, 0.5, 0.25);
    record_load(h, 2, 0.5, 0.9);  // the newest second is at 90 %
    Ratios r = read(h);
    EXPECT_NEAR(r.steady, 0.9f, 1e-3);
    // Five seconds back: one at 0.9 and four at 0.25.
    EXPECT_NEAR(r.long_span, (0.9f + 4 * 0.25f) / 5.0f, 1e-3);

    record_load(h, 20, 0.5, 0.9);  // ten further seconds at 90 %
    r = read(h);
    EXPECT_NEAR(r.long_span, 0.9f, 1e-3);
    EXPECT_FLOAT_EQ(r.steady, r.long_span);
}

// A newest step within its tolerance keeps the steady figure at the long span;
// one outside it switches to the newest step.
TEST(LoadHistory, NewestStepToleranceBand) {
    struct Case {
        float newest;
        bool steady_is_long_span;
    };
    const Case cases[] = {{0.27f, true}, {0.23f, true}, {0.32f, false}, {0.18f, false}};
    for (const Case& c : cases) {
        LoadHistory h;
        record_load(h, 20, 0.5, 0.25);
        record_load(h, 2, 0.5, c.newest);
        Ratios r = read(h);
        if (c.steady_is_long_span) {
            EXPECT_FLOAT_EQ(r.steady, r.long_span) << c.newest;
        } else {
            EXPECT_NEAR(r.steady, c.newest, 1e-3) << c.newest;
        }
    }
}

TEST(LoadHistory, EmptyEntriesDoNotEndTheWalk) {
    LoadHistory with_gaps;
    LoadHistory plain;
    for (int k = 0; k < 30; ++k) {
        double load = k < 25 ? 0.2 : 0.7;
        with_gaps.Record(0.5 * load, 0.5 * (1.0 - load));
        with_gaps.Record(0.0, 0.0);
        plain.Record(0.5 * load, 0.5 * (1.0 - load));
    }
    Ratios a = read(with_gaps);
    Ratios b = read(plain);
    EXPECT_FLOAT_EQ(a.steady, b.steady);
    EXPECT_FLOAT_EQ(a.long_span, b.long_span);
}

TEST(LoadHistory, HistoryShorterThanOneStepGivesOverallRatio) {
    LoadHistory h;
    record_load(h, 3, 0.2, 0.25);  // 0.6 s in all
    Ratios r = read(h);
    EXPECT_NEAR(r.long_span, 0.25f, 1e-6);
    EXPECT_FLOAT_EQ(r.steady, r.long_span);
}

TEST(LoadHistory, NegativeTimesAreNotRecordedAndIndexWraps) {
    LoadHistory h;
    h.Record(-0.1, 0.5);
    h.Record(0.1, -0.5);
    EXPECT_EQ(h.index.load(), 0);
    record_load(h, 300, 0.01, 0.5);
    EXPECT_EQ(h.index.load(), 300 - 256);
    Ratios r = read(h);
    EXPECT_NEAR(r.long_span, 0.5f, 1e-4);
}

// The processing thread records while the audio entry reads (ThreadSanitizer
// checks the sharing). Every figure a reader sees lies between the empty
// history's 0.5 and the recorded load, and the final figures are those of the
// same records made on one thread.
TEST(LoadHistory, RecordAndReadOnTwoThreads) {
    constexpr double kLoad = 0.3;
    constexpr int kBlocks = 20000;  // the index wraps many times
    LoadHistory shared;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        record_load(shared, kBlocks, 0.01, kLoad);
        done.store(true, std::memory_order_release);
    });
    int reads = 0;
    int out_of_range = 0;
    while (!done.load(std::memory_order_acquire) || reads == 0) {
        Ratios r = read(shared);
        if (!(r.long_span >= kLoad - 1e-4 && r.long_span <= 0.5f) ||
            !(r.steady >= kLoad - 1e-4 && r.steady <= 0.5f))
            ++out_of_range;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(out_of_range, 0) << "of " << reads << " reads";

    LoadHistory alone;
    record_load(alone, kBlocks, 0.01, kLoad);
    Ratios a = read(shared);
    Ratios b = read(alone);
    EXPECT_EQ(shared.index.load(), alone.index.load());
    EXPECT_FLOAT_EQ(a.steady, b.steady);
    EXPECT_FLOAT_EQ(a.long_span, b.long_span);
    EXPECT_NEAR(a.long_span, kLoad, 1e-4);
}

}  // namespace
