// Block dynamics engine and the single-band final AGC stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "modules/dynamics/fft_dynamics.h"
#include "modules/dynamics/final_agc.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"
#include "support/fft_dynamics_stage_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace fft_dynamics_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLevelScale = 3.2998314;

BlockFormat plain_format(int32_t count, float rate = 44100.0f) {
    BlockFormat f;
    f.length = count;
    f.overlap = 0;
    f.overlap2 = 0;
    f.rate = rate;
    f.half_overlapped = 0;
    f.hop = count;
    f.analyzer = nullptr;  // windows taken as 1
    return f;
}

std::unique_ptr<FftDynamics> make_engine() { return std::unique_ptr<FftDynamics>(new FftDynamics()); }

// Stereo sine of `amplitude`, both channels equal, continuing at sample `start`.
void sine_block(std::vector<float>& buf, int32_t count, double amplitude, double hz, double rate,
                int64_t start) {
    buf.resize(2 * count);
    for (int32_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * (start + i) / rate));
        buf[2 * i] = buf[2 * i + 1] = v;
    }
}

bool all_finite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// ---- The gain computer's law, recomputed in double -------------------------

struct LawCase {
    const char* name;
    int32_t count;
    std::vector<double> energies;  // per segment, both channels
    double startGain;              // fast and combined gain before the call
    bool softKnee;
};

struct LawResult {
    std::vector<double> segmentTarget;
    double blockTarget;
    double fastGain;
};

// Steps 1-2, 5-7 and the fast tracker of step 10 for a fresh engine (empty
// level ring) with no ratio, gate, slow trackers or floors.
LawResult reference_law(const LawCase& c, double effTarget, double allowance, double v, double w) {
    const int32_t n = std::min(c.count, 256);
    LawResult r;
    double Se = 1.0;
    for (double e : c.energies) Se += e;
    const double kn = kLevelScale / std::sqrt(double(n));
    for (double e : c.energies) r.segmentTarget.push_back(effTarget * allowance / (kn * std::sqrt(e)));
    const double L = std::sqrt(Se) * kLevelScale / std::sqrt(double(c.count));
    double B = L, R = L;
    if (c.count < 4096) {
        const int q = std::min(4096 / c.count, 8);
        B = L * std::pow(double(q), 1.0 / 16.0);
        R = B / std::sqrt(double(q));  // one filled slot of q
    }
    r.blockTarget = std::min(allowance * effTarget / R, 1.0);
    const double t = effTarget / std::max(2.0 * B / (allowance + 1.0), B);
    const double T = c.softKnee ? (t <= 2.0 ? t / 2.0 * (2.0 - t / 2.0) : 1.0) : std::min(t, 1.0);
    double G = c.startGain;
    if (T >= G) {
        double y = std::min(G, 1.0), ramp = 1.0;
        for (int32_t i = 0; i < c.count / 2; ++i) {
            ramp = std::min(ramp + v * 2.0, 1.0);
            y = (1.0 - v * ramp) * y + v * ramp;
        }
        G = std::min(std::max(y, G), std::min(1.0, T));
    } else {
        const double W = c.count * w;
        const double q = W * (G / T);
        const double k = q >= 19.968 ? 0.975 : q * 0.048828125;
        G = (1.0 - k) * G + k * T;
    }
    r.fastGain = G;
    return r;
}

TEST(FftDynamicsLaw, SegmentEnergiesGiveTheGainsOfTheLaw) {
    auto seg = [](double amplitude) { return 256.0 * amplitude * amplitude / 2.0; };
    std::vector<LawCase> cases = {
        {"loud block falls", 4096, std::vector<double>(16, seg(8000.0)), 1.0, false},
        {"loud block, soft knee", 4096, std::vector<double>(16, seg(8000.0)), 1.0, true},
        {"quiet block rises", 4096, std::vector<double>(16, seg(300.0)), 0.2, false},
        {"level at target holds", 4096, std::vector<double>(16, seg(2000.0)), 0.5, false},
        {"one loud segment", 4096, {}, 1.0, false},
        {"short block uses the ring", 1024, std::vector<double>(4, seg(6000.0)), 1.0, false},
        {"one segment of 256", 256, {seg(9000.0)}, 1.0, false},
        {"one segment of 100", 100, {100.0 * 5000.0 * 5000.0 / 2.0}, 0.9, false},
    };
    cases[4].energies.assign(16, seg(200.0));
    cases[4].energies[5] = seg(20000.0);

    const double effTarget = 4000.0, allowance = 2.0, v = 0.0003, w = 0.0004;
    for (const LawCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto eng = make_engine();
        eng->softKnee = c.softKnee;
        eng->effectiveTarget[0] = eng->effectiveTarget[1] = static_cast<float>(effTarget);
        eng->effectiveUpSpeed = static_cast<float>(v);
        eng->effectiveDownSpeed = static_cast<float>(w);
        eng->fastGain[0] = eng->fastGain[1] = static_cast<float>(c.startGain);
        eng->combinedGain[0] = eng->combinedGain[1] = static_cast<float>(c.startGain);
        eng->hop = c.count;
        eng->sampleRate = 44100.0f;
        std::vector<float> energies;
        for (double e : c.energies) {
            energies.push_back(static_cast<float>(e));
            energies.push_back(static_cast<float>(e));
        }
        eng->UpdateFilterState(0, nullptr, nullptr, c.count, energies.data());
        const LawResult ref = reference_law(c, effTarget, allowance, v, w);
        for (size_t k = 0; k < ref.segmentTarget.size(); ++k)
            EXPECT_NEAR(eng->segmentTarget[0][k][0], ref.segmentTarget[k], 1e-5 * ref.segmentTarget[k]);
        EXPECT_NEAR(eng->blockTarget[0][0], ref.blockTarget, 1e-5 * ref.blockTarget);
        EXPECT_NEAR(eng->fastGain[0], ref.fastGain, 2e-5 * ref.fastGain);
        EXPECT_EQ(eng->fastGain[0], eng->fastGain[1]);
        EXPECT_EQ(eng->combinedGain[0], eng->fastGain[0]);  // no slow trackers
    }
}

