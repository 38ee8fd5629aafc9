// Page checks of the Multiband Compressor 1 pages: the main page, the speeds,
// levels, behaviour and burst pages, the attack and release pages, the dynamic
// page and the gate, levels and limit pages. Starting visibility by type and
// band count, the display factors computed at creation, the gate pairs, the
// flags collected for the fix-up step, and one creation-order dump per group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace multiband1_pages_test {

namespace {

using Adjust = void (*)(DspSettings&, ProcessingFields&);

// Returns a reference into the record, so the assignments an adjust function makes land in the
// settings the pages are built from, not in a copy.
MultibandSettings& mb1_of(DspSettings& s) { return record_parts::multiband_3(s).compressor; }
// The index counts from 0, so band 9 is index 8, and it isn't checked here. Speeds, output level
// and the slowdown gate of a band lie in this part. Its freeze gate, auto-fix switches and limiter
// lie in gain[i], which is why the gate tests write to two places for one band.
LevelControlSettings& band_of(DspSettings& s, int32_t i) { return record_parts::multiband_3(s).band[i]->level; }

// Each test builds one of these and queries it straight after construction. The adjust function is
// a plain function pointer, so a lambda passed here can't capture anything; case values have to
// reach it through statics or g_start, filled in before the object is constructed.
struct Mb1Built : kvtest::BuiltPages {
    explicit Mb1Built(Adjust adjust = nullptr, bool show_deprecated = false) : BuiltPages(adjust, show_deprecated) {}
    // q of the pages: the quick aggressiveness (at least 0.01), 1 without that widget.
    double Quick() const {
        // The tests divide by this value, so the lower bound keeps 1 / q at 100 or less: a slider
        // at 0.005 counts as 0.01. The null check covers a build without the widget, where the
        // factors are expected unscaled.
        const FloatWidget* quick = F(PARAM_QUICK_Aggressiveness);
        return quick ? std::max(0.01, static_cast<double>(quick->value)) : 1.0;
    }
};

// Start values chosen per test case (the adjust functions are plain function pointers).
struct Start {
    // These defaults fill whatever a designated initialiser leaves out: Start{.type = 1} still has
    // 4 bands, and Start{.bands = 9} is still type 2.
    int32_t type = 2;
    int32_t bands = 4;
};
// Keeps its value from one test to the next, so a test that uses apply_start assigns a fresh Start
// first. Otherwise it would build its pages with the type and band count of whichever test ran
// before it.
Start g_start;
// Touches only these two fields; the rest of the record stays as the rig supplies it. It can also
// be called from inside another adjust function that sets more, as the band count test does.
void apply_start(DspSettings& s, ProcessingFields&) {
    mb1_of(s).Type12 = g_start.type;
    mb1_of(s).Bands = g_start.bands;
}

// Builds the pages once per type and compares each row's starting visibility with a truth table. A
// row that depends on the type in a new way needs its own column, or an expectation derived from
// the existing ones.
TEST(Multiband1Main, CompressorTypeDecidesStartingVisibility) {
    struct Case {
        int32_t type;
        bool not_old;    // compatibility and wideband gate headings, gate rows
        bool old;        // master release hold
        bool analog;     // the two legacy switches
        bool adaptive;   // dB links and band independence; percentage links otherwise
    };
    // Each row sets exactly one of old, analog and adaptive, for types 1, 2 and 3 in that order,
    // and not_old is the opposite of old. Type 2 and type 3 therefore share the not_old rows but
    // differ in the rest.
    const Case cases[] = {{1, false, true, false, false}, {2, true, false, true, false}, {3, true, false, false, true}};
    for (const Case& c : cases) {
        // Must come before the constructor, which is where apply_start reads it.
        g_start = Start{.type = c.type};
        Mb1Built b(apply_start);
        SCOPED_TRACE("type " + std::to_string(c.type));
        for (int32_t id : {ID_OPEN_Multiband4_SPEEDUP, ID_OPEN_MULTIBAND4_WIDEBAND_GATE,
                           PARAM_Multiband4_gate_threshold_hard, PARAM_Multiband4_gate})
            EXPECT_EQ(b.Shown(id), c.not_old) << identifier_name(id);
        EXPECT_EQ(b.Shown(PARAM_Multiband3_ReleaseHoldMultiplier), c.old);
        EXPECT_EQ(b.Shown(PARAM_Multiband4_allow_SPEEDUP), c.analog);
        EXPECT_EQ(b.Shown(PARAM_Multiband4_symmetric_release_threshold_autopow2), c.analog);
        for (int32_t id : {PARAM_Multiband4A_dBlink_soft, PARAM_Multiband4A_dBlink_1_0, PARAM_Multiband4A_dBlink_Nm2_N,
                           PARAM_Multiband4_ADAPTIVE_allow_bands_to_move_independently})
            EXPECT_EQ(b.Shown(id), c.adaptive) << identifier_name(id);
        for (int32_t id : {PARAM_Multiband3_link_method, PARAM_Multiband3_link_1_0, PARAM_Multiband3_link_Nm1_N})
            EXPECT_EQ(b.Shown(id), !c.adaptive) << identifier_name(id);
        // The old type's band pages and the new types' pages exclude each other.
        for (int32_t id : {ID_SUBLEVEL_MULTIBAND3_SPEEDS, ID_SUBLEVEL_MULTIBAND3_LEVELS, ID_SUBLEVEL_MULTIBAND3_BEHAVIOR,
                           ID_SUBLEVEL_MULTIBAND3_BURST})
            EXPECT_EQ(b.Shown(id), c.old) << identifier_name(id);
        for (int32_t id : {ID_SUBLEVEL_MULTIBAND4_ATTACK, ID_SUBLEVEL_MULTIBAND4_RELEASE, ID_SUBLEVEL_MULTIBAND4_DYNAMIC,
                           ID_SUBLEVEL_MULTIBAND4_GATE, ID_SUBLEVEL_MULTIBAND4_LEVELS, ID_SUBLEVEL_MULTIBAND4_LIMIT})
            EXPECT_EQ(b.Shown(id), c.not_old) << identifier_name(id);
        // These two headings exclude each other as well, but the split runs between type 2 and
        // type 3: types 1 and 2 show the feedback heading, type 3 shows the matrix heading.
        EXPECT_EQ(b.Shown(ID_OPEN_MULTIBAND4_MORE_DETECTION_FEEDBACK), !c.adaptive);
        EXPECT_EQ(b.Shown(ID_OPEN_MULTIBAND4_MATRIX), c.adaptive);
    }
}

// Relies on the ids of a band row being consecutive, so that base id + k is band k + 1. With n = 4
// the rows for k = 0 to 3 start shown, while those for k = 4 to 8 exist but start hidden.
TEST(Multiband1Main, BandCountShowsMetersAndMonitorsOfTheFirstBands) {
    for (int32_t n : {1, 4, 9}) {
        g_start = Start{.bands = n};
        Mb1Built b([](DspSettings& s, ProcessingFields& p) {
            apply_start(s, p);
            // Band 3 is monitored in every case, also with n = 1, where its switch is hidden. The
            // switch must start on all the same, so the value is taken from the record without
            // regard to the band count.
            mb1_of(s).monitor_band[2] = 1;
        });
        SCOPED_TRACE("n " + std::to_string(n));
        for (int32_t k = 0; k < 9; ++k) {
            Widget* meter = b.W(ID_Multiband3_OutBar_band0 + k);
            Widget* monitor = b.W(PARAM_Multiband3_monitor_band0 + k);
            // ASSERT rather than EXPECT: the lines below dereference both pointers, so the test
            // has to end here if a widget is missing.
            ASSERT_NE(meter, nullptr);
            ASSERT_NE(monitor, nullptr);
            EXPECT_EQ(meter->visible, k < n);
            EXPECT_EQ(monitor->visible, k < n);
            // Pairs: meter, then its monitor switch, band by band.
            EXPECT_EQ(b.model->index_by_id[monitor->id], b.model->index_by_id[meter->id] + 1);
            char key[24];
            // The key counts bands from 1 and pads to two digits: k = 0 gives MbMon01 and k = 8
            // gives MbMon09.
            std::snprintf(key, sizeof key, "MbMon%02d", k + 1);
            EXPECT_STREQ(monitor->GetKey(), key);
            EXPECT_FALSE(monitor->IsSaved());
            EXPECT_EQ(monitor->GetValueAsFloat() != 0.0f, k == 2);
            // Every band row of the sub-pages exists; only the bands in use start shown.
            EXPECT_EQ(b.Shown(PARAM_Multiband4_attackSpeedThreshold_band0 + k), k < n);
            EXPECT_EQ(b.Shown(PARAM_Multiband4_gate_threshold_hard_band0 + k), k < n);
        }
        // An id exists for a tenth band, but the pages create nine, so the lookup is expected to
        // yield null for it.
        EXPECT_EQ(b.W(ID_Multiband3_OutBar_band9), nullptr);
        EXPECT_EQ(b.W(PARAM_Multiband3_monitor_band9), nullptr);
    }
}

TEST(Multiband1Main, GateSlowdownStartsAtLeastAtTheFreezeLevel) {
    struct Case {
        float freeze, slowdown, expected;
        bool speed_shown;  // type 2
    };
    // The slider starts at the larger of the two values: 500 is raised to 1000, while 4000 stays.
    // With both at 0 it starts at 0.3 rather than 0, and the speed row is hidden even though the
    // type is 2.
    const Case cases[] = {{1000.0f, 500.0f, 1000.0f, true}, {1000.0f, 1000.0f, 1000.0f, true},
                          {1000.0f, 4000.0f, 4000.0f, true}, {0.0f, 0.0f, 0.3f, false}};
    for (const Case& c : cases) {
        // A lambda without captures can read a static but not the loop variable. Declaration and
        // assignment are separate because the initialiser of a static runs only once; written as
        // one statement, every later pass would build its pages with the first case. The other
        // tests repeat this pattern.
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields&) {
            mb1_of(s).Type12 = 2;
            mb1_of(s).gate_threshold_hard = current.freeze;
            mb1_of(s).gate = current.slowdown;
        });
        SCOPED_TRACE(std::to_string(c.freeze) + " / " + std::to_string(c.slowdown));
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband4_gate)->value, c.expected);
        EXPECT_EQ(b.Shown(PARAM_Multiband4_gate_speed), c.speed_shown);
    }
    // The old type never shows the gate speed.
    Mb1Built old([](DspSettings& s, ProcessingFields&) {
        // The freeze level is the same as in the cases above that do show the speed row, so the
        // type alone makes the difference here.
        mb1_of(s).Type12 = 1;
        mb1_of(s).gate_threshold_hard = 1000.0f;
    });
    EXPECT_FALSE(old.Shown(PARAM_Multiband4_gate_speed));
}

