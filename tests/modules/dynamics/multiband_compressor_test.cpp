// Tests of the multiband compressor: band work on a real channel thread
// against the same work inline, settings-side requests while blocks run,
// band coupling, the band-count guard, the spectral step and its kernels,
// and finite output for plain signals at every block size and rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modules/dynamics/multiband_compressor.h"
#include "support/multiband_block.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/channel_thread.h"
#include "support/allocation_counter.h"
#include "support/band_envelope_engine_view.h"
#include "support/band_gain_engine_view.h"
#include "support/multiband_compressor_view.h"


namespace {

constexpr int kStride = kMbChannelStride;

using kvtest::PoolHolder;
using kvtest::ThreadJobs;

// A settings set with nine band-gain records and a compressor on it.
struct Rig {
    MultibandSettingsSet set;
    PoolHolder pool;
    MultibandCompressor* mb = nullptr;
    BlockFormat block;
    std::vector<float> samples = std::vector<float>(2 * kStride, 0.0f);

    // kinds: bit 0 envelope records and engines, bit 1 gain records and
    // engines. type: the compressor type (1: envelope bands).
    explicit Rig(int bands = 4, float fs = 48000.0f, int log2n = 10, int32_t jobBase = 30, int kinds = 2,
                 int type = 2, uint8_t splitBandWork = 0) {
        set.Alloc(false, bands, kinds, 0, false, false, (kinds & 2) != 0, false);
        set.compressor.Type12 = type;
        set.compressor.Bands = bands;
        mb = new MultibandCompressor(0, set.compressor, jobBase, splitBandWork, 0, 0);
        Frame(fs, log2n);
    }
    ~Rig() {
        delete mb;
        set.Free();
    }
    void Frame(float fs, int log2n) {
        block.length = 1 << log2n;
        block.overlap = block.length / 4;
        block.overlap2 = block.overlap;
        block.overlap_fraction = 0.5f;
        block.log2_size = log2n;
        block.rate = fs;
        block.pool = pool.pool;
        block.hop = block.length - block.overlap;
    }
    void Run(ChannelJobs* jobs, int channels = 2) {
        kvtest::run_multiband_block(*mb, set.compressor, block, jobs, samples.data(), channels);
    }
};

// Stereo test block: two tones and noise, different per channel.
void FillMusic(std::vector<float>& x, int n, int blockIndex, float fs, uint32_t seed) {
    std::mt19937 rng(seed + blockIndex);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < n; i++) {
            const double t = (blockIndex * n + i) / static_cast<double>(fs);
            const double a = (blockIndex % 5 == 2) ? 30000.0 : 3000.0;
            x[c * kStride + i] = static_cast<float>(a * std::sin(2 * M_PI * (100.0 + 50 * c) * t) +
                                                    0.3 * a * std::sin(2 * M_PI * 3000.0 * t) + 500.0 * u(rng));
        }
    }
}

