// Tests of the multiband compressor's block process paths: per-band dynamics
// measured with FFTW, mid/side bands, the gate side chain, band input and
// output between instances, the band weights, the chunked spectral-balance
// coupling, channel thread against inline, finite output and no allocation.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/dynamics/multiband_compressor.h"
#include "support/multiband_block.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/channel_thread.h"
#include "support/band_gain_engine_view.h"
#include "support/multiband_compressor_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace multiband_process_paths_test {

namespace {

constexpr int kStride = kMbChannelStride;
constexpr double kFs = 48000.0;
constexpr int kLog2 = 10;
constexpr int kN = 1 << kLog2;
constexpr double kBin = kFs / kN;  // 46.875 Hz
// Band centres on FFT bins: 2, 21 and 213.
constexpr double kF0 = 2 * kBin, kF1 = 21 * kBin, kF2 = 213 * kBin;

using kvtest::PoolHolder;
using kvtest::ThreadJobs;

// Three well separated gain bands with steep skirts, no limiter, a hard-knee
// curve of the given threshold and ratio, continuous framing (no overlap).
struct Rig {
    MultibandSettingsSet set;
    PoolHolder pool;
    MultibandCompressor* mb = nullptr;
    BlockFormat block;
    std::vector<float> samples = std::vector<float>(2 * kStride, 0.0f);

    explicit Rig(int type = 2, float threshold = 4000.0f, float ratio = 4.0f, int32_t jobBase = 30) {
        set.Alloc(false, 3, 2, 0, false, false, true, false);
        MultibandSettings& s = set.compressor;
        s.Type12 = type;
        s.Bands = 3;
        const float f[3] = {static_cast<float>(kF0), static_cast<float>(kF1), static_cast<float>(kF2)};
        for (int b = 0; b < 3; b++) {
            s.Freq_band[b] = f[b];
            s.steepness_left[b] = s.steepness_right[b] = 48.0f;
            LevelControlSettings& l = *s.bandGainSettings[b]->level;
            l.threshold = threshold;
            l.ratio = ratio;
            l.knee = 0.0f;
            l.clip = kClipOff;
            // Fast attack and slow release: the level holds the tone's peak.
            l.downspeed = 0.05f;
            l.upspeed = 3000.0f;
        }
        mb = new MultibandCompressor(0, s, jobBase, 0, 0, 0);
        block.length = kN;
        block.overlap = 0;
        block.overlap2 = 0;
        block.overlap_fraction = 0.0f;
        block.log2_size = kLog2;
        block.rate = static_cast<float>(kFs);
        block.pool = pool.pool;
        block.hop = kN;
    }
    ~Rig() {
        delete mb;
        set.Free();
    }
    MultibandSettings& s() { return set.compressor; }
    void Run(ChannelJobs* jobs = nullptr, int channels = 2) {
        kvtest::run_multiband_block(*mb, set.compressor, block, jobs, samples.data(), channels);
    }
};

double Tone(double a, double f, long i) { return a * std::sin(2 * M_PI * f * static_cast<double>(i) / kFs); }

// Amplitude of the bin-centred tone at bin k of n samples (FFTW).
double BinAmplitude(const float* x, int n, int k) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    return 2.0 * std::hypot(static_cast<double>(out[k][0]), static_cast<double>(out[k][1])) / n;
}

double Db(double r) { return 20.0 * std::log10(std::max(r, 1e-30)); }

bool AllFinite(const std::vector<float>& x, int n) {
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < n; i++)
            if (!std::isfinite(x[c * kStride + i])) return false;
    return true;
}

// ---------------------------------------------------------------- per band

