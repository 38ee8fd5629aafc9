// Pass steps of the Multiband Compressor 2 dynamic page
// (data/pages/multiband5_dynamic.tsv): the change propagation of the band
// speeds to the two relative speed sliders and the green-line gate floor.
#include <cstring>

#include "pages/pass_support_multiband5_dynamic.h"

namespace {

using mb_pass::band_at;

// After the slow threshold: the user-change flags of the band's dynamic speed
// change, attack time and release time are taken (all three, every run).
void mb5_take_speed_changes(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_slow_band0},
                              "mb5_take_speed_changes");
    ctx.Locals<multiband5_dynamic_pass_locals>().speed_changed = mb_pass::take_speed_changes(ctx, mb5p::kMb2, k);
}

// The two relative speed sliders are marked changed by a user when one of the
// three was changed.
void mb5_mark_relative_speed(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_at(w, at,
            {PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
             PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0},
            "mb5_mark_relative_speed");
    if (ctx.Locals<multiband5_dynamic_pass_locals>().speed_changed) mb_pass::mark_user_changed(w);
}

// The green-line soft gate never stands below the band's hard gate.
void mb5_green_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k =
        band_at(w, at, {PARAM_Multiband5A_ADAPTIVE_green_line_soft_gate_band0}, "mb5_green_gate_floor");
    mb_pass::raise_to(dynamic_cast<FloatWidget*>(w),
                      static_cast<float>(ctx.val(PARAM_Multiband5A_ADAPTIVE_green_line_hard_gate_band0 + k)));
}

constexpr PassHookEntry kMultiband5DynamicPassHooks[] = {
    {"mb5_take_speed_changes", mb5_take_speed_changes},
    {"mb5_mark_relative_speed", mb5_mark_relative_speed},
    {"mb5_green_gate_floor", mb5_green_gate_floor},
};

}  // namespace

PassHook find_multiband5_dynamic_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband5DynamicPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
