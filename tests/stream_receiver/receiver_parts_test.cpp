// The independent receiver's own pieces against the stream format's fixed
// values: the field, the recovery rows that the format fixes, the code tree's
// rules and the level rows' check values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream_receiver/channel_decoder.h"
#include "stream_receiver/field.h"
#include "stream_receiver/huffman_block.h"
#include "stream_receiver/stream_receiver.h"
#include "support/rds_group_decoder.h"

using namespace stream_rx;

namespace {

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace

TEST(ReceiverField, ProductsInverseAndTheBitMatrixForm) {
    EXPECT_EQ(gf_mul(2, 0x80), 0x87);
    for (int x = 1; x < 256; ++x) {
        EXPECT_EQ(gf_mul(uint8_t(x), gf_inverse(uint8_t(x))), 1) << x;
        EXPECT_EQ(gf_mul(uint8_t(x), 1), x);
    }
    // The slice form of a product composes like the field: (a (x) (b (x) u))
    // = (ab) (x) u, and it adds like it.
    std::vector<uint8_t> u(64);
    for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 37 + 11);
    for (uint8_t a : {uint8_t(3), uint8_t(0x51), uint8_t(0xe9)}) {
        for (uint8_t b : {uint8_t(2), uint8_t(0xc3), uint8_t(0x87)}) {
            std::vector<uint8_t> inner(64, 0), twice(64, 0), once(64, 0), sum(64, 0);
            gf_block_multiply_add(b, u.data(), inner.data(), 64);
            gf_block_multiply_add(a, inner.data(), twice.data(), 64);
            gf_block_multiply_add(gf_mul(a, b), u.data(), once.data(), 64);
            EXPECT_EQ(twice, once) << int(a) << " " << int(b);
            gf_block_multiply_add(a, u.data(), sum.data(), 64);
            gf_block_multiply_add(b, u.data(), sum.data(), 64);
            std::vector<uint8_t> direct(64, 0);
            gf_block_multiply_add(uint8_t(a ^ b), u.data(), direct.data(), 64);
            EXPECT_EQ(sum, direct);
        }
    }
    std::vector<uint8_t> one(64, 0);
    gf_block_multiply_add(1, u.data(), one.data(), 64);
    EXPECT_EQ(one, u);
}

TEST(ReceiverRecoveryRows, FixedEntriesAndInvertibleSubsets) {
    const uint8_t lead[5][8] = {
        {0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2}, {0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53},
        {0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51}, {0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65},
        {0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9}};
    for (int m = 2; m <= 6; ++m) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(recovery_element(m, 1, i), lead[m - 2][i]) << m << " " << i;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(recovery_element(m, 0, i), 1);
    }
    for (int m : {7, 16, 56}) EXPECT_EQ(recovery_element(m, 1, 0), 2) << m;
    // Any m rows over any m columns of a group of 64 with 4 recovery blocks
    // invert: the rows, the first, last and a middle choice of columns.
    for (const std::vector<int>& cols : {std::vector<int>{0, 1, 2, 3}, {60, 61, 62, 63}, {5, 17, 40, 63}}) {
        std::vector<uint8_t> a(16);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) a[size_t(4 * r + c)] = recovery_element(4, r, cols[size_t(c)]);
        }
        EXPECT_TRUE(gf_invert(a.data(), 4));
    }
}

