// Hand-written steps of the Multiband Compressor 2 dynamic page
// (data/pages/multiband5_dynamic.tsv): the linked speed overrides and the
// dynamic gate pair. Each hook checks that it runs at the row it was written for.
#include <cstring>

#include "pages/mb5_page_steps.h"

namespace {

using mb5_steps::band_of;
using mb5_steps::float_at;

// Right after a band's "Reduce slow movements": the changed-by-user flags of
// the band's dynamic adjustment, attack time and release time are taken (and
// cleared), all three; the band's two overrides, made next, are marked changed
// when any was set. The result waits in the context's taken flag.
void mb5_take_speed_changes(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band =
        band_of(w, at, PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_slow_band0, "mb5_take_speed_changes");
    bool taken = false;
    for (int32_t id : {PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0 + band,
                       PARAM_Multiband5_downspeed_band0 + band, PARAM_Multiband5_upspeed_band0 + band}) {
        Widget* source = ctx.model.GetWidget(id);
        if (source && source->TakeChanged(kPassView)) taken = true;
    }
    ctx.taken_any = taken;
}

// The band's maximum speed-up (divide) and slow-down show their limits from the
// band's attack time (x 0.25), release time (x 0.4) and dynamic adjustment.
void mb5_link_speed_override(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    constexpr int32_t kSpeedup = PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0;
    constexpr int32_t kSlowdown = PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0;
    const bool speedup = w && w->id >= kSpeedup && w->id < kSpeedup + 9;
    const int band = band_of(w, at, speedup ? kSpeedup : kSlowdown, "mb5_link_speed_override");
    static_cast<FloatWidget*>(w)->SetLinkedWidgets(
        float_at(ctx, PARAM_Multiband5_downspeed_band0 + band), 0.25f,
        float_at(ctx, PARAM_Multiband5_upspeed_band0 + band), 0.4f,
        float_at(ctx, PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0 + band), speedup);
    if (ctx.taken_any) w->MarkChanged(-1, true);
}

// The dynamic gate slowdown never starts below the band's dynamic gate freeze.
void mb5_dynamic_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5A_ADAPTIVE_green_line_soft_gate_band0, "mb5_dynamic_gate_raise");
    mb5_steps::raise_to(ctx, w, PARAM_Multiband5A_ADAPTIVE_green_line_hard_gate_band0 + band);
}

constexpr PageHookEntry kMultiband5DynamicHooks[] = {
    {"mb5_take_speed_changes", mb5_take_speed_changes},
    {"mb5_link_speed_override", mb5_link_speed_override},
    {"mb5_dynamic_gate_raise", mb5_dynamic_gate_raise},
};

}  // namespace

PageHook find_multiband5_dynamic_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband5DynamicHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
