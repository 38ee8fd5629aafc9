// The pass helpers of the bass and highs effects, limiting and clipping and
// multiband compressor pages that read or write the settings record (declared
// in their support headers): the one source of those helpers that includes
// the record.
#include "chain/settings_record.h"
#include "chain/record_parts.h"
#include "pages/bass_fx_pass_support.h"
#include "pages/bass_highs_pass_support.h"
#include "pages/bhl_pass_support.h"
#include "pages/pass_support_multiband.h"
#include "pages/pass_support_multiband5_main.h"

namespace bass_fx {

// The rule itself sits in all_bass_highs_blocked; this gathers the Hear state and the three
// placement settings for it and turns the answer round.
bool all_bass_highs_allowed(const PassContext& ctx) {
    return !all_bass_highs_blocked(pass_fields::read(ctx.P.hear_active) != 0, pass_fields::read(ctx.P.hear_stage),
                                   pass_fields::read(ctx.S.highs_effects.bassbrasko.place),
                                   pass_fields::read(ctx.S.true_bass.before_mb),
                                   pass_fields::read(ctx.S.highs_effects.bass_boost_before_mb));
}

// The Hear stage to compare with depends on where the bass equaliser sits, so the threshold is
// worked out from after_mb1 on each call and not fixed.
bool bass_eq_switch_allowed(const PassContext& ctx) {
    return ctx.hear_gate(bass_eq_hear_threshold(pass_fields::read(ctx.S.bass_compressor_place.after_mb1)));
}

bool immersive_bass_switch_allowed(const PassContext& ctx) {
    return ctx.on(PARAM_AllBassHighs_Enabled) &&
           ctx.hear_gate(immersive_bass_hear_threshold(pass_fields::read(ctx.S.highs_effects.bassbrasko.place)));
}

// The block size is a power-of-two exponent (12 stands for 4096 samples), so a value above 8 asks
// for blocks of at least 512 samples.
bool true_bass_switch_allowed(const PassContext& ctx) {
    return ctx.on(PARAM_AllBassHighs_Enabled) && ctx.block_size() > 8 &&
           ctx.hear_gate(true_bass_hear_threshold(pass_fields::read(ctx.S.true_bass.before_mb)));
}

// The threshold follows the True Bass placement flag, so moving True Bass also changes when this
// switch is allowed. The enabling switch is PARAM_biyf_on, not the one for all bass and highs
// effects.
bool sub_bass_switch_allowed(const PassContext& ctx) {
    return ctx.on(PARAM_biyf_on) &&
           ctx.hear_gate(sub_bass_hear_threshold(pass_fields::read(ctx.S.true_bass.before_mb)));
}

}  // namespace bass_fx

namespace bass_highs_pass {

void write_highs_gate_levels(DspSettings& S, float (&factors)[kHighsGateBands], float threshold) {
    static_assert(kHighsGateBands == kNoiseGateBands, "one factor per gate band");
    for (int32_t k = 0; k < kHighsGateBands; ++k) {
        const float factor = pass_fields::read(factors[k]);
        // Factor k goes to ceiling k + 1, so entry 0 is left as it was and the array needs one
        // entry more than there are bands.
        pass_fields::write(S.noise_gate_highs.ceiling[k + 1],
                           noise_gate_level(threshold * factor, kHighsGateScale, kHighsGateFloor));
    }
}

// The limit is computed as a float, the precision it is stored in, so a repeated call with the
// same base level compares equal and leaves the version alone. The limit is returned whether or
// not it was stored.
float store_distortion_lower_limit(ResponseCurve& record, double base_level) {
    const float limit = ClipperSettings::DistortionCurveLevel(static_cast<float>(base_level));
    if (pass_fields::read(record.clamp_floor) != limit) {
        pass_fields::write(record.clamp_floor, limit);
        // The version moves only together with a changed floor, and after it, so it marks real
        // changes of the curve.
        pass_fields::write(record.version, pass_fields::read(record.version) + 1u);
    }
    return limit;
}

}  // namespace bass_highs_pass

namespace bhl_pass {

// Needs blocks of at least 256 samples (exponent 8) besides the Hear condition, whose threshold
// depends on the chosen location.
bool bass_clipper_switch_allowed(const PassContext& ctx) {
    const int32_t location = pass_fields::read(ctx.S.bass_clip_hear_selector);
    return ctx.hear_gate(bass_clipper_hear_threshold(location)) && ctx.block_size() > 7;
}

}  // namespace bhl_pass

namespace mb_pass {

// Returns pointers into S and P, not copies: writes through them change the record and the page
// fields, and both must outlive the result. The initializers go by position, so their order must
// match the members of MbBandFields. k is not range-checked.
MbBandFields mb1_fields(DspSettings& S, ProcessingFields& P, int32_t k) {
    Mb1BandFields& b = P.mb1.band[k];
    BandGainSettings& g = *S.multiband_3.gain[k];
    return MbBandFields{&g.dynamicattackrelease_dynamic_speed_change,
                        &g.dynamicattackrelease_dynamic_speed_change_rel_slow,
                        &P.mb1b.sdp_speedup[k],
                        &P.mb1b.sdp_speedup_factor[k],
                        &b.attack_shape_factor,
                        &b.release_shape_factor};
}

}  // namespace mb_pass

namespace mb5p {

// Same layout as mb1_fields, so shared code can work on either compressor; here the page values
// are all arrays indexed by band in one struct.
mb_pass::MbBandFields mb5_fields(DspSettings& S, ProcessingFields& P, int32_t k) {
    Mb5MorePageFields& b = P.mb5b;
    BandGainSettings& g = *S.multiband_5.gain[k];
    return mb_pass::MbBandFields{&g.dynamicattackrelease_dynamic_speed_change,
                                 &g.dynamicattackrelease_dynamic_speed_change_rel_slow,
                                 &b.sdp_speedup[k],
                                 &b.sudden_drop_factor[k],
                                 &b.attack_shape_factor[k],
                                 &b.release_shape_factor[k]};
}

}  // namespace mb5p

