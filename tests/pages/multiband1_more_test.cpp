// The Multiband Compressor 1 detection, behaviour, level-drop, bands, spectral
// balance, band coupling and tweak pages, and the old multiband compressor
// pages: starting visibility by compressor type and band count, the fix-up
// step over the earlier band pages, derived values written back, the band
// texts, the old compressor's band numbering and speed links, and one
// creation-order dump per page group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "chain/record_parts.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_limiter_settings.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/multiband_old_links.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

namespace {

// Test rig for one build of the pages. The callback handed to the base class edits the settings,
// so each test sees the visibility and values that follow from a chosen compressor type and band
// count. The callback holds its constructor arguments by reference, so it is only valid while the
// object is being constructed.
struct Mb1Built : kvtest::BuiltPages {
    // Type and band count of Multiband Compressor 1, then any further settings.
    template <typename Adjust>
    Mb1Built(int32_t type, int32_t bands, Adjust adjust, bool show_deprecated = false)
        : BuiltPages(
              [&](DspSettings& s, ProcessingFields& p) {
                  // Type and band count go in first and the test's own changes last, so an adjust
                  // callback sees both and may override them.
                  record_parts::multiband_3(s).compressor.Type12 = type;
                  record_parts::multiband_3(s).compressor.Bands = bands;
                  adjust(s, p);
              },
              show_deprecated) {}
    // A bool as third argument picks this overload, because a non-template wins over the template
    // on an equal match. An int such as 1 would match the template exactly instead, and the build
    // would fail when it tried to call that int.
    Mb1Built(int32_t type, int32_t bands, bool show_deprecated = false)
        : Mb1Built(type, bands, [](DspSettings&, ProcessingFields&) {}, show_deprecated) {}
    Widget* W(int32_t id) const { return Need(id); }
    // The cast gives null for a widget that is not a FloatWidget, and the callers use the result
    // without a check, so pass only ids of float rows.
    FloatWidget* F(int32_t id) const { return dynamic_cast<FloatWidget*>(Need(id)); }
    int32_t Pos(int32_t id) const { return At(id); }
};

// The main page's type and band count come from the first multiband page group.
bool main_page_present() {
    // Any valid type and count would do here, as only the existence of the two widgets is tested.
    // Each call builds a whole set of pages.
    Mb1Built b(2, 4);
    return b.model->GetWidget(PARAM_Multiband34_Type12) && b.model->GetWidget(PARAM_Multiband3_Bands);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test body would carry on. Use it as the first
// statement of a test whose expectations depend on the type or band count.
#define REQUIRE_MAIN_PAGE()                                                                  \
    if (!main_page_present()) GTEST_SKIP() << "the Multiband Compressor 1 main page is not built"

// Checks the layout by position alone. All positions are relative to the first widget of the first
// group, so pages placed ahead of it can grow without breaking the test.
TEST(Multiband1More, PageGroupsFollowOneAnotherWithTheirWidgetCounts) {
    Mb1Built b(2, 4);
    // One run of neighbouring widgets: its first id, its last id and how many widgets it holds,
    // both ends included.
    struct Span {
        int32_t first, last, count;
    };
    // With the first group starting at offset 0, the groups start at 0, 118, 350 and 436, and the
    // widget after them stands at 548. Adding a row to a group means raising its count here and
    // also the sub-page offsets below that lie behind the new row.
    const Span spans[] = {
        {ID_SUBLEVEL_MULTIBAND4_SOUND, PARAM_Multiband4_lowpass_filter_start_band8, 118},
        {ID_SUBLEVEL_MULTIBAND4_SDR, PARAM_Multiband3_BandCouplingMatrix_Norm_9, 232},
        {ID_SUBLEVEL_MULTIBAND3_DETECTION, PARAM_Multiband3_PEAK_bass_pow_band8, 86},
        {ID_SUBLEVEL_MULTIBAND, ID_Multiband_OutBar_Band10, 112},
    };
    int32_t next = b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND);
    for (const Span& s : spans) {
        SCOPED_TRACE(identifier_name(s.first));
        EXPECT_EQ(b.Pos(s.first), next);
        // Both ends are included, hence the minus one: the first group covers offsets 0 to 117 and
        // the next begins at 118.
        EXPECT_EQ(b.Pos(s.last), next + s.count - 1);
        next += s.count;
    }
    // The sub-pages start where the page tree puts them.
    EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND4_BEHAVIOR) - b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND), 49);
    // Offset 166 lies in the second group, which covers 118 to 349, so this sub-page starts 48
    // widgets into it. The other offsets can be placed in the same way: 397 is in the third group
    // and 466 in the fourth.
    EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND3_BANDS) - b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND), 166);
    EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND4_SPECTRALBALANCE) - b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND), 217);
    EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND3_BANDCOUPLING) - b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND), 249);
    EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND3_TRADITIONAL) - b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND), 397);
    EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND_BANDS) - b.Pos(ID_SUBLEVEL_MULTIBAND4_SOUND), 466);
    // The following page is checked only when it is present. If it is, it must start directly
    // behind the last group, with no widget in between.
    if (b.model->GetWidget(ID_SUBLEVEL_MULTIBAND5)) {
        EXPECT_EQ(b.Pos(ID_SUBLEVEL_MULTIBAND5), next);
    }
}

