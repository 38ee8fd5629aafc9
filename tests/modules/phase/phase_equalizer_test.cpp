#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "modules/phase/phase_eq_design.h"
#include "modules/phase/phase_equalizer.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "support/module_rig.h"
#include "support/phase_equalizer_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace phase_equalizer_test {

namespace {

constexpr int32_t kStride = kBlockChannelStride;

struct FftTable {
    FftTable() { fft_setups_acquire(); }
    ~FftTable() { fft_setups_release(); }
};

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};

// Windows of a framing under which one continuous filtering is exactly what
// the concatenated block starts give: output window 1, tail weight 1, an
// input cross-fade that sums to 1 over the instants two blocks share, and in
// overlap-add mode an input fade of 1/(blocks per instant).
struct TestWindows {
    std::vector<float> w4, w5, w12, w22;
    TestWindows(int32_t L, int32_t X, bool ola) : w4(L, 1.0f), w5(L, 1.0f), w12(L, 1.0f), w22(L, 1.0f) {
        const int32_t E = L - X;
        if (!ola) {
            for (int32_t j = 0; j < X; j++) {
                w5[j] = (j + 0.5f) / static_cast<float>(X);
                w5[E + j] = 1.0f - w5[j];
            }
        } else {
            const float share = static_cast<float>(E) / static_cast<float>(L);  // hop / length
            std::fill(w5.begin(), w5.end(), share);
        }
    }
    PhaseEqFraming Framing(int32_t L, int32_t X, bool ola, ScratchPool* pool) const {
        PhaseEqFraming f;
        f.length = L;
        f.crossfade = X;
        f.tail = X;
        f.hop = L - X;
        f.overlapAdd = ola ? 1 : 0;
        f.w4 = w4.data();
        f.w5 = w5.data();
        f.w12 = w12.data();
        f.w22 = w22.data();
        f.pool = pool;
        return f;
    }
};

std::vector<float> random_signal(int32_t n, uint32_t seed, float amplitude = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = u(rng);
    return x;
}

// Writes `taps` as the stage does: lookAhead 0, lookBack n, tapsChanged 1.
void load_taps(PhaseEqualizerCore& core, const std::vector<float>& taps) {
    std::copy(taps.begin(), taps.end(), core.coefficient);
    core.lookAhead = 0;
    core.lookBack = static_cast<int32_t>(taps.size());
    core.tapsChanged = 1;
}

// y[t] = sum over m = 1 .. n of taps[n - m] x[t - m]: the core's tap convention,
// in double.
std::vector<double> reference_convolution(const std::vector<float>& x, const std::vector<float>& taps) {
    const int32_t n = static_cast<int32_t>(taps.size());
    std::vector<double> y(x.size(), 0.0);
    std::vector<int32_t> nonzero;
    for (int32_t k = 0; k < n; k++)
        if (taps[k] != 0.0f) nonzero.push_back(k);
    for (size_t t = 0; t < x.size(); t++) {
        double acc = 0.0;
        for (int32_t k : nonzero) {
            const int64_t src = static_cast<int64_t>(t) - (n - k);
            if (src >= 0) acc += static_cast<double>(taps[k]) * x[src];
        }
        y[t] = acc;
    }
    return y;
}

// Runs the stream through the core in blocks of L advancing by L - X (the
// first X samples of the stream must be 0). Returns the concatenated first
// L - X outputs of every block of channel 0 (channel 1 carries -x) and marks the
// blocks that came out dry.
struct StreamRun {
    std::vector<float> out;
    std::vector<bool> dry;
};

StreamRun run_stream(PhaseEqualizerCore& core, const std::vector<float>& x, const PhaseEqFraming& f,
                     bool slow, float key = 1.0f) {
    const int32_t L = f.length;
    const int32_t E = L - f.crossfade;
    std::vector<float> buffers(2 * kStride);
    std::vector<float> work(16384);
    StreamRun run;
    uint8_t order = 0;
    for (size_t start = 0; start + L <= x.size(); start += E) {
        for (int32_t j = 0; j < L; j++) {
            buffers[j] = x[start + j];
            buffers[kStride + j] = -x[start + j];
        }
        core.ProcessBlock(f, buffers.data(), 2, &order, slow, key, work.data());
        bool same = true;
        for (int32_t j = 0; j < L; j++) same = same && buffers[j] == x[start + j];
        run.dry.push_back(same);
        for (int32_t j = 0; j < E; j++) {
            EXPECT_EQ(buffers[kStride + j], -buffers[j]) << "channels differ at block start " << start;
            run.out.push_back(buffers[j]);
        }
    }
    return run;
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double a : v) m = std::max(m, std::fabs(a));
    return m;
}

class PhaseEqualizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_.reset(create_scratch_pool());
        ASSERT_NE(pool_, nullptr);
        core_ = new PhaseEqualizerCore();
        ASSERT_NE(core_, nullptr);
    }
    void TearDown() override { delete core_; }

    FftTable fft_;
    std::unique_ptr<ScratchPool, PoolDeleter> pool_;
    PhaseEqualizerCore* core_ = nullptr;
};

// ---------------------------------------------------------------------------
// Transform size

TEST(PhaseEqualizerTransform, SizeHoldsTheWholeConvolution) {
    struct Case {
        int32_t taps, length, log2;
    } cases[] = {{132, 2048, 12}, {12288, 4096, 14}, {0, 16, 5}, {1000, 1024, 11},
                 {1025, 1024, 12}, {8192, 4096, 14}, {4000, 256, 13}};
    for (const Case& c : cases) {
        EXPECT_EQ(PhaseEqualizerCore::TransformLog2(c.taps, c.length), c.log2) << c.taps << " " << c.length;
    }
    for (int32_t log2L = 5; log2L <= 12; log2L++) {
        const int32_t L = 1 << log2L;
        for (int32_t s = 0; s + L <= 16384; s += 97) {
            const int32_t F = 1 << PhaseEqualizerCore::TransformLog2(s, L);
            ASSERT_GE(F, s + L) << "S " << s << " L " << L;
            ASSERT_LE(F, 2 * (s + L));
        }
    }
}

// ---------------------------------------------------------------------------
// Block path and slow path against one continuous convolution

TEST_F(PhaseEqualizerTest, BothPathsEqualContinuousConvolution) {
    struct Case {
        int32_t L, X;
        bool ola;
        int32_t taps;
    } cases[] = {
        {2048, 1024, false, 132},   // F = 4,096
        {1024, 256, false, 3000},   // F = 4,096, taps longer than the block
        {2048, 1536, true, 700},    // overlap-add, four blocks per instant
        {512, 256, true, 40},       // overlap-add at half overlap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "L " << c.L << " X " << c.X << " ola " << c.ola);
        const int32_t E = c.L - c.X;
        std::vector<float> x = random_signal(E * 40 + c.X, 7u + c.taps);
        std::fill(x.begin(), x.begin() + c.X, 0.0f);
        const std::vector<float> taps = random_signal(c.taps, 99u + c.L, 0.2f);
        const std::vector<double> ref = reference_convolution(x, taps);
        const TestWindows w(c.L, c.X, c.ola);
        const PhaseEqFraming f = w.Framing(c.L, c.X, c.ola, pool_.get());

        for (bool slow : {false, true}) {
            if (slow && c.ola) continue;  // the direct FIR frames every block plainly
            delete core_;
            core_ = new PhaseEqualizerCore();
            load_taps(*core_, taps);
            const StreamRun run = run_stream(*core_, x, f, slow);
            const double scale = max_abs(ref);
            size_t checked = 0;
            for (size_t b = 0; b < run.dry.size(); b++) {
                const bool rebuilt_dry = !slow && b * E < static_cast<size_t>(core_->transformSize) &&
                                         E > (3 * c.L) / 8;
                if (rebuilt_dry) continue;  // see the dry-block test
                for (int32_t j = 0; j < E; j++) {
                    const size_t t = b * E + j;
                    ASSERT_NEAR(run.out[t], ref[t], 2e-5 * scale) << (slow ? "slow" : "block") << " t " << t;
                    checked++;
                }
            }
            EXPECT_GT(checked, static_cast<size_t>(20 * E));
        }
    }
}

