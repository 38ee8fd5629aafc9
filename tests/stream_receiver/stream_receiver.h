// A receiver of the codec stream written from its wire format alone: it takes
// captured datagrams (data and redundancy packets, in any order, with gaps),
// rebuilds lost data packets from their group's recovery packets, decodes
// every data packet it can reach from a reset packet into the three coder
// channels, and collects the pilot phase and the RDS bits of each packet.
// Format versions 1 to 3 (the double- and single-precision coders) in the
// standard RDS layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream_receiver/channel_decoder.h"

namespace stream_rx {

struct ReceiverSettings {
    CoderSettings coder;
    uint32_t stream_rate = 192000;
};

struct DecodedPacket {
    uint64_t clock = 0;   // stream-rate samples, counted on from the first datagram
    uint32_t count = 0;   // stream-rate samples in the packet
    bool reset = false;
    bool rebuilt = false;  // rebuilt from recovery packets
    std::vector<float> channel[3];
    double pilot_phase = 0.0;  // cycles, at the packet's last input sample
    std::vector<uint8_t> rds_symbols;  // the RDS section's data bits
    size_t bytes = 0;             // the packet's length
    size_t pair_bytes = 0;        // bytes of the blocks of coder channels 0 and 1
    QuantReport after[2];         // the quantiser states of channels 0 and 1 after the packet
};

struct RecoveryReport {
    int groups = 0;            // groups with at least one recovery packet
    int groups_with_loss = 0;
    int rebuilt = 0;           // data packets rebuilt
    int unrecoverable = 0;     // data packets lost beyond their group's recovery
    int recovery_mismatch = 0;  // rebuilt packets whose padding marks do not fit
};

class StreamReceiver {
public:
    explicit StreamReceiver(const ReceiverSettings& settings = {}) : settings_(settings) {}
    // One captured datagram.
    void Take(const uint8_t* data, size_t bytes);
    // Rebuilds what the recovery packets allow, then decodes in clock order.
    void Finish();

    const std::vector<DecodedPacket>& packets() const { return decoded_; }
    const RecoveryReport& recovery() const { return recovery_; }
    // Data packets that did not decode, with the reason of the first.
    int failures() const { return failures_; }
    const std::string& first_failure() const { return first_failure_; }
    // Data packets skipped while waiting for a reset packet.
    int skipped() const { return skipped_; }
    // The unwrapped clock of the datagram taken last.
    uint64_t last_clock() const { return last_clock_; }

    // The coder-channel samples of channel c in clock order from the first
    // decoded packet, and the coder-channel index of that packet's first one.
    std::vector<float> Channel(int c, uint64_t* first_index = nullptr) const;

private:
    uint64_t Unwrap(uint32_t clock);
    void Rebuild();
    bool DecodePacket(const std::vector<uint8_t>& packet, uint64_t clock, DecodedPacket* out, std::string* error);
    void Fail(const std::string& why);

    struct Group {
        uint32_t k = 0, m = 0, count = 0;
        std::map<uint32_t, std::vector<uint8_t>> blocks;  // by index r
    };

    ReceiverSettings settings_;
    std::unique_ptr<ChannelDecoder> coder_;
    uint32_t coder_version_ = 0;
    int32_t bit_rate_ = 0;
    bool have_clock_ = false;
    uint64_t last_clock_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> data_;
    std::map<uint64_t, bool> rebuilt_;
    std::map<uint64_t, Group> groups_;
    std::vector<DecodedPacket> decoded_;
    RecoveryReport recovery_;
    int failures_ = 0;
    int skipped_ = 0;
    std::string first_failure_;
};

// The stream's recovery code: element (r, i) for a group of m recovery
// blocks (row 0 all ones).
uint8_t recovery_element(int m, int r, int i);

}  // namespace stream_rx
