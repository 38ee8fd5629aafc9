// Per-call coefficients, the reference build and the state reset of the
// band-gain kernels.
#include "modules/dynamics/kernels/band_gain_kernel.h"

namespace band_gain_detail {

// The template arguments are the square-root release form and the rate-2 drift. FP defaults to
// run-time flags, so these four bodies serve the members that have no fixed flag word. The header
// declares them extern, so callers link against these definitions.
template void RunSamples<false, false>(const BandGainFlags&, const CallCoeffs&, Work&, const float*, const float*,
                                       float*, int, int);
template void RunSamples<false, true>(const BandGainFlags&, const CallCoeffs&, Work&, const float*, const float*,
                                      float*, int, int);
template void RunSamples<true, false>(const BandGainFlags&, const CallCoeffs&, Work&, const float*, const float*,
                                      float*, int, int);
template void RunSamples<true, true>(const BandGainFlags&, const CallCoeffs&, Work&, const float*, const float*,
                                     float*, int, int);

// Runs once per kernel call, ahead of the sample loop. p is the parameter band, which may differ
// from the band whose state is updated. The result holds pointers to tables reached through prm,
// so those must stay alive while the loops run.
CallCoeffs MakeCallCoeffs(const BandGainFlags& fl, const BandGainKernelParams& prm, int p, float release_scale) {
    CallCoeffs c{};
    const bool energy = fl.cls == GainClass::M10 || fl.cls == GainClass::M9x;
    // The unit flag counts only in the energy classes; elsewhere release_scale still applies.
    const bool unit = fl.unit && energy;
    const float k = unit ? 1.0f : release_scale;
    c.F = prm.band_level_scale[p];
    c.cs = prm.band_curve_scale[p];
    c.wh = prm.window_high[p];
    c.wl = prm.window_low[p];
    c.A = prm.attack_coef[p] * prm.attack_coef_scale[p];
    c.R = unit ? prm.release_coef[p] * prm.release_coef_scale[p]
               : release_scale * prm.release_coef[p] * prm.release_coef_scale[p];
    c.ac = prm.attack_carry[p];
    c.g = prm.release_carry[p];
    c.omg = 1.0f - c.g;
    // A release carry of 0.75 gives omg 0.25 and S1 4, so the attack boost in StepSample measures
    // the carry term against (4 - 1) * d.
    c.S1 = 1.0f / c.omg;
    c.omac = 1.0f - c.ac;
    c.J = prm.band_peak_gate[p];
    c.omJ = 1.0f - c.J;
    // At J = 1 the brake factor J + q * omJ is 1 for every q, so StepSample can skip it.
    c.brake = c.J < 1.0f;
    c.e = (prm.unity_ceiling & 1) ? 1.0f : c.wh;
    c.fb = prm.feedback;
    c.ps = prm.peak_slope;
    c.pc = prm.peak_complement;
    c.pas = prm.peak_attack_speedup;
    c.clip = prm.clip_level;
    c.gs = prm.gate_smoothing[p];
    c.omgs = 1.0f - c.gs;
    c.ghl = prm.gate_hard_level;
    c.gsl = prm.gate_slope;
    c.r2t = prm.rate2_target[p];
    c.r2l = prm.rate2_limit;
    c.r2s = prm.rate2_speed;
    c.r2r = prm.rate2_ramp;
    c.mrs = prm.max_release_speedup;
    c.row = nullptr;
    c.Fz = 0.0f;
    if (energy) {
        c.row = prm.log_step_table + p * kLogStepEntries;
        if (unit) {
            c.Fz = prm.unit_step_floor[p];
        } else {
            float K = c.row[0];
            if (fl.cls == GainClass::M10 && release_scale == 1.0f) K = prm.unit_step_floor[p];
            // K is the floor when the quotient lies below it. That includes a negative step floor
            // over an R of +0, which gives minus infinity.
            c.Fz = max_num(prm.step_floor[p] / c.R, K);
        }
        // Non-linear release: the members test the unit scale themselves.
        c.nl_log_floor = release_scale == 1.0f ? prm.unit_step_floor[p] : c.row[0];
        c.nl_inva = 1.0f / c.omac;
        // Kept undivided because its divisor, R times the squared level ratio, changes from sample
        // to sample.
        c.nl_step_limit = prm.step_floor[p];
    }
    c.asl = prm.attack_slowdown_level;
    c.racc = prm.release_acceleration;
    c.es = prm.error_smoothing[p];
    c.omes = 1.0f - c.es;
    c.blsq = prm.band_level_scale_sq[p];
    // A coefficient above 1 (a time constant of 0 gives +inf) means the held
    // gain follows at once.
    c.etc = min_num(prm.extra_tc_coef, 1.0f);
    // Uses the clamped value: +inf becomes weights 1 and 0, whereas unclamped weights would be
    // infinite with opposite signs.
    c.ometc = 1.0f - c.etc;
    c.rps = prm.rise_per_sample;
    c.fps = prm.fall_per_sample;
    c.atk_lim = prm.attack_speed_limit;
    c.atk_lt = prm.attack_let_through;
    c.atk_rise = prm.attack_rise;
    c.omatk_rise = 1.0f - c.atk_rise;
    c.acsi = prm.attack_coef_scale_inv[p];
    c.rel_lim = prm.release_speed_limit;
    c.rel_lt = prm.release_let_through;
    c.rel_rise = prm.release_rise;
    c.omrel_rise = 1.0f - c.rel_rise;
    c.atk_rise2 = c.atk_rise * c.atk_rise;
    // One minus the square, not the square of omatk_rise: a rise of 0.5 gives 0.75 here, not 0.25.
    c.omatk_rise2 = 1.0f - c.atk_rise2;
    c.rel_rise2 = c.rel_rise * c.rel_rise;
    c.omrel_rise2 = 1.0f - c.rel_rise2;
    c.bscale = prm.band_scale[p];
    c.bpga = prm.band_peak_gate_aux[p];
    c.rel_div = k * prm.release_coef[p];
    c.rel_bit1 = (prm.release_variant & 2) != 0;
    c.nlk = prm.nonlinear_keep;
    c.nls = prm.nonlinear_scaled[p];
    // The pole row of the parameter band: the release coefficient of the call
    // is that band's too, and the extra band has no row of its own. (The
    // descriptions disagree here: one reads the row of the parameter band,
    // another that of the state band; they differ only for the extra band.)
    static const float kNoPoles[kNlCarryEntries] = {};
    // With non-linear release on but no table, the zero row gives a release carry of 0, hence omg
    // and S1 of 1. StepSample reads up to index 257 of this row.
    c.nlrow = fl.nl_rel && prm.nl_carry_table ? prm.nl_carry_table + p * kNlCarryEntries : kNoPoles;
    c.cg = prm.curve_gain;
    c.cg_bounded = prm.curve_gain_bounded;
    c.cgp = prm.curve_gain_pow;
    c.rw = prm.rate_weights;
    return c;
}

}  // namespace band_gain_detail

