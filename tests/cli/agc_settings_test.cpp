// AGC settings judged through the program against what their labels promise:
// the side-chain equalizer and the ITU-BS.1770 corrections change what the
// AGC hears, so a tone the side chain lifts comes out quieter and one it
// lowers louder; Power Bass and Power Highs lift a quiet bass or highs band up
// to their maximum boost, less above a higher threshold, sooner with a faster
// boost release; the AGC 2 bands' windows act on their own band, and one AGC
// 2 band is the main band, and each adaptive band's values act on its own
// band; the main page's release gate acts with the AGC 2 engine and each
// band's adaptive input gate with the adaptive one; intellilimit speeds up
// only a slow attack; the peak limit holds the first peaks of a jump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace agc_settings_test {

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

using kvtest::write_file;

struct Tone {
    double hz, amplitude;
};

// `seconds` of the tones in both channels.
std::vector<float> tones(const std::vector<Tone>& parts, double seconds) {
    const int n = static_cast<int>(seconds * kRate);
    std::vector<float> stereo(2 * n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double x = 0.0;
        for (const Tone& p : parts) x += p.amplitude * std::sin(2 * kPi * p.hz * t);
        stereo[2 * i] = stereo[2 * i + 1] = static_cast<float>(x);
    }
    return stereo;
}

// Amplitude of one frequency in the left channel between t0 and t1 seconds (dB).
double tone_db(const std::vector<float>& out, double hz, double t0, double t1) {
    const size_t frames = out.size() / 2;
    const size_t from = std::min(frames, static_cast<size_t>(t0 * kRate));
    const size_t to = std::min(frames, static_cast<size_t>(t1 * kRate));
    double re = 0.0, im = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double phase = 2 * kPi * hz * static_cast<double>(i) / kRate;
        re += out[2 * i] * std::cos(phase);
        im += out[2 * i] * std::sin(phase);
    }
    return 20.0 * std::log10(2.0 * std::hypot(re, im) / static_cast<double>(std::max<size_t>(to - from, 1)) + 1e-30);
}

// The AGC alone, one band, riding fast enough to settle within a few seconds.
const std::string kAgc =
    "[Pre Compressor]\nEnabled=1\nAttack speed - Band 1=0.00005\nDecay speed - Band 1=0.005\n";

class AgcSettings : public ::testing::Test {
protected:
    kvtest::TempDir dir;

    // Runs the settings of each entry on `input`, four at a time.
    std::vector<std::vector<float>> run_all(const std::string& input, const std::vector<std::string>& settings) {
        std::vector<std::vector<float>> out(settings.size());
        for (size_t first = 0; first < settings.size(); first += 4) {
            std::vector<std::future<void>> runs;
            for (size_t k = first; k < std::min(settings.size(), first + 4); ++k)
                runs.push_back(std::async(std::launch::async, [&, k] {
                    out[k] = clitest::run_with_settings(dir, "run" + std::to_string(k), input, settings[k]);
                }));
            for (auto& r : runs) r.get();
        }
        return out;
    }
};

}  // namespace

