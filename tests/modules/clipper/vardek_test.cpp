// RF-mask analysis, clip kernels, clip pass and pre-gain of the final clipper.
#include <gtest/gtest.h>
#include <fftw3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/vardek_clip.h"
#include "modules/clipper/vardek_mask.h"
#include "modules/mpx/composite_test_support.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace vardek_test {

namespace {

using namespace feedtest;

// Lets a unique_ptr own the raw pointer that Clip2Ch::Create() hands back, so VardekClipper can
// decide by reset() when the clipper goes.
struct ClipDeleter {
    void operator()(Clip2Ch* c) const { delete c; }
};

// Holds the FFT setups for the length of one test: acquire and release must stay paired, and the
// analysis must not run outside them.
class FftUser : public ::testing::Test {
protected:
    void SetUp() override { fft_setups_acquire(); }
    void TearDown() override {
        // Puts the path switch back to optimised, so a test that chose the scalar path cannot pass
        // that choice on to the next one.
        set_optimised_path(true);
        fft_setups_release();
    }
};

// ---------------------------------------------------------------------------
// The state a clipper holds: it reads as freshly cleared (arrays zero, scalars
// at their defaults) while building it wrote only a few of its pages, so that
// a clipper whose RF mask stays off never pages the state in.

TEST(VardekStateHolderTest, StateReadsClearedWhileFewOfItsPagesAreResident) {
    // The holder is left alone until the residency count is taken: reading the arrays first would
    // page them in and spoil the measurement.
    VardekStateHolder holder;
    ASSERT_TRUE(holder);
    const VardekState& v = *holder;
    const long page = sysconf(_SC_PAGESIZE);
    // mincore() demands a page-aligned address, so the start is rounded down and the count covers
    // the partly used pages at both ends. With 4096-byte pages, a state of 8192 bytes starting 100
    // bytes into a page gives (100 + 8192 + 4095) / 4096 = 3 pages.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(&v) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(&v) + sizeof(VardekState) - begin + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), pages * page, resident.data()), 0);
    size_t count = 0;
    // Bit 0 of a mincore() byte tells whether the page is resident; the other bits carry no
    // promise and are masked off.
    for (unsigned char r : resident) count += r & 1;
    EXPECT_LE(count, 24u) << "of " << pages << " pages";
    // Gives the limit of 24 its meaning: a state that fitted in a few dozen pages would pass the
    // check above without proving anything.
    EXPECT_GT(pages, 400u);

    // Since -0.0f == 0.0f, the sign bit is tested as well; a NaN fails the comparison. Only +0.0f,
    // the value of memory filled with zero bytes, passes.
    const auto all_zero = [](const float* p, size_t n) {
        return std::all_of(p, p + n, [](float x) { return x == 0.0f && !std::signbit(x); });
    };
    EXPECT_TRUE(all_zero(v.composite_ring, std::size(v.composite_ring)));
    EXPECT_TRUE(all_zero(v.composite_x16, std::size(v.composite_x16)));
    EXPECT_TRUE(all_zero(v.vardek_mask, std::size(v.vardek_mask)));
    EXPECT_TRUE(all_zero(v.side_buffer, std::size(v.side_buffer)));
    // The rows of a two-dimensional array lie back to back, so its total size in floats lets one
    // flat scan cover them.
    EXPECT_TRUE(all_zero(&v.lane_output[0][0], sizeof(v.lane_output) / sizeof(float)));
    EXPECT_TRUE(all_zero(&v.post_work[0][0], sizeof(v.post_work) / sizeof(float)));
    EXPECT_EQ(v.composite_ring_pos, 0);
    // From here on the defaults are not zero, so cleared memory alone does not satisfy them: the
    // construction has to write these scalars.
    EXPECT_EQ(v.mask_reset_request, 1);
    EXPECT_EQ(v.plain_pass_limit, 1);
    EXPECT_EQ(v.mask_strength, 1.0f);
    EXPECT_EQ(v.residual_level, 1.3f);
    // -1 equals neither of the kinds 256 and 128 used in these tests, so the first PrepareTables()
    // call finds no table under its key and builds.
    EXPECT_EQ(v.analyser.table_kind, -1);
    EXPECT_EQ(v.analyser.sample_rate, 192000.0f);
    // The table is filled during construction: entry 1024 is a quarter turn of a 4096-step cycle,
    // where the sine reaches 1.
    EXPECT_FLOAT_EQ(v.analyser.sine_table[1024], 1.0f);
}

// ---------------------------------------------------------------------------
// Mask tables.

TEST(VardekMaskTable, LevelsByCarrierOffset) {
    struct Case {
        float f, outer, db;
    };
    // Offsets are in Hz from the carrier, and -100 stands for no limit. At 107.6 kHz the first
    // slope gives 15 + 0.1 * 0.90909 = 15.0909; at 141 kHz the second gives 30 + 17 * 0.35088 =
    // 35.965. Beyond 152.5 kHz the expected values follow outer + 0.45: 40 gives 40.45, 14.55
    // gives 15, while 14.5 would give 14.95 and reads as no limit.
    const Case cases[] = {
        {50000.0f, 40.0f, -100.0f},   {100000.0f, 40.0f, -100.0f},  {107400.0f, 40.0f, -100.0f},
        {107600.0f, 40.0f, 15.0909f}, {124000.0f, 40.0f, 30.0f},    {141000.0f, 40.0f, 35.965f},
        {152500.0f, 40.0f, 40.45f},   {152600.0f, 40.0f, 40.45f},   {169000.0f, 40.0f, 40.45f},
        {160000.0f, 14.5f, -100.0f},  {160000.0f, 14.55f, 15.0f},   {171000.0f, 40.0f, -100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        EXPECT_NEAR(VardekMaskAnalyser::MaskLevelDb(c.f, c.outer), c.db, 2e-3);
    }
}

// The ranges are two half-open pairs, [0] to [1] and [2] to [3], outside which a bin's limit must
// be negligible. Multiples of eight let a loop over a range run in whole groups without a
// remainder.
TEST_F(FftUser, ActiveRangesAreWholeGroupsOfEight) {
    auto an = std::make_unique<VardekMaskAnalyser>();
    for (float fb : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int32_t kind : {256, 128}) {
            SCOPED_TRACE(fb);
            SCOPED_TRACE(kind);
            // The analyser's rate is that of the composite, four times the audio rate; the FM
            // signal it builds runs at four times that again.
            an->sample_rate = 4.0f * fb;
            // Each step of the loops changes the kind, so the key differs from the previous one
            // and the first call has to rebuild.
            EXPECT_TRUE(an->PrepareTables(kind));
            EXPECT_FALSE(an->PrepareTables(kind));  // cached under its key
            const int32_t bins = kind / 2;
            for (int32_t r : an->ranges) {
                EXPECT_EQ(r % 8, 0);
                EXPECT_LE(r, bins);
            }
            // Every active bin lies inside a range.
            for (int32_t k = 0; k < bins; k++) {
                // A limit is a weight on bin power, so one at or under 1e-7 counts as no mask at
                // that bin, which may then fall outside both ranges.
                if (an->limits[k] > 1e-7f) {
                    const bool in = (k >= an->ranges[0] && k < an->ranges[1]) || (k >= an->ranges[2] && k < an->ranges[3]);
                    EXPECT_TRUE(in) << k;
                }
            }
            // At 32 kHz the composite rate is 128 kHz, the FM rate 512 kHz and a bin 2 kHz wide,
            // with the carrier in bin 64. Bin 0 is then 128 kHz away and bin 127 is 126 kHz away,
            // both under the mask, so the ranges must reach both ends.
            if (fb <= 42500.0f && kind == 256) {
                EXPECT_EQ(an->ranges[0], 0);
                EXPECT_EQ(an->ranges[3], 128);
            }
        }
    }
    // A change of the offset alone rebuilds.
    an->mask_offset = 1.0f;
    // Kind 128 at the last rate is what the loop built last, so the offset is the one part of the
    // key that differs here.
    EXPECT_TRUE(an->PrepareTables(128));
}

TEST(VardekMaskTable, SpreadWeightsForWidthOne) {
    float w[16];
    VardekMaskAnalyser::SpreadWeights(1.0f, w);
    // The weights rise as (2j + 1) / 15 up to j = 7, stay at 1 through j = 9 and fall as (33 - 2j)
    // / 15 after it. The shape is symmetric about index 8, so entry 0 has no mirror and entry 15
    // equals entry 1.
    const float expect[16] = {1.0f / 15, 3.0f / 15, 5.0f / 15, 7.0f / 15, 9.0f / 15, 11.0f / 15, 13.0f / 15, 1, 1,
                              1, 13.0f / 15, 11.0f / 15, 9.0f / 15, 7.0f / 15, 5.0f / 15, 3.0f / 15};
    for (int32_t j = 0; j < 16; j++) EXPECT_NEAR(w[j], expect[j], 1e-5f) << j;
}

// A phase increment counts steps of 1/4096 turn per FM sample. At r = 128 kHz the FM rate is 512
// kHz and a step is 125 Hz, so 75 kHz takes 600 steps and the increment falls from 1024 to 424,
// which is 53 kHz.
TEST(VardekMaskTable, CompositeOf4096LowersTheCarrierBy75kHz) {
    for (float r : {128000.0f, 192000.0f, 768000.0f}) {
        SCOPED_TRACE(r);
        const double fm = 4.0 * r;
        const int32_t base = VardekMaskAnalyser::PhaseIncrement(r, 0.0f, 1.0f);
        EXPECT_EQ(base, 1024);  // the carrier at r = a quarter of the FM rate
        // Both pairs multiply to 4096: sample and gain must act through their product alone.
        for (auto [x, g] : {std::pair{4096.0f, 1.0f}, std::pair{2048.0f, 2.0f}}) {
            const int32_t inc = VardekMaskAnalyser::PhaseIncrement(r, x, g);
            // Increments are kept modulo 4096, so values above half a turn stand for negative
            // frequencies and are unwrapped before the comparison.
            const int32_t signed_inc = inc > 2048 ? inc - 4096 : inc;
            const double f = signed_inc / 4096.0 * fm;
            // Whole table steps: within one step of the exact frequency.
            EXPECT_NEAR(r - f, 75000.0, fm / 4096.0 + 1e-6);
        }
        // Huge and non-finite products saturate instead of overflowing.
        for (float x : {1e30f, -1e30f, NAN, INFINITY}) {
            const int32_t inc = VardekMaskAnalyser::PhaseIncrement(r, x, 1.0f);
            // Even a NaN must come out as an increment from 0 to 4095; converting an unbounded
            // float to an integer would be undefined.
            EXPECT_GE(inc, 0);
            EXPECT_LT(inc, 4096);
        }
    }
}

// ---------------------------------------------------------------------------
// The analysis against a peer: double-precision FM modulator and FFTW Welch
// frames with the same mask formula.

class VardekPeer : public FftUser {};

// A level above 1 means that the spectrum around that entry breaks the mask. Analyser and peer get
// the same composite, and the test compares both their verdicts and, where the mask is broken, the
// size of the excess.
TEST_F(VardekPeer, LevelsExceedOneExactlyWhereThePeerPsdExceedsTheMask) {
    const int32_t N = 1024;
    const float fb = 48000.0f;
    const double r = 4.0 * fb, fs = 4.0 * r;
    auto an = std::make_unique<VardekMaskAnalyser>();
    an->sample_rate = static_cast<float>(r);
    an->fft_size = N;
    // Composite: a 65 kHz tone at full deviation in a burst (its second FM
    // sideband lands at 130 kHz offset, above the 30-32 dB mask there), with a
    // Hann-shaped onset so the edges pass through the mask.
    const int32_t total = 16 * N;
    // One level entry stands for 16 composite samples, hence 16 N samples for N entries; unit
    // gains leave the composite as it is.
    std::vector<float> comp(total, 0.0f), gains(total, 1.0f);
    const int32_t b0 = 5000, b1 = 9000;
    for (int32_t i = b0; i < b1; i++) {
        const double u = static_cast<double>(i - b0) / (b1 - b0);
        const double env = std::sin(kPi * u);
        comp[i] = static_cast<float>(4096.0 * env * std::sin(2.0 * kPi * 65000.0 * i / fs));
    }
    // The -1 fill is a value no reset or measurement gives, so the last check can tell entries
    // left alone from entries written. The 64 spare entries keep an overrun inside the vector.
    std::vector<float> levels(VardekMaskAnalyser::kLevelEntries + 64, -1.0f);
    an->MaskSpectrum(3, comp.data(), gains.data(), levels.data(), 0, 1, 0, 1.0f, 1.0f);

    // Peer FM signal: phase in double, continuous.
    std::vector<double> fmsig(total);
    // The peer keeps its phase in double and never rounds it to table steps, so it does not share
    // the analyser's phase rounding.
    double ph = 0.0;
    for (int32_t i = 0; i < total; i++) {
        fmsig[i] = std::sin(ph);
        // The composite is subtracted, so positive samples lower the carrier: at 4096 with gain 1
        // the instantaneous frequency is r - 75 kHz. Phase is advanced after the sine is taken,
        // which puts sample 0 at phase 0.
        ph += 2.0 * kPi * (r - 75000.0 * comp[i] * gains[i] / 4096.0) / fs;
    }
    // Peer window, limits.
    const double e = r * 5.2083333e-6 / 4.6, a = 0.0078431377 / e;
    // A Gaussian centred between samples 127 and 128. At r = 192 kHz the factor a is about 0.0361,
    // so the argument at either edge is 127.5 * a = 4.6 and the window has fallen to about 2.5e-5
    // there.
    std::vector<double> win(256);
    // The window's sum S sets the reference level: a full-scale sine on a bin shows there with
    // magnitude S / 2, so the limits count down from the unmodulated carrier.
    double S = 0.0;
    for (int32_t k = 0; k < 256; k++) {
        win[k] = std::exp(-0.5 * std::pow((k - 127.5) * a, 2.0));
        S += win[k];
    }
    // Holds reciprocal power limits, so that limit times bin power is the ratio to the mask and 1
    // is the border. Bins without a mask keep 0 and never win the maximum.
    std::vector<double> lim(129, 0.0);
    for (int32_t k = 0; k < 128; k++) {
        // Bins are 4r / 256 = r / 64 apart, which is 3 kHz here, with the carrier in bin 64. Bin
        // 107 is thus 129 kHz away and gets L = 30 + 5 * 0.35088 = 31.75 dB.
        const double f = std::fabs(k * r / 64.0 - r), F = f / 1000.0;
        double L = -1.0;
        if (f > 107500.0 && f <= 124000.0) L = 15.0 + (F - 107.5) * 0.90909094;
        if (f > 124000.0 && f <= 152500.0) L = 30.0 + (F - 124.0) * 0.3508772 + (f >= 141500.0 ? (F - 141.5) * 0.040909093 : 0.0);
        if (f > 152500.0 && f < 170000.0) L = 40.45;
        if (L > 0.0) lim[k] = 1.0 / std::pow(std::pow(10.0, -L / 20.0) * S / 2.0, 2.0);
    }
    std::vector<float> frame(256);
    std::vector<std::complex<float>> spec(129);
    // FFTW_ESTIMATE plans without running trial transforms. The plan is bound to these two
    // buffers, so neither vector may be resized while it is in use.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(256, frame.data(), reinterpret_cast<fftwf_complex*>(spec.data()),
                                            FFTW_ESTIMATE);
    std::vector<double> peer(VardekMaskAnalyser::kLevelEntries, 0.0);
    float w16[16];
    VardekMaskAnalyser::SpreadWeights(1.0f, w16);
    int32_t exceeding_frames = 0;
    // Frames of 256 samples start every 8 samples, half a level entry apart, so two successive
    // frames can land on the same entries. The upper bound keeps the last frame inside the signal.
    for (int32_t q = 0; q <= total - 256; q += 8) {
        for (int32_t j = 0; j < 256; j++) frame[j] = static_cast<float>(fmsig[q + j] * win[j]);
        fftwf_execute(plan);
        double R = 0.0;
        // The worst bin alone decides a frame: R is the largest ratio of power to limit, not a sum
        // over the band.
        for (int32_t k = 0; k < 128; k++) R = std::max(R, lim[k] * std::norm(std::complex<double>(spec[k])));
        if (R > 1.0) {
            exceeding_frames++;
            // A frame spans 256 / 16 = 16 entries. The square root turns the power ratio into an
            // amplitude ratio, and the maximum keeps the strongest frame per entry. Weights of at
            // most 0.3 are dropped, which leaves entries 2 to 14 of a frame for width 1.
            for (int32_t j = 0; j < 16; j++)
                if (w16[j] > 0.3f) peer[q / 16 + j] = std::max(peer[q / 16 + j], std::sqrt(R) * w16[j]);
        }
    }
    fftwf_destroy_plan(plan);
    // Without frames over the mask the comparison below would pass with both sides silent.
    ASSERT_GT(exceeding_frames, 10);
    int32_t above = 0;
    for (int32_t i = 0; i < N; i++) {
        if (peer[i] > 0.9 && peer[i] < 1.1) continue;  // within 1 dB of the mask: either answer
        EXPECT_EQ(levels[i] > 1.0f, peer[i] > 1.0) << "entry " << i << " level " << levels[i] << " peer " << peer[i];
        if (levels[i] > 1.0f) {
            above++;
            EXPECT_NEAR(levels[i], peer[i], 0.15 * peer[i]) << i;
        }
    }
    EXPECT_GT(above, 50);
    // Outside the burst's reach nothing exceeds; part 3 at this size resets 0 .. N + 15.
    EXPECT_FLOAT_EQ(levels[0], 0.04f);
    EXPECT_FLOAT_EQ(levels[N + 15], 0.04f);
    // The reset ends exactly at N + 15; this entry still holds the fill value, which shows that
    // nothing was written past it.
    EXPECT_EQ(levels[N + 16], -1.0f);
}

