// The settings around the output stages judged through the program with sox
// and ffmpeg: the Simple Clipper (drive, ceiling, pre-limiter, the peaks
// between samples, its place instead of the Advanced Clipper and its
// Difference output), the Advanced Clipper run as a limiter, the AM downmix,
// the streaming outputs' de-emphasis against the first-order law, the offset
// removal after the Advanced Clipper, and the streaming stereo rows acting on
// the streaming path's image from the record's start values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace output_stages_settings_test {

using clitest::run_kelvora;
using clitest::shell;
using clitest::shell_output;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string q(const std::string& path) { return "\"" + path + "\""; }

// A sox tone file: `seconds` of a sine at `hz`, `gain_db` below full scale
// (sox's own gain effect), 48 kHz, both channels, 16 bits; extra effects after.
std::string tone(const kvtest::TempDir& dir, const std::string& name, double hz, double gain_db,
                 const std::string& extra = "", double seconds = 3.0) {
    const std::string path = dir.file(name + ".wav");
    const std::string cmd = "sox -n -r 48000 -c 2 -b 16 " + q(path) + " synth " + std::to_string(seconds) + " sine " +
                            std::to_string(hz) + " gain " + std::to_string(gain_db) + " " + extra;
    EXPECT_TRUE(shell(cmd)) << cmd;
    return path;
}

// Runs the program on `input` with the settings text (one processing thread)
// and returns the output file's path.
std::string run(const kvtest::TempDir& dir, const std::string& name, const std::string& input,
                const std::string& settings) {
    const std::string file = dir.file(name + ".kvs");
    const std::string out = dir.file(name + "_out.wav");
    kvtest::write_file(file, "[Kelvora Configuration]\nCPU threads=1\n" + settings);
    const auto r = run_kelvora({"-q", "-s", file, input, out});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return out;
}

// A value of sox's `stats` (the overall column) on `path` after the effects
// `effects` (none: the file as it is). The stereo files here have the same
// value in both channels.
double sox_stat(const std::string& path, const std::string& label, const std::string& effects = "") {
    const std::string text = shell_output("sox " + q(path) + " -n " + effects + " stats 2>&1 | grep '^" + label + "'");
    const size_t at = text.find_first_of("-0123456789", label.size());
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << label << "' in sox stats of " << path << ": " << text;
        return NAN;
    }
    return std::atof(text.c_str() + at);
}

double rms_db(const std::string& path, const std::string& effects = "") { return sox_stat(path, "RMS lev dB", effects); }

// ffmpeg's true peak (ebur128 with peak=true, 4x oversampled), dBFS.
double true_peak_db(const std::string& path) {
    const std::string text = shell_output("ffmpeg -hide_banner -nostats -i " + q(path) +
                                          " -af ebur128=peak=true -f null - 2>&1 | grep -A1 'True peak:' | tail -1");
    const size_t at = text.find("Peak:");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no true peak from ffmpeg for " << path << ": " << text;
        return NAN;
    }
    return std::atof(text.c_str() + at + 5);
}

// ---- Simple Clipper ----