// The slow and the block path agree when the output window and the tail
// weight are not 1 (output fades at both block ends, tail weight its inverse),
// at the largest transform and with the longest tap set.
TEST_F(PhaseEqualizerTest, SlowAndBlockPathsAgreeUnderShapedWindows) {
    struct Case {
        int32_t L, X, taps;
    } cases[] = {{2048, 512, 500}, {4096, 1024, 12288}};
    for (const Case& c : cases) {
        const int32_t L = c.L, E = L - c.X;
        TestWindows w(L, c.X, false);
        for (int32_t j = 0; j < c.X; j++) {
            const float ramp = 0.1f + 0.9f * std::sin(0.5f * static_cast<float>(M_PI) * (j + 0.5f) / c.X);
            w.w4[j] = ramp;
            w.w4[L - 1 - j] = ramp;
            w.w12[L - 1 - j] = 1.0f / ramp;
        }
        const PhaseEqFraming f = w.Framing(L, c.X, false, pool_.get());
        const std::vector<float> taps = random_signal(c.taps, 5u + c.taps, 0.05f);
        const int32_t blocks = 14;
        const std::vector<float> x = random_signal(E * blocks + c.X, 21u);
        PhaseEqualizerCore* slow = new PhaseEqualizerCore();
        load_taps(*slow, taps);
        load_taps(*core_, taps);
        std::vector<float> a(2 * kStride), b(2 * kStride), work(16384);
        uint8_t order_a = 0, order_b = 0;
        double worst = 0.0, peak = 0.0;
        int32_t compared = 0;
        for (int32_t k = 0; k < blocks; k++) {
            for (int32_t j = 0; j < L; j++) {
                a[j] = b[j] = x[k * E + j];
                a[kStride + j] = b[kStride + j] = 0.5f * x[k * E + j];
            }
            const bool dry = core_->dryCountdown >= 1 || k == 0;
            const uint8_t before = order_a;
            core_->ProcessBlock(f, a.data(), 2, &order_a, false, 1.0f, work.data());
            slow->ProcessBlock(f, b.data(), 2, &order_b, true, 1.0f, work.data());
            // Each pass over the channels toggles the order byte: one per block,
            // three for a dry block (copy, filter, copy back), one more for the
            // first block's clearing of the framing state.
            EXPECT_EQ(order_a, k == 0 ? before : uint8_t(before ^ 1)) << "block " << k;
            if (dry) continue;
            compared++;
            for (int32_t ch = 0; ch < 2; ch++) {
                for (int32_t j = 0; j < L; j++) {
                    worst = std::max(worst, static_cast<double>(std::fabs(a[ch * kStride + j] - b[ch * kStride + j])));
                    peak = std::max(peak, static_cast<double>(std::fabs(b[ch * kStride + j])));
                }
            }
        }
        delete slow;
        EXPECT_GT(compared, 5);
        EXPECT_GT(peak, 0.01);
        EXPECT_LE(worst, 1e-4 * peak) << "L " << L << " taps " << c.taps;
    }
}

// A tap set of 12,288 reaches 12,288 samples back; a stale value just past the
// taps the design wrote (coefficient[S]) takes no part in either path.
TEST_F(PhaseEqualizerTest, LongestAndShorterTapSetsSeeTheRightSamples) {
    struct Case {
        int32_t taps, L, X;
    } cases[] = {{12288, 4096, 1024}, {12288, 2048, 1024}, {5000, 1024, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "taps " << c.taps << " L " << c.L);
        std::vector<float> taps(c.taps, 0.0f);
        taps[0] = 0.5f;               // the sample S back
        taps[c.taps - 1] = 0.25f;     // one back
        taps[c.taps / 3] = -0.3f;
        const int32_t E = c.L - c.X;
        const int32_t blocks = std::max(20, 16384 / E + 8);
        std::vector<float> x = random_signal(E * blocks + c.X, 3u);
        std::fill(x.begin(), x.begin() + c.X, 0.0f);
        const std::vector<double> ref = reference_convolution(x, taps);
        const TestWindows w(c.L, c.X, false);
        const PhaseEqFraming f = w.Framing(c.L, c.X, false, pool_.get());
        for (bool slow : {true, false}) {
            delete core_;
            core_ = new PhaseEqualizerCore();
            if (c.taps < PhaseEqualizerCore::kMaxTaps) core_->coefficient[c.taps] = 1000.0f;  // stale
            load_taps(*core_, taps);
            const StreamRun run = run_stream(*core_, x, f, slow);
            const size_t from = slow ? 0 : static_cast<size_t>(core_->transformSize) + E;
            ASSERT_GT(run.out.size(), from + 4 * E);
            for (size_t t = from; t < run.out.size(); t++) {
                ASSERT_NEAR(run.out[t], ref[t], 1e-5) << (slow ? "slow" : "block") << " t " << t;
            }
        }
    }
}

