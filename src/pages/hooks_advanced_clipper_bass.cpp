// Hand-written creation step of the Advanced Clipper's Bass page
// (data/pages/advanced_clipper_bass.tsv).
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The deprecated bass protection heading starts with its override on (the
// passes then keep it visible while the bass protection is on).
void bass_protection_heading(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_OPEN_CLIPBASSBOOST}, "bass_protection_heading");
    w->SetHideFlags(!ctx.sources.show_deprecated, true);
}

constexpr PageHookEntry kAdvancedClipperBassHooks[] = {
    {"bass_protection_heading", bass_protection_heading},
};

}  // namespace

PageHook find_advanced_clipper_bass_hook(const char* name) {
    for (const PageHookEntry& e : kAdvancedClipperBassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
