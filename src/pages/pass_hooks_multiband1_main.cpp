// Pass steps of the Multiband Compressor 1 main page (data/pages/multiband1_main.tsv):
// the display factors of the master density and speeds, the band count's
// warning, the not-saved flat response slider and the gate floor.
#include <cstring>

#include "pages/pass_support_multiband1_main.h"

namespace {

using namespace mb_pass;

void mb1p_density_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband3_DensityDrive}, "mb1p_density_factor");
    set_factor(w, density_factor(ctx));
}

// Master attack time G, master release time and release hold T x G.
void mb1p_master_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_Multiband3_AttackMultiplier, PARAM_Multiband3_ReleaseMultiplier,
                         PARAM_Multiband3_ReleaseHoldMultiplier},
                        "mb1p_master_factor");
    const double G = aggressiveness_factor(ctx);
    set_factor(w, w->id == PARAM_Multiband3_AttackMultiplier ? G : total_factor(ctx, kMb1.master.total) * G);
}

// A user's change of the band count asks whether to load default crossover
// frequencies: the choice carries that warning after every run.
void mb1p_bands_warning(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband3_Bands}, "mb1p_bands_warning");
    static_cast<EnumWidget*>(w)->linked_warning = PARAM_WARNING_MBBANDS;
}

// The old flat response slider is never written to settings files.
void mb1p_unsaved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband3_flat_frequency_response}, "mb1p_unsaved");
    w->SetSaved(false);
}

// The gate slowdown shown never lies below the gate freeze.
void mb1p_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Multiband4_gate}, "mb1p_gate_floor");
    raise_to(static_cast<FloatWidget*>(w), static_cast<float>(ctx.val(PARAM_Multiband4_gate_threshold_hard)));
}

constexpr PassHookEntry kMultiband1MainPassHooks[] = {
    {"mb1p_density_factor", mb1p_density_factor},
    {"mb1p_master_factor", mb1p_master_factor},
    {"mb1p_bands_warning", mb1p_bands_warning},
    {"mb1p_unsaved", mb1p_unsaved},
    {"mb1p_gate_floor", mb1p_gate_floor},
};

}  // namespace

PassHook find_multiband1_main_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1MainPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