TEST(Multiband1Main, LinkedLimitsAndFlatResponseDecideDependentRows) {
    // The type and the flat response of 0.5 are the same in both builds. Coupling, the
    // wavessquared switch and the preemphasis flip together, so the pair checks that the dependent
    // rows follow them, not the flat response value.
    Mb1Built off([](DspSettings& s, ProcessingFields& p) {
        mb1_of(s).Type12 = 2;
        mb1_of(s).band_coupling = 0.0f;
        mb1_of(s).wavessquared = 1;
        mb1_of(s).flat_frequency_response = 0.5f;
        p.mb1.preemphasis = 0.0f;
    });
    for (int32_t id : {PARAM_Multiband3_band_coupling_only_pull_down, PARAM_Multiband3_loosen_lowest,
                       PARAM_Multiband3_loosen_highest, PARAM_Multiband3_Preemphasis_upto,
                       PARAM_Multiband3_flat_frequency_response_new,
                       PARAM_Multiband4__compatibility_skip_flat_frequency, PARAM_Multiband3_flat_frequency_response})
        EXPECT_FALSE(off.Shown(id)) << identifier_name(id);
    Mb1Built on([](DspSettings& s, ProcessingFields& p) {
        mb1_of(s).Type12 = 2;
        mb1_of(s).band_coupling = 0.5f;
        mb1_of(s).wavessquared = 0;
        mb1_of(s).flat_frequency_response = 0.5f;
        p.mb1.preemphasis = 50.0f;
    });
    // The same ids as in the first build, except for the old flat response, whose visibility is
    // checked only there.
    for (int32_t id : {PARAM_Multiband3_band_coupling_only_pull_down, PARAM_Multiband3_loosen_lowest,
                       PARAM_Multiband3_loosen_highest, PARAM_Multiband3_Preemphasis_upto,
                       PARAM_Multiband3_flat_frequency_response_new,
                       PARAM_Multiband4__compatibility_skip_flat_frequency})
        EXPECT_TRUE(on.Shown(id)) << identifier_name(id);
    // The old flat response starts at 0 whatever the record holds and is never saved.
    EXPECT_EQ(on.F(PARAM_Multiband3_flat_frequency_response)->value, 0.0f);
    EXPECT_FALSE(on.W(PARAM_Multiband3_flat_frequency_response)->IsSaved());
}

