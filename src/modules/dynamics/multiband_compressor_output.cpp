// Output stage of the multiband compressor: neighbour links (plain and dB
// forms), the band clipper with its spectral clean-up, the gain meters and
// histogram, the output curve and the expansion path of the gain types.
//
// Gains of the band-gain engines are linear with unity at 1.0.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/dynamics/multiband_compressor.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace {

constexpr float kGainFloor = 1e-7f;
constexpr float kUnity = 1.0f;          // unity gain of the band engines
constexpr float kHistogramScale = 64.0f;  // histogram bins per unit gain (unity at bin 64)

// The expansion path's position loops in lanes (eight where the build has
// them, else four): each lane does the scalar loop's operations for its
// position, with std::min / std::max in their operand order ((b < a) ? b : a
// and (a < b) ? b : a), so the results are the same bit for bit.
#if defined(__GNUC__) || defined(__clang__)
#define KV_EXPANSION_LANES 1
using ExpansionLanes = SimdWideNative;
using ExpV = ExpansionLanes::V;
constexpr int32_t kExpWidth = static_cast<int32_t>(sizeof(ExpV) / sizeof(float));
inline ExpV exp_max(ExpV a, ExpV b) { return (a < b) ? b : a; }
inline ExpV exp_min(ExpV a, ExpV b) { return (b < a) ? b : a; }
inline ExpV exp_sqrt(ExpV a) {
#if defined(KV_SIMD8)
    return (ExpV)_mm256_sqrt_ps((__m256)a);
#elif defined(__SSE__)
    return (ExpV)_mm_sqrt_ps((__m128)a);
#else
    for (int32_t j = 0; j < kExpWidth; j++) a[j] = std::sqrt(a[j]);
    return a;
#endif
}
#endif

// One position of the expansion merge: the band's merged gain (its own gain
// g times the position's merge factor f, unity where there is none, f = -1)
// mixed in by w and held within [bottom, top] into y; the ratio of the mixed
// gain to the held one into ratio. The full merge's lanes do the same.
inline void merge_position(float g, float f, float w, float top, float bottom, float& y, float& ratio) {
    const float merged = f != -1.0f ? g * f : kUnity;
    const float x = kUnity + (merged - kUnity) * w;
    y = std::max(std::min(x, top), bottom);
    ratio = x / y;
}

float guard_state(float v) {
    if (!(v > -4e27f && v < 4e27f)) return 1.0f;
    v = std::max(v, -3.9e27f);
    return v < 1e-4f ? 1.0f : v;
}

}  // namespace

const LevelControlValues* MultibandCompressor::BandLevel(int32_t index) const {
    if (params_.has_gain[index] && params_.gain[index].has_level) return &params_.gain[index].level;
    if (params_.has_envelope[index] && params_.envelope[index].has_level) return &params_.envelope[index].level;
    return nullptr;
}

void MultibandCompressor::ApplyGainKernelDb(float* g, const float* m, const float* m2, float b, float b2, int32_t n,
                                            int32_t blockLen, int32_t saveLength, float rate, float w, float* s1,
                                            float* s2) {
    if (b >= 32.0f || n <= 0 || !g || !m) return;
    // Amounts below 1 dB would weight the neighbour by more than 1 and give
    // negative blends; they act as 1 dB.
    const float x1 = 1.0f / std::max(b, 1.0f);
    const float x2 = m2 ? 1.0f / std::max(b2, 1.0f) : 0.0f;
    auto blend = [](float x, float other, float own) {
        return 1.0f / (x / std::max(other, kGainFloor) + (1.0f - x) / std::max(own, kGainFloor));
    };
    if (!m2 && w >= 0.999f) {
        for (int32_t i = 0; i < n; i++) g[i] = std::min(blend(x1, m[i], g[i]), g[i]);
        return;
    }
    float S1 = guard_state(s1 ? *s1 : 1.0f);
    float S2 = guard_state(s2 ? *s2 : 1.0f);
    float P = 1.0f;
    if (w < 0.999f && rate > 0.0f)
        P = static_cast<float>(std::pow(1.0 + static_cast<double>(w),
                                        static_cast<double>(blockLen) / (static_cast<double>(n) * rate)));
    const float c = P - 1.0f, a = c / 24.0f;
    const float c2 = w >= 0.999f ? 1.0f : c / 2.0f, a2 = w >= 0.999f ? 0.0f : c2 / 24.0f;
    const int32_t p = blockLen > 0 ? static_cast<int32_t>(static_cast<int64_t>(blockLen - saveLength) * n / blockLen) : 0;
    for (int32_t i = 0; i < n; i++) {
        const float gi = std::max(g[i], kGainFloor);
        float h1 = blend(x1, m[i], gi);
        S1 = a + c * h1 / gi + (1.0f - c) * S1;
        h1 = std::max(h1, std::min(S1, 1.0f) * gi);
        if (m2) {
            float h2 = blend(x2, m2[i], gi);
            S2 = a2 + c2 * h2 / gi + (1.0f - c2) * S2;
            h2 = std::max(h2, std::min(S2, 1.0f) * gi);
            g[i] = std::min({h1, h2, g[i]});
        } else {
            g[i] = std::min(h1, g[i]);
        }
        if (i == p) {
            if (s1) *s1 = S1;
            if (s2 && m2) *s2 = S2;
        }
    }
}

