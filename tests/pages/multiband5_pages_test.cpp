// The Multiband Compressor 2 sub-pages: attack and release, dynamic speeds,
// gate / levels / limit, detection and behaviour, level drops, bands, spectral
// balance and band coupling. Starting visibility by band count and type, the
// computed display factors, the raised gate pairs, the linked overrides, the
// fix-up step, the derived sudden-drop factor and one creation-order dump per
// page group.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/record_parts.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace multiband5_pages_test {

namespace {

using Adjust = void (*)(DspSettings&, ProcessingFields&);

struct Built : kvtest::BuiltPages {
    explicit Built(Adjust adjust = nullptr, bool show_deprecated = false) : BuiltPages(adjust, show_deprecated) {}
};

MultibandSettings& mb5_of(DspSettings& s) { return record_parts::multiband_5(s).compressor; }
LevelControlSettings& band_level(DspSettings& s, int k) { return record_parts::multiband_5(s).band[k]->level; }

// The sub-pages follow the main page in this order; their offsets from it are
// the creation positions the load, store and state passes walk by.
TEST(Multiband5Pages, SubPagesStandAtTheirCreationPositions) {
    Built b;
    const int32_t main = b.At(ID_SUBLEVEL_MULTIBAND5);
    ASSERT_GE(main, 0);
    const struct {
        int32_t id;
        int32_t offset;
    } pages[] = {
        {ID_SUBLEVEL_MULTIBAND5_ATTACK, 119},   {ID_SUBLEVEL_MULTIBAND5_RELEASE, 184},
        {ID_SUBLEVEL_MULTIBAND5_DYNAMIC, 267},  {ID_SUBLEVEL_MULTIBAND5_GATE, 603},
        {ID_SUBLEVEL_MULTIBAND5_LEVELS, 641},   {ID_SUBLEVEL_MULTIBAND5_LIMIT, 688},
        {ID_SUBLEVEL_MULTIBAND5_SOUND, 746},    {ID_SUBLEVEL_MULTIBAND5_BEHAVIOR, 813},
        {ID_SUBLEVEL_MULTIBAND5_SDR, 936},      {ID_SUBLEVEL_MULTIBAND5_BANDS, 984},
        {ID_SUBLEVEL_MULTIBAND5_SPECTRALBALANCE, 1035}, {ID_SUBLEVEL_MULTIBAND5_BANDCOUPLING, 1067},
        {PARAM_Multiband5_BandCouplingMatrix_Norm_9, 1167},
    };
    for (const auto& p : pages) EXPECT_EQ(b.At(p.id), main + p.offset) << identifier_name(p.id);
    // Band rows go band by band: band 2's attack time follows band 1's seven attack rows.
    EXPECT_EQ(b.At(PARAM_Multiband5_downspeed_band0 + 1), b.At(PARAM_Multiband5_downspeed_band0) + 7);
    EXPECT_EQ(b.At(PARAM_Multiband5_ratio_band0 + 1), b.At(PARAM_Multiband5_ratio_band0) + 13);
    // Every setting of these pages is saved under the compressor's settings section.
    for (int32_t id : {PARAM_Multiband5_downspeed_band0 + 4, PARAM_Multiband5A_ADAPTIVE_matrix_threshold_band0 + 8,
                       PARAM_Multiband5_clip_soft_band0, PARAM_Multiband5_BandCouplingMatrix_Norm_9})
        EXPECT_STREQ(b.W(id)->GetSectionRecord(0)->SettingsFileName(), "Multiband Compressor 5") << identifier_name(id);
}

TEST(Multiband5Pages, KeysNamesAndLabelsAsStored) {
    Built b;
    const struct {
        int32_t id;
        const char* key;
        const char* name;
        const char* label;
    } rows[] = {
        {PARAM_Multiband5_downspeed_band0, "Mb5Dwn1", "Attack (time to drop 86% in ms) band 1", "Attack time"},
        {PARAM_Multiband5_rms_size_band0 + 2, "bM5RS 3", "RMS size (ms) band 3", "RMS size"},
        {PARAM_Multiband5_ratio_progressive_band0 + 2, "Mb5RaP03", "Ratio progressive band 3", "Progressive ratio"},
        {PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0 + 8, "M5ADA09",
         "Maximum dynamic attack speed adjustment band 9", "Max dynamic attack/release adjustment"},
        {PARAM_Multiband5_steepness_left_band0 + 8, "Mb5StL9", "Steepness left band 9", "Slope from 8"},
        {PARAM_Multiband5_steepness_right_band0, "Mb5StR1", "Steepness right band 1", "Slope to 2"},
        {PARAM_Multiband5_compress2_spectral_balance_on, "Mb5SBO1", "Spectral Balance Compensation on",
         "Spectral Balance Compensation"},
        {PARAM_Multiband5_compress2_spectral_balance_smoothstart, "Mb5SBS2",
         "Spectral Balance Compensation  - Start from 100%", "Smooth slope from 100%"},
        {PARAM_Multiband5_compress2_spectral_balance_power_0 + 6, "Mb5SBP7", "Band 7 SBC power", "Power"},
        {PARAM_Multiband5_BandCouplingMatrix_3_1 + 6, "Mb5Cp3-7", "Band 3 coupling to band 7", "Coupl"},
        // A family whose numbers are not consecutive: each band takes its own.
        {PARAM_Multiband5_ratio_band6_max, "Mb5RaM7", "Ratio max band 7", "Max Ratio"},
        {PARAM_Multiband5_legacy_limiter_band0 + 3, "M5LEGL4", "Legacy limiter 4", "Limit type"},
    };
    for (const auto& r : rows) {
        Widget* w = b.W(r.id);
        ASSERT_NE(w, nullptr) << identifier_name(r.id);
        EXPECT_STREQ(w->GetKey(), r.key);
        EXPECT_STREQ(w->GetNameRecord(0)->SettingsFileName(), r.name);
        EXPECT_STREQ(w->english_label, r.label);
    }
    // Band 1 has no left slope and band 9 no right slope; the band-9 identifiers are never made.
    EXPECT_EQ(b.W(PARAM_Multiband5_steepness_left_band0), nullptr);
    EXPECT_EQ(b.W(PARAM_Multiband5_steepness_right_band0 + 8), nullptr);
    EXPECT_EQ(b.W(PARAM_Multiband5_downspeed_band0 + 9), nullptr);
    EXPECT_EQ(b.W(PARAM_Multiband5_ratio_band9_max), nullptr);
}

// Which rows a band count and a compressor type show at creation.
TEST(Multiband5Pages, BandCountAndTypeDecideStartingVisibility) {
    struct Case {
        int32_t n, type;
    };
    for (const Case c : {Case{1, 2}, Case{4, 3}, Case{9, 7}, Case{9, 2}}) {
        static Case current;
        current = c;
        Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).Bands = current.n;
            mb5_of(s).Type12 = current.type;
        });
        SCOPED_TRACE("n " + std::to_string(c.n) + " type " + std::to_string(c.type));
        const bool adaptive = c.type == 3 || c.type == 7;
        EXPECT_EQ(b.Shown(ID_MULTIBAND5_DYNAMIC), !adaptive);
        EXPECT_EQ(b.Shown(ID_OPEN_Multiband5A_ADAPTIVE_matrix_ratio), adaptive);
        EXPECT_TRUE(b.Shown(ID_Multiband5_sdp_speedup));
        for (int k = 0; k < 9; ++k) {
            SCOPED_TRACE("band " + std::to_string(k + 1));
            const bool used = k < c.n;
            EXPECT_EQ(b.Shown(PARAM_Multiband5_downspeed_band0 + k), used);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_attackSpeedThreshold_band0 + k), used && !adaptive);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_releaseSpeedThresholdIncreasesUpto_band0 + k), used && !adaptive);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_nonlinearRelease_band0 + k), used);
            EXPECT_EQ(b.Shown(PARAM_Multiband5A_ADAPTIVE_peak_band0 + k), used && adaptive);
            // Zizidu and the dynamic gate belong to the fully adaptive type only.
            EXPECT_EQ(b.Shown(PARAM_Multiband5A_ADAPTIVE_green_line_gate_band0 + k), used && c.type == 7);
            EXPECT_EQ(b.Shown(PARAM_Multiband5A_ADAPTIVE_green_line_hold_time_band0 + k), used && c.type == 7);
            EXPECT_EQ(b.Shown(ID_Multiband5A_ADAPTIVE_OUT_zizidu_band0 + k), used && c.type == 7);
            EXPECT_EQ(b.Shown(ID_Multiband5A_ADAPTIVE_OUT_intellilimit_band0 + k), used && adaptive);
            // The limiter offset follows the band count whatever the type.
            EXPECT_EQ(b.Shown(PARAM_Multiband5A_ADAPTIVE_limiter_band0 + k), used);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_gate_threshold_hard_band0 + k), used);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_legacy_limiter_band0 + k), used);
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_clip_band0 + k));
            EXPECT_EQ(b.Shown(PARAM_Multiband5_feedback_band0 + k), used && !adaptive);
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_ratio_progressive_UPDATED_band0 + k));
            EXPECT_EQ(b.Shown(PARAM_Multiband5_max_release_speedup_band0 + k), used && !adaptive);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_Freq_band0 + k), used);
            EXPECT_EQ(b.Shown(ID_Multiband5_Label_band0 + k), used);
            if (k < 8) {
                EXPECT_EQ(b.Shown(PARAM_Multiband5_steepness_right_band0 + k), k < c.n - 1);
            }
            EXPECT_EQ(b.Shown(PARAM_Multiband5_compress2_spectral_balance_threshold_0 + k), used);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_BandCouplingMatrix_Auto_1 + k), used);
            // Coupling of band k + 1 to band j + 1: shown when both are in use.
            for (int j = 0; j < 9; ++j)
                EXPECT_EQ(b.Shown(PARAM_Multiband5_BandCouplingMatrix_1_1 + 10 * k + j), used && j < c.n);
        }
        EXPECT_EQ(b.Shown(PARAM_Multiband5_compress2_spectral_balance_smoothstart), c.n >= 2);
        EXPECT_EQ(b.Shown(ID_MULTIBAND5_GRAPH), c.n > 1);
    }
}

