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

namespace {

// The block's power over its N pairs: mid squared plus a third of the
// difference's share (0 when the sum does not stay finite).
float block_power(const float* pairs, int32_t N) {
    double Pd = 0.0;
    for (int32_t i = 0; i < N; i++) {
        const float L = pairs[2 * i], R = pairs[2 * i + 1];
        const float m = (L + R) * 0.5f, d = (L - R) * 0.35355338f;
        Pd += static_cast<double>(m * m + d * d);
    }
    return std::isfinite(Pd) ? static_cast<float>(Pd) : 0.0f;
}

}  // namespace

// Snapshot of the collect side (length, position, sums); false while the
// collect thread keeps writing (the next block tries again).
bool Bs412Controller::TakeHistorySnapshot(StatisticsBlock& b) {
    for (int32_t tries = 0;; tries++) {
        if (tries == 64) return false;
        b.s1 = seq.load(std::memory_order_acquire);
        b.n = ringLength.load(std::memory_order_relaxed);
        b.pos = ringPosition.load(std::memory_order_relaxed);
        b.A = rawEnergySum.load(std::memory_order_relaxed);
        for (int32_t k = 0; k < 8; k++) b.E[k] = windowEnergy[k].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(b.s1 & 1u) && seq.load(std::memory_order_relaxed) == b.s1) return true;
    }
}

// Chain blocks in a minute: a hop that leaves no entry, or more entries
// than the ring holds, is refused (the block is not scaled). A new count
// clears the ring of block energies.
bool Bs412Controller::FrameMinute(const BlockFormat& info, StatisticsBlock& b) {
    b.H = b.N - std::max(info.overlap, 0);
    if (b.H < 1) return false;
    const float of = std::trunc(b.fB * 60.0f / static_cast<float>(b.H));
    if (!(of >= 1.0f) || of > static_cast<float>(blockRingCapacity)) return false;
    b.o = static_cast<int32_t>(of);
    b.bY = static_cast<float>(b.H) / 2048.0f;
    if (b.o != blockRingLength) {
        blockRingLength = b.o;
        std::fill(blockEnergy, blockEnergy + b.o, 0.0f);
        if (blockRingIndex >= b.o) blockRingIndex = 0;
    }
    return true;
}

// The 60-second output level, the eight interval levels with their
// weighted peak, and the largest weighted energy an entry may bring.
void Bs412Controller::MeasureLevels(StatisticsBlock& b) {
    const Bs412Settings& st = *b.st;
    outputLevel60 = static_cast<float>(std::sqrt(static_cast<double>(b.A) / 60.0 / b.fC) / b.ref);
    weightedPeak = 0.0f;
    b.pstar = 0.0f;
    for (int32_t k = 0; k < 8; k++) {
        const double ek = static_cast<double>(b.E[k]) * static_cast<double>(1 << k);
        windowLevel[k] = static_cast<float>(std::sqrt(std::max(ek, 0.0) / 60.0 / b.fC) / b.ref);
        const float mk = st.intervalMultipliers[k];
        weightedPeak = std::max(weightedPeak, mk * windowLevel[k]);
        const float gm = b.g * mk;
        b.pstar = std::max(b.pstar, std::trunc(static_cast<float>(ek) / static_cast<float>(b.n) * gm * gm));
    }
    weightedPeakOut = b.g * weightedPeak;
}

