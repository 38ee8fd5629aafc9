// Tests of the adaptive kernel fields that BandGainEngine::SetupParameters
// fills from its settings (the derivations themselves are tested on their own
// in kernels/adaptive_setup_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/adaptive_setup.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "support/band_gain_engine_view.h"

namespace {

// Builds a BandGainEngine on a small rig of settings, runs SetupParameters on a 4096-sample block
// and checks the adaptive kernel fields it leaves in the engine. Tests change the rig's settings
// first, then call setup(), which makes the engine on first use and hands back a reference to its
// fields. Later calls reuse that engine, so a test can change one setting and see which fields
// follow.
struct PoolHolder {
    ScratchPool* pool = create_scratch_pool();
    ~PoolHolder() { destroy_scratch_pool(pool); }
};

struct AdaptiveRig {
    LevelControlSettings level;
    BandGainSettings gain;
    PoolHolder pool;
    BlockFormat block;
    BandGainEngine* engine = nullptr;

    explicit AdaptiveRig(float fs = 48000.0f) {
        level.peq.Init();
        level.type_default = 3;  // adaptive
        level.SetDefaults();
        // The engine gets only &gain and reaches the level settings through this pointer, so a
        // test's later writes to rig.level take effect at the next setup().
        gain.level = &level;
        gain.SetDefaults();
        block.length = 4096;
        block.overlap = 0;
        // Must agree with length: 2^12 = 4096.
        block.log2_size = 12;
        block.rate = fs;
        block.pool = pool.pool;
        block.hop = block.length;
    }
    // The destructor body runs before the members are destroyed, so the engine goes while its pool
    // still exists.
    ~AdaptiveRig() { delete engine; }
    // The reference points into the engine, so another setup() rewrites the fields behind a
    // reference taken earlier. EXPECT_TRUE is used because ASSERT_TRUE needs a function that
    // returns void.
    const AdaptiveKernelParams& setup() {
        if (!engine) engine = new BandGainEngine(&gain, 0, 4096);
        EXPECT_TRUE(engine->SetupParameters(block));
        engine->ReleaseScratch();
        return inside(engine).adaptive_params;
    }
};

TEST(AdaptiveSetup, EngineFillsTheKernelFieldsFromItsSettings) {
    AdaptiveRig rig;
    rig.gain.ADAPTIVE_square_window = 3;
    rig.gain.ADAPTIVE_window_center_speed = 0.25f;
    rig.gain.ADAPTIVE_iltellilimit_offset = 2.0f;
    rig.gain.ADAPTIVE_iltellilimit_speedup = 1.0f;
    rig.gain.ADAPTIVE_progressiveRelease = 1;
    rig.gain.rate2_target_ratio = 0.5f;
    rig.gain.rate2_speed_setting = 0.5f;
    rig.gain.rate2_limit_db = 6.0f;
    rig.gain.rate2_ramp_time = 2.0f;
    rig.level.ratio = 4.0f;
    const AdaptiveKernelParams& p = rig.setup();
    ASSERT_TRUE(inside(rig.engine).adaptive);
    // Peak mode 0 without the intellilimit peak mode: decimation 16.
    EXPECT_EQ(p.decimation, 16);
    EXPECT_EQ(p.decimation_log2, 4);
    EXPECT_EQ(p.decimation_step, 16.0f * 1.5625e-6f);
    // 4096 >> 4 = 256 decimated steps, as the overlap is 0.
    EXPECT_EQ(p.commit_point, 4096 >> 4);
    EXPECT_EQ(p.adaptive_route_a, 0);
    EXPECT_EQ(p.adaptive_route_b, 1);  // the record defaults
    EXPECT_EQ(p.square_window_mode, -1);
    EXPECT_EQ(p.square_window_odd, 1);
    EXPECT_EQ(p.window_center_fall_cut, 0.4242641032f);
    EXPECT_EQ(p.intellilimit_on, 1);
    EXPECT_EQ(p.intellilimit_offset, 2.0f);
    EXPECT_EQ(p.intellilimit_attack_factor, 1.875f);
    EXPECT_EQ(p.progressive_release, 1);
    const float k = AdaptiveKneeFactor(0.5f);
    // The expected values come from the same helpers the kernel tests cover, so this checks that
    // each setting reaches the right argument. The rig sets neither 3000 nor the knee of 0.5; both
    // must match the defaults.
    const AdaptiveMoveToTarget mv = AdaptiveMoveToTargetValues(3000.0f, AdaptiveRatioFactor(4.0f, 1.0f, 0, 0), 6.0f,
                                                               0.5f, 2.0f, 0.5f, k);
    EXPECT_EQ(p.rate2_on, 1);
    EXPECT_EQ(p.gate_target_max_step, mv.max_step);
    EXPECT_EQ(p.gate_target_dynamic_step, mv.speed);
    EXPECT_EQ(p.gate_target_weight_step, mv.ramp_step);
    EXPECT_EQ(p.gate_target_gain, mv.level);
    EXPECT_EQ(p.input_gate_freeze, 0.0f);  // default gate 512 (raw test): on
    EXPECT_GT(p.input_gate_slowdown, 0.0f);
    EXPECT_EQ(p.hold_ramp_start, -10.0f);  // hold 10 s, release time 0: -10 / max(0.01, 1)
    EXPECT_EQ(p.curve_scale, k * 512.0f);
    EXPECT_EQ(p.gain_env_floor, 0.0f);  // threshold_stop 1.25
    EXPECT_GT(p.attack_coef, 0.0f);
    EXPECT_LE(p.attack_coef, 0.999f);
    EXPECT_GT(p.release_coef, 0.0f);
    EXPECT_EQ(p.gain_curve, inside(rig.engine).curve_gain);
    EXPECT_EQ(p.attack_weight, inside(rig.engine).curve_table);

    // A peak mode runs at the owner's rate (request 4 -> factor 8), and a
    // second block with another overlap moves the commit point alone.
    rig.gain.ADAPTIVE_peak = 1;
    // Possible only after a setup() call, since rig.engine is null until then.
    inside(rig.engine).control_shift_request = 4;
    EXPECT_EQ(rig.setup().decimation, 8);
    rig.block.overlap = 1024;
    // The factor stays 8, so the commit point drops from 4096 >> 3 = 512 to 3072 >> 3 = 384.
    EXPECT_EQ(rig.setup().commit_point, (4096 - 1024) >> 3);
}

TEST(AdaptiveSetup, EngineTakesTheSecondGatePairOnRouteA) {
    AdaptiveRig rig;
    rig.gain.gate_threshold_hard = 100.0f;
    // Differs from the hard threshold of 100, so the freeze value below shows which of the two was
    // used.
    rig.gain.gate_threshold_alt = 200.0f;
    rig.level.gate = 0.2f;        // first pair: off (raw level at most 0.3)
    rig.level.gate_aux = 1000.0f;  // second pair: on
    const float k = AdaptiveKneeFactor(rig.level.knee);
    // Route A is still off here, so the first pair decides, and its closed gate gives -10000
    // despite the threshold of 100.
    EXPECT_EQ(rig.setup().input_gate_freeze, -10000.0f);
    rig.gain.adaptive_route_a = 1;
    const AdaptiveKernelParams& p = rig.setup();
    EXPECT_EQ(p.adaptive_route_a, 1);
    EXPECT_EQ(p.input_gate_freeze, 200.0f * (k / 32768.0f));
    EXPECT_EQ(p.input_gate_slowdown, 1000.0f * (k / 32768.0f));
}

TEST(AdaptiveSetup, EngineSwitchesTheMoveOffForATargetOfZero) {
    AdaptiveRig rig;
    rig.gain.rate2_target_ratio = 0.0f;
    // Speed and limit stay nonzero, so the zero target alone must switch the move off.
    rig.gain.rate2_speed_setting = 0.5f;
    rig.gain.rate2_limit_db = 6.0f;
    const AdaptiveKernelParams& p = rig.setup();
    EXPECT_EQ(p.rate2_on, 0);
    EXPECT_EQ(p.gate_target_gain, 0.0f);
    // Even with the move off, a zero target must not leave an infinity or NaN in the step.
    EXPECT_TRUE(std::isfinite(p.gate_target_dynamic_step));
}

}  // namespace
