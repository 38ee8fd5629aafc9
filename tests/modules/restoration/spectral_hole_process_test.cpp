// SpectralHole block process, channel kernel and self-calibration: the
// calibration's life cycle, the channel split, difference output, the
// generation bounds, robustness, the ordering of the shared history under
// several processing threads, and end-to-end behaviour on low-passed and
// codec-coded programme measured with FFTW.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"
#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "support/test_support.h"
#include "support/spectral_hole_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_hole_process_test {

namespace {

// The distance in floats between the channels of a buffer: sample i of channel c is at kArea * c +
// i, whatever the block length.
constexpr int32_t kArea = SpectralHole::kChannelArea;

// Ties the FFT setups to an object's lifetime. Here a single one serves every test, through
// fft_table().
struct FftTable {
    FftTable() { fft_setups_acquire(); }
    ~FftTable() { fft_setups_release(); }
};

// Streamed into failure messages as a number: 0 highs, 1 filler, 2 bass.
enum Kind { kHighs, kFiller, kBass };

// The highs kind is the one with neither flag set. The flags come before SetDefaults, whose values
// depend on them.
SpectralHoleSettings make_settings(Kind k) {
    SpectralHoleSettings s{};
    s.filler_mode = k == kFiller;
    s.bass_mode = k == kBass;
    s.SetDefaults();
    return s;
}

// One module with its history, pool and block framing.
struct Rig {
    // `memory_byte` >= 0: the module is built on memory filled with that byte.
    Rig(Kind kind, int32_t log2n, float fs, int32_t overlap, SpectrumHistory* shared = nullptr,
        int memory_byte = -1)
        : settings(make_settings(kind)) {
        // A rig without a shared history makes its own, except for the bass kind, which runs with
        // a null history. A shared one stays the caller's and has to outlive the rig.
        if (shared == nullptr && kind != kBass) {
            own_history.reset(new SpectrumHistory());
            shared = own_history.get();
        }
        const int32_t instance = kind == kFiller ? 75 : kind == kBass ? 120 : 70;
        if (memory_byte >= 0) {
            module.reset(kvtest::new_on_used_memory<SpectralHole>(static_cast<unsigned char>(memory_byte), instance,
                                                                  shared));
        } else {
            module.reset(new SpectralHole(instance, shared));
        }
        // The logarithm and the length are stored separately, so a test that changes one must
        // change the other as well, as the block length case does.
        format.log2_size = log2n;
        format.length = 1 << log2n;
        format.overlap = overlap;
        format.rate = fs;
        // Both buffers always have room for two channels, so a rig can switch between mono and
        // stereo blocks.
        in.assign(2 * kArea, 0.0f);
        out.assign(2 * kArea, 0.0f);
    }
    int32_t n() const { return format.length; }
    // One block: `in` processed in place in `out`, with the rig's settings
    // as they are now; with `hand_off` the block takes its turn at stage 9
    // as thread `thread_index`. False when the module refused the framing.
    bool Run(int32_t channels, ChannelJobs* jobs = nullptr, uint8_t diff = 0, StageHandOff* hand_off = nullptr,
             int32_t thread_index = -1) {
        // The announced framing names two channels even for a mono block; the actual number goes
        // only to the StereoBlock. Mono and stereo blocks of a rig therefore share one framing.
        BlockSpec spec;
        spec.rate = format.rate;
        spec.log2_size = format.log2_size;
        spec.length = format.length;
        spec.overlap = format.overlap;
        spec.channels = 2;
        ModuleServices services;
        services.pool = pool.pool;
        services.jobs = jobs;
        if (hand_off != nullptr) services.turn = {hand_off, thread_index, 9};
        // The framing is settled first, then the parameters, then the block. On a refusal the
        // function returns before `out` is touched, so it still holds the previous block.
        if (!module->PrepareFor(spec, services)) return false;
        SpectralHoleParams params;
        params.record = settings;
        params.reference_rate = format.rate;
        params.difference = diff;
        module->SetParams(params);
        // The module works in place, so the copy keeps `in` as the reference for comparisons. The
        // vectors have equal sizes, so the assignment reuses the memory, which the allocation test
        // relies on.
        out = in;
        StereoBlock block(out.data(), channels, format.length, toggle, &services);
        module->Process(block);
        // The block's order value is carried into the next block, so consecutive calls continue
        // one stream.
        toggle = block.order();
        return true;
    }
    SpectralHoleSettings settings;
    // Declared before the module so that it is destroyed after it.
    std::unique_ptr<SpectrumHistory> own_history;
    std::unique_ptr<SpectralHole> module;
    kvtest::PoolHolder pool;
    BlockFormat format;
    std::vector<float> in, out;
    uint8_t toggle = 0;
};

// Programme: uniform noise plus three tones, at the sample scale of +-32768.
void fill_programme(std::vector<float>& x, int32_t channels, int32_t n, uint32_t seed, float fs) {
    for (int32_t c = 0; c < channels; c++) {
        uint32_t r = seed + 977u * c;
        for (int32_t i = 0; i < n; i++) {
            // Unsigned arithmetic wraps by definition, so a seed gives the same noise on every
            // platform.
            r = r * 1103515245u + 12345u;
            // Sixteen bits of the generator are mapped to -1 up to just below 1 and scaled to
            // 3,000. With the tones of 4,000, 2,000 and 1,500 the sum stays within 10,500, well
            // inside the sample scale.
            const float noise = (static_cast<float>((r >> 9) & 0xFFFF) / 32768.0f - 1.0f) * 3000.0f;
            // Time starts at 0 in every call, so successive blocks differ in their noise while the
            // tones begin at the same phase. The channel number shifts the 1,330 Hz tone by a
            // radian, so the channels are not copies of each other.
            const float t = static_cast<float>(i) / fs;
            x[kArea * c + i] = noise + 4000.0f * std::sin(2.0f * float(M_PI) * 440.0f * t) +
                               2000.0f * std::sin(2.0f * float(M_PI) * 1330.0f * t + c) +
                               1500.0f * std::sin(2.0f * float(M_PI) * 3100.0f * t);
        }
    }
}

// Looks only at the first n samples of each channel area and ignores what lies behind them.
bool all_finite(const std::vector<float>& x, int32_t channels, int32_t n) {
    for (int32_t c = 0; c < channels; c++)
        for (int32_t i = 0; i < n; i++)
            if (!std::isfinite(x[kArea * c + i])) return false;
    return true;
}

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns an empty vector when the file cannot be opened. Samples are scaled from +-1 to the
// +-32,768 the module works at.
std::vector<float> read_raw_f32(const std::string& path) {
    std::vector<float> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    float buf[4096];
    size_t got;
    while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + got);
    std::fclose(f);
    for (float& x : v) x *= 32768.0f;
    return v;
}

