// The transmitters' settings around the final clippers, judged through the
// program: the NRSC pre-emphasis against the AM broadcast standard's curve on
// a sox sweep, the clippers working on the pre-emphasised programme with the
// output taken back to flat or left pre-emphasised, the C-QUAM bound holding
// the transmitted sum and difference inside their modulation limits, and the
// FM output's Multipath stereo path ("Mono reception compatibility") taking
// the phase difference between the channels down to its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace transmitter_settings_test {

using clitest::run_with_settings;
using clitest::shell;

namespace {

constexpr int kRate = 48000;

std::string q(const std::string& path) { return "\"" + path + "\""; }

// A 32-bit float stereo file made by sox: `synth` arguments, then `extra`.
std::string sox_file(const kvtest::TempDir& dir, const std::string& name, const std::string& synth,
                     const std::string& extra) {
    const std::string path = dir.file(name + ".wav");
    const std::string cmd = "sox -n -r 48000 -c 2 -b 32 -e floating-point " + q(path) + " synth " + synth + " " + extra;
    EXPECT_TRUE(shell(cmd)) << cmd;
    return path;
}

std::vector<float> samples(const std::string& path) { return kvtest::float_wav_samples(kvtest::read_file(path)); }

// Energy of channel 0 over `count` frames from `first`.
double energy(const std::vector<float>& x, size_t first, size_t count) {
    double e = 0.0;
    for (size_t i = first; i < first + count && 2 * i < x.size(); ++i) e += static_cast<double>(x[2 * i]) * x[2 * i];
    return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// sox's RMS level (dB) of the left channel of `path` over `seconds` from `start`.
double sox_rms_db(const std::string& path, double start, double seconds) {
    const std::string text = clitest::shell_output("sox " + q(path) + " -n trim " + std::to_string(start) + " " +
                                                   std::to_string(seconds) + " remix 1 stats 2>&1 | grep 'RMS lev dB'");
    const size_t at = text.find_first_of("-0123456789");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no RMS level in sox stats of " << path << ": " << text;
        return NAN;
    }
    return std::atof(text.c_str() + at);
}

// RMS of the difference of two runs, dBFS.
double difference_rms_db(const std::vector<float>& a, const std::vector<float>& b) {
    double e = 0.0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) e += std::pow(static_cast<double>(a[i]) - b[i], 2.0);
    return db(e / std::max<size_t>(n, 1) + 1e-30);
}

std::string am(const std::string& lines) { return "[AM Transmitter]\nAM Enabled=1\n" + lines; }

// ---- NRSC pre-emphasis ----

// An exponential sweep from 50 Hz to 12,050 Hz over 10 s at -20 dBFS (no
// clipper works on it): with the output pre-emphasised, the gain measured
// where the sweep passes each frequency (50 ms around it, by sox's RMS level
// and by the energies) is the standard's modified 75 us curve; with
// "Pre-emphasized AM output" off the programme comes back flat, and without
// the AM transmitter the switch does nothing.
TEST(AmPreemphasis, FollowsTheNrscCurveOnASweep) {
    kvtest::TempDir dir;
    const double f0 = 50.0, f1 = 12050.0, seconds = 10.0;
    const std::string in = sox_file(dir, "sweep", "10 sine 50-12050", "gain -20");
    const std::vector<float> x = samples(in);
    const std::vector<float> pre =
        run_with_settings(dir, "pre", in, am("AM modified 75us Pre-emphasis=1\nPre-emphasized AM output=1\n"));
    const std::vector<float> flat =
        run_with_settings(dir, "flat", in, am("AM modified 75us Pre-emphasis=1\nPre-emphasized AM output=0\n"));
    const std::vector<float> no_am = run_with_settings(
        dir, "no_am", in, "[AM Transmitter]\nAM Enabled=0\nAM modified 75us Pre-emphasis=1\nPre-emphasized AM output=1\n");
    ASSERT_EQ(pre.size(), x.size());
    ASSERT_EQ(flat.size(), x.size());
    ASSERT_EQ(no_am.size(), x.size());
    // The NRSC-1 pre-emphasis (75 us with a pole at 8.7 kHz), dB.
    const struct {
        double hz, db;
    } standard[] = {{200, 0.04}, {500, 0.22}, {1000, 0.81}, {2000, 2.54}, {3000, 4.28},
                    {5000, 6.92}, {7000, 8.58}, {8700, 9.50}, {10000, 10.00}};
    const size_t half = kRate / 40;
    for (const auto& s : standard) {
        SCOPED_TRACE(s.hz);
        const double t = seconds * std::log(s.hz / f0) / std::log(f1 / f0);
        const size_t at = static_cast<size_t>(t * kRate) - half;
        const double e = energy(x, at, 2 * half);
        EXPECT_NEAR(db(energy(pre, at, 2 * half) / e), s.db, 0.1);
        const double start = static_cast<double>(at) / kRate, span = 2.0 * half / kRate;
        EXPECT_NEAR(sox_rms_db(dir.file("pre_out.wav"), start, span) - sox_rms_db(in, start, span), s.db, 0.1);
        EXPECT_NEAR(db(energy(flat, at, 2 * half) / e), 0.0, 0.02);
        EXPECT_NEAR(db(energy(no_am, at, 2 * half) / e), 0.0, 0.02);
    }
}

