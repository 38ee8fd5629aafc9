// The R128 mode's meter against sox test tones and libebur128 on the same
// buffers, and its gain search.
#include "dsp/loudness/r128_meter.h"
#include "dsp/loudness/itu1770_meter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/loudness_test_signals.h"
#include "support/test_support.h"

namespace {

using kvtest::all_meter_cases;
using kvtest::MeterCase;
using kvtest::reference_loudness;
using kvtest::Segment;
using kvtest::signal_cases;
using kvtest::SignalCase;
using kvtest::sox_tones;

struct MeterDeleter {
    void operator()(R128Meter* m) const { R128Meter::Destroy(m); }
};
using MeterPtr = std::unique_ptr<R128Meter, MeterDeleter>;

// Every sample, as the writer hands them over: channel 0 then 1, +-32768 scale.
void add_all(R128Meter* m, const std::vector<float>& interleaved, float rate, size_t from = 0,
             size_t to = SIZE_MAX) {
    to = std::min(to, interleaved.size());
    for (size_t i = from; i < to; ++i)
        m->AddSample(rate, static_cast<int32_t>(i & 1), interleaved[i] * 32768.0f);
}

class R128Signals : public ::testing::TestWithParam<MeterCase> {};

TEST_P(R128Signals, GatedLoudnessAndGainMatchExpectedAndLibebur128) {
    const SignalCase& c = signal_cases()[GetParam().signal];
    const int rate = GetParam().rate;
    const std::vector<float> x = sox_tones(c.segments, rate);
    ASSERT_FALSE(x.empty()) << "sox failed";

    MeterPtr m(R128Meter::Create());
    ASSERT_TRUE(m);
    add_all(m.get(), x, static_cast<float>(rate));
    const double ours = m->GatedLoudness();
    const double reference = reference_loudness(x, rate);
    EXPECT_NEAR(ours, c.expected, 0.1) << "libebur128: " << reference;
    EXPECT_NEAR(ours, reference, 0.1);

    // The gain search lands on the gain that moves the measured loudness to
    // the target, for a lower and a higher target.
    for (const float target : {-23.0f, -16.0f}) {
        const float g = m->FindGain(target);
        EXPECT_NEAR(20.0 * std::log10(g), target - ours, 0.01) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(Tech3341, R128Signals, ::testing::ValuesIn(all_meter_cases()),
                         [](const auto& info) { return kvtest::meter_case_name(info.param); });

TEST(R128Meter, BlocksEvery100MillisecondsOnceTheRingsAreFull) {
    MeterPtr m(R128Meter::Create());
    ASSERT_TRUE(m);
    const std::vector<float> x = sox_tones({{-23, 0.5}}, 48000);
    ASSERT_EQ(x.size(), 48000u);
    add_all(m.get(), x, 48000.0f, 0, 2 * 19199);
    EXPECT_EQ(m->BlockCount(), 0);
    add_all(m.get(), x, 48000.0f, 2 * 19199, 2 * 19200);  // 400 ms
    EXPECT_EQ(m->BlockCount(), 1);
    add_all(m.get(), x, 48000.0f, 2 * 19200);  // to 500 ms
    EXPECT_EQ(m->BlockCount(), 2);

    // The block value sits in bin 2 v: -23 LUFS is v = 10^((-23 + 87.99615) / 20).
    const double v = std::pow(10.0, (-23.0 + kR128LufsOffset) / 20.0);
    const int32_t bin = static_cast<int32_t>(2.0 * v);
    EXPECT_EQ(m->BinCount(bin) + m->BinCount(bin + 1) + m->BinCount(bin - 1), 2);
}

TEST(R128Meter, TheLeftChannelAloneCountsNoBlock) {
    MeterPtr m(R128Meter::Create());
    ASSERT_TRUE(m);
    for (int i = 0; i < 48000; ++i) m->AddSample(48000.0f, 0, 1000.0f);
    EXPECT_EQ(m->BlockCount(), 0);
}

TEST(R128Meter, SilenceDrivesTheGainToItsLimit) {
    MeterPtr m(R128Meter::Create());
    ASSERT_TRUE(m);
    add_all(m.get(), std::vector<float>(2 * 44100, 0.0f), 44100.0f);
    EXPECT_GT(m->BlockCount(), 0);
    EXPECT_EQ(m->BinCount(0), m->BlockCount());
    EXPECT_EQ(m->GatedLoudness(), -INFINITY);
    EXPECT_EQ(m->FindGain(-23.0f), 8.0f - std::ldexp(1.0f, -22));  // 4 + 2 + 1 + ... + 2^-22
}

// The relative gate of the search is tested alone: blocks below the absolute
// gate still count when no block passes the absolute gate.
TEST(R128Meter, BlocksBelowTheAbsoluteGateCountWhenNothingPassesIt) {
    MeterPtr m(R128Meter::Create());
    ASSERT_TRUE(m);
    add_all(m.get(), sox_tones({{-75, 2}}, 48000), 48000.0f);
    EXPECT_NEAR(m->GatedLoudness(), -75.0, 0.5);
}

TEST(R128Meter, ResetStartsAFreshMeasurement) {
    MeterPtr m(R128Meter::Create());
    ASSERT_TRUE(m);
    add_all(m.get(), sox_tones({{-20, 2}}, 44100), 44100.0f);
    EXPECT_NEAR(m->GatedLoudness(), -20.0, 0.1);
    m->Reset();
    EXPECT_EQ(m->BlockCount(), 0);
    EXPECT_EQ(m->GatedLoudness(), -INFINITY);
    // Another rate after the reset: the converters are set up again.
    const std::vector<float> x = sox_tones({{-33, 2}}, 32000);
    add_all(m.get(), x, 32000.0f);
    EXPECT_NEAR(m->GatedLoudness(), -33.0, 0.1);
    EXPECT_NEAR(m->GatedLoudness(), reference_loudness(x, 32000), 0.1);
}

// The converters' sinc table is built once per process and mirrored: every entry,
// in every store it is copied to, must be the one the formula gives.
TEST(LoudnessSincTable, EveryEntryIsTheFormulasInEveryStore) {
    for (int round = 0; round < 2; ++round) {
        std::vector<float> store(kLoudnessStoreFloats, -7.0f);
        loudness_store_build_sinc(store.data());
        const float* center = store.data() + kLoudnessWindowFloats + kLoudnessSincHalf;
        int64_t wrong = 0;
        for (int32_t i = -kLoudnessSincHalf; i < kLoudnessSincHalf; ++i) {
            const double x = 3.14159265358979323846 * (static_cast<double>(i) / 256.0);
            const float want = i == 0 ? 1.0f : static_cast<float>(std::sin(x) / x);
            if (std::memcmp(&center[i], &want, sizeof want) != 0) ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "round " << round;
        // The window part before the table is left as it was.
        EXPECT_EQ(store[0], -7.0f);
        EXPECT_EQ(store[kLoudnessWindowFloats - 1], -7.0f);
    }
}

}  // namespace
