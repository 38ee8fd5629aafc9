// Clip kernels of the composite clip passes (see upsampled_clip.h).
#include <atomic>
#include <cmath>
#include <cstdio>

#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/estimate_fast.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/upsampled_clip.h"
#include "runtime/simd4.h"

namespace clip_kernels {
namespace {

// Relaxed ordering is enough for this flag because no other data is published through it; the
// atomic exchange alone decides which thread prints.
std::atomic<bool> smartreflected_notice{false};

// With x as first argument of std::max and then std::min, a NaN sample passes through unchanged.
// The upper bound is applied last, so it wins if lo exceeds hi: limits 0.5 and -0.5 give -0.5 for
// any finite x.
inline float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Scalar mode kernel on one sample; the four-lane form mirrors it with selects.
inline float mode_sample(float x, float t, float amount, bool hard) {
    const float c = clampf(x, -t, t);
    // Returning c directly keeps the hard clip exact; computing x - 1 * (x - c) could round to a
    // neighbouring value.
    if (hard) return c;
    const float e = x - c;
    const float y = x - amount * e;
    // An amount above 1 pushes the sample below the threshold, and a large one would carry it
    // through zero. With x = 1 and t = 0.75, e is 0.25: amount 2 gives 0.5, while amount 5 gives
    // -0.25, which is held at 0.
    if (e > 0.0f) return std::max(y, 0.0f);
    if (e < 0.0f) return std::min(y, 0.0f);
    return x;
}

#if defined(__GNUC__) || defined(__clang__)
using N = Simd4Native;
using V = N::V;

// The same choices as std::min / std::max (so that the twins agree on the
// sign of a zero as well).
inline V vmin(V a, V b) { return b < a ? b : a; }
inline V vmax(V a, V b) { return a < b ? b : a; }
inline V vclamp(V x, V lo, V hi) { return vmin(vmax(x, lo), hi); }
inline V vabs(V a) {
    const N::I mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    // The casts reinterpret the bits rather than convert the values, so the mask clears just the
    // sign bit of each lane.
    return (V)((N::I)a & mask);
}
// Same bits as reciprocal_estimate per lane (fast form for normal lanes).
inline V vrecip(V a) {
    return clip_estimates::recip4(a);
}
#define KV_CLIP_HAVE_LANES 1
#endif

// Entries of a four-lane kernel: whole groups of four entries.
inline bool vec_range(int32_t& start, int32_t& end, int32_t k) {
    // Both bounds are changed in the caller. Entries 5 to 11 become 4 to 8, so entry 4 is
    // processed too and 8 to 10 are left alone. Two ranges that meet at one bound round it alike
    // and still neither overlap nor leave a gap.
    start &= ~3;
    end &= ~3;
    // k must be a multiple of four so that the last four-sample load of an entry ends at that
    // entry's boundary. On false the kernels return with the signal untouched.
    return end > start && k >= 4 && (k & 3) == 0;
}

}  // namespace

bool smartreflected_notice_printed() { return smartreflected_notice.load(std::memory_order_relaxed); }

// ------------------------------------------------------------------ mode kernel

void ClipKernelModeGeneric(float* x, const float* env, int32_t start, int32_t end, int32_t k, float amount,
                           float level) {
    const bool hard = amount == 1.0f;
    for (int32_t i = start; i < end; i++) {
        const float t = level * env[i];
        // The index is absolute: x points at the samples of entry 0, not of entry start. Widening
        // before the multiplication keeps k * i from overflowing 32 bits.
        float* p = x + static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j++) p[j] = mode_sample(p[j], t, amount, hard);
    }
}

