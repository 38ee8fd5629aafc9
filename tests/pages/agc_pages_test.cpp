// The AGC pages: starting visibility by AGC type and band counts, the
// threshold and gate pairs, the speed display factors, the band labels, the
// settings names the band pages store under, the section switch of the
// deprecated bass page, and one creation-order dump per page group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

namespace {

using Adjust = void (*)(DspSettings&, ProcessingFields&);

// Builds the pages with the settings a test asks for and gives the tests short names for looking
// widgets up. Adjust is a plain function pointer, so a lambda passed here cannot capture; tests
// hand their row values over through g_setup or a function-local static instead.
struct AgcBuilt : kvtest::BuiltPages {
    explicit AgcBuilt(Adjust adjust = nullptr, bool show_deprecated = false)
        : BuiltPages(
              [adjust](DspSettings& s, ProcessingFields& f) {
                  // The AGC on with two legacy bands, as these checks start
                  // (the AGC's records default to off and one band).
                  s.dynamics.agc_level.on = 1;
                  s.dynamics.agc.bands = 2;
                  // Runs after the two defaults above, so a test can replace them: apply_setup
                  // writes its own band count over the 2 set here.
                  if (adjust) adjust(s, f);
              },
              show_deprecated) {}
    Widget* W(int32_t id) const { return Need(id); }
    // The cast gives null when the widget is not a FloatWidget. The tests dereference the result
    // directly, so pass an id that belongs to a float widget.
    FloatWidget* F(int32_t id) const { return dynamic_cast<FloatWidget*>(Need(id)); }
    bool shown(int32_t id) const { return Shown(id); }
    int32_t at(int32_t id) const { return At(id); }
};

// Type and band counts of the AGC as the pages read them.
struct AgcSetup {
    // The rows below fill this struct by position: type, legacy band count, AGC 2 band count,
    // wideband flag. Reordering the members would silently change what {1, 3, 4, 0} means.
    int32_t type, bands, agc2_bands;
    uint8_t wideband;
};
// Carries the current row to apply_setup, which has no other way to receive it. Assign it before
// constructing AgcBuilt; a later change does not reach pages that are already built.
AgcSetup g_setup;
// Writes both band counts whatever the type is, so that a test can give the count that should be
// ignored a different value from the one that should be used.
void apply_setup(DspSettings& s, ProcessingFields& p) {
    p.agc_type12 = g_setup.type;
    s.dynamics.agc.bands = g_setup.bands;
    p.agc.agc2_bands = g_setup.agc2_bands;
    p.agc.agc2_wideband_state = g_setup.wideband;
}

// ------------------------------------------------------------------ main page

TEST(AgcMain, LevelMetersFollowTypeAndBandCounts) {
    struct Case {
        AgcSetup setup;
        bool pre, x1, x2, x3, x4, wideband;
    };
    // Type 1 takes its meters from the second number, types 2 and 3 from the third. {1, 3, 4, 1}
    // shows the pre meter and meters 1 and 2 although the AGC 2 count is 4; {2, 3, 1, 1} shows
    // meter 2 alone although the legacy count is 3. With type 1 the wideband flag has no effect at
    // one or two bands, as the second row shows.
    const Case cases[] = {
        {{1, 1, 4, 1}, true, false, false, false, false, false},  // type 1, one band: only the pre meter
        {{1, 2, 4, 1}, true, true, false, false, false, false},
        {{1, 3, 4, 1}, true, true, true, false, false, true},     // three bands: wideband follows the flag
        {{1, 3, 4, 0}, true, true, true, false, false, false},
        {{2, 3, 1, 1}, false, false, true, false, false, true},   // one AGC 2 band: meter 2 only
        {{3, 1, 4, 0}, false, true, true, true, true, false},     // four bands: meters 1 to 4
        {{2, 1, 2, 1}, false, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        g_setup = c.setup;
        // Visibility is checked as it stands at creation, so every row needs its own build;
        // changing the settings of an existing one would not test the same thing.
        AgcBuilt b(apply_setup);
        SCOPED_TRACE("type " + std::to_string(c.setup.type) + " bands " + std::to_string(c.setup.bands) + " agc2 " +
                     std::to_string(c.setup.agc2_bands) + " wb " + std::to_string(c.setup.wideband));
        EXPECT_EQ(b.shown(ID_Agc_OutBarX_Pre), c.pre);
        EXPECT_EQ(b.shown(ID_Agc_OutBarX_1), c.x1);
        EXPECT_EQ(b.shown(ID_Agc_OutBarX_2), c.x2);
        EXPECT_EQ(b.shown(ID_Agc_OutBarX_3), c.x3);
        EXPECT_EQ(b.shown(ID_Agc_OutBarX_4), c.x4);
        EXPECT_EQ(b.shown(ID_Agc_OutBar_S), c.wideband);
        EXPECT_EQ(b.shown(PARAM_AGC_Wideband_Display_Label), c.wideband);
        // The bass and high band meters get no visibility at creation.
        EXPECT_TRUE(b.shown(ID_Agc_OutBar_Bass));
        // The bass meter counts as shown in every row, yet it carries this flag, so its appearance
        // also depends on whether it is enabled.
        EXPECT_TRUE(b.W(ID_Agc_OutBar_Bass)->hide_when_disabled);
        // The band count chosen is the active AGC 2 band count.
        EXPECT_EQ(b.fields.agc.agc2_active_band_count, c.setup.agc2_bands);
    }
}

// Covers two pairs, the sudden jump thresholds and the gate levels. The second value of a pair is
// raised to the first when it lies below it, and the first is left as it was set.
TEST(AgcMain, SecondOfEachPairStartsAtLeastAtTheFirst) {
    struct Case {
        float low, high, expected;
    };
    // The second value below, equal to and above the first. In the first row 3 is raised to 6; in
    // the last row 9 is kept.
    const Case sjp[] = {{6.0f, 3.0f, 6.0f}, {6.0f, 6.0f, 6.0f}, {6.0f, 9.0f, 9.0f}};
    for (const Case& c : sjp) {
        // A static can be used in the lambda without a capture, which keeps the lambda convertible
        // to Adjust. It is initialised once, so the assignment that follows has to run on every
        // pass.
        static Case current;
        current = c;
        AgcBuilt b([](DspSettings& s, ProcessingFields& p) {
            s.pre_agc.gain[1]->second_group_low_db = current.low;
            s.pre_agc.gain[1]->second_group_high_db = current.high;
            // The gate pair reuses the row at a thousand times the size: 6 and 3 become 6000 and
            // 3000, and the expected gate is 6000. The two halves of this pair sit in different
            // records, gain[1] and band[1]->level.
            s.pre_agc.gain[1]->gate_threshold_hard = current.low * 1000.0f;
            s.pre_agc.band[1]->level.gate = current.high * 1000.0f;
        });
        SCOPED_TRACE(std::to_string(c.low) + " / " + std::to_string(c.high));
        EXPECT_FLOAT_EQ(b.F(PARAM_AGC2_sudden_jump_full_detection_threshold)->value, c.expected);
        // Guards against the pair being reconciled the other way round, by lowering the first
        // value to the second.
        EXPECT_FLOAT_EQ(b.F(PARAM_AGC2_sudden_jump_minimum_detection_threshold)->value, c.low);
        EXPECT_FLOAT_EQ(b.F(PARAM_AGC2_gate)->value, c.expected * 1000.0f);
        EXPECT_FLOAT_EQ(b.F(PARAM_AGC2_gate_threshold_hard)->value, c.low * 1000.0f);
    }
}

TEST(AgcMain, DynamicAdjustmentOffHidesTheFiveWidgetsAfterIt) {
    const int32_t dependent[] = {PARAM_AGC2_dynamicattackrelease_dynamic_threshold_fast,
                                 PARAM_AGC2_dynamicattackrelease_dynamic_threshold_slow,
                                 PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast,
                                 PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow,
                                 PARAM_AGC2_dynamicattackrelease_immediate_attack};
    struct Case {
        int32_t type;
        float adjust;
        bool shown;
    };
    // An adjustment of 1 is the "off" position and hides the five widgets even with type 2. Type 1
    // hides them even at 2, so both conditions have to hold.
    const Case cases[] = {{2, 1.0f, false}, {2, 2.0f, true}, {3, 2.0f, true}, {1, 2.0f, false}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        AgcBuilt b([](DspSettings& s, ProcessingFields& p) {
            p.agc_type12 = current.type;
            s.pre_agc.gain[1]->dynamicattackrelease_dynamic_speed_change = current.adjust;
        });
        SCOPED_TRACE("type " + std::to_string(c.type) + " adjust " + std::to_string(c.adjust));
        // The exact comparison is sound because the value is copied from the literal 1.0f in the
        // table and never computed.
        if (c.adjust == 1.0f) {
            EXPECT_STREQ(b.W(PARAM_AGC2_dynamicattackrelease_dynamic_speed_change)->GetValueText(0, 5), "off");
        }
        for (int32_t id : dependent) EXPECT_EQ(b.shown(id), c.shown) << identifier_name(id);
    }
}

// Runs through both deprecated settings and all three types, because the hide request follows the
// first and the visibility follows the second.
TEST(AgcMain, DifferenceSwitchAndLegacySwitches) {
    for (bool show_deprecated : {false, true}) {
        for (int32_t type : {1, 2, 3}) {
            static int32_t t;
            t = type;
            AgcBuilt b([](DspSettings&, ProcessingFields& p) {
                p.agc_type12 = t;
                // Set to 1 on purpose: with a parameter of 0, the check for a starting value of 0
                // would pass even if the widget had read the parameter.
                p.agc.diff = 1;
            }, show_deprecated);
            SCOPED_TRACE("type " + std::to_string(type) + (show_deprecated ? " deprecated shown" : ""));
            // Starts at 0 whatever the parameter holds, never written to a file.
            EXPECT_EQ(b.W(PARAM_DualbandDiff)->GetValueAsFloat(), 0.0f);
            EXPECT_FALSE(b.W(PARAM_DualbandDiff)->IsSaved());
            for (int32_t id : {PARAM_AGC2_no_symmetry, PARAM_AGC2_allow_SPEEDUP,
                               PARAM_AGC2_symmetric_release_threshold_autopow2, PARAM_AGC2_agc_band_link_legacy_mode,
                               PARAM_AGC2_legacy_window_sjp, PARAM_AGC2_legacy_window_dynamicspeedmultiplication}) {
                // Two separate flags. With type 2 and deprecated settings hidden, a legacy switch
                // has hide_request set while its visible state is still true, so neither flag can
                // stand in for the other.
                EXPECT_EQ(b.W(id)->hide_request, !show_deprecated) << identifier_name(id);
                EXPECT_EQ(b.shown(id), type == 2) << identifier_name(id);
            }
            // The two switches have opposite conditions, so one of them is shown for any type and
            // they are not shown together.
            EXPECT_EQ(b.shown(PARAM_Dualband_UseTwoBands), type == 1);
            EXPECT_EQ(b.shown(PARAM_AGC2_UseTwoBands), type != 1);
        }
    }
}

// ------------------------------------------------------------- AGC 2 band pages

constexpr int32_t kFrequencyIds[4] = {PARAM_AGC2_Freq_band0, PARAM_AGC2_Freq_band1, PARAM_AGC2_Freq_band2,
                                      PARAM_AGC2_Freq_band3};

// Follows one row of settings per band through the AGC 2 pages. Band 1 is the main band and is the
// one that remains when the count is 1; band 0 is the bass band and needs a count of at least 2.
TEST(AgcTwoBand, BandRowsFollowTheBandCount) {
    struct Case {
        int32_t type, n;
    };
    for (const Case c : {Case{2, 2}, Case{2, 4}, Case{3, 1}, Case{1, 4}}) {
        // The legacy count stays at 2 in every case, so a page that read it in place of the AGC 2
        // count would fail for n = 1 and n = 4.
        g_setup = {c.type, 2, c.n, 0};
        AgcBuilt b(apply_setup);
        SCOPED_TRACE("type " + std::to_string(c.type) + " n " + std::to_string(c.n));
        const bool agc2 = c.type != 1;
        EXPECT_EQ(b.shown(ID_SUBLEVEL_AGC2_BANDS_BEHAVIOR), agc2);
        EXPECT_EQ(b.shown(ID_SUBLEVEL_AGC2_BANDS), agc2);
        // Band 0 exists with two bands or more, band 1 always, bands 2 and 3 below n.
        const bool band_on[4] = {agc2 && c.n > 1, agc2, agc2 && c.n > 2, agc2 && c.n > 3};
        // The last entry is written as an offset, so it relies on the identifier of band 3
        // directly following that of band 2. The same holds for the threshold ids written with + 1
        // further down.
        const int32_t attack[4] = {PARAM_AGC2BASS_downspeed, PARAM_AGC2_downspeed, PARAM_AGC2_downspeed2,
                                   PARAM_AGC2_downspeed2 + 1};
        const int32_t window[4] = {PARAM_AGC2BASS_Dualband_Window, PARAM_Dualband_Window,
                                   PARAM_Dualband_Window_band2, PARAM_Dualband_Window_band3};
        const int32_t monitor[4] = {PARAM_AGC2_monitor_band0, PARAM_AGC2_monitor_band1, PARAM_AGC2_monitor_band2,
                                    PARAM_AGC2_monitor_band3};
        for (int32_t k = 0; k < 4; ++k) {
            SCOPED_TRACE("band " + std::to_string(k));
            EXPECT_EQ(b.shown(attack[k]), band_on[k]);
            EXPECT_EQ(b.shown(window[k]), band_on[k]);
            EXPECT_EQ(b.shown(monitor[k]), band_on[k]);
            EXPECT_FALSE(b.W(monitor[k])->IsSaved());
            // The adaptive rows need type 3 as well.
            EXPECT_EQ(b.shown(PARAM_AGC2A_ADAPTIVE_gate_target_level_band0 + k), band_on[k] && c.type == 3);
            // Crossovers only with more than one band.
            EXPECT_EQ(b.shown(kFrequencyIds[k]), band_on[k] && c.n > 1);
        }
        // The graph follows the band count without regard to the type: in the case {1, 4} it is
        // expected to be shown although the AGC 2 pages that lead to it are hidden.
        EXPECT_EQ(b.shown(ID_AGC2_GRAPH), c.n > 1);
        EXPECT_EQ(b.shown(PARAM_AGC2BASS_DualbandVol1), agc2 && c.n > 1);
    }
}

// Pins the exact strings under which the band settings are stored. They are written out as
// literals, so a change in how the page loops build them shows up here.
TEST(AgcTwoBand, SettingsNamesAndKeysOfTheBandLoops) {
    AgcBuilt b;
    struct Case {
        int32_t id;
        const char* key;
        const char* name;
    };
    // The numbering is not uniform and has to stay as it is. Index 2 gives the key AgWin3 but the
    // name "band 4", whereas channel linking for the same index gives 3 in both. The relative
    // threshold of band 0 uses 0 in both, and the frequency and slope keys pad the number to two
    // digits.
    const Case cases[] = {
        {PARAM_Dualband_Window_band2, "AgWin3", "Window - band 4"},
        {PARAM_Dualband_Window_band3, "AgWin4", "Window - band 5"},
        {PARAM_AGC2_window_inside_halflife_band2, "A2WIS3", "Window inside half-life - band 4"},
        {PARAM_AGC2BASS_matrix_threshold_relative_band3, "AG2BMTh4", "Band matrix L-R relative threshold - band 5"},
        {PARAM_AGC2_channel_linking_band2, "A2ChLi3", "Channel linking - band 3"},
        {PARAM_AGC2_sdp_speedup_band3, "Ag2SDPS4", "Sudden Drop Protection - Speedup - band 4"},
        {PARAM_AGC2_DualbandVol2, "AgBRTar3", "Relative threshold - Band 3"},
        {PARAM_AGC2_releaseSpeedThreshold2 + 1, "A2RThr4", "Max Release Speed - Band 4"},
        {PARAM_AGC2_monitor_band3, "AG2Mon4", "Monitor"},
        {PARAM_AGC2BASS_DualbandVol0, "AgBRTar0", "Relative threshold - Band 0"},
        {PARAM_AGC2_Freq_band3, "AG2Frq04", "Center frequency band 4"},
        {PARAM_AGC2_steepness_left_band1, "AG2StL02", "Steepness left band 2"},
        {PARAM_AGC2A_ADAPTIVE_square_window_band2, "A2WowSW3", "Adaptive - Square window band 3"},
    };
    for (const Case& c : cases) {
        Widget* w = b.W(c.id);
        // Leaves the test before the pointer is used by the checks below.
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->GetKey(), c.key) << identifier_name(c.id);
        EXPECT_STREQ(w->GetNameRecord(0)->SettingsFileName(), c.name) << identifier_name(c.id);
        EXPECT_STREQ(w->GetSectionRecord(0)->SettingsFileName(), "Pre Compressor");
    }
    // The slope labels number the bands apart from their keys.
    EXPECT_STREQ(b.W(PARAM_AGC2_steepness_left_band1)->english_label, "Slope from 1");
    // The label names the neighbour at the far end of the slope, not the band itself: index 2 is
    // the third band, so its right slope leads to 4, just as the left slope of the second band
    // comes from 1.
    EXPECT_STREQ(b.W(PARAM_AGC2_steepness_right_band2)->english_label, "Slope to 4");
    // Four frequency and label rows, left slopes for bands 1-3, right slopes for 0-2.
    int32_t left = 0, right = 0, labels = 0;
    const int32_t first = b.at(ID_SUBLEVEL_AGC2_BANDS);
    // Walks the widgets in creation order, from the heading of the bands page up to but not
    // including the graph, so rows created elsewhere are not counted.
    for (int32_t k = first; k < b.at(ID_AGC2_GRAPH); ++k) {
        const std::string name = identifier_name(b.model->widgets[k]->id);
        // rfind with position 0 matches at the start of the name only, which makes it a prefix
        // test; the resulting bool adds 0 or 1.
        left += name.rfind("PARAM_AGC2_steepness_left_band", 0) == 0;
        right += name.rfind("PARAM_AGC2_steepness_right_band", 0) == 0;
        labels += name.rfind("PARAM_AGC2_Label_band", 0) == 0;
    }
    // Four bands have three gaps between them, so there are three slopes on each side and four
    // labels.
    EXPECT_EQ(left, 3);
    EXPECT_EQ(right, 3);
    EXPECT_EQ(labels, 4);
}

TEST(AgcTwoBand, SpeedLimitsShowInUnitsOfTheBandTimes) {
    struct Case {
        float time;
        double attack_factor, release_factor;
    };
    // The factors fit 7500 / time for attack, capped at 2500000, and 1260 / time for release,
    // capped at 700000. At 0.002 attack would be 3750000 and is capped, while release gives 630000
    // and is not; at 3 the results are 2500 and 420.
    const Case cases[] = {{0.001f, 2500000.0, 700000.0}, {0.002f, 2500000.0, 630000.0},
                          {3.0f, 2500.0, 420.0}, {10.0f, 750.0, 126.0}};
    for (const Case& c : cases) {
        static float time;
        time = c.time;
        AgcBuilt b([](DspSettings& s, ProcessingFields&) {
            for (int32_t k = 0; k < 4; ++k) {
                // One time is used for both directions, so a row checks the attack and the release
                // factor together, in all four bands.
                s.pre_agc.band[k]->level.downspeed = time;
                s.pre_agc.band[k]->level.upspeed = time;
            }
        });
        SCOPED_TRACE("time " + std::to_string(c.time));
        for (int32_t id : {PARAM_AGC2BASS_attackSpeedThreshold, PARAM_AGC2_attackSpeedThreshold,
                           PARAM_AGC2_attackSpeedThreshold2, PARAM_AGC2_attackSpeedThreshold2 + 1})
            EXPECT_NEAR(b.F(id)->extra_factor, c.attack_factor, 1e-4 * c.attack_factor) << identifier_name(id);
        for (int32_t id : {PARAM_AGC2BASS_releaseSpeedThreshold, PARAM_AGC2_releaseSpeedThreshold,
                           PARAM_AGC2_releaseSpeedThreshold2, PARAM_AGC2_releaseSpeedThreshold2 + 1})
            EXPECT_NEAR(b.F(id)->extra_factor, c.release_factor, 1e-4 * c.release_factor) << identifier_name(id);
        // The time sliders themselves keep their constant factors.
        EXPECT_FLOAT_EQ(b.F(PARAM_AGC2_downspeed)->extra_factor, 0.25f);
        // Checked for every row, so the factor of the slider has to stay the same while the
        // factors of the speed limits change with the time.
        EXPECT_FLOAT_EQ(b.F(PARAM_AGC2_upspeed)->extra_factor, 0.4f);
    }
}

TEST(AgcTwoBand, OverrideSlidersAreLinkedToTheMainBandTimes) {
    AgcBuilt b;
    const FloatWidget* fast = b.F(PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast);
    const FloatWidget* slow = b.F(PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow);
    for (const FloatWidget* w : {fast, slow}) {
        EXPECT_TRUE(w->linked_on);
        // Compares addresses: the link has to point at the very widget objects of this build, not
        // at others with equal values. The linked sliders must therefore live as long as the
        // widgets that refer to them.
        EXPECT_EQ(w->linked_a, b.F(PARAM_AGC2_downspeed));
        EXPECT_EQ(w->linked_b, b.F(PARAM_AGC2_upspeed));
        EXPECT_EQ(w->linked_c, b.F(PARAM_AGC2_dynamicattackrelease_dynamic_speed_change));
    }
    // The two override sliders share all three links and differ in this flag, so swapping it would
    // go unnoticed by the checks in the loop.
    EXPECT_TRUE(fast->linked_divide);
    EXPECT_FALSE(slow->linked_divide);
}

TEST(AgcTwoBand, BandLabelsAndGatePairs) {
    AgcBuilt b([](DspSettings& s, ProcessingFields& p) {
        // The fractions make the rounding visible in both directions: 90.4 becomes "90 Hz" and
        // 4999.6 becomes "5000 Hz", where plain truncation would give 4999.
        const float freq[4] = {90.4f, 1200.0f, 4999.6f, 12000.0f};
        for (int32_t k = 0; k < 4; ++k) s.pre_agc.compressor.Freq_band[k] = freq[k];
        p.agc.input_gate_freeze[1] = 2000.0f;
        p.agc.input_gate_slowdown[1] = 1000.0f;  // below: raised
        p.agc.input_gate_freeze[2] = 2000.0f;
        p.agc.input_gate_slowdown[2] = 3000.0f;  // above: kept
        // The hard gate lies above the soft one here, so the soft gate of band 3 has to start at
        // 0.5 instead of 0.25.
        s.pre_agc.gain[3]->ADAPTIVE_green_line_hard_gate = 0.5f;
        s.pre_agc.gain[3]->ADAPTIVE_green_line_soft_gate = 0.25f;
    });
    const char* labels[4] = {"90 Hz", "1200 Hz", "5000 Hz", "12000 Hz"};
    for (int32_t k = 0; k < 4; ++k) {
        auto* label = dynamic_cast<DisplayTextWidget*>(b.W(PARAM_AGC2_Label_band0 + k));
        ASSERT_NE(label, nullptr);
        EXPECT_STREQ(label->GetPlainText(0), labels[k]);
    }
    EXPECT_FLOAT_EQ(b.F(PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0 + 1)->value, 2000.0f);
    EXPECT_FLOAT_EQ(b.F(PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0 + 2)->value, 3000.0f);
    EXPECT_FLOAT_EQ(b.F(PARAM_AGC2A_ADAPTIVE_green_line_soft_gate_band0 + 3)->value, 0.5f);
    // Band 0 was not given any values and stays at 0, which shows that the raise in band 3 uses
    // that band's own hard gate.
    EXPECT_FLOAT_EQ(b.F(PARAM_AGC2A_ADAPTIVE_green_line_soft_gate_band0)->value, 0.0f);
}

// ------------------------------------------------- general, pre-AGC, AGC 1 bands

TEST(AgcGeneral, PagesByTypeAndLegacyBandPasses) {
    struct Case {
        int32_t type, bands;
        bool first_pass, second_pass;
        const char* label;
    };
    // The first pass covers bands 1 and 2 together and the second covers band 3, so the second
    // appears at three bands. The label follows the legacy count even where its row is hidden: {2,
    // 3} still reads "Band 1 + 2" and {3, 1} reads "Band 1".
    const Case cases[] = {{1, 1, true, false, "Band 1"}, {1, 2, true, false, "Band 1 + 2"},
                          {1, 3, true, true, "Band 1 + 2"}, {2, 3, false, false, "Band 1 + 2"},
                          {3, 1, false, false, "Band 1"}};
    for (const Case& c : cases) {
        g_setup = {c.type, c.bands, 2, 0};
        AgcBuilt b(apply_setup);
        SCOPED_TRACE("type " + std::to_string(c.type) + " bands " + std::to_string(c.bands));
        const bool legacy = c.type == 1;
        EXPECT_EQ(b.shown(ID_SUBLEVEL_AGC_BEHAVIOR), legacy);
        EXPECT_EQ(b.shown(ID_SUBLEVEL_AGC_BANDS), legacy);
        EXPECT_EQ(b.shown(PARAM_Dualband_GatingLevel), legacy);
        // The pre-AGC page takes the place of the two legacy pages: types 2 and 3 show it, type 1
        // does not.
        EXPECT_EQ(b.shown(ID_SUBLEVEL_AGC_PRE), !legacy);
        EXPECT_EQ(b.shown(PARAM_DualbandVol1_PRE), !legacy);
        for (int32_t id : {PARAM_DualbandAtt1, PARAM_DualbandDec1, PARAM_Dualband_RemoveRemainingPeaksAbove,
                           PARAM_DUALBAND_BANDLABEL12})
            EXPECT_EQ(b.shown(id), c.first_pass) << identifier_name(id);
        for (int32_t id : {PARAM_DualbandAtt2, PARAM_DualbandDec2, PARAM_Dualband_RemoveRemainingPeaksAbove2,
                           PARAM_DUALBAND_BANDLABEL3})
            EXPECT_EQ(b.shown(id), c.second_pass) << identifier_name(id);
        EXPECT_STREQ(dynamic_cast<DisplayTextWidget*>(b.W(PARAM_DUALBAND_BANDLABEL12))->GetPlainText(0), c.label);
        EXPECT_STREQ(dynamic_cast<DisplayTextWidget*>(b.W(PARAM_DUALBAND_BANDLABEL3))->GetPlainText(0), "Band 3");
        // No BS412 limiter switch is on (or none exists yet): the preparation stays hidden.
        EXPECT_FALSE(b.shown(PARAM_agc_bs412_prepare_on));
    }
}

TEST(AgcGeneral, KeysNamesAndTheCompatibilityHeading) {
    AgcBuilt b;  // type 1, deprecated settings hidden
    // The second pass is numbered in two ways. Its speed key ends in B03, after the band it
    // serves, while the key and name for remaining peaks use 2, after the pass. Both are stored
    // strings, so they cannot be brought into line without changing what is looked up.
    EXPECT_STREQ(b.W(PARAM_DualbandAtt2)->GetKey(), "AgUp_B03");
    EXPECT_STREQ(b.W(PARAM_DualbandDec1)->GetKey(), "AgDn_B01");
    EXPECT_STREQ(b.W(PARAM_Dualband_RemoveRemainingPeaksAbove2)->GetKey(), "AgRmPA2");
    EXPECT_STREQ(b.W(PARAM_Dualband_RemoveRemainingPeaksAbove2)->GetNameRecord(0)->SettingsFileName(),
                 "Remove remaining peaks above (relative to maximum volume) - band 2");
    EXPECT_STREQ(b.W(PARAM_DualbandAtt1)->english_label, "Band 1+2 upspeed");
    // The heading's hide request carries the override: it stays shown.
    Widget* heading = b.W(ID_OPEN_AGC_NEWSTYLE);
    EXPECT_TRUE(heading->hide_request);
    EXPECT_TRUE(heading->hide_override);
    EXPECT_TRUE(heading->visible);
    // These two have the hide request without the override, in contrast to the heading above,
    // whose override keeps it visible.
    for (int32_t id : {PARAM_AGC_improved_release, PARAM_AgcBlockLatencySize}) {
        EXPECT_TRUE(b.W(id)->hide_request);
        EXPECT_FALSE(b.W(id)->hide_override);
    }
}

// ------------------------------------------------ band links, side chain, bass

TEST(AgcLinks, ChannelSeparationHiddenByTheLegacyMatrixMode) {
    for (uint8_t matrix : {0, 1}) {
        static uint8_t m;
        m = matrix;
        AgcBuilt b([](DspSettings& s, ProcessingFields&) { s.dynamics.agc.matrix = m; });
        EXPECT_EQ(b.shown(PARAM_Dualband_ChannelSeparation), matrix == 0);
        EXPECT_EQ(b.shown(PARAM_Dualband_RemoveRemainingPeaksMono), matrix == 0);
        // Stays shown in both modes, so the matrix mode hides the two settings above and not the
        // whole page.
        EXPECT_TRUE(b.shown(PARAM_Dualband_HighsRelativeVolume));
    }
}

TEST(AgcLinks, SideChainRowsAndHeading) {
    for (int32_t mode : {0, 1}) {
        static int32_t m;
        m = mode;
        AgcBuilt b([](DspSettings& s, ProcessingFields& p) {
            // On in both passes, so the parametric mode is the one thing that differs between
            // them.
            s.dynamics.agc_level.peq_on = 1;
            p.agc.sidechain.parametric = m;
        });
        EXPECT_EQ(b.shown(ID_AGC2_PEQ), mode == 1);
        // Six bands of gain, frequency and Q, band by band, then nine shelf rows.
        const int32_t first = b.at(PARAM_AGC2_PEQ_Gain_0);
        // Each band takes three places. Band index 5 has its gain at first + 15 and its Q at first
        // + 17, so the nine shelf rows begin at first + 18 and the last of them is at first + 26.
        for (int32_t k = 0; k < 6; ++k) {
            EXPECT_EQ(b.at(PARAM_AGC2_PEQ_Gain_0 + k), first + 3 * k);
            EXPECT_EQ(b.at(PARAM_AGC2_PEQ_Frequency_0 + k), first + 3 * k + 1);
            EXPECT_EQ(b.at(PARAM_AGC2_PEQ_Q_0 + k), first + 3 * k + 2);
            EXPECT_STREQ(b.W(PARAM_AGC2_PEQ_Q_0 + k)->GetKey(), ("AgPQ" + std::to_string(k + 1)).c_str());
        }
        EXPECT_EQ(b.at(PARAM_AGC2_PEQ_Q_LF_ZEDIZ), first + 18 + 8);
    }
}

TEST(AgcLinks, PowerBassAndTheDeprecatedBassSection) {
    // The parameter is 1 so that the expected 0 below proves that the widget does not take its
    // starting value from it.
    AgcBuilt b([](DspSettings&, ProcessingFields& p) { p.agc.power_bass_ignore_side_chain = 1; });
    Widget* ignore = b.W(PARAM_Dualband_SeparateBass_aggressive_sc_mode);
    EXPECT_EQ(ignore->GetValueAsFloat(), 0.0f);
    EXPECT_FALSE(ignore->visible);
    EXPECT_FALSE(ignore->IsSaved());
    for (int32_t id : {PARAM_Dualband_SeparateBass, PARAM_DualBand_SeparateHigh_increase_release,
                       PARAM_Dualband_VeryHighsMaxRelativeVolume, PARAM_AGC2_PEQ_Q_LF_ZEDIZ})
        EXPECT_STREQ(b.W(id)->GetSectionRecord(0)->SettingsFileName(), "Pre Compressor") << identifier_name(id);
    // These widgets are stored in a section of their own. The section applies to widgets created
    // after the switch, so moving one of them across it would change where its value is stored.
    for (int32_t id : {PARAM_PreCompBass_on, PARAM_PreCompBass_MaxRelVolume, PARAM_PreCompBass_RemoveRemainingPeaksAbove})
        EXPECT_STREQ(b.W(id)->GetSectionRecord(0)->SettingsFileName(), "Pre Compressor Bass") << identifier_name(id);
    Widget* page = b.W(ID_SUBLEVEL_AGC_BASS);
    EXPECT_TRUE(page->hide_request);
    EXPECT_TRUE(page->hide_override);
    EXPECT_TRUE(page->visible);
    // The page keeps its place through the override, while the setting inside it carries a plain
    // hide request.
    EXPECT_TRUE(b.W(PARAM_PreCompBass_on)->hide_request);
    // The compressor page after the AGC sets its own section again.
    EXPECT_STREQ(b.W(PARAM_Singleband1_on)->GetSectionRecord(0)->SettingsFileName(), "Post Agc Compressor");
}

// ------------------------------------------------------------- creation order

struct GroupRange {
    const char* name;
    int32_t first_id;
};
constexpr GroupRange kGroups[] = {
    {"agc_main", ID_SUBLEVEL_AGC},
    {"agc_two_band", ID_SUBLEVEL_AGC2_BANDS_BEHAVIOR},
    {"agc_general", ID_SUBLEVEL_AGC_BEHAVIOR},
    {"agc_links", ID_SUBLEVEL_AGC_LINKS},
};

// Checks that the groups lie end to end: the start of a group plus its stated count must be the
// start of the next one. Adding or removing a widget in a group means updating that group's count
// as well.
TEST(AgcPages, GroupsFollowEachOtherWithTheirStatedCounts) {
    AgcBuilt b;
    // Stops one short of the end because the body reads entry g + 1. The last group has no
    // successor in the table and is checked against the compressor page below.
    for (size_t g = 0; g + 1 < std::size(kGroups); ++g)
        EXPECT_EQ(b.at(kGroups[g].first_id) + kvtest::stated_count(kGroups[g].name), b.at(kGroups[g + 1].first_id)) << kGroups[g].name;
    const GroupRange& last = kGroups[std::size(kGroups) - 1];
    EXPECT_EQ(b.at(last.first_id) + kvtest::stated_count(last.name), b.at(ID_SUBLEVEL_SINGLEBAND1));
    // Confirms from the other side which widget closes the last group, which the count alone would
    // not reveal if two widgets had changed places.
    EXPECT_EQ(b.model->widgets[b.at(ID_SUBLEVEL_SINGLEBAND1) - 1]->id, PARAM_PreCompBass_RemoveRemainingPeaksAbove);
}

}  // namespace
