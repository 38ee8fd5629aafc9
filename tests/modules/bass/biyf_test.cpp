#include "modules/bass/biyf.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/module_rig.h"
#include "support/test_support.h"
#include "support/biyf_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace biyf_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kStride = kBlockChannelStride;

class BiyfRig {
public:
    BiyfRig() {
        fft_setups_acquire();
        pool_ = create_scratch_pool();
        memory_ = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work_ = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        buffers_ = FftBufferPair{memory_, work_};
        channels.assign(2 * kStride, 0.0f);
        output.assign(2 * kStride, 0.0f);
    }
    ~BiyfRig() {
        aligned_free(work_);
        aligned_free(memory_);
        destroy_scratch_pool(pool_);
        fft_setups_release();
    }
    BlockFormat Format(int32_t log2n, float rate) const {
        BlockFormat f;
        f.length = 1 << log2n;
        f.overlap = 0;
        f.overlap2 = 0;
        f.log2_size = log2n;
        f.rate = rate;
        f.pool = pool_;
        f.hop = f.length;
        return f;
    }
    // Runs `blocks` consecutive blocks (hop = length - overlap) of the signal
    // sig(channel, sample index) through the band; the output of the last block
    // stays in `output`.
    void Run(BiyfBand& band, const BlockFormat& f, int32_t blocks,
             const std::function<float(int32_t, int64_t)>& sig, int32_t channel_count = 2) {
        const int32_t n = 1 << f.log2_size;
        const int32_t hop = f.length - f.overlap;
        band.Prepare(f.log2_size, f.rate);
        for (int32_t b = 0; b < blocks; b++) {
            for (int32_t c = 0; c < channel_count; c++) {
                for (int32_t j = 0; j < n; j++) {
                    channels[c * kStride + j] = sig(c, static_cast<int64_t>(b) * hop + j);
                }
            }
            band.Process(&buffers_, f, channels.data(), output.data(), channel_count, &order);
            position += hop;
        }
    }
    std::vector<float> channels;
    std::vector<float> output;
    uint8_t order = 0;
    int64_t position = 0;
    ScratchPool* pool() const { return pool_; }

private:
    ScratchPool* pool_ = nullptr;
    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair buffers_{};
};

std::function<float(int32_t, int64_t)> tone(double f, double rate, double amp) {
    return [=](int32_t c, int64_t i) {
        return static_cast<float>(amp * std::sin(2.0 * kPi * f * i / rate + 0.2 * c));
    };
}

// FFTW magnitudes of n samples (Hann window, so that harmonics that are not
// whole periods of the block do not leak over each other).
std::vector<double> spectrum(const float* x, int32_t n) {
    std::vector<float> in(n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    for (int32_t i = 0; i < n; i++) {
        in[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / n));
    }
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> m(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) m[k] = std::hypot(out[k][0], out[k][1]);
    return m;
}

// Level of harmonic h of f0 (the largest bin within one bin of it).
double harmonic(const std::vector<double>& m, double f0, int h, double rate, int32_t n) {
    const int32_t k = static_cast<int32_t>(std::lround(h * f0 * n / rate));
    double v = 0.0;
    for (int32_t d = -1; d <= 1; d++) {
        if (k + d >= 0 && k + d < static_cast<int32_t>(m.size())) v = std::max(v, m[k + d]);
    }
    return v;
}

double peak_abs(const float* x, int32_t n) {
    double m = 0.0;
    for (int32_t i = 0; i < n; i++) m = std::max(m, static_cast<double>(std::fabs(x[i])));
    return m;
}

double energy(const float* x, int32_t n) {
    double e = 0.0;
    for (int32_t i = 0; i < n; i++) e += static_cast<double>(x[i]) * x[i];
    return e;
}

constexpr float kRate = 48000.0f;
constexpr int32_t kLog2 = 12;
constexpr int32_t kN = 1 << kLog2;

BiyfBandSettings plain_settings() {
    BiyfBandSettings s;
    s.volume = 1.0f;
    s.quick = 1.0f;
    s.drop_steepness = 0.0f;
    s.lowpass_freq = 60.0f;
    s.drop_per_oct = 24.0f;
    s.lpf_pre_filter = 2.0f;
    s.prering_clip_level = 1.0f;
    s.voice_start_freq = 150.0f;
    s.lows_vs_voice_multiplier = 1.0f;
    return s;
}

}  // namespace

