// Packet encoding: packets read back by a receiver of our own carry the
// symbols the channel encoder made, the pilot phase, the header fields and the
// reset blocks; faults lose the packet, never corrupt it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/packet_decoder.h"
#include "codec/redundancy_decoder.h"
#include "codec/packet_encoder.h"
#include "codec/stand_in_encoder.h"
#include "support/allocation_counter.h"

using namespace nimbrel;
using codec_test::DecodedPacket;
using codec_test::LoggedContext;
using codec_test::StandInEncoder;

namespace {

// A packet of 2040 records at 192 kHz lasts 10.625 ms and becomes exactly 2040 / 5 = 408 samples
// per channel at 38.4 kHz. Tests below rely on these numbers for reset timing and bit budgets, so
// changing either constant means working those out again.
constexpr uint32_t kInputRate = 192000;
constexpr uint32_t kPacketSamples = 2040;

// One call of the send callback: a copy of the packet bytes, plus the stamp and priority that came
// with them.
struct Sent {
    std::vector<uint8_t> bytes;
    int64_t stamp;
    int32_t priority;
};

// A source with a stand-in encoder that keeps every packet it sends.
struct Harness {
    // The send callback captures this, so a Harness has to stay where it was constructed. The
    // context, side data and redundancy encoder are borrowed and must outlive it. A failed Create
    // leaves source null, which a test can check before feeding.
    explicit Harness(NimbrelContext* context, PacketSideData* side = nullptr, RedundancyEncoder* redundancy = nullptr)
        : context(context) {
        source = AudioSource::Create(
            context, codec_test::make_stand_in,
            [this](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
                sent.push_back({std::vector<uint8_t>(p, p + n), stamp, priority});
            },
            redundancy, side);
    }

    // Records: channel 0 a tone, channel 1 the tone plus a little of its own
    // (or its own tone when independent), channel 2 quiet, pilot phase
    // running at 19 kHz, peak `peak`.
    void Feed(uint32_t count, bool independent = false, float peak = 1.0f, float third = 0.01f) {
        // The running count in fed gives the time of each record, so tones and pilot phase
        // continue smoothly from one call to the next. The last record's phase is read at the end,
        // so count must be at least 1.
        std::vector<InputRecord> records(count);
        for (InputRecord& r : records) {
            const double t = double(fed++) / kInputRate;
            r = InputRecord{};
            r.value[0] = float(level * std::sin(2 * M_PI * 440.0 * t));
            r.value[1] = independent ? float(level * std::sin(2 * M_PI * 1234.0 * t + 1.0))
                                     : r.value[0] + float(0.002 * std::sin(2 * M_PI * 3000.0 * t));
            r.value[2] = float(third * std::sin(2 * M_PI * 5000.0 * t));
            // The phase counts pilot cycles modulo 4: the whole part is the cycle number, the rest
            // the position within the cycle. Record 2039, the last of a first packet, has 19000 *
            // 2039 / 192000 = 201.776 cycles, stored as 1.776.
            r.value[3] = float(std::fmod(19000.0 * t, 4.0));
            r.value[4] = peak;
        }
        // A failure here returns from Feed alone. The calling test goes on, with last_phase still
        // holding the value of the earlier feed.
        ASSERT_EQ(source->input().Write(records.data(), count), count);
        // Kept because a packet carries the pilot phase of its last record, and the tests compare
        // the decoded phase with this value.
        last_phase = records.back().value[3];
    }

    // One packet of fresh records.
    void Packet() {
        // Feeds exactly what the packet consumes, so an input buffer that was empty before is
        // empty again afterwards.
        Feed(kPacketSamples);
        source->EncodePacket(kPacketSamples, kInputRate);
    }

    // The cast holds because the source was created with make_stand_in. Fetch the reference again
    // after a change of stream version, since the source may then have replaced and released the
    // encoder.
    StandInEncoder& encoder() { return *static_cast<StandInEncoder*>(source->encoder()); }

    NimbrelContext* context;
    std::unique_ptr<AudioSource> source;
    std::vector<Sent> sent;
    uint64_t fed = 0;
    float last_phase = 0.0f;
    double level = 0.4;
};

// The receiver copies the rates, not the context. It learns layout and bit rate from reset blocks,
// so a test that reads later packets must keep one receiver from the first packet on; a temporary
// one can read only a packet that carries a reset block.
codec_test::PacketReceiver receiver_for(const NimbrelContext& context, size_t rds_bytes = 0) {
    return codec_test::PacketReceiver(context.channel_rate, context.stream_rate, codec_test::stand_in_width,
                                      rds_bytes);
}

// The position within the pilot cycle in steps of 1/65536, rounded down: a phase of 1.25 gives
// 0.25 * 65536 = 16384. Whole cycles drop out, because only the extended layout carries them, in a
// byte of their own. A negative phase is first moved up by the full range of 4.
uint32_t expected_fraction(float phase) {
    if (phase < 0.0f) phase += 4.0f;
    return std::min(uint32_t((phase - std::floor(phase)) * 65536.0f), 65535u);
}

}  // namespace

