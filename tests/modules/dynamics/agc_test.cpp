// Dual-band AGC, its bass/highs boost pass and the bass pre-compressor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/paired_block.h"
#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/dynamics/precomp_bass.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"
#include "support/dualband_agc_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace agc_test {

namespace {

constexpr int32_t kLog2 = 12;
constexpr int32_t kN = 1 << kLog2;
constexpr float kRate = 44100.0f;

bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string& cmd) {
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
    pclose(p);
    return text;
}

// Integrated loudness of a raw stereo float file (+-1 scale) per ffmpeg's ebur128.
double ffmpeg_lufs(const std::string& raw, float rate) {
    const std::string out = run("ffmpeg -hide_banner -nostats -f f32le -ar " +
                                std::to_string(static_cast<int>(rate)) + " -ac 2 -i '" + raw +
                                "' -af ebur128 -f null - 2>&1");
    const size_t summary = out.rfind("Integrated loudness:");
    if (summary == std::string::npos) return NAN;
    const size_t at = out.find("I:", summary);
    if (at == std::string::npos) return NAN;
    return std::atof(out.c_str() + at + 2);
}

std::vector<float> read_raw(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

void write_raw(const std::string& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// Buffers, pool and settings that a processing thread would hand the modules.
// The bass pre-compressor prepared for the blocks of `info`, on `record`
// with what it follows from the AGC settings `agc`.
void prepare_precomp(PreCompBass& pre, const BlockFormat& info, const PreCompBassSettings& record,
                     const DualbandAgcSettings& agc) {
    BlockSpec spec = block_spec_of(info);
    ASSERT_TRUE(pre.PrepareFor(spec, ModuleServices{}));
    PreCompBassParams p;
    p.record = record;
    p.level_reference = agc.level->threshold;
    p.ratio = agc.level->ratio;
    p.coupling = agc.channelSeparation;
    p.db_style_ratio = agc.ratioDbStyle;
    pre.SetParams(p);
}

struct Rig {
    Rig() {
        fft_setups_acquire();
        pool = create_scratch_pool();
        memory = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        work = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        buffers = FftBufferPair{memory, work};
        emphasis.SetDefaults();
        level.SetDefaults();
        level.on = 1;
        level.amplification = 1.0f;
        level.threshold = 3000.0f;
        level.ratio = 1000.0f;
        level.window = 0.0f;
        // The pre-compressor's set-up reads the level record here; the AGC
        // takes its values through Params().
        s.level = &level;
        s.emphasis = &emphasis;
        s.attackSpeed12 = s.decaySpeed12 = s.attackSpeed3 = s.decaySpeed3 = 0.002f;
        s.gatingLevel = 0.0f;
        agc = new DualbandAgc();
        info.length = kN;
        info.overlap = 0;
        info.overlap2 = 0;
        info.overlap_fraction = 0.0f;
        info.log2_size = kLog2;
        info.rate = kRate;
        info.half_overlapped = 0;
        info.pool = pool;
        info.hop = kN;
    }
    ~Rig() {
        delete agc;
        aligned_free(work);
        aligned_free(memory);
        destroy_scratch_pool(pool);
        fft_setups_release();
    }

    // The record the module takes, from the settings the test sets.
    DualbandAgcParams Params() const {
        DualbandAgcParams p;
        p.record = s;
        p.level = {level.amplification, level.threshold, level.ratio, level.window, level.itu1770_head,
                   level.itu1770_bass};
        p.weighting = const_cast<EmphasisSettings*>(&emphasis);
        return p;
    }
    ModuleServices Services() const {
        ModuleServices services;
        services.pool = pool;
        services.fft = &buffers;
        return services;
    }
    // The AGC prepared for the blocks of `info`, with the record as it stands.
    bool Ready() {
        if (!agc->PrepareFor(block_spec_of(info), Services())) return false;
        agc->SetParams(Params());
        return true;
    }
    // The AGC's step and the pre-pass on one block.
    bool Level(const float* in, float* out) { return Ready() && agc->LevelPairs(Services(), in, out); }
    bool Boost(const float* in, float* out) { return Ready() && agc->BoostPairs(Services(), in, out); }

    // Runs a whole interleaved programme through the AGC block by block, the
    // drive applied in front.
    std::vector<float> RunAgc(const std::vector<float>& x) {
        std::vector<float> y(x.size(), 0.0f);
        const size_t frames = x.size() / 2;
        float* in = claim_ss(pool);
        float* out = claim_ss(pool);
        const ModuleServices services = Services();
        for (size_t at = 0; at + kN <= frames; at += kN) {
            std::memcpy(in, &x[2 * at], sizeof(float) * 2 * kN);
            Ready();
            PairedBlock block(in, out, kN, &services);
            agc->Process(block);
            std::memcpy(&y[2 * at], out, sizeof(float) * 2 * kN);
        }
        release_ss(pool, out);
        release_ss(pool, in);
        return y;
    }

    ScratchPool* pool = nullptr;
    float* memory = nullptr;
    float* work = nullptr;
    FftBufferPair buffers{};
    EmphasisSettings emphasis;
    LevelControlSettings level;
    DualbandAgcSettings s;
    DualbandAgc* agc = nullptr;
    BlockFormat info;
};

TEST(DualbandAgcMatrix, MidSideFormKeepsTheMidAndScalesTheWidth) {
    const int32_t n = 64;
    std::vector<float> l(n), r(n), w(2 * n);
    for (int32_t i = 0; i < n; i++) {
        l[i] = 1000.0f * std::sin(0.37f * i);
        r[i] = 800.0f * std::cos(0.11f * i + 1.0f);
    }
    for (float k : {1.0f, 0.5f}) {
        for (int32_t i = 0; i < n; i++) {
            w[2 * i] = l[i];
            w[2 * i + 1] = r[i];
        }
        agc_to_mid_side(w.data(), n);
        agc_from_mid_side(w.data(), n, k);
        for (int32_t i = 0; i < n; i++) {
            EXPECT_NEAR(w[2 * i] + w[2 * i + 1], l[i] + r[i], 1e-3f);
            EXPECT_NEAR(w[2 * i] - w[2 * i + 1], k * (l[i] - r[i]), 1e-3f);
        }
    }
}

TEST(DualbandAgcStartGain, FollowsThresholdAndStartupLevel) {
    struct Case {
        float threshold, startup, factor, expected;
    } cases[] = {
        {3000.0f, 0.1f, 1.0f, 3000.0f * 0.01f / 3276.8f},
        {3000.0f, 1e-6f, 1.0f, 0.01f},            // product below 1/32768: L = 1, capped
        {3000.0f, 1.0f, 0.5f, 3000.0f * 0.01f / 16384.0f},
        {100000.0f, 1.0f, 1.0f, 0.01f},           // never above unity
        {-5.0f, 1.0f, 1.0f, 0.0f},                // never negative
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(DualbandAgc::StartGain(c.threshold, c.startup, c.factor), c.expected, 1e-7f)
            << c.threshold << " " << c.startup << " " << c.factor;
    }
}

TEST(DualbandAgcPreset, SeedsAllEnginesAndResetsBoost) {
    Rig r;
    inside(r.agc).boostGain[0][0] = 3.0f;
    inside(r.agc).boostGain[1][1] = 2.0f;
    r.agc->PresetGain(0.004f);
    for (FftDynamics* e : inside(r.agc).engines) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fastGain[0], 0.004f);
        EXPECT_EQ(e->fastGain[1], 0.004f);
        EXPECT_EQ(e->slowGain[0], 0.004f);
        EXPECT_EQ(e->slowGain[1], 0.004f);
    }
    for (auto& band : inside(r.agc).boostGain) {
        EXPECT_EQ(band[0], 1.0f);
        EXPECT_EQ(band[1], 1.0f);
    }
}