// Attack and release speeds are shown in the compressor's own time units.
TEST(Multiband5Pages, SpeedAndShapeDisplayFactors) {
    struct Case {
        float attack, release;   // band 2's attack and release times
        uint8_t attack_fix, release_fix;
        double t_attack, t_release;  // the times the speed limits are shown with
    };
    const Case cases[] = {{30.0f, 75.0f, 1, 1, 30.0, 75.0},
                          {0.001f, 0.001f, 0, 1, 0.003, 0.0018},
                          {0.003f, 0.0018f, 1, 0, 0.003, 0.0018}};
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Built b([](DspSettings& s, ProcessingFields& p) {
            band_level(s, 1).downspeed = current.attack;
            band_level(s, 1).upspeed = current.release;
            record_parts::multiband_5(s).gain[1]->attackResistance_AutoFix = current.attack_fix;
            record_parts::multiband_5(s).gain[1]->releaseResistance_AutoFix = current.release_fix;
            p.mb5b.attack_shape_factor[1] = 1.5f;
            p.mb5b.release_shape_factor[1] = 0.75f;
        });
        SCOPED_TRACE("attack " + std::to_string(c.attack));
        const double a = b.fields.mb5.attack_factor, r = b.fields.mb5.release_factor;
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_downspeed_band0 + 1)->extra_factor, static_cast<float>(a));
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_upspeed_band0 + 1)->extra_factor, static_cast<float>(r));
        EXPECT_NEAR(b.F(PARAM_Multiband5_attackSpeedThreshold_band0 + 1)->extra_factor, 750.0 / (c.t_attack * a),
                    1e-5 * 750.0 / (c.t_attack * a));
        EXPECT_NEAR(b.F(PARAM_Multiband5_releaseSpeedThreshold_band0 + 1)->extra_factor, 504.0 / (c.t_release * r),
                    1e-5 * 504.0 / (c.t_release * r));
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_attackResistance_band0 + 1)->extra_factor, c.attack_fix ? 1.5f : 1.0f);
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_releaseResistance_band0 + 1)->extra_factor, c.release_fix ? 0.75f : 1.0f);
    }
}

