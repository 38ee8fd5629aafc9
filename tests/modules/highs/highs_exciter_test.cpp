// Highs exciter (plan, switches, where new components land, FFTW), the highs
// stage body and the per-bin gain step it shares with the gates.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/spectrum_gains.h"
#include "modules/highs/highs_exciter.h"
#include "modules/highs/highs_stage.h"
#include "modules/restoration/noise_gate.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/aligned_alloc.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace highs_exciter_test {

namespace {

// Checks the highs exciter, the stage function that runs a highs module with an optional copy and
// gate, and two forms of the per-bin gain step. ExciterTest prepares and runs the exciter on
// `block` in place, carrying the order flag from run to run, while HighsRig wires one stage call
// to buffers and modules it owns. Since processing overwrites the block, tests save the input
// first and judge the difference. Channels lie kStride floats apart, beyond the longest block of
// 4,096 samples.
constexpr int32_t kStride = 4224;

std::vector<double> magnitudes(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    std::vector<double> r(n / 2 + 1);
    // Scaling by 2/n makes a sine with whole cycles in the block read as its amplitude: 0.5 at bin
    // 256 reads 0.5. DC and the last bin come out doubled by it.
    for (int32_t k = 0; k <= n / 2; k++) r[k] = std::hypot(out[k][0], out[k][1]) * 2.0 / n;  // sine amplitude
    return r;
}

struct FftTable {
    // Ties the FFT setups to an object's lifetime, so an owner that declares this member ahead of
    // its modules keeps the setups until those modules are destroyed.
    FftTable() { fft_setups_acquire(); }
    ~FftTable() { fft_setups_release(); }
};

class ExciterTest : public ::testing::Test {
protected:
    void SetUp() override {
        module.reset(new HighsExciter());
        ASSERT_NE(module, nullptr);
        block.assign(2 * kStride, 0.0f);
        Frame(12, 48000.0f);
    }
    // Sets only the fields Run copies into its BlockSpec, plus the pool; a new framing reaches the
    // module at the next Run.
    void Frame(int32_t order, float fs) {
        format.log2_size = order;
        format.length = 1 << order;
        format.rate = fs;
        format.pool = pool.pool;
    }
    // One block under the contract: prepared for the framing, the settings
    // as they stand handed over, the order flag carried through the block.
    void Run(int32_t channels) {
        BlockSpec spec;
        spec.rate = format.rate;
        spec.log2_size = format.log2_size;
        spec.length = format.length;
        spec.channels = channels;
        ModuleServices services;
        services.pool = format.pool;
        // Preparation is repeated for every block, so tests can change the framing or channel
        // count freely between runs.
        ASSERT_TRUE(module->PrepareFor(spec, services));
        module->SetParams(settings);
        // The view works directly on `block`, which is why tests find the result there. It starts
        // with the saved flag, and the value it ends with is stored for the next run.
        StereoBlock view(block.data(), channels, format.length, flag, &services);
        module->Process(view);
        flag = view.order();
    }
    // Must stay declared ahead of `module`: members are destroyed in reverse order, so the setups
    // are released last.
    FftTable fft;
    HighsExciterSettings settings;
    std::unique_ptr<HighsExciter> module;
    kvtest::PoolHolder pool;
    BlockFormat format;
    std::vector<float> block;
    uint8_t flag = 0;
};

TEST(HighsExciterPlan, BinsAndGain) {
    HighsExciterSettings s;
    s.startFrequency = 6000.0f;
    s.endFrequency = 12000.0f;
    HighsExciterPlan p = highs_exciter_plan(s, 4096, 48000.0f);
    // A bin is 48,000 / 4,096 = 11.71875 Hz, so 6 kHz is bin 512 and 12 kHz bin 1,024. The input
    // ramp covers the octave below the start bin, 256 .. 512, and the output ramp runs from start
    // to end.
    EXPECT_EQ(p.start_bin, 512);
    EXPECT_EQ(p.end_bin, 1024);
    EXPECT_EQ(p.input_ramp_start, 256);
    EXPECT_EQ(p.input_ramp_end, 512);
    EXPECT_EQ(p.output_ramp_start, 512);
    EXPECT_EQ(p.output_ramp_end, 1024);
    // Start above end: the start bin is the end bin, an empty output ramp starting there.
    s.startFrequency = 15000.0f;
    // 15 kHz would be bin 1,280, above the end bin 1,024, so the start is pulled down to 1,024.
    p = highs_exciter_plan(s, 4096, 48000.0f);
    EXPECT_EQ(p.start_bin, p.end_bin);
    EXPECT_EQ(p.output_ramp_start, p.output_ramp_end);
    // Oversampling: factor and gain.
    struct Case { int32_t over; uint8_t invert; int32_t factor; float gain; };
    // Oversampling 0, 1 and 2 mean factors 1, 2 and 4. Out-of-range values take the nearest valid
    // one: 5 acts as 2, and -1 as 0. At strength 2 the gain rises slightly with the factor, and
    // invert flips its sign.
    const Case cases[] = {{0, 0, 1, 2.0f}, {1, 0, 2, 2.1f}, {2, 0, 4, 2.3f}, {5, 0, 4, 2.3f}, {-1, 0, 1, 2.0f},
                          {0, 1, 1, -2.0f}};
    for (const Case& c : cases) {
        s.strength = 2.0f;
        s.oversampling = c.over;
        s.invert = c.invert;
        p = highs_exciter_plan(s, 4096, 48000.0f);
        EXPECT_EQ(p.factor, c.factor) << c.over;
        EXPECT_FLOAT_EQ(p.gain, c.gain) << c.over;
    }
}

// A 3 kHz tone (and one at 3.5 kHz, which lies well inside the input ramp)
// with start 6 kHz / end 12 kHz: new components only from about 6 kHz up.
TEST_F(ExciterTest, NewComponentsOnlyFromTheStartFrequency) {
    settings.startFrequency = 6000.0f;
    settings.endFrequency = 12000.0f;
    for (int32_t over : {0, 1, 2})
        for (uint8_t climbing : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "over " << over << " climbing " << int(climbing));
            settings.oversampling = over;
            settings.climbingOffset = climbing;
            const int32_t n = 4096;
            // Whole cycle counts, 256 and 299, put each tone in a single bin (3,000 and about
            // 3,504 Hz), so no leakage from the rectangular window can pass for new components.
            for (int32_t i = 0; i < n; i++)
                block[i] = 0.5f * std::sin(2.0 * M_PI * 256 * i / n) + 0.3f * std::sin(2.0 * M_PI * 299 * i / n);
            std::vector<float> in(block.begin(), block.begin() + n);
            Run(1);
            std::vector<float> d(n);
            // Removing the input leaves only what the exciter added; otherwise the tones
            // themselves would fail the check below the start frequency.
            for (int32_t i = 0; i < n; i++) d[i] = block[i] - in[i];
            std::vector<double> m = magnitudes(d.data(), n);
            double below = 0.0, above = 0.0;
            // Stops 12 bins short of start bin 512, so the onset of the output ramp is not judged.
            // Bins 0 .. 499 reach up to about 5.85 kHz.
            for (int32_t k = 0; k < 500; k++) below = std::max(below, m[k]);
            for (int32_t k = 512; k <= n / 2; k++) above = std::max(above, m[k]);
            // Levels are relative to the 0.5 tone; the 1e-30 keeps the logarithm finite when
            // nothing at all was added down there.
            EXPECT_LT(20 * std::log10(below / 0.5 + 1e-30), -60.0);
            EXPECT_GT(20 * std::log10(above / 0.5), -80.0);  // harmonics were made
        }
}

