/*
 * Holds blocks of samples to a per-sample envelope, either with hard clamp kernels or with a
 * smoothly moving gain. The three clamp passes choose the route from the view's settings, and the
 * soft route ends in SoftClipToEnvelope in each of them. That function keeps a level and a
 * recovery cap between blocks in slots picked by a running call counter, so the order of calls
 * decides which saved state a call reads. The overloads taking a ChannelClipper build a view of it
 * and forward to the same code.
 */
#include "modules/clipper/soft_clip.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"

namespace clip_kernels {
namespace {

constexpr float kStateLimit = 4e27f;   // a saved value at or beyond this is not carried over
constexpr float kStateFloor = -3.9e27f;

inline float clamp01(float v) { return max_num(min_num(v, 1.0f), 0.0f); }

// A saved level: kept inside (-4e27, 4e27), floored at -3.9e27; 0 otherwise
// (NaN included).
inline float guard_level(float v) { return (v > -kStateLimit && v < kStateLimit) ? max_num(v, kStateFloor) : 0.0f; }
// A saved recovery cap: as above, but 1 (no cap) when it is not usable.
inline float guard_cap(float v) { return (v > -kStateLimit && v < kStateLimit) ? max_num(v, kStateFloor) : 1.0f; }

// Rebuilds a time table when its base changed: entry k = base^(k/256).
void refresh_table(float base, float* key, float* table) {
    if (base == *key) return;
    *key = base;
    // The exponent runs in steps of 1/256, so entry 0 is 1, entry 128 the square root of base and
    // entry 256 base itself.
    for (int32_t k = 0; k < kSoftClipTableSize; ++k) {
        table[k] = std::pow(base, static_cast<float>(k) * 0.00390625f);
    }
}

// Gain increment per sample at level lam in [0, 1].
struct IncrementLaw {
    bool table;
    const float* entries;
    float base;
    // Both laws give base at level 1 and larger steps at lower levels. For base 0.01 and level 0.5
    // the table gives 0.1 and the quotient 0.02. Level 1 reads entry 256, so lam must be clamped
    // to 0 .. 1 before the call; the 0.001 floor limits the quotient to 1000 base.
    float operator()(float lam) const {
        if (table) return entries[static_cast<int32_t>(256.0f * lam)];
        return base / max_num(lam, 0.001f);
    }
};

}  // namespace

// times[0] and times[1] are milliseconds, times[3] a frequency whose quarter period sets the
// window. At s = 1 and 48000 Hz, 2 ms become 96 samples with base 1/96, and 100 Hz gives 120.5,
// cut to 120.
SoftClipTiming SoftClipTimingFor(int32_t s, float rate, const float times[4], int32_t samples) {
    SoftClipTiming out{};
    const float rs = static_cast<float>(s) * rate;
    const float tf = static_cast<float>(s) * 0.25f * rate / times[3] + 0.5f;
    const int32_t cap = samples > 1 ? samples : 1;
    // A bass size above half the rate (or a nonsensical one) would give an
    // empty window: the window keeps at least the sample itself.
    if (!(tf >= 1.0f)) {
        // The negated test also catches NaN, which must not reach the integer conversion below.
        out.window_half_width = 1;
    } else if (tf >= static_cast<float>(cap)) {
        out.window_half_width = cap;
    } else {
        out.window_half_width = static_cast<int32_t>(tf);
    }
    // The floor of one sample keeps the bases at 1 or less.
    out.attack_samples = max_num(times[0] * 0.001f * rs, 1.0f);
    out.release_samples = max_num(times[1] * 0.001f * rs, 1.0f);
    out.attack_base = 1.0f / out.attack_samples;
    out.release_base = 1.0f / out.release_samples;
    return out;
}

// Works in three sweeps: the windowed excess gives a level per sample, a backward sweep lowers the
// gain ahead of peaks, and a forward sweep limits its recovery and applies it. p needs room for N
// + 1 floats and the three work blocks N each. g has one value per base-rate sample, shared by 1,
// 2 or 4 samples of p.
void SoftClipToEnvelope(const ClipKernelView& v, float* p, const float* g, int32_t s, float x) {
    const int32_t n = v.fft_size;
    if (n <= 0) return;
    const int32_t shift = s == 2 ? 1 : (s == 4 ? 2 : 0);
    const int32_t se = 1 << shift;
    const int32_t N = n << shift;
    const float rs = static_cast<float>(se) * v.sample_rate;
    const SoftClipTiming tm = SoftClipTimingFor(se, v.sample_rate, v.limit_instead_times, N);
    const int32_t t = tm.window_half_width;
    const float k_sens = v.limit_instead_times[2];
    const float o = v.limit_instead_max_relative_time;
    // State is saved at this sample rather than at the block's end. The release loop starts at 1,
    // so a capture position of 0 saves nothing.
    const int32_t u = (v.capture_position > 0 ? v.capture_position : 0) << shift;
    int32_t c = *v.soft_clip_calls;
    // The counter stops at the last slot, so any further calls share that slot.
    c = c < 0 ? 0 : (c > kSoftClipSlots - 1 ? kSoftClipSlots - 1 : c);

    float* E = v.aux_block_a;
    float* R = v.aux_block_b;
    float* G = v.high_block;

    p[N] = 0.0f;

    // Excess beyond the threshold, in units of the scale. A NaN sample adds no
    // excess (it must not poison the running sums of its neighbours).
    const float inv_x = 1.0f / x;
    for (int32_t i = 0; i < N; ++i) {
        const float th = x * g[i >> shift];
        const float pi = p[i];
        // Signed excess: p = 1.5 with a threshold of 1.2 and x = 1.2 gives 0.3 / 1.2 = 0.25;
        // samples within the threshold give 0.
        const float e = (pi - max_num(-th, min_num(th, pi))) * inv_x;
        E[i] = e == e ? e : 0.0f;
    }

    // Windowed excess ratio over samples i - t + 1 .. i + t - 1 (running sums;
    // double keeps the sums from drifting over a 16k-sample block).
    {
        double es = 0.0;
        double gs = 0.0;
        // Starting at -t fills the window before the first ratio is taken. The order inside the
        // loop matters: drop i - t, store the ratio, then add i + t. The excess keeps its sign, so
        // swings in both directions cancel while a one-sided excess adds up. With t = 1, an excess
        // of 0.25 and g = 1, R is 1.
        for (int32_t i = -t; i < N + t; ++i) {
            if (i - t >= 0) {
                es -= E[i - t];
                gs -= g[(i - t) >> shift];
            }
            if (i >= 0 && i < N) R[i] = gs > 0.0 ? static_cast<float>(4.0 * std::fabs(es) / gs) : 0.0f;
            if (i + t < N) {
                es += E[i + t];
                gs += g[(i + t) >> shift];
            }
        }
    }

    // Gain laws.
    const bool table_law = v.limit_instead_legacy;
    if (table_law) {
        refresh_table(tm.attack_base, v.soft_clip_attack_key, v.soft_clip_attack_table);
        refresh_table(tm.release_base, v.soft_clip_release_key, v.soft_clip_release_table);
    }
    const IncrementLaw inc_a{table_law, v.soft_clip_attack_table, tm.attack_base};
    const IncrementLaw inc_r{table_law, v.soft_clip_release_table, tm.release_base};

    // Look-ahead pass (backwards): the gain falls toward a peak by at most one
    // increment per sample while above 0.25.
    {
        float prev = 1.0f;
        for (int32_t i = N - 1; i >= 0; --i) {
            const float gi = g[i >> shift];
            const float lam = clamp01(k_sens * R[i] + o);
            // need is the gain that brings this sample down to its limit: 1.2 / 1.5 = 0.8. The
            // 0.001 floor avoids a division by zero on silent samples.
            const float need = min_num(x * gi / max_num(std::fabs(p[i]), 0.001f), 1.0f);
            // Dividing by the squared envelope makes the gain move faster where the envelope is
            // low.
            const float gb = min_num(prev + inc_a(lam) / (gi * gi), need);
            G[i] = gb;
            // After a peak that needs 0.1, the samples before it ramp from 0.25, not 0.1, which
            // shortens the dip.
            prev = max_num(gb, 0.25f);
        }
    }

    // Release pass (forwards); sample 0 only seeds the recursion.
    const float lam0 = clamp01(k_sens * R[0] + o);
    // The higher of the current and the saved level wins, so a strong excess in the previous block
    // still slows the recovery here.
    float lam_prev = guard_level(max_num(lam0, v.soft_clip_level_state[c]));
    // Fall of the level per sample: it takes the set time in milliseconds to go from 1 to 0. At rs
    // = 48000 and 10 ms, h is 1/480.
    const float h = 1000.0f / (rs * v.limit_instead_smooth_to_right_time);
    float cap = table_law ? 1.0f : guard_cap(v.soft_clip_cap_state[c]);
    float g_prev = G[0];
    for (int32_t i = 1; i < N; ++i) {
        // The level rises at once with the excess but falls by at most h per sample.
        const float lam = clamp01(max_num(lam_prev - h, k_sens * R[i] + o));
        const float inc = inc_r(lam);
        cap = min_num(cap + inc, 1.0f);
        const float gi = g[i >> shift];
        float gain = max_num(g_prev, 0.25f) + inc / (gi * gi);
        // G[i] still holds the look-ahead gain here. Taking the minimum with it keeps the recovery
        // from passing the sample's limit; G[i] is overwritten only afterwards.
        gain = min_num(min_num(gain, cap), min_num(G[i], 1.0f));
        p[i] *= gain;
        G[i] = gain;
        // The table law lowers the cap for the rest of this block, while the other law saves it
        // for a later call and leaves the current one as it is.
        if (i == u) {
            v.soft_clip_level_state[c] = lam;
            if (table_law) {
                cap = max_num(gain, 0.25f);
            } else {
                v.soft_clip_cap_state[c] = max_num(gain, 0.25f);
            }
        }
        lam_prev = lam;
        g_prev = gain;
    }

    *v.soft_clip_calls = c + 1 < kSoftClipSlots - 1 ? c + 1 : kSoftClipSlots - 1;
}

// The soft route takes precedence and ignores whole. Otherwise whole = false clamps sample by
// sample, and whole = true scales the entire block by one factor, which keeps its shape.
void ClampToEnvelopeSpectrum(const ClipKernelView& v, float* p, const float* g, bool whole, float x) {
    if (v.SoftClipInForce()) {
        SoftClipToEnvelope(v, p, g, 1, x);
        return;
    }
    const int32_t n = v.fft_size;
    if (!whole) {
        if (use_optimized_kernels()) {
            ClampToEnvelopeVec(n, p, g, x, v.clamp_upper, v.clamp_lower);
        } else {
            ClampToEnvelope(n, p, g, x, v.clamp_upper, v.clamp_lower);
        }
        return;
    }
    // The block holds only the zero-frequency band: hold its sum.
    double S = 0.0;
    double M = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        S += p[i];
        M += g[i];
    }
    // With x and both bounds at 1, an envelope sum of 4 and a block sum of 10 give q = 4 / 10 =
    // 0.4; a block sum of -10 gives -4 / -10, the same factor.
    const double hi = static_cast<double>(x * v.clamp_upper) * M;
    const double lo = -(M * static_cast<double>(x * v.clamp_lower));
    double q = 0.0;
    if (hi >= S) {
        if (!(S >= lo)) q = lo / S;
    } else {
        q = S < lo ? lo / S : hi / S;
    }
    // q = 0 (sum within the bounds, or an envelope summing to 0) leaves the
    // block; so does a factor that is not finite (a zero or NaN sum).
    if (q == 0.0 || !std::isfinite(q)) return;
    const float qf = static_cast<float>(q);
    for (int32_t i = 0; i < n; ++i) p[i] *= qf;
}