// With a silent composite the FM signal is a bare carrier, far from the masked offsets, so no
// frame may lift a level and the reset value 0.04 shows exactly which entries a call covers.
TEST_F(FftUser, LevelResetRangesAndQuietFrames) {
    auto an = std::make_unique<VardekMaskAnalyser>();
    const int32_t N = 4096;
    an->sample_rate = 4.0f * 48000.0f;
    an->fft_size = N;
    std::vector<float> comp(16 * N + 512, 0.0f), gains(16 * N + 512, 1.0f);
    std::vector<float> levels(VardekMaskAnalyser::kLevelEntries + 64, -1.0f);
    an->MaskSpectrum(3, comp.data(), gains.data(), levels.data(), -100, 1, 0, 1.0f, 1.0f);
    // For N = 4096 the last reset entry is N + 15 = 4111, and 4112 must keep the fill.
    for (int32_t i = 0; i <= 4111; i++) ASSERT_EQ(levels[i], 0.04f) << i;
    EXPECT_EQ(levels[4112], -1.0f);
    // Parts 1 and 2 with coverage 1: margins 256, own ranges.
    std::fill(levels.begin(), levels.end(), -1.0f);
    an->MaskSpectrum(1, comp.data(), gains.data(), levels.data(), 1, 0, 3, 1.0f, 1.0f);
    EXPECT_EQ(levels[0], 0.04f);
    // Part 1 resets 32 entries past the middle: for N = 4096 that is up to 2079, and 2080 stays at
    // -1.
    EXPECT_EQ(levels[N / 2 + 31], 0.04f);
    EXPECT_EQ(levels[N / 2 + 32], -1.0f);
    // Coverage 0: no frame, only the reset; compact form likewise finite.
    an->MaskSpectrum(2, comp.data(), gains.data(), levels.data(), 0, 0, 0, 0.0f, 1.0f);
    an->MaskSpectrumCompact(2, comp.data(), gains.data(), levels.data(), 1, 0, 3, 0.5f);
    for (int32_t i = 0; i < 4112; i++) ASSERT_TRUE(std::isfinite(levels[i]));
}

