/*
 * Collects outgoing packets into groups and, once a group is full, derives recovery blocks from it
 * and hands them to the send callback as packets of their own. AddPacket copies each packet into a
 * slot and calls Emit when the interval is reached; Emit has the slots padded to one common size,
 * has CodeBlocks fill the recovery area, then puts a header before each recovery block. The group
 * fields and the single store are shared by these steps, so padding has to come before coding, and
 * AddPacket starts the next group only after Emit returns.
 */
#include "codec/redundancy_encoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/bit_writer.h"
#include "codec/codec_log.h"
#include "codec/galois.h"
#include "codec/nimbrel_context.h"
#include "runtime/aligned_alloc.h"
#include "stream_choices/stream_choices.h"

namespace nimbrel {

namespace {

// A block is coded as eight equal slices, one for each bit of a GF(256) coefficient.
constexpr size_t kSliceBytesMax = kRedundancyBlockBytes / 8;
// In the order the constructor carves it: data slots, equally many recovery blocks, one outgoing
// packet, and 32 slice combinations (16 for each half of a block).
constexpr size_t kStoreBytes = 2 * size_t(kRedundancyMaxBlocks) * kRedundancyBlockBytes + kRedundancyBlockBytes +
                               32 * kSliceBytesMax;

// Row 1 of the code for 2 to 6 recovery blocks begins with these coefficients.
constexpr uint8_t kRowOneLead[5][8] = {
    {0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2},  // m = 2
    {0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53},  // m = 3
    {0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51},  // m = 4
    {0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65},  // m = 5
    {0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9},  // m = 6
};

constexpr char kEmitFailed[] = "Failed to generate data for redundant blocks";

}  // namespace

// Needs m of at least 2, since the table is indexed by m - 2; CodeBlocks returns earlier for m =
// 1.
void cauchy_points(int m, uint8_t* x, uint8_t* y) {
    // Row 1 takes x = 0, so its coefficients are 1 / y: its fixed leading
    // entries give their points (eight for 2 to 6 recovery blocks; for more,
    // column 0 is 2); the rest is the shared choice.
    uint8_t fixed[8];
    const int fixed_count = m <= 6 ? 8 : 1;
    // A lead coefficient c becomes the point y = 1 / c, so that row 1 gets 1 / (0 ^ y) = c back.
    for (int i = 0; i < fixed_count; ++i) fixed[i] = galois_div(m <= 6 ? kRowOneLead[m - 2][i] : 2, 1);
    stream_choices::recovery_points(m, fixed, fixed_count, x, y);
}

RedundancyEncoder::RedundancyEncoder(NimbrelContext* context, PacketSendFunction send)
    : context_(context), send_(std::move(send)) {
    store_ = static_cast<uint8_t*>(aligned_calloc(int32_t(kStoreBytes), "RedundancyEncoder"));
    if (store_ == nullptr) return;
    slots_ = store_;
    recovery_ = slots_ + size_t(kRedundancyMaxBlocks) * kRedundancyBlockBytes;
    packet_ = recovery_ + size_t(kRedundancyMaxBlocks) * kRedundancyBlockBytes;
    combinations_ = packet_ + kRedundancyBlockBytes;
    galois_tables();
}

RedundancyEncoder::~RedundancyEncoder() { aligned_free(store_); }

void RedundancyEncoder::AddPacket(const uint8_t* packet, size_t length, uint32_t sample_clock,
                                  uint16_t sample_count) {
    // Read again for each packet, so a changed setting applies to the group already being
    // collected.
    group_interval_ = context_->redundancy_interval;
    group_redundancy_ = context_->redundancy_count;
    if (group_interval_ <= 0 || group_redundancy_ == 0 || store_ == nullptr) return;
    const int32_t interval = std::min(group_interval_, kRedundancyMaxBlocks);
    if (group_count_ < kRedundancyMaxBlocks) {
        group_max_length_ = std::max(group_max_length_, length);
        const size_t kept = std::min<size_t>(length, kRedundancyBlockBytes);
        std::memcpy(slots_ + size_t(group_count_) * kRedundancyBlockBytes, packet, kept);
        // The full length is stored even when the copy was cut to the block size;
        // ExtendKeptPackets limits it again.
        lengths_[group_count_] = length;
        if (group_count_ == 0) group_sample_clock_ = sample_clock;
        ++group_count_;
    }
    // At or above rather than equal: if the interval drops from 10 to 4 while 6 packets are held,
    // the next packet closes the group.
    if (group_count_ >= interval) {
        Emit(sample_count);
        group_max_length_ = 0;
        group_count_ = 0;
    }
}

// Pads by d bytes, the count itself included, and flags this in byte 1. With b = 1008, a packet of
// 1001 bytes gets six zeros and a final 7; for d = 300 the last two bytes are 0x01 0x2C. A packet
// that fills the block stays unflagged.
void RedundancyEncoder::ExtendKeptPackets(size_t b) {
    for (int i = 0; i < group_count_; ++i) {
        uint8_t* block = slots_ + size_t(i) * kRedundancyBlockBytes;
        const size_t length = std::min(lengths_[i], b);
        if (length >= b) continue;
        const size_t d = b - length;
        // Slots are reused, so the tail may still hold bytes of a longer packet from an earlier
        // group.
        std::memset(block + length, 0, d);
        if (d <= 255) {
            block[b - 1] = uint8_t(d);
            block[1] |= 0x04;
        } else {
            block[b - 2] = uint8_t(d >> 8);
            block[b - 1] = uint8_t(d);
            block[1] |= 0x08;
        }
    }
}

// Data blocks lie kRedundancyBlockBytes apart but recovery blocks only b apart, and Emit reads
// them back with that same spacing.
void RedundancyEncoder::CodeBlocks(int k, int m, size_t b) {
    const size_t slice = b / 8;
    const int32_t sb = int32_t(slice);
    const int32_t bb = int32_t(b);
    const uint8_t* data = slots_;
    auto block_of = [&](int i) { return data + size_t(i) * kRedundancyBlockBytes; };
    auto recovery_of = [&](int r) { return recovery_ + size_t(r) * b; };

    // A lone block is simply repeated; the XOR below would read a second slot that is not part of
    // the group.
    if (k == 1) {
        for (int r = 0; r < m; ++r) std::memcpy(recovery_of(r), block_of(0), b);
        return;
    }
    // Row 0: the XOR of all data blocks.
    galois_region_xor2(recovery_of(0), block_of(0), block_of(1), bb);
    for (int i = 2; i < k; ++i) galois_region_xor(recovery_of(0), block_of(i), bb);
    if (m == 1) return;

    uint8_t x[kRedundancyMaxBlocks];
    uint8_t y[kRedundancyMaxBlocks];
    cauchy_points(m, x, y);
    // These rows are built up by XOR, so they must start from zero.
    for (int r = 1; r < m; ++r) std::memset(recovery_of(r), 0, b);

    // Per data block the XORs of every subset of slices 0-3 (combination c)
    // and of slices 4-7 (combination 16 + c); each output slice then takes at
    // most one of each half.
    uint8_t* combination = combinations_;
    auto combination_of = [&](int c) { return combination + size_t(c) * slice; };
    std::memset(combination_of(0), 0, slice);
    std::memset(combination_of(16), 0, slice);
    const GaloisTables& gf = galois_tables();
    for (int i = 0; i < k; ++i) {
        const uint8_t* in = block_of(i);
        for (int half = 0; half < 2; ++half) {
            uint8_t* base = combination_of(16 * half);
            for (int c = 1; c < 16; ++c) {
                // The smaller combination c - low is already built. For c = 6, low is 2 and bit is
                // 1, so combination 6 is combination 4 XOR slice 1.
                const int low = c & -c;  // lowest set bit: c = low + rest
                const int bit = __builtin_ctz(unsigned(c));
                galois_region_xor2(base + size_t(c) * slice, base + size_t(c - low) * slice,
                                   in + size_t(4 * half + bit) * slice, sb);
            }
        }
        for (int r = 1; r < m; ++r) {
            // The divisor is the first index, so e = 1 / (x ^ y). Row 0 has no point, hence x[r -
            // 1].
            const uint8_t e = gf.div[uint8_t(x[r - 1] ^ y[i])][1];
            uint8_t* out = recovery_of(r);
            uint8_t power = 1;
            for (int s = 0; s < 8; ++s) {
                // Bit j of e * 2^s says whether input slice j goes into output slice s. For e =
                // 0x13 and s = 0 that is combination 3 (slices 0 and 1) and combination 17 (slice
                // 4): two XORs instead of three.
                const uint8_t mask = gf.mul[e][power];
                uint8_t* dest = out + size_t(s) * slice;
                if (mask & 0x0F) galois_region_xor(dest, combination_of(mask & 0x0F), sb);
                if (mask & 0xF0) galois_region_xor(dest, combination_of(16 + (mask >> 4)), sb);
                power = gf.mul[power][2];
            }
        }
    }
}

void RedundancyEncoder::Emit(uint16_t sample_count) {
    const int k = group_count_;
    const int m = group_redundancy_;
    // Rounded up to a multiple of 8 so that the block splits into eight slices: 1001 becomes 1008,
    // with slices of 126 bytes.
    const size_t b = std::min<size_t>((group_max_length_ + 7) / 8 * 8, kRedundancyBlockBytes);
    ExtendKeptPackets(b);
    // On this path no recovery packet is sent, and AddPacket still discards the group.
    if (m <= 0 || k <= 0 || k + m > kRedundancyMaxBlocks || b == 0) {
        context_->PostMessage(1, kEmitFailed);
        codec_log(context_, NimbrelLogger::kLevelWarning, kEmitFailed);
        return;
    }
    CodeBlocks(k, m, b);
    for (int r = 0; r < m; ++r) {
        const size_t length = kRedundancyHeaderBytes + b;
        if (length > size_t(kPacketLimit)) {
            codec_logf(context_, NimbrelLogger::kLevelError, "Redundancy packet too large: %u bytes",
                       unsigned(length));
            continue;
        }
        // The fields add up to 88 bits. The single 1 bit shifts those after it off byte
        // boundaries, and the seven closing zeros restore alignment for the memcpy.
        BitWriter header(packet_);
        header.Put(uint32_t(context_->stream_version), 8);
        header.Put(1, 1);
        header.Put(group_sample_clock_, 32);
        header.Put(sample_count, 16);
        header.Put(uint32_t(r), 8);
        header.Put(uint32_t(k), 8);
        header.Put(uint32_t(m), 8);
        header.Put(0, 7);
        std::memcpy(packet_ + kRedundancyHeaderBytes, recovery_ + size_t(r) * b, b);
        // packet_ is overwritten for the next r, so the callback must be finished with the bytes
        // when it returns.
        send_(packet_, length, -1, 0);
    }
}

}  // namespace nimbrel
