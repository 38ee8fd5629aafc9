// The steps of the multiband limiter's per-sample band loop, over the lane
// types of runtime/simd4.h (Simd4Lanes, Simd12Row where the build has eight
// lanes, and Simd1Lanes, the loop's scalar form): the band rows' per-lane
// constants, the limiter's gain law, the linked and voice-protected gains,
// the steepness sweeps and the moves of four samples between the band
// buffers and the loop's rows. Every lane does the same operations for its
// band in the same order in every form, so all forms give the same bits.
// Included by band_loop.cpp and the steps' test alone: its helpers are their
// files' own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(KV_SIMD8)
#include <immintrin.h>
#endif

#include "dsp/filters/band_engine.h"
#include "modules/dynamics/multiband_limiter/work_layout.h"
#include "runtime/simd4.h"

namespace {

using namespace multiband_work;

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

// Neighbour-sum weights of the band detector, bands 1 .. 10.
constexpr float kNeighbourWeight[kLimiterBands] = {
    40.0f / 183, 40.0f / 183, 40.0f / 183, 40.0f / 183, 40.0f / 183 * 12 / 11,
    40.0f / 183 * 13 / 11, 40.0f / 183 * 14 / 11, 40.0f / 183 * 16 / 11, 40.0f / 183 * 18 / 11,
    40.0f / 183 * 20 / 11};

inline float table_at(const float* table, int32_t i) { return band_weight_at(table, i); }

inline void gain_law(float& g, float& h, float d, float target, float down, float up) {
    band_gain_law(g, h, d, target, down, up);
}
inline float sane(float v, float neutral) { return band_state_sane(v, neutral); }

// Bands 1 and 2 locked together by `lock`: each takes a weighted harmonic
// mean of the two gains (positive gains only), 1 / ((1 - lock / 2) / a +
// (lock / 2) / b) and 1 / ((lock / 2) / a + (1 - lock / 2) / b), with the
// four quotients in one vector division and the two reciprocals in another.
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
// of Lanes::kWidth lanes: lane idx is band idx, and the lanes past band 10
// are unused and hold neutral values. The row's vectors are the fewest that
// hold the ten bands (three of four lanes, one of 12, ten of one).
template <class Lanes, int32_t N>
struct BandLanes {
    static constexpr int32_t kWidth = Lanes::kWidth;
    static constexpr int32_t kVectors = (kLimiterBands + kWidth - 1) / kWidth;
    static_assert(kVectors * kWidth <= N, "the band row holds its vectors");
    using M = typename Lanes::M;
    alignas(16) float ceiling[N], down[N], keep[N], up[N], up4[N], weight[N], clip[N];
    uint8_t clip_band[N];
    M band[kVectors], first[kVectors], last[kVectors], voice[kVectors], clips[kVectors], m1[kVectors], m2[kVectors],
        p1[kVectors], p2[kVectors];

