// The final clipper's spectral toolkit: band filters in Hz, peak-relative
// subtraction, tilt, crossfade copy, windowed fades and limits, magnitude sums,
// the group clip-level curve, the peak pass and the windowed spectral limit.
// Gain profiles are checked by transforming the filtered impulse with FFTW.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "dsp/filters/bin_limiter.h"
#include "dsp/filters/windows.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/allowance_curve.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/spectral_limit.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_toolkit.h"
#include "modules/clipper/estimate_fast.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_toolkit_test {

using namespace clip_spectral;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// FFTW transform of n real samples; returns n/2 + 1 complex bins (double).
std::vector<std::complex<double>> fftw_spectrum(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    fftwf_execute(p);
    std::vector<std::complex<double>> r(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) r[k] = {out[k][0], out[k][1]};
    fftwf_destroy_plan(p);
    fftwf_free(out);
    return r;
}

class SpectralTest : public ::testing::Test {
protected:
    void SetUp() override { fft_setups_acquire(); }
    void TearDown() override {
        fft_setups_release();
        set_optimised_path(true);
    }

    // A view of an n-point clipper at `rate` with its own work buffers.
    SpectralView View(int32_t order, float rate = 48000.0f) {
        work_.assign(1 << order, 0.0f);
        scratch_.assign((1 << order) + 2, 0.0f);
        SpectralView v;
        v.sample_rate = rate;
        v.fft_order = order;
        v.fft_size = 1 << order;
        v.half_size = v.fft_size / 2;
        v.fft_work = work_.data();
        v.scratch_spectrum = scratch_.data();
        return v;
    }

    // Gains of a filter given as "impulse in, block out": the FFTW spectrum of
    // the filtered unit impulse (the impulse's own spectrum is all ones).
    static std::vector<double> Gains(const std::vector<float>& filtered_impulse, int32_t n) {
        auto s = fftw_spectrum(filtered_impulse.data(), n);
        std::vector<double> g(n / 2 + 1);
        for (int32_t k = 0; k <= n / 2; k++) g[k] = s[k].real();  // zero-phase filters: real gains
        return g;
    }

    std::vector<float> work_, scratch_;
};

// Expected four-edge profile in double: (b1, b2, b3, b4) after any widening.
std::vector<double> four_edge(int32_t half, int32_t b1, int32_t b2, int32_t b3, int32_t b4) {
    std::vector<double> g(half + 1, 1.0);
    for (int32_t k = 0; k < b1; k++) g[k] = 0.0;
    for (int32_t k = b1; k < b2; k++) g[k] *= double(k - b1) / double(b2 - b1 + 1);
    for (int32_t k = b3; k < b4; k++) g[k] *= 1.0 - double(k - b3) / double(b4 - b3 + 1);
    for (int32_t k = b4; k <= half; k++) g[k] = 0.0;
    return g;
}

// ---------------------------------------------------------------------------

TEST(SpectralBinRule, EdgesToBins) {
    struct Case {
        float hz;
        int32_t n;
        float rate;
        int32_t bin;
    } cases[] = {
        {1000.0f, 4096, 48000.0f, 85},  {0.0f, 4096, 48000.0f, 0},     {-1.0f, 4096, 48000.0f, 2048},
        {-5000.0f, 1024, 44100.0f, 512}, {30000.0f, 4096, 48000.0f, 2048}, {24000.0f, 4096, 48000.0f, 2048},
        {1e30f, 256, 32000.0f, 128},    {11.7f, 4096, 48000.0f, 0},    {23999.0f, 4096, 48000.0f, 2047},
    };
    for (const Case& c : cases) EXPECT_EQ(BinOfHz(c.hz, c.n, c.rate), c.bin) << c.hz << " Hz, N " << c.n;
}

