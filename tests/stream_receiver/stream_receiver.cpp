/*
 * Keeps captured datagrams by unwrapped clock and turns them into decoded packets in one closing
 * pass. Take sorts each datagram into data_ or groups_, and Finish then calls Rebuild, which adds
 * recovered packets to data_, before it walks that map in clock order through DecodePacket. The
 * coder and bit rate set by a reset packet carry over to the packets after it, so decoding stops
 * at a gap or a failure until the next reset. Channel reads the finished list, so it belongs after
 * Finish.
 */
#include "stream_receiver/stream_receiver.h"

#include <algorithm>
#include <cstring>

#include "stream_choices/stream_choices.h"
#include "stream_receiver/bit_reader.h"
#include "stream_receiver/field.h"
#include "stream_receiver/huffman_block.h"

namespace stream_rx {

namespace {

// The header fields Take reads come to 8+1+32+16+8+8+8 = 81 bits, which fill 11 bytes; the
// recovery block starts on the next whole byte.
constexpr size_t kRecoveryHeader = 11;

// The fixed first entries of row 1 for 2 to 6 recovery blocks.
constexpr uint8_t kRowOne[5][8] = {
    {0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2},
    {0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53},
    {0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51},
    {0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65},
    {0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9},
};

// Coordinates of the recovery matrix: x belongs to the recovery rows from row 1 on (x[r - 1]), y
// to the data packets of the group.
struct Points {
    uint8_t x[256], y[256];
};

// Each m is worked out at its first use and then kept in the static table, so the returned
// reference stays valid.
const Points& points(int m) {
    static Points table[257];
    static bool made[257] = {};
    if (!made[m]) {
        uint8_t fixed[8];
        int fixed_count;
        if (m <= 6) {
            fixed_count = 8;
            // An element is 1 / (x ^ y), so the inverse of a wanted row 1 entry is the value x[0]
            // ^ y[i] must have.
            for (int i = 0; i < 8; ++i) fixed[i] = gf_inverse(kRowOne[m - 2][i]);
        } else {
            // Row 1 begins with 2 for seven and more recovery blocks.
            fixed_count = 1;
            fixed[0] = gf_inverse(2);
        }
        // Only row 1's leading entries are prescribed; the shared helper fills in the points from
        // them.
        stream_choices::recovery_points(m, fixed, fixed_count, table[m].x, table[m].y);
        made[m] = true;
    }
    return table[m];
}

// The kept copy of a data packet, extended to b bytes with its length marks.
std::vector<uint8_t> padded(const std::vector<uint8_t>& packet, size_t b) {
    std::vector<uint8_t> block(b, 0);
    std::memcpy(block.data(), packet.data(), std::min(packet.size(), b));
    if (packet.size() < b) {
        // The count d includes the mark bytes themselves. A 1000-byte packet in a 1008-byte block
        // gets 8 in its last byte and flag 0x04; with d = 300 the last two bytes are 0x01 0x2C and
        // the flag is 0x08. A packet that already fills the block gets no mark.
        const size_t d = b - packet.size();
        if (d <= 255) {
            block[b - 1] = uint8_t(d);
            block[1] |= 0x04;
        } else {
            block[b - 2] = uint8_t(d >> 8);
            block[b - 1] = uint8_t(d);
            block[1] |= 0x08;
        }
    }
    return block;
}

// A rebuilt block cut back to its packet; false when its marks do not fit.
bool unpad(std::vector<uint8_t>* block) {
    std::vector<uint8_t>& p = *block;
    if (p.size() < 2) return false;
    size_t d = 0;
    if (p[1] & 0x08) {
        d = (size_t(p[p.size() - 2]) << 8) | p[p.size() - 1];
    } else if (p[1] & 0x04) {
        d = p[p.size() - 1];
    }
    // At least the first two bytes must remain, as the flags live in the second. A block without
    // either mark has d = 0 and keeps its full length.
    if (d > p.size() - 2) return false;
    // The padding flags exist only inside the recovery code; clearing them gives back the flags
    // byte of the packet as Take would have stored it.
    p[1] &= uint8_t(~0x0C);
    p.resize(p.size() - d);
    return true;
}

}  // namespace

uint8_t recovery_element(int m, int r, int i) {
    // Row 0 is answered before points() is called, because the table of fixed entries there starts
    // at m = 2.
    if (r == 0) return 1;
    const Points& p = points(m);
    return gf_inverse(uint8_t(p.x[r - 1] ^ p.y[i]));
}

uint64_t StreamReceiver::Unwrap(uint32_t clock) {
    if (!have_clock_) {
        have_clock_ = true;
        // Starting one full turn up leaves room below, so datagrams that arrive late with an
        // earlier clock don't go under zero.
        last_clock_ = uint64_t(clock) + (uint64_t(1) << 32);
        return last_clock_;
    }
    // The 32-bit difference is read as signed, so the clock moves to the nearest match in either
    // direction. From 0x1FFFFFFF0 a wire clock of 0x10 differs by +32 and gives 0x200000010. Steps
    // between successive datagrams must stay below 2^31 samples, about three hours at 192000 per
    // second.
    last_clock_ = uint64_t(int64_t(last_clock_) + int32_t(clock - uint32_t(last_clock_)));
    return last_clock_;
}

void StreamReceiver::Take(const uint8_t* data, size_t bytes) {
    if (bytes < 8) return;
    if (data[1] & 0x80) {
        if (bytes <= kRecoveryHeader) return;
        BitReader in(data, bytes);
        in.Get(8);
        in.Get(1);
        const uint64_t clock = Unwrap(in.Get(32));
        // The clock in a recovery packet is that of the group's first data packet, so all recovery
        // packets of a group meet under one key.
        Group& g = groups_[clock];
        g.count = in.Get(16);
        const uint32_t r = in.Get(8);
        g.k = in.Get(8);
        g.m = in.Get(8);
        g.blocks[r].assign(data + kRecoveryHeader, data + bytes);
        return;
    }
    BitReader in(data, bytes);
    in.Get(8);
    const uint32_t flags = in.Get(8);
    if (flags & 0x01) in.Get(37);
    if (data[0] == 3 && in.Get(1)) in.Get(11);
    const uint64_t clock = Unwrap(in.Get(32));
    // A datagram that repeats a clock replaces the kept copy, so duplicates are decoded once.
    data_[clock].assign(data, data + bytes);
}

void StreamReceiver::Rebuild() {
    for (auto& [first, g] : groups_) {
        if (g.k == 0 || g.m == 0 || g.blocks.empty()) continue;
        ++recovery_.groups;
        std::vector<int> missing;
        for (uint32_t i = 0; i < g.k; ++i) {
            // Data packet i is expected at first + i * count: with first 1000 and count 4096, the
            // packets lie at 1000, 5096 and 9192. This holds only if all packets in a group have
            // the same count.
            if (!data_.count(first + uint64_t(i) * g.count)) missing.push_back(int(i));
        }
        if (missing.empty()) continue;
        ++recovery_.groups_with_loss;
        const size_t d = missing.size();
        // Each recovery block gives one equation, so d missing packets need at least d blocks;
        // with fewer, none of them is rebuilt.
        if (d > g.blocks.size()) {
            recovery_.unrecoverable += int(d);
            continue;
        }
        const size_t b = g.blocks.begin()->second.size();
        if (b % 8 != 0) {
            recovery_.unrecoverable += int(d);
            continue;
        }
        // With a single data packet the recovery block is taken as its padded copy, so cutting off
        // the padding is enough.
        if (g.k == 1) {
            std::vector<uint8_t> p = g.blocks.begin()->second;
            if (unpad(&p)) {
                data_[first] = p;
                rebuilt_[first] = true;
                ++recovery_.rebuilt;
            } else {
                ++recovery_.recovery_mismatch;
            }
            continue;
        }
        // Take d recovery blocks and clear from them what the received data
        // blocks contribute; what is left is the missing blocks' share.
        std::vector<uint32_t> rows;
        std::vector<std::vector<uint8_t>> share;
        for (auto& [r, block] : g.blocks) {
            if (rows.size() == d) break;
            // The equations combine blocks byte by byte, so only blocks as long as the first can
            // be used together.
            if (block.size() != b) continue;
            rows.push_back(r);
            share.push_back(block);
        }
        if (rows.size() < d) {
            recovery_.unrecoverable += int(d);
            continue;
        }
        for (uint32_t i = 0; i < g.k; ++i) {
            auto it = data_.find(first + uint64_t(i) * g.count);
            if (it == data_.end()) continue;
            const std::vector<uint8_t> block = padded(it->second, b);
            for (size_t a = 0; a < d; ++a) {
                // Addition in this field is XOR, so adding a received packet's contribution a
                // second time removes it from the share.
                gf_block_multiply_add(recovery_element(int(g.m), int(rows[a]), int(i)), block.data(), share[a].data(),
                                      b);
            }
        }
        std::vector<uint8_t> matrix(d * d);
        for (size_t a = 0; a < d; ++a) {
            for (size_t c = 0; c < d; ++c) matrix[a * d + c] = recovery_element(int(g.m), int(rows[a]), missing[c]);
        }
        // Before this, rows stand for recovery blocks and columns for missing packets. The inverse
        // swaps the roles, hence matrix[c * d + a] below: row c weights the shares to give missing
        // packet c.
        if (!gf_invert(matrix.data(), int(d))) {
            recovery_.unrecoverable += int(d);
            continue;
        }
        for (size_t c = 0; c < d; ++c) {
            std::vector<uint8_t> block(b, 0);
            for (size_t a = 0; a < d; ++a) gf_block_multiply_add(matrix[c * d + a], share[a].data(), block.data(), b);
            if (!unpad(&block)) {
                ++recovery_.recovery_mismatch;
                continue;
            }
            const uint64_t clock = first + uint64_t(missing[c]) * g.count;
            data_[clock] = block;
            rebuilt_[clock] = true;
            ++recovery_.rebuilt;
        }
    }
}

void StreamReceiver::Fail(const std::string& why) {
    // Counts every failure but keeps only the first reason.
    if (failures_++ == 0) first_failure_ = why;
}

// Call it once, after the last Take: rebuilding needs the whole groups, and decoded_ is only
// appended to.
void StreamReceiver::Finish() {
    Rebuild();
    bool synced = false;
    uint64_t next = 0;
    for (const auto& [clock, packet] : data_) {
        if (synced && clock != next) synced = false;  // a gap: wait for the next reset packet
        const bool reset = packet.size() > 1 && (packet[1] & 0x40);
        if (!synced && !reset) {
            ++skipped_;
            continue;
        }
        DecodedPacket d;
        std::string error;
        if (!DecodePacket(packet, clock, &d, &error)) {
            Fail("packet at clock " + std::to_string(uint32_t(clock)) + ": " + error);
            // The coder's state can't be relied on after a failed packet, so those that follow are
            // skipped up to the next reset.
            synced = false;
            continue;
        }
        d.rebuilt = rebuilt_.count(clock) > 0;
        synced = true;
        next = clock + d.count;
        decoded_.push_back(std::move(d));
    }
}

bool StreamReceiver::DecodePacket(const std::vector<uint8_t>& packet, uint64_t clock, DecodedPacket* out,
                                  std::string* error) {
    const uint8_t* p = packet.data();
    const size_t size = packet.size();
    BitReader in(p, size);
    const uint32_t version = in.Get(8);
    if (version < 1 || version > 3) {
        *error = "format version " + std::to_string(version) + " is not decoded here";
        return false;
    }
    const uint32_t flags = in.Get(8);
    if (flags & 0x01) in.Get(37);
    if (version == 3 && in.Get(1)) in.Get(11);
    in.Get(32);
    out->clock = clock;
    out->count = in.Get(16);
    out->reset = (flags & 0x40) != 0;
    size_t at = in.byte_end();
    const size_t start = at;
    if (out->reset) {
        if (at + 5 > size) {
            *error = "reset block cut";
            return false;
        }
        ResetState reset;
        reset.bit_rate = (int32_t(p[at + 2]) << 8) | p[at + 3];
        const uint8_t mode = p[at + 4];
        reset.plus = (mode & 0x40) != 0;
        reset.vbr = (mode & 0x20) != 0;
        reset.mono = (mode & 0x08) != 0;
        if (mode & 0x04) {
            *error = "the extended RDS layout is not decoded here";
            return false;
        }
        if (reset.mono) {
            *error = "mono streams are not decoded here";
            return false;
        }
        at += 5;
        const size_t history = version == 3 ? 12 : 16;
        for (int c = 0; c < 2; ++c) {
            if (at + (reset.plus ? 14 : 18) > size) {
                *error = "reset block cut";
                return false;
            }
            std::memcpy(reset.history[c], p + at, history);
            at += reset.plus ? 12 : 16;
            reset.quant[c][0] = p[at];
            reset.quant[c][1] = p[at + 1];
            at += 2;
        }
        if (reset.plus && reset.vbr) {
            if (at + 3 > size) return false;
            reset.vbr_max_rate = (int32_t(p[at + 1]) << 8) | p[at + 2];
            at += 3;
        }
        if (mode & 0x10) {
            if (at + 2 > size) return false;
            // Steps over a field with a little-endian length in front: bytes 05 00 move on by 7. A
            // length that runs past the packet is caught by the pilot phase check below.
            at += 2 + (size_t(p[at]) | (size_t(p[at + 1]) << 8));
        }
        // The coder object is kept across resets and replaced only when the format version
        // changes; Reset then loads the transmitted state in both cases.
        if (!coder_ || coder_version_ != version) {
            if (version == 3) {
                coder_ = std::make_unique<FloatChannelDecoder>(settings_.coder, 3);
            } else {
                coder_ = std::make_unique<DoubleChannelDecoder>(settings_.coder, int(version));
            }
            coder_version_ = version;
        }
        coder_->Reset(reset);
        bit_rate_ = reset.bit_rate;
    }
    if (!coder_ || coder_version_ != version) {
        *error = "no reset packet of format version " + std::to_string(version) + " before it";
        return false;
    }
    // Length of the reset block in bytes, zero in a packet without one; Decode takes it along with
    // the packet size.
    const size_t r = at - start;
    if (at + 2 > size) {
        *error = "pilot phase cut";
        return false;
    }
    // The phase is a 16-bit big-endian fraction of a cycle: 0x4000 is 0.25.
    out->pilot_phase = double((uint32_t(p[at]) << 8) | p[at + 1]) / 65536.0;
    at += 2;

    // The RDS section of stream 0.
    {
        BitReader rds(p, size, at * 8);
        rds.Get(1);
        rds.Get(1);
        const uint32_t count = rds.Get(6);
        rds.Get(16);
        for (uint32_t k = 0; k < count; ++k) out->rds_symbols.push_back(uint8_t(rds.Bit()));
        if (rds.overrun()) {
            *error = "RDS section cut";
            return false;
        }
        at = rds.byte_end();
    }

    const size_t n = size_t(out->count) * settings_.coder.channel_rate / settings_.stream_rate;
    // The three channels lie one after another, n symbols each. The zeros matter for channel 2,
    // which has no block when flag 0x10 is set.
    std::vector<int32_t> symbols(3 * n, 0);
    const int32_t b = bit_rate_;
    const int escape = coder_->EscapeBits();
    auto block = [&](size_t count, int32_t* dest) {
        // Offset 0 marks a failed block, as no channel data can start there. Later blocks then do
        // nothing, the first error text survives, and one test after the last block is enough.
        if (at == 0) return;
        const size_t from = at;
        at = decode_huffman_block(p, size, at, count, int(version), b, escape, dest, error);
        if (at == 0) *error += " (block of " + std::to_string(count) + " symbols at byte " + std::to_string(from) +
                               " of " + std::to_string(size) + ")";
    };
    const size_t pair_start = at;
    if (flags & 0x20) {
        block(n, symbols.data());
        block(n, symbols.data() + n);
        // With flag 0x20 the second block holds differences from channel 0: symbols 5 and -2 give
        // channel 1 the value 3. Without it both channels share one block of 2 * n symbols.
        for (size_t i = 0; i < n; ++i) symbols[n + i] += symbols[i];
    } else {
        block(2 * n, symbols.data());
    }
    out->pair_bytes = at - pair_start;
    if (!(flags & 0x10)) block(n, symbols.data() + 2 * n);
    if (at == 0) return false;
    out->bytes = size;
    // The blocks must end exactly at the packet's last byte; leftover bytes count as a failure
    // even though every block decoded.
    if (at != size) {
        *error = "channel data ends " + std::to_string(int64_t(size) - int64_t(at)) + " bytes before the packet";
        return false;
    }
    std::vector<float> samples(3 * n);
    if (!coder_->Decode(symbols.data(), n, size, r, samples.data())) {
        *error = "a symbol beyond its level row";
        return false;
    }
    for (int c = 0; c < 2; ++c) out->after[c] = coder_->state(c);
    for (int c = 0; c < 3; ++c) out->channel[c].assign(samples.begin() + long(c * n), samples.begin() + long((c + 1) * n));
    return true;
}

std::vector<float> StreamReceiver::Channel(int c, uint64_t* first_index) const {
    // With nothing decoded the result is empty and *first_index is left untouched.
    std::vector<float> out;
    if (decoded_.empty()) return out;
    const uint64_t origin = decoded_.front().clock;
    if (first_index) *first_index = origin * settings_.coder.channel_rate / settings_.stream_rate;
    for (const DecodedPacket& d : decoded_) {
        const size_t at = size_t((d.clock - origin) * settings_.coder.channel_rate / settings_.stream_rate);
        if (out.size() < at) out.resize(at, 0.0f);
        // The first resize fills a gap with zeros; this one cuts off samples that reach past the
        // packet's start, so where packets overlap the later one wins.
        out.resize(at);
        out.insert(out.end(), d.channel[c].begin(), d.channel[c].end());
    }
    return out;
}

}  // namespace stream_rx
