// Stereo image module and its envelope core.
//
// Width checks measure the side/mid energy ratio of the output in double and
// compare it with the ratio the settings ask for, worked out in double from
// the panning or phase of the test signal. Spectra are taken with FFTW.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "modules/stereo/stereo_image.h"
#include "modules/stereo/stereo_image_core.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/test_support.h"
#include "support/stereo_image_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stereo_image_test {

namespace {

constexpr int32_t kStride = kStereoImageChannelStride;
constexpr double kPiD = 3.14159265358979323846;

struct alignas(64) Channels {
    float x[2 * kStride + 64];
    float* left() { return x; }
    float* right() { return x + kStride; }
};

std::unique_ptr<Channels> new_channels() {
    auto c = std::make_unique<Channels>();
    std::memset(c->x, 0, sizeof c->x);
    return c;
}

StereoMatrixSettings record(int32_t mode) {
    StereoMatrixSettings s;
    s.mode = mode;
    s.UpdateMatrix();
    s.active = 1;
    return s;
}

// A block of 2^order samples at `rate` without overlap, with the scratch
// pool it borrows from.
struct Framing {
    BlockSpec spec;
    ScratchPool* pool;
};

Framing format_for(int32_t order, float rate, ScratchPool* pool) {
    Framing f;
    f.spec.rate = rate;
    f.spec.log2_size = order;
    f.spec.length = 1 << order;
    f.spec.channels = 2;
    f.pool = pool;
    return f;
}

// The record with the envelope limit of an output path (mode 1) or the
// plain one (mode 0).
StereoImageParams image_params(const StereoMatrixSettings& st, int32_t mode) {
    StereoImageParams params;
    params.matrix = st;
    params.envelope = mode ? StereoImageEnvelope::kWide : StereoImageEnvelope::kAlways;
    return params;
}

// One block as a stage runs it: prepared for the framing, handed the record,
// processed in place; `toggle` is the chain's channel order byte.
void process(StereoImage& module, const StereoMatrixSettings& st, const Framing& f, float* x, uint8_t* toggle,
             int32_t mode) {
    const ModuleServices services{.pool = f.pool};
    if (!module.PrepareFor(f.spec, services)) return;
    module.SetParams(image_params(st, mode));
    StereoBlock block(x, 2, f.spec.length, *toggle, &services);
    module.Process(block);
    *toggle = block.order();
}

// Prepared for 2^order points at `rate` with the record, for the spectral
// step alone.
void prepare_fft(StereoImage& module, const StereoMatrixSettings& st, int32_t order, float rate) {
    ASSERT_TRUE(module.PrepareFor(format_for(order, rate, nullptr).spec, ModuleServices{}));
    module.SetParams(image_params(st, 0));
}

// 10 log10 of side energy over mid energy of n samples.
double side_mid_db(const float* l, const float* r, int32_t n) {
    double side = 0.0, mid = 0.0;
    for (int32_t i = 0; i < n; i++) {
        const double m = 0.5 * (double(l[i]) + r[i]);
        const double s = 0.5 * (double(l[i]) - r[i]);
        side += s * s;
        mid += m * m;
    }
    return 10.0 * std::log10((side + 1e-300) / (mid + 1e-300));
}

// Complex spectrum (bins 0 .. n/2) of n samples, by FFTW.
std::vector<std::complex<double>> spectrum_of(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<std::complex<double>> result(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) result[k] = {out[k][0], out[k][1]};
    return result;
}

// Band-limited noise pair with the same magnitudes in both channels and a
// constant phase difference `phi` in every bin (bins first .. last), made by
// FFTW's inverse transform. Peak near 0.5.
void phase_pair(float* l, float* r, int32_t n, double phi, int32_t first, int32_t last,
                uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<fftwf_complex> sl(n / 2 + 1), sr(n / 2 + 1);
    std::memset(sl.data(), 0, sizeof(fftwf_complex) * sl.size());
    std::memset(sr.data(), 0, sizeof(fftwf_complex) * sr.size());
    for (int32_t k = first; k <= last; k++) {
        const std::complex<double> z(g(gen), g(gen));
        const std::complex<double> w = z * std::polar(1.0, phi);
        sl[k][0] = float(z.real());
        sl[k][1] = float(z.imag());
        sr[k][0] = float(w.real());
        sr[k][1] = float(w.imag());
    }
    std::vector<float> out(n);
    for (int ch = 0; ch < 2; ch++) {
        fftwf_plan plan =
            fftwf_plan_dft_c2r_1d(n, ch == 0 ? sl.data() : sr.data(), out.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        float* dst = ch == 0 ? l : r;
        for (int32_t i = 0; i < n; i++) dst[i] = out[i] * 0.02f / std::sqrt(float(last - first + 1));
    }
}

// Noise of about `scale` rms without DC and Nyquist content (the module
// carries the Nyquist value through untouched, the core drops each frame's):
// bins 1 .. 7n/16, by FFTW's inverse transform.
void band_noise(float* x, int32_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    const int32_t last = 7 * n / 16;
    std::vector<fftwf_complex> spec(n / 2 + 1);
    std::memset(spec.data(), 0, sizeof(fftwf_complex) * spec.size());
    for (int32_t k = 1; k <= last; k++) {
        spec[k][0] = float(g(gen));
        spec[k][1] = float(g(gen));
    }
    std::vector<float> out(n);
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, spec.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const float norm = scale / std::sqrt(2.0f * float(last));
    for (int32_t i = 0; i < n; i++) x[i] = out[i] * norm;
}

void noise(float* x, int32_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int32_t i = 0; i < n; i++) x[i] = scale * g(gen);
}

class StereoImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    void SetUp() override {
        pool = create_scratch_pool();
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override { destroy_scratch_pool(pool); }

