#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/multiband_module.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/block_rate_lines.h"
#include "support/channel_thread.h"
#include "support/multiband_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace multiband_process_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One block of `m` on the record `settings`, handed over at the block's edge
// as the chain hands it (the framing and weight tables as the test set them).
void run(Multiband& m, const MultibandLimiterSettings& settings, float* channels, uint8_t diff,
         ChannelJobs* jobs = nullptr) {
    m.SetParams(settings);
    m.ProcessChannels(channels, diff, jobs);
}

class MultibandProcess : public ::testing::Test {
protected:
    void SetUp() override {
        fft_setups_acquire();
        settings.SetDefaults();
        module = new Multiband();
        ASSERT_NE(module, nullptr);
        Frame(11, 44100.0f);
        block.assign(2 * kBlockChannelStride, 0.0f);
    }
    void TearDown() override {
        delete module;
        fft_setups_release();
    }
    void Frame(int log2n, float fs) {
        module->framing().SetSizeFields(log2n);
        module->framing().rate = fs;
        module->framing().overlap = 0;
    }
    int N() const { return module->framing().size; }
    float* L() { return block.data(); }
    float* R() { return block.data() + kBlockChannelStride; }
    // Ceilings far above any signal and no clipping: the limiter is idle.
    void Idle() {
        for (int k = 1; k <= 10; k++) settings.ceiling[k] = 1e9f;
        settings.clipping_on = 0;
    }

    MultibandLimiterSettings settings;
    Multiband* module = nullptr;
    std::vector<float> block;
};

double amplitude_at(const float* x, int n, int bin) {
    std::vector<float> buf(x, x + n);
    std::vector<fftwf_complex> spec(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, buf.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    return 2.0 * std::hypot(spec[bin][0], spec[bin][1]) / n;
}

double rms_over_bins(const float* x, int n, int first, int last) {
    std::vector<float> buf(x, x + n);
    std::vector<fftwf_complex> spec(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, buf.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    double e = 0;
    for (int k = first; k <= last; k++) e += spec[k][0] * spec[k][0] + spec[k][1] * spec[k][1];
    return std::sqrt(e);
}

TEST_F(MultibandProcess, DefaultLayoutAt44k1And2048) {
    run(*module, settings, block.data(), 0);
    const int expect[10][4] = {{0, 0, 2, 3},       {2, 3, 4, 7},         {4, 7, 8, 14},     {8, 14, 17, 28},
                               {17, 28, 35, 57},   {35, 57, 70, 115},    {70, 115, 140, 230}, {140, 230, 276, 422},
                               {276, 422, 487, 650}, {487, 650, 1025, 1025}};
    for (int k = 0; k < 10; k++) {
        EXPECT_EQ(inside(module).band_a[k], expect[k][0]) << k;
        EXPECT_EQ(inside(module).band_b[k], expect[k][1]) << k;
        EXPECT_EQ(inside(module).band_c[k], expect[k][2]) << k;
        EXPECT_EQ(inside(module).band_d[k], expect[k][3]) << k;
    }
    // Band 2's weights over bins 2..7, flat response on (default) and off.
    const float on[6] = {0, 1, 1, 0.9306f, 0.7071f, 0};
    for (int i = 0; i < 6; i++) EXPECT_NEAR(module->WeightRow(1)[2 + i], on[i], 1e-4) << i;
    settings.flat_response = 0;
    run(*module, settings, block.data(), 0);
    const float off[6] = {0, 1, 1, 0.75f, 0.25f, 0};
    for (int i = 0; i < 6; i++) EXPECT_NEAR(module->WeightRow(1)[2 + i], off[i], 1e-6) << i;
}

// Idle limiter: the bands add back up to the block (both crossover forms,
// several block sizes and rates); with the difference switch, silence.
TEST_F(MultibandProcess, IdleLimiterIsTransparentAndDifferenceIsSilent) {
    Idle();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-10000.0f, 10000.0f);
    // With a window table the split works on the block divided by the
    // window's root and multiplies it in again: the bands still add up to
    // the block.
    struct Case { int log2n; float fs; uint8_t flat; bool windowed; };
    const Case cases[] = {{11, 44100, 0, false}, {11, 44100, 1, false}, {9, 32000, 0, false}, {12, 192000, 1, false},
                          {10, 48000, 1, false},  {12, 48000, 1, true},  {11, 44100, 0, true}};
    std::vector<float> window;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << (1 << c.log2n) << " fs " << c.fs << " flat " << int(c.flat)
                                        << " windowed " << c.windowed);
        settings.flat_response = c.flat;
        Frame(c.log2n, c.fs);
        const int n = N();
        window.resize(n);
        for (int i = 0; i < n; i++) window[i] = float(std::pow(std::sin(kPi * i / n), 2));
        inside(module).weight4 = c.windowed ? window.data() : nullptr;
        for (int rep = 0; rep < 3; rep++) {
            for (int i = 0; i < n; i++) L()[i] = dist(rng), R()[i] = dist(rng);
            const std::vector<float> in = block;
            run(*module, settings, block.data(), 0);
            for (int i = 0; i < n; i++) {
                ASSERT_NEAR(L()[i], in[i], 0.05f) << i;
                ASSERT_NEAR(R()[i], in[kBlockChannelStride + i], 0.05f) << i;
            }
            block = in;
            run(*module, settings, block.data(), 1);
            for (int i = 0; i < n; i++) ASSERT_NEAR(L()[i], 0.0f, 0.05f) << i;
        }
    }
}

