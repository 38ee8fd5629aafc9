// Hand-written steps of the Multiband Compressor 2 main page
// (data/pages/multiband5_main.tsv). Each hook checks that it runs at the
// widget it was written for.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace {

using hook_support::expect_one_of;

using hook_support::float_at;

// A slider that exists and stands between its end texts ("off" ... ).
bool within_limits(PageContext& ctx, int32_t id) {
    FloatWidget* f = float_at(ctx, id);
    return f && f->IsWithinLinkedLimits();
}

// q: the quick aggressiveness, at least 0.01; 1 when that widget does not exist.
double quick_aggressiveness(PageContext& ctx) {
    return ctx.model.GetWidget(PARAM_QUICK_Aggressiveness) ? std::max(ctx.Value(PARAM_QUICK_Aggressiveness), 0.01)
                                                            : 1.0;
}

// k: the release factor of the "Hotter" value a, 1 / a; 100 below 0.01.
double hotter_release_factor(PageContext& ctx) {
    const double a = ctx.Value(PARAM_Multiband5_TotalMultiplier);
    return a < 0.01 ? 100.0 : 1.0 / a;
}

void set_factor(Widget* w, double factor) { static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(factor)); }

void mb5_density_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_DensityDrive}, "mb5_density_factor");
    set_factor(w, ctx.model.GetWidget(PARAM_QUICK_Density) ? ctx.Value(PARAM_QUICK_Density) : 1.0);
}

void mb5_attack_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_AttackMultiplier}, "mb5_attack_factor");
    set_factor(w, 1.0 / quick_aggressiveness(ctx));
}

void mb5_release_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_ReleaseMultiplier}, "mb5_release_factor");
    set_factor(w, hotter_release_factor(ctx) / quick_aggressiveness(ctx));
}

void mb5_preemphasis_upto_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_Preemphasis_upto}, "mb5_preemphasis_upto_shown");
    w->SetVisible(within_limits(ctx, PARAM_Multiband5_Preemphasis));
}

// The gate slowdown never starts below the gate freeze: it takes the larger of
// the two (the freeze value when they are equal).
void mb5_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_gate}, "mb5_gate_raise");
    auto* slowdown = static_cast<FloatWidget*>(w);
    const float freeze = static_cast<float>(ctx.Value(PARAM_Multiband5_gate_threshold_hard));
    const float own = slowdown->value;
    slowdown->SetValue(own > freeze ? own : freeze);
}

void mb5_gate_speed_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_gate_speed}, "mb5_gate_speed_shown");
    w->SetVisible(within_limits(ctx, PARAM_Multiband5_gate_threshold_hard) ||
                  within_limits(ctx, PARAM_Multiband5_gate));
}

void mb5_coupling_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Multiband5_loosen_lowest, PARAM_Multiband5_loosen_highest}, "mb5_coupling_shown");
    w->SetVisible(within_limits(ctx, PARAM_Multiband5_band_coupling));
}

// After the band meters: the attack and release factors the sub-pages show
// their band times with, A = attack x 0.25 / q and R = k x release x 0.4 / q,
// each at least 0.001.
void mb5_speed_factors(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    const bool after_last_monitor = !ctx.made.empty() &&
                                    std::strcmp(ctx.made.back().row->id_name, "PARAM_Multiband5_monitor_band0") == 0 &&
                                    ctx.made.back().band == 8;
    if (!after_last_monitor) {
        std::fprintf(stderr, "pages: hook mb5_speed_factors does not follow the last band monitor switch\n");
        std::abort();
    }
    const double q = quick_aggressiveness(ctx);
    const double k = hotter_release_factor(ctx);
    Mb5Fields& f = ctx.P().mb5;
    f.attack_factor = static_cast<float>(std::max(ctx.Value(PARAM_Multiband5_AttackMultiplier) * 0.25 / q, 0.001));
    f.release_factor =
        static_cast<float>(std::max(k * ctx.Value(PARAM_Multiband5_ReleaseMultiplier) * 0.4 / q, 0.001));
}

constexpr PageHookEntry kMultiband5MainHooks[] = {
    {"mb5_density_factor", mb5_density_factor},
    {"mb5_attack_factor", mb5_attack_factor},
    {"mb5_release_factor", mb5_release_factor},
    {"mb5_preemphasis_upto_shown", mb5_preemphasis_upto_shown},
    {"mb5_gate_raise", mb5_gate_raise},
    {"mb5_gate_speed_shown", mb5_gate_speed_shown},
    {"mb5_coupling_shown", mb5_coupling_shown},
    {"mb5_speed_factors", mb5_speed_factors},
};

}  // namespace

PageHook find_multiband5_main_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband5MainHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
