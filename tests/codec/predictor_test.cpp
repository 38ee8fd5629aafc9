// The four predictor variants and the adaptive pre-filter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codec/predictor_lpc.h"
#include "codec/prefilter_adaptive.h"

namespace nimbrel {
namespace {

template <LpcVariant V>
struct Channel {
    Channel() {
        predictor->Init();
        clear_history(*history);
    }
    std::unique_ptr<LpcPredictor<V>> predictor = std::make_unique<LpcPredictor<V>>();
    std::unique_ptr<SampleHistory<V>> history = std::make_unique<SampleHistory<V>>();
};

template <typename C>
class PredictorVariants : public ::testing::Test {};
template <LpcVariant V>
struct Tag {
    static constexpr LpcVariant kVariant = V;
};
using Variants = ::testing::Types<Tag<LpcVariant::kDoubleLong>, Tag<LpcVariant::kDoubleShort>,
                                  Tag<LpcVariant::kFloatLong>, Tag<LpcVariant::kFloatShort>>;
TYPED_TEST_SUITE(PredictorVariants, Variants);

TYPED_TEST(PredictorVariants, ZeroHistoryPredictsZero) {
    Channel<TypeParam::kVariant> c;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(c.predictor->Predict(*c.history), 0) << i;
        c.history->Push(0);
    }
    for (int i = 0; i < LpcTraits<TypeParam::kVariant>::kOrder; ++i) EXPECT_EQ(c.predictor->coefficients()[i], 0);
}

// Fed its own input, each variant predicts two tones in faint noise closely: a
// wrong lag, window place or coefficient sign shows as a large error. (The
// noise keeps the float variants' recursion well conditioned, as real
// programme material does.)
TYPED_TEST(PredictorVariants, PredictsASteadySignal) {
    Channel<TypeParam::kVariant> c;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 0.001);
    double error = 0;
    int counted = 0;
    for (int i = 0; i < 3000; ++i) {
        const double x = 0.4 * std::sin(0.11 * i) + 0.2 * std::sin(0.37 * i + 1.0) + noise(rng);
        const double p = c.predictor->Predict(*c.history);
        if (i >= 1000) {
            error += (p - x) * (p - x);
            ++counted;
        }
        c.history->Push(static_cast<typename LpcTraits<TypeParam::kVariant>::Sample>(x));
    }
    EXPECT_LT(std::sqrt(error / counted), 0.015);
}

TEST(Predictor, LongSnapshotBytesAndReload) {
    Channel<LpcVariant::kDoubleLong> d;
    const double values[16] = {1.0, -1.0, 0.0, 0.5, 2.0, -2.0, 0.25, -0.25, 1e-9, std::nan(""), 0.9, -0.9, 0, 0, 0, 0.1};
    for (double v : values) d.history->Push(v);
    uint8_t bytes[16];
    d.predictor->Snapshot(*d.history, bytes);
    const uint8_t expected[16] = {255, 0, 128, 192, 255, 0, 160, 96, 128, 0, 243, 13, 128, 128, 128, 141};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[i], expected[i]) << i;
        EXPECT_EQ(d.history->ring[i], (bytes[i] - 128) / 128.0) << i;
    }
    EXPECT_EQ(d.history->ring[0], 127.0 / 128);
    EXPECT_EQ(d.history->pushCount, 16u);
    EXPECT_EQ(d.history->writeIndex, 16u);

    // Float: the 12 newest samples; the last two predictions become the two
    // newest reloaded samples.
    Channel<LpcVariant::kFloatLong> f;
    for (int i = 0; i < 30; ++i) f.history->Push(static_cast<float>(i) / 32.0f - 0.5f);
    uint8_t fb[12];
    f.predictor->Snapshot(*f.history, fb);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(fb[i], static_cast<uint8_t>((18 + i) / 32.0f * 128 - 64 + 128.5f)) << i;
    EXPECT_EQ(f.history->prevPrediction, f.history->ring[11]);
    EXPECT_EQ(f.history->prevPrediction2, f.history->ring[10]);
    EXPECT_EQ(f.history->pushCount, 12u);
    EXPECT_EQ(f.history->recompute, 0);
}

TEST(Predictor, ShortClearKeepsTheFloatPredictions) {
    Channel<LpcVariant::kFloatShort> f;
    f.history->Push(0.5f);
    f.history->prevPrediction = 0.25f;
    f.history->prevPrediction2 = 0.125f;
    f.predictor->ClearShort(*f.history);
    EXPECT_EQ(f.history->pushCount, 4u);
    EXPECT_EQ(f.history->ring[0], 0.0f);
    EXPECT_EQ(f.history->prevPrediction, 0.25f);
    EXPECT_EQ(f.history->prevPrediction2, 0.125f);
    Channel<LpcVariant::kDoubleShort> d;
    d.history->Push(0.5);
    d.predictor->ClearShort(*d.history);
    EXPECT_EQ(d.history->pushCount, 6u);
    EXPECT_EQ(d.predictor->Predict(*d.history), 0.0);
}

