// Tests of the multiband compressor's output stage: neighbour-link flags,
// plain and dB links, the band clipper against a double-precision reference,
// gain meters and histogram, the output curve and the expansion path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_compressor.h"
#include "support/multiband_block.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/band_gain_engine_view.h"
#include "support/multiband_compressor_view.h"

namespace {

// Distance in floats between the two channels of a sample buffer: sample i of channel c sits at c
// * kS + i, however short the block is.
constexpr int kS = kMbChannelStride;

// Owns one scratch pool. The pool is made with the object and destroyed with it, so whatever
// borrows the raw pointer has to be gone first.
struct OutPool {
    ScratchPool* pool = create_scratch_pool();
    ~OutPool() { destroy_scratch_pool(pool); }
};

// A gain-band compressor with its tables designed by one real block.
struct OutRig {
    // The compressor is built from set.compressor and the block borrows pool.pool, so both members
    // outlive the compressor: the destructor body deletes it before any member is destroyed.
    MultibandSettingsSet set;
    OutPool pool;
    MultibandCompressor* mb = nullptr;
    BlockFormat block;
    // Both channels, zeroed beyond the block's length. Blocks are processed in place, so after a
    // run this holds the output and no longer the input.
    std::vector<float> samples = std::vector<float>(2 * kS, 0.0f);