// The side chain weights what the AGC measures: with a ratio of infinity the
// AGC settles where the weighted level meets its target, so a 1 kHz tone the
// side chain lifts by 9 dB comes out 9 dB quieter and one it lowers by 9 dB
// 9 dB louder; a drawn curve acts the same way, a parametric band far from
// the tone leaves it, and with "Peq On" off the curve does nothing.
TEST_F(AgcSettings, SideChainCurveMovesTheLevelTheAgcSettlesAt) {
    const std::string input = dir.file("tone.wav");
    write_file(input, kvtest::float_wav(tones({{1000.0, 0.5}}, 6.0), kRate));
    const std::string parametric = kAgc + "Use parametric equalizer=1\nParametric equalizer frequency 1=1000\n";
    // The drawn points from 644 Hz to 1,555 Hz.
    std::string drawn;
    for (int f : {644, 664, 684, 706, 727, 750, 773, 797, 821, 847, 873, 900, 928, 956, 986, 1016, 1048, 1080,
                  1113, 1148, 1183, 1220, 1257, 1296, 1336, 1377, 1420, 1464, 1509, 1555})
        drawn += "PEQ " + std::to_string(f) + " Hz=6\n";
    struct Case {
        const char* what;
        std::string settings;
        double change_db, tolerance_db;
    };
    const Case cases[] = {
        {"lifted 9 dB at the tone", parametric + "Peq On=1\nParametric equalizer gain 1=9\n", -9.0, 1.0},
        {"lowered 4 dB at the tone", parametric + "Peq On=1\nParametric equalizer gain 1=-4\n", 4.0, 1.0},
        {"a band far from the tone", parametric + "Peq On=1\nParametric equalizer gain 1=9\nParametric equalizer frequency 1=60\n", 0.0, 0.5},
        {"Peq On off", parametric + "Parametric equalizer gain 1=9\n", 0.0, 0.01},
        {"a drawn curve 6 dB up around the tone", kAgc + "Peq On=1\n" + drawn, -6.0, 1.0},
    };
    std::vector<std::string> settings = {kAgc};
    for (const Case& c : cases) settings.push_back(c.settings);
    const auto out = run_all(input, settings);
    const double base = tone_db(out[0], 1000.0, 5.0, 6.0);
    for (size_t k = 0; k < std::size(cases); ++k)
        EXPECT_NEAR(tone_db(out[k + 1], 1000.0, 5.0, 6.0) - base, cases[k].change_db, cases[k].tolerance_db)
            << cases[k].what;
}

// The ITU-BS.1770 head correction weights the presence range up, so a 3 kHz
// tone comes out quieter (3.6 dB) while a 200 Hz one keeps its level; the
// bass correction weights the low bass down, so a 50 Hz tone comes out louder
// (4 dB) while a 1 kHz one keeps its level.
TEST_F(AgcSettings, ItuCorrectionsWeightTheirRanges) {
    struct Case {
        const char* what;
        double hz;
        const char* setting;
        double low_db, high_db;  // the change of the tone's level
    };
    const Case cases[] = {
        {"head, 3 kHz", 3000.0, "Use ITU-BS.1770 Head=1\n", -6.0, -2.0},
        {"head, 200 Hz", 200.0, "Use ITU-BS.1770 Head=1\n", -0.3, 0.3},
        {"bass, 50 Hz", 50.0, "Use ITU-BS.1770 Bass=1\n", 2.0, 8.0},
        {"bass, 1 kHz", 1000.0, "Use ITU-BS.1770 Bass=1\n", -0.3, 0.3},
    };
    for (const Case& c : cases) {
        const std::string input = dir.file("tone" + std::to_string(static_cast<int>(c.hz)) + ".wav");
        write_file(input, kvtest::float_wav(tones({{c.hz, 0.5}}, 6.0), kRate));
        const auto out = run_all(input, {kAgc, kAgc + c.setting});
        const double change = tone_db(out[1], c.hz, 5.0, 6.0) - tone_db(out[0], c.hz, 5.0, 6.0);
        EXPECT_GE(change, c.low_db) << c.what;
        EXPECT_LE(change, c.high_db) << c.what;
    }
}

