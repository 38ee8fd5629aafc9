// Settings of the phase equalizer (settings group "Phase delay").
//
// A sub-record of the processing settings: the settings side writes it at any
// time, the equalizer and its chain stage only read it, once per block and
// without a lock.
#pragma once

#include <cstdint>

#include "dsp/filters/response_curve.h"

struct PhaseEqualizerSettings {
    uint8_t on = 0;              // "Enabled" (key "PhEqOn")
    ResponseCurve curve;         // "Frequency control" curve "PEQ" (key "PhEqPe"): delay in ms
    uint8_t slowFir = 0;         // "Slow FIR (testing)": direct time-domain FIR (key "PhSlow")
    float lookahead = 1.0f;      // "Lookahead", 0 .. 2, shown x100 as "%.0f%%" (key "PhLookA")
    float lookaheadSlope = 1.0f; // "Lookahead Slope", 0 .. 1, shown x100 as "%.0f%%" (key "PhLooAS")
};
