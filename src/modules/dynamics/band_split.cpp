#include "modules/dynamics/band_split.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr int32_t kLastGrid = kSplitGridPoints - 1;  // 8,192

// log2 of a grid index; indices below 1 count as -1 (one octave below bin 1).
inline double lg(int32_t k) { return k < 1 ? -1.0 : std::log2(static_cast<double>(k)); }

inline float db_point(double y) { return y < -600.0 ? 0.0f : static_cast<float>(std::pow(10.0, y / 20.0)); }

// Negative or non-finite slopes would make the skirt law take powers of
// negative numbers; a slope is at least 0 dB per octave.
inline double sane_slope(float v) { return std::isfinite(v) && v > 0.0f ? static_cast<double>(v) : 0.0; }

inline int32_t clamp_bin(int32_t k) { return std::clamp(k, 0, kLastGrid); }

}  // namespace

int32_t band_split_centre_bin(float frequency, float sample_rate) {
    const double rate = std::max(static_cast<double>(sample_rate), 1.0);
    const double v = static_cast<double>(frequency) * kSplitGridSize / rate + 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= kLastGrid) return kLastGrid;
    return static_cast<int32_t>(v);
}

void BandSplitTables::Clear() {
    std::memset(analysisShape, 0, sizeof(analysisShape));
    std::memset(synthesisWeight, 0, sizeof(synthesisWeight));
    std::memset(binNorm, 0, sizeof(binNorm));
    bands = 0;
    block_size = 0;
}

BandSplitDesigner::BandSplitDesigner() {
    std::fill(std::begin(designGrid), std::end(designGrid), 0.0f);
    tables.Clear();
}

namespace {

// The lower skirt of the band centred at grid index cb, whose lower
// neighbour is centred at lo: grid points 0 .. cb - 1.
void lower_skirt(float* g, int32_t cb, int32_t lo, double L, bool compensate_distance) {
    const double lh = lg(cb), ll = lg(lo);
    const double c = (lh + ll) / 2.0;
    const double slope = compensate_distance ? L / std::max(lh - ll, 0.01) : L;
    const double a = slope * (lh - c) - 6.0;
    const double e = 96.0 / (L + 24.0);
    for (int32_t k = 0; k < cb; k++) {
        const double x = lg(k);
        const double t = (x - c) * slope;
        double y = t - 6.0;
        // t > 0 only for c < x < lh, so the base lies in (0, 1).
        if (t > 0.0) y -= a * std::pow((x - c) / (lh - c), e);
        g[k] = db_point(y);
    }
}

// The upper skirt of the band centred at cb, whose upper neighbour is
// centred at up: grid points cb + 1 .. 8,192.
void upper_skirt(float* g, int32_t cb, int32_t up, double R, bool compensate_distance) {
    const double lc = lg(cb), lu = lg(up);
    const double c2 = (lc + lu) / 2.0;
    const double slope = compensate_distance ? R / std::max(lu - lc, 0.01) : R;
    const double a2 = slope * (c2 - lc) - 6.0;
    const double e2 = 96.0 / (R + 24.0);
    for (int32_t k = cb + 1; k <= kLastGrid; k++) {
        const double x = lg(k);
        const double t = (c2 - x) * slope;
        double y = t - 6.0;
        if (t > 0.0) y -= a2 * std::pow((x - c2) / (lc - c2), e2);
        g[k] = db_point(y);
    }
}

// Monotonic rise toward the centre cb on both sides, top scaled to 1.0.
void monotonic_sides(float* g, int32_t cb) {
    if (cb > 0) {
        float m = std::max(g[0], 0.0f);
        for (int32_t k = 0; k < cb; k++) {
            m = std::max(m, g[k]);
            g[k] = m;
        }
        const float scale = 1.0f / std::max(m, 0.001f);
        for (int32_t k = 0; k < cb; k++) g[k] *= scale;
    }
    if (cb < kLastGrid) {
        float m = std::max(g[kLastGrid], 0.0f);
        for (int32_t k = kLastGrid; k > cb; k--) {
            m = std::max(m, g[k]);
            g[k] = m;
        }
        const float scale = 1.0f / std::max(m, 0.001f);
        for (int32_t k = kLastGrid; k > cb; k--) g[k] *= scale;
    }
}

// The slope limit of a flattened region [first, l - 1] (f: its first point
// at or above 0.5), taken from the shape's own edges (per unit of
// natural-log frequency). Below grid index 0 the shape counts as 0, so an
// edge at index 0 takes the point itself as its rise.
void protect_flat_top(float* g, int32_t f, int32_t first, int32_t l, bool compensate_distance) {
    const double lower_edge = f > 0 ? (static_cast<double>(g[f]) - g[f - 1]) / std::log((f + 1.0) / f)
                                    : static_cast<double>(g[0]);
    if (compensate_distance) {
        for (int32_t k = l - 1; k >= 1; k--) {
            const double p = g[k], q = g[k + 1];
            if (p <= 0.5) continue;
            const double r = lower_edge * std::log((k + 1.0) / k);
            if (q / p - 1.0 > r) g[k] = static_cast<float>(std::max(p, q - r));
        }
    } else {
        const double upper_edge =
            l + 1 <= kLastGrid ? (static_cast<double>(g[l]) - g[l + 1]) / std::log((l + 1.0) / l) : 0.0;
        const double lo_slope = std::max(lower_edge, 0.0), up_slope = std::max(upper_edge, 0.0);
        for (int32_t k = first; k <= l - 1; k++) {
            const double cap = g[k - 1] + lo_slope * std::log(static_cast<double>(k) / (k - 1 > 0 ? k - 1 : 0.5));
            if (g[k] > cap) g[k] = static_cast<float>(cap);
        }
        for (int32_t k = l - 1; k >= first; k--) {
            const double cap = g[k + 1] + up_slope * std::log((k + 1.0) / k);
            if (g[k] > cap) g[k] = static_cast<float>(cap);
        }
    }
}

// Flat band tops: the region at or above 0.5 pulled toward 0.5 by v, and
// with `protect` its slopes limited.
void flatten_top(float* g, float v, bool protect, bool compensate_distance) {
    int32_t f = -1, l = -1;
    for (int32_t k = 0; k <= kLastGrid - 2; k++) {
        if (g[k] >= 0.5f) {
            if (f < 0) f = k;
            l = k;
        }
    }
    if (f < 0) return;
    const int32_t first = std::max(f + 1, 1);
    for (int32_t k = first; k <= l - 1; k++) g[k] = 0.5f + v * (g[k] - 0.5f);
    if (!protect || first > l - 1) return;
    protect_flat_top(g, f, first, l, compensate_distance);
}

}  // namespace

