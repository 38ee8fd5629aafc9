// Settings records of the de-esser (split-band and slope forms) and the rule
// that switches the stage, apart from the module classes (deesser.h).
#pragma once

#include <cstdint>

// Limits at or above this value switch the de-esser stage off ("off").
constexpr float kDeesserOffLimit = 199998.0f;

// The de-esser record: the limit first. Level in sample units, 16,384 .. 200,000.
struct DeesserSettings {
    float limit = 200000.0f;  // PARAM_MAIN_loudness_deesser, "De-esser limit"
};

// The slope record: the fraction d of the emphasis knee, 0 .. 1.
struct DeesserSlopeSettings {
    float slope = 0.0f;  // PARAM_deesser_slope, "De-esser slope"
};

// True when the stage runs: a limit below kDeesserOffLimit (NaN counts as off).
inline bool deesser_enabled(float limit) { return limit < kDeesserOffLimit; }