// ---------------------------------------------------------------------------
// Kernels.

struct KernelFixture {
    static constexpr int32_t kN = 256;  // block length; 16N composite samples
    std::vector<float> env = std::vector<float>(kN + 64, 1.0f);
    std::vector<float> levels = std::vector<float>(kN + 64, 4.0f);
    std::vector<float> steps = std::vector<float>(2 * kVardekStepPairs);
    std::vector<float> signal = std::vector<float>(16 * kN + 64, 0.0f);
    std::vector<float> lane_env = std::vector<float>(kN + 64);
    std::vector<float> lane_out = std::vector<float>(16 * kN + 64);
    // Fills the table with one pair, the downward limit at even indices and the upward one at odd,
    // so the allowed step no longer depends on where the signal stands.
    void SetSteps(float zn, float zp) {
        for (int32_t j = 0; j < kVardekStepPairs; j++) {
            steps[2 * j] = zn;
            steps[2 * j + 1] = zp;
        }
    }
};

// With a level of 4 and a unit envelope the excess is 4, so the divisors are 4^(1/4) = 1.414,
// 4^(1/2) = 2 and 4; the plain variant limits steps and does not divide.
TEST(VardekKernels, VariantsDivideByTheRootOfTheExcess) {
    struct Case {
        VardekVariant v;
        double divisor;
    };
    for (const Case c : {Case{VardekVariant::kPlain, 1.0}, Case{VardekVariant::kFourthRoot, std::sqrt(2.0)},
                         Case{VardekVariant::kSquareRoot, 2.0}, Case{VardekVariant::kFull, 4.0}}) {
        for (bool vec : {false, true}) {
            SCOPED_TRACE(static_cast<int>(c.v) * 10 + vec);
            KernelFixture f;
            // Table entries scale by 4096, so 100 allows steps of 409600, while samples within
            // 2000 either way never step by more than 4000.
            f.SetSteps(-100.0f, 100.0f);  // no step limit
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> u(-2000.0f, 2000.0f);
            for (auto& s : f.signal) s = u(rng);
            const std::vector<float> in = f.signal;
            const int32_t start = 256, end = 16 * 64 + 256;
            if (vec)
                vardek::VardekClipVec(c.v, f.env.data(), start, end, f.signal.data(), 8 * KernelFixture::kN - 1, 0,
                                      f.levels.data(), f.steps.data(), 2.5f, 512.0f, f.lane_env.data(), f.lane_out.data());
            else
                vardek::VardekClip(c.v, f.env.data(), start, end, f.signal.data(), 8 * KernelFixture::kN - 1, 0,
                                   f.levels.data(), f.steps.data(), 2.5f, 512.0f);
            // The vector kernel may be off by up to 1/128 of the sample, the same allowance the
            // vector root table gets below; the scalar kernel has to match closely.
            const double tol = vec ? 1.0 / 128 : 1e-6;
            for (int32_t k = start; k < end - 16; k++)
                ASSERT_NEAR(f.signal[k], in[k] / c.divisor, tol * std::fabs(in[k]) + 1e-3) << k;
            // Samples before the start belong to whoever handles the preceding range and must come
            // back bit for bit.
            for (int32_t k = 0; k < start; k++) ASSERT_EQ(f.signal[k], in[k]);
        }
    }
}