// A limit of 0 (rho = 0 or lambda = 0) holds the harmonics to the band, and a
// gain of 0 (voice presence x voice effect = 1) mutes the output.
TEST(BiyfBand, SilentWhenLimitOrGainIsZero) {
    struct Case {
        const char* name;
        float rho, lambda, presence, effect;
    };
    const Case cases[] = {
        {"rho 0", 0.0f, 1.0f, 0.0f, 0.0f},
        {"lambda 0", 1.0f, 0.0f, 0.0f, 0.0f},
        {"voice 1 x 1", 1.0f, 1.0f, 1.0f, 1.0f},
        {"voice 0.5 x 2", 1.0f, 1.0f, 0.5f, 2.0f},
    };
    for (const Case& c : cases) {
        for (float cd : {0.0f, 1.0f}) {
            BiyfRig rig;
            BiyfBandSettings s = plain_settings();
            s.prering_clip_level = c.rho;
            s.lows_vs_voice_multiplier = c.lambda;
            s.drop_steepness = cd;
            BiyfBand band(&s);
            band.voice_presence = c.presence;
            band.voice_effect = c.effect;
            rig.Run(band, rig.Format(kLog2, kRate), 3, tone(40.0, kRate, 8000.0));
            EXPECT_EQ(peak_abs(rig.output.data(), kN), 0.0) << c.name << " cd " << cd;
            EXPECT_EQ(peak_abs(rig.output.data() + kStride, kN), 0.0) << c.name << " cd " << cd;
        }
    }
}

// Without masking the generated signal is held within g x the limit, which
// follows the bass envelope: rho x a_w x min(lambda a_v / a_w, 1)^2. A tone of
// whole periods below the voice range lies in both the band and the rumble
// range, so a_v = a_w = its amplitude.
TEST(BiyfBand, GeneratedSignalStaysWithinTheEnvelopeLimit) {
    const double amp = 8000.0;
    const double f0 = 4.0 * kRate / kN;  // 46.875 Hz, four periods per block
    double last_peak_at_rho_01 = 0.0;
    for (float lambda : {0.25f, 0.5f, 1.0f, 3.0f}) {
        for (float rho : {0.1f, 0.5f}) {
            BiyfRig rig;
            BiyfBandSettings s = plain_settings();
            s.prering_clip_level = rho;
            s.lows_vs_voice_multiplier = lambda;
            s.volume = 2.0f;
            BiyfBand band(&s);
            rig.Run(band, rig.Format(kLog2, kRate), 4, tone(f0, kRate, amp));
            const double share = std::min(static_cast<double>(lambda), 1.0);
            const double bound = 2.0 * rho * amp * share * share;
            const double peak = peak_abs(rig.output.data(), kN);
            EXPECT_LE(peak, bound * 1.01) << lambda << " " << rho;
            EXPECT_GT(peak, bound * 0.3) << lambda << " " << rho;  // it does generate
            if (rho == 0.1f) {
                // The limit binds: doubling lambda below 1 gives four times the peak.
                if (lambda == 0.5f) {
                    EXPECT_NEAR(peak / last_peak_at_rho_01, 4.0, 0.2);
                }
                last_peak_at_rho_01 = peak;
            }
        }
    }
}

// Masking only ever scales bins down (Parseval: never more energy), and the
// no-masking setting differs from masking.
TEST(BiyfBand, MaskingOnlyTakesAway) {
    std::vector<float> unmasked, masked;
    for (float cd : {0.0f, 1.0f, 3.0f}) {
        BiyfRig rig;
        BiyfBandSettings s = plain_settings();
        s.drop_steepness = cd;
        BiyfBand band(&s);
        rig.Run(band, rig.Format(kLog2, kRate), 3, tone(40.0, kRate, 8000.0), 1);
        std::vector<float> out(rig.output.begin(), rig.output.begin() + kN);
        if (cd == 0.0f) {
            unmasked = out;
        } else {
            EXPECT_LE(energy(out.data(), kN), energy(unmasked.data(), kN) * (1.0 + 1e-4)) << cd;
            EXPECT_NE(out, unmasked) << cd;
            masked = out;
        }
    }
    EXPECT_GT(energy(masked.data(), kN), 0.0);
}

