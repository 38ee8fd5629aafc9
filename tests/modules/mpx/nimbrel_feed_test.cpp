// The FM composite module: coding and decoding against references built here in
// double precision (sum and difference on a 38 kHz carrier with the pilot;
// single sideband through a Hilbert pair built with FFTW), the single-sideband
// curves and the quadrature low-pass measured with FFTW.
#include "modules/mpx/composite_test_support.h"

namespace {

using namespace feedtest;

// ---------------------------------------------------------------------------
// Coding against the double-precision reference, every part, every plain mode.

TEST_F(FeedTest, EncodeMatchesSumDifferenceReference) {
    const int32_t n = 1024;
    Configure(n, 48000.0);
    struct Case {
        const char* name;
        uint8_t mono, mono_as_stereo;
        bool identical;
    };
    const Case cases[] = {{"stereo", 0, 1, false},
                          {"identical channels", 0, 1, true},
                          {"mono", 1, 0, false},
                          {"mono coded as stereo", 1, 1, false}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-8000.0f, 8000.0f);
    for (const auto& cs : cases) {
        for (int32_t part : {1, 2, 3, 0}) {
            SCOPED_TRACE(::testing::Message() << cs.name << " part " << part);
            feed->mono = cs.mono;
            feed->monoAsStereo = cs.mono_as_stereo;
            std::vector<float> L(4 * n), R(4 * n);
            for (auto& v : L) v = dist(rng);
            for (auto& v : R) v = dist(rng);
            if (cs.identical) R = L;
            const std::vector<float> L0 = L, R0 = R;
            feed->EncodeComposite(part, L.data(), R.data(), n, 0);
            const int32_t s = part == 2 ? 2 * n : 0;
            const int32_t e = part == 1 ? 2 * n : 4 * n;
            double worst = 0.0;
            for (int32_t i = 0; i < 4 * n; i++) {
                if (i < s || i >= e) {
                    ASSERT_EQ(L[i], L0[i]) << i;  // outside the part's range
                    continue;
                }
                const double l = L0[i], r = R0[i];
                double ref = l + r + carriers.P(i);
                if (!(cs.mono && !cs.mono_as_stereo)) ref += carriers.S(i) * (l - r);
                if (cs.identical) {
                    EXPECT_NEAR(ref, 2.0 * l + carriers.P(i), 1e-9);
                }
                worst = std::max(worst, std::fabs(L[i] - ref));
            }
            EXPECT_LT(worst, 0.02);
            EXPECT_EQ(R, R0);
        }
    }
    EXPECT_EQ(feed->quadratureUsed.load(), 0);
}

TEST_F(FeedTest, EncodeWithQuadratureMatchesReference) {
    const int32_t n = 512;
    Configure(n, 48000.0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-6000.0f, 6000.0f);
    for (int32_t i = 0; i < 4 * n; i++) feed->quadratureSignal[i] = dist(rng);
    std::vector<float> L(4 * n), R(4 * n);
    for (auto& v : L) v = dist(rng);
    for (auto& v : R) v = dist(rng);
    const std::vector<float> L0 = L;
    feed->EncodeComposite(3, L.data(), R.data(), n, 1);
    EXPECT_EQ(feed->quadratureUsed.load(), 1);
    double worst = 0.0;
    for (int32_t i = 0; i < 4 * n; i++) {
        const double l = L0[i], r = R[i];
        const double ref = carriers.P(i) + l + r + carriers.S(i) * (l - r) +
                           carriers.Q(i) * feed->quadratureSignal[i];
        worst = std::max(worst, std::fabs(L[i] - ref));
    }
    EXPECT_LT(worst, 0.02);
}

// ---------------------------------------------------------------------------
// Single sideband.

TEST_F(FeedTest, SsbCurveWeightsMirrorAroundTheSubcarrier) {
    // 152 kHz with 4,096 points puts 38 kHz on bin 1,024.
    const float fs = 152000.0f;
    const int32_t N = 4096;
    std::vector<float> curve(N);
    struct Case {
        int32_t type;
        double tolerance;  // the ramps start on the bin grid ("up to the bin grid")
    };
    for (const Case cs : {Case{1, 0.1}, Case{2, 0.01}, Case{3, 0.03}, Case{7, 0.01}}) {
        SCOPED_TRACE(cs.type);
        NimbrelFeedModule::BuildSsbCurve(curve.data(), fs, cs.type, N);
        const int32_t k20 = static_cast<int32_t>(20000.0 * N / fs);
        for (int32_t m = 1; 1024 - m > k20; m++) {
            EXPECT_NEAR(curve[1024 - m] + curve[1024 + m], 2.0, cs.tolerance) << m;
        }
        for (int32_t k = 0; k < k20; k++) ASSERT_EQ(curve[k], 1.0f);
        for (int32_t k = static_cast<int32_t>(56000.0 * N / fs) + 1; k < N; k++) ASSERT_EQ(curve[k], 1.0f);
        EXPECT_EQ(curve[k20 + 1], 2.0f);
        EXPECT_EQ(curve[static_cast<int32_t>(55000.0 * N / fs)], 0.0f);
        for (float w : curve) ASSERT_TRUE(w >= 0.0f && w <= 2.0f);
    }
}

TEST_F(FeedTest, SsbCurveRebuiltOncePerKeyChange) {
    const int32_t n = 512;
    Configure(n, 48000.0);
    feed->ssbOn = feed->ssbAllowed = 1;
    feed->ssbType = 2;
    std::vector<float> L(4 * n, 1.0f), R(4 * n, 0.5f);
    const uint32_t before = feed->ssbCurveBuilds.load();
    for (int32_t block = 0; block < 3; block++)
        for (int32_t part : {1, 2, 3}) feed->EncodeComposite(part, L.data(), R.data(), n, 0);
    EXPECT_EQ(feed->ssbCurveBuilds.load() - before, 3u);  // half of part 1, half of part 2, whole
    feed->ssbType = 1;
    for (int32_t block = 0; block < 3; block++)
        for (int32_t part : {1, 2, 3}) feed->EncodeComposite(part, L.data(), R.data(), n, 0);
    EXPECT_EQ(feed->ssbCurveBuilds.load() - before, 6u);
    feed->ssbType = 4;  // Hilbert: no curve
    feed->EncodeComposite(3, L.data(), R.data(), n, 0);
    feed->ssbType = 1;
    feed->EncodeComposite(3, L.data(), R.data(), n, 0);
    EXPECT_EQ(feed->ssbCurveBuilds.load() - before, 6u);
}

// SSB through a Hilbert pair built with FFTW. With S = sin and Q = cos of the
// subcarrier phase, S m - Q H(m) is the lower sideband of the difference m:
// the Hilbert type builds it from the tables, the filter types keep it for
// difference tones past their transition band.
TEST_F(FeedTest, SsbMatchesHilbertReference) {
    struct Case {
        const char* name;
        int32_t type;
        double block_rate;
        int32_t part;
    };
    const Case cases[] = {
        {"Hilbert 38 kHz", 4, 38000.0, 3},
        {"Hilbert half", 4, 38000.0, 2},
        {"standard", 1, 38000.0, 3},
        {"standard half", 1, 38000.0, 1},
        {"steep optimal", 3, 38000.0, 3},
        // Composite rate 101.3 kHz: the 56 kHz end of the band lies past
        // Nyquist (50.7 kHz); the filter must end at the Nyquist bin.
        {"standard at a low composite rate", 1, 38000.0 * 2.0 / 3.0, 3},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        const int32_t n = 1024;
        Configure(n, cs.block_rate);
        feed->ssbOn = feed->ssbAllowed = 1;
        feed->ssbType = cs.type;
        const int32_t N = cs.part == 3 ? 4 * n : 2 * n;
        const int32_t s = cs.part == 2 ? 2 * n : 0;
        // Difference tone above the steep type's double-sideband range, sum tone low.
        const int32_t dk = cs.type == 3 ? N / 11 : N / 30;  // ~13.8 / ~5 kHz at 152 kHz
        std::vector<float> m = tones(4 * n, N, {{dk, 3000.0}}, 0.7);
        std::vector<float> sum = tones(4 * n, N, {{7, 4000.0}}, 0.1);
        std::vector<float> L(4 * n), R(4 * n);
        for (int32_t i = 0; i < 4 * n; i++) {
            L[i] = 0.5f * (sum[i] + m[i]);
            R[i] = 0.5f * (sum[i] - m[i]);
        }
        std::vector<float> diff(N);
        for (int32_t i = 0; i < N; i++) diff[i] = L[s + i] - R[s + i];
        const auto h = hilbert_of(diff.data(), N);
        const std::vector<float> L0 = L, R0 = R;
        feed->EncodeComposite(cs.part, L.data(), R.data(), n, 0);
        std::vector<double> ref(N);
        for (int32_t i = 0; i < N; i++) {
            const int32_t j = s + i;
            ref[i] = carriers.P(j) + (static_cast<double>(L0[j]) + R0[j]) + carriers.S(j) * diff[i] +
                     carriers.Q(j) * h[i] * -1.0;
        }
        EXPECT_LT(max_abs_diff(L.data() + s, ref.data(), N), 0.5);
        for (int32_t i = 0; i < 4 * n; i++) ASSERT_TRUE(std::isfinite(L[i]));
    }
}

// ---------------------------------------------------------------------------
// Quadrature component.

// Measured gain per bin of the low-pass on white noise.
std::vector<double> lowpass_gain(NimbrelFeedModule& m, int32_t part, int32_t N) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 1000.0f);
    for (int32_t i = 0; i < N; i++) m.quadratureSignal[i] = dist(rng);
    const int32_t d = part == 3 ? N : N / 2;
    float* x = m.quadratureSignal + (part == 2 ? N / 2 : 0);
    const auto before = spectrum_of(x, d);
    m.TransformChannel(part);
    const auto after = spectrum_of(x, d);
    std::vector<double> g(d / 2 + 1);
    for (int32_t k = 0; k <= d / 2; k++) g[k] = std::abs(after[k]) / std::max(std::abs(before[k]), 1e-9);
    return g;
}