// Power spectrum accumulator (Hann frames of n, FFTW).
struct PowerMeter {
    // The buffers are allocated before the plan, which is bound to their addresses. The object
    // owns all three, and a copy would free them twice, so meters stay where they are made.
    explicit PowerMeter(int n_in) : n(n_in), acc(n_in / 2 + 1, 0.0) {
        buf = fftwf_alloc_real(n);
        bins = fftwf_alloc_complex(n / 2 + 1);
        plan = fftwf_plan_dft_r2c_1d(n, buf, bins, FFTW_ESTIMATE);
    }
    ~PowerMeter() {
        fftwf_destroy_plan(plan);
        fftwf_free(buf);
        fftwf_free(bins);
    }
    // Reads n samples from the pointer without a check, so the caller guarantees a full frame.
    // Each call adds to the sums, and two meters are comparable only after the same number of
    // frames.
    void Add(const float* x) {
        for (int i = 0; i < n; i++) buf[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / n));
        fftwf_execute(plan);
        for (int k = 0; k <= n / 2; k++) acc[k] += double(bins[k][0]) * bins[k][0] + double(bins[k][1]) * bins[k][1];
    }
    double Band(float f0, float f1, float fs) const {
        double s = 0.0;
        // Both edge bins are included, and the upper one is limited to the last bin of the
        // transform. With n = 4,096 at 44.1 kHz, 1,000 Hz becomes bin 92 (92.9 truncated).
        for (int k = int(f0 * n / fs); k <= std::min(int(f1 * n / fs), n / 2); k++) s += acc[k];
        return s;
    }
    int n;
    std::vector<double> acc;
    float* buf;
    fftwf_complex* bins;
    fftwf_plan plan;
};

// Acquired when the first test of the fixture starts and kept until the program ends, so the tests
// need no FftTable of their own.
FftTable& fft_table() {
    static FftTable table;
    return table;
}

class SpectralHoleProcess : public ::testing::Test {
protected:
    void SetUp() override { fft_table(); }
};

}  // namespace

