#include "modules/dynamics/band_split.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_split_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

enum class Shape { Plain, FlatResponse, Compensated, FlatTops, FlatTopsProtected, FlatTopsProtectedCompensated };

const char* shape_name(Shape s) {
    switch (s) {
        case Shape::Plain: return "plain";
        case Shape::FlatResponse: return "flat_response";
        case Shape::Compensated: return "compensated";
        case Shape::FlatTops: return "flat_tops";
        case Shape::FlatTopsProtected: return "flat_tops_protected";
        case Shape::FlatTopsProtectedCompensated: return "flat_tops_protected_compensated";
    }
    return "";
}

BandSplitSettings make_settings(int bands, Shape shape, float drive) {
    BandSplitSettings s;
    s.bands = bands;
    s.drive = drive;
    for (int b = 0; b < kSplitMaxBands; b++) {
        s.steepness_left[b] = 12.0f + 6.0f * b;
        s.steepness_right[b] = 36.0f - 3.0f * b;
        s.flat_top_value[b] = 0.6f;
    }
    s.compensate_distance = shape == Shape::Compensated || shape == Shape::FlatTopsProtectedCompensated;
    s.flat_response = shape == Shape::FlatResponse ? 0.7f : 0.0f;
    s.flat_tops = shape == Shape::FlatTops || shape == Shape::FlatTopsProtected ||
                  shape == Shape::FlatTopsProtectedCompensated;
    s.protect_shapes = shape == Shape::FlatTopsProtected || shape == Shape::FlatTopsProtectedCompensated;
    return s;
}

// Centres spread logarithmically from 80 Hz to 12 kHz.
std::vector<int32_t> centres(int bands, float fs) {
    std::vector<int32_t> c(kSplitMaxBands, 0);
    for (int b = 0; b < bands; b++) {
        const double f = bands == 1 ? 1000.0 : 80.0 * std::pow(12000.0 / 80.0, double(b) / (bands - 1));
        c[b] = band_split_centre_bin(float(f), fs);
    }
    return c;
}

// Split a signal's spectrum with the analysis shapes and recombine it with the
// synthesis weights (or binNorm in flat-tops mode), as the band work does with
// every band at unity gain; FFTW does the transforms.
std::vector<float> split_and_recombine(const BandSplitTables& t, bool flat_tops, const std::vector<float>& in) {
    const int n = int(in.size());
    std::vector<float> buf(in);
    std::vector<fftwf_complex> spec(n / 2 + 1), acc(n / 2 + 1);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, buf.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(fwd);
    for (int d = 0; d <= n / 2; d++) {
        double re = 0, im = 0;
        for (int b = 0; b < t.bands; b++) {
            const double w = double(t.analysisShape[b][d]) * (flat_tops ? 1.0 : t.synthesisWeight[b][d]);
            re += spec[d][0] * w;
            im += spec[d][1] * w;
        }
        if (flat_tops) {
            re *= t.binNorm[d];
            im *= t.binNorm[d];
        }
        acc[d][0] = float(re / n);
        acc[d][1] = float(im / n);
    }
    std::vector<float> out(n);
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, acc.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(inv);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    return out;
}

double amplitude_at(const std::vector<float>& x, int bin) {
    const int n = int(x.size());
    std::vector<float> buf(x);
    std::vector<fftwf_complex> spec(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, buf.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    return 2.0 * std::hypot(spec[bin][0], spec[bin][1]) / n;
}

// Slope (dB per octave) of a least-squares line through 20 log10(grid) against
// log2(k) for k in [k0, k1].
double fitted_slope(const float* grid, int k0, int k1) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    for (int k = k0; k <= k1; k++) {
        const double x = std::log2(double(k)), y = 20.0 * std::log10(double(grid[k]));
        sx += x, sy += y, sxx += x * x, sxy += x * y;
        count++;
    }
    return (count * sxy - sx * sy) / (count * sxx - sx * sx);
}

TEST(BandSplit, CentreBinRoundsAndLimits) {
    EXPECT_EQ(band_split_centre_bin(1000.0f, 48000.0f), int32_t(1000.0 * 16384 / 48000 + 0.5));
    EXPECT_EQ(band_split_centre_bin(30000.0f, 48000.0f), 8192);  // above fs/2
    EXPECT_EQ(band_split_centre_bin(-5.0f, 48000.0f), 0);
    EXPECT_EQ(band_split_centre_bin(NAN, 48000.0f), 0);
    EXPECT_EQ(band_split_centre_bin(1000.0f, 0.0f), 8192);  // rate floored at 1 Hz
}

