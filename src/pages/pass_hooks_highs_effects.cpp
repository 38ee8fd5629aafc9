// Hand-written pass steps of the highs effects pages (data/pages/highs_effects.tsv).
#include <cstring>

#include "pages/pass_support_highs_effects.h"

namespace {

// Every pass, right after the gate threshold: the seven gate levels of the
// highs noise gate follow it.
void highs_gate_levels(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_hiyf_NoiseLevel}, "highs_gate_levels");
    write_highs_gate_levels(ctx.S, ctx.P.bass_highs.hiyf_gate_factors, static_cast<FloatWidget*>(w)->value);
}

// Store: the Highs exciter's place is also kept as the stored place that
// picks the monitored-stage threshold of its switch.
void highs_exciter_place_copy(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_HE_place}, "highs_exciter_place_copy");
    pass_fields::write(ctx.P.bass_highs.highs_exciter_place_copy,
                       pass_fields::convert<int32_t>(pass_fields::widget_number(w)));
}

constexpr PassHookEntry kHighsEffectsPassHooks[] = {
    {"highs_gate_levels", highs_gate_levels},
    {"highs_exciter_place_copy", highs_exciter_place_copy},
};

}  // namespace

PassHook find_highs_effects_pass_hook(const char* name) {
    for (const PassHookEntry& e : kHighsEffectsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