    // log2n sets every length: 10 gives a block of 1024, an overlap of 256 and a hop of 768; 9
    // gives 512, 128 and 384.
    explicit OutRig(int bands = 4, int log2n = 10, float fs = 48000.0f) {
        set.Alloc(false, bands, 2, 0, false, false, true, false);
        set.compressor.Type12 = 2;
        set.compressor.Bands = bands;
        mb = new MultibandCompressor(0, set.compressor, 30, 0, 0, 0);
        block.length = 1 << log2n;
        block.overlap = block.length / 4;
        block.overlap2 = block.overlap;
        block.overlap_fraction = 0.5f;
        block.log2_size = log2n;
        block.rate = fs;
        block.pool = pool.pool;
        block.hop = block.length - block.overlap;
        // The same sine in both channels, 0.05 radians a sample, so about 126 samples to a cycle.
        // At 1000 it is quiet beside the full-scale signals used further down.
        for (int i = 0; i < block.length; i++) samples[i] = samples[kS + i] = 1000.0f * std::sin(0.05 * i);
        // Has to run before a test touches the compressor's insides: the clip test reads
        // live->analysisShape straight after construction. It may also leave counters and states
        // away from their start values, which is why tests clear a field or read a counter before
        // the call they check.
        kvtest::run_multiband_block(*mb, set.compressor, block, nullptr, samples.data(), 2);
    }
    // The compressor goes first, while the settings it was built from still exist. The pool is a
    // member and is destroyed after this body.
    ~OutRig() {
        delete mb;
        set.Free();
    }
};

// ---------------------------------------------------------------- link flags

TEST(MultibandOutputLinks, CouplingFlagsFollowTheLinkRules) {
    // One row of the rule table. type, K and v go in; the rest is expected. coupled needs K
    // entries, since the check loop indexes it up to K.
    struct Case {
        const char* name;
        int type, K;
        MultibandOutputValues v;
        std::vector<int> coupled;
        int any, direct;
    };
    std::vector<Case> cases;
    {
        // Two low links are set as well, yet directLinks overrides them: no band is flagged and
        // directCoupling alone goes to 1.
        Case c{"direct links flag nothing", 2, 4, {}, {0, 0, 0, 0}, 0, 1};
        c.v.dbLinkLow = 5.0f;
        c.v.directLinks = 1;
        c.v.linkLow = 0.5f;
        cases.push_back(c);
    }
    {
        // A plain link flags both of its bands, here 0 and 1. The dynamic cases further down flag
        // a single band instead.
        Case c{"low link", 2, 4, {}, {1, 1, 0, 0}, 1, 0};
        c.v.linkLow = 0.5f;
        cases.push_back(c);
    }
    {
        // With N = 4 the pair N-1, N is bands 3 and 4 counted from 1, so indices 2 and 3 are
        // flagged.
        Case c{"last link", 2, 4, {}, {0, 0, 1, 1}, 1, 0};
        c.v.link_Nm1_N = 0.5f;
        cases.push_back(c);
    }
    {
        // With N = 3 the pair N-2, N-1 falls on indices 0 and 1, the low link's own pair, and
        // neither is flagged by this amount.
        Case c{"K=3 with the N-2 link leaves band 0 uncoupled", 2, 3, {}, {0, 0, 0}, 0, 0};
        c.v.link_Nm2_Nm1 = 0.5f;
        cases.push_back(c);
    }
    {
        // With N = 7 the pair N-3, N-2 is indices 3 and 4. Just the upper one, 4, is flagged.
        Case c{"dyn N-3 link at K=7", 3, 7, {}, {0, 0, 0, 0, 1, 0, 0}, 1, 0};
        c.v.dBlink_Nm3_Nm2 = 6.0f;
        cases.push_back(c);
    }
    {
        Case c{"dyn second link at K=5", 7, 5, {}, {0, 1, 0, 0, 0}, 1, 0};
        c.v.dbLinkSecond = 3.0f;
        cases.push_back(c);
    }
    {
        // Same amount and K as the type 3 case above, so the type alone makes the difference.
        Case c{"N-3 link never counts for plain types", 2, 7, {}, {0, 0, 0, 0, 0, 0, 0}, 0, 0};
        c.v.dBlink_Nm3_Nm2 = 6.0f;
        cases.push_back(c);
    }
    // One four-band rig serves every row, even K = 7: the flags depend on the K passed in and the
    // values set here, not on how many bands the rig was built with.
    OutRig rig(4);
    for (const Case& c : cases) {
        MultibandCompressor& mb = *rig.mb;
        // Every flag starts at 1, so an expected 0 shows that the call cleared it and did not just
        // leave it alone.
        std::fill(std::begin(inside(mb).bandCoupled), std::end(inside(mb).bandCoupled), 1);
        inside(mb).compressorType = c.type;
        // Replaces the whole struct, so that no link amount from the previous row stays on.
        inside(mb).outputValues = c.v;
        mb.UpdateCouplingFlags(c.K);
        for (int b = 0; b < c.K; b++) EXPECT_EQ(inside(mb).bandCoupled[b], c.coupled[b]) << c.name << " band " << b;
        EXPECT_EQ(inside(mb).anyCoupled, c.any) << c.name;
        EXPECT_EQ(inside(mb).directCoupling, c.direct) << c.name;
    }
}

// Covers the dB link in three regimes: exact values without smoothing, bounds with smoothing, and
// the ends of the amount's range. The kernel works in place on its first argument, so each regime
// needs a known starting content.
TEST(MultibandOutputLinks, DbLinkIsTheHarmonicBlendAndNeverRaisesTheGain) {
    const int n = 256;
    std::vector<float> g(n), m(n), ref(n);
    for (int i = 0; i < n; i++) {
        // The two patterns repeat after 101 and 97 steps, so the neighbour lies below the own gain
        // at some samples and above it at others. At i = 0 it is 0.2 against 0.3; at i = 1 about
        // 0.64 against 0.56.
        g[i] = 0.3f + 0.7f * static_cast<float>((i * 37) % 101) / 100.0f;
        m[i] = 0.2f + 0.8f * static_cast<float>((i * 53) % 97) / 96.0f;
    }
    // Without smoothing: g = min(1 / (x / m + (1 - x) / g), g), x = 1 / b.
    for (float b : {1.0f, 3.0f, 12.0f}) {
        std::vector<float> out = g;
        MultibandCompressor::ApplyGainKernelDb(out.data(), m.data(), nullptr, b, 0.0f, n, 1024, 256, 48000.0f, 1.0f,
                                               nullptr, nullptr);
        for (int i = 0; i < n; i++) {
            const double x = 1.0 / b;
            // For b = 3, m = 0.4 and g = 0.8 the denominator is 0.333 / 0.4 + 0.667 / 0.8 = 1.667,
            // so h = 0.6. For b = 1 the blend is m itself. Where m is above g, h is above g too
            // and the minimum keeps g.
            const double h = 1.0 / (x / m[i] + (1.0 - x) / g[i]);
            EXPECT_NEAR(out[i], std::min(h, double(g[i])), 1e-6) << b << " " << i;
        }
    }
    // Smoothed, with a second neighbour: never above the own gain, never below
    // the harmonic blend; the state is stored and finite.
    float s1 = 1.0f, s2 = 1.0f;
    // A fresh copy, since the loop before worked on its own. The same array then serves as both
    // neighbours, so one value of h is the lower bound for either.
    std::vector<float> out = g;
    MultibandCompressor::ApplyGainKernelDb(out.data(), m.data(), m.data(), 6.0f, 10.0f, n, 1024, 256, 48000.0f,
                                           0.2f, &s1, &s2);
    for (int i = 0; i < n; i++) {
        const double x = 1.0 / 6.0;
        const double h = 1.0 / (x / m[i] + (1.0 - x) / g[i]);
        // Exact, without slack: the smoothed link may not lift a gain even by a rounding step. The
        // lower bound below has slack because it compares a float result with a double formula.
        EXPECT_LE(out[i], g[i]);
        EXPECT_GE(out[i], std::min(h, double(g[i])) - 1e-6);
    }
    EXPECT_TRUE(std::isfinite(s1) && std::isfinite(s2));
    // Off at 32 dB; an amount below 1 dB stays finite and bounded.
    out = g;
    MultibandCompressor::ApplyGainKernelDb(out.data(), m.data(), nullptr, 32.0f, 0.0f, n, 1024, 0, 48000.0f, 1.0f,
                                           nullptr, nullptr);
    // Compared exactly: an amount of 32 has to leave the buffer as it was, not multiply it by
    // something close to 1.
    EXPECT_EQ(out, g);
    MultibandCompressor::ApplyGainKernelDb(out.data(), m.data(), nullptr, 0.1f, 0.0f, n, 1024, 0, 48000.0f, 1.0f,
                                           nullptr, nullptr);
    // The plain formula breaks down here: b = 0.1 gives x = 10 and 1 - x = -9, so m = 1 and g =
    // 0.9 make the denominator 10 - 10 = 0. Hence the check for finite, positive values no higher
    // than g. The buffer still equalled g before the call, which makes g the right bound.
    for (int i = 0; i < n; i++) EXPECT_TRUE(std::isfinite(out[i]) && out[i] > 0.0f && out[i] <= g[i]);
}

TEST(MultibandOutputLinks, NeighbourLinksActOnFlaggedBandsOnly) {
    OutRig rig(4);
    MultibandCompressor& mb = *rig.mb;
    const int n = 64;
    // Resets all four bands before each link type, because ApplyNeighbourLinks changes output_gain
    // in place.
    auto fill = [&] {
        for (int b = 0; b < 4; b++) {
            inside(inside(mb).gainEngine[b]).mix_active[0] = 0;
            // Constant gains of 1.0, 0.8, 0.6 and 0.4 for bands 0 to 3. Band 0 therefore has a
            // lower neighbour to be pulled down to, while band 3 has a higher one.
            for (int i = 0; i < n; i++) inside(inside(mb).gainEngine[b]).output_gain[i] = 1.0f - 0.2f * b;
        }
    };
    // Plain type: the low link with fraction 1 takes the minimum with band 1.
    fill();
    inside(mb).compressorType = 2;
    inside(mb).outputValues = {};
    inside(mb).outputValues.linkLow = 1.0f;
    mb.UpdateCouplingFlags(4);
    mb.ApplyNeighbourLinks(0, n, 0);
    EXPECT_FLOAT_EQ(inside(inside(mb).gainEngine[0]).output_gain[5], 0.8f);
    EXPECT_FLOAT_EQ(inside(inside(mb).gainEngine[3]).output_gain[5], 0.4f);  // last link off
    // Dynamic type: the last link in dB form (no smoothing).
    fill();
    inside(mb).compressorType = 3;
    inside(mb).outputValues = {};
    inside(mb).outputValues.dBlink_Nm1_N = 2.0f;
    mb.UpdateCouplingFlags(4);
    // Needed before the value check: 0.4 is also what band 3 holds without a link, so the flag is
    // what shows that the link was on.
    ASSERT_TRUE(inside(mb).bandCoupled[3]);
    mb.ApplyNeighbourLinks(0, n, 0);
    // 0.5 / 0.6 + 0.5 / 0.4 = 2.083, so the blend is 0.48. That is above band 3's own 0.4, and the
    // minimum keeps 0.4: a higher neighbour does not raise a band.
    const double h = 1.0 / (0.5 / 0.6 + 0.5 / 0.4);
    EXPECT_NEAR(inside(inside(mb).gainEngine[3]).output_gain[5], std::min(h, 0.4), 1e-6);
    // The low link went back to 0 with the other values, so band 0 keeps the 1.0 that fill wrote
    // and not the 0.8 of the first part.
    EXPECT_FLOAT_EQ(inside(inside(mb).gainEngine[0]).output_gain[5], 1.0f);
}

// ---------------------------------------------------------------- clipper

// Reference: clip in double, weight the residual's DFT by the band shape
// (2w up to 0.5, else 1), add it back and bound by the clip level.
std::vector<double> ReferenceClip(const std::vector<float>& x, int n, double T, const float* shape) {
    // The residual is clipped minus input, so adding it back removes the overshoot: an input of
    // 32767 with T = 8000 gives -24767, and any sample within the level gives 0.
    std::vector<double> r(n);
    for (int i = 0; i < n; i++) r[i] = std::max(-T, std::min(double(x[i]), T)) - x[i];
    // The residual is real, so bins 0 to n / 2 are enough. shape therefore needs n / 2 + 1
    // entries, and n has to be even.
    std::vector<std::complex<double>> X(n / 2 + 1);
    for (int k = 0; k <= n / 2; k++) {
        std::complex<double> s = 0;
        for (int i = 0; i < n; i++) s += r[i] * std::polar(1.0, -2 * M_PI * k * i / n);
        const double w = shape[k];
        // A weight of 0.3 lets 0.6 of the bin through. The two branches meet at 0.5, where 2w is
        // 1, so the curve has no jump.
        X[k] = s * (w <= 0.5 ? 2 * w : 1.0);
    }
    std::vector<double> y(n);
    for (int i = 0; i < n; i++) {
        // Bins 0 and n / 2 have no mirror image and count once; at bin n / 2 the exponential is
        // just +1 or -1 by turns. The bins between stand for a conjugate pair each, hence the
        // factor 2 in the next sum.
        double s = X[0].real() + X[n / 2].real() * ((i % 2) ? -1.0 : 1.0);
        for (int k = 1; k < n / 2; k++) s += 2.0 * (X[k] * std::polar(1.0, 2 * M_PI * k * i / n)).real();
        // Dividing by n undoes the unscaled transform pair. The second clamp is needed because the
        // weighted residual no longer cancels each peak fully, so the sum can stand above T again.
        y[i] = std::max(-T, std::min(x[i] + s / n, T));
    }
    return y;
}

// Runs one band through ClipBand and compares samples, return value, transform count and both
// meters with values worked out independently.
TEST(MultibandOutputClip, HardClipMatchesDoubleReferenceAndBoundsTheBand) {
    OutRig rig(4, 9);
    MultibandCompressor& mb = *rig.mb;
    const int n = 512;
    rig.set.band[1]->level.amplification_out = 1.0f;
    inside(mb).outputValues.band_clip_level[1] = 8000.0f;
    std::vector<float> x(n);
    // Twelve whole cycles in 512 samples. Sample 96 lies at 2.25 cycles, right on a peak, so the
    // full 32767 does occur and the expected overshoot holds.
    for (int i = 0; i < n; i++) x[i] = 32767.0f * static_cast<float>(std::sin(2 * M_PI * 12.0 * i / n));
    // Taken before the call, since ClipBand overwrites x. It uses band 1's shape, matching the
    // band index passed to ClipBand.
    const std::vector<double> ref = ReferenceClip(x, n, 8000.0, inside(mb).live->analysisShape[1]);
    const uint64_t before = inside(mb).clipTransforms;
    const float R = mb.ClipBand(1, 0, x.data(), n);
    EXPECT_EQ(inside(mb).clipTransforms, before + 1);
    // The return value is the largest overshoot above the level, not the peak: 32767 - 8000 =
    // 24767.
    EXPECT_NEAR(R, 32767.0f - 8000.0f, 1.0f);
    for (int i = 0; i < n; i++) {
        // The level is a hard bound without tolerance, whereas the match with the double reference
        // is allowed half a unit.
        ASSERT_LE(std::fabs(x[i]), 8000.0f) << i;
        EXPECT_NEAR(x[i], ref[i], 0.5) << i;
    }
    // The level over the peak before clipping: 8000 / (24767 + 8000), about 0.244. One call writes
    // it to both entries of the band's meter.
    const float meter = (8000.0f + 1e-9f) / (R + 8000.0f + 1e-9f);
    EXPECT_FLOAT_EQ(inside(mb).bandClipMeter[1][0], meter);
    EXPECT_FLOAT_EQ(inside(mb).bandClipMeter[1][1], meter);
}

// Three ways for ClipBand to leave a band alone (level off, signal under the level, soft clip not
// reached), plus the soft clip's bound. Each part uses its own band, so no level carries over to
// the next.
TEST(MultibandOutputClip, OffLevelQuietBandAndSoftClip) {
    OutRig rig(4, 9);
    MultibandCompressor& mb = *rig.mb;
    const int n = 512;
    for (int b = 0; b < 4; b++) rig.set.band[b]->level.amplification_out = 1.0f;
    std::vector<float> loud(n);
    for (int i = 0; i < n; i++) loud[i] = 32767.0f * static_cast<float>(std::sin(2 * M_PI * 5.0 * i / n));
    // kClipOff and above: untouched, meters 1.0.
    std::vector<float> x = loud;
    inside(mb).outputValues.band_clip_level[0] = kClipOff;
    // A value other than 1, so that the check below shows the off path writes the meter and does
    // not merely skip the band.
    inside(mb).bandClipMeter[0][0] = 0.2f;
    EXPECT_EQ(mb.ClipBand(0, 0, x.data(), n), 0.0f);
    EXPECT_EQ(x, loud);
    EXPECT_EQ(inside(mb).bandClipMeter[0][0], 1.0f);
    EXPECT_EQ(inside(mb).bandClipMeter[0][1], 1.0f);
    // Below the level nothing changes and no transform runs.
    inside(mb).outputValues.band_clip_level[2] = 40000.0f;
    x = loud;
    // The level of 40000 is above the signal's peak of 32767. The count before and after shows
    // that the transform is skipped, which an unchanged signal alone would not prove.
    const uint64_t before = inside(mb).clipTransforms;
    EXPECT_EQ(mb.ClipBand(2, 0, x.data(), n), 0.0f);
    EXPECT_EQ(x, loud);
    EXPECT_EQ(inside(mb).clipTransforms, before);
    // Soft clip: bounded by the level, unchanged below half of it.
    inside(mb).outputValues.band_clip_level[3] = 10000.0f;
    inside(mb).outputValues.soft_clip[3] = 1;
    x = loud;
    mb.ClipBand(3, 0, x.data(), n);
    for (int i = 0; i < n; i++) ASSERT_LE(std::fabs(x[i]), 10000.0f) << i;
    std::vector<float> quiet(n);
    // The peak of 4900 stays just under half the level, 5000, where the soft curve has not yet
    // begun. The band must come back bit for bit and with an overshoot of 0.
    for (int i = 0; i < n; i++) quiet[i] = 4900.0f * static_cast<float>(std::sin(2 * M_PI * 5.0 * i / n));
    x = quiet;
    EXPECT_EQ(mb.ClipBand(3, 0, x.data(), n), 0.0f);
    EXPECT_EQ(x, quiet);
}

// ---------------------------------------------------------------- meters

TEST(MultibandOutputMeters, HistogramUsesDitheredBinsAndMonoMirrors) {
    OutRig rig(4);
    MultibandCompressor& mb = *rig.mb;
    // The rig's own block may have counted gains already, so the histogram and its counts start
    // again from zero here.
    std::memset(inside(mb).gainHistogram, 0, sizeof(inside(mb).gainHistogram));
    inside(mb).gainHistogramCount[0] = inside(mb).gainHistogramCount[1] = 0;
    // A known seed lets the test step the same generator beside the code and compare the state
    // after each call.
    inside(mb).ditherState = 12345u;
    // 64 bins cover one unit of gain: 1.0 lands in bin 64 and 0.5 in bin 32. 10.0 would be bin 640
    // and is held at the last, 255; a negative gain and NaN both go to bin 0.
    struct Case {
        float g;
        int bin;
    } cases[] = {{1.0f, 64}, {0.5f, 32}, {10.0f, 255}, {-1.0f, 0}, {NAN, 0}};
    uint32_t x = 12345u;
    std::vector<float> g(64);
    for (const Case& c : cases) {
        std::fill(g.begin(), g.end(), c.g);
        // One low sample among 64 equal ones separates the two results: the meter has to find the
        // lowest value, while the histogram's bin follows the value of the others.
        g[10] = 0.25f;
        // Read afresh for each row, because -1.0 and NaN share bin 0 and its count is already 1
        // when the last row runs.
        const uint64_t before0 = inside(mb).gainHistogram[0][c.bin], before1 = inside(mb).gainHistogram[1][c.bin];
        mb.UpdateGainMeters(2, 0, 1, g.data(), 64);
        // The generator moves one step per call, even though a mono call counts in both
        // histograms. Unsigned arithmetic wraps at 32 bits, as the state does.
        x = x * 214013u + 2531011u;
        EXPECT_EQ(inside(mb).ditherState, x);
        EXPECT_EQ(inside(mb).gainHistogram[0][c.bin], before0 + 1) << c.g;
        EXPECT_EQ(inside(mb).gainHistogram[1][c.bin], before1 + 1) << c.g;
        if (std::isfinite(c.g)) {
            // The mono call on channel 0 must show up in channel 1's meter as well. Gain 10 gives
            // 0.25, from the low sample; gain -1 gives -1. NaN is left out since it has no defined
            // minimum.
            EXPECT_FLOAT_EQ(inside(mb).meterReduction[2][1], std::min({1.0f, 0.25f, c.g}));
        }
    }
    EXPECT_EQ(inside(mb).gainHistogramCount[0], 5u);
    EXPECT_EQ(inside(mb).gainHistogramCount[1], 5u);
    // Stereo: channel 1 counts only its own calls.
    mb.UpdateGainMeters(2, 0, 2, g.data(), 64);
    // With two channels the call for channel 0 advances its own count to 6 and leaves channel 1's
    // at 5: nothing is mirrored.
    EXPECT_EQ(inside(mb).gainHistogramCount[0], 6u);
    EXPECT_EQ(inside(mb).gainHistogramCount[1], 5u);
}

// Both tones fit a whole number of cycles into 1024 samples, so each occupies one bin and the
// result is exact: bin 10 is halved from 1000 to 500, and the tone in bin 100 vanishes under a
// curve value of 0.
TEST(MultibandOutputCurve, CurveScalesEachBin) {
    OutRig rig(4, 10);
    MultibandCompressor& mb = *rig.mb;
    const int n = 1024;
    std::vector<float> y(2 * kS, 0.0f);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < n; i++)
            y[c * kS + i] = static_cast<float>(1000.0 * std::sin(2 * M_PI * 10 * i / n) +
                                               700.0 * std::cos(2 * M_PI * 100 * i / n));
    std::fill(std::begin(inside(mb).outputCurve), std::end(inside(mb).outputCurve), 0.0f);
    inside(mb).outputCurve[10] = 0.5f;
    // With the switch off, the curve of mostly zeros has to have no effect at all, so the
    // comparison is exact.
    inside(mb).outputValues.outputCurveOn = 0;
    std::vector<float> unchanged = y;
    mb.ApplyOutputCurve(y.data(), 2, n);
    EXPECT_EQ(y, unchanged);
    inside(mb).outputValues.outputCurveOn = 1;
    mb.ApplyOutputCurve(y.data(), 2, n);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < n; i++)
            ASSERT_NEAR(y[c * kS + i], 500.0 * std::sin(2 * M_PI * 10 * i / n), 0.05) << c << " " << i;
}

