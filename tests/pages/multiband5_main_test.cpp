// The Multiband Compressor 2 main page: starting visibility by compressor type
// and band count, the gate pair, the display factors and the speed factors
// handed to the sub-pages, and the page's creation-order dump.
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
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

namespace {

using Adjust = void (*)(DspSettings&, ProcessingFields&);

// Builds the pages for one set of starting values. Adjust is a plain function pointer, so the
// lambdas passed in cannot capture; the tests hand values to them through static locals instead.
struct Mb5Built : kvtest::BuiltPages {
    explicit Mb5Built(Adjust adjust = nullptr, bool show_deprecated = false) : BuiltPages(adjust, show_deprecated) {}
    MultibandSettings& mb5() const { return record_parts::multiband_5(*settings).compressor; }
};

// Returns a reference, so an assignment made through it inside an adjust lambda changes the
// settings record itself, not a copy.
MultibandSettings& mb5_of(DspSettings& s) { return record_parts::multiband_5(s).compressor; }

TEST(Multiband5Main, CompressorTypeDecidesStartingVisibility) {
    struct Case {
        int32_t type;
        bool parallel;  // with both compressors on
        bool analog;    // links, legacy switches, "Feedback" heading
        bool adaptive;  // dB links, independence, "Matrix mode" heading
    };
    // Types 3 and 7 both show the adaptive rows, but of those two only 7 also offers parallel
    // mode. Type 2 combines parallel mode with the analog rows.
    const Case cases[] = {{2, true, true, false}, {3, false, false, true}, {7, true, false, true}};
    for (const Case& c : cases) {
        // A static local can be named in a lambda without capturing it. It is assigned separately
        // on the next line because a static initializer would run only on the first pass and keep
        // the first case's type.
        static int32_t type;
        type = c.type;
        Mb5Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).Type12 = type;
            mb5_of(s).on = 1;
            // Both compressors are switched on, so the type is what decides the parallel rows in
            // this test.
            record_parts::multiband_3(s).compressor.on = 1;
        });
        SCOPED_TRACE("type " + std::to_string(c.type));
        // Parallel mode needs Multiband Compressor 1 on; without its page it counts as off.
        const bool mb1_page = b.W(PARAM_multiband3_on) != nullptr;
        EXPECT_EQ(b.W(PARAM_Multiband5A_parallel_with_mb1)->visible, c.parallel && mb1_page);
        EXPECT_EQ(b.W(PARAM_Multiband5A_parallel_mix)->visible, c.parallel && mb1_page);
        for (int32_t id : {PARAM_Multiband5_link_method, PARAM_Multiband5_link_1_0, PARAM_Multiband5_link_Nm1_N,
                           PARAM_Multiband5_allow_SPEEDUP, ID_OPEN_MULTIBAND5_MORE_DETECTION_FEEDBACK})
            EXPECT_EQ(b.W(id)->visible, c.analog) << identifier_name(id);
        // The mirror image of the group above: in each case exactly one of analog and adaptive is
        // true, so one group shows while the other is hidden.
        for (int32_t id : {PARAM_Multiband5A_dBlink_soft, PARAM_Multiband5A_dBlink_1_0, PARAM_Multiband5A_dBlink_Nm2_N,
                           PARAM_Multiband5_ADAPTIVE_allow_bands_to_move_independently, ID_OPEN_MULTIBAND5_MATRIX})
            EXPECT_EQ(b.W(id)->visible, c.adaptive) << identifier_name(id);
    }
}

TEST(Multiband5Main, ParallelModeNeedsBothCompressorsOn) {
    Mb5Built b([](DspSettings& s, ProcessingFields&) {
        // Type 7 offers parallel mode when both compressors are on, as the test above expects, so
        // here the rows are hidden because this compressor is off.
        mb5_of(s).Type12 = 7;
        mb5_of(s).on = 0;
        record_parts::multiband_3(s).compressor.on = 1;
    });
    EXPECT_FALSE(b.W(PARAM_Multiband5A_parallel_with_mb1)->visible);
    EXPECT_FALSE(b.W(PARAM_Multiband5A_parallel_mix)->visible);
}