// A tone 10 dB over the threshold in the middle band comes out reduced by the
// static curve, (T / A)^(1 - 1/r); quiet tones in the other two bands pass.
TEST(MultibandPaths, OneBandOverThresholdFollowsTheStaticCurve) {
    const double T = 4000.0, r = 4.0;
    Rig rig(2, static_cast<float>(T), static_cast<float>(r));
    const double loud = T * std::pow(10.0, 10.0 / 20.0), quiet = T * 0.1;
    for (int k = 0; k < 60; k++) {
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < kN; i++) {
                const long t = static_cast<long>(k) * kN + i;
                rig.samples[c * kStride + i] =
                    static_cast<float>(Tone(quiet, kF0, t) + Tone(loud, kF1, t) + Tone(quiet, kF2, t));
            }
        rig.Run();
    }
    ASSERT_TRUE(AllFinite(rig.samples, kN));
    const double want = Db(std::pow(T / loud, 1.0 - 1.0 / r));  // -7.5 dB
    for (int c = 0; c < 2; c++) {
        const float* y = rig.samples.data() + c * kStride;
        EXPECT_NEAR(Db(BinAmplitude(y, kN, 21) / loud), want, 0.5) << "channel " << c;
        EXPECT_NEAR(Db(BinAmplitude(y, kN, 2) / quiet), 0.0, 0.2) << "channel " << c;
        EXPECT_NEAR(Db(BinAmplitude(y, kN, 213) / quiet), 0.0, 0.2) << "channel " << c;
    }
}

// ---------------------------------------------------------------- mid/side

// Mid/side bands (dynamic type): a mono programme comes out as in stereo
// mode; with a loud mid and a quiet side, the side passes untouched while the
// mid is reduced (stereo mode reduces both, as each channel carries the loud
// part).
TEST(MultibandPaths, MidSideBandsWorkMidAndSideApart) {
    const double loud = 4000.0 * std::pow(10.0, 10.0 / 20.0), quiet = 400.0;
    struct Case {
        const char* name;
        double side;  // side amplitude; 0: mono programme
    } cases[] = {{"mono programme", 0.0}, {"quiet side", quiet}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Rig ms(3), st(3);
        for (int b = 0; b < 3; b++) ms.s().bandGainSettings[b]->mid_side = 1;
        for (int k = 0; k < 60; k++) {
            for (int i = 0; i < kN; i++) {
                const long t = static_cast<long>(k) * kN + i;
                const double m = Tone(loud, kF1, t), sd = Tone(cs.side, kF1 + 2 * kBin, t);
                ms.samples[i] = st.samples[i] = static_cast<float>(m + sd);
                ms.samples[kStride + i] = st.samples[kStride + i] = static_cast<float>(m - sd);
            }
            ms.Run();
            st.Run();
        }
        ASSERT_TRUE(AllFinite(ms.samples, kN));
        std::vector<float> mid(kN), side(kN);
        for (int i = 0; i < kN; i++) {
            mid[i] = 0.5f * (ms.samples[i] + ms.samples[kStride + i]);
            side[i] = 0.5f * (ms.samples[i] - ms.samples[kStride + i]);
        }
        const double midDb = Db(BinAmplitude(mid.data(), kN, 21) / loud);
        EXPECT_LT(midDb, -3.0);  // the mid is compressed
        if (cs.side == 0.0) {
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < kN; i++)
                    ASSERT_NEAR(ms.samples[c * kStride + i], st.samples[c * kStride + i], 2e-3 * loud) << c << " " << i;
            EXPECT_LT(BinAmplitude(side.data(), kN, 21), 1e-3 * loud);
        } else {
            EXPECT_NEAR(Db(BinAmplitude(side.data(), kN, 23) / cs.side), 0.0, 0.2);
            std::vector<float> stSide(kN);
            for (int i = 0; i < kN; i++) stSide[i] = 0.5f * (st.samples[i] - st.samples[kStride + i]);
            EXPECT_LT(Db(BinAmplitude(stSide.data(), kN, 23) / cs.side), -3.0);  // stereo mode reduces it
        }
    }
}

// With mid/side bands no job is posted, even with a channel thread given; the
// output equals the inline run bit for bit.
TEST(MultibandPaths, MidSideBlocksStayOnTheCallingThread) {
    Rig a(3), b(3);
    for (int k = 0; k < 3; k++) a.s().bandGainSettings[k]->mid_side = b.s().bandGainSettings[k]->mid_side = 1;
    ThreadJobs jobs;
    for (int k = 0; k < 6; k++) {
        for (int i = 0; i < kN; i++) {
            const long t = static_cast<long>(k) * kN + i;
            a.samples[i] = b.samples[i] = static_cast<float>(Tone(12000.0, kF1, t));
            a.samples[kStride + i] = b.samples[kStride + i] = static_cast<float>(Tone(9000.0, kF2, t));
        }
        a.Run(nullptr);
        b.Run(&jobs);
        ASSERT_EQ(0, std::memcmp(a.samples.data(), b.samples.data(), sizeof(float) * 2 * kStride)) << k;
    }
    EXPECT_EQ(static_cast<int>(jobs.codes.size()), 0);
}

