// The adaptive band-gain kernel template. Internal header: included by the
// group translation units, the reference build and the tests only.
//
// One template body serves every member. The flags come in as a "flags
// policy": AdaptiveStaticFlags<Key> holds them as compile-time constants (a
// compiled member: every flag test folds away), AdaptiveRuntimeFlags holds
// them as values (the slow reference build the tests compare with).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/core/numeric_estimates.h"
#include "modules/dynamics/kernels/adaptive_band_gain_args.h"
#include "runtime/simd4.h"

#include "modules/dynamics/kernels/adaptive_laws.h"

// ---- Behaviour axes -------------------------------------------------------
// The member names carry route tokens; the template is written over what they
// change.
enum class AdaptiveIlAxis : uint8_t { None, Ratio, PeakWeighted };
enum class AdaptiveTargetAxis : uint8_t { Band, Instant };          // level source of the main target
enum class AdaptivePeakLimitAxis : uint8_t { None, Onset, FastScaled };
enum class AdaptiveLawAxis : uint8_t { Squared, LinearA1 };

struct AdaptiveAxes {
    bool fast_gain;
    AdaptiveTargetAxis target;
    AdaptivePeakLimitAxis peak_limit;
    AdaptiveLawAxis law;
    AdaptiveIlAxis il;
};

// The family-to-axes map.
constexpr AdaptiveAxes AdaptiveAxesOf(AdaptiveFamily f) {
    using T = AdaptiveTargetAxis;
    using L = AdaptivePeakLimitAxis;
    using W = AdaptiveLawAxis;
    using I = AdaptiveIlAxis;
    switch (f) {
        case AdaptiveFamily::B0Peak0NoIl: return {false, T::Band, L::None, W::Squared, I::None};
        case AdaptiveFamily::B0Peak0Il: return {false, T::Band, L::None, W::Squared, I::Ratio};
        case AdaptiveFamily::B0Peak0IlPeak: return {false, T::Band, L::None, W::Squared, I::PeakWeighted};
        case AdaptiveFamily::B0PeakNzNoIl: return {false, T::Instant, L::Onset, W::Squared, I::None};
        case AdaptiveFamily::B0PeakNzIlX: return {false, T::Instant, L::Onset, W::Squared, I::Ratio};
        case AdaptiveFamily::B1Peak0NoIl: return {true, T::Band, L::None, W::Squared, I::None};
        case AdaptiveFamily::B1Peak0Il: return {true, T::Band, L::None, W::Squared, I::Ratio};
        case AdaptiveFamily::B1Peak1NoIl: return {true, T::Instant, L::FastScaled, W::Squared, I::None};
        case AdaptiveFamily::B1Peak1IlX: return {true, T::Instant, L::FastScaled, W::Squared, I::Ratio};
        case AdaptiveFamily::B1Peak2NoIl: return {true, T::Instant, L::None, W::Squared, I::None};
        case AdaptiveFamily::B1Peak2IlX: return {true, T::Instant, L::None, W::Squared, I::Ratio};
        case AdaptiveFamily::A1NoIl: return {true, T::Band, L::None, W::LinearA1, I::None};
        case AdaptiveFamily::A1Il: return {true, T::Band, L::None, W::LinearA1, I::Ratio};
        case AdaptiveFamily::SharedIlPeak: return {true, T::Band, L::None, W::Squared, I::PeakWeighted};
    }
    return {false, T::Band, L::None, W::Squared, I::None};
}

// Knee of the gap weight per family (see AdaptiveKnee): each family keeps the
// break points and the product order of the description it is built from.
// Route B1's peak mode 0 is described twice, with different constants and law
// forms; its family without intellilimit follows the one description, its
// family with intellilimit the other. Peak mode 2 with intellilimit has no
// description of its own and takes that of peak mode 2 without it.
constexpr AdaptiveKnee AdaptiveKneeOf(AdaptiveFamily f) {
    switch (f) {
        case AdaptiveFamily::B0Peak0NoIl:
        case AdaptiveFamily::B0Peak0Il: return {kAdaptiveKneeUpperB, kAdaptiveKneeLower4, false};
        case AdaptiveFamily::B0Peak0IlPeak:
        case AdaptiveFamily::B0PeakNzNoIl: return {kAdaptiveKneeUpperC, kAdaptiveKneeLower5, false};
        case AdaptiveFamily::B0PeakNzIlX:
        case AdaptiveFamily::B1Peak2NoIl:
        case AdaptiveFamily::B1Peak2IlX: return {kAdaptiveKneeUpperB, kAdaptiveKneeLower5, false};
        case AdaptiveFamily::B1Peak1NoIl: return {kAdaptiveKneeUpperB, kAdaptiveKneeLower6, false};
        case AdaptiveFamily::B1Peak0NoIl:
        case AdaptiveFamily::B1Peak1IlX: return {kAdaptiveKneeUpperB, kAdaptiveKneeLower5, true};
        case AdaptiveFamily::B1Peak0Il:
        case AdaptiveFamily::A1NoIl:
        case AdaptiveFamily::A1Il:
        case AdaptiveFamily::SharedIlPeak: return {kAdaptiveKneeUpperC, kAdaptiveKneeLower5, false};
    }
    return {kAdaptiveKneeUpperB, kAdaptiveKneeLower4, false};
}

