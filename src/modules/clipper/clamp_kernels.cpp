#include "modules/clipper/clamp_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/estimate_fast.h"

namespace clip_kernels {
namespace {

// Scalar minimum / maximum that propagate a NaN (the four-lane semantics);
// -0 counts as below +0, like min_num / max_num.
inline float prop_min(float a, float b) {
    if (a != a) return a;
    if (b != b) return b;
    return min_num(a, b);
}
inline float prop_max(float a, float b) {
    if (a != a) return a;
    if (b != b) return b;
    return max_num(a, b);
}

// Four-lane operations the kernels need beyond runtime/simd4.h: NaN-propagating
// minimum and maximum, absolute value and the lane-wise reciprocal estimate.
template <class Ops>
struct Lanes;

template <>
struct Lanes<Simd4Generic> : Simd4Generic {
    static inline V vmin(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = prop_min(a.f[j], b.f[j]);
        return r;
    }
    static inline V vmax(V a, V b) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = prop_max(a.f[j], b.f[j]);
        return r;
    }
    static inline V vabs(V a) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = std::fabs(a.f[j]);
        return r;
    }
    static inline V vrecip_estimate(V a) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = reciprocal_estimate(a.f[j]);
        return r;
    }
};

#if defined(__GNUC__) || defined(__clang__)
// NaN-propagating minimum and maximum of hardware vectors of any width.
template <class V, class I>
inline V lanes_min(V a, V b) {
    V r = (a < b) ? a : b;
    r = (a == b) ? (V)((I)a | (I)b) : r;  // min(-0, +0) = -0
    r = (b != b) ? b : r;
    r = (a != a) ? a : r;
    return r;
}
template <class V, class I>
inline V lanes_max(V a, V b) {
    V r = (a > b) ? a : b;
    r = (a == b) ? (V)((I)a & (I)b) : r;  // max(-0, +0) = +0
    r = (b != b) ? b : r;
    r = (a != a) ? a : r;
    return r;
}

template <>
struct Lanes<Simd4Native> : Simd4Native {
    static inline V vmin(V a, V b) { return lanes_min<V, I>(a, b); }
    static inline V vmax(V a, V b) { return lanes_max<V, I>(a, b); }
    static inline V vabs(V a) {
        const I mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
        return (V)((I)a & mask);
    }
    // Same bits as reciprocal_estimate, without its slow path for normal lanes.
    static inline V vrecip_estimate(V a) {
        return clip_estimates::recip4(a);
    }
};
#endif

using VecOps = Lanes<Simd4Native>;

#if defined(KV_SIMD8)
// The same minimum and maximum on eight lanes, for the box clamp's runs.
struct Lanes8 : Simd8Native {
    static inline V load(const float* p) { return loadu(p); }
    static inline void store(float* p, V a) { storeu(p, a); }
    static inline V vmin(V a, V b) { return lanes_min<V, I>(a, b); }
    static inline V vmax(V a, V b) { return lanes_max<V, I>(a, b); }
};
#endif

// ---------------------------------------------------------------- box clamps

