#include "dsp/fft/real_fft.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft/real_fft_kernels.h"
#include "runtime/simd4.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace real_fft_test {

namespace {

struct SetupDeleter {
    void operator()(RealFftSetup* s) const { RealFftSetup::Destroy(s); }
};
using SetupPtr = std::unique_ptr<RealFftSetup, SetupDeleter>;

SetupPtr make_setup(int32_t n) { return SetupPtr(RealFftSetup::Create(n)); }

// 64-byte aligned float buffer with a guard zone after it that must stay untouched.
class Buffer {
public:
    explicit Buffer(int32_t n) : n_(n), data_(static_cast<size_t>(n) + kGuard + 16) {
        uintptr_t p = reinterpret_cast<uintptr_t>(data_.data());
        offset_ = static_cast<int32_t>(((64 - p % 64) % 64) / sizeof(float));
        for (int32_t i = 0; i < kGuard; ++i) get()[n_ + i] = kGuardValue;
    }
    float* get() { return data_.data() + offset_; }
    const float* get() const { return data_.data() + offset_; }
    float& operator[](int32_t i) { return get()[i]; }
    float operator[](int32_t i) const { return get()[i]; }
    bool guard_intact() const {
        for (int32_t i = 0; i < kGuard; ++i) {
            if (std::memcmp(&get()[n_ + i], &kGuardValue, sizeof(float)) != 0) return false;
        }
        return true;
    }
    std::vector<float> copy() const { return std::vector<float>(get(), get() + n_); }

private:
    static constexpr int32_t kGuard = 16;
    static constexpr float kGuardValue = 12345.678f;
    int32_t n_;
    std::vector<float> data_;
    int32_t offset_ = 0;
};

// Restores the program-wide path selection after a test.
class PathGuard {
public:
    explicit PathGuard(bool optimised) : saved_(optimised_path()) { set_optimised_path(optimised); }
    ~PathGuard() { set_optimised_path(saved_); }

private:
    bool saved_;
};

void fill_random(Buffer& b, int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int32_t i = 0; i < n; ++i) b[i] = dist(rng);
}

bool bit_equal(const float* a, const float* b, int32_t n) {
    return std::memcmp(a, b, sizeof(float) * static_cast<size_t>(n)) == 0;
}

std::vector<int32_t> powers_of_two() {
    std::vector<int32_t> v;
    for (int32_t n = 32; n <= 65536; n *= 2) v.push_back(n);
    return v;
}

// Sizes with factors 3 and 5 (N = 32 * 2^a * 3^b * 5^c), with odd and even
// factor counts and with and without the leading radix-2 pass.
const std::vector<int32_t> kMixedSizes = {96, 160, 288, 480, 800, 1920, 4800, 6144, 48000};

std::vector<int32_t> all_sizes() {
    std::vector<int32_t> v = powers_of_two();
    v.insert(v.end(), kMixedSizes.begin(), kMixedSizes.end());
    return v;
}

std::string size_name(const testing::TestParamInfo<int32_t>& info) { return "N" + std::to_string(info.param); }

// ---------------------------------------------------------------------------
// Set-up

TEST(RealFftSetupCreate, RejectsUnsupportedSizes) {
    // not positive, not a multiple of 32, N / 4 with a prime factor above 5
    for (int32_t n : {0, -32, 16, 48, 224, 32 * 11, 32 * 49, 100}) {
        RealFftSetup* s = RealFftSetup::Create(n);
        EXPECT_EQ(s, nullptr) << "N = " << n;
        RealFftSetup::Destroy(s);
    }
}

