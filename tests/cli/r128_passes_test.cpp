// The R128 loudness mode: the pass decisions and their texts, the temporary
// file (made in TMPDIR, never left behind), the summary block of -v, and the
// real program end to end, judged by ffmpeg's EBU R128 meter.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/progress.h"
#include "cli/r128_passes.h"
#include "cli/true_peak.h"
#include "cli/temporary_file.h"
#include "dsp/loudness/r128_meter.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace r128_passes_test {

namespace {

// ---------------------------------------------------------------------------
// Helpers

using clitest::contains;
using clitest::RunResult;
using clitest::shell;
using clitest::shell_output;

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Integrated loudness of a file by ffmpeg's EBU R128 filter; NaN when it
// cannot be read.
// A number of ffmpeg's EBU R128 summary: the one after `label` in the part
// that starts with `part`.
double ffmpeg_summary(const std::string& file, const std::string& filter, const char* part, const char* label) {
    const std::string text =
        shell_output("ffmpeg -hide_banner -nostats -i '" + file + "' -af " + filter + " -f null - 2>&1");
    const size_t summary = text.rfind(part);
    if (summary == std::string::npos) return NAN;
    const size_t at = text.find(label, summary);
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + std::strlen(label), nullptr);
}

double ffmpeg_loudness(const std::string& file) { return ffmpeg_summary(file, "ebur128", "Integrated loudness:", "I:"); }

// ffmpeg's true peak of a file (dBTP, one decimal).
double ffmpeg_true_peak(const std::string& file) {
    return ffmpeg_summary(file, "ebur128=peak=true", "True peak:", "Peak:");
}

int64_t sample_count(const std::string& file) {
    const std::string text = shell_output("soxi -s '" + file + "' 2>/dev/null");
    return text.empty() ? -1 : std::strtoll(text.c_str(), nullptr, 10);
}

// Runs the program with TMPDIR set to `tmpdir` (unset when empty), standard
// input from `stdin_path` (/dev/null when empty), standard output into
// `stdout_path` (/dev/null when empty).
RunResult run_kelvora(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& stdin_path = "",
                      const std::string& stdout_path = "") {
    clitest::RunSetup setup;
    setup.tmpdir = tmpdir;
    setup.stdin_path = stdin_path;
    setup.stdout_path = stdout_path.empty() ? "/dev/null" : stdout_path;
    return clitest::run_program(args, setup);
}

// Positions of `parts` in `text`, each searched after the previous one; -1
// for the first part not found in order.
int first_missing_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t found = text.find(parts[i], at);
        if (found == std::string::npos) return static_cast<int>(i);
        at = found + parts[i].size();
    }
    return -1;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}


// ---------------------------------------------------------------------------
// The temporary file's sample layout

TEST(R128TemporaryLayout, StoresTheHighHalfFirstEachHalfLittleEndian) {
    uint8_t bytes[4];
    EncodeTemporarySample(1.0f, bytes);  // 0x3F800000
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[1], 0x3F);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x00);
    EncodeTemporarySample(-2.5e-3f, bytes);  // 0xBB23D70A
    EXPECT_EQ(bytes[0], 0x23);
    EXPECT_EQ(bytes[1], 0xBB);
    EXPECT_EQ(bytes[2], 0x0A);
    EXPECT_EQ(bytes[3], 0xD7);
    // Values far beyond the integer range survive unchanged (the first pass
    // stores its output 128 x t louder than the processing made it).
    for (float v : {0.0f, -0.0f, 32767.5f, -32768.0f, 4194304.0f, -3.0e9f, 1.0e-40f}) {
        EncodeTemporarySample(v, bytes);
        const float back = DecodeTemporarySample(bytes);
        EXPECT_EQ(std::memcmp(&back, &v, 4), 0) << v;
    }
}

TEST(R128TruePeak, FactorIsTenToTheMinusTrueePeakPlusOneOverTwenty) {
    EXPECT_NEAR(R128TruePeakFactor(-1.0f), std::pow(10.0, -0.1), 1e-6);  // default: 79.4 %
    EXPECT_NEAR(R128TruePeakFactor(-3.0f), std::pow(10.0, -0.2), 1e-6);
    EXPECT_NEAR(R128TruePeakFactor(0.0f), std::pow(10.0, -0.05), 1e-6);
}

// ---------------------------------------------------------------------------
// The temporary file

