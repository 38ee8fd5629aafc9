// Auto EQ, output filter and hole filler settings judged through the program
// against what their labels promise, each against its own base: a band's
// boost and cut limits move that band's level the way they say once the
// band's target asks for more, channel linking pulls one channel's boost
// towards the other's, the output filter's switch and difference listening
// let through what the high-pass takes away, and the hole filler rebuilds
// the top of a programme that has none.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace eq_repair_settings_test {

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;
constexpr int kSeconds = 8;

using kvtest::write_file;

// Tones of equal level at 50 Hz and across the band, alike in both channels.
std::vector<float> tones() {
    const double hz[] = {50, 250, 1500, 6000};
    const int n = kSeconds * kRate;
    std::vector<float> stereo(2 * n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double x = 0.0;
        for (double f : hz) x += 0.05 * std::sin(2 * kPi * f * t + f);
        stereo[2 * i] = stereo[2 * i + 1] = static_cast<float>(x);
    }
    return stereo;
}

// Pinkish noise at `level`, its spectrum shaped per channel: every
// bin from `cut` Hz up removed (the way a lossy codec leaves the top of a
// programme empty), and the right channel's bins from `dip_lo` to `dip_hi` Hz
// lowered by 40 dB (so that the channels want different boosts there).
std::vector<float> shaped_noise(float level, double cut, double dip_lo = 0.0, double dip_hi = 0.0) {
    const int n = kSeconds * kRate;
    std::mt19937 rng(5);
    std::normal_distribution<float> white(0.0f, 1.0f);
    kvtest::PinkFilter pink;
    std::vector<float> x(n);
    for (float& v : x) v = level * pink(white(rng));
    std::vector<fftwf_complex> spectrum(n / 2 + 1), right(n / 2 + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, x.data(), spectrum.data(), FFTW_ESTIMATE);
    fftwf_execute(forward);
    fftwf_destroy_plan(forward);
    for (int k = static_cast<int>(cut * n / kRate); k <= n / 2; ++k) spectrum[k][0] = spectrum[k][1] = 0.0f;
    for (int k = 0; k <= n / 2; ++k) {
        right[k][0] = spectrum[k][0];
        right[k][1] = spectrum[k][1];
    }
    for (int k = static_cast<int>(dip_lo * n / kRate); k < static_cast<int>(dip_hi * n / kRate); ++k) {
        right[k][0] *= 0.01f;
        right[k][1] *= 0.01f;
    }
    std::vector<float> l(n), r(n);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum.data(), l.data(), FFTW_ESTIMATE);
    fftwf_execute(inverse);
    fftwf_destroy_plan(inverse);
    inverse = fftwf_plan_dft_c2r_1d(n, right.data(), r.data(), FFTW_ESTIMATE);
    fftwf_execute(inverse);
    fftwf_destroy_plan(inverse);
    std::vector<float> stereo(2 * n);
    for (int i = 0; i < n; ++i) {
        stereo[2 * i] = l[i] / static_cast<float>(n);
        stereo[2 * i + 1] = r[i] / static_cast<float>(n);
    }
    return stereo;
}

// Energy of one channel between two frequencies over the last two seconds
// (Hann window), in dB.
double band_db(const std::vector<float>& out, int channel, double lo, double hi) {
    const int n = 2 * kRate;
    const size_t frames = out.size() / 2;
    if (frames < static_cast<size_t>(n)) return -300.0;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = out[2 * (frames - n + i) + channel] * static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / n));
    std::vector<fftwf_complex> spectrum(n / 2 + 1);
    {
        // The runs measure from several threads; only fftw's execute may run
        // concurrently, planning and destroying plans may not.
        static std::mutex planner;
        std::lock_guard<std::mutex> lock(planner);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, x.data(), spectrum.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
    }
    double e = 0.0;
    for (int k = static_cast<int>(lo * n / kRate); k <= static_cast<int>(hi * n / kRate) && k <= n / 2; ++k)
        e += double(spectrum[k][0]) * spectrum[k][0] + double(spectrum[k][1]) * spectrum[k][1];
    return 10.0 * std::log10(e + 1e-30);
}

enum class Input { Tones, Noise, Topless };

struct Case {
    const char* what;
    Input input;
    const char* base;    // settings lines, sections included
    const char* change;  // the setting under test
    int channel;         // 0 left, 1 right
    double lo, hi;       // the band measured, Hz
    double at_least_db;  // change of the band's energy the setting must bring (sign = direction)
};

