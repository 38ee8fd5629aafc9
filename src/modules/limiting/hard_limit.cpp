#include "modules/limiting/hard_limit.h"

#include <cmath>
#include <cstring>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/composite_feed.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/fft_resample.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

// max and min that return the other operand when one is not a number. The
// four-lane forms below pick lanes by the same rule, so both give the same bits.
inline float nan_max(float a, float b) { return (a >= b || b != b) ? a : b; }
inline float nan_min(float a, float b) { return (a <= b || b != b) ? a : b; }

// The vector operations the gain kernels need beyond simd4.h: lane-wise
// NaN-ignoring max and min, and division.
struct GenericOps {
    using V = Simd4Generic::V;
    static V set1(float x) { return Simd4Generic::set1(x); }
    static V loadu(const float* p) { return Simd4Generic::loadu(p); }
    static void storeu(float* p, V a) { Simd4Generic::storeu(p, a); }
    static void transpose(V& a, V& b, V& c, V& d) { Simd4Generic::transpose(a, b, c, d); }
    static V max(V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = nan_max(a.f[j], b.f[j]);
        return r;
    }
    static V min(V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = nan_min(a.f[j], b.f[j]);
        return r;
    }
    static V div(V a, V b) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = a.f[j] / b.f[j];
        return r;
    }
};

#if defined(__GNUC__) || defined(__clang__)
struct NativeOps {
    using V = Simd4Native::V;
    static V set1(float x) { return Simd4Native::set1(x); }
    static V loadu(const float* p) { return Simd4Native::loadu(p); }
    static void storeu(float* p, V a) { Simd4Native::storeu(p, a); }
    static void transpose(V& a, V& b, V& c, V& d) { Simd4Native::transpose(a, b, c, d); }
    static V max(V a, V b) { return ((a >= b) | (b != b)) ? a : b; }
    static V min(V a, V b) { return ((a <= b) | (b != b)) ? a : b; }
    static V div(V a, V b) { return a / b; }
};
#else
using NativeOps = GenericOps;
#endif

// Four lanes: sample j + i of a group is lane i, its values one load.
template <class Ops>
struct FourSamples {
    using V = typename Ops::V;
    static constexpr int32_t W = 4;
    static V load_values(const float* v, size_t) { return Ops::loadu(v); }
};

#if defined(KV_SIMD8)
// Eight lanes: samples j .. j + 3 in the low half, j + 4 .. j + 7 in the high
// half; the 4 x 4 transpose runs in each half, so lane i of a result is
// sample j + i as in the four-lane form.
struct EightSamples {
    using V = Simd8Native::V;
    using I = Simd8Native::I;
    static constexpr int32_t W = 8;
    static V set1(float x) { return Simd8Native::set1(x); }
    static V loadu(const float* p) { return Simd8Native::loadu(p); }
    static void storeu(float* p, V a) { Simd8Native::storeu(p, a); }
    // The four values of a sample (low half) and of the sample four later.
    static V load_values(const float* v, size_t four_later) {
        return V(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(v)), _mm_loadu_ps(v + four_later), 1));
    }
    template <int... L>
    static V shuffle(V a, V b) {
#if defined(__clang__)
        return __builtin_shufflevector(a, b, L...);
#else
        return __builtin_shuffle(a, b, I{L...});
#endif
    }
    static void transpose(V& a, V& b, V& c, V& d) {
        const V t0 = shuffle<0, 8, 1, 9, 4, 12, 5, 13>(a, b);    // a0 b0 a1 b1 | a4 b4 a5 b5
        const V t1 = shuffle<2, 10, 3, 11, 6, 14, 7, 15>(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
        const V t2 = shuffle<0, 8, 1, 9, 4, 12, 5, 13>(c, d);
        const V t3 = shuffle<2, 10, 3, 11, 6, 14, 7, 15>(c, d);
        a = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t0, t2);
        b = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t0, t2);
        c = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t1, t3);
        d = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t1, t3);
    }
    static V max(V a, V b) { return ((a >= b) | (b != b)) ? a : b; }
    static V min(V a, V b) { return ((a <= b) | (b != b)) ? a : b; }
    static V div(V a, V b) { return a / b; }
};
#endif

