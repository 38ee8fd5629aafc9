// The noise gate: its fixed octave layout and its block process (band split,
// per-band gate limiter, sum, removal), measured with FFTW.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/noise_gate.h"
#include "support/allocation_counter.h"
#include "support/noise_gate_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace noise_gate_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fixed octave bands at 44.1 kHz, N = 2,048, and the indices recomputed in
// double from the band edges 1.1 f_k and 0.9 f_(k+1) at other rates and sizes.
TEST(NoiseGateLayout, OctaveBandIndices) {
    int32_t a[7], b[7], c[7], d[7];
    noise_gate_band_layout(44100.0f, 2048, a, b, c, d);
    const int32_t expected[7][4] = {{0, 0, 17, 28},      {17, 28, 35, 57},    {35, 57, 70, 115},
                                    {70, 115, 140, 230}, {140, 230, 281, 460}, {281, 460, 563, 921},
                                    {563, 921, 1025, 1025}};
    for (int32_t k = 0; k < 7; ++k) {
        EXPECT_EQ(a[k], expected[k][0]) << k;
        EXPECT_EQ(b[k], expected[k][1]) << k;
        EXPECT_EQ(c[k], expected[k][2]) << k;
        EXPECT_EQ(d[k], expected[k][3]) << k;
    }
    for (float rate : {32000.0f, 48000.0f, 192000.0f}) {
        for (int32_t log2n = 7; log2n <= 12; ++log2n) {
            const int32_t n = 1 << log2n;
            noise_gate_band_layout(rate, n, a, b, c, d);
            for (int32_t k = 0; k < 6; ++k) {
                const double f = 344.53125 * std::pow(2.0, k);
                const int32_t top = n / 2 + 1;
                EXPECT_EQ(c[k], std::min<int32_t>(top, static_cast<int32_t>(1.1 * f / rate * n)));
                EXPECT_EQ(d[k], std::min<int32_t>(top, static_cast<int32_t>(1.8 * f / rate * n)));
                EXPECT_EQ(a[k + 1], c[k]);
                EXPECT_EQ(b[k + 1], d[k]);
                EXPECT_LE(c[k], d[k]);
            }
            EXPECT_EQ(c[6], n / 2 + 1);
            EXPECT_EQ(d[6], n / 2 + 1);
        }
    }
    for (float rate : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        noise_gate_band_layout(rate, 2048, a, b, c, d);
        for (int32_t k = 0; k < 7; ++k) EXPECT_EQ(a[k] + b[k] + c[k] + d[k], 0);
    }
}

TEST(NoiseGateLevels, PreCleanupAndHighsDerivation) {
    NoiseGateSettings s;
    s.SetDefaults();
    const float ones[7] = {1, 1, 1, 1, 1, 1, 1};
    s.SetGateLevels(1.0f, ones, kPreCleanupGateScale, kPreCleanupGateFloor);
    for (int k = 1; k <= 7; k++) EXPECT_FLOAT_EQ(s.ceiling[k], 40.96f);
    const float rel[7] = {2.0f, 0.5f, 0.002f, 0.0025f, 1, 1, 0};
    s.SetGateLevels(1.0f, rel, kPreCleanupGateScale, kPreCleanupGateFloor);
    EXPECT_FLOAT_EQ(s.ceiling[1], 81.92f);
    EXPECT_FLOAT_EQ(s.ceiling[2], 20.48f);
    EXPECT_FLOAT_EQ(s.ceiling[3], 0.1f);  // below 5/2048
    EXPECT_FLOAT_EQ(s.ceiling[4], 0.0025f * 40.96f);
    EXPECT_FLOAT_EQ(s.ceiling[7], 0.1f);
    s.SetGateLevels(0.0f, ones, kHighsGateScale, kHighsGateFloor);
    for (int k = 1; k <= 7; k++) EXPECT_FLOAT_EQ(s.ceiling[k], 0.1f);
    s.SetGateLevels(0.5f, ones, kHighsGateScale, kHighsGateFloor);
    for (int k = 1; k <= 7; k++) EXPECT_FLOAT_EQ(s.ceiling[k], 204.8f);
}

// A bin inside the flat part of each band at 44.1 kHz, N = 2,048.
constexpr int kFlatBin[7] = {8, 31, 64, 128, 256, 512, 960};