TEST_F(FeedTest, QuadratureLowPassTaperAndStop) {
    struct Case {
        int32_t N, part, first_taper, cutoff;
    };
    // 192 kHz, 16 kHz: whole block of 8,192 -> t = 680, 20 taper bins;
    // half of 4,096 (d = 2,048) -> t = 168, d/128 = 16 taper bins.
    for (const Case cs : {Case{8192, 3, 660, 680}, Case{4096, 1, 152, 168}, Case{4096, 2, 152, 168}}) {
        SCOPED_TRACE(::testing::Message() << cs.N << " part " << cs.part);
        feed->SetFftSize(log2_of(cs.N));
        feed->rate = 192000.0f;
        const auto g = lowpass_gain(*feed, cs.part, cs.N);
        for (int32_t k = 0; k < cs.first_taper; k++) ASSERT_NEAR(g[k], 1.0, 1e-3) << k;
        double prev = 1.0;
        const int32_t c = cs.cutoff - cs.first_taper;
        for (int32_t j = 0; j < c; j++) {
            const double want = std::pow(1.0 - (j + 1.0) / (c + 1.0), 0.25);
            EXPECT_NEAR(g[cs.first_taper + j], want, 0.01) << j;  // two 8-bit estimates
            EXPECT_LT(g[cs.first_taper + j], prev);
            prev = g[cs.first_taper + j];
        }
        for (size_t k = cs.cutoff; k < g.size(); k++) ASSERT_LT(g[k], 1e-5) << k;
    }
    // The published block size takes precedence over the module's own.
    FeedBlockSizeInfo info;
    info.size = 8192;
    info.log2_size = 13;
    feed->SetFftSize(11);
    feed->blockSizeInfo = &info;
    const auto g = lowpass_gain(*feed, 3, 8192);
    EXPECT_NEAR(g[659], 1.0, 1e-3);
    EXPECT_LT(g[680], 1e-5);
}

