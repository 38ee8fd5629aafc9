// The four passes over the Wideband Compressor, old wideband compressor and
// stereo pages, run over the real Model with every processing page: the rule
// tables of those pages (visibility, enabled states, display factors, floors,
// the speed-change propagation, the detection list, the progressive ratio,
// the old page's hide override, the stereo flags, the stereo delay's ordered
// pairs, the room text and the reverb equalizer), a round trip of every bound
// setting of these pages, and the check that every widget of the pages gets
// the same visibility from each of the four passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/pass_api.h"
#include "pages/pages_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace passes_wideband_stereo_test {

namespace {


// Test rig shared by the tests below: the built pages plus a block size host and short accessors
// by widget id. The passes keep a pointer to this object's own host, so a copied or moved rig
// would leave that pointer aimed at the old object; the tests construct it in place and pass it by
// reference.
struct Pages : kvtest::BuiltPages {
    explicit Pages(bool show_deprecated = false) : kvtest::BuiltPages(nullptr, show_deprecated) {
        // The sources are filled in only when the base has left the settings pointer empty, so a
        // set the base already installed is kept.
        if (!passes->sources.settings) passes->sources = PassSources{settings, &fields, config.get(), show_deprecated};
        // Members are constructed before the constructor body runs, so the host already exists
        // when its address is handed out here.
        passes->host = &host_;
    }
    // Stands in for the block size choice; the high-pass test of the stereo delay switches it
    // through Select.
    kvtest::BlockSizeHost host_;

    // Sets a widget as a user would (its changed flags are raised).
    void Set(int32_t id, double v) { pass_fields::load_number(Need(id), v); }
    // Reads a widget of any kind as a double, so bool, enum, int and float settings can be
    // compared the same way.
    double V(int32_t id) const { return pass_fields::widget_number(Need(id)); }
    // Reads the widget's own enabled flag, which is separate from its visibility; a null widget
    // reads as disabled.
    bool Enabled(int32_t id) const {
        Widget* w = Need(id);
        return w && w->enabled;
    }
    // Reports a failure with the identifier when the id is not a float widget, then returns 0
    // instead of dereferencing null, so the rest of the test still runs.
    float Factor(int32_t id) const {
        FloatWidget* f = F(id);
        EXPECT_NE(f, nullptr) << identifier_name(id);
        return f ? f->extra_factor : 0.0f;
    }
};

// One widget assignment of a test setup. The double carries switches and enum choices as well as
// slider values.
struct Setting {
    int32_t id;
    double value;
};
// The visibility one widget must have once a pass has run.
struct Shown {
    int32_t id;
    bool visible;
};

// Sets the widgets, lets the fields follow, then for every pass: the
// expected widgets start with the opposite visibility and must end with the
// expected one after that pass alone (pass A loads the values from the fields
// the store wrote). One Model serves a whole table: every case sets the
// widgets its rules read.
void expect_visible_in_every_pass(Pages& b, const std::vector<Setting>& setup, const std::vector<Shown>& expected,
                                  const std::string& what, std::initializer_list<PassKind> passes = {}) {
    // An empty list means all four passes. Callers name the passes only where the passes differ on
    // purpose, as with the progressive ratio's "updated" mark.
    for (PassKind k : passes.size() ? std::vector<PassKind>(passes) : std::vector<PassKind>(std::begin(kAllPasses),
                                                                                               std::end(kAllPasses))) {
        // The setup is applied again for each pass because a pass may change the widgets itself,
        // for example by raising a gate or setting the "updated" mark, and the next pass must not
        // start from that.
        for (const Setting& s : setup) b.Set(s.id, s.value);
        b.Sync();
        // Flipped after the sync, which would otherwise settle the visibility again. A pass that
        // has no rule for the widget leaves it flipped and fails the check below.
        for (const Shown& e : expected) b.Need(e.id)->SetVisible(!e.visible);
        b.Run(k);
        for (const Shown& e : expected)
            EXPECT_EQ(b.Shown(e.id), e.visible)
                << what << ": " << identifier_name(e.id) << " after pass " << pass_letter(k);
    }
}

// ---------------------------------------------------------------------------
// Wideband Compressor

TEST(WidebandPasses, MeterBarsAndTypeRowsFollowSwitchAndType) {
    // The three flags stand for the three meter bars, of which exactly one is expected in each
    // case. With the switch off it is the old bar, whatever the type.
    struct Case {
        int on, type;
        bool bar_digital, bar_other, bar_old;
    };
    const Case cases[] = {
        {0, 1, false, false, true}, {1, 1, true, false, false}, {1, 2, false, true, false},
        {1, 3, false, true, false}, {0, 3, false, false, true},
    };
    // One rig serves all cases, which is sound because every case sets both the switch and the
    // type.
    Pages b;
    for (const Case& c : cases) {
        // Exactly one of the three is true for a type: 1 is digital, 2 is analog, 3 is adaptive.
        // The rows below depend on the type alone, so the case with the switch off and type 3
        // still expects the adaptive rows.
        const bool digital = c.type <= 1, adaptive = c.type == 3, analog = c.type > 1 && c.type != 3;
        expect_visible_in_every_pass(b,
            {{PARAM_Singleband2_on, double(c.on)}, {PARAM_Singleband2_Type12, double(c.type)}},
            {{ID_Singleband2_OutBar, c.bar_digital},
             {ID_Singleband_OutBar3, c.bar_other},
             {ID_Singleband_OutBar2, c.bar_old},
             {PARAM_Singleband3_allow_SPEEDUP, !adaptive},
             {PARAM_Singleband3_symmetric_release_threshold_autopow2, analog},
             {PARAM_Singleband3_threshold_stop, !digital},
             {PARAM_Singleband2_limiter_attack_distortion, digital},
             {PARAM_Singleband3A_ADAPTIVE_peak, adaptive},
             {PARAM_Singleband3_attackSpeedThreshold, analog},
             {PARAM_Singleband2_attack_gamma, digital},
             {PARAM_Singleband2_attack_compatibility_mode, digital},
             {PARAM_Singleband3_nonlinearRelease, !digital},
             {PARAM_Singleband3_lookahead, !digital},
             {PARAM_Singleband2_lookahead, digital},
             {PARAM_Singleband2_feedback, adaptive},
             {PARAM_Singleband2_DetectionType, !adaptive},
             {ID_OPEN_SINGLE_ADAPTIVE_DETECTION, adaptive},
             {ID_OPEN_SINGLE_NONSTANDARDATTACK, digital}},
            "on " + std::to_string(c.on) + " type " + std::to_string(c.type));
    }
}

// Checks that each pass by itself derives the display factors from the speed sliders, including at
// and below the points where the factors stop growing.
TEST(WidebandPasses, SpeedDisplayFactorsInEveryPass) {
    struct Case {
        double down, up, hotter;
    };
    // The values lie below, at and above the three limits. The second case sits on the release
    // limit with 0.0018 and below the multiplier limit with 0.005; the last has 0.01, exactly on
    // the multiplier limit.
    const Case cases[] = {{0.001, 0.001, 1.0}, {0.01, 0.0018, 0.005}, {0.0075, 100.0, 2.0}, {0.002, 0.0017, 0.01}};
    Pages b;
    for (const Case& c : cases) {
        // Each factor is a reciprocal held constant below a limit, and both branches meet there:
        // 7500 / 0.003 is 2500000, 1260 / 0.0018 is 700000 and 1 / 0.01 is 100. A slider value
        // rounded to float at the limit therefore gives nearly the same factor on either side. For
        // a down speed of 0.0075 the attack factor is 1000000.
        const double attack = c.down < 0.003 ? 2500000.0 : 7500.0 / c.down;
        const double release = c.up < 0.0018 ? 700000.0 : 1260.0 / c.up;
        const double total = c.hotter < 0.01 ? 100.0 : 1.0 / c.hotter;
        for (PassKind k : kAllPasses) {
            b.Set(PARAM_Singleband2_Type12, 2);
            b.Set(PARAM_Singleband2_downspeed, c.down);
            b.Set(PARAM_Singleband2_upspeed, c.up);
            b.Set(PARAM_Singleband2_TotalMultiplier, c.hotter);
            // Brings the fields in line with the widgets, so that the load pass, which reads the
            // fields, works on the same values as the other passes.
            b.Run(PassKind::Store);
            // No expected factor is negative, so -1 exposes a pass that does not write the factor.
            // It also removes the results of the store just above.
            for (int32_t id : {PARAM_Singleband3_attackSpeedThreshold, PARAM_Singleband3_releaseSpeedThreshold,
                               PARAM_Singleband2_upspeed, PARAM_Singleband2_brake})
                b.F(id)->extra_factor = -1.0f;
            b.Run(k);
            const std::string at = std::string("pass ") + pass_letter(k) + " down " + std::to_string(c.down);
            EXPECT_FLOAT_EQ(b.Factor(PARAM_Singleband3_attackSpeedThreshold), float(attack)) << at;
            EXPECT_FLOAT_EQ(b.Factor(PARAM_Singleband3_releaseSpeedThreshold), float(release)) << at;
            // The up speed takes 0.4 of the total that the brake takes whole: a multiplier of 2
            // gives 0.5 for the brake and 0.2 here.
            EXPECT_FLOAT_EQ(b.Factor(PARAM_Singleband2_upspeed), float(total * 0.4)) << at;
            EXPECT_FLOAT_EQ(b.Factor(PARAM_Singleband2_brake), float(total)) << at;
        }
    }
}

// With auto-fix on, the resistance slider takes the shape factor held in the fields; with it off,
// the factor is 1. Attack is tested on and release off in the same run, so a mix-up of the two
// sides shows.
TEST(WidebandPasses, ShapeFactorFollowsAutoFix) {
    for (PassKind k : kAllPasses) {
        Pages b;
        // Both field values differ from 1 and from each other. The 0.75 for the release must not
        // appear anywhere, since its auto-fix is off.
        b.fields.wbst.attack_shape_factor = 2.5f;
        b.fields.wbst.release_shape_factor = 0.75f;
        b.Set(PARAM_Singleband3_attackResistance_AutoFix, 1);
        b.Set(PARAM_Singleband3_releaseResistance_AutoFix, 0);
        // Puts the two switches into the fields; otherwise the load pass would bring back their
        // earlier values.
        b.Run(PassKind::Store);
        b.Run(k);
        EXPECT_FLOAT_EQ(b.Factor(PARAM_Singleband3_attackResistance), 2.5f) << pass_letter(k);
        EXPECT_FLOAT_EQ(b.Factor(PARAM_Singleband3_releaseResistance), 1.0f) << pass_letter(k);
    }
}

// Legacy value 3 replaces the ordinary limiter rows with the three adaptive ones, while value 1
// only removes the right limit speed. For example, type 2 with value 1 keeps the clip level, the
// limit speed and the limit before compression.
TEST(WidebandPasses, LegacyLimiterSelectsLimiterRows) {
    Pages b;
    for (int type : {1, 2}) {
        for (int y : {0, 1, 2, 3}) {
            // The clip level of 8192 is below its "off" end, so the rows tested here depend only
            // on the type and the legacy value. The "off" end is covered after the loop.
            expect_visible_in_every_pass(b,
                {{PARAM_Singleband2_on, 1}, {PARAM_Singleband2_Type12, double(type)},
                 {PARAM_Singleband3_legacy_limiter, double(y)}, {PARAM_Singleband2_clip, 8192}},
                {{PARAM_Singleband2_clip, y != 3},
                 {PARAM_Singleband3_limit_speed, y != 3 && type > 1},
                 {PARAM_Singleband3_limit_speed_right, y != 3 && y != 1},
                 {PARAM_Singleband2_limiter_attack_distortion, y != 3 && type == 1},
                 {PARAM_Singleband2_clip_release, y != 3 && type == 1},
                 {PARAM_Singleband3_limit_before_compress, y != 3},
                 {ID_OPEN_SINGLEBAND3_MORE_LIMITER, true},
                 {PARAM_Singleband3A_ADAPTIVE_limiter, y == 3},
                 {PARAM_Singleband3A_ADAPTIVE_limiter_attack, y == 3},
                 {PARAM_Singleband3A_ADAPTIVE_limiter_release, y == 3}},
                "type " + std::to_string(type) + " legacy " + std::to_string(y));
        }
    }
    // The state pass disables the right limit speed for the legacy limiter and
    // the limiter follow-ups while the limit level is at its "off" end.
    b.Set(PARAM_Singleband2_on, 1);
    // The loop ended on legacy value 3, which hides the whole ordinary group, so the type, the
    // legacy value and the level are all set afresh for the checks of the enabled states.
    b.Set(PARAM_Singleband2_Type12, 2);
    b.Set(PARAM_Singleband3_legacy_limiter, 1);
    b.Set(PARAM_Singleband2_clip, 8192);
    b.Sync();
    // Legacy value 1 disables the right slider as well as hiding it, while the general limit speed
    // stays usable.
    EXPECT_FALSE(b.Enabled(PARAM_Singleband3_limit_speed_right));
    EXPECT_TRUE(b.Enabled(PARAM_Singleband3_limit_speed));
    b.Set(PARAM_Singleband2_clip, 2050000);  // the "off" end
    b.Sync();
    // Only the clip level has changed since the limit speed was seen enabled, so the level alone
    // accounts for the new state of these three rows.
    EXPECT_FALSE(b.Enabled(PARAM_Singleband3_limit_speed));
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_limit_before_compress));
    EXPECT_FALSE(b.Shown(ID_OPEN_SINGLEBAND3_MORE_LIMITER));
}

