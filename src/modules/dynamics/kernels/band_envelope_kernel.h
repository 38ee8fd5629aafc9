// The band-envelope kernel template: the gain computer of one channel of one
// band-envelope engine for one block (peak follower, curve targets, attack and
// release, optional fast path with blend, ceiling limiter, output, save point,
// histogram).
//
// One template covers every member. Its six axes are Detector (Ff, Fb, FbMix),
// ReleaseLaw (ProgRel, FixedRel, MixRel), Staging (Direct, Staged), Paths
// (Single, Dual), ReleaseBlend (PureProg, BlendRel) and AttackClamp (NoClamp,
// Clamp). A compiled member takes them from `StaticBandEnvelopeFlags<Key>`
// (constants, so every flag test folds away and the sample loops carry no mode
// tests); the reference build takes them from a run-time value through
// `RuntimeBandEnvelopeFlags` and runs the very same source.
//
// Staging: a Direct member multiplies the band signal sample by sample. A
// Staged member writes its gains to the staging rows instead (before the
// ceiling limiter when the hold H is above 0, after it when H is 0) and ends
// with the staging pass: the hold against the gain H samples ahead with the
// limiter (HoldPass), the gain ramps of at most 1.0075 per sample, and the
// application, or the hand-over to BandEnvelopeLimitBandGain, or nothing more
// when its caller applies the gains (`caller_applies`). Which of these runs is
// decided once per call, after the sample loops.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "dsp/core/numeric_estimates.h"
#include "modules/dynamics/kernels/band_envelope_kernel_args.h"

enum class EnvDetector : uint8_t { Ff = 0, Fb = 1, FbMix = 2 };
enum class EnvReleaseLaw : uint8_t { ProgRel = 0, FixedRel = 1, MixRel = 2 };

struct BandEnvelopeFlags {
    EnvDetector detector = EnvDetector::Ff;
    EnvReleaseLaw law = EnvReleaseLaw::ProgRel;
    bool staged = false;
    bool dual = false;
    bool blend_rel = false;  // BlendRel; PureProg when clear
    bool clamp = false;      // Clamp; NoClamp when clear
};

// Packed flag word: bits 0-1 detector, 2-3 release law, then one bit per flag.
enum BandEnvelopeFlagBit : uint32_t {
    kBeStaged = 1u << 4,
    kBeDual = 1u << 5,
    kBeBlendRel = 1u << 6,
    kBeClamp = 1u << 7,
};
constexpr uint32_t kBandEnvelopeKeyCount = 1u << 8;

constexpr uint32_t PackBandEnvelopeFlags(const BandEnvelopeFlags& f) {
    return static_cast<uint32_t>(f.detector) | (static_cast<uint32_t>(f.law) << 2) | (f.staged ? kBeStaged : 0u) |
           (f.dual ? kBeDual : 0u) | (f.blend_rel ? kBeBlendRel : 0u) | (f.clamp ? kBeClamp : 0u);
}

constexpr BandEnvelopeFlags UnpackBandEnvelopeFlags(uint32_t key) {
    BandEnvelopeFlags f;
    f.detector = static_cast<EnvDetector>(key & 3u);
    f.law = static_cast<EnvReleaseLaw>((key >> 2) & 3u);
    f.staged = key & kBeStaged;
    f.dual = key & kBeDual;
    f.blend_rel = key & kBeBlendRel;
    f.clamp = key & kBeClamp;
    return f;
}

// Flag sources of the template.
// A member's flags are static constants of an empty type: `fl.dual` read
// through an object of it is a constant expression wherever it is read, also
// inside the kernel's lambdas (which capture `fl` by reference and are not
// inlined; a BandEnvelopeFlags value read there is a load at run time).
template <uint32_t Key>
struct StaticBandEnvelopeFlags {
    static constexpr bool kRuntime = false;
    static constexpr bool kMaybeStaged = UnpackBandEnvelopeFlags(Key).staged;
    struct Values {
        static constexpr EnvDetector detector = UnpackBandEnvelopeFlags(Key).detector;
        static constexpr EnvReleaseLaw law = UnpackBandEnvelopeFlags(Key).law;
        static constexpr bool staged = UnpackBandEnvelopeFlags(Key).staged;
        static constexpr bool dual = UnpackBandEnvelopeFlags(Key).dual;
        static constexpr bool blend_rel = UnpackBandEnvelopeFlags(Key).blend_rel;
        static constexpr bool clamp = UnpackBandEnvelopeFlags(Key).clamp;
    };
    static constexpr Values Get(const BandEnvelopeFlags&) { return {}; }
};

