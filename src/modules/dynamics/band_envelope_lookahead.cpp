// The band-envelope engine's own look-ahead gain computer: a level-dependent
// boost (gain of 1 or more) that rises where the band's level stands above its
// long-term mean, let through only as fast as a transient detector with
// look-ahead allows, shaped by ramps before and after. It works on one value
// per 8 samples and interpolates back to samples at the end.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/core/numeric_estimates.h"
#include "modules/dynamics/band_envelope_engine.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// One follower step: falls linearly by s per block, jumps up to a larger input
// and then decays from it to 0 in about 1/d samples.
inline float follow(float x, float& v, float& s, float d) {
    v -= s;
    if (x > v) {
        v = x;
        s = 8.0f * d * x;
    }
    return v;
}

}  // namespace

void BandEnvelopeEngine::UpdateLookaheadRamps() {
    const int32_t N = blockLength;
    const int32_t nb = N / 8;
    if (nb < 1) return;
    const float fs = sampleRate;
    const int32_t Lb = std::max(8 * ((static_cast<int32_t>(settings->lookaheadTime * fs + 0.5f) + 4) / 8), 8);
    if (cachedLookahead[0] != N || cachedLookahead[1] != Lb || cachedLookahead[2] != overlap) {
        for (int32_t k = 0; k < nb; k++) {
            double qa = (overlap > 0) ? 8.0 * k / overlap : 1.0;
            double qb = (overlap > 0) ? (8.0 * k - Lb) / overlap : (8.0 * k - Lb >= 0 ? 1.0 : 0.0);
            if (std::isnan(qa)) qa = 1.0;
            if (std::isnan(qb)) qb = 1.0;
            rampNew[k] = static_cast<float>(0.5 * (1.0 - std::cos(kPi * std::clamp(qa, 0.0, 1.0))));
            rampDelayed[k] = static_cast<float>(0.5 * (1.0 - std::cos(kPi * std::clamp(qb, 0.0, 1.0))));
        }
        cachedLookahead[0] = N;
        cachedLookahead[1] = Lb;
        cachedLookahead[2] = overlap;
    }
}

