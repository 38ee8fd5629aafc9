// Settings of the wideband compressor, the post-AGC compressor and the second
// multiband compressor, judged on the audio of the real program: a settings
// file that names them must change the output the way their labels say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace dynamics_wiring_test {

using clitest::run_kelvora;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// A 1 kHz tone whose amplitude follows `parts` (seconds, amplitude).
std::vector<float> tone_steps(std::initializer_list<std::pair<double, double>> parts) {
    std::vector<float> x;
    for (auto [seconds, amplitude] : parts) {
        const size_t n = static_cast<size_t>(seconds * kRate);
        for (size_t i = 0; i < n; i++) {
            const size_t k = x.size();
            x.push_back(static_cast<float>(amplitude * std::sin(2.0 * kPi * 1000.0 * k / kRate)));
        }
    }
    return x;
}

// Pink-ish noise (a few one-pole-filtered white noises), reproducible.
std::vector<float> noise(double seconds, double amplitude) {
    std::vector<float> x(static_cast<size_t>(seconds * kRate));
    uint32_t s = 12345;
    double b0 = 0, b1 = 0, b2 = 0;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        const double w = (static_cast<double>(s >> 8) / 8388608.0) - 1.0;
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = static_cast<float>(amplitude * (b0 + b1 + b2 + w * 0.1848) * 0.25);
    }
    return x;
}

// An adaptive value and the partner setting it works with.
struct PartnerRow {
    const char* partner;
    const char* change;
};

class DynamicsWiring : public ::testing::Test {
protected:
    // Each row's change leaves the output of `on` bit-identical without its
    // partner and changes more than a thousandth of the samples with it.
    void ExpectActsOnlyWithPartner(const std::vector<float>& x, const std::string& on,
                                   std::initializer_list<PartnerRow> rows);

    // Runs the program on `input` with the settings `kvs` (empty: none).
    std::vector<float> Run(const std::vector<float>& input, const std::string& kvs) {
        const std::string in = dir_.file("in.wav"), out = dir_.file("out.wav"), file = dir_.file("s.kvs");
        kvtest::write_dual_mono_wav(in, input, kRate);
        std::vector<std::string> args = {in, out, "-q"};
        if (!kvs.empty()) {
            std::ofstream(file) << kvs << "[Kelvora Configuration]\nCPU threads=1\n";
            args.push_back("-s");
            args.push_back(file);
        }
        const auto r = run_kelvora(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return kvtest::read_left_channel(out);
    }

    kvtest::TempDir dir_;
};

// Samples of `a` and `b` that differ by more than 1e-4 of full scale.
size_t differing(const std::vector<float>& a, const std::vector<float>& b) {
    size_t n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) n += std::fabs(a[i] - b[i]) > 1e-4f;
    return n;
}

void DynamicsWiring::ExpectActsOnlyWithPartner(const std::vector<float>& x, const std::string& on,
                                               std::initializer_list<PartnerRow> rows) {
    const size_t many = x.size() / 1000;
    const auto plain = Run(x, on);
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.partner) + r.change);
        EXPECT_EQ(differing(plain, Run(x, on + r.change)), 0u) << "acts without its partner";
        EXPECT_GT(differing(Run(x, on + r.partner), Run(x, on + r.partner + r.change)), many);
    }
}

// Gain of `y` against `x` in dB, per millisecond (peak over the window).
std::vector<double> gain_db(const std::vector<float>& x, const std::vector<float>& y) {
    const size_t w = kRate / 1000;
    std::vector<double> g;
    for (size_t i = 0; i + w <= std::min(x.size(), y.size()); i += w) {
        float px = 1e-9f, py = 1e-9f;
        for (size_t k = i; k < i + w; k++) px = std::max(px, std::fabs(x[k])), py = std::max(py, std::fabs(y[k]));
        g.push_back(20.0 * std::log10(py / px));
    }
    return g;
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
    double s = 0.0;
    for (size_t k = from; k < to; k++) s += v[k];
    return s / static_cast<double>(to - from);
}

