/*
 * Convolves up to two channels in place with one published response by multiplying spectra, block
 * by block. Publish or Reset sets the response length; ProcessFramed then picks a transform size,
 * rebuilds the response spectrum if needed, fits the carried tails and runs each channel through
 * ConvolveChannel. History, provisional input and output tail are kept per channel between blocks,
 * while the FFT buffer and the work area are shared, so channels are handled one after another. A
 * change of transform size can start a warm-up, during which the saved input is put back over the
 * result.
 */
#include "modules/stereo/reverb_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

// Four bins (eight floats) per step: split into real and imaginary lanes,
// (a + ib)(c + id) = (ac - bd) + i(ad + bc), interleave back.
template <class O>
void multiply_bins4(float* x, const float* h, int32_t bins) {
    using V = typename O::V;
    for (int32_t k = 0; k + 4 <= bins; k += 4) {
        V xa, xb, ha, hb;
        O::uninterleave(O::load(x + 2 * k), O::load(x + 2 * k + 4), xa, xb);
        O::uninterleave(O::load(h + 2 * k), O::load(h + 2 * k + 4), ha, hb);
        const V re = xa * ha - xb * hb;
        const V im = xa * hb + xb * ha;
        V lo, hi;
        O::interleave(re, im, lo, hi);
        O::store(x + 2 * k, lo);
        O::store(x + 2 * k + 4, hi);
    }
}

inline void multiply_bin(float* x, const float* h, int32_t k) {
    const float a = x[2 * k];
    const float b = x[2 * k + 1];
    const float c = h[2 * k];
    const float d = h[2 * k + 1];
    x[2 * k] = a * c - b * d;
    x[2 * k + 1] = a * d + b * c;
}

}  // namespace

ReverbCore::ReverbCore() : first_word(0), published_length(0) { Clear(); }

void ReverbCore::Clear() {
    // Zeroed before Reset runs, because Reset tests it: a length left over would make Reset keep
    // that length and ask for a rebuild from taps that have just been cleared.
    published_length = 0;
    std::memset(tap, 0, sizeof tap);
    fft_order = 0;
    fft_size = 0;
    ReverbCore::Reset();
    new_response = 0;
    spectrum_size = -1;
    first_use = -1.0f;
    tail_length = -1;
}

ReverbCore::~ReverbCore() = default;

void ReverbCore::Reset() {
    DspModule::Reset();
    std::memset(history, 0, sizeof history);
    std::memset(response_spectrum, 0, sizeof response_spectrum);
    std::memset(fft_buffer, 0, sizeof fft_buffer);
    std::memset(provisional, 0, sizeof provisional);
    std::memset(output_tail, 0, sizeof output_tail);
    if (published_length > 0) {
        // The taps hold a whole response: keep its length, so that the next
        // block rebuilds the spectrum from all of it rather than from its end.
        length_fields[0] = 0;
        length_fields[1] = published_length;
        new_response = 1;
    } else {
        length_fields[0] = kResetLengthA;
        length_fields[1] = kResetLengthB;
    }
    // Ends a running warm-up. The spectrum size is kept, so a rebuild after the reset at the same
    // transform size starts no new one.
    warmup_count = 0;
}

void ReverbCore::Publish(const float* response) {
    for (int32_t j = 0; j < kTapLength - 1; j++) tap[j] = response[kTapLength - 1 - j];
    length_fields[0] = 0;
    length_fields[1] = kTapLength - 1;
    published_length = kTapLength - 1;
    new_response = 1;
}

// With s = count + L, v is 2s - 1, and its truncated log2 is the log2 of s rounded up: s = 8,192
// gives 16,383 and order 13, s = 8,193 gives 16,385 and order 14.
int32_t ReverbCore::FftOrder(int32_t count, int32_t response_length) {
    const double v = 2.0 * (static_cast<double>(count) + static_cast<double>(response_length)) - 1.0;
    if (!(v > 1.0)) return 0;
    const int32_t n = static_cast<int32_t>(std::log(v) * 1.4426950408889634);
    return std::min(n, kMaxFftLog2);
}

void ReverbCore::MultiplySpectra(float* x, const float* h, int32_t n, bool vec) {
    const int32_t bins = n / 2 + 1;
    const int32_t whole = (bins / 4) * 4;
    if (vec) {
        multiply_bins4<Simd4Native>(x, h, whole);
    } else {
        multiply_bins4<Simd4Generic>(x, h, whole);
    }
    // For n = 8,192 there are 4,097 bins: 4,096 go in fours and the Nyquist bin is left for this
    // loop.
    for (int32_t k = whole; k < bins; k++) multiply_bin(x, h, k);
}