// Band-limited noise in band 6 far over its ceiling is limited, while sines in
// bands 2 and 9 below their ceilings pass within 0.2 dB.
TEST_F(MultibandProcess, LoudBandIsLimitedOthersUntouched) {
    settings.clipping_on = 0;
    const int n = N();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> phase(0.0f, float(2 * kPi));
    std::vector<double> noise(n, 0.0);
    for (int k = 60; k <= 68; k++) {  // inside band 6's flat part (57 .. 69)
        const double ph = phase(rng);
        for (int i = 0; i < n; i++) noise[i] += std::cos(2 * kPi * k * i / n + ph);
    }
    double peak = 0;
    for (double v : noise) peak = std::max(peak, std::fabs(v));
    std::vector<float> in(n);
    const double a_low = 1000.0, a_high = 500.0;  // below the ceilings 7,290 and 2,200
    for (int i = 0; i < n; i++)
        in[i] = float(noise[i] / peak * 25000.0 + a_low * std::sin(2 * kPi * 3 * i / n) +
                      a_high * std::sin(2 * kPi * 450 * i / n));
    for (int blk = 0; blk < 40; blk++) {
        std::copy(in.begin(), in.end(), L());
        std::copy(in.begin(), in.end(), R());
        run(*module, settings, block.data(), 0);
    }
    for (float* ch : {L(), R()}) {
        EXPECT_NEAR(20 * std::log10(amplitude_at(ch, n, 3) / a_low), 0.0, 0.2);
        EXPECT_NEAR(20 * std::log10(amplitude_at(ch, n, 450) / a_high), 0.0, 0.2);
        const double reduction =
            20 * std::log10(rms_over_bins(ch, n, 60, 68) / rms_over_bins(in.data(), n, 60, 68));
        EXPECT_LT(reduction, -6.0);
    }
    EXPECT_LT(inside(module).run.gain[0][5], 0.5f);
    EXPECT_GT(inside(module).run.gain[0][1], 0.99f);
}

// Finite output for silence, full-scale square and DC at 32 .. 192 kHz, with
// clipping, final limiter, stereo enhancer, voice protection over every band
// (whose neighbours run past bands 1 and 10) and lock.
TEST_F(MultibandProcess, FiniteForSilenceSquareAndDc) {
    settings.final_limit_value = 0.5f;
    settings.stereo_boost_active = 1;
    settings.voice_protection = 1.5f;
    settings.voice_first_band = 1;
    settings.voice_last_band = 10;
    settings.lock_bands_1_2 = 0.5f;
    settings.post_filter = 1;
    for (float fs : {32000.0f, 44100.0f, 96000.0f, 192000.0f}) {
        for (int log2n : {9, 11, 12}) {
            for (int signal = 0; signal < 3; signal++) {
                SCOPED_TRACE(testing::Message() << fs << " " << log2n << " " << signal);
                Frame(log2n, fs);
                module->framing().overlap = N() / 4;
                for (int blk = 0; blk < 4; blk++) {
                    for (int i = 0; i < N(); i++) {
                        const float v = signal == 0 ? 0.0f : signal == 1 ? ((i / 37) % 2 ? 32767.0f : -32768.0f)
                                                                        : 32767.0f;
                        L()[i] = v;
                        R()[i] = signal == 1 ? -v : v;
                    }
                    run(*module, settings, block.data(), 0);
                    for (int i = 0; i < N(); i++) {
                        ASSERT_TRUE(std::isfinite(L()[i]) && std::isfinite(R()[i])) << i;
                        if (signal == 0) {
                            ASSERT_EQ(L()[i], 0.0f);
                        }
                    }
                }
            }
        }
    }
}

TEST_F(MultibandProcess, ClipPositionOf20NeverClips) {
    for (float position : {2.0f, 20.0f}) {
        for (int k = 1; k <= 10; k++) settings.clip[k] = position;
        settings.downspeed[6] = 0.0f;  // the limiter alone would not catch the burst
        const int n = N();
        for (int i = 0; i < n; i++) L()[i] = R()[i] = float(30000.0 * std::sin(2 * kPi * 64 * i / n));
        run(*module, settings, block.data(), 0);
        if (position < 20.0f) {
            EXPECT_GT(inside(module).clip_count[5], 0);
        } else {
            for (int k = 0; k < 10; k++) EXPECT_EQ(inside(module).clip_count[k], 0) << k;
        }
    }
}

TEST_F(MultibandProcess, HistogramBucketsAndResetKeepsReductions) {
    for (int k = 1; k <= 10; k++) settings.upspeed[k] = 0.0f;  // gains hold still
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 10; k++) inside(module).saved.gain[c][k] = k == 3 ? 0.5f : 1.0f;
    run(*module, settings, block.data(), 0);
    EXPECT_EQ(inside(module).histogram_entries, 1u);
    EXPECT_EQ(inside(module).histogram[0][3][64], 1u);
    EXPECT_EQ(inside(module).histogram[1][0][127], 1u);

    inside(module).run.gain[0][2] = 0.3f;
    inside(module).run.gain[1][2] = NAN;
    inside(module).run.gain[1][4] = 7.0f;
    module->Reset();
    EXPECT_EQ(inside(module).run.gain[0][2], 0.3f);
    EXPECT_EQ(inside(module).run.gain[1][2], 1.0f);
    EXPECT_EQ(inside(module).run.gain[1][4], 1.0f);
    EXPECT_EQ(inside(module).saved.gain[0][2], 0.3f);

    inside(module).saved.gain[0][0] = NAN;  // a broken saved value is repaired on load
    inside(module).saved.mid_level[1] = 5e27f;
    run(*module, settings, block.data(), 0);
    EXPECT_EQ(inside(module).run.gain[0][0], 1.0f);
    EXPECT_EQ(inside(module).run.mid_level[1], 0.0f);
}

// The samples from the save point on are passed again by the next block. In
// this block's pass over them a band gain still falls for a level that rises
// there, but it stays at most the gain of the save point: a held reduction
// does not recover past it, while the pass up to it recovers as before. On
// both loop forms.
TEST_F(MultibandProcess, GainPastTheSavePointStaysAtMostTheSavedGain) {
    const bool optimised_before = optimised_path();
    const int n = N();
    for (bool optimised : {false, true}) {
        set_optimised_path(optimised);
        for (bool burst : {false, true}) {
            SCOPED_TRACE(testing::Message() << (optimised ? "lanes" : "scalar") << (burst ? " burst" : " silence"));
            module->Reset();
            module->framing().overlap = n / 2;
            for (int c = 0; c < 2; c++) inside(module).saved.gain[c][5] = 0.5f;
            // Silence, or a loud band 6 tone in the block's last quarter only.
            for (int i = 0; i < n; i++)
                L()[i] = R()[i] = burst && i >= 3 * n / 4 ? float(30000.0 * std::sin(2 * kPi * 64 * i / n)) : 0.0f;
            run(*module, settings, block.data(), 0);
            for (int c = 0; c < 2; c++) {
                EXPECT_GT(inside(module).saved.gain[c][5], 0.5f);  // recovered up to the save point
                if (burst) EXPECT_LT(inside(module).run.gain[c][5], inside(module).saved.gain[c][5] - 0.02f);
                else EXPECT_EQ(inside(module).run.gain[c][5], inside(module).saved.gain[c][5]);
            }
        }
    }
    set_optimised_path(optimised_before);
}

