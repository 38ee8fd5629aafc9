// ResponseCurve: the 256-point curve, the per-bin tables and their caches.
//
// The filter-like peaking band is checked against the analog peaking
// equaliser of the same gain and quality factor (computed here in double
// precision), which it follows closely for moderate gains.
#include "dsp/filters/response_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace {

// Frequency of axis point p.
double point_frequency(double p) { return 10.0 * std::pow(2400.0, p / 256.0); }

// Analog peaking equaliser: (s^2 + s A / Q + 1) / (s^2 + s / (A Q) + 1), A = 10^(g / 40).
double analog_peak_db(double f0, double gain_db, double q, double f) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const std::complex<double> s(0.0, f / f0);
    const std::complex<double> h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
    return 20.0 * std::log10(std::abs(h));
}

// A curve with its defaults and the computation switched on.
struct Curve {
    ResponseCurve rc;
    Curve() { rc.params->enabled = 1; }
    CurveParams& p() { return *rc.params; }
};

constexpr float kSentinel = -12345.0f;

}  // namespace

TEST(ResponseCurve, GainsWithinThresholdGiveZeroCurveAndTable) {
    Curve c;
    for (int b = 0; b < kCurveBands; b++) {
        c.p().gain[b] = (b % 2 ? -0.015f : 0.015f);
        c.p().freq[b] = 100.0f * static_cast<float>(b + 1);
    }
    c.p().gain[5] = 0.01f;
    std::vector<float> table(2049, kSentinel);
    ASSERT_EQ(c.rc.Update(4096, table.data(), 3, 0, 48000.0f), 1);
    for (int j = 0; j < kCurvePoints; j++) ASSERT_EQ(c.rc.curve[j], 0.0f) << j;
    for (float v : table) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(c.rc.version, 1u);
}

// A curve that goes flat again (its one band set to 0 dB) fills +0.0 in every
// bin of every size, the clamp floor where it lies above, and the last entry
// like the one before it.
TEST(ResponseCurve, FlatAgainCurveFillsZeroOrTheClampFloor) {
    struct Case {
        int32_t n;
        int32_t clamp;
        float floor;
        float expect;
    };
    const Case cases[] = {{4096, 0, 0.0f, 0.0f}, {2, 0, 0.0f, 0.0f}, {1, 0, 0.0f, 0.0f},
                          {512, 1, 1.5f, 1.5f},  {512, 1, -3.0f, 0.0f}};
    for (const Case& k : cases) {
        Curve c;
        c.p().gain[4] = 6.0f;
        c.p().freq[4] = 2000.0f;
        const int32_t count = k.n < 2 ? 1 : k.n / 2;
        std::vector<float> table(count + 2, kSentinel);
        ASSERT_EQ(c.rc.UpdateC(k.n, table.data(), k.clamp, 2, 0, 44100.0f), 1);
        c.p().gain[4] = 0.0f;
        c.rc.clamp_floor = k.floor;
        ASSERT_EQ(c.rc.UpdateC(k.n, table.data(), k.clamp, 2, 0, 44100.0f), 1) << k.n;
        for (int32_t i = 0; i <= count; i++) {
            ASSERT_EQ(table[i], k.expect) << k.n << " " << i;
            ASSERT_FALSE(std::signbit(table[i])) << k.n << " " << i;
        }
        EXPECT_EQ(table[count + 1], kSentinel) << k.n;
    }
}

TEST(ResponseCurve, FilterPeakMatchesAnalogPeakingEqualiser) {
    struct Case {
        float gain, width, freq;
        double tolerance;
    };
    const Case cases[] = {
        {6.0f, 1.0f, 1000.0f, 0.1},  {-6.0f, 1.0f, 1000.0f, 0.1}, {6.0f, 0.7f, 300.0f, 0.15},
        {3.0f, 1.0f, 2500.0f, 0.15}, {-1.0f, 2.0f, 800.0f, 0.1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "gain " << k.gain << " width " << k.width);
        Curve c;
        c.p().gain[4] = k.gain;
        c.p().freq[4] = k.freq;
        c.p().width[4] = k.width;
        ASSERT_TRUE(c.rc.CheckParams());
        for (int j = 0; j < kCurvePoints; j++) {
            ASSERT_NEAR(c.rc.curve[j], analog_peak_db(k.freq, k.gain, k.width, point_frequency(j)), k.tolerance)
                << "point " << j;
        }
    }
}