TEST(DualbandAgcHighsCurves, HarmonicSlopeAndCache) {
    Rig r;
    const int32_t t = 40, half = kN / 2;
    const float s = 0.5f;
    EXPECT_TRUE(r.agc->UpdateHighsCurves(t, s, half));
    for (int32_t k = 0; k <= half; k++) {
        double h = 0.0;
        if (k <= t) {
            for (int32_t j = k + 1; j <= t + 1; j++) h += 1.0 / j;
        }
        EXPECT_NEAR(inside(r.agc).highsHalf[k], std::pow(0.5, h / 2), 1e-5) << k;
        EXPECT_NEAR(inside(r.agc).highsFull[k], std::pow(0.5, h), 1e-5) << k;
    }
    EXPECT_FALSE(r.agc->UpdateHighsCurves(t, s, half));
    EXPECT_TRUE(r.agc->UpdateHighsCurves(t + 1, s, half));
    EXPECT_TRUE(r.agc->UpdateHighsCurves(t + 1, 0.25f, half));
}

TEST(DualbandAgcBoost, BothBandsOffPassesOrSilences) {
    Rig r;
    float* in = claim_ss(r.pool);
    float* out = claim_ss(r.pool);
    for (int32_t i = 0; i < 2 * kN; i++) in[i] = 5000.0f * std::sin(0.01f * i);
    r.s.powerBass = r.s.powerHighs = 0;
    ASSERT_TRUE(r.Boost(in, out));
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(out[i], in[i]);
    r.s.bassDifference = 1;
    ASSERT_TRUE(r.Boost(in, out));
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(out[i], 0.0f);
    release_ss(r.pool, out);
    release_ss(r.pool, in);
}


