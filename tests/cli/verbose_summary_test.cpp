// The -v summary: every line follows the setting that drives its processing
// block, and the run prints the summary and the sample rate in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "cli/progress.h"
#include "cli/verbose_summary.h"
#include "cli_test_support.h"

namespace {

using clitest::contains;
using clitest::run_kelvora;
using clitest::shell;

std::string SummaryText(const SummarySources& sources) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    print_summary(f, CollectSummarySettings(sources));
    std::fclose(f);
    std::string text(data, size);
    std::free(data);
    return text;
}

// The summary line that starts with `label` (with its continuation line,
// when the next line starts with spaces), without the final newline.
std::string LineOf(const std::string& text, const std::string& label) {
    const size_t at = text.find("\n" + label);
    if (at == std::string::npos) return "(no line " + label + ")";
    size_t end = text.find('\n', at + 1);
    while (end != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ') end = text.find('\n', end + 1);
    return text.substr(at + 1, end - at - 1);
}

struct RecordFixture {
    RecordFixture() : record(DspSettings::Create()) { sources.record = record; }
    ~RecordFixture() { DspSettings::Destroy(record); }
    DspSettings* record;
    BandpassSettings bandpass;
    int32_t emphasis = 2;
    SummarySources sources;
};

TEST(VerboseSummary, EachLineFollowsItsSetting) {
    struct Case {
        const char* label;
        std::function<void(RecordFixture&)> change;
        std::string switched;  // the whole line after the change
    };
    const std::vector<Case> cases = {
        {"DEHUMMER:", [](RecordFixture& f) { f.record->dehummer.on = 1; }, "DEHUMMER:       ON"},
        {"NOISE GATE:",
         [](RecordFixture& f) {
             f.record->noise_gate.enabled = 1;
             for (int b = 0; b < 7; ++b) f.record->noise_gate.ceiling[b] = 40.96f * float(b + 1) * 0.5f;
         },
         "NOISE GATE:     ON  remove below:  0.5%  1.0%  1.5%  2.0%  2.5%  3.0%  3.5%"},
        {"PRE AMP:",
         [](RecordFixture& f) {
             // The host's input trim is not the pre-amplifier: only the
             // chain's pre-amplifier gain shows.
             f.sources.input_gain[0] = 3.0f;
             f.sources.input_gain[1] = 3.0f;
             f.sources.pre_amp = 2.0f;
         },
         "PRE AMP:        x2.00"},
        {"PHASE ROTATION:", [](RecordFixture& f) { f.record->phase_rotator.enabled = 1; }, "PHASE ROTATION: ON"},
        {"PHASE DELAY:", [](RecordFixture& f) { f.record->phase_equalizer.on = 1; }, "PHASE DELAY:    ON"},
        {"AUTO EQ:",
         [](RecordFixture& f) {
             f.record->dynamics.auto_eq_on = 1;
             f.record->auto_eq.compressor.Bands = 7;
         },
         "AUTO EQ:        ON  7 bands"},
        {"BASS EQ:",
         [](RecordFixture& f) {
             f.record->bass_compressor_place.on = 1;
             f.record->bass_eq.compressor.Bands = 4;
         },
         "BASS EQ:        ON  4 bands"},
        // The stereo image and the boost switch are those of the second
        // record, the one the stereo image stage reads.
        {"STEREO:", [](RecordFixture& f) { f.record->stereo_matrix[1].enabled = 1; },
         "STEREO:         No_AZIMUTH, No_BOOST, ST.IMAGE"},
        {"STEREO:",
         [](RecordFixture& f) {
             StereoMatrixSettings& m = f.record->stereo_matrix[0];
             f.record->stereo_matrix[1].enabled = 1;
             m.azimuth_on = 1;
             m.azimuth_limit = 5.0f;
             m.azimuth_change_speed = 2.0f;
         },
         "STEREO:         AZIMUTH, No_BOOST, ST.IMAGE"},
        // The azimuth correction of the first record shows without the image.
        {"STEREO:",
         [](RecordFixture& f) {
             StereoMatrixSettings& m = f.record->stereo_matrix[0];
             m.azimuth_on = 1;
             m.azimuth_limit = 100.0f;
             m.azimuth_change_speed = 2.0f;
             m.active = 0;
         },
         "STEREO:         AZIMUTH, No_BOOST, No_STIMAGE"},

        {"STEREO:",
         [](RecordFixture& f) {
             f.record->stereo_matrix[1].boost_on = 1;
             f.record->reverb_protection.strength = 1.5f;
             f.record->reverb_protection.max_increase = 2.5f;
             f.record->reverb_protection.enabled = 1;
         },
         "STEREO:         No_AZIMUTH, BOOST x1.50 <x2.50 ReverbProtect, No_STIMAGE"},
        {"OLD MULTIBAND:",
         [](RecordFixture& f) {
             f.record->multiband_limiter.enabled = 1;
             for (int b = 0; b < 10; ++b) f.record->multiband_limiter.ceiling[b] = 1000.0f * float(b + 1);
         },
         "OLD MULTIBAND:  ON  limit: 1000 2000 3000 4000 5000 6000 7000 8000 900010000"},
        // The band equaliser shows only when it is on and runs before the bands.
        {"OLD MULTIBAND:",
         [](RecordFixture& f) {
             MultibandLimiterSettings& mb = f.record->multiband_limiter;
             mb.enabled = 1;
             for (int b = 0; b < 10; ++b) {
                 mb.ceiling[b] = 100.0f;
                 mb.equalize[b] = 0.25f * float(b);
             }
             mb.equalizer_on = 1;
             mb.equalizer_before = 1;
         },
         "OLD MULTIBAND:  ON  limit:  100  100  100  100  100  100  100  100  100  100\n"
         "                 equalize: 0.00 0.25 0.50 0.75 1.00 1.25 1.50 1.75 2.00 2.25"},
        {"BANDPASS:",
         [](RecordFixture& f) {
             f.bandpass.lower_edge = 30.0f;
             f.bandpass.upper_edge = 15000.0f;
             f.sources.bandpass = &f.bandpass;
             f.sources.bandpass_on = true;
         },
         "BANDPASS:       ON  30-15000 Hz"},
        {"WIDEBAND COMPR:",
         [](RecordFixture& f) {
             f.record->singleband.on = 1;
             f.record->singleband.maxVolume = 2.5f;
             f.record->singleband.limiter = 0.5f;
         },
         "WIDEBAND COMPR: ON  x2.50 limit: 50"},
        {"FINAL LIMITER:", [](RecordFixture& f) { f.record->multiband_limiter.final_limit_value = 0.9f; },
         "FINAL LIMITER:  ON  x0.90"},
        {"HARD LIMIT:", [](RecordFixture& f) { f.record->hard_limit.enabled = 1; }, "HARD LIMIT:     ON"},
        {"PRE-EMPHASIS:",
         [](RecordFixture& f) {
             f.emphasis = 0;
             f.sources.emphasis = &f.emphasis;
             f.sources.emphasis_on = true;
         },
         "PRE-EMPHASIS:   ON  50us (FM Europe)"},
        {"PRE-EMPHASIS:",
         [](RecordFixture& f) {
             f.emphasis = 1;
             f.sources.emphasis = &f.emphasis;
             f.sources.emphasis_on = true;
         },
         "PRE-EMPHASIS:   ON  75us (FM US)"},
        {"POST AMP:", [](RecordFixture& f) { f.sources.output_gain = 0.5f; }, "POST AMP:       x0.50"},
    };
    for (const Case& c : cases) {
        RecordFixture before;
        RecordFixture after;
        c.change(after);
        const std::string was = LineOf(SummaryText(before.sources), c.label);
        const std::string now = LineOf(SummaryText(after.sources), c.label);
        EXPECT_EQ(now, c.switched) << c.label;
        EXPECT_NE(was, now) << c.label;
    }
}

TEST(VerboseSummary, OffStatesAndEdges) {
    RecordFixture f;
    // A record at its defaults: the switches are off.
    const std::string text = SummaryText(f.sources);
    for (const char* line : {"DEHUMMER:       OFF", "PHASE ROTATION: OFF", "PHASE DELAY:    OFF", "HARD LIMIT:     OFF",
                             "STEREO:         No_AZIMUTH, No_BOOST, No_STIMAGE", "WIDEBAND COMPR: OFF",
                             "PRE-EMPHASIS:   OFF", "DE-EMPHASIS:    OFF", "BANDPASS:       OFF"}) {
        EXPECT_TRUE(contains(text, std::string("\n") + line + "\n")) << line << "\n" << text;
    }
    // The image and boost switches of the first record (the phase repair)
    // and the band limiter's boost values do not show.
    StereoMatrixSettings& m = f.record->stereo_matrix[0];
    m.enabled = 1;
    m.boost_on = 1;
    EXPECT_EQ(LineOf(SummaryText(f.sources), "STEREO:"), "STEREO:         No_AZIMUTH, No_BOOST, No_STIMAGE");
    f.record->stereo_matrix[1].enabled = 1;
    // Azimuth needs both the limit and the speed above 0 and the azimuth switch.
    m.azimuth_limit = 5.0f;
    m.azimuth_change_speed = 2.0f;
    EXPECT_EQ(LineOf(SummaryText(f.sources), "STEREO:"), "STEREO:         No_AZIMUTH, No_BOOST, ST.IMAGE");
    m.azimuth_on = 1;
    m.azimuth_change_speed = 0.0f;
    EXPECT_EQ(LineOf(SummaryText(f.sources), "STEREO:"), "STEREO:         No_AZIMUTH, No_BOOST, ST.IMAGE");
    // The equaliser line stays away when it runs after the bands.
    f.record->multiband_limiter.enabled = 1;
    f.record->multiband_limiter.equalizer_on = 1;
    f.record->multiband_limiter.equalizer_before = 0;
    EXPECT_FALSE(contains(SummaryText(f.sources), "equalize:"));
    // A final limit share of 0.991 or more is off; emphasis 2 is none.
    f.record->multiband_limiter.final_limit_value = 0.991f;
    f.emphasis = 2;
    f.sources.emphasis = &f.emphasis;
    f.sources.emphasis_on = true;
    const std::string edges = SummaryText(f.sources);
    EXPECT_EQ(LineOf(edges, "FINAL LIMITER:"), "FINAL LIMITER:  OFF");
    EXPECT_EQ(LineOf(edges, "PRE-EMPHASIS:"), "PRE-EMPHASIS:   OFF");
    // A 50 us record with the emphasis output off is not on either.
    f.emphasis = 0;
    f.sources.emphasis_on = false;
    EXPECT_EQ(LineOf(SummaryText(f.sources), "PRE-EMPHASIS:"), "PRE-EMPHASIS:   OFF");
    // The bass effects run only while their common switch is on.
    f.record->true_bass.on = 1;
    f.record->highs_effects.bass_boost_enabled = 1;
    f.record->highs_effects.bassbrasko.enabled = 1;
    EXPECT_EQ(LineOf(SummaryText(f.sources), "BASS EFFECTS:"), "BASS EFFECTS:   IMMERSIVE TRUEBASS BASSBOOST ");
    f.record->highs_effects.all_bass_highs = 0;
    EXPECT_EQ(LineOf(SummaryText(f.sources), "BASS EFFECTS:"), "BASS EFFECTS:   ");
}

TEST(VerboseSummary, WithoutARecordTheLinesKeepTheirDefaults) {
    SummarySources none;
    const std::string text = SummaryText(none);
    EXPECT_EQ(LineOf(text, "PRE AMP:"), "PRE AMP:        x1.00");
    EXPECT_EQ(LineOf(text, "MULTIBAND 1:"), "MULTIBAND 1:    OFF");
    EXPECT_EQ(LineOf(text, "POST AMP:"), "POST AMP:       x1.00");
}

// ---------------------------------------------------------------------------
// The real program

class VerboseRun : public ::testing::Test {
protected:
    void SetUp() override {
        in = dir.file("in.wav");
        if (!shell("sox -R -n -r 44100 -c 2 -b 16 \"" + in + "\" synth 0.2 sine 1000 vol 0.5")) {
            GTEST_SKIP() << "sox is not available";
        }
    }
    kvtest::TempDir dir;
    std::string in;
};

TEST_F(VerboseRun, SummaryInOrderThenTheSampleRate) {
    const std::vector<std::string> labels = {
        "DEHUMMER:       ", "DECLIPPER:      ", "DEQUANTIZER:    ", "DELOSSIFIER:    ", "NOISE GATE:     ",
        "PRE AMP:        ", "NAT. DYNAMICS:  ", "PHASE ROTATION: ", "PHASE DELAY:    ", "AUTO EQ:        ",
        "AGC:            ", "STEREO:         ", "EQUALIZER:      ", "BASS EQ:        ", "OLD MULTIBAND:  ",
        "MULTIBAND 1:    ", "MULTIBAND 2:    ", "BANDPASS:       ", "BASS EFFECTS:   ", "WIDEBAND COMPR: ",
        "FINAL LIMITER:  ", "CLIPPER:        ", "HARD LIMIT:     ", "PRE-EMPHASIS:   ", "DE-EMPHASIS:    ",
        "POST AMP:       "};
    const std::string rule(76, '-');
    struct Case {
        std::vector<std::string> extra;
        const char* rate_line;
    };
    const Case cases[] = {
        {{}, "SAMPLE RATE:    44100 Hz\n"},
        {{"-r", "48000"}, "SAMPLE RATE:    48000 Hz\n"},
        {{"--samplerate", "96000"}, "SAMPLE RATE:    96000 Hz\n"},
    };
    for (const Case& c : cases) {
        for (const char* option : {"-v", "--verbose", "-V"}) {
            std::vector<std::string> args = {in, dir.file("out.wav"), option};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const auto r = run_kelvora(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const size_t open = r.err.find(rule + "\n");
            ASSERT_NE(open, std::string::npos) << r.err;
            size_t at = open + rule.size() + 1;
            for (const std::string& label : labels) {
                ASSERT_EQ(r.err.compare(at, label.size(), label), 0) << option << " at " << label << "\n" << r.err;
                at = r.err.find('\n', at) + 1;
                while (r.err.compare(at, 17, std::string(17, ' ')) == 0) at = r.err.find('\n', at) + 1;
            }
            // The closing rule, an empty line, then the rate on its own line.
            EXPECT_EQ(r.err.substr(at, rule.size() + 2 + std::string(c.rate_line).size()),
                      rule + "\n\n" + c.rate_line)
                << option;
        }
    }
    // Without -v there is neither summary nor rate line.
    const auto plain = run_kelvora({in, dir.file("out.wav")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(contains(plain.err, rule));
    EXPECT_FALSE(contains(plain.err, "SAMPLE RATE:"));
}

// A settings file's FM transmitter rows reach the summary as the first block
// runs them: the low-pass as the band edge, the pre-emphasis time, and the
// de-emphasis of the written output.
TEST_F(VerboseRun, SettingsFileFmRowsShowAsTheChainRunsThem) {
    struct Case {
        const char* time;
        const char* output_pre_emphasized;
        const char* pre_line;
        const char* de_line;
    };
    const Case cases[] = {
        {"50", "0", "PRE-EMPHASIS:   ON  50us (FM Europe)", "DE-EMPHASIS:    ON"},
        {"75", "0", "PRE-EMPHASIS:   ON  75us (FM US)", "DE-EMPHASIS:    ON"},
        {"75", "1", "PRE-EMPHASIS:   ON  75us (FM US)", "DE-EMPHASIS:    OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.time) + " " + c.output_pre_emphasized);
        const std::string settings = dir.file("fm.kvs");
        FILE* f = std::fopen(settings.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "[FM Transmitter]\nEnabled=1\nFM lowpass enabled=1\nFM lowpass frequency=15000\n"
                     "Pre-emphasize=1\nPre-emphasis time=%s\nOutput is pre-emphasized=%s\n",
                     c.time, c.output_pre_emphasized);
        std::fclose(f);
        const auto r = run_kelvora({in, dir.file("out.wav"), "-v", "-s", settings});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "BANDPASS:       ON  0-15000 Hz\n")) << r.err;
        EXPECT_TRUE(contains(r.err, std::string(c.pre_line) + "\n")) << r.err;
        EXPECT_TRUE(contains(r.err, std::string(c.de_line) + "\n")) << r.err;
    }
    // Without the file: no band edge and no emphasis.
    const auto plain = run_kelvora({in, dir.file("out.wav"), "-v"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(contains(plain.err, "PRE-EMPHASIS:   OFF\n")) << plain.err;
    EXPECT_TRUE(contains(plain.err, "DE-EMPHASIS:    OFF\n")) << plain.err;
}

}  // namespace

// PRE AMP shows the chain's pre-amplifier as a settings file sets it: the gain
// the DL stage multiplies the block by.
TEST_F(VerboseRun, PreAmpLineShowsThePreAmplifierOfTheSettingsFile) {
    struct Case {
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {"2", "PRE AMP:        x2.00\n"},
        {"0.5", "PRE AMP:        x0.50\n"},
        {"1.26", "PRE AMP:        x1.26\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string settings = dir.file("pre.kvs");
        FILE* f = std::fopen(settings.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "[Common]\nPre amplifier=%s\n", c.value);
        std::fclose(f);
        const auto r = run_kelvora({in, dir.file("out.wav"), "-v", "-s", settings});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
    }
}

// The Stereo page's image and boost rows reach the STEREO line: they write the
// record the stereo image stage reads, not the phase repair's.
TEST_F(VerboseRun, StereoLineShowsTheStereoPageRows) {
    const std::string settings = dir.file("stereo.kvs");
    kvtest::write_file(settings,
                       "[Stereo]\nStereo Image Enabled=1\nStereo Boost Enabled=1\nStereo Boost strength=1.5\n"
                       "Stereo Boost maximum amplification=2.5\n");
    const auto r = run_kelvora({in, dir.file("out.wav"), "-v", "-s", settings});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "STEREO:         No_AZIMUTH, BOOST x1.50 <x2.50 NoReverbProtect, ST.IMAGE\n")) << r.err;
}

// The stages the settings switch on show as they run: the AGC, the
// equaliser, the bass effects, the band limiter's final limit, the clipper and the band
// count a multiband compressor is asked for.
TEST_F(VerboseRun, StagesShowAsTheSettingsSwitchThem) {
    struct Case {
        const char* settings;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"",
         {"AGC:            OFF\n", "EQUALIZER:      OFF\n", "BASS EFFECTS:   \n", "FINAL LIMITER:  OFF\n",
          "CLIPPER:        OFF\n", "MULTIBAND 2:    OFF\n"}},
        {"[Pre Compressor]\nEnabled=1\n", {"AGC:            ON  target: "}},
        {"[Equalizer]\nEnabled=1\n", {"EQUALIZER:      ON\n"}},
        {"[True Bass]\nEnabled=1\n[Bass Boost]\nEnabled=1\n", {"BASS EFFECTS:   TRUEBASS BASSBOOST \n"}},
        {"[Bassbraskizer]\nEnabled=1\n", {"BASS EFFECTS:   IMMERSIVE \n"}},
        {"[Multiband Compressor]\nFinal limiter value=0.9\n", {"FINAL LIMITER:  ON  x0.90\n"}},
        {"[Common]\nExtra loudness - Enabled=1\n", {"CLIPPER:        ON  x1.00\n"}},
        {"[Multiband Compressor 5]\nEnabled=1\nNumber of bands=5\n", {"MULTIBAND 2:    ON  5 bands\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string settings = dir.file("stages.kvs");
        kvtest::write_file(settings, c.settings);
        const auto r = run_kelvora({in, dir.file("out.wav"), "-v", "-s", settings});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
        for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.err, "\n" + line)) << line << "\n" << r.err;
    }
}

// The rate line names the rate the run processes at: the file's own, by name
// and through a pipe, or the one -r gives.
TEST_F(VerboseRun, SampleRateLineShowsTheFilesRate) {
    const std::string in48 = dir.file("in48.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -b 16 \"" + in48 + "\" synth 0.2 sine 1000 vol 0.5"));
    const auto named = run_kelvora({in48, dir.file("out.wav"), "-v"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(contains(named.err, "\n\nSAMPLE RATE:    48000 Hz\n")) << named.err;
    const auto piped = run_kelvora({"-", dir.file("out.wav"), "-v"}, "", in48);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(contains(piped.err, "SAMPLE RATE:    48000 Hz\n")) << piped.err;
    const auto given = run_kelvora({in48, dir.file("out.wav"), "-v", "-r", "44100"});
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_TRUE(contains(given.err, "\n\nSAMPLE RATE:    44100 Hz\n")) << given.err;
}
