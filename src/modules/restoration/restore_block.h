// Restore-block routines: frame-by-frame spectral limiting of a repaired
// signal against a reference signal.
//
// A repaired signal A (declipper reconstruction, dequantizer result) may carry
// more energy in some frequencies than the reference B it was made from
// allows. restore_fft_block cuts A and B into 256-sample frames at a hop of
// 128, transforms both, scales every bin of A down so that its magnitude is at
// most `ratio` times the magnitude of the same bin of B (no bin is ever
// raised), transforms back and overlap-adds the frames into `out`.
//
// All routines are pure functions on caller-owned buffers: no state, no
// allocation, safe on any thread as long as every caller passes its own frame
// buffer, output and FFT work buffer. The 256-point FFT set-up comes from the
// shared table (fft_setups_acquire must have been called).
//
// Framing contract (restore_window_in / restore_overlap_add):
//  - a frame is 256 samples; `window` holds 256 floats and is applied once on
//    the way in and once on the way out. With a power-complementary window
//    (w[i]^2 + w[i + 128]^2 = 1, e.g. make_restore_sine_window) two windowings
//    at 50 % overlap sum to exactly the input;
//  - bit 0 of not_first selects windowing of the first half (i < 128), bit 0
//    of not_last of the second half (i >= 128); a half without its flag passes
//    unwindowed. So the first half of the first frame and the second half of
//    the last frame pass through untouched, and a signal of whole hops comes
//    back unchanged when nothing is limited;
//  - restore_overlap_add: first half with not_first: out += frame * window
//    (fused multiply-add), else out = frame; second half with not_last:
//    out = frame * window (overwrites: the next frame adds its first half on
//    top), else out = frame.
//
// Spectrum layout used by the limiters: 128 complex pairs k = 0..127 in floats
// 0..255 (pair 0 = (DC, 0)), the Nyquist value moved to float 256 with float
// 257 = 0 (258 floats per frame).
#pragma once

#include <cstdint>

// Frame size, hop and the frame buffer layout of restore_fft_block.
constexpr int32_t kRestoreFrame = 256;
constexpr int32_t kRestoreHop = 128;
constexpr int32_t kRestoreFrameB = 2112;        // float offset of frame B in the frame buffer
constexpr int32_t kRestoreFrameBufferFloats = 2370;  // minimum size of the frame buffer

// The power-complementary square-root Hann (sine) window of 256 points:
// w[i] = sqrt(max(sin^2(pi (i + 0.5) / 256), 1e-13)).
void make_restore_sine_window(float* window256);

// Takes one 256-sample frame from `src` into `dst` (windowing per the flags).
// dst and src may be the same array.
void restore_window_in(float* dst, const float* src, uint8_t not_first, uint8_t not_last,
                       const float* window);

// Adds one 256-sample frame into `out`, which points at the frame's first
// sample (see the contract above). `frame` and `out` must not overlap.
void restore_overlap_add(const float* frame, float* out, uint8_t not_first, uint8_t not_last,
                         const float* window);

// Estimate form: limits the 128 pairs in floats 0..255 of `p` against `q` in
// place. Squared magnitudes floored at 1e-11, |q| and 1/|p| from the 8-bit
// reciprocal-square-root and reciprocal estimates (no refinement);
// gain = min(ratio * |q| * (1/|p|), 1). Floats 256.. are not touched.
void limit_bin_magnitudes_256_fast(float* p, const float* q, float ratio);

// Exact form of the same limiter over the 128 pairs: pair k is multiplied by
// min((|q_k| + 1e-8) * ratio / (|p_k| + 1e-8), 1) with exact square roots. A
// NaN gain leaves the pair unchanged. Floats 256.. are not touched.
void limit_bin_magnitudes_256_exact(float* p, const float* q, float ratio);

// Limits A against B frame by frame and writes the result to `out`.
//  frames : scratch of at least kRestoreFrameBufferFloats floats; frame A at 0,
//           frame B at kRestoreFrameB. On return floats 0..255 hold the last
//           output frame of A before it was windowed out.
//  count  : samples of a, b and out; must be a multiple of 128 and >= 256.
//           A count below 256 (or not positive) copies `a` into `out` and
//           limits nothing (no frame would fit); a count that is not a
//           multiple of 128 leaves the samples after the last whole frame as
//           in `a`.
//  a, b   : repaired and reference signal (read only); out must overlap
//           neither.
//  window : 256 floats.
//  work   : FFT work area of at least 256 floats (may be null).
//  ratio  : largest allowed |A_k| / |B_k|.
// The limiter form follows optimised_path() (runtime/simd4.h): estimate form
// when on, exact when off. The Nyquist bin is always limited exactly.
void restore_fft_block(float* frames, int32_t count, const float* a, const float* b, float* out,
                       const float* window, float* work, float ratio);

// The same with the limiter form chosen by the caller (fast = estimate form).
void restore_fft_block_form(float* frames, int32_t count, const float* a, const float* b,
                            float* out, const float* window, float* work, float ratio, bool fast);
