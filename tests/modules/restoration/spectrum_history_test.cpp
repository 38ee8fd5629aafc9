// Level rows of a spectrum and the spectrum history ring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/sorted_level_stats.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/simd4.h"

namespace {

// A spectrum of bins 0 .. last with bin k = (re, im) chosen so that |bin k|
// is k + 1 (a 3-4-5 shape) and the Nyquist moved up.
std::vector<float> ramp_spectrum(int32_t last) {
    std::vector<float> s(2 * last + 2 + 8, 0.0f);
    for (int32_t k = 0; k <= last; ++k) {
        s[2 * k] = 0.6f * static_cast<float>(k + 1);
        s[2 * k + 1] = (k == 0 || k == last) ? 0.0f : 0.8f * static_cast<float>(k + 1);
    }
    s[0] = 1.0f;
    s[2 * last] = static_cast<float>(last + 1);
    return s;
}

struct HistoryDeleter {
    void operator()(SpectrumHistory* h) const { delete h; }
};
using HistoryPtr = std::unique_ptr<SpectrumHistory, HistoryDeleter>;

// Both forms (four-lane and scalar) are run for every case.
class SortedLevel : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { set_optimised_path(GetParam()); }
    void TearDown() override { set_optimised_path(true); }
};

}  // namespace

