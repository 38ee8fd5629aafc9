// Spectral clipping pass of the final clipper: the pass's rules (bass pass
// positions, high-band schedule, band gain update, excess combination,
// segment stage), the pair step, the band gain curve and restore crossfade,
// the spectral mix and the whole pass on loud and pathological blocks.
#include "modules/clipper/spectral_clip_pass.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/clipper/band_gain_curve.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clip_rings.h"
#include "modules/clipper/pair_step.h"
#include "modules/clipper/spectral_mix.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_clip_pass_test {

namespace {

// Pairs with aligned_floats: memory from aligned_malloc has to go back through aligned_free, which
// the default deleter of unique_ptr would not do.
struct AlignedDeleter {
    void operator()(float* p) const { aligned_free(p); }
};
using AlignedBuf = std::unique_ptr<float, AlignedDeleter>;
// Returns count floats on a 64-byte boundary, all zero. The count is in floats and is turned into
// bytes here, so a size already in bytes must be divided by 4 first, as Rig does for the FFT work
// area. Zero filling lets a test set only the first n samples and still have a defined tail.
AlignedBuf aligned_floats(int32_t count) {
    auto* p = static_cast<float*>(aligned_malloc(count * 4, 64, "test"));
    std::memset(p, 0, static_cast<size_t>(count) * 4);
    return AlignedBuf(p);
}

struct ClipperDeleter {
    void operator()(ChannelClipper* c) const { delete c; }
};

// FFTW spectrum of n real samples (bins 0 .. n/2).
std::vector<std::complex<double>> fftw_spectrum(const float* x, int32_t n) {
    // The plan takes a non-const input pointer, so the samples are copied and the caller's block
    // stays const.
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    // FFTW_ESTIMATE picks a plan without trial transforms. The other planning modes overwrite the
    // arrays while planning, and the input is already filled at this point.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<std::complex<double>> r(n / 2 + 1);
    // FFTW leaves the forward transform unscaled, so a sine of amplitude A on a whole bin shows as
    // A x n / 2. Bounds on these magnitudes grow with the block size.
    for (int32_t k = 0; k <= n / 2; k++) r[k] = {out[k][0], out[k][1]};
    return r;
}

// Stops at the first NaN or infinity. An empty range counts as finite.
bool all_finite(const float* x, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// One channel clipper with every buffer the spectral pass reads.
struct Rig {
    std::unique_ptr<ChannelClipper, ClipperDeleter> clipper;
    // Owned by the Rig through a plain pointer. The clipper gets the same pointer twice, in Create
    // and in its rings field, so it must outlive the clipper.
    OvershootRings* rings;
    ClipBlock block;
    // The clipper only receives raw pointers into these buffers; the Rig keeps the ownership. They
    // are members, so they are freed after the destructor body has already deleted the clipper.
    AlignedBuf env, weights, chunk_w, scratch, work, spectrum, input, level;
    int32_t n;

    // The order is the base-2 logarithm of the block size: 8 gives 256 samples, 12 gives 4,096.
    // The envelope value is the ceiling in units of 32,768, so 1.0 means 16-bit full scale.
    explicit Rig(int32_t order = 12, float rate = 48000.0f, float env_value = 1.0f)
        : rings(new OvershootRings{}), n(1 << order) {
        // Comes before the clipper is created and before fft_work_size is asked for. The
        // destructor holds the matching release, so Rigs can be built one after the other in a
        // loop.
        fft_setups_acquire();
        clipper.reset(ChannelClipper::Create(rings, nullptr));
        ChannelClipper& c = *clipper;
        c.SetSizeFields(order);
        c.rate = rate;
        env = aligned_floats(kClipBlockFloats);
        weights = aligned_floats(kClipBlockFloats);
        chunk_w = aligned_floats(kClipBlockFloats);
        // One allocation serves all scratch slots. The loop further down hands slot s the address
        // s x kBlockChannelStride floats in, so the slots follow each other without overlap.
        scratch = aligned_floats(kClipScratchSlots * kBlockChannelStride);
        work = aligned_floats(fft_work_size() / 4);
        spectrum = aligned_floats(kClipBlockFloats);
        input = aligned_floats(kClipBlockFloats);
        level = aligned_floats(kClipBlockFloats);
        // Only the first n entries are set; the rest of each buffer stays zero. The ratios in
        // run_pass divide by the envelope, so they must stay within the first n samples.
        for (int32_t i = 0; i < n; i++) {
            env.get()[i] = env_value;
            weights.get()[i] = 1.0f;
            chunk_w.get()[i] = 1.0f;
        }
        for (int32_t s = 0; s < kClipScratchSlots; s++) *c.ScratchSlot(s) = scratch.get() + s * kBlockChannelStride;
        c.fft_work = work.get();
        c.env_buf = env.get();
        c.overlap_weight = weights.get();
        // The same all-ones buffer as overlap_weight. A test that changes one of the two weights
        // changes the other with it.
        c.group_out_weight = weights.get();
        c.chunk_weight = chunk_w.get();
        block.order = order;
        block.sample_rate = rate;
        // Half a block, so successive blocks would overlap by 50 %. The rewind is the same
        // distance.
        block.hop = n / 2;
        block.ring_rewind = n / 2;
        block.ratio_num = 1;
        block.ratio_den = 2;
        c.block_desc = &block;
        c.rings = rings;
        // High enough not to bind: 4,096 samples at three times full scale add up to about 4e8 at
        // most. A test that needs a working bin limit writes its own values over these.
        for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 1e30f;
        for (int32_t i = 0; i < kClipBlockFloats; i++) c.level_copy[i] = 0.0f;
        c.legacy_855_bass_clipper = false;
        c.new_900_bass_steps = 3;
        c.bass_drive = 1.0f;
        c.deep_bass_clip_level = 0.3f;
        c.strict_never_raise_above = 0.94f;
        c.bass_clipping_delay = 0.04f;
        c.mids_clip_level = 1.0f;
        c.highs_frequency_priority = 0.5f;
        c.band_gain_low = c.band_gain_mid = c.band_gain_high = 1.0f;
    }
    // The order matters. The clipper goes first, while the FFT setups and the rings it points to
    // still exist; the rings go last.
    ~Rig() {
        clipper.reset();
        fft_setups_release();
        delete rings;
    }
    ChannelClipper& c() { return *clipper; }
    clip_spectral::SpectralView view() { return clip_spectral::MakeSpectralView(*clipper); }
};

// Pink noise (Voss-McCartney, 16 rows) scaled to the given peak.
std::vector<float> pink_noise(int32_t n, float peak, uint32_t seed) {
    // The seed fixes the whole sequence, so two calls with the same size, peak and seed give the
    // same block. The comparison of kernel forms relies on that.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float rows[16] = {};
    std::vector<float> x(n);
    float mx = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        // The number of trailing zero bits chooses the one row to renew: row 0 at every odd i, row
        // 1 at 2, 6, 10, row 3 at 8, 24, 40. Higher rows change ever more rarely and so carry the
        // low frequencies. Index 0 is handled apart because __builtin_ctz(0) is undefined.
        const int32_t tz = i == 0 ? 0 : __builtin_ctz(static_cast<unsigned>(i)) % 16;
        rows[tz] = u(rng);
        float s = 0.0f;
        for (float r : rows) s += r;
        x[i] = s;
        mx = std::max(mx, std::fabs(s));
    }
    // Scaling by the measured maximum makes the largest sample hit the requested peak up to
    // rounding, whatever the seed.
    for (float& v : x) v *= peak / mx;
    return x;
}

// ---------------------------------------------------------------------------
// Rules of the pass.

TEST(ClipPassRules, BassPassPositionsAndCounts) {
    // The positions run from 0 to 1 in steps of 1 / (count - 1): with four passes 0, 1/3, 2/3 and
    // 1.
    for (int32_t i = 0; i < 4; i++) EXPECT_FLOAT_EQ(clip_pass::BassPassPosition(i, 4), i / 3.0f) << i;
    EXPECT_EQ(clip_pass::BassPassPosition(3, 4), 1.0f);
    // With a single pass count - 1 is zero, so this case needs its own answer: position 0 instead
    // of a division by zero.
    EXPECT_EQ(clip_pass::BassPassPosition(0, 1), 0.0f);
    EXPECT_EQ(clip_pass::BassPassPosition(1, 2), 1.0f);

    Rig rig(8);
    ChannelClipper& c = rig.c();
    // The rows fit two rules. Density off adds one bass pass, but not in soft clip mode: 4 becomes
    // 5, or stays 4. The mid passes are half the bass passes rounded up, so 5 gives 3 and 0 gives
    // 0, while soft clip mode gives one mid pass even with no bass pass.
    struct Case {
        int32_t reps;
        bool density_off, soft;
        int32_t passes, mids;
    } cases[] = {
        {4, false, false, 4, 2}, {4, true, false, 5, 3}, {4, true, true, 4, 1},
        {1, false, false, 1, 1}, {0, false, false, 0, 0}, {0, false, true, 0, 1},
    };
    for (const Case& k : cases) {
        c.bass_strict_reps = k.reps;
        c.density_off = k.density_off;
        c.soft_clip_mode = k.soft;
        const int32_t p = clip_pass::BassPassCount(c);
        EXPECT_EQ(p, k.passes) << k.reps << k.density_off << k.soft;
        EXPECT_EQ(clip_pass::MidPassCount(c, p), k.mids) << k.reps << k.density_off << k.soft;
    }
}

TEST(ClipPassRules, HighBandSchedule) {
    Rig rig(8);
    ChannelClipper& c = rig.c();
    // Entries 0 and 1 are the base and the span of the lower edge, 2 and 3 those of the upper
    // edge. The lower edge thus runs from 5,800 + 5,400 = 11,200 Hz down to 5,800 Hz, the upper
    // one from 14,000 Hz down to 7,000 Hz.
    c.band_limits_hz[0] = 5800.0f;
    c.band_limits_hz[1] = 5400.0f;
    c.band_limits_hz[2] = 7000.0f;
    c.band_limits_hz[3] = 7000.0f;
    c.band_limits_hz[6] = 0.0f;
    c.highs_frequency_priority = 0.5f;
    c.stereo_mode_copy = 0;
    clip_pass::HighBandPass p[clip_pass::kMaxHighBandPasses];

    // Legacy edges: the plain formula, pass 4 at 5,800 / 7,000 Hz.
    c.legacy_mode = 2;
    ASSERT_EQ(clip_pass::HighBandSchedule(c, p), 5);
    // The fraction 1 - j / 4 falls from 1 to 0 over the five passes. For j = 1 it is 0.75: lower
    // edge 9,850 Hz, upper edge 12,250 Hz, factor 1.375.
    for (int32_t j = 0; j < 5; j++) {
        EXPECT_EQ(p[j].index, j);
        EXPECT_FLOAT_EQ(p[j].lower, 5800.0f + 5400.0f * (1.0f - j / 4.0f));
        EXPECT_FLOAT_EQ(p[j].upper, 7000.0f + 7000.0f * (1.0f - j / 4.0f));
        EXPECT_FLOAT_EQ(p[j].factor, 1.0f + 0.5f * (1.0f - j / 4.0f));
    }

    // Start at pass 0: pass 0 cut to 14 kHz, later upper edges follow the
    // lower edge of the pass two before.
    c.legacy_mode = 0;
    c.high_start_pass = 1;
    ASSERT_EQ(clip_pass::HighBandSchedule(c, p), 5);
    EXPECT_FLOAT_EQ(p[0].lower, 11200.0f);
    EXPECT_FLOAT_EQ(p[0].upper, 14000.0f);
    // Pass 1 has no pass two before it and keeps the plain value, 7,000 + 7,000 x 0.75. Pass 2
    // takes 11,200 Hz from pass 0 where the plain formula gives 10,500, pass 3 takes 9,850 from
    // pass 1, and pass 4 takes 8,500 from pass 2. The bands overlap more than the legacy ones.
    EXPECT_FLOAT_EQ(p[1].upper, 12250.0f);
    EXPECT_FLOAT_EQ(p[2].upper, 11200.0f);
    EXPECT_FLOAT_EQ(p[3].upper, 9850.0f);
    EXPECT_FLOAT_EQ(p[4].lower, 5800.0f);
    EXPECT_FLOAT_EQ(p[4].upper, 8500.0f);

    // Start at -1: a top pass at 14-15 kHz with D = 1 + 0.5 x priority first.
    c.high_start_pass = 0;
    // The top pass is put in front, so each array position is now one above the pass index: p[3]
    // holds pass 2 and has the same 11,200 Hz upper edge as p[2] had before.
    ASSERT_EQ(clip_pass::HighBandSchedule(c, p), 6);
    EXPECT_EQ(p[0].index, -1);
    EXPECT_FLOAT_EQ(p[0].lower, 14000.0f);
    EXPECT_FLOAT_EQ(p[0].upper, 15000.0f);
    EXPECT_FLOAT_EQ(p[0].factor, 1.25f);
    EXPECT_EQ(p[1].index, 0);
    EXPECT_FLOAT_EQ(p[1].upper, 14000.0f);
    EXPECT_FLOAT_EQ(p[3].upper, 11200.0f);

    // Three passes with step 1/3 when stereo_mode_copy > 3.
    c.stereo_mode_copy = 4;
    c.high_start_pass = 1;
    ASSERT_EQ(clip_pass::HighBandSchedule(c, p), 3);
    // The second of three passes sits at 2/3, not at the 1/2 that an even split from 1 to 0 would
    // give: 5,800 + 3,600 = 9,400 Hz.
    EXPECT_FLOAT_EQ(p[1].lower, 5800.0f + 5400.0f * (2.0f / 3.0f));

    // Starts at or past the last pass end with the last pass (no endless loop).
    for (int32_t start : {4, 5, 6, 255}) {
        // The start value is one above the pass index, so 4 asks for pass 3, 5 for the last pass
        // and 6 for one past it. 255 is the largest value the uint8_t field holds.
        c.stereo_mode_copy = 0;
        c.high_start_pass = static_cast<uint8_t>(start);
        const int32_t count = clip_pass::HighBandSchedule(c, p);
        ASSERT_GE(count, 1) << start;
        // The schedule is written into an array of exactly this many entries, so a larger count
        // would mean a write past its end.
        ASSERT_LE(count, clip_pass::kMaxHighBandPasses) << start;
        EXPECT_EQ(p[count - 1].index, 4) << start;
    }
}

// The share is the second argument over the third. It decides how much of the gain's distance from
// 1 is kept: nothing when the high band is silent, all of it from 0.35 on, and (share - 0.1) x 4
// in between. That formula reaches 1 exactly at 0.35, so the gain does not jump there.
TEST(ClipPassRules, BandGainHighUpdate) {
    // Silent high band: exactly 1.
    EXPECT_EQ(clip_pass::UpdateBandGainHigh(0.7f, 1e-5f, 1e9f), 1.0f);
    // A gain above 1 comes back to 1 as well, so the reset works from both sides.
    EXPECT_EQ(clip_pass::UpdateBandGainHigh(1.6f, 1e-5f, 1e-5f + 5.0f), 1.0f);
    // At 35 % and above: unchanged.
    EXPECT_EQ(clip_pass::UpdateBandGainHigh(0.7f, 0.35f, 1.0f), 0.7f);
    // A share above 1 is accepted and handled like any other at or above the limit.
    EXPECT_EQ(clip_pass::UpdateBandGainHigh(0.7f, 3.0f, 1.0f), 0.7f);
    // In between: linear in the share.
    // Share 0.2: factor (0.2 - 0.1) x 4 = 0.4 of the distance from 1 is kept.
    EXPECT_NEAR(clip_pass::UpdateBandGainHigh(0.5f, 0.2f, 1.0f), 1.0f - 0.5f * 0.4f, 1e-6f);
}

TEST(ClipPassRules, DeadZoneAndCombine) {
    // Up to the threshold t the result is 0, and from 2t on the input passes unchanged. The row
    // between fits 2 x (|x| - t): 1.5 against 1 gives 1, and at 2 the formula gives 2, so the
    // curve meets the unchanged part without a step. A threshold of 0 changes nothing.
    struct Dz {
        float x, t, want;
    } dz[] = {{0.5f, 1.0f, 0.0f}, {-1.0f, 1.0f, 0.0f}, {1.5f, 1.0f, 1.0f}, {-1.5f, 1.0f, -1.0f},
              {3.0f, 1.0f, 3.0f}, {-2.0f, 1.0f, -2.0f}, {0.7f, 0.0f, 0.7f}, {-0.7f, 0.0f, -0.7f}};
    for (const Dz& k : dz) EXPECT_FLOAT_EQ(clip_pass::DeadZone(k.x, k.t), k.want) << k.x << " " << k.t;

    // Two excesses of the same sign are not added: the larger one already covers the smaller, so 2
    // and 3 give 3. Equal excesses of opposite sign cancel, and a zero leaves the other value as
    // it is.
    struct Cb {
        float q, v, want;
    } cb[] = {{0.0f, -0.5f, -0.5f}, {1.0f, -1.0f, 0.0f}, {-1.0f, 1.0f, 0.0f}, {2.0f, 3.0f, 3.0f},
              {3.0f, 2.0f, 3.0f},   {-2.0f, -3.0f, -3.0f}, {-1.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 1.0f},
              {0.0f, 0.0f, 0.0f}};
    for (const Cb& k : cb) EXPECT_EQ(clip_pass::CombineExcess(k.q, k.v), k.want) << k.q << " " << k.v;
}

// ---------------------------------------------------------------------------
// Segment stage.

TEST(ClipPassSegment, SkippedBelow288Samples) {
    Rig rig(8);  // N = 256
    ChannelClipper& c = rig.c();
    c.segment_mode = 2;
    // A loud reference over a silent source is the case in which the stage would add to the high
    // band. The constant 5 would therefore not survive if the stage ran on this short block.
    for (int32_t i = 0; i < rig.n; i++) {
        c.aux_block_b[i] = 1000.0f * std::sin(0.3f * i);
        c.aux_spectrum_a[i] = 0.0f;
        c.high_block[i] = 5.0f;
    }
    // The return value is the number of passes run, so 0 means the stage did nothing.
    EXPECT_EQ(clip_pass::SegmentStage(c), 0);
    for (int32_t i = 0; i < rig.n; i++) ASSERT_EQ(c.high_block[i], 5.0f);
}

TEST(ClipPassSegment, GainSequenceAndEqualLevels) {
    for (int32_t mode : {2, 3}) {
        Rig rig(10);
        ChannelClipper& c = rig.c();
        c.segment_mode = mode;
        c.stereo_mode_copy = 0;  // ten passes
        std::mt19937 rng(5);
        std::normal_distribution<float> g(0.0f, 2000.0f);
        // The bands are loud although reference and source are both silent. What the stage adds
        // has to depend on the ratio of those two and not on the level of the bands.
        for (int32_t i = 0; i < rig.n; i++) {
            c.low_block[i] = g(rng);
            c.mid_block[i] = 0.0f;
            c.presence_block[i] = 0.0f;
            c.high_block[i] = 0.5f * g(rng);
            // Reference equal to the source: every ratio is 1, nothing is added.
            c.aux_block_b[i] = c.aux_spectrum_a[i] = 0.0f;
        }
        std::vector<float> high(c.high_block, c.high_block + rig.n);
        float gains[10];
        ASSERT_EQ(clip_pass::SegmentStage(c, gains), 10) << mode;
        // Each pass multiplies the gain by the square root of 2 until it is held at 3. The fifth
        // value would be 4 and is the first one cut.
        const float want[10] = {1.0f, 1.4142135f, 2.0f, 2.828427f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
        for (int32_t p = 0; p < 10; p++) EXPECT_NEAR(gains[p], want[p], 1e-5f) << mode << " " << p;
        // Compared for exact equality: with every ratio at 1 not even a rounding error may reach
        // the high band.
        for (int32_t i = 0; i < rig.n; i++) ASSERT_EQ(c.high_block[i], high[i]) << mode << " " << i;
        // segment_total: the clipped sum of the bands.
        for (int32_t i = 0; i < rig.n; i++) {
            // The mid and presence bands are zero in this test, so low plus high is the full sum.
            const float s = c.low_block[i] + c.high_block[i];
            ASSERT_NEAR(c.segment_total[i], std::clamp(s, -32768.0f, 32768.0f), 1e-2f) << i;
        }
    }
}

TEST(ClipPassSegment, LoudReferenceAddsSourceWhereItStandsOut) {
    Rig rig(10);
    ChannelClipper& c = rig.c();
    c.segment_mode = 2;
    c.stereo_mode_copy = 5;  // two passes
    for (int32_t i = 0; i < rig.n; i++) {
        // With all bands at zero, whatever is found in the high band afterwards was put there by
        // the stage.
        c.low_block[i] = c.mid_block[i] = c.presence_block[i] = c.high_block[i] = 0.0f;
        c.aux_spectrum_a[i] = 100.0f * std::sin(0.7f * i);
        // Reference loud only in samples 480 .. 543.
        c.aux_block_b[i] = (i >= 480 && i < 544) ? 3000.0f * std::sin(0.7f * i) : 100.0f * std::sin(0.7f * i);
    }
    clip_pass::SegmentStage(c);
    float inside = 0.0f, outside = 0.0f;
    for (int32_t i = 0; i < rig.n; i++) {
        // The windows keep clear of the transitions. The inside one starts and ends 16 samples
        // within the loud stretch, the outside one leaves 80 samples before it and 96 after it
        // unchecked.
        if (i >= 496 && i < 528) inside = std::max(inside, std::fabs(c.high_block[i]));
        if (i < 400 || i >= 640) outside = std::max(outside, std::fabs(c.high_block[i]));
    }
    // The first pass adds only around the loud segments; the later passes see
    // the whole-block filtered sum, which spreads a little.
    EXPECT_GT(inside, 100.0f);
    EXPECT_LT(outside, 0.1f * inside);
    EXPECT_TRUE(all_finite(c.segment_total, rig.n));
}

// ---------------------------------------------------------------------------
// Pair step.

TEST(ClipPairStep, UnchangedClipReturnsInput) {
    Rig rig(11);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    std::vector<float> x = pink_noise(n, 20000.0f, 11);
    AlignedBuf clipped = aligned_floats(kClipBlockFloats), diff = aligned_floats(kClipBlockFloats),
               scr = aligned_floats(kClipBlockFloats);
    // The clipped block equals the unclipped one, so there is no difference for the step to work
    // on and only transform rounding can remain.
    std::memcpy(clipped.get(), x.data(), sizeof(float) * n);
    // Works in place: the first argument is both the clipped input and the result. The last two
    // are work buffers whose content is not looked at here.
    c.SpectralPairStep(clipped.get(), x.data(), diff.get(), scr.get());
    // Within the rounding of one forward and one inverse transform.
    const auto a = fftw_spectrum(x.data(), n);
    const auto b = fftw_spectrum(clipped.get(), n);
    double err = 0.0, ref = 0.0;
    for (int32_t k = 0; k <= n / 2; k++) {
        err += std::norm(a[k] - b[k]);
        ref += std::norm(a[k]);
    }
    // A relative error over the whole spectrum, so a small error in a loud bin and noise in an
    // empty one are weighed together. The sample check after it catches an error concentrated in
    // one place: 0.05 against a peak of 20,000.
    EXPECT_LT(std::sqrt(err / ref), 1e-5);
    for (int32_t i = 0; i < n; i++) ASSERT_NEAR(clipped.get()[i], x[i], 0.05f) << i;
}

TEST(ClipPairStep, KeepsTheLouderBinOfClipAndCleanedVersion) {
    Rig rig(10);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    std::vector<float> x(n);
    // Both tones make a whole number of cycles per block, 40 and 3, so before clipping their
    // energy sits in bins 40 and 3 with no leakage into the others.
    for (int32_t i = 0; i < n; i++)
        x[i] = 30000.0f * std::sin(2.0 * M_PI * 40.0 * i / n) + 5000.0f * std::sin(2.0 * M_PI * 3.0 * i / n);
    AlignedBuf clipped = aligned_floats(kClipBlockFloats), diff = aligned_floats(kClipBlockFloats),
               scr = aligned_floats(kClipBlockFloats);
    for (int32_t i = 0; i < n; i++) clipped.get()[i] = std::clamp(x[i], -20000.0f, 20000.0f);
    const auto before = fftw_spectrum(clipped.get(), n);
    // A copy is passed so that the equality check after the call can show that the step does not
    // write to the unclipped block.
    std::vector<float> unclipped = x;
    c.SpectralPairStep(clipped.get(), unclipped.data(), diff.get(), scr.get());
    EXPECT_EQ(unclipped, x);
    const auto after = fftw_spectrum(clipped.get(), n);
    double top = 0.0;
    for (const auto& z : before) top = std::max(top, std::abs(z));
    const double rounding = 2e-6 * top;  // single-precision transform noise
    int32_t replaced = 0;
    // The rule holds for every bin: the result may be louder than the clipped input but not
    // quieter, apart from rounding. The count of replaced bins guards against a step that passes
    // this simply by doing nothing.
    for (int32_t k = 0; k <= n / 2; k++) {
        ASSERT_GE(std::abs(after[k]), std::abs(before[k]) - rounding) << k;
        if (std::abs(after[k] - before[k]) > 1e-3 * std::abs(before[k]) + 1.0) replaced++;
    }
    EXPECT_GT(replaced, 0);  // the fundamental, cut by the clip, comes back louder
    EXPECT_TRUE(all_finite(clipped.get(), n));
}

// ---------------------------------------------------------------------------
// Band gain curve and restore crossfade.

TEST(ClipBandGain, CurveBoundaries) {
    // Three different gains show which one applies where: low below 250 Hz, mid from 500 to 4,000
    // Hz, high from 6,000 Hz. The two gaps are linear in frequency, so 375 Hz gives 0.65 and 5,000
    // Hz gives 1.15.
    const float L = 0.5f, M = 0.8f, H = 1.5f;
    struct Case {
        float f, want;
    } cases[] = {{0.0f, L},       {249.9f, L},        {250.0f, L},  {375.0f, 0.5f * (L + M)},
                 {500.0f, M},     {3999.0f, M},       {4000.0f, M}, {5000.0f, 0.5f * (M + H)},
                 {6000.0f, H},    {20000.0f, H}};
    for (const Case& k : cases) EXPECT_NEAR(clip_pass::BandGainAt(k.f, L, M, H), k.want, 1e-6f) << k.f;
}

TEST(ClipBandGain, UnitGainsChangeNothing) {
    Rig rig(12);
    ChannelClipper& c = rig.c();
    c.reps_mask = 256;
    // No gain curve has the value -7. Finding it afterwards shows that the call left before
    // writing the curve, not merely that it wrote ones.
    for (int32_t i = 0; i < 1024; i++) c.gain_curve[i] = -7.0f;
    for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 3.0f;
    // Written through the row accessors and read back from the arrays, so both have to refer to
    // the same row.
    c.MidLimitRow(0)[5] = 2.0f;
    c.ShortLimitRow(0)[5] = 2.0f;
    c.BuildBandGainCurve(128, 512);
    for (int32_t i = 0; i < 1024; i++) ASSERT_EQ(c.gain_curve[i], -7.0f);
    for (int32_t i = 0; i < kClipBlockFloats; i++) ASSERT_EQ(c.bin_limit[i], 3.0f);
    EXPECT_EQ(c.mid_limits[0][5], 2.0f);
    EXPECT_EQ(c.short_limits[0][5], 2.0f);
}

TEST(ClipBandGain, OnlyHighGainScalesTheHighs) {
    Rig rig(12, 48000.0f);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n, h = n / 2;
    c.reps_mask = 256;
    c.band_gain_high = 0.5f;
    for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 1.0f;
    // The rows are readied before the ones are filled in. In the other order, anything these calls
    // write into a row would replace the test values.
    c.ReadyMidRows(kClipMidLimitRows);
    c.ReadyShortRows(kClipShortLimitRows);
    for (auto& row : c.mid_limits)
        for (float& x : row) x = 1.0f;
    for (auto& row : c.short_limits)
        for (float& x : row) x = 1.0f;
    c.BuildBandGainCurve(128, 512);
    // Long envelope: bins below 4 kHz untouched, from the 6 kHz edge on x H.
    const int32_t b4 = static_cast<int32_t>(n * 4000.0 / 48000.0 + 0.5);
    // Rounded up to a multiple of 8, like a kernel that works on groups of eight bins. Here 4,096
    // x 6,000 / 48,000 is 512, already a multiple, so the full high gain must hold from bin 512
    // on.
    const int32_t a6 = (static_cast<int32_t>(n * 6000.0 / 48000.0 + 0.5) + 7) & ~7;
    for (int32_t k = 0; k < b4; k++) ASSERT_EQ(c.bin_limit[2 * k], 1.0f) << k;
    for (int32_t k = a6; k <= h; k++) {
        ASSERT_EQ(c.bin_limit[2 * k], 0.5f) << k;
        ASSERT_EQ(c.bin_limit[2 * k + 1], 0.5f) << k;
    }
    // The ramp has to lie strictly between the two gains. The check starts 8 bins after 4 kHz, at
    // bin 349, which leaves room for rounding where the ramp begins.
    for (int32_t k = b4 + 8; k < a6; k++) {
        ASSERT_GT(c.bin_limit[2 * k], 0.5f);
        ASSERT_LT(c.bin_limit[2 * k], 1.0f);
    }
    // 1,024-point frames: bin 512 included; 256-point frames: bin 128 included.
    EXPECT_EQ(c.mid_limits[0][2 * 512], 0.5f);
    // Bin 10 of a 1,024-point frame is about 469 Hz, under the ramp, so it keeps its limit.
    EXPECT_EQ(c.mid_limits[0][2 * 10], 1.0f);
    EXPECT_EQ(c.short_limits[0][2 * 128], 0.5f);
    // In a 256-point frame bin 10 is 1,875 Hz, still below 4 kHz. The same bin number means a
    // different frequency in each frame size.
    EXPECT_EQ(c.short_limits[0][2 * 10], 1.0f);
    // Frames past the block are not touched.
    EXPECT_EQ(c.mid_limits[kClipMidLimitRows - 1][2 * 512], 1.0f);
}

TEST(ClipBandGain, CrossfadeRestoresAndBlends) {
    Rig rig(10, 48000.0f);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    // Spectra are stored as pairs, so n + 2 floats hold bins 0 to n / 2. The reference is 2 and
    // the target 1, so each result shows directly how much of either went in.
    std::vector<float> ref(n + 2, 2.0f), tgt(n + 2, 1.0f);
    c.bass_gap_on = false;
    // 1,000 Hz -> bin 21.3 -> 24; 2,000 Hz -> 42.7 -> 40 (nearest multiples of 8).
    c.CrossfadeBuffers(ref.data(), tgt.data(), false, 1000.0f, 2000.0f, 0.0f, 0.0f);
    for (int32_t k = 0; k < 24; k++) ASSERT_EQ(tgt[2 * k], 2.0f) << k;
    // The ramp covers 17 bins, 24 to 40 inclusive, and t starts at 1/17, not at 0. Bin 24 is thus
    // already slightly blended, about 1.94, and bin 40 is exactly the target.
    for (int32_t j = 0; j <= 16; j++) {
        const float t = (j + 1) / 17.0f;
        ASSERT_NEAR(tgt[2 * (24 + j)], 2.0f * (1 - t) + t, 1e-6f) << j;
    }
    EXPECT_EQ(tgt[2 * 40], 1.0f);
    EXPECT_EQ(tgt[2 * 41], 1.0f);

    // lo >= hi: only the restore.
    std::fill(tgt.begin(), tgt.end(), 1.0f);
    // The restore reaches up to the first frequency, now 2,000 Hz or bin 40, and that bin itself
    // is left alone.
    c.CrossfadeBuffers(ref.data(), tgt.data(), false, 2000.0f, 1000.0f, 0.0f, 0.0f);
    for (int32_t k = 0; k < 40; k++) ASSERT_EQ(tgt[2 * k], 2.0f) << k;
    EXPECT_EQ(tgt[2 * 40], 1.0f);

    // bass_gap_on with an empty ramp: bins R1 .. F - 1 still restored, keep copies back.
    c.bass_gap_on = true;
    std::fill(tgt.begin(), tgt.end(), 1.0f);
    c.CrossfadeBuffers(ref.data(), tgt.data(), true, 1000.0f, 2000.0f, 500.0f, 300.0f);
    // This edge is truncated and not rounded to a multiple of 8: 300 x 1,024 / 48,000 = 6.4 gives
    // bin 6.
    const int32_t r1 = static_cast<int32_t>(300.0f * n / 48000.0f);
    for (int32_t k = 0; k < r1; k++) {
        ASSERT_EQ(tgt[2 * k], 1.0f);
        // The call writes to the reference too, which is why this case comes last: any case after
        // it would need a fresh reference.
        ASSERT_EQ(ref[2 * k], 1.0f);  // kept: the reference takes the target's low bins
    }
    for (int32_t k = r1; k < 24; k++) ASSERT_EQ(tgt[2 * k], 2.0f) << k;
}

// ---------------------------------------------------------------------------
// Spectral mix.

TEST(ClipSpectralMix, SumTwinsAgree) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 1000.0f);
    const int32_t n = 1024;
    std::vector<float> a(n), b(n), cc(n), d(n), s1(n), s2(n), o1(n), o2(n);
    for (int32_t i = 0; i < n; i++) {
        a[i] = g(rng);
        b[i] = g(rng);
        cc[i] = g(rng);
        d[i] = g(rng);
        // Both forms start from the same random content in the sum buffer. The last check of the
        // test shows that this content is overwritten and does not enter the sum.
        s1[i] = s2[i] = g(rng);
    }
    clip_pass::SumFourInto(n, o1.data(), a.data(), b.data(), cc.data(), d.data(), s1.data());
    clip_pass::SumThreeInto(n, o2.data(), a.data(), b.data(), cc.data(), d.data(), s2.data());
    for (int32_t i = 0; i < n; i++) {
        ASSERT_NEAR(o1[i], o2[i], 1e-3f) << i;
        ASSERT_NEAR(s1[i], s2[i], 1e-3f) << i;
        ASSERT_NEAR(s1[i], a[i] + b[i] + cc[i] + d[i], 1e-3f) << i;
    }
}

