// Hand-written step of the stereo delay page (data/pages/stereo_delay.tsv).
#include <cstring>

#include "pages/wideband_page_support.h"

namespace {

using namespace wideband_pages;

// "Flip phase" is offered while the delay is not at "off".
void sd_flip_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_StereoDelay_flip_phase}, "sd_flip_shown");
    w->SetVisible(within_limits(ctx, PARAM_StereoDelay_Delay));
}

constexpr PageHookEntry kStereoDelayHooks[] = {
    {"sd_flip_shown", sd_flip_shown},
};

}  // namespace

PageHook find_stereo_delay_hook(const char* name) {
    for (const PageHookEntry& e : kStereoDelayHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
