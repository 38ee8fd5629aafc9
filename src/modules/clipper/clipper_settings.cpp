// Settings record of the final clipping group (see clipper_settings.h).
#include "modules/clipper/clipper_settings.h"

#include <cmath>

// The leading numbers run from 0, so here a value equals its position in the table. That does not
// hold for kPreLimiterBandOptions.
const ClipperOption kBassClippingLegacyModes[3] = {
    {0, "0",
     "\"Rules Are Meant To Be Broken\" mode, may change sound of existing presets "
     "(louder, punchier, cleaner)"},
    {1, "1", "Legacy mode, don't use this"},
    {2, "Safe", "Improved legacy mode, changes that don't fundamentally change the sound of presets"},
};

// Values start at 4, so the entry for value v sits at index v - 4: value 5 is at index 1. The
// labels repeat what pre_limiter_band_count computes, so the two have to change together.
const ClipperOption kPreLimiterBandOptions[9] = {
    {4, "8", "8 bands"},       {5, "16", "16 bands"},     {6, "32", "32 bands"},
    {7, "64", "64 bands"},     {8, "128", "128 bands"},   {9, "256", "256 bands"},
    {10, "512", "512 bands"},  {11, "1024", "1024 bands"}, {12, "2048", "2048 bands"},
};

const ClipperOption kHighsGapProtectionMethods[3] = {
    {0, "Legacy", "Legacy (bad, for compatibility)"},
    {1, "Moving slopes", "Improved protection"},
    {2, "Moving slopes Composite",
     "Improved protection (slightly better, higher CPU when using Composite Clipper)"},
};

// Turns an option value into a band count of 2 to the power value - 1: 4 gives 8 and 12 gives
// 2048. Any other value gives 0, which a caller has to handle before dividing by it or sizing a
// buffer with it. The range check also keeps the shift valid, since a value of 0 would shift by
// -1.
int32_t pre_limiter_band_count(int32_t value) {
    if (value < 4 || value > 12) return 0;
    return int32_t{1} << (value - 1);
}

// Maps a linear amount above unity to decibels: 0 gives 0, 0.1 gives about 0.83 and 1 gives about
// 6.02. Negative and NaN input counts as 0, so the logarithm never sees an argument below 1 and
// the result is never negative.
float ClipperSettings::DistortionCurveLevel(float base_level) {
    const float b = std::fmax(base_level, 0.0f);  // fmax takes 0 over a NaN
    return 20.0f * std::log10(1.0f + b);
}

// Carries controlled_distortion_lowerlimit over to the curve record, which takes the limit in
// decibels. Writing the setting alone does not do this, so call it after a change. The result is
// whatever SetLowerLimit returns.
bool ClipperSettings::UpdateDistortionCurveLevel() {
    return distortion_per.SetLowerLimit(DistortionCurveLevel(controlled_distortion_lowerlimit));
}

