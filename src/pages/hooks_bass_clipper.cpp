// Hand-written creation steps of the Bass Clipper page (data/pages/bass_clipper.tsv).
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The debugging bypass of the artifact clean-up filter is never taken from a
// settings file (its nosave flag keeps it out of the files).
void not_loaded_from_settings(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_BASSCLIPPER_bypass_artifact_cleanup_filter}, "not_loaded_from_settings");
    w->SetLoadedFromSettings(false);
}

// A harmonic level is shown with the global offset added.
void harmonic_offset(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const bool level = w && w->id >= PARAM_BASSCLIPPER_remove_specific_harmonic_x3 &&
                       w->id <= PARAM_BASSCLIPPER_remove_specific_harmonic_x19;
    if (!level) expect_one_of(w, {PARAM_BASSCLIPPER_remove_specific_harmonic_x3}, "harmonic_offset");
    static_cast<FloatWidget*>(w)->SetDisplayOffset(
        static_cast<float>(ctx.Value(PARAM_BASSCLIPPER_remove_all_harmonics_offset)));
}

constexpr PageHookEntry kBassClipperHooks[] = {
    {"not_loaded_from_settings", not_loaded_from_settings},
    {"harmonic_offset", harmonic_offset},
};

}  // namespace

PageHook find_bass_clipper_hook(const char* name) {
    for (const PageHookEntry& e : kBassClipperHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
