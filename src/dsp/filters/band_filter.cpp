#include "dsp/filters/band_filter.h"

#include <algorithm>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr float kHardSlope = 100000.0f;

template <typename T>
void free_and_clear(T*& pointer) {
    if (pointer != nullptr) {
        aligned_free(const_cast<void*>(static_cast<const void*>(pointer)));
        pointer = nullptr;
    }
}

// Forward transform of the 2N-sample block, then the Nyquist value (bin N) moves
// from position 1 to position 2N so that bins 0 .. N are plain complex pairs.
void forward_block(const BandFilter* filter, const float* in, float* spec) {
    const int32_t n = filter->size;
    RealFftSetup::Forward(fft_setups[filter->log2_size + 1], in, spec, filter->fft_work);
    move_nyquist_up(spec, 2 * n);
}

// Removes the channels' Nyquist bin, moves bin N back to position 1 and
// transforms back in place with the 1 / (2N) scaling.
void inverse_block(const BandFilter* filter, float* spec) {
    const int32_t n = filter->size;
    spec[n] = 0.0f;  // bin N / 2
    spec[n + 1] = 0.0f;
    spec[1] = spec[2 * n];
    RealFftSetup::Inverse(fft_setups[filter->log2_size + 1], spec, spec, filter->fft_work);
    scale_samples(spec, 2 * n);
}

// Multiplies the bin pair (k, N - k) by g.
inline void scale_pair(float* spec, int32_t n, int32_t k, float g) {
    spec[2 * k] *= g;
    spec[2 * k + 1] *= g;
    const int32_t m = n - k;
    if (m != k) {
        spec[2 * m] *= g;
        spec[2 * m + 1] *= g;
    }
}

// Zeroes the complex bins first .. last (both included, clipped to 0 .. N).
inline void zero_bins(float* spec, int32_t n, int32_t first, int32_t last) {
    first = std::max(first, 0);
    last = std::min(last, n);
    if (last >= first) std::memset(spec + 2 * first, 0, sizeof(float) * 2 * (last - first + 1));
}

// Bin of the upper edge, trunc(M), and of the taper start.
struct UpperEdge {
    int32_t edge;
    int32_t taper;
};

UpperEdge upper_edge(const BandFilter* filter) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    const float bins_per_hz = static_cast<float>(n) / filter->rate;
    const float m = bins_per_hz * p.high_freq;
    UpperEdge e;
    e.edge = static_cast<int32_t>(m);
    if (p.taper_start < 0.0f) {
        // Automatic taper width, defined at 44.1 kHz and scaled by the rate.
        const float k = (10 * n < 4095) ? 2.0f : static_cast<float>((5 * n) >> 10);
        e.taper = static_cast<int32_t>(m - (44100.0f / filter->rate) * k);
    } else {
        e.taper = static_cast<int32_t>(p.taper_start * static_cast<float>(n) / filter->rate);
    }
    return e;
}

void lower_edge(const BandFilter* filter, float* spec) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    const float r = std::min(102.4f / static_cast<float>(filter->overlap), 0.5f);
    const float m = static_cast<float>(n) / filter->rate * p.low_freq;
    int32_t o = static_cast<int32_t>(m);
    float t = 1.0f - (m - static_cast<float>(o));
    if (p.low_mode & 1) {
        o -= p.low_offset;
    } else {
        t = std::min(t, 0.7f);
        if (t < 0.25f) {
            // Edge close to the next bin: move up one bin.
            o += 1;
            t = (t >= 0.1875f) ? std::min(4.0f * t, 1.0f) : 0.75f;
        }
    }
    const int32_t top = std::min(n, o);
    if (top < 0) return;
    float g = t;
    for (int32_t k = top; k >= 0; k--) {
        scale_pair(spec, n, k, g);
        g *= r;
    }
}

