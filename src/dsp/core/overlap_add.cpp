// Block output of overlapped FFT modules and two small spectrum utilities.

#include <cstring>

#include "dsp/core/dsp_module.h"

namespace {

inline void ring_put(float* ring, int32_t ring_length, int32_t& pos, float value) {
    ring[pos] = value;
    if (++pos >= ring_length) pos = 0;
}

}  // namespace

void DspModule::OverlapAddOutput(const float* stereo_spectrum, float* tail, int32_t shift) {
    const int32_t n = size;
    const int32_t o = overlap;
    const int32_t step = int32_t{1} << shift;
    float* block = block_of_memory;  // frames (left, right) of n >> shift frames

    InverseFft(stereo_spectrum, log2_size - shift, block);
    const float c = 1.0f / static_cast<float>(step);

    // Soft edges: the first and last frames ramp up from and down to the block.
    const float edge = static_cast<float>(o) * ((window_narrow & 1) ? 0.25f : 0.085f);
    const int32_t edge_frames = static_cast<int32_t>(edge);
    for (int32_t e = 0; e < edge_frames; e += step) {
        const float g = static_cast<float>(e + 1) / static_cast<float>(edge_frames);
        const int32_t f = mask - e;
        float* a = block + 2 * (e >> shift);
        float* b = block + 2 * (f >> shift);
        a[0] *= g;
        a[1] *= g;
        b[0] *= g;
        b[1] *= g;
    }

    // Put the DC level back: faded in over the first overlap, faded out over
    // the last, full in between. The weights follow the full-rate positions;
    // with a shift each held frame takes the weight of the first full-rate
    // frame it stands for, so nothing beyond the n >> shift held frames is
    // touched.
    if (dc[0] != 0.0f || dc[1] != 0.0f) {
        const int32_t tail_start = n - o;
        if (tail_start >= 1) {
            const int32_t held = n >> shift;
            for (int32_t q = 0; q < held; q++) {
                const int32_t p = q << shift;
                float* frame = block + 2 * q;
                if (o > 0 && p >= tail_start) {
                    const float w = 1.0f - window[p - tail_start];
                    frame[0] += dc[0] * w;
                    frame[1] += dc[1] * w;
                }
                if (p < o) {
                    const float w = window[p];
                    frame[0] += dc[0] * w;
                    frame[1] += dc[1] * w;
                }
                if (p >= o && p < tail_start) {
                    frame[0] += dc[0];
                    frame[1] += dc[1];
                }
            }
        }
        dc[0] = 0.0f;
        dc[1] = 0.0f;
    }

    // Overlap-add the block start onto the kept tail, then the middle part.
    int32_t pos = ring_write;
    int32_t i = 0;
    for (; i < o; i++) {
        const float* b = block + 2 * (i >> shift);
        const float* t = tail + 2 * (i >> shift);
        ring_put(ring, ring_length, pos, (b[0] + t[0]) * c);
        ring_put(ring, ring_length, pos, (b[1] + t[1]) * c);
    }
    for (int32_t j = (o > 0 ? o : 0); j < n - o; j++) {
        const float* b = block + 2 * (j >> shift);
        ring_put(ring, ring_length, pos, b[0] * c);
        ring_put(ring, ring_length, pos, b[1] * c);
    }
    ring_write = pos;

    // Keep the block end for the next call.
    for (int32_t h = 0; h < o; h++) {
        const float* b = block + 2 * ((n - o + h) >> shift);
        float* t = tail + 2 * (h >> shift);
        t[0] = b[0];
        t[1] = b[1];
    }
}

void spectrum_fade_ramp(const FftFraming* module, float* spectrum, int32_t start, int32_t end,
                        int32_t first, int32_t last) {
    const int32_t half = module->half;
    auto scale_bin = [spectrum](int32_t bin, float g) {
        spectrum[2 * bin] *= g;
        spectrum[2 * bin + 1] *= g;
    };

    for (int32_t b = 0; b < start; b++) scale_bin(b, 0.0f);

    const int32_t rise = end - start;
    for (int32_t k = 0; k < rise; k++) {
        scale_bin(start + k, static_cast<float>(k) / static_cast<float>(rise));
    }

    const int32_t fall = last - first;
    for (int32_t k = 0; k < fall; k++) {
        scale_bin(first + k, 1.0f - static_cast<float>(k) / static_cast<float>(fall));
    }

    for (int32_t b = last; b <= half; b++) scale_bin(b, 0.0f);
}

void merge_sort_by_key(float* array, float* scratch, int32_t from, int32_t to) {
    if (from >= to) return;
    const int32_t mid = (from + to) / 2;
    merge_sort_by_key(array, scratch, from, mid);
    merge_sort_by_key(array, scratch, mid + 1, to);

    int32_t i = from;
    int32_t j = mid + 1;
    int32_t k = from;
    while (i <= mid && j <= to) {
        // Equal keys come from the left half first, which keeps the sort stable.
        if (!(array[i] > array[j])) {
            std::memcpy(&scratch[k++], &array[i++], sizeof(float));
        } else {
            std::memcpy(&scratch[k++], &array[j++], sizeof(float));
        }
    }
    while (i <= mid) std::memcpy(&scratch[k++], &array[i++], sizeof(float));
    while (j <= to) std::memcpy(&scratch[k++], &array[j++], sizeof(float));
    std::memcpy(array + from, scratch + from, static_cast<size_t>(to - from + 1) * sizeof(float));
}

void merge_sort_by_key_n(float* array, float* scratch, int32_t count) {
    if (count < 2) return;
    merge_sort_by_key(array, scratch, 0, count - 1);
}