// ---- Calibration life cycle ----

TEST_F(SpectralHoleProcess, CollectImmediatelyCalibratesInTheFirstCall) {
    for (Kind k : {kHighs, kFiller, kBass}) {
        Rig rig(k, 11, 48000.0f, 512);
        fill_programme(rig.in, 2, rig.n(), 5, 48000.0f);
        ASSERT_TRUE(rig.Run(2));
        // The settings are the untouched defaults: one stereo block is enough to reach -1, the
        // state of a finished calibration.
        EXPECT_EQ(inside(rig.module).calibration_state, -1) << k;
        // Each correction stays within twice the unsmoothed ratio of its bin
        // (stored halved: at most the ratio, kept in place of acc_out).
        for (int32_t b = 0; b <= rig.module->framing().half; b++) {
            // Corrections are stored with a stride of two, the accumulators with one entry per
            // bin, hence 2 * b against b. The small factor and offset leave room for rounding and
            // for bins whose ratio is 0.
            EXPECT_LE(inside(rig.module).correction_out[2 * b], inside(rig.module).acc_out[b] * 1.0001f + 1e-6f) << k << " " << b;
            EXPECT_TRUE(std::isfinite(inside(rig.module).correction_out[2 * b]));
            EXPECT_GE(inside(rig.module).correction_out[2 * b], 0.0f);
        }
        EXPECT_TRUE(all_finite(rig.out, 2, rig.n()));
    }
}

TEST_F(SpectralHoleProcess, WithoutCollectingTheAudioPassesUnchangedUntilCalibrated) {
    struct Case {
        int32_t channels, blocks;
    } cases[] = {{2, 65}, {1, 129}};
    // The two block counts show that the calibration counts channels, not blocks. It ends once
    // more than 128 have been gathered: 65 stereo blocks give 130, while mono needs 129 blocks.
    for (const Case& c : cases) {
        Rig rig(kHighs, 10, 44100.0f, 256);
        rig.settings.collect_immediately = 0;
        fill_programme(rig.in, c.channels, rig.n(), 9, 44100.0f);
        for (int32_t b = 0; b < c.blocks; b++) {
            // Checked before each block, so finishing one block early fails too. The block that
            // completes the calibration still has to come out bit for bit unchanged.
            ASSERT_NE(inside(rig.module).calibration_state, -1) << b;
            std::fill(rig.out.begin(), rig.out.end(), 7.0f);
            rig.Run(c.channels);
            for (int32_t ch = 0; ch < c.channels; ch++)
                ASSERT_EQ(0, std::memcmp(&rig.in[kArea * ch], &rig.out[kArea * ch], sizeof(float) * rig.n()))
                    << "block " << b;
        }
        EXPECT_EQ(inside(rig.module).calibration_state, -1);
        rig.Run(c.channels);  // now processed
        bool changed = false;
        // Only channel 0 is compared, which serves the mono and the stereo case alike.
        for (int32_t i = 0; i < rig.n(); i++) changed = changed || rig.out[i] != rig.in[i];
        EXPECT_TRUE(changed);
    }
}

TEST_F(SpectralHoleProcess, GeometryAndShapeChangesRestartTheCalibrationVolumeDoesNot) {
    struct Case {
        const char* what;
        bool restarts;
        void (*change)(Rig&);
    } cases[] = {
        {"volume", false, [](Rig& r) { r.settings.volume = 0.5f; }},
        {"shape_width", true, [](Rig& r) { r.settings.shape_width = 24; }},
        {"shape_distance", true, [](Rig& r) { r.settings.shape_distance = 0.3f; }},
        {"block length", true, [](Rig& r) { r.format.log2_size = 10; r.format.length = 1024; }},
        {"overlap", true, [](Rig& r) { r.format.overlap = 256; }},
    };
    for (const Case& c : cases) {
        Rig rig(kHighs, 11, 48000.0f, 512);
        fill_programme(rig.in, 2, 2048, 3, 48000.0f);
        rig.Run(2);
        ASSERT_EQ(inside(rig.module).calibration_state, -1);
        // Collecting at once is turned off after the first calibration; otherwise a restarted one
        // would finish within the next call and read -1 again. As it is, a restart shows as 2, one
        // count for each channel of the block.
        rig.settings.collect_immediately = 0;
        c.change(rig);
        rig.Run(2);
        EXPECT_EQ(inside(rig.module).calibration_state, c.restarts ? 2 : -1) << c.what;
    }
}

