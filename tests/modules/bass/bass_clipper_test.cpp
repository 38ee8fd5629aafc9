#include "modules/bass/bass_clipper.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/module_rig.h"
#include "support/test_support.h"
#include "support/bass_clipper_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace bass_clipper_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kStride = kBlockChannelStride;

// FFT set-ups, FFT buffers, a scratch pool and two channel buffers.
class Rig {
public:
    Rig() {
        fft_setups_acquire();
        pool_ = create_scratch_pool();
        memory_ = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work_ = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        channels_ = static_cast<float*>(aligned_malloc(2 * kStride * sizeof(float), 64, "test"));
        std::fill(channels_, channels_ + 2 * kStride, 0.0f);
        buffers_ = FftBufferPair{memory_, work_};
    }
    ~Rig() {
        aligned_free(channels_);
        aligned_free(work_);
        aligned_free(memory_);
        destroy_scratch_pool(pool_);
        fft_setups_release();
    }
    const FftBufferPair* fft() const { return &buffers_; }
    ScratchPool* pool() const { return pool_; }
    float* channel(int32_t c) const { return channels_ + c * kStride; }
    float* channels() const { return channels_; }
    int32_t SetsInUse() const {
        int32_t count = 0;
        for (int32_t i = 0; i < max_ss; i++) count += pool_->ss_inuse[i];
        return count;
    }

private:
    ScratchPool* pool_ = nullptr;
    float* memory_ = nullptr;
    float* work_ = nullptr;
    float* channels_ = nullptr;
    FftBufferPair buffers_{};
};

// Settings under which nothing is clipped and no optional step runs.
BassClipperSettings transparent_settings() {
    BassClipperSettings s;
    s.threshold = 2.0f;
    s.clipper_mode = kBassClipHard;
    s.drive = 1.0f;
    s.extra_soft_mode = 0.0f;
    s.extra_soft_mode_post_clip_on = 0;
    s.reduce_valleys = 0;
    s.remove_harmonics = 0.0f;
    return s;
}

// The record with the block's final pass and weights.
BassClipperParams params_of(const BassClipperSettings& s, const BassClipperFinalPass* pass = nullptr,
                            const float* weights = nullptr) {
    BassClipperParams p;
    p.record = s;
    if (pass != nullptr) p.final_pass = *pass;
    p.weights = weights;
    return p;
}

// One block of the rig's channels through the module as a stage runs it:
// prepared for the framing (N = 2^log2n at `rate`, a quarter of it overlap),
// `params` handed over; the block's order flag comes from and goes back to
// *order (0 without).
void run_block(BassClipper& clipper, const Rig& rig, int32_t log2n, float rate, const BassClipperParams& params,
               int32_t channels, uint8_t* order = nullptr) {
    const int32_t n = 1 << log2n;
    ModuleServices services;
    services.pool = rig.pool();
    services.fft = rig.fft();
    ASSERT_TRUE(clipper.PrepareFor(kvtest::block_spec(rate, n, channels, nullptr, n / 4), services));
    clipper.SetParams(params);
    StereoBlock block(rig.channels(), channels, n, order != nullptr ? *order : 0, &services);
    clipper.Process(block);
    if (order != nullptr) *order = block.order();
}

// A recording stand-in for the final clipper's spectral pass.
struct PassRecord {
    int32_t calls = 0;
    int32_t channel_count = -1;
    int32_t log2n = -1;
    void* extra = nullptr;
    std::vector<float> reference;
};

void record_pass(void* stage, const FftBufferPair*, void*, int32_t log2n, void* extra, float*,
                 const float* reference, int32_t channel_count) {
    auto* r = static_cast<PassRecord*>(stage);
    r->calls++;
    r->channel_count = channel_count;
    r->log2n = log2n;
    r->extra = extra;
    r->reference.assign(reference, reference + 2 * kStride);
}

// Magnitudes of bins 0 .. n/2 of n samples, by FFTW.
std::vector<double> fftw_magnitudes(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> mag(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) mag[k] = std::hypot(out[k][0], out[k][1]);
    return mag;
}