double amplitude_at(const float* x, int n, int bin) {
    std::vector<float> buf(x, x + n);
    std::vector<fftwf_complex> spec(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, buf.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    return 2.0 * std::hypot(spec[bin][0], spec[bin][1]) / n;
}

class NoiseGateProcess : public ::testing::Test {
protected:
    void SetUp() override {
        fft_setups_acquire();
        settings.SetDefaults();
        gate = new NoiseGate(&settings);
        ASSERT_NE(gate, nullptr);
        fft_work.assign(kFftWorkBytes / sizeof(float), 0.0f);
        pair = {nullptr, fft_work.data()};
        scratch.assign(2 * kNoiseGateScratchHalf, 0.0f);
        block.assign(2 * kBlockChannelStride, 0.0f);
        Frame(11, 44100.0f, 0);
    }
    void TearDown() override {
        delete gate;
        fft_setups_release();
    }
    void Frame(int log2n, float fs, int overlap) {
        format = BlockFormat();
        format.length = 1 << log2n;
        format.log2_size = log2n;
        format.rate = fs;
        format.overlap = format.overlap2 = overlap;
        format.hop = format.length - overlap;
    }
    void Run(NoiseGate* g, uint8_t remove) { g->ProcessFramed(&pair, scratch.data(), format, block.data(), remove); }
    int N() const { return format.length; }
    float* L() { return block.data(); }
    float* R() { return block.data() + kBlockChannelStride; }

    NoiseGateSettings settings;
    NoiseGate* gate = nullptr;
    std::vector<float> fft_work, scratch, block;
    FftBufferPair pair{};
    BlockFormat format;
};

// A steady sine in one band: the gated part (remove flag clear) settles at
// A T / (P + T) for amplitude A, sampled peak P (about A) and gate level T:
// nearly all of a quiet band, about T of a loud one; the other bands stay empty; and the removed and the
// kept part add back up to the input.
TEST_F(NoiseGateProcess, SteadyBandSettlesAtTOverXPlusT) {
    NoiseGate* keep = new NoiseGate(&settings);
    ASSERT_NE(keep, nullptr);
    const int n = N();
    const double t = settings.ceiling[1];
    for (int band = 0; band < 7; band++) {
        for (double ratio : {0.05, 1.0, 30.0}) {
            SCOPED_TRACE(testing::Message() << "band " << band + 1 << " A/T " << ratio);
            delete gate;
            gate = new NoiseGate(&settings);
            keep->Reset();
            for (int c = 0; c < 2; c++)
                for (int k = 0; k < 7; k++) inside(keep).saved.gain[c][k] = inside(keep).run.gain[c][k] = 1.0f;
            const double a = ratio * t;
            std::vector<float> in(block.size(), 0.0f);
            for (int i = 0; i < n; i++) {
                in[i] = float(a * std::sin(2 * kPi * kFlatBin[band] * i / n + 0.4));
                in[kBlockChannelStride + i] = float(a * std::cos(2 * kPi * kFlatBin[band] * i / n));
            }
            std::vector<float> gated, removed;
            for (int blk = 0; blk < 24; blk++) {
                block = in;
                Run(gate, 0);
                gated = block;
                block = in;
                Run(keep, 1);
                removed = block;
            }
            for (int c = 0; c < 2; c++) {
                // The detector sees the sampled peak of the sine, not A.
                double peak = 0;
                for (int i = 0; i < n; i++) peak = std::max(peak, std::fabs(double(in[c * kBlockChannelStride + i])));
                const double expect = a * t / (peak + t);
                const float* g = gated.data() + c * kBlockChannelStride;
                EXPECT_NEAR(amplitude_at(g, n, kFlatBin[band]), expect, 0.06 * expect);
                for (int other = 0; other < 7; other++)
                    if (other != band) {
                        EXPECT_LT(amplitude_at(g, n, kFlatBin[other]), 1e-3 * a + 1e-4);
                    }
                for (int i = 0; i < n; i++) {
                    const int j = c * kBlockChannelStride + i;
                    ASSERT_NEAR(gated[j] + removed[j], in[j], 1e-4 * a + 1e-5) << i;
                }
            }
        }
    }
    delete keep;
}

// The highs gate with level 0 has gate levels of 0.1: from loud sines in every
// band it removes at most about 0.1 sample units per band (a little more than
// 0.1, since the slow recovery between the peaks is not negligible against a
// gain of 3e-5).
TEST_F(NoiseGateProcess, HighsGateAtLevelZeroRemovesAboutATenthPerBand) {
    const float ones[7] = {1, 1, 1, 1, 1, 1, 1};
    settings.SetGateLevels(0.0f, ones, kHighsGateScale, kHighsGateFloor);
    const int n = N();
    std::vector<float> in(block.size(), 0.0f);
    for (int i = 0; i < n; i++) {
        double v = 0;
        for (int k = 0; k < 7; k++) v += 3000.0 * std::sin(2 * kPi * kFlatBin[k] * i / n + k);
        in[i] = in[kBlockChannelStride + i] = float(v);
    }
    for (int blk = 0; blk < 16; blk++) {
        block = in;
        Run(gate, 1);
    }
    std::vector<float> removed(n);
    for (int i = 0; i < n; i++) removed[i] = in[i] - block[i];
    for (int k = 0; k < 7; k++) {
        const double amp = amplitude_at(removed.data(), n, kFlatBin[k]);
        EXPECT_LT(amp, 0.13) << "band " << k + 1;
        EXPECT_GT(amp, 0.05) << "band " << k + 1;
    }
    double peak = 0;
    for (float v : removed) peak = std::max(peak, double(std::fabs(v)));
    EXPECT_LT(peak, 0.8);
}

// With limiting switched off (downspeed 0) a loud band overshoots its clip
// limit: band 1 (clip position 20) never clips and passes whole, band 2
// (clip position 1.5) clips; a clip position of 20 on band 2 stops that too.
TEST_F(NoiseGateProcess, ClipPositionOf20NeverClips) {
    for (int k = 1; k <= 7; k++) settings.downspeed[k] = 0.0f;
    const int n = N();
    const double a = 5000.0;
    for (float band2_position : {1.5f, 20.0f}) {
        settings.clip[2] = band2_position;
        for (int i = 0; i < n; i++)
            L()[i] = R()[i] = float(a * (std::sin(2 * kPi * kFlatBin[0] * i / n) + std::sin(2 * kPi * kFlatBin[1] * i / n)));
        Run(gate, 0);
        EXPECT_EQ(inside(gate).clip_count[0], 0);
        EXPECT_NEAR(amplitude_at(L(), n, kFlatBin[0]), a, 1e-3 * a);
        if (band2_position < 20.0f) {
            EXPECT_GT(inside(gate).clip_count[1], 0);
            EXPECT_GT(inside(gate).clip_max[0][0][1], 0.0f);
            EXPECT_LT(amplitude_at(L(), n, kFlatBin[1]), 0.1 * a);
        } else {
            EXPECT_EQ(inside(gate).clip_count[1], 0);
        }
    }
}

// The seven frequency settings only label the bands: changing one rebuilds
// the weight rows but the layout stays the fixed octave one. An equaliser
// position scales its band's row.
TEST_F(NoiseGateProcess, FrequencyChangeRebuildsRowsNotLayout) {
    Run(gate, 0);
    EXPECT_EQ(inside(gate).row_builds, 1);
    Run(gate, 0);
    EXPECT_EQ(inside(gate).row_builds, 1);
    BandEdges before[7];
    std::copy(inside(gate).edges, inside(gate).edges + 7, before);
    settings.frequency[3] = 900.0f;
    Run(gate, 0);
    EXPECT_EQ(inside(gate).row_builds, 2);
    for (int k = 0; k < 7; k++) {
        EXPECT_EQ(inside(gate).edges[k].a, before[k].a) << k;
        EXPECT_EQ(inside(gate).edges[k].b, before[k].b) << k;
        EXPECT_EQ(inside(gate).edges[k].c, before[k].c) << k;
        EXPECT_EQ(inside(gate).edges[k].d, before[k].d) << k;
    }
    EXPECT_EQ(inside(gate).edges[2].b, 57);
    EXPECT_EQ(inside(gate).edges[2].c, 70);
    settings.equalizer_on = 1;
    settings.equalize[3] = 0.5f;
    Run(gate, 0);
    EXPECT_EQ(inside(gate).row_builds, 3);
    EXPECT_EQ(gate->WeightRow(2)[60], 0.5f);
    EXPECT_EQ(gate->WeightRow(3)[120], 1.0f);
    // A new rate rebuilds (and moves) the layout.
    Frame(11, 48000.0f, 0);
    Run(gate, 0);
    EXPECT_EQ(inside(gate).row_builds, 4);
    EXPECT_EQ(inside(gate).edges[0].c, int(1.1 * 344.53125 / 48000.0 * 2048));
}

// Blocks of 2,048 with half overlap give the same band outputs as one
// 4,096-sample block over the same signal: each block reloads the limiter
// state saved at the previous block's hop point, so the overlapping samples
// are processed again from the same state. The signal repeats every 2,048
// samples and lies in the flat parts of bands 1 and 4, so that both block
// sizes split it exactly; the cross-fade weight 0.5 makes the overlap-added
// detector signal equal to the band signal. (Without the reload the second
// block would start from the state at the end of the first.)
TEST_F(NoiseGateProcess, OverlappingBlocksEqualOneLongRun) {
    settings.flat_response = 0;
    settings.clipping_on = 0;
    settings.upspeed[1] = settings.upspeed[4] = 0.002f;  // recovery visible within a block
    auto signal = [](int p, int ch) {
        const double env = 1.0 + 0.8 * std::cos(2 * kPi * p / 2048.0) + 0.15 * std::sin(2 * kPi * 3 * p / 2048.0 + ch);
        return float(400.0 * env * std::sin(2 * kPi * 128 * p / 2048.0 + ch) +
                     150.0 * std::sin(2 * kPi * 4 * p / 2048.0 + 0.3 * ch));
    };
    // One long run.
    NoiseGate* longrun = gate;
    Frame(12, 44100.0f, 0);
    std::vector<float> big(4096 + kBlockChannelStride, 0.0f);
    for (int i = 0; i < 4096; i++) big[i] = signal(i, 0), big[kBlockChannelStride + i] = signal(i, 1);
    longrun->ProcessFramed(&pair, scratch.data(), format, big.data(), 0);
    // Overlapping blocks at 0, 1,024 and 2,048.
    NoiseGate* blocks = new NoiseGate(&settings);
    ASSERT_NE(blocks, nullptr);
    // The first block has no predecessor: its overlap takes the band signal whole.
    std::vector<float> half(2048, 0.5f), first(2048, 0.5f);
    std::fill(first.begin(), first.begin() + 1024, 1.0f);
    for (int start = 0; start <= 2048; start += 1024) {
        Frame(11, 44100.0f, 1024);
        for (int i = 0; i < 2048; i++) L()[i] = signal(start + i, 0), R()[i] = signal(start + i, 1);
        blocks->ProcessWeighted(&pair, scratch.data(), format, nullptr, start == 0 ? first.data() : half.data(),
                                nullptr, block.data(), 0);
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < 2048; i++) {
                const float got = block[c * kBlockChannelStride + i];
                const float want = big[c * kBlockChannelStride + start + i];
                ASSERT_NEAR(got, want, 0.02f) << "block at " << start << " channel " << c << " sample " << i;
            }
        }
    }
    // The gate really moved over the run (the comparison is not trivial).
    EXPECT_LT(inside(blocks).run.gain[0][3], 0.3f);
    delete blocks;
}

