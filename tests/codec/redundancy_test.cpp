// Redundancy packets: a receiver of our own rebuilds lost data packets from
// any k of the k + m blocks of a group, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <functional>
#include <numeric>
#include <set>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_test_support.h"
#include "codec/galois.h"
#include "codec/redundancy_decoder.h"
#include "codec/redundancy_encoder.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace redundancy_test {

using namespace nimbrel;
using codec_test::LoggedContext;

namespace {

struct Sent {
    std::vector<uint8_t> bytes;
    int64_t stamp;
    int32_t priority;
};

// A data packet as packet encoding sends it: version byte, flags byte with
// bit 7 (redundancy) and the extension bits 2 and 3 clear, then anything.
std::vector<uint8_t> data_packet(std::mt19937& random, size_t length) {
    std::vector<uint8_t> p(length);
    for (uint8_t& v : p) v = uint8_t(random());
    p[0] = 3;
    p[1] &= 0x73;
    return p;
}

struct Group {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Sent> redundancy;
};

// Runs k packets of the given lengths through an encoder set to groups of k
// with m redundancy packets.
Group run_group(NimbrelContext& context, int k, int m, const std::vector<size_t>& lengths, uint32_t seed) {
    std::mt19937 random(seed);
    Group group;
    context.redundancy_interval = k;
    context.redundancy_count = m;
    RedundancyEncoder encoder(&context, [&](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
        group.redundancy.push_back({std::vector<uint8_t>(p, p + n), stamp, priority});
    });
    EXPECT_TRUE(encoder.ready());
    for (int i = 0; i < k; ++i) {
        group.packets.push_back(data_packet(random, lengths[i % lengths.size()]));
        encoder.AddPacket(group.packets.back().data(), group.packets.back().size(), 1000u + 2040u * i, 2040);
    }
    return group;
}

size_t block_size(const Group& g) {
    size_t longest = 0;
    for (const auto& p : g.packets) longest = std::max(longest, p.size());
    return std::min<size_t>((longest + 7) / 8 * 8, 2048);
}

// Drops the blocks in `lost` (indices over data then recovery blocks), rebuilds
// and compares with the packets sent. Returns false when the receiver reports
// the group as lost.
bool restore(const Group& g, int k, int m, const std::vector<int>& lost) {
    const size_t b = block_size(g);
    std::vector<std::optional<std::vector<uint8_t>>> blocks(k + m);
    for (int i = 0; i < k; ++i) blocks[i] = codec_test::extend_packet(g.packets[i], b);
    for (int r = 0; r < m; ++r)
        blocks[k + r] = std::vector<uint8_t>(g.redundancy[r].bytes.begin() + kRedundancyHeaderBytes,
                                             g.redundancy[r].bytes.end());
    for (int i : lost) blocks[i].reset();
    std::vector<std::vector<uint8_t>> data;
    if (!codec_test::rebuild_data_blocks(k, m, b, blocks, &data)) return false;
    for (int i : lost) {
        if (i >= k) continue;
        EXPECT_EQ(codec_test::strip_extension(data[i]), g.packets[i]) << "data packet " << i;
    }
    return true;
}

void for_each_subset(int n, int size, std::vector<int>& current, int from, const std::function<void()>& f) {
    if (int(current.size()) == size) return f();
    for (int i = from; i < n; ++i) {
        current.push_back(i);
        for_each_subset(n, size, current, i + 1, f);
        current.pop_back();
    }
}

}  // namespace

TEST(CauchyPoints, RowOneKeepsItsLeadingCoefficientsAndAllPointsDiffer) {
    const uint8_t lead[5][8] = {{0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2},
                                {0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53},
                                {0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51},
                                {0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65},
                                {0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9}};
    for (int m = 2; m <= 6; ++m) {
        const std::vector<uint8_t> row = codec_test::code_row(256 - m, m, 256 - m + 1);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(row[i], lead[m - 2][i]) << "m " << m << " column " << i;
    }
    for (int m = 7; m <= 254; ++m)
        EXPECT_EQ(codec_test::code_row(256 - m, m, 256 - m + 1)[0], 0x02) << "m " << m << " column 0";
    for (int m = 2; m <= 255; ++m) {
        uint8_t x[256], y[256];
        cauchy_points(m, x, y);
        std::set<int> points(x, x + m - 1);
        points.insert(y, y + 256 - m);
        EXPECT_EQ(points.size(), 255u) << "m " << m;
    }
}

TEST(Redundancy, EveryErasurePatternUpToFourLossesIsRestored) {
    NimbrelContext context;
    for (int k = 1; k <= 8; ++k) {
        for (int m = 1; m <= 4; ++m) {
            SCOPED_TRACE(testing::Message() << "k " << k << " m " << m);
            const Group g = run_group(context, k, m, {37, 120, 64, 9, 200}, uint32_t(k * 10 + m));
            ASSERT_EQ(int(g.redundancy.size()), m);
            std::vector<int> lost;
            for (int losses = 1; losses <= m; ++losses)
                for_each_subset(k + m, losses, lost, 0, [&] { ASSERT_TRUE(restore(g, k, m, lost)); });
            // One loss more than the group can bear is reported as a loss.
            for_each_subset(k + m, std::min(m + 1, k + m), lost, 0, [&] {
                if (int(lost.size()) == m + 1) {
                    EXPECT_FALSE(restore(g, k, m, lost));
                }
            });
        }
    }
}

