// FM stereo hiss reduction: the per-frame reduction on hand-made spectra, the
// streamed and whole-block framing, and the effect on a programme with
// opposite-phase hiss, measured with FFTW.

#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/fm_hiss.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/fm_hiss_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace fm_hiss_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct ModuleDeleter {
    void operator()(FmHiss* m) const { delete m; }
};
using ModulePtr = std::unique_ptr<FmHiss, ModuleDeleter>;

ModulePtr make_module(const FmHissSettings* settings) {
    ModulePtr m(new FmHiss());
    EXPECT_TRUE(m && m->ok());
    if (m) m->SetParams(*settings);
    return m;
}

// ---------------------------------------------------------------------------
// Signals

// A music-like programme: eight tones with slow, different amplitude swells.
// With `period` > 0 the tones are moved to whole cycles per `period` frames.
std::vector<float> programme(size_t frames, double rate, int period = 0) {
    static const double freqs[8] = {110.0, 196.0, 247.0, 440.0, 659.0, 988.0, 1760.0, 3136.0};
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; i++) {
        const double t = static_cast<double>(i) / rate;
        double s = 0.0;
        for (int j = 0; j < 8; j++) {
            const double swell = 0.6 + 0.4 * std::sin(2.0 * kPi * (0.3 + 0.17 * j) * t + j);
            const double f = period > 0 ? std::round(freqs[j] * period / rate) * rate / period : freqs[j];
            s += 0.05 * swell * std::sin(2.0 * kPi * f * t + 0.7 * j);
        }
        x[i] = static_cast<float>(s);
    }
    return x;
}

// White Gaussian noise limited to lo .. hi Hz by zeroing FFTW bins, scaled to `rms`.
std::vector<float> band_noise(size_t frames, double lo, double hi, double rate, double rms,
                              uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(frames);
    for (float& v : x) v = dist(gen);
    std::vector<fftwf_complex> sp(frames / 2 + 1);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(static_cast<int>(frames), x.data(), sp.data(), FFTW_ESTIMATE);
    fftwf_execute(fwd);
    fftwf_destroy_plan(fwd);
    for (size_t k = 0; k < sp.size(); k++) {
        const double f = static_cast<double>(k) * rate / static_cast<double>(frames);
        if (f < lo || f > hi) sp[k][0] = sp[k][1] = 0.0f;
    }
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(static_cast<int>(frames), sp.data(), x.data(), FFTW_ESTIMATE);
    fftwf_execute(inv);
    fftwf_destroy_plan(inv);
    double p = 0.0;
    for (float v : x) p += static_cast<double>(v) * v;
    const double scale = rms / std::sqrt(p / static_cast<double>(frames));
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

double rms_of(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p += static_cast<double>(v) * v;
    return std::sqrt(p / static_cast<double>(x.size()));
}

// Power of `count` samples (stride apart) in lo .. hi Hz: Hann window, FFTW
// real transform, sum of |X|^2 over the band.
double band_power(const std::vector<double>& x, double lo, double hi, double rate) {
    const size_t n = x.size();
    std::vector<float> w(n);
    for (size_t i = 0; i < n; i++) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
        w[i] = static_cast<float>(x[i] * hann);
    }
    std::vector<fftwf_complex> sp(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), w.data(), sp.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    double p = 0.0;
    for (size_t k = 0; k < sp.size(); k++) {
        const double f = static_cast<double>(k) * rate / static_cast<double>(n);
        const double re = sp[k][0], im = sp[k][1];
        if (f >= lo && f <= hi) p += re * re + im * im;
    }
    return p;
}

// (L + R) / 2 or (L - R) / 2 of `count` stereo frames from `first` on.
std::vector<double> mid_or_side(const std::vector<float>& stereo, size_t first, size_t count, bool side) {
    std::vector<double> out(count);
    for (size_t i = 0; i < count; i++) {
        const double l = stereo[2 * (first + i)];
        const double r = stereo[2 * (first + i) + 1];
        out[i] = side ? 0.5 * (l - r) : 0.5 * (l + r);
    }
    return out;
}

