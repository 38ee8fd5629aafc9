// Clip envelope of a sub-bass block for one clip level
// (ChannelClipper::SpectralEnvelopeStep, declared in clip_objects.h).
//
// The block's bass below the first crossover edge is boosted by 1/t (falling
// back to unity at the second edge), the boosted block is clipped at the level
// envelope, and the share of energy the clip took is measured. A flat level
// between t and 1 that takes the same share from the unboosted block is then
// searched (seven halving steps), and the envelope is built from the block's
// own magnitudes, cut where the boosted block clipped, refined over long
// over-runs (more than 48 samples) and held up to that level.
//
// The result is in sample units (level x 32,768 x env_buf). Nothing is
// allocated; work is the caller's N + 2 floats.
#pragma once

#include <cstdint>

namespace clip_shaping {

// 1 + the sum of squares of n samples, four lanes at a time (scalar tail).
float EnergyPlusOne(const float* x, int32_t n);
// The same sum, one sample at a time (the twin the four-lane form is checked against).
float EnergyPlusOneScalar(const float* x, int32_t n);

// The flat-level search of the envelope step: seven halving steps from
// (t + 1) / 2 with step (1 - t) / 2 towards the level whose energy
// 1 + sum(min(level x 32,768 x env, |source|)^2) meets `target`. Returns the
// level x 32,768.
float SearchFlatLevel(const float* source, const float* env, int32_t n, float t, float target);

}  // namespace clip_shaping
