// Block dynamics engine: framing, reset, the segment measurement (Process)
// and the windowed level; the gain computer is in fft_dynamics_gains.cpp.
#include "modules/dynamics/fft_dynamics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__SSE__)
#include <immintrin.h>
#endif

#include "dsp/analysis/block_analyzer.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

inline float guard_gain(float g) {
    if (!(g > -4e27f && g < 4e27f)) return 1.0f;
    return std::max(g, -3.9e27f);
}

// The lowest gain a tracker keeps (-120 dB). Its rise multiplies the gain,
// so a gain that reached 0 (a target of 0, a silent or non-finite block)
// would stay there for good however the target moves back; from this floor
// it rises again at its own speed.
constexpr float kTrackerGainFloor = 1e-6f;

inline float guard_tracker_gain(float g) { return std::max(guard_gain(g), kTrackerGainFloor); }

inline float mpx_power(float x0, float x1) {
    const float m = (x0 + x1) * 0.5f;
    const float s = (x0 - x1) * 0.35355338f;
    return m * m + s * s;
}

// Weighted sums per channel of `pairs` interleaved pairs: s_ch += sum of
// w[2i + ch] v[2i + ch] (w holds each pair's weight twice), written once over
// an ops type: two pairs (four floats) per lane group, the lanes folded at the
// end. Both builds give identical sums.
template <class Ops>
void pair_weighted_sums(const float* w, const float* v, int32_t pairs, float& s0, float& s1) {
    using V = typename Ops::V;
    V acc = Ops::set1(0.0f);
    int32_t i = 0;
    for (; i + 2 <= pairs; i += 2) acc = acc + Ops::loadu(w + 2 * i) * Ops::loadu(v + 2 * i);
    float r0 = Ops::lane(acc, 0) + Ops::lane(acc, 2);
    float r1 = Ops::lane(acc, 1) + Ops::lane(acc, 3);
    for (; i < pairs; ++i) {
        r0 += w[2 * i] * v[2 * i];
        r1 += w[2 * i + 1] * v[2 * i + 1];
    }
    s0 += r0;
    s1 += r1;
}

// Sum of squares per channel: the weighted sums with the samples as their own
// weights (the same products in the same order).
template <class Ops>
void pair_square_sums(const float* v, int32_t pairs, float& s0, float& s1) {
    pair_weighted_sums<Ops>(v, v, pairs, s0, s1);
}

// Detection pairs: out[2j + ch] = wa(j) a[2j + ch] (+ wb(j) b[2j + ch] when
// b is given) for j in [0, pairs), four pairs per step; a null weight table
// weighs 1. Returns the first pair not handled.
template <class Ops>
int32_t weighted_detection_pairs(const float* wa, const float* a, const float* wb, const float* b, float* out,
                                 int32_t pairs) {
    using V = typename Ops::V;
    int32_t j = 0;
    for (; pairs - j >= 4; j += 4) {
        V alo, ahi;
        const V wav = wa ? Ops::loadu(wa + j) : Ops::set1(1.0f);
        Ops::interleave(wav, wav, alo, ahi);
        V lo = alo * Ops::loadu(a + 2 * j);
        V hi = ahi * Ops::loadu(a + 2 * j + 4);
        if (b) {
            V blo, bhi;
            const V wbv = wb ? Ops::loadu(wb + j) : Ops::set1(1.0f);
            Ops::interleave(wbv, wbv, blo, bhi);
            lo = lo + blo * Ops::loadu(b + 2 * j);
            hi = hi + bhi * Ops::loadu(b + 2 * j + 4);
        }
        Ops::storeu(out + 2 * j, lo);
        Ops::storeu(out + 2 * j + 4, hi);
    }
    return j;
}

// Multiplex power of `pairs` interleaved pairs added to e in pair order (the
// powers four at a time, the sum in the same order as the scalar loop).
// The multiplex powers of the four pairs at v, lane by lane mpx_power's
// operations.
template <class Ops>
inline typename Ops::V mpx_powers4(const float* v) {
    using V = typename Ops::V;
    V x0, x1;
    Ops::uninterleave(Ops::loadu(v), Ops::loadu(v + 4), x0, x1);
    const V m = (x0 + x1) * Ops::set1(0.5f);
    const V d = (x0 - x1) * Ops::set1(0.35355338f);
    return m * m + d * d;
}

