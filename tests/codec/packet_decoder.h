// A receiver's reading of the data packets, for the tests: the header, the
// reset block, the pilot phase and the channel symbols (through the entropy
// decoders). It keeps what a receiver keeps between packets: the layout and
// bit rate of the last reset block.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/entropy_decoder.h"

namespace codec_test {

struct DecodedPacket {
    int32_t version = 0;
    uint8_t flags = 0;
    uint32_t gps_stamp = 0, gps_position = 0;
    bool peak_flag = false;
    uint32_t peak_code = 0;
    uint32_t sample_clock = 0, sample_count = 0;
    size_t header_bytes = 0;
    // Reset block.
    std::vector<uint8_t> reset_block;
    uint8_t pilot_level = 0, mode = 0;
    int32_t bit_rate = 0;
    std::vector<uint8_t> ancillary;
    // Payload.
    uint32_t pilot_fraction = 0;
    int32_t pilot_cycles = -1;  // extended layout only
    // The RDS section of stream 0 (read with kRdsSections): its data bits.
    std::vector<uint8_t> rds_bits;
    std::vector<int32_t> channel[3];
};

// As rds_bytes: the packets carry RDS sections of their own length behind
// the pilot phase (the packet writer with its side data), read from each
// section's bit count.
constexpr size_t kRdsSections = ~size_t(0);

class PacketReceiver {
public:
    // width: the symbol width the encoder uses at a bit rate (the escape
    // width); rds_bytes: RDS bytes the packets carry behind the pilot phase,
    // or kRdsSections.
    PacketReceiver(int32_t channel_rate, int32_t stream_rate, std::function<int32_t(int32_t)> width,
                   size_t rds_bytes = 0)
        : channel_rate_(channel_rate), stream_rate_(stream_rate), width_(std::move(width)), rds_bytes_(rds_bytes) {}

    bool Read(const std::vector<uint8_t>& packet, DecodedPacket* d) {
        BitReader in(packet.data(), packet.size());
        d->version = int32_t(in.Get(8));
        d->flags = d->version == 0 ? uint8_t(in.Get(7) << 1) : uint8_t(in.Get(8));
        if (d->flags & 0x80) return false;
        if (d->version >= 1 && (d->flags & 0x01)) {
            d->gps_stamp = uint32_t(in.Get(17));
            d->gps_position = uint32_t(in.Get(20));
        }
        if (d->version == 3) {
            d->peak_flag = in.Get(1) != 0;
            if (d->peak_flag) d->peak_code = uint32_t(in.Get(11));
        }
        d->sample_clock = uint32_t(in.Get(32));
        d->sample_count = uint32_t(in.Get(16));
        in.Align();
        d->header_bytes = in.byte_position();
        size_t at = d->header_bytes;
        if (d->flags & 0x40) {
            const size_t start = at;
            d->pilot_level = packet[at];
            d->bit_rate = (int32_t(packet[at + 2]) << 8) | packet[at + 3];
            d->mode = packet[at + 4];
            extended_ = (d->mode & 0x04) != 0;
            // Streams 1 to 3 carry a section when their level is sent.
            for (int k = 0; k < 3; ++k) rds_streams_[k] = extended_ && packet[at + 5 + k] != 0;
            mono_ = (d->mode & 0x08) != 0;
            bit_rate_ = d->bit_rate;
            const bool plus = (d->mode & 0x40) != 0;
            at += extended_ ? 8 : 5;
            at += 2 * ((plus ? 12 : 16) + 2);
            if (d->mode & 0x20) at += 3;
            if (d->mode & 0x10) {
                const size_t length = packet[at] | (size_t(packet[at + 1]) << 8);
                d->ancillary.assign(packet.begin() + long(at) + 2, packet.begin() + long(at + 2 + length));
                at += 2 + length;
            }
            d->reset_block.assign(packet.begin() + long(start), packet.begin() + long(at));
        }
        if (bit_rate_ == 0) return false;  // no reset packet seen yet
        d->pilot_fraction = (uint32_t(packet[at]) << 8) | packet[at + 1];
        at += 2;
        if (extended_) d->pilot_cycles = packet[at++] >> 6;
        if (rds_bytes_ == kRdsSections) {
            // Each section: carried and wrap flags, a 6-bit count, the bit
            // clock phase (10 bits in the extended layout, else 16) and the
            // data bits, padded to whole bytes.
            const size_t head = 8 + (extended_ ? 10 : 16);
            d->rds_bits.clear();
            for (int s = 0; s < 4; ++s) {
                if (s > 0 && !rds_streams_[s - 1]) continue;
                if (at >= packet.size()) return false;
                const size_t count = packet[at] & 63u;
                if (s == 0)
                    for (size_t k = 0; k < count; ++k) {
                        const size_t bit = at * 8 + head + k;
                        if (bit / 8 >= packet.size()) return false;
                        d->rds_bits.push_back(uint8_t((packet[bit / 8] >> (7 - bit % 8)) & 1u));
                    }
                at += (head + count + 7) / 8;
            }
        } else {
            at += rds_bytes_;
        }

        const uint64_t n = uint64_t(d->sample_count) * uint64_t(channel_rate_) / uint64_t(stream_rate_);
        const uint32_t escape = uint32_t(width_(bit_rate_));
        if (at > packet.size()) return false;
        BitReader blocks(packet.data() + at, packet.size() - at);
        const bool legacy = d->version == 0;
        const int32_t b = bit_rate_ * (mono_ && !legacy ? 2 : 1);
        int32_t turnover = 1;
        if (bit_rate_ >= 64) turnover = 1 << int32_t(double(bit_rate_ - 64) / 64.0 + 0.5);
        auto block = [&](uint64_t count, std::vector<int32_t>* out) {
            const bool ok = legacy ? decode_histogram_block(blocks, count, turnover, escape, out)
                                   : decode_huffman_block(blocks, count, b, d->version, escape, out);
            blocks.Align();
            return ok;
        };
        std::vector<int32_t> joint;
        if (!legacy && mono_) {
            if (!block(n, &d->channel[0])) return false;
        } else if (d->flags & 0x20) {
            if (!block(n, &d->channel[0]) || !block(n, &d->channel[1])) return false;
            for (uint64_t i = 0; i < n; ++i) d->channel[1][i] += d->channel[0][i];
        } else {
            if (!block(2 * n, &joint)) return false;
            d->channel[0].assign(joint.begin(), joint.begin() + long(n));
            d->channel[1].assign(joint.begin() + long(n), joint.end());
        }
        if (!(d->flags & 0x10)) {
            if (!block(n, &d->channel[2])) return false;
        } else {
            d->channel[2].assign(n, 0);
        }
        // The packet ends with the last block.
        return at + blocks.byte_position() == packet.size();
    }

private:
    int32_t channel_rate_, stream_rate_;
    std::function<int32_t(int32_t)> width_;
    size_t rds_bytes_;
    bool extended_ = false;
    bool mono_ = false;
    bool rds_streams_[3] = {};
    int32_t bit_rate_ = 0;
};

}  // namespace codec_test
