// Pass steps of the Multiband Compressor 2 main page
// (data/pages/multiband5_main.tsv): the Hear rule of the parallel mode, the
// display factors of the master speeds, the gate floor and the band speed
// factors of the sub-pages. Each step checks that it runs at the row it was
// written for.
#include <cstring>

#include "pages/pass_support_multiband5_main.h"

namespace {

using mb5p::kMb2;

// While the compressor runs in parallel with Multiband Compressor 1 (that
// switch enabled and on), its Hear checkbox is hidden and kept off; with the
// switch disabled the checkbox shows.
void mb5_hear_rule(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_multiband5_Hear}, "mb5_hear_rule");
    const Widget* parallel = ctx.model.GetWidget(PARAM_Multiband5A_parallel_with_mb1);
    if (parallel && parallel->enabled) {
        const bool p = pass_fields::widget_number(parallel) != 0.0;
        w->SetVisible(!p);
        if (p) pass_fields::load_number(w, 0.0);
    } else {
        w->SetVisible(true);
    }
}

// Density: value x the quick density (1 without that widget).
void mb5_density_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband5_DensityDrive}, "mb5_density_factor");
    mb_pass::set_factor(w, mb_pass::density_factor(ctx));
}

// Master attack time: value x G; master release time: value x G x T2.
void mb5_attack_master_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband5_AttackMultiplier}, "mb5_attack_master_factor");
    mb_pass::set_factor(w, mb_pass::aggressiveness_factor(ctx));
}
void mb5_release_master_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband5_ReleaseMultiplier}, "mb5_release_master_factor");
    mb_pass::set_factor(w, mb_pass::aggressiveness_factor(ctx) *
                               mb_pass::total_factor(ctx, PARAM_Multiband5_TotalMultiplier));
}

// The gate slowdown never stands below the gate freeze.
void mb5_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband5_gate}, "mb5_gate_floor");
    mb_pass::raise_to(dynamic_cast<FloatWidget*>(w),
                      static_cast<float>(ctx.val(PARAM_Multiband5_gate_threshold_hard)));
}

// After the band meters: the attack and release factors A2 and R2 the
// sub-pages show their band times with.
void mb5_speed_factors(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) expect_pass_step_at(w, {0}, "mb5_speed_factors");
    const mb_pass::SpeedFactors f = mb_pass::speed_factors(ctx, kMb2.master);
    pass_fields::write(ctx.P.mb5.attack_factor, static_cast<float>(f.A));
    pass_fields::write(ctx.P.mb5.release_factor, static_cast<float>(f.R));
}

// A user's change of the band count asks whether to load default crossover
// frequencies: the choice carries that warning after every run.
void mb5_bands_warning(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband5_Bands}, "mb5_bands_warning");
    static_cast<EnumWidget*>(w)->linked_warning = PARAM_WARNING_MB5BANDS;
}

constexpr PassHookEntry kMultiband5MainPassHooks[] = {
    {"mb5_bands_warning", mb5_bands_warning},
    {"mb5_hear_rule", mb5_hear_rule},
    {"mb5_density_factor", mb5_density_factor},
    {"mb5_attack_master_factor", mb5_attack_master_factor},
    {"mb5_release_master_factor", mb5_release_master_factor},
    {"mb5_gate_floor", mb5_gate_floor},
    {"mb5_speed_factors", mb5_speed_factors},
};

}  // namespace

PassHook find_multiband5_main_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband5MainPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
