// Hand-written steps of the AGC main page (data/pages/agc_main.tsv). Each hook
// checks that it runs at the widget it was written for.
#include <cstring>

#include "pages/agc_hook_support.h"

namespace {

using namespace agc_hooks;

// The AGC 2 band count chosen on the page is also the active band count the
// processing (and the band pages after this one) read.
void agc2_active_band_count(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_UseTwoBands}, "agc2_active_band_count");
    ctx.P().agc.agc2_active_band_count = ctx.ValueInt(w);
}

// The full detection threshold never starts below the minimum one.
void agc2_sjp_threshold_order(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_sudden_jump_full_detection_threshold}, "agc2_sjp_threshold_order");
    raise_to(ctx, w, PARAM_AGC2_sudden_jump_minimum_detection_threshold);
}

// "Gate slowdown" never starts below "Gate freeze".
void agc2_gate_order(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_gate}, "agc2_gate_order");
    raise_to(ctx, w, PARAM_AGC2_gate_threshold_hard);
}

// The five widgets after "Max dynamic attack/release adjustment" show while
// that slider is not at its "off" end and the AGC is not the legacy one.
void agc2_dynamic_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_AGC2_dynamicattackrelease_dynamic_threshold_fast,
                   PARAM_AGC2_dynamicattackrelease_dynamic_threshold_slow,
                   PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast,
                   PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow,
                   PARAM_AGC2_dynamicattackrelease_immediate_attack},
                  "agc2_dynamic_shown");
    const FloatWidget* adjust = float_at(ctx, PARAM_AGC2_dynamicattackrelease_dynamic_speed_change);
    w->SetVisible(adjust && adjust->IsWithinLinkedLimits() && agc_type(ctx) != 1);
}

constexpr PageHookEntry kAgcMainHooks[] = {
    {"agc2_active_band_count", agc2_active_band_count},
    {"agc2_sjp_threshold_order", agc2_sjp_threshold_order},
    {"agc2_gate_order", agc2_gate_order},
    {"agc2_dynamic_shown", agc2_dynamic_shown},
};

}  // namespace

PageHook find_agc_main_hook(const char* name) {
    for (const PageHookEntry& e : kAgcMainHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
