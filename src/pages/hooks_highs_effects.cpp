// Hand-written creation steps of the highs effects pages (data/pages/highs_effects.tsv).
#include <cstring>

#include "pages/hook_support.h"
#include "pages/pass_support_highs_effects.h"

namespace {

using namespace hook_support;

// These switches take no part in settings files or presets (their nosave flag
// keeps them out of the files).
void not_loaded_from_settings(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_hiyf_shape_collect_immediately, PARAM_HE_use_climbing_offset}, "not_loaded_from_settings");
    w->SetLoadedFromSettings(false);
    w->SetLoadedFromPresets(false);
}

// The gate levels of the highs noise gate follow the gate threshold.
void highs_gate_levels(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_hiyf_NoiseLevel}, "highs_gate_levels");
    write_highs_gate_levels(ctx.S(), ctx.P().bass_highs.hiyf_gate_factors, static_cast<FloatWidget*>(w)->value);
}

constexpr PageHookEntry kHighsEffectsHooks[] = {
    {"not_loaded_from_settings", not_loaded_from_settings},
    {"highs_gate_levels", highs_gate_levels},
};

}  // namespace

PageHook find_highs_effects_hook(const char* name) {
    for (const PageHookEntry& e : kHighsEffectsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
