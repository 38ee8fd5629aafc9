// Level tables, the rate control and the reset steps of the companding quantiser.
#include "codec/quantiser.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/aligned_alloc.h"

namespace nimbrel {

namespace {

// Word length, linear part s and ratio q of the eight rows.
struct RowShape {
    int32_t bits;
    int32_t linearCount;
    // Factor between neighbouring levels above the linear part.
    double ratio;
};
constexpr RowShape kRowShapes[8] = {
    {5, 3, 1.42},       {6, 6, 1.175},     {7, 13, 1.0775},     {8, 29, 1.03475},
    {9, 65, 1.0156},    {10, 144, 1.00698}, {11, 325, 1.003085}, {12, 748, 1.00133725},
};

// 2^(j/64) for j = 0..64, each the double nearest the exact power (written out
// so that no library's exp2 can move a bit of the rate control).
constexpr double kExp2Table[65] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
    0x1.0000000000000p+1
};

// Single-precision copy of the table, rounded once at start-up for the float overload of
// fast_exp2.
struct Exp2TableF {
    float v[65];
    Exp2TableF() {
        for (int j = 0; j < 65; ++j) v[j] = static_cast<float>(kExp2Table[j]);
    }
};
const Exp2TableF kExp2TableF;

// Splits x into the table position: the fraction f in [0, 1) and its scale
// 2^n. The argument is first held inside the table's range (the shift forming
// 2^n needs |n| < 31); NaN counts as 0.
template <typename T>
void split_exponent(T x, T* scale, T* f) {
    constexpr T kLimit = T(30.99);
    if (!(x == x)) x = T(0);
    if (x > kLimit) x = kLimit;
    if (x < -kLimit) x = -kLimit;
    // The cast truncates toward zero, so a negative x leaves a remainder at or below 0, which the
    // last step moves up by one while halving the scale. For x = -1.25: n = -1, scale 0.5 and f =
    // -0.25 become f = 0.75 and scale 0.25.
    const int32_t n = static_cast<int32_t>(x);
    *scale = T(1);
    if (n > 0) *scale = static_cast<T>(1u << n);
    if (n < 0) *scale = T(1) / static_cast<T>(1u << -n);
    *f = x - static_cast<T>(n);
    if (*f < T(0)) {
        *f += T(1);
        *scale *= T(0.5);
    }
}

}  // namespace

// Interpolates linearly between the two table entries around the fraction, then applies the power
// of two. For x = 1.5 the scale is 2 and u = 32, so entry 32 (about 1.4142) gives about 2.8284.
// The table's 65th entry serves as the upper neighbour when i is 63.
double fast_exp2(double x) {
    double scale, f;
    split_exponent(x, &scale, &f);
    const double u = f * 64.0;
    const int32_t i = static_cast<int32_t>(u);
    // The weight is rounded to float even in the double version; keeping it in double would change
    // low bits of the result.
    const double t = static_cast<float>(u - i);
    return ((1.0 - t) * kExp2Table[i] + t * kExp2Table[i + 1]) * scale;
}

float fast_exp2(float x) {
    float scale, f;
    split_exponent(x, &scale, &f);
    const float u = f * 64.0f;
    const int32_t i = static_cast<int32_t>(u);
    const float t = u - static_cast<float>(i);
    // The first product is formed in double, the second in float and only then widened. The sum is
    // rounded to float before scaling, so changing any of these precisions can change the result.
    const double a = (1.0 - static_cast<double>(t)) * static_cast<double>(kExp2TableF.v[i]);
    const double b = static_cast<double>(t * kExp2TableF.v[i + 1]);
    return static_cast<float>(a + b) * scale;
}

