// Stereo page and equaliser settings judged through the program against what
// their labels promise: the width, phase and L-R settings move the side-to-mid
// ratio of the output the way they say, and a parametric equaliser band lifts
// its own frequency by roughly its gain while a distant one stays put; the
// phase-delay curve drawn on its page delays the band it is drawn over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stereo_eq_settings_test {

using clitest::run_kelvora;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

using kvtest::write_file;

// 2 s of pinkish noise, the right channel at half the level of the left and
// 0.2 ms late: a clear level and phase difference between the channels.
std::vector<float> stereo_programme() {
    std::mt19937 rng(11);
    std::normal_distribution<float> white(0.0f, 1.0f);
    const int n = 2 * kRate;
    std::vector<float> mono(n);
    kvtest::PinkFilter pink;
    for (int i = 0; i < n; ++i) {
        const float x = white(rng);
        const float p = pink(x);
        mono[i] = 0.05f * p;
    }
    std::vector<float> stereo(2 * n);
    const int lag = 10;
    for (int i = 0; i < n; ++i) {
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = i >= lag ? 0.5f * mono[i - lag] : 0.0f;
    }
    return stereo;
}

// 2 s of two tones of equal level in both channels, 1 kHz and 6 kHz, quiet
// enough that nothing after the equaliser limits them.
std::vector<float> two_tones() {
    const int n = 2 * kRate;
    std::vector<float> stereo(2 * n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const float x = static_cast<float>(0.02 * std::sin(2 * kPi * 1000.0 * t) + 0.02 * std::sin(2 * kPi * 6000.0 * t));
        stereo[2 * i] = x;
        stereo[2 * i + 1] = x;
    }
    return stereo;
}

// Side over mid energy of the last second, in dB.
double side_to_mid_db(const std::vector<float>& out) {
    const size_t frames = out.size() / 2;
    double side = 0.0, mid = 0.0;
    for (size_t i = frames > static_cast<size_t>(kRate) ? frames - 2 * kRate : 0; i < frames; ++i) {
        const double l = out[2 * i], r = out[2 * i + 1];
        side += (l - r) * (l - r);
        mid += (l + r) * (l + r);
    }
    return 10.0 * std::log10((side + 1e-30) / (mid + 1e-30));
}

// Amplitude of one frequency in the left channel over the last second (dB).
double tone_db(const std::vector<float>& out, double hz) {
    const size_t frames = out.size() / 2;
    double re = 0.0, im = 0.0;
    size_t count = 0;
    for (size_t i = frames > static_cast<size_t>(kRate) ? frames - 2 * kRate : 0; i < frames; ++i, ++count) {
        const double phase = 2 * kPi * hz * static_cast<double>(i) / kRate;
        re += out[2 * i] * std::cos(phase);
        im += out[2 * i] * std::sin(phase);
    }
    return 20.0 * std::log10(2.0 * std::hypot(re, im) / static_cast<double>(count) + 1e-30);
}

class StereoEqSettings : public ::testing::Test {
protected:
    kvtest::TempDir dir;

    std::vector<float> run(const std::string& name, const std::string& input, const std::string& settings) {
        return clitest::run_with_settings(dir, name, input, settings);
    }
};

struct WidthCase {
    const char* what;
    const char* base;      // settings lines, sections included
    const char* change;    // the setting under test
    double at_least_db;    // side-to-mid change the setting must bring (sign = direction)
};

const WidthCase kWidthCases[] = {
    {"image width amplifier 2 widens", "[Stereo]\nStereo Image Enabled=1\n",
     "[Stereo]\nImage width amplifier=2\n", 1.0},
    {"image width amplifier 0.25 narrows", "[Stereo]\nStereo Image Enabled=1\n",
     "[Stereo]\nImage width amplifier=0.25\n", -0.7},
    {"image phase amplifier 3 widens", "[Stereo]\nStereo Image Enabled=1\n",
     "[Stereo]\nImage phase amplifier=3\n", 0.5},
    {"keep only stereo sounds -100 % narrows", "[Stereo]\nStereo Image Enabled=1\n",
     "[Stereo]\nMono or stereo only=-1\n", -0.7},
    {"L-R boost +6 dB", "[Stereo]\nStereo L-R effects enabled=1\nL-R Phase=0\n",
     "[Stereo]\nL-R Boost=2\n", 4.0},
    {"L-R boost -6 dB", "[Stereo]\nStereo L-R effects enabled=1\nL-R Phase=0\n",
     "[Stereo]\nL-R Boost=0.5\n", -4.0},
    {"stereo boost reduced to 25 %",
     "[Stereo]\nStereo Boost Enabled=1\nStereo Boost - Never reduce below original level=0\n",
     "[Stereo]\nStereo Boost multiplier=0.25\n", -3.0},
    {"stereo boost without its cap widens more",
     "[Stereo]\nStereo Boost Enabled=1\nStereo Boost maximum amplification=1\n",
     "[Stereo]\nStereo Boost maximum amplification=8\n", 0.5},
    {"reverb equaliser cutting every band lowers the reverb's side",
     "[Stereo L-R Reverb]\nStereo Reverb Enabled=1\nEnabled=1\nUse parametric equalizer=1\n",
     "[Stereo L-R Reverb]\nParametric equalizer gain 1=-12\nParametric equalizer gain 2=-12\n"
     "Parametric equalizer gain 3=-12\nParametric equalizer gain 4=-12\nParametric equalizer gain 5=-12\n"
     "Parametric equalizer gain 6=-12\nParametric equalizer LF gain=-12\nParametric equalizer HF gain=-12\n",
     -0.3},
};