// The group depends on whether the maximum lies above the ratio, whether progressive is on and
// whether that switch is marked as updated. A maximum at or below the ratio makes progressive
// count as off, even when it is ticked.
TEST(WidebandPasses, ProgressiveRatioGroup) {
    struct Case {
        double ratio, max;
        int progressive, updated;
        bool show_progressive, show_max, show_max_at;
    };
    // The third case shows the precedence: progressive is on and not updated, which would hide the
    // maximum, but 4 is not above 4, so the maximum stays visible.
    const Case cases[] = {
        {4, 8, 0, 0, true, true, true},     // maximum above the ratio
        {8, 4, 0, 0, false, true, false},   // maximum below: progressive treated as off
        {4, 4, 1, 0, false, true, false},   // equal: not above
        {4, 8, 1, 1, true, true, false},    // progressive on, updated: maximum stays
        {4, 1000, 0, 0, false, true, true}, // maximum at its INF end
    };
    Pages b;
    for (const Case& c : cases) {
        // The "updated" mark is a widget too, but serves only as a stored flag, so its row is
        // expected hidden in every case.
        expect_visible_in_every_pass(b,
            {{PARAM_Singleband2_on, 1}, {PARAM_Singleband2_Type12, 2}, {PARAM_Singleband2_ratio, c.ratio},
             {PARAM_Singleband3_ratio_max, c.max}, {PARAM_Singleband3_ratio_progressive, double(c.progressive)},
             {PARAM_Singleband3_ratio_progressive_UPDATED, double(c.updated)}},
            {{PARAM_Singleband3_ratio_progressive, c.show_progressive},
             {PARAM_Singleband3_ratio_max, c.show_max},
             {PARAM_Singleband3_ratio_max_at, c.show_max_at},
             {PARAM_Singleband3_ratio_progressive_UPDATED, false}},
            "ratio " + std::to_string(c.ratio) + " max " + std::to_string(c.max));
    }
    // Progressive on and not updated: the maximum hides in the passes that do
    // not write the "updated" mark...
    expect_visible_in_every_pass(b,
        {{PARAM_Singleband2_on, 1}, {PARAM_Singleband2_Type12, 2}, {PARAM_Singleband2_ratio, 4},
         {PARAM_Singleband3_ratio_max, 8}, {PARAM_Singleband3_ratio_progressive, 1},
         {PARAM_Singleband3_ratio_progressive_UPDATED, 0}},
        {{PARAM_Singleband3_ratio_max, false}, {PARAM_Singleband3_ratio_max_at, false}}, "progressive, not updated",
        {PassKind::Load, PassKind::Store, PassKind::State});
    // ...while the status pass marks a switch that differs from the value last
    // read from a settings file as updated, and the maximum shows.
    b.Set(PARAM_Singleband2_on, 1);
    // From here the status pass is tested alone, with a maximum of 8 above the ratio of 4 so that
    // progressive is not treated as off.
    b.Set(PARAM_Singleband2_Type12, 2);
    b.Set(PARAM_Singleband2_ratio, 4);
    b.Set(PARAM_Singleband3_ratio_max, 8);
    // The bool type is needed for GetValue(2), the value last read from a settings file, against
    // which the status pass compares the switch.
    auto* progressive = dynamic_cast<BoolWidget*>(b.Need(PARAM_Singleband3_ratio_progressive));
    ASSERT_NE(progressive, nullptr);
    // The cases above may have left the mark set, and no later pass clears it, so it is reset by
    // hand before the comparison starts.
    b.Set(PARAM_Singleband3_ratio_progressive_UPDATED, 0);
    b.Set(PARAM_Singleband3_ratio_progressive, progressive->GetValue(2));
    b.Run(PassKind::Status);
    EXPECT_EQ(b.V(PARAM_Singleband3_ratio_progressive_UPDATED), 0.0) << "equal to the file's value: not marked";
    // The switch is set to the opposite of the file's value, whichever that is, so the test does
    // not depend on the default.
    b.Set(PARAM_Singleband3_ratio_progressive, progressive->GetValue(2) ? 0 : 1);
    b.Run(PassKind::Status);
    EXPECT_EQ(b.V(PARAM_Singleband3_ratio_progressive_UPDATED), 1.0);
    // Going back to the file's value removes the difference, but the mark must stay.
    b.Set(PARAM_Singleband3_ratio_progressive, progressive->GetValue(2));
    b.Run(PassKind::Status);
    EXPECT_EQ(b.V(PARAM_Singleband3_ratio_progressive_UPDATED), 1.0) << "the mark is never cleared";
}