TEST(Multiband5Pages, EndTextsAtTheirValues) {
    Built b([](DspSettings& s, ProcessingFields& p) {
        record_parts::multiband_5(s).gain[0]->attackSpeedThreshold = 60.0f;
        band_level(s, 0).ratio = 1000.0f;
        mb5_of(s).band_clip_level[0] = 3000000.0f;
        record_parts::multiband_5(s).gain[0]->threshold_stop = 1.0f;
        record_parts::multiband_5(s).gain[0]->release_brake = 0.0f;
    });
    // The start value is kept as it is; it shows as the end text.
    EXPECT_STREQ(b.W(PARAM_Multiband5_attackSpeedThreshold_band0)->GetValueText(0, 5), "unlimited");
    EXPECT_STREQ(b.W(PARAM_Multiband5_ratio_band0)->GetValueText(0, 5), "INF");
    EXPECT_STREQ(b.W(PARAM_Multiband5_clip_instead_band0)->GetValueText(0, 5), "off");
    EXPECT_STREQ(b.W(PARAM_Multiband5_threshold_stop_band0)->GetValueText(0, 5), "off");
    EXPECT_STREQ(b.W(PARAM_Multiband5_release_hold_band0)->GetValueText(0, 5), "off");
}

// Gate slowdowns never start below their freeze level; equal pairs stay equal.
TEST(Multiband5Pages, GateSlowdownsAreRaisedToTheirFreeze) {
    Built b([](DspSettings& s, ProcessingFields& p) {
        const float freeze[3] = {1000.0f, 1000.0f, 1000.0f}, slowdown[3] = {500.0f, 1000.0f, 4000.0f};
        for (int k = 0; k < 3; ++k) {
            record_parts::multiband_5(s).gain[k]->gate_threshold_hard = freeze[k];
            record_parts::multiband_5(s).band[k]->level.gate = slowdown[k];
            record_parts::multiband_5(s).gain[k]->ADAPTIVE_green_line_hard_gate = freeze[k] / 4000.0f;
            record_parts::multiband_5(s).gain[k]->ADAPTIVE_green_line_soft_gate = slowdown[k] / 4000.0f;
        }
    });
    const float expected[3] = {1000.0f, 1000.0f, 4000.0f};
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_gate_threshold_soft_band0 + k)->value, expected[k]) << k;
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5A_ADAPTIVE_green_line_soft_gate_band0 + k)->value, expected[k] / 4000.0f)
            << k;
    }
}

