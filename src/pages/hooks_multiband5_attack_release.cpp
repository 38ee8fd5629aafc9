// Hand-written steps of the Multiband Compressor 2 attack and release pages
// (data/pages/multiband5_attack_release.tsv): the display factors of the band
// speeds and shapes. Each hook checks that it runs at the row it was written for.
#include <algorithm>
#include <cstring>

#include "pages/mb5_page_steps.h"

namespace {

using mb5_steps::band_of;
using mb5_steps::set_factor;

// Attack time: value x A, the attack factor of the main page.
void mb5_attack_time_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_of(w, at, PARAM_Multiband5_downspeed_band0, "mb5_attack_time_factor");
    set_factor(w, ctx.P().mb5.attack_factor);
}

// Maximum attack speed: value x 750 / (t x A), t = the band's attack time, at least 0.003.
void mb5_attack_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_attackSpeedThreshold_band0, "mb5_attack_speed_factor");
    const double t = std::max(ctx.Value(PARAM_Multiband5_downspeed_band0 + band), 0.003);
    set_factor(w, 750.0 / (t * ctx.P().mb5.attack_factor));
}

// Attack shape: the band's compensation factor while its auto-fix switch is on.
void mb5_attack_shape_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_attackResistance_band0, "mb5_attack_shape_factor");
    const bool auto_fix = ctx.Value(PARAM_Multiband5_attackResistance_AutoFix_band0 + band) != 0.0;
    set_factor(w, auto_fix ? ctx.P().mb5b.attack_shape_factor[band] : 1.0);
}

// Release time: value x R, the release factor of the main page.
void mb5_release_time_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_of(w, at, PARAM_Multiband5_upspeed_band0, "mb5_release_time_factor");
    set_factor(w, ctx.P().mb5.release_factor);
}

// Maximum release speed: value x 504 / (t x R), t = the band's release time, at least 0.0018.
void mb5_release_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_releaseSpeedThreshold_band0, "mb5_release_speed_factor");
    const double t = std::max(ctx.Value(PARAM_Multiband5_upspeed_band0 + band), 0.0018);
    set_factor(w, 504.0 / (t * ctx.P().mb5.release_factor));
}

void mb5_release_shape_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_releaseResistance_band0, "mb5_release_shape_factor");
    const bool auto_fix = ctx.Value(PARAM_Multiband5_releaseResistance_AutoFix_band0 + band) != 0.0;
    set_factor(w, auto_fix ? ctx.P().mb5b.release_shape_factor[band] : 1.0);
}

constexpr PageHookEntry kMultiband5AttackReleaseHooks[] = {
    {"mb5_attack_time_factor", mb5_attack_time_factor},
    {"mb5_attack_speed_factor", mb5_attack_speed_factor},
    {"mb5_attack_shape_factor", mb5_attack_shape_factor},
    {"mb5_release_time_factor", mb5_release_time_factor},
    {"mb5_release_speed_factor", mb5_release_speed_factor},
    {"mb5_release_shape_factor", mb5_release_shape_factor},
};

}  // namespace

PageHook find_multiband5_attack_release_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband5AttackReleaseHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
