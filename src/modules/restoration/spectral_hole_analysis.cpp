// SpectralHole analyses: hole analysis, harmonic analysis, exciter curve,
// codec-cut detection and the frame analysis.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/restoration/sorted_level_stats.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"

namespace {

inline float bin_magnitude(const float* s, int32_t k) {
    return std::sqrt(s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]);
}

// A stored gain outside (-4e27, 4e27) or not a number restarts at 1.0; a valid
// one is raised to at least -3.9e27.
inline float sanitize_gain(float g) {
    // The test is negated because comparisons with NaN are false, so NaN takes the restart path
    // too.
    if (!(g > -4e27f && g < 4e27f)) return 1.0f;
    return std::max(g, -3.9e27f);
}

// Running gain row shared by the hole and the harmonic analysis: keeps the
// generated level at or below the local input level over a window of W bins,
// with a correction delayed by H bins. With weights != null, also the octave
// weight row of the harmonic analysis.
void running_gain_row(const float* in_mag, const float* ref_mag, const float* gen_mag, int32_t n,
                      int32_t W, int32_t H, float clamp, float* g, float* weights) {
    // `run` is the previous level estimate, kept between the window's input sum and its reference
    // sum. The window covers bins k - W .. k - 1 and leaves out k, whose gain is not set yet. The
    // sums start at 1 so that no later division meets zero.
    float run = 1.0f;
    for (int32_t k = 0; k < n; k++) {
        const int32_t a = std::max(k - W, 0);
        float sum_in = 1.0f, sum_ref = 1.0f, peak = 1.0f;
        for (int32_t j = a; j < k; j++) {
            const float r = ref_mag[j] * g[j];
            sum_in += in_mag[j];
            sum_ref += r;
            peak = std::max(peak, std::max(in_mag[j], r));
        }
        if (weights != nullptr) {
            // The window's reference sum is compared with the sum over the window one octave down.
            // For k below 2 that window is empty and the undivided sum is used, which gives the
            // full weight.
            const int32_t o0 = a / 2, o1 = k / 2;  // octave window o0 .. o1 - 1
            float e;
            if (o1 > o0) {
                float s = 1.0f;
                for (int32_t j = o0; j < o1; j++) s += ref_mag[j];
                e = 2.0f * sum_ref / s;
            } else {
                e = 2.0f * sum_ref;
            }
            const float m = std::min(e, 1.0f);
            // The weight runs from 1 to 2: m = 0.75 gives 1, m = 0.875 gives 1.5 and m = 1 gives
            // 2. The two branches meet at 0.75, so the row has no step there.
            weights[k] = m < 0.75f ? 1.0f : 4.0f * (m - 1.0f) + 2.0f;
        }
        // A bin may reach twice its own input or the window's peak, whichever is larger, but not
        // more than `clamp`. With input 10, peak 12 and generated 41 this gives (20 + 1) / (41 +
        // 1) = 0.5. The added 1 keeps silent bins finite.
        g[k] = std::min((std::min(std::max(2.0f * in_mag[k], peak), clamp) + 1.0f) / (gen_mag[k] + 1.0f), 1.0f);
        // With run = 1, sum_ref = 40 and sum_in = 10, run becomes 10 and the correction is 10 / 40
        // = 0.25. When the input sum is the larger one, the factor is capped at 1, so this step
        // can lower a gain but not raise it.
        run = std::max(std::min(run, sum_ref), sum_in);
        // With H = W / 2 the window ending before k is centred near bin k - H, so the correction
        // lands there. The corrected gain feeds the sums of later windows that still contain that
        // bin, so the loop must run upwards.
        if (k - H >= 0) g[k - H] *= std::min(run / sum_ref, 1.0f);
    }
    // The last H bins get no correction in the loop, so they take the last corrected gain. The
    // write includes g[n], so g must hold n + 1 floats.
    const int32_t from = std::max(n - H, 0);
    const float tail = n - H - 1 >= 0 ? g[n - H - 1] : g[0];
    for (int32_t k = from; k <= n; k++) g[k] = tail;
}

// Generated bins never exceed the input around half their frequency.
inline float octave_reference(const float* in_mag, int32_t k, int32_t n) {
    // Three bins around k / 2 are searched, clipped to the spectrum: k = 100 reads bins 49 .. 51.
    // The result is at least 1, so silence below still leaves a small reference.
    const int32_t lo = std::max(k / 2, 1) - 1;
    const int32_t hi = std::min(k / 2 + 1, n - 1);
    float ref = 1.0f;
    for (int32_t j = lo; j <= hi; j++) ref = std::max(ref, in_mag[j]);
    return ref;
}

