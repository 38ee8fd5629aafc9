// Analysis and prediction of the four predictor variants.
//
// Summation order (fixed so that any decoder agrees bit for bit; the choice
// every receiver shares is stated in stream_choices/stream_choices.h): every
// autocorrelation lag, every Levinson correction sum and the prediction sum
// run in ascending index order into one accumulator of the variant's
// precision, starting from +0. The lag sums start at the first valid place of
// the window (the oldest copied sample) and run to the last place; places
// beyond the window count as 0. In the float long variant the edge part of a
// lag first sums the places below the interior (ascending), then those above
// it (ascending), in one accumulator.
#include "codec/predictor_lpc.h"

#include <cmath>
#include <cstring>

#include "runtime/simd4.h"
#include "stream_choices/stream_choices.h"

namespace nimbrel {

static_assert(stream_choices::kLagSumOrder == stream_choices::LagSumOrder::kAscendingPlace,
              "the lag sums below run in ascending place order");

namespace {

// Values j < k of taper block k (k = 1..16), 0.54 - 0.46 cos(2 pi j / (2k - 1))
// with the argument formed in double, written out so that no library's cosine
// can move a bit.
constexpr double kTaperHalves[136] = {
    // k = 1
    0x1.47ae147ae147cp-4,
    // k = 2
    0x1.47ae147ae147cp-4, 0x1.8a3d70a3d70a3p-1,
    // k = 3
    0x1.47ae147ae147cp-4, 0x1.976690036c2c2p-2, 0x1.d30509e9cf08ap-1,
    // k = 4
    0x1.47ae147ae147cp-4, 0x1.03457817f43edp-2, 0x1.48e35c82f9f09p-1, 0x1.e8ad1aa43f234p-1,
    // k = 5
    0x1.47ae147ae147cp-4, 0x1.803eae8e8f184p-3, 0x1.d72a2dde3c426p-2, 0x1.8a3d70a3d70a3p-1,
    0x1.f1cbe14448564p-1,
    // k = 6
    0x1.47ae147ae147cp-4, 0x1.396451b5abff2p-3, 0x1.65486cf05b4d6p-2, 0x1.35ff7c51b5b1ep-1,
    0x1.aeb67a108d1aep-1, 0x1.f675b47ab3e8fp-1,
    // k = 7
    0x1.47ae147ae147cp-4, 0x1.0fbfe4f4ed040p-3, 0x1.1d60f7d664c6ep-2, 0x1.f02eb1e7f9f2dp-2,
    0x1.67ff1d7119fc6p-1, 0x1.c4c4eda90d2a0p-1, 0x1.f927fdd3abac8p-1,
    // k = 8
    0x1.47ae147ae147cp-4, 0x1.ea92fe2683efcp-4, 0x1.db8ba1d93465ep-3, 0x1.976690036c2c2p-2,
    0x1.2d193a286ab6dp-1, 0x1.8a3d70a3d70a3p-1, 0x1.d30509e9cf08ap-1, 0x1.fada735f070dfp-1,
    // k = 9
    0x1.47ae147ae147cp-4, 0x1.c6e9c282b38f4p-4, 0x1.99b6e81cf3d22p-3, 0x1.56ffd8ffcb922p-2,
    0x1.fd7f772879a46p-2, 0x1.54eee020c42fep-1, 0x1.a2699a39fdab8p-1, 0x1.dcb91fb0bdaacp-1,
    0x1.fbfd65226411ep-1,
    // k = 10
    0x1.47ae147ae147cp-4, 0x1.adc4dc422a3a8p-4, 0x1.6a7c8bd90868ep-3, 0x1.275356902703cp-2,
    0x1.b553968fc2e1ap-2, 0x1.27edd8acc22a0p-1, 0x1.731659b692026p-1, 0x1.b3fe4c8ff8838p-1,
    0x1.e39d18aedf5dep-1, 0x1.fcc9ae309f4c3p-1,
    // k = 11
    0x1.47ae147ae147cp-4, 0x1.9b63502eec6c4p-4, 0x1.47897739d28eep-3, 0x1.03457817f43edp-2,
    0x1.7cdea8d886610p-2, 0x1.02e12b6456767p-1, 0x1.48e35c82f9f09p-1, 0x1.8a3d70a3d70a3p-1,
    0x1.c120dd4e32bf6p-1, 0x1.e8ad1aa43f234p-1, 0x1.fd5e935ecced9p-1,
    // k = 12
    0x1.47ae147ae147cp-4, 0x1.8d8cbd53357b8p-4, 0x1.2cfd12c035e60p-3, 0x1.cee67c580684ep-3,
    0x1.50403f37c1ecdp-2, 0x1.c91fc3ae724c4p-2, 0x1.248d6d9297e04p-1, 0x1.6359d10f763a3p-1,
    0x1.9c4cbc6182fe4p-1, 0x1.cb2cef166a966p-1, 0x1.ec80693bb0429p-1, 0x1.fdce6d3767feep-1,
    // k = 13
    0x1.47ae147ae147cp-4, 0x1.82dfd579bb758p-4, 0x1.185e76f8c2334p-3, 0x1.a32c59290c1c4p-3,
    0x1.2c906be791fd6p-2, 0x1.976690036c2c2p-2, 0x1.05b10b2e086e1p-1, 0x1.409caf2043d72p-1,
    0x1.78c27121a8be4p-1, 0x1.aa9b293e29f85p-1, 0x1.d30509e9cf08ap-1, 0x1.ef7601573392cp-1,
    0x1.fe24921c063d4p-1,
    // k = 14
    0x1.47ae147ae147cp-4, 0x1.7a77c035de5d0p-4, 0x1.080beb8027ecap-3, 0x1.803eae8e8f184p-3,
    0x1.0faca697159edp-2, 0x1.6e63fd828c5aep-2, 0x1.d72a2dde3c426p-2, 0x1.222c9cf731a01p-1,
    0x1.580724482bb3ep-1, 0x1.8a3d70a3d70a3p-1, 0x1.b61a878822be0p-1, 0x1.d9410bffcea24p-1,
    0x1.f1cbe14448564p-1, 0x1.fe6851ca3940ap-1,
    // k = 15
    0x1.47ae147ae147cp-4, 0x1.73bb0980c05c0p-4, 0x1.f5d29c49d90e0p-4, 0x1.63efc7f1c6ca2p-3,
    0x1.f007c3a160b9ep-3, 0x1.4c5225b8d8207p-2, 0x1.aaf186083ecfap-2, 0x1.07baad2135b16p-1,
    0x1.3a9538a936b1fp-1, 0x1.6ba7aa0a177ddp-1, 0x1.98a6995cefa2ap-1, 0x1.bf7769cef1ecap-1,
    0x1.de4978f8be7ccp-1, 0x1.f3abd8ab9b3a7p-1, 0x1.fe9e8f244666dp-1,
    // k = 16
    0x1.47ae147ae147cp-4, 0x1.6e3fb5acc95a0p-4, 0x1.e0605f0138188p-4, 0x1.4cb1f723d86a6p-3,
    0x1.c8dba8d43dfa0p-3, 0x1.2fcbfa9925d84p-2, 0x1.855d86826585ep-2, 0x1.e1a1a75784924p-2,
    0x1.2068ad298367fp-1, 0x1.4f8380d2180b9p-1, 0x1.7c339e0fb4df4p-1, 0x1.a4a4a8d245188p-1,
    0x1.c72ec6486aacfp-1, 0x1.e267f727a70aap-1, 0x1.f532e9a59520cp-1, 0x1.fecaa7ced225ep-1,
};

struct TaperTable {
    double v[17 * 32];
    TaperTable() {
        int next = 0;
        for (int k = 0; k < 17; ++k) {
            double* block = v + 32 * k;
            for (int j = 0; j < 32; ++j) block[j] = 1.0;
            for (int j = 0; j < k; ++j) {
                block[j] = kTaperHalves[next + j];
                block[31 - j] = kTaperHalves[next + j];
            }
            next += k;
        }
    }
};
const TaperTable kTaper;

constexpr double kDoubleFloor = 0x1p-1022;
constexpr float kFloatFloor = 0x1p-114f;

// Byte of a history sample: trunc(x * 128 + 128.5) within 0..255; not a number
// gives 0.
template <typename T>
uint8_t history_byte(T x) {
    const T v = x * T(128) + T(128.5);
    if (!(v >= T(0))) return 0;
    if (v >= T(255)) return 255;
    return static_cast<uint8_t>(v);
}

// Four lanes of the sample type (the compiler's vector extension, lowered to
// the target's vectors). Lane-wise arithmetic keeps every lag's sum in its own
// accumulator and order, exactly as one scalar sum per lag would run; the
// plain form below is the same sums lag by lag, taken when the program runs
// its plain paths (set_optimised_path(false)).
typedef double V4d __attribute__((vector_size(32)));
typedef float V4f __attribute__((vector_size(16)));
template <typename T>
struct Lanes;
template <>
struct Lanes<double> {
    using type = V4d;
};
template <>
struct Lanes<float> {
    using type = V4f;
};

// r[k] = sum over places i of [first, end), ascending, of w[i] * w[i + k]
// (Ahead) or w[i] * w[i - k] (Behind), for k = 0 .. Lags - 1. The window
// needs zero guard places beyond the lags on the side read.
template <typename T, int Lags, bool Ahead>
void lag_sums_lanes(const T* w, int first, int end, T* r) {
    using V = typename Lanes<T>::type;
    constexpr int kVectors = (Lags + 3) / 4;
    V acc[kVectors];
    for (V& a : acc) a = V{0, 0, 0, 0};
    for (int i = first; i < end; ++i) {
        const V wi = {w[i], w[i], w[i], w[i]};
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) {
            V x;
            if constexpr (Ahead) {
                std::memcpy(&x, w + i + 4 * v, sizeof x);
            } else {
                V backwards;
                std::memcpy(&backwards, w + i - 4 * v - 3, sizeof backwards);
                x = V{backwards[3], backwards[2], backwards[1], backwards[0]};
            }
            acc[v] += wi * x;
        }
    }
    for (int k = 0; k < Lags; ++k) r[k] = acc[k / 4][k % 4];
}

// The same sums one lag at a time: the plain form, which gives the same bits.
template <typename T, int Lags, bool Ahead>
void lag_sums_plain(const T* w, int first, int end, T* r) {
    T acc[Lags];
    for (T& a : acc) a = T(0);
    for (int i = first; i < end; ++i) {
        const T wi = w[i];
        for (int k = 0; k < Lags; ++k) acc[k] += wi * (Ahead ? w[i + k] : w[i - k]);
    }
    for (int k = 0; k < Lags; ++k) r[k] = acc[k];
}

// The lane form unless the program runs its plain paths.
template <typename T, int Lags, bool Ahead>
void lag_sums(const T* w, int first, int end, T* r) {
    if (optimised_path()) {
        lag_sums_lanes<T, Lags, Ahead>(w, first, end, r);
    } else {
        lag_sums_plain<T, Lags, Ahead>(w, first, end, r);
    }
}

}  // namespace