inline uint32_t bits_of(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Generic box clamp over `samples` samples, s samples per envelope value.
// Returns whether any sample's bits changed.
template <int S>
inline bool box_generic(int32_t n, const float* x, const float* g, float* y, float a, float b, float c) {
    if (n <= 0) return false;
    const float ab = a * b;
    const float ac = a * c;
    uint32_t diff = 0;
    for (int32_t i = 0; i < n; ++i) {
        const float hi = ab * g[i];
        const float lo = -(ac * g[i]);
        for (int k = 0; k < S; ++k) {
            const int32_t j = S * i + k;
            const float v = x[j];
            y[j] = max_num(lo, min_num(hi, v));
            diff |= bits_of(y[j]) ^ bits_of(v);
        }
    }
    return diff != 0;
}

// Positions from i in whole groups of the lane width W; returns the first
// position not done. Sets *changed when any output's bits differ from its input.
template <class L, int32_t W>
inline int32_t box_run_1(int32_t i, int32_t n, const float* x, const float* g, float* y, float ab, float ac,
                         bool* changed) {
    using V = typename L::V;
    using I = typename L::I;
    const V abv = L::set1(ab);
    const V acv = L::set1(ac);
    I diff = {};
    for (; n - i >= W; i += W) {
        const V gv = L::load(g + i);
        const V hi = abv * gv;
        const V lo = -(acv * gv);
        const V v = L::load(x + i);
        const V out = L::vmax(lo, L::vmin(hi, v));
        diff |= (I)out ^ (I)v;
        L::store(y + i, out);
    }
    for (int32_t j = 0; j < W; ++j) {
        if (diff[j] != 0) *changed = true;
    }
    return i;
}

// Whole groups of four positions (eight at a time where the build has eight
// lanes, the same operations lane by lane). Returns whether any sample changed.
template <class L>
inline bool box_vec_1(int32_t n, const float* x, const float* g, float* y, float a, float b, float c) {
    if (n < 4) return false;
    int32_t i = 0;
    bool changed = false;
#if defined(KV_SIMD8)
    i = box_run_1<Lanes8, 8>(i, n, x, g, y, a * b, a * c, &changed);
#endif
    box_run_1<L, 4>(i, n, x, g, y, a * b, a * c, &changed);
    return changed;
}

template <class L>
inline void box_vec_2(int32_t n, float* x, const float* g, float a, float b, float c) {
    using V = typename L::V;
    if (n < 4) return;
    const int32_t m = n & ~3;
    const V ab = L::set1(a * b);
    const V ac = L::set1(a * c);
    for (int32_t i = 0; i < m; i += 4) {
        const V gv = L::load(g + i);
        V g01, g23;  // (g0 g0 g1 g1), (g2 g2 g3 g3)
        L::interleave(gv, gv, g01, g23);
        float* p = x + 2 * i;
        L::store(p, L::vmax(-(ac * g01), L::vmin(ab * g01, L::load(p))));
        L::store(p + 4, L::vmax(-(ac * g23), L::vmin(ab * g23, L::load(p + 4))));
    }
}

template <class L>
inline void box_vec_4(int32_t n, float* x, const float* g, float a, float b, float c) {
    using V = typename L::V;
    if (n < 4) return;
    const int32_t m = n & ~3;
    const float ab = a * b;
    const float ac = a * c;
    for (int32_t i = 0; i < m; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const V hi = L::set1(ab * g[i + k]);
            const V lo = L::set1(-(ac * g[i + k]));
            float* p = x + 4 * (i + k);
            L::store(p, L::vmax(lo, L::vmin(hi, L::load(p))));
        }
    }
}

// ---------------------------------------------------------- reflecting clamps

inline float reflect_generic(float x, float A, float B) {
    const float y = min_num(x, max_num(A - x, B));
    return max_num(y, -max_num(B, y + A));
}

template <int S>
inline void reflect_generic_n(int32_t n, float* x, const float* g, float a, float b) {
    if (n <= 0) return;
    const float a2 = 2.0f * a;
    for (int32_t i = 0; i < n; ++i) {
        const float A = a2 * g[i];
        const float B = b * g[i];
        for (int k = 0; k < S; ++k) x[S * i + k] = reflect_generic(x[S * i + k], A, B);
    }
}

template <class L>
inline typename L::V reflect_vec(typename L::V x, typename L::V A, typename L::V B) {
    const typename L::V y = L::vmin(x, L::vmax(A - x, B));
    return L::vmax(y, -L::vmax(B, y + A));
}