// Runs seven packets per case through one source and one receiver, so packets without a reset
// block are decoded with the layout and bit rate remembered from an earlier one.
TEST(PacketEncoding, ReceiverRecoversSymbolsAndPilotPhaseForEveryVersion) {
    struct Case {
        int32_t version;
        bool mono, independent;
        float third;
    };
    // The cases combine joint, difference and mono coding with a third channel that is either
    // quiet or entirely zero. Zero matters because such a channel is left out of the packet and
    // signalled by flag 0x10.
    const Case cases[] = {{0, false, false, 0.01f}, {0, false, true, 0.0f}, {1, false, false, 0.01f},
                          {1, true, false, 0.0f},   {2, false, true, 0.01f}, {2, false, false, 0.0f},
                          {3, false, false, 0.01f}, {3, true, true, 0.01f},  {3, false, true, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " mono " << c.mono << " independent "
                                        << c.independent);
        NimbrelContext context;
        context.stream_version = c.version;
        context.mono_on = c.mono;
        context.bit_rate = c.version == 0 ? 320 : 448;
        // Two packets last 21.25 ms and three last 31.875 ms, so an interval of 30 ms runs out at
        // every third packet. Resets fall on packets 0, 3 and 6, which gives the count of 3
        // checked at the end.
        context.reset_interval = 0.03f;  // a reset packet every third packet
        Harness h(&context);
        ASSERT_TRUE(h.source);
        h.source->sample_clock = 77;
        h.source->pilot_present = 1;
        auto receiver = receiver_for(context);
        int differences = 0, resets = 0;
        for (int p = 0; p < 7; ++p) {
            h.Feed(kPacketSamples, c.independent, 1.0f, c.third);
            h.source->EncodePacket(kPacketSamples, kInputRate);
            ASSERT_EQ(h.sent.size(), size_t(p + 1));
            DecodedPacket d;
            ASSERT_TRUE(receiver.Read(h.sent.back().bytes, &d)) << "packet " << p;
            EXPECT_EQ(d.version, c.version);
            // The header carries the clock from before the packet, and the clock advances by input
            // records, not channel samples: 77, then 2117, then 4157.
            EXPECT_EQ(d.sample_clock, 77u + p * kPacketSamples);
            EXPECT_EQ(d.sample_count, kPacketSamples);
            EXPECT_EQ(h.sent.back().stamp, int64_t(d.sample_clock));
            EXPECT_EQ(h.sent.back().priority, 1);
            EXPECT_EQ(d.pilot_fraction, expected_fraction(h.last_phase));
            EXPECT_TRUE(d.flags & 0x02);
            EXPECT_EQ(p == 0 || p % 3 == 0, bool(d.flags & 0x40)) << "packet " << p;
            resets += (d.flags & 0x40) ? 1 : 0;
            differences += (d.flags & 0x20) ? 1 : 0;
            const StandInEncoder& e = h.encoder();
            EXPECT_EQ(d.channel[0], e.coded[0]);
            // From version 1 on a mono packet has no block for channel 1, and the receiver leaves
            // that vector empty. In difference packets the receiver has already added channel 0
            // back, so the same comparison serves both codings.
            if (!(c.mono && c.version != 0)) {
                EXPECT_EQ(d.channel[1], e.coded[1]);
            }
            // When the block is left out the receiver fills in zeros, so this also requires the
            // encoder to have made only zero symbols for the silent channel.
            EXPECT_EQ(d.channel[2], e.coded[2]);
            EXPECT_EQ(bool(d.flags & 0x10), c.third == 0.0f);
        }
        // Close channels are sent as a difference; mono never is.
        if (c.mono) {
            EXPECT_EQ(differences, 0);
        } else if (!c.independent) {
            EXPECT_GT(differences, 0);
        }
        EXPECT_EQ(resets, 3);
    }
}