// Every band at unity gain: the bands sum back to the input times the drive
// within 0.1 dB, for 2 .. 9 bands and every shape, measured on sines through
// FFTW transforms. The tables themselves must also sum to the drive per bin.
TEST(BandSplit, BandsSumToInputTimesDrive) {
    const float fs = 48000.0f, drive = 1.7f;
    const int n = 2048;
    auto designer = std::make_unique<BandSplitDesigner>();
    const Shape shapes[] = {Shape::Plain, Shape::FlatResponse, Shape::Compensated,
                            Shape::FlatTops, Shape::FlatTopsProtected, Shape::FlatTopsProtectedCompensated};
    const int probe_bins[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1023};
    for (Shape shape : shapes) {
        for (int bands = 2; bands <= 9; bands++) {
            SCOPED_TRACE(std::string(shape_name(shape)) + " bands " + std::to_string(bands));
            const BandSplitSettings s = make_settings(bands, shape, drive);
            const auto c = centres(bands, fs);
            ASSERT_TRUE(designer->Design(s, c.data(), n));
            const BandSplitTables& t = designer->tables;
            for (int d = 0; d <= n / 2; d++) {
                double sum = 0;
                for (int b = 0; b < bands; b++)
                    sum += double(t.analysisShape[b][d]) * (s.flat_tops ? t.binNorm[d] : t.synthesisWeight[b][d]);
                ASSERT_NEAR(sum, drive, drive * 1e-4) << "bin " << d;
            }
            for (int bin : probe_bins) {
                std::vector<float> x(n);
                for (int i = 0; i < n; i++) x[i] = float(0.5 * std::sin(2 * kPi * bin * i / n + 0.3));
                const auto y = split_and_recombine(t, s.flat_tops, x);
                const double gain_db = 20 * std::log10(amplitude_at(y, bin) / (0.5 * drive));
                EXPECT_NEAR(gain_db, 0.0, 0.1) << "bin " << bin;
            }
        }
    }
}

TEST(BandSplit, SingleBandIsFlatAndEqualsDrive) {
    auto designer = std::make_unique<BandSplitDesigner>();
    BandSplitSettings s = make_settings(1, Shape::Plain, 0.8f);
    const int32_t c[kSplitMaxBands] = {band_split_centre_bin(1000.0f, 44100.0f)};
    designer->DesignBandGrid(s, c, 0);
    for (int k = 0; k < kSplitGridPoints; k++) ASSERT_EQ(designer->designGrid[k], 1.0f) << k;
    ASSERT_TRUE(designer->Design(s, c, 1024));
    for (int d = 0; d <= 512; d++) {
        EXPECT_FLOAT_EQ(designer->tables.analysisShape[0][d], 0.8f);
        EXPECT_EQ(designer->tables.synthesisWeight[0][d], 1.0f);
    }
}

// Two bands one octave apart, 24 dB/oct: -6 dB at the geometric mean, 1.0 at
// the centres, and the skirts fall at the set slope; with compensation the
// per-octave slope is divided by the distance in octaves.
TEST(BandSplit, SkirtsCrossAtMinus6dbAndFallAtTheSetSlope) {
    auto designer = std::make_unique<BandSplitDesigner>();
    BandSplitSettings s;
    s.bands = 2;
    s.steepness_left[1] = 24.0f;
    s.steepness_right[0] = 24.0f;
    const int32_t c[kSplitMaxBands] = {1000, 2000};
    const int mean = int(std::lround(std::sqrt(1000.0 * 2000.0)));
    std::vector<float> lower(kSplitGridPoints), upper(kSplitGridPoints);
    designer->DesignBandGrid(s, c, 0);
    lower.assign(designer->designGrid, designer->designGrid + kSplitGridPoints);
    designer->DesignBandGrid(s, c, 1);
    upper.assign(designer->designGrid, designer->designGrid + kSplitGridPoints);
    EXPECT_EQ(lower[1000], 1.0f);
    EXPECT_EQ(upper[2000], 1.0f);
    EXPECT_NEAR(20 * std::log10(lower[mean]), -6.0, 0.05);
    EXPECT_NEAR(20 * std::log10(upper[mean]), -6.0, 0.05);
    // Well away from the crossover the skirt is a straight line in dB/octave.
    EXPECT_NEAR(fitted_slope(upper.data(), 250, 600), 24.0, 0.5);
    EXPECT_NEAR(-fitted_slope(lower.data(), 4000, 8000), 24.0, 0.5);

    s.compensate_distance = true;
    const int32_t wide[kSplitMaxBands] = {1000, 4000};  // two octaves apart
    designer->DesignBandGrid(s, wide, 1);
    EXPECT_NEAR(fitted_slope(designer->designGrid, 150, 700), 12.0, 0.5);
    designer->DesignBandGrid(s, c, 1);  // one octave: the slope as set
    EXPECT_NEAR(fitted_slope(designer->designGrid, 250, 600), 24.0, 0.5);
}

