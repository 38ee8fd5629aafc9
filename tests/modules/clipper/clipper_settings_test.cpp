/*
 * Holds ClipperSettings to its documented values and to the rules derived from them. One table of
 * member pointers drives the defaults test twice: first to spoil each listed field, then to
 * compare it after SetDefaults. The curve tests cover a static level formula and the update step
 * that stores its result in distortion_per and moves that curve's version counter. The last test
 * ties the option lists shown to users to the numbers behind them. Each test makes its own record
 * or uses static data, so the tests can run in any order.
 */
#include "modules/clipper/clipper_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace {

using Field = std::variant<uint8_t ClipperSettings::*, int32_t ClipperSettings::*, float ClipperSettings::*>;

// One row of the defaults table. The variant remembers whether the member is a uint8_t, an int32_t
// or a float, so a single loop can write and read all three kinds with their real types.
struct Default {
    // Printed when a comparison fails, since the loop's source position is the same for each row.
    const char* name;
    Field field;
    // A double holds every uint8_t, int32_t and float exactly. A default such as 1.3f therefore
    // survives the trip through this field and casts back to the identical float, which is what
    // allows an exact comparison later.
    double value;
};

// The name is used twice, as text and as a member pointer, so the two cannot drift apart. The
// member's own type selects the variant alternative. A field of some fourth type would not compile
// here until Field gains a matching alternative.
#define FIELD(name, value) Default{#name, &ClipperSettings::name, value}

