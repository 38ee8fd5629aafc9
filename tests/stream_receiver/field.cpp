/*
 * Does arithmetic on bytes as field elements, where addition is XOR and so its own inverse. gf_mul
 * is the base of the rest: the inverse is a power built from it, the block product uses it to step
 * from slice to slice, and the matrix inversion combines both.
 */
#include "stream_receiver/field.h"

#include <utility>
#include <vector>

namespace stream_rx {

uint8_t gf_mul(uint8_t a, uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (int bit = 0; bit < 8; ++bit) {
        if (b & (1u << bit)) product ^= x;
        x <<= 1;
        // Brings x back to 8 bits: 0x80 doubled is 0x100, which becomes 0x87.
        if (x & 0x100) x ^= 0x187;
    }
    return uint8_t(product);
}

uint8_t gf_inverse(uint8_t a) {
    if (a == 0) return 0;
    // a^254 = 1 / a in a field of 256 elements.
    uint8_t result = 1, power = a;
    // Square and multiply: 254 is 11111110 in binary, so the powers 2, 4, ... 128 are multiplied
    // together.
    for (unsigned e = 254; e; e >>= 1) {
        if (e & 1) result = gf_mul(result, power);
        power = gf_mul(power, power);
    }
    return result;
}

// in and out must not overlap, because slices of out are written while later ones still read in.
void gf_block_multiply_add(uint8_t e, const uint8_t* in, uint8_t* out, size_t bytes) {
    if (e == 0) return;
    const size_t slice = bytes / 8;
    uint8_t row = e;  // e * 2^s
    for (int s = 0; s < 8; ++s) {
        uint8_t* dest = out + size_t(s) * slice;
        for (int j = 0; j < 8; ++j) {
            // For e = 3, slice 0 takes slices 0 and 1 (row 3), and slice 1 takes slices 1 and 2
            // (row 6).
            if (!(row & (1u << j))) continue;
            const uint8_t* src = in + size_t(j) * slice;
            for (size_t t = 0; t < slice; ++t) dest[t] ^= src[t];
        }
        row = gf_mul(row, 2);
    }
}

bool gf_invert(uint8_t* a, int n) {
    std::vector<uint8_t> inv(size_t(n) * n, 0);
    for (int i = 0; i < n; ++i) inv[size_t(i) * n + i] = 1;
    auto at = [n](std::vector<uint8_t>& m, int r, int c) -> uint8_t& { return m[size_t(r) * n + c]; };
    // Elimination runs on a copy, so a keeps its contents when the matrix proves singular.
    std::vector<uint8_t> m(a, a + size_t(n) * n);
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        while (pivot < n && at(m, pivot, col) == 0) ++pivot;
        if (pivot == n) return false;
        if (pivot != col) {
            for (int c = 0; c < n; ++c) {
                std::swap(at(m, pivot, c), at(m, col, c));
                std::swap(at(inv, pivot, c), at(inv, col, c));
            }
        }
        const uint8_t scale = gf_inverse(at(m, col, col));
        for (int c = 0; c < n; ++c) {
            at(m, col, c) = gf_mul(at(m, col, c), scale);
            at(inv, col, c) = gf_mul(at(inv, col, c), scale);
        }
        for (int r = 0; r < n; ++r) {
            // Held by value, because the loop below clears this very element when c reaches col.
            const uint8_t f = at(m, r, col);
            if (r == col || f == 0) continue;
            for (int c = 0; c < n; ++c) {
                at(m, r, c) ^= gf_mul(f, at(m, col, c));
                at(inv, r, c) ^= gf_mul(f, at(inv, col, c));
            }
        }
    }
    for (size_t i = 0; i < inv.size(); ++i) a[i] = inv[i];
    return true;
}

}  // namespace stream_rx