// ---------------------------------------------------------------- gate

// The gate side chain against the recurrence computed in double, for start
// values that must restart at 0 and ones that are kept; with the framing
// flag clear and offset 0 the saved envelope is the start value.
TEST(MultibandPaths, GateSideChainControlAndSavedEnvelope) {
    Rig rig(2);
    MultibandSettings& s = rig.s();
    s.gate_threshold_hard = 100.0f;
    s.gate = 2100.0f;
    s.gate_speed = 2.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float start, used;
    } cases[] = {{-1.0f, 0.0f}, {nan, 0.0f}, {2e13f, 0.0f}, {1e13f, 1e13f}, {500.0f, 500.0f}};
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < kN; i++) rig.samples[k * kStride + i] = static_cast<float>(Tone(3000.0 + 1000 * k, kF1, i));
    rig.Run();  // sets up the engines (release coefficients)
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.start);
        inside(rig.mb).gateEnvelope[0] = inside(rig.mb).gateEnvelope[1] = cs.start;
        std::vector<float> control(2 * kStride);
        inside(rig.mb).gateControl = control.data();
        inside(rig.mb).inputSamples = rig.samples.data();
        inside(rig.mb).blockFlag = 0;
        rig.mb->FormGateSideChain(2, 0);
        double m = 0;
        for (int b = 0; b < 3; b++) m += inside(inside(rig.mb).gainEngine[b]).kp.release_coef_scale[0];
        m /= 3;
        const double a = std::pow(1.0 - m, 2.0), hard = 100.0, kk = 1.0 / 2000.0;
        for (int c = 0; c < 2; c++) {
            EXPECT_TRUE(inside(rig.mb).gateEnvelope[c] == cs.used) << inside(rig.mb).gateEnvelope[c];
            double e = cs.used;
            for (int i = 0; i < kN; i++) {
                e = a * e + (1 - a) * std::fabs(rig.samples[c * kStride + i]);
                const double want = std::min(std::max(e - hard, 0.0) * kk, 1.0);
                ASSERT_NEAR(control[c * kStride + i], want, 1e-4 + 1e-5 * want) << c << " " << i;
            }
        }
    }
    inside(rig.mb).gateControl = nullptr;
}

// ---------------------------------------------------------------- band input/output

// One instance hands its processed bands to a second that takes them instead
// of splitting its block (NaNs in its block must not reach the output); with
// unity gains the second's output is the sum of the bands times its drive.
TEST(MultibandPaths, BandOutputFeedsTheNextInstance) {
    Rig first(2, 32000.0f, 1.0f), second(2, 32000.0f, 1.0f, 60);
    second.s().Drive = 0.5f;
    std::vector<float> bands(kMbMaxBands * 2 * kStride, 0.0f);
    for (int k = 0; k < 3; k++) {
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < kN; i++)
                first.samples[c * kStride + i] = static_cast<float>(Tone(3000.0, kF0, i) + Tone(2000.0 + c, kF2, i));
        kvtest::run_multiband_block(*first.mb, first.set.compressor, first.block,
                                    nullptr, first.samples.data(), 2, nullptr, bands.data());
        std::fill(second.samples.begin(), second.samples.end(), std::numeric_limits<float>::quiet_NaN());
        kvtest::run_multiband_block(*second.mb, second.set.compressor, second.block,
                                    nullptr, second.samples.data(), 2, bands.data(), nullptr);
        ASSERT_TRUE(AllFinite(second.samples, kN));
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < kN; i++) {
                double sum = 0;
                for (int b = 0; b < 3; b++) sum += bands[b * 2 * kStride + c * kStride + i];
                ASSERT_NEAR(first.samples[c * kStride + i], sum, 1e-2) << c << " " << i;
                ASSERT_NEAR(second.samples[c * kStride + i], 0.5 * sum, 2e-2) << c << " " << i;
            }
    }
}