// Power Bass lifts a 60 Hz tone 23.5 dB under a 1 kHz one that the AGC turns
// down (the bass-weighted engine would turn it down less): up to its maximum
// boost, less with a higher threshold, and sooner with a faster boost
// release. Power Highs does the same for an 8 kHz tone.
TEST_F(AgcSettings, PowerBassAndHighsLiftTheirBandUpToTheirLimits) {
    const std::string input = dir.file("quiet_edges.wav");
    write_file(input, kvtest::float_wav(tones({{60.0, 0.02}, {1000.0, 0.3}, {8000.0, 0.02}}, 6.0), kRate));
    const std::string bass = kAgc + "New style bass AGC=1\n";
    const std::string highs = kAgc + "New style highs AGC=1\n";
    const std::vector<std::string> settings = {
        kAgc,
        bass + "New style bass AGC - maximum extra bass=2\n",
        bass + "New style bass AGC - maximum extra bass=4\n",
        bass + "New style bass AGC - maximum extra bass=4\nNew style bass AGC - extra bass offset=0.5\n",
        bass + "New style bass AGC - maximum extra bass=4\nNew style bass AGC - increase release speed=20\n",
        highs + "New style highs AGC - maximum extra highs=4\n",
        highs + "New style highs AGC - maximum extra highs=4\nNew style highs AGC - extra highs offset=0.5\n",
    };
    const auto out = run_all(input, settings);
    auto lift = [&](size_t k, double hz, double t0, double t1) {
        return tone_db(out[k], hz, t0, t1) - tone_db(out[0], hz, t0, t1);
    };
    // Maximum boost 2 (+6 dB) holds the lift below 6 dB; 4 (+12 dB) lets more through.
    EXPECT_GT(lift(1, 60.0, 5.0, 6.0), 4.0);
    EXPECT_LE(lift(1, 60.0, 5.0, 6.0), 6.3);
    EXPECT_GT(lift(2, 60.0, 5.0, 6.0), lift(1, 60.0, 5.0, 6.0) + 0.3);
    EXPECT_LE(lift(2, 60.0, 5.0, 6.0), 12.3);
    // A higher threshold keeps less of the lift.
    EXPECT_LT(lift(3, 60.0, 5.0, 6.0), lift(2, 60.0, 5.0, 6.0) - 1.0);
    // A faster boost release has more of it 50 to 200 ms in.
    EXPECT_GT(lift(4, 60.0, 0.05, 0.2), lift(2, 60.0, 0.05, 0.2) + 1.5);
    // Power Highs: the 8 kHz tone, less above a higher threshold.
    EXPECT_GT(lift(5, 8000.0, 5.0, 6.0), 2.0);
    EXPECT_LE(lift(5, 8000.0, 5.0, 6.0), 12.3);
    EXPECT_LT(lift(6, 8000.0, 5.0, 6.0), lift(5, 8000.0, 5.0, 6.0) - 1.0);
    // The 1 kHz tone, in neither band, keeps its level; Power Bass leaves the highs.
    for (size_t k = 1; k < out.size(); ++k) EXPECT_NEAR(lift(k, 1000.0, 5.0, 6.0), 0.0, 0.3) << "case " << k;
    EXPECT_NEAR(lift(2, 8000.0, 5.0, 6.0), 0.0, 0.3);
}

// The AGC 2 bands' windows (the AGC 2 compressor runs as the pre-AGC): a
// band's window lets its level rise within it before the gain comes down, so
// with the bass band's window open at 9 dB its 60 Hz tone comes out louder
// against the main band's 1 kHz tone, and with the upper band's window open
// its 6 kHz tone does; the balance of the other two tones stays. The main
// band's window (the AGC's own "Window") lifts the 1 kHz tone against both.
TEST_F(AgcSettings, Agc2BandWindowsActOnTheirOwnBand) {
    const std::string input = dir.file("three_bands.wav");
    write_file(input, kvtest::float_wav(tones({{60.0, 0.6}, {1000.0, 0.6}, {6000.0, 0.6}}, 6.0), kRate));
    const std::string agc2 = "[Pre Compressor]\nAGC Type=AGC 2\nNumber of AGC2 bands=3\nPre-AGC Enabled=1\n"
                             "Pre-AGC Attack speedup=40\nPre-AGC Release speedup=20\n";
    const auto out = run_all(input, {agc2, agc2 + "Bass band window=9\n", agc2 + "Window - band 4=9\n", agc2 + "Window=9\n"});
    auto change = [&](size_t k, double hz) { return tone_db(out[k], hz, 5.0, 6.0) - tone_db(out[0], hz, 5.0, 6.0); };
    // Balance of one tone against another, against the run without windows.
    auto balance = [&](size_t k, double hz, double against) { return change(k, hz) - change(k, against); };
    EXPECT_GT(balance(1, 60.0, 1000.0), 1.0);
    EXPECT_NEAR(balance(1, 6000.0, 1000.0), 0.0, 0.3);
    EXPECT_GT(balance(2, 6000.0, 1000.0), 1.0);
    EXPECT_NEAR(balance(2, 60.0, 1000.0), 0.0, 0.5);
    // The main band's window is the AGC's "Window": it lifts the main band's
    // 1 kHz tone against both others.
    EXPECT_GT(balance(3, 1000.0, 60.0), 1.0);
    EXPECT_GT(balance(3, 1000.0, 6000.0), 1.0);
}