TEST(R128TemporaryFile, IsMadeInTmpdirAndHasNoNameWhileInUse) {
    kvtest::TempDir folder;
    {
        setenv("TMPDIR", folder.path().c_str(), 1);
        EXPECT_EQ(TemporaryFolder(), folder.path());
        R128TemporaryFile file;
        ASSERT_TRUE(file.Create());
        unsetenv("TMPDIR");
        EXPECT_EQ(file.path().rfind(folder.path() + "/_kv_", 0), 0u) << file.path();
        EXPECT_EQ(file.path().size(), folder.path().size() + 11);
        // Only the descriptor is left; nothing shows in the folder.
        EXPECT_TRUE(folder_entries(folder.path()).empty());
        struct stat st;
        EXPECT_NE(::stat(file.path().c_str(), &st), 0);
        // The descriptor reads and writes by offset.
        const char text[] = "abcdefgh";
        ASSERT_EQ(::pwrite(file.fd(), text, 8, 100), 8);
        char back[8] = {};
        ASSERT_EQ(::pread(file.fd(), back, 8, 100), 8);
        EXPECT_EQ(std::memcmp(text, back, 8), 0);
        ASSERT_EQ(::fstat(file.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // private
    }
    EXPECT_TRUE(folder_entries(folder.path()).empty());

    unsetenv("TMPDIR");
    EXPECT_EQ(TemporaryFolder(), "/tmp");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(TemporaryFolder(), "/tmp");
    unsetenv("TMPDIR");

    R128TemporaryFile nowhere;
    EXPECT_FALSE(nowhere.Create(folder.file("missing")));
    EXPECT_EQ(nowhere.fd(), -1);
}

// ---------------------------------------------------------------------------
// The evaluation after a measuring pass

struct EvaluationCase {
    const char* name;
    float gain;
    bool has_loudness;
    int32_t pass;
    int32_t mode;
    float precision;
    bool quiet;
    R128Next next;
    bool aborted;
    const char* text;  // everything printed
};

void PrintTo(const EvaluationCase& c, std::ostream* os) { *os << c.name; }

class R128Evaluation : public ::testing::TestWithParam<EvaluationCase> {};

TEST_P(R128Evaluation, DecidesTheNextPassAndSaysSo) {
    const EvaluationCase& c = GetParam();
    const float t = R128TruePeakFactor(-1.0f);
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    const R128Decision d = R128Evaluate(c.gain, c.has_loudness, c.pass, c.mode, c.precision, t, c.quiet, out);
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_EQ(printed, c.text);
    EXPECT_EQ(d.next, c.next);
    EXPECT_EQ(d.aborted, c.aborted);
    EXPECT_FALSE(d.silent);
    EXPECT_EQ(d.gain, c.gain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, R128Evaluation,
    ::testing::Values(
        EvaluationCase{"InsideTheBand", 1.005f, true, 2, 2, 0.1f, false, R128Next::kFinal, false,
                       "R128 target level reached, writing output...\n\nR128 final pass: "},
        EvaluationCase{"InsideTheBandAfterTheFirstPass", 0.995f, true, 1, 1, 0.1f, false, R128Next::kFinal, false,
                       "R128 target level reached, writing output...\n\nR128 final pass: "},
        // The first pass's output is 128 times louder: its percentage is scaled back.
        EvaluationCase{"TooLoudAfterTheFirstPass", 0.00625f, true, 1, 1, 0.1f, false, R128Next::kFurther, false,
                       "R128 output is too loud, needs to be changed to 80.0 %.\n\nR128 pass 2\n"},
        EvaluationCase{"TooLoudAfterALaterPass", 0.5f, true, 2, 2, 0.1f, false, R128Next::kFinal, false,
                       "R128 output is too loud, needs to be reduced to 50.0 %.\n\nR128 final pass: "},
        EvaluationCase{"TooSoft", 2.0f, true, 3, 2, 0.1f, false, R128Next::kFurther, false,
                       "R128 output is too soft, needs to be increased to 200.0x %.\n\nR128 pass 4\n"},
        EvaluationCase{"FirstPassNeedsAnIncrease", 0.0625f, true, 1, 1, 0.1f, false, R128Next::kFurther, false,
                       "R128 output is too loud, needs to be changed to 800.0 %.\n\nR128 pass 2\n"},
        // Precision 0: the band is empty, so even a slightly loud output
        // after a later pass is measured again, up to the limit.
        EvaluationCase{"EmptyBandTooLoud", 0.9999f, true, 5, 2, 0.0f, false, R128Next::kFurther, false,
                       "R128 output is too loud, needs to be reduced to 100.0 %.\n\nR128 pass 6\n"},
        EvaluationCase{"EmptyBandExactlyOne", 1.0f, true, 5, 2, 0.0f, false, R128Next::kFurther, false,
                       "R128 R128 pass 6\n"},
        EvaluationCase{"NegativePrecision", 1.01f, true, 2, 2, -1.0f, false, R128Next::kFurther, false,
                       "R128 output is too soft, needs to be increased to 101.0x %.\n\nR128 pass 3\n"},
        EvaluationCase{"LimitReachedTooSoft", 1.5f, true, 32, 2, 0.0f, false, R128Next::kFinal, true,
                       "R128 output is too soft, needs to be increased to 150.0x %.\n\n"
                       "More than 32 passes, aborting (writing current result to file).\nR128 final pass: "},
        EvaluationCase{"LimitReachedOnTarget", 1.0f, true, 32, 2, 0.1f, false, R128Next::kFinal, true,
                       "R128 target level reached, writing output...\n\n"
                       "More than 32 passes, aborting (writing current result to file).\nR128 final pass: "},
        EvaluationCase{"QuietPrintsNoEvaluation", 0.5f, true, 2, 2, 0.1f, true, R128Next::kFinal, false, ""},
        EvaluationCase{"QuietKeepsTheLimitWarning", 2.0f, true, 32, 2, 0.1f, true, R128Next::kFinal, true,
                       "More than 32 passes, aborting (writing current result to file).\n"}),
    [](const ::testing::TestParamInfo<EvaluationCase>& info) { return std::string(info.param.name); });

TEST(R128Evaluation, SilentOutputStopsAtOnceWithTheProcessedLevel) {
    const float t = R128TruePeakFactor(-1.0f);
    for (bool quiet : {false, true}) {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        // The gain search of a silent output climbs to just below 8.
        const R128Decision d = R128Evaluate(7.9999995f, false, 1, 1, 0.1f, t, quiet, out);
        std::fclose(out);
        const std::string printed(text, size);
        std::free(text);
        EXPECT_TRUE(d.silent);
        EXPECT_FALSE(d.aborted);
        EXPECT_EQ(d.next, R128Next::kFinal);
        // The final pass undoes the first pass's 128 x t: no gain at all.
        EXPECT_FLOAT_EQ(d.gain * kR128FirstPassScale * t, 1.0f);
        if (quiet) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(printed.rfind("R128 output has no gated loudness (silent or below -70 LUFS)", 0), 0u) << printed;
            EXPECT_TRUE(contains(printed, "R128 final pass: "));
        }
        EXPECT_FALSE(contains(printed, "too soft"));
    }
}

// ---------------------------------------------------------------------------
// Gated loudness at the programme's own level

TEST(R128HasGatedLoudness, JudgesTheAbsoluteGateAtTheProgrammeLevel) {
    R128Meter* meter = R128Meter::Create();
    ASSERT_NE(meter, nullptr);
    auto feed = [meter](double amplitude) {
        meter->Reset();
        for (int i = 0; i < 48000; ++i) {
            const float s = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
            meter->AddSample(48000.0f, 0, s);
            meter->AddSample(48000.0f, 1, s);
        }
    };
    const float t = R128TruePeakFactor(-1.0f);
    // A 1 kHz sine in both channels at -60 dBFS reads about -57 LUFS.
    feed(32768.0 * std::pow(10.0, -60.0 / 20.0));
    EXPECT_GT(meter->BlockCount(), 0);
    EXPECT_TRUE(R128HasGatedLoudness(*meter, 1.0f));
    // Measured 128 x t louder, the same blocks stand for a -97 LUFS programme.
    EXPECT_FALSE(R128HasGatedLoudness(*meter, kR128FirstPassScale * t));
    // A -40 dBFS programme measured 128 x t louder still passes.
    feed(32768.0 * kR128FirstPassScale * t * std::pow(10.0, -40.0 / 20.0));
    EXPECT_TRUE(R128HasGatedLoudness(*meter, kR128FirstPassScale * t));
    feed(0.0);
    EXPECT_FALSE(R128HasGatedLoudness(*meter, 1.0f));
    R128Meter::Destroy(meter);
}

// ---------------------------------------------------------------------------
// The summary block

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

std::string summary_text(const SummarySettings& s) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print_summary(out, s);
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    return printed;
}

TEST(Summary, DefaultsGiveTheFramedBlockInOrder) {
    const std::string rule(76, '-');
    const std::vector<std::string> expected = {
        rule,
        "DEHUMMER:       OFF",
        "DECLIPPER:      OFF",
        "DEQUANTIZER:    OFF",
        "DELOSSIFIER:    OFF",
        "NOISE GATE:     OFF",
        "PRE AMP:        x1.00",
        "NAT. DYNAMICS:  OFF",
        "PHASE ROTATION: OFF",
        "PHASE DELAY:    OFF",
        "AUTO EQ:        OFF",
        "AGC:            OFF",
        "STEREO:         No_AZIMUTH, No_BOOST, No_STIMAGE",
        "EQUALIZER:      OFF",
        "BASS EQ:        OFF",
        "OLD MULTIBAND:  OFF",
        "MULTIBAND 1:    OFF",
        "MULTIBAND 2:    OFF",
        "BANDPASS:       OFF",
        "BASS EFFECTS:   ",
        "WIDEBAND COMPR: OFF",
        "FINAL LIMITER:  OFF",
        "CLIPPER:        OFF",
        "HARD LIMIT:     OFF",
        "PRE-EMPHASIS:   OFF",
        "DE-EMPHASIS:    OFF",
        "POST AMP:       x1.00",
        rule,
        "",
    };
    EXPECT_EQ(lines_of(summary_text(SummarySettings{})), expected);
}

TEST(Summary, SwitchedOnBlocksShowTheirValues) {
    SummarySettings s;
    s.dehummer = s.declipper = s.dequantizer = s.delossifier = true;
    s.noise_gate = true;
    s.noise_level = 2.0f;
    for (int b = 0; b < 7; ++b) s.noise_bands[b] = 0.5f * static_cast<float>(b + 1);
    s.pre_amp = 1.256f;
    s.natural_dynamics = true;
    s.natural_dynamics_bands = 5;
    s.phase_rotation = s.phase_delay = true;
    s.auto_eq = true;
    s.auto_eq_bands = 31;
    s.agc = true;
    s.agc_target = 43550.0f;  // 0.00002296211251435132 x 43550 = 1: 6 x (0 - 1) dB
    s.stereo = true;
    s.stereo_limit_azimuth = 1.0f;
    s.stereo_azimuth_speed = 0.5f;
    s.stereo_boost = true;
    s.stereo_boost_amount = 1.5f;
    s.stereo_boost_max = 2.25f;
    s.reverb_protect = true;
    s.stereo_image = true;
    s.equalizer = true;
    s.bass_eq = true;
    s.bass_eq_bands = 4;
    s.old_multiband = true;
    for (int b = 0; b < 10; ++b) {
        s.multiband_limits[b] = 1000.0f * static_cast<float>(b) + 0.9f;
        s.multiband_equalize[b] = 0.25f * static_cast<float>(b);
    }
    s.multiband_equalizer = s.multiband_equalizer_before = true;
    s.multiband1 = true;
    s.multiband1_bands = 3;
    s.multiband2 = true;
    s.multiband2_bands = 7;
    s.bandpass = true;
    s.highpass_frequency = 30.7f;
    s.lowpass_frequency = 15000.2f;
    s.immersive = s.bassboost = true;
    s.wideband = true;
    s.wideband_gain = 1.5f;
    s.wideband_limit = 12000.0f;
    s.final_limiter = true;
    s.final_limiter_factor = 0.891f;
    s.clipper = true;
    s.clipper_drive = 0.5f;
    s.hard_limit = true;
    s.fm_preemphasis = true;
    s.fm_time_constant = 0;
    s.fm_deemphasis = true;
    s.post_amp = 0.5f;
    const std::vector<std::string> lines = lines_of(summary_text(s));
    const std::vector<std::string> expected = {
        std::string(76, '-'),
        "DEHUMMER:       ON",
        "DECLIPPER:      ON",
        "DEQUANTIZER:    ON",
        "DELOSSIFIER:    ON",
        "NOISE GATE:     ON  remove below:  1.0%  2.0%  3.0%  4.0%  5.0%  6.0%  7.0%",
        "PRE AMP:        x1.26",
        "NAT. DYNAMICS:  ON  5 bands",
        "PHASE ROTATION: ON",
        "PHASE DELAY:    ON",
        "AUTO EQ:        ON  31 bands",
        "AGC:            ON  target: 43550 (-6.00 dB RMS)",
        "STEREO:         AZIMUTH, BOOST x1.50 <x2.25 ReverbProtect, ST.IMAGE",
        "EQUALIZER:      ON",
        "BASS EQ:        ON  4 bands",
        "OLD MULTIBAND:  ON  limit:    0 1000 2000 3000 4000 5000 6000 7000 8000 9000",
        "                 equalize: 0.00 0.25 0.50 0.75 1.00 1.25 1.50 1.75 2.00 2.25",
        "MULTIBAND 1:    ON  3 bands",
        "MULTIBAND 2:    ON  7 bands",
        "BANDPASS:       ON  30-15000 Hz",
        "BASS EFFECTS:   IMMERSIVE BASSBOOST ",
        "WIDEBAND COMPR: ON  x1.50 limit: 12000",
        "FINAL LIMITER:  ON  x0.89",
        "CLIPPER:        ON  x1.50",
        "HARD LIMIT:     ON",
        "PRE-EMPHASIS:   ON  50us (FM Europe)",
        "DE-EMPHASIS:    ON",
        "POST AMP:       x0.50",
        std::string(76, '-'),
        "",
    };
    EXPECT_EQ(lines, expected);
}

struct SummaryLineCase {
    const char* name;
    void (*set)(SummarySettings&);
    const char* label;
    const char* line;
};

void PrintTo(const SummaryLineCase& c, std::ostream* os) { *os << c.name; }

class SummaryLine : public ::testing::TestWithParam<SummaryLineCase> {};

TEST_P(SummaryLine, Variants) {
    SummarySettings s;
    GetParam().set(s);
    const std::string text = summary_text(s);
    std::string found;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind(GetParam().label, 0) == 0) found = line;
    }
    EXPECT_EQ(found, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryLine,
    ::testing::Values(
        SummaryLineCase{"AzimuthNeedsBothSettings",
                        [](SummarySettings& s) {
                            s.stereo = true;
                            s.stereo_limit_azimuth = 1.0f;
                        },
                        "STEREO:", "STEREO:         No_AZIMUTH, No_BOOST, No_STIMAGE"},
        SummaryLineCase{"AzimuthNeedsTheStereoSection",
                        [](SummarySettings& s) {
                            s.stereo_limit_azimuth = 1.0f;
                            s.stereo_azimuth_speed = 1.0f;
                            s.stereo_boost = true;
                        },
                        "STEREO:", "STEREO:         No_AZIMUTH, BOOST x1.00 <x1.00 NoReverbProtect, No_STIMAGE"},
        SummaryLineCase{"EqualizeLineNeedsBothSwitches",
                        [](SummarySettings& s) {
                            s.old_multiband = true;
                            s.multiband_equalizer = true;
                        },
                        " ", ""},
        SummaryLineCase{"WidebandAgcStyle",
                        [](SummarySettings& s) {
                            s.wideband = true;
                            s.wideband_agc_style = true;
                            s.wideband_target = 174200.0f;
                        },
                        "WIDEBAND COMPR:", "WIDEBAND COMPR: ON  target: 174200 (6.00 dB RMS, AGC style)"},
        SummaryLineCase{"PreEmphasisUs",
                        [](SummarySettings& s) {
                            s.fm_preemphasis = true;
                            s.fm_time_constant = 1;
                        },
                        "PRE-EMPHASIS:", "PRE-EMPHASIS:   ON  75us (FM US)"},
        SummaryLineCase{"DeEmphasisOnlyInTheFmCase",
                        [](SummarySettings& s) {
                            s.fm_preemphasis = true;
                            s.fm_time_constant = -1;
                            s.fm_deemphasis = true;
                        },
                        "DE-EMPHASIS:", "DE-EMPHASIS:    OFF"},
        SummaryLineCase{"LossyProtectionEmphasis",
                        [](SummarySettings& s) {
                            s.fm_preemphasis = true;
                            s.fm_time_constant = -1;
                            s.lossy_emphasis = true;
                            s.lossy_time_constant = 25;
                        },
                        "PRE-EMPHASIS:", "PRE-EMPHASIS:   ON  25us (lossy compression protection)"},
        SummaryLineCase{"BassEffectsInOrder",
                        [](SummarySettings& s) { s.basstardizer = s.truebass = s.immersive = s.bassboost = true; },
                        "BASS EFFECTS:", "BASS EFFECTS:   IMMERSIVE TRUEBASS BASSBOOST BASSTARDIZER "},
        SummaryLineCase{"ClipperDrivePlusOne", [](SummarySettings& s) { s.clipper = true; },
                        "CLIPPER:", "CLIPPER:        ON  x1.00"}),
    [](const ::testing::TestParamInfo<SummaryLineCase>& info) { return std::string(info.param.name); });

