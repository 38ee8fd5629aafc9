// Per-sample laws of the adaptive band-gain kernels that depend on a member's
// behaviour axes: the fast gain (route B1, route A1 and the shared
// intellilimit-peak builds), the level source of the peak modes, the peak
// limit (plain, or scaled by the fast gain), the move to target on the main
// gain and on the long-term references (Rate2), the route A1 linear fall and
// plain rise against the squared fall and pressure rise of route A0,B1,Peak0,
// and the gain-attack factor and pressure-form release of the shared
// intellilimit-peak builds with their peak weight.
//
// Every function is a small inline step on plain floats: the kernel template
// calls it inside an `if constexpr` branch of its sample loop, with the values
// it already holds in registers. Nothing here reads the engine or the state
// record, so the laws are tested on scalars.
//
// Arithmetic: single precision, one rounding per operation in the order
// written, except the sums marked "fused", which are one fused multiply-add
// (the product enters the sum exactly). The same forms are used on every route
// that shares a law, so two routes with the same law give the same bits.
// min and max are minNum / maxNum (a NaN operand yields the other operand).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/core/numeric_estimates.h"

// ---------------------------------------------------------------------------
// Axis values (what a member's name tokens select; the template takes them as
// compile-time constants).

// Fall and rise law of the gain states.
//  Squared: the fall factor grows with the square of the gain-to-target ratio
//           (route B0, B1 and the shared intellilimit-peak builds), rate
//           constant attack / 4; the main gain rises with the pressure form.
//  Linear:  route A1: the fall factor is linear in the ratio, rate constant
//           attack / 2; the main gain rises with the plain product.
enum class AdaptiveFallLaw : uint8_t { Squared = 0, Linear = 1 };

// Level behind the main target and the gap gate.
//  Band:    the band level (peak mode 0);
//  Instant: the engine's instantaneous (peak) level row (Peak1, Peak2, PeakNz).
enum class AdaptiveLevelSource : uint8_t { Band = 0, Instant = 1 };

// Peak limit on the new main gain.
//  None:     no limit (peak mode 0, Peak2);
//  Plain:    limit L (route B0, PeakNz): the fast gain reads 1.0;
//  Scaled:   limit L x fast gain (route B1, Peak1).
enum class AdaptivePeakLimit : uint8_t { None = 0, Plain = 1, Scaled = 2 };

// ---------------------------------------------------------------------------
// Constants (single-precision values of the decimals).
inline constexpr float kAdaptiveFastTargetMax = 16.0f;      // cap of the fast target
inline constexpr float kAdaptiveFastTargetFloor = 0.0625f;  // level floor T / 16
inline constexpr float kAdaptiveFastRiseScale = 10.0f;      // fast rise = 10 x release scale
inline constexpr float kAdaptiveFold = 1.4142f;              // the fold constant (not sqrt 2)
inline constexpr float kAdaptivePeakRise = 0.075f;           // peak tracker recovery per S
inline constexpr float kAdaptivePeakMean = 0.0375f;          // peak mean weight per S
inline constexpr float kAdaptiveRampClear = 0.99f;           // gate opening that clears the move ramp

// ---------------------------------------------------------------------------
// Gap weight (the knee between the lower reference and the gap-filled one).

// Break points of the knee and the grouping of its squared piece. The families
// do not share one form: each keeps the single-precision break points and the
// product order of its own description (they differ by one unit in the last
// place), so the weight of a ratio on a break point depends on the family.
struct AdaptiveKnee {
    float upper;   // weight 1 above this ratio (strict)
    float lower;   // squared piece at and below this ratio
    bool chained;  // squared piece ((1.122 r) x 1.4142) x r instead of (1.122 r) x (1.4142 r)
};

inline constexpr float kAdaptiveKneeUpperB = std::bit_cast<float>(0x3F6429FBu);  // 0.8912656
inline constexpr float kAdaptiveKneeUpperC = std::bit_cast<float>(0x3F6429FCu);  // 0.89126563
inline constexpr float kAdaptiveKneeLower4 = std::bit_cast<float>(0x3F350564u);  // 0.7071135
inline constexpr float kAdaptiveKneeLower5 = std::bit_cast<float>(0x3F350565u);  // 0.70711356
inline constexpr float kAdaptiveKneeLower6 = std::bit_cast<float>(0x3F350566u);  // 0.7071136
inline constexpr float kAdaptiveKneeSlope = 1.122f;                               // 0x3F8F9DB2

