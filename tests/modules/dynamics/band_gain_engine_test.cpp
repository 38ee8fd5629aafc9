// Tests of the band-gain engine: set-up, gain curve, rate-weight curve,
// envelope expansion, smoothing and look-ahead, linking, output limiting and
// whole blocks on pink noise, steps, silence, squares and DC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/band_gain_select.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"
#include "support/band_gain_engine_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_gain_engine_test {

namespace {

constexpr int kStride = kBandStride;

struct PoolHolder {
    ScratchPool* pool = create_scratch_pool();
    ~PoolHolder() { destroy_scratch_pool(pool); }
};

// An engine with its own settings records and a scratch pool.
struct Rig {
    LevelControlSettings level;
    BandGainSettings gain;
    PoolHolder pool;
    BandGainEngine* engine = nullptr;
    BlockFormat block;

    explicit Rig(float fs = 48000.0f, int log2n = 12) {
        level.peq.Init();
        level.type_default = 2;
        level.SetDefaults();
        gain.level = &level;
        gain.attack_carry_on = 1;
        block.length = 1 << log2n;
        block.overlap = 0;
        block.log2_size = log2n;
        block.rate = fs;
        block.pool = pool.pool;
        block.hop = block.length;
    }
    BandGainEngine& make() {
        engine = new BandGainEngine(&gain, 0, 4096);
        return *engine;
    }
    ~Rig() { delete engine; }

    // Runs a mono or stereo stream through the engine block by block; the
    // envelope of channel 0 after each block goes into `gains` when given.
    void run(std::vector<float>& left, std::vector<float>* right = nullptr, std::vector<float>* gains = nullptr) {
        const int n = block.length;
        std::vector<float> buf(2 * kStride);
        uint8_t toggle = 0;
        if (gains) gains->assign(left.size(), 1.0f);
        for (size_t pos = 0; pos + n <= left.size(); pos += n) {
            std::copy(left.begin() + pos, left.begin() + pos + n, buf.begin());
            if (right) std::copy(right->begin() + pos, right->begin() + pos + n, buf.begin() + kStride);
            engine->ProcessBlock(block, buf.data(), right ? 2 : 1, &toggle);
            std::copy(buf.begin(), buf.begin() + n, left.begin() + pos);
            if (right) std::copy(buf.begin() + kStride, buf.begin() + kStride + n, right->begin() + pos);
            if (gains) std::copy(inside(engine).output_gain, inside(engine).output_gain + n, gains->begin() + pos);
        }
    }
};

double to_db(double g) { return 20.0 * std::log10(std::max(g, 1e-12)); }

// Pink noise by the Voss-McCartney-like three-pole filter on white noise,
// scaled to the given RMS.
std::vector<float> pink_noise(size_t n, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> x(n);
    double b0 = 0, b1 = 0, b2 = 0;
    for (size_t i = 0; i < n; i++) {
        const double w = white(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        x[i] = b0 + b1 + b2 + w * 0.1848;
    }
    double sum = 0;
    for (double v : x) sum += v * v;
    const double scale = rms / std::sqrt(sum / static_cast<double>(n));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<float>(x[i] * scale);
    return out;
}

// ---------------------------------------------------------------------------
// Settings record and set-up.

TEST(BandGainSettingsRecord, EverySettingSitsBeforeTheLevelPointer) {
    BandGainSettings s;
    const char* base = reinterpret_cast<const char*>(&s);
    const char* level = reinterpret_cast<const char*>(&s.level);
    EXPECT_LT(reinterpret_cast<const char*>(&s.ADAPTIVE_window_center_speed), level);
    EXPECT_LT(reinterpret_cast<const char*>(&s.parameters), level);
    EXPECT_GT(reinterpret_cast<const char*>(&s.band0_attack_result), level);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.alternative_rules), base);
    // Neutral values: both speed caps off, no non-linear release.
    EXPECT_GE(s.attackSpeedThreshold, 49.0f);
    EXPECT_GE(s.releaseSpeedThreshold, 49.0f);
    EXPECT_EQ(s.nonlinearRelease, 0.0f);
}

TEST(BandGainEngineSetup, ConstructionAndReset) {
    struct Row {
        int cap, stored;
    };
    for (Row row : {Row{4096, 512}, Row{513, 512}, Row{64, 64}, Row{128, 128}}) {
        Rig rig;
        BandGainEngine e(&rig.gain, 0, row.cap);
        EXPECT_EQ(inside(e).block_cap, row.stored);
        for (int i = 0; i < 18; i++) EXPECT_EQ(inside(e).ks.band_level[i], 4096.0f);
        for (int b = 0; b < 9; b++) {
            for (int c = 0; c < 2; c++) {
                for (int w = 0; w < 12; w++) EXPECT_EQ(inside(e).ks.band_state_saved[b][c].slot[w], kBandGainSlotResetValue[w]);
            }
        }
        for (int i = 0; i < kBandGainCurveTable; i++) ASSERT_EQ(inside(e).curve_table[i], 1.0f);
        EXPECT_EQ(inside(e).control_factor, 1);
        EXPECT_EQ(inside(e).upsample_gain, 0);
    }
}

TEST(BandGainEngineSetup, DecisionsByCase) {
    struct Row {
        const char* name;
        void (*edit)(BandGainSettings&, LevelControlSettings&);
        void (*check)(const BandGainEngine&);
    };
    const Row rows[] = {
        {"clip at the off value: no limit", [](BandGainSettings&, LevelControlSettings& l) { l.clip = 2050000.0f; },
         [](const BandGainEngine& e) { EXPECT_FALSE(inside(e).limit_active); }},
        {"clip just below: limit", [](BandGainSettings&, LevelControlSettings& l) { l.clip = 2049999.0f; },
         [](const BandGainEngine& e) { EXPECT_TRUE(inside(e).limit_active); }},
        {"limiter type 3 follows the adaptive limiter only",
         [](BandGainSettings& s, LevelControlSettings& l) {
             s.legacy_limiter = 3;
             l.clip = 1000.0f;
             s.ADAPTIVE_limiter = 1024.0f;
         },
         [](const BandGainEngine& e) { EXPECT_FALSE(inside(e).limit_active); }},
        {"type 3 is adaptive with detection 9", [](BandGainSettings&, LevelControlSettings& l) { l.Type12 = 3; },
         [](const BandGainEngine& e) {
             EXPECT_TRUE(inside(e).adaptive);
             EXPECT_EQ(inside(e).kp.detection_type, 9);
             EXPECT_EQ(inside(e).kp.rms_length, 1);  // rms_size 0 still gives 1
             EXPECT_EQ(inside(e).control_factor, 16);
         }},
        {"forced adaptive", [](BandGainSettings& s, LevelControlSettings&) { s.force_adaptive = 1; },
         [](const BandGainEngine& e) { EXPECT_TRUE(inside(e).adaptive); }},
        {"type 7 runs at a sixteenth", [](BandGainSettings&, LevelControlSettings& l) { l.DetectionType = 7; },
         [](const BandGainEngine& e) {
             EXPECT_EQ(inside(e).control_factor, 16);
             EXPECT_EQ(inside(e).control_shift, 4);
             EXPECT_TRUE(inside(e).upsample_gain);
         }},
        {"speed-up with type 5", [](BandGainSettings& s, LevelControlSettings& l) {
             s.allow_SPEEDUP = 1;
             l.DetectionType = 5;
         },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).control_factor, 16); }},
        {"type 0 stays at the full rate", [](BandGainSettings& s, LevelControlSettings&) { s.allow_SPEEDUP = 1; },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).control_factor, 1); }},
        {"extra time constant 100 is off",
         [](BandGainSettings& s, LevelControlSettings& l) {
             s.extra_time_constant = 100.0f;
             l.window = 3.0f;
         },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).kp.extra_tc_coef, 0.0f); }},
        {"extra time constant 0 is off, not infinite",
         [](BandGainSettings& s, LevelControlSettings& l) {
             s.extra_time_constant = 0.0f;
             l.window = 3.0f;
         },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).kp.extra_tc_coef, 0.0f); }},
        {"peak mode 0.05", [](BandGainSettings& s, LevelControlSettings& l) {
             s.peak_mode = 0.05f;
             l.DetectionType = 1;
         },
         [](const BandGainEngine& e) { EXPECT_FLOAT_EQ(inside(e).kp.peak_slope, -9.0f); }},
        {"attack cap without symmetry", [](BandGainSettings& s, LevelControlSettings&) { s.attackSpeedThreshold = 20.0f; },
         [](const BandGainEngine& e) { EXPECT_NEAR(inside(e).kp.attack_speed_limit, 9.0f, 1e-4f); }},
        {"attack cap with energy detection",
         [](BandGainSettings& s, LevelControlSettings& l) {
             s.attackSpeedThreshold = 10.0f;
             l.DetectionType = 5;
         },
         [](const BandGainEngine& e) { EXPECT_NEAR(inside(e).kp.attack_speed_limit, 9.0f, 1e-4f); }},
        {"limit time 1 ms at 48 kHz", [](BandGainSettings& s, LevelControlSettings&) { s.limit_speed = 1.0f; },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).limit_lookahead, 48); }},
        {"limit time 0", [](BandGainSettings& s, LevelControlSettings&) { s.limit_speed = 0.0f; },
         [](const BandGainEngine& e) {
             EXPECT_EQ(inside(e).limit_lookahead, 0);
             EXPECT_EQ(inside(e).limit_ramp[0], 1.0f);
         }},
        {"very long limit time", [](BandGainSettings& s, LevelControlSettings&) { s.limit_speed = 1e6f; },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).limit_lookahead, 1920); }},
        {"five combined computers",
         [](BandGainSettings& s, LevelControlSettings&) {
             s.dynamicattackrelease_dynamic_speed_change = 2.0f;
             s.dynamicattackrelease_dynamic_speed_change_rel_fast = 0.5f;
         },
         [](const BandGainEngine& e) {
             EXPECT_EQ(inside(e).kp.group_bands, 5);
             EXPECT_TRUE(inside(e).kp.combine_bands);
             // The slower computers get the longer times.
             EXPECT_LT(inside(e).kp.release_coef_scale[0], inside(e).kp.release_coef_scale[4]);
         }},
        {"speed change 1.001 keeps one computer",
         [](BandGainSettings& s, LevelControlSettings&) {
             s.dynamicattackrelease_dynamic_speed_change = 1.001f;
             s.dynamicattackrelease_dynamic_speed_change_rel_fast = 0.5f;
         },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).kp.group_bands, 1); }},
        {"release brake off under the alternative rules",
         [](BandGainSettings& s, LevelControlSettings&) {
             s.release_brake = 5.0f;
             s.alternative_rules = 1;
         },
         [](const BandGainEngine& e) { EXPECT_EQ(inside(e).kp.band_peak_gate[0], 1.0f); }},
        {"release brake on", [](BandGainSettings& s, LevelControlSettings&) { s.release_brake = 500.0f; },
         [](const BandGainEngine& e) { EXPECT_LT(inside(e).kp.band_peak_gate[0], 1.0f); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.edit(rig.gain, rig.level);
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        row.check(e);
        e.ReleaseScratch();
    }
}

