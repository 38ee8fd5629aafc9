// Hand-written pass steps of the wideband compressor's first page half
// (data/pages/wideband_main.tsv). Each step checks that it runs at the widget
// it was written for.
#include <cstring>

#include "pages/pass_support_wideband_main.h"

namespace {

using namespace wbst_pass;

// Every pass: the dynamic gate's slowdown never lies below its freeze level;
// a raised value reaches its field on the next store.
void wb_soft_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband3A_ADAPTIVE_green_line_soft_gate}, "wb_soft_gate_floor");
    raise_gate(ctx, w, PARAM_Singleband3A_ADAPTIVE_green_line_hard_gate);
}

constexpr PassHookEntry kWidebandMainPassHooks[] = {
    {"wb_soft_gate_floor", wb_soft_gate_floor},
};

}  // namespace

PassHook find_wideband_main_pass_hook(const char* name) {
    for (const PassHookEntry& e : kWidebandMainPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