TEST_F(SpectralTest, ZeroBandsHzProfilesAndDcOnlyFlag) {
    const SpectralView v = View(10);  // 1,024 points at 48 kHz: 46.875 Hz per bin
    const float bin_hz = 48000.0f / 1024.0f;
    struct Case {
        float e[4];
        int32_t b[4];  // expected bins after widening
        bool dc_only;
    } cases[] = {
        {{0, 0, -1, -1}, {0, 0, 512, 512}, false},
        {{0, 1.5f * bin_hz, -1, -1}, {0, 2, 512, 512}, false},  // DC widening: 0 and 1/3
        {{0, 0, 0, 1.5f * bin_hz}, {0, 0, 0, 1}, true},         // only DC passes
        {{0, 0, 0, 0}, {0, 0, 0, 0}, false},
        {{10.5f * bin_hz, 11.5f * bin_hz, -1, -1}, {10, 11, 512, 512}, false},  // one-bin rise
        {{0, 0, 40.2f * bin_hz, 41.2f * bin_hz}, {0, 0, 40, 41}, false},       // one-bin fall
        {{100 * bin_hz, 130 * bin_hz, 300 * bin_hz, 380 * bin_hz}, {100, 130, 300, 380}, false},
        {{300 * bin_hz, 100 * bin_hz, 200 * bin_hz, 50 * bin_hz}, {300, 100, 200, 50}, false},  // out of order
        {{0, 0, 30000.0f, 40000.0f}, {0, 0, 512, 512}, false},  // above Nyquist
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    for (const Case& c : cases) {
        std::vector<float> s(1026), orig;
        for (float& x : s) x = nd(rng);
        s[1] = s[1025] = 0.0f;
        orig = s;
        const bool flag = ZeroBandsHz(v, s.data(), c.e[0], c.e[1], c.e[2], c.e[3]);
        EXPECT_EQ(flag, c.dc_only);
        const auto g = four_edge(512, c.b[0], c.b[1], c.b[2], c.b[3]);
        for (int32_t k = 0; k <= 512; k++) {
            ASSERT_NEAR(s[2 * k], orig[2 * k] * g[k], 1e-5 * (1 + std::fabs(orig[2 * k]))) << "bin " << k;
            ASSERT_NEAR(s[2 * k + 1], orig[2 * k + 1] * g[k], 1e-5 * (1 + std::fabs(orig[2 * k + 1])));
        }
    }
    // The widened edge: bins 0 and 1 get 0 and 1/3, the rest but N/2 stays.
    std::vector<float> ones(1026, 1.0f);
    ZeroBandsHz(v, ones.data(), 0.0f, 1.5f * bin_hz, -1.0f, -1.0f);
    EXPECT_EQ(ones[0], 0.0f);
    EXPECT_FLOAT_EQ(ones[2], 1.0f / 3.0f);
    EXPECT_EQ(ones[4], 1.0f);
    EXPECT_EQ(ones[1024], 0.0f);
}

// Band filters as seen by an independent transform of the filtered impulse.
TEST_F(SpectralTest, FilterGainProfilesAgreeWithFftw) {
    for (float rate : {32000.0f, 48000.0f, 192000.0f}) {
        const SpectralView v = View(11, rate);
        const int32_t n = 2048, half = 1024;
        auto bin = [&](float hz) { return BinOfHz(hz, n, rate); };
        std::vector<float> imp(n + 2, 0.0f), out(n + 2);
        imp[0] = 1.0f;
        const float e1 = 300.0f, e2 = 900.0f, e3 = 5000.0f, e4 = 9000.0f;

        // BandLimit (with the DC widening rule) and BandLimitInPlace.
        BandLimit(v, imp.data(), out.data(), e1, e2, e3, e4);
        auto g = Gains(out, n);
        auto want = four_edge(half, bin(e1), bin(e2), bin(e3), bin(e4));
        for (int32_t k = 0; k <= half; k++) ASSERT_NEAR(g[k], want[k], 2e-5) << rate << " bin " << k;
        std::vector<float> inplace = imp;
        BandLimitInPlace(v, inplace.data(), e1, e2, e3, e4);
        for (int32_t i = 0; i < n; i++) ASSERT_NEAR(inplace[i], out[i], 1e-7f);

        // ZeroBandsHzSpectrum: no widening; (0, f, -1, -1) with f on bin 1
        // zeroes bin 0 and copies bins 1 .. N/2 - 1.
        std::vector<float> flat(n + 2, 0.0f);
        for (int32_t k = 0; k <= half; k++) flat[2 * k] = 1.0f;
        ZeroBandsHzSpectrum(v, flat.data(), out.data(), 0.0f, 1.5f * rate / n, -1.0f, -1.0f);
        g = Gains(out, n);
        EXPECT_NEAR(g[0], 0.0, 1e-6);
        for (int32_t k = 1; k < half; k++) ASSERT_NEAR(g[k], 1.0, 1e-5) << k;
        EXPECT_NEAR(g[half], 0.0, 1e-6);

        // ZeroBandsHzSet: both outputs carry the profile; edges above the
        // Nyquist rate are limited to N/2 and nothing past N + 2 floats moves.
        std::vector<float> a(n + 2 + 8, 7.0f), b(n + 2 + 8, 7.0f);
        float* outs[2] = {a.data(), b.data()};
        std::vector<float> flat2 = flat;
        for (float& x : flat2) x *= 2.0f;
        ZeroBandsHzSet(v, flat.data(), flat2.data(), outs, e1, e2, rate, 2.0f * rate);
        auto ga = Gains(a, n), gb = Gains(b, n);
        want = four_edge(half, bin(e1), bin(e2), half, half);
        for (int32_t k = 0; k <= half; k++) {
            ASSERT_NEAR(ga[k], want[k], 2e-5) << k;
            ASSERT_NEAR(gb[k], 2.0 * want[k], 4e-5) << k;
        }
        for (int32_t i = n + 2; i < n + 10; i++) EXPECT_EQ(a[i], 7.0f);

        // SpectralFadeBand: quadratic fall from a to b, nothing from b up.
        SpectralFadeBand(v, imp.data(), out.data(), 2000.0f, 6000.0f);
        g = Gains(out, n);
        const int32_t ba = bin(2000.0f), bb = bin(6000.0f);
        for (int32_t k = 0; k <= half; k++) {
            double w = 1.0;
            if (k >= bb) w = 0.0;
            else if (k >= ba) w = std::pow(1.0 - double(k - ba) / double(bb - ba + 1), 2.0);
            ASSERT_NEAR(g[k], w, 2e-5) << k;
        }
        // a >= b on one bin: keep below, zero from there.
        SpectralFadeBand(v, imp.data(), out.data(), 6000.0f, 6000.0f);
        g = Gains(out, n);
        EXPECT_NEAR(g[bb - 1], 1.0, 1e-5);
        EXPECT_NEAR(g[bb], 0.0, 1e-6);
    }
}

TEST_F(SpectralTest, HighPassAndShapeBandConserveTheSum) {
    const SpectralView v = View(12);
    const int32_t n = 4096;
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 3000.0f);
    for (int which = 0; which < 2; which++) {
        std::vector<float> x(n + 2), r(n + 2);
        for (int32_t i = 0; i < n; i++) {
            x[i] = nd(rng);
            r[i] = nd(rng);
        }
        std::vector<float> x0 = x, r0 = r;
        if (which == 0) HighPassSpectrum(v, x.data(), r.data(), 1000.0f, 2000.0f);
        else ShapeBand(v, x.data(), r.data(), 1000.0f, 3000.0f);
        for (int32_t i = 0; i < n; i++) ASSERT_NEAR(x[i] + r[i], x0[i] + r0[i], 2e-3f) << i;
    }
    // Content only above the edge moves into r entirely.
    std::vector<float> x(n + 2), r(n + 2, 0.0f);
    for (int32_t i = 0; i < n; i++) x[i] = 10000.0f * std::sin(2.0 * M_PI * 400.0 * i / n);  // bin 400, 4.7 kHz
    const std::vector<float> x0 = x;
    HighPassSpectrum(v, x.data(), r.data(), 1000.0f, 2000.0f);
    for (int32_t i = 0; i < n; i++) {
        ASSERT_NEAR(x[i], 0.0f, 0.05f);
        ASSERT_NEAR(r[i], x0[i], 0.05f);
    }
    // The tilt: below a zeroed, above b kept, Nyquist zeroed; the profile is
    // the ramp formula (in double here) with its 15 % dip for b/a = 3.
    std::vector<float> s(n + 2, 1.0f);
    s[1] = s[n + 1] = 0.0f;
    const float a = 1000.0f, b = 3000.0f;
    SpectralTilt(v, s.data(), a, b);
    const int32_t h = BinOfHz(a, n, 48000.0f), l = BinOfHz(b, n, 48000.0f);
    const double g = 1.0 / (l - h + 1);
    double min_dip = 1.0;
    for (int32_t k = 0; k <= n / 2; k++) {
        double w = 1.0;
        if (k < h || k == n / 2) w = 0.0;
        else if (k < l) {
            const double xx = g * (k - h);
            const double w0 = 0.5 * (1 + std::sqrt(std::min(2.1 * xx, 1.0))) * ((3 * std::sqrt(xx) + xx) / 4) *
                              (0.75 * std::sqrt(std::min(3.2307692 * xx, 1.0)) + 0.25);
            w = w0;
            if (std::fabs(3.1 * xx - 1) <= 1) w *= 1 - 0.15 * (1 - std::fabs(3.1 * xx - 1));
            if (w0 > 0) min_dip = std::min(min_dip, w / w0);
        }
        ASSERT_NEAR(s[2 * k], w, 1e-6) << k;
    }
    EXPECT_NEAR(min_dip, 0.85, 0.005);
    // b <= a: only the zeroing.
    std::fill(s.begin(), s.end(), 1.0f);
    SpectralTilt(v, s.data(), 3000.0f, 1000.0f);
    for (int32_t k = 0; k <= n / 2; k++) ASSERT_EQ(s[2 * k], (k < l || k == n / 2) ? 0.0f : 1.0f) << k;
}