// Peak gains of n samples.
//   span 0:   the measure of sample j is extra[j] (the samples at block rate);
//   span 4/16: the largest and smallest of values[span j .. span j + span - 1]
//             and of the extra value, which is extra_scale x[j] (0 when x is null).
// g[j] = numerator / (max(k_pos W[j] hi, 32768) + max(0, -32768 - k_neg W[j] lo)).
struct PeakParams {
    const float* values;
    int32_t span;
    const float* x;
    float extra_scale;
    const float* w;
    float k_pos;
    float k_neg;
    float numerator;
};

// One sample, in the order the four-lane form computes it.
inline void sample_peaks(const PeakParams& p, int32_t j, float& hi, float& lo) {
    const float extra = p.x ? p.extra_scale * p.x[j] : 0.0f;
    if (p.span == 0) {
        hi = extra;
        lo = extra;
        return;
    }
    const float* v = p.values + static_cast<size_t>(p.span) * j;
    float acc_hi[4], acc_lo[4];
    for (int l = 0; l < 4; l++) acc_hi[l] = acc_lo[l] = v[l];
    for (int32_t k = 4; k < p.span; k += 4) {
        for (int l = 0; l < 4; l++) {
            acc_hi[l] = nan_max(acc_hi[l], v[k + l]);
            acc_lo[l] = nan_min(acc_lo[l], v[k + l]);
        }
    }
    hi = nan_max(nan_max(nan_max(acc_hi[0], acc_hi[1]), nan_max(acc_hi[2], acc_hi[3])), extra);
    lo = nan_min(nan_min(nan_min(acc_lo[0], acc_lo[1]), nan_min(acc_lo[2], acc_lo[3])), extra);
}

inline float sample_gain(const PeakParams& p, int32_t j) {
    float hi, lo;
    sample_peaks(p, j, hi, lo);
    const float pos = p.k_pos * p.w[j] * hi;
    const float neg = p.k_neg * p.w[j] * lo;
    return p.numerator / (nan_max(pos, HardLimit::kFullScale) +
                          nan_max(0.0f, -HardLimit::kFullScale - neg));
}

// Groups of G::W samples from sample j while whole groups remain, each lane
// the operations of sample_gain in its order; returns the first sample not
// done. G is an ops type with its group's value loads (FourSamples<Ops> over
// a four-lane ops type, or EightSamples).
template <class Ops, class G>
int32_t peak_gain_groups(const PeakParams& p, float* g, int32_t n, int32_t j) {
    using V = typename Ops::V;
    constexpr int32_t W = G::W;
    const V full = Ops::set1(HardLimit::kFullScale);
    const V minus_full = Ops::set1(-HardLimit::kFullScale);
    const V zero = Ops::set1(0.0f);
    const V k_pos = Ops::set1(p.k_pos);
    const V k_neg = Ops::set1(p.k_neg);
    const V numerator = Ops::set1(p.numerator);
    const V extra_scale = Ops::set1(p.extra_scale);
    const size_t four_later = static_cast<size_t>(p.span) * 4;
    for (; j + W <= n; j += W) {
        const V extra = p.x ? extra_scale * Ops::loadu(p.x + j) : zero;
        V hi = extra, lo = extra;
        if (p.span > 0) {
            V mx[4], mn[4];
            for (int i = 0; i < 4; i++) {
                const float* v = p.values + static_cast<size_t>(p.span) * (j + i);
                mx[i] = mn[i] = G::load_values(v, four_later);
                for (int32_t k = 4; k < p.span; k += 4) {
                    const V t = G::load_values(v + k, four_later);
                    mx[i] = Ops::max(mx[i], t);
                    mn[i] = Ops::min(mn[i], t);
                }
            }
            Ops::transpose(mx[0], mx[1], mx[2], mx[3]);
            Ops::transpose(mn[0], mn[1], mn[2], mn[3]);
            hi = Ops::max(Ops::max(Ops::max(mx[0], mx[1]), Ops::max(mx[2], mx[3])), extra);
            lo = Ops::min(Ops::min(Ops::min(mn[0], mn[1]), Ops::min(mn[2], mn[3])), extra);
        }
        const V w = Ops::loadu(p.w + j);
        const V pos = k_pos * w * hi;
        const V neg = k_neg * w * lo;
        Ops::storeu(g + j, Ops::div(numerator, Ops::max(pos, full) + Ops::max(zero, minus_full - neg)));
    }
    return j;
}

