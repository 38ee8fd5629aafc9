// The band-gain kernel template: the per-sample gain computer of one band and
// channel over a sample range, with its level follower and carried state.
//
// One template covers every member. Its axes are the mode class and the flags
// AtkThr, RelThr, NlRel, Unit, Rms, Tc, NoPeak, Gate, LimFirst. The sample
// loop (RunSamples) reads them from a `BandGainFlags` value at run time, so a
// member is an entry that runs the one shared body (the reference build,
// compiled once in band_gain_kernel.cpp) with its own flag word (members
// instantiated over constant flags compiled to that same loop and folded
// only the flags of the per-call set-up). Two run-time choices select
// one of the loop copies before the loop: the square-root release form
// (release_variant bit 0) and the rate-2 drift of gated members
// (rate2_active bit 0).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

#include "dsp/core/numeric_estimates.h"
#include "modules/dynamics/kernels/band_gain_kernel_args.h"
#include "runtime/simd4.h"

// Mode classes, from the detection type (and the symmetry flag for type 9).
enum class GainClass : uint8_t { M07 = 0, M10 = 1, M569 = 2, M9x = 3, MX = 4 };

struct BandGainFlags {
    GainClass cls = GainClass::M07;
    bool atk_thr = false;
    bool rel_thr = false;
    bool nl_rel = false;
    bool unit = false;
    bool rms = false;
    bool tc = false;
    bool no_peak = false;
    bool gate = false;
    bool lim_first = false;
};

// Packed flag word: bits 0-2 class, then one bit per flag.
enum BandGainFlagBit : uint32_t {
    kBgAtkThr = 1u << 3,
    kBgRelThr = 1u << 4,
    kBgNlRel = 1u << 5,
    kBgUnit = 1u << 6,
    kBgRms = 1u << 7,
    kBgTc = 1u << 8,
    kBgNoPeak = 1u << 9,
    kBgGate = 1u << 10,
    kBgLimFirst = 1u << 11,
};
constexpr uint32_t kBandGainKeyCount = 1u << 12;

constexpr uint32_t PackBandGainFlags(const BandGainFlags& f) {
    return static_cast<uint32_t>(f.cls) | (f.atk_thr ? kBgAtkThr : 0u) | (f.rel_thr ? kBgRelThr : 0u) |
           (f.nl_rel ? kBgNlRel : 0u) | (f.unit ? kBgUnit : 0u) | (f.rms ? kBgRms : 0u) |
           (f.tc ? kBgTc : 0u) | (f.no_peak ? kBgNoPeak : 0u) | (f.gate ? kBgGate : 0u) |
           (f.lim_first ? kBgLimFirst : 0u);
}

constexpr BandGainFlags UnpackBandGainFlags(uint32_t key) {
    BandGainFlags f;
    f.cls = static_cast<GainClass>(key & 7u);
    f.atk_thr = key & kBgAtkThr;
    f.rel_thr = key & kBgRelThr;
    f.nl_rel = key & kBgNlRel;
    f.unit = key & kBgUnit;
    f.rms = key & kBgRms;
    f.tc = key & kBgTc;
    f.no_peak = key & kBgNoPeak;
    f.gate = key & kBgGate;
    f.lim_first = key & kBgLimFirst;
    return f;
}

// Flag sources of the template: the flags in `rt`, or a flag word fixed at
// compile time (the caller's `rt` is not read).
struct RuntimeBandGainFlags {
    static constexpr bool kRuntime = true;
    static BandGainFlags Get(const BandGainFlags& f) { return f; }
};

template <uint32_t Key>
struct StaticBandGainFlags {
    static constexpr bool kRuntime = false;
    static constexpr BandGainFlags Get(const BandGainFlags&) { return UnpackBandGainFlags(Key); }
};

// The flag words with a sample loop of their own, compiled over the fixed
// flags (the branches of the other flags and classes fold away): the members
// the multiband stages take at their default settings (class M07 or M569
// without peak stage, with or without gate; M07 limiting first, with or
// without gate, or with an attack speed threshold). Every other member runs
// the run-time-flag loop. X(key) for each word.
#define KV_BAND_GAIN_FIXED_KEYS(X) X(512u) X(514u) X(520u) X(1536u) X(1538u) X(2560u) X(3584u)

constexpr bool IsFixedBandGainKey(uint32_t key) {
#define KV_BG_IS_FIXED(k) || key == (k)
    return false KV_BAND_GAIN_FIXED_KEYS(KV_BG_IS_FIXED);
#undef KV_BG_IS_FIXED
}

using BandGainKernelFn = void (*)(const BandGainFlags& rt, const BandGainKernelParams& prm,
                                  BandGainKernelState& st, const float* band_signal, int channel,
                                  const float* control, int start, int end, int band, int param_band,
                                  float release_scale);