// With one AGC 2 band the page shows only the main band, so that band rides
// the whole programme: its attack time decides how soon a tone that jumps up
// by 20 dB is brought down (at 300 ms not within the first 200 ms), and the
// bass band's values, hidden with one band, leave the output as it is.
TEST_F(AgcSettings, Agc2InOneBandRunsOnTheMainBand) {
    const int before = 3 * kRate, after = kRate;
    std::vector<float> input(2 * (before + after));
    for (int i = 0; i < before + after; ++i)
        input[2 * i] = input[2 * i + 1] =
            static_cast<float>((i < before ? 0.05 : 0.5) * std::sin(2 * kPi * 1000.0 * i / kRate));
    const std::string path = dir.file("one_band_jump.wav");
    write_file(path, kvtest::float_wav(input, kRate));
    // The pre-AGC speed-ups stay at 1: they divide the times, so at 40 a
    // 300 ms attack works as 7.5 ms.
    const std::string agc2 = "[Pre Compressor]\nAGC Type=AGC 2\nNumber of AGC2 bands=1\nPre-AGC Enabled=1\n";
    const auto out = run_all(path, {agc2, agc2 + "Attack (time to drop 86% in ms)=300\n",
                                    agc2 + "Bass Attack (time to drop 86% in ms)=300\n"});
    // Lowest peak of the left channel over 5 ms stretches of the jump's first
    // 200 ms, in dB.
    auto lowest_peak_db = [](const std::vector<float>& o) {
        float lowest = 1e9f;
        for (int start = 3 * kRate; start < 3 * kRate + kRate / 5; start += kRate / 200) {
            float peak = 0.0f;
            for (int i = start; i < start + kRate / 200 && 2 * static_cast<size_t>(i) < o.size(); ++i)
                peak = std::max(peak, std::fabs(o[2 * static_cast<size_t>(i)]));
            lowest = std::min(lowest, peak);
        }
        return 20.0 * std::log10(lowest + 1e-30);
    };
    EXPECT_LT(lowest_peak_db(out[0]), -7.0);  // the 30 ms default: about -7.5 dB
    EXPECT_GT(lowest_peak_db(out[1]), -6.5);  // 300 ms: about -6.1 dB, the jump's -6 dBFS
    ASSERT_EQ(out[2].size(), out[0].size());
    float largest = 0.0f;
    for (size_t i = 0; i < out[0].size(); ++i) largest = std::max(largest, std::fabs(out[2][i] - out[0][i]));
    EXPECT_EQ(largest, 0.0f);
}

