// GF(256) with the polynomial x^8 + x^7 + x^2 + x + 1 (0x187), generator 2,
// and the bit-matrix form of a multiplication that the recovery blocks use:
// a block is 8 slices, and slice s of e (x) block is the XOR of the slices j
// whose bit j is set in e * 2^s. That form is a ring homomorphism of the
// field into the 8 x 8 bit matrices, so a system of blocks solves like one of
// field elements.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stream_rx {

uint8_t gf_mul(uint8_t a, uint8_t b);
// 1 / a; 0 for a = 0.
uint8_t gf_inverse(uint8_t a);

// out ^= e (x) in, over blocks of `bytes` bytes (a multiple of 8).
void gf_block_multiply_add(uint8_t e, const uint8_t* in, uint8_t* out, size_t bytes);

// Inverts the n x n matrix a (row-major) in place; false when singular.
bool gf_invert(uint8_t* a, int n);

}  // namespace stream_rx
