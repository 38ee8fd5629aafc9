// The band settings of the second multiband compressor, judged on the audio of
// the real program: a value of band k must act on band k and on no other band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace multiband2_bands_test {

using clitest::run_kelvora;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// 2 s of a steady tone at -6 dBFS.
std::vector<float> tone(double hz) {
    std::vector<float> x(2 * kRate);
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * hz * i / kRate));
    return x;
}

// RMS level of the second half, in dB.
double level_db(const std::vector<float>& y) {
    if (y.empty()) return -300.0;
    double s = 0.0;
    const size_t from = y.size() / 2;
    for (size_t i = from; i < y.size(); i++) s += static_cast<double>(y[i]) * y[i];
    return 10.0 * std::log10(s / static_cast<double>(y.size() - from) + 1e-30);
}

class Multiband2Bands : public ::testing::Test {
protected:
    std::vector<float> Run(const std::string& name, const std::vector<float>& input, const std::string& kvs) {
        const std::string in = dir_.file(name + ".in.wav"), out = dir_.file(name + ".wav"),
                          file = dir_.file(name + ".kvs");
        kvtest::write_dual_mono_wav(in, input, kRate);
        kvtest::write_file(file, kvs + "[Kelvora Configuration]\nCPU threads=1\n");
        const auto r = run_kelvora({in, out, "-q", "-s", file});
        if (r.status != 0) ADD_FAILURE() << name << ": " << r.err;
        return r.status == 0 ? kvtest::read_left_channel(out) : std::vector<float>{};
    }

    kvtest::TempDir dir_;
};

// Nine bands at their default centres; a tone in band k at -6 dBFS is a few
// dB over the band's threshold (-12 dBFS). "Threshold level band k" 12 dB
// lower pulls the tone down by several dB more; "Density drive band k" of
// +12 dB drives the band's detector 12 dB harder, which is the same as the
// threshold 12 dB lower (the band's level scale is threshold / density), so
// the two outputs match. A density of another band leaves the tone alone.
TEST_F(Multiband2Bands, ThresholdAndDensityActOnTheirOwnBand) {
    struct Row {
        int band;            // 1-based
        double hz;           // inside the band
        int other;           // another band
        double base = 0.0, threshold = 0.0, density = 0.0, other_density = 0.0;
    } rows[] = {{2, 250.0, 4}, {4, 2500.0, 2}, {8, 15000.0, 2}};
    const std::string on = "[Multiband Compressor 5]\nEnabled=1\nNumber of bands=9\n";
    std::vector<std::future<void>> runs;
    for (Row& r : rows) {
        const auto x = tone(r.hz);
        const std::string k = std::to_string(r.band), tag = "b" + k;
        runs.push_back(std::async(std::launch::async, [&, x, tag] { r.base = level_db(Run(tag + "base", x, on)); }));
        runs.push_back(std::async(std::launch::async, [&, x, k, tag] {
            r.threshold = level_db(Run(tag + "thr", x, on + "Threshold level band " + k + "=2048\n"));
        }));
        runs.push_back(std::async(std::launch::async, [&, x, k, tag] {
            r.density = level_db(Run(tag + "den", x, on + "Density drive band " + k + "=4\n"));
        }));
        runs.push_back(std::async(std::launch::async, [&, x, tag] {
            r.other_density =
                level_db(Run(tag + "oth", x, on + "Density drive band " + std::to_string(r.other) + "=4\n"));
        }));
        if (runs.size() >= 4) {
            for (auto& f : runs) f.get();
            runs.clear();
        }
    }
    for (auto& f : runs) f.get();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "band " << r.band << ", " << r.hz << " Hz");
        EXPECT_LT(r.threshold, r.base - 4.0) << "a lower threshold compresses the band harder";
        EXPECT_NEAR(r.density, r.threshold, 0.2) << "+12 dB density acts as a 12 dB lower threshold";
        EXPECT_NEAR(r.other_density, r.base, 0.1) << "another band's density leaves this band alone";
    }
}

// Matrix mode of a band (Dynamic (Full) type): the band is compressed as mid
// and side instead of left and right. A 2.5 kHz programme in band 4 has a
// mid at -6 dBFS and a side 20 dB lower in quadrature with it, so that both
// channels carry a steady level; with a drive of +12 dB left and right are
// compressed alike, which keeps the side 20 dB under the mid. In mid/side the
// quiet side is compressed by its own level, less than the mid, so the
// output's side rises against its mid (by 8 dB). Mixing the mid into the
// side's detector ("L+R to L-R channel mix") pulls the side's gain towards the
// mid's: half way at 50 %, the left/right share at 100 %. Matrix mode of band
// 2 leaves the tone alone.
TEST_F(Multiband2Bands, MatrixModeCompressesTheBandAsMidAndSide) {
    constexpr double kHz = 2500.0;
    std::vector<float> stereo(2 * 3 * kRate);
    for (size_t i = 0; i < stereo.size() / 2; i++) {
        const double w = 2.0 * kPi * kHz * static_cast<double>(i) / kRate;
        const double mid = 0.5 * std::sin(w), side = 0.05 * std::cos(w);
        stereo[2 * i] = static_cast<float>(mid + side);
        stereo[2 * i + 1] = static_cast<float>(mid - side);
    }
    const std::string input = dir_.file("ms.in.wav");
    kvtest::write_file(input, kvtest::float_wav(stereo, kRate));
    // Side-to-mid level of the output's second half, in dB.
    auto side_to_mid = [](const std::vector<float>& y) {
        double m = 0.0, s = 0.0;
        for (size_t i = y.size() / 4 * 2; i + 1 < y.size(); i += 2) {
            m += 0.25 * (y[i] + y[i + 1]) * (y[i] + y[i + 1]);
            s += 0.25 * (y[i] - y[i + 1]) * (y[i] - y[i + 1]);
        }
        return 10.0 * std::log10((s + 1e-30) / (m + 1e-30));
    };
    const std::string base =
        "[Multiband Compressor 5]\nEnabled=1\nNumber of bands=9\nCompressor Type=Dynamic (Full)\nDrive=4\n";
    const char* changes[] = {"",  // left/right
                             "Matrix mode band 4=1\n",
                             "Matrix mode band 4=1\nMatrix mode L+R to L-R channel mix band 4=0.5\n",
                             "Matrix mode band 4=1\nMatrix mode L+R to L-R channel mix band 4=1\n",
                             "Matrix mode band 2=1\n"};
    double ratio[std::size(changes)] = {};
    std::vector<std::future<void>> runs;
    for (size_t k = 0; k < std::size(changes); k++)
        runs.push_back(std::async(std::launch::async, [&, k] {
            ratio[k] = side_to_mid(clitest::run_with_settings(dir_, "ms" + std::to_string(k), input, base + changes[k]));
        }));
    for (auto& f : runs) f.get();
    const double lr = ratio[0], ms = ratio[1], half = ratio[2], full = ratio[3];
    EXPECT_NEAR(lr, -20.0, 0.5) << "left and right compressed alike keep the side's share";
    EXPECT_GT(ms, lr + 5.0) << "the quiet side is compressed less than the mid";
    EXPECT_GT(half, lr + 1.0) << "half the mid in the side detector";
    EXPECT_LT(half, ms - 1.0) << "half the mid in the side detector";
    EXPECT_NEAR(full, lr, 0.3) << "with the mid in its detector the side takes the mid's gain";
    EXPECT_NEAR(ratio[4], lr, 0.1) << "another band's matrix mode leaves the tone alone";
}

}  // namespace

}  // namespace multiband2_bands_test
