#include "modules/bass/bass_boost.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "dsp/core/module.h"
#include "support/allocation_counter.h"
#include "support/bass_boost_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace bass_boost_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The framing of a block format, two channels.
BlockSpec framing(const BlockFormat& f) {
    return block_spec_of(f);
}

class Rig {
public:
    Rig() {
        fft_setups_acquire();
        pool_ = create_scratch_pool();
        memory_ = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work_ = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        buffers_ = FftBufferPair{memory_, work_};
    }
    ~Rig() {
        aligned_free(work_);
        aligned_free(memory_);
        destroy_scratch_pool(pool_);
        fft_setups_release();
    }
    const FftBufferPair* fft() const { return &buffers_; }
    ScratchPool* pool() const { return pool_; }
    // Prepares `bb` for the framing of `f` (keeping its running state, as a
    // module that already ran at that framing would), hands it `params` and
    // runs the interleaved block `x` in place; false when the module refused
    // the framing.
    bool Run(BassBoost& bb, const BassBoostParams& params, const BlockFormat& f, float* x) const {
        if (!bb.Prepare(framing(f), ModuleServices{})) return false;
        bb.SetParams(params);
        bb.ProcessPairs(fft(), pool(), static_cast<const BlockAnalyzer*>(f.analyzer), x);
        return true;
    }
    BlockFormat Format(int32_t log2n, float rate) const {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = 0;
        f.overlap2 = 0;
        f.log2_size = log2n;
        f.rate = rate;
        f.pool = pool_;
        f.hop = f.length;
        return f;
    }

private:
    ScratchPool* pool_ = nullptr;
    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair buffers_{};
};

// Interleaved stereo sine, the same on both sides, with a little phase offset
// on the right so that the two sides are not bit-identical.
std::vector<float> stereo_sine(int32_t n, double rate, double f, double amp) {
    std::vector<float> x(2 * n);
    for (int32_t i = 0; i < n; i++) {
        x[2 * i] = static_cast<float>(amp * std::sin(2.0 * kPi * f * i / rate));
        x[2 * i + 1] = static_cast<float>(amp * std::sin(2.0 * kPi * f * i / rate + 0.3));
    }
    return x;
}

// FFTW magnitude of one channel at bin k.
double fftw_bin(const float* block, int32_t n, int32_t channel, int32_t k) {
    std::vector<float> in(n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    for (int32_t i = 0; i < n; i++) in[i] = block[2 * i + channel];
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return std::hypot(out[k][0], out[k][1]);
}

double peak_abs(const std::vector<float>& x) {
    double m = 0.0;
    for (float v : x) m = std::max(m, static_cast<double>(std::fabs(v)));
    return m;
}

// The module's record: `record` with the peak level L and the request flag.
BassBoostParams params_of(const BassBoostSettings& record, float level = BassBoost::kFullScale,
                          uint8_t request = 0) {
    BassBoostParams p;
    p.record = record;
    p.peak_level = level;
    p.request = request;
    return p;
}

// A band wide enough that a 50 Hz tone lies in the flat part of both filters.
BassBoostSettings wide_band() {
    BassBoostSettings s;
    s.freq1 = 200.0f;
    s.freq2 = 400.0f;
    s.harmonics_freq1 = 400.0f;
    s.harmonics_freq2 = 1000.0f;
    s.preserve_louder_peaks = 0;
    return s;
}

// 50 Hz at 51.2 kHz is bin 4 of a 4,096-frame block: a whole number of periods.
constexpr float kRate = 51200.0f;
constexpr int32_t kLog2 = 12;
constexpr int32_t kN = 1 << kLog2;
constexpr int32_t kToneBin = 4;
constexpr double kTone = 50.0;

}  // namespace

// ---------------------------------------------------------------- peak hold

struct HoldCase {
    float value, reference, expected;  // clamp factor 2
};

