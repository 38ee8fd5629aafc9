/*
 * Drives the bass module through its public contract and judges the result by sample values, FFTW
 * spectra, meters and the private state that `inside()` opens up. `Rig` owns the FFT buffers and
 * the scratch pool. `fill` writes a signal into a `Channels` pair, and `Harness::Process` prepares
 * the module, hands over the parameters and works on the rows in place. Level states, history and
 * meters carry over from block to block within one `Harness`, so tests that compare runs build a
 * new module per run. Since the rows are overwritten, input spectra and sums have to be taken
 * before the call.
 */
#include "modules/bass/basstardizer.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"
#include "support/basstardizer_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace basstardizer_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kStride = kBlockChannelStride;

// FFT set-ups, the FFT buffer pair and a scratch pool.
class Rig {
public:
    // The set-ups are acquired before anything else here, and the destructor lets go in reverse
    // order, so pool and buffers live entirely inside the time the set-ups are held.
    Rig() {
        fft_setups_acquire();
        pool_ = create_scratch_pool();
        memory_ = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work_ = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        buffers_ = FftBufferPair{memory_, work_};
    }
    ~Rig() {
        aligned_free(work_);
        aligned_free(memory_);
        destroy_scratch_pool(pool_);
        fft_setups_release();
    }
    // Points into the rig itself, so it is valid just as long as the rig lives.
    const FftBufferPair* fft() const { return &buffers_; }
    ScratchPool* pool() const { return pool_; }
    // A block without overlap unless told otherwise; no window record (unit weights).
    BlockFormat Format(int32_t log2n, float rate, int32_t overlap = 0, int32_t tail = 0) const {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = overlap;
        f.overlap2 = tail;
        f.log2_size = log2n;
        f.rate = rate;
        // Strictly more than half: with 4096 samples an overlap of 1024 gives 0 (2048 > 4096 is
        // false), 3072 gives 1, and exactly 2048 still gives 0.
        f.half_overlapped = (2 * overlap > f.length) ? 1 : 0;
        // Borrowed from the rig. The analyzer is left unset here, and a test that wants window
        // weights assigns it afterwards.
        f.pool = pool_;
        f.hop = f.length - overlap;
        return f;
    }
    // Adds up the in-use entries of all sets, so 0 after a block means the module has given back
    // what it claimed.
    int32_t SetsInUse() const {
        int32_t n = 0;
        for (int32_t i = 0; i < max_ss; i++) n += pool_->ss_inuse[i];
        return n;
    }

private:
    ScratchPool* pool_ = nullptr;
    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair buffers_{};
};

// Two channel rows kStride apart.
struct Channels {
    // Zeroed, so a new `Channels` is also a silent block. Copying the struct copies the samples,
    // which lets tests keep an untouched reference.
    std::vector<float> data = std::vector<float>(2 * kStride, 0.0f);
    float* ptr() { return data.data(); }
    float* row(int c) { return data.data() + c * kStride; }
};

enum class Signal { kSilence, kSquare, kDc, kTone };

// `start` is the position of the first sample in the running signal: passing the block index times
// the hop makes consecutive blocks continue the same waveform. Samples from `n` up to the stride
// keep their old contents.
void fill(Channels& ch, Signal s, int32_t n, float rate, double freq = 60.0, double amp = 20000.0,
          int32_t start = 0) {
    for (int c = 0; c < 2; c++) {
        float* r = ch.row(c);
        for (int32_t i = 0; i < n; i++) {
            const int32_t t = start + i;
            switch (s) {
                case Signal::kSilence: r[i] = 0.0f; break;
                // Integer division makes half periods of 37 samples: t = 0 to 36 gives -32767, t =
                // 37 to 73 gives +32767, and so on.
                case Signal::kSquare: r[i] = ((t / 37) % 2) ? 32767.0f : -32767.0f; break;
                case Signal::kDc: r[i] = 32767.0f; break;
                case Signal::kTone:
                    // The channel index is added as a phase in radians, so the two rows differ and
                    // a mix-up of channels would change the result.
                    r[i] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * t / rate + c));
                    break;
            }
        }
    }
}

// Returns n / 2 + 1 unnormalised magnitudes. A sine of amplitude A with whole periods in the block
// therefore reads A x n / 2 on its bin: 20000 x 2048 = 40,960,000 for 4096 points, which is the
// scale behind the thresholds in the harmonic tests.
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

