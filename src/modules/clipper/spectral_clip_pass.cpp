/*
 * Runs one block of a channel through the clipper as bass, low-mid, presence and high bands, each
 * clipped against an envelope, with spectral limiting between clamps to hold down the distortion.
 * ProcessSpectrumA drives the order: the ClipBassBand, ClipLowMidBand, presence and high-band
 * steps fill the band buffers, then ComputeExcessSignals, ApplyBassKiller and SegmentStage work
 * out corrections before the final mix. All steps share the work arrays of ChannelClipper, and an
 * array often serves as scratch until its own band is written, so the order of calls matters. The
 * small functions for pass counts, schedules and gain curves hold the arithmetic those steps rely
 * on.
 */
#include "modules/clipper/spectral_clip_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "dsp/filters/fft_resample.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_shaping.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/simd4.h"

namespace clip_pass {

using clip_spectral::SpectralView;

namespace {

// Samples are on a 16-bit scale, so a level of 1 means 32768. The four-times upsampled paths use
// 8192, a quarter of this, as their ceiling.
constexpr float kFullScale = 32768.0f;

inline float min_num(float a, float b) { return fmin_inline(a, b); }
inline float max_num(float a, float b) { return fmax_inline(a, b); }

// Symmetric clip to +-e at one sample; a NaN sum becomes a bound.
inline float clip_at(float x, float e) { return max_num(min_num(x, e), -e); }

// Hard clamp of N samples to [-lower c env, upper c env].
void hard_clamp(const ChannelClipper& c, float* x, float ceiling) {
    // Both kernels take the same arguments. The bounds also carry clamp_upper and clamp_lower, so
    // they are asymmetric when the two differ, whereas clip_at is symmetric and ignores both.
    if (use_optimized_kernels()) {
        clip_kernels::ClampToEnvelopeVec(c.size, x, c.env_buf, ceiling, c.clamp_upper, c.clamp_lower);
    } else {
        clip_kernels::ClampToEnvelope(c.size, x, c.env_buf, ceiling, c.clamp_upper, c.clamp_lower);
    }
}

// Clamp of the four upsampled samples of each envelope entry (4N samples).
void clamp_upsampled(const ChannelClipper& c, float* x, float ceiling) {
    // The count passed is the number of envelope entries, not of samples: x must hold four times
    // c.size floats.
    if (use_optimized_kernels()) {
        clip_kernels::ClampMinMaxVec(c.size, x, c.env_buf, ceiling, c.clamp_upper, c.clamp_lower);
    } else {
        clip_kernels::ClampMinMax(c.size, x, c.env_buf, ceiling, c.clamp_upper, c.clamp_lower);
    }
}

void limit_bins(int32_t count, float* spectrum, const float* limits) {
    if (use_optimized_kernels()) {
        limit_bin_magnitudes_fast(count, spectrum, limits, 1.0f);
    } else {
        limit_bin_magnitudes(count, spectrum, limits, 1.0f);
    }
}

// Per-bin limit of a time block to `limits`: transform in place, limit, DC
// value back unless limit_dc (or always with keep_dc), transform back.
void limit_step(const ChannelClipper& c, const SpectralView& v, float* x) {
    // The limiter works on bin 0 as well, so its value is saved beforehand and put back
    // afterwards. Limiting changes the waveform and can lift peaks above the envelope again, which
    // is why callers that need the block held clamp once more afterwards.
    clip_spectral::ForwardWorking(v, x, x);
    const float dc = x[0];
    limit_bins(c.size, x, c.bin_limit);
    if (!c.limit_dc) x[0] = dc;
    clip_spectral::InverseWorking(v, x);
}

// Forward transform of 4N upsampled samples in place (working layout at 4N).
void forward_upsampled(const ChannelClipper& c, float* x) {
    // The transform length is 4N, hence the setup two orders above log2_size: for N = 1024 (order
    // 10) it is the order 12 setup for 4096 samples.
    const int32_t m = 4 * c.size;
    RealFftSetup::Forward(fft_setups[c.log2_size + 2], x, x, c.fft_work);
    clip_spectral::ToWorkingLayout(x, m);
}

// Clip of a block four times upsampled, returned at the block's own rate.
void upsampled_clip(const ChannelClipper& c, const SpectralView& v, float* x, float ceiling) {
    // The order matters: clamping at four times the rate puts many of the new harmonics above the
    // block's own Nyquist frequency, and the inverse at length N then leaves them out instead of
    // folding them back. x needs room for 4N floats.
    fft_resample_in_place(c.log2_size, c.fft_work, x, 4);
    clamp_upsampled(c, x, ceiling);
    forward_upsampled(c, x);
    clip_spectral::InverseWorking(v, x);  // bins 0 .. N/2; slot 1 <- slot N
}

void add_into(float* dst, const float* src, int32_t n) {
    for (int32_t i = 0; i < n; i++) dst[i] += src[i];
}

// Summed in double because squares of samples near 32768 are about 1e9, and adding small terms to
// a long float sum of those would lose them.
double energy(const float* x, int32_t n) {
    double e = 0.0;
    for (int32_t i = 0; i < n; i++) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// Last step on the summed block. The low-bass clamp comes first, so that with keep_input the
// result is the difference between the fully processed block and the input. mid_block is handed
// over as a work buffer, so the bands must already be summed into block.
void closing_step(ChannelClipper& c, float* block) {
    const int32_t n = c.size;
    if (c.stage3_lowbass_on) {
        clip_spectral::BandLimitAndClamp(c, block, c.mid_block, c.stage3_strict_reps, 0u, c.stage3_stopfreq_1,
                                         c.stage3_stopfreq_2, c.stage3_clip_level);
    }
    if (c.keep_input) {
        for (int32_t i = 0; i < n; i++) block[i] -= c.input_copy[i];
    }
}

// Clamp of the working block with the optional pair step around it.
template <typename Clip>
void clip_with_pair(ChannelClipper& c, Clip&& clip) {
    // The pair step compares low_block before and after the clip, so the copy must be taken first.
    // It borrows high_block and presence_block, which is possible only while the bass is
    // processed, before those bands are filled.
    if (c.pair_step_on) {
        std::memcpy(c.clip_scratch, c.low_block, sizeof(float) * c.size);
        clip();
        c.SpectralPairStep(c.low_block, c.clip_scratch, c.high_block, c.presence_block);
    } else {
        clip();
    }
}

// Presence drive from the measured clip effect over 1 to 3 kHz.
float presence_drive(ChannelClipper& c, const SpectralView& v) {
    // Returns the clip level for the presence passes, at most mids_clip_level, and updates
    // band_gain_mid and presence_gain_prev on the way. It uses high_block, aux_block_a,
    // aux_block_b and aux_spectrum_a as scratch, so it has to run before the high band and the
    // excess signals are written there.
    const float L = c.mids_clip_level;
    if (!(c.protect_voice_vibrations || c.sloppy_followup > 1.0f)) return L;
    const int32_t n = c.size;
    const int32_t h = c.half;
    const float nf = static_cast<float>(n);
    auto bin = [&](float f) {
        // Rounds to the nearest bin, caps at the last one, then rounds up to a multiple of eight.
        // At n = 4096 and 48000 Hz, 1000 Hz is bin 85.3, so 85, then 88; 3000 Hz is bin 256 and
        // stays there.
        const int32_t b = std::min(static_cast<int32_t>(f * nf / c.rate + 0.5f), h);
        return (b + 7) & ~7;
    };
    const int32_t b1 = bin(1000.0f);
    const int32_t b2 = bin(3000.0f);
    float peak = 0.0f, sum_abs = 0.0f, env_sum = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        const float a = std::fabs(c.low_block[i]);
        peak = max_num(peak, a);
        sum_abs += a;
        env_sum += c.env_buf[i];
    }
    // Share of full scale the bass peak leaves free: a peak of 24576 gives 0.25. It becomes the
    // lower bound of the drive below, so a quiet bass keeps the presence band from being pushed
    // down.
    const float headroom = std::max(1.0f - peak / kFullScale, 0.0f);
    // A silent envelope would give 0/0: the ceiling is then the full scale.
    const float ceiling = kFullScale - (env_sum > 0.0f ? sum_abs / env_sum : 0.0f);
    // Two versions are clamped to the same ceiling: the presence band alone, and the presence band
    // riding on the bass. Comparing their spectra with the unclamped presence band shows how much
    // the bass adds to the clipping effect between the two bins.
    for (int32_t i = 0; i < n; i++) c.aux_block_a[i] = c.presence_block[i] + c.low_block[i];
    clip_kernels::ClampScaledPass(c, c.presence_block, c.presence_clamped, c.env_buf, ceiling);
    hard_clamp(c, c.aux_block_a, ceiling);
    clip_spectral::ForwardWorking(v, c.presence_block, c.high_block);
    clip_spectral::ForwardWorking(v, c.presence_clamped, c.aux_spectrum_a);
    clip_spectral::ForwardWorking(v, c.aux_block_a, c.aux_block_b);
    float S = 1.0f, SQ = 1.0f, SR = 1.0f, XQ = 1.0f, XR = 1.0f;
    if (use_optimized_kernels()) {
        clip_spectral::ExcessMagnitudeSumsVec(b1, b2, c.high_block, c.aux_spectrum_a, c.aux_block_b, &S, &SQ, &SR,
                                              &XQ, &XR);
    } else {
        clip_spectral::ExcessMagnitudeSums(b1, b2, c.high_block, c.aux_spectrum_a, c.aux_block_b, &S, &SQ, &SR,
                                           &XQ, &XR);
    }
    const float r1 = SQ / S;
    const float r2 = SR / S;
    float g3 = 1.0f, g2 = 1.0f;
    // The gains move only when both ratios show a loss. Requiring r2 strictly below 1 also keeps
    // the divisor 1 - r2 in the next line above zero.
    if (!(r1 > 1.0f || r2 >= 1.0f)) {
        // The larger t, the more gains react. At t = 1 nothing changes. At t = 2, u1 = -0.2 and
        // the distance of band_gain_mid from 1 shrinks to 0.8 of itself. At t = 7.5 that distance
        // drops to 0, g3 = 0.5 and g2 = 0.75, since u3 = -0.25.
        const float t = (XR / XQ) * ((1.0f - r1) / (1.0f - r2));
        const float u1 = (1.5f - t) * 0.4f;
        if (!(u1 > 0.0f)) {
            c.band_gain_mid = (c.band_gain_mid - 1.0f) * std::max(u1 + 1.0f, 0.0f) + 1.0f;
            const float u2 = (2.5f - t) * 0.4f;
            if (!(u2 > 0.0f)) {
                const float u3 = (6.0f - t) * (1.0f / 6.0f);
                g3 = std::max(u2 + 1.0f, 0.5f);
                g2 = u3 <= 0.0f ? std::max(u3 + 1.0f, 0.5f) : 1.0f;
            }
        }
    }
    // The new g3 is kept for the next call, and this call uses the one stored before. Because the
    // larger of g_prev and g2 counts, the drive drops only when the previous measurement and the
    // present one both ask for it. With g_prev = 0.5, g2 = 0.75, L = 1 and headroom 0.25 the
    // result is 0.75.
    const float g_prev = c.presence_gain_prev;
    c.presence_gain_prev = g3;
    if (c.protect_voice_vibrations) return std::min(std::max(std::max(g_prev, g2) * L, headroom), L);
    return L;
}

// The high-band schedule (steps of the main path when highs_gap_method != 0).
void run_high_schedule(ChannelClipper& c, const SpectralView& v, float* spectrum, float v_base) {
    // Clips the high band repeatedly while the band edges move with the pass index. high_block
    // holds time samples on entry and on return. With high_band_split, spectrum is reused as a
    // time-domain sum of slices, so the caller must have taken the high band out of it before.
    HighBandPass passes[kMaxHighBandPasses];
    const int32_t count = HighBandSchedule(c, passes);
    clip_spectral::ForwardWorking(v, c.high_block, c.aux_block_a);
    const float level = c.highs_clip_level;
    // Index of the last pass, one below the n_h that HighBandSchedule uses: 2 of 3 or 4 of 5.
    const int32_t z = c.stereo_mode_copy > 3 ? 2 : 4;  // the last pass
    // Edges actually used per pass index (index + 1; index -1 is the top pass).
    float w_used[kMaxHighBandPasses + 1], e_used[kMaxHighBandPasses + 1];
    // An edge of -1 means that side of the filter is absent, so passes that never ran act as no
    // limit.
    for (int32_t j = 0; j <= kMaxHighBandPasses; j++) w_used[j] = e_used[j] = -1.0f;
    const int32_t first = passes[0].index;
    // Storage is shifted by one because the index may be -1. The range test comes before the array
    // access, so asking for j - 2 on an early pass yields -1 and never reads in front of the
    // array.
    auto w_of = [&](int32_t j) { return (j < first || j < -1) ? -1.0f : w_used[j + 1]; };
    auto e_of = [&](int32_t j) { return (j < first || j < -1) ? -1.0f : e_used[j + 1]; };
    for (int32_t p = 0; p < count; p++) {
        const HighBandPass& hp = passes[p];
        const int32_t j = hp.index;
        w_used[j + 1] = hp.lower;
        e_used[j + 1] = hp.upper;
        hard_clamp(c, c.high_block, hp.factor * level * v_base);
        if (c.high_band_split) {
            if (p == 0) {
                clip_spectral::BandLimit(v, c.high_block, spectrum, hp.lower, hp.upper, -1.0f, -1.0f);
                hard_clamp(c, spectrum, level * v_base);
            } else {
                // The last pass leaves its lower side open, so everything below the earlier slices
                // is collected here. The upper side reaches up to pass j - 2, wider than the slice
                // finally kept.
                if (j == z) {
                    clip_spectral::BandLimit(v, c.high_block, c.aux_block_b, 0.0f, 0.0f, w_of(j - 2), e_of(j - 2));
                } else {
                    clip_spectral::BandLimit(v, c.high_block, c.aux_block_b, hp.lower, hp.upper, w_of(j - 2),
                                             e_of(j - 2));
                }
                hard_clamp(c, c.aux_block_b, level * v_base);
                // Clamping creates products outside the slice. This cut at the edges of pass j -
                // 1, where the preceding slice starts, makes neighbouring slices meet in one
                // crossfade instead of counting the same range twice.
                clip_spectral::BandLimitInPlace(v, c.aux_block_b, 0.0f, 0.0f, w_of(j - 1), e_of(j - 1));
                add_into(spectrum, c.aux_block_b, c.size);
            }
        }
        // The clamped block is crossfaded with the spectrum saved before the first pass, so
        // clipping from this pass does not build up across the whole band. The return to the time
        // domain is needed because the next pass, and the code after the loop, clamp samples.
        clip_spectral::ForwardWorking(v, c.high_block, c.high_block);
        clip_spectral::CopyCrossfade(v, c.aux_block_a, c.high_block, hp.lower, hp.upper);
        clip_spectral::InverseWorking(v, c.high_block);
    }
    // Each slice was held to the level separately, but their sum can exceed it, so it is clamped
    // once more before it replaces high_block.
    if (c.high_band_split) {
        hard_clamp(c, spectrum, level * v_base);
        std::memcpy(c.high_block, spectrum, sizeof(float) * c.size);
    }
}

// High-band clip at the block rate or upsampled, leaving the spectrum (bins
// 0 .. N/2 in the working layout) in high_block when `to_spectrum` is set.
void high_band_clip(ChannelClipper& c, const SpectralView& v, bool reduced, bool to_spectrum) {
    // Expects time samples in high_block. At a level of 0.8 the plain ceiling is 26214.4 and the
    // reduced one 24903.7. The margin of 5 percent applies only when clamping at the block rate;
    // the upsampled path catches peaks between samples and uses the full level.
    const float ch = c.highs_clip_level * kFullScale;
    if (!reduced || c.oversample_lq) {
        hard_clamp(c, c.high_block, reduced ? 0.95f * ch : ch);
        if (to_spectrum) clip_spectral::ForwardWorking(v, c.high_block, c.high_block);
        return;
    }
    fft_resample_in_place(c.log2_size, c.fft_work, c.high_block, 4);
    clamp_upsampled(c, c.high_block, c.highs_clip_level * 8192.0f);
    forward_upsampled(c, c.high_block);
    // The upsampled path already ends in the frequency domain, so here the time samples are the
    // case that needs a further transform, opposite to the branch above.
    if (!to_spectrum) clip_spectral::InverseWorking(v, c.high_block);
}

// 0.001 + sum (w x)^2 over [lo, hi): lo and hi are multiples of four in the
// segment stage, so the four-lane form covers the whole window.
float weighted_energy(const float* w, const float* x, int32_t lo, int32_t hi) {
    // The 0.001 keeps the result above zero, so the caller can divide by its square root even for
    // a silent segment.
    if (use_optimized_kernels()) {
        using V4 = Simd4Native;
        V4::V acc = V4::set1(0.0f);
        int32_t i = lo;
        for (; i + 4 <= hi; i += 4) {
            const V4::V y = V4::load(w + i) * V4::load(x + i);
            acc = acc + y * y;
        }
        float s = 0.001f + ((V4::lane(acc, 0) + V4::lane(acc, 1)) + (V4::lane(acc, 2) + V4::lane(acc, 3)));
        for (; i < hi; i++) s += (w[i] * x[i]) * (w[i] * x[i]);
        return s;
    }
    float s = 0.001f;
    for (int32_t i = lo; i < hi; i++) {
        const float y = w[i] * x[i];
        s += y * y;
    }
    return s;
}

}  // namespace

float BassPassPosition(int32_t i, int32_t n) {
    // Runs from 0 on the first pass to 1 on the last: with five passes, pass 2 sits at 0.5. A
    // single pass would divide by zero without the lower bound of 2, and gets position 0.
    const float r = 1.0f / static_cast<float>(std::max(n, 2) - 1);
    return static_cast<float>(i) * r;
}

int32_t BassPassCount(const ChannelClipper& c) {
    // The additional pass applies in the case where ClipBassBand leaves out its closing clamp
    // because of density_off. Soft clipping gets neither.
    return c.bass_strict_reps + ((c.density_off && !c.soft_clip_mode) ? 1 : 0);
}

int32_t MidPassCount(const ChannelClipper& c, int32_t n) {
    // n is the number of bass passes. Five bass passes give two here, or three with density_off.
    // Soft clipping always takes one pass, even when n is 0.
    if (c.soft_clip_mode) return 1;
    if (n < 1) return 0;
    return c.density_off ? std::min(n, 3) : std::min(n, 2);
}

// Fills out from the front and returns the number of entries; indices rise by one from K to n_h -
// 1. The array needs room for kMaxHighBandPasses entries.
int32_t HighBandSchedule(const ChannelClipper& c, HighBandPass* out) {
    const bool three = c.stereo_mode_copy > 3;
    const int32_t nh = three ? 3 : 5;
    const float q = three ? (1.0f / 3.0f) : 0.25f;
    int32_t K = c.legacy_mode != 0 ? 0 : static_cast<int32_t>(c.high_start_pass) - 1;
    // The loop runs pass K, then K + 1 on until the index reaches n_h: a start
    // past n_h - 2 would never end, so it starts at the second-last pass.
    K = std::min(K, nh - 2);
    const float* bl = c.band_limits_hz;
    // x falls as the index rises, so edges move down in frequency for positive band widths, and
    // the factor moves towards 1. With five passes, index 2 has x = 0.5, so a priority of 0.4
    // gives a factor of 1.2; index 4 has x = 0 and a factor of exactly 1.
    auto edges = [&](int32_t j, HighBandPass& p) {
        const float x = 1.0f - static_cast<float>(j) * q;
        p.index = j;
        p.lower = std::fma(bl[1], x, bl[6] + bl[0]);
        p.upper = std::fma(bl[3], x, bl[6] + bl[2]);
        p.factor = std::fma(c.highs_frequency_priority, x, 1.0f);
    };
    int32_t count = 0;
    float w_at[kMaxHighBandPasses + 1];
    HighBandPass first;
    edges(K, first);
    // Outside legacy mode a first pass with index other than 0 gets fixed edges from 14000 to
    // 15000 Hz and half the priority, while index 0 keeps its computed edges with the upper one
    // capped at 14000 Hz.
    if (c.legacy_mode == 0) {
        if (K != 0) {
            first.factor = c.highs_frequency_priority * 0.5f + 1.0f;
            first.upper = 15000.0f;
            first.lower = 14000.0f;
        } else {
            first.upper = std::min(first.upper, 14000.0f);
        }
    }
    out[count++] = first;
    w_at[K + 1] = first.lower;
    for (int32_t j = K + 1; j < nh && count < kMaxHighBandPasses; j++) {
        HighBandPass p;
        edges(j, p);
        if (c.legacy_mode == 0) {
            if (j == 0) p.upper = std::min(p.upper, 14000.0f);
            // From index 2 on the upper edge is the lower edge of the pass two before, so it must
            // be read from the edges really used. If that pass lies before the start, as for j = 3
            // with K = 2, the edge is switched off with -1.
            if (j >= 2) p.upper = (j - 2 < K) ? -1.0f : w_at[j - 2 + 1];
        }
        w_at[j + 1] = p.lower;
        out[count++] = p;
    }
    return count;
}

float UpdateBandGainHigh(float gain, float e_s, float e_l) {
    // The factor rises from 0 at an energy ratio of 0.1 to 1 at 0.35. A gain of 1.5 at a ratio of
    // 0.2 gives f = 0.4 and a result of 1.2. Since f never exceeds 1, the gain can only stay or
    // move towards 1. e_l must not be zero.
    const float f = std::max(std::min((e_s / e_l - 0.1f) * 4.0f, 1.0f), 0.0f);
    return (gain - 1.0f) * f + 1.0f;
}

float DeadZone(float x, float t) {
    // Inputs up to t in size become 0, those from t to 2t rise with slope 2, and from 2t on they
    // pass unchanged, so there is no jump. For t = 100: 150 gives 100, 250 gives 250 and -150
    // gives -100. With t = 0 the input is returned as it is.
    return std::max(std::min(2.0f * (x - t), x), 0.0f) + std::min(std::max(2.0f * (x + t), x), 0.0f);
}

float CombineExcess(float q, float v) {
    // With matching signs the larger excess wins instead of the sum, so a shared cause is not
    // corrected twice; with opposing signs they cancel to 0. (3, 5) gives 5, (-3, -5) gives -5,
    // (3, -5) gives 0. A zero does not block the other value.
    if (q >= 0.0f && v >= 0.0f) return std::max(q, v);
    if ((q < 0.0f && v <= 0.0f) || (q == 0.0f && v < 0.0f)) return std::min(q, v);
    return 0.0f;
}

namespace {
// Interpolation weights inside a run of 32 samples: (32 - j)/32 and j/32.
struct SegmentWeights {
    float a[32];
    float b[32];
    SegmentWeights() {
        for (int32_t j = 0; j < 32; j++) {
            a[j] = static_cast<float>(32 - j) / 32.0f;
            b[j] = static_cast<float>(j) / 32.0f;
        }
    }
};
// Built during static initialisation, so SegmentStage must not be called from the static
// initialiser of another source file.
const SegmentWeights kSegmentWeights;
}  // namespace

// Adds back to high_block, segment by segment, what clipping took from the mids. The reference is
// aux_block_b, the signal raised is aux_spectrum_a, and the other three bands must be final.
// gains, if given, receives L for each pass and needs up to 10 entries. Returns the number of
// passes, 0 when the stage does not run.
int32_t SegmentStage(ChannelClipper& c, float* gains) {
    const int32_t n = c.size;
    if (n < 288 || c.segment_mode == 0) return 0;
    const SpectralView v = clip_spectral::MakeSpectralView(c);
    // A segment is 32 samples: n = 1024 gives ns = 32 and m4 = 28. The minimum of 288 samples
    // gives ns = 9 and m4 = 5, just enough for one round of the scan below; without a round, q
    // would stay at 9999 and cancel every gain.
    const int32_t ns = std::min(n / 32, 128);
    const int32_t m4 = ns - 4;
    const int32_t smc = c.stereo_mode_copy;
    const int32_t passes = smc <= 0 ? 10 : smc == 1 ? 8 : smc == 2 ? 6 : smc == 3 ? 5 : smc == 4 ? 4 : 2;
    const bool banded = c.segment_mode == 3;
    const int32_t bands = banded ? 6 : 1;
    const float* w = c.chunk_weight;
    float* A = c.low_block;
    float* H = c.mid_block;
    float* P = c.presence_block;
    float* S = c.high_block;
    const float* R = c.aux_block_b;
    const float* V = c.aux_spectrum_a;
    float* total = c.segment_total;
    float* src = c.segment_src;
    float num[128];
    float G[130];
    for (int32_t b = 0; b < bands; b++) {
        float e1 = 0, e2 = 0, e3 = 0, e4 = 0;
        const float* ref = R;
        if (banded) {
            const float fb = 2200.0f * static_cast<float>(b);
            // The bands are spaced 2200 Hz apart. Band 1 fades in from 4800 to 5200 Hz and out
            // from 7200 to 7600 Hz, overlapping the fade-out of band 0 from 5000 to 5400 Hz.
            e1 = b == 0 ? 2000.0f : 2600.0f + fb;
            e2 = 3000.0f + fb;
            e3 = 5000.0f + fb;
            e4 = 5400.0f + fb;
            std::memcpy(c.segment_ref, R, sizeof(float) * n);
            std::memcpy(src, V, sizeof(float) * n);
            clip_spectral::BandLimitInPlace(v, c.segment_ref, e1, e2, e3, e4);
            clip_spectral::BandLimitInPlace(v, src, e1, e2, e3, e4);
            ref = c.segment_ref;
        } else {
            std::memcpy(src, V, sizeof(float) * n);
        }
        float L = 1.0f;
        for (int32_t p = 0; p < passes; p++) {
            if (gains && b == 0) gains[p] = L;
            float r[128];
            for (int32_t j = 0; j < ns; j++) {
                // The window covers 64 samples around the centre of the segment, 32j + 16, so
                // neighbouring windows overlap by half; it is cut short at both ends of the block.
                const int32_t lo = std::max(32 * j - 16, 0);
                const int32_t hi = std::min(32 * j + 48, n);
                // The reference does not change between passes, so its level is measured once per
                // band and kept in num.
                if (p == 0) num[j] = std::sqrt(weighted_energy(w, ref, lo, hi));
                const float ratio = num[j] / std::sqrt(weighted_energy(w, src, lo, hi));
                // r is the missing share, from 0 to 9. A reference twice as strong as src gives 1;
                // a reference weaker than src gives 0, so this stage never turns a segment down.
                r[j] = std::min(std::max(ratio, 1.0f), 10.0f) - 1.0f;
                if (!(r[j] >= 0.0f)) r[j] = 0.0f;  // NaN input
            }
            float sum = 0.0f;
            // The mean leaves out two segments at each end, which makes exactly m4 terms.
            // Subtracting it later means that only segments that lost more than the average are
            // raised.
            for (int32_t j = 2; j <= ns - 3; j++) sum += r[j];
            float T = sum / static_cast<float>(m4);
            if (c.segment_mode == 1) {
                float q = 9999.0f;
                // Each round finds the largest value below the one before, so q ends as the (m4 /
                // 5)th largest distinct value: the fifth for n = 1024. When the values run out, q
                // becomes 0 and the mean decides.
                for (int32_t scan = 0; scan < m4 / 5; scan++) {
                    float best = 0.0f;
                    for (int32_t j = 2; j <= ns - 3; j++) {
                        if (r[j] < q && r[j] > best) best = r[j];
                    }
                    q = best;
                }
                T = std::max(T, q);
            }
            for (int32_t j = 0; j < ns; j++) G[j] = std::max(r[j] - T, 0.0f);
            // Guards past the last segment repeat its value.
            G[ns] = G[ns + 1] = G[ns - 1];
            // Gain of sample i >= 16: linear between G[k] and G[k + 1] at
            // t = i/32 - 0.5, k = int(t). Both weights, k + 1 - t and t - k,
            // are exact multiples of 1/32 that repeat every 32 samples, so
            // the samples run in runs of 32 with the pair of gains fixed
            // (the same products and sums as sample by sample).
            for (int32_t i = 0; i < std::min(16, n); i++) {
                S[i] = std::fma(G[0] * L, src[i], S[i]);
                total[i] = A[i] + H[i] + P[i] + S[i];
            }
            for (int32_t i0 = 16; i0 < n; i0 += 32) {
                const int32_t k = (i0 - 16) >> 5;
                const float g0 = G[k];
                const float g1 = G[k + 1];
                // The last run is shorter: for n = 1024 it starts at 1008 and has 16 samples.
                const int32_t len = std::min(32, n - i0);
                float* Si = S + i0;
                float* Ti = total + i0;
                const float* Ai = A + i0;
                const float* Hi = H + i0;
                const float* Pi = P + i0;
                const float* Xi = src + i0;
                for (int32_t j = 0; j < len; j++) {
                    const float g = kSegmentWeights.a[j] * g0 + kSegmentWeights.b[j] * g1;
                    Si[j] = std::fma(g * L, Xi[j], Si[j]);
                    Ti[j] = Ai[j] + Hi[j] + Pi[j] + Si[j];
                }
            }
            // Only the sum is clamped; high_block itself keeps the full addition. The clamped sum
            // becomes the next src, so the next pass measures what survives the clipping.
            hard_clamp(c, total, kFullScale);
            // The step grows as 1, 1.41, 2, 2.83 and then stays at 3, so later passes push harder
            // against what is still missing.
            L = std::min(L * 1.4142135f, 3.0f);
            // After the last pass src is not read again, and the next band reloads it from
            // aux_spectrum_a.
            if (p + 1 < passes) {
                if (banded) {
                    std::memcpy(src, total, sizeof(float) * n);
                    clip_spectral::BandLimitInPlace(v, src, e1, e2, e3, e4);
                } else {
                    clip_spectral::ForwardWorking(v, total, src);
                    clip_spectral::SpectralTilt(v, src, c.mids_band_low_hz, c.mids_band_high_hz);
                    clip_spectral::InverseWorking(v, src);
                }
            }
        }
    }
    return passes;
}

}  // namespace clip_pass

