// Base class of the processing modules and the stereo block transforms.
//
// A module carries the framing of the blocks it works on (block size as a power
// of two with its derived sizes, an overlap length, a sample ring and its
// positions), the pointers to the two spectrum buffers and the FFT work buffer
// it borrows from its owner, and four virtual operations in this order:
// destructor, deleting destructor, Reset, PushSamples.
//
// Layouts:
//   stereo block     2N floats, interleaved (left, right) per frame;
//   channel spectrum N + 2 floats, (real, imaginary) for bins 0 .. N/2, the
//                    imaginary parts of DC and Nyquist are 0;
//   stereo spectrum  N/2 + 1 entries of four floats (left re, left im,
//                    right re, right im). The four-lane packing functions touch
//                    one spare entry after bin N/2, so spectrum areas are sized
//                    for N/2 + 2 entries.
//
// Module objects live in 64-byte aligned memory: `new` on a module class takes
// it from aligned_malloc (label "CLASS") and `delete` gives it back through
// aligned_free. When that allocation fails `new` yields null and no constructor
// runs.
#pragma once

#include <cstddef>
#include <cstdint>

// The two-word allocation record that a processing chain (or the instance's
// common buffers) hands to its modules: the block memory from which the two
// spectrum buffers are carved, and the FFT work buffer.
struct FftBufferPair {
    float* block_of_memory;
    float* fft_work;
};

// One entry of a channel buffer record: a header word and the sample pointer.
struct ChannelBufferEntry {
    int64_t header;
    float* samples;
};

// Size of the block memory behind an FftBufferPair and where the two spectrum
// buffers sit inside it (in bytes); each spectrum buffer holds 65,552 floats.
constexpr int32_t kBlockMemoryBytes = 1052800;
constexpr int32_t kLeftSpectrumOffsetBytes = 528384;
constexpr int32_t kRightSpectrumOffsetBytes = 790592;
constexpr int32_t kSpectrumBufferFloats = 65552;

class DspModule {
public:
    DspModule();
    virtual ~DspModule();

    // Clears the running state (run_flag, step_divisor, step_margin,
    // run_count); framing and attached buffers stay.
    virtual void Reset();

    // Copies push_floats (rounded up to whole frames) from `input` into `ring`
    // at ring_write, wrapping after ring_length - 1. Reads no more than
    // push_floats floats of `input`.
    virtual void PushSamples();

    // Stereo transforms of N = 2^log2n frames (log2n 5 .. 16), using the shared
    // set-up table, the attached spectrum buffers and fft_work. Forward is not
    // normalised; Inverse divides by N so that Inverse(Forward(x)) = x.
    void ForwardFft(float* out, int32_t log2n, const float* in);
    void InverseFft(const float* in, int32_t log2n, float* out);

    // Sets the size fields for N = 2^log2n: log2_size, size, mask, half and
    // half_mask. Framing, ring and buffers are left as they are.
    void SetSizeFields(int32_t log2n);

    // Takes the block memory and FFT work buffer of `record`; the spectrum
    // pointers become null when the block memory is null.
    void AttachFftBuffers(const FftBufferPair* record);

    // Fills `window` with the `overlap`-long rising edge window (shape chosen by
    // window_narrow). Does nothing when overlap <= 0.
    void BuildWindow();

    // Ends the block of an overlapped FFT module: inverse transform of the
    // stereo `spectrum` into the block memory, edge fade, DC restore, overlap-add
    // of the block start onto `tail` (overlap frames kept between calls) and
    // output of size - overlap frames into `ring`. With shift s > 0 the spectrum
    // describes size / 2^s frames that are held and repeated to full rate.
    void OverlapAddOutput(const float* spectrum, float* tail, int32_t shift);

    // Module objects come from 64-byte aligned memory.
    static void* operator new(std::size_t bytes) noexcept;
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept;
    static void operator delete(void*, void*) noexcept {}

    int32_t block_floats;
    float rate;
    int32_t overlap_shift;
    int32_t inner_floats;
    int32_t push_floats;
    int32_t block_count;
    float dc[2];
    uint8_t fade_flag;
    uint8_t window_narrow;
    int32_t step_divisor;
    int32_t step_margin;
    int32_t log2_size;
    uint8_t primed;
    float* fft_work;
    float* channel_buffers[2];
    float* spectrum[2];
    float* block_of_memory;
    int32_t size;
    int32_t overlap;
    int32_t mask;
    int32_t half;
    int32_t half_mask;
    int32_t ring_length;
    uint8_t run_flag;
    int32_t step_count;
    int32_t run_count;
    const float* input;
    float* ring;
    float* window;
    int32_t ring_write;
    int32_t ring_mark;
    int32_t ring_aux[2];
    int32_t ring_fill;
};

// Sets module->channel_buffers from a two-entry channel buffer record.
void set_buffer_pair(DspModule* module, const ChannelBufferEntry* record);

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

// Copies `length` floats from src to dst; the first and the last `fade`
// positions are multiplied by window[position] when the matching flag is set.
// The window holds `length` values: the rising edge at its start, the falling
// edge at its end.
void overlap_copy_fade(float* dst, const float* src, int32_t length, int32_t fade, bool fade_in,
                       bool fade_out, const float* window);
// As overlap_copy_fade, but with fade_in the first `fade` positions are added
// onto dst (dst = fma(src, window, dst)) instead of overwriting it.
void overlap_copy_fade_b(const float* src, float* dst, int32_t length, int32_t fade, bool fade_in,
                         bool fade_out, const float* window);

// Shapes a channel spectrum (bins 0 .. module->half as complex pairs) into a
// band: zero below `start`, a linear rise over start .. end - 1, unchanged
// end .. first - 1, a linear fall over first .. last - 1, zero from `last` on.
void spectrum_fade_ramp(const DspModule* module, float* spectrum, int32_t start, int32_t end,
                        int32_t first, int32_t last);

// Stable ascending merge sort of array[from .. to] (both included); `scratch`
// has room for the same positions.
void merge_sort_by_key(float* array, float* scratch, int32_t from, int32_t to);
// Sorts the first `count` entries; nothing happens for count < 2.
void merge_sort_by_key_n(float* array, float* scratch, int32_t count);