// Header bits are summed and rounded up to whole bytes. Version 0 has 8 + 7 + 32 + 16 = 63 bits,
// so 8 bytes. A stamp adds 17 + 20 bits: version 2 then has 101, so 13 bytes. Version 3 adds a
// peak flag, and 11 bits of code if it is set: 113 bits with a stamp, so 15 bytes.
TEST(PacketEncoding, HeaderLengthsFollowVersionStampAndPeak) {
    struct Stamp : PacketSideData {
        // Returns true on every call, so where a header has no stamp the encoder has left it out.
        // The second 86399 is the last of a day and needs all 17 bits of its field.
        bool ComputeGpsStamp(uint32_t, float* position, uint32_t* stamp, double) override {
            *position = 100.0f;
            *stamp = 86399;
            return true;
        }
    } stamp;
    struct Case {
        int32_t version;
        bool stamped;
        float peak;
        size_t header;
        bool peak_flag;
        uint32_t peak_code;
    };
    // The codes for 0.25 and 0.5 match sqrt(peak) * 2048, rounded down: 1024 and 1448. A peak of 0
    // is still sent as 1, and 0.9995 is close enough to full scale that no code is sent at all.
    const Case cases[] = {
        {0, false, 1.0f, 8, false, 0},    {0, true, 1.0f, 8, false, 0},     {1, false, 1.0f, 8, false, 0},
        {2, true, 1.0f, 13, false, 0},    {3, false, 1.0f, 9, false, 0},    {3, false, 0.9995f, 9, false, 0},
        {3, false, 0.25f, 10, true, 1024}, {3, false, 0.0f, 10, true, 1},   {3, true, 1.0f, 13, false, 0},
        {3, true, 0.5f, 15, true, 1448},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " stamp " << c.stamped << " peak " << c.peak);
        NimbrelContext context;
        context.stream_version = c.version;
        context.gps_stamping_on = c.stamped;
        Harness h(&context, &stamp);
        h.Feed(kPacketSamples, false, c.peak);
        h.source->EncodePacket(kPacketSamples, kInputRate);
        ASSERT_EQ(h.sent.size(), 1u);
        DecodedPacket d;
        ASSERT_TRUE(receiver_for(context).Read(h.sent[0].bytes, &d));
        EXPECT_EQ(d.header_bytes, c.header);
        EXPECT_EQ(d.peak_flag, c.peak_flag);
        EXPECT_EQ(d.peak_code, c.peak_code);
        if (c.stamped && c.version >= 1) {
            EXPECT_EQ(d.gps_stamp, 86399u);
            // The position is in sixteenths of a sample, with a factor just under 16, and is cut
            // to a whole number: 100 * 15.999985 = 1599.9985 gives 1599, not 1600. The mask is the
            // width of the 20-bit header field.
            EXPECT_EQ(d.gps_position, uint32_t(100.0 * 192000.0 / kInputRate * 15.999985) & 0xFFFFFu);
        }
        EXPECT_EQ(context.peak_hold, c.peak);
    }
}

// One record too few makes the whole request fail: the 2039 records are used up, nothing is sent
// and the clock stays at 500.
TEST(PacketEncoding, ShortInputSendsNothingAndKeepsTheClock) {
    LoggedContext logged;
    Harness h(&logged.context);
    h.source->sample_clock = 500;
    h.Feed(kPacketSamples - 1);
    h.source->EncodePacket(kPacketSamples, kInputRate);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.source->sample_clock, 500u);
    EXPECT_EQ(h.source->input().available(), 0u);  // what was there is consumed
    // The next packet starts after the consumed records.
    h.Packet();
    ASSERT_EQ(h.sent.size(), 1u);
    DecodedPacket d;
    ASSERT_TRUE(receiver_for(logged.context).Read(h.sent[0].bytes, &d));
    EXPECT_EQ(d.sample_clock, 500u);
    // Matching the phase of the newly fed records shows that none of the earlier 2039 were carried
    // into this packet.
    EXPECT_EQ(d.pilot_fraction, expected_fraction(h.last_phase));
    const auto lines = logged.lines();
    // The size is asserted before the lines are indexed. The order counts as well: the input
    // buffer reports its shortage as an error first, then the source adds its warning.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text,
              "Buffer empty, but 2040 samples requested @ AudioSource.inputBuffer (reading 2039 instead, sliding size "
              "2040)\n");
    EXPECT_EQ(lines[0].level, NimbrelLogger::kLevelError);
    EXPECT_EQ(lines[1].text, "Not enough audio data to send: 0 2040\n");
    EXPECT_EQ(lines[1].level, NimbrelLogger::kLevelWarning);
}

