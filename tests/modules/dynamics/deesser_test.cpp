// The de-essers on a speech-like carrier with sibilant bursts, judged per band
// through FFTW spectra of the streams before and after.
#include "modules/dynamics/deesser.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/allocation_counter.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/dynamics/fft_dynamics.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace deesser_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLevelFactor = 3.2998314;  // peak-to-RMS factor of the segment levels

// Real spectrum (bins 0 .. n/2) of n samples of one channel of a pair stream.
std::vector<double> PowerSpectrum(const std::vector<float>& pairs, int channel, size_t first, int n) {
    std::vector<float> in(n);
    for (int i = 0; i < n; i++) in[i] = pairs[2 * (first + i) + channel];
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> p(n / 2 + 1);
    for (int k = 0; k <= n / 2; k++) p[k] = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
    return p;
}

double BandPower(const std::vector<double>& p, double rate, int n, double lo, double hi) {
    double sum = 0.0;
    for (size_t k = 0; k < p.size(); k++) {
        const double f = k * rate / n;
        if (f >= lo && f < hi) sum += p[k];
    }
    return sum;
}

double Db(double power_ratio) { return 10.0 * std::log10(power_ratio); }

// A harmonic series near 150 Hz with formant peaks at 500, 1,500 and 2,500 Hz
// that dies away above 3.5 kHz: `frames` pairs, the right channel a little
// quieter. The fundamental is a whole number of cycles per block of n samples,
// so that each block holds whole periods like the overlapped blocks of the
// chain would, and the block edges add nothing.
std::vector<float> Carrier(double rate, size_t frames, int n) {
    std::vector<float> x(2 * frames, 0.0f);
    const double formants[3] = {500.0, 1500.0, 2500.0};
    const double f0 = std::max(1.0, std::round(150.0 * n / rate)) * rate / n;
    for (int h = 1; f0 * h < 3500.0; h++) {
        const double f = f0 * h;
        double a = 150.0;
        for (double c : formants) a += 1800.0 * std::exp(-std::pow((f - c) / 250.0, 2.0));
        const double phase = 0.7 * h * h;
        for (size_t i = 0; i < frames; i++) {
            const double v = a * std::sin(2.0 * kPi * f * i / rate + phase);
            x[2 * i] += static_cast<float>(v);
            x[2 * i + 1] += static_cast<float>(0.8 * v);
        }
    }
    return x;
}

// Noise with a flat spectrum between lo and hi Hz and the given RMS, both
// channels independent, made by FFTW from white noise.
std::vector<float> BandNoise(double rate, size_t frames, double lo, double hi, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<float> x(2 * frames);
    const int n = static_cast<int>(frames);
    for (int c = 0; c < 2; c++) {
        std::vector<float> t(n);
        for (float& v : t) v = static_cast<float>(dist(rng));
        std::vector<fftwf_complex> s(n / 2 + 1);
        fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, t.data(), s.data(), FFTW_ESTIMATE);
        fftwf_execute(fwd);
        fftwf_destroy_plan(fwd);
        for (int k = 0; k <= n / 2; k++) {
            const double f = k * rate / n;
            if (f < lo || f >= hi) s[k][0] = s[k][1] = 0.0;
        }
        fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, s.data(), t.data(), FFTW_ESTIMATE);
        fftwf_execute(inv);
        fftwf_destroy_plan(inv);
        double sum = 0.0;
        for (float v : t) sum += double(v) * v;
        const double scale = rms / std::sqrt(sum / n);
        for (int i = 0; i < n; i++) x[2 * i + c] = static_cast<float>(t[i] * scale);
    }
    return x;
}

// Weight of a frequency in the de-esser's highs: the lows fall linearly from
// 4 kHz to nothing at 8 kHz.
double HighsWeight(double f) { return std::clamp((f - 4000.0) / 4000.0, 0.0, 1.0); }

class DeesserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        pool_ = create_scratch_pool();
        ASSERT_NE(pool_, nullptr);
        ctx_.block_of_memory = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        ctx_.fft_work = static_cast<float*>(fft_work_alloc());
        ASSERT_NE(ctx_.block_of_memory, nullptr);
        ASSERT_NE(ctx_.fft_work, nullptr);
        block_.assign(2 * 4096 + 2, 0.0f);
    }
    void TearDown() override {
        aligned_free(ctx_.block_of_memory);
        aligned_free(ctx_.fft_work);
        destroy_scratch_pool(pool_);
    }

    BlockFormat Format(double rate, int log2n) {
        BlockFormat info;
        info.length = 1 << log2n;
        info.overlap = 0;
        info.overlap2 = 0;
        info.overlap_fraction = 0.0f;
        info.log2_size = log2n;
        info.rate = static_cast<float>(rate);
        info.half_overlapped = 0;
        info.pool = pool_;
        info.hop = info.length;
        return info;
    }

    // Prepares a module for the blocks of `info`.
    template <class M>
    bool Frame(M& module, const BlockFormat& info) {
        BlockSpec spec = block_spec_of(info);
        ModuleServices services;
        services.pool = pool_;
        services.fft = &ctx_;
        return module.PrepareFor(spec, services);
    }

    // Runs the stream through the de-esser block by block.
    std::vector<float> Run(Deesser& d, const BlockFormat& info, const std::vector<float>& x) {
        const size_t n = static_cast<size_t>(info.length);
        std::vector<float> y(x.size());
        for (size_t start = 0; start + n <= x.size() / 2; start += n) {
            std::copy(x.begin() + 2 * start, x.begin() + 2 * (start + n), block_.begin());
            EXPECT_TRUE(d.ProcessPairs(&ctx_, info, block_.data()));
            std::copy(block_.begin(), block_.begin() + 2 * n, y.begin() + 2 * start);
        }
        return y;
    }

    ScratchPool* pool_ = nullptr;
    FftBufferPair ctx_{nullptr, nullptr};
    std::vector<float> block_;
    kvtest::ScopedWorkDir workdir_;  // assertion reports go to a log in the working folder
};

