// Hand-written steps of the Multiband Compressor 1 main page
// (data/pages/multiband1_main.tsv): the display factors of the master levels
// and speeds, the gate pair and the rows shown while a linked slider is in use.
#include <cstring>

#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

void mb1_density_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband3_DensityDrive}, "mb1_density_factor");
    set_factor(w, ctx.model.GetWidget(PARAM_QUICK_Density) ? ctx.Value(PARAM_QUICK_Density) : 1.0);
}

void mb1_attack_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband3_AttackMultiplier}, "mb1_attack_factor");
    set_factor(w, 1.0 / quick_aggressiveness(ctx));
}

// Master release time and master release hold: k / q.
void mb1_release_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband3_ReleaseMultiplier, PARAM_Multiband3_ReleaseHoldMultiplier},
                  "mb1_release_factor");
    set_factor(w, hotter_release_factor(ctx) / quick_aggressiveness(ctx));
}

void mb1_preemphasis_upto_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband3_Preemphasis_upto}, "mb1_preemphasis_upto_shown");
    w->SetVisible(within_limits(ctx, PARAM_Multiband3_Preemphasis));
}

// The gate slowdown never starts below the gate freeze: it takes the larger of
// the two (the freeze value when they are equal).
void mb1_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband4_gate}, "mb1_gate_raise");
    auto* slowdown = static_cast<FloatWidget*>(w);
    const float freeze = static_cast<float>(ctx.Value(PARAM_Multiband4_gate_threshold_hard));
    const float own = slowdown->value;
    slowdown->SetValue(own > freeze ? own : freeze);
}

void mb1_gate_speed_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband4_gate_speed}, "mb1_gate_speed_shown");
    w->SetVisible(type_of(ctx) != 1 && (within_limits(ctx, PARAM_Multiband4_gate_threshold_hard) ||
                                        within_limits(ctx, PARAM_Multiband4_gate)));
}

void mb1_coupling_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_Multiband3_band_coupling_only_pull_down, PARAM_Multiband3_loosen_lowest,
                   PARAM_Multiband3_loosen_highest},
                  "mb1_coupling_shown");
    w->SetVisible(within_limits(ctx, PARAM_Multiband3_band_coupling));
}

constexpr PageHookEntry kMultiband1MainHooks[] = {
    {"mb1_density_factor", mb1_density_factor},
    {"mb1_attack_factor", mb1_attack_factor},
    {"mb1_release_factor", mb1_release_factor},
    {"mb1_preemphasis_upto_shown", mb1_preemphasis_upto_shown},
    {"mb1_gate_raise", mb1_gate_raise},
    {"mb1_gate_speed_shown", mb1_gate_speed_shown},
    {"mb1_coupling_shown", mb1_coupling_shown},
};

}  // namespace

PageHook find_multiband1_main_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1MainHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
