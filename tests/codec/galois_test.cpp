// GF(256) tables against carry-less products, and the byte-region XORs.
#include <gtest/gtest.h>

#include <vector>

#include "codec/galois.h"
#include "codec/redundancy_decoder.h"

using namespace nimbrel;

// Compares the multiplication and division tables with products computed separately by gf_mul,
// over all pairs of bytes, then checks the region XORs at lengths on and around block sizes.
TEST(Galois, TablesAgreeWithCarrylessProductsReducedBy0x187) {
    const GaloisTables& t = galois_tables();
    // Doubling 0x80 gives 0x100, and 0x100 ^ 0x187 = 0x87.
    EXPECT_EQ(t.mul[2][0x80], 0x87);
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y)
            ASSERT_EQ(t.mul[x][y], codec_test::gf_mul(uint8_t(x), uint8_t(y))) << x << " * " << y;
    // The first index is the divisor; dividing by 0 yields 0 by convention.
    for (int y = 0; y < 256; ++y) EXPECT_EQ(t.div[0][y], 0);
    for (int x = 1; x < 256; ++x) {
        EXPECT_EQ(t.div[x][x], 1);
        EXPECT_EQ(t.div[x][0], 0);
        for (int y = 0; y < 256; ++y) ASSERT_EQ(t.mul[x][t.div[x][y]], y) << y << " / " << x;
    }
}

TEST(Galois, RegionXorsCombineExactlyTheirBytes) {
    constexpr size_t kGuard = 32;
    for (int n : {0, 1, 7, 15, 16, 127, 128, 129, 255, 256, 1000}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> x(n + 2 * kGuard), y(n), z(n);
        for (int i = 0; i < n; ++i) {
            y[i] = uint8_t(i * 7 + 3);
            z[i] = uint8_t(i * 13 + 101);
        }
        // The fill marks the guards and also shows that xor2 overwrites old content instead of
        // adding to it.
        std::fill(x.begin(), x.end(), 0xA5);
        uint8_t* region = x.data() + kGuard;
        galois_region_xor2(region, y.data(), z.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(region[i], uint8_t(y[i] ^ z[i]));
        // The region holds y ^ z, so adding y again must leave z.
        galois_region_xor(region, y.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(region[i], z[i]);
        for (size_t g = 0; g < kGuard; ++g) {
            ASSERT_EQ(x[g], 0xA5);
            ASSERT_EQ(x[kGuard + n + g], 0xA5);
        }
        // The destination may be one of the sources.
        std::vector<uint8_t> same = y;
        galois_region_xor2(same.data(), same.data(), z.data(), n);
        // A region XORed with itself is all zero.
        galois_region_xor(same.data(), same.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(same[i], 0);
    }
    uint8_t untouched = 0x5A;
    // A negative length must touch nothing.
    galois_region_xor(&untouched, &untouched, -4);
    EXPECT_EQ(untouched, 0x5A);
}
