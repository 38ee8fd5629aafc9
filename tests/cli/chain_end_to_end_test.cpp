// The whole processing chain through the real program, with the example
// settings file data/examples/fm_broadcast.kvs on programme-like material made
// with sox. Judged from outside: ffmpeg's EBU R128 meter (integrated loudness,
// loudness range, true peak) and a cross-correlation computed with FFTW for the
// alignment; the sample data are read back from the WAV files here.
#include <fcntl.h>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/lagged_products.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace chain_end_to_end_test {

using clitest::run_kelvora;
using clitest::shell;
using clitest::shell_output;

namespace {

const std::string kExample = EXAMPLE_SETTINGS;

// One processing thread for a run: the output is the same sample for sample
// at every thread count, and the runs of a case follow one another, so more
// threads would only add their hand-offs.
const char* const kOneThread = "[Kelvora Configuration]\nCPU threads=1\n";

// The output path's ceiling: the hard limiter holds the samples at 1 - L with
// the level reduction L at 0 (0 dBFS); the final clipper stays below it.
constexpr double kCeilingDbtp = 0.0;

bool have_tools() { return shell("command -v sox && command -v soxi && command -v ffmpeg"); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// ---------------------------------------------------------------------------
// WAV files read back: every integer width and 32-bit float, as doubles in
// [-1, 1), channels interleaved.

uint32_t le(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + k])) << (8 * k);
    return v;
}

struct Wav {
    bool ok = false;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    bool is_float = false;
    std::vector<double> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

Wav parse_wav(const std::string& b) {
    Wav w;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return w;
    size_t at = 12;
    bool have_format = false;
    while (at + 8 <= b.size()) {
        const uint32_t length = le(b, at + 4, 4);
        if (b.compare(at, 4, "fmt ") == 0 && at + 24 <= b.size()) {
            uint32_t tag = le(b, at + 8, 2);
            w.channels = static_cast<int>(le(b, at + 10, 2));
            w.rate = static_cast<int>(le(b, at + 12, 4));
            w.bits = static_cast<int>(le(b, at + 22, 2));
            if (tag == 0xFFFE && at + 34 <= b.size()) tag = le(b, at + 32, 2);  // extensible: the sub-format
            w.is_float = tag == 3;
            have_format = tag == 1 || tag == 3;
        } else if (b.compare(at, 4, "data") == 0) {
            if (!have_format || w.channels < 1 || w.bits % 8 != 0) return w;
            const size_t width = static_cast<size_t>(w.bits / 8);
            // A piped WAV may carry a placeholder length: take what the file holds.
            const size_t available = b.size() - (at + 8);
            const size_t bytes = std::min<size_t>(length, available) / width * width;
            w.samples.resize(bytes / width);
            const char* p = b.data() + at + 8;
            for (size_t i = 0; i < w.samples.size(); ++i, p += width) {
                if (w.is_float && width == 4) {
                    float f;
                    std::memcpy(&f, p, 4);
                    w.samples[i] = f;
                } else {
                    uint32_t u = 0;
                    for (size_t k = 0; k < width; ++k) u |= static_cast<uint32_t>(static_cast<uint8_t>(p[k])) << (8 * k);
                    const int shift = 32 - w.bits;
                    const int32_t s = static_cast<int32_t>(u << shift) >> shift;
                    w.samples[i] = std::ldexp(static_cast<double>(s), -(w.bits - 1));
                }
            }
            w.ok = true;
            return w;
        }
        at += 8 + length + (length & 1);
    }
    return w;
}

Wav read_wav(const std::string& path) { return parse_wav(kvtest::read_file(path)); }

bool all_finite(const Wav& w) {
    return std::all_of(w.samples.begin(), w.samples.end(), [](double v) { return std::isfinite(v); });
}

std::vector<double> mono(const Wav& w) {
    std::vector<double> m(w.frames());
    for (size_t i = 0; i < m.size(); ++i) {
        double s = 0.0;
        for (int c = 0; c < w.channels; ++c) s += w.samples[i * w.channels + c];
        m[i] = s;
    }
    return m;
}

// The lag (output behind input, in frames) at which the cross-correlation of
// the two mono sums peaks, searched over +-max_lag; computed with FFTW.
long correlation_peak_lag(const std::vector<double>& in, const std::vector<double>& out, long max_lag) {
    const size_t length = std::min(in.size(), out.size());
    std::vector<float> a(length), b(length);
    for (size_t i = 0; i < length; ++i) {
        a[i] = static_cast<float>(in[i]);
        b[i] = static_cast<float>(out[i]);
    }
    // r[k] = sum out[i + k] * in[i].
    const std::vector<double> r = kvtest::lagged_products(a, b, static_cast<size_t>(max_lag));
    long best = 0;
    double best_value = -1.0;
    for (long lag = -max_lag; lag <= max_lag; ++lag) {
        const double v = std::fabs(r[static_cast<size_t>(lag + max_lag)]);
        if (v > best_value) {
            best_value = v;
            best = lag;
        }
    }
    return best;
}

// Level of (out - in) relative to in, in dB, over both channels.
double difference_db(const Wav& in, const Wav& out) {
    double e = 0.0, s = 0.0;
    const size_t n = std::min(in.samples.size(), out.samples.size());
    for (size_t i = 0; i < n; ++i) {
        const double d = out.samples[i] - in.samples[i];
        e += d * d;
        s += in.samples[i] * in.samples[i];
    }
    return 10.0 * std::log10((e + 1e-30) / (s + 1e-30));
}

double max_abs_difference(const Wav& a, const Wav& b) {
    double worst = a.samples.size() == b.samples.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i)
        worst = std::max(worst, std::fabs(a.samples[i] - b.samples[i]));
    return worst;
}

