/*
 * Scales a block's limit envelopes in place by a gain that depends on frequency, and blends a
 * reference spectrum back into a processed one. The short and 1,024-point rows take their gains
 * from BandGainAt through one shared curve buffer, which is refilled for each frame size just
 * before its rows are scaled. The long envelope works out its gains bin by bin from rounded band
 * edges. Because the gains are multiplied in, the envelopes must be complete beforehand, and a
 * second call on the same envelopes would apply the gains twice. The spectral crossfade shares
 * only the bin-pair layout with this.
 */
#include "modules/clipper/band_gain_curve.h"

#include <algorithm>
#include <cstring>
#include <cmath>

namespace clip_pass {

// The factors 0.004 and 0.0005 are the reciprocals of the 250 Hz and 2,000 Hz transition widths,
// so the gain is continuous at each edge. At 375 Hz and at 5,000 Hz the two neighbouring gains
// count half each.
float BandGainAt(float f, float low, float mid, float high) {
    if (f < 250.0f) return low;
    if (f < 500.0f) {
        const float w = (500.0f - f) * 0.004f;
        return mid * (1.0f - w) + low * w;
    }
    if (f < 4000.0f) return mid;
    if (f < 6000.0f) {
        const float c = (6000.0f - f) * 0.0005f;
        return mid * c + high * (1.0f - c);
    }
    return high;
}

}  // namespace clip_pass

namespace {

inline void scale_pair(float* t, int32_t k, float g) {
    t[2 * k] *= g;
    t[2 * k + 1] *= g;
}

}  // namespace

void ChannelClipper::BuildBandGainCurve(int32_t short_overlap, int32_t mid_overlap) {
    const float L = band_gain_low;
    const float M = band_gain_mid;
    const float H = band_gain_high;
    if (L == 1.0f && M == 1.0f && H == 1.0f) return;
    const int32_t n = size;
    const float fs = rate;
    float* curve = gain_curve;

    // Short frames of S = reps_mask points.
    const int32_t S = reps_mask;
    if (S >= 2) {
        // X is the bin of 6,000 Hz rounded up to a multiple of 8. Only bins below it need the
        // curve, as the gain is H from there on. With S = 256 at 48 kHz, X is 32.
        const int32_t X =
            (std::min(S / 2, static_cast<int32_t>(static_cast<float>(S) * 6000.0f / fs + 0.5f)) + 7) & ~7;
        const int32_t rows = kClipShortLimitRows;
        const int32_t bins = kClipShortLimitRow / 2;
        if (X > 0) {
            const float step = fs / static_cast<float>(S);
            for (int32_t k = 0; k < X; k++) {
                const float g = k == 0 ? L : clip_pass::BandGainAt(static_cast<float>(k) * step, L, M, H);
                curve[2 * k] = curve[2 * k + 1] = g;
            }
            const int32_t hop = S - short_overlap;
            if (n >= S && hop > 0) {
                // Only rows whose whole frame lies inside the block are scaled. With n = 1,024, S
                // = 256 and a hop of 128, those are rows 0 to 6.
                for (int32_t j = 0; j < rows && j * hop <= n - S; j++) {
                    float* row = ShortLimitRow(j);
                    for (int32_t i = 0; i < 2 * X; i++) row[i] *= curve[i];
                    if (S / 2 >= X) {
                        for (int32_t k = X; k <= S / 2 && k < bins; k++) scale_pair(row, k, H);
                    }
                }
            }
        }
    }

    // 1,024-point frames.
    {
        const int32_t Y = (std::min(static_cast<int32_t>(1024.0f * 6000.0f / fs + 0.5f), 512) + 7) & ~7;
        if (Y > 0) {
            const float step = fs * (1.0f / 1024.0f);
            for (int32_t k = 0; k < Y; k++) {
                const float g = clip_pass::BandGainAt(static_cast<float>(k) * step, L, M, H);
                curve[2 * k] = curve[2 * k + 1] = g;
            }
            const int32_t hop = 1024 - mid_overlap;
            if (n > 1023 && hop > 0) {
                for (int32_t j = 0; j < kClipMidLimitRows && j * hop < n - 1023; j++) {
                    float* row = MidLimitRow(j);
                    for (int32_t i = 0; i < 2 * Y; i++) row[i] *= curve[i];
                    // The loop includes bin 512, so the Nyquist pair is scaled too.
                    for (int32_t k = Y; k <= 512; k++) scale_pair(row, k, H);
                }
            }
        }
    }

    // Long envelope, in bins of the N-point spectrum.
    {
        const int32_t h = n / 2;
        const float inv = 1.0f / fs;
        const float nf = static_cast<float>(n);
        // The added 0.5 rounds to the nearest bin. With n = 4,096 at 48 kHz, 250 Hz falls on bin
        // 21 and 500 Hz on bin 43.
        auto b = [&](float f) { return static_cast<int32_t>(std::fma(nf * f, inv, 0.5f)); };
        const int32_t z = std::min(h, b(250.0f));
        const int32_t m = std::min(h, b(500.0f));
        const int32_t a4 = (std::min(h, b(4000.0f)) + 7) & ~7;
        const int32_t a6 = (std::min(h, b(6000.0f)) + 7) & ~7;
        float* t = bin_limit;
        for (int32_t k = 0; k < z; k++) scale_pair(t, k, L);
        if (z < m) {
            const float span = static_cast<float>(m - z + 1);
            for (int32_t j = 0; j < m - z; j++) {
                // The half-bin offset keeps the ramp strictly between the two gains. For bins 21
                // to 42 the span is 23, and p goes from about 0.98 down to about 0.07.
                const float p = 1.0f - (static_cast<float>(j) + 0.5f) / span;
                scale_pair(t, z + j, L * p + M * (1.0f - p));
            }
        }
        for (int32_t k = std::max(m, 0); k < a4 && k <= h; k++) scale_pair(t, k, M);
        if (a4 < a6) {
            const float span = static_cast<float>(a6 - a4 + 1);
            for (int32_t j = 0; j < a6 - a4 && a4 + j <= h; j++) {
                const float q = 1.0f - (static_cast<float>(j) + 0.5f) / span;
                scale_pair(t, a4 + j, M * q + H * (1.0f - q));
            }
        }
        for (int32_t k = a6; k <= h; k++) scale_pair(t, k, H);
    }
}

