// Peak limit pass and ramp correction (see peak_limit_pass.h).
#include "modules/clipper/peak_limit_pass.h"

#include <algorithm>
#include <cmath>

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/simd4.h"

namespace clip_road {

// Negative passes are sorted out first because they could match the tests below: with c = 1, a =
// -1 equals c - 2 and would get 1.05.
float PassBoost(bool last_pass_boost, int32_t a, int32_t c) {
    if (!last_pass_boost || a < 0) return 1.0f;
    if (a == c - 2) return 1.05f;
    if (a == c - 1) return 1.2f;
    return 1.0f;
}

RampRule RampRuleFor(int32_t pass, int32_t order, int32_t n, bool smoothe_highs_early) {
    RampRule r;
    float w;
    if (smoothe_highs_early && (pass == 2 || pass == 4)) {
        w = static_cast<float>(pass) / 8.0f;
        r.upper_band = true;
    } else if (pass >= 11 && pass <= 13) {
        // Pass 11 gives d = 0.8 and w = 0.16; pass 13 gives d = 1 and w = 0.25.
        const float d = static_cast<float>(pass - 3) * 0.1f;
        w = d * d * 0.25f;
    } else {
        return r;
    }
    // w is a factor per bin, meant for order 12. Each halving of the block doubles the bin width,
    // so squaring w keeps the same fall per hertz: 0.25 becomes 0.0625 at order 11.
    int32_t squarings = 0;
    if (order == 11) squarings = 1;
    else if (order == 10) squarings = 2;
    else if (order == 9) squarings = 3;
    else if (order <= 8) squarings = 4;
    for (int32_t i = 0; i < squarings; i++) w *= w;
    r.w = w;
    const int32_t half = n / 2;
    // The slope reaches w after half / 2 bins: for n = 4096 and w = 0.25, y is 0.5 / 2048, so 1024
    // steps are needed.
    r.y = half > 0 ? 2.0f * w / static_cast<float>(half) : 0.0f;
    return r;
}

namespace {

// Fade state of the whole-block limit with the auxiliary table: one per
// thread, because the two channels of a block run on different threads and
// the state is only scratch plus a window cached by its width.
clip_spectral::SmoothCurveState& fade_state() {
    static thread_local clip_spectral::SmoothCurveState state;
    return state;
}

void forward_order(int32_t order, float* work, float* x, int32_t n) {
    RealFftSetup::Forward(fft_setups[order], x, x, work);
    clip_spectral::ToWorkingLayout(x, n);
}

// Mirrors forward_order step by step; the 1/n scale brings the samples back to their level before
// the forward transform.
void inverse_order(int32_t order, float* work, float* x, int32_t n) {
    clip_spectral::FromWorkingLayout(x, n);
    RealFftSetup::Inverse(fft_setups[order], x, x, work);
    simd4_scale(x, x, 1.0f / static_cast<float>(n), n);
}

}  // namespace
}  // namespace clip_road

