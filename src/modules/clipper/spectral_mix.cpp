/*
 * Rebuilds a channel block from its band blocks and the mix block, after clamping the extra bass
 * to a share of the summed bands. The new sum stays in aux_block_a, which the optional peak step
 * transforms, so mixing has to come first. A decaying envelope run over the weighted bin
 * magnitudes in both directions then decides which bins count as peaks.
 */
#include "modules/clipper/spectral_mix.h"

#include <algorithm>
#include <cmath>

#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/simd4.h"

namespace clip_pass {

void SumFourInto(int32_t n, float* out, const float* a, const float* b, const float* c, const float* d, float* s) {
    using V4 = Simd4Native;
    for (int32_t i = 0; i + 4 <= n; i += 4) {
        const V4::V sum = ((V4::load(a + i) + V4::load(b + i)) + V4::load(c + i)) + V4::load(d + i);
        // The old content of s goes into out before s is overwritten, so the two stores cannot be
        // swapped.
        V4::store(out + i, V4::load(s + i) + sum);
        V4::store(s + i, sum);
    }
}

void SumThreeInto(int32_t n, float* out, const float* a, const float* b, const float* c, const float* d, float* s) {
    for (int32_t i = 0; i < n; i++) {
        const float abc = a[i] + b[i] + c[i];
        out[i] = s[i] + d[i] + abc;
        s[i] = abc + d[i];
    }
}

void MarkSpectralPeaks(const float* values, uint8_t* marks, int32_t count, float u) {
    float m = 0.0f;
    for (int32_t k = 0; k < count; k++) {
        const float v = values[k];
        if (v >= m) {
            marks[k] = 1;
            m = v * u;
        } else {
            marks[k] = 0;
            m *= u;
        }
    }
    // The way back only clears marks. For values 1, 0.5, 0.9 and u = 0.8, the middle bin fails
    // against 0.8 from the left, while 0.9 beats 0.64, so both ends stay marked.
    for (int32_t k = count - 1; k >= 0; k--) {
        const float v = values[k];
        if (v >= m) {
            m = v * u;
        } else {
            marks[k] = 0;
            m *= u;
        }
    }
}

}  // namespace clip_pass

namespace {

// Gives 0 up to t, then climbs with slope 2 and meets x at 2t, so larger values pass unchanged.
// With t = 2, x = 3 gives 2 and x = 5 gives 5; negative x mirrors this.
inline float dead_zone(float x, float t) {
    return std::max(std::min(2.0f * (x - t), x), 0.0f) + std::min(std::max(2.0f * (x + t), x), 0.0f);
}

}  // namespace

void ChannelClipper::SpectralMix(float* p, float* out, float* mix) {
    const int32_t n = size;
    if (n <= 0) return;
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*this);
    float* W = aux_block_c;
    const float hp = highs_priority;

    // Limit of the extra bass component, then into the mix block.
    if (legacy_mode == 1) {
        for (int32_t i = 0; i < n; i++) {
            const float l = std::fabs(low_block[i] + mid_block[i] + presence_block[i]) * hp;
            W[i] = fmin_inline(fmax_inline(W[i], -l), l);
            mix[i] += W[i];
        }
    } else {
        clip_spectral::PeakRelativeSubtract(v, p, W, bass_killer_subtract[0]);
        const float tscale = highs_priority_threshold * 32768.0f;
        for (int32_t i = 0; i < n; i++) {
            const float l = std::fabs(low_block[i] + mid_block[i] + presence_block[i]) * hp;
            W[i] = fmin_inline(fmax_inline(dead_zone(W[i], tscale * env_buf[i]), -l), l);
        }
        clip_spectral::BandLimitInPlace(v, W, 0.0f, 0.0f, 200.0f, 300.0f);
        for (int32_t i = 0; i < n; i++) mix[i] += W[i];
    }

    // The block: bass compensation + the four blocks; aux_block_a keeps the sum.
    if (use_optimized_kernels() && n % 4 == 0) {
        clip_pass::SumFourInto(n, out, low_block, mid_block, presence_block, mix, aux_block_a);
    } else {
        clip_pass::SumThreeInto(n, out, low_block, mid_block, presence_block, mix, aux_block_a);
    }

    if (!legacy_mode_one) return;
    const float l = disable_distortion_on_little_highs ? HighBandExcess(p).first : 1.0f;
    clip_spectral::ForwardWorking(v, aux_block_a, p);
    const int32_t h = half;
    for (int32_t k = 0; k <= h; k++) {
        const float a = std::sqrt(p[2 * k] * p[2 * k] + p[2 * k + 1] * p[2 * k + 1]);
        fade_aux_table[k] = n7_reps20 ? a + 1e-8f
                                      : a * distortion_gain[k] * (1.0f + l * (allowance_curve[k] - 1.0f)) + 1e-8f;
    }
    // The decay per bin follows the bin width rate / n: 48000 Hz, n = 4096 and steepness 5 give r
    // = 0.586 and u = 0.414. Beyond r = 1, u is held at 0 instead of turning negative.
    const float r = rate * smoothe_peak_detection_steepness * 0.01f / static_cast<float>(n);
    const float u = r <= 1.0f ? 1.0f - r : 0.0f;
    clip_pass::MarkSpectralPeaks(fade_aux_table, peak_marks, h + 1, u);
}
