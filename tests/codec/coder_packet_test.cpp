// The channel coders behind the packet writer, read back from the packets
// alone: the test receiver takes the symbols out of each packet's entropy-coded
// blocks, the coder-state bytes and bit rate out of its reset block, follows
// the rate control from the packet sizes, and rebuilds the channels. Its state
// must equal the coder's after every packet, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/channel_encoder_api.h"
#include "codec/coder_channel.h"
#include "codec/legacy_encoder.h"
#include "codec/nimbrel_context.h"
#include "codec/packet_decoder.h"
#include "codec/packet_encoder.h"
#include "codec/test_decoder.h"

namespace nimbrel {
namespace {

constexpr uint32_t kInputRate = 192000;
constexpr uint32_t kPacketRecords = 2040;

// The receiver's copy of the coder's rate state, followed from the reset
// blocks and the packet sizes.
struct RateFollower {
    int32_t version = 0;
    int64_t rate = 0;
    int64_t reservoir = 0;

    // Effective bits and budget of a packet of `bytes` coded bytes and n
    // samples per channel.
    void Next(uint64_t n, int64_t bytes, int64_t* effective, int64_t* budget) {
        const int64_t duration = int64_t(n * 1000000u / 38400u);
        const int64_t used = 8 * bytes;
        if (version == 0) {
            *budget = ((rate * duration) / 8) / 125;
            reservoir = std::max<int64_t>(reservoir - *budget + used, -10 * rate);
            *effective = std::max(used + std::max(reservoir, -used), 3 * (used / 4));
            return;
        }
        *budget = rate * duration / 1000;
        reservoir = std::min(reservoir + *budget - used, 10 * rate);
        if (version == 1) {
            reservoir = std::max(reservoir, -10 * rate);
            *effective = std::max(used - reservoir, 6 * bytes);
            return;
        }
        int64_t rest = reservoir;
        int64_t t = 0;
        for (int64_t divisor : {32, 16, 8, 4, 2}) {
            const int64_t part = std::max(rest, -*budget);
            t += part / divisor;
            rest -= part;
        }
        *effective = reservoir < 0 ? used - t : (*budget >= used ? used : std::max(used - t, *budget));
    }
};

// The coder's rate and symbol width at a reset, as a receiver derives them
// from the reset block.
int64_t coder_rate(int32_t version, int32_t bit_rate, bool plus, bool averaging) {
    if (version == 0) return bit_rate;
    if (version < 3) return std::min(std::max(bit_rate, 320), 576);
    const int32_t floor = (plus ? 160 : 320) / (averaging ? 2 : 1);
    return std::min(std::max(bit_rate, floor), 1000);
}

int32_t coder_width(int32_t version, int32_t bit_rate, bool plus, bool averaging) {
    if (version == 0) {
        std::vector<double> levels(4096);
        int32_t count = 0;
        return legacy_build_level_table(bit_rate, levels.data(), &count);
    }
    const int64_t rate = coder_rate(version, bit_rate, plus, averaging) * (version == 3 && averaging ? 2 : 1);
    return static_cast<int32_t>(QuantizerD::RowForRate(static_cast<int32_t>(rate))) + 5;
}

struct PacketCase {
    int32_t version;
    int32_t bit_rate;
    bool mono;
    bool plus;
    double snr_floor;  // dB, channels 0 and 1 against the input
    double snr_floor2;  // dB, channel 2 against the input
};

template <typename Encoder, typename Decoder>
void run_over_packets(const PacketCase& c, Decoder& decoder) {
    NimbrelContext context;
    context.stream_version = c.version;
    context.bit_rate = c.bit_rate;
    context.mono_on = c.mono;
    context.plus_on = c.plus;
    context.reset_interval = 0.2f;
    std::vector<std::vector<uint8_t>> sent;
    auto source = AudioSource::Create(
        &context, make_channel_encoder,
        [&](const uint8_t* p, size_t n, int64_t, int32_t) { sent.emplace_back(p, p + n); }, nullptr, nullptr);
    ASSERT_TRUE(source);
    source->pilot_present = 1;
    // A mono stream codes the mean of both sides; the float coder then sets
    // up its rates for the pair.
    const bool averaging = c.mono && c.version == 3;
    codec_test::PacketReceiver receiver(context.channel_rate, context.stream_rate, [&](int32_t rate) {
        return coder_width(c.version, rate, c.plus, averaging);
    });
    RateFollower follow;
    std::vector<int32_t> symbols(3 * kChannelPlaneSize);
    std::vector<float> rebuilt(3 * kChannelPlaneSize);
    std::vector<InputRecord> records(kPacketRecords);
    std::vector<float> input[3];
    double signal[3] = {0, 0, 0}, error[3] = {0, 0, 0};
    uint64_t fed = 0;
    int resets = 0;
    for (int packet = 0; packet < 60; ++packet) {
        for (InputRecord& r : records) {
            const double t = double(fed++) / kInputRate;
            r = InputRecord{};
            r.value[0] = float(0.4 * std::sin(2 * M_PI * 440 * t) + 0.05 * std::sin(2 * M_PI * 2500 * t));
            r.value[1] = float(0.3 * std::sin(2 * M_PI * 620 * t + 1.0));
            r.value[2] = float(0.02 * std::sin(2 * M_PI * 1500 * t));
            r.value[3] = float(std::fmod(19000.0 * t, 4.0));
            r.value[4] = 1.0f;
        }
        ASSERT_EQ(source->input().Write(records.data(), kPacketRecords), kPacketRecords);
        source->EncodePacket(kPacketRecords, kInputRate);
        ASSERT_EQ(sent.size(), size_t(packet + 1)) << "packet " << packet << " not sent";

        codec_test::DecodedPacket d;
        ASSERT_TRUE(receiver.Read(sent.back(), &d)) << packet;
        // The pilot phase at the packet's last record, in 1/65,536 cycle.
        EXPECT_TRUE(d.flags & 0x02);
        const double cycles = 19000.0 * double(fed - 1) / kInputRate;
        EXPECT_NEAR(double(d.pilot_fraction), (cycles - std::floor(cycles)) * 65536.0, 2.0) << packet;
        if (d.flags & 0x40) {
            ++resets;
            const bool plus = (d.mode & 0x40) != 0;
            const bool mono = (d.mode & 0x08) != 0;
            const size_t at = (d.mode & 0x04) ? 8 : 5;
            const int history = plus ? 12 : 16;
            uint8_t bytes[testing::kResetBytes] = {};
            for (int ch = 0; ch < 2; ++ch) {
                const uint8_t* part = d.reset_block.data() + at + ch * (history + 2);
                std::memcpy(bytes + 18 * ch, part, size_t(history));
                std::memcpy(bytes + 18 * ch + 16, part + history, 2);
            }
            EncoderRestart settings;
            settings.version = d.version;
            settings.bit_rate = d.bit_rate;
            settings.plus = plus;
            settings.mono = mono;
            if constexpr (std::is_same_v<Decoder, testing::LegacyDecoder>) {
                decoder.Reset(bytes, settings);
            } else {
                decoder.Reset(bytes, settings, d.version < 3);
            }
            follow = RateFollower{d.version, coder_rate(d.version, d.bit_rate, plus, mono && d.version == 3), 0};
        }
        const uint64_t n = d.channel[0].size();
        ASSERT_EQ(n, uint64_t(kPacketRecords / 5));
        for (int ch = 0; ch < 3; ++ch) {
            const std::vector<int32_t>& s = d.channel[ch].empty() ? d.channel[0] : d.channel[ch];
            std::copy(s.begin(), s.end(), symbols.begin() + long(ch * kChannelPlaneSize));
        }
        const float power = decoder.Decode(symbols.data(), n, rebuilt.data());
        for (int ch = 0; ch < 3; ++ch) {
            for (uint64_t i = 0; i < n; ++i) {
                const InputRecord& r = records[i * 5];
                // A mono stream carries the mean of the two sides.
                const double x = (c.mono && ch < 2) ? (r.value[0] + r.value[1]) * 0.5f : r.value[ch];
                const double y = rebuilt[ch * kChannelPlaneSize + i];
                signal[ch] += x * x;
                error[ch] += (x - y) * (x - y);
            }
        }
        int64_t effective = 0, budget = 0;
        follow.Next(n, int64_t(sent.back().size()) - int64_t(d.reset_block.size()), &effective, &budget);
        const float rms = std::sqrt(power / float(2 * n));
        if constexpr (std::is_same_v<Decoder, testing::LegacyDecoder>) {
            decoder.RateControl(effective, budget, rms);
        } else {
            decoder.RateControl(effective, budget, 2 * n, rms);
        }
        // The coder has run its rate control for this packet too.
        testing::expect_same_state(static_cast<const Encoder&>(*source->encoder()), decoder);
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "state differs after packet " << packet;
            return;
        }
    }
    EXPECT_GE(resets, 3);
    // Against the input before the pre-filter, over the whole run: the loud
    // start (the coder begins with the finest step) counts. An unbounded
    // version-1 deficit brought 320 kbit/s down to about 9 dB here. Version 1
    // still charges the whole start-up deficit to one packet, so at 448 the
    // step jumps and takes some fifteen packets to come back (about 27 dB
    // over the run, 68 dB once settled).
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_GT(10 * std::log10(signal[ch] / error[ch]), ch < 2 ? c.snr_floor : c.snr_floor2) << "channel " << ch;
    }
}