TEST(Multiband1Main, MasterDisplayFactors) {
    struct Case {
        float hotter;
        double k;  // release factor of "Hotter"
    };
    // The factor is 1 / hotter, capped at 100 for values below 0.01: 2 gives 0.5, and 0.005 gives
    // 100 instead of 200.
    const Case cases[] = {{1.0f, 1.0}, {2.0f, 0.5}, {0.005f, 100.0}};
    for (const Case& c : cases) {
        static float hotter;
        hotter = c.hotter;
        Mb1Built b([](DspSettings& s, ProcessingFields&) { mb1_of(s).TotalMultiplier = hotter; });
        SCOPED_TRACE("hotter " + std::to_string(c.hotter));
        const FloatWidget* quick_density = b.F(PARAM_QUICK_Density);
        const double d = quick_density ? quick_density->value : 1.0;
        const double q = b.Quick();
        EXPECT_NEAR(b.F(PARAM_Multiband3_DensityDrive)->extra_factor, d, 1e-6);
        // "Hotter" has no part in the attack factor; only the release and the release hold are
        // multiplied by k.
        EXPECT_NEAR(b.F(PARAM_Multiband3_AttackMultiplier)->extra_factor, 1.0 / q, 1e-6);
        // The tolerance grows with k. In the capped case the expected value is 100 / q, and the
        // allowed difference is 0.01.
        EXPECT_NEAR(b.F(PARAM_Multiband3_ReleaseMultiplier)->extra_factor, c.k / q, 1e-4 * c.k);
        EXPECT_NEAR(b.F(PARAM_Multiband3_ReleaseHoldMultiplier)->extra_factor, c.k / q, 1e-4 * c.k);
    }
}