void MultibandCompressor::ApplyNeighbourLinks(int32_t channel, int32_t n, int32_t saveLength) {
    const MultibandOutputValues& v = outputValues;
    const int32_t N = activeBands;
    if (N < 2 || compressorType == 1) return;
    const bool dyn = compressorType == 3 || compressorType == 7;
    struct Row {
        int32_t flag, minN, t, nb;
        float db, frac;
    };
    const Row rows[7] = {
        {},
        {1, 4, 1, 2, v.dbLinkSecond, v.linkSecond},
        {0, 2, 0, 1, v.dbLinkLow, v.linkLow},
        {N - 4, 6, N - 4, N - 5, v.dBlink_Nm4_Nm3, 0.0f},
        {N - 3, 6, N - 3, N - 4, v.dBlink_Nm3_Nm2, 0.0f},
        {N - 2, 4, N - 2, N - 3, v.dBlink_Nm2_Nm1, v.link_Nm2_Nm1},
        {N - 1, 2, N - 1, N - 2, v.dBlink_Nm1_N, v.link_Nm1_N},
    };
    auto usable = [&](int32_t b) { return b >= 0 && b < N && gainEngine[b] && Processed(b); };
    auto apply = [&](int32_t r, int32_t third, float extra) {
        const Row& row = rows[r];
        if (N < row.minN || !usable(row.flag) || !bandCoupled[row.flag]) return;
        if (!usable(row.t) || !usable(row.nb)) return;
        float* g = FinalGain(row.t, channel);
        const float* m = FinalGain(row.nb, channel);
        if (!dyn) {
            if (row.frac > 0.0f) ApplyGainKernel(g, m, n, row.frac, params_.compressor.link_method != 0);
            return;
        }
        const float* m2 = third >= 0 && extra >= 0.0f && usable(third) ? FinalGain(third, channel) : nullptr;
        ApplyGainKernelDb(g, m, m2, row.db, extra, n, blockN, saveLength, sampleRate, v.dBlink_slow,
                          &linkState[row.t][channel], &secondLinkState[row.t][channel]);
    };
    if (!dyn || v.dBlink_soft != 1) {
        for (int32_t r = 1; r <= 6; r++) apply(r, -1, -1.0f);
        return;
    }
    auto product = [](float a, float b) { return a < 32.0f && b < 32.0f ? a * b : -1.0f; };
    apply(2, -1, -1.0f);
    apply(1, -1, -1.0f);
    apply(6, N - 3, product(v.dBlink_Nm2_Nm1, v.dBlink_Nm2_N));
    apply(5, N - 4, product(v.dBlink_Nm3_Nm2, v.dBlink_Nm3_Nm1));
    apply(4, -1, -1.0f);
    apply(3, -1, -1.0f);
}

