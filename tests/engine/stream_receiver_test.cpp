// The stream decoded by a receiver that shares nothing with the encoder
// (tests/stream_receiver, written from the wire format alone): the packet
// writer codes a programme with the multiplex's RDS data signal, its
// datagrams are captured, data packets are dropped at random up to what each
// recovery group can rebuild, and the receiver rebuilds them and decodes the
// coder channels, the pilot phase and the RDS bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modules/composite/composite_settings.h"
#include "codec/channel_encoder_api.h"
#include "codec/codec_side_data.h"
#include "codec/coder_channel.h"
#include "codec/nimbrel_context.h"
#include "codec/packet_encoder.h"
#include "codec/redundancy_encoder.h"
#include "chain/composite_output.h"
#include "rds/fm_rds.h"
#include "stream_receiver/compare.h"
#include "stream_receiver/prefilter.h"
#include "stream_receiver/stream_receiver.h"
#include "support/rds_group_decoder.h"

using namespace nimbrel;

namespace {

constexpr uint32_t kRate = 192000;
constexpr uint32_t kPacket = 2040;
constexpr uint32_t kStep = 5;  // input samples per coder-channel sample (38.4 kHz)
constexpr int32_t kGroup = 64, kRecovery = 4;
constexpr size_t kCoderState = 7;

// The programme of the three coder channels, at levels a processed
// programme has after the feed's scaling (full scale near 1): a few partials
// and a little noise in each, or (white) white noise in channels 0 and 1,
// which no predictor can foresee.
struct Programme {
    bool white = false;
    std::mt19937 noise{7};
    std::normal_distribution<float> gauss{0.0f, 1.0f};
    void Fill(uint64_t t, InputRecord* r) {
        const double s = double(t) / kRate;
        const double env = 0.75 + 0.25 * std::sin(2 * M_PI * 0.7 * s);
        if (white) {
            r->value[0] = 0.1f * gauss(noise);
            r->value[1] = 0.1f * gauss(noise);
        } else {
            r->value[0] = float(env * (0.30 * std::sin(2 * M_PI * 220.0 * s) + 0.12 * std::sin(2 * M_PI * 1230.0 * s) +
                                       0.05 * std::sin(2 * M_PI * 4410.0 * s)) +
                                0.004 * gauss(noise));
            r->value[1] = float(env * (0.25 * std::sin(2 * M_PI * 330.0 * s + 1.0) +
                                       0.10 * std::sin(2 * M_PI * 2710.0 * s) + 0.04 * std::sin(2 * M_PI * 7010.0 * s)) +
                                0.004 * gauss(noise));
        }
        r->value[2] = float(0.05 * std::sin(2 * M_PI * 510.0 * s) + 0.002 * gauss(noise));
        r->value[3] = float(std::fmod(19000.0 * s, 4.0));
        r->value[4] = 1.0f;
    }
};

struct Capture {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<bool> data;  // a data packet (not a recovery packet)
    std::vector<std::vector<float>> programme{3};
    std::vector<double> coder;  // the coder's state after each packet (kCoderState values)
};

// Codes `seconds` of the programme at the bit rate through the packet
// writer, the RDS extractors and the redundancy coder, capturing every datagram.
struct StreamSetup {
    int32_t bit_rate = 320;
    double seconds = 1.5;
    bool white = false;
    int32_t group = kGroup, recovery = kRecovery;
    int32_t version = 3;
};

template <typename T, int Variant>
void record_state(ChannelEncoder* encoder, std::vector<double>* state) {
    auto* coder = dynamic_cast<Encoder<T, Variant>*>(encoder);
    if (!coder) return;
    for (int ch = 0; ch < 2; ++ch) {
        state->push_back(double(coder->quantizer_state(ch).factor));
        state->push_back(double(coder->quantizer_state(ch).power));
    }
    for (int ch = 0; ch < 2; ++ch) state->push_back(double(float(coder->long_history(ch).Newest(1))));
    state->push_back(double(float(coder->short_history().Newest(1))));
}

void capture_stream(const StreamSetup& setup, Capture* out) {
    const int32_t bit_rate = setup.bit_rate;
    const double seconds = setup.seconds;
    auto rds = std::make_unique<FmRds>();
    rds->SetDefaults();
    RdsEncoder& e = *rds->encoder;
    e.SetPi(0xC0DE);
    e.SetPty(5);
    e.SetClockTimeEnabled(false);
    rds->SetTextTemplate(0, "RECEIVER");
    rds->SetTextTemplate(1, "Independent receiver");
    auto carriers = std::make_unique<CompositeCarriers>();
    ASSERT_TRUE(carriers->ok());
    CompositeCarrierSettings settings;
    const CompositeSwitchSet switches{1, 1, 1};

    NimbrelContext context;
    context.stream_version = setup.version;
    context.bit_rate = bit_rate;
    context.rds_on = 1;
    context.redundancy_interval = setup.group;
    context.redundancy_count = setup.recovery;
    auto send = [&](const uint8_t* p, size_t n, int64_t, int32_t priority) {
        out->datagrams.emplace_back(p, p + n);
        out->data.push_back(priority != 0);
    };
    std::vector<double>* state = &out->coder;
    RedundancyEncoder redundancy(&context, send);
    auto side = std::make_unique<CodecSideData>(&context);
    auto source = AudioSource::Create(&context, make_channel_encoder, send, &redundancy, side.get());
    ASSERT_TRUE(source);

    Programme programme;
    programme.white = setup.white;
    constexpr int32_t kBlock = 1920;
    std::vector<InputRecord> block(kBlock);
    uint64_t t = 0, fed = 0;
    for (int b = 0; b < int(seconds * kRate / kBlock); ++b) {
        carriers->Advance(switches, settings, float(kRate), kBlock, 0, nullptr, rds.get());
        const float* data = carriers->array(CompositeCarriers::kMonitor0);
        for (int32_t i = 0; i < kBlock; ++i, ++t) {
            InputRecord& r = block[size_t(i)];
            r = InputRecord{};
            programme.Fill(t, &r);
            r.value[5] = data[i];
            if (t % kStep == 0) {
                for (int c = 0; c < 3; ++c) out->programme[size_t(c)].push_back(r.value[c]);
            }
        }
        ASSERT_EQ(source->input().Write(block.data(), kBlock), uint64_t(kBlock));
        fed += kBlock;
        while (fed >= kPacket) {
            source->EncodePacket(kPacket, kRate);
            record_state<float, 4>(source->encoder(), state);
            record_state<double, 0>(source->encoder(), state);
            fed -= kPacket;
        }
    }
}

// Drops data packets of complete groups at random: `per_group` of each group
// (every group before the last complete one), never the recovery packets.
std::set<size_t> drop_plan(const Capture& c, int per_group, uint32_t seed, size_t group_size = kGroup) {
    std::mt19937 pick(seed);
    std::set<size_t> dropped;
    std::vector<size_t> group;
    for (size_t k = 0; k < c.datagrams.size(); ++k) {
        if (c.data[k]) {
            group.push_back(k);
            continue;
        }
        if (group.size() == group_size) {  // the group's first recovery packet
            std::shuffle(group.begin(), group.end(), pick);
            for (int d = 0; d < per_group; ++d) dropped.insert(group[size_t(d)]);
        }
        group.clear();
    }
    return dropped;
}

// The figure an entropy-coded uniform quantiser gives with b bits a sample
// on an unpredictable (Gaussian) residual: 6.02 b - 1.53 dB. Prediction only
// adds to it, so the decoded programme must reach at least this.
double quantiser_figure(double bits_per_sample) { return 6.0206 * bits_per_sample - 1.5329; }

}  // namespace