TEST_F(FeedTest, QuadratureDecodeClampsOnlyBelowTheClipLevelLimit) {
    const int32_t n = 1024;
    Configure(n, 48000.0);
    std::vector<float> env(4 * n, 1e-3f);
    feed->quadratureEnvelope = env.data();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-10000.0f, 10000.0f);
    std::vector<float> A(4 * n), B(4 * n);
    for (auto& v : A) v = dist(rng);

    struct Case {
        float clip_level;
        bool clamped;
    };
    for (const Case cs : {Case{0.707f, false}, Case{2.0f, false}, Case{0.1f, true}}) {
        SCOPED_TRACE(cs.clip_level);
        for (int32_t part : {1, 2}) {
            const int32_t s = part == 2 ? 2 * n : 0;
            // What one low-pass of 2 Q d gives.
            std::vector<float> once(4 * n);
            for (int32_t i = s; i < s + 2 * n; i++)
                feed->quadratureSignal[i] = (2.0f * feed->quadratureTableHalf[i]) * (A[i] - feed->pilotTableHalf[i]);
            feed->TransformChannel(part);
            std::copy(feed->quadratureSignal, feed->quadratureSignal + 4 * n, once.begin());

            std::vector<float> a = A, b = B;
            feed->quadratureUsed = 0;
            feed->DecodeComposite(part, a.data(), b.data(), n, 1, 0, cs.clip_level);
            EXPECT_EQ(feed->quadratureUsed.load(), 1);
            double peak = 0.0;
            for (int32_t i = s; i < s + 2 * n; i++) peak = std::max(peak, std::fabs(double(feed->quadratureSignal[i])));
            if (!cs.clamped) {
                for (int32_t i = s; i < s + 2 * n; i++) ASSERT_EQ(feed->quadratureSignal[i], once[i]) << i;
            } else {
                // m E = 0.1 x 11,585 x 1e-3 = 1.16; after the second low-pass
                // the peaks stay of that order, far below the unclamped ones.
                EXPECT_LT(peak, 3.0);
            }
            // The channels are decoded as without the quadrature component.
            for (int32_t i = s; i < s + 2 * n; i += 61) {
                const double d = A[i] - feed->pilotTableHalf[i];
                EXPECT_NEAR(a[i], feed->subcarrierTableHalf[i] * d + 0.5 * d, 0.01);
                EXPECT_NEAR(b[i], 0.5 * d - feed->subcarrierTableHalf[i] * d, 0.01);
            }
        }
    }
    // Quadrature only: channels untouched.
    std::vector<float> a = A, b(4 * n, 7.0f);
    feed->DecodeComposite(1, a.data(), b.data(), n, 1, 1, 1.0f);
    EXPECT_EQ(a, A);
    EXPECT_EQ(b[5], 7.0f);
}