// ---- Block process ----

TEST_F(SpectralHoleProcess, ShortBlocksBuildNoFrameTablesAndWriteOneHistoryRow) {
    // Covers blocks of 512 and 1,024 samples, with a quarter of the length as overlap.
    for (int32_t log2n : {9, 10}) {
        Rig rig(kFiller, log2n, 44100.0f, 1 << (log2n - 2));
        fill_programme(rig.in, 2, rig.n(), 1, 44100.0f);
        rig.Run(2);
        EXPECT_EQ(inside(rig.module).frame_count, 0);
        EXPECT_EQ(inside(rig.module).history_step, 1);
        const int32_t r0 = rig.own_history->ring_index;
        rig.Run(2);
        // A stereo block moves the ring on by one entry, not one per channel. The modulo covers
        // the step from the last entry back to 0.
        EXPECT_EQ(rig.own_history->ring_index, (r0 + 1) % SpectrumHistory::kEntries);
    }
}

TEST_F(SpectralHoleProcess, OnlyTwoChannelBlocksPostAJobAndThreadedRunsMatchSingleThreaded) {
    for (Kind k : {kHighs, kFiller, kBass}) {
        Rig threaded(k, 12, 48000.0f, 1024), single(k, 12, 48000.0f, 1024);
        kvtest::ThreadJobs jobs;
        fill_programme(threaded.in, 2, 4096, 11, 48000.0f);
        single.in = threaded.in;
        // The mono block comes first because the job list only grows: after a stereo block it
        // could no longer show that mono posts nothing.
        threaded.Run(1, &jobs);  // mono block: no job
        single.Run(1, nullptr);
        EXPECT_TRUE(jobs.codes.empty()) << k;
        for (int32_t b = 0; b < 4; b++) {
            fill_programme(threaded.in, 2, 4096, 100 + b, 48000.0f);
            single.in = threaded.in;
            threaded.Run(2, &jobs);
            single.Run(2, nullptr);
            // Compared as bytes, without a tolerance: giving a channel to another thread may not
            // change even a rounding.
            for (int32_t c = 0; c < 2; c++)
                ASSERT_EQ(0, std::memcmp(&threaded.out[kArea * c], &single.out[kArea * c], sizeof(float) * 4096))
                    << "kind " << k << " block " << b << " channel " << c;
            EXPECT_EQ(threaded.module->DetectedCutoff(), single.module->DetectedCutoff());
        }
        ASSERT_FALSE(jobs.codes.empty());
        // A job carries the instance number of the module that posted it.
        for (int32_t code : jobs.codes) EXPECT_EQ(code, inside(threaded.module).instance_number);
    }
}

// The constructor clears its zero tables without writing their pages: built
// on memory full of other bytes they still read zero, and such a module
// processes bit for bit as one built on cleared memory.
TEST_F(SpectralHoleProcess, ModuleBuiltOnUsedMemoryIsClearAndProcessesAsOnClearedMemory) {
    for (Kind k : {kHighs, kFiller, kBass}) {
        // The two modules differ only in the byte their memory held before construction, 0x5A
        // against 0. Any field the constructor left unset would therefore start out different.
        Rig used(k, 12, 48000.0f, 1024, nullptr, 0x5A), cleared(k, 12, 48000.0f, 1024, nullptr, 0);
        const SpectralHole& m = *used.module;
        const auto all_zero = [](const auto& table) { return kvtest::all_zero_bytes(table); };
        // Has to be read before the first block, since processing fills these tables.
        EXPECT_TRUE(all_zero(inside(m).correction_out) && all_zero(inside(m).correction_extra)) << k;
        EXPECT_TRUE(all_zero(inside(m).acc_in) && all_zero(inside(m).acc_out) && all_zero(inside(m).acc_extra)) << k;
        EXPECT_TRUE(all_zero(inside(m).noise_tilt) && all_zero(inside(m).unit_window)) << k;
        EXPECT_TRUE(all_zero(inside(m).band_weight_inv) && all_zero(inside(m).third_weight_inv)) << k;
        // Six blocks with changing content, so that a difference hidden in carried state has time
        // to reach the output.
        for (int32_t b = 0; b < 6; b++) {
            fill_programme(used.in, 2, 4096, 300 + b, 48000.0f);
            cleared.in = used.in;
            used.Run(2);
            cleared.Run(2);
            for (int32_t c = 0; c < 2; c++)
                ASSERT_EQ(0, std::memcmp(&used.out[kArea * c], &cleared.out[kArea * c], sizeof(float) * 4096))
                    << "kind " << k << " block " << b << " channel " << c;
        }
    }
}