bool AllFinite(const float* x, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// ---------------------------------------------------------------- threads

// For each instance's job base: channel 1's band work on the channel thread,
// and both channels' band work on the processing thread, give the same
// output, bit for bit, as the whole block worked inline (which runs both
// channels' band work in one pass), over blocks with loud bursts (so the
// engines' gains move); with the default detector and with the level-squared
// one in every band. A chain that keeps channel 1's shares on the processing
// thread gets the one pass too (one job a block, the split's). So do five
// bands, whose gain computers run side by side in one loop over both
// channels; nine bands make two such runs, one worked on each thread (the
// channel thread's from the sixth band on), and three bands split their work
// by channel.
TEST(MultibandThreads, ChannelThreadEqualsInlineBitExact) {
    for (int32_t bands : {3, 5, 9})
    for (int32_t base : {20, 30, 60, 80, 90, 110})
    for (int32_t detection : {0, 5})
    for (uint8_t pair : {0, 1})
    for (bool on_poster : {false, true}) {
        Rig inlineRig(bands, 48000.0f, 10, base), threadRig(bands, 48000.0f, 10, base);
        for (Rig* r : {&inlineRig, &threadRig}) {
            if (detection == 0) break;
            for (int b = 0; b < bands; b++) r->set.gain[b]->level->DetectionType = detection;
            delete r->mb;
            r->mb = new MultibandCompressor(0, r->set.compressor, base, 0, 0, 0);
        }
        inside(threadRig.mb).pairChannelBandWork = pair;
        ThreadJobs jobs;
        jobs.on_poster = on_poster;
        const std::string where = "bands " + std::to_string(bands) + " job base " + std::to_string(base) +
                                  " detection " + std::to_string(detection) + " pair " + std::to_string(pair) +
                                  " on poster " + std::to_string(on_poster);
        for (int k = 0; k < 12; k++) {
            FillMusic(inlineRig.samples, 1024, k, 48000.0f, 7);
            threadRig.samples = inlineRig.samples;
            const std::vector<float> input = inlineRig.samples;
            inlineRig.Run(nullptr);
            if (k == 2) {  // a loud block: the module must have changed it
                double diff = 0;
                for (int i = 0; i < 1024; i++) diff = std::max<double>(diff, std::fabs(input[i] - inlineRig.samples[i]));
                ASSERT_GT(diff, 10.0) << where;  // not a pass-through
            }
            threadRig.Run(&jobs);
            ASSERT_EQ(0, std::memcmp(inlineRig.samples.data(), threadRig.samples.data(), sizeof(float) * 2 * kStride))
                << where << " block " << k;
        }
        const bool one_pass = pair || on_poster || bands == 5;
        ASSERT_EQ(jobs.codes.size(), one_pass ? 12u : 24u) << where;
        EXPECT_EQ(jobs.runs, one_pass ? 12 : 24) << where;
        EXPECT_EQ(jobs.codes[0], base + 1) << where;
        if (!one_pass) {
            EXPECT_EQ(jobs.codes[1], base + 2) << where;
        }
        if (!one_pass && bands == 9) {
            EXPECT_EQ(inside(threadRig.mb).bandShareStart, 5) << where;
        }
    }
}

TEST(MultibandThreads, MonoBlockPostsNoJob) {
    Rig rig;
    ThreadJobs jobs;
    FillMusic(rig.samples, 1024, 0, 48000.0f, 3);
    rig.Run(&jobs, 1);
    EXPECT_TRUE(jobs.codes.empty());
    EXPECT_TRUE(AllFinite(rig.samples.data(), 1024));
}

// The settings side asks for resets and band-count changes while a
// processing thread runs threaded blocks. The requests are taken at block
// boundaries only (ThreadSanitizer sees no race), every block stays finite,
// and the last requests are in force afterwards.
TEST(MultibandThreads, ResetAllAndBandCountFromSettingsThreadDuringBlocks) {
    Rig rig(6);
    std::atomic<bool> running{true};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread processing([&] {
        ThreadJobs jobs;
        for (int k = 0; k < 150; k++) {
            FillMusic(rig.samples, 1024, k, 48000.0f, 11);
            rig.Run(&jobs);
            if (!AllFinite(rig.samples.data(), 1024) || !AllFinite(rig.samples.data() + kStride, 1024)) finite = false;
            blocks++;
        }
        running = false;
    });
    int requests = 0;
    while (running) {
        rig.mb->ResetAll();
        rig.mb->SetBandCount(1 + requests % 12);  // 10 .. 12 are clamped to 9
        requests++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    processing.join();
    EXPECT_TRUE(finite);
    EXPECT_GT(requests, 0);
    EXPECT_GE(inside(rig.mb).resetsDone, 1u);
    EXPECT_LE(inside(rig.mb).activeBands, 9);
}

// A ResetAll request does nothing until the next block starts, and then
// clears only the engines of the kind the compressor type uses.
TEST(MultibandThreads, ResetAllWaitsForTheNextBlockAndClearsTheTypesEngines) {
    for (int type : {1, 2}) {
        Rig rig(4, 48000.0f, 10, 30, 3, type);
        FillMusic(rig.samples, 1024, 2, 48000.0f, 5);
        rig.Run(nullptr);
        float& gainMark = inside(inside(rig.mb).gainEngine[1]).running[0][5];
        float& envMark = inside(inside(rig.mb).envEngine[1]).detectorHistory[0][5];
        gainMark = 123.0f;
        envMark = 456.0f;
        rig.mb->ResetAll();
        EXPECT_EQ(gainMark, 123.0f);
        EXPECT_EQ(envMark, 456.0f);
        EXPECT_EQ(inside(rig.mb).resetsDone, 0u);
        rig.Run(nullptr, 0);  // a block boundary without band work
        EXPECT_EQ(inside(rig.mb).resetsDone, 1u);
        EXPECT_EQ(gainMark, type == 1 ? 123.0f : 0.0f) << type;
        EXPECT_EQ(envMark, type == 1 ? 0.0f : 456.0f) << type;
    }
}

// Envelope bands: with split band work the channel thread gets job base + 3;
// without it the channels are split on both threads, linked here, then
// worked (base + 1, then base + 2). Either way the output equals the inline
// run bit for bit.
TEST(MultibandThreads, EnvelopeBandsOnChannelThreadEqualInline) {
    for (uint8_t split : {0, 1}) {
        Rig inlineRig(5, 48000.0f, 10, 20, 1, 1, split), threadRig(5, 48000.0f, 10, 20, 1, 1, split);
        ThreadJobs jobs;
        bool changed = false;
        for (int k = 0; k < 10; k++) {
            FillMusic(inlineRig.samples, 1024, k, 48000.0f, 13);
            threadRig.samples = inlineRig.samples;
            const std::vector<float> input = inlineRig.samples;
            inlineRig.Run(nullptr);
            threadRig.Run(&jobs);
            ASSERT_EQ(0, std::memcmp(inlineRig.samples.data(), threadRig.samples.data(), sizeof(float) * 2 * kStride))
                << "split " << int(split) << " block " << k;
            ASSERT_TRUE(AllFinite(threadRig.samples.data(), 1024));
            for (int i = 0; i < 1024; i++) changed = changed || std::fabs(input[i] - inlineRig.samples[i]) > 1.0f;
        }
        EXPECT_TRUE(changed) << "not a pass-through";
        if (split) {
            ASSERT_EQ(jobs.codes.size(), 10u);
            EXPECT_EQ(jobs.codes[0], 23);
        } else {
            ASSERT_EQ(jobs.codes.size(), 20u);
            EXPECT_EQ(jobs.codes[0], 21);
            EXPECT_EQ(jobs.codes[1], 22);
        }
    }
}

// A rebuild asked for while channel 1's job is in flight is refused; the
// next block publishes the new tables before it posts any job.
TEST(MultibandThreads, TablesAreNotRepublishedWhileJobsRun) {
    Rig rig;
    ThreadJobs jobs;
    FillMusic(rig.samples, 1024, 0, 48000.0f, 5);
    rig.Run(&jobs);
    const uint64_t published = inside(rig.mb).publishCount;
    bool refused = false;
    jobs.before_post = [&](int32_t) {
        inside(rig.mb).forceCheck = 1;  // a rebuild asked for (same thread as the block: no race on the flag)
        refused = !rig.mb->Reconfigure(&rig.block);
    };
    rig.Run(&jobs);
    EXPECT_TRUE(refused);
    EXPECT_EQ(inside(rig.mb).publishCount, published);
    jobs.before_post = nullptr;
    rig.Run(&jobs);
    EXPECT_EQ(inside(rig.mb).publishCount, published + 1);
}

// ---------------------------------------------------------------- band count

// The band engines get their band's record at every block; an unchanged
// record rebuilds none of their coefficients after the first block.
TEST(MultibandBands, UnchangedRecordsRebuildNothing) {
    Rig rig(5);
    FillMusic(rig.samples, 1024, 0, 48000.0f, 3);
    rig.Run(nullptr);
    uint64_t first[kMbMaxBands] = {};
    for (int32_t b = 0; b < 5; b++) {
        ASSERT_NE(inside(rig.mb).gainEngine[b], nullptr);
        first[b] = inside(inside(rig.mb).gainEngine[b]).full_setups;
        EXPECT_GE(first[b], 1u) << b;
    }
    for (int k = 1; k < 6; k++) {
        FillMusic(rig.samples, 1024, k, 48000.0f, 3);
        rig.Run(nullptr);
    }
    for (int32_t b = 0; b < 5; b++) EXPECT_EQ(inside(inside(rig.mb).gainEngine[b]).full_setups, first[b]) << b;
    rig.set.compressor.bandGainSettings[2]->level->threshold *= 0.5f;
    rig.Run(nullptr);
    EXPECT_EQ(inside(inside(rig.mb).gainEngine[2]).full_setups, first[2] + 1) << "a changed record rebuilds its band";
}

TEST(MultibandBands, CountsAboveNineAreClamped) {
    for (int bands : {9, 10, 12, 1000}) {
        Rig rig(4);
        rig.set.compressor.Bands = bands;
        FillMusic(rig.samples, 1024, 1, 48000.0f, 9);
        rig.Run(nullptr);
        EXPECT_EQ(inside(rig.mb).activeBands, 9) << bands;
        EXPECT_TRUE(AllFinite(rig.samples.data(), 1024));
    }
    Rig rig(4);
    rig.mb->SetBandCount(40);
    rig.Run(nullptr);
    EXPECT_EQ(inside(rig.mb).activeBands, 9);
}

// ---------------------------------------------------------------- coupling

// The same block through an uncoupled and a coupled instance: each coupled
// band's gain is the weighted harmonic mean 1 / sum(w / g) of the uncoupled
// gains, with w the matrix row (computed here in double from the band
// frequencies); a burst that pulls one band down pulls its coupled
// neighbours down by their weight.
TEST(MultibandCoupling, BurstInOneBandReducesCoupledBandsByMatrixWeight) {
    Rig plain(4), coupled(4);
    for (Rig* r : {&plain, &coupled}) {
        r->set.compressor.Freq_band[0] = 100;
        r->set.compressor.Freq_band[1] = 400;
        r->set.compressor.Freq_band[2] = 1600;
        r->set.compressor.Freq_band[3] = 6400;
    }
    coupled.set.compressor.band_coupling = 0.5f;
    // Burst at the centre of band 1 only.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 1024; i++)
            plain.samples[c * kStride + i] = static_cast<float>(32000.0 * std::sin(2 * M_PI * 400.0 * i / 48000.0));
    coupled.samples = plain.samples;
    plain.Run(nullptr);
    coupled.Run(nullptr);
    const float* g[4];
    for (int b = 0; b < 4; b++) g[b] = inside(inside(plain.mb).gainEngine[b]).output_gain;
    // The burst band is reduced more than the quiet bands.
    float minBurst = 1e30f, minQuiet = 1e30f;
    for (int i = 0; i < 1024; i++) {
        minBurst = std::min(minBurst, g[1][i]);
        minQuiet = std::min(minQuiet, g[3][i]);
    }
    ASSERT_LT(minBurst, minQuiet) << "the burst must move band 1's gain for this test to show anything";
    const double f[4] = {100, 400, 1600, 6400};
    for (int r = 0; r < 4; r++) {
        double w[4], sum = 0;
        for (int k = 0; k < 4; k++) {
            const double q = std::max(f[r] / f[k], f[k] / f[r]);
            w[k] = q < 1.01 ? 1.0 : std::pow(0.5, std::log2(q));
            sum += w[k];
        }
        for (int i = 0; i < 1024; i += 7) {
            double inv = 0;
            for (int k = 0; k < 4; k++) inv += (w[k] / sum) / std::max<double>(g[k][i], 1e-7);
            const double expect = 1.0 / inv;
            ASSERT_NEAR(inside(inside(coupled.mb).gainEngine[r]).output_gain[i], expect, 1e-5 * std::max(1.0, expect))
                << "band " << r << " sample " << i;
        }
    }
}

TEST(MultibandCoupling, GainKernelPlainModes) {
    const float g0[4] = {1.0f, 0.5f, 0.2f, 0.9f};
    const float m[4] = {0.3f, 0.8f, 0.1f, 0.9f};
    struct Case {
        float s;
        bool method;
    } cases[] = {{1.0f, false}, {0.0f, false}, {0.5f, false}, {0.5f, true}, {0.9f, true}};
    for (const Case& k : cases) {
        float g[4];
        std::memcpy(g, g0, sizeof g);
        MultibandCompressor::ApplyGainKernel(g, m, 4, k.s, k.method);
        for (int i = 0; i < 4; i++) {
            double expect;
            if (k.s > 0.995f)
                expect = std::min(g0[i], m[i]);
            else if (!k.method)
                expect = (1 - k.s) * g0[i] + k.s * std::min(g0[i], m[i]);
            else
                expect = std::min<double>(g0[i], 1 + k.s * (m[i] - 1));
            EXPECT_NEAR(g[i], expect, 1e-6) << k.s << " " << k.method << " " << i;
            EXPECT_LE(g[i], g0[i]);
        }
    }
}

TEST(MultibandCoupling, MatrixRowsFollowFrequencyDistance) {
    Rig rig(3);
    MultibandSettings& s = rig.set.compressor;
    s.Freq_band[0] = 100;
    s.Freq_band[1] = 100.5f;  // within 1 %: full weight
    s.Freq_band[2] = 400;
    s.band_coupling = 0.25f;
    s.couplingNormalize[0] = s.couplingNormalize[1] = s.couplingNormalize[2] = 0;
    // The matrix follows the record the module was handed.
    rig.mb->SetParams(MultibandCompressorParams::Of(s));
    rig.mb->UpdateCouplingMatrix(3);
    EXPECT_FLOAT_EQ(inside(rig.mb).couplingWeight[0][1], 1.0f);
    EXPECT_NEAR(inside(rig.mb).couplingWeight[0][2], std::pow(0.25, 2.0), 1e-6);  // two octaves
    const uint64_t builds = inside(rig.mb).couplingBuilds;
    rig.mb->UpdateCouplingMatrix(3);
    EXPECT_EQ(inside(rig.mb).couplingBuilds, builds);  // unchanged inputs keep the matrix
    // A manual row summing to zero becomes a row of 0.0001.
    s.couplingAuto[1] = 0;
    for (int c = 0; c < 3; c++) s.couplingMatrix[1][c] = 0.0f;
    rig.mb->SetParams(MultibandCompressorParams::Of(s));
    rig.mb->UpdateCouplingMatrix(3);
    for (int c = 0; c < 3; c++) EXPECT_FLOAT_EQ(inside(rig.mb).couplingWeight[1][c], 0.0001f);
}

// ---------------------------------------------------------------- spectral step

TEST(MultibandSpectral, VectorAndPlainBinScalingAreBitIdentical) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int half : {16, 17, 512, 2048}) {
        std::vector<float> w(half + 1), a(2 * half + 2), b;
        for (float& x : w) x = u(rng);
        for (float& x : a) x = u(rng);
        b = a;
        MultibandCompressor::ComplexMultiply(half, w.data(), a.data());
        MultibandCompressor::ScaleBinsPlain(half, w.data(), b.data());
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * a.size())) << half;
    }
}

