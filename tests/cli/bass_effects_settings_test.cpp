// Bass effect settings judged through the program against what their labels
// promise: the Sub Bass Boost lifts the low end by its curve and strength and
// holds the lift back for bass that is already loud; the Bass Exciter's
// third-harmonic curve scales the third-harmonic share of what it adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace bass_effects_settings_test {

using clitest::run_kelvora;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

using kvtest::write_file;

// 3 s of a 40 Hz and a 1 kHz tone in both channels, the 40 Hz one at
// `bass` (at `first_half_bass` for the first 1.5 s when given) and the 1 kHz
// one at 0.05 of full scale.
std::vector<float> bass_and_mid(double bass, double first_half_bass = -1.0) {
    const int n = 3 * kRate;
    std::vector<float> stereo(2 * n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double b = first_half_bass >= 0.0 && t < 1.5 ? first_half_bass : bass;
        const float x = static_cast<float>(b * std::sin(2 * kPi * 40.0 * t) + 0.05 * std::sin(2 * kPi * 1000.0 * t));
        stereo[2 * i] = x;
        stereo[2 * i + 1] = x;
    }
    return stereo;
}

// Amplitude of one frequency in the left channel between t0 and t1 seconds
// (dB); by default over the last second.
double tone_db(const std::vector<float>& out, double hz, double t0 = -1.0, double t1 = -1.0) {
    const size_t frames = out.size() / 2;
    const size_t from = t0 < 0.0 ? (frames > static_cast<size_t>(kRate) ? frames - kRate : 0)
                                 : std::min(frames, static_cast<size_t>(t0 * kRate));
    const size_t to = t1 < 0.0 ? frames : std::min(frames, static_cast<size_t>(t1 * kRate));
    double re = 0.0, im = 0.0;
    size_t count = 0;
    for (size_t i = from; i < to; ++i, ++count) {
        const double phase = 2 * kPi * hz * static_cast<double>(i) / kRate;
        re += out[2 * i] * std::cos(phase);
        im += out[2 * i] * std::sin(phase);
    }
    return 20.0 * std::log10(2.0 * std::hypot(re, im) / static_cast<double>(std::max<size_t>(count, 1)) + 1e-30);
}

// Energy of a - b over the last second, in dB against full scale.
double difference_db(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    const size_t from = n > static_cast<size_t>(2 * kRate) ? n - 2 * kRate : 0;
    double e = 0.0;
    for (size_t i = from; i < n; ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
    return 10.0 * std::log10(e / static_cast<double>(n - from) + 1e-30);
}

// The Sub Bass Boost curve: +6 dB at every drawn point up to 100 Hz.
std::string sub_bass_curve() {
    static const int kPoints[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                  29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 42, 43, 44, 46, 47, 49, 50,
                                  52, 53, 55, 57, 58, 60, 62, 64, 66, 68, 70, 72, 74, 77, 79, 81, 84, 87, 89,
                                  92, 95, 98};
    std::string text;
    for (int f : kPoints) text += "PEQ " + std::to_string(f) + " Hz=6\n";
    return text;
}

class BassEffectsSettings : public ::testing::Test {
protected:
    kvtest::TempDir dir;

    std::vector<float> run(const std::string& name, const std::string& input, const std::string& settings) {
        return clitest::run_with_settings(dir, name, input, settings);
    }

    // Runs the settings of each entry on `input`, four at a time.
    std::vector<std::vector<float>> run_all(const std::string& input, const std::vector<std::string>& settings) {
        std::vector<std::vector<float>> out(settings.size());
        for (size_t first = 0; first < settings.size(); first += 4) {
            std::vector<std::future<void>> runs;
            for (size_t k = first; k < std::min(settings.size(), first + 4); ++k)
                runs.push_back(std::async(std::launch::async,
                                          [&, k] { out[k] = run("run" + std::to_string(k), input, settings[k]); }));
            for (auto& r : runs) r.get();
        }
        return out;
    }
};

}  // namespace

// Sub Bass Boost with a +6 dB curve up to 100 Hz: the boost is added with the
// factor strength - 1, so strength 1 adds nothing, 1.5 lifts the 40 Hz tone
// by 20 log10 1.5 and 2 by 6 dB; the 1 kHz tone stays where it was.
TEST_F(BassEffectsSettings, SubBassBoostLiftsTheLowEndByItsStrength) {
    const std::string input = dir.file("quiet_bass.wav");
    write_file(input, kvtest::float_wav(bass_and_mid(0.05), kRate));
    const std::string on = "[True Bass]\nEnabled=1\nSub Bass Boost Enabled=1\n" + sub_bass_curve();
    struct Case {
        double strength, lift_db;
    };
    const Case cases[] = {{1.0, 0.0}, {1.5, 3.52}, {2.0, 6.02}};
    std::vector<std::string> settings = {""};
    for (const Case& c : cases) settings.push_back(on + "Compressor Effect strength=" + std::to_string(c.strength) + "\n");
    const auto out = run_all(input, settings);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& y = out[k + 1];
        EXPECT_NEAR(tone_db(y, 40.0) - tone_db(out[0], 40.0), cases[k].lift_db, 0.3) << "strength " << cases[k].strength;
        EXPECT_NEAR(tone_db(y, 1000.0) - tone_db(out[0], 1000.0), 0.0, 0.1) << "strength " << cases[k].strength;
    }
}

