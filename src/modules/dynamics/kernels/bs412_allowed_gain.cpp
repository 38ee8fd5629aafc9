#include "modules/dynamics/kernels/bs412_allowed_gain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

inline float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// The trials of the ten passes: pass 0 starts from 0 .. 9 minutes of blocks
// at the level factor, passes 1 .. 9 from 0 and 9.
constexpr int32_t kPasses = 10;
constexpr int32_t kTrials = 10 + 9 * 2;
inline int32_t trials_of(int32_t pass) { return pass == 0 ? 10 : 2; }
inline int32_t start_of(int32_t pass, int32_t t) { return pass == 0 ? t : (t == 0 ? 0 : 9); }

inline double target(double ref, float hr, int32_t i) { return ref * (1.0 - 0.09 * hr + 0.01 * hr * i); }
inline double twin_target(double ref, float hr, int32_t i) { return ref * (1.0 - 0.045 * hr + 0.005 * hr * i); }

constexpr int32_t kSlots = 2 * kTrials;  // a trial against its target and against its twin

// A product with the rounded reciprocal is within a few units of the last
// place of the quotient; one that reaches the lowest ratio so far plus a
// margin far above that error shows the quotient is not below it.
constexpr double kMargin = 1.0 + 1e-9;

// One step of the shared walk where some slot may take a lower ratio: every
// slot whose quick product does not reach its bound takes max(a / den, 1)
// when that is below its lowest so far (a ratio that is not a number is
// passed over, as std::min does). A step that moves the ratios tends to move
// most of them, so every quotient is taken and kept by a select: four slots
// at a time on the vector path, with no branch per slot to mispredict.
void take_lower_ratios(const double* top, const double* W, double* lowest, double* bound, double den, double inv) {
#if defined(__GNUC__) || defined(__clang__)
    typedef double D __attribute__((vector_size(32)));
    typedef int64_t M __attribute__((vector_size(32)));
    static_assert(kSlots % 4 == 0);
    auto pick = [](M m, D a, D b) { return reinterpret_cast<D>((reinterpret_cast<M>(a) & m) | (reinterpret_cast<M>(b) & ~m)); };
    const D dv = {den, den, den, den}, iv = {inv, inv, inv, inv}, one = {1.0, 1.0, 1.0, 1.0},
            margin = {kMargin, kMargin, kMargin, kMargin};
    for (int32_t m = 0; m < kSlots; m += 4) {
        D t, w, lo, bd;
        std::memcpy(&t, top + m, sizeof t);
        std::memcpy(&w, W + m, sizeof w);
        std::memcpy(&lo, lowest + m, sizeof lo);
        std::memcpy(&bd, bound + m, sizeof bd);
        const D a = t - w;
        const D q = a / dv;
        const D x = pick(q < one, one, q);  // std::max(q, 1.0)
        const M keep = ~(a * iv >= bd) & (x < lo);
        lo = pick(keep, x, lo);
        bd = pick(keep, x * margin, bd);
        std::memcpy(lowest + m, &lo, sizeof lo);
        std::memcpy(bound + m, &bd, sizeof bd);
    }
#else
    for (int32_t m = 0; m < kSlots; m++) {
        const double a = top[m] - W[m];
        if (a * inv >= bound[m]) continue;
        const double x = std::max(a / den, 1.0);
        if (x < lowest[m]) {
            lowest[m] = x;
            bound[m] = x * kMargin;
        }
    }
#endif
}

}  // namespace

void bs412_allowed_gain_direct(const Bs412AllowedGainInput& in, Bs412AllowedGainResult& out) {
    const double ref = in.reference, F = in.unitEnergy;
    const float hr = in.headroom, Q = in.blockPower;
    const int32_t o = in.length, v = in.collectedPerBlock, shift = in.shift, start = in.start;
    const double per = v;
    const double T = static_cast<double>(o) * v;
    for (int32_t i = 0; i < kPasses; i++) {
        const double Ri = target(ref, hr, i);
        const double Si = twin_target(ref, hr, i);
        const int32_t trials = trials_of(i);
        double sumU = 0.0, sumS = 0.0;
        for (int32_t t = 0; t < trials; t++) {
            const int32_t V = start_of(i, t);
            double W = per * Q + V * F;
            double u = 1.0, s = 1.0;
            int32_t c = 0, idx = start;
            while (c < o) {
                const double den = static_cast<double>(o - c) * v;
                u = std::min(u, std::sqrt(std::max((Ri * Ri * T - W) / den, 1.0)) / Ri);
                s = std::min(s, std::sqrt(std::max((Si * Si * T - W) / den, 1.0)) / Si);
                const int32_t take = std::min((c >> shift) + 1, o - c);
                double run = 0.0;
                for (int32_t j = 0; j < take; j++) {
                    run += in.blockEnergy[idx];
                    idx = (idx == 0) ? o - 1 : idx - 1;
                }
                W += run;
                c += take;
            }
            sumU += u;
            sumS += s;
        }
        out.gain[i] = clampf(static_cast<float>(sumU / trials), 0.01f, 1.0f);
        out.twin[i] = clampf(static_cast<float>(sumS / trials), 0.01f, 1.0f);
    }
}