// The constructor leaves the band buffers as aligned_calloc gave them (zero)
// instead of clearing them as Reset does: a new module processes exactly as one
// that was reset after its construction.
TEST_F(MultibandProcess, NewModuleProcessesAsOneResetAfterConstruction) {
    Multiband reset_one;
    reset_one.Reset();
    reset_one.framing().SetSizeFields(11);
    reset_one.framing().rate = 44100.0f;
    reset_one.framing().overlap = 0;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
    std::vector<float> other(block.size());
    for (int rep = 0; rep < 4; rep++) {
        for (int i = 0; i < N(); i++) L()[i] = dist(rng), R()[i] = dist(rng);
        other = block;
        run(*module, settings, block.data(), 0);
        run(reset_one, settings, other.data(), 0);
        ASSERT_EQ(std::memcmp(block.data(), other.data(), block.size() * sizeof(float)), 0) << rep;
    }
}

// A block over 4,096 samples is refused (left as it is) rather than overrunning
// the band buffers; the per-block path allocates nothing.
TEST_F(MultibandProcess, OversizedBlockUntouchedAndNoAllocationPerBlock) {
    std::vector<float> big(2 * 8192 + kBlockChannelStride, 123.0f);
    Frame(13, 48000.0f);
    run(*module, settings, big.data(), 0);
    for (float v : big) ASSERT_EQ(v, 123.0f);

    Frame(11, 48000.0f);
    settings.stereo_boost_active = 1;
    for (int i = 0; i < N(); i++) L()[i] = R()[i] = float(20000.0 * std::sin(i * 0.05));
    run(*module, settings, block.data(), 0);  // layout built
    const int64_t before = kvtest::allocation_count();
    for (int blk = 0; blk < 3; blk++) run(*module, settings, block.data(), 0);
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// A named change to the module's settings, for tables of cases.
struct SettingsVariant {
    const char* name;
    void (*apply)(MultibandLimiterSettings&);
};

// Voice protection over every band, band lock and limiter share.
void voice_lock_share(MultibandLimiterSettings& s) {
    s.voice_protection = 1.6f;
    s.voice_first_band = 1;
    s.voice_last_band = 10;
    s.lock_bands_1_2 = 0.7f;
    s.limiter_share = 0.4f;
}

// The framing's weight tables of an n-point block.
struct WeightTables {
    std::vector<float> w4, w5, w6;
    explicit WeightTables(int n) : w4(n), w5(n), w6(n) {
        for (int i = 0; i < n; i++) {
            const double t = (i + 0.5) / n;
            w4[i] = float(std::sin(kPi * t));
            w5[i] = float(std::sin(kPi * t) * std::sin(kPi * t));
            w6[i] = float(0.5 + 0.5 * std::cos(2 * kPi * t));
        }
    }
    void SetUp(Multiband& m, int log2n, float rate, int overlap) const {
        m.framing().SetSizeFields(log2n);
        m.framing().rate = rate;
        m.framing().overlap = overlap;
        m.SetWeightTables(w4.data(), w5.data(), w6.data());
    }
};

// Every piece of state the band loop writes is the same bit for bit.
void ExpectSameLoopState(const Multiband& a, const Multiband& b, int blk) {
    const MultibandTestView x = inside(a), y = inside(b);
    ASSERT_EQ(std::memcmp(&x.run, &y.run, sizeof x.run), 0) << "block " << blk;
    ASSERT_EQ(std::memcmp(&x.saved, &y.saved, sizeof x.saved), 0) << "block " << blk;
    ASSERT_EQ(std::memcmp(x.clip_max, y.clip_max, sizeof x.clip_max), 0) << "block " << blk;
    ASSERT_EQ(std::memcmp(x.clip_count, y.clip_count, sizeof x.clip_count), 0) << "block " << blk;
    ASSERT_EQ(std::memcmp(x.histogram, y.histogram, sizeof x.histogram), 0) << "block " << blk;
}

// The lane band loop of the optimised path (each channel's row of 12 lanes,
// as one eight-lane and one four-lane vector where the build has eight
// lanes; with the stereo enhancer on both channels in one pass) against the
// scalar loop: the same blocks through two modules, one
// per path, must give the same bits in every output sample and in every
// piece of state the loop writes (run and saved state, clip maxima and
// counters, histograms, stereo sums), for a table of settings that reaches
// every branch: defaults; stereo enhancer, voice protection, band lock and
// limiter share; voice protection over the bands where the row's two vectors
// meet; steepness and clipping off; clip positions low enough to clip in
// every band, without and with the enhancer; at 44.1 and 48 kHz, block orders 11 and 12, with weight tables
// and an overlap.
// The running maximum against the maximum of each window taken anew: windows
// cut at the first position, of one sample, wider than the range, an empty
// range; windows a power of two long, one past and one short of it, and a
// low band's long window over a whole block; values with ties and zeros; the
// result written over its input.
TEST(MultibandRunningMax, EveryWindowHoldsItsLargestValue) {
    struct Case {
        int32_t first, n, half;
    };
    const Case cases[] = {{0, 64, 5},    {7, 64, 5},     {3, 50, 0},     {10, 40, 100},    {0, 1, 3},
                          {20, 20, 4},   {5, 301, 16},   {0, 500, 7},    {1, 500, 8},      {3, 517, 15},
                          {0, 64, 63},   {0, 64, 62},    {9, 40, 1},     {512, 4096, 1199}, {2, 18, 6}};
    std::mt19937 rng(86);
    std::uniform_int_distribution<int> pick(0, 12);
    for (const Case& k : cases) {
        std::vector<float> q(k.n + 1), suffix(k.n + 1), peak(k.n + 1, -1.0f);
        for (float& v : q) v = 0.25f * static_cast<float>(pick(rng));
        band_running_max(q.data(), k.first, k.n, k.half, suffix.data(), peak.data());
        for (int32_t i = k.first; i < k.n; i++) {
            float want = 0.0f;
            for (int32_t j = std::max(k.first, i - k.half); j <= i; j++) want = std::max(want, q[j]);
            ASSERT_EQ(peak[i], want) << "first " << k.first << " n " << k.n << " half " << k.half << " at " << i;
        }
        for (int32_t i = 0; i < k.first; i++) EXPECT_EQ(peak[i], -1.0f) << "before the range";
        std::vector<float> in_place = q;
        band_running_max(in_place.data(), k.first, k.n, k.half, suffix.data(), in_place.data());
        for (int32_t i = k.first; i < k.n; i++) ASSERT_EQ(in_place[i], peak[i]) << "in place, at " << i;
    }
}

// With a NaN or a -0 in the range the order of the folds shows in the bits
// (a NaN that opens a fold is kept, -0 against +0 keeps the first): the
// result is the block form's, bit for bit, wherever the odd value stands.
TEST(MultibandRunningMax, NanAndNegativeZeroGiveTheBlockFormsBits) {
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f};
    for (const float v : odd) {
        for (const int32_t at : {0, 1, 17, 63}) {
            for (const int32_t half : {0, 3, 8, 40}) {
                std::vector<float> q(64), suffix(64), fast(64, -1.0f), blocks(64, -1.0f);
                for (int32_t i = 0; i < 64; i++) q[i] = i % 5 == 0 ? 0.0f : 0.1f * static_cast<float>(i % 7);
                q[at] = v;
                band_running_max(q.data(), 0, 64, half, suffix.data(), fast.data());
                band_running_max_blocks(q.data(), 0, 64, half, suffix.data(), blocks.data());
                ASSERT_EQ(std::memcmp(fast.data(), blocks.data(), sizeof(float) * 64), 0)
                    << "value " << v << " at " << at << " half " << half;
            }
        }
    }
}

