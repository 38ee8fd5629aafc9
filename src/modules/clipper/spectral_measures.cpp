/*
 * Measures and reshapes signals around a clipping stage: it sums bin magnitudes, limits spectra,
 * clamps samples to an envelope and works out a clip level per group of 25 samples. Spectra are
 * interleaved, with bin k at floats 2k and 2k + 1. The longest path is SpectralSmoothStep, which
 * compares the group levels of two signals, turns their ratio into a shape, the shape into clip
 * levels, and finally has ClampToGainCurve apply them. SmoothCurveState links the steps: it
 * carries the clip levels, a cached fade window and scratch arrays between calls. The smoothing
 * envelope and its inverse are only read here, so they must be filled beforehand.
 */
#include "modules/clipper/spectral_measures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/estimate_fast.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/soft_clip.h"
#include "runtime/simd4.h"

namespace clip_spectral {

namespace {

using V4 = Simd4Native;

inline float mag(const float* s, int32_t k) {
    return std::sqrt(s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]);
}

// Magnitudes of the two bins of a four-float group from the 8-bit estimates:
// the reciprocal estimate of the reciprocal-square-root estimate of the power.
inline void estimate_pair(const float* s, float& m0, float& m1) {
    const V4::V x = V4::load(s);
    const V4::V sq = x * x;
    const float p0 = V4::lane(sq, 0) + V4::lane(sq, 1);
    const float p1 = V4::lane(sq, 2) + V4::lane(sq, 3);
    m0 = clip_estimates::recip(clip_estimates::rsqrt(p0));
    m1 = clip_estimates::recip(clip_estimates::rsqrt(p1));
}

}  // namespace

SmoothCurveState::SmoothCurveState() {
    std::memset(group_level_ref, 0, sizeof group_level_ref);
    std::memset(group_level, 0, sizeof group_level);
    std::memset(group_ratio, 0, sizeof group_ratio);
    std::memset(group_shape, 0, sizeof group_shape);
    // SpectralSmoothStep stores the same 65536 for a group it leaves alone, so a fresh state makes
    // ClampToGainCurve limit at 65536 times the envelope rather than at zero.
    for (float& g : group_clip_level) g = 65536.0f;
    // ratio_percentile_bin adds to whatever the histogram holds and clears it on the way out, so
    // it has to start at zero here.
    std::memset(level_histogram, 0, sizeof level_histogram);
    std::memset(smooth_band_levels, 0, sizeof smooth_band_levels);
    std::memset(band_histogram, 0, sizeof band_histogram);
    std::memset(fade_window, 0, sizeof fade_window);
    std::memset(magnitude_scratch, 0, sizeof magnitude_scratch);
}

// ---------------------------------------------------------------------------
// Magnitude sums.

void SpectrumBandSums(int32_t a, int32_t b, int32_t c, const float* s, float* low_sum, float* high_sum) {
    // The low sum starts at 1, so it is positive even when a is 0 and can serve as a divisor. The
    // high sum continues from the caller's value, which must therefore be initialised and can
    // gather several calls.
    float lo = 1.0f;
    for (int32_t k = 0; k < a; k++) lo += mag(s, k);
    *low_sum = lo;
    float hi = *high_sum;
    for (int32_t k = b; k < c; k++) hi += mag(s, k);
    *high_sum = hi;
}

namespace {

// sum += m0 + m1 for the bin pairs p0 .. p1 - 1 in order; the estimates of
// four pairs at a time in eight lanes where the build has them, then two in
// four (the same products, sums and estimate bits as estimate_pair), the
// additions still one pair after the other.
float estimate_pair_sums(const float* s, int32_t p0, int32_t p1, float sum) {
    int32_t p = p0;
#if defined(KV_SIMD8) && defined(__AVX2__)
    using V8 = Simd8Native;
    for (; p + 4 <= p1; p += 4) {
        const V8::V x0 = V8::loadu(s + 4 * p), x1 = V8::loadu(s + 4 * p + 8);
        V8::V re2, im2;
        V8::uninterleave(x0 * x0, x1 * x1, re2, im2);
        const V8::V m = clip_estimates::magnitude8(re2 + im2);
        // Each pair is added up before it joins the total, as in the scalar loop. Float addition
        // is not associative, so folding all eight lanes together could change the low bits of the
        // result.
        sum += m[0] + m[1];
        sum += m[2] + m[3];
        sum += m[4] + m[5];
        sum += m[6] + m[7];
    }
#endif
#if defined(__GNUC__) || defined(__clang__)
    for (; p + 2 <= p1; p += 2) {
        const V4::V x0 = V4::load(s + 4 * p), x1 = V4::load(s + 4 * p + 4);
        V4::V re2, im2;
        V4::uninterleave(x0 * x0, x1 * x1, re2, im2);
        const V4::V m = clip_estimates::recip4(clip_estimates::rsqrt4(re2 + im2));
        sum += V4::lane(m, 0) + V4::lane(m, 1);
        sum += V4::lane(m, 2) + V4::lane(m, 3);
    }
#endif
    // Takes the pairs left over by the wider loops, or all of them in a build without vector
    // types.
    for (; p < p1; p++) {
        float m0, m1;
        estimate_pair(s + 4 * p, m0, m1);
        sum += m0 + m1;
    }
    return sum;
}

}  // namespace