// Families whose laws are written without fused sums, in plain single
// operations in the order given (route B1's peak mode 0 without intellilimit
// and peak mode 1 with it): the fast rise ((gate x (1 + drs x V)) x S) x 10
// and its mixed update, the main fall ((1 + boost x excess) x attack / 4) x
// r^2 with its intellilimit test "r above the offset", the release drive
// ramp, the weights (w / G)^2 and 1 - qd / G as divisions, the release step
// (((gate x m) x ramp) x S) x e2 (e2 at most 1) or ((((e2 - 1) + gate) x S) x
// m) x ramp, and the main rise G (1 + (1 - mix) z) + mix z. The progressive
// factor multiplies both release steps before they enter their updates.
constexpr bool AdaptivePlainLawsOf(AdaptiveFamily f) {
    return f == AdaptiveFamily::B1Peak0NoIl || f == AdaptiveFamily::B1Peak1IlX;
}

// Product grouping of the progressive factor in the fast gain's rise, per
// route (each route's arithmetic is kept as it is specified for it).
constexpr AdaptiveProgGrouping AdaptiveProgGroupingOf(AdaptiveFamily f) {
    switch (f) {
        case AdaptiveFamily::A1NoIl:
        case AdaptiveFamily::A1Il: return AdaptiveProgGrouping::RouteA1;
        case AdaptiveFamily::SharedIlPeak: return AdaptiveProgGrouping::FactorLast;
        default: return AdaptiveProgGrouping::FactorFirst;
    }
}

template <int Key>
struct AdaptiveStaticFlags {
    static constexpr AdaptiveFlags f = UnpackAdaptiveFlags(Key);
    static constexpr AdaptiveAxes ax = AdaptiveAxesOf(f.family);
};

struct AdaptiveRuntimeFlags {
    AdaptiveFlags f;
    AdaptiveAxes ax;
    explicit AdaptiveRuntimeFlags(const AdaptiveFlags& flags) : f(flags), ax(AdaptiveAxesOf(flags.family)) {}
};

namespace adaptive_detail {

inline float clamp01(float v) { return min_num(max_num(v, 0.0f), 1.0f); }

// sqrtEst(x): the reciprocal estimate of the reciprocal-square-root estimate
// (two 8-bit estimates, no refinement).
inline float sqrt_est(float x) { return reciprocal_estimate(reciprocal_sqrt_estimate(x)); }

// Four-lane statistics of one control sample (step 6). Ops: Simd4Native or
// Simd4Generic; both give the same bits.
template <class Ops>
inline void update_lanes(AdaptiveGainState& s, const float* c, const float* c1, float x, float p, float dsv,
                         float ratio[4]) {
    using V = typename Ops::V;
    const V vc = Ops::loadu(c);
    const V vc1 = Ops::loadu(c1);
    const V vx = Ops::set1(x);
    float* m1p = s.level_mean();
    float* m2p = s.level_power();
    float* m3p = s.level_power_smooth();
    float* m4p = s.level_power_sq();
    float* m5p = s.deviation_power();
    const V m1 = vc * vx + vc1 * Ops::loadu(m1p);
    const V m2 = vc * (vx * vx) + vc1 * Ops::loadu(m2p);
    const V m3 = vc * m2 + vc1 * Ops::loadu(m3p);
    const V m4 = vc * (m2 * m2) + vc1 * Ops::loadu(m4p);
    Ops::storeu(m1p, m1);
    Ops::storeu(m2p, m2);
    Ops::storeu(m3p, m3);
    Ops::storeu(m4p, m4);
    float rms[4], e4[4];
    for (int j = 0; j < 4; j++) {
        rms[j] = sqrt_est(m2p[j]);
        e4[j] = sqrt_est(m4p[j]);
    }
    const V dev = (vx - Ops::loadu(rms)) * Ops::set1(p);
    const V m5 = vc * (dev * dev) + vc1 * Ops::loadu(m5p);
    Ops::storeu(m5p, m5);
    const V den = Ops::set1(dsv) * Ops::loadu(e4) + Ops::set1(1.0f - dsv) * m3;
    float dn[4];
    Ops::storeu(dn, den);
    for (int j = 0; j < 4; j++) ratio[j] = m5p[j] / max_num(1.0f, dn[j]);
}

// Per-call constants.
struct CallConstants {
    float R, invR, kR, T, invT, posScale, kw, kc, attackQuarter;
    float invSpan1, invSpan2, invSpan3, invGate, boostFactor, rate2c;
    float c[4], c1[4];
};

inline CallConstants MakeCallConstants(const AdaptiveKernelParams& pr) {
    CallConstants k;
    k.R = pr.window_ratio;
    k.invR = 1.0f / k.R;
    k.kR = k.R < 1.00001f ? 100000.0f : 1.0f / (k.R - 1.0f);
    k.T = k.invR * pr.level_threshold;
    k.invT = 1.0f / k.T;
    k.posScale = pr.curve_scale * k.R;
    k.kw = pr.dynamic_control_coef <= 0.5f ? 2.0f * pr.dynamic_control_coef : 1.0f;
    k.kc = static_cast<float>(pr.decimation) / pr.sample_rate;
    k.attackQuarter = 0.25f * pr.attack_coef;
    k.invSpan1 = 1.0f / (pr.input_gate_slowdown - pr.input_gate_freeze);
    k.invSpan2 = 1.0f / (pr.green_line_soft_gate - pr.green_line_hard_gate);
    k.invSpan3 = 1.0f / (pr.sudden_drop_start - pr.sudden_drop_end);
    k.invGate = 1.0f / pr.green_line_gate;
    k.boostFactor = pr.threshold_max_boost_minus1 + 1.0f;
    // A target level of 0 (or below, or NaN) switches the move off instead of
    // dividing by it.
    k.rate2c = pr.gate_target_gain > 0.0f ? pr.gate_target_dynamic_step / pr.gate_target_gain : 0.0f;
    for (int j = 0; j < 4; j++) {
        k.c[j] = pr.variance_coef[j];
        k.c1[j] = 1.0f - pr.variance_coef[j];
    }
    return k;
}

// Values of the last sample that the commit step publishes.
struct SampleOut {
    float p = 1.0f, w3 = 1.0f, gTgt = 1.0f;
};

}  // namespace adaptive_detail