std::vector<float> interleave(const std::vector<float>& l, const std::vector<float>& r) {
    std::vector<float> s(2 * l.size());
    for (size_t i = 0; i < l.size(); i++) {
        s[2 * i] = l[i];
        s[2 * i + 1] = r[i];
    }
    return s;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// ---------------------------------------------------------------------------
// Fixture: FFT set-ups, a scratch pool and a block loop.

class FmHissTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        pool_ = create_scratch_pool();
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override { destroy_scratch_pool(pool_); }

    // Runs `stereo` through the module in blocks of `block` frames (the last
    // block may be shorter) at `rate`; returns the output.
    std::vector<float> run(FmHiss& m, const std::vector<float>& stereo, int32_t block, float rate) {
        std::vector<float> out(stereo);
        const size_t frames = stereo.size() / 2;
        for (size_t start = 0; start < frames; start += static_cast<size_t>(block)) {
            BlockFormat format;
            format.length = static_cast<int32_t>(std::min<size_t>(block, frames - start));
            int32_t log2n = 0;
            while ((1 << log2n) < format.length) log2n++;
            format.log2_size = log2n;
            format.rate = rate;
            format.pool = pool_;
            format.overlap = 0;
            format.hop = format.length;
            m.ProcessInterleaved(format, out.data() + 2 * start);
        }
        // Every scratch set went back to the pool.
        for (int32_t i = 0; i < max_ss; i++) EXPECT_EQ(pool_->ss_inuse[i], 0);
        return out;
    }

    ScratchPool* pool_ = nullptr;
};

// ---------------------------------------------------------------------------
// One frame, on hand-made spectra

// A stereo spectrum of 2^log2n points with the given per-bin left values;
// the right channel is left * right_factor.
std::vector<float> spectrum_of(const std::vector<std::complex<float>>& left, std::complex<float> right_factor) {
    std::vector<float> s(4 * (left.size() + 2), 0.0f);
    for (size_t k = 0; k < left.size(); k++) {
        const std::complex<float> r = left[k] * right_factor;
        s[4 * k] = left[k].real();
        s[4 * k + 1] = left[k].imag();
        s[4 * k + 2] = r.real();
        s[4 * k + 3] = r.imag();
    }
    return s;
}

std::vector<std::complex<float>> ramp_bins(int32_t bins) {
    std::vector<std::complex<float>> v(bins);
    for (int32_t k = 0; k < bins; k++) {
        const float mag = 1.0f + 0.5f * static_cast<float>(k);
        v[k] = std::polar(mag, 0.37f * static_cast<float>(k));
    }
    return v;
}