#define KV_BG_FIXED_KERNEL(k)                                                                            \
    template void BandGainKernel<StaticBandGainFlags<k>>(const BandGainFlags&, const BandGainKernelParams&, \
                                                         BandGainKernelState&, const float*, int,          \
                                                         const float*, int, int, int, int, float);
// The same key list drives IsFixedBandGainKey and the extern declarations, so the three agree. Key
// 3584 is 2048 + 1024 + 512: limiting first, gate and no peak stage, in class M07.
KV_BAND_GAIN_FIXED_KEYS(KV_BG_FIXED_KERNEL)
#undef KV_BG_FIXED_KERNEL

void BandGainReferenceKernel(const BandGainFlags& flags, const BandGainKernelParams& prm,
                             BandGainKernelState& st, const float* band_signal, int channel,
                             const float* control, int start, int end, int band, int param_band,
                             float release_scale) {
    BandGainKernel<RuntimeBandGainFlags>(flags, prm, st, band_signal, channel, control, start, end, band,
                                         param_band, release_scale);
}

// Resets saved and running state alike, since LoadWork takes the saved one at start 0 and the
// running one otherwise.
void BandGainKernelState::Reset() {
    for (int j = 0; j < kMaxGainBands * kGainChannels; j++) {
        band_level[j] = 4096.0f;
        band_level_running[j] = 4096.0f;
        band_save_control[j] = 1.0f;
    }
    for (int b = 0; b < kMaxGainBands; b++) {
        for (int c = 0; c < kGainChannels; c++) {
            for (int j = 0; j < kBandGainStateFloats; j++) {
                // LoadWork copies only the first kBandGainKernelSlots; the slots after them have
                // no reset value in the table and become 0.
                const float v = j < kBandGainKernelSlots ? kBandGainSlotResetValue[j] : 0.0f;
                band_state_saved[b][c].slot[j] = v;
                band_state_running[b][c].slot[j] = v;
            }
        }
    }
    reference_fallbacks[0] = reference_fallbacks[0 + 1] = 0;
}
