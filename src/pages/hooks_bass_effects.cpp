// Hand-written creation steps of the Bass effects and Bass EQ pages
// (data/pages/bass_effects.tsv).
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// Widgets that hold a value only while the program runs ("Flat frequency
// response", "Protect", "Show median display") are never taken from a
// settings file; their nosave flag keeps them out of the files.
void bass_not_loaded(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_NCME_BASS_flat_frequency_response, PARAM_NCME_BASS_protect_weird_shapes,
                   PARAM_NCME_BASS_HIDEMEDIAN},
                  "bass_not_loaded");
    w->SetLoadedFromSettings(false);
}

constexpr PageHookEntry kBassEffectsHooks[] = {
    {"bass_not_loaded", bass_not_loaded},
};

}  // namespace

PageHook find_bass_effects_hook(const char* name) {
    for (const PageHookEntry& e : kBassEffectsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
