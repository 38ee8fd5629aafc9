// Settings record of the final clipping and "extra loudness" group.
//
// One record sits in the processing settings record; every final-clipper
// stage copies its values at each block edge and reads its distortion curve
// through the pointer it was given; the brilliance module keeps a private
// copy. The processing reads the fields
// without a lock while the settings side may write them; each field is written
// as a whole value.
//
// Field kinds: uint8_t is a flag (0 or 1); a "factor" is a linear amplitude
// factor shown in dB; a value shown in % is stored as a fraction (0.35 is
// 35 %). Frequencies in Hz. The comment of each field gives its eight-character
// settings key and the range the setting allows; "fixed" marks values that no
// setting changes.
#pragma once

#include <cstdint>

#include "modules/clipper/distortion_control.h"

// One entry of a setting's option list.
struct ClipperOption {
    int32_t value;
    const char* short_text;
    const char* long_text;
};

// bass_clipping_delay_legacy_mode: 0, 1, 2.
extern const ClipperOption kBassClippingLegacyModes[3];
// loudness_pre_limiter_bands: values 4 .. 12, value v stands for 2^(v - 1) bands.
extern const ClipperOption kPreLimiterBandOptions[9];
// clipper_new_highs_gap_protection_method: 0, 1, 2.
extern const ClipperOption kHighsGapProtectionMethods[3];

// Bands of the pre-limiter for its setting value v: 2^(v - 1); 0 outside 4 .. 12.
int32_t pre_limiter_band_count(int32_t value);

// Every field of the clipper's settings but its distortion curve: plain
// values, which each clip stage copies whole at a block edge.
struct ClipperValues {
    // The top of the asymptotic clipper setting; a value above it means off
    // (the default 4.0 lies above it).
    static constexpr float kAsymptoticClipperOff = 3.91f;

    bool AsymptoticClipperOn() const { return asymptotic_clipper <= kAsymptoticClipperOff; }