TEST(RealFftSetupCreate, FactorListsPreferFourAndPutTheTwoFirst) {
    struct Case {
        int32_t n;
        std::vector<int32_t> factors;
    };
    const Case cases[] = {
        {32, {2, 4}},                // n = 8: found as 4, 2
        {96, {2, 4, 3}},             // n = 24
        {160, {2, 4, 5}},            // n = 40
        {480, {2, 4, 3, 5}},         // n = 120
        {2048, {2, 4, 4, 4, 4}},     // n = 512
        {4096, {4, 4, 4, 4, 4}},     // n = 1,024
        {48000, {2, 4, 4, 3, 5, 5, 5}},  // n = 12,000
        {65536, {4, 4, 4, 4, 4, 4, 4}},
    };
    for (const Case& c : cases) {
        SetupPtr s = make_setup(c.n);
        ASSERT_NE(s, nullptr) << "N = " << c.n;
        EXPECT_EQ(s->length, c.n);
        EXPECT_EQ(s->ncvec, c.n / 8);
        EXPECT_EQ(s->kind, 0);
        EXPECT_EQ(s->factors[0], c.n / 4);
        ASSERT_EQ(s->factors[1], static_cast<int32_t>(c.factors.size())) << "N = " << c.n;
        for (size_t i = 0; i < c.factors.size(); ++i) {
            EXPECT_EQ(s->factors[2 + i], c.factors[i]) << "N = " << c.n << ", factor " << i;
        }
    }
}

TEST(RealFftSetupCreate, TwiddleBlockIsAlignedAndSplitAsDescribed) {
    for (int32_t n : {32, 96, 4096}) {
        SetupPtr s = make_setup(n);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s->twiddle_block) % 64, 0u);
        EXPECT_EQ(s->finalize_twiddles, s->twiddle_block);
        EXPECT_EQ(s->pass_twiddles, s->twiddle_block + 6 * s->ncvec);
        // The system pointer kept before the block lies at most 64 bytes below it.
        uintptr_t raw;
        std::memcpy(&raw, reinterpret_cast<const char*>(s->twiddle_block) - 8, sizeof raw);
        uintptr_t block = reinterpret_cast<uintptr_t>(s->twiddle_block);
        EXPECT_LT(raw, block);
        EXPECT_LE(block - raw, 64u);
        // Combination twiddle of sub-bin k = 5 (group 1, lane 1), row m = 2.
        if (n == 4096) {
            const double a = -2.0 * M_PI * 2 * 5 / n;
            EXPECT_NEAR(s->finalize_twiddles[24 + 8 + 1], std::cos(a), 1e-6);
            EXPECT_NEAR(s->finalize_twiddles[24 + 8 + 4 + 1], std::sin(a), 1e-6);
        }
    }
}

TEST(RealFftSetupCreate, DestroyAcceptsNull) { RealFftSetup::Destroy(nullptr); }

// ---------------------------------------------------------------------------
// Exact spectra of simple signals, on both paths

class RealFftBothPaths : public testing::TestWithParam<bool> {};

TEST_P(RealFftBothPaths, ImpulseGivesAFlatSpectrum) {
    PathGuard path(GetParam());
    for (int32_t n : {32, 96, 160, 1024, 2048, 480}) {
        SetupPtr s = make_setup(n);
        Buffer in(n), out(n), work(n);
        for (int32_t i = 0; i < n; ++i) in[i] = 0.0f;
        in[0] = 1.0f;
        RealFftSetup::Forward(s.get(), in.get(), out.get(), work.get());
        for (int32_t i = 0; i < n; ++i) {
            const float expected = (i < 2 || i % 2 == 0) ? 1.0f : 0.0f;
            ASSERT_NEAR(out[i], expected, 1e-6f) << "N = " << n << ", position " << i;
        }
        EXPECT_TRUE(out.guard_intact());
        EXPECT_TRUE(work.guard_intact());
    }
}

TEST_P(RealFftBothPaths, AlternatingSignGoesToNyquistOnly) {
    PathGuard path(GetParam());
    for (int32_t n : {32, 96, 160, 1024, 2048, 480}) {
        SetupPtr s = make_setup(n);
        Buffer in(n), out(n), work(n);
        for (int32_t i = 0; i < n; ++i) in[i] = (i % 2 == 0) ? 1.0f : -1.0f;
        RealFftSetup::Forward(s.get(), in.get(), out.get(), work.get());
        const float tol = 1e-6f * static_cast<float>(n);
        EXPECT_NEAR(out[1], static_cast<float>(n), tol) << "N = " << n;
        for (int32_t i = 0; i < n; ++i) {
            if (i != 1) {
                ASSERT_NEAR(out[i], 0.0f, tol) << "N = " << n << ", position " << i;
            }
        }
    }
}

