// Hand-written creation steps of the Bass Exciter page (data/pages/bass_exciter.tsv).
#include <cstring>

#include "pages/hook_support.h"
#include "pages/pass_support_bass_exciter.h"

namespace {

using namespace hook_support;

// The Immersive Bass page is shown only while its effect is on or deprecated
// settings are shown.
void immersive_bass_page(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_BE_on}, "immersive_bass_page");
    if (Widget* page = ctx.model.GetWidget(ID_SUBLEVEL_BASSBRASKO))
        page->SetVisible(widget_on(ctx.model, PARAM_BassBrasko_Enabled) || ctx.sources.show_deprecated);
}

// A harmonic's volume and strengths are shown relative to the effect strength.
void exciter_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!w || !exciter_factor_row(w->id)) expect_one_of(w, {PARAM_exciter_volume_2}, "exciter_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        exciter_display_factor(w->id, [&ctx](int32_t id) { return ctx.Value(id); }));
}

constexpr PageHookEntry kBassExciterHooks[] = {
    {"immersive_bass_page", immersive_bass_page},
    {"exciter_factor", exciter_factor},
};

}  // namespace

PageHook find_bass_exciter_hook(const char* name) {
    for (const PageHookEntry& e : kBassExciterHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
