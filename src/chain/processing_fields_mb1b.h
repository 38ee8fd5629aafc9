// Processing parameters of the Multiband Compressor 1 detection, behaviour,
// level-drop and tweak pages and of the old multiband compressor page that the
// processing settings record does not hold. The detection, behaviour and
// sudden-drop values live in the bands' band-gain records
// (S.multiband_3.gain[i]), the old type's values in their band-envelope records
// (S.multiband_3.envelope[i]).
#pragma once

#include <cstdint>

struct Mb1MorePageFields {
    static constexpr int32_t kBands = 9;

    // Sudden drop protection: the relative speed-up of the new types (the switch and
    // thresholds live in the bands' band-gain records).
    float sdp_speedup[kBands] = {};                      // share of the maximum slow-down
    // Derived when the pages are built: 1 + (maximum dynamic adjustment - 1)
    // x maximum slow-down x relative speed-up.
    float sdp_speedup_factor[kBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

    // The old multiband compressor's speed-link switches, kept by the
    // processing modules rather than in its settings record.
    uint8_t old_link_attack_speeds = 0;
    uint8_t old_link_decay_speeds = 0;
};
