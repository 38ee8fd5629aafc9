// The Auto EQ, Natural Dynamics and Low Level Boost pages: starting visibility
// by band count and by the values created before a widget, keys and names of
// the band families, display factors, end texts, the gate order, the
// side-chain equalizer heading, and one creation-order dump per page group.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/option_lists.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace auto_eq_dynamics_test {

namespace {

using Adjust = void (*)(DspSettings&, DynamicsPageFields&);

// Passes on just the dyn part of the processing fields, since these pages take their own state
// from there. As the adjustment is a plain function pointer, tests bring in row values through
// function-local statics.
struct DynBuilt : kvtest::BuiltPages {
    explicit DynBuilt(Adjust adjust = nullptr, bool show_deprecated = false)
        : BuiltPages([adjust](DspSettings& s, ProcessingFields& f) { if (adjust) adjust(s, f.dyn); }, show_deprecated) {}
};

// Number of an identifier by its symbolic name; -1 when there is none.
int32_t id_named(const char* name) {
    // A linear search for an exact match. The result -1 is used as an answer in its own right by
    // the test that proves the outer slopes have no identifier.
    for (const IdentifierEntry& e : identifier_entries())
        if (std::strcmp(e.name, name) == 0) return e.id;
    return -1;
}

// Sets the value and leaves it set, so later reads of the same widget see it. The text describes
// the value after SetValue has applied the widget's limits, which need not be the number passed
// in.
std::string text_at(FloatWidget* f, float v) {
    f->SetValue(v);
    return f->GetValueText(0, 5);
}

// The widgets of one band of the Auto EQ pages that follow the band count alone.
const int32_t kAutoEqBandFamilies[] = {ID_NCME_OutBar_band0,
                                       PARAM_NCME_monitor_band0,
                                       PARAM_NCME_threshold_band0,
                                       PARAM_NCME_effect_strength_band0,
                                       PARAM_NCME_minimum_level_band0,
                                       PARAM_NCME_maximum_level_band0,
                                       PARAM_NCME_voice_effect_band0,
                                       PARAM_NCME_amplification_out_band0,
                                       PARAM_NCME_channel_linking_band0,
                                       PARAM_NCME_itu1770_bass_band0,
                                       PARAM_NCME_gate_threshold_hard_band0,
                                       PARAM_NCME_gate_target_max_speed_db_per_second_band0,
                                       PARAM_NCME_gate_recovery_max_speed_db_per_second_band0,
                                       PARAM_NCME_Freq_band0};

// Each entry is the identifier of band 0, and the tests add 0 to 8 to it. A family belongs in this
// list only if its nine identifiers are consecutive; others have to be looked up through member().
const int32_t kNdBandFamilies[] = {ID_NATURALDYNAMICS_OutBar_band0,
                                   PARAM_NATURALDYNAMICS_monitor_band0,
                                   PARAM_Expander_Multiplier_band0,
                                   PARAM_Expander_DynamicsDetection_band0,
                                   PARAM_Expander_FollowSpeed_band0,
                                   PARAM_Expander_NewMax_band0,
                                   PARAM_Expander_PunchOn_band0,
                                   PARAM_Expander_PunchRiseTime_band0,
                                   PARAM_Expander_BigSpikeRemoval_band0,
                                   PARAM_Expander_SmoothRight_band0,
                                   PARAM_NATURALDYNAMICS_Freq_band0,
                                   PARAM_NATURALDYNAMICS_channel_separation_band0,
                                   PARAM_NATURALDYNAMICS_DetectionType_band0,
                                   PARAM_NATURALDYNAMICS_lookahead_band0,
                                   PARAM_NATURALDYNAMICS_PEAK_bass_pow_band0};

// Identifier of a member of a family that is not consecutive (looked up by name).
int32_t member(const char* base, int32_t k) { return id_named((std::string(base) + std::to_string(k)).c_str()); }

// ---- Auto EQ --------------------------------------------------------------------------

TEST(AutoEqPages, BandCountDecidesStartingVisibility) {
    // One band is the lower edge, 3 an ordinary count, and 8 and 9 together show that the last
    // band and the slope leading to it appear at 9 and not before.
    for (int32_t n : {1, 3, 8, 9}) {
        for (bool tops : {false, true}) {
            // Statics, because the lambda has to work without captures; they are assigned anew on
            // each pass before the pages are built.
            static int32_t bands;
            static bool flat_tops;
            bands = n;
            flat_tops = tops;
            kvtest::BuiltPages b([](DspSettings& s, ProcessingFields&) {
                s.auto_eq.compressor.Bands = bands;
                s.auto_eq.compressor.wavessquared = flat_tops;
            });
            SCOPED_TRACE("n " + std::to_string(n) + (tops ? " flat tops" : ""));
            for (int32_t k = 0; k < 9; ++k) {
                for (int32_t base : kAutoEqBandFamilies) {
                    // Stops the test before the next line reads through a null pointer, and names
                    // the family and band concerned.
                    ASSERT_NE(b.W(base + k), nullptr) << identifier_name(base) << " + " << k;
                    EXPECT_EQ(b.W(base + k)->visible, k < n) << identifier_name(base + k);
                }
                EXPECT_EQ(b.W(member("PARAM_NCME_Label_band", k))->visible, k < n);
                // The lowest band has no left slope and no identifier for one, so member() would
                // return -1 for k = 0.
                if (k >= 1) {
                    EXPECT_EQ(b.W(member("PARAM_NCME_steepness_left_band", k))->visible, k < n);
                }
                if (k <= 7) {
                    // A right slope needs a band above it. With n = 3 the slopes of k = 0 and 1
                    // are visible, while band k = 2 is visible without its right slope.
                    EXPECT_EQ(b.W(member("PARAM_NCME_steepness_right_band", k))->visible, k < n - 1);
                }
                // Needs both conditions: the band has to be in use and flat tops have to be
                // switched on.
                EXPECT_EQ(b.W(member("PARAM_NCME_wavessquaredvalue_band", k))->visible, k < n && tops);
            }
            EXPECT_EQ(b.W(ID_NCME_GRAPH)->visible, n > 1);
            // The one widget here that flat tops hide instead of show, at any band count.
            EXPECT_EQ(b.W(PARAM_NCME_flat_frequency_response_new)->visible, !tops);
        }
    }
}

TEST(AutoEqPages, OuterSlopesDoNotExist) {
    // Guards the lookups elsewhere in this file: the loops skip k = 0 on the left and k = 8 on the
    // right because these names do not exist.
    EXPECT_EQ(id_named("PARAM_NCME_steepness_left_band0"), -1);
    EXPECT_EQ(id_named("PARAM_NCME_steepness_right_band8"), -1);
    EXPECT_EQ(id_named("PARAM_NATURALDYNAMICS_steepness_left_band0"), -1);
    EXPECT_EQ(id_named("PARAM_NATURALDYNAMICS_steepness_right_band8"), -1);
    DynBuilt b;
    // Bands page: the four headings and the slope headings, then band 1 (frequency,
    // text, right slope, flat top: no left slope), then band 2 with all five.
    const int32_t f0 = b.At(PARAM_NCME_Freq_band0);
    EXPECT_EQ(b.At(member("PARAM_NCME_Label_band", 0)), f0 + 1);
    EXPECT_EQ(b.At(member("PARAM_NCME_steepness_right_band", 0)), f0 + 2);
    EXPECT_EQ(b.At(member("PARAM_NCME_wavessquaredvalue_band", 0)), f0 + 3);
    // Band 1 takes four places, offsets 0 to 3, because it has no left slope. Band 2 therefore
    // starts at offset 4, and its left slope comes third, at offset 6.
    EXPECT_EQ(b.At(PARAM_NCME_Freq_band1), f0 + 4);
    EXPECT_EQ(b.At(member("PARAM_NCME_steepness_left_band", 1)), f0 + 6);
    // Band 9: frequency, text, left slope, flat top; then the graph heading and graph.
    const int32_t f8 = b.At(PARAM_NCME_Freq_band8);
    // The last band has no right slope and ends at offset 3. The graph heading takes offset 4,
    // which puts the graph at 5.
    EXPECT_EQ(b.At(member("PARAM_NCME_wavessquaredvalue_band", 8)), f8 + 3);
    EXPECT_EQ(b.At(ID_NCME_GRAPH), f8 + 5);
}

// Compares four strings per widget: the stored key, name and section, and the label on screen. The
// label may change with the wording of the page, but the other three identify the stored value.
TEST(AutoEqPages, KeysNamesAndLabelsOfTheBandFamilies) {
    DynBuilt b;
    struct Case {
        int32_t id;
        const char* key;
        const char* name;
        const char* label;
    };
    // The padding of the number is part of the key: a space in "NCMTh 1", a zero in "NCMFrq01" and
    // nothing in "NCGStp1". For slopes the name gives the band itself and the label its neighbour,
    // so index 1 on the left is "Steepness left band 2" but "Slope from 1".
    const Case cases[] = {
        {PARAM_NCME_monitor_band0, "NCMMo 1", "Monitor", "Monitor"},
        {PARAM_NCME_threshold_band0, "NCMTh 1", "Relative target band 1", "Relative target"},
        {PARAM_NCME_minimum_level_band0 + 8, "NCMEMn 9", "Max cut band 9", "Max cut"},
        {PARAM_NCME_voice_effect_band0 + 2, "NCMEVo03", "Reduce on speech band 3",
         "Reduce Auto EQ band 3 for speech by"},
        {PARAM_NCME_channel_linking_band0, "NCMhLi 1", "Channel linking band 1", "Channel linking"},
        {PARAM_NCME_itu1770_bass_band0 + 4, "NCM177 5", "ITU-BS.1770 band 5", "ITU-BS.1770"},
        {PARAM_NCME_gate_threshold_hard_band0, "NCGStp1", "Silence threshold band 1",
         "Move to center for input below"},
        {PARAM_NCME_gate_recovery_max_speed_db_per_second_band0 + 8, "NCGTCR9",
         "Silence maximum recovery speed band 9", "Increase level by at most"},
        {PARAM_NCME_Freq_band0, "NCMFrq01", "Center frequency band 1", "Frequency"},
        {member("PARAM_NCME_steepness_left_band", 1), "NCMSL 2", "Steepness left band 2", "Slope from 1"},
        {member("PARAM_NCME_steepness_right_band", 0), "NCMSR 1", "Steepness right band 1", "Slope to 2"},
        {member("PARAM_NCME_steepness_right_band", 7), "NCMSR 8", "Steepness right band 8", "Slope to 9"},
        {member("PARAM_NCME_wavessquaredvalue_band", 8), "NCMFl 9", "Flat band tops value band 9", "Flat tops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        ASSERT_NE(b.W(c.id), nullptr);
        EXPECT_EQ(b.Key(c.id), c.key);
        EXPECT_EQ(b.Name(c.id), c.name);
        EXPECT_STREQ(b.W(c.id)->english_label, c.label);
        EXPECT_EQ(b.Section(c.id), "Spectrum Correction");
    }
}

TEST(AutoEqPages, DecibelRangesAndEndTexts) {
    DynBuilt b;
    // Relative target: constructed 8192 .. 131072 around 32768, snapped to whole decibels.
    FloatWidget* target = b.F(PARAM_NCME_threshold_band0);
    // Without snapping, 8192 / 32768 is a quarter, or about -12.04 dB. The tolerance of 1e-4 is
    // tight enough to tell that from the whole -12 expected here.
    EXPECT_NEAR(20.0 * std::log10(target->minimum / 32768.0), -12.0, 1e-4);
    EXPECT_NEAR(20.0 * std::log10(target->maximum / 32768.0), 12.0, 1e-4);
    EXPECT_EQ(text_at(target, target->minimum), "-12.0 dB");
    // The upper end is four times the reference, about 12.04 dB before snapping. Positive values
    // carry a plus sign in the text.
    EXPECT_EQ(text_at(target, target->maximum), "+12.0 dB");
    // Silence threshold: 0.015625 snaps to -36 dB, which lies below the "off" end at 0.016.
    FloatWidget* silence = b.F(PARAM_NCME_gate_threshold_hard_band0);
    // 0.015625 is about -36.12 dB; snapped to -36 it becomes about 0.01585, still under 0.016,
    // which is why the minimum reads "off" and not a decibel value.
    EXPECT_NEAR(20.0 * std::log10(silence->minimum), -36.0, 1e-4);
    EXPECT_EQ(text_at(silence, silence->minimum), "off");
    EXPECT_EQ(text_at(silence, 0.25f), "-12.0 dB");
    // The upper end of channel linking is shown as a word in place of a number.
    EXPECT_EQ(text_at(b.F(PARAM_NCME_channel_linking_band0), 32.0f), "none");
    // The adjustment time is stored in milliseconds and shown in seconds.
    EXPECT_EQ(text_at(b.F(PARAM_NCME_ReleaseMultiplier), 1500.0f), "1.5 sec");
}

TEST(AutoEqPages, FrequencyTextsAndBandMixFactors) {
    kvtest::BuiltPages b([](DspSettings& s, ProcessingFields& f) {
        // The two fractions round in opposite directions, to 1234 and 16000, so cutting off the
        // decimals would fail on the second.
        s.auto_eq.compressor.Freq_band[0] = 1234.4f;
        s.auto_eq.compressor.Freq_band[8] = 15999.6f;
        // Set for index 3 alone. Index 4 is expected to keep 1, which shows that each band reads
        // its own entry.
        f.dyn.aeq.output_display_factor[3] = 2.5f;
    });
    auto text = [&](int32_t k) {
        // An unchecked cast: it depends on the label identifiers belonging to DisplayTextWidget
        // objects.
        return std::string(static_cast<DisplayTextWidget*>(b.W(member("PARAM_NCME_Label_band", k)))->value);
    };
    EXPECT_EQ(text(0), "1234 Hz");
    EXPECT_EQ(text(8), "16000 Hz");
    EXPECT_FLOAT_EQ(b.F(PARAM_NCME_amplification_out_band0 + 3)->extra_factor, 2.5f);
    EXPECT_FLOAT_EQ(b.F(PARAM_NCME_amplification_out_band0 + 4)->extra_factor, 1.0f);
}

TEST(AutoEqPages, UnsavedFixedAndDeprecatedSettings) {
    // Turns on the monitor of the second band, so the checks below can tell a widget that reads
    // its parameter from one that is fixed at 0.
    kvtest::BuiltPages b([](DspSettings& s, ProcessingFields&) { s.auto_eq.compressor.monitor_band[1] = 1; });
    for (int32_t k = 0; k < 9; ++k) EXPECT_FALSE(b.W(PARAM_NCME_monitor_band0 + k)->IsSaved());
    // Not being saved does not mean being fixed: this monitor starts from its parameter, and the
    // first band's monitor stays at 0.
    EXPECT_NE(b.W(PARAM_NCME_monitor_band0 + 1)->GetValueAsFloat(), 0.0f);
    EXPECT_EQ(b.W(PARAM_NCME_monitor_band0)->GetValueAsFloat(), 0.0f);
    for (int32_t id : {PARAM_NCME_flat_frequency_response, PARAM_NCME_protect_weird_shapes, PARAM_NCME_HIDEMEDIAN})
        EXPECT_FALSE(b.W(id)->IsSaved()) << identifier_name(id);
    EXPECT_TRUE(b.W(PARAM_NCME_flat_frequency_response_new)->IsSaved());
    EXPECT_EQ(b.W(PARAM_NCME_flat_frequency_response)->GetValueAsFloat(), 0.0f);
    // Deprecated settings are hidden but still saved, unlike the three above, so a hide request
    // must not be taken as leaving a setting out of the file.
    for (int32_t id : {PARAM_NCME_no_symmetry, PARAM_AUTOEQ_allow_SPEEDUP,
                       PARAM_AUTOEQ_symmetric_release_threshold_autopow2, PARAM_AUTOEQ_immediate_attack}) {
        EXPECT_TRUE(b.W(id)->hide_request) << identifier_name(id);
        EXPECT_TRUE(b.W(id)->IsSaved()) << identifier_name(id);
    }
    // A second build with deprecated settings shown, since the hide request is set when the widget
    // is created.
    DynBuilt shown(nullptr, true);
    EXPECT_FALSE(shown.W(PARAM_AUTOEQ_allow_SPEEDUP)->hide_request);
}

// ---- Natural Dynamics -----------------------------------------------------------------

TEST(NaturalDynamicsPages, OwnBandCountDecidesStartingVisibility) {
    struct Case {
        int32_t auto_eq, nd;
    };
    // The two modules get different counts, in both directions, so reading the other module's
    // count is noticed. With {2, 3} the third band is visible in Natural Dynamics and hidden in
    // Auto EQ.
    for (const Case c : {Case{9, 1}, Case{2, 3}, Case{1, 9}}) {
        static Case current;
        current = c;
        kvtest::BuiltPages b([](DspSettings& s, ProcessingFields&) {
            s.auto_eq.compressor.Bands = current.auto_eq;
            s.natural_dynamics.compressor.Bands = current.nd;
            // With flat tops on, their value rows depend on the band count alone and can be
            // checked with k < n. It is also the reason why the flat response setting below is
            // hidden in every case.
            s.natural_dynamics.compressor.wavessquared = 1;
        });
        SCOPED_TRACE("Auto EQ " + std::to_string(c.auto_eq) + ", Natural Dynamics " + std::to_string(c.nd));
        const int32_t n = c.nd;
        for (int32_t k = 0; k < 9; ++k) {
            for (int32_t base : kNdBandFamilies) EXPECT_EQ(b.W(base + k)->visible, k < n) << identifier_name(base + k);
            EXPECT_EQ(b.W(PARAM_NCME_threshold_band0 + k)->visible, k < c.auto_eq);
            EXPECT_EQ(b.W(member("PARAM_NATURALDYNAMICS_Label_band", k))->visible, k < n);
            if (k >= 1) {
                EXPECT_EQ(b.W(member("PARAM_NATURALDYNAMICS_steepness_left_band", k))->visible, k < n);
            }
            if (k <= 7) {
                // As in Auto EQ, the highest band in use has no right slope, because there is no
                // band above it to lead to.
                EXPECT_EQ(b.W(member("PARAM_NATURALDYNAMICS_steepness_right_band", k))->visible, k < n - 1);
            }
            EXPECT_EQ(b.W(member("PARAM_NATURALDYNAMICS_wavessquaredvalue_band", k))->visible, k < n);
        }
        EXPECT_EQ(b.W(ID_NATURALDYNAMICS_GRAPH)->visible, n > 1);
        EXPECT_FALSE(b.W(PARAM_NATURALDYNAMICS_flat_frequency_response)->visible);
    }
}

TEST(NaturalDynamicsPages, BandFreedomFollowsCoupling) {
    // Zero is the "off" position. The value 0.5 shows that any coupling above zero is enough for
    // the two settings and that full coupling is not needed.
    for (float coupling : {0.0f, 0.5f, 1.0f}) {
        static float value;
        value = coupling;
        DynBuilt b([](DspSettings& s, DynamicsPageFields&) { s.natural_dynamics.compressor.band_coupling = value; });
        SCOPED_TRACE(coupling);
        EXPECT_EQ(b.W(PARAM_NATURALDYNAMICS_loosen_lowest)->visible, coupling > 0.0f);
        EXPECT_EQ(b.W(PARAM_NATURALDYNAMICS_loosen_highest)->visible, coupling > 0.0f);
        if (coupling == 0.0f) {
            EXPECT_STREQ(b.W(PARAM_NATURALDYNAMICS_band_coupling)->GetValueText(0, 5), "off");
        }
    }
}

TEST(NaturalDynamicsPages, DetectionTypeOptionsInTheirOrder) {
    DynBuilt b;
    auto* choice = dynamic_cast<EnumWidget*>(b.W(PARAM_NATURALDYNAMICS_DetectionType_band0 + 4));
    ASSERT_NE(choice, nullptr);
    OptionList* list = choice->GetOptionList();
    ASSERT_NE(list, nullptr);
    // The order in which the options are listed, which is not the order of their values. The
    // option at index 3 has the value 5, so an index must not be used as a value or the other way
    // round.
    const int32_t values[] = {0, 9, 10, 5, 6, 4, 1};
    // The count is asserted first, so the loop and the access to index 3 stay within the list.
    ASSERT_EQ(list->Count(), 7);
    for (int32_t k = 0; k < 7; ++k) EXPECT_EQ(list->At(k).value, values[k]);
    // At() is used through the derived type here because the two texts are read from OptionItem.
    // The leading spaces of the long text are part of what is expected.
    auto& deprecated = static_cast<OptionItem&>(list->At(3));
    EXPECT_EQ(deprecated.long_text, "  RMS (deprecated)");
    EXPECT_EQ(deprecated.short_text, "RMS (real RMS)");
    EXPECT_EQ(b.Key(PARAM_NATURALDYNAMICS_DetectionType_band0 + 4), "NDDete 5");
}

TEST(NaturalDynamicsPages, KeysSectionsAndPunchHeadings) {
    DynBuilt b;
    struct Case {
        int32_t id;
        const char* key;
        const char* name;
    };
    // The stored section is "Natural Dynamics 2" for all of these, whatever prefix the identifier
    // has. Band numbers count from 1 and are padded with a space, except in the frequency key,
    // which uses a zero.
    const Case cases[] = {
        {PARAM_NATURALDYNAMICS_On, "NDEnab", "Enabled"},
        {PARAM_Expander_PunchOn_band0, "NDDif 1", "Use Punch detection - band 1"},
        {PARAM_Expander_NewMax_band0 + 8, "NSNX 9", "New method Max - band 9"},
        {PARAM_Expander_PunchSpreadTime_band0, "NDPST 1", "Punch spread time multiplier - band 1"},
        {PARAM_NATURALDYNAMICS_Freq_band0 + 8, "NDFrq09", "Center frequency band 9"},
        {member("PARAM_NATURALDYNAMICS_steepness_left_band", 8), "NDSteL 9", "Steepness left band 9"},
        {member("PARAM_NATURALDYNAMICS_wavessquaredvalue_band", 0), "NDFltV 1", "Flat band tops value band 1"},
        {PARAM_NATURALDYNAMICS_PEAK_bass_pow_band0, "NDPkBP 1", "Smoothing bass power band 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        EXPECT_EQ(b.Key(c.id), c.key);
        EXPECT_EQ(b.Name(c.id), c.name);
        EXPECT_EQ(b.Section(c.id), "Natural Dynamics 2");
    }
    // The top page still carries the Auto EQ section; the module page the new one.
    const std::string dump = dump_creation_order(*b.model, b.At(ID_SUBLEVEL_DYNAMICS),
                                                 {b.made.begin() + b.At(ID_SUBLEVEL_DYNAMICS),
                                                  b.made.begin() + b.At(ID_SUBLEVEL_DYNAMICS) + 2});
    // The match includes the tab characters between the columns. If it fails, the whole two-row
    // dump is printed to show which column differs.
    EXPECT_NE(dump.find("ID_SUBLEVEL_DYNAMICS\tSubLevelWidget\t-\tSpectrum Correction"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ID_SUBLEVEL_NATURALYDYNAMICS3\tSubLevelWidget\t-\tNatural Dynamics 2"), std::string::npos);
    // The five column headings follow the last band of the punch filter.
    EXPECT_EQ(b.At(ID_Expander_PunchMultiply_label), b.At(PARAM_Expander_BigSpikeRemoval_band0 + 8) + 1);
    // Five headings in a row, so the last one lies four places after the first.
    EXPECT_EQ(b.At(ID_Expander_BigSpikeRemoval_label), b.At(ID_Expander_PunchMultiply_label) + 4);
    EXPECT_EQ(text_at(b.F(PARAM_NATURALDYNAMICS_channel_separation_band0), 1.0f), "max");
    // The same widget as in the line above, moved from its end position to the middle: the end is
    // shown as a word, other values as a percentage.
    EXPECT_EQ(text_at(b.F(PARAM_NATURALDYNAMICS_channel_separation_band0), 0.5f), "50%");
    for (int32_t k = 0; k < 9; ++k) EXPECT_FALSE(b.W(PARAM_NATURALDYNAMICS_monitor_band0 + k)->IsSaved());
    EXPECT_FALSE(b.W(PARAM_NATURALDYNAMICS_protect_weird_shapes)->IsSaved());
    EXPECT_TRUE(b.W(PARAM_NATURALDYNAMICS_compensate_for_band_distance)->hide_request);
}

// ---- Low Level Boost ------------------------------------------------------------------

TEST(LowLevelBoostPages, SpeedDisplayFactors) {
    struct Case {
        float attack, release;
        double attack_factor, release_factor;
    };
    // Attack is 7500 / time up to 2500000, release 1260 / time up to 700000. In the fourth row
    // 7500 / 0.006 gives 1250000 and 1260 / 1000 gives 1.26. The last row has a long attack with a
    // short release, so swapping the two times would fail.
    const Case cases[] = {
        {0.001f, 0.001f, 2500000.0, 700000.0},   // below both thresholds: the caps
        {0.0015f, 0.0018f, 2500000.0, 700000.0},  // at the release threshold 1260 / t equals the cap
        {0.003f, 0.01f, 2500000.0, 126000.0},     // at the attack threshold 7500 / a equals the cap
        {0.006f, 1000.0f, 1250000.0, 1.26},
        {0.01f, 20000.0f, 750000.0, 0.063},
        {100.0f, 0.3125f, 75.0, 4032.0},
    };
    for (const Case& c : cases) {
        static Case current;
        current = c;
        DynBuilt b([](DspSettings& s, DynamicsPageFields&) {
            s.gain_2_level.downspeed = current.attack;
            s.gain_2_level.upspeed = current.release;
        });
        SCOPED_TRACE(std::to_string(c.attack) + " / " + std::to_string(c.release));
        // The tolerance is relative, because the expected factors range from 0.063 to 2500000 and
        // one fixed margin could not suit both ends.
        EXPECT_NEAR(b.F(PARAM_Llb_attackSpeedThreshold)->extra_factor, c.attack_factor, 1e-5 * c.attack_factor);
        EXPECT_NEAR(b.F(PARAM_Llb_releaseSpeedThreshold)->extra_factor, c.release_factor, 1e-5 * c.release_factor);
    }
    DynBuilt b;
    // The two sliders reach "unlimited" at different values, 49 for attack and 50 for release.
    EXPECT_EQ(text_at(b.F(PARAM_Llb_attackSpeedThreshold), 49.0f), "unlimited");
    EXPECT_EQ(text_at(b.F(PARAM_Llb_releaseSpeedThreshold), 50.0f), "unlimited");
}

TEST(LowLevelBoostPages, GateSlowdownStartsAtLeastAtTheFreezeLevel) {
    struct Case {
        float freeze, slowdown, expected;
    };
    // The slowdown level below, equal to and above the freeze level. In the first row 500 is
    // raised to 1000; in the last row 4000 is kept.
    const Case cases[] = {{1000.0f, 500.0f, 1000.0f}, {1000.0f, 1000.0f, 1000.0f}, {1000.0f, 4000.0f, 4000.0f}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        DynBuilt b([](DspSettings& s, DynamicsPageFields&) {
            s.gain_2.gate_threshold_hard = current.freeze;
            s.gain_2_level.gate = current.slowdown;
            s.gain_2.rms_size = 10;
            s.gain_2.max_gate_speed = 0;
        });
        SCOPED_TRACE(std::to_string(c.freeze) + " / " + std::to_string(c.slowdown));
        EXPECT_FLOAT_EQ(b.F(PARAM_Llb_gate)->value, c.expected);
        // The freeze level itself must not move: the pair is brought into order by raising the
        // slowdown level.
        EXPECT_FLOAT_EQ(b.F(PARAM_Llb_gate_threshold_hard)->value, c.freeze);
        // Whatever the gate and RMS values, the two gate-speed settings start hidden.
        EXPECT_FALSE(b.W(PARAM_Llb_max_gate_speed)->visible);
        EXPECT_FALSE(b.W(PARAM_Llb_gate_speed)->visible);
    }
}

// The legacy mode swaps one release setting for two others, so the three are never all shown at
// once. The switch for the mode keeps its hide request in both states.
TEST(LowLevelBoostPages, LegacyModeSelectsReleaseSettings) {
    for (uint8_t legacy : {0, 1}) {
        static uint8_t value;
        value = legacy;
        DynBuilt b([](DspSettings& s, DynamicsPageFields&) { s.gain_2.no_symmetry = value; });
        SCOPED_TRACE(int(legacy));
        EXPECT_EQ(b.W(PARAM_Llb_max_release_speedup)->visible, legacy == 0);
        EXPECT_EQ(b.W(PARAM_Llb_covfefe)->visible, legacy == 1);
        EXPECT_EQ(b.W(PARAM_Llb_rms_allow_fast_s_db_band0)->visible, legacy == 1);
        EXPECT_TRUE(b.W(PARAM_LLB_no_symmetry)->hide_request);
    }
}

TEST(LowLevelBoostPages, RatioEndsAtInfinity) {
    DynBuilt b;
    FloatWidget* ratio = b.F(PARAM_Llb_ratio);
    EXPECT_EQ(text_at(ratio, 1000.0f), "INF");
    // A value beyond the end must not get past it, so the stored ratio stays at or below 1000, the
    // position shown as "INF".
    ratio->SetValue(5000.0f);
    EXPECT_LE(ratio->value, 1000.0f);
    EXPECT_EQ(text_at(b.F(PARAM_Llb_window), 0.0f), "off");
    EXPECT_EQ(text_at(b.F(PARAM_Llb_channel_linking), 32.0f), "none");
}

TEST(LowLevelBoostPages, ParametricHeadingNeedsSideChainAndParametricMode) {
    struct Case {
        uint8_t side_chain;
        int32_t mode;
        bool shown;
    };
    // All four combinations of the two switches: the heading appears only when the side chain and
    // the parametric mode are both on.
    for (const Case c : {Case{0, 0, false}, Case{1, 0, false}, Case{0, 1, false}, Case{1, 1, true}}) {
        static Case current;
        current = c;
        DynBuilt b([](DspSettings& s, DynamicsPageFields& f) {
            s.gain_2_level.peq_on = current.side_chain;
            f.llb.parametric.on = current.mode;
        });
        SCOPED_TRACE(std::to_string(c.side_chain) + " / " + std::to_string(c.mode));
        EXPECT_EQ(b.W(ID_Llb_PEQ)->visible, c.shown);
    }
    // Built without an adjustment, because the keys, names and order checked from here on are read
    // whatever the two switches hold.
    DynBuilt b;
    // Keys and names count the bands from 1 while the identifiers count from 0, so the identifier
    // offset 5 has the key SLPQ6.
    EXPECT_EQ(b.Key(PARAM_Llb_PEQ_Gain_0), "SLPGain1");
    EXPECT_EQ(b.Key(PARAM_Llb_PEQ_Q_0 + 5), "SLPQ6");
    EXPECT_EQ(b.Name(PARAM_Llb_PEQ_Frequency_0 + 2), "Parametric equalizer frequency 3");
    EXPECT_EQ(b.Section(PARAM_Llb_PEQ_Q_HF), "Low Level Boost");
    // Band by band: gain, frequency and Q of band 1, then of band 2.
    EXPECT_EQ(b.At(PARAM_Llb_PEQ_Gain_0 + 1), b.At(PARAM_Llb_PEQ_Q_0) + 1);
    // The shelf rows start directly after the Q of the sixth band, with the gain of the low shelf.
    EXPECT_EQ(b.At(PARAM_Llb_PEQ_Gain_LF), b.At(PARAM_Llb_PEQ_Q_0 + 5) + 1);
}

// ---- Creation order ---------------------------------------------------------------------

TEST(DynamicsPagesOrder, GroupsFollowEachOtherWithTheirWidgetCounts) {
    DynBuilt b;
    const int32_t aeq = b.At(ID_SUBLEVEL_NCME);
    // Offsets count from 0: the graph at 208 is the last of 209 Auto EQ widgets, and the next
    // group starts at 209.
    EXPECT_EQ(b.At(ID_NCME_GRAPH), aeq + 208);
    EXPECT_EQ(b.At(ID_SUBLEVEL_DYNAMICS), aeq + 209);
    EXPECT_EQ(b.At(PARAM_NATURALDYNAMICS_PEAK_bass_pow_band0 + 8), aeq + 209 + 304);
    // Natural Dynamics takes 305 places, with its last widget at offset 304 within the group, so
    // Low Level Boost begins right behind it.
    EXPECT_EQ(b.At(ID_SUBLEVEL_LLB), aeq + 209 + 305);
    EXPECT_EQ(b.At(PARAM_Llb_PEQ_Q_HF), aeq + 209 + 305 + 79);
}

}  // namespace

}  // namespace auto_eq_dynamics_test