// ---------------------------------------------------------------------------
// ffmpeg's EBU R128 meter: the summary it prints at the end.

struct R128 {
    bool ok = false;
    double integrated = NAN;  // LUFS
    double range = NAN;       // LU
    double true_peak = NAN;   // dBTP
};

R128 measure(const std::string& path, double skip_seconds = 0.0) {
    std::ostringstream command;
    command << "ffmpeg -hide_banner -nostats -nostdin ";
    if (skip_seconds > 0.0) command << "-ss " << skip_seconds << " ";
    command << "-i " << quoted(path) << " -af ebur128=peak=true -f null - 2>&1";
    const std::string text = shell_output(command.str());
    R128 r;
    const size_t summary = text.rfind("Summary:");
    if (summary == std::string::npos) return r;
    std::istringstream lines(text.substr(summary));
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        const double v = value == "-inf" ? -INFINITY : std::atof(value.c_str());
        if (key == "I:") r.integrated = v, ++found;
        if (key == "LRA:") r.range = v, ++found;
        if (key == "Peak:") r.true_peak = v, ++found;
    }
    r.ok = found == 3;
    return r;
}

std::string describe(const R128& r) {
    std::ostringstream s;
    s << "I " << r.integrated << " LUFS, LRA " << r.range << " LU, TP " << r.true_peak << " dBTP";
    return s.str();
}

// ---------------------------------------------------------------------------
// Programme-like material from sox: a syllable-rate pink-noise voice, a
// chord with a slow swell and plucked bass notes, different in the two
// channels. `format` is sox's sample format (for example "-b 16").

std::string programme_command(const std::string& path, int rate, const std::string& format, double seconds) {
    std::ostringstream s;
    const std::string r = " -r " + std::to_string(rate) + " -c 2 ";
    s << "sox -R -m"
      << " -v 0.5 \"|sox -R -n" << r << "-p synth " << seconds
      << " pinknoise pinknoise lowpass 7000 tremolo 3.7 80\""
      << " -v 0.35 \"|sox -R -n" << r << "-p synth " << seconds
      << " sine 196 sine 247 synth sine amod 0.4 60 tremolo 0.23 50\""
      << " -v 0.6 \"|sox -R -n" << r << "-p synth 0.5 pluck A1 pluck E2 fade 0 0.5 0.3 repeat "
      << static_cast<int>(std::ceil(seconds / 0.5)) << "\""
      << r << format << " " << quoted(path) << " trim 0 " << seconds;
    return s.str();
}

class ChainEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tools()) GTEST_SKIP() << "sox or ffmpeg missing";
        ASSERT_FALSE(kvtest::read_file(kExample).empty()) << kExample;
    }

    // The programme in 32-bit float as sox makes it, and its integrated
    // loudness by ffmpeg: the material that programme() brings to a loudness.
    struct Raw {
        std::string path;
        double integrated = NAN;
    };
    Raw raw_programme(const std::string& name, int rate, double seconds) {
        Raw raw{dir.file("raw_" + name)};
        const std::string make = programme_command(raw.path, rate, "-e floating-point -b 32", seconds);
        EXPECT_TRUE(shell(make)) << make;
        const R128 m = measure(raw.path);
        EXPECT_TRUE(m.ok);
        raw.integrated = m.integrated;
        return raw;
    }

    // The raw programme at the integrated loudness `lufs` (one gain step by sox).
    std::string at_loudness(const Raw& raw, const std::string& name, const std::string& format, double lufs) {
        const std::string path = dir.file(name);
        std::ostringstream gain;
        gain << "sox " << quoted(raw.path) << " " << format << " " << quoted(path) << " gain "
             << (lufs - raw.integrated);
        EXPECT_TRUE(shell(gain.str())) << gain.str();
        return path;
    }

    // Programme material; `lufs` sets its integrated loudness (measured by
    // ffmpeg, then one gain step by sox) unless it is NaN.
    std::string programme(const std::string& name, int rate, const std::string& format, double seconds,
                          double lufs = NAN) {
        if (!std::isnan(lufs)) return at_loudness(raw_programme(name, rate, seconds), name, format, lufs);
        const std::string path = dir.file(name);
        const std::string make = programme_command(path, rate, format, seconds);
        EXPECT_TRUE(shell(make)) << make;
        return path;
    }

    // The settings `text` and the one-thread line in the file `name`.
    std::string one_thread_file(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        kvtest::write_file(path, text + "\n" + kOneThread);
        return path;
    }

    // The example settings on one processing thread, written once per case.
    const std::string& example_file() {
        if (example_one_thread.empty())
            example_one_thread = one_thread_file("example_one_thread.kvs", kvtest::read_file(kExample));
        return example_one_thread;
    }

    clitest::RunResult process(const std::string& in, const std::string& out,
                               std::vector<std::string> extra = {}, const std::string& cwd = "") {
        std::vector<std::string> args = {in, out, "-q", "-s", example_file()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_kelvora(args, cwd);
    }

    kvtest::TempDir dir;
    std::string example_one_thread;
};

// ---------------------------------------------------------------------------