TEST(PacketEncoding, VersionChangesMakeResetPacketsAndSwapEncodersOnlyWhenNeeded) {
    NimbrelContext context;
    context.stream_version = 1;
    // With an interval of 100 seconds, the reset packets after the first one can come only from
    // the version changes.
    context.reset_interval = 100.0f;
    Harness h(&context);
    auto receiver = receiver_for(context);
    // The lambda returns a value, so it has to use EXPECT_TRUE: a fatal ASSERT needs a function
    // returning void.
    auto send_one = [&] {
        h.Packet();
        DecodedPacket d;
        EXPECT_TRUE(receiver.Read(h.sent.back().bytes, &d));
        return d;
    };
    EXPECT_TRUE(send_one().flags & 0x40);
    ChannelEncoder* first = h.source->encoder();
    EXPECT_FALSE(send_one().flags & 0x40);
    context.stream_version = 2;
    const DecodedPacket two = send_one();
    EXPECT_TRUE(two.flags & 0x40);
    EXPECT_EQ(two.version, 2);
    EXPECT_EQ(h.source->encoder(), first);  // versions 1 and 2 share the double encoder
    EXPECT_EQ(h.encoder().restarts, 2);
    EXPECT_EQ(h.encoder().last_restart.version, 2);
    // A weak pointer watches the encoder without keeping it alive. Comparing raw addresses would
    // prove nothing here, since a new encoder could be placed where the old one was.
    std::weak_ptr<StandInEncoder> old = codec_test::stand_ins().back();
    context.stream_version = 3;
    EXPECT_TRUE(send_one().flags & 0x40);
    EXPECT_TRUE(old.expired());  // the double encoder is released
    EXPECT_FALSE(send_one().flags & 0x40);
}

TEST(PacketEncoding, ResetBlockCarriesLevelsRateStateAndTails) {
    NimbrelContext context;
    context.stream_version = 3;
    // The high and low bytes differ (0x01 and 0xC2), so swapped byte order in the block would
    // show.
    context.bit_rate = 0x1C2;  // 450
    context.plus_on = 1;
    context.vbr_on = 1;
    context.vbr_noise_threshold = 100;  // (100 >> 2) + 32
    // With a maximum of 0 the block carries the bit rate itself in this place, which is why 0x01
    // 0xC2 appears a second time in the expected bytes.
    context.vbr_max_bit_rate = 0;
    Harness h(&context);
    h.source->pilot_level = 0.5f;
    // Ancillary data goes out with one reset packet. The length is back at 0 afterwards, so the
    // same bytes are not sent again.
    h.source->ancillary_length = 3;
    h.source->ancillary_mode = 1;
    std::memcpy(h.source->ancillary_data, "\x81\x01\x07", 3);
    h.Packet();
    DecodedPacket d;
    auto receiver = receiver_for(context);
    ASSERT_TRUE(receiver.Read(h.sent[0].bytes, &d));
    const std::vector<uint8_t>& block = d.reset_block;
    // Plus mode: 12 history bytes per channel, no zero tail; then the two
    // variable-rate bytes, then the ancillary data (length low byte first).
    std::vector<uint8_t> expected = {128, 0, 0x01, 0xC2, 0x40 | 0x20 | 0x10};
    for (int channel = 0; channel < 2; ++channel) {
        for (int i = 0; i < 12; ++i) expected.push_back(uint8_t(0x10 * (channel + 1) + i));
        expected.push_back(uint8_t(0xA0 + channel));
        expected.push_back(0);  // restarts before this one
    }
    for (uint8_t v : {uint8_t(57), uint8_t(0x01), uint8_t(0xC2), uint8_t(3), uint8_t(0), uint8_t(0x81),
                      uint8_t(0x01), uint8_t(0x07)})
        expected.push_back(v);
    EXPECT_EQ(block, expected);
    EXPECT_EQ(h.source->ancillary_length, 0);
    EXPECT_EQ(h.encoder().last_restart.variable, 1);
    // The next packet is an ordinary one.
    h.Packet();
    // Reading into the same d leaves its reset fields as they were when the packet has no reset
    // block, so only the flag tells the two kinds of packet apart.
    ASSERT_TRUE(receiver.Read(h.sent[1].bytes, &d));
    EXPECT_FALSE(d.flags & 0x40);
}

