// Real-input FFT of N = 32 * 2^a * 3^b * 5^c points.
//
// Spectrum layout written by Forward and read by Inverse (N floats):
//   [0] real part of bin 0 (DC), [1] real part of bin N/2 (Nyquist),
//   [2k], [2k+1] real and imaginary parts of bin k, k = 1 .. N/2 - 1,
// with X[k] = sum_n x[n] e^(-2 pi i k n / N). Forward is not normalised;
// Inverse(Forward(x)) = N * x.
#pragma once

#include <cstdint>

struct RealFftSetup {
    int32_t length;            // N
    int32_t ncvec;             // N / 8
    int32_t factors[15];       // [0] = N / 4, [1] = factor count, then the factors
    int32_t kind;              // always 0 (real)
    float* twiddle_block;      // N floats, 64-byte aligned, raw pointer kept before it
    float* finalize_twiddles;  // twiddle_block: 6 * ncvec floats
    float* pass_twiddles;      // twiddle_block + 6 * ncvec

    // New set-up, or null when N is not a positive multiple of 32, N / 4 has a
    // prime factor other than 2, 3 and 5, or an allocation fails.
    static RealFftSetup* Create(int32_t n);
    // Frees the twiddle block and then the record; null is ignored.
    static void Destroy(RealFftSetup* setup);

    // `in` and `out` may be the same array. Buffers are aligned to 16 bytes.
    // `work` is an area of N floats; real-time callers pass one. It may be
    // null: up to 4,096 points the area is then taken from the stack (16 KiB,
    // safe on the smallest thread stacks); larger transforms take a heap block
    // for the duration of the call rather than risk overflowing a small stack.
    // The selection between the four-lane and the generic form follows
    // optimised_path() (dsp/simd4.h); both give bit-identical results.
    static void Forward(const RealFftSetup* setup, const float* in, float* out, float* work);
    static void Inverse(const RealFftSetup* setup, const float* in, float* out, float* work);
};
