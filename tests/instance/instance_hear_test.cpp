// The Hear choice and "Show deprecated settings" of a built instance: what
// the user ticks on the pages reaches the state pass's gates, the deprecated
// hide requests and the chain's hear rule.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_hear.h"
#include "instance/instance_pages.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widgets/enum_widget.h"
#include "pages/config_fields.h"
#include "support/test_support.h"

namespace {

class InstanceHear : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(built_);
        // Every case starts with no Hear switch on.
        int32_t n = 0;
        const HearSwitch* all = hear_switches(n);
        for (int32_t k = 0; k < n; ++k)
            widget_set_plain_value(instance_->WidgetById(all[k].id), 0.0f);
        Set(PARAM_GUI_enable_hear_and_difference, 1);
        instance_->UpdateParSetFromModel();
    }

    static void Set(int32_t id, double v) {
        widget_set_plain_value(W(id), static_cast<float>(v));
    }
    static ProcessingFields& P() { return record_parts::page_fields(*instance_->par_set->settings); }
    static int32_t Stage() { return std::atomic_ref<int32_t>(P().hear_stage).load(); }
    static bool Active() { return std::atomic_ref<uint8_t>(P().hear_active).load() != 0; }

};


// The stage a base point is heard at for a placement value (the placed
// modules' points; -1: not placed).
int32_t placed_stage(int32_t base, int32_t place) {
    static constexpr int32_t kImmersive[6] = {17, 21, 30, 40, 45, 53};
    static constexpr int32_t kTrueBass[3] = {32, 46, 54};
    static constexpr int32_t kSubBass[3] = {34, 47, 55};
    switch (base) {
        case 16: return place >= 0 && place < 6 ? kImmersive[place] : 99;
        case 28: return place == 0 ? 29 : place == 1 ? 44 : 99;
        case 31: return place >= 0 && place < 3 ? kTrueBass[place] : 99;
        case 33: return place >= 0 && place < 3 ? kSubBass[place] : 99;
        case 49: return place == 1 ? 50 : place == 2 ? 57 : 99;
        case 60: return place == 0 ? 65 : place == 1 ? 61 : 99;
        default: return -1;
    }
}

// The placement setting of a base point.
int32_t placement_id(int32_t base) {
    switch (base) {
        case 16: return PARAM_BassBrasko_place;
        case 28: return PARAM_NCME_BASS_after_mb1;
        case 31:
        case 33: return PARAM_biyf_before_mb;
        case 49: return PARAM_bassboost_before_mb;
        case 60: return PARAM_BassClipper_Location;
        default: return -1;
    }
}

// Every Hear switch of the pages, ticked alone, makes its module's stage the
// heard one: the switch's widget writes the byte the table reads (a wrong
// field in the table leaves the Hear mode off), and the placed modules are
// heard at the point of their current place. Switches of pages the Model does
// not make (yet) are left out.
TEST_F(InstanceHear, EverySwitchAloneSelectsItsStage) {
    int32_t n = 0;
    const HearSwitch* all = hear_switches(n);
    int32_t checked = 0;
    for (int32_t k = 0; k < n; ++k) {
        SCOPED_TRACE(all[k].name);
        const int32_t id = all[k].id;
        if (!instance_->WidgetById(id)) continue;
        ++checked;
        const int32_t point = all[k].point(*instance_->par_set->settings);
        int32_t expected = point;
        if (placement_id(point) >= 0)
            expected = placed_stage(point, static_cast<int32_t>(widget_plain_value(W(placement_id(point)))));
        Set(id, 1);
        instance_->UpdateParSetFromModel();
        EXPECT_EQ(Stage(), expected);
        EXPECT_EQ(Active(), expected != 99);
        EXPECT_EQ(W(id)->GetValueAsFloat(), 1.0f) << "the only switch on stays on";
        Set(id, 0);
        instance_->UpdateParSetFromModel();
        EXPECT_EQ(Stage(), 99);
        EXPECT_FALSE(Active());
    }
    EXPECT_GT(checked, 30);
}

// A Hear choice reaches the state pass: behind the heard stage the module
// switches are disabled (their Hear gates close), up to it they stay enabled;
// with the Hear and Difference buttons disabled the Hear mode ends.
TEST_F(InstanceHear, ChoiceClosesTheStateGatesBehindTheHeardStage) {
    Set(PARAM_AllPhase_Enabled, 1);
    instance_->UpdateParSetFromModel();
    ASSERT_TRUE(W(PARAM_phaseequalizer_on)->enabled);
    ASSERT_TRUE(W(PARAM_NCME_on)->enabled);

    Set(PARAM_phaseRotator_hear, 1);  // Phase Rotation, stage 18
    instance_->UpdateParSetFromModel();
    EXPECT_TRUE(Active());
    EXPECT_EQ(Stage(), 18);
    EXPECT_TRUE(W(PARAM_PhaseRotator_Enabled)->enabled);   // gate 18
    EXPECT_FALSE(W(PARAM_phaseequalizer_on)->enabled);     // gate 19
    EXPECT_FALSE(W(PARAM_NCME_on)->enabled);               // gate 20
    EXPECT_TRUE(W(PARAM_declipper_on)->enabled);           // gate 1

    Set(PARAM_GUI_enable_hear_and_difference, 0);
    instance_->UpdateParSetFromModel();
    EXPECT_FALSE(Active());
    EXPECT_TRUE(W(PARAM_phaseequalizer_on)->enabled);
    EXPECT_TRUE(W(PARAM_NCME_on)->enabled);
}

