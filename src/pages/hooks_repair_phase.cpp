// Hand-written creation steps of the phase issues pages (data/pages/repair_phase.tsv).
#include <cstring>

#include "pages/hook_support.h"
#include "pages/repair_pass_support.h"

namespace {

using namespace hook_support;

// A changed azimuth limit redraws the azimuth display (a new limit slider
// carries its change mark, so this always happens at creation).
void azimuth_limit_redraw_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {OUTPUT_AZIMUTH}, "azimuth_limit_redraw_create");
    Widget* limit = ctx.model.GetWidget(PARAM_StereoLimitAzimuth);
    if (limit && limit->TakeChanged(kPassView)) w->MarkChangedAll(true);
}

// The phase inversion status line from the switch as made and the fix's
// current shift.
void phase_status_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {NOSAVEPARAM_stereo_phase_inversion}, "phase_status_create");
    RepairPageFields& r = ctx.P().repair;
    phase_inversion_text(ctx.On(PARAM_StereoImage_PhaseFix_Enabled), r.phase_shift_fraction, r.phase_inversion_status,
                         sizeof r.phase_inversion_status);
    static_cast<StringWidget*>(w)->SetValue(r.phase_inversion_status);
}

constexpr PageHookEntry kRepairPhaseHooks[] = {
    {"azimuth_limit_redraw_create", azimuth_limit_redraw_create},
    {"phase_status_create", phase_status_create},
};

}  // namespace

PageHook find_repair_phase_hook(const char* name) {
    for (const PageHookEntry& e : kRepairPhaseHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
