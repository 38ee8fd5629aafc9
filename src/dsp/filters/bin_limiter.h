// Bin magnitude limiters.
//
// Each function scales every complex bin (real part at 2k, imaginary part at
// 2k + 1) of a spectrum down to a limit when its magnitude is above the limit
// and leaves it alone otherwise; the phase of a bin never changes. Counts are in
// floats. The exact forms use square roots and divisions; the fast forms use
// reciprocal square-root estimates (the processor's 8-bit estimate refined by
// one fused step, about 2e-5 relative error) and no square root or division.
// Callers pick a form with the optimised-path flag.
#pragma once

#include <cstdint>

// Limit table form: bin k is limited to scale * limits[2k] (the odd positions of
// the table are not read). Processes floor(count / 2) bins.
void limit_bin_magnitudes(int32_t count, float* spectrum, const float* limits, float scale);
void limit_bin_magnitudes_fast(int32_t count, float* spectrum, const float* limits, float scale);

// Reference form: bin k is limited to scale times the magnitude of bin k of
// `reference`. The exact form processes floor(count / 2) bins; the fast form
// processes floor(count / 4) groups of two bins, so the last count % 4 floats
// keep their values (for count = N + 2 the Nyquist bin is not limited).
void limit_bin_magnitudes_ref(int32_t count, float* spectrum, const float* reference, float scale);
void limit_bin_magnitudes_ref_fast(int32_t count, float* spectrum, const float* reference, float scale);
// The fast reference form bin by bin over floor(count / 2) bins: the lane-by-lane
// form above gives the same bits (the optimised-path flag off selects this).
void limit_bin_magnitudes_ref_fast_scalar(int32_t count, float* spectrum, const float* reference, float scale);

// The estimate used by the fast forms: 1 / sqrt(x) for x > 0, relative error
// below 0.2 % (about 2e-5).
float rsqrt_estimate(float x);