TEST(ResponseCurve, SixDbAtOneKilohertzPeaksNearPoint151) {
    Curve c;
    c.p().gain[0] = 6.0f;
    c.p().freq[0] = 1000.0f;
    c.p().width[0] = 1.0f;
    c.rc.CheckParams();
    const double o = 256.0 + 32.89125 * std::log(1000.0 / 24000.0);
    ASSERT_NEAR(o, 151.47, 0.01);
    EXPECT_NEAR(c.rc.curve[151], 6.0f, 0.02f);
    EXPECT_NEAR(c.rc.curve[152], 6.0f, 0.02f);
    for (int j = 0; j < kCurvePoints; j++) EXPECT_LE(c.rc.curve[j], 6.0f + 1e-5f);
    EXPECT_LT(std::fabs(c.rc.curve[0]), 0.01f);
    EXPECT_LT(std::fabs(c.rc.curve[255]), 0.02f);
}

TEST(ResponseCurve, ShelvesAreFlatOnTheirOuterSide) {
    struct Case {
        int band;
        float freq;
    };
    for (const Case& k : {Case{10, 200.0f}, Case{11, 4000.0f}, Case{12, 200.0f}}) {
        SCOPED_TRACE(k.band);
        Curve c;
        c.p().gain[k.band] = -9.0f;
        c.p().freq[k.band] = k.freq;
        c.p().width[k.band] = 0.7f;
        c.p().extra = 0.7f * 6.0f;
        c.rc.CheckParams();
        const double o = 256.0 + 32.89125 * std::log(k.freq / 24000.0);
        const bool low = k.band != 11;
        for (int j = 0; j < kCurvePoints; j++) {
            const bool flat = low ? j < o : j > o;
            if (flat) {
                ASSERT_NEAR(c.rc.curve[j], -9.0f, 1e-4f) << j;
            }
        }
        // The far side returns to 0 dB.
        EXPECT_NEAR(c.rc.curve[low ? 255 : 0], 0.0f, 0.05f);
    }
}

TEST(ResponseCurve, BellModeShapesAndIgnoresBand12) {
    Curve c;
    c.p().mode = 1;
    // Centre of band 2 exactly on point 100.
    const float f = static_cast<float>(24000.0 * std::exp((100.0 - 256.0) / 32.89125));
    c.p().gain[2] = 8.0f;
    c.p().freq[2] = f;
    c.p().width[2] = 2.0f;
    c.p().gain[12] = 10.0f;
    c.p().freq[12] = 100.0f;
    c.rc.CheckParams();
    EXPECT_NEAR(c.rc.curve[100], 8.0f, 1e-3f);
    // s = 3 / (71.3638 / 2) dB per point: the bell ends |g| / s (about 95) points away.
    const float s = 3.0f / (71.3638f / 2.0f);
    const int reach = static_cast<int>(8.0f / s) + 1;
    for (int j = 0; j < kCurvePoints; j++) {
        if (std::abs(j - 100) > reach) {
            ASSERT_EQ(c.rc.curve[j], 0.0f) << j;
        }
        if (j > 0 && j <= 100) {
            ASSERT_GE(c.rc.curve[j], c.rc.curve[j - 1]) << j;
        }
    }

    // Band 12 alone: nothing in bell mode, a shelf in filter-like mode.
    Curve only12;
    only12.p().mode = 1;
    only12.p().gain[12] = 10.0f;
    only12.p().freq[12] = 100.0f;
    only12.rc.CheckParams();
    for (int j = 0; j < kCurvePoints; j++) ASSERT_EQ(only12.rc.curve[j], 0.0f) << j;
    only12.p().mode = 0;
    only12.rc.CheckParams();
    EXPECT_NEAR(only12.rc.curve[0], 10.0f, 1e-4f);
}

TEST(ResponseCurve, TableFollowsTheCurveAtBinFrequencies) {
    Curve c;
    c.p().gain[0] = 6.0f;
    c.p().freq[0] = 1000.0f;
    c.p().width[0] = 1.0f;
    const float rate = 48000.0f;
    const int n = 4096;
    std::vector<float> table(n / 2 + 1, kSentinel);
    ASSERT_EQ(c.rc.Update(n, table.data(), 0, 0, rate), 1);
    for (int i = 2; i <= n / 2; i++) {
        const double f = std::min(i * static_cast<double>(rate) / n, 24000.0);
        ASSERT_NEAR(table[i], analog_peak_db(1000.0, 6.0, 1.0, f), 0.1) << "bin " << i;
    }
    EXPECT_EQ(table[n / 2], table[n / 2 - 1]);
}

