// Hand-written steps of the Multiband Compressor 1 gate, levels and limit pages
// (data/pages/multiband1_gate.tsv): the band gate pair, the level display
// factors and ranges, and the flags the fix-up step after the level-drops page
// reads.
#include <cstring>

#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

void mb1_clear_gate_flag(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_MULTIBAND4_MOVE_TO_TARGET", "mb1_clear_gate_flag");
    ctx.P().mb1.fixup.gate_used = false;
}

void mb1_clear_limit_flag(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_OPEN_MULTIBAND4_CLIP", "mb1_clear_limit_flag");
    ctx.P().mb1.fixup.limit_used = false;
}

// After the band's gate freeze: a shown band (new types) whose freeze or input
// gate slowdown is not "off" marks the gate as used; then the band's input gate
// slowdown (on the "Levels" page of the old type) is raised to the freeze level
// when it lies below it, for every band.
void mb1_band_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4_gate_threshold_hard_band0}, "mb1_band_gate_raise");
    const int32_t i = at.loop[0];
    auto* freeze = static_cast<FloatWidget*>(w);
    if (band_in_use_new(ctx, i) &&
        (freeze->IsWithinLinkedLimits() || within_limits(ctx, PARAM_Multiband3_gate_band0 + i)))
        ctx.P().mb1.fixup.gate_used = true;
    if (FloatWidget* slowdown = float_at(ctx, PARAM_Multiband3_gate_band0 + i)) {
        const float own = slowdown->value;
        slowdown->SetValue(own > freeze->value ? own : freeze->value);
    }
}

void mb1_density_band_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4_DensityDrive_band0}, "mb1_density_band_factor");
    set_factor(w, ctx.P().mb1.band[at.loop[0]].density_display_factor);
}

// The relative stop threshold of the adaptive type is shown x 0.2512 and ends at
// 131072; the other types show it unscaled up to 524288.
void mb1_stop_threshold_scale(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband3_threshold_stop_band0}, "mb1_stop_threshold_scale");
    auto* f = static_cast<FloatWidget*>(w);
    const bool adaptive = type_of(ctx) == 3;
    f->SetDisplayFactor(adaptive ? 0.2512f : 1.0f);
    f->SetMaximum(adaptive ? 131072.0f : 524288.0f);
}

// A shown band (new types) whose limiter type is not 3 ("Traditional limiter").
void mb1_limit_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4_limit_speed_band0}, "mb1_limit_flag");
    const int32_t i = at.loop[0];
    if (band_in_use_new(ctx, i) && static_cast<int32_t>(ctx.Value(PARAM_Multiband4_legacy_limiter_band0 + i)) != 3)
        ctx.P().mb1.fixup.limit_used = true;
}

constexpr PageHookEntry kMultiband1GateHooks[] = {
    {"mb1_clear_gate_flag", mb1_clear_gate_flag},
    {"mb1_clear_limit_flag", mb1_clear_limit_flag},
    {"mb1_band_gate_raise", mb1_band_gate_raise},
    {"mb1_density_band_factor", mb1_density_band_factor},
    {"mb1_stop_threshold_scale", mb1_stop_threshold_scale},
    {"mb1_limit_flag", mb1_limit_flag},
};

}  // namespace

PageHook find_multiband1_gate_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1GateHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