// A 35 Hz tone below the peak frequency (three whole periods per block) gains
// harmonics (the signed square of a sine has odd harmonics); above the peak
// frequency they fall off with the upper slope. Measured by FFTW on the
// output of a steady block.
TEST(BiyfBand, HarmonicsFollowPeakFrequencyAndUpperSlope) {
    const double f0 = 3.0 * kRate / kN, amp = 8000.0;
    auto run = [&](float peak, float slope) {
        BiyfRig rig;
        BiyfBandSettings s = plain_settings();
        s.lowpass_freq = peak;
        s.drop_per_oct = slope;
        s.lpf_pre_filter = 4.0f;
        BiyfBand band(&s);
        rig.Run(band, rig.Format(kLog2, kRate), 4, tone(f0, kRate, amp), 1);
        return spectrum(rig.output.data(), kN);
    };
    const auto base = run(60.0f, 24.0f);
    const auto steep = run(60.0f, 64.0f);
    const auto high = run(120.0f, 24.0f);
    std::printf("harmonic   Fp60/24dB   Fp60/64dB  Fp120/24dB\n");
    for (int h = 1; h <= 9; h++) {
        std::printf("%4.0f Hz  %10.1f  %10.1f  %10.1f\n", h * f0, harmonic(base, f0, h, kRate, kN),
                    harmonic(steep, f0, h, kRate, kN), harmonic(high, f0, h, kRate, kN));
    }
    // Harmonics are there, odd ones only (the signed square is an odd function).
    EXPECT_GT(harmonic(base, f0, 3, kRate, kN), 0.01 * harmonic(base, f0, 1, kRate, kN));
    EXPECT_LT(harmonic(base, f0, 2, kRate, kN), 1e-3 * harmonic(base, f0, 3, kRate, kN));
    EXPECT_LT(harmonic(base, f0, 4, kRate, kN), 1e-3 * harmonic(base, f0, 3, kRate, kN));
    // Above the peak frequency a steeper slope leaves less, a higher peak more.
    for (int h : {5, 7}) {
        const double b = harmonic(base, f0, h, kRate, kN) / harmonic(base, f0, 3, kRate, kN);
        const double st = harmonic(steep, f0, h, kRate, kN) / harmonic(steep, f0, 3, kRate, kN);
        const double hi = harmonic(high, f0, h, kRate, kN) / harmonic(high, f0, 3, kRate, kN);
        EXPECT_LT(st, b) << h;
        EXPECT_GT(hi, b) << h;
    }
    // The fall above the peak: each harmonic below the one before it.
    EXPECT_LT(harmonic(base, f0, 7, kRate, kN), harmonic(base, f0, 5, kRate, kN));
    EXPECT_LT(harmonic(base, f0, 9, kRate, kN), harmonic(base, f0, 7, kRate, kN));
}

// Long digital silence lets both envelopes decay to nothing; the limit must
// not become 0 / 0 then, and a tone afterwards must give finite output.
TEST(BiyfBand, ToneAfterTenSecondsOfSilenceStaysFinite) {
    BiyfRig rig;
    BiyfBandSettings s = plain_settings();
    s.drop_steepness = 1.0f;
    BiyfBand band(&s);
    const BlockFormat f = rig.Format(kLog2, kRate);
    const int32_t silent_blocks = static_cast<int32_t>(10.0 * kRate / kN) + 1;
    for (int32_t b = 0; b < silent_blocks; b++) {
        rig.Run(band, f, 1, [](int32_t, int64_t) { return 0.0f; });
        for (int32_t j = 0; j < kN; j++) {
            ASSERT_EQ(rig.output[j], 0.0f) << b << " " << j;
            ASSERT_EQ(rig.output[kStride + j], 0.0f) << b << " " << j;
        }
    }
    EXPECT_EQ(band.bass_envelope[0], 0.0f);
    rig.Run(band, f, 2, tone(40.0, kRate, 8000.0));
    for (int32_t j = 0; j < kN; j++) ASSERT_TRUE(std::isfinite(rig.output[j])) << j;
    EXPECT_GT(peak_abs(rig.output.data(), kN), 1.0);
    EXPECT_TRUE(std::isfinite(band.level[0]));
}

