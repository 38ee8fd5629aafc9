// Block dynamics engine: the gain computer (the sub-frames, the segment and
// block targets, the four trackers and the gains applied with their slopes).
#include "modules/dynamics/fft_dynamics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "runtime/simd4.h"

namespace {

constexpr float kLevelScale = 3.2998314f;
// Ceiling of a segment target. A segment of zero energy (multiplex-power
// detection of silence) would otherwise get an infinite target, and the
// look-ahead's target x 0 products would turn into NaN.
constexpr float kMaxSegmentTarget = 1e30f;

enum Mix { kMixHarmonic = 0, kMixLinear = 1, kMixDirect = 2 };

// The trackers' state at the first sub-frame that starts in the next
// block's part, which the block's end rolls them back to.
struct TrackerSnapshot {
    float fast[2], slow[2], combined[2], ramp[4], boost[4], levels[5][2];
    int32_t transient[2];
    float decay[2], riseLimit[2];

    void Take(const FftDynamics& e) {
        std::memcpy(fast, e.fastGain, sizeof(fast));
        std::memcpy(slow, e.slowGain, sizeof(slow));
        std::memcpy(combined, e.combinedGain, sizeof(combined));
        std::memcpy(ramp, e.rampState, sizeof(ramp));
        std::memcpy(boost, e.releaseBoost, sizeof(boost));
        std::memcpy(levels, e.levelHistory, sizeof(levels));
        std::memcpy(transient, e.transientCounter, sizeof(transient));
        std::memcpy(decay, e.slowDecay, sizeof(decay));
        std::memcpy(riseLimit, e.riseLimitGain, sizeof(riseLimit));
    }
    void Restore(FftDynamics& e) const {
        std::memcpy(e.fastGain, fast, sizeof(fast));
        std::memcpy(e.slowGain, slow, sizeof(slow));
        std::memcpy(e.combinedGain, combined, sizeof(combined));
        std::memcpy(e.rampState, ramp, sizeof(ramp));
        std::memcpy(e.releaseBoost, boost, sizeof(boost));
        std::memcpy(e.levelHistory, levels, sizeof(levels));
        std::memcpy(e.transientCounter, transient, sizeof(transient));
        std::memcpy(e.slowDecay, decay, sizeof(decay));
        std::memcpy(e.riseLimitGain, riseLimit, sizeof(riseLimit));
    }
};

}  // namespace

// The gains of one row, by the inverse ratio's gain computer.
void FftDynamics::ComputeRow(int32_t row, const float* in, float* out, int32_t len, float* energies,
                             float inverseRatio, uint8_t variant) {
    if (!(inverseRatio >= kMinInverseRatio))
        ComputeGains<kMixDirect>(row, in, out, len, energies, 0.0f);
    else if (variant)
        ComputeGains<kMixHarmonic>(row, in, out, len, energies, inverseRatio);
    else
        ComputeGains<kMixLinear>(row, in, out, len, energies, inverseRatio);
}

// 11. Sub-frames of F samples with hop F/2. Shorter than two segments
// would need more rows than the engine holds.
void FftDynamics::SubFrames(const float* in, float* out, int32_t count, int32_t X, int32_t n, float fs,
                            float inverseRatio, uint8_t variant) {
    const int32_t F = std::max(512, frameSize / kSegmentLength * kSegmentLength);
    if (in && out && in < out + 2 * count && out < in + 2 * count) {
        std::memcpy(inputCopy_, in, sizeof(float) * 2 * count);
        in = inputCopy_;
    }
    const int32_t perFrame = F / kSegmentLength;
    // The trackers advance only through the sub-frames that start before the
    // next block's first sample (their state is rolled back to there); those
    // sub-frames share the block's hop between them, so each steps at that
    // share of the speeds. Stepping every sub-frame at the whole block's rate
    // would run the trackers faster than their labels by about
    // (sub-frames x F/2) / hop - twice with no overlap.
    int32_t advancing = 0;
    for (int32_t start = 0; start <= count - F; start += F / 2)
        if (start < count - X - 127) ++advancing;
    advancing = std::max(advancing, 1);
    const float share = static_cast<float>(count - X) / (static_cast<float>(advancing) * F);
    const float subUpSpeed = 2.0f * share * upSpeed * 44100.0f / fs;
    effectiveDownSpeed = 2.0f * share * downSpeed * 44100.0f / fs;
    stepHop = static_cast<float>(hop) / static_cast<float>(advancing);
    TrackerSnapshot snap;
    bool saved = false;
    for (int32_t start = 0; start <= count - F; start += F / 2) {
        if (!saved && start >= count - X - 127) {
            snap.Take(*this);
            saved = true;
        }
        const int32_t first = start / kSegmentLength;
        for (int ch = 0; ch < 2; ++ch) {
            float E = 1.0f;
            for (int32_t k = 0; k < perFrame; ++k) {
                frameEnergy[k][ch] = segmentEnergy[first + k][ch];
                E += frameEnergy[k][ch];
            }
            const float prev = frameEnergy[perFrame - 2][ch];
            float& last = frameEnergy[perFrame - 1][ch];
            last = std::min(std::max(0.707f * last, prev), last);
            float tempered = 1.0f;
            for (int32_t k = 0; k < perFrame; ++k) tempered += frameEnergy[k][ch];
            const float scale = E / tempered;
            for (int32_t k = 0; k < perFrame; ++k) frameEnergy[k][ch] *= scale;
        }
        const int32_t row = std::min(start / (F / 2), kRows - 1);
        // Each sub-frame starts from the block's rise speed (the gate and the
        // rise scale then act once per sub-frame, never compounding).
        effectiveUpSpeed = subUpSpeed;
        if (smoothLevel) WindowedLevel(start, F, count, n, true);
        ComputeRow(row, in ? in + 2 * start : nullptr, out ? out + 2 * start : nullptr, F, &frameEnergy[0][0],
                   inverseRatio, variant);
    }
    levelOverride_ = false;
    if (saved) snap.Restore(*this);
}