TEST(ClipSpectralMix, PeakMarking) {
    std::vector<float> v(64, 1.0f);
    // A ripple between 1.00 and 1.10 in scrambled order, so most bins have a louder neighbour.
    // With a decay of 0 a bin has no reach beyond itself and even the quieter ones are marked.
    for (int32_t k = 0; k < 64; k++) v[k] = 1.0f + 0.01f * ((k * 37) % 11);
    std::vector<uint8_t> marks(64, 0);
    clip_pass::MarkSpectralPeaks(v.data(), marks.data(), 64, 0.0f);
    for (int32_t k = 0; k < 64; k++) ASSERT_EQ(marks[k], 1) << k;

    std::fill(v.begin(), v.end(), 1.0f);
    v[30] = 100.0f;
    // The marks still hold the ones of the first call, so the zeros expected below must be written
    // by this call.
    clip_pass::MarkSpectralPeaks(v.data(), marks.data(), 64, 0.9f);
    EXPECT_EQ(marks[30], 1);
    // 100 x 0.9^d stays above 1 for d <= 43: everything within reach unmarked.
    for (int32_t k = 0; k < 64; k++)
        if (k != 30) {
            // The farthest bin is 33 away from the peak, where 100 x 0.9^33 is still about 3.1,
            // well above the level of 1.
            ASSERT_EQ(marks[k], 0) << k;
        }
}

