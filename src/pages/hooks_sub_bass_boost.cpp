// Hand-written creation steps of the Sub Bass Boost page
// (data/pages/sub_bass_boost.tsv).
#include <cmath>
#include <cstring>

#include "model/widgets/peq_curve_widget.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The curve can be drawn only while the parametric values do not drive it
// (the choice enabled and set to 1).
void sbb_curve_editable(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_BIYF_EQ_PEQ_on}, "sbb_curve_editable");
    const bool parametric = w->enabled && ctx.Value(PARAM_BIYF_EQ_PEQ_on) == 1.0;
    if (Widget* peq = ctx.model.GetWidget(PARAM_biyf_equalizer_peq)) peq->SetEditable(!parametric);
}

// The effect strength shows its value times the True Bass quick-adjust value.
void sbb_quick_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_biyf_biyfEqualizer_effectStrength}, "sbb_quick_factor");
    const double q = ctx.Value(PARAM_QUICK_BIYF);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(std::isfinite(q) && q > 0.0 ? static_cast<float>(q) : 1.0f);
}

// Before the parametric choice: the curve's pending flag starts clear.
void sbb_curve_begin(PageContext& ctx, Widget*, const PageRow&, const RowPos&) { ctx.taken_any = false; }

// After the page: the curve display starts from its record, pending when the
// parametric choice, frequency or Q were taken as changed at creation.
void sbb_curve_created(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_biyf_equalizer_peq)))
        peq->UpdateFromProcessing(0, ctx.taken_any);
}

constexpr PageHookEntry kSubBassBoostHooks[] = {
    {"sbb_curve_begin", sbb_curve_begin},
    {"sbb_curve_editable", sbb_curve_editable},
    {"sbb_quick_factor", sbb_quick_factor},
    {"sbb_curve_created", sbb_curve_created},
};

}  // namespace

PageHook find_sub_bass_boost_hook(const char* name) {
    for (const PageHookEntry& e : kSubBassBoostHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
