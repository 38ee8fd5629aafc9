// Lane types of the multiband limiter's band loop: the lane operations that
// runtime/simd4.h's four-lane forms lack (division, absolute value, masks,
// compare-and-select, std::min and std::max in their operand order, the
// neighbour shifts along a band row), and, where the build has eight lanes, a
// row of 12 lanes as one eight-lane and one four-lane vector. Included by the
// band loop's steps alone.
#pragma once

#include <cmath>
#include <cstdint>

#include "runtime/simd4.h"

namespace {

// Lane operations of the band loop's four-lane vectors beyond runtime/simd4.h:
// division, absolute value, compare-and-select and std::min / std::max with
// their exact operand order ((b < a) ? b : a and (a < b) ? b : a), so that
// every lane computes what the scalar loop computes for its band, bit for bit.
template <class Ops>
struct MbLanes;

template <>
struct MbLanes<Simd4Generic> : Simd4Generic {
    static constexpr int32_t kWidth = 4;
    struct M {
        bool b[4];
    };
    // a with lanes 0 and 1 replaced.
    static inline V set_first_two(V a, float l0, float l1) { return set(l0, l1, a.f[2], a.f[3]); }
    static inline V div(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = a.f[j] / b.f[j];
        return r;
    }
    static inline V abs(V a) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = std::fabs(a.f[j]);
        return r;
    }
    static inline M gt(V a, V b) { return M{{a.f[0] > b.f[0], a.f[1] > b.f[1], a.f[2] > b.f[2], a.f[3] > b.f[3]}}; }
    static inline M lanes(const uint8_t* on) { return M{{on[0] != 0, on[1] != 0, on[2] != 0, on[3] != 0}}; }
    static inline M mask(bool a, bool b, bool c, bool d) { return M{{a, b, c, d}}; }
    static inline M both(M a, M b) { return M{{a.b[0] && b.b[0], a.b[1] && b.b[1], a.b[2] && b.b[2], a.b[3] && b.b[3]}}; }
    static inline bool any(M m) { return m.b[0] || m.b[1] || m.b[2] || m.b[3]; }
    // Lane j's flag at bit j.
    static inline uint32_t bits(M m) {
        return uint32_t(m.b[0]) | uint32_t(m.b[1]) << 1 | uint32_t(m.b[2]) << 2 | uint32_t(m.b[3]) << 3;
    }
    static inline bool lane_on(M m, int j) { return m.b[j]; }
    static inline V select(M m, V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = m.b[j] ? a.f[j] : b.f[j];
        return r;
    }
    static inline V min_std(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = (b.f[j] < a.f[j]) ? b.f[j] : a.f[j];
        return r;
    }
    static inline V max_std(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = (a.f[j] < b.f[j]) ? b.f[j] : a.f[j];
        return r;
    }
    // Neighbours along a row held in consecutive vectors a, b, c: element k - 1
    // (prev1), k - 2 (prev2), k + 1 (next1), k + 2 (next2) of b's lanes.
    static inline V swap_pairs(V a) { return V{{a.f[1], a.f[0], a.f[3], a.f[2]}}; }
    static inline V prev1(V a, V b) { return V{{a.f[3], b.f[0], b.f[1], b.f[2]}}; }
    static inline V prev2(V a, V b) { return V{{a.f[2], a.f[3], b.f[0], b.f[1]}}; }
    static inline V next1(V b, V c) { return V{{b.f[1], b.f[2], b.f[3], c.f[0]}}; }
    static inline V next2(V b, V c) { return V{{b.f[2], b.f[3], c.f[0], c.f[1]}}; }
};