TEST(ClipSpectralMix, RebuildsTheBlockAndMarksEveryBinWithSteepDecay) {
    Rig rig(10, 48000.0f);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1000.0f);
    std::vector<float> mix(n), out(n);
    for (int32_t i = 0; i < n; i++) {
        c.low_block[i] = g(rng);
        c.mid_block[i] = g(rng);
        c.presence_block[i] = g(rng);
        mix[i] = g(rng);
        // Zeroed so that the output is the three bands plus the mix and nothing else. The other
        // mode tested below starts from this block instead of replacing it.
        c.aux_block_a[i] = 0.0f;
        c.aux_block_c[i] = 0.0f;
    }
    c.legacy_mode = 0;
    c.legacy_mode_one = true;
    c.n7_reps20 = true;
    c.disable_distortion_on_little_highs = false;
    c.smoothe_peak_detection_steepness = 1000.0f;  // r > 1: u = 0
    // Cleared first, so the ones found afterwards come from this call.
    for (int32_t k = 0; k <= n / 2; k++) c.peak_marks[k] = 0;
    c.SpectralMix(rig.spectrum.get(), out.data(), mix.data());
    for (int32_t i = 0; i < n; i++) {
        const float sum = c.low_block[i] + c.mid_block[i] + c.presence_block[i] + mix[i];
        ASSERT_NEAR(out[i], sum, 1e-2f) << i;
        ASSERT_NEAR(c.aux_block_a[i], sum, 1e-2f) << i;
    }
    for (int32_t k = 0; k <= n / 2; k++) ASSERT_EQ(c.peak_marks[k], 1) << k;
    // The magnitude table against FFTW.
    const auto ref = fftw_spectrum(c.aux_block_a, n);
    // Compared without a scale factor, so the table must use the same unscaled convention as FFTW.
    // The fixed 0.5 covers bins with almost no energy, where a relative bound alone would be too
    // tight.
    for (int32_t k = 0; k <= n / 2; k++)
        ASSERT_NEAR(c.fade_aux_table[k], std::abs(ref[k]), 1e-3 * std::abs(ref[k]) + 0.5) << k;
}