TEST(FftDynamicsLaw, BlockAtTargetTimesAllowanceHasBlockTargetOne) {
    // R = sqrt(Se) * k / sqrt(count) with Se = 1 + sum: choose the energy so
    // that R = effectiveTarget * allowance exactly in the engine's float maths.
    auto eng = make_engine();
    eng->effectiveTarget[0] = eng->effectiveTarget[1] = 1000.0f;
    const double R = 2000.0;
    const double Se = std::pow(R * std::sqrt(4096.0) / kLevelScale, 2.0);
    std::vector<float> e(32, static_cast<float>((Se - 1.0) / 16.0));
    eng->UpdateFilterState(0, nullptr, nullptr, 4096, e.data());
    EXPECT_NEAR(eng->blockTarget[0][0], 1.0f, 1e-5f);
    std::vector<float> louder(32, static_cast<float>(4.0 * (Se - 1.0) / 16.0));
    eng->UpdateFilterState(0, nullptr, nullptr, 4096, louder.data());
    EXPECT_NEAR(eng->blockTarget[0][0], 0.5f, 1e-5f);
}

// ---- Zero-energy segments ----------------------------------------------------

TEST(FftDynamicsZeroEnergy, SegmentOfExactZerosGivesFiniteGains) {
    // Multiplex-power energies start at 0: silence has amplitude 0, whose
    // segment target is unbounded. For short blocks the look-ahead multiplies
    // it by 0, which must not turn into NaN.
    for (int32_t count : {128, 256, 512, 1024, 4096}) {
        SCOPED_TRACE(count);
        auto eng = make_engine();
        eng->effectiveTarget[0] = eng->effectiveTarget[1] = 1000.0f;
        eng->effectiveUpSpeed = 0.0003f;
        eng->effectiveDownSpeed = 0.03f;
        const int32_t segs = std::max(1, count / 256);
        std::vector<float> e(2 * segs, 0.0f);
        std::vector<float> in(2 * count, 1000.0f), out(2 * count, -1.0f);
        eng->UpdateFilterState(0, in.data(), out.data(), count, e.data());
        EXPECT_TRUE(all_finite(out));
        for (int32_t k = 0; k < segs; ++k) {
            EXPECT_TRUE(std::isfinite(eng->segmentTarget[0][k][0]));
            EXPECT_TRUE(std::isfinite(eng->segmentSlope[k][0]));
        }
        EXPECT_TRUE(std::isfinite(eng->minSegmentGain[0]));
        EXPECT_TRUE(std::isfinite(eng->peakInverseTarget[0]));
        // Silence asks for no reduction: the output is the input at unity gain.
        EXPECT_FLOAT_EQ(out[0], 1000.0f);
        EXPECT_FLOAT_EQ(out[2 * count - 1], 1000.0f);
    }
}

TEST(FftDynamicsZeroEnergy, MultiplexPowerSilenceThroughProcess) {
    for (uint8_t half : {0, 1}) {
        auto eng = make_engine();
        eng->mpxPower = !half;
        eng->mpxPowerHalfGain = half;
        std::vector<float> zeros(2 * 256, 0.0f), tone;
        for (int b = 0; b < 20; ++b) {
            // Alternate exact zeros with a tone so that both paths are taken.
            if (b % 3 == 2) {
                sine_block(tone, 256, 20000.0, 1000.0, 44100.0, b * 256);
                eng->Process(nullptr, plain_format(256), tone.data(), tone.data(), tone.data(), 256, 0.0f, 0);
                EXPECT_TRUE(all_finite(tone));
            } else {
                eng->Process(nullptr, plain_format(256), zeros.data(), zeros.data(), zeros.data(), 256, 0.0f, 0);
                EXPECT_TRUE(all_finite(zeros));
            }
            EXPECT_TRUE(std::isfinite(eng->fastGain[0]) && std::isfinite(eng->combinedGain[1]));
            EXPECT_TRUE(std::isfinite(eng->heldGain[0]) && std::isfinite(eng->heldGain[1]));
        }
    }
}

// ---- Step response -------------------------------------------------------------

// Level B of a 4,096-sample block of a sine of amplitude `a` (both channels),
// computed in double from the samples exactly as the engine measures them.
double block_level(const std::vector<float>& buf, int32_t count) {
    double s = 1.0;
    for (int32_t i = 0; i < count; ++i) s += double(buf[2 * i]) * buf[2 * i];
    return std::sqrt(s) * kLevelScale / std::sqrt(double(count));
}

TEST(FftDynamicsStep, TwentyDbStepFollowsTheAttackAndReleaseLaws) {
    // A sine drops by 20 dB and rises by 20 dB again. The fast tracker's gain
    // after each block is recomputed in double from the block levels, the
    // speeds and the target (hard knee, allowance 2: target gain = target / B).
    const int32_t count = 4096;
    const double rate = 48000.0, up = 0.00005, down = 0.001, target = 3000.0;
    auto eng = make_engine();
    eng->softKnee = 0;
    eng->targetLevel[0] = eng->targetLevel[1] = static_cast<float>(target);
    eng->upSpeed = static_cast<float>(up);
    eng->downSpeed = static_cast<float>(down);
    const double v = 2.0 * up * 44100.0 / rate, w = 2.0 * down * 44100.0 / rate;

    double G = 1.0, ramp = 1.0, boost = 2.0;
    int transient = 0;
    std::vector<double> levels(5, 0.0);
    std::vector<float> buf;
    int64_t pos = 0;
    double worst = 0.0;
    for (int b = 0; b < 120; ++b) {
        const double amplitude = (b < 40 || b >= 80) ? 20000.0 : 2000.0;
        sine_block(buf, count, amplitude, 997.0, rate, pos);
        pos += count;
        const double B = block_level(buf, count);
        for (int j = 4; j > 0; --j) levels[j] = levels[j - 1];
        levels[0] = B;
        if (transient > 0) {
            --transient;
            const double rho = std::max({levels[1], levels[2], B}) / std::max({levels[3], levels[4], B});
            const double bmax = 16.0 * std::min(std::max(0.000005001 / up, 0.5), 2.0);
            boost = std::max(boost, rho < 1.5 ? 2.0 : std::min(2.0 + (rho - 1.5) * bmax, bmax));
        }
        const double T = std::min(target / B, 1.0);
        if (T >= G) {
            double y = std::min(G, 1.0);
            for (int i = 0; i < count / 2; ++i) {
                ramp = std::min(ramp + v * boost, 1.0);
                y = (1.0 - v * ramp) * y + v * ramp;
            }
            G = std::min(std::max(y, G), std::min(1.0, T));
        } else {
            const double q = count * w * (G / T);
            const double c = q >= 19.968 ? 0.975 : q * 0.048828125;
            G = (1.0 - c) * G + c * T;
            transient = 1;
            ramp = 0.0;
            boost = 2.0;
        }
        eng->Process(nullptr, plain_format(count, static_cast<float>(rate)), buf.data(), buf.data(),
                     buf.data(), count, 0.0f, 0);
        worst = std::max(worst, std::fabs(20.0 * std::log10(eng->fastGain[0] / G)));
        if (b == 39 || b == 79) {
            // Settled: the gain sits at the target gain (within 0.1 dB).
            EXPECT_NEAR(20.0 * std::log10(eng->fastGain[0] * B / target), 0.0, 0.1) << b;
        }
    }
    EXPECT_LT(worst, 0.01) << "largest deviation from the double law, dB";
}

