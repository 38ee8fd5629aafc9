// Hand-written pass steps of the Limiting & Clipping page
// (data/pages/limiting_clipping.tsv).
#include <cstring>

#include "pages/pass_support_limiting_clipping.h"

namespace {

// Store, state and status passes: the unused headroom slider is never written
// to settings files (the load pass repeats it through the row's nosave flag).
void not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_HardLimit_Headroom_UNUSED}, "not_saved");
    w->SetSaved(false);
}

constexpr PassHookEntry kLimitingClippingPassHooks[] = {
    {"not_saved", not_saved},
};

}  // namespace

PassHook find_limiting_clipping_pass_hook(const char* name) {
    for (const PassHookEntry& e : kLimitingClippingPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