TEST_F(ChainEndToEnd, ExampleSettingsChangeTheProgrammeAndKeepItsTimeline) {
    const std::string in = programme("in.wav", 44100, "-e floating-point -b 32", 8.0, -20.0);
    const std::string out = dir.file("out.wav");
    const std::string plain = dir.file("plain.wav");
    const auto r = process(in, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto d = run_kelvora({in, plain, "-q", "-s", one_thread_file("one_thread.kvs", "")});
    ASSERT_EQ(d.status, 0) << d.err;

    const Wav x = read_wav(in);
    const Wav y = read_wav(out);
    const Wav z = read_wav(plain);
    ASSERT_TRUE(x.ok && y.ok && z.ok);
    ASSERT_EQ(y.frames(), x.frames());
    EXPECT_TRUE(y.is_float && y.bits == 32 && y.rate == 44100 && y.channels == 2);
    EXPECT_TRUE(all_finite(y));
    // Aligned: the processing delay is taken out exactly, also with the
    // whole chain switched on.
    EXPECT_EQ(correlation_peak_lag(mono(x), mono(y), 8192), 0);
    // The default settings pass the programme through; the example settings
    // change it audibly (the difference is far above -20 dB of the programme).
    EXPECT_LT(difference_db(x, z), -80.0);
    EXPECT_GT(difference_db(x, y), -20.0);
    const R128 a = measure(in), b = measure(out);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_GT(std::fabs(b.integrated - a.integrated) + std::fabs(b.range - a.range) +
                  std::fabs(b.true_peak - a.true_peak),
              1.0)
        << "in: " << describe(a) << "; out: " << describe(b);
}

TEST_F(ChainEndToEnd, QuietNominalAndHotInputsComeOutAtOneLoudnessUnderTheCeiling) {
    // The same programme at -35, -23 and -12 LUFS; judged after the first
    // 6 seconds, in which the AGC settles.
    constexpr double kSeconds = 16.0, kSettle = 6.0;
    const Raw raw = raw_programme("in.wav", 48000, kSeconds);
    std::vector<R128> results;
    for (double level : {-35.0, -23.0, -12.0}) {
        SCOPED_TRACE(level);
        const std::string in = at_loudness(raw, "in" + std::to_string(static_cast<int>(-level)) + ".wav",
                                           "-e floating-point -b 32", level);
        const std::string out = dir.file("out" + std::to_string(static_cast<int>(-level)) + ".wav");
        const auto r = process(in, out);
        ASSERT_EQ(r.status, 0) << r.err;
        const R128 m = measure(out, kSettle);
        ASSERT_TRUE(m.ok);
        const R128 whole = measure(out);
        ASSERT_TRUE(whole.ok);
        // True peak over the whole file, the settling included: the output
        // limiter holds the samples at the ceiling (the strict inter-sample
        // case is the transient test below).
        EXPECT_LE(whole.true_peak, kCeilingDbtp + 0.5) << describe(whole);
        results.push_back(m);
    }
    const auto [lo, hi] = std::minmax_element(results.begin(), results.end(),
                                              [](const R128& a, const R128& b) { return a.integrated < b.integrated; });
    EXPECT_LE(hi->integrated - lo->integrated, 1.0)
        << "-35: " << describe(results[0]) << "\n-23: " << describe(results[1]) << "\n-12: " << describe(results[2]);
}

// The example settings switch on the output limiter's oversampled peak
// detection ("Oversample limiters"); without it inter-sample peaks of sharp
// transients pass the sample-peak limiter (+0.2 dBTP measured).
TEST_F(ChainEndToEnd, TruePeakOfHotTransientsStaysUnderTheCeiling) {
    // Plucked notes (sharp attacks the slow AGC lets through) peaking at
    // -1 dBFS: the output's inter-sample peaks, not only its samples, stay at
    // or under the ceiling.
    const std::string in = dir.file("plucks.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -e floating-point -b 32 " + quoted(in) +
                      " synth 0.25 pluck C4 pluck G4 fade 0 0.25 0.1 repeat 31 gain -n -1"));
    const std::string out = dir.file("plucks_out.wav");
    const auto r = process(in, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav y = read_wav(out);
    ASSERT_TRUE(y.ok);
    double sample_peak = 0.0;
    for (double v : y.samples) sample_peak = std::max(sample_peak, std::fabs(v));
    const R128 m = measure(out);
    ASSERT_TRUE(m.ok);
    EXPECT_LE(20.0 * std::log10(sample_peak), kCeilingDbtp + 1e-4);
    EXPECT_LE(m.true_peak, kCeilingDbtp) << describe(m) << "; sample peak " << sample_peak;
}

// The final clipper's two-channel road (composite clipping on the stereo
// output path of the Advanced Clipper), alone and with the stereo encoder and
// the RF mask (its mask passes and the pre-gain after the stereo paths), and
// the per-channel road with the stereo difference limiter and the RF mask: each
// changes the output, and the output's true peak stays at or under the ceiling.
TEST_F(ChainEndToEnd, TwoChannelClipperKeepsTheTruePeakUnderTheCeiling) {
    const std::string in = programme("in.wav", 48000, "-e floating-point -b 32", 6.0, -14.0);
    const std::string example = kvtest::read_file(kExample);
    const std::string clipper = example + "\n[Common]\nExtra loudness - Enabled=1\n";
    const std::string base_settings = dir.file("clipper.kvs");
    kvtest::write_file(base_settings, clipper + "\n" + kOneThread);
    const std::string base = dir.file("clipper.wav");
    {
        const auto r = run_kelvora({in, base, "-q", "-s", base_settings});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const Wav a = read_wav(base);
    ASSERT_TRUE(a.ok);
    const std::string mask = "Extra loudness - Vardekmask enabled=1\n";
    const std::string stereo = "[FM Transmitter]\nStereo encoder enabled=1\n";
    const std::pair<const char*, std::string> roads[] = {
        {"two-channel road", clipper + "[BS412]\nUse composite clipping=1\n"},
        {"two-channel road, stereo encoder, RF mask", clipper + mask + "[BS412]\nUse composite clipping=1\n" + stereo},
        {"difference limiter, RF mask",
         clipper + mask + "Extra loudness - Vardekmask enabled even if not using composite clipping=1\n" + stereo},
    };
    int k = 0;
    for (const auto& [what, text] : roads) {
        SCOPED_TRACE(what);
        const std::string settings = dir.file("road" + std::to_string(k) + ".kvs");
        const std::string out = dir.file("road" + std::to_string(k++) + ".wav");
        kvtest::write_file(settings, text + "\n" + kOneThread);
        const auto r = run_kelvora({in, out, "-q", "-s", settings});
        ASSERT_EQ(r.status, 0) << r.err;
        const Wav b = read_wav(out);
        ASSERT_TRUE(b.ok);
        EXPECT_TRUE(all_finite(b));
        EXPECT_GT(max_abs_difference(a, b), 1e-3) << "the road changes the output";
        const R128 m = measure(out);
        ASSERT_TRUE(m.ok);
        RecordProperty("true_peak_" + std::to_string(k - 1), std::to_string(m.true_peak));
        EXPECT_LE(m.true_peak, kCeilingDbtp) << describe(m);
    }
}

TEST_F(ChainEndToEnd, LoudnessRangeOfADynamicProgrammeIsReduced) {
    // Four-second passages alternating between -16 and -34 LUFS, 24 seconds.
    const std::string loud = programme("loud.wav", 44100, "-e floating-point -b 32", 4.0, -16.0);
    const std::string quiet = dir.file("quiet.wav");
    ASSERT_TRUE(shell("sox " + quoted(loud) + " " + quoted(quiet) + " gain -18"));
    const std::string in = dir.file("dynamic.wav");
    std::string parts;
    for (int k = 0; k < 3; ++k) parts += quoted(loud) + " " + quoted(quiet) + " ";
    ASSERT_TRUE(shell("sox " + parts + quoted(in)));
    const std::string out = dir.file("dynamic_out.wav");
    const auto r = process(in, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const R128 a = measure(in), b = measure(out);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_GT(a.range, 12.0) << describe(a);
    EXPECT_LT(b.range, a.range - 6.0) << "in: " << describe(a) << "; out: " << describe(b);
}

// ---------------------------------------------------------------------------
// FM pre-emphasis ("FM Transmitter" rows of the example file).

// The example text with one "key=value" line replaced by another.
std::string with_line(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find("\n" + from + "\n");
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at + 1, from.size(), to);
    return text;
}

// Level in dB (relative units) of a steady tone in channel 0, from FFTW of a
// Hann-windowed stretch of 2^15 frames starting `skip` seconds in: the largest
// bin within +-3 bins of the tone.
double tone_db(const Wav& w, double freq, double skip) {
    constexpr int n = 1 << 15;
    const size_t start = static_cast<size_t>(skip * w.rate);
    if (w.frames() < start + n) return NAN;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
        x[i] = static_cast<float>(hann * w.samples[(start + i) * w.channels]);
    }
    std::vector<fftwf_complex> spectrum(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, x.data(), spectrum.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const long k0 = std::lround(freq * n / w.rate);
    double best = 0.0;
    for (long k = k0 - 3; k <= k0 + 3; ++k)
        best = std::max(best, std::hypot(double(spectrum[k][0]), double(spectrum[k][1])));
    return 20.0 * std::log10(best + 1e-30);
}

// ffmpeg's first-order FM pre-emphasis as a transmitter applies it to the
// written output. Its "50kf" type follows |1 + j w tau| for 50 us within 0.6 dB
// up to 15 kHz with a phase that is a plain fraction-of-a-sample delay; its
// "50fm" type is a high shelf fitted to the curve that rises above it by 1 dB
// at 10 kHz and 3.5 dB at 15 kHz (a transmitter of that kind adds its own
// peaks, whatever the output holds), so the first-order type is the judge.
std::string transmit(const std::string& in, const std::string& out) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quoted(in) +
                                " -af aemphasis=mode=production:type=50kf -c:a pcm_f32le " + quoted(out);
    EXPECT_TRUE(shell(command)) << command;
    return out;
}

double sample_peak_db(const Wav& w) {
    double peak = 0.0;
    for (double v : w.samples) peak = std::max(peak, std::fabs(v));
    return 20.0 * std::log10(peak + 1e-30);
}

// The programme through the example settings (FM pre-emphasis 50 us, written
// output flat through the first-order network's phase): a transmitter's
// pre-emphasis of the flat output keeps its true peak at the ceiling as the
// programme tests allow it (+0.5 dB for the inter-sample peaks of programme
// material). With "Output is pre-emphasized" the written output is the
// pre-emphasised programme itself, its samples held at the ceiling. A
// phase-linear de-emphasis gives the transmitter a different waveform to
// rebuild: its peaks rise above the network-phase ones (1.2 dB measured).
TEST_F(ChainEndToEnd, FmPreEmphasisedPeaksStayUnderTheCeiling) {
    const std::string in = programme("fm_in.wav", 44100, "-e floating-point -b 32", 8.0, -16.0);
    const std::string example = kvtest::read_file(kExample);
    ASSERT_NE(example.find("\nPre-emphasize=1\n"), std::string::npos) << "the example switches FM pre-emphasis on";
    ASSERT_NE(example.find("\nNon-phase linear de-emphasis=1\n"), std::string::npos);
    auto run = [&](const std::string& name, const std::string& text) {
        const std::string settings = dir.file(name + ".kvs");
        std::ofstream(settings) << text << "\n" << kOneThread;
        const std::string out = dir.file(name + ".wav");
        const auto r = run_kelvora({in, out, "-q", "-s", settings});
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    };
    const std::string flat = run("fm_flat", example);
    const R128 t = measure(transmit(flat, dir.file("fm_transmitted.wav")));
    ASSERT_TRUE(t.ok);
    EXPECT_LE(t.true_peak, kCeilingDbtp + 0.5) << "pre-emphasised by the transmitter: " << describe(t);

    const std::string pre =
        run("fm_pre", with_line(example, "Output is pre-emphasized=0", "Output is pre-emphasized=1"));
    const Wav p = read_wav(pre);
    ASSERT_TRUE(p.ok && all_finite(p));
    EXPECT_LE(sample_peak_db(p), kCeilingDbtp + 1e-4);
    const R128 m = measure(pre);
    ASSERT_TRUE(m.ok);
    EXPECT_LE(m.true_peak, kCeilingDbtp + 0.5) << "pre-emphasised output: " << describe(m);
    // The flat output is the quieter one in peaks (the de-emphasis takes the highs down).
    const Wav f = read_wav(flat);
    ASSERT_TRUE(f.ok && all_finite(f));
    EXPECT_LT(sample_peak_db(f), sample_peak_db(p) - 0.5);

    const std::string linear = run("fm_linear", with_line(example, "Non-phase linear de-emphasis=1",
                                                          "Non-phase linear de-emphasis=0"));
    const R128 l = measure(transmit(linear, dir.file("fm_linear_transmitted.wav")));
    ASSERT_TRUE(l.ok);
    EXPECT_GT(l.true_peak, t.true_peak + 0.8) << "phase-linear: " << describe(l) << "; network phase: " << describe(t);
}

// Two quiet tones (1 kHz and 10 kHz, -30 dBFS) through the FM rows alone:
// the pre-emphasised output raises 10 kHz against 1 kHz by the 50 us curve
// (20 log10 of |1 + j w tau| at both, 9.95 dB apart) and 75 us by its own
// (12.8 dB); the flat output and "Pre-emphasize" off keep the input's balance.
TEST_F(ChainEndToEnd, FmPreEmphasisTiltFollowsTheTimeConstant) {
    const std::string in = dir.file("tones.wav");
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -e floating-point -b 32 " + quoted(in) +
                      " synth 3 sine 1000 sine 10000 remix 1,2 1,2 gain -n -30"));
    // 20 log10 |1 + j 2 pi f tau|, the first-order pre-emphasis at f.
    auto boost = [](double tau_us, double f) {
        return 10.0 * std::log10(1.0 + std::pow(2.0 * M_PI * f * tau_us * 1e-6, 2));
    };
    auto curve_db = [&](double tau_us) { return boost(tau_us, 10000.0) - boost(tau_us, 1000.0); };
    struct Case {
        const char* what;
        const char* lines;
        double tau_us;  // the pre-emphasis the written output carries (0: flat)
    };
    const Case cases[] = {
        {"50 us, pre-emphasised output",
         "Enabled=1\nPre-emphasize=1\nPre-emphasis time=50\nOutput is pre-emphasized=1\n", 50.0},
        {"75 us, pre-emphasised output",
         "Enabled=1\nPre-emphasize=1\nPre-emphasis time=75\nOutput is pre-emphasized=1\n", 75.0},
        {"50 us, flat output", "Enabled=1\nPre-emphasize=1\nPre-emphasis time=50\nOutput is pre-emphasized=0\n", 0.0},
        {"50 us, flat output, network phase",
         "Enabled=1\nPre-emphasize=1\nPre-emphasis time=50\nOutput is pre-emphasized=0\n"
         "Non-phase linear de-emphasis=1\n",
         0.0},
        {"pre-emphasis off", "Enabled=1\nPre-emphasize=0\nOutput is pre-emphasized=1\n", 0.0},
    };
    const Wav x = read_wav(in);
    ASSERT_TRUE(x.ok);
    const double input_tilt = tone_db(x, 10000.0, 1.0) - tone_db(x, 1000.0, 1.0);
    int index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string settings = dir.file("tones" + std::to_string(index) + ".kvs");
        std::ofstream(settings) << "[FM Transmitter]\n" << k.lines << kOneThread;
        const std::string out = dir.file("tones_out" + std::to_string(index++) + ".wav");
        const auto r = run_kelvora({in, out, "-q", "-s", settings});
        ASSERT_EQ(r.status, 0) << r.err;
        const Wav y = read_wav(out);
        ASSERT_TRUE(y.ok && all_finite(y));
        const double tilt = tone_db(y, 10000.0, 1.0) - tone_db(y, 1000.0, 1.0) - input_tilt;
        EXPECT_NEAR(tilt, k.tau_us > 0.0 ? curve_db(k.tau_us) : 0.0, 1.0);
        // The 1 kHz tone: raised by the curve's value there on a pre-emphasised output, kept otherwise.
        const double at_1k = k.tau_us > 0.0 ? boost(k.tau_us, 1000.0) : 0.0;
        EXPECT_NEAR(tone_db(y, 1000.0, 1.0) - tone_db(x, 1000.0, 1.0), at_1k, 0.3);
    }
}

