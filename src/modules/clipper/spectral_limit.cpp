/*
 * Holds spectra down against reference spectra, in two independent ways. SpectralPeakPass works on
 * ready-made spectra: peak_band turns each reference into a blend of itself and the candidate, and
 * the candidate is then reassembled from those blends. SpectralLimit works on time samples: it
 * alternates windowed passes, whose limits come from per-window tables, with one pass over the
 * whole block. The tables outlast a call, so a call that does not build them relies on rows from
 * an earlier one.
 */
#include "modules/clipper/spectral_limit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/spectral_toolkit.h"

namespace clip_spectral {

namespace {

inline float mag(const float* s, int32_t k) {
    return std::sqrt(s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]);
}

struct PeakConstants {
    float g;      // smother G
    float a0;     // X W / 2
    float slope;  // 1 / (Y / 2)
    float floor;  // level x n / 2
};

// One band of the peak pass: rewrites ref over bins [lo, hi).
void peak_band(const PeakConstants& pc, const float* cand, float* ref, int32_t lo, int32_t hi) {
    // An empty range happens for ref_mid below n = 128, where d equals k45.
    if (lo >= hi) return;
    // Starting at 1 keeps the later divisions defined. Without any excess the share is 1/1, yet e
    // is 0 for every bin, so with G >= 0 the candidate passes unchanged.
    float max_ref = 1.0f, max_diff = 1.0f, sum = 1.0f;
    for (int32_t k = lo; k < hi; k++) {
        float c = mag(cand, k) + 1e-8f;
        float r = mag(ref, k) + 1e-8f;
        // In an unscaled transform a constant of amplitude A gives n A, a sine only n A/2; halving
        // bin 0 puts it on the scale of the floor.
        if (k == 0) {
            c *= 0.5f;
            r *= 0.5f;
        }
        const float diff = c - r;
        max_ref = std::max(max_ref, r);
        max_diff = std::max(max_diff, diff);
        sum += std::max(diff, 0.0f);
    }
    const float F = std::max(pc.floor, max_ref);
    const float I = std::min(std::max(pc.slope * (max_diff / sum - pc.a0), 0.0f), 1.0f);
    for (int32_t k = lo; k < hi; k++) {
        float c = mag(cand, k) + 1e-8f;
        float r = mag(ref, k) + 1e-8f;
        if (k == 0) {
            c *= 0.5f;
            r *= 0.5f;
        }
        const float e = std::max(c - std::max(F, r), 0.0f);
        // With G = 0.25 and I = 1, an excess of 0.2 max_diff gives weight 0, 0.6 gives 0.5 and the
        // full max_diff gives 1.
        const float w = I * std::max(e * (pc.g + 1.0f) / max_diff - pc.g, 0.0f);
        for (int j = 0; j < 2; j++) ref[2 * k + j] = (1.0f - w) * cand[2 * k + j] + w * ref[2 * k + j];
    }
}

}  // namespace

// Settings are copied, but hold_fresh points into the clipper, so the view must not outlive it.
PeakPassView MakePeakPassView(ChannelClipper& c) {
    PeakPassView v;
    v.sample_rate = c.rate;
    v.smother = c.prelimiter_smother;
    v.tones_only = c.prelimiter_tones_only;
    v.tones_only_threshold = c.prelimiter_tones_only_threshold;
    v.peak_hold = c.prelimiter_peak_hold;
    v.cut_hold = c.prelimiter_cut_hold;
    v.hold_fresh = &c.prelimiter_hold_fresh;
    return v;
}

void SpectralPeakPass(const PeakPassView& v, float* ref_all, float* ref_low, float* ref_mid, float* cand, int32_t n,
                      float level) {
    const int32_t half = n / 2;
    const float fs = v.sample_rate;
    const float nf = static_cast<float>(n);
    // At 48 kHz and n = 1024, k45 is 96 and d is 19.
    const int32_t k45 = std::min(static_cast<int32_t>(nf * 4500.0f / fs), half);
    const int32_t d = n >= 128 ? std::min({static_cast<int32_t>(nf * 800.0f / fs + 2.0f), half, k45}) : k45;

    const float X = v.tones_only;
    const float W = v.tones_only_threshold;
    const float Y = W <= 0.99f ? X * (1.0f - W) : 0.01f * X;
    PeakConstants pc;
    pc.g = v.smother;
    pc.a0 = X * W / 2.0f;
    // A vanishing Y, as with X = 0, makes the ramp a steep step instead of dividing by zero.
    pc.slope = Y >= 2e-9f ? 1.0f / (Y / 2.0f) : 1.0f / 1e-9f;
    pc.floor = level * nf / 2.0f;

    // All three blends need the untouched candidate, so they must finish before the loop below
    // overwrites it.
    peak_band(pc, cand, ref_low, 0, k45);
    peak_band(pc, cand, ref_mid, d, k45);
    peak_band(pc, cand, ref_all, 0, half + 1);

    for (int32_t k = 0; k <= half; k++) {
        const float m = mag(cand, k);
        const float* src;
        if (k < d) {
            src = ref_low;
        } else if (k < k45) {
            const float pm = ref_mid[2 * k] * ref_mid[2 * k] + ref_mid[2 * k + 1] * ref_mid[2 * k + 1];
            const float pl = ref_low[2 * k] * ref_low[2 * k] + ref_low[2 * k + 1] * ref_low[2 * k + 1];
            // Where both ranges overlap, the blend with less power wins; a tie takes ref_mid.
            src = pm > pl ? ref_low : ref_mid;
        } else {
            src = ref_all;
        }
        cand[2 * k] = src[2 * k];
        cand[2 * k + 1] = src[2 * k + 1];
        if (v.peak_hold) v.peak_hold[k] = std::max(v.peak_hold[k], m);
        // m was measured before the overwrite, so this is the magnitude removed; a bin that grew
        // cannot lower the hold.
        if (v.cut_hold) v.cut_hold[k] = std::max(v.cut_hold[k], m - mag(cand, k));
    }
    if (v.hold_fresh) *v.hold_fresh = true;
}

