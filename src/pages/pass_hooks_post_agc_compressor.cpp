// Pass steps of the post-AGC compressor pages (data/pages/post_agc_compressor.tsv):
// the speed display factors, the change propagation to the two relative speed
// sliders, the detection list that follows the compressor type and the side
// chain curve refresh. Each step checks that it runs at the widget it was
// written for.
#include <cstring>

#include "model/identifiers.h"
#include "pages/page_creator.h"
#include "pages/pass_support_post_agc_compressor.h"

namespace {

using mb_pass::set_factor;

// TM factor: 1 / total multiplier, 100 below 0.01 (a value that is not a number
// takes the division).
double total_factor(const PassContext& ctx) {
    const float t = static_cast<float>(ctx.val(PARAM_Singleband1_TotalMultiplier));
    return t < 0.01f ? 100.0 : 1.0 / t;
}

// Display factors, in every pass: attack time 0.25; release time 0.4 x TM;
// release hold TM; maximum attack speed 7500 / attack time (2,500,000 below
// 0.003); maximum release speed 1260 / release time (700,000 below 0.0018);
// the shapes their compensation factor while their auto fix is ticked (its
// value, not its effective value), else 1.
void sb1p_display_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_Singleband1_downspeed, PARAM_Singleband1_upspeed, PARAM_Singleband1_brake,
                         PARAM_Singleband1A_attackSpeedThreshold, PARAM_Singleband1A_releaseSpeedThreshold,
                         PARAM_Singleband1A_attackResistance, PARAM_Singleband1A_releaseResistance},
                        "sb1p_display_factor");
    PostAgcCompressorFields& f = ctx.P.post_agc;
    switch (w->id) {
        case PARAM_Singleband1_downspeed: set_factor(w, 0.25); break;
        case PARAM_Singleband1_upspeed: set_factor(w, 0.4 * total_factor(ctx)); break;
        case PARAM_Singleband1_brake: set_factor(w, total_factor(ctx)); break;
        case PARAM_Singleband1A_attackSpeedThreshold: {
            const float d = static_cast<float>(ctx.val(PARAM_Singleband1_downspeed));
            set_factor(w, d < 0.003f ? 2500000.0 : 7500.0 / d);
            break;
        }
        case PARAM_Singleband1A_releaseSpeedThreshold: {
            const float u = static_cast<float>(ctx.val(PARAM_Singleband1_upspeed));
            set_factor(w, u < 0.0018f ? 700000.0 : 1260.0 / u);
            break;
        }
        case PARAM_Singleband1A_attackResistance:
            set_factor(w, ctx.val(PARAM_Singleband1A_attackResistance_AutoFix) != 0.0
                              ? pass_fields::read(f.attack_shape_factor)
                              : 1.0);
            break;
        case PARAM_Singleband1A_releaseResistance:
            set_factor(w, ctx.val(PARAM_Singleband1A_releaseResistance_AutoFix) != 0.0
                              ? pass_fields::read(f.release_shape_factor)
                              : 1.0);
            break;
        default: break;
    }
}

// After the slow-movement slider: takes the user-change flags of the dynamic
// speed change, the attack time and the release time (all three, in this order).
void sb1p_take_speed_changes(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    bool any = false;
    for (int32_t id : {PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change, PARAM_Singleband1_downspeed,
                       PARAM_Singleband1_upspeed})
        if (Widget* src = ctx.model.GetWidget(id)) any = src->TakeChanged(11) || any;
    ctx.Locals<post_agc_compressor_pass_locals>().speed_changed = any;
}

// The two relative speed sliders are marked changed by a user when a speed
// they are relative to changed, shown or not.
void sb1p_mark_speed_change(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_fast,
                         PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_slow},
                        "sb1p_mark_speed_change");
    if (ctx.Locals<post_agc_compressor_pass_locals>().speed_changed) mb_pass::mark_user_changed(w);
}

// The detection choice shows the analog texts with the analog type and the
// digital texts otherwise; both lists hold the same values, so the choice keeps
// its value.
void sb1p_detection_list(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband1_DetectionType}, "sb1p_detection_list");
    if (OptionList* list =
            find_page_option_list(sb1::analog(ctx) ? "opt_pages_sb1_detection2" : "opt_pages_sb1_detection1"))
        static_cast<EnumWidget*>(w)->SetOptionList(list);
}

// The side chain has no parametric settings: its curve is refreshed with no
// change pending.
void sb1p_peq_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband1_peq}, "sb1p_peq_refresh");
    static_cast<PeqWidget*>(w)->UpdateFromProcessing(ctx.code(), false);
}

constexpr PassHookEntry kPostAgcCompressorPassHooks[] = {
    {"sb1p_display_factor", sb1p_display_factor},
    {"sb1p_take_speed_changes", sb1p_take_speed_changes},
    {"sb1p_mark_speed_change", sb1p_mark_speed_change},
    {"sb1p_detection_list", sb1p_detection_list},
    {"sb1p_peq_refresh", sb1p_peq_refresh},
};

}  // namespace

PassHook find_post_agc_compressor_pass_hook(const char* name) {
    for (const PassHookEntry& e : kPostAgcCompressorPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