// The bass band: clipped in passes with the per-bin limit between them, then
// low-passed and, with smooth_slope, given back the unclipped upper part
// where that is louder, bin by bin. Returns the pass count.
int32_t ChannelClipper::ClipBassBand(const clip_spectral::SpectralView& v) {
    using namespace clip_pass;
    // Works on time samples in low_block from start to end. The clamp passes are numbered from 1,
    // while their position runs from 0 to 1.
    const int32_t passes = BassPassCount(*this);
    for (int32_t i = 0; i < passes; i++) {
        const float pos = BassPassPosition(i, passes);
        clip_with_pair(*this, [&] {
            clip_spectral::ClampResidualSpectrum(*this, low_block, clip_env, i + 1, dc_only_band ? 1u : 0u,
                                                 kFullScale, pos);
        });
        limit_step(*this, v, low_block);
    }
    // The last limit_step may have lifted samples over the envelope, so one more clamp closes the
    // band.
    if (!soft_clip_mode && !density_off) {
        clip_with_pair(*this, [&] { clip_kernels::ClampToEnvelopeSpectrum(*this, low_block, clip_env, dc_only_band, kFullScale); });
    }
    if (legacy_mode != 1) {
        // The corner moves up to even_upto_end when even harmonics are on, since a low-pass at the
        // stop frequency would remove those lying above it.
        const float corner = std::max(static_clip_stopfreq_2, even_harmonics_on ? even_upto_end : 0.0f);
        clip_spectral::BandLimitInPlace(v, low_block, 0.0f, 0.0f, corner, corner + 100.0f);
    }
    if (!smooth_slope) return passes;
    // clip_scratch combines the clipped bass below the stop frequencies with the unclipped bass
    // above them. preclip_copy must therefore have been saved before the first pass.
    clip_spectral::BandLimit(v, low_block, clip_scratch, 0.0f, 0.0f, static_clip_stopfreq_1, static_clip_stopfreq_2);
    clip_spectral::HighPassSpectrum(v, preclip_copy, clip_scratch, static_clip_stopfreq_1, static_clip_stopfreq_2);
    clip_spectral::ForwardWorking(v, low_block, low_block);
    clip_spectral::ForwardWorking(v, clip_scratch, clip_scratch);
    for (int32_t k = 0; k <= half; k++) {
        const float p_unclipped =
            std::fma(clip_scratch[2 * k + 1], clip_scratch[2 * k + 1], clip_scratch[2 * k] * clip_scratch[2 * k]);
        const float p_clipped = std::fma(low_block[2 * k + 1], low_block[2 * k + 1], low_block[2 * k] * low_block[2 * k]);
        // Powers are compared, which saves the square roots. A bin is taken over whole, real and
        // imaginary part together, so its phase stays consistent; at equal power the clipped bin
        // stays.
        if (p_unclipped > p_clipped) {
            low_block[2 * k] = clip_scratch[2 * k];
            low_block[2 * k + 1] = clip_scratch[2 * k + 1];
        }
    }
    clip_spectral::InverseWorking(v, low_block);
    return passes;
}