template <class L, int S>
inline void reflect_vec_n(int32_t n, float* x, const float* g, float a, float b) {
    using V = typename L::V;
    if (n < 4) return;
    const int32_t m = n & ~3;
    const float a2 = 2.0f * a;
    if (S == 1) {
        const V va2 = L::set1(a2);
        const V vb = L::set1(b);
        for (int32_t i = 0; i < m; i += 4) {
            const V gv = L::load(g + i);
            L::store(x + i, reflect_vec<L>(L::load(x + i), va2 * gv, vb * gv));
        }
    } else if (S == 2) {
        const V va2 = L::set1(a2);
        const V vb = L::set1(b);
        for (int32_t i = 0; i < m; i += 4) {
            V g01, g23;
            L::interleave(L::load(g + i), L::load(g + i), g01, g23);
            float* p = x + 2 * i;
            L::store(p, reflect_vec<L>(L::load(p), va2 * g01, vb * g01));
            L::store(p + 4, reflect_vec<L>(L::load(p + 4), va2 * g23, vb * g23));
        }
    } else {
        for (int32_t i = 0; i < m; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const V A = L::set1(a2 * g[i + k]);
                const V B = L::set1(b * g[i + k]);
                float* p = x + 4 * (i + k);
                L::store(p, reflect_vec<L>(L::load(p), A, B));
            }
        }
    }
}

// ------------------------------------------------------ residual clamp kernels

// One sample of the generic residual kernels.
template <bool Factor>
inline void residual_generic(float& xi, float& ri, float hi, float lo, float phi) {
    const float x = xi;
    const float c = min_num(max_num(x, -lo), hi);
    const float m = x - c;
    if (m != m) {
        // A NaN sample: the bound stands, with no push-back and no residual
        // (a NaN excess would otherwise push the bound out to twice itself).
        xi = c;
        ri = 0.0f;
        return;
    }
    if (!Factor) {
        xi = c;
        ri = std::fabs(m);
        return;
    }
    const float q = min_num(std::fabs(m) / (ri + 1.0f), phi);
    const float k = max_num(1.0f / (1.0f - q) - 1.0f, 0.0f);
    const float ac = std::fabs(c);
    const float d = max_num(-ac, min_num(ac, k * m));
    xi = c - d;
    ri = std::fabs(m + d);
}

// Four samples of the four-lane residual kernels.
template <class L, bool Factor>
inline void residual_vec(float* xp, float* rp, typename L::V hi, typename L::V lo, typename L::V phi) {
    using V = typename L::V;
    const V x = L::load(xp);
    const V c = L::vmax(L::vmin(x, hi), -lo);
    const V m = x - c;
    if (!Factor) {
        L::store(xp, c);
        L::store(rp, L::vabs(m));
        return;
    }
    const V one = L::set1(1.0f);
    const V q = L::vmin(L::vabs(m) * L::vrecip_estimate(L::load(rp) + one), phi);
    // The estimate of 1/1 lies just below 1; the floor keeps k from pushing a
    // sample outwards past its threshold.
    const V k = L::vmax(L::vrecip_estimate(one - q) - one, L::set1(0.0f));
    const V ac = L::vabs(c);
    const V d = L::vmin(L::vmax(k * m, -ac), ac);
    L::store(xp, c - d);
    L::store(rp, L::vabs(m + d));
}

// Block rate, generic: every sample of [start, end).
template <bool Factor>
inline void residual_block_generic(float* x, const float* env, int32_t start, int32_t end, float* res,
                                   float level, float u, float l, float phi) {
    const float lu = level * u;
    const float ll = level * l;
    for (int32_t i = start < 0 ? 0 : start; i < end; ++i) {
        residual_generic<Factor>(x[i], res[i], lu * env[i], ll * env[i], phi);
    }
}

