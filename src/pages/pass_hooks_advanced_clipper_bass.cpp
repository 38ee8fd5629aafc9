// Hand-written pass step of the Advanced Clipper's Bass page
// (data/pages/advanced_clipper_bass.tsv).
#include <cstring>

#include "pages/pass_support_advanced_clipper_bass.h"

namespace {

// Every pass: the deprecated bass protection heading stays visible while the
// bass protection is on (its switch as the previous pass left it: the switch
// comes after the heading).
void bass_protection_heading(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_OPEN_CLIPBASSBOOST}, "bass_protection_heading");
    w->SetHideFlags(!ctx.deprecated_shown(), ctx.on(PARAM_BassProtection_Enabled));
}

constexpr PassHookEntry kAdvancedClipperBassPassHooks[] = {
    {"bass_protection_heading", bass_protection_heading},
};

}  // namespace

PassHook find_advanced_clipper_bass_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAdvancedClipperBassPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