// 6 s of a tone stepping every 250 ms between -0.5 and -20 dBFS.
std::vector<float> stepped(double hz) {
    static constexpr double kSteps[4] = {0.95, 0.3, 0.6, 0.1};
    const int n = 6 * kRate;
    std::vector<float> stereo(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        stereo[2 * i] = stereo[2 * i + 1] =
            static_cast<float>(kSteps[(i / (kRate / 4)) % 4] * std::sin(2 * kPi * hz * i / kRate));
    return stereo;
}

// The adaptive AGC 2 bands ride only what rises above their ceiling, so each
// band's own values are judged on a tone of that band stepping above and below
// it (every 250 ms between -0.5 and -20 dBFS): its dynamic release speed (0 and
// 6) changes the output there, and band 3's value leaves the bass tone exactly
// as it is.
TEST_F(AgcSettings, Agc2AdaptiveBandValuesActOnTheirOwnBand) {
    const std::string agc2 = "[Pre Compressor]\nEnabled=1\nAGC Type=Adaptive\nNumber of AGC2 bands=4\n"
                             "Pre-AGC Enabled=1\n";
    struct Row {
        int band;
        double hz;
        bool acts;
    };
    const Row rows[] = {{1, 60.0, true}, {2, 1000.0, true}, {3, 4500.0, true}, {3, 60.0, false}};
    std::vector<std::string> settings;
    for (const Row& r : rows) {
        const std::string write = "Adaptive - Dynamic release speed band " + std::to_string(r.band) + "=";
        const std::string input = dir.file("stepped_" + std::to_string(static_cast<int>(r.hz)) + ".wav");
        write_file(input, kvtest::float_wav(stepped(r.hz), kRate));
        settings.push_back(agc2 + write + "0\n");
        settings.push_back(agc2 + write + "6\n");
    }
    // Runs the rows' pairs on their own inputs, four runs at a time.
    std::vector<std::vector<float>> out(settings.size());
    for (size_t first = 0; first < settings.size(); first += 4) {
        std::vector<std::future<void>> runs;
        for (size_t k = first; k < std::min(settings.size(), first + 4); ++k)
            runs.push_back(std::async(std::launch::async, [&, k] {
                const std::string input =
                    dir.file("stepped_" + std::to_string(static_cast<int>(rows[k / 2].hz)) + ".wav");
                out[k] = clitest::run_with_settings(dir, "adaptive" + std::to_string(k), input, settings[k]);
            }));
        for (auto& r : runs) r.get();
    }
    for (size_t r = 0; r < std::size(rows); ++r) {
        const auto& a = out[2 * r];
        const auto& b = out[2 * r + 1];
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        double sum = 0.0;
        for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
        const double rms_db = 10.0 * std::log10(sum / static_cast<double>(a.size()) + 1e-300);
        SCOPED_TRACE("band " + std::to_string(rows[r].band) + " at " + std::to_string(rows[r].hz) + " Hz");
        if (rows[r].acts)
            EXPECT_GT(rms_db, -90.0);
        else
            EXPECT_EQ(sum, 0.0);
    }
}

// Largest sample difference of two runs.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float largest = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    return largest;
}

// Two gates hold an AGC 2 band's gain while its input is quiet: the main
// page's release gate ("Release Gate Stop", "Gate level"), which the AGC 2
// engine of every band follows, and each band's own adaptive input gate
// ("Adaptive - Input gate freeze/slowdown band %d"), which the adaptive
// engine reads. Each acts with its own engine and leaves the other engine's
// output exactly as it is.
TEST_F(AgcSettings, Agc2InputGatesActWithTheirOwnEngine) {
    const std::string input = dir.file("stepped_main.wav");
    write_file(input, kvtest::float_wav(stepped(1000.0), kRate));
    // The adaptive engine at its own speeds, the AGC 2 engine sped up (x40 and
    // x20) so that its release shows within the tone's 250 ms steps.
    const std::string bands = "Number of AGC2 bands=4\nPre-AGC Enabled=1\n";
    const std::string adaptive = "Adaptive\n" + bands + "Pre-AGC Attack speedup=1\nPre-AGC Release speedup=1\n";
    const std::string agc2 = "AGC 2\n" + bands + "Pre-AGC Attack speedup=40\nPre-AGC Release speedup=20\n";
    const std::string main_gate = "Release Gate Stop=1000\nGate level=8000\nRelease Gate Speed=20\n";
    const std::string band_gate = "Adaptive - Input gate freeze band 2=1000\nAdaptive - Input gate slowdown band 2=3000\n";
    struct Row {
        const std::string* type;
        const std::string* gate;
        bool acts;
    };
    const Row rows[] = {{&adaptive, &band_gate, true},
                        {&adaptive, &main_gate, false},
                        {&agc2, &main_gate, true},
                        {&agc2, &band_gate, false}};
    std::vector<std::string> settings;
    for (const Row& r : rows) {
        const std::string base = "[Pre Compressor]\nEnabled=1\nAGC Type=" + *r.type;
        settings.push_back(base);
        settings.push_back(base + *r.gate);
    }
    const auto out = run_all(input, settings);
    for (size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(std::string(rows[r].type == &agc2 ? "AGC 2" : "adaptive") +
                     (rows[r].gate == &main_gate ? ", main page gate" : ", band gate"));
        ASSERT_FALSE(out[2 * r].empty());
        const float d = largest_difference(out[2 * r], out[2 * r + 1]);
        if (rows[r].acts)
            EXPECT_GT(d, 1e-3f);
        else
            EXPECT_EQ(d, 0.0f);
    }
}

