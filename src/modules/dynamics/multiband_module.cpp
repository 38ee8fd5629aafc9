#include "modules/dynamics/multiband_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_engine.h"
#include "dsp/filters/windows.h"
#include "modules/dynamics/linear_band_split.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

// True when any of the N flag bytes is raised, read in whole loads of 8, 4, 2
// and 1 bytes: a copy of the bytes into zeroed words is read back before its
// stores have left, which stalls every sample of the loops that ask.
template <size_t N>
inline bool any_flag_raised(const uint8_t* flags) {
    uint64_t any = 0;
    size_t at = 0;
    for (; at + 8 <= N; at += 8) {
        uint64_t word;
        std::memcpy(&word, flags + at, sizeof word);
        any |= word;
    }
    if (at + 4 <= N) {
        uint32_t word;
        std::memcpy(&word, flags + at, sizeof word);
        any |= word;
        at += 4;
    }
    if (at + 2 <= N) {
        uint16_t word;
        std::memcpy(&word, flags + at, sizeof word);
        any |= word;
        at += 2;
    }
    if (at < N) any |= flags[at];
    return any != 0;
}

// Layout of the per-block work memory (floats). The band buffers (raw band
// signals, overlap-added ones, limited outputs, the limiter's input and the
// raw tail kept for the next block) hold one row of N floats per channel and
// band: channel c, band k at row 10 c + k. A row is one cache
// line longer than the largest block: the band loop reads and writes the
// same sample of 20 or 30 rows at once, and rows a whole number of 4 KB
// apart would all fall into the same few sets of the first-level cache and
// push each other out.
constexpr int32_t kBandRow = kMultibandMaxBlock + 16;
constexpr int32_t kBandBufferFloats = 2 * kLimiterBands * kBandRow;
constexpr int32_t kSpecFloats = kMultibandMaxBlock + 8;          // one channel spectrum, N + 2 and room
constexpr int32_t kRawOffset = 0;
constexpr int32_t kOlaOffset = kRawOffset + kBandBufferFloats;
constexpr int32_t kOutOffset = kOlaOffset + kBandBufferFloats;
constexpr int32_t kDetOffset = kOutOffset + kBandBufferFloats;
constexpr int32_t kHistOffset = kDetOffset + kBandBufferFloats;
constexpr int32_t kAccOffset = kHistOffset + kBandBufferFloats;
constexpr int32_t kSpecOffset = kAccOffset + 2 * kMultibandMaxBlock;   // input spectra L, R
constexpr int32_t kBandSpecOffset = kSpecOffset + 2 * kSpecFloats;     // band spectra L, R
constexpr int32_t kSumSpecOffset = kBandSpecOffset + 2 * kSpecFloats;  // summed spectra L, R
constexpr int32_t kFftWorkOffset = kSumSpecOffset + 2 * kSpecFloats;   // one transform work area per channel
constexpr int32_t kTailWorkOffset = kFftWorkOffset + 2 * kMultibandMaxBlock;  // per channel: quotients, then block maxima
// s, 1 / s, the W4 they were made from, then each channel / s.
constexpr int32_t kRewindowOffset = kTailWorkOffset + 2 * 2 * kBandRow;
constexpr int32_t kZeroOffset = kRewindowOffset + 5 * kMultibandMaxBlock;  // a band row of zeros, never written
// Per channel: where the joining band's block splits put their overlap-added
// signal, which nobody reads (see SplitChannel).
constexpr int32_t kJoinScratchOffset = kZeroOffset + kBandRow;
constexpr int32_t kWorkFloats = kJoinScratchOffset + 2 * kBandRow;
// Weight rows: the split rows, then the flat-response post filter rows.
constexpr int32_t kWeightFloats = 2 * kLimiterBands * kMultibandWeightRow;
// The heard forms of the streamed bands (rows 0 .. kLimiterBands - 1), the
// rest of each set, the joining band's lower side in either form (what the
// stream takes of the bands below it) and its block split rows in either form
// (its own rows with their lower side flat), then the window the split
// expects. See BuildLayout.
constexpr int32_t kStreamRestRow = kLimiterBands;          // heard rest; + 1: read rest
constexpr int32_t kJoinLowRow = kLimiterBands + 2;         // heard; + 1: read
constexpr int32_t kJoinSplitRow = kLimiterBands + 4;       // heard; + 1: read
constexpr int32_t kStreamWindowRow = kLimiterBands + 6;
constexpr int32_t kStreamShapeFloats = kStreamWindowRow * kMultibandWeightRow + kMultibandMaxBlock;
// A crossover narrower than this many bins lies within a few widths of the
// window's main lobe: split block by block, a held tone's share of the two
// bands then moves with where its period falls in the block, and under two
// band gains the overlap-added sum beats with the block rate.
constexpr int32_t kStreamCrossoverBins = 8;

// Neighbour-sum weights of the band detector, bands 1 .. 10.
constexpr float kNeighbourWeight[kLimiterBands] = {
    40.0f / 183, 40.0f / 183, 40.0f / 183, 40.0f / 183, 40.0f / 183 * 12 / 11,
    40.0f / 183 * 13 / 11, 40.0f / 183 * 14 / 11, 40.0f / 183 * 16 / 11, 40.0f / 183 * 18 / 11,
    40.0f / 183 * 20 / 11};

inline float table_at(const float* table, int32_t i) { return band_weight_at(table, i); }

// Lane operations of the four-lane band loop beyond runtime/simd4.h: division,
// absolute value, compare-and-select and std::min / std::max with their exact
// operand order ((b < a) ? b : a and (a < b) ? b : a), so that every lane
// computes what the scalar loop computes for its band, bit for bit.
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

// The band loop's values of both channels as one row of 20 floats: channel c,
// band k at 10 c + k (the layout of the [2][10] arrays of MultibandRunState),
// five four-lane vectors.
constexpr int32_t kFlat = 2 * kLimiterBands;
constexpr int32_t kFlatVectors = kFlat / 4;
static_assert(kFlat % 4 == 0, "the band row splits into whole vectors");
inline void gain_law(float& g, float& h, float d, float target, float down, float up) {
    band_gain_law(g, h, d, target, down, up);
}
inline float sane(float v, float neutral) { return band_state_sane(v, neutral); }