// The defaults of every scalar field, in record order.
const Default kDefaults[] = {
    FIELD(composite_clipper_normal_also, 0),
    FIELD(composite_clipper_normal_also_level, 1.3f),
    FIELD(preclip_oversample_x16, 0),
    FIELD(vardek_move_mask_up, 0.0f),
    FIELD(vardek_audioquality, 3),
    FIELD(vardek_use_area, 0.9f),
    FIELD(vardek_fixed_a, 0.45f),
    FIELD(vardek_fixed_b, 2.0f),
    FIELD(vardek_fixed_c, 0.56f),
    FIELD(vardek_fixed_d, 1),
    FIELD(vardek_sides_level, 40.0f),
    FIELD(vardekmask_before902_legacy_mode, 0),
    FIELD(vardekmask_final_strict_filter, 1),
    FIELD(composite_add_quadrature, 0),
    FIELD(composite_add_quadrature_steps, 3),
    FIELD(composite_add_quadrature_cliplevel, 0.1f),
    FIELD(vardek_alternative_mode_protection, 0),
    FIELD(bass_clipping_delay_legacy_mode, 0),
    FIELD(clipper_quality, 6),
    FIELD(clipper_quality_composite, 15),
    FIELD(loudness_reflection_strength, 0.1f),
    FIELD(clipper_small_overlap_lq_mode, 0),
    FIELD(clipper_oversample_lq_mode, 1),
    FIELD(loudness_allow_more_distortion, 0.0f),
    FIELD(loudness_dirty_bass_protection, 0.0f),
    FIELD(main_loudness_allow_more_distortion_highs, 0.0f),
    FIELD(disable_distortion_on_tones, 1),
    FIELD(disable_distortion_on_little_highs, 0),
    FIELD(bass_clip_enabled, 1),
    FIELD(loudness_clipat, 0.71f),
    FIELD(stage1_clipper_lowbass_on, 0),
    FIELD(stage1_clipper_lowbass_static_clip_stopfreq_1, 0.0f),
    FIELD(stage1_clipper_lowbass_static_clip_stopfreq_2, 55.0f),
    FIELD(stage1_lowbass_clip_level, 0.08f),
    FIELD(stage1_clipper_bass_strict_clipping_reps, 1),
    FIELD(stage1_bol, 1),
    FIELD(stage3_clipper_lowbass_on, 0),
    FIELD(stage3_clipper_lowbass_static_clip_stopfreq_1, 100.0f),
    FIELD(stage3_clipper_lowbass_static_clip_stopfreq_2, 300.0f),
    FIELD(stage3_lowbass_clip_level, 0.88f),
    FIELD(stage3_clipper_bass_strict_clipping_reps, 1),
    FIELD(clipper_lowbass_static_clip_stopfreq_1, 80.0f),
    FIELD(clipper_lowbass_static_clip_stopfreq_2, 220.0f),
    FIELD(bass_fixed_flag, 0),
    FIELD(loudness_strict_never_raise_above, 0.91f),
    FIELD(bass_fixed_a, 2.4f),
    FIELD(clipper_bass_nonconstant_tone_sensitivity, 1.5f),
    FIELD(clipper_bass_nonconstant_tone_sensitivity_highs, 1.0f),
    FIELD(sensitivity_fixed_a, 0.75f),
    FIELD(sensitivity_fixed_b, 2.0f),
    FIELD(clipper_smoothe_mids_width, 4.0f),
    FIELD(clipper_smoothe_peak_detection_steepness, 0.278639f),
    FIELD(clipper_bass_allowed_highs_distortion, 0.01f),
    FIELD(clipper_bass_allowed_highs_distortion_add_tone_threshold, 0.25f),
    FIELD(highs_fixed_flag_a, 1),
    FIELD(loudness_abdp_highs_clipping_level, 1.19f),
    FIELD(highs_fixed_flag_b, 0),
    FIELD(highs_fixed_low_freq, 3000.0f),
    FIELD(highs_fixed_high_freq, 5100.0f),
    FIELD(loudness_abdp_mids_clipping_level, 1.19f),
    FIELD(loudness_abdp_midbass_clipping_level, 1.0f),
    FIELD(tone_purity_vs_punch, 0.25f),
    FIELD(big_filter_highs_distortion, 2.0f),
    FIELD(small_filter_minimum_spread, 0.0f),
    FIELD(sparkling_highs_on, 1),
    FIELD(sparkling_highs_multiplier, 1.5f),
    FIELD(asymptotic_clipper, 4.0f),
    FIELD(clipper_reduce_asymmetric_bass, 1),
    FIELD(bass_clipping_smooth_slope, 1),
    FIELD(bass_clipping_delay, 0.033f),
    FIELD(bass_clipping_delay_maxlevel, 1.0f),
    FIELD(bass_clipping_delay_response_speed, 20.0f),
    FIELD(bass_clipping_delay_strength, 0.5f),
    FIELD(clipper_bassshape_strength, 0.0f),
    FIELD(clipper_bassshape_maxharmfreq, 160.0f),
    FIELD(clipper_bassshape_badness, 1.0f),
    FIELD(clipper_highs_priority, 0.05f),
    FIELD(clipper_highs_priority_reduction_threshold, 0.05f),
    FIELD(clipper_max_audio_time_spread_short, 0.35f),
    FIELD(clipper_max_audio_time_spread_medium, 0.35f),
    FIELD(clipper_hiss_local_distortion_multiplier, 0.6f),
    FIELD(clipper_hiss_longterm_distortion_multiplier, 3.5f),
    FIELD(clipper_hiss_local_distortion_multiplier_beepsens, 0.5f),
    FIELD(clipper_hiss_safety_limiter, 2.0f),
    FIELD(clipper_highs_gap_protection_always, 0),
    FIELD(clipper_highs_gap_protection_always_hq, 0),
    FIELD(clipper_highs_gap_protection_preemphasized, 0),
    FIELD(clipper_highs_gap_protection_preemphasized_hq, 0),
    FIELD(clipper_new_highs_gap_protection, 5),
    FIELD(clipper_new_bass_gap_protection_on, 0),
    FIELD(clipper_new_bass_gap_protection_separate_stages, 0),
    FIELD(clipper_new_bass_gap_protection_total_stages, 2),
    FIELD(clipper_new_bass_gap_protection_bassfreq, 40.0f),
    FIELD(new_highs_gap_protection_threshold, 2.25f),
    FIELD(clipper_new_highs_gap_protection_prefilter_on, 0),
    FIELD(clipper_new_highs_gap_protection_prefilter_strength, 2.5f),
    FIELD(clipper_new_highs_gap_protection_preclip_on, 1),
    FIELD(clipper_new_highs_gap_protection_preclip_level, 1.0f),
    FIELD(loud_highs_gap_protection_highs_offset, 2600.0f),
    FIELD(clipper_smoothe_highs_early, 0),
    FIELD(clipper_bass_high_imd_reduction_legacy, 0),
    FIELD(clipper_bass_high_imd_reduction_strength, 1.25f),
    FIELD(clipper_bass_high_imd_reduction_threshold, 0.05f),
    FIELD(clipper_bass_high_imd_reduction_start, 40.0f),
    FIELD(clipper_bass_mids_imd_reduction_strength, 3.5f),
    FIELD(clipper_bass_mids_imd_reduction_threshold, 0.025f),
    FIELD(clipper_bass_mids_imd_reduction_start, 40.0f),
    FIELD(imd_fixed_a, 0.6f),
    FIELD(imd_fixed_b, 0.33f),
    FIELD(clipper_bass_strict_clipping_reps, 1),
    FIELD(clipper_highs_protection_reps, 3),
    FIELD(clipper_mids_strict_clipping_reps, 1),
    FIELD(loudness_sloppy_followup_distortion, 1.0f),
    FIELD(clipper_protect_voice_vibrations, 1),
    FIELD(controlled_distortion, 0),
    FIELD(controlled_distortion_lowerlimit, 0.1f),
    FIELD(controlled_distortion_sensitivity, 15.0f),
    FIELD(controlled_distortion_threshold, 3.5f),
    FIELD(controlled_distortion_sand_filter_width, 4000.0f),
    FIELD(controlled_distortion_sand_filter_threshold, 0.4f),
    FIELD(composite_low_frequencies_traditional_method, 0),
    FIELD(composite_high_frequencies_traditional_method, 1),
    FIELD(loudness_pre_limiter_on, 0),
    FIELD(loudness_pre_limiter_bands, 8),
    FIELD(loudness_pre_limiter_level_clip, 1.0f),
    FIELD(loudness_pre_limiter_level_clip_threshold, 0.95f),
    FIELD(loudness_pre_limiter_smother, 1.0f),
    FIELD(loudness_pre_limiter_after_abdp, 0),
    FIELD(loudness_pre_limiter_hear, 0),
    FIELD(loudness_pre_limiter_diff, 0),
    FIELD(bass_clip_diff, 0),
    FIELD(loudness_pre_limiter_tones_only, 0.0f),
    FIELD(loudness_pre_limiter_tones_only_threshold, 0.5f),
    FIELD(clipper_smallfilter, 1),
    FIELD(clipper_upsampled_highs_clipping, 0),
    FIELD(new_clip_method_mirror_drel, 1),
    FIELD(clipper_quality_composite_drel, 8),
    FIELD(clipper_quality_composite_drel_reps_upsampled, 3),
    FIELD(clipper_filter_n7_reps20, 0),
    FIELD(clipper_prioritize_mids, 0),
    FIELD(clipper_run_as_limiter, 0),
    FIELD(clipper_limit_instead_attack_time_ms, 2.0f),
    FIELD(clipper_limit_instead_release_time_ms, 1000.0f),
    FIELD(clipper_limit_instead_bass_sensitivity, 0.5f),
    FIELD(clipper_limit_instead_bass_size_hz, 150.0f),
    FIELD(clipper_limit_instead_maximum_relative_time, 0.1f),
    FIELD(clipper_limit_instead_attenuation, 1.0f),
    FIELD(clipper_limit_instead_smooth_to_right_time, 250.0f),
    FIELD(clipper_limit_instead_legacy, 0),
    FIELD(bass_legacy_855_bass_clipper, 1),
    FIELD(bass_new_900_bass_clipper_steps, 2),
    FIELD(midbass_fixed, 1.27f),
    FIELD(clipper_new_highs_gap_protection_method, 2),
    FIELD(gap_fixed_flag, 0),
    FIELD(loud_highs_gap_protection_high_frequency_priority, 0.7f),
    FIELD(loud_highs_gap_protection_high_frequency_priority_legacy_on, 0),
    FIELD(clipper_even_harmonics_on, 1),
    FIELD(clipper_even_upto_start, 400.0f),
    FIELD(clipper_even_upto_end, 800.0f),
    FIELD(clipper_even_multiply, 0.5f),
    FIELD(clipper_even_limit, 2.0f),
    FIELD(lossy_fixed, 1),
    FIELD(override_optimize_for_lossy_codec, 1),
};