TEST(BassBoostHoldPeaks, ClampsEveryEntryToItsBound) {
    const HoldCase cases[] = {
        {0.5f, 1.0f, 0.5f},     // inside: unchanged
        {3.0f, 1.0f, 2.0f},     // above: upper bound
        {-3.0f, 1.0f, -2.0f},   // below: lower bound
        {5.0f, 0.0f, 0.0f},     // zero reference forces 0
        {-5.0f, 0.0f, 0.0f},
        {0.1f, -1.0f, 2.0f},    // negative reference: -x r for every input
        {-9.0f, -1.0f, 2.0f},
        {1.0f, 0.5f, 1.0f},     // exactly on the bound
    };
    for (bool fast : {true, false}) {
        set_optimised_path(fast);
        // Odd sample counts: the last pair must be clamped too.
        for (int32_t n : {1, 2, 3, 4}) {
            std::vector<float> v, r;
            std::vector<float> expected;
            for (int32_t i = 0; i < 2 * n; i++) {
                const HoldCase& c = cases[i % 8];
                v.push_back(c.value);
                r.push_back(c.reference);
                expected.push_back(c.expected);
            }
            BassBoost::HoldPeaks(v.data(), r.data(), n, 2.0f);
            for (int32_t i = 0; i < 2 * n; i++) {
                EXPECT_EQ(v[i], expected[i]) << "fast " << fast << " n " << n << " entry " << i;
            }
        }
    }
    set_optimised_path(true);
    float v[2] = {7.0f, -7.0f};
    const float r[2] = {1.0f, 1.0f};
    BassBoost::HoldPeaks(v, r, 0, 1.0f);
    EXPECT_EQ(v[0], 7.0f);
    EXPECT_EQ(v[1], -7.0f);
    float nan_value[4] = {std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f, 1.0f};
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    BassBoost::HoldPeaks(nan_value, ones, 2, 0.5f);
    EXPECT_TRUE(std::isnan(nan_value[0]));
    EXPECT_EQ(nan_value[1], 0.5f);
}

TEST(BassBoostHoldPeaks, FourLaneFormEqualsScalarForm) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> val(-3.0f, 3.0f), ref(-0.2f, 1.5f);
    for (int32_t n : {1, 5, 64, 1023}) {
        std::vector<float> v(2 * n), r(2 * n);
        for (int32_t i = 0; i < 2 * n; i++) {
            v[i] = val(rng);
            r[i] = ref(rng);
        }
        std::vector<float> scalar = v, fast = v, generic = v;
        BassBoost::HoldPeaksScalar(scalar.data(), r.data(), n, 1.3f);
        set_optimised_path(true);
        BassBoost::HoldPeaks(fast.data(), r.data(), n, 1.3f);
        set_optimised_path(false);
        BassBoost::HoldPeaks(generic.data(), r.data(), n, 1.3f);
        set_optimised_path(true);
        for (int32_t i = 0; i < 2 * n; i++) {
            ASSERT_EQ(fast[i], scalar[i]) << i;
            ASSERT_EQ(generic[i], scalar[i]) << i;
            ASSERT_LE(std::fabs(scalar[i]), 1.3f * std::fabs(r[i]) + 1e-6f) << i;
        }
    }
}

TEST(BassBoostHoldPeaks, TrackPeaksUsesConstantBandInTheMiddle) {
    const int32_t n = 8;
    std::vector<float> v(2 * n, 5.0f), r(2 * n, 0.5f);
    BassBoost::TrackPeaks(v.data(), r.data(), n, 2, 3, 2.0f);
    for (int32_t i = 0; i < 2 * n; i++) {
        const bool edge = i < 4 || i >= 2 * (n - 3);
        EXPECT_EQ(v[i], edge ? 1.0f : 2.0f) << i;
    }
}

// ---------------------------------------------------------------- peak level

TEST(BassBoostLevel, PeakLevelFromSettings) {
    BassBoostSettings s;
    EXPECT_FLOAT_EQ(bass_boost_peak_level(s, false, 6270.0f, 7290.0f, 7290.0f), 49152.0f);
    EXPECT_FLOAT_EQ(bass_boost_peak_level(s, true, 6270.0f, 7290.0f, 7290.0f), 25807.5f);
    s.clip_level_is_relative = 0;
    EXPECT_FLOAT_EQ(bass_boost_peak_level(s, true, 6270.0f, 7290.0f, 7290.0f), 49152.0f);
}

// ---------------------------------------------------------------- process

class BassBoostProcess : public ::testing::Test {
protected:
    std::vector<float> Run(BassBoostSettings& s, std::vector<float> x, int32_t log2n = kLog2,
                           float rate = kRate, float level = BassBoost::kFullScale,
                           const BlockAnalyzer* analyzer = nullptr) {
        BassBoost bb;
        EXPECT_TRUE(bb.Ready());
        BlockFormat f = rig.Format(log2n, rate);
        f.analyzer = const_cast<BlockAnalyzer*>(analyzer);
        EXPECT_TRUE(rig.Run(bb, params_of(s, level), f, x.data()));
        return x;
    }
    Rig rig;
};

