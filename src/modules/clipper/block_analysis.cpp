// Block analysis of the final clipper: spectrum, cached tables, block measures.
#include "modules/clipper/block_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/windows.h"
#include "modules/clipper/clip_objects.h"
#include "runtime/simd4.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace clip_analysis {

namespace {

inline float magnitude(const float* spectrum, int32_t k) {
    const float re = spectrum[2 * k];
    const float im = spectrum[2 * k + 1];
    return std::sqrt(re * re + im * im);
}

#if defined(__GNUC__) || defined(__clang__)
// std::max(a, b) and std::sqrt lane by lane.
inline Simd4Native::V max_lanes(Simd4Native::V a, Simd4Native::V b) { return (a < b) ? b : a; }
inline Simd4Native::V sqrt_lanes(Simd4Native::V a) {
#if defined(__SSE__)
    return (Simd4Native::V)_mm_sqrt_ps((__m128)a);
#else
    for (int j = 0; j < 4; j++) a[j] = std::sqrt(a[j]);
    return a;
#endif
}
#endif

void sqrt_in_place(float* table, int32_t count) {
    for (int32_t i = 0; i < count; i++) table[i] = std::sqrt(table[i]);
}

}  // namespace

// Counts outside 0 .. 7 give level 0. AnalyseBlock looks up counts 2 to 7 only, which map to
// levels 1, 2, 3, 3, 4 and 4.
int32_t PassLevelOf(int32_t pass_count) {
    static const int32_t kLevels[8] = {0, 0, 1, 2, 3, 3, 4, 4};
    return pass_count >= 0 && pass_count < 8 ? kLevels[pass_count] : 0;
}

// The fixed overlaps do not depend on the short size. An order other than 10, 11 or 12 falls
// through to half the short size even with the option on.
int32_t ShortOverlapOf(int32_t short_size, bool small_overlap_lq, int32_t fft_order) {
    if (small_overlap_lq) {
        if (fft_order == 10 || fft_order == 12) return 64;
        if (fft_order == 11) return 32;
    }
    return short_size / 2;
}

// Tells a dense upper band (1) from a few peaks over a low floor (0), using the bins from k5 up to
// n/2 - 1. It takes the largest magnitude p, then counts and sums the bins below p / 16. An empty
// or silent band counts as dense.
float UpperBandDensity(const float* spectrum, int32_t n, int32_t k5) {
    const int32_t half = n / 2;
    const int32_t count = half - k5;
    if (count <= 0) return 1.0f;
    // The largest power: std::max over powers that are never -0 keeps the
    // largest non-NaN value in any order, so four running maxima give the
    // scalar loop's bits.
    float p2 = 0.0f;
    int32_t k = k5;
#if defined(__GNUC__) || defined(__clang__)
    using S = Simd4Native;
    const bool vec = optimised_path();
    if (vec) {
        S::V top = S::set1(0.0f);
        for (; half - k >= 4; k += 4) {
            S::V re, im;
            S::uninterleave(S::loadu(spectrum + 2 * k), S::loadu(spectrum + 2 * k + 4), re, im);
            const S::V pw = re * re + im * im;
            top = max_lanes(top, pw);
        }
        for (int j = 0; j < 4; j++) p2 = std::max(p2, S::lane(top, j));
    }
#endif
    for (; k < half; k++) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        p2 = std::max(p2, re * re + im * im);
    }
    const float p = std::sqrt(p2);
    const float threshold = p * 0.0625f;
    // The magnitudes four at a time (the same square roots); the count and
    // the sum of those below the threshold in bin order.
    int32_t m = 0;
    float s = 0.0f;
    // The second pass starts again at k5, because the threshold is known only once the whole band
    // has been searched for its peak.
    k = k5;
    auto take = [&](float a) {
        if (a < threshold) {
            m++;
            s += a;
        }
    };