TEST(VardekKernels, QuietGroupsUnchangedAndLargeStepsCut) {
    for (bool vec : {false, true}) {
        SCOPED_TRACE(vec);
        KernelFixture f;
        // At 4096 * 0.001 = 4.1 per step the noise breaks the limit nearly everywhere, so the
        // level is what must keep the kernel out: 0.04 * 2.5 = 0.1 is under 1.
        f.SetSteps(-0.001f, 0.001f);  // tight steps
        std::fill(f.levels.begin(), f.levels.end(), 0.04f);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-4000.0f, 4000.0f);
        for (auto& s : f.signal) s = u(rng);
        const std::vector<float> in = f.signal;
        auto run = [&](int32_t start, int32_t end, float c) {
            if (vec)
                vardek::VardekClipVec(VardekVariant::kFull, f.env.data(), start, end, f.signal.data(),
                                      8 * KernelFixture::kN - 1, 0, f.levels.data(), f.steps.data(), c, 512.0f,
                                      f.lane_env.data(), f.lane_out.data());
            else
                vardek::VardekClip(VardekVariant::kFull, f.env.data(), start, end, f.signal.data(),
                                   8 * KernelFixture::kN - 1, 0, f.levels.data(), f.steps.data(), c, 512.0f);
        };
        run(256, 256 + 16 * 64, 2.5f);
        // The scan covers the whole signal, not just the range that was run, so a stray write on
        // either side would show too.
        for (int32_t k = 0; k < 16 * KernelFixture::kN; k++) ASSERT_EQ(f.signal[k], in[k]) << k;

        // A group with h c = 2: a step of 3 Dp becomes 1.5 Dp (plain variant).
        f.SetSteps(-0.01f, 0.01f);
        std::fill(f.levels.begin(), f.levels.end(), 2.0f);
        std::fill(f.signal.begin(), f.signal.end(), 0.0f);
        // Dp is the allowed step in sample units, 40.96. The ramp rises by 122.88 per sample, and
        // with an excess of 2 the first step is expected as 61.44.
        const float Dp = 4096.0f * 0.01f;
        const int32_t start = 512, end = 512 + 64 * 4;
        for (int32_t k = start; k < end; k++) f.signal[k] = 3.0f * Dp * static_cast<float>(k - start + 1);
        // The first step is measured from the sample before the range, so that sample must be
        // known for the expected value to hold.
        f.signal[start - 1] = 0.0f;
        if (vec)
            vardek::VardekClipVec(VardekVariant::kPlain, f.env.data(), start, end, f.signal.data(),
                                  8 * KernelFixture::kN - 1, 0, f.levels.data(), f.steps.data(), 1.0f, 512.0f,
                                  f.lane_env.data(), f.lane_out.data());
        else
            vardek::VardekClip(VardekVariant::kPlain, f.env.data(), start, end, f.signal.data(),
                               8 * KernelFixture::kN - 1, 0, f.levels.data(), f.steps.data(), 1.0f, 512.0f);
        // First sample of the range: from e = 0 a step of 3 Dp -> 1.5 Dp.
        EXPECT_NEAR(f.signal[start], 1.5f * Dp, vec ? 1.5f * Dp / 64 : 1e-3f);
        for (int32_t k = start; k < end; k++) ASSERT_TRUE(std::isfinite(f.signal[k]));
    }
}