// Works on whole bin pairs: the low range rounds up and both ends of the high range round down.
// With a = 5 it sums bins 0 to 5; with b = 5 and c = 9 it sums bins 4 to 7. Even bounds cover the
// same bins as SpectrumBandSums.
void SpectrumBandSumsVec(int32_t a, int32_t b, int32_t c, const float* s, float* low_sum, float* high_sum) {
    *low_sum = estimate_pair_sums(s, 0, (a + 1) / 2, 1.0f);
    *high_sum = estimate_pair_sums(s, b / 2, c / 2, *high_sum);
}

void ExcessMagnitudeSums(int32_t a, int32_t b, const float* P, const float* Q, const float* R, float* ref_sum,
                         float* sum_q, float* sum_r, float* excess_q, float* excess_r) {
    // An empty range leaves all five outputs as they were, ref_sum included. The Vec version has
    // no such exit and sets ref_sum to 1 in that case.
    if (a >= b) return;
    float sp = 1.0f, sq = *sum_q, sr = *sum_r, xq = *excess_q, xr = *excess_r;
    for (int32_t k = a; k < b; k++) {
        const float mp = mag(P, k), mq = mag(Q, k), mr = mag(R, k);
        sp += mp;
        sq += mq;
        sr += mr;
        // Only bins where Q is above P count, and shortfalls do not offset them: magnitudes 5
        // against 3 add 2, while 2 against 3 add nothing.
        xq += std::max(mq - mp, 0.0f);
        xr += std::max(mr - mp, 0.0f);
    }
    *ref_sum = sp;
    *sum_q = sq;
    *sum_r = sr;
    *excess_q = xq;
    *excess_r = xr;
}

// Same sums as ExcessMagnitudeSums from the estimated magnitudes, in whole pairs with both bounds
// rounded down: a = 3 and b = 8 cover bins 2 to 7.
void ExcessMagnitudeSumsVec(int32_t a, int32_t b, const float* P, const float* Q, const float* R, float* ref_sum,
                            float* sum_q, float* sum_r, float* excess_q, float* excess_r) {
    float sp = 1.0f, sq = *sum_q, sr = *sum_r, xq = *excess_q, xr = *excess_r;
    for (int32_t p = a / 2; p < b / 2; p++) {
        float mp[2], mq[2], mr[2];
        estimate_pair(P + 4 * p, mp[0], mp[1]);
        estimate_pair(Q + 4 * p, mq[0], mq[1]);
        estimate_pair(R + 4 * p, mr[0], mr[1]);
        for (int j = 0; j < 2; j++) {
            sp += mp[j];
            sq += mq[j];
            sr += mr[j];
            xq += std::max(mq[j] - mp[j], 0.0f);
            xr += std::max(mr[j] - mp[j], 0.0f);
        }
    }
    *ref_sum = sp;
    *sum_q = sq;
    *sum_r = sr;
    *excess_q = xq;
    *excess_r = xr;
}

// ---------------------------------------------------------------------------

void LimitMagnitudesFft(ChannelClipper& c, float* buffer, const float* env, float level) {
    const SpectralView v = MakeSpectralView(c);
    const int32_t n = v.fft_size;
    for (int32_t i = 0; i < n; i++) {
        const float x = buffer[i];
        // t is twice the sample's limit, and x * t / (t + |x|) bends towards it without a corner.
        // For a limit of 100, t is 200: a sample of 100 becomes 66.7, 200 becomes 100, and larger
        // ones approach 200 but do not reach it.
        const float t = 2.0f * level * env[i] * (x < 0.0f ? c.clamp_lower : c.clamp_upper);
        const float den = t + std::fabs(x);
        // A zero limit with a zero sample would be 0/0: the sample stays 0.
        buffer[i] = den != 0.0f ? x * t / den : 0.0f;
    }
    ForwardWorking(v, buffer, buffer);
    // Kept before the limiter can change it, because it is put back afterwards unless limit_dc is
    // set. The restore has to come before the inverse transform to reach the output.
    const float dc = buffer[0];
    if (use_optimized_kernels()) {
        limit_bin_magnitudes_fast(n, buffer, c.bin_limit, 1.0f);
    } else {
        limit_bin_magnitudes(n, buffer, c.bin_limit, 1.0f);
    }
    if (!c.limit_dc) buffer[0] = dc;
    InverseWorking(v, buffer);
}

void ClampResidualSpectrum(ChannelClipper& c, float* buffer, const float* env, int32_t pass_number,
                           uint32_t spectrum_flag, float level, float ramp) {
    // The order of the tests is the priority: soft clipping wins over the spectrum flag, and both
    // ignore pass_number and ramp. The residual kernels run only when neither applies.
    if (c.soft_clip_mode && c.soft_clip_enable) {
        clip_kernels::SoftClipToEnvelope(c, buffer, env, 1, level);
        return;
    }
    if (spectrum_flag & 1u) {
        clip_kernels::ClampToEnvelopeSpectrum(c, buffer, env, true, level);
        return;
    }
    const int32_t n = c.size;
    const bool vec = use_optimized_kernels();
    // Pass 1 clamps without a push-back factor; any other pass number derives one from ramp. Both
    // branches pick the kernel variant by the same switch.
    if (pass_number == 1) {
        if (vec) {
            clip_kernels::ClampResidualF(buffer, env, 0, n, c.clip_residual, level, c.clamp_upper, c.clamp_lower);
        } else {
            clip_kernels::ClampResidualJ(buffer, env, 0, n, c.clip_residual, level, c.clamp_upper, c.clamp_lower);
        }
        return;
    }
    const float phi = clip_kernels::PushBackFactor(ramp);
    if (vec) {
        clip_kernels::ClampResidualE(buffer, env, 0, n, c.clip_residual, level, c.clamp_upper, c.clamp_lower, phi);
    } else {
        clip_kernels::ClampResidualI(buffer, env, 0, n, c.clip_residual, level, c.clamp_upper, c.clamp_lower, phi);
    }
}