TEST(BandGainEngineSetup, RebuildsOnlyWhenAnInputChanges) {
    Rig rig;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    const uint64_t first = inside(e).full_setups;
    const float coef = inside(e).kp.release_coef[0];
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    EXPECT_EQ(inside(e).full_setups, first);
    rig.level.upspeed = 300.0f;
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    EXPECT_EQ(inside(e).full_setups, first + 1);
    EXPECT_LT(inside(e).kp.release_coef[0], coef);
    rig.block.rate = 44100.0f;  // geometry
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    EXPECT_EQ(inside(e).full_setups, first + 2);
    inside(e).control_shift_request = 2;  // an owner's value
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    EXPECT_EQ(inside(e).full_setups, first + 3);
}

TEST(BandGainEngineSetup, LimiterRampAndItsLaneReversedCopy) {
    Rig rig(44100.0f);
    rig.gain.limit_speed = 1.0f;  // 44.1 samples: 44, rounded up to 48
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    ASSERT_EQ(inside(e).limit_lookahead, 48);
    for (int i = 0; i < 48; i++) EXPECT_FLOAT_EQ(inside(e).limit_ramp[i], i / 48.0f);
    EXPECT_EQ(inside(e).limit_ramp[48], 1.0f);
    for (int j = 0; j < 64; j += 4) {
        for (int m = 0; m < 4; m++) EXPECT_EQ(inside(e).limit_ramp_rev[j + m], inside(e).limit_ramp[j + 3 - m]);
    }
}

// ---------------------------------------------------------------------------
// Gain curve.

TEST(BandGainEngineCurve, StaticLawWithoutKneeMatchesThePowerLaw) {
    for (float ratio : {2.0f, 4.0f, 10.0f}) {
        SCOPED_TRACE(ratio);
        Rig rig;
        rig.level.knee = 0.0f;  // K = 1: no soft knee
        rig.level.ratio = ratio;
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        e.ReleaseScratch();
        const double s = 1.0 - 1.0 / ratio;
        for (int k = 1; k <= 512; k += 7) {
            const double u = k / 512.0;
            ASSERT_NEAR(inside(e).curve_gain[k], std::pow(u, s), 2e-4 + 1e-3 * std::pow(u, s)) << "k " << k;
        }
        for (int k = 513; k < 2050; k += 97) ASSERT_EQ(inside(e).curve_gain[k], 1.0f);
        EXPECT_EQ(inside(e).curve_gain[0], 0.0001f);  // a zero gain is stored as 0.0001
    }
}

TEST(BandGainEngineCurve, SoftKneeIsMonotoneAndMeetsTheLawOutsideIt) {
    Rig rig;
    rig.level.knee = 6.0f;  // K = 2
    rig.level.ratio = 4.0f;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    for (int k = 1; k < 2049; k++) ASSERT_LE(inside(e).curve_gain[k], inside(e).curve_gain[k + 1] + 1e-6f) << k;
    EXPECT_EQ(inside(e).curve_gain[1100], 1.0f);                                    // u > K
    EXPECT_NEAR(inside(e).curve_gain[128], std::pow(0.25, 0.75), 2e-3);             // u < 1/K
}

// ---------------------------------------------------------------------------
// Rate-weight curve.

TEST(BandGainEngineCurvePower, NegativePowerFlatAndNonMonotoneCurves) {
    Rig rig;
    BandGainEngine& e = rig.make();
    const float shaped[] = {0.1f, 0.4f, 0.9f, 0.3f, 1.0f, 0.2f};
    e.ScaleCurvePower(shaped, 6, -1.0f);
    for (float t : inside(e).curve_table) ASSERT_EQ(t, 1.0f);

    const float flat[] = {0.5f, 0.5f, 0.5f, 0.5f};  // M = E: no shape
    e.ScaleCurvePower(flat, 4, 1.0f);
    for (int i = 0; i < 4; i++) EXPECT_EQ(inside(e).curve_table[i], 1.0f);

    e.ScaleCurvePower(shaped, 6, 2.0f);
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(std::isfinite(inside(e).curve_table[i]));
        EXPECT_GE(inside(e).curve_table[i], 0.0f);
        EXPECT_LE(inside(e).curve_table[i], 1.0f);
    }
}

TEST(BandGainEngineCurvePower, ReducedRateAveragingStaysInsideTheCurve) {
    Rig rig;
    rig.level.DetectionType = 7;  // factor 16
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    ASSERT_EQ(inside(e).control_factor, 16);
    // 20 points: the second run has only 4 of them; entries after the curve
    // hold stale values that must not enter the mean.
    std::fill(inside(e).curve_table, inside(e).curve_table + 64, 1e9f);
    float curve[20];
    for (int i = 0; i < 20; i++) curve[i] = 0.05f * static_cast<float>(i);
    e.ScaleCurvePower(curve, 20, 1.0f);
    // Reference in double: the shaped entries, then the mean of each run.
    std::vector<double> t(20);
    double m = 0;
    for (int i = 0; i < 20; i++) m = std::max(m, t[i] = curve[i]);
    const double ee = std::max(2 * t[0] - t[1], 0.0);
    double g = 0;
    for (int i = 19; i >= 0; i--) {
        g = std::max(g, t[i]);
        const double h = (g - ee) / (m - ee);
        t[i] = h > 0.50000006 ? 1.0 : std::sqrt(2 * h);
    }
    double first = 0, second = 0;
    for (int i = 0; i < 16; i++) first += t[i];
    for (int i = 16; i < 20; i++) second += t[i];
    EXPECT_NEAR(inside(e).curve_table[0], first / 16, 1e-5);
    EXPECT_NEAR(inside(e).curve_table[1], second / 4, 1e-5);
}

// ---------------------------------------------------------------------------
// Envelope expansion.