// The level ratio of input to generated magnitude over windows of L bins,
// each bin weighted by how far it is above the level; bins with too little
// weight in their window take the last measured ratio, the gaps between
// measured ones are bridged linearly.
void fill_level_ratio(const float* in_mag, const float* gen_mag, int32_t n, int32_t L, float level, float* lr) {
    auto weight = [&](int32_t j) { return std::min(std::max(in_mag[j] - level, 0.0f), 1.0f); };
    float cnt = 0.0f, s_in = 0.0f, s_gen = 0.0f;
    // Sums for the window starting at bin 0. The loop below slides them by adding the entering bin
    // and subtracting the leaving one, so the cost does not grow with L.
    for (int32_t j = 0; j < std::min(L, n); j++) {
        const float u = weight(j);
        cnt += u;
        s_in += u * in_mag[j];
        s_gen += u * gen_mag[j];
    }
    lr[0] = 1.0f;
    float last = 1.0f;
    int32_t measured = -1;
    for (int32_t k = 1; k <= n - L; k++) {
        const int32_t add = k + L - 1, sub = k - 1;
        const float ua = weight(add), us = weight(sub);
        cnt += ua - us;
        s_in += ua * in_mag[add] - us * in_mag[sub];
        s_gen += ua * gen_mag[add] - us * gen_mag[sub];
        // For n = 512 and L = 32 a window needs a total weight above 16, half its bins, to count
        // as measured. Before the first measured window the ratio stays at 1.
        if (cnt <= static_cast<float>(n / 32)) {
            lr[k] = last;
            continue;
        }
        // The ratio is capped at 1, so it can only reduce the generated level. The lower limit of
        // 1 on both sums also covers small negative remainders from the running subtraction.
        lr[k] = std::min(std::max(s_in, 1.0f) / std::max(s_gen, 1.0f), 1.0f);
        // The held values in the gap are overwritten once its far end is known. With lr[10] = 0.4
        // and lr[14] = 0.8, bins 11 .. 13 become 0.5, 0.6 and 0.7. A gap that stays open at the
        // top keeps the held value.
        if (measured >= 0 && k - measured > 1) {
            const float a = lr[measured], b = lr[k];
            for (int32_t p = measured + 1; p < k; p++) {
                lr[p] = a + (b - a) * static_cast<float>(p - measured) / static_cast<float>(k - measured);
            }
        }
        measured = k;
        last = lr[k];
    }
    // No full window starts above n - L, so the rest, up to and including lr[n], repeats the last
    // entry.
    for (int32_t k = std::max(n - L + 1, 1); k <= n; k++) lr[k] = lr[std::max(n - L, 0)];
}

// The level ratio spread by a triangle of 33 taps (the largest weighted value).
void fill_spread_ratio(const float* lr, int32_t n, float* spread) {
    // The centre tap weighs 1 and the outermost 1/17, so the result is not below lr[k]. A single
    // dip to 0.2 between neighbours at 1 comes out as 16/17, which removes narrow dips and keeps
    // wide ones. `spread` must be a different array from `lr`, whose unchanged neighbours are
    // still read.
    for (int32_t k = 0; k <= n; k++) {
        float m = 0.0f;
        for (int32_t d = -std::min(k, 16); d <= std::min(n - k, 16); d++) {
            m = std::max(m, lr[k + d] * static_cast<float>(17 - std::abs(d)) / 17.0f);
        }
        spread[k] = m;
    }
}

// The fraction of each bin the input lacks, spread to the neighbouring bins
// forward then backward with a decay of one half per bin.
void fill_missing_fraction(const float* in_mag, const float* gen_mag, int32_t n, float b8, float* mf) {
    // Hole fraction.
    for (int32_t k = 0; k < n; k++) {
        const float gm = gen_mag[k];
        // With generated 9 and input 4 the share is (10 - 4) / 10 = 0.6. An input above the
        // generated level by 1 or more gives 0.
        float h = std::max(gm + 1.0f - in_mag[k], 0.0f) / (gm + 1.0f);
        const float q = b8 / in_mag[k];
        // The share fades out as the input approaches b8: it is untouched below half of b8 and 0
        // from b8 upwards. With b8 = 6 and input 4, q = 1.5 halves it. An input of 0 makes q
        // infinite, or NaN if b8 is 0 too; both fail the test and leave h as it is.
        if (q <= 2.0f) h *= std::max(q - 1.0f, 0.0f);
        mf[k] = h;
    }
    // Hole spreading, forward then backward, decay one half per bin.
    for (int32_t k = 0; k + 1 < n; k++) {
        const float prev = k > 0 ? 0.5f * mf[k - 1] : 0.0f;
        mf[k] = std::max(std::max(mf[k], mf[k + 1]), prev);
    }
    for (int32_t k = n - 1; k >= 1; k--) {
        float v = std::max(mf[k], mf[k - 1]);
        if (k < n - 1) v = std::max(v, 0.5f * mf[k + 1]);
        mf[k] = v;
    }
}

// The bin of an exciter break frequency f in a spectrum of `count` bins
// (at least 1).
inline float exciter_break_bin(int32_t count, float fs, float f) {
    // Bins 0 .. count span 0 to fs / 2, hence the factor 2: count = 512, fs = 48000 and f = 6000
    // give bin 128.
    return static_cast<float>(count) * f / fs >= 0.5f ? 2.0f * static_cast<float>(count) * f / fs : 1.0f;
}

// The crossfade of the exciter curve from m1 to m2 at t (0 .. 1, squared).
inline float crossfade(float m1, float m2, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    // Squaring t makes the start gentle: at t = 0.5 the result is still three quarters m1.
    return m1 * (1.0f - t * t) + m2 * t * t;
}