// The same programme at three loudness levels comes out at one level once the
// AGC has settled (ffmpeg's ebur128 judges input and output).
class AgcProgramme : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("sox") || !have_tool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg missing";
        base_ = dir_.file("prog.raw");
        // Pink noise with a slow level movement and a tone: 16 s of "programme".
        run("sox -R -n -r 44100 -c 2 -e floating-point -b 32 -t raw '" + base_ +
            "' synth 16 pinknoise synth 16 sine mix 220 tremolo 0.7 60 gain -n -20 2>&1");
        base_lufs_ = ffmpeg_lufs(base_, kRate);
    }
    // The programme at `lufs`, made with sox, on the +-32768 scale.
    std::vector<float> At(double lufs) {
        const std::string path = dir_.file("at.raw");
        char gain[64];
        std::snprintf(gain, sizeof gain, "%.3f", lufs - base_lufs_);
        run("sox -r 44100 -c 2 -e floating-point -b 32 -t raw '" + base_ +
            "' -t raw '" + path + "' gain " + gain + " 2>&1");
        EXPECT_NEAR(ffmpeg_lufs(path, kRate), lufs, 0.3);
        std::vector<float> v = read_raw(path);
        for (float& x : v) x *= 32768.0f;
        return v;
    }
    // Loudness of the part of y after `skip` seconds.
    double TailLufs(const std::vector<float>& y, double skip) {
        const size_t from = 2 * static_cast<size_t>(skip * kRate);
        std::vector<float> tail(y.begin() + static_cast<std::ptrdiff_t>(from), y.end());
        for (float& x : tail) x /= 32768.0f;
        const std::string path = dir_.file("tail.raw");
        write_raw(path, tail);
        return ffmpeg_lufs(path, kRate);
    }
    kvtest::TempDir dir_;
    std::string base_;
    double base_lufs_ = 0.0;
};

TEST_F(AgcProgramme, ThreeInputLevelsMeetAfterSettling) {
    for (int32_t bands : {1, 2, 3}) {
        double out[3];
        const double levels[3] = {-35.0, -23.0, -12.0};
        for (int32_t i = 0; i < 3; i++) {
            Rig r;
            r.s.bands = bands;
            r.level.amplification = std::pow(10.0f, 30.0f / 20.0f);  // 30 dB of drive
            // Start from a small gain: the quiet input must rise, the loud one fall.
            r.agc->PresetGain(0.0001f);
            r.s.attackSpeed12 = r.s.attackSpeed3 = 0.0006f;
            r.s.decaySpeed12 = r.s.decaySpeed3 = 0.015f;
            const std::vector<float> y = r.RunAgc(At(levels[i]));
            for (float v : y) ASSERT_TRUE(std::isfinite(v));
            out[i] = TailLufs(y, 8.0);
            std::printf("bands %d in %.1f -> out %.2f LUFS\n", bands, levels[i], out[i]);
        }
        EXPECT_NEAR(out[0], out[1], 2.0) << bands;
        EXPECT_NEAR(out[2], out[1], 2.0) << bands;
        EXPECT_NEAR(out[0], out[2], 2.0) << bands;
    }
}


// A stereo test block: a bass tone, a mid tone and a treble tone per channel.
void fill_tones(float* block, int32_t frames, int64_t start, float bass, float mid, float high,
                float rate = kRate) {
    const double two_pi = 6.283185307179586;
    for (int32_t i = 0; i < frames; i++) {
        const double t = static_cast<double>(start + i) / rate;
        const float v = static_cast<float>(bass * std::sin(two_pi * 80.0 * t) +
                                           mid * std::sin(two_pi * 1000.0 * t) +
                                           high * std::sin(two_pi * 8000.0 * t));
        block[2 * i] = v;
        block[2 * i + 1] = 0.8f * v;
    }
}

TEST(DualbandAgcGains, RatioOneWithoutWindowIsUnityOnEveryBandCount) {
    for (int32_t bands : {1, 2, 3}) {
        Rig r;
        r.s.bands = bands;
        r.level.ratio = 1.0f;
        r.level.window = 0.0f;
        float* in = claim_ss(r.pool);
        float* out = claim_ss(r.pool);
        for (int32_t b = 0; b < 4; b++) {
            fill_tones(in, kN, int64_t{b} * kN, 9000.0f, 6000.0f, 3000.0f);
            ASSERT_TRUE(r.Level(in, out));
            // The crossovers filter the interleaved block as one real signal of
            // 2N samples and drop the bin that holds the channels' Nyquist
            // frequency (bin N/2 of 2N), so with unity gains the bands add up to
            // the block less that one component.
            const double quarter = 1.5707963267948966;
            double xr = 0.0, xi = 0.0;
            for (int32_t i = 0; i < 2 * kN; i++) {
                xr += in[i] * std::cos(quarter * (i % 4));
                xi -= in[i] * std::sin(quarter * (i % 4));
            }
            double err = 0.0;
            for (int32_t i = 0; i < 2 * kN; i++) {
                const double part =
                    bands == 1 ? 0.0  // one band: no crossover, the block as it came
                               : (xr * std::cos(quarter * (i % 4)) -
                                  xi * std::sin(quarter * (i % 4))) / kN;
                err = std::max(err, std::fabs(out[i] - (in[i] - part)));
            }
            EXPECT_LT(err, 0.05) << "bands " << bands << " block " << b;
        }
        release_ss(r.pool, out);
        release_ss(r.pool, in);
    }
}