struct RuntimeBandEnvelopeFlags {
    static constexpr bool kRuntime = true;
    static constexpr bool kMaybeStaged = true;
    static BandEnvelopeFlags Get(const BandEnvelopeFlags& f) { return f; }
};

// caller_applies (Staged members only): non-zero leaves the block's final
// gains in the channel's row of staged_limit and the band signal untouched.
using BandEnvelopeKernelFn = void (*)(const BandEnvelopeFlags& rt, const BandEnvelopeKernelParams& prm,
                                      BandEnvelopeKernelState& st, int channel, uint8_t caller_applies);

#if defined(__GNUC__)
#define KV_BE_INLINE __attribute__((always_inline)) inline
#else
#define KV_BE_INLINE inline
#endif

namespace band_envelope_detail {

constexpr float kGainFloor = 1e-11f;
constexpr float kGainCeiling = 1e5f;
constexpr float kSpreadDecay = 0.9996f;
constexpr float kBlendScale = 1.1111112f;  // 1 / 0.9 in single precision
constexpr float kRampFactor = 1.0075f;     // largest gain change per sample of the ramps

// Ceiling level Z = clip / max(ceiling_scale, 0.01). A ceiling that is not a
// positive finite number (clip <= 0, NaN or infinite) would drive the limiter
// gain to 0, negative or NaN; it switches the limiter off instead (the largest
// float: the limiter gain stays 1 and the attack clamp never cuts).
inline float CeilingLevel(float clip, float ceiling_scale) {
    const float Z = clip / max_num(ceiling_scale, 0.01f);
    return (Z > 0.0f && Z <= FLT_MAX) ? Z : FLT_MAX;
}

// Hold length in samples: lookahead (ms) x 0.001 x sample rate + 0.5,
// truncated. Saturating: negative, NaN or below 1 gives 0; anything at or
// above a row gives a row (every hold of at least N samples holds against the
// block's last gain, so nothing changes beyond that).
inline int32_t HoldLength(float lookahead_ms, float sample_rate) {
    const float x = lookahead_ms * 0.001f * sample_rate + 0.5f;
    if (!(x >= 1.0f)) return 0;
    if (x >= static_cast<float>(kEnvelopeRow)) return kEnvelopeRow;
    return static_cast<int32_t>(x);
}

// A carried gain is used when 1e-11 <= g < 1e5; anything else (NaN too) is 1.
inline float ValidGain(float g) { return (g >= kGainFloor && g < kGainCeiling) ? g : 1.0f; }

// Curve lookup frame of one call.
struct Curves {
    const float* gain;
    const float* knee;
    float knee_low, knee_high, threshold, knee_scale;  // knee_scale = 128 / knee_high
};

// Target gain T(x). Above the knee the gain curve at threshold / x * 128; in
// the knee the knee curve at x * 128 / knee_high (an index that rounds up to
// 128 reads entry 128 with weight 0); at or below the knee the unity entry.
KV_BE_INLINE float Target(const Curves& c, float x) {
    if (x >= c.knee_high) {
        const float u = (c.threshold / x) * 128.0f;
        uint32_t n = saturating_float_to_unsigned(u);
        if (n >= 128) return c.gain[128];
        const float f = u - static_cast<float>(n);
        return c.gain[n] * (1.0f - f) + c.gain[n + 1] * f;
    }
    if (c.knee_low < x) {
        const float u = x * c.knee_scale;
        const uint32_t n = saturating_float_to_unsigned(u);
        if (n >= 128) return c.knee[128];
        const float f = u - static_cast<float>(n);
        return c.knee[n] * (1.0f - f) + c.knee[n + 1] * f;
    }
    return c.gain[128];
}

// Ratio-table lookup at q: index 64 q, interval capped at 638, fraction not
// capped (ratios past the table extend its last interval).
KV_BE_INLINE float RatioLookup(const float* t, float u) {
    uint32_t n = saturating_float_to_unsigned(u);
    if (n > 638) n = 638;
    const float f = u - static_cast<float>(n);
    return t[n] + (t[n + 1] - t[n]) * f;
}

// Attack multiplier at the ratio q = G / Tl. Past the last table entry the
// factor follows the straight line through the last two entries for as long
// as that line stays above zero (it falls below the target's own ratio Tl / G
// on the way when the attack is short). Where the line reaches zero or below,
// the attack lands on the target instead. The result is at least the factor
// that takes G to the gain floor, so the gain never reaches zero (a gain
// below the floor would restart at 1 in the next block).
KV_BE_INLINE float AttackMultiplier(const float* t, float G, float Tl) {
    const float q = G / Tl;
    const float a = RatioLookup(t, 64.0f * q);
    const float floor = kGainFloor / G;
    if (a > 0.0f) return max_num(a, floor);
    return max_num(Tl / G, floor);
}

// Values one gain computer reads besides the shared curves.
struct ComputerCoeffs {
    const float* attack_table;
    const float* release_table;
    float release_rate;  // BlendRel rate term
    float fixed_rate;    // FixedRel / MixRel growth
};

// Per-call constants shared by both computers.
struct CallConsts {
    Curves curves;
    float ramp_step, gate_scale, up_travel, feedback, blend_weight, blend_pull;
    float Z;  // ceiling level
};

struct ComputerState {
    float g, ramp, accum;
};

// One sample of a gain computer: detector weight, targets, attack or release
// or hold, fixed-rate growth, ramp. `clamp` limits the attack level to the
// ceiling (main computer only).
template <class FL>
KV_BE_INLINE void GainStep(const FL& fl, bool clamp, const CallConsts& k, const ComputerCoeffs& cc,
                           ComputerState& s, float level, float pk) {
    const float P = max_num(pk, 1.0f);
    const float Lv = max_num(level, 1.0f);
    const float G = s.g;
    float D = 1.0f;
    if (fl.detector == EnvDetector::Fb) D = G;
    if (fl.detector == EnvDetector::FbMix) D = 1.0f + k.feedback * (G - 1.0f);
    float La;
    if (clamp) {
        const float LG = Lv * G;
        const float c = min_num(k.Z, LG) / LG;
        La = c * (Lv * D);
    } else {
        La = Lv * D;
    }
    const float Tl = Target(k.curves, La);
    float next;
    if (Tl < G) {
        s.g = G * AttackMultiplier(cc.attack_table, G, Tl);
        s.accum = 0.0f;
        next = k.ramp_step;
    } else {
        next = k.ramp_step + s.ramp;
        if (fl.law != EnvReleaseLaw::FixedRel) {
            const float Tp = Target(k.curves, P * D);
            if (Tp > G) {
                float w = min_num(k.gate_scale * pk, 1.0f);
                w = w * w;
                if (fl.blend_rel) {
                    const float p = k.blend_pull;
                    const float R = RatioLookup(cc.release_table, 64.0f * (1.0f / (G * ((1.0f - p) / Tp + p))));
                    const float st = s.ramp * ((1.0f - k.blend_weight) * cc.release_rate +
                                               k.blend_weight * w * (1.0f + k.up_travel * s.accum) * R);
                    s.accum = s.accum + st;
                    s.g = min_num(G * (1.0f + st), Tp);
                } else {
                    const float R = RatioLookup(cc.release_table, 64.0f * (Tp / G));
                    const float st = (1.0f + k.up_travel * s.accum) * s.ramp * R;
                    s.accum = s.accum + w * st;
                    s.g = min_num(G * (1.0f + w * st), Tp);
                }
            }
        }
    }
    if (fl.law != EnvReleaseLaw::ProgRel) s.g = min_num(s.g * (1.0f + cc.fixed_rate), 1.0f);
    s.ramp = min_num(next, 1.0f);
}

// Backward and forward decaying peak follower over samples 0 .. n - 1.
inline void PeakFollower(const float* level, float* envelope, float* peak, int n, float k) {
    const float omk = 1.0f - k;
    float b = 0.0f;
    for (int i = n - 1; i >= 0; i--) {
        const float L = level[i];
        b = max_num(L, b - omk * max_num(b - L, 0.0f));
        envelope[i] = b;
        peak[i] = max_num(peak[i], L);
    }
    for (int i = 0; i < n; i++) {
        const float L = level[i];
        b = max_num(L, b - omk * max_num(b - L, 0.0f));
        peak[i] = max_num(peak[i], b);
    }
}

// Blend hold after a fast sample: the drop of F below F_ref / fem opens the
// hold target (0 .. 1 over a further drop of 1.5), and F rising back toward G0
// (the main gain the call began with) closes it.
KV_BE_INLINE float UpdateBlendHold(float H, float F, float F_ref, float fem, float G0) {
    const float Rd = F_ref / (fem * F);
    const float Ht = Rd >= 1.0f ? 2.0f * min_num(Rd - 1.0f, 0.5f) : 0.0f;
    return max_num(0.0f, min_num(G0 / F - 1.0f, max_num(H, Ht)));
}

// Blend weight of a hold value: 0 below 0.1, then linear up to 1 at 1.
KV_BE_INLINE float BlendWeight(float H) { return H < 0.1f ? 0.0f : (H - 0.1f) * kBlendScale; }

// Backward spread of the blend weights: from n - 2 - overlap / 100 down to 0,
// each weight is raised to 0.9996 times its successor.
inline void SpreadBlend(float* blend, int n, uint32_t overlap) {
    const int i0 = n - 2 - static_cast<int>(overlap / 100u);
    for (int i = i0; i >= 0; i--) blend[i] = max_num(blend[i], kSpreadDecay * blend[i + 1]);
}

// Gain applied to the band: pulled toward ratio x F by the weight B, never
// above the main gain G.
KV_BE_INLINE float AppliedGain(float G, float B, float F, float ratio) {
    return min_num(G, ratio * (B * F) + (1.0f - B) * G);
}

// Ceiling limiter step: cg is 1 while Ga x pk stays at Z, never below the gain
// that brings Ga x pk to Z, and otherwise recovers by at most `rec` per sample
// as far as the coming levels (e) allow.
KV_BE_INLINE float CeilingStep(float cg, float Ga, float e, float pk, float Z, float rec) {
    return max_num(min_num(min_num(Z / max_num(Ga * e, 1.0f), 1.0f), rec * cg), Z / max_num(Ga * pk, Z));
}

// Hold and ceiling limiter over a row of staged gains g (HoldPass): each gain
// held against the gain H samples ahead (the block's last one beyond the
// block), the limiter step on the held gain with the raw follower and peak
// levels of its own sample, the meter rule, and the limiter gain stored after
// sample M - 1. sink(i, d, L) takes the held gain and the limiter gain; it may
// overwrite g[i], since no later sample reads an entry before its own.
template <class Sink>
KV_BE_INLINE void HoldLimitPass(const float* g, const float* follow, const float* peak, int N, int M, int32_t H,
                                float Z, float rec, bool restart, BandEnvelopeChannelState& cs, Sink&& sink) {
    float L = cs.ceiling_gain;
    float meter = cs.ceiling_meter;
    for (int i = 0; i < N; i++) {
        const int j = (H < N - i) ? i + H : N - 1;
        const float d = min_num(g[i], g[j]);
        L = CeilingStep(L, d, follow[i], peak[i], Z, rec);
        meter = restart ? min_num(L, 1.0f) : min_num(meter, L);
        sink(i, d, L);
        if (i == M - 1) cs.ceiling_gain = L;
    }
    cs.ceiling_meter = meter;
}

// Backward ramp, in place: afterwards t[j] <= 1.0075 t[j + 1], so a fall of
// the gain is approached by at most that factor per sample.
inline void GainRampBack(float* t, int N) {
    if (N < 1) return;
    float x = t[N - 1];
    t[N - 1] = min_num(kRampFactor * x, x);
    for (int j = N - 2; j >= 0; j--) {
        x = min_num(kRampFactor * x, t[j]);
        t[j] = x;
    }
}

// Forward ramp from t[0]: each gain at most 1.0075 times the one before. The
// write-back form rewrites t; the apply form multiplies the signal by the
// ramped gains ((gain x signal) x ramped gain) and leaves t as it is.
inline void GainRampForward(float* t, int N) {
    if (N < 1) return;
    float y = t[0];
    for (int i = 0; i < N; i++) {
        y = min_num(kRampFactor * y, t[i]);
        t[i] = y;
    }
}

inline void GainRampForwardApply(const float* t, float* signal, float gain, int N) {
    if (N < 1) return;
    float y = t[0];
    for (int i = 0; i < N; i++) {
        y = min_num(kRampFactor * y, t[i]);
        signal[i] = (gain * signal[i]) * y;
    }
}

// Histogram entry of one call with the channel's dither generator.
inline void HistogramEntry(BandEnvelopeChannelState& cs, float G) {
    cs.dither_seed = cs.dither_seed * 214013u + 2531011u;
    const float d = static_cast<float>((cs.dither_seed >> 16) & 0x7FFFu) / 32768.0f;
    uint32_t bin = saturating_float_to_unsigned(G * 128.0f + d);
    if (bin > 127) bin = 127;
    cs.gain_histogram[bin]++;
    cs.gain_histogram_count++;
}

}  // namespace band_envelope_detail

