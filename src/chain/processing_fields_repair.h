// Values of the repair pages, the Processing top page and the speech
// detection page that the module records of DspSettings do not hold: the
// per-module Hear switches of the repair modules, the Dehummer's place, the
// noise gate's total and per-band removal levels, the pre and post
// amplifiers, the quick-adjust sliders and the factors derived from them.
// The store pass of the pages writes them (relaxed atomic stores); the chain
// reads the hear switches and levels, the multiband compressors the quick
// factors. Defaults are the processing defaults.
#pragma once

#include <cstdint>

constexpr int32_t kQuickAdjustFactorCount = 10;

struct RepairPageFields {
    // Hear switches of the repair modules (listen to the module alone).
    uint8_t pnr_hear = 0;
    uint8_t declipper_hear = 0;
    uint8_t delossifier_prk_hear = 0;
    uint8_t hole_hear = 0;
    uint8_t noise_hear = 0;
    uint8_t azimuth_hear = 0;
    // Dehummer place: 0 before the Declipper, 1 after it.
    int32_t pnr_after_declipper = 0;
    // Noise gate: total removal (linear, 0 .. 10) and the relative level of
    // bands 1 .. 7 (index 0 unused); the gate levels derive from both.
    float noise_level = 1.0f;
    float noise_band_level[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // Processing top page.
    float pre_amp = 1.0f;
    float post_amp = 1.0f;
    uint8_t post_amp_limit = 1;           // "Don't allow above 0 dB"
    uint8_t cleanup_allow_harmonics = 0;  // "Legacy cleanup method"
    uint8_t itu1770_display = 0;          // follows "Show GUI elements that are CPU heavy"
    // Quick adjust sliders (linear factors; aggressiveness a plain number).
    float quick_extra_loudness = 1.0f;
    float quick_aggressiveness = 1.0f;
    float quick_density = 1.0f;
    float quick_bass_density = 1.0f;
    float quick_bass_band_mix = 1.0f;
    float quick_biyf = 1.0f;              // "Deep bass synthesis"
    float quick_bb = 1.0f;                // "Phat Bass"
    float quick_mids_density = 1.0f;
    float quick_mids_band_mix = 1.0f;
    float quick_presence_density = 1.0f;
    float quick_presence_band_mix = 1.0f;
    float quick_highs_density = 1.0f;
    float quick_highs_band_mix = 1.0f;
    // Derived by the passes: the quick-adjust factor blocks of the two
    // multiband compressors (speed factor, density, lows density, lows band
    // mix, mids density, mids band mix, presence density, presence band mix,
    // highs density, highs band mix) and the Basstardizer's harmonics factor.
    float quick_adjust_mb1[kQuickAdjustFactorCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float quick_adjust_mb2[kQuickAdjustFactorCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float quick_basstardizer = 1.0f;
    // Status lines of the Dehummer and of the phase inversion fix (kept by the
    // passes between runs; not read by the processing).
    char dehummer_status[129] = {};
    char phase_inversion_status[129] = {};
    // The phase-inversion fix's current input phase shift, a fraction of 180
    // degrees (0 none, 1 inverted); reported by the running stereo image.
    float phase_shift_fraction = 0.0f;
};