TEST_F(ExciterTest, SwapWithOneChannelAddsNothingAndKeepsTheFlag) {
    settings.swapChannels = 1;
    for (int32_t i = 0; i < 4096; i++) block[i] = 0.5f * std::sin(0.4f * i);
    std::vector<float> in = block;
    // Starts at 1, not the fixture's default 0, so a run that cleared the flag would be noticed.
    flag = 1;
    Run(1);
    // Bit-exact: with swap on and no second channel to trade with, not even rounding may touch the
    // samples.
    EXPECT_EQ(0, std::memcmp(block.data(), in.data(), sizeof(float) * 4096));
    EXPECT_EQ(flag, 1);
    // Two channels: each gets the other's highs, the flag is unchanged.
    settings.swapChannels = 0;
    std::vector<float> right(4096);
    for (int32_t i = 0; i < 4096; i++) right[i] = 0.4f * std::sin(0.37f * i + 1.0f);
    std::memcpy(block.data() + kStride, right.data(), sizeof(float) * 4096);
    std::memset(block.data(), 0, sizeof(float) * 4096);
    Run(2);  // normal: right gets its own highs
    std::vector<float> own(block.begin() + kStride, block.begin() + kStride + 4096);
    settings.swapChannels = 1;
    // The reference pass wrote into the block, so both channels are put back before the swapped
    // run.
    std::memset(block.data(), 0, sizeof(float) * 4096);
    std::memcpy(block.data() + kStride, right.data(), sizeof(float) * 4096);
    flag = 0;
    Run(2);
    EXPECT_EQ(flag, 0);
    for (int32_t i = 0; i < 4096; i++) {
        // The left input was silent, so block[i] is purely what arrived from the right, and own -
        // right isolates the same highs from the reference pass. The tolerance covers the rounding
        // of adding and subtracting the input.
        ASSERT_NEAR(block[i], own[i] - right[i], 1e-6f) << i;  // left got right's highs
        ASSERT_NEAR(block[kStride + i], right[i], 1e-6f) << i;  // right got left's (silent) highs
    }
}