TEST(MultibandLanes, LaneLoopsMatchScalarBitForBit) {
    const SettingsVariant variants[] = {
        {"defaults", [](MultibandLimiterSettings&) {}},
        {"enhancer voice lock share",
         [](MultibandLimiterSettings& s) {
             s.stereo_boost_active = 1;
             s.voice_protection = 1.6f;
             s.voice_first_band = 1;
             s.voice_last_band = 9;
             s.lock_bands_1_2 = 0.7f;
             s.limiter_share = 0.4f;
         }},
        {"voice lock share, channels apart", voice_lock_share},
        {"no steepness no clipping",
         [](MultibandLimiterSettings& s) {
             s.steepness_on = 0;
             s.clipping_on = 0;
             s.stereo_boost_active = 1;
         }},
        {"voice and steepness across the row's two vectors",
         [](MultibandLimiterSettings& s) {
             s.voice_protection = 2.0f;
             s.voice_first_band = 7;
             s.voice_last_band = 10;
             // Every band from 6 on limits, each to its own gain.
             for (int k = 6; k <= 10; k++) s.ceiling[k] *= k % 2 ? 0.05f : 0.2f;
             s.steepness = 0.9f;
             s.lock_bands_1_2 = 0.3f;
         }},
        {"hard clipping",
         [](MultibandLimiterSettings& s) {
             for (int k = 1; k <= 10; k++) {
                 s.clip[k] = 0.6f + 0.05f * k;
                 s.ceiling[k] *= 0.5f;
             }
             s.clip[4] = 25.0f;  // one band never clips
             s.voice_protection = 1.2f;
         }},
        {"hard clipping under the enhancer",
         [](MultibandLimiterSettings& s) {
             for (int k = 1; k <= 10; k++) {
                 s.clip[k] = 0.6f + 0.05f * k;
                 s.ceiling[k] *= 0.5f;
             }
             s.stereo_boost_active = 1;
             s.stereo_max_increase = 1.5f;
         }},
    };
    fft_setups_acquire();
    const bool optimised_before = optimised_path();
    int64_t clips_seen = 0;
    for (const SettingsVariant& variant : variants) {
        for (float fs : {44100.0f, 48000.0f}) {
            for (int log2n : {11, 12}) {
                // At 2,048 an overlap that is not a multiple of four samples.
                const int overlap_extra = log2n == 11 ? 3 : 0;
                SCOPED_TRACE(testing::Message() << variant.name << " " << fs << " " << log2n);
                MultibandLimiterSettings settings;
                settings.SetDefaults();
                variant.apply(settings);
                Multiband scalar, lanes;
                const int n = 1 << log2n;
                const WeightTables tables(n);
                for (Multiband* m : {&scalar, &lanes}) tables.SetUp(*m, log2n, fs, n / 4 + overlap_extra);
                std::mt19937 rng(17);
                std::normal_distribution<float> white(0.0f, 1.0f);
                std::vector<float> a(2 * kBlockChannelStride), b(2 * kBlockChannelStride);
                for (int blk = 0; blk < 6; blk++) {
                    // Loud, changing programme: tones in low, middle and high
                    // bands with their own envelopes, noise, a swell per block.
                    const float swell = 0.3f + 0.7f * float(blk % 3) / 2.0f;
                    for (int i = 0; i < n; i++) {
                        const double t = double(blk * n + i) / fs;
                        for (int c = 0; c < 2; c++) {
                            const double s = 9000.0 * std::sin(2 * kPi * 70.0 * t) +
                                             7000.0 * std::sin(2 * kPi * (c ? 700.0 : 650.0) * t) *
                                                 (0.5 + 0.5 * std::sin(2 * kPi * 3.0 * t)) +
                                             5000.0 * std::sin(2 * kPi * 6000.0 * t) + 3000.0 * white(rng);
                            a[c * kBlockChannelStride + i] = float(std::clamp(swell * s, -32768.0, 32767.0));
                        }
                    }
                    b = a;
                    set_optimised_path(false);
                    run(scalar, settings, a.data(), blk % 2);
                    set_optimised_path(true);
                    run(lanes, settings, b.data(), blk % 2);
                    for (int c = 0; c < 2; c++)
                        for (int i = 0; i < n; i++) {
                            const float x = a[c * kBlockChannelStride + i], y = b[c * kBlockChannelStride + i];
                            ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "block " << blk << " ch " << c << " i " << i
                                                                        << ": " << x << " vs " << y;
                        }
                    ExpectSameLoopState(scalar, lanes, blk);
                    if (HasFatalFailure()) return;
                    const double(&sums)[2][3] = inside(scalar).stereo_sums;
                    ASSERT_EQ(std::memcmp(sums, inside(lanes).stereo_sums, sizeof sums), 0);
                    for (int k = 0; k < kLimiterBands; k++) clips_seen += inside(scalar).clip_count[k];
                }
                // The limiter did work: some band gain left 1.
                bool reduced = false;
                for (int c = 0; c < 2; c++)
                    for (int k = 0; k < kLimiterBands; k++) reduced = reduced || inside(scalar).run.gain[c][k] < 0.99f;
                EXPECT_TRUE(reduced);
            }
        }
    }
    EXPECT_GT(clips_seen, 0);  // the clip branch was reached
    set_optimised_path(optimised_before);
    fft_setups_release();
}