// Packed spectrum as the module's transform writes it (bin 0 real, Nyquist
// real, then bins 1 .. n/2 - 1), by FFTW.
std::vector<float> fftw_packed(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<float> packed(n);
    packed[0] = out[0][0];
    packed[1] = out[n / 2][0];
    for (int32_t k = 1; k < n / 2; k++) {
        packed[2 * k] = out[k][0];
        packed[2 * k + 1] = out[k][1];
    }
    return packed;
}

void fill_sine(float* x, int32_t n, double amplitude, double cycles, double phase = 0.0) {
    for (int32_t i = 0; i < n; i++) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * cycles * i / n + phase));
    }
}

float peak(const float* x, int32_t n) {
    float p = 0.0f;
    for (int32_t i = 0; i < n; i++) p = std::max(p, std::fabs(x[i]));
    return p;
}

bool all_finite(const float* x, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Split and recombination

// With nothing clipped the rest curve and the two low-passes add up to 1, so
// the block comes back unchanged at every size and rate.
TEST(BassClipperSplit, NothingClippedPassesUnchanged) {
    Rig rig;
    struct Case {
        int32_t log2n;
        float rate;
    } cases[] = {{7, 32000.0f}, {10, 44100.0f}, {12, 48000.0f}, {12, 192000.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "log2n " << c.log2n << " rate " << c.rate);
        BassClipper clipper;
        const int32_t n = 1 << c.log2n;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-4000.0f, 4000.0f);
        std::vector<float> input(2 * kStride);
        for (int32_t ch = 0; ch < 2; ch++) {
            fill_sine(&input[ch * kStride], n, 8000.0, 3.0 + ch);
            for (int32_t i = 0; i < n; i++) input[ch * kStride + i] += noise(rng);
        }
        std::copy(input.begin(), input.end(), rig.channels());
        uint8_t toggle = 0;
        run_block(clipper, rig, c.log2n, c.rate, params_of(transparent_settings()), 2, &toggle);
        for (int32_t ch = 0; ch < 2; ch++) {
            for (int32_t i = 0; i < n; i++) {
                ASSERT_NEAR(rig.channel(ch)[i], input[ch * kStride + i], 0.05f) << "channel " << ch << " sample " << i;
            }
        }
        EXPECT_EQ(rig.SetsInUse(), 0);
    }
}

// Input low-pass of 12 dB/oct: flat to the cut-off bin c, 0.25 at 2c; the
// drive scales the input curve only; the rest curve is 1 - in x out.
TEST(BassClipperCurves, ShapeDriveAndCutoffZero) {
    BassClipperSettings s;
    s.lowpass_freq = 93.75f;  // bin 8 of 4,096 points at 48 kHz
    s.lowpass_slope = 12.0f;
    s.output_lowpass_freq = 187.5f;  // bin 16
    s.output_lowpass_slope = 24.0f;
    s.drive = 1.5f;
    BassClipper clipper;
    clipper.SetParams(params_of(s));
    ASSERT_TRUE(clipper.UpdateCurves(12, 48000.0f));
    EXPECT_NEAR(inside(clipper).input_curve[8], 1.5f, 1e-6f);
    EXPECT_NEAR(inside(clipper).input_curve[16], 0.25f * 1.5f, 1e-6f);
    EXPECT_NEAR(inside(clipper).input_curve[32], 0.0625f * 1.5f, 1e-6f);
    EXPECT_NEAR(inside(clipper).output_curve[16], 1.0f, 1e-6f);
    EXPECT_NEAR(inside(clipper).output_curve[32], 0.0625f, 1e-6f);
    for (int32_t k : {0, 8, 16, 24, 100, 2048}) {
        const double in = std::pow(0.25, std::max(std::log2(k / 8.0), 0.0));
        const double out = std::pow(0.0625, std::max(std::log2(k / 16.0), 0.0));
        EXPECT_NEAR(inside(clipper).rest_curve[k], 1.0 - in * out, 1e-6) << "bin " << k;
    }

    // Cut-off 0: the cut-off bin is 0.1, only bin 0 stays flat.
    s.lowpass_freq = 0.0f;
    s.drive = 1.0f;
    clipper.SetParams(params_of(s));
    ASSERT_TRUE(clipper.UpdateCurves(12, 48000.0f));
    EXPECT_FLOAT_EQ(inside(clipper).input_curve[0], 1.0f);
    for (int32_t k : {1, 2, 5, 100}) {
        EXPECT_NEAR(inside(clipper).input_curve[k], std::pow(0.25, std::log2(k / 0.1)), 1e-7) << "bin " << k;
    }
}