// Reduces the state to two bytes and then replaces it with the values those bytes stand for, so
// later steps start from what the bytes can reproduce. Square roots are stored, and squaring
// restores them: power 0.25 gives 127.5, hence byte 127, and comes back as about 0.248. The factor
// is halved first, so 2 maps to 255 and anything larger comes back as 2.
template <typename T>
void QuantizerState<T>::Snapshot(uint8_t bytes[2]) {
    // trunc(v * 255) limited to 255; a negative or invalid value gives 0.
    auto to_byte = [](T v) -> uint8_t {
        const T scaled = v * T(255);
        if (!(scaled >= T(0))) return 0;
        if (scaled >= T(255)) return 255;
        return static_cast<uint8_t>(scaled);
    };
    bytes[0] = to_byte(std::sqrt(power));
    bytes[1] = to_byte(std::sqrt(factor * T(0.5)));
    const T p = static_cast<T>(bytes[0]) / T(255);
    const T f = static_cast<T>(bytes[1]) / T(255);
    power = p * p;
    factor = T(2) * (f * f);
}

// InitLevels fills each row only from linearCount upwards, so the constructor adds the levels
// below it, where value equals index. The initial minStepFactor acts as the factor's floor in the
// float variant until the four-argument ConfigureRate replaces it.
template <typename T>
Quantizer<T, true>::Quantizer(NimbrelContext* ctx) : context(ctx), minStepFactor(T(100000.0)), minStep(T(0x1p-15)) {
    InitLevels(levelRows);
    for (LevelRow<T>& row : levelRows) {
        for (int32_t i = 0; i < row.linearCount; ++i) row.level[i] = static_cast<T>(i);
        // Slots above the row's levels belong to no level; they are cleared so
        // that two quantisers compare equal whatever their storage held.
        std::memset(row.level + row.levelCount, 0, sizeof(T) * (4096 - row.levelCount));
    }
}

// Builds the geometric part of each row by repeated multiplication. The running product stays in
// double and is rounded only when stored, so rounding to T does not build up from level to level.
// In the first row level 3 is 3, level 4 is 4.26 and level 5 about 6.049, on up to level 31.
// Entries below linearCount are left untouched.
template <typename T>
void Quantizer<T, true>::InitLevels(LevelRow<T>* rows) {
    for (int r = 0; r < 8; ++r) {
        const RowShape& shape = kRowShapes[r];
        LevelRow<T>& row = rows[r];
        const int32_t n = 1 << shape.bits;
        double x = shape.linearCount;
        row.level[shape.linearCount] = static_cast<T>(x);
        for (int32_t i = shape.linearCount + 1; i < n; ++i) {
            x = x * shape.ratio;
            row.level[i] = static_cast<T>(x);
        }
        row.levelCount = n;
        row.bits = shape.bits;
        row.linearCount = shape.linearCount;
    }
}

// Each bound belongs to the row above it: 199 gives row 0, 200 gives row 1, and 712 or more gives
// row 7.
template <typename T>
uint64_t Quantizer<T, true>::RowForRate(int32_t rate) {
    constexpr int32_t kBounds[7] = {200, 264, 328, 424, 528, 616, 712};
    uint64_t row = 0;
    while (row < 7 && rate >= kBounds[row]) ++row;
    return row;
}

// Scales the step factor by two to the power of the overspent bits per symbol. With 1000 symbols,
// 1000 bits over budget doubles the factor, while 1000 bits under would halve it but is held at
// 0.75. Above 6 the excess counts twice, so 8 becomes 10. Only the caller's state changes.
template <typename T>
void Quantizer<T, true>::RateControl(int64_t bitsUsed, int64_t budget, uint64_t symbolCount, QuantizerState<T>& state,
                                     float rms) const {
    // Without symbols there is no bits-per-symbol figure, and the division below would be by zero.
    if (symbolCount == 0) return;
    const T d = fast_exp2(static_cast<T>(bitsUsed - budget) / static_cast<T>(symbolCount));
    const T r = d > T(0.75) ? d : T(0.75);
    const T e = r + (r - T(6) > T(0) ? r - T(6) : T(0));
    // For very quiet input, a factor that would shrink or stay the same is left alone once the
    // step, factor times the root of power, is already down to minStep.
    if (e <= T(1) && rms < 0.0001f) {
        if (state.factor * std::sqrt(state.power) <= minStep) return;
    }
    // The floor differs by precision: the double variant uses minStep, the float variant the
    // rate-dependent minStepFactor.
    const T floor = sizeof(T) == 8 ? minStep : minStepFactor;
    const T f = e * state.factor;
    state.factor = f > floor ? f : floor;
}