TEST_F(FmHissTest, PureDifferenceLosesExactlyTheEstimatedLevel) {
    // L = -R in every bin: u = 1 and B = C = |L|. With no history the level is
    // maxMultiplier x the chosen order statistic, and every bin shrinks by
    // min(level, |L|) x reduce, keeping its phase.
    struct Case {
        float median_pos;
        float multiplier;
        float reduce;
    };
    const int32_t bins = 512;
    const auto left = ramp_bins(bins);
    const float smallest = 1.0f;
    const float largest = 1.0f + 0.5f * (bins - 1);
    for (const Case c : {Case{100.0f, 1.0f, 100.0f}, Case{100.0f, 3.0f, 50.0f}, Case{0.0f, 1.0f, 100.0f},
                         Case{100.0f, 1.0f, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "medianPos " << c.median_pos << " x" << c.multiplier
                                        << " reduce " << c.reduce);
        FmHissSettings s;
        s.medianPos = c.median_pos;
        s.maxMultiplier = c.multiplier;
        s.reduce = c.reduce;
        s.delay = 0.0f;
        auto m = make_module(&s);
        m->SetFftSize(10);
        auto sp = spectrum_of(left, {-1.0f, 0.0f});
        m->ProcessFrame(sp.data());

        const float level = c.multiplier * (c.median_pos == 0.0f ? largest : smallest);
        EXPECT_FLOAT_EQ(inside(m).currentLevel, level);
        EXPECT_FLOAT_EQ(inside(m).finalLevel, level);
        EXPECT_EQ(inside(m).variability, 0.0f);
        EXPECT_EQ(inside(m).newData, 1);
        for (int32_t k = 0; k < bins; k++) {
            const float a = std::abs(left[k]);
            const float expected = a - std::min(level, a) * c.reduce * 0.01f;
            const std::complex<float> l(sp[4 * k], sp[4 * k + 1]);
            const std::complex<float> r(sp[4 * k + 2], sp[4 * k + 3]);
            EXPECT_NEAR(std::abs(l), expected, 2e-5f * a + 1e-5f) << "bin " << k;
            EXPECT_NEAR(std::abs(r + l), 0.0f, 2e-5f * a) << "bin " << k;
            if (expected > 1e-3f * a) {
                EXPECT_NEAR(std::arg(l / left[k]), 0.0f, 1e-4f) << "bin " << k;
            }
        }
    }
}

TEST_F(FmHissTest, InPhaseBinsAndSilentBinsAreUntouched) {
    FmHissSettings s;
    s.medianPos = 0.0f;
    s.maxMultiplier = 5.0f;
    s.reduce = 300.0f;
    s.delay = 0.0f;
    auto m = make_module(&s);
    m->SetFftSize(9);
    const int32_t bins = 256;

    // Identical channels, and the right channel scaled (in phase, other level).
    for (const std::complex<float> factor : {std::complex<float>(1.0f, 0.0f), std::complex<float>(0.6f, 0.0f)}) {
        auto sp = spectrum_of(ramp_bins(bins), factor);
        const auto before = sp;
        m->ProcessFrame(sp.data());
        for (size_t i = 0; i < sp.size(); i++) {
            EXPECT_NEAR(sp[i], before[i], factor.real() == 1.0f ? 0.0f : 1e-6f * std::abs(before[i]) + 1e-6f)
                << "float " << i;
        }
        if (factor.real() == 1.0f) {
            EXPECT_EQ(inside(m).removedSum, 0.0f);
        }
    }

    // A bin whose mean magnitude is below 1e-12 keeps its (opposite-phase)
    // value while its neighbours are cleaned.
    auto left = ramp_bins(bins);
    left[100] = {4e-13f, 3e-13f};
    auto sp = spectrum_of(left, {-1.0f, 0.0f});
    m->ProcessFrame(sp.data());
    EXPECT_EQ(sp[400], 4e-13f);
    EXPECT_EQ(sp[401], 3e-13f);
    EXPECT_EQ(sp[402], -4e-13f);
    EXPECT_EQ(sp[403], -3e-13f);
    EXPECT_NEAR(sp[4 * 101], 0.0f, 1e-4f);
}

TEST_F(FmHissTest, FourLaneAndScalarMeasuresGiveTheSameFrame) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    FmHissSettings s;
    s.medianPos = 40.0f;
    s.delay = 0.5f;
    auto scalar = make_module(&s);
    auto vec = make_module(&s);
    for (int frame = 0; frame < 20; frame++) {
        std::vector<float> sp(4 * 514);
        for (size_t k = 0; k < 512; k++) {
            const float lr = d(gen), li = d(gen);
            const float mix = (k % 3 == 0) ? -1.0f : 0.3f * d(gen);
            sp[4 * k] = lr;
            sp[4 * k + 1] = li;
            sp[4 * k + 2] = mix * lr + 0.1f * d(gen);
            sp[4 * k + 3] = mix * li + 0.1f * d(gen);
        }
        auto a = sp;
        auto b = sp;
        set_optimised_path(false);
        scalar->ProcessFrame(a.data());
        set_optimised_path(true);
        vec->ProcessFrame(b.data());
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "frame " << frame;
        ASSERT_EQ(0, std::memcmp(inside(scalar).side, inside(vec).side, sizeof inside(scalar).side));
        ASSERT_EQ(0, std::memcmp(inside(scalar).floor, inside(vec).floor, sizeof inside(scalar).floor));
        ASSERT_EQ(inside(scalar).finalLevel, inside(vec).finalLevel);
        ASSERT_EQ(inside(scalar).removedSum, inside(vec).removedSum);
    }
    set_optimised_path(true);
}