#if defined(__GNUC__) || defined(__clang__)
    if (vec) {
        // Without a branch per bin: a magnitude at or above the threshold
        // (or NaN) adds +0 to the sum, which leaves it as it is (the sum
        // starts at +0 and only grows), and nothing to the count.
        const S::V threshold_v = S::set1(threshold);
        const S::V zero = S::set1(0.0f);
        for (; half - k >= 4; k += 4) {
            S::V re, im;
            S::uninterleave(S::loadu(spectrum + 2 * k), S::loadu(spectrum + 2 * k + 4), re, im);
            const S::V a = sqrt_lanes(re * re + im * im);
            const auto below = a < threshold_v;
            const S::V kept = below ? a : zero;
            for (int j = 0; j < 4; j++) {
                // The lanes are added one after another in bin order. Summing whole vectors would
                // round differently from the scalar loop.
                s += S::lane(kept, j);
                // A true lane of the comparison is -1, so subtracting it adds one to the count.
                m -= below[j];
            }
        }
    }
#endif
    for (; k < half; k++) take(magnitude(spectrum, k));
    // With no bin below the threshold the band is flat, and the test also keeps m = 0 out of the
    // division below.
    if (!(p2 > 0.0f) || m == 0) return 1.0f;
    const float d = static_cast<float>(count);
    // Spread is 0 when a sixteenth of the bins reach the threshold and 1 from an eighth up: 10 of
    // 100 bins give 0.6.
    const float spread = std::min(static_cast<float>(count - m) * 16.0f / d - 1.0f, 1.0f);
    // Depth looks at the average of the bins below the threshold: an average of p / 64 gives 0,
    // and p / 32 or more gives 1. The larger of the two measures decides.
    const float depth = std::min(64.0f * s / (p * static_cast<float>(m)) - 1.0f, 1.0f);
    return std::max(std::max(spread, depth), 0.0f);
}

bool KeepsAnalysisSpectrum(const ChannelClipper& c) {
    // The range checks on the order come before the shift and the table look-up, which they
    // protect through short-circuit evaluation.
    const int32_t order = c.log2_size;
    return c.direct_short && !c.bass_clip_enabled && !c.density_off && order >= kFftSetupFirstLog2 &&
           order <= kClipMaxOrder && c.size == (1 << order) && fft_setups[order] != nullptr;
}

// For each bin, divides the magnitudes within c bins by those of the rest of the window of h bins
// on either side, so a narrow tone stands out. A flat spectrum of magnitude 100 with h = 5 and c =
// 1 gives 300 / 800 = 0.375. It needs c <= h. Bins without a full window get 0.
void TonalityRatio(const float* spectrum, int32_t n, int32_t h, int32_t c, float* tonality) {
    const int32_t half = n / 2;
    const int32_t end = half - h;  // first zeroed entry of the top
    if (end >= h) {
        std::fill(tonality, tonality + h, 0.0f);
        float inner = 0.0f;
        float outer = 0.0f;
        for (int32_t k = h - c; k <= h + c; k++) inner += magnitude(spectrum, k);
        for (int32_t k = 0; k <= 2 * h; k++) outer += magnitude(spectrum, k);
        for (int32_t j = h; j < end; j++) {
            // The lower bound of 1 avoids a division by zero and also covers a difference that
            // rounding in the running sums has pushed below zero.
            tonality[j] = inner / std::max(outer - inner, 1.0f);
            if (j + 1 < end) {
                // Both sums slide by one bin, adding the entering magnitude and removing the
                // leaving one, so the cost per bin does not grow with h.
                inner += magnitude(spectrum, j + 1 + c) - magnitude(spectrum, j - c);
                outer += magnitude(spectrum, j + 1 + h) - magnitude(spectrum, j - h);
            }
        }
    }
    std::fill(tonality + std::max(end, 0), tonality + half + 1, 0.0f);
    if (end < h) std::fill(tonality, tonality + half + 1, 0.0f);
}

