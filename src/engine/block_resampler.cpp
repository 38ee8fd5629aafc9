#include "engine/block_resampler.h"

#include <cstring>

#include "dsp/filters/fft_resample.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/simd4.h"

namespace {

inline bool is_power_of_two_size(int32_t length, int32_t log2) {
    return log2 >= 0 && log2 < 31 && length == (int32_t{1} << log2);
}

// The sizes the buffers and the shared set-ups can take. A framing outside them
// would read or write past the block buffers.
bool framing_fits(const BlockFormat& base, const BlockFormat& decimated, const BlockFormat& input) {
    const int32_t lo = kFftSetupFirstLog2;
    if (base.log2_size < lo || (int32_t{1} << base.log2_size) > kBlockChannelStride) return false;
    if (input.log2_size < lo || (int32_t{1} << input.log2_size) > kWideChannelStride) return false;
    if (base.length <= 0 || base.length > kBlockChannelStride) return false;
    if (base.length > (int32_t{1} << base.log2_size)) return false;
    if (decimated.length <= 0 || decimated.length + 2 > kWideChannelStride) return false;
    if (input.length <= 0 || input.length + 2 > kWideChannelStride) return false;
    // A non-power-of-two input is zero-padded to twice its nominal size.
    if (input.length > (int32_t{2} << input.log2_size)) return false;
    return true;
}

}  // namespace

BlockResampler::BlockResampler(const FftBufferPair* buffers) {
    DspModule::Reset();
    fft_buffers = buffers;
    if (buffers != nullptr) AttachFftBuffers(buffers);
    const int32_t spectrum_bytes = kSpectrumFloats * static_cast<int32_t>(sizeof(float));
    staging = static_cast<float*>(aligned_malloc(spectrum_bytes, 64, "BlockResampler::staging"));
    filter = new BandFilter();  // null (after the allocator's message) when memory ran out
    if (filter == nullptr) return;
    filter->band_buffers[0] =
        static_cast<float*>(aligned_malloc(spectrum_bytes, 64, "BlockResampler::spectrum"));
    filter->band_count = (filter->band_buffers[0] != nullptr) ? 1 : 0;
    filter->cleared_from = -1;
    filter->cleared_to = -1;
}

BlockResampler::~BlockResampler() {
    RealFftSetup::Destroy(setup);
    aligned_free(work);
    aligned_free(staging);
    delete filter;
}

bool BlockResampler::Ready() const {
    return staging != nullptr && filter != nullptr && filter->band_count >= 1 &&
           fft_buffers != nullptr;
}

void BlockResampler::ResampleWithCutoff(BandFilter* filter, const FftBufferPair* buffers,
                                        const float* in, int32_t n, float* out, int32_t m) {
    filter->AttachFftBuffers(buffers);
    if (filter->band_count < 1) return;
    const int32_t n_in = int32_t{1} << n;
    const int32_t n_out = int32_t{1} << m;
    float* spec = filter->band_buffers[0];

    RealFftSetup::Forward(fft_setups[n], in, spec, filter->fft_work);
    move_nyquist_up(spec, n_in);
    // The block keeps every bin up to the lower of the two Nyquist bins on every
    // call, the first block after a change of framing included. Going down, the
    // bins above the new Nyquist are simply not read; going up, the bins above
    // the old Nyquist must be zero.
    if (n_out > n_in) std::memset(spec + n_in + 2, 0, sizeof(float) * (n_out - n_in));
    spec[1] = spec[n_out];
    RealFftSetup::Inverse(fft_setups[m], spec, out, filter->fft_work);
    scale_samples(out, n_out);
    // The band buffer now holds other bins than fft_resample_block last cleared.
    filter->cleared_from = -1;
    filter->cleared_to = -1;
}

RealFftSetup* BlockResampler::SetupFor(int32_t length) {
    if (length != setup_size) {
        RealFftSetup::Destroy(setup);
        setup = RealFftSetup::Create(length);
        setup_size = length;
        assert_check(setup != nullptr, "BlockResampler: FFT set-up for the block length");
    }
    if (work_capacity < kWorkBytes) {
        aligned_free(work);
        work = static_cast<float*>(aligned_malloc(kWorkBytes, 64, "BlockResampler::work"));
        work_capacity = (work != nullptr) ? kWorkBytes : 0;
    }
    return setup;
}