// One kernel member (FP = StaticBandEnvelopeFlags<Key>) or the reference build
// (FP = RuntimeBandEnvelopeFlags, flags in `rt`).
template <class FP>
void BandEnvelopeKernel(const BandEnvelopeFlags& rt, const BandEnvelopeKernelParams& prm,
                        BandEnvelopeKernelState& st, int channel, uint8_t caller_applies) {
    using namespace band_envelope_detail;
    const auto fl = FP::Get(rt);
    BandEnvelopeChannelState& cs = st.channel[channel];
    const BandEnvelopeKernelArgs& a = prm.args;
    const int row = channel * kEnvelopeRow;
    const int N = prm.block_length;
    const int M = N - static_cast<int>(prm.overlap_length);

    // 1. Entry.
    ComputerState mc{ValidGain(cs.gain_state), cs.release_ramp, cs.release_accum};
    const float F_entry = ValidGain(cs.fast_gain_state);
    const float F_ref = ValidGain(cs.fast_gain_block_start);
    cs.fast_gain_block_start = F_entry;
    const bool restart = (cs.ceiling_meter_restart & 1) != 0;
    float cg = cs.ceiling_gain;
    const float k = std::pow(1.0f - prm.limiter_attack_distortion, 44100.0f / max_num(prm.sample_rate, 1.0f));

    const float* level = prm.level_buffer + row;
    float* peak = prm.peak_buffer + row;
    float* envelope = prm.envelope_buffer + row;
    float* signal = prm.band_signal + row;

    // 2. Peak follower.
    if (N > 0) PeakFollower(level, envelope, peak, N, k);

    // 3. Block constants.
    CallConsts kc;
    kc.curves = Curves{prm.gain_curve, prm.knee_curve, a.knee_low, a.knee_high, a.threshold_level,
                       128.0f / a.knee_high};
    kc.ramp_step = a.ramp_step;
    kc.gate_scale = a.gate_scale;
    kc.up_travel = prm.up_travel_factor;
    kc.feedback = prm.feedback;
    kc.blend_weight = prm.release_blend_weight;
    kc.blend_pull = prm.release_blend_pull;
    kc.Z = CeilingLevel(prm.clip, prm.ceiling_scale);
    const float Z = kc.Z;
    const float rec = prm.ceiling_recovery;
    const float out_gain = a.output_gain;
    const ComputerCoeffs main_cc{prm.attack_ratio_table, prm.release_ratio_table, a.release_rate,
                                 prm.fixed_release_rate};

    // 4. Fast pass and backward spread.
    const float far = prm.fast_attack_ratio;
    float* blend = cs.fast_blend_buffer;
    float* fast_gain = cs.fast_gain_buffer;
    if (fl.dual) {
        const ComputerCoeffs fast_cc{prm.fast_attack_ratio_table, prm.fast_release_ratio_table,
                                     a.fast_release_rate, prm.fast_fixed_release_rate};
        const float G0 = mc.g;
        const float fem = prm.fast_enable_minimum_drop;
        ComputerState fc{F_entry, cs.fast_release_ramp, cs.fast_release_accum};
        float H = cs.fast_blend_hold;
        auto save_fast = [&] {
            cs.fast_gain_state = fc.g;
            cs.fast_release_ramp = fc.ramp;
            cs.fast_release_accum = fc.accum;
            cs.fast_blend_hold = H;
        };
        if (M <= 0) save_fast();
        for (int i = 0; i < N; i++) {
            GainStep(fl, false, kc, fast_cc, fc, level[i], peak[i]);
            H = UpdateBlendHold(H, fc.g, F_ref, fem, G0);
            blend[i] = BlendWeight(H);
            fast_gain[i] = fc.g;
            if (i == M - 1) save_fast();
        }
        SpreadBlend(blend, N, prm.overlap_length);
    }

    // 5-8. Main pass: first section, save point and histogram, second section.
    // Direct: each gain limited and applied at once. Staged with a hold: the
    // gain goes to staged_gain, unlimited. Staged without a hold: the limited
    // gain goes to staged_limit.
    const int32_t H = fl.staged ? HoldLength(prm.lookahead, prm.sample_rate) : 0;
    float* staged_gain = fl.staged ? prm.staged_gain + row : nullptr;
    float* staged_limit = fl.staged ? prm.staged_limit + row : nullptr;
    float meter = cs.ceiling_meter;
    float Ga = mc.g;
    auto run_section = [&](int i0, int i1, auto hold_tag) {
        constexpr bool kHold = decltype(hold_tag)::value;
        for (int i = i0; i < i1; i++) {
            const float pk = peak[i];
            GainStep(fl, fl.clamp, kc, main_cc, mc, level[i], pk);
            const float G = mc.g;
            Ga = G;
            if (fl.dual) Ga = AppliedGain(G, blend[i], fast_gain[i], far);
            if constexpr (kHold) {
                staged_gain[i] = Ga;
            } else {
                cg = CeilingStep(cg, Ga, envelope[i], pk, Z, rec);
                meter = restart ? min_num(cg, 1.0f) : min_num(meter, cg);
                if (fl.staged) {
                    staged_limit[i] = Ga * cg;
                } else {
                    signal[i] = (out_gain * signal[i]) * (Ga * cg);
                }
            }
        }
    };
    // The hold test is made once per section, not per sample.
    auto run = [&](int i0, int i1) {
        if constexpr (FP::kMaybeStaged) {
            if (fl.staged && H > 0) {
                run_section(i0, i1, std::true_type{});
                return;
            }
        }
        run_section(i0, i1, std::false_type{});
    };
    const int first_end = M > 0 ? M : 0;
    run(0, first_end);
    cs.gain_state = mc.g;
    cs.last_gain = mc.g;
    cs.applied_gain = M < 1 ? 1.0f : Ga;
    cs.release_ramp = mc.ramp;
    cs.ceiling_gain = cg;
    cs.release_accum = mc.accum;
    HistogramEntry(cs, mc.g);
    run(first_end, N);
    cs.ceiling_meter = meter;

    // 9. Staging pass, chosen once per call by H, caller_applies (any non-zero
    // byte: the same test that chose the staged member) and the ramp switch.
    if (fl.staged) {
        const bool apply_here = caller_applies == 0;
        const bool ramps = (prm.force_staging & 1) != 0;
        if (H > 0) {
            if (apply_here) {
                BandEnvelopeLimitBandGain(prm, st, channel, H, out_gain);
            } else {
                HoldLimitPass(staged_gain, envelope, peak, N, M, H, Z, rec, restart, cs,
                              [&](int i, float d, float L) { staged_limit[i] = d * L; });
            }
        } else if (ramps) {
            GainRampBack(staged_limit, N);
            if (apply_here) {
                GainRampForwardApply(staged_limit, signal, out_gain, N);
            } else {
                GainRampForward(staged_limit, N);
            }
        } else if (apply_here) {
            for (int i = 0; i < N; i++) signal[i] = (out_gain * signal[i]) * staged_limit[i];
        }
    }

    // 10. Restart flag.
    if (restart) cs.ceiling_meter_restart = 0;
}

// The slow reference build: the same template with run-time flags.
void BandEnvelopeReferenceKernel(const BandEnvelopeFlags& flags, const BandEnvelopeKernelParams& prm,
                                 BandEnvelopeKernelState& st, int channel, uint8_t caller_applies = 0);

// Compiled member table of one group: (key, function, member name) triples.
struct BandEnvelopeMember {
    uint32_t key;
    BandEnvelopeKernelFn fn;
    const char* name;
};

template <uint32_t Key>
void BandEnvelopeMemberEntry(const BandEnvelopeFlags& rt, const BandEnvelopeKernelParams& prm,
                             BandEnvelopeKernelState& st, int channel, uint8_t caller_applies) {
    BandEnvelopeKernel<StaticBandEnvelopeFlags<Key>>(rt, prm, st, channel, caller_applies);
}
