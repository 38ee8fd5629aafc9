/*
 * Exercises a bass limiter from its parts up to the whole stage: the level and clip arithmetic,
 * the deep-bass shaper, the copy helpers, the per-bin Loudness2 limiter, then BassProtection on
 * full blocks. Expected values come from formulas worked here in double or from FFTW spectra, so
 * the tested transforms are not judged by themselves. Audio blocks are interleaved left/right
 * floats, and spectra are groups of four floats per bin. Tests that transform blocks borrow
 * buffers and a scratch pool from a Rig; those that run BassProtection call prepare before
 * ProcessPairs to set framing and settings.
 */
#include "modules/dynamics/bass_protection.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "support/allocation_counter.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/loudness2.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace bass_protection_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// FFT set-ups, buffers and a scratch pool for one test.
class Rig {
public:
    // The set-ups are acquired before anything else and released last, and the destructor undoes
    // the steps in reverse order.
    Rig() {
        fft_setups_acquire();
        pool_ = create_scratch_pool();
        memory_ = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work_ = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        // 4 * 4200 * 4 bytes hold 4200 groups of four floats. A block of n pairs needs n / 2 + 1
        // groups, so the largest one used here, 4096 pairs, takes 2049.
        spectrum_ = static_cast<float*>(aligned_calloc(4 * 4200 * 4, "test"));
        buffers_ = FftBufferPair{memory_, work_};
    }
    ~Rig() {
        aligned_free(spectrum_);
        aligned_free(work_);
        aligned_free(memory_);
        destroy_scratch_pool(pool_);
        fft_setups_release();
    }
    // Points into this object, and the pair itself points at memory_ and work_, so neither may be
    // used after the Rig is gone.
    const FftBufferPair* fft() const { return &buffers_; }
    ScratchPool* pool() const { return pool_; }
    float* spectrum() const { return spectrum_; }
    // Describes blocks without overlap: the hop equals the length. A test that wants overlap must
    // change overlap and hop together so that hop + overlap stays the length, and must set the
    // analyzer itself.
    BlockFormat Format(int32_t log2n, float rate) const {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = 0;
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
    float* spectrum_ = nullptr;
    FftBufferPair buffers_{};
};

// Per-channel magnitude spectrum of an interleaved stereo block, by FFTW.
std::vector<double> fftw_magnitudes(const float* block, int32_t n, int32_t channel) {
    std::vector<float> in(n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    for (int32_t i = 0; i < n; i++) in[i] = block[2 * i + channel];
    // The input is filled before planning, which works only because FFTW_ESTIMATE leaves the
    // arrays alone; a measuring plan would overwrite them. The transform is not scaled: a sine of
    // amplitude A on an exact bin gives A * n / 2.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> mag(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) mag[k] = std::hypot(out[k][0], out[k][1]);
    return mag;
}

// Stereo spectrum in groups of four floats (left, right), by FFTW.
void fftw_stereo_spectrum(const float* block, int32_t n, float* groups) {
    for (int32_t c = 0; c < 2; c++) {
        std::vector<float> in(n);
        std::vector<fftwf_complex> out(n / 2 + 1);
        for (int32_t i = 0; i < n; i++) in[i] = block[2 * i + c];
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        for (int32_t k = 0; k <= n / 2; k++) {
            // Channel c takes floats 2c and 2c + 1 of the group, so the real part of the right
            // channel at bin 1 lands at index 6.
            groups[4 * k + 2 * c] = out[k][0];
            groups[4 * k + 2 * c + 1] = out[k][1];
        }
    }
}

// The allowance of the weighting at bin k: 1 + base (1 - u) up to 6 kHz, then 1.
double allowance(int32_t k, int32_t n, double rate) {
    // u is the bin's frequency over 6 kHz. With n = 4096 at 48 kHz it reaches 1 at bin 512, so bin
    // 256 is allowed 1.5 and bins from 512 up exactly 1.
    const double u = k * rate / (6000.0 * n);
    return u <= 1.0 ? 2.0 - u : 1.0;
}

// The right channel is 0.8 of the left, so a mix-up of channels shows in the results. Eight spare
// zero floats follow the 2n samples, which is why loops over a block stop at 2 * n and not at
// size().
std::vector<float> stereo_sine(int32_t n, double rate, double freq, double amp) {
    std::vector<float> x(2 * n + 8, 0.0f);
    for (int32_t i = 0; i < n; i++) {
        const float v = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate));
        x[2 * i] = v;
        x[2 * i + 1] = 0.8f * v;
    }
    return x;
}

