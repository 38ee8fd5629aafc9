/*
 * Builds and sends the stream's data packets, one per EncodePacket call. A call takes records from
 * the input ring, picks the encoder for the stream version, decides whether to reset, then fills
 * the payload in order: reset block, pilot phase, RDS bytes, coded channels. The header is built
 * afterwards in a second buffer, and the payload is copied behind it. The reset step must run
 * before the RDS and channel steps, because it latches the RDS layout and restarts the encoder
 * state they use. RateControl finally feeds the packet's size back to the encoder.
 */
#include "codec/packet_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "codec/bit_writer.h"
#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"

namespace nimbrel {

namespace {

constexpr int32_t kLevelTrace = NimbrelLogger::kLevelTrace;
constexpr int32_t kLevelInfo = NimbrelLogger::kLevelInfo;
constexpr int32_t kLevelWarning = NimbrelLogger::kLevelWarning;
constexpr int32_t kLevelError = NimbrelLogger::kLevelError;
constexpr int32_t kLevelCritical = NimbrelLogger::kLevelCritical;

constexpr uint64_t kPlane = kChannelPlaneSize;
// Reset block: 5 fixed bytes (8 in the extended RDS layout), 36 bytes of
// encoder state, then the tails.
constexpr size_t kResetBlockBytes = 8 + 2 * (kHistoryStateBytes + kQuantiserStateBytes) + 3 + 2 + kAncillaryBytes;

int32_t encoder_kind(int32_t version) { return version == 0 ? 0 : version <= 2 ? 1 : 2; }

// Rounds a level of 0 to 1 to a byte: 0.5 gives 127.5 + 0.5 = 128. The negated comparison also
// catches NaN, which would pass a plain "<= 0" test, and turns it into 0.
uint8_t level_byte(float level) {
    const float scaled = level * 255.0f + 0.5f;
    if (!(scaled > 0.0f)) return 0;
    return uint8_t(std::min(uint32_t(scaled), 255u));
}

}  // namespace

// Above 32 the step doubles with each range, so small thresholds stay exact and large ones still
// fit a byte: t = 100 stops at k = 2 (64 < 100 <= 128) and gives 25 + 32 = 57. The bound on k
// keeps the shift at 30 bits or less, inside int32_t.
uint8_t vbr_threshold_code(int32_t t) {
    if (t <= 32) return uint8_t(std::max(t, 0));
    int32_t k = 1;
    while (k < 26 && t > (int32_t(1) << (k + 5))) ++k;
    return uint8_t(std::min((t >> k) + 16 * k, 255));
}

// Working memory of one packet, reused by the next. channels and symbols hold three planes with a
// stride of kPlane, while plain and difference hold two channels back to back with a stride of n,
// as the entropy coders take one contiguous run.
struct AudioSource::Buffers {
    InputRecord records[kMaxPacketRecords];
    float channels[3 * kPlane];
    int32_t symbols[3 * kPlane];
    int32_t plain[2 * kPlane];
    int32_t difference[2 * kPlane];
    uint8_t payload[kPayloadBytes];
    uint8_t trial[kPayloadBytes];
    uint8_t reset_block[kResetBlockBytes];
    uint8_t packet[kPacketBufferBytes + 1];
};

std::unique_ptr<AudioSource> AudioSource::Create(NimbrelContext* context, EncoderFactory factory,
                                                 PacketSendFunction send, RedundancyEncoder* redundancy,
                                                 PacketSideData* side_data) {
    // The constructor reports no failure itself, so both large allocations are checked here; a
    // half-built source is freed by the unique_ptr.
    std::unique_ptr<AudioSource> source(
        new (std::nothrow) AudioSource(context, factory, std::move(send), redundancy, side_data));
    if (!source || !source->input_ || source->buffers_ == nullptr) return nullptr;
    // Stream versions 0 and 1 are the old formats: say so once, as the
    // source starts.
    if (context->stream_version == 0 || context->stream_version == 1) {
        context->PostMessage(kMessageInfo, kLegacyFormatWarning);
        codec_log(context, kLevelInfo, kLegacyFormatWarning);
    }
    return source;
}

// channel_rate_ is copied once here, so a later change of the context's channel rate has no effect
// on this source. Without side data the source points at its own default object, which spares the
// packet path any null checks.
AudioSource::AudioSource(NimbrelContext* context, EncoderFactory factory, PacketSendFunction send,
                         RedundancyEncoder* redundancy, PacketSideData* side_data)
    : context_(context),
      factory_(factory),
      send_(std::move(send)),
      redundancy_(redundancy),
      side_data_(side_data != nullptr ? side_data : &default_side_data_),
      channel_rate_(uint32_t(context->channel_rate)),
      rate_meter_(context),
      mono_mode_(context->mono_on),
      bit_rate_parameter_(context->bit_rate),
      huffman_(context),
      histogram_(context) {
    input_.reset(new (std::nothrow) SlidingBuffer<InputRecord, kInputRingSize>(context, "AudioSource.inputBuffer"));
    buffers_ = new (std::nothrow) Buffers;
    if (buffers_ == nullptr) return;
    std::memset(static_cast<void*>(buffers_), 0, sizeof *buffers_);
    for (InputRecord& r : buffers_->records) r.value[4] = 1.0f;
}

AudioSource::~AudioSource() {
    encoder_.reset();
    delete buffers_;
}

// Versions 1 and 2 share a kind, so a switch between them keeps the encoder object. On a change of
// kind the old encoder is released before the factory runs. If the factory fails, the kind stays
// -1 and the next packet tries again.
bool AudioSource::EnsureEncoder(int32_t version) {
    const int32_t kind = encoder_kind(version);
    if (encoder_ && encoder_kind_ == kind) return true;
    encoder_.reset();
    encoder_kind_ = -1;
    encoder_ = factory_(version, context_);
    if (!encoder_) return false;
    encoder_kind_ = kind;
    // A new encoder has no history in common with the receiver, so its first packet has to carry a
    // reset block.
    reset_pending_ = 1;
    return true;
}

size_t AudioSource::PrepareResetPacket() {
    mono_mode_ = context_->mono_on;
    bit_rate_parameter_ = context_->bit_rate;
    codec_log(context_, kLevelTrace, "Preparing reset packet");
    // The RDS layout for the packets up to the next reset is fixed here from what the previous
    // packet found. A stream that appears in between waits for the next reset packet, since the
    // reset block tells the receiver which layout applies.
    rds_latched_[0] = rds_seen_[0];
    for (int k = 2; k <= 4; ++k) rds_latched_[k] = rds_seen_[k];
    samples_since_reset_ = 0;
    reset_pending_ = 0;

    const int32_t version = context_->stream_version;
    const bool extended = rds_latched_[0] != 0;
    const bool plus = version == 3 && context_->plus_on;
    const bool variable = plus && context_->vbr_on;
    const bool ancillary = version == 3 && ancillary_length > 0;
    uint8_t* block = buffers_->reset_block;
    // The tail starts behind the fixed bytes, which are filled in further down: 5 of them, or 8
    // when the extended layout adds one level byte for each of the streams 1 to 3.
    size_t at = extended ? 8 : 5;

    codec_log(context_, kLevelTrace, "Encoder state reset");
    double old0 = 0.0, old1 = 0.0, now = 0.0;
    if (encoder_->EqualiseQualityFactors(&old0, &old1, &now))
        codec_logf(context_, kLevelCritical, "Incorrect quality scale factors: %f %f, setting to %f", old0, old1, now);
    // The encoder writes its history into a full-size scratch array, and in plus mode just the
    // first 12 bytes are carried over. The quantiser state follows directly, so the offsets depend
    // on this length.
    const int history_bytes = plus ? 12 : kHistoryStateBytes;
    for (int channel = 0; channel < 2; ++channel) {
        uint8_t history[kHistoryStateBytes] = {};
        encoder_->WriteHistoryState(channel, history);
        std::memcpy(block + at, history, size_t(history_bytes));
        at += size_t(history_bytes);
        encoder_->WriteQuantiserState(channel, block + at);
        at += kQuantiserStateBytes;
    }
    encoder_->ClearShortHistory();
    EncoderRestart restart;
    restart.version = version;
    restart.bit_rate = bit_rate_parameter_;
    restart.mono = mono_mode_;
    restart.plus = plus;
    restart.variable = variable;
    restart.variable_max_rate = context_->vbr_max_bit_rate;
    restart.option = context_->float_option_on;
    restart.step_setting = context_->float_step_setting;
    restart.averaging = context_->averaging_on;
    // Restart returns the escape width for the new settings. Both entropy coders take it, with a
    // negative result held to 0, and CodeChannels later uses it to decide whether channel
    // differences fit.
    const int32_t w = encoder_->Restart(restart);

    huffman_.escape_bits = uint64_t(std::max(w, 0));
    histogram_.escape_bits = uint64_t(std::max(w, 0));
    histogram_.Configure(bit_rate_parameter_);

    block[0] = mono_mode_ ? 0 : level_byte(pilot_level.load(std::memory_order_relaxed));
    block[1] = level_byte(rds_levels_[0]);
    // The bit rate goes high byte first: 320 is stored as 1, 64. Mono and bit rate come from the
    // copies taken at the top, which CodeChannels also uses until the next reset, so packets in
    // between match this block.
    block[2] = uint8_t(uint32_t(bit_rate_parameter_) >> 8);
    block[3] = uint8_t(bit_rate_parameter_);
    block[4] = uint8_t((reset_block_flag.load(std::memory_order_relaxed) ? 0x80 : 0) | (plus ? 0x40 : 0) | (variable ? 0x20 : 0) |
                       (ancillary ? 0x10 : 0) | (mono_mode_ ? 0x08 : 0) | (extended ? 0x04 : 0));
    if (extended)
        for (int k = 1; k <= 3; ++k) block[4 + k] = rds_latched_[k + 1] ? level_byte(rds_levels_[k]) : 0;
    if (variable) {
        block[at++] = vbr_threshold_code(context_->vbr_noise_threshold);
        const int32_t max_rate = context_->vbr_max_bit_rate > 0 ? context_->vbr_max_bit_rate : bit_rate_parameter_;
        block[at++] = uint8_t(uint32_t(max_rate) >> 8);
        block[at++] = uint8_t(max_rate);
    }
    if (ancillary) {
        const size_t length = size_t(std::min(ancillary_length, int32_t(kAncillaryBytes)));
        // Unlike the bit rate, the length goes low byte first: 300 bytes are stored as 44, 1. The
        // length is cleared after the copy so the data goes out once.
        block[at++] = uint8_t(length);
        block[at++] = uint8_t(length >> 8);
        std::memcpy(block + at, ancillary_data, length);
        at += length;
        ancillary_length = 0;
        reset_request = reset_request_next;
    }
    std::memcpy(buffers_->payload, block, at);
    return at;
}

// Writes the RDS sections of the packet at the given payload offset and returns their total
// length. It also records which streams carried data, for the next reset to latch, and their
// levels, for the next reset block.
size_t AudioSource::ExtractRds(int32_t version, size_t offset, uint32_t samples, uint32_t input_rate) {
    const bool extended = rds_latched_[0] != 0;
    uint8_t* out = buffers_->payload + offset;
    size_t bytes = 0;
    // The sections of the four streams together stay far below the payload
    // area; a section is cut at its end all the same.
    auto run = [&](int stream, bool keep) {
        uint8_t carried = 0;
        float power = 0.0f;
        const size_t room = kPayloadBytes - offset - bytes;
        const int32_t written = side_data_->ExtractRds(stream, buffers_->records, samples, input_rate, out + bytes,
                                                       room, &carried, &power, extended);
        // A section that is not kept does not advance the write position, so the next one
        // overwrites it. The call is still made, because its carried mark and power are needed to
        // notice a stream that has just started.
        if (keep) bytes += std::min(size_t(std::max(written, 0)), room);
        const float level = 2.0f * std::sqrt(2.0f * power);
        // The level reaches its limit of 1 when 2 * sqrt(2 * power) is 0.09, that is at a power of
        // about 0.00101.
        rds_levels_[stream] = std::min(level * 100.0f / 9.0f, 1.0f);
        return carried;
    };
    if (version >= 3 && std::atomic_ref<uint8_t>(context_->rds_on).load(std::memory_order_relaxed)) {
        rds_seen_[1] = run(0, true);
        bool any = false;
        for (int k = 1; k <= 3; ++k) {
            // The section is kept if the stream was latched at the last reset, whatever this
            // packet finds; the result goes to rds_seen_ and counts from the next reset on.
            rds_seen_[1 + k] = run(k, rds_latched_[k + 1] != 0);
            any = any || rds_seen_[1 + k];
        }
        rds_seen_[0] = any ? 1 : 0;
    } else {
        rds_seen_[1] = run(0, true);
        if (extended)
            for (int k = 1; k <= 3; ++k) {
                run(k, rds_latched_[k + 1] != 0);
                rds_seen_[1 + k] = 0;
            }
        rds_seen_[0] = rds_latched_[0];
    }
    return bytes;
}

// Brings the three coder channels from the input rate to n values per plane. The caller derives n
// from the same ratio and limits it to kPlane.
void AudioSource::MakeChannels(uint32_t samples, uint32_t input_rate, uint64_t n) {
    const InputRecord* r = buffers_->records;
    float* ch = buffers_->channels;
    if (context_->stream_rate == 176400) {
        // This stream rate interpolates linearly between neighbouring records. An input rate of
        // 192000 gives a step of 5, so value 10 is record 50; with a fractional step, position 7.5
        // is the mean of records 7 and 8. Both indices stop at the last record, as rounding n up
        // can put a position past it.
        const double step = double(input_rate) / 38400.0;
        for (uint64_t i = 0; i < n; ++i) {
            const double position = double(i) * step;
            const uint32_t j = std::min(uint32_t(position), samples - 1);
            const uint32_t next = std::min(j + 1, samples - 1);
            const double f = position - double(j);
            for (int c = 0; c < 3; ++c)
                ch[c * kPlane + i] = float(double(r[j].value[c]) * (1.0 - f) + double(r[next].value[c]) * f);
        }
        return;
    }
    // Other stream rates take every step-th record without interpolation. Since n is samples /
    // step rounded down, the highest index stays below samples: a step of 4 turns 2040 records
    // into 510 values.
    const uint32_t step = input_rate / channel_rate_;
    for (uint64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) ch[c * kPlane + i] = r[i * step].value[c];
}

// Entropy-codes the symbols at payload offset start and returns the bytes used, or 0 when a block
// could not be coded, in which case the caller sends nothing. Channels 0 and 1 are coded directly
// and, where possible, also as channel 0 plus a difference, and the shorter result wins.
uint64_t AudioSource::CodeChannels(int32_t version, size_t start, uint64_t n, bool leave_out_2, uint8_t* flags) {
    Buffers& b = *buffers_;
    const int32_t* s = b.symbols;
    for (uint64_t i = 0; i < n; ++i) {
        b.plain[i] = s[i];
        b.plain[n + i] = s[kPlane + i];
        b.difference[i] = s[i];
        b.difference[n + i] = s[kPlane + i] - s[i];
    }
    int64_t widest = 0;
    for (uint64_t i = 0; i < n; ++i) widest = std::max<int64_t>(widest, std::abs(int64_t(b.difference[n + i])));

    uint8_t* out = b.payload + start;
    const uint64_t room = kPayloadBytes - start;
    const bool legacy = version == 0;
    // In mono one channel is coded instead of two, so it is given twice the parameter.
    const int32_t parameter = bit_rate_parameter_ * (mono_mode_ ? 2 : 1);
    auto code = [&](const int32_t* symbols, uint64_t count, uint8_t* to, uint64_t space) -> uint64_t {
        if (legacy) return histogram_.EncodeBlock(symbols, count, to, space);
        return huffman_.EncodeBlock(symbols, count, to, space, parameter, version);
    };

    uint64_t used = 0;
    if (!legacy && mono_mode_) {
        used = code(b.plain, n, out, room);
        if (used == 0) return 0;
    } else {
        used = code(b.plain, 2 * n, out, room);
        if (used == 0) return 0;
        const uint64_t escape = legacy ? histogram_.escape_bits : huffman_.escape_bits;
        // The difference is tried when its largest magnitude fits the escape width: with 5 bits,
        // up to 31. The test below 63 keeps the shift defined.
        if (escape < 63 && widest <= (int64_t(1) << escape) - 1) {
            const uint64_t first = code(b.difference, n, b.trial, kPayloadBytes);
            const uint64_t second =
                first == 0 ? 0 : code(b.difference + n, n, b.trial + first, kPayloadBytes - first);
            // The trial has its own buffer, so the direct coding in out stays valid if the trial
            // fails or is not strictly shorter. Flag 0x20 must be set together with the copy, as
            // it tells the receiver to add channel 0 back.
            if (second != 0 && first + second < used && first + second <= room) {
                std::memcpy(out, b.trial, first + second);
                used = first + second;
                *flags |= 0x20;
            }
        }
    }
    if (leave_out_2) return used;
    const int32_t* third = s + 2 * kPlane;
    uint64_t extra = 0;
    if (legacy) {
        // The histogram goes first and the symbols continue behind it in the same output, so the
        // two calls belong together in this order.
        if (!histogram_.WriteHistogram(third, n, out + used, room - used)) {
            codec_log(context_, kLevelError, "Failed to write histogram, discarding data block");
            return 0;
        }
        extra = histogram_.PutSymbols(third, n);
    } else {
        extra = code(third, n, out + used, room - used);
    }
    if (extra == 0) return 0;
    return used + extra;
}

// Tells the encoder how many bits the packet effectively cost against its budget, carrying over-
// and underspending along in the reservoir. The encoder sets its next step from this, so it runs
// after coding.
void AudioSource::RateControl(uint64_t n, float power, uint64_t values, size_t packet_size, size_t reset_length) {
    EncoderRateState& state = encoder_->rate_state();
    const int64_t duration = int64_t(n * 1000000u / channel_rate_);  // microseconds
    const float rms = std::sqrt(power / float(std::max<uint64_t>(values, 1)));
    // The reset block is left out of the cost; otherwise each reset packet would look like an
    // overspend and coarsen the audio after it.
    const int64_t bytes = int64_t(packet_size) - int64_t(reset_length);
    const int64_t used = 8 * bytes;
    int64_t effective = 0;
    int64_t budget = 0;
    if (encoder_kind_ == 0) {
        const int64_t rate = state.rate;
        // Rate times microseconds over 1000, in bits: a rate of 320 for 10000 microseconds gives
        // 3200. The other branch reaches the same figure in one division.
        budget = ((rate * duration) / 8) / 125;
        // Here a positive reservoir means bits overspent, the opposite sign to the other branch.
        // The savings that may pile up are limited to ten times the rate, and the effective cost
        // never falls below about three quarters of the bits used.
        const int64_t reservoir = std::max<int64_t>(state.reservoir - budget + used, -10 * rate);
        effective = std::max(used + std::max(reservoir, -used), 3 * (used / 4));
        state.reservoir = int32_t(reservoir);
    } else {
        const int64_t rate = state.variable ? state.variable_rate : state.rate;
        budget = rate * duration / 1000;
        // Here a positive reservoir means bits saved. It is capped at ten times the rate, or at 0
        // for variable rate in modes above 1, so no credit builds up there.
        const int64_t cap = (state.variable && state.mode > 1) ? std::min<int64_t>(10 * rate, 0) : 10 * rate;
        int64_t reservoir = std::min(state.reservoir + budget - used, cap);
        if (state.mode == 1) {
            // Version 1 charges the whole deficit to the next packet, so an
            // unbounded deficit (a loud start, a burst) multiplies the step by
            // 2^(deficit / symbols) and the stream then takes dozens of packets
            // to come back. The deficit is held to ten times the rate, the same
            // bound the legacy coder keeps.
            reservoir = std::max(reservoir, -10 * rate);
            effective = std::max(used - reservoir, 6 * bytes);
        } else {
            int64_t rest = reservoir;
            int64_t t = 0;
            // A deficit is charged in slices of one budget, each at a heavier share. With a budget
            // of 3200 and a reservoir of -8000 the slices -3200, -3200 and -1600 give -100 - 200 -
            // 200 = -500, so the packet counts as 500 bits dearer. What lies beyond five budgets
            // is not charged this time. Savings go whole into the first slice, at one part in 32.
            for (int64_t divisor : {32, 16, 8, 4, 2}) {
                const int64_t part = std::max(rest, -budget);
                t += part / divisor;
                rest -= part;
            }
            if (reservoir < 0)
                effective = used - t;
            else if (budget >= used)
                effective = used;
            else
                effective = std::max(used - t, budget);
        }
        state.reservoir = int32_t(reservoir);
    }
    for (int channel = 0; channel < 2; ++channel)
        encoder_->RateControl(channel, effective, budget, int32_t(2 * n), rms);
}

void AudioSource::EncodePacket(uint32_t samples, uint32_t input_rate) {
    Buffers& b = *buffers_;
    // Size and rates are checked before the ring is read: the record buffer holds
    // kMaxPacketRecords, and both rates are divisors further down.
    if (samples == 0 || samples > kMaxPacketRecords) {
        codec_logf(context_, kLevelError, "Packet of %u samples refused, at most %u", samples, kMaxPacketRecords);
        return;
    }
    if (input_rate == 0 || channel_rate_ == 0 || context_->stream_rate <= 0) {
        codec_logf(context_, kLevelError, "Packet refused: input rate %u, channel rate %u", input_rate, channel_rate_);
        return;
    }
    // 1. The records.
    const uint64_t got = input_->Take(b.records, samples);
    if (got < samples) {
        std::memset(static_cast<void*>(b.records + got), 0, (samples - got) * sizeof(InputRecord));
        codec_logf(context_, kLevelError, kBufferEmptyFormat, samples, input_->name(), unsigned(got), samples);
        codec_logf(context_, kLevelWarning, "Not enough audio data to send: %u %u", unsigned(input_->available()),
                   samples);
        return;
    }
    // 2. Peak.
    float peak = 0.0f;
    for (uint32_t i = 0; i < samples; ++i) peak = std::max(peak, std::fabs(b.records[i].value[4]));

    const int32_t version = context_->stream_version;
    if (version < 0 || version > 3) {
        codec_logf(context_, kLevelError, "Unsupported stream version %u, no packet sent", unsigned(version));
        return;
    }
    // 3. GPS stamp: the time reader runs while stamping is on.
    float gps_position = 0.0f;
    uint32_t gps_stamp = 0;
    const bool stamping = std::atomic_ref<uint8_t>(context_->gps_stamping_on).load(std::memory_order_relaxed) != 0;
    side_data_->UpdateGps(stamping);
    const bool gps = stamping && side_data_->ComputeGpsStamp(samples, &gps_position, &gps_stamp, measured_rate());
    // Version 0 has no header field for a stamp, so it is never marked as stamped.
    const bool stamped = gps && version >= 1;

    // 4. Coder channels.
    uint64_t n = 0;
    if (context_->stream_rate == 176400) {
        // Rounded to the nearest count: 2040 records at 192000 give 408 values.
        n = uint64_t(double(samples) / (double(input_rate) / 38400.0) + 0.5);
    } else if (channel_rate_ > 0 && input_rate >= channel_rate_) {
        n = samples / (input_rate / channel_rate_);
    }
    n = std::min<uint64_t>(n, kPlane);

    // 5. Encoder and reset decision.
    if (version != last_stream_version_) {
        // Needed beside the check in EnsureEncoder, which sees no change between versions 1 and 2.
        reset_pending_ = 1;
        last_stream_version_ = version;
    }
    if (!EnsureEncoder(version)) {
        codec_logf(context_, kLevelError, "No channel encoder for stream version %u, no packet sent",
                   unsigned(version));
        return;
    }
    // Also catches an input rate below the channel rate, which leaves n at 0.
    if (n == 0 || n > encoder_->BlockLimit()) {
        codec_logf(context_, kLevelError, "Packet of %u samples does not fit the channel encoder, no packet sent",
                   samples);
        return;
    }
    MakeChannels(samples, input_rate, n);
    // A new start value of the clock takes effect where the stream starts
    // afresh (its first packet, or the first after a break of the feed): a
    // stream that runs on keeps its clock unbroken, also across a reset of
    // its input ring (a full ring dropped), where a receiver is to see the
    // same stream go on.
    if (fresh_start_request || !started_) {
        // The exchange takes the request once. Bit 32 keeps a requested clock of 0 apart from no
        // request. The refusals above return before this point, so a packet they drop does not use
        // the request up.
        if (const uint64_t restart = clock_restart_.exchange(0, std::memory_order_acquire)) {
            sample_clock = uint32_t(restart);
            reset_pending_ = 1;
        }
        started_ = true;
        fresh_start_request = 0;
    }
    samples_since_reset_ += samples;
    bool reset = false;
    if ((ancillary_length > 0 && ancillary_mode == 1) || reset_request) {
        // Cleared before PrepareResetPacket runs, because that may set it again from
        // reset_request_next to ask for a second reset packet.
        reset_request = 0;
        reset = true;
    }
    // The count restarts at 0 in the reset packet itself. With 2040 samples per packet, an input
    // rate of 192000 and an interval of 1 s, 94 packets make 191760 and the 95th, at 193800, is
    // the next reset packet.
    if (double(samples_since_reset_) > std::trunc(double(input_rate) * double(context_->reset_interval))) reset = true;
    if (reset_pending_) reset = true;
    size_t r = 0;
    uint8_t flags = 0;
    if (reset) {
        r = PrepareResetPacket();
        flags |= 0x40;
    }

    // 6, 7. RDS bytes and pilot phase.
    const bool extended = rds_latched_[0] != 0;
    const size_t rds_bytes = ExtractRds(version, r + 2 + (extended ? 1 : 0), samples, input_rate);
    // The phase is that of the packet's last record. A phase of 2.25 gives the fraction 16384,
    // stored as 64, 0; the whole cycle 2 goes into the top two bits of the third byte when the
    // layout is extended.
    float phase = b.records[samples - 1].value[3];
    if (phase < 0.0f) phase += 4.0f;
    const float whole = std::floor(phase);
    const uint32_t fraction = std::min(uint32_t((phase - whole) * 65536.0f), 65535u);
    b.payload[r] = uint8_t(fraction >> 8);
    b.payload[r + 1] = uint8_t(fraction);
    if (extended) b.payload[r + 2] = uint8_t((uint32_t(whole) & 3u) << 6);

    // 8, 9. Channel coding.
    float power = 0.0f;
    uint64_t values = 0;
    const bool leave_out_2 = encoder_->EncodeBlock(b.channels, b.symbols, n, &power, &values);
    if (leave_out_2) flags |= 0x10;
    const size_t start = r + 2 + (extended ? 1 : 0) + rds_bytes;
    const uint64_t coded = CodeChannels(version, start, n, leave_out_2, &flags);

    // 10. Peak hold.
    context_->peak_hold = std::max(context_->peak_hold, peak);

    // 11. Header.
    const uint32_t sample_count = uint32_t(uint64_t(samples) * uint64_t(context_->stream_rate) / input_rate);
    if (pilot_present.load(std::memory_order_relaxed)) flags |= 0x02;
    if (stamped) flags |= 0x01;
    uint8_t* packet = b.packet;
    BitWriter header(packet);
    header.Put(uint32_t(version), 8);
    if (version == 0) {
        header.Put(uint32_t(flags) >> 1, 7);
    } else {
        header.Put(flags, 8);
        if (stamped) {
            header.Put(gps_stamp, 17);
            // The position is scaled to the 192000 rate in steps of nearly a sixteenth of a
            // sample. The factor just under 16 keeps 65536 at 1048575, the largest 20-bit value,
            // where 16 would wrap to 0.
            const double position = double(gps_position) * 192000.0 / double(input_rate) * 15.999985;
            header.Put(uint32_t(position) & 0xFFFFFu, 20);
        }
    }
    if (version == 3) {
        const bool below = peak < 0.9995f;
        header.Put(below ? 1 : 0, 1);
        // The square root gives quiet peaks finer steps: 0.25 becomes 1023 + 1 = 1024, and silence
        // becomes 1. At 0.9995 or above the single 0 bit stands alone.
        if (below) header.Put(std::min(uint32_t(std::sqrt(peak) * 2047.0f) + 1u, 2047u), 11);
    }
    header.Put(sample_clock, 32);
    header.Put(sample_count, 16);
    // Counts a partly filled last byte as whole, so the payload starts on a byte boundary: an
    // unstamped version 3 header with a peak code has 76 bits and takes 10 bytes.
    const size_t header_bytes = size_t(header.bytes_touched());
    const size_t size = header_bytes + start + size_t(coded);

    // With a modulus of 0 the clock wraps at 2^32 by itself; otherwise the sum is made in 64 bits
    // so that it cannot wrap before the modulus is applied.
    const uint32_t next_clock = context_->sample_clock_modulus == 0
                                    ? sample_clock + sample_count
                                    : uint32_t((uint64_t(sample_clock) + sample_count) %
                                               context_->sample_clock_modulus);
    // Must come before the copy, since the payload area is far larger than the packet buffer. The
    // clock moves on even so, which lets the receiver see the gap at its true length.
    if (coded == 0 || size > size_t(kPacketLimit)) {
        // A packet that cannot be coded or sent whole is not sent: the
        // receiver sees it as lost, and the next packet is a reset packet so
        // that it can pick up again.
        if (coded != 0) codec_logf(context_, kLevelError, "Packet too large! %u bytes", unsigned(size));
        reset_pending_ = 1;
        sample_clock = next_clock;
        // An oversized packet still counts in rate control, so the encoder is pushed towards
        // smaller ones. With coded at 0 there is no real size to report.
        if (coded != 0) RateControl(n, power, values, size, r);
        return;
    }
    std::memcpy(packet + header_bytes, b.payload, start + size_t(coded));
    // 13, 14. Send, and keep for the redundancy group.
    send_(packet, size, int64_t(sample_clock), 1);
    // Gets the same bytes and the same start clock as the sender, so sample_clock may advance only
    // after both calls.
    if (redundancy_ != nullptr) redundancy_->AddPacket(packet, size, sample_clock, uint16_t(sample_count));
    // 15, 16.
    sample_clock = next_clock;
    RateControl(n, power, values, size, r);
}

}  // namespace nimbrel