TEST_F(ExciterTest, InvertSubtractsTheGeneratedHighs) {
    settings.strength = 1.0f;
    std::vector<float> in(4096);
    for (int32_t i = 0; i < 4096; i++) in[i] = 0.5f * std::sin(0.45f * i) + 0.2f * std::sin(0.61f * i);
    std::memcpy(block.data(), in.data(), sizeof(float) * 4096);
    Run(1);
    std::vector<float> plus(block.begin(), block.begin() + 4096);
    settings.invert = 1;
    // The same input is restored, so invert is the only thing that differs between the two runs.
    std::memcpy(block.data(), in.data(), sizeof(float) * 4096);
    Run(1);
    // Both differences are taken against the untouched input: what one run added, the other must
    // have taken away, sample by sample.
    for (int32_t i = 0; i < 4096; i++) ASSERT_NEAR(block[i] - in[i], -(plus[i] - in[i]), 1e-6f) << i;
}

// Full-scale input keeps the output finite and bounded (the generated highs
// can never exceed the slew of the band they come from); silence stays
// silent; every order and rate; no allocation per block.
TEST_F(ExciterTest, RobustOverSignalsSizesAndRates) {
    settings.strength = 8.0f;
    settings.oversampling = 2;
    // Order 5 is a block of only 32 samples.
    for (int32_t order : {5, 8, 10, 12})
        for (float fs : {32000.0f, 48000.0f, 96000.0f, 192000.0f})
            for (int32_t kind = 0; kind < 3; kind++) {
                Frame(order, fs);
                const int32_t n = 1 << order;
                // Kind 0 is silence, kind 1 a square flipping every 5 samples, kind 2 a constant
                // 1.
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < n; i++)
                        block[c * kStride + i] = kind == 0 ? 0.0f : kind == 1 ? ((i / 5) % 2 ? 1.0f : -1.0f) : 1.0f;
                // The uncounted run absorbs the change of framing. The counted one still goes
                // through PrepareFor and SetParams, so repeating those with unchanged values must
                // not allocate either.
                Run(2);
                const int64_t before = kvtest::allocation_count();
                Run(2);
                EXPECT_EQ(kvtest::allocation_count(), before);
                for (int32_t c = 0; c < 2; c++)
                    for (int32_t i = 0; i < n; i++) {
                        const float v = block[c * kStride + i];
                        ASSERT_TRUE(std::isfinite(v));
                        if (kind == 0) {
                            // Exact zero, not merely small. The same module handled a constant 1
                            // just before each later framing, so this also shows that none of it
                            // carries over.
                            ASSERT_EQ(v, 0.0f);
                        }
                    }
            }
    // One full-scale square block at strength 1: the output stays within 2.5 x full scale.
    settings.strength = 1.0f;
    settings.oversampling = 1;
    Frame(12, 48000.0f);
    // A square that flips every 9 samples, about 2,667 Hz at 48 kHz; its edges are the steepest
    // input at this amplitude.
    for (int32_t i = 0; i < 4096; i++) block[i] = (i / 9) % 2 ? 1.0f : -1.0f;
    Run(1);
    float peak = 0.0f;
    for (int32_t i = 0; i < 4096; i++) peak = std::max(peak, std::fabs(block[i]));
    EXPECT_LT(peak, 2.5f);
}