// Milliseconds in which the envelope compressor's attack law takes the gain
// from unity to 86 % of a drop to `drop_db` (negative): per sample
// G := G / (1 + dm (G / T - 1)), where (1 - dm) raised to the samples of the
// attack time is 0.17 (attack gamma 1).
double attack_law_t86(double attack_ms, double drop_db) {
    const double dm = 1.0 - std::pow(0.17, 1000.0 / (attack_ms * kRate));
    const double target = std::pow(10.0, drop_db / 20.0);
    double g = 1.0;
    for (int n = 1; n < 10 * kRate; n++) {
        g /= 1.0 + dm * (g / target - 1.0);
        if (20.0 * std::log10(g) <= 0.86 * drop_db) return n * 1000.0 / kRate;
    }
    return -1.0;
}

// The wideband compressor on tone bursts (threshold 4,096 = -18 dBFS, ratio 4,
// a 1 kHz tone stepping from -34 to -1 dBFS and back; peak smoothing 1 ms, so
// that the detector reads the tone's amplitude): the loud step is reduced by
// 3/4 of its 17.1 dB over the threshold; "Attack (time to drop 86% in ms)"
// follows the attack law for that drop and "Release (time to rise 10 dB in
// ms)" (program-dependent release off) its label, both within 20 %. The quiet
// tail lasts 4 s, long enough for the slower settings to release the whole
// reduction.
TEST_F(DynamicsWiring, WidebandCompressorTimesFollowTheirLabels) {
    const auto x = tone_steps({{1.5, 0.02}, {1.5, 0.9}, {4.0, 0.02}});
    const size_t up = 1500, down = 3000;  // ms
    const double over_db = 20.0 * std::log10(0.9 * 32768.0 / 4096.0);
    struct Row {
        double attack, release;
        double t86, t10;
    } rows[] = {{20, 200, 0, 0}, {80, 200, 0, 0}, {300, 800, 0, 0}};
    for (Row& r : rows) {
        char kvs[512];
        std::snprintf(kvs, sizeof kvs,
                      "[Singleband Compressor 2]\nEnabled=1\nThreshold level=4096\nRatio=4\nPeak smoothing=1\n"
                      "Attack (time to drop 86%%%% in ms)=%g\nRelease (time to rise 10 dB in ms)=%g\n"
                      "Dynamic release speed=0\n",
                      r.attack, r.release);
        const auto y = Run(x, kvs);
        ASSERT_GE(y.size(), x.size());
        const auto g = gain_db(x, y);
        const double before = mean(g, up - 300, up - 10), held = mean(g, down - 300, down - 10);
        SCOPED_TRACE(testing::Message() << "attack " << r.attack << " release " << r.release);
        EXPECT_NEAR(held - before, -0.75 * over_db, 1.0) << "the loud step is reduced as the ratio says";
        for (size_t k = up; k < down && r.t86 == 0; k++)
            if (g[k] - before <= 0.86 * (held - before)) r.t86 = static_cast<double>(k - up);
        for (size_t k = down + 1; k < g.size() && r.t10 == 0; k++)
            if (g[k] - g[down] >= 10.0) r.t10 = static_cast<double>(k - down);
        const double law = attack_law_t86(r.attack, held - before);
        EXPECT_NEAR(r.t86, law, 0.2 * law);
        EXPECT_NEAR(r.t10, r.release, 0.2 * r.release);
        EXPECT_NEAR(mean(g, g.size() - 200, g.size() - 10), before, 0.5) << "released after the burst";
    }
}

