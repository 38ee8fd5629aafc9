// SpectralHole object and analyses: band layout and frame tables, hole and
// harmonic analysis, exciter curve, codec-cut detection on real low-passed and
// codec-coded material, per-channel independence; Delossifier state.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/restoration/delossifier.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"
#include "support/spectral_hole_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_hole_analysis_test {

namespace {

// Holds the shared FFT setups for as long as it lives. Tests declare it as a named local ahead of
// their modules, so it is destroyed after them; an unnamed temporary would release the setups at
// the end of its own statement.
struct FftTable {
    FftTable() { fft_setups_acquire(); }
    ~FftTable() { fft_setups_release(); }
};

// The two flags select the kind: filler alone is the hole filler, bass alone the bass kind,
// neither the highs kind. They are set before SetDefaults because the defaults differ by kind, for
// example start_at_freq_2 is 9,200 for the highs kind and 0 for the bass kind.
SpectralHoleSettings make_settings(bool filler, bool bass) {
    SpectralHoleSettings s{};
    s.filler_mode = filler ? 1 : 0;
    s.bass_mode = bass ? 1 : 0;
    s.SetDefaults();
    return s;
}

// A module that takes `record` as its settings (its framing the constructor's:
// N = 4,096, overlap 1,024).
std::unique_ptr<SpectralHole> module_on(const SpectralHoleSettings& record, int32_t instance,
                                        SpectrumHistory* history = nullptr) {
    // The history is passed as a raw pointer that the test keeps owning, so it has to outlive the
    // module. Only the record is filled in here; the other parameters keep the SpectralHoleParams
    // defaults.
    std::unique_ptr<SpectralHole> hole(new SpectralHole(instance, history));
    SpectralHoleParams params;
    params.record = record;
    hole->SetParams(params);
    return hole;
}

// The record again after a change the test made to it.
void take(SpectralHole& hole, const SpectralHoleSettings& record) {
    // Starts from the module's present parameters, not from fresh ones, so that a reference_rate
    // set earlier in the test survives and only the record changes.
    SpectralHoleParams params = hole.params();
    params.record = record;
    hole.SetParams(params);
}

// The count is in floats, not bins: 1,026 covers the 513 interleaved complex bins of a 1,024-point
// transform.
bool all_finite(const float* x, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// The shell's "command -v" exits with 0 when the name is found on the path. The callers turn a
// false into a skipped test, so a machine without the tool does not report a failure.
bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The status of a shell pipeline is that of its last command, so grep alone decides. Without
// ffmpeg the list is empty and the answer is false, just as for an encoder that is not built in.
bool ffmpeg_has_encoder(const char* enc) {
    const std::string cmd = std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -qw ") + enc;
    return std::system(cmd.c_str()) == 0;
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so the size of
// the result is the only sign of failure.
std::vector<float> read_raw_f32(const std::string& path) {
    std::vector<float> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    float buf[4096];
    // Counts whole floats, not bytes: fread leaves a cut-off last sample out of its count, so such
    // a sample is dropped.
    size_t got;
    while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + got);
    std::fclose(f);
    for (float& x : v) x *= 32768.0f;  // the analyses work at the sample scale of +-32768
    return v;
}

// Runs the hole-filling kind's frame analysis over a mono programme, block by
// block (N = 4,096, overlap 1,024, unit block windows), and returns the
// detected cut-off after the last block.
struct HoleRunner {
    // Sets up by hand what the frame analysis needs. The rate and the block length come before
    // UpdateFrameTables, which builds its tables from the current framing.
    explicit HoleRunner(float fs) : settings(make_settings(true, false)) {
        history.reset(new SpectrumHistory());
        hole = module_on(settings, 75, history.get());
        hole->framing().rate = fs;
        // The argument is the base-2 logarithm of the length: 12 stands for 4,096 samples, the
        // size of the window and output buffers below.
        hole->SetBlockSize(12);
        hole->framing().overlap = 1024;
        ones.assign(4096, 1.0f);
        hole->UpdateFrameTables(ones.data(), ones.data());
        // The start frequency is copied in from the settings here because the runner calls the
        // analysis directly and never the module's block process.
        inside(hole).gen_start_hz = settings.start_at_freq_2;
        work.assign(2 * 1028, 0.0f);
        gain.assign(516, 0.0f);
        weight.assign(516, 1.0f);
        out.assign(4096, 0.0f);
    }
    // Blocks advance by 3,072 samples, the length less the overlap, so 5 s at 44.1 kHz (220,500
    // samples) give 71 blocks. A remainder shorter than a block is left out, and an input under
    // 4,096 samples runs no block and returns the module's cut-off as it stands.
    float Run(const std::vector<float>& x) {
        for (size_t pos = 0; pos + 4096 <= x.size(); pos += 3072) {
            // The order within a block matters: the channel is opened once, both passes run over
            // the same samples, and the combination comes last, since DetectedCutoff reports the
            // combined value.
            hole->BeginChannelAnalysis(0);
            for (int pass = 0; pass < 2; pass++) {
                hole->AnalyzeSpectrum(work.data(), &x[pos], &x[pos], out.data(), ones.data(), nullptr,
                                      gain.data(), weight.data(), 0, pass);
            }
            hole->CombineChannelCutoffs(1);
            // Sticky over the whole run: one bad sample in one block keeps the flag false,
            // whatever the later blocks give.
            finite = finite && all_finite(out.data(), 4096);
        }
        return hole->DetectedCutoff();
    }
    SpectralHoleSettings settings;
    // Declared before the module because members are destroyed in reverse order: the module goes
    // first, while the history it points to still exists.
    std::unique_ptr<SpectrumHistory> history;
    std::unique_ptr<SpectralHole> hole;
    std::vector<float> ones, work, gain, weight, out;
    bool finite = true;
};

// Highest frequency whose long-term power (Hann frames of 2,048, FFTW) is
// within 60 dB of the 1-4 kHz average: the codec's real band limit.
float measured_band_limit(const std::vector<float>& x, float fs) {
    // At 44.1 kHz a bin is about 21.5 Hz wide, which is the resolution of the returned limit.
    const int n = 2048;
    std::vector<double> acc(n / 2 + 1, 0.0);
    float* in = fftwf_alloc_real(n);
    fftwf_complex* bins = fftwf_alloc_complex(n / 2 + 1);
    // The plan is bound to these two arrays, so each frame is copied into the same input buffer
    // before it is executed. They are released only after the plan is gone.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, bins, FFTW_ESTIMATE);
    for (size_t pos = 0; pos + n <= x.size(); pos += n / 2) {
        for (int i = 0; i < n; i++) in[i] = x[pos + i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / n));
        fftwf_execute(plan);
        // Powers are summed over the frames and never divided by their number: the result depends
        // only on ratios between bins, where the count cancels.
        for (int k = 0; k <= n / 2; k++) acc[k] += double(bins[k][0]) * bins[k][0] + double(bins[k][1]) * bins[k][1];
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(bins);
    const double hz = fs / n;
    double ref = 0.0;
    int cnt = 0;
    // At 44.1 kHz this averages bins 46 to 185, 140 in all; the loop header advances the bin and
    // the count together.
    for (int k = int(1000 / hz); k <= int(4000 / hz); k++, cnt++) ref += acc[k];
    ref /= cnt;
    // The scan goes on to the top bin and keeps the last one above the threshold, so gaps in the
    // spectrum do not end it early. The factor 1e-6 is a power ratio, hence 60 dB. For silence no
    // bin exceeds 0 and the result is 0 Hz.
    int top = 0;
    for (int k = 0; k <= n / 2; k++)
        if (acc[k] > ref * 1e-6) top = k;
    return static_cast<float>(top * hz);
}

}  // namespace

// ---------------------------------------------------------------- geometry

TEST(SpectralHoleLayout, HoleWindowPerRate) {
    // The expected widths all come to about 1 kHz: 23 bins of 43.07 Hz are 990 Hz, 21 bins of
    // 46.88 Hz are 984 Hz and 32 bins of 31.25 Hz are 1,000 Hz.
    struct Case { float fs; int w, h; } cases[] = {{44100.0f, 23, 11}, {48000.0f, 21, 10}, {32000.0f, 32, 16}};
    for (const auto& c : cases) {
        const int w = SpectralHole::HoleWindowBins(512, c.fs);
        EXPECT_EQ(w, c.w) << c.fs;
        EXPECT_EQ(w / 2, c.h) << c.fs;
    }
}

TEST(SpectralHoleLayout, AnalysisFramesAndHistoryFrames) {
    // Frames are 1,024 samples long and start every 256 samples: (4,096 - 1,024) / 256 + 1 = 13. A
    // block of exactly one frame gives 1, a shorter one 0 and not a negative count.
    EXPECT_EQ(SpectralHole::AnalysisFrameCount(4096), 13);
    EXPECT_EQ(SpectralHole::AnalysisFrameCount(1024), 1);
    EXPECT_EQ(SpectralHole::AnalysisFrameCount(512), 0);
    std::vector<int> in_history;
    // The 13 offsets run from 0 to 3,072. Ten accepted ones with 512 first and 2,816 last leave no
    // room for a gap, so the three checks together fix the whole set: only 0, 256 and 3,072 are
    // refused.
    for (int k = 0; k < 13; k++)
        if (SpectralHole::FrameInHistory(4096, 1024, 256 * k)) in_history.push_back(256 * k);
    ASSERT_EQ(in_history.size(), 10u);
    EXPECT_EQ(in_history.front(), 512);
    EXPECT_EQ(in_history.back(), 2816);
}

TEST(SpectralHoleLayout, FrameTablesOnlyFromTwoThousandSamplesAndOverlapGainBounded) {
    FftTable fft;
    auto s = make_settings(true, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 75);
    std::vector<float> w1(4096, 1.0f), w2(4096, 1.0f);
    hole->framing().rate = 44100.0f;
    // A block of 1,024 samples would hold one frame by AnalysisFrameCount, yet no tables are built
    // for it: the lower limit for the tables is a separate rule.
    hole->SetBlockSize(10);
    hole->UpdateFrameTables(w1.data(), w2.data());
    EXPECT_EQ(inside(hole).frame_count, 0);
    hole->SetBlockSize(12);
    // The return value tells whether the tables were rebuilt: true after the change of length,
    // false when the same call is repeated with nothing changed.
    EXPECT_TRUE(hole->UpdateFrameTables(w1.data(), w2.data()));
    EXPECT_EQ(inside(hole).frame_count, 13);
    EXPECT_FALSE(hole->UpdateFrameTables(w1.data(), w2.data()));  // cached
    // The hole filler's fade is the plain raised-cosine power (rising + falling = 1),
    // so the interior overlap of four frames sums to more than 1 and the gain is 1/sum.
    for (int i = 0; i < 4096; i++) {
        // Strictly positive as well as at most 1: the gain is the inverse of a sum of squared
        // fades, so a zero, infinite or NaN entry would point to a position that no frame covers
        // properly.
        ASSERT_GT(inside(hole).overlap_gain[i], 0.0f);
        ASSERT_LE(inside(hole).overlap_gain[i], 1.0f);
    }
    {
        // Position 2,048 lies in the frames at offsets 1,280 .. 2,048 (fade positions 768, 512, 256, 0).
        double sum = 0.0;
        // Frames start every 256 samples and last 1,024, so four cover an interior sample. The
        // fade enters squared, and the limit of 1 keeps the gain from amplifying where the sum is
        // below 1.
        for (int i : {768, 512, 256, 0}) sum += double(inside(hole).fade_table[i]) * inside(hole).fade_table[i];
        EXPECT_NEAR(inside(hole).overlap_gain[2048], std::min(1.0 / sum, 1.0), 1e-5);
    }
    for (int j = 0; j < 13; j++) EXPECT_TRUE(std::isfinite(inside(hole).frame_norm[j]) && inside(hole).frame_norm[j] > 0.0f);
    // The highs kind's fade table is the square root of the hole filler's.
    auto hs = make_settings(false, false);
    // This module never calls UpdateFrameTables, so its fade table has to be ready as soon as the
    // record is taken.
    std::unique_ptr<SpectralHole> highs = module_on(hs, 70);
    for (int i = 0; i < 1024; i += 97) EXPECT_NEAR(inside(highs).fade_table[i], std::sqrt(inside(hole).fade_table[i]), 1e-6f);
}

TEST(SpectralHoleLayout, BandLayoutRestartsCalibrationOnlyOnGeometryChange) {
    auto s = make_settings(false, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 70);
    hole->framing().rate = 44100.0f;
    SpectralHoleParams params = hole->params();
    // A newly built module carries a reference rate of 1,000,000. The real rate is set here
    // because the expected top bin below is computed from 44,100.
    params.reference_rate = 44100.0f;
    hole->SetParams(params);
    EXPECT_EQ(inside(hole).band_width2, 64);                // 32 units at N = 4,096
    // Comes to 427: 9,200 Hz over a spacing of 44,100 / 2,048 = 21.5 Hz per bin is 427.25,
    // truncated.
    EXPECT_EQ(inside(hole).gen_bin, int(0.5f * 9200.0f / 44100.0f * 4096));
    // The half-rate term gives 2,048, so the other one decides: 1,024 less one band width of 64
    // leaves a top bin of 960.
    EXPECT_EQ(inside(hole).top_bin, std::min(int(44101.0f / 2 / 44100.0f * 4096), 1024 - 64));
    // The state for a finished calibration is written by hand, so the test needs no audio. It must
    // then survive a volume change and fall back to 0 when the shape distance alters the band
    // layout.
    inside(hole).calibration_state = -1;
    s.volume = 0.5f;
    take(*hole, s);
    EXPECT_EQ(inside(hole).calibration_state, -1);
    s.shape_distance = 0.3f;
    take(*hole, s);
    EXPECT_EQ(inside(hole).calibration_state, 0);
    // Hann tables: symmetric raised cosine of 2w + 1 points, peak 1 at the centre.
    EXPECT_NEAR(inside(hole).hann[0][32], 1.0f, 1e-6f);
    // Entries 10 and 54 both lie 22 points from the centre at 32, so equal values show the
    // symmetry.
    EXPECT_NEAR(inside(hole).hann[0][10], inside(hole).hann[0][54], 1e-6f);
}

// ---------------------------------------------------------------- hole analysis

TEST(SpectralHoleAnalysis, LevelMinusOneRemovesTheGeneratedSpectrum) {
    auto s = make_settings(true, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 75);
    hole->framing().rate = 44100.0f;
    inside(hole).gen_start_hz = 600.0f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-3000.0f, 3000.0f);
    // Spectra are interleaved real and imaginary floats: 513 bins take 1,026 of the 1,028 places.
    // The gain row has one entry for each of the 513 bins, the weight and flutter rows 512.
    std::vector<float> a(1028), b(1028), g(513), w(512, 1.0f), fl(512);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    for (int flutter_stronger = 0; flutter_stronger < 2; flutter_stronger++) {
        s.top_flutter_stronger = flutter_stronger;
        take(*hole, s);
        // AnalyzeBlock rewrites the generated spectrum in place, so both settings have to start
        // from a fresh copy of the same random values.
        std::vector<float> bb = b;
        // A value the call is not expected to return, so that the 0 checked below must have been
        // written by the call.
        int32_t cut = -7;
        hole->AnalyzeBlock(a.data(), bb.data(), 512, g.data(), w.data(), fl.data(), 0, -1.0f, 1.0f, &cut);
        // Exact zero, not merely small. The loop covers the real and imaginary parts of bins 0 to
        // 511.
        for (int k = 0; k < 1024; k++) ASSERT_EQ(bb[k], 0.0f) << k;
        EXPECT_TRUE(all_finite(fl.data(), 512));
        if (flutter_stronger) {
            EXPECT_EQ(cut, 0);
        }
    }
}

