// The band-gain engine in adaptive mode: the band loop hands its calls to the
// adaptive kernel family; programme with sudden drops and the move to target
// through whole blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"
#include "runtime/scratch_pool.h"

// ---- Engine ------------------------------------------------------------------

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
        engine->Process(block, buf.data(), 2, &toggle);
        ASSERT_TRUE(engine->adaptive);
        for (int i = 0; i < 1024; i++) {
            const float g = engine->output_gain[i];
            ASSERT_TRUE(std::isfinite(g)) << b << " " << i;
            ASSERT_TRUE(std::isfinite(buf[i]));
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
    }
    EXPECT_LT(lo, hi);  // the gain moved
    EXPECT_GT(lo, 0.0f);
    EXPECT_EQ(engine->adaptive_state.reference_fallbacks[0], 0u);
    EXPECT_EQ(engine->adaptive_state.reference_fallbacks[1], 0u);
    EXPECT_GE(LastAdaptiveKey(engine->adaptive_state, 0), 0);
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
        engine->Process(block, buf.data(), 2, &toggle);
    };
    for (int b = 0; b < 100; b++) block_at(15000.0f);
    ASSERT_EQ(engine->adaptive_params.rate2_on & 1, 1);
    const float target = engine->adaptive_params.gate_target_gain;
    ASSERT_GT(target, 0.0f);
    const float g_loud = engine->adaptive_state.committed[0].gain_env();
    ASSERT_GT(std::fabs(g_loud - target), 0.2f * target) << g_loud << " " << target;
    // Silence (below the freeze): follow the envelope at each block.
    const double max_db_per_block = 6.0 * 1024.0 / 48000.0;
    float prev = g_loud;
    for (int b = 0; b < 600; b++) {
        block_at(1.0f);
        const float g = engine->adaptive_state.committed[0].gain_env();
        ASSERT_TRUE(std::isfinite(g));
        const double step_db = std::fabs(20.0 * std::log10(g / prev));
        // The first blocks still release normally while the detector level
        // decays through the gate; then only the move acts.
        if (b >= 5) EXPECT_LE(step_db, max_db_per_block * 1.05 + 1e-4) << b;
        prev = g;
    }
    EXPECT_NEAR(prev, target, 0.02f * target) << "from " << g_loud;
    EXPECT_EQ(engine->adaptive_state.reference_fallbacks[0], 0u);
}