// ---------------------------------------------------------------- expansion

// Two gain bands with their sets in test buffers.
struct ExpansionFixture {
    // Declared first because mb refers to the compressor it owns. Members are destroyed in reverse
    // order, so the rig and its compressor outlive the buffers below.
    OutRig rig{2, 10};
    MultibandCompressor& mb = *rig.mb;
    // Per band, two channels kBandStride apart. coupled receives the merged gains; detector is the
    // signal whose level is summed.
    std::vector<float> coupled[2], detector[2];
    static constexpr int n = 1024;

    ExpansionFixture() {
        for (int b = 0; b < 2; b++) rig.set.band[b]->level.threshold = 1000.0f;
        mb.SetParams(MultibandCompressorParams::Of(rig.set.compressor));
        // Tests call ExpansionPath and its steps directly, without a block around them, so the
        // block's state is set by hand here.
        inside(mb).activeBands = 2;
        inside(mb).bandActive[0] = inside(mb).bandActive[1] = 1;
        inside(mb).blockN = n;
        inside(mb).sampleRate = 48000.0f;
        inside(mb).compressorType = 2;
        for (int b = 0; b < 2; b++) {
            coupled[b].assign(2 * kBandStride, 0.0f);
            // A constant 100 makes the level easy to predict: over 1024 samples the root of the
            // summed squares is 32 * 100 = 3200, or 3.2 in units of the threshold of 1000.
            detector[b].assign(2 * kBandStride, 100.0f);
            BandGainEngine* e = inside(mb).gainEngine[b];
            // The engine gets bare pointers into the vectors, so a test may write to coupled and
            // detector but must not resize them afterwards.
            inside(e).coupled_gain_set = coupled[b].data();
            inside(e).detector_set = detector[b].data();
            inside(e).aligned_gain_set = nullptr;
            inside(e).upsample_gain = 0;
            inside(e).mix_active[0] = inside(e).mix_active[1] = 0;
        }
    }
    // The vectors are freed before the rig deletes the compressor. Clearing the pointers here
    // keeps the engines from holding addresses of freed memory during that deletion.
    ~ExpansionFixture() {
        for (int b = 0; b < 2; b++) {
            inside(inside(mb).gainEngine[b]).coupled_gain_set = nullptr;
            inside(inside(mb).gainEngine[b]).detector_set = nullptr;
        }
    }
    // Gives each band one constant gain in both channels. It writes output_gain, the input of the
    // merge; the results are read from coupled.
    void Gains(float g0, float g1) {
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < n; i++) {
                inside(inside(mb).gainEngine[0]).output_gain[c * kBandStride + i] = g0;
                inside(inside(mb).gainEngine[1]).output_gain[c * kBandStride + i] = g1;
            }
    }
};