// Fields not set here keep the defaults of the record. The output high-pass is set, unlike in
// `tardizer_settings`, and the clean-up tests switch on their part themselves.
BasstardizerSettings brasko_settings() {
    BasstardizerSettings s;
    s.lowpass_freq = 100.0f;
    s.lowpass_slope = 18.0f;
    s.output_highpass_freq = 30.0f;
    s.output_highpass_slope = 12.0f;
    s.output_lowpass_freq = 250.0f;
    s.output_lowpass_slope = 6.0f;
    s.multiply_effect = 0.5f;
    s.even_min_amp = 0.25f;
    s.even_max_amp = 4.0f;
    return s;
}

BasstardizerSettings tardizer_settings() {
    BasstardizerSettings s;
    s.lookahead = 5.0f;
    s.headroom = 1.0f;
    s.lowpass_freq = 100.0f;
    s.lowpass_slope = 18.0f;
    s.output_lowpass_freq = 250.0f;
    s.output_lowpass_slope = 6.0f;
    s.multiply_effect = 1.0f;
    s.bass_harmonics = 1.0f;
    return s;
}

// A module with the record it runs on (handed over with every block) and
// the block's meter divisor, run through the module contract.
struct Harness {
    std::unique_ptr<Basstardizer> module;
    // Borrowed: the caller's record must outlive the harness. It is read again for every block, so
    // a change made between two blocks takes effect with the next one.
    const BasstardizerSettings* settings = nullptr;
    float meter_scale = 1.0f;

    Basstardizer* operator->() const { return module.get(); }
    // One block of `f`'s framing (the module prepared for it without a reset,
    // as the chain's module at an unchanged framing is), with the record and
    // the pool, FFT buffers and window record of `f`; the channel order in
    // `order` before and after.
    void Process(const FftBufferPair* fft, const BlockFormat& f, float* rows, int32_t channels, uint8_t* order,
                 int32_t call_type) {
        // Of the format, the rate, size, length and overlap travel in the spec, and the pool and
        // analyzer in the services. `overlap2`, `half_overlapped` and `hop` are not handed on, so
        // the module sees the framing through `overlap` alone.
        BlockSpec spec;
        spec.rate = f.rate;
        spec.log2_size = f.log2_size;
        spec.length = f.length;
        spec.overlap = f.overlap;
        spec.channels = channels;
        // A refused framing ends here with the rows and the channel order as they were. The tests
        // on unsupported blocks count on this.
        if (!module->Prepare(spec, ModuleServices{})) return;
        BasstardizerParams params;
        params.record = *settings;
        params.call_type = call_type;
        params.meter_scale = meter_scale;
        // Has to come before `Process`, which takes no settings of its own.
        module->SetParams(params);
        ModuleServices services;
        services.pool = f.pool;
        services.fft = fft;
        services.analysis = static_cast<const BlockAnalyzer*>(f.analyzer);
        StereoBlock block(rows, channels, f.length, *order, &services);
        module->Process(block);
        *order = block.order();
    }
};

// The feature comes in as a plain integer so that test tables can hold it. The meter divisor keeps
// its default of 1.
Harness make(int32_t feature, const BasstardizerSettings* s) {
    return Harness{std::make_unique<Basstardizer>(static_cast<BasstardizerFeature>(feature)), s};
}

// ---------------------------------------------------------------------------
// Module object

TEST(BasstardizerObject, FeatureSelectsModeAndResetRestoresEveryField) {
    BasstardizerSettings s;
    struct Case {
        int32_t feature;
        uint8_t mode;
    };
    for (const Case& k : {Case{kFeatureBasstardizer, 1}, Case{kFeatureBassbraskizer, 0}}) {
        auto m = make(k.feature, &s);
        ASSERT_NE(m.module, nullptr);
        EXPECT_EQ(inside(m).mode, k.mode);
        // Allocated through `make_unique`, the object must still start on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m.module.get()) % 64, 0u);

        // Puts a value into each field that differs from its reset state, so that the checks below
        // cannot pass on values left over from construction.
        for (int c = 0; c < 2; c++) {
            inside(m).meter_a[c] = 3.0f;
            inside(m).meter_b[c] = 4.0f;
            inside(m).meter_reset[c] = 0;
            inside(m).peak_level[c] = 9.0f;
            inside(m).smooth_level[c] = 8.0f;
            std::fill(inside(m).history[c], inside(m).history[c] + Basstardizer::kHistoryLength, 5.0f);
        }
        m->Reset();
        // The mode belongs to the feature chosen at construction and has to survive a reset.
        EXPECT_EQ(inside(m).mode, k.mode);
        for (int c = 0; c < 2; c++) {
            EXPECT_EQ(inside(m).meter_a[c], 0.0f);
            EXPECT_EQ(inside(m).meter_b[c], 0.0f);
            EXPECT_EQ(inside(m).meter_reset[c], 1);
            // The level states restart at 1, not 0, while meters and history go to 0 and the
            // meters are armed again.
            EXPECT_EQ(inside(m).peak_level[c], 1.0f);
            EXPECT_EQ(inside(m).smooth_level[c], 1.0f);
            EXPECT_TRUE(std::all_of(inside(m).history[c], inside(m).history[c] + Basstardizer::kHistoryLength,
                                    [](float v) { return v == 0.0f; }));
        }
    }
}