TEST(BandGainUpsample, CasesTable) {
    struct Row {
        const char* name;
        void (*fn)(float*, int32_t);
        std::vector<float> in;
        int n;
        std::vector<float> want;
    };
    std::vector<float> m7(16 * 3, 0.0f);
    for (int j = 0; j < 16; j++) {
        m7[j] = 1.0f;
        m7[16 + j] = 0.5f;
        m7[32 + j] = 0.5f + 0.5f * j / 16.0f;
    }
    const Row rows[] = {
        {"factor 2 {1, 0}", gain_upsample2, {1, 0}, 4, {1, 1, 0.5f, 0}},
        {"factor 2 {1, 0} four lanes", gain_upsample2_vec, {1, 0}, 4, {1, 1, 0.5f, 0}},
        {"one value, factor 4", gain_upsample4, {0.3f}, 4, {0.3f, 0.3f, 0.3f, 0.3f}},
        {"one value, factor 8 four lanes", gain_upsample8_vec, {0.7f}, 8, std::vector<float>(8, 0.7f)},
        {"type 7 {1, 0.5, 1}", gain_upsample16_mode7, {1, 0.5f, 1}, 48, m7},
        {"type 7 {1, 0.5, 1} four lanes", gain_upsample16_mode7_vec, {1, 0.5f, 1}, 48, m7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> env(row.n + 8, -7.0f);
        std::copy(row.in.begin(), row.in.end(), env.begin());
        row.fn(env.data(), row.n);
        for (int k = 0; k < row.n; k++) EXPECT_FLOAT_EQ(env[k], row.want[k]) << "k " << k;
        EXPECT_EQ(env[row.n], -7.0f);  // nothing written past n
    }
    std::vector<float> hold = {1, 2, 3, 4};
    gain_upsample_hold(hold.data(), 4, 0);
    EXPECT_EQ(hold, (std::vector<float>{1, 2, 3, 4}));
    gain_upsample_hold(hold.data(), 4, 1);
    EXPECT_EQ(hold, (std::vector<float>{1, 1, 2, 2}));
}

// Centred ramps against linear interpolation in double at the centred
// positions i N + N/2, and the scalar against the four-lane form.
TEST(BandGainUpsample, MatchesInterpolationAndBothFormsAgree) {
    using Fn = void (*)(float*, int32_t);
    const struct {
        int factor;
        Fn scalar, lanes;
    } forms[] = {{2, gain_upsample2, gain_upsample2_vec},
                 {4, gain_upsample4, gain_upsample4_vec},
                 {8, gain_upsample8, gain_upsample8_vec},
                 {16, gain_upsample16, gain_upsample16_vec},
                 {16, gain_upsample16_mode7, gain_upsample16_mode7_vec}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.05f, 1.0f);
    for (size_t f = 0; f < std::size(forms); f++) {
        const int factor = forms[f].factor;
        for (int n : {4096, 2048 + factor * 3, 64}) {
            SCOPED_TRACE(testing::Message() << "factor " << factor << " n " << n << " form " << f);
            const int m = n / factor;
            std::vector<float> v(m);
            for (float& x : v) x = dist(rng);
            std::vector<float> a(n + 4), b(n + 4);
            std::copy(v.begin(), v.end(), a.begin());
            std::copy(v.begin(), v.end(), b.begin());
            forms[f].scalar(a.data(), n);
            forms[f].lanes(b.data(), n);
            for (int k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << k;
            if (f == 4) continue;  // type 7 follows minima, not the interpolation
            for (int k = 0; k < n; k++) {
                const double pos = (k - factor / 2.0) / factor;  // in control steps
                double want;
                if (pos <= 0) {
                    want = v[0];
                } else if (pos >= m - 1) {
                    want = v[m - 1];
                } else {
                    const int i = static_cast<int>(pos);
                    const double fr = pos - i;
                    want = v[i] * (1 - fr) + v[i + 1] * fr;
                }
                ASSERT_NEAR(a[k], want, 1e-6) << k;
            }
        }
    }
}

TEST(BandGainUpsample, EngineChoosesTheSameGainsOnBothPaths) {
    Rig rig;
    rig.level.DetectionType = 7;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    std::vector<float> a(4096 + 8), b(4096 + 8);
    for (int i = 0; i < 256; i++) a[i] = b[i] = 0.5f + 0.4f * std::sin(i * 0.3f);
    set_optimised_path(true);
    e.UpsampleGain(a.data(), 4096);
    set_optimised_path(false);
    e.UpsampleGain(b.data(), 4096);
    set_optimised_path(true);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 4096 * sizeof(float)));
}

// ---------------------------------------------------------------------------
// Smoothing, look-ahead minimum and linking.

TEST(BandGainShaping, MovingAverageAndMinimumAgainstDouble) {
    Rig rig;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    const int n = 4096;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> src(2 * kStride), dst(2 * kStride);
    for (int i = 0; i < n; i++) src[kStride + i] = dist(rng);
    for (int a : {8, 64, 1024}) {
        SCOPED_TRACE(a);
        e.SmoothChannel(src.data(), dst.data(), 1, a);
        for (int i = 0; i < n; i++) {
            double sum = 0;
            int count = 0;
            for (int k = std::max(0, i - a); k <= std::min(n - 1, i + a); k++, count++) sum += src[kStride + k];
            ASSERT_NEAR(dst[kStride + i], sum / count, 1e-6) << i;
        }
    }
    // In place gives the same.
    std::vector<float> inplace = src;
    e.SmoothChannel(inplace.data(), inplace.data(), 1, 8);
    e.SmoothChannel(src.data(), dst.data(), 1, 8);
    for (int i = 0; i < n; i++) ASSERT_EQ(inplace[kStride + i], dst[kStride + i]);

    for (int h : {8, 48, 5000}) {
        SCOPED_TRACE(h);
        std::vector<float> y(src.begin() + kStride, src.begin() + kStride + n);
        const std::vector<float> orig = y;
        BandGainEngine::LookaheadMinimum(y.data(), n, h);
        for (int i = 0; i < n; i++) {
            const float want = i + h < n ? std::min(orig[i], orig[i + h]) : std::min(orig[i], orig[n - 1]);
            ASSERT_EQ(y[i], want) << i;
        }
    }
}

TEST(BandGainShaping, ShapingWidthsFollowTheSettings) {
    struct Row {
        float lookahead, lowpass;
        int want_h;
    };
    // 1 ms at 48 kHz: 48; 0.1 ms: 8; 0: none.
    for (Row row : {Row{1.0f, 0.0f, 48}, Row{0.1f, 0.0f, 8}, Row{0.0f, 0.0f, 0}}) {
        SCOPED_TRACE(row.lookahead);
        Rig rig;
        rig.gain.lookahead = row.lookahead;
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        float* g0 = inside(e).band_gain_buffers[0];
        for (int i = 0; i < 4096; i++) g0[i] = 1.0f;
        g0[3000] = 0.25f;
        e.ApplyLookaheadDelay(0);
        int first = -1;
        for (int i = 0; i < 4096 && first < 0; i++) {
            if (inside(e).output_gain[i] < 0.5f) first = i;
        }
        EXPECT_EQ(first, 3000 - row.want_h);
        e.ReleaseScratch();
    }
}

TEST(BandGainLinking, CasesAndZeroGains) {
    struct Row {
        const char* name;
        float separation, linking, keep;
        float g0, g1, want0, want1;
    };
    const Row rows[] = {
        {"unlinked", 1.0f, 32.0f, 0.0f, 0.5f, 0.25f, 0.5f, 0.25f},
        {"separation 0: both take the smaller", 0.0f, 32.0f, 0.0f, 0.5f, 0.25f, 0.25f, 0.25f},
        {"linking 0 dB", 1.0f, 0.0f, 0.0f, 0.5f, 0.25f, 0.25f, 0.25f},
        {"linking 6 dB", 1.0f, 6.0206f, 0.0f, 0.8f, 0.1f, 0.2f, 0.1f},
        {"zero gain, separation 0", 0.0f, 32.0f, 1.0f, 0.0f, 0.5f, 0.0f, 0.0f},
        {"zero gains, keep sum", 0.5f, 32.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.level.channel_separation = row.separation;
        rig.gain.channel_linking = row.linking;
        rig.gain.keep_sum_of_channels_constant = row.keep;
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        e.ReleaseScratch();
        std::vector<float> g(2 * kStride);
        std::fill(g.begin(), g.begin() + 4096, row.g0);
        std::fill(g.begin() + kStride, g.begin() + kStride + 4096, row.g1);
        e.LinkOutputGain(g.data(), 2, true, true);
        for (int i : {0, 2048, 4095}) {
            ASSERT_TRUE(std::isfinite(g[i]) && std::isfinite(g[kStride + i]));
            EXPECT_NEAR(g[i], row.want0, 1e-4);
            EXPECT_NEAR(g[kStride + i], row.want1, 1e-4);
        }
        EXPECT_TRUE(std::isfinite(inside(e).mid_block_ratio[0]) && std::isfinite(inside(e).mid_block_ratio[1]));
    }
}

// ---------------------------------------------------------------------------
// Output limiting.

TEST(BandGainLimiter, RampLimiterKeepsEverySampleUnderTheLimit) {
    for (bool peak_first : {false, true}) {
        SCOPED_TRACE(peak_first);
        Rig rig;
        rig.level.clip = 10000.0f;
        rig.level.threshold = 32768.0f;  // no compression: the limiter alone
        rig.level.ratio = 1.0f;
        rig.gain.limit_speed = 1.0f;
        rig.make();
        const int n = 4096;
        std::vector<float> x(n * 4);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
        for (float& v : x) v = d(rng);
        // Peaks of 4x the limit, one of them on the first sample of a block.
        x[n + 100] = 40000.0f;
        x[2 * n] = peak_first ? -40000.0f : 0.0f;
        x[3 * n - 1] = 40000.0f;
        rig.run(x);
        float peak = 0;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, 10000.0f * 1.0001f);
        EXPECT_NEAR(std::fabs(x[n + 100]), 10000.0f, 1.0f);
    }
}

TEST(BandGainLimiter, CurveStepsBoundThePeakOnBothPaths) {
    Rig rig;
    rig.gain.limit_speed = 2.0f;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    const int n = 1000;
    std::vector<float> t(n, 1.0f), x(n), y, g(n);
    for (int i = 0; i < n; i++) x[i] = 1000.0f * std::sin(i * 0.05f);
    x[500] = 8000.0f;
    const float limit = 2000.0f;
    // Scalar pair.
    y = x;
    e.PostProcessStepB(n, 0, t.data(), x.data(), g.data(), limit);
    e.PostProcessStepD(n, 0, t.data(), y.data(), x.data(), g.data(), limit);
    for (int i = 0; i < n; i++) ASSERT_LE(std::fabs(y[i]), limit * 1.0001f) << i;
    EXPECT_NEAR(y[500], limit, 0.5f);
    // The reduction starts along the ramp before the peak.
    EXPECT_LT(g[500 - 40], 1.0f);
    EXPECT_EQ(g[500 - 200], 1.0f);
    // Four-lane pair: decides per group of four, also never above the limit.
    y = x;
    std::fill(g.begin(), g.end(), 1.0f);
    e.PostProcessStepA(n, 0, t.data(), x.data(), g.data(), limit);
    e.PostProcessStepC(n, 0, t.data(), y.data(), x.data(), g.data(), limit);
    for (int i = 0; i < n; i++) ASSERT_LE(std::fabs(y[i]), limit * 1.0001f) << i;
}

