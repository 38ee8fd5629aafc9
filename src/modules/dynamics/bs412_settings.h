// Settings record of the BS.412 multiplex-power controller with its derived
// levels, apart from the controller class (bs412_controller.h).
#pragma once

#include <cstdint>

#include "modules/dynamics/band_gain_settings.h"

class EmphasisFilter;
struct LevelControlSettings;

struct Bs412Settings {
    uint8_t riseLimit = 0;                 // copied into the safety limiter's rise limit
    float headroom = 0.15f;                // headroom below the target
    float maxDeviation = 75.0f;            // kHz, "Max MPX deviation"
    float amplification = 1.0f;            // input drive of Process (linear)
    uint8_t amplificationAutoAdjust = 1;   // drive follows the target level
    float targetLevel = 0.0f;              // dB, "Target maximum level (60 s)"
    float dynamics = 2.75f;                // dB, safety limiter above the target
    float hfLimiterThreshold = 1.0f;       // dB
    float lfLimiterThreshold = 1.0f;       // dB
    float bassCoupling = 0.5f;             // 0..1
    float attackShape = 3.0f;              // exponent of the level factor
    int32_t location = 0;                  // not read by the controller
    float upSpeed = 2.2565e-05f;
    float downSpeed = 0.000252777f;
    float removePeaksAbove = 1.5f;
    uint8_t bassWeightingCompat = 0;
    float hotExtraDynamics = 1.1220185f;
    uint8_t legacyMode = 0;
    float riseSpeedMultiplier = 4.0f;      // "Rise faster"
    float intervalMultipliers[8] = {0.87096357f, 0.88104886f, 0.89125091f, 0.90157115f,
                                    0.91201085f, 0.92257142f, 0.9332543f,  0.94406086f};
    // Derived by the rate set-up whenever the settings change.
    float referenceLevel = 1.0f;           // RMS amplitude of the target
    float dynamicsLevel = 1.0f;
    float driveCorrection = 1.0f;
    float limiterLevel = 1.0f;
    float hfFactor = 1.0f;
    float lfFactor = 1.0f;
    uint8_t riseFasterIfDeep = 0;
    uint8_t linearDownSpeeds = 0;
    uint8_t combineMultiplierMethods = 0;
    uint8_t linearRiseSpeed = 0;
    uint8_t forcedDropOnHighOutput = 1;
    float dropMixStrength = 0.5f;
    float dropDownMultiplier = 2.5f;
    float dropUpMultiplier = 0.5f;
    float collectedRate = -1.0f;           // Hz of the stream given to AccumulateInputPower
    LevelControlSettings* hotLevelSettings = nullptr;
    BandGainSettings* hotEngineSettings = nullptr;

    // The derived fields above, from the settings, as the rate set-up does
    // whenever they change. The pilot and RDS carry power of their own that
    // the 60 s limit counts: their deviations (kHz, 0 when off) take that
    // power out of the reference the limiters aim at, and the input drive
    // follows the reduced reference. `hotCompressorOn` raises the dynamics
    // level by the hot compressor's extra dynamics.
    void DeriveLevels(float pilotDeviationKhz = 0.0f, float rdsDeviationKhz = 0.0f,
                      bool hotCompressorOn = false);
};

// The controller's record as the module takes it at a block edge.
struct Bs412Params {
    Bs412Settings record;            // with its derived levels; its two record pointers are not read
    uint8_t hot_compressor = 0;      // the hot sound compressor runs (its level record is switched on)
    BandGainParams hot_engine;       // the hot sound compressor's record
    uint8_t hf_limiter = 0;          // the HF limiter runs ("De-esser threshold")
    // The emphasis pair the HF limiter blends through (the chain's emphasis
    // bank designs them for the block; null: no HF limiter).
    EmphasisFilter* pre_emphasis = nullptr;
    EmphasisFilter* de_emphasis = nullptr;
};

// RMS amplitude of a sine that peaks at 19/75 of full scale.
constexpr float kBs412ReferenceRms = 5869.854f;
// reference level = 2^(target dB / 6) x kBs412ReferenceRms
float bs412_reference_level(float target_level_db);