TEST_F(ChainEndToEnd, EveryRateAndSampleWidth) {
    struct Case {
        int rate;
        const char* format;  // sox's
        int bits;
        bool is_float;
    };
    std::vector<Case> cases;
    for (int rate : {32000, 44100, 48000, 96000, 192000}) {
        cases.push_back({rate, "-e signed-integer -b 16", 16, false});
        cases.push_back({rate, "-e signed-integer -b 24", 24, false});
        cases.push_back({rate, "-e floating-point -b 32", 32, true});
    }
    cases.push_back({48000, "-e signed-integer -b 32", 32, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + c.format);
        const std::string in = programme("in.wav", c.rate, c.format, 1.0);
        const std::string out = dir.file("out.wav");
        const auto r = process(in, out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Wav x = read_wav(in);
        const Wav y = read_wav(out);
        ASSERT_TRUE(x.ok && y.ok);
        EXPECT_EQ(y.frames(), x.frames());
        EXPECT_EQ(y.rate, c.rate);
        EXPECT_EQ(y.bits, c.bits);
        EXPECT_EQ(y.is_float, c.is_float);
        EXPECT_TRUE(all_finite(y));
        EXPECT_EQ(correlation_peak_lag(mono(x), mono(y), 16384), 0);
        EXPECT_GT(difference_db(x, y), -20.0);
    }
}

TEST_F(ChainEndToEnd, PipeRunEqualsTheFileRun) {
    const std::string in = programme("in.wav", 44100, "-e signed-integer -b 24", 4.0);
    const std::string file_out = dir.file("file_out.wav");
    const auto r = process(in, file_out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string piped = dir.file("piped.wav");
    const std::string command = "sox " + quoted(in) + " -t wav - | " + quoted(KELVORA_BINARY) + " - - -q -s " +
                                quoted(example_file()) + " | sox -t wav - " + quoted(piped);
    ASSERT_TRUE(shell(command)) << command;
    const Wav a = read_wav(file_out);
    const Wav b = read_wav(piped);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(b.frames(), read_wav(in).frames());
    // The 24-bit output's dither: a few steps.
    EXPECT_LE(max_abs_difference(a, b), 8.0 / 8388608.0);
}

// The thread count comes from the CPU page of a settings file ("CPU threads"
// in "Kelvora Configuration"), here added to the example. Each further thread
// adds the same amount to the delay the program reports and takes out, which
// shows that the count reached the engine.
class ThreadCounts : public ChainEndToEnd {
protected:
    struct Run {
        long delay = -1;
        Wav output;
    };
    Run RunWithThreads(const std::string& in, int threads) {
        Run run;
        const std::string n = std::to_string(threads);
        const std::string settings = dir.file("threads" + n + ".kvs");
        std::ofstream(settings) << kvtest::read_file(kExample) << "\n[Kelvora Configuration]\nCPU threads=" << threads
                                << "\n";
        const std::string out = dir.file("out" + n + ".wav");
        const auto r = run_kelvora({in, out, "-s", settings});
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t at = r.err.find("DELAY: ");
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at != std::string::npos) run.delay = std::atol(r.err.c_str() + at + 7);
        run.output = read_wav(out);
        EXPECT_TRUE(run.output.ok);
        return run;
    }
};

TEST_F(ThreadCounts, ThreeAndSevenProcessingThreadsGiveTheSameOutput) {
    const std::string in = programme("in.wav", 44100, "-e floating-point -b 32", 4.0);
    const Run one = RunWithThreads(in, 1);
    const Run three = RunWithThreads(in, 3);
    const Run seven = RunWithThreads(in, 7);
    EXPECT_GT(three.delay, one.delay);
    EXPECT_EQ(seven.delay - one.delay, 3 * (three.delay - one.delay))
        << one.delay << ", " << three.delay << ", " << seven.delay;
    const Wav x = read_wav(in);
    ASSERT_EQ(three.output.frames(), x.frames());
    ASSERT_EQ(seven.output.frames(), x.frames());
    EXPECT_GT(difference_db(x, three.output), -20.0) << "the example settings process the programme";
    EXPECT_LE(max_abs_difference(three.output, seven.output), 1e-5);
}

// The shortest delay (one thread) is where the start of the programme once
// came out different: the delay probe fed the chain's output of silence (a
// tiny offset, raised by the example's +30 dB AGC drive on every trip round
// the delay) back in, and with one thread it made enough trips to pull the
// AGC down before the programme began.
TEST_F(ThreadCounts, OneProcessingThreadGivesTheSameOutputAsThree) {
    const std::string in = programme("in.wav", 44100, "-e floating-point -b 32", 4.0);
    const Run one = RunWithThreads(in, 1);
    const Run three = RunWithThreads(in, 3);
    ASSERT_EQ(one.output.frames(), three.output.frames());
    EXPECT_LE(max_abs_difference(one.output, three.output), 1e-5);
}

// ---------------------------------------------------------------------------
// One hour through a pipe: sox makes the programme as 32-bit float WAV (the
// output keeps the input's format, so a NaN would show), the program reads it
// from standard input and writes to standard output, which is read here; the
// child's resident memory is sampled from /proc as it goes.

size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::atoll(line.c_str() + 6));
    }
    return 0;
}