TEST_F(SpectralTest, PeakRelativeSubtract) {
    const SpectralView v = View(10);
    const int32_t n = 1024, m = 512;
    std::vector<float> p(m + 2);
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1000.0f);
    std::vector<float> q(n + 2);
    for (int32_t i = 0; i < n; i++) q[i] = nd(rng);
    // Outside (0, 0.9999): bit for bit unchanged, not even transformed.
    for (float x : {0.0f, -0.2f, 0.9999f, 1.0f, 3.0f, kNaN}) {
        std::vector<float> c = q;
        PeakRelativeSubtract(v, p.data(), c.data(), x);
        EXPECT_EQ(0, std::memcmp(c.data(), q.data(), sizeof(float) * (n + 2))) << x;
    }
    // Silence stays silence.
    std::vector<float> z(n + 2, 0.0f);
    PeakRelativeSubtract(v, p.data(), z.data(), 0.5f);
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(z[i], 0.0f);
    // A flat spectrum (scaled impulse): interior gain 1, bins 0 and M - 1 get
    // (1 - x sqrt(3/2)) / (1 - x) (0 when negative), the Nyquist bin 1.
    for (float x : {0.1f, 0.3f, 0.5f, 0.9f}) {
        std::vector<float> imp(n + 2, 0.0f);
        imp[0] = 300.0f;
        PeakRelativeSubtract(v, p.data(), imp.data(), x);
        auto s = fftw_spectrum(imp.data(), n);
        const double edge = std::max(0.0, (1.0 - x * std::sqrt(1.5)) / (1.0 - x));
        EXPECT_NEAR(s[0].real() / 300.0, edge, 1e-4) << x;
        EXPECT_NEAR(s[m - 1].real() / 300.0, edge, 1e-4) << x;
        EXPECT_NEAR(s[m].real() / 300.0, 1.0, 1e-4) << x;
        for (int32_t k = 1; k < m - 1; k++) ASSERT_NEAR(s[k].real() / 300.0, 1.0, 1e-4) << k;
    }
    // A strong sinusoid over weak noise: the tone keeps its level, the noise goes.
    std::vector<float> t(n + 2);
    std::normal_distribution<float> weak(0.0f, 1.0f);
    for (int32_t i = 0; i < n; i++) t[i] = 20000.0f * std::cos(2.0 * M_PI * 100.0 * i / n) + weak(rng);
    PeakRelativeSubtract(v, p.data(), t.data(), 0.2f);
    auto s = fftw_spectrum(t.data(), n);
    EXPECT_NEAR(std::abs(s[100]) / (20000.0 * n / 2), 1.0, 0.01);
    for (int32_t k = 110; k < 500; k++) ASSERT_LT(std::abs(s[k]), 1.0) << k;  // noise bins were about 22
}

TEST_F(SpectralTest, CopyCrossfadeRoundsEdgesToEightBins) {
    const SpectralView v = View(12);  // 48 kHz, 4,096 points
    const int32_t n = 4096;
    std::vector<float> src(n + 2 + 8), dst0(n + 2 + 8);
    for (int32_t i = 0; i < n + 2; i++) {
        src[i] = 1.0f + i;
        dst0[i] = -1.0f - i;
    }
    for (int32_t i = n + 2; i < n + 10; i++) src[i] = dst0[i] = 99.0f;
    // 1,000 Hz -> 85 -> 88; 2,000 Hz -> 170 -> 168.
    std::vector<float> dst = dst0;
    CopyCrossfade(v, src.data(), dst.data(), 1000.0f, 2000.0f);
    for (int32_t k = 0; k < 88; k++) ASSERT_EQ(dst[2 * k], src[2 * k]) << k;
    for (int32_t j = 0; j <= 80; j++) {
        const int32_t k = 88 + j;
        const float w = float(j + 1) / 81.0f;
        ASSERT_NEAR(dst[2 * k], src[2 * k] * (1 - w) + dst0[2 * k] * w, 1e-3f) << k;
    }
    EXPECT_EQ(dst[2 * 168], dst0[2 * 168]);
    for (int32_t i = 2 * 169; i < n + 10; i++) ASSERT_EQ(dst[i], dst0[i]);
    // a = b: below the edge copied, from the edge up dst kept.
    dst = dst0;
    CopyCrossfade(v, src.data(), dst.data(), 1000.0f, 1000.0f);
    EXPECT_EQ(dst[2 * 87], src[2 * 87]);
    EXPECT_EQ(dst[2 * 88], dst0[2 * 88]);
    // Edges above half the rate stop at N/2 and write nothing beyond.
    dst = dst0;
    CopyCrossfade(v, src.data(), dst.data(), 40000.0f, 90000.0f);
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(dst[i], src[i]);
    for (int32_t i = n + 2; i < n + 10; i++) ASSERT_EQ(dst[i], 99.0f);
}