TEST(ResponseCurve, SlotCacheSkipsUnchangedTables) {
    Curve c;
    c.p().gain[3] = 4.0f;
    c.p().freq[3] = 500.0f;
    std::vector<float> a(513), b(513);
    ASSERT_EQ(c.rc.Update(1024, a.data(), 7, 0, 44100.0f), 1);
    const uint32_t version = c.rc.version;

    // Unchanged: 0 and the table is not written.
    std::fill(b.begin(), b.end(), kSentinel);
    EXPECT_EQ(c.rc.Update(1024, b.data(), 7, 0, 44100.0f), 0);
    EXPECT_EQ(b[0], kSentinel);
    EXPECT_EQ(c.rc.Update(1024, b.data(), 7, 2, 44100.0f), 0);  // only bit 0 forces
    EXPECT_EQ(b[0], kSentinel);

    // Forced: rewritten with the same values.
    EXPECT_EQ(c.rc.Update(1024, b.data(), 7, 1, 44100.0f), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c.rc.version, version);

    // A new size, a new rate or another slot refill.
    std::vector<float> big(1025);
    EXPECT_EQ(c.rc.Update(2048, big.data(), 7, 0, 44100.0f), 1);
    EXPECT_EQ(c.rc.Update(2048, big.data(), 7, 0, 48000.0f), 1);
    EXPECT_EQ(c.rc.Update(2048, big.data(), 8, 0, 48000.0f), 1);
    EXPECT_EQ(c.rc.Update(2048, big.data(), 8, 0, 48000.0f), 0);

    // A changed parameter recomputes the curve once and refills every slot.
    c.p().width[3] = 2.0f;
    EXPECT_EQ(c.rc.Update(2048, big.data(), 7, 0, 48000.0f), 1);
    EXPECT_EQ(c.rc.version, version + 1);
    EXPECT_EQ(c.rc.Update(2048, big.data(), 8, 0, 48000.0f), 1);
    EXPECT_EQ(c.rc.version, version + 1);
    EXPECT_EQ(c.rc.Update(2048, big.data(), 8, 0, 48000.0f), 0);
}

TEST(ResponseCurve, ChangedExtraKeyRefillsEverySlot) {
    Curve c;
    c.p().gain[1] = -3.0f;
    c.p().freq[1] = 3000.0f;
    std::vector<float> t(1025);
    const int slots[] = {0, 42, 113, 204};
    for (int s : slots) ASSERT_EQ(c.rc.Update(2048, t.data(), s, 0, 32000.0f), 1);
    for (int s : slots) ASSERT_EQ(c.rc.Update(2048, t.data(), s, 0, 32000.0f), 0);
    c.rc.extra_key = 2.5f;
    for (int s : slots) EXPECT_EQ(c.rc.Update(2048, t.data(), s, 0, 32000.0f), 1) << s;
    for (int s : slots) EXPECT_EQ(c.rc.Update(2048, t.data(), s, 0, 32000.0f), 0) << s;
}

TEST(ResponseCurve, DisabledCurveKeepsItsValues) {
    Curve c;
    c.p().gain[0] = 5.0f;
    c.p().freq[0] = 700.0f;
    c.rc.CheckParams();
    const float before = c.rc.curve[140];
    const uint32_t version = c.rc.version;

    c.p().enabled = 0;
    c.p().gain[0] = -5.0f;
    EXPECT_TRUE(c.rc.CheckParams());   // the switch itself is a change
    EXPECT_FALSE(c.rc.CheckParams());  // other values do not count while off
    EXPECT_EQ(c.rc.curve[140], before);
    EXPECT_EQ(c.rc.version, version);

    c.p().enabled = 1;
    EXPECT_TRUE(c.rc.CheckParams());
    EXPECT_EQ(c.rc.version, version + 1);
    EXPECT_LT(c.rc.curve[140], -4.0f);

    // A NaN parameter never compares equal, so every check recomputes.
    c.p().width[6] = std::nanf("");
    EXPECT_TRUE(c.rc.CheckParams());
    EXPECT_TRUE(c.rc.CheckParams());
}

