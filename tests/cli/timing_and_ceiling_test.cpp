// Settings of the stereo repair and CPU pages judged through the real program
// on generated programme: the azimuth correction realigns a pair whose right
// channel is late, every block size keeps the output aligned with the input at
// every rate, the block size changes what the low-latency phase rotation does,
// and the output ceiling holds for float output that stays pre-emphasised.
// Lags come from a cross-correlation of the two signals (FFTW; the azimuth
// case also by numpy).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"


namespace {

using kvtest::write_file;

// Pink noise (three-pole approximation), RMS about `level`.
std::vector<float> pink(size_t n, float level, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> out(n);
    kvtest::PinkFilter pink;
    for (size_t i = 0; i < n; ++i) {
        const float x = white(rng);
        const float p = pink(x);
        out[i] = level * 0.25f * p;
    }
    return out;
}

// `x` delayed by `d` samples (fractional), by a Hann-windowed sinc of 129 taps.
std::vector<float> delayed(const std::vector<float>& x, double d) {
    constexpr int kHalf = 64;
    const int whole = static_cast<int>(std::floor(d));
    const double frac = d - whole;
    std::vector<double> taps(2 * kHalf + 1);
    for (int k = -kHalf; k <= kHalf; ++k) {
        const double t = k - frac;
        const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        const double w = 0.5 + 0.5 * std::cos(M_PI * t / (kHalf + 1));
        taps[k + kHalf] = sinc * w;
    }
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        double acc = 0.0;
        for (int k = -kHalf; k <= kHalf; ++k) {
            const int64_t j = static_cast<int64_t>(i) - whole - k;
            if (j >= 0 && j < static_cast<int64_t>(x.size())) acc += taps[k + kHalf] * x[j];
        }
        y[i] = static_cast<float>(acc);
    }
    return y;
}

std::vector<float> channel(const std::vector<float>& interleaved, int c, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<float> out;
    const size_t frames = interleaved.size() / 2;
    for (size_t i = from; i < std::min(frames, to); ++i) out.push_back(interleaved[2 * i + c]);
    return out;
}

// The lag (in samples, with a parabolic refinement) by which `b` follows
// `a`: the peak of the cross-correlation within +-max_lag.
double lag_of(const std::vector<float>& a, const std::vector<float>& b, int max_lag) {
    const size_t n = std::min(a.size(), b.size());
    size_t size = 1;
    while (size < 2 * n) size <<= 1;
    std::vector<float> ta(size, 0.0f), tb(size, 0.0f), r(size);
    std::copy_n(a.begin(), n, ta.begin());
    std::copy_n(b.begin(), n, tb.begin());
    std::vector<std::complex<float>> fa(size / 2 + 1), fb(size / 2 + 1);
    auto* ca = reinterpret_cast<fftwf_complex*>(fa.data());
    auto* cb = reinterpret_cast<fftwf_complex*>(fb.data());
    fftwf_plan pa = fftwf_plan_dft_r2c_1d(static_cast<int>(size), ta.data(), ca, FFTW_ESTIMATE);
    fftwf_plan pb = fftwf_plan_dft_r2c_1d(static_cast<int>(size), tb.data(), cb, FFTW_ESTIMATE);
    fftwf_execute(pa);
    fftwf_execute(pb);
    for (size_t k = 0; k < fa.size(); ++k) fa[k] = std::conj(fa[k]) * fb[k];
    fftwf_plan back = fftwf_plan_dft_c2r_1d(static_cast<int>(size), ca, r.data(), FFTW_ESTIMATE);
    fftwf_execute(back);
    fftwf_destroy_plan(pa);
    fftwf_destroy_plan(pb);
    fftwf_destroy_plan(back);
    auto at = [&](int lag) { return static_cast<double>(r[(lag + static_cast<int64_t>(size)) % size]); };
    int best = 0;
    for (int lag = -max_lag; lag <= max_lag; ++lag)
        if (at(lag) > at(best)) best = lag;
    const double y0 = at(best - 1), y1 = at(best), y2 = at(best + 1);
    const double den = y0 - 2.0 * y1 + y2;
    return best + (den < 0.0 ? 0.5 * (y0 - y2) / den : 0.0);
}

class TimingAndCeiling : public ::testing::Test {
protected:
    kvtest::TempDir dir;

    // Runs the program on `programme` at `rate` with the settings lines given
    // (one processing thread unless they say otherwise); the interleaved output.
    std::vector<float> run(const std::string& name, const std::vector<float>& programme, int rate,
                           const std::string& settings) {
        const std::string in = dir.file(name + "_in.wav");
        write_file(in, kvtest::float_wav(programme, rate));
        return clitest::run_with_settings(dir, name, in, settings);
    }
};