// Fixes the order inside the load pass: the visibility rule uses the maximum as it was before this
// load. A new maximum therefore affects its rows one load later, and moving the read after the
// load would break this test.
TEST(WidebandPasses, LoadReadsTheRatioMaximumBeforeLoadingIt) {
    Pages b;
    b.Set(PARAM_Singleband2_on, 1);
    b.Set(PARAM_Singleband2_Type12, 2);
    b.Set(PARAM_Singleband2_ratio, 4);
    // A maximum of 2 lies below the ratio of 4, so the progressive row starts hidden.
    b.Set(PARAM_Singleband3_ratio_max, 2);
    b.Sync();
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_ratio_progressive));
    // Written straight to the field and not through the widget, so that the load is the first to
    // bring the new maximum in.
    b.settings->gain_4.ratio_max = 8.0f;
    b.Run(PassKind::Load);
    EXPECT_FLOAT_EQ(b.F(PARAM_Singleband3_ratio_max)->value, 8.0f);
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_ratio_progressive)) << "MR is read before the maximum's own load";
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_ratio_max_at));
    // The widget now holds 8 when this load begins, 8 is above 4, and both rows appear.
    b.Run(PassKind::Load);
    EXPECT_TRUE(b.Shown(PARAM_Singleband3_ratio_progressive));
    EXPECT_TRUE(b.Shown(PARAM_Singleband3_ratio_max_at));
}

// The row is shown for types above 1 when the separation is below 1 or the linking is below 32.
// Either one is enough: 31.5 with full separation shows it, while 1 together with 32 hides it.
TEST(WidebandPasses, KeepSumFollowsSeparationOrLinking) {
    struct Case {
        int type;
        double separation, linking;
        bool shown;
    };
    // The fourth case meets both the separation and the linking condition, yet stays hidden
    // because type 1 never shows the row.
    const Case cases[] = {{2, 0.5, 32, true}, {2, 1, 32, false}, {2, 1, 10, true}, {1, 0.5, 10, false},
                          {3, 1, 31.5, true}};
    Pages b;
    for (const Case& c : cases)
        expect_visible_in_every_pass(b,
            {{PARAM_Singleband2_on, 1}, {PARAM_Singleband2_Type12, double(c.type)},
             {PARAM_Singleband2_channel_separation, c.separation}, {PARAM_Singleband3_channel_linking, c.linking}},
            {{PARAM_Singleband3_keep_sum_of_channels_constant, c.shown}},
            "separation " + std::to_string(c.separation) + " linking " + std::to_string(c.linking));
}

// A gate may not lie below its hard threshold, so every pass raises it to the larger of the two
// values. A gate that is equal or higher stays as it is.
TEST(WidebandPasses, GatesAreRaisedToTheirHardThresholds) {
    struct Case {
        int32_t gate, hard;
        double g, h, expect;
    };
    // Two gate pairs go through the same rule. For the first, 100 against 200 becomes 200, 200
    // stays, and 300 stays.
    const Case cases[] = {
        {PARAM_Singleband2_gate, PARAM_Singleband3_gate_threshold_hard, 100, 200, 200},
        {PARAM_Singleband2_gate, PARAM_Singleband3_gate_threshold_hard, 200, 200, 200},
        {PARAM_Singleband2_gate, PARAM_Singleband3_gate_threshold_hard, 300, 200, 300},
        {PARAM_Singleband3A_ADAPTIVE_green_line_soft_gate, PARAM_Singleband3A_ADAPTIVE_green_line_hard_gate, 0.25,
         0.5, 0.5},
        {PARAM_Singleband3A_ADAPTIVE_green_line_soft_gate, PARAM_Singleband3A_ADAPTIVE_green_line_hard_gate, 0.75,
         0.5, 0.75},
    };
    Pages b;
    for (const Case& c : cases) {
        for (PassKind k : kAllPasses) {
            b.Set(c.gate, c.g);
            b.Set(c.hard, c.h);
            b.Run(PassKind::Store);  // the fields hold the unraised gate
            // The store just above has raised the widget as well, so the low value is set again.
            // Otherwise the pass under test would find the gate already raised.
            b.Set(c.gate, c.g);
            b.Run(k);
            EXPECT_FLOAT_EQ(b.F(c.gate)->value, float(c.expect))
                << identifier_name(c.gate) << " " << c.g << " pass " << pass_letter(k);
        }
    }
    // A raise reaches the field on the next store.
    b.Set(PARAM_Singleband2_gate, 100);
    b.Set(PARAM_Singleband3_gate_threshold_hard, 200);
    b.Run(PassKind::Store);
    // The store writes the field before it raises the widget, so the field still has 100 while the
    // widget already holds 200. Only the second store carries the 200 over.
    EXPECT_FLOAT_EQ(b.settings->envelope_2_level.gate, 100.0f);
    b.Run(PassKind::Store);
    EXPECT_FLOAT_EQ(b.settings->envelope_2_level.gate, 200.0f);
}

// A change of any of the three source sliders must flag both relative speeds as changed, exactly
// once. The pass does this by taking the source's flag, so a second run finds nothing to pass on.
TEST(WidebandPasses, SpeedChangesMarkTheRelativeSpeedsOnce) {
    Pages b;
    const int32_t rel[] = {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_fast,
                           PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_slow};
    for (int32_t source : {PARAM_Singleband2_downspeed, PARAM_Singleband2_upspeed,
                           PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change}) {
        for (PassKind k : kAllPasses) {
            b.Sync();
            b.Run(k);  // consumes whatever the creation left
            // Clears the flags of the pass view, so that a flag seen later can only come from the
            // change made below.
            for (int32_t r : rel) (void)b.Need(r)->TakeChanged(kPassView);
            // A user change; the load pass puts the field's value back, which
            // counts as a change as well.
            b.Set(source, b.V(source) * 1.5 + 1.0);
            // The added 1 makes this a real change even when the slider stands at 0, where the
            // factor 1.5 alone would leave it at 0.
            b.Run(k);
            for (int32_t r : rel)
                EXPECT_TRUE(b.Need(r)->TakeChanged(kPassView))
                    << identifier_name(source) << " -> " << identifier_name(r) << " pass " << pass_letter(k);
            EXPECT_FALSE(b.Need(source)->TakeChanged(kPassView)) << "the source's flag is taken";
            // Nothing has been changed since the last run, so the relative speeds must stay
            // unflagged.
            b.Run(k);
            for (int32_t r : rel) EXPECT_FALSE(b.Need(r)->TakeChanged(kPassView)) << "marked once";
        }
    }
}

// Covers three linked rules: the option list chosen by the compressor type, the RMS rows that read
// the detection type before or after its own load, and the gate speed rows that depend on both
// gate levels.
TEST(WidebandPasses, DetectionListFollowsTypeAndGateRowsReadTheEarlierType) {
    // This rig is used only for the option lists. The load order part below starts from a rig of
    // its own, so no type or detection choice carries over.
    Pages lists;
    for (PassKind k : kAllPasses) {
        for (int type : {1, 2}) {
            Pages& b = lists;
            b.Set(PARAM_Singleband2_Type12, type);
            b.Sync();
            b.Run(k);
            auto* choice = dynamic_cast<EnumWidget*>(b.Need(PARAM_Singleband2_DetectionType));
            ASSERT_NE(choice, nullptr);
            // Both sides are pointers, so the test asks for the very list registered under that
            // name and not for one with equal entries.
            EXPECT_EQ(choice->GetOptionList(),
                      find_page_option_list(type == 1 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2"))
                << "type " << type << " pass " << pass_letter(k);
        }
    }
    // D1 is read before the detection type's own load, D2 after it: a load
    // that switches to RMS shows the RMS release rows at once and the RMS
    // window one load later.
    Pages b;
    b.Set(PARAM_Singleband2_on, 1);
    b.Set(PARAM_Singleband2_Type12, 2);
    b.Set(PARAM_Singleband2_DetectionType, 0);
    // The window size is set so that only the detection type still decides whether its row shows.
    b.Set(PARAM_Singleband3_rms_size, 10);
    b.Sync();
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_rms_size));
    // The field is changed behind the widget's back, so the widget goes from 0 to 5 in the middle
    // of the next load and the two read points see different types.
    b.settings->envelope_2_level.DetectionType = 5;
    b.Run(PassKind::Load);
    EXPECT_EQ(b.V(PARAM_Singleband2_DetectionType), 5.0);
    EXPECT_TRUE(b.Shown(PARAM_Singleband3_covfefe)) << "D2";
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_rms_size)) << "D1 is the type before this load";
    // This load begins with 5 already in the widget, so the earlier read sees it as well and the
    // window row appears.
    b.Run(PassKind::Load);
    EXPECT_TRUE(b.Shown(PARAM_Singleband3_rms_size));
    // The gate speed rows follow D1, the RMS window and the gate levels.
    b.Set(PARAM_Singleband3_gate_threshold_hard, 0.3);  // "off"
    // Both levels must be at their "off" end for the gate to count as unused.
    b.Set(PARAM_Singleband2_gate, 0.3);
    b.Sync();
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_max_gate_speed)) << "no gate used";
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_gate_speed));
    // Raising one of the two levels is enough to bring the speed rows back.
    b.Set(PARAM_Singleband2_gate, 500);
    b.Set(PARAM_Singleband3_max_gate_speed, 1);
    b.Sync();
    EXPECT_TRUE(b.Shown(PARAM_Singleband3_max_gate_speed));
    // The automatic speed both hides and disables the manual slider; switching it off below must
    // undo both.
    EXPECT_FALSE(b.Shown(PARAM_Singleband3_gate_speed)) << "automatic gate speed";
    EXPECT_FALSE(b.Enabled(PARAM_Singleband3_gate_speed));
    b.Set(PARAM_Singleband3_max_gate_speed, 0);
    b.Sync();
    EXPECT_TRUE(b.Shown(PARAM_Singleband3_gate_speed));
    EXPECT_TRUE(b.Enabled(PARAM_Singleband3_gate_speed));
}