TEST(Multiband5Pages, LevelDisplayFactors) {
    for (int32_t type : {2, 3}) {
        static int32_t current;
        current = type;
        Built b([](DspSettings& s, ProcessingFields& p) {
            mb5_of(s).Type12 = current;
            p.mb5b.density_factor[4] = 2.0f;
            p.mb5b.band_mix_factor[5] = 0.5f;
        });
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_threshold_stop_band0 + 2)->extra_factor, type == 3 ? 0.2512f : 1.0f);
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_DensityDrive_band0 + 4)->extra_factor, 2.0f);
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_amplification_out_band0 + 5)->extra_factor, 0.5f);
        EXPECT_FLOAT_EQ(b.F(PARAM_Multiband5_DensityDrive_band0 + 3)->extra_factor, 1.0f);
    }
}

// The speed overrides are linked to their band's speeds, and are marked changed
// when one of those was changed since it was last taken.
TEST(Multiband5Pages, SpeedOverridesFollowTheirBandsChanges) {
    Built b;
    // The main page gives the band times a display factor, which counts as a change.
    ASSERT_NE(b.fields.mb5.attack_factor, 1.0f);
    for (int k : {0, 8}) {
        EXPECT_FALSE(b.W(PARAM_Multiband5_downspeed_band0 + k)->changed[kPassView]) << "taken";
        EXPECT_FALSE(b.W(PARAM_Multiband5_upspeed_band0 + k)->changed[kPassView]);
        EXPECT_TRUE(b.W(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0 + k)->changed[kPassView]);
        EXPECT_TRUE(b.W(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + k)->changed[kPassView]);
    }
    // The overrides read their limits from the band's own speeds.
    EXPECT_TRUE(b.F(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0 + 4)->linked_on);
    EXPECT_EQ(b.F(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + 4)->linked_a,
              b.F(PARAM_Multiband5_downspeed_band0 + 4));
    EXPECT_TRUE(b.F(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0 + 4)->linked_divide);
    EXPECT_FALSE(b.F(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + 4)->linked_divide);
}