void WindowedCopy(float* dst, const float* src, int32_t a, bool fade_in, bool fade_out, const float* window) {
    constexpr int32_t kFrame = 1024;
    // Without a fade length the whole frame is copied, whatever the two fade flags say.
    if (a <= 0) {
        std::memcpy(dst, src, sizeof(float) * kFrame);
        return;
    }
    a = std::min(a, kFrame);
    for (int32_t i = 0; i < a; i++) dst[i] = fade_in ? src[i] * window[i] : src[i];
    if (a < kFrame / 2) std::memcpy(dst + a, src + a, sizeof(float) * (kFrame - 2 * a));
    // The window is indexed by absolute position, so a fade-out reads its last a entries and needs
    // all 1024 present. With a = 100, samples 924 to 1023 are faded here. Past 512 the ends
    // overlap and this loop wins: with a = 600 it rewrites samples 424 to 599 from src.
    for (int32_t i = kFrame - a; i < kFrame; i++) dst[i] = fade_out ? src[i] * window[i] : src[i];
}

// ---------------------------------------------------------------------------

void SpectralFadeWindowed(const SpectralView& v, SmoothCurveState& s, float* spectrum, const float* limits,
                          const float* reference, int32_t count, bool keep_dc, float scale, float top_hz) {
    const float dc = spectrum[0];
    if (use_optimized_kernels()) {
        limit_bin_magnitudes_fast(count, spectrum, limits, scale);
    } else {
        limit_bin_magnitudes(count, spectrum, limits, scale);
    }
    if (keep_dc) spectrum[0] = dc;
    // Everything below pulls down bins near limited peaks by comparison with the reference, so
    // without one, or with soft clipping on, the plain limiting above is the whole job.
    if (reference == nullptr || s.soft_clip_on) return;

    const float fs = v.sample_rate;
    // Half width e of the search window is 200 Hz in bins, rounded: 2048 points at 48000 Hz give
    // 8.53, hence 9. The targets are then refreshed every d = 4 bins, and o = 1 / d is the step
    // that reaches a new target in exactly d bins.
    int32_t e = std::min(static_cast<int32_t>(static_cast<float>(v.fft_size) * 200.0f / fs + 0.5f),
                         static_cast<int32_t>(s.fade_window_half_width_max));
    if (e <= 0) return;
    int32_t d;
    float o;
    if (e == 1) {
        d = 1;
        o = 1.0f;
    } else if (e <= 64) {
        d = e / 2;
        o = 1.0f / static_cast<float>(d);
    } else {
        e = 64;
        d = 32;
        o = 1.0f / 32.0f;
    }
    auto bin = [&](float f) { return static_cast<int32_t>(f / fs * static_cast<float>(count)); };
    // Leaves room for the search window above the last bin: its highest index, k + d - 1 + e,
    // stays below count / 2. The lower bound of e on i0 does the same at the bottom, keeping
    // indexes from going negative.
    const int32_t stop = count / 2 - e - d;
    const int32_t top = std::min(bin(top_hz), stop);
    const int32_t fall = std::min(bin(top_hz - 1000.0f), stop);
    const int32_t i0 = std::max(bin(150.0f), e);
    const int32_t rise = std::max(bin(350.0f), e);

    // The window depends only on e, so it is rebuilt just when e changes. It is flat in the middle
    // with sine flanks: for e = 10 it is flat for |j| up to 2 and falls to about 0.2 at |j| = 10.
    if (e != s.fade_window_half_width) {
        s.fade_window_half_width = e;
        for (int32_t j = -e; j <= e; j++) {
            const float u = static_cast<float>(e + 1 - std::abs(j)) * 1.25f / static_cast<float>(e);
            s.fade_window[j + e] = u <= 1.0f ? std::sin(1.57f * u) : 0.9999997f;
        }
    }
    if (top <= 0) return;
    float* ms = s.magnitude_scratch;
    const int32_t computed = e + top;
    // The target windows reach d - 2 bins past the zero entry at e + top; those
    // entries are computed too rather than read from whatever was left there.
    const int32_t reach = std::min(e + top + d, count / 2 + 1);
    // The small offset keeps ms[k] above zero, since it is a divisor when the gain is computed.
    for (int32_t k = 0; k < reach; k++) ms[k] = mag(spectrum, k) + 1e-8f;
    ms[computed] = 0.0f;
    if (i0 >= top) return;

    const uint8_t* flags = s.peak_bin_flags;
    float r = 1.0f, m = 0.0f, dr = 0.0f, dm = 0.0f;
    // Starting at d makes the first bin compute a target at once instead of ramping on nothing.
    int32_t h = d;
    // The falling branch is reached only for bins strictly between fall and top, so its divisor
    // top - fall cannot be zero even when both were capped to stop.
    const int32_t rise_end = std::min(fall, top - 1);
    for (int32_t k = i0; k < top; k++) {
        float w;
        if (k <= rise_end) {
            w = k < rise ? static_cast<float>(k - i0 + d) / static_cast<float>(rise - i0) : 1.0f;
        } else {
            w = static_cast<float>(top - k - d + 1) / static_cast<float>(top - fall);
        }
        if (h < d) {
            h++;
        } else {
            h = 1;
            float best_ref = 0.0f, ratio = 1.0f, deficit = 0.0f;
            for (int32_t j = -e; j <= e; j++) {
                const int32_t nb = k + d - 1 + j;
                // Only flagged bins set a target. If the window holds none, or there are no flags
                // at all, the target stays at ratio 1 and deficit 0, and the attenuation ramps
                // back to nothing.
                if (flags == nullptr || !(flags[nb] & 1u)) continue;
                // The weight multiplies reference and current alike, so it decides which bin is
                // strongest and how large the deficit is, but it cancels out of the ratio.
                const float p = w * s.fade_window[j + e];
                const float ref = p * reference[nb];
                const float cur = p * ms[nb];
                deficit = std::max(deficit, ref - cur);
                if (ref > best_ref) {
                    best_ref = ref;
                    ratio = cur / ref;
                }
            }
            // Slopes towards the new targets over the next d bins: from r = 1 to a ratio of 0.6
            // with d = 4, dr is -0.1 per bin.
            dm = (deficit - m) * o;
            dr = (ratio - r) * o;
        }
        r += dr;
        m += dm;
        // Acts only on bins that kept clearly more of their reference than the nearby peak did.
        // With reference and magnitude 100, r = 0.7 and m = 20, the cut is min(30, 20) = 20 and
        // the gain 0.8. The gain is capped at 1, so no bin is raised.
        if (ms[k] / reference[k] > 1.01f * r && r < 1.0f) {
            const float cut = std::max(std::min((1.0f - r) * reference[k], m), 0.0f);
            const float g = std::min((reference[k] - cut) / ms[k], 1.0f);
            spectrum[2 * k] *= g;
            spectrum[2 * k + 1] *= g;
        }
    }
}