TEST(SlowChainEndToEnd, OneHourThroughAPipeStaysExactFiniteAndFlat) {
    if (!have_tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    constexpr int kRate = 44100;
    constexpr long kSeconds = 3600;
    const std::string source = programme_command("-", kRate, "-t wav -e floating-point -b 32", kSeconds);

    int feed[2], result[2];
    ASSERT_EQ(pipe(feed), 0);
    ASSERT_EQ(pipe(result), 0);
    const pid_t maker = fork();
    if (maker == 0) {
        dup2(feed[1], 1);
        close(feed[0]);
        close(feed[1]);
        close(result[0]);
        close(result[1]);
        execl("/bin/bash", "bash", "-c", source.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const pid_t program = fork();
    if (program == 0) {
        dup2(feed[0], 0);
        dup2(result[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(feed[0]);
        close(feed[1]);
        close(result[0]);
        close(result[1]);
        execl(KELVORA_BINARY, "kelvora", "-", "-", "-q", "-s", kExample.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    close(feed[1]);
    close(result[1]);

    // The header first (up to the data chunk), then the samples as they come.
    std::string header;
    char byte;
    while (header.size() < 4096 && read(result[0], &byte, 1) == 1) {
        header += byte;
        if (header.size() >= 8 && header.compare(header.size() - 8, 4, "data") == 0) break;
    }
    ASSERT_GE(header.size(), 8u);
    ASSERT_EQ(header.compare(header.size() - 8, 4, "data"), 0);
    std::vector<float> buffer(1 << 16);
    uint64_t bytes = 0, bad = 0;
    size_t leftover = 0;
    std::vector<size_t> resident;  // one reading per minute of audio
    const uint64_t bytes_per_minute = 60ull * kRate * 2 * 4;
    uint64_t next_reading = bytes_per_minute;
    for (;;) {
        const ssize_t got = read(result[0], reinterpret_cast<char*>(buffer.data()) + leftover,
                                 buffer.size() * 4 - leftover);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const size_t have = leftover + static_cast<size_t>(got);
        for (size_t i = 0; i < have / 4; ++i) bad += std::isfinite(buffer[i]) ? 0 : 1;
        leftover = have % 4;
        if (leftover) std::memmove(buffer.data(), reinterpret_cast<char*>(buffer.data()) + have - leftover, leftover);
        bytes += have - leftover;
        if (bytes >= next_reading) {
            resident.push_back(resident_kib(program));
            next_reading += bytes_per_minute;
        }
    }
    close(result[0]);
    int status = 0;
    waitpid(program, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    waitpid(maker, &status, 0);

    EXPECT_EQ(bytes, static_cast<uint64_t>(kSeconds) * kRate * 2 * 4);
    EXPECT_EQ(bad, 0u);
    // Memory flat: after the first five minutes (every block size and set-up
    // has been met) resident memory grows by less than 4 MiB to the end.
    ASSERT_GT(resident.size(), 10u);
    const size_t early = resident[4];
    const size_t peak = *std::max_element(resident.begin() + 5, resident.end());
    EXPECT_LT(peak, early + 4096) << "VmRSS " << early << " KiB after 5 minutes, up to " << peak << " KiB";
}

}  // namespace

// ---------------------------------------------------------------------------
// The AGC: it rides at its page's speeds, holds in pauses, leaves steady
// tones unmodulated, and BS.412 keeps a mono programme mono.

namespace {

// The example's AGC section ("[Pre Compressor]") on its own: the AGC with the
// example's drive, target, speeds and gate, nothing else switched on.
std::string example_agc_only() {
    const std::string text = kvtest::read_file(kExample);
    const size_t at = text.find("[Pre Compressor]");
    if (at == std::string::npos) return "";
    const size_t end = text.find("\n[", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// RMS in dB of channel 0 over [from, from + seconds).
double rms_db(const Wav& w, double from, double seconds) {
    const size_t a = static_cast<size_t>(from * w.rate), n = static_cast<size_t>(seconds * w.rate);
    double e = 0.0;
    for (size_t i = a; i < a + n && i < w.frames(); ++i) e += w.samples[i * w.channels] * w.samples[i * w.channels];
    return 10.0 * std::log10(e / static_cast<double>(n) + 1e-30);
}

// The strongest spectral line within 200 Hz of a steady tone f0 in channel 0,
// relative to the tone, in dBc, from FFTW of a 4-term Blackman-Harris-windowed
// stretch (side lobes below -92 dB) of `seconds` starting `skip` seconds in.
// The tone's own lobe (+-3 Hz), its harmonics (+-3 Hz) and DC are left out:
// what remains are modulation sidebands and noise.
double worst_sideband_dbc(const Wav& w, double f0, double skip, double seconds) {
    const size_t start = static_cast<size_t>(skip * w.rate);
    const int n = static_cast<int>(seconds * w.rate);
    if (w.frames() < start + static_cast<size_t>(n)) return NAN;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        const double p = 2.0 * M_PI * i / (n - 1);
        const double win = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        x[i] = static_cast<float>(win * w.samples[(start + i) * w.channels]);
    }
    std::vector<fftwf_complex> spectrum(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, x.data(), spectrum.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    double tone = 0.0, tone_peak = 0.0, worst = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
        const double f = k * static_cast<double>(w.rate) / n;
        const double power = double(spectrum[k][0]) * spectrum[k][0] + double(spectrum[k][1]) * spectrum[k][1];
        if (std::fabs(f - f0) < 3.0) {
            tone += power;
            tone_peak = std::max(tone_peak, power);
            continue;
        }
        const double harmonic = std::round(f / f0);
        if (f < 2.0 || std::fabs(f - f0) > 200.0 || (harmonic >= 1.0 && std::fabs(f - harmonic * f0) < 3.0)) continue;
        worst = std::max(worst, power);
    }
    // A line's power is spread over the window's lobe as the tone's is.
    return 10.0 * std::log10((worst * tone / std::max(tone_peak, 1e-30) + 1e-30) / (tone + 1e-30));
}

}  // namespace

// Steady tones of 40, 80 and 1,000 Hz at -20 dBFS through the example's AGC
// alone at 32, 44.1 and 48 kHz: once the AGC has settled its gain carries no
// block-rate ripple and does not beat with the tone, so no sideband comes
// within 60 dB of the tone, at every AGC block size (the page's start, 1,024,
// is the example's). The same holds through the example without its
// multiband compressor (the AGC brings the low tones up into BS.412's LF
// limiter, whose bass-weighted copy of the block must add up to the weighted
// programme when the blocks are joined) and through the whole example, whose
// ten-band compressor splits its lowest bands on the stream (split block by
// block, a 40 Hz tone's spectrum reaches across the lowest crossover, and with
// two gains there the blocks would not add up to a steady tone) and locks
// bands 1 and 2.
TEST_F(ChainEndToEnd, SteadyTonesGetNoGainSidebands) {
    std::string example = kvtest::read_file(kExample);
    const std::string no_multiband = dir.file("no_multiband.kvs");
    {
        std::string text = example;
        const std::string multiband_on = "[Multiband Compressor]\nEnabled=1\n";
        const size_t at = text.find(multiband_on);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, multiband_on.size(), "[Multiband Compressor]\nEnabled=0\n");
        ASSERT_TRUE(static_cast<bool>(std::ofstream(no_multiband) << text << "\n" << kOneThread));
    }
    struct Row {
        std::string settings;
        std::vector<double> tones;
    };
    std::vector<Row> rows = {{no_multiband, {40.0, 80.0}}};
    for (const char* block : {"512", "1024", "2048", "Follow latency"}) {
        const std::string choice = std::string("[Pre Compressor]\nAGC block size=") + block + "\n";
        const std::string name = std::string(block) == "Follow latency" ? "follow" : block;
        const std::string agc = dir.file("agc_" + name + ".kvs"), whole = dir.file("example_" + name + ".kvs");
        ASSERT_TRUE(static_cast<bool>(std::ofstream(agc) << example_agc_only() << choice << kOneThread));
        ASSERT_TRUE(static_cast<bool>(std::ofstream(whole) << example << "\n" << choice << kOneThread));
        rows.push_back({agc, {40.0, 80.0, 1000.0}});
        rows.push_back({whole, {40.0, 80.0, 1000.0}});
    }
    for (int rate : {32000, 44100, 48000}) {
        // Each tone's file once per rate; every row takes it.
        for (double f0 : {40.0, 80.0, 1000.0}) {
            ASSERT_TRUE(shell("sox -R -n -r " + std::to_string(rate) + " -c 2 -e floating-point -b 32 " +
                              quoted(dir.file("tone_" + std::to_string(int(f0)) + ".wav")) + " synth 8 sine " +
                              std::to_string(f0) + " vol 0.1"));
        }
        for (const Row& row : rows) {
            for (double f0 : row.tones) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(f0) + " Hz tone, " + row.settings);
                const std::string in = dir.file("tone_" + std::to_string(int(f0)) + ".wav"),
                                  out = dir.file("tone_out.wav");
                const auto r = run_kelvora({in, out, "-q", "-s", row.settings});
                ASSERT_EQ(r.status, 0) << r.err;
                // Every choice is taken as written.
                EXPECT_EQ(r.err.find("not applied"), std::string::npos) << r.err;
                const Wav y = read_wav(out);
                ASSERT_TRUE(y.ok);
                EXPECT_LE(worst_sideband_dbc(y, f0, 4.0, 4.0), -60.0);
            }
        }
    }
}

// A dual-mono programme (pink noise under a 3 Hz swell, the same samples on
// both channels) stays mono through BS.412 alone, the AGC alone and the whole
// example: |L - R| of at most 2 LSB of the 16-bit output.
TEST_F(ChainEndToEnd, DualMonoProgrammeStaysMono) {
    const std::string m = dir.file("m.wav"), in = dir.file("mono2.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -b 16 -c 1 " + quoted(m) + " synth 8 pinknoise vol 0.5 tremolo 3 90"));
    ASSERT_TRUE(shell("sox -R " + quoted(m) + " -c 2 " + quoted(in) + " remix 1 1"));
    const std::string bs412 = dir.file("bs412.kvs"), agc = dir.file("agc.kvs");
    ASSERT_TRUE(static_cast<bool>(std::ofstream(bs412) << "[BS412]\nEnabled=1\n" << kOneThread));
    ASSERT_TRUE(static_cast<bool>(std::ofstream(agc) << example_agc_only() << kOneThread));
    for (const std::string& settings : {bs412, agc, example_file()}) {
        SCOPED_TRACE(settings);
        const std::string out = dir.file("mono_out.wav");
        const auto r = run_kelvora({in, out, "-q", "-s", settings});
        ASSERT_EQ(r.status, 0) << r.err;
        const Wav y = read_wav(out);
        ASSERT_TRUE(y.ok && y.channels == 2 && y.bits == 16);
        double worst = 0.0;
        for (size_t i = 0; i < y.frames(); ++i) worst = std::max(worst, std::fabs(y.samples[2 * i] - y.samples[2 * i + 1]));
        EXPECT_LE(worst * 32768.0, 2.0);
    }
}

// The example's AGC on pink noise that drops by 20 dB: the output drops with
// it and the gain comes back over seconds, not within the first blocks; and
// after the music the hiss of a pause (-60 dB) is not lifted: below the
// gating level the gain holds.
TEST_F(ChainEndToEnd, ExampleAgcRidesOverSecondsAndHoldsInPauses) {
    const std::string agc = dir.file("agc.kvs");
    ASSERT_TRUE(static_cast<bool>(std::ofstream(agc) << example_agc_only() << kOneThread));
    const std::string in = dir.file("step.wav"), out = dir.file("step_out.wav");
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -e floating-point -b 32 " + quoted(in) +
                      " synth 4 pinknoise vol 0.3 : synth 3 pinknoise vol 0.03 : synth 4 pinknoise vol 0.0003"));
    const auto r = run_kelvora({in, out, "-q", "-s", agc});
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav y = read_wav(out);
    ASSERT_TRUE(y.ok);
    const double loud = rms_db(y, 3.0, 1.0);
    EXPECT_LT(rms_db(y, 4.05, 0.05), loud - 15.0) << "50 ms after the drop";
    EXPECT_LT(rms_db(y, 5.0, 0.1), loud - 10.0) << "1 s after the drop";
    // The pause: 0.2 s in and 3.5 s in, the same level within 3 dB.
    const double hiss = rms_db(y, 7.2, 0.2);
    EXPECT_LT(rms_db(y, 10.5, 0.2), hiss + 3.0);
}

}  // namespace chain_end_to_end_test