struct Case {
    int32_t bit_rate;
    bool white;
    int32_t version = 3;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.bit_rate << " kbit/s, " << (c.white ? "white noise" : "tones") << ", version " << c.version;
}

class StreamReceiverAcceptance : public testing::TestWithParam<Case> {};

TEST_P(StreamReceiverAcceptance, DroppedPacketsRebuiltAndTheProgrammeDecoded) {
    const int32_t bit_rate = GetParam().bit_rate;
    const bool white = GetParam().white;
    Capture c;
    StreamSetup setup;
    setup.bit_rate = bit_rate;
    setup.seconds = 3.5;
    setup.white = white;
    setup.version = GetParam().version;
    capture_stream(setup, &c);
    if (HasFatalFailure()) return;
    const std::set<size_t> dropped = drop_plan(c, kRecovery, uint32_t(bit_rate));
    ASSERT_GE(dropped.size(), size_t(4 * kRecovery)) << "at least four complete groups";

    stream_rx::StreamReceiver receiver;
    for (size_t k = 0; k < c.datagrams.size(); ++k) {
        if (!dropped.count(k)) receiver.Take(c.datagrams[k].data(), c.datagrams[k].size());
    }
    receiver.Finish();
    EXPECT_EQ(receiver.failures(), 0) << receiver.first_failure();
    EXPECT_EQ(receiver.skipped(), 0);
    EXPECT_EQ(receiver.recovery().rebuilt, int(dropped.size())) << "every dropped packet rebuilt";
    EXPECT_EQ(receiver.recovery().unrecoverable, 0);
    size_t data_packets = 0;
    for (bool d : c.data) data_packets += d;
    ASSERT_EQ(receiver.packets().size(), data_packets);
    // Every rebuilt packet is the one that was sent, byte for byte: its
    // decoded length equals the dropped datagram's.
    {
        size_t k = 0, rebuilt = 0;
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            if (!c.data[i]) continue;
            const stream_rx::DecodedPacket& p = receiver.packets()[k++];
            EXPECT_EQ(p.bytes, c.datagrams[i].size()) << "data packet " << k - 1;
            EXPECT_EQ(p.rebuilt, dropped.count(i) > 0);
            rebuilt += p.rebuilt;
        }
        EXPECT_EQ(rebuilt, dropped.size());
    }

    // Bits the packets spent on coder channels 0 and 1, per sample.
    double pair_bits = 0.0, samples = 0.0;
    for (const auto& p : receiver.packets()) {
        pair_bits += 8.0 * double(p.pair_bytes);
        samples += 2.0 * double(p.channel[0].size());
    }
    const double bits = pair_bits / samples;
    const double figure = quantiser_figure(bits);
    {
        double bytes = 0.0;
        for (const auto& p : receiver.packets()) bytes += double(p.bytes);
        const double seconds = double(receiver.packets().size() * kPacket) / kRate;
        std::printf("%d kbit/s: data packets at %.1f kbit/s\n", bit_rate, bytes * 8.0 / seconds / 1000.0);
    }

    // Channels against the programme: one delay for the whole stream, and in
    // every quarter second the same to one sample.
    for (int ch = 0; ch < 3; ++ch) {
        const std::vector<float> decoded = receiver.Channel(ch);
        const stream_rx::Match m = stream_rx::match(c.programme[size_t(ch)], decoded, 64);
        const std::vector<int64_t> delays =
            stream_rx::segment_delays(c.programme[size_t(ch)], decoded, 38400 / 4, m.delay, 8);
        ASSERT_FALSE(delays.empty());
        for (int64_t d : delays) EXPECT_LE(std::llabs(d - m.delay), 1) << "channel " << ch;
        EXPECT_EQ(m.delay, 0) << "the first packet's first sample is the programme's first";
        if (ch < 2) {
            // The coder's own noise: against the programme as the sender's
            // pre-filter left it (which softens noisy highs before coding).
            const stream_rx::Match coded = stream_rx::match(stream_rx::prefiltered(c.programme[size_t(ch)]), decoded, 0);
            std::printf("%d kbit/s channel %d: delay %lld samples (%zu segments), SNR %.2f dB against the programme, "
                        "%.2f dB against the pre-filtered programme; %.3f bits a sample, quantiser figure %.2f dB\n",
                        bit_rate, ch, (long long)m.delay, delays.size(), m.snr_db, coded.snr_db, bits, figure);
            if (white) {
                // Nothing to predict: the coder's noise is the quantiser's
                // alone. Entropy coding with the coarse group histogram
                // costs up to 1 dB against an ideal entropy coder, and no
                // coder beats the rate-distortion bound of 6.02 dB a bit.
                EXPECT_GE(coded.snr_db, figure - 1.0) << "channel " << ch;
                EXPECT_LE(coded.snr_db, 6.0206 * bits) << "channel " << ch;
            } else {
                EXPECT_GE(coded.snr_db, figure) << "channel " << ch;
                EXPECT_GE(m.snr_db, figure) << "channel " << ch;
            }
            RecordProperty("snr_db_channel_" + std::to_string(ch), std::to_string(m.snr_db));
        } else {
            // Channel 2's step is max(max(step 0, step 1) / 1.4142, 0.02).
            // With the tones the long channels' steps stay far below 0.028,
            // so the floor sets it, and the noise is about that of a uniform
            // quantiser of step 0.02: SNR = 10 log10(12 power / 0.02^2).
            // (White noise in channels 0 and 1 raises their steps above it.)
            double power = 0.0;
            for (float x : c.programme[2]) power += double(x) * x;
            power /= double(c.programme[2].size());
            const double floor_figure = 10.0 * std::log10(12.0 * power / (0.02 * 0.02));
            std::printf("%d kbit/s channel 2: delay %lld samples (%zu segments), SNR %.2f dB, step-floor figure %.2f dB\n",
                        bit_rate, (long long)m.delay, delays.size(), m.snr_db, floor_figure);
            if (!white) {
                EXPECT_NEAR(m.snr_db, floor_figure, 0.5);
            }
        }
    }
    RecordProperty("quantiser_figure_db", std::to_string(figure));

    // Pilot phase: the fraction of the pilot's cycle at each packet's last
    // input sample, to the 16 bits the packet carries.
    for (size_t k = 0; k < receiver.packets().size(); ++k) {
        const double last = double(k * kPacket + kPacket - 1) / kRate;
        const double expected = std::fmod(19000.0 * last, 1.0);
        double d = receiver.packets()[k].pilot_phase - expected;
        d -= std::round(d);
        EXPECT_LE(std::fabs(d), 1.0 / 65536 + 1e-6) << "packet " << k;
    }

    // RDS: the sections' symbols in order, differentially decoded, carry the
    // station without a block error.
    std::vector<uint8_t> symbols, rds_bits;
    for (const auto& p : receiver.packets()) symbols.insert(symbols.end(), p.rds_symbols.begin(), p.rds_symbols.end());
    for (size_t k = 1; k < symbols.size(); ++k) rds_bits.push_back(uint8_t(symbols[k] ^ symbols[k - 1]));
    rds_test::BitDecoder rds;
    rds.Decode(rds_bits);
    ASSERT_TRUE(rds.synced);
    EXPECT_GT(rds.blocks, 100);
    EXPECT_EQ(rds.block_errors, 0);
    EXPECT_EQ(rds.rx.pi, 0xC0DE);
    EXPECT_EQ(rds.rx.ps, "RECEIVER");
    EXPECT_EQ(rds.rx.rt.substr(0, 20), "Independent receiver");
}