const double* lpc_taper_table() { return kTaper.v; }

template <LpcVariant V>
void clear_history(SampleHistory<V>& history) {
    std::memset(&history, 0, sizeof history);
}

template <LpcVariant V>
void LpcPredictor<V>::Init() {
    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(a_, 0, sizeof a_);
}

// Copies window places [from, to) of the n newest samples, which fill the last
// n places of the window; places before them hold 0.
template <LpcVariant V>
void LpcPredictor<V>::CopyWindow(const SampleHistory<V>& history, int n, int from, int to) {
    T* w = buffer_ + kGuard;
    const int first = kRing - n;
    // Ring slot of window place p (p >= first): writeIndex - n + (p - first).
    for (int p = from; p < to; ++p) {
        w[p] = p < first ? T(0) : history.ring[(history.writeIndex + static_cast<uint64_t>(p)) % kRing];
    }
}

template <LpcVariant V>
void LpcPredictor<V>::Levinson(const T* r) {
    constexpr T kFloor = sizeof(T) == 8 ? T(kDoubleFloor) : T(kFloatFloor);
    T prev[kOrder + 1];
    for (int i = 0; i <= kOrder; ++i) a_[i] = T(0);
    T e = r[0];
    for (int j = 1; j <= kOrder; ++j) {
        T acc = T(0);
        for (int i = 1; i < j; ++i) acc += a_[i] * r[j - i];
        const T k = (r[j] - acc) * (T(1) / (e > kFloor ? e : kFloor));
        for (int i = 1; i < j; ++i) prev[i] = a_[i];
        a_[j] = k;
        for (int i = 1; i < j; ++i) a_[i] = prev[i] - k * prev[j - i];
        e = (T(1) - k * k) * e;
    }
}

