// Every factory preset through the program on a short programme: it loads by
// name without a warning, the output is finite and its true peak (ffmpeg's
// EBU R128 meter) stays at or under the preset's ceiling, and loading it over
// a station's settings file (stereo, RDS, a stream output, a whitelist, three
// threads, a language) leaves every station setting as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli_test_support.h"
#include "settings/builtin_presets.h"
#include "settings/settings_document.h"
#include "support/test_support.h"

namespace {

using clitest::contains;
using clitest::run_kelvora;
using clitest::shell;
using clitest::shell_output;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The true peak ffmpeg's ebur128 filter reports in its summary (dBTP).
double true_peak(const std::string& path) {
    const std::string text =
        shell_output("ffmpeg -hide_banner -nostats -nostdin -i " + quoted(path) + " -af ebur128=peak=true -f null - 2>&1");
    const size_t summary = text.rfind("True peak:");
    if (summary == std::string::npos) return NAN;
    std::istringstream lines(text.substr(summary));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "Peak:") return value == "-inf" ? -INFINITY : std::atof(value.c_str());
    }
    return NAN;
}

SettingsDoc parse_file(const std::string& path) {
    SettingsDoc doc;
    EXPECT_TRUE(load_settings_file(path.c_str(), doc));
    return doc;
}

// The ceiling a preset promises: full scale, lowered by a post amplifier
// below unity after the hard limiter.
double ceiling_db(const SettingsDoc& preset) {
    const double post = std::atof(preset.GetValue("Common", "Post amplifier", "1").c_str());
    return post > 0 && post < 1 ? 20 * std::log10(post) : 0.0;
}

class FactoryPresetRun : public ::testing::TestWithParam<int32_t> {};

TEST_P(FactoryPresetRun, LoadsCleanlyStaysUnderItsCeilingAndKeepsTheStation) {
    const int32_t i = GetParam();
    const std::string name = builtin_preset_names[i];
    kvtest::TempDir dir;
    // Four seconds: loud pink noise with a tone, then the same 20 dB quieter.
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -e floating-point -b 32 " + quoted(dir.file("loud.wav")) +
                      " synth 2 pinknoise pinknoise synth 2 sine mix 1000 norm -3"));
    ASSERT_TRUE(shell("sox -R " + quoted(dir.file("loud.wav")) + " " + quoted(dir.file("quiet.wav")) + " gain -20"));
    ASSERT_TRUE(shell("sox -R " + quoted(dir.file("loud.wav")) + " " + quoted(dir.file("quiet.wav")) + " " +
                      quoted(in)));
    const std::string station = dir.file("station.kvs");
    // The station's own settings: every one keeps its value under -p.
    const std::vector<std::tuple<std::string, std::string, std::string>> kept_settings = {
        {"Kelvora Configuration", "CPU threads", "3"},
        {"Kelvora Configuration", "Language", "German (Deutsch)"},
        {"Kelvora Configuration", "Whitelist", "127.0.0.1"},
        {"FM Transmitter", "Stereo encoder enabled", "1"},
        {"FM Transmitter", "RDS encoder enabled", "1"},
        {"FM Transmitter", "RDS PI", "23073"},
        {"FM Transmitter", "RDS PS text", "KELVORA1"},
        {"FM Transmitter", "RDS RadioText text", "The morning show"},
        // The stream itself stays off: a file runs faster than real time.
        {"Zorvik Nimbrel", "Number of active outputs", "1"},
        {"Zorvik Nimbrel", "Zorvik Nimbrel Enabled 0", "1"},
        {"Zorvik Nimbrel", "Zorvik Nimbrel IP 0", "192.0.2.7"},
        {"Zorvik Nimbrel", "Zorvik Nimbrel Port 0", "9123"},
    };
    std::string station_text = "[FM Transmitter]\nEnabled=1\n";
    std::string section = "FM Transmitter";
    for (const auto& [s, key, value] : kept_settings) {
        if (s != section) station_text += "[" + (section = s) + "]\n";
        station_text += key + "=" + value + "\n";
    }
    kvtest::write_file(station, station_text);
    const std::string out = dir.file("out.wav");
    const std::string after = dir.file("after.kvs");
    const auto r = run_kelvora({"-q", "-s", station, "-p", "all/" + name, in, out, "-x", after});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "arning")) << r.err;
    EXPECT_FALSE(contains(r.err, "nknown")) << r.err;

    const std::vector<float> samples = kvtest::float_wav_samples(kvtest::read_file(out));
    ASSERT_FALSE(samples.empty());
    for (size_t k = 0; k < samples.size(); ++k) ASSERT_TRUE(std::isfinite(samples[k])) << "sample " << k;

    const char* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(builtin_preset_text_of(i, &data, &size));
    SettingsDoc preset;
    read_settings_text(data, size, preset, false);
    const double peak = true_peak(out);
    ASSERT_FALSE(std::isnan(peak));
    EXPECT_LE(peak, ceiling_db(preset) + 0.1) << "true peak " << peak << " dBTP";

    const SettingsDoc kept = parse_file(after);
    for (const auto& [s, key, value] : kept_settings) EXPECT_EQ(kept.GetValue(s, key, ""), value) << s << " / " << key;
}

