// Settings record of the SpectralHole module (its highs, hole-filling and bass
// kinds), apart from the module class (spectral_hole.h).
#pragma once

#include <cstdint>

// Settings of one SpectralHole kind. SetDefaults fills the record from its two
// kind flags (filler_mode, bass_mode), which the builder sets first.
//
// Values with no settings widget are chosen so that the
// analyses are neutral: the exciter curve multipliers are all 1.0 (a flat
// curve of unit gain), its break frequencies 100 / 1,000 / 3,000 / 5,000 Hz
// (irrelevant while the multipliers are equal), the exciter filter is off; the
// weight-row and fixed-floor switches are off.
struct SpectralHoleSettings {
    uint8_t on;
    uint8_t diff;
    float volume;
    uint8_t one_band;
    uint8_t x4;
    int32_t shape_width;            // band width in bins at N = 4,096
    float shape_distance;           // band distance, fraction of the band width
    uint8_t collect_immediately;
    float start_at_freq_1;          // Hz, "Slope up to"
    float start_at_freq_2;          // Hz, generation start / no reconstruction below
    uint8_t follow_delossifier;
    float peak_distance_multiplier;
    float peak_distance_maximum;    // Hz
    int32_t before_mb;
    uint8_t filler_mode;            // kind flag: hole filling
    uint8_t bass_mode;              // kind flag: bass exciter
    float threshold;                // "Aggressiveness"
    int32_t reconstruct_top_type;   // 0 octave-wise limit, 1 top detection and cut, else none
    uint8_t top_slow_up;
    uint8_t top_flutter;
    uint8_t top_flutter_stronger;
    uint8_t use_weight_row;         // hole analysis: gain row times the weight row
    uint8_t fixed_floor;            // hole analysis: floor row of ones
    uint8_t detect_mp3;
    float maximum_gap_size;         // fraction of 512 bins
    float background_noise;         // linear
    uint8_t show_histograms;
    uint8_t bass_band_check;
    float bass_top_hz;
    float bass_low_hz;
    float rotation;                 // units of pi
    float rotation2;
    // Exciter curve, per harmonic set (0: second, 1: third harmonic).
    float exciter_mul_start[2];
    float exciter_mul_mid1[2];
    float exciter_mul_mid2[2];
    float exciter_mul_end[2];
    float exciter_start_freq[2];
    float exciter_mid1_freq[2];
    float exciter_mid2_freq[2];
    float exciter_end_freq[2];
    uint8_t exciter_filter_on;
    float exciter_filter_threshold;
    float exciter_filtered_mul_start;
    float exciter_filtered_mul_end;
    float exciter_filtered_start_freq;
    float exciter_filtered_end_freq;
    uint8_t swap_channels;
    int32_t extreme_quality;
    float voice_effect;
    float bass_weight_a;
    float bass_weight_b;

    void SetDefaults();
};

// What a SpectralHole takes at a block edge: its kind's settings record and
// the values the chain gives each block.
struct SpectralHoleParams {
    SpectralHoleSettings record{};
    // The top of the band the generation may reach (Hz): the chain's band
    // edge for the highs and bass kinds; far above any rate for the hole
    // filler.
    float reference_rate = 1000000.0f;
    // The hole filler's detected cut-off of this block (Hz, -1: none), which
    // the highs kind follows with `follow_delossifier`.
    float follow_cutoff = -1.0f;
    // The voice detection's speech amount (0 .. 1), which the bass kind's
    // `voice_effect` lowers its strength by.
    float speech_amount = 0.0f;
    // Whether channel 1 may go to the channel thread (only moves work).
    uint8_t channel_thread = 1;
    // The block becomes the generated signal alone (the "Difference" listen).
    uint8_t difference = 0;
};