// Steepness protection of one channel: the up and down sweeps over the used
// gains G = used * eq give every band a new per-sample increment of its
// factor Q (F: the bands' crossover factors).
inline void steep_increments(const float* used, const float* eq_pos, const float* F, float* up_hi, float* up_lo,
                             float* down_hi, float* down_lo, const float* steep, float* steep_step) {
    float G[kLimiterBands];
    for (int32_t k = 0; k < kLimiterBands; k++) G[k] = used[k] * eq_pos[k];
    for (int32_t k = 0; k < kLimiterBands; k++) {
        if (k == 0) {
            up_hi[k] = up_lo[k] = G[0];
        } else {
            up_hi[k] = std::min(G[k], F[k] * up_hi[k - 1]);
            up_lo[k] = std::max(G[k], up_lo[k - 1] / F[k]);
        }
        if (k == kLimiterBands - 1) {
            down_hi[k] = down_lo[k] = G[k];
        } else {  // band k + 1 still holds the previous update
            down_hi[k] = std::min(G[k], F[k] * down_hi[k + 1]);
            down_lo[k] = std::max(G[k], down_lo[k + 1] / F[k]);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        const float hi_env = std::min(up_hi[k], down_hi[k]);
        const float lo_env = std::max(up_lo[k], down_lo[k]);
        const float denom = (1.0f / hi_env + 1.0f / lo_env) * G[k];
        // A silent gain (0) has no ratio to protect: keep the factor at 1.
        const float target = denom > 1e-20f && std::isfinite(denom) ? 2.0f / denom : 1.0f;
        steep_step[k] = (target - steep[k]) / 16.0f;
    }
}

// Bands 1 and 2 locked together by `lock`: each takes a weighted harmonic
// mean of the two gains (positive gains only).
inline void lock_pair(float a, float b, float lock, float& l0, float& l1) {
    l0 = a;
    l1 = b;
    if (a > 0.0f && b > 0.0f) {
        l0 = 1.0f / ((1.0f - lock / 2) / a + (lock / 2) / b);
        l1 = 1.0f / ((lock / 2) / a + (1.0f - lock / 2) / b);
    }
}

// lock_pair with its four quotients in one vector division and the two
// reciprocals in another (the same operations on the same values).
template <class Lanes>
inline void lock_pair_lanes(float a, float b, float lock, float& l0, float& l1) {
    l0 = a;
    l1 = b;
    if (a > 0.0f && b > 0.0f) {
        using V = typename Lanes::V;
        const float keep = 1.0f - lock / 2, give = lock / 2;
        const V q = Lanes::div(Lanes::set(keep, give, give, keep), Lanes::set(a, b, a, b));
        const V r = Lanes::div(Lanes::set1(1.0f), q + Lanes::swap_pairs(q));
        l0 = Lanes::lane(r, 0);
        l1 = Lanes::lane(r, 2);
    }
}

// The per-lane constants and band masks of a band row of N lanes in vectors
// of Lanes::kWidth lanes:
// with both channels in the row (N = kFlat) lane idx is band idx % 10; with
// one channel lane idx is band idx, and the lanes past band 10 are unused and
// hold neutral values.
template <class Lanes, int32_t N>
struct BandLanes {
    static constexpr int32_t kWidth = Lanes::kWidth;
    static constexpr int32_t kVectors = N / kWidth;
    static_assert(N % kWidth == 0, "the band row splits into whole vectors");
    using M = typename Lanes::M;
    alignas(16) float ceiling[N], down[N], keep[N], up[N], up4[N], weight[N], clip[N];
    uint8_t clip_band[N];
    M band[kVectors], first[kVectors], last[kVectors], voice[kVectors], clips[kVectors], m1[kVectors], m2[kVectors],
        p1[kVectors], p2[kVectors];

    BandLanes(const MultibandLimiterSettings& st, const float* applied_ceiling, float voice_factor,
              int32_t voice_first, int32_t voice_last, bool clipping) {
        uint8_t in_band[N], first_band[N], last_band[N], voice_band[N], has_m1[N], has_m2[N], has_p1[N], has_p2[N];
        for (int32_t idx = 0; idx < N; idx++) {
            const int32_t k = N == kFlat ? idx % kLimiterBands : idx;
            const bool band = k < kLimiterBands;
            ceiling[idx] = band ? applied_ceiling[k] : 1.0f;
            down[idx] = band ? st.downspeed[k + 1] : 0.0f;
            keep[idx] = band ? 1.0f - st.downspeed[k + 1] : 1.0f;
            up[idx] = band ? st.upspeed[k + 1] : 0.0f;
            up4[idx] = band ? 4.0f * st.upspeed[k + 1] : 0.0f;
            weight[idx] = band ? kNeighbourWeight[k] : 0.0f;
            clip[idx] = band ? st.clip[k + 1] * applied_ceiling[k] : 0.0f;
            in_band[idx] = band;
            first_band[idx] = k == 0;
            last_band[idx] = k == kLimiterBands - 1;
            voice_band[idx] = band && voice_factor > 1.05f && k >= voice_first && k <= voice_last;
            clip_band[idx] = band && clipping && st.clip[k + 1] < 20.0f;
            has_m1[idx] = band && k >= 1;
            has_m2[idx] = band && k >= 2;
            has_p1[idx] = k + 1 < kLimiterBands;
            has_p2[idx] = k + 2 < kLimiterBands;
        }
        for (int32_t j = 0; j < kVectors; j++) {
            const int32_t o = kWidth * j;
            band[j] = Lanes::lanes(in_band + o);
            first[j] = Lanes::lanes(first_band + o);
            last[j] = Lanes::lanes(last_band + o);
            voice[j] = Lanes::lanes(voice_band + o);
            clips[j] = Lanes::lanes(clip_band + o);
            m1[j] = Lanes::lanes(has_m1 + o);
            m2[j] = Lanes::lanes(has_m2 + o);
            p1[j] = Lanes::lanes(has_p1 + o);
            p2[j] = Lanes::lanes(has_p2 + o);
        }
    }

    // The layout masks of vector j. With one channel they are made from
    // constants, so that in a loop unrolled over the vectors a select whose
    // lanes all agree folds away and the others take a fixed blend.
    template <class LaneOn>
    M layout(int32_t j, const M* stored, LaneOn on) const {
        if constexpr (N == kFlat) return stored[j];
        else if constexpr (kWidth == 4) return Lanes::mask(on(4 * j), on(4 * j + 1), on(4 * j + 2), on(4 * j + 3));
        else return Lanes::mask_of(on, kWidth * j);
    }
    M Band(int32_t j) const { return layout(j, band, [](int32_t k) { return k < kLimiterBands; }); }
    M First(int32_t j) const { return layout(j, first, [](int32_t k) { return k == 0; }); }
    M Last(int32_t j) const { return layout(j, last, [](int32_t k) { return k == kLimiterBands - 1; }); }
    M M1(int32_t j) const { return layout(j, m1, [](int32_t k) { return k >= 1 && k < kLimiterBands; }); }
    M M2(int32_t j) const { return layout(j, m2, [](int32_t k) { return k >= 2 && k < kLimiterBands; }); }
    M P1(int32_t j) const { return layout(j, p1, [](int32_t k) { return k + 1 < kLimiterBands; }); }
    M P2(int32_t j) const { return layout(j, p2, [](int32_t k) { return k + 2 < kLimiterBands; }); }
};

// steep_increments of one channel on a one-channel BandLanes row (vectors of
// used gains U and factors S): the down sweep reads only the previous update
// of the band above, so it runs in lanes, as does the new increment; the up
// sweep goes band by band. The rows up_* hold kWidth kVectors floats, down_*
// four more (read past the last band, whose lanes take G instead); the unused
// lanes of the increments stay 0.
template <class Lanes, class Row>
[[gnu::always_inline]] inline void steep_increments_lanes(const Row& L, const typename Lanes::V* U, const float* eq_pos,
                                                          const float* F, float* up_hi, float* up_lo, float* down_hi,
                                                          float* down_lo, const typename Lanes::V* S,
                                                          typename Lanes::V* step) {
    using V = typename Lanes::V;
    constexpr int32_t kVectors = Row::kVectors, kWidth = Row::kWidth;
    alignas(16) float G[kWidth * kVectors];
    V g[kVectors], dh[kVectors], dl[kVectors];
    for (int32_t v = 0; v < kVectors; v++) {
        const int32_t o = kWidth * v;
        g[v] = U[v] * Lanes::loadu(eq_pos + o);
        Lanes::storeu(G + o, g[v]);
        const V f = Lanes::loadu(F + o);
        dh[v] = Lanes::select(L.Last(v), g[v], Lanes::min_std(g[v], f * Lanes::loadu(down_hi + o + 1)));
        dl[v] = Lanes::select(L.Last(v), g[v], Lanes::max_std(g[v], Lanes::div(Lanes::loadu(down_lo + o + 1), f)));
    }
    for (int32_t v = 0; v < kVectors; v++) {
        Lanes::storeu(down_hi + kWidth * v, dh[v]);
        Lanes::storeu(down_lo + kWidth * v, dl[v]);
    }
    up_hi[0] = up_lo[0] = G[0];
    for (int32_t k = 1; k < kLimiterBands; k++) {
        up_hi[k] = std::min(G[k], F[k] * up_hi[k - 1]);
        up_lo[k] = std::max(G[k], up_lo[k - 1] / F[k]);
    }
    const V one = Lanes::set1(1.0f);
    for (int32_t v = 0; v < kVectors; v++) {
        const int32_t o = kWidth * v;
        const V hi_env = Lanes::min_std(Lanes::loadu(up_hi + o), dh[v]);
        const V lo_env = Lanes::max_std(Lanes::loadu(up_lo + o), dl[v]);
        const V denom = (Lanes::div(one, hi_env) + Lanes::div(one, lo_env)) * g[v];
        // denom > 1e-20 and finite (a NaN fails the first test).
        const auto ok = Lanes::both(Lanes::gt(denom, Lanes::set1(1e-20f)),
                                    Lanes::gt(Lanes::set1(std::numeric_limits<float>::infinity()), denom));
        const V target = Lanes::select(ok, Lanes::div(Lanes::set1(2.0f), denom), one);
        // x / 16 as x * 0.0625 (a power of two: the same correctly rounded
        // value for every x).
        step[v] = Lanes::select(L.Band(v), (target - S[v]) * Lanes::set1(0.0625f), Lanes::set1(0.0f));
    }
}

// One sample of the band limiter on the lanes of vector j of a BandLanes row:
// the level of the band and its neighbours (`below`, `above`; the edge bands
// use 0.7625 of their own), then the gain law on gain g and ramp h. Every lane
// does the scalar loop's operations in the same order.
template <class Lanes, class Row>
[[gnu::always_inline]] inline void limiter_gain(const Row& L, int32_t j, typename Lanes::V xk,
                                                typename Lanes::V below, typename Lanes::V above,
                                                typename Lanes::V u_v, float share, typename Lanes::V& g,
                                                typename Lanes::V& h) {
    using V = typename Lanes::V;
    const int32_t o = Lanes::kWidth * j;
    const V one = Lanes::set1(1.0f), zero = Lanes::set1(0.0f), edge = Lanes::set1(0.7625f);
    const V xl = Lanes::select(L.First(j), edge * xk, below);
    const V xu = Lanes::select(L.Last(j), edge * xk, above);
    const V level = Lanes::max_std(Lanes::abs(xk), Lanes::abs((xl + xk + xu) * Lanes::loadu(L.weight + o)));
    const V target = Lanes::loadu(L.ceiling + o) * u_v;
    const V d = (level + Lanes::set1(share) * target) * g;
    const auto falling = Lanes::gt(d, target);
    // The falling gain (and its division) only where a band falls.
    if (Lanes::bits(falling) != 0) {
        const V fall = Lanes::loadu(L.keep + o) * g + Lanes::div(Lanes::loadu(L.down + o) * g * target, d);
        g = Lanes::select(falling, fall, g);
        h = Lanes::select(falling, zero, h);
    }
    const V up = Lanes::loadu(L.up + o);
    h = Lanes::min_std(h + Lanes::loadu(L.up4 + o), one);
    g = (one - up * h) * g + up * h;
}

// The used gain of a vector of bands from the linked gains: the mean of the
// band and its neighbours, at most the band's own (band 1: 2 g + upper =
// (g + g) + upper; band 10: lower + 2 g).
template <class Lanes, class Row>
[[gnu::always_inline]] inline typename Lanes::V linked_used(const Row& L, int32_t j, typename Lanes::V mid,
                                                            typename Lanes::V left, typename Lanes::V right) {
    using V = typename Lanes::V;
    V sum = (Lanes::select(L.First(j), mid, left) + mid) + right;
    sum = Lanes::select(L.Last(j), left + (mid + mid), sum);
    return Lanes::min_std(Lanes::div(sum, Lanes::set1(3.0f)), mid);
}

// Voice protection of a vector of bands: the used gain may rise toward the
// band's start-of-sample gain gk, held up by its neighbours' gains (two below
// and two above; a neighbour outside bands 1 .. 10 counts as the band itself).
template <class Lanes, class Row>
[[gnu::always_inline]] inline typename Lanes::V voice_protected(const Row& L, int32_t j, typename Lanes::V used,
                                                                float voice, typename Lanes::V gk,
                                                                typename Lanes::V m2, typename Lanes::V m1,
                                                                typename Lanes::V p1, typename Lanes::V p2) {
    using V = typename Lanes::V;
    const V am2 = Lanes::select(L.M2(j), m2, gk);
    const V am1 = Lanes::select(L.M1(j), m1, gk);
    const V ap1 = Lanes::select(L.P1(j), p1, gk);
    const V ap2 = Lanes::select(L.P2(j), p2, gk);
    const V ref = Lanes::max_std(gk, Lanes::min_std(Lanes::min_std(am2, ap2), Lanes::max_std(am1, ap1)));
    return Lanes::select(L.voice[j], Lanes::max_std(Lanes::min_std(Lanes::set1(voice) * used, ref), used), used);
}

// Fills the sample rows of the four samples from i0 of a four-lane band
// loop: four_rows(i0, in_overlap) moves in a whole group with transposes;
// one_row(i, slot) does one sample, for a group that straddles the end of the
// overlap and for the last samples of a block not a multiple of four.
template <class FourRows, class OneRow>
[[gnu::always_inline]] inline void gather_group(int32_t i0, int32_t n, int32_t overlap, FourRows&& four_rows,
                                                OneRow&& one_row) {
    if (i0 + 4 > n) {
        for (int32_t j = i0; j < n; j++) one_row(j, j - i0);
        return;
    }
    const bool overlap_part = i0 < overlap;
    if (overlap_part && i0 + 4 > overlap) {
        for (int32_t slot = 0; slot < 4; slot++) one_row(i0 + slot, slot);
        return;
    }
    four_rows(i0, overlap_part);
}

// The band loop of one channel works on rows of 12 lanes: the ten bands and
// two unused lanes that hold neutral values.
constexpr int32_t kChannelRow = 12;

// The channel's running state in rows, taken from a run state record and put
// back into one (the live one or the one saved at the start of the next
// block's overlap), with the eq and crossover factors padded to the row.
struct ChannelLoopRows {
    alignas(16) float gain[kChannelRow], ramp[kChannelRow], used[kChannelRow], steep[kChannelRow],
        steep_step[kChannelRow];
    // The sweep rows, with room for steep_increments_lanes.
    alignas(16) float env_up_hi[kChannelRow] = {}, env_up_lo[kChannelRow] = {}, env_down_hi[kChannelRow + 4] = {},
                      env_down_lo[kChannelRow + 4] = {};
    alignas(16) float eq[kChannelRow], F[kChannelRow];

    ChannelLoopRows() = default;
    ChannelLoopRows(const MultibandRunState& run, int32_t c, const float* eq_pos, const float* factors) {
        for (int32_t k = 0; k < kChannelRow; k++) {
            eq[k] = k < kLimiterBands ? eq_pos[k] : 1.0f;
            F[k] = k < kLimiterBands ? factors[k] : 1.0f;
        }
        for (int32_t k = 0; k < kChannelRow; k++) {
            const bool band = k < kLimiterBands;
            gain[k] = band ? run.gain[c][k] : 1.0f;
            ramp[k] = band ? run.ramp[c][k] : 1.0f;
            used[k] = band ? run.used[c][k] : 1.0f;
            steep[k] = band ? run.steep[c][k] : 1.0f;
            steep_step[k] = band ? run.steep_step[c][k] : 0.0f;
        }
        for (int32_t k = 0; k < kLimiterBands; k++) {
            env_up_hi[k] = run.env_up_hi[c][k];
            env_up_lo[k] = run.env_up_lo[c][k];
            env_down_hi[k] = run.env_down_hi[c][k];
            env_down_lo[k] = run.env_down_lo[c][k];
        }
    }

    // Channel 0 also carries the steepness counter, which both channels run alike.
    void Put(MultibandRunState& to, int32_t c, int32_t counter) const {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            to.gain[c][k] = gain[k];
            to.ramp[c][k] = ramp[k];
            to.used[c][k] = used[k];
            to.steep[c][k] = steep[k];
            to.steep_step[c][k] = steep_step[k];
            to.env_up_hi[c][k] = env_up_hi[k];
            to.env_up_lo[c][k] = env_up_lo[k];
            to.env_down_hi[c][k] = env_down_hi[k];
            to.env_down_lo[c][k] = env_down_lo[k];
        }
        if (c == 0) to.steep_counter = counter;
    }
};

// Rows of four samples of one channel: raw r, the limiter's input x at
// [1 + k], the outputs y; moved in and out of the channel's band buffers
// with 4 x 4 transposes (bands 9 and 10 with two rows of zeros from memory,
// which land in the unused lanes). The floats of x before and after its
// row's lanes stay zero.
struct ChannelSampleRows {
    using O = Simd4Native;
    alignas(16) float r[4][kChannelRow] = {}, x[4][kChannelRow + 4] = {}, y[4][kChannelRow];
    const float* raw;    // band 1's raw signal of the channel; band k kBandRow floats further on
    const float* input;  // band 1's limiter input
    float* out;          // band 1's output
    const float* zeros;  // a band row of zeros

    [[gnu::always_inline]] inline void RowsOf(const float* band1, int32_t i0, float* rows, int32_t stride) {
        _Pragma("GCC unroll 4")
        for (int32_t kb = 0; kb < kChannelRow; kb += 4) {
            typename O::V v[4];
            _Pragma("GCC unroll 4")
            for (int32_t b = 0; b < 4; b++)
                v[b] = O::loadu(kb + b < kLimiterBands ? band1 + (kb + b) * kBandRow + i0 : zeros + i0);
            O::transpose(v[0], v[1], v[2], v[3]);
            _Pragma("GCC unroll 4")
            for (int32_t slot = 0; slot < 4; slot++) O::storeu(rows + slot * stride + kb, v[slot]);
        }
    }
    // The four samples from i0 (of a block of `count` with `overlap` samples of overlap).
    [[gnu::always_inline]] inline void Gather(int32_t i0, int32_t count, int32_t overlap) {
        auto four_rows = [&](int32_t at, bool) __attribute__((always_inline)) {
            RowsOf(raw, at, &r[0][0], kChannelRow);
            RowsOf(input, at, &x[0][1], kChannelRow + 4);
        };
        auto one_row = [&](int32_t i, int32_t slot) {
            for (int32_t k = 0; k < kLimiterBands; k++) {
                r[slot][k] = raw[k * kBandRow + i];
                x[slot][1 + k] = input[k * kBandRow + i];
            }
        };
        gather_group(i0, count, overlap, four_rows, one_row);
    }
    // The outputs of `count` (1 .. 4) samples from i0.
    [[gnu::always_inline]] inline void Scatter(int32_t i0, int32_t count) {
        float* const to = out + i0;
        if (count < 4) {
            for (int32_t slot = 0; slot < count; slot++)
                for (int32_t k = 0; k < kLimiterBands; k++) to[k * kBandRow + slot] = y[slot][k];
            return;
        }
        _Pragma("GCC unroll 4")
        for (int32_t kb = 0; kb < kChannelRow; kb += 4) {
            typename O::V v[4];
            _Pragma("GCC unroll 4")
            for (int32_t slot = 0; slot < 4; slot++) v[slot] = O::loadu(y[slot] + kb);
            O::transpose(v[0], v[1], v[2], v[3]);
            _Pragma("GCC unroll 4")
            for (int32_t b = 0; b < 4; b++)
                if (kb + b < kLimiterBands) O::storeu(to + (kb + b) * kBandRow, v[b]);
        }
    }
};