// A 6 kHz tone peaking at -1 dBFS through the Simple Clipper: pre-emphasised
// (+7.9 dB there) it is clipped at full scale and then taken back to flat,
// so it leaves about 7 dB lower (the clipped tone's fundamental stands a
// little over full scale); left pre-emphasised it stays at full scale;
// without the pre-emphasis the tone passes.
TEST(AmPreemphasis, TheClipperBoundsThePreemphasisedProgramme) {
    kvtest::TempDir dir;
    const std::string in = sox_file(dir, "t6k", "3 sine 6000", "gain -1");
    const std::string clipper = "[Final Limiter]\nEnabled=1\n";
    const std::vector<float> x = samples(in);
    const std::vector<float> plain = run_with_settings(dir, "plain", in, clipper + am("AM modified 75us Pre-emphasis=0\n"));
    const std::vector<float> flat = run_with_settings(
        dir, "flat", in, clipper + am("AM modified 75us Pre-emphasis=1\nPre-emphasized AM output=0\n"));
    const std::vector<float> kept = run_with_settings(
        dir, "kept", in, clipper + am("AM modified 75us Pre-emphasis=1\nPre-emphasized AM output=1\n"));
    ASSERT_EQ(flat.size(), x.size());
    auto peak_db = [](const std::vector<float>& v) {
        float p = 0.0f;
        // From 0.5 s in to 0.5 s before the end.
        for (size_t i = kRate; i + kRate < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
        return 20.0 * std::log10(p);
    };
    EXPECT_NEAR(peak_db(plain), -1.0, 0.05);
    EXPECT_NEAR(peak_db(flat), -7.9, 0.4);
    EXPECT_LE(peak_db(kept), 0.001);
    EXPECT_GT(peak_db(kept), -0.5);  // the clip between samples takes a little more
    EXPECT_GT(difference_rms_db(plain, flat), -80.0);
    EXPECT_GT(difference_rms_db(flat, kept), -80.0);
}

// ---- C-QUAM bound ----

// A stereo programme of pure difference (the right channel the inverted
// left, 200 Hz, peaking at -1 dBFS) driven 6 dB by the pre-amplifier into the
// hard limiter with 150 % asymmetry: the limiter bounds each channel on its
// own, so one channel's +150 % side meets the other's -100 % and the
// difference runs past 100 %. With "AM Stereo C-QUAM" every sample of the
// output lies inside the C-QUAM region: the sum within -100 % and the
// asymmetry's crest, the difference within 100 % and within the envelope
// (neither channel below -100 %), for either direction; under "AM mono
// output" the switch has nothing to bound.
TEST(CquamClipping, BoundsTheTransmittedSumAndDifference) {
    kvtest::TempDir dir;
    const std::string in = sox_file(dir, "side", "3 sine 200", "gain -1 remix 1 1v-1");
    const std::string base = "[Common]\nPre amplifier=2\nHard limit output=1\n";
    struct Case {
        const char* direction;
        double sign;  // +1: the crest above, -1: below
    };
    for (const Case& c : {Case{"Top", 1.0}, Case{"Bottom", -1.0}}) {
        SCOPED_TRACE(c.direction);
        const std::string asym = std::string("Asymmetry Enabled=1\nAsymmetry Strength=1.5\nAsymmetry Direction=") +
                                 c.direction + "\n";
        const std::vector<float> plain = run_with_settings(dir, std::string("plain_") + c.direction, in,
                                                           base + am(asym + "AM Stereo C-QUAM=0\n"));
        const std::vector<float> bound = run_with_settings(dir, std::string("cquam_") + c.direction, in,
                                                           base + am(asym + "AM Stereo C-QUAM=1\n"));
        ASSERT_FALSE(plain.empty());
        ASSERT_EQ(bound.size(), plain.size());
        double plain_s = 0.0, worst_s = 0.0, worst_room = -1.0, crest = -1.0, trough = 1.0;
        for (size_t i = 0; i + 1 < bound.size(); i += 2) {
            plain_s = std::max(plain_s, 0.5 * std::fabs(static_cast<double>(plain[i]) - plain[i + 1]));
            const double m = c.sign * 0.5 * (static_cast<double>(bound[i]) + bound[i + 1]);
            const double s = 0.5 * std::fabs(static_cast<double>(bound[i]) - bound[i + 1]);
            worst_s = std::max(worst_s, s);
            worst_room = std::max(worst_room, s - (1.0 + m));
            crest = std::max(crest, m);
            trough = std::min(trough, m);
        }
        EXPECT_GT(plain_s, 1.03);
        EXPECT_LE(worst_s, 1.0 + 1e-5);
        EXPECT_LE(worst_room, 1e-5);
        EXPECT_LE(crest, 1.5 + 1e-5);
        EXPECT_GE(trough, -1.0 - 1e-5);
        EXPECT_GT(difference_rms_db(plain, bound), -80.0);
    }
    const std::string asym = "Asymmetry Enabled=1\nAsymmetry Strength=1.5\nAM mono output=1\n";
    EXPECT_LT(difference_rms_db(run_with_settings(dir, "mono", in, base + am(asym + "AM Stereo C-QUAM=0\n")),
                                run_with_settings(dir, "mono_cquam", in, base + am(asym + "AM Stereo C-QUAM=1\n"))),
              -200.0);
}

// ---- Multipath stereo path (FM) ----

// Two channels of a tone at `hz`, the right one `degrees` behind the left,
// each peaking at `amplitude` (full scale 1), as a float file.
std::string phase_pair(const kvtest::TempDir& dir, const std::string& name, double hz, double degrees,
                       double amplitude) {
    std::vector<float> left(3 * kRate), right(3 * kRate);
    for (size_t i = 0; i < left.size(); ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
        left[i] = static_cast<float>(amplitude * std::sin(w));
        right[i] = static_cast<float>(amplitude * std::sin(w - degrees * M_PI / 180.0));
    }
    const std::string path = dir.file(name + ".wav");
    kvtest::write_file(path, kvtest::float_wav(kvtest::interleave(left, right), kRate));
    return path;
}

// Mono (L + R) and side (L - R) levels over the middle second, dB.
struct MidSide {
    double mid, side;
};
MidSide mid_side_db(const std::vector<float>& x) {
    double m = 0.0, s = 0.0;
    for (size_t i = kRate; i < 2 * kRate && 2 * i + 1 < x.size(); ++i) {
        m += std::pow(static_cast<double>(x[2 * i]) + x[2 * i + 1], 2.0);
        s += std::pow(static_cast<double>(x[2 * i]) - x[2 * i + 1], 2.0);
    }
    return {db(m / kRate + 1e-30), db(s / kRate + 1e-30)};
}

// A 3 kHz tone whose channels stand 150 degrees apart (their mono sum 12 dB
// under one channel) on the Advanced Clipper's output path: with the FM
// transmitter on, "Mono reception compatibility" brings the difference within
// its "Limit angle" (90 degrees at the start, 45 degrees at 0.25), and "Mono
// bass" makes a 50 Hz pair mono; without the FM transmitter (the streaming
// path) the rows do nothing.
TEST(MultipathStereo, LimitsThePhaseDifferenceOfTheFmOutput) {
    kvtest::TempDir dir;
    const std::string in = phase_pair(dir, "wide", 3000.0, 150.0, 0.3);
    const std::string clipper = "[Common]\nExtra loudness - Enabled=1\n";
    const std::string fm = clipper + "[FM Transmitter]\nEnabled=1\n";
    const MidSide source = mid_side_db(samples(in));
    const std::vector<float> off = run_with_settings(dir, "off", in, fm + "[BS412]\nMultipath Stereo Enabled=0\n");
    const std::vector<float> on = run_with_settings(dir, "on", in, fm + "[BS412]\nMultipath Stereo Enabled=1\n");
    const std::vector<float> narrow =
        run_with_settings(dir, "narrow", in, fm + "[BS412]\nMultipath Stereo Enabled=1\nLimit angle=0.25\n");
    const std::vector<float> streaming =
        run_with_settings(dir, "streaming", in, clipper + "[BS412]\nMultipath Stereo Enabled=1\n");
    // The angle between two channels of one level, from their mono and side levels.
    auto angle = [](const MidSide& l) { return 2.0 * std::atan(std::pow(10.0, (l.side - l.mid) / 20.0)) * 180.0 / M_PI; };
    EXPECT_NEAR(angle(source), 150.0, 0.5);
    EXPECT_NEAR(angle(mid_side_db(off)), 150.0, 0.5);
    EXPECT_NEAR(angle(mid_side_db(streaming)), 150.0, 0.5);
    const double limited = angle(mid_side_db(on)), narrower = angle(mid_side_db(narrow));
    EXPECT_LE(limited, 90.5);
    EXPECT_GT(limited, 45.0);
    EXPECT_LE(narrower, 45.5);
    EXPECT_LT(narrower, limited - 10.0);
    EXPECT_GT(difference_rms_db(off, on), -80.0);

    // The AM output takes the Multipath path only with its low-pass on (the
    // transmitter's band limit marks the block); without it the streaming
    // path serves it.
    const std::string am_base = clipper + "[AM Transmitter]\nAM Enabled=1\nAM lowpass frequency=10000\n";
    const std::string multipath = "[BS412]\nMultipath Stereo Enabled=1\n";
    const std::vector<float> am_lowpass =
        run_with_settings(dir, "am_lowpass", in, am_base + "AM lowpass enabled=1\n" + multipath);
    const std::vector<float> am_open =
        run_with_settings(dir, "am_open", in, am_base + "AM lowpass enabled=0\n" + multipath);
    EXPECT_LE(angle(mid_side_db(am_lowpass)), 90.5);
    EXPECT_NEAR(angle(mid_side_db(am_open)), 150.0, 0.5);

    const std::string bass = phase_pair(dir, "bass", 50.0, 150.0, 0.3);
    const std::string mono_bass = "[BS412]\nMultipath Stereo Enabled=1\nMono bass=1\n";
    EXPECT_LT(mid_side_db(run_with_settings(dir, "bass_mono", bass, fm + mono_bass)).side,
              mid_side_db(samples(bass)).side - 30.0);
    EXPECT_NEAR(mid_side_db(run_with_settings(dir, "bass_streaming", bass, clipper + mono_bass)).side,
                mid_side_db(samples(bass)).side, 0.1);
}

}  // namespace

}  // namespace transmitter_settings_test