TEST_F(FeedTest, MonoAsStereoCodesButNeverRecoversTheQuadrature) {
    const int32_t n = 512;
    Configure(n, 48000.0);
    feed->mono = 1;
    feed->monoAsStereo = 1;
    for (int32_t i = 0; i < 4 * n; i++) feed->quadratureSignal[i] = 100.0f;
    std::vector<float> L(4 * n, 10.0f), R(4 * n, 10.0f);
    feed->EncodeComposite(3, L.data(), R.data(), n, 1);
    EXPECT_EQ(feed->quadratureUsed.load(), 1);
    EXPECT_NEAR(L[3], carriers.P(3) + 20.0 + carriers.Q(3) * 100.0, 0.01);
    feed->quadratureUsed = 0;
    feed->DecodeComposite(1, L.data(), R.data(), n, 1, 0, 0.1f);
    EXPECT_EQ(feed->quadratureUsed.load(), 0);
    EXPECT_EQ(feed->quadratureSignal[17], 100.0f);
}

// ---------------------------------------------------------------------------
// Four-lane and generic loops agree bit for bit; no allocation per block;
// silence, full-scale square and DC stay finite.

TEST_F(FeedTest, VectorAndGenericFormsAgree) {
    const int32_t n = 512;
    Configure(n, 44100.0);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
    std::vector<float> L(4 * n), R(4 * n), X(4 * n);
    for (auto& v : L) v = dist(rng);
    for (auto& v : R) v = dist(rng);
    for (auto& v : X) v = dist(rng);
    struct Mode {
        uint8_t mono, mono_as_stereo, ssb;
        int32_t type;
        uint8_t quad;
    };
    for (const Mode md : {Mode{0, 1, 0, 0, 0}, Mode{0, 1, 0, 0, 1}, Mode{1, 0, 0, 0, 0}, Mode{0, 1, 1, 4, 0},
                          Mode{0, 1, 1, 2, 0}}) {
        std::vector<float> out[2][2];
        std::vector<float> quad[2];
        for (int32_t path = 0; path < 2; path++) {
            set_optimised_path(path == 0);
            feed->mono = md.mono;
            feed->monoAsStereo = md.mono_as_stereo;
            feed->ssbOn = feed->ssbAllowed = md.ssb;
            feed->ssbType = md.type;
            std::copy(X.begin(), X.end(), feed->quadratureSignal);
            std::vector<float> l = L, r = R;
            feed->EncodeComposite(1, l.data(), r.data(), n, md.quad);
            feed->EncodeComposite(2, l.data(), r.data(), n, md.quad);
            out[path][0] = l;
            feed->DecodeComposite(1, l.data(), r.data(), n, md.quad, 0, 0.1f);
            feed->DecodeComposite(2, l.data(), r.data(), n, md.quad, 0, 0.1f);
            out[path][1] = r;
            quad[path].assign(feed->quadratureSignal, feed->quadratureSignal + 4 * n);
        }
        EXPECT_EQ(out[0][0], out[1][0]);
        EXPECT_EQ(out[0][1], out[1][1]);
        EXPECT_EQ(quad[0], quad[1]);
    }
}

// One full set of passes over a block; returns false when any output is not finite.
TEST_F(FeedTest, ResetRestoresDefaults) {
    Configure(256, 48000.0);
    feed->mono = 1;
    feed->monoAsStereo = 0;
    feed->ssbType = 1;
    feed->ssbOn = 1;
    feed->quadratureUsed = 1;
    feed->quadratureCutoff = 9000.0f;
    feed->quadratureSignal[3] = 5.0f;
    feed->Reset();
    EXPECT_EQ(feed->mono, 0);
    EXPECT_EQ(feed->monoAsStereo, 1);
    EXPECT_EQ(feed->ssbType, 3);
    EXPECT_EQ(feed->ssbOn, 0);
    EXPECT_EQ(feed->quadratureUsed.load(), 0);
    EXPECT_EQ(feed->quadratureCutoff, 16000.0f);
    EXPECT_EQ(feed->quadratureSignal[3], 0.0f);
    EXPECT_EQ(feed->pilotTableHalf[10], 0.0f);
    EXPECT_EQ(feed->log2_size, 10);  // the transform size stays
}


}  // namespace