// Block rate, four lanes: groups start/4 .. end/4 - 1.
template <class L, bool Factor>
inline void residual_block_vec(float* x, const float* env, int32_t start, int32_t end, float* res, float level,
                               float u, float l, float phi) {
    using V = typename L::V;
    const V lu = L::set1(level * u);
    const V ll = L::set1(level * l);
    const V vphi = L::set1(phi);
    const int32_t g0 = start < 0 ? 0 : start / 4;
    const int32_t g1 = end / 4;
    for (int32_t j = g0; j < g1; ++j) {
        const V e = L::load(env + 4 * j);
        residual_vec<L, Factor>(x + 4 * j, res + 4 * j, lu * e, ll * e, vphi);
    }
}

// Quarter-rate envelope, generic: (end - start)/4 groups of four from start.
template <bool Factor>
inline void residual_quarter_generic(float* x, const float* env, float* res, int32_t start, int32_t end,
                                     float level, float u, float l, float phi) {
    if (start < 0 || end <= start) return;
    const float lu = level * u;
    const float ll = level * l;
    const int32_t stop = start + ((end - start) / 4) * 4;
    for (int32_t i = start; i < stop; ++i) {
        const float e = env[i / 4];
        residual_generic<Factor>(x[i], res[i], lu * e, ll * e, phi);
    }
}

// Quarter-rate envelope, four lanes: groups start/4 .. end/4 - 1, one
// envelope value per group.
template <class L, bool Factor>
inline void residual_quarter_vec(float* x, const float* env, float* res, int32_t start, int32_t end, float level,
                                 float u, float l, float phi) {
    using V = typename L::V;
    const float lu = level * u;
    const float ll = level * l;
    const V vphi = L::set1(phi);
    const int32_t g0 = start < 0 ? 0 : start / 4;
    const int32_t g1 = end / 4;
    for (int32_t j = g0; j < g1; ++j) {
        residual_vec<L, Factor>(x + 4 * j, res + 4 * j, L::set1(lu * env[j]), L::set1(ll * env[j]), vphi);
    }
}

}  // namespace

// ------------------------------------------------------------------ box clamps

void ClampToScaled(int32_t n, const float* x, const float* g, float* y, float a, float b, float c) {
    box_generic<1>(n, x, g, y, a, b, c);
}
void ClampToScaledVec(int32_t n, const float* x, const float* g, float* y, float a, float b, float c) {
    box_vec_1<VecOps>(n, x, g, y, a, b, c);
}
void ClampToEnvelope(int32_t n, float* x, const float* g, float a, float b, float c) {
    box_generic<1>(n, x, g, x, a, b, c);
}
void ClampToEnvelopeVec(int32_t n, float* x, const float* g, float a, float b, float c) {
    box_vec_1<VecOps>(n, x, g, x, a, b, c);
}
bool ClampToEnvelopeTell(int32_t n, float* x, const float* g, float a, float b, float c) {
    return box_generic<1>(n, x, g, x, a, b, c);
}
bool ClampToEnvelopeVecTell(int32_t n, float* x, const float* g, float a, float b, float c) {
    return box_vec_1<VecOps>(n, x, g, x, a, b, c);
}
void ClampTrack(int32_t n, float* x, const float* g, float a, float b, float c) {
    box_generic<2>(n, x, g, x, a, b, c);
}
void ClampEnvelopePairs(int32_t n, float* x, const float* g, float a, float b, float c) {
    box_vec_2<VecOps>(n, x, g, a, b, c);
}
void ClampMinMax(int32_t n, float* x, const float* g, float a, float b, float c) {
    box_generic<4>(n, x, g, x, a, b, c);
}
void ClampMinMaxVec(int32_t n, float* x, const float* g, float a, float b, float c) {
    box_vec_4<VecOps>(n, x, g, a, b, c);
}

void ClampTrackHalf(float* x, const float* g, int32_t start, int32_t end, float a) {
    for (int32_t i = start; i < end; ++i) {
        const float t = a * g[i];
        for (int k = 0; k < 4; ++k) x[4 * i + k] = max_num(-t, min_num(t, x[4 * i + k]));
    }
}
void ClampTrackHalfVec(float* x, const float* g, int32_t start, int32_t end, float a) {
    using L = VecOps;
    for (int32_t i = start; i < end; ++i) {
        const L::V t = L::set1(a * g[i]);
        float* p = x + 4 * i;
        L::store(p, L::vmax(-t, L::vmin(t, L::load(p))));
    }
}

