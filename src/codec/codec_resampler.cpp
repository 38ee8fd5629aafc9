#include "codec/codec_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/codec_log.h"

namespace nimbrel {

CodecResampler::CodecResampler(const NimbrelContext* context)
    : context_(context), in_(context, "Resampler.InBuffer"), out_(context, "Resampler.OutBuffer") {
    forward_.Init(kBlock);
    inverse_.Init(kOutBlock);
    std::memset(block_, 0, sizeof block_);
    std::memset(spectrum_, 0, sizeof spectrum_);

    // Input taper: a raised-cosine rise over 588 samples, its mirror at the
    // end; neighbouring blocks' rise and fall sum to 1.
    for (uint32_t i = 0; i < kBlock; ++i) input_window_[i] = 1.0f;
    for (uint32_t i = 0; i < kTaper; ++i) {
        input_window_[i] = float((1.0 - std::cos((i + 0.5) * M_PI / double(kTaper))) / 2.0);
        input_window_[kBlock - 1 - i] = input_window_[i];
    }

    // Output weights: the input taper carried to the output side (a) is
    // divided out and replaced by a steeper crossfade (c) whose overlapping
    // halves sum to 1. The floor keeps c / a finite at the edges.
    float a[kOutBlock], c[kOutBlock];
    for (uint32_t k = 0; k < kOutBlock; ++k) a[k] = c[k] = 1.0f;
    for (uint32_t k = 0; k < kOutTaper; ++k) {
        a[k] = float((1.0 - std::cos((k + 0.5) * M_PI / double(kOutTaper))) / 2.0);
        a[kOutBlock - 1 - k] = a[k];
    }
    const float step = float(M_PI) / 256.0f;
    auto g = [&](uint32_t j) {
        const float r = std::pow((1.0f - std::cos(float(2 * j + 1) * step)) * 0.5f, 1.71f);
        return std::max(r, 1e-13f) * 1.6356546f;
    };
    for (uint32_t m = 0; m < 64; ++m) {
        c[m] = g(m);
        c[448 + m] = g(192 + m);
    }
    for (uint32_t m = 0; m < 64; ++m) {
        c[64 + m] = 1.0f - c[448 + m];
        c[384 + m] = 1.0f - c[m];
    }
    for (uint32_t k = 0; k < kOutBlock; ++k) output_window_[k] = c[k] / a[k];
}

void CodecResampler::Process(const float* samples, uint64_t n) {
    in_.Write(samples, n);
    if (in_.available() < kBlock) return;

    // One block; its last 588 samples stay for the head of the next one.
    const uint64_t m = in_.Peek(block_, kBlock);
    in_.Consume(std::min<uint64_t>(m, kHop));
    if (m < kBlock) {
        codec_logf(context_, NimbrelLogger::kLevelError, kBufferEmptyFormat, kBlock, in_.name(), unsigned(m), kHop);
        std::fill(block_ + m, block_ + kBlock, 0.0f);
    }
    for (uint32_t i = 0; i < kTaper; ++i) {
        block_[i] *= input_window_[i];
        block_[kBlock - kTaper + i] *= input_window_[kBlock - kTaper + i];
    }

    // Bins 0 to 255 of the block's spectrum, with the real part of bin 256 as
    // the Nyquist value of a 512-point spectrum.
    forward_.ForwardReal(block_, spectrum_);
    spectrum_[1] = spectrum_[2 * 256];
    float* y = block_;
    inverse_.InverseReal(spectrum_, y);
    for (uint32_t i = 0; i < kOutBlock; ++i) y[i] *= 1.0f / 512.0f;
    for (uint32_t i = 0; i < kOutTaper; ++i) {
        y[i] *= output_window_[i];
        y[kOutBlock - kOutTaper + i] *= output_window_[kOutBlock - kOutTaper + i];
    }
    for (uint32_t i = 0; i < kOutBlock; ++i) y[i] *= 0.21768707f;

    // Overlap-add: the first 128 samples add to what the previous block left
    // beyond the write counter; the last 128 wait there for the next block.
    const uint64_t write = out_.write_count();
    if (write + kOutBlock - out_.read_count() > out_.size()) {
        codec_logf(context_, NimbrelLogger::kLevelError,
                   "Buffer too full: cannot write %u samples in sliding window @ %u", kOutBlock,
                   unsigned(write % out_.size()));
        return;
    }
    for (uint32_t i = 0; i < kOutTaper; ++i) out_.at(write + i) += y[i];
    for (uint32_t i = kOutTaper; i < kOutBlock; ++i) out_.at(write + i) = y[i];
    out_.Publish(kOutHop);
}

}  // namespace nimbrel