// Each case against its own base; the cases go four at a time.
TEST_F(StereoEqSettings, StereoSettingsMoveTheSideToMidRatioAsLabelled) {
    const std::string input = dir.file("stereo.wav");
    write_file(input, kvtest::float_wav(stereo_programme(), kRate));
    const size_t n = std::size(kWidthCases);
    std::vector<double> base(n), changed(n);
    for (size_t first = 0; first < n; first += 4) {
        std::vector<std::future<void>> runs;
        for (size_t k = first; k < std::min(n, first + 4); ++k) {
            runs.push_back(std::async(std::launch::async, [&, k] {
                const WidthCase& c = kWidthCases[k];
                base[k] = side_to_mid_db(run("base" + std::to_string(k), input, c.base));
                changed[k] = side_to_mid_db(run("changed" + std::to_string(k), input, std::string(c.base) + c.change));
            }));
        }
        for (auto& r : runs) r.get();
    }
    for (size_t k = 0; k < n; ++k) {
        const WidthCase& c = kWidthCases[k];
        const double moved = changed[k] - base[k];
        if (c.at_least_db > 0)
            EXPECT_GE(moved, c.at_least_db) << c.what << ": S/M " << base[k] << " -> " << changed[k] << " dB";
        else
            EXPECT_LE(moved, c.at_least_db) << c.what << ": S/M " << base[k] << " -> " << changed[k] << " dB";
    }
}

// A parametric band at 1 kHz lifts the 1 kHz tone by about its gain and leaves
// the 6 kHz tone; with the drawn curve chosen instead the band does nothing.
TEST_F(StereoEqSettings, ParametricBandLiftsItsFrequencyByItsGain) {
    const std::string input = dir.file("tones.wav");
    write_file(input, kvtest::float_wav(two_tones(), kRate));
    const std::string eq = "[Equalizer]\nEnabled=1\n";
    const std::string band = "Parametric equalizer gain 1=6\nParametric equalizer frequency 1=1000\n"
                             "Parametric equalizer Q 1=2\n";
    std::vector<float> flat, lifted, drawn;
    auto a = std::async(std::launch::async, [&] { flat = run("flat", input, eq + "Use parametric equalizer=1\n"); });
    auto b = std::async(std::launch::async,
                        [&] { lifted = run("lifted", input, eq + "Use parametric equalizer=1\n" + band); });
    a.get();
    b.get();
    drawn = run("drawn", input, eq + "Use parametric equalizer=0\n" + band);

    const double lift_1k = tone_db(lifted, 1000.0) - tone_db(flat, 1000.0);
    const double lift_6k = tone_db(lifted, 6000.0) - tone_db(flat, 6000.0);
    EXPECT_NEAR(lift_1k - lift_6k, 6.0, 1.5) << "1 kHz " << lift_1k << " dB, 6 kHz " << lift_6k << " dB";
    EXPECT_NEAR(tone_db(drawn, 1000.0) - tone_db(drawn, 6000.0), tone_db(flat, 1000.0) - tone_db(flat, 6000.0), 0.2);
}

// Two short bursts, 300 Hz at 0.6 s and 6 kHz at 1.2 s, in both channels.
std::vector<float> two_bursts() {
    const int n = 2 * kRate;
    std::vector<float> stereo(2 * n, 0.0f);
    const int length = kRate / 50;  // 20 ms, Hann-shaped
    for (const auto& [hz, at] : {std::pair{300.0, 0.6}, std::pair{6000.0, 1.2}}) {
        const int start = static_cast<int>(at * kRate);
        for (int i = 0; i < length; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * kPi * i / length);
            const float x = static_cast<float>(0.1 * w * std::sin(2 * kPi * hz * i / kRate));
            stereo[2 * (start + i)] = x;
            stereo[2 * (start + i) + 1] = x;
        }
    }
    return stereo;
}

