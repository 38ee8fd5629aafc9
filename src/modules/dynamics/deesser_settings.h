// Settings records of the de-esser (split-band and slope forms) and the rule
// that switches the stage, apart from the module classes (deesser.h).
#pragma once

#include <cstdint>

class EmphasisFilter;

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

// What the split-band form works from: the record and the drive level by
// which its limit is divided (limit / (level_reference + 1)).
struct DeesserParams {
    DeesserSettings record;
    float level_reference = 0.0f;
};

// What the slope form works from: its record, the de-esser limit it measures
// against (max(limit, 1)), the drive level dividing it, and the de-emphasis
// filter of the emphasis bank the block pinned (not owned; the stage sets it
// for each block, null: the block is left as it is).
struct DeesserSlopeParams {
    DeesserSlopeSettings record;
    float limit = 1.0f;
    float level_reference = 0.0f;
    EmphasisFilter* deemphasis = nullptr;
};

// True when the stage runs: a limit below kDeesserOffLimit (NaN counts as off).
inline bool deesser_enabled(float limit) { return limit < kDeesserOffLimit; }