TEST_F(SpectralTest, UnitLimitTwinsAndCoverage) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ud(-2000.0f, 2000.0f), lim(1.0f, 1500.0f);
    const int32_t count = 1024;
    std::vector<float> s(count + 8), lims(count + 8);
    for (int32_t i = 0; i < count; i++) s[i] = ud(rng);
    for (int32_t k = 0; k < count / 2; k++) lims[2 * k] = lims[2 * k + 1] = lim(rng);
    for (int32_t i = count; i < count + 8; i++) s[i] = lims[i] = 5e4f;
    std::vector<float> fast = s, exact = s;
    limit_bin_magnitudes_unit_fast(count, fast.data(), lims.data());
    limit_bin_magnitudes(count, exact.data(), lims.data(), 1.0f);
    for (int32_t i = 0; i < count; i++) ASSERT_NEAR(fast[i], exact[i], std::fabs(exact[i]) * (1.0f / 64) + 1e-3f) << i;
    for (int32_t i = count; i < count + 8; i++) EXPECT_EQ(fast[i], 5e4f);  // nothing past count
    // A tail bin inside count (count % 4 = 2) is limited; floats past it are not.
    std::vector<float> t = {3000.0f, 4000.0f, 3000.0f, 4000.0f, 3000.0f, 4000.0f, 7.0f, 7.0f};
    std::vector<float> tl(8, 50.0f);
    limit_bin_magnitudes_unit_fast(6, t.data(), tl.data());
    EXPECT_NEAR(std::hypot(t[4], t[5]), 50.0f, 1.0f);
    EXPECT_EQ(t[6], 7.0f);
    // SpectralFadeWindowedA: the twins agree within estimate precision; keep_dc
    // restores DC; bins below their limit stay as they are (exact form).
    for (bool keep : {false, true}) {
        std::vector<float> a = s, b = s;
        set_optimised_path(true);
        SpectralFadeWindowedA(a.data(), lims.data(), nullptr, count, keep);
        set_optimised_path(false);
        SpectralFadeWindowedA(b.data(), lims.data(), s.data(), count, keep);
        for (int32_t i = 0; i < count; i++) ASSERT_NEAR(a[i], b[i], std::fabs(b[i]) / 64 + 1e-3f);
        if (keep) {
            EXPECT_EQ(b[0], s[0]);
        }
    }
    std::vector<float> small(count, 1.0f), big(count, 1e6f), c = small;
    set_optimised_path(false);
    SpectralFadeWindowedA(c.data(), big.data(), nullptr, count, false);
    EXPECT_EQ(c, small);
}

TEST_F(SpectralTest, MagnitudeSumsAndTheirTwins) {
    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 100.0f);
    const int32_t n = 1024;
    std::vector<float> P(n + 2), Q(n + 2), R(n + 2);
    for (int32_t i = 0; i < n + 2; i++) {
        P[i] = nd(rng);
        Q[i] = 2.0f * nd(rng);
        R[i] = 0.5f * nd(rng);
    }
    auto magsum = [&](const std::vector<float>& s, int32_t lo, int32_t hi) {
        double t = 0;
        for (int32_t k = lo; k < hi; k++) t += std::hypot(double(s[2 * k]), double(s[2 * k + 1]));
        return t;
    };
    float lo = 1, hi = 1, lov = 1, hiv = 1;
    SpectrumBandSums(42, 106, 512, Q.data(), &lo, &hi);
    SpectrumBandSumsVec(42, 106, 512, Q.data(), &lov, &hiv);
    EXPECT_NEAR(lo, 1 + magsum(Q, 0, 42), 1e-3 * lo);
    EXPECT_NEAR(hi, 1 + magsum(Q, 106, 512), 1e-3 * hi);
    EXPECT_NEAR(lov, lo, lo / 128);
    EXPECT_NEAR(hiv, hi, hi / 128);
    // The lane forms' sums, pair after pair from the scalar estimates (pair
    // counts of every remainder by four, so the eight- and four-lane groups
    // end every way).
    auto pair_sums = [&](int32_t p0, int32_t p1, float sum) {
        for (int32_t p = p0; p < p1; p++) {
            const float* q = Q.data() + 4 * p;
            const float m0 = clip_estimates::recip(clip_estimates::rsqrt(q[0] * q[0] + q[1] * q[1]));
            const float m1 = clip_estimates::recip(clip_estimates::rsqrt(q[2] * q[2] + q[3] * q[3]));
            sum += m0 + m1;
        }
        return sum;
    };
    for (auto [a, b, c] : {std::tuple{42, 106, 512}, std::tuple{41, 107, 510}, std::tuple{0, 2, 4},
                              std::tuple{13, 3, 17}, std::tuple{7, 100, 106}, std::tuple{5, 1, 9}}) {
        float l = 0, h = 3;
        SpectrumBandSumsVec(a, b, c, Q.data(), &l, &h);
        EXPECT_EQ(l, pair_sums(0, (a + 1) / 2, 1.0f)) << a;
        EXPECT_EQ(h, pair_sums(b / 2, c / 2, 3.0f)) << b << " " << c;
    }

    float s[5] = {1, 1, 1, 1, 1}, sv[5] = {1, 1, 1, 1, 1};
    ExcessMagnitudeSums(16, 400, P.data(), Q.data(), R.data(), &s[0], &s[1], &s[2], &s[3], &s[4]);
    ExcessMagnitudeSumsVec(16, 400, P.data(), Q.data(), R.data(), &sv[0], &sv[1], &sv[2], &sv[3], &sv[4]);
    double xq = 0;
    for (int32_t k = 16; k < 400; k++) {
        xq += std::max(0.0, std::hypot(double(Q[2 * k]), double(Q[2 * k + 1])) - std::hypot(double(P[2 * k]), double(P[2 * k + 1])));
    }
    EXPECT_NEAR(s[0], 1 + magsum(P, 16, 400), 1e-3 * s[0]);
    EXPECT_NEAR(s[3], 1 + xq, 1e-3 * s[3]);
    for (int j = 0; j < 5; j++) EXPECT_NEAR(sv[j], s[j], s[j] / 100) << j;
    // An empty range changes nothing (the twin stores refSum 1).
    float e[5] = {3, 4, 5, 6, 7}, ev[5] = {3, 4, 5, 6, 7};
    ExcessMagnitudeSums(40, 40, P.data(), Q.data(), R.data(), &e[0], &e[1], &e[2], &e[3], &e[4]);
    ExcessMagnitudeSumsVec(41, 40, P.data(), Q.data(), R.data(), &ev[0], &ev[1], &ev[2], &ev[3], &ev[4]);
    EXPECT_EQ(e[0], 3.0f);
    EXPECT_EQ(e[4], 7.0f);
    EXPECT_EQ(ev[0], 1.0f);
    EXPECT_EQ(ev[1], 4.0f);
}