template <class Ops>
float mpx_energy(const float* v, int32_t pairs, float e) {
    int32_t j = 0;
    float p[4];
    for (; pairs - j >= 4; j += 4) {
        Ops::storeu(p, mpx_powers4<Ops>(v + 2 * j));
        e += p[0];
        e += p[1];
        e += p[2];
        e += p[3];
    }
    for (; j < pairs; ++j) e += mpx_power(v[2 * j], v[2 * j + 1]);
    return e;
}

// mpx_energy(v[g], pairs, 0) of four segments at once, segment g in lane g:
// each lane adds its segment's powers in the same order, so the sums are the
// same, and the four chains of additions run side by side.
template <class Ops>
void mpx_energies4(const float* const (&v)[4], int32_t pairs, float (&e)[4]) {
    using V = typename Ops::V;
    V acc = Ops::set1(0.0f);
    int32_t j = 0;
    for (; pairs - j >= 4; j += 4) {
        V p0 = mpx_powers4<Ops>(v[0] + 2 * j), p1 = mpx_powers4<Ops>(v[1] + 2 * j);
        V p2 = mpx_powers4<Ops>(v[2] + 2 * j), p3 = mpx_powers4<Ops>(v[3] + 2 * j);
        Ops::transpose(p0, p1, p2, p3);  // p_l: pair j + l of the four segments
        acc = acc + p0;
        acc = acc + p1;
        acc = acc + p2;
        acc = acc + p3;
    }
    for (int g = 0; g < 4; ++g) {
        float eg = Ops::lane(acc, g);
        for (int32_t i = j; i < pairs; ++i) eg += mpx_power(v[g][2 * i], v[g][2 * i + 1]);
        e[g] = eg;
    }
}

// The per-sample powers of `pairs` detection pairs: squares per channel, or the
// multiplex power in both channels.
void record_powers(const float* v, int32_t pairs, bool mpx, float* power) {
    if (mpx) {
        for (int32_t j = 0; j < pairs; ++j) power[2 * j] = power[2 * j + 1] = mpx_power(v[2 * j], v[2 * j + 1]);
    } else {
        for (int32_t j = 0; j < 2 * pairs; ++j) power[j] = v[j] * v[j];
    }
}

inline void square_sums(const float* v, int32_t pairs, float& s0, float& s1) {
    if (optimised_path())
        pair_square_sums<Simd4Native>(v, pairs, s0, s1);
    else
        pair_square_sums<Simd4Generic>(v, pairs, s0, s1);
}

inline void weighted_sums(const float* w, const float* v, int32_t pairs, float& s0, float& s1) {
    if (optimised_path())
        pair_weighted_sums<Simd4Native>(w, v, pairs, s0, s1);
    else
        pair_weighted_sums<Simd4Generic>(w, v, pairs, s0, s1);
}

}  // namespace

FftDynamics::FftDynamics() {
    std::memset(peakInverseTarget, 0, sizeof(peakInverseTarget));
    std::memset(levelRing, 0, sizeof(levelRing));
    levelRingIndex = 0;
    std::memset(levelHistory, 0, sizeof(levelHistory));
    std::memset(transientCounter, 0, sizeof(transientCounter));
    std::memset(maxAppliedGain, 0, sizeof(maxAppliedGain));
    cachedCount = -1;
    cachedOverlap = -1;
    std::memset(segmentNorm, 0, sizeof(segmentNorm));
    std::memset(fadeTable, 0, sizeof(fadeTable));
    // The 33 KB history starts cleared without its pages being written (an
    // engine that never runs costs no page faults); later Resets clear it.
    clear_untouched_tables(history);
    ResetFields();
    fadeTableSize = -1;
    appliedRatio[0] = appliedRatio[1] = 1.0f;
    heldGain[0] = heldGain[1] = 1.0f;
}