// Eight samples at a time where the build has eight lanes, then four, then
// one: the same bits as peak_gains_scalar.
void peak_gains(const PeakParams& p, float* g, int32_t n) {
    int32_t j = 0;
#if defined(KV_SIMD8)
    j = peak_gain_groups<EightSamples, EightSamples>(p, g, n, j);
#endif
    j = peak_gain_groups<NativeOps, FourSamples<NativeOps>>(p, g, n, j);
    for (; j < n; j++) g[j] = sample_gain(p, j);
}

void peak_gains_scalar(const PeakParams& p, float* g, int32_t n) {
    for (int32_t j = 0; j < n; j++) g[j] = sample_gain(p, j);
}

void run_peak_gains(const PeakParams& p, float* g, int32_t n) {
    if (optimised_path()) {
        peak_gains(p, g, n);
    } else {
        peak_gains_scalar(p, g, n);
    }
}

template <class Ops>
void apply_gains(float* x, const float* g, int32_t n) {
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) Ops::storeu(x + j, Ops::loadu(x + j) * Ops::loadu(g + j));
    for (; j < n; j++) x[j] *= g[j];
}

void run_apply_gains(float* x, const float* g, int32_t n) {
    if (optimised_path()) {
        apply_gains<NativeOps>(x, g, n);
    } else {
        apply_gains<GenericOps>(x, g, n);
    }
}

// The next channel of a pass, in the order the toggle byte chose.
inline int32_t pass_channel(int32_t step, int32_t count, bool reversed) {
    return reversed ? count - 1 - step : step;
}

// True when fft_resample_block can take a block of 2^log2n samples to 4x the
// rate with this module: resampling on, set-ups present and the result inside
// its place of the oversampling area. The band buffer is the owner's to size.
bool can_oversample(const BandFilter* resampler, int32_t log2n) {
    if (resampler == nullptr || resampler->band_count < 1 || resampler->band_buffers[0] == nullptr)
        return false;
    if (log2n < kFftSetupFirstLog2 || log2n + 2 > kFftSetupLastLog2) return false;
    if ((int32_t{4} << log2n) > HardLimit::kSecondChannelArea) return false;
    return fft_setups[log2n] != nullptr && fft_setups[log2n + 2] != nullptr;
}

}  // namespace

void hard_limit_gains(const float* x, const float* w12, float a_pos, float a_neg, float* g,
                      int32_t n) {
    const PeakParams p{nullptr, 0, x, 1.0f, w12, a_pos, a_neg, HardLimit::kFullScale};
    peak_gains_scalar(p, g, n);
}

void hard_limit_gains_vec(const float* x, const float* w12, float a_pos, float a_neg, float* g,
                          int32_t n) {
    const PeakParams p{nullptr, 0, x, 1.0f, w12, a_pos, a_neg, HardLimit::kFullScale};
    peak_gains(p, g, n);
}

void hard_limit_smooth(float* g, const float* ramp, int32_t n) {
    if (n < 1) return;
    float r = 1.0f;
    for (int32_t j = 0; j < n; j++) {
        const float next = nan_min(r + ramp[j], g[j]);
        g[j] = nan_min(next, r);
        r = next;
    }
    float q = r;
    float p = 1.0f;
    for (int32_t j = n - 1; j >= 0; j--) {
        const float next = nan_min(q + ramp[j], g[j]);
        g[j] = nan_min(next, p);
        p = next;
        q = next;
    }
}