// Weight of the ratio r = need / reference below the reference:
//   1 when r > upper; 1.122 r; and at r <= lower the squared piece.
inline float AdaptiveKneeWeight(const AdaptiveKnee& knee, float r) {
    if (r > knee.upper) return 1.0f;
    const float linear = kAdaptiveKneeSlope * r;
    if (!(r <= knee.lower)) return linear;
    return knee.chained ? (linear * 1.4142f) * r : linear * (1.4142f * r);
}

// ---------------------------------------------------------------------------
// Fast gain.

// Target of the fast gain: T / max(x, T / 16). At most 16; 16 for x below T/16
// and for a level that is not a number (maxNum keeps T / 16).
inline float AdaptiveFastTarget(float threshold, float level) {
    return threshold / max_num(level, threshold * kAdaptiveFastTargetFloor);
}

// Result of a fall step: the new gain and what the step adds to the call's
// intellilimit count (0 when the speed-up did not apply).
struct AdaptiveFall {
    float gain;
    float count;
};

// Fall (attack) of the fast gain, taken when target < gain (strict; the caller
// tests it). r = gain / target; the factor is
//   Squared: (r x r) x attack_quarter   (attack_quarter = attack x 0.25)
//   Linear:  r x attack_half            (attack_half = attack x 0.5)
// and is multiplied by il_speedup when il_threshold < r (strict). The test is
// always present: with intellilimit off the set-up stores 1.024e9 and 1.0, so
// it never acts. New gain = gain / (min(k, 1) + 1): one step at most halves it.
// The fast gain's speed-up is never counted.
template <AdaptiveFallLaw Law>
inline float AdaptiveFastFall(float gain, float target, float attack_rate_scaled, float il_threshold,
                              float il_speedup) {
    const float r = gain / target;
    float k;
    if constexpr (Law == AdaptiveFallLaw::Squared) {
        k = (r * r) * attack_rate_scaled;
    } else {
        k = r * attack_rate_scaled;
    }
    if (il_threshold < r) k = k * il_speedup;
    return gain / (min_num(k, 1.0f) + 1.0f);
}

// Rate of the fast gain's rise (release):
//   gate x (1 + drs x shape2) x (release_scale x 10), the sum fused.
// gate: the gate weight of the sample (adaptGate / controlWeight / gv);
// drs: dynamic release speed; shape2: the squared shape factor (P^2);
// release_scale: the sample's release scale S.
inline float AdaptiveFastRiseRate(float gate, float drs, float shape2, float release_scale) {
    return gate * fused_multiply_add(drs, shape2, 1.0f) * (release_scale * kAdaptiveFastRiseScale);
}

// Progressive release factor of a release step: 1 - g0, g0 the main gain at
// the start of the sample. Not clamped: 0 at g0 = 1 (no release), negative
// when the move to target has lifted the gain above 1.
inline float AdaptiveProgressiveFactor(float main_gain) { return 1.0f - main_gain; }

// Product grouping of the progressive factor P = 1 - g0 in the fast gain's
// rise rate (each route keeps the order of its own arithmetic):
//   RouteA1:     ((P x 10) x fused(1 + drs x shape2)) x (gate x release_scale)
//   FactorFirst: (((P x 10) x fused(1 + drs x shape2)) x gate) x release_scale
//                (route B1)
//   FactorLast:  AdaptiveFastRiseRate(...) x P (the shared intellilimit-peak
//                builds)
enum class AdaptiveProgGrouping : uint8_t { RouteA1 = 0, FactorFirst = 1, FactorLast = 2 };

inline float AdaptiveProgFastRiseRate(AdaptiveProgGrouping grouping, float main_gain, float gate, float drs,
                                      float shape2, float release_scale) {
    const float pf = AdaptiveProgressiveFactor(main_gain);
    const float lift = fused_multiply_add(drs, shape2, 1.0f);
    switch (grouping) {
        case AdaptiveProgGrouping::RouteA1: return ((pf * kAdaptiveFastRiseScale) * lift) * (gate * release_scale);
        case AdaptiveProgGrouping::FactorFirst: return (((pf * kAdaptiveFastRiseScale) * lift) * gate) * release_scale;
        case AdaptiveProgGrouping::FactorLast: break;
    }
    return (gate * lift * (release_scale * kAdaptiveFastRiseScale)) * pf;
}

