// Internal helpers shared by the bass clipper's sources.
#pragma once

#include <cstdint>

namespace bass_clipper_detail {

// dst = src x curve on a packed real-FFT spectrum of n points (bin 0 at [0],
// the Nyquist value at [1], bin k at [2k], [2k + 1]); curve holds bins 0 .. n/2.
// dst may be src. `vector` picks the four-lane form; both give the same floats.
void curve_multiply_packed(float* dst, const float* src, const float* curve, int32_t n, bool vector);

}  // namespace bass_clipper_detail