// With 5 and 6 recovery blocks the code of the first eight data blocks is
// fixed by the leading coefficients: every pattern of up to m losses there.
TEST(Redundancy, EveryErasurePatternOfEightBlocksWithFiveOrSixRecoveryBlocks) {
    NimbrelContext context;
    for (int m = 5; m <= 6; ++m) {
        SCOPED_TRACE(m);
        const int k = 8;
        const Group g = run_group(context, k, m, {24, 40}, uint32_t(m));
        ASSERT_EQ(int(g.redundancy.size()), m);
        std::vector<int> lost;
        for (int losses = 1; losses <= m; ++losses)
            for_each_subset(k + m, losses, lost, 0, [&] { ASSERT_TRUE(restore(g, k, m, lost)); });
    }
}

TEST(Redundancy, LargeGroupsAreRestoredFromRandomErasures) {
    struct Case {
        int k, m;
    };
    NimbrelContext context;
    std::mt19937 random(7);
    for (const Case c : {Case{200, 56}, Case{20, 7}, Case{40, 12}, Case{120, 100}, Case{250, 6}}) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " m " << c.m);
        const Group g = run_group(context, c.k, c.m, {64, 17, 40, 63}, uint32_t(c.k + c.m));
        ASSERT_EQ(int(g.redundancy.size()), c.m);
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<int> order(c.k + c.m);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), random);
            // Trial 0 loses m blocks all among the data packets when it can.
            if (trial == 0) std::sort(order.begin(), order.end());
            const std::vector<int> lost(order.begin(), order.begin() + c.m);
            ASSERT_TRUE(restore(g, c.k, c.m, lost));
        }
    }
}

TEST(Redundancy, PacketsCarryTheGroupHeaderAndGoOutAtPriorityZero) {
    NimbrelContext context;
    context.stream_version = 2;
    const Group g = run_group(context, 64, 4, {100}, 3);
    ASSERT_EQ(g.redundancy.size(), 4u);
    const Sent& p = g.redundancy[2];
    EXPECT_EQ(p.stamp, -1);
    EXPECT_EQ(p.priority, 0);
    ASSERT_EQ(p.bytes.size(), kRedundancyHeaderBytes + 104u);
    std::vector<uint8_t> expected(kRedundancyHeaderBytes);
    BitWriter w(expected.data());
    w.Put(2, 8);
    w.Put(1, 1);
    w.Put(1000, 32);  // the first packet's sample clock
    w.Put(2040, 16);
    w.Put(2, 8);
    w.Put(64, 8);
    w.Put(4, 8);
    w.Put(0, 7);
    EXPECT_EQ(std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + kRedundancyHeaderBytes), expected);
}

TEST(Redundancy, ShortPacketsAreExtendedWithTheirMarks) {
    NimbrelContext context;
    // k = 1: every block is a copy of the extended packet.
    Group single = run_group(context, 1, 2, {45}, 1);
    ASSERT_EQ(single.redundancy.size(), 2u);
    std::vector<uint8_t> copy(single.redundancy[1].bytes.begin() + kRedundancyHeaderBytes,
                              single.redundancy[1].bytes.end());
    ASSERT_EQ(copy.size(), 48u);
    EXPECT_EQ(copy[47], 3);
    EXPECT_EQ(copy[1], single.packets[0][1] | 0x04);
    EXPECT_EQ(codec_test::strip_extension(copy), single.packets[0]);

    // Lengths 600 (b, no mark), 300 (d = 300, two-byte mark) and 345 (d = 255).
    const Group g = run_group(context, 3, 3, {600, 300, 345}, 2);
    std::vector<std::optional<std::vector<uint8_t>>> blocks(6);
    for (int r = 0; r < 3; ++r)
        blocks[3 + r] = std::vector<uint8_t>(g.redundancy[r].bytes.begin() + kRedundancyHeaderBytes,
                                             g.redundancy[r].bytes.end());
    std::vector<std::vector<uint8_t>> data;
    ASSERT_TRUE(codec_test::rebuild_data_blocks(3, 3, 600, blocks, &data));
    EXPECT_EQ(data[0], g.packets[0]);
    EXPECT_EQ(data[1][1] & 0x0C, 0x08);
    EXPECT_EQ(data[1][598], 0x01);
    EXPECT_EQ(data[1][599], 0x2C);
    EXPECT_EQ(data[2][1] & 0x0C, 0x04);
    EXPECT_EQ(data[2][599], 0xFF);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(codec_test::strip_extension(data[i]), g.packets[i]);
}

TEST(Redundancy, GroupsBeyond256BlocksAreRefusedWithAStatusMessage) {
    struct Case {
        int interval, count;
        size_t stored;  // packets fed
    };
    for (const Case c : {Case{200, 57, 200}, Case{300, 4, 300}}) {
        SCOPED_TRACE(c.interval);
        LoggedContext logged;
        std::vector<Sent> sent;
        Group g = run_group(logged.context, c.interval, c.count, {50}, 9);
        EXPECT_TRUE(g.redundancy.empty());
        EXPECT_EQ(logged.context.messages[0].severity.load(), 1);
        EXPECT_STREQ(logged.context.messages[0].text, "Failed to generate data for redundant blocks");
        const auto lines = logged.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, "Failed to generate data for redundant blocks\n");
        EXPECT_EQ(lines[0].level, NimbrelLogger::kLevelWarning);
    }
}

TEST(Redundancy, OffKeepsNothingAndOversizedRecoveryPacketsAreDropped) {
    LoggedContext logged;
    EXPECT_TRUE(run_group(logged.context, 5, 0, {50}, 4).redundancy.empty());
    // b = 2,040: 11 + 2,040 bytes are above the packet limit.
    const Group g = run_group(logged.context, 2, 2, {2040}, 5);
    EXPECT_TRUE(g.redundancy.empty());
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Redundancy packet too large: 2051 bytes\n");
    EXPECT_EQ(lines[0].level, NimbrelLogger::kLevelError);
}

}  // namespace redundancy_test