// ---------------------------------------------------------------------------
// Whole blocks.

struct StepResult {
    double before_db, after_db, back_db;
    int attack_90, release_90;  // samples from the step to 90 % of the change
};

// Runs a stream of `rms_low`, then `rms_high` from `step_up`, then `rms_low`
// from `step_down`; returns the envelope in dB (one value per sample).
std::vector<double> run_envelope(Rig& rig, std::vector<float> x) {
    std::vector<float> g;
    rig.run(x, nullptr, &g);
    std::vector<double> db(g.size());
    for (size_t i = 0; i < g.size(); i++) db[i] = to_db(g[i]);
    return db;
}

double mean(const std::vector<double>& v, size_t a, size_t b) {
    double s = 0;
    for (size_t i = a; i < b; i++) s += v[i];
    return s / static_cast<double>(b - a);
}

TEST(BandGainEngineBlocks, DcSettlesOnTheStaticCurve) {
    for (float ratio : {2.0f, 4.0f, 1000.0f}) {
        for (float level : {12000.0f, 24000.0f}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << " level " << level);
            Rig rig;
            rig.level.knee = 0.0f;
            rig.level.ratio = ratio;
            rig.make();
            std::vector<float> x(4096 * 12, level);
            const std::vector<double> db = run_envelope(rig, x);
            const double s = 1.0 - 1.0 / std::max(ratio, 1.0f);
            const double want = to_db(std::pow(8192.0 / level, s));
            EXPECT_NEAR(db[db.size() - 100], want, 0.5);
        }
    }
}

// Three bands of pink noise (split by one-pole filters in double), each through
// its own engine, with a 10 dB step up and back down. Plateaus of about 8 s;
// the envelope is judged in 100 ms means. Every band runs twice: on the
// compiled kernel members and on the run-time-flag reference build; the
// attack and release times of both must agree within 20 %.
TEST(BandGainEngineBlocks, PinkNoiseStepThroughThreeBands) {
    const int fs = 48000;
    const size_t n = 4096 * 282;  // 24 s
    std::vector<float> base = pink_noise(n, 3000.0, 11);
    const size_t up = 4096 * 94 + 1000, down = 4096 * 188 + 1000, end = 4096 * 282;
    for (size_t i = up; i < down; i++) base[i] *= 3.1622777f;  // +10 dB
    // Complementary split at 250 Hz and 2.5 kHz.
    std::vector<std::vector<float>> bands(3, std::vector<float>(n));
    double lp1 = 0, lp2 = 0;
    const double a1 = 1 - std::exp(-2 * M_PI * 250.0 / fs), a2 = 1 - std::exp(-2 * M_PI * 2500.0 / fs);
    for (size_t i = 0; i < n; i++) {
        lp1 += a1 * (base[i] - lp1);
        lp2 += a2 * (base[i] - lp2);
        bands[0][i] = static_cast<float>(lp1);
        bands[1][i] = static_cast<float>(lp2 - lp1);
        bands[2][i] = static_cast<float>(base[i] - lp2);
    }
    const double ratio = 3.0, slope = 1 - 1 / ratio;
    const size_t w = fs / 10;
    const size_t plateau = fs * 3;
    for (int b = 0; b < 3; b++) {
      int times[2][4] = {};
      for (int reference = 0; reference < 2; reference++) {
        SCOPED_TRACE(testing::Message() << "band " << b << (reference ? " reference build" : " compiled members"));
        Rig rig(fs);
        rig.level.knee = 0.0f;
        rig.level.ratio = static_cast<float>(ratio);
        rig.level.threshold = 150.0f;  // well below the band levels
        inside(rig.make()).use_reference_kernels = static_cast<uint8_t>(reference);
        const std::vector<double> db = run_envelope(rig, bands[b]);
        if (!reference) {
            EXPECT_EQ(inside(rig.engine).ks.reference_fallbacks[0], 0u);
        }
        const double before = mean(db, up - plateau, up);
        const double after = mean(db, down - plateau, down);
        const double back = mean(db, end - plateau, end);
        // Scale invariance above the threshold: the plateaus differ by the
        // static slope times the 10 dB step.
        EXPECT_NEAR(before - after, 10.0 * slope, 0.5);
        EXPECT_NEAR(back, before, 0.5);
        // Time from a step until the 100 ms mean has made `share` of the change.
        auto reach = [&](size_t from, size_t to, double start, double target, double share) {
            for (size_t i = from; i + w < to; i += w / 4) {
                const double v = mean(db, i, i + w);
                if ((target - start) * (v - (start + share * (target - start))) >= 0) return static_cast<int>(i - from);
            }
            return -1;
        };
        const int attack_half = reach(up, down, before, after, 0.5);
        const int attack_90 = reach(up, down, before, after, 0.9);
        const int release_half = reach(down, end, after, back, 0.5);
        const int release_90 = reach(down, end, after, back, 0.9);
        ASSERT_GE(attack_90, 0);
        ASSERT_GE(release_90, 0);
        // Attack: half the change within 0.25 s, 90 % within 2 s; release:
        // slower than the attack, 90 % within 3 s.
        EXPECT_LT(attack_half, fs / 4);
        EXPECT_LT(attack_90, fs * 2);
        EXPECT_LT(release_90, fs * 3);
        EXPECT_GE(release_half, attack_half);
        // 20 to 70 ms after each step the attack has done more of its change
        // than the release of its own.
        const size_t early = fs / 50, late = fs * 7 / 100;
        const double attack_share = (before - mean(db, up + early, up + late)) / (before - after);
        const double release_share = (mean(db, down + early, down + late) - after) / (back - after);
        EXPECT_GT(attack_share, release_share);
        EXPECT_GT(attack_share, 0.3);
        // No deep undershoot after the step up.
        for (size_t i = up; i + w < down; i += w) EXPECT_GT(mean(db, i, i + w), after - 3.0);
        const int t[4] = {attack_half, attack_90, release_half, release_90};
        std::copy(t, t + 4, times[reference]);
      }
      // Same trajectories on both builds: each time within 20 % (and at
      // least one 100 ms window's step of 25 ms apart is allowed to round).
      for (int k = 0; k < 4; k++) {
          const double a = times[0][k], r = times[1][k];
          EXPECT_LE(std::fabs(a - r), std::max(0.2 * r, fs / 40.0)) << "band " << b << " time " << k;
      }
    }
}

TEST(BandGainEngineBlocks, LookaheadMakesTheGainFallBeforeTheStep) {
    int crossing[2] = {-1, -1};
    for (int pass = 0; pass < 2; pass++) {
        Rig rig;
        rig.level.knee = 0.0f;
        rig.level.ratio = 4.0f;
        rig.gain.lookahead = pass ? 10.0f : 0.0f;  // 480 samples at 48 kHz
        rig.make();
        std::vector<float> x(4096 * 6, 4000.0f);
        const int step = 4096 * 4 + 2048;
        for (size_t i = step; i < x.size(); i++) x[i] = 20000.0f;
        const std::vector<double> db = run_envelope(rig, x);
        for (size_t i = 4096 * 3; i < db.size() && crossing[pass] < 0; i++) {
            if (db[i] < -1.0) crossing[pass] = static_cast<int>(i);
        }
        if (pass == 0) {
            EXPECT_GE(crossing[0], step);
        }
    }
    EXPECT_EQ(crossing[0] - crossing[1], 480);
}

TEST(BandGainEngineBlocks, FiniteForSilenceSquareAndDcAtAllRates) {
    for (float fs : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int signal = 0; signal < 3; signal++) {
            for (int variant = 0; variant < 4; variant++) {
                SCOPED_TRACE(testing::Message() << "fs " << fs << " signal " << signal << " variant " << variant);
                Rig rig(fs, 11);
                rig.level.ratio = 4.0f;
                rig.level.clip = 20000.0f;
                rig.gain.lookahead = 3.0f;
                rig.gain.lowpass_filter_start = 200.0f;
                if (variant == 1) {
                    rig.level.DetectionType = 7;  // reduced control rate
                    rig.gain.second_group = 1;    // second and third groups
                    rig.gain.mid_side = 1;
                }
                if (variant == 2) {
                    rig.level.itu1770 = 1;        // frequency weighting
                    rig.gain.dynamicattackrelease_dynamic_speed_change = 2.0f;
                    rig.gain.dynamicattackrelease_dynamic_speed_change_rel_slow = 0.5f;
                    rig.gain.peak_limiter_mode = 1;
                }
                std::vector<float> w(2048, 1.0f);
                if (variant == 3) {
                    rig.level.DetectionType = 5;  // RMS detector
                    rig.gain.rms_size = 20;
                    rig.gain.allow_SPEEDUP = 1;
                    rig.gain.legacy_limiter = 2;
                    rig.block.overlap = 512;
                    rig.block.hop = 2048 - 512;
                }
                BandGainEngine& e = rig.make();
                if (variant == 3) {
                    inside(e).detector_cut_hz = 150.0f;
                    inside(e).overlap_window_in = w.data();
                    inside(e).overlap_window_out = w.data();
                    inside(e).band_drive[0] = 1.0f;
                }
                std::vector<float> l(2048 * 8), r(2048 * 8);
                for (size_t i = 0; i < l.size(); i++) {
                    const float v = signal == 0 ? 0.0f : signal == 1 ? ((i / 37) % 2 ? 32767.0f : -32767.0f) : 32767.0f;
                    l[i] = v;
                    r[i] = -v;
                }
                rig.run(l, &r);
                for (size_t i = 0; i < l.size(); i++) {
                    ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
                }
                // The limiter bounds the output, except DC under a detector
                // cut, which the high-passed detector does not see.
                if (signal != 0 && !(variant == 3 && signal == 2)) {
                    EXPECT_LE(std::fabs(l[l.size() - 1]), 20000.0f * 1.001f);
                }
            }
        }
    }
}