// ---------------------------------------------------------------------------
// Robustness: silence, full-scale square and DC at every block size and rate.

TEST(BasstardizerProcess, FiniteOutputAtAllSizesAndRatesWithoutAllocation) {
    Rig rig;
    for (int32_t feature : {kFeatureBasstardizer, kFeatureBassbraskizer}) {
        BasstardizerSettings s = feature == kFeatureBasstardizer ? tardizer_settings()
                                                                 : brasko_settings();
        // Switches the harmonic clean-up on, so that the Bassbraskizer runs through its longest
        // path here.
        s.remove_harmonics = 1.0f;
        for (int h = 2; h <= 18; h += 2) s.remove_specific_harmonic[h] = -40.0f;
        for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
            // Block lengths from 128 to 4096 samples.
            for (int32_t log2n = 7; log2n <= 12; log2n++) {
                const int32_t n = 1 << log2n;
                for (Signal sig : {Signal::kSilence, Signal::kSquare, Signal::kDc}) {
                    auto m = make(feature, &s);
                    uint8_t order = 0;
                    Channels ch;
                    // Half overlap off and on.
                    const BlockFormat formats[2] = {rig.Format(log2n, rate, n / 4, n / 4),
                                                    rig.Format(log2n, rate, 3 * n / 4, 3 * n / 4)};
                    // Taken once module, rows and formats exist, so that just the six rounds below
                    // are counted. Anything added inside that loop must not allocate either.
                    const int64_t before = kvtest::allocation_count();
                    for (int b = 0; b < 6; b++) {
                        fill(ch, sig, n, rate, 60.0, 20000.0, b * n);
                        // Even blocks use a quarter overlap and call type 2, odd ones three
                        // quarters and call type 3. One module thus has to cope with its framing
                        // changing between blocks.
                        m.Process(rig.fft(), formats[b & 1], ch.ptr(), 2, &order, 2 + (b & 1));
                        for (int c = 0; c < 2; c++) {
                            for (int32_t i = 0; i < n; i++) {
                                ASSERT_TRUE(std::isfinite(ch.row(c)[i]))
                                    << "feature " << feature << " rate " << rate << " log2 "
                                    << log2n << " signal " << static_cast<int>(sig);
                            }
                            if (sig == Signal::kSilence) {
                                // Largest and smallest sample both being 0 proves that the whole
                                // row is silent.
                                ASSERT_EQ(*std::max_element(ch.row(c), ch.row(c) + n), 0.0f);
                                ASSERT_EQ(*std::min_element(ch.row(c), ch.row(c) + n), 0.0f);
                            }
                        }
                        ASSERT_TRUE(std::isfinite(inside(m).meter_a[0]) && std::isfinite(inside(m).meter_b[1]));
                        ASSERT_TRUE(std::isfinite(inside(m).peak_level[0]) &&
                                    std::isfinite(inside(m).smooth_level[1]));
                    }
#if KV_COUNT_ALLOCATIONS
                    EXPECT_EQ(kvtest::allocation_count(), before);
#else
                    (void)before;
#endif
                    EXPECT_EQ(rig.SetsInUse(), 0);
                }
            }
        }
    }
}

// Runs with window weights from the analyzer, for an overlap of at most half the block and for one
// of more than half, while hard squares and tones alternate.
TEST(BasstardizerProcess, FiniteWithTheBlockWindowRecord) {
    Rig rig;
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    BasstardizerSettings s = tardizer_settings();
    for (int32_t overlap : {1024, 3072}) {
        BlockFormat f = rig.Format(12, 48000.0f, overlap, overlap);
        // The analyzer must have processed this framing before the module asks it for a window,
        // hence the check for a non-null one before the first block.
        analyzer.Process(f, 0);
        f.analyzer = &analyzer;
        ASSERT_NE(analyzer.Window(22), nullptr);
        auto m = make(kFeatureBasstardizer, &s);
        uint8_t order = 0;
        Channels ch;
        for (int b = 0; b < 8; b++) {
            fill(ch, b % 2 ? Signal::kSquare : Signal::kTone, 4096, 48000.0f, 60.0, 20000.0,
                 b * f.hop);
            m.Process(rig.fft(), f, ch.ptr(), 2, &order, 2);
            for (int32_t i = 0; i < 4096; i++) ASSERT_TRUE(std::isfinite(ch.row(0)[i]));
        }
    }
}