// Band 0 is nearly silent beside band 1 and its expansion gain has to start falling, while band 1
// stays free. All expected values come from the same law worked out in double below.
TEST(MultibandOutputExpansion, BandBelowItsThresholdIsHeldAtItsExpansionGain) {
    ExpansionFixture f;
    MultibandCompressor& mb = f.mb;
    f.Gains(4.0f, 1.0f);
    MultibandOutputValues& v = inside(mb).outputValues;
    for (int b = 0; b < 2; b++) {
        v.expansionThreshold[b] = 0.5f;
        v.expansionLimit[b] = 6.0f;
        v.expansionMix[b] = 1.0f;
        v.expansionSpeed[b] = 1.0f;
        v.expansionFloor[b] = -24.0f;
    }
    // Levels as an earlier call would have left them. The path reads them to find each band's
    // share, then replaces them with the level of the current detector signal, which is why band 0
    // reads 3.2 at the end.
    inside(mb).expansionLevel[0][0] = inside(mb).expansionLevel[0][1] = 0.01f;
    inside(mb).expansionLevel[1][0] = inside(mb).expansionLevel[1][1] = 1.0f;
    inside(mb).expansionBandGain[0] = 4.0f;
    inside(mb).expansionState[0] = inside(mb).expansionState[1] = 0.0f;
    inside(mb).expansionClipMeter = 0.0f;
    const int newSamples = 768;
    // The last two arguments place the saved position at 768 - 0 = 768, the same as the 1024 - 256
    // that other tests pass.
    mb.ExpansionPath(f.rig.pool.pool, 2, newSamples, 768, 0);

    // The same law in double.
    const double dt = newSamples / 48000.0;
    const double L = std::sqrt(2 * 0.01 * 0.01 + 2 * 1.0);
    const double m0 = std::sqrt(2 * 0.01 * 0.01) / L;
    // Band 0's share of the total level is about 0.01, so it lies 98 percent of the way below its
    // threshold of 0.5. Band 1's share is close to 1, above the threshold, and its state stays 0.
    const double q = (0.5 - m0) / 0.5;
    const double d = 20.0 * std::log10(4.0);
    // In dB: the step is 12.04 / 6 * 0.98 * 0.016 = 0.031, and the lower bound 6 - 12.04 is
    // negative, so s = 0.031. The ceiling thus drops from 6 dB to 5.97 dB, a factor of about
    // 1.988.
    double s = std::min(std::max(d / 6.0 * q * dt, 6.0 - d), 6.0);
    const double G0 = std::pow(10.0, 0.05 * (6.0 - s));
    const double G1 = std::pow(10.0, 0.05 * 6.0);
    // The root mean square of the reciprocal gains: sqrt((1/16 + 1) / 2) = 0.729. It scales the
    // gains 4 and 1 to 2.915 and 0.729.
    const double merge = std::sqrt((1.0 / 16.0 + 1.0) / 2.0);
    const double x0 = 4.0 * merge, x1 = 1.0 * merge;
    // Band 0 has to exceed its ceiling, 2.915 against 1.988; otherwise the clamp, ratio and clip
    // meter checks would not test a clamp.
    ASSERT_GT(x0, G0);
    EXPECT_NEAR(inside(mb).expansionState[0], s, 1e-5);
    EXPECT_NEAR(inside(mb).expansionState[1], 0.0, 1e-9);
    for (int c = 0; c < 2; c++) {
        EXPECT_NEAR(f.coupled[0][c * kBandStride + 100], G0, 1e-5 * G0);
        EXPECT_NEAR(f.coupled[1][c * kBandStride + 100], std::min(x1, G1), 1e-5);
        EXPECT_NEAR(inside(mb).expansionRatio[100], x0 / G0, 1e-5);
        EXPECT_EQ(inside(inside(mb).gainEngine[0]).mix_active[c], 1);
    }
    // The ratio is 1.4665, so the excess is 0.4665. Its square counted for both channels and
    // divided by 4 gives a root of about 0.33.
    EXPECT_NEAR(inside(mb).expansionClipMeter, std::sqrt(2 * (x0 / G0 - 1) * (x0 / G0 - 1) / 4.0), 1e-5);
    EXPECT_NEAR(inside(mb).expansionLevel[0][0], std::sqrt(1024.0 * 100 * 100) / 1000.0, 1e-4);
    EXPECT_NEAR(inside(mb).expansionDepth[0], q, 1e-6);
}

