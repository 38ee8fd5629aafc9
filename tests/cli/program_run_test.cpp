// The conversion run of the real program: files and pipes made and judged by
// sox, the processing delay taken out (input and output line up at lag 0),
// the tail flushed so the output is exactly as long as the input, the console
// texts of a run and the endings that must not report success.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

using clitest::contains;
using clitest::run_kelvora;
using clitest::shell;
using clitest::shell_output;

namespace {

uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// The bytes of a WAV file's data chunk (up to the end of the file).
std::string wav_data(const std::string& file) {
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const uint32_t length = le32(file, at + 4);
        if (file.compare(at, 4, "data") == 0) return file.substr(at + 8);
        at += 8 + length + (length & 1);
    }
    return std::string();
}

std::vector<double> samples_i16(const std::string& data) {
    std::vector<double> v(data.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
        int16_t s;
        std::memcpy(&s, data.data() + 2 * i, 2);
        v[i] = s;
    }
    return v;
}

std::vector<double> samples_f32(const std::string& data) {
    std::vector<double> v(data.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        float s;
        std::memcpy(&s, data.data() + 4 * i, 4);
        v[i] = s;
    }
    return v;
}

// Largest |out[i] - in[i + lag]| over the samples both hold.
double max_difference(const std::vector<double>& in, const std::vector<double>& out, size_t lag) {
    double worst = 0.0;
    for (size_t i = 0; i + lag < in.size() && i < out.size(); ++i) {
        worst = std::max(worst, std::fabs(out[i] - in[i + lag]));
    }
    return worst;
}

std::string soxi_samples(const std::string& path) { return shell_output("soxi -s '" + path + "' 2>/dev/null"); }

class ProgramRun : public ::testing::Test {
protected:
    // A white-noise stereo file made by sox (noise: any shift shows at once),
    // low-passed at 19 kHz and faded in and out: the output band filter tapers
    // the top ~215 Hz below half the rate, where this noise has nothing.
    std::string make_noise(const std::string& name, const std::string& format, double seconds) {
        const std::string path = dir.file(name);
        const std::string fade = std::to_string(std::min(0.02, seconds / 4.0));
        const std::string command = "sox -R -n -r 44100 -c 2 " + format + " '" + path + "' synth " +
                                    std::to_string(seconds) + " whitenoise vol 0.5 sinc -a 150 -19k fade h " + fade +
                                    " -0 " + fade;
        EXPECT_TRUE(shell(command)) << command;
        return path;
    }

    kvtest::TempDir dir;
};

// ---------------------------------------------------------------------------
// Lag 0 and exact length

