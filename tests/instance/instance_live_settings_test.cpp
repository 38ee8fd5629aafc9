// A setting stored while the programme runs reaches the blocks without a new
// rate set-up: the audio entry derives the block switches again once a store
// pass has moved the settings record on, as a change from the browser does.
// (That the stage then changes the audio is shown where each stage is
// tested; here it is the timing of the switch.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "chain/chain_context.h"
#include "chain/module_params.h"
#include "chain/settings_record.h"
#include "engine/parset.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/float_widget.h"
#include "instance_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace instance_live_settings_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

class InstanceLiveSettings : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }

    // `seconds` of a 120 Hz sine on both channels through the audio entry;
    // returns the left output of the last half second.
    // With `refresh` > 0 the set-up is refreshed every `refresh` frames, as
    // the file processor asks for it.
    static std::vector<float> Run(double seconds, int64_t refresh = 0) {
        ParSet* ps = instance_->par_set;
        const int64_t frames = static_cast<int64_t>(seconds * kRate);
        std::vector<float> tail;
        for (int64_t k = 0; k < frames; ++k, ++frame_) {
            const float v = static_cast<float>(12000.0 * std::sin(2.0 * kPi * 120.0 * double(frame_) / kRate));
            float l = v, r = v;
            const bool force = frame_ == 0 || (refresh > 0 && frame_ % refresh == 0);
            ps->ProcessFrameEx(l, force, 0, static_cast<float>(kRate));
            ps->ProcessFrameEx(r, false, 1, static_cast<float>(kRate));
            if (k >= frames - kRate / 2) tail.push_back(l);
        }
        return tail;
    }
    static inline int64_t frame_ = 0;
};

}  // namespace

// FM hiss reduction switched on mid-run (a store pass, no rate set-up): the
// block switch its stage runs on follows within the next blocks, and goes
// off again with the setting.
TEST_F(InstanceLiveSettings, StageSwitchFollowsAStorePassWithoutARateSetUp) {
    ParSet* ps = instance_->par_set;
    ChainContext* ctx = ps->chain_context;
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->module_params, nullptr);
    auto* on = dynamic_cast<BoolWidget*>(instance_->WidgetById(PARAM_FmHiss_on));
    ASSERT_NE(on, nullptr);
    Run(0.5);
    ASSERT_EQ(ctx->module_params->fm_hiss.On() & 1, 0);

    on->SetValue(1);
    instance_->UpdateParSetFromModel();
    const uint8_t pending = ps->rate_change_pending;
    Run(0.5);
    EXPECT_EQ(ps->rate_change_pending, pending);
    EXPECT_EQ(ctx->module_params->fm_hiss.On() & 1, 1);

    on->SetValue(0);
    instance_->UpdateParSetFromModel();
    Run(0.5);
    EXPECT_EQ(ctx->module_params->fm_hiss.On() & 1, 0);
}

// The file processor refreshes the set-up every 512 frames. A refresh that
// finds nothing changed derives nothing; a store pass between refreshes still
// reaches the blocks and the page that shows the setting: the input highpass
// set above the 120 Hz tone takes it down, switched off lets it through again.
TEST_F(InstanceLiveSettings, RefreshesDeriveOnlyWhatAStorePassChanged) {
    ParSet* ps = instance_->par_set;
    Widget* highpass = instance_->WidgetById(PARAM_HighpassFilterFrequency);
    ASSERT_NE(highpass, nullptr);
    constexpr int64_t kRefresh = 512;
    const auto peak = [](const std::vector<float>& v) {
        float p = 0.0f;
        for (float x : v) p = std::max(p, std::fabs(x));
        return p;
    };

    highpass->SetValueFromFloat(0.0f);
    instance_->UpdateParSetFromModel();
    Run(0.5, kRefresh);
    const uint32_t skipped = ps->derivations_skipped;
    const float open = peak(Run(0.5, kRefresh));
    EXPECT_GT(ps->derivations_skipped, skipped + 20);
    ASSERT_GT(open, 5000.0f);

    for (const float hz : {400.0f, 0.0f}) {
        SCOPED_TRACE(hz);
        highpass->SetValueFromFloat(hz);
        instance_->UpdateParSetFromModel();
        EXPECT_EQ(highpass->GetValueAsFloat(), hz);
        Run(0.5, kRefresh);  // past the block delay
        const float level = peak(Run(0.5, kRefresh));
        if (hz > 0.0f) {
            EXPECT_LT(level, 0.5f * open);
        } else {
            EXPECT_NEAR(level, open, 0.05f * open);
        }
    }
}

// The records the dual-band AGC and the BS.412 controller take at a block
// edge follow their pages through the store pass: the AGC's bass frequency,
// the hot compressor's switch and threshold.
TEST_F(InstanceLiveSettings, AgcAndBs412RecordsFollowTheirPages) {
    ParSet* ps = instance_->par_set;
    ChainContext* ctx = ps->chain_context;
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->module_params, nullptr);
    auto* bass_freq = dynamic_cast<FloatWidget*>(instance_->WidgetById(PARAM_Dualband_SeparateBass_freq));
    auto* hot_on = dynamic_cast<BoolWidget*>(instance_->WidgetById(PARAM_Singleband2_on_412));
    auto* hot_threshold = dynamic_cast<FloatWidget*>(instance_->WidgetById(PARAM_Singleband2_threshold_412));
    ASSERT_TRUE(bass_freq && hot_on && hot_threshold);
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first);
        bass_freq->SetValue(first ? 60.0f : 150.0f);
        hot_on->SetValue(first ? 1 : 0);
        hot_threshold->SetValue(first ? 6000.0f : 9000.0f);
        instance_->UpdateParSetFromModel();
        Run(0.2);
        const DualbandAgcParams agc = ctx->module_params->dualband_agc.Take();
        EXPECT_FLOAT_EQ(agc.record.bassFreq, first ? 60.0f : 150.0f);
        EXPECT_EQ(agc.weighting, &ps->settings->dynamics.agc_weighting);
        const Bs412Params bs412 = ctx->module_params->bs412.Take();
        EXPECT_EQ(bs412.hot_compressor, first ? 1 : 0);
        EXPECT_FLOAT_EQ(bs412.hot_engine.level.threshold, first ? 6000.0f : 9000.0f);
    }
}

}  // namespace instance_live_settings_test
