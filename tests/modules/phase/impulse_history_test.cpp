// Impulse history: taps cut from the rotator's response, the FIR pass across
// blocks with their re-processed tails, the magnitude correction gains and the
// rebuild rule.
#include "modules/phase/impulse_history.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "modules/phase/phase_rotator.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/impulse_history_view.h"
#include "support/phase_rotator_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace impulse_history_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Deterministic noise in [-1, 1).
struct Noise {
    // Each test seeds its own generator, so a run draws the same numbers every time and a failure
    // can be repeated.
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed) {}
    float operator()() {
        // Unsigned arithmetic wraps modulo 2^32, which is the modulus this generator relies on.
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly. The largest value,
        // 16,777,215 / 8,388,608 - 1, therefore stays just below 1 instead of rounding up to it.
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
};

// Windows for the FIR pass alone: a linear cross-fade (plain mode) or equal
// shares of the overlapping blocks (overlap-add mode), no output weighting.
struct TestFraming {
    std::vector<float> ones, fade, share;
    // Holds raw pointers into the vectors above. Returning the struct by value keeps them good
    // because the heap arrays stay where they are, but a copy would still point at the source's
    // arrays.
    ImpulseHistoryFraming framing;

    static TestFraming Plain(int length, int overlap) {
        TestFraming t;
        t.ones.assign(length, 1.0f);
        t.fade.assign(length, 1.0f);
        // The falling ramp starts here, so the two ramps stay apart only while overlap is at most
        // half of length. With overlap 0 the loop does nothing and the fade stays 1 throughout.
        const int e = length - overlap;
        for (int j = 0; j < overlap; j++) {
            // The half-sample offset makes the ramps mirror each other. For length 256 and overlap
            // 64, fade[0] is 0.0078 and fade[192] is 0.9922; the next block's sample 0 falls on
            // this block's sample 192, so the two weights sum to 1.
            t.fade[j] = (j + 0.5f) / overlap;
            t.fade[e + j] = 1.0f - t.fade[j];
        }
        t.framing = {length, overlap, overlap, e, false, t.ones.data(), t.fade.data(), t.ones.data(),
                     t.ones.data()};
        return t;
    }
    static TestFraming OverlapAdd(int length, int hop) {
        TestFraming t;
        t.ones.assign(length, 1.0f);
        // With hop 64 and length 256 each block contributes 0.25, and the four blocks that cover a
        // sample add up to 1. This needs length to be a multiple of hop.
        t.share.assign(length, static_cast<float>(hop) / length);
        const int overlap = length - hop;
        t.framing = {length, overlap, overlap, hop, true, t.ones.data(), t.share.data(), t.ones.data(),
                     t.ones.data()};
        return t;
    }
};

// y[t] = sum over m = 0..S of coefficient[S - m] x[t - m], in double.
std::vector<double> convolve(const std::vector<float>& x, const float* coefficient, int span) {
    std::vector<double> y(x.size(), 0.0);
    for (size_t t = 0; t < x.size(); t++) {
        double sum = 0.0;
        for (int m = 0; m <= span && m <= static_cast<int>(t); m++) sum += double(coefficient[span - m]) * x[t - m];
        y[t] = sum;
    }
    return y;
}

// The rotator's response to an impulse at sample 2,048 of 4,096, measured on a
// rotator of its own.
std::vector<float> measured_response(const PhaseRotatorSettings& settings, float rate) {
    std::unique_ptr<PhaseRotator> rotator(new PhaseRotator(settings));
    rotator->Design(rate, 12);
    std::vector<float> h(kBlockChannelStride, 0.0f);
    // The impulse sits in the middle so that the response has room on both sides: 2,048 samples
    // before the centre and 2,047 after it.
    h[2048] = 1.0f;
    uint8_t order = 0;
    rotator->ProcessBands(nullptr, h.data(), 1, &order);
    // Trims the channel stride to the 4,096 samples that the design size of 2^12 covers.
    h.resize(4096);
    return h;
}