TEST(DualbandAgcGains, BandTwoStaysBetweenBandOneAndItsCeiling) {
    Rig r;
    r.s.bands = 2;
    r.s.lockStrength = 0.0f;  // band 1 unlocked: band 2's floors come from it
    r.s.highsRelVolume = 1.5f;
    r.s.highsMaxRelVolume = 2.0f;
    r.level.amplification = 30.0f;
    float* in = claim_ss(r.pool);
    float* out = claim_ss(r.pool);
    FftDynamics* b1 = inside(r.agc).engines[DualbandAgc::kBand1];
    FftDynamics* b2 = inside(r.agc).engines[DualbandAgc::kBand2];
    for (int32_t b = 0; b < 30; b++) {
        // Bass-heavy, then treble-heavy: band 2 is pushed both ways.
        const bool bassy = b < 15;
        fill_tones(in, kN, int64_t{b} * kN, bassy ? 20000.0f : 500.0f, 300.0f,
                   bassy ? 100.0f : 15000.0f);
        ASSERT_TRUE(r.Level(in, out));
        for (int32_t c = 0; c < 2; c++) {
            EXPECT_GE(b2->rowFastGain[0][c], b1->rowFastGain[0][c] * 0.9999f) << b;
            EXPECT_GE(b2->rowSlowGain[0][c], b1->rowSlowGain[0][c] * 0.9999f) << b;
            EXPECT_LE(b2->rowFastGain[0][c], b1->rowFastPeak[0][c] * 2.0f * 1.0001f) << b;
            EXPECT_LE(b2->rowSlowGain[0][c], b1->rowSlowPeak[0][c] * 2.0f * 1.0001f) << b;
        }
        for (int32_t i = 0; i < 2 * kN; i++) ASSERT_TRUE(std::isfinite(out[i]));
    }
    release_ss(r.pool, out);
    release_ss(r.pool, in);
}