void ClampScaledPass(const ClipKernelView& v, const float* source, float* destination, const float* g, float x) {
    const int32_t n = v.fft_size;
    if (v.SoftClipInForce()) {
        // The soft clip works in place, so the source is copied first; memmove allows the two to
        // overlap. On this route destination needs n + 1 floats, because the soft clip also writes
        // a closing zero.
        if (n > 0 && destination != source) std::memmove(destination, source, sizeof(float) * n);
        SoftClipToEnvelope(v, destination, g, 1, x);
        return;
    }
    if (use_optimized_kernels()) {
        ClampToScaledVec(n, source, g, destination, x, v.clamp_upper, v.clamp_lower);
    } else {
        ClampToScaled(n, source, g, destination, x, v.clamp_upper, v.clamp_lower);
    }
}

// p holds the block at four times the base rate, 4 n samples. Part 3 with soft clipping is decided
// first, so deep passes and uneven bounds do not affect it; for other parts they take precedence
// over the soft clip.
void ClampResidualPass(const ClipKernelView& v, int32_t part, float* p, const float* g, int32_t mode, bool ranged,
                       float x, float d, float e) {
    const int32_t n = v.fft_size;
    const bool soft = v.SoftClipInForce();
    if (soft && part == 3) {
        SoftClipToEnvelope(v, p, g, 4, x);
        return;
    }
    const float b = v.clamp_upper;
    const float c = v.clamp_lower;
    // The plain kernels at the end take neither the two bounds nor the residual block, so settings
    // that need them must branch off here.
    if (v.deep_passes || ranged || b != 1.0f || c != 1.0f) {
        // For n = 1024, part 1 covers 0 .. 2047, part 2 covers 2048 .. 4095 and other values the
        // whole range. The routes after this branch do not look at part.
        const int32_t first = part == 2 ? 2 * n : 0;
        const int32_t end = part == 1 ? 2 * n : 4 * n;
        const bool vec = use_optimized_kernels();
        if (mode == 1) {
            if (vec) {
                ClampResidualD(p, g, v.clip_residual, first, end, x, b, c);
            } else {
                ClampResidualH(p, g, v.clip_residual, first, end, x, b, c);
            }
        } else {
            const float phi = PushBackFactor(e);
            if (vec) {
                ClampResidualC(p, g, v.clip_residual, first, end, x, b, c, phi);
            } else {
                ClampResidualG(p, g, v.clip_residual, first, end, x, b, c, phi);
            }
        }
        return;
    }
    if (soft) {
        SoftClipToEnvelope(v, p, g, 4, x);
        return;
    }
    if (use_optimized_kernels()) {
        ClampResidualB(n, p, g, x, d);
    } else {
        ClampResidualA(n, p, g, x, d);
    }
}