class ImpulseHistoryTest : public ::testing::Test {
protected:
    // The FFT setups are shared by the whole suite, so they are acquired before the first fixture
    // exists and released after the last one is gone.
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        pool_ = create_scratch_pool();
        ASSERT_NE(pool_, nullptr);
        // A failed assertion here skips the test body, so no test runs on an analyzer that did not
        // initialise.
        ASSERT_TRUE(analyzer_.Init());
        rotatorSettings_.enabled = 1;
        rotatorSettings_.startFrequency = 150.0f;
        rotatorSettings_.startSpeed = 300.0f;
        rotatorSettings_.smoothness = 0.95f;
        rotatorSettings_.rotations = 2.0f;
        // A new history for each test means that its first accepted block has no earlier taps or
        // delay line to reuse.
        history_.reset(new ImpulseHistory());
    }
    void TearDown() override { destroy_scratch_pool(pool_); }

    BlockFormat Format(int log2n, int overlap, float rate) {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = overlap;
        f.overlap2 = overlap;
        f.log2_size = log2n;
        f.rate = rate;
        f.hop = f.length - overlap;
        // Set only when more than half of the block overlaps: an overlap of 3,072 in 4,096 gives
        // 1, while 1,024 in 4,096 or 256 in 1,024 gives 0.
        f.half_overlapped = 2 * overlap > f.length ? 1 : 0;
        f.analyzer = &analyzer_;
        f.pool = pool_;
        // Runs the shared analyzer on this framing. Run hands that same analyzer to the module, so
        // a test calls Format for a framing before it runs blocks with it.
        analyzer_.Process(f, 0);
        return f;
    }

    // One block as the chain runs it: prepared for the framing (a framing it
    // refuses passes the block unchanged), handed the lengths and the
    // rotation's record, then the block.
    void Run(const BlockFormat& f, std::vector<float>& block, int channels, uint8_t* order) {
        BlockSpec spec;
        spec.rate = f.rate;
        spec.log2_size = f.log2_size;
        spec.length = f.length;
        spec.overlap = f.overlap;
        spec.channels = channels;
        ModuleServices services;
        services.pool = pool_;
        services.analysis = &analyzer_;
        // The early return comes before the block or the order flag is touched, and it also leaves
        // the history without this call's settings.
        if (!history_->PrepareFor(spec, services)) return;
        // The settings are handed over on every call, so a test changes a parameter just by
        // writing to settings_ or rotatorSettings_ before the next Run.
        history_->SetParams({settings_, rotatorSettings_});
        StereoBlock view(block.data(), channels, f.length, *order, &services);
        history_->Process(view);
        *order = view.order();
    }

    ScratchPool* pool_ = nullptr;
    BlockAnalyzer analyzer_;
    PhaseRotatorSettings rotatorSettings_;
    ImpulseHistorySettings settings_;
    std::unique_ptr<ImpulseHistory> history_;
};

TEST_F(ImpulseHistoryTest, TapsAreTheMeasuredResponseCutAroundItsCentre) {
    struct Case {
        // The expected lengths are those after clamping. In the fourth case 2,048 + 2,047 gives a
        // span of 4,095, which is 4,096 taps because the centre counts too.
        int look_ahead, look_back, expect_ahead, expect_back;
    } cases[] = {
        {20, 112, 20, 112},       // the usual lengths
        {0, 0, 0, 0},             // one tap: the centre
        {300, 40, 300, 40},
        {9000, 5000, 2048, 2047}, // clamped to the measured samples and 4,096 taps
        {10, 3000, 10, 2047},     // a look-back past the measured samples
    };
    const float rate = 48000.0f;
    const auto h = measured_response(rotatorSettings_, rate);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ahead " << c.look_ahead << " back " << c.look_back);
        settings_.lookAhead = c.look_ahead;
        settings_.lookBack = c.look_back;
        const BlockFormat f = Format(10, 256, rate);
        // Silence is enough here: the taps depend on the settings and the rate, and only they are
        // inspected.
        std::vector<float> block(2 * kBlockChannelStride, 0.0f);
        uint8_t order = 0;
        Run(f, block, 2, &order);
        // Each case differs from the one before in at least one length, so every pass must build
        // its taps anew.
        ASSERT_TRUE(inside(history_).rebuilt);
        const ImpulseHistoryBuffer* b = inside(history_).buffer;
        EXPECT_EQ(b->lookAhead, c.expect_ahead);
        EXPECT_EQ(b->lookBack, c.expect_back);
        EXPECT_EQ(b->span, c.expect_ahead + c.expect_back);
        EXPECT_LE(b->span, 4095);
        for (int i = 0; i <= b->span; i++) {
            // The taps are the response reversed. For 20 ahead and 112 back, coefficient[0] is
            // h[2160], coefficient[112] is the centre h[2048] and coefficient[132] is h[2028]. In
            // the clamped case the index runs from 4,095 down to 0 and just stays inside h.
            ASSERT_NEAR(b->coefficient[i], h[c.expect_back + 2048 - i], 1e-6) << "tap " << i;
        }
        if (c.look_ahead == 0 && c.look_back == 0) {
            EXPECT_NEAR(b->coefficient[0], h[2048], 1e-6);
        }
    }
}

