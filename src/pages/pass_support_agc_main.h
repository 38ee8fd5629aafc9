// Rule helpers of the AGC pages (data/pages/agc_main.tsv, agc_two_band.tsv,
// agc_general.tsv, agc_links.tsv): the named values the AGC main page reads
// (type, main switch, band counts), band presence, the level meters and the
// floors and orderings of the threshold pairs. The slider helpers shared with
// the front pages (within, in use, enabled flag, Hear buttons, speed factors,
// floors, curve refresh) come from pass_support_phase_effects.h. Every lookup
// is checked: a widget another page group did not build leaves the rule's
// neutral value.
#pragma once

#include <cstdint>

#include "model/identifiers.h"
#include "pages/pass_support_phase_effects.h"

namespace agc_pass {

using front_pass::enabled_flag;
using front_pass::gain_set;
using front_pass::hear_buttons;
using front_pass::inuse;
using front_pass::slider;
using front_pass::within;

// The AGC type (1 legacy, 2 current, 3 adaptive), as the main page's choice
// holds it in this run.
inline int32_t type(const PassContext& ctx) { return static_cast<int32_t>(ctx.val(PARAM_Agc_Type12)); }
// The type tests: legacy (1), any newer type, current only (neither 1 nor 3),
// adaptive (3).
inline bool legacy_agc(const PassContext& ctx) { return type(ctx) == 1; }
inline bool newer_agc(const PassContext& ctx) { return type(ctx) != 1; }
inline bool current_agc(const PassContext& ctx) { return type(ctx) != 1 && type(ctx) != 3; }
inline bool adaptive_agc(const PassContext& ctx) { return type(ctx) == 3; }
// The AGC main switch, effective value.
inline bool agc_on(const PassContext& ctx) { return ctx.on(PARAM_DualbandEnabled); }
// The legacy AGC's band count (1 to 3).
inline int32_t legacy_band_count(const PassContext& ctx) {
    return static_cast<int32_t>(ctx.val(PARAM_Dualband_UseTwoBands));
}
// The band count of the newer types (1 to 4).
inline int32_t band_count(const PassContext& ctx) { return static_cast<int32_t>(ctx.val(PARAM_AGC2_UseTwoBands)); }

// Presence of AGC 2 band k (0 the bass band, 1 the main band, 2 and 3 the
// upper bands) on the band behaviour and bands pages: never with the legacy
// AGC; band 1 always, band 0 from two bands on, bands 2 and 3 below the count.
inline bool band_present(const PassContext& ctx, int32_t k) {
    if (!newer_agc(ctx)) return false;
    if (k == 1) return true;
    if (k == 0) return band_count(ctx) > 1;
    return k < band_count(ctx);
}
// The main switch and the band's presence.
inline bool band_enabled(const PassContext& ctx, int32_t k) { return agc_on(ctx) && band_present(ctx, k); }

// A window half-life counts as below full while it is enabled and at most
// 99.999 s (the window's rise and fall limits apply only then).
inline bool below_full(const PassContext& ctx, int32_t id) {
    const Widget* w = ctx.model.GetWidget(id);
    return w && w->enabled && ctx.val(id) <= 99.999;
}

// The S meter flag: the AGC's multiband compressor runs its wideband path
// (written by the processing, only read here).
inline bool wideband_state(const PassContext& ctx) { return pass_fields::read(ctx.P.agc.agc2_wideband_state) != 0; }

// The level meters of the main page. `bar` 0 is the pre meter, 1 to 4 the band
// meters, 5 the wideband meter and its label. The legacy AGC has at most three
// bands, so its meters 3 and 4 never show (a legacy band count above 3 or 4
// never occurs); they are hidden outright. The wideband flag is read only where
// it counts.
inline bool meter_visible(const PassContext& ctx, int32_t bar) {
    const bool legacy = legacy_agc(ctx);
    switch (bar) {
        case 0: return legacy || ctx.val(PARAM_DualbandEnabled_PRE) != 0.0;
        case 1: return legacy ? legacy_band_count(ctx) > 1 : band_count(ctx) > 1;
        case 2: return legacy ? legacy_band_count(ctx) > 2 : true;
        case 3: return legacy ? false : band_count(ctx) > 2;
        case 4: return legacy ? false : band_count(ctx) > 3;
        default: return (!legacy || legacy_band_count(ctx) > 2) && wideband_state(ctx);
    }
}
// Enabled state of a meter: the pre meter follows the pre-AGC (always with the
// legacy AGC); the others the main switch and their visibility.
inline bool meter_enabled(const PassContext& ctx, int32_t bar) {
    if (bar == 0) return legacy_agc(ctx) || ctx.on(PARAM_DualbandEnabled_PRE);
    return agc_on(ctx) && meter_visible(ctx, bar);
}

// M of the side chain: the parametric choice is enabled and at 1.
inline bool sidechain_parametric(const PassContext& ctx) { return front_pass::parametric(ctx, PARAM_AGC2_PEQ_on); }

// A ceiling: the widget is loaded with `ceiling` when it lies at or above it
// (a value that is not a number counts as above), else with its own value.
inline void lower_to(Widget* w, double ceiling) {
    const double own = pass_fields::widget_number(w);
    pass_fields::load_number(w, !(own < ceiling) && ceiling == ceiling ? ceiling : own);
}

// "Not saved" repeated by a pass (listening switches never go into settings
// files; the creator and pass A set it too).
inline void not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    if (w) w->SetSaved(false);
}

}  // namespace agc_pass

// Named values of the AGC main page besides the let= locals t (the type), b
// (the legacy band count) and n (the band count of the newer types).
struct agc_main_pass_locals {
    // G2: the hard gate threshold, or else the gate, lies inside its labelled
    // ends (enabled or not); taken at the gate heading, before either gate
    // slider of this run is loaded, written or raised.
    bool gate_used = false;
    // DS: the dynamic speed change lies inside its labelled ends (enabled or
    // not); DSU: the same slider in use (enabled too). Read after its row.
    bool dynamic_within = false;
    bool dynamic_in_use = false;
    // "Speed changed": a user change of the dynamic speed change or of the
    // main band's attack or release time; the two relative speed sliders are
    // then marked changed.
    bool speed_changed = false;
};
