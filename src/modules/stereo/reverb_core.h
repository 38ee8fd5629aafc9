// Block FFT convolution of the stereo reverb.
//
// Convolves a channel block with the room impulse response that the room
// shape publishes into the tap buffer. Fitted to the chain's overlapping
// blocks: every block convolves only what is new or changed in its input
// (the provisional tail values of the previous block are taken back) and the
// part of the convolution that falls into later blocks is carried as an
// output tail, so the block outputs equal one convolution of the cross-faded
// input stream.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/stereo/sd_block_framing.h"

class ReverbCore : public DspModule {
public:
    static constexpr int32_t kTapLength = 61440;
    static constexpr int32_t kMaxFft = 65536;
    static constexpr int32_t kMaxFftLog2 = 16;
    static constexpr int32_t kSpectrumFloats = kMaxFft + 32;  // N + 2 with room to spare
    static constexpr int32_t kHistoryLength = 4096;
    static constexpr int32_t kMaxCount = 4096;
    static constexpr int32_t kResetLengthA = 20;
    static constexpr int32_t kResetLengthB = 112;

    // First word 0, tap buffer cleared, Reset, then new-response flag clear,
    // spectrum size -1, first-use marker -1.0, tail length -1.
    ReverbCore();
    ~ReverbCore() override;

    // Back to the state of construction: no response published, the taps
    // cleared, then Reset.
    void Clear();

    // Base reset; clears history, spectrum, FFT buffer, provisional input and
    // output tail; warm-up count 0. Before any publication the length fields
    // become 20 and 112 (an all-zero response); after one they keep the
    // published length and the spectrum is rebuilt from the whole response.
    void Reset() override;

    // Convolves `channel_count` channel buffers (kBlockChannelStride apart) in
    // place. Channels are visited upward when *order is clear (which sets it),
    // downward when set (which clears it). A block the core cannot frame
    // leaves the buffers unchanged.
    void ProcessFramed(const SdBlockFraming& framing, float* channels, int32_t channel_count, uint8_t* order);

    // Hands a response over: tap[j] = response[kTapLength - 1 - j] for
    // j < kTapLength - 1 (response[0] is not used), length fields 0 and
    // kTapLength - 1, new-response flag set.
    void Publish(const float* response);

    // Response length L (sum of the length fields).
    int32_t ResponseLength() const { return length_fields[0] + length_fields[1]; }

    // FFT order for a block of `count` samples and a response of L samples:
    // the smallest power of two not below count + L, at most 2^16.
    static int32_t FftOrder(int32_t count, int32_t response_length);

    // Bin-wise complex product x[k] *= h[k] for bins 0 .. n/2 of two
    // n + 2 float spectra; the four-lane and the lane-by-lane form give the
    // same bits.
    static void MultiplySpectra(float* x, const float* h, int32_t n, bool vec);

    int32_t first_word;
    int32_t length_fields[2];
    float tap[kTapLength];
    float history[2][kHistoryLength];
    float response_spectrum[kSpectrumFloats];
    float fft_buffer[kSpectrumFloats];
    float provisional[2][kSpectrumFloats];
    float output_tail[2][kSpectrumFloats];
    int32_t fft_order;
    int32_t fft_size;
    uint8_t new_response;
    int32_t spectrum_size;
    float first_use;
    int32_t tail_length;
    int32_t warmup_count;
    int32_t published_length;  // length of the last publication; 0 before any

private:
    // The response's spectrum for a transform of 2^n_order points, rebuilt
    // when the size or the response changed; true when the size changed (or
    // on the first use).
    bool UpdateResponseSpectrum(int32_t length, int32_t n_order);
    // The carried input and output tails cleared when the tail length changes.
    void FitTail(int32_t tail, int32_t count);
    // One channel's block: the new input cross-faded in, convolved, the
    // output tail carried and the block's output windowed.
    void ConvolveChannel(const SdBlockFraming& f, float* x, int32_t c, int32_t n_order, int32_t tail_floats);

    float transform_work_[kMaxFft];
};