void ClipKernelModeVec(float* x, const float* env, int32_t start, int32_t end, int32_t k, float amount,
                       float level) {
    if (!vec_range(start, end, k)) return;
#ifdef KV_CLIP_HAVE_LANES
    const bool hard = amount == 1.0f;
    const V a = N::set1(amount);
    const V zero = N::set1(0.0f);
    for (int32_t i = start; i < end; i++) {
        // The four lanes are consecutive samples of one entry, so they share one threshold.
        const V t = N::set1(level * env[i]);
        float* p = x + static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j += 4) {
            const V v = N::load(p + j);
            const V c = vclamp(v, -t, t);
            if (hard) {
                N::store(p + j, c);
                continue;
            }
            const V e = v - c;
            const V y = v - a * e;
            // Lanes with no excess keep v, as the scalar form does. The second select starts from
            // r, so it preserves what the first one chose for positive lanes.
            V r = e > zero ? vmax(y, zero) : v;
            r = e < zero ? vmin(y, zero) : r;
            N::store(p + j, r);
        }
    }
#else
    // start and end are already rounded here, so this build covers the same entries as the lane
    // build.
    ClipKernelModeGeneric(x, env, start, end, k, amount, level);
#endif
}

// ---------------------------------------------------------------- type-1 kernel

void ClipKernelType1Generic(float* x, float* side, const float* env, int32_t start, int32_t end, int32_t k,
                            float level) {
    for (int32_t i = start; i < end; i++) {
        const float t = level * env[i];
        const int64_t b = static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j++) {
            const float v = x[b + j];
            const float y = clampf(v, -t, t);
            // The side value is overwritten, not accumulated: v = -0.8 with t = 0.5 stores 0.3 and
            // outputs -0.5. A later smart-reflected call on the same buffer reads it as its
            // previous removal.
            side[b + j] = std::fabs(v - y);
            x[b + j] = y;
        }
    }
}

void ClipKernelType1Vec(float* x, float* side, const float* env, int32_t start, int32_t end, int32_t k,
                        float level) {
    if (!vec_range(start, end, k)) return;
#ifdef KV_CLIP_HAVE_LANES
    for (int32_t i = start; i < end; i++) {
        const V t = N::set1(level * env[i]);
        const int64_t b = static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j += 4) {
            const V v = N::load(x + b + j);
            const V y = vclamp(v, -t, t);
            N::store(side + b + j, vabs(v - y));
            N::store(x + b + j, y);
        }
    }
#else
    ClipKernelType1Generic(x, side, env, start, end, k, level);
#endif
}

// ------------------------------------------------------- smart-reflected kernel

void clip_hard_smartreflected_upsampledX_1ch(float* x, float* side, const float* env, int32_t start, int32_t end,
                                             int32_t k, float level, float cap) {
    if (!smartreflected_notice.exchange(true, std::memory_order_relaxed)) {
        std::fputs("Clip2Ch::clip_hard_smartreflected_upsampledX_1ch not optimized\n", stderr);
    }
    for (int32_t i = start; i < end; i++) {
        const float t = level * env[i];
        const int64_t b = static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j++) {
            const float v = x[b + j];
            const float y = clampf(v, -t, t);
            const float e = v - y;
            // An unclipped sample clears its memory, so the next excess at this position is
            // divided by almost nothing and normally starts at the cap.
            if (e == 0.0f) {
                side[b + j] = 0.0f;
                continue;
            }
            // The small offset avoids division by zero, and a cap below 1 keeps 1 - r positive in
            // the next division.
            const float r = std::min(std::fabs(e) / (side[b + j] + 1e-8f), cap);
            const float ay = std::fabs(y);
            // This equals e * r / (1 - r). For v = 1.25, t = 1, side 0.5 and cap 0.75: r = 0.5, m
            // = 0.25, the output is 0.75 and the new side value is 0.5 again. With side 0, r is
            // 0.75, m is 0.75 and the output drops to 0.25. The limit of |y| stops the reflection
            // at zero.
            const float m = clampf((y - v) + e / (1.0f - r), -ay, ay);
            x[b + j] = y - m;
            side[b + j] = std::fabs(m + e);
        }
    }
}