namespace {

// True when every value of the row is a finite number with its sign bit
// clear (no NaN, no infinity, no negative value, no -0).
inline bool all_plain_nonnegative(const float* x, int32_t n) {
    uint32_t top = 0;
    int32_t j = 0;
#if defined(__GNUC__) || defined(__clang__)
    // The largest bit pattern, four values at a time.
    typedef uint32_t U4 __attribute__((vector_size(16)));
    U4 top4 = {0u, 0u, 0u, 0u};
    for (; j + 4 <= n; j += 4) {
        U4 b;
        std::memcpy(&b, x + j, sizeof b);
        top4 = b > top4 ? b : top4;
    }
    for (int32_t i = 0; i < 4; i++) top = top4[i] > top ? top4[i] : top;
#endif
    for (; j < n; j++) {
        uint32_t b;
        std::memcpy(&b, x + j, sizeof b);
        top = b > top ? b : top;
    }
    return top < 0x7F800000u;
}

// The rise limit's recursion r' = min(r + a, x) over runs of kRun samples.
// On plain non-negative values a rounded sum grows with either operand and
// min needs no tie rule, so min(r, y) + a = min(r + a, y + a): the value after
// k steps of a run is min(u, y), u being the run's first r with the k ramp
// values added one by one and y the recursion started from infinity at the
// run's first sample. y does not wait on r, so the runs' y are formed (in
// place of x) side by side first, and then only the additions and one min
// per run wait on each other: the same values as the step-by-step form.
constexpr int32_t kRun = 16;

// min of two numbers (neither NaN), with no branch: on plain values it gives
// nan_min's value.
inline float plain_min(float a, float b) { return b < a ? b : a; }

#if defined(__GNUC__) || defined(__clang__)
// y of one row's four runs at run_at (the first sample of each) in place of
// x, walking by step: lane i of the vectors is run i, four samples of the
// runs loaded, transposed so that each vector holds one sample of every run,
// stepped and transposed back.
template <int32_t step>
void fresh_runs4(float* x, const float* ramp, const int32_t* run_at) {
    using O = NativeOps;
    using V = O::V;
    V y = O::set1(0.0f);
    // y takes one sample of every run: the first sample of the runs as it
    // is, the others stepped from the one before.
    auto rise = [&y](V& w, V a) {
        const V t = y + a;
        y = w < t ? w : t;  // plain_min lane by lane
        w = y;
    };
    for (int32_t kb = 0; kb < kRun; kb += 4) {
        // Forwards the four floats from sample kb hold samples kb .. kb + 3
        // in order; backwards those from sample kb + 3 hold them reversed.
        const int32_t l0 = step > 0 ? run_at[0] + kb : run_at[0] - kb - 3;
        const int32_t l1 = step > 0 ? run_at[1] + kb : run_at[1] - kb - 3;
        const int32_t l2 = step > 0 ? run_at[2] + kb : run_at[2] - kb - 3;
        const int32_t l3 = step > 0 ? run_at[3] + kb : run_at[3] - kb - 3;
        V w0 = O::loadu(x + l0), w1 = O::loadu(x + l1), w2 = O::loadu(x + l2), w3 = O::loadu(x + l3);
        V a0 = O::loadu(ramp + l0), a1 = O::loadu(ramp + l1), a2 = O::loadu(ramp + l2), a3 = O::loadu(ramp + l3);
        O::transpose(w0, w1, w2, w3);
        O::transpose(a0, a1, a2, a3);
        // The samples in walking order.
        V& s0 = step > 0 ? w0 : w3;
        V& s1 = step > 0 ? w1 : w2;
        V& s2 = step > 0 ? w2 : w1;
        V& s3 = step > 0 ? w3 : w0;
        if (kb == 0) {
            y = s0;
        } else {
            rise(s0, step > 0 ? a0 : a3);
        }
        rise(s1, step > 0 ? a1 : a2);
        rise(s2, step > 0 ? a2 : a1);
        rise(s3, step > 0 ? a3 : a0);
        O::transpose(w0, w1, w2, w3);
        O::storeu(x + l0, w0);
        O::storeu(x + l1, w1);
        O::storeu(x + l2, w2);
        O::storeu(x + l3, w3);
    }
}
#endif

// y of the runs in place of x, forwards (runs from sample 0 up) or backwards
// (runs from the last sample down): run c starts at start + step * c * kRun
// and walks kRun samples by step, the last run only to the row's end. Four
// whole runs at a time go in four lanes, the others one by one.
void fresh_runs(float* x0, float* x1, const float* ramp, int32_t n, int32_t start, int32_t step) {
    static_assert(kRun % 4 == 0, "runs of whole groups of four samples");
    const int32_t whole = n / kRun;
    int32_t c = 0;
#if defined(__GNUC__) || defined(__clang__)
    for (; c + 4 <= whole; c += 4) {
        int32_t at[4];
        for (int32_t i = 0; i < 4; i++) at[i] = start + step * (c + i) * kRun;
        if (step > 0) {
            fresh_runs4<1>(x0, ramp, at);
            fresh_runs4<1>(x1, ramp, at);
        } else {
            fresh_runs4<-1>(x0, ramp, at);
            fresh_runs4<-1>(x1, ramp, at);
        }
    }
#endif
    for (; c * kRun < n; c++) {
        const int32_t first = start + step * c * kRun;
        const int32_t length = n - c * kRun < kRun ? n - c * kRun : kRun;
        float y0 = x0[first], y1 = x1[first];
        for (int32_t k = 1; k < length; k++) {
            const int32_t j = first + step * k;
            const float a = ramp[j];
            y0 = plain_min(y0 + a, x0[j]);
            y1 = plain_min(y1 + a, x1[j]);
            x0[j] = y0;
            x1[j] = y1;
        }
    }
}

// One pass of the recursion over both rows once x holds the runs' y: u takes
// the ramp values one by one from the value at each run's start, the value
// after each sample is min(u, y), and each sample becomes the min of its
// value and the one before it (`prior` for the first). Returns the value
// after the pass's last sample in r0, r1.
void rise_pass(float* x0, float* x1, const float* ramp, int32_t n, int32_t start, int32_t step, float& r0,
               float& r1, float prior) {
    float p0 = prior, p1 = prior;
    for (int32_t c = 0; c * kRun < n; c++) {
        const int32_t first = start + step * c * kRun;
        const int32_t length = n - c * kRun < kRun ? n - c * kRun : kRun;
        float u0 = r0, u1 = r1;
        for (int32_t k = 0; k < length; k++) {
            const int32_t j = first + step * k;
            u0 += ramp[j];
            u1 += ramp[j];
            const float next0 = plain_min(u0, x0[j]), next1 = plain_min(u1, x1[j]);
            x0[j] = plain_min(next0, p0);
            x1[j] = plain_min(next1, p1);
            p0 = next0;
            p1 = next1;
        }
        r0 = p0;
        r1 = p1;
    }
}

// Both passes of hard_limit_smooth on two rows of plain non-negative values
// (gains and ramp), run by run as above: forwards from 1 with 1 before the
// first sample, then backwards from where the forward pass ended with 1 after
// the last sample.
void smooth_pair_runs(float* g0, float* g1, const float* ramp, int32_t n) {
    float r0 = 1.0f, r1 = 1.0f;
    fresh_runs(g0, g1, ramp, n, 0, 1);
    rise_pass(g0, g1, ramp, n, 0, 1, r0, r1, 1.0f);
    fresh_runs(g0, g1, ramp, n, n - 1, -1);
    rise_pass(g0, g1, ramp, n, n - 1, -1, r0, r1, 1.0f);
}

}  // namespace

