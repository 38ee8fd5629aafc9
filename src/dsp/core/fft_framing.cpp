/*
 * Runs stereo real FFTs by splitting interleaved data into two channel buffers, transforming each
 * in place and interleaving the results. Both directions use the attached spectrum buffers and
 * fft_work as scratch, so although the transforms are const they destroy the earlier contents, and
 * calls sharing these buffers must not run at the same time. Non-null buffers have to be attached
 * first. The transforms take their size from log2n, not from the stored size fields.
 */
#include "dsp/core/fft_framing.h"

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/simd4.h"

namespace {

using V = Simd4Native::V;

// (a0 a1 b0 b1) and (a2 a3 b2 b3): the first and the second complex pair of
// two vectors.
#if defined(__clang__)
inline V low_pairs(V a, V b) { return __builtin_shufflevector(a, b, 0, 1, 4, 5); }
// Indices 0 to 3 select lanes of a, 4 to 7 lanes of b.
inline V high_pairs(V a, V b) { return __builtin_shufflevector(a, b, 2, 3, 6, 7); }
#elif defined(__GNUC__)
inline V low_pairs(V a, V b) { return __builtin_shuffle(a, b, Simd4Native::I{0, 1, 4, 5}); }
inline V high_pairs(V a, V b) { return __builtin_shuffle(a, b, Simd4Native::I{2, 3, 6, 7}); }
#else
inline V low_pairs(V a, V b) { return Simd4Native::set(a.f[0], a.f[1], b.f[0], b.f[1]); }
inline V high_pairs(V a, V b) { return Simd4Native::set(a.f[2], a.f[3], b.f[2], b.f[3]); }
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Stereo transforms

void FftFraming::ForwardFft(float* out, int32_t log2n, const float* in) const {
    // `in` is read completely before `out` is written, so the two may be the same memory if it has
    // room for the spectrum: 2n + 4 floats, or 2n + 8 on the four-lane path.
    const int32_t n = int32_t{1} << log2n;
    float* left = spectrum[0];
    float* right = spectrum[1];
    const bool vec = optimised_path();

    if (vec) {
        fft_pack_input_vec(left, right, in, n);
    } else {
        fft_pack_input(left, right, in, n);
    }

    const RealFftSetup* setup = fft_setups[log2n];
    RealFftSetup::Forward(setup, left, left, fft_work);
    RealFftSetup::Forward(setup, right, right, fft_work);
    // Gives bin n/2 an entry of its own at left[n] and left[n + 1], which the interleaving below
    // reads. InverseFft folds it back into slot 1.
    move_nyquist_up(left, n);
    move_nyquist_up(right, n);

    if (vec) {
        fft_interleave_spectra_vec(left, right, out, n);
    } else {
        fft_interleave_spectra(left, right, out, n);
    }
}

void FftFraming::InverseFft(const float* in, int32_t log2n, float* out) const {
    const int32_t n = int32_t{1} << log2n;
    float* left = spectrum[0];
    float* right = spectrum[1];
    const bool vec = optimised_path();

    if (vec) {
        fft_split_spectra_vec(left, right, in, n);
    } else {
        fft_split_spectra(left, right, in, n);
    }

    const RealFftSetup* setup = fft_setups[log2n];
    // n is a power of two, so 1 / n is exact in float.
    const float scale = 1.0f / static_cast<float>(n);
    for (float* buf : {left, right}) {
        // The inverse takes the real Nyquist value in slot 1, beside DC. For n = 32 the real part
        // of bin 16, buf[32], moves to buf[1], and the imaginary part of DC that stood there is
        // dropped.
        buf[1] = buf[n];
        RealFftSetup::Inverse(setup, buf, buf, fft_work);
    }

    // The 1 / n scaling rides on the interleaving pass.
    if (vec) {
        fft_unpack_output_scaled_vec(left, right, out, n, scale);
    } else {
        fft_unpack_output_scaled(left, right, out, n, scale);
    }
}

// ---------------------------------------------------------------------------
// Packing functions

void fft_pack_input(float* left, float* right, const float* in, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
}

void fft_pack_input_vec(float* left, float* right, const float* in, int32_t n) {
    // n must be a multiple of 4, since each step reads eight floats of `in` and writes four per
    // channel.
    for (int32_t i = 0; i < n; i += 4) {
        V lo = Simd4Native::load(in + 2 * i);
        V hi = Simd4Native::load(in + 2 * i + 4);
        V l, r;
        Simd4Native::uninterleave(lo, hi, l, r);
        Simd4Native::store(left + i, l);
        Simd4Native::store(right + i, r);
    }
}

void fft_interleave_spectra(const float* left, const float* right, float* out, int32_t n) {
    // The bound is inclusive because a real transform of n samples has n/2 + 1 bins.
    for (int32_t k = 0; k <= n / 2; k++) {
        out[4 * k] = left[2 * k];
        out[4 * k + 1] = left[2 * k + 1];
        out[4 * k + 2] = right[2 * k];
        out[4 * k + 3] = right[2 * k + 1];
    }
}

void fft_interleave_spectra_vec(const float* left, const float* right, float* out, int32_t n) {
    // Two bins per step; the last step also carries the spare bin n/2 + 1.
    for (int32_t k = 0; k <= n / 2; k += 2) {
        // In the last step for n = 32, k is 16: floats 32 to 35 of each channel are read and
        // out[64] to out[71] written. The spare bin carries whatever the buffers held. At n =
        // 65,536 this reaches 65,540 floats per channel, within the 65,552 a spectrum buffer
        // holds.
        V l = Simd4Native::load(left + 2 * k);
        V r = Simd4Native::load(right + 2 * k);
        Simd4Native::store(out + 4 * k, low_pairs(l, r));
        Simd4Native::store(out + 4 * k + 4, high_pairs(l, r));
    }
}

void fft_split_spectra(float* left, float* right, const float* in, int32_t n) {
    for (int32_t k = 0; k <= n / 2; k++) {
        left[2 * k] = in[4 * k];
        left[2 * k + 1] = in[4 * k + 1];
        right[2 * k] = in[4 * k + 2];
        right[2 * k + 1] = in[4 * k + 3];
    }
}

// Here the spare entry lies in the source, so `in` must be readable for 2n + 8 floats even though
// the last four carry no bin of the spectrum.
void fft_split_spectra_vec(float* left, float* right, const float* in, int32_t n) {
    for (int32_t k = 0; k <= n / 2; k += 2) {
        V a = Simd4Native::load(in + 4 * k);
        V b = Simd4Native::load(in + 4 * k + 4);
        // a and b are two consecutive entries, each left bin then right bin, so the low pairs are
        // both left bins and the high pairs both right bins.
        Simd4Native::store(left + 2 * k, low_pairs(a, b));
        Simd4Native::store(right + 2 * k, high_pairs(a, b));
    }
}

void fft_unpack_output(const float* left, const float* right, float* out, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

void fft_unpack_output_vec(const float* left, const float* right, float* out, int32_t n) {
    // With n = 6 the second step would read samples 4 to 7 and write out[8] to out[15], past the
    // 12 floats due; n therefore has to be a multiple of 4.
    for (int32_t i = 0; i < n; i += 4) {
        V lo, hi;
        Simd4Native::interleave(Simd4Native::load(left + i), Simd4Native::load(right + i), lo, hi);
        Simd4Native::store(out + 2 * i, lo);
        Simd4Native::store(out + 2 * i + 4, hi);
    }
}

void fft_unpack_output_scaled(const float* left, const float* right, float* out, int32_t n, float scale) {
    for (int32_t i = 0; i < n; i++) {
        out[2 * i] = left[i] * scale;
        out[2 * i + 1] = right[i] * scale;
    }
}

void fft_unpack_output_scaled_vec(const float* left, const float* right, float* out, int32_t n, float scale) {
    const V k = Simd4Native::set1(scale);
    for (int32_t i = 0; i < n; i += 4) {
        V lo, hi;
        // Scaling before the interleave leaves one product per sample, as in the generic form.
        Simd4Native::interleave(Simd4Native::load(left + i) * k, Simd4Native::load(right + i) * k, lo, hi);
        Simd4Native::store(out + 2 * i, lo);
        Simd4Native::store(out + 2 * i + 4, hi);
    }
}

// ---------------------------------------------------------------------------
// Framing

void FftFraming::AttachFftBuffers(const FftBufferPair* record) {
    // The pointers are borrowed: nothing is allocated or freed here, and the memory must outlive
    // its use by this framing.
    block_of_memory = record->block_of_memory;
    if (block_of_memory != nullptr) {
        // The offsets count bytes, hence the char pointer. The left buffer's 65,552 floats take
        // 262,208 bytes and end at 790,592, where the right one starts; that one ends at
        // 1,052,800, the full size of the block memory.
        char* base = reinterpret_cast<char*>(block_of_memory);
        spectrum[0] = reinterpret_cast<float*>(base + kLeftSpectrumOffsetBytes);
        spectrum[1] = reinterpret_cast<float*>(base + kRightSpectrumOffsetBytes);
    } else {
        spectrum[0] = nullptr;
        spectrum[1] = nullptr;
    }
    fft_work = record->fft_work;
}

// log2n = 13 gives size 8,192, mask 8,191, half 4,096 and half_mask 4,095. As the sizes are powers
// of two, an AND with a mask wraps an index. log2n must be at least 1 for half to be nonzero.
void FftFraming::SetSizeFields(int32_t log2n) {
    log2_size = log2n;
    size = int32_t{1} << log2n;
    mask = size - 1;
    half = size / 2;
    half_mask = half - 1;
}