void clip_hard_smartreflected_upsampledX_1ch_vec(float* x, float* side, const float* env, int32_t start,
                                                 int32_t end, int32_t k, float level, float cap) {
    if (!vec_range(start, end, k)) return;
#ifdef KV_CLIP_HAVE_LANES
    const V floor = N::set1(1e-11f);
    const V c = N::set1(cap);
    const V one = N::set1(1.0f);
    for (int32_t i = start; i < end; i++) {
        // Taking the magnitude keeps -t <= t, which vclamp relies on, whatever the sign of the
        // product.
        const V t = N::set1(std::fabs(level * env[i]));
        const int64_t b = static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j += 4) {
            const V v = N::load(x + b + j);
            const V y = vclamp(v, -t, t);
            const V e = v - y;
            // No branch is needed for unclipped lanes: e = 0 makes r and m zero, so the sample
            // stays as it is and its side value becomes 0. The floor keeps a cleared side value
            // from reaching the reciprocal as zero.
            const V r = vmin(vabs(e) * vrecip(vmax(N::load(side + b + j), floor)), c);
            const V ay = vabs(y);
            const V m = vclamp(e * (vrecip(one - r) - one), -ay, ay);
            N::store(x + b + j, y - m);
            N::store(side + b + j, vabs(m + e));
        }
    }
#else
    // The generic kernel is not reused here because its divisions and its offset differ; this loop
    // repeats the lane arithmetic one sample at a time.
    for (int32_t i = start; i < end; i++) {
        const float t = std::fabs(level * env[i]);
        const int64_t b = static_cast<int64_t>(k) * i;
        for (int32_t j = 0; j < k; j++) {
            const float v = x[b + j];
            const float y = clampf(v, -t, t);
            const float e = v - y;
            const float r = std::min(std::fabs(e) * reciprocal_estimate(std::max(side[b + j], 1e-11f)), cap);
            const float ay = std::fabs(y);
            const float m = clampf(e * (reciprocal_estimate(1.0f - r) - 1.0f), -ay, ay);
            x[b + j] = y - m;
            side[b + j] = std::fabs(m + e);
        }
    }
#endif
}

// ------------------------------------------------------------ envelope kernel

void EnvelopeKernel(float* x, const float* g, int32_t first, int32_t end, float h) {
    for (int32_t i = first; i < end; i++) {
        const float t = h * g[i];
        float* p = x + 16 * static_cast<int64_t>(i);
        for (int32_t j = 0; j < 16; j++) p[j] = clampf(p[j], -t, t);
    }
}

void EnvelopeKernelVec(float* x, const float* g, int32_t first, int32_t end, float h) {
    // Sixteen samples per entry always divide into groups of four, so rounding the bounds
    // suffices; an empty range simply skips the loop.
    first &= ~3;
    end &= ~3;
#ifdef KV_CLIP_HAVE_LANES
    for (int32_t i = first; i < end; i++) {
        const V t = N::set1(h * g[i]);
        float* p = x + 16 * static_cast<int64_t>(i);
        for (int32_t j = 0; j < 16; j += 4) N::store(p + j, vclamp(N::load(p + j), -t, t));
    }
#else
    EnvelopeKernel(x, g, first, end, h);
#endif
}

// ------------------------------------------------------------------- dispatch

void RunClipKernel(bool use_vector, bool mode_kernel, int32_t clip_type, float* signal, float* side,
                   const float* envelope, int32_t start, int32_t end, int32_t k, float level, float reflect,
                   float amount) {
    // The mode kernel takes precedence over clip_type and leaves the side buffer as it was.
    if (mode_kernel) {
        if (use_vector)
            ClipKernelModeVec(signal, envelope, start, end, k, amount, level);
        else
            ClipKernelModeGeneric(signal, envelope, start, end, k, amount, level);
    } else if (clip_type == 1) {
        if (use_vector)
            ClipKernelType1Vec(signal, side, envelope, start, end, k, level);
        else
            ClipKernelType1Generic(signal, side, envelope, start, end, k, level);
    } else {
        // Any clip_type other than 1 ends up here. Both forms get the same cap, but they may cover
        // different entries when start or end is not a multiple of four.
        const float cap = PushBackFactor(reflect);
        if (use_vector)
            clip_hard_smartreflected_upsampledX_1ch_vec(signal, side, envelope, start, end, k, level, cap);
        else
            clip_hard_smartreflected_upsampledX_1ch(signal, side, envelope, start, end, k, level, cap);
    }
}

}  // namespace clip_kernels
