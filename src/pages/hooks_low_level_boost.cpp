// Hand-written steps of the Low Level Boost pages
// (data/pages/low_level_boost.tsv). Each hook checks that it runs at the
// widget it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "pages/page_creator.h"

namespace {

void expect(const Widget* w, int32_t id, const char* hook) {
    if (!w || w->id != id) {
        std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook, w ? identifier_name(w->id) : "no widget",
                     identifier_name(id));
        std::abort();
    }
}

// Display factor of the maximum attack speed for the attack time a (ms):
// 7500 / a, capped at 2,500,000 below a = 0.003 (the factor at that point).
double llb_attack_speed_display_factor(double attack_ms) {
    return attack_ms < 0.003 ? 2500000.0 : 7500.0 / attack_ms;
}

// Display factor of the maximum release speed for the release time t (ms):
// 1260 / t, capped at 700,000 below t = 0.0018.
double llb_release_speed_display_factor(double release_ms) {
    return release_ms < 0.0018 ? 700000.0 : 1260.0 / release_ms;
}

void llb_attack_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_Llb_attackSpeedThreshold, "llb_attack_speed_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        static_cast<float>(llb_attack_speed_display_factor(ctx.Value(PARAM_Llb_downspeed))));
}

void llb_release_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_Llb_releaseSpeedThreshold, "llb_release_speed_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        static_cast<float>(llb_release_speed_display_factor(ctx.Value(PARAM_Llb_upspeed))));
}

// The gate slowdown never starts below the gate freeze: it takes the larger of
// the two.
void llb_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_Llb_gate, "llb_gate_raise");
    auto* slowdown = static_cast<FloatWidget*>(w);
    const float freeze = static_cast<float>(ctx.Value(PARAM_Llb_gate_threshold_hard));
    const float own = slowdown->value;
    slowdown->SetValue(own > freeze ? own : freeze);
}

// The side-chain equalizer's taken flags are collected from its parametric
// choice on; flags taken by earlier pages do not count.
void llb_peq_pending_clear(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_Llb_peq_on, "llb_peq_pending_clear");
    ctx.taken_any = false;
}

// The curve editor is drawn by hand unless the parametric values are in use.
void llb_peq_drawing(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_Llb_PEQ_on, "llb_peq_drawing");
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_Llb_peq)))
        peq->SetEditable(ctx.Value(PARAM_Llb_PEQ_on) != 1.0);
}

// After the last parametric value: the curve follows the processing, at once
// when any of the taken flags was set.
void llb_peq_refresh(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_Llb_PEQ_Q_HF, "llb_peq_refresh");
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_Llb_peq)))
        peq->UpdateFromProcessing(0, ctx.taken_any);
}

constexpr PageHookEntry kLowLevelBoostHooks[] = {
    {"llb_attack_speed_factor", llb_attack_speed_factor},
    {"llb_release_speed_factor", llb_release_speed_factor},
    {"llb_gate_raise", llb_gate_raise},
    {"llb_peq_pending_clear", llb_peq_pending_clear},
    {"llb_peq_drawing", llb_peq_drawing},
    {"llb_peq_refresh", llb_peq_refresh},
};

}  // namespace

PageHook find_low_level_boost_hook(const char* name) {
    for (const PageHookEntry& e : kLowLevelBoostHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