// Channel 1's band split and band sum on another thread give the inline
// result bit for bit (outputs and every piece of state), on both paths, with
// the clip meters, the simple and the spectral sums and the final limiter in
// use; a channel thread that never takes the job leaves the result unchanged
// too (its share then runs on the calling thread).
TEST(MultibandChannelJobs, SharesOnAnotherThreadMatchInlineBitForBit) {
    const SettingsVariant variants[] = {
        {"defaults", [](MultibandLimiterSettings&) {}},
        {"clipping, plain sum, final limit",
         [](MultibandLimiterSettings& s) {
             for (int k = 1; k <= 10; k++) {
                 s.clip[k] = 0.7f + 0.05f * k;
                 s.ceiling[k] *= 0.5f;
             }
             s.flat_response = 0;
             s.final_limit_value = 0.6f;
         }},
        {"enhancer, post filter", [](MultibandLimiterSettings& s) {
             s.stereo_boost_active = 1;
             s.post_filter = 1;
         }},
    };
    fft_setups_acquire();
    const bool optimised_before = optimised_path();
    for (const SettingsVariant& variant : variants) {
        for (bool lanes : {true, false}) {
            for (bool refuse : {false, true}) {
                SCOPED_TRACE(testing::Message() << variant.name << " lanes " << lanes << " refuse " << refuse);
                set_optimised_path(lanes);
                MultibandLimiterSettings settings;
                settings.SetDefaults();
                variant.apply(settings);
                Multiband inline_module, threaded;
                const int log2n = 12, n = 1 << log2n;
                const WeightTables tables(n);
                for (Multiband* m : {&inline_module, &threaded}) tables.SetUp(*m, log2n, 48000.0f, n / 4 + 1);
                kvtest::ThreadJobs jobs(refuse);
                std::mt19937 rng(5);
                std::normal_distribution<float> white(0.0f, 1.0f);
                std::vector<float> a(2 * kBlockChannelStride), b(2 * kBlockChannelStride);
                int64_t clips = 0;
                for (int blk = 0; blk < 4; blk++) {
                    for (int i = 0; i < n; i++) {
                        const double t = double(blk * n + i) / 48000.0;
                        for (int c = 0; c < 2; c++) {
                            const double s = 12000.0 * std::sin(2 * kPi * (c ? 90.0 : 80.0) * t) +
                                             9000.0 * std::sin(2 * kPi * 1200.0 * t) * (0.6 + 0.4 * std::sin(2 * kPi * 5.0 * t)) +
                                             4000.0 * white(rng);
                            a[c * kBlockChannelStride + i] = float(std::clamp(s, -32768.0, 32767.0));
                        }
                    }
                    b = a;
                    run(inline_module, settings, a.data(), blk % 2);
                    run(threaded, settings, b.data(), blk % 2, &jobs);
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "block " << blk;
                    ExpectSameLoopState(inline_module, threaded, blk);
                    if (HasFatalFailure()) return;
                    for (int k = 0; k < kLimiterBands; k++) clips += inside(inline_module).clip_count[k];
                }
                // One or two shares per block were handed out; a working
                // thread ran every one.
                EXPECT_GE(jobs.posts, 4);
                EXPECT_LE(jobs.posts, 8);
                EXPECT_EQ(jobs.runs, refuse ? 0 : jobs.posts);
                ASSERT_FALSE(jobs.codes.empty());
                EXPECT_EQ(jobs.codes.back(), kMultibandChannelJob);
                if (variant.name[0] == 'c') {
                    EXPECT_GT(clips, 0);
                }
            }
        }
    }
    set_optimised_path(optimised_before);
    fft_setups_release();
}

