// Start values of band-gain records that pages are bound to: the bands of the
// two multiband compressors of the MB3 stage and the post-AGC compressor's
// analog set. The multiband compressors are those of the MB3 stage: Multiband Compressor 1 runs on multiband set 3, Multiband
// Compressor 2 on set 5. The band pages of both compressors are bound to these
// records (nine per compressor, band k at gain[k]), so the records start from
// the processing defaults the pages show; `BandGainSettings::SetDefaults` has
// run on the record before (its engine parameters and the level record's
// clip). Values that equal the record's member initialisers are not repeated.
#pragma once

#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/band_gain_settings.h"

// Multiband Compressor 1 (set 3).
inline void SetMultiband1BandGainStart(BandGainSettings& g) {
    // The attack step carries its momentum from sample to sample: the attack
    // rate of the band-gain law is that of the carried step, so without it
    // the level would rise at the square of that rate (seconds instead of the
    // page's milliseconds) and the speed limits would never be reached.
    g.attack_carry_on = 1;
    // "Relative release distance": the symmetric detections never take the
    // detector below this share of the level. At 1 (0 dB) the detector never
    // falls below the level and the band never releases; off by default.
    g.max_release_speedup = 0.0f;
    g.attackResistance_AutoFix = 1;
    g.releaseResistance_AutoFix = 1;
    g.ratio_progressive_UPDATED = 1;        // every load switches it on
    g.lowpass_filter_start = 10.0f;         // Hz, the lowest the page offers
    g.ADAPTIVE_zizidu_escape_strength = 0.0f;
    g.ADAPTIVE_dynamic_control = 1.0f;
    g.ADAPTIVE_variance_time_sec = 1.5f;
    g.legacy_limiter = 2;                   // "Traditional limiter"
    g.limit_speed = 1.0f;                   // ms
    g.side_detector_mix = 0.125f;           // matrix channel mix "off"
    g.mid_side_pair_values[2] = 1.0f;       // "Matrix mode relative ratio" 1 : 1
    // Release gate move to target: off (no speed), target -6 dB, no delay.
    g.rate2_target_ratio = 0.5f;
    g.rate2_ramp_time = 0.0f;
    // Adaptive green line: 1 s hold, 1 s release.
    g.adaptive_decay_time = 1.0f;
    g.adaptive_decay_min = 1.0f;
    // Sudden drop protection (off): from -24 dB down to -54 dB.
    g.adaptive_threshold_high = 0.0625f;
    g.adaptive_threshold_low = 0.001995262f;
}

// The old ("Digital") type of Multiband Compressor 1 runs on band-envelope
// records of set 3; its band pages start them from these values.
inline void SetMultiband1BandEnvelopeStart(BandEnvelopeSettings& e) {
    e.fast_attack_ratio = 2.0f;
    e.fast_enable_minimum_drop = 2.0f;      // dB
    e.limiter_attack_distortion = 0.02f;
    e.RMS_block_size = 1.0f;                // ms
    e.PEAK_base_value = 1.0f;               // ms
    e.PEAK_bass_sensitivity = 100.0f;       // Hz
    e.PEAK_bass_pow = 1;
}

// Multiband Compressor 2 (set 5).
inline void SetMultiband2BandGainStart(BandGainSettings& g) {
    g.attack_carry_on = 1;                  // as Multiband Compressor 1
    g.max_release_speedup = 0.0f;           // as Multiband Compressor 1
    g.attackResistance_AutoFix = 1;
    g.releaseResistance_AutoFix = 1;
    g.ratio_progressive_UPDATED = 1;        // every load switches it on
    g.lowpass_filter_start = 24000.0f;      // Hz
    g.ADAPTIVE_window_center_speed = 0.25f;
    g.ADAPTIVE_dynamic_release_speed = 1.0f;
    g.ADAPTIVE_zizidu_escape_strength = 0.0f;
    g.ADAPTIVE_iltellilimit_speedup = 5.0f;
    g.ADAPTIVE_limiter = 8.0f;
    g.ADAPTIVE_limiter_attack = 5.0f;
    g.ADAPTIVE_dynamic_control = 1.0f;
    g.ADAPTIVE_variance_time_sec = 3.0f;
    g.limit_speed = 1.0f;                   // ms
    g.side_detector_mix = 0.125f;           // matrix channel mix "off"
    g.mid_side_pair_values[2] = 1.0f;       // as Multiband Compressor 1
    // Adaptive green line: no hold, 1 s release.
    g.adaptive_decay_time = 0.0f;
    g.adaptive_decay_min = 1.0f;
    // Sudden drop protection (off): from -12 dB down to -24 dB.
    g.adaptive_threshold_high = 0.25f;
    g.adaptive_threshold_low = 0.0625f;
}