// Rows by count: unreduced rows hold count + 1 magnitudes; reduced rows sums of
// g = count >> 9 bins, a trailing 0 and never the Nyquist bin.
TEST_P(SortedLevel, RowShapeByCount) {
    struct Case {
        int32_t count;
        int32_t stored;  // c
        int32_t group;   // bins per value (1: unreduced)
    };
    const Case cases[] = {{0, 0, 1}, {64, 64, 1}, {512, 512, 1}, {1024, 512, 2}, {2048, 512, 4}, {4096, 512, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<float> spec = ramp_spectrum(c.count);
        std::vector<float> row(kLevelRowFloats, -7.0f);
        const float peak = spectrum_sorted_level(nullptr, spec.data(), row.data(), c.count, 0, 2.0f);
        EXPECT_EQ(row[kLevelRowCountSlot], static_cast<float>(c.stored));
        double expected_peak = 0.0;
        for (int32_t i = 0; i < c.stored + (c.group == 1 ? 1 : 0); ++i) {
            double sum = 0.0;
            for (int32_t j = 0; j < c.group; ++j) sum += 2.0 * (i * c.group + j + 1);
            EXPECT_NEAR(row[i], sum, 1e-5 * sum) << i;
            expected_peak = std::max(expected_peak, sum);
        }
        if (c.group > 1) {
            EXPECT_EQ(row[c.stored], 0.0f);  // trailing 0, Nyquist left out
        }
        EXPECT_EQ(row[c.stored + 1], -7.0f);              // nothing written past the values
        EXPECT_NEAR(peak, expected_peak, 1e-5 * expected_peak);
    }
}

// Counts whose row would not fit the 528 floats are refused and nothing but
// the count slot is touched.
TEST_P(SortedLevel, CountsThatOverrunTheRowAreRejected) {
    const std::vector<float> spec = ramp_spectrum(4200);
    for (int32_t count : {-1, 513, 700, 1023, 1535, 1500, 2047, 3000}) {
        SCOPED_TRACE(count);
        std::vector<float> row(kLevelRowFloats + 64, -7.0f);
        EXPECT_EQ(spectrum_sorted_level(nullptr, spec.data(), row.data(), count, 1, 1.0f), 0.0f);
        EXPECT_EQ(row[0], -7.0f);
        EXPECT_EQ(row[kLevelRowCountSlot], -1.0f);
        EXPECT_EQ(row[kLevelRowFloats], -7.0f);
    }
    for (int32_t count : {-1, 513, 1024}) {
        std::vector<float> row(kLevelRowFloats, -7.0f);
        EXPECT_EQ(spectrum_sorted_level_b(spec.data(), spec.data(), row.data(), count, 0, 1.0f), 0.0f);
        EXPECT_EQ(row[0], -7.0f);
        EXPECT_EQ(row[kLevelRowCountSlot], -1.0f);
    }
}

TEST_P(SortedLevel, Power15OnlyOnUnreducedRows) {
    HistoryPtr history(new SpectrumHistory());
    history->power15 = 1;
    std::vector<float> spec(2 * 2048 + 2 + 8, 0.0f);
    spec[2 * 3] = 4.0f;  // |bin 3| = 4
    spec[2 * 5 + 1] = -4.0f;
    std::vector<float> row(kLevelRowFloats);
    EXPECT_FLOAT_EQ(spectrum_sorted_level(history.get(), spec.data(), row.data(), 64, 0, 1.0f), 8.0f);
    EXPECT_FLOAT_EQ(row[3], 8.0f);
    EXPECT_FLOAT_EQ(row[5], 8.0f);
    // Reduced: plain sums (bins 2-3 and 4-5).
    EXPECT_FLOAT_EQ(spectrum_sorted_level(history.get(), spec.data(), row.data(), 1024, 0, 1.0f), 4.0f);
    EXPECT_FLOAT_EQ(row[1], 4.0f);
    EXPECT_FLOAT_EQ(row[2], 4.0f);
    // Scale before the power: (2 * 4)^1.5.
    spectrum_sorted_level(history.get(), spec.data(), row.data(), 64, 0, 2.0f);
    EXPECT_NEAR(row[3], std::pow(8.0, 1.5), 1e-4);
}

// Sorted rows descend, start with the peak and (reduced) end with the 0; values
// that are not numbers neither become the peak nor break the sort.
TEST_P(SortedLevel, SortedRowsAndNotANumber) {
    const std::vector<float> spec = ramp_spectrum(2048);
    std::vector<float> row(kLevelRowFloats);
    const float peak = spectrum_sorted_level(nullptr, spec.data(), row.data(), 2048, 1, 1.0f);
    EXPECT_EQ(row[0], peak);
    EXPECT_EQ(row[512], 0.0f);
    for (int32_t i = 1; i <= 512; ++i) ASSERT_GE(row[i - 1], row[i]);

    std::vector<float> bad = ramp_spectrum(512);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t k = 0; k <= 512; k += 3) bad[2 * k] = nan;
    const float p = spectrum_sorted_level(nullptr, bad.data(), row.data(), 512, 1, 1.0f);
    EXPECT_TRUE(std::isfinite(p));
    EXPECT_FLOAT_EQ(p, 513.0f);  // bin 512 (not a multiple of 3)
    int32_t nans = 0;
    for (int32_t i = 0; i <= 512; ++i) nans += std::isnan(row[i]) ? 1 : 0;
    EXPECT_EQ(nans, 171);
    for (int32_t i = 0; i < 513 - nans; ++i) ASSERT_FALSE(std::isnan(row[i])) << i;  // NaNs last
    EXPECT_EQ(row[0], p);
}

TEST_P(SortedLevel, SumOfTwoSpectraAndSilence) {
    const std::vector<float> spec = ramp_spectrum(512);
    std::vector<float> neg(spec.size());
    for (size_t i = 0; i < spec.size(); ++i) neg[i] = -spec[i];
    std::vector<float> row(kLevelRowFloats, -7.0f);
    EXPECT_EQ(spectrum_sorted_level_b(spec.data(), neg.data(), row.data(), 512, 1, 1.0f), 0.0f);
    for (int32_t i = 0; i <= 512; ++i) ASSERT_EQ(row[i], 0.0f);
    EXPECT_EQ(row[kLevelRowCountSlot], 512.0f);
    // The sum of a spectrum with itself is twice its magnitudes.
    const float peak = spectrum_sorted_level_b(spec.data(), spec.data(), row.data(), 100, 0, 0.5f);
    for (int32_t i = 0; i <= 100; ++i) ASSERT_NEAR(row[i], i + 1, 1e-4);
    EXPECT_NEAR(peak, 101.0f, 1e-4);
    std::vector<float> zeros(2 * 4096 + 2, 0.0f);
    EXPECT_EQ(spectrum_sorted_level(nullptr, zeros.data(), row.data(), 2048, 1, 1.0f), 0.0f);
    for (int32_t i = 0; i <= 512; ++i) ASSERT_EQ(row[i], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Forms, SortedLevel, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FourLane" : "Scalar"; });

class SpectrumHistoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }
};