INSTANTIATE_TEST_SUITE_P(EveryPreset, FactoryPresetRun, ::testing::Range(0, builtin_preset_count),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             std::string n = builtin_preset_names[info.param];
                             n = n.substr(0, n.size() - 4);
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Whether built-in preset i switches the section on ("Enabled=1").
bool switched_on(int32_t i, const char* section) {
    const char* data = nullptr;
    size_t size = 0;
    EXPECT_TRUE(builtin_preset_text_of(i, &data, &size));
    SettingsDoc preset;
    if (data) read_settings_text(data, size, preset, false);
    return preset.GetValue(section, "Enabled", "0") == "1";
}

// A preset that switches speech detection on gives it something to act on: on
// a voice followed by music, its output differs from the same preset with the
// detection off by more than -80 dBFS RMS.
TEST(FactoryPresetPromises, SpeechDetectionActsWhereAPresetSwitchesItOn) {
    ASSERT_TRUE(shell("command -v flite >/dev/null")) << "flite missing: install the Debian package flite";
    kvtest::TempDir dir;
    const std::string in = dir.file("voice_music.wav");
    kvtest::write_file(dir.file("news.txt"),
                       "The news at noon. Engineers on the coast restored the transmitter before the storm, "
                       "and listeners heard the station again.\n");
    ASSERT_TRUE(shell("flite -voice slt -f " + quoted(dir.file("news.txt")) + " -o " + quoted(dir.file("voice16.wav"))));
    ASSERT_TRUE(shell("sox -R " + quoted(dir.file("voice16.wav")) + " -r 48000 -c 2 -e floating-point -b 32 " +
                      quoted(dir.file("voice.wav")) + " norm -6"));
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -e floating-point -b 32 " + quoted(dir.file("music.wav")) +
                      " synth 5 pluck 110 pluck 220 pluck 330 tremolo 2 50 gain -10"));
    ASSERT_TRUE(shell("sox -R " + quoted(dir.file("voice.wav")) + " " + quoted(dir.file("music.wav")) + " " +
                      quoted(in)));
    // The preset's whole settings come from a run over a tenth of a second:
    // the export does not depend on how much audio the run processed.
    const std::string blip = dir.file("blip.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -e floating-point -b 32 " + quoted(blip) + " trim 0 0.1"));
    int32_t talk_presets = 0;
    for (int32_t i = 0; i < builtin_preset_count; i++) {
        if (!switched_on(i, "Speech Detection")) continue;
        talk_presets++;
        const std::string name = builtin_preset_names[i];
        const std::string full = dir.file("full.kvs");
        const auto r = run_kelvora({"-q", "-p", "all/" + name, blip, dir.file("x.wav"), "-x", full});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = kvtest::read_file(full);
        const auto on = clitest::run_with_settings(dir, "on", in, text);
        const auto off = clitest::run_with_settings(dir, "off", in, text + "\n[Speech Detection]\nEnabled=0\n");
        ASSERT_EQ(on.size(), off.size()) << name;
        ASSERT_FALSE(on.empty()) << name;
        double sum = 0.0;
        for (size_t k = 0; k < on.size(); k++) sum += (double(on[k]) - off[k]) * (double(on[k]) - off[k]);
        const double rms_db = 10.0 * std::log10(std::max(sum / on.size(), 1e-30));
        EXPECT_GT(rms_db, -80.0) << name << ": switching speech detection off changes the output by " << rms_db
                                 << " dBFS RMS";
    }
    EXPECT_GT(talk_presets, 0);
}

// RMS level (dB) of a file's mono sum in the band lo..hi Hz (sox's windowed-sinc
// band-pass, then its stats), over `seconds` from `start` (the whole file when
// seconds is 0). The filter runs over the file from its start, so a stretch is
// measured without the filter's own run-in.
double band_db(const std::string& path, double lo, double hi, double start = 0, double seconds = 0) {
    std::string command = "sox " + quoted(path) + " -n remix - sinc -n 32767 " + std::to_string(lo) + "-" +
                          std::to_string(hi);
    if (seconds > 0) command += " trim " + std::to_string(start) + " " + std::to_string(seconds);
    const std::string text = shell_output(command + " stats 2>&1");
    const size_t at = text.find("RMS lev dB");
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + 10);
}