TEST(Multiband1Main, SectionAndDeprecatedRows) {
    Mb1Built b;
    // The ids come from several pages and include last-band rows, because the section is attached
    // to each widget separately and a single row could end up in the wrong one. The comparison is
    // by text, not by pointer.
    for (int32_t id : {PARAM_multiband3_on, PARAM_Multiband3_Drive, PARAM_Multiband3_ratio_band0,
                       PARAM_Multiband4_attackSpeedThreshold_band8, PARAM_Multiband4A_ADAPTIVE_matrix_threshold_band8,
                       PARAM_Multiband4_clip_soft_band8})
        EXPECT_STREQ(b.W(id)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor 3") << identifier_name(id);
    // Deprecated rows are still created and can be looked up; hide_request only marks them as not
    // to be displayed.
    for (int32_t id : {PARAM_Multiband4_allow_SPEEDUP, PARAM_MULTIBAND3_compensate_for_band_distance,
                       PARAM_Multiband3_band_coupling, PARAM_Multiband4__compatibility_skip_flat_frequency})
        EXPECT_TRUE(b.W(id)->hide_request) << identifier_name(id);
    EXPECT_FALSE(b.W(PARAM_Multiband3_Drive)->hide_request);
    EXPECT_FALSE(b.W(PARAM_MULTIBAND3_HIDEMEDIAN)->IsSaved());
    EXPECT_FALSE(b.W(PARAM_Multiband3_protect_weird_shapes)->IsSaved());
    // Both builds use the unadjusted record and differ only in show_deprecated, so the changed
    // hide_request must come from that argument.
    Mb1Built shown(nullptr, true);
    EXPECT_FALSE(shown.W(PARAM_Multiband4_allow_SPEEDUP)->hide_request);
}

// ---- Speeds, levels, behaviour and burst pages -------------------------------

TEST(Multiband1Speeds, AttackReleaseAndHoldFactors) {
    struct Case {
        float attack, release, hold, hotter;
    };
    // The second case drives A and R below their floor of 0.001; H has none.
    const Case cases[] = {{1.0f, 1.0f, 1.0f, 1.0f}, {0.001f, 0.001f, 0.001f, 10.0f}, {2.0f, 0.5f, 3.0f, 0.005f}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields&) {
            mb1_of(s).Type12 = 1;
            mb1_of(s).AttackMultiplier = current.attack;
            mb1_of(s).ReleaseMultiplier = current.release;
            mb1_of(s).ReleaseHoldMultiplier = current.hold;
            mb1_of(s).TotalMultiplier = current.hotter;
        });
        SCOPED_TRACE("attack " + std::to_string(c.attack));
        const double q = b.Quick();
        // The same capped reciprocal as for the master sliders: hotter = 10 gives 0.1, and 0.005
        // gives 100.
        const double k = c.hotter < 0.01f ? 100.0 : 1.0 / c.hotter;
        // Traced with q = 1: the third case gives 2 * 0.25 = 0.5 for attack, 0.4 * 100 * 0.5 = 20
        // for release and 100 * 3 = 300 for hold. The second gives 0.00025 and 0.00004, both
        // lifted to 0.001, while hold stays at 0.0001.
        const double a = std::max(c.attack * 0.25 / q, 0.001);
        const double r = std::max(0.4 * k * c.release / q, 0.001);
        const double h = k * c.hold / q;
        // The first and the last band must carry the same factors, whether or not the last one is
        // in use. The tolerance becomes relative above 1, since a float near 300 can't be held to
        // the precision of one near 1.
        for (int32_t band : {0, 8}) {
            EXPECT_NEAR(b.F(PARAM_Multiband3_downspeed_band0 + band)->extra_factor, a, 1e-6 * std::max(1.0, a));
            EXPECT_NEAR(b.F(PARAM_Multiband3_upspeed_band0 + band)->extra_factor, r, 1e-5 * std::max(1.0, r));
            EXPECT_NEAR(b.F(PARAM_Multiband3_brake_band0 + band)->extra_factor, h, 1e-5 * std::max(1.0, h));
        }
    }
}

TEST(Multiband1Speeds, BandRowsByTypeAndBandCount) {
    g_start = Start{.type = 1, .bands = 1};
    Mb1Built old(apply_start);
    // n = 1: band 1 only; type 1 hides the progressive rows, shows the type-1 rows.
    EXPECT_TRUE(old.Shown(PARAM_Multiband3_ratio_band0));
    EXPECT_FALSE(old.Shown(PARAM_Multiband3_ratio_band0 + 1));
    EXPECT_FALSE(old.Shown(PARAM_Multiband3_ratio_progressive_band0));
    // The band number sits in the middle of this id's name, yet the ids still run on by band, so
    // adding 8 below reaches band 9.
    EXPECT_FALSE(old.Shown(PARAM_Multiband3_ratio_band0_max));
    EXPECT_TRUE(old.Shown(PARAM_Multiband3_brake_band0));
    EXPECT_TRUE(old.Shown(PARAM_Multiband3_attack_gamma_band0));
    EXPECT_TRUE(old.Shown(PARAM_Multiband3_fast_attack_ratio_band0));
    EXPECT_FALSE(old.Shown(PARAM_Multiband3_fast_attack_ratio_band0 + 1));
    // The limiter levels always start hidden.
    EXPECT_FALSE(old.Shown(PARAM_Multiband3_clip_band0));
    EXPECT_STREQ(old.W(PARAM_Multiband3_clip_band0)->GetValueText(0, 5), "off");
    // Changing g_start now doesn't affect the first build, whose adjust function has already run.
    // Nine bands let the checks on index 8 tell the type rule apart from the band count rule.
    g_start = Start{.type = 2, .bands = 9};
    Mb1Built analog(apply_start);
    EXPECT_TRUE(analog.Shown(PARAM_Multiband3_ratio_progressive_band0 + 8));
    EXPECT_TRUE(analog.Shown(PARAM_Multiband3_ratio_band0_max + 8));
    EXPECT_FALSE(analog.Shown(PARAM_Multiband3_brake_band0));
    EXPECT_FALSE(analog.Shown(PARAM_Multiband3_clip_release_band0));
    EXPECT_FALSE(analog.Shown(PARAM_Multiband3_ratio_progressive_UPDATED_band0));
    // Keys carry the band number with a leading zero; names with "%%" print one percent sign.
    EXPECT_STREQ(analog.W(PARAM_Multiband3_downspeed_band0 + 8)->GetKey(), "Mb3Dwn09");
}

