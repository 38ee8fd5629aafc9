#include "dsp/filters/windows.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kFloor = 1e-13f;

// Power-shaped raised cosine of the cross-fade edges, floored.
float overlap_shape(int32_t t, float step) {
    float arg = step * static_cast<float>(2 * t + 1);
    float g = std::pow((1.0f - std::cos(arg)) * 0.5f, 1.71f);
    return std::max(g, kFloor);
}

}  // namespace

void make_overlap_window(float* table, int32_t length, int32_t fade) {
    const int32_t x = fade / 2;
    if (x > 0) {
        // Argument of the shape: (1 / (4x)) * pi * (2t + 1).
        const float step = (1.0f / static_cast<float>(4 * x)) * kPi;
        const float h = 1.0f / (overlap_shape(x, step) + overlap_shape(x - 1, step));
        for (int32_t t = 0; t < x; t++) table[t] = overlap_shape(t, step) * h;
        for (int32_t i = 0; i < x; i++) table[length - x + i] = overlap_shape(3 * x + i, step) * h;
        // The second half of each edge is the complement of the opposite edge,
        // which makes overlapping edges sum to 1.
        for (int32_t o = 0; o < x; o++) {
            table[2 * x - 1 - o] = 1.0f - table[length - 1 - o];
            table[length - 2 * x + o] = 1.0f - table[o];
        }
    }
    const int32_t flat_from = 2 * std::max(x, 0);
    for (int32_t k = flat_from; k < length - flat_from; k++) table[k] = 1.0f;
}

void make_overlap_window_table(float* table, int32_t fade) { make_overlap_window(table, 1024, fade); }

void normalize_hop_sum(float* table, int32_t length, int32_t hop) {
    for (int32_t j = 0; j < hop; j++) {
        double sum = 0.0;
        for (int32_t t = j; t < length; t += hop) sum += table[t];
        const float g = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
        for (int32_t t = j; t < length; t += hop) table[t] *= g;
    }
}

void window_pow_cos(float* table, int32_t length, int32_t fade, uint32_t flags) {
    if ((flags & 1u) == 0) {
        make_overlap_window(table, length, fade);
        return;
    }
    const float step = kPi / static_cast<float>(length);
    for (int32_t k = 0; k < length; k++) {
        float w = std::max((1.0f - std::cos(step * static_cast<float>(2 * k + 1))) * 0.5f, kFloor);
        table[k] = w * w;
    }
}

void window_hann_edge(float* table, int32_t length, int32_t edge) {
    const float c = kPi / static_cast<float>(2 * edge);
    for (int32_t k = 0; k < edge; k++) {
        table[k] = std::max((1.0f - std::cos(c * static_cast<float>(2 * k + 1))) * 0.5f, kFloor);
    }
    for (int32_t k = edge; k < length - edge; k++) table[k] = 1.0f;
    // Mirrored edge, recomputed so that it stays correct when it overlaps the
    // rising edge of a short table.
    for (int32_t i = 0; i < edge; i++) {
        const int32_t k = edge - 1 - i;
        table[length - edge + i] = std::max((1.0f - std::cos(c * static_cast<float>(2 * k + 1))) * 0.5f, kFloor);
    }
}
