// RDS carried as data in the codec packets: the RDS encoder's main stream, as
// the composite carriers give it for the multiplex (the biphase data signal
// of its 57 kHz subcarrier), goes into the codec input records; the packet
// writer's extractor recovers its symbols, and the bits of the RDS sections
// in the packets, differentially decoded and block-synchronised like a
// receiver does, carry the station that was set.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/composite/composite_settings.h"
#include "codec/channel_encoder_api.h"
#include "codec/codec_side_data.h"
#include "codec/nimbrel_context.h"
#include "codec/packet_encoder.h"
#include "chain/composite_output.h"
#include "codec/codec_test_support.h"
#include "rds/fm_rds.h"
#include "support/rds_group_decoder.h"

using namespace nimbrel;

namespace {

constexpr uint32_t kRate = 192000;
constexpr uint32_t kPacket = 2040;

// Reads bit fields most significant bit first.
struct Bits {
    const std::vector<uint8_t>& p;
    size_t at = 0;  // bit position
    uint32_t Get(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++at) v = (v << 1) | ((at / 8 < p.size()) ? (p[at / 8] >> (7 - at % 8)) & 1u : 0u);
        return v;
    }
};

// One RDS section of a version-3 packet (stream 0, standard layout): the
// header fields and its data bits.
struct Section {
    bool carried = false, wrap = false;
    uint32_t count = 0, phase = 0;
    std::vector<uint8_t> bits;
};

// Parses a version-3 data packet without GPS stamp, plus mode or ancillary
// data; false for anything else.
bool rds_section(const std::vector<uint8_t>& packet, Section* s) {
    Bits in{packet};
    if (in.Get(8) != 3) return false;
    const uint32_t flags = in.Get(8);
    if (flags & 0x81) return false;
    if (in.Get(1)) in.Get(11);  // peak code
    in.Get(32);                 // sample clock
    in.Get(16);                 // sample count
    size_t byte = (in.at + 7) / 8;
    if (flags & 0x40) {
        if (byte + 5 > packet.size()) return false;
        const uint8_t mode = packet[byte + 4];
        if (mode & (0x40 | 0x20 | 0x10 | 0x04)) return false;  // plus, VBR, ancillary, extended layout
        byte += 5 + 2 * (16 + 2);
    }
    byte += 2;  // pilot phase
    Bits r{packet, byte * 8};
    s->carried = r.Get(1) != 0;
    s->wrap = r.Get(1) != 0;
    s->count = r.Get(6);
    s->phase = r.Get(16);
    s->bits.clear();
    for (uint32_t k = 0; k < s->count; ++k) s->bits.push_back(uint8_t(r.Get(1)));
    return r.at <= packet.size() * 8;
}

}  // namespace

// Started at two points of the biphase symbol (0 and half a symbol in), so
// that the extractor pairs its half-symbol decisions both ways.
class CodecRds : public testing::TestWithParam<int32_t> {};

TEST_P(CodecRds, StationFromTheEncoderDecodesFromThePacketSections) {
    auto rds = std::make_unique<FmRds>();
    rds->SetDefaults();
    RdsEncoder& e = *rds->encoder;
    e.SetPi(0x5A21);
    e.SetPty(10);
    e.SetClockTimeEnabled(false);
    rds->SetTextTemplate(0, "KELVORA");
    rds->SetTextTemplate(1, "Codec RDS");
    auto carriers = std::make_unique<CompositeCarriers>();
    ASSERT_TRUE(carriers->ok());
    CompositeCarrierSettings settings;
    const CompositeSwitchSet switches{1, 1, 1};
    if (GetParam() > 0) carriers->Advance(switches, settings, float(kRate), GetParam(), 0, nullptr, rds.get());

    codec_test::LoggedContext logged;
    NimbrelContext& context = logged.context;
    context.stream_version = 3;
    context.bit_rate = 320;
    std::vector<std::vector<uint8_t>> packets;
    auto side = std::make_unique<CodecSideData>(&context);
    auto source = AudioSource::Create(
        &context, make_channel_encoder,
        [&](const uint8_t* p, size_t n, int64_t, int32_t) { packets.emplace_back(p, p + n); }, nullptr, side.get());
    ASSERT_TRUE(source);

    // 5 s of the multiplex's RDS data signal as the feed takes it, in blocks.
    constexpr int32_t kBlock = 1920;
    std::vector<InputRecord> block(kBlock);
    uint64_t fed = 0;
    for (int b = 0; b < int(5 * kRate / kBlock); ++b) {
        carriers->Advance(switches, settings, float(kRate), kBlock, 0, nullptr, rds.get());
        const float* data = carriers->array(CompositeCarriers::kMonitor0);
        for (int32_t i = 0; i < kBlock; ++i) {
            block[size_t(i)] = InputRecord{};
            block[size_t(i)].value[4] = 1.0f;
            block[size_t(i)].value[5] = data[i];
        }
        ASSERT_EQ(source->input().Write(block.data(), kBlock), uint64_t(kBlock));
        fed += kBlock;
        while (fed >= kPacket) {
            source->EncodePacket(kPacket, kRate);
            fed -= kPacket;
        }
    }
    ASSERT_GT(packets.size(), 400u);

    // The symbols in the sections, in order, then differential decoding.
    std::vector<uint8_t> symbols;
    size_t carried = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
        Section s;
        ASSERT_TRUE(rds_section(packets[k], &s));
        // 2,040 samples are 12.6 bits; the carried half symbol makes up the
        // rest. The loops take the first packets to settle.
        if (k >= 8) {
            EXPECT_GE(s.count, 12u) << k;
            EXPECT_LE(s.count, 13u) << k;
        }
        carried += s.carried;
        symbols.insert(symbols.end(), s.bits.begin(), s.bits.end());
    }
    EXPECT_GT(carried, 0u);
    EXPECT_TRUE(side->rds_extractor(0).present());
    EXPECT_EQ(side->rds_extractor(0).score(), 192) << "every block passed the detection";
    std::vector<uint8_t> bits;
    for (size_t k = 1; k < symbols.size(); ++k) bits.push_back(uint8_t(symbols[k] ^ symbols[k - 1]));
    const double seconds = double(packets.size() * kPacket) / kRate;
    EXPECT_NEAR(double(symbols.size()) / seconds, 1187.5, 1187.5 * 0.01) << "one symbol per RDS bit";

    rds_test::BitDecoder d;
    d.Decode(bits);
    ASSERT_TRUE(d.synced);
    RecordProperty("blocks", std::to_string(d.blocks));
    EXPECT_GT(d.blocks, 200);
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.pi, 0x5A21);
    EXPECT_EQ(d.rx.pty, 10);
    EXPECT_EQ(d.rx.ps, "KELVORA ");
    EXPECT_EQ(d.rx.rt.substr(0, 9), "Codec RDS");
    for (const auto& line : logged.lines()) EXPECT_LT(line.level, NimbrelLogger::kLevelWarning) << line.text;
}

INSTANTIATE_TEST_SUITE_P(StartPoints, CodecRds, testing::Values(0, 81));
