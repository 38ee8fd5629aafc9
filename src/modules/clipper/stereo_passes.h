// Passes of the two-channel road that work on both channels' blocks at once:
// the final joint clipping pass (Clip2Ch::ProcessStereoA), the trial pass of
// the pass pairs (Clip2Ch::ProcessStereoB) and the upper-band shape ramps
// (Clip2Ch::BandShapeRamps), plus the small tables and schedules they use.
//
// The pure pieces live in namespace clip_stereo so that the tests can check
// them without a clipper:
//  - PassBoostTable: per-pass boost (and pass-level) table for P main passes.
//    22 entries; P outside 3 .. 22 leaves every entry at 1.0. Passes beyond
//    the 22nd always use 1.0 (PassBoostAt).
//  - PlainPassLimit: Q, the pass before which the plain clip step may run.
//  - PairSchedule: the pass counts of the pass pairs for a gap protection mode.
//  - PairWeight: the blend weight of a pair from its low-pass norm ratio.
//  - ClampUpperBand: the sample clamp of the band shape ramps. Every sample of
//    the block is clamped: samples 0 .. 11 at the first group factor, then 25
//    samples per group moving from one group's factor to the next, and the
//    samples after the last full group at the last factor used.
#pragma once

#include <cstdint>

namespace clip_stereo {

constexpr int32_t kPassBoostEntries = 22;

void PassBoostTable(int32_t pass_count, float* table /* kPassBoostEntries */);
// Boost of main pass j: table[j] for j < 22, 1.0 beyond.
inline float PassBoostAt(const float* table, int32_t j) {
    return (j >= 0 && j < kPassBoostEntries) ? table[j] : 1.0f;
}
int32_t PlainPassLimit(int32_t pass_count, int32_t stereo_mode);

// Pass counts of the pass pairs: returns the number of pairs P (0 = none) and
// writes min(P, max_out) counts (3, 3, 1, 3, 3, ...).
int32_t PairSchedule(int32_t gap_protection_mode, bool gap_full_quality, int32_t* counts, int32_t max_out);

// w from g = q^1.25 (q = norm of the low-passed second result / norm of the
// first result): 0 below 11/12, 1 from 1 - 0.25/15 on, linear between.
float PairWeight(float g);

// Clamps u[i] to +-e[i] x factor(i) for the N samples (factors g, one per
// group of 25 samples, at least max(N/25 - 1, 1) of them).
void ClampUpperBand(float* u, const float* e, const float* g, int32_t n);
// Scalar twin of the loop above (the four-lane form is compared against it).
void ClampUpperBandScalar(float* u, const float* e, const float* g, int32_t n);

}  // namespace clip_stereo
