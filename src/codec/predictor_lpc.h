// Backward-adaptive linear predictors of the channel coders.
//
// Every sample is predicted from the samples already reconstructed: the recent
// history is copied into a window, its two ends are tapered, the
// autocorrelation is taken and the Levinson-Durbin recursion gives the
// coefficients. A decoder repeats all of it on its own reconstruction, so the
// order of every sum is fixed here (see predictor_lpc.cpp): each sum runs in
// ascending index order into one accumulator of the variant's precision.
//
// Four variants: double long (channels 0 and 1 of the double coder, 128-sample
// history, order 15), double short (its channel 2, 64, order 5), float long
// (channels 0 and 1 of the float coder, 320, order 11, with an interior cache)
// and float short (its channel 2, 32, order 3).
#pragma once

#include <cstdint>

namespace nimbrel {

enum class LpcVariant { kDoubleLong, kDoubleShort, kFloatLong, kFloatShort };

template <LpcVariant V>
struct LpcTraits;
template <>
struct LpcTraits<LpcVariant::kDoubleLong> {
    using Sample = double;
    static constexpr int kRing = 128, kOrder = 15, kResetCount = 16;
};
template <>
struct LpcTraits<LpcVariant::kDoubleShort> {
    using Sample = double;
    static constexpr int kRing = 64, kOrder = 5, kResetCount = 6;
};
template <>
struct LpcTraits<LpcVariant::kFloatLong> {
    using Sample = float;
    static constexpr int kRing = 320, kOrder = 11, kResetCount = 12;
};
template <>
struct LpcTraits<LpcVariant::kFloatShort> {
    using Sample = float;
    static constexpr int kRing = 32, kOrder = 3, kResetCount = 4;
};

// The taper table: 17 blocks of 32 values. In block k value j is
// 0.54 - 0.46 cos(2 pi j / (2k - 1)) for j < k, mirrored (value 31 - j equals
// value j) for j >= 32 - k, and 1 in between.
const double* lpc_taper_table();

// Reconstructed samples of one channel.
template <LpcVariant V>
struct SampleHistory {
    using T = typename LpcTraits<V>::Sample;
    static constexpr int kRing = LpcTraits<V>::kRing;

    T ring[kRing];
    uint64_t writeIndex;
    uint64_t pushCount;      // samples pushed since the last reset
    T prevPrediction;        // float variants: the last two predictions
    T prevPrediction2;
    uint8_t recompute;       // float long: the interior cache must be rebuilt
    double cache[12];        // float long: interior part of each lag

    void Push(T value) {
        ring[writeIndex] = value;
        writeIndex = writeIndex + 1 == kRing ? 0 : writeIndex + 1;
        ++pushCount;
    }
    // The i-th newest sample, i = 1 for the newest.
    T Newest(int i) const { return ring[(writeIndex + kRing - static_cast<uint64_t>(i)) % kRing]; }
};

template <LpcVariant V>
class LpcPredictor {
public:
    using T = typename LpcTraits<V>::Sample;
    static constexpr int kRing = LpcTraits<V>::kRing;
    static constexpr int kOrder = LpcTraits<V>::kOrder;
    // Zero places around the window: the long float variant reads up to 11
    // places before it, the lag sums up to 15 places after it.
    static constexpr int kGuard = 16;

    // Clears the window and coefficients.
    void Init();

    // Analyses the history and returns the prediction of its next sample,
    // limited to [-1.5, 1.5] (not a number gives -1.5).
    T Predict(SampleHistory<V>& history);

    // Reset of a long channel: writes one byte per newest sample (16 in the
    // double, 12 in the float variant), clears the history and rebuilds it from
    // exactly the values a decoder reads from those bytes.
    void Snapshot(SampleHistory<V>& history, uint8_t* bytes);
    // Reset of a short channel: an empty history that counts as 6 (double) or
    // 4 (float) zero samples. The float variant keeps its last predictions.
    void ClearShort(SampleHistory<V>& history);

    // The limit of a raw prediction sum p. Float variants first replace a sum
    // beyond +-3 by a value from the last two predictions (0 when their
    // extrapolation changes sign, else the extrapolation or the last
    // prediction, whichever is smaller) and remember the result.
    static T LimitPrediction(T p, SampleHistory<V>& history);

    const T* coefficients() const { return a_ + 1; }

private:
    void Analyse(SampleHistory<V>& history);
    void Levinson(const T* r);
    void CopyWindow(const SampleHistory<V>& history, int n, int from, int to);

    T buffer_[kGuard + kRing + kGuard];  // the window at buffer_ + kGuard
    T a_[kOrder + 1];
};

// Zeroes a history (the coder's state initialiser).
template <LpcVariant V>
void clear_history(SampleHistory<V>& history);

}  // namespace nimbrel