    ScratchPool* pool = nullptr;
    kvtest::ScopedWorkDir workdir;  // the assertion handler writes its log here
};

// ---------------------------------------------------------------------------
// Envelope core

// A packed two-channel spectrum of `bins` bins, each bin (v, 0) in channel 0
// and (w, 0) in channel 1.
struct Spectrum {
    std::vector<float> x = std::vector<float>(2 * kStride, 0.0f);
    void set(int32_t k, float v0, float v1) {
        x[2 * k] = v0;
        x[kStride + 2 * k] = v1;
    }
    float mag(int32_t ch, int32_t k) const {
        return std::hypot(x[ch * kStride + 2 * k], x[ch * kStride + 2 * k + 1]);
    }
};

TEST_F(StereoImageTest, EnvelopeLimitsWetBinsToTheDryEnvelope) {
    auto core = std::unique_ptr<StereoImageCore>(new StereoImageCore());
    const int32_t bins = core->half;
    ASSERT_EQ(bins, 128);

    // Equal frames: every gain is 1, also with a rugged spectrum.
    Spectrum dry, wet;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int32_t k = 0; k < bins; k++) dry.set(k, u(gen), u(gen));
    wet = dry;
    core->MeasureEnvelope(dry.x.data(), wet.x.data(), 0);
    EXPECT_EQ(wet.x, dry.x);

    // Twice as loud in every bin of a flat spectrum: 0.5 from bin 3 on, bins
    // 0 .. 2 pass.
    Spectrum flat, loud;
    for (int32_t k = 0; k < bins; k++) {
        flat.set(k, 1.0f, 1.0f);
        loud.set(k, 2.0f, 2.0f);
    }
    core->MeasureEnvelope(flat.x.data(), loud.x.data(), 0);
    for (int32_t k = 0; k < bins; k++) {
        const float expected = k < 3 ? 2.0f : 1.0f;
        EXPECT_NEAR(loud.mag(0, k), expected, 1e-5f) << k;
        EXPECT_NEAR(loud.mag(1, k), expected, 1e-5f) << k;
    }

    // Wide envelope: one loud bin lifts its neighbours to its level, then
    // 0.75 per bin; the limit sits 1.2 above.
    Spectrum peak, wide;
    for (int32_t k = 0; k < bins; k++) peak.set(k, k == 40 ? 1.0f : 0.0f, 0.0f);
    for (int32_t k = 0; k < bins; k++) wide.set(k, 10.0f, 0.0f);
    core->wide_envelope = 1;
    core->MeasureEnvelope(peak.x.data(), wide.x.data(), 1);
    core->wide_envelope = 0;
    const double expected_env[] = {0.75 * 0.75, 0.75, 1.0, 1.0, 1.0, 0.75, 0.75 * 0.75};
    for (int32_t i = 0; i < 7; i++) {
        EXPECT_NEAR(core->envelope[37 + i], expected_env[i], 1e-6) << 37 + i;
        EXPECT_NEAR(wide.mag(0, 37 + i), 1.2 * expected_env[i], 1e-5) << 37 + i;
    }
}

TEST_F(StereoImageTest, EnvelopeChannelModes) {
    auto core = std::unique_ptr<StereoImageCore>(new StereoImageCore());
    Spectrum one, both, wet;
    for (int32_t k = 0; k < core->half; k++) {
        one.set(k, 0.5f + 0.01f * k, 0.0f);
        both.set(k, 0.5f + 0.01f * k, 0.5f + 0.01f * k);
    }
    std::vector<float> env_even(core->half), env_odd(core->half);
    auto measure = [&](const Spectrum& dry, int32_t mode, std::vector<float>& env) {
        wet = dry;
        core->MeasureEnvelope(dry.x.data(), wet.x.data(), mode);
        env.assign(core->envelope, core->envelope + core->half);
    };
    measure(one, 0, env_even);
    measure(one, 1, env_odd);
    EXPECT_EQ(env_even, env_odd);
    measure(both, 0, env_even);
    measure(both, 1, env_odd);
    for (int32_t k = 3; k < core->half; k++) {
        EXPECT_NEAR(env_even[k] / env_odd[k], std::sqrt(2.0), 1e-5) << k;
    }
}