TEST(FftDynamicsStep, SpeedsScaleWithTheSampleRate) {
    // The same 12 dB tone steps at 44.1 and 88.2 kHz, 4,096-sample blocks:
    // against time the two gain trajectories agree within 0.5 dB. (The fall
    // law is per block and proportional to gain / target, so only a moderate
    // per-block fall is rate-independent.)
    auto run = [](double rate, double seconds) {
        auto eng = make_engine();
        eng->targetLevel[0] = eng->targetLevel[1] = 3000.0f;
        eng->upSpeed = 0.00003f;
        eng->downSpeed = 0.00002f;
        std::vector<std::pair<double, double>> trace;
        std::vector<float> buf;
        int64_t pos = 0;
        while (pos < seconds * rate) {
            const double t = pos / rate;
            const double amplitude = (t >= 1.5 && t < 3.5) ? 20000.0 : 5000.0;
            sine_block(buf, 4096, amplitude, 500.0, rate, pos);
            eng->Process(nullptr, plain_format(4096, static_cast<float>(rate)), buf.data(), buf.data(),
                         buf.data(), 4096, 0.0f, 0);
            pos += 4096;
            trace.emplace_back(pos / rate, 20.0 * std::log10(eng->combinedGain[0]));
        }
        return trace;
    };
    const auto slow = run(44100.0, 5.0);
    const auto fast = run(88200.0, 5.0);
    for (const auto& [t, db] : slow) {
        // Interpolate the 88.2 kHz trace at time t.
        auto it = std::lower_bound(fast.begin(), fast.end(), std::make_pair(t, -1e9));
        if (it == fast.end() || it == fast.begin()) continue;
        const auto& [t1, d1] = *(it - 1);
        const auto& [t2, d2] = *it;
        const double d = d1 + (d2 - d1) * (t - t1) / (t2 - t1);
        // Skip the two blocks around each level change, where the block grids differ.
        if (std::fabs(t - 1.5) < 0.2 || std::fabs(t - 3.5) < 0.2) continue;
        EXPECT_NEAR(db, d, 0.5) << "t = " << t;
    }
}

// ---- Application ---------------------------------------------------------------

TEST(FftDynamicsApply, RisingGainRampsAndFallFollowsTheLoudSegment) {
    const int32_t count = 4096;
    // Rise: a quiet block after a loud one: the gain moves in equal steps
    // from the previous gain to the new one over the block (a gain that
    // jumped at the block start would modulate steady tones at the block
    // rate), on both the plain and the optimised path.
    for (bool optimised : {false, true}) {
        set_optimised_path(optimised);
        auto eng = make_engine();
        eng->fastGain[0] = eng->fastGain[1] = 0.3f;
        eng->combinedGain[0] = eng->combinedGain[1] = 0.3f;
        eng->heldGain[0] = eng->heldGain[1] = 0.3f;
        std::vector<float> buf(2 * count, 100.0f);
        eng->Process(nullptr, plain_format(count), buf.data(), buf.data(), buf.data(), count, 0.0f, 0);
        const float a = eng->combinedGain[0];
        ASSERT_GT(a, 0.31f);
        const float step = (a - 0.3f) / count;
        for (int32_t i = 0; i < count; ++i)
            ASSERT_NEAR(buf[2 * i], 100.0f * (0.3f + step * (i + 1)), 100.0f * (a - 0.3f) * 1e-3f) << i;
        EXPECT_NEAR(buf[2 * (count - 1)], 100.0f * a, 1e-3f);
        set_optimised_path(true);
    }
    // Fall: a quiet block with one loud segment (segment 8): most of the gain
    // change happens within that segment.
    {
        auto eng = make_engine();
        eng->downSpeed = 0.002f;
        std::vector<float> buf(2 * count);
        for (int32_t i = 0; i < count; ++i) {
            const float a = (i >= 2048 && i < 2304) ? 30000.0f : 300.0f;
            buf[2 * i] = buf[2 * i + 1] = a * ((i & 1) ? 1.0f : -1.0f);
        }
        const std::vector<float> in = buf;
        eng->Process(nullptr, plain_format(count), buf.data(), buf.data(), buf.data(), count, 0.0f, 0);
        auto gain = [&](int32_t i) { return buf[2 * i] / in[2 * i]; };
        const double total = gain(0) - gain(count - 1);
        ASSERT_GT(total, 0.01);
        // Distribution shifted one segment earlier for long blocks: the loud
        // segment's share is applied in the segment before it.
        const double inside = gain(1791) - gain(2047 + 256);
        EXPECT_GT(inside / total, 0.7);
    }
}

TEST(FftDynamicsApply, MixVariantsAndTheDirectThreshold) {
    const int32_t count = 1024;
    std::vector<float> loud;
    sine_block(loud, count, 25000.0, 1000.0, 44100.0, 0);
    auto run = [&](float x, uint8_t variant) {
        auto eng = make_engine();
        std::vector<float> buf = loud;
        for (int b = 0; b < 4; ++b)
            eng->Process(nullptr, plain_format(count), loud.data(), loud.data(), buf.data(), count, x, variant);
        return buf;
    };
    // x = 1 mixes in only unity: the output is the input, both variants.
    EXPECT_EQ(run(1.0f, 1), loud);
    EXPECT_EQ(run(1.0f, 0), loud);
    // Below the threshold the direct computer runs whatever the variant.
    const auto d0 = run(0.001f, 0), d1 = run(0.001f, 1), zero = run(0.0f, 0);
    EXPECT_EQ(d0, d1);
    EXPECT_EQ(d0, zero);
    // Just above it the variants differ and both reduce less than direct.
    const auto a = run(0.0011f, 1), b = run(0.0011f, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, zero);
    const int32_t peak = 11;  // near a sine peak in block 4's output
    EXPECT_GT(std::fabs(a[2 * peak]), std::fabs(zero[2 * peak]));
    EXPECT_GT(std::fabs(b[2 * peak]), std::fabs(a[2 * peak]));
}

