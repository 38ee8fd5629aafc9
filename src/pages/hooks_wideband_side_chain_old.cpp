// Hand-written steps of the wideband compressor's side-chain page and the old
// wideband compressor page (data/pages/wideband_side_chain_old.tsv). Each hook
// checks that it runs at the widget it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/peq_curve_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace {

using hook_support::expect_one_of;

// The side-chain curve editor follows the processing's curve at creation.
void wb_sidechain_peq_refresh(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband2_peq}, "wb_sidechain_peq_refresh");
    static_cast<PeqWidget*>(w)->UpdateFromProcessing(0, false);
}

// The old compressor's page, switch and meter are offered only while the new
// wideband compressor is off; its switch counts as off while it is not shown
// (and when its page does not exist).
void wb_old_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_SUBLEVEL_SINGLEBAND, PARAM_Singleband_on, ID_Singleband_OutBar2}, "wb_old_shown");
    Widget* wideband = ctx.model.GetWidget(PARAM_Singleband2_on);
    const bool new_on = wideband && wideband->visible && ctx.Value(PARAM_Singleband2_on) != 0.0;
    w->SetVisible(!new_on);
}

constexpr PageHookEntry kWidebandSideChainOldHooks[] = {
    {"wb_sidechain_peq_refresh", wb_sidechain_peq_refresh},
    {"wb_old_shown", wb_old_shown},
};

}  // namespace

PageHook find_wideband_side_chain_old_hook(const char* name) {
    for (const PageHookEntry& e : kWidebandSideChainOldHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
