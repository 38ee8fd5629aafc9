// Settings records of the equaliser stages and the bass and highs effect slots
// (EQ .. EQ 4, BIYF0-2 with the Sub Bass Boost, HIYF0-2), as parts of
// DspSettings. The chain reads the switches, locations and blend values here;
// the modules read their own records (the curves, the band records).
#pragma once

#include <cstdint>

#include "dsp/filters/response_curve.h"
#include "modules/bass/bass_boost_settings.h"
#include "modules/bass/basstardizer_settings.h"
#include "modules/bass/biyf_settings.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/highs/brightness_settings.h"
#include "modules/highs/highs_exciter_settings.h"
#include "modules/restoration/spectral_hole_settings.h"

// Where the main equaliser runs (PARAM_equalizer_before_mb): 0 and 1 at EQ,
// 2 at EQ 2, 3 at EQ 3, 4 at EQ 4; any other value nowhere.
enum EqualizerLocation : int32_t {
    kEqBeforeMultibands = 0,
    kEqBetweenMultibands = 1,
    kEqBetweenMultibandsNew = 2,
    kEqBeforeMultiband2 = 3,
    kEqBeforeClipper = 4,
};

// The main equaliser: one record for the four places.
struct MainEqualizerSettings {
    uint8_t on = 0;             // PARAM_equalizer_on ("EqOn")
    uint8_t diff = 0;           // PARAM_equalizer_diff ("EqDiff")
    int32_t before_mb = 0;      // PARAM_equalizer_before_mb ("EqBefM", "Location")
};

// The bass compressor's place (PARAM_NCME_BASS_after_mb1): 0 at EQ, 1 at EQ 2,
// anything else nowhere in this chain.
struct BassCompressorPlace {
    uint8_t on = 0;             // PARAM_NCME_BASS_on ("Enable Bass EQ")
    int32_t after_mb1 = 0;      // PARAM_NCME_BASS_after_mb1
};

// True Bass (PARAM_biyf_*), the bands' records included.
struct TrueBassSettings {
    uint8_t on = 0;                        // PARAM_biyf_on ("BiyfOn12")
    int32_t before_mb = 0;                 // PARAM_biyf_before_mb ("BiyfBefM"): slot 0, 1 or 2
    float relative_hpf = 1.0f;             // PARAM_biyf_relative_non_phase_linear_hpf_frequency ("BiyfHPF")
    BiyfSettings bands;                    // band 1, band 2 and PARAM_BIYF_voice_effect
    uint8_t legacy_incoming_copy = 0;      // PARAM_biyf_compatibility_legacy_incoming_copy
};

// Sub Bass Boost: the equaliser's record (curve, switch, blend values) and the
// gain engine's record (with its difference flag).
struct SubBassSettings {
    uint8_t on = 0;                        // PARAM_biyf_equalizer_on ("Sub Bass Boost")
    float reduction = 0.0f;                // PARAM_biyf_biyfEqualizer_reduction, r (fraction)
    float effect_strength = 1.0f;          // PARAM_biyf_biyfEqualizer_effectStrength, s
    float quick = 1.0f;                    // copy of PARAM_QUICK_BIYF, 0.5 .. 2
    ResponseCurve curve;                   // PARAM_biyf_equalizer_peq
    uint8_t diff = 0;                      // PARAM_biyf_equalizer_diff
    LevelControlSettings gain_level;       // the engine's level record
    BandGainSettings gain;                 // PARAM_biyf_Singleband_*
};

// The placeable highs and bass effects of HIYF0-2 and the Immersive Bass.
struct HighsEffectsSettings {
    uint8_t all_bass_highs = 1;            // PARAM_AllBassHighs_Enabled
    uint8_t hiyf_on = 0;                   // PARAM_hiyf_on (Absolute Highs)
    int32_t hiyf_before_mb = 0;            // PARAM_hiyf_before_mb
    HighsExciterSettings highs_exciter;    // PARAM_HE_on, PARAM_HE_diff, PARAM_HE_place, ...
    uint8_t bass_boost_enabled = 0;        // PARAM_BassBoost_Enabled
    uint8_t bass_boost_difference = 0;     // PARAM_BassBoost_Difference
    int32_t bass_boost_before_mb = 1;      // PARAM_bassboost_before_mb: 1 at HIYF1, 2 at HIYF2
    BasstardizerSettings basstardizer;     // new-mode Bass Boost; `legacy_mode` selects the legacy one
    BasstardizerSettings bassbrasko;       // Immersive Bass: enabled, difference, place
    // The legacy Bass Boost's module record (strength, drive, band edges, clip
    // level). Its enabled, difference and before_mb fields are not read: the
    // chain takes the switch, difference flag and location from the bytes above.
    BassBoostSettings bass_boost;
    // The Bass Exciter (HIYF2): a spectral-hole module of the bass kind. `on`
    // is PARAM_BE_on, `diff` PARAM_BE_diff, `swap_channels`
    // PARAM_exciter_swap_channels (defaults from SetDefaults with bass_mode 1).
    SpectralHoleSettings bass_exciter;
    // Brilliance (`on` PARAM_HBRIGHTNESS_on, `difference` its diff) and AM
    // Brilliance (PARAM_AMBRIGHTNESS_on / _diff / _AM_LPF as early_am_lowpass),
    // both in HIYF0.
    BrightnessSettings brilliance;
    BrightnessSettings am_brilliance;
    // Absolute Highs: the one record of the three highs-kind spectral-hole
    // modules (HIYF0-2; `diff`, `swap_channels` are theirs) and the level of
    // the highs noise gate after them (above 1.0 the gate runs).
    SpectralHoleSettings absolute_highs;
    float hiyf_gate_level = 0.0f;
};