// The low split, the low-mid passes and the re-split at the crossover.
void ChannelClipper::ClipLowMidBand(const clip_spectral::SpectralView& v, int32_t bass_passes) {
    using namespace clip_pass;
    const int32_t n = size;
    // The lower edge sits 50 Hz under the stop frequency but never below zero: 120 Hz gives a
    // slope from 70 to 120 Hz, 30 Hz one from 0 to 30 Hz.
    clip_spectral::HighPassSpectrum(v, low_block, mid_block,
                                    static_clip_stopfreq_1 >= 50.0f ? static_clip_stopfreq_1 - 50.0f : 0.0f,
                                    static_clip_stopfreq_1);
    const float mid_level = midbass_clip_level * kFullScale;
    const int32_t mid_passes = MidPassCount(*this, bass_passes);
    for (int32_t k = 0; k < mid_passes; k++) {
        clip_spectral::ClampResidualSpectrum(*this, mid_block, env_buf, k + 1, 0u, mid_level, static_cast<float>(k));
        limit_step(*this, v, mid_block);
    }
    if (!soft_clip_mode && !density_off) hard_clamp(*this, mid_block, mid_level);
    // low_block takes the sum of both bands before mid_block is filtered. Subtracting the filtered
    // mid_block then leaves in low_block whatever the filter removed, so the two still add up to
    // the same signal.
    add_into(low_block, mid_block, n);
    clip_spectral::BandLimitInPlace(v, mid_block, static_clip_stopfreq_1, static_clip_stopfreq_2, -1.0f, -1.0f);
    for (int32_t i = 0; i < n; i++) low_block[i] -= mid_block[i];
}

