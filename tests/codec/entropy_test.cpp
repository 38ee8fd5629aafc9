// Entropy coders: the Huffman tree's construction rules, and blocks of both
// coders read back by a receiver of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/entropy_coders.h"
#include "codec/entropy_decoder.h"
#include "codec/huffman_tree.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace entropy_test {

using namespace nimbrel;

namespace {

// Checks the entropy coders from two sides. The tree tests build a HuffmanTree straight from a
// small histogram and compare its codes, leaf weights and group layout with values worked out by
// hand or with the rules of a prefix code. The encoder tests code generated or hand-picked
// symbols, read the bytes back with the decoders of entropy_decoder.h and expect the same symbols.
// The failure tests expect 0 or false and look at the logged lines. Random generators have fixed
// seeds, so a failure repeats with the same input on the same standard library.
std::string bits_of(const HuffmanCode& c) {
    std::string s;
    for (uint64_t i = c.length; i-- > 0;) s += ((c.code >> i) & 1u) ? '1' : '0';
    return s;
}

// Input for HuffmanTree::Build. It starts out all zero, so a test sets just the groups it wants
// counted.
struct Histogram {
    int32_t q[kHuffmanMaxGroups + 1] = {};
    int32_t groups = 1;
    int32_t escape = 0;
};

}  // namespace

TEST(HuffmanTree, AllZeroBlockGivesOneBitCodesToZeroAndTheRun) {
    HuffmanTree tree;
    Histogram h;
    h.q[0] = 15;
    ASSERT_TRUE(tree.Build(h.q, 1, 0, 320, nullptr));
    // Leaf 256 (weight 1) leaves the queue first and becomes child 0.
    EXPECT_EQ(bits_of(tree.code(kHuffmanZeroRun)), "0");
    EXPECT_EQ(bits_of(tree.code(0)), "1");
    // Length 0 means that the symbol has no leaf, here because neither group 1 nor the escape was
    // counted.
    EXPECT_EQ(tree.code(1).length, 0u);
    EXPECT_EQ(tree.code(kHuffmanEscape).length, 0u);
}

TEST(HuffmanTree, EqualWeightsLeaveInTheOrderTheyWereMade) {
    HuffmanTree tree;
    Histogram h;
    h.q[1] = 1;  // leaves +1 then -1, both of weight 512
    ASSERT_TRUE(tree.Build(h.q, 2, 0, 0, nullptr));
    // 256 (1) and +1 (512) merge first; then -1 (512) goes before that node (513).
    EXPECT_EQ(bits_of(tree.code(-1)), "0");
    // The merged node is the heavier of the last two and becomes child 1, so both codes below it
    // start with 1. Inside it the run's leaf, with weight 1, left the queue first and took the 0.
    EXPECT_EQ(bits_of(tree.code(kHuffmanZeroRun)), "10");
    EXPECT_EQ(bits_of(tree.code(1)), "11");
}

TEST(HuffmanTree, GroupLayoutFollowsTheMagnitudeParameter) {
    int32_t first[kHuffmanMaxGroups], width[kHuffmanMaxGroups];
    const int32_t groups = huffman_group_layout(huffman_single_groups(191), first, width);
    const std::vector<int32_t> expected_first = {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
    ASSERT_EQ(groups, int32_t(expected_first.size()));
    for (int32_t k = 0; k < groups; ++k) EXPECT_EQ(first[k], expected_first[k]) << k;
    // A width is the distance to the next group's first magnitude: group 11 starts at 144 and
    // group 12 at 233, so 89.
    EXPECT_EQ(width[11], 89);
    EXPECT_EQ(huffman_single_groups(0), 2);
    EXPECT_EQ(huffman_single_groups(512), 6);
    EXPECT_EQ(huffman_single_groups(640), 8);
}

TEST(HuffmanTree, GroupOfFiveBetweenEmptyNeighboursTapersItsWeights) {
    HuffmanTree tree;
    Histogram h;
    h.q[5] = 3;  // magnitudes 8 to 12; T = 2,560, e = 512, m = 256
    ASSERT_TRUE(tree.Build(h.q, 6, 0, 0, nullptr));
    // start = end = 256, sa = -128, sb = 85.
    const uint32_t expected[5] = {256, 384, 512 - 170, 512 - 255, 512 - 340};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(tree.leaf_weight(8 + j), expected[j]) << j;
        EXPECT_EQ(tree.leaf_weight(-(8 + j)), expected[j]) << j;
    }
    // Magnitude 7 belongs to the group below (5 to 7), whose count is 0, so the taper must not
    // spill into it.
    EXPECT_EQ(tree.leaf_weight(7), 0u);
}

