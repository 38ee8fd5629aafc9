// Condition helpers of the bass effects pages' pass rules (data/pages/
// bass_effects.tsv, bass_eq_bands.tsv, immersive_bass.tsv, true_bass.tsv,
// sub_bass_boost.tsv). Widgets of other page groups that the rules read
// (Bass Boost, quick-adjust sliders, voice detection) count as off, or as
// the neutral factor 1, while the Model lacks them.
#pragma once

#include <cmath>
#include <cstdint>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/bhl_pass_support.h"
#include "pages/pass_api.h"

namespace bass_fx {

// Monitored-stage thresholds: an effect's switch is offered while Hear is off
// or listens at the threshold or a later stage. Each threshold follows the
// effect's stored location.

// Immersive Bass, by place 0 .. 5 (any other: 16).
inline int32_t immersive_bass_hear_threshold(int32_t place) {
    static constexpr int32_t kByPlace[6] = {17, 21, 30, 40, 45, 53};
    return place >= 0 && place < 6 ? kByPlace[place] : 16;
}
// True Bass, by location 0 .. 2 (any other: 31).
inline int32_t true_bass_hear_threshold(int32_t location) {
    return location == 0 ? 32 : location == 1 ? 46 : location == 2 ? 54 : 31;
}
// Sub Bass Boost, by the True Bass location 0 .. 2 (any other: 33).
inline int32_t sub_bass_hear_threshold(int32_t location) {
    return location == 0 ? 34 : location == 1 ? 47 : location == 2 ? 55 : 33;
}
// Bass Boost, by its location 1 or 2 (any other: 49).
inline int32_t bass_boost_hear_threshold(int32_t location) { return location == 1 ? 50 : location == 2 ? 57 : 49; }
// Bass EQ, by its location 0 or 1 (any other: 28).
inline int32_t bass_eq_hear_threshold(int32_t location) { return location == 0 ? 29 : location == 1 ? 44 : 28; }

// The master switch of all bass and highs effects is blocked while the Hear
// point lies before every bass and highs effect: Hear active at `stage`,
// before the Immersive Bass, and (True Bass at a known location) before True
// Bass and Bass Boost and at most stage 34, or (any other location) at most
// stage 30.
inline bool all_bass_highs_blocked(bool hear_active, int32_t stage, int32_t immersive_place, int32_t true_bass_location,
                                   int32_t bass_boost_location) {
    if (!hear_active || stage >= immersive_bass_hear_threshold(immersive_place)) return false;
    if (true_bass_location >= 0 && true_bass_location <= 2)
        return stage < true_bass_hear_threshold(true_bass_location) &&
               stage < bass_boost_hear_threshold(bass_boost_location) && stage <= 34;
    return stage <= 30;
}

// The same over the running settings: the Hear state and the stored locations.
bool all_bass_highs_allowed(const PassContext& ctx);

// I: the Bass EQ is on as the state pass found it before its switch row. The
// location and band-settings rows take exactly that as their enabled flag, so
// rows after the switch (and the band pages) read it from there.
inline bool bass_eq_on(const PassContext& ctx) { return enabled_flag(ctx, ID_OPEN_NCME_BASS_BANDSETTINGS); }

bool bass_eq_switch_allowed(const PassContext& ctx);

// The Immersive Bass switch: all bass/highs effects on and the Hear point not
// before the effect.
bool immersive_bass_switch_allowed(const PassContext& ctx);

// K of the Immersive Bass page: the harmonics clean-up is enabled and above 0.
inline bool harmonics_cleanup_on(const PassContext& ctx) {
    return enabled_flag(ctx, PARAM_BASSBRASKO_remove_harmonics) && ctx.val(PARAM_BASSBRASKO_remove_harmonics) > 0.0;
}

// The True Bass switch: all bass/highs effects on, a block size choice above
// 8 and the Hear point not before True Bass.
bool true_bass_switch_allowed(const PassContext& ctx);

// The relative high-pass of True Bass is offered once the stage has published
// a positive value.
inline bool true_bass_stage_ready(const PassContext& ctx) {
    return pass_fields::read(ctx.P.bass.true_bass_stage_value) > 0.0f;
}

// The Sub Bass Boost switch: True Bass on and the Hear point not before it.
bool sub_bass_switch_allowed(const PassContext& ctx);

// P of the Sub Bass Boost page: the parametric choice is enabled and at 1.
inline bool sub_bass_parametric(const PassContext& ctx) {
    return enabled_flag(ctx, PARAM_BIYF_EQ_PEQ_on) && ctx.val(PARAM_BIYF_EQ_PEQ_on) == 1.0;
}

// A silence threshold in use: enabled and not at its "off" end.
inline bool silence_in_use(const PassContext& ctx, int32_t threshold_id) {
    const auto* f = dynamic_cast<const FloatWidget*>(ctx.model.GetWidget(threshold_id));
    return f && f->enabled && f->IsWithinLinkedLimits();
}

// A display factor taken from another slider's value: the value when it is a
// positive finite number, else 1 (slider not made, or not set up yet).
inline float factor_or_one(double v) { return std::isfinite(v) && v > 0.0 ? static_cast<float>(v) : 1.0f; }

}  // namespace bass_fx

using namespace bass_fx;