// A quiet bass tone inside the band comes back pi/2 larger (+3.92 dB): the band
// is replaced by L sin(band pi / 2L), which is pi/2 times the band for small
// values.
TEST_F(BassBoostProcess, QuietBandToneComesBackPiOverTwoLarger) {
    BassBoostSettings s = wide_band();
    const double amp = 0.001 * BassBoost::kFullScale;
    const auto x = stereo_sine(kN, kRate, kTone, amp);
    const auto y = Run(s, x);
    for (int32_t c = 0; c < 2; c++) {
        const double gain = fftw_bin(y.data(), kN, c, kToneBin) / fftw_bin(x.data(), kN, c, kToneBin);
        EXPECT_NEAR(gain, kPi / 2.0, 1e-4) << c;
        EXPECT_NEAR(20.0 * std::log10(gain), 3.92, 0.005) << c;
    }
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_NEAR(y[i], kPi / 2.0 * x[i], 1e-3 * amp) << i;
}

// With the default band (taper from 0 Hz to 120 Hz, preserve-louder-peaks on)
// the tone's share in the band is taken twice through the boost filter, so the
// output is x + (pi/2 - 1) G^2 x with G the filter's gain at 50 Hz, measured
// here on a separate BandFilter of the same edges.
TEST_F(BassBoostProcess, DefaultBandRaisesToneByTheBandShare) {
    BassBoostSettings s;
    const double amp = 0.001 * BassBoost::kFullScale;
    const auto x = stereo_sine(kN, kRate, kTone, amp);
    const auto y = Run(s, x);

    BandFilter probe(0, 0, 0, nullptr, 0);
    probe.rate = kRate;
    probe.SetBlockSize(kLog2, 0, 8);
    probe.AttachFftBuffers(rig.fft());
    probe.params->high_freq = 120.0f;
    probe.params->taper_start = 0.0f;
    std::vector<float> band(2 * kN + 2);
    SpectralGainStep::ApplyBands(&probe, x.data(), band.data());
    const double g = fftw_bin(band.data(), kN, 0, kToneBin) / fftw_bin(x.data(), kN, 0, kToneBin);
    ASSERT_GT(g, 0.3);
    ASSERT_LT(g, 0.9);
    const double gain = fftw_bin(y.data(), kN, 0, kToneBin) / fftw_bin(x.data(), kN, 0, kToneBin);
    EXPECT_NEAR(gain, 1.0 + (kPi / 2.0 - 1.0) * g * g, 2e-4);
}

// A tone above the "no boost" frequency has no share in the band.
TEST_F(BassBoostProcess, ToneAboveTheBandIsUnchanged) {
    BassBoostSettings s;
    const double amp = 0.3 * BassBoost::kFullScale;
    const auto x = stereo_sine(kN, kRate, 1000.0, amp);  // bin 80
    const auto y = Run(s, x);
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_NEAR(y[i], x[i], 1e-4 * amp) << i;
}

// The saturated band never exceeds L x wo: with the harmonics filter opened
// beyond the Nyquist frequency, the difference output is that band itself.
TEST_F(BassBoostProcess, SaturatedBandStaysWithinPeakLevel) {
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    BlockFormat f = rig.Format(kLog2, kRate);
    f.overlap = kN / 4;
    f.overlap2 = kN / 8;
    f.hop = kN - f.overlap;
    analyzer.Process(f, 0);
    const float* wo = analyzer.Window(2);

    BassBoostSettings s = wide_band();
    s.harmonics_freq1 = 1.0e6f;
    s.harmonics_freq2 = 1.0e6f;
    s.difference = 1;
    for (float level : {1000.0f, 8000.0f}) {
        BassBoost bb;
        auto x = stereo_sine(kN, kRate, kTone, 30000.0);
        f.analyzer = &analyzer;
        ASSERT_TRUE(rig.Run(bb, params_of(s, level, 1), f, x.data()));
        double worst = 0.0;
        for (int32_t i = 0; i < 2 * kN; i++) {
            worst = std::max(worst, static_cast<double>(std::fabs(x[i]) / (level * wo[i])));
        }
        EXPECT_LE(worst, 1.0 + 1e-3) << level;
        EXPECT_GT(worst, 0.9) << level;  // the band did saturate
    }
}