TEST(FftDynamicsApply, HalfGainCapAndPercentUnits) {
    const int32_t count = 2048;
    std::vector<float> quiet(2 * count, 50.0f);
    {
        auto eng = make_engine();
        eng->mpxPowerHalfGain = 1;
        for (int b = 0; b < 5; ++b) {
            std::vector<float> buf = quiet;
            eng->Process(nullptr, plain_format(count), buf.data(), buf.data(), buf.data(), count, 0.0f, 0);
            EXPECT_LE(eng->maxAppliedGain[0], 0.5f);
            EXPECT_FLOAT_EQ(buf[0], 25.0f);
        }
    }
    {
        // Percent units: unity is stored as 0.01 and applied as 1.0.
        auto eng = make_engine();
        eng->percentUnits = 1;
        eng->softKnee = 0;
        eng->peakAllowance[0] = eng->peakAllowance[1] = 100.0f;
        eng->fastGain[0] = eng->fastGain[1] = 0.01f;
        eng->combinedGain[0] = eng->combinedGain[1] = 0.01f;
        std::vector<float> buf = quiet;
        eng->Process(nullptr, plain_format(count), buf.data(), buf.data(), buf.data(), count, 0.0f, 0);
        EXPECT_NEAR(eng->combinedGain[0], 0.01f, 1e-7f);
        EXPECT_NEAR(buf[0], 50.0f, 1e-3f);
        EXPECT_NEAR(eng->maxAppliedGain[0], 1.0f, 1e-5f);
    }
}

TEST(FftDynamicsState, GainGuardAndDefaults) {
    struct {
        float stored, expected;
    } table[] = {{5e27f, 1.0f}, {-5e27f, 1.0f}, {-3.95e27f, -3.9e27f}, {NAN, 1.0f}, {0.25f, 0.25f}};
    for (const auto& c : table) {
        auto eng = make_engine();
        eng->fastGain[0] = eng->slowGain[1] = eng->combinedGain[0] = eng->slowMix[1] = c.stored;
        std::vector<float> buf(2 * 256, 0.0f);
        // No output: only the gains are computed, so inspect the repaired value
        // through the peak output max(previous combined, ...).
        eng->downSpeed = 0.0f;
        eng->upSpeed = 0.0f;
        eng->Process(nullptr, plain_format(256), buf.data(), buf.data(), nullptr, 256, 0.0f, 0);
        EXPECT_FLOAT_EQ(eng->slowMix[1], c.expected);
    }
    auto eng = make_engine();
    EXPECT_EQ(eng->frameSize, 16384);
    EXPECT_EQ(eng->softKnee, 1);
    EXPECT_FLOAT_EQ(eng->holdFactor, 1.0f);
    std::vector<float> buf(2 * 300, 1000.0f);
    eng->Process(nullptr, plain_format(300), buf.data(), buf.data(), buf.data(), 300, 0.0f, 0);
    EXPECT_FLOAT_EQ(eng->holdFactor, 1.0f);
    EXPECT_FLOAT_EQ(eng->effectiveTarget[0], 32767.0f);  // toleranceDb 0: target unchanged
}

// The constructor leaves the detection history cleared without writing it:
// an engine built on memory full of another byte works as one whose history
// a Reset cleared, bit for bit.
TEST(FftDynamicsState, OnUsedMemoryWorksAsAResetEngine) {
    std::unique_ptr<FftDynamics> fresh(kvtest::new_on_used_memory<FftDynamics>(0x5A));
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(kvtest::all_zero_bytes(fresh->history));
    auto reset = make_engine();
    std::fill(std::begin(reset->history), std::end(reset->history), 7.0f);
    reset->Reset();
    EXPECT_TRUE(kvtest::all_zero_bytes(reset->history));
    constexpr int32_t kCount = 1024;
    std::vector<float> a, b;
    int64_t start = 0;
    for (double amplitude : {3000.0, 12000.0, 500.0, 20000.0, 8000.0, 100.0}) {
        sine_block(a, kCount, amplitude, 997.0, 44100.0, start);
        b = a;
        start += kCount;
        fresh->Process(nullptr, plain_format(kCount), a.data(), a.data(), a.data(), kCount, 0.0f, 0);
        reset->Process(nullptr, plain_format(kCount), b.data(), b.data(), b.data(), kCount, 0.0f, 0);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << amplitude;
    }
    EXPECT_EQ(std::memcmp(fresh->history, reset->history, sizeof fresh->history), 0);
}

TEST(FftDynamicsDetect, MultiplexPowerIsTheCompositeMeanSquare) {
    // A composite of mid plus side on a 38 kHz suppressed carrier at 192 kHz:
    // its mean square equals mid^2 + side^2 / 2, which the engine's multiplex
    // power must reproduce. The engine's segment energy is read back from the
    // segment target: target = effTarget x allowance / (k x sqrt(energy)).
    const double rate = 192000.0;
    const int32_t n = 256;
    std::vector<float> buf(2 * n);
    double composite = 0.0;
    const int64_t periods = 1000;  // whole carrier periods for the reference
    for (int32_t i = 0; i < n; ++i) {
        const double l = 9000.0 * std::sin(2 * kPi * 700.0 * i / rate);
        const double r = -4000.0 + 3000.0 * std::cos(2 * kPi * 1900.0 * i / rate);
        buf[2 * i] = static_cast<float>(l);
        buf[2 * i + 1] = static_cast<float>(r);
        const double mid = (double(buf[2 * i]) + buf[2 * i + 1]) / 2.0;
        const double side = (double(buf[2 * i]) - buf[2 * i + 1]) / 2.0;
        // Mean over many carrier periods of (mid + side cos(wt))^2.
        double ms = 0.0;
        for (int64_t p = 0; p < periods; ++p) {
            const double ph = 2 * kPi * (p + 0.5) / periods;
            const double x = mid + side * std::cos(ph);
            ms += x * x;
        }
        composite += ms / periods;
    }
    auto eng = make_engine();
    eng->mpxPower = 1;
    eng->Process(nullptr, plain_format(n, static_cast<float>(rate)), buf.data(), buf.data(), nullptr, n,
                 0.0f, 0);
    const double kn = kLevelScale / std::sqrt(double(n));
    const double amp = eng->effectiveTarget[0] * eng->peakAllowance[0] / (kn * eng->segmentTarget[0][0][0]);
    EXPECT_NEAR(amp * amp, composite, 1e-4 * composite);
    EXPECT_EQ(eng->segmentTarget[0][0][0], eng->segmentTarget[0][0][1]);
}