// Each case sets one widget and checks the enabled state of one row that depends on it. The main
// switch and the Hear gate, which act on the whole page, follow at the end.
TEST(WidebandPasses, StateRulesOfTheDynamicAndFastAttackRows) {
    struct Case {
        int32_t set;
        double value;
        int32_t row;
        bool enabled;
    };
    // Thresholds are tested from both sides where they matter: the dynamic speed rows are off at 1
    // and on at 2, and the peak speedup rows are on at detection type 9 and off at 10.
    const Case cases[] = {
        {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change, 1,
         PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_fast, false},
        {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change, 1,
         PARAM_Singleband3_dynamicattackrelease_immediate_attack, false},
        {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change, 2,
         PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_slow, true},
        {PARAM_Singleband2_fast_attack_on, 0, PARAM_Singleband2_fast_attack_ratio, false},
        {PARAM_Singleband2_fast_attack_on, 1, PARAM_Singleband2_fast_release_faster, true},
        {PARAM_Singleband3_feedback_pow2, 1, PARAM_Singleband2_feedback, false},
        {PARAM_Singleband3_feedback_pow2, 0, PARAM_Singleband2_feedback, true},
        {PARAM_Singleband2_DetectionType, 10, PARAM_Singleband3_peak_mode_attack_speedup, false},
        {PARAM_Singleband2_DetectionType, 9, PARAM_Singleband3_max_release_speedup, true},
        {PARAM_Singleband2_DetectionType, 0, PARAM_Singleband2_PEAK_bass_pow, true},
        {PARAM_Singleband2_DetectionType, 0, PARAM_Singleband2_RMS_block_size, false},
    };
    // Settings of earlier cases stay in this shared rig. Each case therefore checks only a row
    // governed by the widget it has just set.
    Pages rig;
    for (const Case& c : cases) {
        Pages& b = rig;
        // Set in every case, because with the main switch off the whole page would be disabled and
        // the cases expecting an enabled row would fail.
        b.Set(PARAM_Singleband2_on, 1);
        b.Set(PARAM_Singleband2_Type12, 2);
        b.Set(c.set, c.value);
        b.Sync();
        EXPECT_EQ(b.Enabled(c.row), c.enabled) << identifier_name(c.set) << " " << c.value << " -> "
                                               << identifier_name(c.row);
    }
    // The main switch disables the page; the Hear stage 62 gate the switch.
    Pages b;
    // A new rig, so that the values left by the table above play no part in the page-wide checks.
    b.Set(PARAM_Singleband2_on, 0);
    b.Sync();
    EXPECT_FALSE(b.Enabled(PARAM_Singleband2_Type12));
    EXPECT_FALSE(b.Enabled(PARAM_Singleband2_ratio));
    b.Set(PARAM_Singleband2_on, 1);
    // With Hear active at stage 61 the switch is disabled although it is still ticked, and the
    // knee goes with it. One stage further both are enabled again.
    b.fields.hear_active = 1;
    b.fields.hear_stage = 61;
    b.Sync();
    EXPECT_FALSE(b.Enabled(PARAM_Singleband2_on));
    EXPECT_FALSE(b.Enabled(PARAM_Singleband2_knee));
    b.fields.hear_stage = 62;
    b.Sync();
    EXPECT_TRUE(b.Enabled(PARAM_Singleband2_on));
    EXPECT_TRUE(b.Enabled(PARAM_Singleband2_knee));
}

// The old page follows the tick of the new switch, while the old meter bar follows its effective
// value. They part when the new switch is ticked but disabled: the page stays hidden and the old
// bar shows.
TEST(WidebandPasses, OldPageFollowsTheNewSwitchWithItsHideOverride) {
    struct Case {
        int new_switch;
        bool new_disabled;
        int old_on;
        bool show_deprecated;
        bool visible, shown_old_switch, bar_old;
    };
    const Case cases[] = {
        {1, false, 0, true, false, false, false},
        {1, true, 0, true, false, false, true},  // ticked but disabled: old page hidden, old bar shown
        {0, false, 0, true, true, true, true},
        {0, false, 0, false, true, false, true},  // deprecated hide
        {0, false, 1, false, true, true, true},   // overridden while the old compressor is on
    };
    // The choice to show deprecated settings is fixed at construction, so two rigs are needed, one
    // for each setting.
    Pages shown(true), hidden(false);
    for (const Case& c : cases) {
        for (PassKind k : kAllPasses) {
            Pages& b = c.show_deprecated ? shown : hidden;
            b.Set(PARAM_Singleband2_on, c.new_switch);
            b.Set(PARAM_Singleband_on, c.old_on);
            // The new switch is disabled through the Hear gate, since stage 50 lies below the 62
            // that it needs. With Hear inactive the stage has no effect.
            b.fields.hear_active = c.new_disabled ? 1 : 0;
            b.fields.hear_stage = 50;
            b.Sync();
            b.Run(k);
            const std::string at = std::string("pass ") + pass_letter(k) + " new " + std::to_string(c.new_switch) +
                                   (c.new_disabled ? " disabled" : "") + " old " + std::to_string(c.old_on) +
                                   (c.show_deprecated ? " shown" : " hidden");
            EXPECT_EQ(b.Need(ID_SUBLEVEL_SINGLEBAND)->visible, c.visible) << at;
            EXPECT_EQ(b.Need(PARAM_Singleband_on)->visible, c.visible) << at;
            // The plain visible flag holds only the page rule, while IsShown also applies the
            // deprecated hide and its override. In the fourth case the flag is true but the switch
            // is not shown; in the fifth the override brings it back.
            EXPECT_EQ(b.Need(PARAM_Singleband_on)->IsShown(), c.shown_old_switch) << at;
            // The override depends only on the old switch, even when deprecated settings are shown
            // anyway.
            EXPECT_EQ(b.Need(ID_SUBLEVEL_SINGLEBAND)->hide_override, c.old_on != 0) << at;
            EXPECT_EQ(b.Shown(ID_Singleband_OutBar2), c.bar_old) << at;
        }
    }
}

// Style 0 shows the ordinary compressor rows and style 1 the AGC rows. Deprecated settings are
// shown in this rig, so the deprecated hide cannot mask the style rule.
TEST(WidebandPasses, OldPageStyleRows) {
    Pages b(true);
    for (int style : {0, 1}) {
        expect_visible_in_every_pass(b,
            {{PARAM_Singleband_on, 1}, {PARAM_Singleband_AgcStyle, double(style)}},
            {{ID_OPEN_SINGLE_SPEEDS, style == 0},
             {PARAM_Singleband_compr_maxvol, style == 0},
             {PARAM_Singleband_compr_limiter, style == 0},
             {ID_OPEN_SINGLE_AGCSPEEDS, style == 1},
             {PARAM_Singleband_AgcStyle_target_level, style == 1},
             {PARAM_Singleband_AgcStyle_remove_remaining_peaks_above, style == 1}},
            "style " + std::to_string(style));
        // Visibility and enabled state are separate rules, so the speed sliders of both styles are
        // checked for being enabled too, each opposite to the other.
        EXPECT_EQ(b.Enabled(PARAM_Singleband_compr_upspeed), style == 0);
        EXPECT_EQ(b.Enabled(PARAM_singlebandFinalAgc_compr_upspeed), style == 1);
    }
}

// ---------------------------------------------------------------------------
// Stereo pages