TEST_F(SpectralHoleProcess, DifferenceOutputIsTheGeneratedSignalAlone) {
    for (Kind k : {kHighs, kFiller, kBass}) {
        // Two rigs, each with its own history, get the same blocks so that their internal state
        // stays equal; only the difference flag separates them.
        Rig normal(k, 11, 44100.0f, 512), diff(k, 11, 44100.0f, 512);
        for (int32_t b = 0; b < 3; b++) {
            fill_programme(normal.in, 2, 2048, 40 + b, 44100.0f);
            diff.in = normal.in;
            normal.Run(2);
            diff.Run(2, nullptr, 1);
            double gen_energy = 0.0, err = 0.0;
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < 2048; i++) {
                    const float g = diff.out[kArea * c + i];
                    gen_energy += double(g) * g;
                    // Fixes the sign as well as the size: normal output = input - difference
                    // output, so the generated part appears in the difference with its sign
                    // reversed. The bound of 0.05 is tiny against samples in the thousands.
                    err = std::max(err, double(std::fabs(normal.in[kArea * c + i] - g - normal.out[kArea * c + i])));
                }
            EXPECT_LT(err, 0.05) << k;
            // The filler is left out because this programme contains noise over the whole band, so
            // there may be no hole for it to fill.
            if (k != kFiller) {
                EXPECT_GT(gen_energy, 0.0) << k;  // something was generated
            }
        }
    }
}

TEST_F(SpectralHoleProcess, GenerationLimitAtNyquistGeneratesNothing) {
    for (Kind k : {kHighs, kFiller}) {
        Rig rig(k, 11, 48000.0f, 512);
        // 24 kHz is half the sampling rate, so no bin is left above the start. The difference
        // output is used because it would show the generated part alone.
        rig.settings.start_at_freq_2 = 24000.0f;
        rig.settings.start_at_freq_1 = 24000.0f;
        fill_programme(rig.in, 2, 2048, 2, 48000.0f);
        rig.Run(2, nullptr, 1);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < 2048; i++) ASSERT_NEAR(rig.out[kArea * c + i], 0.0f, 1e-3f) << k;
    }
}

TEST_F(SpectralHoleProcess, HardSignalsStayFiniteAtEveryBlockSize) {
    enum Signal { kSilence, kDc, kSquare, kDenormal };
    for (Kind k : {kHighs, kFiller, kBass}) {
        // From 128 to 4,096 samples, which takes in lengths with frame tables and lengths without.
        for (int32_t log2n = 7; log2n <= 12; log2n++) {
            for (float fs : {32000.0f, 192000.0f}) {
                Rig rig(k, log2n, fs, (1 << log2n) / 4);
                // The option is switched on for one length only, 512 samples, as one_band is for
                // 256 samples in the bass kind. The other lengths run without them.
                if (k == kHighs) rig.settings.x4 = log2n == 9;
                if (k == kBass) rig.settings.one_band = log2n == 8;
                // One rig takes all four signals in turn, so the state left by full-scale DC, for
                // instance, is still there when the square wave begins.
                for (Signal s : {kSilence, kDc, kSquare, kDenormal}) {
                    for (int32_t c = 0; c < 2; c++)
                        for (int32_t i = 0; i < rig.n(); i++) {
                            float v = 0.0f;
                            if (s == kDc) v = 32767.0f;
                            if (s == kSquare) v = ((i / 16) & 1) ? 32767.0f : -32768.0f;
                            // Below the smallest normal float, and alternating in sign from sample
                            // to sample.
                            if (s == kDenormal) v = 1e-41f * ((i & 1) ? 1 : -1);
                            rig.in[kArea * c + i] = v;
                        }
                    rig.Run(2);
                    ASSERT_TRUE(all_finite(rig.out, 2, rig.n())) << k << " " << log2n << " " << fs << " " << s;
                }
            }
        }
    }
}