// Speech narrows both clamps: a band pulled down to its Max cut and a band
// held at its Max boost both come back toward unity by the speech amount
// times the reduction, in dB (the reduction per band or for all bands, the
// larger counts).
TEST(MultibandOutputExpansion, SpeechReducesTheCutAsWellAsTheBoost) {
    struct Case {
        float voice, per_band, all_bands, share;  // share: the part of each clamp left, in dB
    };
    // The part left is 1 - voice * max(per_band, all_bands). The last row tells the maximum from a
    // sum: 1 - 0.75 leaves 0.25, while adding 0.75 and 0.25 would leave nothing.
    for (const Case& k : {Case{0.0f, 0.0f, 1.0f, 1.0f}, Case{1.0f, 0.0f, 0.0f, 1.0f}, Case{1.0f, 0.0f, 1.0f, 0.0f},
                          Case{0.5f, 0.0f, 1.0f, 0.5f}, Case{1.0f, 0.75f, 0.25f, 0.25f}}) {
        SCOPED_TRACE(testing::Message() << "voice " << k.voice << ", band " << k.per_band << ", all " << k.all_bands);
        ExpansionFixture f;
        MultibandCompressor& mb = f.mb;
        // Band 0 far above band 1: merged, band 0 lies above its +1 dB boost
        // and band 1 about 3 dB under unity, below its -1 dB cut.
        f.Gains(16.0f, 1.0f / 16.0f);
        MultibandOutputValues& v = inside(mb).outputValues;
        for (int b = 0; b < 2; b++) {
            v.expansionThreshold[b] = 0.015625f;  // silence detection off
            v.expansionLimit[b] = 1.0f;
            v.expansionFloor[b] = -1.0f;
            v.expansionMix[b] = 1.0f;
            v.expansionVoice[b] = k.per_band;
            // The state is taken off the boost limit in dB, so anything left from before would
            // lower the expected +1 dB.
            inside(mb).expansionState[b] = 0.0f;
        }
        v.voice_effect_allbands = k.all_bands;
        v.voiceAmount = k.voice;
        mb.ExpansionPath(f.rig.pool.pool, 2, 768, 1024, 256);
        // A full share gives 1.122 and 0.891, a half share 1.059 and 0.944, and a share of 0 makes
        // both 1. The merged gains, about 181 and 0.707, lie outside all of these, so both clamps
        // act in each row.
        const double boost = std::pow(10.0, 0.05 * k.share), cut = std::pow(10.0, -0.05 * k.share);
        for (int c = 0; c < 2; c++) {
            EXPECT_NEAR(f.coupled[0][c * kBandStride + 100], boost, 1e-5);
            EXPECT_NEAR(f.coupled[1][c * kBandStride + 100], cut, 1e-5);
        }
    }
}

TEST(MultibandOutputExpansion, EqualBandsMergeToUnityAndOffBandsReset) {
    ExpansionFixture f;
    MultibandCompressor& mb = f.mb;
    f.Gains(0.3f, 0.3f);
    MultibandOutputValues& v = inside(mb).outputValues;
    v.expansionThreshold[0] = 0.0f;  // off
    // Slightly above 0, yet this band is expected to count as off as well: its level reads -1 like
    // band 0's.
    v.expansionThreshold[1] = 0.016f;
    v.expansionLimit[0] = v.expansionLimit[1] = 0.0f;
    v.expansionFloor[0] = v.expansionFloor[1] = -40.0f;
    v.expansionMix[0] = 0.3f;
    v.expansionMix[1] = 0.9f;
    // Leftover values on purpose: states of 5, a follower of 0.3 and a jump scale of 7 show below
    // that the path resets them. Follower 4 lies beyond the two active bands, so the reset has to
    // reach every band slot.
    inside(mb).expansionState[0] = inside(mb).expansionState[1] = 5.0f;
    inside(mb).expansionFollowerSaved[4] = 0.3f;
    inside(mb).jumpScale[1] = 7.0f;
    mb.ExpansionPath(f.rig.pool.pool, 2, 768, 1024, 256);
    for (int b = 0; b < 2; b++) {
        // -1 marks a level that was not measured, which no real level can be, since a level is a
        // root of summed squares.
        EXPECT_EQ(inside(mb).expansionLevel[b][0], -1.0f);
        EXPECT_EQ(inside(mb).expansionLevel[b][1], -1.0f);
        EXPECT_EQ(inside(mb).expansionState[b], 0.0f);
        // Equal gains merge to unity whatever the mix; G = unity holds them there.
        for (int c = 0; c < 2; c++) EXPECT_NEAR(f.coupled[b][c * kBandStride + 7], 1.0f, 1e-6);
    }
    // Without sudden-jump protection every follower and both jump scales read 1.
    for (int b = 0; b < kMbMaxBands; b++) {
        EXPECT_EQ(inside(mb).expansionFollowerSaved[b], 1.0f) << b;
        EXPECT_EQ(inside(mb).expansionMeter[b][0], 1.0f);
        EXPECT_EQ(inside(mb).expansionMeter[b][1], 1.0f);
    }
    EXPECT_EQ(inside(mb).jumpScale[0], 1.0f);
    EXPECT_EQ(inside(mb).jumpScale[1], 1.0f);
}

TEST(MultibandOutputExpansion, SuddenJumpFormStaysFiniteAndBounded) {
    ExpansionFixture f;
    MultibandCompressor& mb = f.mb;
    std::vector<float> aligned[2];
    for (int b = 0; b < 2; b++) {
        // The jump form also needs aligned gains, which the fixture leaves null. They are
        // constants here, 0.5 for band 0 and 0.7 for band 1.
        aligned[b].assign(2 * kBandStride, 0.5f + 0.2f * b);
        inside(inside(mb).gainEngine[b]).aligned_gain_set = aligned[b].data();
        inside(mb).outputValues.expansionThreshold[b] = 0.3f;
        inside(mb).outputValues.expansionLimit[b] = 9.0f;
    }
    inside(mb).outputValues.suddenJump = 1;
    inside(mb).outputValues.ReleaseMultiplier = 1.0f;
    // The merge uses 1 / g^2, which is infinite for 0 and 1e60 for 1e-30, beyond the largest
    // float. Without a floor under the gain these would turn into infinities or NaN. The same
    // fixture runs all four gains, so a bad follower would also carry into the next round.
    for (float g : {0.0f, 1e-30f, 0.5f, 3.0f}) {
        f.Gains(g, 1.0f);
        mb.ExpansionPath(f.rig.pool.pool, 2, 768, 1024, 256);
        for (int b = 0; b < 2; b++)
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < f.n; i++) ASSERT_TRUE(std::isfinite(f.coupled[b][c * kBandStride + i])) << g;
        EXPECT_TRUE(std::isfinite(inside(mb).jumpScale[0]) && std::isfinite(inside(mb).expansionFollowerSaved[0]));
    }
    // The aligned vectors are locals and die before the fixture, whose destructor does not clear
    // this pointer.
    for (int b = 0; b < 2; b++) inside(inside(mb).gainEngine[b]).aligned_gain_set = nullptr;
}