TEST(SpectralWindowedCopy, FadeLengths) {
    std::vector<float> src(1024), win(1024), dst(1024);
    for (int32_t i = 0; i < 1024; i++) {
        src[i] = 1.0f + i;
        win[i] = 0.001f * i;
    }
    WindowedCopy(dst.data(), src.data(), 0, true, true, win.data());
    EXPECT_EQ(dst, src);
    WindowedCopy(dst.data(), src.data(), 512, true, true, win.data());  // the two ends meet
    for (int32_t i = 0; i < 1024; i++) ASSERT_EQ(dst[i], src[i] * win[i]) << i;
    WindowedCopy(dst.data(), src.data(), 100, true, false, win.data());
    for (int32_t i = 0; i < 1024; i++) ASSERT_EQ(dst[i], i < 100 ? src[i] * win[i] : src[i]) << i;
}

// ---------------------------------------------------------------------------
// Group clip-level curve.

struct CurveRig {
    explicit CurveRig(int32_t n) : env(n, 1.0f), inv(n, 1.0f) {
        state = std::make_unique<SmoothCurveState>();
        state->smooth_envelope = env.data();
        state->smooth_envelope_inverse = inv.data();
    }
    std::vector<float> env, inv;
    std::unique_ptr<SmoothCurveState> state;
};

TEST_F(SpectralTest, ClampToGainCurve) {
    {
        const SpectralView v = View(6);  // N = 64: only samples 0 .. 11
        CurveRig rig(64);
        rig.state->group_clip_level[0] = 0.5f;
        rig.state->group_clip_level[1] = 0.25f;
        std::vector<float> b(64, 3.0f);
        b[5] = -3.0f;
        b[7] = kNaN;
        ClampToGainCurve(v, *rig.state, b.data());
        for (int32_t i = 0; i < 12; i++) EXPECT_EQ(std::fabs(b[i]), 0.5f) << i;
        EXPECT_EQ(b[5], -0.5f);
        for (int32_t i = 12; i < 64; i++) EXPECT_EQ(b[i], 3.0f) << i;
    }
    const SpectralView v = View(10);
    CurveRig rig(1024);
    for (int32_t g = 0; g < 40; g++) rig.state->group_clip_level[g] = 100.0f + 10.0f * g;
    for (int32_t i = 0; i < 1024; i++) rig.env[i] = 1.0f + 0.001f * i;
    std::vector<float> b(1024, 1e6f);
    ClampToGainCurve(v, *rig.state, b.data());
    for (int32_t i = 0; i < 1024; i++) {
        float want = 1e6f;
        if (i < 12) want = rig.env[i] * 100.0f;
        else if (i < 12 + 25 * 38) {
            const int32_t j = (i - 12) / 25, k = (i - 12) % 25;
            want = rig.env[i] * ((1 - k / 25.0f) * (100.0f + 10.0f * j) + k / 25.0f * (110.0f + 10.0f * j));
        }
        ASSERT_NEAR(b[i], want, want * 1e-6f) << i;
    }
}

TEST_F(SpectralTest, SpectralSmoothStepGroupLevels) {
    const int32_t n = 1024;
    const SpectralView v = View(10);
    std::vector<float> spec(n + 2), A(n), B(n), clamp(n);
    for (float amp : {500.0f, 20000.0f}) {
        CurveRig rig(n);
        rig.state->keep_dip_shape = true;
        // The clipped block follows the reference at a fifth of its level
        // except over groups 15 .. 20, where it is as loud: the ratio curve has a
        // plateau there and those groups get a clip level below "no clip".
        for (int32_t i = 0; i < n; i++) {
            A[i] = (i & 1) ? amp : -amp;
            const int32_t g = i / 25;
            B[i] = (g >= 15 && g <= 20) ? A[i] : 0.2f * A[i];
        }
        clamp = A;
        SpectralSmoothStep(v, *rig.state, spec.data(), A.data(), B.data(), clamp.data(), A.data());
        const float* lv = rig.state->group_clip_level;
        for (int32_t g = 2; g <= 10; g++) EXPECT_EQ(lv[g], 65536.0f) << g;  // target above 0.95 x ref
        for (int32_t g = 15; g <= 19; g++) {
            EXPECT_EQ(std::fmod(lv[g], 128.0f), 0.0f);
            if (amp == 500.0f) {
                EXPECT_EQ(lv[g], 0.0f) << g;  // below the energy at level 128
            } else {
                EXPECT_GT(lv[g], 0.0f) << g;
            }
            EXPECT_LT(lv[g], 65536.0f);
        }
        // The clamp follows the curve: inside the plateau no sample exceeds the level.
        for (int32_t i = 25 * 16 + 12; i < 25 * 18 + 12; i++) ASSERT_LE(std::fabs(clamp[i]), std::max(lv[16], lv[18]) + 1e-3f);
        for (int32_t i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(clamp[i]));
    }
    // The smallest block (two groups) and silence run and stay finite.
    const SpectralView v64 = View(6);
    CurveRig small(64);
    std::vector<float> z(66, 0.0f), zc(64, 0.0f);
    SpectralSmoothStep(v64, *small.state, z.data(), zc.data(), zc.data(), zc.data(), zc.data());
    for (float x : zc) EXPECT_EQ(x, 0.0f);
    EXPECT_TRUE(std::isfinite(small.state->group_clip_level[0]));
}