void bs412_allowed_gain_shared(const Bs412AllowedGainInput& in, Bs412AllowedGainResult& out) {
    const double ref = in.reference, F = in.unitEnergy;
    const float hr = in.headroom, Q = in.blockPower;
    const int32_t o = in.length, v = in.collectedPerBlock, shift = in.shift, start = in.start;
    const double per = v;
    const double T = static_cast<double>(o) * v;
    constexpr double kInf = std::numeric_limits<double>::infinity();

    // Slot m = k * kTrials + l: trial l against the target (k = 0) or its
    // twin (k = 1). Each slot keeps its own copy of the trial's running
    // energy, which takes the same additions as the one per starting minute
    // count would (so the same value), and keeps the scan of a step over
    // plain rows, which the compiler turns into vector code.
    alignas(32) double W[kSlots], top[kSlots], lowest[kSlots], bound[kSlots];
    for (int32_t i = 0, l = 0; i < kPasses; i++) {
        const double Ri = target(ref, hr, i), Si = twin_target(ref, hr, i);
        for (int32_t t = 0; t < trials_of(i); t++, l++) {
            const double w = per * Q + start_of(i, t) * F;
            W[l] = W[kTrials + l] = w;
            top[l] = Ri * Ri * T;
            top[kTrials + l] = Si * Si * T;
        }
    }
    for (int32_t m = 0; m < kSlots; m++) lowest[m] = bound[m] = kInf;
    int32_t c = 0, idx = start;
    while (c < o) {
        const double den = static_cast<double>(o - c) * v;
        const double inv = 1.0 / den;
        // Most steps leave every slot above its bound: one pass tells.
        int64_t any = 0;
        for (int32_t m = 0; m < kSlots; m++) any |= ((top[m] - W[m]) * inv >= bound[m]) ? 0 : 1;
        if (any) take_lower_ratios(top, W, lowest, bound, den, inv);
        const int32_t take = std::min((c >> shift) + 1, o - c);
        double run = 0.0;
        for (int32_t j = 0; j < take; j++) {
            run += in.blockEnergy[idx];
            idx = (idx == 0) ? o - 1 : idx - 1;
        }
        for (int32_t m = 0; m < kSlots; m++) W[m] += run;
        c += take;
    }
    for (int32_t i = 0, l = 0; i < kPasses; i++) {
        const double Ri = target(ref, hr, i), Si = twin_target(ref, hr, i);
        const int32_t trials = trials_of(i);
        double sumU = 0.0, sumS = 0.0;
        for (int32_t t = 0; t < trials; t++, l++) {
            sumU += std::min(1.0, std::sqrt(lowest[l]) / Ri);
            sumS += std::min(1.0, std::sqrt(lowest[kTrials + l]) / Si);
        }
        out.gain[i] = clampf(static_cast<float>(sumU / trials), 0.01f, 1.0f);
        out.twin[i] = clampf(static_cast<float>(sumS / trials), 0.01f, 1.0f);
    }
}

void bs412_allowed_gain(const Bs412AllowedGainInput& in, Bs412AllowedGainResult& out) {
    // The gain rises with the ratio only for positive, finite targets (the
    // headroom is at most 9, which keeps every target above a tenth of the
    // reference).
    bool rising = in.headroom >= 0.0f && in.headroom <= 9.0f;
    for (int32_t i = 0; i < kPasses && rising; i++) {
        const double Ri = target(in.reference, in.headroom, i), Si = twin_target(in.reference, in.headroom, i);
        rising = Ri > 0.0 && Si > 0.0 && std::isfinite(Ri) && std::isfinite(Si);
    }
    if (rising)
        bs412_allowed_gain_shared(in, out);
    else
        bs412_allowed_gain_direct(in, out);
}