// Sibilant bursts (band noise 5 to 8 kHz over the carrier) come out reduced by
// the set amount wherever the highs carry them; the carrier below 4 kHz keeps
// its level within 0.5 dB, and the stretches without a burst pass unchanged.
TEST_F(DeesserTest, BurstsReducedBySetAmountCarrierUntouched) {
    struct Case {
        double rate;
        int log2n;
        double reduction_db;  // how far the burst's highs lie above the limit
    };
    const Case cases[] = {
        {48000.0, 10, 12.0}, {44100.0, 12, 6.0}, {32000.0, 10, 9.0}, {96000.0, 11, 12.0}, {192000.0, 12, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " N " << (1 << c.log2n));
        const int n = 1 << c.log2n;
        const size_t blocks = 48, frames = blocks * n;
        const size_t burst_from = 16 * n, burst_to = 32 * n;
        const size_t span = 16 * n;

        std::vector<float> x = Carrier(c.rate, frames, n);
        const std::vector<float> burst = BandNoise(c.rate, span, 5000.0, 8000.0, 3000.0, 7);
        for (size_t i = 0; i < 2 * span; i++) x[2 * burst_from + i] += burst[i];

        // The level the engine sees: 3.3 x RMS of the burst's highs, in double.
        const std::vector<double> pb = PowerSpectrum(burst, 0, 0, static_cast<int>(span));
        double highs = 0.0;
        for (size_t k = 0; k < pb.size(); k++) {
            const double w = HighsWeight(k * c.rate / span);
            highs += pb[k] * w * w * (k == 0 || k == span / 2 ? 1.0 : 2.0);
        }
        const double level = kLevelFactor * std::sqrt(highs / (double(span) * span));
        const double target = level / std::pow(10.0, c.reduction_db / 20.0);
        const double gain = target / level;

        DeesserSettings settings;
        settings.limit = 30000.0f;
        Deesser d;
        ASSERT_TRUE(d.Ready());
        const BlockFormat info = Format(c.rate, c.log2n);
        ASSERT_TRUE(Frame(d, info));
        d.SetParams({settings, static_cast<float>(settings.limit / target - 1.0)});
        const std::vector<float> y = Run(d, info, x);

        for (int ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            // Skip the burst's first block: its start is limited only from the
            // second segment on.
            const size_t from = burst_from + n;
            const int m = static_cast<int>(burst_to - from);
            const std::vector<double> pin = PowerSpectrum(x, ch, from, m);
            const std::vector<double> pout = PowerSpectrum(y, ch, from, m);
            for (double lo = 5000.0; lo < 8000.0; lo += 1000.0) {
                double want = 0.0, weight = 0.0;
                for (size_t k = 0; k < pin.size(); k++) {
                    const double f = k * c.rate / m;
                    if (f < lo || f >= lo + 1000.0) continue;
                    const double w = HighsWeight(f);
                    const double g = (1.0 - w) + gain * w;
                    want += pin[k] * g * g;
                    weight += pin[k];
                }
                const double got = Db(BandPower(pout, c.rate, m, lo, lo + 1000.0) /
                                      BandPower(pin, c.rate, m, lo, lo + 1000.0));
                // Segment limiting takes the smaller target of two neighbouring
                // segments, so short segments of noise (few cycles of the band
                // at high rates) come out a little below the limit, never above.
                EXPECT_LE(got, Db(want / weight) + 0.75) << "band from " << lo;
                EXPECT_GE(got, Db(want / weight) - 1.5) << "band from " << lo;
            }
            for (double lo = 0.0; lo < 4000.0; lo += 1000.0) {
                const double got = Db(BandPower(pout, c.rate, m, lo, lo + 1000.0) /
                                      BandPower(pin, c.rate, m, lo, lo + 1000.0));
                EXPECT_NEAR(got, 0.0, 0.5) << "carrier band from " << lo;
            }
            // Before the burst nothing reaches the limit: the block passes as it came.
            double worst = 0.0;
            for (size_t i = 2 * n; i < burst_from; i++) {
                worst = std::max(worst, double(std::fabs(y[2 * i + ch] - x[2 * i + ch])));
            }
            EXPECT_LT(worst, 0.05);
        }
    }
}

// A limit at the off value skips the stage; an unusable level or descriptor
// leaves the block as it was.
TEST_F(DeesserTest, OffLimitAndUnusableInputsLeaveTheBlock) {
    Deesser d;
    const BlockFormat info = Format(48000.0, 10);
    ASSERT_TRUE(Frame(d, info));
    std::vector<float> x = BandNoise(48000.0, 1024, 5000.0, 8000.0, 8000.0, 3);
    x.resize(block_.size(), 0.0f);

    struct Case {
        const char* name;
        float limit;
        float level_reference;
        int log2n;
    };
    const Case cases[] = {
        {"off value", kDeesserOffLimit, 0.0f, 10},
        {"above off", 250000.0f, 0.0f, 10},
        {"NaN limit", NAN, 0.0f, 10},
        {"level reference -1", 20000.0f, -1.0f, 10},
        {"level reference NaN", 20000.0f, NAN, 10},
        {"block too large", 20000.0f, 0.0f, 13},
    };
    for (const Case& c : cases) {
        d.SetParams({{c.limit}, c.level_reference});
        BlockFormat f = info;
        f.log2_size = c.log2n;
        block_ = x;
        EXPECT_FALSE(d.ProcessPairs(&ctx_, f, block_.data())) << c.name;
        EXPECT_EQ(block_, x) << c.name;
    }
    EXPECT_TRUE(deesser_enabled(199997.0f));
    EXPECT_FALSE(deesser_enabled(kDeesserOffLimit));
}