// The fix-up step after the level drops: rows whose state depends on what the
// other sub-pages hold.
TEST(Multiband5Pages, FixupShowsDependentRows) {
    struct Case {
        const char* what;
        int32_t type;
        bool limited;      // band 1's attack and release speeds below "unlimited"
        bool dynamic;      // band 1's dynamic adjustment above "off"
        bool gate;         // band 1's gate freeze above "off"
        int32_t detection; // band 1's detection type
        bool drop;         // band 1's sudden drop protection on, slowdown above 0
    };
    const Case cases[] = {
        {"all off", 2, false, false, false, 0, false},
        {"analog, everything active", 2, true, true, true, 4, true},
        {"analog, drop protection without dynamic adjustment", 2, true, false, false, 10, true},
        {"adaptive, everything active", 3, true, true, true, 4, true},
    };
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Built b([](DspSettings& s, ProcessingFields& p) {
            mb5_of(s).Bands = 3;
            mb5_of(s).Type12 = current.type;
            record_parts::multiband_5(s).gain[0]->attackSpeedThreshold = current.limited ? 10.0f : 50.0f;
            record_parts::multiband_5(s).gain[0]->releaseSpeedThreshold = current.limited ? 10.0f : 50.0f;
            // Drop protection acts only through an active dynamic adjustment.
            record_parts::multiband_5(s).gain[0]->dynamicattackrelease_dynamic_speed_change = current.dynamic || current.drop ? 2.0f : 1.0f;
            record_parts::multiband_5(s).gain[0]->gate_threshold_hard = current.gate ? 1000.0f : 0.0f;
            band_level(s, 0).DetectionType = current.detection;
            record_parts::multiband_5(s).gain[0]->own_adaptive_gate_speed = current.drop;
            record_parts::multiband_5(s).gain[0]->dynamicattackrelease_dynamic_speed_change_rel_slow = current.drop ? 0.5f : 0.0f;
        });
        SCOPED_TRACE(c.what);
        const bool analog = c.type == 2, adaptive = !analog;
        const bool dynamic = c.dynamic || c.drop;
        const bool averaging = c.detection != 0 && c.detection != 10 && c.detection != 7;
        const bool drop = c.drop && analog && c.limited;
        for (int k = 0; k < 9; ++k) {
            SCOPED_TRACE("band " + std::to_string(k + 1));
            const bool used = k < 3;
            // The attack speed-ups follow the attack limits whatever the type.
            EXPECT_EQ(b.Shown(PARAM_Multiband5_attackSpeedLetThrough_band0 + k), used && c.limited);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_releaseSpeedLetThrough_band0 + k), used && analog && c.limited);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_peak_mode_band0 + k), used && analog && averaging);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_fast_band0 + k),
                      used && analog && dynamic);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_dynamicattackrelease_immediate_attack_band0 + k),
                      used && analog && dynamic);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_gate_speed_band0 + k), used && analog && c.gate);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_sdp_threshold_band0 + k), used && (drop || adaptive));
            EXPECT_EQ(b.Shown(ID_Multiband5_OUT_SDP_band0 + k), used && (drop || adaptive));
            EXPECT_EQ(b.Shown(PARAM_Multiband5_sdp_speedup_band0 + k), used && drop);
            EXPECT_EQ(b.Shown(PARAM_Multiband5A_ADAPTIVE_limiter_attack_band0 + k), used);
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_limit_speed_band0 + k));
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_limit_before_compress_band0 + k));
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_covfefe_band0 + k));
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_rms_allow_fast_s_db_band0 + k));
            // Auto-fix switches are on by default: shown only with deprecated settings.
            EXPECT_FALSE(b.Shown(PARAM_Multiband5_attackResistance_AutoFix_band0 + k));
            EXPECT_FALSE(b.Shown(PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0 + k));
        }
        EXPECT_FALSE(b.Shown(ID_OPEN_MULTIBAND5_MORE_DEPRECATED));
        EXPECT_EQ(b.Shown(ID_OPEN_MULTIBAND5_MORE_ATTACK_OIL), analog && c.limited);
        EXPECT_EQ(b.Shown(ID_OPEN_MULTIBAND5_MORE_DETECTION_PEAK), analog && averaging);
    }
}