// Pins the exact section, key and name strings. The new compressor's rows belong to the section
// ending in 3, including those whose identifiers say Multiband4, while the old compressor's rows
// use the section without a number.
TEST(Multiband1More, SettingsSectionsAndBandKeys) {
    Mb1Built b(2, 9);
    EXPECT_STREQ(b.W(PARAM_Multiband4_window_band0)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor 3");
    EXPECT_STREQ(b.W(PARAM_Multiband3_BandCouplingMatrix_9_9)->GetSectionRecord(0)->SettingsFileName(),
                 "Multiband Compressor 3");
    EXPECT_STREQ(b.W(PARAM_Multiband3_PEAK_bass_pow_band8)->GetSectionRecord(0)->SettingsFileName(),
                 "Multiband Compressor 3");
    EXPECT_STREQ(b.W(PARAM_MultibandEnabled)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor");
    EXPECT_STREQ(b.W(PARAM_MultibandClip10)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor");
    struct Case {
        int32_t id;
        const char* key;
        const char* name;
    };
    // Band suffixes in the identifiers count from 0 and the texts from 1, so band4 gives M4ChCon5
    // and "band 5". The coupling matrix identifiers already count from 1, so 3_7 stays 3-7. There
    // is no common key pattern: the centre frequency pads its band to two digits and the others
    // listed do not, so new keys cannot be derived from a neighbour.
    const Case cases[] = {
        {PARAM_Multiband3_rms_size_band0, "bM3RS 1", "RMS size (ms) band 1"},
        {PARAM_Multiband3_rms_size_band8, "bM3RS 9", "RMS size (ms) band 9"},
        {PARAM_Multiband4_keep_sum_of_channels_constant_band4, "M4ChCon5", "Keep sum of channels constant band 5"},
        {PARAM_Multiband4_sdp_speedup_band8, "M42SDPR9", "Sudden Drop Protection - Relative Speedup - band 9"},
        {PARAM_Multiband3_Freq_band0, "Mb3Frq01", "Center frequency band 1"},
        {PARAM_Multiband3_steepness_left_band1, "Mb3StL2", "Steepness left band 2"},
        {PARAM_Multiband3_steepness_right_band7, "Mb3StR8", "Steepness right band 8"},
        {PARAM_Multiband4_compress2_spectral_balance_on, "Mb4SOn1", "Spectral Balance Compensation on"},
        {PARAM_Multiband4_compress2_spectral_balance_smoothstart, "Mb5SSm2",
         "Spectral Balance Compensation  - Start from 100%"},
        {PARAM_Multiband3_BandCouplingMatrix_3_7, "Mb3Cp3-7", "Band 3 coupling to band 7"},
        {PARAM_Multiband3_BandCouplingMatrix_Norm_9, "Mb3CpN9", "Band 9 coupling normalize"},
        {PARAM_Multiband3_DetectionType_band2, "Mb3Det3", "Detection type band 3"},
        {PARAM_Multiband3_PEAK_bass_pow_band8, "MB3PBP9", "Smoothing bass power band 9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.Key(c.id), c.key) << identifier_name(c.id);
        EXPECT_EQ(b.Name(c.id), c.name) << identifier_name(c.id);
    }
}

TEST(Multiband1More, DetectionAndBehaviourRowsFollowTypeAndBandCount) {
    REQUIRE_MAIN_PAGE();
    struct Case {
        int32_t type;
        bool pages, feedback2, release_distance;
    };
    // Type 3 hides the squared feedback and the relative release distance
    // while the other rows of the shown bands stay.
    const Case cases[] = {{1, false, false, false}, {2, true, true, true}, {3, true, false, false}};
    for (const Case& c : cases) {
        Mb1Built b(c.type, 4);
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(b.Shown(ID_SUBLEVEL_MULTIBAND4_SOUND), c.pages);
        EXPECT_EQ(b.Shown(ID_SUBLEVEL_MULTIBAND4_BEHAVIOR), c.pages);
        // All nine bands have widgets whatever the band count; the count only decides which are
        // visible. Adding i to the band 0 identifier reaches the other bands, which requires the
        // nine identifiers of a row to be consecutive.
        for (int32_t i = 0; i < 9; ++i) {
            const bool band = i < 4;
            // Two conditions must hold together. For type 3 and i = 2 the band is in use, yet this
            // row stays hidden because of the type; for type 2 and i = 4 the type allows it but
            // the band is beyond the count of four.
            EXPECT_EQ(b.Shown(PARAM_Multiband4_feedback_pow2_band0 + i), c.feedback2 && band);
            EXPECT_EQ(b.Shown(PARAM_Multiband3_max_release_speedup_band0 + i), c.release_distance && band);
            // These rows have no condition of their own: they follow the page's visibility and the
            // band count, so they are shown alike for types 2 and 3.
            for (int32_t base : {PARAM_Multiband3_rms_size_band0, PARAM_Multiband4_itu1770_bass_band0,
                                 PARAM_Multiband4_lookahead_band0, PARAM_Multiband4_window_band0,
                                 PARAM_Multiband4_channel_linking_band0,
                                 PARAM_Multiband4_keep_sum_of_channels_constant_band0,
                                 PARAM_Multiband4_lowpass_filter_start_band0})
                EXPECT_EQ(b.Shown(base + i), c.pages && band) << identifier_name(base + i);
        }
    }
}

// Checks the words that replace a number at the end of a range. They sit at different ends: window
// reads "off" at 0, channel linking reads "none" at 32, and the channel sum has a word at both 0
// and 1.
TEST(Multiband1More, EndTextsOfTheBehaviourRows) {
    struct Case {
        float sum, window, linking;
        const char* sum_text;
        const char* window_text;
        const char* linking_text;
    };
    const Case cases[] = {{1.0f, 0.0f, 32.0f, "max", "off", "none"}, {0.0f, 6.0f, 10.0f, "off", "6.0 dB", "10.0 dB"}};
    for (const Case& c : cases) {
        // A static can be read by the lambda below without a capture. It must be filled before the
        // pages are built, since the lambda runs during construction.
        static Case current;
        current = c;
        Mb1Built b(2, 4, [](DspSettings& s, ProcessingFields& p) {
            record_parts::multiband_3(s).gain[0]->keep_sum_of_channels_constant = current.sum;
            record_parts::multiband_3(s).band[0]->level.window = current.window;
            record_parts::multiband_3(s).gain[0]->channel_linking = current.linking;
        });
        EXPECT_STREQ(b.W(PARAM_Multiband4_keep_sum_of_channels_constant_band0)->GetValueText(0, 5), c.sum_text);
        EXPECT_STREQ(b.W(PARAM_Multiband4_window_band0)->GetValueText(0, 5), c.window_text);
        EXPECT_STREQ(b.W(PARAM_Multiband4_channel_linking_band0)->GetValueText(0, 5), c.linking_text);
    }
}

TEST(Multiband1More, FixupShowsAutoFixSwitchesWithDeprecatedSettings) {
    REQUIRE_MAIN_PAGE();
    // Every band keeps its shape auto fix on.
    for (bool deprecated : {false, true}) {
        Mb1Built b(2, 3, deprecated);
        SCOPED_TRACE(deprecated ? "deprecated shown" : "deprecated hidden");
        for (int32_t i = 0; i < 9; ++i) {
            // The auto fix rows need deprecated settings to be shown as well as a band in use, so
            // with three bands and the flag set, rows 0 to 2 appear and rows 3 to 8 do not.
            EXPECT_EQ(b.Shown(PARAM_Multiband4_attackResistance_AutoFix_band0 + i), deprecated && i < 3);
            EXPECT_EQ(b.Shown(PARAM_Multiband4_releaseResistance_AutoFix_band0 + i), deprecated && i < 3);
            // Peak mode of the new type on the shown bands; the two RMS rows never.
            EXPECT_EQ(b.Shown(PARAM_Multiband4_peak_mode_band0 + i), i < 3);
            EXPECT_FALSE(b.Shown(PARAM_Multiband4_covfefe_band0 + i));
            EXPECT_FALSE(b.Shown(PARAM_Multiband4_rms_allow_fast_s_db_band0 + i));
        }
    }
    // Type 3 keeps the auto fix hidden even then, and hides peak mode.
    Mb1Built adaptive(3, 3, true);
    // Band 0 is within the count of three and deprecated settings are shown, so only the type can
    // be hiding these rows. The two buttons that open further rows have to go with them.
    EXPECT_FALSE(adaptive.Shown(PARAM_Multiband4_attackResistance_AutoFix_band0));
    EXPECT_FALSE(adaptive.Shown(PARAM_Multiband4_peak_mode_band0));
    EXPECT_FALSE(adaptive.Shown(ID_OPEN_MULTIBAND4_MORE_DETECTION_PEAK));
    EXPECT_FALSE(adaptive.Shown(ID_OPEN_MULTIBAND4_MORE_DEPRECATED));
}

// Band 0 set up so that a sudden drop can speed its release up.
void sudden_drop_ready(DspSettings& s, ProcessingFields& p) {
    // Only band 0 is changed, and every other band keeps its defaults. The values are picked so
    // that the derived factor comes out at 1.5, clearly apart from the neutral 1.
    record_parts::multiband_3(s).gain[0]->releaseSpeedThreshold = 10.0f;
    record_parts::multiband_3(s).gain[0]->dynamicattackrelease_dynamic_speed_change = 2.0f;
    record_parts::multiband_3(s).gain[0]->dynamicattackrelease_dynamic_speed_change_rel_slow = 1.0f;
    record_parts::multiband_3(s).gain[0]->own_adaptive_gate_speed = 1;
    // The relative speed-up is kept in the processing fields, not in the settings record, which is
    // why the callback takes both arguments.
    p.mb1b.sdp_speedup[0] = 0.5f;
}

TEST(Multiband1More, SuddenDropRowsAndTheirDerivedFactor) {
    REQUIRE_MAIN_PAGE();
    struct Case {
        int32_t type;
        bool ready;
        bool thresholds;  // thresholds and meters of the shown bands
        bool speedup;     // relative speed-up of the shown bands
    };
    // An "unlimited" release speed cannot use sudden drop protection; type 3
    // shows the thresholds and meters anyway, not the relative speed-up.
    const Case cases[] = {{2, false, false, false}, {2, true, true, true}, {3, false, true, false}, {1, true, false, false}};
    for (const Case& c : cases) {
        Mb1Built b = c.ready ? Mb1Built(c.type, 2, sudden_drop_ready) : Mb1Built(c.type, 2);
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.ready ? " ready" : ""));
        for (int32_t i = 0; i < 9; ++i) {
            // The protection row itself does not depend on readiness: it is there for types 2 and
            // 3 on each band in use, while the rows below it come and go.
            EXPECT_EQ(b.Shown(PARAM_Multiband4_sudden_drop_protection_band0 + i), c.type != 1 && i < 2);
            // The ready settings touch band 0 alone, yet the row of band 1 is expected too.
            // Visibility is thus not decided band by band: once the condition is met, the rows of
            // both bands in use open together.
            EXPECT_EQ(b.Shown(PARAM_Multiband4_sdp_threshold_band0 + i), c.thresholds && i < 2);
            EXPECT_EQ(b.Shown(PARAM_Multiband4_sdp_threshold_end_band0 + i), c.thresholds && i < 2);
            EXPECT_EQ(b.Shown(ID_Multiband4_OUT_SDP_band0 + i), c.thresholds && i < 2);
            EXPECT_EQ(b.Shown(PARAM_Multiband4_sdp_speedup_band0 + i), c.speedup && i < 2);
        }
    }
    // 1 + (2 - 1) x 1 x 0.5; bands without slow-down keep 1.
    Mb1Built b(2, 2, sudden_drop_ready);
    // The factor is read from the processing fields, so building the pages has to write the
    // derived value back and not merely display it.
    EXPECT_FLOAT_EQ(b.fields.mb1b.sdp_speedup_factor[0], 1.5f);
    EXPECT_FLOAT_EQ(b.fields.mb1b.sdp_speedup_factor[1], 1.0f);
}

// One band is the edge case: there is no neighbour to slope towards or couple with, so only the
// band's own frequency and its coupling to itself remain.
TEST(Multiband1More, BandsPageWithOneBand) {
    REQUIRE_MAIN_PAGE();
    Mb1Built one(2, 1);
    EXPECT_FALSE(one.Shown(ID_MULTIBAND3_GRAPH));
    // The loop stops at eight because the ninth band has no right slope row at all.
    for (int32_t i = 0; i < 8; ++i) EXPECT_FALSE(one.Shown(PARAM_Multiband3_steepness_right_band0 + i));
    EXPECT_TRUE(one.Shown(PARAM_Multiband3_BandCouplingMatrix_1_1));
    for (int32_t id : {PARAM_Multiband3_BandCouplingMatrix_1_2, PARAM_Multiband3_BandCouplingMatrix_2_1,
                       PARAM_Multiband3_BandCouplingMatrix_9_9, PARAM_Multiband3_BandCouplingMatrix_1_9})
        EXPECT_FALSE(one.Shown(id)) << identifier_name(id);
    EXPECT_TRUE(one.Shown(PARAM_Multiband3_Freq_band0));
    EXPECT_FALSE(one.Shown(PARAM_Multiband3_Freq_band1));

    Mb1Built four(2, 4);
    EXPECT_TRUE(four.Shown(ID_MULTIBAND3_GRAPH));
    EXPECT_TRUE(four.Shown(PARAM_Multiband3_steepness_right_band2));   // band 3 -> 4
    EXPECT_FALSE(four.Shown(PARAM_Multiband3_steepness_right_band3));  // band 4, the last
    EXPECT_TRUE(four.Shown(PARAM_Multiband3_steepness_left_band3));    // band 4
    // A matrix cell needs both its row and its column within the band count. With four bands 4_4
    // passes, 4_5 fails on the column and 5_1 fails on the row.
    EXPECT_TRUE(four.Shown(PARAM_Multiband3_BandCouplingMatrix_4_4));
    EXPECT_FALSE(four.Shown(PARAM_Multiband3_BandCouplingMatrix_4_5));
    EXPECT_FALSE(four.Shown(PARAM_Multiband3_BandCouplingMatrix_5_1));
}

TEST(Multiband1More, BandTextsAndSlopeLabels) {
    Mb1Built b(2, 9, [](DspSettings& s, ProcessingFields&) {
        // The fraction shows that the label carries whole hertz: 80.4 must read "80 Hz". Array
        // index 0 is band 1 and index 8 is band 9.
        record_parts::multiband_3(s).compressor.Freq_band[0] = 80.4f;
        record_parts::multiband_3(s).compressor.Freq_band[8] = 18000.0f;
    });
    EXPECT_STREQ(b.W(ID_Multiband3_Label_band0)->GetLabel(), "80 Hz");
    EXPECT_STREQ(b.W(ID_Multiband3_Label_band8)->GetLabel(), "18000 Hz");
    // The start text leaves no change marks behind.
    EXPECT_FALSE(b.W(ID_Multiband3_Label_band0)->TakeChanged(kPassView));
    // The label names the neighbour and not the band itself. Suffix band1 is the second band, so
    // its left slope comes from 1, and suffix band0 is the first band, so its right slope leads to
    // 2.
    EXPECT_STREQ(b.W(PARAM_Multiband3_steepness_left_band1)->GetLabel(), "Slope from 1");
    EXPECT_STREQ(b.W(PARAM_Multiband3_steepness_left_band8)->GetLabel(), "Slope from 8");
    EXPECT_STREQ(b.W(PARAM_Multiband3_steepness_right_band0)->GetLabel(), "Slope to 2");
    EXPECT_STREQ(b.W(PARAM_Multiband3_steepness_right_band7)->GetLabel(), "Slope to 9");
    // Band 1 has no left slope, band 9 no right slope: the rows follow each band's text.
    EXPECT_EQ(b.Pos(PARAM_Multiband3_wavessquaredvalue_band0), b.Pos(PARAM_Multiband3_steepness_right_band0) + 1);
    EXPECT_EQ(b.Pos(PARAM_Multiband3_steepness_right_band0), b.Pos(ID_Multiband3_Label_band0) + 1);
    EXPECT_EQ(b.Pos(PARAM_Multiband3_steepness_left_band8), b.Pos(ID_Multiband3_Label_band8) + 1);
    EXPECT_EQ(b.Pos(PARAM_Multiband3_wavessquaredvalue_band8), b.Pos(PARAM_Multiband3_steepness_left_band8) + 1);
}

// Shows that building the pages writes to the settings as well as reading them: the changed flag
// is reset, while the matrix values reach the widgets as they were stored.
TEST(Multiband1More, CouplingPageClearsTheFlagByteAndStartsFromTheMatrix) {
    Mb1Built b(2, 9, [](DspSettings& s, ProcessingFields&) {
        record_parts::multiband_3(s).compressor.couplingChanged = 1;
        // Record indexes count from 0 and widget identifiers from 1, so [2][6] belongs to cell 3_7
        // and couplingAuto[4] to switch 5.
        record_parts::multiband_3(s).compressor.couplingMatrix[2][6] = 0.25f;
        record_parts::multiband_3(s).compressor.couplingAuto[4] = 0;
    });
    EXPECT_EQ(record_parts::multiband_3(*b.settings).compressor.couplingChanged, 0);
    EXPECT_FLOAT_EQ(b.F(PARAM_Multiband3_BandCouplingMatrix_3_7)->value, 0.25f);
    // Coupling has a direction. The value set for band 3 to band 7 must not turn up in the
    // mirrored cell, which would happen if row and column were swapped.
    EXPECT_FLOAT_EQ(b.F(PARAM_Multiband3_BandCouplingMatrix_7_3)->value, 0.0f);
    EXPECT_EQ(b.W(PARAM_Multiband3_BandCouplingMatrix_Auto_5)->GetValueAsFloat(), 0.0f);
    // The neighbouring switch keeps its default, which is on. An index that was off by one would
    // clear this switch instead of number 5.
    EXPECT_NE(b.W(PARAM_Multiband3_BandCouplingMatrix_Auto_4)->GetValueAsFloat(), 0.0f);
}

TEST(Multiband1More, SpectralBalanceSwitchesStandBeforeBandsOneAndTwo) {
    REQUIRE_MAIN_PAGE();
    Mb1Built b(2, 1);
    // The on switch stands directly before the first band's threshold and the smooth start switch
    // directly before the second's, so each is laid out, and here also hidden, with the band it
    // precedes.
    EXPECT_EQ(b.Pos(PARAM_Multiband4_compress2_spectral_balance_threshold_0),
              b.Pos(PARAM_Multiband4_compress2_spectral_balance_on) + 1);
    EXPECT_EQ(b.Pos(PARAM_Multiband4_compress2_spectral_balance_threshold_1),
              b.Pos(PARAM_Multiband4_compress2_spectral_balance_smoothstart) + 1);
    EXPECT_TRUE(b.Shown(PARAM_Multiband4_compress2_spectral_balance_on));
    EXPECT_FALSE(b.Shown(PARAM_Multiband4_compress2_spectral_balance_smoothstart));  // needs two bands
    EXPECT_TRUE(b.Shown(PARAM_Multiband4_compress2_spectral_balance_power_0));
    EXPECT_FALSE(b.Shown(PARAM_Multiband4_compress2_spectral_balance_power_1));
    // Nine bands rule out the band count as a cause, so whatever is hidden here is hidden by type
    // 1.
    Mb1Built old(1, 9);
    EXPECT_FALSE(old.Shown(ID_SUBLEVEL_MULTIBAND4_SPECTRALBALANCE));
    EXPECT_FALSE(old.Shown(PARAM_Multiband4_compress2_spectral_balance_on));
    EXPECT_TRUE(old.Shown(ID_SUBLEVEL_MULTIBAND3_BANDCOUPLING));  // no visibility call
}

TEST(Multiband1More, DetectionTypeTextsAndOldTypeRows) {
    REQUIRE_MAIN_PAGE();
    struct Case {
        int32_t type;
        const char* list;
        bool detection_feedback;  // detection type and feedback rows
        bool old_rows;            // old-type rows and pages
    };
    // Type 2 is the mixed case: it has the newer option list and still shows the detection type
    // and feedback rows, but not the old pages. Type 3 shares that list although its detection
    // rows are hidden.
    const Case cases[] = {{1, "opt_pages_sb1_detection1", true, true},
                          {2, "opt_pages_sb1_detection2", true, false},
                          {3, "opt_pages_sb1_detection2", false, false}};
    for (const Case& c : cases) {
        Mb1Built b(c.type, 5);
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(b.Shown(ID_SUBLEVEL_MULTIBAND3_DETECTION), c.old_rows);
        EXPECT_EQ(b.Shown(ID_SUBLEVEL_MULTIBAND3_TRADITIONAL), c.old_rows);
        EXPECT_EQ(b.Shown(ID_OPEN_MULTIBAND4_MORE_DETECTION_COMPATIBILITY), c.old_rows);
        for (int32_t i = 0; i < 9; ++i) {
            // The cast is needed to reach the option list. The assertion ends the test if the row
            // is no EnumWidget, since the next lines use the pointer.
            auto* det = dynamic_cast<EnumWidget*>(b.W(PARAM_Multiband3_DetectionType_band0 + i));
            ASSERT_NE(det, nullptr);
            EXPECT_EQ(det->GetOptionList(), find_page_option_list(c.list));
            EXPECT_EQ(det->visible, c.detection_feedback && i < 5);
            EXPECT_EQ(b.Shown(PARAM_Multiband3_feedback_band0 + i), c.detection_feedback && i < 5);
            // Channel separation depends on the band count alone and stays visible for all three
            // types.
            EXPECT_EQ(b.Shown(PARAM_Multiband3_channel_separation_band0 + i), i < 5);
            for (int32_t base : {PARAM_Multiband3_lookahead_band0, PARAM_Multiband3_limiter_attack_distortion_band0,
                                 PARAM_Multiband3_RMS_block_size_band0, PARAM_Multiband3_PEAK_bass_pow_band0})
                EXPECT_EQ(b.Shown(base + i), c.old_rows && i < 5) << identifier_name(base + i);
        }
    }
}

// The old compressor numbers its bands in two ways. Keys and labels use the slot number from 1 to
// 10, while names use the slot minus 2, so slot 1 is "Band -1", slot 2 is "Band 0" and slot 10 is
// "Band 8".
TEST(MultibandOld, BandNumbersInKeysNamesAndLabels) {
    Mb1Built b(2, 4);
    const int32_t freq[] = {PARAM_Multiband_Freq1, PARAM_Multiband_Freq3, PARAM_Multiband_Freq10};
    const char* keys[] = {"MbFrqB01", "MbFrqB03", "MbFrqB10"};
    const char* names[] = {"Center frequency - Band -1", "Center frequency - Band 1", "Center frequency - Band 8"};
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(b.Key(freq[k]), keys[k]);
        EXPECT_EQ(b.Name(freq[k]), names[k]);
    }
    EXPECT_EQ(b.Key(PARAM_MultibandAtt7), "MbUp_B07");
    EXPECT_EQ(b.Name(PARAM_MultibandAtt7), "Attack speed - Band 5");
    EXPECT_EQ(b.Name(PARAM_MultibandClip2), "Relative clip position - Band 0");
    EXPECT_STREQ(b.W(ID_MultibandLegacy_Label_band1)->GetLabel(), "Band 1");
    EXPECT_STREQ(b.W(ID_MultibandLegacy_Label_band10)->GetLabel(), "Band 10");
    // Band by band: label, frequency, equalizer, soft limit, upspeed, downspeed, clip, meter.
    EXPECT_EQ(b.Pos(PARAM_MultibandAtt3), b.Pos(ID_MultibandLegacy_Label_band3) + 4);
    EXPECT_EQ(b.Pos(ID_MultibandLegacy_Label_band4), b.Pos(ID_Multiband_OutBar_Band3) + 1);
    // Band record slots 1 to 10.
    EXPECT_FLOAT_EQ(b.F(PARAM_Multiband_Freq1)->value, record_parts::multiband_limiter(*b.settings).frequency[1]);
    EXPECT_FLOAT_EQ(b.F(PARAM_MultibandVol10)->value, record_parts::multiband_limiter(*b.settings).ceiling[10]);
}

// Two independent flags are checked. Visibility depends only on whether the newer compressor is
// off, and the hide request only on whether deprecated settings are hidden, so the four cases
// cover every combination.
TEST(MultibandOld, OfferedOnlyWhileMultibandOneIsOff) {
    struct Case {
        uint8_t mb1_on;
        bool deprecated;
        bool shown, hide_request;
    };
    const Case cases[] = {{1, false, false, true}, {1, true, false, false}, {0, false, true, true}, {0, true, true, false}};
    for (const Case& c : cases) {
        static uint8_t on;
        on = c.mb1_on;
        Mb1Built b(2, 4, [](DspSettings& s, ProcessingFields&) { record_parts::multiband_3(s).compressor.on = on; }, c.deprecated);
        if (!b.model->GetWidget(PARAM_multiband3_on)) GTEST_SKIP() << "the Multiband Compressor 1 main page is not built";
        SCOPED_TRACE(std::to_string(c.mb1_on) + (c.deprecated ? " deprecated shown" : ""));
        for (int32_t id : {ID_SUBLEVEL_MULTIBAND, PARAM_MultibandEnabled}) {
            // The two flags are read straight from the widget, because a single shown or hidden
            // answer could not tell which of them was responsible.
            EXPECT_EQ(b.W(id)->visible, c.shown) << identifier_name(id);
            EXPECT_EQ(b.W(id)->hide_request, c.hide_request) << identifier_name(id);
        }
        // The bands sub-page carries neither flag itself; both belong to its parent page and the
        // enable switch.
        EXPECT_TRUE(b.W(ID_SUBLEVEL_MULTIBAND_BANDS)->visible);
        EXPECT_FALSE(b.W(ID_SUBLEVEL_MULTIBAND_BANDS)->hide_request);
    }
}

TEST(MultibandOld, SwitchesDecideTheirDependentRows) {
    struct Case {
        float final_limit;
        uint8_t eq, clip, steep;
    };
    // The limit of 0.99 tests the edge: anything below 1.0 brings up the final limiter rows. In
    // the last case only the equalizer is on, so a row tied to the wrong switch would be noticed.
    const Case cases[] = {{1.0f, 0, 0, 0}, {0.99f, 1, 1, 1}, {0.0f, 1, 0, 0}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b(2, 4, [](DspSettings& s, ProcessingFields&) {
            record_parts::multiband_limiter(s).final_limit_value = current.final_limit;
            record_parts::multiband_limiter(s).equalizer_on = current.eq;
            record_parts::multiband_limiter(s).clipping_on = current.clip;
            record_parts::multiband_limiter(s).steepness_on = current.steep;
        });
        SCOPED_TRACE(std::to_string(c.final_limit));
        EXPECT_EQ(b.Shown(PARAM_MultibandFinalLimiterDecaySpeed), c.final_limit < 1.0f);
        EXPECT_EQ(b.Shown(PARAM_MultibandFinalLimiterClipValue), c.final_limit < 1.0f);
        EXPECT_EQ(b.Shown(PARAM_MultibandEqualizerBeforeMultiband), c.eq != 0);
        EXPECT_EQ(b.Shown(PARAM_Multiband_Steepness), c.steep != 0);
        // The first and last band stand for all ten.
        for (int32_t id : {PARAM_MultibandEqualize1, PARAM_MultibandEqualize10}) EXPECT_EQ(b.Shown(id), c.eq != 0);
        for (int32_t id : {PARAM_MultibandClip1, PARAM_MultibandClip10}) EXPECT_EQ(b.Shown(id), c.clip != 0);
        EXPECT_TRUE(b.W(PARAM_MultibandDiff)->hide_when_disabled);
    }
}

TEST(MultibandOld, SpeedLinkCopiesTheLastChangedBand) {
    // The identifiers are listed one by one, so the loops do not rely on consecutive numbers.
    // Index k here is band k + 1.
    const int32_t up[] = {PARAM_MultibandAtt1, PARAM_MultibandAtt2, PARAM_MultibandAtt3, PARAM_MultibandAtt4,
                          PARAM_MultibandAtt5, PARAM_MultibandAtt6, PARAM_MultibandAtt7, PARAM_MultibandAtt8,
                          PARAM_MultibandAtt9, PARAM_MultibandAtt10};
    struct Case {
        uint8_t link;
        bool link_changed;
        bool copied;
    };
    // Linking on copies the change. If the link switch itself was changed in the same pass nothing
    // is copied, so turning it on does not overwrite bands at once. With linking off the bands
    // stay separate.
    const Case cases[] = {{1, false, true}, {1, true, false}, {0, false, false}};
    for (const Case& c : cases) {
        static uint8_t link;
        link = c.link;
        Mb1Built b(2, 4, [](DspSettings& s, ProcessingFields& p) {
            p.mb1b.old_link_attack_speeds = link;
            // Ten different values, 0.001 to 0.010, make any unwanted copy visible. The record is
            // filled from slot 1.
            for (int32_t k = 1; k <= 10; ++k) record_parts::multiband_limiter(s).upspeed[k] = 0.001f * k;
        });
        SCOPED_TRACE(std::to_string(c.link) + (c.link_changed ? " link changed" : ""));
        // Built without change marks: the step at the end of the page changed nothing.
        for (int32_t k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(b.F(up[k])->value, 0.001f * (k + 1));
        // Bands 3 and 7 are both changed before the link step runs. When copying is due, band 7's
        // 0.7 has to reach all ten bands, including band 3 with its own new value.
        b.F(up[2])->SetValue(0.3f);
        b.F(up[6])->SetValue(0.7f);
        // The mark is set by hand, leaving the switch's value alone, so only the mark separates
        // this case from the first one.
        if (c.link_changed) b.W(PARAM_MultibandLinkAttackSpeeds)->changed[kPassView] = true;
        link_old_multiband_speeds(*b.model);
        for (int32_t k = 0; k < 10; ++k) {
            // What each band holds if nothing is copied: 0.3 for band 3, 0.7 for band 7 and the
            // starting value elsewhere, for example 0.001 for band 1.
            const float before = k == 2 ? 0.3f : k == 6 ? 0.7f : 0.001f * (k + 1);
            EXPECT_FLOAT_EQ(b.F(up[k])->value, c.copied ? 0.7f : before) << k;
        }
        // With the link on, the step must use up the marks even when it copies nothing, or the
        // same change would be acted on in the next pass. Band 3's mark is only tested in the case
        // without a copy, as the copy writes to that band again.
        if (c.link) {
            // Every flag was taken, the link switch's too.
            EXPECT_FALSE(b.F(up[2])->changed[kPassView] && !c.copied);
            EXPECT_FALSE(b.W(PARAM_MultibandLinkAttackSpeeds)->changed[kPassView]);
        }
        // The downspeeds are untouched.
        EXPECT_FLOAT_EQ(b.F(PARAM_MultibandDec1)->value, record_parts::multiband_limiter(*b.settings).downspeed[1]);
    }
}

}  // namespace