TEST_F(StereoImageTest, CoreFramingWithLimitOffRebuildsTheWetBlock) {
    auto core = std::unique_ptr<StereoImageCore>(new StereoImageCore());
    core->envelope_limit_on = 0;
    for (int32_t order : {7, 8, 10, 12}) {
        const int32_t n = 1 << order;
        auto wet = new_channels();
        auto dry = new_channels();
        // Below the frame Nyquist, so that dropping it changes nothing.
        for (int32_t i = 0; i < n; i++) {
            wet->left()[i] = 0.5f * std::sin(0.05f * i) + 0.2f * std::cos(0.4f * i + 0.3f);
            wet->right()[i] = 0.3f * std::sin(0.21f * i + 1.0f);
        }
        std::vector<float> before(wet->x, wet->x + 2 * kStride);
        std::vector<float> expected = before;
        if (order == 8) {
            // One frame, no window: the output is the block without its Nyquist
            // component (1/N) sum x[i] (-1)^i, worked out in double.
            for (int32_t ch = 0; ch < 2; ch++) {
                double nyquist = 0.0;
                for (int32_t i = 0; i < n; i++) nyquist += (i & 1 ? -1.0 : 1.0) * before[ch * kStride + i];
                nyquist /= n;
                for (int32_t i = 0; i < n; i++) {
                    expected[ch * kStride + i] = float(before[ch * kStride + i] - (i & 1 ? -nyquist : nyquist));
                }
                // The first and the last sample are the wet ones.
                expected[ch * kStride] = before[ch * kStride];
                expected[ch * kStride + n - 1] = before[ch * kStride + n - 1];
            }
        }
        core->Process(nullptr, pool, wet->x, dry->x, order, 0, 0, 0);
        // Longer blocks: the outer halves of the first and last frame are not
        // windowed, so their Nyquist share is large; the frames in between
        // (sine windows on both sides) give the block back.
        const int32_t from = order > 8 ? 256 : 0;
        for (int32_t ch = 0; ch < 2; ch++) {
            for (int32_t i = from; i < n - from; i++) {
                ASSERT_NEAR(wet->x[ch * kStride + i], expected[ch * kStride + i], 5e-5f)
                    << "order " << order << " ch " << ch << " i " << i;
            }
        }
        if (order < 8) {
            EXPECT_EQ(std::vector<float>(wet->x, wet->x + 2 * kStride), before);
        }
    }
}

TEST_F(StereoImageTest, CoreCrossFadesTheBlockEndsBackToWet) {
    const int32_t order = 11;
    const int32_t n = 1 << order;
    auto dry = new_channels();
    auto wet = new_channels();
    noise(dry->left(), n, 1, 0.1f);
    noise(dry->right(), n, 2, 0.1f);
    for (int32_t ch = 0; ch < 2; ch++) {
        for (int32_t i = 0; i < n; i++) wet->x[ch * kStride + i] = 3.0f * dry->x[ch * kStride + i];
    }
    auto run = [&](int32_t lead, int32_t trail) {
        auto out = new_channels();
        std::memcpy(out->x, wet->x, sizeof out->x);
        auto core = std::unique_ptr<StereoImageCore>(new StereoImageCore());
        core->Process(nullptr, pool, out->x, dry->x, order, lead, trail, 0);
        return out;
    };
    auto hard = run(0, 0);
    auto soft = run(640, 1280);  // fades of 64 and 128 samples
    for (int32_t ch = 0; ch < 2; ch++) {
        const float* w = wet->x + ch * kStride;
        const float* a = hard->x + ch * kStride;
        const float* b = soft->x + ch * kStride;
        EXPECT_EQ(a[0], w[0]);
        EXPECT_EQ(a[n - 1], w[n - 1]);
        EXPECT_EQ(b[0], w[0]);
        EXPECT_EQ(b[n - 1], w[n - 1]);
        for (int32_t k = 1; k < 64; k++) {
            const float t = k * static_cast<float>(1.0 / 64);
            EXPECT_NEAR(b[k], a[k] * t + w[k] * (1.0f - t), 1e-6f) << k;
        }
        for (int32_t k = 1; k < 128; k++) {
            const float t = k * static_cast<float>(1.0 / 128);
            EXPECT_NEAR(b[n - 1 - k], a[n - 1 - k] * t + w[n - 1 - k] * (1.0f - t), 1e-6f) << k;
        }
        for (int32_t k = 64; k < n - 128; k++) ASSERT_EQ(b[k], a[k]) << k;
    }
    // The limited middle is well below the 3x wet level.
    EXPECT_LT(side_mid_db(hard->left(), dry->left(), n), 0.0);  // (L3 - L) vs (L3 + L)
    EXPECT_EQ(StereoImageCore::FadeLength(9), 1);
    EXPECT_EQ(StereoImageCore::FadeLength(19), 1);
    EXPECT_EQ(StereoImageCore::FadeLength(20), 2);
    EXPECT_EQ(StereoImageCore::FadeLength(100000), 128);
}