TEST(Multiband1Speeds, OutputFactorAndCompatibilitySwitches) {
    // Only index 3 is changed, so index 2 serves as the control that has to stay at 1. The factor
    // of 0.7 must not alter the slider's own value, which remains the 1.5 of the record.
    Mb1Built b([](DspSettings& s, ProcessingFields& p) {
        p.mb1.band[3].output_display_factor = 0.7f;
        // Set to a value that would be noticed: the factor is still expected to be 0.7, not 1.4,
        // so this ratio must not enter the output factor here.
        p.mb1.band[3].adaptive_matrix_ratio = 2.0f;
        band_of(s, 3).amplification_out = 1.5f;
    });
    EXPECT_NEAR(b.F(PARAM_Multiband3_amplification_out_band0 + 3)->extra_factor, 0.7, 1e-6);
    EXPECT_NEAR(b.F(PARAM_Multiband3_amplification_out_band0 + 3)->value, 1.5, 1e-6);
    EXPECT_NEAR(b.F(PARAM_Multiband3_amplification_out_band0 + 2)->extra_factor, 1.0, 1e-6);
    for (int32_t k = 0; k < 9; ++k) {
        Widget* w = b.W(PARAM_Multiband3_attack_compatibility_mode_band0 + k);
        EXPECT_EQ(w->GetValueAsFloat(), 0.0f);
        EXPECT_FALSE(w->IsSaved());
        // With translation off, the label can be compared as literal text. All nine switches are
        // checked, including those of bands that are not in use.
        EXPECT_FALSE(w->translate);
        EXPECT_STREQ(w->english_label, "7.31 Attack compatibility");
    }
}

// ---- Attack and release pages ------------------------------------------------

TEST(Multiband1AttackRelease, MaxSpeedFactorsUseFlooredBandTimes) {
    struct Case {
        float attack_ms, release_ms;
        double t_attack, t_release;
    };
    // A band time is floored before the division, at 0.003 for attack and 0.0018 for release,
    // which keeps very short times from blowing up the factor. Unfloored, 10 gives 750 / 10 = 75 /
    // a and 200 gives 504 / 200 = 2.52 / r; floored, the results are 250000 / a and 280000 / r.
    const Case cases[] = {{10.0f, 200.0f, 10.0, 200.0}, {0.001f, 0.001f, 0.003, 0.0018}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields&) {
            mb1_of(s).Type12 = 2;
            band_of(s, 1).downspeed = current.attack_ms;
            band_of(s, 1).upspeed = current.release_ms;
        });
        SCOPED_TRACE("attack " + std::to_string(c.attack_ms));
        // Taken from the built fields instead of being derived again, so the check covers how the
        // page uses these factors, not how they are obtained.
        const double a = b.fields.mb1.attack_factor, r = b.fields.mb1.release_factor;
        const double fa = 750.0 / (c.t_attack * a), fr = 504.0 / (c.t_release * r);
        EXPECT_NEAR(b.F(PARAM_Multiband4_attackSpeedThreshold_band0 + 1)->extra_factor, fa, 1e-5 * fa);
        EXPECT_NEAR(b.F(PARAM_Multiband4_releaseSpeedThreshold_band0 + 1)->extra_factor, fr, 1e-5 * fr);
    }
}