// The exciter filter's gain q per bin of spectrum X (bins 0 .. count): the
// threshold times the window-weighted mean magnitude around the bin over the
// bin's own (at most 1), its slope limited both ways. p: count + 1 floats.
void exciter_filter_gain(const float* X, int32_t count, const float* win, int32_t L, float threshold, float fs,
                         float* p, float* q) {
    for (int32_t k = 0; k <= count; k++) p[k] = bin_magnitude(X, k);
    for (int32_t j = 0; j <= count; j++) {
        double sw = 0.0, swp = 0.0;
        for (int32_t k = std::max(j - L, 0); k <= std::min(j + L, count); k++) {
            sw += win[k - j];
            swp += static_cast<double>(win[k - j]) * p[k];
        }
        const float mean = (sw > 0.0 ? static_cast<float>(swp / sw) : 0.0f) + 1.0f;
        q[j] = std::min(threshold * mean / (p[j] + 1.0f), 1.0f);
    }
    // The step is the bin width in Hz over 350, so a full rise from 0 to 1 takes about 350 Hz. At
    // fs = 48000 and count = 512 that is 46.875 / 350, roughly 0.134 per bin.
    const float a = (fs / 2.0f / static_cast<float>(count)) / 350.0f;
    float c = 1.0f;
    // Drops pass at once and rises are limited to `a` per bin. The second loop does the same from
    // the top down, so a dip gets a ramp on both sides.
    for (int32_t k = 0; k <= count; k++) {
        const float v = q[k];
        q[k] = std::min(v, c);
        c = std::min(v, c + a);
    }
    for (int32_t k = count; k >= 0; k--) {
        const float v = q[k];
        q[k] = std::min(v, c);
        c = std::min(v, c + a);
    }
}

}  // namespace

// Shapes the generated spectrum B in place against the input spectrum A for one frame. Both hold n
// + 1 interleaved complex bins. Each step that scales B also scales generated_magnitude, because
// the later steps measure what is left; a new gain step must do both. Out-of-range arguments
// return early with B and the output rows untouched. `level` is the knee level from DetectCut, 0
// when no cut was found.
void SpectralHole::AnalyzeBlock(const float* A, float* B, int32_t n, float* g, const float* weight_row,
                                float* floor_row, int32_t channel, float level, float output_gain,
                                int32_t* cut_bin) {
    if (n <= 0 || n > 512 || channel < 0 || channel > 1) return;
    const SpectralHoleSettings& s = params_.record;
    Rows& r = rows[channel];
    const float fs = SafeRate();
    const int32_t N = 2 * n;
    const int32_t W = HoleWindowBins(n, fs);
    const int32_t H = W / 2;
    const int32_t start = std::min(static_cast<int32_t>(static_cast<float>(N) * gen_start_hz / fs), n);
    const float vol = EffectVolume();
    const float b8 = level * s.threshold;
    const float clamp = b8 * std::sqrt(static_cast<float>(std::max(W, 1)));

    // 1. Magnitudes.
    for (int32_t k = 0; k < n; k++) {
        r.input_magnitude[k] = bin_magnitude(A, k);
        r.generated_magnitude[k] = bin_magnitude(B, k);
        // Below the start bin the reference is the input itself, so the sums in the gain row
        // differ there only through the gains already set. The generated level is judged from the
        // start bin upwards.
        r.reference_magnitude[k] = k < start ? r.input_magnitude[k] : r.generated_magnitude[k];
    }
    r.generated_magnitude[n] = bin_magnitude(B, n);
    // 2, 3. Gain row.
    running_gain_row(r.input_magnitude, r.reference_magnitude, r.generated_magnitude, n, W, H, clamp, g, nullptr);
    // 4. Gain.
    for (int32_t k = 0; k < n; k++) {
        const float f = (s.use_weight_row & 1 ? std::min(weight_row[k] * g[k], 1.0f) : std::min(g[k], 1.0f)) * vol;
        B[2 * k] *= f;
        B[2 * k + 1] *= f;
        r.generated_magnitude[k] *= f;
    }
    // 5. Level ratio over windows of L bins weighted by how far a bin is above the level.
    const int32_t L = std::max(n / 16, 1);
    fill_level_ratio(r.input_magnitude, r.generated_magnitude, n, L, level, r.level_ratio);
    // 6. Spread: triangle of 33 taps.
    fill_spread_ratio(r.level_ratio, n, r.spread_ratio);
    // 7. Apply, centred on the window.
    for (int32_t k = 0; k <= n; k++) {
        // Entry c of the ratio describes bins c .. c + L - 1, so it is read n / 32 bins lower to
        // centre it. For n = 512, bin 100 uses the window 84 .. 115.
        const int32_t c = std::clamp(k - n / 32, 0, std::max(n - L, 0));
        const float f = output_gain * r.spread_ratio[c];
        B[2 * k] *= f;
        B[2 * k + 1] *= f;
        r.generated_magnitude[k] *= f;
    }
    // 8, 9. Hole fraction, spread over the neighbouring bins.
    fill_missing_fraction(r.input_magnitude, r.generated_magnitude, n, b8, r.missing_fraction);
    float* mf = r.missing_fraction;
    // 10. Octave limit.
    for (int32_t k = 0; k < n; k++) {
        const float ref = octave_reference(r.input_magnitude, k, n);
        // The missing share is at most 1, so this can only attenuate, and a bin the input already
        // fills is faded out.
        const float f = std::min(ref / (r.generated_magnitude[k] + 1.0f), mf[k]);
        r.generated_magnitude[k] *= f;
        B[2 * k] *= f;
        B[2 * k + 1] *= f;
    }
    // 11. Floor row.
    for (int32_t k = 0; k < n; k++) {
        if (s.fixed_floor & 1) {
            floor_row[k] = 1.0f;
        } else {
            // An empty input bin gives 1, one at 0.75 of the level gives 0.5 and one at or above
            // the level gives 0. AnalyzeSpectrum applies the row in its second pass. A NaN input
            // survives std::max and is turned into 1 here.
            const float v = std::sqrt(std::max(1.0f - r.input_magnitude[k] / std::max(level, 1.0f), 0.0f));
            floor_row[k] = std::isnan(v) ? 1.0f : v;
        }
    }
    // 12. Top part.
    LimitTop(B, n, level, channel, cut_bin);
}