TEST(StereoPasses, HearGatesOfTheEffectSwitches) {
    struct Case {
        int active, stage;
        bool boost, image, lr, delay, reverb, fake;
    };
    // The stages step through the effects in order: at 7 all six are off, at 10 the first three
    // are on, at 12 the delay and the reverb join, and at 13 the last one.
    const Case cases[] = {
        {0, 5, true, true, true, true, true, true},      {1, 99, true, true, true, true, true, true},
        {1, 7, false, false, false, false, false, false}, {1, 10, true, true, true, false, false, false},
        {1, 12, true, true, true, true, true, false},     // the reverb is stage 12, fake stereo 13
        {1, 13, true, true, true, true, true, true},
    };
    Pages b;
    for (const Case& c : cases) {
        // All switches are ticked first, so a disabled setting below comes from the Hear gate and
        // not from its own switch being off.
        for (int32_t id : {PARAM_StereoBoost_Enabled, PARAM_StereoImage_Enabled, PARAM_StereoLminR_Enabled,
                           PARAM_StereoDelay_Enabled, PARAM_stereo_reverb_on, PARAM_stereo_channeldelay_on})
            b.Set(id, 1);
        b.fields.hear_active = c.active;
        b.fields.hear_stage = c.stage;
        b.Sync();
        const std::string at = "hear " + std::to_string(c.active) + " stage " + std::to_string(c.stage);
        EXPECT_EQ(b.Enabled(PARAM_StereoBoost_Enabled), c.boost) << at;
        EXPECT_EQ(b.Enabled(PARAM_StereoImage_Enabled), c.image) << at;
        EXPECT_EQ(b.Enabled(PARAM_StereoLminR_Enabled), c.lr) << at;
        EXPECT_EQ(b.Enabled(PARAM_StereoDelay_Enabled), c.delay) << at;
        EXPECT_EQ(b.Enabled(PARAM_stereo_reverb_on), c.reverb) << at;
        EXPECT_EQ(b.Enabled(PARAM_stereo_channeldelay_on), c.fake) << at;
        // Each effect's settings follow its switch.
        EXPECT_EQ(b.Enabled(PARAM_StereoBoost_Strength), c.boost) << at;
        EXPECT_EQ(b.Enabled(PARAM_StereoDelay_Level), c.delay) << at;
        EXPECT_EQ(b.Enabled(PARAM_StereoReverb_plate), c.reverb) << at;
        EXPECT_EQ(b.Enabled(PARAM_ChannelDelayLeftDelay), c.fake) << at;
    }
    // The master switch disables every effect switch, not the page itself.
    b.fields.hear_active = 0;
    // Hear is off and the delay is ticked here, so the master switch is the only reason left for
    // the delay to be disabled.
    b.Set(PARAM_AllStereo_Enabled, 0);
    b.Set(PARAM_StereoDelay_Enabled, 1);
    b.Sync();
    EXPECT_FALSE(b.Enabled(PARAM_StereoDelay_Enabled));
    EXPECT_FALSE(b.Enabled(PARAM_StereoDelay_Level));
    // The page switch and the goniometer output sit above the effects and must stay usable with
    // the master off.
    EXPECT_TRUE(b.Enabled(PARAM_StereoEnabled));
    EXPECT_TRUE(b.Enabled(OUTPUT_GONIO2));
}

// The heading shows when the boost or the reverb is effectively on, meaning ticked and not
// disabled. The channel delay does not count, and a ticked delay does not count while the master
// switch disables it.
TEST(StereoPasses, GoniometerHeadingsFollowTheEffects) {
    struct Case {
        int boost, image, delay, reverb, fake, master;
        bool shown;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1, false}, {1, 0, 0, 0, 0, 1, true},  {0, 0, 0, 1, 0, 1, true},
        {0, 0, 0, 0, 1, 1, false},  // the channel delay alone does not count
        {0, 0, 1, 0, 0, 0, false},  // the delay ticked but disabled by the master switch
    };
    Pages b;
    for (const Case& c : cases) {
        for (PassKind k : kAllPasses) {
            b.Set(PARAM_AllStereo_Enabled, c.master);
            b.Set(PARAM_StereoBoost_Enabled, c.boost);
            b.Set(PARAM_StereoImage_Enabled, c.image);
            b.Set(PARAM_StereoDelay_Enabled, c.delay);
            b.Set(PARAM_stereo_reverb_on, c.reverb);
            b.Set(PARAM_stereo_channeldelay_on, c.fake);
            // Settles the enabled states before the pass under test. The heading depends on
            // effective values, so a disabled state left from the case before would give the wrong
            // answer.
            b.Sync();
            // Starts from the opposite state, so a pass without this rule cannot pass by chance.
            b.Need(ID_OPEN_GONIO2_2)->SetVisible(!c.shown);
            b.Run(k);
            EXPECT_EQ(b.Shown(ID_OPEN_GONIO2_2), c.shown)
                << "boost " << c.boost << " reverb " << c.reverb << " fake " << c.fake << " pass " << pass_letter(k);
            // No azimuth correction or phase fix is built here: the repair heading hides.
            EXPECT_FALSE(b.Shown(ID_OPEN_GONIO2));
        }
    }
}

// The info text lists the room's size with one decimal, and the plate type drops the height. The
// height sliders of size, source and position disappear together with it.
TEST(StereoPasses, RoomTextAndPlateRows) {
    struct Case {
        int type;
        double x, y, z;
        const char* text;
    };
    // The plate case has a height of 9.0 that must not turn up in the text.
    const Case cases[] = {{0, 12.5, 8.0, 4.5, "Room, 12.5 x 8.0 x 4.5 meters"},
                          {1, 3.0, 2.0, 9.0, "Plate, 3.0 x 2.0 meters"}};
    Pages b;
    for (const Case& c : cases) {
        for (PassKind k : {PassKind::Load, PassKind::Store}) {
            b.Set(PARAM_StereoReverb_plate, c.type);
            b.Set(PARAM_StereoReverb_size_room_x, c.x);
            b.Set(PARAM_StereoReverb_size_room_y, c.y);
            b.Set(PARAM_StereoReverb_size_room_z, c.z);
            // Copies the sizes into the fields, so the load pass composes its text from the same
            // numbers as the store pass.
            b.Run(PassKind::Store);
            // A placeholder text, so that the pass under test has to write the line anew.
            static_cast<DisplayTextWidget*>(b.Need(ID_TEXT_ROOMINFO))->SetValue("x");
            b.Run(k);
            // Compares the characters, as the widget exposes its text as a C string.
            EXPECT_STREQ(static_cast<DisplayTextWidget*>(b.Need(ID_TEXT_ROOMINFO))->value, c.text)
                << "pass " << pass_letter(k);
        }
        expect_visible_in_every_pass(b, {{PARAM_StereoReverb_plate, double(c.type)}},
                                     {{PARAM_StereoReverb_size_room_z, c.type != 1},
                                      {PARAM_StereoReverb_source_room_z, c.type != 1},
                                      {PARAM_StereoReverb_pos_room_z, c.type != 1}},
                                     "reverb type " + std::to_string(c.type));
    }
}

