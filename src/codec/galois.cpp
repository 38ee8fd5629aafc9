#include "codec/galois.h"

#include <array>
#include <cstring>

namespace nimbrel {

namespace {

// Logarithm and power tables, fixed at compile time. log[1] is stored as 255
// and log[0] as 512; the power table covers two periods (exp[255] = exp[510]
// = 1) and is 0 from 511 on, so any index formed from log[0] reads 0.
struct LogTables {
    std::array<uint16_t, 256> log{};
    std::array<uint8_t, 1024> exp{};
};

constexpr LogTables make_log_tables() {
    LogTables t{};
    uint32_t v = 1;
    for (int i = 0; i < 511; ++i) {
        t.exp[i] = uint8_t(v);
        if (i < 255) t.log[v] = uint16_t(i == 0 ? 255 : i);
        v <<= 1;
        if (v & 0x100) v ^= kGaloisPolynomial;
    }
    t.log[0] = 512;
    return t;
}

constexpr LogTables kLog = make_log_tables();
static_assert(kLog.exp[7] == 0x80 && kLog.exp[8] == 0x87, "0x187 reduces x^8 to x^7 + x^2 + x + 1");
static_assert(kLog.exp[255] == 1 && kLog.exp[510] == 1 && kLog.exp[511] == 0, "two periods, then zeros");

void build(GaloisTables* t) {
    std::memset(t, 0, sizeof *t);
    for (int x = 1; x < 256; ++x) {
        const int lx = kLog.log[x];
        const int ix = (255 - lx) & 0xFF;
        t->mul[x][1] = uint8_t(x);
        t->div[x][1] = kLog.exp[255 + (255 - lx)];
        for (int y = 2; y < 256; ++y) {
            t->mul[x][y] = kLog.exp[lx + kLog.log[y]];
            t->div[x][y] = kLog.exp[kLog.log[y] + ix];
        }
    }
}

// 16 bytes at a time through 64-bit words; the compiler turns the 128-byte
// blocks into vector operations.
inline void xor16(uint8_t* x, const uint8_t* y, const uint8_t* z) {
    uint64_t a[2], b[2];
    std::memcpy(a, y, 16);
    std::memcpy(b, z, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    std::memcpy(x, a, 16);
}

template <typename Word>
inline void xor_word(uint8_t* x, const uint8_t* y, const uint8_t* z) {
    Word a, b;
    std::memcpy(&a, y, sizeof a);
    std::memcpy(&b, z, sizeof b);
    a ^= b;
    std::memcpy(x, &a, sizeof a);
}

}  // namespace

const GaloisTables& galois_tables() {
    static GaloisTables tables;
    static const bool built = (build(&tables), true);
    (void)built;
    return tables;
}

void galois_region_xor2(uint8_t* x, const uint8_t* y, const uint8_t* z, int32_t n) {
    if (n <= 0) return;
    int32_t i = 0;
    for (; n - i >= 128; i += 128)
        for (int p = 0; p < 128; p += 16) xor16(x + i + p, y + i + p, z + i + p);
    for (; n - i >= 16; i += 16) xor16(x + i, y + i, z + i);
    if (n - i >= 8) {
        xor_word<uint64_t>(x + i, y + i, z + i);
        i += 8;
    }
    if (n - i >= 4) {
        xor_word<uint32_t>(x + i, y + i, z + i);
        i += 4;
    }
    if (n - i >= 2) {
        xor_word<uint16_t>(x + i, y + i, z + i);
        i += 2;
    }
    if (n - i >= 1) x[i] = uint8_t(y[i] ^ z[i]);
}

void galois_region_xor(uint8_t* x, const uint8_t* y, int32_t n) { galois_region_xor2(x, x, y, n); }

}  // namespace nimbrel