TEST_F(SpectralHoleProcess, SteadyBlocksAllocateNothing) {
    for (Kind k : {kHighs, kFiller, kBass}) {
        Rig rig(k, 12, 48000.0f, 1024);
        kvtest::ThreadJobs jobs;
        fill_programme(rig.in, 2, 4096, 8, 48000.0f);
        // This block absorbs the set-up work and the first calibration, so the count that follows
        // covers only the steady state.
        rig.Run(2, &jobs);
        const int64_t before = kvtest::allocation_count();
        for (int b = 0; b < 3; b++) rig.Run(2, &jobs);
        EXPECT_EQ(kvtest::allocation_count(), before) << k;
    }
}

// Several processing threads, each with its own hole-filling instance and
// channel thread, share one history; the blocks' turns at the hand-off order
// them. Block for block the output, the detected cut-off and the history's
// rows equal those of one thread running the same blocks through one
// instance: the filler's tracking passes from block to block whichever
// thread runs the next one.
TEST_F(SpectralHoleProcess, SharedHistoryIsWrittenInBlockOrderAcrossProcessingThreads) {
    constexpr int32_t kBlocks = 9;
    struct Run {
        // Sized in full beforehand: each thread writes its own elements, and no vector is resized
        // while the threads run.
        std::vector<std::vector<float>> out = std::vector<std::vector<float>>(kBlocks);
        std::vector<float> cutoff = std::vector<float>(kBlocks);
    };
    // A low-passed programme, so that the cut detection and its tracking
    // take part.
    auto programme = [](std::vector<float>& x, int32_t b) {
        fill_programme(x, 2, 2048, 500 + b, 44100.0f);
        for (int32_t c = 0; c < 2; c++) {
            float* y = x.data() + kArea * c;
            float state = 0.0f;
            // A one-pole low-pass that moves three tenths of the way to each new sample. Its state
            // restarts at 0 in every block, so block b has the same content whichever thread
            // builds it.
            for (int32_t i = 0; i < 2048; i++) y[i] = state += 0.3f * (y[i] - state);
        }
    };
    auto run_on = [&](int32_t thread_count, SpectrumHistory& shared) {
        StageHandOff handoff;
        std::vector<std::unique_ptr<Rig>> rigs;
        for (int t = 0; t < thread_count; t++) rigs.emplace_back(new Rig(kFiller, 11, 44100.0f, 512, &shared));
        // Each instance has to calibrate before it can process. These runs also write to the
        // shared history, which is why it is reset before the counted blocks begin.
        for (auto& r : rigs) r->Run(2);  // calibrations before the threads start
        shared.Reset();
        Run result;
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; t++) {
            threads.emplace_back([&, t] {
                kvtest::ThreadJobs jobs;
                Rig& r = *rigs[t];
                // Blocks are dealt out in rotation: with three threads, thread 1 takes blocks 1, 4
                // and 7. A single thread takes them all, through the same hand-off code.
                for (int32_t b = t; b < kBlocks; b += thread_count) {
                    // The slot is set before the block runs, so that its turn at the hand-off
                    // follows the block number and not the moment the thread gets there.
                    handoff.SetThreadSlot(t, b % StageHandOff::kSlots);
                    programme(r.in, b);
                    r.Run(2, &jobs, 0, &handoff, t);
                    result.out[b] = r.out;
                    result.cutoff[b] = r.module->DetectedCutoff();
                    handoff.WaitAndPass(t, 98, 99, 0);
                }
            });
        }
        // All threads are joined before the result is returned, since they write to it, and use
        // the rigs and the hand-off, by reference.
        for (auto& th : threads) th.join();
        return result;
    };
    std::unique_ptr<SpectrumHistory> shared_history(new SpectrumHistory()), alone_history(new SpectrumHistory());
    SpectrumHistory& shared = *shared_history;
    SpectrumHistory& alone = *alone_history;
    const Run three = run_on(3, shared);
    const Run one = run_on(1, alone);
    for (int32_t b = 0; b < kBlocks; b++) {
        EXPECT_EQ(0, std::memcmp(three.out[b].data(), one.out[b].data(), sizeof(float) * three.out[b].size()))
            << "block " << b;
        EXPECT_EQ(three.cutoff[b], one.cutoff[b]) << "block " << b;
    }
    // Every block wrote its rows at the next free entries of the ring.
    int32_t rows = 0;
    for (int32_t o = 0; o + 1024 <= 2048; o += 256) rows += SpectralHole::FrameInHistory(2048, 512, o) ? 1 : 0;
    // Guards the checks below: with no rows per block the loop over the entries would be empty and
    // pass without looking at anything.
    ASSERT_GT(rows, 0);
    EXPECT_EQ(shared.ring_index, kBlocks * rows);
    // Entries start at 1: after the reset the index stands at 0 and is advanced before a row is
    // written, so it ends on the last entry used.
    for (int32_t e = 1; e <= kBlocks * rows; e++) {
        EXPECT_GT(shared.peaks[0][e], 0.0f) << e;
        EXPECT_GT(shared.peaks[1][e], 0.0f) << e;
        EXPECT_EQ(0, std::memcmp(shared.Row(1, 0, e), alone.Row(1, 0, e), sizeof(float) * SpectrumHistory::kRowFloats))
            << e;
    }
    // The entry after the last is still 0, so no block wrote a row too many.
    EXPECT_EQ(shared.peaks[0][kBlocks * rows + 1], 0.0f);
    EXPECT_EQ(shared.top_bin[0], alone.top_bin[0]);
    EXPECT_EQ(shared.knee_position[1], alone.knee_position[1]);
}

