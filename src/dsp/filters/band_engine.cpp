#include "dsp/filters/band_engine.h"

#include <algorithm>
#include <cmath>

#include "dsp/filters/spectrum_gains.h"

namespace {

// Raised-cosine crossover weight for x in [0, 1].
inline double crossover(double x) { return (1.0 - std::cos(M_PI * x)) / 2.0; }

// Moves the Nyquist value of a forward transform from slot 1 to slot N.
inline void nyquist_to_end(float* s, int32_t n) {
    s[n] = s[1];
    s[1] = 0.0f;
    s[n + 1] = 0.0f;
}

}  // namespace

void band_engine_weight_rows(const BandEdges& e, float q, bool flat, float* row, float* post, int32_t row_floats) {
    std::fill(row, row + row_floats, 0.0f);
    std::fill(post, post + row_floats, 0.0f);
    const int32_t a = e.a, b = e.b, c = e.c, d = e.d;
    for (int32_t i = b; i < c; i++) {
        row[i] = q;
        post[i] = 1.0f;
    }
    auto put = [&](int32_t i, double x) {
        const double w = crossover(x);
        row[i] = static_cast<float>(q * (flat ? std::pow(w, 0.25) : w));
        post[i] = static_cast<float>(std::pow(w, 0.75));
    };
    for (int32_t i = a; i < b; i++) put(i, static_cast<double>(i - a) / (b - a));
    for (int32_t i = c; i < d; i++) put(i, 1.0 - static_cast<double>(i - c) / (d - c));
}

void band_engine_analyze(const BandEngineBuffers& w, float* const channels[2]) {
    for (int32_t c = 0; c < 2; c++) {
        RealFftSetup::Forward(w.fft, channels[c], w.spec[c], w.fft_work);
        nyquist_to_end(w.spec[c], w.n);
    }
}

void band_engine_split(const BandEngineBuffers& w, const BandEdges& e, const float* row, int32_t overlap,
                       const float* weight5, float* raw, float* ola) {
    const int32_t n = w.n;
    const int32_t half = n / 2;
    const float inv_n = 1.0f / static_cast<float>(n);
    const int32_t lo = std::min(e.a8, e.c8);
    const int32_t hi = std::min(std::max(e.b8, e.d8), half + 1);
    for (int32_t c = 0; c < 2; c++) std::fill(w.band_spec[c], w.band_spec[c] + n + 2, 0.0f);
    spectrum_apply_gains(lo, hi, row, w.spec[0], w.spec[1], w.band_spec[0], w.band_spec[1]);
    for (int32_t c = 0; c < 2; c++) {
        float* s = w.band_spec[c];
        s[1] = s[n];
        RealFftSetup::Inverse(w.fft, s, s, w.fft_work);
        for (int32_t j = 0; j < n; j++) raw[2 * j + c] = s[j] * inv_n;
    }
    // In rising j the previous block's tail is read before it is overwritten.
    for (int32_t j = 0; j < 2 * overlap; j++) {
        const float w5 = band_weight_at(weight5, j / 2);
        ola[j] = ola[2 * (n - overlap) + j] + w5 * raw[j];
    }
    for (int32_t j = 2 * overlap; j < 2 * n; j++) ola[j] = band_weight_at(weight5, j / 2) * raw[j];
}

int32_t band_engine_fade_width(int32_t n, int32_t clip_count, float up, float down, bool fixed_three) {
    int32_t width = n < 384 ? 3 : (n < 2176 ? n / 128 : 16);
    width -= static_cast<int32_t>(clip_count + 2e7f * up * down);
    width = std::max(width, n / 2048);
    if (fixed_three) width = 3;
    return std::max(width, 1);  // the fade steps by 1 / width
}

void band_engine_sum_begin(const BandEngineBuffers& w) {
    const int32_t n = w.n;
    std::fill(w.acc[0], w.acc[0] + n, 0.0f);
    std::fill(w.acc[1], w.acc[1] + n, 0.0f);
    std::fill(w.sum_spec[0], w.sum_spec[0] + n + 2, 0.0f);
    std::fill(w.sum_spec[1], w.sum_spec[1] + n + 2, 0.0f);
}

bool band_engine_sum_band(const BandEngineBuffers& w, const BandEdges& e, const float* band_out, int32_t clip_count,
                          bool post_filter, bool flat, const float* post, int32_t fade_width) {
    const int32_t n = w.n;
    const int32_t half = n / 2;
    if (clip_count == 0 && !post_filter && !flat) {
        for (int32_t j = 0; j < n; j++) {
            w.acc[0][j] += band_out[2 * j];
            w.acc[1][j] += band_out[2 * j + 1];
        }
        return false;
    }
    for (int32_t c = 0; c < 2; c++) {
        float* s = w.band_spec[c];
        for (int32_t j = 0; j < n; j++) s[j] = band_out[2 * j + c];
        RealFftSetup::Forward(w.fft, s, s, w.fft_work);
        nyquist_to_end(s, n);
    }
    const int32_t a = std::clamp(e.a, 0, half + 1), d = std::clamp(e.d, 0, half + 1);
    auto add_bin = [&](int32_t bin, float weight) {
        for (int32_t c = 0; c < 2; c++) {
            w.sum_spec[c][2 * bin] += weight * w.band_spec[c][2 * bin];
            w.sum_spec[c][2 * bin + 1] += weight * w.band_spec[c][2 * bin + 1];
        }
    };
    if (flat) {
        const int32_t lo = std::min(a, std::clamp(e.b, 0, half + 1));
        const int32_t hi = std::max(d, std::clamp(e.c, 0, half + 1));
        for (int32_t bin = lo; bin < std::min(hi, half + 1); bin++) add_bin(bin, post[bin]);
    } else {
        const int32_t width = std::max(fade_width, 1);
        for (int32_t bin = a; bin < std::min(d, half + 1); bin++) add_bin(bin, 1.0f);
        for (int32_t j = 0; j < width; j++) {
            const float weight = 1.0f - static_cast<float>(j) / width;
            if (a - 1 - j >= 0) add_bin(a - 1 - j, weight);
            if (d + j <= half) add_bin(d + j, weight);
        }
    }
    return true;
}

void band_engine_sum_end(const BandEngineBuffers& w, bool any_spectral) {
    if (!any_spectral) return;
    const int32_t n = w.n;
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int32_t c = 0; c < 2; c++) {
        float* s = w.sum_spec[c];
        float* out = w.sum_out[c] ? w.sum_out[c] : s;
        s[1] = s[n];
        RealFftSetup::Inverse(w.fft, s, out, w.fft_work);
        for (int32_t j = 0; j < n; j++) w.acc[c][j] += out[j] * inv_n;
    }
}
