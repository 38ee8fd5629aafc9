// Hand-written steps of the AGC band-link, side-chain and bass pages
// (data/pages/agc_links.tsv). Each hook checks that it runs at the widget it
// was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/widgets/peq_curve_widget.h"
#include "pages/agc_hook_support.h"

namespace {

using namespace agc_hooks;

// Before the side-chain equalizer's values: only their own changed flags
// decide whether the curve follows them, not those of earlier pages.
void agc_sidechain_begin(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    if (ctx.made.empty() || ctx.made.back().row->id != PARAM_Dualband_peq_on) {
        std::fprintf(stderr, "pages: hook agc_sidechain_begin does not follow the side-chain switch\n");
        std::abort();
    }
    ctx.taken_any = false;
}

// The curve is drawn by hand unless the parametric values are in use (the mode
// choice enabled and at 1).
void agc_sidechain_mode(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_PEQ_on}, "agc_sidechain_mode");
    const bool parametric = w->IsEffectivelyEnabled() && ctx.Value(PARAM_AGC2_PEQ_on) == 1.0;
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_Dualband_peq))) peq->SetEditable(!parametric);
}

// After the last shelf value: the curve follows the processing, forced when any
// of the equalizer's changed flags was set.
void agc_sidechain_refresh(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_PEQ_Q_LF_ZEDIZ}, "agc_sidechain_refresh");
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_Dualband_peq)))
        peq->UpdateFromProcessing(0, ctx.taken_any);
}

// The deprecated bass page carries the deprecated hide request with the
// override set.
void agc_bass_page_hide(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_SUBLEVEL_AGC_BASS}, "agc_bass_page_hide");
    w->SetHideFlags(!ctx.sources.show_deprecated, true);
}

constexpr PageHookEntry kAgcLinksHooks[] = {
    {"agc_sidechain_begin", agc_sidechain_begin},
    {"agc_sidechain_mode", agc_sidechain_mode},
    {"agc_sidechain_refresh", agc_sidechain_refresh},
    {"agc_bass_page_hide", agc_bass_page_hide},
};

}  // namespace

PageHook find_agc_links_hook(const char* name) {
    for (const PageHookEntry& e : kAgcLinksHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