TEST(VardekSchedule, VariantsAndMeasurements) {
    // K' = 5.
    const VardekVariant expect5[] = {VardekVariant::kPlain, VardekVariant::kPlain, VardekVariant::kPlain,
                                     VardekVariant::kPlain, VardekVariant::kFourthRoot, VardekVariant::kSquareRoot,
                                     VardekVariant::kFull, VardekVariant::kFull};
    // For K' = 5 the variant moves from plain at d = 3 through fourth root and square root to full
    // at d = 6, and it stays full after that.
    for (int32_t d = 0; d < 8; d++) EXPECT_EQ(vardek::VariantFor(d, 5, false), expect5[d]) << d;
    for (int32_t d = 0; d < 100; d++) EXPECT_EQ(vardek::VariantFor(d, 3, false), VardekVariant::kPlain);
    EXPECT_EQ(vardek::VariantFor(100, 3, false), VardekVariant::kFourthRoot);
    // The last argument holds the variant at plain: with it d = 6 is still plain for K' = 12,
    // without it the next line expects the fourth root.
    for (int32_t d = 0; d < 20; d++) EXPECT_EQ(vardek::VariantFor(d, 12, true), VardekVariant::kPlain);
    EXPECT_EQ(vardek::VariantFor(6, 12, false), VardekVariant::kFourthRoot);

    // Form B, S = 0, compact: only pass L measures, with the fine grid.
    for (int32_t pass = 1; pass <= 8; pass++) {
        const VardekMeasure m = vardek::Schedule(false, 0, pass, 8, 3, true);
        // With L = 3 and K = 8 this means that passes 1, 2 and 4 to 8 must not measure.
        EXPECT_EQ(m.measure, pass == 3) << pass;
        if (pass == 3) {
            EXPECT_EQ(m.fine_pass, 1);
        }
    }
    // Form B, S = 3, K - L = 8: seven staggered passes then a fine one.
    for (int32_t d = 0; d < 7; d++) {
        const VardekMeasure m = vardek::Schedule(false, 3, 2 + d, 10, 2, true);
        EXPECT_TRUE(m.measure);
        // Passes 2 to 8 alternate between offsets 0 and 1, so neighbouring passes measure on
        // staggered grids.
        EXPECT_EQ(m.offset_index, d % 2);
        EXPECT_EQ(m.fine_pass, 0);
    }
    EXPECT_EQ(vardek::Schedule(false, 3, 9, 10, 2, true).fine_pass, 1);
    EXPECT_FALSE(vardek::Schedule(false, 3, 10, 10, 2, true).measure);
    // On the last pass the final argument decides: pass 10 of 10 measures in the full form but not
    // in the compact one.
    EXPECT_TRUE(vardek::Schedule(false, 3, 10, 10, 2, false).measure);
    // Form A, S = 1, K = 12 (a2 = 3), L = 2: R = 7, last = 1 + 4 = 5.
    EXPECT_EQ(vardek::Schedule(true, 1, 5, 12, 2, true).fine_pass, 1);
    EXPECT_FALSE(vardek::Schedule(true, 1, 6, 12, 2, true).measure);
    EXPECT_NEAR(vardek::SpreadWidth(5, 3), 0.5f, 1e-6f);
    EXPECT_EQ(vardek::SpreadWidth(30, 3), 1.0f);
}