#undef FIELD

// A record filled with other values first: SetDefaults must write every field.
TEST(ClipperSettings, SetDefaultsWritesTheDefaultsTableFieldByField) {
    // A default missing from the table goes unnoticed by this test, so a new scalar field in the
    // record needs a row above as well.
    auto s = std::make_unique<ClipperSettings>();
    for (const Default& d : kDefaults) {
        // The visitor is instantiated once per alternative, and T becomes the field's real type.
        // Adding 7 moves each value off its default: a flag of 0 becomes 7, and 1.3f becomes about
        // 8.3. A field that SetDefaults skipped would keep the shifted value and fail below. The
        // uint8_t defaults are small enough that the sum does not wrap.
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype((*s).*member)>;
                (*s).*member = static_cast<T>(d.value + 7);
            },
            d.field);
    }
    // The curve is a nested object outside the table, so two of its fields are spoiled by hand.
    // Both values differ from the 64 and 0.0f expected after the reset.
    s->distortion_per.lookup_points = 3;
    s->distortion_per.clamp_floor = 9.0f;
    s->SetDefaults();
    for (const Default& d : kDefaults) {
        // Equality is exact even for floats, because nothing is computed on either side: the
        // expected number is the table's double cast back to the field's type.
        std::visit([&](auto member) {
            using T = std::remove_reference_t<decltype((*s).*member)>;
            EXPECT_EQ((*s).*member, static_cast<T>(d.value)) << d.name;
        }, d.field);
    }

    // The distortion curve: its initialiser's values but for three fields.
    const DistortionControl& curve = s->distortion_per;
    EXPECT_EQ(curve.owner_value, 12);     // band count (initialiser: 9)
    EXPECT_EQ(curve.lookup_points, 64);   // response length (initialiser: 256)
    EXPECT_EQ(curve.combine, -1);         // curve kind (initialiser: -2)
    EXPECT_EQ(curve.clamp_floor, 0.0f);   // level: set by the settings side
    EXPECT_EQ(curve.version, 0u);
    // The pointer must lead to the parameters inside this same curve object, so the expected value
    // depends on where the record lives in memory.
    EXPECT_EQ(curve.params, &curve.own_params);
    EXPECT_EQ(curve.slot_points[0], -1);

    // The notable defaults in their own terms.
    EXPECT_FALSE(s->AsymptoticClipperOn());
    // The stored setting is a code and not a band count. The default code 8 stands for 128 bands,
    // that is 2 to the power 7.
    EXPECT_EQ(pre_limiter_band_count(s->loudness_pre_limiter_bands), 128);
    EXPECT_FALSE(s->loudness_pre_limiter_on);
    EXPECT_EQ(s->clipper_new_highs_gap_protection_method, 2);
    EXPECT_TRUE(s->clipper_even_harmonics_on);
    EXPECT_EQ(s->clipper_even_upto_start, 400.0f);
    EXPECT_EQ(s->clipper_even_upto_end, 800.0f);
}