FftDynamics::~FftDynamics() = default;

void FftDynamics::Reset() {
    ResetFields();
    std::memset(history, 0, sizeof(history));
}

void FftDynamics::ResetFields() {
    DspModule::Reset();
    targetLevel[0] = targetLevel[1] = 32767.0f;
    upSpeed = 0.00015f;
    downSpeed = 0.015f;
    toleranceDb = 0.0f;
    peakAllowance[0] = peakAllowance[1] = 2.0f;
    for (int ch = 0; ch < 2; ++ch) {
        fastGain[ch] = slowGain[ch] = combinedGain[ch] = 1.0f;
        minRelTarget[ch] = minRelTargetLong[ch] = 1.0f;
        minSegmentGain[ch] = 0.0f;
        slowMix[ch] = 1.0f;
        slowDecay[ch] = 0.0f;
        riseLimitGain[ch] = 1.0f;
        lastLevel[ch] = 0.0f;
        effectiveTarget[ch] = 0.0f;
    }
    std::memset(rowFastGain, 0, sizeof(rowFastGain));
    std::memset(rowSlowGain, 0, sizeof(rowSlowGain));
    std::memset(rowCombinedGain, 0, sizeof(rowCombinedGain));
    std::memset(rowFastPeak, 0, sizeof(rowFastPeak));
    std::memset(rowSlowPeak, 0, sizeof(rowSlowPeak));
    std::memset(rowCombinedPeak, 0, sizeof(rowCombinedPeak));
    std::memset(fastFloor, 0, sizeof(fastFloor));
    std::memset(slowFloor, 0, sizeof(slowFloor));
    std::memset(ratioReference, 0, sizeof(ratioReference));
    std::memset(fastCeiling, 0, sizeof(fastCeiling));
    std::memset(slowCeiling, 0, sizeof(slowCeiling));
    std::memset(segmentTarget, 0, sizeof(segmentTarget));
    std::memset(blockTarget, 0, sizeof(blockTarget));
    for (int r = 0; r < kRows; ++r) {
        externalLimit[r] = nullptr;
        externalBlockLimit[r][0] = externalBlockLimit[r][1] = 1.0f;
    }
    floorsEnabled = ceilingsEnabled = ratioEnabled = 0;
    ratio = 100.0f;
    ratioThreshold = 0.0f;
    gateLevel = 0.0f;
    upSpeedScale = 1.0f;
    gateFactor = 1.0f;
    slowEnabled = 0;
    slowJumpRatio = 1.75f;
    slowJumpRange = 0.75f;
    externalLimitScale = 1.0f;
    channelCoupling = 1.0f;
    externalLimitEnabled = 0;
    softKnee = 1;
    segmentLimiting = 0;
    callCounter = 0;
    percentUnits = 0;
    upGrowth = 0.0f;
    stereoLink = 0;
    mpxPowerHalfGain = 0;
    mpxPower = 0;
    riseLimitEnabled = 0;
    recoverTowardTarget = 0;
    frameSize = 16384;
    smoothLevel = 0;
    linkedDetection = 0;
    crossWeight = 0.1f;
    crossMax = 1;
    std::memset(segmentEnergy, 0, sizeof(segmentEnergy));
    std::memset(frameEnergy, 0, sizeof(frameEnergy));
    std::memset(peakRiseShare, 0, sizeof(peakRiseShare));
    std::memset(segmentSlope, 0, sizeof(segmentSlope));
    for (int i = 0; i < 4; ++i) {
        rampState[i] = 1.0f;
        releaseBoost[i] = 2.0f;
    }
    hop = 0;
    stepHop = 0.0f;
    sampleRate = 44100.0f;
    restartMinRelTarget = 1;
    restartMinSegmentGain[0] = restartMinSegmentGain[1] = 1;
    restartPeakInverseTarget = 1;
    unitScale = unitCap = 1.0f;
    effectiveUpSpeed = effectiveDownSpeed = 0.0f;
    holdFactor = 1.0f;
    seedPending = 0;
    seedStarted = 0;
    seedFloor = 0.0f;
}