TEST_F(PhaseEqualizerTest, NegativeTapCountGivesSilenceOnTheSlowPath) {
    core_->lookAhead = -5;
    core_->lookBack = 2;
    const TestWindows w(256, 64, false);
    const std::vector<float> x = random_signal(192 * 4 + 64, 8u);
    const StreamRun run = run_stream(*core_, x, w.Framing(256, 64, false, pool_.get()), true);
    for (float v : run.out) ASSERT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------------------
// Kernel rebuild and dry blocks

TEST_F(PhaseEqualizerTest, RebuildAndDryBlocks) {
    const int32_t L = 2048, X = 1024;
    const TestWindows w(L, X, false);
    const PhaseEqFraming f = w.Framing(L, X, false, pool_.get());
    const std::vector<float> x = random_signal(1024 * 24 + X, 4u);
    // Taps at the core's reset count (S = 132): F = 4,096, P = 1,024 > 768.
    std::vector<float> taps = random_signal(132, 2u, 0.3f);
    std::copy(taps.begin(), taps.end(), core_->coefficient);
    ASSERT_EQ(core_->tapsChanged, 0);

    std::vector<float> buf(2 * kStride);
    std::vector<float> work(16384);
    uint8_t order = 0;
    size_t at = 0;
    auto block = [&](float key) {
        std::copy(x.begin() + at, x.begin() + at + L, buf.begin());
        std::copy(x.begin() + at, x.begin() + at + L, buf.begin() + kStride);
        at += L - X;
        core_->ProcessBlock(f, buf.data(), 2, &order, false, key, work.data());
        return std::equal(buf.begin(), buf.begin() + L, x.begin() + (at - (L - X)));
    };
    // The first block rebuilds although no taps were written: it and the next
    // three come out dry, then processing starts.
    std::vector<bool> dry;
    for (int32_t k = 0; k < 6; k++) dry.push_back(block(0.5f));
    EXPECT_EQ(core_->kernelSize, 4096);
    EXPECT_EQ(core_->transformSize, 4096);
    EXPECT_EQ(core_->log2Transform, 12);
    EXPECT_EQ(dry, (std::vector<bool>{true, true, true, true, false, false}));

    // A change of the key alone rebuilds and starts the dry run again.
    dry.clear();
    for (int32_t k = 0; k < 6; k++) dry.push_back(block(0.7f));
    EXPECT_EQ(core_->kernelKey, 0.7f);
    EXPECT_EQ(dry, (std::vector<bool>{true, true, true, true, false, false}));

    // New taps with the same key and size: again.
    load_taps(*core_, taps);
    dry.clear();
    for (int32_t k = 0; k < 5; k++) dry.push_back(block(0.7f));
    EXPECT_EQ(core_->tapsChanged, 0);
    EXPECT_EQ(dry, (std::vector<bool>{true, true, true, true, false}));
    // Every set went back to the pool.
    for (int32_t i = 0; i < max_ss; i++) EXPECT_EQ(pool_->ss_inuse[i], 0) << i;
}

TEST_F(PhaseEqualizerTest, ShortHopRebuildStartsNoDryBlocks) {
    // Overlap-add with hop 512 <= floor(3 x 2048 / 8) = 768.
    const int32_t L = 2048, X = 1536;
    const TestWindows w(L, X, true);
    const PhaseEqFraming f = w.Framing(L, X, true, pool_.get());
    load_taps(*core_, random_signal(300, 6u, 0.3f));
    const std::vector<float> x = random_signal(512 * 12 + X, 9u);
    StreamRun run = run_stream(*core_, x, f, false, 0.25f);
    for (bool d : run.dry) EXPECT_FALSE(d);
    EXPECT_EQ(core_->dryCountdown, 0);
}

TEST_F(PhaseEqualizerTest, DryBlockWithoutAFreeScratchSetIsProcessed) {
    std::vector<float*> held;
    while (float* s = claim_ss(pool_.get())) held.push_back(s);
    const int32_t before = last_error().count;
    const int32_t L = 1024, X = 512;
    const TestWindows w(L, X, false);
    load_taps(*core_, std::vector<float>{0.0f, 0.5f, 0.0f});
    std::vector<float> buf(2 * kStride, 0.0f);
    for (int32_t j = 0; j < L; j++) buf[j] = buf[kStride + j] = j < X ? 0.0f : 1.0f;
    std::vector<float> work(16384);
    uint8_t order = 0;
    core_->ProcessBlock(w.Framing(L, X, false, pool_.get()), buf.data(), 2, &order, false, 1.0f, work.data());
    EXPECT_GT(last_error().count, before);
    EXPECT_EQ(std::string(last_error().text), "claim_ss: result != NULL");
    // Processed: the tap 2 back halves the step (with the plain-window ramp at X).
    EXPECT_NEAR(buf[X + 10], 0.5f, 1e-6);
    EXPECT_NEAR(buf[X], 0.0f, 1e-6);
    for (float* s : held) release_ss(pool_.get(), s);
}

// ---------------------------------------------------------------------------
// Tap design

// Group delay of the FIR g[m] = taps[n - m] (m = 1 .. n) at angular frequency
// w, in samples: Re(sum m g e^(-iwm) / sum g e^(-iwm)); also |H|.
void fir_response(const std::vector<float>& taps, double w, double* delay, double* magnitude) {
    const int32_t n = static_cast<int32_t>(taps.size());
    std::complex<double> h(0.0), dh(0.0);
    for (int32_t m = 1; m <= n; m++) {
        const double g = taps[n - m];
        if (g == 0.0) continue;
        const std::complex<double> e = std::polar(1.0, -w * m);
        h += g * e;
        dh += static_cast<double>(m) * g * e;
    }
    *delay = (dh / h).real();
    *magnitude = std::abs(h);
}

std::vector<float> bump_curve(double base_ms, double bump_ms, double centre_hz, double rate) {
    std::vector<float> d(PhaseEqualizer::kDesignBins);
    for (int32_t j = 0; j < PhaseEqualizer::kDesignBins; j++) {
        const double f = std::max(j * rate / PhaseEqualizer::kDesignSize, 1.0);
        const double o = std::log2(f / centre_hz);
        d[j] = static_cast<float>(base_ms + bump_ms * std::exp(-o * o));
    }
    return d;
}

// A delay rising in a straight line from 0 at DC to `top_ms` at the top bin.
std::vector<float> ramp_curve(double top_ms) {
    std::vector<float> d(PhaseEqualizer::kDesignBins);
    for (int32_t j = 0; j < PhaseEqualizer::kDesignBins; j++)
        d[j] = static_cast<float>(top_ms * j / (PhaseEqualizer::kDesignBins - 1));
    return d;
}

// The trim maps each delay extreme a quarter further out than it lies, so the
// span's end sits a quarter of the smallest delay before the least delayed
// part of the response: a curve that does not start at 0 needs look-ahead
// (the cases with a base delay give it enough).
TEST(PhaseEqualizerDesign, GroupDelayFollowsTheDrawnCurve) {
    FftTable fft;
    struct Case {
        double rate, base_ms, bump_ms, centre, ramp_ms;
        float lookahead, slope;
    } cases[] = {
        {48000.0, 1.0, 4.0, 1000.0, 0.0, 2.0f, 0.5f},
        {32000.0, 0.0, 8.0, 300.0, 0.0, 2.0f, 0.5f},
        {192000.0, 2.0, 3.0, 5000.0, 0.0, 2.0f, 0.5f},
        {44100.0, 0.5, 20.0, 150.0, 0.0, 1.0f, 0.0f},
        {48000.0, 0.0, 0.0, 1000.0, 5.0, 1.0f, 1.0f},  // ramp
        {44100.0, 0.0, 0.0, 1000.0, 20.0, 0.5f, 1.0f},  // steep ramp
    };
    std::vector<float> buffer(16386 + 32), work(16384), taps(PhaseEqualizerCore::kMaxTaps);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " bump " << c.bump_ms << " at " << c.centre
                                          << " ramp " << c.ramp_ms);
        const std::vector<float> d =
            c.ramp_ms > 0.0 ? ramp_curve(c.ramp_ms) : bump_curve(c.base_ms, c.bump_ms, c.centre, c.rate);
        const PhaseEqTapDesign design = phase_eq_design_taps(d.data(), static_cast<float>(c.rate), c.lookahead,
                                                             c.slope, buffer.data(), work.data(), taps.data());
        ASSERT_GT(design.taps, 0);
        ASSERT_LE(design.taps, PhaseEqualizerCore::kMaxTaps);
        const std::vector<float> fir(taps.begin(), taps.begin() + design.taps);
        const double samples_per_ms = 8192.0 * c.rate * static_cast<double>(1.2203853e-07f);
        double worst = 0.0, worst_mag = 0.0;
        const double f_low = std::max(200.0, 8.0 * c.rate / design.taps);
        for (double f = f_low; f <= 0.4 * c.rate; f *= 1.07) {
            const double bin = f * PhaseEqualizer::kDesignSize / c.rate;
            const int32_t j = static_cast<int32_t>(bin + 0.5);
            double delay, mag;
            fir_response(fir, 2.0 * M_PI * f / c.rate, &delay, &mag);
            const double expected = d[j] * samples_per_ms + design.baseDelay;
            worst = std::max(worst, std::fabs(delay - expected));
            worst_mag = std::max(worst_mag, std::fabs(20.0 * std::log10(mag)));
        }
        // Within a few samples, or a small share of the drawn spread (a
        // mirrored or mis-scaled design is off by the whole spread or a
        // quarter of it), above the lowest frequencies the span can shape; and
        // close to an all-pass.
        const double spread = (c.bump_ms + c.ramp_ms) * samples_per_ms;
        EXPECT_LT(worst, 3.0 + 0.025 * spread) << "spread " << spread;
        EXPECT_LT(worst_mag, 1.0);
    }
}