// Curves are rebuilt only when one of their inputs changes, and a change of
// the drive alone rebuilds all three; a reset keeps them (they follow the
// framing and the record, not the signal).
TEST(BassClipperCurves, RebuiltOnlyOnChangeAndDriveRebuildsAll) {
    BassClipperSettings s;
    BassClipper clipper;
    clipper.SetParams(params_of(s));
    EXPECT_TRUE(clipper.UpdateCurves(11, 44100.0f));
    EXPECT_FALSE(clipper.UpdateCurves(11, 44100.0f));
    EXPECT_TRUE(clipper.UpdateCurves(11, 48000.0f));
    EXPECT_TRUE(clipper.UpdateCurves(12, 48000.0f));
    const float rest = inside(clipper).rest_curve[20];
    const float out = inside(clipper).output_curve[20];
    inside(clipper).rest_curve[20] = -7.0f;
    inside(clipper).output_curve[20] = -7.0f;
    inside(clipper).input_curve[20] = -7.0f;
    s.drive = 1.25f;
    clipper.SetParams(params_of(s));
    EXPECT_TRUE(clipper.UpdateCurves(12, 48000.0f));
    EXPECT_EQ(inside(clipper).rest_curve[20], rest);
    EXPECT_EQ(inside(clipper).output_curve[20], out);
    EXPECT_FLOAT_EQ(inside(clipper).input_curve[0], 1.25f);
    clipper.Reset();
    EXPECT_FALSE(clipper.UpdateCurves(12, 48000.0f));
    EXPECT_FLOAT_EQ(inside(clipper).input_curve[0], 1.25f);
}

// ---------------------------------------------------------------------------
// Clip laws, softness, valleys

TEST(BassClipperLaws, CubicHardSineAsymptoticValues) {
    const float level = 1000.0f;
    // (mode, u, expected y / L)
    struct Case {
        int32_t mode;
        float u;
        double expected;
    } cases[] = {
        {kBassClipCubic, 1.5f, 1.0},    {kBassClipCubic, 3.0f, 1.0},
        {kBassClipCubic, -1.5f, -1.0},  {kBassClipCubic, -9.0f, -1.0},
        {kBassClipCubic, 0.3f, 1.5 * (0.2 - 0.008 / 3.0)},  // about 0.3
        {kBassClipHard, 0.7f, 0.7},     {kBassClipHard, -2.0f, -1.0},
        {kBassClipSine, 0.5f, std::sin(0.5)}, {kBassClipSine, 4.0f, 1.0},
        {kBassClipSine, -4.0f, -1.0},
        // Asymptotic, deform 1.0: d = 1, y = 2 L u / (|u| + 2).
        {kBassClipAsymptotic, 0.01f, 2.0 * 0.01 / 2.01}, {kBassClipAsymptotic, 1000.0f, 2.0 * 1000 / 1002.0},
        // Modes without a law clip hard.
        {7, 3.0f, 1.0}, {-1, -0.4f, -0.4},
    };
    for (const Case& c : cases) {
        const float b = c.u * level;
        float y = 123.0f;
        bass_clip_law(c.mode, &b, &y, nullptr, 1, level, 1.0f, nullptr, nullptr);
        EXPECT_NEAR(y / level, c.expected, 1e-5) << "mode " << c.mode << " u " << c.u;
    }
    // u = 0.3 is about 0.3 L: slope 1 near zero.
    const float b = 0.3f * level;
    float y = 0.0f;
    bass_clip_law(kBassClipCubic, &b, &y, nullptr, 1, level, 1.0f, nullptr, nullptr);
    EXPECT_NEAR(y / level, 0.3, 0.01);
    // Asymptotic slope at zero is 1/d = the deform factor.
    const float small = 1e-3f * level;
    bass_clip_law(kBassClipAsymptotic, &small, &y, nullptr, 1, level, 1.25f, nullptr, nullptr);
    EXPECT_NEAR(y / small, 1.25, 1e-3);
}

