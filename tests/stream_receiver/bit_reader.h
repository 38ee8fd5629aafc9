// Reads bit fields most significant bit first, each byte from its bit 7
// down, as the stream writes them. Reading past the end gives zero bits and
// sets overrun, so a short or cut packet is seen instead of read wrongly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stream_rx {

class BitReader {
public:
    BitReader(const uint8_t* data, size_t bytes, size_t bit = 0) : data_(data), bytes_(bytes), bit_(bit) {}
    uint32_t Get(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | Bit();
        return v;
    }
    uint32_t Bit() {
        if (bit_ / 8 >= bytes_) {
            overrun_ = true;
            ++bit_;
            return 0;
        }
        const uint32_t b = (data_[bit_ / 8] >> (7 - bit_ % 8)) & 1u;
        ++bit_;
        return b;
    }
    size_t bit() const { return bit_; }
    // The byte after the last one touched.
    size_t byte_end() const { return (bit_ + 7) / 8; }
    bool overrun() const { return overrun_; }

private:
    const uint8_t* data_;
    size_t bytes_;
    size_t bit_;
    bool overrun_ = false;
};

}  // namespace stream_rx
