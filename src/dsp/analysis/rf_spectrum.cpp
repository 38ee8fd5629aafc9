// The RF spectrum of the FM carrier (see rf_spectrum.h).
#include "dsp/analysis/rf_spectrum.h"

#include <algorithm>
#include <cmath>

#include "dsp/analysis/old_samples.h"

// The output is zeroed before the input is tested, so refused input leaves an all-zero spectrum
// and not old values.
void RfSpectrumAnalyser::Measure(const float* samples, int32_t count, float rate, float* out) {
    std::fill(out, out + RfSpectrumRecord::kBins, 0.0f);
    if (!samples || count < 2 || !(rate > 0.0f)) return;
    constexpr double kTwoPi = 6.283185307179586;
    // The carrier's phase: the deviation integrated over the stretch.
    double* re = re_;
    double* im = im_;
    const int32_t n = std::min(count, kMaxWindow);
    // Phase advance in radians per unit of sample value: at 192,000 Hz a full-scale sample of
    // 32,768 turns the carrier by 75,000 / 192,000 = 0.39 of a turn.
    const double step = kTwoPi * kFullScaleDeviationHz / 32768.0 / rate;
    double phase = 0.0;
    double weight_sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // The phase is a running sum, so a single NaN or infinity would spoil every later sample;
        // it counts as 0 instead.
        const double x = std::isfinite(samples[i]) ? samples[i] : 0.0;
        phase += step * x;
        // Sampling the Hann window at i + 0.5 keeps the weights above zero: with n = 2 both are
        // 0.5, so the later division by weight_sum holds.
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * (i + 0.5) / n);
        re[i] = w * std::cos(phase);
        im[i] = w * std::sin(phase);
        weight_sum += w;
    }
    // Each offset below half the rate: one DFT term, by a rotating phasor.
    for (int32_t b = 1; b < RfSpectrumRecord::kBins; ++b) {
        // Bin 128 is the carrier itself. At 192,000 Hz the limit is 96,000 Hz, so bins 52 to 204
        // (+-95,000 Hz) are computed and the others keep their 0.
        const double f = (b - 128) * static_cast<double>(kBinHz);
        if (std::fabs(f) >= 0.5 * rate) continue;
        const double a = -kTwoPi * f / rate;
        const double cr = std::cos(a), ci = std::sin(a);
        double pr = 1.0, pi = 0.0, sr = 0.0, si = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            sr += re[i] * pr - im[i] * pi;
            si += re[i] * pi + im[i] * pr;
            // The new real part waits in t because the next line still needs the old pr.
            const double t = pr * cr - pi * ci;
            pi = pr * ci + pi * cr;
            pr = t;
        }
        out[b] = static_cast<float>(std::hypot(sr, si) / weight_sum);
    }
}

bool RfSpectrumAnalyser::Update(OldSamples* h, RfSpectrumRecord& record, int32_t entry) {
    if (!h) return false;
    bool expected = false;
    // The flag guards last_position_ and the work buffers. Each path from here on must reach the
    // store that clears it, or later calls would all return false.
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    bool wrote = false;
    const int32_t length = std::atomic_ref<int32_t>(h->history_length).load(std::memory_order_relaxed);
    const float rate = std::atomic_ref<float>(h->scaled_rate).load(std::memory_order_relaxed);
    const int32_t step = std::max(std::atomic_ref<int32_t>(h->factor).load(std::memory_order_relaxed), 1);
    const int32_t window = std::clamp(static_cast<int32_t>(std::lround(rate / kBinHz)), 2, kMaxWindow);
    const int64_t position = std::atomic_ref<int32_t>(h->write_pos).load(std::memory_order_relaxed);
    // The first look only notes where the history stands: a history that
    // is not being written has nothing to show.
    if (last_position_ < 0) last_position_ = position;
    int64_t moved = position - last_position_;
    // The write position wraps: with length 48,000, going from 47,900 to 100 gives -47,800,
    // corrected to 200.
    if (moved < 0) moved += length;
    if (length > window + 256 * step && rate > 0.0f && moved >= window) {
        if (SampleHolder* holder = h->HoldRing(entry)) {
            // Clear of the part the writer may still be filling.
            int64_t end = (position - 256 * step) % length;
            // The remainder keeps the sign of a negative dividend, so a position of 100 less 256
            // becomes -156 and needs the length added.
            if (end < 0) end += length;
            const int32_t got = h->ReadRing(holder, static_cast<int32_t>(end), window, samples_);
            // The ring is given back before the slow transform, which works on the copy in
            // samples_.
            h->ReleaseRing(entry, holder);
            if (got == window) {
                float spectrum[RfSpectrumRecord::kBins];
                Measure(samples_, window, rate, spectrum);
                for (int32_t b = 0; b < RfSpectrumRecord::kBins; ++b) {
                    std::atomic_ref<float>(record.first[b]).store(spectrum[b], std::memory_order_relaxed);
                    std::atomic_ref<float>(record.second[b]).store(spectrum[b], std::memory_order_relaxed);
                }
                std::atomic_ref<int32_t>(record.update_counter).fetch_add(1, std::memory_order_release);
                // Stored only after a full read, so a failed hold or a short read is tried again
                // on the next call.
                last_position_ = position;
                wrote = true;
            }
        }
    }
    busy_.store(false, std::memory_order_release);
    return wrote;
}