// When the user moves one slider of a pair, the status pass corrects that slider against its
// partner and leaves the partner alone. The correction must not count as another user change, or
// it would be handled again on the next run.
TEST(StereoPasses, OrderedPairsOfTheStereoDelay) {
    struct Case {
        int32_t slider, partner;
        double partner_value, value, expect;
    };
    // The maximum may reach two thirds of its partner, so 0.9 limits it to 0.6; seen from the
    // other side, the partner must be at least 1.5 times the maximum, so 0.5 raises 0.6 to 0.75.
    // The filter pairs only need their start at or below their end.
    const Case cases[] = {
        {PARAM_StereoDelay_Maximum, PARAM_StereoDelay_Maximum_Zero, 0.9, 0.9, 0.9 * 0.6666667},   // pulled down
        {PARAM_StereoDelay_Maximum, PARAM_StereoDelay_Maximum_Zero, 0.9, 0.5, 0.5},               // kept
        {PARAM_StereoDelay_Maximum_Zero, PARAM_StereoDelay_Maximum, 0.5, 0.6, 0.75},              // raised
        {PARAM_StereoDelay_Maximum_Zero, PARAM_StereoDelay_Maximum, 0.5, 1.0, 1.0},
        {PARAM_StereoDelay_highpass_start, PARAM_StereoDelay_highpass_end, 300, 500, 300},
        {PARAM_StereoDelay_highpass_start, PARAM_StereoDelay_highpass_end, 300, 300, 300},
        {PARAM_StereoDelay_highpass_end, PARAM_StereoDelay_highpass_start, 300, 100, 300},
        {PARAM_StereoDelay_lowpass_start, PARAM_StereoDelay_lowpass_end, 8000, 9000, 8000},
        {PARAM_StereoDelay_lowpass_end, PARAM_StereoDelay_lowpass_start, 8000, 12000, 12000},
    };
    // Sets a value and takes both pending flags of the pass view, so the status pass sees the
    // value but no reason to adjust that slider.
    auto settle = [](Pages& b, int32_t id, double v) {  // a value without pending flags
        b.Set(id, v);
        (void)b.Need(id)->TakeChanged(kPassView);
        (void)b.Need(id)->TakeValueChanged(kPassView);
    };
    Pages b;
    for (const Case& c : cases) {
        b.Run(PassKind::Status);  // takes what earlier steps left
        settle(b, c.slider, c.expect + 1.0);  // the user's change below is a change
        // The partner must carry no flags, or the pass could adjust the partner as well and the
        // result would no longer show which side moved.
        settle(b, c.partner, c.partner_value);
        b.Set(c.slider, c.value);  // the user's change
        b.Run(PassKind::Status);
        EXPECT_FLOAT_EQ(b.F(c.slider)->value, float(c.expect)) << identifier_name(c.slider) << " " << c.value;
        EXPECT_FALSE(b.Need(c.slider)->TakeChanged(kPassView)) << "the load is no user change";
    }
    // The exact two-thirds value is loaded as it is.
    b.Run(PassKind::Status);
    settle(b, PARAM_StereoDelay_Maximum_Zero, 0.9);
    // Computed in float like the slider's own value, so the comparison below can be exact. A value
    // right on the limit has to come back bit for bit.
    const float limit = 0.9f * 0.6666667f;
    b.Set(PARAM_StereoDelay_Maximum, limit);
    b.Run(PassKind::Status);
    EXPECT_EQ(b.F(PARAM_StereoDelay_Maximum)->value, limit);
    // Neither slider of a pair is adjusted while its own flags are clear,
    // even when its partner now lies on the wrong side.
    settle(b, PARAM_StereoDelay_highpass_start, 200);
    // A start of 200 now lies above an end of 150, which breaks the order on purpose while neither
    // slider is flagged.
    settle(b, PARAM_StereoDelay_highpass_end, 150);
    b.Run(PassKind::Status);
    EXPECT_FLOAT_EQ(b.F(PARAM_StereoDelay_highpass_start)->value, 200.0f);
    EXPECT_FLOAT_EQ(b.F(PARAM_StereoDelay_highpass_end)->value, 150.0f);
    // The other passes leave the pairs alone.
    for (PassKind k : {PassKind::Store, PassKind::State}) {
        // The start of 500 or more is flagged and lies above the end of 300, so the status pass
        // would pull it down. Adding the pass number gives each round a different value.
        b.Set(PARAM_StereoDelay_highpass_end, 300);
        b.Set(PARAM_StereoDelay_highpass_start, 500 + int(k));
        b.Run(k);
        EXPECT_FLOAT_EQ(b.F(PARAM_StereoDelay_highpass_start)->value, 500.0f + int(k)) << pass_letter(k);
    }
}

// The high-pass sliders are enabled only for block size choices above 8, tested on both sides of
// that step. The low-pass sliders do not depend on the block size.
TEST(StereoPasses, DelayHighpassNeedsAtLeast512Samples) {
    Pages b;
    for (int32_t choice : {7, 8, 9, 12}) {
        // The choice is made through the host the passes point to, before the sync that applies
        // the rule.
        b.host_.Select(*b.model, choice);
        b.Set(PARAM_StereoDelay_Enabled, 1);
        b.Sync();
        EXPECT_EQ(b.Enabled(PARAM_StereoDelay_highpass_start), choice > 8) << choice;
        EXPECT_EQ(b.Enabled(PARAM_StereoDelay_highpass_end), choice > 8) << choice;
        EXPECT_TRUE(b.Enabled(PARAM_StereoDelay_lowpass_start)) << choice;
    }
}

// The parametric mode counts only while the equalizer switch leaves it enabled. When it counts,
// the curve cannot be edited, the heading shows and the gains are enabled; a band's frequency and
// Q also need a gain that is not practically flat.
TEST(StereoPasses, ReverbEqualizerModeAndBands) {
    struct Case {
        int eq_on, mode;
        double gain;
        bool editable, heading, gain_enabled, freq_enabled;
    };
    // The flat test uses the size of the gain and excludes the limit itself: 0.01 leaves frequency
    // and Q disabled, while -0.02 enables them.
    const Case cases[] = {
        {1, 1, 3.0, false, true, true, true},   {1, 1, 0.01, false, true, true, false},  // strict test
        {1, 1, -0.02, false, true, true, true}, {1, 0, 3.0, true, false, false, false},
        {0, 1, 3.0, true, false, false, false},  // mode disabled by the equalizer switch
    };
    Pages b;
    for (const Case& c : cases) {
        b.Set(PARAM_stereo_reverb_on, 1);
        b.Set(PARAM_reverb_equalizer_on, c.eq_on);
        b.Set(PARAM_REVERB_EQ_PEQ_on, c.mode);
        // The same gain goes to a numbered band and to the high-frequency one, so both kinds of
        // band are covered, while band 2 is left alone for comparison.
        b.Set(PARAM_REVERB_EQ_PEQ_Gain_3, c.gain);
        b.Set(PARAM_REVERB_EQ_PEQ_Gain_HF, c.gain);
        b.Sync();
        auto* peq = dynamic_cast<PeqWidget*>(b.Need(PARAM_reverb_equalizer_peq));
        ASSERT_NE(peq, nullptr);
        const std::string at = "eq " + std::to_string(c.eq_on) + " mode " + std::to_string(c.mode) + " gain " +
                               std::to_string(c.gain);
        EXPECT_EQ(peq->IsEditable(0), c.editable) << at;
        EXPECT_EQ(b.Shown(ID_REVERB_EQ_PEQ), c.heading) << at;
        EXPECT_EQ(b.Enabled(PARAM_REVERB_EQ_PEQ_Gain_3), c.gain_enabled) << at;
        EXPECT_EQ(b.Enabled(PARAM_REVERB_EQ_PEQ_Frequency_3), c.freq_enabled) << at;
        EXPECT_EQ(b.Enabled(PARAM_REVERB_EQ_PEQ_Q_3), c.freq_enabled) << at;
        EXPECT_EQ(b.Enabled(PARAM_REVERB_EQ_PEQ_Q_HF), c.freq_enabled) << at;
        EXPECT_FALSE(b.Enabled(PARAM_REVERB_EQ_PEQ_Frequency_2)) << at << " (band 2 is flat)";
    }
}

// Repeats the mode rule for each pass separately: the heading needs both switches, and the curve
// becomes editable again when the equalizer switch disables the mode.
TEST(StereoPasses, ParametricHeadingNeedsTheEqualizerInEveryPass) {
    Pages b;
    for (int eq_on : {0, 1})
        for (int mode : {0, 1})
            expect_visible_in_every_pass(b,
                {{PARAM_stereo_reverb_on, 1}, {PARAM_reverb_equalizer_on, double(eq_on)},
                 {PARAM_REVERB_EQ_PEQ_on, double(mode)}},
                {{ID_REVERB_EQ_PEQ, eq_on == 1 && mode == 1}},
                "equalizer " + std::to_string(eq_on) + " mode " + std::to_string(mode));
    // The curve's editable state follows the mode's effective value in every pass.
    for (PassKind k : kAllPasses) {
        b.Set(PARAM_stereo_reverb_on, 1);
        b.Set(PARAM_reverb_equalizer_on, 0);
        b.Set(PARAM_REVERB_EQ_PEQ_on, 1);
        b.Sync();
        auto* peq = b.Need(PARAM_reverb_equalizer_peq);
        // Set to the opposite of the expected state, so the pass has to restore it. The mode is
        // ticked but disabled, hence the curve must end up editable.
        peq->SetEditable(false);
        b.Run(k);
        EXPECT_TRUE(peq->IsEditable(0)) << "mode disabled: pass " << pass_letter(k);
    }
}

