// Settings of the dynamics stages of the main chain (ND, PE, the AGC section,
// ICN1, AG-C, AG-C2), as a part of DspSettings: the stages' enable bytes, the
// AGC module's records and the values the chain itself reads around the AGC.
// The modules read their own records (the AGC's, the bass pre-compressor's,
// the band records of the multiband sets).
#pragma once

#include <cstdint>

#include "dsp/filters/emphasis_settings.h"
#include "modules/dynamics/dualband_agc_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/dynamics/precomp_bass_settings.h"

struct DynamicsStageSettings {
    DynamicsStageSettings() {
        agc.level = &agc_level;
        agc.emphasis = &agc_weighting;
    }
    DynamicsStageSettings(const DynamicsStageSettings&) = delete;
    DynamicsStageSettings& operator=(const DynamicsStageSettings&) = delete;

    // Enable and difference-listening bytes of the stages.
    uint8_t natural_dynamics_on = 0;      // ND
    uint8_t natural_dynamics_diff = 0;
    uint8_t auto_eq_on = 0;               // PE: the auto equaliser
    uint8_t low_level_boost_on = 0;       // the two band-gain engines after PE
    uint8_t low_level_boost_diff = 0;
    uint8_t pre_agc_on = 0;               // the pre-AGC compressor after PE
    uint8_t pre_agc_diff = 0;
    uint8_t agc_on = 0;                   // AG (PARAM_DualbandEnabled)
    uint8_t post_agc_on = 0;              // AG-C
    uint8_t post_agc_2_on = 0;            // AG-C2
    // The low cut ahead of the dynamics: when all four switches are set, ND and
    // PE get the low-frequency value L = max(0, lower edge - c x s^2).
    uint8_t low_cut[4] = {0, 0, 0, 0};
    float low_cut_factor = 0.0f;          // c, Hz

    // The AGC: its module record and its level record (input gain in
    // `amplification`, the target level in `threshold`, sample units).
    DualbandAgcSettings agc;
    LevelControlSettings agc_level;
    // The record of the AGC's loudness weighting filter (the ITU-BS.1770
    // tables, the peak reduction and the side-chain curve work through it);
    // its curve byte follows the side-chain switch.
    EmphasisSettings agc_weighting;
    float agc_further_level = 1.0f;       // the bass pre-compressor's level divisor (at least 1)
    float precomp_level = 1.0f;           // the bass pre-compressor's level
    uint8_t precomp_flag = 0;
    uint8_t prepass_options[2] = {0, 0};  // which boost pairs of the pre-pass the gain estimate uses
    PreCompBassSettings precomp_bass;     // AG2
};