void SpectralLimit(const SpectralLimitView& v, float* scratch, int32_t order, int32_t n, int32_t overlap,
                   float* signal, float* reference, uint32_t first) {
    const int32_t B = v.fft_size;
    const int32_t hop = n - overlap;
    const RealFftSetup* small = fft_setups[order];
    const bool fast = use_optimized_kernels();
    int32_t windows = 0;
    // B = 4096, n = 256 and overlap = 128 give 31 windows.
    if (B >= n && hop > 0) windows = std::min((B - n) / hop + 1, v.limit_table_rows);

    auto take = [&](const float* from, int32_t o) {
        // The outer edges of the block have no neighbouring window, so the fade is switched off
        // there.
        overlap_copy_fade(scratch, from + o, n, overlap, o != 0, o != B - n, v.overlap_window);
        RealFftSetup::Forward(small, scratch, scratch, v.fft_work);
        ToWorkingLayout(scratch, n);
    };

    // Must run before the reference is transformed in place further down.
    if (first & 1u) {
        for (int32_t w = 0; w < windows; w++) {
            take(reference, w * hop);
            float* L = v.limit_tables + w * kSpectralLimitRow;
            const int32_t half = n / 2;
            float prev = 0.0f;
            float cur = mag(scratch, 0) + 1e-8f;
            for (int32_t k = 0; k <= half; k++) {
                const float next = k < half ? mag(scratch, k + 1) + 1e-8f : 0.0f;
                float m = cur;
                if (k > 0) m = std::max(m, prev);
                if (k < half) m = std::max(m, next);
                L[2 * k] = L[2 * k + 1] = m;
                prev = cur;
                cur = next;
            }
            // Neighbour maximum first, then boost: magnitudes 1, 5, 2 give bin 0 a limit of 10 and
            // bin 1 one of 8.75.
            const float low_boost[4] = {2.0f, 1.75f, 1.5f, 1.25f};
            for (int32_t k = 0; k < 4 && k <= half; k++) {
                L[2 * k] *= low_boost[k];
                L[2 * k + 1] *= low_boost[k];
            }
        }
    }

    // One windowed pass from `from` into `to`.
    auto windowed_pass = [&](const float* from, float* to) {
        for (int32_t w = 0; w < windows; w++) {
            const int32_t o = w * hop;
            take(from, o);
            const float* L = v.limit_tables + w * kSpectralLimitRow;
            const float dc = scratch[0];
            if (fast) {
                limit_bin_magnitudes_fast(n, scratch, L, 1.0f);
            } else {
                limit_bin_magnitudes(n, scratch, L, 1.0f);
            }
            // DC is clamped from its saved value, replacing the kernel's result. L[0] already
            // carries the boost of 2, so DC may reach four times the neighbour maximum.
            const float lim = 2.0f * std::fabs(L[0]);
            scratch[0] = std::min(std::max(dc, -lim), lim);
            FromWorkingLayout(scratch, n);
            RealFftSetup::Inverse(small, scratch, scratch, v.fft_work);
            const float s = 1.0f / static_cast<float>(n);
            for (int32_t i = 0; i < n; i++) scratch[i] *= s;
            overlap_copy_fade_b(scratch, to + o, n, overlap, o != 0, o != B - n, v.overlap_window);
        }
    };

    // Windows overlap, so writing into the source would feed limited samples to the next window;
    // hence the detour through limit_output.
    windowed_pass(signal, v.limit_output);

    // Whole block against the reference's spectrum.
    SpectralView sv;
    sv.fft_order = v.fft_order;
    sv.fft_size = B;
    sv.half_size = B / 2;
    sv.fft_work = v.fft_work;
    float* out = v.limit_output;
    ForwardWorking(sv, out, out);
    ForwardWorking(sv, reference, reference);
    if (fast) {
        limit_bin_magnitudes_ref_fast(B, out, reference, 1.0f);
    } else {
        limit_bin_magnitudes_ref(B, out, reference, 1.0f);
    }
    // The Nyquist value sits alone at float B. The ratio is capped at 1, so it is only ever
    // lowered: 8 against a reference of 2 is scaled by 0.25.
    const float ny = std::min((std::fabs(reference[B]) + 1e-8f) / (std::fabs(out[B]) + 1e-8f), 1.0f);
    out[B] *= ny;
    InverseWorking(sv, out);

    windowed_pass(v.limit_output, signal);
}

}  // namespace clip_spectral
