// Companding quantiser of the channel coders: the level table (eight rows, one
// per word length from 5 to 12 bits), the backward-adaptive step, the
// dequantiser and the rate control that moves a channel's step factor.
//
// Every computation here is repeated by a decoder on its own reconstruction, so
// each one fixes its precision and order of operations; this library builds
// without floating-point contraction or reassociation.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

namespace nimbrel {

struct NimbrelContext;

// One row of a level table. Slot k holds the magnitude, in quantiser steps, that
// code magnitude k stands for; slots 0 to levelCount - 1 are in use and rise
// strictly, the others are zero.
template <typename T>
struct alignas(64) LevelRow {
    T level[4096];
    int32_t levelCount;   // 2^bits
    int32_t bits;         // 5 to 12
    int32_t linearCount;  // s: level[i] = i for i <= s
};

// State of one coded channel: smoothed power of the dequantised residual, the
// step factor and the row in use (row r serves r + 5 bits).
template <typename T>
struct QuantizerState {
    T power = 0;
    T factor = 0;
    uint64_t row = 0;

    // Writes the two reset bytes (power, factor) and reloads the state from them,
    // so the coder continues from exactly what a decoder reads.
    void Snapshot(uint8_t bytes[2]);
};

// 2^x by linear interpolation in a 65-entry table of 2^(j/64); |x| below 31
// (larger magnitudes are held at +-30.99). Part of the stream format: the rate
// control of encoder and decoder must agree on every bit.
double fast_exp2(double x);
float fast_exp2(float x);

// lround of a quotient (halves away from zero). A quotient beyond +-2^30 steps,
// which no level reaches, is held there, and one that is not a number counts
// as 0, so the conversion is always defined.
template <typename T>
inline int32_t rounded_steps(T q) {
    constexpr T kLimit = T(1073741824.0);
    if (!(q == q)) return 0;
    if (q > kLimit) q = kLimit;
    if (q < -kLimit) q = -kLimit;
    if constexpr (sizeof(T) == 8) {
        return static_cast<int32_t>(std::lround(q));
    } else {
        return static_cast<int32_t>(std::lroundf(q));
    }
}

template <typename T, bool Companded>
class Quantizer;

template <typename T>
class alignas(64) Quantizer<T, true> {
public:
    // Fills the whole table; slots above each row's level count are zeroed.
    // The storage is the caller's (a member, or a 64-byte aligned block from
    // MakeQuantizer); nothing is allocated.
    explicit Quantizer(NimbrelContext* context);

    // Writes level[s] .. level[N - 1] and the three counts of every row: a
    // product chain in double precision (level[s] = s, each level the one below
    // times the row's ratio), rounded to float in the single-precision table.
    static void InitLevels(LevelRow<T>* rows);

    // Quantises e (prediction residual) with step max(minStep, F * sqrt(P)),
    // writes the effective step of the sample into step, replaces e by its
    // dequantised value and returns the signed level index.
    int32_t QuantizeAdaptive(T& e, T& step, QuantizerState<T>& state) const {
        T s = state.factor * std::sqrt(state.power);
        if (!(s >= minStep)) s = minStep;
        step = s;
        return QuantizeWithStep(e, step, state);
    }

    // The same with a step given by the caller (no minimum).
    int32_t QuantizeWithStep(T& e, T& step, QuantizerState<T>& state) const {
        const LevelRow<T>& row = levelRows[state.row];
        const int32_t c = RoundedSteps(e / step);
        const int32_t m = c < 0 ? -c : c;
        const int32_t index = NearestIndex(row, m);
        const int32_t symbol = c < 0 ? -index : index;
        e = Dequantize(symbol, step, state);
        return symbol;
    }

    // Value of a symbol at the step; the step becomes the width of the symbol's
    // interval (the effective step) and the state's power is smoothed.
    T Dequantize(int32_t symbol, T& step, QuantizerState<T>& state) const {
        const LevelRow<T>& row = levelRows[state.row];
        const int32_t m = symbol < 0 ? -symbol : symbol;
        const T base = step;
        T v;
        if (m > row.linearCount) {
            v = symbol < 0 ? -row.level[m] : row.level[m];
            step = (row.level[m] - static_cast<T>(static_cast<float>(row.level[m - 1]))) * base;
        } else {
            v = static_cast<T>(symbol);
        }
        const T value = v * base;
        state.power = value * kSmoothNew * value + state.power * kSmoothOld;
        return value;
    }

    // Nearest level index of a magnitude m (in steps): its own index up to s,
    // N - 1 from the top level on, else a binary search with ties going up.
    static int32_t NearestIndex(const LevelRow<T>& row, int32_t m) {
        const int32_t top = row.levelCount - 1;
        const T mv = static_cast<T>(m);
        if (mv >= row.level[top]) return top;
        if (m <= row.linearCount) return m;
        int32_t lo = top;
        int32_t hi = row.linearCount;
        while (lo - hi > 1) {
            const int32_t mid = hi + (lo - hi) / 2;
            if (mv <= row.level[mid]) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        return (mv - row.level[hi] < row.level[lo] - mv) ? hi : lo;
    }

    // After each packet: moves the factor by 2^((used - budget) / symbolCount),
    // at most 25 % down, and keeps it at or above its floor (minStep in the
    // double coder, minStepFactor in the float coder). A packet of no symbols
    // leaves the state alone.
    void RateControl(int64_t bitsUsed, int64_t budget, uint64_t symbolCount, QuantizerState<T>& state,
                     float rms) const;

    // Reset step, double coder: the row from the rate (kbit/s), minStep 2^-15.
    void ConfigureRate(int32_t rate, QuantizerState<T>& state);
    // Reset step, float coder: row, step-factor floor and minimum step from the
    // rate, the option flag and the step setting.
    void ConfigureRate(int32_t rate, bool option, int32_t stepSetting, QuantizerState<T>& state);

    int32_t RowBits(const QuantizerState<T>& state) const { return levelRows[state.row].bits; }

    // Row index (0 to 7) of a bit rate in kbit/s.
    static uint64_t RowForRate(int32_t rate);

    NimbrelContext* context;
    T minStepFactor;
    LevelRow<T> levelRows[8];
    T minStep;

private:
    static constexpr T kSmoothNew = sizeof(T) == 8 ? T(0.1) : T(0.03);
    static constexpr T kSmoothOld = sizeof(T) == 8 ? T(0.9) : T(0.97);

    static int32_t RoundedSteps(T q) { return rounded_steps(q); }
};

using QuantizerD = Quantizer<double, true>;
using QuantizerF = Quantizer<float, true>;

// Channel-2 step from the effective steps of channels 0 and 1 at the same
// sample: max(max(a, b) / 1.4142, 0.02), 1.4142 being the float constant.
inline double ThirdChannelStep(double a, double b) {
    const double m = a > b ? a : b;
    const double s = m / static_cast<double>(1.4142f);
    return s > 0.02 ? s : 0.02;
}
inline float ThirdChannelStep(float a, float b) {
    const float m = a > b ? a : b;
    const float s = m / 1.4142f;
    return s > 0.02f ? s : 0.02f;
}

// Builds a quantiser in its own 64-byte aligned block, owned by the returned
// pointer. Null when the block cannot be had ("Memory allocation of size %d
// failed." on standard error) or the owner's bookkeeping cannot be allocated
// (the block is freed again).
template <typename T>
std::shared_ptr<Quantizer<T, true>> MakeQuantizer(NimbrelContext* context);

}  // namespace nimbrel