// ---------------------------------------------------------------------------
// Harmonics, judged by FFTW. 61,440 Hz with 4,096 points puts 60, 120, 180 and
// 240 Hz on bins 4, 8, 12 and 16.

constexpr float kRate = 61440.0f;
// `kN` must stay equal to 1 << `kLog2`: `Format` derives the block length from one, while `fill`
// and FFTW use the other.
constexpr int32_t kLog2 = 12;
constexpr int32_t kN = 4096;

// Last bin the output ramp low-pass can leave non-zero, in double.
int32_t ramp_end_bin(double freq, double slope_db) {
    // Works in bins of 15 Hz. For 250 Hz and 6 dB: b = 16.67, r = 0.5, u = 2^0.06 = 1.0425, s =
    // -0.0425, so the ramp ends at 16.67 + 23.55 = 40.2, rounded up to 41, plus one bin of margin:
    // 42. The lower bound of 0.1 keeps 1 / b finite for a frequency of 0.
    const double b = std::max(kN / static_cast<double>(kRate) * freq, 0.1);
    const double r = std::max(std::pow(0.5, slope_db / 6.0), 1e-6);
    const double u = std::pow(r, -1.0 / b);
    // The ramp falls by at most 1 per bin, so a very steep slope ends one bin after b. The slope
    // must be above 0 dB, or the division below has no finite result.
    const double s = (u <= 2.0) ? 1.0 - u : -1.0;
    return static_cast<int32_t>(std::ceil(b + 1.0 / -s)) + 1;
}

struct ToneRun {
    std::vector<double> in, out;  // FFTW magnitudes of channel 0
};

// Feeds a continuous 60 Hz tone without overlap and returns the spectra of the last block, by
// which time the level states have had the earlier blocks to settle. The state stays in `m`, so a
// second call with the same harness goes on from there.
ToneRun run_tone(Rig& rig, Harness& m, int32_t call_type, int blocks = 6) {
    Channels ch;
    uint8_t order = 0;
    const BlockFormat f = rig.Format(kLog2, kRate);
    ToneRun r;
    for (int b = 0; b < blocks; b++) {
        fill(ch, Signal::kTone, kN, kRate, 60.0, 20000.0, b * kN);
        // Must precede the call below, which overwrites the row.
        if (b == blocks - 1) r.in = fftw_magnitudes(ch.row(0), kN);
        m.Process(rig.fft(), f, ch.ptr(), 2, &order, call_type);
    }
    r.out = fftw_magnitudes(ch.row(0), kN);
    return r;
}

// The input has next to nothing on the harmonic's bin, so whatever appears there was made by the
// module: 180 Hz in one mode, 120 Hz in the other.
TEST(BasstardizerHarmonics, SixtyHertzToneGainsHarmonicsAndNothingAboveTheOutputLowpass) {
    Rig rig;
    struct Case {
        int32_t feature;
        int32_t harmonic_bin;  // odd harmonics from the sine bend, even ones from rectifying
    };
    for (const Case& k : {Case{kFeatureBasstardizer, 12}, Case{kFeatureBassbraskizer, 8}}) {
        BasstardizerSettings s = k.feature == kFeatureBasstardizer ? tardizer_settings()
                                                                   : brasko_settings();
        auto m = make(k.feature, &s);
        const ToneRun r = run_tone(rig, m, 2);
        const double fundamental = r.in[4];
        ASSERT_GT(fundamental, 1e6);
        EXPECT_LT(r.in[k.harmonic_bin], 1e-3 * fundamental);
        EXPECT_GT(r.out[k.harmonic_bin], 1e-3 * fundamental) << "feature " << k.feature;
        const int32_t end = ramp_end_bin(s.output_lowpass_freq, s.output_lowpass_slope);
        // Makes sure the loop below covers a wide range. With these settings `end` is 42, so bins
        // 43 to 2048 are compared.
        ASSERT_LT(end, 200);
        for (int32_t bin = end + 1; bin <= kN / 2; bin++) {
            // Allows for float rounding in the transforms: about 819 on a fundamental of
            // 40,960,000.
            ASSERT_NEAR(r.out[bin], r.in[bin], 2e-5 * fundamental) << "bin " << bin;
        }
    }
}

