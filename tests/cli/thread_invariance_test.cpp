// The number of processing threads ("CPU threads", 1 to 7) must not change a
// single output sample. Each row runs the real program at 1, 2, 3, 4 and 7
// threads on a short 32-bit float programme and compares the outputs byte for
// byte: the declipper on hard-clipped noise, the example settings file, the
// delossifier's hole filler (whose calibration spans the first 65 blocks) with
// the Absolute Highs that follow its cut-off, a file that switches on every
// stage of the chain, and the example with the final clipper's two-channel
// road (composite clipping on the stereo output path), and two FM factory
// presets on a programme with hot low mids.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "settings/builtin_presets.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace thread_invariance_test {

using clitest::run_kelvora;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

using kvtest::write_file;

// Pinkish noise (three one-pole sections over white noise), about 0.25 RMS.
std::vector<float> pink(int frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> x(frames);
    kvtest::PinkFilter pink;
    for (int i = 0; i < frames; ++i) {
        const float w = white(rng);
        const float p = pink(w);
        x[i] = 0.25f * p;
    }
    return x;
}

// Loud noise cut off flat at +-0.5: long clipped runs in every block.
std::vector<float> clipped_noise(int frames) {
    std::vector<float> l = pink(frames, 3), r = pink(frames, 4);
    for (auto* ch : {&l, &r})
        for (float& v : *ch) v = std::clamp(v * 4.0f, -0.5f, 0.5f);
    return kvtest::interleave(l, r);
}

// Speech-like: noise under a syllable-rate envelope with short pauses, a low
// tone and a treble tone, and the right channel a little late.
std::vector<float> programme(int frames) {
    const std::vector<float> n = pink(frames, 7);
    std::vector<float> l(frames), r(frames);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double syllable = std::pow(std::sin(kPi * 4.0 * t), 2.0);
        const double env = std::fmod(t, 0.8) < 0.65 ? 0.1 + 1.4 * syllable : 0.02;
        const double tones = 0.05 * std::sin(2 * kPi * 80.0 * t) + 0.02 * std::sin(2 * kPi * 6000.0 * t);
        l[i] = static_cast<float>(env * n[i] + tones);
    }
    for (int i = 0; i < frames; ++i) r[i] = i >= 9 ? l[i - 9] : 0.0f;
    return kvtest::interleave(l, r);
}

// Hot low mids: two square-like tones near 350 Hz that swell four times a
// second over a soft bass note and a little pink noise.
std::vector<float> hot_mids(int frames) {
    const std::vector<float> nl = pink(frames, 11), nr = pink(frames, 12);
    auto square = [](double f, double t) {
        return std::sin(2 * kPi * f * t) + std::sin(6 * kPi * f * t) / 3 + std::sin(10 * kPi * f * t) / 5;
    };
    std::vector<float> l(frames), r(frames);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = 0.5 + 0.5 * std::sin(2 * kPi * 4.0 * t);
        const double tones = 0.35 * swell * (square(330.0, t) + square(370.0, t));
        const double bass = 0.1 * std::sin(2 * kPi * 55.0 * t);
        l[i] = static_cast<float>(std::clamp(tones + bass + 0.1 * nl[i], -1.0, 1.0));
        r[i] = static_cast<float>(std::clamp(0.8 * tones + bass + 0.1 * nr[i], -1.0, 1.0));
    }
    return kvtest::interleave(l, r);
}

std::string example_settings() { return kvtest::read_file(EXAMPLE_SETTINGS); }

// The text of the factory preset `name` (its file's name).
std::string factory_preset(const char* name) {
    const char* data = nullptr;
    size_t size = 0;
    EXPECT_TRUE(builtin_preset_text_of(builtin_preset_number(name), &data, &size)) << name;
    return data ? std::string(data, size) : std::string();
}