void FftDynamics::ComputeGainsA(int32_t row, const float* in, float* out, int32_t count,
                                float* energies, float inverseRatio) {
    ComputeGains<kMixHarmonic>(row, in, out, count, energies, inverseRatio);
}

void FftDynamics::ComputeGainsB(int32_t row, const float* in, float* out, int32_t count,
                                float* energies, float inverseRatio) {
    ComputeGains<kMixLinear>(row, in, out, count, energies, inverseRatio);
}

void FftDynamics::UpdateFilterState(int32_t row, const float* in, float* out, int32_t count,
                                    float* energies) {
    ComputeGains<kMixDirect>(row, in, out, count, energies, 0.0f);
}

template <int MixKind>
void FftDynamics::ComputeGains(int32_t row, const float* in, float* out, int32_t count,
                               float* energies, float x) {
    if (count < 1) return;
    GainPass p;
    p.row = std::clamp(row, 0, kRows - 1);
    p.count = std::min(count, kMaxCount);
    p.n = std::min(p.count, kSegmentLength);
    p.N = p.count < kSegmentLength ? 1 : p.count / kSegmentLength;
    p.E = reinterpret_cast<float(*)[2]>(energies);
    p.target = segmentTarget[p.row];
    p.prevCombined[0] = combinedGain[0];
    p.prevCombined[1] = combinedGain[1];

    const int32_t entryCounter = callCounter;
    ++callCounter;
    SegmentTargets(p);
    BlockLevel(p);
    BlockTargets(p);
    TrackerTargets(p);
    RiseSpeedAndTransients(p);
    RunTrackers(p);
    CombineGains(p);
    SegmentSlopes(p);
    callCounter = entryCounter + 2;

    if (!out) return;
    ApplyGains<MixKind>(p, in, out, x);
    GainStatistics(p);
}

// Steps 1 to 4: the segments' amplitudes and targets, and how the gain change
// is spread over them.
void FftDynamics::SegmentTargets(GainPass& p) {
    const int32_t row = p.row;
    const int32_t n = p.n;
    const int32_t N = p.N;
    float(*E)[2] = p.E;
    float(*target)[2] = p.target;
    float(&Se)[2] = p.Se;
    float(&Sa)[2] = p.Sa;
    float(&amp)[kSegments][2] = p.amp;

    // 1. Amplitudes.
    for (int32_t k = 0; k < N; ++k)
        for (int ch = 0; ch < 2; ++ch) {
            Se[ch] += E[k][ch];
            amp[k][ch] = std::sqrt(std::max(E[k][ch], 0.0f));
            Sa[ch] += amp[k][ch];
        }

    // 2. Segment targets.
    const float kn = kLevelScale / std::sqrt(static_cast<float>(n));
    for (int ch = 0; ch < 2; ++ch) {
        const float num = effectiveTarget[ch] * peakAllowance[ch];
        for (int32_t k = 0; k < N; ++k) {
            const float den = kn * amp[k][ch];
            const float t = den > 0.0f ? num / den : kMaxSegmentTarget;
            target[k][ch] = std::min(t, kMaxSegmentTarget);
            const float inv = 1.0f / (target[k][ch] + 1e-7f);
            if (restartPeakInverseTarget && k == 0)
                peakInverseTarget[ch] = inv;
            else
                peakInverseTarget[ch] = std::max(peakInverseTarget[ch], inv);
        }
    }
    restartPeakInverseTarget = 0;

    // 3. External segment limit.
    if (externalLimitEnabled && externalLimit[row]) {
        const float* ext = externalLimit[row];
        for (int32_t k = 0; k < N; ++k)
            for (int ch = 0; ch < 2; ++ch)
                target[k][ch] = std::min(target[k][ch], externalLimitScale * ext[2 * k + ch]);
    }

    // 4. Time distribution of the gain change.
    float D[2];
    for (int ch = 0; ch < 2; ++ch) {
        float m = 0.0f, peak = 1.0f;
        for (int32_t k = 0; k < N; ++k) peak = std::max(peak, amp[k][ch]);
        D[ch] = peak;
        for (int32_t k = 0; k < N; ++k) {
            peakRiseShare[k][ch] = std::max(amp[k][ch] - m, 0.0f) / (D[ch] * n);
            m = std::max(m, amp[k][ch]);
            E[k][ch] = amp[k][ch] / (Sa[ch] * n);
        }
    }
}

