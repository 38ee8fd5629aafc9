// Hand-written pass steps of the wideband compressor's side-chain page and the
// old wideband compressor page (data/pages/wideband_side_chain_old.tsv). Each
// step checks that it runs at the widget it was written for.
//
// Generator need: a hide rule with an override (hide request while A, kept
// shown while B) has no flag; the old page's two rows carry `deprecated`
// (request, no override) and these steps call SetHideFlags again with the
// override right after. The override only matters while the old switch is
// on, and then both widgets are shown anyway (enabled and not at their
// defaults), so the second call moves nothing.
#include <cstring>

#include "pages/pass_support_wideband_side_chain_old.h"

namespace {

using namespace wbst_pass;

// Every pass: the side-chain curve follows the processing's curve, with no
// pending change of its own (this page takes no changed flags).
void wb_sidechain_peq_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband2_peq}, "wb_sidechain_peq_refresh");
    static_cast<PeqWidget*>(w)->UpdateFromProcessing(ctx.code(), false);
}

// Every pass, at the old page: SO (the old switch before its own row of this
// run), then the deprecated hide kept off while the old compressor is on.
void wb_old_page(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_SINGLEBAND}, "wb_old_page");
    auto& L = ctx.Locals<wideband_side_chain_old_pass_locals>();
    L.old_on = ctx.on(PARAM_Singleband_on);
    w->SetHideFlags(!ctx.deprecated_shown(), L.old_on);
}

// Every pass: the old switch's deprecated hide with the same override.
void wb_old_switch(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband_on}, "wb_old_switch");
    w->SetHideFlags(!ctx.deprecated_shown(), ctx.Locals<wideband_side_chain_old_pass_locals>().old_on);
}

struct Entry {
    const char* name;
    PassHook hook;
};
constexpr Entry kPassHooks[] = {
    {"wb_sidechain_peq_refresh", wb_sidechain_peq_refresh},
    {"wb_old_page", wb_old_page},
    {"wb_old_switch", wb_old_switch},
};

}  // namespace

PassHook find_wideband_side_chain_old_pass_hook(const char* name) {
    for (const Entry& e : kPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