float MultibandCompressor::ClipBand(int32_t band, int32_t channel, float* x, int32_t n) {
    const MultibandOutputValues& v = outputValues;
    if (band < 0 || band >= kMbMaxBands || !x || n <= 0) return 0.0f;
    const float level = v.band_clip_level[band];
    if (level >= kClipOff) {
        bandClipMeter[band][0] = bandClipMeter[band][1] = 1.0f;
        return 0.0f;
    }
    const float T =
        level * (BandLevel(GainRecordIndex(band)) ? BandLevel(GainRecordIndex(band))->amplification_out : 1.0f);
    float R = 0.0f;
    if (T > 0.0f) {
        const float* win = v.clipWindow;
        if (v.soft_clip[band]) {
            // Soft clipping: unity below half the clip level, then a rational
            // curve with continuous slope that approaches the clip level.
            for (int32_t i = 0; i < n; i++) {
                const float lim = T * (win ? win[i] : 1.0f);
                const float k = 0.5f * lim, span = lim - k;
                const float ax = std::fabs(x[i]);
                float y = x[i];
                if (ax > k) {
                    const float over = ax - k;
                    y = std::copysign(k + span * over / (span + over), x[i]);
                }
                clipResidual[i] = y - x[i];
                R = std::max(R, std::fabs(clipResidual[i]));
            }
        } else {
            for (int32_t i = 0; i < n; i++) {
                const float lim = T * (win ? win[i] : 1.0f);
                const float y = std::max(-lim, std::min(x[i], lim));
                clipResidual[i] = y - x[i];
                R = std::max(R, std::fabs(clipResidual[i]));
            }
        }
        if (R > 0.0f) {
            // The clip distortion is kept to the band: the residual is weighted
            // by the band's bin shape before it is added back.
            const int32_t log2n = fft_.log2_size;
            if (n == (1 << log2n) && fftSetup[log2n] && live) {
                float* spec = clipSpectrum;
                RealFftSetup::Forward(fftSetup[log2n], clipResidual, spec, fftWork[channel & 1]);
                spec[n] = spec[1];
                spec[1] = 0.0f;
                spec[n + 1] = 0.0f;
                const float* shape = live->analysisShape[band];
                for (int32_t k = 0; k <= n / 2; k++) {
                    const float w = shape[k];
                    const float f = w <= 0.5f ? 2.0f * w : 1.0f;
                    spec[2 * k] *= f;
                    spec[2 * k + 1] *= f;
                }
                spec[1] = spec[n];
                RealFftSetup::Inverse(fftSetup[log2n], spec, clipResidual, fftWork[channel & 1]);
                const float inv = 1.0f / static_cast<float>(n);
                for (int32_t i = 0; i < n; i++) clipResidual[i] *= inv;
                clipTransforms++;
            }
            // The weighted residual can leave small overshoots where the shape
            // cut part of the correction; the clip level is a hard bound.
            for (int32_t i = 0; i < n; i++) {
                const float lim = T * (win ? win[i] : 1.0f);
                x[i] = std::max(-lim, std::min(x[i] + clipResidual[i], lim));
            }
        }
    }
    const float meter = (T + 1e-9f) / (R + T + 1e-9f);
    const bool reset = clipMeterReset[band] != 0;
    clipMeterReset[band] = 0;
    for (int32_t c = 0; c < 2; c++) bandClipMeter[band][c] = std::min(reset ? 1.0f : bandClipMeter[band][c], meter);
    return R;
}

void MultibandCompressor::UpdateGainMeters(int32_t band, int32_t channel, int32_t channels, const float* g,
                                           int32_t n) {
    if (band < 0 || band >= kMbMaxBands || !g || n <= 0 || channel < 0 || channel > 1) return;
    float m1 = 1.0f;
    for (int32_t i = 0; i < n; i++) m1 = std::min(m1, g[i]);
    meterReduction[band][channel] = m1;
    ditherState = ditherState * 214013u + 2531011u;
    const float d = static_cast<float>((ditherState >> 16) & 0x7fffu) / 32768.0f;
    const float pos = kHistogramScale * g[n / 2] + d;
    // A NaN or negative gain lands in bin 0 rather than outside the table.
    const int32_t bin = !(pos >= 0.0f) ? 0 : (pos >= 256.0f ? 255 : static_cast<int32_t>(pos));
    gainHistogram[channel][bin]++;
    gainHistogramCount[channel]++;
    if (channels == 1 && channel == 0) {
        meterReduction[band][1] = m1;
        gainHistogram[1][bin]++;
        gainHistogramCount[1]++;
    }
}