TEST(Summary, VerboseRunPrintsTheBlockBeforeTheConversion) {
    kvtest::TempDir dir;
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 0.2 sine 440"));
    for (const char* option : {"-v", "--verbose", "-V"}) {
        const RunResult r = run_kelvora({option, in, dir.file("out.wav")}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string rule(76, '-');
        std::vector<std::string> order = {rule + "\nDEHUMMER:       ", "\nDECLIPPER:      ", "\nDEQUANTIZER:    ",
                                          "\nDELOSSIFIER:    ", "\nNOISE GATE:     ", "\nPRE AMP:        x",
                                          "\nNAT. DYNAMICS:  ", "\nPHASE ROTATION: ", "\nPHASE DELAY:    ",
                                          "\nAUTO EQ:        ", "\nAGC:            ", "\nSTEREO:         ",
                                          "\nEQUALIZER:      ", "\nBASS EQ:        ", "\nOLD MULTIBAND:  ",
                                          "\nMULTIBAND 1:    ", "\nMULTIBAND 2:    ", "\nBANDPASS:       ",
                                          "\nBASS EFFECTS:   ", "\nWIDEBAND COMPR: ", "\nFINAL LIMITER:  ",
                                          "\nCLIPPER:        ", "\nHARD LIMIT:     ", "\nPRE-EMPHASIS:   ",
                                          "\nDE-EMPHASIS:    ", "\nPOST AMP:       x", "\n" + rule + "\n\n",
                                          "Determining delay...", "Done.\n"};
        if (std::string(option) == "-V") {
            order.insert(order.begin(), {"VERBOSE INFO:\n" + std::string(76, '=') + "\n",
                                         std::string(76, '=') + "\n\n"});
        }
        EXPECT_EQ(first_missing_in_order(r.err, order), -1) << option << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, rule + "\n"), 2u) << option;
    }
    // Without the option there is no block.
    const RunResult plain = run_kelvora({in, dir.file("out.wav")}, dir.path());
    EXPECT_FALSE(contains(plain.err, "DEHUMMER:"));
}

