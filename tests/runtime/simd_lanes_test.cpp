// The vector forms of runtime/simd4.h against their lane-by-lane twins: every
// data movement lands each lane where its table says, and the arithmetic of
// the eight-lane form gives, lane for lane, the bits of the four-lane form
// and of the plain float operations, on ordinary and special values alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/simd4.h"

namespace simd_lanes_test {

namespace {

uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// The same bits, or both NaN: which operand's NaN a sum or product passes on
// depends on the operand order the compiler picks, which the kernels leave
// to it.
bool same(float got, float want) { return (std::isnan(got) && std::isnan(want)) || bits(got) == bits(want); }

float from_bits(uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Ordinary values of many scales, both zeros, infinities, a quiet NaN with a
// payload, denormals and the extremes.
std::vector<float> test_values() {
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            from_bits(0x7FC01234u),
                            from_bits(0xFFC00001u),
                            std::numeric_limits<float>::denorm_min(),
                            -3.0f * std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            1.0e-30f,
                            3.0e30f};
    std::mt19937 rng(7u);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-40, 40);
    while (v.size() < 96) v.push_back(std::ldexp(mant(rng), expo(rng)));
    return v;
}

// ---------------------------------------------------------------------------
// Data movement: inputs a = 0 .. 7 and b = 8 .. 15 (lane j holds j), and
// each output's lanes as a list of those numbers.

struct MoveCase {
    const char* name;
    std::vector<std::vector<int>> lanes;  // one list of eight per output
};

// Output k of case `name`, built with ops type S, into out[8 k ..].
template <class S>
void run_move(const std::string& name, const float* a, const float* b, float* out) {
    using V = typename S::V;
    const V x = S::loadu(a);
    const V y = S::loadu(b);
    auto put = [out](int k, V v) { S::storeu(out + 8 * k, v); };
    if (name == "load_halves") {
        put(0, S::load_halves(b + 4, a));
    } else if (name == "store_halves") {
        S::store_halves(out + 4, out, x);
    } else if (name == "broadcast4") {
        put(0, S::broadcast4(b + 2));
    } else if (name == "spread") {
        put(0, S::template spread<3, 1>(b + 4));
    } else if (name == "set_halves") {
        put(0, S::set_halves(a[3], b[1]));
    } else if (name == "swap_halves") {
        put(0, S::swap_halves(x));
    } else if (name == "blend_halves") {
        put(0, S::blend_halves(x, y));
    } else if (name == "low_halves") {
        put(0, S::low_halves(x, y));
    } else if (name == "high_halves") {
        put(0, S::high_halves(x, y));
    } else if (name == "interleave") {
        V lo, hi;
        S::interleave(x, y, lo, hi);
        put(0, lo);
        put(1, hi);
    } else if (name == "uninterleave") {
        V e, o;
        S::uninterleave(x, y, e, o);
        put(0, e);
        put(1, o);
    } else if (name == "evens_odds") {
        put(0, S::evens_odds(x, y));
    } else if (name == "zip_halves") {
        put(0, S::zip_halves(x));
    } else if (name == "zip_halves_reversed") {
        put(0, S::zip_halves_reversed(x));
    } else if (name == "unzip") {
        put(0, S::unzip(x));
    } else if (name == "unzip_reversed") {
        put(0, S::unzip_reversed(x));
    } else if (name == "transpose_halves") {
        V r0 = x, r1 = y, r2 = x + S::set1(16.0f), r3 = y + S::set1(16.0f);
        S::transpose_halves(r0, r1, r2, r3);
        put(0, r0);
        put(1, r1);
        put(2, r2);
        put(3, r3);
    } else {
        FAIL() << "no such case " << name;
    }
}

const MoveCase kMoves[] = {
    {"load_halves", {{12, 13, 14, 15, 0, 1, 2, 3}}},
    {"store_halves", {{4, 5, 6, 7, 0, 1, 2, 3}}},
    {"broadcast4", {{10, 11, 12, 13, 10, 11, 12, 13}}},
    {"spread", {{15, 15, 15, 15, 13, 13, 13, 13}}},
    {"set_halves", {{3, 3, 3, 3, 9, 9, 9, 9}}},
    {"swap_halves", {{4, 5, 6, 7, 0, 1, 2, 3}}},
    {"blend_halves", {{0, 1, 2, 3, 12, 13, 14, 15}}},
    {"low_halves", {{0, 1, 2, 3, 8, 9, 10, 11}}},
    {"high_halves", {{4, 5, 6, 7, 12, 13, 14, 15}}},
    {"interleave", {{0, 8, 1, 9, 2, 10, 3, 11}, {4, 12, 5, 13, 6, 14, 7, 15}}},
    {"uninterleave", {{0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}}},
    {"evens_odds", {{0, 2, 4, 6, 9, 11, 13, 15}}},
    {"zip_halves", {{0, 4, 1, 5, 2, 6, 3, 7}}},
    {"zip_halves_reversed", {{3, 7, 2, 6, 1, 5, 0, 4}}},
    {"unzip", {{0, 2, 4, 6, 1, 3, 5, 7}}},
    {"unzip_reversed", {{6, 4, 2, 0, 7, 5, 3, 1}}},
    // rows x, y, x + 16, y + 16; each half transposed on its own
    {"transpose_halves",
     {{0, 8, 16, 24, 4, 12, 20, 28},
      {1, 9, 17, 25, 5, 13, 21, 29},
      {2, 10, 18, 26, 6, 14, 22, 30},
      {3, 11, 19, 27, 7, 15, 23, 31}}},
};

template <class S>
void check_moves(const char* form) {
    float a[8], b[8];
    for (int j = 0; j < 8; ++j) {
        a[j] = static_cast<float>(j);
        b[j] = static_cast<float>(8 + j);
    }
    for (const MoveCase& c : kMoves) {
        std::vector<float> out(8 * c.lanes.size(), -1.0f);
        run_move<S>(c.name, a, b, out.data());
        for (size_t k = 0; k < c.lanes.size(); ++k) {
            for (int j = 0; j < 8; ++j) {
                EXPECT_EQ(out[8 * k + j], static_cast<float>(c.lanes[k][j]))
                    << form << " " << c.name << ", output " << k << ", lane " << j;
            }
        }
    }
}

TEST(SimdLanes, EightLaneMovesPutEveryLaneInItsPlace) {
    check_moves<Simd8Generic>("generic");
#if defined(KV_SIMD8_LANES)
    check_moves<Simd8Native>("vector");
#endif
}

// ---------------------------------------------------------------------------
// Arithmetic, lane for lane. Each case forms one value per lane from three
// inputs the way the kernels do: plain float operations, the four-lane forms
// on the two halves, and the eight-lane forms must all give the same bits
// (any NaN for a NaN).

enum class Arith { kAdd, kSub, kMul, kNeg, kNegateLo, kNegateHi, kComplexTwiddle };
const Arith kAriths[] = {Arith::kAdd,      Arith::kSub,      Arith::kMul,           Arith::kNeg,
                         Arith::kNegateLo, Arith::kNegateHi, Arith::kComplexTwiddle};

// The plain float form of lane j of eight.
float arith_scalar(Arith op, const float* a, const float* b, const float* c, int j) {
    switch (op) {
        case Arith::kAdd: return a[j] + b[j];
        case Arith::kSub: return a[j] - b[j];
        case Arith::kMul: return a[j] * b[j];
        case Arith::kNeg: return -a[j];
        case Arith::kNegateLo: return j < 4 ? -a[j] : a[j];
        case Arith::kNegateHi: return j >= 4 ? -a[j] : a[j];
        case Arith::kComplexTwiddle: {
            // (re, im) in the halves times the twiddle (c0, c1): a twiddle
            // product of the transforms, with the partner half's lane
            const float partner = a[(j + 4) % 8];
            return j < 4 ? a[j] * c[0] + partner * c[1] : a[j] * c[0] + partner * -c[1];
        }
    }
    return 0.0f;
}

// The cases every vector form writes alike; false for the others.
template <class V>
bool common_arith(Arith op, V x, V y, V& r) {
    switch (op) {
        case Arith::kAdd: r = x + y; return true;
        case Arith::kSub: r = x - y; return true;
        case Arith::kMul: r = x * y; return true;
        case Arith::kNeg: r = -x; return true;
        default: return false;
    }
}

template <class S>
void arith_eight(Arith op, const float* a, const float* b, const float* c, float* out) {
    using V = typename S::V;
    const V x = S::loadu(a);
    V r{};
    if (!common_arith(op, x, S::loadu(b), r)) {
        if (op == Arith::kNegateLo) r = S::negate_lo(x);
        if (op == Arith::kNegateHi) r = S::negate_hi(x);
        if (op == Arith::kComplexTwiddle) r = x * S::set1(c[0]) + S::swap_halves(x) * S::negate_hi(S::set1(c[1]));
    }
    S::storeu(out, r);
}

// The four-lane form of the same case, one half at a time.
template <class S4>
void arith_four(Arith op, const float* a, const float* b, const float* c, float* out) {
    using V = typename S4::V;
    for (int h = 0; h < 2; ++h) {
        const V x = S4::loadu(a + 4 * h);
        V r{};
        if (!common_arith(op, x, S4::loadu(b + 4 * h), r)) {
            if (op == Arith::kNegateLo) r = h == 0 ? -x : x;
            if (op == Arith::kNegateHi) r = h == 1 ? -x : x;
            if (op == Arith::kComplexTwiddle) {
                const V partner = S4::loadu(a + 4 * (1 - h));
                r = x * S4::set1(c[0]) + partner * (h == 0 ? S4::set1(c[1]) : -S4::set1(c[1]));
            }
        }
        S4::storeu(out + 4 * h, r);
    }
}

TEST(SimdLanes, EightLaneArithmeticMatchesFourLaneAndScalarBitForBit) {
    const std::vector<float> v = test_values();
    const size_t n = v.size();
    // Every value meets every other in some lane over the rotations.
    for (size_t shift = 0; shift < n; ++shift) {
        for (size_t base = 0; base + 8 <= n; base += 8) {
            float a[8], b[8];
            for (int j = 0; j < 8; ++j) {
                a[j] = v[base + j];
                b[j] = v[(base + j + shift) % n];
            }
            const float c[2] = {v[(base + shift) % n], v[(base + 3 * shift + 1) % n]};
            for (Arith op : kAriths) {
                float generic8[8], generic4[8], native4[8];
                arith_eight<Simd8Generic>(op, a, b, c, generic8);
                arith_four<Simd4Generic>(op, a, b, c, generic4);
                arith_four<Simd4Native>(op, a, b, c, native4);
#if defined(KV_SIMD8_LANES)
                float native8[8];
                arith_eight<Simd8Native>(op, a, b, c, native8);
#endif
                for (int j = 0; j < 8; ++j) {
                    const float want = arith_scalar(op, a, b, c, j);
                    const std::string where = "case " + std::to_string(static_cast<int>(op)) + ", a " +
                                              std::to_string(a[j]) + ", b " + std::to_string(b[j]) + ", lane " +
                                              std::to_string(j);
                    ASSERT_TRUE(same(generic8[j], want)) << "eight-lane generic, " << where;
                    ASSERT_TRUE(same(generic4[j], want)) << "four-lane generic, " << where;
                    ASSERT_TRUE(same(native4[j], want)) << "four-lane vector, " << where;
#if defined(KV_SIMD8_LANES)
                    ASSERT_TRUE(same(native8[j], want)) << "eight-lane vector, " << where;
#endif
                }
            }
        }
    }
}

}  // namespace