// ---- End to end ----

TEST_F(SpectralHoleProcess, HoleFillerAddsAboveTheCutAndLeavesTheBandBelow) {
    if (!have_tool("sox")) GTEST_SKIP() << "sox missing";
    const float fs = 44100.0f;
    kvtest::TempDir dir;
    for (int cut : {11000, 15000, 16000}) {
        const std::string path = dir.file("lp" + std::to_string(cut) + ".raw");
        const std::string cmd = "sox -R -q -n -r 44100 -c 1 -b 32 -e float -t raw " + path +
                                " synth 5 pinknoise vol 0.5 sinc -" + std::to_string(cut / 1000) + "k";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::vector<float> x = read_raw_f32(path);
        ASSERT_GT(x.size(), 100000u);
        Rig rig(kFiller, 12, fs, 1024);
        // "Generate highest frequencies": the top-cut choice (1) stops the
        // generation at the detected top; the other choices regenerate above it.
        rig.settings.reconstruct_top_type = 2;
        // Runs on the same blocks with the default top handling, because the first rig's setting
        // is changed to regenerate above the cut.
        Rig detector(kFiller, 12, fs, 1024);  // defaults: reports the cut-off
        PowerMeter pin(4096), pout(4096);
        int32_t blocks = 0;
        for (size_t pos = 0; pos + 4096 <= x.size(); pos += 3072, blocks++) {
            std::copy(x.begin() + pos, x.begin() + pos + 4096, rig.in.begin());
            detector.in = rig.in;
            rig.Run(1);
            detector.Run(1);
            ASSERT_TRUE(all_finite(rig.out, 1, 4096));
            // Five seconds give 71 blocks. The first 20 are left out so that the tracking can
            // settle, and both meters skip them alike.
            if (blocks >= 20) {
                pin.Add(rig.in.data());
                pout.Add(rig.out.data());
            }
        }
        const float fc = static_cast<float>(cut);
        const double below_in = pin.Band(1000.0f, fc - 1500.0f, fs), below_out = pout.Band(1000.0f, fc - 1500.0f, fs);
        // The band ends 1,500 Hz below the cut to stay clear of the filter's slope. Half a decibel
        // is a change in power of about 12 percent.
        EXPECT_NEAR(10 * std::log10(below_out / below_in), 0.0, 0.5) << cut;
        // Starts 800 Hz above the cut for the same reason. The limit of 21 kHz would matter only
        // for cuts above 18 kHz; the 16 kHz case ends at 19 kHz.
        const double above_in = pin.Band(fc + 800.0f, std::min(fc + 3000.0f, 21000.0f), fs);
        const double above_out = pout.Band(fc + 800.0f, std::min(fc + 3000.0f, 21000.0f), fs);
        // 6 dB means that at least about four times the power of the low-passed input has to
        // appear above the cut.
        EXPECT_GT(10 * std::log10(above_out / above_in), 6.0) << cut << " detected " << rig.module->DetectedCutoff();
        EXPECT_NEAR(detector.module->DetectedCutoff(), fc, 1500.0f) << cut;
    }
}