// For a positive base b the level is 20 * log10(1 + b), and otherwise it is 0. A base of 1.0 gives
// about 6.02 and 2.0 gives about 9.54. The one added inside the logarithm makes the level start
// from 0 at b = 0, so there is no jump between the two branches.
TEST(ClipperSettings, DistortionCurveLevelRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The list covers both sides of zero, zero itself and NaN. The value -0.01 lies just below the
    // switch between the branches.
    for (float b : {-3.0f, -0.01f, 0.0f, nan, 0.1f, 0.5f, 1.0f, 2.0f}) {
        SCOPED_TRACE(b);
        // The comparison is written as b > 0 on purpose: it is false for NaN, which then falls
        // into the zero branch. Testing b <= 0 with the branches swapped would send NaN into the
        // logarithm.
        const double expected = (b > 0.0f) ? 20.0 * std::log10(1.0 + static_cast<double>(b)) : 0.0;
        EXPECT_NEAR(ClipperSettings::DistortionCurveLevel(b), expected, 1e-5);
    }
    // A literal result checks the formula independently of the expression above: 20 * log10(1.1)
    // is about 0.82785.
    EXPECT_NEAR(ClipperSettings::DistortionCurveLevel(0.1f), 0.8279, 1e-4);
}

// The curve's change counter moves only when the level really changes.
TEST(ClipperSettings, CurveCounterMovesOnlyOnRealLevelChanges) {
    auto s = std::make_unique<ClipperSettings>();
    // Gives the starting point for the steps: level 0 and version 0.
    s->SetDefaults();
    // The base to store, the result expected from the update call, and the counter expected
    // afterwards. The steps build on one another, so their order matters.
    struct Step {
        float base;
        bool changes;
        uint32_t version;
    };
    // The levels run about 0.83, 0.83, 3.52, 0, 0, 0, so only the first, third and fourth steps
    // change anything. Step one counts as a change although 0.1 is already the default base,
    // because SetDefaults leaves the curve's level at 0. The last two steps alter the base but not
    // the level, which shows that levels are compared and not bases.
    for (const Step st : {Step{0.1f, true, 1}, Step{0.1f, false, 1}, Step{0.5f, true, 2},
                          Step{-0.5f, true, 3}, Step{-1.0f, false, 3}, Step{0.0f, false, 3}}) {
        SCOPED_TRACE(st.base);
        s->controlled_distortion_lowerlimit = st.base;
        // Storing the base alone does not touch the curve. The update call must follow it, and the
        // counter and the level are read only after that call.
        EXPECT_EQ(s->UpdateDistortionCurveLevel(), st.changes);
        EXPECT_EQ(s->distortion_per.version, st.version);
        // Checked on unchanged steps too, so the stored level has to agree with the static formula
        // whether or not the counter moved.
        EXPECT_FLOAT_EQ(s->distortion_per.clamp_floor, ClipperSettings::DistortionCurveLevel(st.base));
    }
}