// Band limiter of one channel's sample: level of the band and its neighbours,
// gain law, the gains held at most at the save point's in the tail; gs
// keeps the gains at the start of the sample. The sample's row xs holds the
// bands from xs[1] with a zero before them and zeros after the row's last
// lane (ChannelSampleRows), so the values one band below and one band above
// are the row read from one float earlier and one float later.
template <class Lanes, class Row, int32_t kVectors>
[[gnu::always_inline]] inline void channel_limiter_step(const Row& L, const float* xs, float u, float share, bool tail,
                                                        typename Lanes::V (&G)[kVectors],
                                                        typename Lanes::V (&H)[kVectors],
                                                        const typename Lanes::V (&cap)[kVectors],
                                                        typename Lanes::V (&gs)[kVectors]) {
    using V = typename Lanes::V;
    constexpr int32_t kW = Lanes::kWidth;
    const V u_v = Lanes::set1(u);
    _Pragma("GCC unroll 4")
    for (int32_t v = 0; v < kVectors; v++) {
        const V below = Lanes::loadu(xs + kW * v);
        const V xk = Lanes::loadu(xs + 1 + kW * v);
        const V above = Lanes::loadu(xs + 2 + kW * v);
        gs[v] = G[v];
        limiter_gain<Lanes>(L, v, xk, below, above, u_v, share, G[v], H[v]);
        if (tail) G[v] = Lanes::min_std(G[v], cap[v]);
    }
}

// Linked gains: the new gains (below and at the band), the gains at the start
// of the sample (above); bands 1 and 2 from the latter when locked.
template <class Lanes, int32_t kVectors>
[[gnu::always_inline]] inline void channel_linked_gains(const typename Lanes::V (&G)[kVectors],
                                                        const typename Lanes::V (&gs)[kVectors], float lock,
                                                        Simd4Native::V lock_kg, typename Lanes::V (&ln)[kVectors],
                                                        typename Lanes::V (&lo)[kVectors]) {
    _Pragma("GCC unroll 4")
    for (int32_t v = 0; v < kVectors; v++) {
        ln[v] = G[v];
        lo[v] = gs[v];
    }
    if (lock > 0.0f) {
        if constexpr (Lanes::kWidth == 12) {
            Lanes::lock_first_two(gs[0], lock_kg, ln[0], lo[0]);
        } else {
            float l0, l1;
            lock_pair_lanes<MbLanes<Simd4Native>>(Lanes::lane(gs[0], 0), Lanes::lane(gs[0], 1), lock, l0, l1);
            ln[0] = Lanes::set_first_two(ln[0], l0, l1);
            lo[0] = Lanes::set_first_two(lo[0], l0, l1);
        }
    }
}

// The used gains U from the linked gains (with voice protection), the
// outputs ys = rs x S x U; band k's output exceeds its clip level at bit k of
// the result (with `clipping`).
template <class Lanes, class Row, int32_t kVectors>
[[gnu::always_inline]] inline uint32_t channel_outputs(const Row& L, const typename Lanes::V (&ln)[kVectors],
                                                       const typename Lanes::V (&lo)[kVectors],
                                                       const typename Lanes::V (&gs)[kVectors], bool voice_on,
                                                       float voice, const typename Lanes::V (&S)[kVectors],
                                                       const float* rs, bool clipping, float w4,
                                                       typename Lanes::V (&U)[kVectors], float* ys) {
    using V = typename Lanes::V;
    using M = typename Lanes::M;
    constexpr int32_t kW = Lanes::kWidth;
    const V zero = Lanes::set1(0.0f);
    const V clip_scale = Lanes::set1(0.8f * w4 + 0.2f);
    uint32_t over_bits = 0;
    _Pragma("GCC unroll 4")
    for (int32_t v = 0; v < kVectors; v++) {
        const V mid = ln[v];
        const V left = Lanes::prev1(v > 0 ? ln[v - 1] : zero, ln[v]);
        const V right = Lanes::next1(lo[v], v + 1 < kVectors ? lo[v + 1] : zero);
        V used = linked_used<Lanes>(L, v, mid, left, right);
        if (voice_on) {
            const V gk = gs[v];
            const V before = v > 0 ? gs[v - 1] : zero, after = v + 1 < kVectors ? gs[v + 1] : zero;
            used = voice_protected<Lanes>(L, v, used, voice, gk, Lanes::prev2(before, gk), Lanes::prev1(before, gk),
                                          Lanes::next1(gk, after), Lanes::next2(gk, after));
        }
        U[v] = used;
        const V y = Lanes::loadu(rs + kW * v) * S[v] * used;
        Lanes::storeu(ys + kW * v, y);
        if (clipping) {
            const M over =
                Lanes::both(Lanes::gt(Lanes::abs(y), Lanes::loadu(L.clip + kW * v) * clip_scale), L.clips[v]);
            over_bits |= Lanes::bits(over) << (kW * v);
        }
    }
    return over_bits;
}

// The clip meters of one channel's band loop, in locals (the other channel's
// lie in the same cache lines); the read flags stay shared. Only the clip
// calls of the loop lower the flags, and nothing raises them while it runs:
// the test is repeated only after those calls.
struct ChannelClips {
    float max_a[kLimiterBands], max_b[kLimiterBands];
    int32_t clips[kLimiterBands] = {};
    uint8_t* read_flags = nullptr;
    bool any_read = false;

    ChannelClips() = default;
    ChannelClips(const float (&clip_max)[2][2][kLimiterBands], uint8_t* flags, int32_t c, bool clipping)
        : read_flags(flags), any_read(clipping && any_flag_raised<kLimiterBands>(flags)) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            max_a[k] = clip_max[0][c][k];
            max_b[k] = clip_max[1][c][k];
        }
    }
    void Put(float (&clip_max)[2][2][kLimiterBands], int32_t (&channel_clips)[kLimiterBands], int32_t c) const {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            clip_max[0][c][k] = max_a[k];
            clip_max[1][c][k] = max_b[k];
            channel_clips[k] = clips[k];
        }
    }

    // The clip of the samples in ys whose bands exceed their clip levels
    // (over_bits); with a raised read flag, which clears the band's second
    // maximum (as every clip call does), every clipping band goes through the
    // clip, which lowers the flags of those bands.
    template <class Row>
    void Clip(const Row& L, const MultibandLimiterSettings& st, const float* applied_ceiling, float w4, float w5,
              uint32_t over_bits, float* ys) {
        auto clip_band = [&](int32_t k) {
            const BandClipMeter meter{&max_a[k], &max_b[k], &read_flags[k], &clips[k]};
            ys[k] = band_clip_sample(ys[k], st.clip[k + 1], applied_ceiling[k], w4, w5, meter);
        };
        if (any_read) {
            for (int32_t k = 0; k < kLimiterBands; k++)
                if (L.clip_band[k]) clip_band(k);
            any_read = any_flag_raised<kLimiterBands>(read_flags);
        } else {
            // With every flag down the clip changes only a band whose
            // sample exceeds its level.
            for (uint32_t rest = over_bits; rest != 0; rest &= rest - 1) clip_band(int32_t(__builtin_ctz(rest)));
        }
    }
};

// Rows of four samples of both channels (channel c, band k at 10 c + k): raw
// r, the limiter's input x at [1 + idx], the outputs y; moved in and out of
// the band buffers with 4 x 4 transposes of bands 1 .. 8; bands 9 and 10, a
// group that straddles the end of the overlap and the last samples of a block
// not a multiple of four go value by value.
template <class O>
struct PairSampleRows {
    alignas(16) float r[4][kFlat], x[4][kFlat + 4] = {}, y[4][kFlat];
    const float* raw;    // band row 0 (channel 0, band 1) of the raw band signals
    const float* input;  // band row 0 of the limiter's input
    float* out;          // band row 0 of the outputs

    void RowsOf(const float* base, float* rows, int32_t stride) {
        for (int32_t c = 0; c < 2; c++) {
            for (int32_t kb = 0; kb < 8; kb += 4) {
                const int32_t r0 = c * kLimiterBands + kb;
                typename O::V v[4];
                for (int32_t b = 0; b < 4; b++) v[b] = O::loadu(base + (r0 + b) * kBandRow);
                O::transpose(v[0], v[1], v[2], v[3]);
                for (int32_t slot = 0; slot < 4; slot++) O::storeu(rows + slot * stride + r0, v[slot]);
            }
            for (int32_t k = 8; k < kLimiterBands; k++) {
                const int32_t row = c * kLimiterBands + k;
                const float* p = base + row * kBandRow;
                for (int32_t slot = 0; slot < 4; slot++) rows[slot * stride + row] = p[slot];
            }
        }
    }
    void Gather(int32_t i0, int32_t count, int32_t overlap) {
        auto four_rows = [&](int32_t at, bool) {
            RowsOf(raw + at, &r[0][0], kFlat);
            RowsOf(input + at, &x[0][1], kFlat + 4);
        };
        auto one_row = [&](int32_t i, int32_t slot) {
            for (int32_t row = 0; row < kFlat; row++) {
                r[slot][row] = raw[row * kBandRow + i];
                x[slot][1 + row] = input[row * kBandRow + i];
            }
        };
        gather_group(i0, count, overlap, four_rows, one_row);
    }
    void Scatter(int32_t i0, int32_t count) {
        float* const to = out + i0;
        if (count < 4) {
            for (int32_t slot = 0; slot < count; slot++)
                for (int32_t row = 0; row < kFlat; row++) to[row * kBandRow + slot] = y[slot][row];
            return;
        }
        for (int32_t c = 0; c < 2; c++) {
            for (int32_t kb = 0; kb < 8; kb += 4) {
                const int32_t r0 = c * kLimiterBands + kb;
                typename O::V v[4];
                for (int32_t slot = 0; slot < 4; slot++) v[slot] = O::loadu(y[slot] + r0);
                O::transpose(v[0], v[1], v[2], v[3]);
                for (int32_t b = 0; b < 4; b++) O::storeu(to + (r0 + b) * kBandRow, v[b]);
            }
            for (int32_t k = 8; k < kLimiterBands; k++) {
                const int32_t row = c * kLimiterBands + k;
                for (int32_t slot = 0; slot < 4; slot++) to[row * kBandRow + slot] = y[slot][row];
            }
        }
    }
};

// The used gains of both channels from the linked gains (with voice
// protection) into used_row, the outputs ys = rs x steep x used; whether a
// band's output exceeds its clip level (with `clipping`).
template <class Lanes, class Row>
inline bool pair_outputs(const Row& L, const float* linked_new, const float* linked_old, const float* g0,
                         bool any_voice, float voice, const float* rs, const float* steep, bool clipping, float w4,
                         float* used_row, float* ys) {
    using V = typename Lanes::V;
    using M = typename Lanes::M;
    const V clip_scale = Lanes::set1(0.8f * w4 + 0.2f);
    bool any_clip = false;
    for (int32_t j = 0; j < kFlatVectors; j++) {
        const int32_t o = 4 * j;
        const V mid = Lanes::loadu(linked_new + 1 + o);
        const V left = Lanes::loadu(linked_new + o);
        const V right = Lanes::loadu(linked_old + 2 + o);
        V used = linked_used<Lanes>(L, j, mid, left, right);
        if (any_voice)
            used = voice_protected<Lanes>(L, j, used, voice, Lanes::loadu(g0 + 2 + o), Lanes::loadu(g0 + o),
                                          Lanes::loadu(g0 + 1 + o), Lanes::loadu(g0 + 3 + o), Lanes::loadu(g0 + 4 + o));
        Lanes::storeu(used_row + o, used);
        const V y = Lanes::loadu(rs + o) * Lanes::loadu(steep + o) * used;
        Lanes::storeu(ys + o, y);
        if (clipping) {
            const M over = Lanes::both(Lanes::gt(Lanes::abs(y), Lanes::loadu(L.clip + o) * clip_scale), L.clips[j]);
            any_clip = any_clip || Lanes::any(over);
        }
    }
    return any_clip;
}

}  // namespace

void MultibandRunState::Sanitize() {
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            gain[c][k] = sane(gain[c][k], 1.0f);
            ramp[c][k] = sane(ramp[c][k], 1.0f);
            used[c][k] = sane(used[c][k], 1.0f);
            steep[c][k] = sane(steep[c][k], 1.0f);
            steep_step[c][k] = sane(steep_step[c][k], 0.0f);
            env_up_hi[c][k] = sane(env_up_hi[c][k], 1.0f);
            env_up_lo[c][k] = sane(env_up_lo[c][k], 1.0f);
            env_down_hi[c][k] = sane(env_down_hi[c][k], 1.0f);
            env_down_lo[c][k] = sane(env_down_lo[c][k], 1.0f);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        mid_gain[k] = sane(mid_gain[k], 1.0f);
        side_gain[k] = sane(side_gain[k], 1.0f);
        mid_ramp[k] = sane(mid_ramp[k], 1.0f);
        side_ramp[k] = sane(side_ramp[k], 1.0f);
        mid_level[k] = sane(mid_level[k], 0.0f);
    }
    if (steep_counter < 0) steep_counter = 0;
}

