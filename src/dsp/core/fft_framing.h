// The transform framing of a block and the FFT buffers a module borrows for it.
//
// A signal module holds one by value: the block size as a power of two with
// its derived sizes, the overlap length and the rate it is prepared for, the
// two spectrum buffers carved from its chain's block memory and the FFT work
// buffer, and the stereo transforms over them.
//
// Layouts:
//   stereo block     2N floats, interleaved (left, right) per frame;
//   channel spectrum N + 2 floats, (real, imaginary) for bins 0 .. N/2, the
//                    imaginary parts of DC and Nyquist are 0;
//   stereo spectrum  N/2 + 1 entries of four floats (left re, left im,
//                    right re, right im). The four-lane packing functions touch
//                    one spare entry after bin N/2, so spectrum areas are sized
//                    for N/2 + 2 entries.
#pragma once

#include <cstdint>

// The two-word allocation record that a processing chain (or the instance's
// common buffers) hands to its modules: the block memory from which the two
// spectrum buffers are carved, and the FFT work buffer.
struct FftBufferPair {
    float* block_of_memory;
    float* fft_work;
};

// Size of the block memory behind an FftBufferPair and where the two spectrum
// buffers sit inside it (in bytes); each spectrum buffer holds 65,552 floats.
constexpr int32_t kBlockMemoryBytes = 1052800;
constexpr int32_t kLeftSpectrumOffsetBytes = 528384;
constexpr int32_t kRightSpectrumOffsetBytes = 790592;
constexpr int32_t kSpectrumBufferFloats = 65552;

struct FftFraming {
    // Stereo transforms of N = 2^log2n frames (log2n 5 .. 16), using the shared
    // set-up table, the attached spectrum buffers and fft_work. Forward is not
    // normalised; Inverse divides by N so that Inverse(Forward(x)) = x.
    void ForwardFft(float* out, int32_t log2n, const float* in) const;
    void InverseFft(const float* in, int32_t log2n, float* out) const;

    // Sets the size fields for N = 2^log2n: log2_size, size, mask, half and
    // half_mask. The overlap, the rate and the buffers are left as they are.
    void SetSizeFields(int32_t log2n);

    // Takes the block memory and FFT work buffer of `record`; the spectrum
    // pointers become null when the block memory is null.
    void AttachFftBuffers(const FftBufferPair* record);

    // Default framing: 8,192 frames, overlap 1,024.
    float rate = 0.0f;
    int32_t log2_size = 13;
    int32_t size = 8192;
    int32_t mask = 8192 - 1;
    int32_t half = 8192 / 2;
    int32_t half_mask = 8192 / 2 - 1;
    int32_t overlap = 1024;
    float* fft_work = nullptr;
    float* spectrum[2] = {nullptr, nullptr};
    float* block_of_memory = nullptr;
};

// The program-wide selection between the four-lane and the generic packing
// functions (see simd4.h); both give bit-identical results.
//
// (left, right, in, n): left[i] = in[2i], right[i] = in[2i + 1], i < n.
void fft_pack_input(float* left, float* right, const float* in, int32_t n);
void fft_pack_input_vec(float* left, float* right, const float* in, int32_t n);
// (left, right, out, n): entry k of out = (left bin k, right bin k), k = 0 .. n/2.
// The four-lane form also writes entry n/2 + 1 from bin n/2 + 1.
void fft_interleave_spectra(const float* left, const float* right, float* out, int32_t n);
void fft_interleave_spectra_vec(const float* left, const float* right, float* out, int32_t n);
// (left, right, in, n): left bin k, right bin k = entry k of in, k = 0 .. n/2.
// The four-lane form also reads entry n/2 + 1 and writes bin n/2 + 1.
void fft_split_spectra(float* left, float* right, const float* in, int32_t n);
void fft_split_spectra_vec(float* left, float* right, const float* in, int32_t n);
// (left, right, out, n): out[2i] = left[i], out[2i + 1] = right[i], i < n.
void fft_unpack_output(const float* left, const float* right, float* out, int32_t n);
void fft_unpack_output_vec(const float* left, const float* right, float* out, int32_t n);
// The same with every sample multiplied by `scale` (one product each, as a
// scaling pass before the unpacking would give).
void fft_unpack_output_scaled(const float* left, const float* right, float* out, int32_t n, float scale);
void fft_unpack_output_scaled_vec(const float* left, const float* right, float* out, int32_t n, float scale);