// The "Analog" types of the wideband and the post-AGC compressor read the
// programme's level, not the framing's block window: at the default overlap
// (quality 100 %, blocks shaped by a full window) the reduction of a held
// 1 kHz step and the times to 63 % and 86 % of it, and to 63 % of the
// release after it, are those of nearly unshaped blocks (quality 20 %, where
// only short edges carry the window). Through the window the level looked
// lower and swelled and faded per block: the wideband type reduced the step
// by 9.4 dB instead of the ratio's 12.8 and reached 86 % of it in 42 ms
// instead of 107. The wideband row (threshold -18 dBFS, ratio 4, 17.1 dB
// over) also reduces as its ratio says.
TEST_F(DynamicsWiring, AnalogCompressorsReadTheLevelNotTheBlockWindow) {
    const auto x = tone_steps({{1.5, 0.02}, {1.5, 0.9}, {4.0, 0.02}});
    const size_t up = 1500, down = 3000;  // ms
    struct Row {
        const char* name;
        std::string kvs;
        double ratio_drop_db;  // 0: not judged against the ratio
    };
    const Row rows[] = {
        // The attack is the page's default: the row was measured with it (a
        // key written "86%" was not read then).
        {"wideband", "[Singleband Compressor 2]\nEnabled=1\nCompressor Type=New\nThreshold level=4096\nRatio=4\n"
                     "Peak smoothing=1\nAttack (time to drop 86% in ms)=30\nRelease (time to rise 10 dB in ms)=200\n",
         -0.75 * 20.0 * std::log10(0.9 * 32768.0 / 4096.0)},
        {"post-AGC", "[Post Agc Compressor]\nEnabled=1\nCompressor Type=New\nAttack (time to drop 86% in ms)=300\n"
                     "Release (time to rise 10 dB in ms)=800\n",
         0.0},
    };
    struct Step {
        double drop, t63, t86, r63;
    };
    auto measure = [&](const std::string& kvs) {
        const auto y = Run(x, kvs);
        EXPECT_GE(y.size(), x.size());
        const auto g = gain_db(x, y);
        Step s{};
        const double before = mean(g, up - 300, up - 10), held = mean(g, down - 300, down - 10);
        s.drop = held - before;
        for (size_t k = up; k < down && s.t63 == 0; k++)
            if (g[k] - before <= 0.632 * s.drop) s.t63 = static_cast<double>(k - up);
        for (size_t k = up; k < down && s.t86 == 0; k++)
            if (g[k] - before <= 0.86 * s.drop) s.t86 = static_cast<double>(k - up);
        for (size_t k = down; k < g.size() && s.r63 == 0; k++)
            if (g[k] - held >= -0.632 * s.drop) s.r63 = static_cast<double>(k - down);
        return s;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Step framed = measure(r.kvs);
        const Step plain = measure(r.kvs + "[Common]\nCPU usage - Quality (new style)=0.2\n");
        ASSERT_LT(plain.drop, -6.0) << "the step is compressed";
        if (r.ratio_drop_db != 0.0) {
            EXPECT_NEAR(framed.drop, r.ratio_drop_db, 1.0);
        }
        EXPECT_NEAR(framed.drop, plain.drop, 0.3);
        EXPECT_NEAR(framed.t63, plain.t63, 0.15 * plain.t63 + 2.0);
        EXPECT_NEAR(framed.t86, plain.t86, 0.15 * plain.t86 + 2.0);
        EXPECT_NEAR(framed.r63, plain.r63, 0.15 * plain.r63 + 2.0);
    }
}

// The wideband compressor's switch, type and difference listening act.
TEST_F(DynamicsWiring, WidebandCompressorSwitchTypeAndDifference) {
    const auto x = noise(2.0, 0.5);
    const std::string on = "[Singleband Compressor 2]\nEnabled=1\n";
    const auto plain = Run(x, "");
    const auto digital = Run(x, on);
    const auto adaptive = Run(x, on + "Compressor Type=Dynamic\n");
    const auto difference = Run(x, on + "Difference=1\n");
    const size_t many = x.size() / 10;
    EXPECT_GT(differing(plain, digital), many);
    EXPECT_GT(differing(digital, adaptive), many) << "the type chooses the engine";
    // Difference listening gives what the compressor takes away: neither the
    // compressed programme nor silence.
    EXPECT_GT(differing(digital, difference), many);
    EXPECT_GT(differing(difference, std::vector<float>(x.size(), 0.0f)), many);
}

