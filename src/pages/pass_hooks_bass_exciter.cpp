// Hand-written pass steps of the Bass Exciter page (data/pages/bass_exciter.tsv).
#include <cstring>

#include "pages/pass_support_bass_exciter.h"

namespace {

// Every pass, at the Bass Exciter's switch: the Immersive Bass page is shown
// only while its effect is on or deprecated settings are shown.
void immersive_bass_page(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_BE_on}, "immersive_bass_page");
    if (Widget* page = ctx.model.GetWidget(ID_SUBLEVEL_BASSBRASKO))
        page->SetVisible(ctx.on(PARAM_BassBrasko_Enabled) || ctx.deprecated_shown());
}

// Every pass: a harmonic's volume and strengths are shown relative to the
// effect strength (and to the harmonic's volume); the stored values stay.
void exciter_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!w || !exciter_factor_row(w->id)) expect_pass_step_at(w, {PARAM_exciter_volume_2}, "exciter_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        exciter_display_factor(w->id, [&ctx](int32_t id) { return ctx.val(id); }));
}

constexpr PassHookEntry kBassExciterPassHooks[] = {
    {"immersive_bass_page", immersive_bass_page},
    {"exciter_factor", exciter_factor},
};

}  // namespace

PassHook find_bass_exciter_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBassExciterPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