void FftDynamics::BlockLevel(GainPass& p) {
    const int32_t count = p.count;
    float(&Se)[2] = p.Se;
    float(&B)[2] = p.B;
    float(&R)[2] = p.R;
    float(&Bt)[2] = p.Bt;

    // 5. Block level. The trackers' level (Bt) is the windowed one while
    // Process supplies it; the block target, gate and level history keep the
    // row's own level, so that a jump inside the row still meets its peak
    // limit at once.
    const float rowScale = kLevelScale / std::sqrt(static_cast<float>(count));
    if (count >= kMaxCount) {
        for (int ch = 0; ch < 2; ++ch) {
            B[ch] = R[ch] = std::sqrt(Se[ch]) * rowScale;
            Bt[ch] = levelOverride_ ? std::sqrt(levelEnergy_[ch]) * rowScale : B[ch];
        }
    } else {
        const int32_t q = std::min(kMaxCount / count, 8);
        const float qs = std::pow(static_cast<float>(q), 1.0f / 16.0f);
        if (levelRingIndex < 0 || levelRingIndex >= q) levelRingIndex = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const float L = std::sqrt(Se[ch]) * rowScale;
            B[ch] = L * qs;
            Bt[ch] = levelOverride_ ? std::sqrt(levelEnergy_[ch]) * rowScale * qs : B[ch];
            levelRing[levelRingIndex][ch] = B[ch];
        }
        levelRingIndex = (levelRingIndex + 1) % q;
        for (int ch = 0; ch < 2; ++ch) {
            float s = 0.0f;
            for (int32_t j = 0; j < q; ++j) s += levelRing[j][ch] * levelRing[j][ch];
            R[ch] = std::sqrt(s / static_cast<float>(q));
        }
    }
}

void FftDynamics::BlockTargets(GainPass& p) {
    const int32_t row = p.row;
    const int32_t count = p.count;
    float(*target)[2] = p.target;
    float(&R)[2] = p.R;
    float(&Pt)[2] = p.Pt;
    float(&startTarget)[2] = p.startTarget;
    float& cfac = p.cfac;

    // 6. Block targets and the start targets of the segment stage.
    p.ratioOn = ratioEnabled != 0;
    p.flatRatio = ratioThreshold <= 1.0001f;
    p.kappa = p.flatRatio ? 0.0f : (ratio - 1.0f) / (ratioThreshold - 1.0f);
    const bool ratioOn = p.ratioOn, flatRatio = p.flatRatio;
    const float kappa = p.kappa;
    for (int ch = 0; ch < 2; ++ch) {
        float p = std::min(peakAllowance[ch] * effectiveTarget[ch] / std::max(R[ch], 1e-30f), 1.0f);
        if (externalLimitEnabled) p = std::min(p, externalLimitScale * externalBlockLimit[row][ch]);
        if (ratioOn) {
            if (flatRatio)
                p *= ratio;
            else
                p *= 1.0f + kappa * (std::max(peakAllowance[ch] * ratioReference[row][ch] /
                                                  std::max(p, 1e-7f),
                                              1.0f) -
                                     1.0f);
        }
        Pt[ch] = p;
        blockTarget[row][ch] = p;
    }
    if (count > 512) {
        cfac = 1.0f;
        for (int ch = 0; ch < 2; ++ch)
            startTarget[ch] = segmentLimiting ? std::min(Pt[ch], target[0][ch])
                                              : std::max(Pt[ch], target[0][ch]);
    } else if (segmentLimiting) {
        cfac = 1.0f;
        for (int ch = 0; ch < 2; ++ch) startTarget[ch] = std::min(Pt[ch], target[0][ch]);
    } else {
        cfac = 0.0f;
        for (int ch = 0; ch < 2; ++ch) startTarget[ch] = Pt[ch];
    }
}

void FftDynamics::TrackerTargets(GainPass& p) {
    float(&Bt)[2] = p.Bt;
    float(&T)[2] = p.T;

    // 7. Tracker targets.
    {
        const float K = channelCoupling;
        const float J = (1.0f - K) * std::sqrt((Bt[0] * Bt[0] + Bt[1] * Bt[1]) * 0.5f);
        for (int ch = 0; ch < 2; ++ch) {
            const float den = std::max(2.0f * Bt[ch] / (peakAllowance[ch] + 1.0f), K * Bt[ch] + J);
            const float t = effectiveTarget[ch] / std::max(den, 1e-30f);
            if (softKnee)
                T[ch] = t <= 2.0f ? t * 0.5f * (2.0f - t * 0.5f) : 1.0f;
            else
                T[ch] = std::min(t, 1.0f);
        }
    }
}

// Steps 8 and 9.
void FftDynamics::RiseSpeedAndTransients(GainPass& p) {
    float(&B)[2] = p.B;
    float& v = p.v;

    // 8. Rise speed, gate and level history.
    if (gateLevel == 0.0f) {
        gateFactor = 1.0f;
        v = effectiveUpSpeed * upSpeedScale;
    } else {
        gateFactor = std::min(std::max(B[0], B[1]) / gateLevel, 1.0f);
        v = effectiveUpSpeed * gateFactor * upSpeedScale;
    }
    effectiveUpSpeed = v;
    for (int ch = 0; ch < 2; ++ch) {
        lastLevel[ch] = B[ch];
        for (int j = 4; j > 0; --j) levelHistory[j][ch] = levelHistory[j - 1][ch];
        levelHistory[0][ch] = B[ch];
    }

    // 9. Transient boost of the release after a fall.
    const float bmax = 16.0f * std::min(std::max(0.000005001f / upSpeed, 0.5f), 2.0f);
    for (int ch = 0; ch < 2; ++ch) {
        if (transientCounter[ch] <= 0) continue;
        --transientCounter[ch];
        const float(*H)[2] = levelHistory;
        const float rho = std::max({H[1][ch], H[2][ch], B[ch]}) /
                          std::max(std::max({H[3][ch], H[4][ch], B[ch]}), 1e-30f);
        const float boost = rho < 1.5f ? 2.0f : std::min(2.0f + (rho - 1.5f) * bmax, bmax);
        releaseBoost[ch] = std::max(releaseBoost[ch], boost);
        releaseBoost[2 + ch] = std::max(releaseBoost[2 + ch], boost);
    }
}