TEST(SpectralHoleAnalysis, FillsAHoleButNotWhereTheInputIsPresent) {
    // Input: flat 1,000 everywhere except a hole (bins 200..260) at 1; generated: flat 500.
    auto s = make_settings(true, false);
    s.reconstruct_top_type = 2;  // no top cut: look at the hole logic alone
    std::unique_ptr<SpectralHole> hole = module_on(s, 75);
    hole->framing().rate = 44100.0f;
    inside(hole).gen_start_hz = 600.0f;
    std::vector<float> a(1028, 0.0f), b(1028, 0.0f), g(513), w(512, 1.0f), fl(512);
    for (int k = 0; k <= 512; k++) {
        // Only the real parts are set, so each magnitude is simply the value written.
        a[2 * k] = (k >= 200 && k < 260) ? 1.0f : 1000.0f;
        b[2 * k] = 500.0f;
    }
    // The cut-off pointer may be null when the caller does not want the value.
    hole->AnalyzeBlock(a.data(), b.data(), 512, g.data(), w.data(), fl.data(), 0, 200.0f, 1.0f, nullptr);
    // Bin 230 is the middle of the hole and bins 100 and 400 lie on either side of it. The 600 Hz
    // start is at about bin 14, so the silence at bin 100 comes from the input being present and
    // not from the start limit.
    EXPECT_GT(std::fabs(b[2 * 230]), 10.0f);   // inside the hole: filled
    EXPECT_LT(std::fabs(b[2 * 100]), 1e-3f);   // input present: nothing added
    EXPECT_LT(std::fabs(b[2 * 400]), 1e-3f);
    EXPECT_TRUE(all_finite(b.data(), 1026));
}

