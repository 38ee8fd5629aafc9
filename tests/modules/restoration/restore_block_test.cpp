// Restore-block routines: framing identity, single-frame case, bins never
// raised, estimate vs exact limiter, short counts.
#include "modules/restoration/restore_block.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/simd4.h"

namespace {

class RestoreBlockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    void SetUp() override { make_restore_sine_window(window); }
    float window[256];
    std::vector<float> frames = std::vector<float>(kRestoreFrameBufferFloats);
    std::vector<float> work = std::vector<float>(1024);
};

std::vector<float> noise(int n, unsigned seed, float scale = 10000.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// |X_k| of a 256-sample frame via FFTW.
std::vector<double> magnitudes256(const float* x) {
    std::vector<float> in(x, x + 256);
    std::vector<fftwf_complex> out(129);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(256, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> m(129);
    for (int k = 0; k < 129; k++) m[k] = std::hypot(out[k][0], out[k][1]);
    return m;
}

TEST_F(RestoreBlockTest, SineWindowIsPowerComplementary) {
    for (int i = 0; i < 128; i++) EXPECT_NEAR(window[i] * window[i] + window[i + 128] * window[i + 128], 1.0f, 1e-6f);
}

// A = B with ratio 1 in the exact form: every gain is 1, so framing alone must
// give the input back for every count made of whole hops.
TEST_F(RestoreBlockTest, IdentityForEqualSignals) {
    for (int count : {256, 384, 512, 1024, 4096}) {
        const auto a = noise(count, 7 + count);
        std::vector<float> out(count, -1.0f);
        restore_fft_block_form(frames.data(), count, a.data(), a.data(), out.data(), window, work.data(), 1.0f,
                               false);
        double err = 0.0;
        for (int i = 0; i < count; i++) err = std::fmax(err, std::fabs(out[i] - a[i]));
        EXPECT_LT(err, 0.05) << "count " << count;  // float rounding at amplitude ~3e4
    }
}

// count 256: one frame with neither windowing, so the output is A limited by
// B over the whole frame; check against an FFTW-made limit.
TEST_F(RestoreBlockTest, Count256IsOneUnwindowedFrame) {
    const auto a = noise(256, 1);
    const auto b = noise(256, 2, 3000.0f);
    for (bool fast : {false, true}) {
        std::vector<float> out(256);
        restore_fft_block_form(frames.data(), 256, a.data(), b.data(), out.data(), window, work.data(), 1.0f, fast);
        const auto ma = magnitudes256(a.data());
        const auto mb = magnitudes256(b.data());
        const auto mo = magnitudes256(out.data());
        for (int k = 0; k < 129; k++) {
            const double expect = std::fmin(ma[k], mb[k]);
            EXPECT_NEAR(mo[k], expect, 0.01 * expect + 1.0) << "bin " << k << (fast ? " fast" : " exact");
        }
    }
}

// No bin of any frame is raised: with the limiter active everywhere the
// output's frame spectra never exceed A's, and the routine's frame output
// (floats 0..255 of the frame buffer) is A's last frame limited.
TEST_F(RestoreBlockTest, NoBinIsEverRaised) {
    const int count = 1024;
    const auto a = noise(count, 3);
    const auto b = noise(count, 4, 20000.0f);  // B louder in many bins: those must stay as in A
    for (bool fast : {false, true}) {
        std::vector<float> out(count);
        restore_fft_block_form(frames.data(), count, a.data(), b.data(), out.data(), window, work.data(), 0.5f,
                               fast);
        // Last frame (f = 768) has not_first set and not_last clear.
        std::vector<float> last(256);
        for (int i = 0; i < 256; i++) last[i] = a[768 + i] * (i < 128 ? window[i] : 1.0f);
        const auto ma = magnitudes256(last.data());
        const auto mo = magnitudes256(frames.data());
        for (int k = 0; k < 129; k++) EXPECT_LE(mo[k], ma[k] * (1.0 + 1e-5) + 1e-2) << "bin " << k;
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(RestoreBlockTest, FastLimiterFollowsEstimates) {
    std::vector<float> p(258), q(258);
    const auto a = noise(256, 11), b = noise(256, 12);
    for (int i = 0; i < 256; i++) {
        p[i] = a[i];
        q[i] = b[i];
    }
    std::vector<float> exact = p, fast = p;
    limit_bin_magnitudes_256_exact(exact.data(), q.data(), 1.0f);
    limit_bin_magnitudes_256_fast(fast.data(), q.data(), 1.0f);
    for (int k = 0; k < 128; k++) {
        const float me = std::hypot(exact[2 * k], exact[2 * k + 1]);
        const float mf = std::hypot(fast[2 * k], fast[2 * k + 1]);
        const float mp = std::hypot(p[2 * k], p[2 * k + 1]);
        EXPECT_NEAR(mf, me, 0.012f * me + 1e-3f);  // two 8-bit estimates
        EXPECT_LE(mf, mp * 1.0000001f);            // gain capped at 1
    }
    // Zero reference: exact leaves about 1e-8 * ratio, estimate about sqrt(1e-11).
    std::vector<float> z(258, 0.0f);
    std::vector<float> e2 = p, f2 = p;
    limit_bin_magnitudes_256_exact(e2.data(), z.data(), 1.0f);
    limit_bin_magnitudes_256_fast(f2.data(), z.data(), 1.0f);
    for (int k = 0; k < 128; k++) {
        EXPECT_LT(std::hypot(e2[2 * k], e2[2 * k + 1]), 1e-7f);
        EXPECT_LT(std::hypot(f2[2 * k], f2[2 * k + 1]), 1e-5f);
    }
}

// Window-in and overlap-add honour bit 0 only and pass unflagged halves.
TEST_F(RestoreBlockTest, FramingFlags) {
    const auto src = noise(256, 5);
    std::vector<float> dst(256), out(256, 2.0f);
    restore_window_in(dst.data(), src.data(), 2, 0xFE, window);  // bit 0 clear in both
    for (int i = 0; i < 256; i++) EXPECT_EQ(dst[i], src[i]);
    restore_window_in(dst.data(), src.data(), 1, 1, window);
    for (int i = 0; i < 256; i++) EXPECT_EQ(dst[i], src[i] * window[i]);
    restore_overlap_add(src.data(), out.data(), 1, 1, window);
    for (int i = 0; i < 128; i++) EXPECT_FLOAT_EQ(out[i], 2.0f + src[i] * window[i]);
    for (int i = 128; i < 256; i++) EXPECT_FLOAT_EQ(out[i], src[i] * window[i]);
    set_optimised_path(false);
    std::vector<float> generic(256);
    restore_window_in(generic.data(), src.data(), 1, 1, window);
    set_optimised_path(true);
    EXPECT_EQ(generic, dst);
}

// Counts below a frame copy A (nothing to limit); a count that is not a
// multiple of 128 keeps A after the last whole frame; nothing is written
// beyond count.
TEST_F(RestoreBlockTest, ShortAndRaggedCounts) {
    const auto a = noise(600, 9);
    const std::vector<float> b(600, 0.0f);
    std::vector<float> out(601, 123.0f);
    restore_fft_block(frames.data(), 100, a.data(), b.data(), out.data(), window, work.data(), 1.0f);
    for (int i = 0; i < 100; i++) EXPECT_EQ(out[i], a[i]);
    EXPECT_EQ(out[100], 123.0f);
    restore_fft_block(frames.data(), 0, a.data(), b.data(), out.data(), window, work.data(), 1.0f);
    restore_fft_block(frames.data(), -5, a.data(), b.data(), out.data(), window, work.data(), 1.0f);
    restore_fft_block(frames.data(), 600, a.data(), b.data(), out.data(), window, work.data(), 1.0f);
    for (int i = 512; i < 600; i++) EXPECT_EQ(out[i], a[i]);
    EXPECT_EQ(out[600], 123.0f);
    for (int i = 0; i < 384; i++) EXPECT_LT(std::fabs(out[i]), 1e-2f);  // B = 0 silences the framed part
}

}  // namespace

namespace {

// The estimate limiter of the frame loop: its four-lane build equals the
// lane-by-lane twin and the per-pair estimate formula bit for bit, zero and
// tiny bins included.
TEST_F(RestoreBlockTest, FastLimiterTwinsAgreeBitForBit) {
    for (float ratio : {0.5f, 1.0f, 3.0f}) {
        std::vector<float> p(258), q(258);
        const auto a = noise(258, 21), b = noise(258, 22, 3000.0f);
        for (int i = 0; i < 258; i++) {
            p[i] = a[i];
            q[i] = b[i];
        }
        p[0] = p[1] = 0.0f;
        q[4] = q[5] = 0.0f;
        p[6] = 1e-30f;
        std::vector<float> vec = p, lanes = p;
        limit_bin_magnitudes_256_fast(vec.data(), q.data(), ratio);
        restore_lanes::limit_bins4<Simd4Generic>(lanes.data(), q.data(), 32, ratio);
        for (int k = 0; k < 256; k += 2) {
            const float pp = max_num(p[k] * p[k] + p[k + 1] * p[k + 1], 1e-11f);
            const float qq = max_num(q[k] * q[k] + q[k + 1] * q[k + 1], 1e-11f);
            const float g = min_num(ratio * reciprocal_estimate(reciprocal_sqrt_estimate(qq)) *
                                        reciprocal_sqrt_estimate(pp),
                                    1.0f);
            ASSERT_EQ(vec[k], p[k] * g) << k;
            ASSERT_EQ(vec[k + 1], p[k + 1] * g) << k;
            ASSERT_EQ(lanes[k], vec[k]) << k;
            ASSERT_EQ(lanes[k + 1], vec[k + 1]) << k;
        }
        EXPECT_EQ(vec[256], p[256]);  // floats 256.. are not touched
        EXPECT_EQ(vec[257], p[257]);
    }
}

}  // namespace