TEST(ReceiverCodeTree, RulesOfTheBuild) {
    // Zeros only: the zero run and 0 take the two one-bit codes.
    HuffmanTree zeros;
    ASSERT_TRUE(zeros.Build({15}, 0, 320));
    EXPECT_EQ(zeros.CodeOf(0).size(), 1u);
    EXPECT_EQ(zeros.CodeOf(256).size(), 1u);
    EXPECT_NE(zeros.CodeOf(0), zeros.CodeOf(256));

    // b <= 191: magnitudes 0, 1, 2 alone, then groups of 2, 3, 5, 8, ...: a
    // count in group 3 (magnitudes 3-4) and group 4 (5-7) makes leaves for
    // exactly those magnitudes, +n before -n.
    HuffmanTree grouped;
    ASSERT_TRUE(grouped.Build({0, 0, 0, 4, 2}, 0, 100));
    const std::vector<int32_t> expected = {256, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7};
    EXPECT_EQ(grouped.leaves().symbols, expected);

    // A group of width 5 between empty neighbours: m = e / 2, start = end =
    // e - m; members start, start - sa, e - 2 sb, ... (b <= 191 puts group 5
    // at magnitudes 8-12).
    HuffmanTree five;
    ASSERT_TRUE(five.Build({0, 0, 0, 0, 0, 7, 0}, 0, 100));
    const uint32_t e = (7 * 1024 - 512) / 5, m = e / 2, start = e - m;
    const int32_t sa = (int32_t(start) - int32_t(e)) / 2, sb = (int32_t(e) - int32_t(start)) / 3;
    const std::vector<uint32_t> w = five.leaves().weights;
    ASSERT_EQ(w.size(), 11u);
    EXPECT_EQ(w[1], start);
    EXPECT_EQ(w[3], uint32_t(int32_t(start) - sa));
    EXPECT_EQ(w[5], uint32_t(int32_t(e) - 2 * sb));
    EXPECT_EQ(w[9], uint32_t(int32_t(e) - 4 * sb));

    // The last group (b <= 191: magnitudes 233 on, 144 wide) keeps its full
    // width in the weights though only 22 of its magnitudes exist: with
    // empty neighbours e = (3 * 1024 - 512) / 144 = 17, m = 8, and every
    // member below the half gets start = 9.
    HuffmanTree last;
    std::vector<uint32_t> q(13, 0);
    q[12] = 3;
    ASSERT_TRUE(last.Build(q, 0, 100));
    ASSERT_EQ(last.leaves().symbols.size(), 1u + 2u * 22u);
    EXPECT_EQ(last.leaves().symbols.back(), -254);
    for (size_t i = 1; i < last.leaves().weights.size(); ++i) EXPECT_EQ(last.leaves().weights[i], 9u) << i;

    // Equal weights: the earlier leaf leaves the list first. Leaves 256 (1),
    // +1 and -1 (512 each): 256 pairs with +1 (the earlier of the two), and
    // that node (513) with -1, which comes out first and becomes child 0.
    HuffmanTree tie;
    ASSERT_TRUE(tie.Build({0, 1}, 0, 100));
    EXPECT_EQ(tie.CodeOf(-1), "0");
    EXPECT_EQ(tie.CodeOf(256), "10");
    EXPECT_EQ(tie.CodeOf(1), "11");
}