// The non-finite scan finds one infinity or NaN wherever it lies (in an
// eight-lane group or the rest) and takes the largest and smallest finite
// floats, -0 and denormals as finite.
TEST(SimdLanes, AnyNonfiniteFindsEverySpecialValueAnywhere) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float largest = std::numeric_limits<float>::max(), denormal = std::numeric_limits<float>::denorm_min();
    struct Value {
        float x;
        bool finite;
    };
    const Value values[] = {{inf, false},     {-inf, false},    {nan, false},      {-nan, false},
                            {largest, true},  {-largest, true}, {denormal, true},  {-0.0f, true}};
    for (int32_t n : {0, 1, 7, 8, 9, 16, 21}) {
        std::vector<float> a(static_cast<size_t>(n) + 1, 0.5f);
        a[static_cast<size_t>(n)] = nan;  // past the end: never read
        EXPECT_FALSE(simd4_any_nonfinite(a.data(), n)) << n;
        for (int32_t at = 0; at < n; at++) {
            for (const Value& v : values) {
                std::vector<float> b = a;
                b[static_cast<size_t>(at)] = v.x;
                EXPECT_EQ(simd4_any_nonfinite(b.data(), n), !v.finite) << "n " << n << " at " << at << " " << v.x;
            }
        }
    }
}

}  // namespace simd_lanes_test
