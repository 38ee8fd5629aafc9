// Hand-written pass steps of the wideband compressor's second page half
// (data/pages/wideband_speeds.tsv): the speed display factors, the gate floor,
// the detection type read for the gate rows, the speed-change propagation to
// the relative speeds, the detection list and the progressive ratio. Each
// step checks that it runs at the widget it was written for.
#include <cstring>

#include "pages/page_creator.h"
#include "pages/pass_support_wideband_speeds.h"

namespace {

using namespace wbst_pass;

wideband_speeds_pass_locals& locals(PassContext& ctx) { return ctx.Locals<wideband_speeds_pass_locals>(); }

// Every pass: maximum speeds show relative to the attack or release time
// (7500 / attack, 1260 / release); very short times are capped so that the
// factor stays finite (2,500,000 = 7500 / 0.003, 700,000 = 1260 / 0.0018).
void wb_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband3_attackSpeedThreshold, PARAM_Singleband3_releaseSpeedThreshold},
                        "wb_speed_factor");
    float factor;
    if (w->id == PARAM_Singleband3_attackSpeedThreshold) {
        const double a = ctx.val(PARAM_Singleband2_downspeed);
        factor = a < 0.003 ? 2500000.0f : static_cast<float>(7500.0 / a);
    } else {
        const double u = ctx.val(PARAM_Singleband2_upspeed);
        factor = u < 0.0018 ? 700000.0f : static_cast<float>(1260.0 / u);
    }
    static_cast<FloatWidget*>(w)->SetDisplayFactor(factor);
}

// Every pass: the shapes show the processing's compensation factor while
// their auto fix is on, else 1.
void wb_shape_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband3_attackResistance, PARAM_Singleband3_releaseResistance},
                        "wb_shape_factor");
    const bool attack = w->id == PARAM_Singleband3_attackResistance;
    const bool fix = ctx.val(attack ? PARAM_Singleband3_attackResistance_AutoFix
                                    : PARAM_Singleband3_releaseResistance_AutoFix) != 0.0;
    float factor = 1.0f;
    if (fix)
        factor = attack ? pass_fields::read(ctx.P.wbst.attack_shape_factor)
                        : pass_fields::read(ctx.P.wbst.release_shape_factor);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(factor);
}

// Every pass: "Release time" shows 0.4 x the total factor, "Release hold"
// the total factor.
void wb_hot_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband2_upspeed, PARAM_Singleband2_brake}, "wb_hot_factor");
    const float k = wb_total_factor(ctx);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(w->id == PARAM_Singleband2_upspeed ? k * 0.4f : k);
}

// Every pass, at the gate-speed heading: D1, the detection type before its
// own row of this run (the gate rows and the RMS size follow it).
void wb_gate_reads(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_OPEN_SINGLEBAND3_GATE_SPEED}, "wb_gate_reads");
    locals(ctx).d1 = static_cast<int32_t>(ctx.val(PARAM_Singleband2_DetectionType));
}

// Every pass: the input gate's slowdown never lies below its freeze level.
void wb_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband2_gate}, "wb_gate_floor");
    raise_gate(ctx, w, PARAM_Singleband3_gate_threshold_hard);
}

// Every pass, right after "Reduce slow movements": take the user-change flags
// of the dynamic speed change, the attack and the release time, all three in
// this order (K3).
void wb_take_speed_changes(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    bool any = false;
    for (int32_t id : {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change, PARAM_Singleband2_downspeed,
                       PARAM_Singleband2_upspeed}) {
        if (Widget* src = ctx.model.GetWidget(id)) any = src->TakeChanged(kPassView) || any;
    }
    locals(ctx).speeds_changed = any;
}

// Every pass: the relative speeds combine attack, release and the dynamic
// adjustment, so a user change of those marks them changed (once).
void wb_mark_relative(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_fast,
                         PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_slow},
                        "wb_mark_relative");
    if (locals(ctx).speeds_changed) w->MarkChanged(-1, true);
}

// Every pass: the digital type offers the detection texts of the digital
// modes, the other types the general list; D2 is the value after the switch.
void wb_detection_list(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband2_DetectionType}, "wb_detection_list");
    auto* choice = static_cast<EnumWidget*>(w);
    const char* list = ctx.val(PARAM_Singleband2_Type12) == 1.0 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2";
    if (OptionList* options = find_page_option_list(list)) choice->SetOptionList(options);
    if (int32_t* d2 = ctx.let("D")) *d2 = choice->value;
}

// Every pass, after the ratio: MR, the ratio maximum (as it stands before its
// own row) above the ratio.
void wb_ratio_reads(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband2_ratio}, "wb_ratio_reads");
    locals(ctx).max_above_ratio = ctx.val(PARAM_Singleband3_ratio_max) > pass_fields::widget_number(w);
}

// Every pass, after the progressive switch: P. The status pass also marks
// the switch "updated" while it differs from the value last read from a
// settings file (it never clears the mark).
void wb_progressive(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband3_ratio_progressive}, "wb_progressive");
    wideband_speeds_pass_locals& L = locals(ctx);
    L.progressive = L.max_above_ratio && pass_fields::widget_number(w) != 0.0;
    if (ctx.kind != PassKind::Status) return;
    auto* progressive = static_cast<BoolWidget*>(w);
    if (progressive->value != progressive->GetValue(2))
        pass_fields::load_number(ctx.model.GetWidget(PARAM_Singleband3_ratio_progressive_UPDATED), 1.0);
}

constexpr PassHookEntry kWidebandSpeedsPassHooks[] = {
    {"wb_speed_factor", wb_speed_factor},
    {"wb_shape_factor", wb_shape_factor},
    {"wb_hot_factor", wb_hot_factor},
    {"wb_gate_reads", wb_gate_reads},
    {"wb_gate_floor", wb_gate_floor},
    {"wb_take_speed_changes", wb_take_speed_changes},
    {"wb_mark_relative", wb_mark_relative},
    {"wb_detection_list", wb_detection_list},
    {"wb_ratio_reads", wb_ratio_reads},
    {"wb_progressive", wb_progressive},
};

}  // namespace

PassHook find_wideband_speeds_pass_hook(const char* name) {
    for (const PassHookEntry& e : kWidebandSpeedsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