TEST(HuffmanTree, RandomHistogramsGivePrefixFreeCompleteCodes) {
    std::mt19937 random(55);
    // One tree serves all trials, so a code left over from an earlier Build would show up below as
    // a length without a weight.
    HuffmanTree tree;
    for (int trial = 0; trial < 300; ++trial) {
        Histogram h;
        const int32_t b = int32_t(random() % 2200);
        int32_t first[kHuffmanMaxGroups], width[kHuffmanMaxGroups];
        const int32_t layout = huffman_group_layout(huffman_single_groups(b), first, width);
        // At least one group and at most as many as the layout for this b has; otherwise first[k]
        // would be read beyond its filled part.
        h.groups = 1 + int32_t(random() % uint32_t(layout));
        for (int32_t k = 0; k < h.groups; ++k) h.q[k] = (random() % 3 == 0) ? 0 : int32_t(random() % 16);
        h.escape = (random() % 2) ? int32_t(random() % 16) : 0;
        ASSERT_TRUE(tree.Build(h.q, h.groups, h.escape, b, nullptr));
        std::vector<std::string> codes;
        double kraft = 0.0;
        for (int32_t s = -kHuffmanEscape; s <= kHuffmanZeroRun; ++s) {
            const HuffmanCode& c = tree.code(s);
            EXPECT_EQ(c.length != 0, tree.leaf_weight(s) != 0) << s;
            if (c.length == 0) continue;
            codes.push_back(bits_of(c));
            // Kraft sum: a code of n bits takes up 2^-n of the code space. A prefix-free code with
            // no unused branch adds up to exactly 1, for example 1/2 + 1/4 + 1/4 for the codes 0,
            // 10 and 11.
            kraft += std::ldexp(1.0, -int(c.length));
        }
        // Every magnitude of a counted group has its codes, both signs.
        for (int32_t k = 1; k < h.groups; ++k) {
            if (h.q[k] > 0) {
                EXPECT_NE(tree.code(-first[k]).length, 0u);
            }
        }
        // A lone leaf has one bit and no sibling, so its sum is 1/2 and the rule does not apply.
        if (codes.size() > 1) {
            EXPECT_DOUBLE_EQ(kraft, 1.0) << "trial " << trial;
        }
        // After sorting, a code that is a prefix of others stands directly before one of them, so
        // comparing neighbours is enough to find any clash.
        std::sort(codes.begin(), codes.end());
        for (size_t i = 1; i < codes.size(); ++i)
            ASSERT_NE(codes[i].compare(0, codes[i - 1].size(), codes[i - 1]), 0)
                << codes[i - 1] << " is a prefix of " << codes[i];
    }
}

TEST(HuffmanTree, AParameterWithOnlySingleMagnitudeGroupsIsRefused) {
    codec_test::LoggedContext logged;
    HuffmanTree tree;
    Histogram h;
    h.q[0] = 3;
    EXPECT_FALSE(tree.Build(h.q, 1, 0, 16384, &logged.context));
    // One step below the limit the same histogram is accepted. It adds no log line, which is why a
    // single line is expected after both calls.
    EXPECT_TRUE(tree.Build(h.q, 1, 0, 16383, &logged.context));
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "SortedList exceeded capacity\n");
}

namespace {

// Random symbols with a two-sided exponential spread. About zero_share of them are set to 0, and
// more become 0 because magnitudes below 1 are cut to 0 by the conversion; a scale of 0.3 gives
// mostly zeros even with zero_share 0.
std::vector<int32_t> laplacian_block(std::mt19937& random, size_t n, double scale, double zero_share) {
    std::vector<int32_t> v(n);
    std::exponential_distribution<double> magnitude(1.0 / scale);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int32_t& x : v) {
        if (u(random) < zero_share) {
            x = 0;
            continue;
        }
        // The cap keeps magnitudes within the 12-bit escape field of the tests that use it: 4000
        // is below 4096.
        x = std::min(int32_t(magnitude(random)), 4000);
        if (random() & 1) x = -x;
    }
    return v;
}

}  // namespace