TEST(ClipSpectralMix, LegacyClampsTheBassComponentToTheBandSum) {
    Rig rig(8);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    c.legacy_mode = 1;
    c.legacy_mode_one = false;
    c.highs_priority = 0.5f;
    std::vector<float> mix(n, 0.0f), out(n);
    for (int32_t i = 0; i < n; i++) {
        // The patterns of 3 and 2 combine to give every case: a limit of zero, a positive
        // component above the limit and a negative one inside it.
        c.low_block[i] = (i % 3 == 0) ? 0.0f : 100.0f;
        c.mid_block[i] = c.presence_block[i] = 0.0f;
        c.aux_block_c[i] = (i % 2 == 0) ? 500.0f : -20.0f;
        c.aux_block_a[i] = 1.0f;
    }
    c.SpectralMix(rig.spectrum.get(), out.data(), mix.data());
    for (int32_t i = 0; i < n; i++) {
        const float l = std::fabs(c.low_block[i]) * 0.5f;
        // The limit is the band sum times the priority, here 50 or 0. Sample 2 has 500 cut to 50
        // and gives 1 + 100 + 50 = 151, sample 1 keeps -20 and gives 81, and sample 3 has a silent
        // band, so the component disappears.
        const float w = std::clamp((i % 2 == 0) ? 500.0f : -20.0f, -l, l);
        ASSERT_EQ(mix[i], w) << i;
        ASSERT_FLOAT_EQ(out[i], 1.0f + c.low_block[i] + w) << i;
    }
}

