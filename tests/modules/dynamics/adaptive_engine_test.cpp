// The band-gain engine in adaptive mode: the band loop hands its calls to the
// adaptive kernel family; programme with sudden drops and the move to target
// through whole blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "support/band_gain_engine_view.h"

// ---- Engine ------------------------------------------------------------------

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace adaptive_engine_test {

namespace {
struct PoolHolder {
    ScratchPool* pool = create_scratch_pool();
    ~PoolHolder() { destroy_scratch_pool(pool); }
};
}  // namespace

// A band engine in adaptive mode (as a multiband compressor band runs it) on
// programme material with sudden drops: gains finite and within the curve,
// every call served by a compiled member; with the move to target on, a
// closed gate moves the gain to the target level.
TEST(AdaptiveEngine, ProgrammeWithSuddenDropsThroughTheEngine) {
    LevelControlSettings level;
    level.peq.Init();
    level.type_default = 2;
    level.SetDefaults();
    level.Type12 = 3;
    BandGainSettings gain;
    gain.level = &level;
    PoolHolder pool;
    auto engine = std::make_unique<BandGainEngine>(&gain, 0, 4096);
    BlockFormat block;
    block.length = 1024;
    block.overlap = 0;
    block.log2_size = 10;
    block.rate = 48000.0f;
    block.pool = pool.pool;
    block.hop = block.length;
    engine->Reset();

    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> buf(2 * kBandStride);
    uint8_t toggle = 0;
    float lo = 1e9f, hi = -1e9f;
    for (int b = 0; b < 200; b++) {
        // Loud programme, with sudden drops to near silence every 40 blocks.
        const float amp = (b % 40) < 30 ? 12000.0f : 30.0f;
        for (int i = 0; i < 1024; i++) buf[i] = buf[kBandStride + i] = amp * n(rng);
        engine->ProcessBlock(block, buf.data(), 2, &toggle);
        ASSERT_TRUE(inside(engine).adaptive);
        for (int i = 0; i < 1024; i++) {
            const float g = inside(engine).output_gain[i];
            ASSERT_TRUE(std::isfinite(g)) << b << " " << i;
            ASSERT_TRUE(std::isfinite(buf[i]));
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
    }
    EXPECT_LT(lo, hi);  // the gain moved
    EXPECT_GT(lo, 0.0f);
    EXPECT_EQ(inside(engine).adaptive_state.reference_fallbacks[0], 0u);
    EXPECT_EQ(inside(engine).adaptive_state.reference_fallbacks[1], 0u);
    EXPECT_GE(LastAdaptiveKey(inside(engine).adaptive_state, 0), 0);
}

// Move to target through the engine: after loud programme drops to a level
// below the input gate's freeze, the gain envelope moves to the target level,
// never faster than the maximum speed set, and stays finite.
TEST(AdaptiveEngine, MoveToTargetReachesTheTargetAtTheSpeedSet) {
    LevelControlSettings level;
    level.peq.Init();
    level.type_default = 2;
    level.SetDefaults();
    level.Type12 = 3;
    level.gate = 2000.0f;        // input gate on (raw level above 0.3)
    BandGainSettings gain;
    gain.level = &level;
    gain.gate_threshold_hard = 1000.0f;
    gain.rate2_target_ratio = 0.2f;      // target level
    gain.rate2_speed_setting = 2.0f;     // 200 % of the distance per second
    gain.rate2_limit_db = 6.0f;          // at most 6 dB/s
    gain.rate2_ramp_time = 0.1f;         // response delay
    PoolHolder pool;
    auto engine = std::make_unique<BandGainEngine>(&gain, 0, 4096);
    BlockFormat block;
    block.length = 1024;
    block.overlap = 0;
    block.log2_size = 10;
    block.rate = 48000.0f;
    block.pool = pool.pool;
    block.hop = block.length;
    engine->Reset();
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> buf(2 * kBandStride);
    uint8_t toggle = 0;
    auto block_at = [&](float amp) {
        for (int i = 0; i < 1024; i++) buf[i] = buf[kBandStride + i] = amp * n(rng);
        engine->ProcessBlock(block, buf.data(), 2, &toggle);
    };
    for (int b = 0; b < 100; b++) block_at(15000.0f);
    ASSERT_EQ(inside(engine).adaptive_params.rate2_on & 1, 1);
    const float target = inside(engine).adaptive_params.gate_target_gain;
    ASSERT_GT(target, 0.0f);
    const float g_loud = inside(engine).adaptive_state.committed[0].gain_env();
    ASSERT_GT(std::fabs(g_loud - target), 0.2f * target) << g_loud << " " << target;
    // Silence (below the freeze): follow the envelope at each block.
    const double max_db_per_block = 6.0 * 1024.0 / 48000.0;
    float prev = g_loud;
    for (int b = 0; b < 600; b++) {
        block_at(1.0f);
        const float g = inside(engine).adaptive_state.committed[0].gain_env();
        ASSERT_TRUE(std::isfinite(g));
        const double step_db = std::fabs(20.0 * std::log10(g / prev));
        // The first blocks still release normally while the detector level
        // decays through the gate; then only the move acts.
        if (b >= 5) {
            EXPECT_LE(step_db, max_db_per_block * 1.05 + 1e-4) << b;
        }
        prev = g;
    }
    EXPECT_NEAR(prev, target, 0.02f * target) << "from " << g_loud;
    EXPECT_EQ(inside(engine).adaptive_state.reference_fallbacks[0], 0u);
}

namespace {
// A band engine in adaptive mode with its own pool and settings.
struct AdaptiveEngineRig {
    LevelControlSettings level;
    BandGainSettings gain;
    PoolHolder pool;
    std::unique_ptr<BandGainEngine> engine;
    BlockFormat block;
    explicit AdaptiveEngineRig(int32_t peak) {
        level.peq.Init();
        level.type_default = 2;
        level.SetDefaults();
        level.Type12 = 3;
        gain.level = &level;
        gain.ADAPTIVE_peak = peak;
        engine = std::make_unique<BandGainEngine>(&gain, 0, 4096);
        block.length = 1024;
        block.overlap = 0;
        block.log2_size = 10;
        block.rate = 48000.0f;
        block.pool = pool.pool;
        block.hop = block.length;
        engine->Reset();
    }
    // Every free set of the pool filled with values no level row may keep.
    void poison() {
        for (int32_t k = 0; k < max_ss; k++) {
            if (pool.pool->ss_inuse[k]) continue;
            float* s = pool.pool->ss[k].samples;
            for (int32_t i = 0; i < kScratchSetSamples; i++) s[i] = (i & 1) ? 3e30f : 1e-30f;
        }
    }
};
}  // namespace

// The instantaneous-level rows of the adaptive block are written by the
// engine before the peak members read them: an engine whose scratch sets hold
// garbage before every block gives the same gains, bit for bit, as one whose
// sets hold only its own earlier blocks. Peak mode 1 (the members that read
// the row for their target and dense-level test) and 2.
TEST(AdaptiveEngine, InstantaneousRowIsWrittenBeforeThePeakMembersReadIt) {
    for (int32_t peak : {1, 2}) {
        AdaptiveEngineRig clean(peak), dirty(peak);
        std::mt19937 rng(17);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> a(2 * kBandStride), b(2 * kBandStride);
        uint8_t ta = 0, tb = 0;
        for (int blk = 0; blk < 60; blk++) {
            const float amp = (blk % 20) < 12 ? 9000.0f : 200.0f;
            for (int i = 0; i < 1024; i++) a[i] = a[kBandStride + i] = b[i] = b[kBandStride + i] = amp * n(rng);
            dirty.poison();
            clean.engine->ProcessBlock(clean.block, a.data(), 2, &ta);
            dirty.engine->ProcessBlock(dirty.block, b.data(), 2, &tb);
            ASSERT_TRUE(inside(dirty.engine).adaptive);
            ASSERT_EQ(std::memcmp(inside(clean.engine).output_gain, inside(dirty.engine).output_gain, 1024 * sizeof(float)), 0)
                << "peak " << peak << " block " << blk;
            ASSERT_EQ(std::memcmp(a.data(), b.data(), 1024 * sizeof(float)), 0) << blk;
        }
        const int key = LastAdaptiveKey(inside(dirty.engine).adaptive_state, 0);
        EXPECT_EQ(UnpackAdaptiveFlags(key).family, peak == 1 ? AdaptiveFamily::B1Peak1NoIl : AdaptiveFamily::B1Peak2NoIl);
        EXPECT_GE(inside(dirty.engine).adaptive_state.running[0].word(kAwPeakFast), 0.0f);
    }
}

// Route bytes A and B are read from the engine's record at every call: a
// record handed over between two calls of one block selects the other route
// at the next call, without a new set-up.
TEST(AdaptiveEngine, RouteBytesAreReadAtEveryCall) {
    AdaptiveEngineRig r(0);
    ASSERT_TRUE(r.engine->SetupParameters(r.block));
    ASSERT_TRUE(inside(r.engine).adaptive);
    for (int i = 0; i < 2 * kBandStride; i++) inside(r.engine).detector_set[i] = 3000.0f;
    for (int i = 0; i < 2 * kBandStride; i++) inside(r.engine).detector_set_b[i] = 3000.0f;
    auto call = [&](int32_t start, int32_t end) {
        r.engine->ProcessBands(inside(r.engine).detector_set, inside(r.engine).detector_set_b, 0, nullptr, start, end, 1.0f);
        return UnpackAdaptiveFlags(LastAdaptiveKey(inside(r.engine).adaptive_state, 0)).family;
    };
    auto hand_over = [&] { r.engine->SetParams(BandGainParams::Of(r.gain)); };
    EXPECT_EQ(call(0, 256), AdaptiveFamily::B1Peak0NoIl);   // record default: route B set
    r.gain.adaptive_route_a = 1;
    EXPECT_EQ(call(256, 512), AdaptiveFamily::B1Peak0NoIl) << "the engine reads its own copy";
    hand_over();
    EXPECT_EQ(call(256, 512), AdaptiveFamily::A1NoIl);
    r.gain.adaptive_route_a = 0;
    r.gain.adaptive_b = 0;
    hand_over();
    EXPECT_EQ(call(512, 768), AdaptiveFamily::B0Peak0NoIl);
    r.gain.adaptive_b = 3;  // bit 0 counts
    hand_over();
    EXPECT_EQ(call(768, 1024), AdaptiveFamily::B1Peak0NoIl);
    r.engine->ReleaseScratch();
}

// The meter side's read of a band engine: the values the commit step
// published, then the restart bytes set, so that the next commit restarts
// each hold (a minimum meter from 1, a maximum meter from 0).
TEST(AdaptiveEngine, MeterReadGivesTheHeldValuesAndRestartsThem) {
    AdaptiveEngineRig r(0);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> buf(2 * kBandStride);
    uint8_t t = 0;
    for (int blk = 0; blk < 20; blk++) {
        for (int i = 0; i < 1024; i++) buf[i] = buf[kBandStride + i] = 12000.0f * n(rng);
        r.engine->ProcessBlock(r.block, buf.data(), 2, &t);
    }
    AdaptiveKernelState& st = inside(r.engine).adaptive_state;
    const float tg = st.target_gain_meter[1].load(std::memory_order_relaxed);
    const float gw = st.gate_weight_meter[1].load(std::memory_order_relaxed);
    const AdaptiveMeterReading m = r.engine->ReadAdaptiveMeters(1);
    EXPECT_EQ(m.target_gain, tg);
    EXPECT_EQ(m.gate_weight, gw);
    EXPECT_EQ(st.gate_weight_restart[1].load(), 1);
    EXPECT_EQ(st.target_gain_restart[1].load(), 1);
    EXPECT_EQ(st.sudden_drop_restart[1].load(), 1);
    EXPECT_EQ(st.intellilimit_activity_restart[1].load(), 1);
    EXPECT_EQ(st.gate_weight_restart[0].load(), 0);  // the other channel untouched
    // A held minimum far below anything the next block gives is dropped by
    // the restart (channel 1) and kept without it (channel 0).
    for (int c = 0; c < 2; c++) st.target_gain_meter[c].store(1e-3f, std::memory_order_relaxed);
    for (int i = 0; i < 1024; i++) buf[i] = buf[kBandStride + i] = 10.0f * n(rng);
    r.engine->ProcessBlock(r.block, buf.data(), 2, &t);
    EXPECT_EQ(st.target_gain_restart[1].load(), 0);
    EXPECT_GT(st.target_gain_meter[1].load(), 1e-3f);
    EXPECT_EQ(st.target_gain_meter[0].load(), 1e-3f);
}

}  // namespace adaptive_engine_test