// Limits the upper end of B after the other steps, reading the magnitudes AnalyzeBlock left in the
// channel's rows. Type 0 limits each bin by the input at or above it; type 1 tracks the top input
// bin from frame to frame and clears what lies above; other types do nothing. `cut_bin` is written
// for type 1.
void SpectralHole::LimitTop(float* B, int32_t n, float level, int32_t channel, int32_t* cut_bin) {
    const SpectralHoleSettings& s = params_.record;
    const Rows& r = rows[channel];
    const float fs = SafeRate();
    const int32_t N = 2 * n;
    if (s.reconstruct_top_type == 0) {
        float run = 0.0f;
        // Going downwards makes `run` the largest input from bin k to the top. If that is 8 and
        // the generated bin is 32, the bin is scaled by 0.25.
        for (int32_t k = n - 1; k >= 0; k--) {
            run = std::max(run, r.input_magnitude[k]);
            const float f = std::min(run / std::max(r.generated_magnitude[k], 1.0f), 1.0f);
            B[2 * k] *= f;
            B[2 * k + 1] *= f;
        }
        return;
    }
    if (s.reconstruct_top_type != 1) return;
    int32_t top = 0;
    // With level 0 there is no knee, so top stays 0 and the tracked bin below is left where it
    // was.
    if (level > 0.0f) {
        for (int32_t k = n - 1; k >= 0; k--) {
            if (r.input_magnitude[k] > level) {
                top = k;
                break;
            }
        }
    }
    SpectralHoleTracking& tr = tracking[channel];
    float t = tr.top_bin;
    if (!(t >= 0.0f && t <= 1e6f)) t = 0.0f;  // a corrupt stored value restarts at 0
    if (top != 0) {
        const float tf = static_cast<float>(top);
        // The slow mode follows the top by 1 bin up or 0.5 bin down per frame. The other mode
        // jumps up at once and falls by 0.4: from 400 with a top of 390 it goes to 399.6.
        if (s.top_slow_up & 1) {
            if (t < tf) t += 1.0f;
            else if (t > tf) t -= 0.5f;
        } else {
            t = std::max(t - 0.4f, tf);
        }
    }
    tr.top_bin = t;
    // Bins are of an N = 2n transform; at n = 512 this is t * fs / 1024.
    const float top_hz = t * fs / static_cast<float>(N);
    // Only a frame that found a top reports one: a frame without a knee level
    // (no codec cut) must not report the tracked value as a cut-off.
    float& ct = channel_top_frequency[channel];
    // The smallest reported frequency is kept; a negative value means that none has been reported
    // yet.
    if (top != 0 && (ct < 0.0f || ct > top_hz)) ct = top_hz;
    int32_t c = static_cast<int32_t>(t);
    // This chooses the cut when the tracked bin and this frame's top differ. For 399 and 390 the
    // stronger setting cuts at 390, otherwise 399 is used. With top_flutter alone the tracked bin
    // is taken as it is, even if the top is higher.
    if (s.top_flutter_stronger & 1) c = std::min(c, top);
    else if (!(s.top_flutter & 1)) c = std::max(c, top);
    if (cut_bin != nullptr) *cut_bin = c;
    for (int32_t k = std::max(c, 0); k < n; k++) {
        B[2 * k] = 0.0f;
        B[2 * k + 1] = 0.0f;
    }
}