// Finite output for silence, DC, a full-scale square and denormals at block
// exponents 7 to 12, at 32 to 192 kHz, with the block's real window record;
// silence stays exactly silent. A block of 8,192 samples is left unchanged.
TEST_F(NoiseGateProcess, FiniteForSilenceDcSquareDenormals) {
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    settings.post_filter = 1;
    for (float fs : {32000.0f, 44100.0f, 192000.0f}) {
        for (int log2n = 7; log2n <= 12; log2n++) {
            for (int signal = 0; signal < 4; signal++) {
                SCOPED_TRACE(testing::Message() << fs << " Hz, N 2^" << log2n << ", signal " << signal);
                Frame(log2n, fs, (1 << log2n) / 4);
                analyzer.Process(format, 0);
                format.analyzer = &analyzer;
                const int n = N();
                for (int blk = 0; blk < 3; blk++) {
                    for (int i = 0; i < n; i++) {
                        float v = 0.0f;
                        if (signal == 1) v = 32767.0f;
                        if (signal == 2) v = (i / 23) % 2 ? 32767.0f : -32768.0f;
                        if (signal == 3) v = (i % 2 ? 1 : -1) * std::numeric_limits<float>::denorm_min() * float(1 + i % 7);
                        L()[i] = v;
                        R()[i] = signal == 2 ? -v : v;
                    }
                    Run(gate, uint8_t(blk % 2));
                    for (int i = 0; i < n; i++) {
                        ASSERT_TRUE(std::isfinite(L()[i]) && std::isfinite(R()[i])) << i;
                        if (signal == 0) {
                            ASSERT_EQ(L()[i], 0.0f) << i;
                        }
                    }
                }
            }
        }
    }
    Frame(13, 48000.0f, 0);
    std::vector<float> big(2 * 8192 + kBlockChannelStride, 123.0f);
    gate->ProcessFramed(&pair, scratch.data(), format, big.data(), 1);
    for (float v : big) ASSERT_EQ(v, 123.0f);
}