// Any changed parametric setting makes the next pass refresh the curve. The pass must take the
// setting's flag and mark the curve as changed, and once the refresh is finished a further run
// must not start another.
TEST(StereoPasses, ReverbCurveRefreshTakesEveryFlagOnce) {
    Pages b;
    for (PassKind k : kAllPasses) {
        for (int32_t id : {PARAM_REVERB_EQ_PEQ_Q_3, PARAM_REVERB_EQ_PEQ_Q_LF_ZEDIZ, PARAM_REVERB_EQ_PEQ_on}) {
            // The mode is switched off first, so that turning it on below is a real change when
            // the mode switch is the setting under test.
            b.Set(PARAM_REVERB_EQ_PEQ_on, 0);
            b.Sync();
            b.Run(PassKind::Store);  // a store ends any pending refresh
            auto* peq = dynamic_cast<PeqWidget*>(b.Need(PARAM_reverb_equalizer_peq));
            ASSERT_NE(peq, nullptr);
            EXPECT_FALSE(peq->pending);
            // A slider moves by 0.5 from its present value, and the mode switch goes to 1.
            b.Set(id, id == PARAM_REVERB_EQ_PEQ_on ? 1 : b.V(id) + 0.5);
            // The load would overwrite the new widget values with the old field values, so the
            // fields are moved as well. All three are moved whichever setting is under test.
            if (k == PassKind::Load) {  // the load changes the value from its field
                ReverbParametricFields& f = b.fields.wbst.reverb_parametric;
                f.on = 1;
                f.q[3] += 0.5f;
                f.slope_lf += 0.5f;
            }
            (void)peq->TakeChanged(0);
            // View 0 of the curve was cleared just before, so a flag found there now comes from
            // this run.
            b.Run(k);
            EXPECT_FALSE(b.Need(id)->TakeChanged(kPassView)) << identifier_name(id) << " pass " << pass_letter(k);
            EXPECT_TRUE(peq->TakeChanged(0)) << "refreshed with changed true: " << identifier_name(id) << " pass "
                                             << pass_letter(k);
            // Ends the refresh begun above, so the last run starts with nothing pending and
            // nothing changed.
            b.Run(PassKind::Store);
            (void)peq->TakeChanged(0);
            b.Run(k);
            EXPECT_FALSE(peq->pending) << "the next run has nothing pending: pass " << pass_letter(k);
        }
    }
}

// For both unit factors the slider's display factor is 100 times the unit: 10 gives 1000 and 1
// gives 100. A run with the same unit must not flag the slider again.
TEST(StereoPasses, RoughnessFactorIsTheStableUnitFactor) {
    Pages b;
    for (PassKind k : kAllPasses) {
        b.fields.wbst.reverb_unit_factor = 10.0f;
        b.Run(k);
        EXPECT_FLOAT_EQ(b.Factor(PARAM_StereoReverb_wall_smoothness_errors), 1000.0f) << pass_letter(k);
        // Going back to 1 forces a second change in the same pass, and the next pass starts from
        // 100, so it too has to produce the 1000 itself.
        b.fields.wbst.reverb_unit_factor = 1.0f;
        b.Run(k);
        EXPECT_FLOAT_EQ(b.Factor(PARAM_StereoReverb_wall_smoothness_errors), 100.0f) << pass_letter(k);
        // Unchanged: the slider is not sent again.
        for (int32_t v = 0; v < kViewCount; ++v) (void)b.Need(PARAM_StereoReverb_wall_smoothness_errors)->TakeChanged(v);
        b.Run(k);
        EXPECT_FALSE(b.Need(PARAM_StereoReverb_wall_smoothness_errors)->TakeChanged(0)) << pass_letter(k);
    }
}

// Two settings are held at fixed values by the load, whatever was stored, and the two listening
// switches must not be marked as saved.
TEST(StereoPasses, ConstantsAndListeningSwitches) {
    Pages b;
    // Both widgets get values other than their constants and are stored, so the following load has
    // something to replace.
    b.Set(PARAM_StereoEnabled, 0);
    b.Set(PARAM_StereoPhaseMaxStrength, 0.5);
    b.Run(PassKind::Store);
    b.Run(PassKind::Load);
    EXPECT_EQ(b.V(PARAM_StereoEnabled), 1.0);
    EXPECT_EQ(b.V(PARAM_StereoPhaseMaxStrength), 0.0);
    for (PassKind k : kAllPasses) {
        for (int32_t id : {PARAM_StereoDelay_hear, PARAM_stereo_reverb_hear}) {
            // Set to saved before each pass, so every pass has to clear the mark itself.
            b.Need(id)->SetSaved(true);
            b.Run(k);
            EXPECT_FALSE(b.Need(id)->IsSaved()) << identifier_name(id) << " pass " << pass_letter(k);
        }
    }
}

// ---------------------------------------------------------------------------
// Round trip and cross-pass consistency

const char* const kGroups[] = {"wideband_main", "wideband_speeds", "wideband_side_chain_old",
                               "stereo", "stereo_delay", "stereo_reverb"};

// Creation indices of these page groups' widgets.
std::vector<uint32_t> group_widgets(const Pages& b) {
    // Collects widget indices by page group, so the tests below cover only the pages of this file.
    // The same index is valid in the Model's widget list and in the rig's list of created rows.
    std::vector<uint32_t> out;
    for (const GroupRange& g : b.passes->Groups())
        for (const char* name : kGroups)
            if (std::string(g.group->name) == name)
                for (uint32_t i = g.first; i < g.end; ++i) out.push_back(i);
    return out;
}

// Every bound setting of these pages set to a distinct value inside its range,
// stored, overwritten, loaded: each comes back (a swapped or mis-sized field
// would not).
TEST(WidebandStereoPasses, RoundTripOfEveryBoundSetting) {
    Pages b;
    // A widget with the value it must have after the round trip.
    struct Entry {
        Widget* w;
        double value;
    };
    std::vector<Entry> entries;
    int n = 0;
    for (uint32_t i : group_widgets(b)) {
        const PageRow* row = b.made[i].row;  // made: one entry per widget of the Model, in order
        // Rows without a field or with "-" have nothing to store, and curve widgets do not hold
        // one single number, so both are left out.
        if (!row || !row->field || std::string(row->field) == "-" || row->kind == PageKind::Peq) continue;
        Widget* w = b.model->widgets[i];
        // Counts only the bound settings; the number drives the choice of the value for each of
        // them.
        ++n;
        double v = 0.0;
        if (auto* f = dynamic_cast<FloatWidget*>(w)) {
            // Distinct values strictly inside the range, clear of the labelled ends.
            const double lo = f->minimum, hi = f->maximum;
            // The fractional part of n times the golden ratio's 0.618 spreads successive numbers
            // without short repeats, and the scaling keeps them between 30 and 70 percent of the
            // range. For n = 1 and a range from 0 to 10 the value is about 5.47.
            v = lo + (hi - lo) * (0.3 + 0.4 * std::fmod(n * 0.618033988749895, 1.0));
        } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
            const int32_t count = e->GetOptionList() ? e->GetOptionList()->Count() : 0;
            // Walks through the options as n grows, so neighbouring settings get different
            // choices. With three options and n = 1 it takes index 2; an empty list gives 0 and
            // avoids a modulo by zero.
            v = count ? e->GetOptionList()->At((n + 1) % count).value : 0;
        } else if (auto* k = dynamic_cast<IntWidget*>(w)) {
            // The middle of the range, moved up by one for odd numbers, so that neighbours with
            // equal ranges differ.
            v = double(k->minimum + (k->maximum - k->minimum) / 2 + (n % 2));
        } else {
            v = n % 2;
        }
        entries.push_back({w, v});
    }
    // Protects against an empty test: a renamed group or a lost field name would shrink the list,
    // and the loops below would then pass with little to check.
    ASSERT_GE(entries.size(), 200u);
    for (Entry& e : entries) pass_fields::load_number(e.w, e.value);
    // The gate slowdowns stay above their freeze levels (the floors would raise them).
    b.Set(PARAM_Singleband3_gate_threshold_hard, 1.0);
    b.Set(PARAM_Singleband3A_ADAPTIVE_green_line_hard_gate, 0.01);
    // The expected values are read back from the widgets, because a float widget holds the rounded
    // number and the two gate settings above have just replaced their generated ones.
    for (Entry& e : entries) e.value = pass_fields::widget_number(e.w);
    b.Run(PassKind::Store);
    // Everything is overwritten after the store, so the values compared below can only have come
    // from the fields. For sliders the minimum always differs from the generated value.
    for (Entry& e : entries) {
        auto* f = dynamic_cast<FloatWidget*>(e.w);
        pass_fields::load_number(e.w, f ? double(f->minimum) : 0.0);
    }
    b.Run(PassKind::Load);
    for (const Entry& e : entries)
        EXPECT_EQ(pass_fields::widget_number(e.w), e.value) << identifier_name(e.w->id);
}

