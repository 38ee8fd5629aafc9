// Condition helpers of the bass effects pages that read the settings record
// (see bass_fx_pass_support.h).
#include "pages/bass_fx_pass_support.h"

#include "chain/settings_record.h"

namespace bass_fx {

// With Immersive Bass at place 1 and True Bass at location 0, a Hear point at stage 20 blocks the
// master switch (20 < 21), while stage 21 allows it.
bool all_bass_highs_allowed(const PassContext& ctx) {
    return !all_bass_highs_blocked(pass_fields::read(ctx.P.hear_active) != 0, pass_fields::read(ctx.P.hear_stage),
                                   pass_fields::read(ctx.S.highs_effects.bassbrasko.place),
                                   pass_fields::read(ctx.S.true_bass.before_mb),
                                   pass_fields::read(ctx.S.highs_effects.bass_boost_before_mb));
}

// Unlike the Immersive Bass and True Bass switches, this does not depend on the bass/highs master
// switch.
bool bass_eq_switch_allowed(const PassContext& ctx) {
    return ctx.hear_gate(bass_eq_hear_threshold(pass_fields::read(ctx.S.bass_compressor_place.after_mb1)));
}

bool immersive_bass_switch_allowed(const PassContext& ctx) {
    return ctx.on(PARAM_AllBassHighs_Enabled) &&
           ctx.hear_gate(immersive_bass_hear_threshold(pass_fields::read(ctx.S.highs_effects.bassbrasko.place)));
}

// The block size comparison is strict, so choice 8 itself still blocks the switch.
bool true_bass_switch_allowed(const PassContext& ctx) {
    return ctx.on(PARAM_AllBassHighs_Enabled) && ctx.block_size() > 8 &&
           ctx.hear_gate(true_bass_hear_threshold(pass_fields::read(ctx.S.true_bass.before_mb)));
}

// Uses True Bass's location, but with later thresholds: at location 1, Hear stage 46 passes True
// Bass's gate and not this one, which needs 47.
bool sub_bass_switch_allowed(const PassContext& ctx) {
    return ctx.on(PARAM_biyf_on) &&
           ctx.hear_gate(sub_bass_hear_threshold(pass_fields::read(ctx.S.true_bass.before_mb)));
}

}  // namespace bass_fx