TEST_F(BassBoostProcess, DriveBelowMinimumCountsAsOneHundredth) {
    const auto x = stereo_sine(kN, kRate, kTone, 20000.0);
    auto run = [&](float drive) {
        BassBoostSettings s = wide_band();
        s.drive = drive;
        return Run(s, x, kLog2, kRate, 2000.0f);
    };
    const auto reference = run(0.01f);
    for (float drive : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const auto y = run(drive);
        for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(y[i], reference[i]) << drive << " " << i;
    }
    // Higher drive, lower output: the band saturates harder against L.
    const auto other = run(0.5f);
    EXPECT_LT(2.0 * peak_abs(other), peak_abs(reference));
}

// Strength x quick amount s between 0.99 and 1.01 takes the whole band out
// (stereo - B) before adding s times the saturated band; other values take
// s x B out.
TEST_F(BassBoostProcess, StrengthNearOneSubtractsTheWholeBand) {
    const double amp = 0.001 * BassBoost::kFullScale;
    const auto x = stereo_sine(kN, kRate, kTone, amp);
    struct Case {
        float strength, quick;
        double gain;
    };
    const double h = kPi / 2.0;
    const Case cases[] = {
        {1.0f, 1.0f, h},
        {1.005f, 1.0f, 1.005 * h},
        {0.5f, 2.0f, h},
        {1.02f, 1.0f, 1.0 - 1.02 + 1.02 * h},
        {0.5f, 1.0f, 1.0 - 0.5 + 0.5 * h},
        {0.0f, 1.0f, 1.0},
    };
    for (const Case& c : cases) {
        BassBoostSettings s = wide_band();
        s.strength = c.strength;
        s.quick = c.quick;
        const auto y = Run(s, x);
        const double gain = fftw_bin(y.data(), kN, 0, kToneBin) / fftw_bin(x.data(), kN, 0, kToneBin);
        EXPECT_NEAR(gain, c.gain, 2e-4) << c.strength << " x " << c.quick;
    }
}

TEST_F(BassBoostProcess, PeakLevelZeroSaturatesToSilence) {
    const double amp = 0.2 * BassBoost::kFullScale;
    const auto x = stereo_sine(kN, kRate, kTone, amp);
    BassBoostSettings s = wide_band();
    // Without peak preservation the band goes and nothing comes back.
    const auto y = Run(s, x, kLog2, kRate, 0.0f);
    EXPECT_LT(peak_abs(y), 1e-4 * amp);
    // With it the band is first clipped to 0: nothing is taken, nothing added.
    s.preserve_louder_peaks = 1;
    const auto z = Run(s, x, kLog2, kRate, 0.0f);
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_NEAR(z[i], x[i], 1e-5 * amp) << i;
}

// Blocks below 2^10 run at twice the length on the block followed by its time
// reverse; the first half equals the direct path on that doubled block.
TEST_F(BassBoostProcess, ShortBlocksUseTheMirroredBlock) {
    const int32_t log2n = 9, n = 1 << log2n;
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    std::vector<float> x(2 * n);
    for (float& v : x) v = noise(rng);
    std::vector<float> doubled(4 * n);
    for (int32_t i = 0; i < n; i++) {
        doubled[2 * i] = x[2 * i];
        doubled[2 * i + 1] = x[2 * i + 1];
        doubled[2 * (2 * n - 1 - i)] = x[2 * i];
        doubled[2 * (2 * n - 1 - i) + 1] = x[2 * i + 1];
    }
    for (uint8_t preserve : {0, 1}) {
        for (float drive : {0.5f, 2.0f}) {
            BassBoostSettings s;
            s.preserve_louder_peaks = preserve;
            s.drive = drive;
            const auto y = Run(s, x, log2n, 44100.0f, 4000.0f);
            const auto ref = Run(s, doubled, log2n + 1, 44100.0f, 4000.0f);
            for (int32_t i = 0; i < 2 * n; i++) {
                ASSERT_NEAR(y[i], ref[i], 1e-3f) << int(preserve) << " " << drive << " " << i;
            }
        }
    }
    BassBoostSettings s;
    BassBoost bb;
    auto block = x;
    ASSERT_TRUE(rig.Run(bb, params_of(s), rig.Format(9, 44100.0f), block.data()));
    EXPECT_EQ(bb.framing().log2_size, 9);
    EXPECT_EQ(inside(bb).boost_filter->log2_size, 10);
    EXPECT_EQ(inside(bb).harmonics_filter->log2_size, 10);
    block = doubled;
    ASSERT_TRUE(rig.Run(bb, params_of(s), rig.Format(10, 44100.0f), block.data()));
    EXPECT_EQ(bb.framing().log2_size, 10);
    EXPECT_EQ(inside(bb).boost_filter->log2_size, 10);
}