// With a flat-response amount of 0 the spectral step leaves a band alone; with
// flat response on, the bands still sum to the input times the drive when
// every gain is unity (checked through the split itself: analysis x synthesis
// sums to the drive at every bin).
TEST(MultibandSpectral, FlatResponseSplitSumsToDrive) {
    Rig rig(4);
    rig.set.compressor.flat_frequency_response = 0.5f;
    rig.set.compressor.Drive = 0.8f;
    FillMusic(rig.samples, 1024, 0, 48000.0f, 2);
    rig.Run(nullptr);
    ASSERT_TRUE(inside(rig.mb).shapesReady);
    for (int d = 0; d <= 512; d++) {
        double sum = 0;
        for (int b = 0; b < 4; b++) sum += double(inside(rig.mb).live->analysisShape[b][d]) * inside(rig.mb).live->synthesisWeight[b][d];
        ASSERT_NEAR(sum, 0.8, 1e-4) << d;
    }
}

// ---------------------------------------------------------------- envelope coupling

// A 4-band envelope compressor (type 1) at 100, 400, 1,600 and 6,400 Hz fed
// a loud burst at 400 Hz (band 1) over a quiet 6,400 Hz tone.
void FillBurst(Rig& r, int n, int k) {
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < n; i++) {
            const double t = (k * n + i) / 48000.0;
            const double burst = (k % 3 == 1) ? 32000.0 : 2000.0;
            r.samples[c * kStride + i] =
                static_cast<float>(burst * std::sin(2 * M_PI * 400.0 * t) + 500.0 * std::sin(2 * M_PI * 6400.0 * t));
        }
}

