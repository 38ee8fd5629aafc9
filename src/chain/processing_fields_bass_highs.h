// Processing parameters of the Basstardizer, Bass Exciter, highs effects and
// Advanced Clipper tab pages that the module records of the settings record
// do not hold: the Hear switches of these effects, the stored locations that
// pick the monitored-stage thresholds of their switches, the band factors of
// the highs noise gate and the Vardekmask output level of the clipper.
#pragma once

#include <cstdint>

constexpr int32_t kHighsGateBands = 7;

struct BassHighsPageFields {
    // Hear switches (one byte each). Absolute Highs and the Highs exciter keep
    // a byte each, so ticking one never clears the other.
    uint8_t bass_boost_hear = 0;
    uint8_t bass_exciter_hear = 0;
    uint8_t hiyf_hear = 0;
    uint8_t highs_exciter_hear = 0;
    uint8_t brilliance_hear = 0;
    // Copies of the effects' locations written by the store pass; the state
    // pass picks the monitored-stage threshold of each switch from them
    // (Basstardizer: 1 between, 2 after the multibands; Highs exciter: 0 .. 2).
    // They start as the locations the chain starts with.
    int32_t bass_boost_location_copy = 0;
    int32_t highs_exciter_place_copy = 0;
    // The factors of the seven bands of the highs noise gate: band k gates at
    // the Absolute Highs gate threshold times factor k. Read by the pages only.
    float hiyf_gate_factors[kHighsGateBands] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // "Vardekmask output level (if no MPX output)" of the clipper, a fraction
    // (0 .. 1); written by the store pass only, never saved.
    float clipper_vardekmask_amplification = 0.0f;
};