TEST(BiyfBand, ResetAndChannelOrder) {
    BiyfBandSettings s = plain_settings();
    s.drop_steepness = 1.0f;
    std::vector<float> first;
    for (uint8_t order : {0, 1}) {
        BiyfRig rig;
        rig.order = order;
        BiyfBand band(&s);
        rig.Run(band, rig.Format(kLog2, kRate), 3, tone(45.0, kRate, 5000.0));
        EXPECT_EQ(rig.order, order ^ 1);  // three flips
        if (order == 0) {
            first = rig.output;
        } else {
            EXPECT_EQ(rig.output, first);
        }
        band.level_restart[0] = 1;
        band.Reset();
        EXPECT_EQ(band.bass_envelope[0], 1.0f);
        EXPECT_EQ(band.voice_envelope[1], 1.0f);
        EXPECT_EQ(band.level[0], 0.0f);
        EXPECT_EQ(band.level_restart[0], 0);
        EXPECT_EQ(band.band_tail[1][kN - 1], 0.0f);
    }
}

// The constructor leaves the tails and the limit cleared without writing
// them: a band built on memory full of another byte generates what a band
// whose tails a Reset cleared generates, bit for bit.
TEST(BiyfBand, OnUsedMemoryGeneratesAsAResetBand) {
    BiyfBandSettings s = plain_settings();
    s.drop_steepness = 1.0f;
    std::unique_ptr<BiyfBand> fresh(kvtest::new_on_used_memory<BiyfBand>(0x5A, &s));
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(kvtest::all_zero_bytes(fresh->band_tail));
    EXPECT_TRUE(kvtest::all_zero_bytes(fresh->voice_tail));
    EXPECT_TRUE(kvtest::all_zero_bytes(fresh->limit));
    BiyfBand reset(&s);
    std::fill(&reset.band_tail[0][0], &reset.band_tail[0][0] + 2 * kBlockChannelStride, 3.0f);
    std::fill(&reset.voice_tail[0][0], &reset.voice_tail[0][0] + 2 * kBlockChannelStride, -2.0f);
    reset.Reset();
    BiyfRig a, b;
    a.Run(*fresh, a.Format(kLog2, kRate), 3, tone(45.0, kRate, 5000.0));
    b.Run(reset, b.Format(kLog2, kRate), 3, tone(45.0, kRate, 5000.0));
    ASSERT_EQ(a.output.size(), b.output.size());
    EXPECT_EQ(std::memcmp(a.output.data(), b.output.data(), a.output.size() * sizeof(float)), 0);
    EXPECT_GT(peak_abs(a.output.data(), static_cast<int32_t>(a.output.size())), 0.0);
    EXPECT_EQ(std::memcmp(fresh->band_tail, reset.band_tail, sizeof reset.band_tail), 0);
}

// The held level takes the maximum until a restart replaces it.
TEST(BiyfBand, HeldLevelRestarts) {
    BiyfRig rig;
    BiyfBandSettings s = plain_settings();
    BiyfBand band(&s);
    const BlockFormat f = rig.Format(kLog2, kRate);
    rig.Run(band, f, 3, tone(40.0, kRate, 8000.0));
    const float loud = band.level[0];
    EXPECT_GT(loud, 0.0f);
    rig.Run(band, f, 1, tone(40.0, kRate, 800.0));
    EXPECT_EQ(band.level[0], loud);
    band.level_restart[0] = 1;
    rig.Run(band, f, 1, tone(40.0, kRate, 800.0));
    EXPECT_LT(band.level[0], loud);
    EXPECT_EQ(band.level_restart[0], 0);
}

// Silence, full-scale square and DC at every block size and rate, with the
// analysis windows of an overlapped framing (at most and more than half).
TEST(BiyfBand, FiniteForHardSignalsAtAllSizesAndRates) {
    BiyfRig rig;
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    BiyfBandSettings s = plain_settings();
    s.drop_steepness = 2.0f;
    s.lpf_pre_filter = 10.0f;
    s.lowpass_freq = 150.0f;
    BiyfBand band(&s);
    for (int32_t log2n = 7; log2n <= 12; log2n++) {
        const int32_t n = 1 << log2n;
        for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
            for (int32_t overlap : {n / 4, (3 * n) / 4}) {
                BlockFormat f = rig.Format(log2n, rate);
                f.overlap = overlap;
                f.overlap2 = n / 8;
                f.hop = n - overlap;
                analyzer.Process(f, 0);
                f.analyzer = &analyzer;
                for (int kind = 0; kind < 3; kind++) {
                    auto sig = [kind](int32_t, int64_t i) {
                        return kind == 0 ? 0.0f
                               : kind == 1 ? ((i / 101) % 2 ? 32767.0f : -32768.0f)
                                           : 32767.0f;
                    };
                    const int64_t before = kvtest::allocation_count();
                    rig.Run(band, f, 2, sig);
                    EXPECT_EQ(kvtest::allocation_count(), before);
                    for (int32_t c = 0; c < 2; c++) {
                        for (int32_t j = 0; j < n; j++) {
                            ASSERT_TRUE(std::isfinite(rig.output[c * kStride + j]))
                                << log2n << " " << rate << " " << overlap << " " << kind;
                        }
                    }
                }
            }
        }
    }
}