// 448 kbit/s codes magnitudes in the last, cut-off magnitude group.
INSTANTIATE_TEST_SUITE_P(BitRates, StreamReceiverAcceptance,
                         testing::Values(Case{320, false}, Case{448, false}, Case{512, false}, Case{576, false},
                                         Case{320, true}, Case{576, true}, Case{448, false, 2}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.bit_rate) + (info.param.white ? "WhiteNoise" : "Tones") +
                                    (info.param.version == 3 ? "" : "Version" + std::to_string(info.param.version));
                         });

// More than six recovery packets a group: the code's rows are the shared
// choice with column 0 of row 1 at 2; every data packet of each group of 16
// is dropped but for eight, and all come back from the eight recovery packets.
TEST(StreamReceiverLoss, EightRecoveryPacketsRebuildHalfOfAGroupOf16) {
    Capture c;
    capture_stream({320, 1.5, false, 16, 8}, &c);
    if (HasFatalFailure()) return;
    const std::set<size_t> dropped = drop_plan(c, 8, 11, 16);
    ASSERT_GE(dropped.size(), 40u);
    stream_rx::StreamReceiver receiver;
    for (size_t k = 0; k < c.datagrams.size(); ++k) {
        if (!dropped.count(k)) receiver.Take(c.datagrams[k].data(), c.datagrams[k].size());
    }
    receiver.Finish();
    EXPECT_EQ(receiver.failures(), 0) << receiver.first_failure();
    EXPECT_EQ(receiver.recovery().rebuilt, int(dropped.size()));
    EXPECT_EQ(receiver.recovery().recovery_mismatch, 0);
    size_t k = 0;
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
        if (!c.data[i]) continue;
        ASSERT_LT(k, receiver.packets().size());
        EXPECT_EQ(receiver.packets()[k++].bytes, c.datagrams[i].size());
    }
}

