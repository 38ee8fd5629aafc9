/*
 * Filters blocks by transforming them, weighing or limiting their bins and transforming back. Time
 * signals enter through ForwardWorking, which unpacks the Nyquist value, and leave through
 * InverseWorking, which packs it again and applies 1/N. Band edges are converted by BinOfHz,
 * except in CopyCrossfade, which rounds to multiples of eight bins. HighPassSpectrum and ShapeBand
 * build a band in the view's scratch_spectrum and move it from one buffer to the other, so the sum
 * of the two buffers is kept up to rounding. The transforms work in the view's one fft_work, so
 * calls on one view must follow one another.
 */
#include "modules/clipper/spectral_toolkit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/estimate_fast.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_measures.h"
#include "runtime/simd4.h"

namespace clip_spectral {

namespace {

using V4 = Simd4Native;

inline void scale_bin(float* s, int32_t k, float g) {
    s[2 * k] *= g;
    s[2 * k + 1] *= g;
}

// Both ends are inclusive and an empty range is allowed: a low edge at bin 0 arrives here as 0 ..
// -1 and clears nothing.
inline void zero_bins(float* s, int32_t from, int32_t to_incl) {
    if (to_incl >= from) std::memset(s + 2 * from, 0, sizeof(float) * 2 * (to_incl - from + 1));
}

// x -= h and r += h over n samples (n a multiple of four here, tail kept anyway).
void move_band(float* x, float* r, const float* h, int32_t n) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V4::V hv = V4::load(h + i);
        V4::store(x + i, V4::load(x + i) - hv);
        V4::store(r + i, V4::load(r + i) + hv);
    }
    for (; i < n; i++) {
        x[i] -= h[i];
        r[i] += h[i];
    }
}

void scale_block(float* x, int32_t n) { simd4_scale(x, x, 1.0f / static_cast<float>(n), n); }

// Out-of-place four-edge profile: each bin takes the last region covering it.
void weigh_out_of_place(const float* src, float* dst, int32_t half, int32_t b1, int32_t b2, int32_t b3, int32_t b4) {
    // The regions are written in rising order and read from src, so where edges cross, a later
    // region replaces an earlier one instead of multiplying with it. Together they write every bin
    // from 0 to N/2, so dst needs no prior contents.
    zero_bins(dst, 0, b1 - 1);
    if (b1 < b2) {
        // The divisor is the width plus one. With b1 = 2 and b2 = 5 the step is 1/4, bins 2, 3 and
        // 4 get 0, 0.25 and 0.5, and bin 5 is the first at full gain.
        const float step = 1.0f / static_cast<float>(b2 - b1 + 1);
        float g = 0.0f;
        for (int32_t k = b1; k < b2; k++) {
            dst[2 * k] = src[2 * k] * g;
            dst[2 * k + 1] = src[2 * k + 1] * g;
            g += step;
        }
    }
    if (b2 < b3) std::memcpy(dst + 2 * b2, src + 2 * b2, sizeof(float) * 2 * (b3 - b2));
    if (b3 < b4) {
        const float step = 1.0f / static_cast<float>(b4 - b3 + 1);
        float g = 1.0f;
        for (int32_t k = b3; k < b4; k++) {
            dst[2 * k] = src[2 * k] * g;
            dst[2 * k + 1] = src[2 * k + 1] * g;
            g -= step;
        }
    }
    zero_bins(dst, b4, half);
}

}  // namespace

SpectralView MakeSpectralView(const ChannelClipper& c) {
    SpectralView v;
    v.sample_rate = c.rate;
    v.fft_order = c.log2_size;
    v.fft_size = c.size;
    v.half_size = c.half;
    v.fft_work = c.fft_work;
    v.scratch_spectrum = c.scratch_spectrum;
    return v;
}

int32_t BinOfHz(float hz, int32_t n, float rate) {
    const int32_t half = n / 2;
    if (hz < 0.0f) return half;
    // 500 Hz at N = 4,096 and 48,000 Hz gives 42.67, hence bin 42. The cast truncates, so an edge
    // lands on the bin at or below its frequency.
    const float b = static_cast<float>(n) * hz / rate;
    if (!(b < static_cast<float>(half))) return half;  // above Nyquist, infinite or NaN
    if (!(b >= 0.0f)) return 0;
    return std::min(static_cast<int32_t>(b), half);
}