TEST_F(FmHissTest, HistoryLengthFollowsDelayAndRate) {
    EXPECT_EQ(FmHiss::HistoryFrames(0.0f, 48000.0f, 10), 0);
    EXPECT_EQ(FmHiss::HistoryFrames(1.0f, 44100.0f, 10), 86);    // 44,100 / 512
    EXPECT_EQ(FmHiss::HistoryFrames(1.0f, 44100.0f, 8), 344);    // hop 128
    EXPECT_EQ(FmHiss::HistoryFrames(10.0f, 96000.0f, 10), 1023); // 1,875 asked for
    EXPECT_EQ(FmHiss::HistoryFrames(std::nanf(""), 48000.0f, 10), 0);

    // With a history the published historic level is 1.5 x the chosen entry
    // of the ordered history, and the used level never exceeds it.
    FmHissSettings s;
    s.medianPos = 100.0f;
    s.maxMultiplier = 1.0f;
    s.delay = 10.0f;
    s.delayMedian = 100.0f;  // the largest entry
    auto m = make_module(&s);
    inside(m).sampleRate = 96000.0f;
    const auto left = ramp_bins(512);
    for (int i = 0; i < 3; i++) {
        auto sp = spectrum_of(left, {-1.0f, 0.0f});
        m->ProcessFrame(sp.data());
    }
    EXPECT_FLOAT_EQ(inside(m).currentLevel, 1.0f);
    EXPECT_FLOAT_EQ(inside(m).historicLevel, 1.5f);
    EXPECT_FLOAT_EQ(inside(m).limitedLevel, 1.0f);
    EXPECT_EQ(inside(m).levelHistory[0], 1.0f);
    EXPECT_EQ(inside(m).levelHistory[2], 1.0f);
    EXPECT_EQ(inside(m).levelHistory[3], 0.0f);
}

TEST_F(FmHissTest, SettingsOutsideTheirRangesAreHeldAtTheEnds) {
    // medianPos beyond 0 .. 100 would index outside the ordered measures.
    const auto left = ramp_bins(512);
    auto run_with = [&](float median_pos) {
        FmHissSettings s;
        s.medianPos = median_pos;
        s.maxMultiplier = 1.0f;
        s.delay = 0.0f;
        auto m = make_module(&s);
        auto sp = spectrum_of(left, {-1.0f, 0.0f});
        m->ProcessFrame(sp.data());
        return inside(m).currentLevel;
    };
    EXPECT_EQ(run_with(-50.0f), run_with(0.0f));
    EXPECT_EQ(run_with(150.0f), run_with(100.0f));
    EXPECT_EQ(run_with(std::nanf("")), run_with(0.0f));
}

// ---------------------------------------------------------------------------
// Framing

TEST_F(FmHissTest, NoReductionGivesTheInputBackAfterTheFramingDelay) {
    struct Case {
        int32_t block;
        float rate;
        int32_t latency;
    };
    const size_t frames = 20000;
    for (const Case c : {Case{4096, 44100.0f, 1023}, Case{1024, 32000.0f, 1023}, Case{1000, 192000.0f, 1023},
                         Case{2048, 96000.0f, 1023}, Case{512, 48000.0f, 0}, Case{64, 44100.0f, 0}}) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " rate " << c.rate);
        FmHissSettings s;
        s.reduce = 0.0f;
        auto m = make_module(&s);
        auto prog = programme(frames, c.rate);
        auto noise = band_noise(frames, 0.1 * c.rate, 0.45 * c.rate, c.rate, 0.05, 3);
        std::vector<float> l(frames), r(frames);
        for (size_t i = 0; i < frames; i++) {
            l[i] = prog[i] + noise[i] + 0.2f;  // with a DC offset
            r[i] = prog[i] - noise[i];
        }
        const auto in = interleave(l, r);
        const auto out = run(*m, in, c.block, c.rate);
        if (c.latency > 0) {
            EXPECT_EQ(m->StreamLatency(), c.latency);
        }
        double worst = 0.0;
        for (size_t i = 0; i < frames; i++) {
            for (int ch = 0; ch < 2; ch++) {
                const float expected = i >= static_cast<size_t>(c.latency) ? in[2 * (i - c.latency) + ch] : 0.0f;
                worst = std::max(worst, std::fabs(static_cast<double>(out[2 * i + ch]) - expected));
            }
        }
        EXPECT_LT(worst, 2e-6);
    }
}