// The lane and the plain forms of the position loops give the same bits: gains
// below the floor, gains that the expansion gain and the floor both clamp, a
// block length that leaves a tail past the last whole vector, and the clip
// meter's position inside the lanes.
TEST(MultibandOutputExpansion, LaneAndPlainFormsAreBitIdentical) {
    // Copies of all that one run leaves, because the fixture and its buffers are gone when the
    // lambda returns.
    struct Result {
        std::vector<float> coupled[2], ratio;
        float level[2][2], state[2], clip_meter;
    };
    auto run = [](bool lanes) {
        ExpansionFixture f;
        MultibandCompressor& mb = f.mb;
        // 1021 is 4 * 255 + 1, and also 8 * 127 + 5, so either vector width leaves samples for the
        // tail loop.
        inside(mb).blockN = 1021;
        MultibandOutputValues& v = inside(mb).outputValues;
        for (int b = 0; b < 2; b++) {
            v.expansionThreshold[b] = 0.5f;
            v.expansionLimit[b] = 6.0f;
            v.expansionMix[b] = 0.3f + 0.6f * b;
            v.expansionSpeed[b] = 1.0f;
            v.expansionFloor[b] = -2.0f;
        }
        inside(mb).expansionLevel[0][0] = inside(mb).expansionLevel[0][1] = 0.01f;
        inside(mb).expansionLevel[1][0] = inside(mb).expansionLevel[1][1] = 1.0f;
        inside(mb).expansionBandGain[0] = 4.0f;
        const float specials[] = {0.0f, 1e-30f, 1e-7f, 1.0f, 1000.0f};
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < f.n; i++) {
                const float a = 0.05f + 0.01f * static_cast<float>((i * 37 + c * 11) % 400);
                const float b = 0.05f + 0.01f * static_cast<float>((i * 53 + 7) % 300);
                // The first five samples of each stretch of 97 take the extreme gains, so that
                // they meet different lane positions along the block.
                inside(inside(mb).gainEngine[0]).output_gain[c * kBandStride + i] = i % 97 < 5 ? specials[i % 97] : a;
                inside(inside(mb).gainEngine[1]).output_gain[c * kBandStride + i] = b;
            }
        // The meter's position (block word less overlap) clipped by the top.
        for (int c = 0; c < 2; c++) {
            inside(inside(mb).gainEngine[0]).output_gain[c * kBandStride + 768] = 3.0f;
            inside(inside(mb).gainEngine[1]).output_gain[c * kBandStride + 768] = 0.05f;
        }
        inside(mb).expansionClipMeter = 0.0f;
        // The switch is global. It is put back to true right after the call, so that later tests
        // do not run on the plain path by accident.
        set_optimised_path(lanes);
        mb.ExpansionPath(f.rig.pool.pool, 2, 768, 1024, 256);
        set_optimised_path(true);
        Result r;
        for (int b = 0; b < 2; b++) {
            r.coupled[b] = f.coupled[b];
            r.state[b] = inside(mb).expansionState[b];
            for (int c = 0; c < 2; c++) r.level[b][c] = inside(mb).expansionLevel[b][c];
        }
        r.ratio.assign(inside(mb).expansionRatio, inside(mb).expansionRatio + 2 * kMbChannelStride);
        r.clip_meter = inside(mb).expansionClipMeter;
        return r;
    };
    const Result a = run(true), b = run(false);
    for (int k = 0; k < 2; k++) {
        // Compares bytes, not values, which also tells -0 from +0. The whole buffer is covered, so
        // a vector store running past the block would show up too.
        EXPECT_EQ(0, std::memcmp(a.coupled[k].data(), b.coupled[k].data(), sizeof(float) * a.coupled[k].size()))
            << "band " << k;
        EXPECT_EQ(a.state[k], b.state[k]);
        EXPECT_EQ(a.level[k][0], b.level[k][0]);
        EXPECT_EQ(a.level[k][1], b.level[k][1]);
    }
    EXPECT_EQ(0, std::memcmp(a.ratio.data(), b.ratio.data(), sizeof(float) * a.ratio.size()));
    EXPECT_EQ(a.clip_meter, b.clip_meter);
    // The clamps acted on both sides and the meter saw a clipped position.
    EXPECT_GT(a.ratio[768], 1.0f);
    EXPECT_GT(a.clip_meter, 0.0f);
    bool above = false, below = false;
    for (int i = 0; i < 1021; i++) {
        // The ratio is the merged gain over the clamped one: above 1 where the ceiling cut it,
        // below 1 where the floor raised it. Both have to occur, or one clamp would go untested.
        above |= a.ratio[i] > 1.0f;
        below |= a.ratio[i] < 1.0f;
    }
    EXPECT_TRUE(above) << "top";
    EXPECT_TRUE(below) << "bottom";
}

// The merge at the save point alone gives that position, the band levels
// and the clip sum the full merge gives there, on the lane and the plain path.
TEST(MultibandOutputExpansion, SavePointMergeMatchesTheFullMergeThere) {
    for (bool lanes : {true, false}) {
        ExpansionFixture f;
        MultibandCompressor& mb = f.mb;
        MultibandOutputValues& v = inside(mb).outputValues;
        v.expansionThreshold[0] = 0.5f;  // on: the detector's level is summed
        v.expansionThreshold[1] = 0.0f;
        for (int b = 0; b < 2; b++) {
            v.expansionMix[b] = 0.4f + 0.5f * b;
            v.expansionFloor[b] = -2.0f;
            // The merge is called without ExpansionPath, so the ceiling has to be supplied by
            // hand.
            inside(mb).expansionGain[b] = 1.5f;
        }
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < f.n; i++) {
                inside(inside(mb).gainEngine[0]).output_gain[c * kBandStride + i] = 0.05f + 0.013f * static_cast<float>(i % 300);
                inside(inside(mb).gainEngine[1]).output_gain[c * kBandStride + i] = 0.08f + 0.007f * static_cast<float>(i % 211);
            }
        const float T[2] = {1000.0f, 700.0f};
        const float M[2] = {0.8f, 0.8f};
        std::vector<float> P(kS), Q(kS);
        set_optimised_path(lanes);
        // The first position, one in the middle of a group of lanes, the usual save point and the
        // very last sample.
        for (int u : {0, 5, 768, f.n - 1}) {
            double full = 0.25, at = 0.25;
            mb.MergeExpansionGains(1, T, M, P.data(), Q.data(), f.n, u, &full, false);
            // The call is for channel 1, so its gains lie one kBandStride in and its level has
            // index 1.
            const float y0 = f.coupled[0][kBandStride + u], y1 = f.coupled[1][kBandStride + u];
            const float ratio = inside(mb).expansionRatio[u], level = inside(mb).expansionLevel[0][1];
            // Overwrites the full merge's results with -1, which a merged gain cannot be, so the
            // values compared below must come from the second call.
            std::fill(f.coupled[0].begin(), f.coupled[0].end(), -1.0f);
            std::fill(f.coupled[1].begin(), f.coupled[1].end(), -1.0f);
            inside(mb).expansionLevel[0][1] = 0.0f;
            mb.MergeExpansionGains(1, T, M, P.data(), Q.data(), f.n, u, &at, true);
            EXPECT_EQ(f.coupled[0][kBandStride + u], y0) << lanes << " " << u;
            EXPECT_EQ(f.coupled[1][kBandStride + u], y1) << lanes << " " << u;
            EXPECT_EQ(inside(mb).expansionRatio[u], ratio) << u;
            EXPECT_EQ(inside(mb).expansionLevel[0][1], level) << u;
            EXPECT_EQ(inside(mb).expansionLevel[1][1], -1.0f);
            EXPECT_EQ(at, full) << u;
        }
        set_optimised_path(true);
        // The fixture's gains clip the merge at the top somewhere.
        EXPECT_GT(inside(mb).expansionRatio[768], 0.0f);
    }
}

