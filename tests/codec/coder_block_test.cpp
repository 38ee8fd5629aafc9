// Block contract of the channel coders (empty, single and full blocks,
// averaging, the silent third channel, no allocation per block) and the legacy
// coder's own rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/coder_channel.h"
#include "codec/legacy_encoder.h"
#include "codec/nimbrel_context.h"
#include "codec/test_decoder.h"
#include "support/allocation_counter.h"

namespace nimbrel {
namespace {

using testing::kResetBytes;
using testing::prepare_reset;

// Drives the channel coders through reset, block coding and rate control, and checks symbols,
// return values and coder state. Planes supplies the buffers in the layout EncodeBlock is given:
// three planes end to end, with sample i of channel c at c * kChannelPlaneSize + i. Its symbols
// start at 12345, a marker that shows which entries a call wrote. The block tests reset a coder
// with its settings before coding, while the legacy tests call the table, quantiser and snapshot
// functions directly, without an encoder object.
struct Planes {
    std::vector<float> values = std::vector<float>(3 * kChannelPlaneSize, 0.0f);
    std::vector<int32_t> symbols = std::vector<int32_t>(3 * kChannelPlaneSize, 12345);
    float* channel(int c) { return values.data() + c * kChannelPlaneSize; }
    int32_t* symbol(int c) { return symbols.data() + c * kChannelPlaneSize; }
    // n must not exceed kChannelPlaneSize, or channel 0 runs into channel 1 and channel 2 past the
    // end of the vector. The phase restarts at i = 0, so equal arguments give equal samples, and a
    // repeated call restores planes that the coder has filtered in place.
    void Tone(uint64_t n, double amplitude2) {
        for (uint64_t i = 0; i < n; ++i) {
            channel(0)[i] = static_cast<float>(0.3 * std::sin(0.07 * i));
            channel(1)[i] = static_cast<float>(0.2 * std::sin(0.11 * i + 0.5));
            channel(2)[i] = static_cast<float>(amplitude2 * std::sin(0.05 * i));
        }
    }
};

class CoderBlock : public ::testing::TestWithParam<int32_t> {
protected:
    // The version has to be in the settings before prepare_reset runs. A failed ASSERT here also
    // keeps the test body from running on a null encoder.
    void SetUp() override {
        encoder = make_channel_encoder(GetParam(), &context);
        ASSERT_TRUE(encoder);
        settings.version = GetParam();
        settings.bit_rate = 320;
        prepare_reset(*encoder, settings, reset_bytes);
    }
    // Declared before encoder and so destroyed after it, because the encoder is created with this
    // context's address.
    NimbrelContext context;
    EncoderRestart settings;
    uint8_t reset_bytes[kResetBytes];
    std::shared_ptr<ChannelEncoder> encoder;
};

TEST_P(CoderBlock, EmptyBlock) {
    Planes p;
    // Neither -1 nor 99 is a possible result, so the checks below prove that an empty block still
    // writes both outputs.
    float power = -1.0f;
    uint64_t count = 99;
    EXPECT_TRUE(encoder->EncodeBlock(p.values.data(), p.symbols.data(), 0, &power, &count));
    EXPECT_EQ(power, 0.0f);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p.symbols[0], 12345);  // nothing written
}

// Single samples and whole planes code every sample once: the symbols beyond n
// stay untouched and a decoder following the same blocks agrees (the round
// trip test checks the values).
TEST_P(CoderBlock, SingleSampleAndFullBlocks) {
    Planes p;
    const uint64_t limit = encoder->BlockLimit();
    // The coder is not reset between sizes, so a block of 2 has to work right after a full one.
    // The last size exceeds the limit on purpose.
    for (uint64_t n : {uint64_t{1}, limit, uint64_t{2}, limit + 100}) {
        SCOPED_TRACE(n);
        // Without the refill, symbols of the preceding full block would still lie behind a block
        // of 2 and hide the marker.
        std::fill(p.symbols.begin(), p.symbols.end(), 12345);
        p.Tone(std::min(n, kChannelPlaneSize), 0.1);
        float power = 0;
        uint64_t count = 0;
        encoder->EncodeBlock(p.values.data(), p.symbols.data(), n, &power, &count);
        const uint64_t coded = std::min(n, limit);
        // The count covers channels 0 and 1 only: a single sample per channel gives 2, not 3.
        EXPECT_EQ(count, 2 * coded);  // a block beyond the limit is coded as the limit
        EXPECT_GT(power, 0.0f);
        for (int c = 0; c < 3; ++c) {
            for (uint64_t i = 0; i < coded; ++i) ASSERT_NE(p.symbol(c)[i], 12345) << c << " " << i;
            // With a completely filled plane, index coded would be the next channel's first symbol
            // or, for channel 2, lie past the buffer.
            if (coded < kChannelPlaneSize) {
                EXPECT_EQ(p.symbol(c)[coded], 12345) << c;
            }
        }
    }
}

TEST_P(CoderBlock, SilentThirdChannel) {
    Planes p;
    float power = 0;
    uint64_t count = 0;
    p.Tone(400, 0.0);
    EXPECT_TRUE(encoder->EncodeBlock(p.values.data(), p.symbols.data(), 400, &power, &count));
    p.Tone(400, 0.0);
    // One loud sample among 400 must be enough to turn the result to false.
    p.channel(2)[200] = 0.5f;
    EXPECT_FALSE(encoder->EncodeBlock(p.values.data(), p.symbols.data(), 400, &power, &count));
}

// After the reset and a first block, coding, rate control and reset packets
// take nothing from the heap.
TEST_P(CoderBlock, NoAllocationPerBlock) {
    if (!KV_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
    Planes p;
    float power = 0;
    uint64_t count = 0;
    p.Tone(408, 0.05);
    encoder->EncodeBlock(p.values.data(), p.symbols.data(), 408, &power, &count);
    const int64_t before = kvtest::allocation_count();
    for (int b = 0; b < 20; ++b) {
        p.Tone(408, 0.05);
        encoder->EncodeBlock(p.values.data(), p.symbols.data(), 408, &power, &count);
        // The figures fit one block: 408 samples at 38,400 per second and 320 kbit/s make a budget
        // of 3,400 bits, and two channels of 408 make 816 samples.
        for (int ch = 0; ch < 2; ++ch) encoder->RateControl(ch, 3000, 3400, 816, 0.1f);
        // Resets fall on b = 0, 7 and 14, so they are counted between ordinary blocks as well.
        if (b % 7 == 0) prepare_reset(*encoder, settings, reset_bytes);
    }
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// One version for each coder type: 0 is the legacy coder, 1 the double coder, which also serves
// version 2, and 3 the float coder.
INSTANTIATE_TEST_SUITE_P(Versions, CoderBlock, ::testing::Values(0, 1, 3));

TEST(CoderAveraging, LongChannelsCarryTheirMean) {
    NimbrelContext context;
    auto encoder = FloatEncoder::Create(&context);
    ASSERT_TRUE(encoder);
    EncoderRestart settings;
    settings.version = 3;
    settings.bit_rate = 256;
    settings.averaging = 1;
    uint8_t bytes[kResetBytes];
    prepare_reset(*encoder, settings, bytes);
    EXPECT_TRUE(encoder->averaging());
    Planes p;
    p.Tone(300, 0.1);
    std::vector<float> mean(300);
    // Taken before EncodeBlock, which changes the channels in place.
    for (int i = 0; i < 300; ++i) mean[i] = (p.channel(0)[i] + p.channel(1)[i]) * 0.5f;
    float power = 0;
    uint64_t count = 0;
    encoder->EncodeBlock(p.values.data(), p.symbols.data(), 300, &power, &count);
    // The caller's channel 1 holds the mean (its pre-filter runs on the
    // worker's copy), channel 0 the pre-filtered mean; both long channels code
    // the same signal from the same state.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(p.channel(1)[i], mean[i]) << i;
    EXPECT_EQ(std::memcmp(p.symbol(0), p.symbol(1), 300 * sizeof(int32_t)), 0);
    EXPECT_EQ(encoder->quantizer_state(0).power, encoder->quantizer_state(1).power);
    // The double coder codes the mean in a mono stream only, whatever the
    // averaging setting; the float coder also in a mono stream.
    auto dbl = DoubleEncoder::Create(&context);
    settings.version = 1;
    prepare_reset(*dbl, settings, bytes);
    EXPECT_FALSE(dbl->averaging());
    settings.averaging = 0;
    settings.mono = 1;
    prepare_reset(*dbl, settings, bytes);
    EXPECT_TRUE(dbl->averaging());
    // The settings still hold averaging 0 and mono 1, so the result below comes from mono alone.
    settings.version = 3;
    prepare_reset(*encoder, settings, bytes);
    EXPECT_TRUE(encoder->averaging());
}

TEST(CoderReset, QualityFactorsAndRates) {
    NimbrelContext context;
    auto encoder = DoubleEncoder::Create(&context);
    ASSERT_TRUE(encoder);
    double old0 = 0, old1 = 0, now = 0;
    EXPECT_FALSE(encoder->EqualiseQualityFactors(&old0, &old1, &now));  // both 0
    // Rates: the double coder limits to 320..576 kbit/s; the float coder to
    // 320 (160 in plus mode, halved with averaging) .. 1000.
    const struct { int32_t version, rate; uint8_t plus, averaging; int32_t stored, bits; } cases[] = {
        {1, 128, 0, 0, 320, 7}, {1, 900, 0, 0, 576, 10}, {2, 448, 0, 0, 448, 9},
        {3, 128, 0, 0, 320, 7}, {3, 128, 1, 0, 160, 5}, {3, 128, 1, 1, 128, 6},  // 80 floor: rate 128 x 2
        {3, 2000, 0, 0, 1000, 12},
    };
    // Each case gets a new coder, so no rate state carries over. The width follows the limited
    // rate: 128 in version 1 is raised to 320 and gives 7 bits, as 128 does in version 3 without
    // plus.
    for (const auto& c : cases) {
        auto enc = make_channel_encoder(c.version, &context);
        ASSERT_TRUE(enc);
        EncoderRestart s;
        s.version = c.version;
        s.bit_rate = c.rate;
        s.plus = c.plus;
        s.averaging = c.averaging;
        uint8_t bytes[kResetBytes];
        EXPECT_EQ(prepare_reset(*enc, s, bytes), c.bits) << c.version << " " << c.rate;
        EXPECT_EQ(enc->EscapeBits(), c.bits);
        EXPECT_EQ(enc->rate_state().rate, c.stored);
        EXPECT_EQ(enc->rate_state().mode, c.version);
        EXPECT_EQ(enc->rate_state().reservoir, 0);
    }
    EXPECT_EQ(make_channel_encoder(4, &context), nullptr);
    EXPECT_EQ(make_channel_encoder(-1, &context), nullptr);
}

TEST(LegacyCoder, LevelTableOfTheBitRate) {
    const struct { int32_t rate, exponent, bits; } rates[] = {
        {320, 4, 0}, {64, 0, 0}, {96, 1, 0}, {0, 0, 0}, {-500, 0, 0}, {1000, 15, 12},
    };
    std::vector<double> levels(4096);
    for (const auto& r : rates) {
        EXPECT_EQ(legacy_rate_exponent(r.rate), r.exponent) << r.rate;
        int32_t count = 0;
        const int32_t bits = legacy_build_level_table(r.rate, levels.data(), &count);
        EXPECT_LE(count, 4096);
        // Together with the next check this makes bits the smallest width that can number all
        // levels: 2^(bits-1) < count <= 2^bits.
        EXPECT_LE(count, 1 << bits);
        EXPECT_GT(count, 1 << (bits - 1));
        for (int32_t i = 1; i < count; ++i) ASSERT_GT(levels[i], levels[i - 1]) << r.rate << " " << i;
        // A 0 in the table means that the width is not pinned and only the bounds above apply.
        if (r.bits != 0) {
            EXPECT_EQ(bits, r.bits);
        }
    }
    // 320 kbit/s: c = 16, levels 0..16 step by 1, then by the factor 17/16 up
    // to 65,536.
    int32_t count = 0;
    const int32_t bits = legacy_build_level_table(320, levels.data(), &count);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(levels[i], i);
    // Level 17 is 16 + 1 = 17 and level 18 is 17 + 17/16 = 18.0625. Dividing by 16 is exact in
    // binary, so exact equality can be asked for.
    for (int i = 17; i < count; ++i) ASSERT_EQ(levels[i], levels[i - 1] + levels[i - 1] / 16) << i;
    EXPECT_LE(levels[count - 1], 65536.0);
    EXPECT_GT(levels[count - 1] * 17 / 16, 65536.0);
    // About 137 steps of 17/16 lead from 16 to just below 65,536, which with levels 0 to 16 makes
    // 154 levels, more than 7 bits can number.
    EXPECT_EQ(bits, 8);
    // The loop above ended with rate 1000, whose table has over 2,048 levels, so this entry is
    // zero only if the 320 call cleared it.
    EXPECT_EQ(levels[count], 0.0);
}

TEST(LegacyCoder, QuantiseSnapshotAndRateControl) {
    LegacyQuantizer q(nullptr);
    LegacyState s;
    legacy_build_level_table(320, q.level, &s.levelCount);
    const double step = 0.01;
    // Inputs are in units of the step and results are signed level indices. A tie such as 0.5 goes
    // away from zero; 17.6 lies between levels 17 and 18.0625 and is nearer the latter, index 18;
    // 1e9 stops at the last level.
    for (const auto& c : {std::pair{0.5, 1}, std::pair{-0.5, -1}, std::pair{0.0, 0}, std::pair{16.4, 16},
                          std::pair{17.6, 18}, std::pair{1e9, s.levelCount - 1}}) {
        double e = c.first * step;
        EXPECT_EQ(LegacyEncoder::QuantizeWithStep(q, e, step, s), c.second) << c.first;
    }
    // A zero history predicts 0 (order 0).
    LegacyPredictor<16> p{};
    const double ring[16] = {};
    EXPECT_EQ(LegacyEncoder::Predict16(p, ring, 3), 0.0);

    double history[16] = {1.0, -1.0, 0.0, 2.0, std::nan(""), 0.5};
    int32_t index = 0;
    uint8_t bytes[16];
    LegacyEncoder::SnapshotHistory16(history, &index, bytes);
    // Each byte is value * 128 + 128, held to 0..255: 0.5 gives 192, while 1.0 would give 256 and
    // becomes 255. NaN gives 0.
    const uint8_t expected[6] = {255, 0, 128, 255, 0, 192};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
    // The snapshot also rewrites the history to what the byte stands for, (255 - 128) / 128, so
    // the coder goes on from the values a receiver can rebuild.
    EXPECT_EQ(history[0], 127.0 / 128);
    EXPECT_EQ(history[1], -1.0);

    // Twice the budget raises the factor by 1, and no bits at all lower it by 0.5 but not below 0,
    // as 0.3 shows. A nearly silent block or a zero budget leaves it alone.
    const struct { int64_t used, budget; float rms; double factor, expected; } rc[] = {
        {1000, 1000, 0.1f, 0.7, 0.7}, {2000, 1000, 0.1f, 0.7, 1.7}, {0, 1000, 0.1f, 0.7, 0.2},
        {0, 1000, 0.1f, 0.3, 0.0},    {0, 1000, 0.00001f, 0.7, 0.7}, {100, 0, 0.1f, 0.7, 0.7},
    };
    for (const auto& c : rc) {
        LegacyState st{0.0, c.factor, 0};
        LegacyEncoder::AdjustFactor(c.used, c.budget, st, c.rms);
        // A tolerance is needed because sums such as 0.7 - 0.5 are not exactly 0.2 in binary.
        EXPECT_NEAR(st.factor, c.expected, 1e-15) << c.used << " " << c.factor;
    }
}

}  // namespace
}  // namespace nimbrel