TEST_F(StereoImageTest, CoreFourLaneAndGenericPathsAgree) {
    const int32_t order = 12;
    const int32_t n = 1 << order;
    auto dry = new_channels();
    noise(dry->left(), n, 5, 0.2f);
    noise(dry->right(), n, 6, 0.2f);
    std::vector<float> results[2];
    for (int path = 0; path < 2; path++) {
        set_optimised_path(path == 0);
        auto wet = new_channels();
        for (int32_t i = 0; i < n; i++) {
            wet->left()[i] = dry->left()[i] * 1.7f + dry->right()[i] * 0.4f;
            wet->right()[i] = dry->right()[i] * 1.5f;
        }
        auto core = std::unique_ptr<StereoImageCore>(new StereoImageCore());
        core->wide_envelope = 1;
        core->Process(nullptr, pool, wet->x, dry->x, order, 300, 300, 1);
        results[path].assign(wet->x, wet->x + 2 * kStride);
    }
    set_optimised_path(true);
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(StereoImageTest, EmptyPoolLeavesTheBlockUnchanged) {
    StereoMatrixSettings st = record(1);  // mono: would change the block
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    const int32_t order = 11, n = 1 << order;
    auto ch = new_channels();
    band_noise(ch->left(), n, 7, 0.2f);
    band_noise(ch->right(), n, 8, 0.2f);
    const std::vector<float> before(ch->x, ch->x + 2 * kStride);
    Framing fmt = format_for(order, 44100.0f, pool);
    uint8_t toggle = 0;

    // Every set in use: nothing to work with.
    std::vector<float*> held;
    for (float* s = claim_ss(pool); s != nullptr; s = claim_ss(pool)) held.push_back(s);
    const int32_t errors = last_error().count;
    process(*module, st, fmt, ch->x, &toggle, 0);
    EXPECT_EQ(std::vector<float>(ch->x, ch->x + 2 * kStride), before);
    EXPECT_GT(last_error().count, errors);

    // One set left: the dry copy fits, the core's three do not; the block is
    // the wet block then (mono) and no set stays claimed.
    release_ss(pool, held.back());
    held.pop_back();
    process(*module, st, fmt, ch->x, &toggle, 0);
    EXPECT_LT(side_mid_db(ch->left(), ch->right(), n), -100.0);
    float* again = claim_ss(pool);
    EXPECT_NE(again, nullptr);
    release_ss(pool, again);
    for (float* s : held) release_ss(pool, s);
}

// ---------------------------------------------------------------------------
// Stereo image

TEST_F(StereoImageTest, DefaultStereoRecordIsTransparentAndTheWideSwitchIsCleared) {
    for (int32_t mode : {0, 1}) {
        StereoMatrixSettings st = record(0);
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        ASSERT_TRUE(module->ok());
        const int32_t order = 12, n = 1 << order;
        auto ch = new_channels();
        band_noise(ch->left(), n, 11, 0.2f);
        band_noise(ch->right(), n, 12, 0.2f);
        const std::vector<float> before(ch->x, ch->x + 2 * kStride);
        uint8_t toggle = 1;
        process(*module, st, format_for(order, 48000.0f, pool), ch->x, &toggle, mode);
        EXPECT_EQ(toggle, 1);
        EXPECT_EQ(inside(module).core->wide_envelope, 0);
        // What changes is the core's short-frame Nyquist and rounding: far
        // below the signal.
        for (int32_t c = 0; c < 2; c++) {
            double error = 0.0, signal = 0.0;
            for (int32_t i = 0; i < n; i++) {
                const double d = double(ch->x[c * kStride + i]) - before[c * kStride + i];
                error += d * d;
                signal += double(before[c * kStride + i]) * before[c * kStride + i];
            }
            EXPECT_LT(10.0 * std::log10(error / signal), -50.0) << "channel " << c << " mode " << mode;
        }
    }
}

// Side/mid ratio of a panned source (L = x, R = g x) after each setting,
// against the ratio the setting asks for.
TEST_F(StereoImageTest, SideMidRatioFollowsTheSeparationAndLevelSettings) {
    const double g = 0.5;  // right at -6 dB: relative level difference d = 1/3
    const double d = (1.0 - g) / (1.0 + g);
    auto db = [](double ratio) { return 20.0 * std::log10(ratio); };
    // The louder channel gets (1 + e)/2 of the sum, the quieter (1 - e)/2, so
    // the output's S/M is e^2.
    auto separation_target = [&](double s) {
        double e = std::min(d * s, 1.0);
        if (s > 1.0) e = e * (2.0 + (d - 1.0) / s - e);
        return db(e);
    };
    struct Case {
        const char* what;
        float separation;
        float level_mode;
        float phase_shift;
        double expected_db;
    };
    const Case cases[] = {
        {"unchanged", 1.0f, 0.0f, 0.0f, db(d)},
        {"separation 0.5", 0.5f, 0.0f, 0.0f, separation_target(0.5)},
        {"separation 0.25", 0.25f, 0.0f, 0.0f, separation_target(0.25)},
        {"separation 1.5", 1.5f, 0.0f, 0.0f, separation_target(1.5)},
        {"separation 2", 2.0f, 0.0f, 0.0f, separation_target(2.0)},
        // level mode -0.5: the louder moves half way to the quieter.
        {"level -0.5", 1.0f, -0.5f, 0.0f, db((0.75 - 0.5) / (0.75 + 0.5))},
        // level mode +1: the common part goes, the quieter channel is silent.
        {"level +1", 1.0f, 1.0f, 0.0f, 0.0},
        // phase shift 1 inverts the right channel: side and mid swap.
        {"phase shift 1", 1.0f, 0.0f, 1.0f, -db(d)},
    };
    const int32_t order = 12, n = 1 << order;
    for (bool with_core : {false, true}) {
        for (const Case& c : cases) {
            StereoMatrixSettings st = record(0);
            st.separation_multiplier = c.separation;
            st.level_mode = c.level_mode;
            st.phase_shift = c.phase_shift;
            auto module = std::unique_ptr<StereoImage>(new StereoImage());
            auto ch = new_channels();
            band_noise(ch->left(), n, 21, 0.25f);
            for (int32_t i = 0; i < n; i++) ch->right()[i] = float(g) * ch->left()[i];
            uint8_t toggle = 0;
            if (with_core) {
                process(*module, st, format_for(order, 44100.0f, pool), ch->x, &toggle, 0);
            } else {
                prepare_fft(*module, st, order, 44100.0f);
                module->ProcessFft(ch->x, &toggle);
            }
            EXPECT_NEAR(side_mid_db(ch->left(), ch->right(), n), c.expected_db, 0.05)
                << c.what << (with_core ? " (with core)" : "");
        }
    }
    // Separation 0 is mono.
    StereoMatrixSettings st = record(0);
    st.separation_multiplier = 0.0f;
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    auto ch = new_channels();
    band_noise(ch->left(), n, 21, 0.25f);
    for (int32_t i = 0; i < n; i++) ch->right()[i] = float(g) * ch->left()[i];
    uint8_t toggle = 0;
    process(*module, st, format_for(order, 44100.0f, pool), ch->x, &toggle, 0);
    EXPECT_LT(side_mid_db(ch->left(), ch->right(), n), -90.0);
}

// Equal magnitudes with a constant phase difference phi: the phase step moves
// each channel towards the mid phase with keep weight y = phase multiplier, so
// each channel ends at angle psi from the mid with
// tan(psi) = y sin(phi/2) / (y cos(phi/2) + 1 - y), and S/M = tan^2(psi).
TEST_F(StereoImageTest, SideMidRatioFollowsThePhaseMultiplier) {
    const int32_t order = 12, n = 1 << order;
    const double phi = 60.0 * kPiD / 180.0;
    auto target_db = [&](double y) {
        const double psi = std::atan2(y * std::sin(phi / 2), y * std::cos(phi / 2) + 1.0 - y);
        return 20.0 * std::log10(std::tan(psi));
    };
    for (float multiplier : {0.25f, 0.5f, 0.8f, 1.0f, 1.3f, 1.6f}) {
        StereoMatrixSettings st = record(0);
        st.phase_multiplier = multiplier;
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        auto ch = new_channels();
        // From bin 16 on: the bass bins take less widening by design.
        phase_pair(ch->left(), ch->right(), n, phi, 16, n / 2 - 16, 31);
        EXPECT_NEAR(side_mid_db(ch->left(), ch->right(), n), target_db(1.0), 0.01);
        uint8_t toggle = 0;
        process(*module, st, format_for(order, 44100.0f, pool), ch->x, &toggle, 0);
        EXPECT_NEAR(side_mid_db(ch->left(), ch->right(), n), target_db(multiplier), 0.1)
            << "phase multiplier " << multiplier;
    }
}

TEST_F(StereoImageTest, MonoInputStaysMono) {
    struct Case {
        const char* what;
        int32_t mode;
        float separation, phase, level;
        uint8_t enabled, bass_mono, channel_max;
    };
    const Case cases[] = {
        {"wide separation", 0, 2.0f, 1.0f, 0.0f, 0, 0, 0},
        {"wide phase", 0, 1.0f, 1.8f, 0.0f, 0, 0, 0},
        {"level -1", 0, 1.0f, 1.0f, -1.0f, 0, 0, 0},
        {"level +0.5", 0, 1.0f, 1.0f, 0.5f, 0, 0, 0},
        {"multipath", 2, 1.0f, 1.0f, 0.0f, 1, 1, 0},
        {"streaming", 3, 0.5f, 0.5f, 0.0f, 1, 1, 1},
    };
    const int32_t order = 11, n = 1 << order;
    for (const Case& c : cases) {
        StereoMatrixSettings st = record(c.mode);
        if (c.mode == 0) {
            st.separation_multiplier = c.separation;
            st.phase_multiplier = c.phase;
            st.level_mode = c.level;
        }
        st.enabled = c.enabled;
        st.centre_bass_mono = c.bass_mono;
        st.channel_max = c.channel_max;
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        uint8_t toggle = 0;
        for (int32_t block = 0; block < 3; block++) {
            auto ch = new_channels();
            noise(ch->left(), n, 40 + block, 0.3f);
            std::memcpy(ch->right(), ch->left(), sizeof(float) * n);
            process(*module, st, format_for(order, 48000.0f, pool), ch->x, &toggle, 1);
            EXPECT_LT(side_mid_db(ch->left(), ch->right(), n), -100.0) << c.what;
        }
    }
}

TEST_F(StereoImageTest, MonoRecordMakesBothChannelsEqualInEveryBin) {
    StereoMatrixSettings st = record(1);
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    const int32_t order = 12, n = 1 << order;
    auto ch = new_channels();
    noise(ch->left(), n, 51, 0.3f);
    noise(ch->right(), n, 52, 0.1f);
    prepare_fft(*module, st, order, 44100.0f);
    module->ProcessFft(ch->x, nullptr);
    const auto l = spectrum_of(ch->left(), n);
    const auto r = spectrum_of(ch->right(), n);
    for (int32_t k = 1; k < n / 2; k++) ASSERT_LT(std::abs(l[k] - r[k]), 1e-4 * (std::abs(l[k]) + 1e-3)) << k;
}

TEST_F(StereoImageTest, MultipathPullsWideBinsTowardsTheCentre) {
    const int32_t order = 12, n = 1 << order;
    struct Case {
        double phi_degrees;
        double min_drop_db;  // how far S/M must fall
        double max_drop_db;
    };
    // Max angle 0.5 (90 degrees): a 30 degree pair keeps its width, an
    // opposite-phase pair collapses to the centre.
    const Case cases[] = {{30.0, -0.05, 0.05}, {120.0, 1.0, 100.0}, {180.0, 60.0, 1e9}};
    for (const Case& c : cases) {
        StereoMatrixSettings st = record(2);
        st.enabled = 1;
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        auto ch = new_channels();
        phase_pair(ch->left(), ch->right(), n, c.phi_degrees * kPiD / 180.0, 4, n / 2 - 4, 61);
        const double before = side_mid_db(ch->left(), ch->right(), n);
        uint8_t toggle = 0;
        process(*module, st, format_for(order, 44100.0f, pool), ch->x, &toggle, 1);
        const double drop = before - side_mid_db(ch->left(), ch->right(), n);
        EXPECT_GE(drop, c.min_drop_db) << c.phi_degrees;
        EXPECT_LE(drop, c.max_drop_db) << c.phi_degrees;
    }
    // The angle to the centre defaults to half way between the max angle and 1.
    std::vector<float> outputs[2];
    for (int variant = 0; variant < 2; variant++) {
        StereoMatrixSettings st = record(2);
        st.enabled = 1;
        st.max_angle_to_centre = variant == 0 ? -1.0f : 0.75f;
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        auto ch = new_channels();
        phase_pair(ch->left(), ch->right(), n, 2.0, 4, n / 2 - 4, 62);
        uint8_t toggle = 0;
        process(*module, st, format_for(order, 44100.0f, pool), ch->x, &toggle, 0);
        outputs[variant].assign(ch->x, ch->x + 2 * kStride);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST_F(StereoImageTest, CentreBassMonoCrossfadesAtTheBassBounds) {
    StereoMatrixSettings st = record(2);
    st.centre_bass_mono = 1;  // 70 Hz: lo = 6, hi = 9 at 4,096 points and 44.1 kHz
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    const int32_t order = 12, n = 1 << order;
    auto ch = new_channels();
    noise(ch->left(), n, 71, 0.3f);
    noise(ch->right(), n, 72, 0.3f);
    const auto l0 = spectrum_of(ch->left(), n);
    const auto r0 = spectrum_of(ch->right(), n);
    prepare_fft(*module, st, order, 44100.0f);
    module->ProcessFft(ch->x, nullptr);
    const auto l = spectrum_of(ch->left(), n);
    const auto r = spectrum_of(ch->right(), n);
    for (int32_t k = 1; k <= 6; k++) EXPECT_LT(std::abs(l[k] - r[k]), 1e-4 * std::abs(l[k])) << k;
    for (int32_t k = 7; k <= 9; k++) {
        const double diff = std::abs(l[k] - r[k]) / std::abs(l0[k] - r0[k]);
        EXPECT_GT(diff, 0.05) << k;  // partly mono
        EXPECT_LT(diff, 0.95) << k;
    }
    for (int32_t k = 10; k < n / 2; k++) {
        ASSERT_LT(std::abs(l[k] - l0[k]), 1e-4 * (std::abs(l0[k]) + 1e-2)) << k;
        ASSERT_LT(std::abs(r[k] - r0[k]), 1e-4 * (std::abs(r0[k]) + 1e-2)) << k;
    }
}

TEST_F(StereoImageTest, PhaseShiftBelowTheThresholdDoesNothing) {
    StereoMatrixSettings st = record(0);
    st.phase_shift = 0.005f;
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    const int32_t order = 10, n = 1 << order;
    auto ch = new_channels();
    noise(ch->left(), n, 81, 0.3f);
    noise(ch->right(), n, 82, 0.3f);
    const std::vector<float> before(ch->x, ch->x + 2 * kStride);
    prepare_fft(*module, st, order, 44100.0f);
    module->ProcessFft(ch->x, nullptr);
    for (int32_t i = 0; i < n; i++) ASSERT_NEAR(ch->right()[i], before[kStride + i], 1e-5f);
}

TEST_F(StereoImageTest, InvertedChannelIsDetectedAndUndone) {
    StereoMatrixSettings st = record(0);
    st.phase_fix_on = 1;
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    const int32_t order = 12, n = 1 << order;
    const float rate = 44100.0f;
    const double hop = (n / 2) / double(rate);
    prepare_fft(*module, st, order, rate);
    auto block = [&](bool inverted, uint32_t seed) {
        auto ch = new_channels();
        band_noise(ch->left(), n, seed, 0.2f);
        for (int32_t i = 0; i < n; i++) ch->right()[i] = inverted ? -ch->left()[i] : ch->left()[i];
        module->ProcessFft(ch->x, nullptr);
        return side_mid_db(ch->left(), ch->right(), n);
    };
    // Inverted for up to 5 s: nothing yet.
    int32_t blocks = 0;
    while ((blocks + 1) * hop <= 5.0) {
        block(true, 100 + blocks);
        blocks++;
    }
    EXPECT_GT(inside(module).input_width, 0.99f);
    EXPECT_EQ(inside(module).flip_amount, 0.0f);
    // Then 0.05 a block up to 1.
    float previous = 0.0f;
    for (int32_t i = 0; i < 25; i++) {
        block(true, 300 + i);
        EXPECT_NEAR(inside(module).flip_amount, std::min(previous + 0.05f, 1.0f), 1e-5f);
        previous = inside(module).flip_amount;
    }
    EXPECT_EQ(inside(module).flip_amount, 1.0f);
    // The right channel is turned back: the output is mono now.
    EXPECT_LT(block(true, 400), -100.0);
    // A healthy input: the amount holds for 1 s, then ramps back to 0.
    int32_t healthy = 0;
    while ((healthy + 1) * hop <= 1.0) {
        block(false, 500 + healthy);
        healthy++;
        ASSERT_EQ(inside(module).flip_amount, 1.0f) << healthy;
    }
    block(false, 700);
    EXPECT_NEAR(inside(module).flip_amount, 0.95f, 1e-5f);
    for (int32_t i = 0; i < 25; i++) block(false, 800 + i);
    EXPECT_EQ(inside(module).flip_amount, 0.0f);
    EXPECT_LT(block(false, 900), -100.0);
}

// The ramp bins are floor(f N / fs): a new rate at the same block size must
// rebuild them, and so must new ramp frequencies.
TEST_F(StereoImageTest, RampTablesFollowRateAndRampChanges) {
    StereoMatrixSettings st = record(3);  // ramp 1,000 .. 1,400 Hz
    st.enabled = 1;
    auto module = std::unique_ptr<StereoImage>(new StereoImage());
    const int32_t order = 12, n = 1 << order;
    uint8_t toggle = 0;
    auto run = [&](float rate, int32_t bin, double gain) {
        auto ch = new_channels();
        for (int32_t i = 0; i < n; i++) {
            ch->left()[i] = 0.3f * float(std::sin(2.0 * kPiD * bin * i / n));
            ch->right()[i] = float(gain) * ch->left()[i];
        }
        const double before = side_mid_db(ch->left(), ch->right(), n);
        process(*module, st, format_for(order, rate, pool), ch->x, &toggle, 0);
        return side_mid_db(ch->left(), ch->right(), n) - before;
    };
    run(44100.0f, 300, 0.5);
    // 843.75 Hz at 32 kHz lies below the ramp: untouched. Built for 44.1 kHz
    // the ramp would start at bin 92 (719 Hz at 32 kHz) and narrow it.
    EXPECT_NEAR(run(32000.0f, 108, 0.5), 0.0, 0.05);
    EXPECT_EQ(inside(module).separation_table[108].factor, 1.0f);
    EXPECT_EQ(inside(module).separation_table[180].factor, 0.5f);  // 1,406 Hz: fully on
    // 1,406 Hz is narrowed by the full separation 0.5: S/M down 6 dB.
    EXPECT_NEAR(run(32000.0f, 180, 0.5), 20.0 * std::log10(0.5), 0.05);
    // New ramp frequencies take effect in the next block.
    st.ramp_start = 2000.0f;
    st.ramp_end = 3000.0f;
    EXPECT_NEAR(run(32000.0f, 180, 0.5), 0.0, 0.05);
    EXPECT_EQ(inside(module).separation_table[256].factor, 1.0f);
    EXPECT_EQ(inside(module).separation_table[384].factor, 0.5f);
}

// The azimuth correction runs inside the block step only when its record
// asks for it; a left channel late by 2 samples pulls the applied slope
// towards -2 pi 2 / N.
TEST_F(StereoImageTest, AzimuthCorrectionRunsOnlyWhenSwitchedOn) {
    const int32_t order = 12, n = 1 << order;
    for (float limit : {0.0f, 60.0f}) {
        StereoMatrixSettings st = record(0);
        st.azimuth_on = 1;
        st.azimuth_limit = limit;
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        uint8_t toggle = 0;
        for (int32_t b = 0; b < 20; b++) {
            auto ch = new_channels();
            band_noise(ch->right(), n, 1000 + b, 0.2f);
            for (int32_t i = 0; i < n; i++) ch->left()[i] = ch->right()[(i + n - 2) % n];
            process(*module, st, format_for(order, 44100.0f, pool), ch->x, &toggle, 0);
        }
        if (limit == 0.0f) {
            EXPECT_EQ(inside(module).azimuth.ran, 0);
            EXPECT_EQ(inside(module).azimuth.new_history_entry, 0);
        } else {
            EXPECT_EQ(inside(module).azimuth.ran, 1);
            EXPECT_EQ(inside(module).azimuth.new_history_entry, 1);
            // Found within a fraction of a sample; followed at its speed of
            // 0.2 um/s, i.e. at most 4.52e-5 rad/bin a block at 44.1 kHz.
            const double target = -2.0 * kPiD * 2.0 / n;
            const double speed = 0.2 * 2.1008404e-5 * (44100.0 / n);
            EXPECT_NEAR(inside(module).azimuth.detected_slope, target, 0.25 * 2.0 * kPiD / n);
            EXPECT_LE(inside(module).azimuth.applied_slope, -18.0 * speed);
            EXPECT_GE(inside(module).azimuth.applied_slope, -20.0 * speed * 1.0001);
        }
    }
}

// The phase repair's image (the azimuth step) holds its result below the
// input's envelope only while its record limits the phase: without the limit
// it is the spectral step alone and needs no scratch set; with it, it is the
// plain image.
TEST_F(StereoImageTest, PhaseLimitEnvelopeRunsTheCoreOnlyWithThePhaseLimit) {
    const int32_t order = 11, n = 1 << order;
    StereoMatrixSettings st = record(0);
    st.separation_multiplier = 1.8f;
    st.azimuth_on = 1;
    st.azimuth_limit = 60.0f;
    auto input = [&] {
        auto ch = new_channels();
        band_noise(ch->left(), n, 91, 0.2f);
        band_noise(ch->right(), n, 92, 0.2f);
        return ch;
    };
    auto run = [&](const StereoMatrixSettings& record, StereoImageEnvelope envelope, ScratchPool* with_pool) {
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        const ModuleServices services{.pool = with_pool};
        EXPECT_TRUE(module->PrepareFor(format_for(order, 44100.0f, with_pool).spec, services));
        StereoImageParams params;
        params.matrix = record;
        params.envelope = envelope;
        module->SetParams(params);
        auto ch = input();
        StereoBlock block(ch->x, 2, n, 0, &services);
        module->Process(block);
        return std::vector<float>(ch->x, ch->x + 2 * kStride);
    };
    auto spectral_step_alone = [&](const StereoMatrixSettings& record) {
        auto module = std::unique_ptr<StereoImage>(new StereoImage());
        prepare_fft(*module, record, order, 44100.0f);
        auto ch = input();
        module->ProcessFft(ch->x, nullptr);
        return std::vector<float>(ch->x, ch->x + 2 * kStride);
    };
    const std::vector<float> untouched = [&] {
        auto ch = input();
        return std::vector<float>(ch->x, ch->x + 2 * kStride);
    }();
    const std::vector<float> free_step = run(st, StereoImageEnvelope::kWithPhaseLimit, nullptr);
    EXPECT_NE(free_step, untouched);
    EXPECT_EQ(free_step, spectral_step_alone(st));
    EXPECT_NE(free_step, run(st, StereoImageEnvelope::kAlways, pool));
    st.limit_phase_on = 1;
    EXPECT_EQ(run(st, StereoImageEnvelope::kWithPhaseLimit, pool), run(st, StereoImageEnvelope::kAlways, pool));
    EXPECT_EQ(run(st, StereoImageEnvelope::kWithPhaseLimit, nullptr), untouched) << "no pool, no dry copy";
}

TEST_F(StereoImageTest, FiniteOutputAtEveryBlockSizeRateAndSignal) {
    StereoMatrixSettings st = record(0);
    st.enabled = 1;
    st.limit_phase_on = 1;
    st.max_angle = 0.6f;
    st.separation_multiplier = 2.0f;
    st.phase_multiplier = 1.5f;
    st.level_mode = -0.3f;
    st.phase_fix_on = 1;
    st.centre_bass_align = 1;
    st.channel_max = 1;
    st.phase_shift = 0.3f;
    enum Signal { kSilence, kSquare, kDc, kOpposite };
    for (int32_t order = 7; order <= 12; order++) {
        const int32_t n = 1 << order;
        for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
            auto module = std::unique_ptr<StereoImage>(new StereoImage());
            uint8_t toggle = 0;
            for (Signal sig : {kSilence, kSquare, kDc, kOpposite}) {
                for (int32_t b = 0; b < 2; b++) {
                    auto ch = new_channels();
                    for (int32_t i = 0; i < n; i++) {
                        float v = 0.0f;
                        if (sig == kSquare) v = ((i / 37) & 1) ? 1.0f : -1.0f;
                        if (sig == kDc || sig == kOpposite) v = 1.0f;
                        ch->left()[i] = v;
                        ch->right()[i] = sig == kOpposite ? -v : v;
                    }
                    Framing fmt = format_for(order, rate, pool);
                    fmt.spec.overlap = n / 4;
                    process(*module, st, fmt, ch->x, &toggle, b);
                    for (int32_t c = 0; c < 2; c++) {
                        for (int32_t i = 0; i < n; i++) {
                            ASSERT_TRUE(std::isfinite(ch->x[c * kStride + i]))
                                << "order " << order << " rate " << rate << " signal " << sig;
                        }
                    }
                    ASSERT_TRUE(std::isfinite(inside(module).input_width));
                    ASSERT_TRUE(std::isfinite(inside(module).output_width));
                    if (sig == kSilence) {
                        EXPECT_EQ(inside(module).input_width, 0.0f);
                        EXPECT_EQ(inside(module).output_level_difference, 0.0f);
                    }
                }
            }
        }
    }
}

}  // namespace

}  // namespace stereo_image_test