// The table is costly enough to cache, so EnsureStepTable() returns true only when it has built.
// The caller owns table and key and must keep them together, since the key vouches for the
// contents.
TEST(VardekSchedule, StepTableBuiltOnceUnderItsKey) {
    std::vector<float> table(2 * kVardekStepPairs), key(8, 0.0f);
    const VardekStepParams sp = vardek::StepParams(0.45f, 2.0f, 0.56f, 5, 48000.0f, 0, 0);
    EXPECT_TRUE(vardek::EnsureStepTable(table.data(), key.data(), sp, 48000.0f));
    EXPECT_FALSE(vardek::EnsureStepTable(table.data(), key.data(), sp, 48000.0f));
    const VardekStepParams ssb = vardek::StepParams(0.45f, 2.0f, 0.56f, 5, 48000.0f, 1, 1);
    // This mode widens a by a tenth, from 0.45 to 0.495, so the key differs and the next call has
    // to rebuild.
    EXPECT_FLOAT_EQ(ssb.a, 0.45f * 1.1f);
    EXPECT_TRUE(vardek::EnsureStepTable(table.data(), key.data(), ssb, 48000.0f));
    for (int32_t j = 0; j < kVardekStepPairs; j++) {
        // Every pair must leave room both ways; a limit of zero or of the wrong sign would freeze
        // or reverse the signal.
        ASSERT_LT(table[2 * j], 0.0f);
        ASSERT_GT(table[2 * j + 1], 0.0f);
    }
    // The budget holds at the grid's centre: f(zpos) is about Y.
    const float x = 0.5f / 256.0f, z = table[2 * 768 + 1];
    // A = (a + 1)^-2 scales the cost so that the weight is 1 at a midpoint of magnitude 1. The
    // cost is step size times the weight at the midpoint of start and step, and the table's step
    // should just use up the budget.
    const float A = std::pow(ssb.a + 1.0f, -2.0f);
    const float cost = A * z * std::pow(std::fabs((x + z) / 2.0f) + ssb.a, 2.0f);
    EXPECT_NEAR(cost, 0.56f * 5.2083333e-6f * ssb.D, 1e-3f * cost);
}

// ---------------------------------------------------------------------------
// Clip pass and pre-gain on a clipper with a composite module.

class VardekClipper : public FeedTest {
protected:
    void TearDown() override {
        // The clipper holds raw pointers to the feed and to the settings. It goes before the base
        // fixture takes the feed down, and before the members are destroyed, where settings,
        // declared last, would go first.
        clip.reset();
        FeedTest::TearDown();
    }
    // Configure() has to come first, because the clipper is then given the feed it set up. The
    // fixture keeps ownership; the pointer returned is valid until the next Make() or the
    // teardown.
    Clip2Ch* Make(int32_t n, double fs) {
        Configure(n, fs);
        clip.reset(Clip2Ch::Create());
        EXPECT_NE(clip, nullptr);
        EXPECT_TRUE(clip->vardek);
        clip->SetFftOrder(log2_of(n));
        clip->rate = static_cast<float>(fs);
        clip->feed_module = feed.get();
        settings.SetDefaults();
        clip->settings = &settings;
        return clip.get();
    }
    std::unique_ptr<Clip2Ch, ClipDeleter> clip;
    ClipperSettings settings;
};

TEST_F(VardekClipper, QuarticRootTables) {
    // NaN and inputs under 1 must all give 1, so the result can serve as a divisor that never
    // amplifies.
    const float in[9] = {NAN, -3.0f, 0.5f, 1.0f, 16.0f, 81.0f, 2.0f, 1e6f, 5.0f};
    float exact[9], est[9];
    std::fill(est, est + 9, -7.0f);
    Clip2Ch::QuarticRootTable(9, in, exact);
    Clip2Ch::QuarticRootTableVec(9, in, est);
    const float expect[9] = {1, 1, 1, 1, 2, 3, std::pow(2.0f, 0.25f), std::pow(1e6f, 0.25f), std::pow(5.0f, 0.25f)};
    for (int32_t i = 0; i < 9; i++) EXPECT_NEAR(exact[i], expect[i], 1e-6f * expect[i]) << i;
    for (int32_t i = 0; i < 8; i++) EXPECT_NEAR(est[i], expect[i], expect[i] / 128) << i;
    // Nine inputs make two groups of four and one left over, and the vector version must not touch
    // that last slot.
    EXPECT_EQ(est[8], -7.0f);  // the remainder is left to the caller
    // A count of zero must be accepted and do nothing.
    Clip2Ch::QuarticRootTable(0, in, exact);
}