// ------------------------------------------------------------ reflecting clamps

void ClampReflect(int32_t n, float* x, const float* g, float a, float b) { reflect_generic_n<1>(n, x, g, a, b); }
void ClampReflectVec(int32_t n, float* x, const float* g, float a, float b) {
    reflect_vec_n<VecOps, 1>(n, x, g, a, b);
}
void ClampReflectFast(int32_t n, float* x, const float* g, float a, float b) {
    reflect_generic_n<2>(n, x, g, a, b);
}
void ClampReflectFma(int32_t n, float* x, const float* g, float a, float b) {
    reflect_vec_n<VecOps, 2>(n, x, g, a, b);
}
void ClampResidualA(int32_t n, float* x, const float* g, float a, float b) {
    reflect_generic_n<4>(n, x, g, a, b);
}
void ClampResidualB(int32_t n, float* x, const float* g, float a, float b) {
    reflect_vec_n<VecOps, 4>(n, x, g, a, b);
}

// ------------------------------------------------------------- residual clamps

void ClampResidualE(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l, float phi) {
    residual_block_vec<VecOps, true>(x, env, start, end, res, level, u, l, phi);
}
void ClampResidualI(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l, float phi) {
    residual_block_generic<true>(x, env, start, end, res, level, u, l, phi);
}
void ClampResidualF(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l) {
    residual_block_vec<VecOps, false>(x, env, start, end, res, level, u, l, 0.0f);
}
void ClampResidualJ(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l) {
    residual_block_generic<false>(x, env, start, end, res, level, u, l, 0.0f);
}
void ClampResidualC(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l, float phi) {
    residual_quarter_vec<VecOps, true>(x, env, res, start, end, level, u, l, phi);
}
void ClampResidualG(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l, float phi) {
    residual_quarter_generic<true>(x, env, res, start, end, level, u, l, phi);
}
void ClampResidualD(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l) {
    residual_quarter_vec<VecOps, false>(x, env, res, start, end, level, u, l, 0.0f);
}
void ClampResidualH(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l) {
    residual_quarter_generic<false>(x, env, res, start, end, level, u, l, 0.0f);
}

// ---------------------------------------------------------- bass split clamp

// The split of a block with a transient (programme starting inside the block,
// a sudden tone) rings: near the transient one part overshoots while the other
// cancels it, so a part can pass its ceiling where the sample itself does not;
// hence the floor at the clamped part's ceiling and the test of the sample
// itself. Programme under both ceilings passes unchanged; a sample over them
// gets at least the reduction down to that ceiling.
float SplitClampSample(float x, float low, float e) {
    const float high = x - low;
    const float c30 = 30000.0f * e, c24 = 24000.0f * e;
    const float high_clamped = std::max(std::min(high, c30), -c30);
    const float low_clamped = std::max(std::min(low, c24), -c24);
    if (high_clamped == high && low_clamped == low) return x;
    const float floor = low_clamped != low ? c24 : c30;
    const float y = high_clamped + low_clamped;
    if (!(std::fabs(x) > floor)) return x;
    return x > 0.0f ? std::min(x, std::max(y, floor)) : std::max(x, std::min(y, -floor));
}

namespace {

// One sample of the split clamp in place; true when its bits changed.
inline bool split_clamp_at(float* x, const float* low, const float* env, int32_t i) {
    const float y = SplitClampSample(x[i], low[i], env[i]);
    const bool changed = std::bit_cast<uint32_t>(y) != std::bit_cast<uint32_t>(x[i]);
    x[i] = y;
    return changed;
}

}  // namespace