TEST_F(SpectralHoleProcess, FullBandInputGetsNoFiller) {
    const float fs = 44100.0f;
    Rig rig(kFiller, 12, fs, 1024);
    PowerMeter pin(4096), pout(4096);
    for (int32_t b = 0; b < 60; b++) {
        // Every block gets its own seed, so the noise does not repeat from block to block.
        uint32_t r = 77u + b * 7919u;
        for (int32_t i = 0; i < 4096; i++) {
            r = r * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly and map to -1 up to just below 1, so the noise
            // is uniform and fills the whole band.
            rig.in[i] = (static_cast<float>(r >> 8) / 8388608.0f - 1.0f) * 8000.0f;
        }
        rig.Run(1);
        if (b >= 20) {
            pin.Add(rig.in.data());
            pout.Add(rig.out.data());
        }
    }
    EXPECT_NEAR(10 * std::log10(pout.Band(500, 21000, fs) / pin.Band(500, 21000, fs)), 0.0, 0.5);
}

TEST_F(SpectralHoleProcess, HighsKindGeneratesAboveTheStartOnLowPassedProgramme) {
    if (!have_tool("sox")) GTEST_SKIP() << "sox missing";
    const float fs = 44100.0f;
    kvtest::TempDir dir;
    const std::string path = dir.file("lp.raw");
    ASSERT_EQ(std::system(("sox -R -q -n -r 44100 -c 1 -b 32 -e float -t raw " + path +
                           " synth 3 pinknoise vol 0.5 sinc -11k").c_str()), 0);
    const std::vector<float> x = read_raw_f32(path);
    Rig rig(kHighs, 12, fs, 1024);
    PowerMeter pin(4096), pout(4096);
    for (size_t pos = 0; pos + 4096 <= x.size(); pos += 3072) {
        std::copy(x.begin() + pos, x.begin() + pos + 4096, rig.in.begin());
        rig.Run(1);
        pin.Add(rig.in.data());
        pout.Add(rig.out.data());
    }
    // The programme ends at 11 kHz, so power between 12 and 16 kHz must have been generated. The
    // second check stays below the default start of 9,200 Hz, where the input should remain as it
    // was.
    EXPECT_GT(10 * std::log10(pout.Band(12000, 16000, fs) / pin.Band(12000, 16000, fs)), 6.0);
    EXPECT_NEAR(10 * std::log10(pout.Band(500, 9000, fs) / pin.Band(500, 9000, fs)), 0.0, 0.5);
}

TEST_F(SpectralHoleProcess, CodecRoundTripCutOffIsDetectedNearTheCodecs) {
    if (!have_tool("sox") || !have_tool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg missing";
    // The pipeline's status is that of grep, so a build of ffmpeg without this encoder skips the
    // test.
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -qw libmp3lame") != 0)
        GTEST_SKIP() << "no MP3 encoder";
    kvtest::TempDir dir;
    const std::string wav = dir.file("src.wav"), mp3 = dir.file("c.mp3"), raw = dir.file("dec.raw");
    ASSERT_EQ(std::system(("sox -R -q -n -r 44100 -c 1 -b 16 " + wav + " synth 6 pinknoise vol 0.5").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i " + wav + " -c:a libmp3lame -b:a 128k " + mp3).c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i " + mp3 + " -f f32le -ac 1 " + raw).c_str()), 0);
    const std::vector<float> x = read_raw_f32(raw);
    PowerMeter meter(2048);
    for (size_t pos = 0; pos + 2048 <= x.size(); pos += 1024) meter.Add(&x[pos]);
    int top = 0;
    // The band's sum is divided by its width in bins, 3,000 x 2,048 / 44,100 = 139.3, to give the
    // mean power of one bin, which the single bins below are compared with.
    const double ref = meter.Band(1000, 4000, 44100.0f) / (3000.0 * 2048 / 44100.0);
    // Keeps the highest bin within 60 dB of that mean, so weak gaps further down do not matter.
    // One bin is about 21.5 Hz.
    for (int k = 0; k <= 1024; k++)
        if (meter.acc[k] > ref * 1e-6) top = k;
    const float codec_cut = top * 44100.0f / 2048.0f;
    Rig rig(kFiller, 12, 44100.0f, 1024);
    for (size_t pos = 0; pos + 4096 <= x.size(); pos += 3072) {
        std::copy(x.begin() + pos, x.begin() + pos + 4096, rig.in.begin());
        rig.Run(1);
    }
    // The comparison is with the limit measured on the decoded file, so the test holds for
    // whatever band limit the encoder picks at this bit rate.
    EXPECT_NEAR(rig.module->DetectedCutoff(), codec_cut, 2000.0f);
}

}  // namespace spectral_hole_process_test