TEST(HuffmanEncoder, BlocksReadBackExactlyForEveryVersionAndParameter) {
    std::mt19937 random(3);
    NimbrelContext context;
    HuffmanEncoder coder(&context);
    // The block does not carry this width, so the decoder call below must be given the same 12.
    coder.escape_bits = 12;
    std::vector<uint8_t> out(40000);
    struct Case {
        double scale, zeros;
        size_t n;
    };
    for (int32_t version = 1; version <= 3; ++version) {
        // The negative parameter is deliberate: the decoder clamps it to 0, and the block reads
        // back only if the encoder's tree agrees with that.
        for (int32_t b : {-5, 0, 191, 320, 640, 1000, 2000}) {
            for (const Case c : {Case{0.3, 0.0, 2040}, Case{3.0, 0.2, 4080}, Case{40.0, 0.0, 1},
                                 Case{400.0, 0.1, 2040}, Case{1.0, 0.9, 777}}) {
                SCOPED_TRACE(testing::Message() << "version " << version << " b " << b << " scale " << c.scale);
                const std::vector<int32_t> symbols = laplacian_block(random, c.n, c.scale, c.zeros);
                const uint64_t bytes = coder.EncodeBlock(symbols.data(), symbols.size(), out.data(), out.size(), b,
                                                         version);
                ASSERT_GT(bytes, 0u);
                codec_test::BitReader in(out.data(), bytes);
                std::vector<int32_t> decoded;
                ASSERT_TRUE(codec_test::decode_huffman_block(in, symbols.size(), b, version, 12, &decoded));
                EXPECT_EQ(decoded, symbols);
                // The reader rounds its position up to whole bytes, so equality means that the
                // returned size covers the last symbol and has no spare byte behind it.
                EXPECT_EQ(in.byte_position(), bytes);
            }
        }
    }
}

TEST(HuffmanEncoder, ZeroRunsEscapesAndCountWidths) {
    NimbrelContext context;
    HuffmanEncoder coder(&context);
    coder.escape_bits = 10;
    std::vector<uint8_t> out(4096);
    // Among widely spread values (so that 0 has a long code): seven zeros go
    // out as one run of 5 and two single zeros, 13 zeros as one run.
    std::vector<int32_t> symbols = {1, 0, 0, 0, 0, 0, 0, 0, 2, 300, -300};
    // 13 is itself a run length (5, 8, 13), so one run code covers it. The values appended next
    // begin with -30, which keeps this run from growing.
    symbols.insert(symbols.end(), 13, 0);
    for (int i = 0; i < 400; ++i) symbols.push_back((i * 37) % 61 - 30 + (i % 61 == 30 ? 1 : 0));
    const uint64_t bytes = coder.EncodeBlock(symbols.data(), symbols.size(), out.data(), out.size(), 320, 2);
    ASSERT_GT(bytes, 0u);
    codec_test::BitReader in(out.data(), bytes);
    // Version 2: the group counts are 3 bits wide and at most 7.
    const int32_t last = int32_t(in.Get(8));
    for (int32_t k = 0; k <= last + 1; ++k) EXPECT_LE(in.Get(3), 7u);
    // The first reader has already used up the header, so the full decode needs a new one starting
    // at bit 0.
    codec_test::BitReader again(out.data(), bytes);
    std::vector<int32_t> decoded, runs;
    ASSERT_TRUE(codec_test::decode_huffman_block(again, symbols.size(), 320, 2, 10, &decoded, &runs));
    EXPECT_EQ(decoded, symbols);
    // Only zeros sent through the run code are recorded. The two single zeros left from the seven
    // (5 + 1 + 1) therefore do not appear.
    EXPECT_EQ(runs, (std::vector<int32_t>{5, 13}));
    // 300 went out as an escape code followed by 300 in 10 bits.
    EXPECT_NE(coder.tree().code(kHuffmanEscape).length, 0u);
    EXPECT_NE(coder.tree().code(-kHuffmanEscape).length, 0u);
}

TEST(HuffmanEncoder, ABlockThatDoesNotFitFailsWithItsMessage) {
    codec_test::LoggedContext logged;
    HuffmanEncoder coder(&logged.context);
    coder.escape_bits = 10;
    std::mt19937 random(1);
    const std::vector<int32_t> symbols = laplacian_block(random, 2040, 20.0, 0.0);
    // 100 bytes are 800 bits for 2040 symbols, less than half a bit each, far too little for
    // values this widely spread.
    std::vector<uint8_t> out(100);
    EXPECT_EQ(coder.EncodeBlock(symbols.data(), symbols.size(), out.data(), out.size(), 320, 3), 0u);
    // A magnitude wider than the escape field cannot be sent either.
    const int32_t wide[3] = {1, 1024, 0};
    std::vector<uint8_t> room(100);
    EXPECT_EQ(coder.EncodeBlock(wide, 3, room.data(), room.size(), 320, 3), 0u);
    EXPECT_EQ(logged.context.messages[0].severity.load(), 2);
    EXPECT_STREQ(logged.context.messages[0].text, "Bitstream error - decoding failed. Check the log for details");
    const auto lines = logged.lines();
    // Both failed calls together account for the two lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Failed to encode symbol\n");
    EXPECT_EQ(lines[0].level, NimbrelLogger::kLevelError);
}