TEST(DualbandAgcGains, LockStrengthZeroIsOff) {
    std::vector<float> outputs[2];
    const float strengths[2] = {0.0f, -1.0f};
    for (int32_t k = 0; k < 2; k++) {
        Rig r;
        r.s.bands = 3;
        r.s.lockStrength = strengths[k];
        r.level.amplification = 10.0f;
        float* in = claim_ss(r.pool);
        float* out = claim_ss(r.pool);
        for (int32_t b = 0; b < 6; b++) {
            fill_tones(in, kN, int64_t{b} * kN, 15000.0f, 2000.0f, 4000.0f);
            r.Level(in, out);
            outputs[k].insert(outputs[k].end(), out, out + 2 * kN);
        }
        release_ss(r.pool, out);
        release_ss(r.pool, in);
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    for (size_t i = 0; i < outputs[0].size(); i++) ASSERT_EQ(outputs[0][i], outputs[1][i]) << i;
}

// The bass lock ties band 1 to band 2 with ratio 1 + strength: with two or
// three bands each strength gives its own output (from the start value of
// 100 % on), with one band there is nothing to lock to.
TEST(DualbandAgcGains, LockStrengthActsWithBandsAndNotWithOne) {
    auto run = [](int32_t bands, float strength) {
        Rig r;
        r.s.bands = bands;
        r.s.lockStrength = strength;
        r.s.highsMaxRelVolume = 3.0f;
        r.level.amplification = 10.0f;
        float* in = claim_ss(r.pool);
        float* out = claim_ss(r.pool);
        std::vector<float> output;
        for (int32_t b = 0; b < 8; b++) {
            fill_tones(in, kN, int64_t{b} * kN, b < 4 ? 15000.0f : 1500.0f, 2000.0f, 4000.0f);
            r.Level(in, out);
            output.insert(output.end(), out, out + 2 * kN);
        }
        release_ss(r.pool, out);
        release_ss(r.pool, in);
        return output;
    };
    EXPECT_EQ(DualbandAgcSettings{}.lockStrength, 1.0f);
    for (int32_t bands : {2, 3}) {
        SCOPED_TRACE(bands);
        const std::vector<float> off = run(bands, 0.0f), start = run(bands, 1.0f), strong = run(bands, 4.0f);
        EXPECT_NE(off, start);
        EXPECT_NE(start, strong);
    }
    EXPECT_EQ(run(1, 0.0f), run(1, 4.0f));
}

// After a loud passage, silence must not let the gain run up faster than the
// gate allows: with a gate the band-1 gain stays where the programme left it.
TEST(DualbandAgcGate, SilenceDoesNotOpenTheGainPastTheGate) {
    float after[2];
    const float gates[2] = {0.0f, 200.0f};
    for (int32_t k = 0; k < 2; k++) {
        Rig r;
        r.level.amplification = 10.0f;
        r.s.gatingLevel = gates[k];
        r.s.attackSpeed12 = 0.002f;
        float* in = claim_ss(r.pool);
        float* out = claim_ss(r.pool);
        for (int32_t b = 0; b < 20; b++) {
            fill_tones(in, kN, int64_t{b} * kN, 3000.0f, 3000.0f, 1000.0f);
            r.Level(in, out);
        }
        FftDynamics* b1 = inside(r.agc).engines[DualbandAgc::kBand1];
        const float loud = b1->fastGain[0];
        std::memset(in, 0, sizeof(float) * 2 * kN);
        for (int32_t b = 0; b < 40; b++) {
            ASSERT_TRUE(r.Level(in, out));
            for (int32_t i = 0; i < 2 * kN; i++) ASSERT_TRUE(std::isfinite(out[i]));
        }
        after[k] = b1->fastGain[0] / loud;
        release_ss(r.pool, out);
        release_ss(r.pool, in);
    }
    EXPECT_GT(after[0], 1.5f);   // ungated: the gain climbs in the silence
    // Gated: it holds. The gate scales the rise by the level over the gate
    // level once per analysis frame, so the floor level of digital silence
    // still lets it creep by well under 0.1 dB in these 3.7 s.
    EXPECT_LT(after[1], 1.01f);
}

TEST(DualbandAgcBoost, GainsOnlyAddAndRiseAtMostByTheReleaseFactor) {
    Rig r;
    r.s.powerBass = r.s.powerHighs = 1;
    r.s.bassFreq = 150.0f;
    r.s.highsFreq = 4000.0f;
    r.s.bassThreshold = r.s.highsThreshold = 0.0f;
    r.s.bassMaxBoost = r.s.highsMaxBoost = 4.0f;
    r.s.bassBoostRelease = r.s.highsBoostRelease = 0.01f;
    r.level.threshold = 3000.0f;
    float* in = claim_ss(r.pool);
    float* out = claim_ss(r.pool);
    const float u = r.s.attackSpeed12;
    const float rho = 1.0f + u * 0.01f;
    bool rose = false;
    for (int32_t b = 0; b < 12; b++) {
        const float before[2] = {inside(r.agc).boostGain[0][0], inside(r.agc).boostGain[1][0]};
        // Little bass and treble against a loud middle.
        fill_tones(in, kN, int64_t{b} * kN, 300.0f, 12000.0f, 200.0f);
        ASSERT_TRUE(r.Boost(in, out));
        for (int32_t band = 0; band < 2; band++) {
            const float g = inside(r.agc).boostGain[band][0];
            EXPECT_GE(g, 1.0f);
            EXPECT_LE(g, before[band] * std::pow(rho, float(kN)) * 1.001f);
            rose = rose || g > 1.0001f;
        }
        for (float m : r.agc->Readout().boosts) EXPECT_GE(m, 1.0f);
        for (int32_t i = 0; i < 2 * kN; i++) ASSERT_TRUE(std::isfinite(out[i]));
    }
    EXPECT_TRUE(rose);
    release_ss(r.pool, out);
    release_ss(r.pool, in);
}

// Silence, a full-scale square and DC at every rate: finite output, and the
// block path allocates nothing.
TEST(DualbandAgcRobustness, HardSignalsAtAllRatesStayFiniteWithoutAllocating) {
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        Rig r;
        r.info.rate = rate;
        r.s.bands = 3;
        r.s.lockStrength = 1.0f;
        r.s.powerBass = r.s.powerHighs = 1;
        r.s.gatingLevel = 100.0f;
        r.level.amplification = 4.0f;
        PreCompBassSettings ps;
        ps.on = 1;
        PreCompBass* pre = new PreCompBass();
        prepare_precomp(*pre, r.info, ps, r.s);
        float* in = claim_ss(r.pool);
        float* mid = claim_ss(r.pool);
        float* out = claim_ss(r.pool);
        const int64_t before = kvtest::allocation_count();
        for (int32_t kind = 0; kind < 3; kind++) {
            for (int32_t b = 0; b < 3; b++) {
                for (int32_t i = 0; i < kN; i++) {
                    float v = 0.0f;
                    if (kind == 1) v = ((i / 50) % 2) ? 32767.0f : -32768.0f;
                    if (kind == 2) v = 32767.0f;
                    in[2 * i] = v;
                    in[2 * i + 1] = -v;
                }
                ASSERT_TRUE(r.Boost(in, mid));
                ASSERT_TRUE(pre->ProcessPairs(&r.buffers, r.info, mid));
                ASSERT_TRUE(r.Level(mid, out));
                for (int32_t i = 0; i < 2 * kN; i++) {
                    ASSERT_TRUE(std::isfinite(out[i]) && std::isfinite(mid[i]))
                        << rate << " kind " << kind;
                }
            }
        }
        if (KV_COUNT_ALLOCATIONS) {
            EXPECT_EQ(kvtest::allocation_count(), before) << rate;
        }
        release_ss(r.pool, out);
        release_ss(r.pool, mid);
        release_ss(r.pool, in);
        delete pre;
    }
}