void ReverbCore::ProcessFramed(const SdBlockFraming& f, float* channels, int32_t channel_count,
                               uint8_t* order) {
    if (!sd_framing_usable(f, kMaxCount)) return;
    channel_count = std::min(std::max(channel_count, 0), 2);
    const int32_t count = f.count;
    const int32_t overlap = f.overlap;
    const int32_t hop = f.hop;

    // 2. Size of the transform.
    const int32_t length = std::min(std::max(ResponseLength(), 0), kTapLength - 1);
    // The length is at most 61,439, so even a block of 4,096 samples makes 65,535 and fits the
    // largest transform without wrapping round.
    const int32_t n_order = std::max(FftOrder(count, length), f.log2_size);
    const int32_t n = 1 << n_order;
    if (fft_setups[n_order] == nullptr) return;
    fft_order = n_order;
    fft_size = n;

    // 3. Spectrum of the response.
    const bool warmup_started = UpdateResponseSpectrum(length, n_order) && hop > (3 * count) / 8;

    // 4. Warm-up: the block leaves the buffers as they came in.
    float* saved = nullptr;
    const bool warmup = warmup_started || warmup_count > 0;
    if (warmup) {
        const int32_t in_force = warmup_started ? n : warmup_count;
        // Counts down by one hop per block. With n = 8,192 and a hop of 2,048 it goes 6,144,
        // 4,096, 2,048, 0, so four blocks give their input back. The convolution still runs in
        // them, which fills the history and the tails.
        warmup_count = std::max(in_force - hop, 0);
        saved = claim_ss(f.pool, "reverb_warmup");
        if (saved != nullptr) {
            for (int32_t c = 0; c < channel_count; c++) {
                std::memcpy(saved + c * kBlockChannelStride, channels + c * kBlockChannelStride, sizeof(float) * count);
            }
        }
    }

    // 5. Tail length.
    const int32_t m = (std::min(length + overlap, n - hop) + 7) & ~7;
    FitTail(m, count);

    // 6. Every channel.
    const bool upward = (*order & 1) == 0;
    *order = upward ? 1 : 0;
    for (int32_t step = 0; step < channel_count; step++) {
        const int32_t c = upward ? step : channel_count - 1 - step;
        ConvolveChannel(f, channels + c * kBlockChannelStride, c, n_order, m);
    }

    // 7. Warm-up: the input goes back.
    if (saved != nullptr) {
        for (int32_t c = 0; c < channel_count; c++) {
            std::memcpy(channels + c * kBlockChannelStride, saved + c * kBlockChannelStride, sizeof(float) * count);
        }
        release_ss(f.pool, saved);
    }
}

bool ReverbCore::UpdateResponseSpectrum(int32_t length, int32_t n_order) {
    const int32_t n = 1 << n_order;
    if (n == spectrum_size && first_use == 0.0f && !new_response) return false;
    // A new response at an unchanged size goes on from the running tail;
    // only a new transform size (or the first use) needs the warm-up.
    const bool resized = n != spectrum_size || first_use != 0.0f;
    new_response = 0;
    spectrum_size = n;
    first_use = 0.0f;
    // Undoes the reversal made by Publish. With length 61,439, j = 1 reads tap[61438], which came
    // from response[1]. Slot 0 reads tap[61439], which Publish does not write and Clear set to 0.
    for (int32_t j = 0; j < length; j++) response_spectrum[j] = tap[length - j];
    std::fill(response_spectrum + length, response_spectrum + n + 2, 0.0f);
    RealFftSetup::Forward(fft_setups[n_order], response_spectrum, response_spectrum, transform_work_);
    move_nyquist_up(response_spectrum, n);
    return resized;
}

void ReverbCore::FitTail(int32_t tail, int32_t count) {
    if (tail == tail_length) return;
    tail_length = tail;
    for (int32_t c = 0; c < 2; c++) {
        std::fill(history[c], history[c] + count, 0.0f);
        std::fill(provisional[c], provisional[c] + count, 0.0f);
        std::fill(output_tail[c], output_tail[c] + tail, 0.0f);
    }
}

void ReverbCore::ConvolveChannel(const SdBlockFraming& f, float* x, int32_t c, int32_t n_order, int32_t tail_floats) {
    const int32_t count = f.count;
    const int32_t overlap = f.overlap;
    const int32_t hop = f.hop;
    const int32_t n = 1 << n_order;
    const int32_t m = tail_floats;
    const RealFftSetup* setup = fft_setups[n_order];
    float* hist = history[c];
    float* prov = provisional[c];
    float* tail = output_tail[c];
    float* X = fft_buffer;

    if (!f.above_half) {
        for (int32_t i = 0; i < count; i++) {
            if (i < overlap) {
                // The previous block already convolved its end under the provisional weight, and
                // that result sits in the output tail. Convolution is linear, so feeding only the
                // difference between the cross-faded value and the provisional one corrects it
                // without counting anything twice.
                X[i] = f.w5[i] * x[i] + f.w5[hop + i] * hist[hop + i] - prov[hop + i];
            } else if (i < hop) {
                X[i] = x[i];
            } else {
                hist[i] = x[i];
                X[i] = prov[i] = f.w12[i] * x[i];
            }
        }
    } else {
        for (int32_t i = 0; i < count; i++) {
            float v = f.w5[i] * x[i];
            if (i < overlap) v += hist[hop + i];
            // Above half a block of overlap a sample lies in more than two blocks, so the history
            // holds a running sum. The read at hop + i comes before this store reaches that slot.
            hist[i] = v;
            const float u = v * f.w22[i];
            X[i] = i < overlap ? u - prov[hop + i] : u;
            prov[i] = u;
        }
    }
    std::fill(X + count, X + n + 2, 0.0f);
    RealFftSetup::Forward(setup, X, X, transform_work_);
    move_nyquist_up(X, n);
    MultiplySpectra(X, response_spectrum, n, optimised_path());
    // The product treated Nyquist as a bin of its own at slot n; the inverse takes it from slot 1.
    X[1] = X[n];
    RealFftSetup::Inverse(setup, X, X, transform_work_);
    scale_samples(X, n);
    // Nothing of a convolution of count + L <= N samples lies past N.
    std::fill(X + n, X + n + 8, 0.0f);
    // The old tail is added before the new one is taken, so whatever part of it reaches beyond
    // this hop moves on into the next block.
    for (int32_t i = 0; i < m; i++) X[i] += tail[i];
    // m is rounded up to a multiple of 8, so hop + i can run a few floats past n; those were
    // zeroed above.
    for (int32_t i = 0; i < m; i++) tail[i] = X[hop + i];
    for (int32_t i = 0; i < count; i++) x[i] = f.w4[i] * X[i];
}