TEST_F(FmHissTest, DifferenceModeIsInputMinusOutput) {
    for (const int32_t block : {4096, 256}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        const float rate = 44100.0f;
        const size_t frames = 8 * 4096;  // whole blocks: no short block at the end
        FmHissSettings normal;
        normal.delay = 0.1f;
        FmHissSettings diff = normal;
        diff.difference = 1;
        auto a = make_module(&normal);
        auto b = make_module(&diff);
        auto prog = programme(frames, rate);
        auto noise = band_noise(frames, 3000.0, 16000.0, rate, 0.01, 5);
        std::vector<float> l(frames), r(frames);
        for (size_t i = 0; i < frames; i++) {
            l[i] = prog[i] + noise[i];
            r[i] = prog[i] - noise[i];
        }
        const auto in = interleave(l, r);
        const auto out = run(*a, in, block, rate);
        const auto removed = run(*b, in, block, rate);
        const size_t latency = block > 512 ? static_cast<size_t>(a->StreamLatency()) : 0;
        double removed_power = 0.0;
        for (size_t i = latency; i < frames; i++) {
            for (int ch = 0; ch < 2; ch++) {
                const float x = in[2 * (i - latency) + ch];
                ASSERT_EQ(removed[2 * i + ch], x - out[2 * i + ch]) << "frame " << i;
                removed_power += static_cast<double>(removed[2 * i + ch]) * removed[2 * i + ch];
            }
        }
        EXPECT_GT(removed_power, 0.0);  // something was removed
    }
}

// ---------------------------------------------------------------------------
// The programme with opposite-phase hiss

struct HissCase {
    float rate;
    int32_t block;
};

class FmHissProgrammeTest : public FmHissTest, public testing::WithParamInterface<HissCase> {};

TEST_P(FmHissProgrammeTest, SideNoiseFallsWhileTheMidStays) {
    const HissCase c = GetParam();
    const double rate = c.rate;
    // Until half the level history (2 s by default) is filled the historic
    // level holds the reduction back; whole-block frames of 512 count as hops
    // of 256, so their history covers twice the time.
    const size_t warmup = static_cast<size_t>((c.block > 512 ? 1.5 : 2.5) * rate);
    const size_t measured = 1 << 16;
    const size_t latency = c.block > 512 ? 1023 : 0;
    size_t frames = warmup + measured + latency;
    frames += static_cast<size_t>(c.block) - frames % static_cast<size_t>(c.block);

    // Hiss over most of the band, 40 dB below the programme, in opposite phase.
    // A block of 512 is one unwindowed frame: the tones sit on its bins there, as
    // a tone's leakage (in phase) would hide the hiss around it.
    const auto prog = programme(frames, rate, c.block > 512 ? 0 : c.block);
    const double lo = 0.1 * rate / 2, hi = 0.9 * rate / 2;
    const auto noise = band_noise(frames, lo, hi, rate, 0.01 * rms_of(prog), 11);
    std::vector<float> l(frames), r(frames);
    for (size_t i = 0; i < frames; i++) {
        l[i] = prog[i] + noise[i];
        r[i] = prog[i] - noise[i];
    }
    const auto in = interleave(l, r);

    FmHissSettings s;  // the defaults
    auto m = make_module(&s);
    const auto out = run(*m, in, c.block, c.rate);

    const auto side_in = mid_or_side(in, warmup, measured, true);
    const auto side_out = mid_or_side(out, warmup + latency, measured, true);
    const auto mid_in = mid_or_side(in, warmup, measured, false);
    const auto mid_out = mid_or_side(out, warmup + latency, measured, false);
    const double side_drop = db(band_power(side_in, lo, hi, rate) / band_power(side_out, lo, hi, rate));
    const double mid_change = db(band_power(mid_out, 0.0, rate, rate) / band_power(mid_in, 0.0, rate, rate));
    std::vector<double> mid_error(measured);
    for (size_t i = 0; i < measured; i++) mid_error[i] = mid_out[i] - mid_in[i];
    const double mid_error_db = db(band_power(mid_error, 0.0, rate, rate) / band_power(mid_in, 0.0, rate, rate));

    EXPECT_GE(side_drop, 6.0);
    EXPECT_LT(std::fabs(mid_change), 0.1);
    EXPECT_LT(mid_error_db, -30.0);  // the mid keeps its waveform, not just its power
    RecordProperty("side_drop_db", std::to_string(side_drop));
    RecordProperty("mid_error_db", std::to_string(mid_error_db));
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Rates, FmHissProgrammeTest,
                         testing::Values(HissCase{32000.0f, 4096}, HissCase{44100.0f, 4096},
                                         HissCase{48000.0f, 1024}, HissCase{96000.0f, 2048},
                                         HissCase{192000.0f, 4096}, HissCase{44100.0f, 512}),
                         [](const testing::TestParamInfo<HissCase>& info) {
                             return std::to_string(static_cast<int>(info.param.rate)) + "_block" +
                                    std::to_string(info.param.block);
                         });