// The packed transform keeps the real Nyquist value in the slot of the imaginary DC part, so it
// must be copied out before that slot is cleared. The buffer needs n + 2 floats.
void ToWorkingLayout(float* s, int32_t n) {
    s[n] = s[1];
    s[1] = 0.0f;
    s[n + 1] = 0.0f;
}

void FromWorkingLayout(float* s, int32_t n) { s[1] = s[n]; }

void ForwardWorking(const SpectralView& v, const float* src, float* dst) {
    RealFftSetup::Forward(fft_setups[v.fft_order], src, dst, v.fft_work);
    ToWorkingLayout(dst, v.fft_size);
}

// Works in place on n + 2 floats, but the scaling covers the n samples only. The two floats after
// them are no signal and must not be read as such.
void InverseWorking(const SpectralView& v, float* s) {
    FromWorkingLayout(s, v.fft_size);
    RealFftSetup::Inverse(fft_setups[v.fft_order], s, s, v.fft_work);
    scale_block(s, v.fft_size);
}

bool ZeroBandsHz(const SpectralView& v, float* s, float e1, float e2, float e3, float e4) {
    const int32_t n = v.fft_size;
    const int32_t half = n / 2;
    const float rate = v.sample_rate;
    const int32_t b1 = BinOfHz(e1, n, rate);
    int32_t b2 = BinOfHz(e2, n, rate);
    const int32_t b3 = BinOfHz(e3, n, rate);
    const int32_t b4 = BinOfHz(e4, n, rate);
    bool widened = false;
    // A rise from bin 0 to bin 1 would consist of a single zero gain on DC and leave bin 1 whole.
    // With b2 = 2 the step is 1/3, so bin 1 is reduced to a third as well.
    if (b1 == 0 && b2 == 1) {
        b2 = 2;
        widened = true;
    }
    // The regions scale the same buffer one after another, so where a rise and a fall overlap a
    // bin receives the product of both gains. The out-of-place variant differs here.
    zero_bins(s, 0, b1 - 1);
    if (b1 < b2) {
        const float step = 1.0f / static_cast<float>(b2 - b1 + 1);
        float g = 0.0f;
        for (int32_t k = b1; k < b2; k++) {
            scale_bin(s, k, g);
            g += step;
        }
    }
    if (b3 < b4) {
        const float step = 1.0f / static_cast<float>(b4 - b3 + 1);
        float g = 1.0f;
        for (int32_t k = b3; k < b4; k++) {
            scale_bin(s, k, g);
            g -= step;
        }
    }
    // Without a high edge b4 is N/2, so this still clears the Nyquist bin. HighPassSpectrum
    // therefore leaves that component in x.
    zero_bins(s, b4, half);
    // With b4 = 1 everything from bin 1 up is zero, so the block that comes back is one constant
    // value. BandLimitAndClamp hands this flag on to its clamp calls.
    return !widened && b2 == 0 && b4 == 1;
}

void ZeroBandsHzSpectrum(const SpectralView& v, const float* src, float* dst, float e1, float e2, float e3,
                         float e4) {
    const int32_t n = v.fft_size;
    const float rate = v.sample_rate;
    weigh_out_of_place(src, dst, n / 2, BinOfHz(e1, n, rate), BinOfHz(e2, n, rate), BinOfHz(e3, n, rate),
                       BinOfHz(e4, n, rate));
    InverseWorking(v, dst);
}

bool BandLimit(const SpectralView& v, const float* src, float* dst, float e1, float e2, float e3, float e4) {
    ForwardWorking(v, src, dst);
    const bool dc_only = ZeroBandsHz(v, dst, e1, e2, e3, e4);
    InverseWorking(v, dst);
    return dc_only;
}

// The spectrum is built inside block, which must therefore have room for N + 2 floats although it
// carries N samples. The DC-only flag is dropped.
void BandLimitInPlace(const SpectralView& v, float* block, float e1, float e2, float e3, float e4) {
    BandLimit(v, block, block, e1, e2, e3, e4);
}