void BandSplitDesigner::DesignBandGrid(const BandSplitSettings& s, const int32_t centreBin[], int32_t b) {
    const int32_t bands = std::clamp(s.bands, 1, kSplitMaxBands);
    float* g = designGrid;
    const int32_t cb = clamp_bin(centreBin[b]);
    if (b == 0) {
        for (int32_t k = 0; k < cb; k++) g[k] = 1.0f;
    } else {
        lower_skirt(g, cb, clamp_bin(centreBin[b - 1]), sane_slope(s.steepness_left[b]), s.compensate_distance);
    }
    g[cb] = 1.0f;
    if (b == bands - 1) {
        for (int32_t k = cb + 1; k <= kLastGrid; k++) g[k] = 1.0f;
    } else {
        upper_skirt(g, cb, clamp_bin(centreBin[b + 1]), sane_slope(s.steepness_right[b]), s.compensate_distance);
    }
    if (!s.flat_tops)
        monotonic_sides(g, cb);
    else
        flatten_top(g, s.flat_top_value[b], s.protect_shapes, s.compensate_distance);
}

bool BandSplitDesigner::Design(const BandSplitSettings& s, const int32_t centreBin[], int32_t n) {
    tables.Clear();
    if (n < 4 || n > kSplitMaxBlock || (n & (n - 1)) != 0) return false;
    const int32_t bands = std::clamp(s.bands, 1, kSplitMaxBands);
    const int32_t half = n / 2;
    const int32_t step = kSplitGridSize / n;
    const float drive = std::isfinite(s.drive) ? s.drive : 0.0f;
    const float flat = std::isfinite(s.flat_response) ? s.flat_response : 0.0f;

    for (int32_t b = 0; b < bands; b++) {
        DesignBandGrid(s, centreBin, b);
        float* a = tables.analysisShape[b];
        for (int32_t d = 0; d < half; d++) {
            double acc = 0.0;
            for (int32_t j = 0; j < step; j++) acc += designGrid[d * step + j];
            a[d] = static_cast<float>(acc / step);
        }
        a[half] = designGrid[kLastGrid];
        std::fill(tables.synthesisWeight[b], tables.synthesisWeight[b] + half + 1, 1.0f);
    }

    if (!s.flat_tops) {
        for (int32_t d = 0; d <= half; d++) {
            double sum = 0.0;
            for (int32_t b = 0; b < bands; b++)
                sum += static_cast<double>(tables.analysisShape[b][d]) * tables.synthesisWeight[b][d];
            const float norm = static_cast<float>(std::max(sum, 1e-10));
            for (int32_t b = 0; b < bands; b++) {
                if (flat > 0.0f) {
                    tables.analysisShape[b][d] *= drive;
                    tables.synthesisWeight[b][d] /= norm;
                } else {
                    tables.analysisShape[b][d] = tables.analysisShape[b][d] * drive / norm;
                }
            }
        }
        if (flat > 0.0f) {
            for (int32_t pass = 0; pass < 2; pass++) {
                for (int32_t b = 0; b < bands; b++) {
                    float* a = tables.analysisShape[b];
                    float* w = tables.synthesisWeight[b];
                    float m = 0.0f;
                    for (int32_t d = 0; d <= half; d++) m = std::max(m, a[d]);
                    // A band without any level (drive 0, or a shape that is 0
                    // everywhere) has nothing to flatten; dividing by its
                    // maximum would fill the tables with 0/0.
                    if (!(m > 1e-30f)) continue;
                    for (int32_t d = 0; d <= half; d++) {
                        const float t = 1.0f + flat * (1.0f - a[d] / m);
                        w[d] /= t;
                        a[d] *= t;
                    }
                }
            }
        }
    } else {
        for (int32_t d = 0; d <= half; d++) {
            double sum = 0.0;
            for (int32_t b = 0; b < bands; b++) {
                const float cap = std::max(s.flat_top_value[b], 0.1f);
                float& a = tables.analysisShape[b][d];
                a = std::min(a, cap);
                sum += a;
            }
            for (int32_t b = 0; b < bands; b++) tables.analysisShape[b][d] *= drive;
            // A bin that no band covers stays silent instead of scaling by 1/0.
            tables.binNorm[d] = sum > 1e-10 ? static_cast<float>(1.0 / sum) : 0.0f;
        }
    }
    tables.bands = bands;
    tables.block_size = n;
    return true;
}