void MultibandLimiterSettings::SetDefaults() {
    *static_cast<BandLimiterRecord<kMultibandLimiterSlots>*>(this) = BandLimiterRecord<kMultibandLimiterSlots>();
    const float ceilings[10] = {6270, 7290, 7290, 7120, 7120, 6780, 5420, 3560, 2200, 1190};
    const float clips[10] = {3.0f, 3.0f, 2.5f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    const float frequencies[10] = {43.06640625f, 86.1328125f, 172.265625f, 344.53125f, 689.0625f,
                                   1378.125f,    2756.25f,    5512.5f,     10000.0f,   15000.0f};
    for (int32_t k = 1; k < kMultibandLimiterSlots; k++) {
        ceiling[k] = ceilings[k - 1];
        upspeed[k] = 0.00005f;
        downspeed[k] = 0.0004f;
        clip[k] = clips[k - 1];
        frequency[k] = frequencies[k - 1];
        equalize[k] = 1.0f;
    }
    limiter_share = 0.0f;
    final_limit_value = 1.0f;
    final_clip_value = 2.5f;
    final_decay_speed = 0.0007f;
    clipping_on = 1;
    post_filter = 0;
    flat_response = 1;
    steepness_on = 1;
    steepness = 0.3f;
    lock_bands_1_2 = 0.0f;
    stereo_strength = 1.0f;
    stereo_max_increase = 3.0f;
    stereo_multiply = 1.0f;
    not_below_original = 1;
    voice_protection = 1.0f;
    voice_first_band = 4;
    voice_last_band = 7;
}

Multiband::Multiband() {
    params_.SetDefaults();
    SetSizeFields(11);
    block_floats = 2048;
    ring_length = 2048;
    rate = 0.0f;
    state.ConstructCleared();
    work_ = static_cast<float*>(aligned_calloc(kWorkFloats * int32_t(sizeof(float)), "Multiband"));
    weights_ = static_cast<float*>(aligned_calloc(kWeightFloats * int32_t(sizeof(float)), "Multiband"));
    stream_shapes_ = static_cast<float*>(aligned_calloc(kStreamShapeFloats * int32_t(sizeof(float)), "Multiband"));
    bool split_ok = stream_shapes_ != nullptr;
    for (LinearBandSplit*& split : stream_split_) {
        split = new (std::nothrow) LinearBandSplit();
        split_ok = split_ok && split && split->Allocate();
    }
    if (!split_ok)
        for (LinearBandSplit*& split : stream_split_) {
            delete split;
            split = nullptr;
        }
    std::memset(&run, 0, sizeof(run));
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            run.gain[c][k] = 10000.0f;
            run.used[c][k] = 1.0f;
            run.steep[c][k] = 1.0f;
            run.env_up_hi[c][k] = run.env_up_lo[c][k] = 1.0f;
            run.env_down_hi[c][k] = run.env_down_lo[c][k] = 1.0f;
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        run.mid_gain[k] = run.side_gain[k] = 10000.0f;
        run.mid_ramp[k] = run.side_ramp[k] = 1.0f;
        run.mid_level[k] = 1.0f;
        applied_ceiling[k] = 0.0f;
        crossover_width[k] = 0.0f;
        band_a[k] = band_b[k] = band_c[k] = band_d[k] = 0;
        band_a8[k] = band_b8[k] = band_c8[k] = band_d8[k] = 0;
    }
    layout_key.Forget();
    processed = 0;
    // Reset, less the clearing of the band buffers and of the state's tables:
    // the work memory is fresh from aligned_calloc and the tables were cleared
    // without writing them; clearing them would fault in all of their pages
    // (about 2.5 MB, of which a block size below the largest uses a part).
    ResetKeepingWork();
}

Multiband::~Multiband() {
    aligned_free(work_);
    aligned_free(weights_);
    aligned_free(stream_shapes_);
    for (LinearBandSplit* split : stream_split_) delete split;
}

void Multiband::Reset() {
    ResetKeepingWork();
    state.ClearTables();
    if (work_) std::memset(work_, 0, sizeof(float) * kAccOffset);  // band time buffers
    for (LinearBandSplit* split : stream_split_)
        if (split) split->Reset();
}

void Multiband::ResetKeepingWork() {
    DspModule::Reset();
    state.ResetValues();
    std::memset(clip_max, 0, sizeof(clip_max));
    std::memset(clip_count, 0, sizeof(clip_count));
    std::memset(histogram, 0, sizeof(histogram));
    histogram_entries = 0;
    std::memset(stereo_sums, 0, sizeof(stereo_sums));
    std::memset(stereo_terms, 0, sizeof(stereo_terms));
    std::memset(clip_read, 1, sizeof(clip_read));
    stereo_first[0] = stereo_first[1] = 1;
    // Gains are capped, not set, so that a reset does not end a running
    // reduction; a gain that is not a number starts again at 1.0.
    auto cap = [](float& g) { g = std::isnan(g) ? 1.0f : std::min(g, 1.0f); };
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            run.ramp[c][k] = 1.0f;
            run.steep[c][k] = 1.0f;
            run.steep_step[c][k] = 0.0f;
            cap(run.gain[c][k]);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        cap(run.mid_gain[k]);
        cap(run.side_gain[k]);
    }
    saved = run;
}

bool Multiband::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (!work_ || !weights_) return false;
    if (spec.log2_size < kFftSetupFirstLog2 || spec.log2_size > kFftSetupLastLog2 ||
        (int32_t{1} << spec.log2_size) > kMultibandMaxBlock || !fft_setups[spec.log2_size])
        return false;
    if (spec.log2_size != log2_size) SetSizeFields(spec.log2_size);
    overlap = spec.overlap;
    rate = spec.rate;
    UpdateLayout();  // the band layout of the framing, for the record held
    // The stream splits' transforms of the framing, made here rather than by
    // the first block (a framing they do not know leaves them unready).
    for (LinearBandSplit* split : stream_split_)
        if (split) split->Frame(size, std::clamp(overlap, 0, size));
    return true;
}

void Multiband::SetParams(const Params& params) {
    params_ = params;
    if (work_ && weights_) UpdateLayout();
}

void Multiband::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const float* const* w = services.windows;
    weight4 = w ? w[4] : nullptr;
    weight5 = w ? w[5] : nullptr;
    weight6 = w ? w[6] : nullptr;
    ProcessChannels(block.channel(0), params_.difference, block.channels() == 2 ? services.jobs : nullptr);
    if (block.order() & 1) block.FlipOrder();
}

void Multiband::UpdateLayout() {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = size;
    // A framing the block work refuses has no layout (its bins would not fit the rows).
    if (n > kMultibandMaxBlock || n < 32) return;
    if (layout_key.Update(st, rate, n)) BuildLayout();

    // Ceilings.
    float ceiling_sum = 0.0f;
    for (int32_t k = 0; k < kLimiterBands; k++) {
        float v = st.ceiling[k + 1];
        if (st.equalizer_on && st.equalizer_before) v *= st.equalize[k + 1];
        applied_ceiling[k] = v;
        ceiling_sum += v;
    }
    final_limit = st.final_limit_value * ceiling_sum;
    if (n == 512 && st.frequency[1] < 60.0f && st.frequency[2] == 86.1328125f && st.frequency[3] == 172.265625f &&
        st.frequency[4] == 344.53125f && st.frequency[5] == 689.0625f) {
        const float v2 = applied_ceiling[1], v3 = applied_ceiling[2], v4 = applied_ceiling[3];
        applied_ceiling[0] = 0.5f * 0.21857925f * v2;
        applied_ceiling[1] = 0.5f * v2;
        applied_ceiling[2] = 1.15f * v3;
        applied_ceiling[3] = 1.175f * v4;
    }
}

void Multiband::BuildLayout() {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = size;
    const int32_t half = n / 2;
    const double fs = rate;
    const float* f = st.frequency + 1;  // band k at f[k], k = 0 .. 9
    auto bin = [&](double hz) -> int32_t {
        if (!(fs > 0.0)) return 0;
        const double v = hz * ((1.0 / fs) * n);
        if (!(v > 0.0)) return 0;  // negative or NaN frequencies
        return static_cast<int32_t>(std::min(v, static_cast<double>(half + 1)));
    };
    double lower_hz[kLimiterBands], upper_hz[kLimiterBands];
    for (int32_t k = 0; k < kLimiterBands; k++) {
        const float prev = k > 0 ? f[k - 1] : 0.0f;
        lower_hz[k] = f[k] + 0.2 * static_cast<double>(prev - f[k]);
        if (k + 1 < kLimiterBands) upper_hz[k] = f[k] + 0.1 * static_cast<double>(f[k + 1] - f[k]);
        else upper_hz[k] = fs;
    }
    if (n == 512 && f[2] == 172.265625f && f[3] == 344.53125f && f[4] == 689.0625f && f[5] == 1378.125f) {
        upper_hz[2] = f[2] + 0.1 * (250.0 - f[2]);
        lower_hz[3] = 250.0 + 0.2 * (f[2] - 250.0);
        upper_hz[3] = 285.0;
        lower_hz[4] = 530.0;
        upper_hz[4] = 600.0 + 0.1 * (f[5] - 600.0);
        lower_hz[5] = f[5] + 0.2 * (600.0 - f[5]);
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        band_a[k] = k == 0 ? 0 : bin(upper_hz[k - 1]);
        band_b[k] = k == 0 ? 0 : bin(lower_hz[k]);
        band_c[k] = k == kLimiterBands - 1 ? half + 1 : bin(upper_hz[k]);
        band_d[k] = k == kLimiterBands - 1 ? half + 1 : bin(lower_hz[k + 1]);
        const BandEdges e = band_edges(band_a[k], band_b[k], band_c[k], band_d[k]);
        band_a8[k] = e.a8;
        band_b8[k] = e.b8;
        band_c8[k] = e.c8;
        band_d8[k] = e.d8;
    }
    const float block_factor = std::pow(static_cast<float>(n) / 512.0f, 0.25f);
    for (int32_t k = 0; k < kLimiterBands - 1; k++) {
        const float w = std::pow(static_cast<float>(std::max(band_d[k] - band_c[k] + 1, 0)), 0.70710677f);
        crossover_width[k] = k == 0 ? w : w * block_factor;
    }
    crossover_width[kLimiterBands - 1] = 2.0f * crossover_width[kLimiterBands - 2];

    const bool flat = st.flat_response != 0;
    for (int32_t k = 0; k < kLimiterBands; k++) {
        float* row = weights_ + k * kMultibandWeightRow;
        float* post = weights_ + (kLimiterBands + k) * kMultibandWeightRow;
        band_engine_weight_rows(Edges(k), layout_key.equalize[k], flat, row, post, kMultibandWeightRow);
    }

    // The bands that take the stream split: from band 1 up to the first band
    // whose upper crossover spans kStreamCrossoverBins bins or more, so that
    // every crossover narrower than that lies between two streamed bands.
    stream_bands_ = 0;
    for (int32_t k = 0; k + 1 < kLimiterBands && stream_bands_ + 2 < LinearBandSplit::kMaxBands; k++) {
        stream_bands_ = k + 1;
        if (band_d[k] - band_c[k] >= kStreamCrossoverBins) break;
    }
    // A streamed band's output is summed as it is, so its heard shape is its
    // whole response: the split row and, with flat response, the post
    // filter's row. Each set has a last band, the rest of the stream, which
    // nobody hears: the set then adds up to the stream, and the split takes
    // the streamed bands on its coarse grid.
    //
    // The first band above them, the joining band, meets a streamed band at
    // its lower crossover and a block-split band at its upper one. Split from
    // the block with its own rows, its lower crossover would be a filter of
    // each block (circular, under the block's window) while its streamed
    // neighbour's side of the same crossover is a steady filter of the
    // stream: a held tone there would come out as the sum of two filters
    // that do not add up, by an error that moves with where its period falls
    // in the block (a steady 245 Hz tone beat with the block rate at -40 dBc
    // at every level). So the joining band is the block split of its rows
    // with their lower side flat (the band's level down to bin 0), less the
    // stream through the rest of that lower side (one more streamed band of
    // each set: the level less the band's lower crossover, a low pass). Its
    // lower crossover is then the stream split's, its upper one the block
    // split's: at one gain the bands add up to the block whatever the note,
    // and under steady unequal gains each crossover is one steady filter.
    if (stream_shapes_) {
        float* heard_rest = stream_shapes_ + kStreamRestRow * kMultibandWeightRow;
        float* read_rest = heard_rest + kMultibandWeightRow;
        for (int32_t i = 0; i <= half; i++) heard_rest[i] = read_rest[i] = 1.0f;
        for (int32_t k = 0; k < stream_bands_; k++) {
            const float* row = weights_ + k * kMultibandWeightRow;
            const float* post = weights_ + (kLimiterBands + k) * kMultibandWeightRow;
            float* shape = stream_shapes_ + k * kMultibandWeightRow;
            for (int32_t i = 0; i <= half; i++) {
                shape[i] = flat ? row[i] * post[i] : row[i];
                heard_rest[i] -= shape[i];
                read_rest[i] -= row[i];
            }
        }
        const int32_t j = stream_bands_;
        const float level = layout_key.equalize[j];
        const float* row = weights_ + j * kMultibandWeightRow;
        const float* post = weights_ + (kLimiterBands + j) * kMultibandWeightRow;
        float* heard_low = stream_shapes_ + kJoinLowRow * kMultibandWeightRow;
        float* read_low = heard_low + kMultibandWeightRow;
        float* heard_split = stream_shapes_ + kJoinSplitRow * kMultibandWeightRow;
        float* read_split = heard_split + kMultibandWeightRow;
        const int32_t rise_end = std::clamp(band_b[j], 0, half + 1);
        for (int32_t i = 0; i < kMultibandWeightRow; i++) {
            const float heard = flat ? row[i] * post[i] : row[i];
            const bool low = i < rise_end;
            heard_split[i] = low ? level : heard;
            read_split[i] = low ? level : row[i];
            heard_low[i] = low ? level - heard : 0.0f;
            read_low[i] = low ? level - row[i] : 0.0f;
            if (i <= half) {
                heard_rest[i] -= heard_low[i];
                read_rest[i] -= read_low[i];
            }
        }
    }
    layout_version_++;
}