// The lowest value in lanes is the one the plain fold keeps: NaN passed over
// or kept from the start, zeros of either sign in their order, tails past the
// last whole group of lanes.
TEST(MultibandOutputExpansion, FoldMinKeepsThePlainFoldsBits) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        float init;
        std::vector<float> g;
    };
    // The fold starts from init, so the empty case has to return 0.3. The order matters: the lines
    // after the table change entries by index.
    std::vector<Case> cases = {
        {"steady", 4.0f, std::vector<float>(4096, 0.75f)},
        {"nan start", nan, std::vector<float>(100, 0.5f)},
        {"tail", 4.0f, std::vector<float>(37, 2.0f)},
        {"signed zeros", 4.0f, std::vector<float>(96, 1.0f)},
        {"nan inside", 1.0f, std::vector<float>(200, 0.9f)},
        {"short", 4.0f, {3.0f, 1.0f, 2.0f}},
        {"empty", 0.3f, {}},
    };
    // 37 is 4 * 9 + 1, so the lowest value sits in the one sample left after the last group of
    // four.
    cases[2].g[36] = 0.25f;
    cases[3].g[40] = 0.0f;
    // The first zero met is the negative one. -0 and +0 compare equal, so the later positive zeros
    // must not replace it.
    cases[3].g[3] = -0.0f;
    cases[3].g[70] = 0.0f;
    for (int i = 0; i < 200; i += 3) cases[4].g[i] = nan;
    cases[4].g[101] = 0.125f;
    for (int i = 0; i < 4096; i++) cases[0].g[i] = 0.5f + 0.25f * std::sin(0.01f * static_cast<float>(i));
    for (const Case& c : cases)
        for (bool lanes : {true, false}) {
            float plain = c.init;
            // std::min(plain, x) takes x when x < plain and keeps plain otherwise. A NaN in the
            // data therefore drops out, while a NaN start stays to the end, since every comparison
            // with it is false.
            for (float x : c.g) plain = std::min(plain, x);
            set_optimised_path(lanes);
            const float got = MultibandCompressor::FoldMin(c.init, c.g.data(), static_cast<int32_t>(c.g.size()));
            set_optimised_path(true);
            EXPECT_EQ(0, std::memcmp(&got, &plain, sizeof(float))) << c.name << " " << lanes << ": " << got;
        }
}

// The stream line in lanes and plainly: inside its bounds and clamped at
// either end, over a block that leaves a tail past the last whole vector.
TEST(MultibandOutputExpansion, StreamLineLaneAndPlainFormsAreBitIdentical) {
    auto run = [](bool lanes, float start, float now) {
        ExpansionFixture f;
        MultibandCompressor& mb = f.mb;
        const int n = 1021, hop = 700;
        const float M[2] = {0.5f, 0.5f};
        // The upper bound of the line for both bands; the 0.5 in M is the lower one.
        inside(mb).expansionGain[0] = inside(mb).expansionGain[1] = 2.0f;
        for (int b = 0; b < 2; b++) {
            // The line starts at the gain saved from the block before, and streamGainSeen tells
            // that there is one. It passes through the current gain at position hop and goes on
            // from there to the block's end.
            inside(mb).streamGainSaved[b][0] = start;
            inside(mb).streamGainSeen[b][0] = 1;
            f.coupled[b][hop] = now;
        }
        set_optimised_path(lanes);
        mb.StreamBandGains(0, n, hop, M);
        set_optimised_path(true);
        return std::vector<float>(f.coupled[1].begin(), f.coupled[1].begin() + n);
    };
    // Inside, clamped at the floor, clamped at the top.
    for (auto [start, now] : {std::pair{0.7f, 1.3f}, std::pair{1.0f, 0.6f}, std::pair{1.2f, 1.9f}}) {
        const std::vector<float> a = run(true, start, now), b = run(false, start, now);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * a.size())) << start << " " << now;
        EXPECT_EQ(a[0], start);
        EXPECT_NEAR(a[700], now, 1e-5f);
        EXPECT_GE(*std::min_element(a.begin(), a.end()), 0.5f);
        EXPECT_LE(*std::max_element(a.begin(), a.end()), 2.0f);
    }
}

#if KV_COUNT_ALLOCATIONS
// Everything that allocates, from the fixture to x, comes before the first count is read. From
// there to the last line no step may allocate, whichever signal it is given.
TEST(MultibandOutputRobust, OutputStepsAllocateNothingAndStayFinite) {
    ExpansionFixture f;
    MultibandCompressor& mb = f.mb;
    inside(mb).outputValues.band_clip_level[0] = 1000.0f;
    f.rig.set.band[0]->level.amplification_out = 1.0f;
    inside(mb).outputValues.outputCurveOn = 1;
    std::fill(std::begin(inside(mb).outputCurve), std::end(inside(mb).outputCurve), 0.7f);
    inside(mb).outputValues.expansionThreshold[0] = 0.5f;
    std::vector<float> x(2 * kS);
    f.Gains(2.0f, 0.5f);
    const int64_t before = kvtest::allocation_count();
    // Silence, a full-scale square wave that flips every 37 samples, and a constant at full scale.
    // The last two exceed the clip level of 1000, so the clipper's transform is exercised too.
    for (int kind = 0; kind < 3; kind++) {
        for (int i = 0; i < f.n; i++)
            x[i] = x[kS + i] = kind == 0 ? 0.0f : (kind == 1 ? ((i / 37) % 2 ? 32767.0f : -32768.0f) : 32767.0f);
        mb.ClipBand(0, 0, x.data(), f.n);
        mb.ApplyOutputCurve(x.data(), 2, f.n);
        mb.ExpansionPath(f.rig.pool.pool, 2, 768, 1024, 256);
        mb.UpdateGainMeters(0, 0, 2, f.coupled[0].data(), f.n);
        for (int i = 0; i < f.n; i++) ASSERT_TRUE(std::isfinite(x[i])) << kind;
    }
    EXPECT_EQ(kvtest::allocation_count(), before);
}
#endif

}  // namespace

// ---------------------------------------------------------------- in the block

// The recombination's four-lane form equals the plain form bit for bit, for
// the first band (store) and later bands (accumulate), with and without a
// remainder; so does the out-of-place spectrum x band-shape product.
TEST(MultibandOutputInBlock, VectorAndPlainFormsAreBitIdentical) {
    uint32_t x = 7;
    // Takes the upper 24 bits and centres them, giving values from -8 up to just under 8. 24 bits
    // fit a float exactly, so no rounding happens here.
    auto rnd = [&] {
        x = x * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(x >> 8) - (1 << 23)) / 1048576.0f;
    };
    // Lengths below, at and just above one group of four, and 1027 = 4 * 256 + 3 for a longer run
    // with a remainder.
    for (int n : {1, 3, 4, 5, 64, 1027, 4096}) {
        std::vector<float> src(n), a(n), b(n);
        for (float& v : src) v = rnd();
        for (bool first : {true, false}) {
            // Both targets start with the same random content: accumulating has to add to it, and
            // storing has to replace it.
            for (int i = 0; i < n; i++) a[i] = b[i] = rnd();
            MultibandCompressor::SumBand(a.data(), src.data(), 0.7071f, n, first);
            MultibandCompressor::SumBandPlain(b.data(), src.data(), 0.7071f, n, first);
            ASSERT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << n << " " << first;
        }
    }
    for (int half : {16, 17, 512, 2048}) {
        // half + 1 bins, each a real and an imaginary part side by side, hence 2 * half + 2
        // floats. The even sizes give an odd number of bins and so a remainder.
        std::vector<float> w(half + 1), in(2 * half + 2), a(2 * half + 2, 0.0f), b(2 * half + 2, 0.0f);
        for (float& v : w) v = rnd();
        for (float& v : in) v = rnd();
        MultibandCompressor::ComplexMultiply(half, w.data(), in.data(), a.data());
        MultibandCompressor::ScaleBinsPlain(half, w.data(), in.data(), b.data());
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * a.size())) << half;
        // Checks the plain form itself against the product, so that two equal but wrong results
        // cannot pass.
        for (int d = 0; d <= half; d++) ASSERT_EQ(b[2 * d], in[2 * d] * w[d]);
    }
}