// 10 s of pink noise with the right channel 0.2 ms (9.6 samples) late: with
// the correction on (limit 100 um, 2 um/s) the channels line up within one
// sample over the last 5 s; without it the lag stays.
TEST_F(TimingAndCeiling, AzimuthCorrectionRealignsALateRightChannel) {
    constexpr int kRate = 48000;
    const std::vector<float> left = pink(10 * kRate, 0.3f, 11);
    const std::vector<float> programme = kvtest::interleave(left, delayed(left, 0.0002 * kRate));
    const std::string on =
        "[Stereo]\nStereo AZIMUTH Enabled=1\nAZIMUTH limit=100\nAZIMUTH change speed=2\n";
    std::vector<float> corrected, plain;
    auto a = std::async(std::launch::async, [&] { corrected = run("azimuth_on", programme, kRate, on); });
    plain = run("azimuth_off", programme, kRate, "");
    a.get();
    ASSERT_EQ(corrected.size(), programme.size());
    ASSERT_EQ(plain.size(), programme.size());
    const size_t from = 5 * kRate;
    const double lag_plain = lag_of(channel(plain, 0, from), channel(plain, 1, from), 40);
    const double lag_corrected = lag_of(channel(corrected, 0, from), channel(corrected, 1, from), 40);
    EXPECT_GE(lag_plain, 9.0);
    EXPECT_LE(lag_plain, 10.0);
    EXPECT_LE(std::fabs(lag_corrected), 1.0) << "without the correction: " << lag_plain;

    // The same judgement by numpy's own cross-correlation (where a Python
    // with numpy is there), so that the lag does not rest on our FFT use.
    std::string python;
    for (const char* candidate : {"python3", "/usr/bin/python3"})
        if (python.empty() && clitest::shell(std::string(candidate) + " -c \"import numpy\"")) python = candidate;
    if (python.empty()) {
        std::printf("numpy is missing: the lags were judged by FFTW only\n");
        return;
    }
    auto raw = [&](const std::string& name, const std::vector<float>& x) {
        const std::string path = dir.file(name);
        write_file(path, std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float)));
        return path;
    };
    const std::string script = dir.file("lag.py");
    write_file(script,
               "import sys\n"
               "import numpy as np\n"
               "def lag(path):\n"
               "    x = np.fromfile(path, dtype='<f4').reshape(-1, 2)[5 * 48000:].astype(np.float64)\n"
               "    n = 1 << int(np.ceil(np.log2(2 * len(x))))\n"
               "    c = np.fft.irfft(np.conj(np.fft.rfft(x[:, 0], n)) * np.fft.rfft(x[:, 1], n), n)\n"
               "    lags = np.arange(-40, 41)\n"
               "    v = c[lags % n]\n"
               "    k = int(np.argmax(v))\n"
               "    best = float(lags[k])\n"
               "    if 0 < k < len(v) - 1:\n"
               "        den = v[k - 1] - 2 * v[k] + v[k + 1]\n"
               "        if den < 0: best += 0.5 * (v[k - 1] - v[k + 1]) / den\n"
               "    return best\n"
               "print(' '.join('%.3f' % lag(p) for p in sys.argv[1:]))\n");
    const std::string judged = clitest::shell_output(python + " " + script + " " + raw("plain.f32", plain) + " " +
                                                     raw("corrected.f32", corrected));
    double numpy_plain = 0.0, numpy_corrected = 0.0;
    ASSERT_EQ(std::sscanf(judged.c_str(), "%lf %lf", &numpy_plain, &numpy_corrected), 2) << judged;
    EXPECT_GE(numpy_plain, 9.0);
    EXPECT_LE(numpy_plain, 10.0);
    EXPECT_LE(std::fabs(numpy_corrected), 1.0) << "numpy, without the correction: " << numpy_plain;
    std::printf("lag over the last 5 s (numpy): %.3f samples corrected, %.3f without\n", numpy_corrected,
                numpy_plain);
}

