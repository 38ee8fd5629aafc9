// Hand-written steps of the post-AGC compressor pages (data/pages/post_agc_compressor.tsv).
// Each hook checks that it runs at the widget it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace {

using hook_support::expect_one_of;

using hook_support::float_at;

// The page exists for the legacy AGC only (AGC type 1).
bool legacy_agc(const PageContext& ctx) { return ctx.sources.fields->agc_type12 == 1; }
// Compressor type 2 ("New") controls of the legacy AGC.
bool analog_shown(const PageContext& ctx) {
    return legacy_agc(ctx) && static_cast<int32_t>(ctx.Value(PARAM_Singleband1_Type12)) == 2;
}
// The dynamic attack/release adjustment is not at "off".
bool dynamic_on(PageContext& ctx) {
    FloatWidget* f = float_at(ctx, PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change);
    return f && f->IsWithinLinkedLimits();
}

// Factor that turns the hotness into the release display: 1 / hot, 100 below 0.01.
float hot_factor(const PageContext& ctx) {
    const double hot = ctx.Value(PARAM_Singleband1_TotalMultiplier);
    return hot < 0.01 ? 100.0f : static_cast<float>(1.0 / hot);
}

// "Release time" shows 0.4 x hotFactor, "Release hold" hotFactor.
void sb1_hot_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1_upspeed, PARAM_Singleband1_brake}, "sb1_hot_factor");
    const float k = hot_factor(ctx);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(w->id == PARAM_Singleband1_upspeed ? 0.4f * k : k);
}

// Maximum speeds are shown relative to the attack or release time; very short
// times are capped so the factor stays finite.
void sb1_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1A_attackSpeedThreshold, PARAM_Singleband1A_releaseSpeedThreshold},
                  "sb1_speed_factor");
    float factor;
    if (w->id == PARAM_Singleband1A_attackSpeedThreshold) {
        const double t = ctx.Value(PARAM_Singleband1_downspeed);
        factor = t < 0.003 ? 2500000.0f : static_cast<float>(7500.0 / t);
    } else {
        const double t = ctx.Value(PARAM_Singleband1_upspeed);
        factor = t < 0.0018 ? 700000.0f : static_cast<float>(1260.0 / t);
    }
    static_cast<FloatWidget*>(w)->SetDisplayFactor(factor);
}

// Shapes show the compensation factor of the settings while their auto fix is on.
void sb1_shape_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1A_attackResistance, PARAM_Singleband1A_releaseResistance}, "sb1_shape_factor");
    const PostAgcCompressorFields& f = ctx.P().post_agc;
    const bool attack = w->id == PARAM_Singleband1A_attackResistance;
    const bool fix = ctx.Value(attack ? PARAM_Singleband1A_attackResistance_AutoFix
                                      : PARAM_Singleband1A_releaseResistance_AutoFix) != 0.0;
    static_cast<FloatWidget*>(w)->SetDisplayFactor(fix ? (attack ? f.attack_shape_factor : f.release_shape_factor) : 1.0f);
}

// The attack pair follows the enabled state of the attack speed; the release
// pair whether the release speed is below "unlimited".
void sb1_exceed_visibility(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_Singleband1A_attackSpeedLetThrough, PARAM_Singleband1A_attack_oil_temperature_rise_speed,
                   PARAM_Singleband1A_releaseSpeedLetThrough, PARAM_Singleband1A_release_oil_temperature_rise_speed},
                  "sb1_exceed_visibility");
    bool shown = analog_shown(ctx);
    if (w->id == PARAM_Singleband1A_attackSpeedLetThrough || w->id == PARAM_Singleband1A_attack_oil_temperature_rise_speed) {
        Widget* speed = ctx.model.GetWidget(PARAM_Singleband1A_attackSpeedThreshold);
        shown = shown && speed && speed->enabled;
    } else {
        FloatWidget* speed = float_at(ctx, PARAM_Singleband1A_releaseSpeedThreshold);
        shown = shown && speed && speed->IsWithinLinkedLimits();
    }
    w->SetVisible(shown);
}

void sb1_untranslated(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1_attack_compatibility_mode}, "sb1_untranslated");
    w->SetTranslatable(false);
}

// Limiter follow-ups are offered while the limiter is not "off".
void sb1_limiter_visibility(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1A_limit_before_compress, ID_OPEN_SINGLEBAND1A_MORE_LIMITER},
                  "sb1_limiter_visibility");
    FloatWidget* limiter = float_at(ctx, PARAM_Singleband1_clip);
    w->SetVisible(legacy_agc(ctx) && limiter && limiter->IsWithinLinkedLimits());
}

void sb1_dynamic_visibility(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_Singleband1A_dynamicattackrelease_dynamic_threshold_fast,
                   PARAM_Singleband1A_dynamicattackrelease_dynamic_threshold_slow},
                  "sb1_dynamic_visibility");
    w->SetVisible(analog_shown(ctx) && dynamic_on(ctx));
}

// Before the two override sliders: take the user-change flags of the values
// they combine (the group has no other taken flags, so taken_any carries them).
void sb1_take_speed_changes(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    bool any = false;
    for (int32_t id : {PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change, PARAM_Singleband1_downspeed,
                       PARAM_Singleband1_upspeed}) {
        if (Widget* src = ctx.model.GetWidget(id)) any = src->TakeChanged(11) || any;
    }
    ctx.taken_any = any;
}

// The override sliders show the combined factor of attack time, release time
// and the dynamic adjustment.
void sb1_override_link(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_fast,
                   PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_slow},
                  "sb1_override_link");
    auto* f = static_cast<FloatWidget*>(w);
    w->SetVisible(analog_shown(ctx) && dynamic_on(ctx));
    const bool speedup = w->id == PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_fast;
    f->SetLinkedWidgets(float_at(ctx, PARAM_Singleband1_downspeed), 0.25f, float_at(ctx, PARAM_Singleband1_upspeed), 0.4f,
                        float_at(ctx, PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change), !speedup);
    f->SetLowSpecialText("none", 0.0f);
    if (ctx.taken_any) w->MarkChanged(-1, true);
}

// The detection list's long texts follow the compressor type.
void sb1_detection_list(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1_DetectionType}, "sb1_detection_list");
    const bool analog = static_cast<int32_t>(ctx.Value(PARAM_Singleband1_Type12)) == 2;
    if (OptionList* list = find_page_option_list(analog ? "opt_pages_sb1_detection2" : "opt_pages_sb1_detection1"))
        static_cast<EnumWidget*>(w)->SetOptionList(list);
}

void sb1_peq_follow_processing(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Singleband1_peq}, "sb1_peq_follow_processing");
    static_cast<PeqWidget*>(w)->UpdateFromProcessing(0, false);
}

constexpr PageHookEntry kPostAgcCompressorHooks[] = {
    {"sb1_hot_factor", sb1_hot_factor},
    {"sb1_speed_factor", sb1_speed_factor},
    {"sb1_shape_factor", sb1_shape_factor},
    {"sb1_exceed_visibility", sb1_exceed_visibility},
    {"sb1_untranslated", sb1_untranslated},
    {"sb1_limiter_visibility", sb1_limiter_visibility},
    {"sb1_dynamic_visibility", sb1_dynamic_visibility},
    {"sb1_take_speed_changes", sb1_take_speed_changes},
    {"sb1_override_link", sb1_override_link},
    {"sb1_detection_list", sb1_detection_list},
    {"sb1_peq_follow_processing", sb1_peq_follow_processing},
};

}  // namespace

PageHook find_post_agc_compressor_hook(const char* name) {
    for (const PageHookEntry& e : kPostAgcCompressorHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
