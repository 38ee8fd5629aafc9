/*
 * Transforms each channel block, multiplies its spectrum by the linear table `gain` and transforms
 * it back in place. Process runs Design and then the channel loop; an owner that calls the halves
 * itself must run Design first, because Equalize takes the block size from the last successful
 * one. Design has the curve write dB values into curve_db and converts them only when the curve
 * reports a rewrite, so gain and peak_gain always belong to the same table. The FFT work buffer
 * comes from the attached record and serves the channels one after another.
 */
#include "dsp/filters/equalizer.h"

#include <cmath>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/spectrum_gains.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kMinLog2 = 5;

// Cache slots per instance number: normal chain, low-latency variant.
constexpr int32_t kSlots[8][2] = {{43, 50}, {57, 64}, {99, 106}, {141, 120},
                                  {148, 127}, {155, 134}, {71, 78}, {85, 92}};

// Four lanes at a time, then a scalar tail: with n = 10 the vector loop covers 0 .. 7 and the tail
// 8 and 9. With vec false the tail loop does it all.
void scale_block(float* x, int32_t n, float scale, bool vec) {
    int32_t i = 0;
    if (vec) {
        using V = Simd4Native::V;
        const V s = Simd4Native::set1(scale);
        for (; n - i >= 4; i += 4) Simd4Native::storeu(x + i, Simd4Native::loadu(x + i) * s);
    }
    for (; i < n; i++) x[i] *= scale;
}

}  // namespace

int32_t equalizer_cache_slot(int32_t instance, bool low_latency) {
    if (instance < 0 || instance > 7) return -1;
    return kSlots[instance][low_latency ? 1 : 0];
}

Equalizer::Equalizer(ResponseCurve* curve_, bool low_latency_, int32_t instance_)
    : curve(curve_),
      low_latency(low_latency_),
      instance(instance_),
      force_redesign(false) {
    SetSizeFields(kEqualizerMaxLog2);
    rate = 0.0f;
    for (float& v : curve_db) v = 0.0f;
    for (float& v : gain) v = 1.0f;
    DspModule::Reset();
}

Equalizer::~Equalizer() = default;

void Equalizer::Reset() { DspModule::Reset(); }

void Equalizer::Process(const FftBufferPair* buffers, const BlockFormat* block, float* channels,
                        int32_t channel_count, uint8_t* order_toggle) {
    const bool reverse = (*order_toggle & 1) != 0;
    *order_toggle ^= 1;
    // The toggle has been flipped by now, so a block that Design refuses still alternates the
    // channel order.
    AttachFftBuffers(buffers);
    if (!Design(block->log2_size, block->rate)) return;
    EqualizeChannels(channels, channel_count, reverse);
}

bool Equalizer::Design(int32_t log2, float block_rate) {
    // Tested before any field is written, so a refusal leaves size, rate and table consistent with
    // each other. The null test covers sizes whose FFT set-up has not been built.
    if (log2 < kMinLog2 || log2 > kEqualizerMaxLog2 || fft_setups[log2] == nullptr) return false;
    rate = block_rate;
    if (log2 != log2_size) SetSizeFields(log2);

    const int32_t slot = equalizer_cache_slot(instance, low_latency);
    const bool force = force_redesign;
    if (force) force_redesign = false;
    // The slot must be tested first, since Update indexes its cache arrays with it. A result of 0
    // means curve_db was not written, and the gains made from it still hold.
    if (slot >= 0 && curve != nullptr && curve->Update(size, curve_db, slot, force ? 1 : 0, rate) != 0) {
        float peak = 0.0f;
        for (int32_t k = 0; k <= half; k++) {
            // From dB to linear: +6 dB gives 10^0.3 = 1.995.
            gain[k] = std::pow(10.0f, 0.05f * curve_db[k]);
            if (gain[k] > peak) peak = gain[k];
        }
        peak_gain = peak;
    }
    return true;
}

void Equalizer::Equalize(const FftBufferPair* buffers, float* channels, int32_t channel_count,
                         uint8_t* order_toggle) {
    const bool reverse = (*order_toggle & 1) != 0;
    *order_toggle ^= 1;
    AttachFftBuffers(buffers);
    if (log2_size < kMinLog2 || log2_size > kEqualizerMaxLog2 || fft_setups[log2_size] == nullptr) return;
    EqualizeChannels(channels, channel_count, reverse);
}

void Equalizer::EqualizeChannels(float* channels, int32_t channel_count, bool reverse) {
    const bool vec = optimised_path();
    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t c = reverse ? channel_count - 1 - i : i;
        EqualizeChannel(channels + static_cast<std::ptrdiff_t>(c) * kBlockChannelStride, vec);
    }
}

void Equalizer::EqualizeChannel(float* x, bool vec) {
    const RealFftSetup* setup = fft_setups[log2_size];
    const int32_t n = size;
    RealFftSetup::Forward(setup, x, x, fft_work);
    // The packed transform keeps the Nyquist value in x[1], beside DC. Moving it to x[n] lets bin
    // N/2 take its own gain, and needs n + 2 floats in the buffer; x[1] gets it back before the
    // inverse.
    move_nyquist_up(x, n);
    if (vec) {
        spectrum_scale_bins(0, half + 1, gain, x, x);
    } else {
        spectrum_scale_bins_pairs(0, half + 1, gain, x, x);
    }
    x[1] = x[n];
    RealFftSetup::Inverse(setup, x, x, fft_work);
    // Forward and inverse together multiply the signal by n, which this removes.
    scale_block(x, n, 1.0f / static_cast<float>(n), vec);
}