// Allowed gain: ten passes with targets closing in on the reference, each
// bounded by how fast the gain may fall from the last allowed gain.
float Bs412Controller::SearchAllowedGain(const BlockFormat& info, StatisticsBlock& b) {
    const Bs412Settings& st = *b.st;
    const float b1 = allowedGain;
    const int32_t v = std::max(static_cast<int32_t>(b.fC / b.fB * static_cast<float>(b.H)), 1);
    const double F = static_cast<double>(b.o) * b.lr * b.lr;
    const float bW = b.bY * 3e-6f;
    Bs412AllowedGainInput search;
    search.blockEnergy = blockEnergy;
    search.length = b.o;
    search.start = blockRingIndex;
    search.shift = std::max(info.log2_size, 7) - 2;
    search.collectedPerBlock = v;
    search.reference = b.ref;
    search.headroom = b.hr;
    search.blockPower = b.Q;
    search.unitEnergy = F;
    Bs412AllowedGainResult found;
    bs412_allowed_gain(search, found);
    float U = 1.0f;
    for (int32_t i = 0; i < 10; i++) {
        const float Ub = found.gain[i];
        const float Sb = found.twin[i];
        if (b.legacy) {
            const float ip = static_cast<float>((i + 1) * (i + 1));
            U = std::min(U, std::max(b1 * (1.0f - 3e-6f * ip), Ub));
        } else {
            float a, c;
            if (i == 9) {
                a = c = 100.0f;
            } else if (st.linearDownSpeeds) {
                a = 10.0f * (i + 1);
                c = 100.0f * (i + 1);
            } else {
                a = static_cast<float>((i + 1) * (i + 1));
                c = 10.0f * a;
            }
            const float Sx = (i < 9) ? Sb * Sb : Sb;
            U = std::min({U, std::max(b1 * (1.0f - bW * a), Ub), std::max(b1 * (1.0f - bW * c), Sx)});
        }
        if (i == 9) b.S9 = Sb;
    }
    return U;
}

// Predicted output: the oldest entries replaced one by one by P*, on a new
// snapshot when the collect thread closed an entry meanwhile.
void Bs412Controller::PredictOutput(StatisticsBlock& b) {
    double h = 0.0;
    for (int32_t tries = 0;; tries++) {
        // Oldest first: entries pos .. n - 1, then 0 .. pos - 1.
        h = bs412_predicted_peak(rawEnergy, b.n, b.pos, b.A, b.pstar);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) == b.s1 || tries == 8) break;
        b.s1 = seq.load(std::memory_order_acquire);
        if (b.s1 & 1u) continue;
        b.n = ringLength.load(std::memory_order_relaxed);
        b.pos = ringPosition.load(std::memory_order_relaxed);
        b.A = rawEnergySum.load(std::memory_order_relaxed);
        if (b.n < 1) break;
    }
    predictedOutput = static_cast<float>(std::sqrt(h / 60.0 / b.fC) / b.ref);
}

// The rise factor Z from the predicted output (starting from `z`, the
// level's own), the forced drop X above the target and the headroom's drop
// gain.
float Bs412Controller::RiseFactor(StatisticsBlock& b, float z) {
    const Bs412Settings& st = *b.st;
    float Z = z;
    if (!b.legacy) {
        float y = (predictedOutput <= 1.0f) ? std::min(1.0f - predictedOutput, 1.0f) : 0.0f;
        if (!st.linearRiseSpeed) {
            const float y2 = y * y, y3 = y2 * y;
            y = y + 3 * y2 + 9 * y3 + 27 * y2 * y2 + 81 * y3 * y2 + 243 * y3 * y3;
        }
        Z = st.combineMultiplierMethods ? std::min(1.5f * y, Z) : 1.5f * y;
        Z *= st.riseSpeedMultiplier;
        if (predictedOutput > 1.0f) {
            b.forced_drop = b.bY * 0.0004f * (b.g * weightedPeak - 1.0f);
            b.forced = b.forced_drop > 0.0f;
        }
    }
    if (b.hr > 0.0f) {
        const float W2 = (1.0f - 0.1f * b.hr) - predictedOutput;
        if (st.forcedDropOnHighOutput) {
            float d = b.bY * 0.004f * W2;
            d *= (d < 0.0f) ? st.dropDownMultiplier : st.dropUpMultiplier;
            dropGain = clampf(dropGain + d, 0.0f, 1.0f);
        }
        Z *= clampf(10.0f * W2 / b.hr, 0.0f, 1.0f);
    }
    return Z;
}