TEST(PhaseEqualizerDesign, FlatCurveGivesTheUnitImpulse) {
    FftTable fft;
    std::vector<float> d(PhaseEqualizer::kDesignBins, 0.0f);
    std::vector<float> buffer(16386 + 32), work(16384), taps(PhaseEqualizerCore::kMaxTaps, 7.0f);
    for (float lookahead : {0.0f, 1.0f, 2.0f}) {
        const PhaseEqTapDesign r =
            phase_eq_design_taps(d.data(), 48000.0f, lookahead, 1.0f, buffer.data(), work.data(), taps.data());
        EXPECT_EQ(r.tMin, 8192);
        EXPECT_EQ(r.tMax, 8192);
        EXPECT_EQ(r.margin, 16);
        EXPECT_EQ(r.latency, static_cast<int32_t>(16 * lookahead + 0.5f));
        EXPECT_EQ(r.first, 8192 - 16);
        EXPECT_EQ(r.taps, 16 + r.latency + 1);
        // One tap of 1 at the centre, nothing else: a pure delay of
        // baseDelay = latency + 1 samples.
        for (int32_t k = 0; k < r.taps; k++) {
            EXPECT_NEAR(taps[k], r.first + k == 8192 ? 1.0f : 0.0f, 1e-5) << k;
        }
        EXPECT_EQ(r.baseDelay, r.latency + 1);
    }
}