TEST(FftDynamicsDetect, OverlapAddMultiplexPowerMeasuresOnlyTheCrossFade) {
    // Overlap-add mode with multiplex power: segments at or beyond the
    // cross-fade X carry energy 0, i.e. the (capped) unbounded target.
    auto eng = make_engine();
    eng->mpxPower = 1;
    BlockFormat f = plain_format(1024);
    f.half_overlapped = 1;
    f.overlap = 512;
    f.hop = 512;
    std::vector<float> buf;
    sine_block(buf, 1024, 10000.0, 1000.0, 44100.0, 0);
    eng->Process(nullptr, f, buf.data(), buf.data(), buf.data(), 1024, 0.0f, 0);
    EXPECT_LT(eng->segmentTarget[0][0][0], 1e6f);
    EXPECT_LT(eng->segmentTarget[0][1][0], 1e6f);
    EXPECT_GE(eng->segmentTarget[0][2][0], 1e29f);
    EXPECT_GE(eng->segmentTarget[0][3][1], 1e29f);
    EXPECT_TRUE(all_finite(buf));
}

TEST(FftDynamicsDetect, FourLaneAndPlainSumsGiveIdenticalOutput) {
    auto run = [](bool vec) {
        set_optimised_path(vec);
        auto eng = make_engine();
        eng->linkedDetection = 1;
        std::vector<float> out;
        int64_t pos = 0;
        for (int32_t count : {4096, 1000, 333, 2048}) {
            std::vector<float> buf;
            sine_block(buf, count, 15000.0, 1234.5, 48000.0, pos);
            for (int32_t i = 0; i < count; ++i) buf[2 * i + 1] *= 0.3f;
            pos += count;
            eng->Process(nullptr, plain_format(count, 48000.0f), buf.data(), buf.data(), buf.data(), count,
                         0.0f, 0);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        set_optimised_path(true);
        return out;
    };
    EXPECT_EQ(run(true), run(false));
}

// The gain application with both channels as vector lanes (optimised path)
// against the scalar loop, bit for bit: outputs, applied-gain maxima, held
// gains and applied ratios, for the direct, linear and harmonic mixes (x = 1
// included), block lengths that are and are not whole segments, frames split
// into sub-frames (cross-fade rows), channels at different levels and a block
// that goes silent, with the stereo link off (the vector path) and on (the
// scalar path in both builds), and a tolerance, whose held gain then carries
// from sample to sample.
TEST(FftDynamicsApply, TwoLaneApplicationMatchesScalarBitForBit) {
    struct Mix {
        float x;
        uint8_t variant;
    };
    const Mix mixes[] = {{0.0f, 0}, {0.4f, 0}, {0.4f, 1}, {1.0f, 1}};
    auto run = [](bool vec, uint8_t link, Mix mix, uint8_t slow, float tolerance) {
        set_optimised_path(vec);
        auto eng = make_engine();
        eng->stereoLink = link;
        eng->toleranceDb = tolerance;
        // The slow trackers and the recovery toward the target (four
        // trackers, the two channels' rising side by side).
        eng->slowEnabled = slow;
        eng->recoverTowardTarget = slow;
        // Different release boosts and ramps per tracker, so that a lane mix-up
        // shows in the ramps carried to the next block.
        for (int t = 0; t < 4; ++t) {
            eng->releaseBoost[t] = 2.0f + 0.75f * float(t);
            eng->rampState[t] = 0.001f * float(t);
        }
        // A slow rise keeps the ramps and gains short of their caps, where
        // every lane's value shows.
        if (slow) eng->upSpeed = 2e-8f;
        std::vector<float> out;
        int64_t pos = 0;
        for (int32_t count : {4096, 1000, 333, 2048, 8192, 1024, 768, 4096, 4096, 3, 2048}) {
            std::vector<float> buf;
            // Silence and a quiet stretch let the trackers rise again.
            const double level = count == 333 ? 0.0 : pos > 20000 && pos < 30000 ? 300.0 : 26000.0;
            sine_block(buf, count, level, 440.0 + count * 0.1, 48000.0, pos);
            for (int32_t i = 0; i < count; ++i) buf[2 * i + 1] *= 0.25f + 0.5f * float(i) / float(count);
            if (pos > 40000 && pos < 45000)  // a loud burst in channel 1 alone
                for (int32_t i = 0; i < count; ++i) buf[2 * i + 1] *= 3.0f;
            pos += count;
            std::vector<float> dst(buf.size(), 7.0f);
            eng->Process(nullptr, plain_format(count, 48000.0f), buf.data(), buf.data(), dst.data(), count, mix.x,
                         mix.variant);
            out.insert(out.end(), dst.begin(), dst.end());
            for (int ch = 0; ch < 2; ++ch) {
                out.push_back(eng->maxAppliedGain[ch]);
                out.push_back(eng->heldGain[ch]);
                out.push_back(eng->appliedRatio[ch]);
                out.push_back(eng->fastGain[ch]);
                out.push_back(eng->slowGain[ch]);
            }
            out.insert(out.end(), std::begin(eng->rampState), std::end(eng->rampState));
        }
        set_optimised_path(true);
        return out;
    };
    for (float tolerance : {0.0f, 3.0f})
    for (uint8_t slow : {0, 1})
    for (uint8_t link : {0, 1})
        for (const Mix& mix : mixes) {
            SCOPED_TRACE(testing::Message() << "link " << int(link) << " x " << mix.x << " variant " << int(mix.variant)
                                            << " slow " << int(slow) << " tolerance " << tolerance);
            const std::vector<float> a = run(true, link, mix, slow, tolerance),
                                     b = run(false, link, mix, slow, tolerance);
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
            EXPECT_TRUE(all_finite(a));
        }
}

// When both channels' trackers rise, the optimised path runs their recursions
// side by side: the gains, ramps and outputs match the scalar trackers bit for
// bit, with different start gains, ramps and boosts per tracker, the slow
// trackers and the recovery toward the target on and off, and a rise slow
// enough that nothing reaches its cap or fast enough that the two channels'
// ramps reach it at different steps within the block (from where the steps
// run with the ramp at its cap).
TEST(FftDynamicsApply, RisingTrackersSideBySideMatchScalarBitForBit) {
    auto seg = [](double amplitude) { return static_cast<float>(256.0 * amplitude * amplitude / 2.0); };
    for (float speed : {0.00002f, 0.0004f})
    for (uint8_t slow : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "speed " << speed << " slow " << int(slow));
        const bool capped = speed > 0.0001f;
        std::vector<float> result[2];
        for (int path = 0; path < 2; ++path) {
            set_optimised_path(path == 0);
            auto eng = make_engine();
            eng->slowEnabled = slow;
            eng->recoverTowardTarget = slow;
            eng->effectiveTarget[0] = eng->effectiveTarget[1] = 4000.0f;
            eng->effectiveUpSpeed = speed;
            eng->effectiveDownSpeed = 0.0004f;
            eng->upGrowth = 0.5f;
            eng->hop = 4096;
            eng->sampleRate = 44100.0f;
            const float fast[2] = {0.02f, 0.05f}, slower[2] = {0.01f, 0.03f};
            for (int ch = 0; ch < 2; ++ch) {
                eng->fastGain[ch] = eng->combinedGain[ch] = fast[ch];
                eng->slowGain[ch] = slower[ch];
            }
            for (int t = 0; t < 4; ++t) {
                eng->releaseBoost[t] = 2.0f + 0.75f * float(t);
                eng->rampState[t] = 0.01f * float(t + 1);
            }
            std::vector<float> energies(32);
            for (int k = 0; k < 16; ++k) {
                energies[2 * k] = seg(300.0 + 10.0 * k);
                energies[2 * k + 1] = seg(500.0 - 5.0 * k);
            }
            std::vector<float> in(2 * 4096), out(2 * 4096);
            for (int32_t i = 0; i < 4096; ++i) in[2 * i] = in[2 * i + 1] = 1000.0f;
            for (int b = 0; b < 3; ++b) {
                std::vector<float> e = energies;
                eng->ComputeGainsA(0, in.data(), out.data(), 4096, e.data(), 0.4f);
                result[path].insert(result[path].end(), out.begin(), out.end());
                for (int ch = 0; ch < 2; ++ch) {
                    result[path].push_back(eng->fastGain[ch]);
                    result[path].push_back(eng->slowGain[ch]);
                }
                result[path].insert(result[path].end(), std::begin(eng->rampState), std::end(eng->rampState));
            }
            if (path == 0) {
                EXPECT_GT(eng->fastGain[0], fast[0]);  // the trackers rose
                EXPECT_GT(eng->fastGain[1], fast[1]);
                if (capped) {
                    EXPECT_EQ(eng->rampState[0], 1.0f);  // both ramps at their cap
                    EXPECT_EQ(eng->rampState[1], 1.0f);
                } else {
                    EXPECT_LT(eng->rampState[1], 1.0f);  // short of the ramp cap
                }
            }
        }
        set_optimised_path(true);
        ASSERT_EQ(result[0].size(), result[1].size());
        EXPECT_EQ(std::memcmp(result[0].data(), result[1].data(), result[0].size() * sizeof(float)), 0);
    }
}