// ---------------------------------------------------------------------------

void SmoothTableB(const SpectralView& v, SmoothCurveState& s, int32_t d, int32_t e, float* table, float x) {
    const float A = s.smooth_strength_short;
    const float B = s.smooth_strength_long;
    float c, beta;
    // Strength and rise limit depend on the table length e, and unlisted lengths leave the table
    // untouched. A length of 1024 is smoothed without ramp correction but skipped with it.
    if (s.ramp_correction_on == 0) {
        beta = s.smooth_rise_limit;
        if (e >= 1024) {
            c = B;
        } else if (e == 512) {
            c = 8.0f * A;
        } else if (e == 128) {
            c = 12.0f * A;
        } else {
            return;
        }
    } else {
        if (e >= 2048) {
            c = B;
            beta = std::sqrt(B / 2.0f);
        } else if (e == 512) {
            c = 8.0f * A;
            beta = std::sqrt(A / 2.0f);
        } else if (e == 128) {
            c = 12.0f * A;
            beta = std::sqrt(A);
        } else {
            return;
        }
    }
    c *= x;
    if (c == 0.0f) return;
    const float fs = v.sample_rate;
    // The table interleaves two values per entry: V is the current one and P the one stored by the
    // last loop of the previous completed pass.
    auto V = [&](int32_t i) -> float& { return table[2 * i]; };
    auto P = [&](int32_t i) -> float& { return table[2 * i + 1]; };

    // The 8000 / fs fraction of the table, rounded up to a multiple of 8: e = 1024 at 48000 Hz
    // gives 170, then 176. The max keeps the fraction at or below 1 for low sample rates.
    const int32_t hb = (static_cast<int32_t>(8000.0f / std::max(fs, 8000.0f) * static_cast<float>(e)) + 7) & ~7;
    if (hb < e) {
        float sum = 0.0f;
        for (int32_t i = hb; i < e; i++) sum += V(i);
        const float mu = sum / static_cast<float>(e - hb);
        // A weak upper part fades the smoothing out: a mean of 10000 keeps c, 7500 halves it, and
        // 5000 or less makes it zero, so the function returns before writing anything.
        if (mu <= 10000.0f) c *= std::max(mu * 2e-4f - 1.0f, 0.0f);
    }
    if (c < 0.01f) return;

    // Band levels.
    float* L = s.smooth_band_levels;
    int32_t K = 0;
    // Bands are centred on m and span 3m/4 to 4m/3, so m = 20 covers entries 15 to 26. hi may
    // equal e, so entry e must be readable. The centres move apart by one more entry each time,
    // the spacing the apply loop repeats with len.
    for (int32_t m = d; m <= e && K < kSmoothBands; K++) {
        const int32_t lo = 3 * m / 4;
        const int32_t hi = std::min(e, 4 * m / 3);
        const float t = 0.2f * static_cast<float>(hi - lo);
        // Starting at 1 keeps the histogram scale from dividing by zero in a silent band.
        float mx = 1.0f;
        for (int32_t i = lo; i <= hi; i++) mx = std::max(mx, V(i));
        float* hist = s.band_histogram;
        std::fill(hist, hist + 33, 0.0f);
        for (int32_t i = lo; i <= hi; i++) hist[std::min(static_cast<int32_t>(V(i) * 32.0f / mx + 0.5f), 32)] += 1.0f;
        float w = 0.0f, spread = mx;
        float cum = 0.0f;
        for (int32_t k = 0; k < 33; k++) {
            cum += hist[k];
            // The first bin where a fifth of the span has been counted gives w, a low percentile
            // of the band that isolated peaks barely move.
            if (cum >= t) {
                w = static_cast<float>(k) * mx / 32.0f;
                spread = std::max(mx - 8.0f * w, 0.0f);
                break;
            }
        }
        // Bands whose peak exceeds eight times w are marked down. With mx = 320 and w = 20 the
        // spread is 160, so a weight of 0.5 leaves 20 - 16 = 4.
        L[K] = std::max(w - 0.2f * s.smooth_spread_weight * spread, 0.0f);
        m += d / 4 + 1 + K;
    }

    if (K > 0) {
        float peak = 0.0f;
        int32_t c1 = 0;
        for (int32_t j = 0; j < K; j++) {
            peak = std::max(peak, L[j]);
            if (L[j] > 1.0f) c1++;
        }
        if (peak > 0.0f) {
            float* hist = s.band_histogram;
            std::fill(hist, hist + 33, 0.0f);
            for (int32_t j = 0; j < K; j++) {
                if (L[j] > 1.0f) hist[std::min(static_cast<int32_t>(L[j] * 32.0f / peak + 0.5f), 32)] += 1.0f;
            }
            float med = 0.0f, cum = 0.0f;
            // Integer halving makes this 0 when at most one band is above 1; the first bin then
            // qualifies and med is 0.
            const float half_count = static_cast<float>(c1 / 2);
            for (int32_t k = 0; k < 33; k++) {
                cum += hist[k];
                if (cum >= half_count) {
                    med = static_cast<float>(k) * peak / 32.0f;
                    break;
                }
            }
            // Top-down: the 1.25 rule against the band above (only a band this
            // call computed), then the running limit once two bands above 1 were seen.
            int32_t c2 = 0;
            bool armed = false;
            float lambda = 0.0f;
            for (int32_t j = K - 1; j >= 0; j--) {
                if (L[j] > 1.0f) c2++;
                if (j < 4 && j + 1 < K) L[j] = std::min(L[j], 1.25f * L[j + 1]);
                if (armed) L[j] = std::min(L[j], lambda);
                if (c2 >= 2) {
                    armed = true;
                    // Going down, a band may not exceed the one just handled, but the limit never
                    // drops below med: with med = 50, a band at 80 caps the next at 80, and a band
                    // at 30 resets the cap to 50.
                    lambda = std::max(med, L[j]);
                }
            }
            const float low_scale[3] = {0.25f, 0.5f, 0.75f};
            for (int32_t j = 0; j < std::min(K, 3); j++) L[j] *= low_scale[j];
            if (K >= 3) {
                // Trims a band standing above both neighbours to the larger of them: 10, 40, 20
                // becomes 10, 20, 20. It runs in place, so the left neighbour has already been
                // trimmed.
                for (int32_t j = 1; j <= K - 2; j++) L[j] = std::min(L[j], std::max(L[j - 1], L[j + 1]));
            }
        }
    }

    // Apply.
    const int32_t first = std::max(d, 8);
    const int32_t last = e - 8;
    if (K == 0 || first > last) return;
    auto pos = [&](float f) { return static_cast<float>(static_cast<int32_t>(static_cast<float>(e) * f / fs)); };
    const float p12 = pos(12000.0f), p56 = pos(5600.0f);
    int32_t seg = 0, q = 0, len = d / 4 + 1;
    float fade = 0.05f;
    for (int32_t i = first; i <= last; i++) {
        const int32_t j0 = std::min(seg, K - 1);
        const int32_t j1 = std::min(seg + 1, K - 1);
        const float qf = static_cast<float>(q) / static_cast<float>(len);
        // Ceiling on how much of a previous value may count, interpolated between band levels:
        // with len = 4 and q = 1 it takes a quarter of the next band. Past the last band its level
        // is held.
        const float tau = c * (qf * L[j1] + (1.0f - qf) * L[j0]);
        const float m1 = std::max(P(i - 1), P(i + 1));
        const float m2 = std::max(P(i - 2), P(i + 2));
        const float m3 = std::max(P(i - 3), P(i + 3));
        // The neighbour weights are the cosines of 22.5, 45 and 67.5 degrees, so previous values
        // count less with distance. Each is capped at tau before weighting.
        const float target = std::max(std::max(std::min(tau, P(i)), 0.9238795f * std::min(tau, m1)),
                                      std::max(0.70710677f * std::min(tau, m2), 0.38268343f * std::min(tau, m3)));
        float g;
        if (s.ramp_correction_on != 0) {
            g = 1.0f + fade * beta;
        } else {
            const float span = p12 - p56;
            float w = span != 0.0f ? (p12 - static_cast<float>(i)) / span : (static_cast<float>(i) < p12 ? 1.0f : 0.0f);
            w = std::min(std::max(w, 0.0f), 1.0f);
            // Up to the 5600 Hz position w is 1 and g is 1, leaving the entry as it is. g then
            // grows to 1 + beta at the 12000 Hz position and stays there.
            g = 1.0f + beta * (1.0f - std::sqrt(w));
        }
        // Raises an entry towards the target but by no more than the factor g, and does not lower
        // it. For V = 10, g = 1.5 and full fade, a target of 30 gives 15, 12 gives 12 and 8 leaves
        // 10.
        V(i) = std::min(V(i) * g, std::max(fade * target, V(i)));
        fade = std::min(fade + 0.05f, 1.0f);
        if (++q == len) {
            q = 0;
            seg++;
            len++;
        }
    }
    // Stored in a separate loop because the one above reads P on both sides of i; updating it
    // there would mix new values into the previous ones.
    for (int32_t i = first; i <= last; i++) P(i) = V(i);
}