// ---------------------------------------------------------------- band weights

// Each shaping factor acts fully at its own corner frequency and not at all
// far from it; the weights reach the bands' level records every block.
TEST(MultibandPaths, BandWeightsTakeTheFullFactorAtTheirCorner) {
    Rig rig(2);
    MultibandSettings& s = rig.s();
    s.Freq_band[0] = 35.0f;
    s.Freq_band[1] = 330.0f;
    s.Freq_band[2] = 2200.0f;
    s.shape35A = 2.0f;
    s.shape330A = 3.0f;
    s.shape2200B = 5.0f;
    rig.Run();
    auto term = [](double f, double corner) {
        const double g = f <= corner ? f / corner : corner / f;
        return 0.5 * (1 - std::cos(M_PI * g));
    };
    const double f[3] = {35, 330, 2200};
    for (int b = 0; b < 3; b++) {
        const double wa = (1 + 1.0 * term(f[b], 35)) * (1 + 2.0 * term(f[b], 330));
        const double wb = 1 + 4.0 * term(f[b], 2200);
        EXPECT_NEAR(inside(rig.mb).bandDriveWeight[b], wa, 1e-5 * wa) << b;
        EXPECT_NEAR(inside(rig.mb).bandOutputWeight[b], wb, 1e-5 * wb) << b;
        // The weights reach the band's level record the engine works with.
        const LevelControlValues& level = rig.mb->params().gain[b].level;
        EXPECT_FLOAT_EQ(level.DensityDrive, inside(rig.mb).bandDriveWeight[b]);
        EXPECT_FLOAT_EQ(level.amplification_out_extra, inside(rig.mb).bandOutputWeight[b]);
        EXPECT_FLOAT_EQ(inside(inside(rig.mb).gainEngine[b]).settings->level->DensityDrive, inside(rig.mb).bandDriveWeight[b]);
    }
    EXPECT_FLOAT_EQ(inside(rig.mb).bandDriveWeight[0], 2.0f * (1.0f + 2.0f * static_cast<float>(term(35, 330))));
    EXPECT_FLOAT_EQ(inside(rig.mb).bandOutputWeight[2], 5.0f);
}

// ---------------------------------------------------------------- spectral balance

void FillBalance(Rig& rig, int k, int n) {
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < n; i++) {
            const long t = static_cast<long>(k) * n + i;
            rig.samples[c * kStride + i] = static_cast<float>(Tone(20000.0, kF1, t) + Tone(1500.0, kF0, t) +
                                                              Tone(1000.0 + 500 * c, kF2, t));
        }
}

// Block k of FillBalance through both rigs: true when the two come out byte
// for byte alike.
bool SameBalanceBlock(Rig& a, Rig& b, int k) {
    FillBalance(a, k, kN);
    FillBalance(b, k, kN);
    a.Run();
    b.Run();
    return std::memcmp(a.samples.data(), b.samples.data(), sizeof(float) * 2 * kStride) == 0;
}

// With a zero slope every chunk's factor is 1.0 and the chunked band loop
// gives the same output, bit for bit, as one call over the block.
TEST(MultibandPaths, BalanceWithUnitFactorsEqualsThePlainLoop) {
    Rig plain(2), chunked(2);
    chunked.s().compress2_spectral_balance_on = 1;
    for (int k = 0; k < 8; k++) {
        ASSERT_TRUE(SameBalanceBlock(plain, chunked, k)) << k;
        ASSERT_EQ(inside(chunked.mb).balanceChunkCount, kN / 64);
        for (int b = 0; b < 3; b++)
            for (int j = 0; j < kN / 64; j++) ASSERT_EQ(inside(chunked.mb).balanceFactor[b][0][j], 1.0f);
    }
}