namespace adaptive_detail {
// update_lanes<Simd4Generic>, one shared copy: the plain lane path (same bits
// as the native one) is for the checks that compare the two, so the members
// call it instead of carrying it inline.
void update_lanes_generic(AdaptiveGainState& s, const float* c, const float* c1, float x, float p, float dsv,
                          float ratio[4]);

// Commit step of a call that holds the commit point: the committed record
// takes the running words, and the gate closedness and meters are published
// (vI: the intellilimit activity of the committed part).
void AdaptiveCommitStep(AdaptiveKernelState& st, int ch, const AdaptiveGainState& s, const SampleOut& last,
                        float coupling, float zz, float green_line_gate, float vI);
}  // namespace adaptive_detail

namespace adaptive_detail {

// The running words of one control sample: loaded from the state as the
// sample starts, stored back as it ends.
struct SampleWords {
    float G;   // gain envelope
    float H;   // window centre
    float A;   // lift gain
    float B;   // base gain
    float W;   // smoothed lift gain
    float P;   // threshold boost
    float V0;  // release ramp
    float V1;  // hold ramp
    float Q;   // mean ratio
};

// What the 16-sample period carries from sample to sample and from call to
// call: its sample counter, the lowest instantaneous gain in it, and the
// attack boost scale F and follow scale K it sets.
struct PeriodTrack {
    int32_t counter;
    float min_gain;
    float F;
    float K;
};

// 1 - 3. The gain the level requires, its gap weight against the smoothed
// lift gain, and the target gain between the base gain and the lift.
struct TargetTerms {
    float required;  // gReq
    float target;    // gTgt
};
[[gnu::always_inline]] inline TargetTerms TargetGain(const CallConstants& k, const AdaptiveKnee& knee, float booster,
                                                     float x, const SampleWords& w) {
    const float gReq = k.T <= x ? k.T / x : 1.0f;
    float kg;
    if (gReq < w.W) {
        kg = AdaptiveKneeWeight(knee, gReq / w.W);
    } else {
        kg = gReq <= 2.0f * w.W ? 1.0f : 2.0f * w.W / max_num(2.0f * w.A, gReq);
    }
    const float lift = max_num(min_num(w.B + booster * (w.A - w.B), w.W), w.B);
    return TargetTerms{gReq, (1.0f - kg) * w.B + kg * lift};
}

// 4, 5. The relative level under the target gain and the gate weight p: the
// input gate's weight w1 (times the sample's weight Y) against the green
// line's, which the hold ramp V1 holds open.
struct GateTerms {
    float Lc;  // the level under the target gain, relative to the threshold
    float w1;  // the input gate's weight
    float p;   // the gate weight
};
[[gnu::always_inline]] inline GateTerms GateWeight(const AdaptiveKernelParams& pr, const CallConstants& k, float x,
                                                   float Y, float gTgt, float V1) {
    const float xr = x * k.invT;
    const float Lc = gTgt * xr;
    const float w1 = max_num(0.0f, (xr - pr.input_gate_freeze) * k.invSpan1) * Y;
    const float w2 = clamp01((Lc - pr.green_line_hard_gate) * k.invSpan2);
    const float V1p = max_num(V1, 0.0f);
    const float v = V1p + w2 * (1.0f - V1p);
    const float p = v < w1 ? clamp01(v) : clamp01(w1);
    return GateTerms{Lc, w1, p};
}

// 6 - 8. The level statistics under the gate weight, the mean ratio Q (which
// rises by at most one decimation step a sample) and the variance measure D,
// cut down while the smoothed powers rise across the windows and Q is low.
[[gnu::always_inline]] inline float VarianceMeasure(AdaptiveGainState& s, const AdaptiveKernelParams& pr,
                                                    const CallConstants& k, bool lanes, float x, float p,
                                                    float& Q) {
    float ratio[4];
    if (lanes) {
        update_lanes<Simd4Native>(s, k.c, k.c1, x, p, pr.double_squared_variances, ratio);
    } else {
        update_lanes_generic(s, k.c, k.c1, x, p, pr.double_squared_variances, ratio);
    }
    {
        const float a = 1.0f + s.level_mean()[0];
        const float b = 1.0f + s.level_mean()[3];
        const float q = a == b ? 1.0f : min_num(a, b) / max_num(a, b);
        Q = min_num(q, Q + pr.decimation_step);
    }
    float D = std::min(std::min(3.0f * ratio[0], 1.6666666f * ratio[1]), ratio[2]);
    const float* m3 = s.level_power_smooth();
    const bool rise = m3[0] > 1.05f * m3[1] || m3[1] > 1.1f * m3[2] || m3[2] > 1.2f * m3[3];
    if (rise && Q * Q <= 0.2f) D = 5.0f * D * (Q * Q);
    return D;
}

// 9. The 16-sample period: the lowest instantaneous gain of the period moves
// the gain's peak hold and dip followers once the period is full, and the
// dynamics ratios they give set the attack boost scale F and the follow
// scale K.
[[gnu::always_inline]] inline void PeriodStep(AdaptiveGainState& s, const AdaptiveKernelParams& pr,
                                              const CallConstants& k, float G, float gInst, PeriodTrack& t) {
    t.counter += pr.decimation;
    t.min_gain = min_num(gInst, t.min_gain);
    if (t.counter <= 15) return;
    t.counter &= 15;
    const float U1o = s.gain_peak_hold(), U2o = s.gain_dip_follower(), U3o = s.gain_dip_smooth();
    const float Zo = s.dynamics_ratio();
    const float mn = t.min_gain / U1o;
    s.dynamics_ratio_slow() = pr.dynamics_slow_coef * Zo + (1.0f - pr.dynamics_slow_coef) * s.dynamics_ratio_slow();
    s.gain_peak_hold() = max_num(pr.peak_hold_decay * U1o, G);
    s.gain_dip_follower() = min_num(mn, pr.dip_rise * U2o);
    s.gain_dip_smooth() = pr.dip_smooth_coef * U2o + (1.0f - pr.dip_smooth_coef) * U3o;
    const float Z = max_num(U3o / mn, pr.dynamics_decay * Zo);
    s.dynamics_ratio() = Z;
    const float slope = 8.0f / Z <= 1.0f ? (1.0f - 8.0f / Z) * 0.0625f : 0.0f;
    const float zr = Z / s.dynamics_ratio_slow();
    if (zr < 2.0f) {
        t.F = 0.0f;
        t.K = k.kR;
    } else {
        const float m = 1.0f + slope * (zr - 2.0f);
        t.F = 1.0f - 1.0f / m;
        t.K = k.kR * m;
    }
    t.min_gain = 1.0f;
}

// The values of a sample's decision between attack and release (step 10).
struct DecisionTerms {
    float G;        // the gain envelope at the sample's start
    float invG;     // 1 / G
    float gInst;    // the instantaneous gain
    float boosted;  // gInst raised by the threshold boost
    float fall;     // how far gInst lies below G, 0 .. 1
    float m2;       // the release coefficient, sped up by a sudden drop
};

// 10. The fast gain (routes B1, A1 and the shared intellilimit-peak builds):
// it follows T / max(level, T / 16) with its own attack and release and
// replaces 1.0 in the reference targets and the target meter; routes without
// it keep 1.0. Its rise may pull the long-term references A and B toward the
// gate's target gain.
[[gnu::always_inline]] inline float FastGainStep(const AdaptiveFlags& f, const AdaptiveAxes& ax, bool plain,
                                                 const AdaptiveKernelParams& pr, const CallConstants& k,
                                                 AdaptiveGainState& s, float nl, float x, float p, float D,
                                                 float w1, const DecisionTerms& d, SampleWords& w) {
    if (!ax.fast_gain) return 1.0f;
    const bool linear = ax.law == AdaptiveLawAxis::LinearA1;
    const float G = d.G;
    float Dg = s.fast_gain();
    const float R16 = AdaptiveFastTarget(k.T, x);
    if (R16 < Dg) {
        return linear ? AdaptiveFastFall<AdaptiveFallLaw::Linear>(Dg, R16, 0.5f * pr.attack_coef,
                                                                  pr.intellilimit_offset,
                                                                  pr.intellilimit_attack_factor)
                      : AdaptiveFastFall<AdaptiveFallLaw::Squared>(Dg, R16, k.attackQuarter, pr.intellilimit_offset,
                                                                   pr.intellilimit_attack_factor);
    }
    const float frs = d.m2 * pr.fast_release_scale;
    float fr;
    if (plain) {
        fr = AdaptivePlainFastRiseRate(p, pr.dynamic_release_speed, D * D, frs);
        if (f.prog) fr = AdaptiveProgressiveFactor(G) * fr;
    } else {
        fr = f.prog ? AdaptiveProgFastRiseRate(AdaptiveProgGroupingOf(f.family), G, p, pr.dynamic_release_speed,
                                               D * D, frs)
                    : AdaptiveFastRiseRate(p, pr.dynamic_release_speed, D * D, frs);
    }
    if (f.rate2 && pr.gate_target_gain > 0.0f) {
        // Move to target on the long-term references.
        const float z = AdaptiveGateClosure(w1) * pr.gate_target_dynamic_step;
        const float u = s.gate_target_weight();
        const float inv = 1.0f / pr.gate_target_gain;
        w.A = AdaptivePullReference(w.A, pr.gate_target_gain, inv, z, pr.gate_target_max_step, u);
        w.B = AdaptivePullReference(w.B, pr.gate_target_gain, inv, z, pr.gate_target_max_step, u);
    }
    return plain ? AdaptivePlainMixedRise(Dg, fr, nl, min_num(R16, kAdaptiveFastTargetMax))
                 : AdaptiveFastRise(Dg, R16, fr, nl, 1.0f - nl);
}

// 12. Release: the gain rises toward the boosted gain by a rate from the
// release ramps and the variance measure, in the law form of its route; the
// threshold boost falls by the rise, the gate's target gain pulls the new
// gain (rate 2), and the window centre's follow weight h is set. Gives the
// new gain.
[[gnu::always_inline]] inline float ReleaseStep(const AdaptiveFlags& f, const AdaptiveAxes& ax, bool plain,
                                                const AdaptiveKernelParams& pr, const CallConstants& k,
                                                AdaptiveGainState& s, float nl, float wcs, float gTgt, float p,
                                                float D, float w1, const DecisionTerms& d, SampleWords& w, float& h) {
    const bool linear = ax.law == AdaptiveLawAxis::LinearA1;
    const float G = d.G;
    const float rr = gTgt * d.invG;
    const float rr2 = rr * rr;
    w.V1 = min_num(w.V1 + pr.hold_ramp_step, 1.0f);
    float rate;
    if (linear) {
        // Route A1: plain ramp and plain step (no squared forms); the
        // progressive factor sits inside the step's products.
        w.V0 = AdaptiveRiseRamp<AdaptiveFallLaw::Linear>(w.V0, pr.release_ramp_step, rr2);
        if (f.prog) {
            rate = AdaptiveProgRiseStepA1(pr.dynamic_release_speed, D * D, gTgt, w.B, p, G, d.m2, w.V0);
        } else {
            const float pres = AdaptiveRisePressure(pr.dynamic_release_speed, D * D, gTgt, w.B, w.V0);
            rate = AdaptiveRiseStep<AdaptiveFallLaw::Linear>(pres, p, d.m2, rr2);
        }
    } else if (plain) {
        const float e = gTgt / G;
        const float e2 = e * e;
        w.V0 = min_num(w.V0 + pr.release_ramp_step * e2, 1.0f);
        rate = AdaptivePlainRiseStep(p, pr.dynamic_release_speed, D * D, gTgt, w.B, w.V0, d.m2, e2);
        if (f.prog) rate = AdaptiveProgressiveFactor(G) * rate;
    } else if (ax.fast_gain) {
        // Route B1 and the shared intellilimit-peak builds: the
        // pressure form of the laws (fused ramp and 1 + drs x shape^2).
        w.V0 = AdaptiveRiseRamp<AdaptiveFallLaw::Squared>(w.V0, pr.release_ramp_step, rr2);
        const float pres = AdaptiveRisePressure(pr.dynamic_release_speed, D * D, gTgt, w.B, w.V0);
        rate = AdaptiveRiseStep<AdaptiveFallLaw::Squared>(pres, p, d.m2, rr2);
        if (f.prog) rate = AdaptiveProgressiveFactor(G) * rate;
    } else {
        w.V0 = min_num(w.V0 + pr.release_ramp_step * rr2, 1.0f);
        const float tb = gTgt / w.B;
        const float m1 = max_num(1.0f, (1.0f + pr.dynamic_release_speed * (D * D)) / (tb * tb));
        rate = rr2 <= 1.0f ? p * (m1 * w.V0) * (d.m2 * rr2) : (rr2 - 1.0f + p) * d.m2 * (m1 * w.V0);
        if (f.prog) rate = (1.0f - G) * rate;
    }
    float Gnew = ax.fast_gain && !plain ? AdaptiveMixedRise(G, rate, nl, 1.0f - nl, min_num(d.boosted, 1.0f))
                                        : AdaptivePlainMixedRise(G, rate, nl, min_num(d.boosted, 1.0f));
    w.P = max_num(w.P - (Gnew - G) / Gnew, 0.0f);
    if (f.rate2) {
        const float w1c = max_num(min_num(w1, 1.0f), 0.0f);
        float step = ((1.0f - w1c) * (pr.gate_target_gain - Gnew)) * k.rate2c;
        const float L = pr.gate_target_max_step * Gnew;
        step = min_num(step, L);
        step = max_num(step, -L);
        float u = s.gate_target_weight();
        Gnew = step * u + Gnew;
        u = w1 >= 0.99f ? 0.0f : min_num(u + pr.gate_target_weight_step * (1.0f - w1), 1.0f);
        s.gate_target_weight() = u;
    }
    h = max_num(0.0f, wcs + (1.0f - wcs) * min_num(k.kR * (G / w.H - 1.0f), 1.0f));
    return Gnew;
}

// 11. Attack: the gain falls by a factor from its ratio r to the
// instantaneous gain, raised by the intellilimit where its test passes
// (counted into boosted for the committed part's activity); the threshold
// boost grows, the release ramps start again and the window centre's follow
// weight h is set. Gives the new gain.
[[gnu::always_inline]] inline float AttackStep(const AdaptiveAxes& ax, bool plain, const AdaptiveKernelParams& pr,
                                               const CallConstants& k, float wcs, float floorG, float pk,
                                               float attack_weight, const PeriodTrack& period, bool counted,
                                               float& boosted_count, const DecisionTerms& d, SampleWords& w,
                                               float& h) {
    const bool linear = ax.law == AdaptiveLawAxis::LinearA1;
    const float G = d.G, H = w.H, invG = d.invG, F = period.F;
    const float r = G / d.gInst;
    float a;
    if (ax.fast_gain && !plain) {
        // Routes with the fast gain: the fall factors of the laws
        // (1 + boost x excess fused).
        AdaptiveFall fa;
        if (ax.il == AdaptiveIlAxis::PeakWeighted) {
            const float qp = AdaptivePeakExcess(H, invG, pk, k.T, G, k.invT);
            fa = AdaptiveIlPeakAttackFactor(r, qp, d.fall, F, pr.attack_coef, pr.intellilimit_offset,
                                            pr.intellilimit_attack_factor);
        } else if (linear) {
            fa = ax.il == AdaptiveIlAxis::Ratio
                     ? AdaptiveMainFallFactor<AdaptiveFallLaw::Linear, true>(
                           r, F, d.fall, 0.5f * pr.attack_coef, pr.intellilimit_offset, pr.intellilimit_attack_factor)
                     : AdaptiveMainFallFactor<AdaptiveFallLaw::Linear, false>(
                           r, F, d.fall, 0.5f * pr.attack_coef, pr.intellilimit_offset,
                           pr.intellilimit_attack_factor);
        } else {
            fa = ax.il == AdaptiveIlAxis::Ratio
                     ? AdaptiveMainFallFactor<AdaptiveFallLaw::Squared, true>(
                           r, F, d.fall, k.attackQuarter, pr.intellilimit_offset, pr.intellilimit_attack_factor)
                     : AdaptiveMainFallFactor<AdaptiveFallLaw::Squared, false>(
                           r, F, d.fall, k.attackQuarter, pr.intellilimit_offset, pr.intellilimit_attack_factor);
        }
        a = fa.gain;
        if (counted) boosted_count += fa.count;
    } else {
        a = AdaptivePlainFallFactor(r, F, d.fall, k.attackQuarter);
        if (ax.il == AdaptiveIlAxis::Ratio) {
            if (r > pr.intellilimit_offset) {
                a = a * pr.intellilimit_attack_factor;
                if (counted) boosted_count += 1.0f;
            }
        } else if (ax.il == AdaptiveIlAxis::PeakWeighted) {
            const float pr_ratio = max_num((H * invG) * pk, k.T) * (G * k.invT);
            if (pr_ratio > pr.intellilimit_offset) {
                const float wgt = (pr_ratio * pr_ratio) / (r * r);
                a = a * (pr.intellilimit_attack_factor * wgt);
                if (counted) boosted_count += wgt;
            }
        }
    }
    a = min_num(a, 1.0f);
    const float Gt = G / (1.0f + a * attack_weight);
    h = clamp01(wcs + (1.0f - wcs) * period.K * (H * invG - 1.0f));
    const float z = Gt / d.boosted;
    const float y = max_num(0.0f, pr.threshold_max_boost_sq - z) * 0.44052863f / z;
    const float dd = std::fabs(y - 0.4f);
    const float y2 = dd <= 0.36f ? y * (0.5f * dd + 0.82f) : y;
    const float step = z <= 1.7071135f ? pr.attack_coef * (1.0f - 1.4142f * (z - 1.0f)) : 0.0f;
    w.P = min_num(pr.threshold_max_boost_minus1, max_num(w.P, min_num(w.P + max_num((G - Gt) / Gt, step), y2)));
    w.V0 = 0.0f;
    w.V1 = pr.hold_ramp_start;
    return max_num(floorG, Gt);
}

// The peak routes' limits on the new gain: the onset limit of the
// instantaneous-level route, or the limit scaled by the fast gain (peak mode
// 1 of route B1), where the threshold ratio of the band level drives the two
// trackers (the instantaneous level drives the target and the dense-level
// test).
[[gnu::always_inline]] inline float PeakLimitStep(const AdaptiveAxes& ax, AdaptiveGainState& s, float gReq, float m2,
                                                  float Dg, float Gnew) {
    if (ax.peak_limit == AdaptivePeakLimitAxis::Onset) {
        const float rb = m2;
        const float of = min_num(min_num(gReq, 1.0f), (0.075f * rb + 1.0f) * s.peak_fast());
        const float sc = 0.0375f * rb;
        const float os = min_num(12.0f * of, max_num(of, sc * of + (1.0f - sc) * s.peak_slow()));
        s.peak_fast() = of;
        s.peak_slow() = os;
        const float onsetRatio = os / of;
        const float limit = onsetRatio > 7.0f ? 1.0f : 4.0f - (onsetRatio - 1.0f) * 0.5f;
        if (limit < Gnew) {
            const float t = Gnew / limit;
            Gnew = t <= 1.4142f ? min_num(Gnew, limit + 1.4142f - t) : limit;
        }
    }
    if (ax.peak_limit == AdaptivePeakLimitAxis::FastScaled) {
        AdaptivePeakTrack tr{s.peak_fast(), s.peak_slow()};
        Gnew = AdaptivePeakLimitStep<AdaptivePeakLimit::Scaled>(tr, Gnew, gReq, m2, Dg);
        s.peak_fast() = tr.fast;
        s.peak_slow() = tr.slow;
    }
    return Gnew;
}

// 13. The window centre follows the gain's step by the weight h (held back
// where the level stays dense against the attack gap), within R and 1 / R of
// the new gain. Gives the new centre.
[[gnu::always_inline]] inline float WindowCentreStep(const AdaptiveFlags& f, const AdaptiveAxes& ax,
                                                     const CallConstants& k, float cut, float gReq, float pk,
                                                     float invG, float G, float Gnew, float h, float H) {
    const float sstep = (Gnew - G) * (H * invG);
    const float u = sstep * h;
    float dH;
    if (u >= 0.0f) {
        dH = f.odd ? sstep * (h * h) : u;
    } else if (f.window == AdaptiveWindow::Win23) {
        dH = sstep;
    } else {
        const float wv = f.window == AdaptiveWindow::Win1 ? h * h : h;
        // Hold-back (dense-level / attack gap) test: every peak mode
        // other than 0 takes the required gain from the
        // instantaneous level (PeakNz, Peak1 and Peak2 alike).
        float gq = gReq;
        if (ax.target == AdaptiveTargetAxis::Instant) {
            gq = k.T <= pk ? k.T / pk : 1.0f;
        }
        if (sstep < 0.0f && k.boostFactor * gq > H) {
            dH = sstep * max_num(wv - cut, 0.0f);
        } else {
            dH = sstep * wv;
        }
    }
    return min_num(min_num(k.R * Gnew, k.invR), max_num(k.invR * Gnew, H + dH));
}

// 14. The output gain: the gain curve read at the window centre's position,
// limited to the table (a position of 2048 reads entry 2048 with weight 1).
[[gnu::always_inline]] inline float CurveGain(const AdaptiveKernelParams& pr, const CallConstants& k, float H) {
    float pos = H * k.posScale;
    if (!(pos >= 0.0f)) pos = 0.0f;
    if (pos > 2048.0f) pos = 2048.0f;
    int32_t n = static_cast<int32_t>(pos);
    if (n > 2047) n = 2047;
    const float fr = pos - static_cast<float>(n);
    return pr.gain_curve[n] * ((1.0f - pos) + static_cast<float>(n)) + fr * pr.gain_curve[n + 1];
}

// 15. The references: the lift and base gains move toward the gate's
// green line (scaled by the fast gain where the route has one) by the
// dynamic control under the gate weight, through double-precision roots;
// the smoothed lift gain and the gate average follow.
[[gnu::always_inline]] inline void ReferencesStep(const AdaptiveAxes& ax, const AdaptiveKernelParams& pr,
                                                  const CallConstants& k, AdaptiveGainState& s, float floorG,
                                                  float zz, float p, float Dg, SampleWords& w) {
    const float A = w.A, B = w.B;
    const float invGateD = ax.fast_gain ? 1.0f / (pr.green_line_gate * Dg) : k.invGate;
    const float aG = min_num(A * invGateD, 1.0f);
    const float ea = pr.dynamic_control_coef * p * (aG * aG);
    const float hb = max_num(0.5f * B, Dg);
    const float sa = (1.0f - ea) / (A * A) + ea / (hb * hb);
    const float An = max_num(floorG, static_cast<float>(1.0 / std::sqrt(static_cast<double>(sa))));
    const float bG = min_num(B * invGateD, 1.0f);
    float Gav = k.kc * bG + (1.0f - k.kc) * s.gate_average();
    const float e0 = max_num((1.0f - Gav) * zz, bG);
    const float eb = pr.dynamic_control_coef * p * (e0 * e0);
    const float sb = (ax.fast_gain ? eb / (Dg * Dg) : eb) + (1.0f - eb) / (B * B);
    const float Bn = max_num(floorG, static_cast<float>(1.0 / std::sqrt(static_cast<double>(sb))));
    w.W = k.kw * An + (1.0f - k.kw) * w.W;
    s.lift_gain() = An;
    s.base_gain() = Bn;
    s.lift_gain_smooth() = w.W;
    s.gate_average() = Gav;
}

}  // namespace adaptive_detail