TEST_F(ProgramRun, SixteenBitFileLinesUpAtLagZeroWithTheSameLength) {
    const std::string in = make_noise("in.wav", "-b 16", 1.5);
    const std::string out = dir.file("out.wav");
    const auto r = run_kelvora({in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const std::string a = kvtest::read_file(in);
    const std::string b = kvtest::read_file(out);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(soxi_samples(in), soxi_samples(out));
    const auto x = samples_i16(wav_data(a));
    const auto y = samples_i16(wav_data(b));
    ASSERT_EQ(x.size(), y.size());
    // The pass-through chain with the output dither: at most one step apart.
    EXPECT_LE(max_difference(x, y, 0), 1.0);
    // One frame off would be far apart: the delay is taken out exactly.
    EXPECT_GT(max_difference(x, y, 2), 1000.0);
    EXPECT_GT(max_difference(y, x, 2), 1000.0);
}

TEST_F(ProgramRun, FloatFileAndInputShorterThanTheDelay) {
    // 1.5 s, and 1,000 frames (less than the 4,096-frame processing delay).
    for (double seconds : {1.5, 1000.0 / 44100.0}) {
        const std::string in = make_noise("f.wav", "-e floating-point -b 32", seconds);
        const std::string out = dir.file("f_out.wav");
        const auto r = run_kelvora({in, out, "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string a = kvtest::read_file(in);
        const std::string b = kvtest::read_file(out);
        ASSERT_EQ(a.size(), b.size()) << seconds;
        EXPECT_EQ(soxi_samples(in), soxi_samples(out));
        const auto x = samples_f32(wav_data(a));
        const auto y = samples_f32(wav_data(b));
        ASSERT_EQ(x.size(), y.size());
        // The default chain's final clip pass works through FFTs: its round-off
        // stays far below -100 dBFS.
        EXPECT_LE(max_difference(x, y, 0), 1e-5) << seconds;
        EXPECT_GT(max_difference(x, y, 2), 0.01) << seconds;
    }
}

TEST_F(ProgramRun, DecimatedRateLinesUpAtLagZero) {
    // At 96 kHz the processing runs decimated by 2 and its delay doubles (four
    // processing threads by default); the noise is band-limited so that the
    // decimation leaves it intact.
    const std::string in = dir.file("in96.wav");
    ASSERT_TRUE(shell("sox -R -n -r 96000 -c 2 -b 16 \"" + in +
                      "\" synth 1 whitenoise vol 0.5 lowpass 8000 lowpass 8000"));
    const std::string out = dir.file("out96.wav");
    const auto r = run_kelvora({in, out, "-r", "96000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "DELAY: 40960 samples (20480 stereo samples)\n"));
    auto x = samples_i16(wav_data(kvtest::read_file(in)));
    auto y = samples_i16(wav_data(kvtest::read_file(out)));
    ASSERT_EQ(x.size(), y.size());
    // The abrupt start and end of the file are not band-limited; judge the middle.
    x = std::vector<double>(x.begin() + 1024, x.end() - 1024);
    y = std::vector<double>(y.begin() + 1024, y.end() - 1024);
    EXPECT_LE(max_difference(x, y, 0), 4.0);
    EXPECT_GT(max_difference(x, y, 2), 100.0);
    EXPECT_GT(max_difference(y, x, 2), 100.0);
}

TEST_F(ProgramRun, PipeThroughKeepsTheLength) {
    const std::string in = make_noise("in.wav", "-b 16", 2.0);
    const std::string out = dir.file("piped.wav");
    const std::string command =
        "sox \"" + in + "\" -t wav - | \"" + KELVORA_BINARY + "\" - - -q | sox -t wav - \"" + out + "\"";
    ASSERT_TRUE(shell(command)) << command;
    EXPECT_EQ(soxi_samples(in), soxi_samples(out));
    const auto x = samples_i16(wav_data(kvtest::read_file(in)));
    const auto y = samples_i16(wav_data(kvtest::read_file(out)));
    ASSERT_EQ(x.size(), y.size());
    EXPECT_LE(max_difference(x, y, 0), 1.0);
}

TEST_F(ProgramRun, RawPcmKeepsItsLengthAndLinesUpAtLagZero) {
    // Raw stereo PCM made by sox: no header, so the sample format comes from -b
    // (16-bit when it is not given). Each format runs from a file to a file, and
    // from a pipe to a pipe.
    struct Case {
        const char* name;
        const char* sox_format;
        std::vector<std::string> options;
        size_t width;
        double tolerance;  // at lag 0 (the 16-bit output is dithered; float carries the FFT round-off)
        double apart;      // one frame off must differ by more than this
    };
    const Case cases[] = {
        {"16-bit", "-e signed-integer -b 16", {}, 2, 1.0, 1000.0},
        {"32-bit float", "-e floating-point -b 32", {"-b", "32f"}, 4, 1e-5, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("in.raw");
        const std::string make = "sox -R -n -r 44100 -c 2 -t raw " + std::string(c.sox_format) + " \"" + in +
                                 "\" synth 1.5 whitenoise vol 0.5 sinc -a 150 -19k fade h 0.02 -0 0.02";
        ASSERT_TRUE(shell(make)) << make;
        const std::string a = kvtest::read_file(in);
        ASSERT_EQ(a.size(), 66150u * 2 * c.width);
        auto samples = [&](const std::string& data) {
            return c.width == 2 ? samples_i16(data) : samples_f32(data);
        };

        const std::string from_file = dir.file("file_out.raw");
        std::vector<std::string> args = {in, from_file, "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run_kelvora(args);
        ASSERT_EQ(r.status, 0) << r.err;

        const std::string from_pipe = dir.file("pipe_out.raw");
        std::string options;
        for (const std::string& o : c.options) options += " " + o;
        const std::string piped = "cat \"" + in + "\" | \"" + KELVORA_BINARY + "\" - - -q" + options +
                                  " | cat > \"" + from_pipe + "\"";
        ASSERT_TRUE(shell(piped)) << piped;

        for (const std::string& out : {from_file, from_pipe}) {
            SCOPED_TRACE(out);
            const std::string b = kvtest::read_file(out);
            ASSERT_EQ(b.size(), a.size());
            const auto x = samples(a);
            const auto y = samples(b);
            EXPECT_LE(max_difference(x, y, 0), c.tolerance);
            EXPECT_GT(max_difference(x, y, 2), c.apart);
            EXPECT_GT(max_difference(y, x, 2), c.apart);
        }
    }
}

TEST_F(ProgramRun, StandardOutputCarriesAudioOnly) {
    const std::string in = make_noise("in.wav", "-b 16", 0.5);
    const std::string stdin_copy = dir.file("stdin.wav");
    // From a file to standard output, and from standard input to standard output.
    const auto to_stdout = run_kelvora({in, "-"});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    const auto through = run_kelvora({"-", "-"}, "", in);
    ASSERT_EQ(through.status, 0) << through.err;
    const std::string a = kvtest::read_file(in);
    for (const std::string* out : {&to_stdout.out, &through.out}) {
        ASSERT_EQ(out->size(), a.size());
        EXPECT_EQ(out->compare(0, 44, a, 0, 44), 0) << "the header is copied";
        EXPECT_LE(max_difference(samples_i16(wav_data(a)), samples_i16(wav_data(*out)), 0), 1.0);
    }
    EXPECT_TRUE(contains(to_stdout.err, "Converting " + in + " to <stdout>\n"));
    EXPECT_TRUE(contains(through.err, "Converting <stdin> to <stdout>\n"));
}

TEST_F(ProgramRun, LowLatencyBlocksAndR128OptionRunOnePass) {
    const std::string in = make_noise("in.wav", "-b 24", 0.5);
    const std::string out = dir.file("out.wav");
    for (const auto& options : std::vector<std::vector<std::string>>{{"-l", "32"}, {"-1", "--r128-target", "20"}}) {
        std::vector<std::string> args = {in, out, "-q"};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run_kelvora(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kvtest::read_file(out).size(), kvtest::read_file(in).size());
        EXPECT_EQ(soxi_samples(in), soxi_samples(out));
    }
}

// ---------------------------------------------------------------------------
// Console texts of a run

TEST_F(ProgramRun, ConsoleTextsOfARun) {
    const std::string in = make_noise("in.wav", "-b 16", 0.2);
    const std::string out = dir.file("out.wav");
    const auto r = run_kelvora({in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected_order[] = {
        "ZORVIK KELVORA 10.75 CONSOLE APPLICATION",
        std::string(33, '\b') + std::string(34, ' ') + std::string(34, '\b') + "\n",
        "Converting " + in + " to " + out + "\nno preset or KVS file specified, using default settings\n\n",
        "Determining delay..." + std::string(20, '\b') + std::string(20, ' ') + std::string(20, '\b') +
            "DELAY: 20480 samples (10240 stereo samples)\n",  // four processing threads
        "        34K input                    output\n",
        std::string(61, ' ') + std::string(61, '\b') + "Done.\n",
    };
    size_t at = 0;
    for (const std::string& part : expected_order) {
        const size_t found = r.err.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << r.err;
        at = found + part.size();
    }
    EXPECT_EQ(at, r.err.size());
}

// A quiet run that succeeds prints nothing at all, whatever it does.
TEST_F(ProgramRun, QuietRunsPrintNothing) {
    const std::string in = make_noise("in.wav", "-b 16", 0.2);
    const std::string out = dir.file("out.wav");
    const std::string settings = dir.file("s.kvs");
    std::ofstream(settings) << "[Pre Compressor]\nEnabled=1\n";
    std::ofstream(dir.file("in.raw")) << std::string(40000, '\x10');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_path;
    };
    const std::vector<Case> cases = {
        {"file to file", {"--quiet", in, out}, ""},
        {"R128", {"-q", "-1", in, out}, ""},
        {"settings file", {"-q", in, out, "-s", settings}, ""},
        {"built-in preset", {"-q", in, out, "-p", "process/processing"}, ""},
        {"export", {"-q", "-x", dir.file("x.kvs")}, ""},
        {"pipe to pipe", {"-q", "-", "-"}, in},
        {"raw PCM", {"-q", dir.file("in.raw"), dir.file("out.raw")}, ""},
    };
    for (const Case& c : cases) {
        const auto r = run_kelvora(c.args, "", c.stdin_path);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.name;
    }
    // A run started under `nice`: the threads keep the lower priority they
    // were given, so there is nothing to refuse and nothing to print.
    EXPECT_EQ(shell_output("nice -n 5 " + std::string(KELVORA_BINARY) + " -q " + in + " - 2>&1 >/dev/null"), "");
    // An ordinary user's run, whose threads get no real-time priority and may
    // not lower their nice value (the superuser runs as another user for it),
    // as it is and under `nice`.
    if (geteuid() == 0 && shell("command -v setpriv")) {
        const std::string home = dir.file("home");
        ASSERT_TRUE(shell("mkdir " + home + " && chown 65534:65534 " + home + " && chmod 755 " + dir.path() +
                          " && chmod 644 " + in));
        const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                      std::string(KELVORA_BINARY) + " -q " + in + " - 2>&1 >/dev/null";
        for (const std::string prefix : {"", "nice -n 5 "}) {
            SCOPED_TRACE(prefix);
            EXPECT_EQ(shell_output("cd / && HOME=" + home + " " + prefix + as_nobody), "");
        }
    }
}

TEST_F(ProgramRun, SettingsFileThatCanBeReadIsNamedAsTheSource) {
    const std::string in = make_noise("in.wav", "-b 16", 0.2);
    const std::string out = dir.file("out.wav");
    const std::string present = dir.file("present.kvs");
    std::ofstream(present) << "[Preset info]\n";
    const auto p = run_kelvora({in, out, "--kvs", present});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(contains(p.err, "\nusing settings from " + present + "\n\n"));
    EXPECT_FALSE(contains(p.err, "Warning")) << p.err;
}

TEST_F(ProgramRun, ExportTogetherWithAConversion) {
    const std::string in = make_noise("in.wav", "-b 16", 0.2);
    const std::string kvs = dir.file("s.kvs");
    const auto r = run_kelvora({"-X", kvs, in, dir.file("out.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t saving = r.err.find("Saving current settings+configuration to " + kvs + "\n");
    ASSERT_NE(saving, std::string::npos) << r.err;
    EXPECT_GT(r.err.find("Determining delay", saving), saving);
    EXPECT_TRUE(contains(kvtest::read_file(kvs), "[Preset info]\n"));
    EXPECT_TRUE(contains(r.err, "Done.\n"));
}

// ---------------------------------------------------------------------------
// Endings that are not a success

TEST_F(ProgramRun, OpenFailures) {
    const std::string in = make_noise("in.wav", "-b 16", 0.1);
    const std::string missing = dir.file("missing.wav");
    const auto no_input = run_kelvora({missing, dir.file("out.wav")});
    EXPECT_EQ(no_input.status, 1);
    EXPECT_TRUE(contains(no_input.err, "Error reading file " + missing + "\n"));
    EXPECT_FALSE(contains(no_input.err, "Done."));

    const std::string bad_out = dir.file("no/such/folder/out.wav");
    const auto no_output = run_kelvora({in, bad_out});
    EXPECT_EQ(no_output.status, 2);
    EXPECT_TRUE(contains(no_output.err, "Error writing file " + bad_out + "\n"));
}

TEST_F(ProgramRun, InputEqualToOutputIsRefusedAndKept) {
    const std::string in = make_noise("in.wav", "-b 16", 0.1);
    const std::string before = kvtest::read_file(in);
    const auto r = run_kelvora({in, in});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.err, "Done."));
    EXPECT_EQ(kvtest::read_file(in), before);
}

TEST_F(ProgramRun, WriteFailureEndsWithNonZeroStatus) {
    const std::string in = make_noise("in.wav", "-b 16", 0.5);
    const auto r = run_kelvora({in, "/dev/full"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Unable to write to output, c=")) << r.err;
    EXPECT_FALSE(contains(r.err, "Done."));
}

TEST_F(ProgramRun, TruncatedInputIsProcessedAsFarAsItGoesAndTheHeaderFixed) {
    // As other audio tools do: the audio that is there is processed and kept,
    // the message says where the input ended, and the output's header states
    // the length it really has.
    const std::string in = make_noise("in.wav", "-b 16", 1.0);
    const std::string cut = dir.file("cut.wav");
    const std::string whole = kvtest::read_file(in);
    const size_t frames = (whole.size() / 2 - 44) / 4;
    std::ofstream(cut, std::ios::binary) << whole.substr(0, 44 + frames * 4);
    const std::string out = dir.file("out.wav");
    std::ofstream(out) << "older result";
    const auto r = run_kelvora({cut, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Unexpected end of file encountered, c=" + std::to_string(frames * 4) + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Done.\n"));
    EXPECT_EQ(soxi_samples(out), std::to_string(frames));
    const std::string got = kvtest::read_file(out);
    EXPECT_EQ(got.size(), 44 + frames * 4);
    EXPECT_EQ(le32(got, 4), got.size() - 8);
}

}  // namespace
