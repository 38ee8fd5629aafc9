/*
 * Applies a four-term cosine window to two interleaved channels and runs a forward FFT over the
 * result. SetSize fills only the rising edge of the window, and PushSamples and Weight mirror it
 * for the falling edge. PushSamples reads its input from comp, and its ready flags stay set until
 * Reset clears them.
 */
#include "dsp/analysis/blackman_harris.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"

namespace {

float* zeroed_block(int32_t bytes, const char* label) {
    return static_cast<float*>(aligned_calloc(bytes, label));
}

}  // namespace

BlackmanHarris::BlackmanHarris() {
    fft_setups_acquire();
    holds_setups_ = true;
    fft_block = zeroed_block(kBlockMemoryBytes, "BlackmanHarris::fft_block");
    fft_work_area = static_cast<float*>(fft_work_alloc());
    const FftBufferPair pair{fft_block, fft_work_area};
    AttachFftBuffers(&pair);
    overlap_shift = 0;
    log2_size = -1;  // so that SetSize always builds the table
    window = window_table;
    SetSize(11);
    comp = zeroed_block(kCompFloats * static_cast<int32_t>(sizeof(float)), "BlackmanHarris::comp");
    input_samples = zeroed_block(kInputFloats * static_cast<int32_t>(sizeof(float)),
                                 "BlackmanHarris::input_samples");
    Reset();
}

BlackmanHarris::~BlackmanHarris() {
    // Only these four blocks are freed here; the pointers cleared below are not freed themselves.
    for (float** p : {&comp, &input_samples, &fft_work_area, &fft_block}) {
        if (*p) aligned_free(*p);
        *p = nullptr;
    }
    fft_work = nullptr;
    block_of_memory = nullptr;
    spectrum[0] = spectrum[1] = nullptr;
    window = nullptr;
    if (holds_setups_) fft_setups_release();
}

void BlackmanHarris::SetSize(int32_t n) {
    n = std::clamp(n, kMinLog2, kMaxLog2);
    if (n == log2_size) return;
    SetSizeFields(n);
    hop = half >> overlap_shift;
    ring_write = 0;
    ring_mark = 0;
    // A large overlap_shift can bring hop to 0; returning here avoids dividing by it, and Weight
    // then gives 1 for each index in range.
    if (hop < 1) return;
    // t = i x (0.5 / H); the cosines of 2 pi t, 4 pi t and 6 pi t in single
    // precision, combined in double with fused multiply-adds.
    const float step = 0.5f / static_cast<float>(hop);
    // At i = 0 the cosines are all 1, giving kA0 - kA1 + kA2 - kA3; the peak at t = 0.5 would be i
    // = hop, which is not stored.
    for (int32_t i = 0; i < hop; ++i) {
        const float t = static_cast<float>(i) * step;
        const double c2 = std::cos(t * 6.2831855f);
        const double c4 = std::cos(t * 12.566371f);
        const double c6 = std::cos(t * 18.849556f);
        double w = std::fma(c4, kA2, kA0);
        w = std::fma(-c2, kA1, w);
        w = std::fma(-c6, kA3, w);
        window_table[i] = static_cast<float>(w);
    }
}

void BlackmanHarris::Reset() {
    DspModule::Reset();
    ready_a = 0;
    ready_b = 0;
}

float BlackmanHarris::Weight(int32_t i) const {
    if (i < 0 || i >= size) return 0.0f;
    // With size 8 and hop 4, index 6 mirrors to 1 and reads window_table[1].
    const int32_t mirrored = std::min(i, size - 1 - i);
    return mirrored < hop ? window_table[mirrored] : 1.0f;
}

void BlackmanHarris::PushSamples() {
    // Without its buffers (failed allocation) there is nothing to transform.
    if (!comp || !input_samples || !spectrum[0] || !fft_work) return;
    const int32_t n = size;
    const int32_t h = hop;
    for (int32_t i = 0; i < h; ++i) {
        const float w = window_table[i];
        const int32_t j = n - 1 - i;
        // Each comp frame is four floats, of which slots 0 and 2 are used, packed here as adjacent
        // pairs.
        input_samples[2 * i] = comp[4 * i] * w;
        input_samples[2 * i + 1] = comp[4 * i + 2] * w;
        input_samples[2 * j] = comp[4 * j] * w;
        input_samples[2 * j + 1] = comp[4 * j + 2] * w;
    }
    // The flat middle has weight 1; this loop is empty when hop is half of size.
    for (int32_t i = h; i < n - h; ++i) {
        input_samples[2 * i] = comp[4 * i];
        input_samples[2 * i + 1] = comp[4 * i + 2];
    }
    ForwardFft(comp, log2_size, input_samples);
    ready_a = 1;
    ready_b = 1;
}