void BandEnvelopeEngine::LookaheadKernel(int32_t channel) {
    const BandEnvelopeSettings& S = *settings;
    const int32_t c = channel;
    const int32_t N = blockLength;
    const int32_t nb = N / 8;
    float* out = lookaheadGain[c];
    if (nb < 1) {
        std::fill(out, out + N, 1.0f);
        return;
    }
    const int32_t nbNew = (N - overlap) / 8;
    const int32_t kNew = nb - overlap / 8;
    const float fs = sampleRate;
    const float* x = bandSignal + c * kEnvelopeRow;
    const float* weight = chainBuffers[2];
    const float* env = envLevel + c * kEnvelopeRow;
    // Level of block k: the largest detected level over its 8 samples (the
    // envelope rows hold one value per sample).
    auto blockLevel = [&](int32_t k) {
        float m = 0.0f;
        for (int32_t j = 0; j < 8; j++) m = fmax_inline(m, env[8 * k + j]);
        return m;
    };

    // 1. Block peaks.
    const int32_t Lb = std::max(8 * ((static_cast<int32_t>(S.lookaheadTime * fs + 0.5f) + 4) / 8), 8);
    float* peak = peakRow[c];
    {
        float p = lookaheadPeak[c];
        for (int32_t k = 0; k < nb; k++) {
            float m = 0.0f;
            for (int32_t j = 0; j < 8; j++) {
                const float w = weight ? weight[8 * k + j] : 1.0f;
                m = fmax_inline(m, std::fabs(x[8 * k + j]) * w);
            }
            p = fmin_inline(fmax_inline(p, m), blockLevel(k));
            peak[k] = p;
            if (k == nbNew - 1) lookaheadPeak[c] = p;
        }
    }

    // 2. Cross-fade ramps (shared by the channels; built here only when the
    // caller has not brought them up to date before the channel work).
    UpdateLookaheadRamps();

    // 3. Transient measure.
    float* tr = transientRow[c];
    float* prev = prevPeakRow[c];
    const int32_t lbBlocks = Lb / 8;
    auto clampBlock = [nb](int32_t j) { return std::min(std::max(j, 0), nb - 1); };
    for (int32_t k = 0; k < nb; k++) {
        const float Yn = prev[clampBlock(kNew + k)];
        const float Yd = prev[clampBlock(kNew - lbBlocks + k)];
        prev[k] = peak[k];
        const float Pn = 1.0f + rampNew[k] * peak[k] + (1.0f - rampNew[k]) * Yn;
        const float Pd = 1.0f + rampDelayed[k] * peak[std::max(k - lbBlocks, 0)] + (1.0f - rampDelayed[k]) * Yd;
        tr[k] = std::max(S.transientScale * (Pn / Pd - 1.0f) - S.transientOffset, 0.0f);
    }

    // 4. Hold.
    if (Lb >= 16) {
        const int32_t h = Lb / 16;
        for (int32_t k = 0; k + h < nb; k++) tr[k] = fmax_inline(tr[k], tr[k + h]);
    }

    // 5.-7. Followers.
    const float d = 1.0f / (static_cast<float>(static_cast<int32_t>(S.lookaheadTime * S.holdFactor * fs + 0.5f)) + 1.0f);
    auto forwardBackward = [&](const float* in, float* outRow, float& hold, float& step) {
        float v = hold, s = step;
        for (int32_t k = 0; k < nb; k++) {
            outRow[k] = follow(in[k], v, s, d);
            if (k == nbNew - 1) {
                hold = v;
                step = s;
            }
        }
        for (int32_t k = nb - 1; k >= 0; k--) outRow[k] = follow(outRow[k], v, s, d);
    };
    if (S.transientLimit < 9.99999f) {
        float* er = envelopeRow[c];
        forwardBackward(tr, er, envelopeHold[c], envelopeStep[c]);
        for (int32_t k = 0; k < nb; k++) tr[k] = fmin_inline(tr[k], S.transientLimit / std::max(er[k], 1e-8f));
    }
    forwardBackward(tr, tr, transientHold[c], transientStep[c]);

    // 8. Level histogram (decays by 9/10 per call, 8 counts per block).
    int32_t* hist = levelHistogram[c];
    for (int32_t b = 0; b < kEnvelopeHistogramBins; b++) hist[b] = static_cast<int32_t>(9LL * hist[b] / 10);
    float* E = coreRowA[c];  // block levels of this call
    for (int32_t k = 0; k < nb; k++) {
        E[k] = blockLevel(k);
        const float q = E[k] / 128.0f;
        const int32_t bin = (q >= 511.0f || std::isnan(q)) ? 511 : std::max(static_cast<int32_t>(q), 0);
        hist[bin] += 8;
    }

    // 9. Dynamics measure.
    {
        int64_t total = 0, m1 = 0, m2 = 0;
        for (int64_t b = 0; b < kEnvelopeHistogramBins; b++) {
            total += hist[b];
            m1 += hist[b] * b;
            m2 += hist[b] * b * b;
        }
        const int64_t mean = std::max<int64_t>(total ? m1 / total : 0, 1);
        const int64_t meanSquare = std::max<int64_t>(total ? m2 / total : 0, 1);
        const double spread =
            std::sqrt(std::max(1.0 - static_cast<double>(mean) / std::sqrt(static_cast<double>(meanSquare)), 0.0));
        dynamicsMeasure[c] = static_cast<float>(std::clamp(1.0 + S.dynamicsBias - spread, 0.0, 1.0));
    }

    // 10. Boost per block.
    float* boost = boostRow[c];
    {
        const float cc = 8.0108642578125e-05f;
        float M = meanLevel[c];
        if (!(M < 4e27f)) M = 1.0f;  // NaN or too large: start again
        M = std::max(M, -3.9e27f);
        float fl = floorTracker[c], ce = ceilingTracker[c];
        const float a0 = 1.0f - std::pow(1.0f - S.meanSpeed, 8.0f);
        const float b0 = std::pow(1.0f - S.meanSpeed, 8.0f);
        for (int32_t k = 0; k < nb; k++) {
            const float e = std::max(E[k], 1.0f);
            fl = std::max(std::min(fl * 1.000040054321289f, (1.0f - cc) * fl + cc * e), M / 32.0f);
            ce = std::min(std::max(ce * 0.99995995f, (1.0f - cc) * ce + cc * e), 32.0f * M);
            const float r = std::max(e / ce, fl / e);
            float a = a0, b = b0;
            if (r >= 2.0f) {
                // Faster, but never past the new level: a weight above 1
                // would make b negative and let the mean swing below zero
                // (and with it the ceiling tracker and the boost below 1).
                a = std::min(std::min(r - 1.0f, 32.0f) * a0, 1.0f);
                b = 1.0f - a;
            }
            M = a * e + b * M;
            const float g = std::min(8.0f * ce / e, 1.0f);
            const float xb = std::clamp(1.0f - (S.levelBoostSlope + S.levelBoostOffset) + S.levelBoostSlope * e / M,
                                        1.0f, 1.0f + S.maxBoost);
            boost[k] = (xb - 1.0f) * g * dynamicsMeasure[c] + 1.0f;
            if (k == nbNew - 1) {
                meanLevel[c] = M;
                floorTracker[c] = fl;
                ceilingTracker[c] = ce;
            }
        }
    }

    // 11. Without transient gating every rise passes.
    if (!(S.transientGate & 1)) std::fill(tr, tr + nb, 1.0f);

    // 12. Gated boost.
    {
        const float D = S.boostDepthB * S.boostDepth;
        float G = gatedBoost[c], P = prevBoost[c];
        for (int32_t k = 0; k < nb; k++) {
            const float u = boost[k];
            if (u > P) G += tr[k] * (u - P);
            G = fmin_inline(u, G);
            boost[k] = D * (G - 1.0f) + 1.0f;
            P = u;
            if (k == nbNew - 1) {
                gatedBoost[c] = G;
                prevBoost[c] = P;
                gainMeterA[c] = (P < 1.0f) ? 0.0f : 2.0f * (P - 1.0f);
                gainMeterB[c] = (G < 1.0f) ? 0.0f : 2.0f * (G - 1.0f);
            }
        }
    }

    // 13. Ramp ahead of a boost.
    const float rateMs = 1000.0f / std::max(fs, 1.0f);
    const float f1 = static_cast<float>(std::pow(1e8, -0.05 * S.preRampRate * rateMs));
    boost[nb - 1] = std::max(boost[nb - 1], 0.0f);
    for (int32_t k = nb - 2; k >= 0; k--) boost[k] = fmax_inline(boost[k], f1 * boost[k + 1]);

    // 14. Decay after it.
    {
        const float f2 = static_cast<float>(std::pow(1e8, -0.05 * S.releaseRampRate * rateMs));
        float v = releaseRampHold[c];
        for (int32_t k = 0; k < nb; k++) {
            boost[k] = fmax_inline(f2 * v, boost[k]);
            v = boost[k];
            if (k == nbNew - 1) releaseRampHold[c] = v;
        }
    }

    // 15. Linear interpolation back to samples.
    for (int32_t k = 0; k + 1 < nb; k++) {
        const float b0 = boost[k], b1 = boost[k + 1];
        for (int32_t j = 0; j < 8; j++) out[8 * k + j] = b0 * (1.0f - j / 8.0f) + b1 * (j / 8.0f);
    }
    for (int32_t j = 0; j < 8; j++) out[8 * (nb - 1) + j] = boost[nb - 1];
    for (int32_t i = 8 * nb; i < N; i++) out[i] = boost[nb - 1];
}