TEST_P(RealFftBothPaths, SingleCosineAndSineLandInTheirBin) {
    PathGuard path(GetParam());
    for (int32_t n : {64, 96, 4096}) {
        SetupPtr s = make_setup(n);
        Buffer in(n), out(n), work(n);
        for (int32_t bin : {1, n / 8, n / 4, 3 * n / 8, n / 2 - 1, 7}) {
            for (int32_t i = 0; i < n; ++i) {
                const double ph = 2.0 * M_PI * bin * i / n;
                in[i] = static_cast<float>(std::cos(ph) + 0.5 * std::sin(ph));
            }
            RealFftSetup::Forward(s.get(), in.get(), out.get(), work.get());
            const float tol = 2e-5f * static_cast<float>(n);
            for (int32_t k = 1; k < n / 2; ++k) {
                const float re = k == bin ? n / 2.0f : 0.0f;
                const float im = k == bin ? -n / 4.0f : 0.0f;
                ASSERT_NEAR(out[2 * k], re, tol) << "N = " << n << ", bin " << bin << ", k " << k;
                ASSERT_NEAR(out[2 * k + 1], im, tol) << "N = " << n << ", bin " << bin << ", k " << k;
            }
            EXPECT_NEAR(out[0], 0.0f, tol);
            EXPECT_NEAR(out[1], 0.0f, tol);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RealFftBothPaths, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Vector" : "Generic");
                         });

// ---------------------------------------------------------------------------
// Per-size properties

class RealFftSizes : public testing::TestWithParam<int32_t> {};

// Inverse(Forward(x)) = N x on both paths.
TEST_P(RealFftSizes, InverseOfForwardIsNTimesTheInput) {
    const int32_t n = GetParam();
    SetupPtr s = make_setup(n);
    ASSERT_NE(s, nullptr);
    for (bool optimised : {true, false}) {
        PathGuard path(optimised);
        Buffer x(n), spectrum(n), back(n), work(n);
        fill_random(x, n, 17u + static_cast<uint32_t>(n));
        RealFftSetup::Forward(s.get(), x.get(), spectrum.get(), work.get());
        RealFftSetup::Inverse(s.get(), spectrum.get(), back.get(), work.get());
        double max_err = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            max_err = std::max(max_err, std::fabs(back[i] / static_cast<double>(n) - x[i]));
        }
        EXPECT_LT(max_err, 2e-6) << (optimised ? "vector" : "generic");
        EXPECT_TRUE(spectrum.guard_intact());
        EXPECT_TRUE(back.guard_intact());
        EXPECT_TRUE(work.guard_intact());
    }
}

// The four-lane form and the generic form do the same operations in the same
// order, so their results agree to the bit.
TEST_P(RealFftSizes, VectorAndGenericFormsAreBitIdentical) {
    const int32_t n = GetParam();
    SetupPtr s = make_setup(n);
    Buffer x(n), work(n), fv(n), fg(n), iv(n), ig(n);
    fill_random(x, n, 99u);
    {
        PathGuard path(true);
        RealFftSetup::Forward(s.get(), x.get(), fv.get(), work.get());
        RealFftSetup::Inverse(s.get(), x.get(), iv.get(), work.get());
    }
    {
        PathGuard path(false);
        RealFftSetup::Forward(s.get(), x.get(), fg.get(), work.get());
        RealFftSetup::Inverse(s.get(), x.get(), ig.get(), work.get());
    }
    EXPECT_TRUE(bit_equal(fv.get(), fg.get(), n));
    EXPECT_TRUE(bit_equal(iv.get(), ig.get(), n));
}

