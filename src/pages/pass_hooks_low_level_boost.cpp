// Hand-written pass steps of the Low Level Boost pages (data/pages/
// low_level_boost.tsv). Each step checks that it runs at the widget it was
// written for.
#include <cstring>

#include "pages/pass_support_low_level_boost.h"

namespace {

using namespace front_pass;

// Every pass: the maximum attack speed shows in units of the attack time.
void llb_attack_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Llb_attackSpeedThreshold}, "llb_attack_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        attack_speed_factor(static_cast<float>(ctx.val(PARAM_Llb_downspeed))));
}

// Every pass: the maximum release speed shows in units of the release time.
void llb_release_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Llb_releaseSpeedThreshold}, "llb_release_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        release_speed_factor(static_cast<float>(ctx.val(PARAM_Llb_upspeed))));
}

// Every pass, before the gate widgets: G, once for the run.
void llb_gate_use(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_OPEN_LLB_GATE_SPEED}, "llb_gate_use");
    ctx.Locals<low_level_boost_pass_locals>().gate_used = llb_gate_used(ctx);
}

// Every pass: the gate slowdown never stays below the gate freeze. In pass B
// the field keeps the value written before the raise; the raised value reaches
// it on the next store.
void llb_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Llb_gate}, "llb_gate_floor");
    raise_to(w, ctx.val(PARAM_Llb_gate_threshold_hard));
}

// Every pass: the parametric choice's changed flag joins the curve's pending
// flag; the side-chain curve is editable unless the parametric values drive it.
void llb_mode_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Llb_PEQ_on}, "llb_mode_take");
    take_changed(ctx, w);
    if (Widget* peq = ctx.model.GetWidget(PARAM_Llb_peq)) peq->SetEditable(!parametric(ctx, PARAM_Llb_PEQ_on));
}

bool is_parametric_setting(int32_t id) {
    return id == PARAM_Llb_PEQ_legacy || (id >= PARAM_Llb_PEQ_Gain_0 && id < PARAM_Llb_PEQ_Gain_0 + 6) ||
           (id >= PARAM_Llb_PEQ_Frequency_0 && id < PARAM_Llb_PEQ_Frequency_0 + 6) ||
           (id >= PARAM_Llb_PEQ_Q_0 && id < PARAM_Llb_PEQ_Q_0 + 6) || id == PARAM_Llb_PEQ_Gain_LF ||
           id == PARAM_Llb_PEQ_Frequency_LF || id == PARAM_Llb_PEQ_Q_LF || id == PARAM_Llb_PEQ_Gain_HF ||
           id == PARAM_Llb_PEQ_Frequency_HF;
}

// Every pass: a parametric setting's changed flag joins the pending flag.
void llb_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!w || !is_parametric_setting(w->id)) expect_pass_step_at(w, {PARAM_Llb_PEQ_legacy}, "llb_take");
    take_changed(ctx, w);
}

// Every pass, at the last parametric setting: its flag, then the side-chain
// curve's refresh with the pending flag of the section.
void llb_take_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Llb_PEQ_Q_HF}, "llb_take_refresh");
    take_changed(ctx, w);
    refresh_curve(ctx, PARAM_Llb_peq, ctx.taken_any);
}

constexpr PassHookEntry kLowLevelBoostPassHooks[] = {
    {"llb_attack_factor", llb_attack_factor},
    {"llb_release_factor", llb_release_factor},
    {"llb_gate_use", llb_gate_use},
    {"llb_gate_floor", llb_gate_floor},
    {"llb_mode_take", llb_mode_take},
    {"llb_take", llb_take},
    {"llb_take_refresh", llb_take_refresh},
};

}  // namespace

PassHook find_low_level_boost_pass_hook(const char* name) {
    for (const PassHookEntry& e : kLowLevelBoostPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
