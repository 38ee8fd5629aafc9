/*
 * Rebuilds samples from received symbols by predicting each one from those before it and adding a
 * level scaled by the current step. Reset seeds the histories, powers and step factors and must
 * run before the first Decode. Decode takes channels 0 and 1 through Predict, Dequantize and Push
 * sample by sample, derives channel 2's steps from theirs, and ends with the rate control that
 * sets the factors for the next packet. Results feed back into later ones, so a change of
 * rounding, summing order or precision carries on into the samples that follow.
 */
#include "stream_receiver/channel_decoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "stream_choices/stream_choices.h"

namespace stream_rx {

// Floating-point sums depend on their order, so the build stops if the shared choice changes while
// the loops here stay as they are.
static_assert(stream_choices::kLagSumOrder == stream_choices::LagSumOrder::kAscendingPlace,
              "the lag sums below run in ascending place order");

namespace {

// Each row counts 0, 1, 2 up to linear, then grows by its ratio. Row 0 has 32 levels: 0 to 3, then
// 3 * 1.42 = 4.26, then 6.0492. Only the stored level is rounded to float, so that rounding does
// not build up along the row; volatile makes each product pass through a stored double, which
// prevents regrouping.
struct Rows {
    LevelRow row[8];
    Rows() {
        static const int kLinear[8] = {3, 6, 13, 29, 65, 144, 325, 748};
        static const double kRatio[8] = {1.42, 1.175, 1.0775, 1.03475, 1.0156, 1.00698, 1.003085, 1.00133725};
        for (int r = 0; r < 8; ++r) {
            LevelRow& w = row[r];
            w.bits = 5 + r;
            w.count = 1 << w.bits;
            w.linear = kLinear[r];
            for (int i = 0; i < 4096; ++i) w.level[i] = 0.0f;
            for (int i = 0; i < w.linear; ++i) w.level[i] = float(i);
            // The running double product, each level the nearest float.
            volatile double x = w.linear;
            w.level[w.linear] = float(x);
            for (int i = w.linear + 1; i < w.count; ++i) {
                x = x * kRatio[r];
                w.level[i] = float(x);
            }
        }
    }
};

// Row shapes come from the float rows, which this constructor builds first if needed. The ratios
// are a second copy, so a change in Rows does not reach them.
struct RowsDouble {
    LevelRowDouble row[8];
    RowsDouble() {
        const LevelRow* f = level_rows();
        static const double kRatio[8] = {1.42, 1.175, 1.0775, 1.03475, 1.0156, 1.00698, 1.003085, 1.00133725};
        for (int r = 0; r < 8; ++r) {
            LevelRowDouble& w = row[r];
            w.bits = f[r].bits;
            w.count = f[r].count;
            w.linear = f[r].linear;
            for (int i = 0; i < 4096; ++i) w.level[i] = 0.0;
            for (int i = 0; i < w.linear; ++i) w.level[i] = double(i);
            volatile double x = w.linear;
            w.level[w.linear] = x;
            for (int i = w.linear + 1; i < w.count; ++i) {
                x = x * kRatio[r];
                w.level[i] = x;
            }
        }
    }
};

// Block k has k rising raised-cosine values at the head, their mirror image at the tail and ones
// between. Block 4 starts at about 0.08, 0.25, 0.64, 0.95; block 0 is all ones.
struct Taper {
    double v[17 * 32];
    Taper() {
        for (int k = 0; k < 17; ++k) {
            double* block = v + 32 * k;
            for (int j = 0; j < 32; ++j) block[j] = 1.0;
            for (int j = 0; j < k; ++j) {
                block[j] = 0.54 - 0.46 * std::cos(2.0 * M_PI * j / (2.0 * k - 1.0));
                block[31 - j] = block[j];
            }
        }
    }
};

// The 65th entry, 2^1, gives the interpolation an upper neighbour when the index is 63.
double exp2_table(int j) {
    static const std::vector<double> t = [] {
        std::vector<double> v(65);
        for (int i = 0; i <= 64; ++i) v[size_t(i)] = std::exp2(double(i) / 64.0);
        return v;
    }();
    return t[size_t(j)];
}

// The error floors of the recursion: 2^-114 in single, 2^-1022 in double
// precision.
template <typename T>
constexpr T kErrorFloor = sizeof(T) == 4 ? T(4.814825e-35f) : T(0x1p-1022);

// Levinson-Durbin recursion: solves for the coefficients that predict a sample from the Order
// before it, given the lag sums r. a[0] stays 0, and a[i] weights the sample i places back,
// matching Newest(i).
template <int Order, typename T>
void levinson(const T* r, T* a) {
    T prev[Order + 1];
    for (int i = 0; i <= Order; ++i) a[i] = T(0);
    T e = r[0];
    for (int j = 1; j <= Order; ++j) {
        T acc = T(0);
        for (int i = 1; i < j; ++i) acc += a[i] * r[j - i];
        // With silence r is all zero and so is e; the floor keeps the reciprocal finite, so k is 0
        // rather than NaN.
        const T k = (r[j] - acc) * (T(1) / std::max(e, kErrorFloor<T>));
        for (int i = 1; i < j; ++i) prev[i] = a[i];
        a[j] = k;
        // Reads the copy because a[j - i] may already have been overwritten in this loop.
        for (int i = 1; i < j; ++i) a[i] = prev[i] - k * prev[j - i];
        e = (T(1) - k * k) * e;
    }
}

}  // namespace

const LevelRow* level_rows() {
    static const Rows rows;
    return rows.row;
}

const LevelRowDouble* level_rows_double() {
    static const RowsDouble rows;
    return rows.row;
}

// Splits x into a power of two and a fraction, then interpolates linearly in the 1/64-step table.
// For x = -0.35 the fraction becomes 0.65 and the scale 0.5; u = 41.6 blends entries 41 and 42,
// giving about 0.785. The int shift requires int(x) to lie within -30 to 30.
double fast_exp2d(double x) {
    const int n = int(x);
    double scale = n > 0 ? double(1 << n) : n < 0 ? 1.0 / double(1 << -n) : 1.0;
    double f = x - double(n);
    if (f < 0.0) {
        f += 1.0;
        scale *= 0.5;
    }
    const double u = f * 64.0;
    const int i = int(u);
    const double t = double(float(u - double(i)));
    return ((1.0 - t) * exp2_table(i) + t * exp2_table(i + 1)) * scale;
}

const double* taper_table() {
    static const Taper t;
    return t.v;
}

float fast_exp2f(float x) {
    const int n = int(x);
    float scale = n > 0 ? float(1 << n) : n < 0 ? 1.0f / float(1 << -n) : 1.0f;
    float f = x - float(n);
    if (f < 0.0f) {
        f += 1.0f;
        scale *= 0.5f;
    }
    const float u = f * 64.0f;
    const int i = int(u);
    const float t = u - float(i);
    // The single-precision form takes its table values as floats: t * T[i + 1]
    // is a float product, (1 - t) * T[i] a double one.
    const double low = (1.0 - double(t)) * double(float(exp2_table(i)));
    const float high = t * float(exp2_table(i + 1));
    return float(low + double(high)) * scale;
}

// Computes the tapered window's lag sums and solves them into a. For the long ring it also
// advances the cache by one sample, so it must run exactly once per Push.
template <int Ring, int Order>
void Predictor<Ring, Order>::Analyse() {
    // Window: the n newest samples in the last n places, zeros before, with
    // guard zeros in front for the lags.
    float buffer[Order + Ring] = {};
    float* w = buffer + Order;
    const int n = int(std::min<uint64_t>(pushed, Ring));
    const int first = Ring - n;
    for (int p = first; p < Ring; ++p) w[p] = ring[(write + uint64_t(p)) % Ring];
    const double* taper = taper_table();
    float r[Order + 1];
    // Head and tail tapers each cover 4 samples here and 8 in the long ring, so at least that many
    // must have been pushed; Reset starts the counts at 4 and 12. In a window shorter than both
    // tapers together, the overlapping samples are scaled twice.
    if constexpr (Ring == 32) {
        const double* t = taper + 32 * 4;
        for (int j = 0; j < 4; ++j) w[first + j] *= float(t[j]);
        for (int j = 0; j < 4; ++j) w[Ring - 4 + j] *= float(t[28 + j]);
        for (int k = 0; k <= Order; ++k) {
            float acc = 0.0f;
            for (int i = first; i < Ring; ++i) acc += w[i] * w[i - k];
            r[k] = acc;
        }
    } else {
        const double* t = taper + 32 * 8;
        for (int j = 0; j < 8; ++j) w[first + j] *= float(t[j]);
        for (int j = 0; j < 8; ++j) w[Ring - 8 + j] *= float(t[24 + j]);
        if (n < Ring) {
            // Until the ring is full the window grows instead of sliding, so the cache cannot be
            // carried over; the first full window then sums it afresh.
            recompute = true;
            for (int k = 0; k <= Order; ++k) {
                float acc = 0.0f;
                for (int i = first; i < Ring; ++i) acc += w[i] * w[i - k];
                r[k] = acc;
            }
        } else {
            // First place of the cached interior: 12 for lags 0 to 3, 16 for 4 to 7, 20 for 8 to
            // 11. Both factors then lie at place 9 or later and end at 307, clear of the tapered
            // places 0 to 7 and 312 to 319, so the products stay valid as the window slides.
            auto interior_first = [](int k) { return 12 + 4 * (k / 4); };
            if (recompute) {
                for (int k = 0; k <= Order; ++k) {
                    float c = 0.0f;
                    for (int m = interior_first(k); m <= 307; ++m) c += w[m] * w[m - k];
                    cache[k] = double(c);
                }
            }
            for (int k = 0; k <= Order; ++k) {
                float edge = 0.0f;
                for (int m = k; m < interior_first(k); ++m) edge += w[m] * w[m - k];
                for (int m = 308; m < Ring; ++m) edge += w[m] * w[m - k];
                r[k] = float(cache[k]) + edge;
            }
            for (int k = 0; k <= Order; ++k) {
                const int f = interior_first(k);
                // Prepares the next call: after one Push every sample moves down a place, so the
                // product at 308 enters the interior and the one at f leaves. This must follow the
                // use of cache above.
                cache[k] += double(w[308] * w[308 - k] - w[f] * w[f - k]);
            }
            recompute = false;
        }
    }
    levinson<Order, float>(r, a);
}

template <int Ring, int Order>
float Predictor<Ring, Order>::Predict() {
    Analyse();
    float p = 0.0f;
    for (int i = 1; i <= Order; ++i) p += a[i] * Newest(i);
    // An implausibly large prediction is replaced by a straight line through the last two. With
    // previous 1.0 and before_previous 1.4 the line gives 0.6, which is taken; with 1.0 and 0.5 it
    // gives 1.5, so the smaller 1.0 is held; a change of sign gives 0.
    if (std::fabs(p) > 3.0f) {
        const float f = previous, g = before_previous;
        const float d = (f - g) + f;
        if (f * d < 0.0f) {
            p = 0.0f;
        } else {
            p = std::fabs(d) <= std::fabs(f) ? d : f;
        }
    }
    if (p > 1.5f) p = 1.5f;
    // The negated test also catches NaN, which becomes -1.5.
    if (!(p >= -1.5f)) p = -1.5f;
    before_previous = previous;
    previous = p;
    return p;
}

// The definitions live in this source file, so each size used must be instantiated here. Analyse
// applies the 320-sample constants to any ring other than 32.
template struct Predictor<320, 11>;
template struct Predictor<32, 3>;

template <int Ring, int Order>
double PredictorDouble<Ring, Order>::Predict() {
    // Window: the n newest samples in the last n places, zeros before and
    // 16 guard zeros after (a short history's head taper reaches past the
    // end; what it writes there is cleared again).
    double buffer[Ring + 16] = {};
    double* w = buffer;
    const int n = int(std::min<uint64_t>(pushed, Ring));
    const int first = Ring - n;
    for (int p = first; p < Ring; ++p) w[p] = ring[(write + uint64_t(p)) % Ring];
    int block;
    if constexpr (Ring == 128) {
        // The taper widens with the history: 16 samples use block 8, 24 use block 12, and 32 or
        // more use block 16.
        block = n >= 16 ? 8 + std::min(n - 16, 16) / 2 : 16;
    } else {
        // For 6 to 22 samples this equals n / 2, so 6 gives block 3 and 22 gives block 11, the
        // width kept from then on.
        block = (n >= 6 && n <= 22) ? 3 + (n / 2 - 3) : 11;
    }
    const double* t = taper_table() + 32 * block;
    for (int j = 0; j < 16; ++j) w[first + j] *= t[j];
    for (int j = 0; j < 16; ++j) w[Ring - 16 + j] *= t[16 + j];
    for (int j = 0; j < 16; ++j) w[Ring + j] = 0.0;
    double r[Order + 1];
    for (int k = 0; k <= Order; ++k) {
        double acc = 0.0;
        // Lags reach forward here, so w[i + k] runs into the zeros after the window, where Analyse
        // looks back into zeros before it.
        for (int i = first; i < Ring; ++i) acc += w[i] * w[i + k];
        r[k] = acc;
    }
    levinson<Order, double>(r, a);
    double p = 0.0;
    for (int i = 1; i <= Order; ++i) p += a[i] * Newest(i);
    if (p > 1.5) p = 1.5;
    if (!(p >= -1.5)) p = -1.5;
    return p;
}

template struct PredictorDouble<128, 15>;
template struct PredictorDouble<64, 5>;

namespace {

int row_for_rate(int32_t a) {
    return a < 200 ? 0 : a < 264 ? 1 : a < 328 ? 2 : a < 424 ? 3 : a < 528 ? 4 : a < 616 ? 5 : a < 712 ? 6 : 7;
}

// The float coder's base factor for the rate a (kbit/s).
float base_factor(int32_t a, bool option_flag) {
    const float af = float(a);
    // At rate 320 the exponent is about 3.82, d about 14.1 and the factor about 0.284. A higher
    // rate gives a finer step, partly offset by the terms that set in above 320, 576 and 688.
    const float d = fast_exp2f((af * 1000.0f / 38400.0f) * 0.5f - 0.35f);
    float h = (1.0f + std::max(0.0f, (af - 320.0f) * 0.2f / 480.0f) + std::max(0.0f, (af - 576.0f) * 0.25f / 224.0f) +
               std::max(0.0f, (af - 688.0f) * 0.3f / 112.0f)) *
              (4.0f / d);
    if (a < 320) {
        const float a3 = af * af * af;
        // The mix of float and double products fixes the rounding and must stay as written. At
        // rate 160 the correction m is about 1.11.
        const double poly = double(a3 * -3.25849e-6f) + double(float(af * af)) * 0.00291719 - double(af * 0.872836f) +
                            90.35299682617188;
        float m = float(1.0 + (poly - 1.016270637512207) / 100.0);
        if (option_flag) m += std::max(0.0f, af - 77.0f) * 0.065f / 211.0f;
        h *= m;
    }
    return h;
}

template <typename T>
const auto& rows_of(int row) {
    if constexpr (sizeof(T) == 4) {
        return level_rows()[row];
    } else {
        return level_rows_double()[row];
    }
}

}  // namespace

template <typename T>
void CoderDecoder<T>::Reset(const ResetState& reset) {
    constexpr int kHistory = kFloat ? 12 : 16;
    for (int c = 0; c < 2; ++c) {
        Long& h = long_[c];
        h = Long{};
        // Bytes are centred on 128: 0 becomes -1, 128 becomes 0 and 255 about 0.992.
        for (int i = 0; i < kHistory; ++i) h.ring[i] = (T(reset.history[c][i]) - T(128)) / T(128);
        h.write = kHistory;
        h.pushed = kHistory;
        if constexpr (kFloat) {
            h.previous = h.ring[11];
            h.before_previous = h.ring[10];
        }
        const T p = T(reset.quant[c][0]) / T(255);
        const T f = T(reset.quant[c][1]) / T(255);
        // Squaring spends more of the byte's resolution on small values; 255 gives power 1 and
        // factor 2.
        state_[c].power = p * p;
        state_[c].factor = T(2) * (f * f);
    }
    if constexpr (kFloat) {
        // The short history's previous predictions stay.
        const float previous = short_.previous, before = short_.before_previous;
        short_ = Short{};
        short_.previous = previous;
        short_.before_previous = before;
        // Counts four zero samples as already pushed, the fewest the short taper can work on.
        short_.write = short_.pushed = 4;
    } else {
        short_ = Short{};
        short_.write = short_.pushed = 6;
    }
    reservoir_ = 0;
    if constexpr (kFloat) {
        const int32_t lowest = (reset.plus ? 160 : 320) / (reset.mono ? 2 : 1);
        const int32_t a = std::clamp(reset.bit_rate, lowest, 1000);
        const int32_t variable = std::clamp(reset.vbr_max_rate > 0 ? reset.vbr_max_rate : reset.bit_rate, lowest, 1000);
        vbr_ = reset.plus && reset.vbr;
        rate_ = vbr_ ? variable : a;
        // The row and base factor follow the nominal rate a even with vbr_ set; rate_, which may
        // come from the variable maximum, only feeds the bit budget.
        const float h = base_factor(a, settings_.option_flag);
        for (int c = 0; c < 2; ++c) {
            state_[c].row = row_for_rate(a);
            factor_floor_[c] = h;
            state_[c].factor = std::max(state_[c].factor, h);
            min_step_[c] = settings_.option_flag ? float(settings_.step_setting) / 32768.0f : 1.0f / 32768.0f;
        }
    } else {
        rate_ = std::clamp(reset.bit_rate, 320, 576);
        state_[0].row = state_[1].row = row_for_rate(rate_);
    }
}

// Scales the level of y by step and updates the running power that sets the next step. step_out is
// the spacing to the level below: in row 0, y = -5 gives value -6.0492 * step and step_out of
// about 1.7892 * step. An index outside the row returns false before anything is written.
template <typename T>
bool CoderDecoder<T>::Dequantize(int32_t y, T step, QuantStateOf<T>& state, T* value, T* step_out) const {
    const auto& row = rows_of<T>(state.row);
    const int32_t m = y < 0 ? -y : y;
    if (m >= row.count) return false;
    T v;
    if (m > row.linear) {
        v = y < 0 ? -row.level[m] : row.level[m];
        // The level below counts in single precision in both coders.
        *step_out = (row.level[m] - T(float(row.level[m - 1]))) * step;
    } else {
        v = T(y);
        *step_out = step;
    }
    *value = v * step;
    if constexpr (kFloat) {
        state.power = *value * 0.03f * *value + state.power * 0.97f;
    } else {
        state.power = *value * 0.1 * *value + state.power * 0.9;
    }
    return true;
}

template <typename T>
bool CoderDecoder<T>::Decode(const int32_t* symbols, size_t n, size_t packet_bytes, size_t r, float* out) {
    std::vector<T> steps(2 * n);
    float power[2] = {0.0f, 0.0f};
    for (int c = 0; c < 2; ++c) {
        for (size_t i = 0; i < n; ++i) {
            const T prediction = long_[c].Predict();
            QuantStateOf<T>& s = state_[c];
            const T step = std::max(min_step_[c], s.factor * std::sqrt(s.power));
            T value, effective;
            // A refused symbol ends the packet at once: samples before it have already advanced
            // the histories and powers, and the rate control does not run.
            if (!Dequantize(symbols[size_t(c) * n + i], step, s, &value, &effective)) return false;
            const T rebuilt = prediction + value;
            long_[c].Push(rebuilt);
            // Fused in the coder's precision; the double coder keeps the sum as float.
            power[c] = float(std::fma(rebuilt, rebuilt, T(power[c])));
            steps[size_t(c) * n + i] = effective;
            out[size_t(c) * n + i] = float(rebuilt);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const T prediction = short_.Predict();
        // 1.4142 is a single-precision constant in both coders; 0.02 is in
        // the coder's precision.
        const T step = std::max(std::max(steps[i], steps[n + i]) / T(1.4142f), T(0.02));
        T value, effective;
        // Reset sets no row for state_[2], so it stays at row 0 with 32 levels; its power is
        // updated but does not enter the step.
        if (!Dequantize(symbols[2 * n + i], step, state_[2], &value, &effective)) return false;
        const T rebuilt = prediction + value;
        short_.Push(rebuilt);
        out[2 * n + i] = float(rebuilt);
    }

    // Rate control, as the sender runs it after the packet.
    const float total = power[1] + power[0];
    const uint64_t values = 2 * n;
    const float rms = std::sqrt(total / float(std::max<uint64_t>(values, 1)));
    // Microseconds, so 192 samples at 38400 last 5000, and a rate of 320 kbit/s allows 1600 bits.
    // Both divisions truncate.
    const int64_t duration = int64_t(n) * 1000000 / int64_t(settings_.channel_rate);
    const int64_t budget = int64_t(rate_) * duration / 1000;
    const int64_t bytes = int64_t(packet_bytes) - int64_t(r);
    const int64_t used = 8 * bytes;
    // Savings are capped at 10 ms worth of bits; with vbr_ and a mode above 1 the cap is 0, so
    // only overspending carries over.
    const int64_t cap = vbr_ && mode_ > 1 ? std::min<int64_t>(10 * int64_t(rate_), 0) : 10 * int64_t(rate_);
    const int64_t R = std::min<int64_t>(reservoir_ + budget - used, cap);
    int64_t effective;
    if (mode_ == 1) {
        // Savings lower the counted size to no less than 6 of every 8 bits used; a debt raises it.
        effective = std::max<int64_t>(used - R, 6 * bytes);
    } else {
        int64_t parts[5];
        int64_t rest = R;
        for (int64_t& part : parts) {
            // Cuts a debt into up to five pieces of one budget each, later ones weighted more
            // heavily. With budget 1600 and R = -2000 the pieces are -1600 and -400, so t = -50 -
            // 25 = -75 and 75 bits are added to used. Savings land whole in the first piece.
            part = std::max(rest, -budget);
            rest -= part;
        }
        const int64_t t = parts[0] / 32 + parts[1] / 16 + parts[2] / 8 + parts[3] / 4 + parts[4] / 2;
        if (R < 0) {
            effective = used - t;
        } else if (budget >= used) {
            effective = used;
        } else {
            effective = std::max(used - t, budget);
        }
    }
    reservoir_ = int32_t(R);
    for (int c = 0; c < 2; ++c) RateControl(effective, budget, values, c, rms);
    return true;
}

template <typename T>
void CoderDecoder<T>::RateControl(int64_t used, int64_t budget, uint64_t symbol_count, int channel, float rms) {
    QuantStateOf<T>& s = state_[channel];
    T d;
    if constexpr (kFloat) {
        // One bit per value over budget doubles the step factor; 240 bits over on 384 values gives
        // 2^0.625, about 1.54.
        d = fast_exp2f(float(used - budget) / float(symbol_count));
    } else {
        d = fast_exp2d(double(used - budget) / double(symbol_count));
    }
    const T r = std::max(d, T(0.75));
    // A packet shrinks the factor by at most a quarter before the floor applies, while growth
    // beyond 6 counts twice: 8 becomes 10.
    const T e = r + std::max(T(0), r - T(6));
    if (e <= T(1) && rms < 0.0001f) {
        // In near silence, a step already at its minimum leaves the factor alone, so it does not
        // keep shrinking through a pause.
        if (s.factor * std::sqrt(s.power) <= min_step_[channel]) return;
    }
    s.factor = std::max(e * s.factor, factor_floor_[channel]);
}

template class CoderDecoder<float>;
template class CoderDecoder<double>;

}  // namespace stream_rx