// ---------------------------------------------------------------------------
// The whole pass.

struct PassResult {
    // Kept apart from the ratios because std::max drops a NaN when it is the second argument: a
    // block with NaN can still show a harmless peak ratio.
    bool finite;
    float peak_ratio;    // largest |out| / (32,768 x env)
    float inner_ratio;   // the same over the middle half of the block
};

// Runs one block through the pass and measures it. The input is copied and padded to the full
// buffer length, since the pass works in place. The clipper keeps its state between calls on one
// Rig, so the order of calls is part of a test.
PassResult run_pass(Rig& rig, const std::vector<float>& x, uint8_t reduced = 0, bool analyse = false) {
    ChannelClipper& c = rig.c();
    std::vector<float> blk(x);
    blk.resize(kClipBlockFloats, 0.0f);
    if (analyse) {
        // The block's own limit envelopes, as the channel road builds them.
        int32_t mid_overlap = 0, short_overlap = 0, pass_count = 0, pass_level = 0;
        float energy = 0.0f;
        c.AnalyseBlock(rig.spectrum.get(), blk.data(), blk.data(), &mid_overlap, &short_overlap, &pass_count,
                       &pass_level, &energy);
    }
    c.ProcessSpectrumA(rig.spectrum.get(), blk.data(), reduced);
    PassResult r{all_finite(blk.data(), rig.n), 0.0f, 0.0f};
    for (int32_t i = 0; i < rig.n; i++) {
        const float q = std::fabs(blk[i]) / (32768.0f * c.env_buf[i]);
        r.peak_ratio = std::max(r.peak_ratio, q);
        // The middle half leaves out a quarter of the block on each side, where the wrap of the
        // circular transform shows.
        if (i >= rig.n / 4 && i < 3 * rig.n / 4) r.inner_ratio = std::max(r.inner_ratio, q);
    }
    return r;
}