TEST(Multiband5Main, BandCountShowsMetersAndMonitorsOfTheFirstBands) {
    // One band, a middle count and the full nine, so both ends of the k < n comparison are
    // covered.
    for (int32_t n : {1, 4, 9}) {
        static int32_t bands;
        bands = n;
        Mb5Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).Bands = bands;
            // Band 3's monitor is switched on for each band count. With one band its row is hidden
            // yet must still read as on, so hiding a row does not reset its value.
            mb5_of(s).monitor_band[2] = 1;
        });
        SCOPED_TRACE("n " + std::to_string(n));
        for (int32_t k = 0; k < 9; ++k) {
            Widget* meter = b.W(ID_Multiband5_OutBar_band0 + k);
            Widget* monitor = b.W(PARAM_Multiband5_monitor_band0 + k);
            // The checks below dereference both widgets, so a missing one has to end the test here
            // and not merely be recorded.
            ASSERT_NE(meter, nullptr);
            ASSERT_NE(monitor, nullptr);
            EXPECT_EQ(meter->visible, k < n);
            EXPECT_EQ(monitor->visible, k < n);
            // Pairs: meter, then its monitor switch, band by band.
            EXPECT_EQ(b.model->index_by_id[monitor->id], b.model->index_by_id[meter->id] + 1);
            // Keys count bands from 1 while k counts from 0: k = 2 gives "Mb5Mon3".
            EXPECT_EQ(std::string(monitor->GetKey()), "Mb5Mon" + std::to_string(k + 1));
            EXPECT_FALSE(monitor->IsSaved());
            EXPECT_EQ(monitor->GetValueAsFloat() != 0.0f, k == 2);
        }
        // Identifiers also count from 0, so band9 would be a tenth band, and no widget exists for
        // it.
        EXPECT_EQ(b.W(ID_Multiband5_OutBar_band9), nullptr);
        EXPECT_EQ(b.W(PARAM_Multiband5_monitor_band9), nullptr);
    }
}

TEST(Multiband5Main, GateSlowdownStartsAtLeastAtTheFreezeLevel) {
    struct Case {
        float freeze, slowdown, expected;
    };
    // A slowdown of 500 below a freeze of 1000 is raised to 1000, an equal pair stays as it is,
    // and 4000 is already above and is kept. With both at 0 the value comes out as 0.3, the "off"
    // end, and the gate speed row is hidden.
    const Case cases[] = {{1000.0f, 500.0f, 1000.0f}, {1000.0f, 1000.0f, 1000.0f}, {1000.0f, 4000.0f, 4000.0f},
                          {0.0f, 0.0f, 0.3f}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb5Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).gate_threshold_hard = current.freeze;
            mb5_of(s).gate = current.slowdown;
        });
        SCOPED_TRACE(std::to_string(c.freeze) + " / " + std::to_string(c.slowdown));
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_gate)->value, c.expected);
        // The gate speed is shown while either level is above its "off" end.
        EXPECT_EQ(b.W(PARAM_Multiband5_gate_speed)->visible, c.expected > 0.3f);
    }
}

TEST(Multiband5Main, LinkedLimitsDecideDependentRows) {
    Mb5Built off([](DspSettings& s, ProcessingFields& p) {
        // The coupling lives in the settings and the preemphasis in the processing fields, which
        // is why the adjust function takes both.
        mb5_of(s).band_coupling = 0.0f;
        p.mb5.preemphasis = 0.0f;
    });
    EXPECT_FALSE(off.W(PARAM_Multiband5_loosen_lowest)->visible);
    EXPECT_FALSE(off.W(PARAM_Multiband5_loosen_highest)->visible);
    EXPECT_FALSE(off.W(PARAM_Multiband5_Preemphasis_upto)->visible);
    EXPECT_STREQ(off.W(PARAM_Multiband5_band_coupling)->GetValueText(0, 5), "off");
    Mb5Built on([](DspSettings& s, ProcessingFields& p) {
        mb5_of(s).band_coupling = 0.5f;
        p.mb5.preemphasis = 50.0f;
    });
    EXPECT_TRUE(on.W(PARAM_Multiband5_loosen_lowest)->visible);
    EXPECT_TRUE(on.W(PARAM_Multiband5_loosen_highest)->visible);
    EXPECT_TRUE(on.W(PARAM_Multiband5_Preemphasis_upto)->visible);
}