template <LpcVariant V>
void LpcPredictor<V>::Analyse(SampleHistory<V>& history) {
    T* w = buffer_ + kGuard;
    const int n = static_cast<int>(history.pushCount < kRing ? history.pushCount : kRing);
    const int first = kRing - n;
    const double* taper = kTaper.v;
    T r[kOrder + 1];

    if constexpr (V == LpcVariant::kDoubleLong || V == LpcVariant::kDoubleShort) {
        CopyWindow(history, n, 0, kRing);
        int block;
        if constexpr (V == LpcVariant::kDoubleLong) {
            block = n >= 16 ? 8 + (n - 16 < 16 ? n - 16 : 16) / 2 : 16;
        } else {
            block = (n >= 6 && n <= 22) ? 3 + (n / 2 - 3) : 11;
        }
        const double* t = taper + 32 * block;
        // First 16 valid places (the guard past the end absorbs a short
        // history), then the last 16 places; where they overlap both apply.
        for (int j = 0; j < 16; ++j) w[first + j] *= t[j];
        for (int j = 0; j < 16; ++j) w[kRing - 16 + j] *= t[16 + j];
        for (int j = 0; j < kGuard; ++j) w[kRing + j] = T(0);
        // All lags in one pass; each lag still sums in ascending place order.
        lag_sums<T, kOrder + 1, true>(w, first, kRing, r);
    } else if constexpr (V == LpcVariant::kFloatShort) {
        CopyWindow(history, n, 0, kRing);
        const double* t = taper + 32 * 4;
        for (int j = 0; j < 4; ++j) w[first + j] *= static_cast<float>(t[j]);
        for (int j = 0; j < 4; ++j) w[kRing - 4 + j] *= static_cast<float>(t[28 + j]);
        for (int j = 1; j <= kOrder; ++j) w[-j] = 0.0f;
        lag_sums<float, kOrder + 1, false>(w, first, kRing, r);
    } else {
        // Float long. Lag k's interior runs over places first(k)..307 and
        // touches no tapered place; it is kept in a cache that follows the
        // window from sample to sample once the history is full.
        const double* t = taper + 32 * 8;
        auto first_interior = [](int k) { return 12 + 4 * (k / 4); };
        const bool full = n == kRing;
        if (!full) history.recompute = 1;
        const bool rebuild = !full || history.recompute;
        if (rebuild) {
            CopyWindow(history, n, 0, kRing);
        } else {
            CopyWindow(history, n, 0, 21);
            CopyWindow(history, n, 296, kRing);
        }
        for (int j = 1; j <= kGuard; ++j) w[-j] = 0.0f;
        for (int j = 0; j < 8; ++j) w[first + j] *= static_cast<float>(t[j]);
        for (int j = 0; j < 8; ++j) w[kRing - 8 + j] *= static_cast<float>(t[24 + j]);
        if (!full) {
            lag_sums<float, kOrder + 1, false>(w, first, kRing, r);
        } else {
            if (history.recompute) {
                for (int k = 0; k <= kOrder; ++k) {
                    float c = 0.0f;
                    for (int m = first_interior(k); m <= 307; ++m) c += w[m] * w[m - k];
                    history.cache[k] = static_cast<double>(c);
                }
            }
            for (int k = 0; k <= kOrder; ++k) {
                float edge = 0.0f;
                for (int m = k; m < first_interior(k); ++m) edge += w[m] * w[m - k];
                for (int m = 308; m < kRing; ++m) edge += w[m] * w[m - k];
                r[k] = static_cast<float>(history.cache[k]) + edge;
            }
            // The window moves by one place before the next analysis.
            for (int k = 0; k <= kOrder; ++k) {
                const int f = first_interior(k);
                history.cache[k] += static_cast<double>(w[308] * w[308 - k] - w[f] * w[f - k]);
            }
            history.recompute = 0;
        }
    }
    Levinson(r);
}