// The module prepared for blocks of 2^log2n pairs at `rate`, with the record.
void prepare(BassProtection& bp, const BassProtectionSettings& s, int32_t log2n, float rate) {
    BlockSpec spec;
    spec.rate = rate;
    spec.log2_size = log2n;
    spec.length = 1 << log2n;
    spec.channels = 2;
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
    // calling test goes on, with the settings not applied.
    ASSERT_TRUE(bp.PrepareFor(spec, ModuleServices{}));
    bp.SetParams(BassProtectionParams{s, 0.0f});
}

}  // namespace

// The expected values follow 32768 * clip / 100 / (1 + divisor): 100 with divisor 3 gives 8192.
// Clip levels above 100 are not capped, as 1000 gives 327680.
TEST(BassProtectionLevel, ClipLevelAndDivisor) {
    struct Case { float clip, divisor; double expected; };
    const Case cases[] = {{100.0f, 0.0f, 32768.0}, {100.0f, 1.0f, 16384.0}, {100.0f, 3.0f, 8192.0},
                          {0.0f, 0.0f, 0.0}, {1000.0f, 0.0f, 327680.0}, {50.0f, 0.0f, 16384.0}};
    BassProtectionSettings s;
    BassProtection bp;
    for (const Case& c : cases) {
        s.clip_level = c.clip;
        bp.SetParams(BassProtectionParams{s, c.divisor});
        // The added 1e-6 keeps a tolerance for the expected value 0, where the relative part
        // vanishes.
        EXPECT_NEAR(bp.Level(), c.expected, c.expected * 1e-6 + 1e-6) << c.clip << " " << c.divisor;
    }
}

// A 60 Hz sine far above L, split by the fundamental filter: after the clip
// step no sample exceeds (w3 (1 - h) + h) L, with h computed here in double.
TEST(BassProtectionClip, SplitBandStaysUnderWindowedLimit) {
    Rig rig;
    const int32_t log2n = 12, n = 1 << log2n;
    const double rate = 48000.0;
    BandFilter split(0, 0, 0, nullptr, BandFilter::kScratchFlag);
    split.SetBlockSize(log2n, 0, 8);
    split.rate = static_cast<float>(rate);
    // The 60 Hz test sine lies well below both frequencies, so nearly all of it should come out in
    // the split band.
    split.params->high_freq = 175.0f;
    split.params->taper_start = 125.0f;
    struct Case { double amp; double phase_window; float level; };
    // phase_window 0: window of ones; else a raised window that is small at the
    // block ends, so the edge correction h becomes > 0.
    const Case cases[] = {{30000.0, 0.0, 8000.0f}, {30000.0, 1.0, 8000.0f}, {20000.0, 1.0, 1000.0f},
                          {30000.0, 0.0, 0.5f}};
    for (const Case& c : cases) {
        auto x = stereo_sine(n, rate, 60.0, c.amp);
        std::vector<float> band(2 * n + 8), rest(2 * n + 8), w3(2 * n);
        for (int32_t i = 0; i < n; i++) {
            // The raised window is about 0.2 at the block ends and 1 in the middle. phase_window
            // serves only as a switch; its size does not matter.
            const double w = c.phase_window > 0 ? 0.2 + 0.8 * std::sin(kPi * (i + 0.5) / n) : 1.0;
            w3[2 * i] = w3[2 * i + 1] = static_cast<float>(w);
        }
        ASSERT_TRUE(BassSpectralSteps::SpectralCopyStep(&split, rig.fft(), rig.spectrum(), x.data(),
                                                        band.data(), rest.data()));
        float peak = 0.0f;
        for (int32_t j = 0; j < 2 * n; j++) peak = std::max(peak, std::fabs(band[j]));
        ASSERT_GT(peak, 0.5f * c.amp) << "the 60 Hz sine belongs to the split band";
        // The two outputs must add up to the input again, within 1e-5 of the amplitude: 0.3 for a
        // sine of 30000.
        for (int32_t j = 0; j < 2 * n; j++) ASSERT_NEAR(band[j] + rest[j], x[j], 1e-2f * c.amp / 1000);
        const double l = c.level;
        // The overshoots are taken before the clip step, which overwrites band. Only the very
        // first float (left) and the very last (right) count.
        const double first = std::fabs(band[0]) - w3[0] * l;
        const double last = std::fabs(band[2 * n - 1]) - w3[2 * n - 1] * l;
        // With L = 8000, a window of 0.2 and an end sample of 3000, the overshoot is 3000 - 1600 =
        // 1400 and h is 0.175; the limit there rises from 1600 to (0.2 * 0.825 + 0.175) * 8000 =
        // 2720. The divisor is floored at 1, which matters for the level of 0.5.
        const double h = std::min(std::max({first, 0.0, last}) / std::max(l, 1.0), 1.0);
        bassprot_clip_band(band.data(), w3.data(), n, c.level, true);
        for (int32_t j = 0; j < 2 * n; j++) {
            const double lim = (w3[j] * (1 - h) + h) * l;
            ASSERT_LE(std::fabs(band[j]), lim * (1 + 1e-6) + 1e-6) << j << " h " << h;
        }
        // Guards against a step that meets the limit by returning silence: with L = 8000 some
        // sample must still reach 1584.
        EXPECT_TRUE(std::any_of(band.begin(), band.begin() + 2 * n,
                                [&](float v) { return std::fabs(v) >= 0.99 * std::min(l, c.amp) * 0.2; }));
    }
}

