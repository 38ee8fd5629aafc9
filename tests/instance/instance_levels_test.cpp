// The level settings of a built instance reaching its processing: the AGC's
// start gain after a settings load or a reset, the Processing page's
// amplifiers, the Hot Sound compressor and the post-AGC limiter record.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "engine/parset.h"
#include "instance/instance_settings.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/float_widget.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/fft_dynamics.h"
#include "settings/settings_file.h"
#include "support/bs412_controller_view.h"
#include "support/dualband_agc_view.h"

namespace {

class InstanceLevels : public kvtest::SharedInstanceTest {
protected:
    static DspSettings& S() { return *instance_->par_set->settings; }
    static DualbandAgc* Agc() { return instance_->par_set->chain_context->dualband_agc; }
    static void Seed(float g) {
        for (FftDynamics* e : inside(Agc()).engines) {
            e->fastGain[0] = e->fastGain[1] = g;
            e->slowGain[0] = e->slowGain[1] = g;
        }
    }
    // Every tracker of every engine holds g.
    static bool AllAt(float g) {
        for (const FftDynamics* e : inside(Agc()).engines)
            for (int32_t ch = 0; ch < 2; ++ch)
                if (e->fastGain[ch] != g || e->slowGain[ch] != g) return false;
        return true;
    }
    static float StartGainNow() {
        return DualbandAgc::StartGain(S().dynamics.agc_level.threshold, S().dynamics.agc.startupInputLevel,
                                      instance_->par_set->agc_level_factor);
    }
    static void SetValue(int32_t id, double v) {
        Widget* w = W(id);
        ASSERT_NE(w, nullptr);
        if (auto* f = dynamic_cast<FloatWidget*>(w)) f->SetValue(static_cast<float>(v));
        else if (auto* b = dynamic_cast<BoolWidget*>(w)) b->SetValue(v != 0.0 ? 1 : 0);
        else FAIL() << "widget " << id << " is neither a float nor a switch";
    }
};

// A settings file with AGC values: the parameter update that follows the
// load starts the AGC from the start gain of the loaded target and start-up
// level; later updates without a load leave the running AGC alone; a reset
// of the AGC page asks for the start gain again.
TEST_F(InstanceLevels, LoadAndResetReseedTheAgcFromTheStoredSettings) {
    ASSERT_TRUE(built_);
    ASSERT_NE(instance_->par_set->chain_context, nullptr);
    ASSERT_NE(Agc(), nullptr);
    {
        std::ofstream f("levels.kvs");
        f << "[Pre Compressor]\nMaximum volume - Band 1=6000\nStartup input level=0.5\n";
    }
    Seed(0.75f);
    ASSERT_EQ(instance_->ReadGuiOverride("levels.kvs", false, false), 1);
    instance_->UpdateParSetFromModel();
    // The target is stored as the file gives it; the start gain follows it.
    EXPECT_FLOAT_EQ(S().dynamics.agc_level.threshold, 6000.0f);
    EXPECT_FLOAT_EQ(S().dynamics.agc.startupInputLevel, 0.5f);
    const float g = StartGainNow();
    EXPECT_GT(g, DualbandAgc::StartGain(8192.0f, 1.0f, 1.0f));
    EXPECT_TRUE(AllAt(g)) << "start gain " << g << ", band 1 at " << inside(Agc()).engines[0]->fastGain[0];
    EXPECT_EQ(instance_->model->lqll_levels_pending, 0);

    // An ordinary store pass (a user moves the target) does not re-seed.
    Seed(0.5f);
    SetValue(PARAM_DualbandVol1, 8192.0);
    instance_->UpdateParSetFromModel();
    EXPECT_TRUE(AllAt(0.5f));

    // The AGC page's reset raises the request; the next update answers it.
    ::model_reset_category(instance_->model, ID_SUBLEVEL_AGC, 4, 1, 1, -1);
    instance_->UpdateParSetFromModel();
    EXPECT_TRUE(AllAt(StartGainNow())) << "band 1 at " << inside(Agc()).engines[0]->fastGain[0];
    std::remove("levels.kvs");
}

// "Pre amplifier" scales the block at DL, "Post amplifier" is the output
// gain the frame work applies after the chain.
TEST_F(InstanceLevels, AmplifiersReachTheChainAndTheOutputGain) {
    ParSet* ps = instance_->par_set;
    ChainContext* context = ps->chain_context;
    ASSERT_NE(context, nullptr);
    struct Case {
        double pre, post;
    } cases[] = {{2.0, 0.5}, {0.5, 1.0}, {1.0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pre);
        SetValue(PARAM_PreAmp, c.pre);
        SetValue(PARAM_PostAmp, c.post);
        instance_->UpdateParSetFromModel();
        ps->UpdateChainSwitches(context);
        EXPECT_FLOAT_EQ(context->stage_switches.pre_amp_gain.load(), static_cast<float>(c.pre));
        EXPECT_FLOAT_EQ(ps->output_gain, static_cast<float>(c.post));
    }
}

// The Hot Sound page writes the records the controller's compressor runs on
// (the controller's record follows them: instance_live_settings_test.cpp).
TEST_F(InstanceLevels, HotSoundPageWritesTheControllersRecords) {
    Bs412Controller* ctl = instance_->par_set->chain_context->bs412;
    ASSERT_NE(ctl, nullptr);
    ASSERT_NE(inside(ctl).hotCompressor, nullptr);
    const LevelControlSettings* level = &S().hot_sound_level;
    const BandGainSettings* engine = &S().hot_sound;
    ASSERT_EQ(S().hot_sound.level, level);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        SetValue(PARAM_bs412_on, 1.0);
        SetValue(PARAM_Singleband2_on_412, on ? 1.0 : 0.0);
        SetValue(PARAM_Singleband2_threshold_412, on ? 6000.0 : 9000.0);
        SetValue(PARAM_Singleband2_ratio_412, on ? 4.0 : 8.0);
        SetValue(PARAM_Singleband3_nonlinearRelease_412, on ? 0.5 : 0.25);
        instance_->UpdateParSetFromModel();
        EXPECT_EQ(level->on, on ? 1 : 0);
        EXPECT_FLOAT_EQ(level->threshold, on ? 6000.0f : 9000.0f);
        EXPECT_FLOAT_EQ(level->ratio, on ? 4.0f : 8.0f);
        EXPECT_FLOAT_EQ(engine->nonlinearRelease, on ? 0.5f : 0.25f);
    }
}