#if defined(__GNUC__) || defined(__clang__)
template <>
struct MbLanes<Simd4Native> : Simd4Native {
    static constexpr int32_t kWidth = 4;
    typedef I M;
    static inline V set_first_two(V a, float l0, float l1) { return set(l0, l1, a[2], a[3]); }
    static inline V div(V a, V b) { return a / b; }
    static inline V abs(V a) { return (V)((I)a & 0x7FFFFFFF); }
    static inline M gt(V a, V b) { return a > b; }
    static inline M lanes(const uint8_t* on) { return M{-(on[0] != 0), -(on[1] != 0), -(on[2] != 0), -(on[3] != 0)}; }
    static inline M mask(bool a, bool b, bool c, bool d) { return M{-int(a), -int(b), -int(c), -int(d)}; }
    static inline M both(M a, M b) { return a & b; }
    static inline bool any(M m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
#if defined(__SSE__)
    static inline uint32_t bits(M m) { return uint32_t(__builtin_ia32_movmskps((V)m)); }
#else
    static inline uint32_t bits(M m) {
        return uint32_t(m[0] & 1) | uint32_t(m[1] & 1) << 1 | uint32_t(m[2] & 1) << 2 | uint32_t(m[3] & 1) << 3;
    }
#endif
    static inline bool lane_on(M m, int j) { return m[j] != 0; }
    static inline V select(M m, V a, V b) { return m ? a : b; }
    static inline V min_std(V a, V b) { return (b < a) ? b : a; }
    static inline V max_std(V a, V b) { return (a < b) ? b : a; }
#if defined(__clang__)
    static inline V swap_pairs(V a) { return __builtin_shufflevector(a, a, 1, 0, 3, 2); }
    static inline V prev1(V a, V b) { return __builtin_shufflevector(a, b, 3, 4, 5, 6); }
    static inline V prev2(V a, V b) { return __builtin_shufflevector(a, b, 2, 3, 4, 5); }
    static inline V next1(V b, V c) { return __builtin_shufflevector(b, c, 1, 2, 3, 4); }
    static inline V next2(V b, V c) { return __builtin_shufflevector(b, c, 2, 3, 4, 5); }
#else
    static inline V swap_pairs(V a) { return __builtin_shuffle(a, I{1, 0, 3, 2}); }
    static inline V prev1(V a, V b) { return __builtin_shuffle(a, b, I{3, 4, 5, 6}); }
    static inline V prev2(V a, V b) { return __builtin_shuffle(a, b, I{2, 3, 4, 5}); }
    static inline V next1(V b, V c) { return __builtin_shuffle(b, c, I{1, 2, 3, 4}); }
    static inline V next2(V b, V c) { return __builtin_shuffle(b, c, I{2, 3, 4, 5}); }
#endif
};

#if defined(KV_SIMD8)
// A band row of 12 lanes as one vector: lanes 0 .. 7 in an eight-lane
// vector, lanes 8 .. 11 in a four-lane one, with the operations of MbLanes
// on all 12 (the same single operation on every lane, so every lane still
// computes what the scalar loop computes for its band). The neighbour
// shifts read the lanes of the row before (prev) or after (next) for what
// moves in at the row's ends.
struct MbRow12 {
    static constexpr int32_t kWidth = 12;
    using V8 = Simd8Native::V;
    using I8 = Simd8Native::I;
    using V4 = Simd4Native::V;
    using I4 = Simd4Native::I;
    struct V {
        V8 a;  // lanes 0 .. 7
        V4 b;  // lanes 8 .. 11
    };
    struct M {
        I8 a;
        I4 b;
    };
    static inline V set1(float x) { return V{Simd8Native::set1(x), Simd4Native::set1(x)}; }
    static inline V loadu(const float* p) { return V{Simd8Native::loadu(p), Simd4Native::loadu(p + 8)}; }
    static inline void storeu(float* p, V v) {
        Simd8Native::storeu(p, v.a);
        Simd4Native::storeu(p + 8, v.b);
    }
    // lock_pair_lanes on lanes 0 and 1 of g (kg: keep, give, give, keep)
    // without leaving the vectors: the same quotients and reciprocals, taken
    // when both gains are positive (else the two gains themselves), replace
    // lanes 0 and 1 of ln and lo.
    static inline void lock_first_two(V g, V4 kg, V& ln, V& lo) {
        const V4 ab = lo4(g.a);
        const V4 q = kg / shuffle4<0, 1, 0, 1>(ab, ab);
        const V4 r = Simd4Native::set1(1.0f) / (q + shuffle4<1, 0, 3, 2>(q, q));
        const V4 pos = (V4)(ab > Simd4Native::set1(0.0f));
        const I4 both = (I4)pos & (I4)shuffle4<1, 0, 3, 2>(pos, pos);
        const V4 l = both ? shuffle4<0, 2, 0, 2>(r, r) : ab;
        const V8 wide = widen(l, l);
        ln.a = shuffle8<8, 9, 2, 3, 4, 5, 6, 7>(ln.a, wide);
        lo.a = shuffle8<8, 9, 2, 3, 4, 5, 6, 7>(lo.a, wide);
    }
    static inline V div(V x, V y) { return V{x.a / y.a, x.b / y.b}; }
    static inline V abs(V x) { return V{(V8)((I8)x.a & 0x7FFFFFFF), (V4)((I4)x.b & 0x7FFFFFFF)}; }
    static inline M gt(V x, V y) { return M{x.a > y.a, x.b > y.b}; }
    static inline M lanes(const uint8_t* on) {
        M m;
        for (int j = 0; j < 8; j++) m.a[j] = -(on[j] != 0);
        for (int j = 0; j < 4; j++) m.b[j] = -(on[8 + j] != 0);
        return m;
    }
    // The mask of lanes base .. base + 11 from on(lane).
    template <class LaneOn>
    static inline M mask_of(LaneOn on, int32_t base) {
        return M{I8{-int(on(base)), -int(on(base + 1)), -int(on(base + 2)), -int(on(base + 3)), -int(on(base + 4)),
                    -int(on(base + 5)), -int(on(base + 6)), -int(on(base + 7))},
                 I4{-int(on(base + 8)), -int(on(base + 9)), -int(on(base + 10)), -int(on(base + 11))}};
    }
    static inline M both(M x, M y) { return M{x.a & y.a, x.b & y.b}; }
    // Lane j's flag at bit j.
    static inline uint32_t bits(M m) {
        return uint32_t(__builtin_ia32_movmskps256((V8)m.a)) | uint32_t(__builtin_ia32_movmskps((V4)m.b)) << 8;
    }
    static inline V select(M m, V x, V y) { return V{m.a ? x.a : y.a, m.b ? x.b : y.b}; }
    static inline V min_std(V x, V y) { return V{(y.a < x.a) ? y.a : x.a, (y.b < x.b) ? y.b : x.b}; }
    static inline V max_std(V x, V y) { return V{(x.a < y.a) ? y.a : x.a, (x.b < y.b) ? y.b : x.b}; }
    // Element k - 1 (prev1), k - 2 (prev2) of row b's lanes, a the row before;
    // element k + 1 (next1), k + 2 (next2), c the row after.
    static inline V prev1(V a, V b) {
        const V8 wide = widen(b.b, a.b);  // b8 .. b11, a8 .. a11
        return V{shuffle8<15, 0, 1, 2, 3, 4, 5, 6>(b.a, wide), shuffle4<3, 4, 5, 6>(hi4(b.a), b.b)};
    }
    static inline V prev2(V a, V b) {
        const V8 wide = widen(b.b, a.b);
        return V{shuffle8<14, 15, 0, 1, 2, 3, 4, 5>(b.a, wide), shuffle4<2, 3, 4, 5>(hi4(b.a), b.b)};
    }
    static inline V next1(V b, V c) {
        const V8 wide = widen(b.b, c.b);
        return V{shuffle8<1, 2, 3, 4, 5, 6, 7, 8>(b.a, wide), shuffle4<1, 2, 3, 4>(b.b, lo4(c.a))};
    }
    static inline V next2(V b, V c) {
        const V8 wide = widen(b.b, c.b);
        return V{shuffle8<2, 3, 4, 5, 6, 7, 8, 9>(b.a, wide), shuffle4<2, 3, 4, 5>(b.b, lo4(c.a))};
    }

private:
    static inline V8 widen(V4 lo, V4 hi) { return V8{lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]}; }
    static inline V4 hi4(V8 x) { return V4{x[4], x[5], x[6], x[7]}; }
    static inline V4 lo4(V8 x) { return V4{x[0], x[1], x[2], x[3]}; }
#if defined(__clang__)
    template <int... Idx>
    static inline V8 shuffle8(V8 x, V8 y) { return __builtin_shufflevector(x, y, Idx...); }
    template <int... Idx>
    static inline V4 shuffle4(V4 x, V4 y) { return __builtin_shufflevector(x, y, Idx...); }
#else
    template <int... Idx>
    static inline V8 shuffle8(V8 x, V8 y) { return __builtin_shuffle(x, y, I8{Idx...}); }
    template <int... Idx>
    static inline V4 shuffle4(V4 x, V4 y) { return __builtin_shuffle(x, y, I4{Idx...}); }
#endif
};
inline MbRow12::V operator+(MbRow12::V x, MbRow12::V y) { return MbRow12::V{x.a + y.a, x.b + y.b}; }
inline MbRow12::V operator-(MbRow12::V x, MbRow12::V y) { return MbRow12::V{x.a - y.a, x.b - y.b}; }
inline MbRow12::V operator*(MbRow12::V x, MbRow12::V y) { return MbRow12::V{x.a * y.a, x.b * y.b}; }
#endif
#endif

}  // namespace