// Shapes B like AnalyzeBlock, but takes the window from the estimated spacing of the peaks in A
// below the start bin instead of a fixed width. It also fills the weight row w and needs n + 1
// floats in g. The knee level, the floor row and the top limit play no part here.
void SpectralHole::AnalyzeHarmonics(const float* A, float* B, int32_t n, float* g, float* w, int32_t channel) {
    if (n <= 0 || n > 512 || channel < 0 || channel > 1) return;
    const SpectralHoleSettings& st = params_.record;
    Rows& r = rows[channel];
    const float fs = SafeRate();
    const int32_t N = 2 * n;
    const int32_t s = std::clamp(static_cast<int32_t>(static_cast<float>(N) * gen_start_hz / fs), 0, n);
    const float vol = EffectVolume();

    // 1. Band power below the start bin.
    for (int32_t k = 0; k < s; k++) r.band_power[k] = A[2 * k] * A[2 * k] + A[2 * k + 1] * A[2 * k + 1];
    // 2. Envelope variation per window size; window maxima grow incrementally.
    float* pe = r.peak_envelope;
    float* wm = r.window_max;
    std::fill(pe, pe + n + 1, 0.0f);
    std::fill(wm, wm + n + 1, 0.0f);
    r.envelope_variation[0] = 0.0f;
    // For window size i, wm[j] is the largest power in bins j .. j + i - 1; each round adds one
    // bin instead of searching again. Once a window is as wide as the peak spacing, every position
    // contains a peak, the envelope flattens and its variation drops.
    for (int32_t i = 1; i <= 39; i++) {
        const int32_t jmax = std::min(s, n - i);
        for (int32_t j = 1; j <= jmax; j++) {
            const int32_t last = j + i - 1;
            if (j < s && last <= s - 1) wm[j] = std::max(wm[j], r.band_power[last]);
            const float M = j < s ? wm[j] : 0.0f;
            pe[j] = std::log(std::max(std::sqrt(M), 1.0f));
        }
        double tv = 0.0;
        for (int32_t j = i + 1; j <= s - 1; j++) tv += std::fabs(pe[j] - pe[j - 1]);
        r.envelope_variation[i] = static_cast<float>(std::sqrt(static_cast<double>(i)) * tv);
    }
    // 3. Spacing estimate.
    double su = 0.0, sju = 0.0;
    for (int32_t j = 1; j <= 38; j++) {
        // A fall in variation from size j to j + 1 votes for spacing j + 1, weighted by the
        // squared excess of the ratio. A ratio of 3 at size 8 and one of 2 at size 20 give (8 * 4
        // + 20 * 1) / 5 = 10.4. Rises do not vote.
        const float ratio = std::max(r.envelope_variation[j], 1e-6f) / std::max(r.envelope_variation[j + 1], 1e-6f);
        const double u = ratio >= 1.0f ? (ratio - 1.0) * (ratio - 1.0) : 0.0;
        su += u;
        sju += (j + 1) * u;
    }
    // Without any fall both sums are 0 and the estimate is 0, which makes d_est 1.
    const double d_hat = sju / std::max(su, 1e-4);
    // 4. Window.
    const int32_t d_max = static_cast<int32_t>(static_cast<float>(N) * std::min(fs, st.peak_distance_maximum) / fs + 0.5f);
    const int32_t d_est = static_cast<int32_t>(d_hat * std::max(st.peak_distance_multiplier, 0.0f) + 0.5) + 1;
    const int32_t d = std::min(d_max, d_est);
    const int32_t W = std::max(d, 0);
    const int32_t H = W / 2;
    const float clamp = 1e12f * std::sqrt(static_cast<float>(std::max(d, 1)));
    // Both channels may write this display value at the same time.
    std::atomic_ref<int32_t>(last_harmonic_window).store(W, std::memory_order_relaxed);
    // 5. Magnitudes.
    for (int32_t k = 0; k < n; k++) {
        r.input_magnitude[k] = bin_magnitude(A, k);
        r.generated_magnitude[k] = bin_magnitude(B, k);
        r.reference_magnitude[k] = k < s ? r.input_magnitude[k] : r.generated_magnitude[k];
    }
    // 6, 7. Gain and weight rows.
    running_gain_row(r.input_magnitude, r.reference_magnitude, r.generated_magnitude, n, W, H, clamp, g, w);
    // 8. Gain.
    for (int32_t k = 0; k < n; k++) {
        // A weight up to 2 can give back what the gain row took, for example 0.5 * 2 = 1, but the
        // cap keeps it from amplifying.
        const float f = vol * std::min(w[k] * g[k], 1.0f);
        B[2 * k] *= f;
        B[2 * k + 1] *= f;
        r.generated_magnitude[k] *= f;
    }
    // 9. Octave limit with the missing share.
    for (int32_t k = 0; k < n; k++) {
        const float ref = octave_reference(r.input_magnitude, k, n);
        const float gm1 = r.generated_magnitude[k] + 1.0f;
        const float miss = std::max(gm1 - r.input_magnitude[k], 0.0f) / gm1;
        const float f = std::min(ref / gm1, miss);
        B[2 * k] *= f;
        B[2 * k + 1] *= f;
    }
}