// Two values every stand-alone band-gain record (the wideband compressor's,
// the post-AGC compressor's analog set, the low-level boost's) starts from:
//  - attack_carry_on: the gain computer's attack step carries its momentum, as
//    its release step always does. Without the carry the level rises by
//    alpha^2 x shape per sample instead of alpha (alpha about 0.002 at 30 ms),
//    so a tone far over the threshold took seconds to be reduced at all and
//    the attack and ratio settings seemed to do nothing.
//  - max_release_speedup: the symmetric detectors (types 8 to 10) never read
//    the detector below this share of the level; at 1.0 the level can only
//    rise, so the gain never came back after a loud passage. The pages show
//    0 %.
// The analog set of the post-AGC compressor: DspSettings::gain_1, the record
// the AG-C2 stage's band-gain engine runs on. Its page starts from it.
inline void SetPostAgcAnalogStart(BandGainSettings& g) {
    g.attack_carry_on = 1;                  // stand-alone record (note above)
    g.max_release_speedup = 0.0f;           // "Relative release distance" 0 %
    g.attackSpeedThreshold = 49.0f;         // "unlimited"
    g.releaseSpeedThreshold = 49.0f;        // "unlimited"
    g.attackResistance_AutoFix = 1;
    g.releaseResistance_AutoFix = 1;
    g.limit_speed = 1.0f;                   // ms
    g.legacy_limiter = 2;                   // "Traditional limiter"
    g.gate_threshold_hard = 0.3f;           // "off"
    g.dynamicattackrelease_dynamic_speed_change_rel_fast = 1.0f;
    g.dynamicattackrelease_dynamic_speed_change_rel_slow = 1.0f;
    g.lowpass_filter_start = 24000.0f;      // Hz
    g.rms_size = 10;                        // ms
    g.ratio_max = 1000.0f;
    g.ratio_max_at = 12.0f;                 // dB
}

// The post-AGC compressor's digital set (DspSettings::envelope_1): the values
// whose record defaults lie outside the page's ranges start from the page's.
inline void SetPostAgcDigitalStart(BandEnvelopeSettings& e) {
    e.limiter_attack_distortion = 0.02f;
    e.fast_attack_ratio = 2.0f;
    e.fast_enable_minimum_drop = 2.0f;
    e.RMS_block_size = 1.0f;                // ms
    e.PEAK_base_value = 1.0f;               // ms
    e.PEAK_bass_sensitivity = 100.0f;       // Hz
}

// The wideband compressor: its envelope record (digital type, DspSettings::
// envelope_2), its band-gain record (analog and adaptive types, gain_4) and
// the level record both point to. Written after both records' SetDefaults,
// which leave the level record at the envelope record's mode-0 levels.
inline void SetWidebandStart(BandEnvelopeSettings& e, BandGainSettings& g) {
    if (LevelControlSettings* l = e.level) {
        l->Type12 = 1;                      // "Digital"
        l->threshold = 8192.0f;
        l->gate = 512.0f;
        l->window = 0.0f;
    }
    e.limiter_attack_distortion = 0.002f;   // the lowest the page offers
    e.fast_attack_ratio = 1.25f;
    e.fast_enable_minimum_drop = 1.0f;
    e.RMS_block_size = 0.1f;                // ms
    e.PEAK_base_value = 0.1f;               // ms
    e.PEAK_bass_sensitivity = 40.0f;        // Hz
    g.ratio_progressive_UPDATED = 1;        // every load switches it on
    g.attack_carry_on = 1;                  // stand-alone record (note above)
    g.max_release_speedup = 0.0f;           // "Relative release distance" 0 %
    g.limit_speed = 0.1f;                   // ms
    g.lowpass_filter_start = 10.0f;         // Hz
    g.ADAPTIVE_dynamic_control = 0.25f;
    g.ADAPTIVE_variance_time_sec = 1.5f;
}