TEST(FftDynamicsSubFrames, InPlaceEqualsSeparateBuffers) {
    // Sub-frames overlap by half; in place, a later sub-frame must still see
    // the unscaled input.
    auto run = [](bool inPlace) {
        auto eng = make_engine();
        eng->frameSize = 1024;
        std::vector<float> all;
        for (int b = 0; b < 4; ++b) {
            std::vector<float> in;
            sine_block(in, 4096, b == 2 ? 30000.0 : 3000.0, 700.0, 44100.0, b * 4096);
            std::vector<float> out(in.size(), 0.0f);
            float* dst = inPlace ? in.data() : out.data();
            eng->Process(nullptr, plain_format(4096), in.data(), in.data(), dst, 4096, 0.0f, 0);
            const std::vector<float>& res = inPlace ? in : out;
            all.insert(all.end(), res.begin(), res.end());
        }
        return all;
    };
    const auto a = run(true), b = run(false);
    EXPECT_TRUE(all_finite(a));
    EXPECT_EQ(a, b);
}

// The slow trackers' decay and the rise limit advance by the block's hop,
// whether the block runs whole or cut into sub-frames: over one block the
// decay is 0.95^(hop x 21.533203 / fs) and the rise limit grows by at most
// 1.00035^(hop / 2048), at every AGC block size.
TEST(FftDynamicsSubFrames, SlowDecayAndRiseLimitFollowTheHopAtEveryFrameSize) {
    const double rate = 44100.0;
    const int32_t count = 4096;
    const double decay = std::pow(0.95, count * 21.533203 / rate);
    const double rise = std::pow(1.00035, count / 2048.0);
    for (int32_t frame : {16384, 2048, 1024, 512}) {
        SCOPED_TRACE(frame);
        auto eng = make_engine();
        eng->frameSize = frame;
        eng->slowEnabled = 1;
        eng->riseLimitEnabled = 1;
        eng->slowDecay[0] = eng->slowDecay[1] = 1.0f;
        eng->riseLimitGain[0] = eng->riseLimitGain[1] = 0.01f;  // far below the gain it limits
        std::vector<float> in;
        sine_block(in, count, 3000.0, 700.0, rate, 0);
        std::vector<float> out(in.size());
        eng->Process(nullptr, plain_format(count), in.data(), in.data(), out.data(), count, 0.0f, 0);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(eng->slowDecay[ch], decay, 1e-5);
            EXPECT_NEAR(eng->riseLimitGain[ch], 0.01 * rise, 1e-7);
        }
    }
}

// ---- Robustness ------------------------------------------------------------------

