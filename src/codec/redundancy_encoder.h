// Redundancy packets: each group of k consecutive data packets is protected
// by m recovery blocks of a systematic Cauchy Reed-Solomon erasure code over
// GF(256), so that a receiver that holds any k of the k + m blocks of a group
// can rebuild its k data packets.
//
// Blocks. b = the longest packet of the group raised to a multiple of 8 (at
// most 2,048). The kept copy of each shorter packet is extended to b bytes:
// zeros, then the number d of added bytes in the last byte with flag bit 2 of
// byte 1 set (d <= 255), or in the last two bytes big-endian with flag bit 3
// set (d > 255). A rebuilt packet carries these marks, so the receiver can cut
// it back and clear the flag.
//
// Code. Recovery block r is sum over data blocks i of M[r][i] * block i, where
// row 0 is all ones (block 0 is the XOR of the data blocks) and, for r >= 1,
// M[r][i] = 1 / (x_r + y_i) with the points of cauchy_points(). Products are
// formed in bit-matrix form: a block is 8 slices of b/8 bytes, and slice s of
// e * block is the XOR of the slices j for which bit j of e * 2^s is set. With
// k = 1 every recovery block is a copy of the data block.
//
// Packet: version (8 bits), marker 1 (1 bit), the group's first sample clock
// (32), the sample count of the packet that completed the group (16), index r
// (8), k (8), m (8), 7 zero bits, then the b bytes of block r: 11 + b bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace nimbrel {

struct NimbrelContext;

constexpr int kRedundancyMaxBlocks = 256;   // k + m at most
constexpr int kRedundancyBlockBytes = 2048;
constexpr int kRedundancyHeaderBytes = 11;
constexpr int kPacketLimit = 2047;          // longest packet that goes out

// Hands one packet to the sender: bytes, length, time stamp, priority.
using PacketSendFunction = std::function<void(const uint8_t*, size_t, int64_t, int32_t)>;

// The evaluation points of the code for m recovery blocks (2 <= m <= 255):
// x[0..m-2] for rows 1..m-1, y[0..255-m] for the data blocks; all distinct.
// For m up to 6 the first eight y are fixed so that row 1 begins with the
// coefficients the stream has always used, for m from 7 on the first y so
// that row 1 begins with 2; the remaining points are the unused field
// elements in ascending order, y first.
void cauchy_points(int m, uint8_t* x, uint8_t* y);

class RedundancyEncoder {
public:
    // The encoder allocates its group store (about 1 MB) here, once.
    RedundancyEncoder(NimbrelContext* context, PacketSendFunction send);
    ~RedundancyEncoder();
    RedundancyEncoder(const RedundancyEncoder&) = delete;
    RedundancyEncoder& operator=(const RedundancyEncoder&) = delete;

    // False when the store could not be allocated (then nothing is kept).
    bool ready() const { return store_ != nullptr; }

    // Called with every data packet sent: keeps a copy in the current group
    // while redundancy is on (both context settings above 0) and emits the
    // group once it holds the group size. A group size above 256 is taken as
    // 256, the size of the store.
    void AddPacket(const uint8_t* packet, size_t length, uint32_t sample_clock, uint16_t sample_count);

    // Codes the current group and sends its m redundancy packets (time stamp
    // -1, priority 0). Refused, with a status message and a warning, when
    // m <= 0 or k + m > 256.
    void Emit(uint16_t sample_count);

    int32_t group_count() const { return group_count_; }

private:
    void ExtendKeptPackets(size_t b);
    void CodeBlocks(int k, int m, size_t b);

    NimbrelContext* context_;
    PacketSendFunction send_;

    uint8_t* store_ = nullptr;          // group slots, recovery area, packet, slice combinations
    uint8_t* slots_ = nullptr;          // kRedundancyMaxBlocks x kRedundancyBlockBytes
    uint8_t* recovery_ = nullptr;       // kRedundancyMaxBlocks x kRedundancyBlockBytes
    uint8_t* packet_ = nullptr;         // one redundancy packet
    uint8_t* combinations_ = nullptr;   // 32 x (kRedundancyBlockBytes / 8)
    size_t lengths_[kRedundancyMaxBlocks] = {};

    size_t group_max_length_ = 0;
    int32_t group_count_ = 0;
    uint32_t group_sample_clock_ = 0;
    int32_t group_interval_ = 0;
    int32_t group_redundancy_ = 0;
};

}  // namespace nimbrel
