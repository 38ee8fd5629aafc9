#include "modules/dynamics/linear_band_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/fft/real_fft.h"
#include "dsp/filters/windows.h"
#include "modules/dynamics/band_split.h"
#include "runtime/simd4.h"

namespace linear_band_split_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kN = 4096;
constexpr int32_t kOverlap = 2048;
constexpr int32_t kHop = kN - kOverlap;
constexpr int32_t kBlocks = 24;

// The framing the chain lays the blocks out with: input window b, output
// window H1 / b, H1's copies at the hop adding up to 1.
struct Framing {
    std::vector<float> b = std::vector<float>(kN), h1 = std::vector<float>(kN);
    Framing() {
        window_hann_edge(b.data(), kN, kOverlap);
        make_overlap_window(h1.data(), kN, kOverlap);
        for (int32_t j = 0; j < kHop; j++) {
            double sum = 0.0;
            for (int32_t t = j; t < kN; t += kHop) sum += h1[t];
            for (int32_t t = j; t < kN; t += kHop) h1[t] = static_cast<float>(h1[t] / sum);
        }
    }
};

std::vector<double> tone(double bin, int32_t length) {
    std::vector<double> u(length);
    for (int32_t i = 0; i < length; i++) u[i] = 1000.0 * std::sin(2.0 * kPi * bin * i / kN + 0.3);
    return u;
}

// A shape that rises by 10 dB across a few bins around bin 3.4: under a held
// note there it differs across the window's main lobe, as neighbouring bands
// of a close band set do.
std::vector<float> rising_shape() {
    std::vector<float> s(kN / 2 + 1);
    for (int32_t k = 0; k <= kN / 2; k++) s[k] = static_cast<float>(std::pow(10.0, 0.25 * std::tanh((k - 3.4) / 3.0)));
    return s;
}

