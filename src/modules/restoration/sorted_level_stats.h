// Level rows of one block's spectrum: linear magnitudes of at most 513 bins,
// optionally sorted from the largest to the smallest, with the row's peak.
//
// Input spectra are channel spectra with the Nyquist value moved up (bins
// 0 .. count as (re, im) pairs at floats 2k, 2k + 1; see spectrum_layout.h),
// on the sample scale of the FFT (not divided by N).
//
// A row is kLevelRowFloats floats:
//   row[0 .. c]          the values (c = the stored count, see below);
//   row[c + 1 .. 526]    not written;
//   row[527]             c as a float (512.0 for a full row of 513 values).
#pragma once

#include <cstdint>

class SpectrumHistory;

constexpr int32_t kLevelRowFloats = 528;
constexpr int32_t kLevelRowCountSlot = 527;
constexpr int32_t kLevelRowMaxCount = 512;  // the largest stored count c

// Fills `row` from one spectrum and returns the peak.
//
// m(k) = scale * |bin k|, single precision.
//   count <= 512: row[k] = m(k) for k = 0 .. count, or m(k) * sqrt(m(k)) when
//                 bit 0 of history->power15 is set (history may be null: plain
//                 magnitudes); c = count.
//   count  > 512: reduced row: group g = count >> 9, n = count / g groups;
//                 row[i] = sum of m(i*g .. i*g + g - 1) (plain magnitudes, the
//                 power flag is ignored), row[n] = 0, c = n. Bins n*g .. count
//                 are not read (for count = N/2, N >= 2048 a power of two, that
//                 is the Nyquist bin alone).
// Peak: the largest value written (before sorting), starting at 0 and skipping
// values that are not numbers. With bit 0 of `sort` set row[0 .. c] is then
// sorted into descending order. row[527] = c.
//
// Counts that would give more than 513 values (negative counts, 513 .. 1023,
// and larger counts where n > 512) are rejected: the row is left untouched
// except row[527] = -1.0 and the return value is 0.
float spectrum_sorted_level(const SpectrumHistory* history, const float* spectrum, float* row,
                            int32_t count, uint8_t sort, float scale);

// As spectrum_sorted_level for the bin-by-bin complex sum of two spectra of
// the same layout: m(k) = scale * |a(k) + b(k)|. Never reduces and never
// applies the power; counts outside 0 .. 512 are rejected the same way.
float spectrum_sorted_level_b(const float* spectrum_a, const float* spectrum_b, float* row,
                              int32_t count, uint8_t sort, float scale);

// The scalar forms of both routines (the public ones use the four-lane
// magnitudes of simd4.h when it is enabled); kept for comparison in the tests.
float spectrum_sorted_level_scalar(const SpectrumHistory* history, const float* spectrum,
                                   float* row, int32_t count, uint8_t sort, float scale);
float spectrum_sorted_level_b_scalar(const float* spectrum_a, const float* spectrum_b, float* row,
                                     int32_t count, uint8_t sort, float scale);
