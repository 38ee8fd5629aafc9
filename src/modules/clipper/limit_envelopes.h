// Limit envelopes of the final clipper's block analysis: per-bin magnitude
// limits for the whole block (bin_limit), for every short sub-block
// (short_limits) and for every 1024-point sub-block (mid_limits).
//
// An envelope holds each bin's limit twice (bin pairs), in the slots of the
// bin's real and imaginary parts, so that a pass can compare or scale a
// working-layout spectrum with it lane by lane.
#pragma once

#include <cstdint>

class ChannelClipper;

namespace clip_analysis {

// Block measures that steer the envelopes (computed by the block analysis).
struct EnvelopeInputs {
    float spread = 1.0f;   // G: spread factor of the sub-block envelopes
    float smooth = 1.0f;   // E: gain of the airy-highs smoothing
    float sparkle = 0.0f;  // gp: share of the highs weighting above 1 kHz
    float highs = 1.0f;    // gq: highs excess (1 when not measured)
    float bin_khz = 0.0f;  // gt: bin spacing of the long spectrum in kHz
};

// Number of short sub-blocks of an n-point block (S points, overlap q) and of
// 1024-point sub-blocks (hop 512).
int32_t ShortSlotCount(int32_t n, int32_t s, int32_t q);
int32_t MidSlotCount(int32_t n);

// Whole-block envelope from the long spectrum (working layout, N + 2 floats):
// plain or bass-shape model, even-harmonics raise, upper cut; with `smooth`
// the airy-highs smoothing follows.
void BuildBlockEnvelope(ChannelClipper& c, const float* spectrum, const EnvelopeInputs& in, bool smooth);

// Envelopes of the short sub-blocks of level_copy (when the clipper analyses
// them); `spectrum` (at least S + 2 floats) is their transform scratch.
// Returns the number of slots written.
int32_t BuildShortEnvelopes(ChannelClipper& c, float* spectrum, int32_t short_overlap, const EnvelopeInputs& in);

// Envelopes of the 1024-point sub-blocks (order 12 blocks only); `spectrum`
// (at least 1026 floats) is their scratch. Returns the number of slots written.
int32_t BuildMidEnvelopes(ChannelClipper& c, float* spectrum, const EnvelopeInputs& in);

// Spread of the scaled magnitudes a_0 .. a_n of an s-point sub-block
// transform into the even slots of env (n + 1 pairs): upward
// e_0 = max(a_0, 0), e_j = max(a_j, g (j - 1) / s e_(j-1)); slot 2n = 0; then
// below top downward d_(top-1) = max(a_(top-1), g (n + 1) / s a_top),
// d_j = max(a_j, g (j + 1) / s d_(j+1)), and each of those pairs takes
// min(e_j, d_j) in both its slots (top < 1: no downward spread). The odd
// slots from top on are left to the caller.
void SpreadEnvelope(const float* a, float* env, int32_t n, int32_t s, float g, int32_t top);

// Even-harmonics raise of an envelope of n + 1 bin pairs; r = transform size / rate.
void EvenHarmonicsRaise(const ChannelClipper& c, float* envelope, int32_t n, float r);

}  // namespace clip_analysis