TEST(Multiband5Pages, AutoFixAndChannelMixRowsWithDeprecatedSettingsOrChanges) {
    // Deprecated settings shown: the auto-fix switches of the analog type and the
    // channel mix of the adaptive type appear for the bands in use.
    for (int32_t type : {2, 7}) {
        static int32_t current;
        current = type;
        Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).Type12 = current;
            mb5_of(s).Bands = 2;
        }, true);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(b.Shown(PARAM_Multiband5_attackResistance_AutoFix_band0 + k), k < 2 && type == 2);
            EXPECT_EQ(b.Shown(PARAM_Multiband5_releaseResistance_AutoFix_band0 + k), k < 2 && type == 2);
            EXPECT_EQ(b.Shown(PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0 + k), k < 2 && type == 7);
        }
    }
    // An auto-fix switch that is off shows all of them for the bands in use.
    Built off([](DspSettings& s, ProcessingFields& p) {
        mb5_of(s).Bands = 2;
        record_parts::multiband_5(s).gain[1]->releaseResistance_AutoFix = 0;
    });
    EXPECT_FALSE(off.Shown(PARAM_Multiband5_attackResistance_AutoFix_band0));
    EXPECT_TRUE(off.Shown(PARAM_Multiband5_releaseResistance_AutoFix_band0));
    EXPECT_TRUE(off.Shown(PARAM_Multiband5_releaseResistance_AutoFix_band0 + 1));
    EXPECT_FALSE(off.Shown(PARAM_Multiband5_releaseResistance_AutoFix_band0 + 2));
}

TEST(Multiband5Pages, SuddenDropFactorIsWrittenPerBand) {
    Built b([](DspSettings& s, ProcessingFields& p) {
        record_parts::multiband_5(s).gain[0]->dynamicattackrelease_dynamic_speed_change = 3.0f;
        record_parts::multiband_5(s).gain[0]->dynamicattackrelease_dynamic_speed_change_rel_slow = 0.5f;
        p.mb5b.sdp_speedup[0] = 0.4f;
        p.mb5b.sudden_drop_factor[1] = 7.0f;  // overwritten: 1 + 0 x ...
    });
    EXPECT_FLOAT_EQ(b.fields.mb5b.sudden_drop_factor[0], 1.0f + 2.0f * 0.5f * 0.4f);
    EXPECT_FLOAT_EQ(b.fields.mb5b.sudden_drop_factor[1], 1.0f);
}

TEST(Multiband5Pages, BandsPageTextsFlatTopsAndCouplingFlag) {
    for (uint8_t flat : {0, 1}) {
        static uint8_t current;
        current = flat;
        Built b([](DspSettings& s, ProcessingFields&) {
            mb5_of(s).Bands = 4;
            mb5_of(s).wavessquared = current;
            mb5_of(s).Freq_band[2] = 812.4f;
            mb5_of(s).couplingChanged = 1;
        });
        auto* text = dynamic_cast<DisplayTextWidget*>(b.W(ID_Multiband5_Label_band0 + 2));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text->GetValue(5), "812 Hz");
        for (int k = 0; k < 9; ++k)
            EXPECT_EQ(b.Shown(PARAM_Multiband5_wavessquaredvalue_band0 + k), k < 4 && flat == 1) << k;
        EXPECT_EQ(record_parts::multiband_5(*b.settings).compressor.couplingChanged, 0);
    }
}

}  // namespace

}  // namespace multiband5_pages_test