// Where channel 1's shares stay on the calling thread both channels go
// through one band loop together: the same blocks through that pass (shares
// kept on the poster, and no jobs at all), through each channel's own pass
// (a channel thread) and through the scalar loop give the same bits in every
// output sample and in every piece of state the loop writes, clip counts,
// maxima and read flags included, the state carried from block to block. The
// two channels get different programmes (a swap of their state or rows
// shows), with settings that reach the clip, band lock, voice protection,
// limiter share, the plain sum (which reads the block's clip counts) and no
// steepness.
TEST(MultibandChannelJobs, PairedPassMatchesPerChannelPassesBitForBit) {
    const SettingsVariant variants[] = {
        {"defaults", [](MultibandLimiterSettings&) {}},
        {"clipping, plain sum, voice, lock, share",
         [](MultibandLimiterSettings& s) {
             for (int k = 1; k <= 10; k++) {
                 s.clip[k] = 0.6f + 0.05f * k;
                 s.ceiling[k] *= 0.5f;
             }
             s.clip[4] = 25.0f;  // one band never clips
             s.flat_response = 0;
             voice_lock_share(s);
         }},
        {"no steepness, post filter",
         [](MultibandLimiterSettings& s) {
             s.steepness_on = 0;
             s.post_filter = 1;
             for (int k = 6; k <= 10; k++) s.ceiling[k] *= k % 2 ? 0.05f : 0.2f;
         }},
    };
    fft_setups_acquire();
    const bool optimised_before = optimised_path();
    for (const SettingsVariant& variant : variants) {
        for (int log2n : {11, 12}) {
            SCOPED_TRACE(testing::Message() << variant.name << " " << log2n);
            MultibandLimiterSettings settings;
            settings.SetDefaults();
            variant.apply(settings);
            // scalar loop, channel thread, shares on the poster, no jobs
            Multiband scalar, per_channel, paired, no_jobs;
            Multiband* const modules[] = {&scalar, &per_channel, &paired, &no_jobs};
            const int n = 1 << log2n;
            const WeightTables tables(n);
            for (Multiband* m : modules) tables.SetUp(*m, log2n, 48000.0f, n / 4 + (log2n == 11 ? 3 : 0));
            kvtest::ThreadJobs thread_jobs;
            kvtest::ThreadJobs poster_jobs;
            poster_jobs.on_poster = true;
            std::mt19937 rng(23);
            std::normal_distribution<float> white(0.0f, 1.0f);
            std::vector<float> in(2 * kBlockChannelStride), out[4];
            int64_t clips = 0;
            for (int blk = 0; blk < 5; blk++) {
                const float swell = 0.4f + 0.3f * float(blk % 3);
                for (int i = 0; i < n; i++) {
                    const double t = double(blk * n + i) / 48000.0;
                    for (int c = 0; c < 2; c++) {
                        const double s = 11000.0 * std::sin(2 * kPi * (c ? 95.0 : 70.0) * t) +
                                         8000.0 * std::sin(2 * kPi * (c ? 1900.0 : 650.0) * t) *
                                             (0.5 + 0.5 * std::sin(2 * kPi * (c ? 2.0 : 3.0) * t)) +
                                         5000.0 * std::sin(2 * kPi * 7000.0 * t) + (c ? 1000.0 : 4000.0) * white(rng);
                        in[c * kBlockChannelStride + i] = float(std::clamp(swell * s, -32768.0, 32767.0));
                    }
                }
                for (auto& o : out) o = in;
                set_optimised_path(false);
                run(scalar, settings, out[0].data(), blk % 2);
                set_optimised_path(true);
                run(per_channel, settings, out[1].data(), blk % 2, &thread_jobs);
                run(paired, settings, out[2].data(), blk % 2, &poster_jobs);
                run(no_jobs, settings, out[3].data(), blk % 2);
                for (int m = 1; m < 4; m++) {
                    SCOPED_TRACE(testing::Message() << "module " << m << " block " << blk);
                    for (int c = 0; c < 2; c++)
                        for (int i = 0; i < n; i++) {
                            const float x = out[0][c * kBlockChannelStride + i];
                            const float y = out[m][c * kBlockChannelStride + i];
                            ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0)
                                << "ch " << c << " i " << i << ": " << x << " vs " << y;
                        }
                    ExpectSameLoopState(scalar, *modules[m], blk);
                    if (HasFatalFailure()) return;
                    const MultibandTestView x = inside(scalar), y = inside(modules[m]);
                    ASSERT_EQ(std::memcmp(x.clip_read, y.clip_read, sizeof x.clip_read), 0);
                    ASSERT_EQ(x.histogram_entries, y.histogram_entries);
                }
                for (int k = 0; k < kLimiterBands; k++) clips += inside(scalar).clip_count[k];
            }
            // The paired pass ran (it hands out no share), the channel
            // thread's pass each channel's own.
            EXPECT_EQ(poster_jobs.posts, 0);
            EXPECT_GE(thread_jobs.runs, 5);
            if (variant.name[0] == 'c') {
                EXPECT_GT(clips, 0);
            }
        }
    }
    set_optimised_path(optimised_before);
    fft_setups_release();
}

}  // namespace

}  // namespace multiband_process_test

namespace multiband_process_test {
namespace {

// A held note through the limiter on the chain's framing of the bass stages
// (4,096-point blocks 2,048 apart, the block analysis's weight tables), the
// blocks overlap-added under the framing's output window (table 5).
struct HeldNote {
    double worst_line_db = 0.0;  // strongest line at f0 +- k x rate / 2048 (k = 1 .. 3) against the note
    double level_db = 0.0;       // the note's level out against in
    float gains[3] = {};         // bands 1 .. 3's gains of channel 0 at the end
};

// The chain's framing of 4,096-point blocks 2,048 apart: the block
// analysis's weight tables, set on a limiter with or without the stream
// split.
struct ChainFraming {
    static constexpr int32_t kN = 4096, kOverlap = 2048, kHop = kN - kOverlap;
    BlockAnalyzer analyzer;
    float rate;

    explicit ChainFraming(float r) : rate(r) {
        EXPECT_TRUE(analyzer.Init());
        BlockFormat format;
        format.length = kN;
        format.overlap = format.overlap2 = kOverlap;
        format.hop = kHop;
        format.log2_size = 12;
        format.overlap_fraction = 1.0f;
        format.rate = rate;
        format.analyzer = &analyzer;
        analyzer.Process(format, 0);
    }
    void SetUp(Multiband& m, bool stream) const {
        inside(m).stream_split = stream ? 1 : 0;
        m.framing().SetSizeFields(12);
        m.framing().rate = rate;
        m.framing().overlap = kOverlap;
        m.SetWeightTables(analyzer.Window(4), analyzer.Window(5), analyzer.Window(6));
    }
};

HeldNote held_note(float rate, double f0, double dbfs, bool stream, float lock = 1.0f) {
    const int32_t n = ChainFraming::kN, hop = ChainFraming::kHop;
    fft_setups_acquire();
    const ChainFraming framing(rate);
    Multiband m;
    framing.SetUp(m, stream);
    MultibandLimiterSettings settings;
    settings.SetDefaults();
    settings.lock_bands_1_2 = lock;  // 1 as the presets run it
    m.SetParams(settings);
    const int32_t r = static_cast<int32_t>(rate);
    const int32_t blocks = 4 * r / hop + 2;
    std::vector<float> block(2 * kBlockChannelStride), stream_out(static_cast<size_t>(blocks) * hop + n, 0.0f);
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0);
    const float* const w4 = framing.analyzer.Window(4);
    const float* const w5 = framing.analyzer.Window(5);
    for (int32_t b = 0; b < blocks; b++) {
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++) {
                const double t = (static_cast<double>(b) * hop + i) / rate;
                block[c * kBlockChannelStride + i] =
                    static_cast<float>(amplitude * std::sin(2.0 * kPi * f0 * t) * w4[i]);
            }
        m.ProcessChannels(block.data(), 0);
        for (int32_t i = 0; i < n; i++) stream_out[static_cast<size_t>(b) * hop + i] += w5[i] * block[i];
    }
    // The last second of samples that have both their blocks.
    const int32_t end = (blocks - 1) * hop;
    double e = 0.0;
    for (int32_t i = end - r; i < end; i++) e += double(stream_out[i]) * stream_out[i];
    HeldNote note;
    note.worst_line_db = kvtest::strongest_block_line_db(stream_out, end, r, f0);
    note.level_db = 10.0 * std::log10(2.0 * e / r) - 20.0 * std::log10(amplitude);
    for (int32_t k = 0; k < 3; k++) note.gains[k] = inside(m).run.used[0][k];
    fft_setups_release();
    return note;
}

}  // namespace