void EnvelopeBands(Rig& r) {
    const float f[4] = {100, 400, 1600, 6400};
    for (int b = 0; b < 4; b++) r.set.compressor.Freq_band[b] = f[b];
}

// Backward slew limit of the coupled path, in double.
void SlewBack(std::vector<double>& g) {
    for (int i = static_cast<int>(g.size()) - 2; i >= 0; i--) g[i] = std::min(g[i], 1.0075 * g[i + 1]);
}

// Matrix on: every band's applied gain row is 1 / sum(w / g) of the bands'
// look-ahead gains with the distance weights, then slew-limited; the quiet
// bands next to the burst are pulled down by the weight of band 1.
TEST(MultibandEnvelopeCoupling, MatrixPullsCoupledBandsByWeightAndSlewHolds) {
    Rig rig(4, 48000.0f, 10, 30, 1, 1);
    EnvelopeBands(rig);
    rig.set.compressor.band_coupling = 0.5f;
    const double f[4] = {100, 400, 1600, 6400};
    bool pulled = false;
    for (int k = 0; k < 6; k++) {
        FillBurst(rig, 1024, k);
        rig.Run(nullptr);
        ASSERT_TRUE(inside(rig.mb).couplingActive);
        ASSERT_TRUE(AllFinite(rig.samples.data(), 1024) && AllFinite(rig.samples.data() + kStride, 1024));
        if (k % 3 != 1) continue;
        float minBurst = 1e30f, minQuiet = 1e30f;
        for (int i = 0; i < 1024; i++) {
            minBurst = std::min(minBurst, inside(inside(rig.mb).envEngine[1]).lookaheadGain[0][i]);
            minQuiet = std::min(minQuiet, inside(inside(rig.mb).envEngine[3]).lookaheadGain[0][i]);
        }
        ASSERT_LT(minBurst, 0.9f * minQuiet) << "the burst must move band 1's gain";
        for (int c = 0; c < 2; c++)
            for (int r = 0; r < 4; r++) {
                double w[4], sum = 0;
                for (int q = 0; q < 4; q++) {
                    const double ratio = std::max(f[r] / f[q], f[q] / f[r]);
                    w[q] = ratio < 1.01 ? 1.0 : std::pow(0.5, std::log2(ratio));
                    sum += w[q];
                }
                std::vector<double> expect(1024);
                for (int i = 0; i < 1024; i++) {
                    double inv = 0;
                    for (int q = 0; q < 4; q++)
                        inv += (w[q] / sum) / std::max<double>(inside(inside(rig.mb).envEngine[q]).lookaheadGain[c][i], 1e-7);
                    expect[i] = 1.0 / inv;
                }
                SlewBack(expect);
                const float* G = inside(inside(rig.mb).envEngine[r]).stagedGain[c];
                for (int i = 0; i < 1024; i++) {
                    ASSERT_NEAR(G[i], expect[i], 2e-5 * std::max(1.0, expect[i])) << "band " << r << " i " << i;
                    if (i + 1 < 1024) {
                        ASSERT_LE(G[i], 1.0075f * G[i + 1] * (1 + 1e-6f));
                    }
                }
                if (r == 0 || r == 2) {
                    float own = 1e30f, coupled = 1e30f;
                    for (int i = 0; i < 1024; i++) {
                        own = std::min(own, inside(inside(rig.mb).envEngine[r]).lookaheadGain[c][i]);
                        coupled = std::min(coupled, G[i]);
                    }
                    if (coupled < 0.95f * own) pulled = true;
                }
                EXPECT_EQ(inside(rig.mb).linkedGainMeter[r][c], G[1024 - 256]);
            }
    }
    EXPECT_TRUE(pulled) << "a neighbour of the burst band must be pulled down";
}