// Scales the spectrum X in place by the curve of `set`, plus, with the filter on, a share that
// depends on how far each bin stands out. The filter gain is measured before X is scaled. An
// invalid set or count leaves X unchanged.
void SpectralHole::ApplyExciterCurve(float* X, int32_t set, int32_t log2n, int32_t count, float* scratch) {
    if (set < 0 || set > 1 || count <= 0 || count > kExciterBins - 1) return;
    const SpectralHoleSettings& st = params_.record;
    const float fs = SafeRate();
    // 1. Filter window.
    const int32_t L = UpdateExciterWindow(log2n);
    // 2. Filter gain.
    float* q = scratch + count + 1 + 16;
    // A half width above kExciterMaxHalf is not built by UpdateExciterWindow, so the filter must
    // be skipped then.
    const bool filter = (st.exciter_filter_on & 1) != 0 && L <= kExciterMaxHalf;
    if (filter) {
        exciter_filter_gain(X, count, exciter_window_store + kExciterMaxHalf, L, st.exciter_filter_threshold, fs,
                            scratch, q);
    }
    // 3. Curve, rebuilt when its settings, the transform size or the rate change.
    const float* curve = UpdateExciterCurve(set, log2n, count);
    // 4. Apply.
    if (filter) {
        const float y0 = exciter_break_bin(count, fs, st.exciter_filtered_start_freq);
        const float y1 = std::max(exciter_break_bin(count, fs, st.exciter_filtered_end_freq), y0 + 1.0f);
        for (int32_t i = 0; i <= count; i++) {
            const float u = std::clamp((static_cast<float>(i) - y0) / (y1 - y0), 0.0f, 1.0f);
            // q enters squared: a bin with q = 0.5 receives a quarter of the filtered multiplier
            // on top of its curve value.
            const float gain =
                curve[2 * i] + q[i] * q[i] * crossfade(st.exciter_filtered_mul_start, st.exciter_filtered_mul_end, u);
            X[2 * i] *= gain;
            X[2 * i + 1] *= gain;
        }
    } else {
        // Bins 0 .. count of this transform (the Nyquist imaginary slot excluded).
        for (int32_t i = 0; i <= 2 * count; i++) X[i] *= curve[i];
    }
}

int32_t SpectralHole::UpdateExciterWindow(int32_t log2n) {
    // The half width doubles with the transform size up to 2^14: log2n = 10 gives 16 + 4 = 20 and
    // log2n = 14 gives 256 + 4 = 260.
    const int32_t hw = 256 >> std::max(14 - log2n, 0);
    const int32_t L = hw + 4;
    float* win = exciter_window_store + kExciterMaxHalf;  // index -L .. L
    // L is a sufficient key: sizes that share an L also fall on the same side of the log2n > 9
    // test below.
    if (L != exciter_window_half && L <= kExciterMaxHalf) {
        const float step = static_cast<float>(M_PI) / static_cast<float>(hw + 5);
        for (int32_t l = -L; l <= L; l++) {
            win[l] = static_cast<float>(std::sqrt((std::cos(static_cast<double>(static_cast<float>(l) * step)) + 1.0) / 2.0));
        }
        // The centre is 0 and its neighbours are reduced, so a bin is compared with its
        // surroundings and not with itself or its own leakage.
        win[0] = 0.0f;
        if (log2n > 9) {
            win[-1] *= 0.25f;
            win[1] *= 0.25f;
            win[-2] *= 0.5f;
            win[2] *= 0.5f;
        } else {
            win[-1] *= 0.5f;
            win[1] *= 0.5f;
        }
        exciter_window_half = L;
    }
    return L;
}

// Returns the cached curve of `set`, rebuilt when a setting, log2n or the rate differs from the
// stored key. `count` is not compared, so a given log2n must come with the same count each time.
const float* SpectralHole::UpdateExciterCurve(int32_t set, int32_t log2n, int32_t count) {
    const SpectralHoleSettings& st = params_.record;
    const float fs = SafeRate();
    const float key[8] = {st.exciter_mul_start[set], st.exciter_mul_mid1[set], st.exciter_mul_mid2[set],
                          st.exciter_mul_end[set],   st.exciter_start_freq[set], st.exciter_mid1_freq[set],
                          st.exciter_mid2_freq[set], st.exciter_end_freq[set]};
    bool rebuild = exciter_key_log2[set] != log2n || exciter_key_rate[set] != fs;
    for (int i = 0; i < 8; i++) rebuild = rebuild || key[i] != exciter_key[set][i];
    float* curve = exciter_curve[set];
    if (rebuild) {
        const float x0 = exciter_break_bin(count, fs, key[4]);
        // Each break is pushed at least one bin past the one before, so the order holds for
        // unordered settings and no segment has zero width to divide by.
        const float x1 = std::max(exciter_break_bin(count, fs, key[5]), x0 + 1.0f);
        const float x2 = std::max(exciter_break_bin(count, fs, key[6]), x1 + 1.0f);
        const float x3 = std::max(exciter_break_bin(count, fs, key[7]), x2 + 1.0f);
        for (int32_t e = 0; e <= count; e++) {
            const float fe = static_cast<float>(e);
            float v;
            if (fe < x0) v = key[0];
            else if (fe < x1) v = crossfade(key[0], key[1], (fe - x0) / (x1 - x0));
            else if (fe < x2) v = crossfade(key[1], key[2], (fe - x1) / (x2 - x1));
            else if (fe < x3) v = crossfade(key[2], key[3], (fe - x2) / (x3 - x2));
            else v = key[3];
            // The value is stored for both the real and the imaginary slot, so the curve can
            // multiply the interleaved spectrum float by float.
            curve[2 * e] = v;
            curve[2 * e + 1] = v;
        }
        for (int i = 0; i < 8; i++) exciter_key[set][i] = key[i];
        exciter_key_log2[set] = log2n;
        exciter_key_rate[set] = fs;
        exciter_break[set][0] = x0;
        exciter_break[set][1] = x1;
        exciter_break[set][2] = x2;
        exciter_break[set][3] = x3;
    }
    return curve;
}