// The kernel body. Fl: AdaptiveStaticFlags<Key> or AdaptiveRuntimeFlags.
template <class Fl>
void AdaptiveBandGainKernelRun(const Fl& fl, const AdaptiveKernelParams& pr, AdaptiveKernelState& st,
                               const float* level_in, int ch, const float* weight_in, int start, int end) {
    using namespace adaptive_detail;
    const AdaptiveFlags& f = fl.f;
    const AdaptiveAxes& ax = fl.ax;
    const int sh = pr.decimation_log2;
    const int startC = start >> sh;
    const int endC = end >> sh;
    const int commit = pr.commit_point;

    // 1. State source; dynamics ratios floored as they are loaded.
    AdaptiveGainState s = start == 0 ? st.committed[ch] : st.running[ch];
    s.dynamics_ratio() = max_num(s.dynamics_ratio(), 1e-6f);
    s.dynamics_ratio_slow() = max_num(s.dynamics_ratio_slow(), 1e-6f);

    // 2. Per-call constants.
    const CallConstants k = MakeCallConstants(pr);
    const float* X = level_in + ch * kBandStride;
    const float* PK = (pr.peak_level ? pr.peak_level : level_in) + ch * kBandStride;
    float* out = pr.gain_out + ch * kBandStride;
    const float* aw = pr.attack_weight;
    const float coupling = st.sudden_drop_coupling[ch];
    const float wcs = pr.window_center_speed;
    const float cut = pr.window_center_fall_cut;
    const float nl = pr.nonlinear_release;
    const float floorG = pr.gain_env_floor;
    const float booster = pr.gap_protection_booster;
    const float zz = pr.zizidu_escape_strength;
    const bool lanes = optimised_path();
    const AdaptiveKnee knee = AdaptiveKneeOf(f.family);
    const bool plain = AdaptivePlainLawsOf(f.family);

    PeriodTrack period{st.period_counter[ch], st.period_min_gain[ch], st.attack_boost_scale[ch],
                       st.follow_scale[ch]};
    float boostedCount = 0.0f;
    SampleOut last;

    // One control sample; `first_run`: before the commit point, where the
    // intellilimit's activity is counted.
    auto sample = [&](int i, bool first_run) {
        const float x = X[i];
        const float Y = weight_in[i << sh];
        SampleWords w{s.gain_env(),    s.window_center(),  s.lift_gain(),    s.base_gain(),  s.lift_gain_smooth(),
                      s.threshold_boost(), s.release_ramp(), s.hold_ramp(), s.mean_ratio()};
        const TargetTerms target = TargetGain(k, knee, booster, x, w);
        const float gTgt = target.target;
        const GateTerms gate = GateWeight(pr, k, x, Y, gTgt, w.V1);
        const float p = gate.p;
        const float D = VarianceMeasure(s, pr, k, lanes, x, p, w.Q);
        // 9. Instantaneous gain (from the instantaneous level on the peak
        // routes) and the 16-sample period.
        DecisionTerms d;
        d.G = w.G;
        const float xt = ax.target == AdaptiveTargetAxis::Instant ? PK[i] : x;
        d.invG = 1.0f / d.G;
        d.gInst = k.T / max_num(xt * d.invG * w.H, k.T);
        PeriodStep(s, pr, k, d.G, d.gInst, period);
        // 10. Decision.
        d.boosted = (1.0f + w.P) * d.gInst;
        const float gi = plain ? d.gInst / d.G : d.gInst * d.invG;
        d.fall = gi <= 1.0f ? min_num(1.0f - gi, 1.0f) : 0.0f;
        const float w3 = clamp01((gate.Lc - pr.sudden_drop_end) * k.invSpan3);
        d.m2 = pr.release_coef * (1.0f + (pr.sudden_drop_speedup - 1.0f) * min_num(coupling, 1.0f - w3));
        const float Dg = FastGainStep(f, ax, plain, pr, k, s, nl, x, p, D, gate.w1, d, w);
        float h;  // the window centre's follow weight
        float Gnew;
        if (d.boosted >= d.G) {
            Gnew = ReleaseStep(f, ax, plain, pr, k, s, nl, wcs, gTgt, p, D, gate.w1, d, w, h);
        } else {
            Gnew = AttackStep(ax, plain, pr, k, wcs, floorG, PK[i], aw[i], period, first_run, boostedCount, d, w, h);
        }
        Gnew = PeakLimitStep(ax, s, target.required, d.m2, Dg, Gnew);
        w.H = WindowCentreStep(f, ax, k, cut, target.required, PK[i], d.invG, d.G, Gnew, h, w.H);
        out[i] = CurveGain(pr, k, w.H);
        ReferencesStep(ax, pr, k, s, floorG, zz, p, Dg, w);
        // 16. Store.
        s.gain_env() = Gnew;
        s.window_center() = w.H;
        s.threshold_boost() = w.P;
        s.release_ramp() = w.V0;
        s.hold_ramp() = w.V1;
        s.mean_ratio() = w.Q;
        s.fast_gain() = Dg;
        last.p = p;
        last.w3 = w3;
        last.gTgt = gTgt;
    };

    const int end1 = std::min(endC, commit);
    for (int i = startC; i < end1; i++) sample(i, true);
    if (startC < commit && commit <= endC) {
        // Commit step (one shared copy: it runs once per call).
        const float vI = ax.il == AdaptiveIlAxis::None ? 0.0f : boostedCount / static_cast<float>(commit);
        AdaptiveCommitStep(st, ch, s, last, coupling, zz, pr.green_line_gate, vI);
    }
    for (int i = std::max(commit, startC); i < endC; i++) sample(i, false);

    // End of the call.
    AdaptiveGainState& r = st.running[ch];
    for (int n = 11; n <= 52; n++) {
        if (n == 19 || n == 20) continue;
        r.word(n) = s.word(n);
    }
    st.period_counter[ch] = period.counter;
    st.period_min_gain[ch] = period.min_gain;
    st.attack_boost_scale[ch] = period.F;
    st.follow_scale[ch] = period.K;
    st.channel_limit_ratio[ch] = 1.0f;
}

// A compiled member.
template <int Key>
void AdaptiveBandGainMember(const AdaptiveKernelParams& params, AdaptiveKernelState& state, const float* level_in,
                            int channel, const float* weight_in, int start, int end) {
    static constexpr AdaptiveStaticFlags<Key> fl{};
    AdaptiveBandGainKernelRun(fl, params, state, level_in, channel, weight_in, start, end);
}

using AdaptiveMemberFn = void (*)(const AdaptiveKernelParams&, AdaptiveKernelState&, const float*, int,
                                  const float*, int, int);