// Every stage's switch, with the drive and options that make the stages work.
const char kEveryStage[] =
    "[Pre Compressor]\nEnabled=1\nDrive=32\nPre-AGC Enabled=1\n"
    "[Post Agc Compressor]\nEnabled=1\n"
    "[Multiband Compressor]\nEnabled=1\n[Multiband Compressor 3]\nEnabled=1\n[Multiband Compressor 5]\nEnabled=1\n"
    "[Final Limiter]\nEnabled=1\nPre-limiter enabled=1\n"
    "[Equalizer]\nEnabled=1\n[Bass Boost]\nEnabled=1\n[Bass Clipper]\nEnabled=1\n"
    "[True Bass]\nEnabled=1\nEnabled 1=1\nSub Bass Boost Enabled=1\n"
    "[Highs Exciter]\nHighs Exciter On=1\n[Brightness]\nBrilliance On=1\n[Absolute Highs]\nHighs On=1\n"
    "[Bass Exciter]\nBass Exciter On=1\n"
    "[Stereo]\nStereo Image Enabled=1\nStereo Boost Enabled=1\nStereo L-R effects enabled=1\n"
    "[Declipper]\nEnabled=1\n[Dequantizer]\nEnabled=1\n[Delossifier]\nEnabled=1\n[PNR]\nEnabled=1\n"
    "[FM Hiss]\nEnabled=1\n[Noise Gate]\nEnabled=1\n[Phase Rotator]\nEnabled=1\n[Phase Equalizer]\nEnabled=1\n"
    "[Natural Dynamics 2]\nEnabled=1\n[Low Level Boost]\nEnabled=1\n"
    "[Singleband Compressor]\nEnabled=1\n[Singleband Compressor 2]\nEnabled=1\n[Spectrum Correction]\nEnabled=1\n"
    "[Stereo Delay]\nEnabled=1\n[Stereo L-R Reverb]\nEnabled=1\nStereo Reverb Enabled=1\n"
    "[Bassbraskizer]\nEnabled=1\n[Speech Detection]\nEnabled=1\n"
    "[Common]\nHard limit output=1\nOversample limiters=1\n[BS412]\nEnabled=1\n"
    "[FM Transmitter]\nEnabled=1\nFM lowpass enabled=1\nPre-emphasize=1\n";

// Keeps the calling thread (and the programs it starts) on the first `count`
// processors it may run on.
void limit_processors(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    cpu_set_t kept;
    CPU_ZERO(&kept);
    for (int cpu = 0, left = count; cpu < CPU_SETSIZE && left > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &kept);
        --left;
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof kept, &kept), 0);
}

struct Row {
    const char* what;
    std::vector<float> (*input)(int frames);
    int seconds;
    std::string settings;
};