void BlockResampler::PrepareInput(BlockFormat* const formats[kBlockFormatCount], float* input,
                                  float* block, int32_t channels) {
    const BlockFormat& base = *formats[kBaseFormat];
    const BlockFormat& decimated = *formats[kDecimatedFormat];
    const BlockFormat& in_format = *formats[kInputFormat];
    if (!Ready() || !framing_fits(base, decimated, in_format)) {
        assert_check(false, "BlockResampler::PrepareInput: framing fits the buffers");
        for (int32_t c = 0; c < channels; c++) {
            std::memset(block + c * kBlockChannelStride, 0, sizeof(float) * kBlockChannelStride);
        }
        return;
    }
    const int32_t in_length = in_format.length;
    const float* window = block_input_window(in_format);

    // Without a resampling step the windowed input goes straight to the block
    // in one pass instead of a windowing pass over the input and a copy. The
    // lengths are equal, so the copy's level gain below is exactly 1 and the
    // window's product alone gives the same samples.
    const bool resampled = in_format.log2_size != base.log2_size || decimated.length != base.length;
    if (!resampled && base.length == in_length) {
        for (int32_t c = 0; c < channels; c++)
            simd4_multiply(block + c * kBlockChannelStride, input + c * kWideChannelStride, window, in_length);
        return;
    }

    for (int32_t c = 0; c < channels; c++) {
        float* ch = input + c * kWideChannelStride;

        // Input window.
        simd4_multiply(ch, ch, window, in_length);

        // Power-of-two resampling to the base size.
        if (in_format.log2_size != base.log2_size) {
            const int32_t n = in_format.log2_size;
            const int32_t m = base.log2_size;
            if (is_power_of_two_size(in_length, n)) {
                ResampleWithCutoff(filter, fft_buffers, ch, n, ch, m);
            } else {
                const int32_t padded = int32_t{2} << n;
                std::memcpy(staging, ch, sizeof(float) * in_length);
                std::memset(staging + in_length, 0, sizeof(float) * (padded - in_length));
                ResampleWithCutoff(filter, fft_buffers, staging, n + 1, ch, m + 1);
            }
        }

        // Ratio resampling from the decimated length to 2^(base log2 size).
        if (decimated.length != base.length) {
            const int32_t n = decimated.length;
            const int32_t log2m = base.log2_size;
            const int32_t m = int32_t{1} << log2m;
            RealFftSetup* ratio = SetupFor(n);
            if (ratio == nullptr) {
                std::memset(ch, 0, sizeof(float) * m);
            } else {
                RealFftSetup::Forward(ratio, ch, ch, work);
                move_nyquist_up(ch, n);
                if (m > n) std::memset(ch + n + 2, 0, sizeof(float) * (m - n));
                ch[1] = ch[m];
                RealFftSetup::Inverse(fft_setups[log2m], ch, ch, work);
                scale_samples(ch, m);
            }
        }

        // Copy at the level of the input.
        const float gain = static_cast<float>(base.length) / static_cast<float>(in_length);
        float* out = block + c * kBlockChannelStride;
        simd4_scale(out, ch, gain, base.length);
    }
}

void BlockResampler::ResampleOutput(const BlockFormat& base, const BlockFormat& decimated,
                                    const BlockFormat& input, const float* source,
                                    float* destination, int32_t channels) {
    const int32_t b = base.length;
    const int32_t d = decimated.length;
    const int32_t n = input.length;
    if (!Ready() || !framing_fits(base, decimated, input)) {
        assert_check(false, "BlockResampler::ResampleOutput: framing fits the buffers");
        for (int32_t c = 0; c < channels; c++) {
            std::memset(destination + c * kWideChannelStride, 0, sizeof(float) * kWideChannelStride);
        }
        return;
    }
    const float* window = block_output_window(input);
    const float gain = static_cast<float>(n) / static_cast<float>(b);

    for (int32_t c = 0; c < channels; c++) {
        const float* src = source + c * kBlockChannelStride;
        float* dst = destination + c * kWideChannelStride;
        const float* samples = dst;
        if (b == d && d == n) {
            samples = src;
        } else if (b == d) {
            fft_resample_block(filter, fft_buffers, src, base.log2_size, dst, input.log2_size);
        } else {
            const int32_t p = int32_t{1} << base.log2_size;
            RealFftSetup::Forward(fft_setups[base.log2_size], src, dst, fft_buffers->fft_work);
            move_nyquist_up(dst, p);
            // Zero padding up to the input length (the moved Nyquist value too).
            if (n >= p) std::memset(dst + p, 0, sizeof(float) * (n - p + 1));
            RealFftSetup* up = SetupFor(n);
            if (up == nullptr) {
                std::memset(dst, 0, sizeof(float) * n);
            } else {
                dst[1] = dst[n];
                RealFftSetup::Inverse(up, dst, dst, work);
                scale_samples(dst, n);
            }
        }
        simd4_multiply_scale(dst, window, samples, gain, n);
    }
}

void BlockResampler::ReadyOutputFor(const BlockFormat& base, const BlockFormat& decimated,
                                    const BlockFormat& input) {
    if (!Ready() || !framing_fits(base, decimated, input)) return;
    if (base.length != decimated.length) SetupFor(input.length);
}