// What of `got` is not a steady tone at `bin`: the residual after the best
// fitting sinusoid over the blocks after the first few, in dB relative to it.
double unsteady_db(const std::vector<double>& got, double bin) {
    const int32_t from = 4 * kN, to = (kBlocks - 2) * kHop;
    double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;
    for (int32_t i = from; i < to; i++) {
        const double s = std::sin(2.0 * kPi * bin * i / kN), c = std::cos(2.0 * kPi * bin * i / kN);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += got[i] * s;
        yc += got[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double e = 0.0, p = 0.0;
    for (int32_t i = from; i < to; i++) {
        const double fit = a * std::sin(2.0 * kPi * bin * i / kN) + b * std::cos(2.0 * kPi * bin * i / kN);
        e += (got[i] - fit) * (got[i] - fit);
        p += fit * fit;
    }
    return 10.0 * std::log10(e / p + 1e-30);
}

// Overlap-adds blocks made by `band` (block in, band signal out) under the
// framing's output window.
template <typename Band>
std::vector<double> through_framing(const Framing& f, const std::vector<double>& u, Band band) {
    std::vector<double> out(u.size(), 0.0);
    std::vector<float> block(kN), y(kN);
    for (int32_t m = 0; m < kBlocks; m++) {
        for (int32_t t = 0; t < kN; t++) block[t] = static_cast<float>(f.b[t] * u[m * kHop + t]);
        band(block.data(), y.data());
        for (int32_t t = 0; t < kN; t++) out[m * kHop + t] += f.h1[t] / f.b[t] * y[t];
    }
    return out;
}

// Error against the reference over the blocks after the first few, in dB
// relative to the reference's level.
double error_db(const std::vector<double>& got, const std::vector<double>& want) {
    double e = 0.0, p = 0.0;
    for (int32_t i = 4 * kN; i < (kBlocks - 2) * kHop; i++) {
        e += (got[i] - want[i]) * (got[i] - want[i]);
        p += want[i] * want[i];
    }
    return 10.0 * std::log10(e / p + 1e-30);
}

}  // namespace

TEST(LinearBandSplit, HeldNoteUnderAShapeThatChangesAcrossItComesOutSteady) {
    const Framing f;
    const std::vector<float> shape = rising_shape();
    const int32_t length = (kBlocks + 2) * kHop;
    for (double bin : {3.4, 5.1, 6.83}) {
        SCOPED_TRACE(bin);
        const std::vector<double> u = tone(bin, length + kN);

        LinearBandSplit split;
        ASSERT_TRUE(split.Allocate());
        ASSERT_TRUE(split.Frame(kN, kOverlap));
        const float* one = shape.data();
        split.Plan(&one, 1, 1);
        const auto linear = through_framing(f, u, [&](const float* block, float* y) {
            split.Prepare(0, block);
            split.Band(0, 0, y);
        });
        EXPECT_LT(unsteady_db(linear, bin), -60.0);

        // The plain product of the windowed block's spectrum with the shape:
        // the same note beats with the blocks.
        RealFftSetup* setup = RealFftSetup::Create(kN);
        std::vector<float> work(kN), spec(kN);
        const auto plain = through_framing(f, u, [&](const float* block, float* y) {
            RealFftSetup::Forward(setup, block, spec.data(), work.data());
            spec[0] *= shape[0];
            spec[1] *= shape[kN / 2];
            for (int32_t k = 1; k < kN / 2; k++) {
                spec[2 * k] *= shape[k];
                spec[2 * k + 1] *= shape[k];
            }
            RealFftSetup::Inverse(setup, spec.data(), y, work.data());
            for (int32_t t = 0; t < kN; t++) y[t] /= kN;
        });
        RealFftSetup::Destroy(setup);
        EXPECT_GT(unsteady_db(plain, bin), -40.0);
    }
}

TEST(LinearBandSplit, BandsThatAddUpToOneGiveBackTheStreamAndBothChannelsKeepTheirOwn) {
    const Framing f;
    // Two complementary bands; channel 1 carries another signal.
    const std::vector<float> low = rising_shape();
    std::vector<float> high(low.size());
    for (size_t k = 0; k < low.size(); k++) high[k] = 1.0f - low[k] / low.back();
    std::vector<float> low_scaled(low.size());
    for (size_t k = 0; k < low.size(); k++) low_scaled[k] = low[k] / low.back();
    const int32_t length = (kBlocks + 2) * kHop;
    std::vector<double> u0(length), u1(length);
    for (int32_t i = 0; i < length; i++) {
        u0[i] = 900.0 * std::sin(0.013 * i) + 300.0 * std::sin(0.21 * i + 1.0) + 50.0 * std::cos(1.7 * i);
        u1[i] = 700.0 * std::sin(0.0071 * i + 0.5) - 200.0 * std::sin(0.9 * i);
    }
    LinearBandSplit split;
    ASSERT_TRUE(split.Allocate());
    ASSERT_TRUE(split.Frame(kN, kOverlap));
    const float* pair[2] = {low_scaled.data(), high.data()};
    split.Plan(pair, 2, 1);
    std::vector<double> out0(length, 0.0), out1(length, 0.0);
    std::vector<float> b0(kN), b1(kN), y(kN), sum(kN);
    for (int32_t m = 0; m < kBlocks; m++) {
        for (int32_t t = 0; t < kN; t++) {
            b0[t] = static_cast<float>(f.b[t] * u0[m * kHop + t]);
            b1[t] = static_cast<float>(f.b[t] * u1[m * kHop + t]);
        }
        split.Prepare(0, b0.data());
        split.Prepare(1, b1.data());
        for (int32_t c = 0; c < 2; c++) {
            split.Band(c, 0, sum.data());
            split.Band(c, 1, y.data());
            std::vector<double>& out = c == 0 ? out0 : out1;
            for (int32_t t = 0; t < kN; t++) out[m * kHop + t] += f.h1[t] / f.b[t] * (sum[t] + y[t]);
        }
    }
    EXPECT_LT(error_db(out0, u0), -100.0);
    EXPECT_LT(error_db(out1, u1), -100.0);
}

TEST(LinearBandSplit, AfterResetABlockIsNotJoinedToTheStreamKeptBefore) {
    // The owner did not run for a while (its stage was off) and resets: the
    // next block comes out as from a split that never saw the earlier ones.
    const Framing f;
    const std::vector<float> shape = rising_shape();
    const std::vector<double> u = tone(5.1, (kBlocks + 2) * kHop);
    std::vector<double> noise(u.size());
    uint32_t r = 12345;
    for (double& v : noise) {
        r = r * 1664525u + 1013904223u;
        v = 800.0 * (static_cast<double>(r >> 8) / 16777216.0 - 0.5);
    }
    const auto block_of = [&](const std::vector<double>& x, int32_t m) {
        std::vector<float> block(kN);
        for (int32_t t = 0; t < kN; t++) block[t] = static_cast<float>(f.b[t] * x[m * kHop + t]);
        return block;
    };
    const std::vector<double>* laters[] = {&u, &noise};
    for (const std::vector<double>* later : laters) {
        LinearBandSplit resumed, fresh;
        ASSERT_TRUE(resumed.Allocate() && fresh.Allocate());
        ASSERT_TRUE(resumed.Frame(kN, kOverlap) && fresh.Frame(kN, kOverlap));
        const float* one = shape.data();
        resumed.Plan(&one, 1, 1);
        fresh.Plan(&one, 1, 1);
        std::vector<float> y(kN), want(kN);
        for (int32_t m = 0; m < 4; m++) {
            resumed.Prepare(0, block_of(u, m).data());
            resumed.Band(0, 0, y.data());
        }
        // Block 11 of the same tone (seven blocks skipped), or of other programme.
        const std::vector<float> next = block_of(*later, 11);
        resumed.Reset();
        resumed.Prepare(0, next.data());
        resumed.Band(0, 0, y.data());
        fresh.Prepare(0, next.data());
        fresh.Band(0, 0, want.data());
        for (int32_t t = 0; t < kN; t++) ASSERT_EQ(y[t], want[t]) << t;
    }
}

// A close set of five low bands (centres 3.4 to 10.2 bins apart by 1.7, the
// last open to the top), normalised to add up to `level` on every bin, as the
// band designer lays them; `tail_db` is each low band's slope per octave
// above its centre.
std::vector<std::vector<float>> low_band_set(double tail_db, double level) {
    const double centres[] = {3.4, 5.1, 6.8, 8.5, 10.2};
    std::vector<std::vector<float>> set(5, std::vector<float>(kN / 2 + 1));
    for (int32_t k = 0; k <= kN / 2; k++) {
        const double x = std::log2(std::max(k, 1) / 1.0);
        double raw[5], sum = 0.0;
        for (int32_t b = 0; b < 5; b++) {
            const double c = std::log2(centres[b]);
            double db = 0.0;
            if (b > 0 && x < c) db = -36.0 * (c - x) * (c - x) / 0.16;
            if (b < 4 && x > c) db = -tail_db * (x - c) - 20.0 * std::min(x - c, 0.5);
            raw[b] = std::pow(10.0, db / 20.0);
            sum += raw[b];
        }
        for (int32_t b = 0; b < 5; b++) set[b][k] = static_cast<float>(level * raw[b] / sum);
    }
    return set;
}

TEST(LinearBandSplit, PlannedBandsMatchTheFullFiltersAndAddUpToTheStream) {
    const Framing f;
    const int32_t length = (kBlocks + 2) * kHop;
    std::vector<double> u(length + kN);
    for (int32_t i = 0; i < length + kN; i++)
        u[i] = 800.0 * std::sin(2.0 * kPi * 3.4 * i / kN + 0.3) + 500.0 * std::sin(2.0 * kPi * 6.83 * i / kN) +
               200.0 * std::sin(2.0 * kPi * 160.7 * i / kN + 1.0);
    struct Case {
        double tail_db, level;
        bool coarse_low;
        double band_error_db;  // of each band against its full filter
    };
    // Steep bands take the coarse grid, whatever the bands add up to; 12 dB
    // per octave leaves a tail near the cut that the last band takes over; a
    // 3 dB per octave skirt does not fall far enough for any grid.
    for (const Case& c : {Case{40.0, 1.0, true, -80.0}, Case{40.0, 0.5, true, -80.0}, Case{12.0, 1.0, true, -45.0},
                          Case{3.0, 1.0, false, -120.0}}) {
        SCOPED_TRACE(testing::Message() << c.tail_db << " dB/oct, level " << c.level);
        const auto set = low_band_set(c.tail_db, c.level);
        const float* shapes[5];
        for (int32_t b = 0; b < 5; b++) shapes[b] = set[b].data();
        LinearBandSplit planned, full;
        ASSERT_TRUE(planned.Allocate() && full.Allocate());
        ASSERT_TRUE(planned.Frame(kN, kOverlap) && full.Frame(kN, kOverlap));
        planned.Plan(shapes, 5, 1);
        full.Plan(shapes, 5, 1);
        for (int32_t b = 0; b < 4; b++) EXPECT_EQ(planned.Step(b) > 1, c.coarse_low) << b;
        EXPECT_EQ(planned.Step(4), 1);
        EXPECT_TRUE(planned.Complement());
        std::vector<std::vector<double>> got(5, std::vector<double>(u.size(), 0.0)), want = got;
        std::vector<double> sum(u.size(), 0.0);
        std::vector<float> block(kN);
        std::vector<std::vector<float>> y(5, std::vector<float>(kN)), z = y;
        for (int32_t m = 0; m < kBlocks; m++) {
            for (int32_t t = 0; t < kN; t++) block[t] = static_cast<float>(f.b[t] * u[m * kHop + t]);
            planned.Prepare(0, block.data());
            full.Prepare(0, block.data());
            float* outs[5];
            for (int32_t b = 0; b < 5; b++) outs[b] = y[b].data();
            planned.Bands(0, outs);
            for (int32_t b = 0; b < 5; b++) full.Band(0, b, z[b].data());
            for (int32_t b = 0; b < 5; b++)
                for (int32_t t = 0; t < kN; t++) {
                    const double w = f.h1[t] / f.b[t];
                    got[b][m * kHop + t] += w * y[b][t];
                    want[b][m * kHop + t] += w * z[b][t];
                    sum[m * kHop + t] += w * y[b][t];
                }
        }
        for (int32_t b = 0; b < 5; b++) EXPECT_LT(error_db(got[b], want[b]), c.band_error_db) << "band " << b;
        std::vector<double> scaled(u.size());
        for (size_t i = 0; i < u.size(); i++) scaled[i] = c.level * u[i];
        EXPECT_LT(error_db(sum, scaled), -90.0);
    }
}

// The vector path gives every band bit for bit as the value-by-value path,
// for bands on the coarse grid and with their full filters: a first block (no
// stream before it) and the joined blocks after it, on both channels.
TEST(LinearBandSplit, BothPathsGiveTheSameBands) {
    const Framing f;
    const int32_t length = 6 * kHop + kN;
    std::vector<double> u(length);
    for (int32_t i = 0; i < length; i++)
        u[i] = 700.0 * std::sin(2.0 * kPi * 3.4 * i / kN) + 90.0 * std::sin(2.0 * kPi * 611.3 * i / kN + 0.5);
    for (double tail_db : {40.0, 3.0}) {
        SCOPED_TRACE(tail_db);
        const auto set = low_band_set(tail_db, 1.0);
        const float* shapes[5];
        for (int32_t b = 0; b < 5; b++) shapes[b] = set[b].data();
        std::vector<float> bands[2];
        for (int32_t path = 0; path < 2; path++) {
            set_optimised_path(path == 0);
            LinearBandSplit split;
            ASSERT_TRUE(split.Allocate());
            ASSERT_TRUE(split.Frame(kN, kOverlap));
            split.Plan(shapes, 5, 1);
            EXPECT_EQ(split.Step(0) > 1, tail_db > 10.0);
            std::vector<float> block(kN), y(5 * kN);
            for (int32_t m = 0; m < 6; m++) {
                for (int32_t c = 0; c < 2; c++) {
                    for (int32_t t = 0; t < kN; t++)
                        block[t] = static_cast<float>(f.b[t] * (c == 0 ? 1.0 : -0.5) * u[m * kHop + t + 3 * c]);
                    split.Prepare(c, block.data());
                    float* outs[5];
                    for (int32_t b = 0; b < 5; b++) outs[b] = y.data() + b * kN;
                    split.Bands(c, outs);
                    bands[path].insert(bands[path].end(), y.begin(), y.end());
                }
            }
        }
        set_optimised_path(true);
        ASSERT_EQ(bands[0].size(), bands[1].size());
        EXPECT_EQ(std::memcmp(bands[0].data(), bands[1].data(), bands[0].size() * sizeof(float)), 0);
    }
}

TEST(LinearBandSplit, ShapesThatAddUpToNoConstantKeepEveryBandsOwnFilter) {
    auto set = low_band_set(40.0, 1.0);
    for (float& w : set[4]) w *= 0.9f;
    const float* shapes[5];
    for (int32_t b = 0; b < 5; b++) shapes[b] = set[b].data();
    LinearBandSplit split;
    ASSERT_TRUE(split.Allocate() && split.Frame(kN, kOverlap));
    split.Plan(shapes, 5, 1);
    EXPECT_FALSE(split.Complement());
    // A coarse band's tail would have nowhere to go.
    for (int32_t b = 0; b < 5; b++) EXPECT_EQ(split.Step(b), 1) << b;
}

TEST(LinearBandSplit, KnowsOnlyPowerOfTwoBlocksOfAtMostHalfOverlap) {
    LinearBandSplit split;
    ASSERT_TRUE(split.Allocate());
    struct Case {
        int32_t n, overlap;
        bool known;
    };
    for (const Case& c : {Case{4096, 2048, true}, Case{2048, 512, true}, Case{4096, 3072, false},
                          Case{4096, 1, false}, Case{3000, 1000, false}, Case{8192, 4096, false}}) {
        SCOPED_TRACE(testing::Message() << c.n << "/" << c.overlap);
        EXPECT_EQ(split.Frame(c.n, c.overlap), c.known);
        EXPECT_EQ(split.Ready(c.n), c.known);
    }
}

// Amplitude of the line at f (cycles per sample) over [from, to), under a
// Hann window.
double line_amplitude(const std::vector<double>& y, int32_t from, int32_t to, double f) {
    double re = 0.0, im = 0.0, sum = 0.0;
    for (int32_t i = from; i < to; i++) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (i - from) / (to - from));
        re += w * y[i] * std::cos(2.0 * kPi * f * i);
        im += w * y[i] * std::sin(2.0 * kPi * f * i);
        sum += w;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

TEST(LinearBandSplit, HeldBassNoteUnderUnequalStillGainsCarriesNoBlockRateLines) {
    // Five bands 20 Hz apart from 40 Hz with 12 dB per octave skirts, each
    // band held at its own gain: the weighted sum is then one steady filter,
    // so a held note through it keeps a single line. Band responses longer
    // than the history or the block's reach ahead are cut differently on
    // every block and beat at the hop rate (-56 dBc at 60 Hz, 44.1 kHz).
    const Framing f;
    const double gains_db[5] = {2.0, -4.0, -0.6, 3.3, 5.7};
    const float centres_hz[5] = {40.0f, 60.0f, 80.0f, 100.0f, 120.0f};
    constexpr int32_t kHeld = 64;
    for (double rate : {32000.0, 44100.0, 48000.0}) {
        BandSplitSettings in;
        in.bands = 5;
        int32_t centre[kSplitMaxBands];
        for (int32_t b = 0; b < kSplitMaxBands; b++) {
            centre[b] = band_split_centre_bin(centres_hz[std::min(b, 4)], static_cast<float>(rate));
            in.steepness_left[b] = in.steepness_right[b] = 12.0f;
            in.flat_top_value[b] = 1.0f;
        }
        auto designer = std::make_unique<BandSplitDesigner>();
        ASSERT_TRUE(designer->Design(in, centre, kN));
        const float* shapes[5];
        for (int32_t b = 0; b < 5; b++) shapes[b] = designer->tables.analysisShape[b];
        for (double f0 : {40.0, 60.0, 80.0}) {
            SCOPED_TRACE(testing::Message() << f0 << " Hz at " << rate << " Hz");
            const double cycles = f0 / rate;
            std::vector<double> u((kHeld + 2) * kHop);
            for (size_t i = 0; i < u.size(); i++) u[i] = 0.5 * std::sin(2.0 * kPi * cycles * i + 0.3);
            LinearBandSplit split;
            ASSERT_TRUE(split.Allocate() && split.Frame(kN, kOverlap));
            split.Plan(shapes, 5, 1);
            std::vector<double> out(u.size(), 0.0);
            std::vector<float> block(kN);
            std::vector<std::vector<float>> y(5, std::vector<float>(kN));
            float* outs[5];
            for (int32_t b = 0; b < 5; b++) outs[b] = y[b].data();
            for (int32_t m = 0; m < kHeld; m++) {
                for (int32_t t = 0; t < kN; t++) block[t] = static_cast<float>(f.b[t] * u[m * kHop + t]);
                split.Prepare(0, block.data());
                split.Bands(0, outs);
                for (int32_t t = 0; t < kN; t++) {
                    double sum = 0.0;
                    for (int32_t b = 0; b < 5; b++) sum += std::pow(10.0, gains_db[b] / 20.0) * y[b][t];
                    out[m * kHop + t] += f.h1[t] / f.b[t] * sum;
                }
            }
            const int32_t from = 4 * kN, to = (kHeld - 2) * kHop;
            const double held = line_amplitude(out, from, to, cycles);
            double worst = -300.0;
            for (int32_t k = 1; k <= 3; k++)
                for (int32_t sign : {-1, 1}) {
                    const double line = line_amplitude(out, from, to, cycles + sign * k / static_cast<double>(kHop));
                    worst = std::max(worst, 20.0 * std::log10(line / held));
                }
            EXPECT_LT(worst, -90.0);
            // The note keeps the level the designed shapes give it there.
            const double bin = cycles * kN;
            const int32_t j = static_cast<int32_t>(bin);
            double want = 0.0;
            for (int32_t b = 0; b < 5; b++)
                want += std::pow(10.0, gains_db[b] / 20.0) *
                        (shapes[b][j] + (shapes[b][j + 1] - shapes[b][j]) * (bin - j));
            EXPECT_NEAR(20.0 * std::log10(held / (0.5 * want)), 0.0, 0.5);
        }
    }
}

}  // namespace linear_band_split_test