// Limit type 3 ("Legacy limiter=3") hands the wideband compressor's limit to
// its adaptive limiter: the lower its offset the lower the loud noise's peaks
// come out, and its attack and release speeds shape the result.
TEST_F(DynamicsWiring, AdaptiveLimiterFollowsItsOffsetAndSpeeds) {
    const auto x = noise(3.0, 0.9);
    const std::string on = "[Singleband Compressor 2]\nEnabled=1\nCompressor Type=Dynamic\nLegacy limiter=3\n";
    auto peak = [](const std::vector<float>& y) {
        float p = 0.0f;
        for (size_t i = y.size() / 3; i < y.size(); i++) p = std::max(p, std::fabs(y[i]));
        return p;
    };
    const auto off = Run(x, on + "Adaptive - Limiter offset=1024\n");
    // With the adaptive limiter off the band's gain still applies: the same
    // output as a limit type whose limit is off.
    EXPECT_EQ(differing(off, Run(x, on + "Legacy limiter=0\nLimit level=2050000\n")), 0u);
    const auto high = Run(x, on + "Adaptive - Limiter offset=8\n");
    const auto low = Run(x, on + "Adaptive - Limiter offset=2\n");
    EXPECT_LT(peak(high), 0.95f * peak(off));
    EXPECT_LT(peak(low), 0.7f * peak(high)) << "offset 2 against 8 is 12 dB lower";
    const size_t many = x.size() / 100;
    EXPECT_GT(differing(low, Run(x, on + "Adaptive - Limiter offset=2\nAdaptive - Limiter attack speed=40\n")), many);
    EXPECT_GT(differing(low, Run(x, on + "Adaptive - Limiter offset=2\nAdaptive - Limiter release speed=20\n")), many);
}

// The wideband compressor's adaptive values that work only with a partner:
// the window centre moves only inside a window wider than 0 dB ("Window"),
// the content transition detection feeds the dynamic release speed, and the
// intellilimit's attack speed matters only with an intellilimit offset. Each
// leaves the output bit-identical without its partner and changes it with it.
// The intellilimit follows its labels: a lower offset or a shorter attack
// speed lets less of a loud onset through.
TEST_F(DynamicsWiring, WidebandAdaptiveValuesActWithTheirPartner) {
    std::vector<float> x = noise(0.5, 0.05);
    const std::vector<float> loud = noise(1.0, 0.9);
    x.insert(x.end(), loud.begin(), loud.end());
    const std::string on = "[Singleband Compressor 2]\nEnabled=1\nCompressor Type=Dynamic\n";
    ExpectActsOnlyWithPartner(x, on, {
        {"Window=6\n", "Adaptive - Window center speed=0.375\n"},
        {"Window=6\n", "Adaptive - Square window=1\n"},
        {"Adaptive - Dynamic release speed=1.5\n", "Adaptive - Transition detection time=4.125\n"},
        {"Adaptive - Dynamic release speed=1.5\n", "Adaptive - Weird squaring=0.75\n"},
        {"Adaptive - Intellilimit offset=2\n", "Adaptive - Intellilimit speed=12.5\n"},
    });
    // The loud onset's peak over its first 50 ms.
    auto onset_peak = [&](const std::vector<float>& y) {
        float p = 0.0f;
        for (size_t i = kRate / 2; i < std::min(y.size(), size_t{kRate / 2 + kRate / 20}); i++) p = std::max(p, std::fabs(y[i]));
        return p;
    };
    const float wide = onset_peak(Run(x, on + "Adaptive - Intellilimit offset=8\nAdaptive - Intellilimit speed=0.1\n"));
    const float narrow = onset_peak(Run(x, on + "Adaptive - Intellilimit offset=2\nAdaptive - Intellilimit speed=0.1\n"));
    const float slow = onset_peak(Run(x, on + "Adaptive - Intellilimit offset=2\nAdaptive - Intellilimit speed=12.5\n"));
    EXPECT_LT(narrow, wide);
    EXPECT_LT(narrow, slow);
}

