// The codec's packet writer: turns one packet's worth of input records into
// one data packet and hands it to the sender, and makes a packet a reset
// packet (from which a receiver can start decoding) when the stream starts,
// the stream version or encoder changes, on request and at least every reset
// interval.
//
// Data packet: a header packed most significant bit first (version 8 bits;
// flags 8 bits, 7 in version 0; in versions 1 to 3 with a GPS stamp the stamp
// second (17) and position (20); in version 3 a peak flag (1) and, below full
// scale, a peak code (11); the sample clock (32) and the sample count (16)),
// ending on a byte boundary, then the payload: the reset block (reset packets
// only), the pilot phase (2 bytes, 3 in the extended RDS layout), the RDS
// bytes and the entropy-coded channel blocks.
//
// Flags: bit 7 0 (1 marks a redundancy packet), bit 6 reset packet, bit 5
// channel 1 coded as its difference to channel 0, bit 4 channel 2 left out,
// bits 3 and 2 the extension marks of the redundancy copies, bit 1 pilot
// present, bit 0 GPS stamp present (versions 1 to 3).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/channel_encoder_api.h"
#include "codec/entropy_coders.h"
#include "codec/redundancy_encoder.h"
#include "codec/sample_rate_meter.h"
#include "codec/sliding_buffer.h"

namespace nimbrel {

struct NimbrelContext;

// One input sample of the codec: the three coder channels, the pilot phase in
// cycles (0 <= phase < 4), the peak (0..1) and four further channels that the
// RDS extraction reads.
struct InputRecord {
    float value[9];
};

constexpr uint32_t kInputRingSize = 192000;
constexpr uint32_t kMaxPacketRecords = 8192;
constexpr size_t kPayloadBytes = 32768;
constexpr size_t kPacketBufferBytes = 2048;
constexpr size_t kAncillaryBytes = 1024;

// The GPS stamp and the RDS bytes of a packet come from their own services
// (CodecSideData); this default gives no stamp and no RDS data.
class PacketSideData {
public:
    virtual ~PacketSideData() = default;
    // Called once per packet with the stamping setting: starts the time
    // reader when stamping is on and stops it when it is off. Never waits
    // for a device.
    virtual void UpdateGps(bool stamping_on) {}
    // True when the packet of `samples` records carries a stamp: *stamp the
    // second of the day, *position its place in input samples. measured_rate
    // is the measured input rate (0 while there is none).
    virtual bool ComputeGpsStamp(uint32_t samples, float* position, uint32_t* stamp, double measured_rate) {
        return false;
    }
    // Writes the packet's RDS section of one stream (0..3) at out (at most
    // capacity bytes), sets *carried when the stream had RDS data and *power
    // to its signal power; returns the bytes written. `extended` selects the
    // short section header of the extended layout.
    virtual int32_t ExtractRds(int stream, const InputRecord* records, uint32_t samples, uint32_t input_rate,
                               uint8_t* out, size_t capacity, uint8_t* carried, float* power, bool extended) {
        *carried = 0;
        *power = 0.0f;
        return 0;
    }
};

// Posted (and logged at info level) when a source starts on stream version 0
// or 1.
inline constexpr char kLegacyFormatWarning[] =
    "You're using a legacy Nimbrel stream format. Update all encoders and decoders and then switch to the new "
    "format for improved audio quality and codec behavior.";

using EncoderFactory = std::shared_ptr<ChannelEncoder> (*)(int32_t version, NimbrelContext* context);

class AudioSource {
public:
    // All buffers (about 9 MB) are allocated here; make it with Create, which
    // returns null when memory runs out. redundancy may be null (no
    // redundancy packets); side_data null means no stamp and no RDS bytes.
    static std::unique_ptr<AudioSource> Create(NimbrelContext* context, EncoderFactory factory,
                                               PacketSendFunction send, RedundancyEncoder* redundancy,
                                               PacketSideData* side_data);
    ~AudioSource();
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    // The input ring the feed writes.
    SlidingBuffer<InputRecord, kInputRingSize>& input() { return *input_; }