TEST_F(VardekClipper, PreGainEnvelopeAndBlockGain) {
    const int32_t n = 1024;
    Clip2Ch* c = Make(n, 48000.0);
    // The two channels share one buffer, the second starting kBlockChannelStride floats after the
    // first.
    std::vector<float> block(kBlockChannelStride + n, 0.0f);
    // Loud high tones: their composite drives the RF spectrum above the mask.
    for (int32_t i = 0; i < n; i++) {
        block[i] = static_cast<float>(30000.0 * std::sin(2.0 * kPi * 15000.0 * i / 48000.0));
        block[kBlockChannelStride + i] = static_cast<float>(-30000.0 * std::sin(2.0 * kPi * 14000.0 * i / 48000.0));
    }
    std::vector<float> wA(n, 1.0f), wS(n, 1.0f);
    // Elsewhere the window product is 1 and the exponent 1. At the zero it is held at 50 instead
    // of growing without bound: a gain of 1.01 becomes 1.01^50 = 1.64 there.
    wA[100] = 0.0f;  // window product 0: exponent 50
    MaskBlockInfo info{n, 0, log2_of(n), 48000.0f, wA.data(), wS.data(), n};
    for (bool vec : {false, true}) {
        SCOPED_TRACE(vec);
        set_optimised_path(vec);
        std::vector<float> b = block;
        // The clipper carries its composite ring from block to block, so these three lines make
        // the second round a first block again; otherwise its fade would start from the previous
        // round's signal.
        c->vardek->mask_reset_request = 1;
        c->vardek->composite_ring_pos = 0;
        std::fill(std::begin(c->vardek->composite_ring), std::end(c->vardek->composite_ring), 0.0f);
        c->PrepareBlock(info, nullptr, nullptr, b.data(), feed.get(), 0);
        EXPECT_EQ(c->vardek->vardek_mask[65535], 1.0f);
        // Bit 0 asks for the mask to be filled with ones again; the call has to consume it, or the
        // mask would be lost on each block.
        EXPECT_EQ(c->vardek->mask_reset_request & 1, 0);
        // First block: the last 512 composite samples fade towards the zero ring.
        for (int32_t k = 0; k < 512; k += 37) {
            // The block has 4 n = 4096 composite samples, so the fade starts at 3584. For k = 259
            // the weight is 1 - 259 / 512 = 0.494.
            const int32_t j = 4 * n - 512 + k;
            EXPECT_NEAR(c->vardek->composite_block[j], c->ring_a[j] * (1.0f - k / 512.0f), 1e-3f) << k;
        }
        const float* e = c->vardek->mask_gain_envelope;
        // The envelope has n - 48 = 976 valid gains; a block of 48 samples or fewer therefore has
        // none and is left alone.
        const int32_t G = n - 48;
        EXPECT_GE(e[0], 0.99995f);
        float top = 0.0f;
        for (int32_t i = 0; i < G; i++) {
            top = std::max(top, e[i]);
            if (i + 1 < G) {
                // Neighbouring gains may differ by at most 0.00005 in either direction, with a
                // hair of room for rounding, so a block can climb by no more than 975 * 0.00005 =
                // 0.049.
                ASSERT_GE(e[i + 1], e[i] - 0.00005f * 1.001f) << i;
                ASSERT_GE(e[i], e[i + 1] - 0.00005f * 1.001f) << i;
            }
        }
        EXPECT_GT(top, 1.001f);  // the tones exceed the mask
        for (int32_t k = 0; k < n; k++) {
            // Samples past the last valid gain, 976 to 1023, keep using entry 975.
            const float ek = e[std::min(k, G - 1)];
            const float x = k == 100 ? 50.0f : 1.0f;
            const float g = std::pow(ek, x);
            ASSERT_NEAR(b[k], block[k] / g, 1e-3f * std::fabs(block[k]) + 1e-4f) << k;
            ASSERT_NEAR(b[kBlockChannelStride + k], block[kBlockChannelStride + k] / g,
                        1e-3f * std::fabs(block[kBlockChannelStride + k]) + 1e-4f);
        }
    }
}

TEST_F(VardekClipper, PreGainLeavesQuietAndShortBlocksAndStaysFinite) {
    const int32_t n = 256;
    Clip2Ch* c = Make(n, 48000.0);
    std::vector<float> block(kBlockChannelStride + n);
    struct Case {
        const char* name;
        int32_t length;
        int kind;  // 0 silence, 1 square, 2 DC
    };
    for (const Case cs : {Case{"silence", n, 0}, Case{"square", n, 1}, Case{"dc", n, 2}, Case{"short", 48, 1}}) {
        SCOPED_TRACE(cs.name);
        for (int32_t i = 0; i < n; i++) {
            // The square wave flips every 8 samples, a period of 16 or 3 kHz, with the second
            // channel inverted; DC is at full scale in both.
            const float v = cs.kind == 0 ? 0.0f : (cs.kind == 2 ? 32767.0f : ((i / 8) % 2 ? 32767.0f : -32767.0f));
            block[i] = v;
            block[kBlockChannelStride + i] = cs.kind == 1 ? -v : v;
        }
        const std::vector<float> in = block;
        MaskBlockInfo info{cs.length, 0, log2_of(n), 48000.0f, nullptr, nullptr, cs.length};
        // Counted after the vectors exist, so the three calls, the first one included, must run
        // without touching the heap. Each repeat takes the previous output as its input.
        const int64_t before = kvtest::allocation_count();
        for (int32_t rep = 0; rep < 3; rep++) c->PrepareBlock(info, nullptr, nullptr, block.data(), feed.get(), 0);
        EXPECT_EQ(kvtest::allocation_count(), before);
        for (float v : block) ASSERT_TRUE(std::isfinite(v));
        // Silence and blocks without an envelope must come back exactly equal, which is checked on
        // the scalar path with a fresh copy of the input.
        if (cs.kind == 0 || cs.length <= 48) {
            set_optimised_path(false);
            std::vector<float> b = in;
            c->PrepareBlock(info, nullptr, nullptr, b.data(), feed.get(), 0);
            for (int32_t i = 0; i < n; i++) ASSERT_EQ(b[i], in[i]) << i;
            set_optimised_path(true);
        }
    }
}

