/*
 * Changes the block length by taking a spectrum at one size and inverting it at a larger one, with
 * zeros in the added bins. The block form works through the module's first band buffer and removes
 * the input's top two bins; the in-place form works in the caller's buffer and clears only above
 * the input's Nyquist bin. Both refill the packed Nyquist slot just before the inverse.
 */
#include "dsp/filters/fft_resample.h"

#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/fft/real_fft.h"
#include "runtime/simd4.h"

void fft_resample_block(BandFilter* module, const FftBufferPair* record, const float* input,
                        int32_t log2_in, float* output, int32_t log2_out) {
    module->AttachFftBuffers(record);
    if (module->band_count < 1) return;

    const int32_t n_in = int32_t{1} << log2_in;
    const int32_t n_out = int32_t{1} << log2_out;
    float* spec = module->band_buffers[0];

    RealFftSetup::Forward(fft_setups[log2_in], input, spec, module->fft_work);
    move_nyquist_up(spec, n_in);

    // Bins d .. e must be zero. The forward transform writes no bin above d + 1,
    // so when the previous call cleared the same range only d and d + 1 need it.
    const int32_t d = n_in / 2 - 1;
    // For 32 samples in and 64 out, d = 15 and e = 32, so the full clear covers 18 bins, floats 30
    // .. 65.
    const int32_t e = n_out / 2;
    if (module->cleared_from == d && module->cleared_to == e) {
        std::memset(spec + 2 * d, 0, sizeof(float) * 4);
    } else {
        module->cleared_from = d;
        module->cleared_to = e;
        std::memset(spec + 2 * d, 0, sizeof(float) * 2 * (e - d + 1));
    }

    spec[1] = spec[n_out];
    RealFftSetup::Inverse(fft_setups[log2_out], spec, output, module->fft_work);
    // The level falls by n_in / n_out: 32 samples to 64 come out at half amplitude.
    scale_samples(output, n_out);
}

void fft_resample_in_place(int32_t log2n, float* work, float* buffer, int32_t factor) {
    const int32_t n = int32_t{1} << log2n;
    // factor / 2 equals log2(factor) only for 2 and 4; a factor of 8 would give 4 instead of 3.
    const int32_t log2m = log2n + factor / 2;
    const int32_t m = int32_t{1} << log2m;

    RealFftSetup::Forward(fft_setups[log2n], buffer, buffer, work);
    move_nyquist_up(buffer, n);
    if (optimised_path()) {
        fft_clear_tail_vec(n, factor, buffer);
    } else {
        fft_clear_tail(n, factor, buffer);
    }
    buffer[1] = buffer[m];
    RealFftSetup::Inverse(fft_setups[log2m], buffer, buffer, work);
    scale_samples(buffer, m);
}

void fft_clear_tail(int32_t n, int32_t factor, float* spectrum) {
    for (int32_t i = n + 2; i <= n * factor + 1; i++) spectrum[i] = 0.0f;
}

void fft_clear_tail_vec(int32_t n, int32_t factor, float* spectrum) {
    spectrum[n + 2] = 0.0f;
    spectrum[n + 3] = 0.0f;
    // For n = 32 and factor 2 this is 16 - 8 + 1 = 9 groups, floats 36 .. 71, hence the M + 8
    // floats asked of the buffer.
    const int32_t groups = (n * factor) / 4 - n / 4 + 1;
    if ((n * factor) / 4 < n / 4) return;
    const Simd4Native::V zero = Simd4Native::set1(0.0f);
    float* p = spectrum + n + 4;
    for (int32_t g = 0; g < groups; g++, p += 4) Simd4Native::storeu(p, zero);
}