TEST_F(SpectralTest, SmoothTableB) {
    const SpectralView v = View(12);
    CurveRig rig(4096);
    rig.state->smooth_strength_short = 1.0f;
    rig.state->smooth_strength_long = 1.0f;
    rig.state->smooth_rise_limit = 0.5f;
    rig.state->smooth_spread_weight = 1.0f;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> ud(20000.0f, 80000.0f);
    auto make = [&](int32_t e, float scale) {
        std::vector<float> t(2 * (e + 1));
        for (int32_t i = 0; i <= e; i++) t[2 * i] = t[2 * i + 1] = scale * ud(rng);
        return t;
    };
    // A table length the routine has no rule for: untouched.
    auto t256 = make(256, 1.0f), keep = t256;
    SmoothTableB(v, *rig.state, 16, 256, t256.data(), 1.0f);
    EXPECT_EQ(t256, keep);
    // The mean above 8 kHz at 5,000 or less: strength 0, nothing changes.
    auto quiet = make(512, 0.1f);
    keep = quiet;
    SmoothTableB(v, *rig.state, 16, 512, quiet.data(), 1.0f);
    EXPECT_EQ(quiet, keep);
    // Otherwise values never fall, rise by at most the rise factor, and the
    // previous-value slots follow.
    for (int32_t ramp : {0, 1}) {
        rig.state->ramp_correction_on = ramp;
        auto t = make(512, 1.0f);
        for (int32_t i = 100; i < 140; i++) t[2 * i] = t[2 * i + 1] = 10.0f;  // a hole to fill
        const auto before = t;
        SmoothTableB(v, *rig.state, 16, 512, t.data(), 1.0f);
        bool rose = false;
        for (int32_t i = 0; i <= 512; i++) {
            ASSERT_GE(t[2 * i], before[2 * i]) << i;
            // Rise limit: 0.5 from the settings, sqrt(A / 2) with the ramp correction.
            const float rise = ramp ? 1.0f + std::sqrt(0.5f) : 1.5f;
            ASSERT_LE(t[2 * i], before[2 * i] * rise * (1 + 1e-6f)) << i;
            if (i >= 16 && i <= 504) {
                ASSERT_EQ(t[2 * i + 1], t[2 * i]);
            }
            rose |= t[2 * i] > before[2 * i];
        }
        EXPECT_TRUE(rose) << ramp;
    }
    // Few bands (table of 128 from band 64, four bands): the top band is never compared
    // with a band level left over from an earlier call.
    rig.state->ramp_correction_on = 0;
    auto base = make(128, 1.0f);
    std::vector<float> r1 = base, r2 = base;
    std::fill(std::begin(rig.state->smooth_band_levels), std::end(rig.state->smooth_band_levels), 0.0f);
    SmoothTableB(v, *rig.state, 64, 128, r1.data(), 1.0f);
    std::fill(std::begin(rig.state->smooth_band_levels), std::end(rig.state->smooth_band_levels), 1e9f);
    SmoothTableB(v, *rig.state, 64, 128, r2.data(), 1.0f);
    EXPECT_EQ(r1, r2);
}

// The block analysis smooths its whole-block and 1,024-point envelopes with
// this one routine, on the clipper's smoothing state and airy-highs values:
// it raises entries only from max(first band, 8) to the table length - 8, so
// the top eight entries and the lowest ones keep their values, and the
// previous-value slots follow the raised entries.
TEST_F(SpectralTest, BlockAnalysisSmoothingIsSmoothTableB) {
    std::unique_ptr<ChannelClipper> c(ChannelClipper::Create(nullptr, nullptr));
    ASSERT_TRUE(c);
    c->SetSizeFields(10);
    c->rate = 48000.0f;
    c->legacy_mode = 0;
    c->time_spread_and_airy[2] = 1.0f;  // airy highs short
    c->time_spread_and_airy[3] = 1.0f;  // airy highs long
    c->airy_highs_tone_sensitivity = 1.0f;
    c->airy_highs_safety_limiter = 0.5f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ud(20000.0f, 80000.0f);
    for (int32_t d : {16, 4}) {
        SCOPED_TRACE(d);
        constexpr int32_t e = 512;
        std::vector<float> t(2 * (e + 1));
        for (int32_t i = 0; i <= e; i++) t[2 * i] = t[2 * i + 1] = ud(rng);
        for (int32_t i = 60; i < 120; i++) t[2 * i] = t[2 * i + 1] = 10.0f;  // a hole to fill
        for (int32_t i : {5, e - 4}) t[2 * i] = t[2 * i + 1] = 10.0f;  // notches outside the range
        const std::vector<float> before = t;
        clip_analysis::SmoothTableLong(*c, d, e, t.data(), 1.0f);
        bool rose = false;
        for (int32_t i = 0; i <= e; i++) {
            const bool inside = i >= std::max(d, 8) && i <= e - 8;
            if (!inside) {
                ASSERT_EQ(t[2 * i], before[2 * i]) << i;
                ASSERT_EQ(t[2 * i + 1], before[2 * i + 1]) << i;
                continue;
            }
            ASSERT_GE(t[2 * i], before[2 * i]) << i;
            ASSERT_LE(t[2 * i], before[2 * i] * 1.5f * (1 + 1e-6f)) << i;
            ASSERT_EQ(t[2 * i + 1], t[2 * i]) << i;
            rose |= t[2 * i] > before[2 * i];
        }
        EXPECT_TRUE(rose);
    }
}

TEST_F(SpectralTest, SpectralFadeWindowed) {
    const int32_t n = 2048;
    const SpectralView v = View(11);
    CurveRig rig(n);
    std::vector<uint8_t> flags(n / 2 + 1, 0);
    rig.state->peak_bin_flags = flags.data();
    std::mt19937 rng(4);
    std::normal_distribution<float> nd(0.0f, 500.0f);
    std::vector<float> s(n + 2), lim(n + 2, 600.0f), ref(n / 2 + 1);
    for (float& x : s) x = nd(rng);
    for (int32_t k = 0; k <= n / 2; k++) ref[k] = 200.0f + 100.0f * std::sin(0.05f * k);
    for (int32_t k = 40; k < n / 2; k += 37) flags[k] = 1;
    set_optimised_path(false);
    // topHz 0 or no reference: only the bin limit and the DC rule.
    for (int which = 0; which < 2; which++) {
        std::vector<float> a = s, b = s;
        SpectralFadeWindowed(v, *rig.state, a.data(), lim.data(), which ? nullptr : ref.data(), n, true, 1.0f,
                             which ? 4500.0f : 0.0f);
        limit_bin_magnitudes(n, b.data(), lim.data(), 1.0f);
        b[0] = s[0];
        EXPECT_EQ(a, b);
    }
    // With peaks and a reference: no bin grows, the scratch the targets read
    // past the computed range is computed (stale contents do not matter).
    std::vector<float> r1 = s, r2 = s;
    std::fill(std::begin(rig.state->magnitude_scratch), std::end(rig.state->magnitude_scratch), 0.0f);
    SpectralFadeWindowed(v, *rig.state, r1.data(), lim.data(), ref.data(), n, false, 1.0f, 4500.0f);
    std::fill(std::begin(rig.state->magnitude_scratch), std::end(rig.state->magnitude_scratch), kNaN);
    SpectralFadeWindowed(v, *rig.state, r2.data(), lim.data(), ref.data(), n, false, 1.0f, 4500.0f);
    EXPECT_EQ(r1, r2);
    std::vector<float> lim_only = s;
    limit_bin_magnitudes(n, lim_only.data(), lim.data(), 1.0f);
    bool changed = false;
    for (int32_t k = 0; k < n / 2; k++) {
        const float m = std::hypot(r1[2 * k], r1[2 * k + 1]), m0 = std::hypot(lim_only[2 * k], lim_only[2 * k + 1]);
        ASSERT_TRUE(std::isfinite(m));
        ASSERT_LE(m, m0 * (1 + 1e-6f)) << k;
        changed |= m < m0 * 0.999f;
    }
    EXPECT_TRUE(changed);
    // Soft clipping chosen: no spreading.
    rig.state->soft_clip_on = true;
    std::vector<float> r3 = s;
    SpectralFadeWindowed(v, *rig.state, r3.data(), lim.data(), ref.data(), n, false, 1.0f, 4500.0f);
    EXPECT_EQ(r3, lim_only);
}

