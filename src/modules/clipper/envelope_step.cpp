/*
 * Builds a per-sample clip limit by boosting the bass of a copy of the block, clipping that copy
 * and carrying the result back to the untouched source. The work buffer holds the boosted copy,
 * and its energy before and after the clip gives the target that the flat-level search must meet.
 * The out buffer is filled from the unclipped copy, rewritten over long runs and finally floored.
 * The source is read again in the late steps, so neither buffer may overlap it.
 */
#include "modules/clipper/envelope_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/simd4.h"

namespace clip_shaping {

float EnergyPlusOne(const float* x, int32_t n) {
    using V4 = Simd4Native;
    V4::V acc = V4::set1(0.0f);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V4::V v = V4::load(x + i);
        acc = acc + v * v;
    }
    float s = (V4::lane(acc, 0) + V4::lane(acc, 1)) + (V4::lane(acc, 2) + V4::lane(acc, 3));
    for (; i < n; i++) s += x[i] * x[i];
    return 1.0f + s;
}

// Keeps four partial sums and adds them in the same pairs as the vector form, because another
// order of additions could round differently.
float EnergyPlusOneScalar(const float* x, int32_t n) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t j = 0; j < 4; j++) lanes[j] += x[i + j] * x[i + j];
    float s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; i++) s += x[i] * x[i];
    return 1.0f + s;
}

float SearchFlatLevel(const float* source, const float* env, int32_t n, float t, float target) {
    float level = (t + 1.0f) * 0.5f;
    // The step is halved before each move, so the seven moves stay strictly between t and 1: t =
    // 0.5 starts at 0.75, moves by 0.125 first and ends within about 0.502 to 0.998.
    float step = (1.0f - t) * 0.5f;
    for (int32_t it = 0; it < 7; it++) {
        const float a = level * 32768.0f;
        float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int32_t j = 0; j < 4; j++) {
                const float v = std::min(a * env[i + j], std::fabs(source[i + j]));
                lanes[j] += v * v;
            }
        }
        float e = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        for (; i < n; i++) {
            const float v = std::min(a * env[i], std::fabs(source[i]));
            e += v * v;
        }
        e += 1.0f;
        step *= 0.5f;
        if (e < target) {
            level += step;
        } else if (e > target) {
            level -= step;
        }
    }
    return level * 32768.0f;
}

}  // namespace clip_shaping

void ChannelClipper::SpectralEnvelopeStep(const float* source, float* work, float* out, float t, float u) {
    const int32_t n = size;
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*this);
    const float* env = env_buf;

    // 1-3. Boost the bass by 1/t below k1, returning to unity at k2. A level
    // at or below zero would make the boost infinite: it is held at 1e-5.
    const float tb = t > 1e-5f ? t : 1e-5f;
    std::memcpy(work, source, sizeof(float) * n);
    clip_spectral::ForwardWorking(v, work, work);
    const int32_t k1 = clip_spectral::BinOfHz(static_clip_stopfreq_1, n, rate);
    const int32_t k2 = clip_spectral::BinOfHz(static_clip_stopfreq_2, n, rate);
    const float boost = 1.0f / tb;
    for (int32_t k = 0; k < k1; k++) {
        work[2 * k] *= boost;
        work[2 * k + 1] *= boost;
    }
    if (k2 >= k1) {
        const float span = static_cast<float>(k2 - k1 + 1);
        for (int32_t k = k1; k <= k2; k++) {
            const float x = static_cast<float>(k - k1) / span;
            // The reciprocal of the gain rises linearly from tb. With tb = 0.5 and four bins the
            // gains are 2, 1.6, 1.33 and 1.14, and the bin after k2 keeps 1.
            const float g = 1.0f / (tb * (1.0f - x) + x);
            work[2 * k] *= g;
            work[2 * k + 1] *= g;
        }
    }
    clip_spectral::InverseWorking(v, work);

    // 4. The source magnitude cut by the share by which the boosted sample
    // exceeds the envelope.
    for (int32_t i = 0; i < n; i++) {
        // Must run before the clip overwrites work. A boosted 20,000 against a limit of 16,384
        // gives a share of 0.8192, so a source sample of 10,000 becomes 8,192.
        const float share = std::min(32768.0f * env[i] / (std::fabs(work[i]) + 1e-5f), 1.0f);
        out[i] = share * std::fabs(source[i]);
    }
    const float b = clip_shaping::EnergyPlusOne(work, n);

    // 5. Clip the boosted block; the energy it keeps sets the target.
    if (soft_clip_mode && soft_clip_enable) {
        clip_kernels::SoftClipToEnvelope(*this, work, env, 1, 32768.0f);
    } else if (use_optimized_kernels()) {
        clip_kernels::ClampToEnvelopeVec(n, work, env, 32768.0f, clamp_upper, clamp_lower);
    } else {
        clip_kernels::ClampToEnvelope(n, work, env, 32768.0f, clamp_upper, clamp_lower);
    }
    const float c = clip_shaping::EnergyPlusOne(work, n);
    // Both energies include the added 1, so a silent block gives a ratio of 1 instead of 0 / 0.
    const float target = c / b * u;

    // 6. Flat level with the same energy share.
    const float a = clip_shaping::SearchFlatLevel(source, env, n, t, target);

    // 7. Long over-runs: one refined level per run of more than 48 samples.
    int32_t i = 0;
    while (i < n) {
        const float h = a * env[i];
        if (!(out[i] > h)) {
            i++;
            continue;
        }
        int32_t j = i + 1;
        while (j < n && (out[j] > h || std::fabs(source[j]) > h)) j++;
        if (i + 48 < j) {
            float s = 0.0f;
            for (int32_t k = i; k < j; k++) s += std::max(source[k] - out[k], 0.0f);
            float r = a;
            // Here the step is halved after each move, so r can travel about a quarter of a either
            // way. It rises while the run would lose more than step 4 took from it.
            float step = a / 8.0f;
            for (int32_t it = 0; it < 7; it++) {
                float tr = 0.0f;
                for (int32_t k = i; k < j; k++) tr += std::max(source[k] - r * env[k], 0.0f);
                if (tr > s) {
                    r += step;
                } else if (tr < s) {
                    r -= step;
                }
                step *= 0.5f;
            }
            for (int32_t k = i; k < j; k++) out[k] = r * env[k];
        }
        i = j + 1;
    }

    // 8. Floor at the flat level.
    for (int32_t k = 0; k < n; k++) out[k] = std::max(out[k], a * env[k]);
}
