// What the packet writer needs of a channel encoder: one block of the three
// coder channels turned into symbols, the coder-state bytes of a reset packet,
// the restart at a reset and the rate control after each packet.
//
// Three encoders implement it, chosen by the stream format version:
// 0 the legacy encoder, 1 and 2 the double-precision encoder, 3 the
// single-precision encoder. All of them are used by the encoder thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace nimbrel {

struct NimbrelContext;

// Samples per channel plane of the value and symbol arrays.
constexpr uint64_t kChannelPlaneSize = 8192;
// Longest block of the legacy encoder (its step arrays hold this many samples).
constexpr uint64_t kLegacyBlockLimit = 4128;
// Bytes per long channel in a reset packet: a history part and a quantiser part.
constexpr int kHistoryStateBytes = 16;
constexpr int kQuantiserStateBytes = 2;

// Rate state the packet writer reads and keeps between packets.
struct EncoderRateState {
    int32_t mode = 0;           // the stream version at the last reset
    int32_t rate = 0;           // kbit/s
    uint8_t variable = 0;       // variable bit rate on
    int32_t variable_rate = 0;  // kbit/s, the ceiling with variable bit rate
    int32_t reservoir = 0;      // bits, carried from packet to packet
};

// Settings taken by the restart at a reset packet.
struct EncoderRestart {
    int32_t version = 0;        // stream version, becomes the rate mode
    int32_t bit_rate = 0;       // kbit/s as configured (the encoder limits it)
    uint8_t mono = 0;
    uint8_t plus = 0;           // plus mode (float encoder)
    uint8_t variable = 0;       // variable bit rate (float encoder, plus mode)
    int32_t variable_max_rate = 0;  // kbit/s; 0 means the bit rate
    uint8_t option = 0;         // the float encoder's option flag
    int32_t step_setting = 1;   // the float encoder's step setting
    uint8_t averaging = 0;      // channels 0 and 1 coded as their mean
};

class ChannelEncoder {
public:
    virtual ~ChannelEncoder() = default;

    // The most samples per channel one EncodeBlock call takes.
    virtual uint64_t BlockLimit() const = 0;

    // Quantises n samples per channel. values: three planes of
    // kChannelPlaneSize floats (channel k at k * kChannelPlaneSize), changed in
    // place for channels 0 and 1; symbols: three planes of int32 written below
    // n. *power gets the block's signal power and *value_count the values it
    // covers (2n). True when channel 2 may be left out (all its symbols 0), and
    // also when the encoder is stopping, then with no output written.
    virtual bool EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power,
                             uint64_t* value_count) = 0;

    // Reset packet, step 1: when the two long channels' quality factors
    // differ, sets both (and channel 2's) to min(2 * smaller, larger) and
    // returns true with the old and the new values for the log line. The
    // legacy encoder has no such check and returns false.
    virtual bool EqualiseQualityFactors(double* old0, double* old1, double* now) = 0;
    // Reset packet, per long channel (0, then 1): the history part
    // (kHistoryStateBytes, zero-filled where the encoder writes fewer) and the
    // quantiser part (kQuantiserStateBytes). The encoder continues from the
    // state the bytes describe.
    virtual void WriteHistoryState(int channel, uint8_t* out) = 0;
    virtual void WriteQuantiserState(int channel, uint8_t* out) = 0;
    // Reset packet: clears channel 2's history.
    virtual void ClearShortHistory() = 0;
    // Reset packet, last step: resets the rate state (reservoir 0, mode = the
    // version, rate from the settings within the encoder's limits), sets up
    // the quantisers for the rate and returns the bit width of the symbols of
    // the new state, which is also the escape width of the entropy coders.
    virtual int32_t Restart(const EncoderRestart& settings) = 0;
    // The width Restart returned last (0 before the first restart).
    virtual int32_t EscapeBits() const = 0;

    // The rate state the packet writer reads and updates after each packet.
    virtual EncoderRateState& rate_state() = 0;
    // After each packet, for channels 0 and 1: moves the channel's quantiser
    // step for the next packet from the effective bits used against the
    // budget. values is the symbol count of the packet (unused by the legacy
    // encoder), rms the level of the packet's signal.
    virtual void RateControl(int channel, int64_t effective_bits, int64_t budget_bits, int32_t values,
                             float rms) = 0;
};

// The encoder of a stream version (0 legacy, 1 and 2 double, 3 float), held
// 64-byte aligned, or null for another version or when memory runs out.
std::shared_ptr<ChannelEncoder> make_channel_encoder(int32_t version, NimbrelContext* context);

// The level table of the legacy encoder for a bit rate in kbit/s: fills
// levels (4096 entries, unused ones zero), sets *level_count and returns the
// bit width of the table (the smallest p with level_count <= 2^p).
int32_t legacy_build_level_table(int32_t bit_rate, double* levels, int32_t* level_count);

}  // namespace nimbrel