// The block's gain: the rise gain stepped by the rise factor, held below
// the cube of the floor gain Y, with the rise speed, the faster rise from
// deep and the drop gain's mix. Returns the gain the block is scaled by.
float Bs412Controller::StepGain(StatisticsBlock& b, float rise, float floor_gain) {
    const Bs412Settings& st = *b.st;
    const float Y = floor_gain;
    const float g = b.g;
    const float pw = rise * b.bY;
    const float rb = riseGain;
    const float rs = riseSpeed;
    float gp = std::max(std::min(rb * std::pow(1.0005f - 0.0003f * rs * rs, pw), Y * Y * Y), 0.001f);
    if (!std::isfinite(gp)) gp = std::isfinite(g) ? std::max(g, 0.001f) : 1.0f;
    float a = std::max((1.0f - 0.002f * b.bY) * rb, gp);
    riseGain = a;
    if (b.forced) a = std::min(a, rb - b.forced_drop);
    riseSpeed = clampf(rs + 0.00125f * pw + 16.0f * (a - rb), 0.0f, 1.0f);
    if (!b.legacy) {
        if (st.riseFasterIfDeep && gp > g) {
            const float k = (outputLevel60 < 0.9f) ? 1.0f : std::max(10.0f * (1.0f - outputLevel60), 0.0f);
            a = a + pw * (1.0f - g) * 0.00046875f * k;
        }
        const float x = st.dropMixStrength;
        a = (1.0f - x) * a + x * dropGain;
        riseGain = dropGain = a;
    }
    return gp;
}

bool Bs412Controller::StartGain(StatisticsBlock& b, int32_t slot, float& gain_out) {
    if (startBlocks < 0) startBlocks = static_cast<int32_t>(std::ceil(kStartSeconds * b.fB / static_cast<float>(b.H)));
    if (startBlocks == 0) return false;
    gain_out = b.g;
    // The last block's mean pair power after its gain: the energy the
    // history took from it over the pairs it brought.
    const double pairs = std::max(static_cast<double>(b.fC) / b.fB * b.H, 1.0);
    const double out = static_cast<double>(blockEnergy[slot]) / pairs;
    constexpr double kGate = 32768.0 * 0.0031622777;  // -50 dBFS
    if (!(out >= kGate * kGate) || !std::isfinite(out)) return true;
    const double aim = b.ref;
    const double g2 = std::max(static_cast<double>(b.g) * b.g, 1e-6);
    const double unity = out / g2;
    const double alpha = std::min(1.0, b.H / (kStartSmoothing * b.fB));
    startPower = startPower < 0.0 ? unity : startPower + alpha * (unity - startPower);
    const double want = std::min(aim / std::sqrt(startPower), 1.0);
    gain_out = static_cast<float>(std::clamp(std::sqrt(b.g * want), 0.001, 1.0));
    levelFactor = allowedGain = std::cbrt(gain_out);
    riseGain = dropGain = gain_out;
    startBlocks--;
    return true;
}

// The interval levels for the level meters.
void Bs412Controller::PublishIntervalLevels() {
    constexpr auto relaxed = std::memory_order_relaxed;
    for (int32_t k = 0; k < 8; k++) {
        meters.interval[k].store(windowLevel[k], relaxed);
        meters.multiplied[k].store(windowLevel[k] * statistics_record_.intervalMultipliers[k], relaxed);
    }
    meters.total.store(weightedPeak, relaxed);
    meters.total_out.store(weightedPeakOut, relaxed);
    meters.predicted.store(predictedOutput, relaxed);
    meters.noted.store(1, relaxed);
}