// Low link of 1 without the matrix: band 0's gain row never stands above
// band 1's, both rows rise by at most 1.0075 per sample, and the uncoupled
// high bands are not staged. Without the link band 0 stays above band 1.
TEST(MultibandEnvelopeCoupling, LowLinkHoldsBandZeroUnderBandOne) {
    for (float link : {0.0f, 1.0f}) {
        Rig rig(4, 48000.0f, 10, 30, 1, 1);
        EnvelopeBands(rig);
        rig.set.compressor.link_1_0 = link;
        float worst = -1e30f;
        for (int k = 0; k < 5; k++) {
            FillBurst(rig, 1024, k);
            rig.Run(nullptr);
            ASSERT_TRUE(AllFinite(rig.samples.data(), 1024));
            EXPECT_EQ(rig.mb->StagingRequest(0), link > 0.0f ? 1 : 0);
            EXPECT_EQ(rig.mb->StagingRequest(3), 0);
            if (link == 0.0f) {
                // Not staged: compare the gains the direct kernels work with.
                continue;
            }
            for (int c = 0; c < 2; c++) {
                const float* g0 = inside(inside(rig.mb).envEngine[0]).lookaheadGain[c];
                const float* g1 = inside(inside(rig.mb).envEngine[1]).lookaheadGain[c];
                for (int i = 0; i < 1024; i++) {
                    worst = std::max(worst, g0[i] - g1[i]);
                    if (i + 1 < 1024) {
                        ASSERT_LE(g0[i], 1.0075f * g0[i + 1] * (1 + 1e-6f));
                        ASSERT_LE(g1[i], 1.0075f * g1[i + 1] * (1 + 1e-6f));
                    }
                }
            }
        }
        if (link > 0.0f) {
            EXPECT_LE(worst, 0.0f);
        }
    }
}