TEST(Predictor, FloatLimitOfLargeSums) {
    const struct { float p, prev, prev2, expected; } cases[] = {
        {4.0f, 1.0f, 0.5f, 1.0f},   // extrapolation 1.5 larger than 1.0: the last prediction
        {4.0f, 1.0f, 1.5f, 0.5f},   // extrapolation 0.5
        {4.0f, 1.0f, 2.5f, 0.0f},   // extrapolation -0.5 changes sign
        {2.9f, 1.0f, 0.5f, 1.5f},   // not beyond 3: only the clamp
        {-2.0f, 0.0f, 0.0f, -1.5f},
        {std::nanf(""), 0.0f, 0.0f, -1.5f},
    };
    for (const auto& c : cases) {
        SampleHistory<LpcVariant::kFloatLong> h{};
        h.prevPrediction = c.prev;
        h.prevPrediction2 = c.prev2;
        EXPECT_EQ(LpcPredictor<LpcVariant::kFloatLong>::LimitPrediction(c.p, h), c.expected) << c.p;
        EXPECT_EQ(h.prevPrediction, c.expected);
        EXPECT_EQ(h.prevPrediction2, c.prev);
    }
    SampleHistory<LpcVariant::kDoubleLong> d{};
    EXPECT_EQ(LpcPredictor<LpcVariant::kDoubleLong>::LimitPrediction(4.0, d), 1.5);
    EXPECT_EQ(LpcPredictor<LpcVariant::kDoubleLong>::LimitPrediction(std::nan(""), d), -1.5);
}

// The float long variant follows its interior sums from sample to sample; the
// coefficients must stay those of a fresh computation over the same window
// (float rounding apart).
TEST(Predictor, FloatInteriorCacheFollowsTheWindow) {
    Channel<LpcVariant::kFloatLong> cached;
    Channel<LpcVariant::kFloatLong> fresh;
    double worst = 0;
    for (int i = 0; i < 2000; ++i) {
        const float x = static_cast<float>(0.3 * std::sin(0.05 * i) + 0.1 * std::sin(0.9 * i) + 0.01 * std::cos(2.1 * i));
        fresh.history->recompute = 1;
        const float a = cached.predictor->Predict(*cached.history);
        const float b = fresh.predictor->Predict(*fresh.history);
        if (i > 320) worst = std::max(worst, static_cast<double>(std::fabs(a - b)));
        cached.history->Push(x);
        fresh.history->Push(x);
    }
    EXPECT_LT(worst, 1e-3);
    EXPECT_GT(worst, 0.0);  // the two paths are distinct computations
}

TEST(Prefilter, RepairsItsStateEvenWithoutSamples) {
    PrefilterState st{};
    st.u = 5e27f;
    st.F = std::nanf("");
    st.h[1] = -4e27;
    st.yb[2] = -3.95e27;
    st.g[0] = 1e300;
    nimbrel_adaptive_filter(&st, nullptr, 0);
    EXPECT_EQ(st.u, 0.0f);
    EXPECT_EQ(st.F, 0.0f);
    EXPECT_EQ(st.h[1], 0.0);
    EXPECT_EQ(st.g[0], 0.0);
    EXPECT_EQ(st.yb[2], -3.9e27);
}

TEST(Prefilter, SilenceDecaysTheLevels) {
    PrefilterState st{};
    st.u = 0.5f;
    st.d = 0.25f;
    std::vector<float> x(10, 0.0f);
    nimbrel_adaptive_filter(&st, x.data(), 1);
    EXPECT_EQ(st.u, 0.99f * 0.5f);
    EXPECT_EQ(st.d, 0.99f * 0.25f);
    nimbrel_adaptive_filter(&st, x.data() + 1, 9);
    EXPECT_NEAR(st.u, 0.5 * std::pow(0.99, 10), 1e-6);
    for (float v : x) EXPECT_EQ(v, 0.0f);
}

// Low tones pass untouched (the smoother follows at coefficient 1); a tone near
// the top of the band, whose high-pass level outgrows the band-pass level, is
// softened.
TEST(Prefilter, FollowsLowTonesAndSoftensHighOnes) {
    auto run = [](double w, double* max_diff) {
        PrefilterState st{};
        std::vector<float> x(8000);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(w * i));
        std::vector<float> y = x;
        nimbrel_adaptive_filter(&st, y.data(), y.size());
        double in = 0, out = 0;
        *max_diff = 0;
        for (size_t i = 4000; i < x.size(); ++i) {
            in += x[i] * x[i];
            out += y[i] * y[i];
            *max_diff = std::max(*max_diff, static_cast<double>(std::fabs(x[i] - y[i])));
        }
        return std::sqrt(out / in);
    };
    double diff = 0;
    EXPECT_NEAR(run(2 * M_PI * 1000 / 38400, &diff), 1.0, 1e-6);
    EXPECT_LT(diff, 1e-6);
    EXPECT_LT(run(2 * M_PI * 17000 / 38400, &diff), 0.9);
}

}  // namespace
}  // namespace nimbrel
