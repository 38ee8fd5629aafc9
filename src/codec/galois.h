// Arithmetic in GF(2^8) with the reduction polynomial x^8 + x^7 + x^2 + x + 1
// (0x187) and generator 2, for the erasure code of the redundancy packets:
// a multiplication and a division table (one byte load per operation) and the
// two byte-region XORs the redundancy encoder combines payloads with.
#pragma once

#include <cstdint>

namespace nimbrel {

constexpr uint32_t kGaloisPolynomial = 0x187;

struct GaloisTables {
    uint8_t mul[256][256];  // mul[x][y] = x * y
    uint8_t div[256][256];  // div[x][y] = y / x (row 0 all zero)
};

// The tables, built on first use and kept for the life of the process: they
// never change once built, so every codec instance shares one copy and none
// can release it under another's feet.
const GaloisTables& galois_tables();

inline uint8_t galois_mul(uint8_t x, uint8_t y) { return galois_tables().mul[x][y]; }
// y / x; 0 for x = 0.
inline uint8_t galois_div(uint8_t x, uint8_t y) { return galois_tables().div[x][y]; }

// x[i] ^= y[i] for i < n. x may equal y; otherwise the regions must not overlap.
// n <= 0 does nothing.
void galois_region_xor(uint8_t* x, const uint8_t* y, int32_t n);
// x[i] = y[i] ^ z[i] for i < n. x may equal y or z; otherwise no overlap.
void galois_region_xor2(uint8_t* x, const uint8_t* y, const uint8_t* z, int32_t n);

}  // namespace nimbrel
