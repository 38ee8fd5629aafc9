// Hand-written pass steps of the Bass effects and Bass EQ pages
// (data/pages/bass_effects.tsv).
#include <cstring>

#include "pages/pass_support_bass_effects.h"

namespace {

// Every pass: the band-count choice raises its warning when a user changes it.
void bass_eq_bands_warning(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_NCME_BASS_Bands}, "bass_eq_bands_warning");
    static_cast<EnumWidget*>(w)->linked_warning = PARAM_WARNING_NCMEBASSBANDS;
}

constexpr PassHookEntry kBassEffectsPassHooks[] = {
    {"bass_eq_bands_warning", bass_eq_bands_warning},
};

}  // namespace

PassHook find_bass_effects_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBassEffectsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
