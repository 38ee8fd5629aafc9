// Hand-written creation step of the Advanced Clipper's pre-limiter page
// (data/pages/advanced_clipper_prelimiter.tsv).
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The Pre-limiter tab is a deprecated page; it starts with its override on
// (the passes then keep it visible while the pre-limiter is on).
void prelimiter_tab(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_SUBLEVEL_LOUDNESS_PRELIMITER}, "prelimiter_tab");
    w->SetHideFlags(!ctx.sources.show_deprecated, true);
}

constexpr PageHookEntry kAdvancedClipperPrelimiterHooks[] = {
    {"prelimiter_tab", prelimiter_tab},
};

}  // namespace

PageHook find_advanced_clipper_prelimiter_hook(const char* name) {
    for (const PageHookEntry& e : kAdvancedClipperPrelimiterHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