// Settings shared by the tests of the whole pass. They call this first and then set what they
// vary.
void default_pass_settings(ChannelClipper& c) {
    c.bass_strict_reps = 4;
    c.mids_strict_reps = 3;
    c.highs_protection_reps = 3;
    c.highs_gap_method = 2;
    c.midbass_clip_level = 1.0f;
    c.mids_clip_level = 1.0f;
    c.highs_clip_level = 1.0f;
}

TEST(ClipSpectralPass, LoudPinkNoiseAndSineStayNearTheEnvelope) {
    // The rows cover several block sizes and sample rates. The last one, with 256 samples, asks
    // for a segment mode on a block too short for the segment stage, so that stage must be skipped
    // within a full pass.
    struct Case {
        int32_t order;
        float rate;
        int32_t segment_mode;
        bool pair;
        uint8_t reduced;
    } cases[] = {{12, 48000.0f, 0, false, 0}, {12, 48000.0f, 3, true, 0}, {11, 44100.0f, 1, false, 1},
                 {10, 32000.0f, 2, false, 0}, {12, 192000.0f, 0, false, 1}, {8, 48000.0f, 2, false, 0}};
    for (const Case& k : cases) {
        Rig rig(k.order, k.rate);
        ChannelClipper& c = rig.c();
        default_pass_settings(c);
        c.segment_mode = k.segment_mode;
        c.pair_step_on = k.pair;
        c.oversample_lq = false;
        const int32_t n = rig.n;
        std::vector<float> pink = pink_noise(n, 3.0f * 32768.0f, 21u + k.order);
        std::vector<float> sine(n);
        // 997 Hz does not fit a whole number of cycles into the block, 85.08 at 4,096 samples and
        // 48 kHz. The wrap therefore has a real jump, unlike the whole-cycle tones of the pair
        // step test.
        for (int32_t i = 0; i < n; i++) sine[i] = 2.0f * 32768.0f * std::sin(2.0 * M_PI * 997.0 * i / k.rate);
        // Both signals run on the same Rig, so the sine starts from the state that the noise left
        // behind.
        for (const auto* x : {&pink, &sine}) {
            const PassResult r = run_pass(rig, *x, k.reduced);
            EXPECT_TRUE(r.finite) << k.order << " " << k.rate;
            // Each band is held to its own ceiling (all 1.0 here); the sum of
            // the bands may exceed the envelope until the limit passes that
            // follow. A sine (one band) stays at the envelope away from the
            // block edges, whose circular wrap the overlapping blocks discard;
            // broadband noise at 3x stays below the sum of the band ceilings.
            const float inner_bound = x == &sine ? 1.1f : 2.8f;
            EXPECT_LT(r.inner_ratio, inner_bound) << k.order << " " << k.rate << " seg " << k.segment_mode;
            EXPECT_LT(r.peak_ratio, 2.8f) << k.order << " " << k.rate << " seg " << k.segment_mode;
            std::printf("order %d rate %.0f %s: peak / envelope %.3f (middle half %.3f)\n", k.order, k.rate,
                        x == &pink ? "pink" : "sine", r.peak_ratio, r.inner_ratio);
        }
    }
}

