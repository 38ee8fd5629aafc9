// The channel coders against a decoder of their symbols: the decoder, knowing
// only the reset bytes, the restart settings, the symbols and the packets' bit
// counts, must hold the coder's own reconstruction bit for bit, for every
// stream version and several bit rates; the reconstruction must reach a
// signal-to-noise floor per channel; the symbol stream of a fixed signal is
// pinned by a hash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/coder_channel.h"
#include "codec/legacy_encoder.h"
#include "codec/nimbrel_context.h"
#include "runtime/simd4.h"
#include "codec/test_decoder.h"
#include "support/allocation_counter.h"

namespace nimbrel {
namespace {

using testing::CoderDecoder;
using testing::LegacyDecoder;
using testing::kResetBytes;
using testing::expect_same_state;
using testing::prepare_reset;
using testing::same_bits;

constexpr double kChannelRate = 38400.0;

// A fixed programme: two tones with a slow swell per side, a bright partial,
// a little noise from a fixed generator, and a faint third channel.
class Programme {
public:
    void Fill(float* planes, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i, ++t_) {
            const double t = t_ / kChannelRate;
            const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t);
            planes[i] = static_cast<float>(swell * (0.35 * std::sin(2 * M_PI * 440 * t) +
                                                    0.08 * std::sin(2 * M_PI * 5200 * t)) + 0.01 * Noise());
            planes[kChannelPlaneSize + i] = static_cast<float>(
                swell * 0.3 * std::sin(2 * M_PI * 660 * t + 1.0) + 0.05 * std::sin(2 * M_PI * 9000 * t) + 0.01 * Noise());
            planes[2 * kChannelPlaneSize + i] = static_cast<float>(0.04 * std::sin(2 * M_PI * 1000 * t) + 0.002 * Noise());
        }
    }

private:
    double Noise() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state_ >> 11) * 0x1p-53 * 2.0 - 1.0;
    }
    uint64_t t_ = 0;
    uint64_t state_ = 12345;
};

// Bits a packet writer would spend on a block (a stand-in for the entropy
// coder: one bit plus two per binary digit of the magnitude).
int64_t block_bits(const int32_t* symbols, uint64_t n) {
    int64_t bits = 0;
    for (int ch = 0; ch < 3; ++ch) {
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t m = static_cast<uint32_t>(std::abs(symbols[ch * kChannelPlaneSize + i]));
            bits += 1;
            while (m != 0) {
                bits += 2;
                m >>= 1;
            }
        }
    }
    return bits;
}

struct Outcome {
    double snr[3] = {0, 0, 0};
    uint64_t hash = 1469598103934665603ull;
};

struct Config {
    int32_t version;
    int32_t rate;
    uint8_t plus = 0;
    uint8_t averaging = 0;
    uint64_t block = 408;  // samples per channel per packet
};

// Codes `seconds` of the programme, with a reset packet first and then every
// 40 packets, decoding each packet and checking the decoder against the coder.
template <typename Enc, typename Dec>
Outcome round_trip(Enc& enc, Dec& dec, const Config& c, double seconds) {
    Outcome result;
    EncoderRestart settings;
    settings.version = c.version;
    settings.bit_rate = c.rate;
    settings.plus = c.plus;
    settings.averaging = c.averaging;
    Programme programme;
    std::vector<float> values(3 * kChannelPlaneSize), decoded(3 * kChannelPlaneSize);
    std::vector<int32_t> symbols(3 * kChannelPlaneSize);
    double signal[3] = {0, 0, 0}, error[3] = {0, 0, 0};
    const uint64_t blocks = static_cast<uint64_t>(seconds * kChannelRate / c.block);
    for (uint64_t b = 0; b < blocks; ++b) {
        if (b % 40 == 0) {
            uint8_t bytes[kResetBytes];
            prepare_reset(enc, settings, bytes);
            if constexpr (std::is_same_v<Dec, LegacyDecoder>) {
                dec.Reset(bytes, settings);
            } else {
                dec.Reset(bytes, settings, c.version < 3);
            }
        }
        const uint64_t n = c.block;
        programme.Fill(values.data(), n);
        const std::vector<float> input = values;
        float power = -1;
        uint64_t count = 0;
        const bool silent2 = enc.EncodeBlock(values.data(), symbols.data(), n, &power, &count);
        EXPECT_EQ(count, 2 * n);
        const float decoded_power = dec.Decode(symbols.data(), n, decoded.data());
        EXPECT_TRUE(same_bits(power, decoded_power)) << "block " << b;
        expect_same_state(enc, dec);
        if (::testing::Test::HasFatalFailure()) return result;
        bool all_zero = true;
        for (uint64_t i = 0; i < n; ++i) all_zero = all_zero && symbols[2 * kChannelPlaneSize + i] == 0;
        EXPECT_EQ(silent2, all_zero);
        for (int ch = 0; ch < 3; ++ch) {
            // Channels 0 and 1 are compared with what the coder coded (its
            // pre-filter and averaging act in place), channel 2 with the input.
            const float* ref = ch == 2 ? input.data() : values.data();
            for (uint64_t i = 0; i < n; ++i) {
                const double x = ref[ch * kChannelPlaneSize + i];
                const double y = decoded[ch * kChannelPlaneSize + i];
                signal[ch] += x * x;
                error[ch] += (x - y) * (x - y);
            }
            for (uint64_t i = 0; i < n; ++i) {
                result.hash = (result.hash ^ static_cast<uint32_t>(symbols[ch * kChannelPlaneSize + i])) *
                              1099511628211ull;
            }
        }
        const int64_t used = block_bits(symbols.data(), n);
        const int64_t budget = static_cast<int64_t>(c.rate) * 1000 * static_cast<int64_t>(n) / 38400;
        const float rms = std::sqrt(power / static_cast<float>(count));
        for (int ch = 0; ch < 2; ++ch) enc.RateControl(ch, used, budget, static_cast<int32_t>(count), rms);
        if constexpr (std::is_same_v<Dec, LegacyDecoder>) {
            dec.RateControl(used, budget, rms);
        } else {
            dec.RateControl(used, budget, count, rms);
        }
    }
    for (int ch = 0; ch < 3; ++ch) result.snr[ch] = 10 * std::log10(signal[ch] / std::max(error[ch], 1e-30));
    return result;
}

