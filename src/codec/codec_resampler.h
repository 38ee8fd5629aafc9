// Converts one channel by 147 input samples to 32 output samples (176,400 Hz
// to 38,400 Hz) in the frequency domain: each block of 2,352 input samples is
// tapered at both ends, transformed, cut to its lowest 257 bins, transformed
// back with 512 points and overlap-added into the output ring. Blocks overlap
// by 588 input samples (128 output samples), so every 1,764 input samples
// give 384 output samples. One thread at a time uses a resampler.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/mixed_radix_fft.h"
#include "codec/sliding_buffer.h"

namespace nimbrel {

struct NimbrelContext;

class CodecResampler {
public:
    static constexpr uint32_t kBlock = 2352;
    static constexpr uint32_t kHop = 1764;
    static constexpr uint32_t kTaper = 588;
    static constexpr uint32_t kOutBlock = 512;
    static constexpr uint32_t kOutHop = 384;
    static constexpr uint32_t kOutTaper = 128;

    explicit CodecResampler(const NimbrelContext* context);
    CodecResampler(const CodecResampler&) = delete;
    CodecResampler& operator=(const CodecResampler&) = delete;

    // Appends n samples (what does not fit the input ring is dropped with a
    // log line) and, when a whole block is buffered, makes one output block.
    void Process(const float* samples, uint64_t n);
    // Moves the output samples available (at most 8,192) to destination and
    // returns their number.
    uint64_t ReadOutput(float* destination) { return out_.Read(destination); }
    // Empties both rings; their contents stay.
    void ResetRings() {
        in_.ResetCounters();
        out_.ResetCounters();
    }

    const float* input_window() const { return input_window_; }
    const float* output_window() const { return output_window_; }

private:
    const NimbrelContext* context_;
    MixedRadixFft forward_;
    MixedRadixFft inverse_;
    SlidingBuffer<float, 2 * kBlock> in_;
    SlidingBuffer<float, 1024> out_;
    alignas(64) float block_[kBlock + 2];
    alignas(64) float spectrum_[kBlock + 2];
    alignas(64) float input_window_[kBlock];
    alignas(64) float output_window_[kOutBlock];
};

}  // namespace nimbrel