void hard_limit_smooth_pair(float* g0, float* g1, const float* ramp, int32_t n) {
    if (n < 1) return;
    if (optimised_path() && all_plain_nonnegative(ramp, n) && all_plain_nonnegative(g0, n) &&
        all_plain_nonnegative(g1, n)) {
        smooth_pair_runs(g0, g1, ramp, n);
        return;
    }
#if defined(__GNUC__) || defined(__clang__)
    if (optimised_path()) {
        // The two rows as lanes 0 and 1 of one vector, each lane the scalar
        // steps below (the lane-wise minimum picks by nan_min's rule).
        using V = NativeOps::V;
        const V one = NativeOps::set1(1.0f);
        V r = one;
        for (int32_t j = 0; j < n; j++) {
            const V next = NativeOps::min(r + NativeOps::set1(ramp[j]), V{g0[j], g1[j], 0.0f, 0.0f});
            const V g = NativeOps::min(next, r);
            g0[j] = g[0];
            g1[j] = g[1];
            r = next;
        }
        V q = r, p = one;
        for (int32_t j = n - 1; j >= 0; j--) {
            const V next = NativeOps::min(q + NativeOps::set1(ramp[j]), V{g0[j], g1[j], 0.0f, 0.0f});
            const V g = NativeOps::min(next, p);
            g0[j] = g[0];
            g1[j] = g[1];
            p = q = next;
        }
        return;
    }
#endif
    float r0 = 1.0f, r1 = 1.0f;
    for (int32_t j = 0; j < n; j++) {
        const float a = ramp[j], x0 = g0[j], x1 = g1[j];
        const float next0 = nan_min(r0 + a, x0), next1 = nan_min(r1 + a, x1);
        g0[j] = nan_min(next0, r0);
        g1[j] = nan_min(next1, r1);
        r0 = next0;
        r1 = next1;
    }
    float q0 = r0, q1 = r1, p0 = 1.0f, p1 = 1.0f;
    for (int32_t j = n - 1; j >= 0; j--) {
        const float a = ramp[j], x0 = g0[j], x1 = g1[j];
        const float next0 = nan_min(q0 + a, x0), next1 = nan_min(q1 + a, x1);
        g0[j] = nan_min(next0, p0);
        g1[j] = nan_min(next1, p1);
        p0 = q0 = next0;
        p1 = q1 = next1;
    }
}