TEST(SpectralHoleAnalysis, ChannelTopsAreIndependentAndCombineToTheLowest) {
    // Two channels with different tops, run on two threads in both orders:
    // the combined cut-off is always the lower one.
    FftTable fft;
    // Each run builds a new module, so no tracking is carried from one run to the next and all
    // four must give the same cut-off.
    auto run = [](bool threads) {
        auto s = make_settings(true, false);
        std::unique_ptr<SpectralHole> hole = module_on(s, 75);
        hole->framing().rate = 44100.0f;
        inside(hole).gen_start_hz = 600.0f;
        inside(hole).tracking[0].top_bin = 300.0f;
        inside(hole).tracking[1].top_bin = 200.0f;
        std::vector<float> a[2], b[2], g[2], w[2], fl[2];
        // Every buffer exists once per channel, so the two threads have nothing in common but the
        // module itself.
        for (int c = 0; c < 2; c++) {
            a[c].assign(1028, 0.0f);
            b[c].assign(1028, 10.0f);
            g[c].assign(513, 0.0f);
            w[c].assign(512, 1.0f);
            fl[c].assign(512, 0.0f);
            // Channel 0 has content up to bin 299 and channel 1 up to bin 199, each in line with
            // the tracked top preset for it above.
            for (int k = 0; k < (c == 0 ? 300 : 200); k++) a[c][2 * k] = 5000.0f;
        }
        auto body = [&](int c) {
            hole->BeginChannelAnalysis(c);
            int32_t cut;
            hole->AnalyzeBlock(a[c].data(), b[c].data(), 512, g[c].data(), w[c].data(), fl[c].data(), c, 100.0f,
                               1.0f, &cut);
        };
        // Channel 1 goes to the second thread while this one does channel 0. The join must come
        // before CombineChannelCutoffs, which reads the results of both channels.
        if (threads) {
            std::thread t1(body, 1);
            body(0);
            t1.join();
        } else {
            // Without threads channel 1 goes first, so a combination that merely kept the last
            // channel analysed would return the higher top and fail.
            body(1);
            body(0);
        }
        hole->CombineChannelCutoffs(2);
        return hole->DetectedCutoff();
    };
    // About 8,592 Hz. Channel 0's top lies near 12,900 Hz and one bin is 43 Hz wide, so the
    // tolerance of 1 Hz allows neither the wrong channel nor a neighbouring bin.
    const float expect = 199.5f * 44100.0f / 1024.0f;  // channel 1: top 199, tracked 200 - 0.5
    for (int i = 0; i < 4; i++) EXPECT_NEAR(run(i % 2 == 0), expect, 1.0f);
}