// The post-AGC compressor's type, relative threshold and detection act, each
// against the same compressor with its defaults.
TEST_F(DynamicsWiring, PostAgcCompressorTypeThresholdAndDetection) {
    const auto x = noise(2.0, 0.5);
    const std::string on = "[Post Agc Compressor]\nEnabled=1\n";
    const auto base = Run(x, on);
    const struct {
        const char* line;
    } rows[] = {{"Compressor Type=New\n"}, {"Relative threshold level=-6\n"}, {"Detection type=RMS\n"}};
    for (const auto& r : rows) EXPECT_GT(differing(base, Run(x, on + r.line)), x.size() / 100) << r.line;
}

// The same adaptive values on a band of Multiband Compressor 1, driven 18 dB
// into compression: the band's window centre and window shape act only inside
// its window, its content transition detection only with a dynamic release
// speed.
TEST_F(DynamicsWiring, MultibandAdaptiveValuesActWithTheirPartner) {
    // Loud noise, then a quiet stretch in which the band releases.
    std::vector<float> x = noise(1.0, 0.9);
    const std::vector<float> quiet = noise(1.0, 0.002);
    x.insert(x.end(), quiet.begin(), quiet.end());
    const std::string on = "[Multiband Compressor 3]\nEnabled=1\nCompressor Type=Dynamic\nNumber of bands=9\nDrive=8\n";
    ExpectActsOnlyWithPartner(x, on, {
        {"Window band 1=6\n", "Adaptive - Window center speed band 1=0.375\n"},
        {"Window band 1=6\n", "Adaptive - Square window band 1=1\n"},
        {"Adaptive - Dynamic release speed band 1=1.5\n", "Adaptive - Transition detection time band 1=4.125\n"},
        {"Adaptive - Dynamic release speed band 1=1.5\n", "Adaptive - Weird squaring band 1=0.75\n"},
    });
}

// The post-AGC compressor's fast attack catches what a slow main attack lets
// through: with a 2 s main attack the loud onset's first 50 ms come out lower
// with "Fast Attack enabled" than without, and its partner values (the loud
// burst's minimum drop, the fast release speed-up) then change the output.
// Values that need another setting act with it: the oil temperatures with a
// capped speed, the RMS^2 attack slowdown with the real RMS detection well
// into compression, the equaliser switch with an equaliser band raised, the
// limiter's release with a limit.
TEST_F(DynamicsWiring, PostAgcFastAttackAndPartnerValues) {
    std::vector<float> x = noise(0.5, 0.05);
    const std::vector<float> loud = noise(1.0, 0.9);
    x.insert(x.end(), loud.begin(), loud.end());
    const std::string on = "[Post Agc Compressor]\nEnabled=1\n";
    const std::string slow = on + "Relative threshold level=0.258523524\nAttack (time to drop 86% in ms)=2109\n"
                                  "Fast Attack=15.625\nFast Attack Ratio=1.421875\n";
    auto onset_rms = [&](const std::vector<float>& y) {
        double e = 0.0;
        for (size_t i = kRate / 2; i < std::min(y.size(), size_t{kRate / 2 + kRate / 20}); i++) e += static_cast<double>(y[i]) * y[i];
        return e;
    };
    const auto without = Run(x, slow);
    const auto with = Run(x, slow + "Fast Attack enabled=1\n");
    EXPECT_LT(onset_rms(with), 0.5 * onset_rms(without)) << "the fast attack takes at least 3 dB off the onset";
    const struct {
        const char* partner;
        const char* change;
    } rows[] = {
        {"Fast Attack enabled=1\n", "Loud burst minimum drop band 10=7.943282604\n"},
        {"Fast Attack enabled=1\n", "Fast Release speedup=50.956344604\n"},
        {"Compressor Type=New\nMax Attack Speed=0.5\nAttack Oil Temperature Rise Speed=0.5\n",
         "Attack Oil Temperature Effect=0.75\n"},
        {"Compressor Type=New\nMax Release Speed=0.5\nRelease Oil Temperature Effect=0.5\n",
         "Release Oil Temperature Rise Speed=0.0001785821\n"},
        {"Compressor Type=New\nDetection type=RMS (real RMS)\nRMS size (ms)=10\n", "RMS^2 attack slowdown above=12\n"},
        {"PEQ 10 Hz=6\n", "Peq On=1\n"},
        {"Limit level=8192\n", "Limiter Maximum Release (time to rise 10 dB in ms)=31.25\n"},
    };
    const size_t many = x.size() / 1000;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.partner) + r.change);
        EXPECT_GT(differing(Run(x, slow + r.partner), Run(x, slow + r.partner + r.change)), many);
    }
}