TEST(ThreadInvariance, OneTwoFourAndSevenThreadsGiveByteEqualOutput) {
    const Row rows[] = {
        {"declipper on clipped noise", clipped_noise, 2, "[Declipper]\nEnabled=1\n"},
        {"example settings", programme, 2, example_settings()},
        {"hole filler and Absolute Highs", programme, 4, "[Delossifier]\nEnabled=1\n[Absolute Highs]\nHighs On=1\n"},
        {"every stage on", programme, 2, kEveryStage},
        // The stand-alone band engines, which the processing threads share:
        // the envelope types of the post-AGC and wideband compressors, then
        // their band-gain types, each with the low-level boost.
        {"stand-alone envelope engines", programme, 2,
         "[Low Level Boost]\nEnabled=1\n[Post Agc Compressor]\nEnabled=1\nCompressor Type=Old\n"
         "[Singleband Compressor 2]\nEnabled=1\nCompressor Type=Old\n"},
        {"stand-alone band-gain engines", programme, 2,
         "[Low Level Boost]\nEnabled=1\n[Post Agc Compressor]\nEnabled=1\nCompressor Type=New\n"
         "[Singleband Compressor 2]\nEnabled=1\nCompressor Type=New\n"},
        {"two-channel final clipper", programme, 2,
         example_settings() + "\n[Common]\nExtra loudness - Enabled=1\n[BS412]\nUse composite clipping=1\n"},
        {"two-channel final clipper with the stereo encoder and the RF mask", programme, 2,
         example_settings() + "\n[Common]\nExtra loudness - Enabled=1\nExtra loudness - Vardekmask enabled=1\n"
                              "[BS412]\nUse composite clipping=1\n[FM Transmitter]\nStereo encoder enabled=1\n"},
        {"Advanced Clipper run as a limiter (the context's own clip stage)", programme, 2,
         "[Common]\nExtra loudness - Enabled=1\nExtra loudness=3\nExtra loudness - Run as limiter=1\n"
         "Extra loudness - Limit instead - Legacy mode=0\n"},
        {"difference limiter and RF-mask pre-gain", programme, 2,
         example_settings() + "\n[Common]\nExtra loudness - Enabled=1\nExtra loudness - Vardekmask enabled=1\n"
                              "Extra loudness - Vardekmask enabled even if not using composite clipping=1\n"
                              "[FM Transmitter]\nStereo encoder enabled=1\n"},
        // Factory presets whose ten-band limiter clips the band that joins
        // its stream split to its block split.
        {"FM pop preset on hot low mids", hot_mids, 3, factory_preset("00101_FM_Pop_Contemporary_Europe.kvs")},
        {"FM news preset on hot low mids", hot_mids, 3, factory_preset("00106_FM_News_Talk_Europe.kvs")},
    };
    // Threads, and the processors the run may use (0: all of the test's).
    // On fewer processors than threads the channel threads' shares of a block
    // run on its processing thread.
    struct Threads {
        int threads;
        int processors;
    };
    const Threads threads[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {7, 0}, {4, 2}, {7, 1}};
    kvtest::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string in = dir.file("in.wav");
        const std::vector<float> input = row.input(row.seconds * kRate);
        write_file(in, kvtest::float_wav(input, kRate));
        std::vector<std::vector<float>> out(std::size(threads));
        std::vector<std::future<void>> runs;
        for (size_t k = 0; k < std::size(threads); ++k) {
            runs.push_back(std::async(std::launch::async, [&, k] {
                const std::string n = std::to_string(threads[k].threads);
                const std::string name = n + "_" + std::to_string(threads[k].processors);
                const std::string settings = dir.file("t" + name + ".kvs");
                const std::string wav = dir.file("out" + name + ".wav");
                write_file(settings, row.settings + "\n[Kelvora Configuration]\nCPU threads=" + n + "\n");
                // The program inherits the affinity of the thread that starts it.
                if (threads[k].processors > 0) limit_processors(threads[k].processors);
                const auto r = run_kelvora({"-q", "-s", settings, in, wav});
                if (r.status != 0) ADD_FAILURE() << n << " threads: " << r.err;
                out[k] = kvtest::float_wav_samples(kvtest::read_file(wav));
            }));
        }
        for (auto& r : runs) r.get();
        ASSERT_EQ(out[0].size(), input.size());
        double moved = 0.0;
        for (size_t i = 0; i < input.size(); ++i) moved = std::max(moved, double(std::fabs(out[0][i] - input[i])));
        EXPECT_GT(moved, 1e-3) << "the settings change the programme";
        for (size_t k = 1; k < std::size(threads); ++k) {
            ASSERT_EQ(out[k].size(), out[0].size()) << threads[k].threads << " threads";
            size_t differing = 0;
            double largest = 0.0;
            for (size_t i = 0; i < out[0].size(); ++i) {
                if (out[k][i] != out[0][i]) ++differing;
                largest = std::max(largest, double(std::fabs(out[k][i] - out[0][i])));
            }
            EXPECT_EQ(differing, 0u) << threads[k].threads << " threads on " << threads[k].processors
                                     << " processors (0: all) against 1: largest difference " << largest;
        }
    }
}

}  // namespace

}  // namespace thread_invariance_test