// The receiver's own program, which links nothing of the codec, decodes a
// capture file of the stream with four packets of every group dropped.
TEST(StreamReceiverTool, DecodesACaptureFile) {
    Capture c;
    capture_stream({320, 3.0}, &c);
    if (HasFatalFailure()) return;
    const std::string dir = testing::TempDir();
    const std::string capture = dir + "/stream_receiver_capture.bin", report = dir + "/stream_receiver_report.txt",
                      channels = dir + "/stream_receiver_channels.f32";
    {
        std::ofstream out(capture, std::ios::binary);
        for (const auto& d : c.datagrams) {
            const uint32_t n = uint32_t(d.size());
            const uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            out.write(reinterpret_cast<const char*>(length), 4);
            out.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
        }
        ASSERT_TRUE(out.good());
    }
    const std::string command =
        std::string(KV_STREAM_RECEIVER_TOOL) + " --drop 4 --channels " + channels + " " + capture + " > " + report;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t data_packets = 0;
    for (bool d : c.data) data_packets += d;
    EXPECT_NE(text.find("decoded packets " + std::to_string(data_packets) + ", skipped 0, failed 0"), std::string::npos)
        << text;
    EXPECT_NE(text.find("unrecoverable 0"), std::string::npos) << text;
    EXPECT_NE(text.find("0 block errors, PI C0DE, PS \"RECEIVER\", RT \"Independent receiver\""), std::string::npos)
        << text;
    // The decoded channels, three floats a coder-channel sample; channel 0
    // is the programme's within the coder's noise.
    std::ifstream decoded(channels, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(decoded)), std::istreambuf_iterator<char>());
    ASSERT_EQ(raw.size(), data_packets * (kPacket / kStep) * 12);
    std::vector<float> channel0(raw.size() / 12);
    for (size_t i = 0; i < channel0.size(); ++i) std::memcpy(&channel0[i], raw.data() + 12 * i, 4);
    EXPECT_GT(stream_rx::match(c.programme[0], channel0, 0).snr_db, 40.0);
    std::remove(capture.c_str());
    std::remove(report.c_str());
    std::remove(channels.c_str());
}