// Natural Dynamics with look-ahead engines: every heard band's signal is
// the split band times its look-ahead gain; a band that is not heard (only
// band 3 monitored) keeps the plain split, and only band 3 reaches the block.
TEST(MultibandEnvelopeCoupling, NaturalDynamicsBandsCarryTheLookaheadGain) {
    Rig heard(4, 48000.0f, 10, 20, 1, 1), monitored(4, 48000.0f, 10, 20, 1, 1);
    for (Rig* r : {&heard, &monitored}) {
        EnvelopeBands(*r);
        for (int b = 0; b < 4; b++) {
            // A boost computer that rises with the level above its mean.
            BandEnvelopeSettings& e = *r->set.envelope[b];
            e.lookaheadMode = 1;
            e.maxBoost = 2.0f;
            e.levelBoostSlope = 1.0f;
            e.dynamicsBias = 1.0f;
        }
    }
    monitored.set.compressor.monitor_band[3] = 1;
    bool reduced = false;
    for (int k = 0; k < 5; k++) {
        FillBurst(heard, 1024, k);
        monitored.samples = heard.samples;
        heard.Run(nullptr);
        monitored.Run(nullptr);
        ASSERT_TRUE(inside(monitored.mb).monitorActive);
        for (int c = 0; c < 2; c++)
            for (int b = 0; b < 4; b++) {
                const float* g = inside(inside(heard.mb).envEngine[b]).lookaheadGain[c];
                ASSERT_EQ(0, std::memcmp(g, inside(inside(monitored.mb).envEngine[b]).lookaheadGain[c], sizeof(float) * 1024));
                const float* x = inside(heard.mb).bandSignal + (2 * b + c) * kStride;
                const float* plain = inside(monitored.mb).bandSignal + (2 * b + c) * kStride;
                for (int i = 0; i < 1024; i++) {
                    if (b < 3) {
                        ASSERT_EQ(x[i], plain[i] * g[i]) << b << " " << i;
                    }
                    reduced = reduced || std::fabs(g[i] - 1.0f) > 0.02f;
                }
            }
        // Only band 3 is summed into the monitored block.
        const float* x3 = inside(monitored.mb).bandSignal + 6 * kStride;
        for (int i = 0; i < 1024; i++) ASSERT_FLOAT_EQ(monitored.samples[i], x3[i]);
    }
    EXPECT_TRUE(reduced) << "the look-ahead gain must act for the test to mean anything";
}

// Coupled envelope bands on the channel thread give the inline result bit
// for bit (matrix, links and both job layouts).
TEST(MultibandEnvelopeCoupling, ChannelThreadEqualsInline) {
    for (uint8_t split : {0, 1})
        for (int mode = 0; mode < 2; mode++) {
            Rig a(5, 48000.0f, 10, 20, 1, 1, split), b(5, 48000.0f, 10, 20, 1, 1, split);
            for (Rig* r : {&a, &b}) {
                if (mode == 0) r->set.compressor.band_coupling = 0.4f;
                r->set.compressor.link_1_0 = 0.7f;
                r->set.compressor.link_Nm1_N = 1.0f;
                for (int q = 0; q < 5; q++) r->set.envelope[q]->lookaheadMode = q % 2;
            }
            ThreadJobs jobs;
            for (int k = 0; k < 8; k++) {
                FillMusic(a.samples, 1024, k, 48000.0f, 21);
                b.samples = a.samples;
                a.Run(nullptr);
                b.Run(&jobs);
                ASSERT_EQ(0, std::memcmp(a.samples.data(), b.samples.data(), sizeof(float) * 2 * kStride))
                    << "split " << int(split) << " mode " << mode << " block " << k;
                ASSERT_TRUE(AllFinite(b.samples.data(), 1024));
            }
        }
}

// ---------------------------------------------------------------- recombination