void FftDynamics::BuildFadeTable(int32_t count) {
    const int32_t half = std::min(count / 2, kFadeTableSize);
    for (int32_t i = 0; i < half; ++i)
        fadeTable[i] = static_cast<float>(
            (1.0 - std::cos(M_PI * static_cast<double>(i) / static_cast<double>(half))) * 0.5);
    fadeTableSize = count;
}

namespace {
// Window `k` of the block's analysis record; null without one.
const float* block_window(const BlockFormat& info, int32_t k) {
    const auto* analyzer = static_cast<const BlockAnalyzer*>(info.analyzer);
    return analyzer ? analyzer->Window(k) : nullptr;
}
}  // namespace

// 1, 7-9. The block framing as far as the detection needs it, the detection
// history and the segment energies: they read only `detect`, the windows,
// the detection switches and the history of the last measured block.
void FftDynamics::Measure(const BlockFormat& info, const float* detect, int32_t count) {
    count = std::min(count, kMaxCount);
    if (count < 1) return;
    MeasureFrame m;
    m.count = count;
    m.overlap = std::clamp(info.overlap, 0, count);
    m.hop = std::clamp(info.hop, 0, kMaxCount);
    m.w5 = block_window(info, 5);
    m.w7 = block_window(info, 7);
    m.w23 = block_window(info, 23);

    // 7. Segments.
    for (auto& e : segmentEnergy) e[0] = e[1] = 1.0f;
    m.n = std::min(count, kSegmentLength);
    m.segments = count < kSegmentLength ? 1 : count / kSegmentLength;
    m.mpx = (mpxPower || mpxPowerHalfGain) && !linkedDetection;

    // 8-9. Detection history and segment energies.
    if (info.half_overlapped != 0)
        MeasureOverlapAdded(m, detect);
    else if (optimised_path())
        MeasureCrossFadedLanes(m, detect);
    else
        MeasureCrossFaded(m, detect);
    if (linkedDetection) {
        for (int32_t k = 0; k < m.segments; ++k) {
            const float e0 = segmentEnergy[k][0];
            const float e1 = segmentEnergy[k][1];
            segmentEnergy[k][0] = std::max(e0, e1);
            segmentEnergy[k][1] = crossMax ? std::max(e1, crossWeight * e0) : e1 + crossWeight * e0;
        }
    }
}

// An overlap-added block: the detection history carries the previous
// block's part of the overlap.
void FftDynamics::MeasureOverlapAdded(const MeasureFrame& m, const float* detect) {
    const int32_t count = m.count, X = m.overlap, P = m.hop, n = m.n, segments = m.segments;
    const bool mpx = m.mpx;
    const float* w5 = m.w5;
    const float* w23 = m.w23;
    auto W = [](const float* w, int32_t i) { return w ? w[i] : 1.0f; };
    float work[kSegmentLength * 2];
    const int32_t b = std::max(X, P);
    for (int32_t i = 0; i < count; ++i) {
        const float w = W(w5, i);
        for (int ch = 0; ch < 2; ++ch) {
            float prev = 0.0f;
            if (i < b && i + P < kHistoryPairs) prev = history[2 * (i + P) + ch];
            history[2 * i + ch] = (i < b ? prev : 0.0f) + w * detect[2 * i + ch];
        }
    }
    for (int32_t k = 0; k < segments; ++k) {
        const int32_t start = k * n;
        float e0 = 0.0f, e1 = 0.0f;
        if (mpx) {
            for (int32_t i = start; i < start + n && i < X; ++i) {
                const float w = W(w23, i);
                const float pw = mpx_power(history[2 * i] * w, history[2 * i + 1] * w);
                e0 += pw;
                if (smoothLevel) samplePower_[2 * i] = samplePower_[2 * i + 1] = pw;
            }
            if (smoothLevel)
                for (int32_t i = std::max(start, X); i < start + n; ++i)
                    samplePower_[2 * i] = samplePower_[2 * i + 1] = 0.0f;
            e1 = e0;
        } else {
            for (int32_t i = 0; i < n; ++i) {
                const float w = W(w23, start + i);
                work[2 * i] = w * history[2 * (start + i)];
                work[2 * i + 1] = w * history[2 * (start + i) + 1];
            }
            e0 = e1 = 1.0f;
            square_sums(work, n, e0, e1);
            if (smoothLevel) record_powers(work, n, false, samplePower_ + 2 * start);
        }
        segmentEnergy[k][0] = e0;
        segmentEnergy[k][1] = e1;
    }
}

