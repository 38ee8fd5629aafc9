// Natural Dynamics and Low Level Boost through the real program, set by a
// settings file as a user writes one, and judged by what their page labels
// promise: the boost's size ("Maximum boost") and how fast it fades after a
// burst ("Fadeout speed", dB/ms); the low-level boost's gain in the quiet half
// of a programme and none above its threshold ("Boost audio below", "Max
// boost").
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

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

TEST(NaturalDynamicsLabels, BoostSizeAndFadeoutFollowThePage) {
    struct Case {
        double max_boost;  // "Maximum boost", fraction (1.0 shows as 100 %)
        double fade;       // "Fadeout speed", dB/ms
    };
    const std::vector<float> in = burst_programme();
    for (const Case c : {Case{1.0, 0.1}, Case{0.5, 0.3}}) {
        SCOPED_TRACE("max boost " + std::to_string(c.max_boost) + ", fadeout " + std::to_string(c.fade));
        const std::vector<float> out = process(in, nd_settings(c.max_boost, c.fade));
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
