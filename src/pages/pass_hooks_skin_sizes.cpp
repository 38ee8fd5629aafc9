// Hand-written pass steps of the skin page (data/pages/skin_sizes.tsv).
#include <cstring>

#include "pages/pass_api.h"

namespace {

// After the colours and the block weight are stored, their user marks are
// taken: the interface repaints from the stored values, not from the marks.
void skin_take_changed(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_SKIN_MAIN_DARK, PARAM_SKIN_MAIN_LIGHT, PARAM_SKIN_MAIN_ACCENT, PARAM_SKIN_BACKGROUND,
                         PARAM_SKIN_BLOCK, PARAM_SKIN_BLOCKFADE},
                        "skin_take_changed");
    if (w->TakeChanged(kPassView)) ctx.taken_any = true;
}

constexpr PassHookEntry kSkinSizesPassHooks[] = {
    {"skin_take_changed", skin_take_changed},
};

}  // namespace

PassHook find_skin_sizes_pass_hook(const char* name) {
    for (const PassHookEntry& e : kSkinSizesPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