void Bs412Controller::BlockStatistics(const BlockFormat& info, float* pairs, float window_sum,
                                      const Bs412LevelsFinal* levels_final) {
    LevelsNotice levels(levels_final);
    if (!rawEnergy || !blockEnergy) return;
    TakeOwnerRecord(true);
    StatisticsBlock b;
    b.st = &statistics_record_;
    const Bs412Settings& st = statistics_record_;
    b.N = info.length;
    b.fB = info.rate;
    b.fC = CollectedRate();

    // Rate change: clear the history (carried out by the collect thread).
    blockRate = b.fB;
    if (info.log2_size != fft_.log2_size && info.log2_size > 0) SetBlockSizeLog2(info.log2_size);
    if (b.fC != cachedCollectedRate || blockRate != cachedBlockRate) ResetHistory();

    // Nothing is done until a history exists.
    if (resetDone.load(std::memory_order_acquire) != resetRequest.load(std::memory_order_relaxed)) return;
    if (!TakeHistorySnapshot(b)) return;
    if (b.n < 1 || !(b.fC > 0.0f) || !(b.fB > 0.0f) || b.N < 1) return;
    if (!FrameMinute(info, b)) return;

    b.ref = reference;
    b.g = gain.load(std::memory_order_relaxed);
    b.legacy = st.legacyMode != 0;
    b.hr = std::clamp(st.headroom, 0.0f, 9.0f);  // 0 .. 0.5 on its page
    MeasureLevels(b);

    b.P = block_power(pairs, b.N);
    const float P1 = b.P + 1.0f;

    // Energy collected since the last block.
    const double total = collectedTotal.load(std::memory_order_acquire);
    blockEnergy[blockRingIndex] = static_cast<float>(total - collectedSeen);
    collectedSeen = total;

    // Prediction quantities.
    const float lv = levelFactor;
    const float cq = clampf((outputLevel60 - 0.96f) * 25.0f, 0.0f, 1.0f);
    float ws = window_sum;
    if (!(ws > 0.0f) && info.analyzer) ws = static_cast<const BlockAnalyzer*>(info.analyzer)->windowSum;
    if (!(ws > 0.0f)) ws = static_cast<float>(b.N);
    b.Q = (1.25f + 0.75f * cq) * b.P / ws;
    b.q = std::sqrt(b.Q);
    b.lr = static_cast<double>(lv) * b.ref;
    const int32_t start = blockRingIndex;
    const float U = SearchAllowedGain(info, b);
    allowedGain = U;

    // Floor from the power still allowed in the minute.
    const double ref = b.ref;
    const double D = (1.0 - static_cast<double>(b.A) / (60.0 * b.fC * ref * ref)) * b.fC;
    const double Dp = (D >= 1.6666666e-11) ? 60.0 * D : 1e-9;
    const double r = std::sqrt(std::min(b.P / (Dp * ref * ref), b.N * b.lr * b.lr / P1));
    const float Y = std::max(std::min(U, b.S9), static_cast<float>(std::cbrt(std::min(r, 1.0))));

    // Level factor and rise factor.
    const double R0 = ref * (1.0 - 0.09 * b.hr);
    const float dw = static_cast<float>(std::max((R0 - (b.legacy ? b.q : b.g * b.q)) / R0, 0.0));
    float gp = b.g;
    const bool starting = StartGain(b, start, gp);
    if (!starting) levelFactor = std::min(lv + 0.02f * (1.0f - lv) * (0.001f + 0.999f * dw), U);
    // Nothing below writes levelFactor or outputLevel60 (the rise factor
    // only reads the level).
    levels.Tell();
    blockRingIndex = (start + 1) % b.o;
    const float level_rise = b.legacy ? 1.0f : (dw <= 0.74f ? 2.0f * dw + 0.02f : 1.5f);

    PredictOutput(b);
    if (!starting) gp = StepGain(b, RiseFactor(b, level_rise), Y);

    gain.store(gp, std::memory_order_relaxed);
    for (int32_t i = 0; i < 2 * b.N; i++) pairs[i] *= gp;
    PublishIntervalLevels();
}