// With every scratch set taken the claim fails (and is reported); the block
// stays as it was and the next block works again.
TEST_F(DeesserTest, FailedScratchClaimLeavesTheBlock) {
    DeesserSettings settings;
    settings.limit = 16384.0f;
    Deesser d;
    const BlockFormat info = Format(48000.0, 10);
    ASSERT_TRUE(Frame(d, info));
    d.SetParams({settings, 0.0f});
    std::vector<float> x = BandNoise(48000.0, 1024, 7000.0, 8000.0, 16000.0, 5);
    x.resize(block_.size(), 0.0f);

    std::vector<float*> held;
    while (float* s = claim_ss(pool_)) held.push_back(s);
    const int32_t errors = error_counter();
    block_ = x;
    EXPECT_FALSE(d.ProcessPairs(&ctx_, info, block_.data()));
    EXPECT_EQ(block_, x);
    EXPECT_GT(error_counter(), errors);
    for (float* s : held) release_ss(pool_, s);

    EXPECT_TRUE(d.ProcessPairs(&ctx_, info, block_.data()));
    double in = 0.0, out = 0.0;
    for (int i = 0; i < 2048; i++) {
        in += double(x[i]) * x[i];
        out += double(block_[i]) * block_[i];
    }
    EXPECT_LT(out, 0.5 * in);  // highs of 3.3 x RMS far above 16,384 are limited
}

