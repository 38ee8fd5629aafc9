// Streaming brick-wall FFT band-pass that works one sample at a time.
//
// Every call stores one input sample into the active half of a double-buffered
// input and returns one output sample. When a half of M samples is full, the
// last two halves form one frame of N = 2M samples: it is windowed, transformed,
// every bin outside kl .. kh is cleared, transformed back, windowed again and
// overlap-added onto the previous frame to give the next M output samples. An
// input sample therefore comes out 2M calls later; with a power-complementary
// window (w[k]^2 + w[M + k]^2 = 1) and an open band it comes out unchanged.
//
// Band edges: kh = trunc(N * high_edge / edge_rate + 0.5) and
// kl = trunc(N * low_edge / edge_rate + 0.5), both limited to the bins that
// exist (0 .. N/2). A high edge below the low edge keeps no bin.
//
// The owner sets the sizes (SetFrameSize), the window (FillSineWindow or its
// own values in `window`), the edges and the rate, and clears the running
// state (ClearState) before the first call. The transforms use the process-
// wide set-up table (fft_setups_acquire must have run) and the attached FFT
// work buffer, or the object's own work area when none is attached; nothing is
// allocated per call. One object belongs to one thread.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class SampleBlockFft : public DspModule {
public:
    static constexpr int32_t kMaxHop = 4096;                   // M
    static constexpr int32_t kMaxFrame = 2 * kMaxHop;          // N
    static constexpr int32_t kFrameFloats = kMaxFrame + 32;    // one frame with the Nyquist spare
    static constexpr int32_t kMinLog2 = 5;                     // smallest transform of the set-up table
    static constexpr int32_t kMaxLog2 = 13;

    // Default framing 2^12 (M = 2,048), a sine window, band edges wide open
    // (0 Hz .. 24 kHz at 48 kHz) and cleared running state.
    SampleBlockFft();
    ~SampleBlockFft() override = default;

    // Sets log2 size, N and M; exponents outside 5 .. 13 are taken to the
    // nearest end. Clears the running state.
    void SetFrameSize(int32_t log2n);

    // w[k] = sin(pi (k + 0.5) / N) over the N frame samples: power-
    // complementary across the two halves.
    void FillSineWindow();

    // Position 0, half 0, input halves, output and both frames cleared.
    void ClearState();

    // Stores `sample` and returns the output sample of this call (see above).
    float PushSample(float sample);

    // The bin index of a band edge for the current frame length, limited to
    // -1 .. N/2 + 1 (a NaN edge or rate gives -1 for a high edge and N/2 + 1 for
    // a low edge, so that no bin passes).
    int32_t HighEdgeBin() const;
    int32_t LowEdgeBin() const;

    float high_edge = 24000.0f;  // Hz, upper pass-band edge
    float low_edge = 0.0f;       // Hz, lower pass-band edge
    float edge_rate = 48000.0f;  // Hz, the sample rate the edges refer to
    int32_t frame_log2 = 12;     // log2 N
    int32_t frame_length = 4096; // N, also the float index of the Nyquist value while bins are worked on
    int32_t position = 0;        // index within the active half
    int32_t active_half = 0;     // 0 or 1
    int32_t hop = 2048;          // M
    alignas(64) float input_halves[2][kMaxHop];
    alignas(64) float output[kMaxHop];
    alignas(64) float frames[2][kFrameFloats];
    alignas(64) float window_table[kMaxFrame];
    alignas(64) float own_work[kMaxFrame];  // FFT work area when no FFT buffers are attached

private:
    // Window, transform, band mask, inverse transform and overlap-add of the
    // frame that the just-filled half completes.
    void CompleteHalf();
};

// The window and overlap-add loops, four lanes wide and plain. Both forms give
// identical results.
//
// frame[k] = older[k] * window[k], frame[m + k] = newest[k] * window[m + k], k < m.
void sample_block_window_frame(float* frame, const float* older, const float* newest,
                               const float* window, int32_t m);
void sample_block_window_frame_vec(float* frame, const float* older, const float* newest,
                                   const float* window, int32_t m);
// out[k] = fresh[k] * window[k] + previous[m + k] * window[m + k], k < m.
void sample_block_overlap_add(float* out, const float* fresh, const float* previous,
                              const float* window, int32_t m);
void sample_block_overlap_add_vec(float* out, const float* fresh, const float* previous,
                                  const float* window, int32_t m);