// With the band gains on the stream the expansion path reads each band's gain
// rows at the save point only, so the gain computers stop just past it (and
// past what the gains' smoothing and look-ahead read there); the chunked
// loop of the spectral balance (unit factors) runs them over the whole block.
// Both must give the same blocks, byte for byte, over blocks that overlap by
// half; with the silence values on (the block's lowest gain is read) the
// computers run over the whole block.
TEST(MultibandPaths, StreamGainsStopTheGainComputersWhereNothingReadsOn) {
    struct Case {
        const char* what;
        float lowpass;    // Hz: the gains' smoothing (0: none)
        float lookahead;  // ms
        float silence;    // the silence values' threshold (0.016 and below: off)
        bool stops;
    };
    const Case cases[] = {
        {"no shaping", 0.0f, 0.0f, 0.0f, true},
        {"smoothing", 400.0f, 0.0f, 0.0f, true},
        {"look-ahead", 0.0f, 3.0f, 0.0f, true},
        {"smoothing and look-ahead", 200.0f, 5.0f, 0.0f, true},
        {"look-ahead past the block", 0.0f, 20.0f, 0.0f, true},
        {"silence values on", 0.0f, 0.0f, 0.5f, false},
    };
    for (const Case& cs : cases) {
        Rig plain(2), chunked(2);
        for (Rig* r : {&plain, &chunked}) {
            MultibandSettings& s = r->s();
            s.couplingOff = 1;
            for (int b = 0; b < 3; b++) {
                s.expansionFloor[b] = -6.0f;
                s.expansionLimit[b] = 6.0f;
                s.expansionThreshold[b] = cs.silence;
                s.bandGainSettings[b]->lowpass_filter_start = cs.lowpass;
                s.bandGainSettings[b]->lookahead = cs.lookahead;
            }
            inside(r->mb).streamGains = 1;
            r->block.overlap = kN / 2;
            r->block.hop = kN / 2;
        }
        chunked.s().compress2_spectral_balance_on = 1;
        for (int k = 0; k < 8; k++) ASSERT_TRUE(SameBalanceBlock(plain, chunked, k)) << cs.what << ", block " << k;
        EXPECT_EQ(inside(inside(plain.mb).gainEngine[0]).gain_rows_read, cs.stops ? kN / 2 + 1 : INT32_MAX) << cs.what;
        EXPECT_EQ(inside(inside(chunked.mb).gainEngine[0]).gain_rows_read, INT32_MAX) << cs.what;
        EXPECT_TRUE(AllFinite(plain.samples, kN)) << cs.what;
    }
}

// Each chunk's factor follows the band's gain against the bands' average
// (computed here in double from the gains the bands had), the loud band
// gets a factor above 1 and the factors change the band's gains.
TEST(MultibandPaths, BalanceFactorsReachTheBands) {
    struct Case {
        const char* name;
        float threshold, slope, power;
        uint8_t smooth;
    } cases[] = {{"linear", 0.0f, 1.0f, 1.0f, 0}, {"power", 0.2f, 0.5f, 2.0f, 0}, {"smooth start", 2.0f, 1.0f, 1.0f, 1}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Rig rig(2), ref(2);
        for (Rig* r : {&rig, &ref}) {
            r->s().compress2_spectral_balance_on = 1;
            r->s().compress2_spectral_balance_smoothstart = cs.smooth;
            for (int b = 0; b < 3; b++) r->s().spectral_balance_threshold[b] = cs.threshold;
        }
        for (int b = 0; b < 3; b++) {
            rig.s().spectral_balance_slope[b] = cs.slope;
            rig.s().spectral_balance_power[b] = cs.power;
        }
        bool above = false, differs = false;
        for (int k = 0; k < 8; k++) {
            FillBalance(rig, k, kN);
            FillBalance(ref, k, kN);
            rig.Run();
            ref.Run();
            for (int c = 0; c < 2; c++)
                for (int j = 0; j < inside(rig.mb).balanceChunkCount; j++) {
                    double sum = 0;
                    for (int b = 0; b < 3; b++) sum += inside(rig.mb).balanceGain[b][c][j];
                    const double avg = sum / 3;
                    for (int b = 0; b < 3; b++) {
                        const double g = inside(rig.mb).balanceGain[b][c][j];
                        const double q = std::max(avg / std::max(g, 1e-7), 1.0);
                        const double t = cs.threshold, T = t + 1;
                        double u;
                        if (q <= T && q > 1 && cs.smooth)
                            u = std::pow(q / T, T);
                        else if (q <= 1)
                            u = 0;
                        else
                            u = std::max(1 - t + q, 1.0) - 1;
                        const double want = std::pow(u * cs.slope + 1, cs.power);
                        ASSERT_NEAR(inside(rig.mb).balanceFactor[b][c][j], want, 1e-4 * want) << b << " " << c << " " << j;
                        if (b == 1 && want > 1.001) above = true;
                    }
                }
            for (int i = 0; i < kN; i++) differs = differs || rig.samples[i] != ref.samples[i];
        }
        EXPECT_TRUE(above);
        EXPECT_TRUE(differs);
    }
}