void band_step(BandFilter* filter, float* spec) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    if (p.low_enable & 1) lower_edge(filter, spec);

    const UpperEdge e = upper_edge(filter);
    const int32_t o = e.edge;
    int32_t x = e.taper;
    float s;
    float c;
    if (p.hard_edge & 1) {
        s = kHardSlope;
        if (o > 0) {
            x = o;
            c = 1.0f;
        } else {
            const float dc_gain = 1.0f + static_cast<float>(o) * kHardSlope;
            filter->dc[0] *= dc_gain;
            filter->dc[1] *= dc_gain;
            x = 0;
            c = (o == 0) ? 1.0f : dc_gain;
        }
    } else {
        s = 1.0f / (static_cast<float>(o - x) + 0.00001f);
        if (x < 1) {
            // The taper starts at or below DC: DC already lies on the slope.
            const float dc_gain = 1.0f + static_cast<float>(x) * s;
            filter->dc[0] *= dc_gain;
            filter->dc[1] *= dc_gain;
            c = (x == 0) ? 1.0f : dc_gain;
            x = 0;
        } else {
            c = 1.0f;
        }
    }

    const int32_t top = std::max(std::min(filter->half, o), 0);
    for (int32_t k = x; k < top; k++) scale_pair(spec, n, k, c - static_cast<float>(k - x) * s);
    if (n - top >= top) zero_bins(spec, n, top, n - top);
}

}  // namespace

BandFilter::BandFilter() {
    rate = 0.0f;
    overlap_shift = 0;
    SetBlockSize(11, 0, 8);
}

BandFilter::~BandFilter() { ReleaseBuffers(); }

void BandFilter::SetBlockSize(int32_t log2n, int32_t divisor, int32_t margin) {
    log2_size = log2n;
    size = int32_t{1} << log2n;
    half = size / 2;
    half_mask = size / 2 - 1;
    mask = size - 1;
    step_divisor = divisor;
    step_margin = margin;
    overlap = (size / 2) >> overlap_shift;

    const bool trim = (trim_block & 1) != 0;
    block_floats = trim ? 2 * size - 64 : 2 * size;
    push_floats = 2 * (size - overlap);
    inner_floats = push_floats - 2 * overlap;
    ring_length = trim ? push_floats : push_floats + 2;
    ring_mark = trim ? 0 : ring_length - 1;

    block_count = 0;
    ring_write = 0;
    ring_aux[0] = 0;
    ring_aux[1] = 0;
    ring_fill = 0;

    if (overlap_tail != nullptr) BuildWindow();
}

void BandFilter::ReleaseBuffers() {
    free_and_clear(spectrum_buffer);
    for (int32_t i = 0; i < std::min(band_count, kMaxBandBuffers); i++) free_and_clear(band_buffers[i]);
    free_and_clear(extra_band_buffer);
    if (overlap_tail != nullptr) {
        free_and_clear(overlap_head);
        free_and_clear(overlap_tail);
        free_and_clear(input);
        free_and_clear(ring);
        free_and_clear(window);
        for (float*& buffer : work_buffers) free_and_clear(buffer);
    }
    free_and_clear(scratch_block);
    if ((owns_params & 1) && params != nullptr) {
        delete params;
        params = nullptr;
    }
}

namespace SpectralGainStep {

void ApplyBands(BandFilter* filter, const float* input, float* output) {
    forward_block(filter, input, output);
    band_step(filter, output);
    inverse_block(filter, output);
}

void Apply(BandFilter* filter, float* block) { ApplyBands(filter, block, block); }

void ApplySmoothed(BandFilter* filter, float* block) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    forward_block(filter, block, block);

    const UpperEdge e = upper_edge(filter);
    const int32_t o = e.edge;
    int32_t start = e.taper;
    const int32_t top = std::max(std::min(filter->half, o), 0);
    float s;
    if (p.hard_edge & 1) {
        s = kHardSlope;
        start = o;
    } else {
        s = 1.0f / (static_cast<float>(o - start) + 0.00001f);
    }

    bool ramp = true;
    float g = 1.0f;
    if (start < 1) {
        const float dc_gain = 1.0f + static_cast<float>(start) * s;
        filter->dc[0] *= dc_gain;
        filter->dc[1] *= dc_gain;
        if (top < 1) {
            ramp = false;
        } else if (start < 0) {
            g = dc_gain;
        }
        start = 0;
    } else {
        // Everything below the taper belongs to the band step. An edge far above
        // the rate can put the taper start beyond bin N; zero_bins stays inside
        // the spectrum.
        zero_bins(block, n, 0, start - 1);
        zero_bins(block, n, n - start + 1, n);
    }
    if (ramp) {
        for (int32_t k = start; k < top; k++) {
            scale_pair(block, n, k, 1.0f - g);
            g -= s;
        }
    }
    inverse_block(filter, block);
}

}  // namespace SpectralGainStep