// The old wideband compressor (SB1's inline gain computer) follows its page's
// maximum volume and speeds: on a steady 440 Hz tone at 0.7 of full scale the
// gain rises toward the maximum volume until the peaks reach full scale.
TEST_F(DynamicsWiring, OldWidebandCompressorFollowsItsMaximumVolumeAndSpeeds) {
    std::vector<float> x(2 * kRate);
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.7 * std::sin(2.0 * kPi * 440.0 * i / kRate));
    const std::string on = "[Singleband Compressor]\nEnabled=1\n";
    const auto base = Run(x, on + "Maximum volume=2\n");
    EXPECT_GT(differing(Run(x, on), base), x.size() / 10);
    for (const char* line : {"Attack speed=0.01\n", "Decay speed=0.1\n"})
        EXPECT_GT(differing(base, Run(x, on + "Maximum volume=2\n" + line)), x.size() / 100) << line;
}

// Its "RMS style" form rides the level down toward its page's target: on a
// steady tone above the target, 6 dB less target gives 6 dB less output, and
// a faster decay speed reaches the target level sooner after the tone starts.
TEST_F(DynamicsWiring, OldWidebandCompressorRmsStyleFollowsItsTargetAndDecaySpeed) {
    std::vector<float> x(3 * kRate);
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * 440.0 * i / kRate));
    auto rms_db = [](const std::vector<float>& y, size_t from, size_t to) {
        double s = 0.0;
        to = std::min(to, y.size());
        from = std::min(from, to);
        for (size_t i = from; i < to; i++) s += static_cast<double>(y[i]) * y[i];
        return 10.0 * std::log10(s / static_cast<double>(std::max<size_t>(to - from, 1)) + 1e-30);
    };
    const std::string on = "[Singleband Compressor]\nEnabled=1\nAGC RMS style Enabled=1\n";
    const size_t tail = x.size() - kRate / 2;
    const auto high = Run(x, on + "AGC RMS style Target RMS level=20000\n");
    const auto low = Run(x, on + "AGC RMS style Target RMS level=10000\n");
    EXPECT_NEAR(rms_db(high, tail, x.size()) - rms_db(low, tail, x.size()), 6.0, 0.5);
    const std::string target = on + "AGC RMS style Target RMS level=10000\n";
    const auto slow = Run(x, target + "AGC RMS style Decay speed=0.0001\n");
    const auto fast = Run(x, target + "AGC RMS style Decay speed=0.01\n");
    const size_t from = kRate / 4, to = kRate / 2;  // 0.25 to 0.5 s after the start
    EXPECT_LT(rms_db(fast, from, to) - rms_db(fast, tail, x.size()), 0.5) << "the fast decay has settled";
    EXPECT_GT(rms_db(slow, from, to) - rms_db(slow, tail, x.size()), 1.0) << "the slow decay is still on its way";
    EXPECT_NEAR(rms_db(fast, tail, x.size()), rms_db(low, tail, x.size()), 0.5) << "both speeds end at the target";
}