TEST_F(ImpulseHistoryTest, FirPassOverBlocksEqualsOneContinuousConvolution) {
    struct Case {
        bool overlap_add;
        // The third number is the overlap in plain mode but the hop in overlap-add mode.
        int length, overlap_or_hop, look_ahead, look_back;
    } cases[] = {
        {false, 256, 64, 20, 112},   // plain: cross-faded start, re-processed tail
        {false, 512, 128, 700, 300}, // taps longer than a block
        {false, 128, 0, 3, 5},       // no overlap at all
        {true, 256, 64, 20, 112},    // overlap-add: four blocks over each sample
        {true, 512, 128, 40, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.overlap_add ? "overlap-add" : "plain") << " L " << c.length);
        std::unique_ptr<ImpulseHistoryBuffer> b(new ImpulseHistoryBuffer());
        b->lookAhead = c.look_ahead;
        b->lookBack = c.look_back;
        Noise noise(7);
        // The taps are random and written straight into the buffer, so this test depends on
        // neither the rotator nor the tap builder.
        for (int i = 0; i <= c.look_ahead + c.look_back; i++) b->coefficient[i] = noise() * 0.1f;

        TestFraming t = c.overlap_add ? TestFraming::OverlapAdd(c.length, c.overlap_or_hop)
                                      : TestFraming::Plain(c.length, c.overlap_or_hop);
        // The distance between block starts: 256 - 64 = 192 in the first plain case, and the hop
        // of 64 itself in the first overlap-add case.
        const int advance = c.overlap_add ? c.overlap_or_hop : c.length - c.overlap_or_hop;
        // The stream starts with a block of silence, so that the first block has
        // no earlier samples to miss.
        const int blocks = 12;
        std::vector<float> stream(c.length + blocks * advance + c.length, 0.0f);
        // The silence also covers the start of overlap-add. With length 256 and hop 64, blocks 0
        // to 2 finish samples that fewer than four blocks have reached, but those lie below sample
        // 256, where the expected output is 0 anyway.
        for (size_t i = c.length; i < stream.size(); i++) stream[i] = noise();
        // The reference is not shifted by the look-ahead, so the filter's output is compared at
        // the same stream position and the look-ahead shows up purely as latency in the taps.
        const auto expected = convolve(stream, b->coefficient, c.look_ahead + c.look_back);

        std::vector<float> block(2 * kBlockChannelStride);
        uint8_t order = 0;
        double worst = 0.0;
        for (int k = 0; k < blocks; k++) {
            const int start = k * advance;
            // Opposite signs make the two channels differ, so a delay line or tail mixed up
            // between them would show in the error.
            for (int ch = 0; ch < 2; ch++) {
                // Channel 1 carries the stream negated.
                for (int j = 0; j < c.length; j++)
                    block[ch * kBlockChannelStride + j] = (ch ? -1 : 1) * stream[start + j];
            }
            ImpulseHistory::AnalyzeBlock(b.get(), t.framing, block.data(), 2, &order);
            // Every block's new samples are final; in plain mode so is the tail,
            // which the next block then takes back.
            const int checked = c.overlap_add ? advance : c.length;
            // In overlap-add mode the samples past the hop still await shares from later blocks,
            // so they cannot be compared yet.
            for (int j = 0; j < checked; j++) {
                const double want = expected[start + j];
                worst = std::max(worst, std::abs(block[j] - want));
                worst = std::max(worst, std::abs(block[kBlockChannelStride + j] + want));
            }
        }
        EXPECT_LT(worst, 2e-5);
    }
}

