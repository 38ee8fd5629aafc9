// Hand-written pass steps of the Advanced Clipper's Vardekmask tab
// (data/pages/vardekmask_fm.tsv): the "Legacy clipper mode" question of the
// buttons page and the settings that are never saved.
#include <cstring>

#include "pages/pass_support_vardekmask_fm.h"

namespace {

// Every pass, before the tab: the question offers to switch the clipper's two
// legacy behaviours off. It is shown only by the first pass after settings
// were applied that named neither of them (the request) while both are on,
// and hidden by the first pass after either one is switched off; switching
// both on by hand does not show it.
void legacy_clipper_question(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    // A step between two widgets: it never runs at one.
    if (w) expect_pass_step_at(nullptr, {PARAM_WARNING_LEGACYCLIPPER}, "legacy_clipper_question");
    Model& model = ctx.model;
    const bool legacy = ctx.on(PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on) &&
                        ctx.on(PARAM_clipper_bass_high_imd_reduction_legacy);
    Widget* question = model.GetWidget(PARAM_WARNING_LEGACYCLIPPER);
    if (model.legacy_clipper_check) {
        if (question) question->SetShownInViews(-1, legacy);
        model.legacy_clipper_check = 0;
    } else if (model.legacy_clipper_shown && !legacy) {
        if (question) question->SetShownInViews(-1, false);
    }
    model.legacy_clipper_shown = legacy ? 1 : 0;
}

// Store, state and status passes: these rows are never written to settings
// files (the load pass repeats it through the rows' nosave flag).
void vardek_not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_clipper_vardekmask_amplification, PARAM_vardek_skip_smoothing,
                         PARAM_vardek_faster_smoothing},
                        "vardek_not_saved");
    w->SetSaved(false);
}

constexpr PassHookEntry kVardekmaskFmPassHooks[] = {
    {"legacy_clipper_question", legacy_clipper_question},
    {"vardek_not_saved", vardek_not_saved},
};

}  // namespace

PassHook find_vardekmask_fm_pass_hook(const char* name) {
    for (const PassHookEntry& e : kVardekmaskFmPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
