// The codec's thread hand-off and its sliding rings.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "codec/counted_condition.h"
#include "codec/sliding_buffer.h"
#include "codec/codec_test_support.h"

using namespace nimbrel;

// Checks CountedCondition, where Notify adds a count and Wait takes one, and SlidingBuffer, where
// Write appends and Read or Take removes from the front. The condition tests join their waiting
// thread before looking at the count. The ring tests write rising values, so what comes back shows
// which elements were kept and in what order.
TEST(CountedCondition, EachNotifyReleasesExactlyOneWait) {
    CountedCondition condition;
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        for (int i = 0; i < 3; ++i) {
            condition.Wait();
            woken.fetch_add(1);
        }
    });
    for (int i = 0; i < 3; ++i) condition.Notify();
    waiter.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(condition.count(), 0);
}

TEST(CountedCondition, StopReleasesWaitersAndKeepsReleasingWithoutTakingCounts) {
    CountedCondition condition;
    std::thread waiter([&] { condition.Wait(); });
    // Stop may run before or after the waiter reaches Wait; the join returns in both orders
    // because the stopped state lasts.
    condition.Stop();
    waiter.join();
    EXPECT_TRUE(condition.stopped());
    // Stopped: a Wait returns at once, and a later Notify's count is not taken.
    condition.Wait();
    // Raises the count to 1. A running condition would give it to the first Wait below and block
    // in the second.
    condition.Notify();
    condition.Wait();
    condition.Wait();
    EXPECT_EQ(condition.count(), 1);
}

namespace {
std::vector<float> ramp(size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}
}  // namespace

TEST(SlidingBuffer, ReadMovesAtMostOneBlockAndKeepsTheRest) {
    codec_test::LoggedContext logged;
    auto ring = std::make_unique<SlidingBuffer<float, 16384>>(&logged.context, "Test.Ring");
    // Read takes no length, so the target must hold a whole block of kSlidingReadLimit elements.
    std::vector<float> out(kSlidingReadLimit, -1.0f);
    // Nothing waiting: nothing read, nothing logged.
    EXPECT_EQ(ring->Read(out.data()), 0u);
    // Element i holds i + 1, so the first block of 8192 ends in 8192.0 and the remaining 10000 -
    // 8192 = 1808 end in 10000.0.
    const std::vector<float> in = ramp(10000, 1.0f);
    ASSERT_EQ(ring->Write(in.data(), in.size()), 10000u);
    EXPECT_EQ(ring->Read(out.data()), 8192u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[8191], 8192.0f);
    EXPECT_EQ(ring->available(), 1808u);
    EXPECT_EQ(ring->Read(out.data()), 1808u);
    EXPECT_EQ(out[1807], 10000.0f);
    EXPECT_TRUE(logged.lines().empty());
}

TEST(SlidingBuffer, ElementsCrossTheRingEndInOrder) {
    SlidingBuffer<float, 1024> ring(nullptr, "Test.Small");
    std::vector<float> out(kSlidingReadLimit);
    const std::vector<float> first = ramp(1000, 0.0f);
    ring.Write(first.data(), first.size());
    // Emptying the ring makes room: with the 1000 still waiting, only 24 more elements would fit.
    ring.Read(out.data());
    // The next 600 elements wrap: 24 at the end, 576 from the start.
    const std::vector<float> second = ramp(600, 5000.0f);
    ASSERT_EQ(ring.Write(second.data(), second.size()), 600u);
    ASSERT_EQ(ring.Read(out.data()), 600u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 600), second);
}

TEST(SlidingBuffer, AFullRingDropsWhatDoesNotFitAndSaysSo) {
    codec_test::LoggedContext logged;
    SlidingBuffer<float, 1024> ring(&logged.context, "Test.Full");
    const std::vector<float> in = ramp(1500, 0.0f);
    EXPECT_EQ(ring.Write(in.data(), in.size()), 1024u);
    std::vector<float> out(kSlidingReadLimit);
    ASSERT_EQ(ring.Read(out.data()), 1024u);
    // The oldest elements are kept, the excess is what is lost.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1023], 1023.0f);
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Buffer too full: cannot write 1500 samples @ Test.Full (writing 1024)\n");
    EXPECT_EQ(lines[0].level, NimbrelLogger::kLevelError);
}

TEST(SlidingBuffer, TakeMovesOnlyWhatIsThere) {
    SlidingBuffer<int, 8> ring(nullptr, "Test.Take");
    const int in[5] = {1, 2, 3, 4, 5};
    ring.Write(in, 5);
    int out[8] = {};
    EXPECT_EQ(ring.Take(out, 3), 3u);
    // Asks for 7 with 5 - 3 = 2 left; writing at out + 3 joins the two parts, so the value 5 lands
    // in out[4].
    EXPECT_EQ(ring.Take(out + 3, 7), 2u);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(ring.available(), 0u);
}
