// Hand-written pass steps of the phase effects pages (data/pages/
// phase_effects.tsv). Each step checks that it runs at the widget it was
// written for.
#include <cstring>

#include "pages/pass_support_phase_effects.h"

namespace {

// Every pass: the phase-delay curve follows the processing (nothing pending:
// the curve has no parametric section).
void phase_peq_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_phaseequalizer_peq}, "phase_peq_refresh");
    static_cast<PeqWidget*>(w)->UpdateFromProcessing(ctx.code(), false);
}

constexpr PassHookEntry kPhaseEffectsPassHooks[] = {
    {"phase_peq_refresh", phase_peq_refresh},
};

}  // namespace

PassHook find_phase_effects_pass_hook(const char* name) {
    for (const PassHookEntry& e : kPhaseEffectsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