TEST(PreCompBass, OffLeavesBlockAndEngineAlone) {
    Rig r;
    PreCompBassSettings ps;
    ps.on = 0;
    PreCompBass pre;
    prepare_precomp(pre, r.info, ps, r.s);
    const float gain = pre.engine()->fastGain[0];
    float* block = claim_ss(r.pool);
    fill_tones(block, kN, 0, 20000.0f, 1000.0f, 500.0f);
    std::vector<float> copy(block, block + 2 * kN);
    EXPECT_FALSE(pre.ProcessPairs(&r.buffers, r.info, block));
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(block[i], copy[i]);
    EXPECT_EQ(pre.engine()->fastGain[0], gain);
    release_ss(r.pool, block);
}

TEST(PreCompBass, RatioBelowOneIsNoCompressionAndDefaultCompressesBass) {
    struct Case {
        float ratio;
        bool compresses;
    } cases[] = {{0.25f, false}, {1.0f, false}, {1000.0f, true}};
    for (const Case& c : cases) {
        Rig r;
        PreCompBassSettings ps;
        ps.on = 1;
        ps.maxRelVolume = 0.5f;
        ps.downSpeed = 0.015f;
        PreCompBass pre;
        r.level.ratio = c.ratio;
        prepare_precomp(pre, r.info, ps, r.s);
        float* block = claim_ss(r.pool);
        double in_energy = 0.0, out_energy = 0.0;
        for (int32_t b = 0; b < 8; b++) {
            fill_tones(block, kN, int64_t{b} * kN, 25000.0f, 0.0f, 0.0f);
            for (int32_t i = 0; i < 2 * kN; i++) in_energy += double(block[i]) * block[i];
            ASSERT_TRUE(pre.ProcessPairs(&r.buffers, r.info, block));
            for (int32_t i = 0; i < 2 * kN; i++) out_energy += double(block[i]) * block[i];
        }
        const double db = 10.0 * std::log10(out_energy / in_energy);
        if (c.compresses) {
            EXPECT_LT(db, -6.0) << c.ratio;
        } else {
            EXPECT_NEAR(db, 0.0, 0.05) << c.ratio;
        }
        release_ss(r.pool, block);
    }
}


TEST(DualbandAgcBoost, QuietSamplesKeepTheCarriedGains) {
    Rig r;
    r.s.powerBass = r.s.powerHighs = 1;
    r.s.bassMaxBoost = r.s.highsMaxBoost = 4.0f;
    r.agc->PresetGain(0.01f);  // engines at unity (percent units)
    ASSERT_TRUE(r.Ready());    // prepared before the gains are carried in
    inside(r.agc).boostGain[0][0] = inside(r.agc).boostGain[0][1] = 2.5f;
    inside(r.agc).boostGain[1][0] = inside(r.agc).boostGain[1][1] = 1.5f;
    float* in = claim_ss(r.pool);
    float* out = claim_ss(r.pool);
    // |W| stays below one sample unit even at the engines' largest gain (x100).
    fill_tones(in, kN, 0, 0.002f, 0.002f, 0.002f);
    ASSERT_TRUE(r.Boost(in, out));
    EXPECT_EQ(inside(r.agc).boostGain[0][0], 2.5f);
    EXPECT_EQ(inside(r.agc).boostGain[0][1], 2.5f);
    EXPECT_EQ(inside(r.agc).boostGain[1][0], 1.5f);
    EXPECT_EQ(inside(r.agc).boostGain[1][1], 1.5f);
    // A loud full band drops the boost at once (no fall limit).
    fill_tones(in, kN, kN, 20000.0f, 20000.0f, 20000.0f);
    r.s.bassThreshold = r.s.highsThreshold = 10.0f;
    ASSERT_TRUE(r.Boost(in, out));
    EXPECT_EQ(inside(r.agc).boostGain[0][0], 1.0f);
    EXPECT_EQ(inside(r.agc).boostGain[1][0], 1.0f);
    release_ss(r.pool, out);
    release_ss(r.pool, in);
}