// ---------------------------------------------------------------------------

void ClampToGainCurve(const SpectralView& v, const SmoothCurveState& s, float* block) {
    const int32_t n = v.fft_size;
    const float* env = s.smooth_envelope;
    const float* gam = s.group_clip_level;
    auto clamp = [&](int32_t i, float lim) { block[i] = max_num(-lim, min_num(block[i], lim)); };
    for (int32_t i = 0; i < std::min(12, n); i++) clamp(i, env[i] * gam[0]);
    if (n < 100) return;
    // Sample 12 + 25j is the middle of group j, where its level applies in full, with linear
    // interpolation to the next group. For n = 1024, j runs to 37, so the last level read is
    // gam[38] and the last sample clamped is 961.
    for (int32_t j = 0; j <= n / 25 - 3; j++) {
        for (int32_t k = 0; k < 25; k++) {
            const int32_t i = 12 + 25 * j + k;
            const float f = static_cast<float>(k) / 25.0f;
            clamp(i, env[i] * ((1.0f - f) * gam[j] + f * gam[j + 1]));
        }
    }
}

namespace {

// Lowest point reachable from `start` walking by `step` down to `stop`
// (inclusive) while each point stays within 20 % of the drop so far above the
// running minimum; `peak` is the level the drop is measured from.
int32_t walk_minimum(const float* r, int32_t start, int32_t step, int32_t stop, float peak) {
    int32_t at = start;
    float mn = r[start];
    for (int32_t q = start + step; step > 0 ? q <= stop : q >= stop; q += step) {
        // Small ripples are walked over: with a peak of 1.0 and a running minimum of 0.5, the walk
        // ends at the first point above 0.6.
        if (r[q] > mn + 0.2f * (peak - mn)) break;
        if (r[q] < mn) {
            mn = r[q];
            at = q;
        }
    }
    return at;
}

}  // namespace

