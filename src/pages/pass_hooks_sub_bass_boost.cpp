// Hand-written pass steps of the Sub Bass Boost page
// (data/pages/sub_bass_boost.tsv): the curve editor's editability and refresh,
// the copy of the drawn curve to the Sub Bass equalizer, the strength's display
// factor and the Hear checkbox that stays out of settings files.
#include <cstring>

#include "chain/eq_effects_settings.h"
#include "pages/pass_support_sub_bass_boost.h"
#include "chain/record_parts.h"

namespace {

// Every pass, before the parametric choice: the curve's pending flag starts clear.
void sbb_pending_begin(PassContext& ctx, Widget*, const PageRow&, const RowPos&) { ctx.taken_any = false; }

// Store: the drawn curve (already copied into the page's curve record by the
// row's plain store) also reaches the Sub Bass equalizer's curve record, whose
// version rises when a point changed so the equalizer rebuilds its tables.
void sbb_curve_to_equalizer(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_biyf_equalizer_peq}, "sbb_curve_to_equalizer");
    pass_fields::store_curve(static_cast<const PeqWidget*>(w), record_parts::sub_bass(ctx.S).curve);
}

// Every pass: take the choice's changed flag; the curve is editable unless
// the parametric values drive it (the choice enabled and at 1).
void sbb_parametric_mode(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_BIYF_EQ_PEQ_on}, "sbb_parametric_mode");
    ctx.taken_any = w->TakeChanged(kPassView) || ctx.taken_any;
    if (Widget* peq = ctx.model.GetWidget(PARAM_biyf_equalizer_peq)) peq->SetEditable(!sub_bass_parametric(ctx));
}

// Every pass: the frequency's and Q's changed flags join the pending flag.
void sbb_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_BIYF_EQ_PEQ_Frequency_0, PARAM_BIYF_EQ_PEQ_Q_0}, "sbb_take");
    ctx.taken_any = w->TakeChanged(kPassView) || ctx.taken_any;
}

// Store, state and status: the Hear checkbox is never written to settings
// files (the load pass repeats it through the row's nosave flag).
void sbb_not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_biyf_equalizer_hear}, "sbb_not_saved");
    w->SetSaved(false);
}

// Every pass: the effect strength shows its value times the True Bass
// quick-adjust value.
void sbb_quick_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_biyf_biyfEqualizer_effectStrength}, "sbb_quick_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(factor_or_one(ctx.val(PARAM_QUICK_BIYF)));
}

// Every pass, after the page: the curve refresh with the pass code and the
// pending flag (the store pass clears the curve's own pending flag).
void sbb_curve_refresh(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_biyf_equalizer_peq)))
        peq->UpdateFromProcessing(ctx.code(), ctx.taken_any);
}

constexpr PassHookEntry kSubBassBoostPassHooks[] = {
    {"sbb_pending_begin", sbb_pending_begin},     {"sbb_curve_to_equalizer", sbb_curve_to_equalizer},
    {"sbb_parametric_mode", sbb_parametric_mode}, {"sbb_take", sbb_take},
    {"sbb_not_saved", sbb_not_saved},             {"sbb_quick_factor", sbb_quick_factor},
    {"sbb_curve_refresh", sbb_curve_refresh},
};

}  // namespace

PassHook find_sub_bass_boost_pass_hook(const char* name) {
    for (const PassHookEntry& e : kSubBassBoostPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