// An exhausted pool is reported and the block passes unchanged instead of the
// stage writing through a null set.
TEST(DualbandAgcRobustness, ExhaustedPoolReportsAndPassesThrough) {
    kvtest::ScopedWorkDir here;
    Rig r;
    r.s.bands = 3;
    r.s.powerBass = 1;
    PreCompBassSettings ps;
    ps.on = 1;
    PreCompBass pre;
    prepare_precomp(pre, r.info, ps, r.s);
    float* in = claim_ss(r.pool);
    float* out = claim_ss(r.pool);
    fill_tones(in, kN, 0, 9000.0f, 6000.0f, 3000.0f);
    std::vector<float*> held;
    while (float* s = claim_ss(r.pool)) held.push_back(s);
    const int32_t errors = last_error().count;
    EXPECT_FALSE(r.Level(in, out));
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(out[i], in[i]);
    EXPECT_FALSE(r.Boost(in, out));
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(out[i], in[i]);
    EXPECT_FALSE(pre.ProcessPairs(&r.buffers, r.info, out));
    for (int32_t i = 0; i < 2 * kN; i++) ASSERT_EQ(out[i], in[i]);
    EXPECT_GT(last_error().count, errors);
    EXPECT_EQ(last_error().text, "claim_ss: result != NULL");
    for (float* s : held) release_ss(r.pool, s);
    release_ss(r.pool, out);
    release_ss(r.pool, in);
}

}  // namespace

// ---- Timing: the AGC rides at the speeds its page sets --------------------

namespace {

// Page units of the two speeds: dB per second at 6 dB from where the gain is
// going (below unity for the rise, above the target gain for the fall).
constexpr double kRiseDisplay = 381735.0;
constexpr double kFallDisplay = 37279.5625;
constexpr double kBlockSeconds = kN / static_cast<double>(kRate);
// "Follow latency": each block is measured whole, so the trackers step once
// per block.
constexpr int32_t kWholeBlock = 16384;

// Deterministic pink noise (white noise through a three-pole pinking
// filter), `frames` pairs at RMS `rms`, the same on both channels.
std::vector<float> pink_noise(size_t frames, double rms, uint32_t seed = 12345) {
    std::vector<double> v(frames);
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, sum = 0.0;
    for (size_t i = 0; i < frames; i++) {
        seed = seed * 1664525u + 1013904223u;
        const double w = (seed >> 8) / 8388608.0 - 1.0;
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v[i] = b0 + b1 + b2 + w * 0.1848;
        sum += v[i] * v[i];
    }
    const double k = rms / std::sqrt(sum / static_cast<double>(frames));
    std::vector<float> x(2 * frames);
    for (size_t i = 0; i < frames; i++) x[2 * i] = x[2 * i + 1] = static_cast<float>(v[i] * k);
    return x;
}

std::vector<float> tone(size_t frames, double amplitude, double hz = 1000.0) {
    std::vector<float> x(2 * frames);
    for (size_t i = 0; i < frames; i++)
        x[2 * i] = x[2 * i + 1] = static_cast<float>(amplitude * std::sin(6.283185307179586 * hz * i / kRate));
    return x;
}

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The applied gain of every whole block in dB (output RMS over input RMS,
// channel 0; the drive is unity in these rigs).
std::vector<double> block_gains_db(const std::vector<float>& x, const std::vector<float>& y) {
    std::vector<double> g;
    for (size_t at = 0; at + kN <= x.size() / 2; at += kN) {
        double sx = 0.0, sy = 0.0;
        for (size_t i = at; i < at + kN; i++) {
            sx += double(x[2 * i]) * x[2 * i];
            sy += double(y[2 * i]) * y[2 * i];
        }
        g.push_back(10.0 * std::log10((sy + 1e-30) / (sx + 1e-30)));
    }
    return g;
}

// Rate in dB/s where the block gains cross `level` dB (between the two
// blocks on either side); NaN when they never cross.
double crossing_rate(const std::vector<double>& g, size_t from, double level) {
    for (size_t b = from + 1; b < g.size(); b++) {
        if ((g[b - 1] - level) * (g[b] - level) <= 0.0 && g[b] != g[b - 1])
            return (g[b] - g[b - 1]) / kBlockSeconds;
    }
    return NAN;
}

}  // namespace

// Pink noise, then the same 20 dB quieter, with (attack, release) times of
// 100/500, 3,000/6,000 and 20,000/30,000 ms turned into the page's speeds
// (release: 10 dB in the release time; attack: the excess falls by 86 %, two
// time constants, in the attack time). One second after the drop the gain
// has risen no more than the rise law allows at that speed, and the slower
// the release the less it has risen.
TEST(DualbandAgcTiming, StepDownRisesNoFasterThanTheReleaseAllows) {
    struct Row {
        double attack_ms, release_ms;
    } rows[] = {{100, 500}, {3000, 6000}, {20000, 30000}};
    const size_t loud = static_cast<size_t>(4.0 * kRate) / kN * kN;  // the drop on a block edge
    const std::vector<float> x = joined(pink_noise(loud, 8000.0), pink_noise(size_t(2.5 * kRate), 800.0, 777));
    const size_t drop = loud / kN;
    std::vector<double> rise;
    std::vector<std::vector<float>> outputs;
    for (const Row& row : rows) {
        Rig r;
        r.s.blockSize = kWholeBlock;
        r.s.attackSpeed12 = static_cast<float>(10000.0 / row.release_ms / kRiseDisplay);
        r.s.decaySpeed12 = static_cast<float>(8686.0 / row.attack_ms / kFallDisplay);
        // Start where the loud part leaves the gain (about -17 dB), so that
        // every row enters the drop settled.
        r.agc->PresetGain(0.01f * 0.14f);
        const std::vector<float> y = r.RunAgc(x);
        const std::vector<double> g = block_gains_db(x, y);
        const size_t one_second = drop + static_cast<size_t>(std::ceil(1.0 / kBlockSeconds));
        ASSERT_LT(one_second, g.size());
        const double g0 = std::pow(10.0, g[drop - 1] / 20.0);
        // The rise law at full speed: the gain closes on unity by the factor
        // exp(-44100 x speed) per second; to the end of the measured block.
        const double t = (one_second + 1 - drop) * kBlockSeconds;
        const double bound = 1.0 - (1.0 - g0) * std::exp(-44100.0 * r.s.attackSpeed12 * t);
        EXPECT_LE(g[one_second], 20.0 * std::log10(bound) + 0.3)
            << row.attack_ms << "/" << row.release_ms << " ms: from " << g[drop - 1] << " dB";
        rise.push_back(g[one_second] - g[drop - 1]);
        outputs.push_back(y);
    }
    EXPECT_GT(rise[0], rise[1] + 3.0);
    EXPECT_GT(rise[1], rise[2] + 0.3);
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1], outputs[2]);
}