// The per-block path allocates nothing, with or without an attached FFT work
// buffer and scratch buffer.
// The constructor's Reset leaves the band state's tables as they were cleared
// at construction: a new gate processes bit for bit as one reset after it.
TEST_F(NoiseGateProcess, NewGateProcessesAsOneResetAfterConstruction) {
    NoiseGate reset_one(&settings);
    reset_one.Reset();
    Frame(11, 48000.0f, 1024);
    uint32_t r = 5;
    std::vector<float> other(block.size());
    for (int rep = 0; rep < 4; rep++) {
        for (int i = 0; i < N(); i++) {
            r = r * 1103515245u + 12345u;
            L()[i] = float(3000.0 * std::sin(i * 0.07)) + float((r >> 16) % 2001) - 1000.0f;
            R()[i] = float(2000.0 * std::sin(i * 0.011));
        }
        other = block;
        Run(gate, 0);
        block.swap(other);
        Run(&reset_one, 0);
        block.swap(other);
        ASSERT_EQ(std::memcmp(block.data(), other.data(), block.size() * sizeof(float)), 0) << rep;
    }
}

TEST_F(NoiseGateProcess, NoAllocationPerBlock) {
    Frame(11, 48000.0f, 1024);
    for (int i = 0; i < N(); i++) L()[i] = R()[i] = float(20000.0 * std::sin(i * 0.05));
    Run(gate, 1);  // rows built
    const int64_t before = kvtest::allocation_count();
    for (int blk = 0; blk < 3; blk++) Run(gate, 1);
    gate->ProcessFramed(nullptr, nullptr, format, block.data(), 0);
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// Histogram buckets of the gains saved at the hop point; a reset keeps a
// running reduction (only NaN and gains above 1 are repaired) and a broken
// saved value is repaired on load.
TEST_F(NoiseGateProcess, HistogramAndResetKeepReductions) {
    for (int k = 1; k <= 7; k++) settings.upspeed[k] = settings.downspeed[k] = 0.0f;  // gains hold still
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 7; k++) inside(gate).saved.gain[c][k] = k == 2 ? 0.5f : 1.0f;
    Run(gate, 0);
    EXPECT_EQ(inside(gate).histogram_entries, 1u);
    EXPECT_EQ(inside(gate).histogram[0][2][64], 1u);
    EXPECT_EQ(inside(gate).histogram[1][0][127], 1u);

    inside(gate).run.gain[0][2] = 0.3f;
    inside(gate).run.gain[1][2] = NAN;
    inside(gate).run.gain[1][4] = 7.0f;
    gate->Reset();
    EXPECT_EQ(inside(gate).run.gain[0][2], 0.3f);
    EXPECT_EQ(inside(gate).run.gain[1][2], 1.0f);
    EXPECT_EQ(inside(gate).run.gain[1][4], 1.0f);
    EXPECT_EQ(inside(gate).saved.gain[0][2], 0.3f);
    EXPECT_EQ(inside(gate).histogram_entries, 0u);

    inside(gate).saved.gain[0][0] = NAN;
    inside(gate).saved.gain[0][1] = -5e27f;
    Run(gate, 0);
    EXPECT_EQ(inside(gate).run.gain[0][0], 1.0f);
    EXPECT_EQ(inside(gate).run.gain[0][1], 1.0f);
}

}  // namespace

}  // namespace noise_gate_test