TEST(ClipSpectralPass, PathologicalBlocksStayFinite) {
    Rig rig(11, 48000.0f);
    ChannelClipper& c = rig.c();
    default_pass_settings(c);
    c.segment_mode = 2;
    const int32_t n = rig.n;
    std::vector<float> silence(n, 0.0f), square(n), dc(n, 32767.0f), nan_block(n);
    for (int32_t i = 0; i < n; i++) {
        // Flips every 24 samples, a 1,000 Hz square wave at 48 kHz between the two ends of the
        // 16-bit range.
        square[i] = ((i / 24) % 2) ? 32767.0f : -32768.0f;
        nan_block[i] = 1000.0f * std::sin(0.05f * i);
    }
    nan_block[100] = std::numeric_limits<float>::quiet_NaN();
    // Silence runs first, on fresh state, where a level ratio could turn into zero divided by
    // zero.
    for (const auto* x : {&silence, &square, &dc}) {
        const PassResult r = run_pass(rig, *x);
        EXPECT_TRUE(r.finite);
    }
    // A NaN block may spoil that block but must not poison the state of the next.
    run_pass(rig, nan_block);
    // The result of the NaN block is ignored on purpose. A loud block follows directly, since a
    // NaN held in the state would spread into it.
    const PassResult after = run_pass(rig, square);
    EXPECT_TRUE(after.finite);
    const PassResult quiet = run_pass(rig, silence);
    EXPECT_TRUE(quiet.finite);
    // After the loud block silence has to come out nearly silent: 1e-3 is about 33 on the 16-bit
    // scale.
    EXPECT_LT(quiet.peak_ratio, 1e-3f);
}