// ---- The highs stage body ----

struct HighsRig {
    // Fills a complete stage call whose pointers lead back into the rig's own members, so the rig
    // has to stay where it was built: moving it would leave the call pointing at the old object.
    HighsRig() {
        hole_settings = SpectralHoleSettings{};
        hole_settings.SetDefaults();
        // The module is given the address of `history`, which is declared before it and therefore
        // outlives it.
        highs.reset(new SpectralHole(70, &history));
        gate_settings.SetDefaults();
        // The gate is given the address of the rig's settings, so `gate_settings` must also
        // outlive it; the member order ensures that.
        gate.reset(new NoiseGate(&gate_settings));
        format.log2_size = 12;
        format.length = 4096;
        format.overlap = 1024;
        format.hop = 3072;
        format.rate = 48000.0f;
        format.pool = pool.pool;
        block.assign(2 * kStride, 0.0f);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < 4096; i++) block[c * kStride + i] = 2000.0f * std::sin(0.05f * i + c) + 300.0f * std::sin(0.7f * i);
        spec.rate = format.rate;
        spec.log2_size = format.log2_size;
        spec.length = format.length;
        spec.overlap = format.overlap;
        spec.channels = 2;
        services.pool = pool.pool;
        call.highs = highs.get();
        call.record = hole_settings;
        call.spec = &spec;
        call.services = &services;
        call.gate = gate.get();
        call.block = &format;
        call.channels = block.data();
        call.channel_count = 2;
        call.order_flag = &flag;
        call.gate_scratch = gate_scratch.data();
    }
    FftTable fft;
    SpectralHoleSettings hole_settings;
    SpectrumHistory history;
    std::unique_ptr<SpectralHole> highs;
    NoiseGateSettings gate_settings;
    std::unique_ptr<NoiseGate> gate;
    kvtest::PoolHolder pool;
    BlockFormat format;
    BlockSpec spec;
    ModuleServices services;
    std::vector<float> block;
    // Room for 8,192 floats, two blocks of 4,096.
    std::vector<float> gate_scratch = std::vector<float>(8192, 0.0f);
    uint8_t flag = 0;
    HighsStageCall call;
};

TEST(HighsStageBody, CopyAndGateFollowTheLevel) {
    HighsRig rig;
    rig.call.gate_level = 1.0f;  // exactly 1.0: no copy, no gate
    HighsStageResult r = Chain_HQ_Hiyf(rig.call);
    EXPECT_TRUE(r.highs_ran);
    EXPECT_FALSE(r.copied);
    EXPECT_FALSE(r.gate_ran);
    EXPECT_EQ(r.current, rig.highs.get());

    rig.call.gate_level = 2.0f;
    r = Chain_HQ_Hiyf(rig.call);
    EXPECT_TRUE(r.copied);
    EXPECT_TRUE(r.gate_ran);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < 4096; i++) ASSERT_TRUE(std::isfinite(rig.block[c * kStride + i]));

    // The copy target receives the generated highs: block after minus before.
    rig.call.gate_level = 0.0f;
    rig.call.copy_flag = true;
    // Uses the same two-channel layout as the block, with channel 1 at kStride.
    std::vector<float> target(2 * kStride, 0.0f);
    rig.call.copy_target = target.data();
    // The block already holds the output of the two runs above; that is fine, since only the
    // change made by the next run matters.
    std::vector<float> before = rig.block;
    r = Chain_HQ_Hiyf(rig.call);
    EXPECT_TRUE(r.copied);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < 4096; i++)
            ASSERT_NEAR(target[c * kStride + i], rig.block[c * kStride + i] - before[c * kStride + i], 1e-3f);

    // Highs switch off, or no highs module: nothing runs.
    rig.call.highs_on = false;
    before = rig.block;
    r = Chain_HQ_Hiyf(rig.call);
    EXPECT_FALSE(r.highs_ran);
    // Switched off, the stage still reports the highs module as current; only a missing module
    // gives a null result.
    EXPECT_EQ(r.current, rig.highs.get());
    rig.call.highs_on = true;
    rig.call.highs = nullptr;
    r = Chain_HQ_Hiyf(rig.call);
    EXPECT_FALSE(r.highs_ran);
    EXPECT_EQ(r.current, nullptr);
    // One comparison after both calls covers the two idle cases, over both channels and the unused
    // floats after each.
    EXPECT_EQ(0, std::memcmp(before.data(), rig.block.data(), sizeof(float) * before.size()));
}