TEST(CoderOverPackets, ReceiverFollowsTheCoderFromPacketsAlone) {
    // Channel 2 (a faint tone of amplitude 0.02) is coded with a step of at
    // least 0.02, which bounds it near 7.8 dB.
    const PacketCase cases[] = {
        {0, 320, false, false, 24, 2.5}, {0, 448, false, false, 43, 6.5}, {1, 320, false, false, 30, 6.5},
        {1, 448, false, false, 24, 6},   {1, 576, false, false, 72, 7},   {2, 448, false, false, 70, 7},
        {2, 576, true, false, 70, 7},    {3, 320, false, false, 54, 7},   {3, 256, true, false, 54, 7},
        {3, 192, false, true, 41, 7},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " rate " << c.bit_rate << " mono " << c.mono
                                          << " plus " << c.plus);
        if (c.version == 0) {
            auto decoder = std::make_unique<testing::LegacyDecoder>();
            run_over_packets<LegacyEncoder>(c, *decoder);
        } else if (c.version < 3) {
            auto decoder = std::make_unique<testing::CoderDecoder<double, 0>>();
            run_over_packets<DoubleEncoder>(c, *decoder);
        } else {
            auto decoder = std::make_unique<testing::CoderDecoder<float, 4>>();
            run_over_packets<FloatEncoder>(c, *decoder);
        }
        if (HasFailure()) return;
    }
}