// Intellilimit speeds an adaptive band's attack up by attack time x 0.25 /
// (offset^2 x speed), at least 1, on overshoots above its offset: with the
// band's 30 ms attack the factor is 1 and the output stays as it is (but for
// the rounding of another kernel member); with an 8 s attack it changes the
// output.
TEST_F(AgcSettings, IntellilimitSpeedsUpOnlyASlowAttack) {
    const std::string input = dir.file("stepped_main_il.wav");
    write_file(input, kvtest::float_wav(stepped(1000.0), kRate));
    const std::string base = "[Pre Compressor]\nEnabled=1\nAGC Type=Adaptive\nNumber of AGC2 bands=4\n"
                             "Pre-AGC Enabled=1\nPre-AGC Attack speedup=1\nPre-AGC Release speedup=1\n"
                             "Adaptive - Intellilimit speed band 2=1\n";
    const std::string il = "Adaptive - Intellilimit offset band 2=4\n";
    const std::string slow = "Attack (time to drop 86% in ms)=8000\n";
    const std::string pre = "[Common]\nPre amplifier=4\n";
    const auto out = run_all(input, {base + pre, base + il + pre, base + slow + pre, base + slow + il + pre});
    ASSERT_FALSE(out[0].empty());
    EXPECT_LT(largest_difference(out[0], out[1]), 1e-5f);
    EXPECT_GT(largest_difference(out[2], out[3]), 1e-2f);
}

// "Remove remaining peaks above" caps the band's peaks at that share of the
// AGC's target: a 1 kHz tone that jumps up by 18 dB comes out of the AGC with
// its first peaks held at 100 % and 150 % of the target, and at 500 % they pass
// as they came in. The level the AGC settles at does not depend on it.
TEST_F(AgcSettings, PeakLimitHoldsTheFirstPeaksOfAJump) {
    const int before = 4 * kRate, after = kRate;
    std::vector<float> input(2 * (before + after));
    for (int i = 0; i < before + after; ++i)
        input[2 * i] = input[2 * i + 1] =
            static_cast<float>((i < before ? 0.1 : 0.8) * std::sin(2 * kPi * 1000.0 * i / kRate));
    const std::string path = dir.file("jump.wav");
    write_file(path, kvtest::float_wav(input, kRate));
    const std::string limit = kAgc + "Remove remaining peaks above (relative to maximum volume)=";
    const auto out = run_all(path, {limit + "1\n", limit + "1.5\n", limit + "5\n"});
    // Largest left-channel sample between t0 and t1 seconds, in dB.
    auto peak_db = [](const std::vector<float>& o, double t0, double t1) {
        float peak = 0.0f;
        for (size_t i = static_cast<size_t>(t0 * kRate); i < std::min(o.size() / 2, static_cast<size_t>(t1 * kRate)); ++i)
            peak = std::max(peak, std::fabs(o[2 * i]));
        return 20.0 * std::log10(peak + 1e-30);
    };
    const double jump_100 = peak_db(out[0], 4.0, 4.05), jump_150 = peak_db(out[1], 4.0, 4.05),
                 jump_500 = peak_db(out[2], 4.0, 4.05);
    EXPECT_LT(jump_100, jump_150 - 2.0);
    EXPECT_LT(jump_150, jump_500 - 0.5);
    // At 500 % the jump's peaks (-2 dBFS in) are not held.
    EXPECT_GT(jump_500, -8.0);
    for (size_t k = 1; k < out.size(); ++k) EXPECT_NEAR(peak_db(out[k], 4.5, 4.9), peak_db(out[0], 4.5, 4.9), 0.1);
}

}  // namespace agc_settings_test