// Meters: rms of the band times 1.4144272 / L (not sqrt 2), held maxima with
// the re-arm byte.
TEST_F(BassBoostProcess, MetersUseTheirScaleAndReArm) {
    BassBoostSettings s = wide_band();
    BassBoost bb;
    const float level = BassBoost::kFullScale;
    const BassBoostParams params = params_of(s, level);
    const double amp = 0.001 * level;
    auto x = stereo_sine(kN, kRate, kTone, amp);
    ASSERT_TRUE(rig.Run(bb, params, rig.Format(kLog2, kRate), x.data()));
    const double in = amp / std::sqrt(2.0) * 1.4144272 / level;
    EXPECT_NEAR(inside(bb).input_read[0], in, 2e-5 * in);
    EXPECT_NEAR(inside(bb).input_read[1], in, 2e-5 * in);
    EXPECT_NEAR(inside(bb).output_read[0], kPi / 2.0 * in, 1e-4 * in);
    EXPECT_EQ(inside(bb).input_max[0], inside(bb).input_read[0]);
    EXPECT_EQ(inside(bb).updated[0], 1);
    EXPECT_EQ(inside(bb).updated[1], 1);
    EXPECT_EQ(inside(bb).rearm, 0);

    // Quieter block: the since-read value keeps the maximum until re-armed.
    auto quiet = stereo_sine(kN, kRate, kTone, amp / 4.0);
    ASSERT_TRUE(rig.Run(bb, params, rig.Format(kLog2, kRate), quiet.data()));
    EXPECT_NEAR(inside(bb).input_read[0], in, 2e-5 * in);
    inside(bb).rearm = 1;
    quiet = stereo_sine(kN, kRate, kTone, amp / 4.0);
    ASSERT_TRUE(rig.Run(bb, params, rig.Format(kLog2, kRate), quiet.data()));
    EXPECT_NEAR(inside(bb).input_read[0], in / 4.0, 2e-5 * in);
    EXPECT_NEAR(inside(bb).input_max[0], in, 2e-5 * in);

    bb.Reset();
    EXPECT_EQ(inside(bb).input_max[0], 0.0f);
    EXPECT_EQ(inside(bb).rearm, 1);
    EXPECT_EQ(inside(bb).updated[0], 0);
}

TEST_F(BassBoostProcess, DifferenceNeedsTheRequestFlag) {
    BassBoostSettings s = wide_band();
    s.difference = 1;
    const double amp = 0.001 * BassBoost::kFullScale;
    const auto x = stereo_sine(kN, kRate, kTone, amp);
    BassBoost bb;
    auto y = x;
    ASSERT_TRUE(rig.Run(bb, params_of(s), rig.Format(kLog2, kRate), y.data()));
    EXPECT_NEAR(fftw_bin(y.data(), kN, 0, kToneBin) / fftw_bin(x.data(), kN, 0, kToneBin), kPi / 2,
                1e-4);
    y = x;
    ASSERT_TRUE(rig.Run(bb, params_of(s, BassBoost::kFullScale, 1), rig.Format(kLog2, kRate), y.data()));
    // Only what the module puts in: the saturated band.
    EXPECT_NEAR(fftw_bin(y.data(), kN, 0, kToneBin) / fftw_bin(x.data(), kN, 0, kToneBin), kPi / 2,
                1e-4);
    const auto plain = Run(s, x);  // request 0
    double diff = 0.0;
    for (int32_t i = 0; i < 2 * kN; i++) diff = std::max(diff, std::fabs(double(plain[i]) - y[i]));
    EXPECT_LT(diff, 1e-3 * amp);  // the whole tone is in the band: both are pi/2 x
}

