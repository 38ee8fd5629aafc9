// Per-bin gains on complex spectra.
//
// The spectra hold interleaved complex bins: bin k is the pair (2k, 2k + 1),
// real part first. A gain table holds one linear gain per bin, indexed by the
// bin number itself; real and imaginary parts are both multiplied by it.
#pragma once

#include <cstdint>

// For every bin k in [first, end): dst_a bin k = src_a bin k * gains[k] and
// dst_b bin k = src_b bin k * gains[k]. Nothing happens when first >= end.
// A target may be its own source (dst_a == src_a, dst_b == src_b); the two
// spectra must not otherwise overlap. Four bins per step with a scalar tail.
void spectrum_apply_gains(int32_t first, int32_t end, const float* gains, const float* src_a,
                          const float* src_b, float* dst_a, float* dst_b);

// The same operation one complex pair at a time; the generic form that the
// callers use when the four-lane path is off. Bit-identical results.
void spectrum_apply_gains_pairs(int32_t first, int32_t end, const float* gains, const float* src_a,
                                const float* src_b, float* dst_a, float* dst_b);

// One spectrum: dst bin k = src bin k * gains[k] for k in [first, end);
// dst may equal src. The four-lane and the generic form give bit-identical
// results.
void spectrum_scale_bins(int32_t first, int32_t end, const float* gains, const float* src, float* dst);
void spectrum_scale_bins_pairs(int32_t first, int32_t end, const float* gains, const float* src,
                               float* dst);