void MultibandCompressor::ApplyOutputCurve(float* samples, int32_t channels, int32_t n) {
    if (!outputValues.outputCurveOn || !samples) return;
    const int32_t log2n = fft_.log2_size;
    if (n != (1 << log2n) || !fftSetup[log2n]) return;
    const float inv = 1.0f / static_cast<float>(n);
    for (int32_t c = 0; c < std::min(channels, 2); c++) {
        float* y = samples + c * kMbChannelStride;
        float* spec = clipSpectrum;
        RealFftSetup::Forward(fftSetup[log2n], y, spec, fftWork[c]);
        spec[n] = spec[1];
        spec[1] = 0.0f;
        spec[n + 1] = 0.0f;
        if (optimised_path())
            ComplexMultiply(n / 2, outputCurve, spec);
        else
            ScaleBinsPlain(n / 2, outputCurve, spec);
        spec[1] = spec[n];
        RealFftSetup::Inverse(fftSetup[log2n], spec, y, fftWork[c]);
        for (int32_t i = 0; i < n; i++) y[i] *= inv;
    }
}

float MultibandCompressor::FoldMin(float init, const float* g, int32_t n) {
    float low = init;
    int32_t i = 0;
#if defined(KV_EXPANSION_LANES)
    // Lane by lane, then across the lanes: std::min keeps its left operand
    // unless the right one is smaller, so a NaN value is passed over and a
    // NaN start stays. The order changes only which of two equal values is
    // kept, and equal values have the same bits unless they are zeros of
    // either sign: a zero result is worked out again in order.
    constexpr int32_t kStep = 4 * kExpWidth;
    if (optimised_path() && n >= kStep) {
        ExpV a0 = ExpansionLanes::set1(init), a1 = a0, a2 = a0, a3 = a0;
        for (; i + kStep <= n; i += kStep) {
            a0 = exp_min(a0, ExpansionLanes::loadu(g + i));
            a1 = exp_min(a1, ExpansionLanes::loadu(g + i + kExpWidth));
            a2 = exp_min(a2, ExpansionLanes::loadu(g + i + 2 * kExpWidth));
            a3 = exp_min(a3, ExpansionLanes::loadu(g + i + 3 * kExpWidth));
        }
        const ExpV a = exp_min(exp_min(a0, a1), exp_min(a2, a3));
        for (int32_t j = 0; j < kExpWidth; j++) low = std::min(low, a[j]);
        for (; i < n; i++) low = std::min(low, g[i]);
        if (low != 0.0f) return low;
        low = init;
        i = 0;
    }
#endif
    for (; i < n; i++) low = std::min(low, g[i]);
    return low;
}

void MultibandCompressor::ExpansionPath(ScratchPool* pool, int32_t channels, int32_t newSamples, int32_t blockWord,
                                        int32_t overlap) {
    const int32_t N = activeBands;
    if (N < 1 || compressorType == 1 || !gainEngine[0] || !pool) return;
    channels = std::clamp(channels, 0, 2);
    const double rate = sampleRate > 0.0f ? sampleRate : 0.0;
    const float dt = rate > 0.0 ? static_cast<float>(newSamples / rate) : 0.0f;
    float T[kMbMaxBands], M[kMbMaxBands];
    UpdateExpansionGains(dt, T, M);

    // Every participating band needs its coupled-gain set.
    for (int32_t b = 0; b < N; b++)
        if (Processed(b) && (!gainEngine[b] || !gainEngine[b]->coupled_gain_set)) return;

    // 3. Merge, clamp and (with sudden-jump protection) follow, per channel.
    float* P = claim_ss(pool);
    float* Q = P ? claim_ss(pool) : nullptr;
    if (!P || !Q) {
        // Without work sets the band gains stay as the band work left them.
        if (P) release_ss(pool, P);
        return;
    }
    const int32_t shift = gainEngine[0]->upsample_gain ? gainEngine[0]->control_shift : 0;
    const int32_t nc = std::min(blockN >> shift, kMbChannelStride);
    const int32_t u = std::clamp((blockWord - overlap) >> shift, 0, std::max(nc - 1, 0));
    // With stream gains at the full rate and no sudden-jump follower, a
    // channel's merged gains are read only at the save point (StreamBandGains
    // lays its line over the rest), apart from channel 0's lowest gain of the
    // block, which the next block's expansion goes on from.
    const int32_t hop = blockWord - overlap;
    bool savePointOnly = streamGains && shift == 0 && nc == blockN && hop >= 1 && hop < blockN && u == hop &&
                         !outputValues.suddenJump;
    for (int32_t b = 0; b < N; b++)
        if (Processed(b) && gainEngine[b]->upsample_gain) savePointOnly = false;
    double clipSum = 0.0;
    for (int32_t c = 0; c < channels; c++) {
        MergeExpansionGains(c, T, M, P, Q, nc, u, &clipSum, savePointOnly && c != 0);
        FollowExpansionJumps(c, T, P, Q, nc, u, rate);
        FinishExpansionBands(c, nc);
        if (streamGains) StreamBandGains(c, blockN, hop, M);
    }
    release_ss(pool, Q);
    release_ss(pool, P);
    const float denom = static_cast<float>(N * std::max(channels, 1));
    expansionClipMeter = std::max(expansionClipMeter * std::pow(0.0001f, dt),
                                  static_cast<float>(std::sqrt(clipSum / denom)));
}