namespace band_gain_detail {

// Per-call products of the parameter band's fields.
struct CallCoeffs {
    float F, cs, wh, wl, A, R, ac, g, S1, omg, J, omJ, e, fb;
    bool brake;
    float omac;                      // 1 - attack_carry (energy classes)
    float ps, pc, pas, clip;
    float gs, omgs, ghl, gsl, r2t, r2l, r2s, r2r;
    float mrs, Fz;
    const float* row;                // log-step row (energy classes)
    float asl, racc, es, omes, blsq; // power class
    float etc, ometc, rps, fps;      // Tc
    float atk_lim, atk_lt, atk_rise, omatk_rise, acsi;
    float atk_rise2, omatk_rise2, rel_rise2, omrel_rise2;  // squared rise speeds (power classes)
    float rel_lim, rel_lt, rel_rise, omrel_rise, bscale, bpga, rel_div;
    bool rel_bit1;
    float nlk, nls;
    const float* nlrow;
    // Non-linear release in the energy classes: the table holds the raw
    // log values, the carries are divided per sample.
    float nl_log_floor, nl_inva, nl_step_limit;
    const float* cg;
    const float* cgp;
    const float* rw;
    bool cg_bounded;  // every cg entry finite and at most 1e30 in magnitude
};

// Working variables of a call: the level and the twelve slots.
struct Work {
    float G;
    float s[kBandGainKernelSlots];
};

// The band-gain loops and their set-up take the forced-inline forms of the
// estimates and min/max (g++ would otherwise call some of them per sample from
// the larger loops); BandGainKernel, outside this namespace, names them in full.
using numeric_inline::max_num;
using numeric_inline::min_num;
using numeric_inline::reciprocal_estimate;
using numeric_inline::reciprocal_sqrt_estimate;
using numeric_inline::saturating_float_to_unsigned;

// Square-root estimate: reciprocal estimate of the reciprocal-square-root
// estimate, no refinement (0 for 0).
[[gnu::always_inline]] inline float sqrt_estimate(float x) { return reciprocal_estimate(reciprocal_sqrt_estimate(x)); }

[[gnu::always_inline]] inline float GateFactor(float gate_level, float hard, float slope) {
    return min_num(1.0f, max_num(0.0f, gate_level - hard) * slope);
}

// Interpolated read of a log-step row at the bit pattern of t + 2.
[[gnu::always_inline]] inline float LogStepLookup(const float* row, float t) {
    if (t < -1.0f) return row[0];
    const float w = t + 2.0f;
    // The last entry's cell and everything above it (also +inf and NaN) read
    // the top entry: the index never leaves the row.
    if (!(w < 4261412864.0f)) return row[kLogStepEntries - 1];
    const int32_t b = static_cast<int32_t>(numeric_detail::float_bits(w) - numeric_detail::float_bits(1.0f));
    const uint32_t k = (static_cast<uint32_t>(b) >> 17) & 0x7FFu;
    const float f = static_cast<float>(static_cast<uint32_t>(b) & 0x1FFFFu) * (1.0f / 131072.0f);
    const uint32_t k1 = k + 1 < static_cast<uint32_t>(kLogStepEntries) ? k + 1 : k;
    return (1.0f - f) * row[k] + f * row[k1];
}

// The variables a band's sample loop carries from sample to sample (the
// level and the slots of Work).
struct LoopVars {
    float G, L, re, ae, rq, aq, gl, N, O, z, P, rd, w2;
};

[[gnu::always_inline]] inline LoopVars LoadLoopVars(const Work& wk) {
    LoopVars v;
    v.G = wk.G;
    v.L = wk.s[kSlotCarry];
    v.re = wk.s[kSlotReleaseExcess];
    v.ae = wk.s[kSlotAttackExcess];
    v.rq = wk.s[kSlotReleaseExcessSq];
    v.aq = wk.s[kSlotAttackExcessSq];
    v.gl = wk.s[kSlotGateLevel];
    v.N = wk.s[kSlotCurveGainPrev];
    v.O = wk.s[kSlotHeldGain];
    v.z = wk.s[kSlotSmoothedError];
    v.P = wk.s[kSlotCurveGainPowPrev];
    v.rd = wk.s[kSlotReleaseDepth];
    v.w2 = wk.s[kSlotRate2Weight];
    return v;
}

[[gnu::always_inline]] inline void StoreLoopVars(const LoopVars& v, Work& wk) {
    wk.G = v.G;
    wk.s[kSlotCarry] = v.L;
    wk.s[kSlotReleaseExcess] = v.re;
    wk.s[kSlotAttackExcess] = v.ae;
    wk.s[kSlotReleaseExcessSq] = v.rq;
    wk.s[kSlotAttackExcessSq] = v.aq;
    wk.s[kSlotGateLevel] = v.gl;
    wk.s[kSlotCurveGainPrev] = v.N;
    wk.s[kSlotHeldGain] = v.O;
    wk.s[kSlotSmoothedError] = v.z;
    wk.s[kSlotCurveGainPowPrev] = v.P;
    wk.s[kSlotReleaseDepth] = v.rd;
    wk.s[kSlotRate2Weight] = v.w2;
}

// One sample of the loop: sample i of x_in and ctl in, sample i of out
// written. The flags come from FP: with run-time flags (read from `rt`) one
// instantiation per (SqrtRel, Rate2) serves every member; the fixed flag
// words of KV_BAND_GAIN_FIXED_KEYS have their own. The arithmetic is the same
// expressions in the same order either way.
template <bool SqrtRel, bool Rate2, class FP>
[[gnu::always_inline]] inline void StepSample(const BandGainFlags& rt, const CallCoeffs& c, LoopVars& v,
                                              const float* x_in, const float* ctl, float* out, int i) {
    const BandGainFlags fl = FP::Get(rt);
    const GainClass cls = fl.cls;
    const bool energy = cls == GainClass::M10 || cls == GainClass::M9x;
    const bool power = cls == GainClass::M569;
    const bool tc = fl.tc;
    const bool peak = !fl.no_peak && !tc;
    const bool lim_first = fl.lim_first && !tc;
    const bool gate = fl.gate;
    const bool rms = fl.rms && (power || cls == GainClass::M9x);
    // M07 and M10 take the negative part of the carry only while the
    // difference is not rising.
    const bool carry_neg_only_falling = cls == GainClass::M07 || cls == GainClass::M10;

    float& G = v.G;
    float& L = v.L;
    float& re = v.re;
    float& ae = v.ae;
    float& rq = v.rq;
    float& aq = v.aq;
    float& gl = v.gl;
    float& N = v.N;
    float& O = v.O;
    float& z = v.z;
    float& P = v.P;
    float& rd = v.rd;
    float& w2 = v.w2;

    {
        const float x = x_in[i];
        const float u = ctl[i];
        const float invG = 1.0f / G;

        // 1. Detector input.
        float y = tc ? x * N : x * (1.0f + (N - 1.0f) * c.fb);
        if (lim_first) {
            const float m = max_num(N * x, 1.0f);
            if (m >= c.clip) y = y * (c.clip / m);
        }
        float a = y;  // detector amplitude of the energy classes
        if (energy) a = max_num(c.mrs * G, y);
        float qg = 1.0f;
        if (gate) {
            gl = c.gs * gl + c.omgs * (energy ? a : y);
            qg = GateFactor(gl, c.ghl, c.gsl);
        }

        // Non-linear release: the carry factor of the release follows the
        // level ratio.
        float g = c.g, S1 = c.S1, omg = c.omg, rho2 = 1.0f, knl = 1.0f;
        if (fl.nl_rel) {
            const float rho = G / (G * c.nlk + c.nls);
            const float pos = min_num(rho, 256.0f);
            const uint32_t k0 = saturating_float_to_unsigned(pos);
            const uint32_t kk = k0 > 256 ? 256 : k0;
            const float f = pos - std::trunc(pos);
            g = (1.0f - f) * c.nlrow[kk] + f * c.nlrow[kk + 1];
            omg = 1.0f - g;
            S1 = 1.0f / omg;
            rho2 = rho * rho;
            knl = rho;
        }

        // 2. Difference.
        float d;
        if (energy) {
            d = a * a - G * G;
        } else if (power) {
            const float invG2 = invG * invG;
            const float ratio = reciprocal_estimate(reciprocal_sqrt_estimate(y * y * invG2));
            const float D = min_num(max_num(ratio - c.asl, 1.0f), 10.0f);
            const float h = (y * y - G * G) / D;
            z = z * c.omes + c.es * h;
            const float n = min_num(max_num(z, h), 0.0f) * invG2;
            d = max_num(h, 0.0f) + min_num(h, 0.0f) * (1.0f + c.racc * (n * n));
        } else {
            d = y - G;
        }
        if (peak) d = d - c.ps * min_num(d, 0.0f);

        // 3. Carry term.
        float W;
        if (carry_neg_only_falling) {
            W = d <= 0.0f ? c.ac * max_num(L, 0.0f) + g * min_num(L, 0.0f) : c.ac * max_num(L, 0.0f);
        } else {
            W = c.ac * max_num(L, 0.0f) + g * min_num(L, 0.0f);
        }

        // 4. Attack boost; 5. release brake.
        float X = 0.0f;
        if (peak) {
            if (d > 0.0f && c.pas > 0.0f) X = max_num(0.0f, c.pas * ((S1 - 1.0f) * d - W));
            if (d < 0.0f && c.brake) {
                const float q = omg * W / d;
                if (q >= 0.0f && q < 1.0f) d = d * (c.J + q * c.omJ);
            }
        }

        // Square-root release form.
        float ds = d;
        if (SqrtRel) {
            const float r = reciprocal_estimate(reciprocal_sqrt_estimate(1.0f - P));
            ds = max_num(d, 0.0f) + r * min_num(d, 0.0f);
        }

        // 6. Step; 7. carried step.
        const float s = peak ? ds + W - c.ps * min_num(W, 0.0f) : ds + W;
        const float Lp = peak ? s - c.pc * min_num(s, 0.0f) : s;
        float Lc = Lp;
        float T = X + Lp;
        // Speed limits. The power classes (M10, M9x, M569) carry a drive in
        // level-squared units, so both caps scale with G * G there, and both
        // oil temperatures are kept squared (slots 2 and 4) with their
        // square-root estimates in slots 1 and 3.
        const bool pw = energy || power;
        const float Gs = pw ? G * G : G;
        // The caps' products are formed in one order for every group: the
        // descriptions of the kernel with both limits group them differently
        // (the limit and its scale as one per-call factor, the release divisor
        // folded into it) from the flag descriptions of the base kernel,
        // which this order follows; the two differ in the last place only.
        if (fl.atk_thr) {
            const float cap = pw ? ((1.0f + ae * c.atk_lt) * Gs) * (c.atk_lim * c.acsi)
                                 : G * (1.0f + c.atk_lt * ae) * c.atk_lim * c.acsi;
            T = min_num(cap, X + Lp);
            Lc = min_num(Lp, cap);
        }
        if (fl.rel_thr) {
            // Shortfall below the level; the energy classes measure it from
            // the floored input.
            const float xs = energy ? a : y;
            rd = min_num(1.0f, max_num(0.0f, min_num(100.0f * (G - xs) / G, rd)) + c.bpga);
            float lim = c.rel_lim * c.bscale;
            if (c.rel_bit1) lim = lim * (1.0f - P);
            // Under non-linear release the bound is divided by the factor k
            // as well; a zero divisor (release scale 0) means no bound.
            float rdiv = c.rel_div;
            if (fl.nl_rel) rdiv = rdiv * knl;
            const float cap = rdiv > 0.0f ? rd * lim * (1.0f + c.rel_lt * re) * Gs / rdiv : INFINITY;
            const float Lr = max_num(Lc, -cap);
            if (fl.atk_thr) {
                // The level moves by the limited step plus the attack
                // surplus that the attack cap left over (T - Lc >= 0). The
                // release bound raises the step only: taking min(T, X + Lr)
                // here would keep the unbounded fall of T whenever the
                // release cap cuts.
                if (Lr > Lc) T = Lr + (T - Lc);
            } else {
                T = X + Lr;
            }
            Lc = Lr;
        }
        if (fl.atk_thr || fl.rel_thr) {
            const float ex = Lp - Lc;
            if (fl.atk_thr) {
                if (pw) {
                    const float top = max_num(0.01f * Lp, 0.0f);
                    aq = min_num(top * top, max_num(aq, c.omatk_rise2 * aq +
                                                           ((c.atk_rise2 * max_num(ex, 0.0f)) * invG) * invG));
                    ae = sqrt_estimate(aq);
                } else {
                    ae = min_num(max_num(0.01f * Lp, 0.0f),
                                 max_num(ae, c.omatk_rise * ae + c.atk_rise * max_num(ex, 0.0f) / G));
                }
            }
            if (fl.rel_thr) {
                if (pw) {
                    const float h = sqrt_estimate(-min_num(ex, 0.0f));
                    const float top = max_num(-0.01f * Lp, 0.0f);
                    rq = min_num(top * top, max_num(rq, c.omrel_rise2 * rq + (h * (invG * invG)) * c.rel_rise2));
                    re = sqrt_estimate(rq);
                } else {
                    re = min_num(max_num(-0.01f * Lp, 0.0f),
                                 max_num(re, c.omrel_rise * re - c.rel_rise * min_num(ex, 0.0f) / G));
                }
            }
        }

        // 8. Curve lookup at the level before this sample's update.
        const float v = c.cs * invG;
        uint32_t k0 = saturating_float_to_unsigned(v);
        if (k0 > 2048) k0 = 2048;
        const uint32_t k1 = k0 + 1;
        // From 2^24 on a float has no fraction; an infinite or NaN index
        // reads with weight 0 on the upper entry instead of NaN weights.
        const float f = v < 16777216.0f ? v - std::trunc(v) : 0.0f;
        const float Nn = (1.0f - f) * c.cg[k0] + f * c.cg[k1];
        const float Pn = (1.0f - f) * c.cgp[k0] + f * c.cgp[k1];

        // 9. Held gain and output.
        const float t = c.e * Pn;
        if (tc) {
            const float O1 = max_num(c.wl * t, min_num(c.wh * t, O));
            O = max_num(c.fps * O1, min_num(min_num(c.rps * O1, 1.0f), c.ometc * O1 + c.etc * t));
        } else {
            O = max_num(c.wl * t, min_num(c.wh * t, O));
        }
        out[i] = min_num(c.wh * O, c.e);

        // 10. Level update.
        const float rw = c.rw[i];
        if (energy) {
            const float tn = (c.omac * max_num(T, 0.0f) + omg * min_num(T, 0.0f)) * (invG * invG);
            float zz;
            if (fl.nl_rel) {
                // Raw table value, floored; the carries divide it per sample
                // (the release one follows k); the step is bounded below by
                // R / (c_rel k^2), which no release scale of 0 can turn into
                // a division by zero.
                if (tn != tn) {
                    zz = 0.0f;
                } else {
                    const float y = max_num(LogStepLookup(c.row, tn), c.nl_log_floor);
                    const float omr = omg > 0.0f ? omg : 1.17549435e-38f;
                    const float bv = max_num(y, 0.0f) * c.nl_inva + min_num(y, 0.0f) / omr;
                    const float crk = c.R * rho2;
                    const float bound = crk > 0.0f ? c.nl_step_limit / crk : -INFINITY;
                    zz = G * max_num(bound, bv);
                }
            } else if (tn != tn) {
                zz = 0.0f;  // a NaN step moves nothing, as in the amplitude classes
            } else {
                zz = G * max_num(c.Fz, LogStepLookup(c.row, tn));
            }
            float rel = c.R * u * min_num(zz, 0.0f);
            if (gate) rel = rel * qg;
            if (fl.nl_rel) rel = rel * rho2;
            const float delta = rw * (c.A * max_num(zz, 0.0f) + rel);
            if (rms && ds * delta < 0.0f) {
                L = Lc;
            } else {
                const float G1 = max_num(c.F, G + delta);
                L = Lc * G1 * invG;
                G = G1;
            }
        } else if (power) {
            float rel = c.R * u * min_num(T, 0.0f);
            if (gate) rel = rel * qg;
            if (fl.nl_rel) rel = rel * rho2;
            const float delta = rw * (c.A * max_num(T, 0.0f) + rel);
            if (!(rms && delta * ds < 0.0f)) G = std::sqrt(max_num(c.blsq, G * G + delta));
            L = Lc;
        } else {
            float rel = c.R * u * min_num(T, 0.0f);
            if (gate) rel = rel * qg;
            if (fl.nl_rel) rel = rel * rho2;
            G = max_num(c.F, G + rw * (c.A * max_num(T, 0.0f) + rel));
            L = Lc;
        }
        if (gate && Rate2) {
            const float G1 = G;
            const float lim = c.r2l * G1;
            const float pull = (1.0f - u * qg) * c.r2s * (c.r2t - G1);
            G = G1 + w2 * min_num(max_num(pull, -lim), lim);
            w2 = qg >= 0.99f ? 0.0f : min_num(1.0f, w2 + (1.0f - qg) * c.r2r);
        }

        // 11.
        N = Nn;
        P = Pn;
    }
}

// The sample loop of one band over samples i0 .. i1 - 1.
template <bool SqrtRel, bool Rate2, class FP = RuntimeBandGainFlags>
void RunSamples(const BandGainFlags& rt, const CallCoeffs& c, Work& wk, const float* x_in,
                const float* ctl, float* out, int i0, int i1) {
    const BandGainFlags fl = FP::Get(rt);
    LoopVars v = LoadLoopVars(wk);
    for (int i = i0; i < i1; i++) StepSample<SqrtRel, Rate2, FP>(fl, c, v, x_in, ctl, out, i);
    StoreLoopVars(v, wk);
}

// The sample loops of two or three bands with the same flags, run side by
// side: each band's level recursion is one long chain of dependent operations
// (a division, the estimates and a square root per sample), so one band alone
// leaves most of the processor's units idle, and the other bands' chains fill
// them. Each band sees the same operations in the same order as alone; the
// caller makes sure that no band writes what another reads.
template <bool SqrtRel, bool Rate2, class FP, int N>
void RunSamplesGroup(const BandGainFlags& rt, const CallCoeffs* const* c, Work* const* wk, const float* const* x,
                     const float* const* ctl, float* const* out, int i0, int i1) {
    static_assert(N == 2 || N == 3, "two or three bands side by side");
    const BandGainFlags fl = FP::Get(rt);
    const CallCoeffs& c0 = *c[0];
    const CallCoeffs& c1 = *c[1];
    const CallCoeffs& c2 = *c[N - 1];
    const float* const x0 = x[0];
    const float* const x1 = x[1];
    const float* const x2 = x[N - 1];
    const float* const u0 = ctl[0];
    const float* const u1 = ctl[1];
    const float* const u2 = ctl[N - 1];
    float* const o0 = out[0];
    float* const o1 = out[1];
    float* const o2 = out[N - 1];
    LoopVars v0 = LoadLoopVars(*wk[0]);
    LoopVars v1 = LoadLoopVars(*wk[1]);
    LoopVars v2 = LoadLoopVars(*wk[N - 1]);
    for (int i = i0; i < i1; i++) {
        StepSample<SqrtRel, Rate2, FP>(fl, c0, v0, x0, u0, o0, i);
        StepSample<SqrtRel, Rate2, FP>(fl, c1, v1, x1, u1, o1, i);
        if constexpr (N == 3) StepSample<SqrtRel, Rate2, FP>(fl, c2, v2, x2, u2, o2, i);
    }
    StoreLoopVars(v0, *wk[0]);
    StoreLoopVars(v1, *wk[1]);
    if constexpr (N == 3) StoreLoopVars(v2, *wk[2]);
}

#if defined(__GNUC__) || defined(__clang__)
#define KV_BG_LANES 1
// The lane form of the side-by-side loops: the bands of a group in the lanes
// of one four-float vector, for the flag words whose sample step has no
// branch that depends on the data beyond minima and maxima (classes M07 and
// M569 without peak stage, limiting first, speed thresholds, non-linear
// release or RMS, gate on or off, the plain release and rate-1 forms). Each
// lane does the scalar step's operations in the same order: the minima and
// maxima with their NaN and signed-zero rules, the estimate pair of the power
// class from one table (both estimates of a positive normal input come out
// normal, so their bit fields compose; other inputs take the scalar
// estimates), and the curve and row reads lane by lane.
constexpr bool LaneFormFor(const BandGainFlags& f) {
    return (f.cls == GainClass::M07 || f.cls == GainClass::M569) && f.no_peak && !f.lim_first && !f.atk_thr &&
           !f.rel_thr && !f.nl_rel && !f.tc && !f.rms;
}

namespace lanes {

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
#if defined(KV_SIMD8)
// Eight lanes in one vector where the build has them: the same operations on
// every lane as in the four-lane vectors.
typedef float V8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
#endif

// The integer vector of a float vector's lanes, and its lane count.
template <class V>
using IntOf = decltype(V{} < V{});
template <class V>
constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(float));

// A vector of lane values f(0), f(1), ... built at once (lanes written one
// by one into a vector in memory and read back whole stall that read).
template <class V, class F, int... J>
[[gnu::always_inline]] inline V make_lanes(F&& f, std::integer_sequence<int, J...>) {
    return V{f(J)...};
}
template <class V, class F>
[[gnu::always_inline]] inline V make_lanes(F&& f) {
    return make_lanes<V>(f, std::make_integer_sequence<int, kLanesOf<V>>{});
}

// The reciprocal estimate of the reciprocal-square-root estimate, for the
// table index of the latter.
inline constexpr std::array<uint16_t, 384> kRecipOfRsqrt = [] {
    std::array<uint16_t, 384> t{};
    for (size_t i = 0; i < t.size(); i++) t[i] = numeric_detail::kRecipTable[numeric_detail::kRsqrtTable[i] - 256];
    return t;
}();

[[gnu::always_inline]] inline V4 splat(float x) { return V4{x, x, x, x}; }
template <class V>
[[gnu::always_inline]] inline V splat_of(float x) {
    return make_lanes<V>([x](int) { return x; });
}
template <class V>
[[gnu::always_inline]] inline V bits_or(V a, V b) {
    return (V)((IntOf<V>)a | (IntOf<V>)b);
}
template <class V>
[[gnu::always_inline]] inline V bits_and(V a, V b) {
    return (V)((IntOf<V>)a & (IntOf<V>)b);
}

// min_num / max_num lane by lane: a NaN gives the other operand (both NaN:
// the second), equal operands their bits or-ed (minimum) or and-ed (maximum).
template <class V>
[[gnu::always_inline]] inline V vmin_num(V a, V b) {
    V r = a < b ? a : b;
    r = a == b ? bits_or(a, b) : r;
    return (b != b) & (a == a) ? a : r;
}
template <class V>
[[gnu::always_inline]] inline V vmax_num(V a, V b) {
    V r = a > b ? a : b;
    r = a == b ? bits_and(a, b) : r;
    return (b != b) & (a == a) ? a : r;
}

// vmin_num(a, 0) and vmax_num(a, 0) (either operand order) in one compare
// and one mask: a lane keeps a at or below zero (minimum; -0 stays -0) or
// above it (maximum), else takes +0, also for NaN.
template <class V>
[[gnu::always_inline]] inline V vmin_zero(V a) {
    return (V)((IntOf<V>)a & (a <= V{}));
}
template <class V>
[[gnu::always_inline]] inline V vmax_zero(V a) {
    return (V)((IntOf<V>)a & (a > V{}));
}
// vmax_num(a, c) and vmin_num(a, c) for a constant c that is neither zero
// nor NaN: equal operands then have the same bits, and a NaN gives c.
template <class V>
[[gnu::always_inline]] inline V vmax_const(V a, V c) {
    return a > c ? a : c;
}
template <class V>
[[gnu::always_inline]] inline V vmin_const(V a, V c) {
    return a < c ? a : c;
}
// vmin_num(0 + a, 0): the sum turns -0 into +0, so only a below zero stays.
template <class V>
[[gnu::always_inline]] inline V vmin_zero_of_sum(V a) {
    return (V)((IntOf<V>)a & (a < V{}));
}

// True when every lane of the mask m is set (one sign-bit mask, no chain of
// lane extractions).
template <class I>
[[gnu::always_inline]] inline bool all_lanes(I m) {
#if defined(KV_SIMD8)
    if constexpr (sizeof(I) == 32) return _mm256_movemask_ps((__m256)m) == 0xFF;
#endif
#if defined(__SSE4_1__)
    if constexpr (sizeof(I) == 16) return _mm_movemask_ps((__m128)m) == 0xF;
#endif
    int32_t all = -1;
    for (int j = 0; j < static_cast<int>(sizeof(I) / sizeof(int32_t)); j++) all &= m[j];
    return all != 0;
}

// The same table as mantissa fields ((t - 256) << 15), 32 bits an entry for
// the hardware gathers.
inline constexpr std::array<int32_t, 384> kRecipOfRsqrtField = [] {
    std::array<int32_t, 384> t{};
    for (size_t i = 0; i < t.size(); i++) t[i] = (static_cast<int32_t>(kRecipOfRsqrt[i]) - 256) << 15;
    return t;
}();

// The same fields by the nine bits 15 .. 23 of a normal input (the lowest
// exponent bit, then the top eight fraction bits): an even biased exponent
// (an odd unbiased one) reads cell 128 + the eight bits, an odd one cell
// (the eight bits) / 2. The cell then comes from one shift and one mask of
// the input.
inline constexpr std::array<int32_t, 512> kRecipOfRsqrtByBits = [] {
    std::array<int32_t, 512> t{};
    for (size_t i = 0; i < t.size(); i++) {
        const size_t low = i & 0xFF;
        t[i] = kRecipOfRsqrtField[(i >> 8) == 0 ? 128 + low : low >> 1];
    }
    return t;
}();

// The mantissa fields of the cells at nine-bit keys (0 .. 511) lane by lane:
// with kGather one hardware gather, else a load a lane, whose results come
// sooner (a chain that waits on them gains) but which take more instructions.
template <bool kGather = true, class I>
[[gnu::always_inline]] inline I mantissa_of_recip_of_rsqrt(I key) {
#if defined(__AVX2__)
    if constexpr (!kGather) {
        return make_lanes<I>([&key](int j) { return kRecipOfRsqrtByBits[key[j]]; });
    } else if constexpr (sizeof(I) == 32) {
        return (I)_mm256_i32gather_epi32(kRecipOfRsqrtByBits.data(), (__m256i)key, 4);
    } else {
        return (I)_mm_i32gather_epi32(kRecipOfRsqrtByBits.data(), (__m128i)key, 4);
    }
#else
    return make_lanes<I>([&key](int j) { return kRecipOfRsqrtByBits[key[j]]; });
#endif
}

// reciprocal_estimate(reciprocal_sqrt_estimate(q)) lane by lane (kGather:
// see mantissa_of_recip_of_rsqrt).
template <bool kGather = true, class V>
[[gnu::always_inline]] inline V recip_of_rsqrt(V q) {
    using I = IntOf<V>;
    const I b = (I)q;
    const I normal = (b >= 0x00800000) & (b < 0x7F800000);
    if (all_lanes(normal)) {
        const I e = ((b >> 23) & 0xFF) - 127;
        const I scale = (-(e + 1)) >> 1;
        return (V)(((126 - scale) << 23) | mantissa_of_recip_of_rsqrt<kGather>((b >> 15) & 0x1FF));
    }
    return make_lanes<V>([&q](int j) { return reciprocal_estimate(reciprocal_sqrt_estimate(q[j])); });
}

// std::trunc and std::sqrt lane by lane.
[[gnu::always_inline]] inline V4 truncate(V4 v) {
#if defined(__SSE4_1__)
    return (V4)_mm_round_ps((__m128)v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#else
    return V4{std::trunc(v[0]), std::trunc(v[1]), std::trunc(v[2]), std::trunc(v[3])};
#endif
}
[[gnu::always_inline]] inline V4 square_root(V4 v) {
#if defined(__SSE4_1__)
    return (V4)_mm_sqrt_ps((__m128)v);
#else
    return V4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}
#if defined(KV_SIMD8)
[[gnu::always_inline]] inline V8 truncate(V8 v) {
    return (V8)_mm256_round_ps((__m256)v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
[[gnu::always_inline]] inline V8 square_root(V8 v) { return (V8)_mm256_sqrt_ps((__m256)v); }
#endif

// saturating_float_to_unsigned(v) capped at 2048.
template <class V>
[[gnu::always_inline]] inline IntOf<V> curve_index(V v) {
    using I = IntOf<V>;
    const V top = splat_of<V>(2048.0f);
    const I k = __builtin_convertvector(v < top ? v : top, I);
    return v > splat_of<V>(0.0f) ? k : I{};
}

// Rows to columns: element s of r[j] becomes element j of r[s] (W rows of W
// lanes); data movement only.
[[gnu::always_inline]] inline void transpose(V4 (&r)[4]) {
#if defined(__SSE4_1__)
    __m128 a = (__m128)r[0], b = (__m128)r[1], c = (__m128)r[2], d = (__m128)r[3];
    _MM_TRANSPOSE4_PS(a, b, c, d);
    r[0] = (V4)a;
    r[1] = (V4)b;
    r[2] = (V4)c;
    r[3] = (V4)d;
#else
    const V4 t[4] = {r[0], r[1], r[2], r[3]};
    for (int s = 0; s < 4; s++) r[s] = V4{t[0][s], t[1][s], t[2][s], t[3][s]};
#endif
}
#if defined(KV_SIMD8)
[[gnu::always_inline]] inline void transpose(V8 (&r)[8]) {
    __m256 t[8], u[8];
    for (int j = 0; j < 8; j += 2) {
        t[j] = _mm256_unpacklo_ps((__m256)r[j], (__m256)r[j + 1]);
        t[j + 1] = _mm256_unpackhi_ps((__m256)r[j], (__m256)r[j + 1]);
    }
    for (int j = 0; j < 8; j += 4) {
        u[j] = _mm256_shuffle_ps(t[j], t[j + 2], 0x44);
        u[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], 0xEE);
        u[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0x44);
        u[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0xEE);
    }
    for (int j = 0; j < 4; j++) {
        r[j] = (V8)_mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
        r[j + 4] = (V8)_mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
    }
}
#endif

// The entries row[j][k[j]] (lo) and row[j][k[j] + 1] (hi) of every lane j:
// each lane's pair of neighbouring entries in one 8-byte read.
template <class V>
[[gnu::always_inline]] inline double pair_at(const float* const* row, const IntOf<V>& k, int j) {
    double d;
    std::memcpy(&d, row[j] + k[j], sizeof d);
    return d;
}
[[gnu::always_inline]] inline void entry_pairs(const float* const* row, const I4& k, V4& lo, V4& hi) {
#if defined(__SSE4_1__)
    const __m128 a = (__m128)_mm_set_pd(pair_at<V4>(row, k, 1), pair_at<V4>(row, k, 0));
    const __m128 b = (__m128)_mm_set_pd(pair_at<V4>(row, k, 3), pair_at<V4>(row, k, 2));
    lo = (V4)_mm_shuffle_ps(a, b, 0x88);
    hi = (V4)_mm_shuffle_ps(a, b, 0xDD);
#else
    lo = make_lanes<V4>([&](int j) { return row[j][k[j]]; });
    hi = make_lanes<V4>([&](int j) { return row[j][k[j] + 1]; });
#endif
}
#if defined(KV_SIMD8)
[[gnu::always_inline]] inline void entry_pairs(const float* const* row, const I8& k, V8& lo, V8& hi) {
    // a: the pairs of lanes 0, 1, 4, 5; b: of lanes 2, 3, 6, 7 (the
    // in-half shuffles then give lanes 0 .. 7 in order).
    const __m256 a = (__m256)_mm256_set_pd(pair_at<V8>(row, k, 5), pair_at<V8>(row, k, 4),
                                           pair_at<V8>(row, k, 1), pair_at<V8>(row, k, 0));
    const __m256 b = (__m256)_mm256_set_pd(pair_at<V8>(row, k, 7), pair_at<V8>(row, k, 6),
                                           pair_at<V8>(row, k, 3), pair_at<V8>(row, k, 2));
    lo = (V8)_mm256_shuffle_ps(a, b, 0x88);
    hi = (V8)_mm256_shuffle_ps(a, b, 0xDD);
}
#endif

// f(h) for every h of the sequence, h a compile-time index
// (std::integral_constant), in order.
template <class F, int... J>
[[gnu::always_inline]] inline void for_each_vector(F&& f, std::integer_sequence<int, J...>) {
    (f(std::integral_constant<int, J>{}), ...);
}

}  // namespace lanes

// The layout of N bands (N <= 16) in the lanes of the band loop: four-lane
// vectors, or, where the build has eight lanes, eight-lane vectors for five
// bands or more. In the power class the last vector is a four-lane one where
// at most four bands are left for it (ten bands: eight and four lanes, not
// sixteen): its step is one long chain whose divisions and square roots cost
// by the lane, so lanes that only repeat band 0 are not worth carrying. The
// amplitude class keeps one width, as its groups of samples turn rows of W
// samples into vectors of W lanes.
namespace lanes {
template <int N, bool Narrow>
struct Layout {
#if defined(KV_SIMD8)
    using Wide = std::conditional_t<(N > 4), V8, V4>;  // every vector but the last
#else
    using Wide = V4;
#endif
    static constexpr int W = kLanesOf<Wide>;
    static constexpr int H = (N + W - 1) / W;  // vectors
    static constexpr int kLast = Narrow && W == 8 && N - W * (H - 1) <= 4 ? 4 : W;
    static constexpr int kLanes = W * (H - 1) + kLast;
    static constexpr bool kUniform = kLast == W;
    template <int h>
    using Vec = std::conditional_t<(h + 1 < H || kLast == W), Wide, V4>;
    static constexpr int Base(int h) { return W * h; }  // the first lane of vector h
};

// Per-lane coefficients and carried variables of one vector.
template <class V>
struct LaneCoeffs {
    V fb, gs, omgs, ghl, gsl, asl, omes, es, racc, ac, g, cs, e, wl, wh, R, A, blsq, F;
};
template <class V>
struct LaneVars {
    V G, L, gl, Nc, O, z, P;  // Nc: the curve gain (LoopVars::N)
};
template <class V>
using Same = V;
template <class V>
struct LaneRows {
    V r[kLanesOf<V>];
};

// One T<vector type> per vector of the layout L, taken by vector index.
template <class L, template <class> class T, class Seq>
struct PerVecOf;
template <class L, template <class> class T, int... J>
struct PerVecOf<L, T, std::integer_sequence<int, J...>> {
    using type = std::tuple<T<typename L::template Vec<J>>...>;
};
template <class L, template <class> class T = Same>
using PerVec = typename PerVecOf<L, T, std::make_integer_sequence<int, L::H>>::type;
template <class Hc, class Tup>
[[gnu::always_inline]] inline auto& at(Tup& t, Hc) {
    return std::get<Hc::value>(t);
}
}  // namespace lanes

// The sample loop of N bands in the lanes of the layout above, as StepSample
// does it for each band alone; with two vectors or more their chains of
// dependent steps run side by side (the power class's step is one long
// chain, so a second vector's step costs little beside the first's). Lanes
// past N repeat band 0 and are never stored. Fb false (power class only):
// every lane's feedback is zero, so the detector input is the band signal
// itself and the curve gain is read only where it is carried out of the
// range, at the last sample; and the ceiling and the level floor are
// neither zero nor NaN (see RunSamplesLanes). OneWindow (with Fb false):
// every lane's window edges have the same bits. OneRows (with Fb false):
// every lane's control row and rate-weight row hold the same bits over the
// range, so the samples one by one read both from lane 0's rows alone.
template <class FP, int N, bool Fb, bool OneWindow, bool OneRows = false>
void RunSamplesLanesAs(const CallCoeffs* const* cp, Work* const* wk, const float* const* x, const float* const* ctl,
                       float* const* out, int i0, int i1) {
    using namespace lanes;
    constexpr BandGainFlags fl = FP::Get(BandGainFlags{});
    static_assert(!FP::kRuntime && LaneFormFor(fl), "a flag word with the lane form");
    static_assert(N >= 2 && N <= 16, "two to sixteen bands");
    constexpr bool power = fl.cls == GainClass::M569;
    constexpr bool gate = fl.gate;
    static_assert(Fb || power, "the feedback-free form is the power class's");
    static_assert(!(Fb && OneWindow), "one window edge only in the feedback-free form");
    static_assert(!(Fb && OneRows), "one control and rate row only in the feedback-free form");
    using L = Layout<N, power>;
    constexpr int W = L::W;
    constexpr int H = L::H;
    constexpr int kLanes = L::kLanes;
    const CallCoeffs* c[kLanes];
    const float* xr[kLanes];
    const float* ur[kLanes];
    const float* rr[kLanes];
    const float* cgr[kLanes];   // the curve rows
    const float* cgpr[kLanes];
    for (int j = 0; j < kLanes; j++) {
        const int k = j < N ? j : 0;
        c[j] = cp[k];
        xr[j] = x[k];
        ur[j] = ctl[k];
        rr[j] = cp[k]->rw;
        cgr[j] = cp[k]->cg;
        cgpr[j] = cp[k]->cgp;
    }
    PerVec<L, LaneCoeffs> k;
    PerVec<L, LaneVars> s;
    bool no_racc = true;  // every lane's release acceleration zero
    for (int j = 0; j < kLanes; j++) no_racc = no_racc && c[j]->racc == 0.0f;
    LoopVars lv[kLanes];
    for (int j = 0; j < kLanes; j++) lv[j] = LoadLoopVars(*wk[j < N ? j : 0]);
    // Statement by statement over the vectors: each() runs f(h) for h = 0 ..
    // H - 1 with h a compile-time index.
    const auto each = [](auto&& f) __attribute__((always_inline)) {
        for_each_vector(f, std::make_integer_sequence<int, H>{});
    };
    each([&](auto h) __attribute__((always_inline)) {
        using V = typename L::template Vec<decltype(h)::value>;
        const CallCoeffs* const* q = c + L::Base(h);
        const LoopVars* w = lv + L::Base(h);
        auto& kh = at(k, h);
        auto& sh = at(s, h);
#define KV_LANE_COEFF(f) kh.f = make_lanes<V>([q](int j) { return q[j]->f; })
        KV_LANE_COEFF(fb); KV_LANE_COEFF(gs); KV_LANE_COEFF(omgs); KV_LANE_COEFF(ghl); KV_LANE_COEFF(gsl);
        KV_LANE_COEFF(asl); KV_LANE_COEFF(omes); KV_LANE_COEFF(es); KV_LANE_COEFF(racc); KV_LANE_COEFF(ac);
        KV_LANE_COEFF(g); KV_LANE_COEFF(cs); KV_LANE_COEFF(e); KV_LANE_COEFF(wl); KV_LANE_COEFF(wh);
        KV_LANE_COEFF(R); KV_LANE_COEFF(A); KV_LANE_COEFF(blsq); KV_LANE_COEFF(F);
#undef KV_LANE_COEFF
#define KV_LANE_VAR(f) sh.f = make_lanes<V>([w](int j) { return w[j].f; })
        KV_LANE_VAR(G); KV_LANE_VAR(L); KV_LANE_VAR(gl); KV_LANE_VAR(O); KV_LANE_VAR(z);
        KV_LANE_VAR(P);
#undef KV_LANE_VAR
        sh.Nc = make_lanes<V>([w](int j) { return w[j].N; });
    });
    // One sample of every vector from its detector inputs, controls and rate
    // weights; leaves the gains of its lanes in o. Each statement is taken
    // for every vector before the next one, so the vectors' chains of
    // dependent steps interleave in the instruction stream and the processor
    // overlaps them (a step is too long for it to reach the next vector's
    // step on its own).
    using Vecs = PerVec<L>;
    // wc (a std::bool_constant): the curve gain of this sample is read and
    // carried.
    const auto step = [&](auto wc, const Vecs& xv, const Vecs& u, const Vecs& rw, Vecs& o)
                          __attribute__((always_inline)) {
        static_assert(!Fb || decltype(wc)::value, "the curve gain is read in every sample where it feeds back");
        Vecs invG, y, qg, d, Lc, Nn, Pn;
        each([&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            at(invG, h) = splat_of<V>(1.0f) / at(s, h).G;
        });
        // Curve lookup at the level before this sample's update (in the power
        // class it leads the next sample's long chain, so it goes first).
        const auto lookup = [&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            const V one = splat_of<V>(1.0f), zero = splat_of<V>(0.0f);
            const V cv = at(k, h).cs * at(invG, h);
            const IntOf<V> k0 = curve_index(cv);
            const V f = cv < splat_of<V>(16777216.0f) ? cv - truncate(cv) : zero;
            V c0, c1, p0, p1;
            if constexpr (decltype(wc)::value) {
                entry_pairs(cgr + L::Base(h), k0, c0, c1);
                at(Nn, h) = (one - f) * c0 + f * c1;
            }
            entry_pairs(cgpr + L::Base(h), k0, p0, p1);
            at(Pn, h) = (one - f) * p0 + f * p1;
        };
        if constexpr (power) each(lookup);
        each([&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            const V one = splat_of<V>(1.0f);
            const auto& kh = at(k, h);
            auto& sh = at(s, h);
            V& yh = at(y, h);
            // Without feedback, (Nc - 1) * 0 is a zero (Nc is finite, see
            // RunSamplesLanes), 1 + 0 is 1 and x * 1 is x.
            if constexpr (Fb) {
                yh = at(xv, h) * (one + (sh.Nc - one) * kh.fb);
            } else {
                yh = at(xv, h);
            }
            at(qg, h) = one;
            if constexpr (gate) {
                sh.gl = kh.gs * sh.gl + kh.omgs * yh;
                at(qg, h) = vmin_const(vmax_zero(sh.gl - kh.ghl) * kh.gsl, one);
            }
        });
        if constexpr (power) {
            Vecs invG2, ratio, hh;
            each([&](auto h) __attribute__((always_inline)) {
                at(invG2, h) = at(invG, h) * at(invG, h);
                // The feedback-free form's chain is short enough that the
                // lookup's latency shows: loads a lane there, a gather in
                // the general form (where the loads measured slower).
                at(ratio, h) = recip_of_rsqrt<Fb>(at(y, h) * at(y, h) * at(invG2, h));
            });
            each([&](auto h) __attribute__((always_inline)) {
                using V = typename L::template Vec<decltype(h)::value>;
                const V D = vmin_const(vmax_const(at(ratio, h) - at(k, h).asl, splat_of<V>(1.0f)),
                                       splat_of<V>(10.0f));
                const V G = at(s, h).G;
                at(hh, h) = (at(y, h) * at(y, h) - G * G) / D;
            });
            each([&](auto h) __attribute__((always_inline)) {
                using V = typename L::template Vec<decltype(h)::value>;
                const auto& kh = at(k, h);
                auto& sh = at(s, h);
                const V hv = at(hh, h);
                sh.z = sh.z * kh.omes + kh.es * hv;
                const V n = vmin_zero(vmax_num(sh.z, hv)) * at(invG2, h);
                const V nn = n * n;
                // Without release acceleration 1 + 0 * nn is 1 wherever nn
                // is finite, and the step is the sum of hv's two parts
                // (vmin_zero(hv) is never NaN): the level's chain then does
                // not wait for n, which only the test reads.
                if (no_racc && all_lanes(nn < splat_of<V>(std::numeric_limits<float>::infinity()))) {
                    at(d, h) = vmax_zero(hv) + vmin_zero(hv);
                } else {
                    at(d, h) = vmax_zero(hv) + vmin_zero(hv) * (splat_of<V>(1.0f) + kh.racc * nn);
                }
            });
        } else {
            each([&](auto h) __attribute__((always_inline)) { at(d, h) = at(y, h) - at(s, h).G; });
        }
        each([&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            const auto& kh = at(k, h);
            const auto& v = at(s, h);
            V W_;
            if constexpr (power) {
                W_ = kh.ac * vmax_zero(v.L) + kh.g * vmin_zero(v.L);
            } else {
                const V up = kh.ac * vmax_zero(v.L);
                W_ = at(d, h) <= splat_of<V>(0.0f) ? up + kh.g * vmin_zero(v.L) : up;
            }
            at(Lc, h) = at(d, h) + W_;
        });
        if constexpr (!power) each(lookup);
        each([&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            const auto& q = at(k, h);
            auto& v = at(s, h);
            const V t = q.e * at(Pn, h);
            if constexpr (OneWindow) {
                // Both window edges the same: the held gain is the edge,
                // unless that is NaN (the minimum and maximum then keep O).
                const V a = q.wl * t;
                v.O = a == a ? a : v.O;
            } else {
                v.O = vmax_num(q.wl * t, vmin_num(q.wh * t, v.O));
            }
            // Without feedback the ceiling e and the floor blsq are checked to
            // be neither zero nor NaN, where the minimum and maximum with
            // them are a plain comparison (equal operands have the same bits,
            // a NaN gives the constant).
            if constexpr (Fb) {
                at(o, h) = vmin_num(q.wh * v.O, q.e);
            } else {
                at(o, h) = vmin_const(q.wh * v.O, q.e);
            }
            // The step T = 0 + Lc enters only through its minimum and maximum
            // with 0, which are taken from Lc directly.
            const V Tneg = vmin_zero_of_sum(at(Lc, h)), Tpos = vmax_zero(at(Lc, h));
            V rel = q.R * at(u, h) * Tneg;
            if constexpr (gate) rel = rel * at(qg, h);
            const V delta = at(rw, h) * (q.A * Tpos + rel);
            if constexpr (power) {
                if constexpr (Fb) {
                    v.G = square_root(vmax_num(q.blsq, v.G * v.G + delta));
                } else {
                    v.G = square_root(vmax_const(v.G * v.G + delta, q.blsq));
                }
            } else {
                v.G = vmax_num(q.F, v.G + delta);
            }
            v.L = at(Lc, h);
            if constexpr (decltype(wc)::value) v.Nc = at(Nn, h);
            v.P = at(Pn, h);
        });
    };
    // Whole groups of W samples: each lane's rows are read W samples at a
    // time and turned into one vector per sample, and the gains go back the
    // same way; the samples are stepped in order, the vectors of one sample
    // side by side. The amplitude class's short step gains by it; the power
    // class's step is one long chain (a division, the estimate pair, a second
    // division and a square root) behind which the lane-by-lane reads and
    // writes of each sample cost nothing, and there the groups measured a few
    // per cent slower.
    int i = i0;
    constexpr bool groups = !power;
    static_assert(!groups || L::kUniform, "groups of samples need vectors of one width");
    if constexpr (groups) {
        for (; i + W <= i1; i += W) {
            PerVec<L, LaneRows> xs, us, ws, os;
            each([&](auto h) __attribute__((always_inline)) {
                using V = typename L::template Vec<decltype(h)::value>;
                for (int j = 0; j < W; j++) {
                    std::memcpy(&at(xs, h).r[j], xr[L::Base(h) + j] + i, sizeof(V));
                    std::memcpy(&at(us, h).r[j], ur[L::Base(h) + j] + i, sizeof(V));
                    std::memcpy(&at(ws, h).r[j], rr[L::Base(h) + j] + i, sizeof(V));
                }
                transpose(at(xs, h).r);
                transpose(at(us, h).r);
                transpose(at(ws, h).r);
            });
            for (int n = 0; n < W; n++) {
                Vecs xv, u, rw, o;
                each([&](auto h) __attribute__((always_inline)) {
                    at(xv, h) = at(xs, h).r[n];
                    at(u, h) = at(us, h).r[n];
                    at(rw, h) = at(ws, h).r[n];
                });
                step(std::true_type{}, xv, u, rw, o);
                each([&](auto h) __attribute__((always_inline)) { at(os, h).r[n] = at(o, h); });
            }
            each([&](auto h) __attribute__((always_inline)) {
                using V = typename L::template Vec<decltype(h)::value>;
                transpose(at(os, h).r);
                for (int j = 0; j < W && L::Base(h) + j < N; j++) {
                    std::memcpy(out[L::Base(h) + j] + i, &at(os, h).r[j], sizeof(V));
                }
            });
        }
    }
    // The rest, sample by sample (without feedback, the last one apart: it
    // reads the curve gain that the range carries out).
    const auto sample = [&](auto wc) __attribute__((always_inline)) {
        Vecs xv, u, rw, o;
        each([&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            constexpr int b = L::Base(decltype(h)::value);
            at(xv, h) = make_lanes<V>([&](int j) { return xr[b + j][i]; });
            if constexpr (OneRows) {
                at(u, h) = splat_of<V>(ur[0][i]);
                at(rw, h) = splat_of<V>(rr[0][i]);
            } else {
                at(u, h) = make_lanes<V>([&](int j) { return ur[b + j][i]; });
                at(rw, h) = make_lanes<V>([&](int j) { return rr[b + j][i]; });
            }
        });
        step(wc, xv, u, rw, o);
        each([&](auto h) __attribute__((always_inline)) {
            using V = typename L::template Vec<decltype(h)::value>;
            constexpr int b = L::Base(decltype(h)::value);
            for (int j = 0; j < kLanesOf<V> && b + j < N; j++) out[b + j][i] = at(o, h)[j];
        });
    };
    if constexpr (Fb) {
        for (; i < i1; i++) sample(std::true_type{});
    } else {
        for (; i + 1 < i1; i++) sample(std::false_type{});
        if (i < i1) sample(std::true_type{});
    }
    each([&](auto h) __attribute__((always_inline)) {
        using V = typename L::template Vec<decltype(h)::value>;
        constexpr int b = L::Base(decltype(h)::value);
        const auto& v = at(s, h);
        for (int l = 0; l < kLanesOf<V> && b + l < N; l++) {
            LoopVars& r = lv[b + l];
            r.G = v.G[l];
            r.L = v.L[l];
            r.gl = v.gl[l];
            r.N = v.Nc[l];
            r.O = v.O[l];
            r.z = v.z[l];
            r.P = v.P[l];
            StoreLoopVars(r, *wk[b + l]);
        }
    });
}

// RunSamplesLanesAs over the bands of the group: in the power class, where
// no lane has feedback (its factor zero), every lane's curve gain is
// bounded (the table's entries by its flag, the carried one checked here)
// and its ceiling and level floor are neither zero nor NaN, the form that
// drops the feedback term and the curve reads it makes redundant and takes
// the minimum and maximum with those two as plain comparisons (and, where
// every lane's window has one edge, the held gain as that edge; where every
// lane's control and rate-weight rows hold the same values over the range,
// each sample reads them once for all lanes); otherwise the general form.
template <class FP, int N>
void RunSamplesLanes(const BandGainFlags& rt, const CallCoeffs* const* cp, Work* const* wk, const float* const* x,
                     const float* const* ctl, float* const* out, int i0, int i1) {
    (void)rt;
    if constexpr (FP::Get(BandGainFlags{}).cls == GainClass::M569) {
        bool plain = true;
        for (int j = 0; j < N; j++) {
            const CallCoeffs& q = *cp[j];
            plain = plain && q.fb == 0.0f && q.cg_bounded && std::fabs(wk[j]->s[kSlotCurveGainPrev]) <= 1e30f &&
                    q.e != 0.0f && q.e == q.e && q.blsq != 0.0f && q.blsq == q.blsq;
        }
        if (plain) {
            bool one_window = true;
            for (int j = 0; j < N; j++) one_window = one_window && std::memcmp(&cp[j]->wl, &cp[j]->wh, sizeof(float)) == 0;
            const auto same_rows = [i0, i1](const float* a, const float* b) {
                return a == b || std::memcmp(a + i0, b + i0, sizeof(float) * static_cast<size_t>(i1 - i0)) == 0;
            };
            bool one_rows = true;
            for (int j = 1; j < N && one_rows; j++)
                one_rows = same_rows(ctl[j], ctl[0]) && same_rows(cp[j]->rw, cp[0]->rw);
            if (one_window) {
                if (one_rows) RunSamplesLanesAs<FP, N, false, true, true>(cp, wk, x, ctl, out, i0, i1);
                else RunSamplesLanesAs<FP, N, false, true>(cp, wk, x, ctl, out, i0, i1);
            } else {
                if (one_rows) RunSamplesLanesAs<FP, N, false, false, true>(cp, wk, x, ctl, out, i0, i1);
                else RunSamplesLanesAs<FP, N, false, false>(cp, wk, x, ctl, out, i0, i1);
            }
            return;
        }
    }
    RunSamplesLanesAs<FP, N, true, false>(cp, wk, x, ctl, out, i0, i1);
}
#endif

CallCoeffs MakeCallCoeffs(const BandGainFlags& fl, const BandGainKernelParams& prm, int p, float release_scale);

// Stores the working slots and level at the save point.
inline void SaveA(const BandGainFlags& fl, const BandGainKernelParams& prm, BandGainKernelState& st,
                  const Work& wk, const float* ctl, int c, int b) {
    BandGainState& rec = st.band_state_saved[b][c];
    for (int j = 0; j < kBandGainKernelSlots; j++) rec.slot[j] = wk.s[j];
    st.band_level[c + 2 * b] = wk.G;
    float sc = ctl[prm.new_samples - 1];
    if (fl.gate) sc = sc * GateFactor(wk.s[kSlotGateLevel], prm.gate_hard_level, prm.gate_slope);
    st.band_save_control[c + 2 * b] = sc;
}

// The four forms are compiled once, in band_gain_kernel.cpp.
extern template void RunSamples<false, false>(const BandGainFlags&, const CallCoeffs&, Work&, const float*,
                                              const float*, float*, int, int);
extern template void RunSamples<false, true>(const BandGainFlags&, const CallCoeffs&, Work&, const float*,
                                             const float*, float*, int, int);
extern template void RunSamples<true, false>(const BandGainFlags&, const CallCoeffs&, Work&, const float*,
                                             const float*, float*, int, int);
extern template void RunSamples<true, true>(const BandGainFlags&, const CallCoeffs&, Work&, const float*,
                                            const float*, float*, int, int);

template <bool SqrtRel, class FP>
inline void RunRange(const BandGainFlags& fl, bool rate2, const CallCoeffs& cf, Work& wk, const float* x,
                     const float* ctl, float* out, int i0, int i1) {
    if (i0 >= i1) return;
    if (fl.gate && rate2) {
        RunSamples<SqrtRel, true, FP>(fl, cf, wk, x, ctl, out, i0, i1);
    } else {
        RunSamples<SqrtRel, false, FP>(fl, cf, wk, x, ctl, out, i0, i1);
    }
}

}  // namespace band_gain_detail

// The kernel body (FP = RuntimeBandGainFlags: flags in `rt`), compiled once
// as the reference build, and once per fixed flag word (FP =
// StaticBandGainFlags<key>). Arguments as BandGainDispatch.
namespace band_gain_detail {

// The working variables a call starts from: the save-point state at the
// start of a block, the running state within one.
inline Work LoadWork(const BandGainKernelState& st, const CallCoeffs& cf, int c, int b, int start) {
    Work wk;
    const BandGainState& rec = start == 0 ? st.band_state_saved[b][c] : st.band_state_running[b][c];
    const float G0 =
        start == 0 ? numeric_inline::max_num(cf.F, st.band_level[c + 2 * b]) : st.band_level_running[c + 2 * b];
    // A running level resumes as it was stored, also below the floor (the
    // first level update raises it); a negative one reads the curve at index
    // 0 with the fraction of its negative position.
    wk.G = (G0 > -4e27f && G0 < 4e27f) ? numeric_inline::max_num(G0, -3.9e27f)
                                         : numeric_inline::max_num(cf.F, 4096.0f);
    for (int j = 0; j < kBandGainKernelSlots; j++) wk.s[j] = rec.slot[j];
    return wk;
}

inline void StoreRunning(BandGainKernelState& st, const Work& wk, int c, int b) {
    BandGainState& run_rec = st.band_state_running[b][c];
    for (int j = 0; j < kBandGainKernelSlots; j++) run_rec.slot[j] = wk.s[j];
    st.band_level_running[c + 2 * b] = wk.G;
}

}  // namespace band_gain_detail

template <class FP>
void BandGainKernel(const BandGainFlags& rt, const BandGainKernelParams& prm, BandGainKernelState& st,
                    const float* band_signal, int channel, const float* control, int start, int end,
                    int band, int param_band, float release_scale) {
    using namespace band_gain_detail;
    const BandGainFlags fl = FP::Get(rt);
    const int c = channel, b = band;
    const CallCoeffs cf = MakeCallCoeffs(fl, prm, param_band, release_scale);
    Work wk = LoadWork(st, cf, c, b, start);

    const float* x = band_signal + c * kBandStride;
    float* out = prm.band_gain_buffers[b] + c * kBandStride;
    const bool sqrt_rel = (prm.release_variant & 1) != 0;
    const bool rate2 = (prm.rate2_active & 1) != 0;
    const int sp = prm.new_samples;

    auto run = [&](int i0, int i1) {
        if (sqrt_rel) {
            RunRange<true, FP>(fl, rate2, cf, wk, x, control, out, i0, i1);
        } else {
            RunRange<false, FP>(fl, rate2, cf, wk, x, control, out, i0, i1);
        }
    };
    if (start < sp && sp < end) {
        run(start, sp);
        SaveA(fl, prm, st, wk, control, c, b);
        run(sp, end);
    } else {
        run(start, end);
        // A save point at or below 0 has no sample before it: the save-point
        // state is left as it was.
        if (sp == end && sp > 0) SaveA(fl, prm, st, wk, control, c, b);
    }
    StoreRunning(st, wk, c, b);
}

namespace band_gain_detail {

// M lanes with the same flag word over the same range, lane k on channel
// ch[k]: the body of BandGainKernelGroup and BandGainKernelChannelPair. In
// the lane form all M go through one lane loop; otherwise the scalar loops
// take them two or three at a time.
template <class FP, int M>
void RunLaneGroup(const BandGainFlags& rt, const BandGainLane* lanes, const int* ch, int start, int end,
                  float release_scale) {
    const BandGainFlags fl = FP::Get(rt);
    CallCoeffs cf[M];
    Work wk[M];
    const float* x[M];
    float* out[M];
    const float* ctl[M];
    const CallCoeffs* cfp[M];
    Work* wkp[M];
    for (int k = 0; k < M; k++) {
        const BandGainLane& l = lanes[k];
        cf[k] = MakeCallCoeffs(fl, *l.prm, l.param_band, release_scale);
        wk[k] = LoadWork(*l.st, cf[k], ch[k], l.band, start);
        x[k] = l.band_signal + ch[k] * kBandStride;
        out[k] = l.prm->band_gain_buffers[l.band] + ch[k] * kBandStride;
        ctl[k] = l.control;
        cfp[k] = &cf[k];
        wkp[k] = &wk[k];
    }
    const BandGainLane& a = lanes[0];
    const bool sqrt_rel = (a.prm->release_variant & 1) != 0;
    const bool rate2 = fl.gate && (a.prm->rate2_active & 1) != 0;
    const int sp = a.prm->new_samples;

#if defined(KV_BG_LANES)
    const bool lane_form = !sqrt_rel && !rate2 && optimised_path();
#endif
    auto run = [&](int i0, int i1) {
        if (i0 >= i1) return;
#if defined(KV_BG_LANES)
        if constexpr (!FP::kRuntime && LaneFormFor(FP::Get(BandGainFlags{}))) {
            if (lane_form) {
                RunSamplesLanes<FP, M>(fl, cfp, wkp, x, ctl, out, i0, i1);
                return;
            }
        }
#endif
        // The scalar loops, two or three bands at a time.
        const auto scalar = [&](auto bands, int first) {
            constexpr int B = decltype(bands)::value;
            const CallCoeffs* const* cq = cfp + first;
            Work* const* wq = wkp + first;
            if (sqrt_rel) {
                if (rate2) {
                    RunSamplesGroup<true, true, FP, B>(fl, cq, wq, x + first, ctl + first, out + first, i0, i1);
                } else {
                    RunSamplesGroup<true, false, FP, B>(fl, cq, wq, x + first, ctl + first, out + first, i0, i1);
                }
            } else if (rate2) {
                RunSamplesGroup<false, true, FP, B>(fl, cq, wq, x + first, ctl + first, out + first, i0, i1);
            } else {
                RunSamplesGroup<false, false, FP, B>(fl, cq, wq, x + first, ctl + first, out + first, i0, i1);
            }
        };
        // Threes while at least five or exactly three are left, else twos
        // (five: three and two; four: two and two).
        int first = 0;
        while (first < M) {
            const int left = M - first;
            if (left == 3 || left >= 5) {
                scalar(std::integral_constant<int, 3>{}, first);
                first += 3;
            } else {
                scalar(std::integral_constant<int, 2>{}, first);
                first += 2;
            }
        }
    };
    const auto save = [&] {
        for (int k = 0; k < M; k++)
            SaveA(fl, *lanes[k].prm, *lanes[k].st, wk[k], lanes[k].control, ch[k], lanes[k].band);
    };
    if (start < sp && sp < end) {
        run(start, sp);
        save();
        run(sp, end);
    } else {
        run(start, end);
        if (sp == end && sp > 0) save();
    }
    for (int k = 0; k < M; k++) StoreRunning(*lanes[k].st, wk[k], ch[k], lanes[k].band);
}

}  // namespace band_gain_detail

// N (two to five) bands of one channel with the same flag word over the
// same range, each with its own record, state, detector signal, control row
// and parameter band (gain computers of one engine, or of several), run side
// by side (all in the lane form where the flag word has it, otherwise two or
// three at a time in RunSamplesGroup): the same results as BandGainKernel for
// lane 0, then lane 1, and so on. The caller makes sure that the records agree on
// the save point and the release and rate-2 forms, that no two lanes are the
// same band of one state, and that no gain row overlaps what any lane reads or
// another gain row over the range.
template <class FP, int N>
void BandGainKernelGroup(const BandGainFlags& rt, const BandGainLane* lanes, int channel, int start, int end,
                         float release_scale) {
    static_assert(N >= 2 && N <= 5, "two to five bands");
    int ch[N];
    for (int k = 0; k < N; k++) ch[k] = channel;
    band_gain_detail::RunLaneGroup<FP, N>(rt, lanes, ch, start, end, release_scale);
}

// The same bands of both channels in one pass: lanes 0 .. N-1 on channel 0,
// lanes N .. 2N-1 on channel 1 (four or five bands each, in the lane form one
// loop whose dependent steps of the two channels overlap): the results of
// BandGainKernelGroup for channel 0, then for channel 1. The caller makes
// sure of what BandGainKernelGroup asks over all 2N lanes, lanes of the two
// channels counting as different bands.
template <class FP, int N>
void BandGainKernelChannelPair(const BandGainFlags& rt, const BandGainLane* lanes, int start, int end,
                               float release_scale) {
    static_assert(N >= 4 && N <= 5, "four or five bands a channel");
    int ch[2 * N];
    for (int k = 0; k < 2 * N; k++) ch[k] = k < N ? 0 : 1;
    band_gain_detail::RunLaneGroup<FP, 2 * N>(rt, lanes, ch, start, end, release_scale);
}

// Two bands side by side: BandGainKernelGroup over lanes a and b.
template <class FP>
void BandGainKernelPair(const BandGainFlags& rt, const BandGainLane& a, const BandGainLane& b, int channel,
                        int start, int end, float release_scale) {
    const BandGainLane lanes[2] = {a, b};
    BandGainKernelGroup<FP, 2>(rt, lanes, channel, start, end, release_scale);
}

// The slow reference build: the same template with run-time flags.
void BandGainReferenceKernel(const BandGainFlags& flags, const BandGainKernelParams& prm,
                             BandGainKernelState& st, const float* band_signal, int channel,
                             const float* control, int start, int end, int band, int param_band,
                             float release_scale);

// Compiled member table of one group: (key, function) pairs.
struct BandGainMember {
    uint32_t key;
    BandGainKernelFn fn;
};

// The fixed-flag kernels, compiled in band_gain_kernel.cpp.
#define KV_BG_EXTERN_FIXED(k)                                                                             \
    extern template void BandGainKernel<StaticBandGainFlags<k>>(                                         \
        const BandGainFlags&, const BandGainKernelParams&, BandGainKernelState&, const float*, int,      \
        const float*, int, int, int, int, float);
KV_BAND_GAIN_FIXED_KEYS(KV_BG_EXTERN_FIXED)
#undef KV_BG_EXTERN_FIXED
// The side-by-side kernels of `n` bands of one fixed-flag word.
#define KV_BG_EXTERN_GROUP_OF(k, n)                                                                       \
    extern template void BandGainKernelGroup<StaticBandGainFlags<k>, n>(const BandGainFlags&,             \
                                                                        const BandGainLane*, int, int, int, float);
// Two bands (band_gain_kernel_pairs.cpp) and three (band_gain_kernel_triples.cpp)
// for every fixed-flag word.
#define KV_BG_EXTERN_FIXED_GROUP(k) KV_BG_EXTERN_GROUP_OF(k, 2) KV_BG_EXTERN_GROUP_OF(k, 3)
KV_BAND_GAIN_FIXED_KEYS(KV_BG_EXTERN_FIXED_GROUP)
#undef KV_BG_EXTERN_FIXED_GROUP
// The flag words with the lane form, which alone run four or five bands side
// by side (band_gain_kernel_wide.cpp). X(key) for each word.
#define KV_BAND_GAIN_LANE_KEYS(X) X(512u) X(514u) X(1536u) X(1538u)
#define KV_BG_EXTERN_WIDE_GROUP(k) KV_BG_EXTERN_GROUP_OF(k, 4) KV_BG_EXTERN_GROUP_OF(k, 5)
KV_BAND_GAIN_LANE_KEYS(KV_BG_EXTERN_WIDE_GROUP)
#undef KV_BG_EXTERN_WIDE_GROUP
// The power-class words among them, whose step is one long chain of
// dependent operations, also have loops over both channels at once
// (band_gain_kernel_channels.cpp), where the two channels' chains overlap.
// X(key) for each word.
#define KV_BAND_GAIN_CHANNEL_PAIR_KEYS(X) X(514u) X(1538u)
#define KV_BG_EXTERN_CHANNEL_PAIR(k)                                                                             \
    extern template void BandGainKernelChannelPair<StaticBandGainFlags<k>, 4>(const BandGainFlags&,              \
                                                                              const BandGainLane*, int, int, float); \
    extern template void BandGainKernelChannelPair<StaticBandGainFlags<k>, 5>(const BandGainFlags&,              \
                                                                              const BandGainLane*, int, int, float);
KV_BAND_GAIN_CHANNEL_PAIR_KEYS(KV_BG_EXTERN_CHANNEL_PAIR)
#undef KV_BG_EXTERN_CHANNEL_PAIR
#undef KV_BG_EXTERN_GROUP_OF

// A member: the shared body with the member's own flag word (the caller's
// `rt` is not read), or its fixed-flag kernel where it has one.
template <uint32_t Key>
void BandGainMemberEntry(const BandGainFlags& rt, const BandGainKernelParams& prm, BandGainKernelState& st,
                         const float* sig, int ch, const float* ctl, int start, int end, int band, int pb,
                         float k) {
    static constexpr BandGainFlags kFlags = UnpackBandGainFlags(Key);
    if constexpr (IsFixedBandGainKey(Key)) {
        BandGainKernel<StaticBandGainFlags<Key>>(kFlags, prm, st, sig, ch, ctl, start, end, band, pb, k);
    } else {
        BandGainReferenceKernel(kFlags, prm, st, sig, ch, ctl, start, end, band, pb, k);
    }
}
