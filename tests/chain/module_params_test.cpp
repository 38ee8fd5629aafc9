// The mailbox that carries a module's record from the control side to the
// processing threads: a reader gets the defaults before the first record, the
// last record published after it, and never a record torn between two
// publications while the writer keeps publishing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

}  // namespace

}  // namespace module_params_test