void MultibandCompressor::UpdateExpansionGains(float dt, float* T, float* M) {
    const MultibandOutputValues& v = outputValues;
    const int32_t N = activeBands;
    // 1. Overall level of the bands relative to their thresholds.
    double sum = 0.0;
    for (int32_t b = 0; b < N; b++)
        for (int32_t c = 0; c < 2; c++)
            if (expansionLevel[b][c] > 0.0f) sum += double(expansionLevel[b][c]) * expansionLevel[b][c];
    const float r = 1.0f / std::max(static_cast<float>(std::sqrt(sum)), 0.001f);

    // 2. Expansion state and gain per band.
    for (int32_t b = 0; b < N; b++) {
        T[b] = std::max((BandLevel(GainRecordIndex(b)) ? BandLevel(GainRecordIndex(b))->threshold : 1.0f),
                        1e-9f);
        // Speech reduces the band's whole correction, its cut as well as its
        // boost: with the cut left whole a voice's strong low bands are still
        // pulled down, and the compressors after them lift the rest of their
        // bands (the rumble under a voice) by as much.
        const float voice = 1.0f - v.voiceAmount * std::max(v.expansionVoice[b], v.voice_effect_allbands);
        M[b] = kUnity * std::pow(10.0f, 0.05f * v.expansionFloor[b] * voice);
        const float a = v.expansionThreshold[b];
        float s = expansionState[b];
        float own = 0.0f;
        for (int32_t c = 0; c < 2; c++)
            if (expansionLevel[b][c] > 0.0f) own += expansionLevel[b][c] * expansionLevel[b][c];
        const float m = r * std::sqrt(own);
        if (a > 0.016f && m < a) {
            const float q = (a - m) / a;
            const float p = expansionBandGain[b];
            const float d = p >= kUnity ? 8.685889f * std::log(p / kUnity) : 0.0f;
            s += (v.expansionSpeed[b] * d / 6.0f) * q * dt;
            s = std::max(s, v.expansionLimit[b] - d);
            s = std::min(s, v.expansionLimit[b]);
            expansionDepth[b] = std::max(expansionDepth[b], q);
        } else {
            s = std::max(s - v.expansionRelease[b] * dt, 0.0f);
        }
        expansionState[b] = s;
        expansionGain[b] = kUnity * std::pow(10.0f, 0.05f * std::max(v.expansionLimit[b] - s, 0.0f) * voice);
    }
}

void MultibandCompressor::NoteExpansionLevel(int32_t b, int32_t c, float T, int32_t nc) {
    if (outputValues.expansionThreshold[b] <= 0.016f) {
        expansionLevel[b][c] = -1.0f;
        expansionState[b] = 0.0f;
        return;
    }
    const BandGainEngine* e = gainEngine[b];
    double e2 = 0.0;
    const float* det = e->detector_set ? e->detector_set + c * kBandStride : nullptr;
    for (int32_t i = 0; det && i < nc; i++) e2 += double(det[i]) * det[i];
    expansionLevel[b][c] = static_cast<float>(std::sqrt(e2) / T);
}

