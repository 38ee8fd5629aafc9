// Processing parameters of the Multiband Compressor 1 detection, behaviour,
// level-drop and tweak pages and of the old multiband compressor page that the
// processing settings record does not hold. The compressor's settings set
// carries no band-dynamics or band-envelope records, so the per-band values of
// those records live here, nine bands each, with the records' neutral values
// (the envelope values as the other compressors' envelope pages start them).
#pragma once

#include <cstdint>

struct Mb1MorePageFields {
    static constexpr int32_t kBands = 9;

    // Detection and behaviour (band dynamics).
    uint8_t feedback_pow2[kBands] = {};
    int32_t rms_size[kBands] = {};                       // ms
    float peak_mode[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float lookahead[kBands] = {};                        // ms
    float max_release_speedup[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float covfefe[kBands] = {};
    float rms_allow_fast_s_db[kBands] = {};              // dB
    float channel_linking[kBands] = {32, 32, 32, 32, 32, 32, 32, 32, 32};  // dB; 32: no link
    float keep_sum_of_channels_constant[kBands] = {};
    float lowpass_filter_start[kBands] = {10, 10, 10, 10, 10, 10, 10, 10, 10};  // Hz, the lowest the page offers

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
