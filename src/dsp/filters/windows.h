// Window and cross-fade tables.
//
// All tables are computed in single precision with pi taken as the float
// 3.1415927, using the single-precision cosine and power functions. Every
// raised-cosine value is floored at 1e-13 before it is used further, so no entry
// is exactly 0. Each function writes into a caller-owned array of at least the
// given length.
#pragma once

#include <cstdint>

// Flat-top cross-fade table of `length` points with power-shaped raised-cosine
// edges over x = fade / 2:
//   rising edge  table[0 .. 2x-1], falling edge table[length-2x .. length-1],
//   table[length-2x+j] + table[j] = 1 for j < 2x (within float rounding), so the
//   falling edge of one block and the rising edge of the next add up to 1 when
//   laid on each other with 2x points of overlap; everything between is 1.
// A fade below 2 gives a table of ones. `length` must be at least 2 * fade.
void make_overlap_window(float* table, int32_t length, int32_t fade);

// make_overlap_window with length 1,024.
void make_overlap_window_table(float* table, int32_t fade);

// Scales `table` so that its copies laid `hop` points apart add up to 1 at
// every point (a residue whose copies add up to 0 is set to 0).
void normalize_hop_sum(float* table, int32_t length, int32_t hop);

// With bit 0 of `flags` set: the squared raised-cosine analysis window of
// `length` points, w[k] = ((1 - cos((2k + 1) pi / length)) / 2)^2.
// Otherwise exactly make_overlap_window(table, length, fade).
void window_pow_cos(float* table, int32_t length, int32_t fade, uint32_t flags);

// Flat-top table with plain raised-cosine edges of `edge` points: a rising edge
// at the start, ones in the middle and the mirrored edge at the end. A rising
// and a mirrored edge of the same length add up to 1 point by point. When
// length < 2 * edge the mirrored edge is written last and overwrites the
// overlapping part of the rising one.
void window_hann_edge(float* table, int32_t length, int32_t edge);
