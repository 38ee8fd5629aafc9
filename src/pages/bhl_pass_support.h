// Condition helpers of the limiting and clipping pages' pass rules
// (data/pages/limiting_clipping.tsv, bs412_*.tsv, bass_clipper.tsv,
// simple_clipper.tsv). Widgets of other page groups that the rules read
// (the broadcasting pages' BS.412 and pre-emphasis switches, the Advanced
// Clipper switch) count as off and disabled while the Model lacks them.
#pragma once

#include <cstdint>

#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/pass_api.h"

namespace bhl_pass {

// The widget's enabled flag as it stands (another group's walk may have set
// it in this pass or the one before); false while the widget is not made.
inline bool enabled_flag(const PassContext& ctx, int32_t id) {
    const Widget* w = ctx.model.GetWidget(id);
    return w && w->enabled;
}

// "Enable Hear and Difference/Monitor buttons"; allowed while the Model has no
// such switch.
inline bool hear_buttons(const PassContext& ctx) {
    return !ctx.model.GetWidget(PARAM_GUI_enable_hear_and_difference) ||
           ctx.val(PARAM_GUI_enable_hear_and_difference) != 0.0;
}

// The Advanced Clipper's switch is on (enabled and ticked).
inline bool advanced_clipper_on(const PassContext& ctx) { return ctx.on(PARAM_LoudnessOn); }

// The transmitter-filter test with a non-zero request. The pages have no
// status source of the running chain, so the chain's flag counts as clear:
// the test holds while neither transmitter is on.
inline bool transmitter_filter_handled(const PassContext& ctx) {
    StatusSource none;
    return is_transmitter_filter_handled(ctx.model, none, 1);
}

// The Hot Sound limit times count while the limit level is enabled and below
// its "off" end.
inline bool hot_limit_on(const PassContext& ctx) {
    const auto* f = dynamic_cast<const FloatWidget*>(ctx.model.GetWidget(PARAM_Singleband2_clip_412));
    return f && f->enabled && f->IsWithinLinkedLimits();
}

// The monitored-stage threshold of the bass clipper for the location the
// store pass copied (StoredBassClipperLocation): 0 listens at stage 65, 1 at
// 61, any other at 60.
inline int32_t bass_clipper_hear_threshold(int32_t stored_location) {
    return stored_location == 0 ? 65 : stored_location == 1 ? 61 : 60;
}

// The bass clipper's switch: blocked while an earlier stage is monitored, and
// offered only at block size choices above 7.
bool bass_clipper_switch_allowed(const PassContext& ctx);

// The nine harmonic levels and the global offset: the removal type is enabled
// and set to 1 ("Limit below thesholds").
inline bool harmonic_levels_on(const PassContext& ctx) {
    return enabled_flag(ctx, PARAM_BASSCLIPPER_remove_harmonics_type_experimental) &&
           ctx.val(PARAM_BASSCLIPPER_remove_harmonics_type_experimental) == 1.0;
}

// The factor the Simple Clipper's drive adds to the Advanced Clipper's drive
// displays: its drive while its switch is on, else 1.
inline double simple_clipper_factor(const PassContext& ctx) {
    return ctx.on(PARAM_FinalLimiterEnabled) ? ctx.val(PARAM_FinalLimiterPreAmp) : 1.0;
}

// The quick-adjust extra loudness; 1 while the Model has no such slider.
inline double quick_extra_loudness(const PassContext& ctx) {
    return ctx.model.GetWidget(PARAM_QUICK_ExtraLoudness) ? ctx.val(PARAM_QUICK_ExtraLoudness) : 1.0;
}

// Clip mode: the Advanced Clipper on and not limiting instead of clipping
// while neither transmitter is on.
inline bool clip_mode(const PassContext& ctx) {
    const bool transmitter = ctx.on(PARAM_FM_Enabled) || ctx.on(PARAM_AM_Enabled);
    return ctx.on(PARAM_LoudnessOn) && !(ctx.on(PARAM_clipper_run_as_limiter) && !transmitter);
}

// A slider is enabled and not at one of its end texts ("off").
inline bool linked_within(const PassContext& ctx, int32_t id) {
    const auto* f = dynamic_cast<const FloatWidget*>(ctx.model.GetWidget(id));
    return f && f->enabled && f->IsWithinLinkedLimits();
}

// The highs gap protection method: the chosen one while the clipper legacy
// mode is not 0, else 2 ("Moving slopes Composite"). `val` reads a widget's
// value (the creator's and the passes' own).
template <class Val>
double gap_method_value(const Val& val) {
    return val(PARAM_bass_clipping_delay_legacy_mode) != 0
               ? val(PARAM_clipper_new_highs_gap_protection_LoudHighsGapProtectionMethod)
               : 2.0;
}
inline double gap_method(const PassContext& ctx) {
    return gap_method_value([&ctx](int32_t id) { return ctx.val(id); });
}

}  // namespace bhl_pass

using namespace bhl_pass;