// ---------------------------------------------------------------- cut detection

TEST(SpectralHoleCutDetection, ConstantRatioSortedSpectrumHasNoKnee) {
    // Magnitudes falling by 2^(1/16) per rank with exact factors of 2 every 16
    // ranks: every knee ratio is exactly 2^(16/16 * 1) = 2, so the first wins.
    std::vector<float> sorted(513);
    // The whole octaves go in through ldexp, the part within an octave through exp2. Rank 40, for
    // example, is 2^-0.5 scaled by 2^18. Ranks 16 apart thus share one mantissa and differ by
    // exactly 2.
    for (int j = 0; j <= 512; j++) sorted[j] = std::ldexp(std::exp2(-(j % 16) / 16.0f), 20 - j / 16);
    EXPECT_EQ(SpectralHole::FindKnee(sorted.data()), 28);
    auto s = make_settings(true, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 75);
    std::vector<float> bins(1028, 0.0f);
    std::mt19937 rng(5);
    std::vector<int> order(513);
    for (int j = 0; j <= 512; j++) order[j] = j;
    // FindKnee above was given sorted values; DetectCut is given them scattered over the bins, so
    // it has to put them in order itself. The outcome must not depend on the permutation drawn.
    std::shuffle(order.begin(), order.end(), rng);
    for (int j = 0; j <= 512; j++) bins[2 * order[j]] = sorted[j];
    // A return of 0 stands for no cut found.
    EXPECT_EQ(hole->DetectCut(0, bins.data()), 0.0f);
    EXPECT_EQ(inside(hole).tracking[0].previous_knee, 510);
    // Per channel: channel 1 untouched.
    EXPECT_EQ(inside(hole).tracking[1].previous_knee, 0);
    EXPECT_EQ(inside(hole).tracking[1].knee_position, 512.0f);
    // With the detection switched off the call is made only for its effect on the state: the
    // channel's analysis gain has to read 1 afterwards.
    s.detect_mp3 = 0;
    take(*hole, s);
    hole->DetectCut(0, bins.data());
    EXPECT_EQ(inside(hole).analysis_gain[0], 1.0f);
}