namespace {

// The low band's peak measure: how far the peak of the bins up to 160 Hz
// stands above their mean, below the state's reference (0 .. 0.125).
float low_peak_measure(const float* spectrum, int32_t n, float fs, float low_peak_reference) {
    float rho = 0.0f;
    const int32_t blow = static_cast<int32_t>(static_cast<float>(n) * 160.0f / fs);
    if (low_peak_reference > 0.0f && blow + 1 > 4 && blow + 1 <= n / 2) {
        float sum = 0.1f, mx = 0.1f;
        for (int32_t k = 0; k <= blow; k++) {
            const float mk = mag(spectrum, k);
            sum += mk;
            mx = std::max(mx, mk);
        }
        const float mean = (sum + mag(spectrum, blow + 1)) / static_cast<float>(blow + 2);
        // The quotient is the peak's share of the band: seven equal bins give about 1/7, or 0.143,
        // and a reference of 0.2 then yields 0.057. One dominant bin pushes the share up and the
        // result to 0.
        rho = std::min(std::max(low_peak_reference - mx / (mean * static_cast<float>(blow + 1)), 0.0f), 0.125f);
    }
    return rho;
}

// The 20th percentile of the ratios of groups 0 .. G - 2, from a 1,025-bin
// histogram (left cleared for the next block); returns its bin.
int32_t ratio_percentile_bin(int32_t* hist, const float* ratio, int32_t G) {
    for (int32_t g = 0; g <= G - 2; g++) {
        const float x = ratio[g] * 1024.0f + 0.5f;
        const int32_t b = x < 1024.0f ? std::max(static_cast<int32_t>(x), 0) : 1024;
        // Ratios that round to 1 are not counted. If too few others remain to pass the threshold,
        // the returned bin stays 0, which gives a negative floor in SpectralSmoothStep and so no
        // floor at all.
        if (b < 1024) hist[b]++;
    }
    int32_t k20 = 0;
    {
        const int32_t need = (G - 1) / 5;
        int32_t cum = 0;
        bool found = false;
        for (int32_t b = 0; b < 1024; b++) {
            cum += hist[b];
            // Clearing shares the scan, which is why the loop runs to the end after the percentile
            // is found.
            hist[b] = 0;
            if (!found && cum > need) {
                k20 = b;
                found = true;
            }
        }
    }
    return k20;
}

// The shape curve: 1, lowered under each dip of the ratio curve to the line
// between the minima either side of it, and past the first and the trailing
// dip by their slope.
void shape_under_dips(const float* ratio, float* sigma, int32_t G) {
    for (int32_t g = 0; g < G; g++) sigma[g] = 1.0f;
    if (G > 5) {
        int32_t trailing = -1;
        for (int32_t k = 3; k <= G - 4; k++) {
            // k is a local peak of the ratio curve, or a still rising end at G - 4. The minima
            // either side of it anchor the line.
            if (!(ratio[k - 1] <= ratio[k] && (ratio[k + 1] < ratio[k] || k == G - 4))) continue;
            const bool has_right = k + 2 <= G - 2;
            const bool has_left = k - 2 >= 1;
            if (!has_right || !has_left) continue;
            const int32_t R = walk_minimum(ratio, k + 2, 1, G - 2, ratio[k]);
            const int32_t Lp = walk_minimum(ratio, k - 2, -1, 1, ratio[k]);
            if (Lp + 1 < R) {
                const float vl = ratio[Lp], vr = ratio[R];
                for (int32_t q = Lp + 1; q < R; q++) {
                    // With minima of 0.5 at group 10 and 0.7 at group 14, group 12 is capped at
                    // 0.6. Overlapping spans keep the lowest value.
                    sigma[q] = std::min(sigma[q], vl + static_cast<float>(q - Lp) * (vr - vl) / static_cast<float>(R - Lp));
                }
            }
            if (k == G - 4 && R - Lp < 20) trailing = Lp;
        }
        if (ratio[3] <= ratio[2] || G == 6) {
            int32_t D = 2;
            float mn = ratio[2];
            for (int32_t q = 4; q <= G - 2; q++) {
                if (ratio[q] > mn + 0.2f * (ratio[2] - mn)) break;
                if (ratio[q] < mn) {
                    mn = ratio[q];
                    D = q;
                }
            }
            if (D <= 18 && D > 0 && D + 2 <= G - 2 && sigma[D + 1] < 1.0f && sigma[D + 2] < 1.0f) {
                // The slope of the line just right of D is carried on to group 0, rising away from
                // the dip: with 0.6 at D + 1 and 0.65 at D + 2, group D - 1 is capped at 0.65 and
                // D - 2 at 0.7. The trailing dip mirrors this up to G - 2.
                const float delta = std::fabs(sigma[D + 1] - sigma[D + 2]);
                for (int32_t q = D - 1; q >= 0; q--) {
                    sigma[q] = std::min(sigma[q], std::min(sigma[D + 1] + static_cast<float>(D - q) * delta, 1.0f));
                }
            }
        }
        // A trailing dip at group 1 has no second group before it: skipped.
        const int32_t T = trailing;
        if (T >= 2 && sigma[T - 1] < 1.0f && sigma[T - 2] < 1.0f && T + 1 < G - 1) {
            const float delta = std::fabs(sigma[T - 1] - sigma[T - 2]);
            for (int32_t q = T + 1; q <= G - 2; q++) {
                sigma[q] = std::min(sigma[q], std::min(sigma[T - 1] + static_cast<float>(q - T) * delta, 1.0f));
            }
        }
    }
}

// The clip level of group g: the largest multiple of 128 whose clipped energy
// over the group's 50 samples stays within the target energy.
float group_clip_level(const float* B, const float* inv, int32_t g, int32_t n, float target) {
    int32_t counts[513] = {};
    for (int32_t i = 25 * g; i < 25 * g + 50 && i < n; i++) {
        // Adding 0.75 before truncating rounds mostly upwards: 150 falls in bin 1, counted as 128,
        // and 170 in bin 2, counted as 256. Bin 512 takes everything larger.
        const float x = std::fabs(B[i] * inv[i]) / 128.0f + 0.75f;
        const int32_t b = x < 512.0f ? static_cast<int32_t>(x) : 512;
        counts[b]++;
    }
    const double t2 = static_cast<double>(target) * target;
    double below = 0.0;  // energy of the bins under the level
    int32_t above = 0;   // samples at or over the level
    for (int32_t b = 0; b <= 512; b++) above += counts[b];
    float level = 0.0f;
    for (int32_t k = 1; k <= 512; k++) {
        // Bins below k keep their level; the rest are cut to 128 k.
        above -= counts[k - 1];
        const double lb = 128.0 * (k - 1);
        below += counts[k - 1] * lb * lb;
        const double lk = 128.0 * k;
        const double energy = below + above * lk * lk;
        // The energy cannot fall as k grows, so the first miss ends the search. With ten samples
        // in bin 4, the rest in bin 0 and a target of 405, level 128 costs 163840 against 164025
        // and fits, while 256 does not. If even 128 is too much, the result is 0.
        if (energy <= t2) {
            level = static_cast<float>(lk);
        } else {
            break;
        }
    }
    return level;
}

}  // namespace