TEST(Multiband1AttackRelease, ShapeCompensationOnlyWhileAutoFixIsOn) {
    Mb1Built b([](DspSettings& s, ProcessingFields& p) {
        // Each band gets factors other than 1, so an expected 1.0 can only come from a switch that
        // is off. Bands 1 and 2 have their switches set crosswise, which shows that attack and
        // release are decided separately, and per band.
        for (Mb1BandFields& band : p.mb1.band) {
            band.attack_shape_factor = 1.7f;
            band.release_shape_factor = 0.6f;
        }
        record_parts::multiband_3(s).gain[0]->attackResistance_AutoFix = 1;
        record_parts::multiband_3(s).gain[0]->releaseResistance_AutoFix = 0;
        record_parts::multiband_3(s).gain[1]->attackResistance_AutoFix = 0;
        record_parts::multiband_3(s).gain[1]->releaseResistance_AutoFix = 1;
    });
    EXPECT_NEAR(b.F(PARAM_Multiband4_attackResistance_band0)->extra_factor, 1.7, 1e-6);
    EXPECT_NEAR(b.F(PARAM_Multiband4_releaseResistance_band0)->extra_factor, 1.0, 1e-6);
    EXPECT_NEAR(b.F(PARAM_Multiband4_attackResistance_band0 + 1)->extra_factor, 1.0, 1e-6);
    EXPECT_NEAR(b.F(PARAM_Multiband4_releaseResistance_band0 + 1)->extra_factor, 0.6, 1e-6);
}

// The four flags of the attack and release pages: only shown bands of the new
// types count, and a speed at "unlimited" is not limited.
TEST(Multiband1AttackRelease, FixupFlags) {
    struct Case {
        const char* what;
        // The band counts from 0 while bands is a count, so band 4 of 4 is the fifth band and lies
        // outside the ones in use.
        int32_t type, bands, band;  // the band whose values are set
        float attack_speed, release_speed;
        uint8_t attack_fix, release_fix;
        bool attack_limited, release_limited, attack_fix_off, release_fix_off;
    };
    // Speeds of 49 and 50 count as unlimited, 10 and 20 as limited. The last row mixes the two
    // sides: the attack raises both of its flags, while the release, unlimited and with auto-fix
    // on, raises neither.
    const Case cases[] = {
        {"unlimited, fixed", 2, 4, 1, 50.0f, 49.0f, 1, 1, false, false, false, false},
        {"limited, not fixed", 2, 4, 1, 10.0f, 20.0f, 0, 0, true, true, true, true},
        {"band above n", 2, 4, 4, 10.0f, 20.0f, 0, 0, false, false, false, false},
        {"old type", 1, 4, 1, 10.0f, 20.0f, 0, 0, false, false, false, false},
        {"adaptive", 3, 9, 8, 10.0f, 50.0f, 0, 1, true, false, true, false},
    };
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields& p) {
            mb1_of(s).Type12 = current.type;
            mb1_of(s).Bands = current.bands;
            BandGainSettings& band = *record_parts::multiband_3(s).gain[current.band];
            band.attackSpeedThreshold = current.attack_speed;
            band.releaseSpeedThreshold = current.release_speed;
            band.attackResistance_AutoFix = current.attack_fix;
            band.releaseResistance_AutoFix = current.release_fix;
        });
        SCOPED_TRACE(c.what);
        const Mb1FixupFlags& f = b.fields.mb1.fixup;
        EXPECT_EQ(f.attack_limited, c.attack_limited);
        EXPECT_EQ(f.release_limited, c.release_limited);
        EXPECT_EQ(f.attack_autofix_off, c.attack_fix_off);
        EXPECT_EQ(f.release_autofix_off, c.release_fix_off);
    }
}

// ---- Dynamic page --------------------------------------------------------------

TEST(Multiband1Dynamic, RowsByTypeAndFlags) {
    struct Case {
        int32_t type;
        bool dynamic_heading, adaptive_rows, limit_row, adjustment_used, limiter_rows_used;
    };
    // Type 1 shows none of these rows. The dynamic heading belongs to type 2 and the adaptive rows
    // to type 3, while the limiter row is common to both.
    const Case cases[] = {{1, false, false, false, false, false},
                          {2, true, false, true, true, true},
                          {3, false, true, true, false, true}};
    for (const Case& c : cases) {
        static int32_t type;
        type = c.type;
        Mb1Built b([](DspSettings& s, ProcessingFields& p) {
            mb1_of(s).Type12 = type;
            // Makes index 1 the last band in use and index 2 the first one beyond it, which is the
            // band the limiter check below expects to be hidden for all three types.
            mb1_of(s).Bands = 2;
            record_parts::multiband_3(s).gain[1]->dynamicattackrelease_dynamic_speed_change = 2.0f;  // not "off"
        });
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(b.Shown(ID_SUBLEVEL_MULTIBAND4_DYNAMIC), c.type != 1);
        EXPECT_EQ(b.Shown(ID_MULTIBAND4_DYNAMIC), c.dynamic_heading);
        EXPECT_EQ(b.Shown(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + 1), c.dynamic_heading);
        EXPECT_EQ(b.Shown(PARAM_Multiband4A_ADAPTIVE_peak_band0 + 1), c.adaptive_rows);
        EXPECT_EQ(b.Shown(PARAM_Multiband4A_ADAPTIVE_matrix_threshold_band0 + 1), c.adaptive_rows);
        EXPECT_EQ(b.Shown(ID_Multiband4A_ADAPTIVE_OUT_zizidu_band0 + 1), c.adaptive_rows);
        EXPECT_EQ(b.Shown(PARAM_Multiband4A_ADAPTIVE_limiter_band0 + 1), c.limit_row);
        EXPECT_FALSE(b.Shown(PARAM_Multiband4A_ADAPTIVE_limiter_band0 + 2));
        // The speed change is away from "off" in all three cases, yet only type 2 raises the flag:
        // a setting whose row is hidden doesn't count as used.
        EXPECT_EQ(b.fields.mb1.fixup.dynamic_adjustment_used, c.adjustment_used);
        EXPECT_EQ(b.fields.mb1.fixup.limiter_rows_used, c.limiter_rows_used);
    }
}