// Silence, a full-scale square and DC stay finite at every block size and
// rate, with the analysis windows of an overlapped framing; once running, a
// block allocates nothing.
TEST_F(BassBoostProcess, FiniteForHardSignalsAtAllSizesAndRates) {
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    BassBoostSettings s;
    s.drive = 4.0f;
    BassBoost bb;
    for (int32_t log2n = 7; log2n <= 12; log2n++) {
        const int32_t n = 1 << log2n;
        for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
            BlockFormat f = rig.Format(log2n, rate);
            f.overlap = n / 4;
            f.overlap2 = n / 8;
            f.hop = n - f.overlap;
            analyzer.Process(f, 0);
            f.analyzer = &analyzer;
            for (int kind = 0; kind < 3; kind++) {
                for (uint8_t preserve : {0, 1}) {
                    s.preserve_louder_peaks = preserve;
                    std::vector<float> x(2 * n);
                    for (int32_t i = 0; i < 2 * n; i++) {
                        x[i] = kind == 0 ? 0.0f
                               : kind == 1 ? (((i / 2) / 37) % 2 ? 32767.0f : -32768.0f)
                                           : 32767.0f;
                    }
                    const int64_t before = kvtest::allocation_count();
                    ASSERT_TRUE(rig.Run(bb, params_of(s, 49152.0f), f, x.data()));
                    EXPECT_EQ(kvtest::allocation_count(), before);
                    for (int32_t i = 0; i < 2 * n; i++) {
                        ASSERT_TRUE(std::isfinite(x[i])) << log2n << " " << rate << " " << kind;
                    }
                    if (kind == 0) {
                        EXPECT_EQ(peak_abs(x), 0.0);
                    }
                }
            }
        }
    }
}

// Framings the module refuses; the contract's block then leaves the block as
// it is (without a pool as well).
TEST_F(BassBoostProcess, UnsupportedFramingsAndBlocksAreLeftAlone) {
    BassBoost bb;
    for (const BlockFormat& f : {rig.Format(13, 48000.0f), rig.Format(2, 48000.0f), rig.Format(12, 0.0f)})
        EXPECT_FALSE(bb.Prepare(framing(f), ModuleServices{})) << f.log2_size << " " << f.rate;
    std::vector<float> planes(2 * kBlockChannelStride, 1000.0f);
    const std::vector<float> before = planes;
    StereoBlock unprepared(planes.data(), 2, kN);
    bb.Process(unprepared);
    EXPECT_EQ(planes, before);
    ASSERT_TRUE(bb.PrepareFor(framing(rig.Format(kLog2, kRate)), ModuleServices{}));
    StereoBlock no_pool(planes.data(), 2, kN);
    bb.Process(no_pool);
    EXPECT_EQ(planes, before);
}

// The contract's block: the planes as interleaved pairs through the module,
// bit for bit what the pairs give; a mono block as both sides averaged back.
TEST_F(BassBoostProcess, PlanesGoThroughAsInterleavedPairs) {
    const BassBoostSettings s = wide_band();
    const auto pairs = stereo_sine(kN, kRate, kTone, 0.2 * BassBoost::kFullScale);
    ModuleServices services;
    services.pool = rig.pool();
    services.fft = rig.fft();
    BlockSpec spec = framing(rig.Format(kLog2, kRate));
    for (int32_t channels : {2, 1}) {
        std::vector<float> expected = pairs;
        if (channels == 1)
            for (int32_t i = 0; i < kN; i++) expected[2 * i + 1] = expected[2 * i];
        BassBoost reference;
        ASSERT_TRUE(rig.Run(reference, params_of(s), rig.Format(kLog2, kRate), expected.data()));
        std::vector<float> planes(2 * kBlockChannelStride, 0.0f);
        for (int32_t i = 0; i < kN; i++) {
            planes[i] = pairs[2 * i];
            planes[kBlockChannelStride + i] = pairs[2 * i + 1];
        }
        BassBoost bb;
        spec.channels = channels;
        ASSERT_TRUE(bb.PrepareFor(spec, services));
        bb.SetParams(params_of(s));
        StereoBlock block(planes.data(), channels, kN, 0, &services);
        bb.Process(block);
        for (int32_t i = 0; i < kN; i++) {
            if (channels == 2) {
                ASSERT_EQ(planes[i], expected[2 * i]) << i;
                ASSERT_EQ(planes[kBlockChannelStride + i], expected[2 * i + 1]) << i;
            } else {
                ASSERT_EQ(planes[i], (expected[2 * i] + expected[2 * i + 1]) * 0.5f) << i;
            }
        }
        EXPECT_EQ(std::count(rig.pool()->ss_inuse, rig.pool()->ss_inuse + max_ss, 1), 0) << channels;
    }
}

}  // namespace bass_boost_test