TEST(BiyfBand, UnsupportedBlocksGenerateNothing) {
    BiyfRig rig;
    BiyfBandSettings s = plain_settings();
    BiyfBand band(&s);
    std::fill(rig.output.begin(), rig.output.end(), 5.0f);
    rig.Run(band, rig.Format(12, 0.0f), 1, tone(40.0, kRate, 8000.0));
    EXPECT_EQ(peak_abs(rig.output.data(), kN), 0.0);
}

TEST(Biyf, BandsReadTheModulesOwnRecord) {
    Biyf biyf;
    ASSERT_TRUE(biyf.Ready());
    BiyfParams p;
    p.bands.band1.volume = 3.0f;
    p.bands.band2.volume = 0.5f;
    biyf.SetParams(p);
    p.bands.band1.volume = 1.0f;  // the module keeps its copy
    EXPECT_EQ(inside(biyf).band1->settings, &biyf.params().bands.band1);
    EXPECT_EQ(inside(biyf).band1->settings->volume, 3.0f);
    EXPECT_EQ(inside(biyf).band2->settings->volume, 0.5f);
    // The new bands are in the state of a Reset: their tails cleared.
    EXPECT_TRUE(kvtest::all_zero_bytes(inside(biyf).band1->band_tail));
    EXPECT_TRUE(kvtest::all_zero_bytes(inside(biyf).band2->voice_tail));
    EXPECT_EQ(inside(biyf).band2->voice_envelope[1], 1.0f);
    inside(biyf).band1->bass_envelope[0] = 0.25f;
    inside(biyf).band2->band_tail[1][7] = 0.5f;
    biyf.Reset();
    EXPECT_EQ(inside(biyf).band1->bass_envelope[0], 1.0f);
    EXPECT_TRUE(kvtest::all_zero_bytes(inside(biyf).band2->band_tail));
}

// The module on the block in place gives, bit for bit, what its bands give
// each on its own into separate rows: the first band alone, the second alone,
// and the sum of both when both are on (the second band must read the input
// before the first overwrites it). The channel order flips once per band.
TEST(Biyf, InPlaceBlockIsTheSumOfItsBands) {
    BiyfBandSettings first = plain_settings();
    first.on = 1;
    first.drop_steepness = 1.0f;
    BiyfBandSettings second = plain_settings();
    second.on = 1;
    second.lowpass_freq = 90.0f;
    second.volume = 1.5f;
    const auto sig = tone(45.0, kRate, 6000.0);
    auto band_rows = [&](const BiyfBandSettings& s) {
        BiyfRig rig;
        BiyfBand band(&s);
        band.voice_presence = 0.5f;
        band.voice_effect = 0.4f;
        rig.Run(band, rig.Format(kLog2, kRate), 2, sig);
        return rig.output;
    };
    const std::vector<float> alone1 = band_rows(first), alone2 = band_rows(second);
    struct Case {
        const char* name;
        uint8_t on1, on2;
        uint8_t flips;
    };
    for (const Case& k : {Case{"first", 1, 0, 1}, Case{"second", 0, 1, 1}, Case{"both", 1, 1, 0}}) {
        kvtest::ModuleServicesRig services_rig;
        const ModuleServices services = services_rig.services();
        Biyf biyf;
        ASSERT_TRUE(biyf.PrepareFor(kvtest::block_spec(kRate, kN, 2, nullptr), services));
        BiyfParams p;
        p.bands.band1 = first;
        p.bands.band1.on = k.on1;
        p.bands.band2 = second;
        p.bands.band2.on = k.on2;
        p.bands.voice_effect = 0.4f;
        p.voice_presence = 0.5f;
        biyf.SetParams(p);
        std::vector<float> rows(2 * kStride, 0.0f);
        uint8_t order = 0;
        for (int32_t b = 0; b < 2; b++) {
            for (int32_t c = 0; c < 2; c++)
                for (int32_t j = 0; j < kN; j++) rows[c * kStride + j] = sig(c, static_cast<int64_t>(b) * kN + j);
            StereoBlock block(rows.data(), 2, kN, order, &services);
            biyf.Process(block);
            if (b == 0) {
                EXPECT_EQ(block.order(), k.flips) << k.name;
            }
            order = block.order();
        }
        for (int32_t c = 0; c < 2; c++)
            for (int32_t j = 0; j < kN; j++) {
                const float want = k.on1 && k.on2 ? alone1[c * kStride + j] + alone2[c * kStride + j]
                                   : k.on1        ? alone1[c * kStride + j]
                                                  : alone2[c * kStride + j];
                ASSERT_EQ(rows[c * kStride + j], want) << k.name << " " << c << " " << j;
            }
        EXPECT_GT(peak_abs(rows.data(), kN), 0.0) << k.name;
    }
}