// The number of bins in 1000 Hz, rounded: n = 512 at 48000 Hz gives 21.
int32_t SpectralHole::HoleWindowBins(int32_t n, float fs) {
    return static_cast<int32_t>(static_cast<float>(2 * n) * 1000.0f / std::max(fs, 1.0f) + 0.5f);
}

// Finds the steepest drop, over 16 ranks, in 513 levels sorted from high to low. The upper limit
// 491 keeps K + 20 inside the array. The first of equal ratios wins, and an all-zero spectrum
// returns 0.
int32_t SpectralHole::FindKnee(const float* sorted) {
    int32_t knee = 0;
    float best = 0.0f;
    for (int32_t K = 28; K <= 491; K++) {
        const float ratio = sorted[K + 4] / std::max(sorted[K + 20], 1e-4f);
        if (ratio > best) {
            best = ratio;
            knee = K;
        }
    }
    return knee;
}

// Looks for a codec cut as a sharp knee in the sorted magnitudes and returns the knee's level, or
// 0 if there is none. It also updates the channel's smoothed statistics and sets analysis_gain,
// which AnalyzeBlock then takes as its output gain. It must run once per frame, since each call
// advances the smoothing.
float SpectralHole::DetectCut(int32_t channel, const float* A) {
    const SpectralHoleSettings& st = params_.record;
    Rows& r = rows[channel];
    SpectralHoleTracking& tr = tracking[channel];
    float* sl = r.sorted_levels;
    for (int32_t j = 0; j <= 512; j++) {
        const float m = bin_magnitude(A, j);
        // NaN is replaced before the sort, because it would break the ordering std::sort relies
        // on.
        sl[j] = std::isnan(m) ? 0.0f : m;
    }
    std::sort(sl, sl + 513, std::greater<float>());
    const int32_t K = FindKnee(sl);
    const float q = K > 488 ? sl[32] : sl[std::min(K + 32, 512)];
    const float bg = st.background_noise;
    float quiet_term = 0.0f;
    if (bg > 0.0f) {
        // The level past the knee, relative to the peak, gives 1 up to half of `bg`, 0.5 at three
        // quarters and 0 from `bg` upwards.
        quiet_term = std::clamp((bg - q / std::max(sl[0], 1.0f)) * 2.0f / bg, 0.0f, 1.0f);
    }
    tr.below_knee_quiet = 0.99f * tr.below_knee_quiet + 0.01f * quiet_term;
    int32_t b = K > 488 ? 0 : K;
    // Y rises linearly from 0 at 0.25 to 1 at 0.75.
    const float Y = tr.below_knee_quiet > 0.75f ? 1.0f : std::max(2.0f * tr.below_knee_quiet - 0.5f, 0.0f);
    float lambda, pair0, pair1, position_term, jitter_term;
    if (b > 169) {
        lambda = sl[b];
        pair0 = sl[b];
        pair1 = sl[b + 16];
        position_term = static_cast<float>(b) * 0.001f;
        jitter_term = tr.previous_knee == 510 ? 0.0f : static_cast<float>(std::abs(b - tr.previous_knee)) * 0.001f;
    } else {
        // 510 marks a frame without a usable knee. The jitter term above skips a previous value of
        // 510, so finding a knee again does not count as a jump.
        b = 510;
        lambda = 0.0f;
        pair0 = pair1 = sl[510];
        position_term = 0.51f;
        jitter_term = 0.0f;
    }
    tr.knee_jitter = 0.999f * tr.knee_jitter + jitter_term;
    tr.knee_position = 0.999f * tr.knee_position + position_term;
    tr.previous_knee = b;
    tr.last_knee = K > 488 ? 0 : K;
    tr.knee_sharpness = 0.99f * tr.knee_sharpness +
                        0.01f * std::min(std::max(pair0, 1e-4f) / std::max(pair1, 1e-4f), 50.0f);
    // Mean knee movement relative to its mean position: a movement of 1.5 ranks at position 383
    // gives 768 / 384 = 2, and so R = 0.5.
    const float rel = tr.knee_jitter * 512.0f / (tr.knee_position + 1.0f);
    if (st.detect_mp3 & 1) {
        const float R = rel >= 1.5f ? std::min(rel - 1.5f, 1.0f) : 0.0f;
        const float Z = tr.knee_sharpness <= 3.6f ? std::max((tr.knee_sharpness - 1.8f) * 0.5555556f, 0.0f) : 1.0f;
        // The three factors each lie in 0 .. 1, so one of them at 0 mutes the generated signal. Z
        // reaches 0 at a sharpness of 1.8 and 1 at about 3.6.
        analysis_gain[channel] = R * Y * Z;
    } else {
        analysis_gain[channel] = 1.0f;
    }
    return lambda;
}