// The delay extremes map to 8,192 - 0.00125 x rate x d; the margin is a
// quarter of their distance plus 16, the latency the margin times A.
TEST(PhaseEqualizerDesign, TrimPositionsFollowTheDelayExtremes) {
    FftTable fft;
    struct Case {
        float rate, low_ms, high_ms, lookahead;
        int32_t t_min, t_max, margin, latency;
    } cases[] = {
        {48000.0f, 1.0f, 5.0f, 1.0f, 8132, 7892, 76, 76},
        {44100.0f, 0.0f, 10.0f, 0.5f, 8192, 7640, 154, 77},
        {96000.0f, 2.0f, 2.0f, 2.0f, 7952, 7952, 16, 32},
    };
    std::vector<float> buffer(16386 + 32), work(16384), taps(PhaseEqualizerCore::kMaxTaps);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " " << c.low_ms << " .. " << c.high_ms);
        std::vector<float> d(PhaseEqualizer::kDesignBins, c.low_ms);
        for (int32_t j = 2000; j < 2100; j++) d[j] = c.high_ms;
        const PhaseEqTapDesign r =
            phase_eq_design_taps(d.data(), c.rate, c.lookahead, 1.0f, buffer.data(), work.data(), taps.data());
        EXPECT_EQ(r.tMin, c.t_min);
        EXPECT_EQ(r.tMax, c.t_max);
        EXPECT_EQ(r.margin, c.margin);
        EXPECT_EQ(r.latency, c.latency);
        EXPECT_EQ(r.first, c.t_max - c.margin);
        EXPECT_EQ(r.first + r.taps - 1, c.t_min + c.latency);
    }
}

TEST(PhaseEqualizerDesign, NonFiniteCurveValuesGiveFiniteTaps) {
    FftTable fft;
    std::vector<float> d = bump_curve(1.0, 3.0, 1000.0, 48000.0);
    d[100] = NAN;
    d[4000] = INFINITY;
    std::vector<float> buffer(16386 + 32), work(16384), taps(PhaseEqualizerCore::kMaxTaps);
    const PhaseEqTapDesign r =
        phase_eq_design_taps(d.data(), 48000.0f, 1.0f, 1.0f, buffer.data(), work.data(), taps.data());
    ASSERT_GT(r.taps, 0);
    for (int32_t k = 0; k < r.taps; k++) ASSERT_TRUE(std::isfinite(taps[k])) << k;
}

