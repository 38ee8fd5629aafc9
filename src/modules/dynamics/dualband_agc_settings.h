// Settings record of the dual-band AGC, apart from its module class
// (dualband_agc.h).
#pragma once

#include <cstdint>

struct EmphasisSettings;
struct LevelControlSettings;
struct ResponseCurve;

struct DualbandAgcSettings {
    float reserved0 = 0.0f;
    // Speeds per sample at 44.1 kHz, shown on the page as dB/s at 6 dB from
    // the goal (x 381,735 for the rise, x 37,279.5625 for the fall). They
    // start as a slow, riding AGC: about 2 dB/s of rise and 20 dB/s of fall
    // (zero speeds would freeze the trackers and leave only the instant
    // block limiter, which follows every change within one block).
    float attackSpeed12 = 0.0000052f;    // PARAM_DualbandAtt1: gain rise
    float attackSpeed3 = 0.0000052f;     // PARAM_DualbandAtt2
    float reserved1 = 0.0f;
    float decaySpeed12 = 0.00054f;       // PARAM_DualbandDec1: gain fall
    float decaySpeed3 = 0.00054f;        // PARAM_DualbandDec2
    uint8_t bs412Prepare = 0;            // PARAM_agc_bs412_prepare_on
    // Peak limits as factors of the band's target (1 to 5 on the page, shown as
    // 100 to 500 %). They start where the page rows do, 150 %: at 100 (10,000 %)
    // the limit could never be reached and the page's value would be a fiction.
    float peaks1 = 1.5f;                 // PARAM_Dualband_RemoveRemainingPeaksAbove
    float peaks23 = 1.5f;                // PARAM_Dualband_RemoveRemainingPeaksAbove2
    float gatingLevel = 0.0f;            // PARAM_Dualband_GatingLevel
    int32_t bands = 1;                   // PARAM_Dualband_UseTwoBands: 1, 2 or 3
    float highsRelVolume = 1.0f;         // PARAM_Dualband_HighsRelativeVolume
    float veryHighsMaxRelVolume = 1.0f;  // PARAM_Dualband_VeryHighsMaxRelativeVolume
    float highsMaxRelVolume = 1.0f;      // PARAM_Dualband_HighsMaxRelativeVolume
    float channelSeparation = 1.0f;      // PARAM_Dualband_ChannelSeparation
    // Band 1 follows band 2 with ratio 1 + strength while it stays less than the
    // highs maximum above it (0 or less: off). It starts where its page row does
    // (100 %), whose range (1 to 500 %) never switches it off; one band has no lock.
    float lockStrength = 1.0f;           // PARAM_Agc_Dualband_LockBassToBand2Strength
    float upPush = 0.0f;                 // PARAM_Dualband_UpPush
    uint8_t peaksMono = 0;               // PARAM_Dualband_RemoveRemainingPeaksMono
    // The engine's own jump ratio and range: at 0 the slow trackers would jump
    // to every lower target at once.
    float jumpThreshold = 1.75f;         // PARAM_agc_rms_jump_threshold
    float jumpWidth = 0.75f;             // PARAM_agc_rms_jump_steepness
    uint8_t gatingNoPreamp = 0;          // PARAM_Agc_gating_no_preamp
    float startupInputLevel = 1.0f;      // PARAM_agc_startup_input_level
    float reduceLoudFreqs = 0.0f;        // PARAM_agc_reduce_loud_freqs
    uint8_t improvedRelease = 0;         // PARAM_AGC_improved_release
    // The engines' sub-frame length in samples (512, 1,024 or 2,048; 16,384,
    // "Follow latency", never splits a block), from the page's start.
    int32_t blockSize = 1024;            // PARAM_AgcBlockLatencySize
    uint8_t matrix = 0;                  // PARAM_multibandAgc_matrix
    float matrixReduceStereo = 0.0f;     // PARAM_multibandAgc_matrix_reducestereo
    float matrixChannelMix = 0.0f;       // PARAM_multibandAgc_matrix_reducestereo_channelmix
    uint8_t matrixChannelMax = 0;        // PARAM_multibandAgc_matrix_reducestereo_channelmix_max
    uint8_t powerBass = 0;               // PARAM_Dualband_SeparateBass
    uint8_t powerHighs = 0;              // PARAM_Dualband_SeparateHigh
    uint8_t bassDifference = 0;          // PARAM_Dualband_SeparateBass_diff
    float bassFreq = 100.0f;             // PARAM_Dualband_SeparateBass_freq (Hz)
    float bassSlope = 6.0f;              // PARAM_Dualband_SeparateBass_freq_steepness (dB)
    float highsFreq = 5000.0f;           // PARAM_Dualband_SeparateHigh_freq (Hz)
    float highsSlope = 6.0f;             // PARAM_Dualband_SeparateHigh_freq_steepness (dB)
    // The boost thresholds and release factors start where their page rows
    // do (0 dB over, factor 1): at a release factor of 0 a boost could never
    // rise above unity.
    float bassThreshold = 0.0f;          // PARAM_Dualband_SeparateBass_agcbass_offset
    float highsThreshold = 0.0f;         // PARAM_Dualband_SeparateHigh_agchigh_offset
    float bassMaxBoost = 1.0f;           // PARAM_Dualband_SeparateBass_agcbass_extra_loudness
    float highsMaxBoost = 1.0f;          // PARAM_Dualband_SeparateHigh_agchigh_extra_loudness
    float bassBoostRelease = 1.0f;       // PARAM_DualBand_SeparateBass_increase_release
    float highsBoostRelease = 1.0f;      // PARAM_DualBand_SeparateHigh_increase_release
    uint8_t ratioDbStyle = 0;            // PARAM_Dualband_RatioType
    EmphasisSettings* emphasis = nullptr;   // the weighting filter's settings (not owned)
    LevelControlSettings* level = nullptr;  // on, amplification, threshold, ratio,
                                            // itu1770_head/_bass, window (not owned)
};

// What the AGC takes of its level record (LevelControlSettings).
struct DualbandAgcLevel {
    float amplification = 1.0f;  // drive in front of the AGC
    float threshold = 8192.0f;   // maximum volume of band 1, sample units
    float ratio = 1.0f;
    float window = 0.0f;         // tolerance around the target, dB
    uint8_t itu1770_head = 0;    // weighting tables of the detection
    uint8_t itu1770_bass = 0;
};

// The AGC's record as the module takes it at a block edge.
struct DualbandAgcParams {
    DualbandAgcSettings record;  // its two pointers are not read: see below
    DualbandAgcLevel level;
    uint8_t prepass = 0;         // the bass and highs pre-pass runs before the AGC
    // The weighting filter's record (its time constant and curve switch, kept
    // current by the settings side) and the side-chain curve it adds (null:
    // the record's own). Both stay with the settings: the curve keeps its
    // tables up to date where it lives.
    EmphasisSettings* weighting = nullptr;
    ResponseCurve* side_chain_curve = nullptr;
    // Options of the block: the detection follows the multiplex power while
    // BS.412 runs ("Prepare for BS412"), and the gate may follow the level
    // before the pre-amplifier (its gain).
    uint8_t multiplex_prep = 0;
    float preamp_gain = 1.0f;
};