// A cross-faded block, four lanes at a time: per segment the cross-faded
// pairs (below X), then the windowed ones.
void FftDynamics::MeasureCrossFadedLanes(const MeasureFrame& m, const float* detect) {
    const int32_t count = m.count, X = m.overlap, n = m.n, segments = m.segments;
    const bool mpx = m.mpx;
    const float* w5 = m.w5;
    const float* w7 = m.w7;
    auto W = [](const float* w, int32_t i) { return w ? w[i] : 1.0f; };
    // Four segments' detection pairs at a time, so that the multiplex
    // powers' sums of the four run side by side.
    float work[4][kSegmentLength * 2];
    const int32_t c = count - X;
    for (int32_t k0 = 0; k0 < segments; k0 += 4) {
        const int32_t group = std::min(4, segments - k0);
        for (int32_t g = 0; g < group; ++g) {
            const int32_t start = (k0 + g) * n;
            float* const pairs = work[g];
            const int32_t split = std::clamp(X - start, 0, n);
            // The history is read at c + i for i below X only.
            int32_t j = split > 0 ? weighted_detection_pairs<Simd4Native>(
                                        w5 ? w5 + start : nullptr, detect + 2 * start,
                                        w5 ? w5 + c + start : nullptr, history + 2 * (c + start), pairs, split)
                                  : 0;
            for (; j < split; ++j) {
                const int32_t i = start + j;
                for (int ch = 0; ch < 2; ++ch)
                    pairs[2 * j + ch] = W(w5, i) * detect[2 * i + ch] + W(w5, c + i) * history[2 * (c + i) + ch];
            }
            j = split + weighted_detection_pairs<Simd4Native>(w7 ? w7 + start + split : nullptr,
                                                              detect + 2 * (start + split), nullptr, nullptr,
                                                              pairs + 2 * split, n - split);
            for (; j < n; ++j) {
                const int32_t i = start + j;
                for (int ch = 0; ch < 2; ++ch) pairs[2 * j + ch] = W(w7, i) * detect[2 * i + ch];
            }
        }
        float mpxEnergy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (mpx && group == 4) {
            const float* const rows[4] = {work[0], work[1], work[2], work[3]};
            mpx_energies4<Simd4Native>(rows, n, mpxEnergy);
        } else if (mpx) {
            for (int32_t g = 0; g < group; ++g) mpxEnergy[g] = mpx_energy<Simd4Native>(work[g], n, 0.0f);
        }
        for (int32_t g = 0; g < group; ++g) {
            const int32_t k = k0 + g;
            float e0 = 0.0f, e1 = 0.0f;
            if (mpx) {
                e0 = e1 = mpxEnergy[g];
            } else {
                e0 = e1 = 1.0f;
                square_sums(work[g], n, e0, e1);
            }
            if (smoothLevel) record_powers(work[g], n, mpx, samplePower_ + 2 * k * n);
            segmentEnergy[k][0] = e0;
            segmentEnergy[k][1] = e1;
        }
    }
    if (count > X) std::memcpy(history + 2 * X, detect + 2 * X, sizeof(float) * 2 * (count - X));
}