// The vector form runs two butterfly rows, two groups of a pass or two
// combination groups per eight-float vector where it can, and the leftover one
// alone; every position of every size must still match the generic form to the
// bit, in place as well, for signals of very different scales. In place, the
// vector form's inverse runs its first pass in place where the factor count
// would otherwise leave the result in the work area (N = 256, 4,096 and
// 65,536 among these sizes), and so does its forward with the last pass up to
// 1,024 points (N = 256), pairing the rows i and ido - i.
TEST_P(RealFftSizes, PairedVectorRowsMatchGenericInPlace) {
    const int32_t n = GetParam();
    SetupPtr s = make_setup(n);
    Buffer x(n), work(n), v(n), g(n);
    const float scales[3] = {1.0f, 3.0e4f, 1.0e-30f};
    for (uint32_t seed = 0; seed < 3; ++seed) {
        fill_random(x, n, 1000u + seed);
        for (int32_t i = 0; i < n; ++i) x[i] *= scales[seed];
        x[static_cast<int32_t>(seed * 7919u % static_cast<uint32_t>(n))] = -0.0f;
        for (bool forward : {true, false}) {
            for (bool optimised : {true, false}) {
                PathGuard path(optimised);
                Buffer& y = optimised ? v : g;
                std::memcpy(y.get(), x.get(), sizeof(float) * n);
                if (forward) {
                    RealFftSetup::Forward(s.get(), y.get(), y.get(), work.get());
                } else {
                    RealFftSetup::Inverse(s.get(), y.get(), y.get(), work.get());
                }
            }
            EXPECT_TRUE(bit_equal(v.get(), g.get(), n)) << (forward ? "forward" : "inverse") << " seed " << seed;
        }
    }
    EXPECT_TRUE(v.guard_intact());
    EXPECT_TRUE(work.guard_intact());
}

// The four-lane vector form alone, without any of the eight-float steps the
// vector form takes where a pass has eight independent lanes (those run only
// for Simd4Native itself).
struct FourLaneOnly : Simd4Native {};

// Eight floats per step where the layout allows, four-lane vectors only, and
// lane by lane: one result to the bit, for every size, both directions, out
// of place and in place (where the fused and in-place passes run), and for
// signals of very different scales. At 4,096, 16,384 and 65,536 points the
// eight-lane form runs its passes on buffers with every vector one place on
// and the last at the start; the guard zones after the buffers catch a
// vector written past the end instead of wrapped round.
TEST_P(RealFftSizes, EightLaneFourLaneAndGenericFormsAreBitIdentical) {
    const int32_t n = GetParam();
    SetupPtr s = make_setup(n);
    Buffer x(n), work(n), eight(n), four(n), generic(n);
    const float scales[2] = {1.0f, 1.0e-30f};
    for (uint32_t seed = 0; seed < 2; ++seed) {
        fill_random(x, n, 300u + seed);
        for (int32_t i = 0; i < n; ++i) x[i] *= scales[seed];
        x[static_cast<int32_t>((seed * 104729u + 3u) % static_cast<uint32_t>(n))] = -0.0f;
        for (bool forward : {true, false}) {
            for (bool in_place : {false, true}) {
                auto run = [&](auto form, Buffer& y) {
                    using O = decltype(form);
                    const float* src = x.get();
                    if (in_place) {
                        std::memcpy(y.get(), x.get(), sizeof(float) * n);
                        src = y.get();
                    }
                    if (forward) {
                        real_fft_kernels::forward<O>(s.get(), src, y.get(), work.get());
                    } else {
                        real_fft_kernels::inverse<O>(s.get(), src, y.get(), work.get());
                    }
                };
                run(Simd4Native{}, eight);
                run(FourLaneOnly{}, four);
                run(Simd4Generic{}, generic);
                const std::string what = std::string(forward ? "forward" : "inverse") +
                                         (in_place ? " in place" : "") + ", seed " + std::to_string(seed);
                EXPECT_TRUE(bit_equal(eight.get(), four.get(), n)) << "eight-lane vs four-lane, " << what;
                EXPECT_TRUE(bit_equal(four.get(), generic.get(), n)) << "four-lane vs generic, " << what;
            }
        }
    }
    EXPECT_TRUE(eight.guard_intact());
    EXPECT_TRUE(four.guard_intact());
    EXPECT_TRUE(work.guard_intact());
}

