// Processing parameters of the Multiband Compressor 1 detection, behaviour,
// level-drop and tweak pages and of the old multiband compressor page that the
// processing settings record does not hold. The detection and behaviour values
// live in the bands' band-gain records (S.multiband_3.gain[i]); the compressor's
// set carries no band-envelope records, so the old type's per-band values stay
// here, nine bands each, with the records' neutral values (the envelope values
// as the other compressors' envelope pages start them), as do the sudden-drop
// values the band-gain record has no field for.
#pragma once

#include <cstdint>

struct Mb1MorePageFields {
    static constexpr int32_t kBands = 9;

    // Sudden drop protection (band dynamics).
    uint8_t sudden_drop_protection[kBands] = {};
    float sdp_threshold[kBands] = {0.0625f, 0.0625f, 0.0625f, 0.0625f, 0.0625f,
                                   0.0625f, 0.0625f, 0.0625f, 0.0625f};       // linear
    // Linear; -54 dB, the lowest end of the slider once it is fitted to whole dB.
    float sdp_threshold_end[kBands] = {0.001995262f, 0.001995262f, 0.001995262f, 0.001995262f, 0.001995262f,
                                       0.001995262f, 0.001995262f, 0.001995262f, 0.001995262f};
    float sdp_speedup[kBands] = {};                      // share of the maximum slow-down
    // Derived when the pages are built: 1 + (maximum dynamic adjustment - 1)
    // x maximum slow-down x relative speed-up.
    float sdp_speedup_factor[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

    // Old-type detection and tweaks (band envelopes).
    float hold_lookahead[kBands] = {};                   // ms, 0 .. 4
    float limiter_attack_distortion[kBands] = {0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f, 0.02f};
    float rms_block_size[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};              // ms
    float peak_base_value[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};             // ms
    float peak_bass_sensitivity[kBands] = {100, 100, 100, 100, 100, 100, 100, 100, 100};  // Hz
    int32_t peak_bass_pow[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

    // The old multiband compressor's speed-link switches, kept by the
    // processing modules rather than in its settings record.
    uint8_t old_link_attack_speeds = 0;
    uint8_t old_link_decay_speeds = 0;
};