// ffmpeg's virtualbass filter as a peer on the same 35 Hz tone: both harmonic
// spectra side by side (ours: the generated row; the peer's: its LFE channel,
// which carries the synthesised bass).
TEST(BiyfBand, PeerHarmonicSpectrum) {
    if (std::system("ffmpeg -hide_banner -filters 2>/dev/null | grep -q virtualbass") != 0) {
        GTEST_SKIP() << "ffmpeg with the virtualbass filter is not available";
    }
    const double f0 = 3.0 * kRate / kN, amp = 8000.0;
    const int32_t blocks = 6;
    const int32_t total = blocks * kN;
    kvtest::TempDir dir;
    std::vector<float> in(2 * total);
    for (int32_t i = 0; i < total; i++) {
        const float v = static_cast<float>(amp / 32768.0 * std::sin(2.0 * kPi * f0 * i / kRate));
        in[2 * i] = v;
        in[2 * i + 1] = v;
    }
    {
        FILE* fp = std::fopen(dir.file("in.raw").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(in.data(), sizeof(float), in.size(), fp);
        std::fclose(fp);
    }
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f f32le -ar 48000 -ac 2 -i " +
                            dir.file("in.raw") + " -af virtualbass -f f32le -ar 48000 " +
                            dir.file("out.raw");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<float> peer(3 * total, 0.0f);
    {
        FILE* fp = std::fopen(dir.file("out.raw").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        const size_t got = std::fread(peer.data(), sizeof(float), peer.size(), fp);
        std::fclose(fp);
        ASSERT_GE(got, static_cast<size_t>(3 * (blocks - 1) * kN));
    }
    // The peer's LFE channel over the last whole block, in our sample units.
    const int32_t start = (blocks - 2) * kN;
    std::vector<float> peer_added(kN);
    for (int32_t j = 0; j < kN; j++) peer_added[j] = 32768.0f * peer[3 * (start + j) + 2];

    BiyfRig rig;
    BiyfBandSettings s = plain_settings();
    s.drop_steepness = 1.0f;
    BiyfBand band(&s);
    rig.Run(band, rig.Format(kLog2, kRate), blocks - 1, tone(f0, kRate, amp), 1);
    const auto ours = spectrum(rig.output.data(), kN);
    const auto theirs = spectrum(peer_added.data(), kN);
    const double ours_ref = std::max(harmonic(ours, f0, 1, kRate, kN), 1e-9);
    const double theirs_ref = std::max(harmonic(theirs, f0, 1, kRate, kN), 1e-9);
    std::printf("harmonic  ours (dB re fundamental)  peer (dB re fundamental)\n");
    for (int h = 1; h <= 10; h++) {
        std::printf("%4.0f Hz  %10.1f  %10.1f\n", h * f0,
                    20.0 * std::log10(harmonic(ours, f0, h, kRate, kN) / ours_ref + 1e-12),
                    20.0 * std::log10(harmonic(theirs, f0, h, kRate, kN) / theirs_ref + 1e-12));
    }
    EXPECT_GT(energy(rig.output.data(), kN), 0.0);
    EXPECT_GT(energy(peer_added.data(), kN), 0.0);
}

}  // namespace biyf_test