TEST(BasstardizerHarmonics, CleanupCutsHarmonicsOnlyForCallTypesTwoAndThree) {
    Rig rig;
    BasstardizerSettings plain = brasko_settings();
    BasstardizerSettings strict = brasko_settings();
    strict.remove_harmonics = 1.0f;
    for (int h = 2; h <= 18; h += 2) strict.remove_specific_harmonic[h] = -80.0f;

    // Three modules, so that no run starts from the level states of another.
    auto a = make(kFeatureBassbraskizer, &plain);
    auto b = make(kFeatureBassbraskizer, &strict);
    auto c = make(kFeatureBassbraskizer, &strict);
    const ToneRun off = run_tone(rig, a, 2);
    const ToneRun type1 = run_tone(rig, b, 1);
    const ToneRun type2 = run_tone(rig, c, 2);
    // Call type 1 never cleans up: the same as no clean-up at all.
    for (int32_t bin = 0; bin <= kN / 2; bin++) ASSERT_EQ(type1.out[bin], off.out[bin]);
    // Type 2 pulls the 240 Hz harmonic (over -80 dB of its source) back.
    const double added_off = std::fabs(off.out[16] - off.in[16]);
    // The change on bin 16 against the input, since the tone itself has almost nothing at 240 Hz.
    const double added_clean = std::fabs(type2.out[16] - type2.in[16]);
    // A ratio of 1e-4 is -80 dB, the limit set above. A harmonic already below it would give the
    // clean-up nothing to cut.
    EXPECT_GT(added_off, 1e-4 * off.in[4]);
    EXPECT_LT(added_clean, 0.5 * added_off);
}

TEST(BasstardizerHarmonics, OutputHighpassSlopeZeroLeavesTheLowBinsAndAPositiveSlopeClearsDc) {
    Rig rig;
    // A tone over a DC offset: the rectified signal has a large DC value.
    auto run = [&](float hp_freq, float hp_slope) {
        BasstardizerSettings s = brasko_settings();
        s.output_highpass_freq = hp_freq;
        s.output_highpass_slope = hp_slope;
        auto m = make(kFeatureBassbraskizer, &s);
        Channels ch;
        fill(ch, Signal::kTone, kN, kRate);
        for (int c = 0; c < 2; c++) {
            // Adds 3000 x 4096 = 12,288,000 to the magnitude of bin 0, well above the tolerances
            // used below.
            for (int32_t i = 0; i < kN; i++) ch.row(c)[i] += 3000.0f;
        }
        const std::vector<double> in = fftw_magnitudes(ch.row(0), kN);
        uint8_t order = 0;
        m.Process(rig.fft(), rig.Format(kLog2, kRate), ch.ptr(), 2, &order, 2);
        return std::make_pair(in, fftw_magnitudes(ch.row(0), kN));
    };
    // With a slope of 0 the corner frequency must not matter, so 15 Hz and 90 Hz have to give the
    // same spectrum.
    const auto flat_low = run(15.0f, 0.0f);
    const auto flat_high = run(90.0f, 0.0f);
    for (int32_t bin = 0; bin <= kN / 2; bin++) {
        ASSERT_NEAR(flat_low.second[bin], flat_high.second[bin], 1e-4 * flat_low.first[4]);
    }
    // Without a slope the added signal keeps its DC part, and bin 0 moves by more than 1 %.
    EXPECT_GT(std::fabs(flat_low.second[0] - flat_low.first[0]), 0.01 * flat_low.first[0]);
    const auto sloped = run(90.0f, 12.0f);
    // With a slope, nothing is added at DC: bin 0 keeps the value it had in the input.
    EXPECT_NEAR(sloped.second[0], sloped.first[0], 1e-4 * sloped.first[4]);
}

// ---------------------------------------------------------------------------
// Level states and meters

TEST(BasstardizerProcess, TrailingOverlapPicksWhereTheLevelStatesAreStored) {
    Rig rig;
    BasstardizerSettings s = tardizer_settings();
    // Passes the same length as overlap and trailing overlap. Each run is the first block of a new
    // module, so the stored states depend on the tail alone.
    auto run = [&](int32_t tail) {
        auto m = make(kFeatureBasstardizer, &s);
        Channels ch;
        fill(ch, Signal::kTone, kN, kRate);
        uint8_t order = 0;
        m.Process(rig.fft(), rig.Format(kLog2, kRate, tail, tail), ch.ptr(), 2, &order, 2);
        // The harness is moved out, which is fine because the record it points to lives in the
        // enclosing test.
        return std::make_pair(std::move(m), ch);
    };
    auto after = run(0);
    auto before = run(kN);
    auto middle = run(kN / 2);
    // With the whole block as trailing overlap the states are those before sample 0.
    EXPECT_EQ(inside(before.first).peak_level[0], 1.0f);
    EXPECT_EQ(inside(before.first).smooth_level[1], 1.0f);
    // Stored after the last sample: the peak follower reached the tone's level.
    EXPECT_GT(inside(after.first).peak_level[0], 10000.0f);
    EXPECT_GT(inside(after.first).smooth_level[0], 1.0f);
    // Half a block of tail keeps the states from partway through the block, so they must differ
    // from those after its last sample.
    EXPECT_NE(inside(middle.first).smooth_level[0], inside(after.first).smooth_level[0]);
    // The block itself is the same whichever state is kept.
    EXPECT_EQ(after.second.data, before.second.data);
    EXPECT_EQ(after.second.data, middle.second.data);
}