// Multiband Compressor 2 without "Parallel with Multiband 1" runs in series
// after Multiband Compressor 1: alone it changes the programme, and after the
// first one its output differs from the first one alone.
TEST_F(DynamicsWiring, SecondMultibandCompressorRunsInSeries) {
    const auto x = noise(2.0, 0.5);
    const std::string first = "[Multiband Compressor 3]\nEnabled=1\nDrive=32\n";
    const std::string second = "[Multiband Compressor 5]\nEnabled=1\nDrive=32\nNumber of bands=5\n";
    const auto plain = Run(x, "");
    const auto alone = Run(x, second);
    const auto one = Run(x, first);
    const auto both = Run(x, first + second);
    EXPECT_GT(differing(plain, alone), x.size() / 10);
    EXPECT_GT(differing(one, both), x.size() / 10);
}

// MB3 side by side: "Parallel mix factor" is the second compressor's share
// of the blend, so 0 leaves the first compressor's output exactly and other
// values move away from it.
TEST_F(DynamicsWiring, ParallelMixBlendsTheTwoMultibandCompressors) {
    const auto x = noise(2.0, 0.5);
    const std::string first = "[Multiband Compressor 3]\nEnabled=1\nDrive=32\n";
    const std::string second =
        "[Multiband Compressor 5]\nEnabled=1\nDrive=32\nNumber of bands=5\nParallel with Multiband 1=1\n";
    const auto one = Run(x, first);
    const auto none_of_second = Run(x, first + second + "Parallel mix factor=0\n");
    const auto half = Run(x, first + second + "Parallel mix factor=0.5\n");
    const auto all_of_second = Run(x, first + second + "Parallel mix factor=1\n");
    EXPECT_EQ(differing(one, none_of_second), 0u);
    EXPECT_GT(differing(one, half), x.size() / 10);
    EXPECT_GT(differing(half, all_of_second), x.size() / 10);
}

// "MB pre-emphasis" wraps a compressor in a pre-emphasis and de-emphasis
// pass: the compressor sees the highs raised (about +12 dB at 8 kHz for 75 us)
// and pulls them down harder, while a low tone is treated alike either way.
// Both compressors, each run alone on a -20 dBFS tone.
TEST_F(DynamicsWiring, MultibandPreEmphasisCompressesTheHighsHarder) {
    struct Case {
        const char* section;
        const char* extra;
    };
    auto tone = [](double hz) {
        std::vector<float> x(static_cast<size_t>(2.0 * kRate));
        for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.1 * std::sin(2.0 * kPi * hz * i / kRate));
        return x;
    };
    auto level_db = [](const std::vector<float>& y) {
        double s = 0.0;
        const size_t from = y.size() / 2;
        for (size_t i = from; i < y.size(); i++) s += static_cast<double>(y[i]) * y[i];
        return 10.0 * std::log10(s / static_cast<double>(y.size() - from) + 1e-30);
    };
    const auto high = tone(8000.0), low = tone(200.0);
    for (const Case c : {Case{"Multiband Compressor 3", ""}, Case{"Multiband Compressor 5", "Number of bands=5\n"}}) {
        SCOPED_TRACE(c.section);
        const std::string base = std::string("[") + c.section + "]\nEnabled=1\nDrive=32\n" + c.extra;
        const std::string emphasis = base + "MB pre-emphasis=75\n";
        EXPECT_LT(level_db(Run(high, emphasis)), level_db(Run(high, base)) - 1.5);
        EXPECT_NEAR(level_db(Run(low, emphasis)), level_db(Run(low, base)), 0.5);
    }
}

}  // namespace

}  // namespace dynamics_wiring_test
