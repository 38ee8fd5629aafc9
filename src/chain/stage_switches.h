// The per-stage switches of the chain: one byte per switch (only bit 0
// counts), written by the control side (ParSet::UpdateChainSwitches) from the
// settings and read by the stage gates of every block without a lock. A
// switch that is clear skips its stage's body; the row still stores its
// checkpoint text and makes its hand-offs.
#pragma once

#include <atomic>
#include <cstdint>

using SwitchByte = std::atomic<uint8_t>;

// The option bytes and level of one of the chain's emphasis filters, as LP2
// ETC sets them up for the block (the late stages' emphasis roles).
struct EmphasisRoleOptions {
    uint8_t option[3] = {0, 0, 0};
    float level = 0.0f;
};

struct StageSwitches {
    // Front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
    SwitchByte fm_analysis{0};        // de-emphasis of the input before the analysis
    std::atomic<int32_t> fm_emphasis_type{-1};  // the de-emphasis's type; used when >= 0
    SwitchByte dehummer{0};           // PN or PN2 (the dehummer's enable setting)
    SwitchByte declipper{0};          // DC
    SwitchByte declip_option_1{0};    // a level of the declipper's parameters is above 0
    SwitchByte declip_option_2{0};    // the hum remover is switched on
    SwitchByte dequantizer{0};        // DQ (the dequantizer's enable setting)
    SwitchByte delossifier_full{0};   // delossifier on and FFT size >= 2^12: the spectral pass
    SwitchByte delossifier_hole{0};   // delossifier on and FFT size >= 2^11: the hole filler
    SwitchByte hole_run{0};           // the spectral-hole filler may run in DL
    SwitchByte noise_gate{0};         // NG ETC (PARAM_NoiseEnabled)
    // Input, phase rotation, stereo, fake stereo and pre-amplifier (II .. DL).
    SwitchByte input_highpass{0};       // II: IIR highpass at the bandpass lower edge
    SwitchByte low_latency_rotation{0}; // II: phase rotation by the impulse history (block order <= 10)
    SwitchByte fft_rotation{0};         // PR ETC: phase rotation by the rotator (block order > 10)
    SwitchByte input_lowpass{0};        // PR ETC: FFT low-pass at the bandpass upper edge
    SwitchByte azimuth{0};              // ST: the first stereo record: azimuth, phase limit, inverted-channel fix
    SwitchByte reverb_protection{0};    // ST: five-band stereo boost with reverb protection
    SwitchByte stereo_image{0};         // ST: stereo image (and the stereo-phase step with it)
    SwitchByte stereo_reverb{0};        // SD
    std::atomic<float> pre_amp_gain{1.0f};  // DL (after the fake stereo): gain of the whole block (1.0: untouched)
    // Natural dynamics, phase equaliser, AGC stages, ICN1, AG-C, AG-C2 (ND .. AG-C2).
    SwitchByte natural_dynamics{0};   // ND
    SwitchByte low_cut[4] = {};       // the four low-cut switches: all set, ND and PE get the low-frequency value
    SwitchByte phase_equalizer{0};    // PE: the phase equaliser
    SwitchByte auto_eq{0};            // PE: the auto equaliser
    SwitchByte low_level_boost{0};    // after PE: the two band-gain engines of the low-level boost
    SwitchByte pre_agc{0};            // after PE: the pre-AGC compressor
    SwitchByte agc{0};                // AG
    SwitchByte agc_prepass{0};        // AG: the bass and highs pre-pass
    SwitchByte precomp_bass{0};       // AG2: the bass pre-compressor
    SwitchByte post_agc{0};           // AG-C
    SwitchByte post_agc_2{0};         // AG-C2
    std::atomic<float> low_cut_factor{0.0f};  // c of the low-frequency value (Hz)
    // Equalisers and the bass and highs effect slots (EQ .. EQ 4, BIYF, HIYF).
    SwitchByte equalizer{0};          // PARAM_equalizer_on
    SwitchByte bass_eq{0};            // the bass compressor (PARAM_NCME_BASS_on)
    SwitchByte biyf_band1{0};         // AllBassHighs and biyf_on and biyf1_on
    SwitchByte biyf_band2{0};         // AllBassHighs and biyf_on and biyf2_on
    SwitchByte sub_bass{0};           // AllBassHighs and biyf_on and biyf_equalizer_on
    SwitchByte precise_highpass{0};   // PARAM_highpass_precise_filter_2019
    SwitchByte brightness_h{0};       // PARAM_HBRIGHTNESS_on
    SwitchByte brightness_am{0};      // PARAM_AMBRIGHTNESS_on while the AM flag is set
    SwitchByte bass_boost_legacy{0};  // AllBassHighs and BassBoost_Enabled and basstardizer.legacy_mode
    SwitchByte bass_boost_new{0};     // AllBassHighs and BassBoost_Enabled and not basstardizer.legacy_mode
    SwitchByte immersive_bass{0};     // AllBassHighs and BassBrasko_Enabled
    // Multiband, LP ETC, SB1, SB2, ICN2, 412-1, ILDP.
    SwitchByte multiband_limiter{0};  // MB2 (the ten-band limiter's enable setting)
    SwitchByte mb_compressor_1{0};    // MB3: the first compressor
    SwitchByte mb_compressor_2{0};    // the second compressor (MB3 in parallel mode, else EQ 3)
    SwitchByte mb_parallel{0};        // both compressors on, side by side with a blend
    SwitchByte mb_link{0};            // both compressors on, sharing the band-link record
    std::atomic<float> mb_low_value{0.0f};  // L of the main chain's multiband compressors
    SwitchByte band_b{0};             // LP ETC: band filter B (with band_b_second)
    SwitchByte band_b_second{0};
    SwitchByte band_b_low_rounded{0}; // clear: B's lower edge lowered by band_b_low_offset bins
    std::atomic<uint8_t> band_b_low_offset{1};
    std::atomic<uint8_t> bandpass_option{1};  // the band filters' smooth-low byte
    SwitchByte early_bass_clipper{0}; // LP ETC: bass-clipper switch set and its position setting 1
    SwitchByte singleband{0};         // SB1
    SwitchByte fft_agc{0};            // SB1 in its block-FFT form
    SwitchByte singleband2{0};        // SB2
    SwitchByte cleanup_band_gain{0};  // ICN2's band-gain part
    std::atomic<uint8_t> cleanup_option{0};   // ICN2: the clean-up clip's harmonic floor
    SwitchByte bass_protection{0};    // ILDP's switch as LP ETC and LP2 ETC read it (band filter B waits for it)
    // LP2 ETC, ES, FC, 412-1B, C/L, 412-2.
    SwitchByte stereo_matrix[3] = {};     // LP2 ETC: any set configures the stereo matrix
    SwitchByte stereo_matrix_enable{0};   // LP2 ETC: the matrix runs (two channels)
    SwitchByte emphasis_option{0};        // LP2 ETC: emphasis option byte of the emphasis filters
    SwitchByte output_emphasis_option{0}; // LP2 ETC: output-emphasis option byte (second C/L, second wide)
    SwitchByte composite_option{0};       // LP2 ETC: composite option byte (wide output filters)
    std::atomic<float> emphasis_level{0.0f};  // LP2 ETC: emphasis level of the emphasis filters
    SwitchByte min_phase_deemphasis{0};   // the output's de-emphasis has the network's phase (C/L first, wide first)
    SwitchByte deesser{0};                // ES; when set FC only tracks peaks (no clip pass)
    SwitchByte tracker_stats{0};          // FC: the tracker's statistics byte
    SwitchByte tracker_extra[2] = {};     // FC: the tracker's first and third extra option bytes
    SwitchByte bs412_option{0};           // 412-1B: copied into the controller before each pass
    SwitchByte deferred_bandpass{0};      // LP2 ETC: LP ETC left band filter B's pass to LP2 ETC
    SwitchByte late_bass_clipper{0};      // LP2 ETC: bass-clipper switch set and its position setting 0
    std::atomic<int32_t> bass_clip_hear_level{65};  // 65, 61 or 60 by the bass clipper's hear selector
    // Output stages and stereo paths.
    SwitchByte late_stereo_image{0};      // the late stereo image step (two channels)
    SwitchByte path_image[2] = {};        // the Multipath [0] and Streaming [1] stereo image modules
    std::atomic<float> drive_offset{0.0f};      // path drive = offset + 1.0
    std::atomic<float> streaming_factor{1.0f};  // the Streaming path's drive factor
    std::atomic<float> bs412_compensation{0.0f};  // the BS.412 compensation factor
    SwitchByte ms_clipper{0};             // the final clip in mid/side (two channels)
    SwitchByte ms_limiter{0};             // the hard limiter in mid/side (two channels)
    SwitchByte clip_option[2] = {};       // the clipper option bytes handed to the final clipper
    SwitchByte clip_two_channel{0};       // the block's single clip pass asks for the two-channel road
    SwitchByte clip_mask{0};              // the output clip's mask byte (RF-mask passes, reduced high ceiling)
    std::atomic<float> clip_drive[2] = {1.0f, 1.0f};  // clamp factors of positive [0] and negative [1] peaks
    SwitchByte hard_limiter{0};           // the output hard limiter
    SwitchByte limiter_option{0};         // its option byte (oversampled peak detection)
    std::atomic<float> limiter_level{0.0f};     // L: the limiter's level reduction (ceiling 1 - L)
    SwitchByte limiter_makeup{0};         // makeup gain after the limiter
    std::atomic<float> makeup_level{1.0f};
    SwitchByte path_filter{0};            // emphasis pass before Multipath and after the limiter (output copy)
    SwitchByte output_emphasis[2] = {};   // the two output emphasis filters (second option bytes)
};
