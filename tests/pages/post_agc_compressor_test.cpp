// The post-AGC compressor pages: start visibility by AGC and compressor type,
// the display factors computed at creation and the detection list swap.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

namespace {

// Inputs for one page build. Tests name only the fields they vary, as in Start{.compressor_type =
// 2, .release_speed = 10.0f}, and the rest keep these defaults. Designated initializers must
// follow declaration order, so reordering the fields can stop the tests from compiling.
struct Start {
    int32_t agc_type = 1;
    int32_t compressor_type = 1;
    float hot = 1.0f;
    float attack = 20.0f;
    float release = 500.0f;
    float release_speed = 49.0f;
    int32_t detection = 0;
};

struct Pages : kvtest::BuiltPages {
    // The lambda captures s by reference, and the tests pass a temporary Start that dies at the
    // end of the declaration. The callback must therefore run during base construction and must
    // not be kept for later. To test another state, build another Pages.
    explicit Pages(const Start& s)
        : BuiltPages([&s](DspSettings& settings, ProcessingFields& f) {
              f.agc_type12 = s.agc_type;
              PostAgcCompressorFields& c = f.post_agc;
              c.type = s.compressor_type;
              settings.envelope_1_level.TotalMultiplier = s.hot;
              settings.envelope_1_level.downspeed = s.attack;
              settings.envelope_1_level.upspeed = s.release;
              settings.gain_1.releaseSpeedThreshold = s.release_speed;
              settings.envelope_1_level.DetectionType = s.detection;
          }) {}
    // The factor the hooks set (SetDisplayFactor), not the row's display scale.
    float Factor(int32_t id) const { return static_cast<FloatWidget*>(W(id))->extra_factor; }
    // Works for a row of any widget type, whereas Factor does an unchecked downcast and must be
    // given the id of a FloatWidget.
    bool Shown(int32_t id) const { return W(id)->visible; }
};

TEST(PostAgcCompressorPages, ReleaseFactorsFollowHotness) {
    // The expected values fit release = 0.4 / hot and hold = 1 / hot, with hot held at 0.01 or
    // above: 2.0 gives 0.2 and 0.5, while 0.005 gives 40 and 100 instead of 80 and 200.
    struct Case {
        float hot, release, hold;
    } cases[] = {{0.005f, 40.0f, 100.0f}, {2.0f, 0.2f, 0.5f}, {1.0f, 0.4f, 1.0f}};
    for (const Case& c : cases) {
        Pages p(Start{.hot = c.hot});
        EXPECT_NEAR(p.Factor(PARAM_Singleband1_upspeed), c.release, 1e-5) << c.hot;
        EXPECT_NEAR(p.Factor(PARAM_Singleband1_brake), c.hold, 1e-5) << c.hot;
    }
}

TEST(PostAgcCompressorPages, SpeedFactorsAreCappedForShortTimes) {
    // The second row is the ordinary range. Plain inverse scaling from it down to 0.001 would give
    // 750 * 10000 = 7500000 and 2 * 630000 = 1260000, so the smaller numbers in the first row show
    // the caps at work.
    struct Case {
        float attack, release, attack_factor, release_factor;
    } cases[] = {{0.001f, 0.001f, 2500000.0f, 700000.0f}, {10.0f, 630.0f, 750.0f, 2.0f}};
    for (const Case& c : cases) {
        Pages p(Start{.compressor_type = 2, .attack = c.attack, .release = c.release});
        // The tolerance is relative, 25 for a factor of 2500000. Neighbouring floats of that size
        // are 0.25 apart, so a fixed 1e-5 would demand an exact match.
        EXPECT_NEAR(p.Factor(PARAM_Singleband1A_attackSpeedThreshold), c.attack_factor, c.attack_factor * 1e-5);
        EXPECT_NEAR(p.Factor(PARAM_Singleband1A_releaseSpeedThreshold), c.release_factor, c.release_factor * 1e-5);
    }
}

TEST(PostAgcCompressorPages, VisibilityByAgcAndCompressorType) {
    Pages old_type(Start{.agc_type = 1, .compressor_type = 1});
    EXPECT_TRUE(old_type.Shown(ID_SUBLEVEL_SINGLEBAND1));
    EXPECT_TRUE(old_type.Shown(PARAM_Singleband1_attack_gamma));         // old controls
    EXPECT_FALSE(old_type.Shown(PARAM_Singleband1A_attackSpeedThreshold));  // new controls
    Pages new_type(Start{.agc_type = 1, .compressor_type = 2});
    EXPECT_FALSE(new_type.Shown(PARAM_Singleband1_attack_gamma));
    EXPECT_TRUE(new_type.Shown(PARAM_Singleband1A_attackSpeedThreshold));
    // Compressor type 2 showed attackSpeedThreshold under AGC type 1, so finding it hidden here
    // proves that the AGC condition overrides the compressor type.
    for (int32_t agc : {2, 3}) {
        Pages p(Start{.agc_type = agc, .compressor_type = 2});
        for (int32_t id : {ID_SUBLEVEL_SINGLEBAND1, PARAM_Singleband1_threshold, PARAM_Singleband1A_attackSpeedThreshold,
                           PARAM_Singleband1_attack_gamma, ID_SUBLEVEL_SINGLEBAND1_SIDECHAIN, PARAM_Singleband1_peq_on})
            EXPECT_FALSE(p.Shown(id)) << identifier_name(id) << " with AGC type " << agc;
        // Unconditioned rows keep their visibility.
        EXPECT_TRUE(p.Shown(PARAM_Singleband1_on));
        EXPECT_TRUE(p.Shown(PARAM_Singleband1_Type12));
    }
}

TEST(PostAgcCompressorPages, ReleaseOilPairHiddenAtUnlimitedAttackPairStays) {
    // 49 is the release speed treated as unlimited. It equals the default but is spelled out
    // because the result depends on it; 10 below brings the release row back.
    Pages p(Start{.compressor_type = 2, .release_speed = 49.0f});
    EXPECT_FALSE(p.Shown(PARAM_Singleband1A_releaseSpeedLetThrough));
    EXPECT_FALSE(p.Shown(PARAM_Singleband1A_release_oil_temperature_rise_speed));
    EXPECT_TRUE(p.Shown(PARAM_Singleband1A_attackSpeedLetThrough));
    EXPECT_TRUE(p.Shown(PARAM_Singleband1A_attack_oil_temperature_rise_speed));
    Pages limited(Start{.compressor_type = 2, .release_speed = 10.0f});
    EXPECT_TRUE(limited.Shown(PARAM_Singleband1A_releaseSpeedLetThrough));
}

TEST(PostAgcCompressorPages, DetectionTypeSelectsRowsAndList) {
    Pages old_rms(Start{.compressor_type = 1, .detection = 5});
    EXPECT_TRUE(old_rms.Shown(PARAM_Singleband1A_rms_allow_fast_s_db_band0));
    EXPECT_FALSE(old_rms.Shown(PARAM_Singleband1A_covfefe));
    Pages new_rms(Start{.compressor_type = 2, .detection = 9});
    EXPECT_TRUE(new_rms.Shown(PARAM_Singleband1A_max_release_speedup));
    EXPECT_TRUE(new_rms.Shown(PARAM_Singleband1A_peak_mode));
    // Differs from new_rms only in the detection value, so the hidden peak_mode row is due to
    // detection and not to the compressor type.
    Pages new_peak(Start{.compressor_type = 2, .detection = 0});
    EXPECT_FALSE(new_peak.Shown(PARAM_Singleband1A_peak_mode));

    // Same values in both lists; only the long texts differ.
    auto* e1 = static_cast<EnumWidget*>(old_rms.W(PARAM_Singleband1_DetectionType));
    auto* e2 = static_cast<EnumWidget*>(new_rms.W(PARAM_Singleband1_DetectionType));
    // Compares the list objects themselves, so an equal copy would not pass.
    EXPECT_EQ(e1->GetOptionList(), find_page_option_list("opt_pages_sb1_detection1"));
    EXPECT_EQ(e2->GetOptionList(), find_page_option_list("opt_pages_sb1_detection2"));
    // ASSERT stops the test on a wrong count, which keeps the fixed loop to 7 from indexing past
    // the end of a shorter list.
    ASSERT_EQ(e1->GetOptionList()->Count(), 7);
    ASSERT_EQ(e2->GetOptionList()->Count(), 7);
    // Values must match position by position, so a stored detection value selects the same entry
    // whichever list is attached.
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(e1->GetOptionList()->At(i).value, e2->GetOptionList()->At(i).value);
}

TEST(PostAgcCompressorPages, CompatibilitySwitchStartsOffAndUnsaved) {
    // Uses the defaults, AGC type 1 with compressor type 1, where the old attack_gamma row is
    // shown; the switch stays hidden even so.
    Pages p(Start{});
    Widget* w = p.W(PARAM_Singleband1_attack_compatibility_mode);
    EXPECT_EQ(w->GetValueAsFloat(), 0.0f);
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->IsSaved());
}

}  // namespace