// Pins texts and codes together, since a reordered list would otherwise pair a stored number with
// the wrong label.
TEST(ClipperSettings, OptionLists) {
    EXPECT_STREQ(kBassClippingLegacyModes[2].short_text, "Safe");
    EXPECT_STREQ(kBassClippingLegacyModes[1].long_text, "Legacy mode, don't use this");
    EXPECT_STREQ(kHighsGapProtectionMethods[2].short_text, "Moving slopes Composite");
    // In these two lists the value equals the position, so a stored value from 0 to 2 can index
    // its entry directly.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kBassClippingLegacyModes[i].value, i);
        EXPECT_EQ(kHighsGapProtectionMethods[i].value, i);
    }
    // The band list is checked by content instead: code 8 gives 128, so its texts must read "128"
    // and "128 bands". With a std::string on the left, the comparison is by characters and not by
    // address.
    for (const ClipperOption& o : kPreLimiterBandOptions) {
        const int32_t bands = pre_limiter_band_count(o.value);
        EXPECT_EQ(std::to_string(bands), o.short_text);
        EXPECT_EQ(std::to_string(bands) + " bands", o.long_text);
    }
    // The ends of the valid range follow the same power of two: code 4 gives 2^3 = 8 and code 12
    // gives 2^11 = 2048.
    EXPECT_EQ(pre_limiter_band_count(4), 8);
    EXPECT_EQ(pre_limiter_band_count(12), 2048);
    // Codes just outside 4 to 12 give 0 bands. They are not clamped to the nearest valid count.
    EXPECT_EQ(pre_limiter_band_count(3), 0);
    EXPECT_EQ(pre_limiter_band_count(13), 0);
}

}  // namespace