// Every block size at every rate keeps the output aligned with the input:
// the delay the program drops is the delay of the processing. Half a second
// of noise through the default chain (nothing switched on that moves the
// signal in time) at each latency choice.
TEST_F(TimingAndCeiling, EveryBlockSizeAtEveryRateKeepsTheOutputAligned) {
    const int rates[] = {44100, 48000, 96000, 192000};
    const int sizes[] = {128, 256, 512, 1024, 2048, 4096};
    struct Run {
        int rate, size;
        std::vector<float> in, out;
    };
    std::vector<Run> runs;
    for (int rate : rates)
        for (int size : sizes) runs.push_back(Run{rate, size, {}, {}});
    for (size_t first = 0; first < runs.size(); first += 4) {
        std::vector<std::future<void>> batch;
        for (size_t k = first; k < std::min(runs.size(), first + 4); ++k) {
            batch.push_back(std::async(std::launch::async, [&, k] {
                Run& r = runs[k];
                const std::vector<float> mono = pink(r.rate / 2, 0.1f, 5 + static_cast<uint32_t>(k));
                r.in = kvtest::interleave(mono, mono);
                r.out = run("latency" + std::to_string(k), r.in, r.rate,
                            "[Common]\nLatency (samples)=" + std::to_string(r.size) + "\n");
            }));
        }
        for (auto& b : batch) b.get();
    }
    for (const Run& r : runs) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << r.size << " samples");
        ASSERT_EQ(r.out.size(), r.in.size());
        const double lag = lag_of(channel(r.in, 0), channel(r.out, 0), 16384);
        EXPECT_EQ(std::lround(lag), 0) << lag;
    }
}

// With the phase rotation on, the block size picks the rotation's form: the
// smaller blocks run it from the impulse history, and 256 and 1024 samples
// come out differently (both rotated: the rotation changes the waveform, not
// the level).
TEST_F(TimingAndCeiling, BlockSizeReachesThePhaseRotation) {
    constexpr int kRate = 48000;
    const std::vector<float> mono = pink(kRate, 0.1f, 3);
    const std::vector<float> in = kvtest::interleave(mono, mono);
    const std::string rotation = "[Phase Rotator]\nAll Phase effects Enabled=1\nEnabled=1\n";
    std::vector<float> small, large, plain;
    auto a = std::async(std::launch::async,
                        [&] { small = run("rot256", in, kRate, "[Common]\nLatency (samples)=256\n" + rotation); });
    auto b = std::async(std::launch::async,
                        [&] { large = run("rot1024", in, kRate, "[Common]\nLatency (samples)=1024\n" + rotation); });
    plain = run("plain256", in, kRate, "[Common]\nLatency (samples)=256\n");
    a.get();
    b.get();
    ASSERT_EQ(small.size(), in.size());
    ASSERT_EQ(large.size(), in.size());
    ASSERT_EQ(plain.size(), in.size());
    auto moved = [](const std::vector<float>& x, const std::vector<float>& y) {
        size_t count = 0;
        for (size_t i = 0; i < x.size(); ++i)
            if (std::fabs(x[i] - y[i]) > 1e-4f) ++count;
        return count;
    };
    auto rms = [](const std::vector<float>& x) {
        double sum = 0.0;
        for (float v : x) sum += static_cast<double>(v) * v;
        return std::sqrt(sum / static_cast<double>(x.size()));
    };
    EXPECT_GT(moved(small, large), in.size() / 10);
    EXPECT_GT(moved(small, plain), in.size() / 2);
    EXPECT_NEAR(20.0 * std::log10(rms(small) / rms(plain)), 0.0, 1.0);
}