// A block shorter than 64 samples is one chunk.
TEST(MultibandPaths, ShortBlockIsOneBalanceChunk) {
    Rig rig(2);
    rig.s().compress2_spectral_balance_on = 1;
    rig.block.length = 32;
    rig.block.log2_size = 5;
    rig.block.hop = 32;
    FillBalance(rig, 0, 32);
    rig.Run();
    EXPECT_EQ(inside(rig.mb).balanceChunkCount, 1);
    ASSERT_TRUE(AllFinite(rig.samples, 32));
}

// ---------------------------------------------------------------- threads and robustness

void Configure(Rig& r, int variant) {
    if (variant == 1) r.s().compress2_spectral_balance_on = 1, r.s().spectral_balance_slope[1] = 1.0f;
    if (variant == 2) r.s().gate_threshold_hard = 50.0f, r.s().gate = 3000.0f;
}

// Channel thread against inline, bit for bit, with the gate side chain and
// the spectral balance on.
// Also with both channels' band work on the processing thread (one job a
// block, the split's), asked for or because the chain keeps channel 1's
// shares there.
TEST(MultibandPaths, ThreadedEqualsInlineWithGateAndBalance) {
    for (int variant : {1, 2})
    for (uint8_t pair : {0, 1})
    for (bool on_poster : {false, true}) {
        Rig a(2), b(2);
        Configure(a, variant);
        Configure(b, variant);
        inside(b.mb).pairChannelBandWork = pair;
        ThreadJobs jobs;
        jobs.on_poster = on_poster;
        for (int k = 0; k < 8; k++) {
            FillBalance(a, k, kN);
            b.samples = a.samples;
            a.Run(nullptr);
            b.Run(&jobs);
            ASSERT_EQ(0, std::memcmp(a.samples.data(), b.samples.data(), sizeof(float) * 2 * kStride))
                << "variant " << variant << " pair " << int(pair) << " on poster " << on_poster << " block " << k;
        }
        EXPECT_EQ(static_cast<int>(jobs.codes.size()), pair || on_poster ? 8 : 16);
    }
}

// Silence, full-scale square and DC through every new path stay finite, at
// 32 and 192 kHz, and no block allocates.
TEST(MultibandPaths, FiniteOutputAndNoAllocationOnEveryPath) {
    for (double fs : {32000.0, 192000.0}) {
        for (int variant : {0, 1, 2, 3}) {
            Rig rig(variant == 3 ? 3 : 2);
            rig.block.rate = static_cast<float>(fs);
            Configure(rig, variant);
            if (variant == 3)
                for (int b = 0; b < 3; b++) rig.s().bandGainSettings[b]->mid_side = 1;
            ThreadJobs jobs;
            rig.Run(&jobs);  // designs the tables
            const int64_t before = kvtest::allocation_count();
            for (int kind = 0; kind < 3; kind++)
                for (int k = 0; k < 3; k++) {
                    for (int c = 0; c < 2; c++)
                        for (int i = 0; i < kN; i++) {
                            float v = 0.0f;
                            if (kind == 1) v = ((k * kN + i) / 37) % 2 ? 32767.0f : -32768.0f;
                            if (kind == 2) v = 32767.0f - 1000.0f * c;
                            rig.samples[c * kStride + i] = v;
                        }
                    rig.Run(k % 2 ? &jobs : nullptr);
                    ASSERT_TRUE(AllFinite(rig.samples, kN)) << fs << " variant " << variant << " kind " << kind;
                }
#if KV_COUNT_ALLOCATIONS
            EXPECT_EQ(kvtest::allocation_count(), before) << fs << " variant " << variant;
#else
            (void)before;
#endif
        }
    }
}

}  // namespace

}  // namespace multiband_process_paths_test