// A record with a parametric delay curve: a bell of `gain` ms at `freq` Hz.
PhaseEqualizerParams bell_params(float gain, float freq) {
    PhaseEqualizerParams params;
    params.parametric = 1;
    params.bands.mode = 1;
    params.bands.gain[0] = gain;
    params.bands.freq[0] = freq;
    return params;
}

BlockSpec spec_at(float rate) { return kvtest::block_spec(rate, 2048, 2, nullptr, 512); }

// The redesign rule and what it hands the core: a design when the record or
// the prepared rate changes, none when nothing did; a reset keeps the design.
TEST(PhaseEqualizerDesign, RedesignsOnlyWhenAnInputChanges) {
    FftTable fft;
    PhaseEqualizerParams params = bell_params(4.0f, 1000.0f);
    params.lookahead = 1.0f;
    params.lookahead_slope = 0.5f;
    auto eq = std::make_unique<PhaseEqualizer>();
    ASSERT_NE(inside(eq).core, nullptr);
    EXPECT_EQ(inside(eq).designSize, -1);
    EXPECT_EQ(inside(eq).core->lookAhead, 20);
    EXPECT_EQ(inside(eq).core->lookBack, 112);
    EXPECT_EQ(eq->framing().log2_size, 12);

    // Handed a record before any framing: nothing to design for yet.
    eq->SetParams(params);
    EXPECT_EQ(inside(eq).designSize, -1);
    ASSERT_TRUE(eq->PrepareFor(spec_at(48000.0f), ModuleServices{}));
    EXPECT_EQ(inside(eq).designSize, 16384);
    EXPECT_EQ(inside(eq).core->lookAhead, 0);
    EXPECT_GT(inside(eq).core->lookBack, 16);
    EXPECT_EQ(inside(eq).core->tapsChanged, 1);
    // The delay curve is the curve's 16,384-point table, its last bin repeated.
    std::vector<float> table(8194);
    ResponseCurve copy = inside(eq).curve;
    copy.Update(16384, table.data(), 113, 1, 48000.0f);
    for (int32_t j = 0; j < 8192; j++) ASSERT_EQ(inside(eq).delayCurve[j], table[j]) << j;
    EXPECT_EQ(inside(eq).delayCurve[8192], inside(eq).delayCurve[8191]);
    EXPECT_GT(*std::max_element(inside(eq).delayCurve, inside(eq).delayCurve + 8193), 3.0f);

    inside(eq).core->tapsChanged = 0;
    eq->SetParams(params);
    EXPECT_EQ(inside(eq).core->tapsChanged, 0);

    struct Change {
        const char* what;
        void (*apply)(PhaseEqualizerParams&);
        float rate;
    } changes[] = {
        {"rate", [](PhaseEqualizerParams&) {}, 44100.0f},
        {"lookahead", [](PhaseEqualizerParams& p) { p.lookahead = 1.5f; }, 44100.0f},
        {"slope", [](PhaseEqualizerParams& p) { p.lookahead_slope = 0.25f; }, 44100.0f},
        {"curve", [](PhaseEqualizerParams& p) { p.bands.gain[0] = 6.0f; }, 44100.0f},
        {"drawn curve", [](PhaseEqualizerParams& p) { p.parametric = 0, p.drawn[40] = 2.0f; }, 44100.0f},
    };
    for (const Change& c : changes) {
        c.apply(params);
        ASSERT_TRUE(eq->PrepareFor(spec_at(c.rate), ModuleServices{}));
        eq->SetParams(params);
        EXPECT_EQ(inside(eq).core->tapsChanged, 1) << c.what;
        EXPECT_EQ(inside(eq).cachedRate, c.rate) << c.what;
        inside(eq).core->tapsChanged = 0;
        eq->SetParams(params);
        EXPECT_EQ(inside(eq).core->tapsChanged, 0) << c.what;
    }
    // A reset keeps the design: the core runs the same taps again.
    const int32_t taps = inside(eq).core->lookBack;
    eq->Reset();
    EXPECT_EQ(inside(eq).core->lookAhead, 0);
    EXPECT_EQ(inside(eq).core->lookBack, taps);
    inside(eq).core->tapsChanged = 0;
    eq->SetParams(params);
    EXPECT_EQ(inside(eq).core->tapsChanged, 0);
}

// ---------------------------------------------------------------------------
// Whole block through the module: finite output for silence, a full-scale
// square and DC at 32 to 192 kHz, on both paths.