// Two outcomes are expected. NaN, either infinity and a too large positive value restart at 1,
// whereas a too large negative but finite value is limited to -3.9e27. An ordinary 2.5 passes
// unchanged.
TEST(BasstardizerProcess, InvalidLevelStatesRestart) {
    Rig rig;
    BasstardizerSettings s = tardizer_settings();
    struct Case {
        float stored, expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& k : {Case{nan, 1.0f}, Case{inf, 1.0f}, Case{-inf, 1.0f}, Case{4.0e27f, 1.0f},
                          Case{-3.95e27f, -3.9e27f}, Case{2.5f, 2.5f}}) {
        auto m = make(kFeatureBasstardizer, &s);
        inside(m).peak_level[0] = k.stored;
        inside(m).smooth_level[0] = k.stored;
        Channels ch;
        // `Format(10, ...)` is 1024 samples long, so an overlap of 1024 covers the whole block.
        // Just one channel is processed, which is why index 0 alone is set and checked.
        uint8_t order = 0;
        // Silence, with the states kept as they were before the first sample.
        m.Process(rig.fft(), rig.Format(10, 48000.0f, 1024, 1024), ch.ptr(), 1, &order, 2);
        EXPECT_EQ(inside(m).peak_level[0], k.expected) << k.stored;
        EXPECT_EQ(inside(m).smooth_level[0], k.expected) << k.stored;
    }
}

TEST(BasstardizerProcess, Meters) {
    Rig rig;
    // Basstardizer: RMS x 2^-16 before and after the addition.
    {
        BasstardizerSettings s = tardizer_settings();
        auto m = make(kFeatureBasstardizer, &s);
        Channels ch;
        fill(ch, Signal::kTone, kN, kRate);
        // Summed in double before the call, because the module replaces these samples.
        double sum_in = 0.0;
        for (int32_t i = 0; i < kN; i++) sum_in += double(ch.row(1)[i]) * ch.row(1)[i];
        uint8_t order = 0;
        m.Process(rig.fft(), rig.Format(kLog2, kRate), ch.ptr(), 2, &order, 2);
        double sum_out = 0.0;
        for (int32_t i = 0; i < kN; i++) sum_out += double(ch.row(1)[i]) * ch.row(1)[i];
        // The tone's RMS is 20000 / sqrt(2) = 14142, and divided by 65536 that reads about 0.216.
        // The silent block further down must leave it above 0.1.
        EXPECT_NEAR(inside(m).meter_a[1], std::sqrt(sum_in / kN) / 65536.0, 1e-4 * inside(m).meter_a[1]);
        EXPECT_NEAR(inside(m).meter_b[1], std::sqrt(sum_out / kN) / 65536.0, 1e-4 * inside(m).meter_b[1]);
        EXPECT_EQ(inside(m).meter_reset[1], 0);
        // Held maxima until the meter side re-arms.
        Channels quiet;
        m.Process(rig.fft(), rig.Format(kLog2, kRate), quiet.ptr(), 2, &order, 2);
        EXPECT_GT(inside(m).meter_a[1], 0.1f);
        // Arming makes the next block replace the held value instead of being compared with it, so
        // silence now brings the reading to 0.
        inside(m).meter_reset[1] = 1;
        m.Process(rig.fft(), rig.Format(kLog2, kRate), quiet.ptr(), 2, &order, 2);
        EXPECT_EQ(inside(m).meter_a[1], 0.0f);
    }
    // Bassbraskizer: the second meter reads -1; the first one holds its value
    // without growing from call to call.
    {
        BasstardizerSettings s = brasko_settings();
        auto m = make(kFeatureBassbraskizer, &s);
        m.meter_scale = 0.5f;
        uint8_t order = 0;
        std::vector<float> readings;
        // The same samples go in four times. A meter that accumulated, or applied the divisor to
        // its held value again, would drift away from the first reading.
        for (int b = 0; b < 4; b++) {
            Channels ch;
            fill(ch, Signal::kTone, kN, kRate);
            m.Process(rig.fft(), rig.Format(kLog2, kRate), ch.ptr(), 2, &order, 2);
            EXPECT_EQ(inside(m).meter_b[0], -1.0f);
            EXPECT_EQ(inside(m).meter_b[1], -1.0f);
            EXPECT_EQ(inside(m).meter_reset[0], 0);
            readings.push_back(inside(m).meter_a[0]);
        }
        EXPECT_GT(readings[0], 0.0f);
        for (float r : readings) EXPECT_EQ(r, readings[0]);
        // A block that lost energy reads 0 after a re-arm.
        BasstardizerSettings loss = brasko_settings();
        loss.multiply_effect = 0.0f;
        auto q = make(kFeatureBassbraskizer, &loss);
        Channels ch;
        fill(ch, Signal::kTone, kN, kRate);
        q.Process(rig.fft(), rig.Format(kLog2, kRate), ch.ptr(), 2, &order, 2);
        // A new module starts with its meters armed, so this first reading replaces the initial
        // value. It must come out as practically 0 and not negative.
        EXPECT_GE(inside(q).meter_a[0], 0.0f);
        EXPECT_LT(inside(q).meter_a[0], 1e-6f);
    }
}

