// Pass steps of the Multiband Compressor 1 dynamic page
// (data/pages/multiband1_dynamic.tsv): the change propagation to the relative
// speed sliders and the dynamic gate floor.
#include <cstring>

#include "pages/pass_support_multiband1_dynamic.h"

namespace {

using namespace mb_pass;

// After the band's slow-movement slider: takes the user-change flags of the
// band's dynamic speed change, attack time and release time (all three).
void mb1p_take_speed_changes(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {kMb1.dyn_slow}, "mb1p_take_speed_changes");
    ctx.Locals<multiband1_dynamic_pass_locals>().speed_changed = take_speed_changes(ctx, kMb1, k);
}

// The band's relative speed-up and slow-down are marked changed by a user when
// one of the speeds they combine changed.
void mb1p_mark_speed_change(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_at(w, at, {kMb1.rel_fast, kMb1.rel_slow}, "mb1p_mark_speed_change");
    if (ctx.Locals<multiband1_dynamic_pass_locals>().speed_changed) mark_user_changed(w);
}

// The dynamic gate slowdown never lies below the band's dynamic gate freeze.
void mb1p_soft_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband4A_ADAPTIVE_green_line_soft_gate_band0}, "mb1p_soft_gate_floor");
    raise_to(static_cast<FloatWidget*>(w),
             static_cast<float>(ctx.val(PARAM_Multiband4A_ADAPTIVE_green_line_hard_gate_band0 + k)));
}

constexpr PassHookEntry kMultiband1DynamicPassHooks[] = {
    {"mb1p_take_speed_changes", mb1p_take_speed_changes},
    {"mb1p_mark_speed_change", mb1p_mark_speed_change},
    {"mb1p_soft_gate_floor", mb1p_soft_gate_floor},
};

}  // namespace

PassHook find_multiband1_dynamic_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1DynamicPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
