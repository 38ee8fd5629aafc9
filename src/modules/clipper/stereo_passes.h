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

// Adaptive mid step of the joint block pass, from the magnitude sums over the
// 1 .. 3 kHz bins of the mid band (sum_m), its clamped copy (sum_c) and the
// clamped band plus low band (sum_r), and their excesses over the mid band
// (excess_c, excess_r). `adapted` false: value unchanged, dS = dR = 1 (also for
// an empty bin range, rR >= 1, or a ratio too close to 1 to give a finite q).
struct AdaptiveMid {
    float value = 1.0f;  // new adaptive value of both channels
    float dS = 1.0f;     // scale remembered for the next block
    float dR = 1.0f;     // scale of this block
    bool adapted = false;
};
AdaptiveMid AdaptiveMidStep(double sum_m, double sum_c, double sum_r, double excess_c, double excess_r,
                            bool bins, float adaptive_value);
// Mid band clamp level A and floor F from the low band's absolute sums s0, s1,
// its peak p and the envelope sum e; `valid` false when e is not positive
// (a silent envelope has no ceiling to scale: the adaptive step is skipped).
struct MidClampLevel {
    float level = 32768.0f;
    float floor = 0.0f;
    bool valid = false;
};
MidClampLevel MidClampLevelFor(float s0, float s1, float p, float e);
// High-band energy value: v = 1 + min(max((h/t - 0.1) x 4, 0), 1) x (value - 1).
float HighEnergyStep(float h, float t, float value);

}  // namespace clip_stereo