// Overwrites the settings in place, so values set earlier are lost. A field that is not assigned
// here keeps what it held, which means a new setting needs its own line. The curve record comes
// last, because it is initialised first and then adjusted.
void ClipperSettings::SetDefaults() {
    composite_clipper_normal_also = 0;
    composite_clipper_normal_also_level = 1.3f;
    preclip_oversample_x16 = 0;
    vardek_move_mask_up = 0.0f;
    vardek_audioquality = 3;
    vardek_use_area = 0.9f;
    vardek_fixed_a = 0.45f;
    vardek_fixed_b = 2.0f;
    vardek_fixed_c = 0.56f;
    vardek_fixed_d = 1;
    vardek_sides_level = 40.0f;
    vardekmask_before902_legacy_mode = 0;
    vardekmask_final_strict_filter = 1;
    composite_add_quadrature = 0;
    composite_add_quadrature_steps = 3;
    composite_add_quadrature_cliplevel = 0.1f;
    vardek_alternative_mode_protection = 0;
    bass_clipping_delay_legacy_mode = 0;
    clipper_quality = 6;
    clipper_quality_composite = 15;
    loudness_reflection_strength = 0.1f;
    clipper_small_overlap_lq_mode = 0;
    clipper_oversample_lq_mode = 1;
    loudness_allow_more_distortion = 0.0f;
    loudness_dirty_bass_protection = 0.0f;
    main_loudness_allow_more_distortion_highs = 0.0f;
    disable_distortion_on_tones = 1;
    disable_distortion_on_little_highs = 0;
    bass_clip_enabled = 1;
    loudness_clipat = 0.71f;
    stage1_clipper_lowbass_on = 0;
    // The lower frequency of each such pair comes first: 0 and 55 here, 100 and 300 for stage3, 80
    // and 220 for the pair without a stage prefix.
    stage1_clipper_lowbass_static_clip_stopfreq_1 = 0.0f;
    stage1_clipper_lowbass_static_clip_stopfreq_2 = 55.0f;
    stage1_lowbass_clip_level = 0.08f;
    stage1_clipper_bass_strict_clipping_reps = 1;
    stage1_bol = 1;
    stage3_clipper_lowbass_on = 0;
    stage3_clipper_lowbass_static_clip_stopfreq_1 = 100.0f;
    stage3_clipper_lowbass_static_clip_stopfreq_2 = 300.0f;
    stage3_lowbass_clip_level = 0.88f;
    stage3_clipper_bass_strict_clipping_reps = 1;
    clipper_lowbass_static_clip_stopfreq_1 = 80.0f;
    clipper_lowbass_static_clip_stopfreq_2 = 220.0f;
    bass_fixed_flag = 0;
    loudness_strict_never_raise_above = 0.91f;
    bass_fixed_a = 2.4f;
    clipper_bass_nonconstant_tone_sensitivity = 1.5f;
    clipper_bass_nonconstant_tone_sensitivity_highs = 1.0f;
    sensitivity_fixed_a = 0.75f;
    sensitivity_fixed_b = 2.0f;
    clipper_smoothe_mids_width = 4.0f;
    clipper_smoothe_peak_detection_steepness = 0.278639f;
    clipper_bass_allowed_highs_distortion = 0.01f;
    clipper_bass_allowed_highs_distortion_add_tone_threshold = 0.25f;
    highs_fixed_flag_a = 1;
    loudness_abdp_highs_clipping_level = 1.19f;
    highs_fixed_flag_b = 0;
    highs_fixed_low_freq = 3000.0f;
    highs_fixed_high_freq = 5100.0f;
    loudness_abdp_mids_clipping_level = 1.19f;
    loudness_abdp_midbass_clipping_level = 1.0f;
    tone_purity_vs_punch = 0.25f;
    big_filter_highs_distortion = 2.0f;
    small_filter_minimum_spread = 0.0f;
    sparkling_highs_on = 1;
    sparkling_highs_multiplier = 1.5f;
    asymptotic_clipper = 4.0f;
    clipper_reduce_asymmetric_bass = 1;
    bass_clipping_smooth_slope = 1;
    // In seconds: at 48000 Hz ring_delay_samples turns 0.033 into 1584 samples. RingBlock starts
    // from 0.04 instead, so this value takes effect in the rings only once it is copied into the
    // block. A value of 0 gives a delay of 0, and the rings then take no part.
    bass_clipping_delay = 0.033f;
    bass_clipping_delay_maxlevel = 1.0f;
    // Scales the decay of the four peak holds in ring_release_write. At 20 their curves cross 25
    // ms after a lone peak, and at RingBlock's own default of 5 only after 100 ms, so a higher
    // number means a faster release.
    bass_clipping_delay_response_speed = 20.0f;
    bass_clipping_delay_strength = 0.5f;
    clipper_bassshape_strength = 0.0f;
    clipper_bassshape_maxharmfreq = 160.0f;
    clipper_bassshape_badness = 1.0f;
    clipper_highs_priority = 0.05f;
    clipper_highs_priority_reduction_threshold = 0.05f;
    clipper_max_audio_time_spread_short = 0.35f;
    clipper_max_audio_time_spread_medium = 0.35f;
    clipper_hiss_local_distortion_multiplier = 0.6f;
    clipper_hiss_longterm_distortion_multiplier = 3.5f;
    clipper_hiss_local_distortion_multiplier_beepsens = 0.5f;
    clipper_hiss_safety_limiter = 2.0f;
    clipper_highs_gap_protection_always = 0;
    clipper_highs_gap_protection_always_hq = 0;
    clipper_highs_gap_protection_preemphasized = 0;
    clipper_highs_gap_protection_preemphasized_hq = 0;
    clipper_new_highs_gap_protection = 5;
    clipper_new_bass_gap_protection_on = 0;
    clipper_new_bass_gap_protection_separate_stages = 0;
    clipper_new_bass_gap_protection_total_stages = 2;
    clipper_new_bass_gap_protection_bassfreq = 40.0f;
    new_highs_gap_protection_threshold = 2.25f;
    clipper_new_highs_gap_protection_prefilter_on = 0;
    clipper_new_highs_gap_protection_prefilter_strength = 2.5f;
    clipper_new_highs_gap_protection_preclip_on = 1;
    clipper_new_highs_gap_protection_preclip_level = 1.0f;
    loud_highs_gap_protection_highs_offset = 2600.0f;
    clipper_smoothe_highs_early = 0;
    clipper_bass_high_imd_reduction_legacy = 0;
    clipper_bass_high_imd_reduction_strength = 1.25f;
    clipper_bass_high_imd_reduction_threshold = 0.05f;
    clipper_bass_high_imd_reduction_start = 40.0f;
    clipper_bass_mids_imd_reduction_strength = 3.5f;
    clipper_bass_mids_imd_reduction_threshold = 0.025f;
    clipper_bass_mids_imd_reduction_start = 40.0f;
    imd_fixed_a = 0.6f;
    imd_fixed_b = 0.33f;
    clipper_bass_strict_clipping_reps = 1;
    clipper_highs_protection_reps = 3;
    clipper_mids_strict_clipping_reps = 1;
    loudness_sloppy_followup_distortion = 1.0f;
    clipper_protect_voice_vibrations = 1;
    controlled_distortion = 0;
    // A linear amount, not decibels: DistortionCurveLevel turns 0.1 into about 0.83 dB.
    controlled_distortion_lowerlimit = 0.1f;
    controlled_distortion_sensitivity = 15.0f;
    controlled_distortion_threshold = 3.5f;
    controlled_distortion_sand_filter_width = 4000.0f;
    controlled_distortion_sand_filter_threshold = 0.4f;
    composite_low_frequencies_traditional_method = 0;
    composite_high_frequencies_traditional_method = 1;
    loudness_pre_limiter_on = 0;
    // An option value rather than a count: read through pre_limiter_band_count, 8 means 128 bands.
    // Eight bands would be the value 4.
    loudness_pre_limiter_bands = 8;
    loudness_pre_limiter_level_clip = 1.0f;
    loudness_pre_limiter_level_clip_threshold = 0.95f;
    loudness_pre_limiter_smother = 1.0f;
    loudness_pre_limiter_after_abdp = 0;
    loudness_pre_limiter_hear = 0;
    loudness_pre_limiter_diff = 0;
    bass_clip_diff = 0;
    loudness_pre_limiter_tones_only = 0.0f;
    loudness_pre_limiter_tones_only_threshold = 0.5f;
    clipper_smallfilter = 1;
    clipper_upsampled_highs_clipping = 0;
    new_clip_method_mirror_drel = 1;
    clipper_quality_composite_drel = 8;
    clipper_quality_composite_drel_reps_upsampled = 3;
    clipper_filter_n7_reps20 = 0;
    clipper_prioritize_mids = 0;
    clipper_run_as_limiter = 0;
    // This time and the release time below are in milliseconds, while bass_clipping_delay is in
    // seconds. Copying a number from one kind to the other is off by a factor of 1000.
    clipper_limit_instead_attack_time_ms = 2.0f;
    clipper_limit_instead_release_time_ms = 1000.0f;
    clipper_limit_instead_bass_sensitivity = 0.5f;
    clipper_limit_instead_bass_size_hz = 150.0f;
    clipper_limit_instead_maximum_relative_time = 0.1f;
    clipper_limit_instead_attenuation = 1.0f;
    clipper_limit_instead_smooth_to_right_time = 250.0f;
    clipper_limit_instead_legacy = 0;
    bass_legacy_855_bass_clipper = 1;
    bass_new_900_bass_clipper_steps = 2;
    midbass_fixed = 1.27f;
    // Taken as a value of kHighsGapProtectionMethods, 2 is the composite variant, whose
    // description there mentions higher CPU use with the Composite Clipper.
    clipper_new_highs_gap_protection_method = 2;
    gap_fixed_flag = 0;
    loud_highs_gap_protection_high_frequency_priority = 0.7f;
    loud_highs_gap_protection_high_frequency_priority_legacy_on = 0;
    clipper_even_harmonics_on = 1;
    clipper_even_upto_start = 400.0f;
    clipper_even_upto_end = 800.0f;
    clipper_even_multiply = 0.5f;
    clipper_even_limit = 2.0f;
    lossy_fixed = 1;
    override_optimize_for_lossy_codec = 1;

    // The per-frequency distortion curve: the curve record's own defaults,
    // then 12 bands, 64 response values and curve kind -1.
    distortion_per.Init();
    // These three assignments have to stay after Init, or the record's own defaults would replace
    // them.
    distortion_per.owner_value = 12;
    distortion_per.lookup_points = 64;
    distortion_per.combine = -1;
}