// A hot held note (-2 dBFS at the limiter, bands 1 and 2 locked as the
// presets run them) 1.2 bins below band 2's upper crossover (about 80 Hz) at
// the three rates: the limiter pulls bands 1 and 2 under the note well below
// band 3, and the note lies within the window's main lobe of their
// crossover. Split block by block, its share of each band moves with where
// its period falls in the block, and the overlap-added output beats with the
// block rate (-63 to -69 dBc); with the lowest bands split on the stream no
// line reaches -78 dBc, and the note keeps the level the limiter gives it
// (to 0.25 dB: the limiter reads the streamed bands through their steady
// filters, whose response across a crossover is a little smoother).
TEST(MultibandHeldNotes, HotNoteUnderUnequalBandGainsHasNoBlockRateLines) {
    for (const float rate : {32000.0f, 44100.0f, 48000.0f}) {
        const double bin = rate / 4096.0;
        const double crossover = std::floor((86.1328125 + 0.1 * (172.265625 - 86.1328125)) / bin);
        const double f0 = (crossover - 1.2) * bin;
        const HeldNote block = held_note(rate, f0, -2.0, false);
        const HeldNote stream = held_note(rate, f0, -2.0, true);
        EXPECT_GT(20.0 * std::log10(stream.gains[2] / stream.gains[1]), 3.0) << rate << ": unequal band gains";
        EXPECT_GT(block.worst_line_db, -72.0) << rate << ": the block split beats";
        EXPECT_LT(stream.worst_line_db, -78.0) << rate;
        EXPECT_NEAR(stream.level_db, block.level_db, 0.25) << rate;
        EXPECT_LT(stream.level_db, -6.0) << rate << ": the note is limited";
    }
}

// Held notes at 40, 60 and 80 Hz, -20 to -2 dBFS, with the lowest bands on
// the stream: no block-rate line above -65 dBc, and a note the limiter
// leaves alone comes out at its level (the bands add up to the stream).
TEST(MultibandHeldNotes, HeldBassNotesStaySteadyAtEveryLevel) {
    for (const float rate : {32000.0f, 44100.0f, 48000.0f})
        for (const double f0 : {40.0, 60.0, 80.0})
            for (const double dbfs : {-20.0, -6.0, -2.0}) {
                const HeldNote h = held_note(rate, f0, dbfs, true);
                EXPECT_LT(h.worst_line_db, -65.0) << rate << " Hz, " << f0 << " Hz at " << dbfs << " dBFS";
                if (dbfs == -20.0) {
                    EXPECT_LT(h.worst_line_db, -110.0) << rate << " Hz, " << f0 << " Hz";
                    EXPECT_NEAR(h.level_db, 0.0, 0.01) << rate << " Hz, " << f0 << " Hz";
                }
            }
}

// Tones from an octave below to an octave above the crossover where the
// streamed bands meet the block-split ones (band 3/4 of the default layout at
// every rate), in third-octave steps, at -40 dBFS (the limiter idle) and
// -6 dBFS (limited), bands 1 and 2 locked and not. The two kinds of band
// meet in one band whose lower crossover comes from the stream: no line at
// the block rate above -60 dBc (today's joining band split from the block
// gave -40 dBc from 200 to 290 Hz at every level), and an idle tone comes
// out at its level.
TEST(MultibandHeldNotes, TonesAcrossTheStreamAndBlockCrossoverDoNotBeat) {
    const double f3 = 172.265625, f4 = 344.53125;
    const double centre = std::sqrt((f3 + 0.1 * (f4 - f3)) * (f4 + 0.2 * (f3 - f4)));
    for (const float rate : {32000.0f, 44100.0f, 48000.0f})
        for (const float lock : {0.0f, 1.0f}) {
            if (lock == 0.0f && rate != 48000.0f) continue;
            for (int32_t step = -3; step <= 3; step++)
                for (const double dbfs : {-40.0, -6.0}) {
                    const double f0 = centre * std::pow(2.0, step / 3.0);
                    const HeldNote h = held_note(rate, f0, dbfs, true, lock);
                    EXPECT_LT(h.worst_line_db, -60.0)
                        << rate << " Hz, lock " << lock << ", " << f0 << " Hz at " << dbfs << " dBFS";
                    if (dbfs == -40.0) {
                        EXPECT_LT(h.worst_line_db, -85.0) << rate << " Hz, lock " << lock << ", " << f0 << " Hz";
                        EXPECT_NEAR(h.level_db, 0.0, 0.01) << rate << " Hz, lock " << lock << ", " << f0 << " Hz";
                    }
                }
        }
}

