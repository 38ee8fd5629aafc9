// Settings record of the declipper (stage "DC" of the pre-cleanup chain).
//
// Bytes are switches (bit 0 read); "linear" values are amplitude ratios; levels
// are in sample units (full scale +-32768). The module works on its own copy,
// handed over at a block edge (DeclipperParams).
#pragma once

#include <cstdint>

// "Declip if": which peak level the detection margins refer to.
enum DeclipIfType : int32_t {
    kDeclipIfShortTerm = 1,
    kDeclipIfLongTerm = 2,
    kDeclipIfEither = 3,
    kDeclipIfBoth = 4,
};

struct DeclipperSettings {
    uint8_t declipper_on = 0;                                        // "DcEnable" (read by the chain)
    uint8_t declipper_analog_input = 0;                              // "DcAnalog"
    float declipper_max_restored_peak = 4.0f;                        // "DcMaxPk" linear, 1 .. 8
    float declipper_quality = 25.0f;                                 // "DcQual" base step count, 1 .. 40
    float declipper_stepreduction = 0.87f;                           // "DcStepRd" 0 .. 0.98
    float declipper_maxdistortion = 0.11f;                           // "DcMaxDis" 0.01 .. 0.25
    float declip_margin_definitely = 0.97f;                          // "DcMarDef"
    float declip_margin_likely = 0.8f;                               // "DcMarLik"
    float declip_margin_maybe = 0.67f;                               // "DcMarMay"
    float not_clipped_if_below = 1020.0f;                            // "DcNotBel" sample units
    uint8_t only_declip_if_tilt_found = 1;                           // "DcChkTil"
    float straight_line_margin = 0.45f;                              // "DcStrMar"
    float clipped_if_below_short_term_margin = 0.27f;                // "DcShoMar"
    uint8_t clipped_if_below_short_term_margin_on = 1;               // "DcShoMOn"
    uint8_t declipper_do_not_allow_peaks_to_become_lower = 0;        // "DcForHi"
    float declipping_do_not_declip_if_not_needed_strength = 1.0f;    // "DcIncStr" 0 .. 3
    float declipping_do_not_declip_if_not_needed_strength_more = 1.0f;  // "DcIncTxt" 0 .. 2
    float percentage_of_samples_in_history_to_remove = 0.31f;        // "DcLMIgnL"
    float percentage_of_samples_in_history_to_remove_short = 0.62f;  // "DcLMIgnS"
    float default_center_tilt = 0.0f;                                // "DcTilDef" half turns
    float tilt_maximum_motion = 0.027777778f;                        // "DcTilMov"
    uint8_t tilt_level_detection = 1;                                // "DcTiltOn"
    float tilt_minimum_level = -0.25f;                               // "DcTilMin"
    float tilt_maximum_level = 0.25f;                                // "DcTilMax"
    uint8_t histogram_clipping_must_be_symmetrical = 0;              // "DcChkSym"
    int32_t declip_if = kDeclipIfEither;                             // "DcIfType" 1 .. 4
    float declip_if_long_margin = 0.92f;                             // "DcIfMar" linear
    uint8_t dynamically_adjust_likely = 1;                           // "DcDynLik"
    uint8_t dynamically_adjust_maybe = 1;                            // "DcDynMay"
    float declipper_AllowAddDynamics_static = 1.0f;                  // "DcDynSta" linear, 1 .. 4
    float declipper_AllowAddDynamics_dynamic = 1.0f;                 // "DcDynDyn" 0 .. 1
    float veil_normal_downspeed_dB_ms = 0.44f;                       // "DcVeiNDw"
    float veil_after_spike_downspeed_dB_ms = 1.16f;                  // "DcVeiSDw"
    float veil_downspeed_reduction_time_ms = 1.62f;                  // "DcVeiS2N"
    float veil_margin = 0.9f;                                        // "DcVeiMar"
    uint8_t declipper_mp3 = 1;                                       // "DcMp3"
    float declipper_mp3_margin = 0.925f;                             // "DcMp3Mar" linear
    int32_t declipper_mp3_margin_samples = 1;                        // "DcMp3Smp" 0 .. 10
};

// The eight-character settings keys of the record, in field order.
constexpr int32_t kDeclipperSettingCount = 38;
extern const char* const kDeclipperSettingKeys[kDeclipperSettingCount];

// Option texts of "Declip if" for the values 1 .. 4.
extern const char* const kDeclipIfOptionTexts[4];

// The declipper's record under the module contract: its settings and the
// options of the block, which what the stages before it did with the block
// decides (so its stage row sets them at each block edge).
struct DeclipperParams {
    DeclipperSettings record;
    uint8_t channel_thread = 1;      // channel 1 may run on the channel thread
    uint8_t alternative_window = 0;  // the block under the alternative window v = 0.04 + 0.96 z
    uint8_t hum_remover = 0;         // the window gets a floor that follows the block's edge level
    int32_t cpu_limit_level = 0;     // "Limit CPU": caps the precision settings
};