void MultibandCompressor::MergeExpansionGains(int32_t c, const float* T, const float* M, float* P, float* Q,
                                              int32_t nc, int32_t u, double* clipSumOut, bool savePointOnly) {
    const MultibandOutputValues& v = outputValues;
    const int32_t N = activeBands;
    if (savePointOnly && u >= 0 && u < nc) {
        MergeExpansionGainsAt(c, T, M, u, clipSumOut);
        return;
    }
    double clipSum = *clipSumOut;
#if defined(KV_EXPANSION_LANES)
    const int32_t lanes_end = optimised_path() ? nc - nc % kExpWidth : 0;
    const ExpV floor_v = ExpansionLanes::set1(kGainFloor), unity_v = ExpansionLanes::set1(kUnity);
#else
    const int32_t lanes_end = 0;
#endif
    std::fill(P, P + nc, 0.0f);
    // The bands' squared thresholds add up to the same sum at every position.
    float qs = 0.0f;
    for (int32_t b = 0; b < N; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->mix_active[c] = 1;
        const float* g = e->output_gain + c * kBandStride;
        const float q = T[b] / kUnity;
        qs += q * q;
#if defined(KV_EXPANSION_LANES)
        const ExpV T_v = ExpansionLanes::set1(T[b]);
        for (int32_t i = 0; i < lanes_end; i += kExpWidth) {
            const ExpV t = T_v / exp_max(ExpansionLanes::loadu(g + i), floor_v);
            ExpansionLanes::storeu(P + i, ExpansionLanes::loadu(P + i) + t * t);
        }
#endif
        for (int32_t i = lanes_end; i < nc; i++) {
            const float t = T[b] / std::max(g[i], kGainFloor);
            P[i] += t * t;
        }
        NoteExpansionLevel(b, c, T[b], nc);
    }
    // The merge factor of a position is the same for every band: Q holds
    // it from here on (until it is cleared below), -1 where there is none.
    if (qs > 0.0f) {
        int32_t i = 0;
#if defined(KV_EXPANSION_LANES)
        const ExpV qs_v = ExpansionLanes::set1(qs);
        for (; i < lanes_end; i += kExpWidth)
            ExpansionLanes::storeu(Q + i, exp_sqrt(ExpansionLanes::loadu(P + i) / qs_v));
#endif
        for (; i < nc; i++) Q[i] = std::sqrt(P[i] / qs);
    } else {
        std::fill(Q, Q + nc, -1.0f);
    }
    for (int32_t b = 0; b < N; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        const float* g = e->output_gain + c * kBandStride;
        float* y = e->coupled_gain_set + c * kBandStride;
        float* ratio = expansionRatio + b * kMbChannelStride;
        const float w = v.expansionMix[b];
        const float top = expansionGain[b], bottom = M[b];
#if defined(KV_EXPANSION_LANES)
        const ExpV w_v = ExpansionLanes::set1(w), top_v = ExpansionLanes::set1(top),
                   bottom_v = ExpansionLanes::set1(bottom);
        for (int32_t i = 0; i < lanes_end; i += kExpWidth) {
            const ExpV qi = ExpansionLanes::loadu(Q + i);
            const ExpV merged = qi != -1.0f ? ExpansionLanes::loadu(g + i) * qi : unity_v;
            const ExpV x = unity_v + (merged - unity_v) * w_v;
            const ExpV yi = exp_max(exp_min(x, top_v), bottom_v);
            ExpansionLanes::storeu(y + i, yi);
            ExpansionLanes::storeu(ratio + i, x / yi);
        }
        if (u < lanes_end && ratio[u] > 1.0f) clipSum += double(ratio[u] - 1.0f) * (ratio[u] - 1.0f);
#endif
        for (int32_t i = lanes_end; i < nc; i++) {
            merge_position(g[i], Q[i], w, top, bottom, y[i], ratio[i]);
            if (i == u && ratio[i] > 1.0f) clipSum += double(ratio[i] - 1.0f) * (ratio[i] - 1.0f);
        }
    }
    *clipSumOut = clipSum;
}

void MultibandCompressor::MergeExpansionGainsAt(int32_t c, const float* T, const float* M, int32_t u,
                                                double* clipSumOut) {
    const MultibandOutputValues& v = outputValues;
    const int32_t N = activeBands;
    // The operations of the full merge at position u, in its order: the
    // bands' sums, the merge factor, then each band's merged gain and ratio.
    float p = 0.0f, q2 = 0.0f;
    for (int32_t b = 0; b < N; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->mix_active[c] = 1;
        const float g = e->output_gain[c * kBandStride + u];
        const float q = T[b] / kUnity;
        const float t = T[b] / std::max(g, kGainFloor);
        p += t * t;
        q2 += q * q;
        NoteExpansionLevel(b, c, T[b], blockN);
    }
    const float f = q2 > 0.0f ? std::sqrt(p / q2) : -1.0f;
    double clipSum = *clipSumOut;
    for (int32_t b = 0; b < N; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        const float g = e->output_gain[c * kBandStride + u];
        float* y = e->coupled_gain_set + c * kBandStride;
        float* ratio = expansionRatio + b * kMbChannelStride;
        merge_position(g, f, v.expansionMix[b], expansionGain[b], M[b], y[u], ratio[u]);
        if (ratio[u] > 1.0f) clipSum += double(ratio[u] - 1.0f) * (ratio[u] - 1.0f);
    }
    *clipSumOut = clipSum;
}

