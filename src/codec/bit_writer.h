// Writes bit fields most significant bit first: each byte is filled from bit
// 7 downward and cleared before its first bit; a field of n bits is written
// as its n low bits, highest first. Used for packet headers and the entropy
// coders' blocks.
#pragma once

#include <cstdint>

namespace nimbrel {

class BitWriter {
public:
    BitWriter() = default;
    explicit BitWriter(uint8_t* out) : out_(out) {}

    void Reset(uint8_t* out) {
        out_ = out;
        byte_ = 0;
        bit_ = 0;
    }

    // Writes the n low bits of value (n <= 64).
    void Put(uint64_t value, uint32_t n) {
        while (n > 0) {
            if (bit_ == 0) out_[byte_] = 0;
            const uint32_t room = 8 - bit_;
            const uint32_t take = n < room ? n : room;
            const uint32_t chunk = uint32_t(value >> (n - take)) & ((1u << take) - 1u);
            out_[byte_] = uint8_t(out_[byte_] | (chunk << (room - take)));
            n -= take;
            bit_ += take;
            if (bit_ == 8) {
                bit_ = 0;
                ++byte_;
            }
        }
    }

    uint64_t bits_written() const { return byte_ * 8 + bit_; }
    // Bytes the bits touch.
    uint64_t bytes_touched() const { return byte_ + (bit_ != 0 ? 1 : 0); }
    uint64_t byte_index() const { return byte_; }
    uint32_t bit_position() const { return bit_; }

private:
    uint8_t* out_ = nullptr;
    uint64_t byte_ = 0;
    uint32_t bit_ = 0;
};

}  // namespace nimbrel