HardLimit::HardLimit() {
    clear_untouched_tables(ramp_);
    clear_untouched_tables(composite_ramp_);
    for (float& w : unit_weights_) w = 1.0f;
}

HardLimit::~HardLimit() = default;

void HardLimit::ReadyArea() {
    for (float& v : oversampled_) v = -1.0f;
    area_ready_ = true;
}

float HardLimit::CompositeHeadroom(int32_t log2n) {
    const double e = std::sqrt(std::fmax(13.0 - static_cast<double>(log2n), 1.0));
    return static_cast<float>(std::pow(0.9993, e));
}

const float* HardLimit::Weights(const ModuleServices& services, int32_t window) const {
    if (services.analysis != nullptr) {
        const float* w5 = services.analysis->Window(5);
        const float* w12 = services.analysis->Window(12);
        if (w5 != nullptr && w12 != nullptr) return window == 5 ? w5 : w12;
    }
    return unit_weights_;
}

bool HardLimit::Prepare(const BlockSpec& spec, const ModuleServices& services) {
    rate_ = spec.rate;
    length_ = spec.length;
    log2_size_ = spec.log2_size;
    if (length_ < 1 || length_ > kMaxLength) return false;
    // The gain may rise from 0 to 1 in 1/17.64 s, scaled at each sample by
    // window 12 / window 5; the composite curve rises at half that rate on
    // blocks of 2^10 and at a quarter on longer ones.
    const float* w5 = Weights(services, 5);
    const float* w12 = Weights(services, 12);
    const float rate_step = kRampRate / nan_max(rate_, 1.0f);
    float composite_step = rate_step;
    if (log2_size_ == 10) {
        composite_step *= 0.5f;
    } else if (log2_size_ > 10) {
        composite_step *= 0.25f;
    }
    for (int32_t j = 0; j < length_; j++) {
        ramp_[j] = rate_step * w12[j] / w5[j];
        composite_ramp_[j] = composite_step * w12[j] / w5[j];
    }
    return true;
}