// A cross-faded block, one value at a time.
void FftDynamics::MeasureCrossFaded(const MeasureFrame& m, const float* detect) {
    const int32_t X = m.overlap, n = m.n;
    const int32_t c = m.count - X;  // where the previous block's part of the overlap lies
    auto W = [](const float* w, int32_t i) { return w ? w[i] : 1.0f; };
    float work[kSegmentLength * 2];
    for (int32_t k = 0; k < m.segments; ++k) {
        const int32_t start = k * n;
        for (int32_t j = 0; j < n; ++j) {
            const int32_t i = start + j;
            for (int ch = 0; ch < 2; ++ch) {
                float v;
                if (i < X) {
                    v = W(m.w5, i) * detect[2 * i + ch] + W(m.w5, c + i) * history[2 * (c + i) + ch];
                } else {
                    v = W(m.w7, i) * detect[2 * i + ch];
                }
                work[2 * j + ch] = v;
            }
        }
        float e0 = 0.0f, e1 = 0.0f;
        if (m.mpx) {
            for (int32_t j = 0; j < n; ++j) e0 += mpx_power(work[2 * j], work[2 * j + 1]);
            e1 = e0;
        } else {
            e0 = e1 = 1.0f;
            square_sums(work, n, e0, e1);
        }
        if (smoothLevel) record_powers(work, n, m.mpx, samplePower_ + 2 * start);
        segmentEnergy[k][0] = e0;
        segmentEnergy[k][1] = e1;
    }
    // Keep this block's samples for the cross-fade of the next block (after
    // every read of the previous ones above).
    for (int32_t i = X; i < m.count; ++i) {
        history[2 * i] = detect[2 * i];
        history[2 * i + 1] = detect[2 * i + 1];
    }
}

void FftDynamics::Process(const FftBufferPair* ctx, const BlockFormat& info,
                          const float* detect, const float* in, float* out, int32_t count,
                          float inverseRatio, uint8_t variant) {
    Measure(info, detect, count);
    ProcessMeasured(ctx, info, in, out, count, inverseRatio, variant);
}

void FftDynamics::ProcessMeasured(const FftBufferPair* ctx, const BlockFormat& info, const float* in,
                                  float* out, int32_t count, float inverseRatio, uint8_t variant) {
    // 1. Block framing.
    if (ctx) AttachFftBuffers(ctx);
    count = std::min(count, kMaxCount);
    const int32_t X = std::clamp(info.overlap, 0, std::max(count, 0));
    const float fs = info.rate > 0.0f ? info.rate : 44100.0f;
    hop = info.hop > 0 ? info.hop : count;
    stepHop = static_cast<float>(hop);
    sampleRate = fs;
    BlockSettings(count, X, fs);
    if (count < 1) return;

    // 7. Segments (measured by Measure).
    const int32_t n = std::min(count, kSegmentLength);
    const int32_t segments = count < kSegmentLength ? 1 : count / kSegmentLength;
    if (count <= frameSize) {
        if (smoothLevel) WindowedLevel(0, count, count, n, false);
        ComputeRow(0, in, out, count, &segmentEnergy[0][0], inverseRatio, variant);
        levelOverride_ = false;
        return;
    }
    // 10. Sub-frame normalisation.
    NormaliseSegments(info, count, X, n, segments);
    SubFrames(in, out, count, X, n, fs, inverseRatio, variant);
}

// 2 - 6: the stored gains repaired, units, tolerance, target and speeds.
void FftDynamics::BlockSettings(int32_t count, int32_t X, float fs) {
    for (int ch = 0; ch < 2; ++ch) {
        fastGain[ch] = guard_tracker_gain(fastGain[ch]);
        slowGain[ch] = guard_tracker_gain(slowGain[ch]);
        combinedGain[ch] = guard_tracker_gain(combinedGain[ch]);
        slowMix[ch] = guard_gain(slowMix[ch]);
    }

    // 3-6. Units, tolerance, target and speeds.
    unitScale = percentUnits ? 100.0f : 1.0f;
    unitCap = percentUnits ? 0.01f : 1.0f;
    float a = std::pow(10.0f, toleranceDb * 0.025f);
    if (!(a >= 1.001f)) {
        a = 1.0f;
        holdFactor = 1.0f;
    } else {
        holdFactor = a * a;
    }
    float correction = 1.0f;
    if (count > frameSize) {
        if (count >= 4096) {
            correction = frameSize == 512 ? 1.295f
                         : frameSize == 1024 ? 1.135f
                         : frameSize == 2048 ? 1.13f
                                             : 1.0f;
        } else if (count == 2048) {
            correction = frameSize == 512 ? 1.29f : frameSize == 1024 ? 1.19f : 1.0f;
        } else if (count == 1024 && frameSize == 512) {
            correction = 1.29f;
        }
    }
    for (int ch = 0; ch < 2; ++ch)
        effectiveTarget[ch] = unitCap * targetLevel[ch] / a * correction;
    const float r = count > 0 ? 1.0f - static_cast<float>(X) / static_cast<float>(count) : 1.0f;
    effectiveUpSpeed = 2.0f * r * upSpeed * 44100.0f / fs;
    effectiveDownSpeed = 2.0f * r * downSpeed * 44100.0f / fs;
}

