// Hand-written pass step of the Advanced Clipper's pre-limiter page
// (data/pages/advanced_clipper_prelimiter.tsv).
#include <cstring>

#include "pages/pass_support_advanced_clipper_prelimiter.h"

namespace {

// Every pass: the Pre-limiter tab is a deprecated page that stays visible
// while the pre-limiter is on (its switch as the previous pass left it: the
// switch comes after the tab).
void prelimiter_tab(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_LOUDNESS_PRELIMITER}, "prelimiter_tab");
    w->SetHideFlags(!ctx.deprecated_shown(), ctx.on(PARAM_Loudness_PreLimiter_On));
}

constexpr PassHookEntry kAdvancedClipperPrelimiterPassHooks[] = {
    {"prelimiter_tab", prelimiter_tab},
};

}  // namespace

PassHook find_advanced_clipper_prelimiter_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAdvancedClipperPrelimiterPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