void HardLimit::ChannelGains(const ModuleServices& services, const float* x, int32_t c, bool oversample,
                             const float* w12, float a_pos, float a_neg, float* g) {
    const int32_t n = length_;
    if (!oversample) {
        const PeakParams p{nullptr, 0, x, 1.0f, w12, a_pos, a_neg, kFullScale};
        run_peak_gains(p, g, n);
        return;
    }
    float* place = Area() + static_cast<size_t>(kSecondChannelArea) * c;
    fft_resample_block(services.resampler, services.fft, x, log2_size_, place, log2_size_ + 2);
    // The resampled values carry a quarter of the amplitude. The sample itself
    // (scaled alike) is measured too: the band-limited interpolation drops the
    // top bins, so a peak carried by them would otherwise pass unseen.
    const PeakParams p{place, 4, x, 0.25f, w12, 4.0f * a_pos, 4.0f * a_neg, kFullScale};
    run_peak_gains(p, g, n);
}

bool HardLimit::ComposeGains(const ModuleServices& services, const float* channels, int32_t channel_count,
                             const float* w12, float a_pos, float a_neg, float* rows, bool* ready) {
    const int32_t n = length_;
    const int32_t log2n = log2_size_;
    BandFilter* resampler = services.resampler;
    CompositeFeed* feed = services.composite;
    const FftBufferPair* fft_buffers = services.fft;
    // The composite runs on whole FFT blocks: 4L values at 4x, 16L at 16x.
    if (feed == nullptr || !can_oversample(resampler, log2n) || n != (int32_t{1} << log2n) ||
        16 * n > kAreaFloats - 2)
        return false;
    const bool sixteen = resampler->band_count > 1 && log2n + 4 <= kFftSetupLastLog2 &&
                         fft_setups[log2n + 4] != nullptr && resampler->fft_work != nullptr;

    float* first = Area();
    float* second = first + kSecondChannelArea;
    fft_resample_block(resampler, fft_buffers, channels, log2n, first, log2n + 2);
    if (channel_count > 1) {
        fft_resample_block(resampler, fft_buffers, channels + kBlockChannelStride, log2n, second,
                           log2n + 2);
    } else {
        std::memcpy(second, first, sizeof(float) * 4 * static_cast<size_t>(n));
    }
    const uint8_t keep_byte = params_.keep_composite ? feed->keep : 0;
    feed->HalfSpectrumForward(kCompositeType, first, second, n, keep_byte);
    *ready = feed->composite_ready != 0;

    resampler->AttachFftBuffers(fft_buffers);
    int32_t span = 4;
    float factor = 2.0f;  // 4x values: the 16x measure (8 x a quarter) at their scale
    if (sixteen) {
        // Band-limited 4L -> 16L in place: forward at 4L, DC and bins 1 .. 2L - 2
        // kept, everything from bin 2L - 1 up to bin 8L cleared, inverse at 16L.
        const int32_t m = 4 * n;
        const int32_t big = 16 * n;
        RealFftSetup::Forward(fft_setups[log2n + 2], first, first, resampler->fft_work);
        move_nyquist_up(first, m);
        std::memset(first + 2 * (m / 2 - 1), 0, sizeof(float) * (2 * (big / 2 - (m / 2 - 1)) + 2));
        RealFftSetup::Inverse(fft_setups[log2n + 4], first, first, resampler->fft_work);
        scale_samples(first, big);
        span = 16;
        factor = 8.0f;
    }

    const float b = CompositeHeadroom(log2n);
    const PeakParams p{first, span, nullptr, 0.0f, w12, factor * a_pos, factor * a_neg, b * kFullScale};
    run_peak_gains(p, rows, n);
    std::memcpy(rows + kBlockChannelStride, rows, sizeof(float) * static_cast<size_t>(n));
    return true;
}