void ChannelClipper::CrossfadeBuffers(float* reference, float* target, bool keep, float lo, float hi, float ramp_lo,
                                      float ramp_hi) {
    const int32_t h = half;
    const float v = static_cast<float>(size) / rate;
    auto bin = [&](float f) {
        const float x = f * v;
        // NaN and negative positions become bin 0, and large ones are held at h before the
        // conversion, so the integer cannot overflow.
        if (!(x > 0.0f)) return 0;
        if (x >= static_cast<float>(h)) return h;
        return static_cast<int32_t>(x);
    };
    // Adding 4 before the mask rounds to the nearest multiple of 8: bin 339 becomes 336 and bin
    // 341 becomes 344.
    const int32_t F = std::min(h, (bin(lo) + 4) & ~7);
    const int32_t W = std::min(h, (bin(hi) + 4) & ~7);
    auto copy_bins = [](float* dst, const float* src, int32_t from, int32_t to) {
        if (from < to) std::memmove(dst + 2 * from, src + 2 * from, sizeof(float) * 2 * static_cast<size_t>(to - from));
    };
    if (!bass_gap_on) {
        copy_bins(target, reference, 0, F);
    } else {
        const int32_t R0 = std::min(h, bin(ramp_lo));
        const int32_t R1 = std::min(h, bin(ramp_hi));
        if (R0 < R1) {
            const float span = static_cast<float>(R1 - R0 + 1);
            for (int32_t j = 0; j < R1 - R0; j++) {
                // The reference fades in from a weight of 0 at R0 to just under 1 at the last bin
                // below R1. Bins below R0 keep the target.
                const float m = static_cast<float>(j) / span;
                const int32_t k = R0 + j;
                target[2 * k] = reference[2 * k] * m + target[2 * k] * (1.0f - m);
                target[2 * k + 1] = reference[2 * k + 1] * m + target[2 * k + 1] * (1.0f - m);
            }
        }
        // This runs after the ramp so that the reference receives the blended bins. It is the one
        // place where the reference is written.
        if (keep && R1 > 0) copy_bins(reference, target, 0, R1);
        copy_bins(target, reference, R1, F);
    }
    if (F <= W) {
        const float span = static_cast<float>(W - F + 1);
        for (int32_t j = 0; j <= W - F; j++) {
            // The target's weight reaches exactly 1 at W, so the blend joins the untouched bins
            // above it. With F = 8 and W = 11 the weights are 0.25, 0.5, 0.75 and 1, and with F =
            // W the single bin is left as it is.
            const float t = static_cast<float>(j + 1) / span;
            const int32_t k = F + j;
            target[2 * k] = reference[2 * k] * (1.0f - t) + target[2 * k] * t;
            target[2 * k + 1] = reference[2 * k + 1] * (1.0f - t) + target[2 * k + 1] * t;
        }
    }
}