TEST_F(ImpulseHistoryTest, FourLaneSumMatchesThePlainTapSum) {
    // FilterSample advances the delay line of its buffer, so each of the three variants needs its
    // own buffer to see the same input history.
    std::unique_ptr<ImpulseHistoryBuffer> a(new ImpulseHistoryBuffer());
    std::unique_ptr<ImpulseHistoryBuffer> p(new ImpulseHistoryBuffer());
    std::unique_ptr<ImpulseHistoryBuffer> g(new ImpulseHistoryBuffer());
    Noise noise(3);
    for (auto* b : {a.get(), p.get(), g.get()}) {
        b->lookAhead = 1000;
        b->lookBack = 1037;
        // A span of 2,037 means 2,038 taps, which is 509 groups of four with two left over, so the
        // sum is also tested on a count that four lanes do not divide.
        b->span = 2037;
    }
    for (int i = 0; i <= 2037; i++) a->coefficient[i] = p->coefficient[i] = g->coefficient[i] = noise();
    // Run past one wrap of the delay line.
    for (int n = 0; n < 5000; n++) {
        const float x = noise();
        const float vec = a->FilterSample(x, 1);
        // This switch outlives the call. It is turned back on before the assertions below, because
        // a failing one leaves the test at once and would otherwise leave the path off for later
        // tests.
        set_optimised_path(false);
        const float generic = g->FilterSample(x, 1);
        set_optimised_path(true);
        const float plain = p->FilterSamplePlain(x, 1);
        // The two four-lane versions must agree bit for bit. The plain sum only has to come close,
        // since adding in another order rounds differently; the tolerance grows with the result,
        // for example 0.002 at a value of 9.
        ASSERT_EQ(vec, generic) << n;
        ASSERT_NEAR(vec, plain, 2e-4f * (1.0f + std::abs(plain))) << n;
    }
}

TEST_F(ImpulseHistoryTest, NegativeSpanGivesSilence) {
    // The lengths add up to -5, so there is no tap to apply, not even the centre one.
    settings_.lookAhead = -10;
    settings_.lookBack = 5;
    const BlockFormat f = Format(10, 256, 44100.0f);
    std::vector<float> block(2 * kBlockChannelStride, 0.0f);
    // A non-zero input is needed to tell real silence from a block that was passed through
    // unchanged.
    for (int i = 0; i < 1024; i++) block[i] = block[kBlockChannelStride + i] = std::sin(0.1 * i);
    uint8_t order = 0;
    Run(f, block, 2, &order);
    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(block[i], 0.0f);
        ASSERT_EQ(block[kBlockChannelStride + i], 0.0f);
    }
}

TEST_F(ImpulseHistoryTest, LongTapsRotateLikeTheRotatorWithLookAheadLatency) {
    // With generous lengths the FIR is the rotator's response: a steady sine
    // comes out with unit gain, delayed by lookAhead and lagged by pi v.
    settings_.lookAhead = 1500;
    // Both lengths lie within the clamping limits, so the span is 3,000 and the centre of the
    // response sits 1,500 samples behind the newest input.
    settings_.lookBack = 1500;
    const float rate = 48000.0f;
    const BlockFormat f = Format(10, 256, rate);
    std::vector<float> block(2 * kBlockChannelStride, 0.0f);
    uint8_t order = 0;
    Run(f, block, 1, &order);  // builds the taps
    const ImpulseHistoryBuffer* b = inside(history_).buffer;

    std::unique_ptr<PhaseRotator> design(new PhaseRotator(rotatorSettings_));
    design->Design(rate, 12);
    // These are bins of a 4,096-point transform, about 11.7 Hz apart at 48 kHz. Bin 12 lies near
    // 141 Hz, just under the start frequency of 150 Hz, and bin 700 near 8.2 kHz.
    for (int bin : {12, 40, 200, 700}) {
        const double w = 2.0 * kPi * bin / 4096.0;
        // atan2 gives the lag only up to whole turns, which does no harm because it is used solely
        // inside a cosine.
        const double lag = std::atan2(inside(design).rotationSin[bin], inside(design).rotationCos[bin]);
        double worst = 0.0;
        for (int n = 6000; n < 6100; n++) {
            double y = 0.0;
            // The cosine is evaluated directly at every tap, so the sine has no beginning and no
            // settling time enters the comparison.
            for (int m = 0; m <= b->span; m++) y += b->coefficient[b->span - m] * std::cos(w * (n - m));
            worst = std::max(worst, std::abs(y - std::cos(w * (n - settings_.lookAhead) - lag)));
        }
        EXPECT_LT(worst, 0.03) << "bin " << bin;
    }
}

