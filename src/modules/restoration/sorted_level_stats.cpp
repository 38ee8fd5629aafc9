#include "modules/restoration/sorted_level_stats.h"

#include <algorithm>
#include <cmath>

#include "modules/restoration/spectrum_history.h"
#include "runtime/simd4.h"

namespace {

// Squared magnitudes of bins first .. first + 3 of a spectrum (or of the sum
// of two spectra when b is not null), four at a time.
template <class O>
inline typename O::V squared_four(const float* a, const float* b, int32_t first) {
    using V = typename O::V;
    V lo = O::loadu(a + 2 * first);
    V hi = O::loadu(a + 2 * first + 4);
    if (b != nullptr) {
        lo = lo + O::loadu(b + 2 * first);
        hi = hi + O::loadu(b + 2 * first + 4);
    }
    V re, im;
    O::uninterleave(lo, hi, re, im);
    return re * re + im * im;
}

inline float squared_one(const float* a, const float* b, int32_t k) {
    float re = a[2 * k];
    float im = a[2 * k + 1];
    if (b != nullptr) {
        re += b[2 * k];
        im += b[2 * k + 1];
    }
    return re * re + im * im;
}

// row[k] = scale * |bin k| for k = 0 .. count (count + 1 values), optionally to
// the power 1.5; returns the peak (NaNs skipped, never below 0).
template <class O>
float magnitudes(const float* a, const float* b, float* row, int32_t count, float scale,
                 bool power) {
    const int32_t values = count + 1;
    int32_t k = 0;
    float sq[4];
    for (; k + 4 <= values; k += 4) {
        O::storeu(sq, squared_four<O>(a, b, k));
        for (int j = 0; j < 4; ++j) row[k + j] = scale * std::sqrt(sq[j]);
    }
    for (; k < values; ++k) row[k] = scale * std::sqrt(squared_one(a, b, k));
    float peak = 0.0f;
    for (k = 0; k < values; ++k) {
        float m = row[k];
        if (power) m = m * std::sqrt(m);
        row[k] = m;
        if (m > peak) peak = m;  // false for NaN
    }
    return peak;
}

// Reduced row: n groups of g bins, sums of plain magnitudes, then row[n] = 0.
template <class O>
float reduced(const float* a, float* row, int32_t count, float scale, int32_t& stored) {
    const int32_t g = count >> 9;
    const int32_t n = count / g;
    stored = n;
    float peak = 0.0f;
    float sq[4];
    for (int32_t i = 0; i < n; ++i) {
        const int32_t first = i * g;
        float sum = 0.0f;
        int32_t j = 0;
        for (; j + 4 <= g; j += 4) {
            O::storeu(sq, squared_four<O>(a, nullptr, first + j));
            for (int l = 0; l < 4; ++l) sum += scale * std::sqrt(sq[l]);
        }
        for (; j < g; ++j) sum += scale * std::sqrt(squared_one(a, nullptr, first + j));
        row[i] = sum;
        if (sum > peak) peak = sum;
    }
    row[n] = 0.0f;
    return peak;
}

// A count is accepted when the row it gives holds at most 513 values.
bool reduced_count_fits(int32_t count) {
    if (count <= kLevelRowMaxCount) return count >= 0;
    if (count < 2 * kLevelRowMaxCount) return false;  // group size 1: count + 1 values
    return count / (count >> 9) <= kLevelRowMaxCount;
}

float reject(float* row) {
    row[kLevelRowCountSlot] = -1.0f;
    return 0.0f;
}

float finish(float* row, int32_t stored, uint8_t sort, float peak) {
    // Values that are not numbers go to the end: a plain descending compare is
    // no strict ordering with them, and the sort could then run off the row.
    if (sort & 1) {
        std::sort(row, row + stored + 1, [](float x, float y) {
            return x > y || (std::isnan(y) && !std::isnan(x));
        });
    }
    row[kLevelRowCountSlot] = static_cast<float>(stored);
    return peak;
}

template <class O>
float sorted_level(const SpectrumHistory* history, const float* spectrum, float* row,
                   int32_t count, uint8_t sort, float scale) {
    if (!reduced_count_fits(count)) return reject(row);
    int32_t stored = count;
    float peak;
    if (count <= kLevelRowMaxCount) {
        const bool power = history != nullptr && (history->power15 & 1);
        peak = magnitudes<O>(spectrum, nullptr, row, count, scale, power);
    } else {
        peak = reduced<O>(spectrum, row, count, scale, stored);
    }
    return finish(row, stored, sort, peak);
}

template <class O>
float sorted_level_b(const float* a, const float* b, float* row, int32_t count, uint8_t sort,
                     float scale) {
    if (count < 0 || count > kLevelRowMaxCount) return reject(row);
    const float peak = magnitudes<O>(a, b, row, count, scale, false);
    return finish(row, count, sort, peak);
}

}  // namespace

float spectrum_sorted_level(const SpectrumHistory* history, const float* spectrum, float* row,
                            int32_t count, uint8_t sort, float scale) {
    if (optimised_path()) return sorted_level<Simd4Native>(history, spectrum, row, count, sort, scale);
    return sorted_level<Simd4Generic>(history, spectrum, row, count, sort, scale);
}

float spectrum_sorted_level_b(const float* spectrum_a, const float* spectrum_b, float* row,
                              int32_t count, uint8_t sort, float scale) {
    if (optimised_path()) return sorted_level_b<Simd4Native>(spectrum_a, spectrum_b, row, count, sort, scale);
    return sorted_level_b<Simd4Generic>(spectrum_a, spectrum_b, row, count, sort, scale);
}

float spectrum_sorted_level_scalar(const SpectrumHistory* history, const float* spectrum,
                                   float* row, int32_t count, uint8_t sort, float scale) {
    return sorted_level<Simd4Generic>(history, spectrum, row, count, sort, scale);
}

float spectrum_sorted_level_b_scalar(const float* spectrum_a, const float* spectrum_b, float* row,
                                     int32_t count, uint8_t sort, float scale) {
    return sorted_level_b<Simd4Generic>(spectrum_a, spectrum_b, row, count, sort, scale);
}
