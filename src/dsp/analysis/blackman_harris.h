// Spectrum-analysis window and transform for two channels.
//
// BlackmanHarris carries a block size N = 2^n (n = 5 .. 13), the rising edge of
// a four-term cosine window (Blackman-Nuttall coefficients) over the hop H =
// (N / 2) >> overlap_shift, a buffer of two-channel input frames (`comp`), a
// buffer of windowed samples (`input_samples`) and its own FFT buffers.
// Readers that draw spectra set the size they need, multiply their sample
// blocks by `window` and may run PushSamples to window and transform the two
// channels held in `comp`.
//
// The object takes no lock: one thread at a time may use it.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class BlackmanHarris : public DspModule {
public:
    static constexpr int32_t kMinLog2 = 5;    // the smallest transform there is
    static constexpr int32_t kMaxLog2 = 13;   // N = 8,192: what the buffers hold
    static constexpr int32_t kMaxFrames = 1 << kMaxLog2;
    static constexpr int32_t kCompFloats = 4 * kMaxFrames;     // 32,768
    static constexpr int32_t kInputFloats = 2 * kMaxFrames;    // 16,384
    static constexpr int32_t kWindowFloats = kMaxFrames / 2;   // 4,096

    static constexpr double kA0 = 0.3635819;
    static constexpr double kA1 = 0.4891775;
    static constexpr double kA2 = 0.1365995;
    static constexpr double kA3 = 0.0106411;

    // Acquires the FFT set-ups, allocates comp, input_samples and the FFT
    // buffers (all zeroed), sets overlap shift 0 and size n = 11, then Reset.
    // When an allocation fails the pointer stays null and PushSamples does
    // nothing.
    BlackmanHarris();
    ~BlackmanHarris() override;
    BlackmanHarris(const BlackmanHarris&) = delete;
    BlackmanHarris& operator=(const BlackmanHarris&) = delete;

    // Block size 2^n and its window edge; n is limited to kMinLog2 .. kMaxLog2
    // (a larger size would overrun the buffers). Nothing happens when the
    // (limited) n is the current size.
    void SetSize(int32_t n);

    // Base reset, then both ready flags cleared; comp and input_samples keep
    // their contents.
    void Reset() override;

    // Windows channel A (float 0 of each four-float frame of comp) and channel
    // B (float 2) into input_samples, transforms both into comp (per bin:
    // A re, A im, B re, B im; bins 0 .. N/2) and sets both ready flags.
    void PushSamples() override;

    // The window weight of sample i of a block (0 .. N - 1): rising over the
    // first H samples, 1 in the middle, falling symmetrically over the last H.
    float Weight(int32_t i) const;

    int32_t hop = 0;                        // H
    uint8_t ready_a = 0;
    float* comp = nullptr;                  // kCompFloats, 64-byte aligned
    float window_table[kWindowFloats] = {}; // rising edge, H values; DspModule::window points here
    float* input_samples = nullptr;         // kInputFloats, 64-byte aligned
    uint8_t ready_b = 0;
    float* fft_block = nullptr;             // block memory of the FFT buffer pair
    float* fft_work_area = nullptr;         // FFT work area (also DspModule::fft_work)

private:
    bool holds_setups_ = false;
};
