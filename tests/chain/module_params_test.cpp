// The mailbox that carries a module's record from the control side to the
// processing threads: a reader gets the defaults before the first record, the
// last record published after it, and never a record torn between two
// publications while the writer keeps publishing.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "chain/module_params.h"

namespace module_params_test {

namespace {

// Every field holds the same number: a torn record shows as unequal fields.
struct Numbered {
    int32_t a = 7;
    float b = 7.0f;
    uint8_t c = 7;
    int32_t d[5] = {7, 7, 7, 7, 7};
};

Numbered numbered(int32_t k) {
    Numbered r;
    r.a = k;
    r.b = static_cast<float>(k);
    r.c = static_cast<uint8_t>(k);
    for (int32_t& v : r.d) v = k;
    return r;
}

bool whole(const Numbered& r) {
    bool same = r.b == static_cast<float>(r.a) && r.c == static_cast<uint8_t>(r.a);
    for (int32_t v : r.d) same = same && v == r.a;
    return same;
}

TEST(ParamsMailbox, DefaultsFirstThenTheLastRecordWithItsSwitch) {
    ParamsMailbox<Numbered> box;
    EXPECT_EQ(box.On(), 0);
    EXPECT_EQ(box.Take().a, 7);
    box.Publish(1, numbered(3));
    box.Publish(1, numbered(4));
    EXPECT_EQ(box.On(), 1);
    EXPECT_EQ(box.Take().a, 4);
    EXPECT_TRUE(whole(box.Take()));
    box.Publish(0, numbered(5));
    EXPECT_EQ(box.On(), 0);
    EXPECT_EQ(box.Take().a, 5);
}

TEST(ParamsMailbox, ReadersNeverSeeATornRecord) {
    ParamsMailbox<Numbered> box;
    std::atomic<bool> done{false};
    std::atomic<int32_t> torn{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            int32_t last = 0;
            while (!done.load(std::memory_order_acquire)) {
                const Numbered got = box.Take();
                if (!whole(got)) torn.fetch_add(1);
                if (got.a != 7 && got.a < last) backwards.fetch_add(1);
                if (got.a != 7) last = got.a;
            }
        });
    for (int32_t k = 8; k < 200000; k++) box.Publish(1, numbered(k));
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(box.Take().a, 199999);
}

// Puts the calling thread on `cpu` at real-time priority `priority`: false
// when the system does not allow it.
bool run_on(int cpu, int priority) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) return false;
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// A processing thread that wakes on the processor of a control side it
// outranks, while that side is half-way through a publication: the reader
// gets the last whole record at once. A reader that waited for the write to
// end would never return (the writer cannot run); the watchdog then stops the
// writer and takes the reader's priority back, so the test fails instead of
// hanging.
TEST(ParamsMailbox, AReaderThatPreemptsTheWriterMidWriteStillGetsAWholeRecord) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs a processor for the watchdog besides the shared one";
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) cpu++;

    ParamsMailbox<Numbered> box;
    std::atomic<int32_t> ready{0};
    std::atomic<bool> refused{false}, stop{false}, done{false};
    std::atomic<int32_t> takes{0};
    std::thread writer([&] {
        if (!run_on(cpu, 1)) refused.store(true);
        ready.fetch_add(1);
        for (int32_t k = 8; !stop.load(std::memory_order_relaxed); k++) box.Publish(1, numbered(k));
    });
    std::thread reader([&] {
        if (!run_on(cpu, 2)) refused.store(true);
        ready.fetch_add(1);
        // Each wake-up preempts the writer wherever it stands.
        for (int32_t i = 0; i < 2000; i++) {
            const timespec pause{0, 30'000 + 7'000 * (i % 5)};
            nanosleep(&pause, nullptr);
            if (!whole(box.Take())) ADD_FAILURE() << "torn record";
            takes.fetch_add(1, std::memory_order_relaxed);
        }
        done.store(true);
    });
    while (ready.load() < 2) std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && !refused.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool finished = done.load();
    stop.store(true);
    if (!finished) {
        sched_param param{};
        pthread_setschedparam(reader.native_handle(), SCHED_OTHER, &param);
    }
    reader.join();
    writer.join();
    if (refused.load()) GTEST_SKIP() << "real-time priorities are not allowed here";
    EXPECT_TRUE(finished) << "the reader waited 20 s on a half-written record after " << takes.load() << " takes";
}

// A record of the size of a multiband compressor's, whose size is not a
// multiple of the mailbox's word (the last bytes go in a part word).
struct Large {
    int32_t a[8400] = {};
    uint8_t tail[3] = {};
};
static_assert(sizeof(Large) % 8 != 0);

void number(Large& r, int32_t k) {
    for (int32_t& v : r.a) v = k;
    for (uint8_t& t : r.tail) t = static_cast<uint8_t>(k);
}

bool whole(const Large& r, int32_t& k) {
    k = r.a[0];
    for (int32_t v : r.a)
        if (v != k) return false;
    for (uint8_t t : r.tail)
        if (t != static_cast<uint8_t>(k)) return false;
    return true;
}

// The large form: the defaults first, then the last draft published (its
// last part word too), and never a record torn between two publications
// while the control side keeps building and publishing drafts.
TEST(LargeParamsMailbox, ReadersGetTheLastWholeDraft) {
    auto box = std::make_unique<LargeParamsMailbox<Large>>();
    auto got = std::make_unique<Large>();
    int32_t k = -1;
    box->TakeInto(*got);
    EXPECT_TRUE(whole(*got, k));
    EXPECT_EQ(k, 0);
    EXPECT_EQ(box->On(), 0);
    number(box->Draft(), 5);
    box->PublishDraft(1);
    number(box->Draft(), 6);  // a draft not published yet is not seen
    box->TakeInto(*got);
    EXPECT_TRUE(whole(*got, k));
    EXPECT_EQ(k, 5);
    EXPECT_EQ(box->On(), 1);

    std::atomic<bool> done{false};
    std::atomic<int32_t> torn{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            auto mine = std::make_unique<Large>();
            int32_t last = 0;
            while (!done.load(std::memory_order_acquire)) {
                int32_t v = 0;
                box->TakeInto(*mine);
                if (!whole(*mine, v)) torn.fetch_add(1);
                if (v < last) backwards.fetch_add(1);
                last = v;
            }
        });
    for (int32_t n = 8; n < 3000; n++) {
        number(box->Draft(), n);
        box->PublishDraft(1);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    box->TakeInto(*got);
    EXPECT_TRUE(whole(*got, k));
    EXPECT_EQ(k, 2999);
}

}  // namespace

}  // namespace module_params_test
