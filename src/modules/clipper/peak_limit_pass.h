// Peak limit pass and ramp correction of the per-channel clipper (methods of
// ChannelClipper, declared in clip_objects.h).
//
// PeakLimitPass(work, a, b, c, om, os, d, x, ready, no_aux):
//  1. boost u = 1.05 in pass c - 2 and 1.2 in pass c - 1 with last_pass_boost
//     (main passes only);
//  2. a < c: working block b's spectrum limited to bin_limit with gain
//     (1 + max((a - 14) 0.005, 0)) u (DC kept unless limit_dc; the auxiliary
//     fade table only in legacy mode 1 with bass clipping, main passes);
//  3. short frames (order > 10 - smallfilter, a < d, and with direct_short only
//     the last allowed pass) into block 1 - b, then the 1,024-point frames
//     (order >= 12, 0 <= a < filter_reps, not direct_short) back into block b.
// Returns the working block that holds the result.
//
// RampCorrection(b) raises every bin_limit to a fraction of its neighbour's:
// the full-band rule in passes 11 .. 13, the upper-band rule (from 3 kHz) in
// passes 2 and 4 when smoothe_highs_early is set.
#pragma once

#include <cstdint>

namespace clip_road {

// Boost u of pass a of c with the last-pass boost on or off.
float PassBoost(bool last_pass_boost, int32_t a, int32_t c);

// Strength W and step Y of RampCorrection for pass b at FFT order `order` and
// block length n; W < 0 when the pass changes nothing. upper_band tells which rule.
struct RampRule {
    float w = -1.0f;
    float y = 0.0f;
    bool upper_band = false;
};
RampRule RampRuleFor(int32_t pass, int32_t order, int32_t n, bool smoothe_highs_early);

}  // namespace clip_road