void HardLimit::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const int32_t n = length_;
    if (block.channels() < 1 || block.length() != n || n < 1 || n > kMaxLength) return;
    const int32_t count = block.channels() > 2 ? 2 : block.channels();
    float* channels = block.channel(0);

    const float a_pos = 1.0f / nan_max(params_.positive_ceiling, kCeilingFloor);
    const float a_neg = 1.0f / nan_max(params_.negative_ceiling, kCeilingFloor);
    const float* w12 = Weights(services, 12);

    float* rows = services.pool != nullptr ? claim_ss(services.pool, "hard_limit") : nullptr;
    if (rows == nullptr) {
        // No room for the gain rows: clip every sample to its ceiling instead,
        // so that no peak passes.
        const PeakParams p{nullptr, 0, nullptr, 1.0f, w12, a_pos, a_neg, kFullScale};
        for (int32_t c = 0; c < count; c++) {
            float* x = block.channel(c);
            PeakParams pc = p;
            pc.x = x;
            for (int32_t j = 0; j < n; j++) x[j] *= sample_gain(pc, j);
        }
        return;
    }

    CompositeFeed* feed = services.composite;
    bool ready = false;
    const bool composite = (params_.composite & 1) != 0 &&
                           ComposeGains(services, channels, count, w12, a_pos, a_neg, rows, &ready);
    if (!composite) {
        // Normal mode (also what a composite request falls back to when the
        // composite cannot be formed).
        if (feed != nullptr && feed->composite_ready) feed->composite_ready = 0;
        const bool oversample = params_.oversampled_detection != 0 && can_oversample(services.resampler, log2_size_) &&
                                n <= (int32_t{1} << log2_size_);
        const bool reversed = block.first_channel() != 0;
        block.FlipOrder();
        for (int32_t step = 0; step < count; step++) {
            const int32_t c = pass_channel(step, count, reversed);
            ChannelGains(services, block.channel(c), c, oversample, w12, a_pos, a_neg,
                         rows + static_cast<size_t>(kBlockChannelStride) * c);
        }
    }
    const float* ramp = composite ? composite_ramp_ : ramp_;

    const bool reversed = block.first_channel() != 0;
    block.FlipOrder();
    bool feed_scaled = false;
    // Each row's smoothing reads only that row and the ramp: two rows are
    // smoothed together first (two independent recursions run faster side by
    // side).
    const bool pair = count == 2;
    if (pair) hard_limit_smooth_pair(rows, rows + static_cast<size_t>(kBlockChannelStride), ramp, n);
    for (int32_t step = 0; step < count; step++) {
        const int32_t c = pass_channel(step, count, reversed);
        float* g = rows + static_cast<size_t>(kBlockChannelStride) * c;
        float* x = block.channel(c);
        if (!pair) hard_limit_smooth(g, ramp, n);
        if (composite && ready && !feed_scaled && feed->block_4x != nullptr) {
            // The feed's 4x block takes the common curve once per block,
            // interpolated linearly to its rate.
            g[n] = g[n - 1];
            float* y = feed->block_4x;
            for (int32_t j = 0; j < n; j++) {
                const float g0 = g[j];
                const float g1 = g[j + 1];
                y[4 * j] *= g0;
                y[4 * j + 1] *= (3.0f * g0 + g1) * 0.25f;
                y[4 * j + 2] *= (g0 + g1) * 0.5f;
                y[4 * j + 3] *= (g0 + 3.0f * g1) * 0.25f;
            }
            feed_scaled = true;
        }
        run_apply_gains(x, g, n);
    }

    release_ss(services.pool, rows);
}