// ---------------------------------------------------------------------------
// Per-channel routines on a real clipper object.

struct ClipperDeleter {
    void operator()(ChannelClipper* c) const { delete c; }
};

class ClipperSpectralTest : public SpectralTest {
protected:
    void SetUp() override {
        SpectralTest::SetUp();
        clipper_.reset(ChannelClipper::Create(nullptr, nullptr));
        ASSERT_NE(clipper_, nullptr);
        ChannelClipper& c = *clipper_;
        c.SetSizeFields(10);
        c.rate = 48000.0f;
        fft_work_.assign(1024, 0.0f);
        scratch_spec_.assign(1026, 0.0f);
        env_.assign(1025, 1.0f);
        c.fft_work = fft_work_.data();
        c.scratch_spectrum = scratch_spec_.data();
        c.env_buf = env_.data();
        c.soft_clip_mode = false;
        c.soft_clip_enable = false;
        c.clamp_upper = c.clamp_lower = 1.0f;
        for (float& x : c.bin_limit) x = 1e12f;
    }
    std::unique_ptr<ChannelClipper, ClipperDeleter> clipper_;
    std::vector<float> fft_work_, scratch_spec_, env_;
};

TEST_F(ClipperSpectralTest, BandLimitAndClampClampsOnlyTheLowBand) {
    ChannelClipper& c = *clipper_;
    const int32_t n = 1024;
    const SpectralView v = MakeSpectralView(c);
    for (float& e : env_) e = 0.01f;  // ceiling 327.68
    std::vector<float> x(n + 2), high(n + 2), low(n + 2), y(n + 2);
    for (int32_t i = 0; i < n; i++) {
        low[i] = 10000.0f * std::sin(2.0 * M_PI * 8.0 * i / n);     // 375 Hz
        high[i] = 1000.0f * std::sin(2.0 * M_PI * 300.0 * i / n);   // 14 kHz
        x[i] = low[i] + high[i];
    }
    for (int32_t passes : {0, 3}) {
        for (bool vec : {true, false}) {
            set_optimised_path(vec);
            std::vector<float> xx = x;
            BandLimitAndClamp(c, xx.data(), y.data(), passes, 0u, 2000.0f, 4000.0f, 1.0f);
            std::vector<float> rest(n + 2);
            for (int32_t i = 0; i < n; i++) {
                rest[i] = xx[i] - high[i];
                ASSERT_TRUE(std::isfinite(xx[i]));
            }
            // The high band passes untouched; the rest stays inside the ceiling.
            auto s = fftw_spectrum(xx.data(), n);
            EXPECT_NEAR(std::abs(s[300]) / (1000.0 * n / 2), 1.0, 1e-3);
            for (int32_t i = 0; i < n; i++) ASSERT_LE(std::fabs(rest[i]), 327.68f * 1.01f + 0.5f) << passes << " " << i;
        }
    }
    (void)v;
}

TEST_F(ClipperSpectralTest, LimitMagnitudesFftAndTheZeroLimit) {
    ChannelClipper& c = *clipper_;
    const int32_t n = 1024;
    std::vector<float> b(n + 2, 0.0f);
    // A zero limit with zero samples: no 0/0, the block stays silent.
    for (float& e : env_) e = 0.0f;
    LimitMagnitudesFft(c, b.data(), env_.data(), 1.0f);
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(b[i], 0.0f);
    // Soft saturation stays below both |x| and t = 2 level env.
    for (float& e : env_) e = 1.0f;
    for (int32_t i = 0; i < n; i++) b[i] = (i & 64) ? 30000.0f : -30000.0f;  // full-scale square
    LimitMagnitudesFft(c, b.data(), env_.data(), 0.25f);
    for (int32_t i = 0; i < n; i++) {
        ASSERT_TRUE(std::isfinite(b[i]));
        ASSERT_LT(std::fabs(b[i]), 0.5f + 1.0f);
    }
}

TEST_F(ClipperSpectralTest, ClampResidualSpectrumDispatch) {
    ChannelClipper& c = *clipper_;
    const int32_t n = 1024;
    std::vector<float> b(n + 1);
    for (int32_t i = 0; i < n; i++) b[i] = (i % 3 == 0) ? 5.0f : 0.5f;
    // Whole-block rule: the sum 2,390 against an envelope sum of 1,024 x 1.
    std::vector<float> w = b;
    ClampResidualSpectrum(c, w.data(), env_.data(), 1, 1u, 1.0f, 0.0f);
    double sum = 0;
    for (int32_t i = 0; i < n; i++) sum += w[i];
    EXPECT_NEAR(sum, 1024.0, 0.05);
    // Per-sample clamp with residual on pass 1 (both twins).
    for (bool vec : {true, false}) {
        set_optimised_path(vec);
        std::vector<float> p = b;
        ClampResidualSpectrum(c, p.data(), env_.data(), 1, 0u, 1.0f, 0.0f);
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(p[i], std::min(b[i], 1.0f));
        EXPECT_FLOAT_EQ(c.clip_residual[0], 4.0f);
    }
}