void FftDynamics::RunTrackers(GainPass& p) {
    const int32_t row = p.row;
    const int32_t count = p.count;
    float(&T)[2] = p.T;
    float(&f)[2] = p.f;
    const bool ratioOn = p.ratioOn;
    const bool flatRatio = p.flatRatio;
    const float kappa = p.kappa;

    // 10. Tracker laws.
    const float w = effectiveDownSpeed;
    const float Wc = static_cast<float>(count) * w;
    const float theta = std::max((Wc > 16.666668f ? 1.5f : 1.0f + 0.03f * Wc) - 10.0f * w, 1.0f);
    if (ratioOn)
        for (int ch = 0; ch < 2; ++ch) {
            f[ch] = flatRatio ? ratio
                              : 1.0f + kappa * (std::max(ratioReference[row][ch] /
                                                             std::max(T[ch], 1e-7f),
                                                         1.0f) -
                                                1.0f);
            T[ch] *= f[ch];
        }
    // A cold start's seed (see seedPending): the least gain its blocks ask
    // for, as the fast fall would follow it.
    if (seedPending && std::max(p.B[0], p.B[1]) >= seedFloor) {
        const bool first = !seedStarted;
        seedStarted = 1;
        --seedPending;
        for (int ch = 0; ch < 2; ++ch) {
            const float g = first ? std::min(T[ch], unitCap) : std::min(T[ch], fastGain[ch]);
            fastGain[ch] = g;
            if (slowEnabled) slowGain[ch] = g;
        }
    }
    if (slowEnabled) {
        const float decay = std::pow(0.95f, stepHop * 21.533203f / sampleRate);
        slowDecay[0] *= decay;
        slowDecay[1] *= decay;
    }
    const int trackers = slowEnabled ? 4 : 2;
    for (int t = 0; t < trackers; ++t) {
        const int ch = t & 1;
        const bool fast = t < 2;
#if defined(__GNUC__) || defined(__clang__)
        // The trackers of the two channels (t and t + 1) read and write
        // nothing of each other: when both rise, their recursions run side by
        // side as lanes 0 and 1 (each lane the scalar steps, in order).
        if (ch == 0 && optimised_path() && count / 2 > 0 && RiseChannelPair(p, t, fast)) {
            ++t;
            continue;
        }
#endif
        const float G = fast ? fastGain[ch] : slowGain[ch];
        if (T[ch] >= G)
            RiseTracker(p, t, ch, fast);
        else
            FallTracker(p, t, ch, fast, Wc, theta);
    }
}

#if defined(__GNUC__) || defined(__clang__)
// Trackers t and t + 1 (channels 0 and 1) rising together, when both rise.
bool FftDynamics::RiseChannelPair(GainPass& p, int t, bool fast) {
    const int32_t count = p.count;
    const float(&T)[2] = p.T;
    const float v = p.v;
    const float u = unitCap;
    const float U = unitScale;
    float& G0r = fast ? fastGain[0] : slowGain[0];
    float& G1r = fast ? fastGain[1] : slowGain[1];
    if (!(T[0] >= G0r && T[1] >= G1r)) return false;
    using S = Simd4Native;
    using V = S::V;
    float y[2], Dp[2];
    for (int c = 0; c < 2; ++c) {
        const float G = c == 0 ? G0r : G1r;
        y[c] = std::min(G * U, 1.0f);
        Dp[c] = recoverTowardTarget ? 100.0f * std::min(2.0f * fastGain[c], T[c]) : 1.0f;
    }
    V g = V{G0r, G1r, 1.0f, 1.0f}, rs = V{rampState[t], rampState[t + 1], 0.0f, 0.0f};
    V yv = V{y[0], y[1], 1.0f, 1.0f};
    const V vv = S::set1(v), one = S::set1(1.0f), growth = S::set1(upGrowth);
    const V bo = V{releaseBoost[t], releaseBoost[t + 1], 0.0f, 0.0f};
    const V dp = V{Dp[0], Dp[1], 1.0f, 1.0f};
    // Once both ramps stand at 1 with a rise that is not
    // negative, every further step leaves them at 1: the steps
    // from there take the ramp's terms as constants (the same
    // products as the full step, on the same ramp values).
    const V inc = vv * bo;
    const bool settles = inc[0] >= 0.0f && inc[1] >= 0.0f;
    const int32_t steps = count / 2;
    int32_t i = 0;
    while (i < steps) {
        const V r1 = rs + inc;
        rs = (one < r1) ? one : r1;  // std::min(r1, 1.0f)
        g = g * (one + growth * vv * rs);
        yv = (one - vv * rs) * yv + vv * rs * dp;
        ++i;
        if (settles && rs[0] == 1.0f && rs[1] == 1.0f) break;
    }
    if (i < steps) {
        const V rise = one + growth * vv * rs, keep = one - vv * rs, pull = vv * rs * dp;
        for (; i < steps; ++i) {
            g = g * rise;
            yv = keep * yv + pull;
        }
    }
    rampState[t] = rs[0];
    rampState[t + 1] = rs[1];
    G0r = std::min(std::max(u * yv[0], g[0]), std::min(u, T[0]));
    G1r = std::min(std::max(u * yv[1], g[1]), std::min(u, T[1]));
    return true;
}
#endif