// An update (status, store, state) over unchanged values leaves every widget
// of these pages alone: no rule flips between the passes, no step re-sends.
TEST(WidebandStereoPasses, AnUpdateOverUnchangedValuesChangesNothing) {
    // The setups are the defaults, the analog compressor with RMS detection and a progressive
    // ratio, the old compressor in AGC style, and the stereo effects with the master switch off.
    const std::vector<std::vector<Setting>> setups = {
        {},
        {{PARAM_Singleband2_on, 1}, {PARAM_Singleband2_Type12, 2}, {PARAM_Singleband2_DetectionType, 5},
         {PARAM_Singleband3_rms_size, 10}, {PARAM_Singleband2_ratio, 4}, {PARAM_Singleband3_ratio_max, 8},
         {PARAM_Singleband3_ratio_progressive, 1}, {PARAM_Singleband2_gate, 100}},
        {{PARAM_Singleband2_on, 0}, {PARAM_Singleband_on, 1}, {PARAM_Singleband2_Type12, 3},
         {PARAM_Singleband3_legacy_limiter, 3}, {PARAM_Singleband_AgcStyle, 1}},
        {{PARAM_stereo_reverb_on, 1}, {PARAM_reverb_equalizer_on, 1}, {PARAM_REVERB_EQ_PEQ_on, 1},
         {PARAM_REVERB_EQ_PEQ_Gain_2, 4}, {PARAM_StereoReverb_plate, 1}, {PARAM_StereoDelay_Enabled, 1},
         {PARAM_AllStereo_Enabled, 0}},
    };
    for (size_t n = 0; n < setups.size(); ++n) {
        for (bool show : {false, true}) {
            Pages b(show);
            for (const Setting& s : setups[n]) b.Set(s.id, s.value);
            // Some rules lag by a pass, such as a raised gate that reaches its field only on the
            // next store. Three full rounds let such values settle before the flags are watched.
            for (int i = 0; i < 3; ++i) {
                b.Run(PassKind::Status);
                b.Run(PassKind::Store);
                b.Run(PassKind::State);
            }
            const std::vector<uint32_t> mine = group_widgets(b);
            for (uint32_t i : mine)
                for (int32_t v = 0; v < kViewCount; ++v) {
                    Widget* w = b.model->widgets[i];
                    // Clears all three kinds of flags for every view, so that whatever is found
                    // after the next round was raised by that round.
                    w->changed[v] = w->redraw[v] = w->state_changed[v] = false;
                }
            b.Run(PassKind::Status);
            b.Run(PassKind::Store);
            b.Run(PassKind::State);
            for (uint32_t i : mine) {
                const Widget* w = b.model->widgets[i];
                // The old page's two widgets take the deprecated hide without
                // override from the generated step and then the override from
                // their pass step: while the old compressor is on and
                // deprecated settings are hidden the page widget is redrawn
                // in between (the data has no hide-override flag yet).
                if (n == 2 && !show && (w->id == ID_SUBLEVEL_SINGLEBAND || w->id == PARAM_Singleband_on)) continue;
                EXPECT_FALSE(w->changed[0] || w->redraw[0] || w->state_changed[0])
                    << "setup " << n << (show ? " (deprecated shown)" : "") << ": " << identifier_name(w->id)
                    << (w->changed[0] ? " changed" : "") << (w->redraw[0] ? " redrawn" : "")
                    << (w->state_changed[0] ? " state changed" : "");
            }
        }
    }
}

// The allow-list of docs/pages_passes.md: identifiers named in its table rows.
std::set<std::string> allow_listed() {
    // Collects the names between backquotes. If the document cannot be opened the set stays empty,
    // and the tests using it then report every difference.
    std::set<std::string> out;
    std::ifstream in(std::string(KV_PAGES_DATA_DIR) + "/../../docs/pages_passes.md");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) break;  // the first table only: per-pass visibility rules
        if (line.empty() || line[0] != '|') continue;
        // Quotes are taken in pairs: from "| `A` or `B` |" it gets A and B. Moving p to the
        // closing quote keeps that quote from being taken as the next opening one, and an unpaired
        // quote ends the line.
        for (size_t p = line.find('`'); p != std::string::npos; p = line.find('`', p + 1)) {
            const size_t q = line.find('`', p + 1);
            if (q == std::string::npos) break;
            out.insert(line.substr(p + 1, q - p - 1));
            p = q;
        }
    }
    return out;
}

// Over the whole Model: from one widget state, each pass must leave every
// widget with the visibility the state pass gives it, except the rows of the
// allow-list (per-pass rules on purpose). Every widget starts each pass with
// the opposite of its settled visibility, so a rule that one pass has and
// another lacks shows as well as two rules that disagree.
TEST(PagesPasses, EveryPassGivesTheSameVisibility) {
    const std::set<std::string> allowed = allow_listed();
    std::map<std::string, std::set<std::string>> differing;  // identifier -> passes
    // Seed 1 keeps the default values and the others draw random ones, while the even seeds also
    // show the deprecated settings.
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        Pages b(seed % 2 == 0);
        // Seeded with a fixed number, so a difference that is found can be reproduced.
        std::mt19937 rng(seed);
        // Random switches and choices, so that the rules take both ways.
        if (seed > 1)
            for (Widget* w : b.model->widgets) {
                if (auto* e = dynamic_cast<EnumWidget*>(w)) {
                    // The count is tested before the modulo, which would divide by zero for an
                    // empty list.
                    if (e->GetOptionList() && e->GetOptionList()->Count())
                        e->SetValue(e->GetOptionList()->At(int32_t(rng() % e->GetOptionList()->Count())).value);
                } else if (auto* s = dynamic_cast<BoolWidget*>(w)) {
                    s->SetValue(uint8_t(rng() % 2));
                }
            }
        b.Run(PassKind::Store);
        // Repeated so that rules depending on other widgets' states settle before the snapshot is
        // taken.
        for (int i = 0; i < 3; ++i) b.Run(PassKind::State);
        std::vector<bool> visible, enabled;
        for (Widget* w : b.model->widgets) visible.push_back(w->visible), enabled.push_back(w->enabled);
        // Puts back the enabled states and flips every visibility before running one pass, then
        // returns the visibility it leaves. Widget values are not restored, so a change a pass
        // makes to them remains for the next one.
        auto run_flipped = [&](PassKind k) {
            for (size_t i = 0; i < visible.size(); ++i) {
                b.model->widgets[i]->enabled = enabled[i];
                b.model->widgets[i]->SetVisible(!visible[i]);
            }
            b.Run(k);
            std::vector<bool> after;
            for (Widget* w : b.model->widgets) after.push_back(w->visible);
            return after;
        };
        // The state pass is measured by the same method and serves as the reference for the other
        // three.
        const std::vector<bool> by_state = run_flipped(PassKind::State);
        size_t ruled = 0;  // widgets the state pass gives a visibility
        // A widget without a visibility rule stays flipped; one that returned to its settled state
        // was set by a rule. Counting these makes sure the comparison is not empty.
        for (size_t i = 0; i < visible.size(); ++i) ruled += by_state[i] == visible[i];
        EXPECT_GT(ruled, 1000u) << "the check has rules to compare";
        // The store runs before the load, so the load reads fields that match the current widgets
        // and does not bring back older values.
        for (PassKind k : {PassKind::Status, PassKind::Store, PassKind::Load}) {
            const std::vector<bool> after = run_flipped(k);
            for (size_t i = 0; i < after.size(); ++i) {
                Widget* w = b.model->widgets[i];
                // Widgets that hide when disabled are left out of this comparison.
                if (after[i] != by_state[i] && !w->hide_when_disabled)
                    differing[identifier_name(w->id)].insert(pass_letter(k));
            }
        }
    }
    std::string report;
    // All differences of all seeds are gathered into one report, so a single failing run names
    // every identifier with its passes.
    for (const auto& [id, passes] : differing) {
        if (allowed.count(id)) continue;
        report += "  " + id + " (pass";
        for (const std::string& p : passes) report += " " + p;
        report += ")\n";
    }
    EXPECT_TRUE(report.empty()) << "visibility differs from the state pass's, not in docs/pages_passes.md:\n"
                                << report;
}

// Every per-pass visibility rule of the data (visibleA= .. visibleD=) has
// its row in the allow-list.
TEST(PagesPasses, PerPassVisibilityRulesAreAllowListed) {
    const std::set<std::string> allowed = allow_listed();
    const std::string dir = KV_PAGES_DATA_DIR;
    std::ifstream groups(dir + "/groups.txt");
    std::string group, missing;
    int files = 0;
    while (std::getline(groups, group)) {
        // Every other line of the list names a group, whose table is the .tsv file of the same
        // name.
        if (group.empty() || group[0] == '#' || group[0] == '@') continue;  // comments and frame lines
        std::ifstream in(dir + "/" + group + ".tsv");
        ASSERT_TRUE(in) << group;
        ++files;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line[0] == '@') continue;
            std::vector<std::string> cells;
            std::stringstream row(line);
            for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
            // Only rows of exactly twelve cells are examined, which also makes the accesses to
            // cells 1 and 10 below valid.
            if (cells.size() != 12) continue;
            std::stringstream flags(cells[10]);
            // The flags are separated by semicolons. In "visibleA=" the letter is at index 7 and
            // the equals sign at 8, so it matches, whereas a plain "visible=" has the sign at 7
            // and passes as a rule common to all passes.
            for (std::string flag; std::getline(flags, flag, ';');)
                if (flag.rfind("visible", 0) == 0 && flag.size() > 8 && flag[8] == '=' && !allowed.count(cells[1]))
                    missing += "  " + group + " " + cells[1] + " " + flag.substr(0, 8) + "\n";
        }
    }
    // An unreadable or nearly empty group list would leave nothing to check, so a minimum number
    // of tables must have been opened.
    EXPECT_GT(files, 30);
    EXPECT_TRUE(missing.empty()) << "per-pass visibility without a row in docs/pages_passes.md:\n" << missing;
}

}  // namespace

}  // namespace passes_wideband_stereo_test