// The high band's spectral clean-up after its clip, by the stereo mode and
// the legacy mode (presence_start: where the presence band starts, Hz).
void ChannelClipper::CleanHighBandSpectrum(const clip_spectral::SpectralView& v, float presence_start) {
    using namespace clip_pass;
    // Expects the spectrum in high_block, as high_band_clip leaves it when to_spectrum is set, and
    // returns time samples.
    float* hs = high_block;
    const float dc = hs[0];
    if (stereo_mode_copy > 3) {
        if (legacy_mode == 1) {
            clip_spectral::ZeroBandsHz(v, hs, presence_start, 1000.0f, -1.0f, -1.0f);
        } else {
            clip_spectral::ZeroBandsHz(v, hs, mids_band_low_hz - 300.0f, mids_band_low_hz - 50.0f, -1.0f, -1.0f);
        }
    } else if (legacy_mode == 1) {
        limit_bins(size, hs, bin_limit);
        hs[0] = dc;
        clip_spectral::ZeroBandsHz(v, hs, presence_start, 1000.0f, -1.0f, -1.0f);
    } else {
        // The tilt works in place, so it is applied to a copy: bin_limit is used again by the
        // other limiting steps and must stay as it is.
        std::memcpy(aux_block_b, bin_limit, sizeof(float) * (size + 2));
        clip_spectral::SpectralTilt(v, aux_block_b, mids_band_low_hz, mids_band_high_hz);
        limit_bins(size, hs, aux_block_b);
        hs[0] = dc;
    }
    clip_spectral::InverseWorking(v, hs);
}