// The vector form picks its buffer layout by the buffers' alignment (32-byte
// boundaries or 16 bytes past one); every combination of the two for the
// output and the work area, in place and out of place, gives the bits of
// 64-byte aligned buffers.
TEST(RealFftAlignment, SixteenByteOffsetsGiveTheSameBits) {
    PathGuard path(true);
    for (int32_t n : {1024, 4096, 16384}) {
        SetupPtr s = make_setup(n);
        Buffer x(n), work(n), ref_f(n), ref_i(n);
        fill_random(x, n, 77u);
        RealFftSetup::Forward(s.get(), x.get(), ref_f.get(), work.get());
        RealFftSetup::Inverse(s.get(), x.get(), ref_i.get(), work.get());
        for (int32_t out_shift : {0, 4}) {
            for (int32_t work_shift : {0, 4}) {
                Buffer y(n + 4), w(n + 4);
                float* out = y.get() + out_shift;
                float* wk = w.get() + work_shift;
                const std::string what = "N = " + std::to_string(n) + ", output +" + std::to_string(out_shift) +
                                         ", work +" + std::to_string(work_shift);
                RealFftSetup::Forward(s.get(), x.get(), out, wk);
                EXPECT_TRUE(bit_equal(out, ref_f.get(), n)) << "forward, " << what;
                RealFftSetup::Inverse(s.get(), x.get(), out, wk);
                EXPECT_TRUE(bit_equal(out, ref_i.get(), n)) << "inverse, " << what;
                std::memcpy(out, x.get(), sizeof(float) * n);
                RealFftSetup::Forward(s.get(), out, out, wk);
                EXPECT_TRUE(bit_equal(out, ref_f.get(), n)) << "forward in place, " << what;
                std::memcpy(out, x.get(), sizeof(float) * n);
                RealFftSetup::Inverse(s.get(), out, out, wk);
                EXPECT_TRUE(bit_equal(out, ref_i.get(), n)) << "inverse in place, " << what;
                EXPECT_TRUE(y.guard_intact()) << what;
                EXPECT_TRUE(w.guard_intact()) << what;
            }
        }
    }
}

// In place equals out of place, and a null work area equals a given one, for
// both directions (both parities of the factor count are among the sizes).
TEST_P(RealFftSizes, InPlaceAndNullWorkGiveTheSameResult) {
    const int32_t n = GetParam();
    SetupPtr s = make_setup(n);
    Buffer x(n), work(n), ref_f(n), ref_i(n), y(n);
    fill_random(x, n, 5u);
    RealFftSetup::Forward(s.get(), x.get(), ref_f.get(), work.get());
    RealFftSetup::Inverse(s.get(), x.get(), ref_i.get(), work.get());
    const std::vector<float> x_before = x.copy();

    std::memcpy(y.get(), x.get(), sizeof(float) * n);
    RealFftSetup::Forward(s.get(), y.get(), y.get(), work.get());
    EXPECT_TRUE(bit_equal(y.get(), ref_f.get(), n)) << "forward in place";
    std::memcpy(y.get(), x.get(), sizeof(float) * n);
    RealFftSetup::Inverse(s.get(), y.get(), y.get(), work.get());
    EXPECT_TRUE(bit_equal(y.get(), ref_i.get(), n)) << "inverse in place";

    RealFftSetup::Forward(s.get(), x.get(), y.get(), nullptr);
    EXPECT_TRUE(bit_equal(y.get(), ref_f.get(), n)) << "forward, null work";
    RealFftSetup::Inverse(s.get(), x.get(), y.get(), nullptr);
    EXPECT_TRUE(bit_equal(y.get(), ref_i.get(), n)) << "inverse, null work";
    std::memcpy(y.get(), x.get(), sizeof(float) * n);
    RealFftSetup::Forward(s.get(), y.get(), y.get(), nullptr);
    EXPECT_TRUE(bit_equal(y.get(), ref_f.get(), n)) << "forward in place, null work";

    EXPECT_EQ(x.copy(), x_before) << "the input of an out-of-place transform is left alone";
    EXPECT_TRUE(y.guard_intact());
}