// ---------------------------------------------------------------------------
// The program end to end

class R128Run : public ::testing::Test {
protected:
    // Checks afterwards that no run left anything in its temporary folder.
    void TearDown() override {
        EXPECT_TRUE(folder_entries(tmp_.path()).empty()) << "left in TMPDIR: " << folder_entries(tmp_.path()).front();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    RunResult run(const std::vector<std::string>& args, const std::string& stdin_path = "",
            const std::string& stdout_path = "") const {
        return run_kelvora(args, tmp_.path(), stdin_path, stdout_path);
    }
    // The same run on one processing thread (a settings file of that line
    // alone): the passes follow one another and their output is the same at
    // every thread count, so more threads would only add their hand-offs.
    RunResult run_one_thread(std::vector<std::string> args, const std::string& stdin_path = "",
                             const std::string& stdout_path = "") const {
        args.insert(args.begin(), {"-s", one_thread()});
        return run(args, stdin_path, stdout_path);
    }
    const std::string& one_thread() const {
        if (one_thread_.empty()) {
            one_thread_ = file("one_thread.kvs");
            kvtest::write_file(one_thread_, "[Kelvora Configuration]\nCPU threads=1\n");
        }
        return one_thread_;
    }
    const std::string& tmp() const { return tmp_.path(); }

    kvtest::TempDir dir_;
    kvtest::TempDir tmp_;
    mutable std::string one_thread_;
};

struct LoudnessCase {
    const char* name;
    const char* sox_format;  // rate and sample format of the input
    const char* signal;      // sox synth effect
    std::vector<std::string> options;
    double expected_lufs;
    double precision = 0.1;
    const char* reduction = "79.4";  // t in percent
};

void PrintTo(const LoudnessCase& c, std::ostream* os) { *os << c.name; }

class R128Loudness : public R128Run, public ::testing::WithParamInterface<LoudnessCase> {};

TEST_P(R128Loudness, ReachesTheTargetWithTheMessagesInOrder) {
    const LoudnessCase& c = GetParam();
    const std::string in = file("in.wav");
    const std::string out = file("out.wav");
    ASSERT_TRUE(shell(std::string("sox -R -n ") + c.sox_format + " " + in + " " + c.signal));
    std::vector<std::string> args = {"-1", in, out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run_one_thread(args);
    ASSERT_EQ(r.status, 0) << r.err;

    const double lufs = ffmpeg_loudness(out);
    // Within the precision and 0.1 LU of the target; ffmpeg shows one decimal.
    EXPECT_NEAR(lufs, c.expected_lufs, c.precision + 0.1 + 0.05) << r.err;
    EXPECT_EQ(sample_count(out), sample_count(in));
    const std::string in_bytes = kvtest::read_file(in);
    const std::string out_bytes = kvtest::read_file(out);
    ASSERT_EQ(in_bytes.size(), out_bytes.size());
    EXPECT_EQ(in_bytes.substr(0, 44), out_bytes.substr(0, 44));  // header copied

    const std::vector<std::string> order = {
        "R128: Using temporary file " + tmp() + "/_kv_",
        "\n\nR128 pass 1\n",
        "Encountered RIFF/WAVE header \"data\"",
        "Determining delay...",
        std::string("; level reduced to ") + c.reduction + "% for TruePeak\n",
        "K input                    output\n",
        "R128 output is too loud, needs to be changed to ",
        " %.\n\nR128 pass 2\n",
        "R128 target level reached, writing output...\n\nR128 final pass: Writing output to " + out + "\n",
        "Done.\n",
    };
    EXPECT_EQ(first_missing_in_order(r.err, order), -1) << r.err;
    // The final pass is no measuring pass: neither delay nor column header.
    const std::string final_part = r.err.substr(r.err.find("R128 final pass: "));
    EXPECT_FALSE(contains(final_part, "DELAY:"));
    EXPECT_FALSE(contains(final_part, "K input"));
    EXPECT_EQ(count_of(r.err, "level reduced to"), 1u);
    EXPECT_EQ(count_of(r.err, "Done.\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, R128Loudness,
    ::testing::Values(
        LoudnessCase{"PinkNoiseDefaultTarget", "-r 44100 -c 2 -b 16", "synth 3 pinknoise vol -20dB", {}, -23.0},
        LoudnessCase{"TargetSixteen", "-r 44100 -c 2 -b 16", "synth 3 pinknoise vol -20dB",
                     {"--r128-target", "16"}, -16.0},
        LoudnessCase{"Direct48kHz24Bit", "-r 48000 -c 2 -b 24", "synth 3 sine 1000 sine 200 vol -35dB",
                     {"-r", "48000"}, -23.0},
        LoudnessCase{"FloatTruePeakAndPrecision", "-r 44100 -c 2 -e float -b 32", "synth 3 pinknoise vol -6dB",
                     {"--r128-true-peak", "3", "--r128-precision", "0.05", "--r128-target", "20"}, -20.0, 0.05, "63.1"}),
    [](const ::testing::TestParamInfo<LoudnessCase>& info) { return std::string(info.param.name); });

TEST_F(R128Run, PrecisionZeroStopsAfterThirtyTwoMeasuringPasses) {
    const std::string in = file("in.wav");
    const std::string out = file("out.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -b 16 " + in + " synth 1 pinknoise vol -20dB"));
    const RunResult r = run_one_thread({"-1", "--r128-precision", "0", "-r", "48000", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "R128 pass "), 32u) << r.err;
    EXPECT_TRUE(contains(r.err, "R128 pass 32\n"));
    EXPECT_FALSE(contains(r.err, "R128 pass 33"));
    EXPECT_EQ(count_of(r.err, "More than 32 passes, aborting (writing current result to file).\n"), 1u);
    EXPECT_EQ(first_missing_in_order(r.err, {"R128 pass 32\n", "More than 32 passes",
                                             "R128 final pass: Writing output to " + out + "\n", "Done.\n"}),
              -1);
    EXPECT_FALSE(contains(r.err, "target level reached"));
    EXPECT_NEAR(ffmpeg_loudness(out), -23.0, 0.15);
}

TEST_F(R128Run, QuietRunPrintsNothing) {
    const std::string in = file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 2 pinknoise vol -15dB"));
    const RunResult r = run_one_thread({"-q", "-1", in, file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NEAR(ffmpeg_loudness(file("out.wav")), -23.0, 0.25);
}

TEST_F(R128Run, WorksInAPipe) {
    const std::string in = file("in.wav");
    const std::string out = file("out.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 3 pinknoise vol -30dB"));
    const std::string command = "cat " + in + " | TMPDIR=" + tmp() + " " + KELVORA_BINARY + " -s " + one_thread() + " -1 - - > " + out;
    ASSERT_TRUE(shell(command));
    EXPECT_NEAR(ffmpeg_loudness(out), -23.0, 0.25);
    EXPECT_EQ(kvtest::read_file(out).size(), kvtest::read_file(in).size());

    // Raw PCM both ways.
    const std::string raw_out = file("out.raw");
    ASSERT_TRUE(shell("sox " + in + " -t raw - | TMPDIR=" + tmp() + " " + KELVORA_BINARY + " -s " + one_thread() + " -1 -q - - > " + raw_out));
    EXPECT_EQ(kvtest::read_file(raw_out).size(), kvtest::read_file(in).size() - 44);
    ASSERT_TRUE(shell("sox -t raw -r 44100 -c 2 -e signed -b 16 " + raw_out + " " + file("raw.wav")));
    EXPECT_NEAR(ffmpeg_loudness(file("raw.wav")), -23.0, 0.25);

    // The messages go to standard error only.
    const RunResult r = run_one_thread({"-1", "-", "-"}, in, out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Converting <stdin> to <stdout>"));
    EXPECT_TRUE(contains(r.err, "R128 final pass: Writing output to -\n"));
    EXPECT_EQ(kvtest::read_file(out).substr(0, 44), kvtest::read_file(in).substr(0, 44));
}

TEST_F(R128Run, SilenceStopsAfterTheFirstPassWithTheLevelUnchanged) {
    // Pure digital silence, and sox's dithered "silence" (about -98 LUFS).
    for (const char* sox_options : {"-D -r 44100 -c 2 -b 16", "-r 44100 -c 2 -b 16"}) {
        const std::string in = file("silence.wav");
        const std::string out = file("out.wav");
        ASSERT_TRUE(shell(std::string("sox -R -n ") + sox_options + " " + in + " trim 0 2"));
        const RunResult r = run_one_thread({"-1", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "R128 output has no gated loudness (silent or below -70 LUFS)")) << r.err;
        EXPECT_FALSE(contains(r.err, "R128 pass 2"));
        EXPECT_FALSE(contains(r.err, "too soft"));
        EXPECT_TRUE(contains(r.err, "R128 final pass: Writing output to " + out));
        EXPECT_EQ(sample_count(out), sample_count(in));
        // The level stays that of the input: no sample beyond one step.
        const std::string stat = shell_output("sox '" + out + "' -n stat 2>&1");
        const size_t at = stat.find("Maximum amplitude:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(std::strtod(stat.c_str() + at + 18, nullptr), 2.0 / 32768.0) << sox_options;
    }
}

TEST_F(R128Run, NoTemporaryFileStaysBehindOnFailures) {
    const std::string in = file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 1 pinknoise vol -20dB"));

    // The output cannot be made: found out in the final pass.
    RunResult r = run({"-1", in, file("missing/out.wav")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "Error writing file " + file("missing/out.wav"))) << r.err;
    EXPECT_TRUE(folder_entries(tmp()).empty());

    // The input ends before its header's data length: the audio that is
    // there is normalised and kept, and the temporary file is gone too.
    const std::string cut = file("cut.wav");
    ASSERT_TRUE(shell("head -c 100004 " + in + " > " + cut));
    r = run({"-1", cut, file("out.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Unexpected end of file encountered")) << r.err;
    EXPECT_EQ(shell_output("soxi -s '" + file("out.wav") + "'"), std::to_string((100004 - 44) / 4));
    EXPECT_TRUE(folder_entries(tmp()).empty());

    // The input cannot be read.
    r = run({"-1", file("none.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(folder_entries(tmp()).empty());

    // The temporary file cannot be made.
    r = run_kelvora({"-1", in, file("out.wav")}, file("no-such-folder"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Cannot create temporary file - sorry!\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "R128 pass 1"));
}

TEST_F(R128Run, TemporaryFileHasNoNameEvenWhileTheProgramRuns) {
    // The program reads a pipe that stays open until the test has looked at
    // TMPDIR, and is then killed: nothing is there during or after the run.
    int input[2];
    int errors[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(errors), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", tmp().c_str(), 1);
        const int out = open("/dev/null", O_WRONLY);
        dup2(input[0], 0);
        dup2(out, 1);
        dup2(errors[1], 2);
        close(input[1]);
        close(errors[0]);
        execl(KELVORA_BINARY, "kelvora", "-1", "-", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(input[0]);
    close(errors[1]);
    std::string text;
    char buffer[256];
    while (!contains(text, "R128 pass 1\n")) {
        const ssize_t n = read(errors[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_TRUE(contains(text, "R128: Using temporary file " + tmp() + "/_kv_")) << text;
    EXPECT_TRUE(folder_entries(tmp()).empty());
    const std::vector<char> silence(65536, 0);
    ASSERT_EQ(write(input[1], silence.data(), silence.size()), static_cast<ssize_t>(silence.size()));
    EXPECT_TRUE(folder_entries(tmp()).empty());
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(input[1]);
    close(errors[0]);
}

// ---------------------------------------------------------------------------
// Long 16-bit input. The temporary file holds 4 bytes per sample, twice the
// input's 2: from 25 million frames on, a count taken from the copied data
// length by the large-file rule would run past the audio into what follows
// it. The passes count exactly the samples of the data chunk.
//
// About 530 s of audio at 48 kHz (100 MB of input, 200 MB of temporary file);
// it takes tens of seconds, so it belongs to the slow set.

TEST(SlowR128LongInput, SixteenBitLongerThanNineMinutesKeepsExactlyItsSamples) {
    kvtest::TempDir dir;
    kvtest::TempDir tmp;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -b 16 " + in + " synth 530 sine 1000 vol -30dB"));
    // A chunk after the audio, as broadcast files carry.
    {
        const std::string trailer = std::string("zorv") + std::string("\x18\0\0\0", 4) + "trailing chunk, 24 bytes";
        std::FILE* f = std::fopen(in.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
        ASSERT_EQ(std::fwrite(trailer.data(), 1, trailer.size(), f), trailer.size());
        const long size = std::ftell(f);
        const uint32_t riff = static_cast<uint32_t>(size - 8);
        const uint8_t le[4] = {static_cast<uint8_t>(riff), static_cast<uint8_t>(riff >> 8),
                               static_cast<uint8_t>(riff >> 16), static_cast<uint8_t>(riff >> 24)};
        ASSERT_EQ(std::fseek(f, 4, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(le, 1, 4, f), 4u);
        std::fclose(f);
    }
    struct stat in_st;
    ASSERT_EQ(::stat(in.c_str(), &in_st), 0);
    ASSERT_GT(in_st.st_size, 100000000 + 44);

    const RunResult r = run_kelvora({"-1", "-r", "48000", in, out}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "HUGE file")) << r.err;
    EXPECT_TRUE(folder_entries(tmp.path()).empty());

    struct stat out_st;
    ASSERT_EQ(::stat(out.c_str(), &out_st), 0);
    EXPECT_EQ(out_st.st_size, in_st.st_size);
    EXPECT_EQ(sample_count(out), sample_count(in));
    // Header and trailing chunk are the input's.
    std::FILE* a = std::fopen(in.c_str(), "rb");
    std::FILE* b = std::fopen(out.c_str(), "rb");
    ASSERT_TRUE(a && b);
    char ha[44], hb[44], ta[32], tb[32];
    ASSERT_EQ(std::fread(ha, 1, 44, a), 44u);
    ASSERT_EQ(std::fread(hb, 1, 44, b), 44u);
    EXPECT_EQ(std::memcmp(ha, hb, 44), 0);
    std::fseek(a, -32, SEEK_END);
    std::fseek(b, -32, SEEK_END);
    ASSERT_EQ(std::fread(ta, 1, 32, a), 32u);
    ASSERT_EQ(std::fread(tb, 1, 32, b), 32u);
    EXPECT_EQ(std::memcmp(ta, tb, 32), 0);
    std::fclose(a);
    std::fclose(b);
    // The last second is the same steady tone as the rest, at the target.
    EXPECT_NEAR(ffmpeg_loudness(out), -23.0, 0.25);
    ASSERT_TRUE(shell("sox " + out + " " + dir.file("end.wav") + " trim 528.5 1"));
    EXPECT_NEAR(ffmpeg_loudness(dir.file("end.wav")), -23.0, 0.25);
}

}  // namespace

// The true-peak target holds whatever the loudness target; a loudness target
// it does not leave room for is said so (also with -q) and met as far as the
// peaks allow. Judged by ffmpeg's true-peak meter. A target out of reach
// takes every pass the loop allows, each over the whole input, so the noise
// is kept short: at 1.5 s the figures are those of 3 s (true peaks at the
// limit, -23.0 LUFS for the reachable target).
TEST_F(R128Run, TruePeakTargetHolds) {
    const std::string in = file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 1.5 pinknoise vol -22dB"));
    struct Case {
        std::vector<std::string> options;
        double true_peak;  // the limit, dBTP
        bool warned;
    };
    const std::vector<Case> cases = {
        {{"--r128-target", "1"}, -1.0, true},
        {{"--r128-target", "10"}, -1.0, true},
        {{"--r128-target", "10", "--r128-true-peak", "3"}, -3.0, true},
        {{}, -1.0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-q", "-1", in, file("out.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_one_thread(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = file("out.wav");
        EXPECT_LE(ffmpeg_true_peak(out), c.true_peak + 0.05) << r.err;
        EXPECT_EQ(contains(r.err, "cannot be reached under the true-peak limit"), c.warned) << r.err;
        if (!c.warned) {
            EXPECT_NEAR(ffmpeg_loudness(out), -23.0, 0.25);
        }
    }
}

// The meter finds the peak between the samples: a tone at a quarter of the
// rate whose samples all fall at 45 degrees shows 0.707 of its amplitude in
// the samples and its whole amplitude between them.
TEST(TruePeak, FindsThePeakBetweenTheSamples) {
    struct Case {
        double cycles_per_sample;
        double phase;
        double expected;  // true peak for amplitude 1
    };
    const Case cases[] = {
        {0.25, 0.25 * 3.14159265358979, 1.0},  // samples at +-0.707
        {0.25, 0.0, 1.0},                      // samples at 0 and +-1
        {0.01, 0.3, 1.0},                      // low tone: the samples nearly show it
    };
    for (const Case& c : cases) {
        TruePeakMeter meter;
        for (int i = 0; i < 4000; ++i) {
            const float v = static_cast<float>(std::sin(2.0 * 3.14159265358979 * c.cycles_per_sample * i + c.phase));
            meter.Add(0, v);
            meter.Add(1, 0.5f * v);
        }
        // The tone starts and stops at once; the ringing of that edge adds up
        // to 2 % in the interpolation, as it would in a converter.
        EXPECT_NEAR(meter.Peak(), c.expected, 0.03) << c.cycles_per_sample << " " << c.phase;
    }
    TruePeakMeter silent;
    EXPECT_EQ(silent.Peak(), 0.0f);
}

}  // namespace r128_passes_test