// Blocks of one pair skip the clip loop; two pairs already clip; without the
// edge correction the limit is w3 L exactly.
TEST(BassProtectionClip, OnePairSkipsAndSecondPassHasNoEdgeCorrection) {
    float one[2] = {5000.0f, -7000.0f};
    // The window is null here, so a single pair must come back unchanged without needing it, even
    // with the edge correction switched on.
    bassprot_clip_band(one, nullptr, 1, 100.0f, true);
    EXPECT_EQ(one[0], 5000.0f);
    EXPECT_EQ(one[1], -7000.0f);
    float two[4] = {50.0f, -7000.0f, 300.0f, 20.0f};
    const float w3[4] = {1.0f, 0.5f, 0.5f, 1.0f};
    // The window holds one value per float, giving limits of 100, 50, 50 and 100; samples inside
    // their limit pass untouched and the sign is kept.
    bassprot_clip_band(two, w3, 2, 100.0f, false);
    EXPECT_EQ(two[0], 50.0f);
    EXPECT_EQ(two[1], -50.0f);
    EXPECT_EQ(two[2], 50.0f);
    EXPECT_EQ(two[3], 20.0f);
    // With both block ends beyond their limits h reaches 1 and the limit is L.
    float ends[4] = {1000.0f, 900.0f, 900.0f, -1000.0f};
    // Both ends overshoot by 1000 - 100 = 900, and 900 / 100 is cut to h = 1. That removes the
    // window from the limit, so the middle samples stop at 100 although their window is 0.5.
    bassprot_clip_band(ends, w3, 2, 100.0f, true);
    for (float v : ends) EXPECT_EQ(std::fabs(v), 100.0f);
}