namespace {

// A 4-band gain compressor fed a loud 250 Hz tone (band 1) and a quiet 3 kHz
// tone for `blocks` blocks; the block's output is left in rig.samples.
void RunTones(OutRig& rig, int blocks, float loud = 30000.0f) {
    const int n = rig.block.length;
    for (int k = 0; k < blocks; k++) {
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < n; i++) {
                // Time runs on from one block to the next by the full length n, so both tones
                // continue without a jump in phase. A second call starts again at t = 0.
                const double t = (k * n + i) / 48000.0;
                rig.samples[c * kS + i] = static_cast<float>(loud * std::sin(2 * M_PI * 250 * t) +
                                                             300.0 * std::sin(2 * M_PI * 3000 * t));
            }
        kvtest::run_multiband_block(*rig.mb, rig.set.compressor, rig.block, nullptr, rig.samples.data(), 2);
    }
}

}  // namespace

// The whole block is bit-identical on the four-lane and the plain paths.
TEST(MultibandOutputInBlock, ProcessIsBitIdenticalOnBothPaths) {
    // Both rigs run their first block on the same path, before the switch is touched, so they
    // enter the six compared blocks alike. A difference in an early block can still show in the
    // last one through the state carried along.
    OutRig a(4, 10), b(4, 10);
    set_optimised_path(true);
    RunTones(a, 6);
    set_optimised_path(false);
    RunTones(b, 6);
    set_optimised_path(true);
    EXPECT_EQ(0, std::memcmp(a.samples.data(), b.samples.data(), sizeof(float) * 2 * kS));
}

// A full low link makes band 0's final gain never stand above band 1's, in
// every sample of both channels; without it band 0 stays above.
TEST(MultibandOutputInBlock, LowLinkPullsBandZeroDownToBandOne) {
    for (float link : {0.0f, 1.0f}) {
        OutRig rig(4, 10);
        // Set in the settings and not in outputValues, so the link has to find its way through the
        // block; the flag check after the run confirms that it did.
        rig.set.compressor.link_1_0 = link;
        RunTones(rig, 8);
        EXPECT_EQ(inside(rig.mb).bandCoupled[0], link > 0.0f ? 1 : 0);
        const int n = rig.block.length;
        float lowest1 = 1e9f, worst = -1e9f;
        for (int c = 0; c < 2; c++) {
            const float* g0 = inside(inside(rig.mb).gainEngine[0]).output_gain + c * kBandStride;
            const float* g1 = inside(inside(rig.mb).gainEngine[1]).output_gain + c * kBandStride;
            for (int i = 0; i < n; i++) {
                lowest1 = std::min(lowest1, g1[i]);
                // The greatest amount by which band 0 stands above band 1 at any sample. It has to
                // be 0 or less with the link, and clearly positive without it.
                worst = std::max(worst, g0[i] - g1[i]);
            }
        }
        ASSERT_LT(lowest1, 0.99f) << "band 1 must be held down for the test to mean anything";
        if (link > 0.0f) {
            EXPECT_LE(worst, 0.0f);
        } else {
            EXPECT_GT(worst, 0.01f);
        }
    }
}

// Band clippers in the block: a low clip level bounds every band, so the
// sum of four bands stays within 4 x T, and the clip meters fall below 1.
TEST(MultibandOutputInBlock, BandClipLevelBoundsTheBlock) {
    OutRig rig(4, 10);
    const float T = 2000.0f;
    for (int b = 0; b < 4; b++) rig.set.compressor.band_clip_level[b] = T;
    const uint64_t before = inside(rig.mb).clipTransforms;
    RunTones(rig, 3);
    float peak = 0.0f;
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < rig.block.length; i++) {
            ASSERT_TRUE(std::isfinite(rig.samples[c * kS + i]));
            peak = std::max(peak, std::fabs(rig.samples[c * kS + i]));
        }
    // Four bands of at most 2000 sum to at most 8000. The factor 1.0001 leaves room for rounding
    // in the recombination.
    EXPECT_LE(peak, 4.0f * T * 1.0001f);
    EXPECT_GT(inside(rig.mb).clipTransforms, before);
    // The loud tone lies in band 1, so that is the band whose clipper must have worked, in both
    // channels.
    EXPECT_LT(inside(rig.mb).bandClipMeter[1][0], 1.0f);
    EXPECT_LT(inside(rig.mb).bandClipMeter[1][1], 1.0f);
}

// With couplingOff the block takes the expansion path: bands whose expansion
// is off end the block with level -1 and state 0; the output stays finite
// and the engines' own coupled-gain flags are as the band work left them.
TEST(MultibandOutputInBlock, CouplingOffRunsTheExpansionPath) {
    OutRig rig(4, 10);
    rig.set.compressor.couplingOff = 1;
    for (int b = 0; b < 4; b++) {
        // Neither value is what an off band ends with, so the -1 and 0 below must have been
        // written during the run.
        inside(rig.mb).expansionLevel[b][0] = inside(rig.mb).expansionLevel[b][1] = 0.5f;
        inside(rig.mb).expansionState[b] = 3.0f;
    }
    RunTones(rig, 4);
    for (int b = 0; b < 4; b++) {
        EXPECT_EQ(inside(rig.mb).expansionLevel[b][0], -1.0f) << b;
        EXPECT_EQ(inside(rig.mb).expansionLevel[b][1], -1.0f) << b;
        EXPECT_EQ(inside(rig.mb).expansionState[b], 0.0f) << b;
        // ExpansionPath called on its own left a 1 here in the test above; after a whole block the
        // flag has to read 0 again.
        EXPECT_EQ(inside(inside(rig.mb).gainEngine[b]).mix_active[0], 0) << b;
    }
    for (int i = 0; i < rig.block.length; i++) ASSERT_TRUE(std::isfinite(rig.samples[i]));
}

// The output curve runs on the recombined block: a flat curve of 0.5 halves
// the block's output.
TEST(MultibandOutputInBlock, OutputCurveScalesTheSum) {
    OutRig plain(4, 10), curved(4, 10);
    std::fill(std::begin(inside(curved.mb).outputCurve), std::end(inside(curved.mb).outputCurve), 0.5f);
    // Set on the compressor itself after the rig's first block, and it has to stay in force
    // through the three blocks that follow.
    inside(curved.mb).outputValues.outputCurveOn = 1;
    RunTones(plain, 3);
    RunTones(curved, 3);
    // The curve acts after all level-dependent steps, so it cannot change how the bands compress,
    // and halving every bin halves every sample. The tolerance covers the extra transform there
    // and back.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < plain.block.length; i++)
            ASSERT_NEAR(curved.samples[c * kS + i], 0.5f * plain.samples[c * kS + i], 0.05f) << c << " " << i;
}