// ---------------------------------------------------------------------------
// Scratch sets and channel order

// Claims every set but `free_sets` and gives them back on destruction.
struct PoolSqueeze {
    ScratchPool* pool;
    std::vector<float*> held;
    // Expects a pool with nothing claimed and `free_sets` between 0 and `max_ss`. The pool is
    // borrowed and must outlive this object.
    PoolSqueeze(ScratchPool* p, int32_t free_sets) : pool(p) {
        for (int32_t i = 0; i < max_ss - free_sets; i++) held.push_back(claim_ss(pool));
    }
    ~PoolSqueeze() {
        for (float* s : held) release_ss(pool, s);
    }
};

TEST(BasstardizerProcess, ScratchClaimsAndFailedClaimsSkipTheBlock) {
    kvtest::ScopedWorkDir dir;  // the assertion handler writes its log here
    Rig rig;
    Channels reference;
    fill(reference, Signal::kTone, kN, kRate);
    struct Case {
        int32_t feature;
        float cleanup;
        int32_t call_type;
        int32_t free_sets;
        bool processed;
    };
    // The columns are feature, clean-up strength, call type, sets left free and whether the block
    // gets processed. The rows sit on both sides of the limits: two sets without clean-up, four
    // with it.
    const Case cases[] = {
        {kFeatureBassbraskizer, 0.0f, 2, 2, true},    // no clean-up: two sets are enough
        {kFeatureBassbraskizer, -1.0f, 3, 2, true},
        {kFeatureBassbraskizer, 1.0f, 1, 2, true},    // type 1 never cleans up
        {kFeatureBassbraskizer, 1.0f, 2, 2, false},   // clean-up needs four
        {kFeatureBassbraskizer, 1.0f, 3, 3, false},
        {kFeatureBassbraskizer, 1.0f, 3, 4, true},
        {kFeatureBasstardizer, 1.0f, 2, 2, true},
        {kFeatureBasstardizer, 0.0f, 2, 1, false},
        {kFeatureBassbraskizer, 0.0f, 2, 0, false},
    };
    for (const Case& k : cases) {
        BasstardizerSettings s = k.feature == kFeatureBasstardizer ? tardizer_settings()
                                                                   : brasko_settings();
        s.remove_harmonics = k.cleanup;
        auto m = make(k.feature, &s);
        Channels ch = reference;
        // The counter runs on through the whole loop, so the check below compares against its
        // value before this case.
        const int32_t errors = error_counter();
        {
            PoolSqueeze squeeze(rig.pool(), k.free_sets);
            uint8_t order = 0;
            m.Process(rig.fft(), rig.Format(kLog2, kRate), ch.ptr(), 2, &order, k.call_type);
            // Still inside the squeeze: the sets in use are exactly those it holds, so the module
            // returned its own, also when a later claim failed.
            EXPECT_EQ(rig.SetsInUse(), max_ss - k.free_sets);
        }
        EXPECT_EQ(rig.SetsInUse(), 0);
        // Rows that differ from the reference are the sign of a processed block; a skipped one
        // must leave them exactly as they were.
        EXPECT_EQ(ch.data != reference.data, k.processed)
            << "feature " << k.feature << " cleanup " << k.cleanup << " type " << k.call_type;
        EXPECT_EQ(error_counter() > errors, !k.processed);
        if (!k.processed) {
            // A skipped block must not touch the meters either, so they are still armed as in a
            // new module.
            EXPECT_EQ(inside(m).meter_reset[0], 1);
        }
    }
}