TEST(PhaseEqualizerModule, FiniteForSilenceSquareAndDcAtAllRates) {
    FftTable fft;
    std::unique_ptr<ScratchPool, PoolDeleter> pool(create_scratch_pool());
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    std::vector<float> work(1 << 17);
    const FftBufferPair pair{nullptr, work.data()};
    std::vector<float> buf(2 * kStride);
    for (float rate : {32000.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (uint8_t slow : {0, 1}) {
            PhaseEqualizerParams params = bell_params(10.0f, 200.0f);
            params.slow_fir = slow;
            auto eq = std::make_unique<PhaseEqualizer>();
            const BlockSpec spec = spec_at(rate);
            BlockFormat fmt;
            fmt.length = 2048;
            fmt.overlap = fmt.overlap2 = 512;
            fmt.log2_size = 11;
            fmt.rate = rate;
            fmt.hop = 1536;
            analyzer.Process(fmt, 0);
            ModuleServices services;
            services.pool = pool.get();
            services.fft = &pair;
            services.analysis = &analyzer;
            ASSERT_TRUE(eq->PrepareFor(spec, services));
            eq->SetParams(params);
            EXPECT_EQ(inside(eq).designSize, PhaseEqualizer::kDesignSize);
            uint8_t order = 0;
            for (int32_t signal = 0; signal < 3; signal++) {
                for (int32_t k = 0; k < 8; k++) {
                    for (int32_t j = 0; j < fmt.length; j++) {
                        const int32_t t = k * fmt.hop + j;
                        const float v = signal == 0 ? 0.0f : signal == 1 ? ((t / 37) % 2 ? 1.0f : -1.0f) : 1.0f;
                        buf[j] = buf[kStride + j] = v;
                    }
                    StereoBlock block(buf.data(), 2, fmt.length, order, &services);
                    eq->Process(block);
                    order = block.order();
                    for (int32_t j = 0; j < fmt.length; j++) {
                        ASSERT_TRUE(std::isfinite(buf[j]) && std::isfinite(buf[kStride + j]))
                            << "rate " << rate << " slow " << int(slow) << " signal " << signal;
                        ASSERT_LT(std::fabs(buf[j]), 8.0f);
                        if (signal == 0) {
                            ASSERT_EQ(buf[j], 0.0f);
                        }
                    }
                }
            }
        }
    }
}

// On the block path a reset equalizer runs as a new one prepared and handed
// the same record: the same dry blocks after its kernel build, then the same
// filtered blocks, bit for bit.
TEST(PhaseEqualizerModule, ResetRunsAsANewEqualizerOnTheBlockPath) {
    FftTable fft;
    std::unique_ptr<ScratchPool, PoolDeleter> pool(create_scratch_pool());
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    BlockFormat fmt;
    fmt.length = 2048;
    fmt.overlap = fmt.overlap2 = 512;
    fmt.log2_size = 11;
    fmt.rate = 48000.0f;
    fmt.hop = 1536;
    analyzer.Process(fmt, 0);
    std::vector<float> work(1 << 17);
    const FftBufferPair pair{nullptr, work.data()};
    ModuleServices services;
    services.pool = pool.get();
    services.fft = &pair;
    services.analysis = &analyzer;
    const PhaseEqualizerParams params = bell_params(4.0f, 1000.0f);
    auto prepared = [&] {
        auto eq = std::make_unique<PhaseEqualizer>();
        EXPECT_TRUE(eq->PrepareFor(spec_at(48000.0f), services));
        eq->SetParams(params);
        return eq;
    };
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    auto block_of_noise = [&] {
        std::vector<float> x(2 * kStride, 0.0f);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t j = 0; j < fmt.length; j++) x[c * kStride + j] = noise(rng);
        return x;
    };
    auto used = prepared();
    for (int32_t k = 0; k < 6; k++) {
        std::vector<float> x = block_of_noise();
        StereoBlock block(x.data(), 2, fmt.length, 0, &services);
        used->Process(block);
    }
    used->Reset();
    auto fresh = prepared();
    bool filtered = false;
    for (int32_t k = 0; k < 6; k++) {
        const std::vector<float> in = block_of_noise();
        std::vector<float> a = in, b = in;
        StereoBlock block_a(a.data(), 2, fmt.length, 0, &services), block_b(b.data(), 2, fmt.length, 0, &services);
        used->Process(block_a);
        fresh->Process(block_b);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "block " << k;
        filtered = filtered || a != in;
    }
    EXPECT_TRUE(filtered) << "the blocks past the dry ones are filtered";
}

}  // namespace

}  // namespace phase_equalizer_test