// Rise of a gain by a step that mixes an additive share (mix = the nonlinear
// release setting) and a proportional share (one_minus_mix = 1 - mix):
//   gain x (1 + one_minus_mix x step) + mix x step, both sums fused,
// capped at `cap`. Used by the fast rise (cap min(target, 16)) and the main
// gain's rise (cap min(boosted target, 1)).
inline float AdaptiveMixedRise(float gain, float step, float mix, float one_minus_mix, float cap) {
    const float grown = fused_multiply_add(gain, fused_multiply_add(one_minus_mix, step, 1.0f), mix * step);
    return min_num(cap, grown);
}

// Rise of the fast gain: AdaptiveMixedRise with the cap min(target, 16); the
// rate from AdaptiveFastRiseRate (times the progressive factor in Prog
// members, progressive factor first).
inline float AdaptiveFastRise(float gain, float target, float rate, float mix, float one_minus_mix) {
    return AdaptiveMixedRise(gain, rate, mix, one_minus_mix, min_num(target, kAdaptiveFastTargetMax));
}

// ---------------------------------------------------------------------------
// Plain forms (route B1's peak mode 0 without intellilimit and peak mode 1
// with it): single operations in the order written, no fused sum.

// Fast rise rate: ((gate x (1 + drs x shape2)) x release_scale) x 10.
inline float AdaptivePlainFastRiseRate(float gate, float drs, float shape2, float release_scale) {
    return ((gate * (1.0f + drs * shape2)) * release_scale) * kAdaptiveFastRiseScale;
}

// Rise by a mixed step: min(cap, gain x (1 + (1 - mix) x step) + mix x step).
inline float AdaptivePlainMixedRise(float gain, float step, float mix, float cap) {
    return min_num(cap, gain * (1.0f + (1.0f - mix) * step) + mix * step);
}

// Fall factor of the main gain before its limit to 1:
// ((1 + boost x excess) x attack_quarter) x (q x q).
inline float AdaptivePlainFallFactor(float q, float boost, float excess, float attack_quarter) {
    return ((1.0f + boost * excess) * attack_quarter) * (q * q);
}

// Release step of the main gain, with m = max((1 + drs x shape2) / (knee /
// lower)^2, 1), the new release-drive ramp and e2 = (knee / gain)^2:
//   e2 <= 1: (((gate x m) x ramp) x release_scale) x e2
//   e2 > 1:  ((((e2 - 1) + gate) x release_scale) x m) x ramp
inline float AdaptivePlainRiseStep(float gate, float drs, float shape2, float knee, float lower, float ramp,
                                   float release_scale, float e2) {
    const float r = knee / lower;
    const float m = max_num((1.0f + drs * shape2) / (r * r), 1.0f);
    if (e2 <= 1.0f) return (((gate * m) * ramp) * release_scale) * e2;
    return ((((e2 - 1.0f) + gate) * release_scale) * m) * ramp;
}

// ---------------------------------------------------------------------------
// Level source of the main target and the gap gate.
template <AdaptiveLevelSource Source>
inline float AdaptiveTargetLevel(float band_level, float instant_level) {
    if constexpr (Source == AdaptiveLevelSource::Instant) {
        return instant_level;
    } else {
        return band_level;
    }
}

// ---------------------------------------------------------------------------
// Peak limit.

// The two trackers of the limit (state words onset_fast / onset_slow, alias
// peakLevel / peakLevelMean).
struct AdaptivePeakTrack {
    float fast;  // follows min(level ratio, 1) down at once, recovers by 1 + 0.075 S
    float slow;  // slow mean of `fast`, held in [fast, 12 fast]
};

// Advances the trackers by one sample and returns the limit factor (1 to 4):
//   fast = min(min(ratio, 1), (1 + 0.075 S) x fast)
//   slow = min(12 fast, max(fast, (0.0375 S) x fast + (1 - 0.0375 S) x slow))
//   rho = slow / fast; factor = 1 when rho > 7, else 4 - (rho - 1) x 0.5.
// level_ratio: threshold / level (1 when the level is below the threshold);
// release_scale: S of the sample.
inline float AdaptivePeakTrackStep(AdaptivePeakTrack& t, float level_ratio, float release_scale) {
    const float rise = 1.0f + kAdaptivePeakRise * release_scale;
    t.fast = min_num(min_num(level_ratio, 1.0f), rise * t.fast);
    const float w = kAdaptivePeakMean * release_scale;
    const float m = w * t.fast + (1.0f - w) * t.slow;
    t.slow = min_num(12.0f * t.fast, max_num(t.fast, m));
    const float rho = t.slow / t.fast;
    return rho > 7.0f ? 1.0f : 4.0f - (rho - 1.0f) * 0.5f;
}