TEST(Multiband1Dynamic, SoftGateRaisedToHardGate) {
    struct Case {
        float hard, soft, expected;
    };
    // The soft gate starts at the larger of the two: 0.25 is raised to the hard gate's 0.5, equal
    // values stay, and 0.75 above a hard gate of 0.25 is kept.
    const Case cases[] = {{0.5f, 0.25f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.25f, 0.75f, 0.75f}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields& p) {
            // Band 9 lies beyond any band count and is raised all the same.
            record_parts::multiband_3(s).gain[8]->ADAPTIVE_green_line_hard_gate = current.hard;
            record_parts::multiband_3(s).gain[8]->ADAPTIVE_green_line_soft_gate = current.soft;
        });
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband4A_ADAPTIVE_green_line_soft_gate_band0 + 8)->value, c.expected);
    }
}

TEST(Multiband1Dynamic, MatrixMixFlagNeedsAValueAwayFromOffAndDefault) {
    // At creation every slider stands at its default (its start value), so only
    // a default moved elsewhere (as a later build of the pages would see after a
    // category reset change) could raise the flag; a start at "off" never does.
    for (float start : {0.125f, 0.5f}) {
        static float mix;
        mix = start;
        Mb1Built b([](DspSettings& s, ProcessingFields&) {
            mb1_of(s).Type12 = 3;
            s.multiband_3.gain[0]->side_detector_mix = mix;
        });
        EXPECT_FALSE(b.fields.mb1.fixup.matrix_mix_used) << start;
    }
}

TEST(Multiband1Dynamic, OverrideSlidersAreLinkedToTheBandSpeeds) {
    Mb1Built b([](DspSettings& s, ProcessingFields&) { mb1_of(s).Type12 = 2; });
    for (int32_t id : {PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_fast_band0 + 5,
                       PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + 5}) {
        FloatWidget* f = b.F(id);
        ASSERT_NE(f, nullptr);
        // The text has to follow the value set after creation, not the start value. Zero reads as
        // "none" on these sliders, whereas the limiter level checked earlier reads "off".
        f->SetValue(0.0f);
        EXPECT_STREQ(f->GetValueText(0, 5), "none") << identifier_name(id);
    }
}

// ---- Gate, levels and limit pages ----------------------------------------------

TEST(Multiband1Gate, BandGateSlowdownRaisedToFreezeForEveryBand) {
    // The per-band form of the master gate rule: max(500, 1000) = 1000, max(4000, 1000) = 4000 and
    // max(0, 2000) = 2000. The raising ignores the band count, while the flag checked at the end
    // looks only at bands in use, here the first two.
    Mb1Built b([](DspSettings& s, ProcessingFields& p) {
        mb1_of(s).Type12 = 2;
        mb1_of(s).Bands = 2;
        band_of(s, 0).gate = 500.0f;
        record_parts::multiband_3(s).gain[0]->gate_threshold_hard = 1000.0f;  // raised
        band_of(s, 1).gate = 4000.0f;
        record_parts::multiband_3(s).gain[1]->gate_threshold_hard = 1000.0f;  // kept
        band_of(s, 7).gate = 0.0f;
        record_parts::multiband_3(s).gain[7]->gate_threshold_hard = 2000.0f;  // band above n: raised too
    });
    EXPECT_FLOAT_EQ(b.F(PARAM_Multiband3_gate_band0)->value, 1000.0f);
    EXPECT_FLOAT_EQ(b.F(PARAM_Multiband3_gate_band0 + 1)->value, 4000.0f);
    EXPECT_FLOAT_EQ(b.F(PARAM_Multiband3_gate_band0 + 7)->value, 2000.0f);
    EXPECT_TRUE(b.fields.mb1.fixup.gate_used);
}

TEST(Multiband1Gate, GateFlagNeedsAShownBandInUse) {
    struct Case {
        const char* what;
        int32_t type, band;
        float freeze, slowdown;
        bool used;
    };
    // Either of the two gates is enough to raise the flag, as the slowdown alone does in the
    // second case. The last two cases have both gates on, but in a band beyond the three in use or
    // with the type that hides the gate page.
    const Case cases[] = {{"both off", 2, 0, 0.0f, 0.0f, false},
                          {"slowdown only", 2, 0, 0.0f, 3000.0f, true},
                          {"band above n", 2, 5, 3000.0f, 3000.0f, false},
                          {"old type", 1, 0, 3000.0f, 3000.0f, false}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields& p) {
            mb1_of(s).Type12 = current.type;
            mb1_of(s).Bands = 3;
            // Clears both gates in all nine bands, so that only the band under test can raise the
            // flag. The case values must be written after this loop, which would otherwise wipe
            // them.
            for (int32_t k = 0; k < 9; ++k) {
                band_of(s, k).gate = 0.0f;
                record_parts::multiband_3(s).gain[k]->gate_threshold_hard = 0.0f;
            }
            band_of(s, current.band).gate = current.slowdown;
            record_parts::multiband_3(s).gain[current.band]->gate_threshold_hard = current.freeze;
        });
        EXPECT_EQ(b.fields.mb1.fixup.gate_used, c.used) << c.what;
    }
}