TEST(BandGainEngineBlocks, BlocksAllocateNothingAndGiveEverySetBack) {
    Rig rig;
    rig.gain.second_group = 1;
    rig.gain.lookahead = 2.0f;
    rig.level.clip = 20000.0f;
    rig.make();
    std::vector<float> x = pink_noise(4096 * 4, 8000.0, 2), y = x;
    std::vector<float> buf(2 * kStride);
    uint8_t toggle = 0;
    rig.engine->ProcessBlock(rig.block, buf.data(), 2, &toggle);  // first block builds the tables
    const int64_t before = kvtest::allocation_count();
    for (int b = 0; b < 4; b++) {
        std::copy(x.begin() + b * 4096, x.begin() + (b + 1) * 4096, buf.begin());
        std::copy(y.begin() + b * 4096, y.begin() + (b + 1) * 4096, buf.begin() + kStride);
        rig.engine->ProcessBlock(rig.block, buf.data(), 2, &toggle);
    }
    EXPECT_EQ(kvtest::allocation_count(), before);
    for (int i = 0; i < max_ss; i++) EXPECT_EQ(rig.pool.pool->ss_inuse[i], 0) << i;
}

TEST(BandGainEngineBlocks, AnExhaustedPoolLeavesTheBlockUnchanged) {
    Rig rig;
    rig.make();
    std::vector<float*> held;
    while (float* s = claim_ss(rig.pool.pool)) held.push_back(s);
    std::vector<float> buf(2 * kStride, 1234.0f);
    uint8_t toggle = 0;
    rig.engine->ProcessBlock(rig.block, buf.data(), 2, &toggle);
    for (int i = 0; i < 4096; i++) ASSERT_EQ(buf[i], 1234.0f);
    for (float* s : held) release_ss(rig.pool.pool, s);
    for (int i = 0; i < max_ss; i++) EXPECT_EQ(rig.pool.pool->ss_inuse[i], 0) << i;
}

TEST(BandGainEngineBlocks, PeakTableReadsClampAtItsEnd) {
    Rig rig;
    rig.level.DetectionType = 5;
    rig.gain.rms_size = 5;
    rig.gain.peak_limiter_mode = 2;
    BandGainEngine& e = rig.make();
    std::fill(std::begin(inside(e).peak_table), std::end(inside(e).peak_table), 1.0f);
    inside(e).peak_table[kBandGainPeakTable - 1] = 0.25f;
    inside(e).peak_table[kBandGainPeakTable - 2] = 0.25f;
    ASSERT_TRUE(e.SetupParameters(rig.block));
    for (int b = 2; b < kMaxGainBands; b++) inside(e).band_gain_buffers[b] = claim_ss(rig.pool.pool);
    // A level far beyond the table's 32 octaves; a wrapping index would read
    // an entry near the start of the table.
    float* a = inside(e).detector_set;
    for (int i = 0; i < kStride; i++) a[i] = 1e30f;
    e.ProcessBands(inside(e).detector_set, inside(e).detector_set_b, 0, nullptr, 0, 4096, 1.0f);
    for (int i = 100; i < 4000; i += 97) EXPECT_LE(inside(e).band_gain_buffers[0][i], 0.25f) << i;
    e.ReleaseScratch();
}

}  // namespace

namespace {

// The detector of a block-periodic sine: its amplitude is scaled by the
// weighting curve's value at the sine's bin.
TEST(BandGainAnalysis, WeightingScalesTheDetectorByTheCurve) {
    struct Row {
        const char* name;
        uint8_t head, bass;
        int bin;         // of 4,096 at 48 kHz (11.72 Hz per bin)
        double weight;   // curve value at that frequency
    };
    const double hz = 48000.0 / 4096.0;
    const Row rows[] = {
        {"head at 5.9 kHz", 1, 0, 500, 1.5849},
        {"head at 1.17 kHz", 1, 0, 100, 1.08 + 0.00045 * (100 * hz - 1000)},
        {"bass at 23 Hz", 0, 1, 2, 0.3 + 0.01 * (2 * hz - 20)},
        {"bass at 117 Hz", 0, 1, 10, 0.861 + 0.00105 * (10 * hz - 100)},
        {"bass leaves 1.17 kHz", 0, 1, 100, 1.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.level.itu1770_head = row.head;
        rig.level.itu1770_bass = row.bass;
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        std::vector<float> in(2 * kStride);
        for (int i = 0; i < 4096; i++) in[i] = static_cast<float>(10000.0 * std::sin(2 * M_PI * row.bin * i / 4096.0));
        e.SpectralAnalysis(in.data(), nullptr, 0);
        float peak = 0;
        for (int i = 0; i < 4096; i++) peak = std::max(peak, inside(e).detector_set[i]);
        EXPECT_NEAR(peak / 10000.0, row.weight, 2e-3);
        e.ReleaseScratch();
    }
}

// The rectified detector row and the block's peak on the vector path are
// those of the value-by-value path, with NaN samples (which the peak passes
// over) and the largest value in each lane position of a group.
TEST(BandGainAnalysis, RectifiedRowAndPeakAreTheSameOnBothPaths) {
    struct Case {
        const char* name;
        std::vector<int> nans;  // sample positions set to NaN
        int loudest;            // position of the largest magnitude
    };
    const Case cases[] = {
        {"no NaN, peak in the first lane", {}, 8},
        {"NaN first, peak in the last lane", {0}, 4095},
        {"NaN beside the peak and later in its lane", {1, 2, 11}, 3},
        {"NaN in every group's fifth lane", {4, 12, 20, 28, 36}, 2054},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> in(2 * kStride);
        for (int i = 0; i < 4096; i++) in[i] = static_cast<float>(900.0 * std::sin(0.37 * i) - 300.0 * std::cos(0.05 * i));
        for (int i : c.nans) in[i] = std::nanf("");
        in[c.loudest] = -20000.0f;
        std::vector<float> rows[2];
        float peaks[2];
        for (int path = 0; path < 2; path++) {
            set_optimised_path(path == 0);
            Rig rig;
            BandGainEngine& e = rig.make();
            ASSERT_TRUE(e.SetupParameters(rig.block));
            ASSERT_EQ(inside(e).control_factor, 1);
            ASSERT_FALSE(inside(e).rms_on && inside(e).rms_half > 0);
            e.SpectralAnalysis(in.data(), nullptr, 0);
            rows[path].assign(inside(e).detector_set, inside(e).detector_set + 4096);
            peaks[path] = inside(e).analysis_peak[0];
            e.ReleaseScratch();
        }
        set_optimised_path(true);
        EXPECT_EQ(std::memcmp(rows[0].data(), rows[1].data(), 4096 * sizeof(float)), 0);
        EXPECT_EQ(peaks[0], peaks[1]);
        EXPECT_FALSE(std::isnan(peaks[0]));
        EXPECT_GE(peaks[0], 19000.0f);
    }
}

}  // namespace

namespace {

// The third-group merge divides by band 0's gain: zero (and NaN) gains must
// leave finite envelopes; an empty range keeps the ratios at 1.
TEST(BandGainBandLoop, ThirdGroupMergeWithZeroGains) {
    for (uint8_t route : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(route));
        Rig rig;
        rig.gain.second_group = 1;
        rig.gain.alternative_rules = route;
        rig.gain.third_group_levels[0] = -6.0f;
        rig.gain.third_group_levels[1] = -3.0f;
        rig.gain.third_group_levels[2] = 6.0f;
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        ASSERT_TRUE(inside(e).third_group);
        for (int b = 2; b < kMaxGainBands; b++) inside(e).band_gain_buffers[b] = claim_ss(rig.pool.pool);
        const int n1 = inside(e).first_group;
        for (int k = 0; k < 4096; k++) {
            inside(e).band_gain_buffers[0][k] = k < 2048 ? 0.0f : (k == 3000 ? NAN : 0.5f);
            inside(e).band_gain_buffers[n1][k] = 0.3f;
            inside(e).band_gain_buffers[n1 + 1][k] = 0.0f;
            inside(e).band_gain_buffers[n1 + 2][k] = 0.2f;
        }
        e.MergeThirdGroup(0, 0, 4096);
        for (int k = 0; k < 4096; k++) {
            ASSERT_TRUE(std::isfinite(inside(e).band_gain_buffers[n1][k])) << k;
            if (k != 3000) {
                ASSERT_TRUE(std::isfinite(inside(e).band_gain_buffers[0][k])) << k;
            }
        }
        EXPECT_TRUE(std::isfinite(inside(e).merge_ratio[0]));
        EXPECT_TRUE(std::isfinite(inside(e).smooth_u[0]) && std::isfinite(inside(e).smooth_v[0]));
        e.MergeThirdGroup(0, 100, 100);
        EXPECT_EQ(inside(e).merge_ratio[0], 1.0f);
        EXPECT_EQ(inside(e).peak_ratio[0], 1.0f);
        e.ReleaseScratch();
    }
}

// The jump protection (second group) levels reach the gain that the engine
// applies only through the merge's band-0 route: without it the merge writes
// its result relative to band 0 into the second group's first envelope, and
// the applied gain is the same whatever the levels are.
TEST(BandGainBandLoop, JumpProtectionLevelsReachTheAppliedGainOnlyOnTheBandZeroRoute) {
    std::vector<float> x(4096 * 8);
    for (size_t i = 0; i < x.size(); i++) {
        const float a = (i / 4096) % 4 == 3 ? 24000.0f : 2000.0f;  // sudden jumps of +22 dB
        x[i] = a * std::sin(0.0131f * static_cast<float>(i));
    }
    for (uint8_t route : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(route));
        std::vector<float> gains[2], out[2];
        for (int levels = 0; levels < 2; levels++) {
            Rig rig;
            rig.level.ratio = 4.0f;
            rig.gain.second_group = 1;
            rig.gain.alternative_rules = route;
            rig.gain.second_group_low_db = levels ? 0.0f : 6.0f;
            rig.gain.second_group_high_db = levels ? 3.0f : 12.0f;
            rig.gain.second_group_level_db = levels ? -6.0f : 0.0f;
            rig.gain.second_group_speed = 0.5f;
            rig.make();
            out[levels] = x;
            rig.run(out[levels], nullptr, &gains[levels]);
        }
        size_t differing = 0;
        for (size_t i = 0; i < x.size(); i++) differing += gains[0][i] != gains[1][i];
        if (route) {
            EXPECT_GT(differing, x.size() / 100);
        } else {
            EXPECT_EQ(differing, 0u);
            EXPECT_EQ(out[0], out[1]);
        }
    }
}