TEST(ReceiverLevelRows, CheckValuesOfTheTable) {
    const LevelRow* rows = level_rows();
    const struct {
        int row, index;
        uint32_t bits;
    } cases[] = {{0, 4, 0x408851EC}, {0, 31, 0x4757417E}, {6, 590, 0x4437CA68}, {7, 4095, 0x477FF51D},
                 {4, 467, 0x46FFFDD7}, {4, 468, 0x4701FE16}, {5, 969, 0x472EB5F3}, {6, 2000, 0x475CFAAB},
                 {7, 2048, 0x4584CFBE}, {7, 3287, 0x46ADE208}, {7, 749, 0x443B4004}};
    for (const auto& c : cases) EXPECT_EQ(bits_of(rows[c.row].level[c.index]), c.bits) << c.row << " " << c.index;
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(rows[r].level[rows[r].linear], float(rows[r].linear));
        for (int i = 1; i < rows[r].count; ++i) EXPECT_GE(rows[r].level[i] - rows[r].level[i - 1], 1.0f);
    }
    EXPECT_EQ(fast_exp2f(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(fast_exp2f(-0.5f), 0.70710678f);
    EXPECT_FLOAT_EQ(fast_exp2f(1.5f), 2.0f * 1.41421356f);
}

// Any k of the k + m blocks of a group rebuild it: for a group of 64 with 4
// recovery blocks, every set of lost data blocks up to 4 against every set of
// as many recovery blocks gives an invertible system.
TEST(ReceiverRecoveryRows, EveryLossPatternOfAGroupOf64With4Inverts) {
    constexpr int k = 64, m = 4;
    int singular = 0, systems = 0;
    std::vector<int> cols;
    auto check = [&](const std::vector<int>& rows) {
        const int d = int(rows.size());
        std::vector<uint8_t> a(size_t(d * d));
        for (int r = 0; r < d; ++r) {
            for (int c = 0; c < d; ++c) a[size_t(r * d + c)] = recovery_element(m, rows[size_t(r)], cols[size_t(c)]);
        }
        ++systems;
        if (!gf_invert(a.data(), d)) ++singular;
    };
    auto columns = [&](auto& self, int from, int d, const std::vector<int>& rows) -> void {
        if (int(cols.size()) == d) {
            check(rows);
            return;
        }
        for (int c = from; c < k; ++c) {
            cols.push_back(c);
            self(self, c + 1, d, rows);
            cols.pop_back();
        }
    };
    for (int mask = 1; mask < (1 << m); ++mask) {
        std::vector<int> rows;
        for (int r = 0; r < m; ++r) {
            if (mask & (1 << r)) rows.push_back(r);
        }
        columns(columns, 0, int(rows.size()), rows);
    }
    EXPECT_EQ(singular, 0) << "of " << systems << " systems";
}

namespace {

// 60 groups of 0A (PI 5A21, PS "SLIPTEST") as bits, each block with its
// check word and offset.
std::vector<uint8_t> rds_bits() {
    auto block = [](uint16_t data, uint32_t offset, std::vector<uint8_t>& out) {
        uint32_t rem = uint32_t(data) << 10;
        for (int b = 25; b >= 10; --b)
            if (rem & (1u << b)) rem ^= 0x5B9u << (b - 10);
        const uint32_t word = (uint32_t(data) << 10) | ((rem & 0x3FF) ^ offset);
        for (int b = 25; b >= 0; --b) out.push_back(uint8_t((word >> b) & 1));
    };
    const char* ps = "SLIPTEST";
    std::vector<uint8_t> bits;
    for (int g = 0; g < 60; ++g) {
        const int seg = g & 3;
        block(0x5A21, rds_test::kA, bits);
        block(uint16_t(0x0000 | seg), rds_test::kB, bits);
        block(0xE0CD, rds_test::kC, bits);
        block(uint16_t(uint8_t(ps[2 * seg]) << 8 | uint8_t(ps[2 * seg + 1])), rds_test::kD, bits);
    }
    return bits;
}

}  // namespace

// A receiver finds the block sync again after bits are lost or gained in the
// stream: a slip costs the group it cuts, not every block after it, and a
// flipped bit costs its block without moving the sync.
TEST(ReceiverRds, ASlipIsCountedOnceAndTheSyncFoundAgain) {
    struct Case {
        const char* what;
        int change;  // -1 a bit dropped, +1 a bit added, 0 a bit flipped, 2 none
        int64_t most_errors;
        int64_t slips;
    };
    const Case cases[] = {
        {"clean", 2, 0, 0},
        {"a bit flipped", 0, 1, 0},
        {"a bit dropped", -1, 4, 1},
        {"a bit added", +1, 4, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bits = rds_bits();
        const size_t at = 30 * 104 + 40;
        if (c.change == -1) bits.erase(bits.begin() + long(at));
        if (c.change == +1) bits.insert(bits.begin() + long(at), uint8_t(1));
        if (c.change == 0) bits[at] ^= 1;
        rds_test::BitDecoder d;
        int taken = 0;
        d.Decode(bits, [&](size_t, bool ok) { taken += ok; });
        EXPECT_TRUE(d.synced) << c.what;
        EXPECT_LE(d.block_errors, c.most_errors) << c.what;
        if (c.change != 2) {
            EXPECT_GE(d.block_errors, 1) << c.what;
        }
        EXPECT_EQ(d.slips, c.slips) << c.what;
        EXPECT_GE(taken, 58) << c.what << ": the groups after the slip are read";
        EXPECT_EQ(d.rx.ps, "SLIPTEST") << c.what;
        EXPECT_EQ(d.rx.pi, 0x5A21) << c.what;
    }
}