// The low bit of b picks the input block. Short frames read it and write the other block, and the
// 1,024-point frames go the opposite way, so the result's place depends on which stages ran:
// callers must go on with the returned index.
int32_t ChannelClipper::PeakLimitPass(float* work, int32_t a, int32_t b, int32_t c, int32_t om, int32_t os,
                                      int32_t d, float x, bool spectrum_ready, bool no_aux_table) {
    using namespace clip_road;
    const int32_t n = size;
    float* blocks[2] = {block_copy, alt_block};
    float* wb = blocks[b & 1];
    float* wo = blocks[(b & 1) ^ 1];
    const float u = PassBoost(last_pass_boost, a, c);
    const bool fast = use_optimized_kernels();
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*this);

    if (a < c) {
        if (!spectrum_ready) clip_spectral::ForwardWorking(v, wb, wb);
        const float* aux =
            (a >= 0 && legacy_mode_one && bass_clip_enabled && !no_aux_table) ? fade_aux_table : nullptr;
        // The limit loosens slowly in late passes: without boost, pass 14 still has gain 1 and
        // pass 16 has 1.01.
        const float gain = (1.0f + std::max(static_cast<float>(a - 14) * 0.005f, 0.0f)) * u;
        clip_spectral::SmoothCurveState& st = fade_state();
        st.soft_clip_on = soft_clip_mode;
        st.peak_bin_flags = peak_marks;
        clip_spectral::SpectralFadeWindowed(v, st, wb, bin_limit, aux, n, !limit_dc, gain, 4500.0f);
        clip_spectral::InverseWorking(v, wb);
    } else if (spectrum_ready) {
        // Nothing to limit, but the block must leave as samples.
        clip_spectral::InverseWorking(v, wb);
    }

    const int32_t S = reps_mask;
    const bool short_frames = log2_size > 10 - (smallfilter ? 1 : 0) && a < d && (!direct_short || a >= d - 1) &&
                              S >= 32 && S <= n;
    if (!short_frames) return b;

    const float J = (1.0f + std::max(static_cast<float>(a - 12) * 0.01f, 0.0f)) * u;
    // Short rows are loosened by their own spread setting, by x and by J: with a zero setting, x =
    // 0.1, pass 14 and no boost this is 1.1 * 1.02 = 1.122.
    const float ls = (time_spread_and_airy[0] + 1.0f) * (x + 1.0f) * J;
    const int32_t hop = S - os;
    if (hop <= 0) return b;
    // Frame k uses limit row k, so the hop here must match the one the rows were built with. With
    // n = 4096, S = 256 and os = 128 there are 31 frames, the last at 3840. The frame at 0 gets no
    // fade-in and the one ending at n no fade-out, as no neighbour overlaps there.
    for (int32_t k = 0, pos = 0; pos <= n - S && k < kClipShortLimitRows; k++, pos += hop) {
        const bool fi = pos > 0, fo = pos < n - S;
        overlap_copy_fade(work, wb + pos, S, os, fi, fo, short_window);
        forward_order(reps_shift, fft_work, work, S);
        const float* row = ShortLimitRow(k);
        if (fast) {
            limit_bin_magnitudes_fast(S, work, row, ls);
        } else {
            limit_bin_magnitudes(S, work, row, ls);
        }
        inverse_order(reps_shift, fft_work, work, S);
        overlap_copy_fade_b(work, wo + pos, S, os, fi, fo, short_window);
    }

    // The short frames have already moved the result to the other block, hence the flipped index
    // on this and the next early return.
    if (direct_short || log2_size < 12 || a < 0 || a >= filter_reps) return b ^ 1;
    // x counts half as much as for the short frames: x = 0.2 gives 1.1 here and 1.2 there.
    const float lm = (time_spread_and_airy[1] + 1.0f) * (0.5f * x + 1.0f) * J;
    const int32_t mhop = 1024 - om;
    if (mhop <= 0) return b ^ 1;
    for (int32_t k = 0, pos = 0; pos <= n - 1024 && k < kClipMidLimitRows; k++, pos += mhop) {
        const bool fi = pos > 0, fo = pos < n - 1024;
        clip_spectral::WindowedCopy(work, wo + pos, om, fi, fo, mid_window);
        forward_order(10, fft_work, work, 1024);
        const float* row = MidLimitRow(k);
        if (fast) {
            limit_bin_magnitudes_fast(1024, work, row, lm);
        } else {
            limit_bin_magnitudes(1024, work, row, lm);
        }
        inverse_order(10, fft_work, work, 1024);
        overlap_copy_fade_b(work, wb + pos, 1024, om, fi, fo, mid_window);
    }
    return b;
}

// Works in place on bin_limit, the table PeakLimitPass limits against. Limits are only ever
// raised, and both slots of a pair are written together so that they stay equal.
void ChannelClipper::RampCorrection(int32_t pass) {
    const clip_road::RampRule rule = clip_road::RampRuleFor(pass, log2_size, size, smoothe_highs_early);
    if (rule.w < 0.0f) return;
    const int32_t M = half;
    const float W = rule.w, Y = rule.y;
    float* T = bin_limit;
    int32_t k0 = 0;
    float sub = 0.0f;
    if (rule.upper_band) {
        // Rounds the 3 kHz bin to a multiple of eight: at 44100 Hz and size 4096, 278 + 4 = 282
        // becomes 280.
        k0 = (static_cast<int32_t>(3000.0f / rate * static_cast<float>(size)) + 4) & ~7;
        if (k0 >= M) return;
        sub = 1.0f;
    }
    // Upward sweep: the share handed to the next bin starts at zero and grows by Y per bin up to
    // W. In the upper-band rule the carried value is also lowered by 1.
    float S = 0.0f, carry = 0.0f;
    for (int32_t k = k0; k < M; k++) {
        const float t = std::max(T[2 * k], carry - sub);
        T[2 * k] = T[2 * k + 1] = t;
        carry = std::min(W, S) * t;
        S += Y;
    }
    // Downward sweep: S goes on from where the upward sweep left it and steps back, so each bin
    // hands down about the share it handed up. In the full-band rule S starts near 2 W, which
    // holds the share at W over the upper half of the bins.
    for (int32_t k = M - 1; k >= k0; k--) {
        const float t = std::max(T[2 * k], carry);
        T[2 * k] = T[2 * k + 1] = t;
        carry = std::min(W, S) * t;
        S -= Y;
    }
}
