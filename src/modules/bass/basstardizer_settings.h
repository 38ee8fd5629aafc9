// Settings record of the Basstardizer and the Bassbraskizer ("Immersive
// Bass"), apart from the module class (basstardizer.h).
#pragma once

#include <cstdint>

// Settings record of one effect (one for the Basstardizer, one shared by the
// six Bassbraskizer instances). Read afresh at every call. Factors are linear
// amplitude factors (the pages show them in dB).
struct BasstardizerSettings {
    uint8_t legacy_mode = 0;              // BASSTARDIZER_on ("Use legacy mode (Bass Boost)"): the chain runs the
                                          // legacy Bass Boost instead of this effect (unused by the Bassbraskizer)
    float lookahead = 5.0f;               // BASSTARDIZER_lookahead, ms
    float headroom = 1.0f;                // BASSTARDIZER_headroom
    float lowpass_freq = 100.0f;          // input low-pass frequency, Hz (0 .. 200)
    float lowpass_slope = 18.0f;          // input low-pass slope, dB/oct (6 .. 32)
    float output_highpass_freq = 30.0f;   // Bassbraskizer only, Hz (0 .. 100)
    float output_highpass_slope = 12.0f;  // Bassbraskizer only, dB/oct (6 .. 32)
    float output_lowpass_freq = 150.0f;   // Hz (0 .. 250)
    float output_lowpass_slope = 18.0f;   // dB/oct (6 .. 32)
    float multiply_effect = 0.5f;         // effect strength, factor
    float even_min_amp = 0.25f;           // Bassbraskizer minimum amplification, factor
    float even_max_amp = 4.0f;            // Bassbraskizer maximum amplification, factor
    float bass_harmonics = 1.0f;          // Basstardizer: copy of QUICK_BB ("Bass harmonics"), 0.5 .. 2
    uint8_t enabled = 0;                  // BassBrasko_Enabled, read by the chain
    uint8_t difference = 0;               // BassBrasko_Difference, read by the chain
    int32_t place = 0;                    // BassBrasko_place, read by the chain
    float remove_harmonics = 0.0f;        // clean-up power 0 .. 1 ("Cleanup unwanted harmonics")
    // Maximum level in dB of harmonic h ("Maximum harmonic x%d"); even h 2 .. 18 are used.
    float remove_specific_harmonic[20] = {};
    uint8_t bypass_artifact_cleanup_filter = 0;  // apply the raw clean-up factors, unsmoothed
    float remove_all_harmonics_offset = 0.0f;    // dB added to every harmonic level (-12 .. 12)
};

// What a Basstardizer or Bassbraskizer instance works with: its effect's
// record and what the stage sets for the block: the call kind (2 or 3 allow
// the Bassbraskizer's harmonic clean-up, 1 never) and the Bassbraskizer's
// meter divisor (the block's pre-amplifier gain).
struct BasstardizerParams {
    BasstardizerSettings record;
    int32_t call_type = 1;
    float meter_scale = 1.0f;
};
