// Hand-written steps of the wideband compressor's first page half
// (data/pages/wideband_main.tsv). Each hook checks that it runs at the widget
// it was written for.
#include <cstring>

#include "pages/wideband_page_support.h"

namespace {

using namespace wideband_pages;

// The limiter's follow-ups are offered while the limit level is not "off";
// "Limit before compress" also needs a non-adaptive type and a limit type
// other than the traditional limiter.
void wb_limiter_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband3_limit_before_compress, ID_OPEN_SINGLEBAND3_MORE_LIMITER}, "wb_limiter_shown");
    bool shown = within_limits(ctx, PARAM_Singleband2_clip);
    if (w->id == PARAM_Singleband3_limit_before_compress)
        shown = shown && compressor_type(ctx) != 3 &&
                static_cast<int32_t>(ctx.Value(PARAM_Singleband3_legacy_limiter)) != 3;
    w->SetVisible(shown);
}

// The dynamic gate's slowdown never lies below its freeze level.
void wb_soft_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband3A_ADAPTIVE_green_line_soft_gate}, "wb_soft_gate_raise");
    raise_to(ctx, w, PARAM_Singleband3A_ADAPTIVE_green_line_hard_gate);
}

constexpr PageHookEntry kWidebandMainHooks[] = {
    {"wb_limiter_shown", wb_limiter_shown},
    {"wb_soft_gate_raise", wb_soft_gate_raise},
};

}  // namespace

PageHook find_wideband_main_hook(const char* name) {
    for (const PageHookEntry& e : kWidebandMainHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
