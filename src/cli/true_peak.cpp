// The true peak of a stereo sample stream (see true_peak.h).
#include "cli/true_peak.h"

#include <algorithm>
#include <cmath>

// Interpolates a stereo stream at four points per sample and keeps the largest magnitude met. The
// constructor computes the filter once and clears the state; after that Add drives the work,
// putting each sample into its channel's ring and filtering that ring. Both channels share one
// running peak, which Reset clears along with the rings.
TruePeakMeter::TruePeakMeter() {
    // A sinc low-pass at the original band edge, Blackman-windowed over
    // kPhases * kTaps points, split into its phases; each phase is scaled to
    // unit gain at 0 Hz.
    constexpr int kLength = kPhases * kTaps;
    constexpr double kPi = 3.14159265358979323846;
    const double centre = (kLength - 1) / 2.0;
    for (int p = 0; p < kPhases; ++p) {
        double sum = 0.0;
        double taps[kTaps];
        for (int k = 0; k < kTaps; ++k) {
            const int n = k * kPhases + p;
            const double x = (n - centre) / kPhases;
            const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * n / (kLength - 1)) +
                             0.08 * std::cos(4.0 * kPi * n / (kLength - 1));
            taps[k] = sinc * w;
            sum += taps[k];
        }
        for (int k = 0; k < kTaps; ++k) coefficients_[p][k] = static_cast<float>(taps[k] / sum);
    }
    Reset();
}

void TruePeakMeter::Reset() {
    for (auto& h : history_) std::fill(h, h + kTaps, 0.0f);
    newest_[0] = newest_[1] = 0;
    peak_ = 0.0f;
}

float TruePeakMeter::Interpolated(const float* history, int newest) const {
    float peak = 0.0f;
    for (int p = 0; p < kPhases; ++p) {
        float y = 0.0f;
        // Tap 0 meets the newest sample and higher taps go back in time; adding kTaps keeps the
        // index from going negative, so newest 0 with k = 1 reads slot 47.
        for (int k = 0; k < kTaps; ++k) y += coefficients_[p][k] * history[(newest - k + kTaps) % kTaps];
        peak = std::max(peak, std::fabs(y));
    }
    return peak;
}

void TruePeakMeter::Add(uint32_t channel, float sample) {
    const uint32_t c = channel & 1;
    newest_[c] = (newest_[c] + 1) % kTaps;
    history_[c][newest_[c]] = sample;
    // The filter centre is 95.5, so the phases fall 1/8, 3/8, 5/8 and 7/8 between samples; the
    // sample's own magnitude must be compared separately.
    peak_ = std::max({peak_, std::fabs(sample), Interpolated(history_[c], newest_[c])});
}

float TruePeakMeter::Peak() const {
    float peak = peak_;
    for (uint32_t c = 0; c < 2; ++c) {
        float history[kTaps];
        // Zeros go into a copy, so more samples can be added after a reading.
        std::copy(history_[c], history_[c] + kTaps, history);
        int newest = newest_[c];
        for (int k = 0; k < kTaps; ++k) {
            newest = (newest + 1) % kTaps;
            history[newest] = 0.0f;
            peak = std::max(peak, Interpolated(history, newest));
        }
    }
    return peak;
}
