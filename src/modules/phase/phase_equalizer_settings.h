// Settings of the phase equalizer (settings group "Phase delay").
//
// A sub-record of the processing settings: the settings side writes it at any
// time, the chain stage only reads it, once per block and without a lock.
#pragma once

#include <cstdint>

#include "dsp/filters/response_curve.h"

struct PhaseEqualizerSettings {
    uint8_t on = 0;              // "Enabled" (key "PhEqOn")
    // The delay curve ("PEQ", key "PhEqPe", ms) is the page's curve, which
    // the stage copies into the equalizer's record.
    uint8_t slowFir = 0;         // "Slow FIR (testing)": direct time-domain FIR (key "PhSlow")
    float lookahead = 1.0f;      // "Lookahead", 0 .. 2, shown x100 as "%.0f%%" (key "PhLookA")
    float lookaheadSlope = 1.0f; // "Lookahead Slope", 0 .. 1, shown x100 as "%.0f%%" (key "PhLooAS")
};

// What the phase equalizer works with, copied at a block edge: its options
// and its delay curve as the page gives it (the points drawn, in ms, or the
// bands of a parametric curve).
struct PhaseEqualizerParams {
    uint8_t slow_fir = 0;          // the direct time-domain FIR
    float lookahead = 1.0f;        // 0 .. 2
    float lookahead_slope = 1.0f;  // 0 .. 1
    uint8_t parametric = 0;        // 1: `bands`; 0: `drawn`
    CurveParams bands;
    float drawn[kCurvePoints] = {};
};