TEST(Multiband1Gate, StopThresholdRangeAndFactorByType) {
    struct Case {
        int32_t type;
        float factor, maximum;
    };
    // Types 1 and 2 share the full range at factor 1. For type 3 the factor changes and the
    // maximum drops to a quarter, 524288 / 4 = 131072, so both have to be chosen from the type
    // when the slider is created.
    const Case cases[] = {{1, 1.0f, 524288.0f}, {2, 1.0f, 524288.0f}, {3, 0.2512f, 131072.0f}};
    for (const Case& c : cases) {
        static int32_t type;
        type = c.type;
        Mb1Built b([](DspSettings& s, ProcessingFields&) { mb1_of(s).Type12 = type; });
        FloatWidget* f = b.F(PARAM_Multiband3_threshold_stop_band0 + 4);
        EXPECT_FLOAT_EQ(f->extra_factor, c.factor) << c.type;
        EXPECT_FLOAT_EQ(f->maximum, c.maximum) << c.type;
    }
}

TEST(Multiband1Gate, DensityFactorAndLimitFlag) {
    struct Case {
        const char* what;
        int32_t type;
        int32_t limiter;  // of band 2 (the other bands: 3)
        bool used;
    };
    const Case cases[] = {{"traditional everywhere", 2, 3, false},
                          {"other limiter", 2, 0, true},
                          {"old type", 1, 0, false}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb1Built b([](DspSettings& s, ProcessingFields& p) {
            mb1_of(s).Type12 = current.type;
            mb1_of(s).Bands = 3;
            // The array holds pointers, so looping over them by value still writes to the record.
            // Setting 3 everywhere first leaves index 2 as the only band in use that can raise the
            // flag; the two single assignments have to follow the loop.
            for (BandGainSettings* band : record_parts::multiband_3(s).gain) band->legacy_limiter = 3;
            record_parts::multiband_3(s).gain[2]->legacy_limiter = current.limiter;
            record_parts::multiband_3(s).gain[4]->legacy_limiter = 0;  // above n: never counts
            p.mb1.band[2].density_display_factor = 1.25f;
        });
        SCOPED_TRACE(c.what);
        EXPECT_EQ(b.fields.mb1.fixup.limit_used, c.used);
        // Expected in all three cases, so the factor is set for the old type too, although its
        // levels page isn't shown.
        EXPECT_NEAR(b.F(PARAM_Multiband4_DensityDrive_band0 + 2)->extra_factor, 1.25, 1e-6);
        // This key ends in the plain band number, without the leading zero that keys such as
        // Mb3Dwn09 have.
        EXPECT_STREQ(b.W(PARAM_Multiband4_clip_instead_band0 + 2)->GetKey(), "M4CLP3");
    }
}

// ---- Creation-order dumps --------------------------------------------------------

struct GroupDump {
    // Serves only as the label in failure messages.
    const char* group;
    int32_t first_id;
    // The distance in creation order from this group's first widget to that of the next, with rows
    // that start hidden included.
    int32_t count;
};

TEST(Multiband1Pages, GroupsFollowEachOther) {
    // The order of the entries matters, since each one is compared with its successor. Adding or
    // removing a row on a page means changing that group's count here.
    const GroupDump groups[] = {{"multiband1_main", ID_SUBLEVEL_MULTIBAND3, 90},
                                {"multiband1_speeds", ID_SUBLEVEL_MULTIBAND3_SPEEDS, 262},
                                {"multiband1_attack_release", ID_SUBLEVEL_MULTIBAND4_ATTACK, 130},
                                {"multiband1_dynamic", ID_SUBLEVEL_MULTIBAND4_DYNAMIC, 336},
                                {"multiband1_gate", ID_SUBLEVEL_MULTIBAND4_GATE, 126}};
    Mb1Built b;
    for (size_t g = 0; g < std::size(groups); ++g) {
        const GroupDump& d = groups[g];
        SCOPED_TRACE(d.group);
        const int32_t first = b.model->index_by_id[d.first_id];
        // Ends the test at a negative index, before it is used as the base for the next group's
        // position.
        ASSERT_GE(first, 0);
        // The groups follow each other without a gap.
        if (g + 1 < std::size(groups)) {
            // Each group is measured from its own actual start, not from a running total. One
            // extra row on the speeds page therefore fails only the speeds entry, and the groups
            // after it still match.
            EXPECT_EQ(b.model->index_by_id[groups[g + 1].first_id], first + d.count);
        }
    }
}

}  // namespace

}  // namespace multiband1_pages_test