TEST(PacketEncoding, MonoAndExtendedRdsLayoutsShapeTheResetBlock) {
    struct Rds : PacketSideData {
        // Stream 2 reports that it is carried and gives a power but returns no bytes. Stream 0
        // alone adds a payload byte, so the receiver is told to skip one RDS byte per packet.
        int32_t ExtractRds(int stream, const InputRecord*, uint32_t, uint32_t, uint8_t* out, size_t, uint8_t* carried,
                           float* power, bool) override {
            *carried = stream == 2 ? 1 : 0;
            *power = stream == 2 ? 0.001f : 0.0f;
            if (stream != 0) return 0;
            out[0] = 0xEE;  // one RDS byte for stream 0
            return 1;
        }
    } rds;
    NimbrelContext context;
    context.stream_version = 3;
    context.rds_on = 1;
    context.mono_on = 1;
    Harness h(&context, &rds);
    h.source->pilot_level = 0.9f;
    auto receiver = receiver_for(context, 1);
    h.Packet();
    DecodedPacket d;
    ASSERT_TRUE(receiver.Read(h.sent[0].bytes, &d));
    EXPECT_EQ(d.pilot_level, 0);  // mono
    EXPECT_EQ(d.mode & 0x0C, 0x08);
    // 5 fixed bytes plus 2 * (16 + 2) bytes of channel state make 41. The extended layout adds
    // three stream levels, which makes the 44 of the second packet.
    EXPECT_EQ(d.reset_block.size(), 41u);
    EXPECT_EQ(d.pilot_cycles, -1);
    // The RDS byte follows the header, the 41-byte reset block and the two bytes of pilot phase.
    EXPECT_EQ(h.sent[0].bytes[d.header_bytes + 41 + 2], 0xEE);
    // Stream 2 reported data: the next reset packet latches the extended
    // layout with three stream levels and a three-byte pilot phase.
    h.source->reset_request = 1;
    h.Packet();
    ASSERT_TRUE(receiver.Read(h.sent[1].bytes, &d));
    EXPECT_EQ(d.mode & 0x04, 0x04);
    EXPECT_EQ(d.reset_block.size(), 44u);
    // Power 0.001 gives 2 * sqrt(0.002) = 0.0894, times 100 / 9 = 0.9938, and 0.9938 * 255 + 0.5
    // cut to a byte is 253. The value lies just below the limit of 1, so the scaling is tested and
    // not the clamp.
    const uint8_t level = uint8_t(std::min(2.0f * std::sqrt(2.0f * 0.001f) * 100.0f / 9.0f, 1.0f) * 255.0f + 0.5f);
    EXPECT_EQ(d.reset_block[5], 0);
    EXPECT_EQ(d.reset_block[6], level);
    EXPECT_EQ(d.reset_block[7], 0);
    // The last of 4080 records has a phase of 3.651, so the cycle number is 3 and the fraction
    // holds the remaining 0.651.
    EXPECT_EQ(d.pilot_cycles, int32_t(h.last_phase) & 3);
    EXPECT_EQ(d.pilot_fraction, expected_fraction(h.last_phase));
}

TEST(PacketEncoding, OversizedPacketIsDroppedAndTheNextOneResets) {
    LoggedContext logged;
    logged.context.stream_version = 3;
    logged.context.bit_rate = 500;  // 12-bit symbols
    Harness h(&logged.context);
    // The clock starts at 2^32 - 1001, so adding 8160 wraps it to 7159.
    h.source->sample_clock = 0xFFFFFFFFu - 1000u;
    // 8,160 records make 1,632 samples per channel of loud independent noise.
    std::vector<InputRecord> noise(8160);
    uint32_t seed = 1;
    for (InputRecord& r : noise) {
        r = InputRecord{};
        for (int c = 0; c < 3; ++c) {
            // A fixed seed and wrapping unsigned arithmetic give the same noise in every run. The
            // shift leaves 24 bits, so the cast to a signed type stays non-negative and the values
            // run from -1.0 to 0.999.
            seed = seed * 1664525u + 1013904223u;
            r.value[c] = float(int32_t(seed >> 8) % 2000) / 1000.0f - 1.0f;
        }
        r.value[4] = 1.0f;
    }
    h.source->input().Write(noise.data(), noise.size());
    h.source->EncodePacket(8160, kInputRate);
    EXPECT_TRUE(h.sent.empty());
    // The clock moves on as for a lost packet, wrapping past 2^32.
    EXPECT_EQ(h.source->sample_clock, 8160u - 1001u);
    h.Packet();
    ASSERT_EQ(h.sent.size(), 1u);
    DecodedPacket d;
    ASSERT_TRUE(receiver_for(logged.context).Read(h.sent[0].bytes, &d));
    EXPECT_TRUE(d.flags & 0x40);
    EXPECT_EQ(d.sample_clock, 8160u - 1001u);
    const auto lines = logged.lines();
    bool logged_size = false;
    for (const auto& line : lines)
        if (line.text.rfind("Packet too large! ", 0) == 0 && line.level == NimbrelLogger::kLevelError)
            logged_size = true;
    EXPECT_TRUE(logged_size);
}