// ------------------------------------------------------------ per-channel clipper

ClipKernelView MakeClipKernelView(ChannelClipper& cc) {
    // Settings are copied, but work blocks, tables, saved states, keys and the call counter are
    // pointers into cc. Writes through the view therefore last, and the view must not outlive the
    // clipper.
    ClipKernelView v;
    v.sample_rate = cc.rate;
    v.fft_size = cc.size;
    if (cc.block_desc != nullptr) {
        const int32_t L = int32_t{1} << cc.block_desc->order;
        const int32_t K = cc.block_desc->hop;
        // Takes the longer of the hop and the rest of the block: L = 4096 gives 3072 for a hop of
        // 1024 and also for a hop of 3072.
        v.capture_position = L - K > K ? L - K : K;
    }
    v.soft_clip_mode = cc.soft_clip_mode;
    v.soft_clip_enable = cc.soft_clip_enable;
    v.limit_instead_legacy = cc.limit_instead_legacy;
    for (int j = 0; j < 4; ++j) v.limit_instead_times[j] = cc.limit_instead_times[j];
    v.limit_instead_max_relative_time = cc.limit_instead_max_relative_time;
    v.limit_instead_smooth_to_right_time = cc.limit_instead_smooth_to_right_time;
    v.clamp_upper = cc.clamp_upper;
    v.clamp_lower = cc.clamp_lower;
    v.deep_passes = cc.deep_passes;
    v.clip_residual = cc.clip_residual;
    v.aux_block_a = cc.aux_block_a;
    v.aux_block_b = cc.aux_block_b;
    v.high_block = cc.high_block;
    v.soft_clip_level_state = cc.soft_clip_level_state;
    v.soft_clip_cap_state = cc.soft_clip_cap_state;
    v.soft_clip_calls = &cc.soft_clip_calls;
    v.soft_clip_attack_table = cc.soft_clip_attack_table;
    v.soft_clip_release_table = cc.soft_clip_release_table;
    v.soft_clip_attack_key = &cc.soft_clip_attack_key;
    v.soft_clip_release_key = &cc.soft_clip_release_key;
    return v;
}

// A new view per call picks up changed settings; the slot counter still advances from call to call
// because it lives in cc.
void SoftClipToEnvelope(ChannelClipper& cc, float* p, const float* g, int32_t s, float x) {
    SoftClipToEnvelope(MakeClipKernelView(cc), p, g, s, x);
}
void ClampToEnvelopeSpectrum(ChannelClipper& cc, float* p, const float* g, bool whole, float x) {
    ClampToEnvelopeSpectrum(MakeClipKernelView(cc), p, g, whole, x);
}
void ClampScaledPass(ChannelClipper& cc, const float* source, float* destination, const float* g, float x) {
    ClampScaledPass(MakeClipKernelView(cc), source, destination, g, x);
}
void ClampResidualPass(ChannelClipper& cc, int32_t part, float* p, const float* g, int32_t mode, bool ranged,
                       float x, float d, float e) {
    ClampResidualPass(MakeClipKernelView(cc), part, p, g, mode, ranged, x, d, e);
}

}  // namespace clip_kernels