void HighPassSpectrum(const SpectralView& v, float* x, float* r, float a, float b) {
    // An edge below bin 2 is too low to separate a band. At N = 4,096 and 48,000 Hz, b = 20 Hz
    // falls in bin 1, so the filter runs without a low edge: r receives everything but the Nyquist
    // component and x keeps just that.
    const bool keep = BinOfHz(b, v.fft_size, v.sample_rate) >= 2;
    float* h = v.scratch_spectrum;
    ForwardWorking(v, x, h);
    ZeroBandsHz(v, h, keep ? a : 0.0f, keep ? b : 0.0f, -1.0f, -1.0f);
    InverseWorking(v, h);
    move_band(x, r, h, v.fft_size);
}

void ShapeBand(const SpectralView& v, float* x, float* r, float a, float b) {
    const bool keep = BinOfHz(b, v.fft_size, v.sample_rate) >= 2;
    float* h = v.scratch_spectrum;
    ForwardWorking(v, x, h);
    // When keep is false both edges are 0, so the tilt leaves the bins as they are and clears the
    // Nyquist bin only.
    SpectralTilt(v, h, keep ? a : 0.0f, keep ? b : 0.0f);
    InverseWorking(v, h);
    move_band(x, r, h, v.fft_size);
}

void SpectralFadeBand(const SpectralView& v, const float* src, float* dst, float a, float b) {
    const int32_t n = v.fft_size;
    ForwardWorking(v, src, dst);
    const int32_t ba = BinOfHz(a, n, v.sample_rate);
    const int32_t bb = BinOfHz(b, n, v.sample_rate);
    if (ba < bb) {
        const float w = static_cast<float>(bb - ba + 1);
        for (int32_t k = 0; k < bb - ba; k++) {
            // From bin 10 to bin 13 the divisor is 4, which gives gains of 1, 0.5625 and 0.25
            // before the zeros start at bin 13. When both edges fall in one bin there is no fade,
            // just a cut at bb.
            const float t = 1.0f - static_cast<float>(k) / w;
            scale_bin(dst, ba + k, t * t);
        }
    }
    zero_bins(dst, bb, n / 2);
    InverseWorking(v, dst);
}

void BandLimitAndClamp(ChannelClipper& c, float* x, float* y, int32_t n, uint32_t flags, float d, float e,
                       float f) {
    const SpectralView v = MakeSpectralView(c);
    const int32_t size = v.fft_size;
    bool dc_only = false;
    // The squared fade reports no DC-only state, so dc_only stays false on this path however
    // narrow the band is.
    if (flags & 1u) {
        SpectralFadeBand(v, x, y, d, e);
    } else {
        dc_only = BandLimit(v, x, y, 0.0f, 0.0f, d, e);
    }
    // From here x holds the signal without the band, and the passes work on y alone. The last loop
    // adds the clamped band back, so nothing above it may write to x.
    for (int32_t i = 0; i < size; i++) x[i] -= y[i];
    const float level = f * 32768.0f;
    const bool fast = use_optimized_kernels();
    for (int32_t i = 0; i < n; i++) {
        // Runs from 0 in the first pass to 1 in the last: three passes give 0, 0.5 and 1. The max
        // keeps the divisor at 1 for a single pass, whose position is then 0.
        const float position = static_cast<float>(i) / static_cast<float>(std::max(n, 2) - 1);
        ClampResidualSpectrum(c, y, c.env_buf, i + 1, dc_only, level, position);
        ForwardWorking(v, y, y);
        // The limiter treats bin 0 like the others, so its value is kept here and put back below
        // unless the clipper wants DC limited too.
        const float dc = y[0];
        if (fast) {
            limit_bin_magnitudes_fast(size, y, c.bin_limit, 1.0f);
        } else {
            limit_bin_magnitudes(size, y, c.bin_limit, 1.0f);
        }
        if (!c.limit_dc) y[0] = dc;
        InverseWorking(v, y);
    }
    // Changing bin magnitudes can push samples up again, so a clamp follows the last pass. It also
    // runs when n is 0 and the loop does nothing.
    clip_kernels::ClampToEnvelopeSpectrum(c, y, c.env_buf, dc_only, level);
    for (int32_t i = 0; i < size; i++) x[i] += y[i];
}