#define AEQ "[Spectrum Correction]\nEnabled=1\nNumber of bands=9\n"

const Case kCases[] = {
    {"Auto EQ: a larger max boost lets a band whose target lies 12 dB up rise further", Input::Noise,
     AEQ "Relative target band 6=131072\n", "[Spectrum Correction]\nMax boost band 6=18\n", 0, 5500, 6500, 1.0},
    {"Auto EQ: a smaller max boost holds that band lower", Input::Noise, AEQ "Relative target band 7=131072\n",
     "[Spectrum Correction]\nMax boost band 7=1\n", 0, 8500, 9500, -1.0},
    {"Auto EQ: a deeper max cut lets a band whose target lies 12 dB down fall further", Input::Noise,
     AEQ "Relative target band 3=8192\n", "[Spectrum Correction]\nMax cut band 3=-12\n", 0, 550, 650, -1.0},
    {"Auto EQ: a shallower max cut holds that band higher", Input::Noise, AEQ "Relative target band 4=8192\n",
     "[Spectrum Correction]\nMax cut band 4=-1\n", 0, 1400, 1600, 1.0},
    {"Auto EQ: full channel linking holds the dipped channel's boost down to the other's", Input::Noise,
     AEQ "Max boost band 6=18\nMax boost band 7=18\n",
     "[Spectrum Correction]\nChannel linking band 6=0\nChannel linking band 7=0\n", 1, 6500, 8500, -0.3},
    {"output filter: switched off, the 112.5 Hz high-pass no longer takes the 50 Hz tone", Input::Tones,
     "[Output Filter]\nHighpass filter=112.5\n", "[Output Filter]\nEnabled=0\n", 0, 40, 60, 10.0},
    {"output filter: listening to the high-pass difference takes the 1.5 kHz tone away", Input::Tones,
     "[Output Filter]\nHighpass filter=112.5\n", "[Output Filter]\nDifference (HPF)=1\n", 0, 1490, 1510,
     -10.0},
    {"hole filler: switched on for material not taken for MPEG, it rebuilds the empty top", Input::Topless,
     "[Delossifier]\nEnabled=1\nSpectral hole filler - Detect MPEG=0\nSpectral hole filler - Enabled=0\n",
     "[Delossifier]\nSpectral hole filler - Enabled=1\n", 0, 16000, 20000, 3.0},
};

class EqRepairSettings : public ::testing::Test {
protected:
    kvtest::TempDir dir;

    std::vector<float> run(const std::string& name, const std::string& input, const std::string& settings) {
        return clitest::run_with_settings(dir, name, input, settings);
    }
};

TEST_F(EqRepairSettings, SettingsMoveTheirBandAsLabelled) {
    const std::string inputs[] = {dir.file("tones.wav"), dir.file("noise.wav"), dir.file("topless.wav")};
    write_file(inputs[0], kvtest::float_wav(tones(), kRate));
    write_file(inputs[1], kvtest::float_wav(shaped_noise(0.3f, 24000.0, 6500.0, 8500.0), kRate));
    write_file(inputs[2], kvtest::float_wav(shaped_noise(0.1f, 15000.0), kRate));
    const size_t n = std::size(kCases);
    std::vector<double> base(n), changed(n);
    for (size_t first = 0; first < n; first += 4) {
        std::vector<std::future<void>> runs;
        for (size_t k = first; k < std::min(n, first + 4); ++k) {
            runs.push_back(std::async(std::launch::async, [&, k] {
                const Case& c = kCases[k];
                const std::string& input = inputs[static_cast<int>(c.input)];
                base[k] = band_db(run("base" + std::to_string(k), input, c.base), c.channel, c.lo, c.hi);
                changed[k] = band_db(run("changed" + std::to_string(k), input, std::string(c.base) + c.change),
                                     c.channel, c.lo, c.hi);
            }));
        }
        for (auto& r : runs) r.get();
    }
    for (size_t k = 0; k < n; ++k) {
        const Case& c = kCases[k];
        const double moved = changed[k] - base[k];
        std::printf("  %-88s %+7.2f dB\n", c.what, moved);
        if (c.at_least_db > 0)
            EXPECT_GE(moved, c.at_least_db) << c.what << ": " << base[k] << " -> " << changed[k] << " dB";
        else
            EXPECT_LE(moved, c.at_least_db) << c.what << ": " << base[k] << " -> " << changed[k] << " dB";
    }
}

}  // namespace

}  // namespace eq_repair_settings_test