TEST(Multiband5Main, DisplayFactorsAndSubPageSpeedFactors) {
    struct Case {
        float hotter, attack, release;
        // The inverse of hotter, with hotter held to at least 0.01: 2 gives 0.5, while 0.005 gives
        // 100 and not 200.
        double k;  // release factor of "Hotter"
    };
    const Case cases[] = {{1.0f, 1.0f, 1.0f, 1.0}, {2.0f, 0.5f, 3.0f, 0.5}, {0.005f, 1.0f, 2.0f, 100.0},
                          {1.0f, 0.001f, 0.001f, 1.0}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Mb5Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).TotalMultiplier = current.hotter;
            mb5_of(s).AttackMultiplier = current.attack;
            mb5_of(s).ReleaseMultiplier = current.release;
        });
        SCOPED_TRACE("hotter " + std::to_string(c.hotter));
        // Without the quick adjustments the missing factors count as 1.
        const FloatWidget* quick_density = b.F(PARAM_QUICK_Density);
        const FloatWidget* quick_aggr = b.F(PARAM_QUICK_Aggressiveness);
        const double d = quick_density ? quick_density->value : 1.0;
        // The floor of 0.01 keeps the divisions by q finite when the quick setting is at or near
        // 0.
        const double q = quick_aggr ? std::max(0.01, static_cast<double>(quick_aggr->value)) : 1.0;
        EXPECT_NEAR(b.F(PARAM_Multiband5_DensityDrive)->extra_factor, d, 1e-6);
        EXPECT_NEAR(b.F(PARAM_Multiband5_AttackMultiplier)->extra_factor, 1.0 / q, 1e-6);
        // The tolerance grows with k, since a float near 100 cannot be held to the same absolute
        // error as one near 1.
        EXPECT_NEAR(b.F(PARAM_Multiband5_ReleaseMultiplier)->extra_factor, c.k / q, 1e-4 * c.k);
        // With q = 1 the second case gives a = 0.5 * 0.25 = 0.125 and r = 0.5 * 3 * 0.4 = 0.6. The
        // last case would give 0.00025 and 0.0004, so both end at the 0.001 floor.
        const double a = std::max(c.attack * 0.25 / q, 0.001);
        const double r = std::max(c.k * c.release * 0.4 / q, 0.001);
        EXPECT_NEAR(b.fields.mb5.attack_factor, a, 1e-6 * std::max(1.0, a));
        EXPECT_NEAR(b.fields.mb5.release_factor, r, 1e-5 * std::max(1.0, r));
    }
}

TEST(Multiband5Main, SectionDefaultsAndDeprecatedRows) {
    Mb5Built b;
    EXPECT_STREQ(b.W(PARAM_Multiband5_Drive)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor 5");
    EXPECT_STREQ(b.W(PARAM_multiband5_on)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor 5");
    // Deprecated rows are still created and only ask to be hidden, so looking them up works either
    // way. The second build below, with deprecated settings shown, clears that request.
    EXPECT_TRUE(b.W(PARAM_Multiband5_allow_SPEEDUP)->hide_request);
    EXPECT_TRUE(b.W(PARAM_MULTIBAND5_compensate_for_band_distance)->hide_request);
    EXPECT_FALSE(b.W(PARAM_Multiband5_Drive)->hide_request);
    EXPECT_FALSE(b.W(PARAM_multiband5_combine_with_previous_filter)->visible);
    EXPECT_FALSE(b.W(PARAM_Multiband5_flat_frequency_response)->IsSaved());
    EXPECT_FALSE(b.W(PARAM_MULTIBAND5_HIDEMEDIAN)->IsSaved());
    Mb5Built shown(nullptr, true);
    EXPECT_FALSE(shown.W(PARAM_Multiband5_allow_SPEEDUP)->hide_request);
    // The page directly follows whatever came before it and ends with its last heading.
    const int32_t first = b.model->index_by_id[ID_SUBLEVEL_MULTIBAND5];
    // The distance counts each widget created between the two headings, so adding or removing a
    // row on this page changes 118 and also moves the sub-pages, the first of which is expected at
    // offset 119.
    EXPECT_EQ(b.model->index_by_id[ID_MULTIBAND5_limiter], first + 118);
}

}  // namespace