void PeakRelativeSubtract(const SpectralView& v, float* p, float* q, float x) {
    // Written as a negated range so that a NaN returns as well. The upper bound keeps 1 / (1 - x)
    // finite, at about 10,000 or less.
    if (!(x > 0.0f && x < 0.9999f)) return;
    const int32_t n = v.fft_size;
    const int32_t m = n / 2;
    RealFftSetup::Forward(fft_setups[v.fft_order], q, q, v.fft_work);
    p[0] = 0.0f;
    ToWorkingLayout(q, n);
    for (int32_t k = 0; k < m; k++) {
        const float re = q[2 * k];
        const float im = q[2 * k + 1];
        // The power of bin k sits at index k + 1 between two zero guards, so p[k] + p[k + 1] + p[k
        // + 2] is centred on bin k even at the ends. The added 1 keeps s above zero, which the
        // division below relies on.
        p[k + 1] = std::fma(im, im, std::fma(re, re, 1.0f));
    }
    p[m + 1] = 0.0f;
    float peak = 0.0f;
    for (int32_t j = 1; j < m; j++) peak = std::max(peak, (p[j] + p[j + 1]) + p[j + 2]);
    const float t = static_cast<float>(static_cast<double>(x) * std::sqrt(static_cast<double>(peak)));
    const float c = 1.0f / (1.0f - x);
    for (int32_t k = 0; k < m; k++) {
        const float s = std::sqrt((p[k] + p[k + 1]) + p[k + 2]);
        // With x = 0.2 and a largest s of 100, t is 20 and c is 1.25. A bin with s = 100 keeps
        // gain 1, one with s = 40 gets 0.625, and one with s at or below 20 is removed.
        const float g = std::max(s - t, 0.0f) / s * c;
        scale_bin(q, k, g);
    }
    InverseWorking(v, q);
}

void ZeroBandsHzSet(const SpectralView& v, const float* spec_a, const float* spec_b, float* const out[2], float a,
                    float b, float c, float d) {
    const int32_t n = v.fft_size;
    const float rate = v.sample_rate;
    // Every edge is limited to N/2, also one above half the rate.
    const int32_t h = BinOfHz(a, n, rate);
    const int32_t g = BinOfHz(b, n, rate);
    const int32_t f = BinOfHz(c, n, rate);
    const int32_t e = BinOfHz(d, n, rate);
    const float* in[2] = {spec_a, spec_b};
    for (int32_t ch = 0; ch < 2; ch++) {
        weigh_out_of_place(in[ch], out[ch], n / 2, h, g, f, e);
        InverseWorking(v, out[ch]);
    }
}

void SpectralTilt(const SpectralView& v, float* s, float a, float b) {
    const int32_t n = v.fft_size;
    const int32_t half = n / 2;
    const int32_t h = BinOfHz(a, n, v.sample_rate);
    int32_t l = BinOfHz(b, n, v.sample_rate);
    // An a of 0 with a positive b gives infinity and so the full dip of 0.15. When both are 0 the
    // ratio is NaN, both tests fail and m stays 0.
    const float ratio = b / a;
    float m = 0.0f;
    if (ratio > 2.5f) {
        m = 0.15f;
    } else if ((ratio - 1.0f) * 0.1f > 0.0f) {
        m = (ratio - 1.0f) * 0.1f;
    }
    zero_bins(s, 0, h - 1);
    if (h == 0 && l == 1) l = 2;
    if (h < l) {
        const int32_t len = l - h;
        const double g = 1.0 / static_cast<double>(len + 1);
        for (int32_t j = 0; j < len; j++) {
            const double x = g * j;
            // The curve starts at 0 for j = 0 and approaches 1 as x nears 1. Its two clamped roots
            // reach their maximum at about x = 0.48 and x = 0.31.
            double w = 0.5 * (1.0 + std::sqrt(std::min(2.1 * g * j, 1.0))) * ((3.0 * std::sqrt(x) + x) / 4.0) *
                       (0.75 * std::sqrt(std::min(3.2307692 * g * j, 1.0)) + 0.25);
            // The dip is deepest at x = 1/3.1, about 0.32, where the gain loses the fraction m,
            // and it fades out linearly towards x = 0 and x = 0.65.
            const double dip = std::fabs(3.1 * x - 1.0);
            if (dip <= 1.0) w *= 1.0 - static_cast<double>(m) * (1.0 - dip);
            scale_bin(s, h + j, static_cast<float>(w));
        }
    }
    s[2 * half] = 0.0f;
    s[2 * half + 1] = 0.0f;
}