TEST_F(FmHissTest, CleanCorrelatedProgrammeComesOutUnchanged) {
    // The same programme in both channels, and panned (right at 0.7): nothing
    // is opposite in phase, so nothing may go.
    const float rate = 48000.0f;
    const size_t frames = 3 * 48000;
    const size_t latency = 1023;
    const auto prog = programme(frames, rate);
    for (const float pan : {1.0f, 0.7f}) {
        SCOPED_TRACE(testing::Message() << "right at " << pan);
        std::vector<float> r(frames);
        for (size_t i = 0; i < frames; i++) r[i] = pan * prog[i];
        const auto in = interleave(prog, r);
        FmHissSettings s;
        s.reduce = 300.0f;
        s.maxMultiplier = 5.0f;
        auto m = make_module(&s);
        const auto out = run(*m, in, 4096, rate);
        for (int ch = 0; ch < 2; ch++) {
            std::vector<double> x(frames - latency), y(frames - latency);
            for (size_t i = 0; i + latency < frames; i++) {
                x[i] = in[2 * i + ch];
                y[i] = out[2 * (i + latency) + ch];
            }
            const double change = db(band_power(y, 0.0, rate, rate) / band_power(x, 0.0, rate, rate));
            EXPECT_LT(std::fabs(change), 0.1) << "channel " << ch;
            double worst = 0.0;
            for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::fabs(x[i] - y[i]));
            EXPECT_LT(worst, 1e-3) << "channel " << ch;
        }
    }
}

TEST_F(FmHissTest, IdenticalChannelsRemoveNothing) {
    // Whatever the settings, equal channels give the reconstruction alone:
    // bit for bit what reduce 0 gives.
    const float rate = 44100.0f;
    const size_t frames = 40000;
    const auto prog = programme(frames, rate);
    auto noise = band_noise(frames, 2000.0, 20000.0, rate, 0.05, 2);
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; i++) x[i] = prog[i] + noise[i];
    const auto in = interleave(x, x);
    for (const int32_t block : {4096, 128}) {
        FmHissSettings off;
        off.reduce = 0.0f;
        FmHissSettings hard;
        hard.reduce = 300.0f;
        hard.maxMultiplier = 5.0f;
        hard.medianPos = 0.0f;
        hard.delay = 0.0f;
        auto a = make_module(&off);
        auto b = make_module(&hard);
        const auto ref = run(*a, in, block, rate);
        const auto out = run(*b, in, block, rate);
        ASSERT_EQ(0, std::memcmp(ref.data(), out.data(), ref.size() * sizeof(float))) << "block " << block;
        EXPECT_EQ(inside(b).removedSum, 0.0f);
    }
}