// Leaves minStepFactor and the state's factor as they were; only the row and minStep are set.
template <typename T>
void Quantizer<T, true>::ConfigureRate(int32_t rate, QuantizerState<T>& state) {
    state.row = RowForRate(rate);
    minStep = T(0x1p-15);
}

// Derives the factor's floor from the rate: it falls exponentially as the rate grows, with extra
// terms that set in above 320, 576 and 688. At rate 320 those terms are 0 and d is about 14.1, so
// the floor is about 0.284.
template <typename T>
void Quantizer<T, true>::ConfigureRate(int32_t rate, bool option, int32_t stepSetting, QuantizerState<T>& state) {
    state.row = RowForRate(rate);
    const float a = static_cast<float>(rate);
    const float d = fast_exp2((a * 1000.0f / 38400.0f) * 0.5f - 0.35f);
    auto above = [](float v) { return v > 0.0f ? v : 0.0f; };
    float h = (1.0f + above((a - 320.0f) * 0.2f / 480.0f) + above((a - 576.0f) * 0.25f / 224.0f) +
               above((a - 688.0f) * 0.3f / 112.0f)) *
              (4.0f / d);
    // Low rates get a cubic correction. The cubic and linear terms are computed in float and the
    // square term in double, and this mix affects the last bits of the floor.
    if (rate < 320) {
        const float cubic = (a * a * a) * -3.25849e-6f;
        const double square = static_cast<double>(a * a) * 0.00291719;
        const float linear = a * 0.872836f;
        const double poly = static_cast<double>(cubic) + square - static_cast<double>(linear) + 90.35299682617188;
        float m = static_cast<float>(1.0 + (poly - 1.016270637512207) / 100.0);
        // The option's addition starts above rate 77 and grows linearly, reaching 0.065 at rate
        // 288.
        if (option) m += above(a - 77.0f) * 0.065f / 211.0f;
        h *= m;
    }
    minStepFactor = static_cast<T>(h);
    // Only raises the factor; one already above the new floor is kept.
    if (state.factor < minStepFactor) state.factor = minStepFactor;
    // The step setting counts in units of 2^-15 and is ignored when the option is off.
    minStep = option ? static_cast<T>(stepSetting) * T(0x1p-15) : T(0x1p-15);
}

// Builds the quantiser inside a 64-byte aligned block, and the shared pointer's deleter pairs the
// explicit destructor call with aligned_free, since a plain delete would not match this
// allocation. Returns null if the block or the pointer's control block cannot be allocated.
template <typename T>
std::shared_ptr<Quantizer<T, true>> MakeQuantizer(NimbrelContext* context) {
    using Q = Quantizer<T, true>;
    void* block = aligned_malloc(static_cast<int32_t>(sizeof(Q)), 64, "Quantizer");
    if (block == nullptr) return nullptr;
    Q* q = new (block) Q(context);
    try {
        return std::shared_ptr<Q>(q, [](Q* p) {
            p->~Q();
            aligned_free(p);
        });
    } catch (const std::bad_alloc&) {
        // The deleter has already run on the block.
        return nullptr;
    }
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here.
template struct QuantizerState<double>;
template struct QuantizerState<float>;
template class Quantizer<double, true>;
template class Quantizer<float, true>;
template std::shared_ptr<Quantizer<double, true>> MakeQuantizer<double>(NimbrelContext*);
template std::shared_ptr<Quantizer<float, true>> MakeQuantizer<float>(NimbrelContext*);

}  // namespace nimbrel