void Multiband::SaveState() {
    saved = run;
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            const float g = run.gain[c][k];
            // Negative or NaN gains land in bucket 0 instead of indexing out of the row.
            histogram[c][k][band_histogram_bucket(g)]++;
        }
    }
    histogram_entries++;
}

float* Multiband::BandSignal(int32_t offset, int32_t c, int32_t k) const {
    return work_ + offset + (c * kLimiterBands + k) * kBandRow;
}

void Multiband::ChannelShare(void* user, int32_t channel) {
    Multiband* m = static_cast<Multiband*>(user);
    const uint8_t phase = m->share_.phase;
    if (phase & kShareSplit) m->SplitChannel(channel);
    if (phase & kShareLoop) m->share_.loop(m->share_.loop_user, channel);
    if (phase & kShareSum) m->SumChannel(channel);
    if (channel == 1) m->share_done_.store(1, std::memory_order_release);
}

void Multiband::RunShares(uint8_t phase, ChannelJobs* jobs) {
    share_.phase = phase;
    if (!jobs) {
        ChannelShare(this, 0);
        ChannelShare(this, 1);
        return;
    }
    share_done_.store(0, std::memory_order_relaxed);
    jobs->PostJob(kMultibandChannelJob, &Multiband::ChannelShare, this);
    ChannelShare(this, 0);
    jobs->WaitJob();
    // A channel thread that was stopped before it took the job did not run
    // channel 1's share: run it here.
    if (!share_done_.load(std::memory_order_acquire)) ChannelShare(this, 1);
}

namespace {
// Lanes of the passes over a band's samples: eight where the build has them.
// Each lane does the scalar tail's operations for its sample, std::max as
// (a < b) ? b : a.
using RowOps = SimdWideNative;
using RowV = RowOps::V;
constexpr int32_t kRowWidth = sizeof(RowV) / sizeof(float);
inline RowV row_max(RowV a, RowV b) { return (a < b) ? b : a; }
inline RowV row_abs(RowV a) { return (RowV)((RowOps::I)a & 0x7FFFFFFF); }

// out = (a + b) / (wa + wb), each window sum at least 1e-6; a[j] is then
// replaced by next[j] (a's value is read before it is replaced).
void overlap_sum_keep(float* out, float* a, const float* b, const float* wa, const float* wb, const float* next,
                      int32_t n) {
    const RowV floor = RowOps::set1(1e-6f);
    int32_t j = 0;
    for (; j + kRowWidth <= n; j += kRowWidth) {
        RowOps::storeu(out + j, (RowOps::loadu(a + j) + RowOps::loadu(b + j)) /
                                    row_max(RowOps::loadu(wa + j) + RowOps::loadu(wb + j), floor));
        RowOps::storeu(a + j, RowOps::loadu(next + j));
    }
    for (; j < n; j++) {
        out[j] = (a[j] + b[j]) / std::max(wa[j] + wb[j], 1e-6f);
        a[j] = next[j];
    }
}
// out = (va a + vb b) / (va wa + vb wb), the divisor at least 1e-6; a[j] is
// then replaced by next[j] (a's value is read before it is replaced).
void output_sum_keep(float* out, float* a, const float* b, const float* wa, const float* wb, const float* va,
                     const float* vb, const float* next, int32_t n) {
    const RowV floor = RowOps::set1(1e-6f);
    int32_t j = 0;
    if (optimised_path()) {
        for (; j + kRowWidth <= n; j += kRowWidth) {
            const RowV va_j = RowOps::loadu(va + j), vb_j = RowOps::loadu(vb + j);
            RowOps::storeu(out + j, (va_j * RowOps::loadu(a + j) + vb_j * RowOps::loadu(b + j)) /
                                        row_max(va_j * RowOps::loadu(wa + j) + vb_j * RowOps::loadu(wb + j), floor));
            RowOps::storeu(a + j, RowOps::loadu(next + j));
        }
    }
    for (; j < n; j++) {
        out[j] = (va[j] * a[j] + vb[j] * b[j]) / std::max(va[j] * wa[j] + vb[j] * wb[j], 1e-6f);
        a[j] = next[j];
    }
}
// a -= b.
void subtract_rows(float* a, const float* b, int32_t n) {
    int32_t j = 0;
    for (; j + kRowWidth <= n; j += kRowWidth) RowOps::storeu(a + j, RowOps::loadu(a + j) - RowOps::loadu(b + j));
    for (; j < n; j++) a[j] -= b[j];
}
// out = a x b (out may be a).
void multiply_rows(float* out, const float* a, const float* b, int32_t n) {
    int32_t j = 0;
    for (; j + kRowWidth <= n; j += kRowWidth) RowOps::storeu(out + j, RowOps::loadu(a + j) * RowOps::loadu(b + j));
    for (; j < n; j++) out[j] = a[j] * b[j];
}

// Over [from, to): q = |x| / w (w at least 1e-6), copy = x, and the largest
// q folded into top as std::max folds them (a NaN is passed over). Lanes of
// partial maxima: a maximum is the same whatever the order its values are
// taken in.
void quotient_copy_max(float* q, float* copy, const float* x, const float* w, int32_t from, int32_t to, float& top) {
    const RowV floor = RowOps::set1(1e-6f);
    int32_t i = from;
    if (to - from >= 2 * kRowWidth) {
        RowV acc = RowOps::set1(top);
        for (; i + kRowWidth <= to; i += kRowWidth) {
            const RowV v = RowOps::loadu(x + i);
            const RowV r = row_abs(v) / row_max(RowOps::loadu(w + i), floor);
            RowOps::storeu(q + i, r);
            RowOps::storeu(copy + i, v);
            acc = row_max(acc, r);
        }
        for (int32_t j = 0; j < kRowWidth; j++) top = std::max(top, RowOps::lane(acc, j));
    }
    for (; i < to; i++) {
        q[i] = std::fabs(x[i]) / std::max(w[i], 1e-6f);
        copy[i] = x[i];
        top = std::max(top, q[i]);
    }
}


BandChannelBuffers channel_rows(float* work, const RealFftSetup* fft, int32_t n, int32_t c) {
    BandChannelBuffers b;
    b.fft = fft;
    b.n = n;
    b.spec = work + kSpecOffset + c * kSpecFloats;
    b.band_spec = work + kBandSpecOffset + c * kSpecFloats;
    b.sum_spec = work + kSumSpecOffset + c * kSpecFloats;
    b.acc = work + kAccOffset + c * kMultibandMaxBlock;
    b.fft_work = work + kFftWorkOffset + c * kMultibandMaxBlock;
    return b;
}
}  // namespace

// In blocks of half + 1 positions from first: the maxima from each position
// to its block's end (in suffix) and from its block's start, of which a
// window takes one each. No branch depends on the values, and every maximum
// is one of q's values.
void band_running_max_blocks(const float* q, int32_t first, int32_t n, int32_t half, float* suffix, float* peak) {
    const int32_t w = half + 1;
    for (int32_t b0 = first; b0 < n; b0 += w) {
        const int32_t b1 = std::min(b0 + w, n);
        float run = q[b1 - 1];
        suffix[b1 - 1] = run;
        for (int32_t i = b1 - 2; i >= b0; i--) suffix[i] = run = std::max(run, q[i]);
    }
    float head = 0.0f;
    int32_t pos = 0;
    for (int32_t i = first; i < n; i++) {
        head = pos == 0 ? q[i] : std::max(head, q[i]);
        pos = pos + 1 == w ? 0 : pos + 1;
        const int32_t j = i - half;
        peak[i] = j > first ? std::max(suffix[j], head) : head;
    }
}

namespace {
// Whether p[0 .. n) holds a NaN or a -0 (whose fold with +0 keeps the
// first of the two: the only other value a maximum's order can change).
bool any_unordered(const float* p, int32_t n) {
    using I = RowOps::I;
    int32_t i = 0;
    bool found = false;
    if (n >= kRowWidth) {
        I acc = {};
        const I minus_zero = I{} + std::numeric_limits<int32_t>::min();
        for (; i + kRowWidth <= n; i += kRowWidth) {
            const RowV v = RowOps::loadu(p + i);
            acc |= (v != v) | ((I)v == minus_zero);
        }
        for (int32_t j = 0; j < kRowWidth; j++) found |= acc[j] != 0;
    }
    for (; i < n; i++) found |= p[i] != p[i] || (p[i] == 0.0f && std::signbit(p[i]));
    return found;
}

// b[i] = max(b[i], b[i - span]) for i in [lo, end), from the top down, so
// that every b[i - span] read is the value before this pass.
void max_with_earlier(float* b, int32_t lo, int32_t end, int32_t span) {
    int32_t i = end;
    for (; i - kRowWidth >= lo; ) {
        i -= kRowWidth;
        const RowV here = RowOps::loadu(b + i), before = RowOps::loadu(b + i - span);
        RowOps::storeu(b + i, row_max(here, before));
    }
    while (i > lo) {
        i--;
        b[i] = std::max(b[i], b[i - span]);
    }
}
}  // namespace

// Without a NaN or -0 every fold is the plain maximum, whatever the order its
// values are taken in, so the window maxima are built by doubling: after
// the pass with span s each position holds the maximum of the 2 s positions
// ending there (cut at first), and a last pass joins two such runs that
// together cover the window. Every pass is a vector pass; the block form's
// passes are serial chains of maxima.
void band_running_max(const float* q, int32_t first, int32_t n, int32_t half, float* suffix, float* peak) {
    const int32_t len = n - first;
    if (len <= 0) return;
    if (len < 2 * kRowWidth || any_unordered(q + first, len)) {
        band_running_max_blocks(q, first, n, half, suffix, peak);
        return;
    }
    // A window reaching past first is cut there: at most len positions.
    const int32_t width = std::min(std::max(half, 0), len - 1) + 1;
    if (peak != q) std::memcpy(peak + first, q + first, sizeof(float) * len);
    int32_t run = 1;
    for (; 2 * run <= width; run *= 2) max_with_earlier(peak, first + run, n, run);
    if (width > run) max_with_earlier(peak, first + (width - run), n, width - run);
}