void MultibandCompressor::FollowExpansionJumps(int32_t c, const float* T, const float* P, float* Q, int32_t nc,
                                               int32_t u, double rate) {
    const MultibandOutputValues& v = outputValues;
    const int32_t N = activeBands;
#if defined(KV_EXPANSION_LANES)
    const int32_t lanes_end = optimised_path() ? nc - nc % kExpWidth : 0;
    const ExpV floor_v = ExpansionLanes::set1(kGainFloor), unity_v = ExpansionLanes::set1(kUnity);
#else
    const int32_t lanes_end = 0;
#endif
    for (int32_t b = 0; b < N; b++) {
        const float f = expansionFollowerSaved[b];
        expansionFollower[b] = (f > -4e27f && f < 4e27f) ? f : 1.0f;
    }
    bool aligned = true;
    for (int32_t b = 0; b < N; b++)
        if (Processed(b) && !gainEngine[b]->aligned_gain_set) aligned = false;
    if (v.suddenJump && aligned) {
        // Q: the bands' merged gains against their own, read by the scale below.
        std::fill(Q, Q + nc, 0.0f);
        for (int32_t b = 0; b < N; b++) {
            if (!Processed(b)) continue;
            const float* g = gainEngine[b]->output_gain + c * kBandStride;
            const float* y = gainEngine[b]->coupled_gain_set + c * kBandStride;
#if defined(KV_EXPANSION_LANES)
            const ExpV T_v = ExpansionLanes::set1(T[b]);
            for (int32_t i = 0; i < lanes_end; i += kExpWidth) {
                const ExpV t =
                    T_v * ExpansionLanes::loadu(y + i) / (unity_v * exp_max(ExpansionLanes::loadu(g + i), floor_v));
                ExpansionLanes::storeu(Q + i, ExpansionLanes::loadu(Q + i) + t * t);
            }
#endif
            for (int32_t i = lanes_end; i < nc; i++) {
                const float t = T[b] * y[i] / (kUnity * std::max(g[i], kGainFloor));
                Q[i] += t * t;
            }
        }
        const double base = std::clamp(1.0 - 0.1 / std::max(double(v.ReleaseMultiplier), 1e-6), 0.0, 1.0);
        const float c1 = static_cast<float>(std::pow(base, 44100.0 / std::max(rate, 1.0)));
        float k = (jumpScale[c] > -4e27f && jumpScale[c] < 4e27f) ? jumpScale[c] : 1.0f;
        for (int32_t i = 0; i < nc; i++) {
            float m = 0.0f;
            for (int32_t b = 0; b < N; b++)
                if (Processed(b)) m = std::max(m, gainEngine[b]->aligned_gain_set[c * kBandStride + i]);
            k = std::max(1.0f / std::max(m, 1e-6f), c1 * k);
            if (i == u) jumpScale[c] = k;
            for (int32_t b = 0; b < N; b++)
                if (Processed(b)) gainEngine[b]->aligned_gain_set[c * kBandStride + i] *= k;
        }
        for (int32_t i = 0; i < nc; i++) {
            float sw = 0.0f, swf = 0.0f;
            for (int32_t b = 0; b < N; b++)
                if (bandActive[b]) {
                    sw += v.expansionMix[b];
                    swf += v.expansionMix[b] * expansionFollower[b];
                }
            const float F = sw > 0.0f && swf != 0.0f ? sw / swf : 1.0f;
            const float scale = Q[i] > 0.0f ? std::sqrt(P[i] / Q[i]) : 1.0f;
            for (int32_t b = 0; b < N; b++) {
                if (!Processed(b)) continue;
                float* y = gainEngine[b]->coupled_gain_set + c * kBandStride;
                // The band's gain without the protection.
                const float own = y[i];
                y[i] *= scale;
                const float al = gainEngine[b]->aligned_gain_set[c * kBandStride + i];
                float h = std::min(al * expansionRatio[b * kMbChannelStride + i] *
                                       std::sqrt(std::max(v.thresholdRatio[b], 0.0f)),
                                   1.0f);
                if (!(h > 0.0f)) h = 0.0f;
                const float vv = v.expansionMix[b] * (h - 1.0f) + 1.0f;
                float& V = expansionFollower[b];
                V = V <= vv ? vv * 2.5e-05f + V * 0.999975f : vv * 0.0001f + V * 0.9999f;
                const float t = F * y[i];
                // The protection only takes boost away: a band ends between
                // its own gain and unity (or its own cut), so that it can
                // neither rise past its boost limit nor fall silent.
                y[i] = std::clamp(std::max(std::min(V, vv) * t, std::min(t, kUnity)), std::min(own, kUnity), own);
                if (i == u) {
                    expansionFollowerSaved[b] = V;
                    expansionMeter[b][c] = t != 0.0f ? y[i] / t : 1.0f;
                }
            }
        }
    } else {
        // Without the follower every band and channel reads unity.
        jumpScale[0] = jumpScale[1] = 1.0f;
        for (int32_t b = 0; b < kMbMaxBands; b++) {
            expansionFollowerSaved[b] = 1.0f;
            expansionMeter[b][0] = expansionMeter[b][1] = 1.0f;
        }
    }
}