// Condenses the block into the few numbers that the envelope builders share. The density scales
// the spreading between the minimum z and 1: z = 0.25 and a density of 0.5 give 0.625, which a
// multiplier d0 of 2 turns into a spread of 1.25 outside the legacy modes.
EnvelopeInputs MeasureBlock(const ChannelClipper& c, const float* spectrum) {
    const int32_t n = c.size;
    const int32_t half = n / 2;
    const float fs = c.rate;
    const bool legacy = c.legacy_mode != 0;
    const float d0 = c.sparkling_highs_multiplier;
    const float z = c.small_filter_minimum_spread;
    EnvelopeInputs in;
    float a_y = 1.0f;
    if (c.density_off) {
        in.spread = d0;
        in.smooth = legacy ? d0 : 1.0f;
    } else {
        const int32_t k5 =
            (static_cast<int32_t>(static_cast<float>(half) * 5000.0f / std::max(fs, 5000.0f)) + 7) & ~7;
        // The density is measured only if a setting uses it, and is otherwise taken as 1, which
        // leaves smoothing and spread at full strength.
        const bool wanted = c.disable_distortion_on_tones ||
                            (!legacy && airy_highs_short(c) + airy_highs_long(c) > 0.0f);
        const float a_x = wanted && k5 < half ? UpperBandDensity(spectrum, n, k5) : 1.0f;
        // Here the density counts only when the tone option is on. The airy-highs strengths alone
        // can cause it to be measured, but then it affects just the non-legacy smoothing and
        // spread.
        a_y = c.disable_distortion_on_tones ? a_x : 1.0f;
        if (legacy) {
            in.smooth = d0 * (z + (1.0f - z) * a_y);
            in.spread = in.smooth;
        } else {
            in.smooth = z + (1.0f - z) * a_x;
            in.spread = d0 * in.smooth;
        }
    }
    in.sparkle =
        c.sparkling_highs_on ? std::max(c.tone_purity_vs_punch / (c.big_filter_highs_distortion + 1.0f), a_y) : 0.0f;
    in.highs = c.disable_distortion_on_little_highs ? c.HighBandExcess(spectrum).first : 1.0f;
    in.bin_khz = fs * 0.001f / static_cast<float>(n);
    return in;
}

}  // namespace clip_analysis

using namespace clip_analysis;

