// Adaptive pre-filter of the two long coder channels.
//
// A one-pole smoother forms the output. It follows the input (coefficient 1)
// while the level of a first-order high-pass stays below 0.55 times the level
// of a fourth-order band-pass; above that its coefficient falls with the level
// ratio and it softens the signal. It runs in the encoder only: what it does to
// the samples is part of the coded signal.
#pragma once

#include <cstdint>

namespace nimbrel {

struct PrefilterState {
    float y;        // band-pass output of the last sample
    float F;        // smoother output
    float u;        // high-pass level, 0..1
    float d;        // band-pass level, 0..1
    double h[2];    // scaled input of the last sample and the one before
    double g[2];    // high-pass output of the last sample and the one before
    double s[4];    // ring of the last four scaled band-pass inputs
    double yb[4];   // ring of the last four band-pass outputs
    uint32_t pos;   // ring position of the oldest entry, 0..3
};

// Filters count samples in place. Every call first repairs the state: a value
// that is not a number or not strictly inside +-4e27 becomes 0 (a count of 0
// does only that).
void nimbrel_adaptive_filter(PrefilterState* state, float* samples, uint64_t count);

}  // namespace nimbrel