void Multiband::SplitChannel(int32_t c) {
    const BandChannelBuffers b = channel_rows(work_, share_.fft, size, c);
    const int32_t n = size;
    const float* input = share_.ch[c];
    const float* s = work_ + kRewindowOffset;
    if (share_.rewindow) {
        float* in = work_ + kRewindowOffset + (3 + c) * kMultibandMaxBlock;
        multiply_rows(in, input, s + kMultibandMaxBlock, n);
        input = in;
    }
    band_channel_analyze(b, input);
    // The window falls towards the block's end: past the overlap the
    // limiter input's quotient is trusted up to the first sample where the
    // window is below one half (the same for every band).
    const int32_t m = std::clamp(overlap, 0, n);
    int32_t trusted = 0;
    if (weight4)
        while (trusted < n - m && weight4[m + trusted] >= 0.5f) trusted++;
    // The lowest bands filter the stream instead of the block: their share
    // of a held tone is then the same in every block, so neither the
    // limiter's reading of their level nor their sum under unequal band
    // gains moves with the block.
    // With flat response the limiter reads a band through its split row
    // and the band is heard through that row and its post filter's: the
    // split gives both (the heard one into the band's overlap-add row, which
    // a streamed band does not use), and the heard one replaces the read one
    // once the limiter's input is taken.
    const int32_t streamed = stream_active_ ? stream_bands_ : 0;
    const bool two_forms = params_.flat_response != 0;
    // The joining band (see BuildLayout): its lower side from the stream
    // split (read form into its output row, heard form into its limiter
    // input row, both free until the band loop and LimiterInput).
    const int32_t join = streamed ? streamed : -1;
    if (streamed) {
        // The rest of each set is not asked for.
        float* outs[kLimiterBands + 2];
        outs[streamed + 1] = nullptr;
        stream_split_[0]->Prepare(c, share_.ch[c]);
        for (int32_t k = 0; k < streamed; k++) outs[k] = BandSignal(kRawOffset, c, k);
        outs[streamed] = BandSignal(kOutOffset, c, join);
        stream_split_[0]->Bands(c, outs);
        if (two_forms) {
            // The heard set from the same transforms of the stream.
            for (int32_t k = 0; k < streamed; k++) outs[k] = BandSignal(kOlaOffset, c, k);
            outs[streamed] = BandSignal(kDetOffset, c, join);
            stream_split_[1]->BandsFrom(*stream_split_[0], c, outs);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        if (k == join) {
            // Its block split with the lower side flat, less the stream's
            // lower side, in either form (the heard one into the band's
            // overlap-add row, which it does not use, as a streamed band's).
            const BandEdges e = band_edges(0, 0, band_c[k], band_d[k]);
            float* scratch = work_ + kJoinScratchOffset + c * kBandRow;
            const float* split_rows = stream_shapes_ + kJoinSplitRow * kMultibandWeightRow;
            float* raw = BandSignal(kRawOffset, c, k);
            band_channel_split(b, e, split_rows + kMultibandWeightRow, share_.overlap, weight5, raw, scratch,
                               share_.rewindow ? s : nullptr);
            subtract_rows(raw, BandSignal(kOutOffset, c, k), n);
            if (two_forms) {
                float* heard = BandSignal(kOlaOffset, c, k);
                band_channel_split(b, e, split_rows, share_.overlap, weight5, heard, scratch,
                                   share_.rewindow ? s : nullptr);
                subtract_rows(heard, BandSignal(kDetOffset, c, k), n);
            }
        } else if (k >= streamed) {
            band_channel_split(b, Edges(k), weights_ + k * kMultibandWeightRow, share_.overlap, weight5,
                               BandSignal(kRawOffset, c, k), BandSignal(kOlaOffset, c, k),
                               share_.rewindow ? s : nullptr);
        }
        const bool from_stream = k < streamed || k == join;
        LimiterInput(c, k, trusted, BandSignal(kRawOffset, c, k), BandSignal(kOlaOffset, c, k),
                     BandSignal(kDetOffset, c, k), BandSignal(kHistOffset, c, k), from_stream);
        if (from_stream && two_forms)
            std::memcpy(BandSignal(kRawOffset, c, k), BandSignal(kOlaOffset, c, k), sizeof(float) * n);
    }
}

bool Multiband::StreamSplitRuns(int32_t n, int32_t m) {
    const bool runs = [&] {
        const bool two_forms = params_.flat_response != 0;
        if (!stream_split || !stream_split_[0] || stream_bands_ == 0 || !weight4 || !stream_split_[0]->Frame(n, m) ||
            !stream_split_[1]->Frame(n, m))
            return false;
        // The split takes the block to carry its input window; a framing
        // whose window is another keeps the block split.
        if (n != stream_window_n_ || m != stream_window_overlap_ || share_.rewindow_new) {
            float* b = stream_shapes_ + kStreamWindowRow * kMultibandWeightRow;
            window_hann_edge(b, n, m);
            stream_window_ = true;
            for (int32_t i = 0; i < n; i++) stream_window_ &= std::fabs(weight4[i] - b[i]) <= 1e-6f;
            stream_window_n_ = n;
            stream_window_overlap_ = m;
        }
        if (!stream_window_) return false;
        // The bands as the limiter reads them, and (with flat response, where
        // the two differ) as they are heard.
        // Each set: the streamed bands, the joining band's lower side, the rest.
        const float* shapes[kLimiterBands + 2];
        for (int32_t k = 0; k < stream_bands_; k++) shapes[k] = weights_ + k * kMultibandWeightRow;
        shapes[stream_bands_] = stream_shapes_ + (kJoinLowRow + 1) * kMultibandWeightRow;
        shapes[stream_bands_ + 1] = stream_shapes_ + (kStreamRestRow + 1) * kMultibandWeightRow;
        stream_split_[0]->Plan(shapes, stream_bands_ + 2, layout_version_);
        if (two_forms) {
            for (int32_t k = 0; k < stream_bands_; k++) shapes[k] = stream_shapes_ + k * kMultibandWeightRow;
            shapes[stream_bands_] = stream_shapes_ + kJoinLowRow * kMultibandWeightRow;
            shapes[stream_bands_ + 1] = stream_shapes_ + kStreamRestRow * kMultibandWeightRow;
            stream_split_[1]->Plan(shapes, stream_bands_ + 2, layout_version_);
        }
        return true;
    }();
    // Blocks that did not pass the split break its stream.
    if (!runs)
        for (LinearBandSplit* split : stream_split_)
            if (split) split->Reset();
    return runs;
}

// The band limiter's input. A band's part of a windowed block follows the
// window only where the band is wide against the window's spectrum; the
// narrow low bands spread a tone's windowed envelope over the block, by an
// amount that depends on where the tone's period falls in the block. Divided
// by the window, as a cross-fade of two blocks' quotients or as one block's
// quotient past the overlap, such a band read a steady tone's level as
// swelling and fading from block to block (a steady -6 dBFS 40 Hz tone up to
// 25 times its level in a block's last samples). The limiter's fast reduction
// followed that, and its output carried lines at the block rate on held bass
// notes. So:
// - In the overlap the input is the sum of the previous block's tail and this
//   block's head, each carrying the window, divided by the sum of the two
//   windows: the band's own signal, whatever its width.
// - Past the overlap there is no partner yet, and the quotient of the raw
//   signal and the window is trusted where the window is at least one half;
//   the band's level is the highest the quotient reaches there (or, with no
//   such part, in the overlap). Wherever the quotient's latest peak, its
//   highest value over the last half period of the band's centre frequency,
//   stands above that level, the raw signal is scaled down by their ratio: a
//   steady tone keeps its waveform and its level to the end of the block, and
//   the limiter follows it as in the overlap. A level that truly rises late in
//   the block reaches the limiter in the next block's overlap.
// The limiter compares this input with its target times the window past the
// overlap, as before. Without a window table the input is the split's own
// overlap-added signal and, past the overlap, the raw signal.
void Multiband::LimiterInput(int32_t c, int32_t k, int32_t trusted, const float* raw, const float* ola, float* det,
                              float* hist, bool streamed) {
    const int32_t n = size;
    const int32_t m = std::clamp(overlap, 0, n);
    const int32_t len = n - m;
    const float* w4 = weight4;
    if (!w4) {
        std::memcpy(det, ola, sizeof(float) * m);
        std::memcpy(det + m, raw + m, sizeof(float) * len);
        return;
    }
    // The overlap: the previous block's tail and this block's head, each
    // carrying the window, added and divided by the sum of their windows;
    // this block's tail is kept for the next one. A streamed band's head also
    // carries what the previous block's tail could not see, laid for the
    // output window: its two blocks are added as the output window adds them.
    if (streamed && weight5)
        output_sum_keep(det, hist, raw, w4 + n - m, w4, weight5 + n - m, weight5, raw + n - m, m);
    else
        overlap_sum_keep(det, hist, raw, w4 + n - m, w4, raw + n - m, m);
    if (len <= 0) return;
    float* q = work_ + kTailWorkOffset + 2 * c * kBandRow;   // |raw| / W4 over the tail
    float* suffix = q + kBandRow;  // the running maximum's maxima to each block's end
    // The quotient (trusted over [0, trusted), see SplitChannel), the raw
    // signal as the input past the overlap, and the largest quotient of the
    // trusted part (the level) and of the rest.
    float level = 0.0f, top = 0.0f;
    quotient_copy_max(q, det + m, raw + m, w4 + m, 0, trusted, level);
    quotient_copy_max(q, det + m, raw + m, w4 + m, trusted, len, top);
    if (trusted == 0)
        for (int32_t i = 0; i < m; i++) level = std::max(level, std::fabs(det[i]));
    // Where the quotient is trusted it stays within the level; the running
    // maximum over [i - half, i] then exceeds the level only through samples
    // past that part, so it runs over those alone.
    if (!(top > level)) return;
    const float f = std::max(params_.frequency[k + 1], 1.0f);
    const int32_t half = std::clamp(static_cast<int32_t>(rate / (2.0f * f)), 0, len);
    band_running_max(q, trusted, len, half, suffix, q);
    int32_t i = trusted;
    const RowV level_v = RowOps::set1(level);
    for (; i + kRowWidth <= len; i += kRowWidth) {
        const RowV peak = RowOps::loadu(q + i);
        const RowV scaled = RowOps::loadu(raw + m + i) * (level_v / peak);
        RowOps::storeu(det + m + i, peak > level_v ? scaled : RowOps::loadu(det + m + i));
    }
    for (; i < len; i++) {
        const float peak = q[i];
        const float scaled = raw[m + i] * (level / peak);
        det[m + i] = peak > level ? scaled : det[m + i];
    }
}

void Multiband::SumChannel(int32_t c) {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = size;
    float* out[kLimiterBands];
    for (int32_t k = 0; k < kLimiterBands; k++) out[k] = BandSignal(kOutOffset, c, k);

    // 10. Final limiter on the sum of the band outputs.
    if (st.final_limit_value < 0.991f) {
        for (int32_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (int32_t k = 0; k < kLimiterBands; k++) sum += out[k][j];
            if (!(std::fabs(sum) > final_limit)) continue;
            float same = 0.0f;
            for (int32_t k = 0; k < kLimiterBands; k++) {
                const float y = out[k][j];
                if (std::signbit(y) == std::signbit(sum)) same += y;
            }
            if (!(std::fabs(same) > 0.0f)) continue;
            const float factor = 1.0f - (std::fabs(sum) - final_limit) / std::fabs(same);
            for (int32_t k = 0; k < kLimiterBands; k++) {
                float& y = out[k][j];
                if (std::signbit(y) == std::signbit(sum)) y *= factor;
            }
        }
    }

    // 11. Post filter and sum (the band outputs divided by s and the sum
    // multiplied by it, as in the split).
    const float* s = work_ + kRewindowOffset;
    const int32_t streamed = stream_active_ ? stream_bands_ : 0;
    // The joining band (see BuildLayout) carries its whole response too, and
    // is summed as it is, unless it clipped or the post filter is on: then
    // only what its clipping spread above its upper crossover is faded out,
    // since a filter of the block on its lower side would undo the steady
    // crossover below it.
    const int32_t join = streamed ? streamed : -1;
    const bool join_cleaned = join >= 0 && (clip_count[join] > 0 || st.post_filter != 0);
    const int32_t first_split = join >= 0 && !join_cleaned ? join + 1 : streamed;
    if (share_.rewindow)
        for (int32_t k = first_split; k < kLimiterBands; k++)
            multiply_rows(out[k], out[k], s + kMultibandMaxBlock, n);
    const BandChannelBuffers b = channel_rows(work_, share_.fft, n, c);
    band_channel_sum_begin(b);
    const bool flat = st.flat_response != 0;
    bool any_spectral = false;
    for (int32_t k = first_split; k < kLimiterBands; k++) {
        const int32_t width =
            band_engine_fade_width(n, clip_count[k], st.upspeed[k + 1], st.downspeed[k + 1], k < 2);
        if (k == join) {
            any_spectral |= band_channel_sum_band(b, band_edges(0, 0, band_d[k], band_d[k]), out[k], clip_count[k],
                                                  true, false, nullptr, width);
            continue;
        }
        any_spectral |= band_channel_sum_band(b, Edges(k), out[k], clip_count[k], st.post_filter != 0, flat,
                                              weights_ + (kLimiterBands + k) * kMultibandWeightRow, width);
    }
    band_channel_sum_end(b, any_spectral);

    // 12. Output: the sum with the rewindow and the streamed bands and the
    // joining band (which carry their whole response already). Unless the
    // output is the difference, the first of these steps writes the channel
    // itself and the rest run there, so the sum needs no copy.
    float* dst = share_.ch[c];
    float* sum = share_.diff ? b.acc : dst;
    const float* from = b.acc;
    if (share_.rewindow) {
        multiply_rows(sum, from, s, n);
        from = sum;
    }
    for (int32_t k = 0; k < first_split; k++) {
        for (int32_t j = 0; j < n; j++) sum[j] = from[j] + out[k][j];
        from = sum;
    }
    if (share_.diff) {
        for (int32_t j = 0; j < n; j++) dst[j] -= b.acc[j];
    } else if (from != dst) {
        std::copy(b.acc, b.acc + n, dst);
    }
}

// Steepness protection: every 16 samples new per-sample increments of the
// factors Q from the up and down sweeps over the used gains; Q moves by its
// increment every sample.
void Multiband::SteepnessStep(const BandLoopTerms& t) {
    const float(&eq_pos)[kLimiterBands] = t.eq_pos;
    const float(&F)[kLimiterBands] = t.F;
    if (run.steep_counter == 0) {
        for (int32_t c = 0; c < 2; c++)
            steep_increments(run.used[c], eq_pos, F, run.env_up_hi[c], run.env_up_lo[c], run.env_down_hi[c],
                             run.env_down_lo[c], run.steep[c], run.steep_step[c]);
    }
    run.steep_counter = (run.steep_counter + 1) & 15;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t k = 0; k < kLimiterBands; k++) run.steep[c][k] += run.steep_step[c][k];
}

// Stereo enhancer of band k (bands 3 .. 10): mid and side gains of its own,
// the side scaled by their ratio; replaces the band's raw pair r and the
// pair `own` the limiter works on.
void Multiband::StereoBoost(const BandLoopTerms& t, int32_t k, float x0, float x1, float& r0, float& r1, float own[2],
                             float u, float u6) {
    const MultibandLimiterSettings& st = *t.st;
    const float strength = t.strength;
    const float v = applied_ceiling[k];
    const float up = st.upspeed[k + 1], down = st.downspeed[k + 1];
    const float L = r0, R = r1;
    const float Ld = x0 * u6, Rd = x1 * u6;
    const float mid = (L + R) * 0.5f, side = (L - R) * 0.5f;
    const float mid_d = (Ld + Rd) * 0.5f, side_d = (Ld - Rd) * 0.5f;
    const float level = (std::fabs(Ld) + std::fabs(Rd)) * 0.5f;
    float& A = run.mid_level[k];
    A = std::max({(1.0f - up) * A, 1e-7f, level});
    gain_law(run.mid_gain[k], run.mid_ramp[k],
             (std::fabs(strength * level * 32768.0f / A) + v) * run.mid_gain[k], v, down, up);
    gain_law(run.side_gain[k], run.side_ramp[k],
             (std::fabs(strength * side_d * 32768.0f / A) + v) * run.side_gain[k], v, down, up);
    float ratio = run.mid_gain[k] > 1e-20f ? run.side_gain[k] / run.mid_gain[k] : 1.0f;
    if (st.stereo_max_increase >= 0.0f) ratio = std::min(ratio, st.stereo_max_increase);
    float fs = st.stereo_multiply * ratio;
    if (st.not_below_original && std::fabs(fs * side) < std::fabs(side)) fs = 1.0f;
    r0 = mid + fs * side;
    r1 = mid - fs * side;
    own[0] = (mid_d + fs * side_d) * u;
    own[1] = (mid_d - fs * side_d) * u;
    const double terms[3] = {level, std::fabs(side), std::fabs(fs * side)};
    for (int32_t copy = 0; copy < 2; copy++) {
        for (int32_t t = 0; t < 3; t++)
            stereo_sums[copy][t] = stereo_first[copy] ? terms[t] : stereo_sums[copy][t] + terms[t];
        stereo_terms[copy] = stereo_first[copy] ? 1 : stereo_terms[copy] + 1;
        stereo_first[copy] = 0;
    }
}