// Silence, a full-scale square and DC stay finite at every rate, the module
// gives its scratch set back and no block allocates.
TEST_F(DeesserTest, ExtremeSignalsStayFiniteWithoutAllocation) {
    DeesserSettings settings;
    settings.limit = 16384.0f;
    for (double rate : {32000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        Deesser d;
        const BlockFormat info = Format(rate, 11);
        ASSERT_TRUE(Frame(d, info));
        d.SetParams({settings, 0.0f});
        const int n = 2048;
        for (int kind = 0; kind < 3; kind++) {
            const int64_t before = kvtest::allocation_count();
            for (int b = 0; b < 4; b++) {
                for (int i = 0; i < n; i++) {
                    float v = 0.0f;
                    if (kind == 1) v = ((i / 7) % 2) ? 32767.0f : -32768.0f;
                    if (kind == 2) v = 32767.0f;
                    block_[2 * i] = v;
                    block_[2 * i + 1] = -v;
                }
                ASSERT_TRUE(d.ProcessPairs(&ctx_, info, block_.data()));
                for (int i = 0; i < 2 * n; i++) {
                    ASSERT_TRUE(std::isfinite(block_[i])) << "rate " << rate << " kind " << kind << " i " << i;
                }
            }
            EXPECT_EQ(kvtest::allocation_count(), before);
            EXPECT_EQ(pool_->ss_inuse[0] + pool_->ss_inuse[1], 0);
        }
    }
}

// ---------------------------------------------------------------- slope

TEST(DeesserSlopeGain, KneeAndCeiling) {
    struct Case {
        float r, d, s;
    };
    const Case cases[] = {
        {0.3f, 0.0f, 0.3f},  {0.99f, 0.0f, 0.99f}, {1.7f, 0.0f, 1.0f},  // d = 0: min(r, 1)
        {0.2f, 1.0f, 0.4f},  {0.5f, 1.0f, 1.0f},   {0.0f, 1.0f, 0.0f},  // d = 1: min(2r, 1)
        {0.4f, 0.5f, 0.4f},  {0.6f, 0.5f, 0.7f},   {0.75f, 0.5f, 1.0f}, // knee at 0.5, unity at 0.75
        {0.6f, 2.0f, 1.0f},  {0.3f, -1.0f, 0.3f},  {0.3f, NAN, 0.3f},   // d clamped to 0 .. 1
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(DeesserSlope::SlopeGain(c.r, c.d), c.s, 1e-6) << "r " << c.r << " d " << c.d;
    }
    for (float d = 0.0f; d <= 1.0f; d += 0.125f) {
        for (float r = 0.0f; r < 4.0f; r += 0.01f) EXPECT_LE(DeesserSlope::SlopeGain(r, d), 1.0f);
    }
}

// The tilt on hand-made signals: the ratio comes from samples where the
// normal-limited signal exceeds 1 and carries over (across channels too) where
// it does not; the de-emphasised part is kept and only the rest is scaled.
TEST(DeesserSlopeGain, TiltCarriesTheRatioAndKeepsTheNormalPart) {
    //                          ch0    ch1    ch0    ch1    ch0    ch1
    const float normal[6] = {100.0f, -50.0f, 10.0f, 20.0f, -5.0f, 7.0f};
    const float block_in[6] = {300.0f, -250.0f, 40.0f, 60.0f, -25.0f, 27.0f};
    const float a[6] = {1000.0f, 0.5f, -1.0f, 800.0f, 2.0f, 0.0f};   // |A|
    const float b[6] = {-500.0f, 9.0f, 9.0f, 200.0f, 4.0f, 9.0f};    // |B|
    // r per position: 0.5, kept 0.5, kept 0.5, 0.25, 2.0, kept 2.0
    const float r[6] = {0.5f, 0.5f, 0.5f, 0.25f, 2.0f, 2.0f};
    for (float d : {0.0f, 0.6f, 1.0f}) {
        float block[6];
        std::copy(block_in, block_in + 6, block);
        const float smallest = DeesserSlope::ApplySlope(block, normal, a, b, 3, d, 1.0f);
        float want_min = 1.0f;
        for (int i = 0; i < 6; i++) {
            const float s = DeesserSlope::SlopeGain(r[i], d);
            want_min = std::min(want_min, s);
            EXPECT_NEAR(block[i], normal[i] + (block_in[i] - normal[i]) * s, 1e-4f) << "d " << d << " i " << i;
        }
        EXPECT_FLOAT_EQ(smallest, want_min) << "d " << d;
    }
    // The running minimum is never raised.
    float block[6];
    std::copy(block_in, block_in + 6, block);
    EXPECT_FLOAT_EQ(DeesserSlope::ApplySlope(block, normal, a, b, 3, 1.0f, 0.1f), 0.1f);
}

class DeesserSlopeTest : public DeesserTest {
protected:
    void SetUp() override {
        DeesserTest::SetUp();
        emphasis_.SetDefaults();
        deemphasis_ = new EmphasisFilter(0, &emphasis_);
        ASSERT_NE(deemphasis_, nullptr);
        spectrum_ = static_cast<float*>(aligned_malloc(static_cast<int32_t>(sizeof(float) * 4 * (4096 / 2 + 2)), 64, "test"));
    }
    void TearDown() override {
        aligned_free(spectrum_);
        delete deemphasis_;
        DeesserTest::TearDown();
    }

    // The de-emphasised block, made the module's way, for comparison.
    std::vector<float> Deemphasised(const std::vector<float>& x, const BlockFormat& info) {
        std::vector<float> out(block_.size(), 0.0f);
        deemphasis_->AttachFftBuffers(&ctx_);
        deemphasis_->rate = info.rate;
        deemphasis_->SetFftSize(info.log2_size);
        deemphasis_->ForwardFft(spectrum_, info.log2_size, x.data());
        EXPECT_GE(deemphasis_->ProcessInto(spectrum_, nullptr), 0);
        deemphasis_->InverseFft(spectrum_, info.log2_size, out.data());
        return out;
    }

    EmphasisSettings emphasis_;
    EmphasisFilter* deemphasis_ = nullptr;
    float* spectrum_ = nullptr;
};

// A quiet block passes unchanged; a loud, highs-heavy block has only its
// emphasis part (block - de-emphasised block) scaled, by one factor s <= 1 per
// sample, and the de-emphasised part comes through as it was.
TEST_F(DeesserSlopeTest, ScalesOnlyTheEmphasisPart) {
    const BlockFormat info = Format(48000.0, 10);
    const int n = 1024;
    for (float d : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "d " << d);
        DeesserSlopeSettings settings;
        settings.slope = d;
        DeesserSlope slope;
        ASSERT_TRUE(slope.Ready());
        ASSERT_TRUE(Frame(slope, info));
        slope.SetParams({settings, 20000.0f, 0.0f, deemphasis_});
        EXPECT_EQ(slope.min_slope_gain(), 1.0f);

        std::vector<float> quiet = Carrier(48000.0, n, n);
        for (float& v : quiet) v *= 0.01f;
        quiet.resize(block_.size(), 0.0f);
        block_ = quiet;
        ASSERT_TRUE(slope.ProcessPairs(&ctx_, info, block_.data()));
        // The two limiters differ a little even on quiet blocks; with d = 0 that
        // shows as s slightly below 1.
        for (int i = 0; i < 2 * n; i++) ASSERT_NEAR(block_[i], quiet[i], 0.03f * std::fabs(quiet[i]) + 0.05f) << i;
        EXPECT_GE(slope.min_slope_gain(), 0.97f);

        std::vector<float> loud = BandNoise(48000.0, n, 3000.0, 12000.0, 12000.0, 11);
        const std::vector<float> carrier = Carrier(48000.0, n, n);
        for (int i = 0; i < 2 * n; i++) loud[i] += carrier[i];
        loud.resize(block_.size(), 0.0f);
        const std::vector<float> normal = Deemphasised(loud, info);
        for (int b = 0; b < 3; b++) {
            block_ = loud;
            ASSERT_TRUE(slope.ProcessPairs(&ctx_, info, block_.data()));
        }
        EXPECT_LT(slope.min_slope_gain(), 1.0f);
        EXPECT_GE(slope.min_slope_gain(), 0.0f);
        for (int i = 0; i < 2 * n; i++) {
            const float e = loud[i] - normal[i];
            const float got = block_[i] - normal[i];
            if (std::fabs(e) > 50.0f) {
                const float s = got / e;
                ASSERT_GE(s, -1e-3f) << i;
                ASSERT_LE(s, 1.0f + 1e-3f) << i;
            } else {
                ASSERT_LE(std::fabs(got), std::fabs(e) + 0.05f) << i;
            }
        }
    }
}

