// Resampling by powers of two in the frequency domain.
//
// Forward real FFT at the input size, removal of the bins above the input's
// band, inverse real FFT at the output size. Channel spectra use the layout of
// dsp_module.h: N + 2 floats, (real, imaginary) for bins 0 .. N/2.
#pragma once

#include <cstdint>

#include "dsp/filters/band_filter.h"
#include "dsp/core/dsp_module.h"

// Resamples one channel block of 2^log2_in samples into 2^log2_out samples
// (log2_out >= log2_in, both 5 .. 16); `input` and `output` may be the same
// array. The result is the band-limited interpolation scaled by N_in / N_out; the
// bin below the input's Nyquist bin and the Nyquist bin are always removed.
// Works in module->band_buffers[0] (at least N_out + 2 floats) with the FFT work
// buffer of `record`, which is first attached to the module. Does nothing more
// than attach when module->band_count < 1. The module remembers the bin range it
// cleared (cleared_from, cleared_to), so consecutive calls with the same sizes
// clear only two bins; nothing else may write the band buffer above bin
// N_in / 2 + 1 between calls.
void fft_resample_block(BandFilter* module, const FftBufferPair* record, const float* input,
                        int32_t log2_in, float* output, int32_t log2_out);

// Oversamples one channel block of N = 2^log2n samples in place by `factor` (2
// or 4) to M = N * factor samples at 1 / factor of the level. `buffer` holds
// M + 8 floats; `work` is an FFT work buffer (or null).
void fft_resample_in_place(int32_t log2n, float* work, float* buffer, int32_t factor);

// Zeroes spectrum positions n + 2 .. n * factor + 1 (the zero padding above the
// input's Nyquist bin).
void fft_clear_tail(int32_t n, int32_t factor, float* spectrum);

// Four-lane form: zeroes positions n + 2 and n + 3, then n + 4 .. n * factor + 7
// in groups of four (no groups when (n * factor) / 4 < n / 4). Leaves the same
// values as fft_clear_tail at positions 0 .. n * factor + 1 and also clears the
// six floats after them.
void fft_clear_tail_vec(int32_t n, int32_t factor, float* spectrum);