TEST(BandSplit, PointsBelowMinus600dbAreExactlyZero) {
    auto designer = std::make_unique<BandSplitDesigner>();
    BandSplitSettings s;
    s.bands = 2;
    s.steepness_left[1] = 400.0f;
    const int32_t c[kSplitMaxBands] = {16, 4096};
    designer->DesignBandGrid(s, c, 1);
    // Eight octaves below the crossover (at 256) at 400 dB/oct is far below -600 dB.
    EXPECT_EQ(designer->designGrid[1], 0.0f);
    EXPECT_EQ(designer->designGrid[0], 0.0f);
    EXPECT_GT(designer->designGrid[200], 0.0f);
}

TEST(BandSplit, FlatTopsPullTheTopTowardHalf) {
    auto designer = std::make_unique<BandSplitDesigner>();
    BandSplitSettings s;
    s.bands = 3;
    s.flat_tops = true;
    for (int b = 0; b < 3; b++) s.steepness_left[b] = s.steepness_right[b] = 24.0f;
    const int32_t c[kSplitMaxBands] = {500, 1000, 2000};
    s.flat_top_value[1] = 0.5f;
    designer->DesignBandGrid(s, c, 1);
    EXPECT_FLOAT_EQ(designer->designGrid[1000], 0.75f);
    s.flat_top_value[1] = 1.0f;
    designer->DesignBandGrid(s, c, 1);
    EXPECT_FLOAT_EQ(designer->designGrid[1000], 1.0f);
}

// With F > 0 the flattening passes divide by each band's maximum; a drive of 0
// makes every maximum 0. The tables must stay finite (all zero), in every mode.
TEST(BandSplit, ZeroDriveGivesFiniteZeroTables) {
    auto designer = std::make_unique<BandSplitDesigner>();
    for (Shape shape : {Shape::Plain, Shape::FlatResponse, Shape::FlatTops}) {
        SCOPED_TRACE(shape_name(shape));
        const BandSplitSettings s = make_settings(5, shape, 0.0f);
        const auto c = centres(5, 44100.0f);
        ASSERT_TRUE(designer->Design(s, c.data(), 4096));
        for (int b = 0; b < 5; b++) {
            for (int d = 0; d <= 2048; d++) {
                ASSERT_EQ(designer->tables.analysisShape[b][d], 0.0f);
                ASSERT_TRUE(std::isfinite(designer->tables.synthesisWeight[b][d]));
                ASSERT_TRUE(std::isfinite(designer->tables.binNorm[d]));
            }
        }
    }
}

// Odd inputs: negative slopes, equal and falling centres, too many bands,
// NaN drive. The design must stay finite; bad block sizes are refused.
TEST(BandSplit, OddInputsStayFiniteAndBadSizesAreRefused) {
    auto designer = std::make_unique<BandSplitDesigner>();
    BandSplitSettings s = make_settings(12, Shape::FlatResponse, 1.0f);
    s.steepness_left[3] = -30.0f;
    s.steepness_right[2] = -24.0f;
    const int32_t c[kSplitMaxBands] = {10, 10, 300, 200, 200, 8192, 8192, 8192, 8192};
    for (bool compensate : {false, true}) {
        s.compensate_distance = compensate;
        ASSERT_TRUE(designer->Design(s, c, 512));
        EXPECT_EQ(designer->tables.bands, kSplitMaxBands);
        for (int b = 0; b < kSplitMaxBands; b++)
            for (int d = 0; d <= 256; d++) {
                ASSERT_TRUE(std::isfinite(designer->tables.analysisShape[b][d])) << b << " " << d;
                ASSERT_TRUE(std::isfinite(designer->tables.synthesisWeight[b][d])) << b << " " << d;
            }
    }
    s.drive = NAN;
    ASSERT_TRUE(designer->Design(s, c, 512));
    EXPECT_TRUE(std::isfinite(designer->tables.analysisShape[0][10]));
    EXPECT_FALSE(designer->Design(s, c, 8192));
    EXPECT_FALSE(designer->Design(s, c, 1000));
    EXPECT_EQ(designer->tables.bands, 0);
}

}  // namespace

}  // namespace band_split_test