TEST_F(FmHissTest, SilenceSquareAndDcStayFinite) {
    const size_t frames = 24000;
    for (const float rate : {32000.0f, 44100.0f, 96000.0f, 192000.0f}) {
        for (int kind = 0; kind < 4; kind++) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " signal " << kind);
            std::vector<float> l(frames), r(frames);
            for (size_t i = 0; i < frames; i++) {
                const float sq = ((i / 37) % 2) ? 1.0f : -1.0f;
                switch (kind) {
                    case 0: l[i] = r[i] = 0.0f; break;                 // silence
                    case 1: l[i] = r[i] = sq; break;                   // full-scale square
                    case 2: l[i] = sq; r[i] = -sq; break;              // square in opposite phase
                    default: l[i] = 1.0f; r[i] = -1.0f; break;         // DC, opposite signs
                }
            }
            const auto in = interleave(l, r);
            for (const int32_t block : {4096, 256}) {
                FmHissSettings s;
                s.reduce = 300.0f;
                s.maxMultiplier = 5.0f;
                s.delay = 0.2f;
                auto m = make_module(&s);
                const auto out = run(*m, in, block, rate);
                for (size_t i = 0; i < out.size(); i++) ASSERT_TRUE(std::isfinite(out[i])) << i;
                EXPECT_TRUE(std::isfinite(inside(m).finalLevel));
                EXPECT_TRUE(std::isfinite(inside(m).variability));
                if (kind == 0) {
                    for (float v : out) ASSERT_EQ(v, 0.0f);
                }
                if (kind == 3 && block == 4096) {
                    // The channel means go round the spectral step: DC comes back whole.
                    EXPECT_NEAR(out[2 * (frames - 1)], 1.0f, 1e-5f);
                    EXPECT_NEAR(out[2 * (frames - 1) + 1], -1.0f, 1e-5f);
                }
            }
        }
    }
}

TEST_F(FmHissTest, NonFiniteInputDoesNotPoisonTheHistory) {
    // A burst of NaN passes through, but the level history keeps finite values,
    // so the reduction works again once the burst has left the frames.
    const float rate = 44100.0f;
    const size_t frames = 5 * 44100;
    const auto prog = programme(frames, rate);
    const auto noise = band_noise(frames, 2205.0, 19845.0, rate, 0.01 * rms_of(prog), 4);
    std::vector<float> l(frames), r(frames);
    for (size_t i = 0; i < frames; i++) {
        l[i] = prog[i] + noise[i];
        r[i] = prog[i] - noise[i];
    }
    auto in = interleave(l, r);
    for (size_t i = 30000; i < 30010; i++) in[2 * i] = std::nanf("");
    FmHissSettings s;
    s.delay = 0.5f;
    auto m = make_module(&s);
    const auto out = run(*m, in, 4096, rate);
    for (float v : inside(m).levelHistory) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(inside(m).smoothedLevel));
    const size_t tail = 1 << 15;
    const size_t first = frames - tail;
    for (size_t i = first; i < frames; i++) ASSERT_TRUE(std::isfinite(out[2 * i])) << i;
    const auto side_in = mid_or_side(in, first - 1023, tail, true);
    const auto side_out = mid_or_side(out, first, tail, true);
    EXPECT_GE(db(band_power(side_in, 2205.0, 19845.0, rate) / band_power(side_out, 2205.0, 19845.0, rate)), 6.0);
}

// SortBins orders the measures as the shared stable merge sort does, bit for
// bit: ties, +0 against -0 (equal keys that differ in their bits), infinities,
// and NaNs, whose placement only that merge sort defines.
TEST(FmHissSortBins, SameSequenceAsTheSharedMergeSort) {
    FmHissSettings settings;
    ModulePtr m = make_module(&settings);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 15);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    struct Case {
        int32_t count;
        bool nan;
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{187, false}, Case{512, false},
                         Case{1023, false}, Case{5, true}, Case{512, true}}) {
        for (int round = 0; round < 4; round++) {
            std::vector<float> src(static_cast<size_t>(c.count));
            for (float& v : src) {
                const int k = pick(rng);
                v = k == 0 ? 0.0f : k == 1 ? -0.0f : k == 2 ? 0.25f : k == 3 ? INFINITY : value(rng);
            }
            if (c.nan) src[static_cast<size_t>(round) % src.size()] = NAN;
            if (c.nan && round > 1) src[src.size() / 2] = -NAN;
            std::vector<float> want(src), scratch(src.size()), got(src.size() + 1, 7.0f);
            merge_sort_by_key_n(want.data(), scratch.data(), c.count);
            m->SortBins(src.data(), got.data(), c.count);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                << "count " << c.count << " nan " << c.nan << " round " << round;
            EXPECT_EQ(got[src.size()], 7.0f);  // nothing past `count` written
        }
    }
}

}  // namespace

}  // namespace fm_hiss_test