// Tone bursts against the page's own labels ("dB/sec/6 dB"): the gain rises
// through -6 dB (unity is where a rise goes) at the attack speed's label and
// falls through 6 dB above its target gain at the decay speed's label, within
// 20 %. The fall is kept below the level-jump protection's ratio (threshold 5)
// so that only the speed acts. The labels hold for every AGC block size: a
// block measured whole and blocks cut into shorter overlapping frames (whose
// trackers share the block's hop between the frames).
TEST(DualbandAgcTiming, RiseAndFallMatchTheirLabelsAtEveryBlockSize) {
    for (int32_t frame : {kWholeBlock, 2048, 1024, 512}) {
        for (double label : {2.0, 8.0}) {
            Rig r;
            r.s.blockSize = frame;
            r.s.attackSpeed12 = static_cast<float>(label / kRiseDisplay);
            r.s.decaySpeed12 = static_cast<float>(40.0 / kFallDisplay);
            r.s.peaks1 = r.s.peaks23 = 100.0f;  // peak limit out of reach
            r.agc->PresetGain(0.01f * 0.03f);
            // Loud enough for about -30 dB, then far below the target.
            const size_t loud = size_t(2.0 * kRate) / kN * kN;
            const std::vector<float> x = joined(tone(loud, 48000.0), tone(size_t(9.0 * kRate), 100.0));
            const std::vector<double> g = block_gains_db(x, r.RunAgc(x));
            const double rate = crossing_rate(g, loud / kN, -6.0);
            EXPECT_NEAR(rate, label, 0.2 * label) << "rise label " << label << ", AGC block " << frame;
        }
        for (double label : {2.0, 6.0}) {
            // Below the target (the gain stays at unity), then 12 dB louder: the
            // target gain is about -8 dB and the gain passes 6 dB above it. The
            // quiet part outlasts the cold start's 48 tracker steps (4.5 s with
            // whole blocks), whose least gain would take the jump at once.
            const size_t quiet = size_t(5.0 * kRate) / kN * kN;
            const double a = 1000.0, b = a * std::pow(10.0, 12.0 / 20.0);
            const std::vector<float> x = joined(tone(quiet, a), tone(size_t(6.0 * kRate), b));
            auto gains = [&](double fall) {
                Rig r;
                r.s.blockSize = frame;
                r.s.attackSpeed12 = static_cast<float>(8.0 / kRiseDisplay);
                r.s.decaySpeed12 = static_cast<float>(fall / kFallDisplay);
                r.s.jumpThreshold = 5.0f;
                r.s.jumpWidth = 3.0f;
                // The peak limit out of reach: the jump's first peaks would
                // otherwise pull the gain down at once, ahead of the fall.
                r.s.peaks1 = r.s.peaks23 = 100.0f;
                r.agc->PresetGain(0.01f);
                return block_gains_db(x, r.RunAgc(x));
            };
            // The target gain: where a fast fall settles on the loud part.
            const double target = gains(100.0).back();
            const std::vector<double> g = gains(label);
            const double rate = crossing_rate(g, quiet / kN, target + 6.0);
            EXPECT_NEAR(-rate, label, 0.2 * label)
                << "fall label " << label << ", target " << target << " dB, AGC block " << frame;
        }
    }
}

}  // namespace agc_test