// The figure (dB) that follows `words` in a preset's description, or NAN.
double stated_db(int32_t i, const std::string& words) {
    const char* data = nullptr;
    size_t size = 0;
    EXPECT_TRUE(builtin_preset_text_of(i, &data, &size));
    SettingsDoc preset;
    if (data) read_settings_text(data, size, preset, false);
    const std::string description = preset.GetValue("Preset info", "Description", "");
    const size_t at = description.find(words);
    return at == std::string::npos ? NAN : std::atof(description.c_str() + at + words.size());
}

// The talk presets keep what their descriptions say about voices and bass,
// judged by sox's band filters: switching speech detection off moves a voice's
// 44-88 Hz octave (against its 500 Hz-2 kHz band) by at least the stated
// figure, on a recorded human voice of short announcements (alsa-utils' channel
// names, each followed by a second of digital silence) and on synthetic speech
// (flite, two voices in turn, 1.5 s pauses of digital silence); and a held
// 60 Hz bed at -20 dBFS under the synthetic speech dips while the voice speaks
// by at most the stated figure against the pauses.
TEST(FactoryPresetPromises, TalkPresetsStepTheBassBackOnVoicesAndDuckABedNoMoreThanTheySay) {
    ASSERT_TRUE(shell("command -v flite >/dev/null")) << "flite missing: install the Debian package flite";
    const std::string alsa = "/usr/share/sounds/alsa/";
    ASSERT_TRUE(shell("test -f " + alsa + "Front_Left.wav")) << "install the Debian package alsa-utils";
    kvtest::TempDir dir;
    const std::string format = " -r 48000 -c 2 -b 16 ";
    std::string names;
    for (const char* n : {"Front_Left", "Front_Right", "Front_Center", "Rear_Left", "Rear_Right", "Rear_Center",
                          "Side_Left", "Side_Right"}) {
        const std::string part = dir.file(std::string(n) + ".wav");
        ASSERT_TRUE(shell("sox " + alsa + n + ".wav" + format + quoted(part) + " pad 0 1"));
        names += " " + quoted(part);
    }
    const std::string recorded = dir.file("recorded.wav");
    ASSERT_TRUE(shell("sox" + names + " " + quoted(dir.file("names.wav"))));
    ASSERT_TRUE(shell("sox " + quoted(dir.file("names.wav")) + " " + quoted(recorded) + " norm -6"));

    // Synthetic speech: each sentence, then 1.5 s of digital silence; the
    // second voice 4 dB down. The sentences' spans and the pauses' are kept
    // for the bed.
    const std::vector<std::pair<std::string, std::string>> sentences = {
        {"slt", "The news at noon. Engineers on the coast restored the transmitter before the storm."},
        {"rms", "In other news, the city council met on Tuesday to discuss the budget for roads and schools."},
        {"slt", "Weather for the weekend: clouds in the morning, clearing later, with highs near twenty degrees."}};
    std::string parts;
    std::vector<std::pair<double, double>> spoken, pauses;
    double at = 0;
    for (size_t k = 0; k < sentences.size(); k++) {
        const std::string text = dir.file("s" + std::to_string(k) + ".txt");
        const std::string raw = dir.file("s" + std::to_string(k) + "_16k.wav");
        const std::string part = dir.file("s" + std::to_string(k) + ".wav");
        kvtest::write_file(text, sentences[k].second + "\n");
        ASSERT_TRUE(shell("flite -voice " + sentences[k].first + " -f " + quoted(text) + " -o " + quoted(raw)));
        ASSERT_TRUE(shell("sox " + quoted(raw) + " -r 48000 -c 2 -e floating-point -b 32 " + quoted(part) + " norm " +
                          (k % 2 ? "-7" : "-3")));
        const double length = std::atof(shell_output("soxi -D " + quoted(part)).c_str());
        ASSERT_GT(length, 2.0);
        spoken.push_back({at + 0.3, length - 0.6});
        pauses.push_back({at + length + 0.2, 1.1});
        at += length + 1.5;
        ASSERT_TRUE(shell("sox " + quoted(part) + " " + quoted(dir.file("p" + std::to_string(k) + ".wav")) +
                          " pad 0 1.5"));
        parts += " " + quoted(dir.file("p" + std::to_string(k) + ".wav"));
    }
    const std::string speech = dir.file("speech.wav");
    ASSERT_TRUE(shell("sox" + parts + format + quoted(speech)));
    const std::string bed = dir.file("bed.wav"), floor = dir.file("floor.wav"), bedded = dir.file("bedded.wav");
    ASSERT_TRUE(shell("sox -n" + format + quoted(bed) + " synth " + std::to_string(at) + " sine 60 vol 0.1"));
    ASSERT_TRUE(shell("sox -n" + format + quoted(floor) + " synth " + std::to_string(at) + " pinknoise vol 0.000316"));
    ASSERT_TRUE(shell("sox -m " + quoted(speech) + " " + quoted(floor) + " " + quoted(bed) + " " + quoted(bedded)));
    // How far the bed's 50-70 Hz level lies under the pauses' while the voice speaks (dB).
    auto bed_dip = [&](const std::string& path) {
        double in_speech = 0, in_pauses = 0;
        for (const auto& [start, seconds] : spoken) in_speech += band_db(path, 50, 70, start, seconds) / spoken.size();
        for (const auto& [start, seconds] : pauses) in_pauses += band_db(path, 50, 70, start, seconds) / pauses.size();
        return in_pauses - in_speech;
    };
    const double input_dip = bed_dip(bedded);
    ASSERT_LT(std::fabs(input_dip), 0.5);

    auto octave = [](const std::string& path) { return band_db(path, 44, 88) - band_db(path, 500, 2000); };
    const std::string blip = dir.file("blip.wav");
    ASSERT_TRUE(shell("sox -n" + format + quoted(blip) + " trim 0 0.1"));
    int32_t talk_presets = 0;
    for (int32_t i = 0; i < builtin_preset_count; i++) {
        if (!switched_on(i, "Speech Detection")) continue;
        talk_presets++;
        const std::string name = builtin_preset_names[i];
        SCOPED_TRACE(name);
        const double step_back = stated_db(i, "moves a voice's 44-88 Hz octave by at least ");
        const double dip = stated_db(i, "a bass bed under a voice dips by at most ");
        ASSERT_FALSE(std::isnan(step_back)) << "the description states no step-back on voices";
        ASSERT_FALSE(std::isnan(dip)) << "the description states no dip of a bed under a voice";
        const std::string full = dir.file("full.kvs");
        const auto r = run_kelvora({"-q", "-p", "all/" + name, blip, dir.file("x.wav"), "-x", full});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string on = kvtest::read_file(full), off = on + "\n[Speech Detection]\nEnabled=0\n";
        for (const auto& [voice, in] : {std::pair{"recorded", recorded}, std::pair{"synthetic", speech}}) {
            clitest::run_with_settings(dir, "on", in, on);
            clitest::run_with_settings(dir, "off", in, off);
            const double moved = std::fabs(octave(dir.file("on_out.wav")) - octave(dir.file("off_out.wav")));
            EXPECT_GE(moved, step_back) << voice << " voice: the detection moves the 44-88 Hz octave by " << moved
                                        << " dB";
            std::printf("  %s, %s voice: the detection moves the 44-88 Hz octave by %.2f dB\n", name.c_str(), voice,
                        moved);
        }
        clitest::run_with_settings(dir, "on", bedded, on);
        const double got = bed_dip(dir.file("on_out.wav")) - input_dip;
        EXPECT_LE(got, dip) << "the bed dips by " << got << " dB while the voice speaks";
        std::printf("  %s: bed dips %.2f dB\n", name.c_str(), got);
    }
    EXPECT_GT(talk_presets, 0);
}