// 513 adds bring the ring index back to its value after the first add; every
// add records the previous index; a silent block gives zeros and a 0 peak.
TEST_F(SpectrumHistoryTest, RingIndexWrapsAfter512Adds) {
    HistoryPtr history(new SpectrumHistory());
    BlockFormat format;
    format.length = 128;
    format.overlap = 0;
    format.log2_size = 7;
    std::vector<float> samples(128, 0.0f), spectrum(130, 1.0f);
    history->input_rows[0][1][5] = 3.0f;
    EXPECT_EQ(history->AddBlock(&format, spectrum.data(), nullptr, samples.data(), 64), 0.0f);
    const int32_t first = history->ring_index;
    EXPECT_EQ(history->previous_index, 0);
    EXPECT_EQ(history->input_rows[0][first][5], 0.0f);
    EXPECT_EQ(history->input_rows[0][first][527], 64.0f);
    for (int32_t i = 1; i < 513; ++i) {
        const int32_t before = history->ring_index;
        history->AddBlock(&format, spectrum.data(), nullptr, samples.data(), 64);
        ASSERT_EQ(history->previous_index, before);
        ASSERT_GE(history->ring_index, 0);
        ASSERT_LT(history->ring_index, SpectrumHistory::kEntries);
    }
    EXPECT_EQ(history->ring_index, first);
}

// A sine on bin 8 of a 128-point block (no window record: transformed as it
// is) with power15: the stored values are the magnitudes to the power 1.5 and
// the peak is the largest of them. The magnitudes are checked against a DFT in
// double.
TEST_F(SpectrumHistoryTest, AddBlockStoresPoweredMagnitudes) {
    HistoryPtr history(new SpectrumHistory());
    history->power15 = 1;
    BlockFormat format;
    format.length = 128;
    format.overlap = 0;
    format.log2_size = 7;
    std::vector<float> samples(128), spectrum(130);
    for (int32_t i = 0; i < 128; ++i) samples[i] = 100.0f * std::sin(2.0 * M_PI * 8.0 * i / 128.0) + 3.0f;
    const float peak = history->AddBlock(&format, spectrum.data(), nullptr, samples.data(), 64);
    const float* row = history->input_rows[0][history->ring_index];
    float largest = 0.0f;
    for (int32_t k = 0; k <= 64; ++k) {
        double re = 0.0, im = 0.0;
        for (int32_t i = 0; i < 128; ++i) {
            re += samples[i] * std::cos(2.0 * M_PI * k * i / 128.0);
            im -= samples[i] * std::sin(2.0 * M_PI * k * i / 128.0);
        }
        const double mag = std::hypot(re, im);
        EXPECT_NEAR(row[k], std::pow(mag, 1.5), 0.02 + 1e-4 * std::pow(mag, 1.5)) << k;
        largest = std::max(largest, row[k]);
    }
    EXPECT_EQ(peak, largest);
    EXPECT_EQ(history->peaks[0][history->ring_index], peak);
    EXPECT_NEAR(peak, std::pow(6400.0, 1.5), 2.0);

    history->Reset();
    EXPECT_EQ(history->power15, 0);
    EXPECT_EQ(history->ring_index, 0);
    EXPECT_EQ(history->peaks[0][1], 0.0f);
}