Outcome run(const Config& c, double seconds) {
    NimbrelContext context;
    context.stream_version = c.version;
    std::shared_ptr<ChannelEncoder> encoder = make_channel_encoder(c.version, &context);
    EXPECT_TRUE(encoder);
    if (!encoder) return {};
    if (c.version == 0) {
        auto dec = std::make_unique<LegacyDecoder>();
        return round_trip(static_cast<LegacyEncoder&>(*encoder), *dec, c, seconds);
    }
    if (c.version < 3) {
        auto dec = std::make_unique<CoderDecoder<double, 0>>();
        return round_trip(static_cast<DoubleEncoder&>(*encoder), *dec, c, seconds);
    }
    auto dec = std::make_unique<CoderDecoder<float, 4>>();
    return round_trip(static_cast<FloatEncoder&>(*encoder), *dec, c, seconds);
}

// SNR floors (dB) per channel, a little below what the coders reach on the
// programme; a coder that loses its step adaptation or its prediction falls
// far below them.
struct RoundTripCase {
    Config config;
    double floor[3];
};

TEST(CoderRoundTrip, DecoderHoldsTheCodersReconstruction) {
    const RoundTripCase cases[] = {
        {{0, 192}, {14, 12, 0.5}},
        {{0, 320}, {28, 25, 11}},
        {{0, 512}, {43, 40, 11}},
        {{1, 320}, {23, 25, 9.5}},
        {{1, 576}, {51, 50, 11}},
        {{2, 448}, {45, 44, 11}},
        {{3, 160, 1}, {22, 22, 8}},
        {{3, 320}, {38.5, 37.5, 11}},
        {{3, 256, 0, 1}, {21, 21, 9}},
        {{3, 640}, {53.5, 52.5, 11}},
        {{3, 1000}, {68.5, 65, 11}},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.config.version << " rate " << c.config.rate);
        const Outcome o = run(c.config, 1.0);
        if (HasFatalFailure()) return;
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_GT(o.snr[ch], c.floor[ch]) << "channel " << ch;
        }
    }
}

// Blocks shorter than every history ring: the comparison after each block then
// sees every reconstructed sample of every channel.
TEST(CoderRoundTrip, EverySampleWithShortBlocks) {
    for (int32_t version : {0, 1, 3}) {
        SCOPED_TRACE(version);
        Config c{version, 320};
        c.block = 29;
        run(c, 0.2);
        if (HasFatalFailure()) return;
    }
}

// The symbols of the fixed programme, per stream version at 320 kbit/s and
// at the top rates of both current coders (other level rows). A
// change here means a decoder built to the old arithmetic no longer agrees:
// contraction into fused operations, a reordered sum, another rounding.
TEST(CoderRoundTrip, SymbolStreamHash) {
    const struct { int32_t version, rate; uint64_t hash; } golden[] = {
        {0, 320, 0x52ce0ae76ead5442ull}, {1, 320, 0xb2ac28558bfffcf7ull}, {3, 320, 0x029b28e4ddd0ce30ull},
        {2, 576, 0xba4e66a83ac306e1ull}, {3, 1000, 0x4c74fadfa8cb1dfcull},
    };
    // The predictors' lane and plain sums give the same bits.
    for (const bool lanes : {true, false}) {
        set_optimised_path(lanes);
        for (const auto& g : golden) {
            const Outcome o = run({g.version, g.rate}, 0.5);
            EXPECT_EQ(o.hash, g.hash) << std::hex << g.version << " " << std::dec << g.rate << " lanes " << lanes
                                      << " 0x" << std::hex << o.hash;
        }
    }
    set_optimised_path(true);
}

}  // namespace
}  // namespace nimbrel
