// The gain law of the multiplex-power controller: once per block it reads the
// 60-second history of the collected stream, predicts the gain the coming
// blocks may have without any 60-second window passing the target, and
// scales the block.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "dsp/analysis/block_analyzer.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/kernels/bs412_allowed_gain.h"
#include "modules/dynamics/kernels/bs412_predicted_peak.h"

namespace {
inline float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Tells the caller once that the level factor and the 60-second level are
// final: where Tell() is called, or else at whichever return comes first.
class LevelsNotice {
public:
    explicit LevelsNotice(const Bs412LevelsFinal* to) : to_(to && to->notify ? to : nullptr) {}
    ~LevelsNotice() { Tell(); }
    LevelsNotice(const LevelsNotice&) = delete;
    LevelsNotice& operator=(const LevelsNotice&) = delete;
    void Tell() {
        if (!to_) return;
        const Bs412LevelsFinal* to = to_;
        to_ = nullptr;
        to->notify(to->arg);
    }

private:
    const Bs412LevelsFinal* to_;
};
}  // namespace

void Bs412Controller::BlockStatistics(const BlockFormat& info, float* pairs, float window_sum,
                                      const Bs412LevelsFinal* levels_final) {
    LevelsNotice levels(levels_final);
    if (!settings || !rawEnergy || !blockEnergy) return;
    const Bs412Settings& st = *settings;
    const int32_t N = info.length;
    const float fB = info.rate;
    const float fC = std::atomic_ref<float>(settings->collectedRate).load(std::memory_order_relaxed);

    // Rate change: clear the history (carried out by the collect thread).
    blockRate = fB;
    if (info.log2_size != log2_size && info.log2_size > 0) SetBlockSizeLog2(info.log2_size);
    if (fC != cachedCollectedRate || blockRate != cachedBlockRate) ResetHistory();

    // Snapshot of the collect side (length, position, sums); nothing is done
    // until a history exists.
    if (resetDone.load(std::memory_order_acquire) != resetRequest.load(std::memory_order_relaxed)) return;
    int32_t n = 0, pos = 0;
    int64_t A = 0;
    int64_t E[8];
    uint32_t s1 = 0;
    for (int32_t tries = 0;; tries++) {
        if (tries == 64) return;  // the collect thread kept writing: try again next block
        s1 = seq.load(std::memory_order_acquire);
        n = ringLength.load(std::memory_order_relaxed);
        pos = ringPosition.load(std::memory_order_relaxed);
        A = rawEnergySum.load(std::memory_order_relaxed);
        for (int32_t k = 0; k < 8; k++) E[k] = windowEnergy[k].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(s1 & 1u) && seq.load(std::memory_order_relaxed) == s1) break;
    }
    if (n < 1 || !(fC > 0.0f) || !(fB > 0.0f) || N < 1) return;

    // Chain blocks in a minute: a hop that leaves no entry, or more entries
    // than the ring holds, is refused (the block is not scaled).
    const int32_t H = N - std::max(info.overlap, 0);
    if (H < 1) return;
    const float of = std::trunc(fB * 60.0f / static_cast<float>(H));
    if (!(of >= 1.0f) || of > static_cast<float>(blockRingCapacity)) return;
    const int32_t o = static_cast<int32_t>(of);
    const float bY = static_cast<float>(H) / 2048.0f;
    if (o != blockRingLength) {
        blockRingLength = o;
        std::fill(blockEnergy, blockEnergy + o, 0.0f);
        if (blockRingIndex >= o) blockRingIndex = 0;
    }

    const double ref = reference;
    const float g = gain.load(std::memory_order_relaxed);
    const bool legacy = st.legacyMode != 0;
    // Headroom (0 .. 0.5 on its page) limited to what keeps the levels positive.
    const float hr = std::clamp(st.headroom, 0.0f, 9.0f);

    // Levels.
    outputLevel60 = static_cast<float>(std::sqrt(static_cast<double>(A) / 60.0 / fC) / ref);
    weightedPeak = 0.0f;
    float pstar = 0.0f;
    for (int32_t k = 0; k < 8; k++) {
        const double ek = static_cast<double>(E[k]) * static_cast<double>(1 << k);
        windowLevel[k] = static_cast<float>(std::sqrt(std::max(ek, 0.0) / 60.0 / fC) / ref);
        const float mk = st.intervalMultipliers[k];
        weightedPeak = std::max(weightedPeak, mk * windowLevel[k]);
        const float gm = g * mk;
        pstar = std::max(pstar, std::trunc(static_cast<float>(ek) / static_cast<float>(n) * gm * gm));
    }
    weightedPeakOut = g * weightedPeak;

    // Block power.
    double Pd = 0.0;
    for (int32_t i = 0; i < N; i++) {
        const float L = pairs[2 * i], R = pairs[2 * i + 1];
        const float m = (L + R) * 0.5f, d = (L - R) * 0.35355338f;
        Pd += static_cast<double>(m * m + d * d);
    }
    const float P = std::isfinite(Pd) ? static_cast<float>(Pd) : 0.0f;
    const float P1 = P + 1.0f;

    // Energy collected since the last block.
    const double total = collectedTotal.load(std::memory_order_acquire);
    blockEnergy[blockRingIndex] = static_cast<float>(total - collectedSeen);
    collectedSeen = total;

    // Prediction quantities.
    const float lv = levelFactor;
    const float b1 = allowedGain;
    const float cq = clampf((outputLevel60 - 0.96f) * 25.0f, 0.0f, 1.0f);
    float ws = window_sum;
    if (!(ws > 0.0f) && info.analyzer) ws = static_cast<const BlockAnalyzer*>(info.analyzer)->windowSum;
    if (!(ws > 0.0f)) ws = static_cast<float>(N);
    const float Q = (1.25f + 0.75f * cq) * P / ws;
    const float q = std::sqrt(Q);
    const int32_t v = std::max(static_cast<int32_t>(fC / fB * static_cast<float>(H)), 1);
    const double lr = static_cast<double>(lv) * ref;
    const double F = static_cast<double>(o) * lr * lr;
    const float bW = bY * 3e-6f;
    const int32_t shift = std::max(info.log2_size, 7) - 2;
    const int32_t start = blockRingIndex;

    // Allowed gain: ten passes with targets closing in on the reference.
    Bs412AllowedGainInput search;
    search.blockEnergy = blockEnergy;
    search.length = o;
    search.start = start;
    search.shift = shift;
    search.collectedPerBlock = v;
    search.reference = ref;
    search.headroom = hr;
    search.blockPower = Q;
    search.unitEnergy = F;
    Bs412AllowedGainResult found;
    bs412_allowed_gain(search, found);
    float U = 1.0f, S9 = 1.0f;
    for (int32_t i = 0; i < 10; i++) {
        const float Ub = found.gain[i];
        const float Sb = found.twin[i];
        if (legacy) {
            const float ip = static_cast<float>((i + 1) * (i + 1));
            U = std::min(U, std::max(b1 * (1.0f - 3e-6f * ip), Ub));
        } else {
            float a, b;
            if (i == 9) {
                a = b = 100.0f;
            } else if (st.linearDownSpeeds) {
                a = 10.0f * (i + 1);
                b = 100.0f * (i + 1);
            } else {
                a = static_cast<float>((i + 1) * (i + 1));
                b = 10.0f * a;
            }
            const float Sx = (i < 9) ? Sb * Sb : Sb;
            U = std::min({U, std::max(b1 * (1.0f - bW * a), Ub), std::max(b1 * (1.0f - bW * b), Sx)});
        }
        if (i == 9) S9 = Sb;
    }
    allowedGain = U;

    // Floor from the power still allowed in the minute.
    const double D = (1.0 - static_cast<double>(A) / (60.0 * fC * ref * ref)) * fC;
    const double Dp = (D >= 1.6666666e-11) ? 60.0 * D : 1e-9;
    const double r = std::sqrt(std::min(P / (Dp * ref * ref), N * lr * lr / P1));
    const float Y = std::max(std::min(U, S9), static_cast<float>(std::cbrt(std::min(r, 1.0))));

    // Level factor and rise factor.
    const double R0 = ref * (1.0 - 0.09 * hr);
    const float dw = static_cast<float>(std::max((R0 - (legacy ? q : g * q)) / R0, 0.0));
    levelFactor = std::min(lv + 0.02f * (1.0f - lv) * (0.001f + 0.999f * dw), U);
    // Nothing below writes levelFactor or outputLevel60 (the rise factor
    // only reads the level).
    levels.Tell();
    blockRingIndex = (start + 1) % o;
    float Z = legacy ? 1.0f : (dw <= 0.74f ? 2.0f * dw + 0.02f : 1.5f);

    // Predicted output: the oldest entries replaced one by one by P*.
    {
        double h = 0.0;
        for (int32_t tries = 0;; tries++) {
            // Oldest first: entries pos .. n - 1, then 0 .. pos - 1.
            h = bs412_predicted_peak(rawEnergy, n, pos, A, pstar);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq.load(std::memory_order_relaxed) == s1 || tries == 8) break;
            // The collect thread closed an entry meanwhile: take a new snapshot.
            s1 = seq.load(std::memory_order_acquire);
            if (s1 & 1u) continue;
            n = ringLength.load(std::memory_order_relaxed);
            pos = ringPosition.load(std::memory_order_relaxed);
            A = rawEnergySum.load(std::memory_order_relaxed);
            if (n < 1) break;
        }
        predictedOutput = static_cast<float>(std::sqrt(h / 60.0 / fC) / ref);
    }

    // Rise factor and forced drop.
    float X = 0.0f;
    bool forced = false;
    if (!legacy) {
        float y = (predictedOutput <= 1.0f) ? std::min(1.0f - predictedOutput, 1.0f) : 0.0f;
        if (!st.linearRiseSpeed) {
            const float y2 = y * y, y3 = y2 * y;
            y = y + 3 * y2 + 9 * y3 + 27 * y2 * y2 + 81 * y3 * y2 + 243 * y3 * y3;
        }
        Z = st.combineMultiplierMethods ? std::min(1.5f * y, Z) : 1.5f * y;
        Z *= st.riseSpeedMultiplier;
        if (predictedOutput > 1.0f) {
            X = bY * 0.0004f * (g * weightedPeak - 1.0f);
            forced = X > 0.0f;
        }
    }
    if (hr > 0.0f) {
        const float W2 = (1.0f - 0.1f * hr) - predictedOutput;
        if (st.forcedDropOnHighOutput) {
            float d = bY * 0.004f * W2;
            d *= (d < 0.0f) ? st.dropDownMultiplier : st.dropUpMultiplier;
            dropGain = clampf(dropGain + d, 0.0f, 1.0f);
        }
        Z *= clampf(10.0f * W2 / hr, 0.0f, 1.0f);
    }

    // Gain.
    const float pw = Z * bY;
    const float b = riseGain;
    const float rs = riseSpeed;
    float gp = std::max(std::min(b * std::pow(1.0005f - 0.0003f * rs * rs, pw), Y * Y * Y), 0.001f);
    if (!std::isfinite(gp)) gp = std::isfinite(g) ? std::max(g, 0.001f) : 1.0f;
    float a = std::max((1.0f - 0.002f * bY) * b, gp);
    riseGain = a;
    if (forced) a = std::min(a, b - X);
    riseSpeed = clampf(rs + 0.00125f * pw + 16.0f * (a - b), 0.0f, 1.0f);
    if (!legacy) {
        if (st.riseFasterIfDeep && gp > g) {
            const float k = (outputLevel60 < 0.9f) ? 1.0f : std::max(10.0f * (1.0f - outputLevel60), 0.0f);
            a = a + pw * (1.0f - g) * 0.00046875f * k;
        }
        const float x = st.dropMixStrength;
        a = (1.0f - x) * a + x * dropGain;
        riseGain = dropGain = a;
    }

    gain.store(gp, std::memory_order_relaxed);
    for (int32_t i = 0; i < 2 * N; i++) pairs[i] *= gp;

    // The interval levels for the level meters.
    constexpr auto relaxed = std::memory_order_relaxed;
    for (int32_t k = 0; k < 8; k++) {
        meters.interval[k].store(windowLevel[k], relaxed);
        meters.multiplied[k].store(windowLevel[k] * st.intervalMultipliers[k], relaxed);
    }
    meters.total.store(weightedPeak, relaxed);
    meters.total_out.store(weightedPeakOut, relaxed);
    meters.predicted.store(predictedOutput, relaxed);
    meters.noted.store(1, relaxed);
}