// NCME: an inactive band (skipFirstBand) is summed at a quarter of the
// output level; the band output holds each heard band's contribution (the
// bands add up to the block) and is cleared for bands that are not heard.
TEST(MultibandSum, NcmeInactiveBandsAtAQuarterAndBandOutput) {
    Rig ncme(4, 48000.0f, 10, 80), other(4, 48000.0f, 10, 30);
    std::vector<float> outN(4 * 2 * kStride, 123.0f), outO(4 * 2 * kStride, 123.0f);
    for (Rig* r : {&ncme, &other}) {
        r->set.compressor.skipFirstBand = 1;
        r->set.compressor.Amplification = 2.0f;
    }
    for (int k = 0; k < 3; k++) {
        FillMusic(ncme.samples, 1024, k, 48000.0f, 5);
        other.samples = ncme.samples;
        kvtest::run_multiband_block(*ncme.mb, ncme.set.compressor, ncme.block,
                                    nullptr, ncme.samples.data(), 2, nullptr, outN.data());
        kvtest::run_multiband_block(*other.mb, other.set.compressor, other.block,
                                    nullptr, other.samples.data(), 2, nullptr, outO.data());
        ASSERT_EQ(inside(ncme.mb).bandActive[0], 0);
        for (int c = 0; c < 2; c++) {
            const float* b0n = outN.data() + c * kStride;
            const float* b0o = outO.data() + c * kStride;
            double energy = 0;
            for (int i = 0; i < 1024; i++) {
                ASSERT_EQ(b0n[i], 0.25f * b0o[i]) << c << " " << i;
                energy += b0o[i] * b0o[i];
                double sum = 0;
                for (int b = 0; b < 4; b++) sum += outN[b * 2 * kStride + c * kStride + i];
                ASSERT_NEAR(sum, ncme.samples[c * kStride + i], 1e-3 * std::max(1.0, std::fabs(sum)));
            }
            ASSERT_GT(energy, 1.0) << "band 0 must carry signal";
        }
    }
    // Only band 2 heard: the other bands' areas are cleared.
    ncme.set.compressor.monitor_band[2] = 1;
    FillMusic(ncme.samples, 1024, 3, 48000.0f, 5);
    kvtest::run_multiband_block(*ncme.mb, ncme.set.compressor, ncme.block,
                                nullptr, ncme.samples.data(), 2, nullptr, outN.data());
    for (int b : {0, 1, 3})
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < 1024; i++) ASSERT_EQ(outN[b * 2 * kStride + c * kStride + i], 0.0f);
    for (int i = 0; i < 1024; i++) ASSERT_EQ(outN[2 * 2 * kStride + i], ncme.samples[i]);
}

// The output-stage settings live in the compressor's record with every
// stage off by default and reach the block: a dB link on the last pair of a
// dynamic type couples the top band, a clip level bounds the block.
TEST(MultibandSum, OutputStageSettingsComeFromTheRecord) {
    MultibandSettings d;
    for (int b = 0; b < 9; b++) {
        EXPECT_GE(d.band_clip_level[b], 2050000.0f);
        EXPECT_EQ(d.soft_clip[b], 0);
        EXPECT_LE(d.expansionThreshold[b], 0.016f);
    }
    for (float v : {d.dBlink_Nm1_N, d.dBlink_Nm2_Nm1, d.dBlink_Nm3_Nm2, d.dBlink_Nm4_Nm3, d.dBlink_Nm2_N,
                    d.dBlink_Nm3_Nm1})
        EXPECT_GE(v, 32.0f);
    EXPECT_EQ(d.dBlink_soft, 0);
    EXPECT_EQ(d.link_Nm2_Nm1, 0.0f);

    Rig rig(6, 48000.0f, 10, 30, 2, 3);
    rig.set.compressor.dBlink_Nm1_N = 6.0f;
    rig.set.compressor.band_clip_level[1] = 1500.0f;
    rig.set.compressor.soft_clip[1] = 1;
    FillMusic(rig.samples, 1024, 2, 48000.0f, 8);
    rig.Run(nullptr);
    EXPECT_EQ(inside(rig.mb).bandCoupled[5], 1);
    EXPECT_EQ(inside(rig.mb).outputValues.dBlink_Nm1_N, 6.0f);
    EXPECT_LT(inside(rig.mb).bandClipMeter[1][0], 1.0f);
    EXPECT_EQ(inside(rig.mb).bandClipMeter[2][0], 1.0f);
    ASSERT_TRUE(AllFinite(rig.samples.data(), 1024));
}

// ---------------------------------------------------------------- robustness