TEST(PacketEncoding, APacketOf2047BytesGoesOutAndOneByteMoreDoesNot) {
    // RDS bytes of stream 0 pad the same packet to a chosen size.
    struct Padding : PacketSideData {
        int32_t bytes = 0;
        int32_t ExtractRds(int stream, const InputRecord*, uint32_t, uint32_t, uint8_t* out, size_t, uint8_t* carried,
                           float* power, bool) override {
            *carried = 0;
            *power = 0.0f;
            if (stream != 0) return 0;
            std::memset(out, 0x5A, size_t(bytes));
            return bytes;
        }
    } padding;
    // Each call builds a new context and source and sends its first packet with the same audio.
    // Sizes therefore differ only by the padding, and no earlier rate control has an influence. A
    // result of 0 means that no packet was sent.
    auto size_with = [&](int32_t bytes) -> size_t {
        NimbrelContext context;
        padding.bytes = bytes;
        Harness h(&context, &padding);
        h.Packet();
        return h.sent.empty() ? 0 : h.sent[0].bytes.size();
    };
    const size_t base = size_with(0);
    ASSERT_GT(base, 0u);
    // Keeps both padding counts below positive; without it the subtraction could wrap round.
    ASSERT_LT(base, 2047u);
    EXPECT_EQ(size_with(int32_t(2047 - base)), 2047u);
    EXPECT_EQ(size_with(int32_t(2048 - base)), 0u);
}

// The budget is the bit rate times the packet's duration: 320,000 * 0.010625 = 3,400 bits. The 816
// values are the 408 samples of both channels together.
TEST(PacketEncoding, RateControlGetsBudgetAndEffectiveBitsPerMode) {
    // 408 samples per channel at 38.4 kHz: 10,625 us; 320 kbit/s: 3,400 bits.
    for (int32_t version : {0, 1, 2}) {
        SCOPED_TRACE(version);
        NimbrelContext context;
        context.stream_version = version;
        context.bit_rate = 320;
        Harness h(&context);
        h.level = 0.002;
        h.Packet();
        h.Packet();  // no reset block
        const StandInEncoder& e = h.encoder();
        // Rate control runs once per channel for each packet, so entries 2 and 3 belong to the
        // second packet, whose size is not raised by a reset block.
        ASSERT_EQ(e.rate_calls.size(), 4u);
        // A quiet tone: both packets stay well inside the budget.
        const int64_t used = 8 * int64_t(h.sent[1].bytes.size());
        ASSERT_LT(used, 3400);
        for (int i = 0; i < 4; ++i) {
            const codec_test::RateCall& call = e.rate_calls[i];
            EXPECT_EQ(call.channel, i % 2);
            EXPECT_EQ(call.budget, 3400);
            EXPECT_EQ(call.values, 816);
            EXPECT_NEAR(call.rms, 0.002f / std::sqrt(2.0f), 0.0005f);
        }
        const int64_t effective = e.rate_calls[2].effective;
        switch (version) {
            case 0:  // the saved bits lower the count, down to three quarters
                // The size is a multiple of 8 bits, so dividing by 4 first loses nothing. The
                // bound of version 1, six bits per byte, is the same three quarters.
                EXPECT_GE(effective, 3 * (used / 4));
                EXPECT_LT(effective, used);
                break;
            case 1:  // at least six bits per byte
                EXPECT_GE(effective, 6 * int64_t(h.sent[1].bytes.size()));
                break;
            default:  // inside the budget with a reserve: the bits as used
                EXPECT_EQ(effective, used);
        }
    }
}

TEST(PacketEncoding, VersionOneHoldsItsDeficitToTenTimesTheRate) {
    // A loud programme the stand-in codes far above 320 kbit/s, packet after
    // packet: the deficit stops at 3,200 bits and each packet is charged with
    // its own bits plus that deficit, never with the whole history.
    NimbrelContext context;
    context.stream_version = 1;
    context.bit_rate = 320;
    Harness h(&context);
    for (int p = 0; p < 8; ++p) {
        h.Feed(kPacketSamples, true);
        h.source->EncodePacket(kPacketSamples, kInputRate);
    }
    const StandInEncoder& e = h.encoder();
    ASSERT_EQ(e.rate_calls.size(), 16u);
    const int64_t used = 8 * int64_t(h.sent.back().bytes.size());
    // Every packet this large overspends by more than 3,400 bits, which is already above the limit
    // of 3,200 on the deficit.
    ASSERT_GT(used, 2 * 3400);
    EXPECT_EQ(h.source->encoder()->rate_state().reservoir, -3200);
    EXPECT_EQ(e.rate_calls.back().effective, used + 3200);
}

