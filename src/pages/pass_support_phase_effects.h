// Rule helpers of the pass steps and rule expressions of the front processing
// pages: phase effects, frequency control (bandpass, equalizer), Auto EQ,
// Natural Dynamics and Low Level Boost (data/pages/phase_effects.tsv,
// frequency_control.tsv, auto_eq.tsv, natural_dynamics.tsv,
// low_level_boost.tsv). Every lookup is checked: a widget another page group
// did not build leaves the rule's neutral value.
#pragma once

#include <cmath>
#include <cstdint>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/pass_api.h"

namespace front_pass {

inline FloatWidget* slider(const PassContext& ctx, int32_t id) {
    return dynamic_cast<FloatWidget*>(ctx.model.GetWidget(id));
}

// The slider's value lies inside its labelled ends (FloatWidget::
// IsWithinLinkedLimits), whether or not it is enabled; false without it.
inline bool within(const PassContext& ctx, int32_t id) {
    const FloatWidget* f = slider(ctx, id);
    return f && f->IsWithinLinkedLimits();
}

// "In use": enabled and inside its labelled ends.
inline bool inuse(const PassContext& ctx, int32_t id) {
    const FloatWidget* f = slider(ctx, id);
    return f && f->enabled && f->IsWithinLinkedLimits();
}

// The widget's enabled flag as it stands (for a widget placed later in
// creation order: as the previous state pass left it).
inline bool enabled_flag(const PassContext& ctx, int32_t id) {
    const Widget* w = ctx.model.GetWidget(id);
    return w && w->enabled;
}

// The Hear and Difference buttons preference ("Enable Hear and Difference/
// Monitor buttons"). Its widget is built on a configuration page; a Model
// without that page offers the buttons.
inline bool hear_buttons(const PassContext& ctx) {
    return ctx.model.GetWidget(PARAM_GUI_enable_hear_and_difference) == nullptr ||
           ctx.val(PARAM_GUI_enable_hear_and_difference) != 0.0;
}

// V: the voice detection switch (another page), effective
// value; off while that page is not built.
inline bool voice_detection(const PassContext& ctx) { return ctx.on(PARAM_VoiceDetection_On); }

// M / P of the equalizer pages: the parametric choice is enabled and stands at
// 1 ("Use parametric settings").
inline bool parametric(const PassContext& ctx, int32_t choice_id) {
    const Widget* w = ctx.model.GetWidget(choice_id);
    return w && w->enabled && ctx.val(choice_id) == 1.0;
}

// A parametric band's frequency and Q apply while its gain is not 0: the
// gain's current value (enabled or not) is above 0.01 dB in magnitude.
inline bool gain_set(const PassContext& ctx, int32_t gain_id) { return std::fabs(ctx.val(gain_id)) > 0.01; }

// A: the high-pass filter's automatic-linearity flag of the processing chain
// (true behaves like "Never phase linear").
inline bool auto_linear(const PassContext& ctx) { return pass_fields::read(ctx.P.highpass_auto_linear) != 0; }

// The linearity rule of the high-pass filter: B and H (bandpass on, high-pass
// frequency in use) and the mode m decide the order choice and the legacy
// filter switch.
inline bool highpass_active(const PassContext& ctx) {
    return ctx.on(PARAM_LowpassFilterEnabled) && inuse(ctx, PARAM_HighpassFilterFrequency);
}
inline bool highpass_order_enabled(const PassContext& ctx, int32_t m) {
    if (!highpass_active(ctx)) return false;
    return m == 0 ? auto_linear(ctx) : m == 2;
}
inline bool highpass_legacy_enabled(const PassContext& ctx, int32_t m) {
    if (!highpass_active(ctx)) return false;
    return m == 0 ? !auto_linear(ctx) : m == 1;
}

// O: the transmitter-override flag the bandpass refresh leaves in the small
// bandpass display.
inline bool transmitter_override(const PassContext& ctx) {
    const auto* mini = dynamic_cast<const BandpassMiniWidget*>(ctx.model.GetWidget(ID_BANDPASSMINI_MiniInfo));
    return mini && mini->transmitter_filter != 0;
}

// Display factor of a maximum attack speed for the attack time d (ms): 7500 / d,
// 2,500,000 below d = 0.003 (the factor there).
inline float attack_speed_factor(float d) { return d < 0.003f ? 2500000.0f : 7500.0f / d; }
// Display factor of a maximum release speed for the release time u (ms):
// 1260 / u, 700,000 below u = 0.0018.
inline float release_speed_factor(float u) { return u < 0.0018f ? 700000.0f : 1260.0f / u; }

// A floor: the widget is loaded with the floor's value when it lies at or
// below it, else with its own value again, which changes nothing.
inline void raise_to(Widget* w, double floor_value) {
    const double own = pass_fields::widget_number(w);
    pass_fields::load_number(w, own <= floor_value ? floor_value : own);
}

// Takes the widget's changed-by-a-user flag into the group's pending flag.
inline void take_changed(PassContext& ctx, Widget* w) {
    if (w) ctx.taken_any |= w->TakeChanged(kPassView);
}

// The curve refresh of an equalizer: pass code of the running pass and the
// pending flag of its section.
inline void refresh_curve(PassContext& ctx, int32_t peq_id, bool pending) {
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(peq_id))) peq->UpdateFromProcessing(ctx.code(), pending);
}

// The text next to a band's frequency slider: the frequency, "%.0f Hz".
inline void band_label(PassContext& ctx, Widget* label, int32_t frequency_id) {
    const float f = static_cast<float>(ctx.val(frequency_id));
    if (auto* text = dynamic_cast<DisplayTextWidget*>(label)) text->SetValue(ctx.model.ScratchPrintfFloat("%.0f Hz", &f));
}

// Crossover ordering after a change of band k's frequency (status pass): when
// either changed flag of the band was set, the band is raised to the band below
// it (k > 0) when at or below it, then lowered to the band above it (k < n - 1)
// when at or above it; the changed-by-a-user flag these loads raise is taken
// and dropped. `first_id` is band 0's frequency.
inline void crossover_order(PassContext& ctx, Widget* w, int32_t first_id, int32_t n) {
    const int32_t k = w->id - first_id;
    const bool user = w->TakeChanged(kPassView);
    const bool value = w->TakeValueChanged(kPassView);
    if (!user && !value) return;
    if (k > 0) {
        const double p = ctx.val(first_id + k - 1);
        const double v = pass_fields::widget_number(w);
        pass_fields::load_number(w, v <= p ? p : v);
    }
    if (k < n - 1) {
        const double q = ctx.val(first_id + k + 1);
        const double v = pass_fields::widget_number(w);
        pass_fields::load_number(w, v >= q ? q : v);
    }
    (void)w->TakeChanged(kPassView);
}

}  // namespace front_pass

// The phase pages keep no values of their own.
struct phase_effects_pass_locals {};