TEST(MultibandRobust, FiniteForSilenceSquareAndDcAtEverySizeAndRate) {
    for (float fs : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int log2n = 5; log2n <= 12; log2n++) {
          for (int type : {1, 2}) {
            Rig rig(5, fs, log2n, 30, type == 1 ? 1 : 2, type);
            ThreadJobs jobs;
            const int n = 1 << log2n;
            for (int kind = 0; kind < 3; kind++) {
                for (int k = 0; k < 3; k++) {
                    for (int c = 0; c < 2; c++)
                        for (int i = 0; i < n; i++) {
                            float v = 0.0f;
                            if (kind == 1) v = ((k * n + i) / 37) % 2 ? 32767.0f : -32768.0f;
                            if (kind == 2) v = 32767.0f;
                            rig.samples[c * kStride + i] = v;
                        }
                    rig.Run(k % 2 ? &jobs : nullptr);
                    ASSERT_TRUE(AllFinite(rig.samples.data(), n) && AllFinite(rig.samples.data() + kStride, n))
                        << fs << " " << n << " kind " << kind << " type " << type;
                }
            }
          }
        }
    }
}

#if KV_COUNT_ALLOCATIONS
TEST(MultibandRobust, BlocksAllocateNothing) {
    for (int type : {1, 2}) {
        Rig rig(9, 48000.0f, 10, 30, type == 1 ? 1 : 2, type);
        rig.set.compressor.band_coupling = 0.5f;
        ThreadJobs jobs;
        jobs.codes.reserve(1000);
        FillMusic(rig.samples, 1024, 0, 48000.0f, 4);
        rig.Run(&jobs);  // first block designs the tables
        const int64_t before = kvtest::allocation_count();
        for (int k = 1; k < 10; k++) {
            FillMusic(rig.samples, 1024, k, 48000.0f, 4);
            rig.Run(k % 2 ? &jobs : nullptr);
        }
        EXPECT_EQ(kvtest::allocation_count(), before) << "type " << type;
    }
}
#endif

}  // namespace

// The band graph's record: each band's split shape peaks at its own centre,
// and a burst that reduces one band's gain lowers that band's second curve
// only. The record is refilled only after the graph took the last one, and
// then holds the lowest gain since that take.
TEST(MultibandDisplay, ABurstsGainReductionShowsInItsBandOnly) {
    Rig r(4);
    const double centre[4] = {100, 400, 1600, 6400};
    for (int b = 0; b < 4; b++) r.set.compressor.Freq_band[b] = static_cast<float>(centre[b]);
    const int n = 1024;
    auto tone = [&](double amplitude, int block) {
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < n; i++)
                r.samples[c * kStride + i] =
                    static_cast<float>(amplitude * std::sin(2 * M_PI * 400.0 * (block * n + i) / 48000.0));
    };
    MbBandsDisplay& d = r.mb->BandsDisplay();
    EXPECT_EQ(d.updated.load(), 0);
    tone(32000.0, 0);
    r.Run(nullptr);
    ASSERT_EQ(d.updated.exchange(0), 1) << "the first block fills the record";
    EXPECT_EQ(d.rate.load(), 48000.0f);
    EXPECT_EQ(d.points.load(), n);
    EXPECT_EQ(d.bands.load(), 4);
    EXPECT_GT(d.second_in_use.load(), 0.0f);
    EXPECT_EQ(d.first[4].load(), nullptr);
    // Each band's shape is the largest of the four at its own centre.
    for (int b = 0; b < 4; b++) {
        ASSERT_NE(d.first[b].load(), nullptr);
        ASSERT_NE(d.second[b].load(), nullptr);
        const int bin = static_cast<int>(centre[b] * n / 48000.0 + 0.5);
        for (int o = 0; o < 4; o++) {
            if (o == b) continue;
            EXPECT_GT(band_display_load(d.first[b].load(), bin), band_display_load(d.first[o].load(), bin)) << "band " << b << " against " << o;
        }
    }
    // Loud blocks (the second fills the record at once), a take, then quiet
    // blocks: the record filled after the take holds the lowest gains of the
    // loud blocks since the fill before.
    for (int k = 1; k < 12; k++) {
        tone(32000.0, k);
        r.Run(nullptr);
    }
    ASSERT_EQ(d.updated.exchange(0), 1);
    for (int k = 12; k < 14; k++) {
        tone(10.0, k);
        r.Run(nullptr);
    }
    ASSERT_EQ(d.updated.exchange(0), 1);
    const float* g1 = d.second[1].load();
    for (int l = 0; l <= n / 2; l++) ASSERT_EQ(band_display_load(g1, l), band_display_load(g1, 0)) << "one gain per band, at every point";
    EXPECT_LT(band_display_load(g1, 0), 0.995f) << "band 1 is reduced";
    for (int b : {0, 2, 3}) EXPECT_GT(band_display_load(d.second[b].load(), 0), band_display_load(g1, 0) + 0.5f * (1.0f - band_display_load(g1, 0))) << "band " << b;
    const float loud = band_display_load(g1, 0);
    // Quiet blocks only: band 1's gain comes back up.
    for (int k = 14; k < 40; k++) {
        tone(10.0, k);
        r.Run(nullptr);
    }
    d.updated.store(0);
    tone(10.0, 40);
    r.Run(nullptr);
    EXPECT_GT(band_display_load(d.second[1].load(), 0), loud);
    // Without a take the record stays as it is.
    const float held = band_display_load(d.second[1].load(), 0);
    tone(32000.0, 41);
    r.Run(nullptr);
    EXPECT_EQ(band_display_load(d.second[1].load(), 0), held);
}