// A rising tracker: its ramp, gain and recovery toward the target, step by step.
void FftDynamics::RiseTracker(GainPass& p, int t, int ch, bool fast) {
    const int32_t count = p.count;
    const float v = p.v;
    const float u = unitCap;
    const float U = unitScale;
    float& G = fast ? fastGain[ch] : slowGain[ch];
    float& ramp = rampState[t];
    const float Tt = p.T[ch];
    const float G0 = fastGain[ch];
    float y = std::min(G * U, 1.0f);
    float Dp = recoverTowardTarget ? 100.0f * std::min(2.0f * G0, Tt) : 1.0f;
    // The recursion on locals: through the references every step
    // would store and reload the gain and the ramp.
    float g = G, rs = ramp;
    const float bo = releaseBoost[t], growth = upGrowth;
    for (int32_t i = 0; i < count / 2; ++i) {
        rs = std::min(rs + v * bo, 1.0f);
        g = g * (1.0f + growth * v * rs);
        y = (1.0f - v * rs) * y + v * rs * Dp;
    }
    ramp = rs;
    G = std::min(std::max(u * y, g), std::min(u, Tt));
}

// A falling tracker: its gain toward the target (the slow one jumps by the
// level history), and the block's segment shares toward the peaks' rise.
void FftDynamics::FallTracker(GainPass& p, int t, int ch, bool fast, float Wc, float theta) {
    const int32_t N = p.N;
    float(*E)[2] = p.E;
    const float(&B)[2] = p.B;
    float& G = fast ? fastGain[ch] : slowGain[ch];
    float& ramp = rampState[t];
    float& boost = releaseBoost[t];
    const float Tt = p.T[ch];
    auto fallCoefficient = [&](float Gc, float Tc) {
        const float q = Wc * (Gc / Tc);
        return q >= 19.968f ? 0.975f : q * 0.048828125f;
    };
    auto blendTowardPeak = [&](int c, float Gc, float Gn) {
        const float z = std::max(Gc / std::max(Gn, 1e-30f) - theta, 0.0f);
        const float omega = z > 1.0f / 15.0f ? 1.0f : 15.0f * z;
        for (int32_t k = 0; k < N; ++k)
            E[k][c] = (1.0f - omega) * E[k][c] + omega * peakRiseShare[k][c];
    };
    const float c = fallCoefficient(G, Tt);
    float Gn;
    if (fast) {
        Gn = (1.0f - c) * G + c * Tt;
    } else {
        const float range = std::max(slowJumpRange, 1e-7f);
        const float j = std::clamp((G / Tt - slowJumpRatio) / range, 0.0f, 1.0f);
        float hmin = levelHistory[1][ch];
        for (int k = 2; k <= 4; ++k) hmin = std::min(hmin, levelHistory[k][ch]);
        float Q = (hmin + 1.0f) / (B[ch] + 1.0f) * slowJumpRatio;
        Q = Q > 0.75f ? 1.0f : std::max(2.0f * Q - 0.5f, 0.0f);
        if (j > 0.0f) {
            const float d = slowDecay[ch];
            slowMix[ch] = d * slowMix[ch] + (1.0f - d) * Q;
            slowDecay[ch] = 1.0f;
        }
        Gn = (1.0f - j) * ((1.0f - c) * G + c * Tt) + j * Tt;
    }
    transientCounter[ch] = 1;
    ramp = 0.0f;
    boost = 2.0f;
    blendTowardPeak(ch, G, Gn);
    G = Gn;
}

void FftDynamics::CombineGains(GainPass& p) {
    const int32_t row = p.row;
    float(&T)[2] = p.T;
    const float(&prevCombined)[2] = p.prevCombined;
    float(&A)[2] = p.A;
    float(&S)[2] = p.S;

    // 11. Floors, ceilings and the combined gain.
    for (int ch = 0; ch < 2; ++ch) {
        if (floorsEnabled) {
            fastGain[ch] = std::max(fastGain[ch], fastFloor[row][ch]);
            slowGain[ch] = std::max(slowGain[ch], slowFloor[row][ch]);
        }
        if (ceilingsEnabled) {
            fastGain[ch] = std::min(fastGain[ch], fastCeiling[row][ch]);
            slowGain[ch] = std::min(slowGain[ch], slowCeiling[row][ch]);
        }
        float comb = fastGain[ch];
        if (slowEnabled)
            comb = (1.0f - slowMix[ch]) * std::max(std::min(T[ch], fastGain[ch]), slowGain[ch]) +
                   slowMix[ch] * fastGain[ch];
        if (riseLimitEnabled) {
            const float rl = std::pow(1.00035f, stepHop / 2048.0f);
            const float c = std::min(rl * riseLimitGain[ch], comb);
            comb = std::min(comb, 1.05f * c);
            riseLimitGain[ch] = std::max(c, 0.0025f);
        }
        A[ch] = comb;
        rowFastGain[row][ch] = fastGain[ch];
        rowSlowGain[row][ch] = slowGain[ch];
        rowCombinedGain[row][ch] = comb;
        rowFastPeak[row][ch] = std::max(prevCombined[ch], fastGain[ch]);
        rowSlowPeak[row][ch] = std::max(prevCombined[ch], slowGain[ch]);
        rowCombinedPeak[row][ch] = std::max(prevCombined[ch], comb);
        combinedGain[ch] = comb;
    }
    S[0] = std::max(prevCombined[0], fastGain[0]);
    S[1] = std::max(prevCombined[1], fastGain[1]);
    if (stereoLink) S[0] = S[1] = std::max(S[0], S[1]);
}

