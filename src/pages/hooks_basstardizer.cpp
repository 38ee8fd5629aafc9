// Hand-written creation steps of the Basstardizer page (data/pages/basstardizer.tsv).
#include <cstring>

#include "pages/hook_support.h"
#include "pages/pass_support_basstardizer.h"

namespace {

using namespace hook_support;

// The page is a deprecated setting: hidden unless deprecated settings are
// shown (the passes keep it visible while the effect is on).
void deprecated_page(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_SUBLEVEL_BASSBOOST}, "deprecated_page");
    w->SetHideFlags(!ctx.sources.show_deprecated, false);
}

// The legacy strength is shown times the quick-adjust slider.
void quick_bb_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_BassBoost_Strength2}, "quick_bb_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(quick_bass_boost(ctx.model));
}

constexpr PageHookEntry kBasstardizerHooks[] = {
    {"deprecated_page", deprecated_page},
    {"quick_bb_factor", quick_bb_factor},
};

}  // namespace

PageHook find_basstardizer_hook(const char* name) {
    for (const PageHookEntry& e : kBasstardizerHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