TEST_F(ImpulseHistoryTest, CorrectionGainsAverageNeighbouringBinsOfTheCutResponse) {
    for (int log2n : {12, 10}) {
        SCOPED_TRACE(testing::Message() << "log2 " << log2n);
        settings_.lookAhead = 24;
        settings_.lookBack = 60;
        const BlockFormat f = Format(log2n, (1 << log2n) / 4, 44100.0f);
        std::vector<float> block(2 * kBlockChannelStride, 0.0f);
        uint8_t order = 0;
        Run(f, block, 2, &order);
        ASSERT_TRUE(inside(history_).rebuilt);
        const ImpulseHistoryBuffer* b = inside(history_).buffer;

        // The cut taps with raised-cosine ends, judged by FFTW at 4,096 points.
        std::vector<float> t(4096, 0.0f);
        const int s = b->span;
        for (int i = 0; i <= s; i++) t[i] = b->coefficient[i];
        // Half of the shorter side: 24 ahead and 60 back give a taper of 12 taps at each end,
        // which cannot reach the centre tap.
        const int taper = std::min(b->lookAhead, b->lookBack) / 2;
        for (int g = 0; g < taper; g++) {
            // For a taper of 12 the weight rises from 0.017 on the outermost tap to exactly 1 on
            // the twelfth, so it joins the untouched middle without a step.
            const double w = (1.0 - std::cos((g + 1) * kPi / taper)) / 2.0;
            t[g] *= w;
            t[s - g] *= w;
        }
        std::vector<fftwf_complex> spec(2049);
        // FFTW_ESTIMATE leaves the arrays alone while planning. A measuring plan would overwrite
        // t, which is already filled at this point.
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(4096, t.data(), spec.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);

        const int n = 1 << log2n;
        // The number of 4,096-point bins per block bin: 1 for a 4,096 block and 4 for a 1,024
        // block. In the latter, block bin 10 averages bins 36 to 44.
        const int e = 4096 >> log2n;
        // The DC gain is fixed at 1 and takes no part in the averaging, so the loop starts at bin
        // 1.
        EXPECT_EQ(inside(history_).gain[0], 1.0f);
        for (int j = 1; j <= n / 2; j++) {
            double a = 0.0;
            int count = 0;
            for (int k = j * e - e; k <= j * e + e; k++) {
                if (k < 0 || k > 2048) continue;
                a += std::hypot(spec[k][0], spec[k][1]);
                count++;
            }
            // 3 bins per block bin at 4,096 points, 9 at 1,024; the last block bin
            // only reaches bin 2,048.
            if (j < n / 2) {
                ASSERT_EQ(count, 2 * e + 1);
            } else {
                ASSERT_EQ(count, e + 1);
            }
            // count / a is the inverse of the mean magnitude. A mean of 0.8 gives a gain of 1.25,
            // while a mean of 0.4 would give 2.5 and is held at 2.
            double want = std::clamp(count / a, 0.5, 2.0);
            // Bin 1 goes halfway between the fixed DC gain and its own, after the clamp: 1.25
            // becomes 1.125.
            if (j == 1) want = (want + 1.0) / 2.0;
            ASSERT_NEAR(inside(history_).gain[j], want, 1e-3 * want) << "bin " << j;
            ASSERT_GE(inside(history_).gain[j], 0.5f);
            ASSERT_LE(inside(history_).gain[j], 2.0f);
        }
    }
}

// (A reset clears the filter's lines and keeps the taps built for the same
// inputs.)
TEST_F(ImpulseHistoryTest, RebuildsOnlyWhenAnInputChanges) {
    const BlockFormat f = Format(10, 256, 48000.0f);
    std::vector<float> block(2 * kBlockChannelStride, 0.0f);
    uint8_t order = 0;
    // Applies one change, runs a block and reports whether that run rebuilt the taps. Changes pile
    // up from call to call, so each check compares with the state the previous one left behind.
    auto rebuilds = [&](auto&& change) {
        change();
        Run(f, block, 2, &order);
        return inside(history_).rebuilt;
    };
    EXPECT_TRUE(rebuilds([] {}));
    EXPECT_FALSE(rebuilds([] {}));
    EXPECT_FALSE(rebuilds([&] { history_->Reset(); }));
    EXPECT_TRUE(rebuilds([&] { rotatorSettings_.smoothness = 0.97f; }));
    EXPECT_TRUE(rebuilds([&] { rotatorSettings_.rotations = 3.0f; }));
    EXPECT_TRUE(rebuilds([&] { rotatorSettings_.startFrequency = 200.0f; }));
    EXPECT_TRUE(rebuilds([&] { rotatorSettings_.startSpeed = 250.0f; }));
    EXPECT_TRUE(rebuilds([&] { settings_.lookAhead = 30; }));
    EXPECT_TRUE(rebuilds([&] { settings_.lookBack = 90; }));
    // The enabled flag does not shape the response, so switching it must not cost a rebuild.
    EXPECT_FALSE(rebuilds([&] { rotatorSettings_.enabled = 0; }));
    // The block size and the rate.
    const BlockFormat g = Format(11, 512, 48000.0f);
    Run(g, block, 2, &order);
    EXPECT_TRUE(inside(history_).rebuilt);
    // Same block size and overlap as the run before, so the rate is the only thing that can
    // trigger this rebuild.
    const BlockFormat r = Format(11, 512, 44100.0f);
    Run(r, block, 2, &order);
    EXPECT_TRUE(inside(history_).rebuilt);
}