// Silence, square and DC stay finite; no block allocates; the sets go back.
TEST_F(DeesserSlopeTest, ExtremeSignalsStayFiniteWithoutAllocation) {
    DeesserSlopeSettings settings;
    settings.slope = 0.5f;
    for (double rate : {32000.0, 48000.0, 192000.0}) {
        DeesserSlope slope;
        const BlockFormat info = Format(rate, 11);
        ASSERT_TRUE(Frame(slope, info));
        // NaN level reference: the 1,000 floor.
        slope.SetParams({settings, 16384.0f, rate == 48000.0 ? NAN : 0.0f, deemphasis_});
        const int n = 2048;
        for (int kind = 0; kind < 3; kind++) {
            const int64_t before = kvtest::allocation_count();
            for (int b = 0; b < 3; b++) {
                for (int i = 0; i < n; i++) {
                    float v = 0.0f;
                    if (kind == 1) v = ((i / 5) % 2) ? 32767.0f : -32768.0f;
                    if (kind == 2) v = -32768.0f;
                    block_[2 * i] = v;
                    block_[2 * i + 1] = v;
                }
                ASSERT_TRUE(slope.ProcessPairs(&ctx_, info, block_.data()));
                for (int i = 0; i < 2 * n; i++) ASSERT_TRUE(std::isfinite(block_[i])) << i;
            }
            EXPECT_EQ(kvtest::allocation_count(), before);
            int in_use = 0;
            for (int s = 0; s < max_ss; s++) in_use += pool_->ss_inuse[s];
            EXPECT_EQ(in_use, 0);
        }
    }
}

}  // namespace

}  // namespace deesser_test
