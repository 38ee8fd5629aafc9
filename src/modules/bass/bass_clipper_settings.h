// Settings record of the bass clipper and its mode enumerations, apart from
// the module class (bass_clipper.h).
#pragma once

#include <cstdint>

struct FftBufferPair;

// Clip laws of `clipper_mode`.
enum BassClipperMode : int32_t {
    kBassClipHard = 0,        // "Hard"
    kBassClipCubic = 1,       // "Cubic (soft)"
    kBassClipSine = 2,        // "Sine (ultrasoft)"
    kBassClipAsymptotic = 3,  // "Asymptotic (configurable)"
};

// Types of `remove_harmonics_type`.
enum BassHarmonicsType : int32_t {
    kBassHarmonicsReduce = 0,  // "Reduce all harmonics by a specified amount"
    kBassHarmonicsLimit = 1,   // "Limit harmonics below thresholds"
};

// The bass clipper's settings record, read afresh every block. Factors are
// linear amplitude factors (shown in dB).
struct BassClipperSettings {
    uint8_t enabled = 0;                        // BcEnable, read by the chain
    uint8_t difference = 0;                     // BcDiff, read by the chain
    float threshold = 0.71f;                    // BcThres, factor 0.125 .. 2
    float lowpass_freq = 70.0f;                 // BcILPF, 0 .. 150 Hz
    float lowpass_slope = 12.0f;                // BcILPS, 6 .. 32 dB/oct
    float output_lowpass_freq = 125.0f;         // BcOLPF, 0 .. 400 Hz
    float output_lowpass_slope = 12.0f;         // BcOLPS, 6 .. 32 dB/oct
    int32_t clipper_mode = kBassClipCubic;      // BcMode, 0 .. 3
    float drive = 1.0f;                         // BcDrive, factor 1 .. 2
    uint8_t reduce_valleys = 1;                 // BcVall
    float extra_soft_mode = 2.0f;               // BcExtra, overshoot softness 0 .. 2
    uint8_t extra_soft_mode_post_clip_on = 0;   // BcExtraC
    float extra_soft_mode_post_clip_level = 1.42f;  // BcExtraL, factor 1 .. 2
    int32_t location = 0;                       // BcPos, read by the chain
    float mode_3_deform_factor = 1.13f;         // BcDeFFac, 0.75 .. 1.5
    float remove_harmonics = 0.0f;              // BcClean, clean-up amount 0 .. 1
    int32_t remove_harmonics_type = kBassHarmonicsLimit;  // BcClType
    // BcCl03 .. BcCl19: maximum level in dB of harmonic n (odd n 3 .. 19 used).
    float remove_specific_harmonic[20] = {0.0f, 0.0f,  0.0f, -19.0f, 0.0f, -40.0f, 0.0f,
                                          -42.0f, 0.0f, -54.0f, 0.0f, -50.0f, 0.0f, -62.0f,
                                          0.0f, -66.0f, 0.0f, -73.0f, 0.0f, -80.0f};
    uint8_t bypass_artifact_cleanup_filter = 0;       // BcClFilt
    float remove_all_harmonics_offset = 0.0f;         // BcClOff, -12 .. 12 dB
    uint8_t post_clipper_after_harmonics_filter = 0;  // BcExtraA
};

// The final clipper's spectral block pass, which the clean-up hands the block
// to for its last step: `fn` works on `channels` in place, comparing them with
// `reference` (same layout: channel c at c x kBlockChannelStride). The stage
// that runs the module fills it in for each block (the final clipper stage and
// the processing thread's work areas); fn null: no final pass.
using BassClipperFinalPassFn = void (*)(void* stage, const FftBufferPair* buffers, void* work,
                                        int32_t log2n, void* extra, float* channels,
                                        const float* reference, int32_t channel_count);
struct BassClipperFinalPass {
    BassClipperFinalPassFn fn = nullptr;
    void* stage = nullptr;
    void* work = nullptr;   // handed to fn unchanged
    void* extra = nullptr;  // handed to fn unchanged
};

// What the bass clipper works with: its record, and what the stage gives it
// for the block: the final pass and the clip level's weight per sample (null:
// 1.0 everywhere).
struct BassClipperParams {
    BassClipperSettings record;
    BassClipperFinalPass final_pass;
    const float* weights = nullptr;
};