// Beyond a group's recovery: the receiver counts what it cannot rebuild,
// skips to the next reset packet and decodes from there.
TEST(StreamReceiverLoss, BeyondTheRecoveryResumesAtTheNextReset) {
    Capture c;
    capture_stream({320, 2.5}, &c);
    if (HasFatalFailure()) return;
    const std::set<size_t> dropped = drop_plan(c, kRecovery + 1, 3);
    stream_rx::StreamReceiver receiver;
    for (size_t k = 0; k < c.datagrams.size(); ++k) {
        if (!dropped.count(k)) receiver.Take(c.datagrams[k].data(), c.datagrams[k].size());
    }
    receiver.Finish();
    EXPECT_EQ(receiver.failures(), 0) << receiver.first_failure();
    EXPECT_EQ(receiver.recovery().rebuilt, 0);
    EXPECT_EQ(receiver.recovery().unrecoverable, int(dropped.size()));
    EXPECT_GT(receiver.skipped(), 0);
    EXPECT_GT(receiver.packets().size(), 30u);
}
// The receiver follows the coder's own state bit for bit: after every packet
// its step factor and smoothed power of channels 0 and 1 and its newest
// reconstructed sample of every channel equal the coder's, in the single-
// and the double-precision coder. (Version 1 is not among them: its sender
// holds the rate deficit to ten times the rate, a bound the stream's
// decoders do not know, and the first loud packet then sets the step apart.)
TEST(StreamReceiverState, FollowsTheCoderBitForBit) {
    const struct {
        int32_t version, bit_rate;
    } cases[] = {{3, 320}, {3, 576}, {2, 320}, {2, 512}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "version " << k.version << ", " << k.bit_rate << " kbit/s");
        Capture c;
        StreamSetup setup;
        setup.bit_rate = k.bit_rate;
        setup.version = k.version;
        capture_stream(setup, &c);
        if (HasFatalFailure()) return;
        stream_rx::StreamReceiver receiver;
        for (size_t d = 0; d < c.datagrams.size(); ++d) receiver.Take(c.datagrams[d].data(), c.datagrams[d].size());
        receiver.Finish();
        EXPECT_EQ(receiver.failures(), 0) << receiver.first_failure();
        ASSERT_EQ(receiver.packets().size() * kCoderState, c.coder.size());
        for (size_t i = 0; i < receiver.packets().size(); ++i) {
            const stream_rx::DecodedPacket& p = receiver.packets()[i];
            const double* coder = &c.coder[i * kCoderState];
            const double mine[kCoderState] = {p.after[0].factor, p.after[0].power, p.after[1].factor,
                                              p.after[1].power,  p.channel[0].back(), p.channel[1].back(),
                                              p.channel[2].back()};
            for (size_t v = 0; v < kCoderState; ++v) ASSERT_EQ(mine[v], coder[v]) << "packet " << i << ", value " << v;
        }
    }
}