TEST(FftDynamicsRobust, SilenceSquareAndDcStayFiniteAtAllRates) {
    enum Sig { kSilence, kSquare, kDc };
    struct Mode {
        const char* name;
        void (*apply)(FftDynamics&);
        float x;
        uint8_t variant;
    };
    const Mode modes[] = {
        {"default", [](FftDynamics&) {}, 0.0f, 0},
        {"ratio A", [](FftDynamics&) {}, 0.3f, 1},
        {"ratio B", [](FftDynamics&) {}, 0.3f, 0},
        {"percent", [](FftDynamics& e) {
             e.percentUnits = 1; e.softKnee = 0; e.peakAllowance[0] = e.peakAllowance[1] = 100.0f;
             e.fastGain[0] = e.fastGain[1] = e.combinedGain[0] = e.combinedGain[1] = 0.01f; }, 0.0f, 0},
        {"mpx half", [](FftDynamics& e) { e.mpxPowerHalfGain = 1; }, 0.0f, 0},
        {"slow link", [](FftDynamics& e) { e.slowEnabled = 1; e.stereoLink = 1; e.riseLimitEnabled = 1; e.gateLevel = 100.0f; e.toleranceDb = 3.0f; }, 0.0f, 0},
        {"sub-frames", [](FftDynamics& e) { e.frameSize = 1024; e.segmentLimiting = 1; }, 0.0f, 0},
        {"linked", [](FftDynamics& e) { e.linkedDetection = 1; e.channelCoupling = 0.5f; e.ratioEnabled = 1; e.ratio = 0.5f; e.ratioThreshold = 2.0f; }, 0.0f, 0},
    };
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (const Mode& m : modes) {
            for (Sig sig : {kSilence, kSquare, kDc}) {
                for (int32_t count : {64, 1024, 4096}) {
                    SCOPED_TRACE(testing::Message() << m.name << " rate " << rate << " sig " << sig << " count " << count);
                    auto eng = make_engine();
                    m.apply(*eng);
                    BlockFormat f = plain_format(count, rate);
                    f.overlap = count / 4;
                    std::vector<float> buf(2 * count);
                    for (int b = 0; b < 6; ++b) {
                        for (int32_t i = 0; i < count; ++i) {
                            const float v = sig == kSilence ? 0.0f
                                            : sig == kDc    ? 32767.0f
                                                            : (((i / 37) & 1) ? 32767.0f : -32768.0f);
                            buf[2 * i] = v;
                            buf[2 * i + 1] = sig == kSquare ? -v : v;
                        }
                        eng->Process(nullptr, f, buf.data(), buf.data(), buf.data(), count, m.x, m.variant);
                        ASSERT_TRUE(all_finite(buf));
                        for (float g : buf) ASSERT_LE(std::fabs(g), 32768.0f * 1.01f);
                    }
                }
            }
        }
    }
}

TEST(FftDynamicsRobust, ProcessDoesNotAllocate) {
    auto eng = make_engine();
    eng->frameSize = 1024;
    eng->smoothLevel = 1;
    std::vector<float> buf;
    sine_block(buf, 4096, 20000.0, 440.0, 48000.0, 0);
    BlockFormat f = plain_format(4096, 48000.0f);
    f.overlap = 512;
    eng->Process(nullptr, f, buf.data(), buf.data(), buf.data(), 4096, 0.2f, 1);
    const int64_t before = kvtest::allocation_count();
    for (int b = 0; b < 10; ++b) {
        f.half_overlapped = b & 1;
        eng->Process(nullptr, f, buf.data(), buf.data(), buf.data(), 4096, 0.2f, b & 1);
    }
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// ---- Single-band final AGC ---------------------------------------------------------

TEST(FinalAgc, ResetFixesTheEngineModes) {
    SinglebandFinalAgcSettings settings;
    std::unique_ptr<FftDynamicsStage> stage(new FftDynamicsStage(&settings));
    ASSERT_NE(inside(stage).engine, nullptr);
    inside(stage).engine->softKnee = 1;
    inside(stage).engine->gateLevel = 5.0f;
    inside(stage).engine->channelCoupling = 0.2f;
    inside(stage).engine->percentUnits = 0;
    stage->Reset();
    EXPECT_EQ(inside(stage).engine->softKnee, 0);
    EXPECT_EQ(inside(stage).engine->percentUnits, 1);
    EXPECT_EQ(inside(stage).engine->gateLevel, 0.0f);
    EXPECT_EQ(inside(stage).engine->channelCoupling, 1.0f);
    // Unity in hundredths: a fresh stage passes a quiet tone unchanged
    // instead of amplifying it by 100.
    EXPECT_FLOAT_EQ(inside(stage).engine->fastGain[0], 0.01f);
    EXPECT_FLOAT_EQ(inside(stage).engine->combinedGain[1], 0.01f);
    std::vector<float> mono(1024, 100.0f), pairs(2048);
    stage->ProcessMono(plain_format(1024), mono.data(), pairs.data(), 1024);
    EXPECT_NEAR(mono[0], 100.0f, 1e-3f);
    EXPECT_NEAR(mono[1023], 100.0f, 1e-3f);
}

TEST(FinalAgc, LevelsAMonoToneTowardTheTarget) {
    SinglebandFinalAgcSettings settings;
    settings.targetLevel = 3000.0f;
    settings.upSpeed = 0.0002f;
    settings.downSpeed = 0.01f;
    settings.peakLimit = 100.0f;
    std::unique_ptr<FftDynamicsStage> stage(new FftDynamicsStage(&settings));
    const int32_t count = 4096;
    std::vector<float> mono(count), pairs(2 * count);
    double lastRms = 0.0;
    for (int b = 0; b < 30; ++b) {
        for (int32_t i = 0; i < count; ++i)
            mono[i] = static_cast<float>(20000.0 * std::sin(2 * kPi * 440.0 * (b * count + i) / 44100.0));
        stage->ProcessMono(plain_format(count), mono.data(), pairs.data(), count);
        ASSERT_TRUE(all_finite(mono));
        double s = 0.0;
        for (float v : mono) s += double(v) * v;
        lastRms = std::sqrt(s / count);
    }
    // Percent units: the stored fast gain is the real gain / 100. The level
    // B = 3.3 x RMS is driven to the target.
    EXPECT_NEAR(20.0 * std::log10(lastRms * kLevelScale / 3000.0), 0.0, 0.5);
    EXPECT_LT(inside(stage).engine->fastGain[0], 0.01f);
}

}  // namespace