// Stream version 3 on white noise near full scale on both channels (the
// most a programme can ask of the coder): after the first seconds the data
// packets stay within the set bit rate, at the lowest rate and at the highest
// the pages offer alike. On such noise the step factor rests on its floor
// (the base factor the rate sets at each reset, which a receiver applies
// too): the coder then spends a little less than the budget, 3.6 % at 320,
// 4.6 % at 512 and 3.8 % at 576 kbit/s (with the floor a quarter as high it
// spends the whole budget to 0.1 %). A coder that overspends, or falls
// further below, is wrong.
TEST(CoderOverPackets, DataRateHoldsTheSetRateOnNoise) {
    for (const int32_t bit_rate : {320, 512, 576}) {
        SCOPED_TRACE(bit_rate);
        NimbrelContext context;
        context.stream_version = 3;
        context.bit_rate = bit_rate;
        size_t bytes = 0, packets = 0, sent_packets = 0;
        auto source = AudioSource::Create(
            &context, make_channel_encoder,
            [&](const uint8_t*, size_t n, int64_t, int32_t) {
                // From the third second on.
                if (++sent_packets > 200) {
                    bytes += n;
                    ++packets;
                }
            },
            nullptr, nullptr);
        ASSERT_TRUE(source);
        source->pilot_present = 1;
        std::vector<InputRecord> records(kPacketRecords);
        uint32_t seed = 2024;
        auto noise = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return float(double(seed >> 8) / double(1u << 24) - 0.5) * 1.8f;
        };
        uint64_t fed = 0;
        for (int packet = 0; packet < 600; ++packet) {
            for (InputRecord& r : records) {
                const double t = double(fed++) / kInputRate;
                r = InputRecord{};
                r.value[0] = noise();
                r.value[1] = noise();
                r.value[2] = 0.01f * noise();
                r.value[3] = float(std::fmod(19000.0 * t, 4.0));
                r.value[4] = 1.0f;
            }
            ASSERT_EQ(source->input().Write(records.data(), kPacketRecords), kPacketRecords);
            source->EncodePacket(kPacketRecords, kInputRate);
        }
        ASSERT_GT(packets, 300u);
        const double kbit = double(bytes) * 8.0 * kInputRate / double(kPacketRecords) / double(packets) / 1000.0;
        std::printf("%d kbit/s set: %.1f kbit/s of data packets\n", bit_rate, kbit);
        EXPECT_LE(kbit, 1.01 * bit_rate);
        EXPECT_GE(kbit, 0.94 * bit_rate);
    }
}

}  // namespace
}  // namespace nimbrel