TEST_F(SpectralTest, SpectralPeakPass) {
    const int32_t n = 1024, half = 512;
    std::vector<float> peak(half + 1, -1.0f), cut(half + 1, -1.0f);
    bool fresh = false;
    PeakPassView pv;
    pv.smother = 0.25f;
    pv.tones_only = 0.5f;
    pv.tones_only_threshold = 0.2f;
    pv.peak_hold = peak.data();
    pv.cut_hold = cut.data();
    pv.hold_fresh = &fresh;
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0.0f, 1000.0f);
    std::vector<float> cand(n + 2);
    for (float& x : cand) x = nd(rng);
    cand[1] = cand[n + 1] = 0.0f;
    // Candidate equal to every reference: unchanged, references equal to it.
    std::vector<float> a = cand, l = cand, m = cand, c = cand;
    SpectralPeakPass(pv, a.data(), l.data(), m.data(), c.data(), n, 0.0f);
    EXPECT_EQ(c, cand);
    EXPECT_EQ(a, cand);
    EXPECT_EQ(l, cand);
    EXPECT_TRUE(fresh);
    for (int32_t k = 0; k <= half; k++) {
        ASSERT_FLOAT_EQ(peak[k], std::hypot(cand[2 * k], cand[2 * k + 1]));
        ASSERT_EQ(cut[k], 0.0f);
    }
    // One bin far above quiet references is pulled back to them, the rest keeps
    // the candidate; with n below 128 the low reference covers up to 4.5 kHz.
    for (int32_t size : {1024, 64}) {
        const int32_t h = size / 2;
        std::vector<float> cc(size + 2, 10.0f), ra(size + 2, 10.0f), rl(size + 2, 10.0f), rm(size + 2, 10.0f);
        cc[1] = cc[size + 1] = ra[1] = rl[1] = rm[1] = 0.0f;
        ra[size + 1] = rl[size + 1] = rm[size + 1] = 0.0f;
        const int32_t k0 = size == 1024 ? 60 : 3;  // inside the low band at both sizes
        cc[2 * k0] = 1e6f;
        std::vector<float> ph(h + 1, -1.0f), ch(h + 1, -1.0f);
        PeakPassView p2 = pv;
        p2.peak_hold = ph.data();
        p2.cut_hold = ch.data();
        SpectralPeakPass(p2, ra.data(), rl.data(), rm.data(), cc.data(), size, 0.0f);
        EXPECT_NEAR(cc[2 * k0], 10.0f, 1e-3f) << size;
        EXPECT_NEAR(ch[k0], 1e6f - std::hypot(10.0f, 10.0f), 1.0f);
        for (int32_t k = 0; k <= h; k++) {
            if (k != k0) {
                ASSERT_EQ(cc[2 * k], 10.0f) << size << " " << k;
            }
        }
    }
}

TEST_F(SpectralTest, SpectralLimitWithALouderReference) {
    const int32_t B = 1024, n = 256, overlap = 128;
    std::vector<float> work(B), tables(kSpectralLimitRow * 134), out(B + 2), win(n), scratch(n + 2);
    make_overlap_window(win.data(), n, overlap);
    for (float& w : win) w = std::sqrt(w);  // analysis and synthesis weights square to the overlap window
    SpectralLimitView lv;
    lv.fft_size = B;
    lv.fft_order = 10;
    lv.fft_work = work.data();
    lv.limit_tables = tables.data();
    lv.limit_table_rows = 134;
    lv.overlap_window = win.data();
    lv.limit_output = out.data();
    std::mt19937 rng(8);
    std::normal_distribution<float> nd(0.0f, 2000.0f);
    std::vector<float> sig(B + 2), ref(B + 2);
    for (int32_t i = 0; i < B; i++) {
        sig[i] = nd(rng) + 3000.0f * std::sin(0.07 * i) + 500.0f;
        ref[i] = 2.0f * sig[i];
    }
    const std::vector<float> sig0 = sig;
    for (bool vec : {true, false}) {
        set_optimised_path(vec);
        sig = sig0;
        for (int32_t i = 0; i < B; i++) ref[i] = 2.0f * sig0[i];
        const int64_t allocs = kvtest::allocation_count();
        SpectralLimit(lv, scratch.data(), 8, n, overlap, sig.data(), ref.data(), 1u);
        if (KV_COUNT_ALLOCATIONS) {
            EXPECT_EQ(kvtest::allocation_count(), allocs);
        }
        for (int32_t i = 0; i < B; i++) ASSERT_NEAR(sig[i], sig0[i], 2e-3f * 8000.0f) << i;
        // The reference holds its own spectrum afterwards.
        std::vector<float> twice(B);
        for (int32_t i = 0; i < B; i++) twice[i] = 2.0f * sig0[i];
        auto rs = fftw_spectrum(twice.data(), B);
        EXPECT_NEAR(ref[10], rs[5].real(), 1e-4 * std::abs(rs[5]) + 1.0);
        EXPECT_NEAR(ref[11], rs[5].imag(), 1e-4 * std::abs(rs[5]) + 1.0);
    }
    // A quiet reference does limit.
    sig = sig0;
    for (int32_t i = 0; i < B; i++) ref[i] = 0.1f * sig0[i];
    SpectralLimit(lv, scratch.data(), 8, n, overlap, sig.data(), ref.data(), 1u);
    double e0 = 0, e1 = 0;
    for (int32_t i = 0; i < B; i++) {
        e0 += double(sig0[i]) * sig0[i];
        e1 += double(sig[i]) * sig[i];
    }
    EXPECT_LT(e1, 0.05 * e0);
    // A block shorter than the window keeps the signal.
    lv.fft_size = 128;
    lv.fft_order = 7;
    sig = sig0;
    for (int32_t i = 0; i < 130; i++) ref[i] = sig0[i];
    SpectralLimit(lv, scratch.data(), 8, n, overlap, sig.data(), ref.data(), 1u);
    for (int32_t i = 0; i < 128; i++) ASSERT_EQ(sig[i], sig0[i]);
}

// Finite output for silence, a full-scale square and DC at the rate limits.
TEST_F(SpectralTest, FiniteForSilenceSquareAndDc) {
    for (float rate : {32000.0f, 44100.0f, 192000.0f}) {
        const SpectralView v = View(12, rate);
        const int32_t n = 4096;
        for (int sig = 0; sig < 3; sig++) {
            std::vector<float> x(n + 2), r(n + 2, 0.0f), y(n + 2), p(n / 2 + 2);
            for (int32_t i = 0; i < n; i++) x[i] = sig == 0 ? 0.0f : sig == 1 ? ((i / 37) & 1 ? 32767.0f : -32767.0f) : 32767.0f;
            const int64_t allocs = kvtest::allocation_count();
            BandLimit(v, x.data(), y.data(), 100.0f, 200.0f, 15000.0f, 16000.0f);
            HighPassSpectrum(v, x.data(), r.data(), 1000.0f, 2000.0f);
            ShapeBand(v, x.data(), r.data(), 500.0f, 3000.0f);
            PeakRelativeSubtract(v, p.data(), y.data(), 0.4f);
            if (KV_COUNT_ALLOCATIONS) {
                EXPECT_EQ(kvtest::allocation_count(), allocs);
            }
            for (int32_t i = 0; i < n; i++) {
                ASSERT_TRUE(std::isfinite(x[i]) && std::isfinite(r[i]) && std::isfinite(y[i])) << rate << " " << sig;
            }
        }
    }
}

}  // namespace

}  // namespace spectral_toolkit_test