TEST_F(ImpulseHistoryTest, OrderFlagEndsAsItBeganAndChannelsAreTreatedAlike) {
    for (uint8_t start : {uint8_t{0}, uint8_t{1}}) {
        // Starting afresh gives both values of the flag the same empty delay lines.
        history_.reset(new ImpulseHistory());
        const BlockFormat f = Format(10, 256, 44100.0f);
        std::vector<float> block(2 * kBlockChannelStride, 0.0f);
        Noise noise(11);
        for (int k = 0; k < 3; k++) {
            for (int i = 0; i < 1024; i++) block[i] = block[kBlockChannelStride + i] = noise();
            uint8_t order = start;
            Run(f, block, 2, &order);
            EXPECT_EQ(order, start);
            // Exact equality is asked for: identical input and identical earlier blocks must give
            // identical output in both channels, whichever value the flag starts with.
            for (int i = 0; i < 1024; i++) ASSERT_EQ(block[i], block[kBlockChannelStride + i]) << i;
        }
    }
}

TEST_F(ImpulseHistoryTest, TestSignalsStayFiniteAtEveryRate) {
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        // With 4,096 samples a block, these overlaps give hops of 3,072 and 1,024.
        for (int overlap : {1024, 3072}) {  // plain and overlap-add framing
            history_.reset(new ImpulseHistory());
            const BlockFormat f = Format(12, overlap, rate);
            // Silence has to come first. The history is kept from one kind to the next, so after
            // the square wave or the constant its delay line would still hold signal and the zero
            // check would fail.
            for (int kind = 0; kind < 3; kind++) {
                std::vector<float> block(2 * kBlockChannelStride, 0.0f);
                for (int k = 0; k < 3; k++) {
                    for (int ch = 0; ch < 2; ch++) {
                        for (int i = 0; i < 4096; i++) {
                            float value = 0.0f;
                            // A full-scale square wave that flips every 50 samples and starts
                            // again at -1 in each block.
                            if (kind == 1) value = (i / 50) % 2 ? 1.0f : -1.0f;
                            if (kind == 2) value = 1.0f;
                            block[ch * kBlockChannelStride + i] = value;
                        }
                    }
                    uint8_t order = 0;
                    Run(f, block, 2, &order);
                    for (int ch = 0; ch < 2; ch++) {
                        for (int i = 0; i < 4096; i++) {
                            ASSERT_TRUE(std::isfinite(block[ch * kBlockChannelStride + i]))
                                << "rate " << rate << " overlap " << overlap << " kind " << kind;
                        }
                    }
                    if (kind == 0) {
                        EXPECT_EQ(*std::max_element(block.begin(), block.end()), 0.0f);
                    }
                }
            }
        }
    }
}

TEST_F(ImpulseHistoryTest, BlocksOutsideTheRangeAreLeftAsTheyAre) {
    // 2^13 is 8,192 samples, a block size that PrepareFor is expected to refuse.
    const BlockFormat f = Format(13, 1024, 48000.0f);
    std::vector<float> block(2 * 8192 + 16, 0.5f);
    const std::vector<float> before = block;
    // Starting at 1 makes a flag that was cleared on the way out visible.
    uint8_t order = 1;
    Run(f, block, 1, &order);
    EXPECT_EQ(block, before);
    EXPECT_EQ(order, 1);
    // No earlier block was accepted in this test, so a set flag could only come from the refused
    // one.
    EXPECT_FALSE(inside(history_).rebuilt);
}

}  // namespace

}  // namespace impulse_history_test