// Energy centroid (in samples) of the left channel within +-0.2 s of `at`.
double burst_centre(const std::vector<float>& out, double at) {
    const long frames = static_cast<long>(out.size() / 2);
    const long from = std::max(0L, static_cast<long>((at - 0.2) * kRate));
    const long to = std::min(frames, static_cast<long>((at + 0.2) * kRate));
    double sum = 0.0, weighted = 0.0;
    for (long i = from; i < to; ++i) {
        const double e = static_cast<double>(out[2 * i]) * out[2 * i];
        sum += e;
        weighted += e * static_cast<double>(i);
    }
    return sum > 0.0 ? weighted / sum : 0.0;
}

// The phase-delay curve is drawn in milliseconds per frequency: points from
// 3 kHz up at 2 ms move the 6 kHz burst about 96 samples (at 48 kHz) later
// against the 300 Hz burst; a flat curve moves neither.
TEST_F(StereoEqSettings, DrawnPhaseDelayCurveDelaysItsBand) {
    const std::string input = dir.file("bursts.wav");
    write_file(input, kvtest::float_wav(two_bursts(), kRate));
    // The curve's point names, from an export of the defaults.
    const std::string exported = dir.file("defaults.kvs");
    const auto r = run_kelvora({"-q", input, dir.file("unused.wav"), "-x", exported});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string high_points;
    {
        std::ifstream in(exported);
        std::string line;
        bool section = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') section = line == "[Phase Equalizer]";
            if (!section || line.rfind("PEQ ", 0) != 0) continue;
            const double hz = std::atof(line.c_str() + 4);
            if (hz >= 3000.0) high_points += line.substr(0, line.find('=')) + "=2\n";
        }
    }
    ASSERT_FALSE(high_points.empty()) << "no curve points in the export";
    const std::string on = "[Phase Equalizer]\nEnabled=1\n";
    std::vector<float> flat, delayed;
    auto a = std::async(std::launch::async, [&] { flat = run("flat_delay", input, on); });
    delayed = run("high_delay", input, on + high_points);
    a.get();
    const double low = burst_centre(delayed, 0.61) - burst_centre(flat, 0.61);
    const double high = burst_centre(delayed, 1.21) - burst_centre(flat, 1.21);
    EXPECT_NEAR(high - low, 96.0, 15.0) << "300 Hz moved " << low << ", 6 kHz moved " << high << " samples";
}

// "Flip phase" adds the delayed side signal as R - L instead of L - R: the
// stereo delay's gain follows squared levels only, so the two settings add
// the same signal with opposite signs around the programme as the chain
// passes it without the delay.
TEST_F(StereoEqSettings, StereoDelayFlipPhaseTurnsTheAddedSideAround) {
    const std::vector<float> programme = stereo_programme();
    const std::string input = dir.file("stereo_delay.wav");
    write_file(input, kvtest::float_wav(programme, kRate));
    const std::string on = "[Stereo Delay]\nEnabled=1\n";
    std::vector<float> plain, flipped, without;
    auto a = std::async(std::launch::async, [&] { plain = run("sd_plain", input, on + "Flip phase=0\n"); });
    auto b = std::async(std::launch::async, [&] { without = run("sd_without", input, "[Stereo Delay]\nEnabled=0\n"); });
    flipped = run("sd_flipped", input, on + "Flip phase=1\n");
    a.get();
    b.get();
    ASSERT_EQ(plain.size(), programme.size());
    ASSERT_EQ(flipped.size(), programme.size());
    ASSERT_EQ(without.size(), programme.size());
    double added = 0.0, rest = 0.0;
    for (size_t i = 0; i < programme.size(); ++i) {
        const double a0 = plain[i] - without[i], a1 = flipped[i] - without[i];
        added += a0 * a0;
        rest += (a0 + a1) * (a0 + a1);
    }
    added = std::sqrt(added / static_cast<double>(programme.size()));
    rest = std::sqrt(rest / static_cast<double>(programme.size()));
    EXPECT_GT(added, 1e-3) << "the stereo delay added nothing";
    EXPECT_LT(rest, 0.01 * added) << "added " << added << ", left after the flip " << rest;
}

}  // namespace

}  // namespace stereo_eq_settings_test