// Two switches on: the newer one stays, the other is cleared on the page,
// and a later tick moves the choice again.
TEST_F(InstanceHear, NewestSwitchWinsAndTheOtherIsCleared) {
    Set(PARAM_phaseRotator_hear, 1);
    instance_->UpdateParSetFromModel();
    ASSERT_EQ(Stage(), 18);

    Set(PARAM_NCME_Hear, 1);  // Auto EQ, stage 20
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Stage(), 20);
    EXPECT_EQ(W(PARAM_phaseRotator_hear)->GetValueAsFloat(), 0.0f);
    EXPECT_EQ(W(PARAM_NCME_Hear)->GetValueAsFloat(), 1.0f);
    EXPECT_EQ(std::atomic_ref<uint8_t>(P().phase_rotator_hear).load(), 0);

    Set(PARAM_pnr_hear, 1);  // Dehummer, stage 0: an earlier stage wins as well
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Stage(), 0);
    EXPECT_EQ(W(PARAM_NCME_Hear)->GetValueAsFloat(), 0.0f);
    // A stable choice stays put over further runs.
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Stage(), 0);
    EXPECT_EQ(W(PARAM_pnr_hear)->GetValueAsFloat(), 1.0f);
}

// Immersive Bass is heard where it is placed: "Before Multibands" (3) is
// stage 40, and moving it moves the heard stage.
TEST_F(InstanceHear, PlacedModuleFollowsItsPlace) {
    Set(PARAM_BassBrasko_place, 3);
    Set(PARAM_BassBrasko_Hear, 1);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Stage(), 40);
    Set(PARAM_BassBrasko_place, 1);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Stage(), 21);
    Set(PARAM_BassBrasko_place, 0);
    instance_->UpdateParSetFromModel();
}

// What the chain reads: the block switch derivation hands the Hear state to
// the context's hear fields, and a block's call runs the steps up to the
// heard stage and skips those behind it.
TEST_F(InstanceHear, ChainHearRuleTakesTheChoice) {
    ParSet* ps = instance_->par_set;
    ChainContext* context = ps->chain_context;
    ASSERT_NE(context, nullptr);
    ProcessingChain* chain = context->chains[0].load();
    ASSERT_NE(chain, nullptr);

    ps->UpdateChainSwitches(context);
    {
        ChainCall call(context, 0, chain, nullptr, nullptr);
        EXPECT_FALSE(call.hear.hear & 1);
        EXPECT_TRUE(call.hear.Allows(66));
    }

    Set(PARAM_phaseEqualizer_hear, 1);  // Phase Delay, stage 19
    instance_->UpdateParSetFromModel();
    ps->UpdateChainSwitches(context);
    EXPECT_EQ(context->hear_settings.hear.load(), 1);
    EXPECT_EQ(context->hear_settings.stage.load(), 19);
    {
        ChainCall call(context, 0, chain, nullptr, nullptr);
        BlockSwitches running{};
        for (int32_t level : {0, 18, 19}) EXPECT_TRUE(chain_step_runs(1, level, call.hear, running)) << level;
        for (int32_t level : {20, 41, 59, 66}) EXPECT_FALSE(chain_step_runs(1, level, call.hear, running)) << level;
    }
    EXPECT_STREQ(hear_stage_name(Stage()), "Phase Delay");

    Set(PARAM_phaseEqualizer_hear, 0);
    instance_->UpdateParSetFromModel();
    ps->UpdateChainSwitches(context);
    EXPECT_EQ(context->hear_settings.hear.load(), 0);
    EXPECT_EQ(context->hear_settings.stage.load(), 99);
}

// "Show deprecated settings" on the configuration page lifts the hide request
// of the deprecated settings in the next run, and off puts it back.
TEST_F(InstanceHear, ShowDeprecatedReachesTheHideRequests) {
    Widget* early = W(PARAM_PhaseRotator_EARLY);
    Set(PARAM_Force_show_deprecated_settings, 0);
    instance_->UpdateParSetFromModel();
    EXPECT_TRUE(early->hide_request);

    Set(PARAM_Force_show_deprecated_settings, 1);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->config_fields->sys_config.show_deprecated).load(), 1);
    EXPECT_FALSE(early->hide_request);

    Set(PARAM_Force_show_deprecated_settings, 0);
    instance_->UpdateParSetFromModel();
    EXPECT_TRUE(early->hide_request);
}

}  // namespace