// Each segment's energy scaled to the part of it the next block does not
// share (the overlap counts by its window's power).
void FftDynamics::NormaliseSegments(const BlockFormat& info, int32_t count, int32_t X, int32_t n, int32_t segments) {
    const float* w4 = block_window(info, 4);
    const float* w7 = block_window(info, 7);
    auto W = [](const float* w, int32_t i) { return w ? w[i] : 1.0f; };
    if (count != cachedCount || X != cachedOverlap) {
        cachedCount = count;
        cachedOverlap = X;
        for (int32_t k = 0; k < segments; ++k) {
            double s = 0.0;
            for (int32_t p = k * n; p < (k + 1) * n; ++p) {
                if (p <= count - X) {
                    s += 1.0;
                } else {
                    const float w = W(w4, p) * W(w7, p);
                    s += static_cast<double>(w) * w;
                }
            }
            segmentNorm[k] = s > 0.0 ? static_cast<float>(n / s) : 1.0f;
        }
    }
    for (int32_t k = 0; k < segments; ++k) {
        segmentEnergy[k][0] *= segmentNorm[k];
        segmentEnergy[k][1] *= segmentNorm[k];
    }

}

void FftDynamics::WindowedLevel(int32_t start, int32_t length, int32_t count, int32_t n,
                                bool normalised) {
    const int32_t L = std::min(count, std::max(length, kLevelWindowMin));
    if (L != levelWindowLength_) {
        double sum = 0.0;
        for (int32_t i = 0; i < L; ++i) {
            const float w = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * M_PI * (static_cast<double>(i) + 0.5) / static_cast<double>(L)));
            levelWindow_[2 * i] = levelWindow_[2 * i + 1] = w;
            sum += w;
        }
        levelWindowScale_ = 1.0f / static_cast<float>(std::max(sum, 1e-30));
        levelWindowLength_ = L;
    }
    // Ending with the row where the block holds enough before it (a row
    // then sees no further ahead than its own sum would), else from the
    // block's start; one weighted sum per segment, which then takes the
    // segment's norm.
    const int32_t first = std::clamp(start + length - L, 0, count - L);
    float e0 = 0.0f, e1 = 0.0f;
    for (int32_t i = 0; i < L;) {
        const int32_t p = first + i;
        const int32_t run = std::min(L - i, n - p % n);
        float s0 = 0.0f, s1 = 0.0f;
        weighted_sums(levelWindow_ + 2 * i, samplePower_ + 2 * p, run, s0, s1);
        const float g = normalised ? segmentNorm[std::min(p / n, kSegments - 1)] : 1.0f;
        e0 += g * s0;
        e1 += g * s1;
        i += run;
    }
    const float scale = static_cast<float>(length) * levelWindowScale_;
    e0 *= scale;
    e1 *= scale;
    if (linkedDetection) {
        const float a = e0, b = e1;
        e0 = std::max(a, b);
        e1 = crossMax ? std::max(b, crossWeight * a) : b + crossWeight * a;
    }
    levelEnergy_[0] = 1.0f + e0;
    levelEnergy_[1] = 1.0f + e1;
    levelOverride_ = true;
}