// The per-sample band loop in four lanes: the values of both channels and
// all ten bands as one row of 20 (channel c, band k at 10 c + k), five
// vectors; every lane does the scalar loop's operations for its band in
// the same order (bit-identical results, compared in the tests). The
// gathers from the band signals, the stereo enhancer, the steepness
// update every 16 samples, the lock of bands 1 and 2 and the clip of a
// band sample that exceeds its limit stay scalar.
template <class Ops>
void Multiband::BandLoopFourLane(const BandLoopTerms& t, Ops ops) {
    const MultibandLimiterSettings& st = *t.st;
    const int32_t n = t.n;
    const int32_t m_overlap = t.m_overlap;
    const float lock = t.lock;
    const float voice = t.voice;
    const bool clipping = t.clipping;
    const int32_t save_at = t.save_at;
    using Lanes = MbLanes<decltype(ops)>;
    using V = typename Lanes::V;
    const BandLanes<Lanes, kFlat> L(st, applied_ceiling, voice, t.voice_first, t.voice_last, clipping);
    const bool any_voice = voice > 1.05f && t.voice_first <= t.voice_last;
    float* gain = &run.gain[0][0];
    float* ramp = &run.ramp[0][0];
    float* used_row = &run.used[0][0];
    float* steep = &run.steep[0][0];
    const float* steep_step = &run.steep_step[0][0];
    // Rows with room for the neighbour reads: x, the new and the old
    // linked gains at [1 + idx], the gains at the start of the sample at
    // [2 + idx].
    alignas(16) float own[kFlat];
    alignas(16) float linked_new[kFlat + 4] = {}, linked_old[kFlat + 4] = {}, g0[kFlat + 4] = {};
    alignas(16) float cap[kFlat] = {};  // the gains at the save point
    PairSampleRows<decltype(ops)> rows;
    rows.raw = work_ + kRawOffset;
    rows.input = work_ + kDetOffset;
    rows.out = work_ + kOutOffset;

    for (int32_t i = 0; i < n; i++) {
        const int32_t slot = i & 3;
        if (slot == 0) rows.Gather(i, n, m_overlap);
        float* const rs = rows.r[slot];
        float* const xs = rows.x[slot];
        float* const ys = rows.y[slot];
        if (i == save_at) {
            SaveState();
            std::memcpy(cap, gain, sizeof cap);
        }
        const bool tail = i >= save_at;
        const bool in_overlap = i < m_overlap;
        const float u = in_overlap ? 1.0f : table_at(weight4, i);
        const float w4 = table_at(weight4, i), w5 = table_at(weight5, i);
        const float u6 = in_overlap ? 1.0f : table_at(weight6, i);

        if (t.steep_on) {
            if (run.steep_counter == 0) {
                SteepnessStep(t);
            } else {
                run.steep_counter = (run.steep_counter + 1) & 15;
                for (int32_t j = 0; j < kFlat; j += 4)
                    Lanes::storeu(steep + j, Lanes::loadu(steep + j) + Lanes::loadu(steep_step + j));
            }
        }

        std::memcpy(own, xs + 1, sizeof own);
        std::memcpy(g0 + 2, gain, kFlat * sizeof(float));
        if (t.boost) {
            for (int32_t k = 2; k < kLimiterBands; k++) {
                float pair[2];
                StereoBoost(t, k, xs[1 + k], xs[1 + kLimiterBands + k], rs[k], rs[kLimiterBands + k], pair, u, u6);
                own[k] = pair[0];
                own[kLimiterBands + k] = pair[1];
            }
        }

        // Band limiter: level of the band and its neighbours, gain law.
        const V u_v = Lanes::set1(u);
        for (int32_t j = 0; j < kFlatVectors; j++) {
            const int32_t o = 4 * j;
            V g = Lanes::loadu(gain + o);
            V h = Lanes::loadu(ramp + o);
            limiter_gain<Lanes>(L, j, Lanes::loadu(own + o), Lanes::loadu(xs + o), Lanes::loadu(xs + o + 2), u_v,
                                t.share, g, h);
            if (tail) g = Lanes::min_std(g, Lanes::loadu(cap + o));
            Lanes::storeu(gain + o, g);
            Lanes::storeu(ramp + o, h);
            Lanes::storeu(linked_new + 1 + o, g);
        }

        // Linked gains: bands 1 and 2 from the start-of-sample gains when
        // locked; the band above still has its previous gain.
        std::memcpy(linked_old + 1, g0 + 2, kFlat * sizeof(float));
        if (lock > 0.0f) {
            for (int32_t c = 0; c < 2; c++) {
                float l0, l1;
                lock_pair(g0[2 + c * kLimiterBands], g0[3 + c * kLimiterBands], lock, l0, l1);
                linked_new[1 + c * kLimiterBands] = linked_old[1 + c * kLimiterBands] = l0;
                linked_new[2 + c * kLimiterBands] = linked_old[2 + c * kLimiterBands] = l1;
            }
        }

        const bool any_clip = pair_outputs<Lanes>(L, linked_new, linked_old, g0, any_voice, voice, rs, steep, clipping,
                                                  w4, used_row, ys);
        if (clipping) ClipBothChannels(L, any_clip, w4, w5, ys);
        if (slot == 3 || i == n - 1) rows.Scatter(i - slot, slot + 1);
    }
}

// A raised read flag clears the band's second maximum (as every clip call
// does); an exceeding sample goes through the clip.
template <class Row>
void Multiband::ClipBothChannels(const Row& L, bool any_clip, float w4, float w5, float* ys) {
    const bool any_read = any_flag_raised<sizeof clip_read>(&clip_read[0][0]);
    if (!any_read && !any_clip) return;
    for (int32_t idx = 0; idx < kFlat; idx++) {
        if (!L.clip_band[idx]) continue;
        const int32_t c = idx / kLimiterBands, k = idx % kLimiterBands;
        const BandClipMeter meter{&clip_max[0][c][k], &clip_max[1][c][k], &clip_read[c][k], &clip_count[k]};
        ys[idx] = band_clip_sample(ys[idx], params_.clip[k + 1], applied_ceiling[k], w4, w5, meter);
    }
}

// The band loop of one channel (kChannels 1) or of both in one pass
// (kChannels 2, channel `first` + ch in place ch), for blocks whose channels
// do not interact (stereo enhancer off): the ten bands as one row of 12
// (lanes 10 and 11 unused), in `lanes`: three four-lane vectors (MbLanes)
// or, where the build has eight lanes, one eight-lane and one four-lane
// vector (MbRow12), which takes two instructions per operation instead of
// three. Each channel's state runs in its own locals and goes back to the
// run state (and, at the start of the next block's overlap, to the saved
// state) of that channel only, so that the two channels can run on two
// threads. In one pass the two channels' steps of a sample stand side by
// side: their chains of dependent operations are independent, and the
// processor overlaps them where one channel's chain alone leaves it
// waiting. Every lane does the scalar loop's operations for its band in
// the same order (bit-identical results).
template <int32_t kChannels, class LaneSet>
void Multiband::BandLoopChannels(const BandLoopTerms& t, LaneSet lanes, int32_t first) {
    static_assert(kChannels == 1 || kChannels == 2, "one channel or both");
    const MultibandLimiterSettings& st = *t.st;
    using Lanes = decltype(lanes);
    using V = typename Lanes::V;
    constexpr int32_t kW = Lanes::kWidth;
    constexpr int32_t kRowVectors = kChannelRow / kW;
    const BandLanes<Lanes, kChannelRow> L(st, applied_ceiling, t.voice, t.voice_first, t.voice_last, t.clipping);
    // Both channels run the steepness counter alike from the block's start.
    // (The loops over the channels are unrolled, so that each channel's
    // state stays in registers or fixed slots rather than in arrays indexed
    // at run time.)
    int32_t counter = t.share_counter;
    ChannelLoopRows state[kChannels];
    ChannelClips meters[kChannels];
    ChannelSampleRows rows[kChannels];
    // The running state in vectors across samples.
    V G[kChannels][kRowVectors], H[kChannels][kRowVectors], U[kChannels][kRowVectors], S[kChannels][kRowVectors],
        SS[kChannels][kRowVectors];
    V CAP[kChannels][kRowVectors] = {};  // the gains at the save point
    _Pragma("GCC unroll 2")
    for (int32_t ch = 0; ch < kChannels; ch++) {
        const int32_t c = first + ch;
        state[ch] = ChannelLoopRows(run, c, t.eq_pos, t.F);
        meters[ch] = ChannelClips(clip_max, clip_read[c], c, t.clipping);
        const int32_t row0 = c * kLimiterBands;
        rows[ch].raw = work_ + kRawOffset + row0 * kBandRow;
        rows[ch].input = work_ + kDetOffset + row0 * kBandRow;  // the limiter's input of LimiterInput
        rows[ch].out = work_ + kOutOffset + row0 * kBandRow;
        rows[ch].zeros = work_ + kZeroOffset;
        _Pragma("GCC unroll 4")
        for (int32_t v = 0; v < kRowVectors; v++) {
            G[ch][v] = Lanes::loadu(state[ch].gain + kW * v);
            H[ch][v] = Lanes::loadu(state[ch].ramp + kW * v);
            U[ch][v] = Lanes::loadu(state[ch].used + kW * v);
            S[ch][v] = Lanes::loadu(state[ch].steep + kW * v);
            SS[ch][v] = Lanes::loadu(state[ch].steep_step + kW * v);
        }
    }
    auto store_state = [&](int32_t ch) {
        _Pragma("GCC unroll 4")
        for (int32_t v = 0; v < kRowVectors; v++) {
            Lanes::storeu(state[ch].gain + kW * v, G[ch][v]);
            Lanes::storeu(state[ch].ramp + kW * v, H[ch][v]);
            Lanes::storeu(state[ch].used + kW * v, U[ch][v]);
            Lanes::storeu(state[ch].steep + kW * v, S[ch][v]);
            Lanes::storeu(state[ch].steep_step + kW * v, SS[ch][v]);
        }
    };
    // The state at the start of the next block's overlap, and the gain histogram.
    auto save = [&](int32_t ch) {
        const int32_t c = first + ch;
        state[ch].Put(saved, c, counter);
        for (int32_t k = 0; k < kLimiterBands; k++) histogram[c][k][band_histogram_bucket(state[ch].gain[k])]++;
        if (c == 0) histogram_entries++;
    };

    // The loop's settings as locals: read through the captured references
    // they would be loaded again every sample (the loop's stores might
    // reach them, as far as the compiler knows).
    const int32_t count = t.n, ovl = t.m_overlap, save_i = t.save_at;
    const bool steep_l = t.steep_on, clip_l = t.clipping;
    const bool voice_l_on = t.voice > 1.05f && t.voice_first <= t.voice_last;
    const float lock_l = t.lock, share_l = t.share, voice_l = t.voice;
    const Simd4Native::V lock_kg = Simd4Native::set(1.0f - t.lock / 2, t.lock / 2, t.lock / 2, 1.0f - t.lock / 2);
    const float* const w4_table = weight4;
    const float* const w5_table = weight5;
    for (int32_t i = 0; i < count; i++) {
        const int32_t slot = i & 3;
        if (slot == 0) {
            _Pragma("GCC unroll 2")
            for (int32_t ch = 0; ch < kChannels; ch++) rows[ch].Gather(i, count, ovl);
        }
        if (i == save_i) {
            _Pragma("GCC unroll 2")
            for (int32_t ch = 0; ch < kChannels; ch++) {
                store_state(ch);
                save(ch);
                _Pragma("GCC unroll 4")
                for (int32_t v = 0; v < kRowVectors; v++) CAP[ch][v] = G[ch][v];
            }
        }
        const bool tail = i >= save_i;
        const bool in_overlap = i < ovl;
        const float u = in_overlap ? 1.0f : table_at(w4_table, i);
        const float w4 = table_at(w4_table, i), w5 = table_at(w5_table, i);

        if (steep_l) {
            // New increments of the factors Q (the steepness update of
            // the scalar loop for each channel).
            if (counter == 0) {
                _Pragma("GCC unroll 2")
                for (int32_t ch = 0; ch < kChannels; ch++)
                    steep_increments_lanes<Lanes>(L, U[ch], state[ch].eq, state[ch].F, state[ch].env_up_hi,
                                                  state[ch].env_up_lo, state[ch].env_down_hi, state[ch].env_down_lo,
                                                  S[ch], SS[ch]);
            }
            counter = (counter + 1) & 15;
            _Pragma("GCC unroll 2")
            for (int32_t ch = 0; ch < kChannels; ch++) {
                _Pragma("GCC unroll 4")
                for (int32_t v = 0; v < kRowVectors; v++) S[ch][v] = S[ch][v] + SS[ch][v];
            }
        }

        V gs[kChannels][kRowVectors], ln[kChannels][kRowVectors], lo[kChannels][kRowVectors];
        uint32_t over_bits[kChannels];
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++)
            channel_limiter_step<Lanes>(L, rows[ch].x[slot], u, share_l, tail, G[ch], H[ch], CAP[ch], gs[ch]);
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++)
            channel_linked_gains<Lanes>(G[ch], gs[ch], lock_l, lock_kg, ln[ch], lo[ch]);
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++)
            over_bits[ch] = channel_outputs<Lanes>(L, ln[ch], lo[ch], gs[ch], voice_l_on, voice_l, S[ch],
                                                   rows[ch].r[slot], clip_l, w4, U[ch], rows[ch].y[slot]);
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++) {
            if (clip_l && (meters[ch].any_read || over_bits[ch] != 0))
                meters[ch].Clip(L, st, applied_ceiling, w4, w5, over_bits[ch], rows[ch].y[slot]);
            if (slot == 3 || i == count - 1) rows[ch].Scatter(i - slot, slot + 1);
        }
    }
    _Pragma("GCC unroll 2")
    for (int32_t ch = 0; ch < kChannels; ch++) {
        const int32_t c = first + ch;
        store_state(ch);
        if (save_i == count) save(ch);
        state[ch].Put(run, c, counter);
        meters[ch].Put(clip_max, channel_clips_[c], c);
    }
}