void SpectralSmoothStep(const SpectralView& v, SmoothCurveState& s, float* spectrum, const float* A,
                        const float* B, float* clamp_block, const float* transform_block) {
    const int32_t n = v.fft_size;
    const int32_t G = std::min(n / 25, kSmoothGroups);
    // Blocks under 50 samples return before the transform, leaving spectrum and clamp_block
    // untouched.
    if (G < 2) return;
    const float fs = v.sample_rate;
    ForwardWorking(v, transform_block, spectrum);

    const float rho = low_peak_measure(spectrum, n, fs, s.low_peak_reference);

    float* ref = s.group_level_ref;
    float* lev = s.group_level;
    float* ratio = s.group_ratio;
    float* sigma = s.group_shape;
    const float* env = s.smooth_envelope;
    float lmax = 0.0f;
    for (int32_t g = 0; g <= G - 2; g++) {
        float wa = 0.0f, wb = 0.0f, ua = 0.0f;
        for (int32_t i = 25 * g; i < 25 * g + 25; i++) {
            const float e2 = env[i] * env[i];
            const float w = e2 > 0.0f ? 1.0f / e2 : 0.0f;
            wa += w * A[i] * A[i];
            wb += w * B[i] * B[i];
            ua += A[i] * A[i];
        }
        // The added 0.001 keeps the level above zero, as ref[g] is a divisor further down. Samples
        // with a zero envelope have weight 0 and do not contribute.
        ref[g] = std::sqrt(wa + 0.001f);
        lev[g] = std::sqrt(wb + 0.001f);
        lmax = std::max(lmax, std::sqrt(ua + 0.001f));
    }

    // Ratio curve.
    for (int32_t g = 0; g < G; g++) ratio[g] = 1.0f;
    // Start values for when no group passes the loudness test: amin = 2 then pushes every ratio to
    // 1, and lmin = 1e14 lifts the targets far above ordinary levels, so those groups stay
    // unclipped.
    float amin = 2.0f, lmin = 1e14f;
    if (G > 5) {
        const float h = 0.5f * lmax;
        for (int32_t g = 2; g <= G - 4; g++) {
            float rm = 0.0f, lm = 0.0f;
            for (int32_t q = g - 1; q <= g + 1; q++) {
                rm = std::max(rm, lev[q] / ref[q]);
                lm = std::max(lm, lev[q]);
            }
            ratio[g] = rm;
            if (ref[g] > h) {
                amin = std::min(amin, rm);
                lmin = std::min(lmin, lm);
            }
        }
    }

    // Floor: the 20th percentile of the ratios.
    const int32_t k20 = ratio_percentile_bin(s.level_histogram, ratio, G);
    // Positive only when the percentile lies above about two thirds: bin 853 gives a floor of
    // 0.50.
    const float phi = 3.0f * static_cast<float>(k20 + 1) / 1024.0f - 2.0f;
    for (int32_t i = 0; i <= G - 2; i++) {
        float u = 0.0f;
        const int32_t lo = std::max(i - 16, 1), hi = std::min(i + 16, G - 2);
        for (int32_t k = lo; k <= hi; k++) {
            u += std::fabs(ref[k] - ref[i]) * (1.0f - 0.05f * static_cast<float>(std::abs(k - i)));
        }
        const float rr = u / ref[i];
        // Groups that differ strongly from their surroundings get a higher minimum ratio. The two
        // formulas meet at rr = 3 with 1.05, and rr = 4 gives 1.0625.
        const float kappa = (lo <= hi && rr >= 2.9999924f) ? 1.0125f + 0.0125f * rr : 1.05f;
        ratio[i] = std::min(std::max(std::max(phi, ratio[i]), kappa * amin), 1.0f);
    }

    // Shape.
    shape_under_dips(ratio, sigma, G);
    const float boost = 1.0f + std::min(std::max(rho + s.shape_boost_base, 0.0f), 1.0f);
    for (int32_t q = 0; q < std::max(G - 1, 1); q++) sigma[q] = std::min(sigma[q] * boost, 1.0f);

    float theta = 0.0f;
    if (!s.keep_dip_shape && G > 5) {
        float e2 = 0.0f, ssum = 0.0f;
        int32_t scount = 0;
        for (int32_t g = 2; g <= G - 4; g++) {
            e2 += ref[g] * ref[g];
            if (sigma[g] < 1.0f) {
                ssum += sigma[g];
                scount++;
            }
        }
        // The RMS level of the G - 5 inner groups. Together with the averaged shape it gives
        // quieter groups the target of an average one: with theta = 1000 and mean = 0.8, a group
        // at 700 gets 800 and stays unclipped, while one at 2000 gets 1600 and is clipped.
        theta = std::sqrt(e2 / static_cast<float>(G - 5));
        const float mean = scount > 0 ? ssum / static_cast<float>(scount) : 1.0f;
        for (int32_t g = 2; g <= G - 4; g++) sigma[g] = mean;
    }

    // Clip level per group: the largest multiple of 128 whose clipped energy
    // over the group's 50 samples stays within the target energy.
    const float* inv = s.smooth_envelope_inverse;
    for (int32_t g = 0; g <= G - 2; g++) {
        const float target = std::max(std::max(theta, ref[g]) * sigma[g], lmin);
        // A target within 5 percent of the group's level, or above it, is not worth clipping for
        // and skips the search.
        if (target > 0.95f * ref[g]) {
            s.group_clip_level[g] = 65536.0f;
            continue;
        }
        s.group_clip_level[g] = group_clip_level(B, inv, g, n, target);
    }
    // Has to come last, since it reads the clip levels just written.
    ClampToGainCurve(v, s, clamp_block);
}

}  // namespace clip_spectral