TEST(ResponseCurve, NeighbouringBinsStayWithinSlopeLimit) {
    // Steep, deep features at low frequencies, where a bin spans many curve points.
    Curve c;
    c.p().mode = 1;
    c.p().gain[0] = 20.0f;
    c.p().freq[0] = 40.0f;
    c.p().width[0] = 30.0f;
    c.p().gain[1] = -20.0f;
    c.p().freq[1] = 60.0f;
    c.p().width[1] = 30.0f;
    c.p().gain[11] = 15.0f;
    c.p().freq[11] = 300.0f;
    c.p().width[11] = 30.0f;
    const int n = 16384;
    std::vector<float> limited(n / 2 + 1), raw(n / 2 + 1);
    ASSERT_EQ(c.rc.Update(n, limited.data(), 1, 0, 44100.0f), 1);
    c.rc.clamp_floor = -5.0f;
    ASSERT_EQ(c.rc.UpdateC(n, raw.data(), 1, 2, 0, 44100.0f), 1);

    float largest_raw_step = 0.0f;
    float largest_step = 0.0f;
    for (int i = 1; i <= n / 2; i++) {
        ASSERT_LE(std::fabs(limited[i] - limited[i - 1]), 1.8125f + 1e-4f) << i;
        largest_step = std::max(largest_step, std::fabs(limited[i] - limited[i - 1]));
        largest_raw_step = std::max(largest_raw_step, std::fabs(raw[i] - raw[i - 1]));
        ASSERT_GE(raw[i], -5.0f);
    }
    EXPECT_GT(largest_raw_step, 3.0f);  // the case needs the limit
    EXPECT_NEAR(largest_step, 1.8125f, 1e-3f);

    // At N = 4,096 the limit is 2 dB.
    std::vector<float> small(2049);
    ASSERT_EQ(c.rc.Update(4096, small.data(), 3, 0, 44100.0f), 1);
    float largest = 0.0f;
    for (int i = 1; i <= 2048; i++) largest = std::max(largest, std::fabs(small[i] - small[i - 1]));
    EXPECT_LE(largest, 2.0f + 1e-4f);
    EXPECT_GT(largest, 1.8125f + 1e-3f);
}

TEST(ResponseCurve, CombineShowsNarrowPeaksAndDips) {
    // A bell narrower than a bin, centred on axis point 210 and on bin 8 of a
    // 64-point transform (rate 8 f, about 47.6 kHz).
    const float f = static_cast<float>(24000.0 * std::exp((210.0 - 256.0) / 32.89125));
    const float rate = 8.0f * f;
    auto bin8 = [&](float gain, int32_t combine) {
        Curve c;
        c.p().mode = 1;
        c.p().gain[0] = gain;
        c.p().freq[0] = f;
        c.p().width[0] = 100.0f;
        c.rc.combine = combine;
        std::vector<float> t(33);
        c.rc.Update(64, t.data(), 0, 0, rate);
        return t[8];
    };
    const float average = bin8(12.0f, -2);
    EXPECT_LT(average, 9.0f);
    EXPECT_NEAR(bin8(12.0f, 1), 12.0f, 0.3f);
    EXPECT_EQ(bin8(12.0f, -1), average);
    EXPECT_NEAR(bin8(-12.0f, -1), -12.0f, 0.3f);
    EXPECT_GT(bin8(-12.0f, -2), -9.0f);
}

TEST(ResponseCurve, UpdateBUsesSlot113AtSize16384) {
    Curve c;
    c.p().gain[2] = 2.0f;
    c.p().freq[2] = 150.0f;
    std::vector<float> t(8193, kSentinel);
    ASSERT_EQ(c.rc.UpdateB(t.data(), 48000.0f), 1);
    EXPECT_EQ(c.rc.slot_points[113], 16384);
    EXPECT_NE(t[8191], kSentinel);
    EXPECT_EQ(t[8192], t[8191]);
    EXPECT_EQ(c.rc.UpdateB(t.data(), 48000.0f), 0);
    EXPECT_EQ(c.rc.Update(16384, t.data(), 113, 0, 48000.0f), 0);
}

TEST(ResponseCurve, TinySizesAndZeroRate) {
    Curve c;
    c.p().gain[10] = 3.0f;
    c.p().freq[10] = 1000.0f;
    float out[2] = {kSentinel, kSentinel};
    ASSERT_EQ(c.rc.Update(1, out, 0, 0, 44100.0f), 1);
    // One bin spanning 0 to 22,050 Hz, weighted toward 0 Hz: between the shelf and 0 dB.
    EXPECT_GT(out[0], 0.0f);
    EXPECT_LT(out[0], 3.0f);
    EXPECT_EQ(out[1], out[0]);

    // Without a rate every bin takes curve[0].
    std::vector<float> t(17, kSentinel);
    ASSERT_EQ(c.rc.Update(32, t.data(), 1, 0, 0.0f), 1);
    for (float v : t) EXPECT_EQ(v, c.rc.curve[0]);
}

TEST(ResponseCurve, CopyReadsItsOwnParameters) {
    Curve c;
    c.p().gain[0] = 1.0f;
    ResponseCurve copy = c.rc;
    EXPECT_EQ(copy.params, &copy.own_params);
    EXPECT_EQ(copy.params->gain[0], 1.0f);
    CurveParams shared;
    c.rc.params = &shared;
    ResponseCurve second(c.rc);
    EXPECT_EQ(second.params, &shared);
}
