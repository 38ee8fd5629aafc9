// Hand-written pass steps of the phase issues pages (data/pages/repair_phase.tsv):
// the azimuth display's redraw on a new limit and the phase inversion status.
#include <cstring>

#include "pages/pass_support_repair_phase.h"

namespace {

// Every pass: a user change of the azimuth limit redraws the display; taking
// the mark clears it, so only the first pass after the change redraws.
void azimuth_limit_redraw(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {OUTPUT_AZIMUTH}, "azimuth_limit_redraw");
    Widget* limit = ctx.model.GetWidget(PARAM_StereoLimitAzimuth);
    if (limit && limit->TakeChanged(kPassView)) w->MarkChangedAll(true);
}

// Every pass: the status line from the switch as this pass left it and the
// shift the running fix applies. Load first shows the previous text; store
// first keeps the widget's text.
void phase_status(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {NOSAVEPARAM_stereo_phase_inversion}, "phase_status");
    auto* text = static_cast<StringWidget*>(w);
    RepairPageFields& r = ctx.P.repair;
    if (ctx.kind == PassKind::Load) text->SetValue(r.phase_inversion_status);
    if (ctx.kind == PassKind::Store) text->CopyTextTo(r.phase_inversion_status);
    phase_inversion_text(ctx.on(PARAM_StereoImage_PhaseFix_Enabled), pass_fields::read(r.phase_shift_fraction),
                         r.phase_inversion_status, sizeof r.phase_inversion_status);
    text->SetValue(r.phase_inversion_status);
}

constexpr PassHookEntry kRepairPhasePassHooks[] = {
    {"azimuth_limit_redraw", azimuth_limit_redraw},
    {"phase_status", phase_status},
};

}  // namespace

PassHook find_repair_phase_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRepairPhasePassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
