// Block resamplers: input preparation and the output streams of the block body.
//
// Input preparation turns the new input frames of a block (input framing) into
// the base-rate block buffer that the chain processes: window, resample by a
// power of two, resample by an arbitrary ratio, scale. ResampleOutput brings a
// processed base-rate block back to the input framing and applies the output
// window, ready for the overlap-add of the collect routine. Each processing
// thread owns five resamplers.
//
// Levels: the transforms are not normalised; every path scales so that a sine
// of amplitude A leaves each step with amplitude A.
//
// Allocation: the buffers are made at construction; only a change to a framing
// with a non-power-of-two decimated or input length creates the FFT set-up for
// that length (and, once, the 2 MiB work area).
#pragma once

#include <cstdint>

#include "dsp/filters/band_filter.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/real_fft.h"
#include "engine/block_format.h"

class BlockResampler : public DspModule {
public:
    static constexpr int32_t kMaxLog2 = 16;                       // largest transform, 65,536 points
    static constexpr int32_t kSpectrumFloats = (1 << kMaxLog2) + 8;
    static constexpr int32_t kWorkBytes = 2097152;

    // Attaches the thread's FFT buffer pair and makes the filter that carries the
    // resampling spectra. On an allocation failure "Memory allocation of size %d
    // failed.\n" is printed and the pointer stays null (see Ready).
    explicit BlockResampler(const FftBufferPair* buffers);
    ~BlockResampler() override;

    bool Ready() const;

    // Resamples one channel from 2^n to 2^m samples (both 5 .. 16; `in` and `out`
    // may be the same array); a sine of amplitude A leaves with amplitude
    // A x 2^n / 2^m, which the caller scales back. Every bin below the lower of the two
    // Nyquist bins keeps its value, on every call alike; when m < n the new
    // Nyquist bin keeps its real part, when m > n the bins above the old Nyquist
    // bin are zero. Does nothing but attach the buffers when the filter has no
    // band buffer (band_count < 1).
    static void ResampleWithCutoff(BandFilter* filter, const FftBufferPair* buffers, const float* in,
                                   int32_t n, float* out, int32_t m);

    // Input preparation for `channels` channels of `input` (stride 25,088, changed
    // in place) into `block` (stride 4,224), using this resampler's filter:
    //  1. multiply the input format's length samples by the input window;
    //  2. when the input and base log2 sizes differ: ResampleWithCutoff from the
    //     input to the base size; an input length that is not 2^n is first
    //     zero-padded to 2^(n+1) and resampled from 2^(n+1) to 2^(m+1);
    //  3. when the decimated and base lengths differ: resample the decimated
    //     length to 2^(base log2 size) through the spectrum;
    //  4. block = the first base length samples x (base length / input length).
    // A framing that does not fit the buffers (block exponent above 12, lengths
    // beyond the channel strides) is reported to the assertion handler and gives
    // a silent block instead of reading or writing past the buffers.
    void PrepareInput(BlockFormat* const formats[kBlockFormatCount], float* input, float* block,
                      int32_t channels);

    // Brings a processed base-rate block (`source`, stride 4,224) back to the
    // input framing in `destination` (stride 25,088): with base length B,
    // decimated length Dd and input length I,
    //   B = Dd = I: no resampling;
    //   B = Dd:     fft_resample_block from the base to the input log2 size;
    //   otherwise:  spectrum of the source at 2^(base log2), zero-padded to I,
    //               inverse transform at I;
    // then destination = output window x samples x (I / B) for the I samples.
    // A framing that does not fit the buffers gives a silent output, as above.
    void ResampleOutput(const BlockFormat& base, const BlockFormat& decimated,
                        const BlockFormat& input, const float* source, float* destination,
                        int32_t channels);

    // Makes what ResampleOutput would make for this framing (the FFT set-up of
    // a non-power-of-two input length) without resampling anything, so that a
    // block whose output is copied from a twin resampler leaves this one as
    // ready for its next block as a resampling would.
    void ReadyOutputFor(const BlockFormat& base, const BlockFormat& decimated, const BlockFormat& input);

    float* staging = nullptr;          // zero-padded copies of non-power-of-two blocks
    RealFftSetup* setup = nullptr;     // cached set-up for setup_size
    int32_t setup_size = -1;
    int32_t work_capacity = 0;         // bytes in `work`
    float* work = nullptr;             // FFT work area for the cached set-up
    BandFilter* filter = nullptr;      // carrier of the resampling spectra
    const FftBufferPair* fft_buffers = nullptr;

private:
    // The cached set-up for `length` (made when the length changed) and the work
    // area; null when no set-up exists for that length.
    RealFftSetup* SetupFor(int32_t length);
};
