// Bass clipper: clean-up of the harmonics that clipping the bass creates.
//
// Works on one channel's filtered clipped bass o in the FFT domain, against the
// spectrum X of the driven bass before clipping. "Limit below thresholds" lets
// every bin keep at most what the unclipped bass at that bin, or at the bin of
// its fundamental for the odd harmonics 3 .. 19 times their configured level,
// allows; a smoothing of the gains over frequency keeps the result free of
// narrow holes, the band between 2,600 and 3,200 Hz fades out and everything
// above is removed. "Reduce by specified amount" pulls every bin towards the
// output-filtered level of the unclipped bass.
//
// The log magnitudes live in their own area, apart from X, so that no value of
// X is overwritten before it is read.
#include <algorithm>
#include <cmath>

#include "modules/bass/bass_clipper.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"

namespace {

// |X(k)| of a packed spectrum of n points (k = 0 .. n/2).
double packed_magnitude(const float* x, int32_t k, int32_t n) {
    if (k == 0) return std::fabs(static_cast<double>(x[0]));
    if (k == n / 2) return std::fabs(static_cast<double>(x[1]));
    return std::hypot(static_cast<double>(x[2 * k]), static_cast<double>(x[2 * k + 1]));
}

// |Y(k)| of a spectrum with bins 0 .. n/2 as complex pairs.
double plain_magnitude(const float* y, int32_t k) {
    return std::hypot(static_cast<double>(y[2 * k]), static_cast<double>(y[2 * k + 1]));
}

// Value of the table `l` (entries 0 .. last) at the fractional bin f.
double interpolate(const float* l, double f, int32_t last) {
    const int32_t i = static_cast<int32_t>(f);
    if (i >= last) return l[last];
    const double frac = f - i;
    return l[i] + frac * (static_cast<double>(l[i + 1]) - l[i]);
}

void scale_bin(float* y, int32_t k, double factor) {
    y[2 * k] = static_cast<float>(y[2 * k] * factor);
    y[2 * k + 1] = static_cast<float>(y[2 * k + 1] * factor);
}

}  // namespace

void BassClipper::CleanHarmonics(const float* x_spectrum, const float* out, float* o, float* logs,
                                 float* gains, int32_t log2n, float rate_hz, int32_t overlap) {
    const BassClipperSettings& s = params_.record;
    const int32_t n = 1 << log2n;
    const int32_t half = n / 2;
    const double c = s.remove_harmonics;
    const double fs = std::max(static_cast<double>(rate_hz), 1.0);

    RealFftSetup::Forward(fft_setups[log2n], o, o, work_area_);
    move_nyquist_up(o, n);

    if (s.remove_harmonics_type == kBassHarmonicsReduce) {
        for (int32_t k = 0; k < half; k++) {
            const double mx = packed_magnitude(x_spectrum, k, n);
            const double my = plain_magnitude(o, k);
            const double ratio = std::min((out[k] * mx + 0.01) / (my + 0.01), 1.0);
            scale_bin(o, k, 1.0 + c * (std::sqrt(ratio) - 1.0));
        }
    } else {
        double m[20] = {};
        for (int32_t hn = 3; hn <= 19; hn += 2) {
            m[hn] = std::pow(10.0, (static_cast<double>(s.remove_all_harmonics_offset) +
                                    s.remove_specific_harmonic[hn]) * 0.05);
        }
        const int32_t ka = static_cast<int32_t>(std::min(std::trunc(n * 3200.0 / fs) + 1.0, static_cast<double>(half)));
        const int32_t kb = static_cast<int32_t>(std::min(std::trunc(n * 2600.0 / fs), static_cast<double>(half)));

        float* lx = logs;
        float* ly = logs + kLogStride;
        for (int32_t k = 0; k <= ka; k++) {
            lx[k] = static_cast<float>(std::log(packed_magnitude(x_spectrum, k, n) + 1.000001));
            ly[k] = static_cast<float>(std::log(plain_magnitude(o, k) + 1.000001));
        }

        float* g = gains;
        double e1 = 1.0;
        for (int32_t k = 0; k < ka; k++) {
            auto v = [&](double f) {
                return out[k] * std::exp(std::min(interpolate(ly, f, ka), interpolate(lx, f, ka)));
            };
            double allowed = v(k);
            for (int32_t hn = 3; hn <= 19; hn += 2) {
                allowed = std::max(allowed, m[hn] * v(static_cast<double>(k) / hn));
            }
            const double my = plain_magnitude(o, k);
            const double gain = std::pow(std::min((allowed + 0.01) / (my + 0.01), 1.0), c);
            g[k] = static_cast<float>(gain);
            e1 += my * my * g[k];
        }

        double scale = 1.0;
        if (s.bypass_artifact_cleanup_filter != 0) {
            for (int32_t k = 0; k < ka; k++) scale_bin(o, k, g[k]);
        } else if (ka > 0) {
            // Gains smoothed over frequency in the log-magnitude domain: a bin may
            // fall below its neighbours only by a step that shrinks with the overlap.
            const float rho = 2.0f * static_cast<float>(overlap) / static_cast<float>(n);
            const float step = rho > 0.0f ? 0.1f / rho : 1e30f;
            float* d = gains + kLogStride;
            d[ka - 1] = std::max(ly[ka - 1] * g[ka - 1], 0.0f);
            for (int32_t k = ka - 2; k >= 0; k--) d[k] = std::max(ly[k] * g[k], 0.1f * rho * d[k + 1]);
            float previous = 1.0f;
            for (int32_t k = 0; k < ka; k++) {
                d[k] = std::min(std::min(d[k] / ly[k], 1.0f), step + previous);
                previous = d[k];
            }
            for (int32_t k = ka - 2; k >= 0; k--) d[k] = std::min(d[k], step + d[k + 1]);
            double e2 = 1.0;
            for (int32_t k = 0; k < ka; k++) {
                scale_bin(o, k, d[k]);
                const double my = plain_magnitude(o, k);
                e2 += my * my;
            }
            // e1 and e2 are energies: the bins take the square root of their
            // ratio, which gives the smoothed block the energy the limits
            // allowed. The ratio itself as an amplitude lifted the whole bass
            // of a hard-clipped block far past the clip level.
            scale = std::sqrt(e1 / e2);
            for (int32_t k = 0; k < ka; k++) scale_bin(o, k, scale);
        }

        const int32_t fade = ka - kb;
        for (int32_t i = 0; i < fade; i++) {
            scale_bin(o, kb + i, scale * (1.0 - static_cast<double>(i + 1) / (fade + 1)));
        }
        for (int32_t k = ka; k <= half; k++) {
            o[2 * k] = 0.0f;
            o[2 * k + 1] = 0.0f;
        }
    }

    o[1] = o[n];
    RealFftSetup::Inverse(fft_setups[log2n], o, o, work_area_);
    const float inv = 1.0f / static_cast<float>(n);
    for (int32_t i = 0; i < n; i++) o[i] *= inv;
}