// Forward against FFTW's r2c transform, mapped to the packed layout; inverse
// against FFTW's c2r transform of the same spectrum. Errors are measured
// against the RMS of the reference.
TEST_P(RealFftSizes, MatchesFftw) {
    const int32_t n = GetParam();
    SetupPtr s = make_setup(n);
    float* fin = fftwf_alloc_real(n);
    fftwf_complex* fft_spectrum = fftwf_alloc_complex(n / 2 + 1);
    float* fout = fftwf_alloc_real(n);
    fftwf_plan r2c = fftwf_plan_dft_r2c_1d(n, fin, fft_spectrum, FFTW_ESTIMATE);
    fftwf_plan c2r = fftwf_plan_dft_c2r_1d(n, fft_spectrum, fout, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    ASSERT_NE(r2c, nullptr);
    ASSERT_NE(c2r, nullptr);

    for (uint32_t seed : {1u, 2u}) {
        Buffer x(n), spectrum(n), back(n), work(n);
        fill_random(x, n, seed * 7919u + static_cast<uint32_t>(n));
        std::memcpy(fin, x.get(), sizeof(float) * n);
        fftwf_execute(r2c);
        RealFftSetup::Forward(s.get(), x.get(), spectrum.get(), work.get());

        std::vector<float> ref(n);
        ref[0] = fft_spectrum[0][0];
        ref[1] = fft_spectrum[n / 2][0];
        for (int32_t k = 1; k < n / 2; ++k) {
            ref[2 * k] = fft_spectrum[k][0];
            ref[2 * k + 1] = fft_spectrum[k][1];
        }
        double sum_sq = 0.0, max_err = 0.0, err_sq = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            sum_sq += static_cast<double>(ref[i]) * ref[i];
            const double e = std::fabs(static_cast<double>(spectrum[i]) - ref[i]);
            max_err = std::max(max_err, e);
            err_sq += e * e;
        }
        const double rms = std::sqrt(sum_sq / n);
        EXPECT_LT(max_err / rms, 3e-6) << "forward, seed " << seed;
        EXPECT_LT(std::sqrt(err_sq / n) / rms, 1e-6) << "forward, seed " << seed;

        // Inverse of the same spectrum (FFTW's own, in our layout).
        for (int32_t i = 0; i < n; ++i) spectrum[i] = ref[i];
        fft_spectrum[0][1] = 0.0f;
        fft_spectrum[n / 2][1] = 0.0f;
        fftwf_execute(c2r);
        RealFftSetup::Inverse(s.get(), spectrum.get(), back.get(), work.get());
        sum_sq = max_err = err_sq = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            sum_sq += static_cast<double>(fout[i]) * fout[i];
            const double e = std::fabs(static_cast<double>(back[i]) - fout[i]);
            max_err = std::max(max_err, e);
            err_sq += e * e;
        }
        const double rms_out = std::sqrt(sum_sq / n);
        EXPECT_LT(max_err / rms_out, 3e-6) << "inverse, seed " << seed;
        EXPECT_LT(std::sqrt(err_sq / n) / rms_out, 1e-6) << "inverse, seed " << seed;
    }
    fftwf_destroy_plan(r2c);
    fftwf_destroy_plan(c2r);
    fftwf_free(fin);
    fftwf_free(fft_spectrum);
    fftwf_free(fout);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealFftSizes, testing::ValuesIn(all_sizes()), size_name);

}  // namespace

}  // namespace real_fft_test