TEST(BasstardizerProcess, ChannelOrderAndFourLanePathsDoNotChangeTheResult) {
    Rig rig;
    for (int32_t feature : {kFeatureBasstardizer, kFeatureBassbraskizer}) {
        BasstardizerSettings s = feature == kFeatureBasstardizer ? tardizer_settings()
                                                                 : brasko_settings();
        s.remove_harmonics = 0.7f;
        auto run = [&](uint8_t order_start, bool vector_path) {
            // Switches the four-lane paths for the whole program, not just for this module.
            set_optimised_path(vector_path);
            auto m = make(feature, &s);
            Channels ch;
            uint8_t order = order_start;
            for (int b = 0; b < 3; b++) {
                // 3072 is the hop of a 4096-sample block that overlaps by 1024, so the tone
                // continues across blocks.
                fill(ch, Signal::kTone, kN, kRate, 60.0, 20000.0, b * 3072);
                m.Process(rig.fft(), rig.Format(kLog2, kRate, 1024, 1024), ch.ptr(), 2, &order,
                           3);
                // The order flips once per block: starting from 0 it reads 1, 0, 1, and starting
                // from 1 it reads 0, 1, 0.
                EXPECT_EQ(order, static_cast<uint8_t>(order_start ^ ((b + 1) & 1)));
            }
            // Restores the setting for later runs and tests. The check above is an `EXPECT`, so a
            // failure there still reaches this line.
            set_optimised_path(true);
            return ch.data;
        };
        const std::vector<float> forward = run(0, true);
        // Exact equality, without tolerance: a change to one path has to keep its arithmetic
        // matching the other.
        EXPECT_EQ(run(1, true), forward);
        EXPECT_EQ(run(0, false), forward);
    }
}

TEST(BasstardizerProcess, BlocksItCannotWorkOnStayUnchanged) {
    Rig rig;
    BasstardizerSettings s = brasko_settings();
    auto m = make(kFeatureBassbraskizer, &s);
    Channels reference;
    fill(reference, Signal::kTone, 4096, 48000.0f);
    // 8192 samples, twice the longest block used elsewhere in these tests. The other two formats
    // have an ordinary size but lack a valid rate or a pool.
    BlockFormat big = rig.Format(13, 48000.0f);
    BlockFormat no_rate = rig.Format(10, -1.0f);
    BlockFormat no_pool = rig.Format(10, 48000.0f);
    no_pool.pool = nullptr;
    for (const BlockFormat& f : {big, no_rate, no_pool}) {
        Channels ch = reference;
        uint8_t order = 0;
        m.Process(rig.fft(), f, ch.ptr(), 2, &order, 2);
        EXPECT_EQ(ch.data, reference.data);
    }
}

}  // namespace

namespace {

// More than half the block shared: only what the last block wrote into the
// history is read, never the history past the block.
TEST(BasstardizerProcess, InconsistentOverlapFlagStaysInsideTheHistory) {
    Rig rig;
    BasstardizerSettings s = tardizer_settings();
    auto m = make(kFeatureBasstardizer, &s);
    // Marks the history from sample `kN` on with a huge value. If it were read, it would show up
    // in the output or in the front part of the history.
    for (int c = 0; c < 2; c++) {
        std::fill(inside(m).history[c] + kN, inside(m).history[c] + Basstardizer::kHistoryLength, 1.0e30f);
    }
    // Three quarters shared: the hop is 1024, so the blocks start at samples 0, 1024 and 2048 of
    // the tone.
    BlockFormat f = rig.Format(kLog2, kRate, 3 * kN / 4, 3 * kN / 4);
    uint8_t order = 0;
    Channels ch;
    for (int b = 0; b < 3; b++) {
        fill(ch, Signal::kTone, kN, kRate, 60.0, 20000.0, b * f.hop);
        m.Process(rig.fft(), f, ch.ptr(), 2, &order, 2);
        for (int32_t i = 0; i < kN; i++) {
            ASSERT_TRUE(std::isfinite(ch.row(0)[i]));
            // The bound leaves ample room above the tone's 20000 and the bass added to it, yet a
            // trace of the 1.0e30 marker, even scaled down by 1e-20, would exceed it.
            ASSERT_LT(std::fabs(ch.row(0)[i]), 1.0e6f);
            // Checks the stored samples as well, since a marker copied forward into the history
            // would otherwise surface only in a later block.
            ASSERT_LT(std::fabs(inside(m).history[0][i]), 1.0e6f) << "history " << i;
            ASSERT_LT(std::fabs(inside(m).history[1][i]), 1.0e6f) << "history " << i;
        }
    }
}

}  // namespace

}  // namespace basstardizer_test