// The loudness range (LU) ffmpeg's ebur128 filter reports in its summary.
double loudness_range(const std::string& path) {
    const std::string text =
        shell_output("ffmpeg -hide_banner -nostats -nostdin -i " + quoted(path) + " -af ebur128 -f null - 2>&1");
    const size_t at = text.rfind("LRA:");
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + 4);
}

// The presets that say they keep the programme's dynamics keep a quiet passage
// quieter than the loud one: on a loud, 20 dB quieter, loud programme their
// output keeps at least half the input's loudness range.
TEST(FactoryPresetPromises, GentlePresetsKeepHalfTheLoudnessRangeOfAStep) {
    kvtest::TempDir dir;
    const std::string loud = dir.file("loud.wav"), quiet = dir.file("quiet.wav"), in = dir.file("step.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -b 16 " + quoted(loud) +
                      " synth 20 pluck 110 pluck 220 pluck 330 pinknoise synth 20 sine mix 3000 tremolo 3 60 gain -6"));
    ASSERT_TRUE(shell("sox -R " + quoted(loud) + " " + quoted(quiet) + " gain -20"));
    ASSERT_TRUE(shell("sox -R " + quoted(loud) + " " + quoted(quiet) + " " + quoted(loud) + " " + quoted(in)));
    const double input_range = loudness_range(in);
    ASSERT_GT(input_range, 15.0);
    // One processing thread per run: the output is the same at every count.
    const std::string threads = dir.file("one_thread.kvs");
    kvtest::write_file(threads, "[Kelvora Configuration]\nCPU threads=1\n");
    for (const char* name : {"00105_FM_Classical_Europe.kvs", "00401_TV_EBU_R128_Minus_23_LUFS.kvs",
                             "00503_Speech_Voice_Over_Studio.kvs"}) {
        const std::string out = dir.file("out.wav");
        const auto r = run_kelvora({"-q", "-s", threads, "-p", std::string("all/") + name, in, out});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_GE(loudness_range(out), input_range / 2) << name << " (input " << input_range << " LU)";
    }
}