TEST(HighsStageBody, SwapMovesTheGeneratedHighsAcross) {
    HighsRig rig;
    std::vector<float> in = rig.block;
    HighsStageResult plain = Chain_HQ_Hiyf(rig.call);
    ASSERT_TRUE(plain.highs_ran);
    // Output minus input of this unswapped pass gives each channel's own generated highs, the
    // reference for the swapped pass.
    std::vector<float> out = rig.block;
    rig.block = in;
    // Assigning a vector may replace its storage, so the pointer in the call is taken again.
    rig.call.channels = rig.block.data();
    rig.hole_settings.swap_channels = 1;
    // A new module takes the place of the used one, so the swapped pass does not start from the
    // first pass's module state.
    rig.highs.reset(new SpectralHole(70, &rig.history));
    rig.call.highs = rig.highs.get();
    // The call keeps its own record, so the changed swap setting reaches the stage only through
    // this assignment.
    rig.call.record = rig.hole_settings;
    HighsStageResult r = Chain_HQ_Hiyf(rig.call);
    EXPECT_TRUE(r.copied);
    // L' = L + (R' - R) with the generated highs of a fresh module.
    double moved = 0.0;
    for (int32_t i = 0; i < 4096; i++) {
        // What the right channel gained in the plain pass must equal what the left gains in the
        // swapped one.
        const float gen_r = out[kStride + i] - in[kStride + i];
        moved += std::fabs((rig.block[i] - in[i]) - gen_r);
    }
    // The limit is on the mean: single samples may be further off, but on average by less than one
    // step of the 16-bit scale.
    EXPECT_LT(moved / 4096, 1.0);  // sample scale +-32,768
}

TEST(SpectrumApplyGains, BothFormsIdentical) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    // Larger than the highest end bin used, 1,027. Spectra hold two floats per bin, hence 2 * bins
    // plus some spare.
    const int32_t bins = 1030;
    std::vector<float> g(bins), a(2 * bins + 8), b(2 * bins + 8);
    for (auto& v : g) v = u(rng);
    for (auto& v : a) v = u(rng);
    for (auto& v : b) v = u(rng);
    struct Case { int32_t first, end; };
    // The ranges cover a long even run, one of 1,019 bins that ends unevenly, an empty one, a
    // reversed one and one of just 3 bins.
    for (Case c : {Case{0, 1024}, Case{8, 1027}, Case{16, 16}, Case{40, 8}, Case{0, 3}}) {
        // Outputs begin as copies of the inputs, so any bin a call leaves alone still equals its
        // input.
        std::vector<float> a1 = a, b1 = b, a2 = a, b2 = b;
        spectrum_apply_gains(c.first, c.end, g.data(), a.data(), b.data(), a1.data(), b1.data());
        spectrum_apply_gains_pairs(c.first, c.end, g.data(), a.data(), b.data(), a2.data(), b2.data());
        // Compares bits over the whole array, so the two forms must also agree outside the
        // requested range.
        EXPECT_EQ(0, std::memcmp(a1.data(), a2.data(), sizeof(float) * a.size())) << c.first << " " << c.end;
        EXPECT_EQ(0, std::memcmp(b1.data(), b2.data(), sizeof(float) * b.size()));
        if (c.first >= c.end) {
            // An empty or reversed range must write nothing.
            EXPECT_EQ(0, std::memcmp(a1.data(), a.data(), sizeof(float) * a.size()));
        } else {
            // Both forms could agree and still be wrong, so one value is checked directly: with
            // first = 8, float 17, the second of bin 8, must be a[17] * g[8].
            EXPECT_EQ(a1[2 * c.first + 1], a[2 * c.first + 1] * g[c.first]);
        }
    }
}

}  // namespace

}  // namespace highs_exciter_test