// Both halves of a mask pass on two threads give the result of running them in
// turn; the shared tables are built before the halves start.
TEST_F(VardekClipper, HalvesOnTwoThreadsMatchTheSequentialPass) {
    const int32_t n = 512;
    Clip2Ch* c = Make(n, 48000.0);
    c->vardek->plain_pass_limit = 2;
    c->vardek->mask_strength = 0.9f;
    // PrepareBlock() is not called here and a new state holds zeros, so the test fills the mask
    // with ones itself.
    std::fill(std::begin(c->vardek->vardek_mask), std::end(c->vardek->vardek_mask), 1.0f);
    std::vector<float> env(n + 16, 0.6f);
    std::vector<float> block(kBlockChannelStride + n);
    for (int32_t i = 0; i < n; i++) {
        block[i] = static_cast<float>(20000.0 * std::sin(2.0 * kPi * 13000.0 * i / 48000.0));
        block[kBlockChannelStride + i] = static_cast<float>(15000.0 * std::sin(2.0 * kPi * 9000.0 * i / 48000.0));
    }
    const int32_t K = 7;
    auto run = [&](bool threaded, std::vector<float>& b) {
        // The side buffer is written by the passes, so both runs must start from the same cleared
        // contents to be comparable.
        std::fill(std::begin(c->vardek->side_buffer), std::end(c->vardek->side_buffer), 0.0f);
        float* pair[2] = {b.data(), b.data() + kBlockChannelStride};
        for (int32_t pass = 1; pass <= K; pass++) {
            // Runs on the calling thread before either half starts, so that the halves find the
            // tables ready and have no need to build them at the same time.
            c->PrepareVardekPass(pass, K, 1, 0);
            if (pass == 2) {
                EXPECT_TRUE(c->vardek->analyser.TablesCurrent(256));
            }
            auto half = [&](int32_t part) {
                c->VardekClipPassHalf(part, pair, env.data(), 2, pass, K, 1, 8192.0f, 0.1f, 1.0f, 0, 0, 0);
            };
            if (threaded) {
                std::thread helper(half, 2);
                half(1);
                // The join closes the pass: the next preparation may change what the halves share
                // and must not overlap with them.
                helper.join();
            } else {
                half(1);
                half(2);
            }
        }
    };
    std::vector<float> seq = block, thr = block;
    run(false, seq);
    const uint32_t builds = c->vardek->step_builds;
    // Seven passes with the same parameters build the step table once.
    EXPECT_EQ(builds, 1u);
    run(true, thr);
    EXPECT_EQ(c->vardek->step_builds, builds);  // same key: no rebuild
    double change = 0.0;
    for (int32_t i = 0; i < n; i++) {
        // Exact equality, not a tolerance: any dependence of one half on the other's progress
        // would show as a differing bit.
        ASSERT_EQ(seq[i], thr[i]) << i;
        ASSERT_EQ(seq[kBlockChannelStride + i], thr[kBlockChannelStride + i]) << i;
        ASSERT_TRUE(std::isfinite(seq[i]));
        change = std::max(change, static_cast<double>(std::fabs(seq[i] - block[i])));
    }
    EXPECT_GT(change, 1.0);  // the pass clipped something
}

// Covers the two modes that skip the usual work: a pass without the mask flags, and a pass that
// leaves the channel audio alone.
TEST_F(VardekClipper, PlainPassAndQuadratureOnly) {
    const int32_t n = 512;
    Clip2Ch* c = Make(n, 48000.0);
    std::vector<float> env(n + 16, 1.0f);
    std::vector<float> block(kBlockChannelStride + n);
    for (int32_t i = 0; i < n; i++) {
        // Whole cycles per half block.
        block[i] = static_cast<float>(20000.0 * std::sin(2.0 * kPi * 5.0 * i / (n / 2)));
        block[kBlockChannelStride + i] = block[i] * 0.5f;
    }
    // Without the Vardek flags a pass is a composite clip: a quiet block comes back
    // (the round trip is unity in the pass band); no measurement, no step table.
    settings.vardekmask_final_strict_filter = 0;
    std::vector<float> b = block;
    // Brings the peak from 20000 down to 200, far below the 8192 handed to the pass, so nothing
    // should be clipped and the filters alone shape the result.
    for (auto& v : b) v *= 0.01f;
    const std::vector<float> quiet = b;
    float* pair[2] = {b.data(), b.data() + kBlockChannelStride};
    const int64_t before = kvtest::allocation_count();
    c->RunVardekClipPass(pair, env.data(), 1, 3, 6, 0, 0, 8192.0f, 0.1f, 1.0f, 0);
    EXPECT_EQ(kvtest::allocation_count(), before);
    EXPECT_EQ(c->vardek->step_builds, 0u);
        // Reference: the composite road by hand, without any clip.
    std::vector<float> ref = quiet;
    float* rp[2] = {ref.data(), ref.data() + kBlockChannelStride};
    // The order is fixed because ring_a is reused: it takes the upsampled channel, then the
    // composite, then the composite back from the 16x buffer. The first half goes through the
    // whole chain before the second starts.
    for (int32_t part : {1, 2}) {
        c->UpsampleHalf(part, rp[0], rp[1], c->ring_a, c->ring_b);
        feed->EncodeComposite(part, c->ring_a, c->ring_b, n, 0);
        c->UpsampleCompositeHalf(part, c->ring_a, c->vardek->composite_x16);
        c->DownsampleCompositeHalf(part, c->vardek->composite_x16, c->ring_a);
        feed->DecodeComposite(part, c->ring_a, c->ring_b, n, 0, 0, 0.1f);
        c->DownsampleHalf(part, c->half_rings, rp[0], rp[1]);
    }
    for (int32_t i = 0; i < n; i++) {
        ASSERT_NEAR(b[i], ref[i], 1e-3f) << i;
        ASSERT_NEAR(b[kBlockChannelStride + i], ref[kBlockChannelStride + i], 1e-3f) << i;
        // Against the input the margin is 5 % of the peak, or 10, since the filters are not exact;
        // against the hand-made chain it is 0.001.
        ASSERT_NEAR(b[i], quiet[i], 0.05f * 200.0f) << i;
    }
    // Quadrature only: the channel blocks stay as they are.
    std::vector<float> q = block;
    float* qp[2] = {q.data(), q.data() + kBlockChannelStride};
    // Uses the loud block, not the quiet copy, and sets the last two arguments to 1, where the
    // threaded test passes 0 and sees the block change.
    for (int32_t part : {1, 2}) c->VardekClipPassHalf(part, qp, env.data(), 1, 3, 6, 1, 8192.0f, 0.1f, 1.0f, 0, 1, 1);
    // Compares the whole buffer, including the gap between the two channels.
    for (size_t i = 0; i < q.size(); i++) ASSERT_EQ(q[i], block[i]);
}

}  // namespace

}  // namespace vardek_test