// Runs windowed frames with a hop of 256 samples through the analysis and overlap-adds the result
// into `output`. Pass 0 shapes the generated signal and stores a floor row and cut bin per frame;
// pass 1 applies them, so it must follow pass 0 on the same block and channel. Returns the number
// of frames entered in the history, or 0 without touching `output` if the size, channel or FFT
// setup is unusable.
int32_t SpectralHole::AnalyzeSpectrum(float* work, const float* input, const float* generated, float* output,
                                      const float* w2, float* fft_work, float* gain_row, float* weight_row,
                                      int32_t channel, int32_t pass) {
    const int32_t n = fft_.size;
    if (n < kFrame || n > kMaxBlock || channel < 0 || channel > 1) return 0;
    const RealFftSetup* setup = fft_setups[10];
    if (setup == nullptr) return 0;
    const SpectralHoleSettings& st = params_.record;
    Rows& r = rows[channel];
    float* A = work;
    // The extra 4 floats leave room for A's Nyquist bin, which is moved behind the frame after the
    // transform.
    float* B = work + kFrame + 4;
    const float* F = fade_table;
    const float* G = overlap_gain;
    const int32_t frames = AnalysisFrameCount(n);
    int32_t written = 0;
    for (int32_t k = 0; k < frames; k++) {
        const int32_t o = 256 * k;
        for (int32_t i = 0; i < kFrame; i++) {
            const float w = w2[o + i] * F[i];
            A[i] = input[o + i] * w;
            B[i] = generated[o + i] * w;
        }
        RealFftSetup::Forward(setup, A, A, fft_work);
        RealFftSetup::Forward(setup, B, B, fft_work);
        move_nyquist_up(A, kFrame);
        move_nyquist_up(B, kFrame);
        const bool in_history = live && history != nullptr && FrameInHistory(n, fft_.overlap, o);
        // `written` advances in both passes for frames in the history, so with an unchanged
        // history_slot the second pass meets the entry the first one used.
        const int32_t entry = (history_slot + written) % SpectrumHistory::kEntries;
        const float norm = k < kMaxFrameTables ? frame_norm[k] : 1.0f;
        // Frames beyond kFrameCount share the last floor row and cut bin.
        const int32_t kk = std::min(k, kFrameCount - 1);
        if (pass == 0) {
            float lambda = 0.0f;
            // DetectCut must come before AnalyzeBlock, which needs both its level and the gain it
            // stores.
            if (st.filler_mode) lambda = DetectCut(channel, A);
            if (in_history) {
                float* row = history->Row(0, channel, entry);
                history->peaks[channel][entry] =
                    spectrum_sorted_level(history, A, row, 512, st.show_histograms, norm);
                if (st.show_histograms & 1) {
                    const int32_t b = st.filler_mode ? tracking[channel].last_knee : 0;
                    row[b] = 10000.0f;
                    row[b + 1] = 10000.0f;
                }
            }
            analysis_gain[channel] = sanitize_gain(analysis_gain[channel]);
            if (st.filler_mode) {
                AnalyzeBlock(A, B, 512, gain_row, weight_row, r.floor_rows[kk], channel, lambda,
                             analysis_gain[channel], &r.cut_bins[kk]);
            } else {
                AnalyzeHarmonics(A, B, 512, gain_row, weight_row, channel);
            }
        } else {
            if (st.filler_mode) {
                const int32_t cut = r.cut_bins[kk];
                double S = 0.0;
                // The sum acts as a count of empty bins below the cut, with partly filled bins
                // counted in part.
                for (int32_t j = 0; j < cut && j < 512; j++) S += r.floor_rows[kk][j];
                const double X = std::max(st.maximum_gap_size * 512.0, 1.0);
                const double ratio = (S - X) * 2.0 / X;
                // A frame with too much missing is faded out. With X = 128, up to 128 empty bins
                // keep Y at 1, 160 give 0.5 and 192 or more give 0.
                const float Y = ratio >= 0.0 ? static_cast<float>(std::max(1.0 - ratio, 0.0)) : 1.0f;
                for (int32_t j = 0; j < 512; j++) {
                    const float f = r.floor_rows[kk][j] * Y;
                    B[2 * j] *= f;
                    B[2 * j + 1] *= f;
                }
            }
            if (in_history) {
                float* row = history->Row(1, channel, entry);
                const float peak = spectrum_sorted_level_b(A, B, row, 512, st.show_histograms, norm);
                history->peaks[channel][entry] = std::max(history->peaks[channel][entry], peak);
            }
        }
        if (in_history) written++;
        // Synthesis and overlap-add.
        B[1] = B[kFrame];
        B[kFrame] = 0.0f;
        RealFftSetup::Inverse(setup, B, B, fft_work);
        const float scale = 1.0f / static_cast<float>(kFrame);
        // The first frame assigns its whole length; later ones add where they overlap earlier
        // frames and assign the new samples. Frame 2 adds to 512 .. 1279 and assigns from 1280 on,
        // so `output` need not be cleared beforehand.
        if (k == 0) {
            for (int32_t i = 0; i < kFrame; i++) output[i] = B[i] * scale * F[i] * G[i];
        } else {
            for (int32_t i = 0; i < 768; i++) output[o + i] += B[i] * scale * F[i] * G[o + i];
            for (int32_t i = 768; i < kFrame; i++) output[o + i] = B[i] * scale * F[i] * G[o + i];
        }
    }
    // Set by one channel in the last pass, so the step is stored once per block and not once per
    // call.
    if (channel == 0 && pass == 1) history_step = written;
    return written;
}