// The excess of the high band (into aux_spectrum_a) and of the presence band
// (into aux_spectrum_b) over the clip envelope, and that of the high band over
// the bands above the bass (into aux_block_b). With the reduced ceiling the
// sums are clipped first, into aux_block_a and aux_block_b.
void ChannelClipper::ComputeExcessSignals(const clip_spectral::SpectralView& v, bool reduced) {
    using namespace clip_pass;
    const int32_t n = size;
    const float* bass = low_block;
    const float* low_mid = mid_block;
    const float* presence = presence_block;
    const float* high = high_block;
    float* sum_all = aux_block_a;
    float* above_bass = aux_block_b;
    float* high_excess = aux_spectrum_a;
    float* presence_excess = aux_spectrum_b;
    // A band's excess is the clipped sum with it minus the clipped sum without it, which is the
    // part of the band that fits under the envelope. With e = 32768, the other bands at 30000 and
    // the high band at 5000, the value is 2768. If the others already exceed e, it is 0.
    if (!reduced) {
        for (int32_t i = 0; i < n; i++) {
            const float e = env_buf[i] * kFullScale;
            const float ahp = bass[i] + low_mid[i] + presence[i];
            const float hp = low_mid[i] + presence[i];
            high_excess[i] = clip_at(ahp + high[i], e) - clip_at(ahp, e);
            above_bass[i] = clip_at(hp + high[i], e) - clip_at(hp, e);
            presence_excess[i] =
                clip_at(presence[i] + high[i] + low_mid[i] + bass[i], e) - clip_at(high[i] + low_mid[i] + bass[i], e);
        }
        return;
    }
    // Both sums must be complete before clipping, because the clip can spread over the whole block
    // and works in place.
    for (int32_t i = 0; i < n; i++) {
        sum_all[i] = bass[i] + low_mid[i] + presence[i] + high[i];
        above_bass[i] = low_mid[i] + presence[i] + high[i];
    }
    if (upsampled_highs_clipping) {
        upsampled_clip(*this, v, sum_all, 8192.0f);
        upsampled_clip(*this, v, above_bass, 8192.0f);
    } else {
        hard_clamp(*this, sum_all, kFullScale);
        hard_clamp(*this, above_bass, kFullScale);
    }
    for (int32_t i = 0; i < n; i++) {
        const float e = env_buf[i] * kFullScale;
        high_excess[i] = sum_all[i] - clip_at(low_mid[i] + presence[i] + bass[i], e);
        // aux_block_b turns from clipped sum into excess here, while sum_all must stay untouched
        // until presence_excess has been taken from it as well.
        above_bass[i] -= clip_at(low_mid[i] + presence[i], e);
        presence_excess[i] = sum_all[i] - clip_at(low_mid[i] + high[i] + bass[i], e);
    }
}