// A zero weight would make u = b / 0: the law must give 0, never inf or NaN;
// the weight scales the clip level otherwise.
TEST(BassClipperLaws, WeightsScaleLevelAndZeroWeightGivesZero) {
    const float b[4] = {5000.0f, -5000.0f, 0.0f, 300.0f};
    const float w[4] = {0.0f, 0.5f, 0.0f, 0.25f};
    for (int32_t mode : {0, 1, 2, 3, 9}) {
        float y[4];
        double ein = 0.0;
        double eout = 0.0;
        bass_clip_law(mode, b, y, w, 4, 1000.0f, 1.13f, &ein, &eout);
        EXPECT_EQ(y[0], 0.0f) << "mode " << mode;
        EXPECT_EQ(y[2], 0.0f) << "mode " << mode;
        EXPECT_TRUE(all_finite(y, 4));
        const double limit = mode == 3 ? (1.0 / 1.13 + 1.0) : 1.0;
        EXPECT_LE(std::fabs(y[1]), 500.0f * limit + 1e-3) << "mode " << mode;
        EXPECT_LE(std::fabs(y[3]), 250.0f * limit + 1e-3) << "mode " << mode;
        EXPECT_DOUBLE_EQ(ein, 5000.0 * 5000.0 * 2 + 300.0 * 300.0);
    }
}

TEST(BassClipperLaws, SoftnessFactorTableAndExactRatio) {
    BassClipper clipper;
    for (float r : {0.0f, 0.1f, 0.37f, 0.8f, 1.0f}) {
        clipper.UpdateSoftnessTable(1.0f);
        EXPECT_EQ(clipper.SoftnessFactor(r, 1.0f), r);
    }
    for (float p : {0.94f, 1.06f, 2.0f}) {
        EXPECT_TRUE(clipper.UpdateSoftnessTable(p));
        EXPECT_FALSE(clipper.UpdateSoftnessTable(p));
        EXPECT_FLOAT_EQ(inside(clipper).softness_table[33], static_cast<float>(std::pow(33.0 / 32.0, p)));
        for (float r : {0.0f, 0.25f, 1.0f}) {  // on table points
            EXPECT_NEAR(clipper.SoftnessFactor(r, p), std::pow(r, p), 1e-6) << "p " << p;
        }
        // Between points: linear interpolation of the table.
        const double lo = std::pow(12.0 / 32.0, p);
        const double hi = std::pow(13.0 / 32.0, p);
        EXPECT_NEAR(clipper.SoftnessFactor(12.5f / 32.0f, p), 0.5 * (lo + hi), 1e-6);
    }
}

// Between two touch points of a clipped run, the dip the output filter cuts is
// filled: y moves out by 4 (y - o) where o <= y and o takes the old y.
TEST(BassClipperLaws, ValleyStepFillsBetweenTouchPoints) {
    const float l = 100.0f;
    //            0      1     2     3      4      5      6
    float b[7] = {150, 150, 150, 150, 150, 50, -150};
    float o[7] = {110, 90, 80, 95, 120, 90, -120};
    float y[7] = {100, 100, 100, 100, 100, 50, -100};
    bass_valley_step(b, y, o, nullptr, 7, l);
    EXPECT_FLOAT_EQ(y[0], 100.0f);
    EXPECT_FLOAT_EQ(y[1], 100.0f + 4.0f * 10.0f);
    EXPECT_FLOAT_EQ(y[2], 100.0f + 4.0f * 20.0f);
    EXPECT_FLOAT_EQ(y[3], 100.0f + 4.0f * 5.0f);
    EXPECT_FLOAT_EQ(o[1], 100.0f);
    EXPECT_FLOAT_EQ(y[4], 100.0f);
    EXPECT_FLOAT_EQ(y[5], 50.0f);  // not between two touches of the same side
    // Negative side mirrored: a run of -150 with a shallow filtered dip.
    float bn[5] = {-150, -150, -150, -150, 0};
    float on[5] = {-110, -90, -105, -101, 0};
    float yn[5] = {-100, -100, -100, -100, 0};
    bass_valley_step(bn, yn, on, nullptr, 5, l);
    EXPECT_FLOAT_EQ(yn[1], -100.0f - 40.0f);
    EXPECT_FLOAT_EQ(yn[2], -100.0f);  // o below y: left alone
    EXPECT_FLOAT_EQ(yn[3], -100.0f);  // touch point itself
}