// Runs its steps in dependency order: windows before curves, the spectrum before the tonal
// weighting and the measures, and the envelopes last. The spectrum buffer must hold n + 2 floats.
// For an unusable size the geometry outputs are still set, but the spectrum and envelopes are not
// written.
void ChannelClipper::AnalyseBlock(float* spectrum, const float* block, const float* level_block,
                                  int32_t* mid_overlap_out, int32_t* short_overlap_out, int32_t* pass_count_out,
                                  int32_t* pass_level_out, float* block_energy_out) {
    const int32_t n = size;
    const int32_t half = n / 2;
    const bool usable = log2_size >= kFftSetupFirstLog2 && log2_size <= kClipMaxOrder && n == (1 << log2_size);

    // 1. Copies and energy.
    band_gain_low = band_gain_mid = band_gain_high = sloppy_followup;
    // The small start value keeps the energy above zero for a silent block.
    float energy = 0.1f;
    if (usable) {
        // A non-finite sample is analysed (and kept in the copies) as 0, so
        // one bad sample cannot turn every bin and envelope into NaN.
        simd4_finite_or_zero(level_copy, level_block, n);
        simd4_finite_or_zero(block_copy, block, n);
        // The energy is only the gain measure's denominator.
        if (gain_measure_on)
            for (int32_t i = 0; i < n; i++) energy = std::fma(level_copy[i], level_copy[i], energy);
    }

    // 2. Geometry outputs.
    const int32_t s = reps_mask;
    const int32_t short_overlap = ShortOverlapOf(s, small_overlap_lq, log2_size);
    // A negative quality counts as 0 and gives two passes. Quality 3 gives five passes and level
    // 3.
    const int32_t pass_count = std::max(clip_quality, 0) + 2;
    int32_t pass_level = 0;
    // From quality 6 the count is 8 or more, beyond the level table, so the level stays 0 and the
    // flag carries the choice.
    if (clip_quality >= 6) {
        deep_passes = true;
    } else {
        deep_passes = false;
        pass_level = PassLevelOf(pass_count);
    }
    *mid_overlap_out = 512;
    *short_overlap_out = short_overlap;
    *pass_count_out = pass_count;
    *pass_level_out = pass_level;
    *block_energy_out = energy;
    last_mid_overlap = 512;
    last_short_overlap = short_overlap;
    last_pass_count = pass_count;
    last_pass_level = static_cast<float>(pass_level);
    last_energy = energy;
    if (!usable) return;

    // 3. Windows (square roots of the overlap windows).
    bool window_rebuilt = false;
    if (s != cache_short_size || short_overlap != cache_short_overlap || prelimiter_bands != cache_long_order) {
        cache_short_size = s;
        cache_short_overlap = short_overlap;
        cache_long_order = prelimiter_bands;
        // The short window is built only for sizes up to 256 whose two overlaps fit side by side.
        // Otherwise its old content stays.
        if (s >= 1 && s <= 256 && 2 * short_overlap <= s && short_overlap >= 0) {
            make_overlap_window(short_window, s, short_overlap);
            sqrt_in_place(short_window, s);
        }
        // The clamp keeps the window within the 4,096 entries of its buffer, and the fill further
        // down clears what a longer earlier window left behind.
        const int32_t shift = std::clamp(prelimiter_bands, 0, 12);
        const int32_t length = 1 << shift;
        make_overlap_window(long_window, length, length / 2);
        sqrt_in_place(long_window, length);
        std::fill(long_window + length, long_window + 4096, 0.0f);
        window_rebuilt = true;
    }
    if (cache_mid_size != 1024 || cache_mid_overlap != 512) {
        cache_mid_size = 1024;
        cache_mid_overlap = 512;
        make_overlap_window_table(mid_window, 512);
        sqrt_in_place(mid_window, 1024);
        window_rebuilt = true;
    }

    // 4. Allowance curves.
    if (window_rebuilt || cache_curve_size != n || cache_allow_low != dirty_bass_protection ||
        cache_allow_mid != allow_more_distortion || cache_allow_high != allow_more_distortion_highs ||
        cache_rate != rate || cache_highs_distortion != big_filter_highs_distortion ||
        cache_sparkling_on != sparkling_highs_on) {
        // The short size has no key of its own here. A change of it rebuilds the windows, and that
        // flag in turn rebuilds the curves.
        cache_curve_size = n;
        cache_allow_low = dirty_bass_protection;
        cache_allow_mid = allow_more_distortion;
        cache_allow_high = allow_more_distortion_highs;
        cache_rate = rate;
        cache_highs_distortion = big_filter_highs_distortion;
        cache_sparkling_on = sparkling_highs_on;
        const bool legacy = legacy_mode != 0;
        // A 1,024-point block counts as big only with smallfilter on, while 2,048 points and more
        // do so in either case.
        const bool big_filter = log2_size > 10 - (smallfilter ? 1 : 0);
        const float high_long = sparkling_highs_on && big_filter
                                    ? allow_more_distortion_highs + big_filter_highs_distortion
                                    : allow_more_distortion_highs;
        BuildAllowance(allowance_curve, n, rate, dirty_bass_protection, allow_more_distortion, high_long, legacy);
        if (s >= 2 && s <= 256) {
            BuildAllowance(allowance_curve_short, s, rate, dirty_bass_protection, allow_more_distortion,
                           allow_more_distortion_highs, legacy);
        }
        // The 1,024-point curve gets half of the extra highs distortion. The long curve gets all
        // of it when the filter is big, and the short curve gets none.
        const float high_mid = sparkling_highs_on
                                   ? allow_more_distortion_highs + 0.5f * big_filter_highs_distortion
                                   : allow_more_distortion_highs;
        BuildAllowance(allowance_curve_1024, 1024, rate, dirty_bass_protection, allow_more_distortion, high_mid,
                       legacy);
    }

    // 5. Distortion-gain tables. A missing curve counts as a flat one (gain 1).
    const int32_t s_half = s >= 2 && s <= 256 ? s / 2 : -1;
    const float* curve = controlled_distortion_curve;
    auto curve_at = [curve](int32_t k) { return curve ? curve[k] : 0.0f; };
    if (controlled_distortion) {
        // A changed sensitivity also forces a rebuild. Step 6 overwrites distortion_gain while the
        // sensitivity is above 0, so without the rebuild its last weighted values would remain
        // after a switch to 0.
        if (!distortion_gain_valid || distortion_gain_size != n || curve_changed ||
            distortion_sensitivity_used != controlled_distortion_sensitivity) {
            distortion_gain_valid = true;
            distortion_gain_size = n;
            curve_changed = false;
            distortion_sensitivity_used = controlled_distortion_sensitivity;
            for (int32_t k = 0; k <= half; k++) distortion_gain[k] = 1.0f + curve_at(k);
            // A short bin takes the curve at the long bin of the same frequency: with n = 2,048
            // and s = 128, short bin 3 reads entry 48.
            const int32_t step_short = s > 0 ? n / s : 0;
            for (int32_t k = 0; k <= s_half; k++) distortion_gain_short[k] = 1.0f + curve_at(k * step_short);
            const int32_t step_mid = n / 1024;
            for (int32_t k = 0; k <= 512; k++) distortion_gain_1024[k] = 1.0f + curve_at(std::min(k * step_mid, half));
        }
    } else if (distortion_gain_valid || distortion_gain_size != n) {
        distortion_gain_valid = false;
        distortion_gain_size = n;
        std::fill(distortion_gain, distortion_gain + half + 1, 1.0f);
        if (s_half >= 0) std::fill(distortion_gain_short, distortion_gain_short + s_half + 1, 1.0f);
        std::fill(distortion_gain_1024, distortion_gain_1024 + 513, 1.0f);
    }

    // 6. Long spectrum and tonal weighting of the controlled-distortion curve.
    const RealFftSetup* setup = fft_setups[log2_size];
    if (setup) {
        RealFftSetup::Forward(setup, block_copy, spectrum, fft_work);
        // This has to come before the copy and the measures, which work on the layout of n + 2
        // floats.
        move_nyquist_up(spectrum, n);
        if (KeepsAnalysisSpectrum(*this)) std::memcpy(peak_spectrum, spectrum, sizeof(float) * (n + 2));
    } else {
        // Without a set-up the measures and envelopes still run, on a silent spectrum instead of
        // old buffer content.
        std::fill(spectrum, spectrum + n + 2, 0.0f);
    }
    if (distortion_gain_valid && distortion_sensitivity_used > 0.0f) {
        const float r = static_cast<float>(n) / rate;
        // r is bins per Hz, so the slope lets a weight rise by 0.0025 per Hz at any block size.
        // Going from 0 to 1 takes 400 Hz, which is about 17 bins with n = 2,048 at 48 kHz.
        const float slope = 0.0025f / r;
        const int32_t t = static_cast<int32_t>(250.0f * r);
        const int32_t h = std::max(t, 2);
        // The window reaches about 250 Hz to each side and its core about a fifth of that, up to 2
        // bins. With n = 1,024 at 48 kHz, h is 5 and c is 1.
        const int32_t c = t < 15 ? h / 5 : 2;
        TonalityRatio(spectrum, n, h, c, tonality);
        float peak = 0.0f;
        const int32_t from = std::max(static_cast<int32_t>(300.0f * r), 0);
        const int32_t to = std::min(static_cast<int32_t>(5000.0f * r), half + 1);
        for (int32_t k = from; k < to; k++) peak = std::max(peak, tonality[k]);
        const float sens = distortion_sensitivity_used;
        const float amount2 = sens * std::min(peak, 2.0f);
        const float threshold = controlled_distortion_threshold;
        float lim = 1.0f;
        for (int32_t k = 0; k <= half; k++) {
            // The upward pass lowers the weight at tonal bins and lets it recover only at the
            // slope. With a threshold of 1, a sensitivity of 0.5 and a tonality of 4, v is -1. It
            // is stored as 0, but lim continues from -1, so the weight stays at 0 for a further
            // 400 Hz.
            float v = std::min(threshold - sens * tonality[k], lim);
            v = std::min(std::max(v, -1.0f), 1.0f);
            distortion_gain[k] = std::max(v, 0.0f);
            lim = std::min(v + slope, 1.0f);
        }
        for (int32_t k = half; k >= 0; k--) {
            // The downward pass limits the recovery towards lower bins in the same way, with a
            // strength scaled by the block's tonal peak. Until this pass reaches a bin,
            // distortion_gain holds the upward weight there.
            float v = std::min(threshold - amount2 * tonality[k], lim);
            v = std::min(std::max(v, -1.0f), 1.0f);
            // The larger weight of the two passes lies in 0 .. 1, so the gain ends between 1 and 1
            // plus the curve. It is computed afresh from the curve, so nothing builds up from
            // block to block.
            distortion_gain[k] = 1.0f + curve_at(k) * std::max(v, distortion_gain[k]);
            lim = std::min(v + slope, 1.0f);
        }
    }

    // 7 - 9. Block measures.
    const EnvelopeInputs in = MeasureBlock(*this, spectrum);

    // 10 - 15. Envelopes.
    BuildBlockEnvelope(*this, spectrum, in, true);
    BuildShortEnvelopes(*this, spectrum, short_overlap, in);
    BuildMidEnvelopes(*this, spectrum, in);
}