TEST(PacketEncoding, UnequalQualityFactorsAreEqualisedWithACriticalLine) {
    LoggedContext logged;
    logged.context.stream_version = 3;
    Harness h(&logged.context);
    h.Packet();
    h.encoder().factor[0] = 1.0;
    h.encoder().factor[1] = 3.0;
    // The factors are compared when a reset block is made, so the second packet has to be a reset
    // packet. Factors 1 and 3 are both set to their mean of 2, and the log line keeps the values
    // from before.
    h.source->reset_request = 1;
    h.Packet();
    EXPECT_EQ(h.encoder().factor[1], 2.0);
    const auto lines = logged.lines();
    bool found = false;
    for (const auto& line : lines)
        if (line.text == "Incorrect quality scale factors: 1.000000 3.000000, setting to 2.000000\n") {
            found = true;
            EXPECT_EQ(line.level, NimbrelLogger::kLevelCritical);
        }
    EXPECT_TRUE(found);
}

// Versions 0 and 1 are the old stream formats: a source started on one of
// them leaves exactly one information message and one log line saying so.
TEST(PacketEncoding, ASourceStartedOnALegacyFormatSaysSoOnce) {
    for (int32_t version = 0; version <= 3; ++version) {
        SCOPED_TRACE(version);
        LoggedContext logged;
        logged.context.stream_version = version;
        Harness h(&logged.context);
        ASSERT_TRUE(h.source);
        h.Packet();
        h.Packet();
        int posted = 0;
        // The messages are a fixed set of slots, and those marked free hold nothing to count. Two
        // packets were sent, so a warning repeated per packet would raise the count.
        for (const StatusMessage& m : logged.context.messages) {
            if (m.severity.load() == kMessageFree) continue;
            ++posted;
            EXPECT_EQ(m.severity.load(), kMessageInfo);
            EXPECT_STREQ(m.text, kLegacyFormatWarning);
        }
        const bool legacy = version < 2;
        EXPECT_EQ(posted, legacy ? 1 : 0);
        const auto lines = logged.lines();
        const auto said = std::count_if(lines.begin(), lines.end(), [](const codec_test::LoggedLine& l) {
            return l.text == std::string(kLegacyFormatWarning) + "\n" && l.level == NimbrelLogger::kLevelInfo;
        });
        EXPECT_EQ(said, legacy ? 1 : 0);
    }
}

TEST(PacketEncoding, UnknownVersionsAndImpossibleRequestsSendNothing) {
    LoggedContext logged;
    logged.context.stream_version = 7;
    Harness h(&logged.context);
    h.Packet();
    // Version 7 is still set for this request and the next, yet each logs only its own refusal, so
    // exactly three lines are expected.
    h.source->EncodePacket(kMaxPacketRecords + 1, kInputRate);
    h.source->EncodePacket(kPacketSamples, 0);
    EXPECT_TRUE(h.sent.empty());
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Unsupported stream version 7, no packet sent\n");
    EXPECT_EQ(lines[1].text, "Packet of 8193 samples refused, at most 8192\n");
    EXPECT_EQ(lines[2].text, "Packet refused: input rate 0, channel rate 38400\n");
}

TEST(PacketEncoding, DataPacketsJoinRedundancyGroups) {
    NimbrelContext context;
    context.redundancy_interval = 2;
    context.redundancy_count = 1;
    std::vector<Sent> redundancy_sent;
    // Declared before the harness, whose source keeps a pointer to it, so that it is destroyed
    // after the source.
    RedundancyEncoder redundancy(&context, [&](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
        redundancy_sent.push_back({std::vector<uint8_t>(p, p + n), stamp, priority});
    });
    Harness h(&context, nullptr, &redundancy);
    h.source->sample_clock = 9;
    for (int p = 0; p < 4; ++p) {
        h.Packet();
    }
    ASSERT_EQ(redundancy_sent.size(), 2u);
    EXPECT_EQ(redundancy_sent[1].priority, 0);
    // The XOR of the two extended data packets of the second group.
    const size_t b = std::max(h.sent[2].bytes.size(), h.sent[3].bytes.size()) / 8 * 8 + 8;
    // Two data blocks followed by one redundancy block. Entry 0 stays empty to play the lost
    // packet, which is rebuilt from the other two and must equal the third packet sent.
    std::vector<std::optional<std::vector<uint8_t>>> blocks(3);
    blocks[1] = codec_test::extend_packet(h.sent[3].bytes, b);
    blocks[2] = std::vector<uint8_t>(redundancy_sent[1].bytes.begin() + kRedundancyHeaderBytes,
                                     redundancy_sent[1].bytes.end());
    std::vector<std::vector<uint8_t>> data;
    ASSERT_TRUE(codec_test::rebuild_data_blocks(2, 1, blocks[2]->size(), blocks, &data));
    EXPECT_EQ(codec_test::strip_extension(data[0]), h.sent[2].bytes);
    (void)b;
}

