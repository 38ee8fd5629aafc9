// Processing parameters of the bass effects pages (Bass EQ with its band
// pages, Immersive Bass, True Bass, Sub Bass Boost) that the module records of
// the settings record do not hold: the Bass EQ's strength, limit and silence
// values, the Hear switches, the Sub Bass Boost curve and its parametric
// point, and two values the processing publishes for the pages. Values start inside their page
// sliders' ranges, so a saved file reads back as written.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

constexpr int32_t kBassEqBands = 9;

// The Bass EQ (a nine-band bass leveller; saved under "Spectrum Bass
// Correction"): the page values that no record of the bass compressor holds.
// Its switch and location are the bass compressor slot's
// (DspSettings::bass_compressor_place); its response times, band count,
// flatness options, monitors, band layout and per-band target, strength,
// cut and boost limits, band mix, loudness weighting, channel linking and
// silence values are fields of the Bass EQ's multiband set
// (DspSettings::bass_eq), which the bass compressor reads.
struct BassEqPageFields {
    uint8_t hear = 0;
    int32_t mode_sivo = 0;                  // 0: bands relative to each other, 1: relative to the top band
    // Not settings: the factor each band's band-mix value is shown with, kept
    // up to date by the processing.
    float band_mix_factor[kBassEqBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// The Sub Bass Boost's first parametric point and the choice between the
// drawn curve and the parametric one.
struct SubBassParametricFields {
    int32_t on = 0;            // 0 draw by hand, 1 use the parametric settings
    float frequency = 60.0f;   // Hz, 10 .. 1000
    float q = 1.0f;            // 1 .. 12
    float gain = 0.0f;         // dB; no page row sets it
};

struct BassEffectsPageFields {
    BassEqPageFields eq;
    uint8_t bassbrasko_hear = 0;     // Immersive Bass
    uint8_t true_bass_hear = 0;
    uint8_t sub_bass_hear = 0;
    // The Sub Bass Boost curve as drawn on its page (the store pass also
    // copies its points into the Sub Bass equalizer's curve record).
    PeqState sub_bass_peq{};
    SubBassParametricFields sub_bass_parametric;
    // Not a setting: a value the True Bass stage publishes; 0 until the stage
    // has produced a positive one. Its relative high-pass setting is offered
    // only while it is above 0.
    float true_bass_stage_value = 0.0f;
};