void CopyCrossfade(const SpectralView& v, const float* src, float* dst, float a, float b) {
    const int32_t half = v.half_size;
    const float per_hz = static_cast<float>(v.fft_size) / v.sample_rate;
    // Nearest multiple of 8, limited to 0 .. N/2 (edges above half the rate
    // would otherwise reach past the spectrum).
    auto edge = [&](float hz) {
        float raw = hz * per_hz;
        if (!(raw > 0.0f)) raw = 0.0f;
        if (raw > static_cast<float>(half)) raw = static_cast<float>(half);
        // Adding 4 before masking rounds to the nearest multiple of 8: bin 42 becomes 40 and bin
        // 44 becomes 48.
        const int32_t r = (static_cast<int32_t>(raw) + 4) & ~7;
        return std::min(r, half);
    };
    const int32_t f = edge(a);
    const int32_t e = edge(b);
    std::memcpy(dst, src, sizeof(float) * 2 * f);
    if (e >= f) {
        // With f = 40 and e = 48 the span is 9, so bin 40 takes 1/9 of dst and bin 48 takes dst
        // alone. Equal edges give a span of 1 and leave that bin of dst as it was.
        const float span = static_cast<float>(e - f + 1);
        for (int32_t j = 0; j <= e - f; j++) {
            const float w = static_cast<float>(j + 1) / span;
            const int32_t k = 2 * (f + j);
            dst[k] = src[k] * (1.0f - w) + dst[k] * w;
            dst[k + 1] = src[k + 1] * (1.0f - w) + dst[k + 1] * w;
        }
    }
}

void SpectralFadeWindowedA(float* spectrum, const float* limits, const float* /*reference*/, int32_t count,
                           bool keep_dc) {
    const float dc = spectrum[0];
    if (use_optimized_kernels()) {
        limit_bin_magnitudes_unit_fast(count, spectrum, limits);
    } else {
        limit_bin_magnitudes(count, spectrum, limits, 1.0f);
    }
    if (keep_dc) spectrum[0] = dc;
}

void limit_bin_magnitudes_unit_fast(int32_t count, float* s, const float* limits) {
    if (count <= 0) return;
    const int32_t groups = count / 4;
    const V4::V floor = V4::set1(1e-11f);
    const V4::V one = V4::set1(1.0f);
    for (int32_t gi = 0; gi < groups; gi++) {
        float* p = s + 4 * gi;
        const V4::V x = V4::load(p);
        const V4::V sq = x * x;
        // Lane powers: re^2 + im^2 of the lane's bin, floored.
        float pw[4];
        for (int j = 0; j < 4; j += 2) {
            float q = V4::lane(sq, j) + V4::lane(sq, j + 1);
            q = q > 1e-11f ? q : V4::lane(floor, 0);
            pw[j] = pw[j + 1] = q;
        }
        float r[4];
        // In exact arithmetic the two reciprocals cancel, but each one is an estimate with its own
        // error. Removing the pair would change the output values.
        for (int j = 0; j < 4; j++) r[j] = clip_estimates::recip(clip_estimates::recip(clip_estimates::rsqrt(pw[j])));
        const V4::V rv = V4::set(r[0], r[1], r[2], r[3]);
        V4::V fac = rv * V4::load(limits + 4 * gi);
        float fl[4];
        for (int j = 0; j < 4; j++) {
            // The factor is capped at 1, so bins are lowered and never raised. The real and
            // imaginary parts use separate limit entries, which must be equal for the bin to keep
            // its phase.
            const float fj = V4::lane(fac, j);
            fl[j] = fj < 1.0f ? fj : V4::lane(one, 0);
        }
        V4::store(p, x * V4::set(fl[0], fl[1], fl[2], fl[3]));
    }
    // A last whole bin inside count (count % 4 >= 2) in the same arithmetic.
    if (count % 4 >= 2) {
        // An odd last float stays untouched: for count = 7 this handles floats 4 and 5 and leaves
        // float 6.
        float* p = s + 4 * groups;
        float q = p[0] * p[0] + p[1] * p[1];
        q = q > 1e-11f ? q : 1e-11f;
        const float r = clip_estimates::recip(clip_estimates::recip(clip_estimates::rsqrt(q)));
        for (int j = 0; j < 2; j++) {
            const float fj = r * limits[4 * groups + j];
            p[j] *= fj < 1.0f ? fj : 1.0f;
        }
    }
}

}  // namespace clip_spectral
