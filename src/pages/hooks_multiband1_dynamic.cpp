// Hand-written steps of the Multiband Compressor 1 dynamic page
// (data/pages/multiband1_dynamic.tsv): the linked override sliders, the dynamic
// gate pair and the flags the fix-up step after the level-drops page reads.
#include <cstring>

#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

void mb1_clear_dynamic_flags(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_OPEN_Multiband4A_ADAPTIVE_matrix_ratio", "mb1_clear_dynamic_flags");
    Mb1FixupFlags& flags = ctx.P().mb1.fixup;
    flags.dynamic_adjustment_used = false;
    flags.limiter_rows_used = false;
    flags.matrix_mix_used = false;
}

// Type 2 ("New"): a shown band whose dynamic adjustment is not "off".
void mb1_dynamic_adjustment_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0},
                    "mb1_dynamic_adjustment_flag");
    if (band_in_use_new(ctx, at.loop[0]) && type_of(ctx) != 3 && static_cast<FloatWidget*>(w)->IsWithinLinkedLimits())
        ctx.P().mb1.fixup.dynamic_adjustment_used = true;
}

// Before the band's two override sliders: take (and clear) the user-change flags
// of the values they combine; taken_any carries the result to both sliders.
void mb1_take_speed_changes(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_slow_band0},
                    "mb1_take_speed_changes");
    const int32_t i = at.loop[0];
    bool any = false;
    for (int32_t id : {PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + i,
                       PARAM_Multiband3_downspeed_band0 + i, PARAM_Multiband3_upspeed_band0 + i}) {
        if (Widget* src = ctx.model.GetWidget(id)) any = src->TakeChanged(11) || any;
    }
    ctx.taken_any = any;
}

// The override sliders show the combined factor of the band's attack time
// (x 0.25), release time (x 0.4) and dynamic adjustment; the speed-up divides
// the times by it, the slow-down multiplies them.
void mb1_override_link(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t family = expect_band_row(w, at,
                                           {PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
                                            PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0},
                                           "mb1_override_link");
    const int32_t i = at.loop[0];
    auto* f = static_cast<FloatWidget*>(w);
    f->SetLinkedWidgets(float_at(ctx, PARAM_Multiband3_downspeed_band0 + i), 0.25f,
                        float_at(ctx, PARAM_Multiband3_upspeed_band0 + i), 0.4f,
                        float_at(ctx, PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + i),
                        family == 0);
    f->SetLowSpecialText("none", 0.0f);
    if (ctx.taken_any) w->MarkChanged(-1, true);
}

// The dynamic gate slowdown never starts below the band's dynamic gate freeze.
void mb1_green_line_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4A_ADAPTIVE_green_line_soft_gate_band0}, "mb1_green_line_gate_raise");
    auto* soft = static_cast<FloatWidget*>(w);
    const float hard =
        static_cast<float>(ctx.Value(PARAM_Multiband4A_ADAPTIVE_green_line_hard_gate_band0 + at.loop[0]));
    const float own = soft->value;
    soft->SetValue(own > hard ? own : hard);
}

void mb1_limiter_rows_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4A_ADAPTIVE_limiter_release_band0}, "mb1_limiter_rows_flag");
    if (band_in_use_new(ctx, at.loop[0])) ctx.P().mb1.fixup.limiter_rows_used = true;
}

// A shown band whose matrix channel mix is enabled, in use (not "off") and away
// from its default.
void mb1_matrix_mix_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band0}, "mb1_matrix_mix_flag");
    auto* mix = static_cast<FloatWidget*>(w);
    if (band_in_use_new(ctx, at.loop[0]) && w->enabled && mix->IsWithinLinkedLimits() && !w->IsAtDefault())
        ctx.P().mb1.fixup.matrix_mix_used = true;
}

constexpr PageHookEntry kMultiband1DynamicHooks[] = {
    {"mb1_clear_dynamic_flags", mb1_clear_dynamic_flags},
    {"mb1_dynamic_adjustment_flag", mb1_dynamic_adjustment_flag},
    {"mb1_take_speed_changes", mb1_take_speed_changes},
    {"mb1_override_link", mb1_override_link},
    {"mb1_green_line_gate_raise", mb1_green_line_gate_raise},
    {"mb1_limiter_rows_flag", mb1_limiter_rows_flag},
    {"mb1_matrix_mix_flag", mb1_matrix_mix_flag},
};

}  // namespace

PageHook find_multiband1_dynamic_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1DynamicHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
