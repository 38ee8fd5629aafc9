// Rule helpers of the pass steps and rule expressions of the Wideband
// Compressor pages, the old wideband compressor page and the stereo pages
// (data/pages/wideband_*.tsv, stereo*.tsv).
#pragma once

#include <cstdint>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/pass_api.h"

namespace wbst_pass {

inline FloatWidget* slider(const PassContext& ctx, int32_t id) {
    return dynamic_cast<FloatWidget*>(ctx.model.GetWidget(id));
}

// The slider's value lies inside its labelled ends (FloatWidget::
// IsWithinLinkedLimits), whether or not it is enabled; false without it.
inline bool within(const PassContext& ctx, int32_t id) {
    const FloatWidget* f = slider(ctx, id);
    return f && f->IsWithinLinkedLimits();
}

// "In use": enabled (bypass counted, as on()) and within its labelled ends.
inline bool inuse(const PassContext& ctx, int32_t id) {
    const FloatWidget* f = slider(ctx, id);
    return f && f->IsEffectivelyEnabled() && f->IsWithinLinkedLimits();
}

// The widget's enabled flag as it stands (for a widget placed later in
// creation order: as the previous state pass left it).
inline bool enabled_flag(const PassContext& ctx, int32_t id) {
    const Widget* w = ctx.model.GetWidget(id);
    return w && w->IsEffectivelyEnabled();
}

// The Hear and Difference buttons preference ("Enable Hear and Difference/
// Monitor buttons"). Its widget is built on a configuration page; a Model
// without that page offers the buttons.
inline bool hear_buttons(const PassContext& ctx) {
    return ctx.model.GetWidget(PARAM_GUI_enable_hear_and_difference) == nullptr ||
           ctx.val(PARAM_GUI_enable_hear_and_difference) != 0.0;
}

// Wideband compressor type: 1 digital, 2 analog, 3 adaptive.
inline int32_t wb_type(const PassContext& ctx) { return static_cast<int32_t>(ctx.val(PARAM_Singleband2_Type12)); }
inline bool wb_digital(const PassContext& ctx) { return wb_type(ctx) <= 1; }
inline bool wb_not_digital(const PassContext& ctx) { return wb_type(ctx) > 1; }
inline bool wb_adaptive(const PassContext& ctx) { return wb_type(ctx) == 3; }
inline bool wb_analog(const PassContext& ctx) { return wb_type(ctx) > 1 && wb_type(ctx) != 3; }
// W of the design: the compressor's switch, effective value.
inline bool wb_on(const PassContext& ctx) { return ctx.on(PARAM_Singleband2_on); }

// The total factor Ts (E3) of the speed sliders: 1 / "Hotter", 100 below 0.01.
inline float wb_total_factor(const PassContext& ctx) {
    const double t = ctx.val(PARAM_Singleband2_TotalMultiplier);
    return t < 0.01 ? 100.0f : static_cast<float>(1.0 / t);
}

// Raises a slowdown gate to its hard threshold when it lies at or below it
// (load h when h >= s, else s again, which changes nothing).
inline void raise_gate(PassContext& ctx, Widget* gate, int32_t hard_id) {
    const double s = pass_fields::widget_number(gate);
    const double h = ctx.val(hard_id);
    pass_fields::load_number(gate, h >= s ? h : s);
}

}  // namespace wbst_pass

// This header (and the ones built on it) is included only by the generated
// walks of these page groups and by their pass steps: their rule expressions
// name the helpers above without the namespace.
using namespace wbst_pass;

// The first page half keeps no values of its own beyond its let= locals.
struct wideband_main_pass_locals {};