bool SplitClamp(int32_t n, float* x, const float* low, const float* env) {
    bool changed = false;
    for (int32_t i = 0; i < n; ++i) changed |= split_clamp_at(x, low, env, i);
    return changed;
}

bool SplitClampLeavesBlock(int32_t n, const float* x, const float* env) {
    // SplitClampSample returns x unless |x| > its floor, and the floor is
    // 24,000 e or 30,000 e, never below 24,000 e while e >= 0.
    return WithinEnvelope(n, x, env, 24000.0f);
}

bool WithinEnvelope(int32_t n, const float* x, const float* env, float level) {
    // A lane is within when |x| <= level e (false for NaN, as in the
    // sample-by-sample test).
    bool within = true;
    int32_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    using S = SimdWideNative;
    using V = S::V;
    using I = S::I;
    constexpr int32_t W = static_cast<int32_t>(sizeof(V) / sizeof(float));
    const V limit = S::set1(level), sign = S::set1(-0.0f);
    I all_within = S::set1(0.0f) == S::set1(0.0f);
    for (; n - i >= W; i += W) {
        const V a = V(~I(sign) & I(S::loadu(x + i)));
        all_within &= a <= limit * S::loadu(env + i);
    }
    for (int32_t j = 0; j < W; ++j) within &= all_within[j] != 0;
#endif
    for (; i < n; ++i) within &= std::fabs(x[i]) <= level * env[i];
    return within;
}

#if defined(__GNUC__) || defined(__clang__)
namespace {

// SplitClampVec's groups of lanes from i while whole groups remain (S: four
// or eight lanes); returns the first sample not done and sets *changed when
// a sample's bits changed.
template <class S>
int32_t split_clamp_run(int32_t i, int32_t n, float* x, const float* low, const float* env, bool* changed) {
    using V = typename S::V;
    using I = typename S::I;
    constexpr int32_t W = static_cast<int32_t>(sizeof(V) / sizeof(float));
    // std::min / std::max lane by lane: (b < a) ? b : a and (a < b) ? b : a.
    auto smin = [](V a, V b) { return (b < a) ? b : a; };
    auto smax = [](V a, V b) { return (a < b) ? b : a; };
    const V k30 = S::set1(30000.0f), k24 = S::set1(24000.0f), zero = S::set1(0.0f);
    const V sign = S::set1(-0.0f);
    I moved = I(zero) != I(zero);
    for (; n - i >= W; i += W) {
        const V xv = S::loadu(x + i), lv = S::loadu(low + i), ev = S::loadu(env + i);
        const V high = xv - lv;
        const V c30 = k30 * ev, c24 = k24 * ev;
        const V hc = smax(smin(high, c30), -c30);
        const V lc = smax(smin(lv, c24), -c24);
        const I unchanged = (hc == high) & (lc == lv);
        const V floor = (lc != lv) ? c24 : c30;
        const V y = hc + lc;
        const V mag = V(~I(sign) & I(xv));
        const I above = mag > floor;
        const V clamped = (xv > zero) ? smin(xv, smax(y, floor)) : smax(xv, smin(y, -floor));
        const V out = (unchanged | ~above) ? xv : clamped;
        moved |= I(out) != I(xv);
        S::storeu(x + i, out);
    }
    for (int32_t j = 0; j < W; j++) *changed |= moved[j] != 0;
    return i;
}

}  // namespace
#endif

bool SplitClampVec(int32_t n, float* x, const float* low, const float* env) {
    int32_t i = 0;
    bool changed = false;
#if defined(KV_SIMD8)
    i = split_clamp_run<Simd8Native>(i, n, x, low, env, &changed);
#endif
#if defined(__GNUC__) || defined(__clang__)
    i = split_clamp_run<Simd4Native>(i, n, x, low, env, &changed);
#endif
    for (; i < n; ++i) changed |= split_clamp_at(x, low, env, i);
    return changed;
}

}  // namespace clip_kernels