// "Override fast attack for relative attack/release": in a combined first
// group each block starts a faster computer from the level of the slower one
// below it when that stands higher, so after a fall the next rise is taken up
// at the fast speed from the held level. On 150 ms bursts 24 dB over a quiet
// pink noise the combined gain then reduces more at some point (by at least
// 0.3 dB) and never less (feed-forward detection; 0.01 dB allows for the
// gain smoothing), with fast and with slow times. Without a combined group
// (no dynamic speed adjustment) the switch has nothing to raise and the
// output stays bit for bit the same.
TEST(BandGainBandLoop, ImmediateAttackStartsTheFasterComputersFromTheSlowerLevel) {
    std::vector<float> x = pink_noise(48000 * 8, 6000.0, 7);
    for (size_t i = 0; i < x.size(); i++)
        if ((i / 7200) % 4 != 0) x[i] *= 0.063f;
    struct Case {
        float speed_change;  // "Maximum dynamic attack/release speed adjustment"
        float attack, release;
        bool acts;
    };
    for (const Case& k : {Case{4.0f, 30.0f, 500.0f, true}, Case{4.0f, 300.0f, 3000.0f, true},
                          Case{1.0f, 30.0f, 500.0f, false}}) {
        SCOPED_TRACE(testing::Message() << k.speed_change << " " << k.attack << " " << k.release);
        std::vector<float> out[2], gains[2];
        for (uint8_t immediate : {0, 1}) {
            Rig rig;
            rig.level.ratio = 4.0f;
            rig.level.threshold = 2000.0f;
            rig.level.downspeed = k.attack;
            rig.level.upspeed = k.release;
            rig.gain.dynamicattackrelease_dynamic_speed_change = k.speed_change;
            rig.gain.dynamicattackrelease_dynamic_speed_change_rel_fast = 1.0f;
            rig.gain.dynamicattackrelease_dynamic_speed_change_rel_slow = 1.0f;
            rig.gain.dynamicattackrelease_immediate_attack = immediate;
            BandGainEngine& e = rig.make();
            out[immediate] = x;
            rig.run(out[immediate], nullptr, &gains[immediate]);
            EXPECT_EQ(inside(e).kp.combine_bands != 0, k.acts);
        }
        if (!k.acts) {
            EXPECT_EQ(out[0], out[1]);
            continue;
        }
        double deeper = 0.0, shallower = -100.0;
        for (size_t i = 0; i < x.size(); i++) {
            const double d = to_db(gains[1][i]) - to_db(gains[0][i]);
            deeper = std::min(deeper, d);
            shallower = std::max(shallower, d);
        }
        EXPECT_LT(deeper, -0.3);
        EXPECT_LT(shallower, 0.01);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Detector analysis: cut roll-off, drive tracking, overlap-add, RMS window.

// Factor of bin k under a cut at f Hz (N-point transform at fs), in double.
double cut_factor(int k, double f, int n, double fs) {
    double c = n / fs * f;
    if (c < 0.5) return 1.0;
    c -= 0.5;
    const int cut = static_cast<int>(c);
    if (k > cut) return 1.0;
    const double a = std::min(102.4 / (n / 8.0), 0.5);
    const double t = (c - cut) * (a - 1.0);
    double g = t > -0.100000024 ? 1.0 : t + 1.1;
    for (int j = cut; j > k; j--) g *= a;
    return g;
}

TEST(BandGainAnalysis, CutFrequencyRollsOffBelowTheCutBin) {
    struct Row {
        const char* name;
        float cut_hz;
        int bin;
    };
    const Row rows[] = {
        {"below half a bin: unchanged", 5.0f, 3},
        {"at the cut bin", 300.0f, 25},
        {"one bin below", 300.0f, 24},
        {"three bins below", 300.0f, 22},
        {"above the cut", 300.0f, 40},
        {"fraction that lowers the cut bin", 330.0f, 27},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        BandGainEngine& e = rig.make();
        inside(e).detector_cut_hz = row.cut_hz;
        ASSERT_TRUE(e.SetupParameters(rig.block));
        std::vector<float> in(2 * kStride);
        for (int i = 0; i < 4096; i++) in[i] = static_cast<float>(10000.0 * std::cos(2 * M_PI * row.bin * i / 4096.0));
        e.SpectralAnalysis(in.data(), nullptr, 0);
        float peak = 0;
        for (int i = 0; i < 4096; i++) peak = std::max(peak, inside(e).detector_set[i]);
        const double want = cut_factor(row.bin, row.cut_hz, 4096, 48000.0);
        EXPECT_NEAR(peak / 10000.0, want, 1e-3 + 1e-3 * want);
        e.ReleaseScratch();
    }
}

TEST(BandGainAnalysis, DriveChangesRescaleTheLevelState) {
    struct Row {
        const char* name;
        float from, to;
        double level_factor, smoothing;
    };
    const Row rows[] = {
        {"from 0: copy only", 0.0f, 2.0f, 1.0, 1.0},
        {"x1.05: level follows", 1.0f, 1.05f, 1.05, 1.0},
        {"x1.2: smoothing dropped", 1.0f, 1.2f, 1.2, 0.01},
        {"x0.5: smoothing dropped", 2.0f, 1.0f, 0.5, 0.01},
        {"unchanged", 1.0f, 1.0f, 1.0, 1.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        BandGainEngine& e = rig.make();
        ASSERT_TRUE(e.SetupParameters(rig.block));
        std::vector<float> in(2 * kStride, 0.0f);
        inside(e).band_drive[0] = row.from;
        e.SpectralAnalysis(in.data(), nullptr, 0);
        inside(e).ks.band_level[0] = 1000.0f;
        inside(e).band_smoothing[0] = 1.0f;
        inside(e).band_drive[0] = row.to;
        e.SpectralAnalysis(in.data(), nullptr, 0);
        EXPECT_NEAR(inside(e).ks.band_level[0], 1000.0 * row.level_factor, 1e-2);
        EXPECT_NEAR(inside(e).band_smoothing[0], row.smoothing, 1e-6);
        EXPECT_EQ(inside(e).drive_seen[0][0], row.to);
        e.ReleaseScratch();
    }
}

// With overlap windows the detector of a block is the windowed overlap-add of
// this block and the previous block's tail.
TEST(BandGainAnalysis, OverlapAddCarriesThePreviousTail) {
    Rig rig;
    rig.block.overlap = 1024;
    rig.block.hop = 4096 - 1024;
    BandGainEngine& e = rig.make();
    std::vector<float> w1(4096), w2(4096, 1.0f);
    for (int i = 0; i < 4096; i++) w1[i] = i < 1024 ? i / 1024.0f : (i >= 3072 ? (4096 - i) / 1024.0f : 1.0f);
    inside(e).overlap_window_in = w1.data();
    inside(e).overlap_window_out = w2.data();
    std::vector<float> a(2 * kStride, 0.0f), b(2 * kStride, 0.0f);
    for (int i = 0; i < 4096; i++) {
        a[i] = 100.0f;
        b[i] = 100.0f;
    }
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.SpectralAnalysis(a.data(), nullptr, 0);
    // First block: no history, the ramp-in of w1 shows.
    EXPECT_NEAR(inside(e).detector_set[512], 50.0f, 1e-3);
    e.ReleaseScratch();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.SpectralAnalysis(b.data(), nullptr, 0);
    // Second block: the fades add up to the constant.
    for (int i = 0; i < 3072; i += 64) EXPECT_NEAR(inside(e).detector_set[i], 100.0f, 1e-2) << i;
    e.ReleaseScratch();
}

// Blocks that carry a half-overlapped sin^2 framing window: with the level
// window (the window's inverse) the detector is the plain band signal over the
// whole block, not a level that swells and fades once per block. Where the
// previous block overlaps, its tail is added back; the rest is weighted.
TEST(BandGainAnalysis, FramedBlocksGiveTheDetectorThePlainSignal) {
    Rig rig;
    rig.block.overlap = 2048;
    rig.block.hop = 2048;
    BandGainEngine& e = rig.make();
    std::vector<float> win(4096), level(4096);
    for (int i = 0; i < 4096; i++) {
        const double s = std::sin(M_PI * i / 4096.0);
        win[i] = static_cast<float>(s * s);
        level[i] = 1.0f / std::max(win[i], 0.025f);
    }
    inside(e).overlap_window_out = level.data();
    // A 750 Hz tone (whole periods per hop) of amplitude 1000, framed.
    auto framed = [&](int block) {
        std::vector<float> x(2 * kStride, 0.0f);
        for (int i = 0; i < 4096; i++)
            x[i] = win[i] * 1000.0f * static_cast<float>(std::sin(2.0 * M_PI * 750.0 * (block * 2048 + i) / 48000.0));
        return x;
    };
    for (int block = 0; block < 3; block++) {
        ASSERT_TRUE(e.SetupParameters(rig.block));
        const std::vector<float> x = framed(block);
        e.SpectralAnalysis(x.data(), nullptr, 0);
        if (block > 0) {
            // The peak of every period (64 samples) is the tone's amplitude,
            // up to where the level window's floor starts (the last 5 %).
            for (int p = 0; p + 64 <= 3880; p += 64) {
                const float peak = *std::max_element(inside(e).detector_set + p, inside(e).detector_set + p + 64);
                EXPECT_NEAR(peak, 1000.0f, 2.0f) << "period at " << p << ", block " << block;
            }
        }
        e.ReleaseScratch();
    }
}

// Energy detectors with an RMS window read the RMS of a steady sine.
TEST(BandGainAnalysis, RmsWindowGivesTheRmsOfASteadySine) {
    for (int type : {5, 6, 9}) {
        for (int speedup : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " speedup " << speedup);
            Rig rig;
            rig.level.DetectionType = type;
            rig.gain.rms_size = 10;
            rig.gain.allow_SPEEDUP = static_cast<uint8_t>(speedup);
            BandGainEngine& e = rig.make();
            ASSERT_TRUE(e.SetupParameters(rig.block));
            ASSERT_TRUE(inside(e).rms_on);
            EXPECT_GT(inside(e).rms_half, 0);
            std::vector<float> in(2 * kStride);
            for (int i = 0; i < 4096; i++) in[i] = static_cast<float>(10000.0 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
            e.SpectralAnalysis(in.data(), nullptr, 0);
            const int m = 4096 >> inside(e).control_shift;
            for (int i = 0; i < m; i += m / 16) EXPECT_NEAR(inside(e).detector_set[i], 10000.0 / std::sqrt(2.0), 60.0) << i;
            // The four-lane and the scalar sums agree.
            std::vector<float> lanes(inside(e).detector_set, inside(e).detector_set + m);
            set_optimised_path(false);
            e.SpectralAnalysis(in.data(), nullptr, 0);
            set_optimised_path(true);
            for (int i = 0; i < m; i++) ASSERT_NEAR(inside(e).detector_set[i], lanes[i], 1e-4f * lanes[i] + 1e-3f) << i;
            e.ReleaseScratch();
        }
    }
}

// ---------------------------------------------------------------------------
// Set-up: second group, limiter powers, adaptive fields, merge factors.

TEST(BandGainEngineSetup, SecondGroupTermsAndMergeFactors) {
    Rig rig;
    rig.level.ratio = 4.0f;
    rig.level.downspeed = 30.0f;
    rig.level.upspeed = 300.0f;
    rig.gain.second_group = 1;
    rig.gain.second_group_attack = 2.0f;
    rig.gain.second_group_low_db = -6.0f;
    rig.gain.second_group_high_db = 3.0f;
    rig.gain.second_group_level_db = -2.0f;
    rig.gain.second_group_speed = 0.25f;
    rig.gain.third_group_levels[0] = -1.0f;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    const double s = 1 - 1 / 4.0;
    const double a = 30.0 * 0.25, b = 300.0;
    const double u = 2.06 * std::log(a / (b * 0.4)), v = 2.06 * std::log(2.0 * 0.625 / b);
    const double d = std::max(u - std::max(v, -6.0), 0.0);
    auto g = [](double db) { return std::pow(10.0, db * 0.05); };
    EXPECT_NEAR(inside(e).second_group_gain, g(std::max(u - v, 0.0) * s), 1e-4 * g(std::max(u - v, 0.0) * s));
    const double off = g(-2.0 + s * d), low = g(-6.0 + s * d);
    EXPECT_NEAR(inside(e).second_group_offset_gain, off, 1e-4 * off);
    EXPECT_NEAR(inside(e).second_group_low_gain, low, 1e-4 * low);
    EXPECT_NEAR(inside(e).second_group_high_ratio, std::max(g(3.0 + s * d) / low, 1.1), 1e-4);
    const double r = 48000.0, q = std::max(off, low) / std::min(off, low);
    EXPECT_NEAR(inside(e).second_group_rate, std::max(0.1 / r, std::pow(0.05 / r, q - 1)), 1e-9);
    // The merge reads them (moved by its own offsets).
    EXPECT_NEAR(inside(e).merge_level_a, off * g(-1.0), 1e-4 * off);
    EXPECT_NEAR(inside(e).merge_level_b, low, 1e-4 * low);
    EXPECT_NEAR(inside(e).merge_knee, inside(e).second_group_high_ratio, 1e-5);
    EXPECT_NEAR(inside(e).merge_weight, 0.25f, 1e-7);
    EXPECT_GT(inside(e).merge_knee, 1.0f);  // keeps (K r - 1) / (K - 1) finite
}

TEST(BandGainEngineSetup, RmsLimiterPowersAndAdaptiveFields) {
    Rig rig;
    rig.level.DetectionType = 5;
    rig.level.ratio = 3.0f;
    rig.level.feedback = 0.4f;
    rig.gain.rms_size = 5;
    rig.gain.legacy_limiter = 2;
    rig.gain.ADAPTIVE_square_window = 3;
    rig.gain.ADAPTIVE_iltellilimit_offset = 1024.0f;
    rig.gain.ADAPTIVE_window_center_speed = 0.9f;
    rig.gain.threshold_stop = 1.25f;
    BandGainEngine& e = rig.make();
    ASSERT_TRUE(e.SetupParameters(rig.block));
    e.ReleaseScratch();
    const double s = 1 - 1 / 3.0;
    const double p = s * std::pow(1 - 0.5 * 0.4, s);
    const double want[4] = {std::pow(10000.0, p), std::pow(16.0, p), std::pow(8.0, p), std::pow(5.3333335, p)};
    for (int k = 0; k < 4; k++) EXPECT_NEAR(inside(e).limiter_power_table[k], want[k], 1e-4 * want[k]) << k;
    // Entry 16 is z = 2: (1 / 1)^P.
    EXPECT_NEAR(inside(e).limiter_power_table[16], 1.0f, 1e-6);
    const auto& a = inside(e).adaptive_fields;
    EXPECT_EQ(a.adaptive_window_shape, -1);
    EXPECT_EQ(a.adaptive_window_odd, 1);
    EXPECT_EQ(a.intellilimit_on, 0);
    EXPECT_EQ(a.intellilimit_offset, 1.024e9f);
    EXPECT_EQ(a.intellilimit_offset_sq, 1.048576e18f);
    EXPECT_EQ(a.stop_position, 0.0f);
    EXPECT_EQ(a.window_center_speed, 0.5f);
    EXPECT_EQ(a.window_center_spread, 0.0f);
    EXPECT_NEAR(a.adaptive_step, 1.5625e-06f, 1e-12);
}

// ---------------------------------------------------------------------------
// Output limiter: detector cut and per-position weights.

TEST(BandGainLimiter, DetectorCutLetsLowsPassAndWeightsLowerTheLimit) {
    auto run = [](float cut, bool weights, float hz) {
        Rig rig;
        rig.level.clip = 10000.0f;
        rig.level.threshold = 32768.0f;
        rig.level.ratio = 1.0f;
        rig.gain.limit_speed = 1.0f;
        BandGainEngine& e = rig.make();
        inside(e).detector_cut_hz = cut;
        std::vector<float> t(4096, 1.0f);
        if (weights) std::fill(t.begin() + 2048, t.end(), 0.5f);
        e.SetLimitWeights(t.data(), 4096);
        const int bin = static_cast<int>(hz * 4096 / 48000.0f + 0.5f);
        std::vector<float> x(4096 * 3);
        for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(20000.0 * std::sin(2 * M_PI * bin * i / 4096.0));
        rig.run(x);
        return x;
    };
    auto peak = [](const std::vector<float>& x, size_t a, size_t b) {
        float p = 0;
        for (size_t i = a; i < b; i++) p = std::max(p, std::fabs(x[i]));
        return p;
    };
    // A 35 Hz tone twice the limit: limited without the cut, passed with a
    // 500 Hz cut (the audio keeps its lows).
    EXPECT_LE(peak(run(0.0f, false, 35.0f), 4096, 8192), 10000.0f * 1.001f);
    EXPECT_GT(peak(run(500.0f, false, 35.0f), 4096, 8192), 19000.0f);
    // Above the cut it is limited as before.
    EXPECT_LE(peak(run(500.0f, false, 3000.0f), 4096, 8192), 10000.0f * 1.001f);
    // Half weights over the second half of each block halve the limit there.
    const std::vector<float> w = run(0.0f, true, 1000.0f);
    EXPECT_LE(peak(w, 4096 + 2048, 8192), 5000.0f * 1.001f);
    EXPECT_GT(peak(w, 4096 + 200, 4096 + 1800), 9000.0f);
}

}  // namespace

namespace {

// The side-chain curve weights the detector by its response, and a change of
// the curve reaches the detector in the next block.
TEST(BandGainAnalysis, SideChainCurveWeightsTheDetector) {
    Rig rig;
    rig.level.peq_on = 1;
    rig.level.peq.params->enabled = 1;
    rig.level.peq.params->mode = 1;
    rig.level.peq.params->freq[0] = 1000.0f;
    rig.level.peq.params->width[0] = 1.0f;
    BandGainEngine& e = rig.make();
    const int bin = 85;  // 996 Hz at 4,096 points and 48 kHz
    std::vector<float> in(2 * kStride);
    for (int i = 0; i < 4096; i++) in[i] = static_cast<float>(1000.0 * std::cos(2 * M_PI * bin * i / 4096.0));
    for (float db : {6.0f, -6.0f}) {
        SCOPED_TRACE(db);
        rig.level.peq.params->gain[0] = db;
        ASSERT_TRUE(e.SetupParameters(rig.block));
        e.SpectralAnalysis(in.data(), nullptr, 0);
        float peak = 0;
        for (int i = 0; i < 4096; i++) peak = std::max(peak, inside(e).detector_set[i]);
        e.ReleaseScratch();
        // The curve's own table for this size and rate, from a copy of it.
        PeqState copy;
        copy.Init();
        *copy.params = *rig.level.peq.params;
        std::vector<float> table(4096 / 2 + 1);
        copy.Update(4096, table.data(), 3, 1, 48000.0f);
        EXPECT_NEAR(20 * std::log10(peak / 1000.0), table[bin], 0.02);
        EXPECT_NEAR(table[bin], db, 1.5);  // a bell of that gain at its centre
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel selection through a whole engine: every dynamics setting reaches a
// compiled kernel member, never the slow reference build.

namespace {

struct SweepCase {
    int type;
    float release_threshold, attack_threshold, nonlinear;
    int variant;  // 1: RMS window, alternative rules, no symmetry
};

// Runs four blocks of pink noise through an engine with the case's settings;
// gains finite and within the curve's bounds, the flag group the settings
// ask for, and no call falling back to the reference build.
void RunSelectionSweepCase(const SweepCase& c, const std::vector<float>& noise) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " thresholds " << c.release_threshold << "/"
                                    << c.attack_threshold << " nonlinear " << c.nonlinear << " variant "
                                    << c.variant);
    Rig rig(48000.0f, 11);
    rig.level.DetectionType = c.type;
    rig.level.threshold = 150.0f;  // well below the noise
    rig.gain.releaseSpeedThreshold = c.release_threshold;
    rig.gain.attackSpeedThreshold = c.attack_threshold;
    rig.gain.nonlinearRelease = c.nonlinear;
    rig.gain.rms_size = c.variant ? 5 : 0;
    if (c.variant) {
        rig.gain.alternative_rules = 1;
        rig.gain.no_symmetry = 1;
    }
    BandGainEngine& e = rig.make();
    const int n = rig.block.length;
    std::vector<float> buf(2 * kStride);
    uint8_t toggle = 0;
    float lowest = INFINITY;
    for (size_t pos = 0; pos + n <= noise.size(); pos += n) {
        std::copy(noise.begin() + pos, noise.begin() + pos + n, buf.begin());
        std::copy(noise.begin() + pos, noise.begin() + pos + n, buf.begin() + kStride);
        e.ProcessBlock(rig.block, buf.data(), 2, &toggle);
        const BandGainKernelParams& kp = inside(e).kp;
        float lo = INFINITY;
        for (int k = 0; k < kCurveEntries; k++) lo = std::min(lo, kp.curve_gain_pow[k]);
        const float ceiling = (kp.unity_ceiling & 1) ? 1.0f : kp.window_high[0];
        // The band gains live in scratch sets that the block gives back;
        // the engine's output gain is what they became.
        const float* g = inside(e).output_gain;
        for (int i = 0; i < n; i++) {
            const float v = g[i];
            ASSERT_TRUE(std::isfinite(v)) << i;
            ASSERT_LE(v, ceiling * 1.000001f) << i;
            ASSERT_GE(v, std::min(lo * ceiling, ceiling) * 0.999999f) << i;
            lowest = std::min(lowest, v);
        }
        for (int ch = 0; ch < 2; ch++) {
            for (int i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(buf[ch * kStride + i])) << ch << " " << i;
        }
    }
    // The settings reach the group they ask for ("below 49" on, non-zero
    // nonlinear release on).
    const BandGainFlags f = SelectBandGainFlags(inside(e).kp, 0, 0, 1.0f);
    EXPECT_EQ(f.rel_thr, c.release_threshold < 49.0f);
    EXPECT_EQ(f.atk_thr, c.attack_threshold < 49.0f);
    EXPECT_EQ(f.nl_rel, c.nonlinear != 0.0f);
    EXPECT_EQ(inside(e).ks.reference_fallbacks[0] + inside(e).ks.reference_fallbacks[1], 0u);
    // The noise lies far above the threshold: the band kernels did act.
    EXPECT_LT(lowest, 0.9f);
}

const int kSweepTypes[] = {0, 5, 6, 7, 8, 9, 10};

// Groups 2-4 (speed thresholds without nonlinear release), thresholds
// around 49, every class.
TEST(BandGainSpeedEngine, SweepReachesOnlyCompiledMembers) {
    const std::vector<float> noise = pink_noise(4 * 2048, 3000.0, 5);
    const float thresholds[][2] = {{48.99f, 60.0f}, {60.0f, 48.99f}, {48.99f, 48.99f}, {10.0f, 30.0f}, {0.0f, 3.0f}};
    for (int type : kSweepTypes) {
        for (const auto& th : thresholds) {
            for (int variant = 0; variant < 2; variant++) {
                RunSelectionSweepCase({type, th[0], th[1], 0.0f, variant}, noise);
            }
        }
    }
}

// Groups 5-8 (nonlinear release with none, one or both speed thresholds),
// and the same thresholds with nonlinear release off for comparison; a
// negative nonlinear release counts as on.
TEST(BandGainNlRelEngine, SweepReachesOnlyCompiledMembers) {
    const std::vector<float> noise = pink_noise(4 * 2048, 3000.0, 9);
    const float thresholds[][2] = {{49.0f, 49.0f}, {48.99f, 49.0f}, {49.0f, 48.99f}, {48.99f, 48.99f}, {12.0f, 24.0f}};
    for (int type : kSweepTypes) {
        for (const auto& th : thresholds) {
            for (float nl : {0.0f, 0.5f, 1.0f, -0.25f}) {
                for (int variant = 0; variant < 2; variant++) {
                    RunSelectionSweepCase({type, th[0], th[1], nl, variant}, noise);
                }
            }
        }
    }
}

// Tables of the non-linear release: the release pole rows exist for every
// non-zero setting (a negative one selects the non-linear kernels too), and
// each band's log-step row is rebuilt only when its own inputs changed.
TEST(BandGainEngineSetup, NonlinearReleaseTablesFollowTheirInputsPerBand) {
    Rig rig(48000.0f, 11);
    rig.level.DetectionType = 10;
    BandGainEngine& e = rig.make();
    auto setup = [&] {
        ASSERT_TRUE(e.SetupParameters(rig.block));
        e.ReleaseScratch();
    };
    setup();
    const uint64_t builds = inside(e).log_step_builds;
    ASSERT_GT(builds, 0u);
    std::vector<int> bands;
    for (int b = 0; b < kMaxGainBands; b++) {
        if (inside(e).log_step_key[b].nl_on == 0.0f) bands.push_back(b);
    }
    ASSERT_FALSE(bands.empty());
    // Off: entry 0 is divided by the complement of the release carry.
    for (int b : bands) {
        EXPECT_NEAR(inside(e).log_step_table[b * kLogStepEntries], -7.9748063f / (1.0f - inside(e).kp.release_carry[b]), 1e-4f) << b;
    }

    // A full set-up that leaves the carries and the switch alone rebuilds no row.
    const uint64_t full = inside(e).full_setups;
    rig.gain.releaseSpeedThreshold = 20.0f;
    setup();
    EXPECT_GT(inside(e).full_setups, full);
    EXPECT_EQ(inside(e).log_step_builds, builds);

    // Switching non-linear release on rebuilds every band's row in its raw
    // form, negative values included, and builds the pole rows.
    for (float nl : {-0.25f, 0.5f, 0.0f}) {
        SCOPED_TRACE(nl);
        const uint64_t before = inside(e).log_step_builds;
        rig.gain.nonlinearRelease = nl;
        setup();
        const bool on = nl != 0.0f;
        if (nl != 0.5f) {
            EXPECT_EQ(inside(e).log_step_builds, before + bands.size());
        }
        for (int b : bands) {
            const float divisor = on ? 1.0f : 1.0f - inside(e).kp.release_carry[b];
            EXPECT_NEAR(inside(e).log_step_table[b * kLogStepEntries], -7.9748063f / divisor, 1e-4f) << b;
            if (on) {
                const float* poles = inside(e).kp.nl_carry_table + b * kNlCarryEntries;
                EXPECT_EQ(poles[0], 1.0f) << b;
                EXPECT_NEAR(poles[1], inside(e).kp.release_carry[b], 1e-6f * (1.0f + inside(e).kp.release_carry[b])) << b;
            }
        }
        EXPECT_EQ(SelectBandGainFlags(inside(e).kp, 0, 0, 1.0f).nl_rel, on);
    }
}

}  // namespace

}  // namespace band_gain_engine_test