void MultibandCompressor::FinishExpansionBands(int32_t c, int32_t nc) {
    const int32_t N = activeBands;
    for (int32_t b = 0; b < N; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        // The band's gain meter for the next block's move to target: the
        // lowest gain in use over the block, at most four times unity.
        if (c == 0) expansionBandGain[b] = FoldMin(4.0f * kUnity, e->coupled_gain_set, nc);
        if (e->upsample_gain) e->UpsampleGain(e->coupled_gain_set + c * kBandStride, blockN);
    }
}

// The band engines' followers read each block's band signal under the
// block's window, so within a block a steady note looks to them like a level
// that swells and fades, and the gain they give it moves with the block; the
// next block gives the same samples another gain. Under band gains that
// differ across a note the sum of the two blocks then beats with the block
// rate. Their level at the save point is what the next block goes on from,
// so the gain there is the band's gain of the block; between two save points
// the gain moves along the line from the one to the other. The block's head
// lies between the last save point and this one; its tail, which the next
// block covers again from its own head, carries the line on, and the next
// block meets it there as long as the gain keeps its pace. A steady note
// then gets one steady gain, and a gain that settles moves smoothly. The
// followers, their levels and the band meter read as before: only the gains
// put on the bands change.
void MultibandCompressor::StreamBandGains(int32_t c, int32_t n, int32_t hop, const float* M) {
    if (hop < 1 || hop >= n || c < 0 || c > 1) return;
    const float inv = 1.0f / static_cast<float>(hop);
    for (int32_t b = 0; b < activeBands; b++) {
        if (!Processed(b)) {
            streamGainSeen[b][c] = 0;
            continue;
        }
        float* y = gainEngine[b]->coupled_gain_set + c * kBandStride;
        const float now = y[hop];
        const float last = streamGainSeen[b][c] ? streamGainSaved[b][c] : now;
        streamGainSaved[b][c] = now;
        streamGainSeen[b][c] = 1;
        const float step = (now - last) * inv;
        const float low = M[b], high = std::max(expansionGain[b], M[b]);
        // The line is monotonic: within the bounds at both ends, it is
        // within them throughout.
        const float end = last + step * static_cast<float>(n - 1);
        const bool inside = std::min(last, end) >= low && std::max(last, end) <= high;
        int32_t i = 0;
#if defined(KV_EXPANSION_LANES)
        // The same operations in lanes (the positions are exact as floats).
        if (optimised_path()) {
            ExpV at;
            for (int32_t j = 0; j < kExpWidth; j++) at[j] = static_cast<float>(j);
            const ExpV last_v = ExpansionLanes::set1(last), step_v = ExpansionLanes::set1(step),
                       width_v = ExpansionLanes::set1(static_cast<float>(kExpWidth)),
                       low_v = ExpansionLanes::set1(low), high_v = ExpansionLanes::set1(high);
            for (; i + kExpWidth <= n; i += kExpWidth, at += width_v) {
                const ExpV v = last_v + step_v * at;
                ExpansionLanes::storeu(y + i, inside ? v : (v < low_v ? low_v : (high_v < v ? high_v : v)));
            }
        }
#endif
        if (inside) {
            for (; i < n; i++) y[i] = last + step * static_cast<float>(i);
        } else {
            for (; i < n; i++) y[i] = std::clamp(last + step * static_cast<float>(i), low, high);
        }
    }
}

#undef KV_EXPANSION_LANES