// The deep-bass shaper: 100 % saturates at +-L w2; small inputs get the sine's
// slope (pi/2 for s = 1); boosts past 100 % stay finite and bounded (s = 2
// would divide by sin(pi) = 0).
TEST(BassProtectionDeepBass, ShaperLaw) {
    const float level = 10000.0f;
    struct Case { float boost, input, w1, w2; };
    const Case cases[] = {{100.0f, 20000.0f, 1.0f, 1.0f},  {100.0f, -50000.0f, 1.0f, 0.7f},
                          {100.0f, 7000.0f, 2.0f, 0.5f},   {100.0f, 10.0f, 1.0f, 1.0f},
                          {400.0f, 3000.0f, 1.0f, 1.0f},   {400.0f, 1e9f, 1.0f, 1.0f},
                          {1000.0f, -2e4f, 1.0f, 0.9f},    {1.0f, 5000.0f, 1.0f, 1.0f},
                          {25.0f, 1e6f, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        float d[2] = {c.input, c.input};
        const float w1[2] = {c.w1, c.w1};
        const float w2[2] = {c.w2, c.w2};
        bassprot_shape_deep_bass(d, w1, w2, 1, level, c.boost);
        // The boost sets s = sqrt(boost / 100), which scales the sine's argument, while the
        // amplitude uses s capped at 1. At boost 1, s is 0.1 and the amplitude about 63925, so an
        // input of 5000 gives sin(0.0785) * 63925, about 5015: almost unchanged.
        const double s = std::sqrt(0.01 * c.boost);
        const double arg = std::clamp(c.input * c.w1 * (kPi / 2) * s / level, -kPi / 2, kPi / 2);
        const double amp = level / std::sin(std::min(s, 1.0) * kPi / 2);
        const double expected = std::sin(arg) * amp * c.w2;
        ASSERT_TRUE(std::isfinite(d[0]));
        EXPECT_NEAR(d[0], expected, 1e-3 * std::fabs(expected) + 1e-3) << c.boost << " " << c.input;
        // The bound holds only from 100 % up. At 25 % s is 0.5 and the amplitude is level / sin(pi
        // / 4), so a saturated input comes out near 14142 for a level of 10000.
        if (c.boost >= 100.0f) {
            EXPECT_LE(std::fabs(d[0]), level * c.w2 * (1 + 1e-5));
        }
        // At s = 1 the argument reaches pi / 2 exactly when the weighted input reaches the level;
        // from there the output must sit at the limit.
        if (c.boost == 100.0f && std::fabs(c.input * c.w1) >= level) {
            EXPECT_NEAR(std::fabs(d[0]), level * c.w2, 1e-3 * level);
        }
    }
    float tiny[2] = {10.0f, 10.0f};
    // Null windows must act as windows of ones.
    bassprot_shape_deep_bass(tiny, nullptr, nullptr, 1, level, 100.0f);
    EXPECT_NEAR(tiny[0], 10.0 * kPi / 2, 1e-3);
}

// The count n is in groups of four floats. The destinations start at 9 so that a write past the
// expected end shows; 0 checks the empty copy and the odd counts leave a remainder for an unrolled
// loop.
TEST(BassProtectionCopies, PlainAndUnrolledFormsAgree) {
    for (int32_t n : {0, 1, 2, 3, 8, 1025}) {
        std::vector<float> src(4 * n + 8);
        for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<float>(i) * 0.5f - 3.0f;
        std::vector<float> a(4 * n + 8, 9.0f), b(4 * n + 8, 9.0f), c(4 * n + 8, 9.0f), d(4 * n + 8, 9.0f);
        bassprot_copy_pairs(n, a.data(), src.data());
        bassprot_copy_pairs_b(n, b.data(), src.data());
        loudness_copy(n, c.data(), src.data());
        loudness_copy_pairs(n, d.data(), src.data());
        EXPECT_EQ(a, b) << n;
        EXPECT_EQ(c, d) << n;
        for (int32_t i = 0; i < 4 * n; i++) ASSERT_EQ(a[i], src[i]);
        // The bassprot copies also clear the one group after the copied ones, even for n = 0, so
        // their destination needs room for n + 1 groups. The loudness copies must leave that group
        // alone.
        for (int32_t i = 0; i < 4; i++) EXPECT_EQ(a[4 * n + i], 0.0f);
        EXPECT_EQ(c[4 * n], 9.0f) << "the group after the copy stays";
        std::vector<float> e(4 * n + 8, 9.0f);
        // CopyHistory takes the count less one: n - 1 must copy n groups, and -1 copies none.
        Loudness2::CopyHistory(n - 1, e.data(), src.data());
        EXPECT_EQ(e, d);
    }
}

// Loudness2 through its block step, judged by FFTW: with b = 1 every processed
// bin ends at most at a times the reference magnitude, and never above the
// processed magnitude it came in with (switch clear, and set with slope 0).
TEST(Loudness2Limiter, EveryBinWithinAllowanceOfReference) {
    Rig rig;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    struct Case { int32_t log2n; float rate; float allowance1; };
    // The rates and sizes move the bin where the allowance falls to 1: bin 384 for 2048 pairs at
    // 32 kHz, but bin 2 for 32 pairs at 96 kHz, where only bin 1 gets more, 1.5.
    const Case cases[] = {{12, 48000.0f, 0.0f}, {10, 44100.0f, 0.0f}, {11, 32000.0f, 2.0f},
                          {12, 192000.0f, 0.0f}, {5, 96000.0f, 2.0f}};
    for (const Case& c : cases) {
        const int32_t n = 1 << c.log2n;
        Loudness2 l2;
        l2.limiting = 1;
        l2.allowance1 = c.allowance1;
        l2.SetBlockSizeLog2(c.log2n);
        l2.rate = c.rate;
        std::vector<float> x(2 * n + 8), y(2 * n + 8), out(2 * n + 8);
        for (int32_t i = 0; i < 2 * n; i++) {
            x[i] = noise(rng);
            // The reference is partly correlated with x and about 0.36 of its strength, so with an
            // allowance of at most 2 many bins must be cut while others pass.
            y[i] = 0.3f * noise(rng) + 0.2f * x[i];
        }
        std::vector<float> side(4 * (n / 2 + 2));
        fftw_stereo_spectrum(y.data(), n, side.data());
        // x is the signal to be limited and side the spectrum of the reference y. The last
        // argument picks the result: 2 gives a signal block, 6 the weighted spectrum.
        ASSERT_TRUE(BassSpectralSteps::ScratchBandStep(&l2, rig.fft(), rig.pool(), x.data(), out.data(),
                                                       side.data(), 2));
        for (int32_t ch = 0; ch < 2; ch++) {
            const auto mx = fftw_magnitudes(x.data(), n, ch);
            const auto my = fftw_magnitudes(y.data(), n, ch);
            const auto mo = fftw_magnitudes(out.data(), n, ch);
            // The bins of white noise grow with sqrt(n), so the tolerance does too: for n = 4096
            // it is 384 against typical magnitudes near 192000.
            const double tol = 2e-3 * 3000.0 * std::sqrt(static_cast<double>(n));
            int32_t reduced = 0;
            for (int32_t k = 1; k < n / 2; k++) {
                const double a = allowance(k, n, c.rate);
                ASSERT_LE(mo[k], std::max(a * my[k], 0.0) + tol) << "bin " << k << " n " << n;
                ASSERT_LE(mo[k], mx[k] + tol) << "bin " << k;
                // Bins already within their allowance must pass unchanged. The 1 % margin leaves
                // out bins so close to the edge that rounding decides whether they are cut.
                if (a * my[k] >= mx[k] * 1.01) {
                    EXPECT_NEAR(mo[k], mx[k], tol) << "bin " << k;
                }
                reduced += mo[k] < 0.9 * mx[k];
            }
            EXPECT_GT(reduced, 0);
            EXPECT_LE(mo[n / 2], tol) << "the Nyquist bin is cleared";
        }
    }
}

// Mode 6 hands back the weighted spectrum itself.
TEST(Loudness2Limiter, SpectrumModeMatchesSignalMode) {
    Rig rig;
    const int32_t log2n = 9, n = 1 << log2n;
    Loudness2 l2;
    l2.SetBlockSizeLog2(log2n);
    l2.rate = 48000.0f;
    // 1000 Hz falls at bin 10.67, between two bins, so the energy spreads over the spectrum. The
    // reference is a quarter as strong and the allowance there is 1.83, so the peak is cut to
    // about 0.46.
    auto x = stereo_sine(n, 48000.0, 1000.0, 8000.0);
    auto y = stereo_sine(n, 48000.0, 1000.0, 2000.0);
    std::vector<float> side(4 * (n / 2 + 2)), weighted(4 * (n / 2 + 2)), out(2 * n + 8);
    fftw_stereo_spectrum(y.data(), n, side.data());
    ASSERT_TRUE(BassSpectralSteps::ScratchBandStep(&l2, rig.fft(), rig.pool(), x.data(), weighted.data(),
                                                   side.data(), 6));
    ASSERT_TRUE(BassSpectralSteps::ScratchBandStep(&l2, rig.fft(), rig.pool(), x.data(), out.data(),
                                                   side.data(), 2));
    // The left channel of the weighted spectrum is compared with an unscaled FFTW transform of the
    // signal output, which also fixes the scale of the spectrum result.
    const auto mo = fftw_magnitudes(out.data(), n, 0);
    for (int32_t k = 1; k < n / 2; k++)
        EXPECT_NEAR(std::hypot(weighted[4 * k], weighted[4 * k + 1]), mo[k], 1e-2 + 1e-4 * mo[k]) << k;
}

// The whole stage on a loud 60 Hz sine: the bass is limited, and per bin the
// output never exceeds the allowance over the input spectrum.
TEST(BassProtectionProcess, LoudBassIsLimitedBinByBin) {
    Rig rig;
    for (uint8_t two_steps : {0, 1}) {
        const int32_t log2n = 12, n = 1 << log2n;
        const float rate = 48000.0f;
        BassProtectionSettings s;
        s.clip_level = 20.0f;  // L = 6553.6
        s.two_steps = two_steps;
        BassProtection bp;
        prepare(bp, s, log2n, rate);
        auto x = stereo_sine(n, rate, 60.0, 30000.0);
        // The added 3 kHz tone falls exactly on bin 256 and is weak enough to stay clear of the
        // clipped bass, so it shows whether the highs are left alone.
        for (int32_t i = 0; i < n; i++) {
            const float hi = static_cast<float>(3000.0 * std::sin(2 * kPi * 3000.0 * i / rate));
            x[2 * i] += hi;
            x[2 * i + 1] += hi;
        }
        const std::vector<float> original = x;
        std::vector<float> out(2 * n + 8);
        bp.ProcessPairs(rig.fft(), rig.Format(log2n, rate), rig.spectrum(), x.data(), out.data());
        EXPECT_EQ(x, original) << "the input block is left as it was";
        for (int32_t ch = 0; ch < 2; ch++) {
            const auto mi = fftw_magnitudes(original.data(), n, ch);
            const auto mo = fftw_magnitudes(out.data(), n, ch);
            // This is 122880 for 4096 pairs, about 0.2 % of the 60 Hz peak of 30000 * 2048.
            const double tol = 1e-3 * 30000.0 * n;
            for (int32_t k = 1; k < n / 2; k++)
                ASSERT_LE(mo[k], allowance(k, n, rate) * mi[k] + tol) << "bin " << k;
            // 60 Hz is bin 5.12 and rounds to 5. A sine of 30000 clipped hard at 6553.6 keeps
            // about 0.28 of its fundamental, and the right channel's 24000 about 0.34, which
            // leaves room below 0.6.
            const int32_t k60 = static_cast<int32_t>(std::lround(60.0 * n / rate));
            const int32_t k3k = static_cast<int32_t>(std::lround(3000.0 * n / rate));
            EXPECT_LT(mo[k60], 0.6 * mi[k60]) << "the fundamental is clipped";
            EXPECT_NEAR(mo[k3k], mi[k3k], 0.05 * mi[k3k]) << "the highs pass";
        }
    }
}

// Finite output at every rate for silence, full-scale square and DC, with
// every option; no allocation once the framing is set.
TEST(BassProtectionProcess, FiniteOutputAndNoAllocationPerBlock) {
    Rig rig;
    const float rates[] = {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    for (float rate : rates) {
        for (int variant = 0; variant < 3; variant++) {
            BassProtectionSettings s;
            // Variant 1 gives a level of 0, where a plain division by the level would break;
            // variant 2 combines a level far above full scale with a boost past 100 %.
            s.clip_level = variant == 0 ? 100.0f : (variant == 1 ? 0.0f : 1000.0f);
            s.two_steps = variant != 0;
            s.deep_bass_boost = variant == 0 ? 0.0f : (variant == 1 ? 100.0f : 400.0f);
            const int32_t log2n = 10, n = 1 << log2n;
            BassProtection bp;
            prepare(bp, s, log2n, rate);
            std::vector<float> in(2 * n + 8), out(2 * n + 8);
            for (int signal = 0; signal < 3; signal++) {
                // i / 2 is the pair index, so both channels of the square flip together every 64
                // pairs, starting at -32768.
                for (int32_t i = 0; i < 2 * n; i++)
                    in[i] = signal == 0 ? 0.0f : (signal == 1 ? ((i / 2 / 64) % 2 ? 32767.0f : -32768.0f) : 32767.0f);
                bp.ProcessPairs(rig.fft(), rig.Format(log2n, rate), rig.spectrum(), in.data(), out.data());
                // The first call on each signal may still allocate; only the repeat of the same
                // block is counted. Builds that do not count allocations skip the check.
                const int64_t before = kvtest::allocation_count();
                bp.ProcessPairs(rig.fft(), rig.Format(log2n, rate), rig.spectrum(), in.data(), out.data());
                if (KV_COUNT_ALLOCATIONS) {
                    EXPECT_EQ(kvtest::allocation_count(), before);
                }
                for (int32_t i = 0; i < 2 * n; i++)
                    ASSERT_TRUE(std::isfinite(out[i])) << rate << " " << variant << " " << signal << " " << i;
                if (signal == 0) {
                    EXPECT_EQ(*std::max_element(out.begin(), out.begin() + 2 * n), 0.0f);
                }
            }
        }
    }
}

// A short pool: the stage is skipped, the output equals the input, the claim
// failure is reported, and in-place blocks stay as they were.
TEST(BassProtectionProcess, FailedScratchClaimLeavesInput) {
    Rig rig;
    const int32_t log2n = 10, n = 1 << log2n;
    auto x = stereo_sine(n, 48000.0, 60.0, 30000.0);
    for (int spare : {0, 1, 2}) {
        BassProtectionSettings s;
        s.clip_level = 10.0f;
        BassProtection bp;
        prepare(bp, s, log2n, 48000.0f);
        // Drains the pool, then hands back 0, 1 or 2 sets so that the stage runs short at
        // different depths. Two free sets must still be too few.
        std::vector<float*> held;
        while (float* set = claim_ss(rig.pool())) held.push_back(set);
        for (int i = 0; i < spare; i++) {
            release_ss(rig.pool(), held.back());
            held.pop_back();
        }
        // The claim that ended the draining loop failed as well, so its error text has to go
        // before the stage's own failure can be checked.
        clear_last_error_text();
        // Filled with ones so that an output the stage never wrote cannot pass for a copy of the
        // input.
        std::vector<float> out(2 * n + 8, 1.0f);
        bp.ProcessPairs(rig.fft(), rig.Format(log2n, 48000.0f), rig.spectrum(), x.data(), out.data());
        for (int32_t i = 0; i < 2 * n; i++) ASSERT_EQ(out[i], x[i]) << spare << " " << i;
        EXPECT_EQ(last_error().text, "claim_ss: result != NULL");
        std::vector<float> inplace(x);
        bp.ProcessPairs(rig.fft(), rig.Format(log2n, 48000.0f), rig.spectrum(), inplace.data(), inplace.data());
        for (int32_t i = 0; i < 2 * n; i++) ASSERT_EQ(inplace[i], x[i]);
        // Returns the held sets so that the next round, and the successful run after the loop,
        // find the pool full again.
        for (float* set : held) release_ss(rig.pool(), set);
    }
    // With the pool back the same block is processed.
    BassProtectionSettings s;
    s.clip_level = 10.0f;
    BassProtection bp;
    prepare(bp, s, log2n, 48000.0f);
    std::vector<float> out(2 * n + 8);
    bp.ProcessPairs(rig.fft(), rig.Format(log2n, 48000.0f), rig.spectrum(), x.data(), out.data());
    double diff = 0;
    for (int32_t i = 0; i < 2 * n; i++) diff = std::max(diff, std::fabs(double(out[i]) - x[i]));
    EXPECT_GT(diff, 1000.0);
    // In place gives the same block.
    std::vector<float> inplace(x);
    // The same object runs the same block a second time, so equality also shows that the first run
    // left behind nothing that changes the next.
    bp.ProcessPairs(rig.fft(), rig.Format(log2n, 48000.0f), rig.spectrum(), inplace.data(), inplace.data());
    for (int32_t i = 0; i < 2 * n; i++) ASSERT_EQ(inplace[i], out[i]) << i;
}

// With the block windows of the analysis (overlapped framing) the stage reads
// windows 1 to 3 and still gives finite, limited output for every option.
TEST(BassProtectionProcess, WithAnalysisWindows) {
    Rig rig;
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    const int32_t log2n = 10, n = 1 << log2n;
    BlockFormat f = rig.Format(log2n, 44100.0f);
    // 256 of overlap and a hop of 768 add up to the 1024 pairs of the block.
    f.overlap = 256;
    f.overlap2 = 128;
    f.hop = 768;
    // The analyzer must process the framing before the stage asks for its windows; the check on
    // Window(3) stops the test if they were not built.
    analyzer.Process(f, 0);
    f.analyzer = &analyzer;
    ASSERT_NE(analyzer.Window(3), nullptr);
    for (int variant = 0; variant < 3; variant++) {
        BassProtectionSettings s;
        s.clip_level = 15.0f;
        s.two_steps = variant == 2;
        s.deep_bass_boost = variant >= 1 ? 100.0f : 0.0f;
        BassProtection bp;
        prepare(bp, s, log2n, 44100.0f);
        auto x = stereo_sine(n, 44100.0, 50.0, 32000.0);
        std::vector<float> out(2 * n + 8);
        bp.ProcessPairs(rig.fft(), f, rig.spectrum(), x.data(), out.data());
        double peak_in = 0, peak_out = 0;
        for (int32_t i = 0; i < 2 * n; i++) {
            ASSERT_TRUE(std::isfinite(out[i])) << variant << " " << i;
            peak_in = std::max(peak_in, std::fabs(double(x[i])));
            peak_out = std::max(peak_out, std::fabs(double(out[i])));
        }
        // The output must be clearly limited but not silenced: with a peak of 32000 it has to lie
        // between 1600 and 28800.
        EXPECT_LT(peak_out, 0.9 * peak_in) << variant;
        EXPECT_GT(peak_out, 0.05 * peak_in) << variant;
    }
}

// The soft law for b != 1, bin by bin against the formula in double; and the
// four-lane and scalar magnitude paths give the same bins for every law.
TEST(Loudness2Limiter, SoftLawAndBothPathsAgree) {
    const int32_t log2n = 10, n = 1 << log2n;
    const float rate = 48000.0f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(-40000.0f, 40000.0f);
    // Here a group holds the processed bin in its first two floats and the reference bin in the
    // last two, not left and right.
    std::vector<float> bins(4 * (n / 2 + 1));
    for (float& v : bins) v = level(rng);
    bins[4 * 100] = 0.0f;  // an empty processed bin
    bins[4 * 100 + 1] = 0.0f;
    struct Case { float b; float allowance1; uint8_t limiting; };
    // Cases with b = 1 only compare the two paths; the loop leaves them before the formula check.
    const Case cases[] = {{0.5f, 2.0f, 1}, {1.5f, 0.0f, 0}, {1.0f, 0.0f, 0}, {1.0f, 2.0f, 1}};
    for (const Case& c : cases) {
        Loudness2 l2;
        l2.SetBlockSizeLog2(log2n);
        l2.rate = rate;
        l2.allowance1 = c.allowance1;
        l2.limiting = c.limiting;
        l2.active_weight = c.b;
        std::vector<float> vec(bins), plain(bins);
        // WeightBands works in place, so each path gets its own copy. The switch outlives this
        // test and is therefore set back to true before anything is checked. The results must
        // match exactly, not just closely.
        set_optimised_path(true);
        Loudness2::WeightBands(&l2, vec.data());
        set_optimised_path(false);
        Loudness2::WeightBands(&l2, plain.data());
        set_optimised_path(true);
        EXPECT_EQ(vec, plain) << c.b;
        if (c.b == 1.0f) continue;
        // K from the neighbouring reference magnitudes.
        double largest = 0;
        for (int32_t i = 1; i < n / 2; i++) {
            auto m = [&](int32_t k) { return std::hypot(double(bins[4 * k + 2]), double(bins[4 * k + 3])); };
            largest = std::max(largest, m(i - 1) + m(i));
        }
        // Reference parts stay within 40000, so a neighbour sum is at most about 113137 and 0.025
        // of it about 2828. The floor of 15000 therefore sets K for this data.
        const double k_total = std::max(0.025 * largest, 15000.0);
        // These are bins 48 and 267 for 1024 samples at 48 kHz.
        const int32_t band_a = std::lround(2250.0 * n / rate), band_b = std::lround(12500.0 * n / rate);
        for (int32_t i = 1; i < n / 2; i++) {
            const double pr = bins[4 * i], pi = bins[4 * i + 1];
            const double pp = pr * pr + pi * pi, rr = bins[4 * i + 2] * double(bins[4 * i + 2]) +
                                                      bins[4 * i + 3] * double(bins[4 * i + 3]);
            // The small terms keep the ratio finite for the emptied bin 100, whose output must
            // stay 0 whatever the gain.
            const double r = std::sqrt((rr + 1e-9) / (pp + 1e-9));
            const double u = i * double(rate) / (6000.0 * n);
            const double a = u <= 1 ? 2.0 - u : 1.0;
            const double p = std::sqrt(pp + 1e-9);
            double g = r * a;
            // Outside the two band edges, or from K up, b applies in full. Between them it fades
            // in from K / 2: with K = 15000 and b = 0.5, a magnitude of 11250 gets the factor
            // 0.75, and up to 7500 it stays 1.
            if (i <= band_a || i >= band_b || p >= k_total) {
                g *= c.b;
            } else if (p > k_total / 2) {
                g *= 1 + (p - k_total / 2) * 2 * (c.b - 1) / k_total;
            }
            // The law only ever reduces a bin; a reference stronger than the processed bin does
            // not raise it.
            g = std::min(g, 1.0);
            ASSERT_NEAR(vec[4 * i], pr * g, 1e-3 * std::fabs(pr) + 1e-3) << "bin " << i << " b " << c.b;
            ASSERT_NEAR(vec[4 * i + 1], pi * g, 1e-3 * std::fabs(pi) + 1e-3) << "bin " << i;
            ASSERT_EQ(vec[4 * i + 2], bins[4 * i + 2]) << "the reference is never changed";
        }
    }
}

TEST(Loudness2Limiter, ConstructionAndReset) {
    Loudness2 l2;
    ASSERT_TRUE(l2.Ready());
    EXPECT_EQ(l2.size, 2048);
    // These four fields are moved off their defaults so that the checks below prove Reset restores
    // them.
    l2.limiting = 1;
    l2.allowance1 = 0.0f;
    l2.scale = 3.0f;
    l2.taper_bins[0] = 5;
    l2.Reset();
    EXPECT_EQ(l2.limiting, 0);
    EXPECT_EQ(l2.allowance1, 2.0f);
    EXPECT_EQ(l2.allowance2, 2.0f);
    EXPECT_EQ(l2.gain_table[Loudness2::kGainTableBase], 1.0f);
    EXPECT_EQ(l2.scale, 1.0f);
    EXPECT_EQ(l2.taper_bins[0], -1);
    EXPECT_EQ(l2.limit_f1, 1.0f);
    EXPECT_EQ(l2.shaping_e, 1.0f);
    // The size is in bytes, hence the division by 4 to count floats.
    for (int32_t i = 0; i < Loudness2::kCompStepBytes / 4; i++) ASSERT_EQ(l2.comp_step[i], 0.0f);
}

}  // namespace bass_protection_test