// The bass killer: the bass excess (band-filtered into aux_block_a) scaled
// to what the clipped bass leaves room for, adaptively (legacy) or by the
// fixed gains and dead zones, combined with the presence excess.
void ChannelClipper::ApplyBassKiller(const clip_spectral::SpectralView& v, float* spectrum, float* block) {
    using namespace clip_pass;
    // Expects the excess signals already band-filtered in aux_block_a and aux_spectrum_b. The
    // legacy path overwrites block as scratch and leaves spectrum alone; the other path works
    // through spectrum.
    const int32_t n = size;
    const float* bass = low_block;
    const float* low_mid = mid_block;
    const float* presence = presence_block;
    float* bass_excess = aux_block_a;
    float* presence_excess = aux_spectrum_b;
    if (bass_killer_legacy) {
        // Adaptive gains of the bass compensation.
        for (int32_t i = 0; i < n; i++) block[i] = clip_at(bass[i] + low_mid[i] + presence[i], env_buf[i] * kFullScale);
        clip_spectral::BandLimitInPlace(v, block, 0.0f, 0.0f, 200.0f, 250.0f);
        // The 1 added to each energy keeps the norms above zero, so silence does not lead to a
        // division by zero.
        const float e_excess = static_cast<float>(1.0 + energy(bass_excess, n));
        const float e_block = static_cast<float>(1.0 + energy(block, n));
        const float excess_norm = std::sqrt(e_excess);
        const float ratio = excess_norm / std::sqrt(e_block);
        clip_spectral::BandLimit(v, bass_excess, block, 0.0f, 0.0f, 0.0f, 200.0f);
        const float low_norm = std::sqrt(static_cast<float>(1.0 + energy(block, n)));
        // Lies between 1 and 2 and grows with the share of the excess below 200 Hz. Norms of 900
        // for the whole and 300 for the low part give 300 / 600 + 1 = 1.5.
        const float room = std::min(low_norm / std::max(excess_norm - low_norm, 1.0f), 1.0f) + 1.0f;
        // Caps the excess relative to the clipped bass, at 0.05 times room above the 200 Hz split
        // and 0.1 times room below it. With room = 1.5 and ratio = 0.4 the gains are 0.1875 and
        // 0.375; at a ratio of 0.02 both stay 1.
        const float g_hi = 0.05f * room <= ratio ? 0.05f * room / ratio : 1.0f;
        const float g_lo = 0.1f * room <= ratio ? 0.1f * room / ratio : 1.0f;
        for (int32_t i = 0; i < n; i++)
            bass_excess[i] = std::fma(g_lo, block[i], g_hi * (bass_excess[i] - block[i]));
        return;
    }
    // Fixed gains, dead zones and the combination with the presence excess.
    const float bs = bass_killer_strength;
    const float ms = mids_killer_strength;
    if (bs != 1.0f || ms != 1.0f) {
        for (int32_t i = 0; i < n; i++) {
            bass_excess[i] *= bs;
            presence_excess[i] *= ms;
        }
    }
    // Comes after the scaling, so with both strengths at 0 the excess signals have already been
    // set to zero when this returns.
    if (!(bs > 0.0f || ms > 0.0f)) return;
    if (bass_killer_threshold != 0.0f || mids_killer_threshold != 0.0f) {
        const float bass_threshold = bass_killer_threshold * kFullScale;
        const float mids_threshold = mids_killer_threshold * kFullScale;
        for (int32_t i = 0; i < n; i++) {
            bass_excess[i] = DeadZone(bass_excess[i], bass_threshold);
            presence_excess[i] = DeadZone(presence_excess[i], mids_threshold);
        }
    }
    for (int32_t i = 0; i < n; i++) bass_excess[i] = CombineExcess(bass_excess[i], presence_excess[i]);
    // The dead zones and the choice between two signals are not linear and create new high
    // frequencies, so the result is low-passed again before it acts on the spectrum.
    clip_spectral::BandLimitInPlace(v, bass_excess, 0.0f, 0.0f, 200.0f, 300.0f);
    clip_spectral::PeakRelativeSubtract(v, spectrum, bass_excess, bass_killer_subtract[0]);
}

