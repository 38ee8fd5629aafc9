// Hand-written steps of the wideband compressor's second page half
// (data/pages/wideband_speeds.tsv): speed display factors, the gate floor, the
// linked override sliders and the detection list. Each hook checks that it
// runs at the widget it was written for.
#include <cstring>

#include "model/widgets/enum_widget.h"
#include "pages/wideband_page_support.h"

namespace {

using namespace wideband_pages;

// 1 / "Hotter", 100 below 0.01.
float hot_factor(const PageContext& ctx) {
    const double hot = ctx.Value(PARAM_Singleband2_TotalMultiplier);
    return hot < 0.01 ? 100.0f : static_cast<float>(1.0 / hot);
}

// "Release time" shows 0.4 x the hot factor, "Release hold" the hot factor.
void wb_hot_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband2_upspeed, PARAM_Singleband2_brake}, "wb_hot_factor");
    const float k = hot_factor(ctx);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(w->id == PARAM_Singleband2_upspeed ? 0.4f * k : k);
}

// Maximum speeds are shown relative to the attack or release time; very short
// times are capped so that the factor stays finite.
void wb_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband3_attackSpeedThreshold, PARAM_Singleband3_releaseSpeedThreshold},
                  "wb_speed_factor");
    float factor;
    if (w->id == PARAM_Singleband3_attackSpeedThreshold) {
        const double a = ctx.Value(PARAM_Singleband2_downspeed);
        factor = a < 0.003 ? 2500000.0f : static_cast<float>(7500.0 / a);
    } else {
        const double r = ctx.Value(PARAM_Singleband2_upspeed);
        factor = r < 0.0018 ? 700000.0f : static_cast<float>(1260.0 / r);
    }
    static_cast<FloatWidget*>(w)->SetDisplayFactor(factor);
}

// Shapes show the processing's compensation factor while their auto fix is on.
void wb_shape_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband3_attackResistance, PARAM_Singleband3_releaseResistance}, "wb_shape_factor");
    const WidebandStereoPageFields& f = ctx.P().wbst;
    const bool attack = w->id == PARAM_Singleband3_attackResistance;
    const bool fix = ctx.Value(attack ? PARAM_Singleband3_attackResistance_AutoFix
                                      : PARAM_Singleband3_releaseResistance_AutoFix) != 0.0;
    static_cast<FloatWidget*>(w)->SetDisplayFactor(fix ? (attack ? f.attack_shape_factor : f.release_shape_factor)
                                                       : 1.0f);
}

// Analog-type rows that follow a slider's "off" end: the exceed pairs follow
// their maximum speed, the dynamic rows the dynamic adjustment.
void wb_within_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_Singleband3_attackSpeedLetThrough, PARAM_Singleband3_attack_oil_temperature_rise_speed,
                   PARAM_Singleband3_releaseSpeedLetThrough, PARAM_Singleband3_release_oil_temperature_rise_speed,
                   PARAM_Singleband3_dynamicattackrelease_dynamic_threshold_fast,
                   PARAM_Singleband3_dynamicattackrelease_dynamic_threshold_slow,
                   PARAM_Singleband3_dynamicattackrelease_immediate_attack},
                  "wb_within_shown");
    int32_t source = PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change;
    if (w->id == PARAM_Singleband3_attackSpeedLetThrough || w->id == PARAM_Singleband3_attack_oil_temperature_rise_speed)
        source = PARAM_Singleband3_attackSpeedThreshold;
    else if (w->id == PARAM_Singleband3_releaseSpeedLetThrough ||
             w->id == PARAM_Singleband3_release_oil_temperature_rise_speed)
        source = PARAM_Singleband3_releaseSpeedThreshold;
    w->SetVisible(compressor_type(ctx) == 2 && within_limits(ctx, source));
}

void wb_untranslated(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband2_attack_compatibility_mode}, "wb_untranslated");
    w->SetTranslatable(false);
}

// The input gate's slowdown never lies below its freeze level.
void wb_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband2_gate}, "wb_gate_raise");
    raise_to(ctx, w, PARAM_Singleband3_gate_threshold_hard);
}

// Right after "Reduce slow movements": take the user-change flags of the
// values the override sliders combine, in order; the sliders are marked
// changed when any was set.
void wb_take_speed_changes(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    bool any = false;
    for (int32_t id : {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change, PARAM_Singleband2_downspeed,
                       PARAM_Singleband2_upspeed}) {
        if (Widget* src = ctx.model.GetWidget(id)) any = src->TakeChanged(11) || any;
    }
    ctx.taken_any = any;
}

// The override sliders show the combined factor of attack time, release time
// and the dynamic adjustment.
void wb_override_link(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_fast,
                   PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_slow},
                  "wb_override_link");
    auto* f = static_cast<FloatWidget*>(w);
    w->SetVisible(compressor_type(ctx) == 2 &&
                  within_limits(ctx, PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change));
    const bool speedup = w->id == PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_fast;
    f->SetLinkedWidgets(float_at(ctx, PARAM_Singleband2_downspeed), 0.25f, float_at(ctx, PARAM_Singleband2_upspeed), 0.4f,
                        float_at(ctx, PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change), speedup);
    f->SetLowSpecialText("none", 0.0f);
    if (ctx.taken_any) w->MarkChanged(-1, true);
}

// The digital type shows the detection texts of the analog modes.
void wb_detection_list(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband2_DetectionType}, "wb_detection_list");
    const char* list = compressor_type(ctx) == 1 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2";
    if (OptionList* options = find_page_option_list(list)) static_cast<EnumWidget*>(w)->SetOptionList(options);
}

constexpr PageHookEntry kWidebandSpeedsHooks[] = {
    {"wb_hot_factor", wb_hot_factor},         {"wb_speed_factor", wb_speed_factor},
    {"wb_shape_factor", wb_shape_factor},     {"wb_within_shown", wb_within_shown},
    {"wb_untranslated", wb_untranslated},     {"wb_gate_raise", wb_gate_raise},
    {"wb_take_speed_changes", wb_take_speed_changes}, {"wb_override_link", wb_override_link},
    {"wb_detection_list", wb_detection_list},
};

}  // namespace

PageHook find_wideband_speeds_hook(const char* name) {
    for (const PageHookEntry& e : kWidebandSpeedsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
