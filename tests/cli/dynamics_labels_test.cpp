// Natural Dynamics and Low Level Boost through the real program, set by a
// settings file as a user writes one, and judged by what their page labels
// promise: the boost's size ("Maximum boost") and how fast it fades after a
// burst ("Fadeout speed", dB/ms); the low-level boost's gain in the quiet half
// of a programme and none above its threshold ("Boost audio below", "Max
// boost"); Multiband Compressor 1's band compressor against its attack and
// release times, on a steady tone and with its symmetrical detections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace dynamics_labels_test {

using clitest::run_kelvora;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// Runs `mono` through the program with the settings lines `settings` (one
// processing thread); returns the output's left channel.
std::vector<float> process(const std::vector<float>& mono, const std::string& settings) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav"), kvs = dir.file("s.kvs");
    kvtest::write_dual_mono_wav(in, mono, kRate);
    std::ofstream(kvs) << settings << "\n[Kelvora Configuration]\nCPU threads=1\n";
    const clitest::RunResult r = run_kelvora({"-q", "-s", kvs, "-b", "32f", in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return kvtest::read_left_channel(out);
}

// A tone of `hz` (4 kHz unless given) whose peak level (dBFS) follows
// `level_at(t)`.
template <typename F>
std::vector<float> tone(double seconds, F level_at, double hz = 4000.0) {
    std::vector<float> x(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        x[i] = static_cast<float>(std::pow(10.0, level_at(t) / 20.0) * std::sin(2.0 * kPi * hz * t));
    }
    return x;
}

// Gain of the output over the input in dB, per 1 ms (48 samples: whole
// periods of the 1 and 4 kHz tones), window w covering [w, w + 1) ms.
std::vector<double> gain_per_ms(const std::vector<float>& in, const std::vector<float>& out) {
    std::vector<double> g;
    const size_t n = std::min(in.size(), out.size()) / 48;
    for (size_t w = 0; w < n; ++w) {
        double a = 0.0, b = 0.0;
        for (size_t i = 48 * w; i < 48 * w + 48; ++i) {
            a += static_cast<double>(in[i]) * in[i];
            b += static_cast<double>(out[i]) * out[i];
        }
        g.push_back(10.0 * std::log10(std::max(b, 1e-30) / std::max(a, 1e-30)));
    }
    return g;
}

double mean_of(const std::vector<double>& g, size_t from, size_t to) {
    double s = 0.0;
    for (size_t w = from; w < to; ++w) s += g[w];
    return s / static_cast<double>(to - from);
}

// ---- Natural Dynamics ----------------------------------------------------------------

// -30 dBFS for 6 s (the band's mean level settles), a burst 12 dB louder
// from 6 to 7 s, then -30 dBFS again.
constexpr size_t kBurstStartMs = 6000, kBurstEndMs = 7000;
std::vector<float> burst_programme() {
    return tone(8.0, [](double t) { return t >= kBurstStartMs / 1000.0 && t < kBurstEndMs / 1000.0 ? -18.0 : -30.0; });
}

// One band, the dynamics measure raised by its largest bias so that the
// boost is not held back while the level histogram takes in the burst.
std::string nd_settings(double max_boost, double fade) {
    return "[Natural Dynamics 2]\nEnabled=1\nNumber of bands=1\nDynamics Detection - band 1=0.25\n"
           "New method Max - band 1=" + std::to_string(max_boost) +
           "\nSmooth time Right (dB/ms) - band 1=" + std::to_string(fade) + "\n";
}

// A peak detection that holds across the tone's periods: the boost follows the
// burst, not the waveform (see DetectionFollowsTypeBlockAndSmoothing).
constexpr const char* kSteadyDetection = "Peak smoothing ms band 1=10\n";

TEST(NaturalDynamicsLabels, BoostSizeAndFadeoutFollowThePage) {
    struct Case {
        double max_boost;  // "Maximum boost", fraction (1.0 shows as 100 %)
        double fade;       // "Fadeout speed", dB/ms
    };
    const std::vector<float> in = burst_programme();
    for (const Case c : {Case{1.0, 0.1}, Case{0.5, 0.3}}) {
        SCOPED_TRACE("max boost " + std::to_string(c.max_boost) + ", fadeout " + std::to_string(c.fade));
        const std::vector<float> out = process(in, nd_settings(c.max_boost, c.fade) + kSteadyDetection);
        ASSERT_GE(out.size(), in.size());
        const std::vector<double> g = gain_per_ms(in, out);
        // The burst, 12 dB above the level the band has settled at, is lifted
        // by 1 + maximum boost at most, and by nearly that at its start.
        const double expected_peak = 20.0 * std::log10(1.0 + c.max_boost);
        const double peak = *std::max_element(g.begin() + kBurstStartMs, g.begin() + kBurstEndMs);
        EXPECT_NEAR(peak, expected_peak, 0.2 * expected_peak);
        // After the burst the boost fades out at the fadeout speed: the time
        // from the burst's end until the gain is within 0.1 dB of where it
        // ends is the drop over the speed.
        const double plateau = mean_of(g, kBurstEndMs - 20, kBurstEndMs);
        const double after = mean_of(g, kBurstEndMs + 500, kBurstEndMs + 700);
        const double drop = plateau - after;
        ASSERT_GT(drop, 1.0) << "the boost must still stand at the burst's end";
        size_t t = kBurstEndMs;
        while (t < g.size() && g[t] > after + 0.1) ++t;
        ASSERT_LT(t, g.size());
        const double fade = drop / static_cast<double>(t - kBurstEndMs);
        EXPECT_NEAR(fade, c.fade, 0.2 * c.fade) << drop << " dB in " << t - kBurstEndMs << " ms";
        // Long after the burst the quieter tone is not boosted.
        EXPECT_NEAR(after, 0.0, 0.2);
    }
}

// The band's level detection decides what the boost follows. On a steady
// 4 kHz tone a detection that follows the waveform closely reads a level that
// swings from block to block, and the boost lifts the swings; one that smooths
// over more of the tone reads it steady and lifts it less: a longer "Peak
// smoothing ms" for the peak detection, a longer "RMS block size" for an RMS
// detection, and the choice between the two ("Detection type") each change how
// much the steady tone is boosted, in that direction.
TEST(NaturalDynamicsLabels, DetectionFollowsTypeBlockAndSmoothing) {
    const std::vector<float> in = burst_programme();
    // Mean gain (dB) on the steady tone in the second before the burst.
    auto steady_boost = [&](const std::string& detection) {
        const std::vector<float> out = process(in, nd_settings(1.0, 0.1) + detection);
        EXPECT_GE(out.size(), in.size());
        if (out.size() < in.size()) return 0.0;
        return mean_of(gain_per_ms(in, out), kBurstStartMs - 1000, kBurstStartMs - 100);
    };
    struct Case {
        const char* what;
        const char* follows;  // detection that follows the waveform closely
        const char* smooths;  // detection that smooths over more of it
    };
    const Case cases[] = {
        {"peak smoothing", "Peak smoothing ms band 1=0.1\n", "Peak smoothing ms band 1=10\n"},
        {"RMS block size", "Detection type band 1=RMS\nRMS block size band 1=1\n",
         "Detection type band 1=RMS\nRMS block size band 1=40\n"},
        {"detection type", "Detection type band 1=Peak\nPeak smoothing ms band 1=0.5\nRMS block size band 1=20\n",
         "Detection type band 1=RMS\nPeak smoothing ms band 1=0.5\nRMS block size band 1=20\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double follows = steady_boost(c.follows), smooths = steady_boost(c.smooths);
        EXPECT_GT(follows, smooths + 1.0);
        EXPECT_GT(smooths, -0.1);
    }
}

// ---- Low Level Boost -----------------------------------------------------------------

// A steady 1 kHz tone peaking at -10 dBFS for 4 s, then at -40 dBFS.
std::vector<float> loud_then_quiet() {
    return tone(8.0, [](double t) { return t < 4.0 ? -10.0 : -40.0; }, 1000.0);
}

// The boost's law at speeds it settles within the halves (attack 5 ms,
// release 100 ms): programme above "Boost audio below" keeps its level,
// programme far below it is lifted by "Max boost" and never more.
TEST(LowLevelBoostLabels, BoostsTheQuietHalfOnlyAndNoMoreThanMaxBoost) {
    struct Case {
        double max_boost_db;  // "Max boost"
        double threshold_db;  // "Boost audio below"
    };
    const std::vector<float> in = loud_then_quiet();
    for (const Case c : {Case{12.0, -18.0}, Case{6.0, -24.0}}) {
        SCOPED_TRACE("max boost " + std::to_string(c.max_boost_db) + " dB below " + std::to_string(c.threshold_db) +
                     " dB");
        const std::string settings = "[Low Level Boost]\nEnabled=1\nThreshold stop level=" +
                                     std::to_string(32768.0 * std::pow(10.0, c.threshold_db / 20.0)) +
                                     "\nBoost audio max gain=" + std::to_string(std::pow(10.0, c.max_boost_db / 20.0)) +
                                     "\nAttack (time to drop 86%% in ms)=5\nRelease (time to rise 10 dB in ms)=100\n";
        const std::vector<float> out = process(in, settings);
        ASSERT_GE(out.size(), in.size());
        const std::vector<double> g = gain_per_ms(in, out);
        // Above the threshold: no boost, and never a cut.
        EXPECT_NEAR(mean_of(g, 500, 3900), 0.0, 0.1);
        EXPECT_GT(*std::min_element(g.begin() + 100, g.begin() + 3900), -0.1);
        EXPECT_LT(*std::max_element(g.begin() + 500, g.begin() + 3900), 0.5);
        // The quiet half, 30 dB below the loud one: lifted by the largest
        // boost, never by more.
        EXPECT_NEAR(mean_of(g, 5000, 7900), c.max_boost_db, 0.5);
        EXPECT_LT(*std::max_element(g.begin() + 4000, g.begin() + 7900), c.max_boost_db + 0.3);
    }
}

// The boost as it starts (stop threshold -18 dB, max boost +12 dB, ratio 2,
// symmetrical RMS detection, attack 100 ms, release 1 s) on steady 1 kHz
// tones: a tone whose RMS level lies L dB under the threshold is lifted by
// L x (1 - 1/2), up to the max boost, and a tone above it not at all.
// Through the framing's block window the detector saw the tone quieter than
// it is and swelling and fading per block: a tone of -20 dBFS was lifted by
// 4.3 dB instead of 2.5, with a block-rate wobble.
TEST(LowLevelBoostLabels, SteadyTonesAtTheStartSpeedsGetTheRatiosLift) {
    for (const double peak_db : {-10.0, -20.0, -30.0, -45.0}) {
        const std::vector<float> in = tone(5.0, [peak_db](double) { return peak_db; }, 1000.0);
        const double under = -18.0 - (peak_db - 10.0 * std::log10(2.0));
        const double lift = std::clamp(0.5 * under, 0.0, 12.0);
        SCOPED_TRACE(std::to_string(peak_db) + " dBFS");
        const std::vector<float> out = process(in, "[Low Level Boost]\nEnabled=1\n");
        ASSERT_GE(out.size(), in.size());
        const std::vector<double> g = gain_per_ms(in, out);
        // The boost starts low and rises at its release speed: judged after
        // 3.5 s.
        EXPECT_NEAR(mean_of(g, 3500, 4990), lift, 0.5);
        const auto [lo, hi] = std::minmax_element(g.begin() + 3500, g.begin() + 4990);
        EXPECT_LT(*hi - *lo, 0.2) << "the lift wobbles";
    }
}

// ---- Multiband Compressor 1: the band compressor ("Analog" type) ----------------------

// A 1 kHz tone at -60 dBFS for 3 s, at -1 dBFS from 3 to 5 s, then at -60 dBFS
// for 4 s.
constexpr size_t kMbUpMs = 3000, kMbDownMs = 5000;
std::vector<float> mb_bursts() {
    return tone(9.0, [](double t) { return t >= 3.0 && t < 5.0 ? -1.0 : -60.0; }, 1000.0);
}

// One band (no crossover shares the tone), its threshold at -24 dBFS and its
// gate off, with the page's attack and release times in ms: the page shows
// the stored attack value x 0.25 and the stored release value x 0.4 (master
// attack, master release, "Hotter" and the quick adjust at 1).
std::string mb1_one_band(double attack_ms, double release_ms, const std::string& detection) {
    return "[Multiband Compressor 3]\nEnabled=1\nNumber of bands=1\nThreshold level band 1=2048\n"
           "Gate level band 1=0.3\nDetection type band 1=" + detection +
           "\nAttack (time to drop 86% in ms) band 1=" + std::to_string(attack_ms / 0.25) +
           "\nRelease (time to rise 10 dB in ms) band 1=" + std::to_string(release_ms / 0.4) + "\n";
}

// The gain of the held part of a burst moves by less than `pp` dB from one
// millisecond to the next over its last half second.
void expect_steady(const std::vector<double>& g, size_t end_ms, double pp) {
    const auto [lo, hi] = std::minmax_element(g.begin() + (end_ms - 500), g.begin() + (end_ms - 10));
    EXPECT_LT(*hi - *lo, pp) << "the held gain wobbles";
}

// The band's level follows the band-gain law, whose rates come from the page's
// times: with an attack time of N samples the level moves toward the band's
// level by 10^(0.3 / N) - 1 of the distance per sample, so 86 % (1 - e^-2) of
// the way takes 2 / (0.3 ln 10) = 2.9 attack times; with a release time of N
// samples a level far above the band's falls by 10^(0.3 / N) - 1 of itself per
// sample, a factor 2 (6 dB) per release time, so at ratio INF the gain rises
// 10 dB in 10 / 6.02 = 1.66 release times. A steady tone is held without
// wobble, and the band releases fully after the burst.
TEST(MultibandCompressor1Labels, BandTimesFollowTheGainLaw) {
    const std::vector<float> in = mb_bursts();
    for (const auto& [attack, release] : {std::pair{50.0, 300.0}, std::pair{200.0, 1000.0}}) {
        SCOPED_TRACE("attack " + std::to_string(attack) + " ms, release " + std::to_string(release) + " ms");
        const std::vector<float> out = process(in, mb1_one_band(attack, release, "Peak"));
        ASSERT_GE(out.size(), in.size());
        const std::vector<double> g = gain_per_ms(in, out);
        const double before = mean_of(g, kMbUpMs - 300, kMbUpMs - 10);
        const double held = mean_of(g, kMbDownMs - 300, kMbDownMs - 10);
        ASSERT_LT(held - before, -15.0) << "the burst, 23 dB over the threshold, is compressed";
        // Attack: the level is the inverse of the gain at ratio INF.
        const double ub = std::pow(10.0, -before / 20.0), uh = std::pow(10.0, -held / 20.0);
        size_t t86 = kMbUpMs;
        while (t86 < kMbDownMs && std::pow(10.0, -g[t86] / 20.0) - ub < (1.0 - std::exp(-2.0)) * (uh - ub)) ++t86;
        const double attack_law = 2.0 / (0.3 * std::log(10.0)) * attack;
        EXPECT_NEAR(static_cast<double>(t86 - kMbUpMs), attack_law, 0.2 * attack_law);
        // Release, from 20 ms after the drop (the gain envelope's smoothing
        // spans about 20 ms on either side of a sample).
        size_t t10 = kMbDownMs + 20;
        while (t10 < g.size() && g[t10] - held < 10.0) ++t10;
        const double release_law = 10.0 / (20.0 * std::log10(2.0)) * release;
        EXPECT_NEAR(static_cast<double>(t10 - kMbDownMs), release_law, 0.2 * release_law);
        expect_steady(g, kMbDownMs, 0.2);
        EXPECT_NEAR(mean_of(g, g.size() - 300, g.size() - 10), before, 0.5) << "released after the burst";
    }
}

// Both symmetrical detections compress the burst and release after it (with
// the relative release distance at its start value, off).
TEST(MultibandCompressor1Labels, SymmetricalDetectionsRelease) {
    const std::vector<float> in = mb_bursts();
    for (const char* detection : {"Symmetrical RMS", "Symmetrical peak"}) {
        SCOPED_TRACE(detection);
        const std::vector<float> out = process(in, mb1_one_band(50.0, 300.0, detection));
        ASSERT_GE(out.size(), in.size());
        const std::vector<double> g = gain_per_ms(in, out);
        const double before = mean_of(g, kMbUpMs - 300, kMbUpMs - 10);
        EXPECT_LT(mean_of(g, kMbDownMs - 300, kMbDownMs - 10) - before, -15.0);
        expect_steady(g, kMbDownMs, 0.2);
        EXPECT_NEAR(mean_of(g, kMbDownMs + 1000, g.size() - 10), before, 0.5) << "released after the burst";
    }
}

// The compressor as it starts (three bands, its own times) holds a steady tone
// that it compresses by several dB without a wobble at the block rate.
TEST(MultibandCompressor1Labels, SteadyToneIsHeldWithoutWobble) {
    const std::vector<float> in = tone(3.0, [](double) { return -3.0; }, 1000.0);
    const std::vector<float> out = process(in, "[Multiband Compressor 3]\nEnabled=1\nThreshold level band 3=2048\n");
    ASSERT_GE(out.size(), in.size());
    const std::vector<double> g = gain_per_ms(in, out);
    EXPECT_LT(mean_of(g, 2490, 2990), -6.0);
    expect_steady(g, 3000, 0.2);
}

// Level (dB re full scale) of the `hz` component of `x` over [from, to) s:
// the amplitude of its DFT bin, the range holding whole periods.
double tone_level_db(const std::vector<float>& x, double hz, double from, double to) {
    const size_t a = static_cast<size_t>(from * kRate), b = std::min(x.size(), static_cast<size_t>(to * kRate));
    double re = 0.0, im = 0.0;
    for (size_t i = a; i < b; ++i) {
        const double w = 2.0 * kPi * hz * static_cast<double>(i) / kRate;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(b - a);
    return 20.0 * std::log10(std::max(amplitude, 1e-12));
}

// Nine bands driven into compression (drive +18 dB), three steady tones at
// -20 dBFS in bands 2, 5 and 8 (centres 250 Hz, 6 kHz and 15 kHz). Each band's
// own ratio, threshold and output level move its own tone against the other
// two, which keep their balance: a band past the first reads its own values.
// (A tone's neighbour bands pass part of it, and the stages after the
// compressor follow the total level, so the own tone's move is smaller than
// the value's and the other tones move together by a little.)
TEST(MultibandCompressor1Labels, EachBandsValuesActOnItsOwnBand) {
    const double hz[3] = {250.0, 6000.0, 15000.0};
    const int band[3] = {2, 5, 8};
    std::vector<float> in(static_cast<size_t>(1.5 * kRate));
    for (size_t i = 0; i < in.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (double f : hz) v += 0.1 * std::sin(2.0 * kPi * f * t);
        in[i] = static_cast<float>(v);
    }
    const std::string base = "[Multiband Compressor 3]\nEnabled=1\nNumber of bands=9\nDrive=8\n";
    struct Case {
        const char* row;    // the band's row, "%d" for the band number
        const char* value;
        double low, high;   // dB move of the band's own tone against the others
    };
    // Ratio 1:1 lets the band's tone through uncompressed (it stands about
    // 10 dB over the threshold at ratio INF), a threshold 12 dB higher lifts
    // it above the threshold, an output level of -6 dB lowers it.
    const Case cases[] = {
        {"Ratio band %d", "1", 3.0, 12.0},
        {"Threshold level band %d", "32768", 3.0, 12.0},
        {"Output Level band %d", "0.5", -6.5, -2.0},
    };
    std::vector<std::string> files{base};
    for (const Case& c : cases) {
        for (int k : band) {
            char row[96];
            std::snprintf(row, sizeof row, c.row, k);
            files.push_back(base + row + "=" + c.value + "\n");
        }
    }
    std::vector<std::vector<double>> levels(files.size());
    for (size_t first = 0; first < files.size(); first += 4) {
        std::vector<std::future<void>> runs;
        for (size_t r = first; r < std::min(files.size(), first + 4); ++r) {
            runs.push_back(std::async(std::launch::async, [&, r] {
                const std::vector<float> out = process(in, files[r]);
                for (double f : hz) levels[r].push_back(tone_level_db(out, f, 1.0, 1.5));
            }));
        }
        for (auto& run : runs) run.get();
    }
    for (size_t r = 1; r < files.size(); ++r) {
        const Case& c = cases[(r - 1) / 3];
        const size_t k = (r - 1) % 3;
        SCOPED_TRACE(files[r]);
        ASSERT_EQ(levels[r].size(), 3u);
        double moved[3];
        for (size_t j = 0; j < 3; ++j) moved[j] = levels[r][j] - levels[0][j];
        const size_t o1 = (k + 1) % 3, o2 = (k + 2) % 3;
        const double own = moved[k] - 0.5 * (moved[o1] + moved[o2]);
        EXPECT_GT(own, c.low) << "its own tone, " << hz[k] << " Hz";
        EXPECT_LT(own, c.high) << "its own tone, " << hz[k] << " Hz";
        EXPECT_NEAR(moved[o1], moved[o2], 0.3) << "the other bands' tones keep their balance";
    }
}

// The side chain's parametric equaliser weights what the boost detects: a
// band raised at the tone's frequency makes the tone look louder, so it is
// lifted less; the same band far from the tone, or with the drawn curve or
// the configurable side chain chosen off, leaves the lift as it is.
TEST(LowLevelBoostLabels, ParametricSideChainWeightsTheDetector) {
    struct Case {
        const char* what;
        std::string side_chain;  // lines of the [Low Level Boost] section
        double less_lift_db;     // lift taken away against the plain boost
    };
    // 1 kHz at -30 dBFS: 12 dB below "Boost audio below" (-18 dB).
    const std::vector<float> in = tone(3.0, [](double) { return -30.0; }, 1000.0);
    const std::string boost =
        "[Low Level Boost]\nEnabled=1\nAttack (time to drop 86%% in ms)=5\nRelease (time to rise 10 dB in ms)=100\n";
    const std::string band_at_1k =
        "Parametric equalizer gain 1=12\nParametric equalizer frequency 1=1000\nParametric equalizer Q 1=1\n";
    const std::vector<double> plain = gain_per_ms(in, process(in, boost));
    ASSERT_GT(plain.size(), 2900u);
    const double plain_lift = mean_of(plain, 1000, 2900);
    ASSERT_GT(plain_lift, 3.0) << "the tone must be lifted without a side-chain curve";
    const std::vector<Case> cases = {
        {"+12 dB band at the tone", "Peq On=1\nUse parametric equalizer=1\n" + band_at_1k, 4.0},
        {"+12 dB high shelf from 500 Hz",
         "Peq On=1\nUse parametric equalizer=1\nParametric equalizer HF gain=12\n"
         "Parametric equalizer HF frequency=500\n",
         4.0},
        {"+12 dB band at 100 Hz",
         "Peq On=1\nUse parametric equalizer=1\nParametric equalizer gain 1=12\n"
         "Parametric equalizer frequency 1=100\nParametric equalizer Q 1=2\n",
         0.0},
        {"drawn curve chosen", "Peq On=1\nUse parametric equalizer=0\n" + band_at_1k, 0.0},
        {"configurable side chain off", "Peq On=0\nUse parametric equalizer=1\n" + band_at_1k, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> g = gain_per_ms(in, process(in, boost + c.side_chain));
        ASSERT_GT(g.size(), 2900u);
        const double less = plain_lift - mean_of(g, 1000, 2900);
        if (c.less_lift_db > 0.0) {
            EXPECT_GT(less, c.less_lift_db);
            EXPECT_GT(mean_of(g, 1000, 2900), -0.1) << "the boost never cuts";
        } else {
            EXPECT_NEAR(less, 0.0, 0.3);
        }
    }
}

}  // namespace

}  // namespace dynamics_labels_test