    BandLanes(const MultibandLimiterSettings& st, const float* applied_ceiling, float voice_factor,
              int32_t voice_first, int32_t voice_last, bool clipping) {
        uint8_t in_band[N], first_band[N], last_band[N], voice_band[N], has_m1[N], has_m2[N], has_p1[N], has_p2[N];
        for (int32_t idx = 0; idx < N; idx++) {
            const int32_t k = idx;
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

    // The layout masks of vector j, made from constants, so that in a loop
    // unrolled over the vectors a select whose lanes all agree folds away and
    // the others take a fixed blend.
    template <class LaneOn>
    M layout(int32_t j, const M* stored, LaneOn on) const {
        if constexpr (kWidth == 4) return Lanes::mask(on(4 * j), on(4 * j + 1), on(4 * j + 2), on(4 * j + 3));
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

// Steepness protection of one channel on a one-channel BandLanes row (vectors
// of used gains U and factors S): the up and down sweeps over the used gains
// G = U x eq give every band a new per-sample increment of its factor Q
// (F: the bands' crossover factors). The down sweep reads only the previous
// update of the band above, so it runs in lanes, as does the new increment;
// the up sweep goes band by band. The rows up_* hold kWidth kVectors floats,
// down_* four more (read past the last band, whose lanes take G instead); the
// unused lanes of the increments stay 0.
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

// Element k + kShift (kShift -2 .. 2) of a row held in consecutive vectors,
// for the lanes k of vector v, 0 past either end of the row: the lanes' own
// neighbour shifts across two vectors, or for one lane the vector kShift away.
template <class Lanes, int32_t kShift, int32_t kVectors>
[[gnu::always_inline]] inline typename Lanes::V row_neighbour(const typename Lanes::V (&row)[kVectors], int32_t v) {
    static_assert(kShift != 0 && kShift >= -2 && kShift <= 2, "a neighbour one or two elements away");
    const typename Lanes::V zero = Lanes::set1(0.0f);
    if constexpr (Lanes::kWidth == 1) {
        return v + kShift >= 0 && v + kShift < kVectors ? row[v + kShift] : zero;
    } else if constexpr (kShift < 0) {
        const typename Lanes::V before = v > 0 ? row[v - 1] : zero;
        return kShift == -1 ? Lanes::prev1(before, row[v]) : Lanes::prev2(before, row[v]);
    } else {
        const typename Lanes::V after = v + 1 < kVectors ? row[v + 1] : zero;
        return kShift == 1 ? Lanes::next1(row[v], after) : Lanes::next2(row[v], after);
    }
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
// which land in the unused lanes), in the four-lane form O. The floats of x
// before and after its row's lanes stay zero.
template <class O>
struct ChannelSampleRows {
    alignas(16) float r[4][kChannelRow] = {}, x[4][kChannelRow + 4] = {}, y[4][kChannelRow];
    const float* raw;    // band 1's raw signal of the channel; band k kBandRow floats further on
    const float* input;  // band 1's limiter input
    float* out;          // band 1's output
    const float* zeros;  // a band row of zeros

    [[gnu::always_inline]] inline void RowsOf(const float* band1, int32_t i0, float* rows, int32_t stride) {
#if defined(KV_SIMD8)
        if constexpr (std::is_same_v<O, Simd4Native>) {
            EightBandRows(band1, i0, rows, stride);
            return;
        }
#endif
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
#if defined(KV_SIMD8)
    // RowsOf in eight lanes: bands 1 .. 4 and 5 .. 8 of a sample side by
    // side in the halves (one transposition of both halves, one 32-byte
    // store a sample), bands 9 and 10 interleaved as pairs (two floats a
    // sample). The row's last two lanes are not written: they keep the zeros
    // they were made with, which the four-lane form writes there.
    [[gnu::always_inline]] inline void EightBandRows(const float* band1, int32_t i0, float* rows, int32_t stride) {
        using W = Simd8Native;
        W::V v[4];
        _Pragma("GCC unroll 4")
        for (int32_t b = 0; b < 4; b++) v[b] = W::load_halves(band1 + b * kBandRow + i0, band1 + (b + 4) * kBandRow + i0);
        W::transpose_halves(v[0], v[1], v[2], v[3]);
        _Pragma("GCC unroll 4")
        for (int32_t slot = 0; slot < 4; slot++) W::storeu(rows + slot * stride, v[slot]);
        const __m128 a = _mm_loadu_ps(band1 + 8 * kBandRow + i0), b = _mm_loadu_ps(band1 + 9 * kBandRow + i0);
        const __m128 lo = _mm_unpacklo_ps(a, b), hi = _mm_unpackhi_ps(a, b);
        _mm_storel_pi(reinterpret_cast<__m64*>(rows + 8), lo);
        _mm_storeh_pi(reinterpret_cast<__m64*>(rows + stride + 8), lo);
        _mm_storel_pi(reinterpret_cast<__m64*>(rows + 2 * stride + 8), hi);
        _mm_storeh_pi(reinterpret_cast<__m64*>(rows + 3 * stride + 8), hi);
    }
    // Scatter of four whole samples in eight lanes, the inverse of
    // EightBandRows.
    [[gnu::always_inline]] inline void EightBandOutputs(float* to) {
        using W = Simd8Native;
        W::V v[4];
        _Pragma("GCC unroll 4")
        for (int32_t slot = 0; slot < 4; slot++) v[slot] = W::loadu(y[slot]);
        W::transpose_halves(v[0], v[1], v[2], v[3]);
        _Pragma("GCC unroll 4")
        for (int32_t b = 0; b < 4; b++) W::store_halves(to + b * kBandRow, to + (b + 4) * kBandRow, v[b]);
        const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(y[0] + 8)),
                                        reinterpret_cast<const __m64*>(y[1] + 8));
        const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(y[2] + 8)),
                                        reinterpret_cast<const __m64*>(y[3] + 8));
        _mm_storeu_ps(to + 8 * kBandRow, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(to + 9 * kBandRow, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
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
#if defined(KV_SIMD8)
        if constexpr (std::is_same_v<O, Simd4Native>) {
            EightBandOutputs(to);
            return;
        }
#endif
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
// are the row read from one float earlier and one float later. The band's
// own value comes from `own` (xs + 1, or the stereo enhancer's row).
template <class Lanes, class Row, int32_t kVectors>
[[gnu::always_inline]] inline void channel_limiter_step(const Row& L, const float* xs, const float* own, float u,
                                                        float share, bool tail,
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
        const V xk = Lanes::loadu(own + kW * v);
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
        } else if constexpr (Lanes::kWidth == 1) {
            float l0, l1;
            lock_pair_lanes<Simd4Lanes<Simd4Generic>>(gs[0], gs[1], lock, l0, l1);
            ln[0] = lo[0] = l0;
            ln[1] = lo[1] = l1;
        } else {
            float l0, l1;
            lock_pair_lanes<Simd4Lanes<Simd4Native>>(Lanes::lane(gs[0], 0), Lanes::lane(gs[0], 1), lock, l0, l1);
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
    const V clip_scale = Lanes::set1(0.8f * w4 + 0.2f);
    uint32_t over_bits = 0;
    _Pragma("GCC unroll 4")
    for (int32_t v = 0; v < kVectors; v++) {
        const V mid = ln[v];
        const V left = row_neighbour<Lanes, -1>(ln, v);
        const V right = row_neighbour<Lanes, 1>(lo, v);
        V used = linked_used<Lanes>(L, v, mid, left, right);
        if (voice_on) {
            used = voice_protected<Lanes>(L, v, used, voice, gs[v], row_neighbour<Lanes, -2>(gs, v),
                                          row_neighbour<Lanes, -1>(gs, v), row_neighbour<Lanes, 1>(gs, v),
                                          row_neighbour<Lanes, 2>(gs, v));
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
    // clip, which lowers the flags of those bands. (Inlined into the band
    // loop: called, it cost the two-channel pass about 4 %.)
    template <class Row>
    [[gnu::always_inline]] inline void Clip(const Row& L, const MultibandLimiterSettings& st,
                                            const float* applied_ceiling, float w4, float w5,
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

}  // namespace
