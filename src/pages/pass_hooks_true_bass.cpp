// Hand-written pass steps of the True Bass page (data/pages/true_bass.tsv): the
// display factors of the band strengths and look-up ranges, and the checkboxes
// that stay out of settings files.
#include <cstring>

#include "pages/pass_support_true_bass.h"

namespace {

// Store, state and status passes: the Hear and Difference checkboxes hold
// their values only while the program runs (the load pass repeats it through
// the rows' nosave flag).
void bass_not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_biyf_hear, PARAM_biyf1_diff, PARAM_biyf2_diff}, "bass_not_saved");
    w->SetSaved(false);
}

// Every pass: a band strength shows its value times the True Bass
// quick-adjust value.
void true_bass_quick_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_biyf1_volume, PARAM_biyf2_volume}, "true_bass_quick_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(factor_or_one(ctx.val(PARAM_QUICK_BIYF)));
}

// Every pass: "Look at frequencies up to" shows its multiple of the band's
// peak frequency in Hz, following the peak frequency as it stands now.
void true_bass_peak_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_biyf1_lpf_pre_filter, PARAM_biyf2_lpf_pre_filter}, "true_bass_peak_factor");
    const int32_t peak = w->id == PARAM_biyf1_lpf_pre_filter ? PARAM_biyf1_lowpass_freq : PARAM_biyf2_lowpass_freq;
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(ctx.val(peak)));
}

constexpr PassHookEntry kTrueBassPassHooks[] = {
    {"bass_not_saved", bass_not_saved},
    {"true_bass_quick_factor", true_bass_quick_factor},
    {"true_bass_peak_factor", true_bass_peak_factor},
};

}  // namespace

PassHook find_true_bass_pass_hook(const char* name) {
    for (const PassHookEntry& e : kTrueBassPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