// The parameter is the true cut in Hz.
class SpectralHoleLowpass : public ::testing::TestWithParam<int> {};

TEST_P(SpectralHoleLowpass, DetectedCutWithinOneBandOfTheTrueOne) {
    if (!have_tool("sox")) GTEST_SKIP() << "sox missing";
    FftTable fft;
    kvtest::TempDir dir;
    const int cut_hz = GetParam();
    const std::string raw = dir.file("lp.raw");
    // The -R option makes sox repeat the same random numbers, so the noise does not differ between
    // runs. The cut is passed in whole kHz, so 11,000 becomes "sinc -11k".
    const std::string cmd = "sox -R -q -n -r 44100 -c 1 -t f32 " + raw + " synth 5 pinknoise vol 0.5 sinc -" +
                            std::to_string(cut_hz / 1000) + "k 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto x = read_raw_f32(raw);
    // Five seconds are 220,500 samples. The check stops the test on a missing or truncated file,
    // which would otherwise reach the runner as a short programme.
    ASSERT_GT(x.size(), 150000u);
    HoleRunner runner(44100.0f);
    const float detected = runner.Run(x);
    EXPECT_TRUE(runner.finite);
    // 23 bins of 43.07 Hz, or about 990 Hz on either side of the true cut.
    const float band = SpectralHole::HoleWindowBins(512, 44100.0f) * 44100.0f / 1024.0f;  // one analysis band
    EXPECT_NEAR(detected, static_cast<float>(cut_hz), band) << "cut " << cut_hz;
}

// Values must be multiples of 1,000, because the sox command is built by integer division to kHz;
// 15,500 would be filtered at 15 kHz and then compared with 15,500.
INSTANTIATE_TEST_SUITE_P(Cuts, SpectralHoleLowpass, ::testing::Values(11000, 15000, 16000));

TEST(SpectralHoleCutDetection, FullBandInputShowsNoCut) {
    if (!have_tool("sox")) GTEST_SKIP() << "sox missing";
    FftTable fft;
    kvtest::TempDir dir;
    const std::string raw = dir.file("full.raw");
    const std::string cmd = "sox -R -q -n -r 44100 -c 1 -t f32 " + raw + " synth 5 pinknoise vol 0.5 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    HoleRunner runner(44100.0f);
    const float detected = runner.Run(read_raw_f32(raw));
    // Two outcomes count as no cut: a negative value, which a module also reports before any
    // analysis (-1), or a cut-off above 20 kHz, close to the 22,050 Hz limit of the material.
    EXPECT_TRUE(detected < 0.0f || detected > 20000.0f) << detected;
}

// The encoder name serves both the availability check and the encoding command. The extension
// matters too, since ffmpeg picks the container from the output file's name.
struct CodecCase {
    const char* encoder;
    const char* ext;
    int kbps;
};

class SpectralHoleCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(SpectralHoleCodec, DetectedCutNearTheCodecsBandLimit) {
    const CodecCase c = GetParam();
    if (!have_tool("sox") || !have_tool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg missing";
    if (!ffmpeg_has_encoder(c.encoder)) GTEST_SKIP() << c.encoder << " encoder missing";
    FftTable fft;
    kvtest::TempDir dir;
    const std::string wav = dir.file("in.wav"), coded = dir.file(std::string("coded.") + c.ext),
                      raw = dir.file("dec.raw");
    const std::string br = std::to_string(c.kbps) + "k";
    ASSERT_EQ(std::system(("sox -R -q -n -r 44100 -c 2 -b 16 " + wav + " synth 6 pinknoise vol 0.5 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + wav + " -c:a " + c.encoder + " -b:a " + br + " " + coded).c_str()), 0);
    // The encode is stereo, but the decoder mixes down to one channel because HoleRunner and the
    // reference measurement both take mono samples.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + coded + " -ac 1 -ar 44100 -f f32le " + raw).c_str()), 0);
    const auto x = read_raw_f32(raw);
    ASSERT_GT(x.size(), 150000u);
    // The reference is measured on the decoded audio itself, not taken from a nominal bandwidth,
    // so the test does not depend on the low-pass a given encoder build chooses.
    const float truth = measured_band_limit(x, 44100.0f);
    HoleRunner runner(44100.0f);
    const float detected = runner.Run(x);
    EXPECT_TRUE(runner.finite);
    EXPECT_NEAR(detected, truth, 1500.0f) << c.encoder << " " << c.kbps << " kbit/s, band limit " << truth;
}

// A missing encoder skips only its own two cases; the other pair still runs.
INSTANTIATE_TEST_SUITE_P(Encodes, SpectralHoleCodec,
                         ::testing::Values(CodecCase{"libmp3lame", "mp3", 64}, CodecCase{"libmp3lame", "mp3", 128},
                                           CodecCase{"aac", "m4a", 64}, CodecCase{"aac", "m4a", 128}));

TEST(SpectralHoleCutDetection, ShortBlocksDoNothing) {
    FftTable fft;
    auto s = make_settings(true, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 75);
    hole->framing().rate = 44100.0f;
    // 512 samples are shorter than one analysis frame, so the call has to return 0 without
    // writing. The output is filled with 7 beforehand because zeros could not be told from a
    // cleared buffer.
    hole->SetBlockSize(9);
    std::vector<float> x(512, 1.0f), out(512, 7.0f), work(2056), g(516), w(516, 1.0f);
    EXPECT_EQ(hole->AnalyzeSpectrum(work.data(), x.data(), x.data(), out.data(), x.data(), nullptr, g.data(),
                                    w.data(), 0, 0),
              0);
    for (float v : out) ASSERT_EQ(v, 7.0f);
}

TEST(SpectralHoleCutDetection, DegenerateInputsGiveFiniteResultsWithoutAllocation) {
    FftTable fft;
    std::vector<std::vector<float>> inputs;
    inputs.emplace_back(4096, 0.0f);                  // silence
    inputs.emplace_back(4096, 32767.0f);              // DC
    inputs.emplace_back(4096, 0.0f);
    // Half a period is 20 samples, so at 48 kHz this is a 1,200 Hz square wave between the extreme
    // 16-bit values.
    for (int i = 0; i < 4096; i++) inputs.back()[i] = (i / 20) % 2 ? 32767.0f : -32768.0f;  // square
    // The smallest normal float is about 1.2e-38, so 1e-41 is stored as a denormal.
    inputs.emplace_back(4096, 1e-41f);                // denormals
    for (const auto& x : inputs) {
        for (int kind = 0; kind < 2; kind++) {
            HoleRunner runner(48000.0f);
            // Only the flag changes: SetDefaults is not called again, so both kinds run with the
            // filler's other settings.
            runner.settings.filler_mode = kind;
            runner.settings.show_histograms = 1;
            take(*runner.hole, runner.settings);
            // Read after the runner is built and the record taken, so only the analysis calls are
            // counted.
            const int64_t before = kvtest::allocation_count();
            // Repeated so that state left by one degenerate block is also fed into the next.
            for (int rep = 0; rep < 3; rep++) {
                runner.hole->BeginChannelAnalysis(0);
                for (int pass = 0; pass < 2; pass++)
                    runner.hole->AnalyzeSpectrum(runner.work.data(), x.data(), x.data(), runner.out.data(),
                                                 runner.ones.data(), nullptr, runner.gain.data(),
                                                 runner.weight.data(), 0, pass);
                runner.hole->CombineChannelCutoffs(1);
            }
            EXPECT_EQ(kvtest::allocation_count(), before);
            EXPECT_TRUE(all_finite(runner.out.data(), 4096)) << "kind " << kind << " x0 " << x[0];
            EXPECT_TRUE(std::isfinite(inside(runner.hole).analysis_gain[0]));
            EXPECT_TRUE(std::isfinite(inside(runner.hole).tracking[0].knee_sharpness));
        }
    }
}

// ---------------------------------------------------------------- harmonic analysis

TEST(SpectralHoleHarmonics, WindowBoundedAtDefaultsAndBassKindStartsAtZero) {
    auto s = make_settings(false, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 70);
    hole->framing().rate = 44100.0f;
    inside(hole).gen_start_hz = s.start_at_freq_2;
    // Harmonic comb below the start frequency with a wide spacing (40 bins).
    std::vector<float> a(1028, 1.0f), b(1028, 50.0f), g(513), w(512);
    // Peaks at bins 40, 80, 120 and 160, all below the 9,200 Hz start at about bin 214.
    for (int k = 40; k < 200; k += 40) a[2 * k] = 20000.0f;
    hole->AnalyzeHarmonics(a.data(), b.data(), 512, g.data(), w.data(), 0);
    // The peaks are 40 bins apart, yet the window may not exceed 23, the 1 kHz hole window at this
    // rate.
    EXPECT_LE(inside(hole).last_harmonic_window, 23);
    EXPECT_GE(inside(hole).last_harmonic_window, 1);
    EXPECT_TRUE(all_finite(b.data(), 1026));
    // Bass kind: start frequency 0, no band power, window of one bin; every
    // bin counts as generated in the reference row.
    auto bs = make_settings(false, true);
    std::unique_ptr<SpectralHole> bass = module_on(bs, 120);
    bass->framing().rate = 44100.0f;
    inside(bass).gen_start_hz = bs.start_at_freq_2;
    std::vector<float> b2(1028, 50.0f);
    // A fresh generated spectrum is used because the first analysis rewrote its own. Channel 1 is
    // passed, so the reference row is read from rows[1] below.
    bass->AnalyzeHarmonics(a.data(), b2.data(), 512, g.data(), w.data(), 1);
    EXPECT_EQ(inside(bass).last_harmonic_window, 1);
    // Real and imaginary parts are both 50, so the magnitude is 50 times the square root of 2,
    // about 70.7.
    for (int k = 0; k < 40; k++) EXPECT_NEAR(inside(bass).rows[1].reference_magnitude[k], 50.0f * std::sqrt(2.0f), 1e-3f) << k;
}

TEST(SpectralHoleHarmonics, GeneratedBinAboveTheInputIsRemovedWhereTheInputIsPresent) {
    auto s = make_settings(false, false);
    std::unique_ptr<SpectralHole> hole = module_on(s, 70);
    hole->framing().rate = 44100.0f;
    inside(hole).gen_start_hz = 9200.0f;
    std::vector<float> a(1028, 0.0f), b(1028, 0.0f), g(513), w(512);
    for (int k = 0; k <= 512; k++) {
        a[2 * k] = 1000.0f;
        b[2 * k] = 10.0f;  // generated below the input: miss = 0
    }
    hole->AnalyzeHarmonics(a.data(), b.data(), 512, g.data(), w.data(), 0);
    // The zero is required from bin 0 on, below the start frequency at about bin 214 as well as
    // above it.
    for (int k = 0; k < 512; k++) ASSERT_EQ(b[2 * k], 0.0f) << k;
}

// ---------------------------------------------------------------- exciter curve

TEST(SpectralHoleExciter, BreakPointsFlatCurveAndFilteredMultiplier) {
    auto s = make_settings(false, true);
    std::unique_ptr<SpectralHole> hole = module_on(s, 120);
    hole->framing().rate = 44100.0f;
    // The scratch space is supplied by the caller, here 2 x 512 + 18 = 1,042 floats.
    std::vector<float> x(1028), scratch(2 * 512 + 18);
    // All four break frequencies below half a bin: break points 1, 2, 3, 4.
    s.exciter_start_freq[0] = s.exciter_mid1_freq[0] = s.exciter_mid2_freq[0] = s.exciter_end_freq[0] = 1.0f;
    // Four different multipliers, so that a value read back tells which part of the curve produced
    // it. The frequency of 1 Hz is only 0.02 bin, so the break points are forced apart to
    // consecutive bins.
    s.exciter_mul_start[0] = 2.0f;
    s.exciter_mul_mid1[0] = 3.0f;
    s.exciter_mul_mid2[0] = 4.0f;
    s.exciter_mul_end[0] = 5.0f;
    take(*hole, s);
    // With every float at 1 the processed spectrum is the gain curve itself. Index 2k is the real
    // part of bin k.
    std::fill(x.begin(), x.end(), 1.0f);
    hole->ApplyExciterCurve(x.data(), 0, 10, 512, scratch.data());
    EXPECT_EQ(inside(hole).exciter_break[0][0], 1.0f);
    EXPECT_EQ(inside(hole).exciter_break[0][1], 2.0f);
    EXPECT_EQ(inside(hole).exciter_break[0][2], 3.0f);
    EXPECT_EQ(inside(hole).exciter_break[0][3], 4.0f);
    EXPECT_EQ(x[0], 2.0f);
    EXPECT_EQ(x[2], 2.0f);   // bin 1 = x0: start of the first crossfade
    EXPECT_EQ(x[8], 5.0f);   // bin 4 and up: end multiplier
    EXPECT_EQ(x[1024], 5.0f);
    // Equal multipliers: flat whatever the frequencies (set 1 keeps its own cache).
    std::fill(x.begin(), x.end(), 1.0f);
    // Set 1 still has its default multipliers, so it must not see the values written to set 0
    // above.
    hole->ApplyExciterCurve(x.data(), 1, 10, 512, scratch.data());
    for (int i = 0; i <= 1024; i++) ASSERT_EQ(x[i], 1.0f) << i;
    // A rate change alone rebuilds the curve (the break points move).
    s.exciter_start_freq[0] = 1000.0f;
    s.exciter_mid1_freq[0] = 2000.0f;
    s.exciter_mid2_freq[0] = 3000.0f;
    s.exciter_end_freq[0] = 4000.0f;
    take(*hole, s);
    std::fill(x.begin(), x.end(), 1.0f);
    hole->ApplyExciterCurve(x.data(), 0, 10, 512, scratch.data());
    // 1,000 Hz at 44.1 kHz is bin 23.22. At half the rate a bin is half as wide, so the same
    // frequency moves to 46.44.
    const float x0_44 = inside(hole).exciter_break[0][0];
    EXPECT_NEAR(x0_44, 1024.0f * 1000.0f / 44100.0f, 1e-3f);
    hole->framing().rate = 22050.0f;
    // The spectrum is not refilled because only the break points are read after this call.
    hole->ApplyExciterCurve(x.data(), 0, 10, 512, scratch.data());
    EXPECT_NEAR(inside(hole).exciter_break[0][0], 2.0f * x0_44, 1e-3f);
    // Filter on, flat spectrum: q = min(threshold, 1) = 1, so the gain is the
    // curve plus the full filtered multiplier (0 below 6 kHz, 1 above 9 kHz).
    auto f = make_settings(false, true);
    f.exciter_filter_on = 1;
    std::unique_ptr<SpectralHole> filt = module_on(f, 120);
    filt->framing().rate = 44100.0f;
    std::fill(x.begin(), x.end(), 0.0f);
    for (int k = 0; k <= 512; k++) x[2 * k] = 100.0f;
    filt->ApplyExciterCurve(x.data(), 0, 10, 512, scratch.data());
    EXPECT_NEAR(x[2 * 50], 100.0f * (1.0f + 0.0f), 1e-3f);     // 2.2 kHz
    EXPECT_NEAR(x[2 * 400], 100.0f * (1.0f + 1.0f), 1e-3f);    // 17 kHz
    // A single strong peak among small values gets a small gain.
    std::fill(x.begin(), x.end(), 0.0f);
    for (int k = 0; k <= 512; k++) x[2 * k] = 1.0f;
    // Bin 300 is about 12.9 kHz, where the filtered multiplier is already at its full 1. A gain
    // near 1 here is therefore due to the peak's size, while the small bin 450 still gets nearly
    // 2.
    x[2 * 300] = 1e5f;
    filt->ApplyExciterCurve(x.data(), 0, 10, 512, scratch.data());
    EXPECT_LT(x[2 * 300], 1e5f * 1.01f);
    EXPECT_GT(x[2 * 450], 1.9f);
}

// ---------------------------------------------------------------- object state

TEST(SpectralHoleObject, ConstructionAndResetValues) {
    auto s = make_settings(true, false);
    // Built, not yet given a record.
    std::unique_ptr<SpectralHole> hole(new SpectralHole(75, nullptr));
    EXPECT_EQ(hole->framing().size, 4096);
    EXPECT_EQ(hole->framing().overlap, 1024);
    EXPECT_EQ(hole->params().reference_rate, 1000000.0f);
    EXPECT_EQ(hole->DetectedCutoff(), -1.0f);
    EXPECT_EQ(inside(hole).layout_log2, -1);
    // These four fields are set away from their starting values, so the checks after Reset can
    // tell a restored field from one left alone.
    inside(hole).analysis_gain[1] = 0.2f;
    inside(hole).tracking[0].knee_position = 3.0f;
    inside(hole).tracking[0].top_bin = 300.0f;
    inside(hole).calibration_state = -1;
    hole->Reset();
    // Reset restores the gain and the knee position but leaves the tracked top and a finished
    // calibration as they are.
    EXPECT_EQ(inside(hole).analysis_gain[1], 1.0f);
    EXPECT_EQ(inside(hole).tracking[0].knee_position, 512.0f);
    EXPECT_EQ(inside(hole).tracking[0].top_bin, 300.0f);  // tracked top survives a reset
    EXPECT_EQ(inside(hole).calibration_state, -1);
    // Shared tracking round trip through the history.
    std::unique_ptr<SpectrumHistory> h(new SpectrumHistory());
    hole->PublishSharedTracking(h.get());
    EXPECT_EQ(h->top_bin[0], 300.0f);
    // Cleared between publishing and loading, so the 300 read back can only have come from the
    // history.
    inside(hole).tracking[0].top_bin = 0.0f;
    hole->LoadSharedTracking(h.get());
    EXPECT_EQ(inside(hole).tracking[0].top_bin, 300.0f);
    // Defaults by kind.
    EXPECT_FLOAT_EQ(s.volume, 1.41f);
    EXPECT_EQ(make_settings(false, true).rotation, 0.5f);
    EXPECT_EQ(make_settings(false, false).start_at_freq_2, 9200.0f);
}

TEST(Delossifier, WindowAndStartState) {
    std::unique_ptr<Delossifier> d(new Delossifier());
    EXPECT_FALSE(d->Started());
    const float* window = d->SubFrameWindow();
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_EQ(window[128], 1.0f);
    EXPECT_EQ(*std::max_element(window, window + 256), 1.0f);
    // Half a sine over 256 points. It starts at 0 and peaks at 128, but the closing zero would be
    // point 256 and is not stored: the last entry is about 0.012.
    for (int i = 1; i < 256; i++) EXPECT_NEAR(window[i], std::sin(i * M_PI / 256), 1e-6) << i;
}

}  // namespace spectral_hole_analysis_test