// Folded limit of a new main gain g: with the limit factor L and the fast
// gain D (1.0 for the plain limit),
//   L x D >= g:                g unchanged;
//   q = g / (L x D) <= 1.4142: min(g, (L + 1.4142 - q) x D);
//   beyond:                    min(g, L x D).
// The highest result is L (L + 1.4142) / (L + 1) x D (1.2071 D at L = 1,
// 4.3314 D at L = 4).
inline float AdaptivePeakFold(float g, float factor, float fast_gain) {
    const float limit = factor * fast_gain;
    if (!(limit < g)) return g;
    const float q = g / limit;
    const float candidate = q <= kAdaptiveFold ? (factor + kAdaptiveFold - q) * fast_gain : limit;
    return min_num(g, candidate);
}

// The limit step of a member: advances the trackers and folds g.
template <AdaptivePeakLimit Limit>
inline float AdaptivePeakLimitStep(AdaptivePeakTrack& t, float g, float level_ratio, float release_scale,
                                   float fast_gain) {
    if constexpr (Limit == AdaptivePeakLimit::None) {
        return g;
    } else {
        const float factor = AdaptivePeakTrackStep(t, level_ratio, release_scale);
        return AdaptivePeakFold(g, factor, Limit == AdaptivePeakLimit::Scaled ? fast_gain : 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Move to target (Rate2).

// Closure weight of the input gate: 1 - clamp(opening, 0, 1) (min first).
inline float AdaptiveGateClosure(float opening) { return 1.0f - max_num(min_num(opening, 1.0f), 0.0f); }

// Move of the main gain after its release step (and the progressive factor):
//   d = (closure x (level - g)) x speed_over_level, clamped to +-(max_step x g)
//   (min first), result g + ramp x d.
// speed_over_level: move speed / target level, formed once per call.
inline float AdaptiveMoveMainGain(float g, float closure, float level, float speed_over_level, float max_step,
                                  float ramp) {
    const float bound = max_step * g;
    const float d = max_num(min_num((closure * (level - g)) * speed_over_level, bound), -bound);
    return g + ramp * d;
}

// Pull of a long-term reference (fill line / green line) in the fast gain's
// release rule of members with the fast gain:
//   z = closure x speed (per sample, formed once per sample);
//   d = ((level - x) x inv_level) x z, clamped to +-(max_step x x);
//   result x + ramp x d.
inline float AdaptivePullReference(float x, float level, float inv_level, float z, float max_step, float ramp) {
    const float bound = max_step * x;
    const float d = max_num(min_num(((level - x) * inv_level) * z, bound), -bound);
    return x + ramp * d;
}

// Ramp of the move, updated in release steps of the main gain only (after the
// move, which uses the old ramp): cleared when the unclamped opening is at
// least 0.99, else min(ramp + ramp_step x (1 - opening), 1).
inline float AdaptiveMoveRamp(float ramp, float opening, float ramp_step) {
    if (opening >= kAdaptiveRampClear) return 0.0f;
    return min_num(ramp + ramp_step * (1.0f - opening), 1.0f);
}

// ---------------------------------------------------------------------------
// Main (slow) gain: fall factor, rise ramp and rise step per route law.

// Fall factor of the main gain before its limit to 1, with intellilimit:
//   Linear:  fused(1 + boost x excess) x (q x attack_half)
//   Squared: (fused(1 + boost x excess) x attack_quarter) x (q x q)
// q = g0 / target; boost: the tick's attack boost (dynamicStepBoost); excess:
// the slow excess of the sample. With intellilimit (Il members) the factor is
// multiplied by il_speedup unless il_threshold >= q, and the sample counts 1
// (the caller adds the count only in the run before the commit point).
template <AdaptiveFallLaw Law, bool Il>
inline AdaptiveFall AdaptiveMainFallFactor(float q, float boost, float excess, float attack_rate_scaled,
                                           float il_threshold, float il_speedup) {
    const float lift = fused_multiply_add(boost, excess, 1.0f);
    float k;
    if constexpr (Law == AdaptiveFallLaw::Linear) {
        k = lift * (q * attack_rate_scaled);
    } else {
        k = (lift * attack_rate_scaled) * (q * q);
    }
    float count = 0.0f;
    if constexpr (Il) {
        if (!(il_threshold >= q)) {
            k = k * il_speedup;
            count = 1.0f;
        }
    }
    return {k, count};
}

// Rise ramp of the main gain:
//   Linear:  min(ramp + ramp_step, 1)
//   Squared: min(fused(ramp_step x weight + ramp), 1), weight = (knee gain / g0)^2.
template <AdaptiveFallLaw Law>
inline float AdaptiveRiseRamp(float ramp, float ramp_step, float weight) {
    if constexpr (Law == AdaptiveFallLaw::Linear) {
        return min_num(ramp + ramp_step, 1.0f);
    } else {
        return min_num(fused_multiply_add(ramp_step, weight, ramp), 1.0f);
    }
}

// Pressure p of the main rise: max(fused(1 + drs x shape2) / (knee / lower)^2, 1)
// x ramp (the new ramp). knee: the knee gain of the sample; lower: the lower
// reference (green line / lowerGainTrack / slowGainLow).
inline float AdaptiveRisePressure(float drs, float shape2, float knee, float lower, float ramp) {
    const float r = knee / lower;
    return max_num(fused_multiply_add(drs, shape2, 1.0f) / (r * r), 1.0f) * ramp;
}

// Rise step of the main gain from the pressure p:
//   Linear (plain):   p x (gate x release_scale)
//   Squared (pressure form), weight = (knee gain / g0)^2:
//     weight <= 1:  (gate x p) x (release_scale x weight)
//     weight > 1:   ((weight - 1) + gate) x release_scale x p
// The pressure form adds (weight - 1) x S x p even with the gate closed.
template <AdaptiveFallLaw Law>
inline float AdaptiveRiseStep(float p, float gate, float release_scale, float weight) {
    if constexpr (Law == AdaptiveFallLaw::Linear) {
        return p * (gate * release_scale);
    } else {
        if (weight <= 1.0f) return (gate * p) * (release_scale * weight);
        return ((weight - 1.0f) + gate) * release_scale * p;
    }
}

// Rise step of the main gain on route A1 with progressive release, the
// factor P = 1 - g0 inside the products:
//   (max(fused(1 + drs x shape2) / (knee / lower)^2, 1) x gate) x (P x release_scale) x ramp
// (ramp: the new rise ramp). Without the factor the step is
// AdaptiveRiseStep<Linear>(AdaptiveRisePressure(...), ...).
inline float AdaptiveProgRiseStepA1(float drs, float shape2, float knee, float lower, float gate, float main_gain,
                                    float release_scale, float ramp) {
    const float r = knee / lower;
    const float m = max_num(fused_multiply_add(drs, shape2, 1.0f) / (r * r), 1.0f);
    return ((m * gate) * (AdaptiveProgressiveFactor(main_gain) * release_scale)) * ramp;
}

// Squared ratio (knee gain x (1 / g0))^2 of the pressure form.
inline float AdaptiveRiseWeight(float knee, float inv_gain) {
    const float r = knee * inv_gain;
    return r * r;
}

// ---------------------------------------------------------------------------
// Shared intellilimit-peak builds: gain-attack factor with the peak weight.

// Peak excess qp = max((centre x inv_gain) x p, T) x (gain x inv_threshold):
// the gain-to-need ratio taken on the instantaneous level p.
inline float AdaptivePeakExcess(float centre, float inv_gain, float peak, float threshold, float gain,
                                float inv_threshold) {
    return max_num((centre * inv_gain) * peak, threshold) * (gain * inv_threshold);
}

// Gain-attack factor of the intellilimit-peak builds (before the limit to 1):
//   k = fused(1 + drop x drop_weight) x (attack x ((qg x qg) x 0.25))
// and, when qp > offset (strict), the peak weight
//   w = ((qp x qp) x 0.25) / ((qg x qg) x 0.25),
// k = k x (speedup x w), and the count grows by w (so the meter may exceed 1).
inline AdaptiveFall AdaptiveIlPeakAttackFactor(float qg, float qp, float drop, float drop_weight, float attack,
                                               float il_offset, float il_speedup) {
    const float qg2 = (qg * qg) * 0.25f;
    float k = fused_multiply_add(drop, drop_weight, 1.0f) * (attack * qg2);
    float count = 0.0f;
    if (qp > il_offset) {
        const float w = ((qp * qp) * 0.25f) / qg2;
        count = w;
        k = k * (il_speedup * w);
    }
    return {k, count};
}