void Multiband::ProcessChannels(float* channels, uint8_t diff, ChannelJobs* jobs) {
    const int32_t n = size;
    if (!work_ || !weights_ || !channels || n > kMultibandMaxBlock || n < 32 || log2_size < kFftSetupFirstLog2 ||
        log2_size > kFftSetupLastLog2)
        return;
    const RealFftSetup* fft = fft_setups[log2_size];
    if (!fft) return;
    const int32_t m_overlap = std::clamp(overlap, 0, n);
    share_.ch[0] = channels;
    share_.ch[1] = channels + kBlockChannelStride;
    share_.fft = fft;
    share_.overlap = m_overlap;
    share_.diff = diff;
    UpdateRewindow();
    stream_active_ = StreamSplitRuns(n, m_overlap);

    // 5, 6. Analysis (spectra with the Nyquist value at slot N), band split
    // and the overlap-added band signals, channel by channel.
    for (int32_t k = 0; k < kLimiterBands; k++) clip_count[k] = 0;

    // Load the state saved at the start of this block's overlap.
    run = saved;
    run.Sanitize();

    // 7 - 9. Per sample: steepness protection, stereo enhancer, band limiter.
    const BandLoopTerms terms = LoopTerms(m_overlap);
    if (optimised_path() && !terms.boost) {
        RunChannelLoops(terms, jobs);
        return;
    }
    RunShares(kShareSplit, jobs);
    if (optimised_path()) {
        BandLoopFourLane(terms, Simd4Native{});
    } else {
        BandLoopScalar(terms);
    }
    if (terms.save_at == n) SaveState();

    // 10 - 12. Final limiter, post filter and sum, output, channel by channel.
    RunShares(kShareSum, jobs);
    processed = 1;
    NoteMeters();
}

// The table that the band split and the post filter divide and multiply by,
// made again when the window changed (it is the block's, which the
// processing threads each bring their own of).
void Multiband::UpdateRewindow() {
    const int32_t n = size;
    // The band split and the post filter work on the block divided by
    // s = sqrt(W4) (at least 0.1) and multiply their band signals by s again.
    // The block carries the window W4, and cutting a band out of it in the
    // FFT domain filters it circularly: what a narrow band's response spreads
    // past one end of the block comes back at the other, in full. Where two
    // neighbouring bands hold different gains under a note, that error does
    // not cancel in the overlap-add, and a held 80 Hz note between bands 2
    // and 3 came out with lines at the block rate of -55 dBc even with the
    // gains held still. Split this way the block is filtered under the
    // window's square root and the result faded out by it again, so the
    // wrapped part is weighted down towards the block's ends while the bands
    // still add up to the block exactly (s cancels) and each band signal
    // still carries the window.
    share_.rewindow = weight4 != nullptr;
    share_.rewindow_new = false;
    if (!share_.rewindow) return;
    float* s = work_ + kRewindowOffset;
    float* made_from = s + 2 * kMultibandMaxBlock;
    if (rewindow_size_ == n && std::memcmp(made_from, weight4, sizeof(float) * n) == 0) return;
    share_.rewindow_new = true;
    for (int32_t i = 0; i < n; i++) {
        s[i] = std::max(std::sqrt(std::max(weight4[i], 0.0f)), 0.1f);
        s[kMultibandMaxBlock + i] = 1.0f / s[i];
    }
    std::memcpy(made_from, weight4, sizeof(float) * n);
    rewindow_size_ = n;
}

Multiband::BandLoopTerms Multiband::LoopTerms(int32_t m_overlap) const {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = size;
    BandLoopTerms terms;
    terms.st = &st;
    terms.n = n;
    terms.m_overlap = m_overlap;
    terms.steep_on = st.steepness_on != 0;
    terms.boost = st.stereo_boost_active != 0;
    terms.lock = st.lock_bands_1_2;
    terms.share = st.limiter_share;
    terms.voice = st.voice_protection;
    terms.voice_first = std::clamp(st.voice_first_band, 1, kLimiterBands) - 1;
    terms.voice_last = std::clamp(st.voice_last_band, 1, kLimiterBands) - 1;
    terms.clipping = st.clipping_on != 0;
    terms.strength = std::max(st.stereo_strength, 0.001f);
    // The samples from the save point on are passed again by the next block,
    // from the state saved there and with the band's own signal across the
    // overlap; this block's pass over them only shapes its fading tail. There
    // the limiter reads the windowed band signal against the windowed
    // target, and a narrow band's windowed signal does not follow the window
    // exactly: a steady band read low in the tail's first half, the gain
    // recovered above the value the next pass gives the same samples, and a
    // held bass note came out with lines at the block rate. From the save
    // point on the gain therefore follows its law but stays at most the gain
    // of the save point: it falls for a level that rises there and recovers
    // between the crests of a steady one, and its rise past the save point is
    // left to the next block's pass.
    terms.save_at = n - m_overlap;
    terms.share_counter = run.steep_counter;
    for (int32_t k = 0; k < kLimiterBands; k++) {
        terms.eq_pos[k] = st.equalizer_on ? st.equalize[k + 1] : 1.0f;
        terms.F[k] = 1.0f + crossover_width[k] * st.steepness;
    }
    return terms;
}

// Each channel's whole share per thread: split, band loop and, with flat
// response, the sum. That sum runs before the block's clip counts are in
// (they are known only when both loops are done) and reads them as the
// block's start left them, 0; of its bands only the stream split's joining
// band reads them (see SumChannel), so with flat response that band is
// faded above its crossover for the post filter alone, not for clipping.
// Where channel 1's shares run on this thread anyway (shares kept on the
// poster, or no jobs), both channels are split, then go through one band
// loop together, then are summed, with flat response also before the clip
// counts are in: the channels' shares touch only their own band rows and
// state, so every value is the one the per-channel order gives.
void Multiband::RunChannelLoops(const BandLoopTerms& terms, ChannelJobs* jobs) {
    saved = run;  // the fields that no channel loop writes
    std::memset(channel_clips_, 0, sizeof channel_clips_);
#if defined(KV_SIMD8)
    using LaneSet = MbRow12;
#else
    using LaneSet = MbLanes<Simd4Native>;
#endif
    const bool paired = !jobs || jobs->SharesOnPoster();
    const bool fused = params_.flat_response != 0;
    if (paired) {
        RunShares(kShareSplit, nullptr);
        BandLoopChannels<2>(terms, LaneSet{}, 0);
        if (fused) RunShares(kShareSum, nullptr);
    } else {
        auto loop_of = [&](int32_t c) { BandLoopChannels<1>(terms, LaneSet{}, c); };
        share_.loop = [](void* user, int32_t c) { (*static_cast<decltype(loop_of)*>(user))(c); };
        share_.loop_user = &loop_of;
        RunShares(kShareSplit | kShareLoop | (fused ? kShareSum : 0), jobs);
        share_.loop = nullptr;
        share_.loop_user = nullptr;
    }
    for (int32_t k = 0; k < kLimiterBands; k++) clip_count[k] = channel_clips_[0][k] + channel_clips_[1][k];
    if (!fused) RunShares(kShareSum, paired ? nullptr : jobs);
    processed = 1;
    NoteMeters();
}

// The per-sample band loop of both channels, one value at a time (the form
// the lane loops are held to).
void Multiband::BandLoopScalar(const BandLoopTerms& t) {
    const MultibandLimiterSettings& st = *t.st;
    auto steepness_step = [&] { SteepnessStep(t); };
    auto stereo_boost = [&](int32_t k, float x0, float x1, float& r0, float& r1, float own[2], float u, float u6) {
        StereoBoost(t, k, x0, x1, r0, r1, own, u, u6);
    };
    for (int32_t i = 0; i < t.n; i++) {
        if (i == t.save_at) SaveState();
        const bool in_overlap = i < t.m_overlap;
        const float u = in_overlap ? 1.0f : table_at(weight4, i);
        const float w4 = table_at(weight4, i), w5 = table_at(weight5, i);
        const float u6 = in_overlap ? 1.0f : table_at(weight6, i);

        if (t.steep_on) steepness_step();

        float x[2][kLimiterBands], r[2][kLimiterBands], g0[2][kLimiterBands];
        for (int32_t k = 0; k < kLimiterBands; k++) {
            for (int32_t c = 0; c < 2; c++) {
                const float raw = BandSignal(kRawOffset, c, k)[i];
                r[c][k] = raw;
                x[c][k] = BandSignal(kDetOffset, c, k)[i];
                g0[c][k] = run.gain[c][k];
            }
        }

        for (int32_t k = 0; k < kLimiterBands; k++) {
            const float v = applied_ceiling[k];
            const float up = st.upspeed[k + 1], down = st.downspeed[k + 1];
            float own[2] = {x[0][k], x[1][k]};
            if (t.boost && k >= 2) stereo_boost(k, x[0][k], x[1][k], r[0][k], r[1][k], own, u, u6);
            for (int32_t c = 0; c < 2; c++) {
                const float xk = own[c];
                const float xl = k > 0 ? x[c][k - 1] : 0.7625f * xk;
                const float xu = k < kLimiterBands - 1 ? x[c][k + 1] : 0.7625f * xk;
                const float target = v * u;
                const float level = std::max(std::fabs(xk), std::fabs((xl + xk + xu) * kNeighbourWeight[k]));
                float& g = run.gain[c][k];
                gain_law(g, run.ramp[c][k], (level + t.share * target) * g, target, down, up);
                if (i >= t.save_at) g = std::min(g, saved.gain[c][k]);

                // Gains used for the linking (lock of bands 1 and 2 from the
                // gains at the start of the sample).
                auto linked = [&](int32_t j) -> float {
                    if (t.lock > 0.0f && j <= 1) {
                        const float a = g0[c][0], b = g0[c][1];
                        if (!(a > 0.0f && b > 0.0f)) return j == 0 ? a : b;
                        return j == 0 ? 1.0f / ((1.0f - t.lock / 2) / a + (t.lock / 2) / b)
                                      : 1.0f / ((t.lock / 2) / a + (1.0f - t.lock / 2) / b);
                    }
                    return run.gain[c][j];
                };
                const float gk = linked(k);
                float used;
                if (k == 0) used = std::min((2.0f * gk + linked(1)) / 3.0f, gk);
                else if (k == kLimiterBands - 1) used = std::min((linked(k - 1) + 2.0f * gk) / 3.0f, gk);
                else used = std::min((linked(k - 1) + gk + linked(k + 1)) / 3.0f, gk);

                if (t.voice > 1.05f && k >= t.voice_first && k <= t.voice_last) {
                    // Neighbours outside bands 1 .. 10 count as the band itself.
                    auto at = [&](int32_t j) { return j >= 0 && j < kLimiterBands ? g0[c][j] : g0[c][k]; };
                    const float ref =
                        std::max(g0[c][k], std::min(std::min(at(k - 2), at(k + 2)), std::max(at(k - 1), at(k + 1))));
                    used = std::max(std::min(t.voice * used, ref), used);
                }
                run.used[c][k] = used;

                float y = r[c][k] * run.steep[c][k] * used;
                if (t.clipping && st.clip[k + 1] < 20.0f) {
                    const BandClipMeter meter{&clip_max[0][c][k], &clip_max[1][c][k], &clip_read[c][k],
                                              &clip_count[k]};
                    y = band_clip_sample(y, st.clip[k + 1], v, w4, w5, meter);
                }
                BandSignal(kOutOffset, c, k)[i] = y;
            }
        }
    }
}

void Multiband::NoteMeters() {
    for (int32_t k = 0; k < kLimiterBands; k++)
        for (int32_t c = 0; c < 2; c++) band_meters[k].Note(c, run.used[c][k], run.gain[c][k], 1.0f);
}

void Multiband::ReportMeters(MeterSink& sink) const { sink.HoldRow("multiband_limiter", 0, band_meters, kLimiterBands); }