// ---------------------------------------------------------------------------
// Block process

// Threshold below 2^-15: the clip level becomes 1.0 sample unit times the weight.
TEST(BassClipperProcess, TinyThresholdClipsAtOneSampleUnit) {
    Rig rig;
    BassClipperSettings s = transparent_settings();
    s.threshold = 1e-6f;
    BassClipper clipper;
    const int32_t n = 1024;
    for (float weight : {1.0f, 0.5f}) {
        std::vector<float> w(n, weight);
        fill_sine(rig.channel(0), n, 20000.0, 2.0, 0.3);
        clipper.Reset();
        run_block(clipper, rig, 10, 48000.0f, params_of(s, nullptr, w.data()), 1);
        // Nearly every y sample sits at +-L: Eout / N is about L^2.
        const double level = inside(clipper).output_level[0] * 65536.0;
        EXPECT_LE(level, weight * 1.0001 + 1.0 / n) << "weight " << weight;
        EXPECT_GE(level, weight * 0.95) << "weight " << weight;
        EXPECT_LT(inside(clipper).gain_ratio[0], 1e-3f);
        EXPECT_EQ(inside(clipper).rearm[0], 0);
    }
}

// The byte flips on every call; the order never changes the result.
TEST(BassClipperProcess, ChannelOrderAlternates) {
    Rig rig;
    BassClipperSettings s;
    s.threshold = 0.2f;
    BassClipper clipper;
    const int32_t n = 2048;
    uint8_t toggle = 0;
    std::vector<float> first;
    for (int call = 0; call < 3; call++) {
        fill_sine(rig.channel(0), n, 20000.0, 3.0);
        fill_sine(rig.channel(1), n, 15000.0, 4.0);
        run_block(clipper, rig, 11, 48000.0f, params_of(s), 2, &toggle);
        EXPECT_EQ(toggle, call % 2 == 0 ? 1 : 0);
        if (call == 0) {
            first.assign(rig.channels(), rig.channels() + 2 * kStride);
        } else {
            for (int32_t i = 0; i < 2 * kStride; i++) ASSERT_EQ(rig.channels()[i], first[i]);
        }
    }
}

// Clean-up amount 0: no reference and no final pass. Above 0 with a stage: one
// call after all channels with the cleanup-free output as reference. Above 0
// without a stage: the clean-up runs, nothing is called.
TEST(BassClipperProcess, FinalPassOnlyWithCleanupAndStage) {
    Rig rig;
    const int32_t n = 4096;
    auto run = [&](BassClipperSettings& s, const BassClipperFinalPass* pass) {
        BassClipper clipper;
        fill_sine(rig.channel(0), n, 30000.0, 5.0);
        fill_sine(rig.channel(1), n, 20000.0, 5.0, 1.0);
        run_block(clipper, rig, 12, 48000.0f, params_of(s, pass), 2);
        return std::vector<float>(rig.channels(), rig.channels() + 2 * kStride);
    };
    BassClipperSettings s;
    s.threshold = 0.3f;
    PassRecord record;
    int marker = 0;
    BassClipperFinalPass pass{record_pass, &record, &marker, &marker};
    const std::vector<float> plain = run(s, &pass);
    EXPECT_EQ(record.calls, 0);

    s.remove_harmonics = 1.0f;
    const std::vector<float> cleaned = run(s, &pass);
    ASSERT_EQ(record.calls, 1);
    EXPECT_EQ(record.channel_count, 2);
    EXPECT_EQ(record.log2n, 12);
    EXPECT_EQ(record.extra, &marker);
    double diff = 0.0;
    for (int32_t ch = 0; ch < 2; ch++) {
        for (int32_t i = 0; i < n; i++) {
            ASSERT_NEAR(record.reference[ch * kStride + i], plain[ch * kStride + i], 0.05f);
            diff = std::max(diff, static_cast<double>(std::fabs(cleaned[ch * kStride + i] - plain[ch * kStride + i])));
        }
    }
    EXPECT_GT(diff, 1.0);  // the clean-up changed the output

    const std::vector<float> no_stage = run(s, nullptr);
    EXPECT_EQ(record.calls, 1);
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(no_stage[i], cleaned[i]);
}