template <LpcVariant V>
typename LpcPredictor<V>::T LpcPredictor<V>::Predict(SampleHistory<V>& history) {
    Analyse(history);
    T p = T(0);
    for (int i = 1; i <= kOrder; ++i) p += a_[i] * history.Newest(i);
    return LimitPrediction(p, history);
}

template <LpcVariant V>
typename LpcPredictor<V>::T LpcPredictor<V>::LimitPrediction(T p, SampleHistory<V>& history) {
    if constexpr (sizeof(T) == 4) {
        if (std::fabs(p) > 3.0f) {
            const float f = history.prevPrediction;
            const float g = history.prevPrediction2;
            const float d = (f - g) + f;
            p = f * d < 0.0f ? 0.0f : (std::fabs(d) <= std::fabs(f) ? d : f);
        }
    }
    if (p > T(1.5)) {
        p = T(1.5);
    } else if (!(p >= T(-1.5))) {
        p = T(-1.5);
    }
    if constexpr (sizeof(T) == 4) {
        history.prevPrediction2 = history.prevPrediction;
        history.prevPrediction = p;
    }
    return p;
}

template <LpcVariant V>
void LpcPredictor<V>::Snapshot(SampleHistory<V>& history, uint8_t* bytes) {
    constexpr int kCount = LpcTraits<V>::kResetCount;
    for (int j = 0; j < kCount; ++j) bytes[j] = history_byte(history.Newest(kCount - j));
    const T prev = history.prevPrediction;
    const T prev2 = history.prevPrediction2;
    clear_history(history);
    Init();
    history.prevPrediction = prev;
    history.prevPrediction2 = prev2;
    for (int j = 0; j < kCount; ++j) history.ring[j] = (static_cast<T>(bytes[j]) - T(128)) / T(128);
    history.writeIndex = kCount;
    history.pushCount = kCount;
    if constexpr (V == LpcVariant::kFloatLong) {
        history.prevPrediction = history.ring[11];
        history.prevPrediction2 = history.ring[10];
    }
}

template <LpcVariant V>
void LpcPredictor<V>::ClearShort(SampleHistory<V>& history) {
    const T prev = history.prevPrediction;
    const T prev2 = history.prevPrediction2;
    clear_history(history);
    Init();
    if constexpr (V == LpcVariant::kFloatShort) {
        history.prevPrediction = prev;
        history.prevPrediction2 = prev2;
    }
    history.writeIndex = LpcTraits<V>::kResetCount;
    history.pushCount = LpcTraits<V>::kResetCount;
}

template class LpcPredictor<LpcVariant::kDoubleLong>;
template class LpcPredictor<LpcVariant::kDoubleShort>;
template class LpcPredictor<LpcVariant::kFloatLong>;
template class LpcPredictor<LpcVariant::kFloatShort>;
template void clear_history(SampleHistory<LpcVariant::kDoubleLong>&);
template void clear_history(SampleHistory<LpcVariant::kDoubleShort>&);
template void clear_history(SampleHistory<LpcVariant::kFloatLong>&);
template void clear_history(SampleHistory<LpcVariant::kFloatShort>&);

}  // namespace nimbrel
