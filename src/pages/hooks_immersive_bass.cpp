// Hand-written creation steps of the Immersive Bass page
// (data/pages/immersive_bass.tsv).
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The bypass of the artifact clean-up filter is for testing only: never taken
// from a settings file (its nosave flag keeps it out of the files).
void immersive_not_loaded(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_BASSBRASKO_bypass_artifact_cleanup_filter}, "immersive_not_loaded");
    w->SetLoadedFromSettings(false);
}

constexpr PageHookEntry kImmersiveBassHooks[] = {
    {"immersive_not_loaded", immersive_not_loaded},
};

}  // namespace

PageHook find_immersive_bass_hook(const char* name) {
    for (const PageHookEntry& e : kImmersiveBassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