// Above 1024 samples "As early as possible" places the rotator: 1 before all
// processing, 0 late, just before the final clipper. With nothing but linear
// stages between the two places, both give the same rotated output; with the
// pre-compressor riding the level between them, the late rotation sees the
// ridden signal and the output differs.
TEST_F(TimingAndCeiling, RotatorPlacementMovesTheRotationPastTheDynamics) {
    constexpr int kRate = 48000;
    const std::vector<float> mono = pink(kRate, 0.1f, 4);
    const std::vector<float> in = kvtest::interleave(mono, mono);
    auto settings = [](int early, bool rotate, bool dynamics) {
        std::string text = "[Common]\nLatency (samples)=4096\n";
        if (rotate)
            text += "[Phase Rotator]\nEnabled=1\nNumber of rotations=4\nSmoothness=0.95\nAs early as possible=" +
                    std::to_string(early) + "\n";
        if (dynamics) text += "[Pre Compressor]\nEnabled=1\nDrive=32\n";
        return text;
    };
    struct Case {
        const char* name;
        int early;
        bool rotate, dynamics;
        std::vector<float> out;
    };
    std::vector<Case> cases{{"plain", 0, false, false, {}}, {"early", 1, true, false, {}},
                            {"late", 0, true, false, {}},   {"early_agc", 1, true, true, {}},
                            {"late_agc", 0, true, true, {}}};
    std::vector<std::future<void>> jobs;
    for (Case& c : cases)
        jobs.push_back(std::async(std::launch::async, [&, pc = &c] {
            pc->out = run(std::string("place_") + pc->name, in, kRate, settings(pc->early, pc->rotate, pc->dynamics));
        }));
    for (auto& j : jobs) j.get();
    for (const Case& c : cases) ASSERT_EQ(c.out.size(), in.size()) << c.name;
    auto moved = [](const std::vector<float>& x, const std::vector<float>& y, float by) {
        size_t count = 0;
        for (size_t i = 0; i < x.size(); ++i)
            if (std::fabs(x[i] - y[i]) > by) ++count;
        return count;
    };
    const std::vector<float>& plain = cases[0].out;
    const std::vector<float>& early = cases[1].out;
    const std::vector<float>& late = cases[2].out;
    // Both places rotate, and by the same filter.
    EXPECT_GT(moved(early, plain, 1e-4f), in.size() / 2);
    EXPECT_GT(moved(late, plain, 1e-4f), in.size() / 2);
    EXPECT_EQ(moved(early, late, 1e-4f), 0u);
    // The pre-compressor between the two places tells them apart.
    EXPECT_GT(moved(cases[3].out, cases[4].out, 1e-4f), in.size() / 10);
}

// The example settings with "Output is pre-emphasized=1": the hard limiter's
// ceiling holds for float output as it does for integer output (no sample
// past full scale), on loud noise where the blocks' overlap-add used to
// carry a limited peak one rounding step past it.
TEST_F(TimingAndCeiling, FloatOutputStaysWithinFullScale) {
    constexpr int kRate = 48000;
    std::string example = kvtest::read_file(EXAMPLE_SETTINGS);
    const std::string flat = "Output is pre-emphasized=0";
    ASSERT_NE(example.find(flat), std::string::npos);
    example.replace(example.find(flat), flat.size(), "Output is pre-emphasized=1");
    std::vector<std::future<std::vector<float>>> runs;
    for (uint32_t seed : {21u, 22u, 23u}) {
        runs.push_back(std::async(std::launch::async, [&, seed] {
            const std::vector<float> in = kvtest::interleave(pink(8 * kRate, 1.2f, seed), pink(8 * kRate, 1.2f, seed + 10));
            return run("ceiling" + std::to_string(seed), in, kRate, example);
        }));
    }
    size_t over = 0;
    float peak = 0.0f;
    for (auto& r : runs) {
        const std::vector<float> out = r.get();
        ASSERT_FALSE(out.empty());
        for (float v : out) {
            peak = std::max(peak, std::fabs(v));
            if (std::fabs(v) > 1.0f) ++over;
        }
    }
    EXPECT_EQ(over, 0u) << "peak " << peak;
    EXPECT_GT(peak, 0.9f);  // the limiter works at its ceiling
}

// The AM transmitter's asymmetry with the hard limiter on: a programme 4 dB
// over full scale on its big side leaves the float file with peaks up to the
// asymmetry's 150 % on the side it allows ("Asymmetry Direction") and at full
// scale on the other; the output's own ceiling guard follows the limiter's
// two ceilings.
TEST_F(TimingAndCeiling, AsymmetryLetsBiggerPeaksThroughOnItsSide) {
    constexpr int kRate = 48000;
    std::vector<float> wave(3 * kRate);
    for (size_t i = 0; i < wave.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        wave[i] = static_cast<float>(-1.8 * (0.5 * std::sin(2.0 * M_PI * 150.0 * t) +
                                             0.3 * std::sin(2.0 * M_PI * 300.0 * t + 0.5) +
                                             0.2 * std::sin(2.0 * M_PI * 450.0 * t + 1.0)));
    }
    struct Case {
        const char* direction;
        float sign;  // the programme's big side: + top, - bottom
    };
    for (const Case& c : {Case{"Top", 1.0f}, Case{"Bottom", -1.0f}}) {
        SCOPED_TRACE(c.direction);
        std::vector<float> mono(wave.size());
        // The wave peaks at about +1.62 and -1.19; the mirrored one the other way.
        for (size_t i = 0; i < wave.size(); ++i) mono[i] = c.sign * wave[i];
        const std::string settings = std::string("[AM Transmitter]\nAM Enabled=1\nAsymmetry Enabled=1\n") +
                                     "Asymmetry Strength=1.5\nAsymmetry Direction=" + c.direction +
                                     "\n[Common]\nHard limit output=1\n";
        const std::vector<float> out =
            run(std::string("asym_") + c.direction, kvtest::interleave(mono, mono), kRate, settings);
        ASSERT_FALSE(out.empty());
        float big = 0.0f, small = 0.0f;
        for (float v : out) {
            big = std::max(big, c.sign * v);
            small = std::max(small, -c.sign * v);
        }
        EXPECT_GT(big, 1.3f);
        EXPECT_LE(big, 1.5f);
        EXPECT_LE(small, 1.0f);
    }
}

