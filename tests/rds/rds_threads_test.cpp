// The settings side changes the encoder while the processing side sends:
// every group on air is whole (no block error), and a receiver sees only
// complete texts: each PS it assembles is one of the templates set, never a
// mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rds/rds_encoder.h"
#include "support/rds_group_decoder.h"

namespace {

TEST(RdsThreads, SettersWhileSendingKeepGroupsWhole) {
    auto e = std::make_unique<RdsEncoder>();
    e->SetClockTimeEnabled(false);
    e->SetTextTemplate(0, "AAAAAAAA");
    e->SetEonEnabled(true);
    e->SetEonItemEnabled(0, true);
    e->SetEonPi(0, 0, 0xC201);
    std::atomic<bool> done{false}, started{false};
    std::thread settings([&] {
        for (int32_t k = 0; !done.load(); ++k) {
            started.store(true);
            e->SetTextTemplate(0, k % 2 ? "BBBBBBBB" : "AAAAAAAA");
            e->SetEonPs(0, 0, k % 2 ? "OTHER 22" : "OTHER 11");
            for (int32_t n = 0; n < 25; ++n) e->SetAf(n, k % 2 ? n + 1 : -1);
            e->SetPty(k % 32);
            char text[16];
            e->CurrentText(0, text, sizeof text, nullptr);
            std::this_thread::yield();
        }
    });
    while (!started.load()) std::this_thread::yield();
    // 400 groups at a time, until a receiver has had a whole PS (40 times at
    // most): the sender runs far faster than the air's pace here, and while
    // the settings side is held off its processor inside a setter (a busy
    // machine, an emulated one) it sends the previous group again for as
    // long as that lasts.
    std::vector<uint8_t> bits;
    rds_test::BitDecoder d;
    int64_t groups = 0;
    for (int32_t round = 0; round < 40 && (round == 0 || d.rx.ps_seen.empty()); ++round) {
        for (int32_t i = 0; i < 104 * 400; ++i) bits.push_back(static_cast<uint8_t>(e->NextGroupBit()));
        groups += 400;
        d = rds_test::BitDecoder{};
        d.Decode(bits);
    }
    done.store(true);
    settings.join();
    ASSERT_TRUE(d.synced);
    EXPECT_EQ(d.block_errors, 0);
    // The counters count what went on air, groups sent again while the
    // settings side held the encoder included.
    int64_t counted = 0;
    for (int32_t type = 0; type < 16; ++type) counted += e->GroupCounter(type, 0) + e->GroupCounter(type, 1);
    EXPECT_EQ(counted, groups);
    ASSERT_FALSE(d.rx.ps_seen.empty());
    for (const std::string& ps : d.rx.ps_seen) EXPECT_TRUE(ps == "AAAAAAAA" || ps == "BBBBBBBB") << ps;
    for (const auto& [pi, n] : d.rx.eon) {
        EXPECT_EQ(pi, 0xC201);
        EXPECT_TRUE(n.ps == "OTHER 11" || n.ps == "OTHER 22" || n.ps.find('\0') != std::string::npos) << n.ps;
    }
}

}  // namespace