    // Builds and sends one packet from `samples` records of the input ring
    // (at most kMaxPacketRecords) at the nominal input rate.
    void EncodePacket(uint32_t samples, uint32_t input_rate);
    // Feed side, once per block: `samples` input samples at the nominal
    // input rate arrived at steady-clock time now_ns. A new nominal rate
    // restarts the measurement. The measured rate steers the GPS stamps.
    void MeasureSampleRate(int64_t now_ns, double samples, uint32_t input_rate) {
        if (input_rate != rate_meter_.nominal()) rate_meter_.Reset(input_rate, now_ns);
        rate_meter_.Measure(now_ns, samples);
        measured_rate_.store(rate_meter_.rate(), std::memory_order_relaxed);
    }
    // The encoder thread reads what the feed side measured last.
    double measured_rate() const { return measured_rate_.load(std::memory_order_relaxed); }

    // Restarts the channel encoder's state, writes the reset block at the
    // start of the payload and returns its length. The encoder of the current
    // version must exist.
    size_t PrepareResetPacket();

    // Written by the feed (a processing thread) while the encoder thread
    // reads them for its next packet.
    std::atomic<float> pilot_level{0.0f};
    std::atomic<uint8_t> pilot_present{0};
    std::atomic<uint8_t> reset_block_flag{0};
    uint8_t ancillary_data[kAncillaryBytes] = {};
    int32_t ancillary_length = 0;
    int32_t ancillary_mode = 0;
    uint8_t reset_request = 0;
    uint8_t reset_request_next = 0;
    // The stream starts afresh (set with reset_request by the encoder thread):
    // a restart of the clock asked for with RestartClock takes effect here.
    uint8_t fresh_start_request = 0;

    // The sender's sample clock: where the next packet starts, in
    // stream-rate samples. Written by the encoder thread only.
    uint32_t sample_clock = 0;
    // Any thread: the stream's next fresh start (its first packet, or the
    // first after a break of the feed) begins at `clock`, with a reset packet.
    // A reset of the input ring under a feed that runs on (a full ring
    // dropped) is no fresh start: the clock runs on there.
    void RestartClock(uint32_t clock) {
        clock_restart_.store((uint64_t(1) << 32) | clock, std::memory_order_release);
    }

    // The encoder in use (null before the first packet).
    ChannelEncoder* encoder() const { return encoder_.get(); }

private:
    AudioSource(NimbrelContext* context, EncoderFactory factory, PacketSendFunction send,
                RedundancyEncoder* redundancy, PacketSideData* side_data);
    bool EnsureEncoder(int32_t version);
    size_t ExtractRds(int32_t version, size_t offset, uint32_t samples, uint32_t input_rate);
    void MakeChannels(uint32_t samples, uint32_t input_rate, uint64_t n);
    uint64_t CodeChannels(int32_t version, size_t start, uint64_t n, bool leave_out_2, uint8_t* flags);
    void RateControl(uint64_t n, float power, uint64_t values, size_t packet_size, size_t reset_length);

    NimbrelContext* context_;
    EncoderFactory factory_;
    PacketSendFunction send_;
    RedundancyEncoder* redundancy_;
    PacketSideData default_side_data_;
    PacketSideData* side_data_;

    uint32_t channel_rate_;
    SampleRateMeter rate_meter_;
    std::atomic<double> measured_rate_{0.0};
    uint8_t mono_mode_ = 0;
    int32_t bit_rate_parameter_ = 0;
    uint8_t rds_seen_[5] = {};
    uint8_t rds_latched_[5] = {};
    float rds_levels_[4] = {};

    std::shared_ptr<ChannelEncoder> encoder_;
    int32_t encoder_kind_ = -1;   // 0 legacy, 1 double (versions 1, 2), 2 float (version 3)
    HuffmanEncoder huffman_;
    HistogramEncoder histogram_;

    uint32_t samples_since_reset_ = 1000000;
    bool started_ = false;                    // a packet was built
    std::atomic<uint64_t> clock_restart_{0};  // bit 32: a restart asked for; low 32 bits its clock
    uint8_t reset_pending_ = 1;
    int32_t last_stream_version_ = -1;

    // Large buffers, allocated once.
    std::unique_ptr<SlidingBuffer<InputRecord, kInputRingSize>> input_;
    struct Buffers;
    Buffers* buffers_ = nullptr;
};

// One byte of the noise threshold of variable bit rate: t itself up to 32;
// for 2^(k+4) < t <= 2^(k+5), k >= 1, (t >> k) + 16k; at most 255.
uint8_t vbr_threshold_code(int32_t t);

}  // namespace nimbrel