TEST(ClipSpectralPass, SilentHighBandResetsBandGainHigh) {
    Rig rig(11, 48000.0f);
    ChannelClipper& c = rig.c();
    default_pass_settings(c);
    const int32_t n = rig.n;
    std::vector<float> bass(n);
    for (int32_t i = 0; i < n; i++) bass[i] = 20000.0f * std::sin(2.0 * M_PI * 60.0 * i / 48000.0);
    // Starts away from 1, so the exact 1 at the end must come from the update. A 60 Hz tone leaves
    // so little in the high band that the silent case applies.
    c.band_gain_high = 0.7f;
    run_pass(rig, bass);
    EXPECT_EQ(c.band_gain_high, 1.0f);
}

TEST(ClipSpectralPass, KeepInputOutputsTheChange) {
    Rig rig(10, 48000.0f);
    ChannelClipper& c = rig.c();
    default_pass_settings(c);
    // With this flag the block holds the difference from the input afterwards. Had the processed
    // tone been returned instead, the peak would be near 300 and miss the bound of 30.
    c.keep_input = true;
    const int32_t n = rig.n;
    std::vector<float> quiet(n);
    for (int32_t i = 0; i < n; i++) quiet[i] = 300.0f * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0);
    std::vector<float> blk(quiet);
    blk.resize(kClipBlockFloats, 0.0f);
    c.ProcessSpectrumA(rig.spectrum.get(), blk.data(), 0);
    // A quiet tone is left as it is: the change is close to zero.
    float mx = 0.0f;
    for (int32_t i = 0; i < n; i++) mx = std::max(mx, std::fabs(blk[i]));
    EXPECT_LT(mx, 30.0f);
}

TEST(ClipSpectralPass, FourLaneAndGenericKernelsAgree) {
    // The four-lane kernels use 8-bit reciprocal estimates in a few places;
    // the pass must come out the same within that accuracy.
    std::vector<float> out[2];
    for (int32_t form = 0; form < 2; form++) {
        // Set before the Rig is built, so setup and pass both run in the chosen form. Index 0 is
        // the optimised form, index 1 the generic one.
        set_optimised_path(form == 0);
        Rig rig(11, 48000.0f);
        ChannelClipper& c = rig.c();
        default_pass_settings(c);
        c.segment_mode = 2;
        c.protect_voice_vibrations = true;
        // The fixed seed gives both forms the same input, so any difference comes from the
        // kernels.
        std::vector<float> pink = pink_noise(rig.n, 2.0f * 32768.0f, 99);
        out[form].assign(kClipBlockFloats, 0.0f);
        std::copy(pink.begin(), pink.end(), out[form].begin());
        c.ProcessSpectrumA(rig.spectrum.get(), out[form].data(), 0);
        // Cut back to the block length so that the padding does not enter the comparison.
        out[form].resize(rig.n);
    }
    // The setting does not belong to the Rig and would stay generic for the tests that follow. The
    // loop contains no assertion that could return early and skip this line.
    set_optimised_path(true);
    double diff = 0.0, ref = 0.0;
    for (size_t i = 0; i < out[0].size(); i++) {
        diff += (out[0][i] - out[1][i]) * static_cast<double>(out[0][i] - out[1][i]);
        ref += out[1][i] * static_cast<double>(out[1][i]);
    }
    EXPECT_TRUE(all_finite(out[0].data(), static_cast<int32_t>(out[0].size())));
    // Guards the ratio below: two silent outputs would agree perfectly and say nothing.
    EXPECT_GT(ref, 0.0);
    EXPECT_LT(std::sqrt(diff / ref), 0.02);
    std::printf("four-lane vs generic: relative rms difference %.2e\n", std::sqrt(diff / ref));
}

TEST(ClipSpectralPass, NoAllocationPerBlock) {
    Rig rig(12, 48000.0f);
    ChannelClipper& c = rig.c();
    default_pass_settings(c);
    // This and the next settings switch on optional stages, so that their work memory is covered
    // by the count as well.
    c.segment_mode = 3;
    c.pair_step_on = true;
    c.high_band_split = true;
    c.legacy_mode_one = true;
    c.bass_killer_legacy = true;
    const int32_t n = rig.n;
    std::vector<float> pink = pink_noise(n, 2.0f * 32768.0f, 77);
    std::vector<float> blk(kClipBlockFloats, 0.0f);
    std::copy(pink.begin(), pink.end(), blk.begin());
    // A warm-up call before counting, so that anything allocated once on first use is not held
    // against the later blocks.
    c.ProcessSpectrumA(rig.spectrum.get(), blk.data(), 1);
    std::copy(pink.begin(), pink.end(), blk.begin());
    const int64_t before = kvtest::allocation_count();
    // The two counted calls use both values of the last argument. The second one takes the output
    // of the first as its input, which is enough for counting allocations.
    c.ProcessSpectrumA(rig.spectrum.get(), blk.data(), 1);
    c.ProcessSpectrumA(rig.spectrum.get(), blk.data(), 0);
    EXPECT_EQ(kvtest::allocation_count(), before);
    EXPECT_TRUE(all_finite(blk.data(), n));
}

}  // namespace

}  // namespace spectral_clip_pass_test