// RMS level (dBFS) of `seconds` of a file from `start` (sox stats).
double rms_db(const std::string& path, double start, double seconds) {
    const std::string text = shell_output("sox " + quoted(path) + " -n trim " + std::to_string(start) + " " +
                                          std::to_string(seconds) + " stats 2>&1");
    const size_t at = text.find("RMS lev dB");
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + 10);
}

// The AGC starts from the gain its start-up input level asks for, reckoned at
// the programme's input (before the drive), so hiss ahead of the first
// programme is not lifted more than the same hiss in the pause after
// programme: 6 s of -75 dBFS white noise, 12 s of music, 20 s of the noise,
// through the FM example file and every preset that runs the AGC.
TEST(AgcStart, NoiseBeforeTheFirstProgrammeIsLiftedNoMoreThanNoiseAfterIt) {
    kvtest::TempDir dir;
    const std::string lead = dir.file("lead.wav"), music = dir.file("music.wav"), pause = dir.file("pause.wav");
    const std::string in = dir.file("in.wav");
    const std::string format = " -r 48000 -c 2 -b 16 ";
    ASSERT_TRUE(shell("sox -R -n" + format + quoted(lead) + " synth 6 whitenoise vol 0.000316"));
    ASSERT_TRUE(shell("sox -R -n" + format + quoted(pause) + " synth 20 whitenoise vol 0.000316"));
    ASSERT_TRUE(shell("sox -R -n" + format + quoted(music) +
                      " synth 12 pluck 110 pluck 220 pluck 330 pinknoise synth 12 sine mix 3000 tremolo 3 60 gain -8"));
    ASSERT_TRUE(shell("sox -R " + quoted(lead) + " " + quoted(music) + " " + quoted(pause) + " " + quoted(in)));
    // One processing thread per run (the output is the same at every thread
    // count): the example's file with that line, and the line alone under
    // each preset.
    const std::string one_thread = "[Kelvora Configuration]\nCPU threads=1\n";
    const std::string example = dir.file("fm_broadcast.kvs"), threads = dir.file("one_thread.kvs");
    kvtest::write_file(example, kvtest::read_file(EXAMPLE_SETTINGS) + "\n" + one_thread);
    kvtest::write_file(threads, one_thread);
    std::vector<std::pair<std::string, std::vector<std::string>>> runs = {{"fm_broadcast.kvs", {"-s", example}}};
    for (int32_t i = 0; i < builtin_preset_count; i++) {
        if (!switched_on(i, "Pre Compressor")) continue;
        runs.push_back({builtin_preset_names[i], {"-s", threads, "-p", std::string("all/") + builtin_preset_names[i]}});
    }
    ASSERT_GT(runs.size(), 10u);
    for (const auto& run : runs) {
        const std::string out = dir.file("out.wav");
        std::vector<std::string> args = {"-q", in, out};
        args.insert(args.end(), run.second.begin(), run.second.end());
        const auto r = run_kelvora(args);
        ASSERT_EQ(r.status, 0) << run.first << ": " << r.err;
        const double before = rms_db(out, 1.0, 4.0);
        const double after = std::max(rms_db(out, 20.0, 8.0), rms_db(out, 30.0, 8.0));
        EXPECT_LE(before, after + 1.5) << run.first << ": hiss at " << before << " dBFS before the programme, "
                                       << after << " dBFS at most after it (input -75)";
    }
}

}  // namespace