// The loudness detection holds the lift back for bass that is already loud: a
// 40 Hz tone near full scale keeps less of its 6 dB lift with a lower
// threshold, less again with part of the boost taken away ("Reduce boost for
// already loud bass") or with a low limit level; a quiet tone keeps all of it.
TEST_F(BassEffectsSettings, SubBassBoostHoldsBackTheLiftOfLoudBass) {
    const std::string base = "[True Bass]\nEnabled=1\nSub Bass Boost Enabled=1\nCompressor Effect strength=2\n" +
                             sub_bass_curve();
    const std::vector<std::string> settings = {
        "",
        base,
        base + "Threshold=1024\n",
        base + "Threshold=1024\nMinimum remaining level=0.5\n",
        base + "Limit level=4096\n",
    };
    std::vector<double> lift[2];
    const double levels[2] = {0.05, 0.5};
    for (int l = 0; l < 2; ++l) {
        const std::string input = dir.file("bass" + std::to_string(l) + ".wav");
        write_file(input, kvtest::float_wav(bass_and_mid(levels[l]), kRate));
        const auto out = run_all(input, settings);
        for (size_t k = 1; k < out.size(); ++k) lift[l].push_back(tone_db(out[k], 40.0) - tone_db(out[0], 40.0));
    }
    for (size_t k = 0; k < lift[0].size(); ++k) EXPECT_NEAR(lift[0][k], 6.02, 0.3) << "quiet bass, case " << k;
    const std::vector<double>& loud = lift[1];
    EXPECT_GT(loud[0], 4.5) << "the start threshold lets most of the lift through";
    EXPECT_LT(loud[1], loud[0] - 0.5) << "a lower threshold";
    EXPECT_LT(loud[2], loud[1] - 0.4) << "half the boost taken away";
    EXPECT_LT(loud[3], loud[0] - 1.0) << "a low limit level";
}

// The release hold keeps the lift down after loud bass: 1.5 s of a loud
// 40 Hz tone and then a quiet one. Without the hold the quiet tone has its
// whole lift back within 50 ms; with a 1.9 s hold it is still held down a few
// tenths of a second later and has come part of the way back after a second.
TEST_F(BassEffectsSettings, SubBassBoostReleaseHoldKeepsTheLiftDownAfterLoudBass) {
    const std::string input = dir.file("loud_then_quiet.wav");
    write_file(input, kvtest::float_wav(bass_and_mid(0.05, 0.5), kRate));
    const std::string base = "[True Bass]\nEnabled=1\nSub Bass Boost Enabled=1\nCompressor Effect strength=2\n"
                             "Threshold=1024\n" + sub_bass_curve();
    const auto out = run_all(input, {"", base, base + "Release hold speed=1875\n"});
    auto lift = [&](const std::vector<float>& y, double t0, double t1) {
        return tone_db(y, 40.0, t0, t1) - tone_db(out[0], 40.0, t0, t1);
    };
    const double early = lift(out[2], 1.55, 1.85), late = lift(out[2], 2.5, 2.9);
    EXPECT_NEAR(lift(out[1], 1.55, 1.85), 6.02, 0.5) << "without the hold";
    EXPECT_LT(early, lift(out[1], 1.55, 1.85) - 3.0) << "the hold lets the lift back at once";
    EXPECT_GT(late, early + 1.5) << "the lift does not come back";
}

// The Bass Exciter with only its third-harmonic generator weighted (Volume 2
// at 0): lowering the third harmonic's curve to 0.25 (-12 dB) lowers what the
// exciter adds by about as much, while the same change of the second
// harmonic's curve leaves it.
TEST_F(BassEffectsSettings, BassExciterThirdHarmonicCurveScalesWhatItAdds) {
    const std::string input = dir.file("bass.wav");
    write_file(input, kvtest::float_wav(bass_and_mid(0.3), kRate));
    const std::string on = "[Bass Exciter]\nBass Exciter On=1\nVolume 2=0\n";
    auto curve = [](int set) {
        std::string text;
        for (const char* point : {"start", "mix1", "mix2"})
            text += std::string("Original excited ") + point + " multiplier " + std::to_string(set) + "=0.25\n";
        return text;
    };
    const auto out = run_all(input, {"", on, on + curve(3), on + curve(2)});
    const double added = difference_db(out[1], out[0]);
    ASSERT_GT(added, -40.0) << "the exciter adds nothing on this programme";
    EXPECT_NEAR(difference_db(out[2], out[0]) - added, -12.0, 3.0) << "third-harmonic curve at 0.25";
    EXPECT_NEAR(difference_db(out[3], out[0]) - added, 0.0, 0.5) << "second-harmonic curve at 0.25";
}

// The Bass Boost starts in its legacy form both on its page and in a session
// that never stored the page: a settings file saved without any loaded says
// so, and the form it names runs the same as switching the Bass Boost on alone.
TEST_F(BassEffectsSettings, BassBoostStartsInItsLegacyFormWithOrWithoutASettingsFile) {
    const std::string input = dir.file("short.wav");
    std::vector<float> tone = bass_and_mid(0.3);
    tone.resize(2 * kRate / 2);
    write_file(input, kvtest::float_wav(tone, kRate));
    const std::string saved = dir.file("saved.kvs");
    const auto r = run_kelvora({"-q", "-x", saved, input, dir.file("plain.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = kvtest::read_file(saved);
    const size_t section = text.find("[Bass Boost]");
    ASSERT_NE(section, std::string::npos);
    const size_t end = text.find("\n[", section + 1);
    const std::string bass_boost = text.substr(section, end == std::string::npos ? std::string::npos : end - section);
    EXPECT_NE(bass_boost.find("\nLegacy Bass Boost mode=1\n"), std::string::npos) << bass_boost;

    const auto out = run_all(input, {"[Bass Boost]\nEnabled=1\n", "[Bass Boost]\nEnabled=1\nLegacy Bass Boost mode=1\n",
                                     "[Bass Boost]\nEnabled=1\nLegacy Bass Boost mode=0\n"});
    EXPECT_EQ(out[0], out[1]);
    EXPECT_NE(out[0], out[2]);
}

}  // namespace bass_effects_settings_test