TEST(HistogramEncoder, BlocksReadBackAndTheHistogramStaysWithinFourBits) {
    std::mt19937 random(8);
    NimbrelContext context;
    HistogramEncoder coder(&context);
    coder.escape_bits = 14;
    std::vector<uint8_t> out(40000);
    struct Case {
        int32_t rate;
        int32_t turnover;
        double scale;
    };
    // The last case spreads magnitudes far beyond its turnover of 64, so many symbols take the
    // escape path; the first stays mostly below its turnover of 16.
    for (const Case c : {Case{320, 16, 2.0}, Case{256, 8, 6.0}, Case{128, 2, 1.0}, Case{40, 1, 0.5},
                         Case{448, 64, 100.0}}) {
        SCOPED_TRACE(c.rate);
        coder.Configure(c.rate);
        EXPECT_EQ(coder.turnover(), c.turnover);
        const std::vector<int32_t> symbols = laplacian_block(random, 2040, c.scale, 0.05);
        const uint64_t bytes = coder.EncodeBlock(symbols.data(), symbols.size(), out.data(), out.size());
        ASSERT_GT(bytes, 0u);
        codec_test::BitReader in(out.data(), bytes);
        std::vector<int32_t> decoded;
        std::vector<uint32_t> counts;
        // Turnover and escape width are not part of the block, so they are passed in to match the
        // coder's settings.
        ASSERT_TRUE(codec_test::decode_histogram_block(in, symbols.size(), c.turnover, 14, &decoded, &counts));
        EXPECT_EQ(decoded, symbols);
        // The largest count was scaled to 15 or less, and not below 8.
        const uint32_t largest = *std::max_element(counts.begin(), counts.end());
        EXPECT_LE(largest, 15u);
        // 8 is the smallest value that uses the top bit of a 4-bit count.
        EXPECT_GE(largest, 8u);
    }
}

TEST(HistogramEncoder, MagnitudesAboveFifteenGoThroughTheEscapes) {
    NimbrelContext context;
    HistogramEncoder coder(&context);
    coder.Configure(320);
    coder.escape_bits = 10;
    // Rate 320 gives turnover 16, so the escape leaves are +17 and -17. The value 17 is therefore
    // no ordinary leaf: it goes out as the escape followed by 17 in 10 bits, just as 300 does.
    const std::vector<int32_t> symbols = {100, -200, 17, -17, 300};
    std::vector<uint8_t> out(256);
    const uint64_t bytes = coder.EncodeBlock(symbols.data(), symbols.size(), out.data(), out.size());
    ASSERT_GT(bytes, 0u);
    codec_test::BitReader in(out.data(), bytes);
    std::vector<int32_t> decoded;
    std::vector<uint32_t> counts;
    ASSERT_TRUE(codec_test::decode_histogram_block(in, symbols.size(), 16, 10, &decoded, &counts));
    // No symbol is below 16, so nothing was counted. The zero count still gives symbol 0 a leaf of
    // weight 1, and all 35 leaves of the code weigh the same.
    EXPECT_EQ(counts, std::vector<uint32_t>{0});  // n - 1 = 0, one count
    EXPECT_EQ(decoded, symbols);
}

TEST(HistogramEncoder, ATurnoverBeyondTheListIsRefused) {
    codec_test::LoggedContext logged;
    HistogramEncoder coder(&logged.context);
    // A turnover t gives 2t + 3 leaves: both signs of 1 to t, both escapes and 0.
    coder.Configure(576);  // turnover 256: 515 leaves
    coder.escape_bits = 10;
    // The symbols are small and few, so the refusal comes from the turnover and not from the data.
    const int32_t symbols[4] = {0, 1, -1, 2};
    std::vector<uint8_t> out(256);
    EXPECT_EQ(coder.EncodeBlock(symbols, 4, out.data(), out.size()), 0u);
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "SortedList exceeded capacity\n");
    EXPECT_EQ(lines[1].text, "Failed to write histogram, discarding data blok\n");
}

}  // namespace entropy_test