    uint8_t composite_clipper_normal_also = 0;  // COMPLimP
    float composite_clipper_normal_also_level = 0.0f;  // COMPLimV, factor 1 to 1.5, shown in dB
    uint8_t preclip_oversample_x16 = 0;  // COMPMpPO
    float vardek_move_mask_up = 0.0f;  // VardMUp, -6 to 6 dB
    int32_t vardek_audioquality = 0;  // LdVardAQ, 0 to 3
    float vardek_use_area = 0.0f;  // LdVardUA, 0.5 to 1, shown in %
    float vardek_fixed_a = 0.0f;  // fixed
    float vardek_fixed_b = 0.0f;  // fixed
    float vardek_fixed_c = 0.0f;  // fixed
    int32_t vardek_fixed_d = 0;  // fixed
    float vardek_sides_level = 0.0f;  // LdVardSL, 36 to 40 dB
    uint8_t vardekmask_before902_legacy_mode = 0;  // LdVardMn
    uint8_t vardekmask_final_strict_filter = 0;  // LdVardSF
    uint8_t composite_add_quadrature = 0;  // COMPQ
    int32_t composite_add_quadrature_steps = 0;  // COMPQSt, 0 to 6
    float composite_add_quadrature_cliplevel = 0.0f;  // COMPQLvl, 0 to 0.3, shown in %
    uint8_t vardek_alternative_mode_protection = 0;  // LdVdkAlt
    int32_t bass_clipping_delay_legacy_mode = 0;  // LdLegacy, list below
    int32_t clipper_quality = 0;  // LdQual, 0 to 20
    int32_t clipper_quality_composite = 0;  // LdQualCo, 0 to 20
    float loudness_reflection_strength = 0.0f;  // LdRefl, 0 to 1, shown in %
    uint8_t clipper_small_overlap_lq_mode = 0;  // LdSomeLq
    uint8_t clipper_oversample_lq_mode = 0;  // LdOverLq
    float loudness_allow_more_distortion = 0.0f;  // LdDisMi, 0 to 2.5, shown in %
    float loudness_dirty_bass_protection = 0.0f;  // LdDisBs, 0 to 5, shown in %
    float main_loudness_allow_more_distortion_highs = 0.0f;  // LdDisHi, 0 to 1, shown in %
    uint8_t disable_distortion_on_tones = 0;  // LdDisPr
    uint8_t disable_distortion_on_little_highs = 0;  // LdDDiHi
    uint8_t bass_clip_enabled = 0;  // LdBsEnab
    float loudness_clipat = 0.0f;  // LdBsClDy, factor 0.125 to 2, shown in dB
    uint8_t stage1_clipper_lowbass_on = 0;  // LdBsC1On
    float stage1_clipper_lowbass_static_clip_stopfreq_1 = 0.0f;  // LdBsC1F1, 0 to 400 Hz
    float stage1_clipper_lowbass_static_clip_stopfreq_2 = 0.0f;  // LdBsC1F2, 0 to 400 Hz
    float stage1_lowbass_clip_level = 0.0f;  // LdBsN1A, factor 0 to 1, shown in dB
    int32_t stage1_clipper_bass_strict_clipping_reps = 0;  // LdBsC1St, 0 to 10
    uint8_t stage1_bol = 0;  // LdBsC1Bo
    uint8_t stage3_clipper_lowbass_on = 0;  // LdBsC3On
    float stage3_clipper_lowbass_static_clip_stopfreq_1 = 0.0f;  // LdBsC3F1, 0 to 400 Hz
    float stage3_clipper_lowbass_static_clip_stopfreq_2 = 0.0f;  // LdBsC3F2, 0 to 400 Hz
    float stage3_lowbass_clip_level = 0.0f;  // LdBsN3A, factor 0 to 1, shown in dB
    int32_t stage3_clipper_bass_strict_clipping_reps = 0;  // LdBsC3St, 0 to 10
    float clipper_lowbass_static_clip_stopfreq_1 = 0.0f;  // LdBsClF1, 0 to 400 Hz
    float clipper_lowbass_static_clip_stopfreq_2 = 0.0f;  // LdBsClF2, 0 to 400 Hz
    uint8_t bass_fixed_flag = 0;  // fixed
    float loudness_strict_never_raise_above = 0.0f;  // LdBsNRA, factor 0.125 to 2, shown in dB
    float bass_fixed_a = 0.0f;  // fixed
    float clipper_bass_nonconstant_tone_sensitivity = 0.0f;  // LdSensMi, 0 to 5 (times)
    float clipper_bass_nonconstant_tone_sensitivity_highs = 0.0f;  // LdSensHi, 0 to 5 (times)
    float sensitivity_fixed_a = 0.0f;  // fixed
    float sensitivity_fixed_b = 0.0f;  // fixed
    float clipper_smoothe_mids_width = 0.0f;  // LdSmooW, 0 to 10
    float clipper_smoothe_peak_detection_steepness = 0.0f;  // LdSmooSt, 0 to 5
    float clipper_bass_allowed_highs_distortion = 0.0f;  // LdHiDiAl, 0 to 0.25, shown in %
    float clipper_bass_allowed_highs_distortion_add_tone_threshold = 0.0f;  // LdHiDiAT, 0 to 0.5, shown in %
    uint8_t highs_fixed_flag_a = 0;  // fixed
    float loudness_abdp_highs_clipping_level = 0.0f;  // LdHiClip, factor 0.5 to 2, shown in dB
    uint8_t highs_fixed_flag_b = 0;  // fixed
    float highs_fixed_low_freq = 0.0f;  // fixed
    float highs_fixed_high_freq = 0.0f;  // fixed
    float loudness_abdp_mids_clipping_level = 0.0f;  // LdMdClip, factor 0.5 to 2, shown in dB
    float loudness_abdp_midbass_clipping_level = 0.0f;  // LdMBClip, factor 0.5 to 2, shown in dB
    float tone_purity_vs_punch = 0.0f;  // LdDisPur, 0 to 4
    float big_filter_highs_distortion = 0.0f;  // LdDisBig, 0 to 5
    float small_filter_minimum_spread = 0.0f;  // LdDisSmS, 0 to 1
    uint8_t sparkling_highs_on = 0;  // LdDisSpr
    float sparkling_highs_multiplier = 0.0f;  // LdDisSpM, 0 to 2, shown in %
    float asymptotic_clipper = 0.0f;  // ClipAsym, factor 1 to 3.91, shown in dB
    uint8_t clipper_reduce_asymmetric_bass = 0;  // LdAsymBs
    uint8_t bass_clipping_smooth_slope = 0;  // LdBsSmSl
    float bass_clipping_delay = 0.0f;  // LdBsDely, 0 to 0.1 s
    float bass_clipping_delay_maxlevel = 0.0f;  // LdBsDeMx, factor 0.125 to 2, shown in dB
    float bass_clipping_delay_response_speed = 0.0f;  // LdBsDeRs, 1 to 25 Hz
    float bass_clipping_delay_strength = 0.0f;  // LdBsDeSt, 0 to 1, shown in %
    float clipper_bassshape_strength = 0.0f;  // LdBsShSt, 0 to 1
    float clipper_bassshape_maxharmfreq = 0.0f;  // LdBsShFr, 0 to 300 Hz
    float clipper_bassshape_badness = 0.0f;  // LdBsShBa, 0 to 2, shown in %
    float clipper_highs_priority = 0.0f;  // LdHiPrio, factor 0 to 1, shown in dB
    float clipper_highs_priority_reduction_threshold = 0.0f;  // LdHiPrTh, 0 to 0.1, shown in %
    float clipper_max_audio_time_spread_short = 0.0f;  // LdTimeSh, 0 to 0.5, shown in %
    float clipper_max_audio_time_spread_medium = 0.0f;  // LdTimeMi, 0 to 0.5, shown in %
    float clipper_hiss_local_distortion_multiplier = 0.0f;  // LdAirSho, 0 to 5
    float clipper_hiss_longterm_distortion_multiplier = 0.0f;  // LdAirLon, 0 to 5
    float clipper_hiss_local_distortion_multiplier_beepsens = 0.0f;  // LdAirSen, 0 to 5
    float clipper_hiss_safety_limiter = 0.0f;  // LdAirSaf, 0 to 5, shown in %
    uint8_t clipper_highs_gap_protection_always = 0;  // LdGapAlw
    uint8_t clipper_highs_gap_protection_always_hq = 0;  // LdGapAHq
    uint8_t clipper_highs_gap_protection_preemphasized = 0;  // LdGapPre
    uint8_t clipper_highs_gap_protection_preemphasized_hq = 0;  // LdGapPHq
    int32_t clipper_new_highs_gap_protection = 0;  // LdGapNw, 0 to 5
    uint8_t clipper_new_bass_gap_protection_on = 0;  // LdGapABO
    int32_t clipper_new_bass_gap_protection_separate_stages = 0;  // LdGapNB, 0 to 2
    int32_t clipper_new_bass_gap_protection_total_stages = 0;  // LdGapNBT, 0 to 7
    float clipper_new_bass_gap_protection_bassfreq = 0.0f;  // LdGapABF, 40 to 160 Hz
    float new_highs_gap_protection_threshold = 0.0f;  // LdGapHBT, 1 to 5, shown in %
    uint8_t clipper_new_highs_gap_protection_prefilter_on = 0;  // LdGapHFO
    float clipper_new_highs_gap_protection_prefilter_strength = 0.0f;  // LdGapHFS, 0 to 10, shown in %
    uint8_t clipper_new_highs_gap_protection_preclip_on = 0;  // LdGapHPO
    float clipper_new_highs_gap_protection_preclip_level = 0.0f;  // LdGapHPL, factor 0.25 to 2, shown in dB
    float loud_highs_gap_protection_highs_offset = 0.0f;  // LdGapHHO, 1500 to 5000 Hz
    uint8_t clipper_smoothe_highs_early = 0;  // LdGapSE
    uint8_t clipper_bass_high_imd_reduction_legacy = 0;  // LdBsBCLe
    float clipper_bass_high_imd_reduction_strength = 0.0f;  // LdBsBCSt, 0 to 4, shown in %
    float clipper_bass_high_imd_reduction_threshold = 0.0f;  // LdBsBCST, 0 to 0.5, shown in %
    float clipper_bass_high_imd_reduction_start = 0.0f;  // LdBsBCSF, 0 to 150 Hz
    float clipper_bass_mids_imd_reduction_strength = 0.0f;  // LdBsBMSt, 0 to 8, shown in %
    float clipper_bass_mids_imd_reduction_threshold = 0.0f;  // LdBsBMST, 0 to 0.5, shown in %
    float clipper_bass_mids_imd_reduction_start = 0.0f;  // LdBsBMSF, 0 to 150 Hz
    float imd_fixed_a = 0.0f;  // fixed
    float imd_fixed_b = 0.0f;  // fixed
    int32_t clipper_bass_strict_clipping_reps = 0;  // LdBsClSt, 0 to 10
    int32_t clipper_highs_protection_reps = 0;  // LdHiPrRe, 0 to 10
    int32_t clipper_mids_strict_clipping_reps = 0;  // LdMdClSt, 0 to 3
    float loudness_sloppy_followup_distortion = 0.0f;  // LdBsSlop, factor 1 to 2, shown in dB
    uint8_t clipper_protect_voice_vibrations = 0;  // LdVoice
    uint8_t controlled_distortion = 0;  // LdDisCo
    float controlled_distortion_lowerlimit = 0.0f;  // LdDisCB, factor 0 to 2, shown in dB
    float controlled_distortion_sensitivity = 0.0f;  // LdDisCS, 0 to 30
    float controlled_distortion_threshold = 0.0f;  // LdDisCT, 1 to 5
    float controlled_distortion_sand_filter_width = 0.0f;  // LdDisSW, 0 to 10000 Hz
    float controlled_distortion_sand_filter_threshold = 0.0f;  // LdDisST, factor 0 to 1, shown in dB
    uint8_t composite_low_frequencies_traditional_method = 0;  // COMPOST
    uint8_t composite_high_frequencies_traditional_method = 0;  // COMPOSH
    uint8_t loudness_pre_limiter_on = 0;  // LdPreOn
    int32_t loudness_pre_limiter_bands = 0;  // LdPreBnd, list below
    float loudness_pre_limiter_level_clip = 0.0f;  // LdPreLvC, factor 0.25 to 1.28, shown in dB
    float loudness_pre_limiter_level_clip_threshold = 0.0f;  // LdPreLvT, factor 0.25 to 1.28, shown in dB
    float loudness_pre_limiter_smother = 0.0f;  // LdPreSmo, 0 to 1
    uint8_t loudness_pre_limiter_after_abdp = 0;  // LdPreAB
    uint8_t loudness_pre_limiter_hear = 0;  // LdPreHea
    uint8_t loudness_pre_limiter_diff = 0;  // LdPreDIF
    uint8_t bass_clip_diff = 0;  // LdProDIF
    float loudness_pre_limiter_tones_only = 0.0f;  // LdPreTon, 0 to 1, shown in %
    float loudness_pre_limiter_tones_only_threshold = 0.0f;  // LdPreToT, 0 to 0.5, shown in %
    uint8_t clipper_smallfilter = 0;  // LdSmallF
    uint8_t clipper_upsampled_highs_clipping = 0;  // LdBsHClp
    uint8_t new_clip_method_mirror_drel = 0;  // LdMQDrel
    int32_t clipper_quality_composite_drel = 0;  // LdQualCL, 0 to 18
    int32_t clipper_quality_composite_drel_reps_upsampled = 0;  // LdQualUp, 1 to 12
    uint8_t clipper_filter_n7_reps20 = 0;  // LdN7R20
    uint8_t clipper_prioritize_mids = 0;  // LdPMid
    uint8_t clipper_run_as_limiter = 0;  // LdRAL
    float clipper_limit_instead_attack_time_ms = 0.0f;  // LdLAtt, 1 to 50 ms
    float clipper_limit_instead_release_time_ms = 0.0f;  // LdLRel, 1 to 2000 ms
    float clipper_limit_instead_bass_sensitivity = 0.0f;  // LdLIBS, 0 to 10
    float clipper_limit_instead_bass_size_hz = 0.0f;  // LdLRelHz, 50 to 500 Hz
    float clipper_limit_instead_maximum_relative_time = 0.0f;  // LdLIMRT, 0 to 1, shown in %
    float clipper_limit_instead_attenuation = 0.0f;  // LdLIMAt, factor 0.9 to 1, shown in dB
    float clipper_limit_instead_smooth_to_right_time = 0.0f;  // LdLISRT, 0.1 to 1000 ms
    uint8_t clipper_limit_instead_legacy = 0;  // LdLIMLg
    uint8_t bass_legacy_855_bass_clipper = 0;  // LdBsL855
    int32_t bass_new_900_bass_clipper_steps = 0;  // LdBs900S, 1 to 8 stages
    float midbass_fixed = 0.0f;  // fixed
    int32_t clipper_new_highs_gap_protection_method = 0;  // LdGapMe, list below
    uint8_t gap_fixed_flag = 0;  // fixed
    float loud_highs_gap_protection_high_frequency_priority = 0.0f;  // LdGapHHH, 0 to 2, shown in %
    uint8_t loud_highs_gap_protection_high_frequency_priority_legacy_on = 0;  // LdGapHHL
    uint8_t clipper_even_harmonics_on = 0;  // LdEvenOn
    float clipper_even_upto_start = 0.0f;  // LdEvenFr, 0 to 10000 Hz
    float clipper_even_upto_end = 0.0f;  // LdEvenTo, 0 to 10000 Hz
    float clipper_even_multiply = 0.0f;  // LdEvenMl, 0 to 0.5, shown in %
    float clipper_even_limit = 0.0f;  // LdEvenLm, 1 to 11, shown in %
    int32_t lossy_fixed = 0;  // fixed
    uint8_t override_optimize_for_lossy_codec = 0;  // FiLossy
};

// The clipper's settings record: the values and the distortion curve, whose
// slot caches every clip stage shares.
struct ClipperSettings : ClipperValues {
    // Every field zero; SetDefaults gives the defaults.
    ClipperSettings() = default;

    // Writes every default into the record: the curve record is initialised
    // and then takes band count 12, 64 response values and curve kind -1.
    void SetDefaults();

    // Distortion-curve level (dB) for a controlled-distortion base level b:
    // 20 log10(1 + max(b, 0)); 0 for a NaN base level.
    static float DistortionCurveLevel(float base_level);

    // Sets the distortion curve's level from controlled_distortion_lowerlimit.
    // The curve's change counter moves only when the level differs from the
    // one it holds. True when it changed.
    bool UpdateDistortionCurveLevel();

    // Maximum distortion per frequency (key ClPEQ): band count 12, 64 response
    // values, curve kind -1; its level follows controlled_distortion_lowerlimit.
    DistortionControl distortion_per;
};