#if KV_COUNT_ALLOCATIONS
TEST(PacketEncoding, SteadyPacketsAllocateNothing) {
    NimbrelContext context;
    context.redundancy_interval = 4;
    context.redundancy_count = 2;
    std::vector<uint8_t> last(4096);
    size_t count = 0;
    RedundancyEncoder redundancy(&context, [&](const uint8_t*, size_t, int64_t, int32_t) { ++count; });
    // Built without the harness, whose callback allocates a copy of each packet. This callback
    // copies into a buffer of 4096 bytes, enough for the largest packet of 2047.
    std::unique_ptr<AudioSource> source =
        AudioSource::Create(&context, codec_test::make_stand_in,
                            [&](const uint8_t* p, size_t n, int64_t, int32_t) {
                                std::memcpy(last.data(), p, n);
                                ++count;
                            },
                            &redundancy, nullptr);
    std::vector<InputRecord> records(kPacketSamples);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i] = InputRecord{};
        records[i].value[0] = float(std::sin(0.01 * double(i)) * 0.3);
        records[i].value[1] = records[i].value[0] * 0.5f;
        records[i].value[4] = 1.0f;
    }
    auto packet = [&] {
        source->input().Write(records.data(), records.size());
        source->EncodePacket(kPacketSamples, kInputRate);
    };
    packet();
    packet();
    static_cast<StandInEncoder*>(source->encoder())->rate_calls.reserve(64);
    const int64_t before = kvtest::allocation_count();
    // These are packets 3 to 10. They complete the groups of four at packets 4 and 8, so making
    // redundancy packets is covered by the count as well.
    for (int i = 0; i < 8; ++i) packet();
    EXPECT_EQ(kvtest::allocation_count(), before);
    EXPECT_EQ(count, 10u + 2u * 2u);  // ten data packets, two groups of four
}
#endif

// The GPS side of a packet: the stamping setting reaches the time service
// with every packet, the measured input rate reaches the stamp computation,
// and a stamp the service gives is carried in versions 1 to 3 (stamp second
// and position in 1/16 samples at 192 kHz), never in version 0.
TEST(PacketEncoding, GpsStampsGoIntoTheHeaderFromVersionOne) {
    struct Gps : PacketSideData {
        std::vector<bool> settings;
        double rate = -1.0;
        void UpdateGps(bool on) override { settings.push_back(on); }
        // Keeps the measured rate it was given. The test expects that rate for version 0 too: the
        // stamp is computed there and merely left out of the header.
        bool ComputeGpsStamp(uint32_t, float* position, uint32_t* stamp, double measured_rate) override {
            rate = measured_rate;
            *position = 1000.25f;
            *stamp = 86399;
            return true;
        }
    };
    for (int32_t version : {0, 1, 3}) {
        SCOPED_TRACE(version);
        Gps gps;
        NimbrelContext context;
        context.stream_version = version;
        context.bit_rate = 320;
        Harness h(&context, &gps);
        ASSERT_TRUE(h.source);
        h.Packet();
        context.gps_stamping_on = 1;
        // Two blocks a second apart at the nominal rate: a measured rate.
        h.source->MeasureSampleRate(0, 0.0, kInputRate);
        // 192,000 samples in 1,000,000,000 ns measure exactly the nominal 192 kHz.
        h.source->MeasureSampleRate(1000000000, double(kInputRate), kInputRate);
        h.Packet();
        context.gps_stamping_on = 0;
        h.Packet();
        EXPECT_EQ(gps.settings, (std::vector<bool>{false, true, false}));
        EXPECT_DOUBLE_EQ(gps.rate, double(kInputRate)) << "the stamp is computed only while stamping is on";
        ASSERT_EQ(h.sent.size(), 3u);
        auto receiver = receiver_for(context);
        for (size_t k = 0; k < 3; ++k) {
            DecodedPacket d;
            ASSERT_TRUE(receiver.Read(h.sent[k].bytes, &d)) << k;
            // Only the middle packet was made with stamping on. The third shows that an earlier
            // stamp does not linger once the setting is off.
            const bool stamped = k == 1 && version >= 1;
            EXPECT_EQ((d.flags & 0x01) != 0, stamped) << k;
            if (stamped) {
                EXPECT_EQ(d.gps_stamp, 86399u);
                // 1000.25 * 15.999985 = 16003.98, cut to 16003, one below the exact 16004.
                EXPECT_EQ(d.gps_position, uint32_t(1000.25 * 15.999985));
            }
        }
    }
}
