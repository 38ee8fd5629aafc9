// Condition helpers and derived values of the Basstardizer, Bass Exciter and
// highs effects pages and of the Advanced Clipper's bass IMD protection, sound
// and Vardekmask tabs (data/pages/basstardizer.tsv, bass_exciter.tsv,
// highs_effects.tsv, bass_imd_protection.tsv, advanced_clipper_sound.tsv,
// vardekmask_fm.tsv), shared by their creation steps and their passes.
//
// Widgets of page groups that may not be made in every Model (the bass
// effects master switch, the delossifier's hole filler, the transmitters) are
// looked up by identifier; the comment of each helper says how a missing one
// counts.
#pragma once

#include <cmath>
#include <cstdint>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/float_widget.h"
#include "pages/bhl_pass_support.h"
#include "pages/pass_api.h"

struct ResponseCurve;

namespace bass_highs_pass {

// Enabled (bypass counted) and value != 0; false while the widget is not made.
inline bool widget_on(const Model& model, int32_t id) {
    const Widget* w = model.GetWidget(id);
    return w && w->IsEffectivelyEnabled() && pass_fields::widget_number(w) != 0.0;
}

// ---------------------------------------------------------------------------
// Bass and highs effects

// "All bass/highs effects" is on; counts as on while the bass effects page
// is not made (the effects then depend on their own switches only).
inline bool all_bass_highs(const PassContext& ctx) {
    return !ctx.model.GetWidget(PARAM_AllBassHighs_Enabled) || ctx.on(PARAM_AllBassHighs_Enabled);
}

// The first monitored stage at which the Basstardizer's switch may be used,
// from its stored location: 1 (between the multibands) 50, 2 (after them) 57,
// any other 49.
constexpr int32_t bass_boost_hear_threshold(int32_t stored_location) {
    return stored_location == 1 ? 50 : stored_location == 2 ? 57 : 49;
}

inline bool bass_boost_switch_allowed(const PassContext& ctx) {
    const int32_t location = pass_fields::read(ctx.P.bass_highs.bass_boost_location_copy);
    return all_bass_highs(ctx) && ctx.hear_gate(bass_boost_hear_threshold(location));
}

// The same for the Highs exciter from its stored place: 0 gives 37, 1 gives
// 48, 2 gives 56, any other 36.
constexpr int32_t highs_exciter_hear_threshold(int32_t stored_place) {
    return stored_place == 0 ? 37 : stored_place == 1 ? 48 : stored_place == 2 ? 56 : 36;
}

inline bool highs_exciter_switch_allowed(const PassContext& ctx) {
    return ctx.hear_gate(highs_exciter_hear_threshold(pass_fields::read(ctx.P.bass_highs.highs_exciter_place_copy)));
}

// The display factor of a Bass Exciter harmonic row: the volume of a harmonic
// is shown relative to the effect strength S, its three strengths relative to
// S x the harmonic's volume. `val` reads a widget's value (the creator's or
// the passes'). 0 for any other row.
inline bool exciter_factor_row(int32_t id) {
    return id == PARAM_exciter_volume_2 || id == PARAM_exciter_volume_3 ||
           (id >= PARAM_exciter_original_mul_start_2 && id <= PARAM_exciter_original_mul_mid2_3);
}
template <class Val>
float exciter_display_factor(int32_t id, const Val& val) {
    const double strength = val(PARAM_BE_volume);
    if (id == PARAM_exciter_volume_2 || id == PARAM_exciter_volume_3) return static_cast<float>(strength);
    if (id >= PARAM_exciter_original_mul_start_2 && id <= PARAM_exciter_original_mul_mid2_3) {
        const int32_t harmonic = (id - PARAM_exciter_original_mul_start_2) % 2;  // 0: 2nd, 1: 3rd
        return static_cast<float>(strength * val(PARAM_exciter_volume_2 + harmonic));
    }
    return 0.0f;
}

// The delossifier's spectral hole filler is on: "Follow Delossifier" of
// Absolute Highs exists only then. Off while that switch is not made.
inline bool delossifier_active(const Model& model) { return widget_on(model, PARAM_Delossifier_SpectralHole_On); }

// The display factor of the legacy Bass Boost strength: the Basstardizer
// quick-adjust slider, 1 while it is not made.
inline float quick_bass_boost(const Model& model) {
    const Widget* w = model.GetWidget(PARAM_QUICK_BB);
    return w ? static_cast<float>(pass_fields::widget_number(w)) : 1.0f;
}

// The gate levels of the seven bands of the highs noise gate from the
// Absolute Highs gate threshold: threshold x factor x 409.6, or 0.1 where the
// product lies below 2^-12. Written band by band with relaxed stores (the
// gate reads them every block).
void write_highs_gate_levels(DspSettings& S, float (&factors)[kHighsGateBands], float threshold);

// ---------------------------------------------------------------------------
// Advanced Clipper tabs

// FM or, failing that, AM transmitter on.
inline bool transmitter_on(const PassContext& ctx) { return ctx.on(PARAM_FM_Enabled) || ctx.on(PARAM_AM_Enabled); }

// The lossy-codec optimisation override is not on, or a transmitter is on.
inline bool transmitter_relevant(const PassContext& ctx) {
    return !ctx.on(PARAM_override_optimize_for_lossy_codec) || transmitter_on(ctx);
}

// The bass intermodulation distortion protection is on (enabled and ticked).
inline bool imd_protection_on(const PassContext& ctx) { return ctx.on(PARAM_bass_clip_enabled); }

// The artistic distortion effects may be used.
inline bool artistic_allowed(const PassContext& ctx) {
    return transmitter_relevant(ctx) && (clip_mode(ctx) || imd_protection_on(ctx));
}

// One of the three dirty amounts (bass, mids, highs) is above its "off" end;
// looked at in that order, whatever their enabled states.
inline bool dirty_active(const Model& model) {
    for (int32_t id : {PARAM_Loudness_dirty_bass_protection, PARAM_Loudness_allow_more_distortion,
                       PARAM_MAIN_loudness_allow_more_distortion_highs}) {
        const auto* f = dynamic_cast<const FloatWidget*>(model.GetWidget(id));
        if (f && f->IsWithinLinkedLimits()) return true;
    }
    return false;
}

// The even-harmonics settings are shown.
inline bool even_harmonics_shown(const PassContext& ctx) {
    return transmitter_relevant(ctx) && ctx.val(PARAM_Clipper_even_harmonics_on) != 0.0;
}

// The controlled-distortion details are shown (this does not ask for the
// Advanced Clipper itself).
inline bool details_shown(const PassContext& ctx) {
    const bool limiting_alone = ctx.on(PARAM_clipper_run_as_limiter) && !transmitter_on(ctx);
    return transmitter_relevant(ctx) && (imd_protection_on(ctx) || !limiting_alone) &&
           ctx.val(PARAM_ControlledDistortion) != 0.0;
}

// Stores the distortion lower limit (dB) from the controlled distortion's
// base level (a ratio minus one) into the curve record, counting a change
// only when the limit moved. Relaxed stores: the final clipper reads the
// record every block.
float store_distortion_lower_limit(ResponseCurve& record, double base_level);

}  // namespace bass_highs_pass

using namespace bass_highs_pass;