void FftDynamics::SegmentSlopes(GainPass& p) {
    const float cfac = p.cfac;
    const int32_t count = p.count;
    const int32_t n = p.n;
    const int32_t N = p.N;
    float(*target)[2] = p.target;
    float(&Pt)[2] = p.Pt;
    float(&startTarget)[2] = p.startTarget;
    float(&f)[2] = p.f;
    float(&S)[2] = p.S;
    float(&segStart)[2] = p.segStart;

    // 12. Segment gains: a slope per segment that looks ahead at the targets of
    // the following segments.
    const float phi = 1.0f + static_cast<float>(n) * 0.0005f;
    for (int ch = 0; ch < 2; ++ch) {
        float p = std::min(S[ch], startTarget[ch]);
        segStart[ch] = p;
        const float SP = std::min(S[ch], Pt[ch]);
        for (int32_t k = 0; k < N; ++k) {
            const float tk = target[k][ch];
            const float tk1 = k + 1 < N ? target[k + 1][ch] : tk;
            const float tmin = std::min(tk, tk1) * cfac;
            const float Z = segmentLimiting ? std::min(tmin, SP)
                                            : std::min(std::max(tmin, Pt[ch]), S[ch]);
            float M = 1.0f;
            if (k + 2 < N) {
                M = target[k + 2][ch];
                for (int32_t j = k + 3; j < N; ++j) M = std::min(M, target[j][ch]);
            }
            float e = std::min(std::max(phi * p, M), Z);
            if (count == 1024) e = (SP + e) * 0.5f;
            segmentSlope[k][ch] = (std::min(e, S[ch]) - std::min(S[ch], p)) / static_cast<float>(n);
            p += static_cast<float>(n) * segmentSlope[k][ch];
            if (restartMinSegmentGain[ch]) {
                minSegmentGain[ch] = p;
                restartMinSegmentGain[ch] = 0;
            } else {
                minSegmentGain[ch] = std::min(minSegmentGain[ch], p);
            }
        }
        segStart[ch] *= f[ch];
        for (int32_t k = 0; k < N; ++k) segmentSlope[k][ch] *= f[ch];
    }
}

// The per-sample gain steps of the block's segments (step) and the combined
// gains they start from (cg).
void FftDynamics::GainSteps(const GainPass& p, float (&step)[kSegments][2], float (&cg)[2]) const {
    const int32_t count = p.count;
    const int32_t n = p.n;
    const int32_t N = p.N;
    const float(*E)[2] = p.E;
    const bool shifted = count >= 768;
    for (int ch = 0; ch < 2; ++ch) {
        const float delta = p.A[ch] - p.prevCombined[ch];
        if (delta > 0.0f) {
            // A rise moves in equal steps from the previous gain to the new
            // one across the block's segments: a gain that jumped once per
            // block would modulate a steady tone at the block rate.
            const float rise = delta / static_cast<float>(N * n);
            cg[ch] = p.prevCombined[ch];
            for (int32_t k = 0; k < N; ++k) step[k][ch] = rise;
            continue;
        }
        cg[ch] = delta < 0.0f ? p.prevCombined[ch] : p.A[ch];
        for (int32_t k = 0; k < N; ++k) {
            const float share = shifted ? (k + 1 < N ? E[k + 1][ch] : 0.0f) : E[k][ch];
            step[k][ch] = delta * share;
        }
        if (shifted) cg[ch] += delta * E[0][ch] * static_cast<float>(n);
    }
}

template <int MixKind>
void FftDynamics::ApplyGains(GainPass& p, const float* in, float* out, float x) {
    // 13. Application.
    float step[kSegments][2];
    float cg[2];
    GainSteps(p, step, cg);
    maxAppliedGain[0] = maxAppliedGain[1] = 0.0f;
    if (p.row != 0 && fadeTableSize != p.count) BuildFadeTable(p.count);
    p.fadeLength = p.row != 0 ? p.count / 2 : 0;
    p.Hd[0] = heldGain[0];
    p.Hd[1] = heldGain[1];
    // Segment by segment (sample i lies in segment i / n), so that the
    // per-sample loop needs no division; samples past the last full segment
    // keep their gains. Without the stereo link the optimised path runs two
    // samples at a time, lanes (0, 1) sample i and lanes (2, 3) sample i + 1,
    // channel by channel with the scalar loop's operations in the same order:
    // the running sums and the held gain still step sample after sample, the
    // mix, the products and the stores go four lanes at once (bit-identical;
    // compared in the tests).
#if defined(__GNUC__) || defined(__clang__)
    if (!stereoLink && optimised_path()) {
        ApplyGainsPaired<MixKind>(p, in, out, x, step, cg);
        return;
    }
#endif
    ApplyGainsScalar<MixKind>(p, in, out, x, step, cg);
}

#if defined(__GNUC__) || defined(__clang__)
namespace {

// Lane operations of the paired application (runtime/simd4.h's four lanes).
struct PairLanes {
    using S = Simd4Native;
    using V = S::V;
    typedef double D4 __attribute__((vector_size(32)));
    template <int I0, int I1, int I2, int I3>
    static inline V shuffle(V a, V b) {
#if defined(__clang__)
        return __builtin_shufflevector(a, b, I0, I1, I2, I3);
#else
        return __builtin_shuffle(a, b, S::I{I0, I1, I2, I3});
#endif
    }
    // std::min(a, b) and std::max(a, b) lane by lane (NaN and signed zero
    // cases included: the SSE forms return their second operand there).
#if defined(__SSE__)
    static inline V min(V a, V b) { return V(_mm_min_ps(__m128(b), __m128(a))); }
    static inline V max(V a, V b) { return V(_mm_max_ps(__m128(b), __m128(a))); }
#else
    static inline V min(V a, V b) { return (b < a) ? b : a; }
    static inline V max(V a, V b) { return (a < b) ? b : a; }
#endif
    // Double sums of four floats.
#if defined(__AVX__)
    static inline D4 widen(V a) { return D4(_mm256_cvtps_pd(__m128(a))); }
#else
    static inline D4 widen(V a) { return __builtin_convertvector(a, D4); }
#endif
};

// The mix of a vector of gains with unity by the inverse ratio x (keep:
// 1 - x; zero_gain: the mix of a zero gain).
template <int MixKind>
[[gnu::always_inline]] inline PairLanes::V pair_mix(PairLanes::V xg, PairLanes::V one, PairLanes::V keep,
                                                    PairLanes::V x, PairLanes::V zero, PairLanes::V zero_gain) {
    if constexpr (MixKind == kMixHarmonic)
        return (xg > zero) ? one / (keep / xg + x) : zero_gain;
    else if constexpr (MixKind == kMixLinear)
        return keep * xg + x;
    else
        return xg;
}

}  // namespace

