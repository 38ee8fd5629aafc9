// Hand-written creation steps of the skin page (data/pages/skin_sizes.tsv).
#include <cstring>

#include "model/widgets/int_widget.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The five skin colours carry their place in the interface's palette, which
// the browser uses to recolour the page while the user edits them.
void skin_colour(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_SKIN_MAIN_DARK, PARAM_SKIN_MAIN_LIGHT, PARAM_SKIN_MAIN_ACCENT, PARAM_SKIN_BACKGROUND,
                   PARAM_SKIN_BLOCK},
                  "skin_colour");
    static_cast<HexWidget*>(w)->colour_index = static_cast<int16_t>(w->id - PARAM_SKIN_MAIN_DARK);
}

// At least one block per line; 6 means no limit (higher digits fold onto it).
void skin_blocks_per_line(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_BlocksPerLine_WEB}, "skin_blocks_per_line");
    static_cast<IntWidget*>(w)->SetMinimum(1)->SetSpecialValueText(6, "Unlimited");
}

constexpr PageHookEntry kSkinHooks[] = {
    {"skin_colour", skin_colour},
    {"skin_blocks_per_line", skin_blocks_per_line},
};

}  // namespace

PageHook find_skin_sizes_hook(const char* name) {
    for (const PageHookEntry& e : kSkinHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
