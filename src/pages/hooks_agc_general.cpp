// Hand-written steps of the legacy AGC pages and the pre-AGC
// (data/pages/agc_general.tsv). Each hook checks that it runs at the widget it
// was written for.
#include <cstring>

#include "model/widgets/text_widget.h"
#include "pages/agc_hook_support.h"

namespace {

using namespace agc_hooks;

// The first pass serves bands 1 and 2 together ("Band 1" while there is only
// one band), the second band 3.
void agc1_band_label(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_DUALBAND_BANDLABEL12, PARAM_DUALBAND_BANDLABEL3}, "agc1_band_label");
    const char* text = "Band 3";
    if (w->id == PARAM_DUALBAND_BANDLABEL12) text = ctx.Value(PARAM_Dualband_UseTwoBands) < 2 ? "Band 1" : "Band 1 + 2";
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

// The compatibility heading carries the deprecated hide request with the
// override set, so the request never hides it.
void agc1_compat_heading(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_OPEN_AGC_NEWSTYLE}, "agc1_compat_heading");
    w->SetHideFlags(!ctx.sources.show_deprecated, true);
}

constexpr PageHookEntry kAgcGeneralHooks[] = {
    {"agc1_band_label", agc1_band_label},
    {"agc1_compat_heading", agc1_compat_heading},
};

}  // namespace

PageHook find_agc_general_hook(const char* name) {
    for (const PageHookEntry& e : kAgcGeneralHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