// With the lowest bands on the stream (the framing and windows the chain
// gives the limiter, as for the held notes above), the vector path gives the
// value-by-value path's output bit for bit: loud bass notes that the limiter
// pulls down, a middle tone and noise, with flat response off and on (the
// streamed bands' detector input then adds its two blocks under the output
// window).
TEST(MultibandStreamSplit, BothPathsGiveTheSameOutput) {
    const int32_t n = ChainFraming::kN, hop = ChainFraming::kHop;
    const float rate = 48000.0f;
    fft_setups_acquire();
    const ChainFraming framing(rate);
    const float* const w4 = framing.analyzer.Window(4);
    const bool optimised_before = optimised_path();
    for (const int flat : {0, 1}) {
        SCOPED_TRACE(flat ? "flat response" : "no flat response");
        MultibandLimiterSettings settings;
        settings.SetDefaults();
        settings.lock_bands_1_2 = 1.0f;
        settings.flat_response = flat;
        Multiband paths[2];
        for (Multiband& m : paths) {
            framing.SetUp(m, true);
            m.SetParams(settings);
        }
        std::mt19937 rng(5);
        std::normal_distribution<float> white(0.0f, 1.0f);
        std::vector<float> block(2 * kBlockChannelStride), out[2];
        for (auto& o : out) o.assign(2 * kBlockChannelStride, 0.0f);
        for (int32_t b = 0; b < 8; b++) {
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++) {
                    const double t = (static_cast<double>(b) * hop + i) / rate;
                    const double s = 26000.0 * std::sin(2.0 * kPi * 45.0 * t) +
                                     14000.0 * std::sin(2.0 * kPi * (c ? 81.0 : 77.0) * t) +
                                     5000.0 * std::sin(2.0 * kPi * 700.0 * t) + 2000.0 * white(rng);
                    block[c * kBlockChannelStride + i] = static_cast<float>(s * w4[i]);
                }
            for (int32_t path = 0; path < 2; path++) {
                set_optimised_path(path == 1);
                out[path] = block;
                paths[path].ProcessChannels(out[path].data(), 0);
            }
            for (int32_t c = 0; c < 2; c++)
                ASSERT_EQ(std::memcmp(out[0].data() + c * kBlockChannelStride, out[1].data() + c * kBlockChannelStride,
                                      sizeof(float) * n),
                          0)
                    << "block " << b << " channel " << c;
        }
        bool limited = false;
        for (int32_t k = 0; k < 3; k++) limited = limited || inside(paths[0]).run.used[0][k] < 0.9f;
        EXPECT_TRUE(limited) << "the bass notes are limited";
    }
    set_optimised_path(optimised_before);
    fft_setups_release();
}

// With the lowest bands on the stream (the chain's framing), channel 1's
// shares kept on the calling thread (and no jobs at all, both channels then
// in one band loop) give the output and state of each channel's own pass on
// a channel thread bit for bit. Loud bass and a hot tone in the band that
// joins the stream split to the block split make that band clip: its sum
// (unlike a flat band's) reads the block's clip count, and with flat response
// each channel's pass sums before the counts of the block are in.
TEST(MultibandStreamSplit, SharesOnThePosterGiveEachChannelsOwnPass) {
    const SettingsVariant variants[] = {
        {"flat response", [](MultibandLimiterSettings&) {}},
        {"flat response, post filter", [](MultibandLimiterSettings& s) { s.post_filter = 1; }},
        {"no flat response", [](MultibandLimiterSettings& s) { s.flat_response = 0; }},
    };
    const int32_t n = ChainFraming::kN, hop = ChainFraming::kHop;
    const float rate = 48000.0f;
    fft_setups_acquire();
    const ChainFraming framing(rate);
    const float* const w4 = framing.analyzer.Window(4);
    for (const SettingsVariant& variant : variants) {
        SCOPED_TRACE(variant.name);
        MultibandLimiterSettings settings;
        settings.SetDefaults();
        settings.lock_bands_1_2 = 1.0f;
        for (int k = 1; k <= 10; k++) {
            settings.clip[k] = 0.6f + 0.05f * k;
            settings.ceiling[k] *= 0.5f;
        }
        variant.apply(settings);
        // a channel thread, shares on the poster, no jobs
        Multiband per_channel, paired, no_jobs;
        Multiband* const modules[] = {&per_channel, &paired, &no_jobs};
        for (Multiband* m : modules) framing.SetUp(*m, true);
        kvtest::ThreadJobs thread_jobs, poster_jobs;
        poster_jobs.on_poster = true;
        ChannelJobs* const jobs[] = {&thread_jobs, &poster_jobs, nullptr};
        std::mt19937 rng(9);
        std::normal_distribution<float> white(0.0f, 1.0f);
        std::vector<float> in(2 * kBlockChannelStride), out[3];
        int64_t join_clips = 0;
        for (int32_t b = 0; b < 10; b++) {
            const float swell = 0.5f + 0.25f * float(b % 3);
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++) {
                    const double t = (static_cast<double>(b) * hop + i) / rate;
                    const double s = 20000.0 * std::sin(2.0 * kPi * 45.0 * t) +
                                     12000.0 * std::sin(2.0 * kPi * (c ? 81.0 : 77.0) * t) +
                                     30000.0 * std::sin(2.0 * kPi * (c ? 350.0 : 330.0) * t) *
                                         (0.5 + 0.5 * std::sin(2.0 * kPi * 4.0 * t)) +
                                     3000.0 * std::sin(2.0 * kPi * 2500.0 * t) + 2000.0 * white(rng);
                    in[c * kBlockChannelStride + i] = static_cast<float>(swell * s * w4[i]);
                }
            for (int32_t m = 0; m < 3; m++) {
                out[m] = in;
                run(*modules[m], settings, out[m].data(), b % 2, jobs[m]);
            }
            ASSERT_GT(per_channel.StreamBands(), 0) << "the stream split runs";
            join_clips += inside(per_channel).clip_count[per_channel.StreamBands()];
            for (int32_t m = 1; m < 3; m++) {
                SCOPED_TRACE(testing::Message() << (m == 1 ? "shares on the poster" : "no jobs") << " block " << b);
                for (int32_t c = 0; c < 2; c++)
                    ASSERT_EQ(std::memcmp(out[0].data() + c * kBlockChannelStride,
                                          out[m].data() + c * kBlockChannelStride, sizeof(float) * n),
                              0)
                        << "channel " << c;
                ExpectSameLoopState(per_channel, *modules[m], b);
                if (HasFatalFailure()) return;
                const uint8_t(&read)[2][kLimiterBands] = inside(per_channel).clip_read;
                ASSERT_EQ(std::memcmp(read, inside(modules[m]).clip_read, sizeof read), 0);
            }
        }
        EXPECT_GT(join_clips, 0) << "the joining band clipped";
        EXPECT_EQ(poster_jobs.posts, 0) << "both channels went through one band loop";
        EXPECT_GE(thread_jobs.runs, 10);
    }
    fft_setups_release();
}

}  // namespace multiband_process_test
