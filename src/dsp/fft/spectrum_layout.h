// Small helpers around the real FFT's packed spectrum layout.
#pragma once

#include <cstdint>

#include "runtime/simd4.h"

// After a forward transform of n points: Nyquist from position 1 to position n,
// so that bins 0 .. n/2 are plain complex pairs (n + 2 floats).
inline void move_nyquist_up(float* spec, int32_t n) {
    spec[n] = spec[1];
    spec[1] = 0.0f;
    spec[n + 1] = 0.0f;
}

// x[i] *= s for i < n.
inline void scale_samples_by(float* x, int32_t n, float s) { simd4_scale(x, x, s, n); }

// Divides n samples by n (the inverse transform returns n times the signal).
inline void scale_samples(float* samples, int32_t n) { scale_samples_by(samples, n, 1.0f / static_cast<float>(n)); }