void ChannelClipper::ProcessSpectrumA(float* spectrum, float* block, uint8_t reduced_ceiling) {
    using namespace clip_pass;
    const int32_t n = size;
    if (n <= 0) return;
    const SpectralView v = clip_spectral::MakeSpectralView(*this);
    const float shift = clip_shaping::LowPassShift(log2_size);
    const float presence_start = shift + 500.0f;
    const bool reduced = (reduced_ceiling & 1u) != 0;
    const size_t bytes = sizeof(float) * static_cast<size_t>(n);

    // A non-finite sample would spread through every transform into the whole
    // block and into the state kept for the next blocks: it is taken as 0.
    for (int32_t i = 0; i < n; i++) {
        if (!std::isfinite(block[i])) block[i] = 0.0f;
    }

    // Input copy and optional pre-clip of the bass band.
    if (keep_input) std::memcpy(input_copy, block, bytes);
    if (stage1_lowbass_on) {
        clip_spectral::BandLimitAndClamp(*this, block, aux_block_a, stage1_strict_reps, stage1_bol ? 1u : 0u,
                                         stage1_stopfreq_1, stage1_stopfreq_2, stage1_clip_level);
    }

    // Spectrum and shaping: sub-bass in low_block, the rest of the low band in mid_block.
    clip_spectral::ForwardWorking(v, block, spectrum);
    SpectralShapeBlock(spectrum, shift);
    if (smooth_slope) std::memcpy(preclip_copy, low_block, bytes);
    const int32_t bass_passes = ClipBassBand(v);
    ClipLowMidBand(v, bass_passes);

    // Presence band; the short and the light exits.
    if (density_off || soft_clip_mode) {
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, presence_block, presence_start, 800.0f, -1.0f, -1.0f);
        for (int32_t i = 0; i < n; i++) block[i] = low_block[i] + mid_block[i] + presence_block[i];
        if (!density_off) closing_step(*this, block);
        return;
    }
    {
        const float e3 = legacy_mode != 0 ? 5000.0f : mids_band_high_hz;
        const float e4 = legacy_mode != 0 ? 6000.0f : mids_band_high_hz + 1000.0f;
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, presence_block, presence_start, 800.0f, e3, e4);
    }

    // Presence drive, low-mid products into the presence band, presence passes.
    const float drive = presence_drive(*this, v);
    clip_spectral::HighPassSpectrum(v, mid_block, presence_block, 400.0f - shift, presence_start);
    // The block is clamped last: three repetitions run clamp, limit, clamp, limit, clamp. A limit
    // after the final clamp could push it out of the envelope again.
    for (int32_t j = 0; j < mids_strict_reps; j++) {
        hard_clamp(*this, presence_block, drive * kFullScale);
        if (j + 1 < mids_strict_reps) limit_step(*this, v, presence_block);
    }
    // In this case the result is the three separate bands in low_block, mid_block and
    // presence_block; block does not receive their sum.
    if (two_channel_request && composite_flag != 0) return;

    // High band, its clip and its spectral clean-up.
    if (legacy_mode != 0) {
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, high_block, 5000.0f, 6000.0f, -1.0f, -1.0f);
        clip_spectral::HighPassSpectrum(v, presence_block, high_block, 3600.0f, 5000.0f);
    } else {
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, high_block, mids_band_high_hz, mids_band_high_hz + 1000.0f,
                                           -1.0f, -1.0f);
        clip_spectral::ShapeBand(v, presence_block, high_block, mids_band_low_hz, mids_band_high_hz);
    }
    if (highs_gap_method != 0) run_high_schedule(*this, v, spectrum, kFullScale * (reduced ? 0.95f : 1.0f));
    // The first call leaves a spectrum for the clean-up, which returns time samples. Its per-bin
    // limit can raise peaks, so the modes that use it are clipped a second time.
    high_band_clip(*this, v, reduced, true);
    CleanHighBandSpectrum(v, presence_start);
    if (stereo_mode_copy <= 3) high_band_clip(*this, v, reduced, false);

    // Low re-split at 100-200 Hz.
    add_into(mid_block, low_block, n);
    clip_spectral::BandLimit(v, mid_block, low_block, 0.0f, 0.0f, 100.0f, 200.0f);
    for (int32_t i = 0; i < n; i++) mid_block[i] -= low_block[i];

    // High share.
    {
        // The small start values keep the quotient in UpdateBandGainHigh defined when both parts
        // are silent.
        double e_high = 1e-5, e_rest = 1e-5;
        for (int32_t i = 0; i < n; i++) {
            e_high += static_cast<double>(high_block[i]) * high_block[i];
            const double rest = static_cast<double>(low_block[i] + mid_block[i] + presence_block[i]);
            e_rest += rest * rest;
        }
        band_gain_high = UpdateBandGainHigh(band_gain_high, static_cast<float>(e_high), static_cast<float>(e_rest));
    }

    ComputeExcessSignals(v, reduced);
    // Band filters of the excess signals: the bass part of the high excess
    // (into aux_block_c and aux_block_a), the presence excess below 200 Hz,
    // the mids of the high excess and of the excess above the bass.
    float* high_excess = aux_spectrum_a;
    // These low-frequency parts must be taken before the in-place filter further down, which
    // removes everything below 1200 Hz from high_excess.
    clip_spectral::BandLimit(v, high_excess, aux_block_c, 0.0f, 0.0f, 125.0f, 275.0f);
    if (bass_killer_legacy) {
        clip_spectral::BandLimit(v, high_excess, aux_block_a, 0.0f, 0.0f, 200.0f, 250.0f);
    } else {
        clip_spectral::BandLimit(v, high_excess, aux_block_a, 0.0f, 0.0f, bass_killer_start_hz, 200.0f);
    }
    clip_spectral::BandLimitInPlace(v, aux_spectrum_b, 0.0f, 0.0f, mids_killer_start_hz, 200.0f);
    clip_spectral::BandLimitInPlace(v, high_excess, 1200.0f, 3600.0f, -1.0f, -1.0f);
    clip_spectral::BandLimitInPlace(v, aux_block_b, 1200.0f, 3600.0f, -1.0f, -1.0f);
    ApplyBassKiller(v, spectrum, block);

    // Without the high schedule the mix uses the mids of the high excess; with it, the high band
    // itself, including what SegmentStage adds.
    float* mix = highs_gap_method != 0 ? high_block : aux_spectrum_a;
    if (highs_protection_reps > 0) {
        if (segment_mode != 0 && n >= 288) SegmentStage(*this);
        // Smoothing step: envelope and its inverse (in segment_ref, free again here).
        float* inv = segment_ref;
        // Where the envelope is zero the inverse is set to 0, so no infinity enters the smoothing
        // step. The pointers set next refer to this object's own buffers, whose contents change
        // with the next block, so they are renewed on each call.
        for (int32_t i = 0; i < n; i++) inv[i] = env_buf[i] > 0.0f ? 1.0f / env_buf[i] : 0.0f;
        smooth_state.smooth_envelope = env_buf;
        smooth_state.smooth_envelope_inverse = inv;
        smooth_state.soft_clip_on = soft_clip_mode;
        if (n >= 64)
            clip_spectral::SpectralSmoothStep(v, smooth_state, spectrum, aux_block_b, aux_spectrum_a, mix, level_copy);
    }

    SpectralMix(spectrum, block, mix);
    closing_step(*this, block);
}
