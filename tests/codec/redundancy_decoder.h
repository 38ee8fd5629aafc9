// A receiver's side of the redundancy packets, for the tests: its own GF(256)
// arithmetic (carry-less products reduced by 0x187), Gauss-Jordan inversion
// of the code rows of the blocks that arrived, and the bit-matrix products the
// sender uses. Rebuilds lost data packets from any k of the k + m blocks.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/galois.h"
#include "codec/redundancy_encoder.h"

namespace codec_test {

inline uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint32_t product = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) product ^= uint32_t(a) << i;
    for (int bit = 14; bit >= 8; --bit)
        if (product & (1u << bit)) product ^= nimbrel::kGaloisPolynomial << (bit - 8);
    return uint8_t(product);
}

// gf_mul of every pair of bytes, computed once: the decoder below multiplies
// through it.
struct GfProducts {
    uint8_t mul[256][256];
    uint8_t inverse[256];  // 0 for 0
    GfProducts() : inverse{} {
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) mul[a][b] = gf_mul(uint8_t(a), uint8_t(b));
        for (int a = 1; a < 256; ++a)
            for (int v = 1; v < 256; ++v)
                if (mul[a][v] == 1) {
                    inverse[a] = uint8_t(v);
                    break;
                }
    }
};

inline const GfProducts& gf_products() {
    static const GfProducts products;
    return products;
}

inline uint8_t gf_inverse(uint8_t a) { return gf_products().inverse[a]; }

// Code row of block `index` of a group (data blocks 0..k-1, then recovery
// blocks 0..m-1), over the k data blocks.
inline std::vector<uint8_t> code_row(int k, int m, int index) {
    std::vector<uint8_t> row(size_t(std::max(k, 1)), 0);
    if (index < k) {
        row[index] = 1;
        return row;
    }
    const int r = index - k;
    if (r == 0 || k == 1) {
        for (uint8_t& v : row) v = 1;
        return row;
    }
    uint8_t x[256], y[256];
    nimbrel::cauchy_points(m, x, y);
    for (int i = 0; i < k; ++i) row[i] = gf_inverse(uint8_t(x[r - 1] ^ y[i]));
    return row;
}

// out ^= e * in in the sender's bit-matrix form (8 slices of b/8 bytes).
inline void add_product(uint8_t e, const uint8_t* in, uint8_t* out, size_t b) {
    const GfProducts& gf = gf_products();
    const size_t slice = b / 8;
    uint8_t power = 1;
    for (int s = 0; s < 8; ++s) {
        const uint8_t mask = gf.mul[e][power];
        for (int j = 0; j < 8; ++j)
            if (mask & (1u << j))
                for (size_t n = 0; n < slice; ++n) out[s * slice + n] ^= in[j * slice + n];
        power = gf.mul[power][2];
    }
}

// blocks: k + m entries, each a block of b bytes or empty (lost). Fills the
// k padded data blocks; false when they cannot be rebuilt (fewer than k
// blocks arrived).
inline bool rebuild_data_blocks(int k, int m, size_t b, const std::vector<std::optional<std::vector<uint8_t>>>& blocks,
                                std::vector<std::vector<uint8_t>>* data) {
    std::vector<int> chosen;
    for (int i = 0; i < k + m && int(chosen.size()) < k; ++i)
        if (blocks[i]) chosen.push_back(i);
    if (int(chosen.size()) < k) return false;
    // Augmented [A | I], reduced to [I | A^-1].
    std::vector<std::vector<uint8_t>> a(k, std::vector<uint8_t>(2 * k, 0));
    for (int row = 0; row < k; ++row) {
        const std::vector<uint8_t> code = code_row(k, m, chosen[row]);
        for (int c = 0; c < k; ++c) a[row][c] = code[c];
        a[row][k + row] = 1;
    }
    const GfProducts& gf = gf_products();
    for (int col = 0; col < k; ++col) {
        int pivot = col;
        while (pivot < k && a[pivot][col] == 0) ++pivot;
        if (pivot == k) return false;
        std::swap(a[pivot], a[col]);
        const uint8_t inv = gf.inverse[a[col][col]];
        for (uint8_t& v : a[col]) v = gf.mul[v][inv];
        for (int row = 0; row < k; ++row) {
            if (row == col || a[row][col] == 0) continue;
            const uint8_t f = a[row][col];
            for (int c = 0; c < 2 * k; ++c) a[row][c] ^= gf.mul[f][a[col][c]];
        }
    }
    data->assign(k, std::vector<uint8_t>());
    for (int i = 0; i < k; ++i) {
        if (blocks[i]) {
            (*data)[i] = *blocks[i];
            continue;
        }
        std::vector<uint8_t> out(b, 0);
        for (int j = 0; j < k; ++j)
            if (a[i][k + j] != 0) add_product(a[i][k + j], blocks[chosen[j]]->data(), out.data(), b);
        (*data)[i] = out;
    }
    return true;
}

// Extends a received data packet to the group's block size with its mark,
// as the sender extended its kept copy.
inline std::vector<uint8_t> extend_packet(std::vector<uint8_t> packet, size_t b) {
    const size_t d = b - packet.size();
    packet.resize(b, 0);
    if (d == 0) return packet;
    if (d <= 255) {
        packet[b - 1] = uint8_t(d);
        packet[1] |= 0x04;
    } else {
        packet[b - 2] = uint8_t(d >> 8);
        packet[b - 1] = uint8_t(d);
        packet[1] |= 0x08;
    }
    return packet;
}

// Cuts a rebuilt block back to its packet by its extension mark.
inline std::vector<uint8_t> strip_extension(std::vector<uint8_t> block) {
    size_t d = 0;
    if (block[1] & 0x08) {
        d = (size_t(block[block.size() - 2]) << 8) | block.back();
        block[1] &= uint8_t(~0x08);
    } else if (block[1] & 0x04) {
        d = block.back();
        block[1] &= uint8_t(~0x04);
    }
    if (d < block.size()) block.erase(block.end() - std::ptrdiff_t(d), block.end());
    return block;
}

}  // namespace codec_test