TEST(SimpleClipper, DrivesAndClipsAtFullScale) {
    kvtest::TempDir dir;
    const std::string in = tone(dir, "t1k", 1000.0, -3.0);
    const double in_rms = rms_db(in);
    struct Case {
        const char* name;
        std::string settings;
        double rms_gain_db;  // expected change of the RMS level
        double tolerance;
        bool clipped;        // the output reaches full scale
    } cases[] = {
        // Below the ceiling the drive is a plain gain: 0.5 is -6.02 dB.
        {"half", "[Final Limiter]\nEnabled=1\nPre-amp=0.5\n", -6.02, 0.02, false},
        // 1.5 (+3.52 dB) takes the -3 dBFS tone over full scale: the tops come off.
        {"over", "[Final Limiter]\nEnabled=1\nPre-amp=1.5\n", 3.37, 0.1, true},
        // Off, the drive does nothing.
        {"off", "[Final Limiter]\nEnabled=0\nPre-amp=0.5\n", 0.0, 0.01, false},
        // The Advanced Clipper on: the Simple Clipper steps aside.
        {"advanced", "[Final Limiter]\nEnabled=1\nPre-amp=0.5\n[Common]\nExtra loudness - Enabled=1\n", 0.0, 0.05,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = run(dir, c.name, in, c.settings);
        EXPECT_NEAR(rms_db(out) - in_rms, c.rms_gain_db, c.tolerance);
        const double peak = sox_stat(out, "Pk lev dB");
        EXPECT_LE(peak, 0.0);
        if (c.clipped) {
            EXPECT_GT(peak, -0.01);
        }
    }
}

TEST(SimpleClipper, PreLimiterLimitsInsteadOfClipping) {
    // A 500 Hz tone at -1 dBFS driven 3.5 dB over: clipped, its harmonics above
    // 1.2 kHz stand about 20 dB under the tone; limited first, 40 dB further down,
    // and the peaks stay at full scale either way.
    kvtest::TempDir dir;
    const std::string in = tone(dir, "t500", 500.0, -1.0);
    const std::string clipped = run(dir, "clipped", in, "[Final Limiter]\nEnabled=1\nPre-amp=1.5\n");
    const std::string limited =
        run(dir, "limited", in, "[Final Limiter]\nEnabled=1\nPre-amp=1.5\nPre-limiter enabled=1\n");
    const double clipped_harmonics = rms_db(clipped, "sinc 1200");
    const double limited_harmonics = rms_db(limited, "sinc 1200");
    EXPECT_GT(clipped_harmonics, -30.0);
    EXPECT_LT(limited_harmonics, clipped_harmonics - 30.0);
    EXPECT_LE(sox_stat(limited, "Pk lev dB"), 0.0);
    // A pre-limiter ceiling of 300 % lets the same tone through to the clipper.
    const std::string loose = run(dir, "loose", in,
                                  "[Final Limiter]\nEnabled=1\nPre-amp=1.5\nPre-limiter enabled=1\n"
                                  "Pre-limiter relative volume=3\n");
    EXPECT_NEAR(rms_db(loose, "sinc 1200"), clipped_harmonics, 0.5);
}

TEST(SimpleClipper, FullQualityAlsoLowersThePeaksBetweenSamples) {
    // An 11,025 Hz tone clipped: the samples stop at full scale but the
    // waveform between them goes over; without "Reduced CPU processing" the
    // clipper brings those peaks down as well (ffmpeg's true peak).
    kvtest::TempDir dir;
    const std::string in = tone(dir, "t11k", 11025.0, -1.0);
    const std::string full = run(dir, "full", in, "[Final Limiter]\nEnabled=1\nPre-amp=1.5\n");
    const std::string low =
        run(dir, "low", in, "[Final Limiter]\nEnabled=1\nPre-amp=1.5\nReduced CPU processing=1\n");
    EXPECT_LE(sox_stat(full, "Pk lev dB"), 0.0);
    EXPECT_LE(sox_stat(low, "Pk lev dB"), 0.0);
    EXPECT_LT(true_peak_db(full), true_peak_db(low) - 1.0);
}

TEST(SimpleClipper, DifferenceIsWhatTheClipperTakesAway) {
    // Drive 0.5 on an unclipped tone takes half of it away: the Difference
    // output is the other half, -6.02 dB.
    kvtest::TempDir dir;
    const std::string in = tone(dir, "t1k", 1000.0, -10.0);
    const std::string out = run(dir, "difference", in, "[Final Limiter]\nEnabled=1\nPre-amp=0.5\nDifference=1\n");
    EXPECT_NEAR(rms_db(out) - rms_db(in), -6.02, 0.05);
}

// ---- Advanced Clipper: limit instead of clip ----

// The Advanced Clipper on and driven 9.5 dB (drive 3), with extra settings.
std::string advanced(const std::string& extra) {
    return "[Common]\nExtra loudness - Enabled=1\nExtra loudness=3\n" + extra;
}

TEST(AdvancedClipperLimitInstead, LimitsWhereTheClipperWouldClip) {
    // A 500 Hz tone at -1 dBFS driven 9.5 dB into the clipper: clipped, its
    // harmonics above 1.2 kHz stand about 20 dB under the tone; run as a
    // limiter, they fall by 30 dB more, and the peaks stay under full scale.
    kvtest::TempDir dir;
    const std::string in = tone(dir, "t500", 500.0, -1.0);
    const std::string clipped = run(dir, "clipped", in, advanced(""));
    const std::string limited = run(dir, "limited", in, advanced("Extra loudness - Run as limiter=1\n"));
    const double clipped_harmonics = rms_db(clipped, "sinc 1200");
    EXPECT_GT(clipped_harmonics, -30.0);
    EXPECT_LT(rms_db(limited, "sinc 1200"), clipped_harmonics - 30.0);
    EXPECT_LE(sox_stat(limited, "Pk lev dB"), 0.0);
    EXPECT_LE(sox_stat(clipped, "Pk lev dB"), 0.0);
}

TEST(AdvancedClipperLimitInstead, LongerReleaseHoldsTheGainDownLonger) {
    // A 500 Hz burst at -1 dBFS for one second between two quiet stretches
    // (sox): with the reciprocal gain law, the limiter's gain recovers within
    // the burst the slower the longer its release, so the burst's level falls
    // as the release grows from 20 ms to 1 s and 2 s.
    kvtest::TempDir dir;
    const std::string in = dir.file("burst.wav");
    ASSERT_TRUE(shell("sox -n -r 48000 -c 2 -b 16 " + q(in) +
                      " synth 0.5 sine 500 gain -30 : synth 1 sine 500 gain -1 : synth 1 sine 500 gain -30"));
    double previous = 0.0;
    for (const char* release : {"20", "1000", "2000"}) {
        SCOPED_TRACE(release);
        const std::string out =
            run(dir, std::string("release") + release, in,
                advanced(std::string("Extra loudness - Run as limiter=1\nExtra loudness - Limit instead - Legacy mode=0\n"
                                     "Extra loudness - Limit instead - Maximum limit release time=") +
                         release + "\n"));
        const double burst = rms_db(out, "trim 0.6 0.8");
        if (previous != 0.0) {
            EXPECT_LT(burst, previous - 0.2);
        }
        previous = burst;
        EXPECT_LE(sox_stat(out, "Pk lev dB"), 0.0);
    }
}

// ---- AM mono output ----

TEST(AmMonoOutput, DownmixesTheAmProgramme) {
    // Left a 300 Hz tone at -12 dBFS, right the same at a fifth of it: with AM
    // on and "AM mono output" both channels carry their mean, (1 + 0.2) / 2 of
    // the left (-4.44 dB); without AM the switch leaves the channels alone.
    kvtest::TempDir dir;
    const std::string in = dir.file("st.wav");
    ASSERT_TRUE(shell("sox -n -r 48000 -c 2 -b 16 " + q(in) + " synth 3 sine 300 gain -12 remix 1 1v0.2"));
    const double left = rms_db(in, "remix 1");
    const std::string mono = run(dir, "mono", in, "[AM Transmitter]\nAM Enabled=1\nAM mono output=1\n");
    EXPECT_NEAR(rms_db(mono, "remix 1"), left + 20.0 * std::log10(0.6), 0.05);
    EXPECT_NEAR(rms_db(mono, "remix 2"), left + 20.0 * std::log10(0.6), 0.05);
    EXPECT_LT(rms_db(mono, "remix 1,2i"), -90.0);
    const std::string stereo = run(dir, "no_am", in, "[AM Transmitter]\nAM Enabled=0\nAM mono output=1\n");
    EXPECT_NEAR(rms_db(stereo, "remix 2") - rms_db(stereo, "remix 1"), 20.0 * std::log10(0.2), 0.05);
}

// ---- streaming de-emphasis ----

TEST(StreamDeemphasis, FollowsTheFirstOrderLaw) {
    // Gain 1 / sqrt(1 + (2 pi f tau)^2) on a steady tone, for the limiting
    // page's and the HD page's step; at 0 us or switched off, nothing.
    kvtest::TempDir dir;
    const std::string lossy = "[Lossy compression output optimization]\n";
    struct Case {
        const char* name;
        double hz;
        std::string settings;
        double tau_us;  // 0: no de-emphasis expected
    } cases[] = {
        {"lossy_25us_10k", 10000.0, lossy + "De-emhpasize stream=1\nDe-emhpasize stream time=25\n", 25.0},
        {"lossy_12us_10k", 10000.0, lossy + "De-emhpasize stream=1\nDe-emhpasize stream time=12.5\n", 12.5},
        {"lossy_25us_1k", 1000.0, lossy + "De-emhpasize stream=1\nDe-emhpasize stream time=25\n", 25.0},
        {"hd_corner", 6366.2, "[HD]\nDe-emhpasize stream=1\nDe-emhpasize stream time=25\n", 25.0},
        {"hd_off", 10000.0, "[HD]\nDe-emhpasize stream=0\nDe-emhpasize stream time=25\n", 0.0},
        {"lossy_zero_time", 10000.0, lossy + "De-emhpasize stream=1\nDe-emhpasize stream time=0\n", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = tone(dir, std::string("in_") + c.name, c.hz, -20.0);
        const std::string out = run(dir, c.name, in, c.settings);
        const double w = 2.0 * kPi * c.hz * c.tau_us * 1e-6;
        const double expected = -10.0 * std::log10(1.0 + w * w);
        EXPECT_NEAR(rms_db(out) - rms_db(in), expected, 0.03);
    }
}

TEST(StreamDeemphasis, BothPagesTogetherCascade) {
    kvtest::TempDir dir;
    const std::string in = tone(dir, "t10k", 10000.0, -20.0);
    const std::string out = run(dir, "both", in,
                                "[Lossy compression output optimization]\nDe-emhpasize stream=1\n"
                                "De-emhpasize stream time=25\n[HD]\nDe-emhpasize stream=1\nDe-emhpasize stream time=25\n");
    const double w = 2.0 * kPi * 10000.0 * 25e-6;
    EXPECT_NEAR(rms_db(out) - rms_db(in), -20.0 * std::log10(1.0 + w * w), 0.05);
}

// ---- offset removal after the Advanced Clipper ----

TEST(DcRemoval, TakesTheOffsetOffBehindTheAdvancedClipper) {
    // A 200 Hz tone riding on an offset of 0.3 of full scale (sox's dcshift):
    // with the Advanced Clipper the offset stays unless the switch takes it off;
    // the switch follows the Advanced Clipper and does nothing without it.
    kvtest::TempDir dir;
    const std::string in = tone(dir, "offset", 200.0, -4.0, "dcshift 0.3", 4.0);
    const std::string on = "Extra loudness - Forcibly remove DC component caused by Loudness=1\n";
    struct Case {
        const char* name;
        std::string settings;
        double offset_at_most, offset_at_least;
    } cases[] = {
        {"clipper", "[Common]\nExtra loudness - Enabled=1\n", 0.31, 0.29},
        {"clipper_and_removal", "[Common]\nExtra loudness - Enabled=1\n" + on, 0.005, -0.005},
        {"removal_alone", "[Common]\nExtra loudness - Enabled=0\n" + on, 0.31, 0.29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = run(dir, c.name, in, c.settings);
        const double offset = sox_stat(out, "DC offset");
        EXPECT_LE(offset, c.offset_at_most);
        EXPECT_GE(offset, c.offset_at_least);
    }
    // The tone itself passes: 200 Hz keeps its level within 0.1 dB.
    const std::string removed = run(dir, "tone_level", in, "[Common]\nExtra loudness - Enabled=1\n" + on);
    const std::string kept = run(dir, "tone_kept", in, "[Common]\nExtra loudness - Enabled=1\n");
    EXPECT_NEAR(rms_db(removed, "highpass 100"), rms_db(kept, "highpass 100"), 0.1);
}

// ---- streaming stereo rows ----

// The side-to-mid level of a stereo file, dB (sox: remix to L-R and L+R).
double side_to_mid_db(const std::string& path) {
    return rms_db(path, "remix 1,2i 1,2i") - rms_db(path, "remix 1,2 1,2");
}

TEST(StreamingStereo, RowsActOnTheStreamingPathFromTheRecordsStartValues) {
    // 3 s of a 3 kHz tone, the right channel at a third of the left's level:
    // a wide image above the ramp (1,000 .. 1,400 Hz at the start values).
    kvtest::TempDir dir;
    const std::string in = dir.file("wide.wav");
    ASSERT_TRUE(shell("sox -n -r 48000 -c 2 -b 16 " + q(in) + " synth 3 sine 3000 gain -12 remix 1 1v0.333"));
    const std::string base = "[Common]\nExtra loudness - Enabled=1\nStream - Streaming Stereo Enabled=1\n";
    const double off = side_to_mid_db(run(dir, "off", in, "[Common]\nExtra loudness - Enabled=1\n"));
    const double start = side_to_mid_db(run(dir, "start", in, base));
    const double full = side_to_mid_db(run(dir, "full", in, base + "Stream - Reduce stereo to=1\n"));
    const double mono = side_to_mid_db(run(dir, "mono", in, base + "Stream - Reduce stereo to=0\n"));
    // The start value (50 %) narrows the image; 100 % keeps it, 0 % makes it
    // (nearly) mono.
    EXPECT_LT(start, off - 2.0);
    EXPECT_NEAR(full, off, 0.5);
    EXPECT_LT(mono, off - 30.0);
    // Below the ramp the separation value does not act.
    const std::string low = dir.file("low.wav");
    ASSERT_TRUE(shell("sox -n -r 48000 -c 2 -b 16 " + q(low) + " synth 3 sine 400 gain -12 remix 1 1v0.333"));
    const double low_off = side_to_mid_db(run(dir, "low_off", low, "[Common]\nExtra loudness - Enabled=1\n"));
    const double low_mono = side_to_mid_db(run(dir, "low_mono", low, base + "Stream - Reduce stereo to=0\n"));
    EXPECT_NEAR(low_mono, low_off, 0.5);
}

TEST(StreamingStereo, ASavedFileStartsFromTheRecordsValues) {
    kvtest::TempDir dir;
    const std::string out = dir.file("defaults.kvs");
    const auto r = run_kelvora({"-q", "-x", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = kvtest::read_file(out);
    for (const char* line : {"Stream - Normal phase difference below=1000\n", "Stream - No phase difference above=1400\n",
                             "Stream - Reduce stereo phase differences to=0.5\n", "Stream - Reduce stereo to=0.5\n",
                             "Stream - Limit angle=0.888888896\n", "Stream - Mono bass upto frequency=70\n",
                             "\nMono bass upto frequency=70\n", "\nLimit angle=0.5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace

}  // namespace output_stages_settings_test