// The segment detection (cross-fade with the previous block below the overlap,
// window from there, multiplex power or per-channel squares) in four lanes
// gives the bits of the scalar loops, with the analysis windows of the framing
// and without, over block sequences whose history carries from block to block.
TEST(FftDynamicsDetection, FourLaneDetectionMatchesScalarBitForBit) {
    struct Framing {
        int32_t count, overlap;
    };
    const Framing framings[] = {{4096, 2048}, {4096, 1000}, {1000, 301}, {333, 0}, {4096, 0}, {2048, 1024}};
    struct Variant {
        uint8_t mpx, linked;
        int32_t frame;
        bool windows;
        uint8_t smooth = 0;
    };
    const Variant variants[] = {{1, 0, 4096, true},     {1, 0, 1024, true},     {0, 0, 4096, true},
                                {0, 1, 1024, true},     {1, 0, 1024, false},    {0, 0, 4096, false},
                                {0, 0, 512, true, 1},   {1, 0, 1024, true, 1},  {0, 1, 2048, true, 1},
                                {0, 0, 16384, true, 1}};
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    auto run = [&](bool lanes, const Variant& v) {
        set_optimised_path(lanes);
        auto eng = make_engine();
        eng->mpxPowerHalfGain = v.mpx;
        eng->linkedDetection = v.linked;
        eng->frameSize = v.frame;
        eng->smoothLevel = v.smooth;
        std::vector<float> out;
        int64_t pos = 0;
        for (int round = 0; round < 2; ++round)
            for (const Framing& fr : framings) {
                BlockFormat f = plain_format(fr.count, 48000.0f);
                f.overlap = fr.overlap;
                f.overlap2 = fr.overlap / 2;
                f.hop = fr.count - fr.overlap;
                int32_t log2 = 0;
                while ((1 << log2) < fr.count) ++log2;
                f.log2_size = log2;
                if (v.windows && (1 << log2) == fr.count) {
                    analyzer.Process(f, 0);
                    f.analyzer = &analyzer;
                }
                std::vector<float> buf;
                sine_block(buf, fr.count, 20000.0, 300.0 + 37.0 * round, 48000.0, pos);
                for (int32_t i = 0; i < fr.count; ++i) buf[2 * i + 1] *= 0.2f + 0.9f * float(i % 97) / 97.0f;
                pos += f.hop;
                std::vector<float> dst(buf.size(), 7.0f);
                eng->Process(nullptr, f, buf.data(), buf.data(), dst.data(), fr.count, 0.0f, 0);
                out.insert(out.end(), dst.begin(), dst.end());
                for (int ch = 0; ch < 2; ++ch) {
                    out.push_back(eng->maxAppliedGain[ch]);
                    out.push_back(eng->heldGain[ch]);
                }
            }
        set_optimised_path(true);
        return out;
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(testing::Message() << "mpx " << int(v.mpx) << " linked " << int(v.linked) << " frame " << v.frame
                                        << " windows " << v.windows << " smooth " << int(v.smooth));
        const std::vector<float> a = run(true, v), b = run(false, v);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        EXPECT_TRUE(all_finite(a));
    }
}

// A steady low tone read in rows shorter than a few of its periods: each row's
// plain sum depends on where the row falls on the tone's period, so the level
// beats with the block grid, and a gain that falls fast and rises slowly rides
// the beat (gain sidebands a few hertz off the tone). The windowed level reads
// the same level at every row. The engine is set as the AGC sets it (percent
// units, slow trackers, its example's speeds and target) on the chain's
// framing (4,096-sample blocks, half overlapped, the framing's windows); the
// gain is judged by the spread (max / min) of the committed gain over the last
// 4 s of 12 s.
TEST(FftDynamicsSmoothLevel, SteadyLowToneKeepsASteadyGainAtEveryFrameSize) {
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    auto spread_db = [&](int32_t frame, uint8_t smooth, double hz, float rate) {
        auto eng = make_engine();
        eng->frameSize = frame;
        eng->smoothLevel = smooth;
        eng->percentUnits = 1;
        eng->slowEnabled = 1;
        eng->upSpeed = 0.0000052f;
        eng->downSpeed = 0.00054f;
        eng->peakAllowance[0] = eng->peakAllowance[1] = 1.5f;
        eng->targetLevel[0] = eng->targetLevel[1] = 16384.0f * 1.2f;
        for (int ch = 0; ch < 2; ++ch) eng->fastGain[ch] = eng->slowGain[ch] = eng->combinedGain[ch] = 0.01f;
        BlockFormat f = plain_format(4096, rate);
        f.overlap = 2048;
        f.overlap2 = 1024;
        f.hop = 2048;
        f.log2_size = 12;
        analyzer.Process(f, 0);
        f.analyzer = &analyzer;
        const float* shape = analyzer.Window(4);
        const int blocks = static_cast<int>(12.0 * rate / f.hop), settled = static_cast<int>(8.0 * rate / f.hop);
        double lo = 1e30, hi = 0.0;
        std::vector<float> in, out(2 * 4096);
        for (int b = 0; b < blocks; ++b) {
            // -20 dBFS with the drive of 32, shaped by the block's input window
            // as the chain hands blocks over.
            sine_block(in, 4096, 0.1 * 32768.0 * 32.0, hz, rate, int64_t(b) * f.hop);
            for (int32_t i = 0; i < 2 * 4096; ++i) in[i] *= shape[i / 2];
            eng->Process(nullptr, f, in.data(), in.data(), out.data(), 4096, 0.0f, 0);
            if (b < settled) continue;
            lo = std::min(lo, double(eng->combinedGain[0]));
            hi = std::max(hi, double(eng->combinedGain[0]));
        }
        return 20.0 * std::log10(hi / lo);
    };
    double worstSmooth = 0.0, worstPlain = 0.0;
    for (float rate : {32000.0f, 44100.0f, 48000.0f}) {
        for (double hz : {40.0, 80.0}) {
            for (int32_t frame : {512, 1024, 2048, 16384}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << hz << " Hz tone, frame " << frame);
                const double smooth = spread_db(frame, 1, hz, rate);
                EXPECT_LT(smooth, 0.015);  // gain sidebands near -70 dBc or lower
                worstSmooth = std::max(worstSmooth, smooth);
                worstPlain = std::max(worstPlain, spread_db(frame, 0, hz, rate));
            }
        }
    }
    // The plain sums ride the beat several times as far.
    EXPECT_GT(worstPlain, 4.0 * worstSmooth);
}

}  // namespace fft_dynamics_test
