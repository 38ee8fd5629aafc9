// Hand-written pass steps of the wideband compressor's side-chain page and the
// old wideband compressor page (data/pages/wideband_side_chain_old.tsv). Each
// step checks that it runs at the widget it was written for. The old page's
// deprecated hide with its override (kept shown while the old compressor is
// on) is data: hideoverride= and the let= local old_on.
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

constexpr PassHookEntry kWidebandSideChainOldPassHooks[] = {
    {"wb_sidechain_peq_refresh", wb_sidechain_peq_refresh},
};

}  // namespace

PassHook find_wideband_side_chain_old_pass_hook(const char* name) {
    for (const PassHookEntry& e : kWidebandSideChainOldPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