// A 60 Hz sine (bin 5 of 4,096 at 48 kHz, 58.6 Hz) driven 12 dB over the
// threshold, every clip mode. With the post clipper (after the harmonics
// filter) the output peak sits at the threshold within the output filter's
// overshoot; without it, and without softness, only the overshoot (and the
// asymptotic law's own headroom) remains. The clean-up leaves nothing above its
// 3,200 Hz edge and the third harmonic under its configured level.
TEST(BassClipperProcess, DrivenSinePeakAndHarmonics) {
    Rig rig;
    const int32_t n = 4096;
    const float threshold = 0.25f;
    const double t = threshold * 32768.0;
    const double unclipped = 4.0 * t * n / 2;  // fundamental of the driven bass
    const int32_t ka = static_cast<int32_t>(n * 3200.0 / 48000.0) + 1;
    enum Variant { kPostClipped, kPlain, kCleaned };
    for (int32_t mode = 0; mode <= 3; mode++) {
        for (Variant variant : {kPostClipped, kPlain, kCleaned}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " variant " << variant);
            BassClipperSettings s;
            s.threshold = threshold;
            s.clipper_mode = mode;
            if (variant == kPostClipped) {
                s.remove_harmonics = 1.0f;
                s.extra_soft_mode_post_clip_on = 1;
                s.extra_soft_mode_post_clip_level = 1.0f;
                s.post_clipper_after_harmonics_filter = 1;
            } else {
                s.extra_soft_mode = 0.0f;
                s.remove_harmonics = variant == kCleaned ? 1.0f : 0.0f;
                // The clean-up runs with its gain smoothing and energy
                // normalisation (the filter is not bypassed).
                s.bypass_artifact_cleanup_filter = 0;
            }
            BassClipper clipper;
            fill_sine(rig.channel(0), n, 4.0 * t, 5.0);
            run_block(clipper, rig, 12, 48000.0f, params_of(s), 1);
            const float* out = rig.channel(0);
            ASSERT_TRUE(all_finite(out, n));
            const double ratio = peak(out, n) / t;
            if (variant == kPostClipped) {
                EXPECT_LE(ratio, 1.10);  // measured 1.06 .. 1.09
                EXPECT_GE(ratio, 0.95);
            } else if (variant == kPlain) {
                EXPECT_LE(ratio, mode == kBassClipAsymptotic ? 1.45 : 1.10);  // measured 1.09, 1.41
                EXPECT_GE(ratio, 0.95);
            } else {
                // Taking the harmonics out of a clipped sine leaves its
                // fundamental, which peaks above the clip level (4/pi of it for
                // a square): measured 1.11 .. 1.19 T, 1.44 T for the asymptotic law.
                EXPECT_LE(ratio, mode == kBassClipAsymptotic ? 1.5 : 1.3);
                EXPECT_GE(ratio, 0.95);
            }
            const std::vector<double> mag = fftw_magnitudes(out, n);
            if (variant != kPlain) {
                for (int32_t k = ka; k <= n / 2; k++) {
                    ASSERT_LT(mag[k], unclipped * 1e-5) << "bin " << k;
                }
            }
            if (variant == kCleaned) {
                // x3: -19 dB relative to the unclipped fundamental, taken through the
                // output low-pass at the harmonic; 1 dB of leeway.
                const double x3 = std::pow(10.0, -19.0 / 20.0) * inside(clipper).output_curve[15] * unclipped;
                EXPECT_LE(mag[15], x3 * 1.12) << "third harmonic " << 20 * std::log10(mag[15] / unclipped) << " dB";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Harmonics clean-up

// Gains of 1 everywhere (0 dB levels, Y = X, flat output curve): bins below the
// 2,600 Hz bin are untouched, the bins up to the 3,200 Hz bin fade by
// 1 - (i + 1)/(n + 1), the rest is cleared; with or without the artifact filter.
// At 8 kHz with 4,096 points the 3,200 Hz bin lies above bin 1,040, where log
// magnitudes stored over the spectrum would corrupt it before it is read.
TEST(BassClipperCleanup, LimitTypeFadeAndClearWithUnitGains) {
    Rig rig;
    for (float rate : {48000.0f, 8000.0f}) {
        for (uint8_t bypass : {uint8_t{1}, uint8_t{0}}) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " bypass " << int(bypass));
            BassClipperSettings s;
            s.remove_harmonics = 1.0f;
            s.remove_harmonics_type = kBassHarmonicsLimit;
            for (float& level : s.remove_specific_harmonic) level = 0.0f;
            s.bypass_artifact_cleanup_filter = bypass;
            BassClipper clipper;
            clipper.SetParams(params_of(s));
            const int32_t n = 4096;
            std::mt19937 rng(11);
            std::uniform_real_distribution<float> noise(-1000.0f, 1000.0f);
            std::vector<float> o(n + 2);
            for (int32_t i = 0; i < n; i++) o[i] = noise(rng);
            const std::vector<double> before = fftw_magnitudes(o.data(), n);
            const std::vector<float> x = fftw_packed(o.data(), n);
            std::vector<float> flat(BassClipper::kCurveLength, 1.0f);
            std::vector<float> logs(BassClipper::kHarmonicsAreaFloats);
            std::vector<float> gains(BassClipper::kHarmonicsAreaFloats);
            clipper.CleanHarmonics(x.data(), flat.data(), o.data(), logs.data(), gains.data(), 12, rate, n / 4);
            const std::vector<double> after = fftw_magnitudes(o.data(), n);
            const int32_t ka = std::min(static_cast<int32_t>(n * 3200.0 / rate) + 1, n / 2);
            const int32_t kb = std::min(static_cast<int32_t>(n * 2600.0 / rate), n / 2);
            const int32_t fade = ka - kb;
            ASSERT_GT(fade, 0);
            for (int32_t k = 0; k <= n / 2; k++) {
                double expected = before[k];
                if (k >= ka) {
                    expected = 0.0;
                } else if (k >= kb) {
                    expected *= 1.0 - static_cast<double>(k - kb + 1) / (fade + 1);
                }
                ASSERT_NEAR(after[k], expected, 1e-3 * before[k] + 0.05) << "bin " << k;
            }
        }
    }
}

// "Reduce by specified amount", c = 1: a bin far above out x |X| is scaled by
// about sqrt(out |X| / |Y|); the Nyquist bin keeps its value.
TEST(BassClipperCleanup, ReduceTypeScalesBySquareRoot) {
    BassClipperSettings s;
    s.remove_harmonics = 1.0f;
    s.remove_harmonics_type = kBassHarmonicsReduce;
    BassClipper clipper;
    clipper.SetParams(params_of(s));
    Rig rig;
    const int32_t n = 1024;
    std::vector<float> o(n + 2);
    std::vector<float> xb(n);
    for (int32_t i = 0; i < n; i++) {
        o[i] = static_cast<float>(1000.0 * std::cos(2 * kPi * 10 * i / n) + 100.0 * ((i & 1) ? -1 : 1));
        xb[i] = static_cast<float>(250.0 * std::cos(2 * kPi * 10 * i / n));
    }
    const std::vector<float> x = fftw_packed(xb.data(), n);
    std::vector<float> out(BassClipper::kCurveLength, 0.25f);
    std::vector<float> logs(BassClipper::kHarmonicsAreaFloats);
    std::vector<float> gains(BassClipper::kHarmonicsAreaFloats);
    clipper.CleanHarmonics(x.data(), out.data(), o.data(), logs.data(), gains.data(), 10, 48000.0f, 0);
    const std::vector<double> mag = fftw_magnitudes(o.data(), n);
    // out |X| / |Y| = 0.25 x 250 / 1000 = 1/16: factor about 1/4.
    EXPECT_NEAR(mag[10] / (1000.0 * n / 2), 0.25, 0.01);
    EXPECT_NEAR(mag[n / 2] / (100.0 * n), 1.0, 1e-4);
    EXPECT_LT(mag[3], 1.0);
}

// ---------------------------------------------------------------------------
// Robustness

// When the pool cannot supply the sets, the block passes unchanged, every set
// claimed for it goes back and the failure is reported.
TEST(BassClipperRobustness, FailedScratchClaimSkipsBlock) {
    kvtest::ScopedWorkDir dir;  // the assertion handler writes its log here
    Rig rig;
    BassClipperSettings s;
    s.threshold = 0.2f;
    s.remove_harmonics = 1.0f;
    PassRecord record;
    BassClipperFinalPass pass{record_pass, &record};
    BassClipper clipper;
    const int32_t n = 1024;
    for (int32_t free_sets : {0, 3, 5}) {
        SCOPED_TRACE(free_sets);
        std::vector<float*> held;
        while (rig.SetsInUse() < max_ss - free_sets) held.push_back(claim_ss(rig.pool()));
        fill_sine(rig.channel(0), n, 30000.0, 2.0);
        std::vector<float> input(rig.channel(0), rig.channel(0) + n);
        const int32_t errors = last_error().count;
        run_block(clipper, rig, 10, 48000.0f, params_of(s, &pass), 1);
        EXPECT_GT(last_error().count, errors);
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(rig.channel(0)[i], input[i]);
        EXPECT_EQ(rig.SetsInUse(), max_ss - free_sets);
        EXPECT_EQ(record.calls, 0);
        for (float* set : held) release_ss(rig.pool(), set);
    }
}

// Silence, full-scale square and DC at every block size and rate, under the
// default settings and with every optional step on: finite output, no
// allocation per block, all sets given back; the four-lane and the generic
// paths give the same samples.
TEST(BassClipperRobustness, FiniteForHardSignalsAndNoAllocation) {
    Rig rig;
    std::vector<BassClipperSettings> configs(3);
    configs[1].remove_harmonics = 1.0f;
    configs[1].extra_soft_mode_post_clip_on = 1;
    configs[1].post_clipper_after_harmonics_filter = 1;
    configs[1].clipper_mode = kBassClipAsymptotic;
    configs[1].drive = 2.0f;
    configs[2].remove_harmonics = 0.5f;
    configs[2].remove_harmonics_type = kBassHarmonicsReduce;
    configs[2].clipper_mode = kBassClipSine;
    configs[2].extra_soft_mode = 0.94f;
    configs[2].extra_soft_mode_post_clip_on = 1;
    configs[2].lowpass_freq = 0.0f;
    configs[2].output_lowpass_freq = 0.0f;
    PassRecord record;
    BassClipperFinalPass pass{record_pass, &record};
    record.reference.reserve(2 * kStride);
    std::vector<float> weights(4096);
    for (int32_t i = 0; i < 4096; i++) weights[i] = (i % 97 == 0) ? 0.0f : 1.0f;
    for (BassClipperSettings& s : configs) {
        BassClipper clipper;
        for (int32_t log2n = 7; log2n <= 12; log2n++) {
            for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
                const int32_t n = 1 << log2n;
                for (int signal = 0; signal < 3; signal++) {
                    for (int32_t ch = 0; ch < 2; ch++) {
                        float* x = rig.channel(ch);
                        for (int32_t i = 0; i < n; i++) {
                            x[i] = signal == 0 ? 0.0f
                                 : signal == 1 ? ((i / 64) % 2 ? 32767.0f : -32768.0f)
                                               : 32767.0f;
                        }
                    }
                    std::vector<float> copy(rig.channels(), rig.channels() + 2 * kStride);
                    uint8_t toggle = 0;
                    const int64_t before = kvtest::allocation_count();
                    set_optimised_path(true);
                    run_block(clipper, rig, log2n, rate, params_of(s, &pass, weights.data()), 2, &toggle);
                    EXPECT_EQ(kvtest::allocation_count(), before);
                    std::vector<float> vector_out(rig.channels(), rig.channels() + 2 * kStride);
                    std::copy(copy.begin(), copy.end(), rig.channels());
                    set_optimised_path(false);
                    toggle = 0;
                    run_block(clipper, rig, log2n, rate, params_of(s, &pass, weights.data()), 2, &toggle);
                    set_optimised_path(true);
                    for (int32_t ch = 0; ch < 2; ch++) {
                        ASSERT_TRUE(all_finite(rig.channel(ch), n))
                            << "log2n " << log2n << " rate " << rate << " signal " << signal;
                        for (int32_t i = 0; i < n; i++) {
                            ASSERT_EQ(rig.channel(ch)[i], vector_out[ch * kStride + i]);
                        }
                    }
                    ASSERT_EQ(rig.SetsInUse(), 0);
                }
            }
        }
    }
}

}  // namespace bass_clipper_test