// The phase-issue switches of the first stereo record: a pair whose right
// channel is the inverted left comes out with the channels in phase once the
// inversion has lasted its 5 s, and stays inverted without the switch.
TEST_F(TimingAndCeiling, InvertedChannelIsTurnedBack) {
    constexpr int kRate = 48000;
    const std::vector<float> left = pink(10 * kRate, 0.2f, 17);
    std::vector<float> right(left.size());
    for (size_t i = 0; i < left.size(); ++i) right[i] = -left[i];
    const std::vector<float> in = kvtest::interleave(left, right);
    std::vector<float> fixed, plain;
    auto a = std::async(std::launch::async, [&] {
        fixed = run("inversion_fix", in, kRate, "[Stereo]\nAuto-detect and fix phase inversion=1\n");
    });
    plain = run("inversion_plain", in, kRate, "");
    a.get();
    ASSERT_EQ(fixed.size(), in.size());
    ASSERT_EQ(plain.size(), in.size());
    // Over the last 3 s: the level of L + R against that of L - R.
    auto sum_over_difference_db = [&](const std::vector<float>& x) {
        double sum = 0.0, difference = 0.0;
        for (size_t i = 7 * kRate; i < x.size() / 2; ++i) {
            sum += std::pow(static_cast<double>(x[2 * i]) + x[2 * i + 1], 2.0);
            difference += std::pow(static_cast<double>(x[2 * i]) - x[2 * i + 1], 2.0);
        }
        return 10.0 * std::log10((sum + 1e-30) / (difference + 1e-30));
    };
    EXPECT_GT(sum_over_difference_db(fixed), 40.0);
    EXPECT_LT(sum_over_difference_db(plain), -40.0);
}

// "Limit Phase Maximum angle" holds the phase difference of the channels
// below its angle: a 1 kHz pair 90 degrees apart comes out at the angle
// asked for (the full 180 leaves it), with the level kept.
TEST_F(TimingAndCeiling, PhaseLimitHoldsTheAngleBetweenTheChannels) {
    constexpr int kRate = 48000;
    std::vector<float> in(2 * 3 * kRate);
    for (size_t i = 0; i < in.size() / 2; ++i) {
        const double t = 2.0 * M_PI * 1000.0 * static_cast<double>(i) / kRate;
        in[2 * i] = static_cast<float>(0.3 * std::sin(t));
        in[2 * i + 1] = static_cast<float>(0.3 * std::sin(t - M_PI / 2.0));
    }
    struct Case {
        const char* value;  // fraction of 180 degrees
        double angle;       // degrees out
    };
    const Case cases[] = {{"1", 90.0}, {"0.3333", 60.0}, {"0.1667", 30.0}};
    std::vector<std::future<std::vector<float>>> runs;
    for (const Case& k : cases) {
        runs.push_back(std::async(std::launch::async, [&, k] {
            return run(std::string("phase_limit_") + k.value, in, kRate,
                       std::string("[Stereo]\nLimit Phase Enabled=1\nLimit Phase Maximum angle=") + k.value + "\n");
        }));
    }
    for (size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].value);
        const std::vector<float> out = runs[n].get();
        ASSERT_EQ(out.size(), in.size());
        double ll = 0.0, rr = 0.0, lr = 0.0;
        for (size_t i = out.size() / 4; i < out.size() / 2; ++i) {
            ll += static_cast<double>(out[2 * i]) * out[2 * i];
            rr += static_cast<double>(out[2 * i + 1]) * out[2 * i + 1];
            lr += static_cast<double>(out[2 * i]) * out[2 * i + 1];
        }
        const double angle = std::acos(std::clamp(lr / std::sqrt(ll * rr), -1.0, 1.0)) * 180.0 / M_PI;
        EXPECT_NEAR(angle, cases[n].angle, 2.0);
        EXPECT_NEAR(std::sqrt(ll / static_cast<double>(out.size() / 4)), 0.3 / std::sqrt(2.0), 0.01);
    }
}

}  // namespace