// "Limit before compress" and the window of the post-AGC compressor start
// from the analog set's level record and write it.
TEST_F(InstanceLevels, PostAgcLimiterRowsAreTheLevelRecords) {
    LevelControlSettings& level = S().gain_1_level;
    EXPECT_EQ(W(PARAM_Singleband1A_limit_before_compress)->GetValueAsFloat(), 1.0f);
    SetValue(PARAM_Singleband1A_limit_before_compress, 0.0);
    SetValue(PARAM_Singleband1A_window, 3.0);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(level.limit_before_compress, 0);
    EXPECT_FLOAT_EQ(level.window, 3.0f);
    SetValue(PARAM_Singleband1A_limit_before_compress, 1.0);
    SetValue(PARAM_Singleband1A_window, 0.0);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(level.limit_before_compress, 1);
    EXPECT_FLOAT_EQ(level.window, 0.0f);
}

// "Phat Bass" of the quick adjust reaches both bass-harmonics records.
TEST_F(InstanceLevels, QuickBassHarmonicsReachBothRecords) {
    SetValue(PARAM_QUICK_BB, 1.5);
    instance_->UpdateParSetFromModel();
    EXPECT_FLOAT_EQ(S().highs_effects.bass_boost.quick, 1.5f);
    EXPECT_FLOAT_EQ(S().highs_effects.basstardizer.bass_harmonics, 1.5f);
    SetValue(PARAM_QUICK_BB, 1.0);
    instance_->UpdateParSetFromModel();
}

}  // namespace
