// Hand-written creation steps of the overview group (data/pages/overview.tsv).
#include <cstring>

#include "model/widgets/text_widget.h"
#include "pages/hook_support.h"
#include "pages/overview_support.h"

namespace {

using namespace hook_support;

// An active-preset name starts with the name its category holds.
void overview_preset_name(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t category = w ? overview_support::preset_category_of(w->id) : -1;
    // A null widget also arrives here as -1; category indexes the name array below, so it must not
    // be negative there.
    if (category < 0) expect_one_of(w, {ID_PRESETBREVAN_ACTIVE_CONFIG}, "overview_preset_name");
    auto& names = ctx.C().sys_overview.active_preset;
    char text[sizeof names[0]];
    std::memcpy(text, names[category], sizeof text);
    // The copy takes the whole entry wherever its text ends, so the last byte is forced to zero; a
    // name filling the entry loses its final character.
    text[sizeof text - 1] = 0;
    static_cast<StringWidget*>(w)->SetTextResetChildren(text);
}

// A step can be found only through its entry here, by exact, case-sensitive name.
constexpr PageHookEntry kOverviewHooks[] = {
    {"overview_preset_name", overview_preset_name},
};

}  // namespace

PageHook find_overview_hook(const char* name) {
    for (const PageHookEntry& e : kOverviewHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
