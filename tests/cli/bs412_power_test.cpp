// The multiplex power of the stereo output with the FM example settings, over
// every 60-second window of a loud programme: the stereo pair's power
// p = ((L + R) / 2)^2 + ((L - R) x 0.35355338)^2 (the mid signal and the
// difference signal at the half amplitude of its subcarrier), measured after a
// 50 us pre-emphasis since the example writes a flat output, against the
// reference tone of 19 kHz deviation out of 75 kHz (RMS 5,869.854 on a full
// scale of 32,768). The programme is 75 s long here (KV_BS412_SECONDS sets
// another length, such as 180 for three minutes).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

namespace {

constexpr int kRate = 48000;
constexpr double kReferenceRms = 5869.854;  // 19 kHz of 75 kHz deviation on a full scale of 32,768
constexpr double kPi = 3.14159265358979323846;

// Loud programme: pink noise, the right channel partly its own, with a slow
// level swing of 6 dB so that the controller has to move.
std::vector<float> loud_programme(int64_t frames) {
    std::mt19937 rng(412u);
    std::normal_distribution<float> white(0.0f, 1.0f);
    kvtest::PinkFilter a, b;
    std::vector<float> out(2 * frames);
    for (int64_t i = 0; i < frames; ++i) {
        const float common = a(white(rng));
        const float own = b(white(rng));
        const double swing = std::pow(10.0, (-3.0 + 3.0 * std::sin(2.0 * kPi * i / (kRate * 23.0))) / 20.0);
        const float g = static_cast<float>(0.3 * swing);
        out[2 * i] = g * common;
        out[2 * i + 1] = g * (0.7f * common + 0.3f * own);
    }
    return out;
}

// 50 us pre-emphasis (1 + j w tau, the network's own response) of one channel
// by FFT over the whole signal.
std::vector<float> pre_emphasised(const std::vector<float>& x) {
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<float> buffer(x);
    std::vector<std::complex<float>> spec(n / 2 + 1);
    auto* c = reinterpret_cast<fftwf_complex*>(spec.data());
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(static_cast<int>(n), buffer.data(), c, FFTW_ESTIMATE);
    fftwf_execute(fwd);
    fftwf_destroy_plan(fwd);
    for (int64_t k = 0; k <= n / 2; ++k) {
        const double w = 2.0 * kPi * static_cast<double>(k) * kRate / static_cast<double>(n) * 50e-6;
        spec[k] *= std::complex<float>(1.0f, static_cast<float>(w)) / static_cast<float>(n);
    }
    fftwf_plan back = fftwf_plan_dft_c2r_1d(static_cast<int>(n), c, buffer.data(), FFTW_ESTIMATE);
    fftwf_execute(back);
    fftwf_destroy_plan(back);
    return buffer;
}

// The FM example (with `extra` settings lines) on `seconds` of the loud
// programme; the multiplex power of each whole second of the output, measured
// after the pre-emphasis (or flat with KV_BS412_FLAT).
std::vector<double> power_per_second(double seconds, const std::string& extra) {
    const int64_t frames = static_cast<int64_t>(seconds * kRate);
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string settings = dir.file("fm.kvs");
    const std::string out = dir.file("out.wav");
    kvtest::write_file(in, kvtest::float_wav(loud_programme(frames), kRate));
    kvtest::write_file(settings, kvtest::read_file(EXAMPLE_SETTINGS) + "\n" + extra +
                                     "\n[Kelvora Configuration]\nCPU threads=4\n");
    const auto r = clitest::run_kelvora({"-q", "-s", settings, in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<float> y = kvtest::float_wav_samples(kvtest::read_file(out));
    const int64_t n = static_cast<int64_t>(y.size() / 2);
    std::vector<float> left(n), right(n);
    for (int64_t i = 0; i < n; ++i) {
        left[i] = 32768.0f * y[2 * i];
        right[i] = 32768.0f * y[2 * i + 1];
    }
    if (!std::getenv("KV_BS412_FLAT") && n > 0) {
        left = pre_emphasised(left);
        right = pre_emphasised(right);
    }
    const int64_t whole = n / kRate;
    std::vector<double> second(whole, 0.0);
    for (int64_t i = 0; i < whole * kRate; ++i) {
        const double m = 0.5 * (static_cast<double>(left[i]) + right[i]);
        const double d = 0.35355338 * (static_cast<double>(left[i]) - right[i]);
        second[i / kRate] += m * m + d * d;
    }
    return second;
}

TEST(Bs412Power, EverySixtySecondWindowStaysAtTheTarget) {
    double seconds = 75.0;
    if (const char* s = std::getenv("KV_BS412_SECONDS")) seconds = std::max(61.0, std::atof(s));
    const std::vector<double> second = power_per_second(seconds, "");
    const int64_t whole = static_cast<int64_t>(second.size());
    ASSERT_GE(whole, 60);

    // Every 60 s window in steps of one second.
    double worst = 0.0;
    for (int64_t s = 0; s + 60 <= whole; ++s) {
        double sum = 0.0;
        for (int64_t k = s; k < s + 60; ++k) sum += second[k];
        worst = std::max(worst, sum / (60.0 * kRate));
    }
    const double worst_db = 10.0 * std::log10(worst / (kReferenceRms * kReferenceRms));
    // The full composite adds the 9 % pilot and the 4 % RDS subcarrier (their
    // mean powers, full scale 32,768 for 100 %).
    const double pilot = 0.09 * 32768.0, rds = 0.04 * 32768.0;
    const double full_db =
        10.0 * std::log10((worst + 0.5 * pilot * pilot + 0.5 * rds * rds) / (kReferenceRms * kReferenceRms));
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("worst_window_dbr", std::to_string(worst_db));
    RecordProperty("with_pilot_and_rds_dbr", std::to_string(full_db));
    EXPECT_LE(worst_db, 0.2);
}

// A heavier weight on the latest 7.5 seconds makes the controller hold their
// level lower: the output's power over the last 10 s of a 20 s programme
// falls (by about the weight, 6 dB at the most).
TEST(Bs412Power, IntervalWeightLowersTheLevel) {
    auto last_ten = [](const std::vector<double>& second) {
        double sum = 0.0;
        for (size_t k = second.size() - 10; k < second.size(); ++k) sum += second[k];
        return 10.0 * std::log10(sum / (10.0 * kRate) / (kReferenceRms * kReferenceRms));
    };
    // The weights belong to the current gain law (legacy mode off).
    const std::string law = "[BS412]\nBS412 legacy mode=0\n";
    const std::vector<double> plain = power_per_second(20.0, law);
    const std::vector<double> weighted = power_per_second(20.0, law + "Multiply 7.5 sec by=2\n");
    ASSERT_GE(plain.size(), 19u);
    ASSERT_EQ(plain.size(), weighted.size());
    const double drop = last_ten(plain) - last_ten(weighted);
    RecordProperty("drop_db", std::to_string(drop));
    EXPECT_GT(drop, 1.0);
    EXPECT_LT(drop, 7.0);
}

}  // namespace