template <int MixKind>
void FftDynamics::ApplyGainsPaired(GainPass& p, const float* in, float* out, float x,
                                   const float (&step)[kSegments][2], const float (&cg)[2]) {
    using L = PairLanes;
    using S = L::S;
    using V = L::V;
    const int32_t count = p.count, n = p.n, N = p.N;
    const int32_t fadeLength = p.fadeLength;
    const float(&sg)[2] = p.segStart;
    // Lanes (0, 1) sample i, (2, 3) sample i + 1 of the segment-start gains,
    // the combined gains and the held gains; the largest applied gains; the
    // double sums, lanes (0, 1) of the held gains and (2, 3) of the gains.
    V sgv = V{sg[0], sg[1], sg[0], sg[1]}, cgv = V{cg[0], cg[1], cg[0], cg[1]};
    V hdv = V{p.Hd[0], p.Hd[1], p.Hd[0], p.Hd[1]};
    V maxv = V{maxAppliedGain[0], maxAppliedGain[1], 0.0f, 0.0f};
    L::D4 sums = L::D4{p.sumH[0], p.sumH[1], p.sumG[0], p.sumG[1]};
    const V hv = S::set1(mpxPowerHalfGain ? 0.5f : 1.0f), uv = S::set1(unitScale), one = S::set1(1.0f);
    const V hfv = S::set1(holdFactor);
    const V xv = S::set1(x), keep = S::set1(1.0f - x), zero = S::set1(0.0f);
    const V zeroGain = S::set1(x >= 1.0f ? 1.0f : 0.0f);
    // The samples [i, end) of one segment, inside the fade or past it, in or
    // past the last full segment. The running gains (sgv, cgv) carry their
    // value in lanes (0, 1) and (2, 3) alike and the held gain (hdv) in lanes
    // (0, 1), so the next pair starts from the second sample's values as they
    // are, with no lane move in the chains that run from sample to sample.
    auto segment_run = [&](auto fadingTag, auto inSegmentTag, int32_t i, int32_t end, V slope, V stepv) {
        constexpr bool fading = decltype(fadingTag)::value;
        constexpr bool inSegment = decltype(inSegmentTag)::value;
        for (; i + 1 < end; i += 2) {
            // Samples i and i + 1: the running sums step twice (low
            // lanes, then high lanes), one mix for both.
            V s2 = sgv, c2 = cgv;
            if constexpr (inSegment) {
                const V s1 = sgv + slope, c1 = cgv + stepv;
                sgv = s1 + slope;
                cgv = c1 + stepv;
                s2 = L::shuffle<0, 1, 4, 5>(s1, sgv);
                c2 = L::shuffle<0, 1, 4, 5>(c1, cgv);
            }
            const V xg = L::min(hv, L::min(L::min(s2, c2), one)) * uv;
            const V g = pair_mix<MixKind>(xg, one, keep, xv, zero, zeroGain);
            const V t = hfv * g;
            // The held gain of sample i in lanes (0, 1), then of sample
            // i + 1 from it with the high lanes' bounds moved down.
            const V hd1 = L::max(L::min(t, hdv), g);
            hdv = L::max(L::min(L::shuffle<2, 3, 2, 3>(t, t), hd1), L::shuffle<2, 3, 2, 3>(g, g));
            const V hd = L::shuffle<0, 1, 4, 5>(hd1, hdv);
            const V y = S::loadu(in + 2 * i) * hd;
            if constexpr (fading) {
                const float w0 = fadeTable[i], w1 = fadeTable[i + 1];
                const V wv = V{w0, w0, w1, w1};
                const V kv = V{1.0f - w0, 1.0f - w0, 1.0f - w1, 1.0f - w1};
                S::storeu(out + 2 * i, kv * S::loadu(out + 2 * i) + wv * y);
            } else {
                S::storeu(out + 2 * i, y);
                sums += L::widen(L::shuffle<0, 1, 4, 5>(hd, g));
                sums += L::widen(L::shuffle<2, 3, 6, 7>(hd, g));
            }
            maxv = L::max(L::max(maxv, hd), L::shuffle<2, 3, 2, 3>(hd, hd));
        }
        if (i < end) {
            // A last single sample in the low lanes.
            if constexpr (inSegment) {
                sgv = sgv + slope;
                cgv = cgv + stepv;
            }
            const V xg = L::min(hv, L::min(L::min(sgv, cgv), one)) * uv;
            const V g = pair_mix<MixKind>(xg, one, keep, xv, zero, zeroGain);
            hdv = L::max(L::min(hfv * g, hdv), g);
            hdv = L::shuffle<0, 1, 0, 1>(hdv, hdv);
            const V y = S::load_lo2(in + 2 * i) * hdv;
            if constexpr (fading) {
                const float wi = fadeTable[i];
                S::store_lo2(out + 2 * i, S::set1(1.0f - wi) * S::load_lo2(out + 2 * i) + S::set1(wi) * y);
            } else {
                S::store_lo2(out + 2 * i, y);
                sums += L::widen(L::shuffle<0, 1, 4, 5>(hdv, g));
            }
            maxv = L::max(maxv, hdv);
        }
    };
    using Yes = std::true_type;
    using No = std::false_type;
    for (int32_t first = 0, k = 0; first < count; first += n, ++k) {
        const int32_t last = std::min(count, first + n);
        // The segment in up to two runs, inside and past the fade.
        const int32_t split = std::clamp(fadeLength, first, last);
        if (k < N) {
            const V slope = V{segmentSlope[k][0], segmentSlope[k][1], segmentSlope[k][0], segmentSlope[k][1]};
            const V stepv = V{step[k][0], step[k][1], step[k][0], step[k][1]};
            if (first < split) segment_run(Yes{}, Yes{}, first, split, slope, stepv);
            if (split < last) segment_run(No{}, Yes{}, split, last, slope, stepv);
        } else {
            if (first < split) segment_run(Yes{}, No{}, first, split, zero, zero);
            if (split < last) segment_run(No{}, No{}, split, last, zero, zero);
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        p.Hd[ch] = hdv[ch];
        maxAppliedGain[ch] = maxv[ch];
        p.sumH[ch] = sums[ch];
        p.sumG[ch] = sums[2 + ch];
    }
}
#endif

template <int MixKind>
void FftDynamics::ApplyGainsScalar(GainPass& p, const float* in, float* out, float x,
                                   const float (&step)[kSegments][2], const float (&cg_start)[2]) {
    const int32_t count = p.count, n = p.n, N = p.N;
    const int32_t fadeLength = p.fadeLength;
    const float U = unitScale;
    const float h = mpxPowerHalfGain ? 0.5f : 1.0f;
    const float hf = holdFactor;
    float sg[2] = {p.segStart[0], p.segStart[1]};
    float cg[2] = {cg_start[0], cg_start[1]};
    double(&sumH)[2] = p.sumH;
    double(&sumG)[2] = p.sumG;
    float(&Hd)[2] = p.Hd;
    for (int32_t first = 0, k = 0; first < count; first += n, ++k) {
        const int32_t last = std::min(count, first + n);
        const bool inSegment = k < N;
        for (int32_t i = first; i < last; ++i) {
            float Xg[2];
            if (inSegment) {
                for (int ch = 0; ch < 2; ++ch) {
                    sg[ch] += segmentSlope[k][ch];
                    cg[ch] += step[k][ch];
                }
            }
            if (!stereoLink) {
                for (int ch = 0; ch < 2; ++ch)
                    Xg[ch] = std::min(h, std::min({sg[ch], cg[ch], 1.0f})) * U;
            } else {
                const float rho = cg[0] / (cg[1] != 0.0f ? cg[1] : 1e-30f);
                const float irho = rho != 0.0f ? 1.125f / rho : 1e30f;
                Xg[0] = std::min(h, std::min({sg[1] * 1.125f * rho, cg[0], sg[0]})) * U;
                Xg[1] = std::min(h, std::min({cg[1], sg[1], sg[0] * irho})) * U;
            }
            for (int ch = 0; ch < 2; ++ch) {
                float g;
                if constexpr (MixKind == kMixHarmonic)
                    // A zero gain with x = 1 would give 0/0: the mix of a zero
                    // gain is x itself for x = 1 and 0 otherwise.
                    g = Xg[ch] > 0.0f ? 1.0f / ((1.0f - x) / Xg[ch] + x) : (x >= 1.0f ? 1.0f : 0.0f);
                else if constexpr (MixKind == kMixLinear)
                    g = (1.0f - x) * Xg[ch] + x;
                else
                    g = Xg[ch];
                Hd[ch] = std::max(std::min(hf * g, Hd[ch]), g);
                const float y = in[2 * i + ch] * Hd[ch];
                if (i < fadeLength) {
                    const float wi = fadeTable[i];
                    out[2 * i + ch] = (1.0f - wi) * out[2 * i + ch] + wi * y;
                } else {
                    out[2 * i + ch] = y;
                    sumH[ch] += Hd[ch];
                    sumG[ch] += g;
                }
                maxAppliedGain[ch] = std::max(maxAppliedGain[ch], Hd[ch]);
            }
        }
    }
}

void FftDynamics::GainStatistics(GainPass& p) {
    const int32_t count = p.count;
    float(&Pt)[2] = p.Pt;
    float(&A)[2] = p.A;

    const int32_t fadeLength = p.fadeLength;
    const double(&sumH)[2] = p.sumH;
    const double(&sumG)[2] = p.sumG;
    const float(&Hd)[2] = p.Hd;
    // 14. Statistics.
    for (int ch = 0; ch < 2; ++ch) {
        heldGain[ch] = Hd[ch];
        appliedRatio[ch] = count > fadeLength
                               ? static_cast<float>((0.001 + sumH[ch]) / (0.001 + sumG[ch]))
                               : 1.0f;
        const float rel = Pt[ch] / std::max(A[ch], 1e-30f);
        if (restartMinRelTarget)
            minRelTarget[ch] = rel;
        else
            minRelTarget[ch] = std::min(minRelTarget[ch], rel);
        minRelTargetLong[ch] = std::min(minRelTargetLong[ch], rel);
    }
    restartMinRelTarget = 0;
}
